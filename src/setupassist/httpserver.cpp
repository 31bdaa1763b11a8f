/*
 * Serves single HTTP requests on the loopback addresses and turns each well-formed one into a page
 * and a signal. A new connection gets an entry in m_clients with a buffer and a timer, and its
 * bytes collect there until the blank line arrives. From then on the entry is gone, and the
 * request is either parsed and answered or rejected with an error page. A missing entry therefore
 * means that the connection is already dealt with, and the reading code relies on this. The page
 * builders at the end are shared by the error answers and by callers outside the class.
 */
#include "httpserver.h"

#include "clock.h"
#include "logging.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("HTTPSERVER");

// Tries a few ports when the IPv6 side of a port the system gave the IPv4
// side is taken by someone else.
constexpr int ListenAttempts = 8;

// A responder may choose a status that is not listed: 500, for example, goes out as "500 Error".
QByteArray status_text(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Content-Length counts bytes, not characters, so the body must already be encoded as UTF-8: a
// lone "é" counts as 2.
QByteArray response(int status, const QByteArray &body)
{
    return "HTTP/1.0 " + QByteArray::number(status) + ' ' + status_text(status)
           + "\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

namespace yauth {

httpserver::httpserver() = default;

// The timers are created without a parent and must be deleted here, while the listening servers
// are children of this object and go with it.
httpserver::~httpserver()
{
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        delete it->timer;
}

// An empty page counts as none: answer then falls back to the built-in text.
void httpserver::set_reply(const QByteArray &page)
{
    m_reply = page;
}

void httpserver::set_responder(responder_func responder)
{
    m_responder = std::move(responder);
}

bool httpserver::start(const QString &path)
{
    if (m_started)
        return false;
    // Set before a port is opened, so a start that failed cannot be repeated on the same object.
    // The path is only kept for path(); requests are not compared with it.
    m_started = true;
    m_path = path;
    for (int attempt = 0; attempt < ListenAttempts; ++attempt) {
        auto *v4 = new QTcpServer(this);
        if (!v4->listen(QHostAddress::LocalHost, 0)) {
            YLOG_DEBUG(logger, "httpserver::start Could not start %1", v4->errorString());
            delete v4;
            return false;
        }
        // The IPv6 side must use this very number, because the redirect can name only one port. If
        // it is taken there, both servers are dropped and the system is asked for a new one.
        const quint16 port = v4->serverPort();
        auto *v6 = new QTcpServer(this);
        if (!v6->listen(QHostAddress::LocalHostIPv6, port)) {
            // Read before the delete, since the error goes with the server object.
            const bool taken = v6->serverError() == QAbstractSocket::AddressInUseError;
            delete v6;
            v6 = nullptr;
            if (taken) {
                delete v4;
                continue;
            }
            // No IPv6 on this machine: the browser resolves localhost to 127.0.0.1.
            YLOG_DEBUG(logger, "httpserver::start no IPv6 loopback, IPv4 only");
        }
        m_servers << v4;
        if (v6)
            m_servers << v6;
        m_port = port;
        for (QTcpServer *server : qAsConst(m_servers)) {
            server->setMaxPendingConnections(MaxConnections);
            connect(server, &QTcpServer::newConnection, server, [this, server] { accept_pending(server); });
        }
        YLOG_DEBUG(logger, "httpserver::start listening on localhost port %1", m_port);
        return true;
    }
    YLOG_DEBUG(logger, "httpserver::start Could not start: no free port on both loopback addresses");
    return false;
}

void httpserver::accept_pending(QTcpServer *server)
{
    while (server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        if (!socket)
            break;
        // m_clients holds the connections whose request is not complete yet. With 4 of them
        // waiting, a fifth is aborted without an answer.
        if (m_clients.size() >= MaxConnections) {
            YLOG_WARN(logger, "too many connections to the sign-in callback; closing one");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        serve(socket);
    }
}

void httpserver::serve(QTcpSocket *socket)
{
    YLOG_DEBUG(logger, "httpserver::serve CONNECTION FROM %1 %2", socket->peerAddress().toString(),
               socket->peerPort());
    Client client;
    client.timer = new QTimer();
    client.timer->setSingleShot(true);
    // The socket may be deleted before the timer fires; the QPointer then turns null, where a bare
    // pointer would dangle.
    QPointer<QTcpSocket> guard(socket);
    connect(client.timer, &QTimer::timeout, this, [this, guard] {
        if (guard)
            reject(guard, 408, "no whole request in time");
    });
    client.timer->start(yclock::limitMs(RequestTimeoutMs));
    // The entry must exist before any bytes are read, because read_data throws away what comes
    // from a socket it does not find here.
    m_clients.insert(socket, client);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        forget(socket);
        socket->deleteLater();
    });
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read_data(socket); });
    // Bytes that came with the connection.
    if (socket->bytesAvailable() > 0)
        read_data(socket);
}

// May be called twice for one socket: answering or rejecting removes the entry, and the
// disconnected handler then finds nothing and returns.
void httpserver::forget(QTcpSocket *socket)
{
    auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    // The timer may be the one whose timeout is running now.
    it->timer->deleteLater();
    m_clients.erase(it);
}

// A request may arrive in pieces, so this runs once per readyRead and adds to the head until the
// blank line is found.
void httpserver::read_data(QTcpSocket *socket)
{
    auto it = m_clients.find(socket);
    if (it == m_clients.end()) {
        // Answered or rejected already: whatever else comes is not read.
        socket->readAll();
        return;
    }
    // Never take more than the bound allows, plus one byte to tell "too much".
    const qint64 room = MaxRequestBytes + 1 - it->head.size();
    it->head += socket->read(qMax<qint64>(room, 0));
    const int end = it->head.indexOf("\r\n\r\n");
    // A head of exactly 8192 bytes passes. If its blank line ends at byte 8193, end + 4 is over
    // the bound and so is the buffer, which gives a 431. A shorter head without a blank line just
    // waits for more bytes or for the timer.
    if (end < 0 || end + 4 > MaxRequestBytes) {
        if (it->head.size() > MaxRequestBytes)
            reject(socket, 431, "request too large");
        return;
    }
    Request request;
    if (!parse_request(it->head.left(end + 4), m_port, &request)) {
        reject(socket, 400, "malformed request");
        return;
    }
    // Stops the time limit from applying and makes read_data discard later bytes, such as a
    // request body. The iterator is invalid from here on.
    forget(socket);
    answer(socket, request.url, request.method);
}

// Needs no socket or server state. The request is filled in step by step, so after a false its
// fields may be partly set and must not be used.
bool httpserver::parse_request(const QByteArray &head, quint16 port, Request *request)
{
    if (!head.endsWith("\r\n\r\n"))
        return false;
    // Every line up to the blank one, each with its carriage return.
    QList<QByteArray> lines = head.left(head.size() - 2).split('\n');
    // For a request line and one header, the text without its last two bytes splits into two lines
    // and an empty piece after the final newline; that piece is dropped here.
    lines.removeLast();
    if (lines.isEmpty())
        return false;
    for (const QByteArray &line : lines)
        if (!line.endsWith('\r') || line.indexOf('\r') != line.size() - 1)
            return false;
    // Two spaces in a row make an empty fourth part, so such a request line is refused too.
    const QList<QByteArray> parts = lines.first().chopped(1).split(' ');
    if (parts.size() != 3)
        return false;
    static const QList<QPair<QByteArray, Method>> methods = {
        {"HEAD", Head}, {"GET", Get}, {"PUT", Put}, {"POST", Post}, {"DELETE", Delete}};
    request->method = Unknown;
    for (const auto &m : methods)
        if (parts.at(0) == m.first)
            request->method = m.second;
    if (request->method == Unknown) {
        YLOG_WARN(logger, "Invalid Method");
        return false;
    }
    const QByteArray &target = parts.at(1);
    // The target is appended to the host and port, so it must begin with a slash: "80/x" after
    // port 80 would otherwise read as port 8080.
    if (!target.startsWith('/') || target.startsWith("//")) {
        YLOG_WARN(logger, "Invalid URL");
        return false;
    }
    request->url = QUrl(QStringLiteral("http://localhost:%1").arg(port) + QString::fromUtf8(target), QUrl::TolerantMode);
    if (!request->url.isValid()) {
        YLOG_WARN(logger, "Invalid URL");
        return false;
    }
    const QByteArray &version = parts.at(2);
    // Exactly one digit on each side of the dot: "HTTP/1.1" gives major 1 and minor 1, while
    // "HTTP/1.10" is refused for its length.
    if (version.size() != 8 || !version.startsWith("HTTP/") || !isdigit(static_cast<unsigned char>(version.at(5)))
        || version.at(6) != '.' || !isdigit(static_cast<unsigned char>(version.at(7)))) {
        YLOG_WARN(logger, "Invalid Status");
        return false;
    }
    request->major = quint8(version.at(5) - '0');
    request->minor = quint8(version.at(7) - '0');
    request->headers.clear();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).chopped(1);
        const int colon = line.indexOf(':');
        // Refuses both a line without a colon (-1) and one with an empty name (0).
        if (colon <= 0) {
            YLOG_WARN(logger, "Invalid Header");
            return false;
        }
        // Names keep their case, and a repeated header keeps its last value.
        request->headers.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return true;
}

void httpserver::answer(QTcpSocket *socket, const QUrl &url, Method method)
{
    QVariantMap params;
    const QUrlQuery query(url);
    // A parameter given more than once keeps its last value.
    for (const auto &item : query.queryItems(QUrl::FullyDecoded))
        params.insert(item.first, item.second);
    const QString path = url.path(QUrl::FullyDecoded);
    const bool icon = path == QLatin1String("/favicon.ico");
    Answer reply;
    // Browsers ask for the icon on their own, so that request never reaches the responder or the
    // signal.
    if (m_responder && !icon) {
        reply = m_responder(QStringLiteral("GET"), path, params);
    } else if (!m_reply.isEmpty()) {
        reply.page = m_reply;
    } else {
        reply.page = "<html><head><title>" + QCoreApplication::applicationName().toHtmlEscaped().toUtf8()
                     + "</title></head><body>" + m_message.toUtf8() + "</body></html>";
    }
    QByteArray bytes = response(reply.status, reply.page);
    // A HEAD answer stops after the blank line but still states the length of the full page.
    if (method == Head)
        bytes.truncate(bytes.indexOf("\r\n\r\n") + 4);
    socket->write(bytes);
    // Closes only after the bytes written above have been sent; an abort here could lose the page.
    socket->disconnectFromHost();
    if (!icon)
        emit request(QStringLiteral("GET"), path, params);
}

// The reason goes only to the log; the browser sees the status, such as "408 Request Timeout", and
// one fixed sentence.
void httpserver::reject(QTcpSocket *socket, int status, const char *why)
{
    YLOG_WARN(logger, "closing a connection to the sign-in callback: %1", why);
    forget(socket);
    const QString title = QStringLiteral("%1 %2").arg(status).arg(QString::fromLatin1(status_text(status)));
    socket->write(response(status, login_message_page(title, QStringLiteral("The request was not understood."))));
    socket->disconnectFromHost();
}

} // namespace yauth

namespace {

// Kept inside the page, so that showing it takes no second request for a style sheet.
const char *const PageStyle =
    "body { font-family: 'Helvetica Neue', Helvetica, Arial, sans-serif; font-size: 16px; line-height: 1.42857143; "
    "color: #333; font-weight: 300 } "
    "h2 { font-weight: 300; font-style: normal; font-size: 2rem; text-align: center; margin: 0 } "
    "p { font-size: 1.5rem; opacity: .5; margin-top: .4375rem; margin-bottom: 3.125rem } "
    "section { margin-right: auto; margin-left: auto; padding-left: 15px; padding-right: 15px; text-align: center; "
    "margin-top: 5rem; margin-bottom: 4.625rem }";

} // namespace

QByteArray login_message_page(const QString &title, const QString &text)
{
    const QByteArray t = title.toHtmlEscaped().toUtf8();
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + t + "</title><style>" + PageStyle
           + "</style></head><body><section><h2>" + t + "</h2><p>" + text.toHtmlEscaped().toUtf8()
           + "</p></section></body></html>";
}

QByteArray login_success_page()
{
    return login_message_page(QStringLiteral("Login successful"),
                              QStringLiteral("You can close this window now and navigate back to the app"));
}
