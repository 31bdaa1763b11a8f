#include "testca.h"

#include <QSslSocket>
#include <QtTest>

class TestTestCa : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void certificates();
    void handshake_data();
    void handshake();

private:
    TestCa m_ca;
};

void TestTestCa::initTestCase()
{
    QVERIFY(QSslSocket::supportsSsl());
    QVERIFY(m_ca.isValid());
}

void TestTestCa::certificates()
{
    const QSslCertificate ca = m_ca.caCertificate();
    QVERIFY(!ca.isNull());
    QVERIFY(ca.isSelfSigned());
    QVERIFY(!m_ca.serverCertificate().isNull());
    QVERIFY(!m_ca.serverKey().isNull());
    QCOMPARE(m_ca.serverCertificate().issuerInfo(QSslCertificate::CommonName),
             ca.subjectInfo(QSslCertificate::CommonName));
    const auto alt = m_ca.serverCertificate().subjectAlternativeNames();
    QVERIFY(alt.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
    QVERIFY(alt.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
    QCOMPARE(m_ca.serverChain().size(), 2);
}

void TestTestCa::handshake_data()
{
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<int>("validDays");
    QTest::addColumn<bool>("expectEncrypted");
    QTest::newRow("trusted") << true << 30 << true;
    QTest::newRow("unknown CA") << false << 30 << false;
    QTest::newRow("expired") << true << -1 << false;
}

void TestTestCa::handshake()
{
    QFETCH(bool, trustCa);
    QFETCH(int, validDays);
    QFETCH(bool, expectEncrypted);

    const TestCa::Issued identity =
        validDays == 30 ? TestCa::Issued{m_ca.serverCertificatePem(), m_ca.serverKeyPem()}
                        : m_ca.issue(QStringLiteral("localhost"), {QStringLiteral("127.0.0.1")}, validDays);
    TestTlsServer server(identity);
    QVERIFY(server.listenOnLoopback());

    QSslSocket client;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(trustCa ? QList<QSslCertificate>{m_ca.caCertificate()}
                                     : QList<QSslCertificate>{});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    client.setSslConfiguration(config);
    bool failed = false;
    connect(&client, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), this,
            [&] { failed = true; });
    connect(&client, &QAbstractSocket::errorOccurred, this, [&] { failed = true; });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.isEncrypted() || failed, 5000);
    QCOMPARE(client.isEncrypted(), expectEncrypted);
}

QTEST_MAIN(TestTestCa)
#include "tst_testca.moc"
