// The sign-in callback server: whole, split, malformed, oversized, slow and
// concurrent requests over real loopback connections.

#include "clock.h"
#include "httpserver.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// Drives the callback server with raw bytes over loopback sockets and checks what it answers,
// which requests it signals and how many connections it still holds. Most tests go through
// exchange(), which connects, writes the request part by part, waits for the server to close and
// hands back what came as a Reply. Server and client share the test's thread, so the server gets
// on only while events run; deliver(), QSignalSpy::wait() and QTRY_COMPARE see to that. Every test
// makes its own server, so no state passes from one to the next.
struct Reply
{
    bool closed = false;
    QByteArray bytes;

    // Takes the second word of the first line: "HTTP/1.0 200 OK" splits in three and gives 200. A
    // connection closed without an answer leaves one empty word and gives 0.
    int status() const
    {
        const QList<QByteArray> line = bytes.left(bytes.indexOf("\r\n")).split(' ');
        return line.size() > 1 ? line.at(1).toInt() : 0;
    }
    // The 4 is the length of the blank line's \r\n\r\n. Only meaningful for a reply that has one,
    // so callers check the status line first.
    QByteArray body() const { return bytes.mid(bytes.indexOf("\r\n\r\n") + 4); }
};

// Lets the server take what was written before the next part goes.
void deliver(QTcpSocket &socket)
{
    // Ends after 200 rounds of at most 10 ms, about two seconds, so a peer that stops reading
    // cannot hang the test.
    for (int i = 0; i < 200 && socket.bytesToWrite() > 0; ++i)
        socket.waitForBytesWritten(10);
    // Not a fixed sleep: processEvents() returns once nothing is pending. Several rounds are run
    // because handling one event, such as a new connection, can bring on the next.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A failed connection gives the default Reply: not closed, no bytes, status 0.
Reply exchange(quint16 port, const QList<QByteArray> &parts, const QHostAddress &host = QHostAddress::LocalHost)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // This works though the server's events do not run meanwhile: the system completes the
    // handshake for a listening socket by itself.
    if (!socket.waitForConnected(5000))
        return reply;
    // Set up before the first write, because the server may answer and close while deliver() is
    // still running events.
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    for (const QByteArray &part : parts) {
        socket.write(part);
        deliver(socket);
    }
    // wait() counts only signals that come after it is called. If the close has already been seen,
    // waiting here would run the full five seconds.
    if (closed.isEmpty())
        closed.wait(5000);
    reply.bytes = socket.readAll();
    reply.closed = !closed.isEmpty();
    return reply;
}

// 66 bytes long; the cuts in readsSplitRequests_data() are offsets into it. The %20 has to arrive
// decoded, as "abc d".
const QByteArray Callback = "GET /callback?code=abc%20d&state=xyz HTTP/1.1\r\nHost: localhost\r\n\r\n";

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void portBeforeAndAfterStart();
    void answersWholeRequests_data();
    void answersWholeRequests();
    void rejectsMalformedRequests_data();
    void rejectsMalformedRequests();
    void readsSplitRequests_data();
    void readsSplitRequests();
    void boundsTheRequestSize();
    void closesSlowConnections();
    void boundsOpenConnections();
    void listensOnBothLoopbackAddresses();
    void responderChoosesThePage();
};

// The port is -1 until start() succeeds, and a second start() on a running server returns false.
void TestHttpServer::portBeforeAndAfterStart()
{
    yauth::httpserver server;
    QCOMPARE(server.port(), -1);
    QVERIFY(server.start(QStringLiteral("/callback")));
    QVERIFY(server.port() > 0);
    QVERIFY(!server.start(QStringLiteral("/callback")));
}

void TestHttpServer::answersWholeRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("signalled");
    QTest::newRow("get") << Callback << true;
    QTest::newRow("post") << QByteArray(Callback).replace("GET", "POST") << true;
    // The blank line follows the request line at once, so an empty header list has to be accepted.
    QTest::newRow("no headers") << QByteArray("GET /callback?code=abc%20d&state=xyz HTTP/1.0\r\n\r\n") << true;
    // A path other than the one given to start() still gets the page, but no signal.
    QTest::newRow("icon") << QByteArray("GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n") << false;
}

void TestHttpServer::answersWholeRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, signalled);
    yauth::httpserver server;
    server.set_reply(login_success_page());
    QVERIFY(server.start(QStringLiteral("/callback")));
    QSignalSpy requests(&server, &yauth::httpserver::request);
    const Reply reply = exchange(quint16(server.port()), {request});
    QVERIFY(reply.closed);
    QVERIFY2(reply.bytes.startsWith("HTTP/1.0 200 OK\r\n"), reply.bytes.constData());
    QCOMPARE(reply.body(), login_success_page());
    // The length must match the body exactly, as a browser relies on it to know when the page is
    // whole.
    QVERIFY(reply.bytes.contains("Content-Length: " + QByteArray::number(login_success_page().size()) + "\r\n"));
    QCOMPARE(requests.size(), signalled ? 1 : 0);
    if (signalled) {
        QCOMPARE(requests.at(0).at(0).toString(), QStringLiteral("GET"));
        QCOMPARE(requests.at(0).at(1).toString(), QStringLiteral("/callback"));
        const QVariantMap params = requests.at(0).at(2).toMap();
        QCOMPARE(params.value(QStringLiteral("code")).toString(), QStringLiteral("abc d"));
        QCOMPARE(params.value(QStringLiteral("state")).toString(), QStringLiteral("xyz"));
        // Exactly two, so nothing else from the request slips in among the parameters.
        QCOMPARE(params.size(), 2);
    }
    // Retried, because the server's count drops only once its own side of the close has been
    // handled.
    QTRY_COMPARE(server.open_connections(), 0);
}

void TestHttpServer::rejectsMalformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("lower-case method") << QByteArray("get /callback HTTP/1.1\r\n\r\n");
    QTest::newRow("unknown method") << QByteArray("PATCH /callback HTTP/1.1\r\n\r\n");
    QTest::newRow("absolute target") << QByteArray("GET http://evil/callback HTTP/1.1\r\n\r\n");
    QTest::newRow("no version") << QByteArray("GET /callback\r\n\r\n");
    QTest::newRow("bad version") << QByteArray("GET /callback HTTP/x.y\r\n\r\n");
    QTest::newRow("header without colon") << QByteArray("GET /callback HTTP/1.1\r\nHost localhost\r\n\r\n");
    // The closing \r\n\r\n makes the head complete, so the refusal comes from the single \n
    // between the lines and not from waiting for more.
    QTest::newRow("bare line feeds") << QByteArray("GET /callback HTTP/1.1\nHost: x\n\r\n\r\n");
}

void TestHttpServer::rejectsMalformedRequests()
{
    QFETCH(QByteArray, request);
    yauth::httpserver server;
    QVERIFY(server.start(QStringLiteral("/callback")));
    QSignalSpy requests(&server, &yauth::httpserver::request);
    const Reply reply = exchange(quint16(server.port()), {request});
    QVERIFY(reply.closed);
    QCOMPARE(reply.status(), 400);
    QVERIFY(requests.isEmpty());
}

void TestHttpServer::readsSplitRequests_data()
{
    // With cut 12 the parts are "GET /callbac" and "k?code=...". Cut 45 falls between the version
    // and its \r\n, and the last cut, 65, parts the final \r from its \n.
    QTest::addColumn<int>("cut");
    // Inside the method, the target, the version, a header and the blank line.
    for (int cut : {2, 12, 45, 55, Callback.size() - 1})
        QTest::newRow(qPrintable(QString::number(cut))) << cut;
}

void TestHttpServer::readsSplitRequests()
{
    QFETCH(int, cut);
    yauth::httpserver server;
    QVERIFY(server.start(QStringLiteral("/callback")));
    QSignalSpy requests(&server, &yauth::httpserver::request);
    // exchange() runs events between the parts. Written back to back, they could reach the server
    // in a single read and the test would prove nothing.
    const Reply reply = exchange(quint16(server.port()), {Callback.left(cut), Callback.mid(cut)});
    QVERIFY(reply.closed);
    QCOMPARE(reply.status(), 200);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).at(2).toMap().value(QStringLiteral("code")).toString(), QStringLiteral("abc d"));
}

void TestHttpServer::boundsTheRequestSize()
{
    yauth::httpserver server;
    QVERIFY(server.start(QStringLiteral("/callback")));
    QSignalSpy requests(&server, &yauth::httpserver::request);
    // 10 + 100 + 2 = 112 bytes a line. The 2 in the loop below keeps room for the blank line, so
    // the finished request ends less than 112 bytes under the bound or right on it.
    const QByteArray line = "X-Filler: " + QByteArray(100, 'a') + "\r\n";
    QByteArray head = "GET /callback?code=c HTTP/1.1\r\n";
    // Just within the bound: answered.
    while (head.size() + line.size() + 2 <= yauth::httpserver::MaxRequestBytes)
        head += line;
    Reply reply = exchange(quint16(server.port()), {head + "\r\n"});
    QCOMPARE(reply.status(), 200);
    QCOMPARE(requests.size(), 1);
    // One header line more, in pieces, never ending: closed at the bound.
    QByteArray big = head + line;
    QList<QByteArray> parts;
    for (int i = 0; i < big.size(); i += 1000)
        parts << big.mid(i, 1000);
    // The pieces so far may still be one byte short of the bound, as the loop also counted the
    // blank line. This run without a line end goes past it for certain.
    parts << QByteArray(64 * 1024, 'b');
    reply = exchange(quint16(server.port()), parts);
    QVERIFY(reply.closed);
    QCOMPARE(reply.status(), 431);
    // Still the one from the first exchange: the oversized request was never signalled.
    QCOMPARE(requests.size(), 1);
    QTRY_COMPARE(server.open_connections(), 0);
}

void TestHttpServer::closesSlowConnections()
{
    // Ten seconds of the limit pass in a tenth of a second.
    yclock::ScopedClock clock(100, yclock::Limits::Scaled);
    yauth::httpserver server;
    QVERIFY(server.start(QStringLiteral("/callback")));
    QSignalSpy requests(&server, &yauth::httpserver::request);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(server.port()));
    QVERIFY(socket.waitForConnected(5000));
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    // Ends in "&sta", in the middle of the target, so the server has to go on waiting until its
    // limit closes the connection.
    socket.write(Callback.left(30));
    deliver(socket);
    QVERIFY(closed.wait(5000));
    QVERIFY(socket.readAll().startsWith("HTTP/1.0 408"));
    QVERIFY(requests.isEmpty());
    QTRY_COMPARE(server.open_connections(), 0);
}

void TestHttpServer::boundsOpenConnections()
{
    yauth::httpserver server;
    QVERIFY(server.start(QStringLiteral("/callback")));
    QSignalSpy requests(&server, &yauth::httpserver::request);
    // Held by pointer because a QTcpSocket can be neither copied nor moved into the vector.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < yauth::httpserver::MaxConnections; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, quint16(server.port()));
        QVERIFY(idle.back()->waitForConnected(5000));
        // No line end, so each connection stays open and keeps its place.
        idle.back()->write("GET /callback");
        deliver(*idle.back());
    }
    QTRY_COMPARE(server.open_connections(), yauth::httpserver::MaxConnections);
    // A further one is closed without an answer.
    Reply refused = exchange(quint16(server.port()), {Callback});
    QVERIFY(refused.closed);
    QVERIFY(refused.bytes.isEmpty());
    QVERIFY(requests.isEmpty());
    // Once one idle connection goes, the browser's request gets in.
    QSignalSpy gone(idle.front().get(), &QTcpSocket::disconnected);
    idle.front()->disconnectFromHost();
    // The server must have noticed the free place first, or the next request would be turned away
    // like the one before.
    QTRY_COMPARE(server.open_connections(), yauth::httpserver::MaxConnections - 1);
    const Reply reply = exchange(quint16(server.port()), {Callback});
    QCOMPARE(reply.status(), 200);
    QCOMPARE(requests.size(), 1);
}

void TestHttpServer::listensOnBothLoopbackAddresses()
{
    yauth::httpserver server;
    QVERIFY(server.start(QStringLiteral("/callback")));
    QSignalSpy requests(&server, &yauth::httpserver::request);
    QCOMPARE(exchange(quint16(server.port()), {Callback}, QHostAddress::LocalHost).status(), 200);
    bool ipv6 = false;
    for (const QHostAddress &address : QNetworkInterface::allAddresses())
        ipv6 = ipv6 || address == QHostAddress::LocalHostIPv6;
    // Skipped only after the IPv4 half has been checked, so that half counts on every machine.
    if (!ipv6)
        QSKIP("this machine has no IPv6 loopback");
    QCOMPARE(exchange(quint16(server.port()), {Callback}, QHostAddress::LocalHostIPv6).status(), 200);
    QCOMPARE(requests.size(), 2);
}

void TestHttpServer::responderChoosesThePage()
{
    yauth::httpserver server;
    server.set_reply(login_success_page());
    QStringList seen;
    // For the callback path the responder's status and page win over the page given to
    // set_reply().
    server.set_responder([&seen](const QString &, const QString &path, const QVariantMap &params) {
        seen << path + QLatin1Char('?') + params.value(QStringLiteral("state")).toString();
        return yauth::httpserver::Answer{400, login_message_page(QStringLiteral("No"), QStringLiteral("<b>x</b>"))};
    });
    QVERIFY(server.start(QStringLiteral("/callback")));
    const Reply reply = exchange(quint16(server.port()), {Callback});
    QCOMPARE(reply.status(), 400);
    // login_message_page() escapes its text, so markup in a message is shown and not interpreted.
    QVERIFY(reply.body().contains("&lt;b&gt;x&lt;/b&gt;"));
    QCOMPARE(seen, QStringList{QStringLiteral("/callback?xyz")});
    // The icon is never the responder's.
    QCOMPARE(exchange(quint16(server.port()), {"GET /favicon.ico HTTP/1.1\r\n\r\n"}).status(), 200);
    QCOMPARE(seen.size(), 1);
}

QTEST_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
