#pragma once

// The listening end of the file-manager link. It listens in the user's
// private runtime folder, serves one client at a time, and only a process of
// this user: another user's connection, and any further connection while a
// client is served, is closed at once.

#include "filesocket.h"

#include <QObject>
#include <QString>

class QLocalServer;

namespace Filesocket {

class Server : public QObject
{
    Q_OBJECT

public:
    enum StartResult { Listening, InUse, Failed };

    Server(const filesocket_address &address, int debug, QObject *parent = nullptr);
    ~Server() override;

    // Listens at the address. A socket file that nobody answers on (left by
    // a process that ended without closing it) is removed and its name
    // taken; a name with a live listener behind it is InUse and left alone.
    StartResult start();
    bool isListening() const;
    QString lastError() const { return m_lastError; }
    QString name() const { return m_address.name; }
    Peer *peer() const { return m_peer; }
    // Refused connections so far (another user, or a client already served).
    int refused() const { return m_refused; }

signals:
    void connected(Filesocket::Peer *peer);
    void disconnected(Filesocket::Peer *peer);
    void refusedConnection();

private slots:
    void newConnection();
    void peerDisconnected();

private:
    bool listen();

    filesocket_address m_address;
    QString m_lastError;
    QLocalServer *m_server = nullptr;
    Peer *m_peer = nullptr;
    int m_debug = 0;
    int m_refused = 0;
};

} // namespace Filesocket

namespace shellext {

// The folder the link's socket lies in: $XDG_RUNTIME_DIR, or for tests
// YELVO_OVERLAY_SOCKET_DIR; either only when it is a folder of this user
// that nobody else may enter. Empty, with the reason, otherwise.
QString socket_folder(QString *why);

} // namespace shellext
