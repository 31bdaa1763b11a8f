/*
 * Checks the upload statistics reporter in three respects: the JSON a report turns into, the
 * pauses it measures from successive byte counts, and the batches in which submitted reports reach
 * the emulator. The clock from initTestCase runs a hundred times faster than real time, which
 * makes the sending period short enough to wait for. The reporter is one process-wide instance,
 * started in batchesEveryPeriod and shut down in cleanupTestCase. The API key is a shared setting
 * too, so the test that changes it puts the built-in value back.
 */
#include "../../tools/service-emulator/emulatorfixture.h"

#include "capturedlog.h"
#include "queuedsignalspy.h"
#include "clock.h"
#include "uplr.h"
#include "ywsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QtTest>

// The upload statistics reporter: the record's JSON, pause tracking, and the
// batches that reach the emulator's statistics service.
class TestUplr : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void json_data();
    void json();
    void progressCountsOnlyIncreases();
    void keyIsASetting();
    void batchesEveryPeriod();

private:
    // Declared before the fixture and so destroyed after it: the emulator goes away while the fast
    // clock is still in place.
    std::unique_ptr<yclock::ScopedClock> m_clock;
    EmulatorFixture m_fixture;
};

void TestUplr::initTestCase()
{
    m_clock = std::make_unique<yclock::ScopedClock>(100.0); // 5 s pass in 50 ms
    QVERIFY(m_fixture.start());
}

void TestUplr::cleanupTestCase()
{
    uplr::shutdown();
}

void TestUplr::json_data()
{
    QTest::addColumn<bool>("filled");
    QTest::newRow("bare") << false;
    QTest::newRow("filled") << true;
}

void TestUplr::json()
{
    QFETCH(bool, filled);
    uplr::report r;
    r.start = 1000;
    r.end = 4500;
    r.total_bytes = 10;
    r.transferred_bytes = 8;
    r.time_to_first_byte = 40;
    r.resume_pos = 2;
    r.active_ticks = 3;
    r.idle_ticks = 4;
    r.request_idle_ticks = 5;
    if (filled) {
        r.xid = QStringLiteral("123456789012");
        r.uri = QStringLiteral("https://ul/x");
        r.tags = QStringList{QStringLiteral("a")};
        r.error = Error(Error::Timeout, QString());
        r.random_data.insert(QStringLiteral("k"), 1);
        r.tls_time = 1300;
    }
    const QJsonObject o = r.to_json();
    QStringList keys = o.keys();
    keys.sort();
    // The tags key is written even when the list is empty; the other optional keys appear only in
    // the filled row.
    QCOMPARE(keys, filled ? QStringList({"error", "metrics", "random_data", "tags", "uri", "xid"})
                          : QStringList({"metrics", "tags"}));
    if (filled)
        QCOMPARE(o.value(QStringLiteral("error")).toString(), QStringLiteral("Error::Timeout"));
    const QJsonObject m = o.value(QStringLiteral("metrics")).toObject();
    // No TLS time: 0, whatever the start.
    QCOMPARE(m.value(QStringLiteral("tls_setup")).toInt(), filled ? 300 : 0);
    // From start 1000 to end 4500 is 3500; the TLS part above is 1300 - 1000 = 300.
    QCOMPARE(m.value(QStringLiteral("total_time")).toInt(), 3500);
    QCOMPARE(m.value(QStringLiteral("total_bytes")).toInt(), 10);
    QCOMPARE(m.value(QStringLiteral("transferred_bytes")).toInt(), 8);
    QCOMPARE(m.value(QStringLiteral("time_to_first_byte")).toInt(), 40);
    QCOMPARE(m.value(QStringLiteral("resume_pos")).toInt(), 2);
    QCOMPARE(m.value(QStringLiteral("transfer-ticks")).toObject(),
             (QJsonObject{{"active", 3}, {"idle", 4}, {"tick_len_ms", 50}}));
    // Idle adds both idle counts here, 4 + 5 = 9, while the transfer figure above holds the 4
    // alone.
    QCOMPARE(m.value(QStringLiteral("request-ticks")).toObject(),
             (QJsonObject{{"active", 3}, {"idle", 9}, {"tick_len_ms", 50}}));
}

void TestUplr::progressCountsOnlyIncreases()
{
    yclock::ScopedClock clock(1e-9); // stands still unless advanced
    uplr::report r;
    r.progress(100); // the first step is no pause
    QCOMPARE(r.longest_pause, 0);
    clock.clock().advance(700);
    // Neither a repeated count nor a smaller one is progress. Both leave the pause running, so the
    // step to 300 measures the whole 700.
    r.progress(100);
    r.progress(50);
    QCOMPARE(r.last_progress_bytes, 100);
    QCOMPARE(r.longest_pause, 0);
    r.progress(300);
    QCOMPARE(r.longest_pause, 700);
    // The pause is filed under the byte count at which it began, not the 300 that ended it.
    QCOMPARE(r.bytes_at_longest_pause, 100);
    clock.clock().advance(200);
    r.progress(400); // shorter: the longest stays
    QCOMPARE(r.longest_pause, 700);
    QCOMPARE(r.last_progress_bytes, 400);
}

void TestUplr::keyIsASetting()
{
    const QString builtIn = uplr::apiKey();
    QCOMPARE(builtIn.size(), 20);
    // The base URL has a trailing slash here and none below, so both spellings are exercised.
    QCOMPARE(QUrlQuery(uplr::batchUrl(QStringLiteral("https://s.example/"))).queryItemValue(QStringLiteral("apikey")),
             builtIn);
    YWSettings::instance()->setValue(settingkeys::StatsApiKey, QStringLiteral("OtherKey12"));
    const QUrl url = uplr::batchUrl(QStringLiteral("https://s.example"));
    QCOMPARE(url.path(), QStringLiteral("/stats/batch/desktop"));
    QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("apikey")), QStringLiteral("OtherKey12"));
    // The setting outlives this test, and batchesEveryPeriod searches the log for whatever key is
    // current.
    YWSettings::instance()->setValue(settingkeys::StatsApiKey, builtIn);
}

void TestUplr::batchesEveryPeriod()
{
    CapturedLog log;
    const QString base = m_fixture.emulator->baseUrl(true).toString();
    uplr::initialize(base, "Desktop_Yelvo_Test/1.0");
    // A second start must change nothing: the base URL, and further down the user agent, are still
    // those of the first.
    uplr::initialize(QStringLiteral("https://elsewhere.invalid"), "other");
    QVERIFY(uplr::instance());
    QCOMPARE(uplr::instance()->baseUrl(), base);

    // Batches are sent from the statistics thread: record them in this one.
    QueuedSignalSpy sent(uplr::instance(), &uplr::networkthread::batchSent);
    for (int i = 0; i < 3; ++i) {
        auto r = std::make_shared<uplr::report>();
        r->xid = QStringLiteral("x%1").arg(i);
        uplr::submit(r);
    }
    QTRY_VERIFY_WITH_TIMEOUT(sent.size() >= 1, 5000);
    // The signal carries the number of reports, then the HTTP status. The three were submitted
    // back to back, so one batch takes them all.
    QCOMPARE(sent.at(0).at(0).toInt(), 3);
    QCOMPARE(sent.at(0).at(1).toInt(), 200);
    // The next periods find the queue empty and send nothing.
    QTest::qWait(200); // four periods
    QCOMPARE(sent.size(), 1);

    const QList<QByteArray> posts = m_fixture.emulator->posts(QStringLiteral("stats"));
    QCOMPARE(posts.size(), 1);
    const QJsonArray batch = QJsonDocument::fromJson(posts.at(0)).array();
    // Order within the batch is submission order: x0, x1, x2.
    QCOMPARE(batch.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(batch.at(i).toObject().value(QStringLiteral("xid")).toString(), QStringLiteral("x%1").arg(i));
    const auto request = m_fixture.emulator->requests().last();
    QCOMPARE(request.headers.value(QStringLiteral("user-agent")), QStringLiteral("Desktop_Yelvo_Test/1.0"));
    QCOMPARE(request.headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));

    // Reports of later periods go in later batches, one period apart.
    QElapsedTimer timer;
    // Started before the first of the two submissions, so the elapsed time covers both batches; 40
    // leaves 10 ms of slack under the 50 ms period.
    timer.start();
    uplr::submit(std::make_shared<uplr::report>());
    QTRY_VERIFY_WITH_TIMEOUT(sent.size() >= 2, 5000);
    uplr::submit(std::make_shared<uplr::report>());
    QTRY_VERIFY_WITH_TIMEOUT(sent.size() >= 3, 5000);
    QCOMPARE(sent.size(), 3);
    QVERIFY(timer.elapsed() >= 40); // at least one period (50 ms real) between the two
    QCOMPARE(m_fixture.emulator->posts(QStringLiteral("stats")).size(), 3);

    // The key never reaches the log.
    QVERIFY(log.contains(QStringLiteral("Statistics batch of 3")));
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(uplr::apiKey()), qPrintable(line));
}

QTEST_MAIN(TestUplr)
#include "tst_uplr.moc"
