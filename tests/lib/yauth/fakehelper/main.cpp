// A stand-in for the setup helper program in tests: it speaks the link's
// frames with the client and relays them to the test over a control
// connection, so that the test plays the helper's part frame by frame.
//
//   fakesetuphelper <port>
//
// Environment: FAKE_HELPER_CONTROL_PORT, the test's control server on
// 127.0.0.1; FAKE_HELPER_MODE: "normal" (sends the secret first), "nosecret"
// (sends none), "wrongsecret". Control frames from the test: 9005 connect to
// the client, 9001 exit with the status in the payload, 9002 crash, 9003
// write the payload to standard error, 9006 send the payload's bytes to the
// client as they are; every other frame goes to the client. To the test:
// 9100 {"port", "args", "secretSeen"} at start, 9101 when the client closed
// the link, and every frame of the client as it came.

#include "login_ipc.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 1;
    bool ok = false;
    const quint16 port = static_cast<quint16>(args.at(1).toInt(&ok));
    if (!ok)
        return 2;
    const QByteArray secret = qgetenv("YELVO_SETUP_SECRET");
    const QByteArray mode = qgetenv("FAKE_HELPER_MODE");

    QTcpSocket control;
    control.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(qEnvironmentVariableIntValue("FAKE_HELPER_CONTROL_PORT")));
    if (!control.waitForConnected(5000))
        return 3;
    login_ipc::writer toTest(&control);
    login_ipc::reader fromTest;
    toTest.write(static_cast<login_ipc::message_type>(9100),
                 QJsonDocument(QJsonObject{{QStringLiteral("port"), port},
                                           {QStringLiteral("args"), QJsonArray::fromStringList(args)},
                                           {QStringLiteral("secretSeen"), !secret.isEmpty()}})
                     .toJson());

    QTcpSocket client;
    login_ipc::writer toClient(&client);
    login_ipc::reader fromClient;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] {
        fromClient.read(client.readAll(), [&](qint64 type, QByteArray payload) {
            toTest.write(type, payload);
        });
    });
    QObject::connect(&client, &QTcpSocket::disconnected,
                     [&] { toTest.write(static_cast<login_ipc::message_type>(9101), "{}"); });
    QObject::connect(&control, &QTcpSocket::disconnected, [] { std::exit(4); });
    QObject::connect(&control, &QTcpSocket::readyRead, [&] {
        fromTest.read(control.readAll(), [&](qint64 type, QByteArray payload) {
            switch (static_cast<int>(type)) {
            case 9001:
                control.flush();
                std::exit(payload.toInt());
            case 9002:
                std::abort();
            case 9003:
                std::fputs(payload.constData(), stderr);
                std::fflush(stderr);
                break;
            case 9005:
                client.connectToHost(QStringLiteral("127.0.0.1"), port);
                if (!client.waitForConnected(5000)) {
                    toTest.write(static_cast<login_ipc::message_type>(9101), "{}");
                    break;
                }
                if (mode == "wrongsecret")
                    toClient.write(login_ipc::helper_hello, R"({"secret": "0000"})");
                else if (mode != "nosecret")
                    // "widekind": the right secret under a kind whose low 32 bits are the hello's.
                    toClient.write((mode == "widekind" ? (qint64(1) << 32) : 0) + login_ipc::helper_hello,
                                   QJsonDocument(QJsonObject{{QStringLiteral("secret"), QString::fromLatin1(secret)}})
                                       .toJson());
                break;
            case 9006:
                client.write(payload);
                break;
            default:
                toClient.write(type, payload);
                break;
            }
        });
    });
    return app.exec();
}
