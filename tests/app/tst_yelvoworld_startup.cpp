// One start-up of the application object through its production wiring
// against the service emulator: the installation is set up unattended by
// the real program, then YelvoWorld starts in this process, loads the
// stored token, reads the user record, finds its device, runs the start
// loop and starts backup; with a device the service no longer lists the
// start stops. The tray follows it all as a person sees it: its states
// from the start to "up to date", the turning icon and the sleep inhibitor
// while files go up and not once paused, and a file the service refuses.
// The sync folder is moved from the Settings page while sync runs.

#include "../platform/logindfake.h"

#include "accountpoller.h"
#include "applicationstate.h"
#include "capturedlog.h"
#include "clientfixture.h"
#include "emulator.h"
#include "errorstation.h"
#include "mountpointmodel.h"
#include "powerevents.h"
#include "servicethread.h"
#include "prompt.h"
#include "uploaderrormodel.h"
#include "uploaderrorwidget.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// A question nobody answers (yet).
class PendingPrompter : public prompt::DialogPrompter
{
public:
    int asked = 0;
    void messageLater(const prompt::Message &, QWidget *, const QObject *, std::function<void(int)>) override
    {
        ++asked;
    }
};

// What the tray shows a person, taken each time it has settled on a state
// (after every idle signal and every start or end of transfers).
struct TrayShown
{
    QString status;
    QString upload;
    YWSystemTray::IconKind icon = YWSystemTray::NormalIcon;
    bool animating = false;
    bool transferring = false;
    bool scanning = false;

    bool operator==(const TrayShown &o) const
    {
        return status == o.status && upload == o.upload && icon == o.icon && animating == o.animating
               && transferring == o.transferring && scanning == o.scanning;
    }
    QString text() const
    {
        return QStringLiteral("[%1 | %2 | icon %3%4%5%6]")
            .arg(status, upload)
            .arg(int(icon))
            .arg(animating ? QStringLiteral(" animating") : QString(),
                 transferring ? QStringLiteral(" transferring") : QString(),
                 scanning ? QStringLiteral(" scanning") : QString());
    }
};

class TrayWatch : public QObject
{
public:
    explicit TrayWatch(YWSystemTray *tray)
        : m_tray(tray)
    {
        connect(tray, &YWSystemTray::idle, this, &TrayWatch::later);
        connect(tray, &YWSystemTray::transferringChanged, this, &TrayWatch::later);
        take();
    }

    QList<TrayShown> shown;

    TrayShown now() const
    {
        TrayShown s;
        s.status = m_tray->isStatusShown() ? m_tray->statusText() : QString();
        s.upload = m_tray->isUploadShown() ? m_tray->uploadText() : QString();
        s.icon = m_tray->iconKind();
        s.animating = m_tray->isAnimating();
        s.transferring = m_tray->isTransferring();
        s.scanning = m_tray->isScanning();
        return s;
    }
    // A line about moving files only while files move.
    bool transferLinesTrue() const
    {
        for (const TrayShown &s : shown) {
            const bool moving = !s.upload.isEmpty() || s.status.startsWith(QLatin1String("Downloading: "));
            if (moving && !s.transferring)
                return false;
        }
        return true;
    }
    QString history() const
    {
        QStringList lines;
        for (const TrayShown &s : shown)
            lines << s.text();
        return lines.join(QLatin1Char('\n'));
    }

private:
    void later() { QMetaObject::invokeMethod(this, [this] { take(); }, Qt::QueuedConnection); }
    void take()
    {
        const TrayShown s = now();
        if (shown.isEmpty() || !(shown.constLast() == s))
            shown << s;
    }

    QPointer<YWSystemTray> m_tray;
};

class TestYelvoWorldStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startsBackupAfterCompletedSetup();
    // The tray's tests come before a deleted device marks it for the
    // rest of the process.
    void trayFollowsTheStartToUpToDate();
    void uploadsKeepTheSystemAwake();
    void pauseWhileUploadingLetsTheSystemSleep();
    void refusedUploadShowsBackupProblem();
    void syncFolderMovedWhileSyncRuns();
    void deletedDeviceStopsTheStart();
    void pauseAndResume();
    void suspendPausesAndResumeResumes();
    void readLockedStartGoesOnAfterUnlock();
    void readLockStopsBackupAndLiftingItUploadsAgain();
    void fullAccountPostsTheReminder();
    void disabledClientStopsBackup();
    void quitStopsBackupThenEnds();
    void programEndsCleanlyOnSignal_data();
    void programEndsCleanlyOnSignal();
    void cleanupTestCase();

private:
    // Writes a file into the backed-up folder and scans it, as "Scan" on the
    // Backup page does (the watcher would find it too, some seconds later).
    bool writeAndScan(const QString &name, const QByteArray &bytes);

    QTemporaryDir m_state;
    std::unique_ptr<yemu::Emulator> m_emulator;
    std::unique_ptr<YelvoWorld> m_world;
    std::unique_ptr<CapturedLog> m_log;
    // The login manager on the test's private system bus.
    std::unique_ptr<FakeLogind> m_logind;
    // The tray from the start on.
    std::unique_ptr<TrayWatch> m_trayWatch;
};

bool TestYelvoWorldStartup::writeAndScan(const QString &name, const QByteArray &bytes)
{
    QFile file(QDir::homePath() + QStringLiteral("/Documents/") + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    MountpointModel *folders = m_world->mountpointModel();
    if (!folders || folders->rowCount() != 1)
        return false;
    folders->scanAt(folders->index(0, 0));
    return true;
}

void TestYelvoWorldStartup::initTestCase()
{
    QVERIFY(m_state.isValid());
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "run through tests/run-with-dbus.sh");
    m_logind = std::make_unique<FakeLogind>();
    QVERIFY(m_logind->serve());
    QString why;
    m_emulator = testsupport::startEmulator(m_state.path() + QStringLiteral("/emulator"), &why);
    QVERIFY2(m_emulator, qPrintable(why));

    // The deployment points the client at the emulator over HTTPS, with the
    // emulator's CA as the root bundle (settings written before the settings
    // store of this process exists).
    const QString home = QDir::homePath();
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Yelvo/YelvoWorld.conf");
    QVERIFY(QDir().mkpath(QFileInfo(config).path()));
    {
        QSettings settings(config, QSettings::IniFormat);
        for (const QString &pair : m_emulator->settingsLine(true).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            settings.setValue(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    }
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Documents")));
    QFile sample(home + QStringLiteral("/Documents/notes.txt"));
    QVERIFY(sample.open(QIODevice::WriteOnly));
    sample.write("the first file\n");
    sample.close();

    const QJsonObject setup{{QStringLiteral("username"), QStringLiteral("alice")},
                            {QStringLiteral("email"), QStringLiteral("alice@example.org")},
                            {QStringLiteral("one-time-token"), m_emulator->createOneTimeToken(QStringLiteral("alice"))},
                            {QStringLiteral("device-name"), QStringLiteral("Laptop")},
                            {QStringLiteral("default-folders"), QJsonArray{QStringLiteral("documents")}}};
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(YELVO_PATH),
                  {QStringLiteral("--autosetup"),
                   QString::fromLatin1(QJsonDocument(setup).toJson(QJsonDocument::Compact).toBase64())});
    QVERIFY(process.waitForStarted(10000));
    QVERIFY(process.waitForFinished(120000));
    QVERIFY2(process.exitCode() == 0, process.readAll().right(3000).constData());
    QVERIFY(YWSettings::instance()->isSetupCompleted());
}

void TestYelvoWorldStartup::startsBackupAfterCompletedSetup()
{
    m_log = std::make_unique<CapturedLog>();
    m_world = std::make_unique<YelvoWorld>(nullptr);
    // The network threads each send their first request at the same
    // moment: the list types of the network stack must be known before they
    // start, or two of them register a converter at once.
    for (const char *type : {"QList<QPair<QByteArray,QByteArray>>", "QList<QSslError>"})
        QVERIFY2(QMetaType::type(type) != QMetaType::UnknownType, type);
    m_world->start();
    QVERIFY(m_world->tray());
    m_trayWatch = std::make_unique<TrayWatch>(m_world->tray());
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("backup started")), 60000);
    QVERIFY(m_world->tokenLoaded());
    QVERIFY(m_world->updateCheckDone());
    QCOMPARE(m_world->firstStartups(), 1);
    QVERIFY(!m_log->contains(QStringLiteral("Device was deleted!")));
    QVERIFY(!m_log->contains(QStringLiteral("Started with token fail")));
    // What is expected on this system is no warning: no Windows variable,
    // no language catalogues, no update channel on the service, and every
    // meta type registered once.
    for (const QString &line : m_log->lines()) {
        const bool warning = line.startsWith(QLatin1String("WARN")) || line.startsWith(QLatin1String("ERROR"));
        for (const char *expected : {"WINDIR", "language files", "Update check failed", "registered", "typedef"})
            QVERIFY2(!(warning && line.contains(QLatin1String(expected))), qPrintable(line));
    }
    QVERIFY(m_world->backupControl()->is_running());
    QCOMPARE(YWSettings::instance()->startupMode(), StartupMode::Done);
    // The user record was read from the file service.
    bool asked = false;
    for (const auto &r : m_emulator->requests())
        asked = asked || r.path.endsWith(QStringLiteral("/alice"));
    QVERIFY(asked);
    // What it says is the account line of the main window from now on.
    QTRY_VERIFY2(Yelvo::ApplicationState::accountText(QString()).startsWith(QStringLiteral("Account: alice | ")),
                 qPrintable(Yelvo::ApplicationState::accountText(QString())));
}

void TestYelvoWorldStartup::trayFollowsTheStartToUpToDate()
{
    // From the moment the tray is made to the end of the first backup, as a
    // person sees it in the panel.
    QVERIFY(m_trayWatch);
    YWSystemTray *tray = m_world->tray();
    QTRY_VERIFY2_WITH_TIMEOUT(tray->iconKind() == YWSystemTray::CompleteIcon, qPrintable(m_trayWatch->history()), 60000);
    const QString history = m_trayWatch->history();
    const QList<TrayShown> &shown = m_trayWatch->shown;
    QCOMPARE(shown.constFirst().status, QStringLiteral("Starting..."));
    QCOMPARE(shown.constLast().status, QStringLiteral("Up to date"));
    QVERIFY2(!shown.constLast().animating && !tray->isAnimating(), qPrintable(history));
    QVERIFY(tray->lastIdle());
    QCOMPARE(tray->toolTip().section(QLatin1Char('\n'), -1), QStringLiteral("Up to date"));
    // The icon turns only while there is work: files moving, a scan, the
    // sync's own pass; a still icon otherwise.
    for (const TrayShown &s : shown) {
        const bool working = s.transferring || s.scanning || s.status == QLatin1String("Synching...");
        QVERIFY2(s.animating == (s.icon == YWSystemTray::AnimatedIcon), qPrintable(history));
        QVERIFY2(!s.animating || working, qPrintable(history));
        QVERIFY2(!s.transferring || s.animating, qPrintable(history));
    }
    QVERIFY2(m_trayWatch->transferLinesTrue(), qPrintable(history));
    // Whatever inhibitor the start took, none is held now.
    for (int i = 0; i < m_logind->inhibitCount(); ++i)
        QTRY_VERIFY_WITH_TIMEOUT(!m_logind->held(i), 30000);
}

void TestYelvoWorldStartup::pauseWhileUploadingLetsTheSystemSleep()
{
    // Paused from the tray's menu while a file goes up: nothing moves any
    // more, so the icon stands still and the system may sleep; resumed, the
    // file goes up.
    QVERIFY(m_world);
    YWSystemTray *tray = m_world->tray();
    QTRY_VERIFY_WITH_TIMEOUT(tray->iconKind() == YWSystemTray::CompleteIcon, 60000);
    const int before = m_logind->inhibitCount();
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/files/v1/");
    slow.delayMs = 3000;
    const int fault = m_emulator->addFault(slow);
    QVERIFY(writeAndScan(QStringLiteral("paused.bin"), QByteArray(300 * 1024, 'p')));
    QTRY_VERIFY_WITH_TIMEOUT(m_logind->inhibitCount() > before, 60000);
    const int taken = m_logind->inhibitCount() - 1;
    QVERIFY(tray->isAnimating());

    // Paused once both have stopped: the sync stops at once, backup takes
    // its time.
    m_log->clear();
    bool backupStoppedWhenPaused = false;
    const QMetaObject::Connection watch =
        connect(YWSettings::instance(), &YWSettings::pausedChanged, this, [&](bool paused) {
            if (paused)
                backupStoppedWhenPaused = m_log->contains(QStringLiteral("backup stopped"));
        });
    tray->item(YWSystemTray::PauseItem)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(tray->statusText() == QStringLiteral("Paused by user"), 30000);
    disconnect(watch);
    QVERIFY(m_log->contains(QStringLiteral("sync stopped")));
    QVERIFY(backupStoppedWhenPaused);
    QVERIFY(YWSettings::instance()->isPaused());
    QTRY_VERIFY_WITH_TIMEOUT(!m_logind->held(taken), 30000);
    QVERIFY(!tray->isTransferring() && !tray->isAnimating());
    QCOMPARE(tray->iconKind(), YWSystemTray::ErrorIcon);
    QCOMPARE(tray->item(YWSystemTray::PauseItem)->text(), QStringLiteral("Continue synchronization"));
    QCOMPARE(m_logind->inhibitCount(), taken + 1);
    QVERIFY2(m_trayWatch->transferLinesTrue(), qPrintable(m_trayWatch->history()));

    m_emulator->removeFault(fault);
    tray->item(YWSystemTray::PauseItem)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!YWSettings::instance()->isPaused(), 30000);
    auto stored = [&] {
        bool yes = false;
        m_emulator->withStore([&](yemu::Store &store) {
            yes = store.node(QStringLiteral("/alice/Laptop/Documents/paused.bin")).has_value();
        });
        return yes;
    };
    QTRY_VERIFY_WITH_TIMEOUT(stored(), 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(tray->iconKind() == YWSystemTray::CompleteIcon, qPrintable(m_trayWatch->history()), 60000);
    QCOMPARE(tray->item(YWSystemTray::PauseItem)->text(), QStringLiteral("Pause synchronization"));
    for (int i = taken; i < m_logind->inhibitCount(); ++i)
        QTRY_VERIFY_WITH_TIMEOUT(!m_logind->held(i), 30000);
}

void TestYelvoWorldStartup::refusedUploadShowsBackupProblem()
{
    // The service refuses a file: the tray says so and its status line leads
    // to the failed uploads, whose Retry sends the file once the service
    // takes files again.
    QVERIFY(m_world);
    YWSystemTray *tray = m_world->tray();
    QTRY_VERIFY_WITH_TIMEOUT(tray->iconKind() == YWSystemTray::CompleteIcon, 60000);
    const int fault = m_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/upload/"), 400));
    QVERIFY(writeAndScan(QStringLiteral("refused.txt"), "refused by the service\n"));
    QTRY_VERIFY2_WITH_TIMEOUT(tray->statusText() == QStringLiteral("Backup problem. Show details..."),
                              qPrintable(m_trayWatch->history()), 60000);
    QCOMPARE(tray->iconKind(), YWSystemTray::AttentionIcon);
    QVERIFY(!tray->isAnimating());
    QVERIFY(!tray->lastIdle());
    QAction *line = tray->item(YWSystemTray::StatusLine);
    QVERIFY(line->isEnabled());

    QSignalSpy opened(tray, &YWSystemTray::problemWindowShown);
    line->trigger();
    QCOMPARE(opened.count(), 1);
    UploadErrorWidget *window = tray->uploadErrorsWindow();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    auto *table = window->findChild<QTableView *>(QStringLiteral("tableView"));
    QVERIFY(table);
    QCOMPARE(table->model()->rowCount(), 1);
    QCOMPARE(table->model()->index(0, UploadErrorModel::FileNameColumn).data().toString(), QStringLiteral("refused.txt"));

    m_emulator->removeFault(fault);
    auto *retry = window->findChild<QPushButton *>(QStringLiteral("retry"));
    QVERIFY(retry && retry->isEnabled());
    retry->click();
    auto stored = [&] {
        bool yes = false;
        m_emulator->withStore([&](yemu::Store &store) {
            yes = store.node(QStringLiteral("/alice/Laptop/Documents/refused.txt")).has_value();
        });
        return yes;
    };
    QTRY_VERIFY_WITH_TIMEOUT(stored(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 0, 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(tray->iconKind() == YWSystemTray::CompleteIcon, qPrintable(m_trayWatch->history()), 60000);
    QCOMPARE(tray->statusText(), QStringLiteral("Up to date"));
    QVERIFY(!line->isEnabled());
    window->close();
}

void TestYelvoWorldStartup::syncFolderMovedWhileSyncRuns()
{
    // The person moves the sync folder on the Settings page while sync runs
    // and goes on writing into it: the engine stops, the folder goes with
    // its files, the engine runs on at the new place, and the service has
    // every file as last written.
    QVERIFY(m_world);
    YWSettings *settings = YWSettings::instance();
    QVERIFY(settings->isSyncSetup());
    QTRY_VERIFY_WITH_TIMEOUT(m_world->syncFacade()->isBusy(), 30000);
    const QString old = settings->syncLocalLocation();
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    auto onService = [&](const QString &name, const QByteArray &bytes) {
        const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        bool yes = false;
        m_emulator->withStore([&](yemu::Store &store) {
            const auto node = store.node(QStringLiteral("/alice/Yelvo/Sync/") + name);
            yes = node && !node->deleted && node->current() && node->current()->md5 == md5;
        });
        return yes;
    };
    QVERIFY(write(old + QStringLiteral("/before.txt"), "synced before the move\n"));
    QTRY_VERIFY_WITH_TIMEOUT(onService(QStringLiteral("before.txt"), "synced before the move\n"), 60000);

    const QString parent = QDir::homePath() + QStringLiteral("/Elsewhere");
    QVERIFY(QDir().mkpath(parent));
    const QString moved = parent + QLatin1Char('/') + QFileInfo(old).fileName();
    prompt::ScopedScriptedPrompter prompter;
    prompter->answer(parent);
    auto *windows = qobject_cast<WindowManager *>(m_world->windowManager());
    QVERIFY(windows);
    windows->showMainWindow();
    ywGui *window = windows->mainWindow();
    QVERIFY(window);
    Ui::ywGui *ui = window->form();
    m_log->clear();
    ui->ChangeSyncFolderSelectLocationButton->click();
    QVERIFY(!ui->ChangeSyncFolderSelectLocationButton->isEnabled());
    // Written as the move begins: whether the engine sees them before it
    // stops or only at the new place, they go up.
    QVERIFY(write(old + QStringLiteral("/before.txt"), "changed as the move began\n"));
    QVERIFY(write(old + QStringLiteral("/during.txt"), "written as the move began\n"));
    QTRY_VERIFY_WITH_TIMEOUT(ui->ChangeSyncFolderSelectLocationButton->isEnabled(), 60000);
    for (const prompt::Asked &asked : prompter->asked())
        QVERIFY2(asked.kind != prompt::Asked::MessageBox,
                 qPrintable(asked.message.text + QLatin1Char(' ') + asked.message.informativeText));
    // Stopped for the move and started again there.
    QVERIFY(m_log->contains(QStringLiteral("Moved sync")));
    QVERIFY(!m_log->contains(QStringLiteral("Moved sync while not started")));
    QCOMPARE(ui->SyncFolderLocationLineedit->text(), moved);
    QCOMPARE(settings->syncLocalLocation(), moved);
    QVERIFY(!QFileInfo::exists(old));
    QVERIFY(m_world->syncFacade()->isBusy());

    // It runs on there: what was written as the move began and a file
    // written at the new place go up, and nothing is lost.
    QVERIFY(write(moved + QStringLiteral("/after.txt"), "written after the move\n"));
    QTRY_VERIFY_WITH_TIMEOUT(onService(QStringLiteral("after.txt"), "written after the move\n"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(onService(QStringLiteral("during.txt"), "written as the move began\n"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(onService(QStringLiteral("before.txt"), "changed as the move began\n"), 60000);
    for (const char *name : {"before.txt", "during.txt", "after.txt"})
        QVERIFY2(QFile::exists(moved + QLatin1Char('/') + QLatin1String(name)), name);
    window->close();
}

void TestYelvoWorldStartup::deletedDeviceStopsTheStart()
{
    QVERIFY(m_world);
    // The first start-up runs again (as after a re-authentication) for a
    // device the service does not list.
    YWSettings::instance()->setDevName(QStringLiteral("Desktop-gone"));
    m_log->clear();
    m_world->application_first_startup();
    // The person has not answered the deleted-device question yet.
    auto pending = std::make_shared<PendingPrompter>();
    prompt::install(pending);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Device was deleted! [Desktop-gone]")), 30000);
    // Everything stops and the question is asked.
    QTRY_COMPARE(pending->asked, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!m_world->backupControl()->is_running(), 30000);
    QVERIFY(!m_log->contains(QStringLiteral("void YelvoWorld::application_start_loop")));
    prompt::install(nullptr);
    YWSettings::instance()->setDevName(QStringLiteral("Laptop"));
    // Back to work for the tests that follow.
    m_world->start_components([] {});
    QTRY_VERIFY_WITH_TIMEOUT(m_world->backupControl()->is_running(), 30000);
}

void TestYelvoWorldStartup::pauseAndResume()
{
    QVERIFY(m_world);
    YWSettings *settings = YWSettings::instance();
    m_world->pause_toggled();
    QTRY_VERIFY_WITH_TIMEOUT(settings->isPaused(), 30000);
    QVERIFY(!m_world->backupControl()->is_running());
    m_world->pause_toggled();
    QTRY_VERIFY_WITH_TIMEOUT(m_world->backupControl()->is_running() && !settings->isPaused(), 30000);
    QCOMPARE(settings->startupMode(), StartupMode::Done);
}

void TestYelvoWorldStartup::readLockedStartGoesOnAfterUnlock()
{
    QVERIFY(m_world);
    // The start (as after a re-authentication) finds the account read-locked
    // and waits for the unlock.
    QVERIFY(m_emulator->lockAccount(QStringLiteral("alice"), yemu::LockKind::Read, QStringLiteral("PAYMENT_LOCK")));
    m_log->clear();
    m_world->application_first_startup();
    QTRY_VERIFY_WITH_TIMEOUT(m_world->waitingOnUnlock() == 1, 30000);
    QVERIFY(m_log->contains(QStringLiteral("starting locked. Waiting on unlock...")));

    // The service lifts the lock; the account poller's next look finds it
    // and the held start goes on.
    QVERIFY(m_emulator->lockAccount(QStringLiteral("alice"), yemu::LockKind::None, QString()));
    QMetaObject::invokeMethod(m_world->accountManager(), "force_poke", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->waitingOnUnlock() == 0, 30000);
    QVERIFY(m_log->contains(QStringLiteral("processing lock error")));
    QTRY_VERIFY_WITH_TIMEOUT(m_world->isConnectedFlag() && m_world->backupControl()->is_running(), 30000);
    QCOMPARE(YWSettings::instance()->startupMode(), StartupMode::Done);
}

void TestYelvoWorldStartup::suspendPausesAndResumeResumes()
{
    QVERIFY(m_world);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->backupControl()->is_running(), 30000);
    m_log->clear();
    // The login manager announces the sleep: the running backup stops, and
    // the user's pause setting stays as it was.
    QVERIFY(m_logind->announceSleep(true));
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("The system suspends: pausing backup and sync")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_world->backupControl()->is_running(), 30000);
    QVERIFY(!YWSettings::instance()->isPaused());
    // Awake again: backup runs again.
    QVERIFY(m_logind->announceSleep(false));
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Resumed after the suspend")), 30000);
    QVERIFY(m_world->backupControl()->is_running());
}

void TestYelvoWorldStartup::uploadsKeepTheSystemAwake()
{
    QVERIFY(m_world);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->backupControl()->is_running(), 30000);
    const int before = m_logind->inhibitCount();
    // The service holds the upload back a while: meanwhile the system is
    // kept awake, and once it is done the inhibitor goes.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/files/v1/");
    slow.delayMs = 3000;
    const int fault = m_emulator->addFault(slow);
    QVERIFY(writeAndScan(QStringLiteral("awake.bin"), QByteArray(200 * 1024, 'a')));
    QTRY_VERIFY_WITH_TIMEOUT(m_logind->inhibitCount() > before, 60000);
    const int taken = m_logind->inhibitCount() - 1;
    QVERIFY(m_logind->held(taken));
    QVERIFY(m_logind->inhibitCalls().at(taken).at(0).toString() == QStringLiteral("sleep"));
    // Meanwhile the tray's icon turns and its menu counts what is left to send.
    YWSystemTray *tray = m_world->tray();
    const int from = m_trayWatch->shown.size();
    QVERIFY(tray->isTransferring());
    QVERIFY2(tray->isAnimating(), qPrintable(m_trayWatch->history()));
    QCOMPARE(tray->iconKind(), YWSystemTray::AnimatedIcon);
    QVERIFY2(tray->isUploadShown() && tray->uploadText() == QStringLiteral("Uploading: 200.00 KB"),
             qPrintable(tray->uploadText()));
    QVERIFY(!tray->lastIdle());
    m_emulator->removeFault(fault);
    QTRY_VERIFY_WITH_TIMEOUT(!m_logind->held(taken), 60000);
    // Once it is sent: the still "up to date" icon, and one inhibitor was
    // taken for the whole upload.
    QTRY_VERIFY2_WITH_TIMEOUT(tray->iconKind() == YWSystemTray::CompleteIcon, qPrintable(m_trayWatch->history()), 60000);
    QCOMPARE(tray->statusText(), QStringLiteral("Up to date"));
    QVERIFY(!tray->isAnimating() && !tray->isTransferring() && !tray->isUploadShown());
    QVERIFY(tray->lastIdle());
    QCOMPARE(m_logind->inhibitCount(), taken + 1);
    for (const TrayShown &s : m_trayWatch->shown.mid(from))
        QVERIFY2(!s.transferring || s.animating, qPrintable(m_trayWatch->history()));
    bool stored = false;
    m_emulator->withStore([&](yemu::Store &store) { stored = store.node(QStringLiteral("/alice/Laptop/Documents/awake.bin")).has_value(); });
    QVERIFY(stored);
}

void TestYelvoWorldStartup::readLockStopsBackupAndLiftingItUploadsAgain()
{
    QVERIFY(m_world);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->backupControl()->is_running(), 30000);
    // The service read-locks the account while the client backs up; the
    // account manager's next look finds it.
    QVERIFY(m_emulator->lockAccount(QStringLiteral("alice"), yemu::LockKind::Read, QStringLiteral("PAYMENT_LOCK")));
    QMetaObject::invokeMethod(m_world->accountManager(), "force_poke", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->warningStation()->warningWidget(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_world->backupControl()->is_running(), 30000);
    // A file written meanwhile stays here.
    const QString name = QStringLiteral("while-locked.txt");
    QFile file(QDir::homePath() + QStringLiteral("/Documents/") + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("written while the account was locked\n");
    file.close();
    auto stored = [&] {
        bool yes = false;
        m_emulator->withStore([&](yemu::Store &store) {
            yes = store.node(QStringLiteral("/alice/Laptop/Documents/") + name).has_value();
        });
        return yes;
    };
    QVERIFY(!stored());

    // Lifted: the pop-up goes, backup starts again and the new file goes up.
    QVERIFY(m_emulator->lockAccount(QStringLiteral("alice"), yemu::LockKind::None, QString()));
    QMetaObject::invokeMethod(m_world->accountManager(), "force_poke", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(!m_world->warningStation()->warningWidget(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->backupControl()->is_running(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(stored(), 60000);
}

void TestYelvoWorldStartup::fullAccountPostsTheReminder()
{
    QVERIFY(m_world);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->backupControl()->is_running(), 30000);
    QSignalSpy messages(Yelvo::ApplicationState::instance(), &Yelvo::ApplicationState::NewTrayMessage);
    // The account's capacity goes down to what it holds: the next upload is refused.
    m_emulator->withStore([](yemu::Store &store) {
        store.setAccountDetails(QStringLiteral("alice"), store.usage(QStringLiteral("alice")), std::nullopt);
    });
    QFile file(QDir::homePath() + QStringLiteral("/Documents/no-room.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(64 * 1024, 'f'));
    file.close();
    auto full = [&] {
        for (const QList<QVariant> &m : messages)
            if (m.at(0).value<Yelvo::TrayMessage>().title == QLatin1String("Your account is full"))
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(full(), 60000);
    QVERIFY(m_world->capacityReminderRunning());
    m_emulator->withStore([](yemu::Store &store) {
        store.setAccountDetails(QStringLiteral("alice"), 10LL * 1024 * 1024 * 1024, std::nullopt);
    });
}

void TestYelvoWorldStartup::disabledClientStopsBackup()
{
    QVERIFY(m_world);
    QVERIFY(m_world->backupControl()->is_running());
    m_log->clear();
    // The service answers this client version's next request with 482.
    m_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("/alice$"), 482));
    QMetaObject::invokeMethod(m_world->accountManager(), "force_poke", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(m_world->isClientDisabled(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("backup stopped")), 30000);
    QVERIFY(!m_world->backupControl()->is_running());
    QCOMPARE(m_log->count(QStringLiteral("client has been disabled. Update required")), 1);
    m_emulator->clearFaults();
    // Nothing starts it again.
    m_world->set_is_connected(true);
    m_world->start_components([] {});
    QVERIFY(m_log->contains(QStringLiteral("will not start if disabled")));
    QTest::qWait(100);
    QVERIFY(!m_world->backupControl()->is_running());
}

void TestYelvoWorldStartup::quitStopsBackupThenEnds()
{
    QVERIFY(m_world);
    m_log->clear();
    QSignalSpy done(m_world.get(), &YelvoWorld::shutdownCompleted);
    m_world->start_shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(done.count() == 1, 40000);
    QVERIFY(!m_log->contains(QStringLiteral("Forced shutdown")));
    QVERIFY(!m_world->workerThread1()->isRunning());
    QVERIFY(!m_world->workerThread2()->isRunning());
    m_world.reset();
    QVERIFY2(ServiceThread::stopAll(5000), qPrintable(ServiceThread::running().join(QLatin1Char(' '))));
}

void TestYelvoWorldStartup::programEndsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("then"); // a second signal during the stop, 0: none
    QTest::newRow("SIGTERM") << int(SIGTERM) << 0;
    QTest::newRow("SIGINT") << int(SIGINT) << 0;
    // Ctrl-C in a terminal reaches the whole process group, and a script
    // around the client sends its own SIGTERM as well.
    QTest::newRow("SIGINT, then SIGTERM") << int(SIGINT) << int(SIGTERM);
}

void TestYelvoWorldStartup::programEndsCleanlyOnSignal()
{
    // The set-up installation as a user starts it: the program backs up,
    // and the end of the session, or Ctrl-C in a terminal, ends it with
    // status 0, every thread stopped and the end of the stop in the log.
    QFETCH(int, signalNumber);
    QFETCH(int, then);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(process.waitForStarted(10000));
    QByteArray out;
    for (int i = 0; i < 600 && !out.contains("backup started"); ++i) {
        process.waitForReadyRead(100);
        out += process.readAll();
    }
    QVERIFY2(out.contains("backup started"), out.right(3000).constData());
    QVERIFY(process.processId() > 0);
    QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
    if (then != 0) {
        QTest::qSleep(30);
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(pid_t(pid), then);
    }
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(35000));
    out += process.readAll();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, out.right(3000).constData());
    QVERIFY2(!out.contains("Timers cannot be stopped from another thread"), out.right(3000).constData());
    QVERIFY2(!out.contains("QThread: Destroyed while thread is still running"), out.right(3000).constData());
    QVERIFY2(!out.contains("still running"), out.right(3000).constData());
    QVERIFY2(out.contains("Shutdown completed in "), out.right(3000).constData());
}

void TestYelvoWorldStartup::cleanupTestCase()
{
    m_world.reset();
    ServiceThread::stopAll(5000);
}

QTEST_MAIN(TestYelvoWorldStartup)
#include "tst_yelvoworld_startup.moc"
