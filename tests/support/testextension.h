#pragma once

// A stand-in for the file-manager extension: it listens on the link's local
// socket, records what the client sends (root lists, path answers with the
// time they took) and asks and commands through the real protocol.

#include "shellnet.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QLocalServer;

namespace Filesocket {
class Peer;
}

namespace testsupport {

class TestExtension : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        QString path;
        shellext::net::PathState state = shellext::net::NoState;
        qint64 afterMs = -1; // since the path was last asked
        qint64 afterUs = -1;
    };

    // Listens at "<dir>/yshxt-0956579513.p".
    explicit TestExtension(const QString &dir, QObject *parent = nullptr);
    ~TestExtension() override;

    bool isListening() const;
    bool isConnected() const { return m_writer != nullptr; }
    int connections() const { return m_connections; }

    // Asks and commands; false when no client is connected.
    bool query(const QString &path, shellext::net::QueryType type);
    bool command(const QString &verb, const QString &path);
    // Sends one packet with this payload as it stands.
    bool sendRaw(const QByteArray &bytes);

    QList<Answer> answers;
    QList<shellext::net::RootList> rootLists;
    QList<qint64> rootListTimes; // ms since the extension started
    QElapsedTimer clock;

    QList<Answer> answersFor(const QString &path) const;

signals:
    void answered(QString path);

private:
    void accept();
    void message(const shellext::net::Message &m);

    QLocalServer *m_server = nullptr;
    Filesocket::Peer *m_peer = nullptr;
    shellext::net::ReadWriter *m_writer = nullptr;
    QHash<QString, qint64> m_askedAt;
    int m_connections = 0;
};

} // namespace testsupport
