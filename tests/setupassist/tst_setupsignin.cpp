// The window's sign-in: the S256 challenge and the state of each sign-in,
// the authorization address, and the callbacks the browser delivers to the
// window's own callback server over loopback, checked against the sign-in
// started last.

#include "capturedlog.h"
#include "clock.h"
#include "identityobj.h"
#include "openidcconfig.h"
#include "setupdialog.h"
#include "setupmessages.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

namespace {

// Stands in for the desktop browser: QDesktopServices calls a handler's slot by name, so open must
// stay a slot taking one QUrl. Addresses are only recorded, in the order they were opened, so a
// test can count the sign-ins that reached the browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// The values exercise choices authorize_url has to make. The endpoint already has a query, which
// must survive; "code" stands second among the response types, so taking the first would fail; the
// empty scope must drop out, leaving "openid offline_access". The port is not set here:
// authorizationAddress sets it by hand and start_local_server supplies it elsewhere.
std::shared_ptr<yauth::openidcconfig> config(bool loaded = true)
{
    auto cfg = std::make_shared<yauth::openidcconfig>();
    cfg->url = QStringLiteral("https://id.example.org/.well-known/openid-configuration");
    cfg->callback = QStringLiteral("/callback");
    cfg->clientid = QStringLiteral("desktop");
    cfg->loaded = loaded;
    cfg->identity = std::make_shared<yauth::identityobj>();
    cfg->identity->authorization_endpoint = QStringLiteral("https://id.example.org/authorize?prompt=login");
    cfg->identity->response_types_supported = QStringList{QStringLiteral("id_token"), QStringLiteral("code")};
    cfg->identity->scopes_supported = QStringList{QStringLiteral("openid"), QString(), QStringLiteral("offline_access")};
    return cfg;
}

struct Reply
{
    int status = 0;
    QByteArray body;
};

// Sends one plain HTTP request and takes everything up to the server's close as the reply. A
// failed connection returns status 0 and an empty body, which matches no expected row.
Reply get(int port, const QByteArray &target)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return reply;
    // The spy exists before the request is written, so a quick close cannot be missed. Its wait
    // runs the event loop, which lets a server living on this same thread accept and answer; a
    // blocking socket wait would hold that server up.
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    socket.write("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    closed.wait(5000);
    const QByteArray bytes = socket.readAll();
    // "HTTP/1.1 " is nine characters, so for "HTTP/1.1 200 OK" the three from offset 9 are "200".
    // The body starts four bytes after the start of the blank-line separator.
    reply.status = bytes.mid(9, 3).toInt();
    reply.body = bytes.mid(bytes.indexOf("\r\n\r\n") + 4);
    return reply;
}

// Works out the S256 challenge separately from the window's own code: the 32 hash bytes give 44
// base64 characters, the last of them padding, so 43 remain once it is omitted.
QByteArray base64url_sha256(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

class TestSetupSignIn : public QObject
{
    Q_OBJECT

    UrlCatcher browser;

    // The flag decides the page the window starts on and the button that signs in: true goes with
    // the welcome page and pushButton, false with the reauthorisation page and reauthbutton.
    std::unique_ptr<SetupDialog> window(bool initialsetup)
    {
        auto settings = std::make_shared<app_settings>();
        settings->whitelabel_shortname = QStringLiteral("Yelvocloud");
        settings->settings_language = QStringLiteral("en");
        settings->settings_initialsetup = initialsetup;
        return std::make_unique<SetupDialog>(settings);
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy keeps signal arguments as QVariants, so the configuration pointer in
        // login_request needs a registered metatype before callbacks can read it back.
        qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>();
        // The test configuration's authorization endpoint is https, so this handler keeps each
        // sign-in from starting a real browser.
        QDesktopServices::setUrlHandler("https", &browser, "open");
        QDesktopServices::setUrlHandler("file", &browser, "open");
    }
    void cleanupTestCase()
    {
        // URL handlers are process-wide and point at the browser member, so they are taken off
        // while it still exists.
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("file");
    }
    // Runs before every data row as well as every test function, so a count of one opened address
    // means one in that row alone.
    void init() { browser.urls.clear(); }

    void challengesAreS256AndFresh()
    {
        const SetupDialog::Challenge a = SetupDialog::make_challenge();
        const SetupDialog::Challenge b = SetupDialog::make_challenge();
        QCOMPARE(a.method, QByteArray("S256"));
        // 43 to 128 characters from the unreserved set is what PKCE (RFC 7636) allows for a
        // verifier; a provider may reject anything else.
        QVERIFY(a.verifier.size() >= 43 && a.verifier.size() <= 128);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9._~-]+$")).match(QString::fromLatin1(a.verifier)).hasMatch());
        QCOMPARE(a.challenge, base64url_sha256(a.verifier));
        QVERIFY(a.verifier != b.verifier);
        const QString s1 = SetupDialog::random_string(32), s2 = SetupDialog::random_string(32);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{32}$")).match(s1).hasMatch());
        QVERIFY(s1 != s2);
    }

    void authorizationAddress()
    {
        auto cfg = config();
        cfg->port = 4711;
        const auto request = SetupDialog::authorize_url(cfg, QStringLiteral("nb"));
        QVERIFY(request);
        const QUrlQuery query(request->url);
        QStringList keys;
        for (const auto &item : query.queryItems())
            keys << item.first;
        // QUrlQuery keeps the order of the items, so this pins the order as well as the set.
        // "prompt" comes first because it belongs to the endpoint's own query and the rest is
        // appended after it.
        QCOMPARE(keys, (QStringList{"prompt", "response_type", "scope", "redirect_uri", "client_id", "state",
                                    "code_challenge", "code_challenge_method", "ui_locales"}));
        const auto value = [&query](const char *key) {
            return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
        };
        QCOMPARE(value("response_type"), QStringLiteral("code"));
        QCOMPARE(value("scope"), QStringLiteral("openid offline_access"));
        QCOMPARE(value("redirect_uri"), QStringLiteral("http://localhost:4711/callback"));
        QCOMPARE(value("client_id"), QStringLiteral("desktop"));
        QCOMPARE(value("state").toLatin1(), request->state);
        QCOMPARE(request->state.size(), 32);
        QCOMPARE(value("code_challenge_method"), QStringLiteral("S256"));
        QCOMPARE(value("code_challenge").toLatin1(), base64url_sha256(request->code_verifier));
        QCOMPARE(value("ui_locales"), QStringLiteral("nb"));
        // The verifier never travels in the address; it reaches only the
        // client, in the copy of the configuration sent with the code.
        QVERIFY(!request->url.toString(QUrl::FullyEncoded).contains(QString::fromLatin1(request->code_verifier)));
        QCOMPARE(request->cfg->code_verifier.toLatin1(), request->code_verifier);
        QCOMPARE(request->cfg->code_challenge_method, QStringLiteral("S256"));
        // authorize_url must work on a copy: a verifier written into the shared configuration
        // would carry over into later sign-ins.
        QVERIFY(cfg->code_verifier.isEmpty());
        const QJsonObject sent = QJsonDocument::fromJson(login_request_json(request->cfg, "c")).object();
        QCOMPARE(sent.value("cfg").toObject().value("code_verifier").toString().toLatin1(), request->code_verifier);
    }

    // Statuses separate two kinds of failure: a callback that does not belong to the running
    // sign-in gets 400, while one with the right state gets 200 even when the provider reports an
    // error or sends no code. Only the first row may lead to a login_request.
    void callbacks_data()
    {
        QTest::addColumn<QString>("target");  // {state} stands for the sign-in's state
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("sent");
        QTest::newRow("code and state") << "/callback?code=the-code&state={state}" << true << 200
                                        << "Login successful" << true;
        QTest::newRow("other state") << "/callback?code=evil&state=0123456789abcdef0123456789abcdef" << true
                                     << 400 << "Sign-in not recognised" << false;
        QTest::newRow("no state") << "/callback?code=evil" << true << 400 << "Sign-in not recognised" << false;
        QTest::newRow("no sign-in running") << "/callback?code=evil&state=x" << false << 400
                                            << "No sign-in is running" << false;
        QTest::newRow("provider error") << "/callback?error=access_denied&error_description=Denied%20by%20user&"
                                           "state={state}"
                                        << true << 200 << "Denied by user" << false;
        QTest::newRow("no code") << "/callback?state={state}" << true << 200 << "returned no code" << false;
        QTest::newRow("other path") << "/other?code=x&state={state}" << true << 404 << "Not found" << false;
    }

    void callbacks()
    {
        QFETCH(QString, target);
        QFETCH(bool, started);
        QFETCH(int, status);
        QFETCH(QString, page);
        QFETCH(bool, sent);
        CapturedLog log;
        auto w = window(true);
        QSignalSpy requests(w.get(), &SetupDialog::login_request);
        // The server has to listen before the click, because the redirect address carries its
        // port.
        w->start_local_server(config(), true);
        const int port = w->callback_server()->port();
        QVERIFY(port > 0);
        if (started) {
            w->findChild<QPushButton *>("pushButton")->click();
            QVERIFY(w->current_challenge());
            QCOMPARE(browser.urls.size(), 1);
            QCOMPARE(QUrlQuery(w->current_challenge()->url).queryItemValue("redirect_uri", QUrl::FullyDecoded),
                     QStringLiteral("http://localhost:%1/callback").arg(port));
        }
        // Kept as a copy, since the provider error row uses the state again after its sign-in has
        // ended. Without a sign-in there is no challenge to read, and that row's target has no
        // {state} to replace.
        const QByteArray state = started ? w->current_challenge()->state : QByteArray();
        const QByteArray request = target.toLatin1().replace("{state}", state);
        const Reply reply = get(port, request);
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.contains(page.toUtf8()), reply.body.constData());
        QCOMPARE(requests.size(), sent ? 1 : 0);
        if (sent) {
            QCOMPARE(requests.at(0).at(1).toString(), QStringLiteral("the-code"));
            const auto cfg = requests.at(0).at(0).value<std::shared_ptr<yauth::openidcconfig>>();
            QCOMPARE(cfg->code_verifier.toLatin1(), w->current_challenge()->code_verifier);
            // config() sets no port, so this one comes from the running server. OAuth wants the
            // token request to repeat the redirect address of the authorization request, and that
            // address contains the port.
            QCOMPARE(cfg->port, port);
            QCOMPARE(w->current_page(), int(SetupDialog::LoadingPage));
            // The same callback again (a replay) reaches no one.
            const Reply again = get(port, request);
            QCOMPARE(again.status, 400);
            QVERIFY(again.body.contains("already been used"));
            QCOMPARE(requests.size(), 1);
        }
        if (QTest::currentDataTag() == QLatin1String("provider error")) {
            // Back to where the person started, with the provider's text.
            QCOMPARE(w->current_page(), int(SetupDialog::WelcomePage));
            QVERIFY(w->findChild<QLabel *>("welcomeErrorLabel")->text().contains("Denied by user"));
            // The sign-in is over: a code for it afterwards is refused.
            const QByteArray late = "/callback?code=c&state=" + state;
            QCOMPARE(get(port, late).status, 400);
            QCOMPARE(requests.size(), 0);
        }
        // The addresses in the log keep the sign-in's secrets out.
        if (started) {
            QVERIFY(log.contains(QStringLiteral("sign-in at https://id.example.org/authorize")));
            // The challenge can still be read after the sign-in has finished or failed, so these
            // checks hold for every started row, whatever its outcome.
            for (const QByteArray &secret : {w->current_challenge()->state, w->current_challenge()->code_challenge,
                                             w->current_challenge()->code_verifier})
                QVERIFY2(!log.contains(QString::fromLatin1(secret)), secret.constData());
        }
    }

    void unloadedConfigurationAsksAgain()
    {
        // The process clock runs 50 times faster, so the 5000 ms wait below covers about 250 s of
        // the window's own delay before it asks again.
        yclock::ScopedClock clock(50);
        auto w = window(true);
        QSignalSpy again(w.get(), &SetupDialog::need_new_config);
        w->start_local_server(config(false), false);
        QVERIFY(again.wait(5000));
        // -1 means the callback server is not listening: an unloaded configuration must not open a
        // port.
        QCOMPARE(w->callback_server()->port(), -1);
        // A sign-in asked for now waits for a usable configuration.
        w->findChild<QPushButton *>("pushButton")->click();
        QVERIFY(w->sign_in_waiting());
        QVERIFY(browser.urls.isEmpty());
        QVERIFY(!w->current_challenge());
    }

    // The reverse order of callbacks: the click comes before any configuration. The window
    // remembers it on the loading page, and start_local_server then carries out the waiting
    // sign-in without a second click, opening the browser exactly once.
    void reauthorisationWaitsForTheConfiguration()
    {
        auto w = window(false);
        QCOMPARE(w->current_page(), int(SetupDialog::ReauthPage));
        w->findChild<QPushButton *>("reauthbutton")->click();
        QVERIFY(w->sign_in_waiting());
        QCOMPARE(w->current_page(), int(SetupDialog::LoadingPage));
        QVERIFY(browser.urls.isEmpty());
        w->start_local_server(config(), true);
        // The waiting mark must be cleared when the sign-in starts; if it stayed, a later
        // configuration could start another one.
        QVERIFY(!w->sign_in_waiting());
        QVERIFY(w->current_challenge());
        QCOMPARE(browser.urls.size(), 1);
    }
};

// The tests build real widgets, so they need the application object and event loop this macro sets
// up. The moc include after it is required because classes with Q_OBJECT are defined in this
// source file.
QTEST_MAIN(TestSetupSignIn)
#include "tst_setupsignin.moc"
