/*
 * Tracks path queries from the extension until they are answered, and carries traffic both ways
 * over one socket connection. A decoded message goes through shell_p to query, which stores a
 * request and emits pathRequest; the owner answers through pathResponse, or timeout does once the
 * request is overdue. m_pending owns the requests in order of arrival and m_pendingByPath finds
 * the same objects by path, so both must change together. m_peer and m_writer are set and cleared
 * together, and a null m_peer means not connected.
 */
#include "shellqueue.h"

#include "filesocket.h"
#include "logging.h"

#include <QAtomicInt>
#include <QTimer>

namespace shellext {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("shell");
    return l;
}

const log4cxx::LoggerPtr &plogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("shellp");
    return l;
}

// Whether the last failed attempt has been logged: a run of failures logs once.
QAtomicInt g_failureLogged(0);

} // namespace

shell_p::shell_p(shell *owner) : QObject(owner), m_shell(owner)
{
}

void shell_p::message(net::Message msg)
{
    switch (msg.kind) {
    case net::Message::Query:
        m_shell->query(msg.pathQuery());
        break;
    case net::Message::CommandKind: {
        const net::Command c = msg.command();
        emit m_shell->command(c.path, c.command);
        break;
    }
    default:
        break;
    }
}

shell::shell(QObject *parent) : QObject(parent), m_timer(new QTimer(this)), m_p(new shell_p(this))
{
    net::register_meta_types();
    QObject::connect(m_timer, &QTimer::timeout, this, &shell::timeout);
    yclock::setInterval(m_timer, TickMs);
}

shell::~shell()
{
    qDeleteAll(m_pending);
    if (m_peer) {
        // Deleting the peer deletes its reader and writer, its child.
        QObject::disconnect(m_peer, nullptr, this, nullptr);
        m_peer->disconnect();
        m_peer->deleteLater();
    }
}

bool shell::connect(const QString &socketName, const QString &socketDir)
{
    if (isConnected())
        return false;
    m_serverName = socketName;
    m_serverDir = socketDir;
    auto *peer = new Filesocket::Peer(false);
    if (!peer->connect(filesocket_address::fromName(socketName, socketDir))) {
        // The flag is shared by all shell objects: the swap from 0 to 1 succeeds for the first
        // failure only, and a successful connect sets it back.
        if (g_failureLogged.testAndSetOrdered(0, 1))
            YLOG_TRACE(logger(), "Unable to connect to shell %1 @ %2", peer->lastError(), socketName);
        delete peer;
        return false;
    }
    g_failureLogged.storeRelease(0);
    YLOG_TRACE(logger(), "Connected");
    m_peer = peer;
    m_writer = new net::ReadWriter(peer);
    QObject::connect(m_writer, &net::ReadWriter::message, m_p, &shell_p::message, Qt::DirectConnection);
    QObject::connect(peer, &Filesocket::Peer::peerDisconnected, this, &shell::shell_disconnected,
                     Qt::DirectConnection);
    return true;
}

bool shell::disconnect()
{
    if (!isConnected())
        return false;
    // Cut before closing, so that the close cannot reach shell_disconnected and emit disconected.
    QObject::disconnect(m_peer, nullptr, this, nullptr);
    if (!m_peer->disconnect())
        YLOG_WARN(logger(), "dc when not c");
    // The reader and writer are the peer's child and go with it.
    m_peer->deleteLater();
    m_peer = nullptr;
    m_writer = nullptr;
    return false;
}

qint64 shell::unsentBytes() const
{
    return m_peer ? m_peer->unsentBytes() : 0;
}

bool shell::readingPaused() const
{
    return m_peer && m_peer->readingPaused();
}

void shell::query(const net::PathQuery &query)
{
    // No second request is made; the one answer to the waiting request serves this path.
    if (m_pendingByPath.contains(query.path)) {
        YLOG_TRACE(plogger(), "Ignoring duplicate request %1", Log::escaped(query.path));
        return;
    }
    if (m_pending.size() >= MaxPending) {
        const net::Error err = m_writer->api()->pathQueryResponse(query.path, net::Working);
        if (err.code != 0)
            YLOG_WARN(logger(), "error sending path response %1", err.text);
        return;
    }
    auto *r = new request;
    r->path = query.path;
    r->sync = query.type == net::SyncQuery ? 1 : 0;
    r->started.start();
    m_pending.append(r);
    m_pendingByPath.insert(r->path, r);
    // Started only when idle: restarting it at every query would keep a
    // steady stream of queries from ever reaching the overdue check.
    if (!m_timer->isActive())
        yclock::start(m_timer, TickMs);
    // Must stay last: a directly connected receiver may answer inside the signal, and pathResponse
    // then deletes r.
    emit pathRequest(r);
}

void shell::pathResponse(QString path, net::PathState state)
{
    if (!isConnected()) {
        YLOG_WARN(logger(), "GOT  not connected");
        return;
    }
    // A path without a request, such as one already answered Working by timeout, is ignored, so a
    // late answer sends nothing.
    request *r = m_pendingByPath.value(path);
    if (!r)
        return;
    r->state = state;
    const net::Error err = m_writer->api()->pathQueryResponse(path, state);
    if (err.code != 0)
        YLOG_WARN(logger(), "error sending path response %1", err.text);
    m_pendingByPath.remove(path);
    m_pending.removeOne(r);
    delete r;
}

void shell::rootList(net::RootList rootlist)
{
    if (!isConnected()) {
        YLOG_WARN(logger(), "SEND not connected");
        return;
    }
    YLOG_TRACE(logger(), "Sending %1 roots", rootlist.roots.size());
    m_writer->api()->rootList(rootlist.language, rootlist.username, rootlist.roots);
}

void shell::shell_disconnected()
{
    YLOG_TRACE(logger(), "Disconnected");
    if (m_peer) {
        QObject::disconnect(m_peer, nullptr, this, nullptr);
        // This slot is called directly from inside the peer's own signal, so the peer must not be
        // deleted before that call returns.
        m_peer->deleteLater();
    }
    m_peer = nullptr;
    m_writer = nullptr;
    // Emitted last, when isConnected is already false, so a receiver may call connect again from
    // here.
    emit disconected();
}

void shell::timeout()
{
    if (m_pendingByPath.isEmpty()) {
        m_timer->stop();
        return;
    }
    while (!m_pending.isEmpty()) {
        request *r = m_pending.first();
        const qint64 elapsed = r->started.elapsed();
        // A request is overdue from 201 ms, not at 200. Requests stand in order of arrival with
        // the same default limit, so the first one still in time ends the pass.
        if (elapsed <= r->answerTime)
            break;
        YLOG_TRACE(logger(), "GOT [TO/Working](%1) %2", elapsed, Log::escaped(r->path));
        // Copied because pathResponse deletes r, while the path is still needed for the check
        // after it.
        const QString path = r->path;
        pathResponse(path, net::Working);
        // Not connected: the request stays; the owner drops this shell.
        if (!m_pendingByPath.contains(path))
            continue;
        // Going round again would pick the same request forever.
        break;
    }
}

} // namespace shellext
