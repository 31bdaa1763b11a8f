#pragma once

#include "abstractmanagerworker.h"
#include "mountpoint.h"
#include "yscheduler.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QQueue>

#include <functional>
#include <memory>

// Plans the periodic rescans of folders on network drives: each waits
// `interval` seconds after it was queued or last scanned.
class MountpointScanPlanner
{
public:
    struct Entry
    {
        int state = 0; // 0 waiting, 1 handed out, 2 scanning
        qint64 time = 0;
    };

    explicit MountpointScanPlanner(int interval = 14400) : interval(interval) {}

    void queue(int id);
    void remove(int id);
    // Hands out the waiting entries that are due.
    QList<int> ready();
    void setScanState(int id, bool finished);
    bool isDue(qint64 nowSecs) const { return nextDue != 0 && nowSecs >= nextDue; }
    bool contains(int id) const { return entries.contains(id); }
    Entry entry(int id) const { return entries.value(id); }

    int interval;
    qint64 nextDue = 0;

private:
    void recompute();
    QHash<int, Entry> entries;
};

// The worker of the mount point manager: on its own thread it watches the
// started folders' presence, evaluates the weekly timetable and plans the
// periodic rescans of network folders. The manager only queues requests.
class MountpointWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    struct PresenceItem
    {
        QString path;
        int absent = 0;
        int id = -1;
        int location = 0;
        qint64 lastCheck = 0;
        // The device the folder was last seen on; 0 until then. A folder
        // found on another device (its volume unmounted, the empty folder
        // below it left behind, or the volume mounted again) goes and comes
        // again; the scanner decides whether the volume is its own.
        quint64 device = 0;

        PresenceItem() = default;
        explicit PresenceItem(const Mountpoint &m);
    };
    using StatusListener = std::function<void(const MountpointStateChange &)>;

    explicit MountpointWorker(QObject *owner = nullptr);
    ~MountpointWorker() override;

    // Requests, callable from any thread.
    void requestStart(const Mountpoint *m);
    void requestStop(const Mountpoint *m);
    void postStateChange(const MountpointStateChange &change);
    void setSchedules(const QList<YScheduler::YSchedulerPeriod> &periods);
    void requestSchedulerUpdate();

    // The steps of a tick; public so that their logic can be driven directly.
    void updateSchedules(qint64 now);
    void evaluateSchedule(qint64 now);
    void checkPresence(qint64 now);
    void checkScans(qint64 now);

    // Worker-thread state (tests read it while the thread does not run).
    MountpointScheduler &scheduler() { return m_scheduler; }
    MountpointScanPlanner &planner() { return m_planner; }
    void addStatusListener(const StatusListener &listener) { m_listeners.append(listener); }

signals:
    void next_schedule(QPair<qint64, qint64> ts, bool running);
    void schedule_stopped();
    void schedule_started();
    void needs_scan(int id);
    void disappeared(int id);
    void reappeared(int id);

protected:
    void doWork() override;
    bool isFinished() override { return true; }

private:
    MountpointScanPlanner m_planner{14400};
    QHash<QString, PresenceItem> m_presence;
    QQueue<PresenceItem> m_startRequests;
    QQueue<PresenceItem> m_stopRequests;
    QQueue<QList<YScheduler::YSchedulerPeriod>> m_scheduleSets;
    QQueue<MountpointStateChange> m_changes;
    QList<StatusListener> m_listeners;
    MountpointScheduler m_scheduler;
    bool m_updateRequested = false;
};

