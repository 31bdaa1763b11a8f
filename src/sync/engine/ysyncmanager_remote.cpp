// The sync manager's intake of changes made on the service: which pushed
// change concerns the sync folder, which is the echo of the engine's own
// work, and which event each of the others becomes.

#include "ysyncmanager.h"

#include "blockindex.h"
#include "blockmatcher.h"
#include "clock.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "pathblacklist.h"
#include "remotetransformer.h"
#include "selectiveindex.h"
#include "sharedfoldermanager.h"
#include "yconfirmstateevent.h"
#include "ydeletepathevent.h"
#include "ydownloadevent.h"
#include "yemptyevent.h"
#include "yremotefolderadded.h"
#include "yremotemoveevent.h"
#include "yrestoreevent.h"
#include "ysynccontext.h"
#include "ysynceventqueue.h"
#include "transform.h"

#include <algorithm>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSMW");
    return l;
}

// The 100-nanosecond count of a time-based id, to order two changes exactly.
quint64 uuidTicks(const QUuid &id)
{
    return (quint64(id.data3 & 0x0fff) << 48) | (quint64(id.data2) << 32) | quint64(id.data1);
}

// Section i of a remote path, counting the empty one before the leading "/" as 0.
QString section(const QString &path, int i)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return i < parts.size() ? parts.at(i) : QString();
}

// The kind of a remote change for the block matcher.
int blockKind(int subtype)
{
    switch (subtype) {
    case YNote::Delete:
        return BlockMatcher::RemoteDeleted;
    case YNote::Upload:
    case YNote::Copy:
        return BlockMatcher::RemoteFileUploaded;
    case YNote::Restore:
        return 2;
    case YNote::MoveDir:
        return BlockMatcher::RemoteFolderMoved;
    case YNote::MoveFileEvent:
        return BlockMatcher::RemoteFileMoved;
    case YNote::RestoreDir:
        return 1;
    default:
        return BlockMatcher::RemoteOther;
    }
}

// Whether a path on the service lies strictly below the remote root, with
// names only (no empty, "." or ".." section). Unlike the mapping to a local
// path it lets through names the repair exists for (a backslash, say).
bool belowRemoteRoot(const QString &root, const QString &path)
{
    if (root.isEmpty() || !path.startsWith(root + QLatin1Char('/')))
        return false;
    const QStringList names = path.mid(root.size() + 1).split(QLatin1Char('/'));
    for (const QString &name : names) {
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

bool YSyncManager::repairRemoteName(const YNote::YNotification &note)
{
    const QString path = note.isMove() ? note.toPath() : note.path();
    const transforms::transform_ptr t = transforms::detect(path);
    if (!t || t->action() == transforms::NoAction)
        return false;
    // Only names in the sync folder are ours to rename on the service.
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings || !belowRemoteRoot(settings->remote, path)) {
        YLOG_TRACE(logger(), "Not repairing a name outside the sync folder %1", Log::escaped(path));
        return true;
    }
    if (!t->isSound() || !belowRemoteRoot(settings->remote, t->target())) {
        // A name whose repair is empty, "." or "..": it stays on the service
        // as it is, out of sync and listed with the names left out. What a
        // move took there left the names this sync holds.
        YLOG_WARN(logger(), "No repair keeps %1 in its folder: left out of sync", Log::escaped(path));
        if (note.isFileChange())
            SelectiveIndex::addFile(path);
        else
            SelectiveIndex::addFolder(path);
        if (note.isMove() && inSyncArea(note.path()))
            addEvent(new YDeletePathEvent(note.path(), note.uuid()));
        return true;
    }
    YUuid unused;
    if (filterRemoteEvent(note, &unused)) {
        YLOG_TRACE(logger(), "Ignoring transform due to previous activity %1", note.describe());
        return true;
    }
    // A folder is renamed with the folder request.
    if (note.isFolderCreated() || note.subtype() == YNote::MoveDir)
        t->setFolder(true);
    transforms::push_remote(t, [](Error err) { YLOG_DEBUG(logger(), "Remote transform : %1", err.message()); });
    return true;
}

bool YSyncManager::isNonSyncEvent(const YNote::YNotification &note) const
{
    const QString storage = QStringLiteral("Yelvo");
    if (note.isMove())
        return section(note.path(), 2) != storage && section(note.toPath(), 2) != storage;
    return section(note.path(), 2) != storage;
}

bool YSyncManager::inSyncArea(const QString &remotePath) const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    QString local;
    return settings && !settings->mapRemotePath(remotePath, &local).isError();
}

QString YSyncManager::mapRemote(const QString &remotePath) const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    QString local;
    if (settings)
        settings->mapRemotePath(remotePath, &local);
    return local;
}

bool YSyncManager::matchRemoteEvent(const YNote::YNotification &note)
{
    auto bad = [](const QString &p) { return hasIllegalCharacter(p) || isReservedName(p); };
    if (note.isMove()) {
        const QString from = note.path();
        const QString to = note.toPath();
        if ((hasIllegalCharacter(from) && hasIllegalCharacter(to)) || (isReservedName(from) && isReservedName(to))) {
            YLOG_TRACE(logger(), "Full match. %1 >> %2 both are blocked ", from, to);
            SelectiveIndex::clearChildren(from);
            if (note.isFileChange())
                SelectiveIndex::addFolder(to);
            else
                SelectiveIndex::clearExact(to);
            return true;
        }
        if (bad(from)) {
            SelectiveIndex::clearChildren(from);
            if (note.isFileChange()) {
                YLOG_TRACE(logger(), "Matched moveevent r1 %1.. DO FILE DOWNLOAD", to);
                if (inSyncArea(to))
                    addEvent(new YDownloadEvent(note));
            } else {
                YLOG_TRACE(logger(), "Matched moveevent r1 %1.. DO FOLDER DOWNLOAD", to);
                if (inSyncArea(to))
                    addEvent(new YRestoreEvent(to, note.uuid()));
            }
            return true;
        }
        if (bad(to)) {
            if (note.isFileChange())
                SelectiveIndex::addFolder(to);
            else
                SelectiveIndex::clearExact(to);
            YLOG_TRACE(logger(), "Matched moveevent r2 %1.. DO DELETE", from);
            if (inSyncArea(from))
                addEvent(new YDeletePathEvent(from, note.uuid()));
            return true;
        }
        return false;
    }
    if (bad(note.path())) {
        YLOG_TRACE(logger(), "Match1 %1", note.path());
        if (note.isFileChange())
            SelectiveIndex::addFolder(note.path());
        else if (note.isFolderCreated())
            SelectiveIndex::clearExact(note.path());
        else
            YLOG_WARN(logger(), "Matched event %1.. Ignoring for now", note.describe());
        return true;
    }
    return false;
}

bool YSyncManager::olderThanOwnUpload(const YNote::YNotification &note)
{
    // The service reports its changes in the order it made them, and our
    // upload named the version it replaced: another version told before the
    // echo of our upload is older than ours (one a conflict kept beside it,
    // say), and fetched it would take our file's place.
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    if (!ignore || !ignore->awaitsOwnEcho(note.path(), BusyUpload, note.md5()))
        return false;
    YLOG_DEBUG(logger(), "An older version than the one we uploaded: %1", note.describe());
    const YUuid held = m_takenAsOlder.value(note.path());
    if (held.isNull() || uuidTicks(note.uuid()) > uuidTicks(held)) {
        if (m_takenAsOlder.size() >= MaxTakenAsOlder)
            m_takenAsOlder.clear();
        m_takenAsOlder.insert(note.path(), note.uuid());
    }
    return true;
}

bool YSyncManager::refuseReservedPaths(const YNote::YNotification &note)
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings)
        return false;
    QString root = settings->remote;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // Letter case not counting: refusing one path too many is harmless.
    auto isRoot = [&root](const QString &path) {
        QString p = path;
        while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
            p.chop(1);
        return !p.isEmpty() && p.compare(root, Qt::CaseInsensitive) == 0;
    };
    const bool file = note.isFileChange();
    if ((file && (isRoot(note.path()) || isRoot(note.toPath()))) || (note.isDelete() && isRoot(note.path()))
        || (note.isMove() && (isRoot(note.path()) || isRoot(note.toPath())))) {
        YLOG_WARN(logger(), "Refusing a change at the sync root itself: %1", note.describe());
        return true;
    }
    // A copy's source stays where it is: only where it lands counts.
    const QString from = note.isCopy() ? QString() : note.path();
    const QString to = (note.isMove() || note.isCopy()) ? note.toPath() : QString();
    auto own = [&root](const QString &path) { return !path.isEmpty() && hasEngineName(root, path); };
    if (!own(from) && !own(to))
        return false;
    YLOG_WARN(logger(), "Leaving out a change of a name the engine keeps for itself: %1", note.describe());
    if (note.isMove() && own(from) && !own(to) && inSyncArea(to)) {
        if (file)
            addEvent(new YDownloadEvent(note));
        else
            addEvent(new YRestoreEvent(to, note.uuid()));
    } else if (note.isMove() && !own(from) && own(to) && inSyncArea(from)) {
        addEvent(new YDeletePathEvent(from, note.uuid()));
    }
    return true;
}

bool YSyncManager::filterRemoteEvent(const YNote::YNotification &note, YUuid *uuid)
{
    if (refuseReservedPaths(note))
        return true;
    if (matchRemoteEvent(note)) {
        YLOG_TRACE(logger(), "selectivly ignoring %1", note.describe());
        return true;
    }
    QString reason;
    if (m_nameChecker && ((note.isFileAdded() && isIllegalPath(*m_nameChecker, note.path(), &reason))
                          || (note.isMove() && isIllegalPath(*m_nameChecker, note.toPath(), &reason)))) {
        YLOG_WARN(logger(), "Filtered : %1 > %2", reason, note.isMove() ? note.toPath() : note.path());
        return true;
    }
    *uuid = note.uuid();
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    if (note.isFileAdded()) {
        if (note.isCopy() && !inSyncArea(note.toPath())) {
            YLOG_WARN(logger(), "Ignoring copy as part is not ok : %1 %2", note.path(), note.toPath());
            return true;
        }
        if (ignore && ignore->releasePath(note.path(), note.uuid(), BusyUpload, note.md5())) {
            rememberOwnChange(note.path(), note);
            if (!ignore->isBusy(note.path(), BusyUpload))
                checkVersionTakenAsOlder(note);
            return true;
        }
        if (olderThanOwnUpload(note))
            return true;
        const QString local = mapRemote(note.path());
        if (local.isEmpty() || !m_queue || !m_queue->currentContainsPath(local))
            return false;
        // The running event moves the version it started with; another
        // device's newer one is found by a full check once it has ended,
        // instead of being left on the service unseen.
        YLOG_DEBUG(logger(), "Another version of %1 came while the running event handles it: the whole state is checked after it",
                   local);
        confirmAfterCurrent();
        return true;
    }
    if (note.isDelete())
        return ignore && ignore->releasePath(note.path(), note.uuid(), BusyRemoteDelete);
    if (note.isMove()) {
        if (ignore && ignore->releaseRename(note.path(), note.toPath(), note.uuid())) {
            rememberOwnChange(note.toPath(), note);
            // The service reports a move of ours: what it reports from here
            // on names the new place.
            for (auto it = m_unreportedMoves.begin(); it != m_unreportedMoves.end(); ++it) {
                if (it->from == note.path() && it->to == note.toPath()) {
                    m_unreportedMoves.erase(it);
                    break;
                }
            }
            return true;
        }
        return !inSyncArea(note.path()) && !inSyncArea(note.toPath());
    }
    if (!note.isFolderCreated()) {
        if (note.subtype() == YNote::CopyDir && !inSyncArea(note.toPath())) {
            YLOG_WARN(logger(), "Ignoring copy as part is not ok : %1 %2", note.path(), note.toPath());
            return true;
        }
        return false;
    }
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    const QString local = mapRemote(note.path());
    return cache && !local.isEmpty() && cache->contains(local);
}

void YSyncManager::checkVersionTakenAsOlder(const YNote::YNotification &echo)
{
    const YUuid held = m_takenAsOlder.take(echo.path());
    if (held.isNull() || held.version() != QUuid::Time || echo.uuid().version() != QUuid::Time
        || uuidTicks(held) <= uuidTicks(echo.uuid()))
        return;
    // Pushes can overtake each other: the version told before the echo of
    // our upload was made after it, and is the service's latest. The full
    // check brings it down, or keeps both when the file changed here since.
    YLOG_INFO(logger(), "A version of %1 taken as older than our upload was made after it: checking the whole state",
              Log::escaped(echo.path()));
    confirmAfterCurrent();
}

void YSyncManager::rememberOwnChange(const QString &path, const YNote::YNotification &note)
{
    const qint64 ms = changeTimeMs(note);
    if (ms < 0)
        return;
    m_ownChanges.insert(path, ms);
    m_newestOwnChangeMs = std::max(m_newestOwnChangeMs, ms);
    // Only the last few seconds matter: older ones go once there are many.
    // The next sweep waits until the table has doubled, so that a burst of
    // recent changes is not swept once per change.
    if (m_ownChanges.size() > m_ownChangesSweepAt) {
        for (auto it = m_ownChanges.begin(); it != m_ownChanges.end();) {
            if (m_newestOwnChangeMs - it.value() > OwnChangeUnknownMs)
                it = m_ownChanges.erase(it);
            else
                ++it;
        }
        m_ownChangesSweepAt = std::max(256, 2 * int(m_ownChanges.size()));
    }
}

qint64 YSyncManager::ownChangeAnnouncedMs(const QString &remotePath) const
{
    return m_ownChanges.value(remotePath, -1);
}

void YSyncManager::localMoveSent(const QString &remoteFrom, const QString &remoteTo)
{
    m_unreportedMoves.append({remoteFrom, remoteTo, -1});
}

void YSyncManager::localMoveAnswered(const QString &remoteFrom, const QString &remoteTo, bool moved)
{
    for (auto it = m_unreportedMoves.begin(); it != m_unreportedMoves.end(); ++it) {
        if (it->from != remoteFrom || it->to != remoteTo || it->answeredAt >= 0)
            continue;
        // A move the service refused changed nothing there; one that was
        // made waits for its report as long as the ignore list does.
        if (moved)
            it->answeredAt = yclock::limitSteadyMs();
        else
            m_unreportedMoves.erase(it);
        return;
    }
}

QString YSyncManager::followLocalMoves(const QString &remotePath, const QVector<QPair<QString, QString>> &moves) const
{
    QString path = remotePath;
    for (const auto &move : moves) {
        if (path == move.first)
            path = move.second;
        else if (path.startsWith(move.first + QLatin1Char('/')))
            path = move.second + path.mid(move.first.size());
    }
    return path;
}

bool YSyncManager::followLocalMoves(YNote::YNotification &note)
{
    const qint64 now = yclock::limitSteadyMs();
    m_unreportedMoves.erase(std::remove_if(m_unreportedMoves.begin(), m_unreportedMoves.end(),
                                           [now](const UnreportedMove &m) {
                                               return m.answeredAt >= 0 && now - m.answeredAt > YIgnoreList::BusyLapseMs;
                                           }),
                            m_unreportedMoves.end());
    // The moves sent, then those still to run: each runs before the event
    // this change becomes, so the change is made at the place it will have.
    QVector<QPair<QString, QString>> moves;
    for (const UnreportedMove &m : qAsConst(m_unreportedMoves))
        moves.append({m.from, m.to});
    if (m_queue && m_context) {
        for (const auto &local : m_queue->localMoves()) {
            const QString from = m_context->toRemotePath(local.first);
            const QString to = m_context->toRemotePath(local.second);
            if (!from.isEmpty() && !to.isEmpty())
                moves.append({from, to});
        }
    }
    if (moves.isEmpty())
        return false;
    const QString path = followLocalMoves(note.path(), moves);
    const QString to = note.toPath().isEmpty() ? note.toPath() : followLocalMoves(note.toPath(), moves);
    if (path == note.path() && to == note.toPath())
        return false;
    YLOG_DEBUG(logger(), "Moved here before the service reported it: %1 now names %2 %3", note.describe(),
               Log::escaped(path), Log::escaped(to));
    note.setPaths(path, to);
    return true;
}

void YSyncManager::tagShare(YNote::YNotification &note)
{
    const auto shares = m_context ? m_context->sharedFolderManager() : nullptr;
    if (!shares)
        return;
    const QString local = mapRemote(note.path());
    if (!local.isEmpty() && shares->containsPath(local))
        note.setActorNames(local, QString());
}

YAbstractEvent *YSyncManager::chooseRemoteEvent(YNote::YNotification &note)
{
    const YUuid uuid = note.uuid();
    // Only paths that map into the sync folder are acted on; anything else
    // of the storage area only carries its change id.
    if (!note.isMove() && !note.isCopy() && !inSyncArea(note.path()))
        return new YEmptyEvent(uuid);
    if (note.isCopy()) {
        if (!inSyncArea(note.toPath()))
            return new YEmptyEvent(uuid);
        if (note.subtype() == YNote::CopyDir)
            return new YRestoreEvent(note.toPath(), uuid);
        return new YDownloadEvent(note);
    }
    if (note.isDelete()) {
        auto *deletion = new YDeletePathEvent(note);
        deletion->forgetFreshOwnChanges();
        return deletion;
    }
    if (note.isFolderCreated())
        return new YRemoteFolderAdded(note);
    if (note.isFileAdded()) {
        const QString local = mapRemote(note.path());
        if (m_queue && !m_queue->currentContainsPath(local) && m_queue->lastQueuedIsDownload()
            && static_cast<YDownloadEvent *>(m_queue->lastQueued())->addFile(note))
            return nullptr;
        // Nothing that changes a path waits to run before it: a new file
        // joins the transfers of the running download instead of waiting
        // for all of them to end.
        if (m_queue && m_queue->onlyEmptyWaiting() && m_queue->current()
            && m_queue->current()->type() == DownloadEventType
            && static_cast<YDownloadEvent *>(m_queue->current())->addToRunning(note))
            return nullptr;
        return new YDownloadEvent(note);
    }
    if (note.isFolderRestoreOrShare())
        return new YRestoreEvent(note);
    if (note.isMove()) {
        const bool from = inSyncArea(note.path());
        const bool to = inSyncArea(note.toPath());
        if (!from && to)
            return note.isFileChange() ? static_cast<YAbstractEvent *>(new YDownloadEvent(note))
                                       : new YRestoreEvent(note.toPath(), uuid);
        if (from && !to) {
            // A target below the root that the mapping refuses is malformed,
            // not a move out of the sync folder: nothing is deleted for it.
            const auto settings = m_context ? m_context->settings() : nullptr;
            if (settings && note.toPath().startsWith(settings->remote + QLatin1Char('/'))) {
                YLOG_WARN(logger(), "Ignoring move to a malformed path %1", note.toPath());
                return new YEmptyEvent(uuid);
            }
            return new YDeletePathEvent(note.path(), uuid);
        }
        if (from && to)
            return new YRemoteMoveEvent(note);
        return new YEmptyEvent(uuid);
    }
    YLOG_TRACE(logger(), "Unhandled event %1", note.describe());
    return nullptr;
}

void YSyncManager::add_remote_event(YNote::YNotification &note)
{
    YLOG_INFO(logger(), "Got %1", note.describe());
    if (isNonSyncEvent(note)) {
        YLOG_TRACE(logger(), "Ignoring non sync event : %1", note.describe());
        return;
    }
    // A name the sync folder cannot carry is renamed on the service first;
    // the rename comes back as a change of its own.
    if (repairRemoteName(note))
        return;
    if (note.uuid().isNull() || note.uuid() == m_lastRemoteUuid)
        return;
    // A change announced before the subscription but delivered after it is
    // already in the state the sync started from (the full listing or the
    // confirmed state); applied late, its delete or old version would undo
    // what was synced since. Only time-based ids can be ordered.
    if (note.uuid().version() == QUuid::Time && m_subscribedUuid.version() == QUuid::Time
        && !uuid_is_newer(note.uuid(), m_subscribedUuid)) {
        YLOG_DEBUG(logger(), "Ignoring a change announced before the subscription @ %1 : %2",
                   m_subscribedUuid.toString(), note.describe());
        return;
    }
    m_lastRemoteUuid = note.uuid();
    // A change delivered after a newer one (pushes from several devices can
    // overtake each other) may name a state the newer change replaced.
    bool late = note.uuid().version() == QUuid::Time && m_newestRemoteUuid.version() == QUuid::Time
                && uuidTicks(note.uuid()) < uuidTicks(m_newestRemoteUuid);
    if (!late && note.uuid().version() == QUuid::Time)
        m_newestRemoteUuid = note.uuid();
    tagShare(note);

    YUuid carry;
    bool blocked = false;
    if (BlockIndex::hasBlocks()) {
        const int kind = blockKind(note.subtype());
        const int code = BlockMatcher::deleteRemote(kind, note.path()).code;
        if (code == BlockMatcher::Blocked) {
            YLOG_TRACE(logger(), "Event blocked %1", note.describe());
            blocked = true;
        } else if (code == BlockMatcher::MovesBlocks) {
            if (BlockMatcher::moveRemote(kind, note.path(), note.toPath()).isEmpty()) {
                YLOG_TRACE(logger(), "Discarding %1", note.describe());
                blocked = true;
            }
        }
    }
    if (blocked) {
        if (m_authenticationFailed)
            return;
        carry = note.uuid();
    } else {
        if (m_authenticationFailed)
            return;
        if (filterRemoteEvent(note, &carry)) {
            YLOG_DEBUG(logger(), "ignoring : %1", note.describe());
        } else {
            const auto ignore = m_context ? m_context->ignoreList() : nullptr;
            if (ignore)
                ignore->clearPending();
            // The service tells its changes in the order it made them: a
            // deletion or a move told before the echo of our upload there was
            // made before that upload, which put the path back.
            if (!late && (note.isDelete() || note.isMove()) && ignore
                && ignore->awaitsUploadEchoAtOrBelow(note.path())) {
                YLOG_DEBUG(logger(), "A change older than our upload there: %1", note.describe());
                late = true;
            }
            if (late) {
                // Applied now it could undo or misplace what the newer one
                // did: the full check compares with what the service holds.
                YLOG_DEBUG(logger(), "A change older than one taken already came late: checking the whole state %1",
                           note.describe());
                if (note.isDelete()) {
                    // Left to the full check, a folder's deletion would take
                    // with it what went up from here too shortly before it
                    // for the deleting device to have had it: those files
                    // are forgotten first, and go up again instead.
                    auto *deletion = new YDeletePathEvent(note);
                    deletion->setOutdated();
                    deletion->forgetFreshOwnChanges();
                    addEvent(deletion);
                }
                addEvent(new YConfirmStateEvent(m_newestRemoteUuid));
                return;
            }
            // A copy: the notification is shared with its other listeners.
            YNote::YNotification followed = note;
            const bool followedMoves = followLocalMoves(followed);
            if (followedMoves && followed.isDelete()) {
                // A delete made before the move may be older than what was
                // written at the new place since: the full check compares
                // with what the service holds now.
                YLOG_DEBUG(logger(), "Delete below a folder moved here: checking the whole state %1", note.describe());
                addEvent(new YConfirmStateEvent(note.uuid()));
                return;
            }
            // A version made at the old place before our move may be older
            // than what we uploaded at the new place since.
            if (!(followedMoves && followed.isFileAdded() && olderThanOwnUpload(followed))) {
                if (YAbstractEvent *event = chooseRemoteEvent(followed))
                    addEvent(event);
                return;
            }
        }
    }
    if (carry.isNull() || !m_queue)
        return;
    if (YEmptyEvent *empty = m_queue->firstQueuedEmpty())
        empty->raiseUuid(carry);
    else
        addEvent(new YEmptyEvent(carry));
}

} // namespace YSync
