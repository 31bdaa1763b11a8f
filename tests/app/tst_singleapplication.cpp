#include "qtlocalpeer.h"
#include "qtsingleapplication.h"

#include <QCloseEvent>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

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

int main(int argc, char *argv[])
{
    QtSingleApplication app(argc, argv, true);
    TestSingleApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleapplication.moc"
