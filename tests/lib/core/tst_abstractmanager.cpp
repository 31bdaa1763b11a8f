#include "abstractmanager.h"
#include "capturedlog.h"
#include "clock.h"
#include "slowlydestroyed.h"

#include <QtTest>

#include <atomic>

namespace {

// The process clock of these tests runs 100 times faster: worker ticks of
// 250 ms come every 3 ms, manager ticks every 50 ms, the 60 s quarantine
// lasts 600 ms.
constexpr double kClockFactor = 100.0;

class RecordingWorker : public AbstractManagerWorker
{
public:

    std::atomic<int> work{0};
    std::atomic<int> finishing{0};
    std::atomic<int> finishedAsked{0};
    std::atomic<int> stops{0};
    std::atomic<int> threadStarts{0};
    std::atomic<int> threadEnds{0};
    std::atomic<int> finishAfter{0}; // isFinished holds from this call on
    std::atomic<bool> workedInOwnThread{true};

protected:
    void doWork() override
    {
        if (QThread::currentThread() != this)
            workedInOwnThread = false;
        ++work;
    }
    bool isFinished() override { return ++finishedAsked >= finishAfter; }
    void onFinishing() override { ++finishing; }
    void onStop() override { ++stops; }
    void onThreadStart() override { ++threadStarts; }
    void onThreadEnd() override { ++threadEnds; }
};

// Notes whether its thread still ran when its own part was destroyed.
class TeardownWorker : public RecordingWorker
{
public:
    explicit TeardownWorker(bool *threadRanAtTeardown) : m_ran(threadRanAtTeardown) {}
    ~TeardownWorker() override { *m_ran = isRunning(); }

private:
    bool *m_ran;
};

// Ends its own thread before its part goes, however it is deleted.
class GuardedWorker : public RecordingWorker
{
public:
    explicit GuardedWorker(bool *threadRanAtTeardown) : m_ran(threadRanAtTeardown) {}
    ~GuardedWorker() override
    {
        stopBeforeDestruction();
        *m_ran = isRunning();
    }

private:
    bool *m_ran;
};

class TickingManager : public AbstractManager
{
public:
    explicit TickingManager(AbstractManagerWorker *worker) : AbstractManager(worker) {}
    int ticks = 0;
    int starts = 0;
    int stops = 0;
    using AbstractManager::workerFailure;

protected:
    void handleMessages() override
    {
        while (take()) {
        }
    }
    void onTick() override { ++ticks; }
    void onStart() override { ++starts; }
    void onStop() override { ++stops; }
};

// --- two managers that talk over the bus, each with a worker thread --------------

class NumberContent : public MessageContent
{
public:
    explicit NumberContent(int value) : value(value) {}
    bool hasContent() const override { return true; }
    int value;
};

// Produces the numbers 1..3 in its own thread and hands each to its manager.
class ProducerWorker : public AbstractManagerWorker
{
    Q_OBJECT
public:
signals:
    void produced(int value);

protected:
    void doWork() override
    {
        if (next <= 3)
            emit produced(next++);
    }
    bool isFinished() override { return true; }

private:
    int next = 1;
};

// Takes numbers handed over by its manager and processes them in its thread.
class ConsumerWorker : public AbstractManagerWorker
{
public:

    void hand(int value)
    {
        QMutexLocker lock(workMutex());
        queue << value;
    }
    QList<int> processed() const
    {
        QMutexLocker lock(workMutex());
        return done;
    }
    std::atomic<bool> inOwnThread{true};

protected:
    void doWork() override
    {
        if (QThread::currentThread() != this)
            inOwnThread = false;
        QMutexLocker lock(workMutex());
        while (!queue.isEmpty())
            done << queue.takeFirst();
    }
    bool isFinished() override
    {
        QMutexLocker lock(workMutex());
        return queue.isEmpty();
    }

private:
    QList<int> queue;
    QList<int> done;
};

class ProducerManager : public AbstractManager
{
public:
    explicit ProducerManager(ProducerWorker *worker) : AbstractManager(worker)
    {
        connect(worker, &ProducerWorker::produced, this, [this](int value) {
            publish(new Message(Message::ScanManager, new NumberContent(value)));
        });
    }

protected:
    void handleMessages() override
    {
        while (take()) {
        }
    }
};

class ConsumerManager : public AbstractManager
{
public:
    explicit ConsumerManager(ConsumerWorker *worker) : AbstractManager(worker), consumer(worker) {}
    QList<int> seen;

protected:
    void handleMessages() override
    {
        while (Message *message = take()) {
            if (message->type != Message::ScanManager)
                continue;
            const int value = static_cast<NumberContent *>(message->content)->value;
            seen << value;
            consumer->hand(value);
        }
    }

private:
    ConsumerWorker *consumer;
};

} // namespace

class TestAbstractManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<yclock::ScopedClock> m_clock;

private slots:
    void init() { m_clock = std::make_unique<yclock::ScopedClock>(kClockFactor); }
    void cleanup() { m_clock.reset(); }

    void startRunsWorkInOwnThread()
    {
        RecordingWorker worker;
        QCOMPARE(worker.status(), qMakePair(3, 0));
        worker.start();
        QCOMPARE(worker.status(), qMakePair(1, 0));
        QTRY_VERIFY_WITH_TIMEOUT(worker.work >= 3, 2000);
        QVERIFY(worker.workedInOwnThread);
        worker.start(); // running already: nothing changes
        QCOMPARE(worker.status(), qMakePair(1, 0));
        QCOMPARE(worker.threadStarts.load(), 1);
        worker.stop(true);
    }

    void orderlyStopWaitsForFinish()
    {
        RecordingWorker worker;
        worker.finishAfter = 3;
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(worker.work >= 1, 2000);
        worker.stop(false);
        QCOMPARE(worker.finishing.load(), 1);
        QCOMPARE(worker.finishedAsked.load(), 3); // returned only once isFinished held
        QCOMPARE(worker.stops.load(), 0);
        QCOMPARE(worker.status(), qMakePair(3, 0));
        QVERIFY(!worker.isStopRequested());
        QCOMPARE(worker.threadEnds.load(), 1);
    }

    void immediateStopSkipsFinishing()
    {
        RecordingWorker worker;
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(worker.work >= 1, 2000);
        worker.stop(true);
        QCOMPARE(worker.stops.load(), 1);
        QCOMPARE(worker.finishing.load(), 0);
        QCOMPARE(worker.finishedAsked.load(), 0);
        QCOMPARE(worker.status(), qMakePair(3, 3));
        QVERIFY(worker.isStopRequested());
    }

    void stoppedWorkerStartsAgain()
    {
        RecordingWorker worker;
        worker.start();
        worker.stop(true);
        worker.start();
        QCOMPARE(worker.status(), qMakePair(1, 0));
        QVERIFY(!worker.isStopRequested());
        const int before = worker.work;
        QTRY_VERIFY_WITH_TIMEOUT(worker.work > before, 2000);
        QCOMPARE(worker.threadStarts.load(), 2);
        worker.stop(false);
        QCOMPARE(worker.status(), qMakePair(3, 0));
    }

    // A stop lands while the worker's own tick may be ending its thread at
    // that very moment: the stop's wake-up must neither reach a thread that
    // has already taken its event loop down (a crash in the stopping thread,
    // seen once on a loaded machine) nor be lost or hold the stop up.
    void stopRacingTheThreadsOwnEnd()
    {
        constexpr int Rounds = 100;
        RecordingWorker worker;
        worker.setTickInterval(1);
        for (int round = 0; round < Rounds; ++round) {
            const int before = worker.work;
            worker.start();
            // Stopped as soon as it ticks, while its ticks keep coming.
            QDeadlineTimer deadline(10000);
            while (worker.work == before && !deadline.hasExpired())
                QThread::yieldCurrentThread();
            QVERIFY(worker.work > before);
            worker.stop(true);
            QVERIFY(worker.QThread::isFinished());
        }
        QCOMPARE(worker.threadStarts.load(), Rounds);
        QCOMPARE(worker.threadEnds.load(), Rounds);
    }

    void stopOfUnstartedWorkerReturns()
    {
        RecordingWorker worker;
        worker.stop(true);
        QCOMPARE(worker.status(), qMakePair(3, 3));
    }

    // stop() returns once the thread has really ended: its finished()
    // handlers have run (here one that takes its time and reads the
    // subclass), so the caller may delete the worker at once.
    void stopWaitsForTheThreadsEnd_data()
    {
        QTest::addColumn<bool>("now");
        QTest::newRow("immediate") << true;
        QTest::newRow("orderly") << false;
    }
    void stopWaitsForTheThreadsEnd()
    {
        QFETCH(bool, now);
        auto *worker = new RecordingWorker;
        worker->finishAfter = 1;
        std::atomic<int> seenWork{-1};
        connect(worker, &QThread::finished, worker, [worker, &seenWork] {
            QThread::msleep(50);
            seenWork = worker->work.load();
        }, Qt::DirectConnection);
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->work >= 1, 2000);
        worker->stop(now);
        QVERIFY(worker->QThread::isFinished());
        QVERIFY(seenWork >= 1);
        QCOMPARE(worker->status(), qMakePair(3, now ? 3 : 0));
        delete worker;
    }

    // The thread policy's own ways of ending a worker use the worker's stop:
    // finish() deletes it only after its thread ended, stopAll() ends it
    // through onStop like an immediate stop.
    void finishDeletesOnlyAStoppedWorker()
    {
        bool threadRanAtTeardown = true;
        auto *worker = new TeardownWorker(&threadRanAtTeardown);
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->work >= 1, 2000);
        ServiceThread::finish(worker, 5000, ServiceThread::Join);
        QVERIFY(!threadRanAtTeardown);
    }

    void stopAllEndsRunningWorkers()
    {
        RecordingWorker a;
        RecordingWorker b;
        a.start();
        b.start();
        QTRY_VERIFY_WITH_TIMEOUT(a.work >= 1 && b.work >= 1, 2000);
        QVERIFY(ServiceThread::stopAll(5000));
        QVERIFY(a.QThread::isFinished());
        QVERIFY(b.QThread::isFinished());
        QCOMPARE(a.stops.load(), 1);
        QCOMPARE(b.stops.load(), 1);
        QCOMPARE(a.status().first, 3);
        QVERIFY(!ServiceThread::running().contains(a.name()));
    }

    // Deleting a running worker is the owner's fault: a subclass that guards
    // against it ends the thread first, and the fault is logged.
    void deletingRunningWorkerIsLoggedAndJoined()
    {
        CapturedLog log;
        bool threadRanAtTeardown = true;
        auto *worker = new GuardedWorker(&threadRanAtTeardown);
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->work >= 1, 2000);
        delete worker;
        QVERIFY(!threadRanAtTeardown);
        QVERIFY(log.contains("deleted while running"));
    }

    void destroyingRunningManagerStopsWorkerFirst()
    {
        // A subclass's part of the worker goes while its thread is still
        // running unless the manager stops the worker before deleting it.
        bool threadRanAtTeardown = true;
        auto *worker = new TeardownWorker(&threadRanAtTeardown);
        auto *manager = new TickingManager(worker);
        manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->work >= 1, 2000);
        delete manager;
        QVERIFY(!threadRanAtTeardown);
    }

    // The process's last stop of every thread meets a manager that the
    // thread it lives on deletes meanwhile (as a thread of managers deletes
    // them at its end): the worker's destruction has begun, and the last
    // stop asks it nothing any more.
    void managerDeletedWhileStopAllRunsLeavesItsWorkerAlone()
    {
        testsupport::DestructionGate gate;
        auto *worker = new testsupport::SlowlyDestroyed<RecordingWorker>(&gate);
        auto *manager = new TickingManager(worker);
        manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->work >= 1, 2000);
        QThread home;
        home.start();
        manager->moveToThread(&home);
        QMetaObject::invokeMethod(manager, [manager] { delete manager; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(gate.begun.load(), 5000);
        const bool allEnded = ServiceThread::stopAll(5000);
        gate.goOn = true;
        home.quit();
        QVERIFY(home.wait(10000));
        QVERIFY(allEnded);
        QCOMPARE(gate.askedWhileGoing.load(), 0);
    }

    void managerTicksBeforeStartAndBracketsWorker()
    {
        auto *worker = new RecordingWorker;
        TickingManager manager(worker);
        manager.publish(new Message(Message::ScanManager, new NumberContent(1)));
        QCOMPARE(manager.storedCount(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(manager.ticks >= 1, 2000);
        QCOMPARE(manager.storedCount(), 0); // purged by the tick (no subscribers)
        QVERIFY(!manager.isRunning());

        QSignalSpy started(&manager, &AbstractManager::started);
        QSignalSpy stopped(&manager, &AbstractManager::stopped);
        manager.start();
        QCOMPARE(started.count(), 1);
        QCOMPARE(manager.starts, 1);
        QVERIFY(manager.isRunning());
        QCOMPARE(manager.workerStatus(), qMakePair(1, 0));
        manager.stop(1);
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(manager.stops, 1);
        QCOMPARE(manager.workerStatus(), qMakePair(3, 3));
        QVERIFY(manager.isRunning()); // stop leaves the flag as it was
        manager.setRunning(false);      // the backup owner's emergency stop
        QVERIFY(!manager.isRunning());
    }

    void managerWithoutWorker()
    {
        TickingManager manager(nullptr);
        QCOMPARE(manager.workerStatus(), qMakePair(0, 0));
        manager.start();
        manager.stop(0);
        QVERIFY(QMetaObject::invokeMethod(&manager, "tick"));
        QCOMPARE(manager.ticks, 1);
    }

    void workerFailureAndLoss_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("lost");
        QTest::newRow("cannot work") << 0 << true;
        QTest::newRow("other value") << 1 << false;
    }
    void workerFailureAndLoss()
    {
        QFETCH(int, error);
        QFETCH(bool, lost);
        auto *worker = new RecordingWorker;
        TickingManager manager(worker);
        QSignalSpy unrecoverable(&manager, &AbstractManager::unrecoverableError);
        emit worker->workerFailure(AbstractManagerWorker::WorkerErrors(error));
        QTRY_COMPARE_WITH_TIMEOUT(unrecoverable.count(), lost ? 1 : 0, 1000);
        QTest::qWait(20);
        QCOMPARE(unrecoverable.count(), lost ? 1 : 0);
        QCOMPARE(manager.isWorkerLost(), lost);
    }

    void destroyedWorkerIsLost()
    {
        auto *worker = new RecordingWorker;
        TickingManager manager(worker);
        QSignalSpy unrecoverable(&manager, &AbstractManager::unrecoverableError);
        delete worker;
        QCOMPARE(unrecoverable.count(), 1);
        QVERIFY(manager.isWorkerLost());
        QCOMPARE(manager.worker(), static_cast<AbstractManagerWorker *>(nullptr));
        QCOMPARE(manager.workerStatus(), qMakePair(0, 0));
    }

    void twoManagersExchangeMessagesOverTheBus()
    {
        auto *producerWorker = new ProducerWorker;
        auto *consumerWorker = new ConsumerWorker;
        ProducerManager producer(producerWorker);
        ConsumerManager consumer(consumerWorker);
        producer.subscribe(&consumer);
        consumer.subscribe(&producer);

        consumer.start();
        producer.start();
        QTRY_COMPARE_WITH_TIMEOUT(consumerWorker->processed(), (QList<int>{1, 2, 3}), 3000);
        QCOMPARE(consumer.seen, (QList<int>{1, 2, 3}));
        QVERIFY(consumerWorker->inOwnThread);
        // Every subscriber took them, so the producer's tick frees them.
        QTRY_COMPARE_WITH_TIMEOUT(producer.storedCount(), 0, 2000);

        producer.stop(0);
        consumer.stop(0);
        QCOMPARE(producer.workerStatus(), qMakePair(3, 0));
        QCOMPARE(consumer.workerStatus(), qMakePair(3, 0));
    }

};

QTEST_GUILESS_MAIN(TestAbstractManager)
#include "tst_abstractmanager.moc"
