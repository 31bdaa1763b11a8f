#pragma once

#include <QString>
#include <QtGlobal>

namespace platform {

// Times of a file in seconds since 1970 (UTC), read without following a
// final symbolic link.
struct FileTimes
{
    qint64 accessed = 0;
    qint64 modified = 0;
    qint64 changed = 0;
    // The birth time where the file system records one; otherwise the earlier
    // of the modification and change times, which stays the same from one
    // read to the next as long as the file is left alone.
    qint64 created = 0;
    bool createdIsBirthTime = false;
};

bool readFileTimes(const QString &path, FileTimes *times);

// Sets the modification time, keeping the access time. False on failure
// (errno tells why).
bool setModifiedTime(const QString &path, qint64 seconds);
bool setModifiedTime(int fd, qint64 seconds);

} // namespace platform
