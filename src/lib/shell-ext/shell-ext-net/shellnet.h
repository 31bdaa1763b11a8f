#pragma once

// The messages of the link between the client and the file-manager extension
// in memory, their reader and their writer. A ReadWriter sits on one
// connected Filesocket::Peer: it decodes every payload into a Message and
// sends what its API is asked to through the Peer.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>

namespace Filesocket {
class Peer;
}

namespace semessage {
class Message;
}

namespace shellext {
namespace net {

// The state of a path. 1 to 4 are the wire's values; NoState goes out as Working.
enum PathState { NoState = 0, Updated = 1, Working = 2, Excluded = 3, ErrorState = 4 };

// On the wire Backup is 1 and Sync 2.
enum QueryType { BackupQuery = 0, SyncQuery = 1 };

// On the wire Excluded and Sync swap their numbers: Mountpoint 1, Sync 2,
// Excluded 3, Shared 4.
enum RootType { MountpointRoot = 1, ExcludedRoot = 2, SyncRoot = 3, SharedRoot = 4 };

// The result of a send, and what a failed read or a lost connection reports.
struct Error
{
    enum Code { NoError = 0, Failed = 6, EmptyMessage = 7, Disabled = 8 };
    qint32 code = NoError;
    QString text;
};

// The protocol's decoder limits: no message is near these.
constexpr int MaxMessageBytes = 1 << 20;
constexpr int MaxMessageDepth = 100;

struct PathQuery
{
    QString path;
    QueryType type = BackupQuery;
};

struct PathQueryResponse
{
    QString path;
    PathState state = NoState;
};

struct RootEntry
{
    RootType type = RootType(0);
    QString path;
    QList<QPair<QString, QString>> members; // (name, member type)
};

struct RootList
{
    QString language;
    QString username;
    QList<RootEntry> roots;
};

struct Command
{
    QString path;
    QString command;
};

// One decoded message. Copies share their payload.
class Message
{
public:
    enum Kind { Nothing = 0, Ping = 1, Pong = 2, Query = 3, Response = 4, Roots = 5, CommandKind = 6, ErrorKind = 7 };

    qint32 kind = Nothing;

    PathQuery pathQuery() const;
    PathQueryResponse pathQueryResponse() const;
    RootList rootList() const;
    Command command() const;
    QString errorText() const;

    static Message fromProto(const semessage::Message &message);
    // Decodes one payload: code 0 and the message, or code 6 "parse error"
    // (not a valid, complete encoding within the limits) or "protocol mismatch".
    static Message decode(const QByteArray &payload, Error *error);

private:
    std::shared_ptr<const PathQuery> m_pathQuery;
    std::shared_ptr<const PathQueryResponse> m_pathQueryResponse;
    std::shared_ptr<const RootList> m_rootList;
    std::shared_ptr<const Command> m_command;
    std::shared_ptr<const QString> m_errorText;
};

// The operations a side sends.
class API
{
public:
    virtual ~API() = default;

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    virtual Error pathQuery(const QString &path, QueryType type) = 0;
    virtual Error pathQueryResponse(const QString &path, PathState state) = 0;
    virtual Error rootList(const QString &language, const QString &username, const QList<RootEntry> &roots) = 0;
    virtual Error command(const QString &command, const QString &path) = 0;
    virtual Error pong() = 0;
    virtual Error ping() = 0;

private:
    bool m_enabled = false;
};

// Builds and serialises the messages; newData hands the bytes on and
// collects a failure in err (connected directly).
class Writer : public QObject, public API
{
    Q_OBJECT

public:
    explicit Writer(QObject *parent = nullptr) : QObject(parent) {}

    Error pathQuery(const QString &path, QueryType type) override;
    Error pathQueryResponse(const QString &path, PathState state) override;
    Error rootList(const QString &language, const QString &username, const QList<RootEntry> &roots) override;
    Error command(const QString &command, const QString &path) override;
    Error pong() override;
    Error ping() override;

    // The encodings the operations send (for tests and the fuzz target).
    static QByteArray encodePathQuery(const QString &path, QueryType type);
    static QByteArray encodePathQueryResponse(const QString &path, PathState state);
    static QByteArray encodeRootList(const QString &language, const QString &username, const QList<RootEntry> &roots);
    static QByteArray encodeCommand(const QString &command, const QString &path);
    static QByteArray encodePing();
    static QByteArray encodePong();

signals:
    void newData(QByteArray &data, shellext::net::Error *err);

private:
    Error send(const QByteArray &bytes);
};

// Reads and writes messages over one connected Peer, whose child it is.
class ReadWriter : public QObject
{
    Q_OBJECT

public:
    explicit ReadWriter(Filesocket::Peer *peer);
    ~ReadWriter() override;

    API *api() const { return m_writer; }

signals:
    void stopped(Filesocket::Peer *peer, shellext::net::Error err);
    void message(shellext::net::Message message);
    void error(shellext::net::Error err);

private slots:
    void readyRead(QByteArray &data);
    void disconnected();
    void readyWrite(QByteArray &data, shellext::net::Error *err);

private:
    Writer *m_writer = nullptr;
    Filesocket::Peer *m_peer = nullptr;
};

// Registers the types that cross threads in queued signals.
void register_meta_types();

} // namespace net
} // namespace shellext

Q_DECLARE_METATYPE(shellext::net::PathState)
Q_DECLARE_METATYPE(shellext::net::RootList)
Q_DECLARE_METATYPE(shellext::net::Message)
Q_DECLARE_METATYPE(shellext::net::Error)
