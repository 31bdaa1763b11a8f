// The main window as the application object opens it: the real models, the
// real window manager, the second-start message; offscreen.

#include "quietfactory.h"
#include "accountpoller.h"
#include "applicationstate.h"
#include "downloadmodel.h"
#include "mountpointmodel.h"
#include "prompt.h"
#include "startupwindow.h"
#include "clock.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "ywguiform.h"
#include "utils.h"
#include "whitelabel.h"
#include "windowmanager.h"
#include "yauthpatcherrordialog.h"
#include "yautherror.h"
#include "ydialog.h"
#include "ywaboutwindow.h"
#include "yelvoworld.h"
#include "ywgui.h"
#include "ywmainwbutton.h"
#include "ywsettings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

using TestFactory = testapp::QuietFactory;

// Records the addresses handed to the desktop.
class Opener : public QObject
{
    Q_OBJECT
public:
    QStringList opened;
public slots:
    // QDesktopServices calls this slot by the name given to setUrlHandler, so it must remain a
    // slot named "open" that takes a QUrl.
    void open(const QUrl &url) { opened << url.toString(); }
};

} // namespace

// Each test gets a YelvoWorld of its own, built in init and deleted in cleanup. The settings and
// the application state are single objects that outlive it, so whatever a test changes there has
// to be set back before the next world is built. Tests drive the window through the world's models
// and the window manager and read the result from the form's widgets.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void secondStartOpensTheWindowWithAccountAndFolder();
    void pauseAndResumeRoundTrip();
    void windowBuiltWhilePausedStartsPaused();
    void ctrlWClosesAndNextOpenBuildsAFreshWindow();
    void footersFollowTheUploadProgress_data();
    void footersFollowTheUploadProgress();
    void onlyHttpsAndMailtoLinksOpen_data();
    void onlyHttpsAndMailtoLinksOpen();
    void navigationAndFooterClickShowPages();
    void updateRequiredDisablesButtons();
    void accountFullNoticeCountsRefusedFiles();
    void resultsWithoutWindowDoNothing();
    void patchErrorsShareOneDialog();
    void startUpHidesTheAccountLine();
    void startUpVeilCoversTheWindowUntilDone();
    void resumeLinkOfAPausedStartResumes();
    void languageChangeRetranslates();
    void windowIsFittedToTheScreen_data();
    void windowIsFittedToTheScreen();

private:
    // Null if the world's window manager is of another class or not there. m_world itself must be
    // set.
    WindowManager *manager() const { return qobject_cast<WindowManager *>(m_world->windowManager()); }
    ywGui *openWindow();

    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::shared_ptr<TestFactory> m_factory;
    YelvoWorld *m_world = nullptr;
};

void TestMainWindow::initTestCase()
{
    // Only one application state is made, and only if none exists. The test object owns it, so it
    // lasts through all the tests.
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    YWSettings::instance()->setUname(QStringLiteral("alice@example.com"));
    YWSettings::instance()->setDevName(QStringLiteral("PC"));
}

void TestMainWindow::init()
{
    // The test before may have left the settings paused or in the middle of a start. They are put
    // right before the world is built, so that a window starts from a finished, running client.
    YWSettings *s = YWSettings::instance();
    s->setupCompleted();
    s->setPaused(false);
    s->setStartupMode(StartupMode::Done);
    // The application state follows the setting with a delay. Without the wait a window could
    // still be built from the pause of the test before.
    QTRY_VERIFY(!Yelvo::ApplicationState::isPaused());
    m_factory = std::make_shared<TestFactory>();
    m_world = new YelvoWorld(nullptr, m_factory);
    m_world->setup_errorhub();
    m_world->setup_ynote();
    m_world->setup_models();
    m_world->setup_backup();
    // The account manager is not set up here; the one test that feeds it an account does so
    // itself.
    m_world->setup_window_manager();
}

void TestMainWindow::cleanup()
{
    delete m_world;
    m_world = nullptr;
    // The timer quits the loop entered on the next line as soon as it runs, which gives events
    // left behind by the world one short round.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // The application state outlives the world, so an account published by one test would
    // otherwise show up in the next.
    Yelvo::ApplicationState::publishAccountInfo(Yelvo::AccountInfo());
    // Windows and dialogs handed to deleteLater are destroyed here and not in the middle of a
    // later test, where they would still be among the top-level widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Returns null if there is no manager or it opened no window, so callers check the result before
// they use it.
ywGui *TestMainWindow::openWindow()
{
    // A second start of the program arrives as a message.
    m_world->message_received(QStringLiteral("openapp"));
    ywGui *window = manager() ? manager()->mainWindow() : nullptr;
    // The outcome of the wait is dropped; tests that depend on visibility check it themselves.
    if (window)
        (void)QTest::qWaitForWindowExposed(window);
    return window;
}

void TestMainWindow::secondStartOpensTheWindowWithAccountAndFolder()
{
    QVERIFY(manager());
    QVERIFY(!manager()->mainWindow());
    // The account as the account manager reads it from the service.
    m_world->setup_account_manager();
    Yftp::User user;
    user.userName = QStringLiteral("alice@example.com");
    // Sizes count in steps of 1024, so these bytes read as "100.00 GB" and "3.00 GB" in the label.
    // LL is needed because the product does not fit into an int.
    user.capacity = 100LL * 1024 * 1024 * 1024;
    user.usage = 3LL * 1024 * 1024 * 1024;
    Yftp::Device device;
    // The same device name as initTestCase stores in the settings, so this computer is among the
    // account's devices.
    device.name = QStringLiteral("PC");
    user.devices.push_back(device);
    emit m_world->accountManager()->updated(user);
    Mountpoint mp(QStringLiteral("Docs"), QStringLiteral("/home/alice/Docs"), Mountpoint::BackupFolder);
    mp.id = 1;
    mp.exists = true;
    mp.status = Mountpoint::AllGood;
    m_world->mountpointModel()->added(mp, Error());

    ywGui *window = openWindow();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    Ui::ywGui *ui = window->form();
    QTRY_COMPARE(ui->AccountInfoLabel->text(), QStringLiteral("Account: alice@example.com | 3.00 GB of 100.00 GB used |"));
    QVERIFY(ui->AccountInfoLabel->isVisible());
    QCOMPARE(ui->stackedWidget->currentIndex(), int(ywGui::BackupPage));
    QCOMPARE(ui->folderView->model()->rowCount(), 1);
    QCOMPARE(ui->folderView->model()->index(0, 0).data().toString(), QStringLiteral("Docs"));
    // A row in the model alone proves little; a rectangle that is not empty shows that the view
    // has laid it out.
    QVERIFY(!ui->folderView->visualRect(ui->folderView->model()->index(0, 0)).isEmpty());
    // No transfer yet: no footer, no placeholder figures.
    QVERIFY(!ui->uploadbar->isVisible());
    QVERIFY(!ui->downloadBar->isVisible());
    QVERIFY(ui->totalProgressValueLabel_up->text().isEmpty());
    QCOMPARE(ui->pauseButton->text(), QStringLiteral("Pause %1...").arg(WhiteLabel::instance()->productName()));
    // A second message shows the same window.
    m_world->message_received(QStringLiteral("openapp"));
    QCOMPARE(manager()->mainWindow(), window);
}

void TestMainWindow::pauseAndResumeRoundTrip()
{
    ywGui *window = openWindow();
    QVERIFY(window);
    QPushButton *pause = window->form()->pauseButton;
    const QString product = WhiteLabel::instance()->productName();
    QTest::mouseClick(pause, Qt::LeftButton);
    // Between the click and the report of the new state the button is disabled, so a second click
    // cannot go out before the first is answered. The same holds on the way back.
    QVERIFY(!pause->isEnabled());
    QCOMPARE(pause->text(), QStringLiteral("Pausing..."));
    QTRY_VERIFY(YWSettings::instance()->isPaused());
    QTRY_COMPARE(pause->text(), QStringLiteral("Resume %1...").arg(product));
    QVERIFY(pause->isEnabled());
    QTest::mouseClick(pause, Qt::LeftButton);
    QCOMPARE(pause->text(), QStringLiteral("Resuming..."));
    QTRY_VERIFY(!YWSettings::instance()->isPaused());
    QTRY_COMPARE(pause->text(), QStringLiteral("Pause %1...").arg(product));
    QVERIFY(pause->isEnabled());
}

void TestMainWindow::windowBuiltWhilePausedStartsPaused()
{
    YWSettings::instance()->setPaused(true);
    // The window is to find the pause already in the application state when it is built, not hear
    // of it later.
    QTRY_VERIFY(Yelvo::ApplicationState::isPaused());
    ywGui *window = openWindow();
    QVERIFY(window);
    QCOMPARE(window->form()->pauseButton->text(),
             QStringLiteral("Resume %1...").arg(WhiteLabel::instance()->productName()));
    QVERIFY(!window->form()->uploadbar->isVisible());
    // Progress while paused stays hidden once the pause is reported again.
}

void TestMainWindow::ctrlWClosesAndNextOpenBuildsAFreshWindow()
{
    // The manager lets go of the window at once, while the object is deleted later. The QPointer
    // turns null at that moment, which is why the first is checked directly and the second is
    // polled.
    QPointer<ywGui> first = openWindow();
    QVERIFY(first);
    first->activateWindow();
    QTest::keyClick(first.data(), Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!manager()->mainWindow());
    QTRY_VERIFY(!first);
    ywGui *second = openWindow();
    QVERIFY(second);
    // Escape closes it as well.
    QPointer<ywGui> watch = second;
    QTest::keyClick(second, Qt::Key_Escape);
    QVERIFY(!manager()->mainWindow());
    QTRY_VERIFY(!watch);
    // The close button too.
    ywGui *third = openWindow();
    QVERIFY(third);
    third->close();
    QVERIFY(!manager()->mainWindow());
}

void TestMainWindow::footersFollowTheUploadProgress_data()
{
    QTest::addColumn<int>("doneFiles");
    QTest::addColumn<qint64>("doneBytes");
    QTest::addColumn<int>("totalFiles");
    QTest::addColumn<qint64>("totalBytes");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("percent");
    QTest::newRow("half") << 1 << qint64(500) << 2 << qint64(1000) << true << 50;
    // Three files are to be moved although they hold no bytes, so the footer shows. The percentage
    // must come out as 0 in spite of a total of 0 to divide by.
    QTest::newRow("files of no bytes") << 0 << qint64(0) << 3 << qint64(0) << true << 0;
    // With neither files nor bytes there is no transfer, and the footer stays hidden.
    QTest::newRow("nothing to do") << 0 << qint64(0) << 0 << qint64(0) << false << 0;
}

void TestMainWindow::footersFollowTheUploadProgress()
{
    QFETCH(int, doneFiles);
    QFETCH(qint64, doneBytes);
    QFETCH(int, totalFiles);
    QFETCH(qint64, totalBytes);
    QFETCH(bool, shown);
    QFETCH(int, percent);
    ywGui *window = openWindow();
    QVERIFY(window);
    Ui::ywGui *ui = window->form();
    // The models report progress through their signals; the download bar
    // stood at 50 before.
    emit m_world->downloadModel()->downloadProgress(Count(1, 500), Count(2, 1000), 0);
    // 500 of 1000 bytes. From here a row that expects 0 proves that the bar was set anew and did
    // not merely keep its initial value.
    QCOMPARE(ui->totalProgressbar->value(), 50);
    // The last figure differs between the two models: with 2048 the speed label of the upload
    // shows, with 0 that of the download stays hidden, as checked below.
    emit m_world->uploadModel()->uploadProgress(Count(doneFiles, doneBytes), Count(totalFiles, totalBytes), 2048);
    emit m_world->downloadModel()->downloadProgress(Count(doneFiles, doneBytes), Count(totalFiles, totalBytes), 0);
    QCOMPARE(ui->uploadbar->isVisible(), shown);
    QCOMPARE(ui->downloadBar->isVisible(), shown);
    QCOMPARE(ui->totalProgressbar_up->value(), percent);
    // With nothing to do the download bar is hidden, and the value it keeps is left open.
    if (shown) {
        QCOMPARE(ui->totalProgressbar->value(), percent);
        // For the first row this begins "Uploaded :: 1/2 files", followed by the sizes of 500 and
        // 1000 bytes.
        QCOMPARE(ui->totalProgressValueLabel_up->text(),
                 QStringLiteral("Uploaded :: %1/%2 files %3/%4")
                     .arg(doneFiles)
                     .arg(totalFiles)
                     .arg(format_size(doneBytes), format_size(totalBytes)));
        QVERIFY(ui->currentBpsLabel_up->isVisible());
        QVERIFY(!ui->currentBpsLabel->isVisible());
        // Done: the footers go.
        emit m_world->uploadModel()->uploadProgress(Count(), Count(), 0);
        QVERIFY(!ui->uploadbar->isVisible());
        QVERIFY(ui->totalProgressValueLabel_up->text().isEmpty());
    }
}

void TestMainWindow::onlyHttpsAndMailtoLinksOpen_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://example.com/upgrade" << true;
    QTest::newRow("mailto") << "mailto:support@example.com" << true;
    // The address arrives with a backslash and a quotation mark at both ends. These have to come
    // off before the scheme is looked at, or a good link would be refused.
    QTest::newRow("quoted https") << "\\\"https://example.com/a\\\"" << true;
    QTest::newRow("http") << "http://example.com/upgrade" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("no scheme") << "example.com" << false;
    // The scheme alone is not enough: https with an empty host is refused.
    QTest::newRow("https without host") << "https:///path" << false;
}

void TestMainWindow::onlyHttpsAndMailtoLinksOpen()
{
    QFETCH(QString, address);
    QFETCH(bool, opened);
    Opener opener;
    // Refused schemes get the handler as well, so that a link let through by mistake is counted
    // here and does not start a program on the desktop.
    for (const char *scheme : {"https", "mailto", "http", "file", "javascript"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &opener, "open");
    ywGui *window = openWindow();
    QVERIFY(window);
    // A link of the account line, as the label reports it.
    emit window->form()->AccountInfoLabel->linkActivated(address);
    // The handlers point to a local object, so they are taken back before the comparison, which
    // leaves the function when it fails.
    for (const char *scheme : {"https", "mailto", "http", "file", "javascript"})
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    QCOMPARE(opener.opened.size(), opened ? 1 : 0);
}

void TestMainWindow::navigationAndFooterClickShowPages()
{
    ywGui *window = openWindow();
    QVERIFY(window);
    Ui::ywGui *ui = window->form();
    // The position of a button in this list is also the index of its page in the stacked widget;
    // the checks below rely on that.
    const QList<YWMainWButton *> buttons = window->navigationButtons();
    QCOMPARE(buttons.size(), 4);
    QVERIFY(buttons.at(0)->isSelected());
    // The window opens on page 0, so in this order each click leads to a different page.
    for (int page : {3, 1, 2, 0}) {
        QTest::mouseClick(buttons.at(page)->iconPart(), Qt::LeftButton);
        QCOMPARE(ui->stackedWidget->currentIndex(), page);
        // Exactly one button is selected, so the one before must have been released.
        for (int i = 0; i < buttons.size(); ++i)
            QCOMPARE(buttons.at(i)->isSelected(), i == page);
    }
    // One file to do brings up the download footer. A click on it leads to the second tab of the
    // transfers page, and one on the upload footer to the first.
    emit m_world->downloadModel()->downloadProgress(Count(0, 0), Count(1, 10), 0);
    emit ui->footerParentWidget->mouseClicked();
    QCOMPARE(ui->stackedWidget->currentIndex(), int(ywGui::TransfersPage));
    QCOMPARE(ui->tabWidget->currentIndex(), 1);
    QVERIFY(buttons.at(ywGui::TransfersPage)->isSelected());
    emit ui->footerParentWidgetUpload->mouseClicked();
    QCOMPARE(ui->tabWidget->currentIndex(), 0);
}

void TestMainWindow::updateRequiredDisablesButtons()
{
    prompt::ScopedScriptedPrompter prompter;
    // The answer has to be ready before the notice raises its question. It is the index of the
    // button to press, here the only one, "Update now".
    prompter->answer(0);
    ywGui *window = openWindow();
    QVERIFY(window);
    // The spy has to listen before the notice is set, or it could miss the signal.
    QSignalSpy update(manager(), &appservices::WindowManager::update_button_clicked);
    manager()->setNotice(QStringLiteral("Client requires update"), QStringLiteral("Please update."));
    Ui::ywGui *ui = window->form();
    for (QPushButton *b : {ui->pauseButton, ui->addFolderButtpn, ui->clearDownloadsButton, ui->pushButton_2,
                           ui->pushButton_3})
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QTRY_COMPARE(update.count(), 1);
    QCOMPARE(prompter->count(), 1);
    QCOMPARE(prompter->asked().first().message.text, QStringLiteral("Client requires update"));
    QCOMPARE(prompter->asked().first().message.buttons, QStringList{QStringLiteral("Update now")});
    // setUpdateButton changes the button only when its enabled state differs.
    manager()->setUpdateButton(false, QStringLiteral("ignored"));
    QVERIFY(ui->pauseButton->text() != QLatin1String("ignored"));
}

void TestMainWindow::accountFullNoticeCountsRefusedFiles()
{
    // The errors are there before the window opens, and opening it brings up the notice. Each has
    // an id of its own, so the notice has three files to count.
    for (int id = 1; id <= 3; ++id) {
        UploadErrorManager::UploadError e;
        e.id = id;
        e.error = Error(Error::CapacityError, QStringLiteral("full"));
        m_world->uploadErrorModel()->addErrorUpload(e);
    }
    ywGui *window = openWindow();
    QVERIFY(window);
    YDialog *notice = nullptr;
    // The notice is found among the top-level widgets, by its class and by being visible.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<YDialog *>(w); d && d->isVisible())
            notice = d;
    QVERIFY(notice);
    QStringList texts;
    for (QLabel *label : notice->findChildren<QLabel *>())
        texts << label->text();
    // The title must be the whole text of one label, while the count may be part of a longer one,
    // hence the search in the joined texts.
    QVERIFY2(texts.contains(QStringLiteral("Your account is full")), qPrintable(texts.join('|')));
    QVERIFY2(texts.join('|').contains(QStringLiteral("3 files could not be uploaded.")), qPrintable(texts.join('|')));
    QStringList buttons;
    for (QPushButton *b : notice->buttons())
        buttons << b->text();
    QCOMPARE(buttons, (QStringList{QStringLiteral("Upgrade account"), QStringLiteral("Close")}));
    // Closed here because later tests go through the top-level widgets too.
    notice->close();
}

void TestMainWindow::resultsWithoutWindowDoNothing()
{
    // No window yet: results and states are dropped without harm.
    manager()->setUpdateButton(true, QStringLiteral("x"));
    manager()->move_sync_result(Error());
    manager()->sync_toggle_result(Error());
    manager()->update_state(1, 2, 3, 4, 0);
    QVERIFY(!manager()->mainWindow());
    // One About window, shown again.
    manager()->showAbout(ClientVersion(), [] {});
    YWAboutWindow *about = manager()->aboutWindow();
    QVERIFY(about);
    manager()->showAbout(ClientVersion(), [] {});
    QCOMPARE(manager()->aboutWindow(), about);
    // One folder-name question per request.
    const int before = QApplication::topLevelWidgets().size();
    manager()->mountpoint_new_name(QStringLiteral("/home/alice/Docs"), QStringLiteral("Docs"), QString(),
                                   [](QString, QString) {});
    manager()->mountpoint_new_name(QStringLiteral("/home/alice/Docs"), QStringLiteral("Docs"), QString(),
                                   [](QString, QString) {});
    // Two requests give two dialogs, even with the same arguments, unlike the About window above,
    // which is reused. That window was open before the first count and does not distort it.
    QCOMPARE(QApplication::topLevelWidgets().size(), before + 2);
}

void TestMainWindow::patchErrorsShareOneDialog()
{
    // Hidden dialogs are left out, since one that is closed may exist for a while until it is
    // deleted.
    auto openDialogs = [] {
        int n = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<YAuthPatchErrorDialog *>(w) && !w->isHidden())
                ++n;
        return n;
    };
    // A success with no dialog open shows nothing.
    manager()->yauth_patch_error(std::make_shared<yauth::error>());
    QCOMPARE(openDialogs(), 0);
    manager()->yauth_patch_error(std::make_shared<yauth::error>(QStringLiteral("invalid_grant")));
    QCOMPARE(openDialogs(), 1);
    // The second error must end up in the dialog that is already open, so the count stays at 1.
    manager()->yauth_patch_error(std::make_shared<yauth::error>(QStringLiteral("server_error")));
    QCOMPARE(openDialogs(), 1);
    // Once the patch is over the dialog goes; the next error opens a new one.
    YAuthPatchErrorDialog *dialog = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<YAuthPatchErrorDialog *>(w); d && !d->isHidden())
            dialog = d;
    // The dialog is deleted by way of its own signal, so only a QPointer can tell safely when it
    // is gone.
    QPointer<YAuthPatchErrorDialog> watch = dialog;
    emit dialog->patch_over();
    QTRY_VERIFY(!watch);
    manager()->yauth_patch_error(std::make_shared<yauth::error>(QStringLiteral("invalid_grant")));
    QCOMPARE(openDialogs(), 1);
}

void TestMainWindow::startUpHidesTheAccountLine()
{
    // Set before the window opens, so that it is built in the middle of a start and has to hide
    // the account line from the beginning.
    YWSettings::instance()->setStartupMode(StartupMode::Connecting);
    ywGui *window = openWindow();
    QVERIFY(window);
    Ui::ywGui *ui = window->form();
    QVERIFY(!ui->AccountInfoLabel->isVisible());
    QVERIFY(!ui->UpgradeLinkLabel->isVisible());
    YWSettings::instance()->setStartupMode(StartupMode::Done);
    QTRY_VERIFY(ui->AccountInfoLabel->isVisible());
}

void TestMainWindow::startUpVeilCoversTheWindowUntilDone()
{
    yclock::ScopedClock clock(5);
    YWSettings::instance()->setStartupMode(StartupMode::Connecting);
    ywGui *window = openWindow();
    QVERIFY(window);
    QPointer<StartupWindow> veil = window->startupWindow();
    QVERIFY(veil);
    QVERIFY(veil->isVisible());
    // The veil covers the whole inside of the window, leaving nothing beneath it to click.
    QCOMPARE(veil->geometry(), window->rect());
    QVERIFY(window->isChildLocked());
    // Equal limits mean that the window cannot be resized while the veil is up.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    // Looks the label up on each call, so it may be used only while the veil exists.
    auto status = [&] { return veil->findChild<QLabel *>(QStringLiteral("label"))->text(); };
    QCOMPARE(status(), QStringLiteral("Launching %1").arg(WhiteLabel::instance()->productName()));
    // The application reports maintenance: shown at once, being the first state.
    const qint64 maintenance = yclock::steadyMs();
    YWSettings::instance()->setStartupMode(StartupMode::Maintenance);
    QCOMPARE(window->startupWindow(), veil.data());
    QCOMPARE(status(), QStringLiteral("Performing maintenance..."));
    // Upload progress reaches the veil.
    emit m_world->uploadModel()->uploadProgress(Count(1, 1), Count(2, 8), 0);
    // 1 of 8 bytes makes 12.50%; counted by files it would be 50%.
    QCOMPARE(veil->findChild<QLabel *>(QStringLiteral("percent_label"))->text(), QStringLiteral("12.50%"));
    // Done: the account line comes back and the window is free again at
    // once; the veil goes once maintenance was on screen for 500 ms. When
    // it hides is taken from its hide event, so that a slow machine (the
    // sanitizer builds) that reaches Done late still sees the right order.
    struct HideTime : QObject
    {
        qint64 at = -1;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // Only the first hide counts; later ones leave the time as it is.
            if (event->type() == QEvent::Hide && at < 0)
                at = yclock::steadyMs();
            // The event is only observed, so it is passed on and the veil still hides.
            return false;
        }
    } hidden;
    veil->installEventFilter(&hidden);
    YWSettings::instance()->setStartupMode(StartupMode::Done);
    QVERIFY(window->form()->AccountInfoLabel->isVisible());
    QVERIFY(!window->isChildLocked());
    // The window gives up the veil at once although the object is still on screen, so its end is
    // followed through the QPointer.
    QVERIFY(!window->startupWindow());
    QTRY_VERIFY(!veil);
    QVERIFY(hidden.at >= 0);
    // 12 ms of tolerance: a span of 490 passes, one of 480 fails.
    QVERIFY2(hidden.at - maintenance >= 500 - 12, qPrintable(QString::number(hidden.at - maintenance)));
    // Escape closes the window again.
    QPointer<ywGui> watch = window;
    QTest::keyClick(window, Qt::Key_Escape);
    QVERIFY(!manager()->mainWindow());
}

void TestMainWindow::resumeLinkOfAPausedStartResumes()
{
    // The client was started paused: the application says so.
    YWSettings::instance()->setPaused(true);
    YWSettings::instance()->setStartupMode(StartupMode::Paused);
    QTRY_VERIFY(Yelvo::ApplicationState::isPaused());
    ywGui *window = openWindow();
    QVERIFY(window);
    QPointer<StartupWindow> veil = window->startupWindow();
    QVERIFY(veil);
    QLabel *detail = veil->findChild<QLabel *>(QStringLiteral("label_2"));
    QVERIFY(detail->text().contains(QStringLiteral("resume")));
    // Sends what the label reports when its link is clicked, without having to find the link's
    // place on the screen.
    emit detail->linkActivated(QStringLiteral("#"));
    QTRY_VERIFY(!YWSettings::instance()->isPaused());
    QTRY_VERIFY(!veil);
    // The test does not set this mode itself; resuming has to bring the start to its end.
    QCOMPARE(YWSettings::instance()->startupMode(), StartupMode::Done);
    QVERIFY(window->form()->AccountInfoLabel->isVisible());
    QVERIFY(!window->isChildLocked());
    QTRY_COMPARE(window->form()->pauseButton->text(),
                 QStringLiteral("Pause %1...").arg(WhiteLabel::instance()->productName()));
}

void TestMainWindow::languageChangeRetranslates()
{
    ywGui *window = openWindow();
    QVERIFY(window);
    Ui::ywGui *ui = window->form();
    // No translation holds this text, so the right one can return only if the window sets its
    // texts again.
    ui->clearDownloadsButton->setText(QStringLiteral("stale"));
    window->navigationButtons().at(2)->caption()->setText(QStringLiteral("stale"));
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers the event before it returns, so the texts can be compared at once.
    QApplication::sendEvent(window, &change);
    QCOMPARE(ui->clearDownloadsButton->text(), QStringLiteral("Manage downloads..."));
    QCOMPARE(window->navigationButtons().at(2)->caption()->text(), QStringLiteral("Transfers"));
}

void TestMainWindow::windowIsFittedToTheScreen_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSize>("fitted");
    QTest::newRow("too large") << QSize(1200, 900) << QSize(1000, 700);
    // The size that the first row is cut down to is itself left alone on the same screen.
    QTest::newRow("fits") << QSize(1000, 700) << QSize(1000, 700);
}

void TestMainWindow::windowIsFittedToTheScreen()
{
    QFETCH(QSize, window);
    QFETCH(QSize, fitted);
    // The function is static and gets the screen size as an argument, so the result does not
    // depend on the real screen.
    QCOMPARE(WindowManager::fittedSize(window, QSize(1024, 768)), fitted);
}

// Widgets need a QApplication, which this macro creates; the guiless variant would not do.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
