/*
 * Runs sync events one at a time in the order they were added. addEvent appends to m_waiting, and
 * pushNextEvent moves the first one to m_current and starts it; its completion signal returns to
 * eventCompleted, which frees the place and emits eventFinished without pushing the next event
 * itself. An event that fails its check goes through the same completion without being started.
 * Confirms and aborts empty the waiting list through discardWaiting, and the remaining methods
 * search or adjust the waiting and current events on behalf of callers.
 */
#include "ysynceventqueue.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"
#include "yconfirmstateevent.h"
#include "ydeletepathevent.h"
#include "ydownloadevent.h"
#include "yemptyevent.h"
#include "ylocalmoveevent.h"
#include "yremotemoveevent.h"
#include "ysynccontext.h"
#include "foldercache.h"
#include "yuploadevent.h"
#include "ysyncmanager.h"

#include <QDebug>

#include <algorithm>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSEQ");
    return l;
}

// Numbers the added events of the process; the sync engine's thread only.
qint64 g_sequence = 1;

} // namespace

YSyncEventQueue::YSyncEventQueue(std::shared_ptr<ysynccontext> context, QObject *parent)
    : QObject(parent), m_context(std::move(context))
{
    m_waiting.reserve(1000);
    // Every 30000 ms, half a minute, the tick logs the event still being worked on.
    yclock::setInterval(&m_workingTick, 30000);
    connect(&m_workingTick, &QTimer::timeout, this, &YSyncEventQueue::workingTick);
}

YSyncEventQueue::~YSyncEventQueue()
{
    qDebug("__thiscall YSync::YSyncEventQueue::~YSyncEventQueue(void)");
    // Nobody else owns the events still waiting.
    for (YAbstractEvent *event : qAsConst(m_waiting))
        delete event;
}

void YSyncEventQueue::connectEvent(YAbstractEvent *event)
{
    connect(event, &YAbstractEvent::eventStarted, this, &YSyncEventQueue::eventStarted);
    connect(event, &YAbstractEvent::eventAborted, this, &YSyncEventQueue::eventAborted);
    connect(event, &YAbstractEvent::eventCompleted, this, &YSyncEventQueue::eventCompleted);
}

// Must undo exactly what connectEvent made; a signal left connected would still reach the queue
// from an event it has let go.
void YSyncEventQueue::disconnectEvent(YAbstractEvent *event)
{
    disconnect(event, &YAbstractEvent::eventStarted, this, &YSyncEventQueue::eventStarted);
    disconnect(event, &YAbstractEvent::eventAborted, this, &YSyncEventQueue::eventAborted);
    disconnect(event, &YAbstractEvent::eventCompleted, this, &YSyncEventQueue::eventCompleted);
}

// Takes over the event and tries to run it at once. True means that it was queued, not that it
// started; only a null event is refused.
bool YSyncEventQueue::addEvent(YAbstractEvent *event)
{
    if (!event)
        return false;
    if (m_detailedLogging)
        YLOG_TRACE(logger(), "Adding event %1", event->description());
    // The number rises over the whole process, so it also orders events across queues.
    event->setQueueSequence(g_sequence++);
    // Empty events are queued without announcing work.
    if (event->type() != EmptyEventType)
        emit working(true);
    m_waiting.append(event);
    if (event->type() == ConfirmStateEventType)
        YLOG_TRACE(logger(), "Queing confirm");
    else if (m_detailedLogging)
        YLOG_TRACE(logger(), "Queued event %1", event->description());
    pushNextEvent();
    return true;
}

// True when an event was taken from the list, also when it then failed its check. False leaves the
// list as it is: one is running, none waits, or the sync folder is not ready.
bool YSyncEventQueue::pushNextEvent()
{
    if (m_current) {
        qDebug() << "bool __thiscall YSync::YSyncEventQueue::pushNextEvent(void)" << "isProcessing";
        return false;
    }
    if (m_waiting.isEmpty()) {
        qDebug() << "bool __thiscall YSync::YSyncEventQueue::pushNextEvent(void)" << "mEventQueue.isEmpty()";
        return false;
    }
    // Nothing is done to a sync folder that is not the one synced (its
    // volume went away, it was replaced or emptied): the manager stops the
    // sync until it is back, and the events waiting go with the stop.
    if (YSyncManager *manager = m_context ? m_context->manager() : nullptr) {
        if (!manager->rootReady())
            return false;
    }
    YAbstractEvent *event = m_waiting.takeFirst();
    // Made current and connected before the start, because eventCompleted accepts only the current
    // event and the completion may come from within start.
    m_current = event;
    connectEvent(event);
    if (event->verify() && event->isValid()) {
        if (m_detailedLogging)
            YLOG_TRACE(logger(), "Starting event %1", event->description());
        event->start();
        if (!m_workingTick.isActive())
            m_workingTick.start();
        return true;
    }
    // Noted as not started, so that no completion line is logged for it. The signal is queued and
    // thus arrives after this call has returned; until then m_current stays set and holds back the
    // next event.
    m_completedUnstarted.append(event);
    QMetaObject::invokeMethod(event, "eventCompleted", Qt::QueuedConnection);
    return true;
}

void YSyncEventQueue::eventCompleted()
{
    auto *event = qobject_cast<YAbstractEvent *>(sender());
    // A completion from anything but the current event must not free the place of the one that
    // runs.
    if (!event || event != m_current) {
        YLOG_ERROR(logger(), "invalid sender in eventCompleted %1", event ? event->description() : QStringLiteral("(none)"));
        return;
    }
    disconnectEvent(event);
    if (event->authenticationFailed())
        YLOG_WARN(logger(), "authentication error. going quiet");
    // An abort that could not stop the event at once ends here, when the event returns by itself;
    // the paths it held are released now.
    if (m_aborting) {
        m_aborting = false;
        if (!m_waiting.isEmpty())
            YLOG_ERROR(logger(), "Event queue not empty :S %1", m_waiting.size());
        event->releaseWorkingPaths();
    }
    // The deletion just made in the sync folder may be reported back as a local one. The path is
    // remembered for up to 1000 ms so that ignoreLocalDelete can recognise it.
    if (event->type() == DeletePathEventType) {
        m_recentDeletes = QStringList{event->deletedPath()};
        yclock::singleShot(1000, this, [this] { clearRecentDelete(); });
    }
    if (m_completedUnstarted.removeOne(event)) {
        // completed without being started: no completion line
    } else if (m_detailedLogging) {
        YLOG_TRACE(logger(), "Completed event %1 - %2 left", event->description(), m_waiting.size());
    }
    // With nothing waiting, the remembered path is dropped right away.
    if (m_waiting.isEmpty())
        m_recentDeletes.clear();
    // Cleared before the signals below, so that a slot called from them finds the place free and
    // can add or push an event.
    m_current = nullptr;
    if (m_waiting.isEmpty()) {
        emit working(false);
        if (m_workingTick.isActive())
            m_workingTick.stop();
    }
    // The queue holds no pointer to the event any more and does not delete it here.
    emit eventFinished(event);
}

void YSyncEventQueue::eventStarted()
{
    if (auto *event = qobject_cast<YAbstractEvent *>(sender()); event && m_detailedLogging)
        YLOG_TRACE(logger(), "Event Started %1", event->description());
}

void YSyncEventQueue::clearRecentDelete()
{
    m_recentDeletes.clear();
}

void YSyncEventQueue::workingTick()
{
    if (m_current)
        YLOG_TRACE(logger(), "Still working on %1", m_current->description());
}

// Empties the waiting list and leaves the current event alone. When carry is given, it ends as the
// newest of its own value and the uuids dropped: starting at 5 with 7 and 6 waiting, it ends at 7.
void YSyncEventQueue::discardWaiting(YUuid *carry)
{
    // Works on a copy with the list already empty, so that anything called from the loop finds no
    // event that is about to go.
    const auto waiting = m_waiting;
    m_waiting.clear();
    for (YAbstractEvent *event : waiting) {
        if (carry && uuid_is_newer(event->uuid(), *carry))
            *carry = event->uuid();
        event->releaseWorkingPaths();
        // A dropped deletion is told so, as it will never be run.
        if (auto *deletion = dynamic_cast<YDeletePathEvent *>(event))
            deletion->discarded();
        m_completedUnstarted.removeOne(event);
        // Deferred: a caller further up the stack may still be inside it.
        event->deleteLater();
    }
}

// Replaces what waits with one confirm that starts from the newest uuid known. While a confirm
// runs nothing is changed, and the given uuid is not kept.
void YSyncEventQueue::resetToConfirm(const YUuid &uuid)
{
    if (m_current && m_current->type() == ConfirmStateEventType) {
        YLOG_TRACE(logger(), "Already confirming. Not resetting");
        return;
    }
    const int n = m_waiting.size();
    YUuid carry = uuid;
    discardWaiting(&carry);
    YLOG_TRACE(logger(), " Cleared %1 queued and added a confirm for %2", n, carry.toString());
    // The list is empty at this point, so the confirm is the next event to run, or runs at once
    // when none is current.
    addEvent(new YConfirmStateEvent(carry));
}

// Like resetToConfirm, but without the test for a running confirm: the new one then waits behind
// it.
void YSyncEventQueue::replaceWaitingWithConfirm(const YUuid &uuid)
{
    const int n = m_waiting.size();
    YUuid carry = uuid;
    discardWaiting(&carry);
    YLOG_TRACE(logger(), "Cleared %1 queued and added a confirm for %2", n, carry.toString());
    addEvent(new YConfirmStateEvent(carry));
}

// True when nothing runs or the current event stopped at once. False means that it is still
// winding down; it stays current, and eventCompleted finishes the abort.
bool YSyncEventQueue::abortCurrent()
{
    m_aborting = true;
    if (!m_current)
        return true;
    discardWaiting();
    YAbstractEvent *event = m_current;
    if (!event->abortEvent()) {
        YLOG_TRACE(logger(), "Waiting for aborted event to return %1", event->description());
        return false;
    }
    YLOG_TRACE(logger(), "Successfully aborted %1", event->description());
    // The event is let go here, so a signal it still sends must not reach eventCompleted.
    disconnectEvent(event);
    m_completedUnstarted.removeOne(event);
    m_current = nullptr;
    // Deferred: the abort may have been asked from inside the event's own work.
    event->deleteLater();
    return true;
}

// Looks at the waiting events only, not at the current one. The cast rests on type() alone, so
// this type value must belong to YUploadEvent.
YUploadEvent *YSyncEventQueue::firstQueuedUpload() const
{
    for (YAbstractEvent *event : m_waiting) {
        if (event->type() == UploadEventType)
            return static_cast<YUploadEvent *>(event);
    }
    return nullptr;
}

// Also true when nothing waits at all.
bool YSyncEventQueue::onlyEmptyWaiting() const
{
    return std::all_of(m_waiting.cbegin(), m_waiting.cend(),
                       [](const YAbstractEvent *event) { return event->type() == EmptyEventType; });
}

YEmptyEvent *YSyncEventQueue::firstQueuedEmpty() const
{
    for (YAbstractEvent *event : m_waiting) {
        if (event->type() == EmptyEventType)
            return static_cast<YEmptyEvent *>(event);
    }
    return nullptr;
}

YAbstractEvent *YSyncEventQueue::lastQueued() const
{
    return m_waiting.isEmpty() ? nullptr : m_waiting.last();
}

bool YSyncEventQueue::lastQueuedIsDownload() const
{
    return !m_waiting.isEmpty() && m_waiting.last()->type() == DownloadEventType;
}

bool YSyncEventQueue::hasQueuedUpload() const
{
    return firstQueuedUpload() != nullptr;
}

// Uploads are compared by their remote path, so the local one is mapped first; an upload already
// running does not count.
bool YSyncEventQueue::hasWaitingUploadUnder(const QString &localPath) const
{
    if (!m_context)
        return false;
    const QString remote = m_context->toRemotePath(localPath);
    for (YAbstractEvent *event : m_waiting) {
        if (event->type() == UploadEventType && static_cast<YUploadEvent *>(event)->coversRemotePath(remote))
            return true;
    }
    return false;
}

// Marks the waiting deletions of this path, or of a folder above it, as outdated. They stay in the
// list.
void YSyncEventQueue::outdateWaitingDeletesAbove(const QString &localPath)
{
    if (!m_context)
        return;
    const QString remote = m_context->toRemotePath(localPath);
    // A path that does not map has no counterpart on the service to compare with.
    if (remote.isEmpty())
        return;
    // The loop ends because waitingRemoteDeleteOf passes over outdated events; each round must
    // therefore mark the one it found.
    while (YDeletePathEvent *remove = waitingRemoteDeleteOf(remote)) {
        YLOG_DEBUG(logger(), "%1 went up after %2 was made", Log::escaped(remote), remove->description());
        remove->setOutdated();
    }
}

// Finds the first deletion not yet outdated that takes the path with it: one of "/a" matches
// "/a/b", while one of "/a/b" does not match "/a".
YDeletePathEvent *YSyncEventQueue::waitingRemoteDeleteOf(const QString &remotePath) const
{
    for (YAbstractEvent *event : m_waiting) {
        if (event->type() != DeletePathEventType)
            continue;
        auto *remove = static_cast<YDeletePathEvent *>(event);
        if (!remove->isOutdated() && (remove->path() == remotePath || FileSystem::IsSubPath(remove->path(), remotePath)))
            return remove;
    }
    return nullptr;
}

bool YSyncEventQueue::dropWaitingDownloadsOf(const QString &localPath)
{
    bool dropped = false;
    // Goes through the whole list, since several waiting downloads may hold the same file. Only
    // the file is dropped; the events stay queued.
    for (YAbstractEvent *event : qAsConst(m_waiting)) {
        if (event->type() == DownloadEventType && static_cast<YDownloadEvent *>(event)->dropFile(localPath)) {
            YLOG_DEBUG(logger(), "%1 went up after the version waiting for download was announced", localPath);
            dropped = true;
        }
    }
    return dropped;
}

// Finds the first waiting remote move whose source lies above the path, or is the path itself when
// orAt is set. Local moves share the type value and are sorted out by isLocal.
YRemoteMoveEvent *YSyncEventQueue::waitingRemoteMoveAbove(const QString &remotePath, bool orAt) const
{
    for (YAbstractEvent *event : m_waiting) {
        if (event->type() != MoveEventType || event->isLocal())
            continue;
        auto *move = qobject_cast<YRemoteMoveEvent *>(event);
        if (move && ((orAt && move->remoteSource() == remotePath) || FileSystem::IsSubPath(move->remoteSource(), remotePath)))
            return move;
    }
    return nullptr;
}

bool YSyncEventQueue::hasQueuedLocalConfirm() const
{
    for (YAbstractEvent *event : m_waiting) {
        if (event->type() == ConfirmLocalStateEventType)
            return true;
    }
    return false;
}

// True while a confirm runs or is next in line behind the current event; one further back does not
// count.
bool YSyncEventQueue::isConfirming() const
{
    if (!m_current)
        return false;
    return m_current->type() == ConfirmStateEventType
           || (!m_waiting.isEmpty() && m_waiting.first()->type() == ConfirmStateEventType);
}

// The kind of the current event decides who answers. A running deletion or confirm has the last
// word, even when it says no; the recently deleted paths are asked only when neither runs.
bool YSyncEventQueue::isDeletingPath(const QString &path) const
{
    if (m_current && m_current->type() == DeletePathEventType)
        return m_current->containsPath(path);
    if (m_current && m_current->type() == ConfirmStateEventType)
        return m_context && static_cast<YConfirmStateEvent *>(m_current)->hasPendingDeleteUnder(m_context->toRemotePath(path));
    if (m_recentDeletes.isEmpty())
        return false;
    return ignoreLocalDelete(path);
}

// Covers local and remote moves alike, as both carry the same type value.
bool YSyncEventQueue::isMovingPath(const QString &path) const
{
    if (m_current && m_current->type() == MoveEventType)
        return m_current->containsPath(path);
    for (YAbstractEvent *event : m_waiting) {
        if (event->type() == MoveEventType && event->containsPath(path))
            return true;
    }
    return false;
}

// Lists source and target of the local moves in the order they run, the current one first.
QVector<QPair<QString, QString>> YSyncEventQueue::localMoves() const
{
    QVector<QPair<QString, QString>> moves;
    auto take = [&moves](YAbstractEvent *event) {
        // Handles a null current event, and the cast leaves out remote moves.
        if (auto *move = event && event->type() == MoveEventType ? qobject_cast<YLocalMoveEvent *>(event) : nullptr)
            moves.append({move->fromPath(), move->toPath()});
    };
    take(m_current);
    for (YAbstractEvent *event : m_waiting)
        take(event);
    return moves;
}

// Only a running upload or confirm is asked; for any other current event the answer is no.
bool YSyncEventQueue::currentContainsPath(const QString &path) const
{
    if (!m_current)
        return false;
    if (m_current->type() == UploadEventType)
        return m_current->containsPath(path);
    if (m_current->type() == ConfirmStateEventType)
        return static_cast<YConfirmStateEvent *>(m_current)->currentEventContainsPath(path);
    return false;
}

// True when at least one download, running or waiting, gave something up.
bool YSyncEventQueue::abandonDownloadsUnder(const QString &path)
{
    bool any = false;
    // The call stands before "|| any" so that it always runs; the other way round, the first
    // success would keep the later downloads from being told.
    if (m_current && m_current->type() == DownloadEventType)
        any = static_cast<YDownloadEvent *>(m_current)->abandonPathsUnder(path) || any;
    for (YAbstractEvent *event : qAsConst(m_waiting)) {
        if (event->type() == DownloadEventType)
            any = static_cast<YDownloadEvent *>(event)->abandonPathsUnder(path) || any;
    }
    return any;
}

bool YSyncEventQueue::ignoreLocalDelete(const QString &path) const
{
    for (const QString &deleted : m_recentDeletes) {
        // An empty entry would become "/" in the test below and match every absolute path.
        if (deleted.isEmpty())
            continue;
        // The added slash keeps the match on whole names: "/a/b" covers "/a/b/c" but not "/a/bc".
        if (path == deleted || path.startsWith(deleted.endsWith(QLatin1Char('/')) ? deleted : deleted + QLatin1Char('/'))) {
            if (m_detailedLogging)
                YLOG_TRACE(logger(), "Ignoring local delete %1 due to remote delete event %2", path, deleted);
            return true;
        }
    }
    return false;
}

// False as well when there is no context or no folder cache.
bool YSyncEventQueue::resetFolderStates()
{
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    return cache ? cache->resetFolderStates() : false;
}

} // namespace YSync
