#include "qtlocalpeer.h"
#include "qtsingleapplication.h"

#include <QCloseEvent>
#include <QtConcurrent>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

QByteArray frame(const QByteArray &body)
{
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), header.data());
    return header + body;
}

QByteArray raw_length(qint64 length)
{
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(length), header.data());
    return header;
}

// Lowers the soft limit of open descriptors for the test's lifetime.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit low = m_old;
        low.rlim_cur = limit;
        m_ok = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_old); }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_ok = false;
};

// A descriptor limit that leaves exactly `room` descriptors free: new ones
// take the lowest free numbers below the limit.
rlim_t limitLeaving(int room)
{
    const QStringList entries =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    std::vector<int> open;
    for (const QString &e : entries)
        open.push_back(e.toInt());
    int limit = room;
    for (;;) {
        const int below = int(std::count_if(open.begin(), open.end(), [limit](int fd) { return fd < limit; }));
        if (limit - below >= room)
            return rlim_t(limit);
        ++limit;
    }
}

// Sends one message as a later start does, retrying while the server is
// away; true once it was acknowledged.
bool sendWithin(const QString &path, const QByteArray &frameBytes, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QLocalSocket client;
        client.connectToServer(path);
        if (client.waitForConnected(200)) {
            client.write(frameBytes);
            client.flush();
            QByteArray answer;
            QElapsedTimer wait;
            wait.start();
            while (answer.size() < 3 && wait.elapsed() < 2000) {
                QTest::qWait(20);
                answer += client.readAll();
            }
            if (answer == "ack")
                return true;
        }
        QTest::qWait(100);
    }
    return false;
}

} // namespace

class TestSingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void identifiers();
    void secondPeerSeesTheFirst();
    void reception_data();
    void reception();
    void staysResponsive();
    void closeEventAsksForQuit();
    void answersAfterDescriptorsRanOut();
    void manySendersDoNotExhaustDescriptors();
    void idleConnectionsDoNotKeepALaterStartOut();

private:
    QtLocalPeer *m_peer = nullptr;
};

void TestSingleApplication::init()
{
    // An id of its own per test, so that every test gets a fresh lock and socket.
    m_peer = new QtLocalPeer(nullptr, QStringLiteral("/test/peer-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    m_peer->setReceiveTimeouts(600, 200);
    QVERIFY(!m_peer->instanceRunning()); // we are the first: we listen
}

void TestSingleApplication::cleanup()
{
    delete m_peer;
    m_peer = nullptr;
}

void TestSingleApplication::identifiers()
{
    const QString id = QStringLiteral("/opt/yelvo/bin/yelvo-client2.bin");
    const QByteArray bytes = id.toUtf8();
    const QString sum = QString::number(qChecksum(bytes.constData(), static_cast<uint>(bytes.size())), 16);
    QCOMPARE(QtLocalPeer::socketNameFor(id, std::nullopt), "qtsingleapp-yelvoc-" + sum);
    QCOMPARE(QtLocalPeer::socketNameFor(id, 0x1f), "qtsingleapp-yelvoc-" + sum + "-1f");

    // The socket and the lock live in the private runtime folder, not the shared temporary one.
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + QStringLiteral("/yelvo/");
    QVERIFY2(m_peer->serverPath().startsWith(runtime), qPrintable(m_peer->serverPath()));
    QCOMPARE(m_peer->lockFilePath(), m_peer->serverPath() + "-lockfile");
    QVERIFY(QFileInfo::exists(m_peer->lockFilePath()));
    QVERIFY(!m_peer->instanceRunning()); // asking again: still us
}

void TestSingleApplication::secondPeerSeesTheFirst()
{
    QtLocalPeer second(nullptr, m_peer->applicationId());
    QCOMPARE(second.socketName(), m_peer->socketName());
    QVERIFY(second.instanceRunning());
    QVERIFY(second.instanceRunning());
}

void TestSingleApplication::reception_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("later");   // sent 100 ms after the first part, when not empty
    QTest::addColumn<bool>("closeAfter");    // the sender hangs up after writing
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<QString>("message");

    QTest::newRow("whole message") << frame("Show yourself!") << QByteArray() << false << true << "Show yourself!";
    QTest::newRow("in two parts") << frame("Show yourself!").left(6) << frame("Show yourself!").mid(6) << false
                                  << true << "Show yourself!";
    QTest::newRow("header split") << QByteArray(2, '\0') << frame("hi").mid(2) << false << true << "hi";
    QTest::newRow("utf-8") << frame(QString::fromUtf8("Grüße").toUtf8()) << QByteArray() << false << true
                           << QString::fromUtf8("Grüße");
    QTest::newRow("empty message") << frame(QByteArray()) << QByteArray() << false << true << QString();
    QTest::newRow("sender hangs up after a whole message") << frame("bye") << QByteArray() << true << true << "bye";
    QTest::newRow("largest allowed") << frame(QByteArray(QtLocalPeer::MaxMessageBytes, 'x')) << QByteArray() << false
                                     << true << QString(QtLocalPeer::MaxMessageBytes, QLatin1Char('x'));
    QTest::newRow("length above the cap") << raw_length(QtLocalPeer::MaxMessageBytes + 1) + "x" << QByteArray()
                                          << false << false << QString();
    QTest::newRow("negative length") << raw_length(-1) << QByteArray() << false << false << QString();
    QTest::newRow("huge length") << raw_length(0x7fffffff) << QByteArray() << false << false << QString();
    QTest::newRow("body stops arriving") << frame("Show yourself!").left(8) << QByteArray() << false << false
                                         << QString();
    QTest::newRow("sender leaves mid-body") << frame("Show yourself!").left(8) << QByteArray() << true << false
                                            << QString();
    QTest::newRow("silent sender") << QByteArray() << QByteArray() << false << false << QString();
    QTest::newRow("sender leaves before the header") << QByteArray(3, '\0') << QByteArray() << true << false
                                                     << QString();
}

void TestSingleApplication::reception()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, later);
    QFETCH(bool, closeAfter);
    QFETCH(bool, acknowledged);
    QFETCH(QString, message);

    QSignalSpy received(m_peer, &QtLocalPeer::messageReceived);
    QLocalSocket client;
    QSignalSpy hungUp(&client, &QLocalSocket::disconnected);
    client.connectToServer(m_peer->serverPath());
    QVERIFY(client.waitForConnected(2000));
    client.write(first);
    client.flush();
    if (!later.isEmpty()) {
        QTest::qWait(100);
        client.write(later);
        client.flush();
    }
    if (closeAfter)
        client.disconnectFromServer();

    QByteArray answer;
    if (acknowledged) {
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 3000);
        QCOMPARE(received.first().first().toString(), message);
        if (!closeAfter) {
            QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll()).size() >= 3, 3000);
            QCOMPARE(answer, QByteArray("ack"));
        }
    } else {
        if (!closeAfter) {
            // Dropped within the overall deadline, without an answer.
            QTRY_VERIFY_WITH_TIMEOUT(hungUp.count() == 1, 3000);
            QCOMPARE(client.readAll(), QByteArray());
        }
        QTest::qWait(50);
        QCOMPARE(received.count(), 0);
    }
}

void TestSingleApplication::staysResponsive()
{
    // A sender that leaves early must not keep later ones from being heard.
    QSignalSpy received(m_peer, &QtLocalPeer::messageReceived);
    {
        QLocalSocket quitter;
        quitter.connectToServer(m_peer->serverPath());
        QVERIFY(quitter.waitForConnected(2000));
        QLocalSocket silent;
        silent.connectToServer(m_peer->serverPath());
        QVERIFY(silent.waitForConnected(2000));
        quitter.disconnectFromServer();
        QTest::qWait(50);
    }
    QLocalSocket client;
    client.connectToServer(m_peer->serverPath());
    QVERIFY(client.waitForConnected(2000));
    client.write(frame("again"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 3000);
    QCOMPARE(received.first().first().toString(), QStringLiteral("again"));
}

void TestSingleApplication::closeEventAsksForQuit()
{
    auto *app = qobject_cast<QtSingleApplication *>(QCoreApplication::instance());
    QVERIFY(app);
    QSignalSpy quit(app, &QtSingleApplication::external_quit_called);
    QCloseEvent close;
    QVERIFY(QCoreApplication::sendEvent(app, &close));
    QCOMPARE(quit.count(), 1);
    QVERIFY(!close.isAccepted());
    app->activateWindow(); // no activation window: nothing happens
}

void TestSingleApplication::answersAfterDescriptorsRanOut()
{
    QSignalSpy received(m_peer, &QtLocalPeer::messageReceived);
    const QByteArray path = QFile::encodeName(m_peer->serverPath());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    {
        DescriptorLimit limit(limitLeaving(32));
        QVERIFY(limit.ok());
        // A sender's socket, made while there is room; then no room is left.
        const int sender = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(sender >= 0);
        std::vector<int> filler;
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::dup(sender);
            if (fd < 0) {
                QCOMPARE(errno, EMFILE);
                break;
            }
            filler.push_back(fd);
        }
        QVERIFY(::connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);
        // The server cannot accept it and stops listening.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_peer->serverPath()), 3000);
        QTest::qWait(QtLocalPeer::RelistenIntervalMs + 100); // it cannot listen again yet either
        for (int fd : filler)
            ::close(fd);
        ::close(sender);
    }

    // Descriptors came back: a later start is heard again.
    QVERIFY(sendWithin(m_peer->serverPath(), frame("Show yourself!"), 5000));
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), QStringLiteral("Show yourself!"));
}

void TestSingleApplication::manySendersDoNotExhaustDescriptors()
{
    // Room for the silent senders and a few more, but not for the server to
    // accept them all as well.
    const int silentCount = 40;
    DescriptorLimit limit(limitLeaving(silentCount + QtLocalPeer::MaxConnections + 8));
    QVERIFY(limit.ok());

    QSignalSpy received(m_peer, &QtLocalPeer::messageReceived);
    std::vector<std::unique_ptr<QLocalSocket>> silent;
    for (int i = 0; i < silentCount; ++i) {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(m_peer->serverPath());
        QVERIFY(socket->waitForConnected(2000));
        silent.push_back(std::move(socket));
    }
    QTest::qWait(100);
    QVERIFY(QFileInfo::exists(m_peer->serverPath())); // still listening

    // The silent ones are dropped in turns (600 ms each turn); the message gets through.
    QVERIFY(sendWithin(m_peer->serverPath(), frame("again"), 15000));
    QCOMPARE(received.count(), 1);
}

void TestSingleApplication::idleConnectionsDoNotKeepALaterStartOut()
{
    // The running instance as the program makes it: default time limits.
    QtLocalPeer running(nullptr, QStringLiteral("/test/idle-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    QVERIFY(!running.instanceRunning());
    QSignalSpy received(&running, &QtLocalPeer::messageReceived);
    // As many idle connections as are read at once, and a few more.
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < QtLocalPeer::MaxConnections + 2; ++i) {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(running.serverPath());
        QVERIFY(socket->waitForConnected(2000));
        idle.push_back(std::move(socket));
    }
    QTest::qWait(100);

    // A second start hands over the way main() does, from its own process
    // (here a thread: the sender blocks while it waits for the answer).
    const QString id = running.applicationId();
    QFuture<bool> sent = QtConcurrent::run([id] {
        QtLocalPeer second(nullptr, id);
        return second.sendMessage(QStringLiteral("Show yourself!"), 5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(sent.isFinished(), 15000);
    QVERIFY(sent.result());
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), QStringLiteral("Show yourself!"));

    // Idle connections do not stay beyond the first-message deadline.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(idle.begin(), idle.end(),
                                         [](const auto &s) { return s->state() == QLocalSocket::UnconnectedState; }),
                             QtLocalPeer::FirstFrameTimeoutMs * 3);
}

int main(int argc, char *argv[])
{
    QtSingleApplication app(argc, argv, true);
    TestSingleApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleapplication.moc"
