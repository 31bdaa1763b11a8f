// The sign-in in a real browser: the client's set-up link, the helper's link
// and window, and headless Chromium started through an xdg-open stand-in and
// driven over its DevTools protocol, against the service emulator's sign-in
// page. The browser lands on the helper's callback server; the client's
// token request with the S256 verifier succeeds. A forged state and a
// replayed callback get their pages in the browser and send nothing.

#include "login.h"
#include "openidcconfig.h"
#include "rpc.h"
#include "setupdialog.h"
#include "signinservices.h"

#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <signal.h>

namespace {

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

} // namespace

class TestSetupBrowser : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<yemu::Emulator> emulator;
    qint64 browserPid = 0;
    XdgOpen desktop;

    // The browser's DevTools address of its first page.
    QUrl pageSocket()
    {
        const QString activePort = dir.path() + QStringLiteral("/profile/DevToolsActivePort");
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

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
        qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>();
        QVERIFY(dir.isValid());
        QVERIFY(start_signin_services(dir.path(), &emulator));
        // The system browser is whatever xdg-open starts: here headless
        // Chromium with a DevTools port. Chromium's sandbox cannot start as
        // root (CI runs as root), so the stand-in switches it off there; the
        // program itself never does.
        const QString bin = dir.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        QFile opener(bin + QStringLiteral("/xdg-open"));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(QStringLiteral("#!/bin/sh\n"
                                    "extra=\n"
                                    "[ \"$(id -u)\" = 0 ] && extra=--no-sandbox\n"
                                    "chromium --headless=new $extra --disable-gpu --no-first-run "
                                    "--no-default-browser-check --window-size=900,700 --remote-debugging-port=0 "
                                    "--user-data-dir='%1/profile' \"$1\" > '%1/chromium.log' 2>&1 &\n"
                                    "echo $! > '%1/chromium.pid'\n")
                         .arg(dir.path())
                         .toUtf8());
        opener.close();
        QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", bin.toUtf8() + ':' + qgetenv("PATH"));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "open");
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QFile pid(dir.path() + QStringLiteral("/chromium.pid"));
        if (pid.open(QIODevice::ReadOnly)) {
            browserPid = pid.readAll().trimmed().toLongLong();
            if (browserPid > 0)
                ::kill(pid_t(browserPid), SIGTERM);
        }
        if (emulator)
            stop_signin_services();
    }

    void signInInChromium()
    {
        auto client = std::make_shared<login>();
        client->setHelperProgram(stand_in_helper(dir.path()));
        QList<Error> outcomes;
        QVERIFY(client->start_setup(QStringLiteral("CUST"), [&outcomes](Error e) { outcomes << e; }).code() == 0);
        const std::unique_ptr<rpc> link = take_link(dir.path());
        QVERIFY(link);
        QTRY_VERIFY_WITH_TIMEOUT(link->window() && link->window()->callback_server()->port() > 0, 15000);
        SetupDialog *w = link->window();
        QSignalSpy requests(w, &SetupDialog::login_request);

        // GET STARTED: the forwarding page goes to xdg-open, which starts the browser.
        w->findChild<QPushButton *>("pushButton")->click();
        const QUrl page = pageSocket();
        QVERIFY2(page.isValid(), "the browser's DevTools did not come up");
        DevTools browser;
        QVERIFY(browser.open(page));
        QTRY_VERIFY_WITH_TIMEOUT(browser.evaluate("!!document.querySelector('input[name=password]')").toBool(), 20000);
        QVERIFY(browser.evaluate("location.href").toString().startsWith(emulator->httpUrl().toString()));
        const QString shots = QStringLiteral(SCREENSHOT_DIR);
        QVERIFY(browser.screenshot(shots + QStringLiteral("/browser-signin.png")));

        browser.evaluate("document.querySelector('input[name=username]').value = 'alice';"
                         "document.querySelector('input[name=password]').value = 'alice-password';"
                         "document.querySelector('form').submit(); true");
        QTRY_COMPARE_WITH_TIMEOUT(browser.evaluate("document.title").toString(), QStringLiteral("Login successful"),
                                  20000);
        const QString landed = browser.evaluate("location.href").toString();
        QVERIFY(landed.startsWith(QStringLiteral("http://localhost:%1/callback?").arg(w->callback_server()->port())));
        QVERIFY(browser.screenshot(shots + QStringLiteral("/browser-login-successful.png")));
        QCOMPARE(requests.size(), 1);
        // The client's token request with the verifier succeeded.
        QTRY_COMPARE_WITH_TIMEOUT(w->current_page(), int(SetupDialog::BackupInfoPage), 20000);

        // The same address again is a replay; a forged state is not ours.
        browser.call("Page.navigate", {{"url", landed}});
        QTRY_COMPARE_WITH_TIMEOUT(browser.evaluate("document.title").toString(),
                                  QStringLiteral("Sign-in already completed"), 20000);
        QUrl forged(landed);
        forged.setQuery(QStringLiteral("code=stolen&state=forged"));
        browser.call("Page.navigate", {{"url", forged.toString()}});
        QTRY_COMPARE_WITH_TIMEOUT(browser.evaluate("document.title").toString(), QStringLiteral("Sign-in not recognised"),
                                  20000);
        QCOMPARE(requests.size(), 1);

        browser.call("Browser.close");
        w->finish_callback(Error());
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 15000);
        QCOMPARE(outcomes.first().code(), int(Error::NoError));
    }
};

QTEST_MAIN(TestSetupBrowser)
#include "tst_setupbrowser.moc"
