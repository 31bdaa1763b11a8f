/*
 * Pairs a manager with the one worker thread it owns: start runs the subclass hook and then the
 * worker, while stop waits for the worker before running its hook. A timer drives tick
 * independently of both. A worker that reports it cannot work, or is destroyed from outside, sets
 * the lost flag and raises unrecoverableError.
 */
#include "abstractmanager.h"

#include "clock.h"

#include <QMutexLocker>
#include <QTimer>

AbstractManager::AbstractManager(AbstractManagerWorker *worker, QObject *parent)
    : PublishSubscribe(parent)
    , m_worker(worker)
    , m_tickTimer(new QTimer(this))
{
    connect(m_tickTimer, &QTimer::timeout, this, &AbstractManager::tick);
    if (m_worker) {
        connect(m_worker, &QObject::destroyed, this, &AbstractManager::workerDied);
        connect(m_worker, &AbstractManagerWorker::workerFailure, this,
                &AbstractManager::workerFailure);
    }
    yclock::start(m_tickTimer, DefaultTickInterval);
}

AbstractManager::~AbstractManager()
{
    if (m_worker) {
        // Deleting the worker emits destroyed; still connected, workerDied would report an
        // unrecoverable error out of a manager that is being torn down.
        disconnect(m_worker, &QObject::destroyed, this, &AbstractManager::workerDied);
        // The worker's subclass parts go first when it is deleted; they must
        // not go while its thread still runs them. stop() returns once the
        // thread has ended.
        if (m_worker->isRunning())
            m_worker->stop(true);
        m_worker->retire();
        delete m_worker;
        m_worker = nullptr;
    }
}

void AbstractManager::start()
{
    onStart();
    if (m_worker)
        m_worker->start();
    setRunning(true);
    emit started();
}

void AbstractManager::stop(int now)
{
    if (m_worker)
        m_worker->stop(now != 0);
    onStop();
    emit stopped();
}

QPair<int, int> AbstractManager::workerStatus() const
{
    if (!m_worker)
        return qMakePair(0, 0);
    return m_worker->status();
}

bool AbstractManager::isRunning() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

void AbstractManager::setRunning(bool running)
{
    QMutexLocker lock(&m_mutex);
    m_running = running;
}

bool AbstractManager::isWorkerLost() const
{
    QMutexLocker lock(&m_mutex);
    return m_workerLost;
}

void AbstractManager::setTickInterval(int ms)
{
    // Zero and negative intervals become 1.
    yclock::start(m_tickTimer, qMax(1, ms));
}

void AbstractManager::workerDied()
{
    {
        QMutexLocker lock(&m_mutex);
        m_workerLost = true;
    }
    // The pointer is cleared before the signal, so a handler that asks for workerStatus gets (0,
    // 0). The mutex is already released, so the handler may also call isWorkerLost without
    // deadlock.
    m_worker = nullptr;
    emit unrecoverableError();
}

void AbstractManager::tick()
{
    purge();
    onTick();
}

void AbstractManager::workerFailure(AbstractManagerWorker::WorkerErrors error)
{
    if (error != AbstractManagerWorker::CannotWork)
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_workerLost = true;
    }
    emit unrecoverableError();
}
