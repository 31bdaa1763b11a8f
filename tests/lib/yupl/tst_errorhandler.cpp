// The delay handler's retry policy: what it claims, when it hands a request
// back, and how aborts turn held requests into cancelled failures.

#include "clock.h"
#include "errorhandler.h"

#include <QtTest>

using namespace yupl;

namespace {

// Every call makes a new request with its own data. The attempts include the failure about to be
// handled, so a first failure is passed as 1.
std::shared_ptr<uploadrequest> request(int attempts, tag_t tag = 1)
{
    auto data = std::make_shared<uploaddata>();
    data->localpath = QStringLiteral("/tmp/x");
    data->remotepath = QStringLiteral("/alice/Yelvo/Sync/x");
    data->tag = tag;
    auto req = std::make_shared<uploadrequest>(data);
    req->attempts = attempts;
    return req;
}

} // namespace

class TestErrorHandler : public QObject
{
    Q_OBJECT

private slots:
    void policy_data();
    void policy();
    void abortHandsBackCancelled();
};

// The wait grows with the attempts: 10000 ms times the count for changed data, so 50 gives 500000
// ms, and 5000 ms times the count for a timeout, so 3 gives 15000 ms. From attempt 51 on the
// request is not claimed, and a missing file or a cancelled upload is refused on its first
// failure.
void TestErrorHandler::policy_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("attempts"); // already raised for this failure
    QTest::addColumn<bool>("claimed");
    QTest::addColumn<qint64>("delayMs");
    QTest::newRow("changed, first") << int(Error::DataChanged) << 1 << true << qint64(10000);
    QTest::newRow("changed, second") << int(Error::DataChanged) << 2 << true << qint64(20000);
    QTest::newRow("changed, 50th") << int(Error::DataChanged) << 50 << true << qint64(500000);
    QTest::newRow("changed, 51st") << int(Error::DataChanged) << 51 << false << qint64(0);
    QTest::newRow("timeout, third") << int(Error::Timeout) << 3 << true << qint64(15000);
    QTest::newRow("timeout, 51st") << int(Error::Timeout) << 51 << false << qint64(0);
    QTest::newRow("missing file") << int(Error::DoesNotExist) << 1 << false << qint64(0);
    QTest::newRow("cancelled") << int(Error::Cancelled) << 1 << false << qint64(0);
}

void TestErrorHandler::policy()
{
    QFETCH(int, code);
    QFETCH(int, attempts);
    QFETCH(bool, claimed);
    QFETCH(qint64, delayMs);
    // Must be in place before handle(), so that the wait is measured on the clock the test moves
    // forward.
    yclock::ScopedClock clock(1.0);
    delay_error_handler handler;
    auto req = request(attempts);
    const claim c = handler.handle(req, Error(code, QString()));
    QCOMPARE(c.claimed, claimed);
    QCOMPARE(handler.pending_count(), claimed ? 1 : 0);
    if (!claimed)
        return;
    QCOMPARE(c.action, Waiting);
    // Stops 50 ms short of the delay and then goes 50 ms past it: for 10000 ms the checks fall at
    // about 9950 and 10050. The margin leaves room for the time that passes while the test itself
    // runs.
    clock.clock().advance(delayMs - 50);
    QVERIFY(handler.take_ready().empty());
    clock.clock().advance(100);
    const auto ready = handler.take_ready();
    QCOMPARE(int(ready.size()), 1);
    QVERIFY(ready.front()->retry);
    QCOMPARE(ready.front()->request, req);
    // The old error is cleared for the retry, and the request is handed out once: the next call
    // finds nothing.
    QCOMPARE(ready.front()->error.code(), 0);
    QVERIFY(handler.take_ready().empty());
}

void TestErrorHandler::abortHandsBackCancelled()
{
    delay_error_handler handler;
    auto a = request(1, 7), b = request(1, 7), c = request(1, 7), other = request(1, 8);
    for (const auto &r : {a, b, c, other})
        QVERIFY(handler.handle(r, Error(Error::DataChanged, QString())).claimed);

    // An abort takes the request out of the waiting ones, so a second abort of the same id fails,
    // and aborting tag 7 afterwards finds two requests instead of three.
    QVERIFY(handler.abort(a->id));
    QVERIFY(!handler.abort(a->id));
    QVERIFY(!handler.abort(99999));
    QCOMPARE(handler.aborttag(7), 2);
    QCOMPARE(handler.aborttag(7), 0);

    // The clock was not moved: aborted requests come back at once instead of after their delay.
    const auto ready = handler.take_ready();
    QCOMPARE(int(ready.size()), 3);
    for (const auto &h : ready) {
        // A false retry together with the Cancelled error tells the receiver to end the request as
        // failed and not send it again.
        QVERIFY(!h->retry);
        QCOMPARE(h->error, Error(Error::Cancelled, QString()));
        QVERIFY(h->request != other);
    }
    QCOMPARE(handler.pending_count(), 1); // the other tag still waits
    QCOMPARE(handler.name(), QStringLiteral("delay_error_handler"));
}

QTEST_GUILESS_MAIN(TestErrorHandler)
#include "tst_errorhandler.moc"
