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
#include "devtools.h"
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


class TestSetupBrowser : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<yemu::Emulator> emulator;

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
        qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>();
        QVERIFY(dir.isValid());
        QVERIFY(start_signin_services(dir.path(), &emulator));
        QVERIFY(install_browser_opener(dir.path()));
    }

    void cleanupTestCase()
    {
        stop_browser(dir.path());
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
        const QUrl page = browser_page(dir.path());
        QVERIFY2(page.isValid(), "the browser's DevTools did not come up");
        DevTools browser;
        QVERIFY(browser.open(page));
        QTRY_VERIFY_WITH_TIMEOUT(browser.evaluate("!!document.querySelector('input[name=password]')").toBool(), 20000);
        QVERIFY(browser.evaluate("location.href").toString().startsWith(emulator->httpUrl().toString()));
        const QString shots = qEnvironmentVariableIsSet("YELVO_SCREENSHOT_DIR")
                                  ? qEnvironmentVariable("YELVO_SCREENSHOT_DIR")
                                  : QStringLiteral(SCREENSHOT_DIR);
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
