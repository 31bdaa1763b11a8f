/*
 * Tests how TokenStore exchanges an access token for a web token, using a scripted HTTP server on
 * loopback and a fake source of access tokens. initTestCase() sets up shared state once: the host
 * table, the API host setting, the user agent and the token source. init() puts the changeable
 * parts back before each test row. A typical test scripts the createToken answer, builds a store,
 * calls getToken() with a requester object and a callback, spins the event loop until the callback
 * has run, and then checks the answer and how many requests were sent.
 */
#include "capturedlog.h"
#include "faketokensource.h"
#include "loopbackserver.h"
#include "requesturl.h"
#include "tokenstore.h"
#include "ywsettings.h"

#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

// The good answer. Its web-1 differs from the access-1 sent as the bearer token, so a test can
// tell the fetched token from the one used to ask for it.
const QByteArray tokenAnswer = "<token><username>alice</username><authToken>web-1</authToken></token>";

// Being a QObject, an Answer can be both the requester passed to getToken() and the place where
// the result is kept. calls tells no answer, one answer and a repeated answer apart.
struct Answer : QObject
{
    int calls = 0;
    YToken token;
    Error error;

    // A callback that counts each answer and keeps the last.
    auto recorder()
    {
        // The callback holds this, so the Answer has to outlive the pending request, even where
        // another object is passed as the requester.
        return [this](const YToken &t, const Error &e) {
            ++calls;
            token = t;
            error = e;
        };
    }
};

} // namespace

class TestTokenStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void threeRequestersOneFetch();
    void askWhileFetchingIsServedByIt();
    void sameRequesterTwiceGetsBothAnswers();
    void heldTokenIsReusedWhileFresh();
    void answersOnRequesterThreadOnly();
    void accessTokenNeverGoesOverPlainHttp();
    void hangingRequestIsAborted();
    void failures_data();
    void failures();
    void tokenXml_data();
    void tokenXml();

private:
    std::unique_ptr<LoopbackServer> m_server;
    FakeTokenSource m_tokens;
    // The stores get a lambda that reads this member, so changing it also affects a store already
    // built; failures() relies on that.
    QString m_user = QStringLiteral("alice");
};

void TestTokenStore::initTestCase()
{
    m_server = std::make_unique<LoopbackServer>();
    QVERIFY(m_server->start());
    Yftp::HostTable hosts;
    hosts["default"]["default"] = "http://127.0.0.1:1"; // never used for tokens
    Yftp::setHostTable(hosts);
    // The API host, as a deployment names it.
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, m_server->baseUrl().toString());
    Yftp::setUserAgent("Desktop_Yelvo_Test/1.0");
    m_tokens.install();
}

void TestTokenStore::init()
{
    m_server->clearAnswers();
    m_server->clearRequests();
    // asks and error are written under the source's mutex here, and failures() takes the same
    // lock, so keep any new reset inside it.
    QMutexLocker lock(&m_tokens.mutex);
    m_tokens.asks = 0;
    m_tokens.error = Error();
    // A row of failures() that stops early leaves another name here, while the scripted paths
    // contain alice.
    m_user = QStringLiteral("alice");
}

void TestTokenStore::threeRequestersOneFetch()
{
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(tokenAnswer));
    TokenStore store([this] { return m_user; });
    Answer a[3];
    for (auto &answer : a) {
        // answer names an element of a, not a copy, so the reference stays valid after the loop
        // step ends. The three requesters differ, so none of them is a duplicate.
        store.getToken(&answer, [&answer](const YToken &t, const Error &e) {
            ++answer.calls;
            answer.token = t;
            answer.error = e;
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(a[0].calls && a[1].calls && a[2].calls, 5000);
    // One ask and one request for three answers: the callers share a single fetch.
    QCOMPARE(m_tokens.askCount(), 1);
    QCOMPARE(m_server->requestCount(), 1);
    const RecordedRequest r = m_server->lastRequest();
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer access-1"));
    QCOMPARE(r.header("User-Agent"), QByteArray("Desktop_Yelvo_Test/1.0"));
    for (const auto &answer : a) {
        QCOMPARE(answer.calls, 1);
        QCOMPARE(answer.error.code(), 0);
        QVERIFY(answer.token.valid);
        QCOMPARE(answer.token.token, QString("web-1"));
        QCOMPARE(answer.token.username, QString("alice"));
    }
}

void TestTokenStore::askWhileFetchingIsServedByIt()
{
    // The 300 ms delay keeps the first fetch open while the second call is made.
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(tokenAnswer).delayed(300));
    TokenStore store([this] { return m_user; });
    Answer first, second;
    store.getToken(&first, [&](const YToken &t, const Error &) { ++first.calls; first.token = t; });
    // The request has to reach the server before the second getToken(), otherwise this would
    // merely repeat threeRequestersOneFetch().
    QVERIFY(m_server->waitForRequests(1));
    store.getToken(&second, [&](const YToken &t, const Error &) { ++second.calls; second.token = t; });
    QTRY_VERIFY_WITH_TIMEOUT(first.calls && second.calls, 5000);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(second.token.token, QString("web-1"));
}

void TestTokenStore::sameRequesterTwiceGetsBothAnswers()
{
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(tokenAnswer));
    yclock::ScopedClock clock(1.0);
    TokenStore store([this] { return m_user; });
    int calls = 0;
    CapturedLog log;
    store.getToken(this, [&](const YToken &, const Error &) { ++calls; });
    store.getToken(this, [&](const YToken &, const Error &) { ++calls; });
    // Checked before the event loop runs, so the warning has to come from inside the second
    // getToken() call.
    QVERIFY(log.contains(QStringLiteral("WARN TStore Duplicate token request : ")));
    // A duplicate is reported but not dropped: both callbacks run, served by one request.
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 5000);
    QCOMPARE(m_server->requestCount(), 1);
}

void TestTokenStore::heldTokenIsReusedWhileFresh()
{
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(tokenAnswer));
    yclock::ScopedClock clock(1.0);
    TokenStore store([this] { return m_user; });
    int calls = 0;
    store.getToken(this, [&](const YToken &, const Error &) { ++calls; });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
    YToken cached;
    store.getToken(this, [&](const YToken &t, const Error &) { cached = t; ++calls; });
    QCOMPARE(calls, 1); // on this thread's event loop, not inside getToken
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 1000);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(cached.token, QString("web-1"));
    // One second short of the lifetime. With the 1001 ms added below, the token's age passes
    // CacheMs by at least 1 ms, which forces the second request.
    clock.clock().advance(TokenStore::CacheMs - 1000);
    store.getToken(this, [&](const YToken &, const Error &) { ++calls; });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 3, 1000); // still fresh: no new request
    QCOMPARE(m_server->requestCount(), 1);
    clock.clock().advance(1001);
    store.getToken(this, [&](const YToken &, const Error &) { ++calls; });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 4, 5000);
    QCOMPARE(m_server->requestCount(), 2);
}

void TestTokenStore::answersOnRequesterThreadOnly()
{
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(tokenAnswer).delayed(100));
    TokenStore store([this] { return m_user; });
    QThread worker;
    worker.start();
    // Has no parent, since moveToThread() refuses an object that has one.
    QObject requester;
    requester.moveToThread(&worker);
    // Atomic because the callback writes it on the worker while this thread polls it.
    std::atomic<QThread *> ranOn{nullptr};
    std::atomic<bool> goneCalled{false};
    auto *gone = new QObject;
    store.getToken(&requester, [&](const YToken &, const Error &) { ranOn = QThread::currentThread(); });
    store.getToken(gone, [&](const YToken &, const Error &) { goneCalled = true; });
    // The answer is held back for 100 ms, so the callback is still pending when its requester goes
    // away.
    delete gone;
    QTRY_VERIFY_WITH_TIMEOUT(ranOn.load() != nullptr, 5000);
    QCOMPARE(ranOn.load(), &worker);
    // gone lived on this thread, so a callback wrongly queued for it would run during this wait.
    QTest::qWait(50);
    QVERIFY(!goneCalled);
    // The thread has to end before worker is destroyed, as destroying a running QThread aborts the
    // program.
    worker.quit();
    QVERIFY(worker.wait(5000));
}

void TestTokenStore::accessTokenNeverGoesOverPlainHttp()
{
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, QStringLiteral("http://api.example.invalid"));
    // The check macros return from the function on failure. The guard restores the loopback host
    // on that path too, so later tests are not left with the refused one.
    auto restore = qScopeGuard(
        [&] { YWSettings::instance()->setValue(settingkeys::YauthApiHost, m_server->baseUrl().toString()); });
    TokenStore store([this] { return m_user; });
    Answer answer;
    store.getToken(this, answer.recorder());
    QTRY_COMPARE_WITH_TIMEOUT(answer.calls, 1, 5000);
    // A refusal reaches the caller through the callback like other failures, with no valid token.
    QCOMPARE(answer.error.code(), int(Error::InvalidRequest));
    QVERIFY2(answer.error.text.startsWith(QLatin1String("Refused to send credentials")), qPrintable(answer.error.text));
    QVERIFY(!answer.token.valid);
}

void TestTokenStore::hangingRequestIsAborted()
{
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(tokenAnswer).stalledAfter(5));
    yclock::ScopedClock clock(50.0, yclock::Limits::Scaled); // the 10 s deadline passes in 200 ms
    TokenStore store([this] { return m_user; });
    Answer answer;
    store.getToken(this, answer.recorder());
    // The wait is shorter than the unscaled 10 s, so this passes only if the deadline follows the
    // scaled clock.
    QTRY_VERIFY_WITH_TIMEOUT(answer.calls == 1, 3000);
    QCOMPARE(answer.error.code(), int(Error::UnkownError));
    QVERIFY(!answer.token.valid);
}

// requests tells where a row fails: 0 means before anything is sent, 1 after the server has
// answered. tokenCode is the error given by the access token source, with 0 for none.
void TestTokenStore::failures_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("tokenCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("requests");
    QTest::newRow("sign-in error") << "alice" << int(Error::AuthenticationError) << 200 << tokenAnswer
                                   << "signed out" << 0;
    QTest::newRow("no user name") << "" << 0 << 200 << tokenAnswer << "No username detected" << 0;
    // The name becomes a segment of the request path, where .. would step up to another resource,
    // so it is refused before sending.
    QTest::newRow("user name is no path") << ".." << 0 << 200 << tokenAnswer << "Invalid name" << 0;
    QTest::newRow("status 500") << "alice" << 0 << 500 << QByteArray("<error/>") << "" << 1;
    // The document is cut short and has no authToken; a status of 200 alone does not make it a
    // success.
    QTest::newRow("200 without a token") << "alice" << 0 << 200 << QByteArray("<token><username>alice</username>")
                                         << "Unreadable token answer" << 1;
}

void TestTokenStore::failures()
{
    QFETCH(QString, user);
    QFETCH(int, tokenCode);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(int, requests);
    {
        QMutexLocker lock(&m_tokens.mutex);
        m_tokens.error = tokenCode ? Error(tokenCode, "signed out") : Error();
    }
    m_user = user;
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(body, status));
    TokenStore store([this] { return m_user; });
    Answer answer;
    store.getToken(this, answer.recorder());
    QTRY_COMPARE_WITH_TIMEOUT(answer.calls, 1, 5000);
    QVERIFY(answer.error.code() != 0);
    QVERIFY2(answer.error.text.contains(text), qPrintable(answer.error.text));
    QVERIFY(!answer.token.valid);
    QCOMPARE(m_server->requestCount(), requests);

    // Waiting is empty again: the next request starts a new fetch.
    {
        QMutexLocker lock(&m_tokens.mutex);
        m_tokens.error = Error();
    }
    // The store and the Answer are the same as before: the new name is picked up through the
    // lambda, and calls goes on from 1 to 2.
    m_user = "alice";
    m_server->clearAnswers();
    m_server->on("GET", "/rest/token/alice/createToken", ScriptedAnswer::xml(tokenAnswer));
    store.getToken(this, answer.recorder());
    QTRY_COMPARE_WITH_TIMEOUT(answer.calls, 2, 5000);
    QCOMPARE(answer.error.code(), 0);
    QVERIFY(answer.token.valid);
}

void TestTokenStore::tokenXml_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("token");
    QTest::newRow("complete") << tokenAnswer << true << "web-1";
    QTest::newRow("empty") << QByteArray() << false << "";
    // The token text is kept though the document is incomplete, so callers must test valid and not
    // whether token is filled.
    QTest::newRow("truncated") << QByteArray("<token><authToken>web-1</authToken>") << false << "web-1";
    QTest::newRow("no token") << QByteArray("<token><username>a</username></token>") << false << "";
}

void TestTokenStore::tokenXml()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(QString, token);
    const YToken t = YToken::fromXml(body);
    QCOMPARE(t.valid, valid);
    QCOMPARE(t.token, token);
}

QTEST_MAIN(TestTokenStore)
#include "tst_tokenstore.moc"
