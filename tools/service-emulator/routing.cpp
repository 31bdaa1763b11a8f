// One request's way through: the servers' handlers, the injected faults, the
// request log and the routing to the areas.

#include "emulator_p.h"

namespace yemu {

// Takes a request from its first byte to its log entry: parse the target, let the faults act,
// route, finish the body, read what is left, record. reader is set for the two upload handlers,
// whose body has not been read yet, and null for the others.
void Emulator::Private::handle(const httplib::Request &req, httplib::Response &res, bool tls,
                               const httplib::ContentReader *reader)
{
    // Ranges are answered here, not sliced once more by the server.
    const_cast<httplib::Request &>(req).ranges.clear();
    Call c(req, res, tls, base(tls).toString());
    c.startedMs = yclock::steadyMs();
    {
        // Handlers run side by side, so the id is drawn under the lock that also guards the
        // faults, the counters and the log.
        std::lock_guard<std::mutex> lock(faultMutex);
        c.id = ++lastRequestId;
    }
    c.reader = reader;
    // The raw target is cut by hand so that splitEncodedPath sees the percent escapes still in
    // place. Without a "?" the whole target is the path and the query is empty.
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
            // The peak takes in the raised count at once: with two uploads under way and a peak of
            // 2, a third sets both to 3.
            d->diagnosticsPeak = qMax(d->diagnosticsPeak, ++d->diagnosticsInFlight);
        }
        ~InFlight()
        {
            std::lock_guard<std::mutex> lock(d->faultMutex);
            --d->diagnosticsInFlight;
        }
    };
    // Lives until handle returns, so the upload still counts while the rest of the body is read
    // and the request is recorded. It is filled for paths below "diagnostics" only.
    std::optional<InFlight> inFlight;
    if (c.names.value(0) == QLatin1String("diagnostics"))
        inFlight.emplace(this);

    // Tested ahead of applyFaults, so a fault whose pattern matches all paths does not hit the
    // admin calls.
    if (c.names.value(0) == QLatin1String("_admin")) {
        c.endpoint = QStringLiteral("admin");
        admin(c);
    } else if (!pathOk) {
        // The names hold only the part ahead of the bad one, so the log and the answer get the raw
        // path instead.
        c.path = QString::fromLatin1(c.rawPath);
        errorFor(c, 400, QStringLiteral("Invalid path: %1").arg(why));
    } else if (!applyFaults(c)) {
        route(c);
        finishBody(c);
    }
    // A body nobody read is read now, so that the connection stays in step.
    if (c.reader && !c.bodyRead && !c.dropped) {
        // Starts the count at 0, which also tells record to log the streamed size instead of the
        // size of the request's body.
        c.bodyBytes = 0;
        (*c.reader)([&c](const char *, size_t length) {
            c.bodyBytes += qint64(length);
            return true;
        });
    }
    // Comes last, since the status, the sizes and the fault names are final only now.
    record(c);
}

// Applies the faults that match; true when the answer is decided.
bool Emulator::Private::applyFaults(Call &c)
{
    // The matching faults are copied out under the lock and applied after it is released: a delay
    // takes the same mutex again, which would block for good if it were still held here.
    QList<Fault> hits;
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        for (auto it = faults.begin(); it != faults.end();) {
            Fault &f = it.value();
            const bool methodOk = f.method.isEmpty() || f.method.compare(qs(c.req.method), Qt::CaseInsensitive) == 0;
            // The pattern is not anchored, so "upload" matches "/files/v1/upload/x" as well. An
            // invalid pattern matches nothing.
            if (methodOk && QRegularExpression(f.pathPattern).match(c.path).hasMatch()) {
                hits << f;
                // With times at 2 the first hit leaves 1 and the second removes the fault; 0 from
                // the start means no limit. The copy in hits is made before the erase, which ends
                // the life of f.
                if (f.times > 0 && --f.times == 0) {
                    it = faults.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
    // Faults add up until one decides the answer: a delay followed by a status does both. Faults
    // behind a deciding one have no effect, though their count went down above.
    for (const Fault &f : hits) {
        switch (f.kind) {
        case Fault::Delay: {
            c.faultNames << QStringLiteral("delay");
            // A release (releaseStalled) ends the delays under way as well.
            std::unique_lock<std::mutex> lock(faultMutex);
            // The wait gives up the mutex while it sleeps. A changed generation or a stop ends it
            // early; comparing with the number seen at the start keeps a later delay from being
            // ended by an earlier release.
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
            // Only remembered here, to act once a body is moved. There is room for one, so a later
            // stall or short fault replaces an earlier one.
            c.bodyFault = f;
            break;
        case Fault::WrongMd5:
            c.faultNames << QStringLiteral("wrongmd5");
            c.wrongMd5 = true;
            break;
        case Fault::Rewrite:
            c.faultNames << QStringLiteral("rewrite");
            // Rewrites are collected in the order of the hits, so several can apply to one answer.
            c.rewrites.append(qMakePair(f.find.toUtf8(), f.replace.toUtf8()));
            break;
        }
    }
    return false;
}

void Emulator::Private::record(Call &c)
{
    LoggedRequest r;
    r.method = qs(c.req.method);
    r.path = c.path;
    QUrlQuery shown;
    // The name of a secret item stays in the log and its value becomes "***", so one can still see
    // that it was sent.
    for (const auto &item : c.query.queryItems(QUrl::FullyDecoded))
        shown.addQueryItem(item.first, isSecretName(item.first) ? QStringLiteral("***") : item.second);
    r.query = shown.toString(QUrl::FullyDecoded);
    r.endpoint = c.endpoint;
    r.user = c.user;
    r.status = c.dropped ? 0 : c.res.status;
    r.received = c.bodyBytes >= 0 ? c.bodyBytes : qint64(c.req.body.size());
    // An answer written by a content provider has its length in content_length_ and an empty body;
    // a plain one is measured by its body.
    r.sent = c.dropped ? 0
             : c.res.content_length_ > 0 ? qint64(c.res.content_length_)
                                          : qint64(c.res.body.size());
    // A shortened answer counts what was let through: 5000 bytes cut after 1000 are logged as
    // 1000.
    if (c.shortAfter >= 0)
        r.sent = qMin(r.sent, c.shortAfter);
    r.tls = c.tls;
    r.faults = c.faultNames;
    r.startedMs = c.startedMs;
    r.endedMs = yclock::steadyMs();
    r.id = c.id;
    for (const auto &h : c.req.headers) {
        const QString name = qs(h.first).toLower();
        // Headers that carry credentials are left out of the log altogether. The names are
        // lower-cased first, so the spelling a client uses does not matter.
        if (name == QLatin1String("authorization") || name == QLatin1String("cookie")
            || name == QLatin1String("x-emulator-key"))
            continue;
        r.headers.insert(name, qs(h.second));
    }
    // The entry is built before the lock is taken, which then covers only the counters and the
    // log.
    std::lock_guard<std::mutex> lock(faultMutex);
    Counter &counter = counters[c.endpoint];
    ++counter.requests;
    counter.received += r.received;
    counter.sent += r.sent;
    log << r;
    // The log keeps the latest 10000 requests; the oldest entry makes room.
    if (log.size() > 10000)
        log.removeFirst();
}

// Picks the area by the path names, first match first. Each branch sets the endpoint before it
// calls its area, so that a refused request is also counted under that area.
void Emulator::Private::route(Call &c)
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
        // The mode becomes part of the endpoint name, so the counters tell the modes apart:
        // "?mode=list" is counted as "yfs-list".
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
        // Gives "account" or "session", so the two paths to the same method are counted apart.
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
        // The statistics batch is let in by its API key in place of a bearer token, hence the
        // false passed to posted.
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
        // A known path with the wrong method ends here too: a GET of "/files/v1/allocate" is
        // answered with 404, not 405.
        errorFor(c, 404, QStringLiteral("No such endpoint"));
    }
}

// Sets up one server; tls is captured in the handlers, so that handle knows which server a request
// came through.
void Emulator::Private::configure(httplib::Server &server, bool tls)
{
    auto handler = [this, tls](const httplib::Request &req, httplib::Response &res) { handle(req, res, tls); };
    // Upload data goes to disk as it arrives.
    server.Post("/files/v1/upload/.*", [this, tls](const httplib::Request &req, httplib::Response &res,
                                                   const httplib::ContentReader &reader) {
        handle(req, res, tls, &reader);
    });
    // httplib tries handlers with a content reader ahead of those that get a whole body, so these
    // uploads reach their reader and not the general POST handler below.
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
    // The cast makes the product wide enough: 4 GiB is 4294967296, which does not fit a 32-bit
    // int.
    server.set_payload_max_length(size_t(4) * 1024 * 1024 * 1024);
}

} // namespace yemu
