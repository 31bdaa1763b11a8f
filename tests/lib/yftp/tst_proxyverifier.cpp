/*
 * Checks a proxy by letting the verifier tunnel through a CONNECT proxy on loopback to a local
 * listener set as the web host. The listener never sends a byte, so a check can succeed only on
 * the strength of the tunnel itself. The tests cover open, password-protected, closed and silent
 * proxies, and a second check started while the first is pending. Each check reports through a
 * callback, which run() collects while it keeps the event loop going.
 */
#include "clock.h"
#include "httpproxy.h"
#include "proxyverifier.h"
#include "servicehosts.h"

#include <QTcpServer>
#include <QtTest>

// The proxy check through a real CONNECT proxy on loopback.
class TestProxyVerifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void proxySettings();
    void passesThroughTheProxy_data();
    void passesThroughTheProxy();
    void refusedProxyFails();
    void silentProxyTimesOut();
    void newCheckReplacesTheOld();

private:
    // Runs one check and waits (bounded) for its one outcome.
    static QList<Error> run(ProxyVerifier &verifier, int waitMs = 10000)
    {
        // The list is shared with the callback, so an outcome that arrives after run() has given
        // up still has a valid place to go.
        auto outcomes = std::make_shared<QList<Error>>();
        verifier.verify([outcomes](Error e) { outcomes->append(e); });
        QElapsedTimer timer;
        timer.start();
        while (outcomes->isEmpty() && timer.elapsed() < waitMs)
            QTest::qWait(10);
        // Leaves time for a second outcome, so that a list of one really means a single report.
        QTest::qWait(50);
        return *outcomes;
    }

    QTcpServer m_web; // stands for the service's public web host
};

void TestProxyVerifier::initTestCase()
{
    QVERIFY(m_web.listen(QHostAddress::LocalHost, 0));
    // Only the web host is replaced; the others keep their values. targetPort() follows this URL,
    // so the port picked by the system is what the proxy is asked for.
    ServiceHosts hosts = serviceHosts();
    hosts.web = QStringLiteral("https://127.0.0.1:%1").arg(m_web.serverPort());
    setServiceHosts(hosts);
    QCOMPARE(ProxyVerifier::targetPort(), m_web.serverPort());
}

void TestProxyVerifier::proxySettings()
{
    ProxyVerifier verifier;
    verifier.setHost(QStringLiteral("proxy.local"));
    verifier.setPort(3128);
    QNetworkProxy p = verifier.proxy();
    QCOMPARE(p.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(p.hostName(), QStringLiteral("proxy.local"));
    QCOMPARE(p.port(), quint16(3128));
    QVERIFY(p.user().isEmpty() && p.password().isEmpty());
    verifier.setCredentials(QStringLiteral("u"), QStringLiteral("p"));
    p = verifier.proxy();
    QCOMPARE(p.user(), QStringLiteral("u"));
    QCOMPARE(p.password(), QStringLiteral("p"));
    const ProxyVerifier copy(verifier);
    QCOMPARE(copy.proxy().user(), QStringLiteral("u"));
}

void TestProxyVerifier::passesThroughTheProxy_data()
{
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    QTest::newRow("open proxy") << false << QString() << true;
    QTest::newRow("right credentials") << true << QStringLiteral("secret") << true;
    QTest::newRow("wrong credentials") << true << QStringLiteral("wrong") << false;
}

void TestProxyVerifier::passesThroughTheProxy()
{
    QFETCH(bool, auth);
    QFETCH(QString, password);
    QFETCH(bool, ok);
    HttpConnectProxy proxy;
    QVERIFY(proxy.listen());
    ProxyVerifier verifier;
    verifier.setHost(QStringLiteral("127.0.0.1"));
    verifier.setPort(proxy.port());
    // Only these rows set credentials on both sides; the open proxy row has none on either.
    if (auth) {
        proxy.requireCredentials(QStringLiteral("user"), QStringLiteral("secret"));
        verifier.setCredentials(QStringLiteral("user"), password);
    }
    const QList<Error> outcomes = run(verifier);
    QCOMPARE(outcomes.size(), 1);
    // True when there is an error exactly in the rows that expect one.
    QVERIFY2(outcomes.at(0).isError() != ok, qPrintable(outcomes.at(0).message()));
    if (!ok) {
        QCOMPARE(outcomes.at(0).code(), int(Error::UnkownError));
        QVERIFY(!outcomes.at(0).message().isEmpty());
        // Shows that the failure came from the proxy's login check and not from a broken
        // connection.
        QVERIFY(proxy.refusedAuth() > 0);
    }
    // A login can take more than one CONNECT, so the count is only a lower bound.
    QVERIFY(proxy.connectRequests() >= 1);
    QCOMPARE(proxy.lastTarget(), QByteArray("127.0.0.1:") + QByteArray::number(m_web.serverPort()));
}

void TestProxyVerifier::refusedProxyFails()
{
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    ProxyVerifier verifier;
    verifier.setHost(QStringLiteral("127.0.0.1"));
    verifier.setPort(closedPort);
    const QList<Error> outcomes = run(verifier);
    QCOMPARE(outcomes.size(), 1);
    QCOMPARE(outcomes.at(0).code(), int(Error::UnkownError));
    QVERIFY(!outcomes.at(0).message().isEmpty());
}

void TestProxyVerifier::silentProxyTimesOut()
{
    yclock::ScopedClock clock(100.0, yclock::Limits::Scaled); // the 10 s limit passes in 100 ms
    HttpConnectProxy proxy;
    proxy.setSilent(true);
    QVERIFY(proxy.listen());
    ProxyVerifier verifier;
    verifier.setHost(QStringLiteral("127.0.0.1"));
    verifier.setPort(proxy.port());
    QElapsedTimer timer;
    timer.start();
    // The wait of 5 s is shorter than the unscaled limit of 10 s. If the scaling did not reach the
    // verifier, the list would stay empty and the next line would fail.
    const QList<Error> outcomes = run(verifier, 5000);
    QCOMPARE(outcomes.size(), 1);
    QCOMPARE(outcomes.at(0).code(), int(Error::UnkownError));
    // The message names the nominal limit, whatever the clock's scale.
    QVERIFY2(outcomes.at(0).message().contains(QLatin1String("10 seconds")), qPrintable(outcomes.at(0).message()));
    QVERIFY(timer.elapsed() < 5000);
}

void TestProxyVerifier::newCheckReplacesTheOld()
{
    yclock::ScopedClock clock(100.0, yclock::Limits::Scaled);
    HttpConnectProxy silent;
    silent.setSilent(true);
    QVERIFY(silent.listen());
    HttpConnectProxy open;
    QVERIFY(open.listen());
    ProxyVerifier verifier;
    verifier.setHost(QStringLiteral("127.0.0.1"));
    verifier.setPort(silent.port());
    int firstCalls = 0;
    // This check hangs on the silent proxy. run() then calls verify() on the same verifier, which
    // must drop the first callback without calling it, not even with a cancellation.
    verifier.verify([&firstCalls](Error) { ++firstCalls; });
    verifier.setPort(open.port());
    const QList<Error> outcomes = run(verifier);
    QCOMPARE(outcomes.size(), 1);
    QCOMPARE(outcomes.at(0).code(), 0);
    // At a scale of 100 the 10 s limit takes 100 ms, so a leftover timer would have fired by now.
    QTest::qWait(300); // past the first check's limit
    QCOMPARE(firstCalls, 0);
}

QTEST_MAIN(TestProxyVerifier)
#include "tst_proxyverifier.moc"
