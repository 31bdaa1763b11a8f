#include "emulator.h"

#include "answers.h"
#include "bodystream.h"
#include "clock.h"
#include "notify.h"
#include "paths.h"
#include "service.h"
#include "tlsidentity.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <QXmlStreamWriter>

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace yemu {

namespace {

std::string toStd(const QByteArray &b) { return std::string(b.constData(), size_t(b.size())); }
std::string toStd(const QString &s) { return s.toStdString(); }
QString qs(const std::string &s) { return QString::fromUtf8(s.data(), int(s.size())); }
QByteArray qb(const std::string &s) { return QByteArray(s.data(), int(s.size())); }

bool equalSecret(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    if (x.size() != y.size() || x.isEmpty())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return diff == 0;
}

QByteArray jsonBytes(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// A form body or query text: "+" is a blank, then percent-decoding.
QUrlQuery formOf(const QByteArray &body)
{
    QByteArray text = body;
    text.replace('+', "%20");
    return QUrlQuery(QString::fromUtf8(text));
}

QString formValue(const QUrlQuery &form, const char *key)
{
    return form.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

bool isSecretName(const QString &name)
{
    const QString lower = name.toLower();
    for (const char *marker : {"key", "token", "secret", "password", "code", "auth"}) {
        if (lower.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

QString htmlEscape(const QString &text) { return text.toHtmlEscaped(); }

QString realmOfBrand(const QString &brand)
{
    static const QHash<QString, QString> realms = {
        {QStringLiteral("CUST"), QStringLiteral("yelvocloud")},      {QStringLiteral("PELTO"), QStringLiteral("pelto")},
        {QStringLiteral("SKARVEL"), QStringLiteral("skarvel")},      {QStringLiteral("BRISHOLM"), QStringLiteral("brisholm")},
        {QStringLiteral("ORBELIA"), QStringLiteral("orbelia")},      {QStringLiteral("MARVONA_CLOUD"), QStringLiteral("marvona_se")},
        {QStringLiteral("VOLTAGARD"), QStringLiteral("yelvocloud")}, {QStringLiteral("NORVALT"), QStringLiteral("yelvocloud")},
        {QStringLiteral("SVELTURA"), QStringLiteral("yelvocloud")},  {QStringLiteral("KALDOR"), QStringLiteral("yelvocloud")},
        {QStringLiteral("FENNIXA"), QStringLiteral("yelvocloud")},   {QStringLiteral("ORDANA_NO"), QStringLiteral("yelvocloud")},
        {QStringLiteral("KVISTEL"), QStringLiteral("yelvocloud")},
    };
    return realms.value(brand);
}

// Closes the TCP connection of a request from under the server.
void dropConnection(quint16 localPort, int remotePort)
{
    for (int fd = 3; fd < 65536; ++fd) {
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 || local.ss_family != AF_INET)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0)
            continue;
        const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
        const auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
        if (ntohs(l->sin_port) == localPort && ntohs(p->sin_port) == remotePort
            && p->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// Parses "bytes=a-b" or "bytes=a-" against a total size.
bool parseRange(const QByteArray &header, qint64 total, qint64 *from, qint64 *to)
{
    static const QRegularExpression re(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const auto m = re.match(QString::fromLatin1(header).trimmed());
    if (!m.hasMatch())
        return false;
    bool ok = false;
    *from = m.captured(1).toLongLong(&ok);
    if (!ok)
        return false;
    *to = m.captured(2).isEmpty() ? total - 1 : m.captured(2).toLongLong(&ok);
    if (!ok)
        return false;
    if (*to >= total)
        *to = total - 1;
    return *from <= *to && *from < total;
}

qint64 parseTime(const QJsonValue &v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    const QString text = v.toString();
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (ok)
        return n;
    QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid())
        t = QDateTime::fromString(text.left(20), Qt::ISODate);
    return t.isValid() ? t.toSecsSinceEpoch() : yclock::nowSecs();
}

qint64 parseHeaderTime(const QByteArray &value)
{
    if (value.isEmpty())
        return yclock::nowSecs();
    // "1970-01-01T00:00:00Z+00:00": the part before the offset.
    QString text = QString::fromLatin1(value);
    const int z = text.indexOf(QLatin1Char('Z'));
    if (z > 0)
        text = text.left(z + 1);
    const QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    return t.isValid() ? t.toSecsSinceEpoch() : yclock::nowSecs();
}

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool isMd5(const QString &text)
{
    return !blobRelativePath(text).isEmpty();
}

} // namespace

Fault Fault::withStatus(const QString &pattern, int status, const QString &cause)
{
    Fault f;
    f.kind = Status;
    f.pathPattern = pattern;
    f.status = status;
    f.cause = cause;
    return f;
}

std::optional<Fault> Fault::fromJson(const QJsonObject &o, QString *why)
{
    static const QHash<QString, Kind> kinds = {
        {QStringLiteral("status"), Status},     {QStringLiteral("delay"), Delay},
        {QStringLiteral("stall"), StallBody},   {QStringLiteral("short"), ShortBody},
        {QStringLiteral("drop"), DropConnection}, {QStringLiteral("wrongmd5"), WrongMd5},
        {QStringLiteral("rewrite"), Rewrite},
    };
    const QString kind = o.value(QStringLiteral("kind")).toString(QStringLiteral("status"));
    if (!kinds.contains(kind)) {
        *why = QStringLiteral("unknown fault kind");
        return std::nullopt;
    }
    Fault f;
    f.kind = kinds.value(kind);
    f.method = o.value(QStringLiteral("method")).toString();
    f.pathPattern = o.value(QStringLiteral("path")).toString();
    f.status = o.value(QStringLiteral("status")).toInt(500);
    f.cause = o.value(QStringLiteral("cause")).toString();
    f.delayMs = qBound(0, o.value(QStringLiteral("delayMs")).toInt(), 600000);
    f.afterBytes = qMax<qint64>(0, qint64(o.value(QStringLiteral("afterBytes")).toDouble()));
    f.times = o.value(QStringLiteral("times")).toInt(-1);
    f.find = o.value(QStringLiteral("find")).toString();
    f.replace = o.value(QStringLiteral("replace")).toString();
    if (f.kind == Rewrite && f.find.isEmpty()) {
        *why = QStringLiteral("a rewrite needs a text to find");
        return std::nullopt;
    }
    if (!QRegularExpression(f.pathPattern).isValid()) {
        *why = QStringLiteral("invalid path pattern");
        return std::nullopt;
    }
    if (f.status < 100 || f.status > 599) {
        *why = QStringLiteral("invalid status");
        return std::nullopt;
    }
    return f;
}

struct Emulator::Private
{
    Options options;
    Store store;
    std::mutex stateMutex; // the store and the update files

    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<httplib::Server> https;
    std::unique_ptr<PushServer> push;
    std::thread httpThread, httpsThread;
    quint16 httpPort = 0, httpsPort = 0;
    TlsIdentity identity;
    QString adminKey;
    QByteArray idTokenKey;

    mutable std::mutex faultMutex;
    std::condition_variable stallWake;
    std::atomic<bool> stopping{false};
    int stallGeneration = 0;
    int nextFaultId = 1;
    QMap<int, Fault> faults;
    QList<LoggedRequest> log;
    QMap<QString, Counter> counters;
    qint64 lastRequestId = 0; // guarded by faultMutex

    QSet<QString> activeUploads; // guarded by faultMutex
    int diagnosticsInFlight = 0;  // guarded by faultMutex
    int diagnosticsPeak = 0;
    QHash<QString, QPair<QByteArray, bool>> updateDocuments;
    QHash<QString, QByteArray> updateFiles;

    // One request on its way through.
    struct Call
    {
        Call(const httplib::Request &r, httplib::Response &s, bool t, QString b)
            : req(r), res(s), tls(t), base(std::move(b))
        {
        }
        const httplib::Request &req;
        httplib::Response &res;
        bool tls;
        QString base;
        QByteArray rawPath;
        QStringList names; // decoded path names
        QString path;
        QString endpoint = QStringLiteral("other");
        QString user;
        QString xId;
        QUrlQuery query;
        QStringList faultNames;
        std::optional<Fault> bodyFault; // stall or short
        bool wrongMd5 = false;
        QList<QPair<QByteArray, QByteArray>> rewrites; // find -> replace in the answer body
        bool dropped = false;
        qint64 shortAfter = -1; // bytes a short body sends
        const httplib::ContentReader *reader = nullptr; // the body, read as it arrives (uploads)
        bool bodyRead = false;
        qint64 bodyBytes = -1; // bytes of the body taken in, when read through reader
        qint64 startedMs = 0;
        qint64 id = 0;
    };

    QUrl base(bool tls) const
    {
        const quint16 port = tls ? httpsPort : httpPort;
        if (!port)
            return QUrl();
        return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port));
    }

    // ----- answers -----

    static void send(Call &c, int status, const QByteArray &body, const char *type)
    {
        c.res.status = status;
        if (c.rewrites.isEmpty()) {
            c.res.set_content(toStd(body), type);
            return;
        }
        QByteArray rewritten = body;
        for (const auto &r : qAsConst(c.rewrites))
            rewritten.replace(r.first, r.second);
        c.res.set_content(toStd(rewritten), type);
    }
    static void sendXml(Call &c, int status, const QByteArray &body) { send(c, status, body, "application/xml"); }
    static void sendJson(Call &c, int status, const QJsonObject &o) { send(c, status, jsonBytes(o), "application/json"); }
    static void sendJsonArray(Call &c, int status, const QJsonArray &a)
    {
        send(c, status, QJsonDocument(a).toJson(QJsonDocument::Compact), "application/json");
    }
    static void xmlError(Call &c, int status, const QString &message, const QString &cause = QString())
    {
        sendXml(c, status, xml::error(status, message, QStringLiteral("emulator"), c.xId, cause));
    }
    static void jsonError(Call &c, int status, const QString &message, const QString &cause = QString())
    {
        QJsonObject o{{QStringLiteral("code"), status},
                      {QStringLiteral("message"), message},
                      {QStringLiteral("x-id"), c.xId}};
        if (!cause.isEmpty())
            o.insert(QStringLiteral("cause"), cause);
        sendJson(c, status, o);
    }
    // The error answer in the form the endpoint speaks.
    static void errorFor(Call &c, int status, const QString &message, const QString &cause = QString())
    {
        if (c.path.startsWith(QLatin1String("/yfs")) || c.path.startsWith(QLatin1String("/rest/"))
            || c.path.startsWith(QLatin1String("/opin/")))
            xmlError(c, status, message, cause);
        else
            jsonError(c, status, message, cause);
    }

    // ----- checks -----

    // The account of the bearer token; answers 401 and gives an empty text without one.
    QString bearer(Call &c)
    {
        const QByteArray header = qb(c.req.get_header_value("Authorization"));
        if (header.startsWith("Bearer ")) {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (auto info = store.token(QStringLiteral("access"), QString::fromLatin1(header.mid(7).trimmed())))
                c.user = info->user;
        }
        Store::Acting::setUser(c.user);
        if (c.user.isEmpty()) {
            errorFor(c, 401, QStringLiteral("Authentication required"));
            return c.user;
        }
        bool disabled;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            disabled = store.clientDisabled(c.user);
        }
        if (disabled) {
            errorFor(c, 482, QStringLiteral("Disabled client. Please Upgrade"));
            c.user.clear();
        }
        return c.user;
    }

    // The request as the service areas outside this file see it.
    Request requestOf(const Call &c) const
    {
        Request r;
        r.method = qs(c.req.method);
        r.names = c.names;
        r.query = c.query;
        r.body = qb(c.req.body);
        r.user = c.user;
        r.device = deviceOf(c);
        r.base = c.base;
        const httplib::Request *req = &c.req;
        r.header = [req](const char *name) { return qb(req->get_header_value(name)); };
        return r;
    }

    static QString deviceOf(const Call &c)
    {
        return requestDevice(qb(c.req.get_header_value("X-Yfs-DeviceName-Base64")),
                             qb(c.req.get_header_value("X-Yfs-DeviceName")));
    }

    static void reply(Call &c, const Answer &a)
    {
        if (!a.error.isEmpty())
            return errorFor(c, a.status, a.error);
        for (const auto &h : a.headers)
            c.res.set_header(toStd(h.first), toStd(h.second));
        send(c, a.status, a.body, a.type.constData());
    }

    // The path names must start with the signed-in user.
    bool ownPath(Call &c, const QStringList &names)
    {
        if (names.isEmpty() || names.first() != c.user) {
            errorFor(c, 403, QStringLiteral("Not your account"));
            return false;
        }
        return true;
    }

    // An account lock refuses writes (480) or everything (481).
    bool lockRefuses(Call &c, bool write)
    {
        std::optional<Account> account;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            account = store.account(c.user);
        }
        if (!account)
            return false;
        if (account->lock == LockKind::Read) {
            errorFor(c, 481, QStringLiteral("Account locked"), account->lockCause);
            return true;
        }
        if (account->lock == LockKind::Write && write) {
            errorFor(c, 480, QStringLiteral("Account locked"), account->lockCause);
            return true;
        }
        return false;
    }

    // ----- dispatch -----

    void handle(const httplib::Request &req, httplib::Response &res, bool tls,
                const httplib::ContentReader *reader = nullptr)
    {
        // Ranges are answered here, not sliced once more by the server.
        const_cast<httplib::Request &>(req).ranges.clear();
        Call c(req, res, tls, base(tls).toString());
        c.startedMs = yclock::steadyMs();
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            c.id = ++lastRequestId;
        }
        c.reader = reader;
        const QByteArray target = qb(req.target);
        const int q = target.indexOf('?');
        c.rawPath = q < 0 ? target : target.left(q);
        c.query = formOf(q < 0 ? QByteArray() : target.mid(q + 1));
        c.xId = qs(req.get_header_value("X-ID")).left(64);
        QString why;
        const bool pathOk = splitEncodedPath(c.rawPath, &c.names, &why);
        c.path = joinPath(c.names);
        // The changes this request makes are announced as made from its device.
        const Store::Acting acting(QString(), QString::fromUtf8(QByteArray::fromBase64(
                                                  qb(req.get_header_value("X-Yfs-DeviceName-Base64")))).left(256));

        // Diagnostics uploads count as in flight from their first byte to their answer.
        struct InFlight
        {
            Private *d = nullptr;
            explicit InFlight(Private *p) : d(p)
            {
                std::lock_guard<std::mutex> lock(d->faultMutex);
                d->diagnosticsPeak = qMax(d->diagnosticsPeak, ++d->diagnosticsInFlight);
            }
            ~InFlight()
            {
                std::lock_guard<std::mutex> lock(d->faultMutex);
                --d->diagnosticsInFlight;
            }
        };
        std::optional<InFlight> inFlight;
        if (c.names.value(0) == QLatin1String("diagnostics"))
            inFlight.emplace(this);

        if (c.names.value(0) == QLatin1String("_admin")) {
            c.endpoint = QStringLiteral("admin");
            admin(c);
        } else if (!pathOk) {
            c.path = QString::fromLatin1(c.rawPath);
            errorFor(c, 400, QStringLiteral("Invalid path: %1").arg(why));
        } else if (!applyFaults(c)) {
            route(c);
            finishBody(c);
        }
        // A body nobody read is read now, so that the connection stays in step.
        if (c.reader && !c.bodyRead && !c.dropped) {
            c.bodyBytes = 0;
            (*c.reader)([&c](const char *, size_t length) {
                c.bodyBytes += qint64(length);
                return true;
            });
        }
        record(c);
    }

    // Applies the faults that match; true when the answer is decided.
    bool applyFaults(Call &c)
    {
        QList<Fault> hits;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            for (auto it = faults.begin(); it != faults.end();) {
                Fault &f = it.value();
                const bool methodOk = f.method.isEmpty() || f.method.compare(qs(c.req.method), Qt::CaseInsensitive) == 0;
                if (methodOk && QRegularExpression(f.pathPattern).match(c.path).hasMatch()) {
                    hits << f;
                    if (f.times > 0 && --f.times == 0) {
                        it = faults.erase(it);
                        continue;
                    }
                }
                ++it;
            }
        }
        for (const Fault &f : hits) {
            switch (f.kind) {
            case Fault::Delay: {
                c.faultNames << QStringLiteral("delay");
                // A release (releaseStalled) ends the delays under way as well.
                std::unique_lock<std::mutex> lock(faultMutex);
                const int generation = stallGeneration;
                stallWake.wait_for(lock, std::chrono::milliseconds(f.delayMs), [this, generation] {
                    return stopping.load() || stallGeneration != generation;
                });
                break;
            }
            case Fault::DropConnection:
                c.faultNames << QStringLiteral("drop");
                c.dropped = true;
                dropConnection(tls(c) ? httpsPort : httpPort, c.req.remote_port);
                c.res.status = 500;
                return true;
            case Fault::Status:
                c.faultNames << QStringLiteral("status %1").arg(f.status);
                errorFor(c, f.status, QStringLiteral("Injected fault"), f.cause);
                return true;
            case Fault::StallBody:
            case Fault::ShortBody:
                c.faultNames << (f.kind == Fault::StallBody ? QStringLiteral("stall") : QStringLiteral("short"));
                c.bodyFault = f;
                break;
            case Fault::WrongMd5:
                c.faultNames << QStringLiteral("wrongmd5");
                c.wrongMd5 = true;
                break;
            case Fault::Rewrite:
                c.faultNames << QStringLiteral("rewrite");
                c.rewrites.append(qMakePair(f.find.toUtf8(), f.replace.toUtf8()));
                break;
            }
        }
        return false;
    }

    static bool tls(const Call &c) { return c.tls; }

    // Reads length bytes of an answer body from offset; fewer bytes end the answer.
    using BodyReader = std::function<QByteArray(qint64 offset, qint64 length)>;

    // Serves a body piece by piece. A stall or short-body fault sends its first
    // bytes, then waits (until released or the stall limit) or closes the connection.
    void provide(Call &c, qint64 total, const std::string &type, BodyReader read)
    {
        const std::optional<Fault> fault = c.bodyFault;
        c.bodyFault.reset();
        const qint64 split = fault ? qMin(fault->afterBytes, total) : total;
        const bool stall = fault && fault->kind == Fault::StallBody;
        c.shortAfter = fault && !stall ? split : -1;
        int generation;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            generation = stallGeneration;
        }
        c.res.set_content_provider(
            size_t(total), type.empty() ? "application/octet-stream" : type.c_str(),
            [this, read, split, stall, fault, generation](size_t offset, size_t length, httplib::DataSink &sink) {
                if (fault && qint64(offset) >= split) {
                    if (!stall)
                        return false;
                    std::unique_lock<std::mutex> lock(faultMutex);
                    const bool released = stallWake.wait_for(
                        lock, std::chrono::milliseconds(options.stallLimitMs),
                        [this, generation] { return stopping.load() || stallGeneration != generation; });
                    lock.unlock();
                    if (!released || stopping)
                        return false;
                }
                qint64 n = qMin<qint64>(qint64(length), 256 * 1024);
                if (fault && qint64(offset) < split)
                    n = qMin(n, split - qint64(offset));
                const QByteArray bytes = read(qint64(offset), n);
                if (bytes.size() != n)
                    return false;
                return sink.write(bytes.constData(), size_t(bytes.size()));
            });
    }

    // A body made in memory under a stall or short-body fault.
    void finishBody(Call &c)
    {
        if (!c.bodyFault)
            return;
        auto body = std::make_shared<std::string>(std::move(c.res.body));
        c.res.body.clear();
        provide(c, qint64(body->size()), c.res.get_header_value("Content-Type"),
                [body](qint64 offset, qint64 length) { return QByteArray(body->data() + offset, int(length)); });
    }

    // Makes a body while it is sent (chunked), so that it is never held
    // whole: make writes it through the out it is given, which returns only
    // once the peer has taken the piece in (the socket's write blocks while
    // the peer reads slowly), so the making waits for the peer. The rewrites
    // and a stall or short-body fault apply to the bytes as they go; a
    // making that stops (the peer gone, a cut) ends the answer without its
    // last chunk, which the peer sees as a cut answer.
    using BodyMaker = std::function<bool(const BodyOut &out)>;
    void stream(Call &c, int status, const std::string &type, BodyMaker make)
    {
        c.res.status = status;
        const std::optional<Fault> fault = c.bodyFault;
        c.bodyFault.reset();
        // A stalled or cut body goes out uncompressed, as its bytes are
        // counted: a compressor would hold the first ones back.
        if (fault)
            const_cast<httplib::Request &>(c.req).headers.erase("Accept-Encoding");
        const auto rewrites = c.rewrites;
        int generation;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            generation = stallGeneration;
        }
        const qint64 id = c.id;
        c.res.set_chunked_content_provider(
            type, [this, fault, rewrites, generation, id, make](size_t, httplib::DataSink &sink) {
                qint64 sent = 0;
                bool held = fault.has_value();
                const BodyOut toPeer = [&](const char *data, qint64 size) {
                    while (size > 0) {
                        if (held && sent >= fault->afterBytes) {
                            if (fault->kind != Fault::StallBody)
                                return false;
                            std::unique_lock<std::mutex> lock(faultMutex);
                            const bool released = stallWake.wait_for(
                                lock, std::chrono::milliseconds(options.stallLimitMs),
                                [this, generation] { return stopping.load() || stallGeneration != generation; });
                            if (!released || stopping)
                                return false;
                            held = false;
                        }
                        const qint64 n = held ? qMin(size, fault->afterBytes - sent) : size;
                        if (!sink.write(data, size_t(n)))
                            return false;
                        data += n;
                        size -= n;
                        sent += n;
                    }
                    return !stopping.load();
                };
                bool made;
                if (rewrites.isEmpty()) {
                    made = make(toPeer);
                } else {
                    BodyRewriter rewriter(rewrites, toPeer);
                    made = make([&rewriter](const char *data, qint64 size) { return rewriter.write(data, size); })
                           && rewriter.finish();
                }
                streamEnded(id, sent);
                if (!made)
                    return false;
                sink.done();
                return true;
            });
    }

    // The log entry of a streamed answer learns what was sent and when it ended.
    void streamEnded(qint64 id, qint64 sent)
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        for (int i = log.size() - 1; i >= 0; --i) {
            LoggedRequest &r = log[i];
            if (r.id != id)
                continue;
            r.sent = sent;
            r.endedMs = yclock::steadyMs();
            counters[r.endpoint].sent += sent;
            return;
        }
    }

    void record(Call &c)
    {
        LoggedRequest r;
        r.method = qs(c.req.method);
        r.path = c.path;
        QUrlQuery shown;
        for (const auto &item : c.query.queryItems(QUrl::FullyDecoded))
            shown.addQueryItem(item.first, isSecretName(item.first) ? QStringLiteral("***") : item.second);
        r.query = shown.toString(QUrl::FullyDecoded);
        r.endpoint = c.endpoint;
        r.user = c.user;
        r.status = c.dropped ? 0 : c.res.status;
        r.received = c.bodyBytes >= 0 ? c.bodyBytes : qint64(c.req.body.size());
        r.sent = c.dropped ? 0
                 : c.res.content_length_ > 0 ? qint64(c.res.content_length_)
                                              : qint64(c.res.body.size());
        if (c.shortAfter >= 0)
            r.sent = qMin(r.sent, c.shortAfter);
        r.tls = c.tls;
        r.faults = c.faultNames;
        r.startedMs = c.startedMs;
        r.endedMs = yclock::steadyMs();
        r.id = c.id;
        for (const auto &h : c.req.headers) {
            const QString name = qs(h.first).toLower();
            if (name == QLatin1String("authorization") || name == QLatin1String("cookie")
                || name == QLatin1String("x-emulator-key"))
                continue;
            r.headers.insert(name, qs(h.second));
        }
        std::lock_guard<std::mutex> lock(faultMutex);
        Counter &counter = counters[c.endpoint];
        ++counter.requests;
        counter.received += r.received;
        counter.sent += r.sent;
        log << r;
        if (log.size() > 10000)
            log.removeFirst();
    }

    void route(Call &c)
    {
        const QStringList &n = c.names;
        const QString first = n.value(0);
        const std::string &method = c.req.method;
        if (first == QLatin1String("auth") && n.value(1) == QLatin1String("realms") && n.size() >= 3) {
            c.endpoint = QStringLiteral("oidc");
            oidc(c);
        } else if (first == QLatin1String("rest") && n.value(1) == QLatin1String("info") && n.size() == 4) {
            c.endpoint = QStringLiteral("links");
            links(c);
        } else if (first == QLatin1String("rest") && n.value(1) == QLatin1String("token") && n.size() == 4
                   && n.value(3) == QLatin1String("createToken")) {
            c.endpoint = QStringLiteral("token");
            createToken(c);
        } else if (first == QLatin1String("rest") && n.value(1) == QLatin1String("webrest") && n.size() == 5
                   && n.value(3) == QLatin1String("action")) {
            c.endpoint = QStringLiteral("webrest");
            webrest(c);
        } else if (first == QLatin1String("share") && n.size() == 2
                   && (n.at(1) == QLatin1String("newFolderShare") || n.at(1) == QLatin1String("edit"))) {
            c.endpoint = QStringLiteral("share-page");
            sharePages(c);
        } else if (first == QLatin1String("yfs")) {
            c.endpoint = c.query.hasQueryItem(QStringLiteral("mode"))
                             ? QStringLiteral("yfs-") + c.query.queryItemValue(QStringLiteral("mode"))
                             : QStringLiteral("yfs");
            yfs(c);
        } else if (c.path == QLatin1String("/files/v1/allocate") && method == "POST") {
            c.endpoint = QStringLiteral("allocate");
            const qint64 started = yclock::steadyMs();
            allocate(c);
            // The service's own time for the answer, in milliseconds.
            c.res.set_header("X-RESP", std::to_string(yclock::steadyMs() - started));
        } else if (first == QLatin1String("files") && n.value(1) == QLatin1String("v1")
                   && n.value(2) == QLatin1String("upload") && n.size() == 4 && method == "POST") {
            c.endpoint = QStringLiteral("upload");
            uploadData(c);
        } else if (c.path == QLatin1String("/account/v1/customer") || c.path == QLatin1String("/session/v1/customer")) {
            c.endpoint = first;
            customer(c);
        } else if (c.path == QLatin1String("/usersessions/v1/sessions")) {
            c.endpoint = QStringLiteral("usersessions");
            posted(c, QStringLiteral("sessions"), true);
        } else if (first == QLatin1String("opin")) {
            c.endpoint = QStringLiteral("opin");
            opin(c);
        } else if (c.path == QLatin1String("/stats/batch/desktop") && method == "POST") {
            c.endpoint = QStringLiteral("stats");
            if (!equalSecret(options.statsApiKey, c.query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded)))
                jsonError(c, 401, QStringLiteral("Invalid API key"));
            else
                posted(c, QStringLiteral("stats"), false);
        } else if (c.path == QLatin1String("/hooks/intercom/user") && method == "POST") {
            c.endpoint = QStringLiteral("hooks");
            posted(c, QStringLiteral("intercom"), true);
        } else if (first == QLatin1String("diagnostics") && n.value(1) == QLatin1String("upload") && method == "POST") {
            c.endpoint = QStringLiteral("diagnostics");
            diagnostics(c);
        } else if (first == QLatin1String("update") && n.size() >= 2) {
            c.endpoint = QStringLiteral("update");
            update(c);
        } else {
            errorFor(c, 404, QStringLiteral("No such endpoint"));
        }
    }

    // ----- OpenID Connect -----

    void oidc(Call &c)
    {
        const QString realm = c.names.at(2);
        static const QRegularExpression realmName(QStringLiteral("^[a-z0-9_]+$"));
        if (!realmName.match(realm).hasMatch())
            return jsonError(c, 404, QStringLiteral("Realm not found"));
        const QString issuer = c.base + QStringLiteral("/auth/realms/") + realm;
        const QString rest = c.names.mid(3).join(QLatin1Char('/'));
        const QString oc = QStringLiteral("protocol/openid-connect/");
        if (rest == QLatin1String(".well-known/openid-configuration") && c.req.method == "GET") {
            QJsonObject o{{QStringLiteral("issuer"), issuer},
                          {QStringLiteral("authorization_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("auth")},
                          {QStringLiteral("token_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("token")},
                          {QStringLiteral("userinfo_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("userinfo")},
                          {QStringLiteral("end_session_endpoint"), issuer + QLatin1Char('/') + oc + QStringLiteral("logout")},
                          {QStringLiteral("grant_types_supported"),
                           QJsonArray{QStringLiteral("authorization_code"), QStringLiteral("refresh_token"),
                                      QStringLiteral("password")}},
                          {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}},
                          {QStringLiteral("code_challenge_methods_supported"),
                           QJsonArray{QStringLiteral("S256"), QStringLiteral("plain")}},
                          {QStringLiteral("scopes_supported"),
                           QJsonArray{QStringLiteral("openid"), QStringLiteral("offline_access")}},
                          {QStringLiteral("token_endpoint_auth_methods_supported"),
                           QJsonArray{QStringLiteral("client_secret_post"), QStringLiteral("client_secret_basic")}}};
            return sendJson(c, 200, o);
        }
        if (rest == oc + QStringLiteral("auth"))
            return authorizationPage(c);
        if (rest == oc + QStringLiteral("token") && c.req.method == "POST")
            return tokenEndpoint(c, issuer);
        if (rest == oc + QStringLiteral("userinfo")) {
            if (bearer(c).isEmpty())
                return;
            std::optional<Account> account;
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                account = store.account(c.user);
            }
            return sendJson(c, 200, {{QStringLiteral("sub"), c.user},
                                     {QStringLiteral("preferred_username"), c.user},
                                     {QStringLiteral("email"), account ? account->email : QString()}});
        }
        if (rest == oc + QStringLiteral("logout") && c.req.method == "POST") {
            const QUrlQuery form = formOf(qb(c.req.body));
            std::lock_guard<std::mutex> lock(stateMutex);
            store.consumeToken(QStringLiteral("refresh"), formValue(form, "refresh_token"));
            c.res.status = 204;
            return;
        }
        jsonError(c, 404, QStringLiteral("Not found"));
    }

    bool clientOk(const QUrlQuery &form, const Call &c) const
    {
        QString id = formValue(form, "client_id");
        QString secret = formValue(form, "client_secret");
        const QByteArray basic = qb(c.req.get_header_value("Authorization"));
        if (basic.startsWith("Basic ")) {
            const QByteArray pair = QByteArray::fromBase64(basic.mid(6).trimmed());
            const int colon = pair.indexOf(':');
            if (colon > 0) {
                id = QUrl::fromPercentEncoding(pair.left(colon));
                secret = QUrl::fromPercentEncoding(pair.mid(colon + 1));
            }
        }
        return id == options.clientId && equalSecret(secret, options.clientSecret);
    }

    static bool loopbackRedirect(const QString &uri)
    {
        const QUrl url(uri, QUrl::StrictMode);
        return url.isValid() && url.scheme() == QLatin1String("http")
               && (url.host() == QLatin1String("localhost") || url.host() == QLatin1String("127.0.0.1"))
               && url.userInfo().isEmpty() && url.fragment().isEmpty();
    }

    void authorizationPage(Call &c)
    {
        const bool post = c.req.method == "POST";
        const QUrlQuery form = post ? formOf(qb(c.req.body)) : c.query;
        const QString clientId = formValue(form, "client_id");
        const QString redirect = formValue(form, "redirect_uri");
        const QString challenge = formValue(form, "code_challenge");
        QString challengeMethod = formValue(form, "code_challenge_method");
        if (challengeMethod.isEmpty())
            challengeMethod = QStringLiteral("plain");
        const QString state = formValue(form, "state");
        if (clientId != options.clientId || formValue(form, "response_type") != QLatin1String("code")
            || !loopbackRedirect(redirect) || challenge.isEmpty()
            || (challengeMethod != QLatin1String("S256") && challengeMethod != QLatin1String("plain"))) {
            return send(c, 400, "<html><body><p>Invalid sign-in request.</p></body></html>", "text/html; charset=utf-8");
        }
        QString message;
        if (post) {
            const QString user = formValue(form, "username");
            bool ok;
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                ok = store.checkPassword(user, formValue(form, "password"));
            }
            if (ok) {
                QString code;
                {
                    std::lock_guard<std::mutex> lock(stateMutex);
                    code = store.issueToken(QStringLiteral("code"), user, 60,
                                            {{QStringLiteral("redirect_uri"), redirect},
                                             {QStringLiteral("challenge"), challenge},
                                             {QStringLiteral("method"), challengeMethod}});
                }
                QUrl target(redirect);
                QUrlQuery answer(target);
                answer.addQueryItem(QStringLiteral("code"), code);
                if (!state.isEmpty())
                    answer.addQueryItem(QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(state)));
                target.setQuery(answer);
                c.res.status = 302;
                c.res.set_header("Location", toStd(target.toString(QUrl::FullyEncoded)));
                return;
            }
            message = QStringLiteral("<p class=\"error\">Invalid username or password.</p>");
        }
        QString hidden;
        for (const char *key : {"client_id", "redirect_uri", "response_type", "scope", "state", "code_challenge",
                                "code_challenge_method"}) {
            hidden += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">\n")
                          .arg(QLatin1String(key), htmlEscape(formValue(form, key)));
        }
        const QString page = QStringLiteral(
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>\n"
            "<h1>Sign in</h1>\n%1<form method=\"post\">\n%2"
            "<label>User name <input name=\"username\" value=\"%3\"></label>\n"
            "<label>Password <input type=\"password\" name=\"password\"></label>\n"
            "<button type=\"submit\">Sign in</button>\n</form></body></html>\n")
                                 .arg(message, hidden, htmlEscape(formValue(form, "login_hint")));
        send(c, 200, page.toUtf8(), "text/html; charset=utf-8");
    }

    QByteArray idToken(const QString &issuer, const QString &user, const QString &session) const
    {
        const auto b64 = [](const QByteArray &b) {
            return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        };
        const qint64 now = yclock::nowSecs();
        const QByteArray head = b64(jsonBytes({{QStringLiteral("alg"), QStringLiteral("HS256")},
                                              {QStringLiteral("typ"), QStringLiteral("JWT")}}));
        const QByteArray body = b64(jsonBytes({{QStringLiteral("iss"), issuer},
                                              {QStringLiteral("sub"), user},
                                              {QStringLiteral("aud"), options.clientId},
                                              {QStringLiteral("iat"), now},
                                              {QStringLiteral("exp"), now + options.accessTokenSecs},
                                              {QStringLiteral("preferred_username"), user},
                                              {QStringLiteral("session_state"), session}}));
        const QByteArray signature =
            QMessageAuthenticationCode::hash(head + '.' + body, idTokenKey, QCryptographicHash::Sha256);
        return head + '.' + body + '.' + b64(signature);
    }

    void tokenEndpoint(Call &c, const QString &issuer)
    {
        const QUrlQuery form = formOf(qb(c.req.body));
        if (!clientOk(form, c))
            return sendJson(c, 401, {{QStringLiteral("error"), QStringLiteral("unauthorized_client")},
                                     {QStringLiteral("error_description"), QStringLiteral("Invalid client credentials")}});
        const QString grant = formValue(form, "grant_type");
        const auto invalid = [&c](int status, const QString &text) {
            sendJson(c, status, {{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                                 {QStringLiteral("error_description"), text}});
        };
        QString user;
        QString session = randomToken(12);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (grant == QLatin1String("password")) {
                const QString name = formValue(form, "username");
                const QString password = formValue(form, "password");
                auto ott = store.token(QStringLiteral("ott"), password);
                if (ott && ott->user == name && store.consumeToken(QStringLiteral("ott"), password))
                    user = name;
                else if (store.checkPassword(name, password))
                    user = name;
                if (user.isEmpty())
                    return invalid(401, QStringLiteral("Invalid user credentials"));
            } else if (grant == QLatin1String("authorization_code")) {
                const QString code = formValue(form, "code");
                auto info = store.token(QStringLiteral("code"), code);
                if (!info || !store.consumeToken(QStringLiteral("code"), code))
                    return invalid(400, QStringLiteral("Code not valid"));
                if (info->data.value(QStringLiteral("redirect_uri")).toString() != formValue(form, "redirect_uri"))
                    return invalid(400, QStringLiteral("Incorrect redirect_uri"));
                const QString verifier = formValue(form, "code_verifier");
                const QString challenge = info->data.value(QStringLiteral("challenge")).toString();
                const QString computed =
                    info->data.value(QStringLiteral("method")).toString() == QLatin1String("S256")
                        ? QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
                        : verifier;
                if (verifier.isEmpty() || !equalSecret(computed, challenge))
                    return invalid(400, QStringLiteral("PKCE verification failed"));
                user = info->user;
            } else if (grant.compare(QLatin1String("refresh_token"), Qt::CaseInsensitive) == 0) {
                const QString refresh = formValue(form, "refresh_token");
                auto info = store.token(QStringLiteral("refresh"), refresh);
                if (!info || !store.consumeToken(QStringLiteral("refresh"), refresh))
                    return invalid(400, QStringLiteral("Token is not active"));
                user = info->user;
                session = info->data.value(QStringLiteral("session")).toString(session);
            } else {
                return sendJson(c, 400, {{QStringLiteral("error"), QStringLiteral("unsupported_grant_type")}});
            }
            if (!store.account(user))
                return invalid(400, QStringLiteral("Account disabled"));
            const QString access = store.issueToken(QStringLiteral("access"), user, options.accessTokenSecs,
                                                    {{QStringLiteral("session"), session}});
            const QString refresh = store.issueToken(QStringLiteral("refresh"), user, options.refreshTokenSecs,
                                                     {{QStringLiteral("session"), session}});
            sendJson(c, 200, {{QStringLiteral("access_token"), access},
                              {QStringLiteral("expires_in"), options.accessTokenSecs},
                              {QStringLiteral("refresh_expires_in"), options.refreshTokenSecs},
                              {QStringLiteral("refresh_token"), refresh},
                              {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                              {QStringLiteral("id_token"), QString::fromLatin1(idToken(issuer, user, session))},
                              {QStringLiteral("not-before-policy"), 0},
                              {QStringLiteral("session_state"), session},
                              {QStringLiteral("scope"), QStringLiteral("openid offline_access")}});
        }
        c.user = user;
    }

    // ----- links and tokens -----

    void links(Call &c)
    {
        const QString key = c.query.queryItemValue(QStringLiteral("APIKEY"), QUrl::FullyDecoded);
        bool known = false;
        for (const QString &k : options.linkApiKeys)
            known = known || equalSecret(k, key);
        if (!known)
            return xmlError(c, 401, QStringLiteral("Invalid API key"));
        const QString kind = c.names.at(2);
        const QString name = c.names.at(3);
        const bool json = qs(c.req.get_header_value("Accept")).contains(QLatin1String("json"));
        QList<QPair<QString, QString>> fields = {
            {QStringLiteral("displayName"), QStringLiteral("Yelvo Cloud")},
            {QStringLiteral("country"), QStringLiteral("SE")},
            {QStringLiteral("host"), c.base},
            {QStringLiteral("facebookLink"), c.base + QStringLiteral("/web/facebook")},
            {QStringLiteral("faqLink"), c.base + QStringLiteral("/web/faq")},
            {QStringLiteral("supportLink"), c.base + QStringLiteral("/web/support")},
            {QStringLiteral("homePageLink"), c.base + QStringLiteral("/web/")},
            {QStringLiteral("upgradeLink"), c.base + QStringLiteral("/web/upgrade")},
            {QStringLiteral("changeCreditCardLink"), c.base + QStringLiteral("/web/payment")},
        };
        if (kind == QLatin1String("linksByBrand")) {
            const QString realm = realmOfBrand(name);
            if (realm.isEmpty())
                return json ? jsonError(c, 404, QStringLiteral("Unknown brand")) : xmlError(c, 404, QStringLiteral("Unknown brand"));
            fields << qMakePair(QStringLiteral("forgotPasswordURL"), c.base + QStringLiteral("/web/forgot"));
            fields << qMakePair(QStringLiteral("realmUrl"), c.base + QStringLiteral("/auth/realms/") + realm);
        } else if (kind == QLatin1String("linksByUsername")) {
            bool exists;
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                exists = store.account(name).has_value();
            }
            if (!exists)
                return json ? jsonError(c, 404, QStringLiteral("Unknown user")) : xmlError(c, 404, QStringLiteral("Unknown user"));
            fields << qMakePair(QStringLiteral("supportEmail"), QStringLiteral("support@yelvo.invalid"));
            fields << qMakePair(QStringLiteral("photosHost"), c.base + QStringLiteral("/photos"));
            fields << qMakePair(QStringLiteral("renewSubscriptionLink"), c.base + QStringLiteral("/web/renew"));
        } else {
            return xmlError(c, 404, QStringLiteral("No such lookup"));
        }
        if (json) {
            QJsonObject o;
            for (const auto &f : fields)
                o.insert(f.first, f.second);
            return sendJson(c, 200, o);
        }
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.writeStartDocument();
        w.writeStartElement(QStringLiteral("links"));
        for (const auto &f : fields)
            w.writeTextElement(f.first, f.second);
        w.writeEndElement();
        w.writeEndDocument();
        sendXml(c, 200, out);
    }

    void createToken(Call &c)
    {
        if (bearer(c).isEmpty() || !ownPath(c, {c.names.at(2)}))
            return;
        QString token;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            token = store.issueToken(QStringLiteral("ott"), c.user, options.oneTimeTokenSecs);
        }
        sendXml(c, 200, xml::webToken(c.user, token));
    }

    // ----- file service -----

    void yfs(Call &c)
    {
        if (bearer(c).isEmpty())
            return;
        const QStringList names = c.names.mid(1);
        if (!ownPath(c, names))
            return;
        const bool post = c.req.method == "POST";
        if (!post && c.req.method != "GET")
            return xmlError(c, 405, QStringLiteral("Method not allowed"));
        if (lockRefuses(c, post))
            return;
        std::lock_guard<std::mutex> lock(stateMutex);
        if (post)
            return yfsPost(c, names);
        const QString mode = c.query.queryItemValue(QStringLiteral("mode"));
        const QString path = joinPath(names);
        if (mode == QLatin1String("ic"))
            return sendXml(c, 200, xml::incompleteFiles(store.uploadsBelow(c.user, path)));
        if (names.size() == 1) {
            if (!mode.isEmpty())
                return xmlError(c, 400, QStringLiteral("Mode not supported on the account root"));
            return sendXml(c, 200, userRecord(c.user));
        }
        // A member reaches a share through the member's own sync area.
        std::optional<Share> share;
        const QString resolved = joinPath(store.resolve(c.user, names, &share));
        const auto node = store.node(resolved);
        if (!node)
            return xmlError(c, 404, QStringLiteral("Not found: %1").arg(path));
        if (mode == QLatin1String("bin"))
            return download(c, *node);
        if (mode == QLatin1String("list") || mode.startsWith(QLatin1String("liststream"))) {
            if (node->kind == NodeKind::File)
                return xmlError(c, 400, QStringLiteral("Not a folder"));
            return listing(c, *node, mode == QLatin1String("list"),
                           share ? xml::Grafts() : sharesBelow(store, c.user, resolved));
        }
        if (!mode.isEmpty() && mode != QLatin1String("revisions") && mode != QLatin1String("meta"))
            return xmlError(c, 400, QStringLiteral("Unknown mode"));
        sendXml(c, 200, xml::entry(store, *node, true, memberView(c.user, share),
                                   share ? QVector<Node>() : sharesPlacedIn(store, c.user, resolved)));
    }

    // A tree's listing, streamed from a snapshot of the state taken now (the
    // caller holds the state's lock): its totals, sent ahead in the headers,
    // and its rows are of one moment, while other requests go on meanwhile.
    void listing(Call &c, const Node &root, bool full, const xml::Grafts &grafts)
    {
        std::shared_ptr<Store> view = store.snapshot();
        Store &from = view ? *view : store;
        int files = 0, folders = 0;
        if (full)
            xml::modeListTotals(from, root, grafts, &files, &folders);
        else
            xml::modeListStreamTotals(from, root, grafts, &files, &folders);
        c.res.set_header("path_list_total_files", std::to_string(files));
        c.res.set_header("path_list_total_folders", std::to_string(folders));
        sendFromState(c, view, [root, full, grafts](Store &state, const BodyOut &out) {
            int listedFiles = 0, listedFolders = 0;
            return full ? xml::modeList(state, root, grafts, out, &listedFiles, &listedFolders)
                        : xml::modeListStream(state, root, grafts, out, &listedFiles, &listedFolders);
        });
    }

    // An XML answer read from the state: streamed from the snapshot view, or
    // without one made at once from the state under the lock the caller holds.
    using StateAnswer = std::function<bool(Store &from, const BodyOut &out)>;
    void sendFromState(Call &c, const std::shared_ptr<Store> &view, const StateAnswer &make)
    {
        if (!view) {
            QByteArray body;
            make(store, [&body](const char *data, qint64 size) {
                body.append(data, int(size));
                return true;
            });
            return sendXml(c, 200, body);
        }
        stream(c, 200, "application/xml", [view, make](const BodyOut &out) { return make(*view, out); });
    }

    QByteArray userRecord(const QString &user)
    {
        const auto account = store.account(user);
        const QVector<Node> devices = store.children(joinPath({user}), false);
        QVector<QVector<Node>> mountpoints;
        for (const Node &d : devices)
            mountpoints << store.children(d.path, true);
        return xml::user(*account, store.usage(user), devices, mountpoints);
    }

    QByteArray entryXml(const Node &node, bool withRevisions) { return xml::entry(store, node, withRevisions); }

    void download(Call &c, const Node &node)
    {
        if (node.kind != NodeKind::File || node.revisions.isEmpty())
            return xmlError(c, 400, QStringLiteral("Not a file"));
        const Revision *rev = node.current();
        const QString wanted = c.query.queryItemValue(QStringLiteral("revision"));
        if (!wanted.isEmpty()) {
            rev = nullptr;
            for (const Revision &r : node.revisions) {
                if (QString::number(r.number) == wanted)
                    rev = &r;
            }
            if (!rev)
                return xmlError(c, 404, QStringLiteral("No such revision"));
        }
        QFile file(store.blobPath(rev->md5));
        if (!file.open(QIODevice::ReadOnly))
            return xmlError(c, 500, QStringLiteral("Content missing"));
        const qint64 total = file.size();
        qint64 from = 0, to = total - 1;
        const QByteArray range = qb(c.req.get_header_value("Range"));
        int status = 200;
        if (!range.isEmpty()) {
            if (!parseRange(range, total, &from, &to)) {
                c.res.set_header("Content-Range", "bytes */" + std::to_string(total));
                return xmlError(c, 416, QStringLiteral("Range not satisfiable"));
            }
            status = 206;
            c.res.set_header("Content-Range", QStringLiteral("bytes %1-%2/%3").arg(from).arg(to).arg(total).toStdString());
        }
        c.res.set_header("Accept-Ranges", "bytes");
        c.res.status = status;
        if (total == 0)
            return send(c, status, QByteArray(), "application/octet-stream");
        // The content is read as it is sent, so that large files need no memory.
        auto shared = std::make_shared<QFile>(file.fileName());
        if (!shared->open(QIODevice::ReadOnly))
            return xmlError(c, 500, QStringLiteral("Content missing"));
        const bool wrong = c.wrongMd5;
        const qint64 last = to - from;
        provide(c, to - from + 1, "application/octet-stream", [shared, from, wrong, last](qint64 offset, qint64 length) {
            if (!shared->seek(from + offset))
                return QByteArray();
            QByteArray bytes = shared->read(length);
            // A wrong checksum: the last byte comes out changed, the size stays.
            if (wrong && offset <= last && last < offset + bytes.size())
                bytes[int(last - offset)] = char(bytes.at(int(last - offset)) ^ 0x5a);
            return bytes;
        });
    }

    void yfsPost(Call &c, const QStringList &names)
    {
        QString why;
        const Answer changed = treeChange(store, requestOf(c), names);
        if (changed.status != 0)
            return reply(c, changed);
        if (c.query.hasQueryItem(QStringLiteral("cphash"))) {
            const QString md5 = c.query.queryItemValue(QStringLiteral("cphash")).toLower();
            qint64 size = 0;
            if (!isMd5(md5) || !store.accountHasContent(c.user, md5, &size))
                return xmlError(c, 404, QStringLiteral("No content with checksum %1").arg(md5));
            const QByteArray sizeHeader = qb(c.req.get_header_value("YSize"));
            if (!sizeHeader.isEmpty() && sizeHeader.toLongLong() != size)
                return xmlError(c, 409, QStringLiteral("Constraint violation: size differs"));
            Node file;
            std::optional<Share> share;
            const QStringList target = store.resolve(c.user, names, &share);
            if (!store.addRevision(target.first(), target, md5, size,
                                   parseHeaderTime(qb(c.req.get_header_value("YCreated"))),
                                   parseHeaderTime(qb(c.req.get_header_value("YModified"))), &file, &why, deviceOf(c)))
                return xmlError(c, 404, why);
            return sendXml(c, 200, xml::entry(store, file, false, memberView(c.user, share)));
        }
        if (!c.query.isEmpty())
            return xmlError(c, 400, QStringLiteral("Unknown operation"));
        if (names.size() == 2) {
            const QUrlQuery form = formOf(qb(c.req.body));
            Node device;
            if (!store.createDevice(c.user, names.at(1), formValue(form, "type"), formValue(form, "cid"),
                                    formValue(form, "display_name"), &device))
                return xmlError(c, 500, QStringLiteral("Cannot create device"));
            return sendXml(c, 200, entryXml(device, false));
        }
        if (names.size() == 3) {
            Node mountpoint;
            if (!store.createMountpoint(c.user, names.at(1), names.at(2), &mountpoint))
                return xmlError(c, 404, QStringLiteral("No such device"));
            return sendXml(c, 200, xml::mountpoint(mountpoint, 0));
        }
        xmlError(c, 400, QStringLiteral("Unknown operation"));
    }

    // ----- uploads -----

    QStringList uploadNames(const QString &user, const QString &path, QString *why)
    {
        QStringList names;
        // The sync engine's uploads name their place from the sync folder,
        // "Sync/...", without a leading "/".
        const bool syncForm = path.startsWith(QLatin1String("Sync/"));
        if (!splitPlainPath(syncForm ? QLatin1Char('/') + path : path, &names, why))
            return {};
        // Backup uploads name their place below the service path: "/yfs/<device>/<mount point>/...".
        if (names.value(0) == QLatin1String("yfs") && names.size() > 1)
            names.removeFirst();
        else if (syncForm && names.size() > 1)
            names = QStringList{user, QStringLiteral("Yelvo")} + names;
        if (names.value(0) != user)
            names.prepend(user);
        if (names.size() < 4) {
            *why = QStringLiteral("a file lives below a mount point");
            return {};
        }
        return names;
    }

    QJsonObject fileJson(const Node &n, const QString &state)
    {
        const Revision *r = n.current();
        return {{QStringLiteral("name"), n.name},
                {QStringLiteral("path"), n.path},
                {QStringLiteral("state"), state},
                {QStringLiteral("bytes"), r ? r->size : 0},
                {QStringLiteral("md5"), r ? r->md5 : QString()}};
    }

    void allocate(Call &c)
    {
        if (bearer(c).isEmpty() || lockRefuses(c, true))
            return;
        const QJsonDocument doc = QJsonDocument::fromJson(qb(c.req.body));
        if (!doc.isObject())
            return jsonError(c, 400, QStringLiteral("Body is not a JSON object"));
        const QJsonObject o = doc.object();
        const QString md5 = o.value(QStringLiteral("md5")).toString().toLower();
        const qint64 bytes = qint64(o.value(QStringLiteral("bytes")).toDouble(-1));
        QString why;
        QStringList names = uploadNames(c.user, o.value(QStringLiteral("path")).toString(), &why);
        if (names.isEmpty())
            return jsonError(c, 400, QStringLiteral("Invalid path: %1").arg(why));
        if (!isMd5(md5) || bytes < 0)
            return jsonError(c, 400, QStringLiteral("Invalid checksum or size"));
        const qint64 created = parseTime(o.value(QStringLiteral("created")));
        const qint64 modified = parseTime(o.value(QStringLiteral("modified")));
        // A conditional upload names the revision it replaces (empty: a new file).
        const QJsonValue replacesValue = o.value(QStringLiteral("replaces_md5"));
        const bool conditional = replacesValue.isString();
        const QString replaces = replacesValue.toString().toLower();
        if (conditional && !replaces.isEmpty() && !isMd5(replaces))
            return jsonError(c, 400, QStringLiteral("Invalid checksum of the replaced revision"));
        std::lock_guard<std::mutex> lock(stateMutex);
        // An upload into a share the user is a member of lands in the owner's tree.
        names = store.resolve(c.user, names);
        const QString path = joinPath(names);
        if (!store.node(joinPath(names.mid(0, 3))))
            return jsonError(c, 404, QStringLiteral("No such mount point"));
        const auto existing = store.node(path);
        if (existing) {
            const Revision *r = existing->current();
            if (!existing->deleted && r && r->md5 == md5 && r->size == bytes)
                return sendJson(c, 200, fileJson(*existing, QStringLiteral("COMPLETED")));
        }
        // Another device replaced the version this upload replaces.
        const QString refusal = replaceRefusal(existing, conditional, replaces, md5);
        if (!refusal.isEmpty())
            return jsonError(c, 409, refusal);
        const auto account = store.account(c.user);
        if (store.usage(c.user) + bytes > account->capacity)
            return jsonError(c, 507, QStringLiteral("Account is full"));
        qint64 heldSize = -1;
        if (bytes == 0) {
            QString emptyMd5;
            store.putBlob(QByteArray(), &emptyMd5);
        }
        if ((bytes == 0 && md5 == md5Hex(QByteArray()))
            || (store.accountHasContent(c.user, md5, &heldSize) && heldSize == bytes)) {
            Node file;
            if (!store.addRevision(names.first(), names, md5, bytes, created, modified, &file, &why, deviceOf(c)))
                return jsonError(c, 409, why);
            return sendJson(c, 201, fileJson(file, QStringLiteral("COMPLETED")));
        }
        auto upload = store.findUpload(c.user, path, md5, bytes);
        if (!upload)
            upload = store.createUpload(c.user, path, md5, bytes, created, modified);
        store.setUploadCondition(upload->id, conditional, replaces);
        sendJson(c, 202, {{QStringLiteral("name"), names.last()},
                          {QStringLiteral("path"), path},
                          {QStringLiteral("state"), QStringLiteral("INCOMPLETE")},
                          {QStringLiteral("upload_url"), c.base + QStringLiteral("/files/v1/upload/") + upload->id},
                          {QStringLiteral("bytes"), bytes},
                          {QStringLiteral("resume_pos"), upload->received}});
    }

    void uploadData(Call &c)
    {
        if (bearer(c).isEmpty() || lockRefuses(c, true))
            return;
        std::optional<Upload> upload;
        QString partialPath;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            upload = store.upload(c.names.at(3));
            if (!upload || upload->user != c.user)
                return jsonError(c, 404, QStringLiteral("No such upload"));
            partialPath = store.partialPath(upload->id);
        }
        qint64 from = 0;
        const QByteArray range = qb(c.req.get_header_value("Range"));
        if (!range.isEmpty()) {
            qint64 to = 0;
            if (!parseRange(range, upload->size, &from, &to))
                return jsonError(c, 416, QStringLiteral("Invalid range"));
        }
        if (from > upload->received)
            return jsonError(c, 416, QStringLiteral("Upload resumes at %1").arg(upload->received));
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            if (activeUploads.contains(upload->id))
                return jsonError(c, 409, QStringLiteral("Constraint violation: the upload is being sent"));
            activeUploads.insert(upload->id);
        }
        struct Active
        {
            Private *d;
            QString id;
            ~Active() { release(); }
            void release()
            {
                if (id.isEmpty())
                    return;
                std::lock_guard<std::mutex> lock(d->faultMutex);
                d->activeUploads.remove(id);
                id.clear();
            }
        } active{this, upload->id};

        QFile partial(partialPath);
        if (!partial.open(QIODevice::ReadWrite) || !partial.resize(from) || !partial.seek(from))
            return jsonError(c, 500, QStringLiteral("Cannot store the upload"));
        // A short-body fault on an upload keeps the first bytes and loses the
        // connection, as when the network goes away in the middle of it.
        const bool cut = c.bodyFault && c.bodyFault->kind == Fault::ShortBody;
        const qint64 cutAt = cut ? c.bodyFault->afterBytes : -1;
        if (cut)
            c.bodyFault.reset();
        const qint64 limit = upload->size - from;
        qint64 written = 0;
        bool tooMuch = false, writeFailed = false;
        auto receive = [&](const char *data, size_t length) {
            qint64 n = qint64(length);
            if (cutAt >= 0)
                n = qMin(n, cutAt - written);
            if (written + n > limit) {
                tooMuch = true;
                return false;
            }
            if (n > 0 && partial.write(data, n) != n) {
                writeFailed = true;
                return false;
            }
            written += n;
            return cutAt < 0 || written < cutAt;
        };
        if (c.reader) {
            c.bodyRead = true;
            c.bodyBytes = 0;
            (*c.reader)([&](const char *data, size_t length) {
                c.bodyBytes += qint64(length);
                return receive(data, length);
            });
        } else {
            receive(c.req.body.data(), c.req.body.size());
        }
        partial.flush();
        const qint64 received = from + written;
        // A complete body is checked before the state is locked: other
        // requests go on while a large file is hashed.
        QString actual;
        if (!tooMuch && !writeFailed && received == upload->size) {
            partial.seek(0);
            QCryptographicHash hash(QCryptographicHash::Md5);
            hash.addData(&partial);
            actual = QString::fromLatin1(hash.result().toHex());
        }

        std::lock_guard<std::mutex> lock(stateMutex);
        const auto latest = store.upload(upload->id);
        if (!latest)
            return jsonError(c, 404, QStringLiteral("No such upload"));
        if (tooMuch) {
            partial.close();
            store.removeUpload(upload->id);
            return jsonError(c, 400, QStringLiteral("More bytes than announced"));
        }
        if (writeFailed)
            return jsonError(c, 507, QStringLiteral("Cannot store the upload"));
        store.setReceived(upload->id, received);
        // Once every byte is there the upload completes, as on the real
        // service, even when the answer is then cut.
        const bool complete = received == upload->size;
        const auto dropAnswer = [&] {
            c.dropped = true;
            c.res.status = 500;
            dropConnection(c.tls ? httpsPort : httpPort, c.req.remote_port);
        };
        if (cut && !complete) {
            partial.close();
            // The client may send again as soon as the connection is gone:
            // the upload is no longer being sent by then.
            active.release();
            dropAnswer();
            return;
        }
        if (received < upload->size) {
            partial.close();
            return jsonError(c, 420, QStringLiteral("Incomplete upload: %1 of %2 bytes").arg(received).arg(upload->size));
        }
        partial.close();
        if (actual != upload->md5 || c.wrongMd5) {
            store.removeUpload(upload->id);
            return jsonError(c, 400, QStringLiteral("Checksum mismatch: %1 != %2").arg(actual, upload->md5));
        }
        // The file may have changed since the allocation.
        const QString refusal = replaceRefusal(store.node(upload->path), latest->conditional, latest->replaces, actual);
        if (!refusal.isEmpty()) {
            store.removeUpload(upload->id);
            return jsonError(c, 409, refusal);
        }
        if (!store.adoptBlob(actual, partial.fileName()))
            return jsonError(c, 500, QStringLiteral("Cannot store the content"));
        QString why;
        QStringList names;
        splitPlainPath(upload->path, &names);
        Node file;
        const bool ok = store.addRevision(names.first(), names, actual, upload->size, upload->created, upload->modified,
                                          &file, &why, deviceOf(c));
        store.removeUpload(upload->id);
        if (!ok)
            return jsonError(c, 409, why);
        if (cut && written >= cutAt) {
            active.release();
            return dropAnswer();
        }
        sendJson(c, 200, fileJson(file, QStringLiteral("COMPLETED")));
    }

    // ----- REST -----

    void customer(Call &c)
    {
        // The session record is asked for with the client's API key as well as the token.
        if (c.path == QLatin1String("/session/v1/customer")
            && !equalSecret(options.customerApiKey, c.query.queryItemValue(QStringLiteral("APIKEY"), QUrl::FullyDecoded)))
            return jsonError(c, 401, QStringLiteral("Invalid API key"));
        if (bearer(c).isEmpty())
            return;
        std::optional<Account> account;
        qint64 usage;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            account = store.account(c.user);
            usage = store.usage(c.user);
        }
        if (!account)
            return jsonError(c, 404, QStringLiteral("No such customer"));
        sendJson(c, 200, {{QStringLiteral("username"), account->name},
                          {QStringLiteral("email"), account->email},
                          {QStringLiteral("brand_code"), account->brand},
                          {QStringLiteral("customer_group"), account->brand},
                          {QStringLiteral("capacity"), account->capacity},
                          {QStringLiteral("usage"), usage},
                          {QStringLiteral("locked"), account->lock != LockKind::None}});
    }

    void posted(Call &c, const QString &kind, bool needsBearer)
    {
        if (needsBearer && bearer(c).isEmpty())
            return;
        if (c.req.method != "POST") {
            QJsonArray all;
            std::lock_guard<std::mutex> lock(stateMutex);
            for (const QByteArray &b : store.posts(kind))
                all.append(QJsonDocument::fromJson(b).object());
            return sendJsonArray(c, 200, all);
        }
        const QJsonDocument doc = QJsonDocument::fromJson(qb(c.req.body));
        if (doc.isNull())
            return jsonError(c, 400, QStringLiteral("Body is not JSON"));
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            store.addPost(kind, c.user, qb(c.req.body));
        }
        sendJson(c, 200, QJsonObject());
    }

    void webrest(Call &c)
    {
        if (bearer(c).isEmpty() || !ownPath(c, {c.names.at(2)}))
            return;
        std::lock_guard<std::mutex> lock(stateMutex);
        reply(c, shareAction(store, requestOf(c), c.names.at(4)));
    }

    // The share pages: a bearer token signs in as well as the page's session.
    void sharePages(Call &c)
    {
        if (!c.req.get_header_value("Authorization").empty() && bearer(c).isEmpty())
            return;
        std::lock_guard<std::mutex> lock(stateMutex);
        reply(c, sharePage(store, requestOf(c)));
    }

    void opin(Call &c)
    {
        const QStringList &n = c.names;
        if (n.value(1) == QLatin1String("public") && n.value(2) == QLatin1String("auto_installation") && n.size() == 4) {
            std::optional<QJsonObject> config;
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                config = store.autoInstallation(n.at(3));
            }
            if (!config)
                return jsonError(c, 404, QStringLiteral("No such installation code"));
            return sendJson(c, 200, *config);
        }
        if (bearer(c).isEmpty() || !ownPath(c, {n.value(2)}))
            return;
        std::lock_guard<std::mutex> lock(stateMutex);
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.writeStartDocument();
        if (n.value(1) == QLatin1String("devicecheck") && n.value(3) == QLatin1String("getMountPointFileList")
            && n.size() == 6) {
            const QString mp = joinPath({c.user, n.at(4), n.at(5)});
            if (!store.node(mp))
                return xmlError(c, 404, QStringLiteral("No such mount point"));
            return sendFromState(c, store.snapshot(), [mp](Store &from, const BodyOut &out) {
                return xml::mountPointFiles(from, mp, out);
            });
        } else if (n.value(1) == QLatin1String("tasks") && n.value(3) == QLatin1String("getTasks") && n.size() == 4) {
            w.writeStartElement(QStringLiteral("clientTasks"));
            for (const QString &t : store.tasks(c.user))
                w.writeTextElement(QStringLiteral("clientTask"), t);
            w.writeEndElement();
        } else if (n.value(1) == QLatin1String("tasks") && n.value(3) == QLatin1String("UPLOAD_CHECKSUMS")
                   && n.value(4) == QLatin1String("getInfo") && n.size() == 5) {
            w.writeStartElement(QStringLiteral("checksums"));
            for (const QString &m : store.reuploads(c.user))
                w.writeTextElement(QStringLiteral("checksum"), m);
            w.writeEndElement();
        } else if (n.value(1) == QLatin1String("tasks") && n.value(3) == QLatin1String("UPLOAD_CHECKSUMS")
                   && n.value(4) == QLatin1String("storeTaskStats") && n.size() == 5 && c.req.method == "POST") {
            store.addPost(QStringLiteral("taskstats"), c.user, qb(c.req.body));
            return sendJson(c, 200, QJsonObject());
        } else {
            return xmlError(c, 404, QStringLiteral("No such maintenance path"));
        }
        w.writeEndDocument();
        sendXml(c, 200, out);
    }

    // A diagnostics file: "/diagnostics/upload/<owner>/<kind>/<name>", its body
    // checked against the size and checksum headers. Its content is kept by
    // checksum, the rest of it as a post.
    void diagnostics(Call &c)
    {
        static const QSet<QString> kinds = {QStringLiteral("crash"), QStringLiteral("logfile"),
                                            QStringLiteral("database"), QStringLiteral("info")};
        if (c.names.size() != 5 || !kinds.contains(c.names.at(3)))
            return jsonError(c, 400, QStringLiteral("Expected /diagnostics/upload/<owner>/<kind>/<name>"));
        if (!equalSecret(options.diagnosticsApiKey, qs(c.req.get_header_value("x-yelvo-crashlogger-apikey"))))
            return jsonError(c, 401, QStringLiteral("API key required"));
        // A short-body fault keeps the first bytes, then the connection is gone.
        const qint64 cutAt = c.bodyFault && c.bodyFault->kind == Fault::ShortBody ? c.bodyFault->afterBytes : -1;
        if (cutAt >= 0)
            c.bodyFault.reset();
        const qint64 limit = 256LL * 1024 * 1024;
        QByteArray body;
        bool tooLarge = false;
        if (c.reader) {
            c.bodyRead = true;
            c.bodyBytes = 0;
            (*c.reader)([&](const char *data, size_t length) {
                c.bodyBytes += qint64(length);
                qint64 n = qint64(length);
                if (cutAt >= 0)
                    n = qMin(n, cutAt - qint64(body.size()));
                if (body.size() + n > limit) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, int(n));
                return cutAt < 0 || body.size() < cutAt;
            });
        } else {
            body = qb(c.req.body);
        }
        if (cutAt >= 0) {
            c.dropped = true;
            c.res.status = 500;
            dropConnection(c.tls ? httpsPort : httpPort, c.req.remote_port);
            return;
        }
        if (tooLarge)
            return jsonError(c, 413, QStringLiteral("Too large"));
        const QString md5 = md5Hex(body);
        if (qb(c.req.get_header_value("x-yelvo-crashlogger-size")).toLongLong() != body.size()
            || qs(c.req.get_header_value("x-yelvo-crashlogger-checksum")).toLower() != md5)
            return jsonError(c, 400, QStringLiteral("Size or checksum differs from the body"));
        QString stored;
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!store.putBlob(body, &stored))
            return jsonError(c, 500, QStringLiteral("Cannot store the file"));
        store.addPost(QStringLiteral("diagnostics"), c.names.at(2),
                      jsonBytes({{QStringLiteral("path"), c.path},
                                 {QStringLiteral("owner"), c.names.at(2)},
                                 {QStringLiteral("kind"), c.names.at(3)},
                                 {QStringLiteral("name"), c.names.at(4)},
                                 {QStringLiteral("session"), qs(c.req.get_header_value("x-yelvo-crashlogger-session-key"))},
                                 {QStringLiteral("query"), c.query.toString(QUrl::FullyDecoded)},
                                 {QStringLiteral("size"), body.size()},
                                 {QStringLiteral("md5"), md5}}));
        sendJson(c, 200, QJsonObject());
    }

    void update(Call &c)
    {
        const QString path = c.names.mid(1).join(QLatin1Char('/'));
        std::lock_guard<std::mutex> lock(stateMutex);
        if (updateDocuments.contains(path)) {
            const auto doc = updateDocuments.value(path);
            if (doc.second)
                c.res.set_header("x-forceupdate", "true");
            return sendXml(c, 200, doc.first);
        }
        if (updateFiles.contains(path)) {
            QByteArray body = updateFiles.value(path);
            // A wrong checksum: the last byte comes out changed, the size stays.
            if (c.wrongMd5 && !body.isEmpty())
                body[body.size() - 1] = char(body.at(body.size() - 1) ^ 0x5a);
            return send(c, 200, body, "application/octet-stream");
        }
        xmlError(c, 404, QStringLiteral("No such update"));
    }

    // ----- admin -----

    void admin(Call &c)
    {
        if (!equalSecret(qs(c.req.get_header_value("X-Emulator-Key")), adminKey))
            return jsonError(c, 403, QStringLiteral("Admin key required"));
        const QString what = c.names.mid(1).join(QLatin1Char('/'));
        const QJsonObject o = QJsonDocument::fromJson(qb(c.req.body)).object();
        const bool post = c.req.method == "POST";
        if (what == QLatin1String("faults") && post) {
            QString why;
            auto fault = Fault::fromJson(o, &why);
            if (!fault)
                return jsonError(c, 400, why);
            std::lock_guard<std::mutex> lock(faultMutex);
            const int id = nextFaultId++;
            faults.insert(id, *fault);
            return sendJson(c, 200, {{QStringLiteral("id"), id}});
        }
        if (what == QLatin1String("push") && push) {
            // Push endpoint: {"disabled": bool} and its socket faults; DELETE resets both.
            if (c.req.method == "DELETE") {
                push->setClientsDisabled(false);
                push->setFaults(PushFaults());
                return sendJson(c, 200, QJsonObject());
            }
            if (!post)
                return jsonError(c, 405, QStringLiteral("POST or DELETE"));
            QString why;
            const auto pushFaults = PushFaults::fromJson(o, &why);
            if (!pushFaults)
                return jsonError(c, 400, why);
            if (o.contains(QLatin1String("disabled")))
                push->setClientsDisabled(o.value(QLatin1String("disabled")).toBool());
            push->setFaults(*pushFaults);
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("faults") && c.req.method == "DELETE") {
            std::lock_guard<std::mutex> lock(faultMutex);
            faults.clear();
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("release") && post) {
            std::lock_guard<std::mutex> lock(faultMutex);
            ++stallGeneration;
            stallWake.notify_all();
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("requests")) {
            QJsonArray all;
            std::lock_guard<std::mutex> lock(faultMutex);
            for (const LoggedRequest &r : log)
                all.append(QJsonObject{{QStringLiteral("method"), r.method}, {QStringLiteral("path"), r.path},
                                       {QStringLiteral("query"), r.query}, {QStringLiteral("endpoint"), r.endpoint},
                                       {QStringLiteral("status"), r.status}, {QStringLiteral("user"), r.user},
                                       {QStringLiteral("received"), r.received}, {QStringLiteral("sent"), r.sent},
                                       {QStringLiteral("faults"), QJsonArray::fromStringList(r.faults)},
                                       {QStringLiteral("started"), r.startedMs}, {QStringLiteral("ended"), r.endedMs}});
            return sendJsonArray(c, 200, all);
        }
        if (what == QLatin1String("counters")) {
            QJsonObject all;
            std::lock_guard<std::mutex> lock(faultMutex);
            for (auto it = counters.cbegin(); it != counters.cend(); ++it)
                all.insert(it.key(), QJsonObject{{QStringLiteral("requests"), it->requests},
                                                 {QStringLiteral("received"), it->received},
                                                 {QStringLiteral("sent"), it->sent}});
            return sendJson(c, 200, all);
        }
        if (!post)
            return jsonError(c, 404, QStringLiteral("No such admin path"));
        const QString user = o.value(QStringLiteral("user")).toString();
        std::lock_guard<std::mutex> lock(stateMutex);
        if (what == QLatin1String("accounts")) {
            Account a;
            a.name = o.value(QStringLiteral("name")).toString();
            a.email = o.value(QStringLiteral("email")).toString();
            if (!store.addAccount(a, o.value(QStringLiteral("password")).toString()))
                return jsonError(c, 409, QStringLiteral("Account exists or name invalid"));
            return sendJson(c, 200, QJsonObject());
        }
        if (!store.account(user))
            return jsonError(c, 404, QStringLiteral("No such account"));
        if (what == QLatin1String("device")) {
            DeviceChange change;
            change.user = user;
            change.device = o.value(QStringLiteral("device")).toString();
            change.op = o.value(QStringLiteral("op")).toString();
            change.path = o.value(QStringLiteral("path")).toString();
            change.target = o.value(QStringLiteral("target")).toString();
            change.content = QByteArray::fromBase64(o.value(QStringLiteral("content")).toString().toLatin1());
            change.modified = qint64(o.value(QStringLiteral("modified")).toDouble());
            QString why;
            if (!applyDeviceChange(store, change, &why))
                return jsonError(c, why.startsWith(QLatin1String("Constraint")) ? 409 : 400, why);
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("client-disabled")) {
            store.setClientDisabled(user, o.value(QStringLiteral("disabled")).toBool(true));
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("one-time-token"))
            return sendJson(c, 200, {{QStringLiteral("token"),
                                      store.issueToken(QStringLiteral("ott"), user, options.oneTimeTokenSecs)}});
        if (what == QLatin1String("lock")) {
            const QString kind = o.value(QStringLiteral("kind")).toString();
            const LockKind lockKind = kind == QLatin1String("read")    ? LockKind::Read
                                      : kind == QLatin1String("write") ? LockKind::Write
                                                                       : LockKind::None;
            store.setLock(user, lockKind, o.value(QStringLiteral("cause")).toString(),
                          o.value(QStringLiteral("soonTerminated")).toBool());
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("tasks")) {
            store.addTask(user, o.value(QStringLiteral("kind")).toString());
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("reupload")) {
            store.addReupload(user, o.value(QStringLiteral("md5")).toString());
            return sendJson(c, 200, QJsonObject());
        }
        if (what == QLatin1String("auto-installation")) {
            store.setAutoInstallation(o.value(QStringLiteral("code")).toString(),
                                      o.value(QStringLiteral("config")).toObject());
            return sendJson(c, 200, QJsonObject());
        }
        jsonError(c, 404, QStringLiteral("No such admin path"));
    }

    // ----- servers -----

    void configure(httplib::Server &server, bool tls)
    {
        auto handler = [this, tls](const httplib::Request &req, httplib::Response &res) { handle(req, res, tls); };
        // Upload data goes to disk as it arrives.
        server.Post("/files/v1/upload/.*", [this, tls](const httplib::Request &req, httplib::Response &res,
                                                       const httplib::ContentReader &reader) {
            handle(req, res, tls, &reader);
        });
        server.Post("/diagnostics/upload/.*", [this, tls](const httplib::Request &req, httplib::Response &res,
                                                          const httplib::ContentReader &reader) {
            handle(req, res, tls, &reader);
        });
        const std::string any = ".*";
        server.Get(any, handler);
        server.Post(any, handler);
        server.Put(any, handler);
        server.Delete(any, handler);
        server.Patch(any, handler);
        server.set_tcp_nodelay(options.tcpNoDelay);
        server.set_keep_alive_max_count(100);
        server.set_keep_alive_timeout(2);
        server.set_read_timeout(10);
        server.set_write_timeout(10);
        server.set_payload_max_length(size_t(4) * 1024 * 1024 * 1024);
    }
};

Emulator::Emulator(Options options) : d(std::make_unique<Private>())
{
    d->options = std::move(options);
}

Emulator::~Emulator()
{
    stop();
}

bool Emulator::start(QString *why)
{
    if (isRunning())
        return true;
    QString reason;
    if (!d->store.open(d->options.dataDir, &reason)) {
        if (why)
            *why = reason;
        return false;
    }
    // A peer that goes away while an answer is written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    d->adminKey = randomToken(24);
    d->idTokenKey = randomToken(32).toLatin1();
    d->stopping = false;

    d->http = std::make_unique<httplib::Server>();
    d->configure(*d->http, false);
    const int httpPort = d->options.httpPort ? (d->http->bind_to_port("127.0.0.1", d->options.httpPort)
                                                    ? d->options.httpPort
                                                    : -1)
                                             : d->http->bind_to_any_port("127.0.0.1");
    if (httpPort <= 0) {
        if (why)
            *why = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(d->options.httpPort);
        d->http.reset();
        return false;
    }
    d->httpPort = quint16(httpPort);

    if (d->options.https) {
        d->identity = TlsIdentity::make();
        const QByteArray certPem = d->identity.serverCertificatePem;
        const QByteArray keyPem = d->identity.serverKeyPem;
        const QByteArray caPem = d->identity.caCertificatePem;
        d->https = std::make_unique<httplib::SSLServer>([certPem, keyPem, caPem](SSL_CTX &ctx) {
            return useServerIdentity(ctx, certPem, keyPem, {caPem});
        });
        QFile caFile(caCertificatePath());
        if (!d->identity.isValid() || !d->https->is_valid() || !caFile.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || caFile.write(caPem) != caPem.size()) {
            if (why)
                *why = QStringLiteral("cannot set up TLS");
            stop();
            return false;
        }
        caFile.close();
        d->configure(*d->https, true);
        const int httpsPort = d->options.httpsPort ? (d->https->bind_to_port("127.0.0.1", d->options.httpsPort)
                                                          ? d->options.httpsPort
                                                          : -1)
                                                   : d->https->bind_to_any_port("127.0.0.1");
        if (httpsPort <= 0) {
            if (why)
                *why = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(d->options.httpsPort);
            d->https.reset();
            stop();
            return false;
        }
        d->httpsPort = quint16(httpsPort);
        httplib::Server *s = d->https.get();
        d->httpsThread = std::thread([s] { s->listen_after_bind(); });
    }
    // The push endpoint: its own ports; a token is checked against the state.
    Private *p = d.get();
    d->push = std::make_unique<PushServer>([p](const QString &token) {
        std::lock_guard<std::mutex> lock(p->stateMutex);
        const auto info = p->store.token(QStringLiteral("access"), token);
        return info ? info->user : QString();
    });
    d->push->setUserDisabledCheck([p](const QString &user) {
        std::lock_guard<std::mutex> lock(p->stateMutex);
        return p->store.clientDisabled(user);
    });
    if (!d->push->start(d->options.pushPort, d->options.pushTlsPort,
                        d->https ? d->identity.serverCertificatePem : QByteArray(),
                        d->https ? d->identity.serverKeyPem : QByteArray(),
                        d->https ? d->identity.caCertificatePem : QByteArray(), &reason)) {
        if (why)
            *why = reason;
        stop();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(d->stateMutex);
        PushServer *push = d->push.get();
        d->store.setChangeListener([push](const PushEvent &change) { push->announce(change); });
    }
    httplib::Server *s = d->http.get();
    d->httpThread = std::thread([s] { s->listen_after_bind(); });
    for (int i = 0; i < 500; ++i) {
        if (d->http->is_running() && (!d->https || d->https->is_running()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (why)
        *why = QStringLiteral("the servers did not start");
    stop();
    return false;
}

void Emulator::stop()
{
    {
        std::lock_guard<std::mutex> lock(d->faultMutex);
        d->stopping = true;
    }
    d->stallWake.notify_all();
    {
        std::lock_guard<std::mutex> lock(d->stateMutex);
        d->store.setChangeListener(nullptr);
    }
    if (d->push)
        d->push->stop();
    d->push.reset();
    for (auto *server : {d->http.get(), d->https.get()}) {
        if (server)
            server->stop();
    }
    if (d->httpThread.joinable())
        d->httpThread.join();
    if (d->httpsThread.joinable())
        d->httpsThread.join();
    d->http.reset();
    d->https.reset();
    d->httpPort = d->httpsPort = 0;
}

bool Emulator::isRunning() const
{
    return d->http && d->http->is_running();
}

QUrl Emulator::httpUrl() const { return d->base(false); }
QUrl Emulator::httpsUrl() const { return d->base(true); }
QUrl Emulator::baseUrl(bool tls) const { return d->base(tls); }
QByteArray Emulator::caCertificatePem() const { return d->identity.caCertificatePem; }
QString Emulator::caCertificatePath() const { return d->store.dataDir() + QStringLiteral("/ca.pem"); }
QString Emulator::adminKey() const { return d->adminKey; }
QUrl Emulator::pushUrl(bool tls) const { return d->push ? d->push->url(tls) : QUrl(); }
PushServer *Emulator::push() const { return d->push.get(); }

QString Emulator::realmUrl(bool tls, const QString &realm) const
{
    return baseUrl(tls).toString() + QStringLiteral("/auth/realms/") + realm;
}

namespace {
struct HostSetting
{
    const char *key;
    const char *env;
};
const HostSetting kHosts[] = {
    {"web", "YELVO_WEB_HOST"},     {"fileService", "YELVO_FILE_SERVICE_HOST"}, {"download", "YELVO_DOWNLOAD_HOST"},
    {"upload", "YELVO_UPLOAD_HOST"}, {"tasks", "YELVO_TASKS_HOST"},            {"api", "YELVO_API_HOST"},
    {"update", "YELVO_UPDATE_HOST"},
};
} // namespace

QString Emulator::settingsLine(bool tls) const
{
    // A loopback host without a scheme is spoken to over plain HTTP; HTTPS is named.
    const QString host = tls ? httpsUrl().toString() : QStringLiteral("127.0.0.1:%1").arg(d->httpPort);
    QStringList parts;
    for (const HostSetting &h : kHosts)
        parts << QStringLiteral("hosts/%1=%2").arg(QLatin1String(h.key), host);
    // The compact listing always goes to the development host over HTTPS.
    if (d->httpsPort)
        parts << QStringLiteral("hosts/development=127.0.0.1:%1").arg(d->httpsPort);
    parts << QStringLiteral("yauth/apihost=%1").arg(baseUrl(tls).toString());
    parts << QStringLiteral("yauth/identityhost=%1").arg(baseUrl(tls).toString());
    // The push endpoint: ws:// on loopback, wss:// with the CA.
    if (!pushUrl(tls).isEmpty())
        parts << QStringLiteral("hosts/notifications=%1").arg(pushUrl(tls).toString());
    // The client trusts the emulator's CA through its root-bundle setting.
    if (d->httpsPort)
        parts << QStringLiteral("security/rootBundleFile=%1").arg(caCertificatePath());
    return parts.join(QLatin1Char(' '));
}

QString Emulator::environmentLine(bool tls) const
{
    const QString host = tls ? httpsUrl().toString() : QStringLiteral("127.0.0.1:%1").arg(d->httpPort);
    QStringList parts;
    for (const HostSetting &h : kHosts)
        parts << QStringLiteral("%1=%2").arg(QLatin1String(h.env), host);
    if (d->httpsPort)
        parts << QStringLiteral("YELVO_DEVELOPMENT_HOST=127.0.0.1:%1").arg(d->httpsPort);
    if (!pushUrl(tls).isEmpty())
        parts << QStringLiteral("YELVO_NOTIFICATIONS_HOST=%1").arg(pushUrl(tls).toString());
    return parts.join(QLatin1Char(' '));
}

bool Emulator::addAccount(const QString &name, const QString &password, Account details)
{
    details.name = name;
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.addAccount(details, password);
}

bool Emulator::setPassword(const QString &name, const QString &password)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.setPassword(name, password);
}

QString Emulator::createOneTimeToken(const QString &user)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.issueToken(QStringLiteral("ott"), user, d->options.oneTimeTokenSecs);
}

QString Emulator::createAccessToken(const QString &user)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.issueToken(QStringLiteral("access"), user, d->options.accessTokenSecs);
}

bool Emulator::lockAccount(const QString &user, LockKind kind, const QString &cause, bool soonTerminated)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.setLock(user, kind, cause, soonTerminated);
}

void Emulator::addMaintenanceTask(const QString &user, const QString &kind)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    d->store.addTask(user, kind);
}

void Emulator::addReuploadChecksum(const QString &user, const QString &md5)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    d->store.addReupload(user, md5);
}

void Emulator::setAutoInstallation(const QString &code, const QJsonObject &config)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    d->store.setAutoInstallation(code, config);
}

void Emulator::setUpdateDocument(const QString &path, const QByteArray &document, bool force)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    d->updateDocuments.insert(path, qMakePair(document, force));
}

QString Emulator::addUpdateFile(const QString &path, const QByteArray &content)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    d->updateFiles.insert(path, content);
    return md5Hex(content);
}

QList<QByteArray> Emulator::posts(const QString &kind) const
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.posts(kind);
}

bool Emulator::changeAsDevice(const DeviceChange &change, QString *why)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    QString reason;
    const bool ok = applyDeviceChange(d->store, change, &reason);
    if (why)
        *why = reason;
    return ok;
}

void Emulator::setClientDisabled(const QString &user, bool disabled)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    d->store.setClientDisabled(user, disabled);
}

bool Emulator::clientDisabled(const QString &user) const
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.clientDisabled(user);
}

QVector<Change> Emulator::changes() const
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    return d->store.changes();
}

int Emulator::diagnosticsInFlight() const
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    return d->diagnosticsInFlight;
}

int Emulator::diagnosticsInFlightPeak() const
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    return d->diagnosticsPeak;
}

void Emulator::withStore(const std::function<void(Store &)> &fn)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    fn(d->store);
}

int Emulator::addFault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    const int id = d->nextFaultId++;
    d->faults.insert(id, fault);
    return id;
}

void Emulator::removeFault(int id)
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    d->faults.remove(id);
}

void Emulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    d->faults.clear();
}

void Emulator::releaseStalled()
{
    {
        std::lock_guard<std::mutex> lock(d->faultMutex);
        ++d->stallGeneration;
    }
    d->stallWake.notify_all();
}

QList<LoggedRequest> Emulator::requests() const
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    return d->log;
}

void Emulator::clearRequests()
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    d->log.clear();
    d->counters.clear();
    d->diagnosticsPeak = d->diagnosticsInFlight;
}

QMap<QString, Counter> Emulator::counters() const
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    return d->counters;
}

} // namespace yemu
