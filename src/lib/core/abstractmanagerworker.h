#pragma once

#include "servicethread.h"

#include <QMutex>
#include <QPair>

class QTimer;

// The worker half of a background manager: a thread of its own with its own
// event loop, ticking every 250 ms. The object lives in its own thread, so its
// slots (tick and whatever a subclass adds) run there.
//
// State (status().first): 3 stopped, 1 running. Stop code (status().second):
// 0 after a start or an orderly stop, 3 after an immediate stop.
//
// A worker follows the thread policy of ServiceThread: stop() returns only
// once the thread has really ended (its finished() handlers, deferred deletes
// and thread storage included), and a worker is deleted only once stopped:
// its manager stops it first, ServiceThread::finish and stopAll() use the
// same stop. Deleting a running worker directly is a programming fault; the
// destructor logs it and joins, but the subclass's part is already gone.
class AbstractManagerWorker : public ServiceThread
{
    Q_OBJECT

public:
    enum WorkerErrors {
        CannotWork = 0, // the worker cannot work at all (for example no database)
    };
    Q_ENUM(WorkerErrors)

    static constexpr int DefaultTickInterval = 250;

    // name: the thread's name in the logs and the thread registry.
    explicit AbstractManagerWorker(QObject *owner = nullptr, const QString &name = QStringLiteral("ManagerWorker"));
    ~AbstractManagerWorker() override;

    // Starts the thread unless it runs already (a running worker only forgets
    // an earlier immediate-stop request).
    void start();
    // Asks the worker to stop and blocks the calling thread until the worker
    // thread has ended. now = false lets the worker finish (onFinishing, then
    // isFinished on every tick until it holds); now = true ends it at the next
    // tick. Must not be called from the worker's own thread.
    void stop(bool now);

    QPair<int, int> status() const;
    // The immediate-stop flag; long work in doWork polls it to break off.
    bool isStopRequested() const;

    // The nominal tick interval in ms (250 by default) on the process clock
    // (yclock). Takes effect at the next start.
    void setTickInterval(int ms);
    int tickInterval() const;

    QObject *owner() const { return m_owner; }

    // The work mutex: guards the subclass's own data that other threads
    // share with it (its manager queues requests under it, the backup owner
    // writes settings under it); the worker holds it while it drains them.
    QMutex *workMutex() const { return m_workMutex; }

signals:
    void workerFailure(AbstractManagerWorker::WorkerErrors error);

protected slots:
    void tick();

protected:
    void run() override;
    virtual void onStop() {}
    virtual void onFinishing() {}
    virtual void doWork() = 0;
    virtual bool isFinished() = 0;
    virtual void runLoop();
    virtual void onThreadStart() {}
    virtual void onThreadEnd() {}

    // The immediate stop, without waiting (ServiceThread::stop, finish, stopAll).
    void requestStop() override;

    // For destructors: a thread still running here is a fault of the owner;
    // it is logged, stopped at once and joined. A subclass whose thread uses
    // its own members may call this first in its destructor.
    void stopBeforeDestruction();

private:
    void postTickLocked();

    QObject *m_owner = nullptr;
    mutable QMutex *m_stateMutex = nullptr;
    QMutex *m_workMutex = nullptr;
    QTimer *m_tickTimer = nullptr;
    int m_state = 3;
    int m_stopCode = 0;
    bool m_keepRunning = false;
    bool m_stopNow = false;
    int m_phase = 1;
    bool m_inRun = false; // from start() until run() is about to return
    int m_tickInterval = DefaultTickInterval;
};

Q_DECLARE_METATYPE(AbstractManagerWorker::WorkerErrors)
