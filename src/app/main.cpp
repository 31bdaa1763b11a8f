#include "autosetup.h"
#include "backupsetup.h"
#include "count.h"
#include "programentry.h"
#include "qtsingleapplication.h"
#include "setupprompts.h"

#include <QDebug>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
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

    if (argc == 3) {
        if (app.instanceRunning()) {
            qDebug("an instance of the application is already running");
            return 35;
        }
        if (std::strcmp(argv[1], "--autosetup") == 0) {
            const QByteArray configuration = take_autosetup_configuration(argv[2]);
            // The set-up's backup step enters the folders into the client's own
            // databases, so that the client backs them up when it next starts.
            installBackupSetupService();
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

    // The application object and its start-up sequence take over here; until
    // then the running instance reports what later starts ask of it.
    QObject::connect(&app, &QtSingleApplication::messageReceived,
                     [](const QString &message) { qInfo().noquote() << "Message received:" << message; });
    QObject::connect(&app, &QtSingleApplication::external_quit_called, &app, &QCoreApplication::quit);
    return app.exec();
}
