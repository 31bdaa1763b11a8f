#include "yremotemoveevent.h"

#include "blockindex.h"
#include "block.h"
#include "filesystem.h"
#include "foldermover.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "pathblacklist.h"
#include "sharedfoldermanager.h"
#include "ynotification.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysyncfile.h"
#include "ydownloadevent.h"
#include "yfilecopy.h"
#include "ysyncmanager.h"

#include <QDirIterator>
#include <QPointer>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YMVER");
    return l;
}

// Change record kinds of a renamed file and a renamed folder.
constexpr int FileRenamed = 4;
constexpr int FolderRenamed = 5;

// Hands the changes to the manager's local intake once the running event
// has returned, as if the watcher had reported them.
void reportLater(YSyncManager *manager, const std::vector<std::shared_ptr<Event>> &changes)
{
    QPointer<YSyncManager> target(manager);
    QMetaObject::invokeMethod(
        manager,
        [target, changes] {
            for (const std::shared_ptr<Event> &change : changes) {
                if (target)
                    target->local_filesystem_event(change);
            }
        },
        Qt::QueuedConnection);
}

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

} // namespace

YRemoteMoveEvent::YRemoteMoveEvent(const YNote::YNotification &note)
    : YAbstractEvent(QStringLiteral("YMoveEvent")), m_remoteSource(note.path()), m_remoteTarget(note.toPath()),
      m_uuid(note.uuid()), m_actor(note.actor())
{
}

YRemoteMoveEvent::YRemoteMoveEvent(const QString &remoteSource, const QString &remoteTarget, const YUuid &uuid)
    : YAbstractEvent(QStringLiteral("YMoveEvent")), m_remoteSource(remoteSource), m_remoteTarget(remoteTarget),
      m_uuid(uuid)
{
}

bool YRemoteMoveEvent::derivePaths()
{
    if (!m_derived) {
        m_derived = true;
        const auto settings = m_context ? m_context->settings() : nullptr;
        if (!settings)
            return false;
        Error err = settings->mapRemotePath(m_remoteSource, &m_localSource);
        if (!err.isError())
            err = settings->mapRemotePath(m_remoteTarget, &m_localTarget);
        if (err.isError()) {
            YLOG_WARN(logger(), "Not moving %1 >> %2: %3", m_remoteSource, m_remoteTarget, err.message());
            m_localSource.clear();
            m_localTarget.clear();
        }
    }
    return !m_localSource.isEmpty() && !m_localTarget.isEmpty();
}

bool YRemoteMoveEvent::matches(const QString &source, const QString &target) const
{
    return FileSystem::IsSubPath(m_remoteSource, source) && FileSystem::IsSubPath(m_remoteTarget, target);
}

bool YRemoteMoveEvent::matchesReverse(const QString &source, const QString &target) const
{
    return FileSystem::IsSubPath(source, m_remoteSource) && FileSystem::IsSubPath(target, m_remoteTarget);
}

QString YRemoteMoveEvent::description() const
{
    return QStringLiteral("Move %2 > %1").arg(m_remoteTarget, m_remoteSource);
}

bool YRemoteMoveEvent::abortEvent()
{
    YLOG_TRACE(logger(), "Event aborting");
    m_aborting = true;
    return true;
}

bool YRemoteMoveEvent::isValid()
{
    if (derivePaths() && BlockIndex::hasBlockedUploadUnder(m_localSource)) {
        YLOG_WARN(logger(), "Invalid move due to source block : %1", m_localSource);
        return false;
    }
    return true;
}

bool YRemoteMoveEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    QMetaObject::invokeMethod(this, "startMoving", Qt::QueuedConnection);
    return true;
}

bool YRemoteMoveEvent::moveFolder(const QString &s, const QString &t)
{
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    // A rename in place is one step; anything else, or a rename that failed,
    // moves the tree file by file.
    if (s.count(QLatin1Char('/')) == t.count(QLatin1Char('/')) && parentOf(s) == parentOf(t)) {
        YLOG_TRACE(logger(), "Attempting to rename %1 - %2 >> %3", parentOf(s), s.mid(s.lastIndexOf(QLatin1Char('/')) + 1),
                   t.mid(t.lastIndexOf(QLatin1Char('/')) + 1));
        if (ignore)
            ignore->addBusyPaths(s, t);
        const bool renamed = FileSystem::Rename(s, t);
        if (ignore)
            ignore->finishRename(s, t);
        if (renamed)
            return true;
        YLOG_ERROR(logger(), "Unable to rename folder %1 >> %2", s, t);
    }
    FolderMover mover(s, t, ignore);
    const FolderMoveResult moved = mover.move();
    if (moved.failedFiles == 0 && moved.failedFolders == 0 && !moved.destinationFailed) {
        YLOG_TRACE(logger(), "Moved %1 bytes for move of %2 >> %3", moved.bytes, s, t);
        return true;
    }
    if (moved.destinationFailed) {
        YLOG_ERROR(logger(), "Unable to create destination for move %1 >> %2", s, t);
    } else if (moved.unreadableFiles > 0) {
        YLOG_ERROR(logger(), "Unreadable files for move... %1", moved.unreadableFiles);
    } else {
        YLOG_ERROR(logger(), "Unable to move the entire folder %1 >> %2", s, t);
        YLOG_ERROR(logger(), "Failed was %1", QStringLiteral(" Files %1 / %2 Folders %3 / %4")
                                                   .arg(moved.failedFiles)
                                                   .arg(moved.files)
                                                   .arg(moved.failedFolders)
                                                   .arg(moved.folders));
        // A delete block would clear the source at once, and with it the files
        // that could not move: only a source that holds none is left to it.
        if (moved.failedFiles == 0)
            BlockIndex::addBlock(Block(Block::BlockedDeleteFolder, s));
    }
    return false;
}

void YRemoteMoveEvent::startMoving()
{
    const auto db = m_context ? m_context->database() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    const QString &s = m_localSource;
    const QString &t = m_localTarget;
    if (!derivePaths() || !db || !cache) {
        finish();
        return;
    }
    if (!FileSystem::Exists(s)) {
        if (!FileSystem::Exists(t))
            YLOG_ERROR(logger(), "Neither old or new path exists for startMoving - %1 %2", s, t);
        finish();
        return;
    }
    const bool isFile = QFileInfo(s).isFile() && !QFileInfo(s).isSymLink();
    YSyncFile row;
    if (isFile) {
        row = db->getFileByLocalPath(s);
        if (!row.isValid()) {
            if (db->getFileByLocalPath(t).isValid()) {
                YLOG_DEBUG(logger(), "Ignoring local rename event that cycled back %1 >> %2", s, t);
                m_success = true;
            } else {
                YLOG_ERROR(logger(), "Invalid local ALREADY RENAMED file in remote_rename_event %1 >> %2", s, t);
            }
            finish();
            return;
        }
    } else if (!FileSystem::IsDirectory(s)) {
        finish();
        return;
    }
    // The user renamed the row's file away (the rename waits here still),
    // and what stands at the old name now is another file: it stays where
    // it is, and the full check that follows sends it up there and brings
    // the service's file down at its new name.
    if (isFile && m_context->manager() && m_context->manager()->waitingMoveAwayFrom(s, true)) {
        YLOG_WARN(logger(), "Not moving %1 >> %2: the file there is another one than the service moved", s, t);
        finish();
        return;
    }
    // Our own upload of the file reached the service after this move was
    // made there: it made the file anew at the old name, where the service
    // holds it now, so it stays here too. While the upload's echo is still
    // due, which came first is not known. Either way the full check that
    // follows brings the moved version down at its new name.
    if (isFile && sentAgainAfterMove()) {
        YLOG_WARN(logger(), "Not moving %1 >> %2: our upload of it may have come after the move", s, t);
        finish();
        return;
    }
    // What the user has at the target stays: the move is left to the reconciliation.
    if (FileSystem::Exists(t)) {
        YLOG_WARN(logger(), "Target of move exists already %1 >> %2", s, t);
        finish();
        return;
    }
    if (parentOf(t) != (m_context->settings()->local) && !FileSystem::IsDirectory(parentOf(t)))
        cache->insertFolderRecursive(parentOf(t));
    // The user's edit that has not gone up yet was reported under the old
    // name, where the file is no longer: it goes up at the new one.
    const bool editedHere =
        isFile && row.state() == YSyncFile::UpdatedFileState && row.isModifiedOnDisk(QFileInfo(s));
    if (isFile) {
        if (ignore)
            ignore->addBusyPaths(s, t);
        m_success = FileSystem::Rename(s, t);
        if (ignore)
            ignore->finishRename(s, t);
        if (!m_success) {
            YLOG_ERROR(logger(), "Error renaming %1 %2", s, t);
            finish();
            return;
        }
    } else {
        m_success = moveFolder(s, t);
        if (!m_success) {
            YLOG_TRACE(logger(), "Failed rename");
            finish();
            return;
        }
    }
    if (isFile) {
        row.setLocalPath(t);
        row.setRemotePath(m_remoteTarget);
        row.setFolderId(cache->parentId(t));
        row.setState(YSyncFile::UpdatedFileState);
        if (!db->updateFile(row)) {
            YLOG_ERROR(logger(), "Unable to update file by id in remote rename event %1 %2", s, t);
        } else {
            YLOG_TRACE(logger(), "Completed rename of file %1 >> %2", s, t);
            appendResult(ChangeRecord(FileRenamed, 1, m_actor));
        }
        if (editedHere && m_context->manager()) {
            YLOG_DEBUG(logger(), "Reporting the edit of %1 made before it moved", t);
            reportLater(m_context->manager(), {make_event(Event::Added, t, false)});
        }
    } else if (cache->renameFolder(s, t, m_remoteSource, m_remoteTarget)) {
        YLOG_TRACE(logger(), "Rename success %1 >> %2", s, t);
        appendResult(ChangeRecord(FolderRenamed, 1, m_actor));
        if (const auto shares = m_context->sharedFolderManager())
            shares->moveSharesWithTree(s, t);
    } else {
        YLOG_TRACE(logger(), "Cache failed a rename :S %1 >> %2", s, t);
    }
    if (!isFile)
        reportUnsyncedBelow(t);
    finish();
}

bool YRemoteMoveEvent::sentAgainAfterMove() const
{
    const auto ignore = m_context->ignoreList();
    if (ignore && ignore->isBusy(m_remoteSource, BusyUpload))
        return true;
    YSyncManager *manager = m_context->manager();
    const qint64 moveMs = m_uuid.isNull() ? -1 : uuid_time_ms(m_uuid);
    return manager && moveMs >= 0 && manager->ownChangeAnnouncedMs(m_remoteSource) > moveMs;
}

void YRemoteMoveEvent::deferUpload(const QString &localPath)
{
    if (!m_deferredUploads.contains(localPath))
        m_deferredUploads.append(localPath);
}

void YRemoteMoveEvent::finish()
{
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    if (!m_deferredUploads.isEmpty() && manager) {
        // At the folder's new place when the move ran here; where they were
        // when it did not, for the upload to send them there.
        std::vector<std::shared_ptr<Event>> changes;
        for (const QString &path : qAsConst(m_deferredUploads)) {
            QString now = path;
            if (!m_localTarget.isEmpty() && FileSystem::IsSubPath(m_localSource, path)) {
                const QString moved = m_localTarget + path.mid(m_localSource.size());
                if (m_success || (!FileSystem::Exists(path) && FileSystem::Exists(moved)))
                    now = moved;
            }
            changes.push_back(make_event(Event::Added, now, false));
        }
        YLOG_DEBUG(logger(), "Reporting %1 uploads held for the move %2", int(changes.size()), description());
        reportLater(manager, changes);
        m_deferredUploads.clear();
    }
    completeLater();
}

void YRemoteMoveEvent::reportUnsyncedBelow(const QString &folder)
{
    // What the user made or changed in the folder just before it moved was
    // reported under the old path, where it is no longer: it is reported
    // again at its new place, once this event has ended.
    const auto db = m_context->database();
    const auto cache = m_context->folderCache();
    const auto blackList = m_context->blackList();
    std::vector<std::shared_ptr<Event>> changes;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The share's own files and downloads under way are the engine's.
        if ((blackList && blackList->isBlacklisted(path)) || isShareDotfile(path) || isDesktopIni(path)
            || path.endsWith(DownloadSuffix))
            continue;
        if (info.isDir()) {
            if (!cache->contains(path))
                changes.push_back(make_event(Event::Added, path, true));
            continue;
        }
        // New files, and files changed since they were synced. A row in
        // another state (a download that failed, say) names the service's
        // content, not the disk's: the reconciliation settles those.
        const YSyncFile row = db->getFileByLocalPath(path);
        if (!row.isValid() || (row.state() == YSyncFile::UpdatedFileState && row.isModifiedOnDisk(info)))
            changes.push_back(make_event(Event::Added, path, false));
    }
    YSyncManager *manager = m_context->manager();
    if (changes.empty() || !manager)
        return;
    YLOG_DEBUG(logger(), "Reporting %1 changes made in %2 before it moved", int(changes.size()), folder);
    reportLater(manager, changes);
}

} // namespace YSync
