/*
 * Runs a scripted HTTP server on the loopback interface and talks to it through Qt's network
 * client, checking both sides: what the client receives and what the server recorded. Most tests
 * start a server of their own, register answers for a method and path, send a request and then
 * inspect the reply and the recorded request. Simple exchanges go through send(), which waits for
 * the end of the reply; tests that must watch a reply in progress use the network manager
 * directly. That manager is shared by all tests, while routes and recorded requests belong to each
 * server.
 */
#include "loopbackserver.h"
#include "testca.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <memory>

// The loopback server is shared by every network test; these cases pin down
// what the others rely on.
Q_DECLARE_METATYPE(ScriptedAnswer)

class TestLoopbackServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scriptedAnswers();
    void recordsRequests();
    void deliveries_data();
    void deliveries();
    void stallAndRelease();
    void truncatedBody();
    void answerCutShort_data();
    void answerCutShort();
    void bodyReadSlowly();
    void bodyReadingStops();
    void bodyReset();
    void ranges_data();
    void ranges();
    void tls();
    void stopsByItself();

private:
    std::unique_ptr<QNetworkReply> send(const QByteArray &method, const QUrl &url,
                                        const QByteArray &body = QByteArray(),
                                        const QList<QPair<QByteArray, QByteArray>> &headers = {});
    // Keeps connections and their TLS state between requests, which is why tls() clears its cache
    // after changing the trusted authorities.
    QNetworkAccessManager m_nam;
};

void TestLoopbackServer::initTestCase()
{
    // A redirect would reach the test as the server sent it, instead of being followed to another
    // address.
    m_nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Runs the event loop until the reply has finished, for 5 seconds at most, then aborts it. HTTP
// and network errors are not checked here; the caller reads them from the reply.
std::unique_ptr<QNetworkReply> TestLoopbackServer::send(const QByteArray &method, const QUrl &url,
                                                        const QByteArray &body,
                                                        const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QNetworkRequest request(url);
    for (const auto &h : headers)
        request.setRawHeader(h.first, h.second);
    // Set after the caller's headers, so for a POST this replaces a Content-Type passed in through
    // them.
    if (method == "POST")
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    std::unique_ptr<QNetworkReply> reply(m_nam.sendCustomRequest(request, method, body));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000))
        reply->abort();
    return reply;
}

void TestLoopbackServer::scriptedAnswers()
{
    LoopbackServer server;
    QVERIFY(server.start());
    QVERIFY(server.port() > 0);
    server.on("GET", "/yfs/user", ScriptedAnswer::xml("<user/>").withHeader("X-Extra", "1"));
    server.on("*", "/prefix/*", ScriptedAnswer::status(201, "made"));
    // The one-time answer wins over the standing one for the same route, although it was
    // registered later. It is used up by the first request, so the client sees 503 and then 200.
    server.once("GET", "/yfs/user", ScriptedAnswer::status(503, "busy"));

    auto first = send("GET", server.url("/yfs/user"));
    QCOMPARE(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
    auto second = send("GET", server.url("/yfs/user"));
    QCOMPARE(second->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(second->readAll(), QByteArray("<user/>"));
    QCOMPARE(second->rawHeader("X-Extra"), QByteArray("1"));
    QCOMPARE(second->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/xml"));

    // The star stands for any method, and the one at the end of the path also matches across
    // slashes: /prefix/a/b has two more segments.
    auto deep = send("DELETE", server.url("/prefix/a/b"));
    QCOMPARE(deep->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    auto missing = send("GET", server.url("/nowhere"));
    QCOMPARE(missing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);

    // A function in place of a fixed answer is called with the recorded request, so the reply can
    // depend on what the client sent.
    server.on("GET", "/dynamic", [](const RecordedRequest &r) {
        return ScriptedAnswer::data(r.header("Authorization"));
    });
    auto dynamic = send("GET", server.url("/dynamic"), {}, {{"Authorization", "Bearer abc"}});
    QCOMPARE(dynamic->readAll(), QByteArray("Bearer abc"));
}

void TestLoopbackServer::recordsRequests()
{
    LoopbackServer server;
    QVERIFY(server.start());
    // The route is given in decoded form while the request below carries it percent-encoded: %20
    // is the space and %C3%B6 are the two UTF-8 bytes of ö. A match shows that routes are compared
    // after decoding.
    server.on("POST", "/yfs/a b/ö", ScriptedAnswer::status(200));
    auto reply = send("POST", server.url("/yfs/a%20b/%C3%B6?q=a%2Bb%3Fc%25&x=1"), "k=v", {{"X-ID", "123456789012"}});
    QCOMPARE(reply->error(), QNetworkReply::NoError);

    QCOMPARE(server.requestCount(), 1);
    const RecordedRequest r = server.lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    // The target keeps the bytes as sent, and rawPath is the same text up to the question mark.
    // Only path and queryValue() are decoded: a%2Bb%3Fc%25 becomes a+b?c%, so the encoded question
    // mark does not start a second query.
    QCOMPARE(r.target, QByteArray("/yfs/a%20b/%C3%B6?q=a%2Bb%3Fc%25&x=1"));
    QCOMPARE(r.rawPath, QByteArray("/yfs/a%20b/%C3%B6"));
    QCOMPARE(r.path, QString::fromUtf8("/yfs/a b/ö"));
    QCOMPARE(r.queryValue("q"), QStringLiteral("a+b?c%"));
    QCOMPARE(r.queryValue("x"), QStringLiteral("1"));
    // Sent as X-ID and found as x-id: the lookup ignores case.
    QCOMPARE(r.header("x-id"), QByteArray("123456789012"));
    QVERIFY(!r.hasHeader("Authorization"));
    QCOMPARE(r.body, QByteArray("k=v"));
    QVERIFY(!r.tls);
    QCOMPARE(server.requests("POST", "/yfs/*").size(), 1);
    QCOMPARE(server.requests("GET", "/yfs/*").size(), 0);
    server.clearRequests();
    QCOMPARE(server.requestCount(), 0);
}

void TestLoopbackServer::deliveries_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("whole") << int(ScriptedAnswer::Delivery::Whole);
    QTest::newRow("chunked") << int(ScriptedAnswer::Delivery::Chunked);
    QTest::newRow("slow") << int(ScriptedAnswer::Delivery::Slow);
}

void TestLoopbackServer::deliveries()
{
    QFETCH(int, mode);
    QByteArray body;
    // Writes 0 to 999, each followed by a comma: 2890 digits and 1000 commas make 3890 bytes. The
    // text hardly repeats, so a lost or swapped piece shows up in the comparison.
    for (int i = 0; i < 1000; ++i)
        body += QByteArray::number(i) + ',';
    ScriptedAnswer answer = ScriptedAnswer::data(body);
    if (mode == int(ScriptedAnswer::Delivery::Chunked))
        answer.chunked(700, 5);
    else if (mode == int(ScriptedAnswer::Delivery::Slow))
        answer.slow(1000, 5);

    LoopbackServer server;
    QVERIFY(server.start());
    server.on("GET", "/f", answer);
    QNetworkRequest request(server.url("/f"));
    std::unique_ptr<QNetworkReply> reply(m_nam.get(request));
    int pieces = 0;
    QByteArray received;
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] {
        ++pieces;
        received += reply->readAll();
    });
    QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
    // Picks up bytes that arrived with the end of the reply and were not yet taken by the
    // readyRead handler.
    received += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(received, body);
    const bool chunked = reply->rawHeader("Transfer-Encoding") == "chunked";
    // Only the chunked mode may use chunked transfer encoding; the slow mode paces its body
    // without it.
    QCOMPARE(chunked, mode == int(ScriptedAnswer::Delivery::Chunked));
    // A whole body may arrive in one piece or several, depending on the sockets, so nothing is
    // claimed about it.
    if (mode != int(ScriptedAnswer::Delivery::Whole))
        QVERIFY2(pieces > 1, "a paced body arrives in several pieces");
}

void TestLoopbackServer::stallAndRelease()
{
    LoopbackServer server;
    QVERIFY(server.start());
    const QByteArray body(5000, 'x');
    server.on("GET", "/stall", ScriptedAnswer::data(body).stalledAfter(1000));
    QNetworkRequest request(server.url("/stall"));
    std::unique_ptr<QNetworkReply> reply(m_nam.get(request));
    QByteArray received;
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });
    QVERIFY(QTest::qWaitFor([&] { return received.size() >= 1000; }, 5000));
    // Leaves time for bytes sent past the stall to arrive; the size must still be exactly 1000
    // afterwards.
    QTest::qWait(100);
    QCOMPARE(received.size(), 1000);
    QVERIFY(!reply->isFinished());
    // Lets the remaining 4000 bytes go, so the reply ends normally with the full body.
    server.releaseStalled();
    QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
    received += reply->readAll();
    QCOMPARE(received, body);

    // A body still stalled when the server stops does not keep stop() waiting.
    server.on("GET", "/stall2", ScriptedAnswer::data(body).stalledAfter(10));
    LoopbackServer other;
    QVERIFY(other.start());
    other.on("GET", "/s", ScriptedAnswer::data(body).stalledAfter(10));
    std::unique_ptr<QNetworkReply> stuck(m_nam.get(QNetworkRequest(other.url("/s"))));
    // Stopping before the request had arrived would say nothing about a stalled answer.
    QVERIFY(other.waitForRequests(1));
    QElapsedTimer clock;
    clock.start();
    other.stop();
    QVERIFY(clock.elapsed() < 3000);
    QVERIFY(QTest::qWaitFor([&] { return stuck->isFinished(); }, 5000));
    // Qt does not always report a body cut short as an error; it never gets the whole body.
    QVERIFY(stuck->error() != QNetworkReply::NoError || stuck->readAll().size() < body.size());
}

void TestLoopbackServer::truncatedBody()
{
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("GET", "/cut", ScriptedAnswer::data(QByteArray(4000, 'y')).truncatedAfter(1500));
    auto reply = send("GET", server.url("/cut"));
    QVERIFY(reply->error() != QNetworkReply::NoError || reply->readAll().size() < 4000);
    // The header still announces all 4000 bytes although the body ends after 1500. This mismatch
    // is what lets a client notice the cut.
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(4000));
}

void TestLoopbackServer::answerCutShort_data()
{
    // A column of this type works only because ScriptedAnswer is declared as a metatype above the
    // class.
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<bool>("reset");
    const QByteArray body(40000, 'z');
    // The second column tells whether the connection ends with a reset. The chunked row stops
    // without one, so no particular error is expected for it.
    QTest::newRow("reset after a part") << ScriptedAnswer::data(body).resetAfter(1500) << true;
    QTest::newRow("reset at once") << ScriptedAnswer::data(body).resetAfter(0) << true;
    QTest::newRow("chunks cut off") << ScriptedAnswer::data(body).chunkedCutAfter(1500, 500) << false;
}

void TestLoopbackServer::answerCutShort()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(bool, reset);
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("GET", "/cut", answer);
    auto reply = send("GET", server.url("/cut"));
    QVERIFY(reply->isFinished());
    // Read once into a variable, because readAll() empties the reply and the size is needed twice.
    const QByteArray got = reply->readAll();
    QVERIFY2(reply->error() != QNetworkReply::NoError || got.size() < answer.body.size(),
             qPrintable(reply->errorString()));
    // Only an upper limit holds: a reset can discard bytes that were sent but not yet read. In the
    // row that resets at once, the server sends no body at all.
    QVERIFY(got.size() <= 1500);
    if (reset)
        QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
    // The server goes on answering other requests.
    server.on("GET", "/ok", ScriptedAnswer::xml("<ok/>"));
    // Goes to the same server, to show that one broken connection does not end it.
    auto ok = send("GET", server.url("/ok"));
    QCOMPARE(ok->readAll(), QByteArray("<ok/>"));
}

void TestLoopbackServer::bodyReadSlowly()
{
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("POST", "/up", ScriptedAnswer::xml("<ok/>"));
    // How the request body is read is set apart from the answer, which on() registers. 65536 bytes
    // in pieces of 16384 make four reads, and three pauses of 100 ms between them give the 300 ms
    // checked below.
    server.readBody("POST", "/up", BodyReading::slow(16384, 100));
    const QByteArray body(65536, 'b');
    QElapsedTimer clock;
    clock.start();
    auto reply = send("POST", server.url("/up"), body);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // Only a lower limit is checked, since a busy machine can make the exchange longer but not
    // shorter.
    QVERIFY2(clock.elapsed() >= 300, "four pieces with three pauses between them");
    QCOMPARE(server.lastRequest().body, body);
    QCOMPARE(reply->readAll(), QByteArray("<ok/>"));
}

// The server stops reading in the middle of an upload and holds the connection until it is
// released. It then answers on the basis of what it has read.
void TestLoopbackServer::bodyReadingStops()
{
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("POST", "/up", [](const RecordedRequest &r) {
        return ScriptedAnswer::xml("<got>" + QByteArray::number(r.body.size()) + "</got>", 413);
    });
    server.readBody("POST", "/up", BodyReading::stopAfter(100000));
    // 16 MiB are far more than the 100000 bytes the server takes, so the client is still sending
    // when the reading stops.
    const QByteArray body(16 * 1024 * 1024, 's');
    QNetworkRequest request(server.url("/up"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    // Not sent through send(), which would wait for the end of the reply and abort it, while this
    // test needs it unfinished.
    std::unique_ptr<QNetworkReply> reply(m_nam.post(request, body));
    QVERIFY(server.waitForBodyBytes(100000));
    QTest::qWait(200);
    // After the extra wait the count must be exactly the limit: the server does not read on to the
    // end of a larger block.
    QCOMPARE(server.bodyBytesRead(), qint64(100000));
    QVERIFY(!reply->isFinished());

    // Released, the server answers with the rest of the body unread.
    server.releaseStalled();
    QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
    // The recorded request holds just the part that was read, and the handler above computes its
    // answer from that size.
    QCOMPARE(server.lastRequest().body.size(), 100000);
    // Qt, still sending, reports an answer that comes early either as that
    // answer or as a failed connection; it never reports a success.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QVERIFY2(status == 413 || reply->error() != QNetworkReply::NoError, qPrintable(reply->errorString()));
}

// The connection is reset after 1000 bytes of the upload, so the scripted answer never reaches the
// client. The request is recorded all the same, with the bytes read so far.
void TestLoopbackServer::bodyReset()
{
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("POST", "/up", ScriptedAnswer::xml("<never/>"));
    server.readBody("POST", "/up", BodyReading::resetAfter(1000));
    auto reply = send("POST", server.url("/up"), QByteArray(1024 * 1024, 'r'));
    QVERIFY(reply->isFinished());
    QVERIFY(reply->error() != QNetworkReply::NoError);
    QVERIFY(reply->readAll().isEmpty());
    QCOMPARE(server.lastRequest().body.size(), 1000);
    // Other routes still read whole bodies.
    server.on("POST", "/whole", ScriptedAnswer::xml("<ok/>"));
    // The reading rule is tied to its method and path: on the same server, this body of 300000
    // bytes arrives complete.
    auto whole = send("POST", server.url("/whole"), QByteArray(300000, 'w'));
    QCOMPARE(whole->error(), QNetworkReply::NoError);
    QCOMPARE(server.lastRequest().body.size(), 300000);
}

void TestLoopbackServer::ranges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange");
    // An empty range means that no Range header is sent; the empty last column then stands for an
    // answer without Content-Range.
    QTest::newRow("none") << QByteArray() << 200 << QByteArray("0123456789") << QByteArray();
    QTest::newRow("open") << QByteArray("bytes=4-") << 206 << QByteArray("456789") << QByteArray("bytes 4-9/10");
    QTest::newRow("closed") << QByteArray("bytes=2-3") << 206 << QByteArray("23") << QByteArray("bytes 2-3/10");
    // A suffix range counts from the end: the last 3 of 10 bytes are at positions 7 to 9.
    QTest::newRow("suffix") << QByteArray("bytes=-3") << 206 << QByteArray("789") << QByteArray("bytes 7-9/10");
    // Positions run from 0 to 9, so a start at 10 is already outside. The answer is 416, with a
    // star in place of the positions and the total size after it.
    QTest::newRow("beyond") << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
}

void TestLoopbackServer::ranges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentRange);
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("GET", "/r", ScriptedAnswer::data("0123456789").withRanges());
    server.on("GET", "/plain", ScriptedAnswer::data("0123456789"));
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!range.isEmpty())
        headers.append({"Range", range});
    auto reply = send("GET", server.url("/r"), {}, headers);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    // For 416 the body is left unchecked; the status and Content-Range carry the result.
    if (status < 400)
        QCOMPARE(reply->readAll(), body);
    // rawHeader() gives an empty array for a header that is absent, which matches the row without
    // a range.
    QCOMPARE(reply->rawHeader("Content-Range"), contentRange);

    // Without withRanges() the whole body comes back with 200.
    auto plain = send("GET", server.url("/plain"), {}, headers);
    QCOMPARE(plain->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(plain->readAll(), QByteArray("0123456789"));
}

void TestLoopbackServer::tls()
{
    LoopbackServer server(LoopbackServer::Transport::Tls);
    QVERIFY(server.start());
    // The TLS server comes with its own certificate authority, which the client does not know yet.
    QVERIFY(server.ca());
    QCOMPARE(server.baseUrl().scheme(), QStringLiteral("https"));
    server.on("GET", "/secure", ScriptedAnswer::xml("<ok/>"));

    // Unknown authority: the handshake fails and nothing is recorded.
    auto refused = send("GET", server.url("/secure"));
    QCOMPARE(refused->error(), QNetworkReply::SslHandshakeFailedError);
    // The handshake comes before any HTTP data, so a refused client leaves no request behind.
    QCOMPARE(server.requestCount(), 0);

    // Must come after the refused request, which depends on the authority still being unknown.
    trustCaForQt(server.ca()->caCertificate());
    // Drops what the manager kept from the failed attempt, so that the next request makes a new
    // connection under the changed trust.
    m_nam.clearConnectionCache();
    auto reply = send("GET", server.url("/secure"));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("<ok/>"));
    QVERIFY(server.lastRequest().tls);
}

void TestLoopbackServer::stopsByItself()
{
    LoopbackServer server;
    // Set before start(). The server must be running right after the start and then end without a
    // call to stop(), well within the 3 seconds allowed.
    server.setLifetime(200);
    QVERIFY(server.start());
    QVERIFY(server.isRunning());
    QVERIFY(QTest::qWaitFor([&] { return !server.isRunning(); }, 3000));
}

QTEST_MAIN(TestLoopbackServer)
#include "tst_loopbackserver.moc"
