// Shows the setup window's pages one after the other, driven as the set-up
// link drives it, and saves what the display shows of each as a PNG:
//
//   setupassist-screens <output folder>
//
// Meant for a virtual display (scripts/screenshots.sh). The default folders
// are the user's XDG folders, so the caller points HOME at folders with files.

#include "defaultfolderwidget.h"
#include "setupdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Polls the event loop until at least `ms` have passed, so queued work, repaints and timers run
// meanwhile. Each round spends at most about 20 ms on events, which keeps the overrun small.
void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Grabs the window from the screen instead of rendering the widget, so the shot holds what the
// display really shows. That is why the window is raised first and given 400 ms to paint. A null
// grab and a failed write both give false, with a FAILED line naming the path.
bool save(SetupDialog &window, const QString &folder, const QString &name)
{
    window.raise();
    window.activateWindow();
    settle(400);
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool ok = !shot.isNull() && shot.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), shot.width(), shot.height());
    return ok;
}

// The caller owns the window, which is already shown. Each block in main lets its window go at the
// closing brace, before the next one opens, so two never overlap in a grab.
std::unique_ptr<SetupDialog> open(bool initialsetup, const QString &brand = QStringLiteral("Yelvocloud"))
{
    auto settings = std::make_shared<app_settings>();
    settings->whitelabel_shortname = brand;
    settings->whitelabel_syncfolder_name = brand;
    settings->whitelabel_link_color = QStringLiteral("#45aa3c");
    settings->settings_sync_folder_location = QDir::homePath() + QLatin1Char('/') + brand;
    settings->settings_local_device_name = QStringLiteral("work-laptop");
    settings->settings_initialsetup = initialsetup;
    auto window = std::make_unique<SetupDialog>(settings);
    // Only prints the code: the window's end is left to its owner, so a finished set-up can still
    // be grabbed.
    window->finish_callback = [](Error e) { std::printf("finished: %d\n", e.code()); };
    window->show();
    return window;
}

// Looks up by object name and gives null when nothing matches. The callers use the result
// unchecked, so the names in main must stay those of the dialog's widgets.
QPushButton *button(SetupDialog &w, const char *name)
{
    return w.findChild<QPushButton *>(QLatin1String(name));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: setupassist-screens <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    // `&=` on the results still calls save every time, so one failed shot does not keep the later
    // pages from being saved.
    bool ok = true;

    {
        auto w = open(true);
        ok &= save(*w, out, "setup-01-welcome");
        button(*w, "pushButton")->click();
        ok &= save(*w, out, "setup-02-waiting-for-login");
        // No client is connected here: main itself calls the dialog's response methods, in the
        // order a client's answers would come.
        w->login_response(Error(), QString(), {QStringLiteral("Work-Laptop")});
        ok &= save(*w, out, "setup-03-backup-info");
        button(*w, "pushButton_4")->click();
        // Waits for the background counts so that the shot shows sizes and not the calculating
        // text. Each row gets up to 500 rounds of 10 ms, about 5 seconds; after that the shot is
        // taken anyway.
        for (defaultfolderwidget *row : w->folder_rows())
            for (int i = 0; i < 500 && !row->counted(); ++i)
                settle(10);
        ok &= save(*w, out, "setup-04-device-and-folders");
        w->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QStringLiteral("pc"));
        button(*w, "pushButton_5")->click();
        ok &= save(*w, out, "setup-05-device-name-refused");
        // Replaces the refused name before the button is pressed again, since the capacity refusal
        // on the next shot has to come from the answer and not from the name.
        w->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QStringLiteral("work-laptop"));
        button(*w, "pushButton_5")->click();
        w->device_created(Error(Error::CapacityError, QString()));
        ok &= save(*w, out, "setup-06-device-refused-capacity");
        // The same button is pressed once more after the refusal, and this time the answer is a
        // success, which leads on to the folders.
        button(*w, "pushButton_5")->click();
        w->device_created(Error());
        ok &= save(*w, out, "setup-07-adding-folders");
        w->added_backup_folders(Error());
        ok &= save(*w, out, "setup-08-sync-info");
        button(*w, "pushButton_6")->click();
        ok &= save(*w, out, "setup-09-sync");
        w->findChild<QCheckBox *>(QStringLiteral("checkBox"))->setChecked(false);
        ok &= save(*w, out, "setup-10-sync-off");
        // Sync is switched back on before the last button, so the error that follows belongs to a
        // set-up with a sync folder.
        w->findChild<QCheckBox *>(QStringLiteral("checkBox"))->setChecked(true);
        button(*w, "pushButton_2")->click();
        w->setup_sync(Error(Error::PermissionDenied, QStringLiteral("The folder could not be made")));
        ok &= save(*w, out, "setup-11-sync-error");
    }
    {
        auto w = open(false);
        ok &= save(*w, out, "setup-12-reauthorize");
        button(*w, "reauthbutton")->click();
        w->login_response(Error(Error::ReadPaymentLock, QString()), QStringLiteral("https://www.yelvocloud.com/pay"),
                          {});
        ok &= save(*w, out, "setup-13-reauthorize-locked");
    }
    {
        auto w = open(true);
        w->show_error(Error());
        ok &= save(*w, out, "setup-14-auto-setup-finished");
    }
    {
        // A brand with a space goes into the short name, the sync folder's name and its location
        // alike, here "Marvona Sky" below the home folder.
        auto w = open(true, QStringLiteral("Marvona Sky"));
        ok &= save(*w, out, "setup-15-welcome-partner-brand");
    }
    // 0 means every page was saved, 1 that at least one was not; 2 above is kept for a missing
    // argument.
    return ok ? 0 : 1;
}
