#include "pathpresence.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace FileSystem {

Presence PathPresence(const QString &path)
{
    if (path.isEmpty())
        return Presence::Unknown;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
        return Presence::Present;
    if (errno == ENOENT || errno == ENOTDIR)
        return Presence::Absent;
    return Presence::Unknown;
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
