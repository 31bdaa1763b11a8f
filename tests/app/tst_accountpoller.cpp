// The two account pollers: the user-record poller's timing and thread
// confinement, and the customer-profile module against the service emulator.
#include "accountpoller.h"
#include "capturedlog.h"
#include "clock.h"
#include "emulator.h"
#include "servicethread.h"
#include "yftpstub.h"
#include "tokensource.h"
#include "ywsettings.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

class TestAccountPoller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void userRecordFromTheService();
    void pokeTiming();
    void pollsEveryTwoHours();
    void customerProfile();
    void malformedFromTheService();
    void brokenProfiles_data();
    void brokenProfiles();

private:
    int customerRequests() const;

    QTemporaryDir m_dir;
    std::unique_ptr<yemu::Emulator> m_emulator;
};

void TestAccountPoller::initTestCase()
{
    yemu::Options options;
    options.dataDir = m_dir.path() + QStringLiteral("/emulator");
    options.https = false;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    QVERIFY2(m_emulator->start(&why), qPrintable(why));
    yemu::Account details;
    details.email = QStringLiteral("alice@example.org");
    details.brand = QStringLiteral("PELTO");
    details.capacity = 5LL * 1000 * 1000 * 1000;
    QVERIFY(m_emulator->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password"), details));

    Yftp::HostTable hosts;
    hosts["default"]["default"] = m_emulator->httpUrl().toString();
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "PC", hosts).code(), 0);
    const QString token = m_emulator->createAccessToken(QStringLiteral("alice"));
    Yftp::setTokenSource([token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::stub::initialize();
    YWSettings::instance()->setUname(QStringLiteral("alice"));
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, m_emulator->httpUrl().toString());
}

void TestAccountPoller::cleanupTestCase()
{
    accountinfo::resetForTesting();
    Yftp::stub::shutdown();
}

void TestAccountPoller::init()
{
    accountinfo::resetForTesting();
    accountinfo::setFetchForTesting(AccountFetch());
    m_emulator->clearFaults();
    m_emulator->clearRequests();
}

int TestAccountPoller::customerRequests() const
{
    int n = 0;
    for (const auto &r : m_emulator->requests())
        n += r.path == QLatin1String("/account/v1/customer");
    return n;
}

void TestAccountPoller::userRecordFromTheService()
{
    // The manager lives on a worker thread as in the product; its stub and
    // the answer stay on that thread.
    ServiceThread thread(QStringLiteral("account-test"));
    thread.start();
    auto *manager = new AccountManager;
    manager->moveToThread(&thread);
    // Recorded on the test's thread; the thread of the answer is passed along.
    QList<QPair<Yftp::User, QThread *>> updated;
    QObject receiver;
    connect(manager, &AccountManager::updated, manager, [&receiver, &updated](Yftp::User user) {
        QThread *answeredOn = QThread::currentThread();
        QMetaObject::invokeMethod(&receiver, [&updated, user, answeredOn] { updated.append({user, answeredOn}); },
                                  Qt::QueuedConnection);
    }, Qt::DirectConnection);
    QMetaObject::invokeMethod(manager, "force_poke", Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(updated.size(), 1, 10000);
    QCOMPARE(updated.at(0).first.capacity, 5LL * 1000 * 1000 * 1000);
    QCOMPARE(updated.at(0).second, &thread);
    QMetaObject::invokeMethod(manager, "deleteLater", Qt::QueuedConnection);
    thread.quit();
    thread.wait(5000);
}

void TestAccountPoller::pokeTiming()
{
    yclock::ScopedClock clock(3600.0); // half an hour takes half a second
    CapturedLog log;
    AccountManager manager;
    int sent = 0;
    std::function<void(QByteArray, Error)> held;
    manager.setFetch([&](const QString &, std::function<void(QByteArray, Error)> answer) {
        ++sent;
        held = answer;
    });
    manager.force_poke();
    QCOMPARE(sent, 1);
    // A check during a check only restarts the last-check clock.
    manager.force_poke();
    QCOMPARE(sent, 1);
    QVERIFY(log.contains("Already checking"));
    held(QByteArray(), Error(Error::ConnectionError, QStringLiteral("down")));
    QVERIFY(!manager.isChecking());
    QVERIFY(log.contains("Unable to start account check : "));

    // Two pokes soon after: one delayed check, about half an hour later.
    manager.poke();
    manager.poke();
    QCOMPARE(log.count("Delay poke in"), 1);
    QCOMPARE(sent, 1);
    QTRY_COMPARE_WITH_TIMEOUT(sent, 2, 5000);
    QVERIFY(log.contains("Delayed poke"));
    // A record that cannot be read is no update.
    QSignalSpy updated(&manager, &AccountManager::updated);
    held(QByteArray("<user><capacity>1</capa"), Error());
    QCOMPARE(updated.count(), 0);
    QVERIFY(!manager.isChecking());

    // Half an hour after the last check a poke checks at once.
    clock.clock().advance(AccountManager::PokeInterval);
    manager.poke();
    QCOMPARE(sent, 3);
    QVERIFY(log.contains("Poked"));
}

void TestAccountPoller::pollsEveryTwoHours()
{
    yclock::ScopedClock clock(3600.0); // two hours take two seconds
    CapturedLog log;
    AccountManager manager;
    std::atomic<int> sent{0};
    QSignalSpy updated(&manager, &AccountManager::updated);
    manager.setFetch([&](const QString &uri, std::function<void(QByteArray, Error)> answer) {
        ++sent;
        QCOMPARE(uri, QStringLiteral("alice"));
        answer("<user><capacity>2000</capacity><usage>1000</usage></user>", Error());
    });
    manager.start();
    manager.start();
    QCOMPARE(log.count("starting polling every 7200 seconds"), 1);
    QCOMPARE(sent.load(), 0); // start itself sends nothing
    QTRY_COMPARE_WITH_TIMEOUT(sent.load(), 1, 5000);
    QCOMPARE(updated.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(sent.load(), 2, 5000);
    manager.stop();
    QTest::qWait(2500);
    QCOMPARE(sent.load(), 2);
}

void TestAccountPoller::customerProfile()
{
    QCOMPARE(accountinfo::email(), QString());
    accountinfo::onInfo([] {}); // dropped: no module yet
    accountinfo::refresh();
    QString seenBrand;
    accountinfo::onInfo([&seenBrand] { seenBrand = accountinfo::brandCode(); });
    QTRY_COMPARE_WITH_TIMEOUT(seenBrand, QStringLiteral("PELTO"), 10000);
    QCOMPARE(accountinfo::email(), QStringLiteral("alice@example.org"));
    QCOMPARE(customerRequests(), 1);

    // After a reply a queued callback runs on the next turn of the loop.
    bool ran = false;
    accountinfo::onInfo([&ran] { ran = true; });
    QVERIFY(!ran);
    QTRY_VERIFY_WITH_TIMEOUT(ran, 2000);

    // At most one request a minute (30 seconds after a success).
    accountinfo::refresh();
    QTest::qWait(200);
    QCOMPARE(customerRequests(), 1);

    QCOMPARE(accountinfo::supportedLanguages().size(), 10);
    QCOMPARE(accountinfo::clientInfo().userName, QStringLiteral("alice"));
}

void TestAccountPoller::malformedFromTheService()
{
    // The service answers 200 with a document that is no profile.
    m_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/account/v1/customer$"), 200));
    CapturedLog log;
    accountinfo::refresh();
    bool ran = false;
    accountinfo::onInfo([&ran] { ran = true; });
    QTRY_COMPARE_WITH_TIMEOUT(customerRequests(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Error updating customer information : "), 5000);
    QVERIFY(!ran);
    QCOMPARE(accountinfo::brandCode(), QString());
    QCOMPARE(accountinfo::email(), QString());
}

void TestAccountPoller::brokenProfiles_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("not json") << QByteArray("<html>oops</html>");
    QTest::newRow("array") << QByteArray("[{\"brand_code\":\"CUST\"}]");
    QTest::newRow("no brand") << QByteArray("{\"email\":\"x@example.org\"}");
    QTest::newRow("brand not text") << QByteArray("{\"brand_code\":7}");
    QTest::newRow("empty") << QByteArray();
}

void TestAccountPoller::brokenProfiles()
{
    QFETCH(QByteArray, body);
    QString email = "kept";
    QString brand = "kept";
    QVERIFY(!accountinfo::parseProfile(body, &email, &brand));
    QCOMPARE(brand, QStringLiteral("kept"));

    // Through the module: a broken answer is no reply, so waiting callbacks
    // keep waiting and the brand code stays empty.
    accountinfo::setFetchForTesting([body](const QString &, std::function<void(QByteArray, Error)> answer) {
        answer(body, Error());
    });
    accountinfo::refresh();
    bool ran = false;
    accountinfo::onInfo([&ran] { ran = true; });
    QTest::qWait(50);
    QVERIFY(!ran);
    QCOMPARE(accountinfo::brandCode(), QString());
}

QTEST_MAIN(TestAccountPoller)
#include "tst_accountpoller.moc"
