// The sign-in against a real OpenID Connect provider nobody here wrote (the
// npm package "oidc-provider", the fixture the client's sign-in test runs):
// the client's set-up link finds it through the brand lookup, the helper's
// window opens its sign-in form in headless Chromium, the test fills the form
// over DevTools, the browser lands on the helper's callback server, and the
// client's token request with the S256 verifier succeeds at the provider.

#include "capturedlog.h"
#include "devtools.h"
#include "login.h"
#include "oidcfixture.h"
#include "openidcconfig.h"
#include "rpc.h"
#include "setupdialog.h"
#include "signinservices.h"

#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString ClientSecret = QStringLiteral("integration-client-secret-0002");

} // namespace

class TestSetupProvider : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<yemu::Emulator> emulator;
    QProcess provider;
    quint16 port = 0;

private slots:
    void initTestCase()
    {
        const QString missing = testsupport::oidcProviderMissing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
        qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>();
        QVERIFY(dir.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("YELVO_TEST_CLIENT_SECRET", ClientSecret);
        env.insert("YELVO_TEST_REDIRECT", "http://localhost:8080/callback");
        env.insert("YELVO_TEST_REALM", "yelvocloud");
        env.insert("YELVO_TEST_ACCOUNT", "alice@example.org");
        env.insert("YELVO_TEST_PASSWORD", "alice-password");
        env.insert("YELVO_TEST_LIFETIME_S", "120");
        QString why;
        port = testsupport::startOidcProvider(provider, QStringLiteral(YELVO_OIDC_FIXTURE_SOURCE),
                                              QStringLiteral(YELVO_OIDC_FIXTURE_BUILD), env, &why);
        QVERIFY2(port > 0, qPrintable(why));

        // The file service is the emulator; the sign-in is the provider's.
        QVERIFY(start_signin_services(dir.path(), &emulator));
        yauth::endpoints::set_value(yauth::endpoints::ApiHostKey, QStringLiteral("http://127.0.0.1:%1").arg(port));
        yauth::endpoints::set_value(yauth::endpoints::ClientSecretKey, ClientSecret);
        yauth::openidcconfigmaintainer::instance()->reset();
        QVERIFY(install_browser_opener(dir.path()));
    }

    void cleanupTestCase()
    {
        stop_browser(dir.path());
        if (emulator)
            stop_signin_services();
        testsupport::stopOidcProvider(provider);
    }

    void signInAtTheProvider()
    {
        CapturedLog log;
        auto client = std::make_shared<login>();
        client->setHelperProgram(stand_in_helper(dir.path()));
        QList<Error> outcomes;
        QVERIFY(client->start_setup(QStringLiteral("CUST"), [&outcomes](Error e) { outcomes << e; }).code() == 0);
        const std::unique_ptr<rpc> link = take_link(dir.path());
        QVERIFY(link);
        QTRY_VERIFY_WITH_TIMEOUT(link->window() && link->window()->callback_server()->port() > 0, 15000);
        SetupDialog *w = link->window();
        QSignalSpy requests(w, &SetupDialog::login_request);

        w->findChild<QPushButton *>("pushButton")->click();
        const QUrl page = browser_page(dir.path());
        QVERIFY2(page.isValid(), "the browser's DevTools did not come up");
        DevTools browser;
        QVERIFY(browser.open(page));
        QTRY_VERIFY_WITH_TIMEOUT(browser.evaluate("!!document.querySelector('input[name=password]')").toBool(), 20000);
        QVERIFY(browser.evaluate("location.href").toString().startsWith(QStringLiteral("http://127.0.0.1:%1/interaction/").arg(port)));
        // A wrong password keeps the person on the form.
        browser.evaluate("document.querySelector('input[name=username]').value = 'alice@example.org';"
                         "document.querySelector('input[name=password]').value = 'wrong';"
                         "document.querySelector('form').submit(); true");
        QTRY_VERIFY_WITH_TIMEOUT(browser.evaluate("!!document.querySelector('.error')").toBool(), 20000);
        QCOMPARE(requests.size(), 0);
        browser.evaluate("document.querySelector('input[name=username]').value = 'alice@example.org';"
                         "document.querySelector('input[name=password]').value = 'alice-password';"
                         "document.querySelector('form').submit(); true");
        QTRY_COMPARE_WITH_TIMEOUT(browser.evaluate("document.title").toString(), QStringLiteral("Login successful"),
                                  20000);
        QVERIFY(browser.evaluate("location.href")
                    .toString()
                    .startsWith(QStringLiteral("http://localhost:%1/callback?").arg(w->callback_server()->port())));
        QCOMPARE(requests.size(), 1);
        // The client's token request with the S256 verifier succeeded at the
        // provider; what follows asks the emulator, which does not know the
        // provider's tokens, so the window shows that answer.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("getting user config")), 20000);
        QVERIFY(!log.contains(QStringLiteral("create initial token error")));
        QTRY_COMPARE_WITH_TIMEOUT(w->current_page(), int(SetupDialog::WelcomePage), 20000);

        // The provider's error comes back as a page and the welcome text, and sends nothing.
        w->findChild<QPushButton *>("pushButton")->click();
        const QByteArray state = w->current_challenge()->state;
        browser.call("Page.navigate", {{"url", QStringLiteral("http://localhost:%1/callback?error=access_denied&state=%2")
                                                   .arg(w->callback_server()->port())
                                                   .arg(QString::fromLatin1(state))}});
        QTRY_COMPARE_WITH_TIMEOUT(browser.evaluate("document.title").toString(), QStringLiteral("Login failed"), 20000);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(w->current_page(), int(SetupDialog::WelcomePage));

        browser.call("Browser.close");
        w->finish_callback(Error(Error::Cancelled, QString()));
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 15000);
        QCOMPARE(outcomes.first().code(), int(Error::Cancelled));
    }
};

QTEST_MAIN(TestSetupProvider)
#include "tst_setupprovider.moc"
