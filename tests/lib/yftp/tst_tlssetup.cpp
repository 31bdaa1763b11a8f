#include "loopbackserver.h"
#include "sslverify.h"
#include "testca.h"
#include "tlsconfig.h"
#include "tlssetup.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Whether a GET through the client's own network access reaches the server.
bool reaches(LoopbackServer &server)
{
    YNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(server.url("/yfs/me"))));
    if (!reply)
        return false;
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
        return false;
    return reply->error() == QNetworkReply::NoError && reply->readAll() == "<ok/>";
}

bool allPinned(const QList<QSslCertificate> &certificates)
{
    const QList<QSslCertificate> pinned = sslverify::pinned_certificates();
    for (const QSslCertificate &certificate : certificates) {
        if (!pinned.contains(certificate))
            return false;
    }
    return true;
}

} // namespace

// The TLS set-up exactly as the application runs it: the bundle comes from the
// setting (or the built-in resource), nothing is added by hand.
class TestTlsSetup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    // Order matters: the pinned store only grows, so the refusals come first.
    void builtInBundle();
    void missingBundleFallsBackToSystem();
    void configuredBundle();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<LoopbackServer> m_server; // its own authority, in no bundle but the configured one
};

void TestTlsSetup::init()
{
    m_server = std::make_unique<LoopbackServer>(LoopbackServer::Transport::Tls);
    QVERIFY(m_server->start());
    m_server->on("GET", "/yfs/me", ScriptedAnswer::xml("<ok/>"));
}

void TestTlsSetup::builtInBundle()
{
    YWSettings::instance()->setRootBundleFile(QString());
    QCOMPARE(Yftp::root_bundle_source(), QStringLiteral(":root_bundle"));
    QVERIFY(Yftp::setup_tls());
    const QList<QSslCertificate> bundle = QSslCertificate::fromData(TLSConfig::bundledRoots(), QSsl::Pem);
    QVERIFY(!bundle.isEmpty());
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), bundle);
    QVERIFY(allPinned(bundle));
    QVERIFY(!reaches(*m_server));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestTlsSetup::missingBundleFallsBackToSystem()
{
    YWSettings::instance()->setRootBundleFile(m_dir.filePath(QStringLiteral("missing.pem")));
    QVERIFY(!Yftp::setup_tls());
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    QVERIFY(!system.isEmpty());
    // Qt and the chain check trust the same authorities: the network still works.
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), system);
    QVERIFY(allPinned(system));
    QVERIFY(!reaches(*m_server));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestTlsSetup::configuredBundle()
{
    TestCa unrelated(QStringLiteral("Unrelated CA"));
    const QString path = m_dir.filePath(QStringLiteral("deployment.pem"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(unrelated.caCertificatePem() + m_server->ca()->caCertificatePem());
    file.close();
    YWSettings::instance()->setRootBundleFile(path);
    QCOMPARE(Yftp::root_bundle_source(), path);

    QVERIFY(Yftp::setup_tls());
    const QList<QSslCertificate> expected{unrelated.caCertificate(), m_server->ca()->caCertificate()};
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), expected);
    QVERIFY(allPinned(expected));
    QVERIFY(reaches(*m_server));
    QVERIFY(m_server->lastRequest().tls);

    // A server whose authority is outside the bundle is refused.
    LoopbackServer outside(LoopbackServer::Transport::Tls);
    QVERIFY(outside.start());
    outside.on("GET", "/yfs/me", ScriptedAnswer::xml("<ok/>"));
    QVERIFY(!reaches(outside));
    QCOMPARE(outside.requestCount(), 0);
}

QTEST_MAIN(TestTlsSetup)
#include "tst_tlssetup.moc"
