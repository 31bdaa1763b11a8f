// Runs the real setup helper program as the client does (loopback link,
// one-time secret, settings and sign-in configuration) on a display, and saves
// what the display shows as PNGs:
//
//   setupassist-link-screens <setupassist program> <output folder>
//
// Meant for a virtual display (scripts/screenshots.sh): the welcome page, then
// the page after a successful sign-in answer.

#include "identityobj.h"
#include "login_ipc.h"
#include "openidcconfig.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

// Waits by running the event loop instead of sleeping, so that data queued on the socket is really
// sent meanwhile.
void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Waits for the helper to draw, then saves the top left 720 by 620 pixels of the screen. Returns
// false if the grab or the write fails, for example when the folder does not exist.
bool save(const QString &folder, const QString &name)
{
    settle(800);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    // Window 0 stands for the whole screen, which is needed because the window belongs to another
    // process.
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 720, 620);
    const bool ok = !shot.isNull() && shot.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), shot.width(), shot.height());
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    // Made before the count is checked, because Qt removes the options it handles itself from argc
    // and argv.
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: setupassist-link-screens <setupassist> <output folder>\n");
        return 2;
    }
    QTcpServer server;
    // Port 0 lets the system pick a free port, which the helper is given as its only argument.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Passed through the environment, so it does not show on the command line.
    environment.insert(QStringLiteral("YELVO_SETUP_SECRET"), QStringLiteral("screens"));
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QString::fromLocal8Bit(argv[1]), {QString::number(server.serverPort())});
    if (!helper.waitForStarted(5000) || !server.waitForNewConnection(15000)) {
        std::fprintf(stderr, "the helper did not connect\n");
        return 1;
    }
    QTcpSocket *socket = server.nextPendingConnection();
    login_ipc::writer writer(socket);
    writer.write(login_ipc::app_config,
                 QJsonDocument(QJsonObject{{"whitelabel_shortname", "Yelvocloud"},
                                           {"whitelabel_syncfolder_name", "Yelvocloud"},
                                           {"whitelabel_link_color", "#295FC7"},
                                           {"settings_language", "en"},
                                           {"settings_local_device_name", "Work laptop"},
                                           {"settings_initialsetup", true}})
                     .toJson());
    // Filled in by hand and marked as loaded, so no identity provider has to be asked.
    yauth::openidcconfig cfg;
    cfg.callback = QStringLiteral("/callback");
    cfg.clientid = QStringLiteral("desktop");
    cfg.loaded = true;
    cfg.identity = std::make_shared<yauth::identityobj>();
    cfg.identity->authorization_endpoint = QStringLiteral("http://127.0.0.1:9/authorize");
    cfg.identity->response_types_supported = QStringList{QStringLiteral("code")};
    writer.write(login_ipc::openid_config, cfg.to_json());
    const QString out = QString::fromLocal8Bit(argv[2]);
    // The messages written so far leave during the wait inside save().
    bool ok = save(out, QStringLiteral("program-01-welcome"));
    // A made-up answer takes the place of a real sign-in and brings up the second page.
    writer.write(login_ipc::login_response,
                 R"({"error": {"type": 0, "message": ""}, "url": "", "devices": ["Work laptop"]})");
    // &= still calls save() after a failed first picture, so both are tried.
    ok &= save(out, QStringLiteral("program-02-signed-in"));
    // Stops the helper and waits for its end, so that the QProcess is not destroyed while it is
    // running.
    helper.kill();
    helper.waitForFinished(5000);
    return ok ? 0 : 1;
}
