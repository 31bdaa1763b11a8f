/*
 * Pushes account changes to WebSocket clients as JSON events with time-ordered ids. PushServer is
 * the face for other threads: it owns a thread and a PushHub living on it, and hands work over as
 * queued calls, blocking where the caller needs the result. The hub alone touches sockets and
 * listeners; its mutex guards the connection table, faults, flags and newest ids, which both sides
 * use. A client connects, is matched to an account by its token, sends SUBSCRIBE and then gets
 * what announce() passes to deliver(). Nothing works before start(), and stop() discards the hub
 * with its state.
 */
#include "notify.h"

#include "clock.h"
#include "store.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/rand.h>

namespace yemu {

namespace {

// 100-nanosecond intervals between 1582-10-15 and 1970-01-01.
constexpr quint64 kGregorianOffset = 0x01B21DD213814000ULL;

// Guards g_lastIdMs. received() calls nextEventId() with the hub's mutex held, so code under this
// lock must not take the hub's mutex.
QMutex g_idMutex;
qint64 g_lastIdMs = 0;

QByteArray jsonText(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

} // namespace

// Gives each id a millisecond of its own: if the clock reads 5000 and the last id used 5000, this
// one gets 5001. A burst thus runs ahead of the clock, and a clock set back does not break the
// order.
QUuid nextEventId()
{
    qint64 ms;
    {
        QMutexLocker lock(&g_idMutex);
        ms = std::max(yclock::nowMs(), g_lastIdMs + 1);
        g_lastIdMs = ms;
    }
    const quint64 t = quint64(ms) * 10000ULL + kGregorianOffset;
    unsigned char random[8] = {};
    RAND_bytes(random, sizeof random);
    const quint16 clockSeq = quint16(((random[0] << 8) | random[1]) & 0x3FFF) | 0x8000; // variant 10
    // The 60-bit time goes in low part first, with version 1 in the top four bits of the third
    // field. For ms = 0, t is 0x01B21DD213814000 and the id begins 13814000-1dd2-11b2. The 0x01
    // bit marks the node as random rather than a network card's address.
    QUuid id(uint(t & 0xFFFFFFFFULL), ushort((t >> 32) & 0xFFFF), ushort(((t >> 48) & 0x0FFF) | 0x1000),
             uchar(clockSeq >> 8), uchar(clockSeq & 0xFF), uchar(random[2] | 0x01), random[3], random[4], random[5],
             random[6], random[7]);
    return id;
}

// Puts the three time fields back together, without the version bits, and undoes the scaling of
// nextEventId(). An id of another version, or a null one, gives 0.
qint64 eventIdTimeMs(const QUuid &id)
{
    if (id.version() != QUuid::Time)
        return 0;
    const quint64 t = (quint64(id.data3 & 0x0FFF) << 48) | (quint64(id.data2) << 32) | quint64(id.data1);
    return qint64((t - kGregorianOffset) / 10000ULL);
}

// TS goes out as a decimal string, not as a JSON number.
QByteArray eventText(const PushEvent &change, const QUuid &id, qint64 timeMs)
{
    const QJsonObject event{{QStringLiteral("T"), change.kind},
                            {QStringLiteral("ST"), change.subtype},
                            {QStringLiteral("TS"), QString::number(timeMs)},
                            {QStringLiteral("U"), change.user},
                            {QStringLiteral("A"), change.actor},
                            {QStringLiteral("uuid"), id.toString(QUuid::WithoutBraces)},
                            {QStringLiteral("D"), change.data}};
    return jsonText(QJsonObject{{QStringLiteral("EVENT"), event}});
}

// Starts from the defaults, so a key left out switches its fault off rather than keeping the
// earlier value. A known key with a wrong type, such as "refuse": 1, falls through to the last
// branch and is rejected like an unknown one; "disabled" is passed over. The caller must give a
// non-null why.
std::optional<PushFaults> PushFaults::fromJson(const QJsonObject &o, QString *why)
{
    PushFaults f;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString key = it.key();
        if (key == QLatin1String("refuse") && it->isBool())
            f.refuse = it->toBool();
        else if (key == QLatin1String("ignorePings") && it->isBool())
            f.ignorePings = it->toBool();
        else if (key == QLatin1String("dropAfterEvents") && it->isDouble() && it->toInt() >= 0)
            f.dropAfterEvents = it->toInt();
        else if (key == QLatin1String("eventDelayMs") && it->isDouble() && it->toInt() >= 0)
            f.eventDelayMs = it->toInt();
        else if (key != QLatin1String("disabled")) {
            *why = QStringLiteral("unknown or malformed push fault: %1").arg(key);
            return std::nullopt;
        }
    }
    return f;
}

// ---------------------------------------------------------------- the hub on its thread

class PushHub : public QObject
{
public:
    // What the hub knows of one open socket. The user is the name in the path, proven only when
    // authorized is set; eventsSent counts from the connection's start, whether or not a fault is
    // on.
    struct Conn
    {
        QString user;
        bool authorized = false;
        bool subscribed = false;
        int eventsSent = 0;
    };

    PushHub(std::function<QString(const QString &)> userOfToken, PushServer::Limits limits)
        : m_userOfToken(std::move(userOfToken)), m_limits(limits)
    {
    }

    // State read by other threads.
    mutable QMutex mutex;
    PushFaults faults;
    bool disabled = false;
    // Whether one account's clients are disabled; asked outside the mutex.
    std::function<bool(const QString &)> userDisabled;
    // The newest event id of each account. It outlives the connections, so a client that comes
    // back can see from LAST_UUID that something changed meanwhile.
    QHash<QString, QUuid> lastEvents;
    // Changed only on the hub's thread and under the mutex; the hub's thread may therefore read it
    // without the lock, while other threads need it.
    QHash<QWebSocket *, Conn> conns;
    quint16 port = 0, tlsPort = 0;

    // Must run on the hub's thread, since the servers are made here as its children. On failure a
    // server that already listens is left as it is; start() then calls stop(), which deletes it
    // with the hub.
    bool listen(quint16 wantPort, quint16 wantTlsPort, const QByteArray &certPem, const QByteArray &keyPem,
                const QByteArray &caPem, QString *why)
    {
        m_plain = new QWebSocketServer(QStringLiteral("yelvo-emulator"), QWebSocketServer::NonSecureMode, this);
        hookServer(m_plain);
        if (!m_plain->listen(QHostAddress::LocalHost, wantPort)) {
            *why = QStringLiteral("cannot listen for the push endpoint: %1").arg(m_plain->errorString());
            return false;
        }
        // With a wanted port of 0 the system picks one. The real number is kept for url() and for
        // setRefusing(), which must listen on the same port again.
        port = m_plain->serverPort();
        if (!certPem.isEmpty()) {
            m_secure = new QWebSocketServer(QStringLiteral("yelvo-emulator"), QWebSocketServer::SecureMode, this);
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            const QSslCertificate cert(certPem, QSsl::Pem);
            tls.setLocalCertificateChain({cert, QSslCertificate(caPem, QSsl::Pem)});
            tls.setPrivateKey(QSslKey(keyPem, QSsl::Rsa, QSsl::Pem));
            // Clients are not asked for a certificate of their own.
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
            m_secure->setSslConfiguration(tls);
            hookServer(m_secure);
            if (!m_secure->listen(QHostAddress::LocalHost, wantTlsPort)) {
                *why = QStringLiteral("cannot listen for the TLS push endpoint: %1").arg(m_secure->errorString());
                return false;
            }
            tlsPort = m_secure->serverPort();
        }
        return true;
    }

    // Signals are cut before the abort; otherwise the disconnected handler would remove the entry
    // and schedule a second deletion of a socket deleted here.
    void closeAll()
    {
        const auto sockets = conns.keys();
        for (QWebSocket *s : sockets) {
            s->disconnect(this);
            s->abort();
            delete s;
        }
        QMutexLocker lock(&mutex);
        conns.clear();
    }

    // Closing a server ends only the listening; connections already open stay. A server already in
    // the wanted state is left alone, so repeated calls do no harm.
    void setRefusing(bool refuse)
    {
        for (QWebSocketServer *server : {m_plain.data(), m_secure.data()}) {
            if (!server)
                continue;
            const quint16 p = server == m_plain ? port : tlsPort;
            if (refuse && server->isListening())
                server->close();
            else if (!refuse && !server->isListening())
                server->listen(QHostAddress::LocalHost, p);
        }
    }

    // Collects first and aborts after the lock is released: an abort can run the disconnected
    // handler at once, which takes the same non-recursive mutex and changes the table being
    // walked.
    void dropUser(const QString &user)
    {
        QList<QWebSocket *> victims;
        {
            QMutexLocker lock(&mutex);
            for (auto it = conns.begin(); it != conns.end(); ++it) {
                if (it->user == user || user.isEmpty())
                    victims << it.key();
            }
        }
        for (QWebSocket *s : victims)
            s->abort();
    }

    // Builds the text once and takes the faults and targets in one locked step. A delayed event
    // keeps the faults of this moment, even if they change before it is sent.
    void deliver(const PushEvent &change, const QUuid &id, qint64 timeMs)
    {
        const QString text = QString::fromUtf8(eventText(change, id, timeMs));
        PushFaults f;
        QList<QWebSocket *> targets;
        {
            QMutexLocker lock(&mutex);
            f = faults;
            for (auto it = conns.begin(); it != conns.end(); ++it) {
                if (it->subscribed && it->user == change.user)
                    targets << it.key();
            }
        }
        for (QWebSocket *s : targets) {
            // The socket can go away between choosing it and sending. The timer below also has it
            // as context, so a pending send is dropped when the socket is deleted.
            QPointer<QWebSocket> socket(s);
            auto send = [this, socket, text, f] {
                if (!socket)
                    return;
                socket->sendTextMessage(text);
                int sent;
                {
                    QMutexLocker lock(&mutex);
                    auto it = conns.find(socket.data());
                    if (it == conns.end())
                        return;
                    sent = ++it->eventsSent;
                }
                // With dropAfterEvents = 2 the first event leaves the connection open and the
                // second cuts it. The test is >= because the limit may be set below what was
                // already sent.
                if (f.dropAfterEvents > 0 && sent >= f.dropAfterEvents) {
                    // abort() discards what is still buffered, so the event is pushed out first.
                    socket->flush();
                    socket->abort();
                }
            };
            if (f.eventDelayMs > 0)
                QTimer::singleShot(f.eventDelayMs, s, send);
            else
                send();
        }
    }

private:
    void hookServer(QWebSocketServer *server)
    {
        server->setMaxPendingConnections(64);
        // Takes all waiting connections per signal, so that none is left until the next one
        // arrives.
        connect(server, &QWebSocketServer::newConnection, this, [this, server] {
            while (server->hasPendingConnections())
                accept(server->nextPendingConnection());
        });
    }

    void accept(QWebSocket *s)
    {
        if (!s)
            return;
        // The socket comes as a child of its server; the hub takes it over.
        s->setParent(this);
        s->setMaxAllowedIncomingMessageSize(m_limits.maxMessageBytes);
        s->setMaxAllowedIncomingFrameSize(m_limits.maxMessageBytes);
        // "/ws/<user>/<token>"; the token may come as a bearer header instead.
        const QStringList sections = s->requestUrl().path(QUrl::FullyDecoded).split(QLatin1Char('/'));
        // "/ws/u1/tok" splits into "", "ws", "u1", "tok", hence the indexes 1 to 3. A short path
        // gives empty strings, and a bearer header wins over the token in the path.
        Conn conn;
        conn.user = sections.value(1) == QLatin1String("ws") ? sections.value(2) : QString();
        QString token = sections.value(3);
        const QByteArray header = s->request().rawHeader("Authorization");
        if (header.startsWith("Bearer "))
            token = QString::fromLatin1(header.mid(7).trimmed());
        const QString owner = token.isEmpty() ? QString() : m_userOfToken(token);
        // The user must be non-empty, because an unknown token also gives an empty owner and two
        // empty names would match. A mismatch does not close the connection; the client learns of
        // it when it subscribes.
        conn.authorized = !conn.user.isEmpty() && owner == conn.user;
        int open = 0;
        {
            QMutexLocker lock(&mutex);
            for (const Conn &c : qAsConst(conns))
                open += c.user == conn.user ? 1 : 0;
        }
        // The new connection is not in the table yet: with a limit of 8 the eighth finds 7 and
        // stays, the ninth finds 8 and is closed. Only this thread inserts, so the count still
        // holds at the insert below.
        if (open >= m_limits.maxConnectionsPerAccount) {
            s->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many connections"));
            s->deleteLater();
            return;
        }
        {
            QMutexLocker lock(&mutex);
            conns.insert(s, conn);
        }
        connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString &text) { received(s, text); });
        connect(s, &QWebSocket::disconnected, this, [this, s] {
            {
                QMutexLocker lock(&mutex);
                conns.remove(s);
            }
            // The socket is still emitting its signal here, so it cannot be deleted directly.
            s->deleteLater();
        });
    }

    // Text that is not a JSON object parses to an empty one and, like an unknown message, gets no
    // answer.
    void received(QWebSocket *s, const QString &text)
    {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        if (o.contains(QLatin1String("SUBSCRIBE"))) {
            QString user;
            {
                QMutexLocker lock(&mutex);
                user = conns.value(s).user;
            }
            // Asked with the mutex released, so the callback may itself use calls that lock it.
            // The entry is looked up again afterwards.
            const bool userOff = userDisabled && !user.isEmpty() && userDisabled(user);
            QByteArray answer;
            {
                QMutexLocker lock(&mutex);
                auto it = conns.find(s);
                if (it == conns.end())
                    return;
                // The token is judged first, so a bad one gets 401 even while clients are
                // disabled. After either refusal the connection stays open and can subscribe
                // again.
                if (!it->authorized) {
                    answer = jsonText({{QStringLiteral("error"), QStringLiteral("401 - Unauthorized")}});
                } else if (disabled || userOff) {
                    answer = jsonText({{QStringLiteral("error"), QStringLiteral("483 - Disabled client. Please Upgrade")}});
                } else {
                    // Subscribing and reading the newest id share one lock, and announce() stores
                    // its id before queuing delivery. A change is thus in LAST_UUID, or comes
                    // later as an event, or both; none falls between.
                    it->subscribed = true;
                    QUuid &last = lastEvents[it->user];
                    // An account without events gets an id now and keeps it until the next change,
                    // so repeated subscriptions see the same value.
                    if (last.isNull())
                        last = nextEventId();
                    const QString path = o.value(QLatin1String("SUBSCRIBE")).toObject().value(QLatin1String("path")).toString();
                    answer = jsonText({{QStringLiteral("SUBSCRIBE"),
                                        QJsonObject{{QStringLiteral("PATH"), path},
                                                    {QStringLiteral("LAST_UUID"), last.toString(QUuid::WithoutBraces)}}}});
                }
            }
            s->sendTextMessage(QString::fromUtf8(answer));
            return;
        }
        if (o.contains(QLatin1String("PING"))) {
            bool ignore;
            {
                QMutexLocker lock(&mutex);
                ignore = faults.ignorePings;
            }
            if (!ignore)
                s->sendTextMessage(QStringLiteral("{\"PONG\":\"ok\"}"));
        }
    }

    std::function<QString(const QString &)> m_userOfToken;
    PushServer::Limits m_limits;
    QPointer<QWebSocketServer> m_plain;
    QPointer<QWebSocketServer> m_secure;
};

// ---------------------------------------------------------------- PushServer

struct PushServer::Private
{
    QThread thread;
    // Set from start() to stop(); while it is null the other calls do nothing or return empty
    // values.
    PushHub *hub = nullptr;
    std::function<QString(const QString &)> userOfToken;
    // Kept here because the hub does not exist before start(), which copies it over; a check set
    // later counts from the next start.
    std::function<bool(const QString &)> userDisabled;
    Limits limits;
};

PushServer::PushServer(std::function<QString(const QString &)> userOfToken)
    : PushServer(std::move(userOfToken), Limits())
{
}

PushServer::PushServer(std::function<QString(const QString &)> userOfToken, Limits limits) : d(new Private)
{
    d->userOfToken = std::move(userOfToken);
    d->limits = limits;
    d->thread.setObjectName(QStringLiteral("emulator-push"));
}

// A QThread must not be destroyed while running, so the thread is ended before its holder goes.
PushServer::~PushServer()
{
    stop();
}

// Returns true without looking at the arguments when already started.
bool PushServer::start(quint16 port, quint16 tlsPort, const QByteArray &certificatePem, const QByteArray &keyPem,
                       const QByteArray &caPem, QString *why)
{
    if (d->hub)
        return true;
    d->hub = new PushHub(d->userOfToken, d->limits);
    d->hub->userDisabled = d->userDisabled;
    d->hub->moveToThread(&d->thread);
    d->thread.start();
    bool ok = false;
    QString reason;
    // Blocking keeps the captured references valid while listen() uses them. Such a call made from
    // the push thread itself would deadlock, which holds for every blocking call below.
    QMetaObject::invokeMethod(
        d->hub, [&] { ok = d->hub->listen(port, tlsPort, certificatePem, keyPem, caPem, &reason); },
        Qt::BlockingQueuedConnection);
    if (!ok) {
        if (why)
            *why = reason;
        stop();
    }
    return ok;
}

// The sockets and servers belong to the hub's thread and must be deleted there, before its event
// loop ends. Deliveries queued earlier still run first; those waiting on a delay are dropped.
void PushServer::stop()
{
    if (!d->hub)
        return;
    PushHub *hub = d->hub;
    QMetaObject::invokeMethod(
        hub, [hub] {
            hub->closeAll();
            delete hub;
        },
        Qt::BlockingQueuedConnection);
    d->hub = nullptr;
    d->thread.quit();
    d->thread.wait();
}

// The port stays set while the refuse fault has the servers closed, so the address remains the
// same through it.
QUrl PushServer::url(bool tls) const
{
    if (!d->hub)
        return QUrl();
    QMutexLocker lock(&d->hub->mutex);
    const quint16 p = tls ? d->hub->tlsPort : d->hub->port;
    if (!p)
        return QUrl();
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? QStringLiteral("wss") : QStringLiteral("ws")).arg(p));
}

// Returns without waiting for the sending. The id is recorded even when nobody is connected, and
// the event's time is taken from the id so that the two agree.
void PushServer::announce(const PushEvent &change)
{
    if (!d->hub)
        return;
    const QUuid id = nextEventId();
    const qint64 timeMs = eventIdTimeMs(id);
    {
        QMutexLocker lock(&d->hub->mutex);
        d->hub->lastEvents[change.user] = id;
    }
    PushHub *hub = d->hub;
    QMetaObject::invokeMethod(hub, [hub, change, id, timeMs] { hub->deliver(change, id, timeMs); },
                              Qt::QueuedConnection);
}

void PushServer::setUserDisabledCheck(std::function<bool(const QString &)> check)
{
    d->userDisabled = std::move(check);
}

// Looked at only when a SUBSCRIBE arrives: connections already subscribed go on getting events.
void PushServer::setClientsDisabled(bool disabled)
{
    if (!d->hub)
        return;
    QMutexLocker lock(&d->hub->mutex);
    d->hub->disabled = disabled;
}

void PushServer::setFaults(const PushFaults &faults)
{
    if (!d->hub)
        return;
    {
        QMutexLocker lock(&d->hub->mutex);
        d->hub->faults = faults;
    }
    // The lock must be released by now: the hub's thread may be waiting for it, and this call
    // waits for that thread.
    PushHub *hub = d->hub;
    QMetaObject::invokeMethod(hub, [hub, refuse = faults.refuse] { hub->setRefusing(refuse); },
                              Qt::BlockingQueuedConnection);
}

PushFaults PushServer::faults() const
{
    if (!d->hub)
        return PushFaults();
    QMutexLocker lock(&d->hub->mutex);
    return d->hub->faults;
}

// Waits until the connections have been aborted.
void PushServer::dropConnections(const QString &user)
{
    if (!d->hub)
        return;
    PushHub *hub = d->hub;
    QMetaObject::invokeMethod(hub, [hub, user] { hub->dropUser(user); }, Qt::BlockingQueuedConnection);
}

// Counts by the name in the path, so connections whose token did not match are included;
// subscribed() leaves them out.
int PushServer::connections(const QString &user) const
{
    if (!d->hub)
        return 0;
    QMutexLocker lock(&d->hub->mutex);
    int n = 0;
    for (const auto &c : qAsConst(d->hub->conns))
        n += c.user == user ? 1 : 0;
    return n;
}

int PushServer::subscribed(const QString &user) const
{
    if (!d->hub)
        return 0;
    QMutexLocker lock(&d->hub->mutex);
    int n = 0;
    for (const auto &c : qAsConst(d->hub->conns))
        n += c.user == user && c.subscribed ? 1 : 0;
    return n;
}

// Null until a change is announced or a client subscribes, as a first SUBSCRIBE also creates an
// id.
QUuid PushServer::lastEvent(const QString &user) const
{
    if (!d->hub)
        return QUuid();
    QMutexLocker lock(&d->hub->mutex);
    return d->hub->lastEvents.value(user);
}

} // namespace yemu
