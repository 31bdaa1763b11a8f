#include "fileserver.h"

#include "extlog.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace Filesocket {

namespace {

// How long a connection to an existing socket name may take to tell a live
// listener from a file left behind.
constexpr int ProbeMs = 1000;

} // namespace

Server::Server(const filesocket_address &address, int debug, QObject *parent)
    : QObject(parent), m_address(address), m_debug(debug)
{
}

Server::~Server()
{
    delete m_peer;
    if (m_server)
        m_server->close(); // removes the socket file
}

bool Server::isListening() const
{
    return m_server && m_server->isListening();
}

bool Server::listen()
{
    auto *server = new QLocalServer(this);
    // Bound in place (the access options would bind elsewhere and rename the
    // socket over the name, a live listener's too); the folder is closed to
    // others already, and the socket is made the user's alone at once.
    if (!server->listen(m_address.name)) {
        m_lastError = QStringLiteral("Listen failed on local socket %1 with error %2")
                          .arg(m_address.name, server->errorString());
        delete server;
        return false;
    }
    ::chmod(QFile::encodeName(m_address.name).constData(), 0600);
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &Server::newConnection);
    if (m_debug)
        EXTLOG() << "Server: started server @" << m_address.name;
    m_lastError.clear();
    return true;
}

Server::StartResult Server::start()
{
    if (!filesocket_address_valid(m_address)) {
        m_lastError = QStringLiteral("Invalid address");
        return Failed;
    }
    if (isListening()) {
        m_lastError = QStringLiteral("Already a server");
        return Failed;
    }
    if (listen())
        return Listening;
    const QByteArray name = QFile::encodeName(m_address.name);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return Failed;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        m_lastError = QStringLiteral("%1 is not a socket of this user").arg(m_address.name);
        return Failed;
    }
    // Somebody answers here: another file manager of this user serves the
    // client. Left alone; the caller tries again later.
    QLocalSocket probe;
    probe.connectToServer(m_address.name);
    if (probe.waitForConnected(ProbeMs)) {
        probe.abort();
        m_lastError = QStringLiteral("%1 is in use by another listener").arg(m_address.name);
        return InUse;
    }
    if (probe.error() != QLocalSocket::ConnectionRefusedError) {
        m_lastError = QStringLiteral("%1 cannot be probed: %2").arg(m_address.name, probe.errorString());
        return InUse;
    }
    EXTLOG() << "Server: taking over the socket left behind at" << m_address.name;
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        m_lastError = QStringLiteral("%1 cannot be removed").arg(m_address.name);
        return Failed;
    }
    return listen() ? Listening : Failed;
}

void Server::newConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        const qint64 uid = peer_uid(socket);
        if (uid != qint64(::geteuid())) {
            ++m_refused;
            EXTWARN() << "Server: refused a connection of another user (uid" << uid << ")";
            socket->abort();
            socket->deleteLater();
            emit refusedConnection();
            continue;
        }
        if (m_peer) {
            ++m_refused;
            // Another file manager of the user asks every few seconds whether
            // the name is still in use: not every time into the log.
            if ((m_refused & (m_refused - 1)) == 0)
                EXTLOG() << "Server: refused a further connection while a client is served (" << m_refused
                         << "so far)";
            socket->abort();
            socket->deleteLater();
            emit refusedConnection();
            continue;
        }
        m_peer = new Peer(socket, m_debug > 1);
        connect(m_peer, &Peer::peerDisconnected, this, &Server::peerDisconnected);
        if (m_debug)
            EXTLOG() << "Server: new connection [" << m_peer->id() << "]";
        emit connected(m_peer);
    }
}

void Server::peerDisconnected()
{
    auto *peer = qobject_cast<Peer *>(sender());
    if (!peer || peer != m_peer) {
        EXTLOG() << "Server: no such peer";
        if (peer)
            peer->deleteLater();
        return;
    }
    m_peer = nullptr;
    if (m_debug)
        EXTLOG() << "Server: disconnected [" << peer->id() << "]";
    emit disconnected(peer);
    peer->deleteLater();
}

} // namespace Filesocket

namespace shellext {

QString socket_folder(QString *why)
{
    QString dir = qEnvironmentVariable("YELVO_OVERLAY_SOCKET_DIR");
    const char *variable = "YELVO_OVERLAY_SOCKET_DIR";
    if (dir.isEmpty()) {
        dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
        variable = "XDG_RUNTIME_DIR";
    }
    struct stat st {};
    QString reason;
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir))
        reason = QStringLiteral("%1 is not set").arg(QLatin1String(variable));
    else if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        reason = QStringLiteral("%1 is not a folder").arg(dir);
    else if (st.st_uid != ::geteuid())
        reason = QStringLiteral("%1 belongs to another user").arg(dir);
    else if ((st.st_mode & 0077) != 0)
        reason = QStringLiteral("%1 is open to other users").arg(dir);
    if (!reason.isEmpty()) {
        if (why)
            *why = reason;
        return QString();
    }
    return QDir::cleanPath(dir);
}

} // namespace shellext
