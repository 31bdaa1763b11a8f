/*
 * Exercises the process-wide application state through its static setters and getters, the signals
 * it emits, and the texts and notices it derives from account data. A fresh state object is built
 * before a test and deleted after it, while the settings singleton lives on, so values set there
 * carry over unless they are put back. Flag changes show in the getters at once, but their signals
 * are queued and reach a log or spy only when the event loop runs. Hence many tests check the
 * getter first and then wait for the signals.
 */
#include "signallog.h"
#include "applicationstate.h"
#include "requestcontext.h"
#include "ywsettings.h"

#include <QSettings>
#include <QThread>
#include <QtTest>

using Yelvo::AccountInfo;
using Yelvo::ApplicationState;
using Yelvo::TrayMessage;

class TestApplicationState : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs test slots in declaration order, and this one expects the first two ids of the
    // process. A test that builds tray messages must not be moved above it, or the numbers shift.
    void trayMessageIds();
    void withoutInstance();
    void initTestCase();
    void init();
    void cleanup();
    void secondInstanceIsIgnored();
    void flagsSignalOnlyOnChange();
    void pauseDisconnects();
    void pausedBitFromSettings();
    void ordersAcrossThreads();
    void accountInfo();
    void isFull_data();
    void isFull();
    void trayMessages();
    void accountText();
    void lockNotices_data();
    void lockNotices();
    void breachNoticeSupportAddress();
    void deviceNameChanged();
    void setupCompleted();

private:
    // Owned by the fixture: set in init(), deleted in cleanup(), and null throughout
    // withoutInstance().
    ApplicationState *m_state = nullptr;
};

void TestApplicationState::trayMessageIds()
{
    // The first two messages of the process.
    QCOMPARE(TrayMessage(QStringLiteral("a"), QStringLiteral("b")).id, QStringLiteral("12345"));
    QCOMPARE(TrayMessage(QStringLiteral("a"), QStringLiteral("b")).id, QStringLiteral("12346"));
}

// The static functions may be called while no state object exists. Setters then report false, and
// getters fall back to neutral values instead of touching an object.
void TestApplicationState::withoutInstance()
{
    QVERIFY(!ApplicationState::instance());
    QVERIFY(!ApplicationState::setNetConnected(true));
    QVERIFY(!ApplicationState::setSynching(true));
    QVERIFY(!ApplicationState::setAccountLocked(true));
    QVERIFY(!ApplicationState::publishAccountInfo(AccountInfo()));
    QVERIFY(!ApplicationState::postTrayMessage(TrayMessage()));
    QVERIFY(!ApplicationState::isNetConnected());
    QCOMPARE(ApplicationState::currentError().code(), 0);
    QCOMPARE(ApplicationState::accountText(QStringLiteral("x")), QString());
}

// QtTest runs this before the other slots wherever it is declared, and skips them if it fails. The
// tests can therefore use the settings pointer without checking it.
void TestApplicationState::initTestCase()
{
    QVERIFY(YWSettings::instance());
}

void TestApplicationState::init()
{
    // The state reads the paused setting when it is constructed, so the settings must be put back
    // before the object is made.
    YWSettings::instance()->setPaused(false);
    YWSettings::instance()->setNotifyOnCompletedTransfer(true);
    // The test is recognised by its name as a string; renaming the slot without changing this text
    // would give it an instance.
    if (QByteArray(QTest::currentTestFunction()) == "withoutInstance")
        return;
    m_state = new ApplicationState;
    QCOMPARE(ApplicationState::instance(), m_state);
}

void TestApplicationState::cleanup()
{
    delete m_state;
    // The next init() may return early and leave the pointer as it is. Without this reset, the
    // cleanup after withoutInstance() would delete the previous test's object a second time.
    m_state = nullptr;
    QVERIFY(!ApplicationState::instance());
    // The link source is static and outlives the state object, so it is cleared here in case a
    // test ended before doing so itself.
    ApplicationState::setLinkSource({});
}

void TestApplicationState::secondInstanceIsIgnored()
{
    ApplicationState second;
    QCOMPARE(ApplicationState::instance(), m_state);
}

// Seven calls give five signals: the repeated connect and the repeated synching stop add none.
// They still return true, so the result says that a state took the call, not that the value
// changed.
void TestApplicationState::flagsSignalOnlyOnChange()
{
    SignalLog log(m_state);
    QVERIFY(ApplicationState::setNetConnected(true));
    QVERIFY(ApplicationState::setNetConnected(true));
    QVERIFY(ApplicationState::setSynching(true));
    QVERIFY(ApplicationState::setAccountLocked(true));
    QVERIFY(ApplicationState::setAccountLocked(false));
    QVERIFY(ApplicationState::setSynching(false));
    QVERIFY(ApplicationState::setSynching(false));
    // Queued: nothing arrives before the event loop runs.
    QVERIFY(log.names.isEmpty());
    QVERIFY(ApplicationState::isNetConnected());
    QTRY_COMPARE(log.names, (QStringList{"NetConnected", "StartedSynching", "AccountLocked", "AccountUnlocked",
                                         "StoppedSynching"}));
}

void TestApplicationState::pauseDisconnects()
{
    SignalLog log(m_state);
    ApplicationState::setNetConnected(true);
    // Pausing also clears the connected bit, and NetDisconnected is reported ahead of
    // ApplicationPaused.
    YWSettings::instance()->setPaused(true);
    QVERIFY(ApplicationState::isPaused());
    QVERIFY(!ApplicationState::isNetConnected());
    // Pausing again adds no signal, and resuming does not bring the connection back; it stays off
    // until it is set anew.
    YWSettings::instance()->setPaused(true);
    YWSettings::instance()->setPaused(false);
    QVERIFY(!ApplicationState::isNetConnected());
    QTRY_COMPARE(log.names,
                 (QStringList{"NetConnected", "NetDisconnected", "ApplicationPaused", "ApplicationResumed"}));
}

void TestApplicationState::pausedBitFromSettings()
{
    // The object from init() goes before the setting changes, so the new one can learn of the
    // pause only from its constructor.
    delete m_state;
    YWSettings::instance()->setPaused(true);
    m_state = new ApplicationState;
    QVERIFY(ApplicationState::isPaused());
    YWSettings::instance()->setPaused(false);
}

void TestApplicationState::ordersAcrossThreads()
{
    SignalLog log(m_state);
    QList<QThread *> threads;
    // Threads 0 and 2 compete for the connected bit, 1 and 3 for the synching bit. The i % 3
    // pattern repeats true twice in a row, so calls that change nothing are mixed in.
    for (int t = 0; t < 4; ++t) {
        threads << QThread::create([t] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2 == 0)
                    ApplicationState::setNetConnected(i % 2 == 0);
                else
                    ApplicationState::setSynching(i % 3 != 0);
            }
        });
        threads.last()->start();
    }
    // Pausing and resuming on the state's own thread at the same time.
    for (int i = 0; i < 200; ++i)
        YWSettings::instance()->setPaused(i % 2 == 0);
    // A QThread must have ended before it is deleted, and once all four are joined no further flag
    // changes can be queued.
    for (QThread *thread : threads) {
        QVERIFY(thread->wait(10000));
        delete thread;
    }
    YWSettings::instance()->setPaused(false);
    // The signals still queued must reach the log before it is compared with the final bits, or
    // the last change would seem to be lost.
    QCoreApplication::processEvents();
    QTRY_VERIFY(!log.names.isEmpty());
    QCoreApplication::processEvents();

    // Every bit's signals alternate and end in the bit's final state.
    const auto check = [&](const QString &on, const QString &off, bool finalState) {
        // A bit starts cleared, so the first signal must be the "on" one. If neither signal was
        // logged, the final state must be off.
        QString last = off;
        for (const QString &name : qAsConst(log.names)) {
            if (name != on && name != off)
                continue;
            // The same signal twice in a row means that one between them was lost or that two
            // arrived out of order.
            if (name == last)
                return false;
            last = name;
        }
        // For example on, off, on leaves last at on, which is right only if the bit now reads
        // true.
        return (last == on) == finalState;
    };
    QVERIFY(check(QStringLiteral("NetConnected"), QStringLiteral("NetDisconnected"), ApplicationState::isNetConnected()));
    QVERIFY(check(QStringLiteral("StartedSynching"), QStringLiteral("StoppedSynching"), ApplicationState::isSynching()));
    QVERIFY(check(QStringLiteral("ApplicationPaused"), QStringLiteral("ApplicationResumed"), ApplicationState::isPaused()));
    QVERIFY(!ApplicationState::isPaused());
}

void TestApplicationState::accountInfo()
{
    QSignalSpy spy(m_state, &ApplicationState::AccountInfoChanged);
    AccountInfo info;
    info.userName = QStringLiteral("ola");
    info.writeLocked = true;
    info.lockError = Error(Error::WritePaymentLock, QString());
    QVERIFY(ApplicationState::publishAccountInfo(info));
    // The getters below already see the new account data while its signal still waits for the
    // event loop.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(ApplicationState::accountInfo().userName, QStringLiteral("ola"));
    QCOMPARE(ApplicationState::currentError().code(), int(Error::WritePaymentLock));
    QVERIFY(ApplicationState::isWriteLocked());
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<AccountInfo>().userName, QStringLiteral("ola"));

    const AccountInfo fresh;
    QVERIFY(fresh.userName.isEmpty());
    QCOMPARE(fresh.capacity, 0);
    QCOMPARE(fresh.lockError.code(), 0);
    QVERIFY(!fresh.isUpgradable());
    // Received data with a zero counter is upgradable; a counter of 1 is enough to end that.
    AccountInfo received;
    received.received = true;
    QVERIFY(received.isUpgradable());
    received.counter = 1;
    QVERIFY(!received.isUpgradable());
    received.businessRole = 2;
    QVERIFY(received.isBusiness());
    received.capacity = -1;
    QVERIFY(received.isUnlimited());
}

void TestApplicationState::isFull_data()
{
    QTest::addColumn<qint64>("capacity");
    QTest::addColumn<qint64>("usage");
    QTest::addColumn<bool>("quotaLocked");
    QTest::addColumn<bool>("full");
    // A capacity of 0 sets no limit, so 500 bytes used do not count as full; -1 means unlimited.
    QTest::newRow("no capacity given") << qint64(0) << qint64(500) << false << false;
    QTest::newRow("unlimited") << qint64(-1) << qint64(500) << false << false;
    QTest::newRow("below") << qint64(1000) << qint64(999) << false << false;
    // The limit is inclusive: 999 of 1000 is not full, 1000 of 1000 is.
    QTest::newRow("equal") << qint64(1000) << qint64(1000) << false << true;
    QTest::newRow("above") << qint64(1000) << qint64(2000) << false << true;
    // A quota lock wins over the numbers, even with unlimited capacity and no usage.
    QTest::newRow("quota locked, unlimited") << qint64(-1) << qint64(0) << true << true;
}

void TestApplicationState::isFull()
{
    QFETCH(qint64, capacity);
    QFETCH(qint64, usage);
    QFETCH(bool, quotaLocked);
    QFETCH(bool, full);
    AccountInfo info;
    info.capacity = capacity;
    info.usage = usage;
    info.quotaWriteLocked = quotaLocked;
    QCOMPARE(info.isFull(), full);
}

void TestApplicationState::trayMessages()
{
    QSignalSpy spy(m_state, &ApplicationState::NewTrayMessage);
    bool clicked = false;
    QVERIFY(ApplicationState::postTrayMessage(TrayMessage(QStringLiteral("Done"), QStringLiteral("3 files"),
                                                          [&clicked] { clicked = true; })));
    // Same thread: delivered at once.
    QCOMPARE(spy.count(), 1);
    // The copy taken from the signal still carries the click handler given to the posted message.
    const TrayMessage message = spy.at(0).at(0).value<TrayMessage>();
    QCOMPARE(message.title, QStringLiteral("Done"));
    message.onClick();
    QVERIFY(clicked);

    // From another thread: queued to the state's thread.
    QThread *thread = QThread::create([] { ApplicationState::postTrayMessage(TrayMessage(QStringLiteral("t"), {})); });
    thread->start();
    // Waiting here does not run the event loop, so the message is delivered only in the
    // QTRY_COMPARE below, after its thread is gone.
    QVERIFY(thread->wait(5000));
    delete thread;
    QTRY_COMPARE(spy.count(), 2);

    YWSettings::instance()->setNotifyOnCompletedTransfer(false);
    QVERIFY(!ApplicationState::postTrayMessage(TrayMessage(QStringLiteral("x"), QStringLiteral("y"))));
    // Gives a wrongly queued message the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 2);
}

void TestApplicationState::accountText()
{
    // The stored name serves when the argument is empty, and it is shown in lower case.
    YWSettings::instance()->setUname(QStringLiteral("Stored@Example.com"));
    QCOMPARE(ApplicationState::accountText(QString()), QStringLiteral("Connecting to server..."));
    YWSettings::instance()->setPaused(true);
    QCOMPARE(ApplicationState::accountText(QString()), QStringLiteral("Paused"));
    YWSettings::instance()->setPaused(false);

    AccountInfo info;
    info.received = true;
    // 1023 is the largest value below 1 KB, so it is still written in bytes.
    info.usage = 1023;
    info.capacity = -1;
    ApplicationState::publishAccountInfo(info);
    QCOMPARE(ApplicationState::accountText(QString()), QStringLiteral("Account: stored@example.com | 1023 Bytes used"));
    QCOMPARE(ApplicationState::accountText(QStringLiteral("named")), QStringLiteral("Account: named | 1023 Bytes used"));

    info.capacity = 2048;
    ApplicationState::publishAccountInfo(info);
    // 2048 / 1024 gives 2.00; formatting it with the system locale lets the test pass whatever the
    // decimal separator is.
    const QString twoKb = QLocale::system().toString(2.0, 'f', 2) + QStringLiteral(" KB");
    QCOMPARE(ApplicationState::accountText(QStringLiteral("n")),
             QStringLiteral("Account: n | 1023 Bytes of %1 used |").arg(twoKb));

    // The capacity is still 2048, yet the paused text leaves it out, as does the locked text
    // further down.
    YWSettings::instance()->setPaused(true);
    QCOMPARE(ApplicationState::accountText(QStringLiteral("n")), QStringLiteral("(Paused)Account: n | 1023 Bytes used"));
    YWSettings::instance()->setPaused(false);

    info.writeLocked = true;
    ApplicationState::publishAccountInfo(info);
    QCOMPARE(ApplicationState::accountText(QStringLiteral("n")),
             QStringLiteral("Account: n | 1023 Bytes used ( account locked )"));

    // A nonzero counter brings back the connecting text, although data was received and the write
    // lock is still set.
    info.counter = 2;
    ApplicationState::publishAccountInfo(info);
    QCOMPARE(ApplicationState::accountText(QStringLiteral("n")), QStringLiteral("Connecting to server..."));
}

void TestApplicationState::lockNotices_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("firstLink");
    QTest::addColumn<int>("buttons");
    QTest::newRow("43") << 43 << true << "https://upgrade" << 2;
    QTest::newRow("44") << 44 << true << "https://card" << 2;
    QTest::newRow("45") << 45 << true << "" << 1;
    QTest::newRow("46") << 46 << true << "" << 1;
    QTest::newRow("47") << 47 << true << "https://card" << 2;
    QTest::newRow("48") << 48 << true << "https://card" << 2;
    // Code 0 and the neighbours of 43 to 48 must yield no notice.
    for (int code : {0, 42, 49, 50, 51, 52, 53})
        QTest::newRow(qPrintable(QString::number(code))) << code << false << "" << 0;
}

void TestApplicationState::lockNotices()
{
    QFETCH(int, code);
    QFETCH(bool, valid);
    QFETCH(QString, firstLink);
    QFETCH(int, buttons);
    const ApplicationState::Links links{{ApplicationState::UpgradeLink, QStringLiteral("https://upgrade")},
                                        {ApplicationState::ChangeCreditCardLink, QStringLiteral("https://card")}};
    const Yelvo::AccountLockNotice notice = ApplicationState::accountLockNotice(Error(code, QString()), links);
    QCOMPARE(notice.valid, valid);
    QCOMPARE(notice.buttons.size(), buttons);
    // An invalid notice has no buttons, so the checks below, which take the first one, must not be
    // reached.
    if (!valid) {
        QVERIFY(notice.title.isEmpty());
        return;
    }
    QCOMPARE(notice.title, QStringLiteral("Your account is locked"));
    QVERIFY(!notice.heading.isEmpty());
    // A placeholder left in the text would mean that an argument was not filled in.
    QVERIFY(!notice.text.contains(QStringLiteral("%1")));
    QCOMPARE(notice.buttons.first().link, firstLink);
    // The second button only dismisses the notice, so it has no link.
    if (buttons == 2) {
        QCOMPARE(notice.buttons.last().label, QStringLiteral("Not now"));
        QVERIFY(notice.buttons.last().link.isEmpty());
    }
    if (code == 45)
        QCOMPARE(notice.text, QStringLiteral("Your Yelvocloud business account is full and you are no longer able "
                                             "to upload new files. Please contact your Yelvocloud business account "
                                             "administrator."));
}

void TestApplicationState::breachNoticeSupportAddress()
{
    const Error breach(Error::WriteBreachLock, QString());
    ApplicationState::Links links{{ApplicationState::SupportLink, QStringLiteral("https://help")}};
    QVERIFY(ApplicationState::accountLockNotice(breach, links).text.contains(
        QStringLiteral("<a href=\"https://help\">Yelvocloud support</a>")));
    // With both entries present, the mail address takes the place of the support page.
    links.insert(ApplicationState::SupportEmail, QStringLiteral("help@example.com"));
    QVERIFY(ApplicationState::accountLockNotice(breach, links).text.contains(
        QStringLiteral("<a href=\"mailto:help@example.com\">")));

    // Without a links argument, the notice asks the installed source for them.
    ApplicationState::setLinkSource([] {
        return ApplicationState::Links{{ApplicationState::SupportLink, QStringLiteral("https://from-tray")}};
    });
    QVERIFY(ApplicationState::accountLockNotice(breach).text.contains(QStringLiteral("https://from-tray")));
    QVERIFY(ApplicationState::showAccountLockedMessage(breach).text.contains(QStringLiteral("https://from-tray")));
    ApplicationState::setLinkSource({});
    // With no source the links are missing, but the notice itself stays valid.
    QVERIFY(ApplicationState::showAccountLockedMessage(breach).valid);
}

void TestApplicationState::deviceNameChanged()
{
    // Known ids are set first to show that a new device name replaces only the name, and that it
    // is also stored in the settings.
    setClientIdentity(QStringLiteral("cid"), QStringLiteral("sid"), QStringLiteral("old"));
    m_state->DeviceNameChanged(QStringLiteral("new name"));
    const ClientRequestContext context = clientRequestContext();
    QCOMPARE(context.deviceName, QStringLiteral("new name"));
    QCOMPARE(context.clientId, QStringLiteral("cid"));
    QCOMPARE(context.sid, QStringLiteral("sid"));
    QCOMPARE(YWSettings::instance()->devName(), QStringLiteral("new name"));
}

void TestApplicationState::setupCompleted()
{
    QSignalSpy spy(m_state, &ApplicationState::SetupCompleted);
    // Completing the setup in the settings makes the state emit its own signal before the call
    // returns.
    YWSettings::instance()->setupCompleted();
    QCOMPARE(spy.count(), 1);
    QVERIFY(ApplicationState::setup_completed());
}

// Runs with a QCoreApplication, whose event loop the queued signals need, and without a GUI.
QTEST_GUILESS_MAIN(TestApplicationState)
#include "tst_applicationstate.moc"
