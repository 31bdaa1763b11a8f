#include "loopbackserver.h"

#include "testca.h"
#include "tlsconfig.h"
#include "tlsidentity.h"

#include <QSslConfiguration>
#include <QTest>
#include <QUrlQuery>

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// ---------------------------------------------------------------- RecordedRequest

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // The first match wins. An absent header and one with an empty value both give an empty
    // result; hasHeader() tells them apart.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

QString RecordedRequest::queryValue(const QString &key) const
{
    // Keys are compared exactly, case included, and the first of several equal keys is returned.
    for (const auto &item : query) {
        if (item.first == key)
            return item.second;
    }
    return QString();
}

bool RecordedRequest::hasQueryItem(const QString &key) const
{
    return std::any_of(query.begin(), query.end(), [&](const auto &item) { return item.first == key; });
}

// ---------------------------------------------------------------- ScriptedAnswer

ScriptedAnswer ScriptedAnswer::xml(const QByteArray &body, int status)
{
    ScriptedAnswer a;
    a.statusCode = status;
    a.body = body;
    a.contentType = "application/xml";
    return a;
}

ScriptedAnswer ScriptedAnswer::json(const QByteArray &body, int status)
{
    ScriptedAnswer a = xml(body, status);
    a.contentType = "application/json";
    return a;
}

ScriptedAnswer ScriptedAnswer::data(const QByteArray &body, const QByteArray &contentType)
{
    ScriptedAnswer a;
    a.body = body;
    a.contentType = contentType;
    return a;
}

ScriptedAnswer ScriptedAnswer::status(int status, const QByteArray &body)
{
    ScriptedAnswer a;
    a.statusCode = status;
    a.body = body;
    a.contentType = "text/plain";
    return a;
}

ScriptedAnswer &ScriptedAnswer::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

ScriptedAnswer &ScriptedAnswer::withContentType(const QByteArray &type)
{
    contentType = type;
    return *this;
}

ScriptedAnswer &ScriptedAnswer::chunked(int size, int delay)
{
    // The delivery setters overwrite one another, so the last one called decides how the body goes
    // out.
    delivery = Delivery::Chunked;
    // A piece of zero bytes would never move the offset forward, hence the minimum of 1.
    pieceSize = std::max(1, size);
    pieceDelayMs = delay;
    return *this;
}

ScriptedAnswer &ScriptedAnswer::slow(int size, int delay)
{
    delivery = Delivery::Slow;
    pieceSize = std::max(1, size);
    pieceDelayMs = delay;
    return *this;
}

ScriptedAnswer &ScriptedAnswer::stalledAfter(qint64 bytes)
{
    delivery = Delivery::Stall;
    // Stored unchecked because the body can still change; respond() clamps it to the body's size.
    splitAt = bytes;
    return *this;
}

ScriptedAnswer &ScriptedAnswer::truncatedAfter(qint64 bytes)
{
    delivery = Delivery::Truncate;
    splitAt = bytes;
    return *this;
}

ScriptedAnswer &ScriptedAnswer::resetAfter(qint64 bytes)
{
    delivery = Delivery::Reset;
    splitAt = bytes;
    return *this;
}

ScriptedAnswer &ScriptedAnswer::chunkedCutAfter(qint64 bytes, int size)
{
    delivery = Delivery::ChunkedCut;
    splitAt = bytes;
    pieceSize = std::max(1, size);
    return *this;
}

BodyReading BodyReading::slow(int pieceSize, int pieceDelayMs)
{
    BodyReading r;
    r.mode = Mode::Slow;
    r.pieceSize = std::max(1, pieceSize);
    r.pieceDelayMs = pieceDelayMs;
    return r;
}

BodyReading BodyReading::stopAfter(qint64 bytes)
{
    BodyReading r;
    r.mode = Mode::StopAfter;
    // With 0 an ordinary body is not read at all; negative values count as 0.
    r.after = std::max<qint64>(0, bytes);
    return r;
}

BodyReading BodyReading::resetAfter(qint64 bytes)
{
    BodyReading r;
    r.mode = Mode::ResetAfter;
    r.after = std::max<qint64>(0, bytes);
    return r;
}

ScriptedAnswer &ScriptedAnswer::delayed(int ms)
{
    delayMs = ms;
    return *this;
}

ScriptedAnswer &ScriptedAnswer::withRanges()
{
    ranges = true;
    return *this;
}

// ---------------------------------------------------------------- LoopbackServer

namespace {

// Pairs a method and path pattern with an answer. Its matching also serves body rules and the
// filtered requests(), so a change here affects all three.
struct Route
{
    QByteArray method;
    QString path;
    AnswerFunction answer;
    bool once = false;

    bool matches(const QByteArray &m, const QString &p) const
    {
        // The method "*" stands for any method; other names ignore case.
        if (method != "*" && method.compare(m, Qt::CaseInsensitive) != 0)
            return false;
        // A trailing star makes a prefix match: "/dav*" takes "/dav", "/dav/a" and "/davx". The
        // path compared is percent-decoded and has no query.
        if (path.endsWith(QLatin1Char('*')))
            return p.startsWith(path.left(path.size() - 1));
        return p == path;
    }
};

std::string toStd(const QByteArray &bytes) { return std::string(bytes.constData(), size_t(bytes.size())); }

QByteArray fromStd(const std::string &s) { return QByteArray(s.data(), int(s.size())); }

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of size total. Returns
// false when the header is not a single byte range we understand.
bool parseRange(const QByteArray &header, qint64 total, qint64 &first, qint64 &last)
{
    if (!header.startsWith("bytes="))
        return false;
    const QByteArray range = header.mid(6).trimmed();
    if (range.contains(','))
        return false;
    const int dash = range.indexOf('-');
    if (dash < 0)
        return false;
    const QByteArray a = range.left(dash).trimmed();
    const QByteArray b = range.mid(dash + 1).trimmed();
    bool ok = true;
    // Suffix form, the last n bytes: with total 100, "bytes=-30" gives 70 to 99, and "bytes=-500"
    // is clamped to 0 to 99.
    if (a.isEmpty()) {
        const qint64 n = b.toLongLong(&ok);
        if (!ok || n <= 0)
            return false;
        first = std::max<qint64>(0, total - n);
        last = total - 1;
        return true;
    }
    first = a.toLongLong(&ok);
    if (!ok)
        return false;
    // An open end runs to the last byte. With total 100, "bytes=200-" gives last 99, below first,
    // and is turned down on the next check.
    last = b.isEmpty() ? total - 1 : b.toLongLong(&ok);
    if (!ok || last < first)
        return false;
    // Clamped after the order check, so "bytes=200-300" of 100 bytes returns true with first 200
    // and last 99. The caller must therefore still compare first with total.
    last = std::min(last, total - 1);
    return true;
}

// The server's end of the connection from remotePort to localPort. The
// library does not hand out its sockets, so they are looked up among the
// process's descriptors; -1 when there is none.
int findConnection(int localPort, int remotePort)
{
    if (localPort <= 0 || remotePort <= 0)
        return -1;
    struct rlimit limit;
    // The descriptor limit may be huge or unlimited, so the scan is capped at 65536.
    const int maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? int(std::min<rlim_t>(limit.rlim_cur, 65536)) : 1024;
    // Starts after the three standard streams. Numbers that are closed or not sockets simply fail
    // getsockname().
    for (int fd = 3; fd < maxFd; ++fd) {
        sockaddr_in own{};
        socklen_t length = sizeof own;
        // Both ports must match, in this direction. With server port 40000 and client port 50000,
        // a client socket in the same process has them swapped and is skipped; the listening
        // socket has no peer and fails getpeername().
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) != 0 || own.sin_family != AF_INET
            || ntohs(own.sin_port) != localPort)
            continue;
        sockaddr_in peer{};
        // getsockname() wrote the actual size into length, so it is set again before the next
        // call.
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && ntohs(peer.sin_port) == remotePort)
            return fd;
    }
    return -1;
}

// Resets the connection (the peer sees a TCP RST, not an orderly close). The
// descriptor number goes on referring to a fresh unconnected socket, so the
// library's later writes fail and its close does no harm.
void resetConnection(int fd)
{
    // findConnection() gives -1 when the connection is already gone.
    if (fd < 0)
        return;
    // Linger on with zero seconds makes closing the socket discard unsent data and send a RST.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // dup2() closes the old socket and puts the new one on the same number in one step, so no
    // other thread can be handed that number in between. Without a placeholder socket, the
    // connection is just shut down.
    const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (placeholder >= 0) {
        ::dup2(placeholder, fd);
        ::close(placeholder);
    } else {
        ::shutdown(fd, SHUT_RDWR);
    }
}

struct BodyRule
{
    QByteArray method;
    QString path;
    BodyReading reading;
};

} // namespace

// State shared by the test thread, the listener, the watchdog and the handler threads. The mutex
// guards the stop and release flags, the routes, the fallback, the records and the body rules. It
// is not recursive, so a method that holds it must not call another that takes it.
struct LoopbackServer::Private
{
    Transport transport = Transport::Plain;
    std::unique_ptr<TestCa> ownCa;
    QByteArray certPem;
    QByteArray keyPem;
    QList<QByteArray> chainPem;

    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    std::thread watchdog;
    quint16 port = 0;
    int lifetimeMs = 60000;
    bool keepAlive = false;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set by stop() or by the watchdog, cleared by start().
    bool stopping = false;
    // Stays set once releaseStalled() has run, even across a restart, so later stalls pass
    // straight through.
    bool released = false;

    QList<Route> routes;
    ScriptedAnswer fallback = ScriptedAnswer::status(404, "no scripted answer");
    QList<RecordedRequest> recorded;
    // Lets a handler find its own entry again while other requests are appended or the record is
    // cleared.
    QList<quint64> recordedSerials; // parallel to recorded
    // Not reset by clearRequests(), so a serial from before the clearing cannot hit a newer entry.
    quint64 nextSerial = 0;
    QList<BodyRule> bodyRules;

    // Waits up to ms, or less when the server stops; false when it stops.
    bool pause(int ms)
    {
        if (ms <= 0)
            return !isStopping();
        std::unique_lock<std::mutex> lock(mutex);
        // releaseStalled() notifies the same condition variable; the predicate keeps that from
        // cutting a pause short.
        wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
        return !stopping;
    }

    bool isStopping() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    RecordedRequest record(const httplib::Request &req, quint64 *serial = nullptr)
    {
        RecordedRequest r;
        r.method = fromStd(req.method);
        r.target = fromStd(req.target);
        // The raw target is split here: "/a%20b?x=1" gives rawPath "/a%20b", path "/a b" and the
        // query item x = "1".
        const int q = r.target.indexOf('?');
        r.rawPath = q < 0 ? r.target : r.target.left(q);
        r.path = QUrl::fromPercentEncoding(r.rawPath);
        if (q >= 0) {
            // QUrlQuery leaves "+" as it is; it does not turn it into a space.
            const QUrlQuery query(QString::fromLatin1(r.target.mid(q + 1)));
            for (const auto &item : query.queryItems(QUrl::FullyDecoded))
                r.query.append(item);
        }
        for (const auto &h : req.headers)
            r.headers.append({fromStd(h.first), fromStd(h.second)});
        // Still empty for requests that come through handleReading(), where appendBody() fills in
        // the recorded copy as bytes arrive.
        r.body = fromStd(req.body);
        r.tls = transport == Transport::Tls;
        // Taken only after the parsing, so other handlers are not held up by it.
        std::lock_guard<std::mutex> lock(mutex);
        recorded.append(r);
        recordedSerials.append(++nextSerial);
        if (serial)
            *serial = nextSerial;
        return r;
    }

    // Adds body bytes to the recorded request (gone when the test cleared the record).
    void appendBody(quint64 serial, const char *data, size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A linear search by serial, since the entry's index is not known to the handler and the
        // entry may be gone.
        const int i = recordedSerials.indexOf(serial);
        if (i >= 0)
            recorded[i].body.append(data, int(length));
    }

    BodyReading findReading(const QByteArray &method, const QString &path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Searched from the newest, so a later rule overrides an earlier one. Routes work the
        // other way round: the oldest match wins.
        for (int i = bodyRules.size() - 1; i >= 0; --i) {
            const BodyRule &rule = bodyRules.at(i);
            if (Route{rule.method, rule.path, {}, false}.matches(method, path))
                return rule.reading;
        }
        return BodyReading();
    }

    // Waits until releaseStalled() or stop(); false when stopping.
    bool waitForRelease()
    {
        // Has no time limit of its own; a forgotten release ends when stop() or the watchdog sets
        // stopping.
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stopping || released; });
        return !stopping;
    }

    AnswerFunction find(const RecordedRequest &r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One-time routes go first, then the lasting ones, each in order of registration. With
        // once A, once B and a lasting C on one path, the answers are A, B, C, C. A second lasting
        // route behind a matching one is not reached.
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < routes.size(); ++i) {
                const Route &route = routes.at(i);
                if (route.once != (pass == 0) || !route.matches(r.method, r.path))
                    continue;
                // Copied before removeAt(), which would leave the route reference dangling.
                AnswerFunction answer = route.answer;
                if (route.once)
                    routes.removeAt(i);
                return answer;
            }
        }
        const ScriptedAnswer f = fallback;
        return [f](const RecordedRequest &) { return f; };
    }

    void handle(const httplib::Request &req, httplib::Response &res)
    {
        // The library has already dealt with the body by the time this form of handler runs.
        const RecordedRequest r = record(req);
        respond(req, r, res);
    }

    // A request with a body that we read ourselves, as its route's rule says.
    void handleReading(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader)
    {
        quint64 serial = 0;
        RecordedRequest r = record(req, &serial);
        const BodyReading reading = findReading(r.method, r.path);
        const bool limited =
            reading.mode == BodyReading::Mode::StopAfter || reading.mode == BodyReading::Mode::ResetAfter;
        qint64 total = 0;
        qint64 sincePause = 0;
        // Called by the library for each piece of body it receives; returning false ends the
        // reading.
        auto receive = [&](const char *data, size_t length) {
            size_t take = length;
            // Takes no more than the limit: with after 10, total 8 and a piece of 5 bytes, 2 are
            // recorded and reading stops.
            if (limited)
                take = size_t(std::min<qint64>(qint64(length), std::max<qint64>(0, reading.after - total)));
            if (take > 0)
                appendBody(serial, data, take);
            total += qint64(take);
            if (limited && total >= reading.after)
                return false; // no more reading
            if (reading.mode == BodyReading::Mode::Slow) {
                sincePause += qint64(take);
                // Pauses once per full pieceSize and carries the remainder over: 2500 bytes at a
                // size of 1000 pause twice and leave 500 for the next call.
                while (sincePause >= reading.pieceSize) {
                    sincePause -= reading.pieceSize;
                    if (!pause(reading.pieceDelayMs))
                        return false;
                }
            }
            return !isStopping();
        };
        // Multipart bodies need the reader's two-callback form. Boundaries and part headers are
        // not recorded, so the stored body is shorter than what was sent.
        if (req.is_multipart_form_data()) {
            // Kept as the parts' contents one after the other.
            reader([](const httplib::MultipartFormData &) { return true; }, receive);
        } else if (!limited || reading.after > 0) {
            // Skipped for a limit of 0, which leaves the body unread in the connection.
            reader(receive);
        }
        // Returns without looking up a route, so a one-time answer for this path stays available
        // for the next request.
        if (reading.mode == BodyReading::Mode::ResetAfter) {
            resetConnection(findConnection(req.local_port, req.remote_port));
            return;
        }
        // Holds the client with its body partly read until releaseStalled(), then goes on to
        // answer. When the server stops instead, the connection is reset.
        if (reading.mode == BodyReading::Mode::StopAfter && !waitForRelease()) {
            resetConnection(findConnection(req.local_port, req.remote_port));
            return;
        }
        {
            // r was copied before any body was read, so the answer function would otherwise see an
            // empty body. If the test cleared the record meanwhile, r keeps what it had.
            std::lock_guard<std::mutex> lock(mutex);
            const int i = recordedSerials.indexOf(serial);
            if (i >= 0)
                r.body = recorded.at(i).body;
        }
        respond(req, r, res);
    }

    void respond(const httplib::Request &req, const RecordedRequest &r, httplib::Response &res)
    {
        // find() has released the mutex by the time the answer function runs, so that function may
        // call the server's own locking methods. It runs on a handler thread, not on the test's.
        ScriptedAnswer answer = find(r)(r);
        // Ranges are ours to answer, never the library's.
        const_cast<httplib::Request &>(req).ranges.clear();

        // Fails when the server is stopping, even with no delay set.
        if (!pause(answer.delayMs)) {
            res.status = 503;
            return;
        }

        QByteArray body = answer.body;
        res.status = answer.statusCode;
        if (answer.ranges)
            res.set_header("Accept-Ranges", "bytes");
        const QByteArray rangeHeader = r.header("Range");
        // Ranges apply only where the answer opted in and has status 200; otherwise the Range
        // header is ignored and the whole body is sent.
        if (answer.ranges && !rangeHeader.isEmpty() && answer.statusCode == 200) {
            const qint64 total = body.size();
            qint64 first = 0, last = 0;
            // The second test turns a start at or past the end into a 416, which also covers an
            // empty body.
            if (parseRange(rangeHeader, total, first, last) && first < total) {
                res.status = 206;
                res.set_header("Content-Range",
                               QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(total).toStdString());
                // Both ends are inclusive, hence the + 1: bytes 10 to 19 are 10 bytes.
                body = body.mid(int(first), int(last - first + 1));
            } else {
                res.status = 416;
                res.set_header("Content-Range", QStringLiteral("bytes */%1").arg(total).toStdString());
                body.clear();
            }
        }
        for (const auto &h : answer.headers)
            res.set_header(toStd(h.first), toStd(h.second));

        const std::string type = toStd(answer.contentType);
        // The content providers below run after this method has returned, so they share ownership
        // of the body.
        auto shared = std::make_shared<QByteArray>(body);
        const int piece = std::max(1, answer.pieceSize);
        const int delay = answer.pieceDelayMs;
        // Kept within the body: a split at 500 in a 40-byte body becomes 40. Reset, Stall and
        // Truncate then send everything and end normally, as the provider is not asked again past
        // the full length.
        const qint64 split = std::max<qint64>(0, std::min<qint64>(answer.splitAt, body.size()));

        // With no body there is nothing to split or delay, so an empty one is sent whole whatever
        // delivery was chosen.
        switch (body.isEmpty() ? ScriptedAnswer::Delivery::Whole : answer.delivery) {
        case ScriptedAnswer::Delivery::Whole:
            res.set_content(toStd(body), type);
            break;
        case ScriptedAnswer::Delivery::Chunked:
            // No length is announced; the library keeps calling with the bytes sent so far as
            // offset until done() writes the closing chunk.
            res.set_chunked_content_provider(type, [this, shared, piece, delay](size_t offset, httplib::DataSink &sink) {
                if (offset >= size_t(shared->size())) {
                    sink.done();
                    return true;
                }
                // No pause before the first piece, so pieceDelayMs falls between pieces only.
                // Returning false drops the connection when the server stops.
                if (offset > 0 && !pause(delay))
                    return false;
                const size_t n = std::min(size_t(piece), size_t(shared->size()) - offset);
                return sink.write(shared->constData() + offset, n);
            });
            break;
        case ScriptedAnswer::Delivery::ChunkedCut:
            res.set_chunked_content_provider(type, [this, shared, piece, split](size_t offset, httplib::DataSink &sink) {
                // Unlike the deliveries with a length, this one is cut even when split equals the
                // body size, since only the closing chunk is then missing.
                if (offset >= size_t(split) || isStopping())
                    return false; // closes the connection without the last chunk
                const size_t n = std::min(size_t(piece), size_t(split) - offset);
                return sink.write(shared->constData() + offset, n);
            });
            break;
        case ScriptedAnswer::Delivery::Reset: {
            const int localPort = req.local_port;
            const int remotePort = req.remote_port;
            // The full size is announced, so the client is still expecting bytes when the reset
            // comes.
            res.set_content_provider(size_t(shared->size()), type,
                                     [shared, split, localPort, remotePort](size_t offset, size_t length,
                                                                            httplib::DataSink &sink) {
                                         // Sends up to the split and no further; the next call,
                                         // with offset at split, does the reset.
                                         if (offset < size_t(split))
                                             return sink.write(shared->constData() + offset,
                                                               std::min(length, size_t(split) - offset));
                                         resetConnection(findConnection(localPort, remotePort));
                                         return false;
                                     });
            break;
        }
        case ScriptedAnswer::Delivery::Slow:
            // Paced like Chunked, but with the full length announced in advance.
            res.set_content_provider(size_t(shared->size()), type,
                                     [this, shared, piece, delay](size_t offset, size_t length, httplib::DataSink &sink) {
                                         if (offset > 0 && !pause(delay))
                                             return false;
                                         const size_t n = std::min(size_t(piece), length);
                                         return sink.write(shared->constData() + offset, n);
                                     });
            break;
        case ScriptedAnswer::Delivery::Stall:
        case ScriptedAnswer::Delivery::Truncate: {
            // Both send the same first part under the full length; they differ in what happens
            // once offset reaches split.
            const bool stall = answer.delivery == ScriptedAnswer::Delivery::Stall;
            res.set_content_provider(
                size_t(shared->size()), type,
                [this, shared, split, stall](size_t offset, size_t length, httplib::DataSink &sink) {
                    if (offset < size_t(split))
                        return sink.write(shared->constData() + offset, std::min(length, size_t(split) - offset));
                    if (!stall)
                        return false; // closes the connection mid-body
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        // Wakes up now and then to notice a client that went away.
                        while (!stopping && !released) {
                            wake.wait_for(lock, std::chrono::milliseconds(50));
                            // Without this check, a client that gave up would keep the handler
                            // thread waiting until release or stop.
                            if (!sink.is_writable())
                                return false;
                        }
                        if (stopping)
                            return false;
                    }
                    // After the release the rest goes out at once, length being all that remains.
                    return sink.write(shared->constData() + offset, length);
                });
            break;
        }
        }
    }
};

LoopbackServer::LoopbackServer(Transport transport)
    : d(new Private)
{
    d->transport = transport;
    if (transport == Transport::Tls) {
        // Made for this server alone; a client has to trust ca() before it accepts the
        // certificate.
        d->ownCa = std::make_unique<TestCa>();
        d->certPem = d->ownCa->serverCertificatePem();
        d->keyPem = d->ownCa->serverKeyPem();
    }
}

LoopbackServer::LoopbackServer(const QByteArray &certificatePem, const QByteArray &keyPem,
                               const QList<QByteArray> &chainPem)
    : d(new Private)
{
    d->transport = Transport::Tls;
    d->certPem = certificatePem;
    d->keyPem = keyPem;
    d->chainPem = chainPem;
}

LoopbackServer::~LoopbackServer()
{
    // Both threads use d, so they must be joined before it goes away.
    stop();
}

bool LoopbackServer::start()
{
    // A server ended by its watchdog still counts as present here, so this returns false until
    // stop() has cleared it.
    if (d->server)
        return d->server->is_running();

    if (d->transport == Transport::Tls) {
        const QByteArray certPem = d->certPem;
        const QByteArray keyPem = d->keyPem;
        const QList<QByteArray> chain = d->chainPem;
        d->server = std::make_unique<httplib::SSLServer>([certPem, keyPem, chain](SSL_CTX &ctx) {
            return yemu::useServerIdentity(ctx, certPem, keyPem, chain);
        });
    } else {
        d->server = std::make_unique<httplib::Server>();
    }
    // Not valid when the TLS context could not be set up, for instance because the identity was
    // refused.
    if (!d->server->is_valid()) {
        d->server.reset();
        return false;
    }

    // httplib sends HEAD requests through the GET handlers, so they arrive here as well, recorded
    // with their own method.
    auto handler = [this](const httplib::Request &req, httplib::Response &res) { d->handle(req, res); };
    // Taking a ContentReader keeps the library from reading the body first; slow, stopped and
    // reset readings depend on that.
    auto reading = [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        d->handleReading(req, res, reader);
    };
    const std::string any = ".*";
    d->server->Get(any, handler);
    d->server->Post(any, reading);
    d->server->Put(any, reading);
    d->server->Patch(any, reading);
    d->server->Delete(any, handler);
    d->server->Options(any, handler);
    // A maximum of 1 closes the connection after every answer, so each request needs a new one.
    d->server->set_keep_alive_max_count(d->keepAlive ? 100 : 1);
    // These timeouts are in seconds. They are short because stop() waits for handler threads, and
    // one waiting on a quiet client holds it up that long.
    d->server->set_keep_alive_timeout(1);
    d->server->set_read_timeout(2);
    d->server->set_write_timeout(2);

    // Bound before the listener thread starts, so the port is known at once. The address is IPv4,
    // which findConnection() relies on.
    const int port = d->server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        d->server.reset();
        return false;
    }
    d->port = quint16(port);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Clears what an earlier stop() left behind, or each wait would end at once after a
        // restart.
        d->stopping = false;
    }
    // The threads use this plain pointer; stop() destroys the server only after joining them.
    httplib::Server *server = d->server.get();
    d->listener = std::thread([server] { server->listen_after_bind(); });
    const int lifetime = d->lifetimeMs;
    d->watchdog = std::thread([this, server, lifetime] {
        std::unique_lock<std::mutex> lock(d->mutex);
        // False means the lifetime ran out with nobody stopping the server, so that a hung test
        // does not keep its handlers waiting for ever.
        if (!d->wake.wait_for(lock, std::chrono::milliseconds(lifetime), [this] { return d->stopping; })) {
            d->stopping = true;
            // Released first, because the woken handlers need the mutex to see the flag and
            // finish.
            lock.unlock();
            d->wake.notify_all();
            server->stop();
        }
    });
    // listen_after_bind sets the running flag on its own thread.
    for (int i = 0; i < 200 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Waits for 200 rounds of 2 ms, about 400 ms. On false the threads still exist, and stop() is
    // needed before another try.
    return server->is_running();
}

void LoopbackServer::stop()
{
    if (!d->server)
        return;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Must come before the joins: a handler in a pause or stall leaves only when it sees this
        // flag, and the listener ends only after its handlers.
        d->stopping = true;
    }
    d->wake.notify_all();
    d->server->stop();
    if (d->listener.joinable())
        d->listener.join();
    if (d->watchdog.joinable())
        d->watchdog.join();
    // Allows a new start(). Routes, rules, records and the old port number are kept.
    d->server.reset();
}

bool LoopbackServer::isRunning() const
{
    return d->server && d->server->is_running() && !d->isStopping();
}

quint16 LoopbackServer::port() const
{
    // 0 before the first start; a restart may give another port.
    return d->port;
}

bool LoopbackServer::isTls() const
{
    return d->transport == Transport::Tls;
}

QUrl LoopbackServer::baseUrl() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(isTls() ? "https" : "http").arg(d->port));
}

QUrl LoopbackServer::url(const QString &pathAndQuery) const
{
    // Expects text that is already percent-encoded, such as "a%20b?x=1"; strict parsing makes the
    // URL invalid otherwise.
    QString tail = pathAndQuery;
    if (!tail.startsWith(QLatin1Char('/')))
        tail.prepend(QLatin1Char('/'));
    return QUrl(baseUrl().toString() + tail, QUrl::StrictMode);
}

const TestCa *LoopbackServer::ca() const
{
    // Null for a plain server and for one given its certificate by the caller. The object belongs
    // to this server.
    return d->ownCa.get();
}

void LoopbackServer::setLifetime(int ms)
{
    // Read once by start(), so a change while running has no effect until the next start.
    d->lifetimeMs = ms;
}

void LoopbackServer::setKeepAlive(bool on)
{
    d->keepAlive = on;
    if (d->server)
        d->server->set_keep_alive_max_count(on ? 100 : 1);
}

void LoopbackServer::on(const QByteArray &method, const QString &path, const ScriptedAnswer &answer)
{
    on(method, path, [answer](const RecordedRequest &) { return answer; });
}

void LoopbackServer::on(const QByteArray &method, const QString &path, AnswerFunction answer)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->routes.append(Route{method, path, std::move(answer), false});
}

void LoopbackServer::once(const QByteArray &method, const QString &path, const ScriptedAnswer &answer)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->routes.append(Route{method, path, [answer](const RecordedRequest &) { return answer; }, true});
}

void LoopbackServer::setFallback(const ScriptedAnswer &answer)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->fallback = answer;
}

void LoopbackServer::clearAnswers()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // The fallback and the recorded requests stay as they are.
    d->routes.clear();
    d->bodyRules.clear();
}

void LoopbackServer::readBody(const QByteArray &method, const QString &path, const BodyReading &reading)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Takes effect for POST, PUT and PATCH, the methods registered with the reading handler.
    d->bodyRules.append(BodyRule{method, path, reading});
}

QList<RecordedRequest> LoopbackServer::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->recorded;
}

QList<RecordedRequest> LoopbackServer::requests(const QByteArray &method, const QString &path) const
{
    const Route route{method, path, {}, false};
    QList<RecordedRequest> result;
    // Works on a copy, so the mutex is not held while matching. The path may end in a star, as in
    // a route.
    for (const RecordedRequest &r : requests()) {
        if (route.matches(r.method, r.path))
            result.append(r);
    }
    return result;
}

int LoopbackServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->recorded.size();
}

RecordedRequest LoopbackServer::lastRequest() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // The request recorded last; its body may still be arriving.
    return d->recorded.isEmpty() ? RecordedRequest() : d->recorded.last();
}

void LoopbackServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Both lists must be emptied together to stay parallel. Uploads still running lose their
    // entry, and appendBody() drops their further bytes.
    d->recorded.clear();
    d->recordedSerials.clear();
}

qint64 LoopbackServer::bodyBytesRead() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    qint64 total = 0;
    // Sums what is in the record, so it falls back to 0 after clearRequests().
    for (const RecordedRequest &r : d->recorded)
        total += r.body.size();
    return total;
}

bool LoopbackServer::waitForBodyBytes(qint64 bytes, int timeoutMs) const
{
    // qWaitFor() keeps the event loop running, so a Qt client on the test's thread can go on
    // sending meanwhile.
    return QTest::qWaitFor([&] { return bodyBytesRead() >= bytes; }, timeoutMs);
}

bool LoopbackServer::waitForRequests(int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return requestCount() >= count; }, timeoutMs);
}

void LoopbackServer::releaseStalled()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Releases stalled answers and stopped body readings alike, both present and later ones.
        d->released = true;
    }
    d->wake.notify_all();
}

void trustCaForQt(const QSslCertificate &ca)
{
    TLSConfig::addCaCertificates({ca});
}
