#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class TestCa;

// One request as the loopback server received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray target;  // the request target exactly as sent, e.g. "/yfs/a%20b?x=a%2Bb"
    QByteArray rawPath; // the target without its query, still percent-encoded
    QString path;       // the decoded path
    QList<QPair<QString, QString>> query;            // decoded query items, in order
    QList<QPair<QByteArray, QByteArray>> headers;    // as sent
    QByteArray body;
    bool tls = false;

    // The first header of that name (case-insensitive); empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // The first query value of that key; empty when absent.
    QString queryValue(const QString &key) const;
    bool hasQueryItem(const QString &key) const;
};

// What the server answers to one request. Build it with the helpers:
//
//     ScriptedAnswer::xml("<user>...</user>")
//     ScriptedAnswer::status(401).withHeader("X-Reason", "no")
//     ScriptedAnswer::data(bytes).withRanges().slow(4096, 20)
struct ScriptedAnswer
{
    enum class Delivery {
        Whole,    // the body in one go, with Content-Length
        Chunked,  // Transfer-Encoding: chunked, pieceSize bytes per chunk, pieceDelayMs between them
        Slow,     // Content-Length, then pieceSize bytes every pieceDelayMs
        Stall,    // Content-Length, then splitAt bytes; the rest waits for releaseStalled() or stop()
        Truncate, // Content-Length, then splitAt bytes, then the connection is closed
        Reset,    // Content-Length, then splitAt bytes, then the connection is reset (TCP RST)
        ChunkedCut, // chunked, pieceSize bytes per chunk, closed after splitAt bytes without the last chunk
    };

    int statusCode = 200;
    QByteArray body;
    QByteArray contentType = "application/xml";
    QList<QPair<QByteArray, QByteArray>> headers;
    Delivery delivery = Delivery::Whole;
    int pieceSize = 1024;
    int pieceDelayMs = 0;
    qint64 splitAt = 0;
    int delayMs = 0;     // pause before anything is answered
    bool ranges = false; // honour "Range: bytes=..." with 206 / 416

    static ScriptedAnswer xml(const QByteArray &body, int status = 200);
    static ScriptedAnswer json(const QByteArray &body, int status = 200);
    static ScriptedAnswer data(const QByteArray &body, const QByteArray &contentType = "application/octet-stream");
    static ScriptedAnswer status(int status, const QByteArray &body = QByteArray());

    ScriptedAnswer &withHeader(const QByteArray &name, const QByteArray &value);
    ScriptedAnswer &withContentType(const QByteArray &type);
    ScriptedAnswer &chunked(int pieceSize, int pieceDelayMs = 0);
    ScriptedAnswer &slow(int pieceSize, int pieceDelayMs);
    ScriptedAnswer &stalledAfter(qint64 bytes);
    ScriptedAnswer &truncatedAfter(qint64 bytes);
    ScriptedAnswer &resetAfter(qint64 bytes);
    ScriptedAnswer &chunkedCutAfter(qint64 bytes, int pieceSize = 1024);
    ScriptedAnswer &delayed(int ms);
    ScriptedAnswer &withRanges();
};

using AnswerFunction = std::function<ScriptedAnswer(const RecordedRequest &)>;

// How the server reads the body of a POST, PUT or PATCH (set per route with
// LoopbackServer::readBody). The answer is chosen once the reading ends, so
// an AnswerFunction sees the body as far as it was read.
struct BodyReading
{
    enum class Mode {
        Whole,      // all of it, then the answer
        Slow,       // pauses pieceDelayMs after every pieceSize bytes, then the answer
        StopAfter,  // reads `after` bytes and no more; the answer waits for
                    // releaseStalled() (then goes out with the rest unread) or stop().
                    // The sender stalls once the socket buffers (a few MiB on loopback) are full.
        ResetAfter, // reads `after` bytes, then resets the connection (TCP RST), no answer
    };

    Mode mode = Mode::Whole;
    int pieceSize = 4096;
    int pieceDelayMs = 0;
    qint64 after = 0;

    static BodyReading slow(int pieceSize, int pieceDelayMs);
    static BodyReading stopAfter(qint64 bytes);
    static BodyReading resetAfter(qint64 bytes);
};

// An HTTP/1.1 server for tests, over plain TCP or TLS, bound to 127.0.0.1 on
// a free port. It answers from a script of (method, path) -> answer, records
// every request, and stops when destroyed or when its lifetime runs out.
//
//     LoopbackServer server(LoopbackServer::Transport::Tls);
//     QVERIFY(server.start());
//     trustCaForQt(server.ca()->caCertificate());
//     server.on("GET", "/yfs/me", ScriptedAnswer::xml("<user/>"));
//     ... request server.url("/yfs/me") ...
//     QCOMPARE(server.requests().first().header("X-ID").size(), 12);
//
// Paths match exactly, or by prefix when the pattern ends in "*"; the method
// "*" matches every method. One-shot answers (once) are used before the
// standing ones (on), in the order they were added. Unmatched requests get
// the fallback answer, a 404 by default. Answers run on the server's own
// threads; an AnswerFunction must be thread-safe.
class LoopbackServer
{
public:
    enum class Transport { Plain, Tls };

    // A TLS server makes its own TestCa and serves its 127.0.0.1 certificate.
    explicit LoopbackServer(Transport transport = Transport::Plain);
    // A TLS server with the given certificate, key and further chain certificates (PEM).
    LoopbackServer(const QByteArray &certificatePem, const QByteArray &keyPem,
                   const QList<QByteArray> &chainPem = {});
    ~LoopbackServer();

    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    bool start();
    void stop();
    bool isRunning() const;

    quint16 port() const;
    bool isTls() const;
    QUrl baseUrl() const;                          // "http(s)://127.0.0.1:<port>"
    QUrl url(const QString &pathAndQuery) const;   // baseUrl + path and query, taken as they are
    QString host() const { return QStringLiteral("127.0.0.1"); }

    // The authority the server made for itself (TLS without own certificate); else null.
    const TestCa *ca() const;

    // Stops by itself this long after start (default 60 s).
    void setLifetime(int ms);
    // Keep connections open for further requests (default: one request per connection).
    void setKeepAlive(bool on);

    void on(const QByteArray &method, const QString &path, const ScriptedAnswer &answer);
    void on(const QByteArray &method, const QString &path, AnswerFunction answer);
    void once(const QByteArray &method, const QString &path, const ScriptedAnswer &answer);
    void setFallback(const ScriptedAnswer &answer);
    // How request bodies to (method, path) are read; matching as for answers,
    // the latest rule first. Without a rule a body is read whole.
    void readBody(const QByteArray &method, const QString &path, const BodyReading &reading);
    void clearAnswers();

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QByteArray &method, const QString &path) const;
    int requestCount() const;
    RecordedRequest lastRequest() const;
    void clearRequests();
    // Runs the calling thread's event loop until count requests have arrived.
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    // Bytes of request bodies read so far, over all requests recorded; a
    // request is recorded (with an empty body) as soon as its headers are in.
    qint64 bodyBytesRead() const;
    bool waitForBodyBytes(qint64 bytes, int timeoutMs = 5000) const;

    // Lets every stalled body go on.
    void releaseStalled();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Adds a certificate authority to Qt's default TLS configuration, as the
// application's trusted list; verification stays on.
void trustCaForQt(const QSslCertificate &ca);
