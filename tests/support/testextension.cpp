/*
 * Plays the listening end of the link: accept() wraps an incoming socket in a packet peer and a
 * ReadWriter, whose messages go to message(), which fills the public lists. query() stores in
 * m_askedAt when a path was asked, and message() turns that into a waiting time. Sending works
 * only while m_writer is set.
 */
#include "testextension.h"

#include "filesocket.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace testsupport {

TestExtension::TestExtension(const QString &dir, QObject *parent) : QObject(parent), m_server(new QLocalServer(this))
{
    shellext::net::register_meta_types();
    clock.start();
    const filesocket_address address(dir, QStringLiteral("yshxt"));
    // A socket file left behind by a crashed run would make listen() fail.
    QLocalServer::removeServer(address.name);
    m_server->listen(address.name);
    connect(m_server, &QLocalServer::newConnection, this, &TestExtension::accept);
}

TestExtension::~TestExtension()
{
    delete m_peer;
}

bool TestExtension::isListening() const
{
    return m_server->isListening();
}

void TestExtension::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // One client at a time: a new connection replaces the old one.
        delete m_peer;
        m_peer = new Filesocket::Peer(socket, false);
        m_writer = new shellext::net::ReadWriter(m_peer);
        ++m_connections;
        connect(m_writer, &shellext::net::ReadWriter::message, this, &TestExtension::message);
        // Only the writer is cleared; the peer stays until the next accept() or the destructor
        // deletes it.
        connect(m_peer, &Filesocket::Peer::peerDisconnected, this, [this] { m_writer = nullptr; });
    }
}

bool TestExtension::query(const QString &path, shellext::net::QueryType type)
{
    if (!m_writer)
        return false;
    // Stamped before sending, so that no answer can come ahead of its stamp; asking again restarts
    // the count.
    m_askedAt.insert(path, clock.nsecsElapsed() / 1000);
    return m_writer->api()->pathQuery(path, type).code == 0;
}

bool TestExtension::command(const QString &verb, const QString &path)
{
    return m_writer && m_writer->api()->command(verb, path).code == 0;
}

bool TestExtension::sendRaw(const QByteArray &bytes)
{
    return m_peer && m_writer && m_peer->write(bytes) >= 0;
}

QList<TestExtension::Answer> TestExtension::answersFor(const QString &path) const
{
    QList<Answer> out;
    for (const Answer &a : answers) {
        if (a.path == path)
            out.append(a);
    }
    return out;
}

void TestExtension::message(const shellext::net::Message &m)
{
    if (m.kind == shellext::net::Message::Roots) {
        rootLists.append(m.rootList());
        rootListTimes.append(clock.elapsed());
    } else if (m.kind == shellext::net::Message::Response) {
        const shellext::net::PathQueryResponse r = m.pathQueryResponse();
        Answer a;
        a.path = r.path;
        a.state = r.state;
        const qint64 askedUs = m_askedAt.value(r.path, -1);
        // Asked at 1500 us and answered at 4200 us gives 2700 here and 2 in afterMs; -1 marks a
        // path never asked.
        a.afterUs = askedUs < 0 ? -1 : clock.nsecsElapsed() / 1000 - askedUs;
        a.afterMs = askedUs < 0 ? -1 : a.afterUs / 1000;
        answers.append(a);
        // Comes after the append, so that a slot finds the answer in the list.
        emit answered(r.path);
    }
}

} // namespace testsupport
