// The event base and the serial event queue with events of the test's own:
// one event at a time, the verify gate, completion, the reset to a full
// reconciliation, the abort, and the echo rule of a remote delete.

#include "yabstractevent.h"
#include "yconfirmstateevent.h"
#include "yemptyevent.h"
#include "ysynccontext.h"
#include "ysynceventqueue.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace YSync;

namespace {

// A time-based id at the given millisecond.
YUuid timeUuid(qint64 ms)
{
    // A version 1 UUID counts 100 ns ticks from October 1582, so each millisecond is 10000 ticks
    // and the constant moves the Unix epoch onto that scale. With ms = 1000 the id lies 10,000,000
    // ticks after the epoch.
    const quint64 t = quint64(ms) * 10000ULL + 0x01B21DD213814000ULL;
    // The tick count is stored low part first: 32 low bits, 16 middle bits, then 12 high bits
    // under the version nibble 1. The remaining fields are fixed, so two ids differ only by their
    // time, and the same millisecond gives equal ids.
    return QUuid(uint(t & 0xFFFFFFFFULL), ushort((t >> 32) & 0xFFFF), ushort(((t >> 48) & 0x0FFF) | 0x1000), 0x80, 0x01,
                 1, 2, 3, 4, 5, 6);
}

// An event that completes when told to (or at once), of any type.
class TestEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit TestEvent(int type, YUuid uuid = YUuid(), bool valid = true)
        : YAbstractEvent(QStringLiteral("TestEvent")), m_type(type), m_uuid(uuid), m_valid(valid)
    {
    }

    bool start() override
    {
        // A refused second start leaves the counter alone, so starts counts accepted starts only.
        if (isStarted())
            return false;
        setStarted();
        ++starts;
        if (completeAtOnce)
            completeLater();
        return true;
    }
    bool abortEvent() override
    {
        // The flag is set whatever the answer is. With abortAnswer false the event stands for work
        // that cannot be cut short and will still complete.
        m_aborting = true;
        return abortAnswer;
    }
    QString description() const override { return QStringLiteral("test %1").arg(m_type); }
    int type() const override { return m_type; }
    bool isLocal() const override { return false; }
    bool isValid() override { return m_valid; }
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return true; }
    QString deletedPath() const override { return deleted; }
    void finish() { completeLater(); }

    int starts = 0;
    bool completeAtOnce = false;
    bool abortAnswer = true;
    QString deleted;

private:
    int m_type;
    YUuid m_uuid;
    bool m_valid;
};

} // namespace

class TestSyncQueue : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row.
    void init();
    void eventBaseBasics();
    void raiseUuid_data();
    void raiseUuid();
    void runsOneEventAtATime();
    void emptyEventLeavesWorkingAlone();
    void invalidEventCompletesUnstarted();
    void resetCarriesTheNewestUuid();
    void resetWhileConfirmingChangesNothing();
    void abortIdleAndBusy();
    void abortedEventIsDeletedOnlyLater();
    void recentDeleteEcho_data();
    void recentDeleteEcho();

private:
    // Runs the queue's completions until the event has finished.
    YAbstractEvent *finishedEvent(QSignalSpy &spy, int count);
};

void TestSyncQueue::init()
{
    // The log outlives a single queue. Without clearing it, resetWhileConfirmingChangesNothing
    // could find entries left by an earlier test.
    reconciliationLog().clear();
}

// The count is the total since the spy was made, not the number still to come: pass 1 for the
// first completion, 2 for the second. On timeout the result is null, which fails the caller's
// comparison.
YAbstractEvent *TestSyncQueue::finishedEvent(QSignalSpy &spy, int count)
{
    if (spy.count() < count && !QTest::qWaitFor([&] { return spy.count() >= count; }, 10000))
        return nullptr;
    return spy.at(count - 1).at(0).value<YAbstractEvent *>();
}

void TestSyncQueue::eventBaseBasics()
{
    // Taken as a baseline, so the checks hold even if other events are alive.
    const int live = YAbstractEvent::liveEvents();
    auto settings = std::make_shared<syncdata>("/alice/Yelvo/Sync", "/home/a/Sync", "alice", "/tmp", "/tmp/db");
    // The context has to be in place before the event is built, because the path checks below need
    // its settings and the event goes on using it once the global one is cleared.
    setContextInstance(std::make_shared<ysynccontext>(settings));
    {
        TestEvent e(4);
        QCOMPARE(YAbstractEvent::liveEvents(), live + 1);
        QCOMPARE(YAbstractEvent::eventRegistry().value(e.eventNumber()), QStringLiteral("TestEvent"));
        QVERIFY(e.start());
        QVERIFY(!e.start());
        QCOMPARE(e.starts, 1);
        // The sync root itself maps to the local folder with a slash at the end, while a file
        // below it gets none.
        QCOMPARE(e.localPathOf("/alice/Yelvo/Sync"), QStringLiteral("/home/a/Sync/"));
        QCOMPARE(e.localPathOf("/alice/Yelvo/Sync/d/f.txt"), QStringLiteral("/home/a/Sync/d/f.txt"));
        // The parent is given relative to the sync root, with a slash at both ends.
        QCOMPARE(e.remoteParentOf("/alice/Yelvo/Sync/d/e/f.txt"), QStringLiteral("/d/e/"));
        // The context stays with the event after the sync let it go.
        clearContextInstance();
        QCOMPARE(e.context()->settings()->local, QStringLiteral("/home/a/Sync"));
    }
    QCOMPARE(YAbstractEvent::liveEvents(), live);
}

void TestSyncQueue::raiseUuid_data()
{
    // In these columns 0 stands for a null id, and other values are milliseconds for timeUuid.
    QTest::addColumn<qint64>("own");
    QTest::addColumn<qint64>("given");
    QTest::addColumn<qint64>("kept");
    QTest::newRow("null stays null with null") << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("null takes a newer one") << qint64(0) << qint64(1000) << qint64(1000);
    QTest::newRow("older is refused") << qint64(2000) << qint64(1000) << qint64(2000);
    QTest::newRow("null given is refused") << qint64(2000) << qint64(0) << qint64(2000);
    QTest::newRow("newer replaces") << qint64(2000) << qint64(3000) << qint64(3000);
}

void TestSyncQueue::raiseUuid()
{
    QFETCH(qint64, own);
    QFETCH(qint64, given);
    QFETCH(qint64, kept);
    // Zero has to be mapped by hand, since timeUuid(0) is a real, non-null id for the epoch.
    YEmptyEvent e(own ? timeUuid(own) : YUuid());
    e.raiseUuid(given ? timeUuid(given) : YUuid());
    QCOMPARE(e.uuid(), kept ? timeUuid(kept) : YUuid());
}

void TestSyncQueue::runsOneEventAtATime()
{
    YSyncEventQueue queue(nullptr);
    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    QSignalSpy working(&queue, &YSyncEventQueue::working);
    auto *first = new TestEvent(4);
    auto *second = new TestEvent(3);
    queue.addEvent(first);
    queue.addEvent(second);
    // No event loop has run yet, so an idle queue starts an added event within addEvent itself.
    QCOMPARE(first->starts, 1);
    QCOMPARE(second->starts, 0);
    QVERIFY(queue.isProcessing());
    QCOMPARE(queue.lastQueued(), second);
    // The last queued event has type 3, which the queue counts as a download.
    QVERIFY(queue.lastQueuedIsDownload());

    first->finish();
    QCOMPARE(finishedEvent(finished, 1), first);
    // The queue waits for the manager to start the next one.
    QCOMPARE(second->starts, 0);
    QVERIFY(!queue.isProcessing());
    QVERIFY(queue.pushNextEvent());
    // The second event is now running, so the push is refused and nothing is started twice.
    QVERIFY(!queue.pushNextEvent());
    QCOMPARE(second->starts, 1);
    second->finish();
    QCOMPARE(finishedEvent(finished, 2), second);
    QCOMPARE(working.last().at(0).toBool(), false);
    // An event reported by eventFinished is left to the receiver to delete.
    delete first;
    delete second;
}

void TestSyncQueue::emptyEventLeavesWorkingAlone()
{
    YSyncEventQueue queue(nullptr);
    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    QSignalSpy working(&queue, &YSyncEventQueue::working);
    queue.addEvent(new YEmptyEvent(timeUuid(5000)));
    QVERIFY(working.isEmpty());
    auto *e = finishedEvent(finished, 1);
    QVERIFY(e);
    // The single signal is the false at the end; working never went to true for the empty event.
    QCOMPARE(working.count(), 1);
    QCOMPARE(working.at(0).at(0).toBool(), false);
    delete e;
}

void TestSyncQueue::invalidEventCompletesUnstarted()
{
    YSyncEventQueue queue(nullptr);
    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    auto *e = new TestEvent(5, YUuid(), false);
    queue.addEvent(e);
    // Nobody calls finish() here: the queue itself has to bring the invalid event to completion,
    // or it would stall on it.
    QCOMPARE(finishedEvent(finished, 1), e);
    QCOMPARE(e->starts, 0);
    delete e;
}

void TestSyncQueue::resetCarriesTheNewestUuid()
{
    YSyncEventQueue queue(nullptr);
    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    auto *running = new TestEvent(4);
    queue.addEvent(running);
    // QPointer turns null when its object is deleted, which is how the dropped events are noticed.
    QPointer<TestEvent> older = new TestEvent(3, timeUuid(2000));
    QPointer<TestEvent> newest = new TestEvent(6, timeUuid(9000));
    QPointer<TestEvent> local = new TestEvent(4);
    queue.addEvent(older);
    queue.addEvent(newest);
    queue.addEvent(local);
    queue.resetToConfirm(timeUuid(3000));
    QCOMPARE(queue.waitingCount(), 1);
    QCOMPARE(queue.lastQueued()->type(), int(ConfirmStateEventType));
    // The candidates are 2000, 9000, a null id and the given 3000; the newest wins, even though it
    // came from an event that was dropped.
    QCOMPARE(queue.lastQueued()->uuid(), timeUuid(9000));
    QCOMPARE(queue.current(), running);
    // The deletion may need a turn of the event loop, hence the retrying check.
    QTRY_VERIFY(!older && !newest && !local);
    running->finish();
    QCOMPARE(finishedEvent(finished, 1), running);
    delete running;
}

void TestSyncQueue::resetWhileConfirmingChangesNothing()
{
    YSyncEventQueue queue(nullptr);
    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    // A plain TestEvent is enough, as isConfirming() holds for it through its type.
    auto *confirm = new TestEvent(ConfirmStateEventType);
    queue.addEvent(confirm);
    auto *waiting = new TestEvent(3);
    queue.addEvent(waiting);
    QVERIFY(queue.isConfirming());
    queue.resetToConfirm(timeUuid(1000));
    QCOMPARE(queue.waitingCount(), 1);
    QCOMPARE(queue.lastQueued(), waiting);
    QVERIFY(reconciliationLog().isEmpty());
    confirm->finish();
    QCOMPARE(finishedEvent(finished, 1), confirm);
    delete confirm;
}

void TestSyncQueue::abortIdleAndBusy()
{
    YSyncEventQueue queue(nullptr);
    // With nothing running there is nothing to wait for, so the answer is true.
    QVERIFY(queue.abortCurrent());

    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    auto *slow = new TestEvent(12);
    slow->abortAnswer = false;
    queue.addEvent(slow);
    QPointer<TestEvent> waiting = new TestEvent(4);
    queue.addEvent(waiting);
    // The running event will still complete: the queue waits for it.
    QVERIFY(!queue.abortCurrent());
    // The waiting event is dropped even though the running one could not be aborted.
    QTRY_VERIFY(!waiting);
    QVERIFY(slow->isAborting());
    slow->finish();
    QCOMPARE(finishedEvent(finished, 1), slow);
    delete slow;
}

void TestSyncQueue::abortedEventIsDeletedOnlyLater()
{
    YSyncEventQueue queue(nullptr);
    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    QPointer<TestEvent> e = new TestEvent(4);
    queue.addEvent(e);
    // A stop from inside the event's own work: the event outlives the call.
    QVERIFY(queue.abortCurrent());
    QVERIFY(e);
    QVERIFY(!queue.isProcessing());
    // A completion that arrives after the abort must not be reported as a finished event.
    e->finish();
    QTRY_VERIFY(!e);
    QCOMPARE(finished.count(), 0);
}

void TestSyncQueue::recentDeleteEcho_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ignored");
    QTest::newRow("the folder itself") << "/s/a/b" << true;
    QTest::newRow("below it") << "/s/a/b/c.txt" << true;
    // The string starts with "/s/a/b" but goes on without a slash, so a bare prefix comparison
    // would wrongly ignore it.
    QTest::newRow("a sibling sharing the prefix") << "/s/a/bc" << false;
    QTest::newRow("elsewhere") << "/s/x" << false;
}

void TestSyncQueue::recentDeleteEcho()
{
    QFETCH(QString, path);
    QFETCH(bool, ignored);
    YSyncEventQueue queue(nullptr);
    QSignalSpy finished(&queue, &YSyncEventQueue::eventFinished);
    QVERIFY(!queue.ignoreLocalDelete(path));
    auto *remoteDelete = new TestEvent(DeletePathEventType);
    remoteDelete->deleted = QStringLiteral("/s/a/b");
    // A second event keeps the queue from running empty, which would drop the remembered path
    // before it is checked.
    auto *next = new TestEvent(4);
    queue.addEvent(remoteDelete);
    queue.addEvent(next);
    remoteDelete->finish();
    QCOMPARE(finishedEvent(finished, 1), remoteDelete);
    QCOMPARE(queue.ignoreLocalDelete(path), ignored);
    QCOMPARE(queue.isDeletingPath(path), ignored);
    // Once the queue runs empty the entry is gone.
    queue.pushNextEvent();
    next->finish();
    QCOMPARE(finishedEvent(finished, 2), next);
    QVERIFY(!queue.ignoreLocalDelete(path));
    delete remoteDelete;
    delete next;
}

// The waits and deferred completions need an event loop; this main supplies a QCoreApplication
// without any GUI.
QTEST_GUILESS_MAIN(TestSyncQueue)

#include "tst_syncqueue.moc"
