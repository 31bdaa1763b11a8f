#pragma once

#include <QMetaType>
#include <QString>

// Ties a local folder to its place on the file service: the device of the
// account, the backed-up folder (mount point) of that device, and the local
// folder it stands for. Requests that work outside any folder use one made
// from three empty strings. Device creation reuses the three middle fields.
struct ServerPath
{
    ServerPath() = default;
    // device, mountpoint and localRoot are kept in Unicode Normalisation Form C.
    ServerPath(const QString &device, const QString &mountpoint, const QString &localRoot);

    QString device;
    QString display_name;
    QString device_type;
    QString client_id;
    QString mountpoint;
    QString local_root; // with "/" separators

    // "/device/mountpoint", or "/device" without a mount point; a drive root
    // mount point such as "C:/" becomes "C:".
    QString remoteRoot() const;
    // The server path of a local path at or under local_root.
    QString toRemotePath(const QString &localPath) const;
    // True when localPath is local_root or lies below it (compared in Form C).
    bool contains(const QString &localPath) const;
};

Q_DECLARE_METATYPE(ServerPath)
