#pragma once

// The packet framing of the link between the client and the file-manager
// extension. The extension listens on a local socket; the client connects.
// A packet is a 16-byte big-endian header (64-bit magic, 32-bit version 1,
// 32-bit payload length) followed by the payload, one serialised message.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QLocalSocket;

// The socket's address: "<dir>/<base>-0956579513.p" and the folder it lies in.
struct filesocket_address
{
    filesocket_address() = default;
    filesocket_address(const QString &dir, const QString &base);

    // An address whose full name is given as it stands.
    static filesocket_address fromName(const QString &name, const QString &dir);

    QString name;
    QString dir;
};

// True when the folder is named and exists. Nothing is created.
bool filesocket_address_valid(const filesocket_address &address);

namespace Filesocket {

constexpr quint64 Magic = 0xf5aca7b12ffb851dULL;
constexpr qint32 Version = 1;
constexpr int HeaderSize = 16;
// The messages are tiny: a packet that announces more drops the connection.
constexpr qint32 MaxPayload = 1 << 20;
// How much one read takes from the socket, so that the receive buffer holds
// at most one partial packet and one read.
constexpr qint64 ReadChunk = 64 * 1024;
// A peer that does not read what it is sent is not read from either while
// more than this waits to go out; reading goes on once half of it has gone.
constexpr qint64 MaxUnsent = 1024 * 1024;

// The packet of one payload: header and payload.
QByteArray packet(const QByteArray &payload);

// The user id of the process at the other end of a connected local socket
// (SO_PEERCRED); -1 when it cannot be read.
qint64 peer_uid(const QLocalSocket *socket);

// Cuts a byte stream into payloads. Bytes of a header with a wrong magic or
// version are discarded with everything buffered behind them; the stream goes
// on with the next bytes that arrive. A payload length below zero or above
// MaxPayload is a broken stream: feed answers false and must not be called
// again.
class PacketCutter
{
public:
    using Sink = std::function<void(QByteArray &payload)>;

    bool feed(const QByteArray &bytes, const Sink &sink);
    int buffered() const { return m_buffer.size(); }
    qint32 expectedLength() const { return m_expected; }
    // Set when the last feed discarded bytes for a wrong magic or version.
    bool discarded() const { return m_discarded; }

private:
    QByteArray m_buffer;
    qint32 m_expected = -1; // -1: a header is awaited
    bool m_discarded = false;
};

// One end of a connection: connects to the listening end (client side) or
// adopts an accepted connection (extension side), cuts the incoming stream
// into payloads and writes packets, keeping what the socket did not accept.
class Peer : public QObject
{
    Q_OBJECT

public:
    explicit Peer(bool trace = false);
    Peer(QLocalSocket *accepted, bool trace = false);
    ~Peer() override;

    // Connects to the listening end, blocking up to 2000 ms. The listening
    // end must run as the same user as this process: another user's listener
    // is disconnected before anything is sent.
    bool connect(const filesocket_address &address);
    // Closes the connection quietly (no peerDisconnected); false without a socket.
    bool disconnect();
    // Sends one packet: the payload's length, or -9 without a socket.
    qint32 write(const QByteArray &payload);

    QString lastError() const { return m_lastError; }
    QString id() const { return m_id; }
    bool hasSocket() const { return m_socket != nullptr; }
    int pendingBytes() const { return m_pendingBytes.size(); }
    // What waits to go out, in this peer and in the socket.
    qint64 unsentBytes() const;
    // Reading stopped because the other end does not read.
    bool readingPaused() const { return m_readingPaused; }

signals:
    void newData(QByteArray &data);
    void peerDisconnected();

private slots:
    void readyRead();
    void socketDisconnected();
    void bytesWritten();

private:
    void attach(QLocalSocket *socket);
    // Writes straight to the connected socket without waiting; the bytes
    // the system took (0 when it took none or there is no connection).
    qint64 sendNow(const QByteArray &bytes);
    void drop(const QString &why);

    PacketCutter m_cutter;
    QByteArray m_pendingBytes;
    QString m_lastError;
    QString m_id;
    bool m_trace = false;
    bool m_readingPaused = false;
    QLocalSocket *m_socket = nullptr;
};

} // namespace Filesocket
