#include "servicethread.h"

#include "logging.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <vector>

namespace {

const log4cxx::LoggerPtr &thread_logger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("THREADS");
    return logger;
}

QMutex g_registryMutex;
QWaitCondition g_released; // a stopAll() let go of its threads

// Never destroyed: a thread left running on purpose stays registered, and so
// held, to the very end of the process (leak checkers run after the static
// destructors), and a thread object that goes during those destructors
// still finds the registry.
QVector<ServiceThread *> &registry()
{
    static auto *threads = new QVector<ServiceThread *>;
    return *threads;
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
    if (QThread::currentThread() == this) {
        YLOG_ERROR(thread_logger(), "Thread %1 destroyed from its own thread", m_name);
    } else {
        if (isRunning()) {
            YLOG_WARN(thread_logger(), "Thread %1 destroyed while running; joining it first", m_name);
            // Only the base part is left here: ask the way every thread understands.
            ServiceThread::requestStop();
        }
        // Also the last moments of a thread that is ending (its finished()
        // handlers run while isRunning() already says false).
        wait();
    }
    QMutexLocker lock(&g_registryMutex);
    registry().removeAll(this);
    // A stopAll() that took this thread before it left the registry may still
    // wait on it: the object stays until it lets go.
    while (m_holds > 0)
        g_released.wait(&g_registryMutex);
}

void ServiceThread::requestStop()
{
    requestInterruption();
    quit();
}

bool ServiceThread::stop(int waitMs, OnTimeout onTimeout)
{
    if (QThread::currentThread() == this) {
        YLOG_WARN(thread_logger(), "Thread %1 asked to stop itself; quitting without waiting", m_name);
        requestStop();
        return false;
    }
    if (!isRunning())
        return wait(); // a thread not started, or one that ended: at most its last moments
    requestStop();
    if (wait(QDeadlineTimer(qMax(0, waitMs))))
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
        thread->retire();
        delete thread;
        return;
    }
    // Deliberately leaked: deleting a running QThread aborts the process. It
    // stays registered (the object lives on), so that shutdown still sees it.
    thread->setParent(nullptr);
}

bool ServiceThread::stopAll(int deadlineMs)
{
    // A copy of its own (not a shared one): the registry changes under its
    // mutex while this goes on.
    std::vector<ServiceThread *> threads;
    {
        QMutexLocker lock(&g_registryMutex);
        threads.assign(registry().crbegin(), registry().crend());
        for (ServiceThread *t : threads)
            ++t->m_holds;
    }
    const QThread *self = QThread::currentThread();
    for (ServiceThread *t : threads) {
        if (t == self)
            continue;
        // Under the registry's lock, which retire() takes before the
        // object's destruction begins: the call runs wholly before it, or
        // not at all.
        QMutexLocker lock(&g_registryMutex);
        if (!t->m_retired)
            t->requestStop();
    }
    const QDeadlineTimer deadline(qMax(0, deadlineMs));
    bool all = true;
    for (ServiceThread *t : threads) {
        if (t != self && !t->wait(deadline)) {
            YLOG_ERROR(thread_logger(), "Thread %1 still runs at the shutdown deadline", t->name());
            all = false;
        }
        QMutexLocker lock(&g_registryMutex);
        --t->m_holds;
        g_released.wakeAll();
    }
    return all;
}

void ServiceThread::retire()
{
    QMutexLocker lock(&g_registryMutex);
    m_retired = true;
}

QStringList ServiceThread::running()
{
    QStringList names;
    QMutexLocker lock(&g_registryMutex);
    for (ServiceThread *t : std::as_const(registry())) {
        if (t->isRunning())
            names << t->name();
    }
    return names;
}
