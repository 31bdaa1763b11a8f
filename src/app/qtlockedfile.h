#pragma once

#include <QFile>

namespace QtLP_Private {

// A file that can be locked against other processes (advisory, whole file).
// The lock is held until unlock(), close or destruction.
class QtLockedFile : public QFile
{
public:
    enum LockMode { NoLock = 0, ReadLock, WriteLock };

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    // Opens the file; Truncate is refused because it would clobber a file
    // another process holds locked.
    bool open(OpenMode mode) override;

    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const { return m_lockMode != NoLock; }
    LockMode lockMode() const { return m_lockMode; }

private:
    LockMode m_lockMode = NoLock;
};

} // namespace QtLP_Private
