#pragma once

// The settings of one sync: which local folder is kept in step with which
// folder on the service for which user, and where its database lives. A sync
// folder carries them in the hidden sync-state file ".yelvocloudsyncstate" in
// its root, so that it describes itself.

#include "error.h"
#include "yuuid.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <utility>

namespace YSync {

class syncdata
{
public:
    syncdata(QString remote, QString local, QString username, QString appdata, QString databasepath);
    syncdata(const syncdata &) = default;
    syncdata &operator=(const syncdata &) = default;

    // The remote sync root: the synced folder's path on the service.
    QString remote;
    // The local sync root: absolute, "/" as separator.
    QString local;
    QString username;
    // The client's application-data folder.
    QString appdata;
    QString databasepath;
    // The newest remote change the local state is known to include; null at
    // every start and never written to the file.
    YUuid confirmedUuid;

    // The sync-state file of a sync folder: "<folder>/.yelvocloudsyncstate".
    static QString stateFilePathOf(const QString &folder);
    QString stateFilePath() const { return stateFilePathOf(local); }

    // The one reader of a sync-state file: the record, and whether it names
    // a user, a remote and a local root (the application-data folder and the
    // database path may be empty). A missing, unreadable or refused file
    // gives (null, false).
    static std::pair<std::shared_ptr<syncdata>, bool> load(const QString &path);
    // A record from the file's JSON text; null when the text is not a JSON
    // object, is larger than MaxStateFileBytes or holds one of the five
    // members as anything but a text (a missing or null member is empty).
    static std::shared_ptr<syncdata> fromJson(const QByteArray &bytes);
    static constexpr int MaxStateFileBytes = 1 << 20;
    // "appdata", "databasepath", "local", "remote" and "username".
    QJsonObject toJson() const;
    // The object of toJson as indented UTF-8 JSON.
    QByteArray toJsonBytes() const;
    // Writes toJsonBytes to the file at path (replacing it as a whole, readable
    // by the user only) and hides it.
    bool save(const QString &path) const;

    // The local form of a path under the remote root: the local root followed
    // by what follows the remote root, "//" collapsed. The prefix is not
    // compared: for our own database rows only. A path that comes from the
    // service or a peer goes through mapRemotePath instead.
    QString toLocalPath(const QString &remotePath) const;
    // The remote form of a path under the local root, likewise.
    QString toRemotePath(const QString &localPath) const;

    // The one road from a path on the service to a local path. The path must
    // be the remote root itself or lie below it on a "/" boundary (compared
    // case-sensitively), and what follows the root must consist of names
    // only: no empty, "." or ".." section, no backslash and no NUL. The local
    // path then is the local root, "/" and that rest, and it is checked to lie
    // in the local root. Anything else is refused with Error::InvalidRequest
    // and leaves *localPath empty.
    Error mapRemotePath(const QString &remotePath, QString *localPath) const;
};

} // namespace YSync
