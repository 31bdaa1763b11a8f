#include "pathpresence.h"

#include "filesystem.h"

namespace FileSystem {

Presence PathPresence(const QString &path)
{
    if (path.isEmpty())
        return Presence::Unknown;
    // Through the seam, so that a file system put in place of the real one
    // answers for its own faults.
    Error error;
    const yfs::FileStat stat = Backend()->stat(path, &error);
    if (stat.exists)
        return Presence::Present;
    return error.isError() ? Presence::Unknown : Presence::Absent;
}

const char *PresenceName(Presence presence)
{
    switch (presence) {
    case Presence::Present:
        return "present";
    case Presence::Absent:
        return "absent";
    case Presence::Unknown:
        break;
    }
    return "unknown";
}

} // namespace FileSystem
