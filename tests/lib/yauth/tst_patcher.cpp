/*
 * Drives a patcher through failing and succeeding steps and checks its retry delay. Registration
 * runs first and token creation follows once it succeeds; a failed creation is retried without
 * registering again. The delay outlives a single patcher, so it is reset at the start.
 */
#include "capturedlog.h"
#include "clock.h"
#include "patcher.h"

#include <QSignalSpy>
#include <QtTest>

using namespace yauth;

class TestPatcher : public QObject
{
    Q_OBJECT

private slots:
    void retriesWithGrowingDelay();
};

void TestPatcher::retriesWithGrowingDelay()
{
    qRegisterMetaType<std::shared_ptr<yauth::error>>("std::shared_ptr<yauth::error>");
    CapturedLog log;
    yclock::ScopedClock clock(1000.0); // 10 s -> 10 ms
    reset_patch_retry_delay();
    QCOMPARE(patch_retry_delay_s(), 10);

    int registerCalls = 0;
    int createCalls = 0;
    QList<int> delays;
    // Both steps answer before returning, and an error built without text means success.
    // Registration succeeds on its third call and creation on its second, giving three failures
    // and one success, hence four reports.
    patcher p(
        [&](patcher::step_done done) {
            ++registerCalls;
            done(registerCalls < 3 ? std::make_shared<error>(QStringLiteral("no device")) : std::make_shared<error>());
        },
        [&](patcher::step_done done) {
            ++createCalls;
            done(createCalls < 2 ? std::make_shared<error>(QStringLiteral("no token")) : std::make_shared<error>());
        });
    QSignalSpy reports(&p, &patcher::patch_error);
    connect(&p, &patcher::patch_error, this, [&]() { delays.append(patch_retry_delay_s()); });
    p.start();
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 4, 5000);

    QCOMPARE(registerCalls, 3);
    QCOMPARE(createCalls, 2);
    // Each failure is reported, then its retry is scheduled with the current delay, which then doubles.
    QCOMPARE(delays, QList<int>({10, 20, 40, 80}));
    // The third failure scheduled its retry with 40 and doubled the delay to 80; the final success
    // schedules nothing.
    QCOMPARE(pending_patch_retry_delay_s(), 40);
    QVERIFY(reports.last().at(0).value<std::shared_ptr<error>>()->ok());
    QCOMPARE(log.count("Error registering device : no device"), 2);
    QCOMPARE(log.count("Error creting token : no token"), 1);
    QVERIFY(log.contains("created token"));

    // The delay stops at 300 s.
    for (int i = 0; i < 10; ++i) {
        patcher failing([](patcher::step_done done) { done(std::make_shared<error>(QStringLiteral("x"))); },
                        [](patcher::step_done) {});
        failing.start();
    }
    QCOMPARE(patch_retry_delay_s(), 300);
}

QTEST_GUILESS_MAIN(TestPatcher)
#include "tst_patcher.moc"
