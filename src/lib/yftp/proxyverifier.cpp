/*
 * Tries a proxy by opening one TCP connection through it to the service's web host. verify()
 * builds a fresh socket from the stored settings, and one handler on its state changes turns the
 * first final state, connected or unconnected, into a single Error for the callback. A timer tied
 * to the socket ends an attempt that is still connecting. A new check, an assignment and the
 * destructor all go through release(), and a check cut off there never calls its callback.
 */
#include "proxyverifier.h"

#include "clock.h"
#include "servicehosts.h"

#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

QUrl webHostUrl()
{
    QString host = serviceHosts().web;
    if (!host.contains(QLatin1String("://")))
        host = QStringLiteral("https://") + host;
    return QUrl(host);
}

} // namespace

ProxyVerifier::ProxyVerifier() = default;

ProxyVerifier::~ProxyVerifier()
{
    release();
}

// A copy takes the settings; the check in flight stays with the original.
ProxyVerifier::ProxyVerifier(const ProxyVerifier &other)
    : m_host(other.m_host),
      m_port(other.m_port),
      m_authenticate(other.m_authenticate),
      m_user(other.m_user),
      m_password(other.m_password)
{
}

ProxyVerifier &ProxyVerifier::operator=(const ProxyVerifier &other)
{
    if (this != &other) {
        release();
        m_host = other.m_host;
        m_port = other.m_port;
        m_authenticate = other.m_authenticate;
        m_user = other.m_user;
        m_password = other.m_password;
    }
    return *this;
}

void ProxyVerifier::release()
{
    // The handler is cut off before abort(), because abort() moves the socket to unconnected at
    // once and would otherwise report a failure for a check that was only dropped.
    QObject::disconnect(m_stateConnection);
    m_stateConnection = QMetaObject::Connection();
    if (m_socket) {
        m_socket->disconnect();
        m_socket->abort();
    }
    m_socket.reset();
}

void ProxyVerifier::setCredentials(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
    m_authenticate = true;
}

QNetworkProxy ProxyVerifier::proxy() const
{
    QNetworkProxy p(QNetworkProxy::HttpProxy, m_host, quint16(m_port));
    if (m_authenticate) {
        p.setUser(m_user);
        p.setPassword(m_password);
    }
    return p;
}

QString ProxyVerifier::targetHost()
{
    return webHostUrl().host();
}

quint16 ProxyVerifier::targetPort()
{
    return quint16(webHostUrl().port(443));
}

void ProxyVerifier::verify(std::function<void(Error)> done)
{
    release();
    // The socket goes with deleteLater: a check may end inside its own signal.
    m_socket = std::shared_ptr<QTcpSocket>(new QTcpSocket, [](QTcpSocket *s) { s->deleteLater(); });
    m_socket->setProxy(proxy());
    QTcpSocket *socket = m_socket.get();
    // The handler needs its own connection to cut itself off, but connect() returns that only
    // after the handler is made, so both reach it through this shared pointer.
    auto state = std::make_shared<QMetaObject::Connection>();
    auto timedOut = std::make_shared<bool>(false);
    auto callback = std::make_shared<std::function<void(Error)>>(std::move(done));
    *state = QObject::connect(socket, &QAbstractSocket::stateChanged, socket,
                              [socket, state, timedOut, callback](QAbstractSocket::SocketState s) {
                                  if (s != QAbstractSocket::UnconnectedState && s != QAbstractSocket::ConnectedState)
                                      return;
                                  QObject::disconnect(*state);
                                  Error outcome;
                                  if (s == QAbstractSocket::UnconnectedState) {
                                      QString text = socket->errorString();
                                      if (*timedOut)
                                          text = QStringLiteral("The proxy did not connect within 10 seconds");
                                      outcome = Error(Error::UnkownError, text);
                                  }
                                  // Done before the socket is let go: done may replace this check.
                                  auto finish = std::move(*callback);
                                  *callback = nullptr;
                                  if (s == QAbstractSocket::ConnectedState)
                                      socket->disconnectFromHost();
                                  if (finish)
                                      finish(outcome);
                              });
    m_stateConnection = *state;
    socket->connectToHost(targetHost(), targetPort(), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    QTimer::singleShot(yclock::limitMs(TimeoutMs), socket, [socket, timedOut] {
        // The flag must be set before abort(): the state handler runs inside that call and reads
        // the flag to choose the time-out text over the socket's own.
        if (socket->state() == QAbstractSocket::ConnectingState) {
            *timedOut = true;
            socket->abort();
        }
    });
}
