// Shows the windows of a stored file over a host the size of the main
// window, with pictures from the in-process emulator, and saves what the
// display shows of them as PNG files:
//
//   filedetails-screens <output folder>
//
// Run by scripts/screenshots.sh on a virtual display.

#include "../filedetailsfixture.h"

#include "filedetailsforms.h"
#include "imageloader.h"
#include "treemodel.h"
#include "yfullscreenimageviewer.h"
#include "ynetworkaccessmanager.h"
#include "ysharedfiledialog.h"
#include "ywfiledetaildialog.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <cstdio>

using namespace browsertest;

namespace {

// Gives layout, painting and short timers at least about 200 ms, in 20 rounds of 10 ms, with
// events handled in each.
void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(10);
    }
}

// Grabs the window from the screen instead of rendering the widget, so a dialog lying over the
// host is in the picture too. The window must therefore be visible on a display. An empty grab or
// a failed write prints FAILED and returns false.
bool save(QWidget *window, const QString &folder, const char *name)
{
    settle();
    const QString path = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    const bool ok = !shot.isNull() && shot.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), shot.width(), shot.height());
    return ok;
}

} // namespace

// Returns 2 without an output folder, 1 when seeding or a picture fails, and 0 otherwise.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: filedetails-screens <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    SeededAccount account;
    // seedPictures() adds a mountpoint to "Office PC", which startSeeded() creates, so the order
    // matters.
    if (!account.startSeeded() || !seedPictures(account)) {
        std::fprintf(stderr, "the emulator did not start\n");
        return 1;
    }
    YNetworkAccessManager network;
    bool ok = true;
    {
        treeModel model(&network, account.list("/alice"));
        const QModelIndex pc = model.index(rowOf(model, QModelIndex(), "Office PC"), 0);
        // The model is filled one level at a time: the children of a device must be inserted
        // before rowOf() can find "Pictures" among them.
        model.insertChildren(model.getItem(pc), account.list(model.getItem(pc)->rootPath()));
        const QModelIndex pictures = model.index(rowOf(model, pc, "Pictures"), 0, pc);
        model.insertChildren(model.getItem(pictures), account.list(model.getItem(pictures)->rootPath()));

        // Declared after the model, so it is destroyed first and takes its child dialogs along
        // while the model they point to still exists.
        QWidget host;
        host.setWindowTitle(QStringLiteral("Yelvocloud"));
        host.resize(645, 650);
        host.show();
        QTest::qWaitForWindowExposed(&host);

        const auto open = [&](const QString &name) {
            const QModelIndex at = model.index(rowOf(model, pictures, name), 0, pictures);
            auto *dialog = new ywFileDetailDialog(&model, at, model.getItem(at), host.size(), &host);
            // Plays the part of the main window: it lists the requested path, inserts the
            // revisions and only then tells the dialog to refresh. Connecting before show() means
            // a request made while showing is answered.
            QObject::connect(dialog, &ywFileDetailDialog::loadRevisions, dialog,
                             [&model, &account, dialog](QString path, QModelIndex index) {
                                 model.insertChildren(model.getItem(index), account.list(path));
                                 dialog->modelRefreshed(index);
                             });
            dialog->show();
            return dialog;
        };

        ywFileDetailDialog *image = open("a.jpg");
        // The table must be visible and the animation over, or the picture would catch a
        // half-opened dialog.
        QTest::qWaitFor([&] { return !image->isAnimating() && image->form()->tableView->isVisible(); }, 20000);
        ok &= save(&host, out, "details-01-image");

        QTest::mouseDClick(image->form()->iconLabel, Qt::LeftButton);
        YFullScreenImageViewer *viewer = image->viewer();
        // The null check comes first, so a double click that opened no viewer counts as a failure
        // without being dereferenced.
        ok &= viewer && QTest::qWaitFor([&] { return viewer->shownClass() == 3; }, 20000);
        if (viewer) {
            ok &= save(viewer, out, "details-04-viewer");
            viewer->escapePressed();
        }
        image->on_pushButton_clicked();
        settle();

        ywFileDetailDialog *document = open("notes.txt");
        QTest::qWaitFor([&] { return document->form()->tableView->isVisible(); }, 20000);
        ok &= save(&host, out, "details-02-document");
        document->on_pushButton_clicked();
        settle();

        const QString path = QStringLiteral("alice/Office PC/Pictures/a.jpg");
        auto *share = new YSharedFileDialog(QStringLiteral("a.jpg"), path, host.size(), &host);
        share->show();
        settle();
        // The reply is handed in directly, so the picture needs no share request to the emulator.
        share->gotShareReply(path, QStringLiteral("/s/7KmQ2xWp"), true, false);
        ok &= save(&host, out, "details-03-share");
    }
    // Runs after the block has destroyed the dialogs and the model, so none of them outlives the
    // loader or the stub.
    ImageLoader::releaseGlobal();
    Yftp::stub::shutdown();
    return ok ? 0 : 1;
}
