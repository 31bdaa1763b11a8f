/*
 * Exercises the process-wide yclock clock: its readings, the turning of nominal waits into real
 * ones, stopwatches and timers. Most tests install a ScopedClock for the length of a block; the
 * free yclock functions answer from it until the block ends and the clock before it takes over
 * again. Since one clock serves the whole process, installs have to nest, the innermost ending
 * first. Real time goes on while a test runs, so most readings are compared with slack, while pure
 * conversions are compared exactly.
 */
#include "clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

// Qt Test runs the private slots in the order declared here. A slot ending in _data fills the
// table of rows for the slot of the same name, which then runs once per row.
class TestClock : public QObject
{
    Q_OBJECT

private slots:
    void realClockIsTheSystemsTime();
    void realWaitsOfNominalOnes_data();
    void realWaitsOfNominalOnes();
    void scaledWaitsAndTimesAgree();
    void advanceMovesEveryReading();
    void nestedClocksNeverTurnTimeBack();
    void stopwatchStates();
    void limitsOnRealWorkStayReal();
    void timersTakeNominalIntervals();
    void readersRaceInstallsSafely();
};

void TestClock::realClockIsTheSystemsTime()
{
    QVERIFY(qAbs(yclock::nowMs() - QDateTime::currentMSecsSinceEpoch()) < 1000);
    QCOMPARE(yclock::nowSecs(), yclock::nowMs() / 1000);
    QVERIFY(qAbs(yclock::now().toMSecsSinceEpoch() - yclock::nowMs()) < 1000);
    QCOMPARE(yclock::nowUtc().timeSpec(), Qt::UTC);
    QCOMPARE(yclock::realMs(1500), 1500);
    QCOMPARE(yclock::realMs(0), 0);
    QCOMPARE(yclock::realMs(-20), 0);
    // The result has to fit an int, so a huge nominal wait is capped instead of wrapping round.
    QCOMPARE(yclock::realMs(std::numeric_limits<qint64>::max()), std::numeric_limits<int>::max());
}

void TestClock::realWaitsOfNominalOnes_data()
{
    QTest::addColumn<double>("factor");
    QTest::addColumn<qint64>("nominal");
    QTest::addColumn<int>("real");
    QTest::newRow("100x second") << 100.0 << qint64(1000) << 10;
    // 10 / 3 is 3.33 and becomes 4: rounding up keeps a wait from ending before its nominal time
    // is over.
    QTest::newRow("rounded up") << 3.0 << qint64(10) << 4;
    // 1 / 100 also rounds up. A result of 0 would turn a short wait into none at all.
    QTest::newRow("never below 1 ms") << 100.0 << qint64(1) << 1;
    QTest::newRow("zero stays zero") << 100.0 << qint64(0) << 0;
    QTest::newRow("negative is zero") << 100.0 << qint64(-5) << 0;
    QTest::newRow("slower than real") << 0.5 << qint64(100) << 200;
    // A quarter of the qint64 maximum divided by 0.5 still fits a qint64 but is far beyond int, so
    // this row reaches the cap and not an overflow of the input.
    QTest::newRow("capped at int") << 0.5 << std::numeric_limits<qint64>::max() / 4 << std::numeric_limits<int>::max();
    // A factor of 0 cannot be divided by. It and negative factors count as 1, so 250 stays 250.
    QTest::newRow("bad factor means real time") << 0.0 << qint64(250) << 250;
    QTest::newRow("negative factor means real time") << -3.0 << qint64(250) << 250;
}

void TestClock::realWaitsOfNominalOnes()
{
    QFETCH(double, factor);
    QFETCH(qint64, nominal);
    QFETCH(int, real);
    yclock::ScopedClock clock(factor);
    // Asked both ways, to show that the free function answers from the clock just installed.
    QCOMPARE(yclock::realMs(nominal), real);
    QCOMPARE(clock.clock().realMs(nominal), real);
}

// A wait of nominal time and the time measured across it agree: a 2 s
// single shot at 100x lasts about 20 real ms, and the process clock says at
// least 2 s went by.
void TestClock::scaledWaitsAndTimesAgree()
{
    yclock::ScopedClock clock(100.0);
    yclock::Stopwatch nominal;
    nominal.start();
    const qint64 wallBefore = yclock::nowMs();
    QElapsedTimer real;
    real.start();
    bool fired = false;
    // Stays at -1 if the callback never runs. The reading is taken inside the callback, so time
    // spent after it fired is not counted.
    qint64 seen = -1;
    QObject context;
    yclock::singleShot(2000, &context, [&] {
        fired = true;
        seen = nominal.elapsed();
    });
    // The time-out is real time: a shot that ignored the factor would need 2000 ms and miss it.
    // The macro also runs the event loop, without which no timer fires.
    QTRY_VERIFY_WITH_TIMEOUT(fired, 1500);
    QVERIFY2(seen >= 2000, qPrintable(QString::number(seen)));
    // 2000 / 100 is 20 ms; one less is accepted for rounding between the clocks.
    QVERIFY2(real.elapsed() >= 19, qPrintable(QString::number(real.elapsed())));
    QVERIFY(real.elapsed() < 1500);
    // Wall and monotonic time run at the same pace.
    QVERIFY(qAbs((yclock::nowMs() - wallBefore) - nominal.elapsed()) < 500);

    // Dropped when the context is gone.
    bool late = false;
    {
        QObject gone;
        // 100 nominal ms is 1 real ms, so the 20 ms wait below gives a surviving callback ample
        // time to show itself.
        yclock::singleShot(100, &gone, [&] { late = true; });
    }
    QTest::qWait(20);
    QVERIFY(!late);
}

void TestClock::advanceMovesEveryReading()
{
    yclock::ScopedClock clock(1.0);
    yclock::Stopwatch watch;
    watch.start();
    const qint64 wall = yclock::nowMs();
    const qint64 steady = yclock::steadyMs();
    clock.clock().advance(3600 * 1000);
    clock.clock().advance(-50); // never backwards
    QVERIFY(yclock::nowMs() - wall >= 3600 * 1000);
    QVERIFY(yclock::nowMs() - wall < 3600 * 1000 + 1000);
    QVERIFY(yclock::steadyMs() - steady >= 3600 * 1000);
    // The jump of 3600 s lies between the two limits, with a second to spare on either side.
    QVERIFY(watch.hasExpired(3599 * 1000));
    QVERIFY(!watch.hasExpired(3601 * 1000));
    QVERIFY(qAbs(yclock::now().toMSecsSinceEpoch() - yclock::nowMs()) < 1000);
    // A nominal wait is not shortened by what was added.
    QCOMPARE(yclock::realMs(1000), 1000);
}

void TestClock::nestedClocksNeverTurnTimeBack()
{
    yclock::ScopedClock outer(1.0);
    outer.clock().advance(10 * 60 * 1000); // ten minutes ahead of real time
    const qint64 beforeInner = yclock::nowMs();
    // Holding a shared pointer keeps the outer source alive, so its identity can be compared once
    // the inner clock is gone.
    const std::shared_ptr<yclock::Source> outerSource = yclock::current();
    {
        yclock::ScopedClock inner(50.0);
        QVERIFY(yclock::current().get() == &inner.clock());
        QVERIFY(yclock::nowMs() >= beforeInner); // goes on from where the outer clock stood
        // At 50x a nominal minute is 1.2 real seconds, far more than these lines take.
        QVERIFY(yclock::nowMs() - beforeInner < 60 * 1000);
        QCOMPARE(yclock::realMs(5000), 100);
    }
    QCOMPARE(yclock::current(), outerSource);
    QCOMPARE(yclock::realMs(5000), 5000);
    QVERIFY(yclock::nowMs() >= beforeInner);
}

void TestClock::limitsOnRealWorkStayReal()
{
    QCOMPARE(yclock::limitMs(30000), 30000);
    {
        yclock::ScopedClock fast(100.0);
        QCOMPARE(yclock::realMs(30000), 300);
        QCOMPARE(yclock::limitMs(30000), 30000);
        // Declared after fast and so destroyed before it, which keeps the installs nested. With
        // scaled limits 30000 / 100 gives 300, where fast left the limit at its full length.
        yclock::ScopedClock aboutTheLimit(100.0, yclock::Limits::Scaled);
        QCOMPARE(yclock::limitMs(30000), 300);
        QCOMPARE(yclock::limitMs(0), 0);
    }
    QCOMPARE(yclock::limitMs(30000), 30000);
}

void TestClock::stopwatchStates()
{
    yclock::Stopwatch watch;
    QVERIFY(!watch.isValid());
    QCOMPARE(watch.elapsed(), qint64(0));
    // Even a limit of 0 has not expired on a watch that was never started.
    QVERIFY(!watch.hasExpired(0));
    QCOMPARE(watch.restart(), qint64(0)); // restart of an unstarted watch starts it
    QVERIFY(watch.isValid());
    {
        yclock::ScopedClock clock(1.0);
        clock.clock().advance(5000);
        // The watch was started on the real clock, yet it sees the jump, because the installed
        // clock carries on from the time before it.
        QVERIFY(watch.elapsed() >= 5000);
        QVERIFY(watch.hasExpired(4999));
        QVERIFY(!watch.hasExpired(-1)); // a negative limit never expires
        yclock::Stopwatch fast;
        fast.start();
        clock.clock().advance(60000);
        // restart() returns the time up to now and begins again from zero, so the 60 s show here
        // and not in the next reading.
        QVERIFY(fast.restart() >= 60000);
        QVERIFY(fast.elapsed() < 1000);
    }
    // The test clock went and the real one is behind it: no negative time.
    QVERIFY(watch.elapsed() >= 0);
    watch.invalidate();
    QVERIFY(!watch.isValid());
    QCOMPARE(watch.elapsed(), qint64(0));
}

void TestClock::timersTakeNominalIntervals()
{
    yclock::ScopedClock clock(100.0);
    QTimer timer;
    yclock::setInterval(&timer, 5000);
    // QTimer itself knows only real time: the helper hands it 5000 / 100 = 50.
    QCOMPARE(timer.interval(), 50);
    yclock::start(&timer, 30000);
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 300);
    // Rounded up to 1, since a QTimer with interval 0 fires on every pass of the event loop.
    yclock::start(&timer, 1);
    QCOMPARE(timer.interval(), 1);
}

// Readers on several threads while the clock is swapped: every reading is
// made on a whole clock (run under ThreadSanitizer to see the point).
void TestClock::readersRaceInstallsSafely()
{
    std::atomic<bool> stop{false};
    std::atomic<qint64> readings{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // The lambda holds references to stop and readings, so the threads must be joined before
        // this function's locals go away.
        readers.emplace_back([&] {
            yclock::Stopwatch watch;
            watch.start();
            while (!stop.load()) {
                if (yclock::nowMs() <= 0 || yclock::realMs(1000) <= 0 || watch.elapsed() < 0)
                    return;
                ++readings;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Factors run from 1 to 7, so neighbouring clocks differ in pace as well as in offset.
        yclock::ScopedClock clock(1.0 + i % 7);
        clock.clock().advance(i);
    }
    QTRY_VERIFY_WITH_TIMEOUT(readings.load() > 100, 5000);
    // Has to come before the joins, or the readers would loop for ever and join() would not
    // return.
    stop = true;
    for (auto &t : readers)
        t.join();
    QCOMPARE(yclock::realMs(1000), 1000); // the real clock is back
}

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
