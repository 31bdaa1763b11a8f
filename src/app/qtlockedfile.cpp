/*
 * Puts an advisory lock on an open QFile and remembers the mode held, so that repeated lock and
 * unlock calls cost nothing.
 */
#include "qtlockedfile.h"

#include "lockfile.h"

namespace QtLP_Private {

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString &name) : QFile(name) {}

QtLockedFile::~QtLockedFile()
{
    // unlock() warns on a file that is not open, so only an open one is unlocked here.
    if (isOpen())
        unlock();
}

bool QtLockedFile::open(OpenMode mode)
{
    if (mode & QIODevice::Truncate) {
        qWarning("QtLockedFile::open(): Truncate mode not allowed.");
        return false;
    }
    return QFile::open(mode);
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock)
        return unlock();
    if (mode == m_lockMode)
        return true;
    // Changing mode is not atomic: the old lock goes first, so another process can step in, and a
    // failed attempt leaves the file with no lock at all.
    if (m_lockMode != NoLock)
        unlock();
    if (!platform::lock_descriptor(handle(), mode == WriteLock, block))
        return false;
    m_lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (m_lockMode == NoLock)
        return true;
    platform::unlock_descriptor(handle());
    m_lockMode = NoLock;
    return true;
}

} // namespace QtLP_Private
