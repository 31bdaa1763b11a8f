#pragma once

// The object through which the application drives the sync engine. It lives
// on the GUI thread, owns the sync engine's thread and the thread wrapper on
// it, and turns each request into a queued call of the wrapper, keeping the
// caller's completion until the answer arrives. It guards against
// overlapping start, stop and move requests (code 21), relays the engine's
// download requests, share pages and busy state, passes download results
// back into the engine, and feeds the name-repair list with the blocked
// operations of the block index.

#include "block.h"
#include "error.h"
#include "shellnet.h"
#include "syncdata.h"
#include "syncfile.h"
#include "syncthreadwrapper.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class ServiceThread;

namespace YSync {

class Sync : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(Error)>;
    using MoveDone = std::function<void(Error, std::shared_ptr<YSync::syncdata>)>;
    using QueryDone = std::function<void(Error, QString, shellext::net::PathState)>;

    // How long shutdown waits for the engine to stop and its thread to end
    // (real milliseconds: it bounds real work).
    static constexpr int ShutdownWaitMs = 5000;

    // The three service texts go to every sync manager.
    Sync(const QString &first, const QString &second, const QString &web);
    ~Sync() override;

    // The settings of the next start: the client's own, never read from the
    // sync folder (its sync-state file is only checked against them when the
    // engine starts). False without valid settings, and while a failed start
    // asks for a new set-up (markNeedsSetup) until setup runs.
    bool useSettings(std::shared_ptr<YSync::syncdata> settings);
    // A waiting sync looks at its folder now.
    void lookAgain();
    // First-time set-up of a sync for new settings (SyncSetup); code 21 while
    // the engine runs, starts, stops or moves.
    Error setup(std::shared_ptr<YSync::syncdata> data);
    void start(Done callback);
    void stop(Done callback);
    // Moves the sync folder into newParent; only while the engine is idle.
    void move(const QString &newParent, MoveDone callback);
    // The state of a path; code 30 with Working at once while not running.
    void query(const QString &path, QueryDone callback);
    // The same states, asked on any thread and answered there at once from
    // the running sync's path watcher (nothing while no sync runs).
    std::shared_ptr<LivePathStates> livePathStates() const;
    void retry_errors();
    // The user confirmed the deletions on the service the sync holds back.
    void confirm_deletions();
    bool isBusy() const { return m_running || m_starting; }
    bool isRunning() const { return m_running; }
    bool isMoving() const { return m_moving; }
    void markNeedsSetup() { m_needsSetup = true; }
    std::shared_ptr<YSync::syncdata> settings() const { return m_settings; }
    void setSettings(std::shared_ptr<YSync::syncdata> settings) { m_settings = std::move(settings); }
    // Stops a running engine, waits up to ShutdownWaitMs for the thread to
    // end and, when it does not, logs it and leaves it running.
    void shutdown();
    // Feeds the name-repair model (slots "added_block(transforms::blockerror_ptr)"
    // and "removed_block(int)", and "added"/"removed" of transforms) with
    // the blocks of every sync this facade starts.
    void connectBlockIndex(QObject *repairListModel);

    // For tests: the sync engine's thread.
    QThread *syncThread() const;

signals:
    void abort_sync_downloads();
    void errors(std::shared_ptr<YSync::BlockState> state);
    void startShare(QString localpath);
    void viewShare(QString remotepath);
    void openUrl(QUrl url);
    void working(bool working);
    void download_please(SyncManagerMessage::SyncFile file);
    // Something the sync cannot do, for the user (title, text).
    void sync_error(QString title, QString message);
    // The sync folder went away (available false, with the reason) or came
    // back; a started sync waits for it meanwhile.
    void root_state(bool available, QString message);

public slots:
    void reupload_please(std::vector<QPair<QString, QString>> files);
    void download_complete(SyncManagerMessage::SyncFile file, Error err);
    void query_response(QString path, shellext::net::PathState state);
    void started(Error err);
    void stopped(Error err);
    void moved(Error err, std::shared_ptr<YSync::syncdata> newdata);

private slots:
    void blockAdded(YSync::Block b);
    void blockRemoved(YSync::Block b);
    void blocksLoaded(QList<YSync::Block> blocks);

private:
    bool m_running = false;
    bool m_starting = false;
    bool m_stopping = false;
    bool m_moving = false;
    bool m_needsSetup = false;
    std::shared_ptr<YSync::syncdata> m_settings;
    std::shared_ptr<sync_thread_wrapper> m_wrapper;
    QPointer<QObject> m_repairListModel;
    ServiceThread *m_thread = nullptr;
    std::vector<Done> m_startCallbacks;
    std::vector<Done> m_stopCallbacks;
    MoveDone m_moveCallback;
    QMultiHash<QString, QPair<qint64, QueryDone>> m_pendingQueries;
};

} // namespace YSync
