#pragma once

// The controller of one running sync, on the sync engine's thread: it builds
// the engine context, watches the sync root, subscribes to the service's
// pushed changes, owns the serial event queue and decides what happens when
// an event ends. The thread wrapper makes a new manager for every start.

#include "block.h"
#include "error.h"
#include "fsevents.h"
#include "interceptor.h"
#include "sharedfolder.h"
#include "syncdata.h"
#include "syncfile.h"
#include "syncroot.h"
#include "yabstractevent.h"
#include "ynotification.h"

#include <QHash>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPair>
#include <QVector>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace YNote {
class ynote;
struct subscription;
}
namespace yauth {
class store;
}
namespace YDao {
class YSyncDatabase;
}

namespace YSync {

class ysynccontext;
class YSyncEventQueue;
class YUploadEvent;
class YDownloadEvent;
class YPathBlackList;

class YSyncManager : public QObject
{
    Q_OBJECT

public:
    YSyncManager(const QString &first, const QString &second, const QString &web, QObject *parent = nullptr);
    ~YSyncManager() override;

    Error start(std::shared_ptr<syncdata> settings);
    // done runs once the sync has really stopped, possibly before stop returns.
    Error stop(std::function<void()> done);
    int pathState(const QString &path);

    std::shared_ptr<ysynccontext> context() const { return m_context; }
    std::shared_ptr<YSyncEventQueue> queue() const { return m_queue; }
    std::shared_ptr<FSEvents> localIntake() const { return m_fsEvents; }
    bool isStopping() const { return m_stopping; }
    bool isStopped() const { return m_stopped; }
    bool authenticationFailed() const { return m_authenticationFailed; }
    int failedConfirms() const { return m_failedConfirms; }
    bool restartPending() const { return m_restartTimer != -1; }
    void setExtraLocalConfirm(bool wanted) { m_extraLocalConfirm = wanted; }
    // The running event found the service changed under it in a way only a
    // full reconciliation sorts out: one follows once that event has ended.
    void confirmAfterCurrent() { m_confirmAfterCurrent = true; }
    // The full reconciliation held back deletions on the service that
    // would go past the bound (none now when paths is empty): the user is
    // told once for each new set.
    void deletionsHeld(const QStringList &paths, qint64 deletions, qint64 known);
    QStringList heldDeletions() const { return m_heldDeletions; }
    // The paths the user confirmed, for the next round to delete; taken once.
    QSet<QString> takeConfirmedDeletions() { return std::exchange(m_confirmedDeletions, {}); }
    // Deletions the watcher reported while the client ran that were left to
    // a full reconciliation (one ran, or had walked the disk after them):
    // the user made them before the client's eyes, so that the bound on a
    // round's deletions does not hold them. Those seen before the walk of
    // the round that asks (walkStartedMs) are that round's, and forgotten.
    QSet<QString> takeWatchedDeletions(qint64 walkStartedMs);
    YUuid confirmedUuid() const;
    // Whether the sync folder is still the one synced (syncroot.h): checked
    // before the engine starts, before every event and every full
    // reconciliation, and every minute. The first time it is not,
    // root_unavailable is emitted (once) and nothing more is done to the
    // folder; whoever runs the manager stops it.
    bool rootReady();
    const SyncRootCheck &lastRootCheck() const { return m_rootCheck; }
    // How often a running sync looks at its folder on its own.
    static constexpr qint64 RootCheckMs = 60000;
    // How often a folder the last full check could not read is looked at
    // again while the sync runs: opened again, it sends no change that says so.
    static constexpr qint64 UnseenRetryMs = 10000;

    // The engine's own move of a file or folder on the service (paths on
    // the service) was sent, and was answered. Until the service's report of
    // that move comes back, a pushed change naming a path at or below the
    // source was made before the move and is taken to the new place.
    void localMoveSent(const QString &remoteFrom, const QString &remoteTo);
    void localMoveAnswered(const QString &remoteFrom, const QString &remoteTo, bool moved);
    // Where a local path will be once the user's moves of folders above it
    // that run or wait in the queue are made (each move taken in queue
    // order); the path itself when none of them moves it.
    QString placeAfterLocalFolderMoves(const QString &localPath) const;
    // Work found something it cannot settle now: the full reconciliation
    // that runs is followed by another round, and work outside one is
    // followed by a full reconciliation.
    void leaveForNextRound();
    // When the service announced this client's latest upload or move to a
    // path (a remote path), in the service's milliseconds since 1970; -1
    // when none is remembered. Another device's deletion of its folder made
    // within moments after that cannot have known what is there now.
    qint64 ownChangeAnnouncedMs(const QString &remotePath) const;
    // The newest of those announcements; -1 before the first.
    qint64 newestOwnChangeMs() const { return m_newestOwnChangeMs; }
    // Whether the local intake holds changes it has not handed on yet.
    bool intakeHolding() const;
    // A local rename of the file away from path waits in the queue, or in
    // the intake (intakeToo).
    bool waitingMoveAwayFrom(const QString &path, bool intakeToo = false) const;
    // The user's move of a folder ran on the service: a file made or
    // changed in it just before, whose change the intake handed on only
    // once the folder had moved, named a path that was gone and was left
    // out. It goes to the local intake again at its new place, once the
    // running event has returned. A new folder left out the same way (its
    // content was never reported entry by entry) brings a local check once
    // the queue is done, which finds it and what it holds.
    void localFolderMoved(const QString &from, const QString &to);
    // How long after the announcement of our change another device's
    // deletion of its folder is taken to have been made without it: that
    // device learns of it through the push (and a download), and its own
    // intake holds a deletion for a second before sending it.
    static constexpr qint64 OwnChangeUnknownMs = 3000;
    // The paths of the sync folder the latest walk of the disk could not see
    // (path -> why). Each change of that state is logged once, and new ones
    // reach sync_error.
    void reportUnseen(const QMap<QString, QString> &unseen);
    QStringList unseenPaths() const { return m_unseenReported.keys(); }
    // Pushed changes waiting in the event loop, and the bound on them and on
    // the waiting events: beyond it, what waits is dropped and one full
    // reconciliation finds what it was about.
    static constexpr int MaxWaitingPushes = 5000;

signals:
    void sync_working(bool working);
    void openUrl(QUrl url);
    void errors(std::shared_ptr<YSync::BlockState> state);
    void mountpoint_unavailiable();
    void mountpoint_availiable();
    void stopped();
    void sync_error(QString title, QString message);
    // The sync folder is not the one synced any more (rootReady).
    void root_unavailable(QString message);
    void set_sync_mp(QString name, QString localpath, QString remotepath);
    void SharesUpdated(SharedFolderSet sharedFolderSet);
    void working(bool is_working);
    void requestToken();
    void setupCompleted();
    void countCompleted(QString result, bool success);
    void updatedConfirmedUuid(YUuid most_recent_confirmed);
    void stop_complete();
    void download_please(SyncManagerMessage::SyncFile file);
    void download_completed(SyncManagerMessage::SyncFile file, Error err);

private slots:
    void handleBlocksOnTimeout();

public slots:
    void setWorking(bool working);
    void shouldConfirm(std::shared_ptr<YNote::subscription> sub);
    void retry_blocks_requested();
    void add_remote_event(YNote::YNotification &note);
    void subscribed_ok(std::shared_ptr<YNote::subscription> sub);
    void reupload_please(std::vector<QPair<QString, QString>> files);
    void local_filesystem_event(std::shared_ptr<Event> e);
    // The user's confirmation of the held deletions: a full reconciliation
    // follows that makes them, as far as they still hold.
    void confirmDeletions();
    // Shared folders (ysyncmanager_shares.cpp).
    void SharePathsRequest(QString localpath);
    void GotViewShareCommand(YSync::SharedFolder folder);
    void add_meta_event(YNote::YNotification &note);

private slots:
    void GotShareCommand(QStringList paths);
    void GotViewOnlineCommand(QStringList paths);
    void local_filesystem_event_wrapped(std::shared_ptr<Event> e);
    // Takes what the name repairs released: a folder to look at again resets
    // the queue to a full check (false then, as when the sync stops).
    bool takeRepairReleases();
    void TryBlockedUpload(YSync::YUploadEvent *event);
    void TryBlockedDownload(YSync::YDownloadEvent *event);
    void filesystemDisappeared(QString path);
    void filesystemReappeared(QString path);
    void eventCompleted(YSync::YAbstractEvent *event);
    void tokenRefreshed();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    Error validate(const std::shared_ptr<syncdata> &settings);
    Error watchFilesystem(const std::shared_ptr<syncdata> &settings);
    Error registerRemoteEvents();
    void unregisterRemoteEvents();
    void finishStop();
    void logRegistry(const char *what);
    void startRestartTimer();
    // Queues the next round of a full reconciliation that left differences
    // for it; true when one was queued.
    bool queueFollowUpRound(YAbstractEvent *event);
    bool addEvent(YAbstractEvent *event);
    // The remote intake (ysyncmanager_remote.cpp).
    bool isNonSyncEvent(const YNote::YNotification &note) const;
    bool filterRemoteEvent(const YNote::YNotification &note, YUuid *uuid);
    // A version of a file told before the echo of our upload of its path,
    // and so older than ours: it is not fetched.
    bool olderThanOwnUpload(const YNote::YNotification &note);
    bool matchRemoteEvent(const YNote::YNotification &note);
    // A change that names the sync root itself as a file, or deletes or
    // moves it, and one that names the engine's own files or folders (a move
    // between such a name and a real one becomes the real one's appearance
    // or deletion): true when the change is done with.
    bool refuseReservedPaths(const YNote::YNotification &note);
    // The service announced our own upload or move to path.
    void rememberOwnChange(const QString &path, const YNote::YNotification &note);
    // The echo of our latest upload of a path came: a version of it that was
    // taken as older than that upload while the echo was awaited, but was
    // made after it, is looked at again.
    void checkVersionTakenAsOlder(const YNote::YNotification &echo);
    // Hands a bad name of the change to the renames on the service; true
    // when the change is done with (repaired, or not ours to repair).
    bool repairRemoteName(const YNote::YNotification &note);
    void tagShare(YNote::YNotification &note);
    YAbstractEvent *chooseRemoteEvent(YNote::YNotification &note);
    // The change with its paths taken through the moves made here that the
    // service has not reported back yet; true when a path changed.
    bool followLocalMoves(YNote::YNotification &note);
    QString followLocalMoves(const QString &remotePath, const QVector<QPair<QString, QString>> &moves) const;
    // The remote path maps into the sync folder (YSync::syncdata::mapRemotePath).
    bool inSyncArea(const QString &remotePath) const;
    // Its local path; empty when it does not map.
    QString mapRemote(const QString &remotePath) const;
    // What a local change becomes (ysyncmanager_local.cpp).
    bool checkShouldIgnore(const std::shared_ptr<Event> &e);
    // A file event released as the echo of the engine's own write that still
    // brings a change of the user.
    bool changedSinceOwnWrite(const Event &e) const;
    // A folder event released as the echo of a folder the engine made that
    // still matches what the engine did.
    bool stillOwnFolder(const Event &e) const;
    bool checkShouldIgnoreAndRelease(const std::shared_ptr<Event> &e, QString &reason);
    // A local change dropped before the echo checks (a full reconciliation
    // runs or took it in): the mark of the engine's own change it echoes, if
    // any, is taken all the same.
    void takeOwnEcho(const Event &e);
    YAbstractEvent *createLocalEvent(const std::shared_ptr<Event> &e);
    // The watcher reported that changes at or below the path were lost:
    // queues the local check of the sync folder.
    void changesMissed(const QString &path);
    // Whether a folder the last full check could not read, at, below or
    // above the path, can be read now (or is gone).
    bool unseenReadableAgain(const QString &path) const;
    // A deletion the watcher reported, left to a full reconciliation: kept
    // for it (takeWatchedDeletions), and what an earlier one held of it for
    // the user goes on.
    void deletionWatched(const Event &e);
    void onShareRequestReply(const QString &localpath, const QString &remote, const QByteArray &body, Error error);
    QString userName() const;
    // A page of the web site about a share.
    QUrl webPage(const QString &page, const QString &shareId) const;

    // Checks the folder, records its identity when it is new, writes the
    // marker of a sync that has none yet; the check.
    SyncRootCheck checkRoot(const std::shared_ptr<syncdata> &settings,
                            const std::shared_ptr<YDao::YSyncDatabase> &database);

    std::function<void()> m_stopCallback;
    int m_restartTimer = -1;
    int m_rootTimer = -1;
    int m_unseenTimer = -1;
    SyncRootRecord m_rootRecord;
    SyncRootCheck m_rootCheck;
    bool m_rootLost = false;
    bool m_stopping = false;
    bool m_stopped = false;
    QString m_serviceTexts[3];
    QList<ChangeRecord> m_pendingRecords;
    std::shared_ptr<ysynccontext> m_context;
    std::shared_ptr<YNote::ynote> m_notes;
    int m_subscriptionId = -1;
    std::shared_ptr<yauth::store> m_signIn;
    QMetaObject::Connection m_signInConnection;
    std::shared_ptr<YSyncEventQueue> m_queue;
    std::shared_ptr<FSEvents> m_fsEvents;
    // Repairs bad names before a local change reaches the intake.
    std::shared_ptr<transforms::interceptor<std::shared_ptr<Event>>> m_interceptor;
    std::shared_ptr<YPathBlackList> m_nameChecker;
    int m_failedConfirms = 0;
    // Full reconciliations in a row that another round followed.
    int m_followUpRounds = 0;
    bool m_workLeftForNextRound = false;
    static constexpr int MaxFollowUpRounds = 3;
    bool m_extraLocalConfirm = false;
    // Deletions held back for the user's confirmation, and those confirmed.
    QStringList m_heldDeletions;
    QSet<QString> m_confirmedDeletions;
    QHash<QString, qint64> m_watchedDeletions; // path -> when the watcher saw it go
    static constexpr int MaxWatchedDeletions = 10000;
    bool m_confirmAfterCurrent = false;
    // The sync clock's time the last full reconciliation that succeeded
    // started its walk of the disk: a local change the intake took in before
    // then is part of what it found there.
    qint64 m_fullCheckWalkedMs = -1;
    // Additions and writes at the place a move runs or waits for, offered
    // again once a move has ended: the move sends neither. Past
    // MaxHeldForMove, a local check after the queue finds them.
    std::vector<std::shared_ptr<Event>> m_heldForMove;
    static constexpr size_t MaxHeldForMove = 10000;
    // Files and folders whose addition or change the intake left out
    // because the path was gone when it came; a move of a folder above one
    // tells where it went (localFolderMoved). Past MaxGoneWhenReported the
    // oldest go.
    struct GoneWhenReported
    {
        QString path;
        bool isDir = false;
    };
    std::vector<GoneWhenReported> m_goneWhenReported;
    static constexpr size_t MaxGoneWhenReported = 10000;
    bool m_authenticationFailed = false;
    int m_pushBacklog = 0;
    bool m_pushesDropped = false;
    void replacePushesWithFullReconciliation(const YUuid &uuid);
    YUuid m_lastRemoteUuid;
    YUuid m_newestRemoteUuid; // the newest time-based change taken so far
    // Moves sent to the service whose report has not come back, oldest first.
    struct UnreportedMove
    {
        QString from;
        QString to;
        qint64 answeredAt = -1; // limit-steady ms of the answer; -1 while it runs
    };
    QVector<UnreportedMove> m_unreportedMoves;
    YUuid m_lastMetaUuid;
    // The service's times of our recent uploads and moves by the remote
    // path they made (from the announcements of them), and the newest one.
    QHash<QString, qint64> m_ownChanges;
    int m_ownChangesSweepAt = 256;
    qint64 m_newestOwnChangeMs = -1;
    QMap<QString, QString> m_unseenReported;
    // The newest change id of another version of a path that was taken as
    // older than our upload there while that upload's echo was awaited.
    QHash<QString, YUuid> m_takenAsOlder;
    static constexpr int MaxTakenAsOlder = 1024;
    // The newest change the service had announced when the push subscription
    // was confirmed: the state the sync starts from holds it and every older one.
    YUuid m_subscribedUuid;
};

} // namespace YSync
