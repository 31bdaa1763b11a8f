// The setup helper as the client runs it: the program's exit codes, the real
// program proving its secret to the client's real set-up link, and a whole
// sign-in through the link against the service emulator, with the test as
// the browser.

#include "login.h"
#include "login_ipc.h"
#include "openidcconfig.h"
#include "clock.h"
#include "rpc.h"
#include "setupdialog.h"
#include "signinservices.h"

#include <QDesktopServices>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

namespace {

// Takes the place of the desktop's browser. QDesktopServices calls the handler by the name of its
// slot, which is why this has to be a QObject with open() as a slot taking one QUrl.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Collects over the whole run. A test that checks the count relies on an empty list at its
    // start and has to clear it if an earlier test opened something.
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// The status stays 0 when no HTTP answer came at all, so a failed connection never equals an
// expected status.
struct HttpReply
{
    int status = 0;
    QByteArray body;
    QUrl location;
};

// Sends a GET, or a POST when a form is given, and waits up to 15 s. The wait runs the event loop,
// so a callback server living in this process can answer the request.
HttpReply http(QNetworkAccessManager &network, const QUrl &url, const QByteArray *form = nullptr)
{
    QNetworkRequest request(url);
    // Redirects are not followed, because the test has to see the 302 and its target and alter
    // that target before going there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply;
    if (form) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        reply = network.post(request, *form);
    } else {
        reply = network.get(request);
    }
    QSignalSpy done(reply, &QNetworkReply::finished);
    done.wait(15000);
    HttpReply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.location = reply->header(QNetworkRequest::LocationHeader).toUrl();
    // Everything needed has been copied into the result by now; the reply itself is deleted later
    // by the event loop.
    reply->deleteLater();
    return out;
}

} // namespace

class TestSetupProgram : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Filled in by start_signin_services() and used later to make the provider fail on demand.
    std::unique_ptr<yemu::Emulator> emulator;
    UrlCatcher browser;

    // Gives the program's exit code, -1 if it did not finish in 15 s or did not start, and -2 if
    // it crashed. The negative values match no expected row, so they show up as failures.
    int run(const QStringList &arguments, QByteArray *output = nullptr)
    {
        QProcess helper;
        // Joins standard error to the output, so that a message is found whichever of the two it
        // is written to.
        helper.setProcessChannelMode(QProcess::MergedChannels);
        helper.start(QStringLiteral(SETUPASSIST_PATH), arguments);
        if (!helper.waitForFinished(15000)) {
            helper.kill();
            helper.waitForFinished(1000);
            return -1;
        }
        if (output)
            *output = helper.readAll();
        return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -2;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>();
        QVERIFY(dir.isValid());
        // The handlers hold for the whole process. The file scheme is included because the sign-in
        // opens a local forwarding page first.
        QDesktopServices::setUrlHandler("file", &browser, "open");
        QDesktopServices::setUrlHandler("https", &browser, "open");
        QDesktopServices::setUrlHandler("http", &browser, "open");

        QVERIFY(start_signin_services(dir.path(), &emulator));
    }

    void cleanupTestCase()
    {
        // The handlers point to a member of this object, so they are removed before it is
        // destroyed.
        QDesktopServices::unsetUrlHandler("file");
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
        stop_signin_services();
    }

    void exitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("logged");
        QTest::newRow("no argument") << QStringList() << 1 << "Invalid arguments:";
        QTest::newRow("not a number") << QStringList{"abc"} << 2 << "Invalid argument: [";
        // The placeholder is replaced by a real port number when the test runs, as a closed port
        // cannot be known in advance.
        QTest::newRow("no listener") << QStringList{"{closed}"} << 1 << "unable to connect to rpc server";
    }

    void exitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, logged);
        // value(0) gives an empty string for the row without arguments, where indexing the list
        // would be out of range.
        if (arguments.value(0) == QLatin1String("{closed}")) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            arguments[0] = QString::number(probe.serverPort());
            // Closed before the helper starts, so its connection is refused.
            probe.close();
        }
        QByteArray output;
        QCOMPARE(run(arguments, &output), code);
        QVERIFY2(output.contains(logged.toUtf8()), output.constData());
    }

    void extraArgumentsAreIgnored()
    {
        QTcpServer client;
        QVERIFY(client.listen(QHostAddress::LocalHost, 0));
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Only the child's environment gets the secret; that of the test process stays as it was.
        environment.insert(QStringLiteral("YELVO_SETUP_SECRET"), QStringLiteral("feedbeef"));
        helper.setProcessEnvironment(environment);
        helper.start(QStringLiteral(SETUPASSIST_PATH), {QString::number(client.serverPort()), QStringLiteral("extra")});
        QVERIFY(helper.waitForStarted(5000));
        QVERIFY(client.waitForNewConnection(15000));
        QTcpSocket *socket = client.nextPendingConnection();
        login_ipc::reader reader;
        QList<QPair<qint64, QByteArray>> frames;
        QElapsedTimer waited;
        waited.start();
        // One read may bring only part of a frame, so bytes are fed to the reader until a whole
        // frame comes out.
        while (frames.isEmpty() && waited.elapsed() < 15000) {
            socket->waitForReadyRead(100);
            reader.read(socket->readAll(), [&](qint64 t, QByteArray p) { frames << qMakePair(t, p); });
        }
        QVERIFY(!frames.isEmpty());
        QCOMPARE(frames.first().first, qint64(login_ipc::helper_hello));
        QVERIFY(frames.first().second.contains("feedbeef"));
        // Without its settings the helper has no window: the client's going ends it.
        socket->disconnectFromHost();
        QVERIFY(helper.waitForFinished(15000));
        // Losing the client before the settings arrive counts as a failure, hence 1 and not 0.
        QCOMPARE(helper.exitCode(), 1);
    }

    void realHelperJoinsTheClient()
    {
        auto link = std::make_shared<login>();
        link->setHelperProgram(QStringLiteral(SETUPASSIST_PATH));
        QList<Error> outcomes;
        // Code 0 only says that the set-up was started. The callback brings the outcome later, so
        // an empty list further down means that the set-up is still running.
        QVERIFY(link->start_setup(QStringLiteral("CUST"), [&outcomes](Error e) { outcomes << e; }).code() == 0);
        // The link takes only a helper that proved the secret of its environment.
        QTRY_VERIFY_WITH_TIMEOUT(link->hasWriter(), 20000);
        QVERIFY(outcomes.isEmpty());
        // Dropped before the end of the scope: the callback refers to outcomes, which is declared
        // later and so would be destroyed before the link.
        link.reset();
    }

    void signInThroughTheLink()
    {
        auto client = std::make_shared<login>();
        client->setHelperProgram(stand_in_helper(dir.path()));
        QList<Error> outcomes;
        QVERIFY(client->start_setup(QStringLiteral("CUST"), [&outcomes](Error e) { outcomes << e; }).code() == 0);
        // The helper's end of the link lives in this process, which lets the test press the
        // window's buttons and inspect its state. The client's end is the real one.
        const std::unique_ptr<rpc> helper = take_link(dir.path());
        QVERIFY(helper);
        rpc &link = *helper;
        // A listening callback server shows that the window has its configuration; the button must
        // not be pressed earlier.
        QTRY_VERIFY_WITH_TIMEOUT(link.window() && link.window()->callback_server()->port() > 0, 15000);
        QVERIFY(client->hasWriter());
        SetupDialog *w = link.window();
        QSignalSpy requests(w, &SetupDialog::login_request);

        // GET STARTED opens the provider's page through the forwarding page.
        w->findChild<QPushButton *>("pushButton")->click();
        QCOMPARE(browser.urls.size(), 1);
        QVERIFY(browser.urls.first().isLocalFile());
        // The challenge holds the address and the state of the sign-in now in progress. The rest
        // of the test plays the browser with it.
        const auto challenge = w->current_challenge();
        QVERIFY(challenge);
        QFile page(browser.urls.first().toLocalFile());
        QVERIFY(page.open(QIODevice::ReadOnly));
        QVERIFY(page.readAll().contains(challenge->state));

        // The browser: the sign-in form, then the redirect to the helper.
        QNetworkAccessManager network;
        HttpReply form = http(network, challenge->url);
        QCOMPARE(form.status, 200);
        QVERIFY(form.body.contains("password"));
        // The form sends the parameters of the original request back along with the name and
        // password, so the state and the code challenge reach the provider again.
        QUrlQuery fields(challenge->url);
        fields.addQueryItem(QStringLiteral("username"), QStringLiteral("alice"));
        fields.addQueryItem(QStringLiteral("password"), QStringLiteral("alice-password"));
        const QByteArray body = fields.toString(QUrl::FullyEncoded).toUtf8();
        // The query is removed from the address because the same parameters now travel in the
        // body.
        const HttpReply signedIn = http(network, challenge->url.adjusted(QUrl::RemoveQuery), &body);
        QCOMPARE(signedIn.status, 302);
        QCOMPARE(signedIn.location.host(), QStringLiteral("localhost"));

        // A forged state first: refused, nothing sent.
        QUrl forged = signedIn.location;
        QUrlQuery forgedQuery(forged);
        // The old state is removed first, since adding would leave two of them. The code stays
        // genuine, so only the state can be the reason for the refusal.
        forgedQuery.removeAllQueryItems(QStringLiteral("state"));
        forgedQuery.addQueryItem(QStringLiteral("state"), QStringLiteral("forged"));
        forged.setQuery(forgedQuery);
        QCOMPARE(http(network, forged).status, 400);
        QCOMPARE(requests.size(), 0);

        // The refused attempt has not used up the sign-in: the genuine redirect is still accepted
        // after it.
        const HttpReply landed = http(network, signedIn.location);
        QCOMPARE(landed.status, 200);
        QVERIFY(landed.body.contains("Login successful"));
        QCOMPARE(requests.size(), 1);
        // The client's token request with the S256 verifier succeeded.
        QTRY_COMPARE_WITH_TIMEOUT(w->current_page(), int(SetupDialog::BackupInfoPage), 20000);
        QVERIFY(!clientstate::instance()->uname().isEmpty());

        // The same redirect again is a replay.
        QCOMPARE(http(network, signedIn.location).status, 400);
        // The count is still 1, so the repeated redirect did not send the code to the client a
        // second time.
        QCOMPARE(requests.size(), 1);

        // The wizard's end reaches the client.
        w->finish_callback(Error());
        // The outcome arrives exactly once, through the callback given to start_setup() at the
        // beginning.
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 15000);
        QCOMPARE(outcomes.first().code(), int(Error::NoError));
        client.reset();
    }

    void freshConfigurationOnRequest()
    {
        yclock::ScopedClock clock(20);
        auto client = std::make_shared<login>();
        client->setHelperProgram(stand_in_helper(dir.path()));
        QList<Error> outcomes;
        QVERIFY(client->start_setup(QStringLiteral("CUST"), [&outcomes](Error e) { outcomes << e; }).code() == 0);
        const std::unique_ptr<rpc> link = take_link(dir.path());
        QVERIFY(link);
        QTRY_VERIFY_WITH_TIMEOUT(link->window() && link->window()->callback_server()->port() > 0, 15000);
        SetupDialog *w = link->window();
        // Counts every request for a configuration, including the one the test emits itself.
        QSignalSpy asked(w, &SetupDialog::need_new_config);

        // The provider's discovery document fails from now on: the client's
        // fresh look-up answers with an unloaded configuration, and the
        // window keeps asking.
        const int fault = emulator->addFault(yemu::Fault::withStatus(QStringLiteral("openid-configuration"), 503));
        // Drops what the maintainer holds, so the next request has to reach the failing document.
        yauth::openidcconfigmaintainer::instance()->reset();
        emit w->need_new_config();
        // The first request comes from the test, so a count of 3 proves that the window asked at
        // least twice by itself after unusable answers.
        QTRY_VERIFY_WITH_TIMEOUT(asked.size() >= 3, 15000);
        QVERIFY(!w->has_usable_config());

        // Once the document is back, a loaded one comes and a sign-in can start.
        emulator->removeFault(fault);
        // The test emits nothing here. The window's own repeated request has to bring the loaded
        // configuration.
        QTRY_VERIFY_WITH_TIMEOUT(w->has_usable_config(), 15000);
        // The earlier sign-in left its page in the list, and the check below expects exactly one.
        browser.urls.clear();
        w->findChild<QPushButton *>("pushButton")->click();
        QVERIFY(w->current_challenge());
        QCOMPARE(browser.urls.size(), 1);
        // Ends the set-up as a cancel, so that the client reports its outcome before it is
        // released.
        w->finish_callback(Error(Error::Cancelled, QString()));
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 15000);
        client.reset();
    }
};

QTEST_MAIN(TestSetupProgram)
#include "tst_setupprogram.moc"
