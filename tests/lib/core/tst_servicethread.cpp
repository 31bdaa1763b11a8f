#include "capturedlog.h"
#include "servicethread.h"
#include "slowlydestroyed.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QPointer>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// A thread that takes no notice of being asked to stop: it runs until it is
// released or holdMs have passed (bounded, so that no test can hang).
class StubbornThread : public ServiceThread
{
public:
    StubbornThread(const QString &name, int holdMs) : ServiceThread(name), m_holdMs(holdMs) {}
    ~StubbornThread() override
    {
        release();
        wait();
    }
    void release() { m_released = true; }
    std::atomic<bool> started{false};

protected:
    void run() override
    {
        started = true;
        QElapsedTimer held;
        held.start();
        while (!m_released && held.elapsed() < m_holdMs)
            QThread::msleep(2);
    }

private:
    const int m_holdMs;
    std::atomic<bool> m_released{false};
};

// An event-loop thread that notes when it is asked to stop.
class RecordingThread : public ServiceThread
{
public:
    RecordingThread(const QString &name, QStringList *asked, QMutex *mutex)
        : ServiceThread(name), m_asked(asked), m_mutex(mutex)
    {
    }

protected:
    void requestStop() override
    {
        {
            QMutexLocker lock(m_mutex);
            *m_asked << name();
        }
        ServiceThread::requestStop();
    }

private:
    QStringList *m_asked;
    QMutex *m_mutex;
};

} // namespace

class TestServiceThread : public QObject
{
    Q_OBJECT

private slots:
    void stopEndsAnEventLoopThread();
    void joinWaitsPastTheBound();
    void leakLeavesTheThreadRunningAndRegistered();
    void stopAllAsksInReverseOrderAndKeepsTheDeadline();
    void threadDeletedWhileStopAllWaits();
    void stopAllLeavesAThreadBeingDestroyedAlone();
    void destroyingARunningThreadJoinsIt();
    void threadCannotWaitForItself();
};

void TestServiceThread::stopEndsAnEventLoopThread()
{
    ServiceThread thread(QStringLiteral("loop"));
    QVERIFY(thread.stop(100)); // not started: nothing to wait for
    thread.start();
    QTRY_VERIFY(thread.isRunning());
    QVERIFY(ServiceThread::running().contains(QStringLiteral("loop")));
    QVERIFY(thread.stop(2000));
    QVERIFY(thread.isFinished());
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("loop")));
    QCOMPARE(thread.objectName(), QStringLiteral("loop"));
}

void TestServiceThread::joinWaitsPastTheBound()
{
    CapturedLog log;
    StubbornThread thread(QStringLiteral("slow"), 150);
    QElapsedTimer took;
    took.start();
    thread.start();
    QVERIFY(thread.stop(10, ServiceThread::Join));
    QVERIFY(took.elapsed() >= 140);
    QVERIFY(thread.isFinished());
    QVERIFY(log.contains("Thread slow did not end within 10 ms; joining it"));
}

void TestServiceThread::leakLeavesTheThreadRunningAndRegistered()
{
    CapturedLog log;
    auto *thread = new StubbornThread(QStringLiteral("stuck"), 10000);
    QPointer<ServiceThread> alive(thread);
    thread->start();
    QTRY_VERIFY(thread->started);
    QVERIFY(!thread->stop(20, ServiceThread::Leak));
    QVERIFY(thread->isRunning());
    QVERIFY(log.contains("Thread stuck did not end within 20 ms; leaving it running"));

    ServiceThread::finish(thread, 20, ServiceThread::Leak);
    QVERIFY(alive); // not deleted
    QVERIFY(ServiceThread::running().contains(QStringLiteral("stuck")));

    thread->release();
    ServiceThread::finish(thread, 5000, ServiceThread::Join);
    QVERIFY(!alive);
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("stuck")));
    ServiceThread::finish(nullptr, 10); // nothing to do
}

void TestServiceThread::stopAllAsksInReverseOrderAndKeepsTheDeadline()
{
    CapturedLog log;
    QMutex mutex;
    QStringList asked;
    RecordingThread first(QStringLiteral("first"), &asked, &mutex);
    RecordingThread second(QStringLiteral("second"), &asked, &mutex);
    StubbornThread stuck(QStringLiteral("stubborn"), 10000);
    RecordingThread third(QStringLiteral("third"), &asked, &mutex);
    first.start();
    second.start();
    stuck.start();
    third.start();
    QTRY_VERIFY(stuck.started && first.isRunning() && second.isRunning() && third.isRunning());

    QElapsedTimer took;
    took.start();
    QVERIFY(!ServiceThread::stopAll(150));
    QVERIFY(took.elapsed() >= 140);
    QVERIFY(took.elapsed() < 5000);
    {
        QMutexLocker lock(&mutex);
        QCOMPARE(asked, QStringList({"third", "second", "first"}));
    }
    QVERIFY(first.isFinished() && second.isFinished() && third.isFinished());
    QCOMPARE(ServiceThread::running(), QStringList({"stubborn"}));
    QVERIFY(log.contains("Thread stubborn still runs at the shutdown deadline"));

    stuck.release();
    QVERIFY(ServiceThread::stopAll(5000));
    QVERIFY(ServiceThread::running().isEmpty());
}

// A thread deleted by its owner while a shutdown watchdog still waits on the
// threads it took from the registry: the object stays until the watchdog has
// let go of it.
void TestServiceThread::threadDeletedWhileStopAllWaits()
{
    auto *early = new ServiceThread(QStringLiteral("early"));
    StubbornThread late(QStringLiteral("late"), 200); // waited for first
    early->start();
    late.start();
    QTRY_VERIFY(late.started && early->isRunning());

    std::atomic<bool> allEnded{false};
    std::thread watchdog([&] { allEnded = ServiceThread::stopAll(5000); });
    QTRY_VERIFY(early->isFinished()); // asked to stop by the watchdog, which now waits on "late"
    delete early;                     // returns once the watchdog has done with it
    watchdog.join();
    QVERIFY(allEnded);
}

// A shutdown watchdog that takes the registry while an owner on another
// thread is deleting one of its threads (as a manager's thread deletes the
// workers of its managers): the thread's destruction has begun, and the
// watchdog asks it nothing any more.
void TestServiceThread::stopAllLeavesAThreadBeingDestroyedAlone()
{
    testsupport::DestructionGate gate;
    auto *thread = new testsupport::SlowlyDestroyed<ServiceThread>(&gate, QStringLiteral("slowly destroyed"));
    thread->start();
    QTRY_VERIFY(thread->isRunning());
    std::thread owner([&] { ServiceThread::finish(thread, 5000); });
    QTRY_VERIFY(gate.begun.load());
    const bool allEnded = ServiceThread::stopAll(5000);
    gate.goOn = true;
    owner.join();
    QVERIFY(allEnded);
    QCOMPARE(gate.askedWhileGoing.load(), 0);
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("slowly destroyed")));
}

void TestServiceThread::destroyingARunningThreadJoinsIt()
{
    CapturedLog log;
    {
        ServiceThread thread(QStringLiteral("forgotten"));
        thread.start();
        QTRY_VERIFY(thread.isRunning());
    }
    QVERIFY(log.contains("Thread forgotten destroyed while running; joining it first"));
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("forgotten")));
}

void TestServiceThread::threadCannotWaitForItself()
{
    ServiceThread thread(QStringLiteral("self"));
    QObject context;
    std::atomic<int> result{-1};
    context.moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(&context, [&] { result = thread.stop(1000) ? 1 : 0; }, Qt::QueuedConnection);
    QVERIFY(thread.wait(5000)); // it asked itself to quit, and did
    QCOMPARE(result.load(), 0);
}

QTEST_GUILESS_MAIN(TestServiceThread)
#include "tst_servicethread.moc"
