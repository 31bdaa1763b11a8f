#include "tokendestination.h"
#include "whitelabel.h"

#include <QtTest>

using namespace ytoken;

class TestTokenDestination : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void destinations_data();
    void destinations();
    void providersAreAskedAtEachCheck();
};

void TestTokenDestination::initTestCase()
{
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.fileService = QStringLiteral("files.example.com");
    hosts.api = QStringLiteral("127.0.0.1:4711");
    setServiceHosts(hosts);
    setOriginProvider(QStringLiteral("table"), [] {
        return QList<QUrl>{QUrl(QStringLiteral("https://upload.example.com:8443")),
                           QUrl(QStringLiteral("http://dl.example.com"))};
    });
}

void TestTokenDestination::destinations_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("service host") << "https://files.example.com/yfs/me" << true;
    QTest::newRow("service host, other case") << "https://FILES.example.com/yfs/me" << true;
    QTest::newRow("service host over http") << "http://files.example.com/yfs/me" << false;
    QTest::newRow("service host, other port") << "https://files.example.com:444/yfs/me" << false;
    QTest::newRow("look-alike host") << "https://files.example.com.evil.test/yfs" << false;
    QTest::newRow("foreign host") << "https://evil.test/steal" << false;
    QTest::newRow("loopback service host over http") << "http://127.0.0.1:4711/rest" << true;
    QTest::newRow("loopback, other port") << "http://127.0.0.1:4712/rest" << false;
    QTest::newRow("registered host with port") << "https://upload.example.com:8443/x" << true;
    QTest::newRow("registered host, default port") << "https://upload.example.com/x" << false;
    QTest::newRow("registered as plain http off loopback") << "http://dl.example.com/x" << false;
    QTest::newRow("no scheme") << "files.example.com/yfs" << false;
    QTest::newRow("other scheme") << "ftp://files.example.com/yfs" << false;
    QTest::newRow("empty") << "" << false;
}

void TestTokenDestination::destinations()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    const Error error = tokenDestinationError(QUrl(url));
    QCOMPARE(!error.isError(), allowed);
    if (!allowed) {
        QCOMPARE(error.code(), int(Error::InvalidRequest));
        QVERIFY(error.text.startsWith(QLatin1String("Refused to send credentials")));
    }
}

void TestTokenDestination::providersAreAskedAtEachCheck()
{
    const QUrl endpoint(QStringLiteral("https://id.partner.test/realms/x/token"));
    QVERIFY(!isAllowedTokenDestination(endpoint));
    allowDiscoveredEndpoints({endpoint});
    QVERIFY(isAllowedTokenDestination(QUrl(QStringLiteral("https://id.partner.test/realms/x/userinfo"))));
    clearDiscoveredEndpoints();
    QVERIFY(!isAllowedTokenDestination(endpoint));

    QString host = QStringLiteral("https://a.test");
    setOriginProvider(QStringLiteral("moving"), [&host] { return QList<QUrl>{QUrl(host)}; });
    QVERIFY(isAllowedTokenDestination(QUrl(QStringLiteral("https://a.test/x"))));
    host = QStringLiteral("https://b.test");
    QVERIFY(!isAllowedTokenDestination(QUrl(QStringLiteral("https://a.test/x"))));
    QVERIFY(isAllowedTokenDestination(QUrl(QStringLiteral("https://b.test/x"))));
    setOriginProvider(QStringLiteral("moving"), nullptr);
    QVERIFY(!isAllowedTokenDestination(QUrl(QStringLiteral("https://b.test/x"))));
}

QTEST_GUILESS_MAIN(TestTokenDestination)
#include "tst_tokendestination.moc"
