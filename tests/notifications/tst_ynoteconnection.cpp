// The push client against the emulator's endpoint: a token from the real
// sign-in store, subscription, events made by another device delivered to
// facades on their own threads, ping and pong, the reconnect delays on the
// process clock, the refused token, the disabled client.

#include "emulatorfixture.h"

#include "capturedlog.h"
#include "clock.h"
#include "openidcconfigmaintainer.h"
#include "endpoints.h"
#include "servicethread.h"
#include "yauth.h"
#include "ynote.h"
#include "ynetworkaccessmanager.h"

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

using namespace YNote;
namespace endpoints = yauth::endpoints;
using yauth::openidcconfigmaintainer;

namespace {

struct MemoryStore
{
    QMutex lock;
    QHash<QString, QByteArray> values;
};

// One connection on a notification thread of its own.
struct Client
{
    ServiceThread thread{QStringLiteral("notifications-test")};
    std::shared_ptr<connection> conn;
    std::shared_ptr<ynote> facade;
    std::vector<std::shared_ptr<YNotification>> events;
    std::vector<std::shared_ptr<subscription>> subscriptions;
    int disconnects = 0, reconnects = 0, disabled = 0;

    Client(const QString &base, bool setupDone = true)
    {
        conn = std::make_shared<connection>(QStringLiteral("Yelvo-Test/1.0"), base, setupDone);
        thread.start();
        conn->moveToThread(&thread);
        facade = std::make_shared<ynote>(conn);
        QObject::connect(facade.get(), &ynote::disconnected_from_host, [this] { ++disconnects; });
        QObject::connect(facade.get(), &ynote::reconnected_to_host, [this] { ++reconnects; });
        QObject::connect(facade.get(), &ynote::client_disabled, [this] { ++disabled; });
    }
    ~Client()
    {
        auto c = conn;
        QMetaObject::invokeMethod(c.get(), [c] { c->release(); }, Qt::BlockingQueuedConnection);
        thread.stop(5000);
    }
    void subscribe()
    {
        facade->subscribe([this](std::shared_ptr<YNotification> e) { events.push_back(e); },
                          [this](std::shared_ptr<subscription> s) { subscriptions.push_back(s); });
    }
};

// A push service that takes the connection, then sends pings without end
// and reads nothing: every ping makes the client queue a pong.
class PingFlood : public QObject
{
public:
    PingFlood()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                take(s);
        });
        connect(&m_flood, &QTimer::timeout, this, &PingFlood::send);
    }
    QString address() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()); }
    // Ends the flood and the connection (before the client goes: a client
    // still flooded could not take the call that ends it).
    void stop()
    {
        m_flood.stop();
        if (m_socket)
            m_socket->abort();
        m_server.close();
    }
    int accepted = 0;
    int closed = 0;
    qint64 pings = 0;

private:
    void take(QTcpSocket *s)
    {
        ++accepted;
        s->setParent(this);
        s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        connect(s, &QTcpSocket::disconnected, this, [this, s] {
            ++closed;
            if (m_socket == s)
                m_socket = nullptr;
            s->deleteLater();
        });
        connect(s, &QTcpSocket::readyRead, this, [this, s] {
            if (m_socket == s)
                return;
            m_request += s->readAll();
            const int end = m_request.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray key;
            for (const QByteArray &line : m_request.left(end).split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(line.indexOf(':') + 1).trimmed();
            }
            m_request.clear();
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
            s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            // From now on nothing more is read.
            s->setReadBufferSize(1);
            m_socket = s;
            m_flood.start(0);
        });
    }
    void send()
    {
        if (!m_socket) {
            m_flood.stop();
            return;
        }
        // Pings with the largest payload a control frame may carry, as
        // fast as the client takes them in.
        if (m_socket->bytesToWrite() > 256 * 1024)
            return;
        QByteArray frame("\x89\x7d");
        frame += QByteArray(125, 'p');
        QByteArray batch;
        for (int i = 0; i < 512; ++i)
            batch += frame;
        m_socket->write(batch);
        pings += 512;
    }

    QTcpServer m_server;
    QTimer m_flood;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_request;
};

} // namespace

class TestYNoteConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void eventsFromAnotherDeviceReachEveryFacadeOnItsThread_data();
    void eventsFromAnotherDeviceReachEveryFacadeOnItsThread();
    void pingPongAndTimeoutWithReconnect();
    void serviceThatReadsNothingLosesTheConnection();
    void refusedTokenIsRefreshedBeforeTheNextTry();
    void disabledClientStopsForGood();
    void refusedConnectionIsReportedAndTheReturnAnnounced();
    void waitsForSetup();
    void plainAddressOffLoopbackIsRefused();
    void processWideClient();

private:
    QString signIn();
    void changeAsAnotherDevice(const QString &folder);

    std::unique_ptr<yclock::ScopedClock> m_clock;
    EmulatorFixture m_fx;
    std::shared_ptr<MemoryStore> m_storage = std::make_shared<MemoryStore>();
    std::shared_ptr<yauth::store> m_store;
    QString m_firstToken;
    std::unique_ptr<CapturedLog> m_log;
    QStringList m_tokensSeen;
};

void TestYNoteConnection::initTestCase()
{
    // Twenty nominal seconds pass in one real second.
    m_clock = std::make_unique<yclock::ScopedClock>(20.0);
    m_log = std::make_unique<CapturedLog>();
    yemu::Options options;
    options.accessTokenSecs = 100000;
    QVERIFY(m_fx.start(options));
    endpoints::set_value(endpoints::ApiHostKey, m_fx.emulator->httpsUrl().toString());
    openidcconfigmaintainer::instance()->reset();

    yauth::yauthconfig config;
    config.user_agent = "yelvo-push-test";
    config.api_host = m_fx.emulator->httpsUrl().toString();
    config.brand_code = "CUST";
    auto storage = m_storage;
    auto m = yauth::start(yauth::startconfig{
        [storage](const QString &key) { QMutexLocker guard(&storage->lock); return storage->values.value(key); },
        [storage](const QString &key, const QByteArray &value) {
            QMutexLocker guard(&storage->lock);
            storage->values.insert(key, value);
        },
        []() { return std::make_shared<yauth::credentials>(yauth::credentials{"alice", QString()}); }, config});
    // The manager signals on its own thread; the answer is taken on this one.
    int loaded = 0;
    const QMetaObject::Connection taken =
        connect(m.get(), &yauth::manager::initial_token_loaded, this, [&loaded] { ++loaded; });
    yauth::initialize();
    QTRY_COMPARE(loaded, 1);
    disconnect(taken);
    m_store = yauth::make_store();
    m_firstToken = signIn();
    QVERIFY(!m_firstToken.isEmpty());
    m_tokensSeen << m_firstToken;

    QCOMPARE(exchange("POST", m_fx.emulator->httpUrl().resolved(QUrl("/yfs/alice/Tablet")), "cid=t&type=PC&display_name=Tablet",
                      {bearer(m_firstToken)})
                 .status,
             200);
    QCOMPARE(exchange("POST", m_fx.emulator->httpUrl().resolved(QUrl("/yfs/alice/Tablet/C:")), {}, {bearer(m_firstToken)}).status,
             200);
}

void TestYNoteConnection::cleanupTestCase()
{
    // No address, no token in any log line.
    for (const QString &token : qAsConst(m_tokensSeen))
        QVERIFY(!m_log->contains(token));
    QVERIFY(!m_log->contains(QStringLiteral("/ws/alice")));
    m_log.reset();
    m_store.reset();
    yauth::shutdown();
    endpoints::set_value(endpoints::ApiHostKey, QString());
}

void TestYNoteConnection::init()
{
    m_fx.emulator->push()->setFaults(yemu::PushFaults());
    m_fx.emulator->push()->setClientsDisabled(false);
}

// Signs in the way unattended set-up does: the sign-in store then holds a
// refreshable token.
QString TestYNoteConnection::signIn()
{
    auto network = std::make_shared<YNetworkAccessManager>();
    std::shared_ptr<yauth::openidcconfig> cfg;
    bool answered = false;
    openidcconfigmaintainer::instance()->get(
        network, "CUST",
        openidcconfigmaintainer::result_func([&](std::shared_ptr<yauth::openidcconfig> c, bool ok, Error) {
            answered = true;
            if (ok)
                cfg = c;
        }),
        0);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 10000); }();
    if (!cfg)
        return QString();
    std::shared_ptr<yauth::token> token;
    std::shared_ptr<yauth::error> err;
    m_store->get([&](std::shared_ptr<yauth::token> t, std::shared_ptr<yauth::error> e) {
        token = t;
        err = e;
    });
    m_store->auto_setup_create_token("alice", m_fx.emulator->createOneTimeToken("alice"), cfg);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(err, 10000); }();
    return err && err->ok() ? token->access_token() : QString();
}

void TestYNoteConnection::changeAsAnotherDevice(const QString &folder)
{
    m_fx.emulator->withStore([folder](yemu::Store &store) {
        const yemu::Store::Acting as("alice", "Tablet");
        yemu::Node node;
        QString why;
        QVERIFY(store.makeFolders("alice", {"alice", "Tablet", "C:", folder}, &node, &why, "Tablet"));
    });
}

void TestYNoteConnection::eventsFromAnotherDeviceReachEveryFacadeOnItsThread_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("ws") << false;
    QTest::newRow("wss, the emulator's CA through the root bundle") << true;
}

void TestYNoteConnection::eventsFromAnotherDeviceReachEveryFacadeOnItsThread()
{
    QFETCH(bool, tls);
    Client client(m_fx.emulator->pushUrl(tls).toString());

    // A second facade on another thread, and a listener whose owner goes away.
    QThread other;
    QObject onOther;
    onOther.moveToThread(&other);
    other.start();
    std::shared_ptr<ynote> otherFacade;
    QMetaObject::invokeMethod(
        &onOther, [&] { otherFacade = std::make_shared<ynote>(client.conn); }, Qt::BlockingQueuedConnection);
    std::atomic<int> otherCalls{0};
    std::atomic<bool> otherOnItsThread{true};
    QMetaObject::invokeMethod(
        otherFacade.get(),
        [&] {
            otherFacade->add_event_listener([&](std::shared_ptr<YNotification>) {
                ++otherCalls;
                if (QThread::currentThread() != &other)
                    otherOnItsThread = false;
            });
        },
        Qt::BlockingQueuedConnection);
    auto owner = std::make_unique<QObject>();
    int ownedCalls = 0;
    client.facade->add_listener(Folder, [&](std::shared_ptr<YNotification>) { ++ownedCalls; }, owner.get());
    bool mainOnItsThread = true;
    client.facade->add_listener(Folder, [&](std::shared_ptr<YNotification>) {
        mainOnItsThread = QThread::currentThread() == qApp->thread();
    });

    client.subscribe();
    QTRY_VERIFY_WITH_TIMEOUT(!client.subscriptions.empty(), 20000);
    QVERIFY(client.facade->isConnected());
    QVERIFY(client.conn->isConnected());
    QVERIFY(!client.subscriptions.front()->last.isNull());

    changeAsAnotherDevice(tls ? "tls-one" : "plain-one");
    QTRY_COMPARE_WITH_TIMEOUT(int(client.events.size()), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(otherCalls.load(), 1, 10000);
    const auto event = client.events.front();
    QCOMPARE(event->subtype(), int(Folder));
    QVERIFY(event->isFolderCreated());
    QCOMPARE(event->path(), "/alice/Tablet/C:/" + QString(tls ? "tls-one" : "plain-one"));
    QCOMPARE(event->actor().device(), QStringLiteral("Tablet"));
    QCOMPARE(event->actorName(), QStringLiteral("alice"));
    QCOMPARE(ownedCalls, 1);
    QVERIFY(mainOnItsThread);
    QVERIFY(otherOnItsThread);

    // The owner goes: its listener is never called again.
    owner.reset();
    changeAsAnotherDevice(tls ? "tls-two" : "plain-two");
    QTRY_COMPARE_WITH_TIMEOUT(int(client.events.size()), 2, 10000);
    QCOMPARE(ownedCalls, 1);
    // A newcomer hears the current subscription, with the newest event's id.
    int late = 0;
    QUuid lateId;
    client.facade->subscribe(nullptr, [&](std::shared_ptr<subscription> s) {
        ++late;
        lateId = s->last;
    });
    QTRY_COMPARE(late, 1);
    QCOMPARE(lateId, client.events.back()->uuid());
    // Removing a subscription: no more calls.
    const int id = client.facade->subscribe([&](std::shared_ptr<YNotification>) { QFAIL("removed listener called"); },
                                            nullptr);
    client.facade->remove(id);
    changeAsAnotherDevice(tls ? "tls-three" : "plain-three");
    QTRY_COMPARE_WITH_TIMEOUT(int(client.events.size()), 3, 10000);

    QMetaObject::invokeMethod(&onOther, [&] { otherFacade.reset(); }, Qt::BlockingQueuedConnection);
    other.quit();
    other.wait();
}

void TestYNoteConnection::pingPongAndTimeoutWithReconnect()
{
    // The pong time-out under test runs at the clock's speed here, on a
    // clock slow enough that its 30 s still leave the service 5 s of real
    // time to answer each ping: a loaded machine or a sanitizer build can
    // hold this process up for more than the 1.5 s that the suite's faster
    // clock would leave, and the connection would then rightly close while
    // the service answers.
    const yclock::ScopedClock clock(6.0, yclock::Limits::Scaled);
    Client client(m_fx.emulator->pushUrl(false).toString());
    client.subscribe();
    QTRY_VERIFY_WITH_TIMEOUT(!client.subscriptions.empty(), 20000);
    // Forty nominal seconds with the service answering: pings go out, nothing closes.
    const qint64 start = yclock::nowMs();
    QTRY_VERIFY_WITH_TIMEOUT(yclock::nowMs() - start > 40000, 20000);
    QCOMPARE(int(client.subscriptions.size()), 1);
    QCOMPARE(m_fx.emulator->push()->subscribed("alice"), 1);
    QVERIFY(!m_log->contains(QStringLiteral("ping timeout")));

    // The service falls silent: closed after the pong time-out, connected again after the retry delay.
    yemu::PushFaults silent;
    silent.ignorePings = true;
    m_fx.emulator->push()->setFaults(silent);
    const qint64 silentFrom = yclock::nowMs();
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("ping timeout")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(int(client.subscriptions.size()), 2, 30000);
    // The last pong came at most one ping interval before the silence;
    // then 30 s without a pong, then the 10 s retry.
    QVERIFY2(yclock::nowMs() - silentFrom >= 30000 - 11000 + 10000, qPrintable(QString::number(yclock::nowMs() - silentFrom)));
    // One close is not a reported disconnect.
    QCOMPARE(client.disconnects, 0);
}

// A service that floods the client with pings and reads none of the
// pongs cannot make the client hold more than a bounded amount to send: the
// client closes the connection, and connects again after its retry delay.
void TestYNoteConnection::serviceThatReadsNothingLosesTheConnection()
{
    PingFlood flood;
    Client client(flood.address());
    const auto stopFlood = qScopeGuard([&flood] { flood.stop(); });
    client.subscribe();
    QTRY_VERIFY_WITH_TIMEOUT(flood.accepted == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("The push service reads nothing of what is sent to it")),
                             60000);
    QTRY_VERIFY_WITH_TIMEOUT(flood.closed >= 1, 20000);
    // The pongs that waited went with the connection; the client tries again.
    QTRY_VERIFY_WITH_TIMEOUT(flood.accepted == 2, 20000);
    QVERIFY(flood.pings > connection::MaxUnsentBytes / 131);
}

void TestYNoteConnection::refusedTokenIsRefreshedBeforeTheNextTry()
{
    // The service forgets every access token: the stored one is refused.
    m_fx.emulator->withStore([](yemu::Store &store) { store.revokeTokens(QStringLiteral("access"), QStringLiteral("alice")); });
    Client client(m_fx.emulator->pushUrl(true).toString());
    client.subscribe();
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Invalid credentials")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!client.subscriptions.empty(), 30000);
    QCOMPARE(m_log->count(QStringLiteral("Invalid credentials")), 1);
    // The sign-in store now holds another token, and it opens the service.
    std::shared_ptr<yauth::token> now;
    m_store->get([&](std::shared_ptr<yauth::token> t, std::shared_ptr<yauth::error>) { now = t; });
    QTRY_VERIFY(now);
    QVERIFY(now->access_token() != m_firstToken);
    m_tokensSeen << now->access_token();
}

void TestYNoteConnection::disabledClientStopsForGood()
{
    m_fx.emulator->push()->setClientsDisabled(true);
    Client client(m_fx.emulator->pushUrl(false).toString());
    client.subscribe();
    QTRY_COMPARE_WITH_TIMEOUT(client.disabled, 1, 20000);
    QVERIFY(client.conn->isDisabled());
    // No further attempt, however long we wait.
    const qint64 start = yclock::nowMs();
    QTRY_VERIFY_WITH_TIMEOUT(yclock::nowMs() - start > 60000, 20000);
    QCOMPARE(m_fx.emulator->push()->connections("alice"), 0);
    QVERIFY(client.subscriptions.empty());
    QCOMPARE(client.disabled, 1);
}

void TestYNoteConnection::refusedConnectionIsReportedAndTheReturnAnnounced()
{
    yemu::PushFaults refuse;
    refuse.refuse = true;
    m_fx.emulator->push()->setFaults(refuse);
    Client client(m_fx.emulator->pushUrl(false).toString());
    client.subscribe();
    // The first failure after start-up is reported at once.
    QTRY_COMPARE_WITH_TIMEOUT(client.disconnects, 1, 20000);
    QVERIFY(!client.facade->isConnected());
    bool reconnectFirst = false;
    QObject::connect(client.facade.get(), &ynote::reconnected_to_host, [&] { reconnectFirst = client.subscriptions.empty(); });
    m_fx.emulator->push()->setFaults(yemu::PushFaults());
    QTRY_VERIFY_WITH_TIMEOUT(!client.subscriptions.empty(), 30000);
    QCOMPARE(client.reconnects, 1);
    QVERIFY(reconnectFirst);
    QVERIFY(client.facade->isConnected());

    // Connected once: a cut is reported on the third failure in a row only.
    m_fx.emulator->push()->setFaults(refuse);
    m_fx.emulator->push()->dropConnections("alice");
    // Refused reconnects are reported at once.
    QTRY_COMPARE_WITH_TIMEOUT(client.disconnects, 2, 30000);
}

void TestYNoteConnection::waitsForSetup()
{
    Client client(m_fx.emulator->pushUrl(false).toString(), false);
    client.subscribe();
    const qint64 start = yclock::nowMs();
    QTRY_VERIFY_WITH_TIMEOUT(yclock::nowMs() - start > 20000, 20000);
    QCOMPARE(m_fx.emulator->push()->connections("alice"), 0);
    QVERIFY(m_log->contains(QStringLiteral("Setup not finished. deferring ynote connect")));
    client.facade->setup_ok();
    QTRY_VERIFY_WITH_TIMEOUT(!client.subscriptions.empty(), 20000);
}

void TestYNoteConnection::plainAddressOffLoopbackIsRefused()
{
    Client client(QStringLiteral("ws://push.example.com"));
    client.subscribe();
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("a plain ws:// push address is accepted on loopback only")),
                             10000);
    QTest::qWait(200);
    QVERIFY(!client.conn->isConnected());
    QVERIFY(!m_log->contains(QStringLiteral("Connecting to websocket")) || client.subscriptions.empty());
}

void TestYNoteConnection::processWideClient()
{
    YNote::init(QStringLiteral("Yelvo-Test/1.0"), m_fx.emulator->pushUrl(true).toString(), true);
    auto conn = YNote::current_connection();
    // A second init keeps the first connection.
    YNote::init(QStringLiteral("other"), QStringLiteral("wss://elsewhere"), false);
    QCOMPARE(YNote::current_connection(), conn);
    auto facade = YNote::instance();
    QVERIFY(facade);
    int subscribed = 0;
    facade->subscribe(nullptr, [&](std::shared_ptr<subscription>) { ++subscribed; });
    QTRY_COMPARE_WITH_TIMEOUT(subscribed, 1, 20000);
    YNote::shutdown();
    QVERIFY(!conn->isConnected());
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("notifications")));
}

QTEST_MAIN(TestYNoteConnection)
#include "tst_ynoteconnection.moc"
