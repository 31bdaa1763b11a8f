// The exception manager on the bus: which failures stop the managers, once
// per kind until the next start, and the write-lock state it publishes.
#include "capturedlog.h"
#include "clock.h"
#include "exceptionhandlers.h"
#include "exceptionmanager.h"
#include "peermessages.h"

#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtConcurrent>
#include <QtTest>

namespace {

// A bus member that publishes what the test gives it and keeps what it receives.
class Peer : public PublishSubscribe
{
public:
    // Deleting the pointer that publish() returns also covers a null result, since deleting null
    // does nothing.
    void send(int type, MessageContent *content) { delete publish(new Message(type, content)); }
    QList<int> kinds; // ExceptionManagerMessage kinds received
    // Runs in step with kinds: entry i of both lists comes from the same message.
    QList<int> codes;

protected:
    // Drains whatever is waiting. Messages with other content are taken too but leave no trace in
    // the lists, so a test sees exception manager messages alone.
    void handleMessages() override
    {
        while (Message *m = take()) {
            // The cast goes by the real class of the content, not by the message type, and it also
            // fails quietly for null content.
            if (auto *c = dynamic_cast<ExceptionManagerMessage *>(m->content)) {
                kinds << c->kind;
                codes << c->error().code();
            }
        }
        purge();
    }
};

// The manager comes first, so it exists before the spy connects to it, and it is destroyed last,
// after the spy and both peers.
struct Bus
{
    ExceptionManager em;
    Peer network;
    Peer download;
    QSignalSpy stops{&em, &ExceptionManager::stopManagers};
    Bus()
    {
        // Both directions are joined, because the tests need the manager to receive what a peer
        // sends and each peer to receive what the manager publishes.
        for (Peer *p : {&network, &download}) {
            p->subscribe(&em);
            em.subscribe(p);
        }
    }
    // Needs at least one recorded stop, because last() on an empty spy is not allowed; callers
    // compare the count first.
    int lastKind() const { return stops.last().at(0).value<ExceptionManager::ExceptionInfo>().type; }
};

NetworkManagerMessage *networkFailure(int code)
{
    return new NetworkManagerMessage(NetworkManagerMessage::Failure, -1, Error(code, QStringLiteral("failed")));
}

// Kind and error are set separately, so a report can carry an error code under a kind that is no
// failure, as the Started row of ignoredReports_data() does.
DownloadManagerMessage *downloadReport(int kind, int code)
{
    auto *m = new DownloadManagerMessage(kind);
    m->setError(Error(code, QStringLiteral("failed")));
    return m;
}

} // namespace

// There is no shared fixture: a test that needs a manager builds its own, so kinds queued in one
// test cannot suppress a stop in another.
class TestExceptionManager : public QObject
{
    Q_OBJECT

private slots:
    void failuresStopOncePerKind();
    void ignoredReports_data();
    void ignoredReports();
    void directReports();
    void writeLockIsPublishedOnChange();
    void descriptionKeys();
    void handlerRegistry();
    void networkDownHandlerPings();
};

// The spy is never cleared, so its counts add up: 1 after two authentication failures, still 1
// after the download manager's, 2 after the connection failure and 3 once clearQueued() has let
// authentication errors through again.
void TestExceptionManager::failuresStopOncePerKind()
{
    CapturedLog log;
    Bus bus;
    bus.network.send(Message::NetworkManager, networkFailure(Error::AuthenticationError));
    bus.network.send(Message::NetworkManager, networkFailure(Error::AuthenticationError));
    QCOMPARE(bus.stops.count(), 1);
    QCOMPARE(bus.lastKind(), int(ExceptionManager::ExceptionInfoAuthenticationError));
    QVERIFY(log.contains("AuthenticationError reported by NetworkManager, stopping the system"));
    QVERIFY(log.contains("ExceptionInfoAuthenticationError has already been queued, ignoring it"));

    // The download manager's authentication error is the same kind.
    bus.download.send(Message::Downloader, downloadReport(DownloadManagerMessage::Failure, Error::AuthenticationError));
    QCOMPARE(bus.stops.count(), 1);
    QVERIFY(log.contains("ExceptionInfoAuthenticationError1 has already been queued, ignoring it"));

    // A connection failure is another kind.
    bus.network.send(Message::NetworkManager, networkFailure(Error::ConnectionError));
    QCOMPARE(bus.stops.count(), 2);
    QCOMPARE(bus.lastKind(), int(ExceptionManager::ExceptionInfoNetworkDownError));

    // After the next start each kind stops again.
    bus.em.clearQueued();
    bus.download.send(Message::Downloader, downloadReport(DownloadManagerMessage::Failure, Error::AuthenticationError));
    QCOMPARE(bus.stops.count(), 3);
    QVERIFY(log.contains("emitting stopManagers with ExceptionInfoAuthenticationError"));

    // The exception manager took every message: its publisher can free them all.
    bus.network.purge();
    QCOMPARE(bus.network.storedCount(), 0);
}

// Each row differs from a stopping report in its type, kind or code, which shows that the manager
// looks at all three.
void TestExceptionManager::ignoredReports_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    // The same code does stop the managers when the network manager reports it, so the source
    // decides here.
    QTest::newRow("download connection error") << int(Message::Downloader) << int(DownloadManagerMessage::Failure)
                                               << int(Error::ConnectionError);
    // An authentication code is not enough: the report must also be a failure.
    QTest::newRow("download start with auth code") << int(Message::Downloader) << int(DownloadManagerMessage::Started)
                                                   << int(Error::AuthenticationError);
    // Type and kind are right but the code has no stop attached. This is the one row that must
    // also leave a log line.
    QTest::newRow("network other failure") << int(Message::NetworkManager) << int(NetworkManagerMessage::Failure)
                                           << int(Error::CapacityError);
    QTest::newRow("network created with auth code") << int(Message::NetworkManager)
                                                    << int(NetworkManagerMessage::Created)
                                                    << int(Error::AuthenticationError);
    QTest::newRow("other type") << int(Message::UploadError) << 1 << int(Error::AuthenticationError);
}

// Builds the content class that belongs to the type of the row. Everything goes out through the
// network peer, even the Downloader rows, so the sending peer is not what tells the rows apart.
void TestExceptionManager::ignoredReports()
{
    QFETCH(int, type);
    QFETCH(int, kind);
    QFETCH(int, code);
    CapturedLog log;
    Bus bus;
    MessageContent *content = nullptr;
    if (type == Message::Downloader)
        content = downloadReport(kind, code);
    else if (type == Message::NetworkManager)
        content = new NetworkManagerMessage(kind, -1, Error(code, QStringLiteral("failed")));
    else {
        auto *m = new UploadErrorManagerMessage(kind);
        m->setError(Error(code, QString()));
        content = m;
    }
    bus.network.send(type, content);
    QCOMPARE(bus.stops.count(), 0);
    // The missing handler is logged for network failures; for the other rows the test asks only
    // that nothing stops.
    if (type == Message::NetworkManager && kind == NetworkManagerMessage::Failure)
        QVERIFY(log.contains("No handler for error: "));
}

// Calls the manager's slots without any message. Of the calls after connectionStateChanged(true),
// the second loss of connection and the second credentials request repeat a queued kind, so six
// calls give four stops.
void TestExceptionManager::directReports()
{
    Bus bus;
    bus.em.connectionStateChanged(true);
    QCOMPARE(bus.stops.count(), 0);
    bus.em.connectionStateChanged(false);
    bus.em.connectionStateChanged(false);
    bus.em.accountLocked();
    bus.em.deviceDeleted();
    bus.em.credentialsRequested();
    bus.em.credentialsRequested();
    QCOMPARE(bus.stops.count(), 4);
    QList<int> kinds;
    for (const auto &args : bus.stops)
        kinds << args.at(0).value<ExceptionManager::ExceptionInfo>().type;
    // In call order: 5 for the lost connection, 2 for the locked account, 6 for the deleted device
    // and 1 for the credentials request.
    QCOMPARE(kinds, (QList<int>{5, 2, 6, 1}));
}

void TestExceptionManager::writeLockIsPublishedOnChange()
{
    Bus bus;
    QSignalSpy locked(&bus.em, &ExceptionManager::locked);
    // A new manager starts unlocked, so this is no change and nothing may reach the peers.
    bus.em.setLocked(false, Error());
    QVERIFY(bus.network.kinds.isEmpty());
    const Error lock(44, QStringLiteral("write locked"));
    bus.em.setLocked(true, lock);
    // Repeating the same lock is no change either: the peers still hold one message and the signal
    // has fired once.
    bus.em.setLocked(true, lock);
    QCOMPARE(bus.network.kinds, QList<int>{ExceptionManagerMessage::AccountLocked});
    // The kind is checked on one peer and the code on the other, which shows that both received
    // the message.
    QCOMPARE(bus.download.codes, QList<int>{44});
    QCOMPARE(locked.count(), 1);
    QCOMPARE(locked.at(0).at(0).value<Error>().code(), 44);
    bus.em.setLocked(false, Error());
    // Release is published under another kind than the lock. The list keeps growing, so the
    // earlier AccountLocked entry is still in front.
    QCOMPARE(bus.network.kinds, (QList<int>{ExceptionManagerMessage::AccountLocked, ExceptionManagerMessage::AccountState}));
    QCOMPARE(bus.em.lockState(), 0);
}

// queueOnce() answers true when it accepts an info and false when an equal one is already queued.
// What counts as equal depends on the kind, and the steps below change one field at a time.
void TestExceptionManager::descriptionKeys()
{
    using Info = ExceptionManager::ExceptionInfo;
    ExceptionManager em;
    Info server(ExceptionManager::ExceptionInfoServerConnectionError);
    server.detail = true;
    Info server2(ExceptionManager::ExceptionInfoServerConnectionError);
    server2.detail = false;
    QVERIFY(em.queueOnce(server));
    // Same kind but another detail flag, so it counts as a new entry.
    QVERIFY(em.queueOnce(server2));
    // The texts take no part in the comparison, so the info still equals the queued server2 and is
    // refused.
    server2.texts << "ignored";
    QVERIFY(!em.queueOnce(server2));

    Info spurious(ExceptionManager::ExceptionInfoSpuriousTransition);
    spurious.value1 = 1;
    QVERIFY(em.queueOnce(spurious));
    QVERIFY(!em.queueOnce(spurious));
    // Both values belong to the key: value1 = 1 with value2 = 2 differs from the entry queued with
    // value1 alone.
    spurious.value2 = 2;
    QVERIFY(em.queueOnce(spurious));

    // Kinds without a rule are never equal to anything.
    QVERIFY(em.queueOnce(Info(7)));
    QVERIFY(em.queueOnce(Info(7)));

    QCOMPARE(ExceptionManager::exception_info_name(7), QStringLiteral("ExceptionInfoUnknown"));
    QCOMPARE(ExceptionManager::exception_info_name(5), QStringLiteral("ExceptionInfoNetworkDownError"));
    QCOMPARE(ExceptionManager::exception_info_name(255), QStringLiteral("ExceptionInfoSpuriousTransition"));
}

void TestExceptionManager::handlerRegistry()
{
    // Declared before the registry, so it outlives it.
    QObject owner;
    ExceptionHandlerRegistry registry;
    registry.createStandardHandlers(&owner);
    // The global pool belongs to the whole process, so this limit stays in force for tests that
    // run later.
    QCOMPARE(QThreadPool::globalInstance()->maxThreadCount(), 2 * QThread::idealThreadCount());
    const auto handlers = registry.handlers();
    QCOMPARE(handlers.keys().size(), 4);
    QVERIFY(!registry.defaultHandler());
    QCOMPARE(handlers.value("authError")->name, QStringLiteral("AuthErrorExceptionHandler"));
    // The account lock has no class of its own here; the base handler serves it.
    QCOMPARE(handlers.value("accountLockedError")->name, QStringLiteral("ExceptionHandler"));
    QCOMPARE(handlers.value("networkDownError")->name, QStringLiteral("NetworkDownExceptionHandler"));

    NetworkDownException down;
    AuthException auth;
    QCOMPARE(auth.data->type, 1);
    ServerException server(true);
    // static_cast checks nothing at run time, so this relies on ServerException carrying exactly
    // this data class.
    QCOMPARE(static_cast<ServerConnectionExceptionData *>(server.data)->detail, true);
    QVERIFY(handlers.value("networkDownError")->canHandle(&down));
    QVERIFY(!handlers.value("networkDownError")->canHandle(&auth));
    QVERIFY(handlers.value("authError")->canHandle(&auth));
    QVERIFY(!handlers.value("serverConnectionError")->canHandle(&server));
    QVERIFY(!handlers.value("accountLockedError")->isHandling(Exception::AccountLocked));

    auto *fallback = new ServerConnectionErrorExceptionHandler(&owner);
    // The name "default" fills a separate place: defaultHandler() returns it while handlers()
    // still counts 4.
    registry.addExceptionHandler("default", fallback);
    QCOMPARE(registry.defaultHandler(), fallback);
    QCOMPARE(registry.handlers().size(), 4);

    CapturedLog log;
    // Kind 255, the spurious transition, maps to no exception, hence type None. It goes to the
    // default handler, so the fallback must be registered before this call.
    auto spurious = registry.processException(ExceptionManager::ExceptionInfo(255));
    QCOMPARE(spurious->type, int(Exception::None));
    QVERIFY(log.contains("Using the default handler"));
}

void TestExceptionManager::networkDownHandlerPings()
{
    // A loopback listener stands for the reachable server.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, &server, [&server] {
        QTcpSocket *s = server.nextPendingConnection();
        // Answers as soon as any bytes arrive, without parsing the request. disconnectFromHost()
        // closes only after the pending reply has been written.
        connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); s->write("HTTP/1.1 200 OK\r\n\r\n"); s->disconnectFromHost(); });
    });
    const quint16 port = server.serverPort();
    // ping() runs on a pool thread because the listener is served by this thread's event loop,
    // which QTRY keeps turning. Called directly, it would hold up the very reply it waits for.
    QFuture<PingResult> good = QtConcurrent::run([port] { return ping("127.0.0.1", port); });
    QTRY_VERIFY_WITH_TIMEOUT(good.isFinished(), 10000);
    QVERIFY2(good.result().ok, qPrintable(good.result().error));
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    // Listening and closing again yields a port that was free a moment ago, so the connection is
    // refused. No reply is needed here, so ping() can run on this thread.
    const quint16 unused = closed.serverPort();
    closed.close();
    const PingResult refused = ping("127.0.0.1", unused);
    QVERIFY(!refused.ok);
    QVERIFY(refused.error.startsWith("connect() fail"));

    yclock::ScopedClock clock(100.0);
    NetworkDownExceptionHandler handler;
    handler.setPingTarget("127.0.0.1", server.serverPort());
    QSignalSpy outcome(&handler, &ExceptionHandler::outcome);
    NetworkDownException down;
    handler.handle(&down);
    // handle() returns before the ping has ended: the handler is busy now, and the outcome arrives
    // later through the event loop.
    QVERIFY(handler.isHandling(Exception::NetworkDown));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 15000);
    QCOMPARE(outcome.at(0).at(0).value<ExceptionHandler::ExceptionOutcome>(), ExceptionHandler::ExceptionOutcomeResolved);
    QVERIFY(!handler.isHandling(Exception::NetworkDown));
}

QTEST_MAIN(TestExceptionManager)
#include "tst_exceptionmanager.moc"
