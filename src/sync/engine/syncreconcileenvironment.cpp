/*
 * Answers the reconciliation's questions and carries out its changes by handing each one to the
 * context's settings, database, folder cache, to the block index or to the disk. The context, its
 * settings, database and folder cache must exist before the methods that use them are called,
 * while the ignore list, the manager with its queue and the shared folder manager may be absent.
 * Two things are kept here between calls: the folders renamed so far, and a list of unfinished
 * uploads taken from the database at the first question about pending uploads.
 */
#include "syncreconcileenvironment.h"

#include "blockindex.h"
#include "filesystem.h"
#include "foldercache.h"
#include "folderentry.h"
#include "ignorelist.h"
#include "sharedfoldermanager.h"
#include "synctrash.h"
#include "syncdata.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncfile.h"
#include "ysyncmanager.h"

#include <QFileInfo>

namespace YSync {

SyncReconcileEnvironment::SyncReconcileEnvironment(std::shared_ptr<ysynccontext> context)
    : m_context(std::move(context))
{
}

QString SyncReconcileEnvironment::localRoot() const
{
    return m_context->settings()->local;
}

QString SyncReconcileEnvironment::remoteRoot() const
{
    return m_context->settings()->remote;
}

QString SyncReconcileEnvironment::toLocalPath(const QString &remotePath) const
{
    // A path the mapping refuses comes back as a null string, so the caller has to test for empty
    // before using the result on the disk.
    QString local;
    if (m_context->settings()->mapRemotePath(remotePath, &local).isError())
        return QString();
    return local;
}

QString SyncReconcileEnvironment::toRemotePath(const QString &localPath) const
{
    // The root is compared on its own because the strict test leaves it out. With the root
    // /home/u/S, both /home/u/S and /home/u/S/a are mapped, while /home/u/other gives a null
    // string.
    const QString root = localRoot();
    if (localPath != root && !isStrictlyBelow(root, localPath))
        return QString();
    return m_context->toRemotePath(localPath);
}

bool SyncReconcileEnvironment::exists(const QString &localPath) const
{
    return FileSystem::Exists(localPath);
}

bool SyncReconcileEnvironment::isDir(const QString &localPath) const
{
    return FileSystem::IsDir(localPath);
}

QString SyncReconcileEnvironment::topmostMissingPath(const QString &localPath) const
{
    return nearestExistingParent(localPath);
}

bool SyncReconcileEnvironment::renameFolder(const QString &from, const QString &to)
{
    // Both ends must lie strictly below the root, so the root itself can be neither moved nor
    // replaced; a refusal comes before anything is marked or touched.
    const QString root = localRoot();
    if (!isStrictlyBelow(root, from) || !isStrictlyBelow(root, to))
        return false;
    // Marked before the rename, so that the ignore list already knows both paths when the disk
    // changes. Without an ignore list the rename goes ahead unmarked.
    if (const auto ignore = m_context->ignoreList())
        ignore->addBusyPaths(from, to);
    if (!FileSystem::Rename(from, to))
        return false;
    // Reached only after the rename succeeded, so renamedFolders() lists real moves in the order
    // they were made.
    m_renamed.append(qMakePair(from, to));
    return true;
}

YSyncFile SyncReconcileEnvironment::fileByRemotePath(const QString &remotePath) const
{
    return m_context->database()->getFileByRemotePath(remotePath);
}

YSyncFile SyncReconcileEnvironment::fileByLocalPath(const QString &localPath) const
{
    return m_context->database()->getFileByLocalPath(localPath);
}

bool SyncReconcileEnvironment::updateFile(const YSyncFile &row)
{
    return m_context->database()->updateFile(row);
}

bool SyncReconcileEnvironment::deleteFileRow(const YSyncFile &row)
{
    return m_context->database()->deleteFileById(row);
}

bool SyncReconcileEnvironment::deleteFolderRow(const QString &localPath)
{
    // Through the cache, which keeps its own copy of the row.
    return m_context->folderCache()->removeFolder(localPath);
}

qint64 SyncReconcileEnvironment::createFolder(const QString &localPath)
{
    return m_context->folderCache()->createFolder(localPath);
}

bool SyncReconcileEnvironment::cachedFolder(const QString &localPath, bool *updated) const
{
    // For a folder the cache does not hold, the result is false and *updated keeps the caller's
    // value; it is meaningful only after true.
    const auto cache = m_context->folderCache();
    if (!cache->contains(localPath))
        return false;
    if (updated)
        *updated = cache->folderState(localPath) == FolderEntry::Updated;
    return true;
}

bool SyncReconcileEnvironment::hasBlockedUploadUnder(const QString &localPath) const
{
    // The path's own block is looked up separately and counts only when it is one of the two
    // upload kinds; with any other kind there, the answer rests on the blocks below it.
    const int atPath = BlockIndex::blockTypeAt(localPath);
    return atPath == Block::BlockedUploadFile || atPath == Block::BlockedUploadCapacity
           || BlockIndex::hasBlockedUploadUnder(localPath);
}

bool SyncReconcileEnvironment::hasPendingUploadUnder(const QString &localPath) const
{
    // Rows of the database come first, then the uploads still waiting in the queue; a hit in
    // either is enough. With no manager or queue, the rows alone decide.
    for (const QString &path : unfinishedUploads()) {
        if (path == localPath || FileSystem::IsSubPath(localPath, path))
            return true;
    }
    const YSyncManager *manager = m_context->manager();
    const auto queue = manager ? manager->queue() : nullptr;
    return queue && queue->hasWaitingUploadUnder(localPath);
}

const QStringList &SyncReconcileEnvironment::unfinishedUploads() const
{
    // The flag, not an empty list, tells that the rows were read, so a sync with no unfinished
    // upload does not scan the whole database at each question. Rows that change later do not
    // alter the list.
    if (!m_uploadsLoaded) {
        m_uploadsLoaded = true;
        for (const YSyncFile &row : m_context->database()->getAllFiles()) {
            // An upload whose file went before it was sent (moved or deleted
            // while the client was not running) is not work waiting to go
            // up. A blocked row is a download that failed: the file on the
            // disk is the version last in step, which the service's delete
            // takes; only an edit of it made here since is the user's work.
            if (row.state() == YSyncFile::UploadingFileState) {
                if (FileSystem::Exists(row.localPath()))
                    m_unfinishedUploads << row.localPath();
            } else if (row.state() == YSyncFile::BlockedFileState) {
                const QFileInfo info(row.localPath());
                if (info.exists() && row.isModifiedOnDisk(info))
                    m_unfinishedUploads << row.localPath();
            }
        }
    }
    return m_unfinishedUploads;
}

QPair<bool, QString> SyncReconcileEnvironment::blockedByMove(const QString &folder) const
{
    // Without a shared folder manager no folder counts as blocked, and the text is empty.
    const auto shares = m_context->sharedFolderManager();
    return shares ? shares->blockedByMove(folder) : qMakePair(false, QString());
}

QString SyncReconcileEnvironment::dotfilePath(const QString &folder) const
{
    return SharedFolderManager::dotfilePath(folder);
}

} // namespace YSync
