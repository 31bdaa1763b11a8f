// The sign-in against a real OpenID Connect provider nobody here wrote (the
// npm package "oidc-provider", the fixture the client's sign-in test runs):
// the client's set-up link finds it through the brand lookup, the helper's
// window opens its sign-in form in headless Chromium, the test fills the form
// over DevTools, the browser lands on the helper's callback server, and the
// client's token request with the S256 verifier succeeds at the provider.

#include "capturedlog.h"
#include "devtools.h"
#include "login.h"
#include "openidcconfig.h"
#include "rpc.h"
#include "setupdialog.h"
#include "signinservices.h"

#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVersionNumber>
#include <QtTest>

namespace {

const QString ClientSecret = QStringLiteral("integration-client-secret-0002");

bool install_fixture(QString *why)
{
    const QString source = QStringLiteral(YELVO_OIDC_FIXTURE_SOURCE);
    const QString target = QStringLiteral(YELVO_OIDC_FIXTURE_BUILD);
    QDir().mkpath(target);
    for (const char *name : {"package.json", "package-lock.json", "provider.mjs"}) {
        const QString from = source + "/" + name;
        const QString to = target + "/" + name;
        QFile::remove(to);
        if (!QFile::copy(from, to)) {
            *why = QStringLiteral("cannot copy %1").arg(from);
            return false;
        }
    }
    QFile lock(target + "/package-lock.json");
    lock.open(QIODevice::ReadOnly);
    const QByteArray wanted = lock.readAll();
    QFile installed(target + "/node_modules/.package-lock.json.installed");
    if (installed.open(QIODevice::ReadOnly) && installed.readAll() == wanted
        && QFile::exists(target + "/node_modules/oidc-provider/package.json"))
        return true;
    installed.close();
    QProcess npm;
    npm.setWorkingDirectory(target);
    npm.setProcessChannelMode(QProcess::MergedChannels);
    npm.start(QStandardPaths::findExecutable("npm"), {"ci", "--no-audit", "--no-fund", "--loglevel=error"});
    if (!npm.waitForFinished(240000) || npm.exitStatus() != QProcess::NormalExit || npm.exitCode() != 0) {
        npm.kill();
        npm.waitForFinished(5000);
        *why = QStringLiteral("npm ci failed: %1").arg(QString::fromLocal8Bit(npm.readAll().right(2000)));
        return false;
    }
    if (installed.open(QIODevice::WriteOnly | QIODevice::Truncate))
        installed.write(wanted);
    return true;
}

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
        const QString node = QStandardPaths::findExecutable("node");
        if (node.isEmpty() || QStandardPaths::findExecutable("npm").isEmpty())
            QSKIP("Node.js with npm is not installed: the provider road needs it");
        if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
        QProcess version;
        version.start(node, {"--version"});
        version.waitForFinished(10000);
        if (QVersionNumber::fromString(QString::fromLatin1(version.readAllStandardOutput()).trimmed().mid(1))
            < QVersionNumber(20, 19))
            QSKIP("Node.js is too old for the provider (20.19 or later needed)");
        qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>();
        QVERIFY(dir.isValid());
        QString why;
        QVERIFY2(install_fixture(&why), qPrintable(why));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("YELVO_TEST_CLIENT_SECRET", ClientSecret);
        env.insert("YELVO_TEST_REDIRECT", "http://localhost:8080/callback");
        env.insert("YELVO_TEST_REALM", "yelvocloud");
        env.insert("YELVO_TEST_ACCOUNT", "alice@example.org");
        env.insert("YELVO_TEST_PASSWORD", "alice-password");
        env.insert("YELVO_TEST_LIFETIME_S", "120");
        provider.setProcessEnvironment(env);
        provider.setWorkingDirectory(QStringLiteral(YELVO_OIDC_FIXTURE_BUILD));
        provider.start(node, {"provider.mjs"});
        QVERIFY2(provider.waitForStarted(10000), "the provider did not start");
        QByteArray out;
        for (int i = 0; i < 300 && !out.contains('\n'); ++i) {
            if (!provider.waitForReadyRead(100) && provider.state() != QProcess::Running)
                break;
            out += provider.readAllStandardOutput();
        }
        const QList<QByteArray> words = out.trimmed().split(' ');
        QVERIFY2(words.size() == 2 && words.at(0) == "READY", out.constData());
        port = words.at(1).toUShort();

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
        if (provider.state() != QProcess::NotRunning) {
            provider.closeWriteChannel(); // the provider ends when its input closes
            if (!provider.waitForFinished(5000)) {
                provider.kill();
                provider.waitForFinished(5000);
            }
        }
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
