#include "clock.h"
#include "ratecontroller.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QtTest>

class TestRateController : public QObject
{
    Q_OBJECT

private slots:
    void disabledGrantsAll();
    void singleDeviceStopsAtBudget();
    void idleTickGivesCreditAndOverdraftUsesIt();
    void lowRateDevicesTakeTurns();
    void largeBudgetBurstsOncePerTick_data();
    void largeBudgetBurstsOncePerTick();
    void rateChangesKeepTimer();
    void pacesOnTheProcessClock();
    void maxUploadsSignal();
    void registrationNumbersAndWakeUps();
    void deviceRefusedDuringATickIsWokenAtItsEnd();
    void processWideControllerIsCreatedOnce();
};

void TestRateController::disabledGrantsAll()
{
    RateController rc(6, 0);
    QBuffer dev;
    const int id = rc.registerDevice(&dev);
    QCOMPARE(rc.request(id, 123456), qint64(123456));
    QCOMPARE(rc.budget(), qint64(0));
    QVERIFY(!rc.isTimerActive());
}

void TestRateController::singleDeviceStopsAtBudget()
{
    RateController rc(6, 100000);
    QBuffer dev;
    const int id = rc.registerDevice(&dev);
    QCOMPARE(rc.budget(), qint64(30000));
    QCOMPARE(rc.request(id, 65536), qint64(30000));
    // Budget spent; the budget is too small to burst.
    QCOMPARE(rc.request(id, 65536), qint64(0));
    rc.tick();
    QCOMPARE(rc.request(id, 1000), qint64(1000));
    QCOMPARE(rc.allowance(id, 65536), qint64(29000));
}

void TestRateController::idleTickGivesCreditAndOverdraftUsesIt()
{
    RateController rc(6, 100000);
    QBuffer a, b;
    const int ia = rc.registerDevice(&a);
    const int ib = rc.registerDevice(&b);

    rc.tick();      // first tick only records the time
    rc.tick();      // nothing handed out: one budget of credit
    QCOMPARE(rc.credit(), qint64(30000));

    // Two devices: the second one's share includes the leftover and overdraws the budget.
    QCOMPARE(rc.request(ia, 20000), qint64(20000));
    QCOMPARE(rc.request(ib, 40000), qint64(25000)); // min(40000, 10000 + 30000 / 2)
    // Overdrawn (used 45000 > 30000) with credit left: the whole wish, paid from credit.
    QCOMPARE(rc.request(ia, 5000), qint64(5000));
    QCOMPARE(rc.credit(), qint64(25000));

    rc.tick(); // bytes were handed out: the credit is gone
    QCOMPARE(rc.credit(), qint64(0));
}

void TestRateController::lowRateDevicesTakeTurns()
{
    RateController rc(2, 200000);
    QBuffer a, b;
    const int ia = rc.registerDevice(&a);
    const int ib = rc.registerDevice(&b);
    rc.tick();
    // a is served in tick 1; b was last served at tick 0.
    QVERIFY(rc.request(ia, 1000) > 0);
    QCOMPARE(rc.request(ia, 1000), qint64(0));
    QVERIFY(rc.request(ib, 1000) > 0);
    // Both served in this tick: no one is behind, a may go again.
    QVERIFY(rc.request(ia, 1000) > 0);
}

void TestRateController::largeBudgetBurstsOncePerTick_data()
{
    QTest::addColumn<int>("maxUploads");
    QTest::addColumn<qint64>("wanted");
    QTest::addColumn<qint64>("burst");
    QTest::newRow("six uploads") << 6 << qint64(1 << 20) << qint64(100002);
    QTest::newRow("wish smaller") << 6 << qint64(5000) << qint64(5000);
    QTest::newRow("zero uploads never divides by zero") << 0 << qint64(1 << 20) << qint64(600002);
}

void TestRateController::largeBudgetBurstsOncePerTick()
{
    QFETCH(int, maxUploads);
    QFETCH(qint64, wanted);
    QFETCH(qint64, burst);
    RateController rc(maxUploads, 2000000);
    QBuffer dev;
    const int id = rc.registerDevice(&dev);
    QCOMPARE(rc.budget(), qint64(600000));
    QCOMPARE(rc.request(id, 600000), qint64(600000));
    QCOMPARE(rc.request(id, wanted), burst);
    QCOMPARE(rc.request(id, wanted), qint64(0));
    rc.tick();
    QCOMPARE(rc.request(id, 600000), qint64(600000));
    QCOMPARE(rc.request(id, wanted), burst);
}

void TestRateController::rateChangesKeepTimer()
{
    RateController rc(6, 0);
    QSignalSpy spy(&rc, &RateController::maxUploadsChanged);
    rc.changeRate(100000);
    QVERIFY(rc.isTimerActive());
    rc.changeRate(0);
    QVERIFY(rc.isTimerActive());
    QCOMPARE(rc.budget(), qint64(0));
    rc.rateChanged(50000);
    QCOMPARE(rc.budget(), qint64(15000));
    QCOMPARE(rc.rate(), qint64(50000));
    QVERIFY(rc.isTimerActive());
}

// The controller's own ticks run on the process clock: 300 ms ticks pass in
// 3 ms here, and over any stretch of nominal time a device gets no more than
// the rate allows (plus the budget of the tick under way).
void TestRateController::pacesOnTheProcessClock()
{
    yclock::ScopedClock clock(100.0);
    RateController rc(6, 100000);
    QBuffer dev;
    const int id = rc.registerDevice(&dev);
    QCOMPARE(rc.request(id, 65536), qint64(30000));
    QCOMPARE(rc.request(id, 65536), qint64(0));
    // Refilled by the timer alone, long before a real 300 ms tick.
    QTRY_VERIFY_WITH_TIMEOUT(rc.request(id, 1000) > 0, 250);

    yclock::Stopwatch watch;
    watch.start();
    qint64 granted = 0;
    while (watch.elapsed() < 3000) {
        granted += rc.request(id, 65536);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const qint64 nominal = watch.elapsed();
    QVERIFY2(granted <= 100000 * nominal / 1000 + 2 * rc.budget(),
             qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(granted).arg(nominal)));
    QVERIFY2(granted >= 3 * rc.budget(), qPrintable(QString::number(granted)));
}

void TestRateController::maxUploadsSignal()
{
    RateController rc(6, 0);
    QSignalSpy spy(&rc, &RateController::maxUploadsChanged);
    rc.changeMaxUploads(3);
    rc.changeMaxUploads(3);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toInt(), 3);
    QCOMPARE(rc.uploadSlots(), 3);
}

void TestRateController::registrationNumbersAndWakeUps()
{
    RateController rc(6, 100000);
    QBuffer a, b;
    a.open(QIODevice::ReadOnly);
    b.open(QIODevice::ReadOnly);
    QSignalSpy wokeA(&a, &QIODevice::readyRead);
    QSignalSpy wokeB(&b, &QIODevice::readyRead);
    const int ia = rc.registerDevice(&a);
    const int ib = rc.registerDevice(&b);
    QCOMPARE(ia, 2);
    QCOMPARE(ib, 3);
    rc.tick();
    QCoreApplication::processEvents();
    QCOMPARE(wokeA.count(), 0); // last tick 0 is not below tick count 0
    QVERIFY(rc.request(ia, 100) > 0);
    rc.tick();
    QTRY_COMPARE(wokeB.count(), 1); // b got nothing during tick 1 and is woken
    QCOMPARE(wokeA.count(), 0);
    rc.unregisterDevice(ib);
    rc.tick();
    QCoreApplication::processEvents();
    QCOMPARE(wokeB.count(), 1);
}

void TestRateController::deviceRefusedDuringATickIsWokenAtItsEnd()
{
    // A lone device spends the whole budget and is then refused: it is woken
    // at the next tick, so that it does not sit out every other tick (which
    // halves the rate).
    RateController rc(6, 1000000);
    QBuffer a;
    a.open(QIODevice::ReadOnly);
    QSignalSpy woke(&a, &QIODevice::readyRead);
    const int id = rc.registerDevice(&a);
    rc.tick();
    for (int tick = 0; tick < 3; ++tick) {
        QCOMPARE(rc.request(id, rc.budget()), rc.budget());
        QCOMPARE(rc.request(id, 16384), qint64(0));
        rc.tick();
        QTRY_COMPARE(woke.count(), tick + 1);
    }
    // A device that was granted all it asked for is not woken needlessly.
    QVERIFY(rc.request(id, 100) > 0);
    rc.tick();
    QCoreApplication::processEvents();
    QCOMPARE(woke.count(), 3);
}

void TestRateController::processWideControllerIsCreatedOnce()
{
    QCOMPARE(RateController::instance(), nullptr);
    QCOMPARE(RateController::maxUploads(), 6);
    RateController::create(4, 100000);
    RateController *first = RateController::instance();
    RateController::create(6, 0);
    QCOMPARE(RateController::instance(), first);
    QCOMPARE(RateController::maxUploads(), 4);
    QCOMPARE(first->rate(), qint64(100000));
}

QTEST_MAIN(TestRateController)
#include "tst_ratecontroller.moc"
