/*
 * Carries one copy request at a time through a dialogue with the helper over a ZeroMQ request
 * socket, on the thread the object lives in. startChecking stores the request and opens a socket,
 * startServiceDiscovery tries one port per call and queues itself again until the helper answers,
 * and startRequestPrivate sends the paths and reads the status words. Whichever step ends the run
 * calls finish, which releases the socket and emits the state. The steps share the request, socket
 * and port, so the next request has to wait for finished.
 */
#include "vssrequester.h"

#include "clock.h"
#include "logging.h"
#include "utils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <unistd.h>

#include <zmq.hpp>

namespace YVss {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("vssrequester");
    return l;
}

} // namespace

QString CopyRequest::description() const
{
    return QStringLiteral("VSS(id:%3)(attempts:%4)  %1 - %2").arg(source, format_size(size)).arg(id).arg(attempts);
}

void register_meta_types()
{
    // The static initialiser runs once even when several threads arrive together, so each
    // constructor that needs the types can call this.
    static const int once = [] {
        qRegisterMetaType<std::shared_ptr<YVss::CopyRequest>>("std::shared_ptr<YVss::CopyRequest>");
        qRegisterMetaType<Error>("Error");
        return 0;
    }();
    Q_UNUSED(once)
}

// Unless setListenerCheck replaces it, the check accepts a port only when its listeners all belong
// to the process's effective user.
Requester::Requester()
    : m_listenerCheck([](quint16 port) { return listenerBelongsTo(port, uint(geteuid())); })
{
    register_meta_types();
}

Requester::~Requester()
{
    // The socket must close before the context goes, because ending a ZeroMQ context blocks while
    // one of its sockets is open.
    closeSocket();
    m_context.reset();
}

QString Requester::endpoint() const
{
    return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port.load());
}

void Requester::setPortRange(int first, int last)
{
    m_firstPort = first;
    m_lastPort = last;
    m_port = first;
}

void Requester::setListenerCheck(std::function<bool(quint16)> check)
{
    m_listenerCheck = std::move(check);
}

void Requester::cancel()
{
    m_cancel = true;
}

// Polled by the waiting loops, since they block the thread's event loop. startChecking does not
// clear the cancel flag, so after cancel a later request ends with NoHelper.
bool Requester::stopping() const
{
    return m_cancel.load() || QThread::currentThread()->isInterruptionRequested();
}

void Requester::closeSocket()
{
    if (!m_socket)
        return;
    try {
        m_socket->close();
    } catch (const zmq::error_t &e) {
        YLOG_ERROR(logger(), "Closing the socket failed: %1", e.what());
    }
    m_socket.reset();
}

bool Requester::newSocket()
{
    // A request socket must receive a reply before it may send again, so one whose greeting went
    // unanswered is of no use for the next port and is replaced.
    closeSocket();
    try {
        if (!m_context)
            m_context = std::make_unique<zmq::context_t>(1);
        m_socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
        // Unsent messages are dropped on closing; otherwise ending the context could wait for a
        // port where nobody reads.
        m_socket->set(zmq::sockopt::linger, 0);
        return true;
    } catch (const zmq::error_t &e) {
        YLOG_ERROR(logger(), "Unable to create a socket: %1 (%2)", e.what(), e.num());
        m_socket.reset();
        return false;
    }
}

void Requester::finish(int state)
{
    m_state = state;
    closeSocket();
    m_context.reset();
    // The request is moved out before the signal, so a directly connected slot can start a new one
    // without it being cleared here, and a step still queued finds no request and returns.
    auto req = std::move(m_request);
    m_request.reset();
    emit finished(req, state);
}

void Requester::startChecking(std::shared_ptr<CopyRequest> req)
{
    m_request = std::move(req);
    m_tempLocation = m_request ? m_request->tempLocation : QString();
    m_sources = QStringList{m_request ? m_request->source : QString()};
    m_state = NoResult;
    m_context.reset();
    if (!m_request || !newSocket()) {
        finish(NoHelper);
        return;
    }
    QMetaObject::invokeMethod(this, "startServiceDiscovery", Qt::QueuedConnection);
}

void Requester::startServiceDiscovery()
{
    if (!m_request)
        return;
    if (stopping()) {
        finish(NoHelper);
        return;
    }
    // The port survives between requests: if the helper last answered on 44570, the next search
    // begins there and not at 44566.
    const int port = m_port;
    QList<QByteArray> reply;
    bool answered = false;
    // The owner is checked before connecting, so nothing is sent to a port that fails the check.
    if (!m_listenerCheck || !m_listenerCheck(quint16(port))) {
        YLOG_DEBUG(logger(), "No listener of ours on port %1", port);
    } else if (m_socket) {
        try {
            // The identity takes effect only for connections made after it is set.
            m_socket->set(zmq::sockopt::routing_id, zmq::const_buffer(Identity.constData(), size_t(Identity.size())));
            m_socket->connect(endpoint().toStdString());
            const auto sent = m_socket->send(zmq::const_buffer(Greeting.constData(), size_t(Greeting.size())),
                                             zmq::send_flags::dontwait);
            // How long the helper may take to answer is a limit on real work.
            QElapsedTimer watch;
            watch.start();
            const qint64 limit = yclock::limitMs(DiscoveryTimeoutMs);
            while (sent && !stopping()) {
                zmq::message_t part;
                // Receiving without blocking lets the loop notice a stop request or the time limit
                // between sleeps. ZeroMQ delivers a message's parts together, so after a part with
                // more to follow the next is read without a pause.
                if (m_socket->recv(part, zmq::recv_flags::dontwait)) {
                    reply.append(QByteArray(static_cast<const char *>(part.data()), int(part.size())));
                    if (part.more())
                        continue;
                    answered = true;
                    break;
                }
                if (watch.elapsed() > limit)
                    break;
                QThread::msleep(ulong(yclock::realMs(10)));
                QCoreApplication::processEvents();
            }
        } catch (const zmq::error_t &e) {
            YLOG_ERROR(logger(), "Discovery on port %1 failed: %2 (%3)", port, e.what(), e.num());
            answered = false;
        }
    }
    if (answered) {
        // The answer must be exactly one frame with the agreed text. The owner is checked again
        // because the listener may have changed during the wait. A wrong answer is logged and the
        // search moves on to the next port.
        if (reply.size() == 1 && reply.first() == Answer && m_listenerCheck(quint16(port))) {
            YLOG_TRACE(logger(), "Got VSS response on port %1", port);
            QMetaObject::invokeMethod(this, "startRequestPrivate", Qt::QueuedConnection);
            return;
        }
        YLOG_ERROR(logger(), "Got malformed or unknown response on port %1", port);
    }
    // The next port.
    m_port = port + 1;
    // After the last port, 44585 in the default range, the value 44586 ends the search; the port
    // goes back to the first one, so the next request searches the whole range.
    if (m_port > m_lastPort || stopping()) {
        m_port = m_firstPort.load();
        finish(NoHelper);
        return;
    }
    if (!newSocket()) {
        finish(NoHelper);
        return;
    }
    QMetaObject::invokeMethod(this, "startServiceDiscovery", Qt::QueuedConnection);
}

void Requester::startRequestPrivate()
{
    if (!m_request || !m_socket)
        return;
    // The socket that received the greeting's answer is used again: having had its reply, it may
    // send once more without a new connection.
    const QByteArray body = workBody(m_tempLocation, m_sources.value(0));
    int state = m_state;
    try {
        if (body.isEmpty()) {
            YLOG_ERROR(logger(), "Could not send work request body");
            finish(NotSent);
            return;
        }
        // Header and body form one two-part message, which the helper receives whole or not at
        // all. The body repeats the header as its first field.
        if (!m_socket->send(zmq::const_buffer(WorkHeader.constData(), size_t(WorkHeader.size())),
                            zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            YLOG_ERROR(logger(), "Could not send work request header");
            finish(NotSent);
            return;
        }
        if (!m_socket->send(zmq::const_buffer(body.constData(), size_t(body.size())), zmq::send_flags::dontwait)) {
            YLOG_ERROR(logger(), "Could not send work request body");
            finish(NotSent);
            return;
        }
    } catch (const zmq::error_t &e) {
        YLOG_ERROR(logger(), "Could not send work request: %1 (%2)", e.what(), e.num());
        finish(NotSent);
        return;
    }
    YLOG_TRACE(logger(), "Started request");
    QElapsedTimer watch;
    watch.start();
    const qint64 limit = yclock::limitMs(m_workTimeoutMs);
    try {
        for (;;) {
            zmq::message_t part;
            if (m_socket->recv(part, zmq::recv_flags::dontwait)) {
                const QByteArray frame(static_cast<const char *>(part.data()), int(part.size()));
                if (frame.isEmpty()) {
                    YLOG_ERROR(logger(), "Got empty response to work request");
                    state = BadAnswer;
                    break;
                }
                const StatusStep step = readStatusWord(frame);
                if (!step.error.isEmpty())
                    YLOG_ERROR(logger(), "%1", step.error);
                // Each word that carries a state replaces the one before, so the last such word of
                // the message decides, unless a frame is rejected.
                if (step.state >= 0)
                    state = step.state;
                if (!step.accepted) {
                    YLOG_TRACE(logger(), "Unable to update state after request response %1", QString::fromUtf8(frame));
                    state = BadAnswer;
                    break;
                }
                if (!part.more())
                    break;
                continue;
            }
            QThread::msleep(ulong(yclock::realMs(1)));
            // The limit is tested only when no frame is at hand. Running out of time or being
            // stopped replaces any state already read with NoFinalAnswer.
            if (watch.elapsed() > limit || stopping()) {
                state = NoFinalAnswer;
                break;
            }
        }
    } catch (const zmq::error_t &e) {
        YLOG_ERROR(logger(), "Reading the answer failed: %1 (%2)", e.what(), e.num());
        state = BadAnswer;
    }
    // This has to come before finish, which empties m_request.
    YLOG_TRACE(logger(), "Completed request %1", m_request->description());
    finish(state);
}

} // namespace YVss
