#include "servicethread.h"

#include "clock.h"
#include "logging.h"

#include <QMutex>
#include <QVector>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &thread_logger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("THREADS");
    return logger;
}

QMutex g_registryMutex;
QVector<ServiceThread *> &registry()
{
    static QVector<ServiceThread *> threads;
    return threads;
}

} // namespace

ServiceThread::ServiceThread(const QString &name, QObject *parent)
    : QThread(parent), m_name(name)
{
    setObjectName(name);
    QMutexLocker lock(&g_registryMutex);
    registry().append(this);
}

ServiceThread::~ServiceThread()
{
    {
        QMutexLocker lock(&g_registryMutex);
        registry().removeAll(this);
    }
    if (isRunning() && QThread::currentThread() != this)
        stop(5000, Join);
}

bool ServiceThread::stop(int waitMs, OnTimeout onTimeout)
{
    if (QThread::currentThread() == this) {
        YLOG_WARN(thread_logger(), "Thread %1 asked to stop itself; quitting without waiting", m_name);
        requestInterruption();
        quit();
        return false;
    }
    if (!isRunning())
        return wait(0) || isFinished() || !isRunning();
    requestInterruption();
    quit();
    if (wait(qMax(0, waitMs)))
        return true;
    if (onTimeout == Join) {
        YLOG_WARN(thread_logger(), "Thread %1 did not end within %2 ms; joining it", m_name, waitMs);
        wait();
        return true;
    }
    YLOG_ERROR(thread_logger(), "Thread %1 did not end within %2 ms; leaving it running", m_name, waitMs);
    return false;
}

void ServiceThread::finish(ServiceThread *thread, int waitMs, OnTimeout onTimeout)
{
    if (!thread)
        return;
    if (thread->stop(waitMs, onTimeout)) {
        delete thread;
        return;
    }
    // Deliberately leaked: deleting a running QThread aborts the process.
    thread->setParent(nullptr);
    QMutexLocker lock(&g_registryMutex);
    registry().removeAll(thread);
}

bool ServiceThread::stopAll(int deadlineMs)
{
    QVector<ServiceThread *> threads;
    {
        QMutexLocker lock(&g_registryMutex);
        threads = registry();
    }
    std::reverse(threads.begin(), threads.end());
    const QThread *self = QThread::currentThread();
    for (ServiceThread *t : threads) {
        if (t != self) {
            t->requestInterruption();
            t->quit();
        }
    }
    yclock::Stopwatch watch;
    watch.start();
    bool all = true;
    for (ServiceThread *t : threads) {
        if (t == self)
            continue;
        const qint64 left = qMax<qint64>(0, deadlineMs - watch.elapsed());
        // The deadline is nominal; wait() takes real time.
        if (!t->wait(unsigned(yclock::realMs(left)))) {
            YLOG_ERROR(thread_logger(), "Thread %1 still runs at the shutdown deadline", t->name());
            all = false;
        }
    }
    return all;
}

QStringList ServiceThread::running()
{
    QStringList names;
    QMutexLocker lock(&g_registryMutex);
    for (ServiceThread *t : registry()) {
        if (t->isRunning())
            names << t->name();
    }
    return names;
}
