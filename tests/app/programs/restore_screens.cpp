// Opens the main window's Restore page the way a second start of the program
// does, over the application object and the emulator in process with a
// seeded account, and saves what the display shows as PNG files: the
// devices, a folder with a shared file, a search result, the download wizard
// while it prepares and when it is ready, the download queues window.
//
//   restore-screens <output folder>
//   restore-screens --areas <output folder>
//
// With --areas: the Trash and Photos roots opened instead.
//
// Run by scripts/screenshots.sh on a virtual display.

#include "screenshot.h"
#include "../../gui/browser/browserfixture.h"

#include "applicationstate.h"
#include "downloadqueuemodel.h"
#include "downloadqueuewidget.h"
#include "searchbutton.h"
#include "windowmanager.h"
#include "ybreadcrumb.h"
#include "yelvoworld.h"
#include "ywdownloadwizardcontinue.h"
#include "ywdownloadwizardform.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywmainwbutton.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include <cstdio>

namespace {

using screens::save;
using screens::settle;

bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    return QTest::qWaitFor(done, ms);
}

QModelIndex rowNamed(ywGui *window, const QString &name)
{
    QTableView *table = window->form()->tableView;
    const int row = browsertest::rowOf(*table->model(), table->rootIndex(), name);
    return row < 0 ? QModelIndex() : table->model()->index(row, 0, table->rootIndex());
}

bool open(ywGui *window, const QString &name)
{
    if (!waitFor([&] { return rowNamed(window, name).isValid(); }))
        return false;
    const int crumbs = window->breadCrumbs().size();
    QMetaObject::invokeMethod(window, "listDoubleclicked", Q_ARG(QModelIndex, rowNamed(window, name)));
    return waitFor([&] { return window->breadCrumbs().size() == crumbs + 1; });
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bool areas = argc > 1 && QByteArray(argv[1]) == "--areas";
    if (argc < (areas ? 3 : 2)) {
        std::fprintf(stderr, "usage: restore-screens [--areas] <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[areas ? 2 : 1]);
    QDir().mkpath(out);
    Yelvo::ApplicationState state;
    browsertest::SeededAccount account;
    if (!account.startSeeded()) {
        std::fprintf(stderr, "the emulator did not start\n");
        return 1;
    }
    account.emulator().withStore([](yemu::Store &store) {
        store.setPublicLink(QStringLiteral("/alice/Office PC/Documents/diagram.png"), QStringLiteral("/share/diagram"));
        store.setPublicLink(QStringLiteral("/alice/Office PC/Documents/notes.txt"), QStringLiteral("/share/notes"));
    });
    account.addFile({"Phone", "Camera", "notes.txt"}, "phone notes\n");
    account.addFile({"Phone", "Camera", "meeting notes.txt"}, "meeting\n");
    YWSettings *settings = YWSettings::instance();
    settings->setDevName(QStringLiteral("Office PC"));
    settings->setStartupMode(StartupMode::Done);
    const QString target = QDir::home().filePath(QStringLiteral("Restored"));
    QDir().mkpath(target);
    settings->setLastDownloadLocation(target);

    auto *world = new YelvoWorld(nullptr);
    world->setup_errorhub();
    world->setup_models();
    world->setup_backup();
    world->setup_window_manager();
    Yelvo::AccountInfo info;
    info.received = true;
    info.filled = true;
    info.userName = QStringLiteral("alice");
    info.capacity = 5LL * 1024 * 1024 * 1024;
    info.usage = 1288490188LL;
    Yelvo::ApplicationState::publishAccountInfo(info);
    settle();

    bool ok = true;
    world->message_received(QStringLiteral("openapp"));
    auto *manager = qobject_cast<WindowManager *>(world->windowManager());
    ywGui *window = manager ? manager->mainWindow() : nullptr;
    if (!window || !waitFor([window] { return window->browserModel() != nullptr; })) {
        std::fprintf(stderr, "the Restore page got no listing\n");
        return 1;
    }
    window->navigationButtons().at(ywGui::RestorePage)->forceClickEvent();
    if (areas) {
        // What the account deleted, where it was deleted from; then its images.
        ok &= account.seedAreas();
        ok &= open(window, QStringLiteral("Trash")) && open(window, QStringLiteral("Phone"))
              && open(window, QStringLiteral("Camera"));
        settle(20);
        ok &= save(window, out, "restore-07-trash");
        emit window->breadCrumbs().at(0)->linkClicked();
        settle();
        ok &= open(window, QStringLiteral("Photos"));
        // The thumbnails come in one by one.
        settle(40);
        ok &= save(window, out, "restore-08-photos");
        delete world;
        Yftp::stub::shutdown();
        return ok ? 0 : 1;
    }
    ok &= save(window, out, "restore-01-devices");

    ok &= open(window, QStringLiteral("Office PC")) && open(window, QStringLiteral("Documents"));
    ok &= save(window, out, "restore-02-shared-links");

    // A search from the box in the navigation bar.
    focusLineEdit *field = window->searchBox()->field();
    field->setFocus();
    field->setText(QStringLiteral("notes"));
    QTest::keyClick(field, Qt::Key_Return);
    ok &= waitFor([window] { return window->currentFolder() && window->currentFolder()->isSearchNode(); });
    ok &= save(window, out, "restore-03-search");

    // Back to the folder; the wizard for "Reports" while its listing is held back.
    emit window->breadCrumbs().at(0)->linkClicked();
    settle();
    ok &= open(window, QStringLiteral("Office PC")) && open(window, QStringLiteral("Documents"));
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = QStringLiteral("Documents/Reports");
    stall.afterBytes = 0;
    const int fault = account.emulator().addFault(stall);
    QTableView *table = window->form()->tableView;
    table->selectionModel()->select(rowNamed(window, QStringLiteral("Reports")),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->selectionModel()->select(rowNamed(window, QStringLiteral("notes.txt")),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window->form()->startDownloadButton->click();
    ywDownloadWizardContinue *wizard = window->downloadWizard();
    if (!wizard)
        return 1;
    settle(40);
    ok &= save(window, out, "restore-04-wizard-preparing");
    account.emulator().removeFault(fault);
    account.emulator().releaseStalled();
    ok &= waitFor([wizard] { return wizard->form()->startDownloadButton->isEnabled(); });
    ok &= save(window, out, "restore-05-wizard-ready");
    wizard->on_cancelButton_clicked();
    settle();

    // The download queues window, with a running job and a finished one.
    DownloadQueueModel *queues = world->downloadQueueModel();
    DownloadJobDescription running;
    running.uri = QStringLiteral("/alice/Office PC/Documents/Reports");
    running.path = target;
    queues->queue_started(1, running, CountPair(Count(1, 7), Count(2, 21)));
    DownloadJobDescription done;
    done.uri = QStringLiteral("1 files from /alice/Phone/Camera");
    done.path = target;
    queues->queue_started(2, done, CountPair(Count(1, 12), Count(1, 12)));
    queues->queue_completed(2);
    window->navigationButtons().at(ywGui::TransfersPage)->forceClickEvent();
    window->form()->clearDownloadsButton->click();
    if (DownloadQueueWidget *w = window->downloadQueueWindow()) {
        w->resize(900, 240);
        ok &= save(w, out, "restore-06-download-queues");
        w->close();
    } else {
        ok = false;
    }
    delete world;
    Yftp::stub::shutdown();
    return ok ? 0 : 1;
}
