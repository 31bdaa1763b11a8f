/*
 * Reads a file's times through statx, which can also report a birth time, and sets the
 * modification time by path or by open descriptor. Both setters share modifiedOnly.
 */
#include "filetimes.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

bool readFileTimes(const QString &path, FileTimes *times)
{
    if (!times)
        return false;
    const QByteArray local = QFile::encodeName(path);
    struct statx stx;
    if (::statx(AT_FDCWD, local.constData(), AT_SYMLINK_NOFOLLOW,
                STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME, &stx) != 0)
        return false;
    times->accessed = stx.stx_atime.tv_sec;
    times->modified = stx.stx_mtime.tv_sec;
    times->changed = stx.stx_ctime.tv_sec;
    // The returned mask tells whether the birth time was really filled in. Without it, a file
    // modified at 200 and changed at 150 gets 150 as its creation time.
    times->createdIsBirthTime = (stx.stx_mask & STATX_BTIME) != 0;
    times->created = times->createdIsBirthTime ? qint64(stx.stx_btime.tv_sec)
                                               : qMin(times->modified, times->changed);
    return true;
}

namespace {
void modifiedOnly(struct timespec (&times)[2], qint64 seconds)
{
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time alone; the seconds beside it are then ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
}
} // namespace

bool setModifiedTime(const QString &path, qint64 seconds)
{
    struct timespec times[2];
    modifiedOnly(times, seconds);
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

bool setModifiedTime(int fd, qint64 seconds)
{
    if (fd < 0)
        return false;
    struct timespec times[2];
    modifiedOnly(times, seconds);
    return ::futimens(fd, times) == 0;
}

} // namespace platform
