// A file manager as the extension's tests see it: it links the extension's
// core and uses it as an adapter does. It makes the four overlays on its
// main thread (the core makes the Qt core application there, the host has
// none), asks from four "file manager" threads (blocking) or from the main
// thread (without waiting), and sends commands. A test runs copies of it
// named like a file manager and drives it line by line:
//
//   ask <path>        -> "answer <path> <UWEX> <ms>" (one flag per overlay)
//   askasync <path>   -> "async <path> <state> <ms>" or "async <path> notasked"
//   route <path>      -> "route <path> sync|backup|none"
//   command <verb> <path>
//   state             -> "state connected=.. roots=.. listening=.. sent=.. ..."
//   quit
//
// A late answer that makes the file manager draw a path again prints
// "redraw <path>". In a process that is not an allowed file manager it
// prints "refused" and ends with status 3.
//
//   overlayhost --client <socket>   connects as a client, sends a ping and
//                                   prints "pong" or "closed".

#include "areamap.h"
#include "connectionstate.h"
#include "filesocket.h"
#include "overlays.h"
#include "shellnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QMutex>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace shellext;

namespace {

QMutex g_out;

void say(const QString &line)
{
    QMutexLocker lock(&g_out);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int runClient(const QString &socketName)
{
    int argc = 1;
    char name[] = "overlayhost";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QLocalSocket socket;
    socket.connectToServer(socketName);
    if (!socket.waitForConnected(3000)) {
        say(QStringLiteral("noconnect %1").arg(socket.errorString()));
        return 2;
    }
    socket.write(Filesocket::packet(net::Writer::encodePing()));
    socket.flush();
    QByteArray in;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 3000 && socket.state() == QLocalSocket::ConnectedState) {
        if (socket.waitForReadyRead(200))
            in += socket.readAll();
        if (in.size() > Filesocket::HeaderSize)
            break;
    }
    say(in.size() > Filesocket::HeaderSize ? QStringLiteral("pong") : QStringLiteral("closed"));
    return 0;
}

struct Host
{
    std::vector<std::unique_ptr<YShellOverlay>> overlays;
    std::vector<QThread *> threads; // the file manager's threads that ask
    std::vector<QObject *> workers;
    int next = 0;
};

QString flags(const std::vector<bool> &member)
{
    QString out;
    for (bool m : member)
        out += m ? QLatin1Char('1') : QLatin1Char('0');
    return out;
}

void handle(Host &host, const QString &line)
{
    const QString verb = line.section(QLatin1Char(' '), 0, 0);
    const QString rest = line.section(QLatin1Char(' '), 1);
    if (verb == QLatin1String("quit")) {
        std::fflush(stdout);
        std::_Exit(0);
    } else if (verb == QLatin1String("ask")) {
        QObject *worker = host.workers[size_t(host.next++ % int(host.workers.size()))];
        QMetaObject::invokeMethod(worker, [&host, rest] {
            QElapsedTimer timer;
            timer.start();
            std::vector<bool> member;
            for (auto &overlay : host.overlays)
                member.push_back(overlay->isMemberOf(rest));
            say(QStringLiteral("answer %1 %2 %3").arg(rest, flags(member)).arg(timer.elapsed()));
        });
    } else if (verb == QLatin1String("askasync")) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        auto said = std::make_shared<bool>(false);
        bool asked = false;
        for (auto &overlay : host.overlays) {
            asked = overlay->isMemberOfAsync(rest, [rest, timer, said](bool, int state) {
                if (*said)
                    return;
                *said = true;
                say(QStringLiteral("async %1 %2 %3").arg(rest).arg(state).arg(timer->elapsed()));
            }) || asked;
        }
        if (!asked)
            say(QStringLiteral("async %1 notasked").arg(rest));
    } else if (verb == QLatin1String("route")) {
        const YConnector::Route r = YConnector::route(rest);
        say(QStringLiteral("route %1 %2")
                .arg(rest, r == YConnector::AskedSync     ? QStringLiteral("sync")
                           : r == YConnector::AskedBackup ? QStringLiteral("backup")
                                                          : QStringLiteral("none")));
    } else if (verb == QLatin1String("command")) {
        YConnectionState::instance()->issueCommand(rest.section(QLatin1Char(' '), 0, 0),
                                                   rest.section(QLatin1Char(' '), 1));
    } else if (verb == QLatin1String("state")) {
        const YVentilator::Stats s = YVentilator::instance()->stats();
        say(QStringLiteral("state connected=%1 roots=%2 listening=%3 sent=%4 hits=%5 overdue=%6 redraws=%7 "
                           "pending=%8 refused=%9")
                .arg(int(YConnectionState::instance()->isConnected()))
                .arg(YAreaMap::instance()->root_count())
                .arg(int(s.listening))
                .arg(s.queriesSent)
                .arg(s.cacheHits)
                .arg(s.overdue)
                .arg(s.redraws)
                .arg(s.pending)
                .arg(s.refused));
    } else {
        say(QStringLiteral("unknown %1").arg(line));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--client")
        return runClient(QString::fromLocal8Bit(argv[2]));

    Host host;
    // As a file manager makes its overlay objects: on its main thread.
    for (auto create : {create_updated_overlay, create_working_overlay, create_error_overlay, create_excluded_overlay}) {
        std::unique_ptr<YShellOverlay> overlay = create();
        if (!overlay) {
            say(QStringLiteral("refused"));
            return 3;
        }
        host.overlays.push_back(std::move(overlay));
    }
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        say(QStringLiteral("noapp"));
        return 4;
    }
    auto *drawer = new QObject(app);
    YVentilator::set_redraw_handler(drawer, [](const QString &path) { say(QStringLiteral("redraw %1").arg(path)); });
    for (int i = 0; i < 4; ++i) {
        auto *thread = new QThread;
        auto *worker = new QObject;
        worker->moveToThread(thread);
        thread->start();
        host.threads.push_back(thread);
        host.workers.push_back(worker);
    }
    std::thread reader([app, &host] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromStdString(line).trimmed();
            QMetaObject::invokeMethod(app, [&host, text] { handle(host, text); });
        }
        QMetaObject::invokeMethod(app, [] {
            std::fflush(stdout);
            std::_Exit(0);
        });
    });
    reader.detach();
    say(QStringLiteral("ready"));
    // The host's own main loop (a GTK file manager runs GLib's, which Qt's
    // dispatcher on this thread shares).
    return app->exec();
}
