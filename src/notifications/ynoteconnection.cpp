/*
 * Keeps a websocket to the push service open and turns its text messages into signals. A start
 * fetches a token from the yauth store, opens the socket and sends the subscription request; the
 * first text back is taken as the reply, and once that is accepted later texts are pongs or
 * events. A drop or a failed token ends in disconnected(), whose timer leads back to the start.
 * Timers and socket belong to the thread the object lives on; isConnected() takes the mutex so
 * that other threads can ask.
 */
#include "ynoteconnection.h"

#include "clock.h"
#include "logging.h"
#include "sslverify.h"
#include "tokendestination.h"
#include "yauth.h"

#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QThread>
#include <QTimerEvent>
#include <QUrl>
#include <QWebSocket>

namespace YNote {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YNOTC");
    return l;
}

// Why a base address cannot carry a token; empty when it can.
QString addressProblem(const QString &baseAddress)
{
    const QUrl base(baseAddress, QUrl::TolerantMode);
    if (!base.isValid() || base.host().isEmpty())
        return QStringLiteral("the push service's address is not a valid address");
    if (base.scheme() == QLatin1String("wss"))
        return QString();
    if (base.scheme() == QLatin1String("ws")) {
        if (ytoken::isLoopbackUrl(base))
            return QString();
        return QStringLiteral("a plain ws:// push address is accepted on loopback only");
    }
    return QStringLiteral("the push service's address must be a wss:// address");
}

} // namespace

// The ping stamp is read from yclock::nowMs() and the pong stamp from yclock::limitSteadyMs(), so
// the two must not be compared with each other.
connection::connection(QString userAgent, QString baseAddress, bool setupDone)
    : m_lastPing(yclock::nowMs() - 10000)
    , m_lastPong(yclock::limitSteadyMs() - 10000)
    , m_baseAddress(std::move(baseAddress))
    , m_userAgent(std::move(userAgent))
    , m_setupDone(setupDone)
{
    // "/ws/" is appended later, and a slash left here would double its first one.
    while (m_baseAddress.endsWith(QLatin1Char('/')))
        m_baseAddress.chop(1);
    m_addressError = addressProblem(m_baseAddress);
    // What travels in queued calls to the facades.
    qRegisterMetaType<Credentials>("Credentials");
    // Queued signals look their argument types up by name, so the string must match the type as
    // the signal spells it.
    qRegisterMetaType<std::shared_ptr<YNote::subscription>>("std::shared_ptr<YNote::subscription>");
    qRegisterMetaType<std::shared_ptr<YNote::YNotification>>("std::shared_ptr<YNote::YNotification>");
}

connection::~connection()
{
    release();
}

// Can run several times: from shutdown(), as the thread finishes and from the destructor. Later
// calls find the socket and the store already gone.
void connection::release()
{
    // Timers can be killed only on the object's own thread, and the destructor may run on another.
    if (QThread::currentThread() == thread()) {
        stopTimer(m_pingTick);
        stopTimer(m_unsentCheck);
        stopTimer(m_retryTimer);
        stopTimer(m_startRetry);
    }
    if (m_socket) {
        // Cut before the abort, whose disconnected signal would otherwise reach disconnected() and
        // start the retry timer again.
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
        m_socket = nullptr;
    }
    m_store.reset();
    QMutexLocker lock(&m_mutex);
    m_connected = false;
}

bool connection::isConnected() const
{
    QMutexLocker lock(&m_mutex);
    return m_connected;
}

void connection::startTimerOnce(int &id, int nominalMs)
{
    // Qt timers repeat until killed, so "once" means one timer per id. A second call leaves the
    // running one and its rhythm alone.
    if (id == -1)
        id = startTimer(yclock::realMs(nominalMs), Qt::CoarseTimer);
}

void connection::stopTimer(int &id)
{
    if (id != -1)
        killTimer(id);
    id = -1;
}

void connection::setup_ok()
{
    // Does not connect by itself: a start turned away earlier left the retry timer running, and
    // its next tick gets through.
    m_setupDone = true;
}

void connection::send_subscription()
{
    if (!m_subscribed || !m_subscription)
        return;
    // A new object, because listeners on other threads may hold the old one. It carries the newest
    // event seen, not the one named in the service's reply.
    auto again = std::make_shared<subscription>();
    again->path = m_subscription->path;
    again->last = m_lastEvent;
    m_subscription = again;
    emit subscribed(again);
}

// Called by the facades and by two repeating timers, so it can come at any stage; the checks turn
// surplus calls away.
void connection::start_if_not_started()
{
    if (m_disabled)
        return;
    if (!m_setupDone) {
        YLOG_TRACE(logger(), "Setup not finished. deferring ynote connect");
        startTimerOnce(m_retryTimer, SetupRetryMs);
        return;
    }
    if (isConnected() || m_starting) {
        YLOG_TRACE(logger(), "Already started");
        return;
    }
    if (!m_addressError.isEmpty()) {
        if (!m_addressErrorLogged)
            YLOG_ERROR(logger(), "Not connecting: %1", m_addressError);
        m_addressErrorLogged = true;
        return;
    }
    YLOG_TRACE(logger(), "start_if_not_started");
    if (!m_storeMade) {
        YLOG_TRACE(logger(), "loading yauth store");
        m_storeMade = true;
        m_store = yauth::make_store();
    }
    // Blocks a second token request while one is under way; ticks of the timer started here return
    // at the check above until it clears.
    m_starting = true;
    startTimerOnce(m_startRetry, StartRetryMs);
    // The answer may come after the connection is destroyed; the pointer is then null.
    QPointer<connection> self(this);
    auto callback = [self](std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> err) {
        if (!self)
            return;
        self->m_starting = false;
        // Success takes an error object that says ok as well as a token. A null error object
        // counts as failure.
        if (err && err->ok() && token) {
            YLOG_TRACE(logger(), "got credentials");
            self->stopTimer(self->m_startRetry);
            QString user = token->username();
            if (user.isEmpty() && self->m_store)
                user = self->m_store->username();
            self->connectToHost(Credentials{user, token->access_token()});
            return;
        }
        YLOG_TRACE(logger(), "error getting credentials %1", err ? err->message() : QStringLiteral("no answer"));
        // A failed token is treated like a dropped socket: same retry timer, same count of
        // failures in a row.
        self->disconnected();
    };
    if (m_tokenRefused) {
        // The service refused the last token: a fresh one, not the same again.
        m_tokenRefused = false;
        m_store->authentication_required(callback);
    } else {
        m_store->get(callback);
    }
}

void connection::connectToHost(Credentials credentials)
{
    if (m_disabled) {
        emit client_disabled();
        return;
    }
    // One socket serves all attempts until release(). Connecting the signals at each attempt would
    // make the handlers run several times per signal.
    if (!m_socket) {
        YLOG_INFO(logger(), "created");
        m_socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr);
        m_socket->setMaxAllowedIncomingMessageSize(MaxMessageBytes);
        m_socket->setMaxAllowedIncomingFrameSize(MaxMessageBytes);
        connect(m_socket, &QWebSocket::connected, this, &connection::connected);
        connect(m_socket, &QWebSocket::disconnected, this, &connection::disconnected);
        connect(m_socket, &QWebSocket::binaryFrameReceived, this, &connection::binaryFrameReceived);
        connect(m_socket, &QWebSocket::binaryMessageReceived, this, &connection::binaryMessageReceived);
        connect(m_socket, &QWebSocket::textFrameReceived, this, &connection::textFrameReceived);
        connect(m_socket, &QWebSocket::textMessageReceived, this, &connection::textMessageReceived);
        connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &connection::error);
    }
    // The retry timer ticks on during a slow handshake, and each tick can fetch a token and arrive
    // here. Three such calls are ignored; the fourth brings the counter to 4, drops the attempt
    // and leaves the next call free to open.
    if (m_connecting) {
        if (++m_overlappingConnects > 3) {
            m_connecting = false;
            m_overlappingConnects = 0;
            YLOG_TRACE(logger(), "Failed connect. Disconnecting");
            m_socket->abort();
        } else {
            YLOG_TRACE(logger(), "Already connecting");
        }
        return;
    }
    m_connecting = true;
    m_overlappingConnects = 0;
    YLOG_TRACE(logger(), "Connecting to websocket");
    // The user name and the token are path sections of their own.
    const QUrl address(m_baseAddress + QStringLiteral("/ws/")
                           + QString::fromLatin1(QUrl::toPercentEncoding(credentials.username)) + QLatin1Char('/')
                           + QString::fromLatin1(QUrl::toPercentEncoding(credentials.token)),
                       QUrl::TolerantMode);
    QNetworkRequest request(address);
    request.setRawHeader("User-Agent", m_userAgent.toLatin1());
    if (address.scheme() == QLatin1String("wss")) {
        // Trust what every other connection of the client trusts: the root
        // bundle of the TLS set-up, pinned.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        const QList<QSslCertificate> pinned = sslverify::pinned_certificates();
        // This replaces the default list instead of extending it; with no pinned certificates the
        // default list stays.
        if (!pinned.isEmpty())
            tls.setCaCertificates(pinned);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket->setSslConfiguration(tls);
    }
    m_socket->open(request);
}

void connection::connected()
{
    stopTimer(m_retryTimer);
    // Follows only a loss that was reported, so a first connect and the end of a short drop send
    // no signal.
    if (m_reconnectPending) {
        m_reconnectPending = false;
        emit reconnected_to_host();
    }
    // Otherwise the time spent offline would count as a missing pong.
    m_lastPong = yclock::limitSteadyMs();
    m_starting = false;
    m_connecting = false;
    m_disconnects = 0;
    {
        QMutexLocker lock(&m_mutex);
        m_connected = true;
    }
    YLOG_INFO(logger(), "connected");
    startTimerOnce(m_unsentCheck, PingTickMs);
    // m_subscribed is still false, which makes textMessageReceived() read the answer as a
    // subscription reply.
    m_socket->sendTextMessage(QString::fromUtf8(subscription_request(m_userAgent)));
}

QString connection::socketErrorText() const
{
    // Error texts of a failed upgrade can name the address, which holds the token.
    if (!m_socket)
        return QString();
    QString text = m_socket->errorString();
    // Taken encoded so that a slash inside the token does not split it: "/ws/me/a%2Fb" gives "me"
    // and "a%2Fb", and the second is blanked out both in that form and as "a/b".
    const QString path = m_socket->requestUrl().path(QUrl::FullyEncoded);
    const int ws = path.indexOf(QLatin1String("/ws/"));
    if (ws >= 0) {
        const QString secretPart = path.mid(ws + 4);
        // Empty pieces are skipped because replacing an empty string would put stars between all
        // the characters.
        for (const QString &piece : secretPart.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            text.replace(piece, QLatin1String("***"));
            text.replace(QUrl::fromPercentEncoding(piece.toLatin1()), QLatin1String("***"));
        }
    }
    return text;
}

void connection::disconnected()
{
    ++m_disconnects;
    // Counts failures since the last connected(): the first two are only logged, and from the
    // third on each is reported. A refused connection is reported at once. During a short drop a
    // facade can therefore still say it is connected.
    if (m_disconnects >= 3) {
        YLOG_TRACE(logger(), "disconnected %1", socketErrorText());
        emit disconnected_from_host();
        m_reconnectPending = true;
    } else if (m_socket && m_socket->error() == QAbstractSocket::ConnectionRefusedError) {
        YLOG_INFO(logger(), "disconnected: connection refused");
        m_reconnectPending = true;
        emit disconnected_from_host();
    } else if (m_socket) {
        YLOG_TRACE(logger(), "socket disconnnected [%1/%2] => %3", m_disconnects, 3, socketErrorText());
    } else {
        YLOG_TRACE(logger(), "no socket to disconnect. Probably an auth error");
    }
    m_lastPong = yclock::limitSteadyMs();
    m_connecting = false;
    {
        QMutexLocker lock(&m_mutex);
        m_starting = false;
        m_connected = false;
    }
    m_subscribed = false;
    stopTimer(m_pingTick);
    stopTimer(m_unsentCheck);
    // Ticks until connected() stops it, so it also covers attempts that fail later.
    startTimerOnce(m_retryTimer, DisconnectRetryMs);
}

void connection::error(QAbstractSocket::SocketError code)
{
    // Only logs; state and retry are left to disconnected().
    YLOG_TRACE(logger(), "error from socket: [%1] %2", int(code), socketErrorText());
}

void connection::closeSocket()
{
    if (m_socket)
        m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void connection::textMessageReceived(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (!m_subscribed) {
        m_subscription = parse_subscription(bytes);
        if (m_subscription->accepted()) {
            m_subscribed = true;
            // Restarted so that the first tick comes a full period after the subscription.
            stopTimer(m_pingTick);
            startTimerOnce(m_pingTick, PingTickMs);
            m_lastPing = yclock::nowMs();
            YLOG_INFO(logger(), "subscribed");
            // Null on a first subscription. Later a differing id means events passed meanwhile:
            // last seen A and service at C gives missed_events(A, C), and m_lastEvent then moves
            // on to C.
            if (!m_lastEvent.isNull()) {
                if (m_lastEvent == m_subscription->last) {
                    YLOG_TRACE(logger(), "Reconnected @ %1", m_lastEvent.toString());
                } else {
                    YLOG_TRACE(logger(), "Reconnected @ %1 but last was %2", m_subscription->last.toString(),
                               m_lastEvent.toString());
                    emit missed_events(m_lastEvent, m_subscription->last);
                }
            }
            m_lastEvent = m_subscription->last;
            emit subscribed(m_subscription);
            return;
        }
        const QString why = reply_error(bytes);
        if (why == QLatin1String(UnauthorizedText)) {
            YLOG_WARN(logger(), "Invalid credentials");
            // Makes the next start ask the store for new credentials.
            m_tokenRefused = true;
        } else if (why == QLatin1String(DisabledText)) {
            YLOG_WARN(logger(), "Client has beed disabled. No further ");
            // The retry timer still ticks after the close below, but every start now returns at
            // its first check.
            m_disabled = true;
            emit client_disabled();
        } else {
            YLOG_WARN(logger(), "Invalid subscription %1", text.left(200));
        }
        closeSocket();
        return;
    }
    if (is_pong(text)) {
        m_lastPong = yclock::limitSteadyMs();
        return;
    }
    auto event = std::make_shared<YNotification>(bytes);
    if (event->isValid()) {
        // Kept for the comparison after a reconnect; an invalid event leaves it unchanged.
        m_lastEvent = event->uuid();
        emit new_event(event);
    } else {
        YLOG_TRACE(logger(), "Invalid event : %1", text.left(1000));
    }
}

void connection::pingTick()
{
    const qint64 now = yclock::nowMs();
    if (now - m_lastPing <= PingEveryMs)
        return;
    // The age of the last pong is judged only when a ping is due, so a silent service is noticed
    // at the first due ping after PongTimeoutMs.
    m_lastPing = now;
    // How long the service may take to answer is a limit on real work.
    if (yclock::limitSteadyMs() - m_lastPong <= PongTimeoutMs) {
        if (m_socket)
            m_socket->sendTextMessage(QLatin1String(PingText));
        return;
    }
    YLOG_INFO(logger(), "ping timeout");
    closeSocket();
}

void connection::checkUnsent()
{
    if (!m_socket)
        return;
    const qint64 unsent = m_socket->bytesToWrite();
    if (unsent <= MaxUnsentBytes)
        return;
    YLOG_WARN(logger(), "The push service reads nothing of what is sent to it (%1 bytes wait): closing the connection",
              unsent);
    stopTimer(m_unsentCheck);
    // A close frame would queue behind the bytes that are not going out, so the socket is dropped
    // at once.
    m_socket->abort();
}

// A stopped timer's id is -1, which matches no event.
void connection::timerEvent(QTimerEvent *event)
{
    const int id = event->timerId();
    if (id == m_unsentCheck)
        checkUnsent();
    else if (id == m_pingTick)
        pingTick();
    else if (id == m_retryTimer || id == m_startRetry)
        start_if_not_started();
}

} // namespace YNote
