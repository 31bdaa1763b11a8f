/*
 * Builds packets from payloads, cuts a received byte stream back into payloads, and runs both
 * directions over one local socket that a Peer owns. Incoming bytes go from the socket through
 * Peer::readyRead into the PacketCutter, whose sink emits newData for each complete payload.
 * Outgoing payloads are framed by packet() and go straight to the system if nothing is queued,
 * otherwise through the socket's buffer and m_pendingBytes. The two directions are coupled: too
 * many unsent bytes pause reading until bytesWritten sees the backlog shrink. A null m_socket
 * means no connection, and the methods test it again after calls that can close the connection.
 */
#include "filesocket.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const AddressSuffix = "-0956579513.p";

} // namespace

filesocket_address::filesocket_address(const QString &dir, const QString &base)
    : name(dir + QLatin1Char('/') + base + QLatin1String(AddressSuffix)), dir(dir)
{
}

filesocket_address filesocket_address::fromName(const QString &name, const QString &dir)
{
    filesocket_address address;
    address.name = name;
    address.dir = dir;
    return address;
}

bool filesocket_address_valid(const filesocket_address &address)
{
    // Only the folder is tested, not the name: whether somebody listens there shows when
    // connecting.
    return !address.dir.isEmpty() && QFileInfo(address.dir).isDir();
}

namespace Filesocket {

// QDataStream writes big-endian by default and adds nothing around plain integers, so the header
// is 8 + 4 + 4 = 16 bytes. A 5-byte payload gives a packet of 21 bytes. A payload above MaxPayload
// would be refused by PacketCutter::feed at the receiving end.
QByteArray packet(const QByteArray &payload)
{
    QByteArray out;
    out.reserve(HeaderSize + payload.size());
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << qint64(Magic) << qint32(Version) << qint32(payload.size());
    out.append(payload);
    return out;
}

qint64 peer_uid(const QLocalSocket *socket)
{
    if (!socket)
        return -1;
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return -1;
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    // The call writes the filled length back into size; a different length means that cred does
    // not hold the expected structure.
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred))
        return -1;
    return qint64(cred.uid);
}

// Alternates between two states: m_expected is -1 while a header is awaited, otherwise the length
// of the payload being gathered. The loop is needed because one read may hold several packets or a
// fraction of one. If a 21-byte packet arrives as 10 and 11 bytes, the first call keeps 10 and
// returns; the second reads the header, sets m_expected to 5 and delivers the payload.
bool PacketCutter::feed(const QByteArray &bytes, const Sink &sink)
{
    m_discarded = false;
    m_buffer.append(bytes);
    for (;;) {
        if (m_expected < 0) {
            if (m_buffer.size() < HeaderSize)
                return true;
            QDataStream stream(m_buffer.left(HeaderSize));
            qint64 magic = 0;
            qint32 version = 0;
            qint32 length = 0;
            stream >> magic >> version >> length;
            if (quint64(magic) != Magic || version != Version) {
                // Not a packet start: nothing buffered can be trusted.
                m_buffer.clear();
                m_discarded = true;
                return true;
            }
            // Checked before any of the payload is gathered, which bounds the buffer. A negative
            // length must not get through either, as -1 in m_expected would read as "header
            // awaited". 1048576 still passes, 1048577 does not.
            if (length < 0 || length > MaxPayload) {
                m_buffer.clear();
                return false;
            }
            m_expected = length;
            m_buffer.remove(0, HeaderSize);
        }
        // A length of 0 passes here at once and gives the sink an empty payload.
        if (m_buffer.size() < m_expected)
            return true;
        QByteArray payload = m_buffer.left(m_expected);
        m_buffer.remove(0, m_expected);
        // The packet is taken out and the state reset before the sink runs, so the cutter is
        // already consistent if the receiver's code leads back into it.
        m_expected = -1;
        sink(payload);
    }
}

Peer::Peer(bool trace) : m_trace(trace)
{
}

Peer::Peer(QLocalSocket *accepted, bool trace) : m_trace(trace)
{
    // The socket must not be null, and from here on it belongs to this Peer.
    attach(accepted);
}

Peer::~Peer()
{
    if (m_socket) {
        // deleteLater lets the socket outlive this object for a while, so its signals are cut
        // first.
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->deleteLater();
    }
}

void Peer::attach(QLocalSocket *socket)
{
    m_socket = socket;
    // Qt keeps no more than this of what arrives: the rest waits in the
    // system's buffer, and the sender with it, while reading is paused.
    socket->setReadBufferSize(4 * ReadChunk);
    QObject::connect(socket, &QLocalSocket::readyRead, this, &Peer::readyRead);
    QObject::connect(socket, &QLocalSocket::bytesWritten, this, &Peer::bytesWritten);
    QObject::connect(socket, &QLocalSocket::disconnected, this, &Peer::socketDisconnected);
    // The text stays after the socket is gone, so that later trace lines still name the
    // connection.
    m_id = QString::asprintf("%p", static_cast<void *>(socket));
}

bool Peer::connect(const filesocket_address &address)
{
    if (!filesocket_address_valid(address)) {
        m_lastError = QStringLiteral("Invalid addr");
        return false;
    }
    if (m_socket) {
        m_lastError = QStringLiteral("Already a socket");
        return false;
    }
    auto *socket = new QLocalSocket;
    QElapsedTimer timer;
    timer.start();
    socket->connectToServer(address.name, QIODevice::ReadWrite);
    if (!socket->waitForConnected(2000)) {
        // The first arg() fills the lowest-numbered place, so the error text lands after the colon
        // and the elapsed time in the brackets.
        m_lastError = QStringLiteral("Could not connect (%2ms): %1").arg(socket->errorString()).arg(timer.elapsed());
        socket->deleteLater();
        return false;
    }
    // Whoever listens here receives the account name and the backed-up
    // folders and may send commands: only a listener of this user will do.
    const qint64 uid = peer_uid(socket);
    // A failed lookup gives -1, which no user id widened to 64 bits equals, so an unknown owner is
    // refused too.
    if (uid != qint64(::geteuid())) {
        m_lastError = QStringLiteral("Refused a listener of another user (uid %1)").arg(uid);
        socket->abort();
        socket->deleteLater();
        return false;
    }
    // Attached last: until here no slot is connected and m_socket is null, so after a failure
    // connect() can be called again.
    attach(socket);
    m_lastError.clear();
    return true;
}

bool Peer::disconnect()
{
    if (!m_socket)
        return false;
    // Cut before closing: disconnected may be emitted within the calls below, and
    // socketDisconnected would then clear m_socket under them and announce the loss.
    QObject::disconnect(m_socket, &QLocalSocket::disconnected, this, &Peer::socketDisconnected);
    QObject::disconnect(m_socket, &QLocalSocket::readyRead, this, &Peer::readyRead);
    m_socket->disconnectFromServer();
    // Closing may have to wait for bytes still in the socket's buffer; this gives them up to 2000
    // ms.
    if (m_socket->state() != QLocalSocket::UnconnectedState)
        m_socket->waitForDisconnected(2000);
    m_socket->deleteLater();
    m_socket = nullptr;
    return true;
}

// The returned length means that the packet was accepted, not that it was delivered. For a 5-byte
// payload the packet has 21 bytes; if the system takes 8, the other 13 go to the socket's buffer,
// and what that refuses goes to m_pendingBytes. The result is 5 in each case.
qint32 Peer::write(const QByteArray &payload)
{
    if (!m_socket)
        return -9;
    const QByteArray bytes = packet(payload);
    if (m_pendingBytes.isEmpty()) {
        // Sent at once while nothing waits before it: an answer goes out on
        // the thread that made it, without a turn of its event loop to
        // flush the socket's buffer. What the system does not take at once
        // waits in the socket's buffer, behind which everything else queues.
        qint64 sent = 0;
        // Going past a buffer that still holds bytes would put this packet in the middle of an
        // older one and break the framing.
        if (m_socket->bytesToWrite() == 0)
            sent = sendNow(bytes);
        if (sent == bytes.size()) {
            if (m_trace)
                qDebug() << "Peer  [" << m_id << "] sent             bytes [" << sent << "]";
            return payload.size();
        }
        const QByteArray rest = sent > 0 ? bytes.mid(int(sent)) : bytes;
        const qint64 taken = m_socket->write(rest);
        if (taken < 0)
            m_pendingBytes = rest;
        else if (taken < rest.size())
            m_pendingBytes = rest.mid(int(taken));
        const qint64 written = taken < 0 ? sent : sent + taken;
        if (m_trace) {
            if (written == bytes.size())
                qDebug() << "Peer  [" << m_id << "] wrote            bytes [" << written << "]";
            else
                qDebug() << "Peer  [" << m_id << "] write fail       bytes [" << written << "] expected ["
                         << bytes.size() << "]";
        }
    } else {
        // Older bytes must leave first, so the packet joins the end and the whole backlog is
        // offered again. On 0 or -1 it all stays for the next write().
        m_pendingBytes.append(bytes);
        const qint64 written = m_socket->write(m_pendingBytes);
        const int size = m_pendingBytes.size();
        if (written > 0)
            m_pendingBytes.remove(0, int(written));
        if (m_trace) {
            if (written == size)
                qDebug() << "Peer  [" << m_id << "] rewrote         bytes [" << written << "]";
            else
                qDebug() << "Peer  [" << m_id << "] rewrite fail    bytes [" << written << "] expected [" << size
                         << "]";
        }
    }
    return payload.size();
}

qint64 Peer::sendNow(const QByteArray &bytes)
{
    const qintptr fd = m_socket->socketDescriptor();
    if (fd < 0 || m_socket->state() != QLocalSocket::ConnectedState)
        return 0;
    for (;;) {
        // MSG_DONTWAIT keeps a full socket from blocking the thread; MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE, which by default ends the process.
        const ssize_t n = ::send(int(fd), bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return qint64(n);
        if (errno != EINTR)
            return 0; // full or broken: the socket's own write finds out which
    }
}

qint64 Peer::unsentBytes() const
{
    return m_pendingBytes.size() + (m_socket ? m_socket->bytesToWrite() : 0);
}

// Reading pauses above 1048576 unsent bytes and resumes at 524288 or fewer; the gap keeps it from
// switching on and off with each small write.
void Peer::bytesWritten()
{
    if (!m_readingPaused || unsentBytes() > MaxUnsent / 2)
        return;
    m_readingPaused = false;
    if (m_trace)
        qDebug() << "Peer  [" << m_id << "] reading again";
    // Bytes that already wait in the socket may raise no new signal, so reading is restarted by
    // hand. Queued, it runs after the socket has finished its own write handling.
    QMetaObject::invokeMethod(this, &Peer::readyRead, Qt::QueuedConnection);
}

void Peer::readyRead()
{
    const PacketCutter::Sink sink = [this](QByteArray &payload) {
        if (m_trace)
            qDebug() << "Peer  [" << m_id << "] parse packet     bytes [" << payload.size() << "]";
        emit newData(payload);
    };
    // A receiver may close the connection while a payload is handled.
    while (m_socket && m_socket->bytesAvailable() > 0) {
        // Tested before each chunk, because receivers of newData may answer at once and so add to
        // the backlog during this loop.
        if (unsentBytes() > MaxUnsent) {
            m_readingPaused = true;
            if (m_trace)
                qDebug() << "Peer  [" << m_id << "] the other end does not read: reading paused";
            return;
        }
        const QByteArray chunk = m_socket->read(ReadChunk);
        if (chunk.isEmpty())
            break;
        if (m_trace)
            qDebug() << "Peer  [" << m_id << "] bytes arrived    buffer at [" << m_cutter.buffered() + chunk.size()
                     << "]";
        if (!m_cutter.feed(chunk, sink)) {
            drop(QStringLiteral("invalid packet length"));
            return;
        }
        if (m_trace && m_cutter.discarded())
            qDebug() << "Peer  [" << m_id << "] invalid protocol, buffer discarded";
    }
}

void Peer::drop(const QString &why)
{
    qDebug() << "Peer  [" << m_id << "] dropping the connection:" << why;
    if (!m_socket)
        return;
    m_socket->abort(); // disconnected() follows, and with it peerDisconnected
    // Covers an abort() that emitted nothing. If the slot has already run, m_socket is null, so
    // peerDisconnected is emitted once either way.
    if (m_socket)
        socketDisconnected();
}

void Peer::socketDisconnected()
{
    if (!m_socket)
        return;
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_socket->deleteLater();
    // Cleared before the signal, so a receiver sees hasSocket() as false and may call connect()
    // again. The socket itself is deleted later, since this slot usually runs inside one of its
    // signals.
    m_socket = nullptr;
    if (m_trace)
        qDebug() << "Peer  [" << m_id << "] Socket disconnected";
    emit peerDisconnected();
}

} // namespace Filesocket
