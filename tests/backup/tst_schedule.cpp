/*
 * Checks how weekly periods become points in time and how a worker acts on them.
 * WeekTime::resolve() places a single weekday and time, MountpointScheduler::occurrences() turns
 * periods into start and end pairs, and MountpointWorker::evaluateSchedule() compares those with
 * the time it is given and emits signals. The current time is passed in as an argument, so the
 * tests jump through a fixed week without waiting. State such as running, next, dirty and
 * lastEvaluation stays in the worker's scheduler between calls, so the order of the calls within a
 * test matters.
 */
#include "mountpointworker.h"
#include "yscheduler.h"

#include <QSignalSpy>
#include <QtTest>

using YScheduler::YSchedulerPeriod;

using Span = QPair<qint64, qint64>;

namespace {

// 2026-12-14 is a Monday; day 1..7 of that week at hh:mm, local time.
qint64 at(int day, int hour, int minute = 0, int weeks = 0)
{
    // Day 1 is the Monday itself, hence day - 1. at(1, 6, 0, 1) is 14 + 0 + 7, the 21st at 06:00.
    // Local time is used because the periods are meant in local time too.
    return QDateTime(QDate(2026, 12, 14).addDays(day - 1 + 7 * weeks), QTime(hour, minute), Qt::LocalTime)
        .toMSecsSinceEpoch();
}

// Full hours are enough for these tests. The end may lie on an earlier weekday than the start:
// period(5, 22, 1, 6) runs from Friday 22:00 to Monday 06:00.
YSchedulerPeriod period(int sd, int sh, int ed, int eh)
{
    return YSchedulerPeriod{{sd, sh, 0}, {ed, eh, 0}, -1};
}

} // namespace

// Each test has a worker of its own, so no schedule state passes from one test to the next.
class TestSchedule : public QObject
{
    Q_OBJECT

private slots:
    void resolve();
    void occurrences_data();
    void occurrences();
    void weekSpanningPeriodRuns();
    void throttleAndNewFolders();
    void twoPeriodsInTurn();
    void emptySetStopsEvaluation();
};

void TestSchedule::resolve()
{
    const QDateTime wednesday = QDateTime::fromMSecsSinceEpoch(at(3, 12));
    // The same weekday stays on the same date even when the time is over: 08:30 seen from
    // Wednesday 12:00 is still this Wednesday.
    QCOMPARE(YScheduler::WeekTime({3, 8, 30}).resolve(wednesday), QDateTime::fromMSecsSinceEpoch(at(3, 8, 30)));
    // Monday lies before Wednesday in the week, so it resolves to the coming Monday, the 21st.
    QCOMPARE(YScheduler::WeekTime({1, 6, 0}).resolve(wednesday), QDateTime::fromMSecsSinceEpoch(at(1, 6, 0, 1)));
    QVERIFY(!YScheduler::WeekTime({8, 6, 0}).resolve(wednesday).isValid());
}

void TestSchedule::occurrences_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<YSchedulerPeriod>("p");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::newRow("running now") << at(3, 12) << period(3, 10, 3, 14) << at(3, 10) << at(3, 14);
    // At 12:00 the period from 8 to 10 is over, so both ends move a week ahead to the 23rd.
    QTest::newRow("over today: next week") << at(3, 12) << period(3, 8, 3, 10) << at(3, 8, 0, 1) << at(3, 10, 0, 1);
    QTest::newRow("later today") << at(3, 12) << period(3, 14, 3, 16) << at(3, 14) << at(3, 16);
    QTest::newRow("later this week") << at(3, 12) << period(5, 9, 5, 17) << at(5, 9) << at(5, 17);
    QTest::newRow("spanning, before it") << at(5, 21) << period(5, 22, 1, 6) << at(5, 22) << at(1, 6, 0, 1);
    QTest::newRow("spanning, on Saturday") << at(6, 10) << period(5, 22, 1, 6) << at(5, 22) << at(1, 6, 0, 1);
    QTest::newRow("spanning, on Sunday") << at(7, 23) << period(5, 22, 1, 6) << at(5, 22) << at(1, 6, 0, 1);
    // On Monday the 21st at 05:00 the period that began on Friday the 18th still counts. Resolving
    // Friday from here would give the 25th and lose the running weekend.
    QTest::newRow("spanning, Monday before end") << at(1, 5, 0, 1) << period(5, 22, 1, 6) << at(5, 22) << at(1, 6, 0, 1);
    // The end does not belong to the period: at 06:00 sharp the result is already the 25th at
    // 22:00 to the 28th at 06:00.
    QTest::newRow("spanning, at its end") << at(1, 6, 0, 1) << period(5, 22, 1, 6) << at(5, 22, 0, 1) << at(1, 6, 0, 2);
}

void TestSchedule::occurrences()
{
    QFETCH(qint64, now);
    QFETCH(YSchedulerPeriod, p);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    // The second period starts on day 9 and goes along in every row, so the size of 1 shows that
    // it was left out without disturbing the first.
    const auto list = MountpointScheduler::occurrences(now, {p, period(9, 0, 1, 0)});
    QCOMPARE(list.size(), 1); // a day outside 1..7 is never placed
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(list.first().first), QDateTime::fromMSecsSinceEpoch(start));
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(list.first().second), QDateTime::fromMSecsSinceEpoch(end));
}

void TestSchedule::weekSpanningPeriodRuns()
{
    MountpointWorker worker;
    QSignalSpy started(&worker, &MountpointWorker::schedule_started);
    QSignalSpy stopped(&worker, &MountpointWorker::schedule_stopped);
    QSignalSpy next(&worker, &MountpointWorker::next_schedule);
    worker.scheduler().setPeriods({period(5, 22, 1, 6)});

    worker.evaluateSchedule(at(5, 21));
    QCOMPARE(next.size(), 1);
    QCOMPARE(next.last().at(0).value<Span>(), qMakePair(at(5, 22), at(1, 6, 0, 1)));
    QCOMPARE(next.last().at(1).toBool(), false);
    QCOMPARE(started.size(), 0);

    // The start does belong to the period: the evaluation at 22:00 sharp sets it running.
    worker.evaluateSchedule(at(5, 22));
    QCOMPARE(started.size(), 1);
    QVERIFY(worker.scheduler().running);

    // Recomputed during the weekend (a folder started, an update asked for):
    // the period goes on running.
    for (qint64 now : {at(6, 3), at(7, 12), at(1, 5, 59, 1)}) {
        // Asks for the recomputation. The chosen times are hours apart, so the 5 s throttle plays
        // no part here.
        worker.scheduler().dirty = true;
        worker.evaluateSchedule(now);
        QVERIFY(worker.scheduler().running);
        QCOMPARE(stopped.size(), 0);
    }

    worker.evaluateSchedule(at(1, 6, 0, 1));
    QCOMPARE(stopped.size(), 1);
    QVERIFY(!worker.scheduler().running);
    // When a period ends, next already holds the following occurrence, one week later.
    QCOMPARE(worker.scheduler().next, qMakePair(at(5, 22, 0, 1), at(1, 6, 0, 2)));

    // Started on the Saturday: it runs at once.
    MountpointWorker late;
    QSignalSpy lateStarted(&late, &MountpointWorker::schedule_started);
    late.scheduler().setPeriods({period(5, 22, 1, 6)});
    late.evaluateSchedule(at(6, 10));
    QVERIFY(lateStarted.size() >= 1);
    QVERIFY(late.scheduler().running);
}

void TestSchedule::throttleAndNewFolders()
{
    MountpointWorker worker;
    QSignalSpy started(&worker, &MountpointWorker::schedule_started);
    QSignalSpy stopped(&worker, &MountpointWorker::schedule_stopped);
    worker.scheduler().setPeriods({period(3, 10, 3, 14)});
    worker.scheduler().items.insert(1, std::make_shared<MountpointScheduler::Item>());

    // Entering the first period: once on entering, once for the unmarked folder.
    worker.evaluateSchedule(at(3, 12));
    QCOMPARE(started.size(), 2);
    // The mark is what keeps a folder from being announced again at the next evaluation.
    QVERIFY(worker.scheduler().items.value(1)->started);

    // A folder joins; within 5 s nothing is evaluated.
    worker.scheduler().items.insert(2, std::make_shared<MountpointScheduler::Item>());
    worker.evaluateSchedule(at(3, 12) + 3000);
    QCOMPARE(started.size(), 2);
    // Exactly 5 s after 12:00 counts as long enough. The refused call at 12:00:03 did not move the
    // starting point, or only 2 s would have passed. The one new signal is for folder 2.
    worker.evaluateSchedule(at(3, 12) + 5000);
    QCOMPARE(started.size(), 3);

    // A clock that went back is not a reason to skip the throttle.
    worker.evaluateSchedule(at(3, 12) - 60000);
    // The previous evaluation was at 12:00:05, so the difference is -65 s. With the old value
    // kept, a plain test for less than 5 s would hold until 12:00:10.
    QCOMPARE(worker.scheduler().lastEvaluation, at(3, 12) - 60000);

    worker.evaluateSchedule(at(3, 14));
    QCOMPARE(stopped.size(), 1);
}

void TestSchedule::twoPeriodsInTurn()
{
    MountpointWorker worker;
    QSignalSpy next(&worker, &MountpointWorker::next_schedule);
    // Given with Thursday before Tuesday on purpose: the nearest period has to come first, not the
    // first in the list.
    worker.scheduler().setPeriods({period(4, 8, 4, 9), period(2, 8, 2, 9)});
    worker.evaluateSchedule(at(1, 12));
    QCOMPARE(next.last().at(0).value<Span>(), qMakePair(at(2, 8), at(2, 9)));
    worker.evaluateSchedule(at(2, 8));
    QVERIFY(worker.scheduler().running);
    worker.evaluateSchedule(at(2, 9));
    QVERIFY(!worker.scheduler().running);
    QCOMPARE(next.last().at(0).value<Span>(), qMakePair(at(4, 8), at(4, 9)));
}

void TestSchedule::emptySetStopsEvaluation()
{
    MountpointWorker worker;
    QSignalSpy started(&worker, &MountpointWorker::schedule_started);
    QSignalSpy stopped(&worker, &MountpointWorker::schedule_stopped);
    QSignalSpy next(&worker, &MountpointWorker::next_schedule);
    worker.scheduler().setPeriods({period(3, 10, 3, 14)});
    worker.evaluateSchedule(at(3, 12));
    QCOMPARE(started.size(), 1);
    worker.scheduler().setPeriods({});
    // Counted after setPeriods(), so that just the two evaluations below are measured.
    const int nexts = next.size();
    worker.evaluateSchedule(at(3, 13));
    worker.evaluateSchedule(at(3, 15));
    // The two calls lie before and after the old end at 14:00. The period that was running when
    // the set was emptied gives no stop signal.
    QCOMPARE(stopped.size(), 0);
    QCOMPARE(next.size(), nexts);
}

QTEST_GUILESS_MAIN(TestSchedule)
#include "tst_schedule.moc"
