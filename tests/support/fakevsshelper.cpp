/*
 * Serves requests on a ROUTER socket: start() binds it and hands it to a thread in run(), which
 * polls, reads a whole multipart request and replies as the public fields say, until stop() ends
 * the thread. Tests read back what arrived through the accessors. The mutex guards the status, the
 * bodies and the identity, while the stop flag and the hello counter are atomic.
 */
#include "fakevsshelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zmq.h>

#include <cstring>

namespace {

const QByteArray Greeting("MSG_HELLO_FROM_YELVO_CLIENT_1");
const QByteArray Answer("MSG_HELLO_RESPONSE_FROM_VSS_HELPER");

QList<QByteArray> receiveAll(void *socket)
{
    QList<QByteArray> frames;
    for (;;) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        // A failed receive throws away the frames gathered so far; run() ignores the empty list.
        if (zmq_msg_recv(&msg, socket, 0) < 0) {
            zmq_msg_close(&msg);
            return QList<QByteArray>();
        }
        frames.append(QByteArray(static_cast<const char *>(zmq_msg_data(&msg)), int(zmq_msg_size(&msg))));
        const bool more = zmq_msg_more(&msg);
        zmq_msg_close(&msg);
        if (!more)
            return frames;
    }
}

void sendAll(void *socket, const QList<QByteArray> &frames)
{
    // ZMQ_SNDMORE on all frames but the last joins them into one message.
    for (int i = 0; i < frames.size(); ++i)
        zmq_send(socket, frames.at(i).constData(), size_t(frames.at(i).size()), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
}

} // namespace

FakeVssHelper::~FakeVssHelper()
{
    stop();
}

// Call it only while stopped: assigning to m_thread while it is still joinable would terminate the
// program.
bool FakeVssHelper::start(int port)
{
    m_context = zmq_ctx_new();
    // A ROUTER socket can leave a request unanswered and still take the next one.
    m_socket = zmq_socket(m_context, ZMQ_ROUTER);
    // Without lingering, zmq_ctx_term() does not block on replies that were never delivered.
    int linger = 0;
    zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof linger);
    const QByteArray endpoint = port ? QByteArray("tcp://127.0.0.1:") + QByteArray::number(port)
                                     : QByteArray("tcp://127.0.0.1:*");
    if (zmq_bind(m_socket, endpoint.constData()) != 0) {
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
        m_socket = m_context = nullptr;
        return false;
    }
    char last[256] = {};
    size_t size = sizeof last;
    zmq_getsockopt(m_socket, ZMQ_LAST_ENDPOINT, last, &size);
    const QByteArray text(last);
    m_port = text.mid(text.lastIndexOf(':') + 1).toInt();
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void FakeVssHelper::stop()
{
    if (!m_socket)
        return;
    // The thread must end before the socket is closed, since a ZeroMQ socket must not be used by
    // two threads at once. The 10 ms poll in run() bounds how long an idle thread takes to see the
    // flag.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    zmq_close(m_socket);
    zmq_ctx_term(m_context);
    m_socket = m_context = nullptr;
}

void FakeVssHelper::setStatus(const QList<QByteArray> &frames)
{
    QMutexLocker guard(&m_mutex);
    status = frames;
}

QList<QByteArray> FakeVssHelper::workBodies() const
{
    QMutexLocker guard(&m_mutex);
    return m_bodies;
}

QByteArray FakeVssHelper::lastIdentity() const
{
    QMutexLocker guard(&m_mutex);
    return m_identity;
}

void FakeVssHelper::run()
{
    while (!m_stop) {
        zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 10) <= 0)
            continue;
        const QList<QByteArray> frames = receiveAll(m_socket);
        // [identity, "", body...]
        if (frames.size() < 3)
            continue;
        {
            QMutexLocker guard(&m_mutex);
            m_identity = frames.at(0);
        }
        const QList<QByteArray> body = frames.mid(2);
        // The identity goes back first because a ROUTER socket uses it to pick the peer; the empty
        // delimiter follows, as in the request.
        QList<QByteArray> reply{frames.at(0), QByteArray()};
        if (body.size() == 1 && body.first() == Greeting) {
            ++m_hellos;
            if (hello == SilentHello)
                continue;
            reply.append(hello == AnswerHello ? Answer : QByteArray("MSG_HELLO_RESPONSE_FROM_SOMEONE_ELSE"));
            sendAll(m_socket, reply);
            continue;
        }
        if (body.size() == 2) {
            {
                QMutexLocker guard(&m_mutex);
                m_bodies.append(body.at(1));
            }
            const QList<QByteArray> fields = body.at(1).split('?');
            // Field 1 is the target folder and field 2 the source file: "x?/tmp/c?/home/a.txt?y"
            // makes /tmp/c/a.txt. Another number of fields skips the copy but is still answered.
            if (makeCopy && fields.size() == 4) {
                const QString folder = QString::fromUtf8(fields.at(1));
                const QString source = QString::fromUtf8(fields.at(2));
                const QString target = folder + QLatin1Char('/') + QFileInfo(source).fileName();
                QFile::copy(source, target);
                if (!extraBytes.isEmpty()) {
                    QFile f(target);
                    if (f.open(QIODevice::Append))
                        f.write(extraBytes);
                }
            }
            QList<QByteArray> answer;
            {
                QMutexLocker guard(&m_mutex);
                // Read after the copy, so a setStatus() made meanwhile takes effect.
                answer = status;
            }
            if (answer.isEmpty())
                continue;
            sendAll(m_socket, reply + answer);
        }
    }
}
