#include "allocatorlimits.h"
#include "autosetup.h"
#include "backupsetup.h"
#include "count.h"
#include "enginesync.h"
#include "logging.h"
#include "processexit.h"
#include "programentry.h"
#include "qtsingleapplication.h"
#include "servicethread.h"
#include "setupprompts.h"
#include "yelvoworld.h"

#include <QDebug>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    allocatorlimits::boundFreedMemory();
    if (autosetup_is_running())
        return 0;

    install_crash_filter();

    if (readDesktopScaling()) {
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    }

    QtSingleApplication app(argc, argv, true);
    app.setApplicationVersion(QStringLiteral("3.2.98.1071"));
    app.setQuitOnLastWindowClosed(false);
    register_core_meta_types();
    crash_when_asked();

    // `yelvo --confirm-deletions sync|backup`: the running client holds
    // deletions back as too many at once; it is told to go on, and nothing
    // else starts.
    if (argc == 3 && std::strcmp(argv[1], "--confirm-deletions") == 0) {
        if (!app.instanceRunning()) {
            std::fputs("The client is not running: start it, and confirm the deletions it holds back then\n", stderr);
            return 2;
        }
        const QString message = QLatin1String(kConfirmDeletionsMessage) + QLatin1Char(' ')
            + QString::fromLocal8Bit(argv[2]);
        if (!app.sendMessage(message, 5000)) {
            std::fputs("The running client did not take the confirmation\n", stderr);
            return 1;
        }
        return 0;
    }

    if (argc == 3) {
        if (app.instanceRunning()) {
            qDebug("an instance of the application is already running");
            return 35;
        }
        if (std::strcmp(argv[1], "--autosetup") == 0) {
            const QByteArray configuration = take_autosetup_configuration(argv[2]);
            // The set-up's backup step enters the folders into the client's own
            // databases, so that the client backs them up when it next starts;
            // its sync step prepares the sync folder for the sync engine.
            installBackupSetupService();
            appservices::installSyncSetupService();
            install_setup_prompts();
            autosetup setup;
            const int started = setup.start(configuration);
            if (started != 0)
                return started;
            qDebug("starting autosetup eventloop");
            return app.exec();
        }
    }

    if (app.instanceRunning()) {
        app.sendMessage(QStringLiteral("Show yourself!"), 5000);
        std::fputs("Warning : Cannot launch already existing application. Asking to raise running "
                   "application's window\n",
                   stderr);
        return 0;
    }

    int result = 0;
    {
        YelvoWorld world(nullptr);
        QObject::connect(&app, SIGNAL(messageReceived(QString)), &world, SLOT(message_received(QString)));
        QObject::connect(&app, SIGNAL(external_quit_called()), &world, SLOT(external_quit_called()));
        world.start();
        result = app.exec();
        // The stores are written and closed as the application object goes;
        // its large in-memory tables are left to the exit.
        mark_process_ending();
    }
    // Every thread of the process ends before the application object goes.
    // One that does not (stopAll logged which) would still run while the
    // program's statics are destroyed: leave at once, as a failed stop.
    if (!ServiceThread::stopAll(5000)) {
        YLOG_ERROR(log4cxx::Logger::getLogger("MAIN"), "Threads still running at exit (%1); leaving without clean-up",
                   ServiceThread::running().join(QStringLiteral(", ")));
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(result != 0 ? result : 1);
    }
    return result;
}
