#include "abstractmanagerworker.h"

#include <QMutexLocker>
#include <QTimer>

AbstractManagerWorker::AbstractManagerWorker(QObject *owner)
    : QThread(nullptr)
    , m_owner(owner)
    , m_stateMutex(new QMutex)
    , m_workMutex(new QMutex)
    , m_tickTimer(new QTimer)
{
    static const int registered =
        qRegisterMetaType<AbstractManagerWorker::WorkerErrors>("AbstractManagerWorker::WorkerErrors");
    Q_UNUSED(registered)
    moveToThread(this);
    m_tickTimer->moveToThread(this);
    connect(m_tickTimer, &QTimer::timeout, this, &AbstractManagerWorker::tick);
}

AbstractManagerWorker::~AbstractManagerWorker()
{
    if (isRunning()) {
        {
            QMutexLocker lock(m_stateMutex);
            m_keepRunning = false;
            m_stopNow = true;
        }
        // The posted tick ends an event loop that has not started yet; quit()
        // ends one that runs.
        QMetaObject::invokeMethod(this, "tick", Qt::QueuedConnection);
        quit();
        wait();
    }
    delete m_tickTimer;
    delete m_workMutex;
    delete m_stateMutex;
}

void AbstractManagerWorker::start()
{
    {
        QMutexLocker lock(m_stateMutex);
        m_stopNow = false;
        if (m_state == 1)
            return;
        m_keepRunning = true;
        m_state = 1;
        m_stopCode = 0;
    }
    // The previous run sets the state to stopped just before its thread
    // returns; wait for that last moment so the restart is not lost.
    wait();
    QThread::start(QThread::InheritPriority);
}

void AbstractManagerWorker::stop(bool now)
{
    if (QThread::currentThread() == this) {
        // Waiting here for our own thread to end would never return.
        qWarning("AbstractManagerWorker::stop called from the worker's own thread");
        return;
    }
    {
        QMutexLocker lock(m_stateMutex);
        m_stopNow = now;
        m_keepRunning = false;
    }
    QMetaObject::invokeMethod(this, "tick", Qt::QueuedConnection);
    for (;;) {
        {
            QMutexLocker lock(m_stateMutex);
            if (m_state == 3)
                break;
        }
        QThread::yieldCurrentThread();
        QThread::usleep(200);
    }
    QMutexLocker lock(m_stateMutex);
    m_stopCode = now ? 3 : 0;
}

QPair<int, int> AbstractManagerWorker::status() const
{
    QMutexLocker lock(m_stateMutex);
    return qMakePair(m_state, m_stopCode);
}

bool AbstractManagerWorker::isStopRequested() const
{
    QMutexLocker lock(m_stateMutex);
    return m_stopNow;
}

void AbstractManagerWorker::setTickInterval(int ms)
{
    QMutexLocker lock(m_stateMutex);
    m_tickInterval = qMax(1, ms);
}

int AbstractManagerWorker::tickInterval() const
{
    QMutexLocker lock(m_stateMutex);
    return m_tickInterval;
}

void AbstractManagerWorker::run()
{
    onThreadStart();
    for (;;) {
        int state;
        {
            QMutexLocker lock(m_stateMutex);
            state = m_state;
        }
        if (state == 1)
            runLoop();
        else
            QThread::yieldCurrentThread();
        QMutexLocker lock(m_stateMutex);
        if (!m_keepRunning)
            break;
    }
    onThreadEnd();
    QMutexLocker lock(m_stateMutex);
    m_state = 3;
}

void AbstractManagerWorker::runLoop()
{
    if (m_tickTimer->isActive())
        m_tickTimer->stop();
    m_tickTimer->start(tickInterval());
    {
        QMutexLocker lock(m_stateMutex);
        m_phase = 1;
    }
    exec();
    m_tickTimer->stop();
}

void AbstractManagerWorker::tick()
{
    bool keepRunning;
    bool stopNow;
    int phase;
    {
        QMutexLocker lock(m_stateMutex);
        keepRunning = m_keepRunning;
        stopNow = m_stopNow;
        phase = m_phase;
    }
    if (phase == 2) {
        if (isFinished())
            exit();
        return;
    }
    if (phase == 3)
        return;
    if (keepRunning) {
        doWork();
        return;
    }
    if (stopNow) {
        onStop();
        {
            QMutexLocker lock(m_stateMutex);
            m_phase = 3;
        }
        exit();
        return;
    }
    onFinishing();
    QMutexLocker lock(m_stateMutex);
    m_phase = 2;
}
