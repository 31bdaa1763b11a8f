// The answers and checks every area uses, and the bodies sent in parts or
// streamed.

#include "emulator_p.h"

namespace yemu {

// Sets a whole body at once, with the rewrites applied in their order: a later rule also sees the
// text an earlier one put in. The Content-Length thus fits the rewritten body, not the given one.
void Emulator::Private::send(Call &c, int status, const QByteArray &body, const char *type)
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

void Emulator::Private::sendJsonArray(Call &c, int status, const QJsonArray &a)
{
    send(c, status, QJsonDocument(a).toJson(QJsonDocument::Compact), "application/json");
}

void Emulator::Private::xmlError(Call &c, int status, const QString &message, const QString &cause)
{
    sendXml(c, status, xml::error(status, message, QStringLiteral("emulator"), c.xId, cause));
}

void Emulator::Private::jsonError(Call &c, int status, const QString &message, const QString &cause)
{
    QJsonObject o{{QStringLiteral("code"), status},
                  {QStringLiteral("message"), message},
                  {QStringLiteral("x-id"), c.xId}};
    if (!cause.isEmpty())
        o.insert(QStringLiteral("cause"), cause);
    sendJson(c, status, o);
}

// The error answer in the form the endpoint speaks.
void Emulator::Private::errorFor(Call &c, int status, const QString &message, const QString &cause)
{
    // The first prefix has no closing slash, so it takes in every path that merely begins with
    // /yfs.
    if (c.path.startsWith(QLatin1String("/yfs")) || c.path.startsWith(QLatin1String("/rest/"))
        || c.path.startsWith(QLatin1String("/opin/")))
        xmlError(c, status, message, cause);
    else
        jsonError(c, status, message, cause);
}

// The account of the bearer token; answers 401 and gives an empty text without one.
QString Emulator::Private::bearer(Call &c)
{
    const QByteArray header = qb(c.req.get_header_value("Authorization"));
    // The scheme is compared with its case, and 7 is the length of "Bearer ". With another scheme
    // or an unknown token c.user stays as it was, and an empty one leads to the 401 below.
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
        // The lock is taken for the lookup alone and is free again before an answer is made.
        std::lock_guard<std::mutex> lock(stateMutex);
        disabled = store.clientDisabled(c.user);
    }
    if (disabled) {
        errorFor(c, 482, QStringLiteral("Disabled client. Please Upgrade"));
        // Callers see a refusal by the empty name, so it is cleared once the 482 is set; going on
        // after that would overwrite the answer.
        c.user.clear();
    }
    return c.user;
}

// The request as the service areas outside this file see it.
Request Emulator::Private::requestOf(const Call &c) const
{
    Request r;
    r.method = qs(c.req.method);
    r.names = c.names;
    r.query = c.query;
    r.body = qb(c.req.body);
    r.user = c.user;
    r.device = deviceOf(c);
    r.base = c.base;
    // The header function reads through this pointer, so it may be called only while the request
    // of this call lives. The other members are filled in here.
    const httplib::Request *req = &c.req;
    r.header = [req](const char *name) { return qb(req->get_header_value(name)); };
    return r;
}

QString Emulator::Private::deviceOf(const Call &c)
{
    return requestDevice(qb(c.req.get_header_value("X-Yfs-DeviceName-Base64")),
                         qb(c.req.get_header_value("X-Yfs-DeviceName")));
}

void Emulator::Private::reply(Call &c, const Answer &a)
{
    // An error wins over the rest of the Answer: its headers, body and type are not sent.
    if (!a.error.isEmpty())
        return errorFor(c, a.status, a.error);
    for (const auto &h : a.headers)
        c.res.set_header(toStd(h.first), toStd(h.second));
    send(c, a.status, a.body, a.type.constData());
}

// The path names must start with the signed-in user.
bool Emulator::Private::ownPath(Call &c, const QStringList &names)
{
    // An empty list is refused as well, which also keeps first() from being called on it.
    if (names.isEmpty() || names.first() != c.user) {
        errorFor(c, 403, QStringLiteral("Not your account"));
        return false;
    }
    return true;
}

// An account lock refuses writes (480) or everything (481).
bool Emulator::Private::lockRefuses(Call &c, bool write)
{
    std::optional<Account> account;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Copied out under the lock, so that the refusal below is written without holding it.
        account = store.account(c.user);
    }
    // A user without an account is not refused here; the caller has to deal with that case.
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

// Serves a body piece by piece. A stall or short-body fault sends its first
// bytes, then waits (until released or the stall limit) or closes the connection.
void Emulator::Private::provide(Call &c, qint64 total, const std::string &type, BodyReader read)
{
    // The fault is moved out of the call, so a later finishBody() finds none and does not wrap the
    // body a second time.
    const std::optional<Fault> fault = c.bodyFault;
    c.bodyFault.reset();
    // A fault beyond the end is drawn back to it: afterBytes 4000 on a body of 1000 gives a split
    // of 1000.
    const qint64 split = fault ? qMin(fault->afterBytes, total) : total;
    const bool stall = fault && fault->kind == Fault::StallBody;
    c.shortAfter = fault && !stall ? split : -1;
    int generation;
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        // Remembered before the body starts. A release raises the number, so one that comes
        // between here and the wait is noticed too, though its wake-up found nobody waiting.
        generation = stallGeneration;
    }
    // The server calls this after provide() has returned, perhaps many times, so everything it
    // needs is captured by value.
    c.res.set_content_provider(
        size_t(total), type.empty() ? "application/octet-stream" : type.c_str(),
        [this, read, split, stall, fault, generation](size_t offset, size_t length, httplib::DataSink &sink) {
            // With 1000 bytes and a split of 300, the first call sends 0 to 299 and the next
            // arrives here with offset 300. Calls after a release pass here again, but the
            // generation differs by then and the wait returns at once.
            if (fault && qint64(offset) >= split) {
                if (!stall)
                    return false;
                std::unique_lock<std::mutex> lock(faultMutex);
                const bool released = stallWake.wait_for(
                    lock, std::chrono::milliseconds(options.stallLimitMs),
                    [this, generation] { return stopping.load() || stallGeneration != generation; });
                // Unlocked before reading and writing, which may take long and would hold up
                // everyone who needs the faults or the log.
                lock.unlock();
                if (!released || stopping)
                    return false;
            }
            qint64 n = qMin<qint64>(qint64(length), 256 * 1024);
            // Ends the piece exactly at the split, so the fault strikes after the promised number
            // of bytes.
            if (fault && qint64(offset) < split)
                n = qMin(n, split - qint64(offset));
            const QByteArray bytes = read(qint64(offset), n);
            // The length is already announced, so a reader that gives less than asked ends the
            // connection instead of shifting the bytes after it.
            if (bytes.size() != n)
                return false;
            return sink.write(bytes.constData(), size_t(bytes.size()));
        });
}

// A body made in memory under a stall or short-body fault.
void Emulator::Private::finishBody(Call &c)
{
    if (!c.bodyFault)
        return;
    // Shared because the reader is stored in copyable function objects: their copies then point to
    // one body, which lives until the last of them is gone.
    auto body = std::make_shared<std::string>(std::move(c.res.body));
    c.res.body.clear();
    provide(c, qint64(body->size()), c.res.get_header_value("Content-Type"),
            [body](qint64 offset, qint64 length) { return QByteArray(body->data() + offset, int(length)); });
}

// Sends a body of unknown length in chunks. `make` runs later on the serving thread, when this
// function has returned, so the provider takes copies and must not touch the Call.
void Emulator::Private::stream(Call &c, int status, const std::string &type, BodyMaker make)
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
    // One call of the provider makes the whole body, which is why the offset is not used.
    c.res.set_chunked_content_provider(
        type, [this, fault, rewrites, generation, id, make](size_t, httplib::DataSink &sink) {
            qint64 sent = 0;
            bool held = fault.has_value();
            // With afterBytes 10 and two writes of 8, the first goes out whole; the second sends 2
            // bytes, meets the fault, and after a release sends the other 6. A short body returns
            // false at that point instead.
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
                        // From here on the limit is off and the rest goes out in the sizes it is
                        // written. The lock ends with this block, before the next write to the
                        // peer.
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
                // finish() is needed for the tail the rules hold back; it is skipped when the
                // making failed. As toPeer comes after the rewriter, `sent` and the fault count
                // rewritten bytes.
                made = make([&rewriter](const char *data, qint64 size) { return rewriter.write(data, size); })
                       && rewriter.finish();
            }
            // Called for a body that broke off too, so the log shows how far it came.
            streamEnded(id, sent);
            if (!made)
                return false;
            sink.done();
            return true;
        });
}

// The log entry of a streamed answer learns what was sent and when it ended.
void Emulator::Private::streamEnded(qint64 id, qint64 sent)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    // Searched from the newest entry back. If clearRequests() has removed the entry meanwhile,
    // nothing is recorded, not even in the counters.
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

} // namespace yemu
