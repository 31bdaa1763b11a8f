// The application object with the real push client against the emulator's
// endpoint: the start that waits on a connection goes on once the client
// subscribes, a dropped connection reaches the disconnect handling, and the
// reconnect the connect handling.

#include "applicationstate.h"
#include "capturedlog.h"
#include "clock.h"
#include "emulator.h"
#include "servicehosts.h"
#include "servicethread.h"
#include "yauth.h"
#include "yelvoworld.h"
#include "ynote.h"
#include "ynoteclient.h"
#include "ywsettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

class FakeBackup : public appservices::BackupControl
{
public:
    int starts = 0;
    int stops = 0;
    bool running = false;

    void start(appservices::Done done) override
    {
        ++starts;
        running = true;
        QTimer::singleShot(0, [done] { done(Error()); });
    }
    void stop(appservices::Done done) override
    {
        ++stops;
        QTimer::singleShot(0, [this, done] {
            running = false;
            done(Error());
        });
    }
    bool is_running() const override { return running; }
    void set_sync_root(const QString &) override {}
};

// Everything as in production but backup.
class PushFactory : public appservices::Factory
{
public:
    std::shared_ptr<FakeBackup> backup = std::make_shared<FakeBackup>();
    std::shared_ptr<appservices::BackupControl> backupControl(std::shared_ptr<backupwrapper>) override { return backup; }
};

struct MemoryStore
{
    QMutex lock;
    QHash<QString, QByteArray> values;
};

} // namespace

class TestYelvoWorldPush : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void dropAndReturnReachTheApplication();

private:
    std::unique_ptr<yclock::ScopedClock> m_clock;
    QTemporaryDir m_dir;
    std::unique_ptr<yemu::Emulator> m_emulator;
};

void TestYelvoWorldPush::initTestCase()
{
    m_clock = std::make_unique<yclock::ScopedClock>(20.0);
    yemu::Options options;
    options.dataDir = m_dir.path() + "/emulator";
    options.https = false;
    options.accessTokenSecs = 100000;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    QVERIFY(m_emulator->start());
    QVERIFY(m_emulator->addAccount("alice", "alice-password"));

    // The sign-in library holds the account's token, as after a sign-in.
    auto storage = std::make_shared<MemoryStore>();
    const QJsonObject token{{"access_token", m_emulator->createAccessToken("alice")},
                            {"refresh_token", "refresh"},
                            {"id_token", "id"},
                            {"token_type", "Bearer"},
                            {"expires_in", 10LL * 365 * 86400}};
    storage->values.insert("yauth.token", QJsonDocument(token).toJson(QJsonDocument::Compact));
    yauth::yauthconfig config;
    config.user_agent = "yelvo-push-test";
    auto m = yauth::start(yauth::startconfig{
        [storage](const QString &key) { QMutexLocker guard(&storage->lock); return storage->values.value(key); },
        [storage](const QString &key, const QByteArray &value) {
            QMutexLocker guard(&storage->lock);
            storage->values.insert(key, value);
        },
        [] { return std::make_shared<yauth::credentials>(yauth::credentials{"alice", QString()}); }, config});
    // The manager signals on its own thread; the answer is taken on this one.
    QList<bool> loaded;
    const QMetaObject::Connection taken =
        connect(m.get(), &yauth::manager::initial_token_loaded, this, [&loaded](bool ok) { loaded.append(ok); });
    yauth::initialize();
    QTRY_COMPARE(loaded.size(), 1);
    disconnect(taken);
    QVERIFY(loaded.at(0));

    // The client reads the push address from its hosts.
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.notifications = m_emulator->pushUrl(false).toString();
    setServiceHosts(hosts);
    YWSettings *s = YWSettings::instance();
    s->setupCompleted();
    s->setPaused(false);
    s->setSyncEnabled(false);
}

void TestYelvoWorldPush::cleanupTestCase()
{
    YNote::shutdown();
    yauth::shutdown();
    // As the program's exit does: every thread the application started ends
    // here, before the statics that live on them are destroyed.
    QVERIFY2(ServiceThread::stopAll(5000), qPrintable(ServiceThread::running().join(QLatin1Char(' '))));
    m_emulator->stop();
}

void TestYelvoWorldPush::dropAndReturnReachTheApplication()
{
    auto factory = std::make_shared<PushFactory>();
    auto *w = new YelvoWorld(nullptr, factory);
    w->setup_errorhub();
    w->setup_ynote();
    w->setup_models();
    w->setup_backup();
    w->setup_sync();
    w->setup_window_manager();
    w->setup_tray();
    QVERIFY(dynamic_cast<appservices::YNoteClient *>(w->notificationClient()));
    CapturedLog log;

    // Started while the push service is not reached yet: the start waits on
    // the connection and goes on once the client has subscribed.
    w->start_ynote();
    w->application_start_loop(Error(Error::ConnectionError, QString()));
    QCOMPARE(w->waitingOnConnect(), size_t(1));
    QTRY_COMPARE_WITH_TIMEOUT(factory->backup->starts, 1, 20000);
    QVERIFY(w->notificationClient()->is_connected());
    QCOMPARE(w->waitingOnConnect(), size_t(0));

    yemu::PushFaults refuse;
    refuse.refuse = true;
    auto *push = m_emulator->push();
    // A drop, refused tries, then the service answers again: the return marks
    // the application connected. Every refused try is a disconnection of its
    // own, and a loaded machine makes more of them: the lines are counted
    // from the round's start.
    auto dropThenReturn = [&] {
        const int drops = log.count("ynote disconnected");
        const int returns = log.count("ynote (re)connected");
        push->setFaults(refuse);
        push->dropConnections("alice");
        QTRY_VERIFY_WITH_TIMEOUT(log.count("ynote disconnected") > drops, 30000);
        QVERIFY(!w->notificationClient()->is_connected());
        push->setFaults(yemu::PushFaults());
        QTRY_VERIFY_WITH_TIMEOUT(log.count("ynote (re)connected") > returns, 30000);
    };
    dropThenReturn();
    QVERIFY(!QTest::currentTestFailed());
    QTRY_VERIFY(Yelvo::ApplicationState::isNetConnected());
    QCOMPARE(factory->backup->stops, 0);

    // Connected, the drop stops the components and the return starts them again.
    dropThenReturn();
    QVERIFY(!QTest::currentTestFailed());
    QTRY_COMPARE_WITH_TIMEOUT(factory->backup->stops, 1, 10000);
    QVERIFY(log.contains("app disconnected. waiting for connect..."));
    QTRY_COMPARE_WITH_TIMEOUT(factory->backup->starts, 2, 20000);
    QTRY_VERIFY(Yelvo::ApplicationState::isNetConnected());
    QVERIFY(factory->backup->running);
    delete w;
}

QTEST_MAIN(TestYelvoWorldPush)
#include "tst_yelvoworld_push.moc"
