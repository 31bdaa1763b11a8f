/*
 * Each constructor sets the fields for its own payload; the others keep the header's defaults,
 * such as a false flag or an empty list.
 */
#include "mountpointmessage.h"

MountpointMessage::MountpointMessage(const QList<Mountpoint> &mountpoints)
    : kind(StartList)
    , mountpointId(-1)
    , m_mountpoints(mountpoints)
{
}

MountpointMessage::MountpointMessage(int kind, int mountpointId)
    : kind(kind)
    , mountpointId(mountpointId)
{
}

MountpointMessage::MountpointMessage(int kind, int mountpointId, const QStringList &paths, bool immediate)
    : kind(kind)
    , mountpointId(mountpointId)
    , immediate(immediate)
    , m_paths(paths)
{
}

// Takes the id from the folder itself, so the two agree at construction.
MountpointMessage::MountpointMessage(int kind, const Mountpoint &mountpoint, bool flag)
    : kind(kind)
    , flag(flag)
    , mountpointId(mountpoint.id)
    , m_mountpoint(mountpoint)
{
}
