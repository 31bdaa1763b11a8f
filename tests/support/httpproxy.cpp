/*
 * Drives a CONNECT proxy from Qt signals, with no thread or blocking call. The readyRead handler
 * set up for a client has two phases: it gathers bytes until the request head is complete, and
 * once an upstream socket exists it passes bytes straight on. The buffer and upstream pointer are
 * shared pointers held by that handler, so each connection has its own state, while the counters
 * and last target belong to the whole proxy.
 */
#include "httpproxy.h"

#include <QPointer>
#include <QTcpSocket>

HttpConnectProxy::HttpConnectProxy(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &HttpConnectProxy::accept);
}

HttpConnectProxy::~HttpConnectProxy() = default;

bool HttpConnectProxy::listen()
{
    // Port 0 lets the system pick a free port, which port() reports afterwards.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void HttpConnectProxy::requireCredentials(const QString &user, const QString &password)
{
    // Empty strings still switch the check on: ":" encodes to "Og==", which is not empty.
    m_credentials = (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

void HttpConnectProxy::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        client->setParent(this);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        // Looked at once per connection, so setSilent() affects clients accepted later, not those
        // already being served.
        if (m_silent)
            continue;
        auto buffer = std::make_shared<QByteArray>();
        auto upstream = std::make_shared<QPointer<QTcpSocket>>();
        connect(client, &QTcpSocket::readyRead, client, [this, client, buffer, upstream] {
            if (*upstream) { // relaying
                (*upstream)->write(client->readAll());
                return;
            }
            buffer->append(client->readAll());
            // Counts everything received so far, including bytes after the blank line, so a
            // complete head with a long tail is dropped too.
            if (buffer->size() > 16384) {
                client->abort();
                return;
            }
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            if (first.size() < 2 || first.at(0) != "CONNECT") {
                client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            // Counted before the credentials are checked, so a 407 followed by a successful retry
            // makes two.
            ++m_connects;
            m_lastTarget = first.at(1);
            if (!m_credentials.isEmpty()) {
                bool ok = false;
                for (const QByteArray &line : lines) {
                    const int colon = line.indexOf(':');
                    if (colon < 0 || line.left(colon).trimmed().toLower() != "proxy-authorization")
                        continue;
                    ok = line.mid(colon + 1).trimmed() == "Basic " + m_credentials;
                }
                if (!ok) {
                    ++m_refused;
                    client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
                    // The connection stays open and the buffer starts afresh, so the client can
                    // repeat its CONNECT with credentials on the same socket.
                    buffer->clear();
                    return;
                }
            }
            const int colon = m_lastTarget.lastIndexOf(':');
            const QString host = QString::fromUtf8(m_lastTarget.left(colon));
            const quint16 port = quint16(m_lastTarget.mid(colon + 1).toUInt());
            auto *target = new QTcpSocket(client);
            *upstream = target;
            const QByteArray rest = buffer->mid(end + 4);
            buffer->clear();
            auto established = std::make_shared<bool>(false);
            connect(target, &QTcpSocket::connected, client, [client, target, rest, established] {
                *established = true;
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!rest.isEmpty())
                    target->write(rest);
            });
            connect(target, &QTcpSocket::readyRead, client, [client, target] { client->write(target->readAll()); });
            // Errors also arrive after the tunnel is up, for instance when the target closes; a
            // 502 then would land inside the relayed data.
            connect(target, &QTcpSocket::errorOccurred, client, [client, established](QAbstractSocket::SocketError) {
                if (!*established)
                    client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
            });
            connect(target, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            target->connectToHost(host, port);
        });
    }
}
