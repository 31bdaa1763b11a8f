// A listener on the file-manager link's socket for tests that run it as
// another user: it accepts every connection, counts what arrives and, when
// its standard input closes, prints "connections <n> bytes <m>".
#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString name = QFile::decodeName(argv[1]) + QStringLiteral("/yshxt-0956579513.p");
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    QLocalServer::removeServer(name);
    if (!server.listen(name)) {
        std::printf("cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    int connections = 0;
    qint64 bytes = 0;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        while (QLocalSocket *s = server.nextPendingConnection()) {
            ++connections;
            QObject::connect(s, &QLocalSocket::readyRead, [&bytes, s] { bytes += s->readAll().size(); });
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            std::printf("connections %d bytes %lld\n", connections, static_cast<long long>(bytes));
            std::fflush(stdout);
            app.quit();
        }
    });
    std::printf("listening %d\n", int(::geteuid()));
    std::fflush(stdout);
    return app.exec();
}
