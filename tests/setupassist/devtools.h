#pragma once

// The browser of the sign-in tests: headless Chromium, started through an
// xdg-open stand-in on the test's PATH, driven over its DevTools protocol.

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <signal.h>

// One DevTools connection to a page.
class DevTools
{
public:
    bool open(const QUrl &url)
    {
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString &text) { messages << QJsonDocument::fromJson(text.toUtf8()).object(); });
        socket.open(url);
        return connected.wait(10000);
    }

    // Sends one command and waits for its answer.
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        const int id = ++last;
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}}).toJson(QJsonDocument::Compact)));
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000) {
            for (int i = 0; i < messages.size(); ++i)
                if (messages.at(i).value("id").toInt() == id)
                    return messages.takeAt(i).value("result").toObject();
            QSignalSpy more(&socket, &QWebSocket::textMessageReceived);
            more.wait(200);
        }
        return {};
    }

    QVariant evaluate(const QString &expression)
    {
        return call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}})
            .value("result")
            .toObject()
            .value("value")
            .toVariant();
    }

    bool screenshot(const QString &path)
    {
        const QByteArray png =
            QByteArray::fromBase64(call("Page.captureScreenshot", {{"format", "png"}}).value("data").toString().toLatin1());
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return !png.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(png) == png.size();
    }

    QWebSocket socket;
    QList<QJsonObject> messages;
    int last = 0;
};

// The desktop's part: the offscreen platform the tests run on opens no
// documents itself, so this hands them to xdg-open as the desktop platforms do.
class XdgOpen : public QObject
{
    Q_OBJECT
public slots:
    void open(const QUrl &url) { QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString()}); }
};


// Writes the xdg-open stand-in into <dir>/bin, puts it first on PATH and
// hands the documents the window opens to it. The system browser is whatever
// xdg-open starts: here headless Chromium with a DevTools port. Chromium's
// sandbox cannot start as root (CI runs as root), so the stand-in switches it
// off there; the program itself never does. Its temporary folder is the
// test's own, whatever the program that opens the page has: Chromium's
// socket path there must stay short.
inline bool install_browser_opener(const QString &dir)
{
    static XdgOpen desktop;
    const QString bin = dir + QStringLiteral("/bin");
    if (!QDir().mkpath(bin))
        return false;
    QFile opener(bin + QStringLiteral("/xdg-open"));
    if (!opener.open(QIODevice::WriteOnly))
        return false;
    opener.write(QStringLiteral("#!/bin/sh\n"
                                "extra=\n"
                                "[ \"$(id -u)\" = 0 ] && extra=--no-sandbox\n"
                                "TMPDIR='%1' chromium --headless=new $extra --disable-gpu --no-first-run "
                                "--no-default-browser-check --window-size=900,700 --remote-debugging-port=0 "
                                "--user-data-dir='%1/profile' \"$1\" > '%1/chromium.log' 2>&1 &\n"
                                "echo $! >> '%1/chromium.pid'\n")
                     .arg(dir)
                     .toUtf8());
    opener.close();
    if (!opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    qputenv("PATH", bin.toUtf8() + ':' + qgetenv("PATH"));
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "open");
    return true;
}

inline void stop_browser(const QString &dir)
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QFile pid(dir + QStringLiteral("/chromium.pid"));
    if (!pid.open(QIODevice::ReadOnly))
        return;
    // Every browser the stand-in started.
    for (const QByteArray &line : pid.readAll().split('\n')) {
        const qint64 browser = line.trimmed().toLongLong();
        if (browser > 0)
            ::kill(pid_t(browser), SIGTERM);
    }
}

// The DevTools address of the first page of the browser xdg-open started.
inline QUrl browser_page(const QString &dir)
{
    const QString activePort = dir + QStringLiteral("/profile/DevToolsActivePort");
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000) {
        QFile file(activePort);
        if (file.open(QIODevice::ReadOnly)) {
            const int port = file.readLine().trimmed().toInt();
            if (port > 0) {
                QNetworkAccessManager network;
                QNetworkReply *reply =
                    network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port))));
                QSignalSpy done(reply, &QNetworkReply::finished);
                done.wait(5000);
                const QJsonArray targets = QJsonDocument::fromJson(reply->readAll()).array();
                reply->deleteLater();
                for (const QJsonValue &t : targets)
                    if (t.toObject().value("type").toString() == QLatin1String("page"))
                        return QUrl(t.toObject().value("webSocketDebuggerUrl").toString());
            }
        }
        QTest::qWait(100);
    }
    return QUrl();
}

