#pragma once

// What the tests of the main window's pages over the application's own
// wiring share: a set-up client of alice's "PC" against the in-process
// service emulator, the application's factory without a push connection,
// the main window as a person opens it, and the backup's start and stop.

#include "appservices.h"
#include "backupsetup.h"
#include "emulator.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "ywgui.h"
#include "ywsettings.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

namespace pagewiring {

class QuietNote : public appservices::NotificationClient
{
};

// Everything as the application makes it, but no push connection.
class Factory : public appservices::Factory
{
public:
    std::shared_ptr<appservices::NotificationClient> notificationClient(const QString &, const QString &, bool) override
    {
        return std::make_shared<QuietNote>();
    }
};

// The settings of a client set up for alice's "PC", the device on the
// service, and a fresh backup installation without folders.
inline bool prepareInstallation(yemu::Emulator *emulator, int timeoutMs)
{
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    s->setDevName(QStringLiteral("PC"));
    s->setupCompleted();
    s->setPaused(false);
    s->setStartupMode(StartupMode::Done);
    if (!QDir().mkpath(s->appDir() + QStringLiteral("/db")))
        return false;
    emulator->withStore([](yemu::Store &store) {
        yemu::Node n;
        store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                           QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
    });
    BackupSetup setup(QStringLiteral("PC"), s->appDir() + QStringLiteral("/db"));
    QSignalSpy setUp(&setup, &BackupSetup::completed);
    setup.start({});
    return QTest::qWaitFor([&] { return setUp.count() == 1; }, timeoutMs);
}

// Starts the application's backup; the error when it does not start in time.
inline QString startBackup(YelvoWorld *world, int timeoutMs)
{
    bool answered = false;
    Error error;
    world->backupControl()->start([&](Error e) {
        error = e;
        answered = true;
    });
    if (!QTest::qWaitFor([&] { return answered; }, timeoutMs))
        return QStringLiteral("the backup did not start in time");
    return error.code() == 0 ? QString() : QStringLiteral("the backup did not start: %1").arg(error.message());
}

// Stops a running backup and deletes the application object; false when
// the backup did not stop in time.
inline bool stopAndDelete(YelvoWorld *&world, int timeoutMs)
{
    bool stopped = true;
    if (world && world->backupControl() && world->backupControl()->is_running()) {
        stopped = false;
        world->backupControl()->stop([&](Error) { stopped = true; });
        stopped = QTest::qWaitFor([&] { return stopped; }, timeoutMs);
    }
    delete world;
    world = nullptr;
    return stopped;
}

// The main window, shown as a person opens it.
inline ywGui *mainWindow(YelvoWorld *world)
{
    world->windowManager()->showMainWindow();
    auto *wm = qobject_cast<WindowManager *>(world->windowManager());
    return wm ? wm->mainWindow() : nullptr;
}

} // namespace pagewiring
