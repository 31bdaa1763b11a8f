#include "ydeletepathevent.h"

#include "block.h"
#include "blockindex.h"
#include "blockmatcher.h"
#include "filesystem.h"
#include "folderentry.h"
#include "folderlisting.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "synctrash.h"
#include "ydownloadevent.h"
#include "ynotification.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysyncfile.h"
#include "ysyncmanager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YDELP");
    return l;
}

} // namespace

bool isUnderPath(const QString &folder, const QString &path)
{
    if (path.size() <= folder.size())
        return false;
    if (folder.endsWith(QLatin1Char('/')))
        return path.startsWith(folder, Qt::CaseSensitive);
    return path.startsWith(folder + QLatin1Char('/'), Qt::CaseInsensitive);
}

qint64 changeTimeMs(const YNote::YNotification &note)
{
    const qint64 ms = uuid_time_ms(note.uuid());
    if (ms >= 0)
        return ms;
    return note.time().isValid() ? note.time().toMSecsSinceEpoch() : -1;
}

YDeletePathEvent::YDeletePathEvent(const YNote::YNotification &note)
    : YAbstractEvent(QStringLiteral("YDeletePathEvent")), m_uuid(note.uuid()), m_remotePath(note.path()),
      m_changeMs(note.isDelete() ? changeTimeMs(note) : -1), m_actor(note.actor())
{
}

YDeletePathEvent::YDeletePathEvent(const QString &remotePath, const YUuid &uuid)
    : YAbstractEvent(QStringLiteral("YDeletePathEvent")), m_uuid(uuid), m_remotePath(remotePath)
{
}

QString YDeletePathEvent::localPath()
{
    if (!m_mapped) {
        m_mapped = true;
        const auto settings = m_context ? m_context->settings() : nullptr;
        const Error err = settings ? settings->mapRemotePath(m_remotePath, &m_localPath)
                                   : Error(Error::InvalidState, QStringLiteral("No sync runs"));
        if (err.isError())
            YLOG_WARN(logger(), "Not deleting %1: %2", m_remotePath, err.message());
    }
    return m_localPath;
}

QString YDeletePathEvent::description() const
{
    return QStringLiteral("RDELE : %1").arg(m_remotePath);
}

bool YDeletePathEvent::abortEvent()
{
    m_aborting = true;
    return false;
}

bool YDeletePathEvent::verify()
{
    const QString local = localPath();
    if (local.isEmpty() || !FileSystem::Exists(local))
        return true;
    const auto db = m_context ? m_context->database() : nullptr;
    if (!db)
        return false;
    if (FileSystem::IsDirectory(local)) {
        const FolderEntry row = db->getFolderByLocalPath(local);
        if (row.localPath() == local) {
            YLOG_TRACE(logger(), "Validated delete of folder [%1]", local);
            return true;
        }
        YLOG_ERROR(logger(), "This was not what was supposed to be deleted. %1 != %2", row.localPath(), local);
        return false;
    }
    const YSyncFile row = db->getFileByLocalPath(local);
    if (row.localPath() == local) {
        YLOG_TRACE(logger(), "Validated delete of file [%1]", local);
        return true;
    }
    YLOG_ERROR(logger(), "This was not what was supposed to be deleted. %1 != %2", row.localPath(), local);
    return false;
}

bool YDeletePathEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    YLOG_TRACE(logger(), "Starting delete path event %1", description());
    QMetaObject::invokeMethod(this, "runDeletePath", Qt::QueuedConnection);
    return true;
}

bool YDeletePathEvent::isInStep(const QString &filePath, const QString &onDisk)
{
    const auto db = m_context ? m_context->database() : nullptr;
    const YSyncFile row = db ? db->getFileByLocalPath(filePath) : YSyncFile();
    // A row whose download failed still names the version last in step,
    // which the full check compares as in step too.
    if (!row.isValid()
        || (row.state() != YSyncFile::UpdatedFileState && row.state() != YSyncFile::BlockedFileState))
        return false;
    // As the row sees it: the size, the second, and within that second the
    // milliseconds it kept (a write right after a download or an upload
    // differs from it there only).
    const QFileInfo info(onDisk.isEmpty() ? filePath : onDisk);
    return info.exists() && !row.isModifiedOnDisk(info);
}

bool YDeletePathEvent::isFreshOwnChange(const QString &filePath)
{
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    if (!manager || m_changeMs < 0)
        return false;
    // The file and the folders between it and the deleted one.
    for (QString remote = m_context->toRemotePath(filePath); isUnderPath(m_remotePath + QLatin1Char('/'), remote);
         remote = remote.left(remote.lastIndexOf(QLatin1Char('/')))) {
        const qint64 announced = manager->ownChangeAnnouncedMs(remote);
        if (announced < 0 || m_changeMs - announced >= YSyncManager::OwnChangeUnknownMs)
            continue;
        YLOG_INFO(logger(), "%1 came there from here %2 ms before the deletion of its folder, which cannot have known it",
                  filePath, m_changeMs - announced);
        return true;
    }
    return false;
}

QString YDeletePathEvent::firstUnsyncedUnder(const QString &folder)
{
    if (BlockIndex::hasBlockedUploadUnder(folder))
        return folder;
    // Every folder below is read whole, or the folder stays: what cannot be
    // seen may be work of the user's.
    QStringList pending{folder};
    while (!pending.isEmpty()) {
        const QString current = pending.takeLast();
        const FileSystem::FolderListing listing = FileSystem::ListFolder(current);
        if (listing.presence == FileSystem::Presence::Absent && current != folder)
            continue;
        if (!listing.complete())
            return current;
        for (const yfs::DirEntry &entry : listing.entries) {
            const QString path = current + QLatin1Char('/') + entry.name;
            const FileSystem::Presence presence = FileSystem::EntryPresence(entry);
            if (presence == FileSystem::Presence::Unknown)
                return path;
            if (presence == FileSystem::Presence::Absent)
                continue;
            if (entry.stat.isDir && !entry.stat.isLink) {
                pending << path;
                continue;
            }
            // A download's own unfinished file (one a stopped client left
            // behind) is no work of the user's: it goes with the folder.
            if (path.endsWith(DownloadSuffix))
                continue;
            if (isUnknownToDeletion(path))
                return path;
        }
    }
    return QString();
}

bool YDeletePathEvent::localDelete(const QString &path, QString *trashedAs)
{
    if (!FileSystem::Exists(path))
        return true;
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (ignore)
        ignore->addBusyPath(path, BusyLocalDelete);
    const Error err = settings ? trashLocalPath(settings->local, path, trashedAs) : Error(Error::InvalidState, QString());
    if (ignore)
        ignore->finishPath(path, BusyLocalDelete);
    if (err.isError())
        YLOG_WARN(logger(), "Unable to move %1 to the Trash: %2", path, err.message());
    return !err.isError() && !FileSystem::Exists(path);
}

int YDeletePathEvent::bringBackFromTrash(const QString &folder, const QString &trashed)
{
    if (trashed.isEmpty() || !QFileInfo(trashed).isDir())
        return 0;
    int back = 0;
    QDirIterator it(trashed, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString inTrash = it.next();
        const QString original = folder + inTrash.mid(trashed.size());
        if (original.endsWith(DownloadSuffix) || isInStep(original, inTrash))
            continue;
        // Written or changed after the folder was looked at: the user's work,
        // which the deletion did not know of, goes back and up again.
        if (!QDir().mkpath(QFileInfo(original).path()) || QFileInfo::exists(original)
            || !QFile::rename(inTrash, original)) {
            YLOG_WARN(logger(), "%1 came into %2 while it was deleted and stays in the Trash: it could not go back",
                      Log::escaped(original), Log::escaped(folder));
            continue;
        }
        YLOG_WARN(logger(), "%1 came into %2 while it was deleted: brought back from the Trash",
                  Log::escaped(original), Log::escaped(folder));
        ++back;
    }
    return back;
}

void YDeletePathEvent::forgetFreshOwnChanges()
{
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    const qint64 newest = manager ? manager->newestOwnChangeMs() : -1;
    // Nothing of ours was told shortly enough before it: no walk through the folder.
    if (m_changeMs < 0 || newest < 0 || m_changeMs - newest >= YSyncManager::OwnChangeUnknownMs)
        return;
    const QString local = localPath();
    if (!local.isEmpty() && FileSystem::IsDirectory(local))
        forgetFreshOwnChangesBelow(local);
}

void YDeletePathEvent::discarded()
{
    if (isStarted())
        return;
    // A newer change came before an outdated deletion: the blocks it would
    // have kept stay too.
    if (!m_outdated && BlockIndex::hasBlocks())
        BlockMatcher::deleteRemote(BlockMatcher::RemoteDeleted, m_remotePath);
    forgetFreshOwnChanges();
}

void YDeletePathEvent::forgetFreshOwnChangesBelow(const QString &folder)
{
    const auto db = m_context ? m_context->database() : nullptr;
    if (!db)
        return;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(DownloadSuffix) || !isFreshOwnChange(path) || !isInStep(path))
            continue;
        if (db->deleteFileByLocalPath(path))
            YLOG_INFO(logger(), "Keeping %1: it went up from here right before the deletion of its folder", path);
    }
}

void YDeletePathEvent::deleteInStepBelow(const QString &folder)
{
    const auto db = m_context ? m_context->database() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    if (!db || !cache)
        return;
    QStringList files;
    QStringList folders;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir() && !info.isSymLink())
            folders << path;
        else if (!isUnknownToDeletion(path))
            files << path;
    }
    for (const QString &file : qAsConst(files)) {
        // Looked at again right before it goes: a change meanwhile keeps it.
        if (!isInStep(file) || !localDelete(file))
            continue;
        if (db->deleteFileByLocalPath(file))
            YLOG_INFO(logger(), "Deleted file:[%1]", file);
    }
    // Synced folders left empty go, the deepest first, so that a folder
    // emptied by its emptied subfolders goes too.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &sub : qAsConst(folders)) {
        // A folder the database knows has been on the service; one it does
        // not know is the user's new one.
        if (!cache->contains(sub) || !QDir(sub).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            continue;
        if (localDelete(sub) && cache->removeFolder(sub))
            YLOG_INFO(logger(), "Del %1", sub);
    }
}

void YDeletePathEvent::runDeletePath()
{
    const QString local = localPath();
    const auto settings = m_context ? m_context->settings() : nullptr;
    const auto db = m_context ? m_context->database() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    if (local.isEmpty() || !settings || local == settings->local) {
        YLOG_TRACE(logger(), "Invalid dp %1", local);
        m_done = true;
        finishEvent();
        return;
    }
    if (m_outdated) {
        // What the service lost with the deletion came back there with our
        // uploads since, or a newer change came before it: the full
        // comparison finds what is gone there still.
        YLOG_INFO(logger(), "Not deleting %1 here: the full comparison with the service follows", local);
        // Except what went up from here too shortly before the deletion for
        // the deleting device to have had it: forgotten, it goes up again
        // with that comparison instead of passing for deleted there.
        if (FileSystem::IsDirectory(local))
            forgetFreshOwnChangesBelow(local);
        if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
            manager->leaveForNextRound();
        m_touched = 0;
        finishEvent();
        return;
    }
    // A download of what is deleted that failed after the deletion was told
    // (it was asked for before) left a block: its retry would bring the
    // deleted version back.
    if (BlockIndex::hasBlocks())
        BlockMatcher::deleteRemote(BlockMatcher::RemoteDeleted, m_remotePath);
    if (FileSystem::PathPresence(local) == FileSystem::Presence::Unknown) {
        // It cannot be looked at: neither removed nor forgotten. Its rows
        // stay, and the comparison that can see it again deletes it then:
        // the full check that follows notes what it cannot see, so that the
        // folder opening again brings that comparison.
        YLOG_WARN(logger(), "Not deleting %1 here yet: it cannot be looked at", Log::escaped(local));
        if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
            manager->confirmAfterCurrent();
        m_touched = 0;
        finishEvent();
        return;
    }
    if (FileSystem::Exists(local)) {
        m_touched = 1;
        m_isFolder = FileSystem::IsDirectory(local);
        if (m_isFolder) {
            YLOG_TRACE(logger(), "Delete Dir exists %1", local);
            const QString unsynced = firstUnsyncedUnder(local);
            if (!unsynced.isEmpty()) {
                // The folder holds work of the user's that the service does
                // not have, or that went up from here too shortly before
                // the deletion for the deleting device to have had it: it
                // stays, and uploads bring it back there.
                YLOG_WARN(logger(), "Keeping %1: it holds %2, not uploaded yet", local, unsynced);
                deleteInStepBelow(local);
                // What stays is no longer on the service: the database forgets
                // it, so that it goes up as the user's new work and its folders
                // are made again there, even when all it holds is a file that
                // never syncs (a black-listed name).
                if (cache && FileSystem::IsDirectory(local) && cache->removeFolder(local))
                    YLOG_DEBUG(logger(), "Forgot the kept folder %1", local);
                // Once what it holds is settled, the folder is looked at again.
                if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
                    manager->leaveForNextRound();
                m_touched = 0;
                finishEvent();
                return;
            }
            QString trashed;
            const bool deleted = localDelete(local, &trashed);
            if (deleted && bringBackFromTrash(local, trashed) > 0) {
                // What came back is the user's new work: the database forgets
                // the folder, so that it goes up with its folders as the kept
                // folder's work does.
                if (cache && cache->removeFolder(local))
                    YLOG_DEBUG(logger(), "Forgot the folder %1 of what came back", local);
                if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
                    manager->leaveForNextRound();
                m_touched = 0;
                finishEvent();
                return;
            }
            if (deleted) {
                YLOG_TRACE(logger(), "Deleted path from disk. Now from database %1", local);
                if (FileSystem::Exists(local)) {
                    YLOG_ERROR(logger(), "It still exists though....");
                } else {
                    m_done = true;
                    YLOG_INFO(logger(), "Del %1", local);
                }
            } else {
                YLOG_ERROR(logger(), "Failed to delete path %1 ", local);
            }
            if (m_done && cache && cache->removeFolder(local))
                YLOG_TRACE(logger(), "Deleted path from database successfully aswell %1", local);
        } else {
            YLOG_TRACE(logger(), "Delete File exists %1", local);
            if (!isInStep(local)) {
                // Changed here since it was last synced: the change is kept.
                YLOG_WARN(logger(), "Keeping %1: it changed and is not uploaded yet", local);
                // Its upload may have waited for a download the delete has
                // just ended: the next round sends it.
                if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
                    manager->leaveForNextRound();
                m_touched = 0;
                finishEvent();
                return;
            }
            if (localDelete(local)) {
                m_done = db && db->deleteFileByLocalPath(local);
                if (m_done)
                    YLOG_INFO(logger(), "Deleted file:[%1]", local);
                else
                    YLOG_ERROR(logger(), "Failed to remove file by local hash for delete_file %1", local);
            } else {
                YLOG_ERROR(logger(), "Failed to delete existing file %1 [%2]", local,
                           QStringLiteral("moving to the Trash failed"));
            }
        }
    } else {
        m_touched = 0;
        m_isFolder = cache && cache->contains(local);
        if (m_isFolder) {
            if (cache->removeFolder(local))
                YLOG_TRACE(logger(), "Deleted path from database successfully aswell %1", local);
        } else if (db && db->getFileByLocalPath(local).isValid() && !db->deleteFileByLocalPath(local)) {
            YLOG_ERROR(logger(), "Failed to remove file by local hash for delete_file %1", local);
        }
    }
    finishEvent();
}

void YDeletePathEvent::finishEvent()
{
    YLOG_TRACE(logger(), "Completed");
    if (m_touched == 1) {
        if (m_done) {
            appendResult(ChangeRecord(m_isFolder ? ChangeRecord::DeletedLocally : ChangeRecord::Deleted, 1, m_actor));
        } else {
            YLOG_TRACE(logger(), "Queuing delete block %1", m_localPath);
            BlockIndex::addBlock(Block(m_isFolder ? Block::BlockedDeleteFolder : Block::BlockedDeleteFile, m_localPath));
            m_done = true;
        }
    }
    completeLater();
}

} // namespace YSync
