/*
 * Takes and drops flock locks on a descriptor the caller keeps open, starting the call over when a
 * signal interrupts the wait.
 */
#include "lockfile.h"

#include <cerrno>
#include <sys/file.h>

namespace platform {

bool lock_descriptor(int fd, bool exclusive, bool block)
{
    if (fd < 0)
        return false;
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (block ? 0 : LOCK_NB);
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool unlock_descriptor(int fd)
{
    return fd >= 0 && ::flock(fd, LOCK_UN) == 0;
}

} // namespace platform
