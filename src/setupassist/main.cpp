// The setup helper: started by the client with the port of its loopback
// link, shows the set-up wizard and reports every step to the client.

#include "logging.h"
#include "rpc.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QStringList>

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("MAIN");

} // namespace

int main(int argc, char *argv[])
{
    // Taken out first, before anything can start a process that inherits it.
    const QByteArray secret = rpc::take_secret();
#ifdef YELVO_SETUP_WEBENGINE
    // The embedded sign-in page shares the window's OpenGL contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
    QApplication app(argc, argv);
    // Standard error until the window adds its log file; the client reads it.
    init_logging(1, 0, QString(), LogLevel::Trace, LogToConsole);

    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        YLOG_WARN(logger, "Invalid arguments: [%1]", arguments.join(QLatin1Char(',')));
        return 1;
    }
    bool number = false;
    const int port = arguments.at(1).toInt(&number, 10);
    if (!number) {
        YLOG_WARN(logger, "Invalid argument: [%1]", arguments.join(QLatin1Char(',')));
        return 2;
    }
    YLOG_DEBUG(logger, "arguments: %1", arguments.join(QLatin1Char(' ')));

    // The brands' fonts, where this build ships them.
    for (const char *font : {":/kvistel_light", ":/kvistel_medium", ":/kvistel_bold", ":/marvona_sky_pebbles_caps",
                             ":/orbelia_1", ":/orbelia_2", ":/orbelia_3", ":/orbelia_4"}) {
        const QString path = QString::fromLatin1(font);
        if (QFile::exists(path))
            QFontDatabase::addApplicationFont(path);
    }

    auto link = std::make_shared<rpc>(quint16(port & 0xffff), secret);
    if (!link->connect_to_server()) {
        YLOG_WARN(logger, "unable to connect to rpc server");
        return 1;
    }
    // Without a window nothing could end the process once the client is gone.
    QObject::connect(link.get(), &rpc::link_lost, &app, [&link] {
        if (!link->window())
            QCoreApplication::exit(1);
    });
    return app.exec();
}
