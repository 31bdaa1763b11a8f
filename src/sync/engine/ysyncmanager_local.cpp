// What a local change of the sync folder becomes: the rate guard, the block
// check, the ignore rules, folding into uploads and the event factory.

#include "ysyncmanager.h"

#include "blockindex.h"
#include "blockmatcher.h"
#include "clock.h"
#include "eventfilter.h"
#include "fileio.h"
#include "filesystem.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "pathblacklist.h"
#include "pathpresence.h"
#include "sharedfoldermanager.h"
#include "yclearshareevent.h"
#include "yconfirmstateevent.h"
#include "ylocaldeleteevent.h"
#include "ylocalfolderadded.h"
#include "ylocalmoveevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncfile.h"
#include "yuploadevent.h"

#include <QFileInfo>
#include <QPointer>

#include <map>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSMW");
    return l;
}

constexpr double MaxEventsPerSecond = 150.0;
constexpr quint32 RateSeconds = 5; // the current second and the five before it

// Local changes per second, process-wide; only the sync thread touches it.
std::map<quint32, int> &eventRates()
{
    static std::map<quint32, int> rates;
    return rates;
}

// Counts one change and answers the mean over the seconds kept.
double countChange()
{
    auto &rates = eventRates();
    const quint32 now = quint32(yclock::nowSecs());
    ++rates[now];
    for (auto it = rates.begin(); it != rates.end();) {
        if (it->first + RateSeconds < now)
            it = rates.erase(it);
        else
            ++it;
    }
    double sum = 0;
    for (const auto &entry : rates)
        sum += entry.second;
    return rates.empty() ? 0.0 : sum / double(rates.size());
}

int blockKind(const Event &e)
{
    switch (e.type) {
    case Event::Added:
    case Event::Updated:
    case Event::Changed:
        return e.isDir ? BlockMatcher::LocalOther : BlockMatcher::LocalFileChanged;
    case Event::Deleted:
        return BlockMatcher::LocalDeleted;
    case Event::Moved:
        return e.isDir ? BlockMatcher::LocalFolderMoved : BlockMatcher::LocalFileMoved;
    default:
        return BlockMatcher::LocalOther;
    }
}

// The black list's folder test (the engine's own names) for folders, its
// full test for files; a path below an engine-named folder for both.
bool listed(const YPathBlackList &list, const QString &root, bool isDir, const QString &path)
{
    return isDir ? list.isBlacklistedFolder(root, path) : list.isBlacklisted(path) || hasEngineName(root, path);
}

// A file added or changed, or renamed from a black-listed name to a real one.
bool createsUpload(const Event &e, const YPathBlackList &list, const QString &root)
{
    if (e.isDir)
        return false;
    if (e.type == Event::Added || e.type == Event::Updated)
        return true;
    return e.type == Event::Moved && listed(list, root, false, e.path) && !listed(list, root, false, e.newPath);
}

// A folder added, or renamed from a black-listed name to a real one.
bool createsFolder(const Event &e, const YPathBlackList &list, const QString &root)
{
    if (!e.isDir)
        return false;
    return e.type == Event::Added || (e.type == Event::Moved && listed(list, root, true, e.path));
}

} // namespace

void YSyncManager::local_filesystem_event(std::shared_ptr<Event> e)
{
    if (!e || !m_context || !m_queue || m_stopping || m_stopped)
        return;
    if (e->type == Event::NeedsAttention) {
        YLOG_TRACE(logger(), "Transform 1 is probably resolved and we must confirm the state of the transform root: %1",
                   e->path);
        m_queue->resetToConfirm(confirmedUuid());
        return;
    }
    if (e->type == Event::Changed) {
        changesMissed(e->path);
        return;
    }
    // Bad names are repaired first; what the repairs released comes before
    // the change itself.
    const bool taken = m_interceptor && m_interceptor->intercept(e);
    if (m_interceptor && !takeRepairReleases())
        return;
    if (taken) {
        YLOG_TRACE(logger(), "intercepted : %1", describeEvent(*e));
        return;
    }
    if (!m_queue || m_stopping || m_stopped)
        return;
    local_filesystem_event_wrapped(std::move(e));
}

bool YSyncManager::takeRepairReleases()
{
    if (!m_interceptor || !m_context || !m_queue || m_stopping || m_stopped)
        return false;
    for (const std::shared_ptr<Event> &r : m_interceptor->takeReleased()) {
        if (!m_queue || m_stopping || m_stopped)
            return false;
        if (r->type == Event::NeedsAttention) {
            YLOG_TRACE(logger(), "A repair is done: checking the state of its folder %1", Log::escaped(r->path));
            m_queue->resetToConfirm(confirmedUuid());
            return false;
        }
        local_filesystem_event_wrapped(r);
    }
    return true;
}

void YSyncManager::local_filesystem_event_wrapped(std::shared_ptr<Event> e)
{
    const QString description = describeEvent(*e);
    YLOG_TRACE(logger(), "LOCAL %1", description);

    if (BlockIndex::hasBlocks()) {
        const int kind = blockKind(*e);
        const BlockMatcher::Result result = BlockMatcher::deleteLocal(kind, e->path);
        if (result.code == BlockMatcher::Blocked) {
            YLOG_TRACE(logger(), "Event blocked %1", description);
            return;
        }
        if (result.code == BlockMatcher::MovesBlocks && e->type == Event::Moved) {
            if (BlockMatcher::moveLocal(kind, e->path, e->newPath).isEmpty()) {
                YLOG_TRACE(logger(), "Discarding %1", description);
                return;
            }
            YLOG_TRACE(logger(), "proceeding with event after modify %1", description);
        }
    }
    if (m_authenticationFailed)
        return;
    if (checkShouldIgnore(e))
        return;
    QString reason;
    if (checkShouldIgnoreAndRelease(e, reason)) {
        YLOG_TRACE(logger(), "Ignoring %2 > %1", description, reason);
        return;
    }
    // Only the changes left to act on count towards the rate: the echoes of
    // the engine's own writes do not, or a client taking in a large download
    // would walk its whole sync folder again every second.
    const double mean = countChange();
    if (mean > MaxEventsPerSecond && !m_queue->hasQueuedLocalConfirm()) {
        YLOG_INFO(logger(), "Event speed @ %1 exceeded supported speed 150. Queueing full scan", int(mean));
        addEvent(new YConfirmLocalStateEvent(YUuid()));
    }

    // Folding into what runs or waits.
    YAbstractEvent *current = m_queue->current();
    if (e->type == Event::Moved && e->isDir && current && current->coversPath(e->path)
        && current->renamePath(e->path, e->newPath))
        return;
    auto *runningUpload = current && current->type() == UploadEventType ? static_cast<YUploadEvent *>(current) : nullptr;
    if (e->type == Event::Deleted && runningUpload && !FileSystem::Exists(e->path) && runningUpload->containsFile(e->path))
        runningUpload->removePath(e->path);
    // An upload that has ended its transfers sends nothing more: a file
    // written meanwhile, even one it sent before, goes up with the next one.
    if (runningUpload && !runningUpload->takesFiles())
        runningUpload = nullptr;
    // A write of a file whose old content a waiting rename takes away from
    // its path goes up only after that rename: sent with an upload queued
    // before it, the new file would be moved to the rename's target.
    const bool movedAwayFirst = (e->type == Event::Added || e->type == Event::Updated) && !e->isDir
                                && waitingMoveAwayFrom(e->path);
    if ((e->type == Event::Added || e->type == Event::Updated) && !e->isDir && !movedAwayFirst) {
        if (runningUpload) {
            if (runningUpload->containsFile(e->path) || runningUpload->addPath(e->path))
                return;
        } else if (m_queue->hasQueuedUpload()) {
            if (YUploadEvent *waiting = m_queue->firstQueuedUpload()) {
                waiting->addPath(e->path);
                return;
            }
        }
    }

    YAbstractEvent *event = createLocalEvent(e);
    if (!event) {
        YLOG_ERROR(logger(), "Unable to create a local event... %1", description);
        return;
    }
    if (!event->isValid()) {
        YLOG_TRACE(logger(), "Invalid event %1 >> %2", event->description(), description);
        delete event;
        return;
    }
    m_context->ignoreList()->clearPending();
    addEvent(event);
}

void YSyncManager::changesMissed(const QString &path)
{
    // The watcher lost changes at or below the path: its queue overflowed, a
    // read failed, a folder could not be watched, or the sync folder itself
    // went and came back. The local check looks at the disk now; a
    // difference it finds brings the full one.
    const QString root = m_context->settings() ? m_context->settings()->local : QString();
    // The sync folder may be a link the user made to the real folder.
    if (FileSystem::PathPresence(root) != FileSystem::Presence::Present || !FileSystem::IsDir(root)) {
        YLOG_WARN(logger(), "Changes in %1 may have been missed, but the sync folder %2 cannot be looked at now",
                  Log::escaped(path), Log::escaped(root));
        return;
    }
    // A folder the last full check could not read took no part in it, on
    // either side: what the service changed there meanwhile is not in the
    // database, and the local check, which compares the disk with the
    // database, would find nothing. Once such a folder can be read again,
    // only the full check brings the service's changes down.
    if (unseenReadableAgain(path)) {
        if (m_queue->isConfirming()) {
            YLOG_INFO(logger(), "Changes in %1 may have been missed where the last check could not read: the whole "
                                "state is checked after the running check",
                      Log::escaped(path));
            confirmAfterCurrent();
        } else {
            YLOG_INFO(logger(), "Changes in %1 may have been missed where the last check could not read: checking "
                                "the whole state",
                      Log::escaped(path));
            m_queue->resetToConfirm(confirmedUuid());
        }
        return;
    }
    if (m_queue->isConfirming()) {
        YLOG_INFO(logger(), "Changes in %1 may have been missed: the sync folder is checked after the running check",
                  Log::escaped(path));
        m_extraLocalConfirm = true;
        return;
    }
    if (m_queue->hasQueuedLocalConfirm())
        return;
    YLOG_INFO(logger(), "Changes in %1 may have been missed: checking the sync folder", Log::escaped(path));
    addEvent(new YConfirmLocalStateEvent(YUuid()));
}

bool YSyncManager::unseenReadableAgain(const QString &path) const
{
    for (auto it = m_unseenReported.cbegin(); it != m_unseenReported.cend(); ++it) {
        const QString &unseen = it.key();
        if (unseen != path && !FileSystem::IsSubPath(unseen, path) && !FileSystem::IsSubPath(path, unseen))
            continue;
        // One that is still closed is left out again by any check: the
        // watcher's retries while it stays so bring no full check each.
        Error error;
        FileSystem::Backend()->list(unseen, &error);
        if (!error.isError() || error.code() == Error::DoesNotExist)
            return true;
    }
    return false;
}

void YSyncManager::deletionWatched(const Event &e)
{
    if (e.type != Event::Deleted || !m_context || !m_context->settings())
        return;
    // Only what is surely gone, from a sync folder that is there: a folder
    // that cannot be looked at, or a root that went away, is no deletion of
    // the user's.
    const QString root = m_context->settings()->local;
    if (e.path == root || !e.path.startsWith(root + QLatin1Char('/'))
        || FileSystem::PathPresence(root) != FileSystem::Presence::Present || !FileSystem::IsDir(root)
        || FileSystem::PathPresence(e.path) != FileSystem::Presence::Absent)
        return;
    if (m_watchedDeletions.size() < MaxWatchedDeletions || m_watchedDeletions.contains(e.path))
        m_watchedDeletions.insert(e.path, e.seenMs > 0 ? e.seenMs : yclock::nowMs());
    // A round that walked the disk before the report came may have held it.
    QStringList released;
    const QString below = e.path + QLatin1Char('/');
    for (const QString &held : qAsConst(m_heldDeletions)) {
        if (held == e.path || held.startsWith(below))
            released << held;
    }
    if (released.isEmpty())
        return;
    YLOG_INFO(logger(), "%1 held deletions were made while the sync ran (%2 went): they go on without asking",
              int(released.size()), Log::escaped(e.path));
    for (const QString &path : qAsConst(released)) {
        m_heldDeletions.removeAll(path);
        m_confirmedDeletions.insert(path);
    }
    leaveForNextRound();
}

QSet<QString> YSyncManager::takeWatchedDeletions(qint64 walkStartedMs)
{
    QSet<QString> out;
    for (auto it = m_watchedDeletions.begin(); it != m_watchedDeletions.end();) {
        out.insert(it.key());
        // Seen before the round's walk: the walk found it gone, and this round settles it.
        if (it.value() < walkStartedMs)
            it = m_watchedDeletions.erase(it);
        else
            ++it;
    }
    return out;
}

bool YSyncManager::waitingMoveAwayFrom(const QString &path, bool intakeToo) const
{
    if (intakeToo && m_fsEvents && m_fsEvents->holdsMoveFrom(path))
        return true;
    YAbstractEvent *current = m_queue->current();
    for (const auto &move : m_queue->localMoves()) {
        if (move.first != path)
            continue;
        // The running move has taken the old content already.
        auto *running = current && current->type() == MoveEventType ? qobject_cast<YLocalMoveEvent *>(current) : nullptr;
        if (!running || running->fromPath() != path)
            return true;
    }
    return false;
}

QString YSyncManager::placeAfterLocalFolderMoves(const QString &localPath) const
{
    QString place = localPath;
    if (!m_queue)
        return place;
    for (const auto &move : m_queue->localMoves()) {
        if (FileSystem::IsSubPath(move.first, place))
            place = move.second + place.mid(move.first.size());
    }
    return place;
}

bool YSyncManager::checkShouldIgnore(const std::shared_ptr<Event> &e)
{
    const auto shares = m_context->sharedFolderManager();
    if (!shares)
        return false;
    shares->restartClock();
    if (e->type == Event::Deleted) {
        QStringList under;
        if (shares->sharesUnder(e->path, under)) {
            shares->parentOfSharedFoldersDeleted(e, under);
            return true;
        }
        if (shares->containsPath(e->path)) {
            shares->sharedFolderDeleted(e);
            return true;
        }
        if (shares->isSharedPath(e->path)) {
            YLOG_TRACE(logger(), "Matches deleted shared folder...  %1 - ", e->path);
            shares->childOfSharedFolderDeleted(e->path);
            return true;
        }
        return false;
    }
    // The share's own marker never travels; a copy of it is dropped.
    QString marked;
    const QString current = e->type == Event::Moved ? e->newPath : e->path;
    if (shares->parseDotfile(current, marked)) {
        if (m_queue->isMovingPath(current))
            return true;
        const SharedFolder recorded = shares->readDotfile(marked);
        if (recorded.localPath() != marked && QFileInfo::exists(recorded.localPath()) && QFileInfo::exists(marked)
            && !FileSystem::IsSubPath(recorded.localPath(), marked)) {
            YLOG_TRACE(logger(), "Different Copy detected. clear dotfile etc : %1 %2", recorded.localPath(), marked);
            shares->ensureDotfile(marked);
        }
        return true;
    }
    if (!e->isDir)
        return false;
    // A folder holding shared folders left and came back elsewhere: it moved.
    if (QString parent; e->type == Event::Added && shares->isMovedParent(current, parent)) {
        YLOG_TRACE(logger(), "Starting local move based of parent of shared folder shizzle %1 >> %2", current, parent);
        shares->clearPendingDeletes(parent);
        addEvent(new YLocalMoveEvent(parent, current, true));
        return true;
    }
    if ((e->type == Event::Added || e->type == Event::Updated) && shares->hasOnlyPendingDeletes()) {
        if (shares->moveBlocksUpload(e->path)) {
            YLOG_TRACE(logger(), "Ignoring upload event due to share move %1", e->path);
            return true;
        }
        if (shares->moveOfChildrenBlocksUpload(e->path)) {
            YLOG_TRACE(logger(), "Ignoring upload event due to move of shared folder children %1", e->path);
            return true;
        }
    } else if (shares->hasDotfile(current)) {
        const SharedFolder recorded = shares->readDotfile(current);
        const QString place = recorded.localPath();
        QString parent;
        if (place == current) {
            // The share where it belongs.
        } else if (shares->isParentMarkedForDeletion(place, parent)) {
            // The share went away with its parent: the parent moved. Its new
            // place is the folder's path less the share's part below it.
            const int depth = place.mid(parent.size()).count(QLatin1Char('/'));
            QString moved = current;
            for (int i = 0; i < depth && moved.contains(QLatin1Char('/')); ++i)
                moved = moved.left(moved.lastIndexOf(QLatin1Char('/')));
            YLOG_TRACE(logger(), "Starting local move based of parent of shared folder shizzle %1 >> %2", moved, parent);
            shares->clearPendingDeletes(parent);
            addEvent(new YLocalMoveEvent(parent, moved, true));
            return true;
        } else if (QFileInfo(place).isDir() && QFileInfo(current).isDir()) {
            // A copy: a new folder, not a share.
            YLOG_TRACE(logger(), "Copy detected. dotfile etc : %1 %2", place, current);
            shares->ensureDotfile(current);
        } else if (m_queue->isMovingPath(current)) {
            YLOG_TRACE(logger(), "Returning since a parent is already moving... %1", current);
            return true;
        } else if (QString other; shares->shareContaining(current, other)) {
            YLOG_TRACE(logger(), "There is a conflict HERE!! %1 %2 --- CLEAR IT", current, other);
            const SharedFolder old = shares->shareForPath(place);
            // Only a share we hold, under the id the file names, is cleared
            // on the service; any other marker is simply dropped.
            if (!old.isValid() || old.localPath() != place || old.shareId() != recorded.shareId()) {
                YLOG_TRACE(logger(), "Invalid folder returned for %1 - %2", place, current);
                shares->ensureDotfile(current);
                return false;
            }
            if (!shares->clearShare(old))
                YLOG_ERROR(logger(), "Unable to clear old share %1", old.toString());
            shares->clearPendingDeletes(place);
            const auto settings = m_context->settings();
            addEvent(new YClearShareEvent(old.isOwner(settings ? settings->username : QString()) ? 1 : 0, old));
            // Shares do not nest: the folder goes on as an ordinary one. When
            // it left its old place, it moves there on the service with its
            // content; otherwise it is a new folder.
            if (!QFileInfo::exists(place))
                addEvent(new YLocalMoveEvent(place, current, true));
            else
                addEvent(new YLocalFolderAdded(current));
            shares->ensureDotfile(current);
            YLOG_TRACE(logger(), "Shared folder add detected %1", current);
            return true;
        } else if (!shares->containsPath(current)) {
            QString from;
            if (!shares->startMoveSharedFolder(current, &from)) {
                // Not a share we hold whose folder is gone: a new folder.
                YLOG_ERROR(logger(), "Unable to move shared foldr off ADD %1", describeEvent(*e));
                shares->ensureDotfile(current);
                return false;
            }
            YLOG_TRACE(logger(), "Starting local move %1", describeEvent(*e));
            if (e->type != Event::Moved || e->path != from)
                addEvent(new YLocalMoveEvent(from, current, true));
            else
                addEvent(new YLocalMoveEvent(e->path, e->newPath, true));
            YLOG_TRACE(logger(), "Shared folder add detected %1", current);
            return true;
        }
    }
    if (shares->hasOnlyPendingDeletes())
        shares->queueEvent(std::make_shared<Event>(*e));
    return false;
}

bool YSyncManager::changedSinceOwnWrite(const Event &e) const
{
    // The echo of the engine's own write can come together with a change the
    // user made right after it: what is on disk then differs from the row the
    // engine stored, and the change goes up.
    if (e.isDir || !FileSystem::Exists(e.path))
        return false;
    const YSyncFile row = m_context->database()->getFileByLocalPath(e.path);
    return row.isValid() && row.state() == YSyncFile::UpdatedFileState && row.isModifiedOnDisk(QFileInfo(e.path));
}

void YSyncManager::localFolderMoved(const QString &from, const QString &to)
{
    std::vector<std::shared_ptr<Event>> changes;
    for (auto it = m_goneWhenReported.begin(); it != m_goneWhenReported.end();) {
        if (!FileSystem::IsSubPath(from, it->path)) {
            ++it;
            continue;
        }
        const QString now = to + it->path.mid(from.size());
        if (it->isDir) {
            // The intake reports a new folder's content together with the
            // folder, so that was left out too: the local check looks at
            // the whole sync folder and finds both.
            if (FileSystem::IsDirectory(now) && !m_extraLocalConfirm) {
                YLOG_DEBUG(logger(), "Folder %1, made before %2 moved, is checked once the queue is done", now, to);
                m_extraLocalConfirm = true;
            }
        } else if (FileSystem::Exists(now)) {
            changes.push_back(make_event(Event::Added, now, false));
        }
        it = m_goneWhenReported.erase(it);
    }
    if (changes.empty())
        return;
    YLOG_DEBUG(logger(), "Reporting %1 changes made in %2 before it moved", int(changes.size()), to);
    QPointer<YSyncManager> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, changes] {
            for (const std::shared_ptr<Event> &change : changes) {
                if (self)
                    self->local_filesystem_event(change);
            }
        },
        Qt::QueuedConnection);
}

bool YSyncManager::intakeHolding() const
{
    return m_fsEvents && m_fsEvents->isHolding();
}

bool YSyncManager::stillOwnFolder(const Event &e) const
{
    // The engine only ever makes a folder: a move of it, or a change of a
    // path where no folder stands any more, is the user's, even while the
    // mark of the engine's own creation is still held.
    return e.type != Event::Moved && FileSystem::IsDirectory(e.path);
}

void YSyncManager::takeOwnEcho(const Event &e)
{
    // The mark of the engine's own change that the change echoes goes with
    // it: left behind, it would take the user's next change of the path (a
    // deletion, say) for that echo and drop it.
    const auto ignore = m_context->ignoreList();
    switch (e.type) {
    case Event::Added:
    case Event::Updated:
        ignore->releasePath(e.path, QUuid(), BusyLocalWrite, localFileStamp(e.path));
        break;
    case Event::Deleted:
        ignore->releasePath(e.path, QUuid(), BusyLocalDelete);
        break;
    case Event::Moved:
        if (e.isDir)
            ignore->releasePath(e.path, QUuid(), BusyLocalFolder);
        else
            ignore->releaseRename(e.path, e.newPath, QUuid());
        break;
    default:
        break;
    }
}

bool YSyncManager::checkShouldIgnoreAndRelease(const std::shared_ptr<Event> &e, QString &reason)
{
    if (e->path.normalized(QString::NormalizationForm_C) != e->path) {
        reason = QStringLiteral("Ignoring event with invalid normalization of path");
        return true;
    }
    if (e->path == QLatin1String("/")) {
        reason = QStringLiteral("Bad path");
        return true;
    }
    // The engine's own files and folders (and all below such a folder) never
    // go to the service; a move between such a name and a real one is the
    // real one's appearance or deletion.
    const QString root = m_context->settings() ? m_context->settings()->local : QString();
    if (hasEngineName(root, e->path) && (e->type != Event::Moved || hasEngineName(root, e->newPath))) {
        reason = QStringLiteral("the engine's own name");
        return true;
    }
    if (m_queue->isConfirming()) {
        takeOwnEcho(*e);
        deletionWatched(*e);
        m_extraLocalConfirm = true;
        reason = QStringLiteral("Confirming");
        return true;
    }
    if (e->seenMs > 0 && e->seenMs < m_fullCheckWalkedMs) {
        // Held in the intake while a full reconciliation walked the disk
        // after the change: that one found it, and done now, the change
        // would repeat or undo what the reconciliation did. A local check
        // follows, for what the reconciliation may have left.
        takeOwnEcho(*e);
        deletionWatched(*e);
        if (!m_queue->hasQueuedLocalConfirm())
            addEvent(new YConfirmLocalStateEvent(YUuid()));
        reason = QStringLiteral("Taken in by the last full check");
        return true;
    }
    const auto ignore = m_context->ignoreList();
    switch (e->type) {
    case Event::Added:
    case Event::Updated:
        if (BlockMatcher::deleteLocal(BlockMatcher::LocalFileChanged, e->path).code == BlockMatcher::Blocked) {
            reason.clear();
            return true;
        }
        if (!FileSystem::Exists(e->path) && FileSystem::PathPresence(e->path) == FileSystem::Presence::Unknown) {
            // Not gone: it cannot be looked at now (the sync folder or a
            // folder above it closed to the client, a read error), so
            // neither can it be told from the echo of the engine's own write,
            // whose mark stays. The check looks at once, and the sync
            // folder's own check with it: a closed sync folder stops the sync
            // until it is open again, and the start then finds the change.
            changesMissed(e->path);
            reason = QStringLiteral("cannot be looked at");
        } else if (ignore->releasePath(e->path, QUuid(), BusyLocalWrite, localFileStamp(e->path))
                   && !changedSinceOwnWrite(*e))
            reason = QStringLiteral("checkShouldIgnoreAndRelease");
        else if (e->type == Event::Updated && e->isDir)
            reason = QStringLiteral("added is dir");
        else if (!FileSystem::Exists(e->path)) {
            // Gone by the time the intake handed the change on: a move of a
            // folder above it, reported after it, tells where it went.
            if (m_goneWhenReported.size() >= MaxGoneWhenReported)
                m_goneWhenReported.erase(m_goneWhenReported.begin());
            m_goneWhenReported.push_back({e->path, e->isDir});
            reason = QStringLiteral("don't exist");
        } else if (m_queue->currentContainsPath(e->path))
            reason = QStringLiteral("is uploading");
        else if (m_queue->isMovingPath(e->path)) {
            // Made at the move's new place before the move ran (before the
            // repair of the new name saw the rename, say), or written there
            // after the move took the file's old content along: the move
            // does not send it, so it comes again once the move has ended.
            if (m_heldForMove.size() < MaxHeldForMove)
                m_heldForMove.push_back(e);
            else
                m_extraLocalConfirm = true;
            reason = QStringLiteral("is moving");
        } else {
            return false;
        }
        return true;
    case Event::Deleted:
        if (m_queue->isDeletingPath(e->path))
            reason = QStringLiteral("is deleting");
        else if (ignore->releasePath(e->path, QUuid(), BusyLocalDelete))
            reason = QStringLiteral("checkShouldIgnoreAndRelease");
        else
            return false;
        return true;
    default:
        break;
    }
    if (e->isDir) {
        if (QFileInfo(e->path).isSymLink())
            reason = QStringLiteral("isSymLink");
        else if (ignore->releasePath(e->path, QUuid(), BusyLocalFolder) && stillOwnFolder(*e))
            reason = QStringLiteral("checkShouldIgnoreAndRelease");
        else if (m_context->folderCache()->contains(e->type == Event::Moved ? e->newPath : e->path))
            reason = QStringLiteral("foldercache contains");
        else
            return false;
        return true;
    }
    if (e->type == Event::Moved) {
        if (e->path.endsWith(QLatin1String(".yelvoclouddownload"))) {
            reason = QStringLiteral("rename is yelvoclouddownload");
            return true;
        }
        if (ignore->releaseRename(e->path, e->newPath, QUuid())) {
            reason = QStringLiteral("checkShouldIgnoreAndReleaseRename");
            return true;
        }
    }
    return false;
}

YAbstractEvent *YSyncManager::createLocalEvent(const std::shared_ptr<Event> &e)
{
    switch (e->type) {
    case Event::Added:
    case Event::Updated:
    case Event::Moved:
    case Event::Deleted:
        break;
    default:
        YLOG_ERROR(logger(), "Invalid local event %1", describeEvent(*e));
        return nullptr;
    }
    const QString root = m_context->settings() ? m_context->settings()->local : QString();
    if (createsUpload(*e, *m_context->blackList(), root)) {
        const QString path = e->type == Event::Moved ? e->newPath : e->path;
        // A write of the user's right after the engine's own, in the same
        // second and to the same size, looks unchanged beside the row; the
        // mark of the engine's write names the file as that write left it.
        const bool editedAfterOwnWrite =
            e->type != Event::Moved && m_context->ignoreList()->releaseChanged(path, BusyLocalWrite, localFileStamp(path));
        return new YUploadEvent(path, editedAfterOwnWrite);
    }
    if (createsFolder(*e, *m_context->blackList(), root))
        return new YLocalFolderAdded(e->type == Event::Moved ? e->newPath : e->path);
    if (e->type == Event::Deleted)
        return new YLocalDeleteEvent(e->path);
    if (e->type == Event::Moved && !listed(*m_context->blackList(), root, e->isDir, e->path)
        && listed(*m_context->blackList(), root, e->isDir, e->newPath))
        return new YLocalDeleteEvent(e->path);
    return new YLocalMoveEvent(e->path, e->newPath, e->isDir);
}

} // namespace YSync
