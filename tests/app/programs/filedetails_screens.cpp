// Opens the main window the way a second start of the program does, over the
// emulator in process with a folder of pictures, walks its Restore page to
// the pictures and opens the windows of a stored file; saves what the display
// shows of them as PNG files:
//
//   filedetails-screens <output folder>
//
// Run by scripts/screenshots.sh on a virtual display.

#include "screenshot.h"
#include "../quietfactory.h"
#include "../../gui/browser/filedetailsfixture.h"

#include "applicationstate.h"
#include "filedetailsforms.h"
#include "imageloader.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "yfullscreenimageviewer.h"
#include "ysharedfiledialog.h"
#include "ywfiledetaildialog.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywmainwbutton.h"
#include "ywmodelfilterproxy.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace browsertest;

namespace {

using screens::save;
using screens::settle;

using Factory = testapp::QuietFactory;

// Waits up to 20 seconds for a row called name under the table's current root, since listings
// arrive while the event loop runs, then double-clicks it. True says only that the row was found
// and clicked: what the double click opens is for the caller to wait for.
bool doubleClick(ywGui *window, const QString &name)
{
    QTableView *table = window->form()->tableView;
    QModelIndex at;
    const bool found = QTest::qWaitFor(
        [&] {
            // Model and root are read on each poll, so a listing that comes under a new root is
            // the one searched.
            const int row = rowOf(*table->model(), table->rootIndex(), name);
            at = row < 0 ? QModelIndex() : table->model()->index(row, 0, table->rootIndex());
            return at.isValid();
        },
        20000);
    if (!found) {
        std::fprintf(stderr, "no row %s\n", qPrintable(name));
        return false;
    }
    // visualRect() answers in viewport coordinates, so the row is scrolled into view first and the
    // clicks go to the viewport, not to the table.
    table->scrollTo(at);
    const QPoint centre = table->visualRect(at).center();
    // An item view takes a double click as one only on the index pressed before it, so a plain
    // click goes first.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    return true;
}

// Opens name through doubleClick() and returns its details window, or null when the row or the
// window does not come. A window still opening after 20 seconds is only reported, and returned all
// the same.
ywFileDetailDialog *details(ywGui *window, const QString &name)
{
    if (!doubleClick(window, name))
        return nullptr;
    if (!QTest::qWaitFor([&] { return window->fileDetailDialog() != nullptr; }, 5000)) {
        std::fprintf(stderr, "no details of %s\n", qPrintable(name));
        return nullptr;
    }
    ywFileDetailDialog *dialog = window->fileDetailDialog();
    if (!QTest::qWaitFor([&] { return !dialog->isAnimating() && dialog->form()->tableView->isVisible(); }, 20000))
        std::fprintf(stderr, "the details of %s are still opening\n", qPrintable(name));
    return dialog;
}

} // namespace

// Returns 2 without an output folder, 1 when set-up or a step fails, 0 otherwise. Once the window
// is up, failures gather in ok with &=, which, unlike &&, still runs the step to its right, so
// later pictures are taken after an earlier failure.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: filedetails-screens <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    Yelvo::ApplicationState state;
    SeededAccount account;
    if (!account.startSeeded() || !seedPictures(account)) {
        std::fprintf(stderr, "the emulator did not start\n");
        return 1;
    }
    YWSettings *settings = YWSettings::instance();
    settings->setDevName(QStringLiteral("Office PC"));
    settings->setupCompleted();
    settings->setPaused(false);
    settings->setStartupMode(StartupMode::Done);

    bool ok = true;
    auto *world = new YelvoWorld(nullptr, std::make_shared<Factory>());
    world->setup_errorhub();
    world->setup_ynote();
    world->setup_models();
    world->setup_backup();
    world->setup_window_manager();
    Yelvo::AccountInfo info;
    info.received = true;
    info.filled = true;
    info.userName = QStringLiteral("alice@example.com");
    info.capacity = 5LL * 1024 * 1024 * 1024;
    // 1288490188 bytes is about 1.2 GiB, which is 24% of the 5 GiB capacity.
    info.usage = 1288490188LL;
    Yelvo::ApplicationState::publishAccountInfo(info);
    world->message_received(QStringLiteral("openapp"));
    auto *manager = qobject_cast<WindowManager *>(world->windowManager());
    ywGui *window = manager ? manager->mainWindow() : nullptr;
    if (!window || !QTest::qWaitForWindowExposed(window)
        || !QTest::qWaitFor([&] { return window->browserModel() != nullptr; }, 20000)) {
        std::fprintf(stderr, "the main window did not list the account\n");
        return 1;
    }
    QTest::mouseClick(window->navigationButtons().at(ywGui::RestorePage), Qt::LeftButton, Qt::NoModifier,
                      QPoint(10, 10));
    ok &= doubleClick(window, QStringLiteral("Office PC"));
    ok &= doubleClick(window, QStringLiteral("Pictures"));

    if (ywFileDetailDialog *image = details(window, QStringLiteral("a.jpg"))) {
        ok &= save(window, out, "details-01-image");
        QTest::mouseDClick(image->form()->iconLabel, Qt::LeftButton);
        YFullScreenImageViewer *viewer = image->viewer();
        // The viewer must have reached the original picture before it is saved; a null viewer
        // fails the step without waiting.
        ok &= viewer && QTest::qWaitFor([&] { return viewer->shownClass() == YFullScreenImageViewer::OriginalClass; },
                                        20000);
        if (viewer) {
            ok &= save(viewer, out, "details-04-viewer");
            viewer->escapePressed();
        }
        // Run directly, and settled, before notes.txt is opened: details() takes whatever dialog
        // the window still holds.
        image->on_pushButton_clicked();
        settle();
    } else {
        ok = false;
    }

    if (ywFileDetailDialog *document = details(window, QStringLiteral("notes.txt"))) {
        ok &= save(window, out, "details-02-document");
        // Share, from the details: the share window with the link the service made.
        QTableView *revisions = document->form()->tableView;
        // The buttons are a widget set on column 3 of the first row; without one, share stays
        // null, nothing is clicked and the wait below runs out.
        QWidget *buttons = revisions->indexWidget(revisions->model()->index(0, 3, revisions->rootIndex()));
        QPushButton *share = buttons ? buttons->findChild<QPushButton *>(QStringLiteral("shareButton")) : nullptr;
        if (share)
            QTest::mouseClick(share, Qt::LeftButton);
        ok &= QTest::qWaitFor(
            [&] { return window->shareDialog() && window->shareDialog()->form()->copyButton->isVisible(); }, 20000);
        ok &= save(window, out, "details-03-share");
    } else {
        ok = false;
    }

    // The world goes first, while the image loader and the stub are still there for its objects.
    delete world;
    ImageLoader::releaseGlobal();
    Yftp::stub::shutdown();
    return ok ? 0 : 1;
}
