#pragma once

#include "logthrottle.h"
#include "qtlockedfile.h"

#include <QObject>
#include <QString>

#include <functional>
#include <list>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QTimer;

// The single-instance channel of one executable in one login session: a lock
// file decides which process is the running instance, and that instance
// listens on a local socket for messages of later starts. Both live in the
// user's private runtime folder, and only processes of the same user are
// heard.
//
// A message travels as a 32-bit big-endian byte count followed by that many
// bytes of UTF-8; the receiver answers "ack" once the whole message is in.
class QtLocalPeer : public QObject
{
    Q_OBJECT

public:
    // The longest message accepted (the only one sent is 14 bytes).
    static constexpr int MaxMessageBytes = 4096;
    // Connections read at the same time, so that senders cannot use up the
    // process's file descriptors. A further connection is still accepted at
    // once: the oldest connection still without its whole message makes room
    // for it, so idle connections never keep a real sender out.
    static constexpr int MaxConnections = 4;
    // How long a new connection may take to bring its whole message (a real
    // sender writes it the moment it is connected).
    static constexpr int FirstFrameTimeoutMs = 2000;
    // How often the running instance checks that it still listens, and
    // listens again when not (an accept() that fails for lack of file
    // descriptors closes the server, and so does a removed socket file).
    static constexpr int RelistenIntervalMs = 500;

    // What the bytes received so far on a connection hold.
    struct Frame
    {
        enum Status { Incomplete, Refused, Complete };
        Status status = Incomplete;
        qint64 length = -1; // the body length, once the header is in
        QString message;    // when Complete
    };
    // Reads one frame from the start of bytes; bytes after it are ignored.
    static Frame readFrame(const QByteArray &bytes);

    // An empty `appId` stands for the running executable's path.
    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());

    // True when another process holds the instance lock. The first call that
    // finds no other makes this process the running instance (it takes the
    // lock for good and starts listening) and answers false.
    bool instanceRunning();

    // Sends a message to the running instance; true only when it answered "ack".
    bool sendMessage(const QString &message, int timeout);

    QString applicationId() const { return m_id; }
    // "qtsingleapp-<prefix>-<checksum>[-<session>]"
    QString socketName() const { return m_socketName; }
    // Full paths of the listening socket and of the lock file.
    QString serverPath() const { return m_serverPath; }
    QString lockFilePath() const;

    // How long a sender may take for one whole message, and how long its body
    // may stall, before the connection is dropped without "ack".
    void setReceiveTimeouts(int overallMs, int stallMs);

    static QString socketNameFor(const QString &appId, std::optional<quint32> session);

signals:
    void messageReceived(const QString &message);

protected slots:
    void receiveConnection();

private:
    void handleConnection(QLocalSocket *socket);
    bool listen();
    void keepListening();
    void connectionEnded(QLocalSocket *socket);

    QString m_id;
    QString m_socketName;
    QString m_serverPath;
    QLocalServer *m_server = nullptr;
    QTimer *m_relisten = nullptr;
    // The connections being read now, oldest first, each with what drops it.
    std::list<std::pair<QLocalSocket *, std::function<void()>>> m_active;
    QtLP_Private::QtLockedFile m_lockFile;
    int m_overallTimeoutMs = FirstFrameTimeoutMs;
    int m_stallTimeoutMs = 2000;
    LogThrottle m_failureLog;
};
