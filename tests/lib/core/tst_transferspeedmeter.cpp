#include "transferspeedmeter.h"

#include <QtTest>

#include <vector>

class TestTransferSpeedMeter : public QObject
{
    Q_OBJECT

    struct Report
    {
        qint64 id, rate, transferred, total;
    };

private slots:
    void rateOverTheLastTicks()
    {
        TransferSpeedMeter meter(250);
        std::vector<Report> reports;
        meter.setListener([&](qint64 id, qint64 rate, qint64 transferred, qint64 total) {
            reports.push_back({id, rate, transferred, total});
        });
        QVERIFY(meter.addItem(7, 10000));
        meter.addSample(7, 1000);
        QCOMPARE(std::get<2>(meter.itemRate(7)), qint64(0)); // no tick yet
        meter.tick();
        meter.addSample(7, 600);
        meter.addSample(7, 400);
        meter.tick();
        meter.addSample(7, 1000);
        meter.tick();
        QCOMPARE(meter.itemRate(7), std::make_tuple(qint64(3000), qint64(10000), qint64(4000)));
        QCOMPARE(meter.bytesPerSecond(), qint64(4000));
        QCOMPARE(int(reports.size()), 3);
        QCOMPARE(reports.back().rate, qint64(4000));
        QCOMPARE(reports.back().transferred, qint64(3000));
        QCOMPARE(reports.back().total, qint64(10000));

        meter.tick(); // nothing arrived: counts as 0, not as empty
        QCOMPARE(std::get<2>(meter.itemRate(7)), qint64(3000)); // 3000 / 4 ticks * 4
    }

    void onlyTheLastTwentyTicksCount()
    {
        TransferSpeedMeter meter(250);
        meter.setListener([](qint64, qint64, qint64, qint64) {});
        meter.addItem(1, 0);
        for (int i = 0; i < 20; ++i) {
            meter.addSample(1, 100000);
            meter.tick();
        }
        for (int i = 0; i < 20; ++i) {
            meter.addSample(1, 10);
            meter.tick();
        }
        QCOMPARE(std::get<2>(meter.itemRate(1)), qint64(40));
        QCOMPARE(meter.bytesPerSecond(), qint64(40));
        QCOMPARE(meter.totalBytes(), qint64(20 * 100000 + 20 * 10));
    }

    void itemsInIdOrderAndOverallRate()
    {
        TransferSpeedMeter meter(500); // 2 ticks per second
        QList<qint64> order;
        meter.setListener([&](qint64 id, qint64, qint64, qint64) { order << id; });
        meter.addItem(30, 1);
        meter.addItem(-4, 1);
        meter.addItem(12, 1);
        meter.addSample(30, 100);
        meter.addSample(12, 300);
        meter.tick();
        QCOMPARE(order, (QList<qint64>{-4, 12, 30}));
        QCOMPARE(meter.bytesPerSecond(), qint64(800));
        QCOMPARE(std::get<2>(meter.itemRate(12)), qint64(600));
    }

    void badInputChangesNothing()
    {
        TransferSpeedMeter meter(250);
        meter.setListener([](qint64, qint64, qint64, qint64) {});
        QVERIFY(meter.addItem(1, 500));
        QVERIFY(!meter.addItem(1, 900));
        meter.addSample(1, -50);
        meter.addSample(99, 50);
        QCOMPARE(meter.itemRate(1), std::make_tuple(qint64(0), qint64(500), qint64(0)));
        QCOMPARE(meter.itemRate(99), std::make_tuple(qint64(0), qint64(0), qint64(0)));
        QCOMPARE(meter.totalBytes(), qint64(0));
        meter.removeItem(1);
        meter.removeItem(1);
        QCOMPARE(meter.itemRate(1), std::make_tuple(qint64(0), qint64(0), qint64(0)));
        QCOMPARE(meter.bytesPerSecond(), qint64(0));
    }

    void rateTexts_data()
    {
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<bool>("bits");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << false << " 0 KB/s";
        QTest::newRow("zero bits") << qint64(0) << true << " 0 Kbit/s";
        QTest::newRow("negative") << qint64(-5) << false << " 0 KB/s";
        QTest::newRow("below one KB") << qint64(1000) << false << "0 KB/s";
        QTest::newRow("1 MiB") << qint64(1048576) << false << "1024 KB/s";
        QTest::newRow("1 MiB in bits") << qint64(1048576) << true << "8.00 Mbit/s";
        QTest::newRow("1 GiB and a bit") << qint64(1048577) * 1024 << false << "1024.00 MB/s";
        QTest::newRow("128 KiB in bits") << qint64(131072) << true << "1024 Kbit/s";
        QTest::newRow("1.5 MiB") << qint64(1572864) << false << "1.50 MB/s";
    }
    void rateTexts()
    {
        QFETCH(qint64, rate);
        QFETCH(bool, bits);
        QFETCH(QString, text);
        QCOMPARE(format_rate_per_second(rate, bits), text);
    }
};

QTEST_GUILESS_MAIN(TestTransferSpeedMeter)
#include "tst_transferspeedmeter.moc"
