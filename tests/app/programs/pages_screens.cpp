// Opens the main window the way a second start of the program does and goes
// through the Backup and Settings pages with the mouse and keyboard, saving
// what the display shows as PNG files:
//
//   pages-screens <output folder>
//
// The Backup page's folder menu, the exclusions window, the folder-name
// question, each Settings tab, and the diagnostics report's window before and
// during its upload. Run by scripts/screenshots.sh on a virtual display.

#include "screenshot.h"
#include "applicationstate.h"
#include "crashreporttask.h"
#include "crashuploadwidgetform.h"
#include "mountpointmodel.h"
#include "servicehosts.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "yexcludewidget.h"
#include "yexcludewidgetform.h"
#include "yfilesystemmodel.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywmainwbutton.h"
#include "ywsettings.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTabBar>
#include <QTcpServer>
#include <QTest>

#include <cstdio>

namespace {

using screens::saveRect;
using screens::settle;

// Saves the screen area of frameGeometry(), which takes in the title bar and borders. It is in
// screen coordinates only for a top-level window, so pass no child widget; whatever else covers
// that area is in the picture too.
bool save(QWidget *window, const QString &folder, const char *name)
{
    return screens::saveRect(window->frameGeometry(), folder, name);
}

// Makes an entry for the model without touching the disk; the name shown is the last part of the
// path.
Mountpoint folder(int id, const QString &path, Mountpoint::StatusName status)
{
    Mountpoint mp(QDir(path).dirName(), path, Mountpoint::BackupFolder);
    mp.id = id;
    mp.exists = true;
    mp.status = status;
    mp.noSchedule = true;
    return mp;
}

// Finds a window that the program opened by itself and gives no pointer to. Hidden ones are passed
// over, as a closed window may still exist; null when none is visible. The order of
// topLevelWidgets() is not fixed, so use it where one T at most is shown.
template<typename T>
T *shownTopLevel()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible())
            return t;
    }
    return nullptr;
}

// Clicks the tab itself, as a person would, instead of setting the current index. Indexes count
// from 0; settling afterwards lets the new page be laid out before it is saved or clicked.
void clickTab(QTabWidget *tabs, int index)
{
    QTabBar *bar = tabs->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(index).center());
    settle();
}

} // namespace

// One session goes through all the pictures, so each step has to close its menu or window before
// the next one clicks. A step whose window does not open sets ok to false and the rest still run;
// only a missing main window ends the program early.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: pages-screens <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    Yelvo::ApplicationState state;
    YWSettings *settings = YWSettings::instance();
    settings->setUname(QStringLiteral("demo@example.com"));
    settings->setDevName(QStringLiteral("demo-pc"));
    settings->setStartupMode(StartupMode::Done);
    // The settings are written before the world and its window are made, so that the pages find
    // them when they are built.
    settings->setSyncSetup(true);
    settings->setSyncEnabled(true);
    settings->setSyncLocalLocation(QDir::home().filePath(QStringLiteral("Yelvocloud")));
    settings->setUploadRate(0);
    settings->setDownloadRate(2 * 1024 * 1024);

    // The diagnostics service: a loopback peer that takes the uploads and
    // never answers, so that the report's window stays in its upload.
    QTcpServer diagnostics;
    // No port is given, so the system picks a free one; serverPort() knows it only once listening
    // has begun, which is why the address is put together afterwards.
    diagnostics.listen(QHostAddress::LocalHost);
    QList<QTcpSocket *> held;
    // One signal may stand for several connections, so the queue is emptied until it gives null.
    // The sockets stay owned by the server and open; held also tells the steps at the end that an
    // upload has connected.
    QObject::connect(&diagnostics, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = diagnostics.nextPendingConnection())
            held << s;
    });
    // Only the web host is replaced, the others keep their defaults. This comes before the world
    // is made, so that nothing in it starts with the default address.
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.web = QStringLiteral("http://127.0.0.1:%1").arg(diagnostics.serverPort());
    setServiceHosts(hosts);
    const QString logs = settings->appDir() + QStringLiteral("/log");
    QDir().mkpath(logs);
    for (const auto &[name, size] : {std::pair<const char *, int>{"minidump_1765900000.dmp", 480000},
                                     {"yelvocloud.log", 1200000}, {"yelvocloud.log.1", 5200000}}) {
        QFile f(logs + QLatin1Char('/') + QLatin1String(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(size, 'x'));
    }

    auto *world = new YelvoWorld(nullptr);
    world->setup_errorhub();
    world->setup_models();
    world->setup_backup();
    world->setup_window_manager();

    Yelvo::AccountInfo info;
    info.received = true;
    info.filled = true;
    info.userName = QStringLiteral("demo@example.com");
    info.capacity = 5LL * 1024 * 1024 * 1024;
    info.usage = 1288490188LL;
    Yelvo::ApplicationState::publishAccountInfo(info);
    const QString documents = QDir::home().filePath(QStringLiteral("Documents"));
    world->mountpointModel()->added(folder(1, documents, Mountpoint::AllGood), Error());
    Mountpoint pictures = folder(2, QDir::home().filePath(QStringLiteral("Pictures")), Mountpoint::AllGood);
    // Three errors on the second folder, whose row is the one right-clicked below.
    pictures.uploadErrors.counts[Mountpoint::UploadErrorCount] = Count(3, 1200000);
    world->mountpointModel()->added(pictures, Error());
    settle();

    bool ok = true;
    world->message_received(QStringLiteral("openapp"));
    auto *manager = qobject_cast<WindowManager *>(world->windowManager());
    ywGui *window = manager ? manager->mainWindow() : nullptr;
    if (!window) {
        std::fprintf(stderr, "the main window did not open\n");
        return 1;
    }
    Ui::ywGui *ui = window->form();
    settle();

    // A right click on a folder with upload errors.
    QWidget *viewport = ui->folderView->viewport();
    // Rows count from 0, so row 1 is Pictures, the folder added second.
    const QPoint at = ui->folderView->visualRect(world->mountpointModel()->index(1, 0)).center();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mousePress(viewport, Qt::RightButton, Qt::NoModifier, at);
    // QTest's mouse press goes straight to the widget and brings no context menu event, which
    // otherwise comes from the platform. It is sent by hand between press and release, with the
    // position both in the viewport and on the screen.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QCoreApplication::sendEvent(viewport, &menuEvent);
    QTest::mouseRelease(viewport, Qt::RightButton, Qt::NoModifier, at);
    settle();
    if (QMenu *menu = window->folderMenu(); menu && menu->isVisible()) {
        // The menu is a window of its own and may reach past the main window's edge, so the
        // picture covers the rectangle around both.
        ok &= saveRect(window->frameGeometry().united(menu->geometry()), out, "pages-01-backup-menu");
        // An open popup takes the mouse and keyboard input, so it is closed before the next
        // clicks.
        QTest::keyClick(menu, Qt::Key_Escape);
    } else {
        std::fprintf(stderr, "the folder menu did not open\n");
        ok = false;
    }
    settle();

    // The exclusions window of Documents, one subfolder ticked.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier,
                      ui->folderView->visualRect(world->mountpointModel()->index(0, 0)).center());
    // The button works on the selected folder, hence the click on Documents just before.
    QTest::mouseClick(ui->pushButton_3, Qt::LeftButton);
    settle();
    if (YExcludeWidget *ex = shownTopLevel<YExcludeWidget>()) {
        ex->resize(760, 480);
        // The path is looked up in the tree model, but the tick is set through the sorting proxy,
        // so the index has to be mapped first. Documents/Letters must already exist in the home
        // folder: this program does not make it.
        const QModelIndex letters = ex->sortModel()->mapFromSource(
            ex->treeModel()->indexForPath(documents + QStringLiteral("/Letters")));
        ex->sortModel()->setData(letters, Qt::Checked, Qt::CheckStateRole);
        ok &= save(ex, out, "pages-02-exclusions");
        ex->close();
    } else {
        std::fprintf(stderr, "the exclusions window did not open\n");
        ok = false;
    }

    // A folder named like one already on the service: the person is asked.
    manager->mountpoint_new_name(QDir::home().filePath(QStringLiteral("Desktop/Documents")), QStringLiteral("Documents"),
                                 QStringLiteral("The name we attempted to use was 'Documents', but this name was already taken"),
                                 [](QString, QString) {});
    settle();
    // The question is known here only by its object name. The callback given above ignores the
    // answer, so closing the window is enough to go on.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == QLatin1String("MountpointCreateDialog")) {
            ok &= save(w, out, "pages-03-folder-name");
            w->close();
        }
    }

    // The Settings page, tab by tab.
    QTest::mouseClick(window->navigationButtons().at(ywGui::SettingsPage)->iconPart(), Qt::LeftButton);
    settle();
    ok &= save(window, out, "pages-04-settings-general");
    // The tabs from 0 to 4 are general, bandwidth, schedule, proxy and sync, as the picture names
    // tell.
    clickTab(ui->tabWidget_2, 1);
    ok &= save(window, out, "pages-05-settings-bandwidth");
    clickTab(ui->tabWidget_2, 2);
    // A check box reacts only over its box and label, and the middle of a wide one may lie beyond
    // them, so the click lands 8 pixels from the left at half height.
    QTest::mouseClick(ui->s_p_scheduledBackup, Qt::LeftButton, Qt::NoModifier,
                      QPoint(8, ui->s_p_scheduledBackup->height() / 2));
    ui->comboBox_2->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated(), which is kept for a person's choice. Both
    // overloads are emitted, by index and by text, so that slots on either run; the text is read
    // after the index is set, so both mean item 1.
    emit ui->comboBox_2->activated(1);
    emit ui->comboBox_2->activated(ui->comboBox_2->currentText());
    ui->s_ScheduledStartAtTimeEdit->setTime(QTime(22, 0));
    ui->s_ScheduledStopAfterNHoursTimeEdit->setTime(QTime(6, 0));
    ok &= save(window, out, "pages-06-settings-schedule");
    clickTab(ui->tabWidget_2, 3);
    QTest::mouseClick(ui->s_p_manualproxyRadioButton, Qt::LeftButton);
    QTest::keyClicks(ui->s_p_hostLineedit, QStringLiteral("proxy.example.com"));
    // keyClicks() types into what is already there, so the port is emptied first to end up as 3128
    // alone.
    ui->s_p_portLineedit->clear();
    QTest::keyClicks(ui->s_p_portLineedit, QStringLiteral("3128"));
    ok &= save(window, out, "pages-07-settings-proxy");
    clickTab(ui->tabWidget_2, 4);
    ok &= save(window, out, "pages-08-settings-sync");

    // Ctrl held over the log button, a click: the report's window.
    clickTab(ui->tabWidget_2, 0);
    settle();
    OnHoverButton *logButton = ui->showLogButton;
    // The synthetic clicks do not move the pointer onto the button, so it is told of the hover by
    // hand. Ctrl is then pressed without a release, so that the picture shows the button as it
    // looks with the key held.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(logButton, &enter);
    QTest::keyPress(logButton, Qt::Key_Control);
    ok &= save(window, out, "pages-09-settings-ctrl");
    // The modifier is named again because a QTest click carries only the modifiers passed to it,
    // whatever key was pressed before.
    QTest::mouseClick(logButton, Qt::LeftButton, Qt::ControlModifier);
    // The container may come before its window, and neither at once, so both are asked for anew
    // after each settle, 100 times at most.
    for (int i = 0; i < 100 && !(YFTP::ReportCrashTask::runningContainer()
                                 && YFTP::ReportCrashTask::runningContainer()->window());
         ++i)
        settle();
    CrashWidgetContainer *container = YFTP::ReportCrashTask::runningContainer();
    if (container && container->window()) {
        CrashUploadWidget *dialog = container->window();
        ok &= save(dialog, out, "pages-10-report-question");
        QTest::mouseClick(dialog->form()->dobutton, Qt::LeftButton);
        // Settling lets the server accept the connection, which fills held; after 20 rounds the
        // picture is taken anyway. As no answer ever comes, the window cannot finish its upload in
        // between.
        for (int i = 0; i < 20 && held.isEmpty(); ++i)
            settle();
        ok &= save(dialog, out, "pages-11-report-uploading");
        // The upload would not end by itself, so it is cancelled before the world is deleted.
        QTest::mouseClick(dialog->form()->cancelbutton, Qt::LeftButton);
        settle();
    } else {
        std::fprintf(stderr, "the report's window did not open\n");
        ok = false;
    }

    // Deleted by hand, as it has no parent, and before the server and the state, which are locals
    // of main and go after it.
    delete world;
    return ok ? 0 : 1;
}
