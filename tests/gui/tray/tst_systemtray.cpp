// The tray icon on the offscreen platform, where no panel shows it: its
// status line, icon, tooltip, idle signal and menu are what a panel would
// show. The rules of its state, its menu and links, and its page requests.

#include "applicationstate.h"
#include "block.h"
#include "blockerror.h"
#include "capturedlog.h"
#include "custommenu.h"
#include "openedpages.h"
#include "prompt.h"
#include "transformerrorwidget.h"
#include "transformmodel.h"
#include "trayholder.h"
#include "traylinks.h"
#include "uploaderrormodel.h"
#include "uploaderrorwidget.h"
#include "utils.h"
#include "whitelabel.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

// Builds a link set that receiveLinks accepts, with pages under one host. Passing false for
// homePage leaves HomePage out, which linksBringHelpItemsOnce uses to show that the website item
// waits for that link. No forum link is set in either case, so tests can rely on the forum item
// not being made.
YelvoLinks serviceLinks(const QString &host = QStringLiteral("https://web.yelvo.test"), bool homePage = true)
{
    YelvoLinks links;
    // A default-built YelvoLinks is treated as an invalid reply, so the flag has to be set by
    // hand.
    links.ok = true;
    links.links.insert(YelvoLinks::WebHost, host);
    links.links.insert(YelvoLinks::Facebook, host + QStringLiteral("/web/facebook"));
    links.links.insert(YelvoLinks::Faq, host + QStringLiteral("/web/faq"));
    links.links.insert(YelvoLinks::Support, host + QStringLiteral("/web/support"));
    links.links.insert(YelvoLinks::Upgrade, host + QStringLiteral("/web/upgrade"));
    if (homePage)
        links.links.insert(YelvoLinks::HomePage, host + QStringLiteral("/web/"));
    return links;
}

// Capacity and usage are bytes, and a capacity of -1 stands for an unlimited account. The tests
// use role 0 for a private account, 1 for a business administrator and 2 for a business user.
Yelvo::AccountInfo account(qint64 capacity, qint64 usage, int role = 0)
{
    Yelvo::AccountInfo info;
    // The tray ignores account data without this flag; accountLine clears it again to check that.
    info.received = true;
    info.userName = QStringLiteral("alice");
    info.capacity = capacity;
    info.usage = usage;
    info.businessRole = role;
    info.businessName = QStringLiteral("Acme");
    return info;
}

// 1024 * 1024 * 1024 bytes. The 64-bit type matters, since products such as 10 * GiB do not fit
// into 32 bits.
constexpr qint64 GiB = Q_INT64_C(1073741824);

// Flattens a menu into its texts in order, with "-" for each separator, so that one comparison
// checks items, order and grouping. A submenu gives just its own title; its entries need a call of
// their own.
QStringList menuTexts(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

} // namespace

// Qt Test runs the slots in the order they are declared. Most tests build a tray of their own with
// makeTray, while the first and last ones work on the single tray kept by the holder, so their
// places in the list matter.
class TestSystemTray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Has to stay ahead of any test that calls createTray, because it checks the holder while it
    // is still empty.
    void holderDoesNothingBeforeTheTrayExists();
    void evaluationOrder_data();
    void evaluationOrder();
    void beforeSetupNothingChangesAndCompletionAddsTheItems();
    void busyModes_data();
    void busyModes();
    void blockTexts_data();
    void blockTexts();
    void accountLine_data();
    void accountLine();
    void accountItemsFollowTheAccount();
    void animationTurnsInNineteenFrames();
    void pauseDuringTransfersZeroesAndLetsTheSystemSleep();
    void transferLinesFollowTheDirections();
    void transfersEndingWhilePausingShowTheBusyText_data();
    void transfersEndingWhilePausingShowTheBusyText();
    void problemStatusLeadsToItsWindow();
    void exceptionMessageDisablesItemsUntilItClears();
    void balloonClickRunsItsCallback();
    void linksBringHelpItemsOnce();
    void linkRules_data();
    void linkRules();
    void pagesGetTheTokenOnlyOnTheServiceHost();
    void requestHandlerQueuesAndSharesOneToken();
    void invalidTokenDropsEveryRequest();
    void shareTakesOnlyFoldersInTheSyncFolder();
    // Stays last: the tray it creates remains in the holder after hideTray, and
    // holderDoesNothingBeforeTheTrayExists would fail after it.
    void holderShowsHidesAndFollowsLanguage();

private:
    // Returns a fresh tray owned by the caller, so no state passes from one test or data row to
    // the next through the tray itself.
    std::unique_ptr<YWSystemTray> makeTray();

    // Set only if initTestCase finds no application state yet; otherwise it stays null and the
    // existing instance is used.
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    // Shared with the prompt module while installed. The test keeps its own pointer to queue
    // answers beforehand and to read afterwards what was asked.
    std::shared_ptr<prompt::ScriptedPrompter> m_prompter;
    // Holds the sync folder of the tests and is removed from disk together with the test object.
    QTemporaryDir m_dir;
};

void TestSystemTray::initTestCase()
{
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    // This name comes back in the expected addresses as username=alice, and it is the first part
    // of the path /alice/Yelvo/Sync/a.txt that openUrl turns into a remote page.
    YWSettings::instance()->setUname(QStringLiteral("alice"));
    QVERIFY(m_dir.isValid());
}

// Qt Test calls this before each test function and before each data row. The settings are one
// shared object, so whatever a test changed there has to be put back here.
void TestSystemTray::init()
{
    YWSettings *s = YWSettings::instance();
    // Undoes the setupIncomplete call of the test for the unfinished setup; without it, later
    // trays would start with the short setup menu.
    s->setupCompleted();
    s->setPaused(false);
    // Sets only the path. The folder itself is not created here; the share test makes it when it
    // needs one.
    s->setSyncLocalLocation(m_dir.path() + QStringLiteral("/Sync"));
    // A new prompter for each run, so that unused answers and recorded questions do not leak into
    // the next test.
    m_prompter = std::make_shared<prompt::ScriptedPrompter>();
    prompt::install(m_prompter);
}

// Takes the prompter out of the prompt module again. The member still holds the object until the
// next init replaces it.
void TestSystemTray::cleanup()
{
    prompt::install(nullptr);
}

std::unique_ptr<YWSystemTray> TestSystemTray::makeTray()
{
    auto tray = std::make_unique<YWSystemTray>();
    // Pages open through a recorder, tokens come from the test.
    return tray;
}

// Without a tray, the show and hide calls report false and opening an address is a silent no-op.
// The last check makes sure that none of them creates a tray on the way.
void TestSystemTray::holderDoesNothingBeforeTheTrayExists()
{
    QVERIFY(!trayInstance());
    QVERIFY(!showTray());
    QVERIFY(!hideTray());
    trayOpenUrl(QUrl(QStringLiteral("https://web.yelvo.test/web/upgrade")));
    QVERIFY(!trayInstance());
}

// Each row lists events by name, and the test replays them in that order. Many rows set two or
// more conditions together, so the expected text tells which of them wins when the tray picks its
// status.
void TestSystemTray::evaluationOrder_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("idle");

    // Copied into int because the icon column holds int, and a streamed value has to match the
    // type of its column.
    const int normal = YWSystemTray::NormalIcon, error = YWSystemTray::ErrorIcon,
              complete = YWSystemTray::CompleteIcon, attention = YWSystemTray::AttentionIcon,
              animated = YWSystemTray::AnimatedIcon;
    QTest::newRow("all is good") << QStringList{"connected", "idle", "running"} << "Up to date" << complete << true;
    // The step "connected" is missing on purpose: running without a network gives the error icon.
    QTest::newRow("disconnected while running") << QStringList{"idle", "running"} << "Not connected" << error
                                                << false;
    // Same missing network as the row above, but the text of the pausing mode takes the place of
    // "Not connected"; the icon remains the error icon.
    QTest::newRow("disconnected while pausing keeps the busy text")
        << QStringList{"idle", "pausing"} << "Disconnecting..." << error << false;
    QTest::newRow("paused") << QStringList{"connected", "idle", "paused"} << "Paused by user" << error << false;
    // This exception carries no message, so the tray falls back to "Not connected", and that text
    // replaces "Paused by user".
    QTest::newRow("exception before pause") << QStringList{"connected", "idle", "paused", "exception"}
                                            << "Not connected" << error << false;
    QTest::newRow("exception with its message") << QStringList{"connected", "idle", "exceptionMessage"}
                                                << "Client requires update" << error << false;
    QTest::newRow("deleted computer before exception")
        << QStringList{"connected", "idle", "exception", "deleted"} << "This computer has been deleted" << attention
        << false;
    // Both conditions ask for attention, so only the text shows that the lock comes before the
    // deleted computer.
    QTest::newRow("locked account first") << QStringList{"connected", "idle", "deleted", "locked"}
                                          << "Account is locked" << attention << false;
    QTest::newRow("maintenance") << QStringList{"connected", "idle", "maintenance"}
                                 << "Performing maintenance. Please wait..." << normal << false;
    QTest::newRow("maintenance before not connected")
        << QStringList{"idle", "running", "maintenance"} << "Performing maintenance. Please wait..." << normal
        << false;
    // The same text as in the last row, but with the normal icon: here startedStartup was called,
    // there it was not.
    QTest::newRow("starting") << QStringList{"connected", "starting"} << "Starting..." << normal << false;
    // The step reports 3 operations blocked for lack of capacity, which is the 3 in the text.
    QTest::newRow("blocked operations") << QStringList{"connected", "idle", "blocked"}
                                        << "Your account is full. 3 files could not be uploaded" << attention << false;
    // 10 GiB used of 10 GiB, so usage equal to the capacity already counts as full.
    QTest::newRow("full account") << QStringList{"connected", "idle", "full"} << "Your account is full" << attention
                                  << false;
    // The network is up, but nobody has told the tray whether it is idle, so it can claim neither
    // "Up to date" nor "Scanning...".
    QTest::newRow("initializing") << QStringList{"connected"} << "Initializing..." << normal << false;
    QTest::newRow("synching") << QStringList{"connected", "idle", "synching"} << "Synching..." << animated << false;
    // With no folder to back up, a running scan does not count: the tray reports itself idle,
    // whereas the same steps without "noFolders" give "Scanning..." and the animation.
    QTest::newRow("no backup folders while scanning")
        << QStringList{"connected", "running", "scanning", "noFolders"} << "Updated" << complete << true;
    QTest::newRow("folder error") << QStringList{"connected", "idle", "error"} << "Error" << error << false;
    QTest::newRow("scanning while running") << QStringList{"connected", "running", "scanning"} << "Scanning..."
                                            << animated << false;
    // No "running" step here, so the scan neither animates the icon nor shows its own text.
    QTest::newRow("scanning while connecting changes nothing")
        << QStringList{"scanning", "connected"} << "Starting..." << error << false;
}

// Replays the steps of a row on a fresh tray, then compares all the places where the state shows:
// status text, icon, idle signal, tooltip and, for some rows, the menu items.
void TestSystemTray::evaluationOrder()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, status);
    QFETCH(int, icon);
    QFETCH(bool, idle);
    auto tray = makeTray();
    // Connected after the tray is built, so it records what the steps cause and nothing from the
    // constructor.
    QSignalSpy idles(tray.get(), &YWSystemTray::idle);
    // A step name that is not known fails the row, so a typing error in the table cannot pass as a
    // step without effect.
    for (const QString &step : steps) {
        if (step == QLatin1String("connected"))
            tray->NetConnected();
        else if (step == QLatin1String("idle"))
            tray->setIdle(true);
        else if (step == QLatin1String("scanning"))
            tray->setIdle(false);
        else if (step == QLatin1String("running"))
            tray->setBusyMode(YWSystemTray::Running);
        else if (step == QLatin1String("pausing"))
            tray->setBusyMode(YWSystemTray::Pausing);
        else if (step == QLatin1String("paused"))
            tray->ApplicationPaused();
        else if (step == QLatin1String("exception"))
            tray->setException(true, QString());
        else if (step == QLatin1String("exceptionMessage"))
            tray->setException(true, QStringLiteral("Client requires update"));
        else if (step == QLatin1String("deleted"))
            tray->setComputerDeleted();
        else if (step == QLatin1String("locked")) {
            // Just 1 of 10 GiB is used, so the attention icon can come only from the lock and not
            // from a full account.
            Yelvo::AccountInfo info = account(10 * GiB, GiB);
            info.lockError = Error(Error::ReadPaymentLock, QString());
            tray->AccountInfoChanged(info);
        } else if (step == QLatin1String("full"))
            tray->AccountInfoChanged(account(10 * GiB, 10 * GiB));
        else if (step == QLatin1String("maintenance"))
            tray->startedMaintenance();
        else if (step == QLatin1String("starting"))
            tray->startedStartup();
        else if (step == QLatin1String("blocked")) {
            // The other counts are left alone, so the capacity text is the one that applies.
            auto state = std::make_shared<YSync::BlockState>();
            state->capacity = 3;
            tray->BlockStateUpdated(state);
        } else if (step == QLatin1String("synching"))
            tray->StartedSynching();
        else if (step == QLatin1String("noFolders"))
            tray->MountpointCountChanged(0);
        else if (step == QLatin1String("error"))
            tray->GotCSIDError();
        else
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
    QCOMPARE(tray->statusText(), status);
    // Folds the animation and the still icon into one number, with the animation going first, so
    // that a single column can describe both.
    const int shown = tray->isAnimating() ? int(YWSystemTray::AnimatedIcon) : int(tray->iconKind());
    QCOMPARE(shown, icon);
    QCOMPARE(tray->isAnimating(), icon == YWSystemTray::AnimatedIcon);
    // An idle row needs at least one signal. A row that is not idle may pass without any, but if
    // signals came, the last one has to agree with the table.
    QVERIFY(!idles.isEmpty() || !idle);
    if (!idles.isEmpty())
        QCOMPARE(idles.last().at(0).toBool(), idle);
    // The tooltip is the account line and the status line.
    QVERIFY2(tray->toolTip().endsWith(QLatin1Char('\n') + status), qPrintable(tray->toolTip()));
    // A deleted computer has nothing left to pause, so the item leaves the menu. The row that also
    // locks the account is left out of this check.
    if (steps.contains(QStringLiteral("deleted")) && !steps.contains(QStringLiteral("locked")))
        QVERIFY(!tray->isInMenu(YWSystemTray::PauseItem));
    // An exception with a message of its own disables these three items.
    if (steps.contains(QStringLiteral("exceptionMessage"))) {
        QVERIFY(!tray->item(YWSystemTray::ShareItem)->isEnabled());
        QVERIFY(!tray->item(YWSystemTray::PauseItem)->isEnabled());
        QVERIFY(!tray->item(YWSystemTray::SyncFolderItem)->isEnabled());
    }
}

void TestSystemTray::beforeSetupNothingChangesAndCompletionAddsTheItems()
{
    // Has to come before makeTray, as the menu is checked as it stands right after construction.
    YWSettings::instance()->setupIncomplete();
    auto tray = makeTray();
    QStringList expected{"Waiting for setup to complete...", "Show setup...", "-", "Help", "About", "-", "Quit"};
    QCOMPARE(menuTexts(tray->menu()), expected);
    // Kept so that the events below can be shown to leave the tooltip alone.
    const QString tip = tray->toolTip();
    QSignalSpy idles(tray.get(), &YWSystemTray::idle);
    // These three calls would normally lead to "Up to date". Before setup is complete they show
    // nowhere, yet the tray remembers them, as the state after SetupCompleted proves.
    tray->NetConnected();
    tray->setIdle(true);
    tray->setBusyMode(YWSystemTray::Running);
    QCOMPARE(tray->statusText(), QStringLiteral("Waiting for setup to complete..."));
    QCOMPARE(tray->toolTip(), tip);
    QVERIFY(idles.isEmpty());

    // No event is repeated after this call, and still the status becomes "Up to date" with the
    // complete icon: it is worked out from what was reported earlier.
    tray->SetupCompleted();
    // The expected texts are built from the product name at run time, so the test holds for any
    // name the white label gives.
    const QString product = WhiteLabel::instance()->productName();
    expected = QStringList{QStringLiteral("Open %1 application...").arg(product),
                           QStringLiteral("%1 Sync Folder...").arg(product),
                           "-",
                           QStringLiteral("Visit %1 website...").arg(product),
                           "Share a folder...",
                           "-",
                           "Up to date",
                           "Pause synchronization",
                           "-",
                           "Settings...",
                           "-",
                           "Help",
                           "About",
                           "-",
                           "Quit"};
    QCOMPARE(menuTexts(tray->menu()), expected);
    QCOMPARE(tray->iconKind(), YWSystemTray::CompleteIcon);
    // Exactly one signal, sent on completion, since the spy was still empty just before it.
    QCOMPARE(idles.count(), 1);
    // A second completion changes nothing.
    tray->SetupCompleted();
    QCOMPARE(menuTexts(tray->menu()), expected);
}

// The modes go in as plain numbers; 1 is the Running mode. The network is not connected in this
// test, so "Not connected" is the text underneath, and a row with another status shows a mode that
// brings its own.
void TestSystemTray::busyModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("pauseText");
    QTest::addColumn<bool>("pauseEnabled");
    QTest::addColumn<bool>("quitEnabled");
    QTest::addColumn<QString>("status");
    QTest::newRow("connecting") << 0 << "Starting..." << false << true << "Not connected";
    QTest::newRow("running") << 1 << "Pause synchronization" << true << true << "Not connected";
    // While a pause is under way neither Pause nor Quit can be used; resuming and quitting lock
    // both items in the same way.
    QTest::newRow("pausing") << 2 << "Pausing..." << false << false << "Disconnecting...";
    QTest::newRow("paused") << 3 << "Continue synchronization" << true << true << "Not connected";
    QTest::newRow("resuming") << 4 << "Resuming..." << false << false << "Connecting...";
    QTest::newRow("quitting with disconnect") << 5 << "Quitting..." << false << false << "Disconnecting...";
    // Unlike the row above, this way of quitting has no disconnect to wait for, so the status
    // falls back to "Not connected".
    QTest::newRow("quitting") << 6 << "Quitting..." << false << false << "Not connected";
    QTest::newRow("network down") << 7 << "Pause synchronization" << true << true << "Not connected";
}

void TestSystemTray::busyModes()
{
    QFETCH(int, mode);
    QFETCH(QString, pauseText);
    QFETCH(bool, pauseEnabled);
    QFETCH(bool, quitEnabled);
    QFETCH(QString, status);
    auto tray = makeTray();
    tray->setIdle(true);
    // Through "running" first, so that each mode shows what it changes.
    tray->setBusyMode(YWSystemTray::Running);
    // For the "running" row this sets the same mode twice, which must do no harm.
    tray->setBusyMode(mode);
    QCOMPARE(tray->busyMode(), mode);
    QCOMPARE(tray->item(YWSystemTray::PauseItem)->text(), pauseText);
    QCOMPARE(tray->item(YWSystemTray::PauseItem)->isEnabled(), pauseEnabled);
    QCOMPARE(tray->item(YWSystemTray::QuitItem)->isEnabled(), quitEnabled);
    QCOMPARE(tray->statusText(), status);
}

// One count per cause, in the order named beside the column. Rows with several counts show the
// ranking: a missing root beats uploads, lack of capacity beats uploads, and uploads beat
// deletions. Other rows check singular and plural.
void TestSystemTray::blockTexts_data()
{
    QTest::addColumn<QList<int>>("counts"); // folders, files, uploads, capacity, downloads, download errors, root
    QTest::addColumn<QString>("text");
    // Three uploads are waiting as well, but the text speaks of 1 file: only the count of the
    // winning cause is used, not the sum.
    QTest::newRow("root missing first") << QList<int>{0, 0, 3, 0, 0, 0, 1}
                                        << "The sync folder is not present. 1 file could not be synched";
    QTest::newRow("root missing, many") << QList<int>{0, 0, 0, 0, 0, 0, 4}
                                        << "The sync folder is not present. 4 files could not be synched";
    QTest::newRow("capacity before uploads") << QList<int>{0, 0, 2, 1, 0, 0, 0}
                                             << "Your account is full. 1 file could not be uploaded";
    // The 5 folders still to be deleted are not mentioned as long as 2 uploads fail.
    QTest::newRow("uploads") << QList<int>{5, 0, 2, 0, 0, 0, 0}
                             << "2 files have not been properly uploaded. Retrying soon";
    // Downloads and download errors share one text, so 1 + 2 gives 3 files.
    QTest::newRow("downloads add up") << QList<int>{0, 0, 0, 0, 1, 2, 0}
                                      << "3 files have not been properly downloaded. Retrying";
    QTest::newRow("one download") << QList<int>{0, 0, 0, 0, 0, 1, 0}
                                  << "1 file has not been properly downloaded. Retrying";
    QTest::newRow("folders only") << QList<int>{1, 0, 0, 0, 0, 0, 0}
                                  << "1 folder has not been properly deleted. Retrying soon";
    QTest::newRow("files only") << QList<int>{0, 7, 0, 0, 0, 0, 0}
                                << "7 files have not been properly deleted. Retrying soon";
    // With both kinds present the counts are added, 1 + 1 = 2, and the wording changes to
    // "files/folders".
    QTest::newRow("files and folders") << QList<int>{1, 1, 0, 0, 0, 0, 0}
                                       << "2 files/folders have not been properly deleted. Retrying soon";
}

void TestSystemTray::blockTexts()
{
    QFETCH(QList<int>, counts);
    QFETCH(QString, text);
    auto tray = makeTray();
    // Connected and idle, so that the tray has "Up to date" to return to once the problem is
    // resolved.
    tray->NetConnected();
    tray->setIdle(true);
    auto state = std::make_shared<YSync::BlockState>();
    // The indexes follow the order given at the column in blockTexts_data; a change there has to
    // be made here too.
    state->deleteFolders = counts[0];
    state->deleteFiles = counts[1];
    state->uploads = counts[2];
    state->capacity = counts[3];
    state->downloads = counts[4];
    state->downloadErrors = counts[5];
    state->rootMissing = counts[6];
    CapturedLog log;
    tray->BlockStateUpdated(state);
    QCOMPARE(tray->statusText(), text);
    QCOMPARE(tray->iconKind(), YWSystemTray::AttentionIcon);
    QVERIFY(log.contains(QStringLiteral("SyncState Problem")));
    // A state with nothing blocked ends the problem: it is logged as resolved and the earlier
    // status returns without any other event.
    tray->BlockStateUpdated(std::make_shared<YSync::BlockState>());
    QVERIFY(log.contains(QStringLiteral("SyncState Resolved")));
    QCOMPARE(tray->statusText(), QStringLiteral("Up to date"));
}

// The rows cover the unit, the decimals and the share used. With nothing used, the part in
// brackets disappears.
void TestSystemTray::accountLine_data()
{
    QTest::addColumn<qint64>("capacity");
    QTest::addColumn<qint64>("usage");
    QTest::addColumn<QString>("text");
    QTest::newRow("unlimited, nothing used") << qint64(-1) << qint64(0) << "Unlimited account";
    // 5 * 1024 = 5120, so this amount is still written in MB, while the 12 GiB of the next row are
    // written in GB with two decimals.
    QTest::newRow("unlimited, 5 GiB in MB") << qint64(-1) << 5 * GiB << "Unlimited account (5120 MB used)";
    QTest::newRow("unlimited, 12 GiB in GB") << qint64(-1) << 12 * GiB << "Unlimited account (12.00 GB used)";
    QTest::newRow("100 GiB without decimals") << 100 * GiB << qint64(0) << "100 GB account";
    // 2.5 GiB of capacity and 0.5 GiB used: 0.5 / 2.5 = 20%. The decimal appears because the size
    // is not a whole number; 8 GiB below is written as "8".
    QTest::newRow("2.5 GiB with one decimal") << 5 * GiB / 2 << GiB / 2 << "2.5 GB account (20% used)";
    QTest::newRow("a quarter used") << 8 * GiB << 2 * GiB << "8 GB account (25% used)";
    // No capacity: no share of it to show.
    QTest::newRow("capacity 0 with bytes used") << qint64(0) << GiB << "0 GB account";
}

// Checks that the line is absent at first, that it appears with the first real account data, and
// where it then stands.
void TestSystemTray::accountLine()
{
    QFETCH(qint64, capacity);
    QFETCH(qint64, usage);
    QFETCH(QString, text);
    auto tray = makeTray();
    QVERIFY(!tray->isInMenu(YWSystemTray::AccountLine));
    // An account not yet received from the service changes nothing.
    Yelvo::AccountInfo early = account(capacity, usage);
    early.received = false;
    tray->AccountInfoChanged(early);
    QVERIFY(!tray->isInMenu(YWSystemTray::AccountLine));
    tray->AccountInfoChanged(account(capacity, usage));
    QCOMPARE(tray->accountText(), text);
    QVERIFY(tray->isInMenu(YWSystemTray::AccountLine));
    const QList<QAction *> items = tray->menu()->actions();
    // The account line sits directly above the status line, the same order in which the tooltip
    // gives them.
    QCOMPARE(items.indexOf(tray->item(YWSystemTray::AccountLine)) + 1,
             items.indexOf(tray->item(YWSystemTray::StatusLine)));
    QVERIFY(tray->toolTip().startsWith(text + QLatin1Char('\n')));
}

// Sends four accounts to one tray in turn, so it checks that items are taken out again as well as
// added.
void TestSystemTray::accountItemsFollowTheAccount()
{
    auto tray = makeTray();
    tray->AccountInfoChanged(account(10 * GiB, GiB));
    QVERIFY(tray->isInMenu(YWSystemTray::UpgradeItem));
    const QList<QAction *> items = tray->menu()->actions();
    // The upgrade item is inserted directly above About, not appended at the end.
    QCOMPARE(items.indexOf(tray->item(YWSystemTray::UpgradeItem)) + 1,
             items.indexOf(tray->item(YWSystemTray::AboutItem)));
    // Unlimited now: no upgrade.
    tray->AccountInfoChanged(account(-1, GiB));
    QVERIFY(!tray->isInMenu(YWSystemTray::UpgradeItem));
    // A business administrator gets the business settings and the upgrade.
    tray->AccountInfoChanged(account(10 * GiB, GiB, 1));
    QVERIFY(tray->isInMenu(YWSystemTray::BusinessItem));
    // The name comes from the business name that account() fills in for every role.
    QCOMPARE(tray->item(YWSystemTray::BusinessItem)->text(), QStringLiteral("Open Acme business settings..."));
    QVERIFY(tray->isInMenu(YWSystemTray::UpgradeItem));
    // A business user with a limit loses the upgrade.
    tray->AccountInfoChanged(account(10 * GiB, GiB, 2));
    QVERIFY(!tray->isInMenu(YWSystemTray::UpgradeItem));
}

void TestSystemTray::animationTurnsInNineteenFrames()
{
    const QList<QIcon> frames = YWSystemTray::animationFrames();
    // The count and the wrap-around below belong together: a changed number of frames has to be
    // changed in both.
    QCOMPARE(frames.size(), 19);
    // Equal cache keys mean that the two icons share their data, so the last picture stays for two
    // steps of the turn.
    QCOMPARE(frames.at(17).cacheKey(), frames.at(18).cacheKey());
    QVERIFY(frames.at(0).cacheKey() != frames.at(1).cacheKey());
    auto tray = makeTray();
    const int start = tray->frameIndex();
    QList<int> seen;
    // A full round has to visit 19 different indexes and end where it began, so the index wraps at
    // FrameCount without skipping a frame.
    for (int i = 0; i < YWSystemTray::FrameCount; ++i) {
        tray->workingAnimation();
        seen << tray->frameIndex();
    }
    QCOMPARE(tray->frameIndex(), start);
    // A single animation step is enough to make the icon kind the animated one; no transfer was
    // reported here.
    QCOMPARE(tray->iconKind(), YWSystemTray::AnimatedIcon);
    QCOMPARE(QSet<int>(seen.begin(), seen.end()).size(), 19);
    // The four still icons are four different pictures.
    QSet<qint64> images;
    for (int kind : {0, 1, 2, 3})
        images.insert(YWSystemTray::stillIcon(YWSystemTray::IconKind(kind)).pixmap(16).toImage().cacheKey());
    QCOMPARE(images.size(), 4);
}

void TestSystemTray::pauseDuringTransfersZeroesAndLetsTheSystemSleep()
{
    auto tray = makeTray();
    tray->NetConnected();
    tray->setIdle(true);
    tray->setBusyMode(YWSystemTray::Running);
    // Counts changes of the transfer state, which a listener needs in order to know when the
    // system must stay awake and when it may sleep.
    QSignalSpy transferring(tray.get(), &YWSystemTray::transferringChanged);
    // The first Count is what is done, the second the total: 1024 of 4096 bytes, so the transfer
    // is under way.
    tray->uploadProgress(Count(1, 1024), Count(3, 4096), 0);
    QVERIFY(tray->isAnimating());
    QCOMPARE(transferring.count(), 1);
    QCOMPARE(transferring.last().at(0).toBool(), true);
    // More progress of the same transfer tells the guard nothing new.
    tray->uploadProgress(Count(2, 2048), Count(3, 4096), 0);
    QCOMPARE(transferring.count(), 1);

    // No final progress report arrives. The pause itself clears the totals, stops the animation
    // and sends the signal with false.
    tray->ApplicationPaused();
    QVERIFY(!tray->isTransferring());
    QVERIFY(!tray->isAnimating());
    QCOMPARE(transferring.count(), 2);
    QCOMPARE(transferring.last().at(0).toBool(), false);
    QCOMPARE(tray->statusText(), QStringLiteral("Paused by user"));
    QCOMPARE(tray->iconKind(), YWSystemTray::ErrorIcon);
    QCOMPARE(tray->item(YWSystemTray::PauseItem)->text(), QStringLiteral("Continue synchronization"));
    // Totals stay zero while paused.
    tray->updateBytes(500, 600);
    QVERIFY(!tray->isUploadShown());
    // A second pause changes nothing.
    tray->ApplicationPaused();
    QCOMPARE(transferring.count(), 2);

    // Neither NetConnected nor setIdle is called again, so "Up to date" shows that the tray kept
    // both facts through the pause.
    tray->ApplicationResumed();
    tray->setBusyMode(YWSystemTray::Running);
    QCOMPARE(tray->statusText(), QStringLiteral("Up to date"));
    QCOMPARE(tray->item(YWSystemTray::PauseItem)->text(), QStringLiteral("Pause synchronization"));
}

// Follows one upload and one download from start to end, with the two overlapping, and checks
// which line shows what at each point.
void TestSystemTray::transferLinesFollowTheDirections()
{
    auto tray = makeTray();
    tray->NetConnected();
    tray->setIdle(true);
    tray->setBusyMode(YWSystemTray::Running);
    // Nothing is done yet, but 2048 bytes are due, and that is enough to count as a transfer.
    tray->uploadProgress(Count(0, 0), Count(2, 2048), 0);
    QVERIFY(tray->isUploadShown());
    // With uploads alone the upload line takes the place of the status line.
    QVERIFY(!tray->isStatusShown());
    QCOMPARE(tray->uploadText(), QStringLiteral("Uploading: %1").arg(format_size(2048)));
    // Now both lines are needed: the status line returns to carry the download, and the upload
    // line moves below it.
    tray->downloadProgress(Count(0, 0), Count(1, 5000), 0);
    QVERIFY(tray->isUploadShown() && tray->isStatusShown());
    QCOMPARE(tray->statusText(), QStringLiteral("Downloading: %1").arg(format_size(5000)));
    const QList<QAction *> items = tray->menu()->actions();
    QCOMPARE(items.indexOf(tray->item(YWSystemTray::StatusLine)) + 1,
             items.indexOf(tray->item(YWSystemTray::UploadLine)));
    QCOMPARE(items.indexOf(tray->item(YWSystemTray::UploadLine)) + 1,
             items.indexOf(tray->item(YWSystemTray::PauseItem)));
    // The first line of the tooltip is the account line, so mid(1) leaves the two transfer lines,
    // in the same order as in the menu.
    QCOMPARE(tray->toolTip().split(QLatin1Char('\n')).mid(1),
             (QStringList{tray->statusText(), tray->uploadText()}));
    // Completed equals total, 2048 of 2048, which ends the upload while the download goes on.
    tray->uploadProgress(Count(2, 2048), Count(2, 2048), 0);
    QVERIFY(!tray->isUploadShown());
    // The last transfer is done, so the animation stops and the tray returns to the state it had
    // before.
    tray->downloadProgress(Count(1, 5000), Count(1, 5000), 0);
    QVERIFY(!tray->isAnimating());
    QCOMPARE(tray->statusText(), QStringLiteral("Up to date"));
    QCOMPARE(tray->iconKind(), YWSystemTray::CompleteIcon);
}

void TestSystemTray::transfersEndingWhilePausingShowTheBusyText_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("uploads") << true;
    QTest::newRow("downloads") << false;
}

void TestSystemTray::transfersEndingWhilePausingShowTheBusyText()
{
    // Paused while files move: the application stops the transfers before
    // the pause is done; meanwhile the menu says it is disconnecting, not
    // what was moving.
    QFETCH(bool, upload);
    auto tray = makeTray();
    tray->NetConnected();
    tray->setIdle(true);
    tray->setBusyMode(YWSystemTray::Running);
    // Picks the direction once, so that both rows go through exactly the same sequence.
    auto progress = [&](Count completed, Count total) {
        if (upload)
            tray->uploadProgress(completed, total, 0);
        else
            tray->downloadProgress(completed, total, 0);
    };
    progress(Count(0, 0), Count(1, 4096));
    QVERIFY(tray->isTransferring());
    // The mode is set before the network goes down, as in a real pause. It is why the text below
    // is "Disconnecting..." and not "Not connected".
    tray->setBusyMode(YWSystemTray::Pausing);
    tray->NetDisconnected();
    // The stopped transfers leave the counts.
    progress(Count(0, 0), Count(0, 0));
    QVERIFY(!tray->isTransferring());
    QVERIFY(!tray->isUploadShown());
    QVERIFY(tray->isStatusShown());
    QCOMPARE(tray->statusText(), QStringLiteral("Disconnecting..."));
    // Takes everything after the account line, so a transfer line left in the tooltip would fail
    // here.
    QCOMPARE(tray->toolTip().section(QLatin1Char('\n'), 1), QStringLiteral("Disconnecting..."));
    QCOMPARE(tray->iconKind(), YWSystemTray::ErrorIcon);
}

// Adds a repair problem, then an upload problem on top, and clears both again. The status line
// acts as the button to the window of whichever problem it shows.
void TestSystemTray::problemStatusLeadsToItsWindow()
{
    auto tray = makeTray();
    UploadErrorModel errors;
    transformmodel repairs;
    // Qt's model testers watch the models during all the changes below and fail the test if a
    // model breaks the rules of the item model interface.
    QAbstractItemModelTester errorsTester(&errors);
    QAbstractItemModelTester repairsTester(&repairs);
    tray->setErrorModel(&errors);
    tray->setTransformModel(&repairs);
    tray->NetConnected();
    tray->setIdle(true);
    tray->setBusyMode(YWSystemTray::Running);
    QCOMPARE(tray->statusText(), QStringLiteral("Up to date"));

    const transforms::blockerror_ptr block = transforms::make_blockerror(
        blockitem::DeleteFile, 7, 0, m_dir.path() + "/Sync/a.txt", QStringLiteral("busy"));
    repairs.added_block(block);
    // Waits instead of comparing at once, because the tray may take up the change of the model
    // only when events are processed.
    QTRY_COMPARE(tray->statusText(), QStringLiteral("Synchronization problem. Show details..."));
    QCOMPARE(tray->iconKind(), YWSystemTray::AttentionIcon);
    QVERIFY(tray->item(YWSystemTray::StatusLine)->isEnabled());
    QSignalSpy shown(tray.get(), &YWSystemTray::problemWindowShown);
    // Stands for a click on the line. The signal names the window that opened, so the test can
    // tell the two problem windows apart.
    tray->item(YWSystemTray::StatusLine)->trigger();
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.last().at(0).value<QWidget *>(), static_cast<QWidget *>(tray->syncErrorsWindow()));

    UploadErrorManager::UploadError failed;
    failed.id = 11;
    failed.mountpoint = 1;
    failed.path = QStringLiteral("/home/alice/Documents/report.pdf");
    failed.error = Error(Error::YfsError, QStringLiteral("refused"));
    // The repair problem is still there, so the new text shows that a backup problem goes before
    // it.
    errors.addErrorUpload(failed);
    QTRY_COMPARE(tray->statusText(), QStringLiteral("Backup problem. Show details..."));
    tray->item(YWSystemTray::StatusLine)->trigger();
    QCOMPARE(shown.count(), 2);
    UploadErrorWidget *window = tray->uploadErrorsWindow();
    QVERIFY(window && window->isVisible());
    QCOMPARE(shown.last().at(0).value<QWidget *>(), static_cast<QWidget *>(window));
    // Made once and reused.
    tray->checkAndChange();
    tray->item(YWSystemTray::StatusLine)->trigger();
    QCOMPARE(tray->uploadErrorsWindow(), window);
    QCOMPARE(shown.count(), 3);

    // Both problems have to go before the tray is up to date again; the id is the one given to the
    // failed upload above.
    errors.removeErrorUpload(11);
    repairs.removed_block(block->id);
    QTRY_COMPARE(tray->statusText(), QStringLiteral("Up to date"));
    // Without a problem there is no window to open, so the line is plain text again.
    QVERIFY(!tray->item(YWSystemTray::StatusLine)->isEnabled());
}

void TestSystemTray::exceptionMessageDisablesItemsUntilItClears()
{
    auto tray = makeTray();
    tray->NetConnected();
    tray->setIdle(true);
    tray->setBusyMode(YWSystemTray::Running);
    tray->setException(true, QStringLiteral("Client requires update"));
    QVERIFY(!tray->item(YWSystemTray::ShareItem)->isEnabled());
    QVERIFY(!tray->item(YWSystemTray::SyncFolderItem)->isEnabled());
    // Clearing the exception brings back both the status and the items; the network and idle state
    // reported earlier are still in force.
    tray->setException(false, QString());
    QCOMPARE(tray->statusText(), QStringLiteral("Up to date"));
    QVERIFY(tray->item(YWSystemTray::ShareItem)->isEnabled());
    QVERIFY(tray->item(YWSystemTray::SyncFolderItem)->isEnabled());
}

// Two balloons arrive before any click, and only the callback of the newest one may run.
void TestSystemTray::balloonClickRunsItsCallback()
{
    auto tray = makeTray();
    int first = 0, second = 0;
    tray->NewTrayMessage(Yelvo::TrayMessage(QStringLiteral("A"), QStringLiteral("a"), [&first] { ++first; }));
    tray->NewTrayMessage(Yelvo::TrayMessage(QStringLiteral("B"), QStringLiteral("b"), [&second] { ++second; }));
    // Emitted by hand, since no panel is there to show a balloon that could be clicked.
    emit tray->messageClicked();
    QCOMPARE(first, 0);
    QCOMPARE(second, 1);
    // A balloon without a callback: the click does nothing.
    tray->showSystemTrayMessage(QStringLiteral("C"), QStringLiteral("c"), QString());
    emit tray->messageClicked();
    QCOMPARE(second, 1);
}

// Sends four replies to one tray: invalid, valid without a home page, complete, and invalid again.
// Items have to appear once and then stay.
void TestSystemTray::linksBringHelpItemsOnce()
{
    auto tray = makeTray();
    QVERIFY(!tray->item(YWSystemTray::WebsiteItem)->isEnabled());
    CapturedLog log;
    YelvoLinks invalid;
    tray->receiveLinks(invalid);
    QVERIFY(log.contains(QStringLiteral("invalid links returned. Queuing retry in 30s")));

    // The help items do not wait for the home page, but the website item does.
    tray->receiveLinks(serviceLinks(QStringLiteral("https://web.yelvo.test"), false));
    QVERIFY(!tray->item(YWSystemTray::WebsiteItem)->isEnabled());
    QVERIFY(tray->item(YWSystemTray::FacebookItem) && tray->item(YWSystemTray::FaqItem) &&
            tray->item(YWSystemTray::SupportItem));
    QVERIFY(!tray->item(YWSystemTray::ForumItem));
    QMenu *help = tray->item(YWSystemTray::HelpMenuItem)->menu();
    // The web host and upgrade links are in the set as well, yet they add nothing to this menu.
    QCOMPARE(menuTexts(help), (QStringList{"Follow us on Facebook...", "Frequently Asked Questions...", "Support"}));

    tray->receiveLinks(serviceLinks());
    QVERIFY(tray->item(YWSystemTray::WebsiteItem)->isEnabled());
    // The second valid reply brings the same three links, so three entries mean that none was
    // added twice.
    QCOMPARE(help->actions().size(), 3);
    // Invalid links after valid ones are ignored.
    tray->receiveLinks(invalid);
    QCOMPARE(tray->links().link(YelvoLinks::WebHost), QStringLiteral("https://web.yelvo.test"));

    // A help item opens its page as it is, without a token.
    OpenedPages pages;
    tray->item(YWSystemTray::FaqItem)->trigger();
    QCOMPARE(pages.texts(), QStringList{QStringLiteral("https://web.yelvo.test/web/faq")});
}

// Says for each address whether it is refused, opened as it is, or opened with the token. The
// token goes only with an address whose scheme, host and port all match the web host link.
void TestSystemTray::linkRules_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("treatment");
    const int refused = int(traylinks::Treatment::Refused), plain = int(traylinks::Treatment::Plain),
              token = int(traylinks::Treatment::WithToken);
    QTest::newRow("service host over https") << "https://web.yelvo.test/login" << token;
    // Host names do not depend on case, and QUrl turns them into lower case when parsing.
    QTest::newRow("service host, other case") << "https://WEB.yelvo.test/web/upgrade?x=1" << token;
    // The host is right, but the token would travel unencrypted, so the address is refused and not
    // merely opened without it.
    QTest::newRow("service host over http") << "http://web.yelvo.test/login" << refused;
    // The web host link names no port, which for https means 443, so 8443 is a different server.
    QTest::newRow("service host on another port") << "https://web.yelvo.test:8443/login" << plain;
    // The text begins with the service host, so comparing by prefix would accept it; the whole
    // host name has to match.
    QTest::newRow("look-alike host") << "https://web.yelvo.test.evil.example/login" << plain;
    // Everything before the @ is user info. The host of this address is evil.example.
    QTest::newRow("user info in front of the host") << "https://web.yelvo.test@evil.example/" << plain;
    QTest::newRow("another https host") << "https://example.org/page" << plain;
    QTest::newRow("mailto") << "mailto:support@yelvo.test" << plain;
    QTest::newRow("plain http elsewhere") << "http://example.org/" << refused;
    QTest::newRow("file") << "file:///etc/passwd" << refused;
    QTest::newRow("javascript") << "javascript:alert(1)" << refused;
    // Plain http is accepted for the loopback address, where nothing leaves the computer. Host and
    // port match the link that linkRules sets for these rows.
    QTest::newRow("loopback service over http") << "http://127.0.0.1:8080/web/expire" << token;
    // Port 9090 is not the 8080 of the service, so no token goes along, but on loopback the page
    // may still open over http.
    QTest::newRow("other loopback port over http") << "http://127.0.0.1:9090/web/expire" << plain;
}

void TestSystemTray::linkRules()
{
    QFETCH(QString, address);
    QFETCH(int, treatment);
    YelvoLinks links = serviceLinks();
    // The loopback rows need a service that runs there; the other rows keep the usual host.
    if (address.startsWith(QLatin1String("http://127.0.0.1")))
        links.links.insert(YelvoLinks::WebHost, QStringLiteral("http://127.0.0.1:8080"));
    QCOMPARE(int(traylinks::treatment(QUrl(address), links)), treatment);
}

void TestSystemTray::pagesGetTheTokenOnlyOnTheServiceHost()
{
    auto tray = makeTray();
    tray->receiveLinks(serviceLinks());
    QList<QUrl> opened;
    int asked = 0;
    // Two recorders tell the ways apart: this one gets the pages that went through the token
    // request, while OpenedPages gets those opened directly.
    tray->requestHandler()->setOpener([&opened](const QUrl &url) { opened << url; });
    tray->requestHandler()->setTokenSource([&asked](YTray::RequestHandler *handler) {
        ++asked;
        YToken token;
        token.valid = true;
        token.token = QStringLiteral("t0k");
        // Queued, so the token arrives after addRequest has returned, as a reply from a service
        // would. That is why the pages with a token are awaited with QTRY_COMPARE.
        QMetaObject::invokeMethod(handler, "receiveToken", Qt::QueuedConnection, Q_ARG(YToken, token));
    });
    OpenedPages pages;

    tray->item(YWSystemTray::WebsiteItem)->trigger();
    QTRY_COMPARE(opened.size(), 1);
    QCOMPARE(opened.at(0).toString(), QStringLiteral("https://web.yelvo.test/login?username=alice&token=t0k"));

    // A page of another host opens without the token.
    tray->openUrl(QUrl(QStringLiteral("https://example.org/web/upgrade")));
    QCOMPARE(pages.texts(), QStringList{QStringLiteral("https://example.org/web/upgrade")});
    tray->openUrl(QStringLiteral("https://example.org/other"));
    QCOMPARE(pages.opened.size(), 2);
    // Still the one token of the website item: the two plain pages did not even ask for one.
    QCOMPARE(asked, 1);

    // A path of the user's own becomes the service's remote page.
    tray->openUrl(QStringLiteral("/alice/Yelvo/Sync/a.txt"));
    QTRY_COMPARE(opened.size(), 2);
    QCOMPARE(opened.at(1).toString(),
             QStringLiteral("https://web.yelvo.test/web/openRemote/alice/Yelvo/Sync/a.txt?username=alice&token=t0k"));

    // Another scheme is refused.
    CapturedLog log;
    tray->openUrl(QUrl(QStringLiteral("file:///etc/passwd")));
    // The host is the service's own, but the scheme decides first, so neither recorder gets a new
    // page.
    tray->StartTrayRequest(QUrl(QStringLiteral("ftp://web.yelvo.test/x")));
    QCOMPARE(opened.size(), 2);
    QCOMPARE(pages.opened.size(), 2);
    QVERIFY(log.contains(QStringLiteral("Not opening an address of scheme")));
}

// Works on the handler alone, without a tray. One request is current, others wait behind it, and a
// single token serves them all.
void TestSystemTray::requestHandlerQueuesAndSharesOneToken()
{
    YTray::RequestHandler handler;
    handler.setUserName(QStringLiteral("bob"));
    handler.setUserName(QStringLiteral("carol")); // the first stays
    QList<QUrl> opened;
    int asked = 0;
    handler.setOpener([&opened](const QUrl &url) { opened << url; });
    // Only counts and delivers nothing, so the requests stay open until the test hands over the
    // token itself.
    handler.setTokenSource([&asked](YTray::RequestHandler *) { ++asked; });
    CapturedLog log;
    const QUrl a(QStringLiteral("https://web.yelvo.test/web/upgrade?plan=2&x=a%26b"));
    const QUrl b(QStringLiteral("https://web.yelvo.test/web/billing"));
    // The first call makes the address current and asks for the token; the second finds it there
    // and is dropped with a log line.
    handler.addRequest(a);
    handler.addRequest(a);
    QVERIFY(log.contains(QStringLiteral("Duplicate request of current")));
    // The address now waits behind the current one, and the repeated call is recognised in the
    // queue as well.
    handler.addRequest(b);
    handler.addRequest(b);
    QVERIFY(log.contains(QStringLiteral("Duplicate request https://web.yelvo.test/web/billing")));
    handler.addRequest(QUrl(QStringLiteral("mailto:help@yelvo.test")));
    QCOMPARE(opened.size(), 1); // mailto at once, without a token
    QCOMPARE(opened.at(0).toString(), QStringLiteral("mailto:help@yelvo.test"));
    QCOMPARE(asked, 1);
    // The current request is not counted as pending, so only the second address is.
    QCOMPARE(handler.pendingCount(), 1);

    YToken token;
    token.valid = true;
    // The space and the & would break the query if they were inserted as they are.
    token.token = QStringLiteral("a b&c");
    handler.receiveToken(token);
    // The mail address from before plus the two waiting pages, in the order in which they were
    // added.
    QCOMPARE(opened.size(), 3);
    // User name and token go in front of the existing query. The token is encoded, and the %26 in
    // the page's own parameter must not be decoded into a separator or encoded a second time.
    QCOMPARE(opened.at(1).toString(QUrl::FullyEncoded),
             QStringLiteral("https://web.yelvo.test/web/upgrade?username=bob&token=a%20b%26c&plan=2&x=a%26b"));
    QCOMPARE(QUrlQuery(opened.at(1)).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded),
             QStringLiteral("a b&c"));
    QCOMPARE(QUrlQuery(opened.at(1)).queryItemValue(QStringLiteral("x"), QUrl::FullyDecoded), QStringLiteral("a&b"));
    QCOMPARE(opened.at(2).toString(QUrl::RemoveQuery), b.toString());
    QCOMPARE(handler.pendingCount(), 0);
    QVERIFY(!handler.hasCurrent());
}

void TestSystemTray::invalidTokenDropsEveryRequest()
{
    YTray::RequestHandler handler;
    QList<QUrl> opened;
    handler.setOpener([&opened](const QUrl &url) { opened << url; });
    handler.setTokenSource([](YTray::RequestHandler *) {});
    handler.addRequest(QUrl(QStringLiteral("https://web.yelvo.test/a")));
    handler.addRequest(QUrl(QStringLiteral("https://web.yelvo.test/b")));
    CapturedLog log;
    // A default-built token is not valid. It clears the current request and the waiting one, with
    // nothing opened.
    handler.receiveToken(YToken());
    QVERIFY(log.contains(QStringLiteral("Invalid token. Cannot start request")));
    QVERIFY(opened.isEmpty());
    QCOMPARE(handler.pendingCount(), 0);
    QVERIFY(!handler.hasCurrent());
    // The handler takes new requests afterwards.
    handler.addRequest(QUrl(QStringLiteral("https://web.yelvo.test/a")));
    QVERIFY(handler.hasCurrent());
}

void TestSystemTray::shareTakesOnlyFoldersInTheSyncFolder()
{
    const QString root = YWSettings::instance()->syncLocalLocation();
    // Creates the sync folder along the way, since init sets only its path.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/Photos")));
    QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/Elsewhere")));
    auto tray = makeTray();
    QSignalSpy shares(tray.get(), &YWSystemTray::GotShareCommand);

    // The answer has to be queued before the dialog is asked for. Its trailing slash must be gone
    // in the signal.
    m_prompter->answer(root + QStringLiteral("/Photos/"));
    tray->item(YWSystemTray::ShareItem)->trigger();
    QCOMPARE(shares.count(), 1);
    QCOMPARE(shares.last().at(0).toString(), root + QStringLiteral("/Photos"));
    // The dialog opens in the sync folder, the only place where a valid choice can be found.
    QCOMPARE(m_prompter->asked().at(0).folder.startFolder, root);
    QCOMPARE(m_prompter->asked().at(0).folder.title, QStringLiteral("Choose a folder to share"));

    // A folder elsewhere, the sync folder itself, and a sibling whose path begins with the same
    // text, such as Sync-other beside Sync. The last one would pass a plain prefix comparison
    // without a separator.
    for (const QString &outside : {m_dir.path() + QStringLiteral("/Elsewhere"), root,
                                   root + QStringLiteral("-other")}) {
        m_prompter->clear();
        m_prompter->answer(outside);
        tray->TrayShareTriggered();
        QCOMPARE(shares.count(), 1);
        // The first question is the folder dialog, the second the notice that refuses the choice.
        QCOMPARE(m_prompter->count(), 2);
        const prompt::Message notice = m_prompter->asked().at(1).message;
        QCOMPARE(notice.text, QStringLiteral("Invalid folder"));
        QCOMPARE(notice.informativeText, QStringLiteral("You can only share subfolders of your %1 folder")
                                             .arg(WhiteLabel::instance()->productName()));
    }
    // Cancelled: nothing.
    m_prompter->clear();
    // No answer is queued, which the prompter treats as a cancelled dialog, so there is no notice
    // either.
    tray->TrayShareTriggered();
    QCOMPARE(m_prompter->count(), 1);
    QCOMPARE(shares.count(), 1);
}

// Goes through the free functions of the holder, from creating the tray to opening a page with it.
void TestSystemTray::holderShowsHidesAndFollowsLanguage()
{
    QVERIFY(createTray());
    YWSystemTray *tray = trayInstance();
    QVERIFY(tray);
    // A second call reports false and leaves the first tray in place, so pointers to it stay
    // valid.
    QVERIFY(!createTray());
    QCOMPARE(trayInstance(), tray);
    // Creating and showing are separate steps.
    QVERIFY(!tray->isVisible());
    QVERIFY(showTray());
    QVERIFY(tray->isVisible());
    QSignalSpy stops(tray, &YWSystemTray::stop);
    // Hiding sends the stop signal once but does not destroy the tray, which the holder still
    // returns afterwards.
    QVERIFY(hideTray());
    QVERIFY(!tray->isVisible());
    QCOMPARE(stops.count(), 1);
    QCOMPARE(trayInstance(), tray);

    // A language change from the settings applies the texts again.
    tray->item(YWSystemTray::AboutItem)->setText(QStringLiteral("stale"));
    CapturedLog log;
    emit YWSettings::instance()->languageChanged(QStringLiteral("en"));
    QCOMPARE(tray->item(YWSystemTray::AboutItem)->text(), QStringLiteral("About"));
    QVERIFY(log.contains(QStringLiteral("updated language")));

    // The context menu says each time it closes.
    auto *menu = qobject_cast<custommenu *>(tray->menu());
    QVERIFY(menu);
    QSignalSpy hidden(menu, &custommenu::hidden);
    // Two rounds, so that a signal sent only for the first closing would be noticed.
    for (int i = 0; i < 2; ++i) {
        menu->popup(QPoint(10, 10));
        QTRY_VERIFY(menu->isVisible());
        menu->hide();
    }
    QCOMPARE(hidden.count(), 2);

    // A signed-in page through the holder gets the token.
    tray->receiveLinks(serviceLinks());
    QList<QUrl> opened;
    tray->requestHandler()->setOpener([&opened](const QUrl &url) { opened << url; });
    // Hands over the token within the call itself, so the page is already open when trayOpenUrl
    // returns and a plain comparison is enough.
    tray->requestHandler()->setTokenSource([](YTray::RequestHandler *handler) {
        YToken token;
        token.valid = true;
        token.token = QStringLiteral("t");
        handler->receiveToken(token);
    });
    trayOpenUrl(QUrl(QStringLiteral("https://web.yelvo.test/web/expire")));
    QCOMPARE(opened.size(), 1);
    QVERIFY(opened.at(0).query().startsWith(QLatin1String("username=")));
}

// Creates the QApplication that the menus and windows need, then runs the slots. The moc include
// below is required because the class with Q_OBJECT is defined in a source file.
QTEST_MAIN(TestSystemTray)
#include "tst_systemtray.moc"
