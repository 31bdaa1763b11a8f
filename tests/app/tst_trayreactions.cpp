// The application object's reactions that reach the service, against the
// emulator in this process: the service's links in the tray and the website
// page with the login token the service issued, and a file shared from the
// file manager whose public link goes to the clipboard.

#include "../lib/yupl/emulatorwiring.h"

#include "applicationstate.h"
#include "emulator.h"
#include "openedpages.h"
#include "prompt.h"
#include "store.h"
#include "tokenstore.h"
#include "yelvoworld.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

namespace {

// main hands this to runWiredToEmulator. The tests dereference it without a check, so they have to
// run inside that call.
yemu::Emulator *g_emulator = nullptr;

// Answers start and stop inside the call itself, with a default Error, and reports that it is not
// running, so no backup engine works behind these tests.
class FakeBackup : public appservices::BackupControl
{
public:
    void start(appservices::Done done) override { done(Error()); }
    void stop(appservices::Done done) override { done(Error()); }
    bool is_running() const override { return false; }
    void set_sync_root(const QString &) override {}
};

// Replaces the two services the world would get from the base factory; whatever else it asks for
// comes from the base class unchanged.
class TestFactory : public appservices::Factory
{
public:
    // The arguments are ignored: the plain base client stands in whatever user or device is asked
    // for.
    std::shared_ptr<appservices::NotificationClient> notificationClient(const QString &, const QString &,
                                                                        bool) override
    {
        return std::make_shared<appservices::NotificationClient>();
    }
    // The wrapper passed in is dropped, and each call makes a new fake.
    std::shared_ptr<appservices::BackupControl> backupControl(std::shared_ptr<backupwrapper>) override
    {
        return std::make_shared<FakeBackup>();
    }
};

} // namespace

// Qt Test runs the slots in the order of declaration. Both tests work on the one world that
// initTestCase builds.
class TestTrayReactions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void linksAndTheWebsiteWithTheServicesToken();
    void sharedFileLinkGoesToTheClipboard();

private:
    // Stays null when an application state existed before initTestCase, which then belongs to
    // someone else.
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::shared_ptr<TestFactory> m_factory;
    // Owned by hand: made in initTestCase and deleted in cleanupTestCase, ahead of the state and
    // the factory.
    YelvoWorld *m_world = nullptr;
};

void TestTrayReactions::initTestCase()
{
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    YWSettings *s = YWSettings::instance();
    // The user and device names come back in the login query and in the paths under /alice/PC, so
    // they must agree with the names used in the tests. They are set before the world is made.
    s->setUname(QStringLiteral("alice"));
    s->setDevName(QStringLiteral("PC"));
    s->setupCompleted();
    s->setPaused(false);
    // The token store asks for the user through a callback, which has to give the same name as the
    // settings.
    TokenStore::create([] { return QStringLiteral("alice"); });
    m_factory = std::make_shared<TestFactory>();
    m_world = new YelvoWorld(nullptr, m_factory);
    m_world->setup_errorhub();
    m_world->setup_ynote();
    m_world->setup_models();
    m_world->setup_window_manager();
    m_world->setup_tray();
    // A failure here keeps Qt Test from running the tests, which use tray() without checking it.
    QVERIFY(m_world->tray());
}

void TestTrayReactions::cleanupTestCase()
{
    // Deleted here rather than left to the test object, so that it goes while m_state and
    // m_factory are still there.
    delete m_world;
    m_world = nullptr;
}

void TestTrayReactions::linksAndTheWebsiteWithTheServicesToken()
{
    YWSystemTray *tray = m_world->tray();
    // Without its trailing slash the base can take "/login" or a "/share/" path directly, with no
    // double slash.
    const QString base = g_emulator->baseUrl(false).toString(QUrl::StripTrailingSlash);
    // The links of the user, as the start loop asks for them (twice: one
    // lookup).
    m_world->request_links();
    m_world->request_links();
    // The item becoming enabled is the sign that the links have arrived; before that the
    // comparison of the host would be too early.
    QTRY_VERIFY_WITH_TIMEOUT(tray->item(YWSystemTray::WebsiteItem)->isEnabled(), 15000);
    QCOMPARE(tray->links().link(YelvoLinks::WebHost), base);
    QVERIFY(tray->item(YWSystemTray::FaqItem) && tray->item(YWSystemTray::SupportItem));

    OpenedPages pages;
    tray->item(YWSystemTray::WebsiteItem)->trigger();
    // The page opens after a round trip to the service for the token, hence the wait instead of a
    // direct check.
    QTRY_COMPARE_WITH_TIMEOUT(pages.opened.size(), 1, 15000);
    const QUrl login = pages.opened.at(0);
    // The query is cut off and checked piece by piece, because the token differs from run to run.
    QCOMPARE(login.toString(QUrl::RemoveQuery), base + QStringLiteral("/login"));
    const QUrlQuery query(login);
    QCOMPARE(query.queryItemValue(QStringLiteral("username")), QStringLiteral("alice"));
    // Full decoding undoes percent escapes, so the text can be looked up in the store exactly as
    // it was issued.
    const QString token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    QVERIFY(!token.isEmpty());
    bool issued = false;
    // The verdict is carried out in a flag because a failing QVERIFY inside the lambda would leave
    // just the lambda, not the test.
    g_emulator->withStore([&](yemu::Store &store) {
        const auto info = store.token(QStringLiteral("ott"), token);
        issued = info && info->user == QStringLiteral("alice");
    });
    QVERIFY2(issued, "the token is the one the service issued for alice");

    // A page on another host: as it is, without the token.
    tray->openUrl(QUrl(QStringLiteral("https://example.org/web/upgrade")));
    // The list still holds the login page, so the new one is the second entry.
    QTRY_COMPARE(pages.opened.size(), 2);
    QCOMPARE(pages.opened.at(1).toString(), QStringLiteral("https://example.org/web/upgrade"));
}

void TestTrayReactions::sharedFileLinkGoesToTheClipboard()
{
    QString why;
    bool stored = false;
    // The device comes first, then the folder, then the file inside it, each level resting on the
    // one before. The outcome of addRevision is the one checked, with its reason in why.
    g_emulator->withStore([&](yemu::Store &store) {
        yemu::Node n;
        store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                           QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
        store.createMountpoint(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("Docs"), &n);
        stored = store.addRevision(QStringLiteral("alice"), {QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("Docs"),
                                                             QStringLiteral("plan.txt")},
                                   QStringLiteral("0123456789abcdef0123456789abcdef"), 12, 1, 1, &n, &why,
                                   QStringLiteral("PC"));
    });
    QVERIFY2(stored, qPrintable(why));
    const QString base = g_emulator->baseUrl(false).toString(QUrl::StripTrailingSlash);
    // Emptied first, so that any text found later must come from the share.
    QApplication::clipboard()->clear();
    // A spy records from its creation on, so it has to exist before the share starts.
    QSignalSpy messages(Yelvo::ApplicationState::instance(), &Yelvo::ApplicationState::NewTrayMessage);
    m_world->share_file_path(QStringLiteral("/alice/PC/Docs/plan.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::clipboard()->text().isEmpty(), 15000);
    QString link;
    // Read after the clipboard has text, since it is the share that makes the link. The store
    // keeps the path part; the clipboard has the host in front of it.
    g_emulator->withStore([&link](yemu::Store &store) { link = store.publicLink(QStringLiteral("/alice/PC/Docs/plan.txt")); });
    QVERIFY(link.startsWith(QLatin1String("/share/")));
    QCOMPARE(QApplication::clipboard()->text(), base + link);
    // The message may come a moment after the clipboard is filled, so it is waited for.
    QTRY_COMPARE(messages.count(), 1);
    const auto message = messages.at(0).at(0).value<Yelvo::TrayMessage>();
    QCOMPARE(message.title, QStringLiteral("File shared!"));
    QCOMPARE(message.text, QStringLiteral("The link to the shared file was copied to your clipboard"));

    // A file the service does not have: the person is told, nothing is copied.
    auto prompter = std::make_shared<prompt::ScriptedPrompter>();
    // Installed just for the failing share; it keeps what was asked, so the wording can be
    // compared without a dialog on screen.
    prompt::install(prompter);
    // The link of the first share would otherwise still be there and fail the check for an empty
    // clipboard.
    QApplication::clipboard()->clear();
    m_world->share_file_path(QStringLiteral("/alice/PC/Docs/gone.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(prompter->count(), 1, 15000);
    QCOMPARE(prompter->asked().at(0).message.text, QStringLiteral("Unable to share file"));
    QCOMPARE(prompter->asked().at(0).message.informativeText, QStringLiteral("The file could not be found on the server"));
    QVERIFY(QApplication::clipboard()->text().isEmpty());
    // Still the one message of the first share: the failure goes through the prompt and not
    // through the tray.
    QCOMPARE(messages.count(), 1);
    prompt::install(nullptr);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG"))
        log4cxx::BasicConfigurator::configure();
    // The test object lives inside the callback and is gone before runWiredToEmulator returns. The
    // result of qExec, the number of failed tests, is handed back from the callback.
    return runWiredToEmulator(g_emulator, [&] {
        TestTrayReactions test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_trayreactions.moc"
