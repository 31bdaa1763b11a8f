/*
 * Keeps the working and the error paths in two sets behind one mutex and combines them with the
 * block index, the folder cache and the file rows into a single state per path. The slots change
 * the sets and announce paths, while pathState asks one source after another and stops at the
 * first that decides.
 */
#include "ysyncpathwatcher.h"

#include "blockindex.h"
#include "filesystem.h"
#include "ysyncdatabase.h"

#include <QDebug>
#include <QFileInfo>

namespace YSync {

YSyncPathWatcher::YSyncPathWatcher(Sources sources) : m_sources(std::move(sources)) {}

YSyncPathWatcher::~YSyncPathWatcher()
{
    qDebug("__thiscall YSync::YSyncPathWatcher::~YSyncPathWatcher(void)");
}

bool YSyncPathWatcher::isWorking(const QString &path) const
{
    QMutexLocker guard(&m_setsLock);
    return m_workingFiles.contains(path);
}

bool YSyncPathWatcher::isError(const QString &path) const
{
    QMutexLocker guard(&m_setsLock);
    return m_errorFiles.contains(path);
}

void YSyncPathWatcher::addWorkingFile(QString filepath)
{
    // Has to run before the guard: removeErrorFile takes m_setsLock itself, and the mutex is not
    // recursive, so a second lock would hang.
    removeErrorFile(filepath);
    QMutexLocker guard(&m_setsLock);
    m_workingFiles.insert(filepath);
}

void YSyncPathWatcher::removeWorkingFile(QString filepath)
{
    if (!isWorking(filepath))
        return;
    emit pathStateChanged(filepath);
    QMutexLocker guard(&m_setsLock);
    m_workingFiles.remove(filepath);
}

void YSyncPathWatcher::addErrorFile(QString filepath)
{
    QMutexLocker guard(&m_setsLock);
    m_errorFiles.insert(filepath);
}

void YSyncPathWatcher::removeErrorFile(QString filepath)
{
    if (!isError(filepath))
        return;
    emit pathStateChanged(filepath);
    QMutexLocker guard(&m_setsLock);
    m_errorFiles.remove(filepath);
}

void YSyncPathWatcher::folderStateChanged(QString path)
{
    emit pathStateChanged(path);
}

int YSyncPathWatcher::pathState(const QString &path) const
{
    if (BlockIndex::hasBlockedUploadUnder(path))
        return ErrorState;
    {
        // The guard ends with this block, so the folder functions and the database are asked
        // without holding the lock.
        QMutexLocker guard(&m_setsLock);
        if (m_workingFiles.contains(path))
            return Working;
        if (m_errorFiles.contains(path))
            return ErrorState;
    }
    if (BlockIndex::isBlocked(path))
        return Working;
    const QFileInfo info(path);
    if (info.isDir()) {
        // isDir() follows links, so a link to a folder has to be sorted out here.
        if (info.isSymLink())
            return NoState;
        if (!m_sources.folderCached || !m_sources.folderCached(path))
            return NoState;
        const int flag = m_sources.folderState ? m_sources.folderState(path) : 1;
        return flag != 0 ? Working : Done;
    }
    // A path missing on disk gets here too, since isDir() is false for it.
    if (!m_sources.database)
        return Working;
    return m_sources.database->committedFileState(path) == YSyncFile::UpdatedFileState ? Done : Working;
}

} // namespace YSync
