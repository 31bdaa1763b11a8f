#pragma once

#include "abstractmanager.h"
#include "count.h"
#include "error.h"
#include "mountpoint.h"
#include "yexcluder.h"
#include "yscheduler.h"

#include "clock.h"
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>

class MountpointDatabase;
class MountpointMessage;
class MountpointWorker;
class QTimer;
class ScanManagerMessage;
class NetworkManagerMessage;
class DownloadManagerMessage;
class ExceptionManagerMessage;
class UploadErrorManagerMessage;
class ShellmanagerMessage;

namespace Yftp {
class stub;
}
namespace yupl {
class observer;
}

// Owns the backed-up folders: keeps them in memory and in mm.db, drives each
// through its statuses, starts and stops them across the other managers of
// the bus (a start or stop counts once the scan and network managers both
// confirmed it) and reports to the folder list model.
class MountpointManager : public AbstractManager
{
    Q_OBJECT

public:
    // One start or stop waiting for the confirmations of the scan (2) and
    // network (4) managers.
    struct PendingConfirmation
    {
        PendingConfirmation(int id, const QString &name);
        // Sets the entry of an awaited type; true when all arrived.
        bool confirm(int type);

        int id;
        QString name;
        QHash<int, bool> confirmations;
        qint64 since; // yclock::limitSteadyMs(), for the time-out
    };

    class StartStopTracker
    {
    public:
        explicit StartStopTracker(MountpointManager *owner) : owner(owner) {}
        ~StartStopTracker() { clear(); }

        bool confirmStarted(int envelopeType, int mountpointId);
        bool confirmStopped(int envelopeType, int mountpointId);
        void clear();
        void setOnIdle(std::function<void()> fn) { onIdle = std::move(fn); }
        void runOnIdle();

        bool shutdown = false;
        MountpointManager *owner;
        QHash<int, PendingConfirmation *> starting;
        QHash<int, PendingConfirmation *> stopping;
        QHash<int, std::function<void()>> stopCallbacks;
        QSet<int> active;
        std::function<void()> onIdle;

    private:
        void startsSettled();
        void stopsSettled();
        friend class MountpointManager;
    };

    MountpointManager(const QString &databasePath, const QString &deviceName, const QString &userName,
                      MountpointWorker *worker, QObject *parent = nullptr);
    ~MountpointManager() override;

    void start() override;
    void stop(int now) override;
    void setDeviceName(const QString &name);

    // The upload engine's progress observer, made by the first start.
    std::shared_ptr<yupl::observer> uploadObserver() const { return m_uploadObserver; }

    // How long a start or stop waits for its confirmations (a limit on real
    // work: yclock::limitMs() applies).
    void setConfirmationTimeout(qint64 ms) { m_confirmationTimeout = ms; }

    bool startMountpoint(Mountpoint *m);
    // Starts the folder once its stop in progress is done, after the work
    // already waiting for that stop, unless it is suspended or away by then.
    void startAfterStop(int id);
    void startMountpoints(const QList<Mountpoint *> &list);
    bool stopMountpoint(Mountpoint *m);
    bool stopMountpointThen(Mountpoint *m, std::function<void()> work);

    void markDirty(int id);
    void flushUpdates();
    void checkAllIdle();
    void checkBackupFinished();

    // Read access for the owner and tests.
    const StartStopTracker &tracker() const { return m_tracker; }
    QList<Mountpoint> mountpointList() const;
    Mountpoint mountpointById(int id) const;
    bool isStopped() const { return m_stopped; }
    bool hasSchedules() const { return m_hasSchedules; }
    YExcluder::YExcludes excludeTable() const { return m_excludes; }
    QStringList unfinishedNames() const { return m_unfinishedNames; }

    static const int MaxNameLength = 64;

signals:
    void backup_finished(QString mountpointname, Count count);
    void stoppedManagers();
    void startedManagers();
    void addedSchedule(YScheduler::YSchedulerPeriod schedule, Error error);
    void removedSchedule(YScheduler::YSchedulerPeriod schedule, Error error);
    void schedules(QList<YScheduler::YSchedulerPeriod> intervals, Error error);
    void excludes(YExcluder::YExcludes excludeList, Error error);
    void new_name_please(QString path, QString defaultname, QString reason, std::function<void(QString, QString)> fn);
    void list(QList<Mountpoint> mpl);
    void added(Mountpoint mp, Error err);
    void deleted(Mountpoint mp, Error err);
    void error(Mountpoint mp, Error err);
    void updated(Mountpoint mp);
    void inited(Error err);
    void addedExcludes(int id, QStringList paths, bool immediate);
    void removedExcludes(int id, QStringList paths, bool immediate);

public slots:
    void stopManagers(bool shutdown);
    void stopManagers() { stopManagers(false); }
    // The stop for a passing fault (an emergency stop) keeps the folders
    // being added: they are created on the service once the managers run.
    void stopManagersFor(bool shutdown, bool passingFault);
    void add_sync_mountpoint(QString name, QString localpath, QString remotepath);
    void add(QString path, QString name);
    void suspend(Mountpoint m);
    void del(Mountpoint m);
    void scan(Mountpoint m);
    void setSchedules(QList<YScheduler::YSchedulerPeriod> schdule);
    void listSchedules(int mountpoint);
    void listSchedules() { listSchedules(-42); }
    void addExcludes(int mountpointId, QStringList paths, bool immediate);
    void removeExcludes(int mountpointId, QStringList paths);
    void listExcludes(int mountpointId);
    void listExcludes() { listExcludes(-1); }

    void appeared(int id);
    void disappeared(int id);
    void scanRequested(int id);
    void scheduleStart();
    void scheduleStop();
    void scheduleNext(QPair<qint64, qint64> next, bool active);

    void startingTimer();
    void stoppingTimer();
    void stopScanningTick();
    void updateTick();

protected:
    void handleMessages() override;
    void onStop() override;
    void onTick() override;

private:
    friend class StartStopTracker;

    void onScanManagerMessage(const ScanManagerMessage *msg);
    void onDownloaderMessage(const DownloadManagerMessage *msg);
    void onNetworkManagerMessage(const NetworkManagerMessage *msg);
    void onExceptionMessage(const ExceptionManagerMessage *msg);
    void onUploadErrorMessage(const UploadErrorManagerMessage *msg);
    void onShellManagerMessage(const ShellmanagerMessage *msg);
    // A manager's report that the folder started or stopped; one that no
    // start or stop waited for is logged.
    void confirmManager(bool started, int envelopeType, int id);
    void onScanStatus(int id, const Count &count);
    void onUploadCounts(int id, const Count &completed, const Count &total);
    void addCompleted(int id, const Count &completed);

    void publishMessage(MountpointMessage *message);
    void resolveRemoteName(const QString &path, const QString &name, const QByteArray &body, const Error &error);
    void finish_creating_mountpoint(const Mountpoint &folder, const Error &error);
    Error createMountpoint(const QString &name, const QString &path);
    QString uniqueName(const QString &name) const;
    void sendDelete(int id);
    void finishDelete(const Mountpoint &m, const Error &error);
    void deleteUnfinished();
    void applySchedules(const QList<YScheduler::YSchedulerPeriod> &periods, bool startNow);
    void stopAll();
    void removeFolder(Mountpoint *m);
    void expirePending(bool starts);
    void armPendingTimer(bool starts);
    void pendingTimer(bool starts);
    bool canStop(const Mountpoint *m, const char *what) const;
    void queueTick();
    MountpointWorker *mpWorker() const { return m_mpWorker; }

    std::shared_ptr<yupl::observer> m_uploadObserver;
    bool m_allIdleReported = false;
    QHash<int, Count> m_completedCounts;
    QString m_deviceName;
    QString m_userName;
    QString m_databasePath;
    MountpointDatabase *m_store = nullptr;
    QStringList m_unfinishedNames;
    QList<Mountpoint *> m_mountpoints;
    QHash<int, Mountpoint *> m_byId;
    QHash<QString, Mountpoint *> m_byPath;
    QSet<int> m_scanning;
    QHash<int, int> m_scanDone;
    QHash<int, int> m_scanCounters;
    QSet<int> m_dirty;
    yclock::Stopwatch m_lastFlush;
    QTimer *m_updateTimer = nullptr;
    QTimer *m_stopScanningTimer = nullptr;
    QSet<int> m_deleting;
    bool m_stopped = false;
    bool m_stopRequested = false;
    YExcluder::YExcludes m_excludes;
    YExcluder *m_excluder = nullptr;
    QSet<int> m_excludedAboveRoot;
    Mountpoint::StatusObserver m_statusObserver;
    bool m_inSchedulePeriod = false;
    bool m_hasSchedules = false;
    StartStopTracker m_tracker{this};
    std::shared_ptr<Yftp::stub> m_fileService;
    MountpointWorker *m_mpWorker = nullptr;
    qint64 m_confirmationTimeout = 60000;
    bool m_startingTimerArmed = false;
    bool m_stoppingTimerArmed = false;
};

Q_DECLARE_METATYPE(std::function<void(QString, QString)>)
