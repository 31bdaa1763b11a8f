#include "testca.h"
#include "tlsconfig.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QtTest>

namespace {

// Connects to a loopback server with the default TLS configuration and
// reports whether the handshake was accepted.
bool handshake(const TestCa::Issued &identity)
{
    TestTlsServer server(identity);
    if (!server.listenOnLoopback())
        return false;
    QSslSocket client;
    bool failed = false;
    QObject::connect(&client, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), [&] { failed = true; });
    QObject::connect(&client, &QAbstractSocket::errorOccurred, [&] { failed = true; });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    QElapsedTimer timer;
    timer.start();
    while (!client.isEncrypted() && !failed && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return client.isEncrypted();
}

} // namespace

class TestTlsConfig : public QObject
{
    Q_OBJECT

private slots:
    void bundledRoots();
    void unusableBundleIsTriedAgain();
    void loadsOnce();
    void trustsOnlyAddedCa();

private:
    TestCa m_ca;
};

void TestTlsConfig::bundledRoots()
{
    bool ok = false;
    const QByteArray bundle = TLSConfig::bundledRoots(&ok);
    QVERIFY(ok);
    QVERIFY(QSslCertificate::fromData(bundle, QSsl::Pem).size() > 10);
}

void TestTlsConfig::unusableBundleIsTriedAgain()
{
    TLSConfig config("no certificates here");
    QVERIFY(!config.ensureLoaded());
    QCOMPARE(config.state(), TLSConfig::NotLoaded);
    QVERIFY(!config.ensureLoaded());
    QCOMPARE(config.state(), TLSConfig::NotLoaded);
    QVERIFY(config.certificates().isEmpty());
}

void TestTlsConfig::loadsOnce()
{
    TLSConfig config(TLSConfig::bundledRoots());
    QVERIFY(config.ensureLoaded());
    QCOMPARE(config.state(), TLSConfig::Loaded);
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), config.certificates());
    QVERIFY(config.ensureLoaded());
    QCOMPARE(config.state(), TLSConfig::Loaded);
}

void TestTlsConfig::trustsOnlyAddedCa()
{
    TLSConfig config(TLSConfig::bundledRoots());
    QVERIFY(config.load());
    const TestCa::Issued server{m_ca.serverCertificatePem(), m_ca.serverKeyPem()};
    QVERIFY(!handshake(server));

    TLSConfig::addCaCertificates({m_ca.caCertificate()});
    QCOMPARE(QSslConfiguration::defaultConfiguration().peerVerifyMode(), QSslSocket::AutoVerifyPeer);
    QVERIFY(handshake(server));

    // A server signed by another, unknown authority is still refused.
    TestCa other(QStringLiteral("Unknown CA"));
    QVERIFY(!handshake(TestCa::Issued{other.serverCertificatePem(), other.serverKeyPem()}));
    // So is an expired certificate from the trusted one.
    QVERIFY(!handshake(m_ca.issue(QStringLiteral("localhost"), {QStringLiteral("127.0.0.1")}, -1)));
}

QTEST_GUILESS_MAIN(TestTlsConfig)
#include "tst_tlsconfig.moc"
