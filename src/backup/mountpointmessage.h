#pragma once

#include "message.h"
#include "mountpoint.h"

#include <QList>
#include <QStringList>

// The bus payload of the mount point manager (envelope type 1).
class MountpointMessage : public MessageContent
{
public:
    enum Kind {
        Create = 1,         // create the folder on the service
        Delete = 2,         // delete the folder on the service
        Start = 3,          // start one folder
        Stop = 4,           // stop one folder (flag: shutdown)
        StartList = 5,      // start a list of folders
        Scan = 7,           // scan the folder now
        ExcludesAdded = 9,
        ExcludesRemoved = 10,
        AllIdle = 12,
        StopEverything = 14,
        ManagersStarted = 15,
    };

    explicit MountpointMessage(const QList<Mountpoint> &mountpoints);
    MountpointMessage(int kind, int mountpointId);
    MountpointMessage(int kind, int mountpointId, const QStringList &paths, bool immediate);
    MountpointMessage(int kind, const Mountpoint &mountpoint, bool flag);

    bool hasContent() const override { return kind != 0; }

    Mountpoint mountpoint() const { return m_mountpoint; }
    QList<Mountpoint> list() const { return m_mountpoints; }
    QStringList paths() const { return m_paths; }

    int kind = 0;
    bool flag = false;
    int mountpointId = -1;
    bool immediate = false;

private:
    Mountpoint m_mountpoint;
    QList<Mountpoint> m_mountpoints;
    QStringList m_paths;
};
