/*
 * Drives networkthread against loopback HTTP servers and checks both what it sends and what it
 * reports back. Before a test runs, the fixture speeds up the clock, starts a server with scripted
 * answers and points the API host setting at it. A test then scripts its answers, builds the
 * thread with makeThread(), starts an operation and spins the event loop until the token_ready
 * signal or a callback arrives. The recorded requests are compared afterwards. The config
 * maintainer and the settings are shared by the whole process, so they have to be reset between
 * tests.
 */
#include "capturedlog.h"
#include "endpoints.h"
#include "loopbackserver.h"
#include "networkthread.h"
#include "openidcconfigmaintainer.h"
#include "clock.h"
#include "ywsettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

using namespace yauth;

namespace {

// A complete grant: createToken expects is_complete() to be true for it. The refresh, partner
// sign-in and migration tests reuse it as their successful answer.
const QByteArray goodTokenAnswer = R"({"access_token":"AT-new","refresh_token":"RT-new","id_token":"ID-new",
    "token_type":"Bearer","expires_in":300,"refresh_expires_in":1800})";

// Decodes the recorded body fully, so comparisons see plain text: "the%20code" comes back as "the
// code". Checks on the escaping itself have to look at request.body instead.
QList<QPair<QString, QString>> formOf(const RecordedRequest &request)
{
    return QUrlQuery(QString::fromUtf8(request.body)).queryItems(QUrl::FullyDecoded);
}

// Returns the first value stored under the key. A missing key gives a null string, which compares
// equal to an empty one, so an expected empty value would not prove that the field was sent.
QString formValue(const RecordedRequest &request, const QString &key)
{
    for (const auto &item : formOf(request)) {
        if (item.first == key)
            return item.second;
    }
    return QString();
}

} // namespace

// Qt Test runs the private slots in declaration order and calls init() and cleanup() around every
// test function and every data row. A slot ending in _data supplies the rows for the slot it is
// named after. The helpers below the slots stay out of the "private slots" section because they
// would otherwise be run as tests.
class TestNetworkThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formEncoding();
    void postHeadersAndSession();
    void initTwice();
    void createToken_data();
    void createToken();
    void createTokenWithoutServer();
    void partnerIdentityHostSignsIn();
    void secretsStayOffForeignHosts();
    void refreshSuccess();
    void refreshKeepsRefreshTokenWhenNoneReturned();
    void refreshReportsAtOnce_data();
    void refreshReportsAtOnce();
    void refreshRefusedLocally();
    void secondRefreshWaits();
    void tenTransportFailures();
    void retryRunsOnlyLastQueued();
    void timeoutAbortsAndResetsNetwork();
    void noRetryWhenFlagOff();
    void logout();
    void sessionName();
    void passwordGrantFromLegacyToken();
    void migrationSteps();

private:
    std::shared_ptr<token> oidcToken(const QString &refresh = "RT-old");
    std::shared_ptr<openidcconfig> loadedConfig();
    std::unique_ptr<networkthread> makeThread(bool flag = true);
    // Builds an address on the current server, so it needs m_server to be set. Addresses made
    // before the server is replaced keep pointing at the old one.
    QString url(const QString &path) const { return m_server->url(path).toString(); }

    // Held as a pointer so that the time factor lasts from init() to cleanup() rather than for a
    // single scope. Some tests put a further ScopedClock on top of it.
    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<LoopbackServer> m_server;
};

void TestNetworkThread::initTestCase()
{
    // The token_ready spies store these shared pointers as QVariants and the tests read them back
    // with value<>(). Registering the types under the names used in signal signatures lets the
    // spies record the arguments.
    qRegisterMetaType<std::shared_ptr<yauth::token>>("std::shared_ptr<yauth::token>");
    qRegisterMetaType<std::shared_ptr<yauth::error>>("std::shared_ptr<yauth::error>");
    qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>("std::shared_ptr<yauth::openidcconfig>");
}

void TestNetworkThread::init()
{
    m_clock = std::make_unique<yclock::ScopedClock>(50.0); // back-off 5 s -> 100 ms
    m_server = std::make_unique<LoopbackServer>();
    // Has to succeed before baseUrl() is read below. A failure here makes Qt Test skip the test
    // function instead of running it without a server.
    QVERIFY(m_server->start());
    endpoints::set_value(endpoints::ApiHostKey, m_server->baseUrl().toString());
    // The maintainer is a process-wide instance, so whatever it holds from the previous test is
    // dropped before the new server address is used.
    openidcconfigmaintainer::instance()->reset();
}

void TestNetworkThread::cleanup()
{
    // Thread objects are locals of the test functions and are already destroyed here, so the
    // server goes away after its clients. The host setting is cleared next because it would
    // otherwise name a server that no longer exists.
    m_server.reset();
    endpoints::set_value(endpoints::ApiHostKey, QString());
    m_clock.reset();
}

// Builds a configuration that looks as if discovery had already finished: the identity is filled
// in by hand and loaded is set, so token requests can start without a discovery answer being
// scripted. A new object is made on each call, so tests that compare configurations by pointer
// must keep the one they passed in.
std::shared_ptr<openidcconfig> TestNetworkThread::loadedConfig()
{
    auto cfg = std::make_shared<openidcconfig>(url("/realm/.well-known/openid-configuration"), "/callback", "desktop",
                                               "client-secret-value", 8080);
    cfg->identity = std::make_shared<identityobj>();
    cfg->identity->issuer = url("/realm");
    cfg->identity->token_endpoint = url("/realm/token");
    cfg->identity->end_session_endpoint = url("/realm/logout");
    cfg->loaded = true;
    cfg->code_verifier = "verifier-value";
    return cfg;
}

// Makes a token of the OpenID kind: it has an id token and carries its own configuration, which
// supplies the client id, the client secret and the endpoints. The refresh value is pasted into
// the JSON text unescaped, so it must not contain quotes or backslashes.
std::shared_ptr<token> TestNetworkThread::oidcToken(const QString &refresh)
{
    auto t = make_token(QStringLiteral(R"({"access_token":"AT-old","refresh_token":"%1","id_token":"ID-old",
                                           "expires_in":300,"mUsername":"bob@example.org"})")
                            .arg(refresh)
                            .toUtf8());
    const auto cfg = loadedConfig();
    // The token and its configuration share one identity object, so a change to an endpoint
    // through either of them is seen by both.
    t->set_identity(cfg->identity);
    t->set_openidconfig(cfg);
    return t;
}

// Returns a thread on which init() has already been called. It reads the server address, so
// m_server must be running at that moment. The flag decides whether a transport failure during a
// refresh is retried (true) or reported straight away (false).
std::unique_ptr<networkthread> TestNetworkThread::makeThread(bool flag)
{
    yauthconfig cfg;
    cfg.flag = flag;
    cfg.user_agent = "yelvo-test/1.0";
    cfg.api_host = m_server->baseUrl().toString();
    cfg.brand_code = "CUST";
    auto thread = std::make_unique<networkthread>(cfg);
    thread->init();
    return thread;
}

void TestNetworkThread::formEncoding()
{
    const QByteArray body = networkthread::encode_form({{"a", "x y&z=w/v:u%+?"}});
    // A space becomes %20 and not "+", while a literal "+" becomes %2B, so the two cannot be
    // confused by the receiver. The characters "/" and ":" stay as they are, but "?", "&", "=" and
    // "%" are escaped.
    QCOMPARE(body, QByteArray("a=x%20y%26z%3Dw/v:u%25%2B%3F"));
    const QByteArray two = networkthread::encode_form({{"a", "1"}, {"b", "2"}});
    // Either order is accepted, because the order of form fields is not part of what the encoder
    // promises here.
    QVERIFY(two == "a=1&b=2" || two == "b=2&a=1");
    QCOMPARE(networkthread::encode_form({}), QByteArray());
    // Keys are escaped as well as values, byte by byte from UTF-8: the letter U+00E4 is the two
    // bytes C3 A4 and so becomes %C3%A4.
    QCOMPARE(networkthread::encode_form({{QString::fromUtf8("n\xc3\xa4"), "1"}}), QByteArray("n%C3%A4=1"));
}

void TestNetworkThread::postHeadersAndSession()
{
    m_server->on("POST", "/usersessions/v1/sessions", ScriptedAnswer::json("{}"));
    auto thread = makeThread();
    bool done = false;
    thread->set_session_name(oidcToken(), "laptop", [&](Error) { done = true; });
    // Spins the event loop until the callback has run. The lambda holds a reference to a local
    // variable, so the test has to wait for it before returning.
    QTRY_VERIFY(done);
    const RecordedRequest request = m_server->lastRequest();
    QCOMPARE(request.header("User-Agent"), QByteArray("yelvo-test/1.0"));
    QCOMPARE(request.header("Accept"), QByteArray("application/json"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("X-Client-SessionID").size(), 40);
    QCOMPARE(request.header("X-Client-SessionID"), networkthread::client_session_id());
    QCOMPARE(request.header("Content-Length").toInt(), request.body.size());
    QCOMPARE(QJsonDocument::fromJson(request.body).object().value("device_name").toString(), QStringLiteral("laptop"));

    // The session id is fixed for the life of the process.
    done = false;
    thread->set_session_name(oidcToken(), "laptop", [&](Error) { done = true; });
    QTRY_VERIFY(done);
    QCOMPARE(m_server->lastRequest().header("X-Client-SessionID"), networkthread::client_session_id());
}

void TestNetworkThread::initTwice()
{
    CapturedLog log;
    auto thread = makeThread();
    YNetworkAccessManager *first = thread->network();
    thread->init();
    // A second init() must keep the existing network manager, since replacing it would change the
    // object that earlier callers obtained from network(). It leaves a log line instead of
    // failing.
    QCOMPARE(thread->network(), first);
    QVERIFY(log.contains("already started"));
}

void TestNetworkThread::createToken_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("complete");

    // The code depends on the error text before the status. The missing second factor gives 5 and
    // invalid_grant gives 2, both with status 400. Other error texts give 4, whether the status is
    // 401 or 500. A body that is not JSON, or is empty, gives 3 even with status 200, so a proxy
    // page never passes for a grant.
    QTest::newRow("granted") << 200 << goodTokenAnswer << 0 << true;
    QTest::newRow("two factor") << 400 << QByteArray(R"({"error":"invalid_client_or_otp_missing_or_wrong"})") << 5 << false;
    QTest::newRow("invalid grant") << 400 << QByteArray(R"({"error":"invalid_grant"})") << 2 << false;
    QTest::newRow("unauthorised") << 401 << QByteArray(R"({"error":"invalid_client"})") << 4 << false;
    QTest::newRow("server error") << 500 << QByteArray(R"({"error":"temporarily_unavailable"})") << 4 << false;
    QTest::newRow("garbage with 200") << 200 << QByteArray("<html>proxy</html>") << 3 << false;
    QTest::newRow("empty body") << 502 << QByteArray() << 3 << false;
}

void TestNetworkThread::createToken()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(bool, complete);

    m_server->on("POST", "/realm/token", ScriptedAnswer::json(body, status));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    const auto cfg = loadedConfig();
    thread->create_token(cfg, "the code");
    QTRY_COMPARE(ready.count(), 1);

    const auto t = ready.at(0).at(0).value<std::shared_ptr<token>>();
    const auto err = ready.at(0).at(1).value<std::shared_ptr<error>>();
    QCOMPARE(err->code(), code);
    QCOMPARE(t->is_complete(), complete);
    // The configuration and the identity are attached to the reported token in the failing rows
    // too, so a receiver can tell which sign-in attempt the error belongs to. Both are compared by
    // pointer.
    QCOMPARE(t->openidconfig(), cfg);
    QCOMPARE(t->identity(), cfg->identity);

    const RecordedRequest request = m_server->lastRequest();
    QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(formValue(request, "code"), QStringLiteral("the code"));
    QCOMPARE(formValue(request, "redirect_uri"), QStringLiteral("http://localhost:8080/callback"));
    QCOMPARE(formValue(request, "client_id"), QStringLiteral("desktop"));
    QCOMPARE(formValue(request, "client_secret"), QStringLiteral("client-secret-value"));
    QCOMPARE(formValue(request, "code_verifier"), QStringLiteral("verifier-value"));
    QCOMPARE(formValue(request, "grant_type"), QStringLiteral("authorization_code"));
    // Looks at the raw body because formValue() decodes it and would hide the difference: the
    // redirect address must go out with ":" and "/" unescaped.
    QVERIFY(request.body.contains("redirect_uri=http://localhost:8080/callback"));
}

// A partner brand's identity host (from its setting) is a sign-in host: its
// discovery document is read and the code goes to its token endpoint.
void TestNetworkThread::partnerIdentityHostSignsIn()
{
    LoopbackServer partner;
    QVERIFY(partner.start());
    const SettingKey key = settingkeys::yauthBrandIdentityHost(QStringLiteral("PELTO"));
    YWSettings::instance()->setValue(key, partner.baseUrl().toString());
    // A failed QVERIFY returns from the function at once, so the guard is what clears the brand
    // setting on every way out. Left in place, it would affect the tests that follow.
    auto restore = qScopeGuard([&] { YWSettings::instance()->setValue(key, QString()); });
    // Repeats the reset from init(), this time after the brand's host has been set, so the lookup
    // below starts with the new setting.
    openidcconfigmaintainer::instance()->reset();

    const QString realm = partner.url("/auth/realms/pelto").toString();
    const QJsonObject document{{"issuer", realm}, {"token_endpoint", realm + "/protocol/openid-connect/token"}};
    partner.on("GET", "/auth/realms/pelto/.well-known/openid-configuration",
               ScriptedAnswer::json(QJsonDocument(document).toJson()));
    partner.on("POST", "/auth/realms/pelto/protocol/openid-connect/token", ScriptedAnswer::json(goodTokenAnswer));
    m_server->on("GET", "/rest/info/linksByBrand/PELTO",
                 ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", realm}}).toJson()));

    auto thread = makeThread();
    std::shared_ptr<openidcconfig> cfg;
    bool loaded = false;
    thread->load_config(QStringLiteral("PELTO"), [&](std::shared_ptr<openidcconfig> c, bool ok) {
        cfg = c;
        loaded = ok;
    });
    // The callback stores cfg and loaded in one go, so once cfg is set the value of loaded is
    // final and can be checked without waiting.
    QTRY_VERIFY(cfg);
    QVERIFY(loaded);
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    thread->create_token(cfg, "the code");
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(ready.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    QCOMPARE(partner.requests("POST", "/auth/realms/pelto/protocol/openid-connect/token").size(), 1);
}

// A token endpoint on a host that is neither a sign-in host nor vouched for by
// a checked discovery document receives nothing, and the failure says why.
void TestNetworkThread::secretsStayOffForeignHosts()
{
    LoopbackServer foreign;
    QVERIFY(foreign.start());
    // The foreign server would answer every path with a full grant. If the code were posted there,
    // the sign-in would succeed and the checks below would fail.
    foreign.setFallback(ScriptedAnswer::json(goodTokenAnswer));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    auto cfg = loadedConfig();
    // Just the token endpoint is moved; the issuer and the logout endpoint still point at the main
    // server. The decision therefore has to look at the address the credentials are going to.
    cfg->identity->token_endpoint = foreign.url("/realm/token").toString();
    CapturedLog log;
    thread->create_token(cfg, "the code");
    QTRY_COMPARE(ready.count(), 1);
    const auto err = ready.at(0).at(1).value<std::shared_ptr<error>>();
    QVERIFY(!err->ok());
    QVERIFY2(err->message().contains(QLatin1String("Refused to send credentials")), qPrintable(err->message()));
    QVERIFY(!ready.at(0).at(0).value<std::shared_ptr<token>>()->is_complete());
    QVERIFY(log.contains(QStringLiteral("Refused to send credentials")));
    // The error arrives without network traffic, so a request sent by mistake could still be on
    // its way. The pause gives it time to reach the server before the count is read.
    QTest::qWait(50);
    QCOMPARE(foreign.requestCount(), 0);
}

void TestNetworkThread::createTokenWithoutServer()
{
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    auto cfg = loadedConfig();
    // The port, the thread and the configuration all need a living server, so they are taken
    // before it is destroyed.
    const quint16 port = m_server->port();
    m_server.reset(); // nothing listens there any more
    cfg->identity->token_endpoint = QStringLiteral("http://127.0.0.1:%1/realm/token").arg(port);
    thread->create_token(cfg, "code");
    QTRY_COMPARE(ready.count(), 1);
    const auto err = ready.at(0).at(1).value<std::shared_ptr<error>>();
    // A refused connection has no body to interpret and shares code 3 with unreadable answers. The
    // message is what tells the two apart.
    QCOMPARE(err->code(), 3);
    QVERIFY(!err->message().isEmpty()); // the transport's own text
    m_server = std::make_unique<LoopbackServer>();
    QVERIFY(m_server->start());
}

void TestNetworkThread::refreshSuccess()
{
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(goodTokenAnswer));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    const auto old = oidcToken();
    // The registration is empty, yet the refresh works, because the token's own configuration
    // supplies the client id and secret. A token without a configuration depends on the
    // registration instead, as refreshRefusedLocally shows.
    thread->refresh_token(old, std::make_shared<registration>());
    // The refreshing state is set before refresh_token() returns, without the event loop having
    // run. A second caller can therefore see it at once.
    QVERIFY(thread->is_refreshing());
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(!thread->is_refreshing());

    const auto t = ready.at(0).at(0).value<std::shared_ptr<token>>();
    QVERIFY(ready.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    QCOMPARE(t->access_token(), QStringLiteral("AT-new"));
    QCOMPARE(t->openidconfig(), old->openidconfig());
    QCOMPARE(t->identity(), old->identity());

    const RecordedRequest request = m_server->lastRequest();
    QCOMPARE(formValue(request, "grant_type"), QStringLiteral("refresh_token"));
    QCOMPARE(formValue(request, "refresh_token"), QStringLiteral("RT-old"));
    QCOMPARE(formValue(request, "client_id"), QStringLiteral("desktop"));
    QCOMPARE(formValue(request, "client_secret"), QStringLiteral("client-secret-value"));
}

void TestNetworkThread::refreshKeepsRefreshTokenWhenNoneReturned()
{
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"AT-2","id_token":"ID-2","expires_in":300})"));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    thread->refresh_token(oidcToken("RT-keep"), nullptr);
    QTRY_COMPARE(ready.count(), 1);
    const auto t = ready.at(0).at(0).value<std::shared_ptr<token>>();
    QVERIFY(ready.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    // The answer has no refresh_token, so the old one is carried over. Without that the new token
    // would be incomplete and could not be refreshed again.
    QCOMPARE(t->refresh_token(), QStringLiteral("RT-keep"));
    QVERIFY(t->is_complete());
}

void TestNetworkThread::refreshReportsAtOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");

    // A refresh treats status 400 and 401 as a final refusal with code 2, whatever the body says,
    // whereas create_token gives 4 for a 401 with invalid_client. Status 200 with an unreadable or
    // empty body gives 3. None of these rows may lead to a retry, since repeating the request is
    // reserved for transport failures such as status 503.
    QTest::newRow("400") << 400 << QByteArray(R"({"error":"invalid_grant","error_description":"Token is not active"})") << 2;
    QTest::newRow("400 garbage") << 400 << QByteArray("nope") << 2;
    QTest::newRow("401") << 401 << QByteArray(R"({"error":"unauthorized_client"})") << 2;
    QTest::newRow("200 garbage") << 200 << QByteArray("\x01\x02garbage") << 3;
    QTest::newRow("200 empty") << 200 << QByteArray() << 3;
}

void TestNetworkThread::refreshReportsAtOnce()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, code);

    m_server->on("POST", "/realm/token", ScriptedAnswer::json(body, status));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    QSignalSpy retried(thread.get(), &networkthread::retried);
    thread->refresh_token(oidcToken(), nullptr);
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(1).value<std::shared_ptr<error>>()->code(), code);
    // The retried signal comes when a retry is queued, not when it is sent. With the clock factor
    // 50 the first back-off of 5000 ms takes 100 ms, so within these 50 ms it is the signal count
    // that shows nothing was queued.
    QTest::qWait(50);
    QCOMPARE(retried.count(), 0);
    QCOMPARE(m_server->requestCount(), 1);
}

void TestNetworkThread::refreshRefusedLocally()
{
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);

    thread->refresh_token(make_token(R"({"access_token":"a"})"), nullptr);
    // Checked with a plain compare and no waiting: local refusals emit token_ready before
    // refresh_token() returns. Callers must be ready for a result during the call itself. Code 2
    // stands for the token that has no refresh token.
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(1).value<std::shared_ptr<error>>()->code(), 2);

    // A legacy token needs a registration with a client id.
    thread->refresh_token(make_token(R"({"access_token":"a","refresh_token":"r"})"), std::make_shared<registration>());
    QCOMPARE(ready.count(), 2);
    QCOMPARE(ready.at(1).at(1).value<std::shared_ptr<error>>()->code(), 1);
    QVERIFY(!ready.at(1).at(0).value<std::shared_ptr<token>>()->is_complete());
    QCOMPARE(m_server->requestCount(), 0);
}

void TestNetworkThread::secondRefreshWaits()
{
    CapturedLog log;
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(goodTokenAnswer).delayed(100));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    yclock::ScopedClock realTime(1.0);
    thread->refresh_token(oidcToken(), nullptr);
    // The event loop has not run since the first call, so that refresh cannot have finished yet.
    // The second call joins it: two calls lead to one request and one token_ready.
    thread->refresh_token(oidcToken(), nullptr);
    QVERIFY(log.contains("waiting for existing refresh to complete"));
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(m_server->requestCount(), 1);
}

void TestNetworkThread::tenTransportFailures()
{
    CapturedLog log;
    m_server->on("POST", "/realm/token", ScriptedAnswer::status(503, "Service Unavailable"));
    auto thread = makeThread();
    // The delays add up to 385 s, and 385 / 250 is about 1.54 s, well inside the 5 s limit used
    // below.
    yclock::ScopedClock faster(250.0); // the nine back-off delays add up to 1.5 s
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    QList<int> delays;
    // The delay is read inside the signal handler because the next failure overwrites it. It is
    // reported in unscaled time: the first one reads 5000 although it lasts 5000 / 250 = 20 ms
    // here.
    connect(thread.get(), &networkthread::retried, this, [&]() { delays.append(thread->last_retry_delay_ms()); });

    const auto old = oidcToken();
    thread->refresh_token(old, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(ready.count() == 1, 5000);

    QCOMPARE(delays, QList<int>({5000, 10000, 15000, 30000, 55000, 60000, 65000, 70000, 75000}));
    // Nine retries follow the first attempt, which makes ten requests. The tenth failure queues
    // nothing more and is reported.
    QCOMPARE(m_server->requestCount(), 10);
    // The tenth failure reports the old token with the failure.
    QCOMPARE(ready.at(0).at(0).value<std::shared_ptr<token>>(), old);
    const auto err = ready.at(0).at(1).value<std::shared_ptr<error>>();
    QVERIFY(!err->ok());
    // Code 2 is what a refused refresh token gives. An unreachable service must not look like
    // that, because the old token may still be usable.
    QVERIFY(err->code() != 2);
    QCOMPARE(log.count("retry timer set to"), 9);
    QCOMPARE(log.count("queing refresh ("), 9);

    // The delay sequence goes on to its ceiling.
    QCOMPARE(networkthread::retry_delay_ms(17), 120000);
    QCOMPARE(networkthread::retry_delay_ms(40), 120000);
}

void TestNetworkThread::retryRunsOnlyLastQueued()
{
    CapturedLog log;
    // The once() answer is used up first and the on() answer serves the requests after it, so the
    // first refresh fails and the retry succeeds.
    m_server->once("POST", "/realm/token", ScriptedAnswer::status(503));
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(goodTokenAnswer));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    QSignalSpy retried(thread.get(), &networkthread::retried);
    thread->refresh_token(oidcToken("RT-first"), nullptr);
    QTRY_COMPARE(retried.count(), 1);
    // Arrives during the back-off, after the failure and before the retry. It sends nothing of its
    // own: the server sees two requests in total, and the second still carries RT-first. One
    // result is reported and the queue ends up empty.
    thread->refresh_token(oidcToken("RT-second"), nullptr);
    QVERIFY(log.contains("waiting to retry failed refresh"));
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(m_server->requestCount(), 2);
    QCOMPARE(formValue(m_server->lastRequest(), "refresh_token"), QStringLiteral("RT-first"));
    QVERIFY(ready.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    QCOMPARE(thread->queued_retries(), 0);
}

void TestNetworkThread::timeoutAbortsAndResetsNetwork()
{
    CapturedLog log;
    // The delay of 1500 ms is ten times the scaled time-out of 150 ms, so this answer cannot
    // arrive in time.
    m_server->once("POST", "/realm/token", ScriptedAnswer::json(goodTokenAnswer).delayed(1500));
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(goodTokenAnswer));
    m_server->on("POST", "/usersessions/v1/sessions", ScriptedAnswer::json("{}").delayed(300));
    m_server->on("GET", "/account/v1/customer", ScriptedAnswer::json(R"({"brand_code":"CUST"})").delayed(700));
    auto thread = makeThread();
    YNetworkAccessManager *first = thread->network();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    QSignalSpy retried(thread.get(), &networkthread::retried);
    // Counted back, 150 ms at factor 200 is a time-out of 30 s in unscaled time.
    auto faster = std::make_unique<yclock::ScopedClock>(200.0, yclock::Limits::Scaled); // the first request times out after 150 ms
    thread->refresh_token(oidcToken(), nullptr);
    // The fast clock is needed just while the first request starts its time-out. It is dropped
    // before the next clock is created, so that the two scopes do not overlap.
    faster.reset();
    yclock::ScopedClock slower(20.0); // the retry 250 ms later, with its real time-out to be answered in
    QTRY_COMPARE_WITH_TIMEOUT(retried.count(), 1, 5000);

    // Two requests on the first manager, answered after the retry has replaced it.
    bool renamed = false;
    bool looked = false;
    // The answers take 300 ms and 700 ms, longer than the 250 ms back-off (5000 / 20), so both
    // requests are still open when the retry swaps the network manager. They must finish normally,
    // which means the old manager has to outlive its replacement until they are done.
    thread->set_session_name(oidcToken(), "laptop", [&](Error err) { renamed = !err.isError(); });
    thread->get_user_info_for_patch(oidcToken(), [&](std::shared_ptr<token>, QString group, QString, Error err) {
        looked = !err.isError() && group == "CUST";
    });

    QTRY_VERIFY_WITH_TIMEOUT(ready.count() == 1, 5000);
    QCOMPARE(retried.count(), 1);
    QVERIFY(log.contains("Timeout refresh_token"));
    QVERIFY(log.contains("queing refresh (timeout)"));
    QVERIFY(log.contains("reset auth nam"));
    // The old pointer is compared but not dereferenced, as the manager behind it may be deleted
    // once its requests have ended.
    QVERIFY(thread->network() != first);
    QVERIFY(ready.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    QTRY_VERIFY_WITH_TIMEOUT(renamed, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(looked, 5000);
}

void TestNetworkThread::noRetryWhenFlagOff()
{
    m_server->on("POST", "/realm/token", ScriptedAnswer::status(503, "busy"));
    // The same 503 answer that leads to nine retries in tenTransportFailures is reported after the
    // first attempt when the flag is off.
    auto thread = makeThread(false);
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    QSignalSpy retried(thread.get(), &networkthread::retried);
    thread->refresh_token(oidcToken(), nullptr);
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(retried.count(), 0);
    const auto err = ready.at(0).at(1).value<std::shared_ptr<error>>();
    QVERIFY(!err->ok()); // a transport failure never reads as success
}

void TestNetworkThread::logout()
{
    m_server->on("POST", "/realm/logout", ScriptedAnswer::status(204));
    auto thread = makeThread();

    int calls = 0;
    // The callback runs before logout() returns when there is no id token, and later from the
    // event loop otherwise. Callers have to cope with both.
    thread->logout(make_token(R"({"access_token":"a","refresh_token":"r"})"), [&]() { ++calls; });
    QCOMPARE(calls, 1); // no id token: at once, nothing sent
    QCOMPARE(m_server->requestCount(), 0);

    thread->logout(oidcToken(), [&]() { ++calls; });
    QTRY_COMPARE(calls, 2);
    const RecordedRequest request = m_server->lastRequest();
    QCOMPARE(request.path, QStringLiteral("/realm/logout"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer AT-old"));
    QCOMPARE(formValue(request, "refresh_token"), QStringLiteral("RT-old"));
    QCOMPARE(formValue(request, "client_id"), QStringLiteral("desktop"));
}

void TestNetworkThread::sessionName()
{
    // The two once() answers are used in the order they were added: the first call succeeds with
    // code 0 and the second gets status 500 and code 4.
    m_server->once("POST", "/usersessions/v1/sessions", ScriptedAnswer::json("{}"));
    m_server->once("POST", "/usersessions/v1/sessions", ScriptedAnswer::status(500, "no"));
    auto thread = makeThread();
    QList<Error> results;
    thread->set_session_name(oidcToken(), "laptop", [&](Error e) { results.append(e); });
    QTRY_COMPARE(results.size(), 1);
    thread->set_session_name(oidcToken(), "laptop", [&](Error e) { results.append(e); });
    QTRY_COMPARE(results.size(), 2);
    QCOMPARE(results.at(0).code(), 0);
    QCOMPARE(results.at(1).code(), 4);
    QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer AT-old"));
}

void TestNetworkThread::passwordGrantFromLegacyToken()
{
    m_server->once("POST", "/realm/token", ScriptedAnswer::json(goodTokenAnswer));
    m_server->once("POST", "/realm/token", ScriptedAnswer::json(R"({"error":"invalid_grant","error_description":"bad ott"})", 401));
    auto thread = makeThread();
    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    const auto cfg = loadedConfig();
    // The legacy token value travels as the password of a password grant. The offline_access scope
    // checked below is the standard OpenID way to ask for a refresh token that outlives the
    // session.
    thread->setup_from_yfstoken("bob@example.org", "legacy token value", cfg);
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(ready.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    QCOMPARE(ready.at(0).at(0).value<std::shared_ptr<token>>()->openidconfig(), cfg);
    const RecordedRequest request = m_server->lastRequest();
    QCOMPARE(formValue(request, "grant_type"), QStringLiteral("password"));
    QCOMPARE(formValue(request, "username"), QStringLiteral("bob@example.org"));
    QCOMPARE(formValue(request, "password"), QStringLiteral("legacy token value"));
    QCOMPARE(formValue(request, "scope"), QStringLiteral("offline_access openid"));

    thread->setup_from_yfstoken("bob@example.org", "legacy token value", cfg);
    QTRY_COMPARE(ready.count(), 2);
    const auto err = ready.at(1).at(1).value<std::shared_ptr<error>>();
    // A refusal here is code 3 with a fixed prefix followed by the server's error_description,
    // although create_token maps the same invalid_grant to 2. Receivers therefore cannot compare
    // codes across the two operations.
    QCOMPARE(err->code(), 3);
    QCOMPARE(err->message(), QStringLiteral("Unable to initialize openid from ott grant: bad ott"));
}

// Walks a legacy token through the whole exchange: the customer lookup, a one-time token, the
// brand's realm, its discovery document and finally a password grant at the endpoint found there.
// The later parts change the scripted answers or the user name and run patch_token() again.
void TestNetworkThread::migrationSteps()
{
    const QString realm = url("/auth/realms/yelvocloud");
    m_server->on("GET", "/account/v1/customer", ScriptedAnswer::json(R"({"brand_code":"CUST","username":"bob@example.org"})"));
    m_server->on("GET", "/rest/token/bob@example.org/createToken",
                 ScriptedAnswer::xml("<r><authToken>first</authToken><authToken>one-time</authToken></r>"));
    m_server->on("GET", "/rest/info/linksByBrand/CUST", ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", realm}}).toJson()));
    m_server->on("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration",
                 ScriptedAnswer::json(QJsonDocument(QJsonObject{{"issuer", realm}, {"token_endpoint", realm + "/token"}}).toJson()));
    m_server->on("POST", "/auth/realms/yelvocloud/token", ScriptedAnswer::json(goodTokenAnswer));

    auto thread = makeThread();
    auto legacy = make_token(R"({"access_token":"LEGACY-AT","refresh_token":"LEGACY-RT","expires_in":300,"mUsername":"bob@example.org"})");
    // The address "u" is no usable endpoint. The client id and secret come from this
    // configuration, while the token endpoint has to come from discovery.
    legacy->set_openidconfig(std::make_shared<openidcconfig>("u", "/callback", "desktop", "own-secret", 0));

    QString group, name;
    // Starts out as an error so that the wait below ends after a successful callback and not
    // before it. The callback assigns it last, when group and name are already set.
    Error lookup(Error::UnkownError, "not called");
    thread->get_user_info_for_patch(legacy, [&](std::shared_ptr<token>, QString g, QString n, Error e) {
        group = g;
        name = n;
        lookup = e;
    });
    QTRY_VERIFY(!lookup.isError());
    QCOMPARE(group, QStringLiteral("CUST"));
    QCOMPARE(name, QStringLiteral("bob@example.org"));
    QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer LEGACY-AT"));

    QSignalSpy ready(thread.get(), &networkthread::token_ready);
    thread->patch_token("laptop", legacy);
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(ready.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    const auto fresh = ready.at(0).at(0).value<std::shared_ptr<token>>();
    QVERIFY(fresh->has_id_token());
    // The new token keeps the legacy token's configuration object, not the one that discovery
    // produced.
    QCOMPARE(fresh->openidconfig(), legacy->openidconfig());

    const RecordedRequest grant = m_server->lastRequest();
    QCOMPARE(grant.path, QStringLiteral("/auth/realms/yelvocloud/token"));
    QCOMPARE(formValue(grant, "password"), QStringLiteral("one-time"));
    QCOMPARE(formValue(grant, "client_secret"), QStringLiteral("own-secret"));
    QCOMPARE(formValue(grant, "username"), QStringLiteral("bob@example.org"));

    // A refused one-time token ends the step with its text.
    m_server->clearAnswers();
    m_server->on("GET", "/rest/token/bob@example.org/createToken", ScriptedAnswer::status(403, "no"));
    thread->patch_token("laptop", legacy);
    QTRY_COMPARE(ready.count(), 2);
    QCOMPARE(ready.at(1).at(1).value<std::shared_ptr<error>>()->message(), QStringLiteral("Unable to create_intermediate_token"));

    // A user name is sent as one path segment.
    legacy->set_username("eve/../admin?x#y");
    thread->patch_token("laptop", legacy);
    QTRY_COMPARE(ready.count(), 3);
    QCOMPARE(m_server->lastRequest().rawPath, QByteArray("/rest/token/eve%2F..%2Fadmin%3Fx%23y/createToken"));

    // Names that stay "." or ".." once encoded would send the token to
    // another address: they are refused and nothing is sent.
    for (const QString &name : {QStringLiteral("."), QStringLiteral(".."), QString()}) {
        const int before = m_server->requestCount();
        legacy->set_username(name);
        const int answers = ready.count();
        thread->patch_token("laptop", legacy);
        QTRY_COMPARE(ready.count(), answers + 1);
        QVERIFY(!ready.last().at(1).value<std::shared_ptr<error>>()->ok());
        // The token reported with the refusal is an empty one, so a receiver that ignores the
        // error does not get the legacy access token back.
        QVERIFY(ready.last().at(0).value<std::shared_ptr<token>>()->access_token().isEmpty());
        QTest::qWait(50);
        QCOMPARE(m_server->requestCount(), before);
    }
}

// Starts a QCoreApplication without a GUI, which provides the event loop that the servers, timers
// and spies rely on. The moc file is included after it because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestNetworkThread)
#include "tst_networkthread.moc"
