/*
 * Runs the emulator's servers and gives the program around them a way to steer and watch them.
 * start() opens the store, then brings up HTTP, optional HTTPS and the push endpoint; stop() takes
 * them down and also cleans up after a start that failed halfway. The other methods reach state
 * that the serving threads share: stateMutex guards the store and the update files, faultMutex the
 * faults, the request log, the counters and the stall generation. URLs are empty while their port
 * is not bound.
 */
#include "emulator_p.h"

namespace yemu {

// Takes the pattern and the status as they are; the checks of fromJson() are not run here.
Fault Fault::withStatus(const QString &pattern, int status, const QString &cause)
{
    Fault f;
    f.kind = Status;
    f.pathPattern = pattern;
    f.status = status;
    f.cause = cause;
    return f;
}

// Reads a fault from JSON, with defaults for absent fields. `why` is written without a null test
// and only on failure, so a caller has to pass a string.
std::optional<Fault> Fault::fromJson(const QJsonObject &o, QString *why)
{
    static const QHash<QString, Kind> kinds = {
        {QStringLiteral("status"), Status},     {QStringLiteral("delay"), Delay},
        {QStringLiteral("stall"), StallBody},   {QStringLiteral("short"), ShortBody},
        {QStringLiteral("drop"), DropConnection}, {QStringLiteral("wrongmd5"), WrongMd5},
        {QStringLiteral("rewrite"), Rewrite},
    };
    // A missing kind, or one that is not a string, means "status"; an unknown name is an error.
    const QString kind = o.value(QStringLiteral("kind")).toString(QStringLiteral("status"));
    if (!kinds.contains(kind)) {
        *why = QStringLiteral("unknown fault kind");
        return std::nullopt;
    }
    Fault f;
    f.kind = kinds.value(kind);
    f.method = o.value(QStringLiteral("method")).toString();
    f.pathPattern = o.value(QStringLiteral("path")).toString();
    // A value that is not a number falls back to 500, so the text "404" gives 500.
    f.status = o.value(QStringLiteral("status")).toInt(500);
    f.cause = o.value(QStringLiteral("cause")).toString();
    // Held between 0 and ten minutes: -5 becomes 0 and 900000 becomes 600000.
    f.delayMs = qBound(0, o.value(QStringLiteral("delayMs")).toInt(), 600000);
    // Read as a double, since toInt() would not take counts beyond the int range. Fractions are
    // cut and negative values become 0.
    f.afterBytes = qMax<qint64>(0, qint64(o.value(QStringLiteral("afterBytes")).toDouble()));
    f.times = o.value(QStringLiteral("times")).toInt(-1);
    f.find = o.value(QStringLiteral("find")).toString();
    f.replace = o.value(QStringLiteral("replace")).toString();
    if (f.kind == Rewrite && f.find.isEmpty()) {
        *why = QStringLiteral("a rewrite needs a text to find");
        return std::nullopt;
    }
    // An absent path gives an empty pattern, which is valid and matches any text.
    if (!QRegularExpression(f.pathPattern).isValid()) {
        *why = QStringLiteral("invalid path pattern");
        return std::nullopt;
    }
    // Tested for every kind, also those that do not answer with a status; the default of 500 lets
    // them through when none is given.
    if (f.status < 100 || f.status > 599) {
        *why = QStringLiteral("invalid status");
        return std::nullopt;
    }
    return f;
}

QUrl Emulator::Private::base(bool tls) const
{
    // The port is 0 before a start, after a stop and, for TLS, when HTTPS is off.
    const quint16 port = tls ? httpsPort : httpPort;
    if (!port)
        return QUrl();
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port));
}

Emulator::Emulator(Options options) : d(std::make_unique<Private>())
{
    d->options = std::move(options);
}

Emulator::~Emulator()
{
    stop();
}

// Returns true at once when already running. Otherwise it returns only when the servers listen or
// something failed; `why` may be null. From the HTTPS setup on, failures go through stop(), as
// ports are bound and threads may be running by then.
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
    // stop() leaves this set, and with it set, streamed and stalled bodies would break off after a
    // restart.
    d->stopping = false;

    d->http = std::make_unique<httplib::Server>();
    d->configure(*d->http, false);
    // A fixed port that cannot be bound becomes -1, and 0 asks the system for a free one, so a
    // result above 0 is the port in use. Binding here, before the thread exists, lets start()
    // report a taken port.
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
        // Asked for at every start; the CA file is truncated and written again below, so it
        // belongs to the identity in use.
        d->identity = TlsIdentity::make();
        const QByteArray certPem = d->identity.serverCertificatePem;
        const QByteArray keyPem = d->identity.serverKeyPem;
        const QByteArray caPem = d->identity.caCertificatePem;
        d->https = std::make_unique<httplib::SSLServer>([certPem, keyPem, caPem](SSL_CTX &ctx) {
            return useServerIdentity(ctx, certPem, keyPem, {caPem});
        });
        QFile caFile(caCertificatePath());
        // The tests run from left to right: an existing CA file is not truncated when the identity
        // or the server is unusable. A short write counts as a failure.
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
        // Cleared before the thread starts. Left true from an earlier run, it would end the wait
        // at the bottom of start() at once.
        d->httpsEnded = false;
        // The thread holds plain pointers to the server and to the private part; stop() joins it
        // before either is destroyed.
        d->httpsThread = std::thread([s, p = d.get()] {
            s->listen_after_bind();
            p->httpsEnded = true;
        });
    }
    // The push endpoint: its own ports; a token is checked against the state.
    Private *p = d.get();
    // The check takes stateMutex itself, so code that holds this lock must not call it: std::mutex
    // cannot be locked twice by one thread. An unknown token gives an empty user.
    d->push = std::make_unique<PushServer>([p](const QString &token) {
        std::lock_guard<std::mutex> lock(p->stateMutex);
        const auto info = p->store.token(QStringLiteral("access"), token);
        return info ? info->user : QString();
    });
    d->push->setUserDisabledCheck([p](const QString &user) {
        std::lock_guard<std::mutex> lock(p->stateMutex);
        return p->store.clientDisabled(user);
    });
    // Without HTTPS the certificates are passed empty.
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
        // The listener keeps a plain pointer to the push server, so stop() has to remove it before
        // that server goes. It runs as part of a change to the store.
        d->store.setChangeListener([push](const PushEvent &change) { push->announce(change); });
    }
    httplib::Server *s = d->http.get();
    d->httpEnded = false;
    // Started last, and isRunning() looks at this server alone, so it does not turn true before
    // the push endpoint and the listener are in place.
    d->httpThread = std::thread([s, p] {
        s->listen_after_bind();
        p->httpEnded = true;
    });
    // The listening threads only have to be scheduled; on a loaded machine
    // that can take a while, so the bound is a generous one of real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A listening thread that has already returned will not come up any more, so the loop gives up
    // then instead of waiting out the 30 seconds.
    while (std::chrono::steady_clock::now() < deadline && !d->httpEnded && !d->httpsEnded) {
        if (d->http->is_running() && (!d->https || d->https->is_running()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (why)
        *why = QStringLiteral("the servers did not start");
    stop();
    return false;
}

// Order matters: stalled bodies are woken first, as their threads would otherwise keep the servers
// from ending until the stall limit. Also called by the destructor and after a failed start, so
// each step allows for parts that were not set up.
void Emulator::stop()
{
    {
        std::lock_guard<std::mutex> lock(d->faultMutex);
        // Set under the mutex although it is atomic: otherwise a waiting body could test it, find
        // it false, and go to sleep just after the notification below.
        d->stopping = true;
    }
    d->stallWake.notify_all();
    {
        std::lock_guard<std::mutex> lock(d->stateMutex);
        // Taken away under the state lock before the push server is destroyed; a later change to
        // the store would else call into a dead object.
        d->store.setChangeListener(nullptr);
    }
    if (d->push)
        d->push->stop();
    d->push.reset();
    // A server ignores a stop that comes before its listening thread has
    // begun to listen, and that thread would then listen for good: each is
    // stopped once it listens or has returned.
    const auto halt = [](httplib::Server *server, std::thread &thread, const std::atomic<bool> &ended) {
        if (!server)
            return;
        // `ended` covers a thread whose listen call failed, for which is_running() would never
        // turn true. A server that was bound but got no thread is not joinable and skips the wait.
        while (thread.joinable() && !ended && !server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server->stop();
        if (thread.joinable())
            thread.join();
    };
    halt(d->http.get(), d->httpThread, d->httpEnded);
    halt(d->https.get(), d->httpsThread, d->httpsEnded);
    // Destroyed after both joins, since the threads use these objects through plain pointers.
    d->http.reset();
    d->https.reset();
    // Makes base() give empty URLs again.
    d->httpPort = d->httpsPort = 0;
}

bool Emulator::isRunning() const
{
    // Speaks for the HTTP server alone; HTTPS and push are not asked.
    return d->http && d->http->is_running();
}

QUrl Emulator::httpUrl() const { return d->base(false); }
QUrl Emulator::httpsUrl() const { return d->base(true); }
QUrl Emulator::baseUrl(bool tls) const { return d->base(tls); }
QByteArray Emulator::caCertificatePem() const { return d->identity.caCertificatePem; }
QString Emulator::caCertificatePath() const { return d->store.dataDir() + QStringLiteral("/ca.pem"); }
QString Emulator::adminKey() const { return d->adminKey; }
QUrl Emulator::pushUrl(bool tls) const { return d->push ? d->push->url(tls) : QUrl(); }
// Null while there is no push server; a pointer got earlier is dead after stop().
PushServer *Emulator::push() const { return d->push.get(); }

QString Emulator::realmUrl(bool tls, const QString &realm) const
{
    return baseUrl(tls).toString() + QStringLiteral("/auth/realms/") + realm;
}

namespace {
// Pairs the settings key of a host with its environment variable, so that both lines below come
// from one table.
struct HostSetting
{
    const char *key;
    const char *env;
};
// The development and notification hosts are not listed here, because they are added only when
// their endpoint is up.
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

// The same hosts as in settingsLine(), as environment variables. The yauth hosts and the CA bundle
// have no entry here, so a client that needs them must get them by settings.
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

// `name` replaces whatever name the details carry.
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

// The token kinds have lifetimes of their own in the options. bearer() looks up "access" tokens,
// so this one does not sign in a request there.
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

// Returns the MD5 of the stored bytes, so the caller need not work it out again.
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

// `why` may be null. It is also written on success, and then clears a text left there from an
// earlier call if no reason was given.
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

// Kept under faultMutex, like the log, and not under the state lock.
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

// Runs `fn` with stateMutex held. It must work on the Store it is given: calling a method here
// that locks the state again, such as addAccount(), would deadlock. The reference should not be
// used after `fn` returns.
void Emulator::withStore(const std::function<void(Store &)> &fn)
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    fn(d->store);
}

// The numbers keep counting up, also across clearFaults(), so an old id does not remove a newer
// fault.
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

// A body already under way has its own copy of the fault and stays stalled; releaseStalled() lets
// it go on.
void Emulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    d->faults.clear();
}

// Frees the bodies stalled so far, but not later ones: a body that noted generation 3 goes on when
// the number becomes 4, while one begun afterwards notes 4 and waits for the next release.
void Emulator::releaseStalled()
{
    {
        std::lock_guard<std::mutex> lock(d->faultMutex);
        ++d->stallGeneration;
    }
    d->stallWake.notify_all();
}

// Copies of their own, taken under the lock: a shared copy would leave the
// serving threads to write the entries in place while the caller still reads
// them, ordered only by the list's reference count.
QList<LoggedRequest> Emulator::requests() const
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    QList<LoggedRequest> copy;
    copy.reserve(d->log.size());
    for (const LoggedRequest &r : qAsConst(d->log))
        copy.append(r);
    return copy;
}

void Emulator::clearRequests()
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    d->log.clear();
    d->counters.clear();
    // Not set to 0, because those in flight are still running: with 3 of them the new peak starts
    // at 3, and the peak never lies below the current number.
    d->diagnosticsPeak = d->diagnosticsInFlight;
}

// Copied entry by entry under the lock, for the same reason as in requests().
QMap<QString, Counter> Emulator::counters() const
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    QMap<QString, Counter> copy;
    for (auto it = d->counters.cbegin(); it != d->counters.cend(); ++it)
        copy.insert(it.key(), it.value());
    return copy;
}

} // namespace yemu
