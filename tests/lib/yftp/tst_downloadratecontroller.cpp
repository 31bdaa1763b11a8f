/*
 * Checks how a rate controller shares a byte budget among downloads, with the expected grants
 * written out as numbers. The tests ask for bytes through allowance() and call newSecond() by
 * hand, so the outcome depends on no clock; timerTicks() alone lets the real timer run. A tick
 * covers half a second and so hands out half the rate: 1000 B/s gives 500 bytes to share. Each
 * test has its own controller, so no budget or starved id passes from one to the next.
 */
#include "downloadratecontroller.h"

#include <QSignalSpy>
#include <QtTest>

// The controller's grants, driven tick by tick instead of by its timer.
class TestDownloadRateController : public QObject
{
    Q_OBJECT

private slots:
    void grants_data();
    void grants();
    void unlimited();
    void tickRefillsAndWakes();
    void singleRated();
    void bookkeeping();
    void timerTicks();
};

// Each step: "want" bytes for download "id" -> expected grant; a step with
// want -1 is a tick.
struct Step
{
    qint64 want;
    qint64 grant;
    qint64 id;
};
Q_DECLARE_METATYPE(QList<Step>)

void TestDownloadRateController::grants_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<QList<Step>>("steps");
    // The first 300 leave 200 of 500. Download 2 asks for more than is left and gets the minimum
    // of 512, which may exceed both the budget and the request. The overdraft is not carried past
    // the tick: the last 300 is granted as asked, though 500 - 312 would leave only 188.
    QTest::newRow("1000 B/s: 300, then the minimum grant, then nothing")
        << qint64(1000) << QList<Step>{{300, 300, 1}, {300, 512, 2}, {300, 0, 1}, {-1, 0, 0}, {300, 300, 2}};
    QTest::newRow("450 used, 4096 asked: the minimum, not 50")
        << qint64(1000) << QList<Step>{{450, 450, 1}, {4096, 512, 1}, {1, 0, 2}};
    QTest::newRow("the whole budget at once")
        << qint64(1000) << QList<Step>{{500, 500, 1}, {1, 0, 1}};
    QTest::newRow("1 B/s truncates to nothing")
        << qint64(1) << QList<Step>{{1, 0, 1}, {-1, 0, 0}, {1, 0, 1}};
    // Half of 1001 is cut to 500. Rounded up to 501, it would leave a byte for the second request,
    // which must get 0.
    QTest::newRow("odd rate truncates toward zero")
        << qint64(1001) << QList<Step>{{500, 500, 1}, {1, 0, 1}};
    QTest::newRow("large rate")
        << qint64(10 * 1024 * 1024) << QList<Step>{{4096, 4096, 1}, {4096, 4096, 2}};
}

void TestDownloadRateController::grants()
{
    QFETCH(qint64, rate);
    QFETCH(QList<Step>, steps);
    Yftp::DownloadRateController controller;
    controller.changeRate(rate);
    int i = 0;
    // The steps share one controller, so each grant depends on those before it; a failure reports
    // the index of its step.
    for (const Step &step : steps) {
        if (step.want < 0)
            controller.newSecond();
        else
            QVERIFY2(controller.allowance(step.want, step.id) == step.grant, qPrintable(QString::number(i)));
        ++i;
    }
}

void TestDownloadRateController::unlimited()
{
    Yftp::DownloadRateController controller;
    QCOMPARE(controller.rate(), qint64(0));
    // A rate of 0 means no limit. The largest request, 2^40, does not fit in 32 bits.
    for (qint64 want : {qint64(1), qint64(4096), qint64(1) << 40})
        QCOMPARE(controller.allowance(want, 7), want);
    controller.changeRate(1000);
    QVERIFY(controller.isLimited());
    controller.changeRate(0);
    QVERIFY(!controller.isLimited());
    QCOMPARE(controller.allowance(1 << 20, 7), qint64(1 << 20));
}

void TestDownloadRateController::tickRefillsAndWakes()
{
    Yftp::DownloadRateController controller;
    controller.changeRate(1000);
    QStringList order;
    connect(&controller, &Yftp::DownloadRateController::starvedDownloadsGogo, this, [&] { order << "starved"; });
    connect(&controller, &Yftp::DownloadRateController::otherDownloadsGogo, this, [&] { order << "other"; });
    QCOMPARE(controller.allowance(600, 1), qint64(512));
    QCOMPARE(controller.allowance(1, 1), qint64(0));
    controller.newSecond();
    controller.newSecond();
    // In each tick the starved downloads are woken first, which gives them first call on the new
    // budget.
    QCOMPARE(order, QStringList({"starved", "other", "starved", "other"}));
    QCOMPARE(controller.allowance(500, 1), qint64(500));
}

void TestDownloadRateController::singleRated()
{
    Yftp::DownloadRateController controller;
    controller.changeRate(100000);
    controller.changeRate(2000, 5); // own budget 1000 per tick, never refilled
    QVERIFY(controller.isSingleRated(5));
    QCOMPARE(controller.allowance(600, 5), qint64(600));
    // 400 of the 1000 are left. A single-rated download gets no minimum grant, so 600 is refused
    // outright, while exactly 400 is still given.
    QCOMPARE(controller.allowance(600, 5), qint64(0));
    QCOMPARE(controller.allowance(400, 5), qint64(400));
    controller.newSecond();
    QCOMPARE(controller.allowance(1, 5), qint64(0));
    QCOMPARE(controller.allowance(600, 6), qint64(600)); // others are not held back
    controller.changeRate(4000, 5); // a new rate keeps what was used
    // Half of 4000 is 2000, less the 1000 already used.
    QCOMPARE(controller.allowance(1000, 5), qint64(1000));
    controller.changeRate(0, 5);
    QVERIFY(!controller.isSingleRated(5));
    QCOMPARE(controller.allowance(5000, 5), qint64(5000));
}

void TestDownloadRateController::bookkeeping()
{
    Yftp::DownloadRateController controller;
    controller.addStarved(3);
    // Adding an id twice counts once, so a single removal clears it.
    controller.addStarved(3);
    QVERIFY(controller.isStarved(3));
    controller.removeStarved(3);
    QVERIFY(!controller.isStarved(3));
    controller.addStarved(4);
    controller.changeRate(100, 4);
    controller.endRateControllerForId(4);
    QVERIFY(!controller.isStarved(4) && !controller.isSingleRated(4));
    controller.endRateControllerForId(99); // unknown: nothing happens
    controller.changeRate(0, 99);
    QVERIFY(!controller.isSingleRated(99));
}

void TestDownloadRateController::timerTicks()
{
    Yftp::DownloadRateController controller;
    QSignalSpy starved(&controller, &Yftp::DownloadRateController::starvedDownloadsGogo);
    controller.enable(1000);
    QCOMPARE(controller.rate(), qint64(1000));
    QCOMPARE(controller.allowance(500, 1), qint64(500));
    QVERIFY(starved.wait(2000)); // the half-second tick
    QCOMPARE(controller.allowance(500, 1), qint64(500));
    controller.enable(2000); // a second enable keeps the one timer
    QCOMPARE(controller.findChildren<QTimer *>().size(), 1);
}

QTEST_GUILESS_MAIN(TestDownloadRateController)
#include "tst_downloadratecontroller.moc"
