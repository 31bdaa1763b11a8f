/*
 * Tests CheckUpdateTask against a local emulator, from start() through finishedError() to the
 * parsed channel and forceUpdate. initTestCase() starts the emulator and makes its address the
 * update host; the data functions run after it and so may use m_base. Two of the tests look at
 * address rules instead: which base addresses start() accepts, and which file locations
 * readChannel() keeps.
 */
#include "emulatorclient.h"

#include "updatecheck.h"
#include "ynetworkaccessmanager.h"

#include <QtTest>

using namespace Yftp;

namespace {

// The file locations are server paths without a host, so readsTheChannel() can check that the
// update host is put in front of them.
const char channelDocument[] =
    "<channel><version>4.2.0</version>"
    "<pc><bin><url>/update/files/setup.exe</url><size>10</size><md5>aa</md5><name>setup.exe</name></bin>"
    "<script><url>/update/files/setup.js</url><size>2</size><md5>bb</md5><name>setup.js</name></script></pc>"
    "<mac><bin><url>/update/files/app.dmg</url><size>20</size><md5>cc</md5><name>app.dmg</name></bin>"
    "<script><url>/update/files/app.sh</url><size>3</size><md5>dd</md5><name>app.sh</name></script></mac>"
    "</channel>";

} // namespace

// The update check against the emulator's software-update channel.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsTheChannel_data();
    void readsTheChannel();
    void failureIsNotRetried();
    void locationsStayOnTheirServer_data();
    void locationsStayOnTheirServer();
    void plainHttpOnlyOnLoopback_data();
    void plainHttpOnlyOnLoopback();

private:
    EmulatorClient m_client;
    YNetworkAccessManager m_nam;
    QString m_base;
};

void TestUpdateCheck::initTestCase()
{
    QVERIFY(m_client.start());
    m_base = m_client.emulator().baseUrl(true).toString();
    // Starts from the current hosts and changes one, so the other services keep their addresses.
    ServiceHosts hosts = serviceHosts();
    hosts.update = m_base;
    setServiceHosts(hosts);
}

void TestUpdateCheck::readsTheChannel_data()
{
    QTest::addColumn<bool>("force");
    QTest::newRow("demanded") << true;
    QTest::newRow("offered") << false;
}

void TestUpdateCheck::readsTheChannel()
{
    QFETCH(bool, force);
    m_client.emulator().setUpdateDocument(QStringLiteral("stable/win"), channelDocument, force);
    // Reset so that the check at the end sees the token asks made during this row alone.
    m_client.tokens.asks = 0;
    CheckUpdateTask task(QStringLiteral("stable/win"), "Desktop_Yelvo_Updater/9", &m_nam);
    task.setTimeout(15);
    QCOMPARE(task.start().code(), 0);
    // start() tells whether the task could begin; the outcome of the request comes from
    // finishedError().
    QCOMPARE(finishedError(&task).code(), 0);
    QCOMPARE(task.description(), QStringLiteral("CheckUpdateTask"));
    QCOMPARE(task.forceUpdate, force);
    QCOMPARE(task.channel.version, QStringLiteral("4.2.0"));
    // Server paths become addresses on the update host.
    QCOMPARE(task.channel.winInstaller.url, m_base + QStringLiteral("/update/files/setup.exe"));
    QCOMPARE(task.channel.winScript.url, m_base + QStringLiteral("/update/files/setup.js"));
    QCOMPARE(task.channel.macInstaller.url, m_base + QStringLiteral("/update/files/app.dmg"));
    QCOMPARE(task.channel.macScript.url, m_base + QStringLiteral("/update/files/app.sh"));
    // Sent with the updater's own agent and no bearer token.
    const auto request = m_client.emulator().requests().last();
    QCOMPARE(request.path, QStringLiteral("/update/stable/win"));
    QCOMPARE(request.headers.value(QStringLiteral("user-agent")), QStringLiteral("Desktop_Yelvo_Updater/9"));
    QCOMPARE(m_client.tokens.asks, 0);
}

void TestUpdateCheck::failureIsNotRetried()
{
    m_client.emulator().clearRequests();
    // No document was set for this channel, so the start succeeds and the request fails.
    CheckUpdateTask task(QStringLiteral("nightly/none"), "agent", &m_nam);
    QCOMPARE(task.start().code(), 0);
    QVERIFY(finishedError(&task).isError());
    QCOMPARE(m_client.emulator().requests().size(), 1);
    QVERIFY(!task.forceUpdate);
    QVERIFY(task.channel.version.isEmpty());
    // Starts as true, so a call that delivered no result could not pass as a refusal to retry.
    // retry is called by name through the meta-object, and the direct connection is what makes its
    // return value available at once.
    bool retried = true;
    QVERIFY(QMetaObject::invokeMethod(&task, "retry", Qt::DirectConnection, Q_RETURN_ARG(bool, retried)));
    QVERIFY(!retried);
}

void TestUpdateCheck::plainHttpOnlyOnLoopback_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << m_base << true;
    QTest::newRow("http on loopback") << m_client.emulator().baseUrl(false).toString() << true;
    QTest::newRow("http elsewhere") << QStringLiteral("http://update.example") << false;
    QTest::newRow("ftp") << QStringLiteral("ftp://update.example") << false;
}

void TestUpdateCheck::plainHttpOnlyOnLoopback()
{
    QFETCH(QString, base);
    QFETCH(bool, allowed);
    CheckUpdateTask task(QStringLiteral("stable/win"), "agent", &m_nam, nullptr, base);
    task.setTimeout(15);
    const Error started = task.start();
    // A refused address has to fail in start() itself. An allowed one passes with any other
    // result, and its request is then run to the end before the local task is destroyed.
    QCOMPARE(started.code() != int(Error::InvalidRequest), allowed);
    if (allowed)
        finishedError(&task);
}

void TestUpdateCheck::locationsStayOnTheirServer_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    // A path with one leading slash gets the base in front. Two slashes would name another host,
    // so that form comes out empty, as do a relative path and a file address. Absolute http and
    // https addresses pass unchanged, even on a host other than the base.
    QTest::newRow("server path") << "/update/files/a.bin" << "https://up.example/update/files/a.bin";
    QTest::newRow("absolute https") << "https://cdn.example/a.bin" << "https://cdn.example/a.bin";
    QTest::newRow("absolute http") << "http://cdn.example/a.bin" << "http://cdn.example/a.bin";
    QTest::newRow("scheme-relative") << "//other.example/a.bin" << "";
    QTest::newRow("other scheme") << "file:///etc/passwd" << "";
    QTest::newRow("relative") << "files/a.bin" << "";
}

void TestUpdateCheck::locationsStayOnTheirServer()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    // Escaped so that an address with an ampersand or angle bracket would still leave the XML well
    // formed.
    const QByteArray body = "<channel><version>1.0.0.1</version><pc><bin><url>" + url.toHtmlEscaped().toUtf8()
                            + "</url><size>1</size></bin></pc></channel>";
    Error error;
    const Channel c = CheckUpdateTask::readChannel(body, QStringLiteral("https://up.example"), &error);
    // A refused location does not fail the channel: the version is still read and the url is left
    // empty.
    QVERIFY(!error.isError());
    QCOMPARE(c.version, QStringLiteral("1.0.0.1"));
    QCOMPARE(c.winInstaller.url, expected);
}

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
