// The sign-in in the window's embedded page: "GET STARTED" pressed before a
// usable configuration came waits for it; the first configuration is not
// loaded, so the window asks again (666); the loaded one opens the emulator's
// sign-in page inside the window, the test fills it, the page lands on the
// window's callback server and the code reaches the client's end of the link,
// where it is exchanged with the S256 verifier at the emulator.

#include "clock.h"
#include "login_ipc.h"
#include "openidcconfig.h"
#include "openidcconfigmaintainer.h"
#include "rpc.h"
#include "setupdialog.h"
#include "signinservices.h"
#include "ynetworkaccessmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#ifdef YELVO_SETUP_WEBENGINE
#include <QWebEnginePage>
#include <QWebEngineView>
#endif

#include <optional>

namespace {

using Frame = QPair<qint64, QByteArray>;

// Qt's warnings while it is installed (and printed as before).
class WarningCatcher
{
public:
    WarningCatcher()
    {
        s_seen = &m_seen;
        s_previous = qInstallMessageHandler(&WarningCatcher::handle);
    }
    ~WarningCatcher()
    {
        qInstallMessageHandler(s_previous);
        s_seen = nullptr;
    }
    QString text() const { return m_seen.join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg && s_seen)
            s_seen->append(message);
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline QStringList *s_seen = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    QStringList m_seen;
};

struct Client
{
    QTcpServer server;
    QTcpSocket *socket = nullptr;
    login_ipc::reader reader;
    QList<Frame> frames;
    std::unique_ptr<login_ipc::writer> writer;

    std::optional<Frame> next(qint64 type, int timeoutMs = 30000)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            if (socket && socket->bytesAvailable())
                reader.read(socket->readAll(), [this](qint64 t, QByteArray p) { frames << Frame(t, p); });
            for (int i = 0; i < frames.size(); ++i)
                if (frames.at(i).first == type)
                    return frames.takeAt(i);
            QTest::qWait(20);
        }
        return std::nullopt;
    }
};

} // namespace

class TestSetupEmbedded : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<yemu::Emulator> emulator;

private slots:
    void initTestCase()
    {
        if (!SetupDialog::has_embedded_view())
            QSKIP("this build has no Qt WebEngine");
        qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>();
        QVERIFY(dir.isValid());
        QVERIFY(start_signin_services(dir.path(), &emulator));
    }

    void cleanupTestCase()
    {
        if (emulator)
            stop_signin_services();
    }

    void signInInTheWindow()
    {
#ifdef YELVO_SETUP_WEBENGINE
        // The brand's configuration as the client sends it.
        std::shared_ptr<yauth::openidcconfig> loaded;
        QSignalSpy got(this, &TestSetupEmbedded::delivered);
        const auto lookup = std::make_shared<YNetworkAccessManager>();
        yauth::openidcconfigmaintainer::instance()->get(
            lookup, QStringLiteral("CUST"),
            yauth::openidcconfigmaintainer::done_func([this, &loaded](std::shared_ptr<yauth::openidcconfig> cfg, bool ok) {
                QMetaObject::invokeMethod(this, [this, &loaded, cfg, ok] {
                    if (ok)
                        loaded = cfg;
                    emit delivered();
                });
            }),
            0);
        QVERIFY(got.count() > 0 || got.wait(15000));
        QVERIFY(loaded);
        yauth::openidcconfig unloaded;
        unloaded.loaded = false;

        yclock::ScopedClock clock(20);
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        auto link = std::make_unique<rpc>(client.server.serverPort(), "s");
        QVERIFY(link->connect_to_server());
        QVERIFY(client.server.waitForNewConnection(5000));
        client.socket = client.server.nextPendingConnection();
        client.writer = std::make_unique<login_ipc::writer>(client.socket);
        QVERIFY(client.next(login_ipc::helper_hello));
        client.writer->write(login_ipc::app_config,
                             QJsonDocument(QJsonObject{{"whitelabel_shortname", "Yelvocloud"},
                                                       {"settings_language", "en"},
                                                       {"settings_initialsetup", true}})
                                 .toJson());
        QTRY_VERIFY_WITH_TIMEOUT(link->window(), 10000);
        SetupDialog *w = link->window();

        // Pressed before a usable configuration: the window waits.
        w->findChild<QPushButton *>("pushButton")->click();
        QVERIFY(w->sign_in_waiting());
        client.writer->write(login_ipc::openid_config, unloaded.to_json());
        QVERIFY(client.next(login_ipc::need_new_config));
        QVERIFY(w->sign_in_waiting());
        client.writer->write(login_ipc::openid_config, loaded->to_json());

        // The loaded one opens the sign-in page in the window.
        QTRY_VERIFY_WITH_TIMEOUT(w->embedded_view(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w->current_page(), int(SetupDialog::WebViewPage), 30000);
        QWebEnginePage *page = w->embedded_view()->page();
        const auto evaluate = [page](const QString &script) {
            QVariant result;
            bool done = false;
            page->runJavaScript(script, [&](const QVariant &value) {
                result = value;
                done = true;
            });
            QElapsedTimer waited;
            waited.start();
            while (!done && waited.elapsed() < 10000)
                QTest::qWait(20);
            return result;
        };
        QTRY_VERIFY_WITH_TIMEOUT(evaluate("!!document.querySelector('input[name=password]')").toBool(), 30000);
        evaluate("document.querySelector('input[name=username]').value = 'alice';"
                 "document.querySelector('input[name=password]').value = 'alice-password';"
                 "document.querySelector('form').submit(); true");

        // The code reaches the client's end, with the verifier of this sign-in.
        const auto request = client.next(login_ipc::login_request);
        QVERIFY(request);
        const QJsonObject body = QJsonDocument::fromJson(request->second).object();
        const QString code = body.value("code").toString();
        const auto cfg = yauth::openidcconfig::from_json(body.value("cfg").toObject());
        QVERIFY(!code.isEmpty());
        QCOMPARE(cfg->code_challenge_method, QStringLiteral("S256"));
        QCOMPARE(cfg->port, w->callback_server()->port());
        QTRY_COMPARE_WITH_TIMEOUT(evaluate("document.title").toString(), QStringLiteral("Login successful"), 10000);

        // The client's token request with that verifier succeeds.
        QNetworkAccessManager network;
        QUrlQuery form;
        form.addQueryItem("grant_type", "authorization_code");
        form.addQueryItem("code", code);
        form.addQueryItem("redirect_uri", cfg->redirect_uri());
        form.addQueryItem("client_id", cfg->clientid);
        form.addQueryItem("client_secret", cfg->clientsecret);
        form.addQueryItem("code_verifier", cfg->code_verifier);
        QNetworkRequest tokenRequest{QUrl(cfg->identity->token_endpoint)};
        tokenRequest.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        QNetworkReply *reply = network.post(tokenRequest, form.toString(QUrl::FullyEncoded).toUtf8());
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(15000));
        const QByteArray answer = reply->readAll();
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY2(QJsonDocument::fromJson(answer).object().contains("access_token"), answer.constData());
        reply->deleteLater();

        // The window goes with its page, and the page before its profile:
        // Qt warns of a profile that goes first, and leaves that page's
        // engine half torn down.
        QPointer<QWebEngineView> view = w->embedded_view();
        QPointer<QWebEnginePage> shownPage = page;
        {
            WarningCatcher warnings;
            link.reset();
            QTRY_VERIFY(!view && !shownPage);
            QVERIFY2(!warnings.text().contains(QLatin1String("profile")), qPrintable(warnings.text()));
        }
#endif
    }

signals:
    void delivered();
};

int main(int argc, char *argv[])
{
    // Qt WebEngine's sandbox cannot start as root (CI runs as root); only this
    // test switches it off, never the program.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The offscreen platform has no OpenGL: the page is drawn in software.
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestSetupEmbedded test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setupembedded.moc"
