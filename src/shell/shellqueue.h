#pragma once

// The client end of one connection to the file-manager extension. Every path
// query that arrives becomes a pending request that the owner answers; a
// request that waits longer than 200 ms is answered Working, so that the
// file manager never waits long for an overlay. Menu commands are passed on
// as a signal; root lists go out through it.

#include "clock.h"
#include "shellnet.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;

namespace Filesocket {
class Peer;
}

namespace shellext {

// One pending path query.
struct request
{
    QString path;
    net::PathState state = net::NoState;
    yclock::Stopwatch started;
    qint32 answerTime = 200;
    qint32 sync = 0; // 1: a path of the sync folder, 0: of a backed-up folder
};

class shell;

// Receives the decoded messages of its shell.
class shell_p : public QObject
{
    Q_OBJECT

public:
    explicit shell_p(shell *owner);

public slots:
    void message(shellext::net::Message msg);

private:
    shell *m_shell;
};

class shell : public QObject
{
    Q_OBJECT

public:
    static constexpr int TickMs = 25;
    // Queries waiting for an answer at most; beyond them a query is answered
    // Working at once, without asking anyone.
    static constexpr int MaxPending = 1000;

    explicit shell(QObject *parent = nullptr);
    ~shell() override;

    // Connects to the extension's socket, blocking up to 2000 ms.
    bool connect(const QString &socketName, const QString &socketDir);
    // Closes the connection quietly; always false.
    bool disconnect();
    bool isConnected() const { return m_peer != nullptr; }

    int pendingCount() const { return m_pending.size(); }
    // What waits to go out to the extension, and whether reading from it
    // stopped because it does not read.
    qint64 unsentBytes() const;
    bool readingPaused() const;

signals:
    void disconected();
    void command(QString path, QString verb);
    void pathRequest(shellext::request *request);

public slots:
    void pathResponse(QString path, shellext::net::PathState state);
    void rootList(shellext::net::RootList rootlist);
    void shell_disconnected();
    void timeout();

private:
    friend class shell_p;
    void query(const net::PathQuery &query);

    net::ReadWriter *m_writer = nullptr;
    Filesocket::Peer *m_peer = nullptr;
    QString m_serverName;
    QString m_serverDir;
    QList<request *> m_pending;
    QHash<QString, request *> m_pendingByPath;
    QTimer *m_timer = nullptr;
    shell_p *m_p = nullptr;
};

} // namespace shellext
