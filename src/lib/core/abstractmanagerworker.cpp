#include "abstractmanagerworker.h"

#include "clock.h"
#include "logging.h"

#include <QMutexLocker>
#include <QTimer>

namespace {

const log4cxx::LoggerPtr &worker_logger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("THREADS");
    return logger;
}

} // namespace

AbstractManagerWorker::AbstractManagerWorker(QObject *owner, const QString &name)
    : ServiceThread(name, nullptr)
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
    // Too late for a subclass (its part is gone), but the thread must not
    // outlive the object.
    stopBeforeDestruction();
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
    {
        QMutexLocker lock(m_stateMutex);
        m_inRun = true;
    }
    QThread::start(QThread::InheritPriority);
}

// A tick posted from another thread. Qt wakes the receiving thread's event
// dispatcher after it queued the event, outside its own lock, and a thread
// that ends deletes its dispatcher: a post racing with the end of run() would
// touch a deleted dispatcher. So ticks are posted under the state lock and
// only while run() has not yet left, which it does only after taking that
// lock. A thread that has ended needs no tick; one that has yet to start
// finds it queued.
void AbstractManagerWorker::postTickLocked()
{
    if (m_inRun)
        QMetaObject::invokeMethod(this, "tick", Qt::QueuedConnection);
}

void AbstractManagerWorker::stop(bool now)
{
    if (QThread::currentThread() == this) {
        // Waiting here for our own thread to end would never return.
        YLOG_WARN(worker_logger(), "Worker %1 asked to stop from its own thread", name());
        return;
    }
    {
        QMutexLocker lock(m_stateMutex);
        m_stopNow = now;
        m_keepRunning = false;
        postTickLocked();
    }
    // The state turns 3 just before run() returns; the thread has ended only
    // once its finished() handlers, deferred deletes and thread storage have
    // gone too. Join it, so that the caller may delete the worker at once.
    wait();
    QMutexLocker lock(m_stateMutex);
    m_stopCode = now ? 3 : 0;
}

void AbstractManagerWorker::stopBeforeDestruction()
{
    if (QThread::currentThread() == this)
        return;
    if (isRunning()) {
        YLOG_ERROR(worker_logger(), "Worker %1 deleted while running; stop it before deleting it", name());
        AbstractManagerWorker::requestStop();
    }
    wait(); // also the last moments of a thread that is ending
}

void AbstractManagerWorker::requestStop()
{
    requestInterruption();
    QMutexLocker lock(m_stateMutex);
    m_stopNow = true;
    m_keepRunning = false;
    // A posted tick ends an event loop that runs or has yet to start.
    postTickLocked();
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
    m_inRun = false;
}

void AbstractManagerWorker::runLoop()
{
    if (m_tickTimer->isActive())
        m_tickTimer->stop();
    yclock::start(m_tickTimer, tickInterval());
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
