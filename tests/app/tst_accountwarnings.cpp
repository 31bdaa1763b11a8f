// Account warnings through the application object's own wiring against the
// service emulator: the account manager reads the user record and the
// customer record from the emulator, the application routes what it finds
// through the warning station, the tray and the prompt interface. Backup and
// sync are the application's own: the backup manager on an installation
// without folders, and the sync engine on a folder of its own where the road
// reaches it.

#include "accountinfo.h"
#include "accountpoller.h"
#include "applicationstate.h"
#include "backupsetup.h"
#include "capturedlog.h"
#include "clock.h"
#include "emulator.h"
#include "errorstation.h"
#include "login.h"
#include "login_ipc.h"
#include "mountpointmodel.h"
#include "notificationwidget.h"
#include "prompt.h"
#include "signinstorage.h"
#include "tokensource.h"
#include "trianglewidget.h"
#include "trayholder.h"
#include "uploaderrormodel.h"
#include "whitelabel.h"
#include "yauth.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "yftpstub.h"
#include "yreset.h"
#include "ywgui.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QApplication>
#include <QThread>
#include <QPointer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// Upper bound in milliseconds for the waits. The QTRY macros and quitRequested() return as soon as
// their condition holds, so the full minute is spent only when a test is about to fail.
constexpr int kWait = 60000;

// Overrides nothing, so no push connection comes up by itself. makeWorld() publishes the connected
// state by hand instead.
class FakeNote : public appservices::NotificationClient
{
};

// Closes every message box shown past the prompt interface (which would
// otherwise wait for a person for ever) and keeps its text.
class StrayBoxes : public QObject
{
public:
    // A message box run with exec() spins its own event loop, and timers still fire inside it.
    // That is how the poll reaches a box that would otherwise block the test.
    StrayBoxes()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                if (box && box->isVisible()) {
                    // The text is taken before done() hides the box. The visibility check above
                    // keeps the next poll from recording the same box twice. Tests then require
                    // this list to be empty, so a box shown outside the prompt interface fails
                    // them.
                    texts << box->text();
                    box->done(QMessageBox::Cancel);
                }
            }
        });
        m_timer.start(100);
    }
    QStringList texts;

private:
    QTimer m_timer;
};

// Whether the application was asked to quit: a quit asked before the loop
// ends it at once (-1), one asked while it runs ends it with 0.
bool quitRequested(int ms)
{
    // The timer ends the loop with 2, a value neither kind of quit gives, so every other result
    // means that a quit was asked. The loop is also the timer's context object, so a shot still
    // pending when this function returns is dropped with it.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, [&loop] { loop.exit(2); });
    return loop.exec() != 2;
}

// Replaces the push client and nothing else, so backup and sync come from the base factory and
// really start and stop. The QuietFactory used for showing windows would not do here, since its
// backup is idle.
class TestFactory : public appservices::Factory
{
public:
    std::shared_ptr<appservices::NotificationClient> notificationClient(const QString &, const QString &,
                                                                        bool) override
    {
        return std::make_shared<FakeNote>();
    }
};

// Records the addresses handed to the desktop.
class Opener : public QObject
{
    Q_OBJECT
public:
    // Addresses in the order they were opened. init() empties the list, so a test compares it with
    // exactly what it caused itself.
    QStringList opened;
public slots:
    // A page the tray opens goes through a local redirect page: what is
    // recorded is the address that page sends the browser to.
    void open(const QUrl &url)
    {
        // Addresses of the https and mailto handlers arrive here directly and are kept as they
        // are. Only a local file is read as a redirect page.
        if (!url.isLocalFile()) {
            opened << url.toString();
            return;
        }
        QFile page(url.toLocalFile());
        if (!page.open(QIODevice::ReadOnly))
            return;
        // The page is HTML, so an address stands in it in escaped form, with & written as &amp;.
        // Each expected address is escaped the same way before the search, while the plain form is
        // what gets recorded. The search is for a substring, so an expected address that is the
        // beginning of another one would be recorded along with it.
        const QString text = QString::fromUtf8(page.readAll());
        for (const QString &target : expected)
            if (text.contains(target.toHtmlEscaped()))
                opened << target;
    }

public:
    // The addresses that open() can recognise in a redirect page. A page leading anywhere else
    // records nothing, so a test for a new page has to add its address to the list set in
    // initTestCase().
    QStringList expected;
};

QPushButton *button(QWidget *w, const char *name)
{
    return w ? w->findChild<QPushButton *>(QLatin1String(name)) : nullptr;
}

// Gives an empty string for a missing widget or label, so a comparison fails with a readable text
// instead of following a null pointer.
QString titleOf(QWidget *w)
{
    QLabel *l = w ? w->findChild<QLabel *>(QStringLiteral("title")) : nullptr;
    return l ? l->text() : QString();
}

} // namespace

// The emulator, the application state, the tray and the desktop handlers are made once in
// initTestCase() and shared by all tests. Each test builds its own application object with
// makeWorld() or startSetup(), and cleanup() takes it down. Whatever a test changes in the shared
// parts has to be put back by init() or cleanup(), or it reaches the next test.
class TestAccountWarnings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // Qt Test runs these slots in the order declared here, not in the order of the definitions
    // below. A _data slot supplies the rows for the test of the same name, and init() and
    // cleanup() run around every row.
    void readLockStopsWarnsAndLiftStarts();
    void warningArrowPointsAtTheTrayIcon_data();
    void warningArrowPointsAtTheTrayIcon();
    void writeLockStopsOnlySync();
    void fullAccountRemindsOncePerDay();
    void otherBrandStopsAndAsks_data();
    void otherBrandStopsAndAsks();
    void malformedCustomerReplyAsksNothing();
    void newErrorsPokeTheAccountPoller_data();
    void newErrorsPokeTheAccountPoller();
    void signInRenewalThroughTheSetupHelper_data();
    void signInRenewalThroughTheSetupHelper();
    void failedSignInRenewalEndsTheClient();
    void removedDeviceStopsAndAsksOnce_data();
    void removedDeviceStopsAndAsksOnce();
    void crashedSetupHelperAsksWhetherToRestart_data();
    void crashedSetupHelperAsksWhetherToRestart();
    void failedSetupShowsTheErrorThenQuits();

private:
    // The application with backup running, and with sync running on a
    // folder of its own when withSync.
    YelvoWorld *makeWorld(bool withSync = false);
    // Also false when there is no application object or no backup control, so cleanup() can call
    // it after a test that never got that far.
    bool backupRunning() const
    {
        return m_world && m_world->backupControl() && m_world->backupControl()->is_running();
    }
    void setLock(yemu::LockKind kind, const QString &cause);
    int userRecordRequests() const;
    // The sign-in library started by the application on a stored token of
    // this session; then the service ends the session and the access token
    // runs out, so that the library's renewal is refused at the token endpoint.
    void refuseTheSignInRenewal(YelvoWorld *w);
    // An installation not set up yet: the application starts its setup
    // helper as the start does once the update check is over.
    YelvoWorld *startSetup();
    // What the account manager does on the push service's account events.
    void forcePoke() { QMetaObject::invokeMethod(m_world->accountManager(), "force_poke", Qt::QueuedConnection); }

    // Holds the emulator's data and the local sync folder. It is declared before the emulator
    // because members are destroyed in reverse order, so the folder is removed only after its user
    // is gone.
    QTemporaryDir m_dir;
    std::unique_ptr<yemu::Emulator> m_emulator;
    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    // Holds a scoped object that itself acts as a pointer to the scripted prompter, hence the
    // (*m_prompter)-> in the tests.
    std::unique_ptr<prompt::ScopedScriptedPrompter> m_prompter;
    std::shared_ptr<TestFactory> m_factory;
    // Owned by this class and deleted in cleanup(). makeWorld() and startSetup() overwrite it
    // without deleting an earlier object, so a test calls just one of them, once.
    YelvoWorld *m_world = nullptr;
    Opener m_opener;
    // Counts calls of the reset hook that initTestCase() replaces, so a test can see that a reset
    // was asked for without one taking place.
    int m_resets = 0;
};

// The order matters: the emulator must be running before its address goes into the host table and
// a token can be made, and the user, the device and the hosts must be known before BackupSetup
// runs.
void TestAccountWarnings::initTestCase()
{
    QVERIFY(m_dir.isValid());
    yemu::Options options;
    options.dataDir = m_dir.path() + QStringLiteral("/emulator");
    options.https = false;
    // The quiet periods move the clock on by days.
    options.accessTokenSecs = 100LL * 24 * 3600;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    QVERIFY2(m_emulator->start(&why), qPrintable(why));
    yemu::Account details;
    details.email = QStringLiteral("alice@example.org");
    // The account starts with the brand this client was built for, so the brand check finds
    // nothing to object to until a test changes it.
    details.brand = WhiteLabel::instance()->brandCode();
    QVERIFY(m_emulator->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password"), details));

    Yftp::HostTable hosts;
    hosts["default"]["default"] = m_emulator->httpUrl().toString();
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "PC", hosts).code(), 0);
    // One token serves the whole run, since the source below hands out the same string each time
    // and never renews it. It therefore has to outlive the clock jumps: the largest in a test is
    // 86401 seconds, against a lifetime of 8640000.
    const QString token = m_emulator->createAccessToken(QStringLiteral("alice"));
    Yftp::setTokenSource([token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::stub::initialize();
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    s->setDevName(QStringLiteral("PC"));
    s->setValue(settingkeys::YauthApiHost, m_emulator->httpUrl().toString());
    m_state = std::make_unique<Yelvo::ApplicationState>();
    // An installation set up without backed-up folders.
    m_emulator->withStore([](yemu::Store &store) {
        yemu::Node n;
        // The device carries the name given to setDevName() above. removedDeviceStopsAndAsksOnce()
        // deletes it, and init() makes it again.
        store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                           QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
    });
    QVERIFY(QDir().mkpath(s->appDir() + QStringLiteral("/db")));
    BackupSetup setup(QStringLiteral("PC"), s->appDir() + QStringLiteral("/db"));
    QSignalSpy setUp(&setup, &BackupSetup::completed);
    setup.start({});
    // The setup object is local to this function and works through the event loop, so the wait
    // also keeps it alive until it has finished.
    QTRY_COMPARE_WITH_TIMEOUT(setUp.count(), 1, kWait);
    // The one tray of the process, as the application makes it.
    QVERIFY(createTray());
    // With a handler set, QDesktopServices::openUrl() calls the slot instead of starting a browser
    // or mail program. The handlers are global to the process and refer to m_opener, so
    // cleanupTestCase() has to unset them before that member is destroyed.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_opener, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &m_opener, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opener, "open");
    m_opener.expected = QStringList{"https://billing.example.com/card", "https://www.pelto.com/#LastNed"};
    // Both hooks are replaced for the whole run. The test process carries on after a reset was
    // asked for, with only the counter changed.
    resetYelvoEvent::clearShellFolder = [] {};
    resetYelvoEvent::reset = [this] { ++m_resets; };
}

void TestAccountWarnings::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // The clients are shut down before the emulator stops, so none of them is left talking to a
    // service that has gone.
    accountinfo::resetForTesting();
    Yftp::stub::shutdown();
    m_emulator->stop();
}

void TestAccountWarnings::init()
{
    // A test that ended the client by its shutdown took the file service's
    // network thread along; a new client starts it again.
    Yftp::stub::initialize();
    // At rate 1.0 the clock runs at real speed, and the tests jump over quiet periods with
    // advance(). A new clock for each test means that no jump carries over.
    m_clock = std::make_unique<yclock::ScopedClock>(1.0);
    m_prompter = std::make_unique<prompt::ScopedScriptedPrompter>();
    YWSettings *s = YWSettings::instance();
    s->setupCompleted();
    s->setPaused(false);
    // Sync is off by default, and makeWorld(true) switches it on before it builds the application.
    s->setSyncEnabled(false);
    m_opener.opened.clear();
    m_resets = 0;
    m_emulator->clearFaults();
    // Locks are kept in the emulator's store and survive the application object, so one left by
    // the previous test has to be lifted here.
    setLock(yemu::LockKind::None, QString());
    m_emulator->withStore([](yemu::Store &store) {
        // Undoes the brand tests, which leave the account with a brand other than the client's.
        store.setAccountDetails(QStringLiteral("alice"), std::nullopt, WhiteLabel::instance()->brandCode());
        // The device is missing only after the test that removes it. The check keeps the other
        // tests from creating it a second time.
        if (!store.node(QStringLiteral("/alice/PC"))) {
            yemu::Node n;
            store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                               QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
        }
    });
    accountinfo::resetForTesting();
    // An empty function leaves no test fetch in place, so the customer record is requested from
    // the emulator, where the tests set brands and faults.
    accountinfo::setFetchForTesting(AccountFetch());
    m_factory = std::make_shared<TestFactory>();
}

void TestAccountWarnings::cleanup()
{
    // A client that is already shutting down stops its own parts, so only one still in normal
    // operation is stopped by hand. A test that failed before building its application comes
    // through here with a null m_world.
    if (m_world && !m_world->isShutdownRunning()) {
        if (backupRunning()) {
            bool stopped = false;
            // The callback writes to a local variable of this block, so the wait below must see it
            // called before the block is left.
            m_world->backupControl()->stop([&stopped](Error) { stopped = true; });
            QTRY_VERIFY_WITH_TIMEOUT(stopped, kWait);
        }
        if (m_world->syncFacade() && m_world->syncFacade()->isBusy()) {
            bool stopped = false;
            m_world->syncFacade()->stop([&stopped](Error) { stopped = true; });
            QTRY_VERIFY_WITH_TIMEOUT(stopped, kWait);
        }
    }
    // The settings object outlives the application, so the sync set up by makeWorld(true) is
    // switched off again for the next test.
    YWSettings::instance()->setSyncSetup(false);
    YWSettings::instance()->setSyncEnabled(false);
    // The application gives its worker threads 100 ms and leaves a slower one
    // running; the next test's managers must not meet this one's databases.
    const QPointer<QThread> thread1 = m_world ? m_world->workerThread1() : nullptr;
    // Deleting the application may also destroy its threads. A QPointer turns null when that
    // happens, and the loop below then waits only for threads that still exist.
    const QPointer<QThread> thread2 = m_world ? m_world->workerThread2() : nullptr;
    delete m_world;
    m_world = nullptr;
    for (const QPointer<QThread> &thread : {thread1, thread2}) {
        if (thread)
            QVERIFY(thread->wait(kWait));
    }
    // Runs the main event loop for one short pass, ended by the zero timer, so that events left
    // over from the deleted application are handled here and not in the next test.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // The connection state and the account information belong to the process and not to the
    // application object, so they are put back to disconnected and empty by hand.
    Yelvo::ApplicationState::setNetConnected(false);
    Yelvo::ApplicationState::publishAccountInfo(Yelvo::AccountInfo());
    yauth::shutdown();
    // Objects released with deleteLater() go away only when their deferred delete event is
    // handled. Sending those events now destroys them while the scripted prompter and the test
    // clock still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_prompter.reset();
    m_clock.reset();
    // The tray is shared by all tests, so the icon position that an arrow test supplied is taken
    // away again.
    trayInstance()->setPlatformGeometry(nullptr);
}

YelvoWorld *TestAccountWarnings::makeWorld(bool withSync)
{
    YWSettings *s = YWSettings::instance();
    const QString local = m_dir.path() + QStringLiteral("/Sync");
    const QString database = s->appDir() + QStringLiteral("/db/dlsq.db");
    if (withSync) {
        // Folder and database are both cleared, so the engine starts without files or records from
        // an earlier sync test. Clearing just one would leave the two disagreeing.
        QDir(local).removeRecursively();
        QFile::remove(database);
        QDir().mkpath(local);
        s->setSyncLocalLocation(local);
        s->setSyncDbPath(database);
        // These settings are in place before the application object is made, so that setup_sync()
        // finds a configured sync.
        s->setSyncSetup(true);
        s->setSyncEnabled(true);
    }
    // The order of the calls below follows their needs: the error hub first, then models, backup
    // and sync, and the worker threads before the account manager. The window manager and the tray
    // come last, over parts that already exist.
    m_world = new YelvoWorld(nullptr, m_factory);
    m_world->setup_errorhub();
    m_world->setup_ynote();
    m_world->setup_models();
    m_world->setup_backup();
    m_world->setup_sync();
    m_world->startWorkerThreads();
    m_world->setup_account_manager();
    m_world->setup_window_manager();
    m_world->setup_tray();
    if (withSync) {
        const appservices::SyncState state{QStringLiteral("/alice/Yelvo/Sync"), local, QStringLiteral("alice"),
                                           s->appDir() + QStringLiteral("/db"), database};
        // A failing QCOMPARE or QTRY macro executes a plain return, which does not compile in a
        // function that returns a pointer. Inside a lambda it compiles, but leaves only the
        // lambda: the failure is recorded and makeWorld() goes on.
        [&] { QCOMPARE(m_world->syncFacade()->setup(state).code(), 0); }();
    }
    // The push connection is up and backup (and sync) run, as after the start.
    m_world->start_ynote();
    Yelvo::ApplicationState::setNetConnected(true);
    bool started = false;
    // The start is asynchronous and reports through the callback. Returning before that would let
    // a test mistake a backup that has not started yet for one that a lock has stopped.
    m_world->start_components([&started] { started = true; });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(started, kWait); }();
    if (withSync)
        [&] { QTRY_VERIFY_WITH_TIMEOUT(m_world->syncFacade()->isBusy(), kWait); }();
    return m_world;
}

void TestAccountWarnings::setLock(yemu::LockKind kind, const QString &cause)
{
    // Changes the emulator's side only. The client learns of it at its next account reading, so
    // tests follow this with forcePoke() or an error that causes a reading.
    m_emulator->withStore([&](yemu::Store &store) { store.setLock(QStringLiteral("alice"), kind, cause); });
}

int TestAccountWarnings::userRecordRequests() const
{
    // Each matching path adds 1. The count covers everything since the last clearRequests(), so a
    // test clears the list before the step it wants to measure.
    int n = 0;
    for (const auto &r : m_emulator->requests())
        n += r.path == QLatin1String("/yfs/alice");
    return n;
}

void TestAccountWarnings::refuseTheSignInRenewal(YelvoWorld *w)
{
    QString refresh;
    m_emulator->withStore([&refresh](yemu::Store &store) {
        // The renewal token has to exist in the emulator's store, so that it is valid at first and
        // can be revoked later.
        refresh = store.issueToken(QStringLiteral("refresh"), QStringLiteral("alice"), 0,
                                   {{QStringLiteral("session"), QStringLiteral("s1")}});
    });
    // The stored form of a signed-in session. The token endpoint points at the emulator, so the
    // renewal goes there, and the access token is good for 300 seconds from now.
    const QJsonObject token{
        {QStringLiteral("access_token"), m_emulator->createAccessToken(QStringLiteral("alice"))},
        {QStringLiteral("refresh_token"), refresh},
        {QStringLiteral("id_token"), QStringLiteral("id")},
        {QStringLiteral("token_type"), QStringLiteral("Bearer")},
        {QStringLiteral("expires_in"), 300},
        {QStringLiteral("created_at"), yclock::nowSecs()},
        {QStringLiteral("mUsername"), QStringLiteral("alice")},
        {QStringLiteral("identityobj"),
         QJsonObject{{QStringLiteral("token_endpoint"),
                      m_emulator->realmUrl(false) + QStringLiteral("/protocol/openid-connect/token")}}},
        {QStringLiteral("openidcfg"), QJsonObject{{QStringLiteral("clientid"), QStringLiteral("desktop")},
                                                  {QStringLiteral("clientsecret"),
                                                   QStringLiteral("5d0f3a7c-94be-4c21-8f6e-2b7a91c4e0d8")}}}};
    // Written before setup_yauth(), because the library picks up its session from this store when
    // it starts.
    signinstorage::Store().write(QStringLiteral("yauth.token"), QJsonDocument(token).toJson());
    w->setup_yauth();
    // The library must be up on a valid session before the token is revoked, otherwise the test
    // would see a failed start and not a refused renewal.
    QTRY_VERIFY_WITH_TIMEOUT(yauth::is_running(), kWait);
    m_emulator->withStore([](yemu::Store &store) {
        store.revokeTokens(QStringLiteral("refresh"), QStringLiteral("alice"));
    });
    // Moves the clock on by 600 seconds, in milliseconds. The access token was good for 300, so it
    // is now 300 seconds past its end and has to be renewed.
    m_clock->clock().advance(600LL * 1000);
}

void TestAccountWarnings::readLockStopsWarnsAndLiftStarts()
{
    YelvoWorld *w = makeWorld(true);
    errorstation *station = w->warningStation();
    QVERIFY(station);
    YelvoLinks links;
    links.ok = true;
    links.links.insert(YelvoLinks::ChangeCreditCard, QStringLiteral("https://billing.example.com/card"));
    // Gives the tray the address that the pop-up's button opens later. It is also listed in
    // m_opener.expected, without which the click would record nothing.
    trayInstance()->receiveLinks(links);
    CapturedLog log;

    // The service refuses an upload for the lock: the account is read at once.
    setLock(yemu::LockKind::Read, QStringLiteral("PAYMENT_LOCK"));
    // The lock is set in the emulator before the error is reported, so the account reading that
    // the error causes already finds it.
    w->new_error(Error(Error::ReadPaymentLock, QStringLiteral("locked")), QStringLiteral("upload"));
    QTRY_VERIFY_WITH_TIMEOUT(station->warningWidget(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!backupRunning(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!w->syncFacade()->isBusy(), kWait);
    QCOMPARE(titleOf(station->warningWidget()), QStringLiteral("Payment problem"));
    QVERIFY(station->warningWidget()->isVisible());
    QCOMPARE(w->mountpointModel()->lockError().code(), int(Error::ReadPaymentLock));
    QVERIFY(log.contains(QStringLiteral("processing lock error")));

    // The button opens the card page through the tray, and counts as a dismissal.
    QTest::mouseClick(button(station->warningWidget(), "updateButton"), Qt::LeftButton);
    QTRY_COMPARE(m_opener.opened, QStringList{"https://billing.example.com/card"});
    QVERIFY(!station->warningWidget());

    // Within the quiet period a further report shows nothing.
    const int delayed = log.count(QStringLiteral("delaying warning"));
    forcePoke();
    // Waiting for one more log line proves that the forced reading was dealt with. Only then does
    // the missing pop-up show that the warning was held back and not merely late.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("delaying warning")), delayed + 1, kWait);
    QVERIFY(!station->warningWidget());
    // After a day it comes back.
    m_clock->clock().advance(24LL * 3600 * 1000 + 1000);
    forcePoke();
    QTRY_VERIFY_WITH_TIMEOUT(station->warningWidget(), kWait);

    // Lifted: the pop-up goes, the work starts again.
    setLock(yemu::LockKind::None, QString());
    forcePoke();
    QTRY_VERIFY_WITH_TIMEOUT(!station->warningWidget(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(backupRunning(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(w->syncFacade()->isBusy(), kWait);
    QCOMPARE(station->currentError().code(), 0);
    QTRY_COMPARE(w->mountpointModel()->lockError().code(), 0);
}

void TestAccountWarnings::warningArrowPointsAtTheTrayIcon_data()
{
    QTest::addColumn<QRect>("icon");
    // A tray that docks the icon tells its place; a StatusNotifierItem does not.
    QTest::newRow("docked icon") << QRect(690, 574, 22, 22);
    QTest::newRow("place unknown") << QRect();
}

void TestAccountWarnings::warningArrowPointsAtTheTrayIcon()
{
    QFETCH(QRect, icon);
    // Set before the application is built, so the pop-up finds the position on its first
    // placement. The empty rectangle of the second row stands for a tray that cannot tell where
    // its icon is.
    trayInstance()->setPlatformGeometry([icon] { return icon; });
    YelvoWorld *w = makeWorld();
    setLock(yemu::LockKind::Read, QStringLiteral("PAYMENT_LOCK"));
    forcePoke();
    QTRY_VERIFY_WITH_TIMEOUT(w->warningStation()->warningWidget(), kWait);
    notificationwidget *popup = w->warningStation()->warningWidget();
    // The pop-up may exist before it has been positioned, and the coordinates compared below mean
    // nothing until then.
    QTRY_VERIFY(popup->isPlaced());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // For the docked icon the target is its centre: QRect(690, 574, 22, 22) spans x from 690 to
    // 711, and the integer centre is 700. Without a position the target is the right edge of the
    // available screen area.
    const int aimedAt = icon.isEmpty() ? screen.x() + screen.width() : icon.center().x();
    auto *arrow = popup->findChild<trianglewidget *>(QStringLiteral("bottomTriangle"));
    QVERIFY(arrow && arrow->isVisible());
    QCOMPARE(arrow->direction(), int(trianglewidget::Bottom));
    QCOMPARE(popup->pos(), popup->computedPosition());
    // The offset is measured from the pop-up's left edge plus a constant 12. With the target at
    // 700 and a pop-up placed at x = 500, for example, it has to be 212.
    QCOMPARE(arrow->offset(), aimedAt - popup->pos().x() + 12);
}

void TestAccountWarnings::writeLockStopsOnlySync()
{
    YelvoWorld *w = makeWorld(true);
    setLock(yemu::LockKind::Write, QStringLiteral("BREACH_LOCK"));
    w->new_error(Error(Error::WriteBreachLock, QStringLiteral("locked")), QStringLiteral("upload"));
    QTRY_VERIFY_WITH_TIMEOUT(w->warningStation()->warningWidget(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!w->syncFacade()->isBusy(), kWait);
    QCOMPARE(titleOf(w->warningStation()->warningWidget()), QStringLiteral("Your account is locked"));
    // Backup goes on; its uploads meet the service's refusal.
    QVERIFY(backupRunning());
    QVERIFY(!w->isShutdownRunning());
}

void TestAccountWarnings::removedDeviceStopsAndAsksOnce_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("reset") << QStringLiteral("Reset");
    QTest::newRow("close") << QStringLiteral("Close");
}

void TestAccountWarnings::removedDeviceStopsAndAsksOnce()
{
    QFETCH(QString, answer);
    YelvoWorld *w = makeWorld();
    (*m_prompter)->answer(answer);
    CapturedLog log;
    // The QVERIFY inside the lambda leaves only the lambda. If the removal fails, the failure is
    // recorded and the test still goes on to the wait below.
    m_emulator->withStore([](yemu::Store &store) { QVERIFY(store.removeDevice(QStringLiteral("alice"), QStringLiteral("PC"))); });
    forcePoke();
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), 1, kWait);
    QVERIFY(log.contains(QStringLiteral("Device was deleted! [PC]")));
    QTRY_VERIFY_WITH_TIMEOUT(!backupRunning(), kWait);
    QCOMPARE(trayInstance()->iconKind(), YWSystemTray::AttentionIcon);
    if (answer == QLatin1String("Close")) {
        // Closing ends the client without a reset, while the other answer calls the reset hook and
        // leaves the client running. Each branch also checks that the other outcome did not
        // happen.
        QTRY_VERIFY(w->isShutdownRunning());
        QCOMPARE(m_resets, 0);
    } else {
        QTRY_COMPARE(m_resets, 1);
        QVERIFY(!w->isShutdownRunning());
    }
    // A second account reading asks nothing more.
    if (!w->isShutdownRunning()) {
        forcePoke();
        // The second log line shows that the new reading noticed the missing device again.
        // Handling the pending events after it gives a second question the chance to appear before
        // the count is checked.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Device was deleted!")), 2, kWait);
        QCoreApplication::processEvents();
        QCOMPARE((*m_prompter)->count(), 1);
    }
}

void TestAccountWarnings::fullAccountRemindsOncePerDay()
{
    YelvoWorld *w = makeWorld();
    QSignalSpy messages(Yelvo::ApplicationState::instance(), &Yelvo::ApplicationState::NewTrayMessage);
    // Puts a refused upload straight into the error model, as no real upload is needed. Each call
    // needs its own id, since the errors are removed by id at the end.
    auto refused = [&](int id) {
        UploadErrorManager::UploadError e;
        e.id = id;
        e.path = QStringLiteral("/home/alice/file%1").arg(id);
        e.error = Error(Error::CapacityError, QStringLiteral("Account is full"));
        w->uploadErrorModel()->addErrorUpload(e);
    };
    refused(1);
    refused(2);
    // Two refusals give one message. Its text speaks of 1 file because it was composed at the
    // first refusal, before the second was added.
    QTRY_COMPARE(messages.count(), 1);
    auto message = messages.at(0).at(0).value<Yelvo::TrayMessage>();
    QCOMPARE(message.title, QStringLiteral("Your account is full"));
    QCOMPARE(message.text, QStringLiteral("1 files could not be uploaded.\n\nUpgrade your account to complete backup."));
    QVERIFY(w->capacityReminderRunning());
    // More refusals while the reminder runs add no message; nor does a tick
    // within the quiet period.
    refused(3);
    w->show_capacity_error_dialog();
    // Moves to 86340 seconds, one minute short of a day, where a tick must stay silent. One second
    // more, at 86341, the next tick reminds again, so the quiet period ends slightly before a full
    // day. The clock also runs on in real time between the steps, which leaves less than a second
    // of slack here.
    m_clock->clock().advance(86340LL * 1000);
    w->show_capacity_error_dialog();
    QCoreApplication::processEvents();
    QCOMPARE(messages.count(), 1);
    m_clock->clock().advance(1000);
    w->show_capacity_error_dialog();
    QTRY_COMPARE(messages.count(), 2);
    message = messages.at(1).at(0).value<Yelvo::TrayMessage>();
    QVERIFY(message.text.startsWith(QLatin1String("3 files could not be uploaded.")));
    // Clicking it opens the main window.
    QVERIFY(message.onClick);
    message.onClick();
    auto *manager = qobject_cast<WindowManager *>(w->windowManager());
    QVERIFY(manager && manager->mainWindow());
    QTRY_VERIFY(manager->mainWindow()->isVisible());
    // Once no capacity error is left, the reminder stops at its next tick.
    for (int id : {1, 2, 3})
        w->uploadErrorModel()->removeErrorUpload(id);
    // The reminder does not notice the removals by themselves. It stops when a tick finds no
    // capacity error, so the test calls the tick directly.
    w->show_capacity_error_dialog();
    QVERIFY(!w->capacityReminderRunning());
    QCOMPARE(w->lastCapacityNotice(), 0);
}

void TestAccountWarnings::otherBrandStopsAndAsks_data()
{
    QTest::addColumn<QString>("brand");
    QTest::addColumn<QString>("brandProduct");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<int>("resets");
    // The client's own product name is part of the reset button's text, so that answer is built
    // from it and fits whichever brand the test was built for.
    const QString product = WhiteLabel::instance()->productName();
    QTest::newRow("download") << "PELTO" << "Pelto Sky" << QStringLiteral("Close application and download correct app")
                              << QStringList{"https://www.pelto.com/#LastNed"} << 0;
    QTest::newRow("box closed") << "PELTO" << "Pelto Sky" << QString() << QStringList{"https://www.pelto.com/#LastNed"}
                                << 0;
    QTest::newRow("reset") << "PELTO" << "Pelto Sky"
                           << QStringLiteral("Reset %1 and log in with a different user").arg(product) << QStringList()
                           << 1;
    // A brand outside the table has no page: nothing is opened, the client only quits.
    QTest::newRow("unknown brand") << "ELSEWHERE" << "" << QStringLiteral("Close application and download correct app")
                                   << QStringList() << 0;
}

void TestAccountWarnings::otherBrandStopsAndAsks()
{
    QFETCH(QString, brand);
    QFETCH(QString, brandProduct);
    // An empty answer is passed to the prompter as an invalid QVariant, which stands for a box
    // closed without choosing a button. The expected result is the same as for the download
    // button.
    QFETCH(QString, answer);
    QFETCH(QStringList, opened);
    QFETCH(int, resets);
    YelvoWorld *w = makeWorld();
    (*m_prompter)->answer(answer.isEmpty() ? QVariant() : QVariant(answer));
    m_emulator->withStore([&brand](yemu::Store &store) {
        store.setAccountDetails(QStringLiteral("alice"), std::nullopt, brand);
    });
    CapturedLog log;
    // init() dropped the customer module, and a callback registered while there is none is lost.
    // The refresh therefore comes before push_intercom().
    accountinfo::refresh();
    w->push_intercom();
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), 1, kWait);
    const prompt::Message asked = (*m_prompter)->asked().first().message;
    const QString product = WhiteLabel::instance()->productName();
    QCOMPARE(asked.text, QStringLiteral("The %1 app is no longer compatible with your %2 account").arg(product, brandProduct));
    QVERIFY(log.contains(QStringLiteral("Invalid account[%1] for client build[%2]").arg(brand, WhiteLabel::instance()->brandCode())));
    QTRY_VERIFY_WITH_TIMEOUT(!backupRunning(), kWait);
    QTRY_COMPARE(m_resets, resets);
    // Only the reset answer keeps the client from quitting. In the other rows the quit is logged,
    // and a missing download page is reported just where no address is expected to open.
    QTRY_COMPARE(log.contains(QStringLiteral("Quitting for an account of another brand")), resets == 0);
    QCOMPARE(log.contains(QStringLiteral("No download page for the account's brand")), resets == 0 && opened.isEmpty());
    QTRY_COMPARE(m_opener.opened, opened);
    // A start loop entered afterwards aborts.
    CapturedLog later;
    w->application_start_loop(Error());
    QVERIFY(later.contains(QStringLiteral("Aborting startup due to user group mismatch")));
}

void TestAccountWarnings::malformedCustomerReplyAsksNothing()
{
    YelvoWorld *w = makeWorld();
    // The customer record of another brand, but without a readable brand code.
    m_emulator->withStore([](yemu::Store &store) {
        // The account really has another brand here. If the client got hold of it in spite of the
        // damaged reply, it would ask, which is what gives the count of zero below its meaning.
        store.setAccountDetails(QStringLiteral("alice"), std::nullopt, QStringLiteral("PELTO"));
    });
    yemu::Fault fault;
    // The emulator renames one key in the reply. The document is still valid JSON with its other
    // fields, so this covers a profile without a brand and not a broken transfer.
    fault.kind = yemu::Fault::Rewrite;
    fault.pathPattern = QStringLiteral("customer$");
    fault.find = QStringLiteral("\"brand_code\"");
    fault.replace = QStringLiteral("\"brand_kode\"");
    m_emulator->addFault(fault);
    m_emulator->clearRequests();
    CapturedLog log;
    accountinfo::refresh();
    w->push_intercom();
    // The log line marks the point where the damaged reply has been handled. Checking for the
    // absence of a question before that would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("the customer profile could not be read")), kWait);
    QCoreApplication::processEvents();
    QCOMPARE((*m_prompter)->count(), 0);
    QVERIFY(!log.contains(QStringLiteral("Checking brand")));
    QVERIFY(backupRunning());
}

void TestAccountWarnings::newErrorsPokeTheAccountPoller_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("pokes");
    // The first three rows are errors that say something about the account and cause a reading.
    // The last is an ordinary error, which is logged and nothing more.
    QTest::newRow("27 full") << int(Error::CapacityError) << "Checking if account is full" << true;
    QTest::newRow("48 read lock") << int(Error::ReadExpireLock) << "Checking if read locked" << true;
    QTest::newRow("44 write lock") << int(Error::WriteExpireLock) << "Checking if write locked" << true;
    QTest::newRow("12 other") << 12 << "NEW ERR: " << false;
}

void TestAccountWarnings::newErrorsPokeTheAccountPoller()
{
    QFETCH(int, code);
    QFETCH(QString, logged);
    QFETCH(bool, pokes);
    YelvoWorld *w = makeWorld();
    // The account manager's own first reading is over.
    QTest::qWait(0);
    // Forgets the requests made while the application was starting, so the count below covers only
    // those that follow the error.
    m_emulator->clearRequests();
    CapturedLog log;
    w->new_error(Error(code, QStringLiteral("refused")), QStringLiteral("upload"));
    // Checked without waiting, because new_error() writes its log line before it returns. For the
    // same reason the row without a reading can later rely on the absence of a check in the log.
    QVERIFY(log.contains(logged));
    if (pokes) {
        QTRY_COMPARE_WITH_TIMEOUT(userRecordRequests(), 1, kWait);
    } else {
        // A later forced reading is the first request the emulator sees.
        forcePoke();
        QTRY_COMPARE_WITH_TIMEOUT(userRecordRequests(), 1, kWait);
        QVERIFY(!log.contains(QStringLiteral("Checking if")));
    }
}

void TestAccountWarnings::signInRenewalThroughTheSetupHelper_data()
{
    QTest::addColumn<int>("helperSends");
    QTest::addColumn<bool>("renewed");
    QTest::newRow("renewed") << int(login_ipc::wizard_completed) << true;
    QTest::newRow("cancelled") << int(login_ipc::quitplease) << false;
}

void TestAccountWarnings::failedSignInRenewalEndsTheClient()
{
    // The setup helper cannot even start: the renewal fails.
    login::instance()->setHelperProgram(m_dir.path() + QStringLiteral("/no-such-helper"));
    YelvoWorld *w = makeWorld();
    CapturedLog log;
    // The refused renewal makes the client start its helper, and the missing program turns that
    // into an error. The client then shuts down, since it has neither a valid session nor a way to
    // get one.
    refuseTheSignInRenewal(w);
    QTRY_VERIFY_WITH_TIMEOUT(w->isShutdownRunning(), kWait);
    QVERIFY(log.contains(QStringLiteral("Requesting new credentials due to authentication error")));
    QVERIFY(log.contains(QStringLiteral("WARN YW could not get new credentials : ")));
    QVERIFY(log.contains(QStringLiteral("WARN YW stopping application")));
    QVERIFY(!login::isBusy());
}

void TestAccountWarnings::signInRenewalThroughTheSetupHelper()
{
    QFETCH(int, helperSends);
    QFETCH(bool, renewed);
    // The fake setup helper relays the link to this test.
    QTcpServer control;
    // Port 0 lets the system choose a free port. The helper learns it through the environment, so
    // the variables have to be set before the client starts the process.
    QVERIFY(control.listen(QHostAddress::LocalHost, 0));
    qputenv("FAKE_HELPER_CONTROL_PORT", QByteArray::number(control.serverPort()));
    qputenv("FAKE_HELPER_MODE", "normal");
    login::instance()->setHelperProgram(QStringLiteral(FAKE_HELPER_PATH));
    YelvoWorld *w = makeWorld();
    CapturedLog log;

    // The token endpoint refuses the renewal of the access token.
    refuseTheSignInRenewal(w);
    // The icon, the stopped backup and the log line show that the client reacted to the refusal
    // before the person has answered anything in the helper.
    QTRY_COMPARE_WITH_TIMEOUT(trayInstance()->iconKind(), YWSystemTray::ErrorIcon, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!backupRunning(), kWait);
    QVERIFY(log.contains(QStringLiteral("Requesting new credentials due to authentication error")));
    QTRY_VERIFY_WITH_TIMEOUT(control.hasPendingConnections(), kWait);
    QTcpSocket *helper = control.nextPendingConnection();
    login_ipc::writer toHelper(helper);
    // The helper connects to the client and answers as the person did.
    toHelper.write(9005, QByteArray());
    // The client must hold its own link to the helper before the answer is sent, or there would be
    // nothing for the answer to travel over.
    QTRY_VERIFY_WITH_TIMEOUT(login::instance()->hasWriter(), kWait);
    toHelper.write(helperSends, QByteArrayLiteral("{}"));
    if (renewed) {
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("resolved auth.")), kWait);
        // After a renewal the client starts its backup again by itself, with nothing further from
        // the test. The error icon has to be gone as well.
        QTRY_VERIFY_WITH_TIMEOUT(backupRunning(), kWait);
        QVERIFY(trayInstance()->iconKind() != YWSystemTray::ErrorIcon);
        QVERIFY(!w->isShutdownRunning());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(w->isShutdownRunning(), kWait);
        // A cancelled sign-in also ends the client, but without the log lines for a failed
        // renewal, which failedSignInRenewalEndsTheClient() requires. This keeps the two ways out
        // apart.
        QVERIFY(!log.contains(QStringLiteral("could not get new credentials")));
        QVERIFY(!log.contains(QStringLiteral("WARN YW stopping application")));
    }
    // Ends the fake helper. The wait below makes sure that the login object is idle again, because
    // it is shared with the tests that follow.
    toHelper.write(9001, QByteArrayLiteral("0"));
    QTRY_VERIFY_WITH_TIMEOUT(!login::isBusy(), kWait);
}

YelvoWorld *TestAccountWarnings::startSetup()
{
    // Marks the installation as not set up before the application object exists, which sends the
    // start into the setup. init() marks it as completed again for the next test.
    YWSettings::instance()->setupIncomplete();
    m_world = new YelvoWorld(nullptr, m_factory);
    m_world->setup_errorhub();
    m_world->setup_yauth();
    m_world->application_update_check_completed(false, ClientVersion());
    return m_world;
}

void TestAccountWarnings::crashedSetupHelperAsksWhetherToRestart_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("restart") << QStringLiteral("Restart setup");
    // The button carries the product name, so the scripted answer is composed the same way as the
    // text expected below.
    QTest::newRow("quit") << QStringLiteral("Quit %1").arg(WhiteLabel::instance()->productName());
}

void TestAccountWarnings::crashedSetupHelperAsksWhetherToRestart()
{
    QFETCH(QString, answer);
    QTcpServer control;
    QVERIFY(control.listen(QHostAddress::LocalHost, 0));
    qputenv("FAKE_HELPER_CONTROL_PORT", QByteArray::number(control.serverPort()));
    qputenv("FAKE_HELPER_MODE", "normal");
    login::instance()->setHelperProgram(QStringLiteral(FAKE_HELPER_PATH));
    StrayBoxes stray;
    (*m_prompter)->answer(answer);
    startSetup();
    // A connection on the control port is the sign that the helper process is up. It comes from
    // the helper and not from the client.
    QTRY_VERIFY_WITH_TIMEOUT(control.hasPendingConnections(), kWait);
    QTcpSocket *helper = control.nextPendingConnection();
    login_ipc::writer toHelper(helper);
    // The helper crashes before the person finished the setup.
    toHelper.write(9002, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), 1, kWait);
    const prompt::Message asked = (*m_prompter)->asked().first().message;
    QCOMPARE(asked.text, QStringLiteral("The setup wizard crashed"));
    QCOMPARE(asked.informativeText, QStringLiteral("Do you want to restart it?"));
    // The inner parentheses are needed because the preprocessor would take the comma between the
    // two list entries for one separating macro arguments.
    QCOMPARE(asked.buttons, (QStringList{QStringLiteral("Restart setup"),
                                         QStringLiteral("Quit %1").arg(WhiteLabel::instance()->productName())}));
    if (answer == QLatin1String("Restart setup")) {
        // A new helper starts and the setup goes on there.
        QTRY_VERIFY_WITH_TIMEOUT(control.hasPendingConnections(), kWait);
        QVERIFY(login::isBusy());
        // The first connection was already taken from the queue, so a pending one can only come
        // from the newly started helper.
        QTcpSocket *again = control.nextPendingConnection();
        login_ipc::writer toNext(again);
        toNext.write(9001, QByteArrayLiteral("0"));
    }
    // Quit, or the new helper ended without a setup: the setup is cancelled
    // and the client ends.
    QVERIFY(quitRequested(kWait));
    QTRY_VERIFY_WITH_TIMEOUT(!login::isBusy(), kWait);
    // Still a single question: the second helper ended without crashing, and that cancels the
    // setup instead of offering another restart.
    QCOMPARE((*m_prompter)->count(), 1);
    QVERIFY2(stray.texts.isEmpty(), qPrintable(stray.texts.join(QLatin1Char('\n'))));
    QVERIFY(!YWSettings::instance()->isSetupCompleted());
}

void TestAccountWarnings::failedSetupShowsTheErrorThenQuits()
{
    // The setup helper cannot start: the setup ends with that error.
    login::instance()->setHelperProgram(m_dir.path() + QStringLiteral("/no-such-helper"));
    StrayBoxes stray;
    (*m_prompter)->answer(0);
    CapturedLog log;
    startSetup();
    // The error reaches the person through the prompt interface. A box shown any other way would
    // be closed by the stray box poll and fail the check on its texts further down.
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), 1, kWait);
    const prompt::Message asked = (*m_prompter)->asked().first().message;
    QCOMPARE(asked.text, QStringLiteral("%1 application error").arg(WhiteLabel::instance()->productName()));
    QVERIFY2(asked.informativeText.startsWith(QStringLiteral("Unable to start the setup wizard")),
             qPrintable(asked.informativeText));
    // The message offers no buttons of its own because there is nothing to choose: the client ends
    // however it is dismissed.
    QVERIFY(asked.buttons.isEmpty());
    // Once the person has seen it, the client ends.
    QVERIFY(quitRequested(kWait));
    QVERIFY(log.contains(QStringLiteral("unhandled error from setup wizard")));
    QVERIFY2(stray.texts.isEmpty(), qPrintable(stray.texts.join(QLatin1Char('\n'))));
    QVERIFY(!login::isBusy());
}

// Supplies a main() with the application object that the windows and the tray need. The generated
// file included after it is required because classes with Q_OBJECT are defined in this source file
// and not in a header.
QTEST_MAIN(TestAccountWarnings)
#include "tst_accountwarnings.moc"
