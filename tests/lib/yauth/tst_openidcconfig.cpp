/*
 * Checks how openidcconfigmaintainer turns a brand code into a loaded provider configuration,
 * using a scripted server on the loopback interface. A successful get makes two requests: a brand
 * lookup that returns realmUrl, then a fetch of the discovery document below that realm. The
 * maintainer is a shared instance whose table entries outlive a single get, so init resets it and
 * points the API host at a new server before each test. Most request tests go through run, which
 * waits for the callback and counts its calls. Answers have to be scripted before run is called.
 */
#include "capturedlog.h"
#include "endpoints.h"
#include "loopbackserver.h"
#include "openidcconfigmaintainer.h"

#include "ynetworkaccessmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace yauth;

namespace {

// Collects what the callback of get delivered. called ends the wait in run, while calls shows
// whether the callback came more than once.
struct Outcome
{
    bool called = false;
    int calls = 0;
    bool ok = false;
    std::shared_ptr<openidcconfig> cfg;
    Error err;
};

// Builds a discovery document whose endpoints lie below the issuer. Callers pass m_realm, because
// an issuer that differs from the looked-up realm is refused, as the "foreign issuer" row shows.
QByteArray discovery(const QString &issuer, bool withTokenEndpoint = true)
{
    QJsonObject o{{"issuer", issuer}, {"authorization_endpoint", issuer + "/protocol/openid-connect/auth"}};
    if (withTokenEndpoint)
        o.insert("token_endpoint", issuer + "/protocol/openid-connect/token");
    return QJsonDocument(o).toJson();
}

} // namespace

class TestOpenIdcConfig : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void unknownBrand();
    void lookupAndLoad();
    void apiKeyNeverGoesOverPlainHttp();
    void loadedBrandAnswersAtOnce();
    void refusedAnswers_data();
    void refusedAnswers();
    void lookupFailureKeepsKeyOutOfLog();
    void tableRows();
    void endpointKeysAreTheSettingNames();

private:
    Outcome run(const QString &brand, int port = 0);

    std::unique_ptr<LoopbackServer> m_server;
    std::shared_ptr<YNetworkAccessManager> m_network;
    QString m_realm;
};

// Qt Test runs this before each test function and each data row. Each run gets a server of its
// own, so the host override and m_realm are derived again from its base URL, and the reset drops
// what an earlier test loaded.
void TestOpenIdcConfig::init()
{
    m_server = std::make_unique<LoopbackServer>();
    QVERIFY(m_server->start());
    m_network = std::make_shared<YNetworkAccessManager>();
    endpoints::set_value(endpoints::ApiHostKey, m_server->baseUrl().toString());
    openidcconfigmaintainer::instance()->reset();
    m_realm = m_server->baseUrl().toString() + "/auth/realms/yelvocloud";
}

void TestOpenIdcConfig::cleanup()
{
    m_network.reset();
    m_server.reset();
    endpoints::set_value(endpoints::ApiHostKey, QString());
}

// Starts a get and spins the event loop until the callback has come, for at most 500 waits of 10
// ms, about 5 s. The lambda shares ownership of the outcome, so a callback that comes after the
// return still writes to live memory. On a timeout the copy returned has called false and cfg
// null, so callers check ok or calls before they use cfg.
Outcome TestOpenIdcConfig::run(const QString &brand, int port)
{
    auto outcome = std::make_shared<Outcome>();
    openidcconfigmaintainer::instance()->get(
        m_network, brand,
        openidcconfigmaintainer::result_func([outcome](std::shared_ptr<openidcconfig> cfg, bool ok, Error err) {
            outcome->called = true;
            ++outcome->calls;
            outcome->ok = ok;
            outcome->cfg = cfg;
            outcome->err = err;
        }),
        port);
    for (int i = 0; i < 500 && !outcome->called; ++i)
        QTest::qWait(10);
    QTest::qWait(20); // a second call would show here
    return *outcome;
}

void TestOpenIdcConfig::unknownBrand()
{
    CapturedLog log;
    // Brand codes are case-sensitive.
    const Outcome outcome = run("cust");
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.calls, 1);
    // Even for an unknown brand the callback gets a configuration object rather than null; it is
    // merely empty and unloaded. The request count of 0 shows that the table is consulted before
    // the network.
    QVERIFY(!outcome.cfg->loaded);
    QVERIFY(outcome.cfg->url.isEmpty());
    QVERIFY(log.contains("No such provider: cust"));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestOpenIdcConfig::lookupAndLoad()
{
    // The realm from this answer decides where the second request goes: the well-known path is
    // appended to it, which is why the next scripted path starts with the path of m_realm.
    m_server->on("GET", "/rest/info/linksByBrand/CUST", ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", m_realm}}).toJson()));
    m_server->on("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration", ScriptedAnswer::json(discovery(m_realm)));

    const Outcome outcome = run("CUST");
    QVERIFY2(outcome.ok, qPrintable(outcome.err.text));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.cfg->loaded);
    QCOMPARE(outcome.cfg->url, m_realm + "/.well-known/openid-configuration");
    QCOMPARE(outcome.cfg->identity->token_endpoint, m_realm + "/protocol/openid-connect/token");
    QCOMPARE(outcome.cfg->clientid, QStringLiteral("desktop"));
    QCOMPARE(outcome.cfg->callback, QStringLiteral("/callback"));
    QVERIFY(!outcome.cfg->clientsecret.isEmpty());
    // Every caller shares the table entry.
    QCOMPARE(outcome.cfg, openidcconfigmaintainer::instance()->entry("CUST"));

    const auto lookups = m_server->requests("GET", "/rest/info/linksByBrand/CUST");
    QCOMPARE(lookups.size(), 1);
    QCOMPARE(lookups.first().queryValue("APIKEY"), endpoints::links_api_key());
    QCOMPARE(lookups.first().header("Accept"), QByteArray("application/json"));
    QCOMPARE(lookups.first().header("User-Agent"), QByteArray("TestUserAgentYAuthThing"));
    // The last request is the discovery fetch, so this checks that the second step sends the same
    // agent name as the lookup.
    QCOMPARE(m_server->requests().last().header("User-Agent"), QByteArray("TestUserAgentYAuthThing"));
}

void TestOpenIdcConfig::apiKeyNeverGoesOverPlainHttp()
{
    // Replaces the loopback host set by init. Other tests send the key over plain HTTP to
    // loopback, so the refusal depends on the host as well as the scheme. The error text is
    // compared because an unreachable host would also fail, for a different reason.
    endpoints::set_value(endpoints::ApiHostKey, QStringLiteral("http://api.example.invalid"));
    const Outcome outcome = run("CUST");
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.err.code(), int(Error::InvalidRequest));
    QVERIFY2(outcome.err.text.startsWith(QLatin1String("Refused to send credentials")), qPrintable(outcome.err.text));
}

void TestOpenIdcConfig::loadedBrandAnswersAtOnce()
{
    m_server->on("GET", "/rest/info/linksByBrand/KALDOR", ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", m_realm}}).toJson()));
    m_server->on("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration", ScriptedAnswer::json(discovery(m_realm)));
    QVERIFY(run("KALDOR").ok);
    const int requests = m_server->requestCount();

    bool answered = false;
    std::shared_ptr<openidcconfig> cfg;
    // The brand is loaded by now, so the callback runs inside get and may capture locals by
    // reference. The new port must still reach the shared entry, without any further request.
    openidcconfigmaintainer::instance()->get(m_network, "KALDOR",
        openidcconfigmaintainer::done_func([&](std::shared_ptr<openidcconfig> c, bool ok) { answered = ok; cfg = c; }), 4711);
    QVERIFY(answered); // before get returned
    QCOMPARE(cfg->port, 4711);
    QCOMPARE(m_server->requestCount(), requests);
}

void TestOpenIdcConfig::refusedAnswers_data()
{
    QTest::addColumn<QString>("realm");          // "%1" is the server's base URL
    QTest::addColumn<int>("discoveryStatus");
    QTest::addColumn<QByteArray>("discoveryBody");  // "%1" is the realm
    QTest::addColumn<bool>("expectDiscovery");

    // The rows with a bad realm use this valid body, so only the realm can cause their refusal.
    // They stop after the lookup and expect no discovery request; the later rows use a good realm
    // and fail on the discovery answer.
    const QByteArray good = "{\"issuer\":\"%1\",\"token_endpoint\":\"%1/token\"}";
    QTest::newRow("empty realmUrl") << "" << 200 << good << false;
    QTest::newRow("plain http off loopback") << "http://id.example.com/auth/realms/yelvocloud" << 200 << good << false;
    QTest::newRow("not a web address") << "ftp://127.0.0.1/realm" << 200 << good << false;
    QTest::newRow("discovery not JSON") << "%1/auth/realms/yelvocloud" << 200 << QByteArray("<html>oops</html>") << true;
    QTest::newRow("no token endpoint") << "%1/auth/realms/yelvocloud" << 200 << QByteArray("{\"issuer\":\"%1\"}") << true;
    QTest::newRow("foreign issuer") << "%1/auth/realms/yelvocloud" << 200
                                    << QByteArray("{\"issuer\":\"https://evil.example/realm\",\"token_endpoint\":\"%1/token\"}") << true;
    QTest::newRow("discovery 404") << "%1/auth/realms/yelvocloud" << 404 << QByteArray() << true;
}

void TestOpenIdcConfig::refusedAnswers()
{
    QFETCH(QString, realm);
    QFETCH(int, discoveryStatus);
    QFETCH(QByteArray, discoveryBody);
    QFETCH(bool, expectDiscovery);

    // The order matters: the body is filled with the finished realm, not with the server's base
    // URL. Realms without a placeholder stay as they are, so the empty one remains empty.
    realm = realm.arg(m_server->baseUrl().toString());
    discoveryBody.replace("%1", realm.toUtf8());
    m_server->on("GET", "/rest/info/linksByBrand/ORBELIA", ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", realm}}).toJson()));
    m_server->on("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration",
                 ScriptedAnswer::json(discoveryBody, discoveryStatus));

    const Outcome outcome = run("ORBELIA");
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.err.isError());
    QVERIFY(!outcome.err.text.isEmpty());
    QVERIFY(!outcome.cfg->loaded);
    QVERIFY(!openidcconfigmaintainer::instance()->entry("ORBELIA")->loaded);
    QCOMPARE(m_server->requests("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration").size(),
             expectDiscovery ? 1 : 0);
    if (realm.isEmpty())
        QCOMPARE(outcome.err.text, QStringLiteral("No url in result"));

    // A failure leaves the entry unloaded: the next get starts over with the lookup.
    run("ORBELIA");
    // One lookup from each of the two runs makes 2. A cached failure would leave the count at 1.
    QCOMPARE(m_server->requests("GET", "/rest/info/linksByBrand/ORBELIA").size(), 2);
}

void TestOpenIdcConfig::lookupFailureKeepsKeyOutOfLog()
{
    CapturedLog log;
    m_server->on("GET", "/rest/info/linksByBrand/PELTO", ScriptedAnswer::status(500, "down"));
    const Outcome outcome = run("PELTO");
    QVERIFY(!outcome.ok);
    // The failure must be logged with its status, yet without the key. The key travels in the
    // query of the lookup, so logging the full request URL would break the last check.
    QVERIFY(log.contains("unable to lookup"));
    QVERIFY(log.contains("[500]"));
    QVERIFY(!log.contains(endpoints::links_api_key()));
}

void TestOpenIdcConfig::tableRows()
{
    auto maintainer = openidcconfigmaintainer::instance();
    for (const char *brand : {"PELTO", "CUST", "SKARVEL", "BRISHOLM", "VOLTAGARD", "NORVALT", "SVELTURA", "KALDOR",
                              "FENNIXA", "ORDANA_NO", "KVISTEL", "ORBELIA", "MARVONA_CLOUD"}) {
        const auto row = maintainer->entry(brand);
        QVERIFY2(row, brand);
        QCOMPARE(row->callback, QStringLiteral("/callback"));
        QCOMPARE(row->clientid, QStringLiteral("desktop"));
        // The port stays 0 until a get supplies one, and the row has a URL before any lookup has
        // been made.
        QCOMPARE(row->port, 0);
        QVERIFY(!row->loaded);
        QVERIFY(row->url.endsWith("/.well-known/openid-configuration"));
        // Only CUST is expected to have a secret: for it both sides are false, for the other
        // brands both are true. The QByteArray makes this a comparison of text instead of
        // pointers.
        QCOMPARE(row->clientsecret.isEmpty(), QByteArray(brand) != "CUST");
    }
    QVERIFY(maintainer->entry("MARVONA_CLOUD")->url.contains("/auth/realms/marvona_se/"));
    QCOMPARE(maintainer->entry("CUST")->clientsecret.size(), 36);
}

// The override names are literals of their own; they must stay the names of
// the settings they stand for, or an override would never be read.
void TestOpenIdcConfig::endpointKeysAreTheSettingNames()
{
    QCOMPARE(QString(endpoints::ApiHostKey), settingkeys::YauthApiHost.key());
    QCOMPARE(QString(endpoints::IdentityHostKey), settingkeys::YauthIdentityHost.key());
    QCOMPARE(QString(endpoints::LinksApiKeyKey), settingkeys::YauthLinksApiKey.key());
    QCOMPARE(QString(endpoints::ClientSecretKey), settingkeys::YauthClientSecret.key());
}

QTEST_GUILESS_MAIN(TestOpenIdcConfig)
#include "tst_openidcconfig.moc"
