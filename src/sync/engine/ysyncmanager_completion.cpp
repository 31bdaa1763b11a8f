// What the manager does when an event has ended, and its smaller slots
// around blocked operations, re-uploads, path states and downloads.

#include "ysyncmanager.h"

#include "blockindex.h"
#include "blockretries.h"
#include "clock.h"
#include "eventfilter.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "notificationcenter.h"
#include "yconfirmstateevent.h"
#include "ydownloadevent.h"
#include "ysynccontext.h"
#include "ysynceventqueue.h"
#include "yuploadevent.h"

#include <algorithm>
#include <utility>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    // Built on the first call, so the logger is not looked up during static initialisation.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSMW");
    return l;
}

} // namespace

// Takes over the ended event and decides what runs next. A stopping manager only finishes the
// stop. After a success comes another full round, the next waiting event, or the idle work. After
// a failure the kind of event decides between going on, a wider check and a timed restart. The
// event is released last, with deleteLater, because the steps before it still read its type, id
// and description.
void YSyncManager::eventCompleted(YAbstractEvent *event)
{
    if (!event)
        return;
    if (m_stopping) {
        YLOG_TRACE(logger(), "sync can finally stop");
        logRegistry("stopped");
        // Deferred: the event's own completion call may still be on the stack.
        event->deleteLater();
        finishStop();
        // The callback is moved out and the member emptied before the call, so that it runs at
        // most once even if it leads back into this manager.
        auto done = std::move(m_stopCallback);
        m_stopCallback = nullptr;
        if (done)
            done();
        return;
    }

    const auto settings = m_context ? m_context->settings() : nullptr;
    // The confirmed id only moves forward, and only for changes that came from the service: a
    // local event or an older id leaves it as it is.
    if (settings && event->succeeded() && !event->isLocal() && uuid_is_newer(event->uuid(), settings->confirmedUuid))
        settings->confirmedUuid = event->uuid();

    if (event->succeeded()) {
        // The later of the two times is kept, so the mark never goes back to an earlier walk of
        // the disk.
        if (event->type() == ConfirmStateEventType)
            m_fullCheckWalkedMs = std::max(m_fullCheckWalkedMs, static_cast<YConfirmStateEvent *>(event)->walkStartedMs());
        m_failedConfirms = 0;
        m_pendingRecords.append(event->results());
        // Asked before the waiting events, because the call also takes the flag set by
        // leaveForNextRound and keeps the count of rounds in a row.
        if (queueFollowUpRound(event)) {
            // The next round runs now, or after what waits already.
        } else if (m_queue->hasWaitingEvents()) {
            m_queue->pushNextEvent();
        } else {
            const auto ignore = m_context->ignoreList();
            // The ignore list's newest id is adopted only once nothing waits: before that it could
            // move the confirmed id past a change still in the queue.
            if (settings && ignore && uuid_is_newer(ignore->newestUuid(), settings->confirmedUuid))
                settings->confirmedUuid = ignore->newestUuid();
            if (m_extraLocalConfirm) {
                YLOG_TRACE(logger(), "Extra confirm :  %1", event->uuid().toString());
                // Cleared before the check is queued, so that one request brings one extra check
                // and not a new one after each success.
                m_extraLocalConfirm = false;
                addEvent(new YConfirmLocalStateEvent(event->uuid()));
            } else {
                // The results are announced two seconds after the queue ran dry. If an event runs
                // by then, handleBlocksOnTimeout leaves them for the next time the queue is done.
                yclock::singleShot(2000, this, [this] { handleBlocksOnTimeout(); });
                if (event->type() != EmptyEventType)
                    YLOG_INFO(logger(), "Ok & Waiting %1",
                              (event->uuid().isNull() ? confirmedUuid() : event->uuid()).toString());
                if (const auto cache = m_context->folderCache())
                    cache->resetFolderStates();
                BlockIndex::refreshState();
            }
        }
    } else {
        YLOG_TRACE(logger(), "Failed %1", event->description());
        if (event->authenticationFailed()) {
            YLOG_ERROR(logger(), "\n\n AUTH ERR \n\n");
            // Once this is set, neither the waiting events nor a requested full check are started
            // from here.
            m_authenticationFailed = true;
        } else if (event->type() == UploadEventType) {
            // What a failed upload still reports as done is kept for the notifications, while the
            // other failures below drop the pending records.
            m_pendingRecords.append(event->results());
        } else if (event->type() == ConfirmStateEventType) {
            m_pendingRecords.clear();
            const auto *confirm = static_cast<YConfirmStateEvent *>(event);
            // A lost connection is not counted as a failed check, so being offline does not raise
            // failedConfirms. Both cases start the restart timer.
            if (confirm->error().code() == Error::ConnectionError) {
                YLOG_WARN(logger(), "Possibly offline.. scheduling pause for 10s");
            } else {
                ++m_failedConfirms;
                YLOG_TRACE(logger(), "%1 failed confirms.. scheduling restart int 10s", m_failedConfirms);
            }
            startRestartTimer();
        } else if (event->type() == ConfirmLocalStateEventType) {
            m_pendingRecords.clear();
            // A local check that failed is widened to a full one, which compares with the service
            // too.
            addEvent(new YConfirmStateEvent(event->uuid()));
        } else {
            if (event->type() == DownloadEventType)
                YLOG_TRACE(logger(), "Unable to continue after failed download. Launching confirm");
            m_pendingRecords.clear();
            // Starts from the confirmed id and not from the event's own, since the failed event's
            // change was never confirmed.
            m_queue->resetToConfirm(confirmedUuid());
        }
        // A failed upload queues nothing itself, so without this the events behind it would stay
        // where they are.
        if (!m_authenticationFailed && m_queue->hasWaitingEvents() && !m_queue->isProcessing()) {
            YLOG_ERROR(logger(), "Redundant push event called. Investigate please");
            m_queue->pushNextEvent();
        }
    }
    if (event->type() == MoveEventType && !m_heldForMove.empty()) {
        // Offered from the event loop, once this completion is done.
        QMetaObject::invokeMethod(
            this,
            [this, held = std::exchange(m_heldForMove, {})] {
                // The member was emptied by the exchange, so an event that has to be held again
                // goes into a new list and not into the one being walked. The state is checked for
                // each event because the sync may stop in between.
                for (const std::shared_ptr<Event> &e : held) {
                    if (!m_queue || !m_context || m_stopping || m_stopped)
                        return;
                    YLOG_TRACE(logger(), "Offered again after a move: %1", describeEvent(*e));
                    local_filesystem_event_wrapped(e);
                }
            },
            Qt::QueuedConnection);
    }
    // A restart that is due checks the whole state anyway.
    if (std::exchange(m_confirmAfterCurrent, false) && !m_authenticationFailed && !restartPending()) {
        YLOG_INFO(logger(), "The service changed under %1: checking the whole state", event->description());
        m_queue->resetToConfirm(confirmedUuid());
    }
    event->deleteLater();
}

// Sorting makes the order irrelevant: after b, a was told, a, b stays silent, while a, b, c is
// told again. Only the paths are compared, not the two numbers. An empty list forgets the set, so
// the same paths are told anew if they are held later.
void YSyncManager::deletionsHeld(const QStringList &paths, qint64 deletions, qint64 known)
{
    if (paths.isEmpty()) {
        if (!m_heldDeletions.isEmpty())
            YLOG_INFO(logger(), "No deletions wait for a confirmation any more");
        m_heldDeletions.clear();
        return;
    }
    QStringList sorted = paths;
    sorted.sort();
    if (sorted == m_heldDeletions)
        return;
    m_heldDeletions = sorted;
    const QString root = m_context && m_context->settings() ? m_context->settings()->local : QString();
    YLOG_WARN(logger(), "%1 deletions on the service wait for the user's confirmation (yelvo --confirm-deletions sync)",
              int(sorted.size()));
    emit sync_error(tr("Many files are gone from the sync folder"),
                    tr("%1 of the %2 synced files and folders are gone from %3. Nothing is deleted on the service "
                       "until you confirm it (yelvo --confirm-deletions sync).")
                        .arg(deletions)
                        .arg(known)
                        .arg(root));
}

void YSyncManager::confirmDeletions()
{
    if (!m_queue || m_stopping || m_stopped)
        return;
    if (m_heldDeletions.isEmpty()) {
        YLOG_INFO(logger(), "Deletions confirmed, but none wait");
        return;
    }
    YLOG_WARN(logger(), "The user confirmed %1 held deletions: checking the whole state to make them",
              int(m_heldDeletions.size()));
    // Filled before leaveForNextRound, which may queue the round that takes these paths. Emptying
    // the held list makes a second confirmation do nothing until deletions are held again.
    m_confirmedDeletions = QSet<QString>(m_heldDeletions.cbegin(), m_heldDeletions.cend());
    m_heldDeletions.clear();
    leaveForNextRound();
}

void YSyncManager::leaveForNextRound()
{
    if (!m_queue)
        return;
    const YAbstractEvent *current = m_queue->current();
    if (current && current->type() == ConfirmStateEventType) {
        // The running round may already be past the place in question, so it is only marked here;
        // queueFollowUpRound reads the mark when the round succeeds.
        m_workLeftForNextRound = true;
        return;
    }
    const YAbstractEvent *last = m_queue->lastQueued();
    // Only a full check at the very end of the queue will do, as it runs after all that waits now.
    if (last && last->type() == ConfirmStateEventType)
        return;
    YLOG_DEBUG(logger(), "Work left for a full check of the state");
    addEvent(new YConfirmStateEvent(confirmedUuid()));
}

bool YSyncManager::queueFollowUpRound(YAbstractEvent *event)
{
    if (event->type() != ConfirmStateEventType)
        return false;
    // The comparison left differences whose paths the work it queued
    // changes: they are found in the next round, which comes now. A few in a
    // row at most, so that a difference that keeps coming back never keeps
    // the engine busy; the next change or start checks again.
    const auto *confirm = static_cast<YConfirmStateEvent *>(event);
    const bool left = confirm->queued().leftForNextRound || m_workLeftForNextRound;
    // Cleared even when the limit is reached, so that old work does not start a new series later.
    m_workLeftForNextRound = false;
    // With a limit of 3, rounds one to three each bring another (count 1, 2, 3). If the fourth
    // still leaves differences, the count returns to 0 and nothing more is queued.
    if (!left || m_followUpRounds >= MaxFollowUpRounds) {
        m_followUpRounds = 0;
        return false;
    }
    ++m_followUpRounds;
    YLOG_DEBUG(logger(), "Differences left for another round: checking the whole state again (%1)", m_followUpRounds);
    addEvent(new YConfirmStateEvent(event->uuid()));
    return true;
}

void YSyncManager::handleBlocksOnTimeout()
{
    // The records stay in place here, so nothing is lost by coming at a busy moment.
    if (!m_queue || m_queue->isProcessing())
        return;
    const auto records = std::move(m_pendingRecords);
    m_pendingRecords.clear();
    for (const ChangeRecord &record : records) {
        // A record that is no upload, download or deletion keeps -1 and is skipped below. Only
        // uploads have a category of their own.
        int kind = -1;
        int category = notifications::notification::SyncChanges;
        if (record.kind == ChangeRecord::Uploaded) {
            kind = 0;
            category = notifications::notification::SyncUploads;
        } else if (record.kind == ChangeRecord::Downloaded) {
            kind = 0;
        } else if (record.kind == ChangeRecord::Deleted) {
            kind = 1;
        }
        if (kind < 0)
            continue;
        notifications::post(std::make_shared<notifications::notification>(
            kind, category, Count(int(record.count), record.bytes), notifications::notification::click_action()));
    }
}

// Owns the event from here on: it goes to the queue when that is idle, and is otherwise deleted,
// with the transfer blocks reset, instead of waiting behind the running event.
void YSyncManager::TryBlockedUpload(YUploadEvent *event)
{
    if (!event)
        return;
    if (!m_queue || m_queue->isProcessing()) {
        YLOG_TRACE(logger(), "Delaying block upload. pipe is not ready");
        blockretry::resetTransferBlocks();
        event->deleteLater();
        return;
    }
    YLOG_TRACE(logger(), "Attempting blocked uploads %1", event->fileCount());
    m_queue->addEvent(event);
}

void YSyncManager::TryBlockedDownload(YDownloadEvent *event)
{
    if (!event)
        return;
    if (!m_queue || m_queue->isProcessing()) {
        YLOG_TRACE(logger(), "Delaying block download. pipe is not ready");
        blockretry::resetTransferBlocks();
        event->deleteLater();
        return;
    }
    // Ownership passes to the queue, as with a blocked upload.
    m_queue->addEvent(event);
}

void YSyncManager::retry_blocks_requested()
{
    const bool blocks = BlockIndex::hasBlocks();
    YLOG_TRACE(logger(), "retry_block_requested %1", blocks ? QStringLiteral("Y") : QStringLiteral("N"));
    if (blocks)
        blockretry::retryUploadBlocks();
}

void YSyncManager::reupload_please(std::vector<QPair<QString, QString>> files)
{
    for (const auto &pair : files) {
        YLOG_TRACE(logger(), "Resetting : %1 %2", pair.first, pair.second);
        // Each file gets its own upload event, so one that fails does not take the others with it.
        // Only the second string of the pair is used for the upload; the first is just logged.
        addEvent(new YUploadEvent(pair.second, true));
    }
}

void YSyncManager::filesystemDisappeared(QString path)
{
    YLOG_WARN(logger(), "File system disappeared for path %1", path);
}

void YSyncManager::filesystemReappeared(QString path)
{
    if (BlockIndex::hasRootMissing()) {
        // Refreshed before the count is taken, so the log tells what is still blocked afterwards.
        BlockIndex::refreshState();
        YLOG_TRACE(logger(), "File system is back for path %1. Will fix %2 blocks", path, BlockIndex::countRootMissing());
    } else {
        YLOG_TRACE(logger(), "File system is back");
    }
}

} // namespace YSync
