#pragma once

#include "emulator.h"
#include "loopbackserver.h"
#include "tlssetup.h"
#include "ywsettings.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// A running emulator below a temporary folder, with its CA trusted the way
// the client trusts its own bundle (verification stays on).
struct EmulatorFixture
{
    QTemporaryDir dir;
    std::unique_ptr<yemu::Emulator> emulator;

    bool start(yemu::Options options = yemu::Options())
    {
        if (!dir.isValid())
            return false;
        if (options.dataDir.isEmpty())
            options.dataDir = dir.path() + QStringLiteral("/data");
        emulator = std::make_unique<yemu::Emulator>(options);
        QString why;
        if (!emulator->start(&why)) {
            qWarning("emulator: %s", qPrintable(why));
            return false;
        }
        if (!trustEmulator())
            return false;
        return emulator->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password"));
    }

    // The client's root-bundle setting names the emulator's CA, as the
    // settings line says; the client's TLS set-up reads it.
    bool trustEmulator()
    {
        YWSettings::instance()->setRootBundleFile(emulator->caCertificatePath());
        return Yftp::setup_tls();
    }
};

// A plain HTTP exchange with the emulator, as curl would do it.
struct Exchange
{
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QHash<QByteArray, QByteArray> headers;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

inline Exchange exchange(const QByteArray &method, const QUrl &url, const QByteArray &body = QByteArray(),
                         const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    for (const auto &h : headers)
        request.setRawHeader(h.first, h.second);
    if (!body.isEmpty() && !request.hasRawHeader("Content-Type"))
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply *reply = nam.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    Exchange out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.error = reply->error();
    for (const auto &pair : reply->rawHeaderPairs())
        out.headers.insert(pair.first.toLower(), pair.second);
    delete reply;
    return out;
}

inline QPair<QByteArray, QByteArray> bearer(const QString &token)
{
    return qMakePair(QByteArray("Authorization"), "Bearer " + token.toLatin1());
}

// The status of a request sent byte for byte, with a target that no client
// library would normalise first (dot segments, encoded slashes).
inline int rawStatus(quint16 port, const QByteArray &method, const QByteArray &target, const QString &token)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toLatin1()
                 + "\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
    QByteArray answer;
    for (int i = 0; i < 100 && !answer.contains("\r\n"); ++i) {
        if (!socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState)
            break;
        answer += socket.readAll();
    }
    const QList<QByteArray> words = answer.left(answer.indexOf("\r\n")).split(' ');
    return words.size() >= 2 ? words.at(1).toInt() : -1;
}
