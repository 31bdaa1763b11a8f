/*
 * Checks how reports about files, keyed by path, and about groups of requests, keyed by tag,
 * become signals. Most tests drive an uploadobserver directly on the test thread and read the
 * result through signal spies, so a signal is recorded before the call returns, except for merged
 * progress, which waits for the event loop. Two tests move the engine to a worker thread and
 * listen through an observer instead. Those need a fixed order: start the thread, move the engine,
 * publish it with set_global, then create the observer. Teardown drops the observer and the global
 * engine before the thread stops.
 */
#include "uploadobserver.h"

#include "capturedlog.h"
#include "servicethread.h"
#include "signallog.h"

#include <QSignalSpy>
#include <QtTest>

using namespace yupl;

class TestUploadObserver : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test. Queued signals can carry custom argument types
    // such as Count and Action only once the meta type system knows them.
    void initTestCase() { register_meta_types(); }
    void observeAndUpdate();
    void twoTagsComplete();
    void failedTagAndUnknownTag();
    void removeLastFileEmitsCounts();
    void progressWithinAnActionIsMerged();
    void callbacksRunOnConsumerThread();
    void consumerIsSentOnlyWhatItFollows();
    void observerWithoutEngineIsInert();
};

void TestUploadObserver::observeAndUpdate()
{
    uploadobserver obs;
    QSignalSpy added(&obs, &uploadobserver::added);
    QSignalSpy updated(&obs, &uploadobserver::updated);
    CapturedLog log;

    obs.observe("/a", Queued, 1000);
    obs.observe("/a", Checksumming, 1000);
    QCOMPARE(added.count(), 1);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.last().at(2).toLongLong(), 0);
    QVERIFY(!log.contains("size-update"));

    // The logged difference is the old size minus the new one, 1000 - 1200 = -200, so growth shows
    // as a negative number.
    obs.observe("/a", Checksumming, 1200);
    QVERIFY(log.contains("size-update -200bytes for [/a]"));
    QCOMPARE(obs.observation("/a")->total, qint64(1200));

    obs.update("/a", Uploading, 500, 1200);
    obs.update("/a", Uploading, 100, 1200); // progress going back: ignored
    QCOMPARE(obs.observation("/a")->completed, qint64(500));
    // A change of action is taken even with a lower amount, here 100 after 500, and it is
    // signalled before update returns, so no wait is needed.
    const int before = updated.count();
    obs.update("/a", Waiting, 100, 1200); // a new action is taken
    QCOMPARE(updated.count(), before + 1);
    QCOMPARE(obs.observation("/a")->action, Waiting);

    // An update does not create an entry: the path has to be observed first. The added count of 2
    // further down would be 3 otherwise.
    obs.update("/nope", Uploading, 1, 2);
    QVERIFY(log.contains("invalid update [/nope]"));

    // A path observed again after its removal gets a new number.
    const int firstId = added.first().at(0).toInt();
    obs.remove("/a");
    obs.observe("/a", Queued, 1);
    QCOMPARE(added.count(), 2);
    QVERIFY(added.last().at(0).toInt() != firstId);
}

void TestUploadObserver::twoTagsComplete()
{
    uploadobserver obs;
    obs.tag_add(1, Count(1, 10));
    obs.tag_add(2, Count(1, 20));
    QSignalSpy done(&obs, &uploadobserver::completed);
    QSignalSpy doneTag(&obs, &uploadobserver::completed_tag);
    QSignalSpy counts(&obs, &uploadobserver::counts);

    // Finishing tag 1 leaves tag 2 open, so the overall counts stand at (1, 10) of (2, 30), the
    // total being the sum over both tags.
    obs.tag_complete(1, Count(1, 10));
    QCOMPARE(doneTag.count(), 1);
    QCOMPARE(doneTag.last().at(0).toInt(), 1);
    QCOMPARE(doneTag.last().at(1).value<Count>(), Count(1, 10));
    QCOMPARE(done.count(), 0);
    QCOMPARE(counts.last().at(0).value<Count>(), Count(1, 10));
    QCOMPARE(counts.last().at(1).value<Count>(), Count(2, 30));

    // Created this late so that it records the last completion alone. The closing counts carry the
    // reset to zero, so a listener has to take the final totals from the argument of completed,
    // (2, 30).
    SignalLog order(&obs);
    obs.tag_complete(2, Count(1, 20));
    QCOMPARE(order.names, QStringList({"counts", "tags", "tags", "completed_tag", "completed", "counts"}));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.last().at(0).value<Count>(), Count(2, 30));
    QCOMPARE(counts.last().at(0).value<Count>(), Count());
    QCOMPARE(counts.last().at(1).value<Count>(), Count());
    // Every tag counts from zero again.
    QCOMPARE(obs.tag_counts(1).second, Count());
    QCOMPARE(obs.tag_counts(2).first, Count());
}

void TestUploadObserver::failedTagAndUnknownTag()
{
    uploadobserver obs;
    QSignalSpy done(&obs, &uploadobserver::completed);
    QSignalSpy doneTag(&obs, &uploadobserver::completed_tag);
    QSignalSpy tags(&obs, &uploadobserver::tags);

    // A tag never added completes at once, with nothing counted.
    obs.tag_complete(9, Count(1, 5));
    QCOMPARE(doneTag.count(), 1);
    QCOMPARE(doneTag.last().at(1).value<Count>(), Count());
    QCOMPARE(tags.last().at(1).value<Count>(), Count());
    QCOMPARE(done.count(), 0);

    obs.tag_add(1, Count(1, 10));
    obs.tag_add(2, Count(1, 20));
    // This lowers the total of tag 1 from (1, 10) to zero and emits no completed_tag. Tag 1 then
    // no longer holds back the whole, so completing tag 2 is enough to finish, with (1, 20) and
    // not (2, 30).
    obs.tag_remove(1, Count(1, 10)); // its only request failed
    QCOMPARE(obs.tag_counts(1).second, Count());
    QCOMPARE(doneTag.count(), 1);
    QCOMPARE(done.count(), 0);
    obs.tag_complete(2, Count(1, 20));
    QCOMPARE(doneTag.count(), 2);
    QCOMPARE(doneTag.last().at(0).toInt(), 2);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.last().at(0).value<Count>(), Count(1, 20));
}

void TestUploadObserver::removeLastFileEmitsCounts()
{
    uploadobserver obs;
    obs.tag_add(1, Count(2, 10));
    obs.observe("/a", Queued, 5);
    SignalLog order(&obs);
    // The counts go out although the removal changed nothing in tag 1, which still has open work.
    // Removing a path that is no longer known emits nothing, so a second call does no harm.
    obs.remove("/a");
    QCOMPARE(order.names, QStringList({"removed", "counts"}));
    order.names.clear();
    obs.remove("/a");
    QVERIFY(order.names.isEmpty());
}

void TestUploadObserver::progressWithinAnActionIsMerged()
{
    uploadobserver obs;
    obs.tag_add(1, Count(2, 10));
    obs.observe("/a", Allocating, 5);
    obs.observe("/b", Allocating, 5);
    SignalLog order(&obs);
    QSignalSpy updated(&obs, &uploadobserver::updated);

    // Steps of one action within the interval wait; a new action goes at once.
    obs.update("/a", Allocating, 5, 5);
    obs.update("/b", Allocating, 5, 5);
    QCOMPARE(updated.count(), 0);
    // The Allocating step of /a that was still waiting is overtaken by the new action: one signal
    // goes out for the file, not two.
    obs.update("/a", Uploading, 0, 5);
    QCOMPARE(updated.count(), 1);
    obs.update("/a", Uploading, 3, 5);
    QCOMPARE(updated.count(), 1);
    // The stored observation is current right after update, even while the signal for it waits. A
    // listener can therefore lag behind what observation returns.
    QCOMPARE(obs.observation("/a")->completed, qint64(3));

    // A file that leaves has nothing more sent; the other's last step comes
    // once the interval is up, once.
    obs.remove("/a");
    // Waiting at the removal were Uploading 3 of 5 for /a and Allocating 5 of 5 for /b. The first
    // is dropped, so the count goes from 1 to 2, not 3.
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, 5000);
    QCOMPARE(updated.last().at(1).value<Action>(), Allocating);
    QCOMPARE(updated.last().at(2).toLongLong(), 5);
    // Three more intervals show that a step already sent is not repeated.
    QTest::qWait(3 * uploadobserver::ProgressEveryMs);
    QCOMPARE(updated.count(), 2);

    // Counts that did not change are sent once (a removal sends them still).
    order.names.clear();
    obs.tag_complete(1, Count(1, 5));
    QCOMPARE(order.names.count("counts"), 1);
    obs.remove("/b");
    QCOMPARE(order.names.count("counts"), 2);
}

void TestUploadObserver::callbacksRunOnConsumerThread()
{
    ServiceThread thread(QStringLiteral("upload-test"));
    thread.start();
    auto engine = std::make_shared<uploadobserver>();
    engine->moveToThread(&thread);
    uploadobserver::set_global(engine);

    QThread *const consumer = QThread::currentThread();
    // Each callback ands its own check into this flag, so a single call on the wrong thread leaves
    // it false to the end.
    bool allOnConsumer = true;
    QStringList seen;
    QList<tag_t> completedTags;
    auto obs = observer::create();
    QVERIFY(obs->is_connected());
    obs->on_added([&](upload_id_t, QString path, Action action, qint64 size) {
           allOnConsumer &= QThread::currentThread() == consumer;
           seen << QStringLiteral("added %1 %2 %3").arg(path).arg(action).arg(size);
       })
        ->on_updated([&](upload_id_t, Action action, qint64 done, qint64 total) {
            allOnConsumer &= QThread::currentThread() == consumer;
            seen << QStringLiteral("updated %1 %2/%3").arg(action).arg(done).arg(total);
        })
        ->on_removed([&](upload_id_t) {
            allOnConsumer &= QThread::currentThread() == consumer;
            seen << QStringLiteral("removed");
        })
        ->on_tags([&](tag_t t, Count done, Count total) {
            allOnConsumer &= QThread::currentThread() == consumer;
            seen << QStringLiteral("tag %1 %2/%3").arg(t).arg(done.files).arg(total.files);
        })
        ->on_counts([&](Count, Count) { allOnConsumer &= QThread::currentThread() == consumer; });
    // Passing this as the context ties the lambda to the thread of the test object, which is the
    // consumer thread.
    connect(obs.get(), &observer::completed, this, [&](tag_t t, Count) {
        allOnConsumer &= QThread::currentThread() == consumer;
        completedTags << t;
    });

    // Called from another thread, this is queued, and the five calls run in one go on the engine's
    // thread. A raw pointer is enough because the local shared pointer keeps the engine alive
    // until the end of the test.
    QMetaObject::invokeMethod(engine.get(), [e = engine.get()] {
        e->tag_add(5, Count(1, 100));
        e->observe("/x", Queued, 100);
        e->update("/x", Uploading, 50, 100);
        e->tag_complete(5, Count(1, 100));
        e->remove("/x");
    });
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 6, 5000);
    // Queued prints as 1 and Uploading as 6. Tag 5 shows up three times: added with 0 of 1,
    // complete with 1 of 1, then reset to 0 of 0 because it was the last open tag.
    QCOMPARE(seen, QStringList({"tag 5 0/1", "added /x 1 100", "updated 6 50/100", "tag 5 1/1", "tag 5 0/0", "removed"}));
    QTRY_COMPARE_WITH_TIMEOUT(completedTags, QList<tag_t>({5}), 5000);
    QVERIFY(allOnConsumer);

    // After the consumer lets go, nothing reaches it.
    obs.reset();
    // The blocking call returns after tag_add has run, so anything sent to the old consumer would
    // already be in this thread's queue, and processEvents would deliver it before the size is
    // compared.
    QMetaObject::invokeMethod(engine.get(), [e = engine.get()] { e->tag_add(6, Count(1, 1)); }, Qt::BlockingQueuedConnection);
    QCoreApplication::processEvents();
    QCOMPARE(seen.size(), 6);

    uploadobserver::set_global(nullptr);
    // A QObject can be pushed to another thread only from the one it lives in, so the move runs on
    // the engine's thread. Blocking makes sure it is done before that thread stops.
    QMetaObject::invokeMethod(engine.get(), [e = engine.get()] { e->moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
    thread.stop(5000);
}

namespace {

// Counts the queued calls that reach an object.
class QueuedCalls : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Qt delivers a queued signal or invocation as a MetaCall event, so one event stands for
        // one call across threads. Returning false lets the event go on to the object.
        if (event->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
};

} // namespace

void TestUploadObserver::consumerIsSentOnlyWhatItFollows()
{
    // A consumer that follows the tags alone (as the backup folders do) is
    // not sent every step of every file.
    ServiceThread thread(QStringLiteral("upload-test"));
    thread.start();
    auto engine = std::make_shared<uploadobserver>();
    engine->moveToThread(&thread);
    uploadobserver::set_global(engine);

    auto obs = observer::create();
    QueuedCalls calls;
    obs->installEventFilter(&calls);
    QStringList tags;
    obs->on_tags([&](tag_t t, Count done, Count total) {
        tags << QStringLiteral("tag %1 %2/%3").arg(t).arg(done.files).arg(total.files);
    });
    int completed = 0;
    connect(obs.get(), &observer::completed, this, [&](tag_t, Count) { ++completed; });

    QMetaObject::invokeMethod(engine.get(), [e = engine.get()] {
        e->tag_add(5, Count(1, 100));
        e->observe("/x", Queued, 100);
        for (int step = 1; step <= 10; ++step)
            e->update("/x", Uploading, step * 10, 100);
        e->tag_complete(5, Count(1, 100));
        e->remove("/x");
    });
    QTRY_COMPARE_WITH_TIMEOUT(completed, 1, 5000);
    QCoreApplication::processEvents();
    QCOMPARE(tags, QStringList({"tag 5 0/1", "tag 5 1/1", "tag 5 0/0"}));
    // Three tag calls and one completed make 4. A call for added, updated, removed or counts would
    // raise the number even if the observer ignored it on arrival, so the choice has to be made on
    // the sending side.
    QCOMPARE(calls.count, tags.size() + completed);

    obs.reset();
    uploadobserver::set_global(nullptr);
    QMetaObject::invokeMethod(engine.get(), [e = engine.get()] { e->moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
    thread.stop(5000);
}

void TestUploadObserver::observerWithoutEngineIsInert()
{
    // Clearing the global engine first keeps the test independent of those run before it. The
    // observer then still accepts a callback and returns itself, so chained calls work without an
    // engine.
    uploadobserver::set_global(nullptr);
    auto obs = observer::create();
    QVERIFY(!obs->is_connected());
    QCOMPARE(obs->set_callback(observer::RemovedFn()).get(), obs.get());
}

// Timers and queued calls need an application object but no GUI. The moc include that follows is
// needed because a Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUploadObserver)
#include "tst_uploadobserver.moc"
