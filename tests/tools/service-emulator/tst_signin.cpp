// Signs in through the emulator's own OpenID Connect provider with the
// client's sign-in library, over HTTPS, and then uses the file-service client
// with the token it got.

#include "emulatorfixture.h"

#include "endpoints.h"
#include "openidcconfigmaintainer.h"
#include "pkce.h"
#include "yauth.h"
#include "yftplists.h"
#include "yftpstub.h"
#include "yftpxml.h"
#include "ynetworkaccessmanager.h"

#include <QUrlQuery>
#include <QXmlStreamReader>

using namespace yauth;

namespace {

// Backing for the two storage callbacks given to yauth::start. They hold it through a shared_ptr,
// so it lives as long as either the test object or a callback does.
struct MemoryStore
{
    // Both callbacks hold this for their whole access to values, because the library has a thread
    // of its own and may not call from the test's thread.
    QMutex lock;
    QHash<QString, QByteArray> values;
};

} // namespace

class TestSignIn : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test runs the slots in the order they are declared. This one has to stay ahead of
    // fileServiceWithTheToken, which signs nobody in itself and relies on the token this one
    // leaves in the library.
    void oneTimeTokenThenRefresh();
    void fileServiceWithTheToken();
    void authorizationCodeWithPkce();
    void providerRefusals_data();
    void providerRefusals();

private:
    // Waits for discovery and gives its configuration, or null when it failed or took longer than
    // 10 seconds. Callers therefore test the pointer before they read loaded.
    std::shared_ptr<openidcconfig> loadConfig();
    // Built from the emulator's realm and not from discovery, so that oneTimeTokenThenRefresh can
    // hold the discovered token endpoint against it.
    QString tokenUrl() const { return m_fx.emulator->realmUrl(true) + "/protocol/openid-connect/token"; }

    EmulatorFixture m_fx;
    std::shared_ptr<MemoryStore> m_storage = std::make_shared<MemoryStore>();
    // Made last in initTestCase, once the library has started and reported on its stored token;
    // released in cleanupTestCase before the library shuts down.
    std::shared_ptr<store> m_store;
};

// The emulator has to run first: its HTTPS address goes into both the endpoint table and the
// library's configuration.
void TestSignIn::initTestCase()
{
    QVERIFY(m_fx.start());
    endpoints::set_value(endpoints::ApiHostKey, m_fx.emulator->httpsUrl().toString());
    openidcconfigmaintainer::instance()->reset();

    yauthconfig config;
    config.user_agent = "yelvo-emulator-test";
    config.api_host = m_fx.emulator->httpsUrl().toString();
    // The same brand that loadConfig asks discovery for.
    config.brand_code = "CUST";
    auto storage = m_storage;
    // The callbacks capture a copy of the shared_ptr and not this, so they don't depend on the
    // test object's lifetime. A key that was never written reads as an empty QByteArray, since
    // QHash::value gives a default for what it lacks.
    auto m = yauth::start(startconfig{
        [storage](const QString &key) { QMutexLocker guard(&storage->lock); return storage->values.value(key); },
        [storage](const QString &key, const QByteArray &value) {
            QMutexLocker guard(&storage->lock);
            storage->values.insert(key, value);
        },
        []() { return std::make_shared<credentials>(credentials{"alice", QString()}); }, config});
    // The manager signals on its own thread; the answer is taken on this one.
    QList<bool> loaded;
    // Connected before initialize() so that the signal cannot come too early to be seen. With this
    // as the context object, the lambda runs on the test's thread and loaded needs no lock.
    const QMetaObject::Connection taken =
        connect(m.get(), &manager::initial_token_loaded, this, [&loaded](bool ok) { loaded.append(ok); });
    yauth::initialize();
    // The wait also runs the event loop, without which the queued signal would not be delivered.
    QTRY_COMPARE(loaded.size(), 1);
    // The lambda refers to the local list, so the connection must not outlive this function.
    disconnect(taken);
    QCOMPARE(loaded.at(0), false); // nothing stored yet
    m_store = yauth::make_store();
}

// Goes from user to provider: the file-service client takes its tokens from the sign-in library,
// so it stops first, then the store is released, then the library ends. The host setting belongs
// to the whole process and is overwritten last.
void TestSignIn::cleanupTestCase()
{
    Yftp::stub::shutdown();
    m_store.reset();
    yauth::shutdown();
    endpoints::set_value(endpoints::ApiHostKey, QString());
}

std::shared_ptr<openidcconfig> TestSignIn::loadConfig()
{
    auto network = std::make_shared<YNetworkAccessManager>();
    std::shared_ptr<openidcconfig> cfg;
    bool answered = false;
    // The answer comes through the event loop; the callback writes to the locals here, which the
    // wait below watches.
    openidcconfigmaintainer::instance()->get(
        network, "CUST", openidcconfigmaintainer::result_func([&](std::shared_ptr<openidcconfig> c, bool ok, Error err) {
            answered = true;
            if (ok)
                cfg = c;
            else
                qWarning("discovery: %s", qPrintable(err.text));
        }),
        0);
    // On failure the QTRY macros execute a plain return, which does not compile in a function that
    // returns a value, hence the void lambda. A timeout leaves only the lambda: the failure is
    // recorded and the function goes on to return a null cfg.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 10000); }();
    return cfg;
}

void TestSignIn::oneTimeTokenThenRefresh()
{
    // Discovery: the brand lookup names the emulator's realm.
    auto cfg = loadConfig();
    QVERIFY(cfg && cfg->loaded);
    QCOMPARE(cfg->identity->issuer, m_fx.emulator->realmUrl(true));
    QCOMPARE(cfg->identity->token_endpoint, tokenUrl());
    QVERIFY(cfg->identity->code_challenge_methods_supported.contains("S256"));

    // The password grant with a one-time token, as unattended set-up does it.
    const QString ott = m_fx.emulator->createOneTimeToken("alice");
    std::shared_ptr<token> first;
    std::shared_ptr<error> firstError;
    // Registered before the request is started. The callback gets an error object on success too,
    // so a non-null firstError means "answered" and ok() tells how it went.
    m_store->get([&](std::shared_ptr<token> t, std::shared_ptr<error> e) { first = t; firstError = e; });
    m_store->auto_setup_create_token("alice", ott, cfg);
    QTRY_VERIFY_WITH_TIMEOUT(firstError, 10000);
    QVERIFY2(firstError->ok(), qPrintable(firstError->message() + " " + firstError->description()));
    QVERIFY(first->is_complete());
    QVERIFY(first->has_id_token());
    QVERIFY(!first->is_expired());

    // The one-time token is spent.
    const QByteArray again = "grant_type=password&client_id=desktop&client_secret=" + cfg->clientsecret.toUtf8()
                             + "&username=alice&password=" + QUrl::toPercentEncoding(ott);
    // The password grant answers bad credentials with 401, whereas a spent refresh token further
    // down gets 400. The rows of providerRefusals_data show the same split.
    QCOMPARE(exchange("POST", QUrl(tokenUrl()), again).status, 401);

    // Refresh: a new access token for the refresh token; the old refresh token is spent.
    std::shared_ptr<token> second;
    std::shared_ptr<error> secondError;
    m_store->authentication_required([&](std::shared_ptr<token> t, std::shared_ptr<error> e) {
        second = t;
        secondError = e;
    });
    QTRY_VERIFY_WITH_TIMEOUT(secondError, 10000);
    QVERIFY2(secondError->ok(), qPrintable(secondError->message() + " " + secondError->description()));
    QVERIFY(second->is_complete());
    QVERIFY(second->access_token() != first->access_token());
    // The refresh token is percent-encoded because a character such as & or + would otherwise
    // change the meaning of the form body.
    const QByteArray reuse = "grant_type=refresh_token&client_id=desktop&client_secret=" + cfg->clientsecret.toUtf8()
                             + "&refresh_token=" + QUrl::toPercentEncoding(first->refresh_token());
    QCOMPARE(exchange("POST", QUrl(tokenUrl()), reuse).status, 400);

    // The new token opens the service; the first one still does until it expires.
    const Exchange user = exchange("GET", m_fx.emulator->httpsUrl().resolved(QUrl("/yfs/alice")), {},
                                   {bearer(second->access_token())});
    QCOMPARE(user.status, 200);
    // The same path with an invented token, which shows that the 200 above was owed to the token.
    QCOMPARE(exchange("GET", m_fx.emulator->httpsUrl().resolved(QUrl("/yfs/alice")), {}, {bearer("made-up")}).status,
             401);
}

void TestSignIn::fileServiceWithTheToken()
{
    // The file-service client on the emulator, with the sign-in library as its token source.
    Yftp::HostTable hosts;
    // Both entries lead to the emulator, so requests to either host stay on this machine.
    hosts["default"]["default"] = m_fx.emulator->httpsUrl().toString();
    hosts["api"]["api"] = m_fx.emulator->httpsUrl().toString();
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "Test PC", hosts,
                              [](Yftp::TokenAnswer answer) { yauth::request_access_token(answer); })
                 .code(),
             0);
    Yftp::stub::initialize();
    auto stub = Yftp::stub::create();

    // done is kept apart from err, because a default Error does not tell "no answer yet" from an
    // answer.
    struct Answer
    {
        bool done = false;
        QByteArray body;
        Error err;
    };
    // Turns a callback request into a blocking one: submit receives the callback to pass on. The
    // callback shares ownership of the answer, so one that arrives after the timeout still writes
    // to live memory.
    auto call = [&](auto submit) {
        auto answer = std::make_shared<Answer>();
        submit([answer](const QByteArray &body, const Error &err) {
            answer->body = body;
            answer->err = err;
            answer->done = true;
        });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->done, 10000); }();
        return *answer;
    };

    // The device's name comes from the path and not from display_name: the form says "My Laptop",
    // the record read back says "Laptop". The cid comes back as sid.
    const Answer device = call([&](auto cb) {
        stub->post_and_process_data("/alice/Laptop", "cid=client-1&type=PC&display_name=My%20Laptop",
                                    "application/x-www-form-urlencoded", cb);
    });
    QCOMPARE(device.err.code(), 0);
    QXmlStreamReader deviceXml(device.body);
    const Yftp::Device readDevice(deviceXml);
    QCOMPARE(readDevice.name, QStringLiteral("Laptop"));
    QCOMPARE(readDevice.sid, QStringLiteral("client-1"));

    const Answer mountpoint = call([&](auto cb) { stub->post_and_process("/alice/Laptop/C:", cb); });
    QCOMPARE(mountpoint.err.code(), 0);
    QXmlStreamReader mpXml(mountpoint.body);
    const Yftp::Mountpoint readMp(mpXml);
    QCOMPARE(readMp.name, QStringLiteral("C:"));
    QCOMPARE(readMp.device, QStringLiteral("Laptop"));
    QVERIFY(!readMp.deleted);

    // The empty device lists as one folder and no files.
    const Answer list = call([&](auto cb) { stub->get_and_process("/alice/Laptop/C:", cb, {{"mode", "list"}}); });
    QCOMPARE(list.err.code(), 0);
    Yftp::ModeListResult listing;
    listing.read(list.body);
    // The folder asked for counts as a row of its own listing, which is why an empty one gives 1
    // and not 0.
    QCOMPARE(int(listing.data()->folders.size()), 1);
    QCOMPARE(listing.data()->folders.front().path, QStringLiteral("/alice/Laptop/C:"));
    QCOMPARE(int(listing.data()->files.size()), 0);

    const Answer stream =
        call([&](auto cb) { stub->get_and_process("/alice/Laptop/C:", cb, {{"mode", "liststream2"}}); });
    QCOMPARE(stream.err.code(), 0);
    Yftp::ModeListStreamResult compact;
    compact.read(stream.body);
    QCOMPARE(compact.data()->expectedFiles, 0);
    // expectedFolders is the total the listing announces and folderCount the number of rows read;
    // the two must agree.
    QCOMPARE(compact.data()->expectedFolders, 1);
    QCOMPARE(compact.data()->folderCount, 1);

    const Answer incomplete = call([&](auto cb) { stub->get_and_process("/alice/Laptop/C:", cb, {{"mode", "ic"}}); });
    QCOMPARE(incomplete.err.code(), 0);
    Yftp::FileList files;
    files.read(incomplete.body);
    QCOMPARE(int(files.files()->size()), 0);

    // The account record names the new device and its mount point.
    const Answer user = call([&](auto cb) { stub->get_and_process("/alice", cb); });
    QCOMPARE(user.err.code(), 0);
    QXmlStreamReader userXml(user.body);
    const Yftp::User account(userXml);
    QCOMPARE(account.userName, QStringLiteral("alice"));
    // The quotes are part of the text looked for, so a longer name that merely contains Laptop
    // would not match.
    QVERIFY(account.deviceNames().contains(QStringLiteral("\"Laptop\"")));
    bool found = false;
    for (const Yftp::Device &d : account.devices) {
        if (d.name == QLatin1String("Laptop")) {
            found = true;
            QCOMPARE(int(d.mountpoints.size()), 1);
        }
    }
    // Without this the loop would pass when the device is missing altogether, as its check runs
    // only on a match.
    QVERIFY(found);

    // Another account's tree is not reachable with this token.
    const Answer other = call([&](auto cb) { stub->get_and_process("/bob", cb); });
    QVERIFY(other.err.code() != 0);
}

// The test plays the browser against the authorization endpoint and leaves only the last step,
// code for token, to the library.
void TestSignIn::authorizationCodeWithPkce()
{
    auto cfg = loadConfig();
    QVERIFY(cfg && cfg->loaded);
    const pkce values = pkce::make();
    // The challenge goes into cfg, from where the query below takes it. The same cfg is handed to
    // create_new_token later, so both halves of the exchange belong together.
    values.apply(*cfg);
    // Set before redirect_uri() is read. Nothing has to listen there, as the redirect is only
    // inspected and not followed.
    cfg->port = 8080;

    // The browser part: the sign-in page, then its form sent with the account's password.
    QUrl page(cfg->identity->authorization_endpoint);
    QUrlQuery query;
    query.addQueryItem("client_id", cfg->clientid);
    query.addQueryItem("response_type", "code");
    // In OpenID Connect, offline_access is the scope that asks for a refresh token.
    query.addQueryItem("scope", "openid offline_access");
    query.addQueryItem("redirect_uri", cfg->redirect_uri());
    query.addQueryItem("state", "state-1");
    query.addQueryItem("code_challenge", cfg->code_challenge);
    query.addQueryItem("code_challenge_method", cfg->code_challenge_method);
    page.setQuery(query);
    const Exchange shown = exchange("GET", page);
    QCOMPARE(shown.status, 200);
    QVERIFY(shown.body.contains("<form method=\"post\""));

    // The form repeats the whole authorization request beside the credentials, since the address
    // it is posted to carries no query.
    QUrlQuery form = query;
    form.addQueryItem("username", "alice");
    form.addQueryItem("password", "wrong");
    QUrl post(cfg->identity->authorization_endpoint);
    const Exchange refused = exchange("POST", post, form.toString(QUrl::FullyEncoded).toUtf8());
    // A wrong password on the page shows the form again with status 200; the token endpoint
    // answers the same mistake with 401.
    QCOMPARE(refused.status, 200);
    QVERIFY(refused.body.contains("Invalid username or password"));

    // addQueryItem appends and does not replace, so the wrong password has to go first or the form
    // would carry two.
    form.removeAllQueryItems("password");
    form.addQueryItem("password", "alice-password");
    const Exchange signedIn = exchange("POST", post, form.toString(QUrl::FullyEncoded).toUtf8());
    QCOMPARE(signedIn.status, 302);
    const QUrl location(QString::fromUtf8(signedIn.headers.value("location")));
    QVERIFY(location.toString().startsWith(cfg->redirect_uri()));
    // The state must come back unchanged, since a client uses it to match the redirect to its own
    // request.
    QCOMPARE(QUrlQuery(location).queryItemValue("state"), QStringLiteral("state-1"));
    const QString code = QUrlQuery(location).queryItemValue("code");
    QVERIFY(!code.isEmpty());

    // The library exchanges the code with the PKCE verifier.
    std::shared_ptr<token> t;
    std::shared_ptr<error> e;
    m_store->get([&](std::shared_ptr<token> tok, std::shared_ptr<error> err) { t = tok; e = err; });
    m_store->create_new_token(cfg, code);
    QTRY_VERIFY_WITH_TIMEOUT(e, 10000);
    QVERIFY2(e->ok(), qPrintable(e->message() + " " + e->description()));
    QVERIFY(t->is_complete());
}

void TestSignIn::providerRefusals_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    // Valid client credentials for the rows below the first, so that their refusal comes from the
    // grant and not from the client.
    const QByteArray client = "client_id=desktop&client_secret=5d0f3a7c-94be-4c21-8f6e-2b7a91c4e0d8&";
    // The account and password are right here, which leaves the client secret as the reason for
    // the refusal.
    QTest::newRow("wrong client secret") << QByteArray("grant_type=password&client_id=desktop&client_secret=x&"
                                                       "username=alice&password=alice-password")
                                         << 401 << "unauthorized_client";
    QTest::newRow("wrong password") << client + "grant_type=password&username=alice&password=nope" << 401
                                    << "invalid_grant";
    QTest::newRow("unknown code") << client + "grant_type=authorization_code&code=abc&redirect_uri=x" << 400
                                  << "invalid_grant";
    QTest::newRow("unknown refresh token") << client + "grant_type=refresh_token&refresh_token=abc" << 400
                                           << "invalid_grant";
    QTest::newRow("unknown grant") << client + "grant_type=implicit" << 400 << "unsupported_grant_type";
}

void TestSignIn::providerRefusals()
{
    QFETCH(QByteArray, form);
    QFETCH(int, status);
    // Within this function the name hides yauth::error, which the using directive brings in.
    QFETCH(QString, error);
    const Exchange answer = exchange("POST", QUrl(tokenUrl()), form);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.json().value("error").toString(), error);
}

QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
