/*
 * Pushes customer records through the intercom pusher to an emulated server and checks what
 * arrives there, what is logged and which status the worker reports. All tests share one emulator
 * client and one pusher, started in initTestCase(). The worker runs on its own thread, so tests
 * wait for its signal, a log line or a token request before they look at the result. The emulator
 * keeps its list of requests across tests, which is why several of them compare a count taken
 * before with one taken after. The last test shuts the pusher down and starts it again.
 */
#include "emulatorclient.h"

#include "capturedlog.h"
#include "intercom.h"
#include "queuedsignalspy.h"
#include "servicethread.h"
#include "ywsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// The customer-profile push against the emulator's hook.
class TestIntercom : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void recordJson();
    void pushCarriesTheBearerToken();
    void invalidRecordIsRefused();
    void noTokenSendsNothing();
    void notifyNeverSends();
    void endWhileAPushWaitsThenStartAgain();

private:
    // Counts over the emulator's whole list of requests, so only the difference between two calls
    // tells what a single test sent. Each comparison adds 0 or 1.
    int hookRequests() const
    {
        int n = 0;
        for (const auto &r : m_client.fixture.emulator->requests())
            n += r.path == QLatin1String("/hooks/intercom/user");
        return n;
    }
    // The values are, in order, the user id, version, operating system and update channel, as
    // recordJson() shows. The user id also has to match the user the emulator sees behind the
    // token.
    static intercom::data record()
    {
        return intercom::data{QStringLiteral("alice"), QStringLiteral("3.1.4"), QStringLiteral("Linux 6.1"),
                              QStringLiteral("stable")};
    }

    // Mutable, so that the const hookRequests() can use it as a non-const object.
    mutable EmulatorClient m_client;
};

void TestIntercom::initTestCase()
{
    QVERIFY(m_client.start());
    // Set before the pusher starts, so that the worker finds the emulator's address whenever it
    // reads the setting.
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, m_client.emulator().baseUrl(true).toString());
    intercom::pusher::initialize();
    intercom::pusher::initialize(); // a second call changes nothing
    // The tests below take a raw pointer from this worker for their spies, so it must exist before
    // they run.
    QVERIFY(intercom::pusher::currentWorker());
}

void TestIntercom::cleanupTestCase()
{
    // The last test leaves the pusher running, so it is ended here, while the emulator client
    // still exists.
    intercom::shutdown();
}

void TestIntercom::cleanup()
{
    // Runs after each test, even one that failed halfway, so the token error set by
    // noTokenSendsNothing() cannot reach the next test.
    m_client.tokens.error = Error();
}

void TestIntercom::recordJson()
{
    // The time is passed in, so the result does not depend on the clock. The same value must
    // appear twice: at the top level and among the custom attributes.
    const QJsonObject o = record().to_json(1700000000);
    QCOMPARE(o.value(QStringLiteral("user_id")).toString(), QStringLiteral("alice"));
    QCOMPARE(o.value(QStringLiteral("last_request_at")).toVariant().toLongLong(), 1700000000LL);
    const QJsonObject a = o.value(QStringLiteral("custom_attributes")).toObject();
    QCOMPARE(a.value(QStringLiteral("desktop_last_seen_at")).toVariant().toLongLong(), 1700000000LL);
    QCOMPARE(a.value(QStringLiteral("desktop_version")).toString(), QStringLiteral("3.1.4"));
    QCOMPARE(a.value(QStringLiteral("desktop_os")).toString(), QStringLiteral("Linux 6.1"));
    QCOMPARE(a.value(QStringLiteral("desktop_update_channel")).toString(), QStringLiteral("stable"));
    // A default-constructed record counts as invalid; invalidRecordIsRefused() relies on this.
    QVERIFY(!intercom::data().isValid());
}

void TestIntercom::pushCarriesTheBearerToken()
{
    // The worker reports from its own thread: record in this one.
    QueuedSignalSpy pushed(intercom::pusher::currentWorker().get(), &intercom::worker::pushed);
    intercom::pusher::instance()->push(record());
    QTRY_VERIFY_WITH_TIMEOUT(pushed.size() >= 1, 10000);
    // The hook takes only requests with a valid bearer token.
    QCOMPARE(pushed.at(0).at(0).toInt(), 200);
    const QList<QByteArray> posts = m_client.emulator().posts(QStringLiteral("intercom"));
    // A count of one relies on no earlier slot having pushed. Slots run in the order of their
    // declaration, so a pushing test placed before this one would break it.
    QCOMPARE(posts.size(), 1);
    const QJsonObject o = QJsonDocument::fromJson(posts.at(0)).object();
    QCOMPARE(o.value(QStringLiteral("user_id")).toString(), QStringLiteral("alice"));
    const qint64 last = o.value(QStringLiteral("last_request_at")).toVariant().toLongLong();
    // The push stamps the current time itself, so only closeness can be checked, here within a
    // minute.
    QVERIFY(qAbs(last - QDateTime::currentSecsSinceEpoch()) < 60);
    QCOMPARE(o.value(QStringLiteral("custom_attributes"))
                 .toObject()
                 .value(QStringLiteral("desktop_last_seen_at"))
                 .toVariant()
                 .toLongLong(),
             last);
    const auto request = m_client.emulator().requests().last();
    QCOMPARE(request.headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
    QCOMPARE(request.user, QStringLiteral("alice"));
}

void TestIntercom::invalidRecordIsRefused()
{
    CapturedLog log;
    const int before = m_client.tokens.askCount();
    intercom::pusher::instance()->push(intercom::data());
    intercom::pusher::instance()->notify(QStringLiteral("warningwidget.presented"), intercom::data());
    // The log is read without waiting, so both refusals must have been logged by the time push()
    // and notify() return.
    QVERIFY(log.contains(QStringLiteral("Unable to push invalid data")));
    QVERIFY(log.contains(QStringLiteral("unable to notify with invalid data")));
    QTest::qWait(100);
    // An unchanged count of token requests shows that the records were dropped before the worker
    // asked for a token. The wait above gives a stray request time to show up.
    QCOMPARE(m_client.tokens.askCount(), before);
}

void TestIntercom::noTokenSendsNothing()
{
    CapturedLog log;
    m_client.tokens.error = Error(Error::AuthenticationError, QStringLiteral("signed out"));
    const int before = hookRequests();
    // The worker reports from its own thread: record in this one.
    QueuedSignalSpy pushed(intercom::pusher::currentWorker().get(), &intercom::worker::pushed);
    intercom::pusher::instance()->push(record());
    QTRY_VERIFY_WITH_TIMEOUT(pushed.size() >= 1, 10000);
    // A push that gets no token still emits the signal, with 0 in place of an HTTP status. Callers
    // waiting for pushed() are therefore not left hanging, and the request count can be compared
    // right after it.
    QCOMPARE(pushed.at(0).at(0).toInt(), 0);
    QCOMPARE(hookRequests(), before);
    QVERIFY(log.contains(QStringLiteral("invalid token for intercom push : signed out")));
}

void TestIntercom::notifyNeverSends()
{
    CapturedLog log;
    const int before = hookRequests();
    intercom::pusher::instance()->notify(QStringLiteral("warningwidget.dismissed"), record());
    // The log line shows that the worker has handled the notification; the short wait after it
    // leaves time for a request sent by mistake to arrive.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("pretending to push intercom key: warningwidget.dismissed")),
                             10000);
    QTest::qWait(100);
    QCOMPARE(hookRequests(), before);
}

void TestIntercom::endWhileAPushWaitsThenStartAgain()
{
    // The process ends while the hook has not answered a push yet: the
    // worker lets go of the request on its own thread as its thread ends
    // (freed later, from another thread, the request's objects on that
    // thread were never freed; the address sanitizer's leak check at the
    // exit of this program shows it). The next start pushes again.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/hooks/intercom/user");
    // 30 seconds is longer than any wait in this test, so the answer is still outstanding at the
    // shutdown. With times set to 1 the fault applies to one request only.
    slow.delayMs = 30000;
    slow.times = 1;
    const int fault = m_client.emulator().addFault(slow);
    const int asked = m_client.tokens.askCount();
    intercom::pusher::instance()->push(record());
    // The token request proves that the worker has taken up the push. Without this wait, the
    // shutdown could come before there was anything to interrupt.
    QTRY_VERIFY_WITH_TIMEOUT(m_client.tokens.askCount() > asked, 10000);
    intercom::shutdown();
    // Checked at once, so the thread must have ended by the time shutdown() returns.
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("intercom")));
    m_client.emulator().removeFault(fault);
    m_client.emulator().releaseStalled();

    intercom::pusher::initialize();
    // The worker is fetched again after initialize(), because the shutdown ended the thread the
    // earlier one ran on.
    QueuedSignalSpy pushed(intercom::pusher::currentWorker().get(), &intercom::worker::pushed);
    intercom::pusher::instance()->push(record());
    QTRY_VERIFY_WITH_TIMEOUT(pushed.size() >= 1, 10000);
    QCOMPARE(pushed.at(0).at(0).toInt(), 200);
}

QTEST_MAIN(TestIntercom)
#include "tst_intercom.moc"
