// How the full reconciliation runs its internal events: one at a time in the
// order given, skipping those no longer needed, counting the rest, ignoring
// reports from any event but the running one, and ending exactly once, also
// when it is aborted while an event runs that stops at once or that still
// has to report back. Small stand-in events go through the real run loop.

#include "capturedlog.h"
#include "clock.h"
#include "yconfirmstateevent.h"
#include "yftplists.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace YSync;

namespace {

// An internal event whose behaviour the test chooses. "ok" and "fail" end
// on their own once started, "skip" is no longer needed when its turn
// comes, "manual" ends when the test says so.
class StandIn : public YAbstractEvent
{
    Q_OBJECT

public:
    StandIn(const QString &name, const QString &kind, QStringList *started)
        : YAbstractEvent(QStringLiteral("StandIn")), m_name(name), m_kind(kind), m_started(started)
    {
    }

    bool start() override
    {
        if (isStarted())
            return false;
        setStarted();
        m_started->append(m_name);
        if (m_kind != QLatin1String("manual"))
            completeLater();
        return true;
    }
    bool abortEvent() override
    {
        m_aborting = true;
        m_aborted = true;
        ++aborts;
        return stopsAtOnce;
    }
    QString description() const override { return m_name; }
    int type() const override { return EmptyEventType; }
    bool verify() override { return m_kind != QLatin1String("skip"); }
    bool isLocal() const override { return true; }
    YUuid uuid() const override { return YUuid(); }
    bool succeeded() const override { return m_kind != QLatin1String("fail"); }

    // Reports its end (again, if the test wants).
    void report() { emit eventCompleted(); }

    bool stopsAtOnce = true;
    int aborts = 0;

private:
    QString m_name;
    QString m_kind;
    QStringList *m_started;
};

// "a:ok,b:skip" -> stand-ins named a and b.
QList<StandIn *> standIns(const QString &plan, QStringList *started)
{
    QList<StandIn *> out;
    for (const QString &item : plan.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out << new StandIn(item.section(QLatin1Char(':'), 0, 0), item.section(QLatin1Char(':'), 1), started);
    return out;
}

QList<YAbstractEvent *> asEvents(const QList<StandIn *> &events)
{
    return QList<YAbstractEvent *>(events.cbegin(), events.cend());
}

QList<QPointer<StandIn>> guarded(const QList<StandIn *> &events)
{
    QList<QPointer<StandIn>> out;
    for (StandIn *e : events)
        out << QPointer<StandIn>(e);
    return out;
}

bool allGone(const QList<QPointer<StandIn>> &events)
{
    for (const auto &e : events) {
        if (e)
            return false;
    }
    return true;
}

// Lets queued calls, timers of a few nominal seconds and deferred deletes pass.
void settle()
{
    QTest::qWait(yclock::realMs(3000) + 100);
}

} // namespace

class TestReconcileRun : public QObject
{
    Q_OBJECT

private slots:
    void runsInOrderAndCounts_data();
    void runsInOrderAndCounts();
    void reportOutOfTurnChangesNothing_data();
    void reportOutOfTurnChangesNothing();
    void abortEndsOnce_data();
    void abortEndsOnce();
    void lateAnswersAfterAbortStartNothing();
};

void TestReconcileRun::runsInOrderAndCounts_data()
{
    QTest::addColumn<QString>("events");
    QTest::addColumn<QStringList>("expectedStarts");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("errors");
    QTest::newRow("all well") << "a:ok,b:ok,c:ok" << QStringList{"a", "b", "c"} << 3LL << 3LL << 0LL;
    QTest::newRow("the second fails, the third still runs")
        << "a:ok,b:fail,c:ok" << QStringList{"a", "b", "c"} << 3LL << 2LL << 1LL;
    QTest::newRow("the first is no longer needed") << "a:skip,b:ok,c:ok" << QStringList{"b", "c"} << 2LL << 2LL << 0LL;
    QTest::newRow("the last is no longer needed") << "a:ok,b:skip" << QStringList{"a"} << 1LL << 1LL << 0LL;
    QTest::newRow("none is needed any more") << "a:skip,b:skip" << QStringList{} << 0LL << 0LL << 0LL;
}

void TestReconcileRun::runsInOrderAndCounts()
{
    QFETCH(QString, events);
    QFETCH(QStringList, expectedStarts);
    QFETCH(qint64, total);
    QFETCH(qint64, done);
    QFETCH(qint64, errors);
    CapturedLog log;
    QStringList started;
    auto *conf = new YConfirmStateEvent(YUuid());
    QSignalSpy completed(conf, &YAbstractEvent::eventCompleted);
    const QList<StandIn *> made = standIns(events, &started);
    const auto watched = guarded(made);
    conf->runEvents(asEvents(made));
    // Nothing starts inside the call that hands the work over.
    QVERIFY(started.isEmpty());

    QTRY_COMPARE(completed.count(), 1);
    settle();
    QCOMPARE(completed.count(), 1);
    QCOMPARE(started, expectedStarts);
    QCOMPARE(conf->totalCount(), total);
    QCOMPARE(conf->doneCount(), done);
    QCOMPARE(conf->errorCount(), errors);
    QCOMPARE(conf->succeeded(), errors == 0);
    // Every event, run or skipped, is gone once it is over.
    QVERIFY(allGone(watched));
    // A skipped event lowers the total before the next one is announced.
    if (events.startsWith(QLatin1String("a:skip,b:ok")))
        QVERIFY(log.contains(QStringLiteral("Starting 1 / 2 - b")));
    delete conf;
}

void TestReconcileRun::reportOutOfTurnChangesNothing_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("key");
    QTest::newRow("while another event runs") << "running" << "sync.unhandled.return.withcurrent";
    QTest::newRow("while an abort waits for the running event") << "aborting" << "sync.unhandled.return.withcurrent";
    QTest::newRow("after the end") << "ended" << "sync.unhandled.return [";
}

// A stand-in still wired to the reconciliation after its turn (a report that
// arrives late) reports its end: it is logged under the error hub's key and
// changes no count, starts nothing and ends nothing.
void TestReconcileRun::reportOutOfTurnChangesNothing()
{
    QFETCH(QString, when);
    QFETCH(QString, key);
    CapturedLog log;
    QStringList started;
    auto *conf = new YConfirmStateEvent(YUuid());
    QSignalSpy completed(conf, &YAbstractEvent::eventCompleted);
    const QList<StandIn *> made = standIns(QStringLiteral("a:manual,b:ok"), &started);
    QPointer<StandIn> a(made.at(0));
    a->stopsAtOnce = false;
    StandIn late(QStringLiteral("late"), QStringLiteral("manual"), &started);
    connect(&late, &YAbstractEvent::eventCompleted, conf, &YConfirmStateEvent::internalEventCompleted);
    conf->runEvents(asEvents(made));
    QTRY_COMPARE(started, QStringList{"a"});

    if (when == QLatin1String("aborting"))
        QVERIFY(!conf->abortEvent());
    if (when == QLatin1String("ended")) {
        a->report();
        QTRY_COMPARE(completed.count(), 1);
    }
    const qint64 done = conf->doneCount();
    late.report();
    settle();
    QVERIFY2(log.contains(key), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(log.contains(QStringLiteral("\"message\":\"late\"")));
    QCOMPARE(conf->doneCount(), done);
    QCOMPARE(conf->errorCount(), 0LL);
    QCOMPARE(completed.count(), when == QLatin1String("ended") ? 1 : 0);

    if (when != QLatin1String("ended")) {
        QVERIFY(log.contains(QStringLiteral("\"additional\":\"a\"")));
        QCOMPARE(started, QStringList{"a"});
        // The running event's own report goes on as usual.
        a->report();
        QTRY_COMPARE(completed.count(), 1);
        settle();
        QCOMPARE(completed.count(), 1);
        QCOMPARE(started, when == QLatin1String("aborting") ? QStringList{"a"} : (QStringList{"a", "b"}));
    }
    QVERIFY(!a);
    delete conf;
}

void TestReconcileRun::abortEndsOnce_data()
{
    QTest::addColumn<bool>("whileRunning");
    QTest::addColumn<bool>("runningStopsAtOnce");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<int>("completions");
    // Nothing runs yet: the reconciliation stops at once, and its owner
    // deletes it without waiting.
    QTest::newRow("before the first event starts") << false << false << true << 0;
    // The running event still reports back: the reconciliation ends then, once.
    QTest::newRow("the running event will still end") << true << false << false << 1;
    // The running event stops and never reports back: nothing waits for it.
    QTest::newRow("the running event stops at once") << true << true << true << 0;
}

void TestReconcileRun::abortEndsOnce()
{
    QFETCH(bool, whileRunning);
    QFETCH(bool, runningStopsAtOnce);
    QFETCH(bool, answer);
    QFETCH(int, completions);
    QStringList started;
    auto *conf = new YConfirmStateEvent(YUuid());
    QSignalSpy completed(conf, &YAbstractEvent::eventCompleted);
    const QList<StandIn *> made = standIns(QStringLiteral("a:manual,b:ok,c:ok"), &started);
    const auto watched = guarded(made);
    made.at(0)->stopsAtOnce = runningStopsAtOnce;
    conf->runEvents(asEvents(made));
    if (whileRunning)
        QTRY_COMPARE(started, QStringList{"a"});

    QCOMPARE(conf->abortEvent(), answer);
    // What has not started is gone at once.
    QVERIFY(!watched.at(1) && !watched.at(2));
    if (whileRunning)
        QCOMPARE(watched.at(0)->aborts, 1);
    if (watched.at(0) && !watched.at(0)->stopsAtOnce && whileRunning)
        watched.at(0)->report();
    settle();
    QCOMPARE(completed.count(), completions);
    QCOMPARE(started, whileRunning ? QStringList{"a"} : QStringList{});
    // Nothing is left running or held.
    QVERIFY(allGone(watched));
    QVERIFY(conf->description().startsWith(QLatin1String("CONF")));
    delete conf;
}

// Answers that were on their way when the abort came (the share list, the
// end of the listing) go no further: no listing is asked for, nothing is
// compared or run, and the reconciliation, already stopped, does not end a
// second time. It holds no sync here, so going on would not get far.
void TestReconcileRun::lateAnswersAfterAbortStartNothing()
{
    auto *conf = new YConfirmStateEvent(YUuid());
    QSignalSpy completed(conf, &YAbstractEvent::eventCompleted);
    QVERIFY(conf->abortEvent());
    conf->sharegetresult(std::make_shared<Yftp::SharedFolderList>(QStringLiteral("alice")), Error());
    conf->fileListingCompleted(true);
    settle();
    QCOMPARE(completed.count(), 0);
    QCOMPARE(conf->totalCount(), 0LL);
    delete conf;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    yclock::ScopedClock clock(20.0);
    TestReconcileRun test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reconcilerun.moc"
