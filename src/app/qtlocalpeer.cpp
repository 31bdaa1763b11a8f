#include "qtlocalpeer.h"

#include "clock.h"
#include "runtimedirs.h"
#include "sessioninfo.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <memory>

namespace {

const char kAck[] = "ack";

} // namespace

QString QtLocalPeer::socketNameFor(const QString &appId, std::optional<quint32> session)
{
    QString prefix = appId.section(QLatin1Char('/'), -1);
    QString letters;
    for (const QChar c : prefix) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            letters += c;
    }
    letters.truncate(6);
    const QByteArray idBytes = appId.toUtf8();
    const quint16 checksum = qChecksum(idBytes.constData(), static_cast<uint>(idBytes.size()));
    QString name = QStringLiteral("qtsingleapp-") + letters + QLatin1Char('-') + QString::number(checksum, 16);
    if (session)
        name += QLatin1Char('-') + QString::number(*session, 16);
    return name;
}

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId) : QObject(parent), m_id(appId)
{
    if (m_id.isEmpty())
        m_id = QCoreApplication::applicationFilePath().toLower();
    m_socketName = socketNameFor(m_id, platform::session_id());

    const QString folder = platform::private_runtime_dir();
    if (!folder.isEmpty()) {
        m_serverPath = folder + QLatin1Char('/') + m_socketName;
        m_lockFile.setFileName(lockFilePath());
        m_lockFile.open(QIODevice::ReadWrite);
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Connections not taken yet wait in the system's backlog, not in
    // descriptors of ours; each one taken is read at once (receiveConnection).
    m_server->setMaxPendingConnections(1);
    m_relisten = new QTimer(this);
    m_relisten->setInterval(RelistenIntervalMs);
    connect(m_relisten, &QTimer::timeout, this, &QtLocalPeer::keepListening);
}

QtLocalPeer::Frame QtLocalPeer::readFrame(const QByteArray &bytes)
{
    Frame frame;
    if (bytes.size() < 4)
        return frame;
    const qint32 length = qFromBigEndian<qint32>(bytes.constData());
    if (length < 0 || length > MaxMessageBytes) {
        frame.status = Frame::Refused;
        return frame;
    }
    frame.length = length;
    if (bytes.size() - 4 < length)
        return frame;
    frame.status = Frame::Complete;
    frame.message = QString::fromUtf8(bytes.constData() + 4, length);
    return frame;
}

bool QtLocalPeer::listen()
{
    bool listening = m_server->listen(m_serverPath);
    if (!listening && m_server->serverError() == QAbstractSocket::AddressInUseError) {
        // We hold the lock, so a socket file left behind can only be a dead instance's.
        QLocalServer::removeServer(m_serverPath);
        listening = m_server->listen(m_serverPath);
    }
    return listening;
}

void QtLocalPeer::keepListening()
{
    // After a failed accept() the server still counts itself as listening,
    // but it has closed its socket and removed the socket file (asking for
    // its descriptor then crashes); the file is what tells.
    if (m_server->isListening() && QFileInfo::exists(m_serverPath))
        return;
    m_server->close();
    if (listen())
        qWarning("QtLocalPeer: listening again on the local socket");
}

QString QtLocalPeer::lockFilePath() const
{
    return m_serverPath.isEmpty() ? QString() : m_serverPath + QStringLiteral("-lockfile");
}

void QtLocalPeer::setReceiveTimeouts(int overallMs, int stallMs)
{
    m_overallTimeoutMs = overallMs;
    m_stallTimeoutMs = stallMs;
}

bool QtLocalPeer::instanceRunning()
{
    if (m_lockFile.isLocked())
        return false;
    if (!m_lockFile.lock(QtLP_Private::QtLockedFile::WriteLock, false))
        return true;

    if (!listen())
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s", qPrintable(m_server->errorString()));
    connect(m_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection, Qt::UniqueConnection);
    // The server closes itself when accept() fails (no descriptors left) and
    // says nothing; from now on it is checked and brought back.
    if (!m_serverPath.isEmpty())
        m_relisten->start();
    return false;
}

bool QtLocalPeer::sendMessage(const QString &message, int timeout)
{
    if (!instanceRunning())
        return false;

    QLocalSocket socket;
    bool connected = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(m_serverPath);
        connected = socket.waitForConnected(timeout / 2);
        if (connected || attempt > 0)
            break;
        QThread::msleep(unsigned(yclock::realMs(250)));
    }
    if (!connected)
        return false;

    const QByteArray body = message.toUtf8();
    QDataStream stream(&socket);
    stream.writeBytes(body.constData(), static_cast<uint>(body.size()));
    bool ok = socket.waitForBytesWritten(timeout);
    ok &= socket.waitForReadyRead(timeout);
    ok &= socket.read(qstrlen(kAck)) == kAck;
    return ok;
}

void QtLocalPeer::receiveConnection()
{
    for (;;) {
        QLocalSocket *socket = m_server->nextPendingConnection();
        if (!socket)
            return;
        const std::optional<uint> peer = platform::peer_user_id(socket->socketDescriptor());
        if (!peer || *peer != platform::current_user_id()) {
            if (int heldBack = 0; m_failureLog.pass(&heldBack))
                qWarning("QtLocalPeer: refused a connection from another user (%d more not logged)", heldBack);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Full: the connection that has waited longest without its whole
        // message makes room (it has had more time than a sender needs).
        if (int(m_active.size()) >= MaxConnections) {
            const std::function<void()> drop = m_active.front().second;
            drop();
        }
        handleConnection(socket);
    }
}

void QtLocalPeer::connectionEnded(QLocalSocket *socket)
{
    m_active.remove_if([socket](const auto &entry) { return entry.first == socket; });
}

// Reads one message without blocking the thread: the socket's signals drive
// the reading, and two timers (children of the socket) bound how long a
// sender may take as a whole and how long its body may stall.
void QtLocalPeer::handleConnection(QLocalSocket *socket)
{
    struct Reception
    {
        QByteArray buffer;
        qint64 expected = -1; // body length, once the header is in
        bool finished = false;
        QTimer *overall = nullptr;
        QTimer *stall = nullptr;
    };
    auto state = std::make_shared<Reception>();
    state->overall = new QTimer(socket);
    state->overall->setSingleShot(true);
    state->stall = new QTimer(socket);
    state->stall->setSingleShot(true);
    yclock::setInterval(state->stall, m_stallTimeoutMs);

    const QString name = m_socketName;
    // Ends the reception: no signal of the socket reaches us any more, so
    // nothing below can run twice, even when the sender hangs up while the
    // answer is being written.
    auto detach = [socket, state]() {
        state->finished = true;
        state->overall->stop();
        state->stall->stop();
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
    };
    auto finish = [this, socket, detach]() {
        detach();
        socket->abort();
        socket->deleteLater();
        connectionEnded(socket);
    };
    auto fail = [this, finish](const QString &reason) {
        // Anyone on the machine can open connections that fail: the line is rate-limited.
        if (int heldBack = 0; m_failureLog.pass(&heldBack)) {
            qWarning("QtLocalPeer: Message reception failed %s (%d more failures not logged)", qPrintable(reason),
                     heldBack);
        }
        finish();
    };
    auto consume = [this, state, socket, detach, finish, fail]() {
        if (state->finished)
            return;
        // A frame is at most 4 + MaxMessageBytes long; more is never kept.
        state->buffer += socket->read(4 + MaxMessageBytes - state->buffer.size());
        const Frame frame = readFrame(state->buffer);
        if (frame.status == Frame::Refused) {
            fail(QStringLiteral("(message length %1 refused)").arg(qFromBigEndian<qint32>(state->buffer.constData())));
            return;
        }
        state->expected = frame.length;
        if (frame.status == Frame::Incomplete) {
            if (frame.length >= 0)
                state->stall->start();
            return;
        }
        const QString message = frame.message;
        detach();
        socket->write(kAck, qstrlen(kAck));
        socket->waitForBytesWritten(1000);
        finish();
        emit messageReceived(message);
    };

    m_active.emplace_back(socket, [fail]() { fail(QStringLiteral("(dropped for a newer connection)")); });
    connect(socket, &QLocalSocket::readyRead, this, consume);
    connect(socket, &QLocalSocket::disconnected, this, [state, consume, fail, finish, name]() {
        if (state->finished)
            return;
        consume(); // whatever arrived just before the end
        if (state->finished)
            return;
        if (state->expected < 0) {
            qDebug() << "Pipe" << name << "closed unexpectedly";
            finish();
        } else {
            fail(QStringLiteral("(sender left before the whole message arrived)"));
        }
    });
    connect(state->overall, &QTimer::timeout, this, [fail]() { fail(QStringLiteral("(no whole message in time)")); });
    connect(state->stall, &QTimer::timeout, this, [fail]() { fail(QStringLiteral("(message body stopped arriving)")); });
    yclock::start(state->overall, m_overallTimeoutMs);
    consume();
}
