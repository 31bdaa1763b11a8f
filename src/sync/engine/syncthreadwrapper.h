#pragma once

// The sync engine's end of the sync facade: it lives on the sync engine's
// thread, where the facade reaches it only through queued calls, and it
// creates, starts, stops and releases the sync manager there, runs folder
// moves, answers path-state queries and passes the manager's outgoing signals
// on. Every answer is a signal, which reaches the facade queued.

#include "block.h"
#include "error.h"
#include "shellnet.h"
#include "syncdata.h"
#include "syncfile.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSocketNotifier>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>
#include <vector>

class QTimer;

namespace YSync {

class YSyncManager;
class YSyncPathWatcher;

// The running sync's path states for questions on any thread: the engine's
// thread sets its path watcher once the sync runs and takes it away before
// the sync stops. A question is answered on the asking thread and never
// waits for the engine's work, only for another question or that hand-over.
class LivePathStates
{
public:
    void set(std::shared_ptr<YSyncPathWatcher> watcher);
    // False while no sync runs.
    bool pathState(const QString &path, shellext::net::PathState *state) const;

private:
    mutable QMutex m_lock;
    std::shared_ptr<YSyncPathWatcher> m_watcher;
};

using missing_files_vector = std::vector<QPair<QString, QString>>;

class sync_thread_wrapper : public QObject
{
    Q_OBJECT

public:
    // Waiting: started, but the sync folder is not the one synced (its
    // volume is not mounted, it was moved away, replaced or emptied): no
    // manager runs; the folder is looked at again every RootRetryMs (and at
    // once on lookAgain), and the sync starts once it is back.
    enum State { Idle = 0, Running = 2, Stopping = 3, Waiting = 4 };
    static constexpr qint64 RootRetryMs = 60000;
    // How long the folder's place stays still after a change before the
    // folder is looked at: content put back one entry after another is
    // looked at once it is all there.
    static constexpr qint64 RootLookDelayMs = 2000;

    sync_thread_wrapper(const QString &first, const QString &second, const QString &web);
    ~sync_thread_wrapper() override;

    // Sync engine's thread only.
    int state() const { return m_state; }
    YSyncManager *manager() const { return m_manager.get(); }
    // Any thread.
    std::shared_ptr<LivePathStates> livePathStates() const { return m_live; }

signals:
    void query_response(QString path, shellext::net::PathState state);
    void errors(std::shared_ptr<YSync::BlockState> state);
    void working(bool working);
    void moved(Error err, std::shared_ptr<YSync::syncdata> data);
    void started(Error err);
    void stopped(Error err);
    void reupload_please(std::vector<QPair<QString, QString>> files);
    void download_please(SyncManagerMessage::SyncFile file);
    void startShare(QString localpath);
    void viewShare(QString remotepath);
    void openUrl(QUrl url);
    // Something the user should know about the sync (a title and a text).
    void sync_error(QString title, QString message);
    // The blocks of the block index, which is made anew at every start: the
    // blocks it holds once a start succeeded, then each one it adds or drops.
    void blocks_loaded(QList<YSync::Block> blocks);
    void block_added(YSync::Block b);
    void block_removed(YSync::Block b);
    // The engine has stopped for the end of the process; the thread ends next.
    void shut_down();
    // The sync folder went away (available false, with the reason) or came
    // back; once per change.
    void root_state(bool available, QString message);

public slots:
    void start(std::shared_ptr<YSync::syncdata> data);
    void stop();
    void move(std::shared_ptr<YSync::syncdata> olddata, QString newpath);
    void query(QString path);
    void retry_errors();
    // The user confirmed the deletions the sync holds back.
    void confirm_deletions();
    void download_complete(SyncManagerMessage::SyncFile file, Error err);
    // Stops a running sync for the end of the process and then ends the
    // thread's event loop, at once when nothing runs.
    void shutdown();
    // Looks at a waiting sync's folder now (a volume was mounted, say).
    void lookAgain();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void release();
    void finishShutdown();
    // Makes and starts a manager; the start's error.
    Error startManager();
    // The folder is not the one synced: wait for it.
    void enterWaiting(const QString &message);
    void rootLost(const QString &message);

    // While waiting, looks again when the mount table changes, and shortly
    // after a change of the sync folder or of the folder it lies in (its
    // rights given back, the folder moved back into place, its content put
    // back), instead of at the next look of the minute.
    void watchForRoot(bool on);
    void readPlaceWatch();

    std::shared_ptr<YSync::syncdata> m_settings;
    int m_retryTimer = -1;
    int m_mountsFd = -1;
    bool m_rootStopping = false;
    bool m_stopAsked = false;
    QSocketNotifier *m_mounts = nullptr;
    // The watch of the sync folder's place: the folder it lies in (records
    // of the sync folder's own entry count) and the folder itself.
    int m_placeFd = -1;
    int m_parentWd = -1;
    int m_selfWd = -1;
    QByteArray m_rootName;
    QSocketNotifier *m_place = nullptr;
    QTimer *m_placeQuiet = nullptr;
    QString m_rootMessage;
    std::shared_ptr<YSyncManager> m_manager;
    const std::shared_ptr<LivePathStates> m_live = std::make_shared<LivePathStates>();
    int m_state = Idle;
    QString m_serviceTexts[3];
    // The settings of the running sync, marked in use for the set-up.
    std::shared_ptr<syncdata> m_inUse;
    bool m_shuttingDown = false;
};

} // namespace YSync

Q_DECLARE_METATYPE(std::shared_ptr<YSync::syncdata>)
Q_DECLARE_METATYPE(YSync::missing_files_vector)
