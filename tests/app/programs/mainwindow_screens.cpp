// Opens the main window the way a second start of the program does, over the
// application object's own models and window manager, and saves what the
// display shows of it as PNG files:
//
//   mainwindow-screens <output folder>
//
// Run by scripts/screenshots.sh on a virtual display.

#include "screenshot.h"
#include "applicationstate.h"
#include "downloadmodel.h"
#include "mountpointmodel.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "ydialog.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywmainwbutton.h"
#include "ywsettings.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <cstdio>

namespace {

using screens::save;
using screens::settle;

// Builds a backup folder entry by hand, with no backup behind it. The name is the last part of the
// path: /home/u/Documents gives Documents. Each call below passes a different id.
Mountpoint folder(int id, const QString &path, Mountpoint::StatusName status)
{
    Mountpoint mp(QDir(path).dirName(), path, Mountpoint::BackupFolder);
    mp.id = id;
    mp.exists = true;
    mp.status = status;
    mp.noSchedule = true;
    return mp;
}

} // namespace

// The figures in the pictures are put into the models from here, so the set-up calls that make the
// models come first. Returns 2 without an output folder, 1 when the window does not open or a
// picture fails, 0 otherwise.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: mainwindow-screens <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    Yelvo::ApplicationState state;
    YWSettings *settings = YWSettings::instance();
    settings->setUname(QStringLiteral("demo@example.com"));
    settings->setDevName(QStringLiteral("demo-pc"));
    settings->setStartupMode(StartupMode::Done);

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
    // Called as if the folder had just been accepted; the default Error stands for no error.
    world->mountpointModel()->added(folder(1, QDir::home().filePath(QStringLiteral("Documents")), Mountpoint::AllGood),
                                    Error());
    Mountpoint pictures = folder(2, QDir::home().filePath(QStringLiteral("Pictures")), Mountpoint::Uploading);
    // 12 of 40 files and 3,400,000 of 9,800,000 bytes are done; the upload signal emitted further
    // down repeats these figures, so that the two agree.
    pictures.uploadErrors.counts[Mountpoint::ScanStatusCount] = Count(120, 96000000);
    pictures.uploadErrors.counts[Mountpoint::UploadTotalCount] = Count(40, 9800000);
    pictures.uploadErrors.counts[Mountpoint::UploadDoneCount] = Count(12, 3400000);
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
    ok &= save(window, out, "main-01-backup");

    // An upload and a download running: both footers, the Transfers page.
    const char *names[] = {"beach.jpg", "report.pdf", "budget.ods", "notes.txt", "holiday.mov", "scan-0042.png"};
    // Ids run from 1 to 6, sizes from 1 to 6 million bytes. The first three upload, with size / (i
    // + 2) done: 500000 of 1000000, 666666 of 2000000, 750000 of 3000000; the others stay queued.
    // Each is added before its status and progress, which refer to it by id.
    for (int i = 0; i < 6; ++i) {
        UploadData d;
        d.id = i + 1;
        d.name = QString::fromLatin1(names[i]);
        d.path = QDir::home().filePath(QStringLiteral("Pictures/") + d.name);
        d.size = 1000000LL * (i + 1);
        world->uploadModel()->add(d);
        world->uploadModel()->updatedStatus(d.id, i < 3 ? UploadData::Uploading : UploadData::Queued);
        if (i < 3)
            world->uploadModel()->updatedProgress(d.id, d.size / (i + 2), d.size);
    }
    // The totals reach the window as signals of the models, emitted by hand because no real
    // transfer is there to send them.
    emit world->uploadModel()->uploadProgress(Count(12, 3400000), Count(40, 9800000), 420000);
    emit world->downloadModel()->downloadProgress(Count(1, 250000), Count(3, 900000), 0);
    QTest::mouseClick(window->navigationButtons().at(ywGui::TransfersPage)->iconPart(), Qt::LeftButton);
    ok &= save(window, out, "main-02-transfers");

    // Closed with Ctrl+W; uploads refused for a full account; opened again.
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    // The close is worked off before the errors come in, so that they meet a closed window; the
    // dialog is looked for only after the next opening.
    settle();
    for (int id = 1; id <= 7; ++id) {
        UploadErrorManager::UploadError e;
        e.id = id;
        e.error = Error(Error::CapacityError, QStringLiteral("full"));
        world->uploadErrorModel()->addErrorUpload(e);
    }
    world->message_received(QStringLiteral("openapp"));
    settle();
    // No pointer to the dialog is at hand, so the visible top-level widgets are searched for a
    // YDialog. Finding none leaves ok as it was.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<YDialog *>(w) && w->isVisible())
            ok &= save(w, out, "main-03-account-full");

    // The world was made without a parent, so it is deleted here, while the application and the
    // state still exist.
    delete world;
    return ok ? 0 : 1;
}
