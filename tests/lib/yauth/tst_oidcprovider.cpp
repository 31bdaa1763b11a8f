// Signs in against a real OpenID Connect provider that nobody here wrote: the
// "oidc-provider" package from the npm registry, started on the loopback
// interface. Covers discovery through the brand lookup, the authorization-code
// grant with PKCE and the refresh grant, through the library's public face.

#include "capturedlog.h"
#include "endpoints.h"
#include "oidcfixture.h"
#include "openidcconfigmaintainer.h"
#include "pkce.h"
#include "queuedsignalspy.h"
#include "yauth.h"

#include "ynetworkaccessmanager.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QProcess>
#include <QUrlQuery>
#include <QtTest>

using namespace yauth;

namespace {

const QString clientSecret = QStringLiteral("integration-client-secret-0001");
const QString redirectUri = QStringLiteral("http://localhost:8080/callback");

// Backs the read and write callbacks given to yauth::start. Both lambdas hold it through a
// shared_ptr, so it lives as long as they do, and every access to values takes lock first.
struct MemoryStore
{
    QMutex lock;
    QHash<QString, QByteArray> values;
};

} // namespace

class TestOidcProvider : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInAndRefresh();

private:
    QString authorize(const openidcconfig &cfg, QString *why);

    QProcess m_provider;
    quint16 m_port = 0;
};

void TestOidcProvider::initTestCase()
{
    const QString missing = testsupport::oidcProviderMissing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both sides must agree on these two: clientSecret also becomes the endpoints override below,
    // and redirectUri is compared with cfg->redirect_uri() before the sign-in.
    env.insert("YELVO_TEST_CLIENT_SECRET", clientSecret);
    env.insert("YELVO_TEST_REDIRECT", redirectUri);
    env.insert("YELVO_TEST_REALM", "yelvocloud");
    env.insert("YELVO_TEST_LIFETIME_S", "120");
    QString why;
    m_port = testsupport::startOidcProvider(m_provider, QStringLiteral(YELVO_OIDC_FIXTURE_SOURCE),
                                            QStringLiteral(YELVO_OIDC_FIXTURE_BUILD), env, &why);
    QVERIFY2(m_port > 0, qPrintable(why));

    // The port is known only once the provider runs, so the host override has to follow the start.
    // The reset comes after both overrides, and the CUST entry is later checked to carry this
    // secret.
    endpoints::set_value(endpoints::ApiHostKey, QStringLiteral("http://127.0.0.1:%1").arg(m_port));
    endpoints::set_value(endpoints::ClientSecretKey, clientSecret);
    openidcconfigmaintainer::instance()->reset();
}

void TestOidcProvider::cleanupTestCase()
{
    // signInAndRefresh shuts the library down itself, but a failed check there returns early, so
    // this call covers that path. It comes first so that the library is not left running against a
    // stopped provider.
    yauth::shutdown();
    testsupport::stopOidcProvider(m_provider);
    endpoints::set_value(endpoints::ApiHostKey, QString());
    endpoints::set_value(endpoints::ClientSecretKey, QString());
}

// Plays the browser: follows the provider's redirects (it signs the user in and
// consents by itself) until it sends us to the redirect URI, and returns the code.
QString TestOidcProvider::authorize(const openidcconfig &cfg, QString *why)
{
    // cfg must already hold the discovery result, the PKCE challenge and the port, since the
    // endpoint, code_challenge and redirect_uri() are read here. An empty return value means
    // failure.
    QUrl url(cfg.identity->authorization_endpoint);
    QUrlQuery query;
    query.addQueryItem("client_id", cfg.clientid);
    query.addQueryItem("response_type", "code");
    // OpenID Connect ties offline_access, the scope that asks for a refresh token, to the user's
    // consent, hence prompt=consent. The refresh half of signInAndRefresh needs that token.
    query.addQueryItem("scope", "openid offline_access");
    query.addQueryItem("prompt", "consent");
    query.addQueryItem("redirect_uri", cfg.redirect_uri());
    query.addQueryItem("state", "state-1");
    query.addQueryItem("code_challenge", cfg.code_challenge);
    query.addQueryItem("code_challenge_method", cfg.code_challenge_method);
    url.setQuery(query);

    // One manager serves all hops, so cookies set by one answer go back with the next request and
    // hold the provider's sign-in session together.
    QNetworkAccessManager browser;
    browser.setCookieJar(new QNetworkCookieJar(&browser));
    for (int hop = 0; hop < 12; ++hop) {
        QNetworkRequest request(url);
        // Redirects are followed by hand because the last one points to port 8080, where this test
        // runs no server; the code has to be read from the Location header.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(10000);
        QNetworkReply *reply = browser.get(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        if (!done.wait(10000)) {
            *why = "no answer from " + url.toString();
            return QString();
        }
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray target = reply->rawHeader("Location");
        const QUrl location = reply->url().resolved(QUrl::fromEncoded(target));
        if (status < 300 || status > 399 || target.isEmpty()) {
            *why = QStringLiteral("unexpected answer %1 from %2: %3").arg(status).arg(url.toString(),
                                                                              QString::fromUtf8(reply->readAll()));
            return QString();
        }
        // A prefix match is needed because code and state follow the redirect URI as a query.
        // Checking before the next request keeps the URI itself from being fetched.
        if (location.toString().startsWith(cfg.redirect_uri())) {
            const QUrlQuery answer(location);
            if (answer.queryItemValue("state") != "state-1") {
                *why = "state changed";
                return QString();
            }
            return answer.queryItemValue("code");
        }
        url = location;
    }
    *why = "too many redirects";
    return QString();
}

void TestOidcProvider::signInAndRefresh()
{
    CapturedLog log;

    // Discovery through the brand lookup.
    auto network = std::make_shared<YNetworkAccessManager>();
    std::shared_ptr<openidcconfig> cfg;
    bool answered = false;
    // A failed QVERIFY2 inside the lambda returns from the lambda only. answered is set first so
    // that the wait ends either way, and cfg then stays null, which the check after the wait turns
    // into a failure of the test.
    openidcconfigmaintainer::instance()->get(network, "CUST",
        openidcconfigmaintainer::result_func([&](std::shared_ptr<openidcconfig> c, bool ok, Error err) {
            answered = true;
            QVERIFY2(ok, qPrintable(err.text));
            cfg = c;
        }), 0);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
    QVERIFY(cfg && cfg->loaded);
    const QString issuer = QStringLiteral("http://127.0.0.1:%1/auth/realms/yelvocloud").arg(m_port);
    QCOMPARE(cfg->identity->issuer, issuer);
    QCOMPARE(cfg->identity->token_endpoint, issuer + "/token");
    QVERIFY(cfg->identity->code_challenge_methods_supported.contains("S256"));
    QCOMPARE(cfg->clientsecret, clientSecret);

    // The browser part of the sign-in, as the setup helper does it.
    const pkce values = pkce::make();
    // The challenge sent by authorize and the verifier used in the exchange must belong to one
    // pair, so it is applied once. The port is set before authorize too, because redirect_uri()
    // contains it.
    values.apply(*cfg);
    cfg->port = 8080;
    QCOMPARE(cfg->redirect_uri(), redirectUri);
    QString why;
    const QString code = authorize(*cfg, &why);
    QVERIFY2(!code.isEmpty(), qPrintable(why));

    // The library exchanges the code (with the PKCE verifier) for a token.
    auto storage = std::make_shared<MemoryStore>();
    yauthconfig config;
    config.user_agent = "yelvo-integration-test";
    config.api_host = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
    config.brand_code = "CUST";
    auto m = yauth::start(startconfig{
        [storage](const QString &key) { QMutexLocker guard(&storage->lock); return storage->values.value(key); },
        [storage](const QString &key, const QByteArray &value) { QMutexLocker guard(&storage->lock); storage->values.insert(key, value); },
        []() { return std::make_shared<credentials>(credentials{"alice@example.org", QString()}); },
        config});
    // Watching starts before initialize() so that the signal cannot be missed. Nothing has been
    // stored yet, so the signal is expected to carry false.
    QueuedSignalSpy loaded(m.get(), &manager::initial_token_loaded);
    yauth::initialize();
    QTRY_COMPARE(loaded.count(), 1);
    QCOMPARE(loaded.at(0).at(0).toBool(), false);

    auto s = yauth::make_store();
    std::shared_ptr<token> first;
    std::shared_ptr<error> firstError;
    // Receives the outcome of create_new_token, so it is registered first. An error object arrives
    // on success too, with ok() true, which is why the wait is for firstError.
    s->get([&](std::shared_ptr<token> t, std::shared_ptr<error> e) { first = t; firstError = e; });
    s->create_new_token(cfg, code);
    QTRY_VERIFY_WITH_TIMEOUT(firstError, 10000);
    QVERIFY2(firstError->ok(), qPrintable(firstError->message() + " " + firstError->description()));
    QVERIFY(first->is_complete());
    QVERIFY(first->has_id_token());
    QVERIFY(!first->is_expired());
    QCOMPARE(first->openidconfig()->clientid, QStringLiteral("desktop"));
    {
        // The library's callbacks take the same lock. The stored bytes, parsed back, must give the
        // access token that the callback received.
        QMutexLocker guard(&storage->lock);
        QCOMPARE(make_token(storage->values.value("yauth.token"))->access_token(), first->access_token());
    }

    // Refresh: the provider hands out a new access token for the refresh token.
    std::shared_ptr<token> second;
    std::shared_ptr<error> secondError;
    s->authentication_required([&](std::shared_ptr<token> t, std::shared_ptr<error> e) { second = t; secondError = e; });
    QTRY_VERIFY_WITH_TIMEOUT(secondError, 10000);
    QVERIFY2(secondError->ok(), qPrintable(secondError->message() + " " + secondError->description()));
    QVERIFY(second->is_complete());
    QVERIFY(second->access_token() != first->access_token());
    QVERIFY(second->has_id_token());

    // The provider accepts the new access token.
    QNetworkAccessManager plain;
    QNetworkRequest userinfo(QUrl(cfg->identity->userinfo_endpoint));
    second->authorize(userinfo);
    QNetworkReply *reply = plain.get(userinfo);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QVERIFY(reply->readAll().contains("alice@example.org"));
    reply->deleteLater();

    // Shutting down before the scan puts whatever the library logs while closing under the same
    // check.
    yauth::shutdown();

    for (const QString &secret : {first->access_token(), first->refresh_token(), second->access_token(),
                                  second->refresh_token(), code, values.verifier, clientSecret}) {
        // Every line contains the empty string, so an empty secret would match the whole log; it
        // is reported here as the separate failure it is.
        QVERIFY(!secret.isEmpty());
        const QStringList lines = log.lines().filter(secret);
        QVERIFY2(lines.isEmpty(), qPrintable("a secret reached the log: " + lines.value(0)));
    }
}

QTEST_GUILESS_MAIN(TestOidcProvider)
#include "tst_oidcprovider.moc"
