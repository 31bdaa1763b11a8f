#pragma once

#include "abstractmanagerworker.h"
#include "publishsubscribe.h"

#include <QMutex>
#include <QPair>

class QTimer;

// The manager half of a background manager. It takes part in the message bus,
// lives in the backup owner's thread, owns one worker and ticks every 5000 ms:
// each tick frees the bus messages that every subscriber has taken and then
// runs onTick. It ticks from construction on, before start.
class AbstractManager : public PublishSubscribe
{
    Q_OBJECT

public:
    static constexpr int DefaultTickInterval = 5000;

    // Takes ownership of the worker (which may be null).
    explicit AbstractManager(AbstractManagerWorker *worker, QObject *parent = nullptr);
    ~AbstractManager() override;

    // onStart, start the worker, mark running, emit started.
    virtual void start();
    // Stop the worker (blocks until its thread ended), onStop, emit stopped.
    // running is left as it was.
    virtual void stop(int now);

    // The worker's (state, stop code), or (0, 0) without a worker.
    QPair<int, int> workerStatus() const;

    // The flag that start sets, read and written under the manager's mutex.
    // The backup owner clears it from outside after an emergency stop.
    bool isRunning() const;
    void setRunning(bool running);
    bool isWorkerLost() const;
    AbstractManagerWorker *worker() const { return m_worker; }

    // The nominal tick interval in ms (5000 by default) on the process clock (yclock).
    void setTickInterval(int ms);

signals:
    void recoverableError();
    void unrecoverableError();
    void started();
    void stopped();
    void paused();
    void resumed();

protected slots:
    void workerDied();
    void tick();
    void workerFailure(AbstractManagerWorker::WorkerErrors error);

protected:
    virtual void onStart() {}
    virtual void onStop() {}
    virtual void onTick() {}

    mutable QMutex m_mutex;
    bool m_running = false;
    bool m_workerLost = false;

private:
    AbstractManagerWorker *m_worker = nullptr;
    QTimer *m_tickTimer = nullptr;
};
