// The application object's run states, shutdown and start-up steps, with
// recording doubles in place of backup and the components not yet built.

#include "applicationstate.h"
#include "windowmanager.h"
#include "ywsystemtray.h"
#include "capturedlog.h"
#include "clock.h"
#include "downloadmodel.h"
#include "downloadqueuemodel.h"
#include "mountpointmodel.h"
#include "transformmodel.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "whitelabel.h"
#include "logging.h"
#include "yelvoworld.h"
#include "errorstation.h"
#include "updatereadydialog.h"
#include "ywsettings.h"

#include <QApplication>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>

namespace {

// Backup that answers when told to (or never).
class FakeBackup : public appservices::BackupControl
{
public:
    int starts = 0;
    int stops = 0;
    bool running = false;
    // When false, stop() only keeps its callback, and running stays true until the test changes
    // it.
    bool answerStop = true;
    // Holds one callback, the latest; a test calls it to let the backup finish stopping at a
    // moment of its choosing.
    appservices::Done pendingStop;

    // Counts as running from the call itself, but reports completion only from the event loop, so
    // a caller cannot rely on being answered before start() returns.
    void start(appservices::Done done) override
    {
        ++starts;
        running = true;
        QTimer::singleShot(0, [done] { done(Error()); });
    }
    // running falls only when the zero timer fires, just before the callback, so between the call
    // and the answer the backup still counts as running. With answerStop off neither happens by
    // itself.
    void stop(appservices::Done done) override
    {
        ++stops;
        if (!answerStop) {
            pendingStop = done;
            return;
        }
        QTimer::singleShot(0, [this, done] {
            running = false;
            done(Error());
        });
    }
    bool is_running() const override { return running; }
    void set_sync_root(const QString &) override {}
};

class FakeNote : public appservices::NotificationClient
{
public:
    // The flag changes before the signal goes out, so a directly connected slot that asks for the
    // state already gets the new one.
    void setConnected(bool connected)
    {
        m_subscribed = connected;
        if (connected)
            emit reconnected_to_host();
        else
            emit disconnected_from_host();
    }
};

// A sync engine that is busy once started.
// A folder row in a sync database, as a sync that ran leaves it.
bool addFolderRow(const QString &database, const QString &localPath, const QString &remotePath)
{
    // Stays false when the database does not open or the insert fails, for instance because the
    // table is not there.
    bool ok = false;
    {
        // A connection name of its own keeps this apart from the default connection. The inner
        // block ends the lives of the database handle and the query, which Qt requires before
        // removeDatabase() may drop the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-rows"));
        db.setDatabaseName(database);
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("INSERT INTO ywt_folders (ywc_localpath, ywc_remotepath, ywc_parent) "
                                     "VALUES (:l, :r, 1)"));
            q.bindValue(QStringLiteral(":l"), localPath);
            q.bindValue(QStringLiteral(":r"), remotePath);
            ok = q.exec();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-rows"));
    return ok;
}

// A sync engine without files or network. Whether it becomes busy depends on startError alone, and
// both answers come from the event loop, after the caller has returned.
class FakeSync : public appservices::SyncFacade
{
public:
    bool busy = false;
    // A default Error means success. It is not cleared by setup(), so an engine that is told to
    // fail fails on each start until the test changes it.
    Error startError;
    int setups = 0;
    bool isBusy() const override { return busy; }
    void start(appservices::Done done) override
    {
        QTimer::singleShot(0, [this, done] {
            busy = !startError.isError();
            done(startError);
        });
    }
    // Only counts, which lets a test prove that the application did not set the sync up again.
    Error setup(const appservices::SyncState &) override
    {
        ++setups;
        return Error();
    }
    void stop(appservices::Done done) override
    {
        QTimer::singleShot(0, [this, done] {
            busy = false;
            done(Error());
        });
    }
};

// Gives the application its doubles and keeps shared pointers to them, so a test can steer and
// question the very objects the application works with.
class TestFactory : public appservices::Factory
{
public:
    std::shared_ptr<FakeBackup> backup = std::make_shared<FakeBackup>();
    std::shared_ptr<FakeNote> note = std::make_shared<FakeNote>();
    // Null by default, and then syncFacade() hands out the base factory's engine, the real one.
    // Tests that want the fake set this before they call makeWorld().
    std::shared_ptr<appservices::SyncFacade> sync;

    std::shared_ptr<appservices::SyncFacade> syncFacade() override
    {
        return sync ? sync : appservices::Factory::syncFacade();
    }

    std::shared_ptr<appservices::NotificationClient> notificationClient(const QString &, const QString &,
                                                                        bool) override
    {
        // The same object is returned whatever the arguments, so the test always holds the client
        // that the application listens to.
        return note;
    }
    std::shared_ptr<appservices::BackupControl> backupControl(std::shared_ptr<backupwrapper>) override
    {
        return backup;
    }
};

} // namespace

// Each test, and each data row, gets new doubles from init(), mostly builds its world with
// makeWorld(), drives it by direct calls or by emitting the doubles' signals, and judges the
// result by counters, settings and the captured log. The settings, the connection state and the
// account info are shared by the whole process. What init() and cleanup() do not reset carries
// over to the next test, so tests set the values they depend on themselves.
class TestYelvoWorld : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void modelsAreMadeAndFollowTheSettings();
    void syncStartThatFailsOtherwiseKeepsTheDatabase_data();
    void syncStartThatFailsOtherwiseKeepsTheDatabase();
    void syncSwitchAndMoveThroughTheWindow();
    void gatesInEitherOrderStartOnce_data();
    void gatesInEitherOrderStartOnce();
    void startLoopQueuesByError_data();
    void startLoopQueuesByError();
    void reconnectRestartsComponents();
    void unlockContinuesTheStart();
    void resumeWithReadLockStaysStopped();
    void secondDisabledSignalDoesNothing();
    void startCompletionRunsOnceWhenBothAreUp_data();
    void startCompletionRunsOnceWhenBothAreUp();
    void syncThatFailsToStartIsSetUpAgain();
    void syncFolderNotTheOneSyncedIsNotStarted_data();
    void syncFolderNotTheOneSyncedIsNotStarted();
    void postponedUpdateIsOfferedAgainAfter361Seconds();

    void quitTwiceRefusesSecond();
    void quitBeforeSetupSkipsComponentStop();
    void quitWithNothingRunningFinishesAtOnce();
    void backupNeverAnsweringIsForced();
    void queuedStartRunsAfterBackupStop();
    void overlappingStopsEndWhenBackupHasStopped_data();
    void overlappingStopsEndWhenBackupHasStopped();
    void sigtermQuitsTheLoop();

    void appdirResetsDatabases();
    void crashDumpsArePruned_data();
    void crashDumpsArePruned();
    void logLevelMapping_data();
    void logLevelMapping();
    void missingLanguageFallsBack();
    void manualProxyWithBadPortIsRefused();
    void syncDatabaseMovesBack_data();
    void syncDatabaseMovesBack();
    void emptySyncLocationWritesNoStateFile();

private:
    // A world with its components made, as start() makes them, but without
    // the process-wide services.
    YelvoWorld *makeWorld();

    std::shared_ptr<TestFactory> m_factory;
    // Owned by the fixture and deleted in cleanup(), which also runs when a check has ended the
    // test early. Tests that put a YelvoWorld on their own stack leave this null.
    YelvoWorld *m_world = nullptr;
};

// The common starting point is a finished set-up, no pause, sync off and no stored password. A
// test that needs anything else changes it before building its world.
void TestYelvoWorld::init()
{
    YWSettings *s = YWSettings::instance();
    s->setupCompleted();
    s->setPaused(false);
    s->setSyncEnabled(false);
    s->setPasswd(QString());
    m_factory = std::make_shared<TestFactory>();
}

void TestYelvoWorld::cleanup()
{
    // The world goes first, so that the resets of the shared state below no longer reach any of
    // its slots.
    delete m_world;
    m_world = nullptr;
    // A shutdown asked the application to quit; once asked, every later
    // event loop would end at once. Running the application's own loop
    // once takes the request back.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    Yelvo::ApplicationState::setNetConnected(false);
    Yelvo::ApplicationState::publishAccountInfo(Yelvo::AccountInfo());
}

// The factory's doubles must be in place before this is called, because the set-up steps fetch
// their components from it. The result belongs to the fixture, so a test calls this once: a second
// call would overwrite the only pointer by which cleanup() deletes the first world.
YelvoWorld *TestYelvoWorld::makeWorld()
{
    m_world = new YelvoWorld(nullptr, m_factory);
    m_world->setup_errorhub();
    m_world->setup_ynote();
    m_world->setup_models();
    m_world->setup_backup();
    m_world->setup_sync();
    m_world->setup_window_manager();
    m_world->setup_tray();
    return m_world;
}

void TestYelvoWorld::gatesInEitherOrderStartOnce_data()
{
    QTest::addColumn<bool>("tokenFirst");
    QTest::newRow("token, then update result") << true;
    QTest::newRow("update result, then token") << false;
}

// The first start needs two events, the token's result and the update check's result. Either one
// alone must leave the counter at 0, and the second brings it to 1, in whichever order they come.
void TestYelvoWorld::gatesInEitherOrderStartOnce()
{
    QFETCH(bool, tokenFirst);
    YelvoWorld *w = makeWorld();
    CapturedLog log;
    // A failed token keeps the start off the network: it goes to the start
    // loop with an authentication error.
    if (tokenFirst)
        w->initial_token_loaded(false);
    else
        w->application_update_check_completed(false, ClientVersion());
    QCOMPARE(w->firstStartups(), 0);
    if (tokenFirst)
        w->application_update_check_completed(false, ClientVersion());
    else
        w->initial_token_loaded(false);
    QCOMPARE(w->firstStartups(), 1);
    // Later update results take the other road.
    w->application_update_check_completed(false, ClientVersion());
    QCOMPARE(w->firstStartups(), 1);
    // The message comes later, out of the event loop, hence the wait; the count after it shows
    // that the two gates together led to one start and not two.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Started with token fail")), 10000);
    QCOMPARE(log.count(QStringLiteral("Started with token fail")), 1);
}

// The rows mark where the sorting changes: codes 43 to 52 wait for an unlock, while 53, though
// named Locked, waits for a connection like the network and authentication errors do.
void TestYelvoWorld::startLoopQueuesByError_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("waitsOnUnlock");
    for (int code = 43; code <= 52; ++code)
        QTest::addRow("lock %d", code) << code << true;
    QTest::newRow("connection error") << int(Error::ConnectionError) << false;
    QTest::newRow("authentication error") << int(Error::AuthenticationError) << false;
    QTest::newRow("plain lock 53") << int(Error::Locked) << false;
}

// An error given to the start loop must land in exactly one queue. With code 52 the unlock queue
// holds 1 and the connect queue 0; with code 53 it is the other way round. In both cases the
// backup is not started and the tray shows its running state.
void TestYelvoWorld::startLoopQueuesByError()
{
    QFETCH(int, code);
    QFETCH(bool, waitsOnUnlock);
    YelvoWorld *w = makeWorld();
    CapturedLog log;
    w->application_start_loop(Error(code, QString()));
    QCOMPARE(w->waitingOnUnlock(), size_t(waitsOnUnlock ? 1 : 0));
    QCOMPARE(w->waitingOnConnect(), size_t(waitsOnUnlock ? 0 : 1));
    QVERIFY(log.contains(waitsOnUnlock ? QStringLiteral("starting locked. Waiting on unlock...")
                                       : QStringLiteral("starting disconnected. Waiting on connect...")));
    QCOMPARE(m_factory->backup->starts, 0);
    QCOMPARE(w->tray()->busyMode(), int(YWSystemTray::Running));
}

void TestYelvoWorld::reconnectRestartsComponents()
{
    YelvoWorld *w = makeWorld();
    FakeBackup &backup = *m_factory->backup;
    w->start_ynote();
    // An Error without a code lets the loop go on to starting the components instead of queueing.
    w->application_start_loop(Error());
    QTRY_COMPARE(backup.starts, 1);
    // The subscription marks the application connected.
    QTRY_VERIFY(Yelvo::ApplicationState::isNetConnected());

    // Losing the connection is enough to stop the components; the test never asks for the stop
    // itself.
    m_factory->note->setConnected(false);
    QTRY_COMPARE(backup.stops, 1);
    QTRY_VERIFY(!backup.running);
    QVERIFY(!Yelvo::ApplicationState::isNetConnected());

    // Nothing waits on the connection: the return restarts the components.
    QCOMPARE(w->waitingOnConnect(), size_t(0));
    m_factory->note->setConnected(true);
    // The second start can only come from the reconnect signal, since the count stood at 1 and the
    // test makes no further call to the start loop.
    QTRY_COMPARE(backup.starts, 2);
    QVERIFY(Yelvo::ApplicationState::isNetConnected());
}

// A start held back by a payment lock must wait without starting anything and go on when the loop
// is entered again without an error.
void TestYelvoWorld::unlockContinuesTheStart()
{
    YelvoWorld *w = makeWorld();
    w->start_ynote();
    w->application_start_loop(Error(Error::ReadPaymentLock, QString()));
    QCOMPARE(w->waitingOnUnlock(), size_t(1));
    // The warning station's start request is the road out of the wait; until
    // that reaction lands its queue is run as the station would have it.
    QMetaObject::invokeMethod(w, [w] { w->application_start_loop(Error()); });
    // invokeMethod runs the lambda at once, because the world lives in the calling thread. The
    // wait is for what the start loop leaves to the event loop.
    QTRY_COMPARE(m_factory->backup->starts, 1);
}

void TestYelvoWorld::modelsAreMadeAndFollowTheSettings()
{
    YWSettings *settings = YWSettings::instance();
    // Set before the world is built, because the models take their first value from the settings
    // while they are made.
    settings->setUseKiloBits(false);
    YelvoWorld *w = makeWorld();
    // The six real models, no plain object among them.
    QVERIFY(w->uploadModel() && w->downloadModel() && w->downloadQueueModel() && w->uploadErrorModel()
            && w->mountpointModel() && w->transformModel());
    QVERIFY(!w->uploadModel()->useKiloBits());
    QVERIFY(!w->downloadModel()->useKiloBits());
    settings->setUseKiloBits(true);

    // Pause reaches the folder list.
    QVERIFY(!w->mountpointModel()->isPaused());
    settings->setPaused(true);
    // Checked without waiting: the change travels from the setting to the model inside the
    // setPaused() call. The account's lock further down arrives through the event loop and has to
    // be waited for.
    QVERIFY(w->mountpointModel()->isPaused());
    settings->setPaused(false);

    // The account's lock reaches the folder list.
    Yelvo::AccountInfo info = Yelvo::ApplicationState::accountInfo();
    info.filled = true;
    info.lockError = Error(Error::ReadExpireLock, QStringLiteral("expired"));
    Yelvo::ApplicationState::publishAccountInfo(info);
    QTRY_COMPARE(w->mountpointModel()->lockError().code(), int(Error::ReadExpireLock));
    info.lockError = Error();
    Yelvo::ApplicationState::publishAccountInfo(info);
    QTRY_COMPARE(w->mountpointModel()->lockError().code(), 0);

    // The name-repair list has the brand's name and the texts of blocked operations.
    transformmodel *repairs = w->transformModel();
    QCOMPARE(repairs->productName, WhiteLabel::instance()->productName());
    // The rows appear in the order they are added: the block of kind 4 becomes row 0 with the text
    // about the full account, and the one of kind 3 becomes row 1 with the request to contact
    // support.
    repairs->added_block(transforms::make_blockerror(4, 1, 0, QStringLiteral("/s/big.bin"), QString()));
    repairs->added_block(transforms::make_blockerror(3, 2, 0, QStringLiteral("/s/a.txt"), QString()));
    auto text = [&](int row, int key) { return repairs->itemAt(row)->data(key, Qt::DisplayRole).toString(); };
    QCOMPARE(text(0, transformmodeliteminterface::ShortTextKey),
             QStringLiteral("Your %1 account is full.").arg(WhiteLabel::instance()->productName()));
    QVERIFY(text(1, transformmodeliteminterface::LongTextKey).endsWith(QLatin1String("contact support.")));
    QVERIFY(!text(1, transformmodeliteminterface::LongTextKey).contains(QLatin1String("href")));
    // Once the tray has the service's links, the pages are links; a page of
    // another scheme stays words.
    YelvoLinks links;
    links.ok = true;
    // The address carries an ampersand and quotation marks on purpose. Inside the href they must
    // come out as &amp; and %22, or the quotation mark would end the attribute early.
    links.links.insert(YelvoLinks::Support, QStringLiteral("https://web.yelvo.test/web/support?a=1&b=\"2\""));
    links.links.insert(YelvoLinks::Upgrade, QStringLiteral("javascript:alert(1)"));
    // Both rows exist before the links do, so this also shows that texts of rows already in the
    // list change when the links arrive.
    w->tray()->receiveLinks(links);
    QVERIFY(text(1, transformmodeliteminterface::LongTextKey)
                .endsWith(QLatin1String("<a href=\"https://web.yelvo.test/web/support?a=1&amp;b=%222%22\">contact support</a>.")));
    QVERIFY(text(0, transformmodeliteminterface::LongTextKey).contains(QLatin1String("Go to your account settings to upgrade.")));

    // The upload error count reaches the application.
    CapturedLog log;
    UploadErrorManager::UploadError e;
    e.id = 5;
    e.error = Error(Error::CapacityError, QStringLiteral("full"));
    // The model's count has to travel on to the application, which logs the total; one capacity
    // error gives "upload errors: 1".
    w->uploadErrorModel()->addErrorUpload(e);
    QCOMPARE(w->uploadErrorModel()->errorCount(Error::CapacityError), 1);
    QVERIFY(log.contains(QStringLiteral("upload errors: 1")));
}

// Resuming while the account may not be read lifts the pause of the download queue but starts no
// component, and the start-up mode stays at Done.
void TestYelvoWorld::resumeWithReadLockStaysStopped()
{
    YelvoWorld *w = makeWorld();
    YWSettings::instance()->setPaused(true);
    w->warningStation()->report_lock_error(Error(Error::ReadExpireLock, QStringLiteral("expired")), Yftp::User());
    w->downloadQueueModel()->setProperty("paused", true);
    CapturedLog log;
    // The setting was switched to paused above, so this call takes the resume road, where it meets
    // the lock reported before it.
    w->pause_toggled();
    QVERIFY(log.contains(QStringLiteral("not starting after resume due to error: expired")));
    QCOMPARE(w->downloadQueueModel()->property("paused").toBool(), false);
    // A start wrongly left to the event loop would show within these 20 ms; without the wait the
    // zero below would prove little.
    QTest::qWait(20);
    QCOMPARE(m_factory->backup->starts, 0);
    QCOMPARE(YWSettings::instance()->startupMode(), StartupMode::Done);
}

void TestYelvoWorld::secondDisabledSignalDoesNothing()
{
    YelvoWorld *w = makeWorld();
    // Set directly and not through start(), so the start counter is still 0 for the last check.
    m_factory->backup->running = true;
    CapturedLog log;
    emit m_factory->note->client_disabled();
    QVERIFY(w->isClientDisabled());
    QTRY_VERIFY(!m_factory->backup->running);
    // By now the backup has stopped. A second round of handling would log the message twice, and
    // the count below would show it.
    emit m_factory->note->client_disabled();
    QCOMPARE(log.count(QStringLiteral("client has been disabled. Update required")), 1);
    QCOMPARE(m_factory->backup->stops, 1);
    // Nothing starts a disabled client.
    w->start_components([] {});
    QVERIFY(log.contains(QStringLiteral("will not start if disabled")));
    QCOMPARE(m_factory->backup->starts, 0);
}

// With sync on, the completion has to wait for both components; with sync off, the backup alone
// decides. In the middle row the backup is already up, so only sync's answer can release the
// completion.
void TestYelvoWorld::startCompletionRunsOnceWhenBothAreUp_data()
{
    QTest::addColumn<bool>("syncEnabled");
    QTest::addColumn<bool>("backupRunning");
    QTest::newRow("backup and sync start") << true << false;
    QTest::newRow("sync starts, backup runs") << true << true;
    QTest::newRow("backup starts, sync off") << false << false;
}

void TestYelvoWorld::startCompletionRunsOnceWhenBothAreUp()
{
    QFETCH(bool, syncEnabled);
    QFETCH(bool, backupRunning);
    QTemporaryDir tmp;
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    s->setSyncLocalLocation(tmp.path() + QStringLiteral("/Sync"));
    s->setSyncEnabled(syncEnabled);
    auto sync = std::make_shared<FakeSync>();
    m_factory->sync = sync;
    m_factory->backup->running = backupRunning;
    YelvoWorld *w = makeWorld();
    int completions = 0;
    w->start_components([&completions] { ++completions; });
    // With sync off its half of the condition is met from the beginning, so the wait is for the
    // backup alone.
    QTRY_VERIFY(m_factory->backup->running && (sync->busy || !syncEnabled));
    // Leaves time for a second completion to arrive, since the count must be exactly 1 and not
    // merely reach it.
    QTest::qWait(20);
    QCOMPARE(completions, 1);
    // A backup that runs already is left alone: its start is not called a second time just to get
    // an answer.
    QCOMPARE(m_factory->backup->starts, backupRunning ? 0 : 1);
    // The engine runs on the settings store's values; the application
    // never writes a sync-state file into the folder (the engine writes it
    // for a new sync, the set-up for a new folder).
    QVERIFY(!QFileInfo::exists(YelvoWorld::syncStateFilePath(s->syncLocalLocation())));
}

void TestYelvoWorld::syncStartThatFailsOtherwiseKeepsTheDatabase_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("the folder is being moved") << int(Error::InvalidState);
    QTest::newRow("network") << int(Error::ConnectionError);
    QTest::newRow("folder away") << int(Error::UnavailableMountpoint);
}

// A start that fails for a reason that may pass must not lead to a new set-up, because that would
// give up the existing database. The file holds plain text instead of a database, so comparing its
// bytes at the end proves that nobody rewrote it.
void TestYelvoWorld::syncStartThatFailsOtherwiseKeepsTheDatabase()
{
    QFETCH(int, code);
    QTemporaryDir tmp;
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    s->setSyncLocalLocation(tmp.path() + QStringLiteral("/Sync"));
    const QString database = s->appDir() + QStringLiteral("/db/dlsq.db");
    QVERIFY(QDir().mkpath(s->appDir() + QStringLiteral("/db")));
    s->setSyncDbPath(database);
    s->setSyncEnabled(true);
    {
        // The inner block closes the file, and with that flushes it, before the application is
        // built on it.
        QFile db(database);
        QVERIFY(db.open(QIODevice::WriteOnly) && db.write("the synced files") > 0);
    }
    auto sync = std::make_shared<FakeSync>();
    sync->startError = Error(code, QStringLiteral("not now"));
    m_factory->sync = sync;
    CapturedLog log;
    YelvoWorld *w = makeWorld();
    int completions = 0;
    w->start_components([&completions] { ++completions; });
    QTRY_VERIFY(log.contains(QStringLiteral("sync start error: not now")));
    QTest::qWait(20);
    QVERIFY(log.contains(QStringLiteral("sync start left to the next try")));
    QVERIFY(!log.contains(QStringLiteral("resetup sync after critical error")));
    // The log check above shows that no new set-up was announced; this one shows that none was
    // carried out.
    QCOMPARE(sync->setups, 0);
    // The completion means that all wanted components are up, so it must not run while sync is
    // down, even though the backup has started.
    QCOMPARE(completions, 0);
    QFile db(database);
    QVERIFY(db.open(QIODevice::ReadOnly));
    QCOMPARE(db.readAll(), QByteArray("the synced files"));
    db.close();
    // The database lies in the application folder that all tests share, where this text would
    // otherwise pass for a later test's database.
    QVERIFY(QFile::remove(database));
}

void TestYelvoWorld::syncSwitchAndMoveThroughTheWindow()
{
    // The sync engine itself, switched off and on and moved through the
    // window manager's signals.
    QTemporaryDir tmp;
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    const QString local = tmp.path() + QStringLiteral("/Sync");
    const QString database = s->appDir() + QStringLiteral("/db/dlsq.db");
    QVERIFY(QDir().mkpath(local) && QDir().mkpath(s->appDir() + QStringLiteral("/db")));
    // Removes what an earlier test may have left, so that the set-up below starts with a new
    // database.
    QFile::remove(database);
    s->setSyncLocalLocation(local);
    s->setSyncDbPath(database);
    s->setSyncEnabled(false);
    s->setSyncSetup(true);
    YelvoWorld *w = makeWorld();
    // The values go by position: remote folder, local folder, user name, data folder, database
    // path.
    const appservices::SyncState settings{QStringLiteral("/alice/Yelvo/Sync"), local, QStringLiteral("alice"),
                                          s->appDir() + QStringLiteral("/db"), database};
    QCOMPARE(w->syncFacade()->setup(settings).code(), 0);
    auto *windows = qobject_cast<WindowManager *>(w->windowManager());
    QVERIFY(windows);
    CapturedLog log;

    emit windows->sync_toggled(true);
    // Waits for both signs, since the engine may count as busy before the application has finished
    // handling the switch and logged it.
    QTRY_VERIFY_WITH_TIMEOUT(w->syncFacade()->isBusy() && log.contains(QStringLiteral("Toggled sync ON")), 30000);
    QVERIFY(s->isSyncEnabled());
    emit windows->sync_toggled(false);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Toggled sync OFF")), 30000);
    QVERIFY(!w->syncFacade()->isBusy());
    QVERIFY(!s->isSyncEnabled());

    // Moved while stopped: the folder goes with its files, the settings
    // follow, and nothing starts.
    {
        QFile f(local + QStringLiteral("/kept.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("kept") == 4);
    }
    // The signal names the new parent, not the new folder: with ".../Elsewhere" given, the files
    // end up in ".../Elsewhere/Sync".
    const QString parent = tmp.path() + QStringLiteral("/Elsewhere");
    QVERIFY(QDir().mkpath(parent));
    emit windows->move_sync_to(parent);
    // Either outcome ends the wait, so a move that fails is reported at once, with the whole log,
    // and not after 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Moved sync while not started")) ||
                                 log.contains(QStringLiteral("Could not move sync")),
                             30000);
    QVERIFY2(!log.contains(QStringLiteral("Could not move sync")), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QCOMPARE(s->syncLocalLocation(), parent + QStringLiteral("/Sync"));
    QVERIFY(QFile::exists(parent + QStringLiteral("/Sync/kept.txt")));
    QVERIFY(!QFileInfo::exists(local + QStringLiteral("/kept.txt")));
    QVERIFY(!w->syncFacade()->isBusy());

    // Switched on while the warning station holds a lock: only that is reported.
    w->warningStation()->report_lock_error(Error(Error::ReadPaymentLock, QStringLiteral("unpaid")), Yftp::User());
    emit windows->sync_toggled(true);
    // Checked without waiting, because the refusal takes place within the emit itself.
    QVERIFY(log.contains(QStringLiteral("cannot start sync when locked")));
    QVERIFY(!w->syncFacade()->isBusy());
    // An Error without a code lifts the lock again.
    w->warningStation()->report_lock_error(Error(), Yftp::User());
    // The stored path is cleared as well as the one used at the beginning, so nothing remains
    // should the two differ after the move.
    QFile::remove(s->syncDbPath());
    QFile::remove(database);
}

void TestYelvoWorld::syncThatFailsToStartIsSetUpAgain()
{
    // The sync engine itself (no stand-in), on a sync whose database cannot
    // be opened (a folder stands in its place; a damaged file the engine
    // moves aside and rebuilds by itself): its start fails, the sync is set
    // up afresh and started again.
    QTemporaryDir tmp;
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    const QString local = tmp.path() + QStringLiteral("/Sync");
    const QString database = s->appDir() + QStringLiteral("/db/dlsq.db");
    s->setSyncLocalLocation(local);
    s->setSyncDbPath(database);
    s->setSyncEnabled(true);
    // mkpath on the database's own path makes a folder of that name, and a folder cannot be opened
    // as a database file.
    QVERIFY(QDir().mkpath(local) && QDir().mkpath(database));
    appservices::SyncState state;
    state.username = QStringLiteral("alice");
    state.remote = QStringLiteral("/alice/Yelvo/Sync");
    state.local = local;
    state.appdata = s->appDir() + QStringLiteral("/db");
    state.databasepath = database;
    // With a state file that matches the settings, the folder counts as the one synced. The start
    // then gets as far as the database and fails there, not at the check that the next test is
    // about.
    QVERIFY(appservices::saveSyncState(state, YelvoWorld::syncStateFilePath(local)));

    CapturedLog log;
    YelvoWorld *w = makeWorld();
    int completions = 0;
    w->start_components([&completions] { ++completions; });
    QTRY_VERIFY_WITH_TIMEOUT(w->syncFacade()->isBusy(), 30000);
    // The first start fails and the second succeeds, yet the caller's completion has to run just
    // once, after the second.
    QTRY_COMPARE(completions, 1);
    QVERIFY(log.contains(QStringLiteral("sync start error: ")));
    QVERIFY(log.contains(QStringLiteral("resetup sync after critical error. Restarting shortly")));
    QFile fresh(database);
    QVERIFY(fresh.open(QIODevice::ReadOnly));
    // An SQLite database begins with this text, which shows that a new file has taken the place of
    // the folder.
    QVERIFY(fresh.read(16).startsWith("SQLite format 3"));
    fresh.close();

    bool stopped = false;
    // The callback writes to a local variable, so the test has to wait for it before it returns;
    // the wait also ends the real engine before cleanup() deletes the world.
    w->syncFacade()->stop([&stopped](Error) { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
}

void TestYelvoWorld::syncFolderNotTheOneSyncedIsNotStarted_data()
{
    QTest::addColumn<QString>("state");
    // The volume of the folder is not mounted: an empty folder, while the
    // database holds the rows of the synced files.
    QTest::newRow("no sync-state file") << "missing";
    // Left by another device or anyone: it names another folder and database.
    QTest::newRow("a sync-state file of another folder") << "foreign";
}

void TestYelvoWorld::syncFolderNotTheOneSyncedIsNotStarted()
{
    // The sync engine itself: a folder that is not the one synced is not
    // synced, no sync-state file is written over it, nothing of the state
    // file is followed, and the user is told.
    QFETCH(QString, state);
    QTemporaryDir tmp;
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    const QString local = tmp.path() + QStringLiteral("/Sync");
    const QString database = s->appDir() + QStringLiteral("/db/dlsq.db");
    s->setSyncLocalLocation(local);
    s->setSyncDbPath(database);
    s->setSyncEnabled(true);
    QVERIFY(QDir().mkpath(s->appDir() + QStringLiteral("/db")));
    QFile::remove(database);
    appservices::SyncState settings{QStringLiteral("/alice/Yelvo/Sync"), local, QStringLiteral("alice"),
                                    s->appDir() + QStringLiteral("/db"), database};
    YelvoWorld *w = makeWorld();
    // This also makes the local folder: the file below is written into it without any mkpath in
    // between.
    QVERIFY(w->syncFacade()->setup(settings).code() == 0);
    // A synced file's row, as a sync leaves it.
    {
        QFile f(local + QStringLiteral("/a.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("a") == 1);
    }
    const QString stateFile = YelvoWorld::syncStateFilePath(local);
    const QString other = tmp.path() + QStringLiteral("/Other");
    const QString otherDb = tmp.path() + QStringLiteral("/other.db");
    QVERIFY(QDir().mkpath(other));
    if (state == QLatin1String("missing")) {
        // Rows in the database; the folder lost its content and marker.
        QVERIFY(QDir(local).removeRecursively() && QDir().mkpath(local));
        // The row makes the database claim a synced folder while the disk shows an empty one.
        // Taken at its word, that difference would look as if the user had deleted everything.
        QVERIFY(addFolderRow(database, local + QStringLiteral("/Keep"), QStringLiteral("/alice/Yelvo/Sync/Keep")));
    } else {
        // Remote folder and user agree with the settings, but the local folder, the data folder
        // and the database point elsewhere, so only a comparison of those can unmask the file.
        appservices::SyncState hostile{QStringLiteral("/alice/Yelvo/Sync"), other, QStringLiteral("alice"),
                                       tmp.path(), otherDb};
        QVERIFY(appservices::saveSyncState(hostile, stateFile));
    }

    // Both spies are attached before the start, because the signals may come before the test
    // begins to wait.
    QSignalSpy rootStates(w->syncFacade(), &appservices::SyncFacade::root_state);
    QSignalSpy errors(w->syncFacade(), &appservices::SyncFacade::sync_error);
    CapturedLog log;
    w->start_components([] {});
    QTRY_VERIFY_WITH_TIMEOUT(!rootStates.isEmpty(), 30000);
    // The first argument says whether the sync folder can be used; the second carries a text,
    // which for the foreign file names the other folder.
    QCOMPARE(rootStates.last().at(0).toBool(), false);
    QVERIFY(!errors.isEmpty());
    // A folder that is not the right one must not be treated like a broken database, for a new
    // set-up would write a state file over it.
    QVERIFY(!log.contains(QStringLiteral("resetup sync after critical error")));
    if (state == QLatin1String("missing")) {
        QVERIFY(!QFileInfo::exists(stateFile));
    } else {
        QVERIFY(rootStates.last().at(1).toString().contains(other));
        // Neither the database nor anything in the folder that the foreign file names may come
        // into being.
        QVERIFY(!QFileInfo::exists(otherDb));
        QVERIFY(!QFileInfo::exists(other + QStringLiteral("/desktop.ini")));
        QVERIFY(QDir(other).isEmpty());
    }
    bool stopped = false;
    w->syncFacade()->stop([&stopped](Error) { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
}

void TestYelvoWorld::postponedUpdateIsOfferedAgainAfter361Seconds()
{
    // Runs at normal speed; the test moves the time forward by hand so that the seconds between
    // offers are under its control.
    yclock::ScopedClock clock(1.0);
    YelvoWorld *w = makeWorld();
    const ClientVersion version = ClientVersion::fromString(QStringLiteral("4.0.0.1"));
    w->application_update_check_completed(true, version);
    QVERIFY(UpdateReadyDialog::visible);
    // While the dialog is open the update question is unanswered and the check does not count as
    // done; closing the dialog settles it.
    QVERIFY(!w->updateCheckDone());
    UpdateReadyDialog *dialog = nullptr;
    // The dialog is not handed out by the application, so the test looks for it among the
    // top-level windows and keeps the first match.
    for (QWidget *widget : QApplication::topLevelWidgets())
        dialog = dialog ? dialog : qobject_cast<UpdateReadyDialog *>(widget);
    QVERIFY(dialog);
    dialog->close(); // "Not now"
    QVERIFY(w->updateCheckDone());
    // Closing leaves the deletion to the event loop. Carrying it out here makes the visible flag
    // fall before the time checks begin.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!UpdateReadyDialog::visible);

    // Whole seconds on both sides: 359 s later is 359 or 360 s, never 361.
    clock.clock().advance(359000);
    w->UpdateAvailiable(true, version);
    QVERIFY(!UpdateReadyDialog::visible);
    // Adds up to 361,000 ms since the refusal, the first moment at which the update is offered
    // again.
    clock.clock().advance(2000);
    w->UpdateAvailiable(true, version);
    QVERIFY(UpdateReadyDialog::visible);
    // The second dialog is closed and deleted too, or it would outlive this test and keep the
    // shared visible flag set.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *d = qobject_cast<UpdateReadyDialog *>(widget))
            d->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestYelvoWorld::quitTwiceRefusesSecond()
{
    yclock::ScopedClock clock(100.0);
    YelvoWorld *w = makeWorld();
    m_factory->backup->running = true;
    // A backup that never answers keeps the first shutdown open, so that the second request really
    // meets one in progress.
    m_factory->backup->answerStop = false;
    CapturedLog log;
    w->start_shutdown();
    QVERIFY(w->isShutdownRunning());
    QCOMPARE(w->tray()->busyMode(), int(YWSystemTray::Quitting));
    w->start_shutdown();
    QVERIFY(log.contains(QStringLiteral("Stop already running")));
    // One stop request in all: the refused call did not reach the components.
    QCOMPARE(m_factory->backup->stops, 1);
}

void TestYelvoWorld::quitBeforeSetupSkipsComponentStop()
{
    // Undoes what init() has just set. The next test's init() marks the set-up as completed again.
    YWSettings::instance()->setupIncomplete();
    YelvoWorld *w = makeWorld();
    m_factory->backup->running = true;
    QSignalSpy done(w, &YelvoWorld::shutdownCompleted);
    CapturedLog log;
    w->start_shutdown();
    // wait() only notices signals that come after it is called. The count covers a shutdown that
    // was completed before that.
    QVERIFY(done.wait(5000) || done.count() == 1);
    // The backup is marked as running, so the zero shows that the stop was skipped on account of
    // the unfinished set-up and not because there was nothing to stop.
    QCOMPARE(m_factory->backup->stops, 0);
    // The delay before the end tells which road the shutdown took: 100 here, 500 when no component
    // was running, 10 when it was forced.
    QVERIFY(log.contains(QStringLiteral("void YelvoWorld::do_shutdown_soon(int) 100")));
    QVERIFY(!w->isShutdownRunning());
}

void TestYelvoWorld::quitWithNothingRunningFinishesAtOnce()
{
    YelvoWorld *w = makeWorld();
    QSignalSpy done(w, &YelvoWorld::shutdownCompleted);
    CapturedLog log;
    w->tray()->setIdle(false); // backup scans
    w->start_shutdown();
    // The completion ran inside the call: stage 1 is behind us already.
    QVERIFY(log.contains(QStringLiteral("neither sync nor backup was started")));
    QVERIFY(log.contains(QStringLiteral("void YelvoWorld::do_shutdown_soon(int) 500")));
    // The scanning state set before the call must be gone, although no backup was there to report
    // that it had ended.
    QVERIFY(!w->tray()->isScanning());
    QVERIFY(done.wait(5000) || done.count() == 1);
    QVERIFY(!w->tray()->isVisible());
}

void TestYelvoWorld::backupNeverAnsweringIsForced()
{
    // The clock runs a hundred times faster than real time, so the 30,000 ms checked at the end
    // take about 300 ms and fit well within the 5,000 ms limit of the wait.
    yclock::ScopedClock clock(100.0);
    YelvoWorld *w = makeWorld();
    m_factory->backup->running = true;
    m_factory->backup->answerStop = false;
    QSignalSpy done(w, &YelvoWorld::shutdownCompleted);
    CapturedLog log;
    yclock::Stopwatch watch;
    watch.start();
    w->start_shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(done.count() == 1, 5000);
    QVERIFY(log.contains(QStringLiteral("Forced shutdown")));
    QVERIFY(log.contains(QStringLiteral("void YelvoWorld::do_shutdown_soon(int) 10")));
    // Guards the lower bound: a shutdown that forced its end too early would pass the other
    // checks, but not this one.
    QVERIFY2(watch.elapsed() >= 30000, qPrintable(QString::number(watch.elapsed())));
    QVERIFY(!w->isShutdownRunning());
}

// A start requested while the backup is still stopping must neither be lost nor run at once; it
// waits for the backup's answer.
void TestYelvoWorld::queuedStartRunsAfterBackupStop()
{
    YelvoWorld *w = makeWorld();
    FakeBackup &backup = *m_factory->backup;
    w->start_ynote();
    QTRY_VERIFY(w->notificationClient()->is_connected());
    backup.running = true;
    backup.answerStop = false;
    // The fake keeps the callback in pendingStop, so the stop stays open until the test answers it
    // below.
    w->stopComponents([] {});
    backup.running = false; // stopping: the facade no longer counts it running
    w->start_components([] {});
    QCOMPARE(backup.starts, 0);
    backup.pendingStop(Error());
    // Checked directly after the answer, without waiting: the queued start runs inside the
    // callback.
    QCOMPARE(backup.starts, 1);
}

void TestYelvoWorld::overlappingStopsEndWhenBackupHasStopped_data()
{
    QTest::addColumn<bool>("syncRuns");
    QTest::newRow("sync stops long before backup") << true;
    QTest::newRow("sync off") << false;
}

void TestYelvoWorld::overlappingStopsEndWhenBackupHasStopped()
{
    // A pause, then a quit while backup is still stopping: each goes on only
    // once backup has stopped, and both do.
    QFETCH(bool, syncRuns);
    auto sync = std::make_shared<FakeSync>();
    // Set directly, as if sync had been running all along. In the other row it stays false, and
    // only the backup can hold up the stops.
    sync->busy = syncRuns;
    m_factory->sync = sync;
    YelvoWorld *w = makeWorld();
    FakeBackup &backup = *m_factory->backup;
    backup.running = true;
    backup.answerStop = false;
    int first = 0;
    int second = 0;
    w->stopComponents([&first] { ++first; });
    backup.running = false; // stopping: the facade no longer counts it running
    w->stopComponents([&second] { ++second; });
    // Lets sync finish first, so that the backup is the only thing left to wait for.
    QTRY_VERIFY(!sync->busy);
    // Gives a completion that was wrongly queued when sync ended the chance to run before both
    // counters are checked.
    QCoreApplication::processEvents();
    QCOMPARE(first, 0);
    QCOMPARE(second, 0);
    // This single answer from the backup has to release both waiting stops, each exactly once.
    backup.pendingStop(Error());
    QCOMPARE(first, 1);
    QCOMPARE(second, 1);
}

void TestYelvoWorld::sigtermQuitsTheLoop()
{
    YelvoWorld *w = makeWorld();
    w->installSessionEndFilter();
    CapturedLog log;
    QEventLoop loop;
    // If the signal does not end the loop, it ends after five seconds with 7, which the comparison
    // with 0 below reports as a failure.
    QTimer::singleShot(5000, &loop, [&loop] { loop.exit(7); });
    // Raised from the running loop, because a quit that arrives before exec() would have no loop
    // to end. Without a handler in place, SIGTERM would end the whole test process.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    QCOMPARE(loop.exec(), 0);
    QVERIFY(log.contains(QStringLiteral("SIGTERM")));
}

// A sync marked as completed whose database dlsq.db is missing makes setup_appdir() start afresh:
// the mark is withdrawn and dl.db and um.db are deleted, while mm.db is kept.
void TestYelvoWorld::appdirResetsDatabases()
{
    YWSettings *s = YWSettings::instance();
    const QString dbDir = s->appDir() + QStringLiteral("/db");
    QVERIFY(QDir().mkpath(dbDir));
    QFile::remove(dbDir + QStringLiteral("/dlsq.db"));
    for (const char *name : {"dl.db", "um.db", "mm.db"}) {
        QFile f(dbDir + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    s->setSyncSetupCompleted(true);
    // Built without makeWorld(), so that only the step under test runs and no component is set up.
    YelvoWorld w(nullptr, m_factory);
    QVERIFY(w.setup_appdir());
    QVERIFY(!s->isSyncSetupCompleted());
    QVERIFY(!QFileInfo::exists(dbDir + QStringLiteral("/dl.db")));
    QVERIFY(!QFileInfo::exists(dbDir + QStringLiteral("/um.db")));
    QVERIFY(QFileInfo::exists(dbDir + QStringLiteral("/mm.db")));
}

// The sizes are added up from the newest dump on, and a dump is kept while the sum stays within
// 500,000,000 bytes. 300 and 150 million make 450 and stay; another 100 make 550, so the third
// goes. Exactly 500 million is still allowed, and a single dump that is one byte over is removed
// although it is the newest.
void TestYelvoWorld::crashDumpsArePruned_data()
{
    QTest::addColumn<QList<qint64>>("sizes"); // newest first
    QTest::addColumn<QList<bool>>("kept");
    QTest::newRow("300M, 150M, 100M") << QList<qint64>{300000000, 150000000, 100000000}
                                      << QList<bool>{true, true, false};
    QTest::newRow("exactly the limit") << QList<qint64>{300000000, 200000000} << QList<bool>{true, true};
    QTest::newRow("one over the limit") << QList<qint64>{500000001} << QList<bool>{false};
}

void TestYelvoWorld::crashDumpsArePruned()
{
    QFETCH(QList<qint64>, sizes);
    QFETCH(QList<bool>, kept);
    const QString logDir = YWSettings::instance()->appDir() + QStringLiteral("/log");
    // Dumps from the previous row would count towards the sum and spoil the expected result.
    QDir(logDir).removeRecursively();
    // An existing database folder: a missing one with a completed set-up resets the installation.
    QVERIFY(QDir().mkpath(YWSettings::instance()->appDir() + QStringLiteral("/db")));
    QVERIFY(QDir().mkpath(logDir));
    QStringList paths;
    // The number in the name falls by 10 with each file, from 1700000000 to 1699999990 and so on,
    // which makes index 0 the newest. The files are created in that same order, so their
    // modification times do not show the order that the expected results follow.
    for (int i = 0; i < sizes.size(); ++i) {
        // Newer dumps carry larger times; sparse files take no room.
        const QString path = logDir + QStringLiteral("/minidump_%1.dmp").arg(1700000000 - i * 10);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(sizes.at(i)));
        paths << path;
    }
    YelvoWorld w(nullptr, m_factory);
    QVERIFY(w.setup_appdir());
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(QFileInfo::exists(paths.at(i)), kept.at(i));
}

// Upper and lower case matter: "debug" is not recognised and falls back to Trace, just as an empty
// text does. TRACE wins wherever it stands in the text, so "INFO,TRACE" gives Trace and not Info.
void TestYelvoWorld::logLevelMapping_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("level");
    QTest::newRow("WARNING") << "WARNING" << LogLevel::Warn;
    QTest::newRow("debug in lower case") << "debug" << LogLevel::Trace;
    QTest::newRow("empty") << "" << LogLevel::Trace;
    QTest::newRow("DEBUG") << "DEBUG" << LogLevel::Debug;
    QTest::newRow("INFO") << "INFO" << LogLevel::Info;
    QTest::newRow("ERROR") << "ERROR" << LogLevel::Error;
    QTest::newRow("TRACE before the rest") << "INFO,TRACE" << LogLevel::Trace;
}

void TestYelvoWorld::logLevelMapping()
{
    QFETCH(QString, text);
    QFETCH(int, level);
    QCOMPARE(YelvoWorld::logLevelFor(text), level);
}

void TestYelvoWorld::missingLanguageFallsBack()
{
    // A key for which there is no catalogue, so the fallback is taken whether or not the program
    // carries catalogues of its own.
    YWSettings::instance()->setLanguage(QStringLiteral("xx"));
    YelvoWorld w(nullptr, m_factory);
    CapturedLog log;
    w.setup_language();
    // The test program may be built with or without the catalogues, and the two cases differ: with
    // them the stored language changes to "en", without them the user's choice stays as it is.
    if (QFile::exists(QStringLiteral(":lang/client_en.qm"))) {
        QVERIFY(log.contains(QStringLiteral("Unable to load language files for key 'xx'")));
        QCOMPARE(YWSettings::instance()->language(), QStringLiteral("en"));
        QVERIFY(log.contains(QStringLiteral("Set language to [en]")));
    } else {
        // Without catalogues the built-in texts are used: said once, at INFO,
        // and no warning a user could take for a fault.
        QCOMPARE(log.count(QStringLiteral("INFO YW No language files for 'xx': using the built-in English texts")), 1);
        QCOMPARE(YWSettings::instance()->language(), QStringLiteral("xx"));
        // The second call must stay silent, so the count remains at 1.
        w.setup_language();
        QCOMPARE(log.count(QStringLiteral("using the built-in English texts")), 1);
    }
    // Holds for both branches: a missing language is not reported at warning level.
    for (const QString &line : log.lines())
        QVERIFY2(!line.startsWith(QLatin1String("WARN")), qPrintable(line));
}

void TestYelvoWorld::manualProxyWithBadPortIsRefused()
{
    // A recognisable proxy is put in place first; finding it unchanged afterwards proves that the
    // refused settings were not applied, not even in part.
    const QNetworkProxy before(QNetworkProxy::HttpProxy, QStringLiteral("before.example"), 3128);
    QNetworkProxy::setApplicationProxy(before);
    YWSettings *s = YWSettings::instance();
    s->setUseProxy(2);
    s->setProxyHost(QStringLiteral("proxy.example"));
    // Ports end at 65535. Squeezed into 16 bits, 70000 would turn into 4464, a valid port that
    // nobody had chosen, so the value has to be checked before it is converted.
    s->setProxyPort(70000);
    YelvoWorld w(nullptr, m_factory);
    CapturedLog log;
    w.setup_proxy();
    QVERIFY(log.contains(QStringLiteral("Invalid proxy:")));
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), before.hostName());

    s->setProxyPort(8080);
    // The same world reads the settings anew on each call, so correcting the port is enough for
    // the proxy to be applied.
    w.setup_proxy();
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("proxy.example"));
    QCOMPARE(QNetworkProxy::applicationProxy().port(), quint16(8080));
    // The value 1 turns the proxy off, where 2 took the host and port from the settings. It also
    // leaves the process without a proxy for the tests that follow.
    s->setUseProxy(1);
    w.setup_proxy();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
}

void TestYelvoWorld::syncDatabaseMovesBack_data()
{
    QTest::addColumn<bool>("elsewhereExists");
    QTest::addColumn<bool>("defaultExists");
    QTest::addColumn<bool>("samePath");
    QTest::newRow("moved back over an old default") << true << true << false;
    QTest::newRow("moved back to a free default") << true << false << false;
    QTest::newRow("failed move restores the default") << false << true << false;
    QTest::newRow("default path: nothing moves") << false << true << true;
}

// A database kept in another place is brought back to the default path at start. A file already
// there is set aside as ".save" during the move; it is dropped when the move succeeds and put back
// when it fails. The content tells which file won: "current" from elsewhere or "old" from the
// default path.
void TestYelvoWorld::syncDatabaseMovesBack()
{
    QFETCH(bool, elsewhereExists);
    QFETCH(bool, defaultExists);
    QFETCH(bool, samePath);
    QTemporaryDir tmp;
    YWSettings *s = YWSettings::instance();
    const QString dbDir = s->appDir() + QStringLiteral("/db");
    QVERIFY(QDir().mkpath(dbDir));
    const QString defaultPath = dbDir + QStringLiteral("/dlsq.db");
    const QString elsewhere = samePath ? defaultPath : tmp.path() + QStringLiteral("/moved.db");
    // All rows share the application folder, so the default file and a set-aside one from the row
    // before must go first.
    QFile::remove(defaultPath);
    QFile::remove(defaultPath + QStringLiteral(".save"));
    // Returns true only when the file opens and all bytes are written; the file is closed when the
    // lambda returns.
    auto write = [](const QString &path, const QByteArray &data) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    };
    if (defaultExists)
        QVERIFY(write(defaultPath, "old"));
    if (elsewhereExists)
        QVERIFY(write(elsewhere, "current"));
    const QString local = tmp.path() + QStringLiteral("/Sync");
    s->setSyncLocalLocation(local);
    s->setSyncDbPath(elsewhere);
    s->setSyncSetup(true);
    s->setSyncSetupCompleted(true);
    // The state file starts out naming the same path as the settings, so a change of databasepath
    // after setup_sync() shows that the move was recorded in both places.
    appservices::SyncState state{QStringLiteral("/alice/Yelvo/Sync"), local, QStringLiteral("alice"), dbDir, elsewhere};
    QVERIFY(appservices::saveSyncState(state, YelvoWorld::syncStateFilePath(local)));

    YelvoWorld w(nullptr, m_factory);
    w.setup_sync();

    QFile result(defaultPath);
    QVERIFY(result.open(QIODevice::ReadOnly));
    // Holds for each row: the set-aside file must be gone, whether the move succeeded, failed or
    // was not needed.
    QVERIFY(!QFileInfo::exists(defaultPath + QStringLiteral(".save")));
    const auto loaded = appservices::loadSyncState(YelvoWorld::syncStateFilePath(local));
    QVERIFY(loaded);
    if (elsewhereExists) {
        QCOMPARE(result.readAll(), QByteArray("current"));
        QCOMPARE(s->syncDbPath(), defaultPath);
        QCOMPARE(loaded->databasepath, defaultPath);
        QVERIFY(!QFileInfo::exists(elsewhere));
    } else {
        // There was nothing to move, so the default file is back with its old content and the
        // setting still names the path it had. In the row with equal paths, both are the default
        // path.
        QCOMPARE(result.readAll(), QByteArray("old"));
        QCOMPARE(s->syncDbPath(), elsewhere);
    }
}

void TestYelvoWorld::emptySyncLocationWritesNoStateFile()
{
    // Sync set up by an older version with no sync location stored: the
    // patch of its settings must not write a state file at "/".
    const QString atRoot = QStringLiteral("/.yelvocloudsyncstate");
    // A file already lying there would make the check below fail for no reason of this run, so the
    // test stops with a message of its own.
    QVERIFY2(!QFileInfo::exists(atRoot), "left by an earlier run");
    YWSettings *s = YWSettings::instance();
    s->setSyncLocalLocation(QString());
    // Completed but not marked as set up is the combination that makes setup_sync() patch the old
    // settings.
    s->setSyncSetup(false);
    s->setSyncSetupCompleted(true);
    CapturedLog log;
    {
        YelvoWorld w(nullptr, m_factory);
        w.setup_sync();
    }
    // The result is noted and the file removed before the check, because a failed check returns at
    // once and would leave the file at the root.
    const bool written = QFileInfo::exists(atRoot);
    QFile::remove(atRoot);
    QVERIFY(!written);
    QVERIFY(log.contains(QStringLiteral("Unable to save patched syncdata")));
    QCOMPARE(YelvoWorld::syncStateFilePath(QString()), QString());
    // A relative folder gives no path either; otherwise the state file would land wherever the
    // process happens to be working.
    QCOMPARE(YelvoWorld::syncStateFilePath(QStringLiteral("Sync")), QString());
    // The settings outlive this test, so the half-finished state is taken back here.
    s->setSyncSetup(false);
    s->setSyncSetupCompleted(false);
    s->setSyncEnabled(false);
}

// With Qt Widgets in use this makes a QApplication, which the tray and the update dialog need, and
// then runs the slots in the order they are declared.
QTEST_MAIN(TestYelvoWorld)
#include "tst_yelvoworld.moc"
