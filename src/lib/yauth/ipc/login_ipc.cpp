/*
 * Carries typed messages over a byte stream as frames of a fixed header followed by the payload.
 * The writer queues each frame and sends as much as the device accepts, with a timer for the rest.
 * The reader takes chunks cut at any point, keeps partial headers and payloads between calls, and
 * invokes the callback once per complete frame, in stream order. Each side keeps state for a
 * single stream, so one reader must see all bytes of its stream in order.
 */
#include "login_ipc.h"

#include <QDebug>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QTimer>
#include <QtEndian>

namespace login_ipc {

QString message_type_name(qint64 type)
{
    switch (type) {
    case app_config: return QStringLiteral("app_config");
    case openid_config: return QStringLiteral("openid_config");
    case login_request: return QStringLiteral("login_request");
    case login_response: return QStringLiteral("login_response");
    case create_device_request: return QStringLiteral("create_device_request");
    case create_device_response: return QStringLiteral("create_device_response");
    case add_backup_folders_request: return QStringLiteral("add_backup_folders_request");
    case add_backup_folders_response: return QStringLiteral("add_backup_folders_response");
    case setup_sync_request: return QStringLiteral("setup_sync_request");
    case setup_sync_response: return QStringLiteral("setup_sync_response");
    case install_by_code_request: return QStringLiteral("install_by_code_request");
    case install_by_code_response: return QStringLiteral("install_by_code_response");
    case install_by_code_user: return QStringLiteral("install_by_code_user");
    case install_by_code_confirm: return QStringLiteral("install_by_code_confirm");
    case wizard_completed: return QStringLiteral("wizard_completed");
    case wizard_autosetup_completed: return QStringLiteral("wizard_autosetup_completed");
    case quitplease: return QStringLiteral("quitplease");
    case raise_window: return QStringLiteral("raise_window");
    case need_new_config: return QStringLiteral("need_new_config");
    case helper_hello: return QStringLiteral("helper_hello");
    default: return QStringLiteral("invalid");
    }
}

// The header is two big-endian 64-bit numbers, the payload length and then the type. The length
// leaves out the header: a 5-byte payload stores 5 and makes a frame of 16 + 5 = 21 bytes.
QByteArray frame(qint64 type, const QByteArray &payload)
{
    QByteArray out(header_size, Qt::Uninitialized);
    qToBigEndian<qint64>(payload.size(), out.data());
    qToBigEndian<qint64>(type, out.data() + 8);
    out.append(payload);
    return out;
}

writer::writer(QIODevice *device) : m_device(device) {}

writer::~writer() = default;

bool writer::retry_scheduled() const
{
    return m_retry && m_retry->isActive();
}

void writer::write(qint64 type, const QByteArray &payload)
{
    // Queued behind unsent bytes, so a frame that was only partly sent is finished before this one
    // starts.
    m_pending.append(frame(type, payload));
    flush();
}

void writer::flush()
{
    if (m_pending.isEmpty())
        return;
    if (!m_device) {
        qDebug("ipc::writer::error %s", "no device");
        return;
    }
    const qint64 n = m_device->write(m_pending);
    if (n == m_pending.size()) {
        m_pending.clear();
        return;
    }
    if (n < 0) {
        qDebug("ipc::writer::error %s", qPrintable(m_device->errorString()));
        // The bytes stay queued, and the next write() tries them again together with its own
        // frame.
        return;
    }
    // Drops only what the device took: if 16 of 21 bytes were accepted, the last 5 go out on the
    // next attempt, about 100 ms later. Accepting 0 bytes takes this path too.
    m_pending.remove(0, static_cast<int>(n));
    if (!m_retry) {
        m_retry = std::make_unique<QTimer>();
        m_retry->setSingleShot(true);
        m_retry->setInterval(100);
        // The writer owns the timer, so the captured this cannot outlive it. The timer fires only
        // in a thread that runs an event loop.
        QObject::connect(m_retry.get(), &QTimer::timeout, [this] { flush(); });
    }
    m_retry->start();
}

reader::reader() = default;

// Returns true also when a frame is still incomplete; false means an invalid length was met. From
// then on every call fails, since the start of the next frame can no longer be found.
bool reader::read(const QByteArray &bytes, const callback_func &callback)
{
    if (m_broken)
        return false;
    int at = 0;
    const int size = bytes.size();
    while (at < size) {
        if (!m_packet) {
            // A header may arrive in parts: after 10 bytes, the next call takes the remaining 6
            // and goes on with the payload from there.
            const int take = qMin(header_size - m_header.size(), size - at);
            m_header.append(bytes.constData() + at, take);
            at += take;
            if (m_header.size() < header_size)
                return true;
            auto packet = std::make_shared<Packet>();
            packet->length = qFromBigEndian<qint64>(m_header.constData());
            packet->type = qFromBigEndian<qint64>(m_header.constData() + 8);
            m_header.clear();
            // Checked before any payload is stored; a length of exactly max_payload is accepted.
            if (packet->length < 0 || packet->length > max_payload) {
                qDebug("ipc::reader::invalid_length %lld", static_cast<long long>(packet->length));
                m_broken = true;
                return false;
            }
            m_packet = packet;
        }
        const qint64 need = m_packet->length - m_packet->data.size();
        const int take = static_cast<int>(qMin<qint64>(need, size - at));
        m_packet->data.append(bytes.constData() + at, take);
        at += take;
        // A frame with length 0 passes at once and is delivered with empty data, even when its
        // header ends the chunk.
        if (m_packet->data.size() < m_packet->length) {
            qDebug("ipc::reader::still_missing_data %d / %lld", m_packet->data.size(),
                   static_cast<long long>(m_packet->length));
            return true;
        }
        // Taken out of the member first, so the reader already expects a new header while the
        // callback runs; done keeps the payload alive until it returns.
        const std::shared_ptr<Packet> done = std::move(m_packet);
        m_packet.reset();
        callback(done->type, done->data);
    }
    return true;
}

// Uses a fresh reader, so an incomplete frame at the end is dropped and the result is still true.
// Frames ahead of an invalid length are already in the list when false is returned.
bool read_all(const QByteArray &bytes, QList<QPair<qint64, QByteArray>> *frames)
{
    reader r;
    return r.read(bytes, [frames](qint64 type, const QByteArray &payload) {
        if (frames)
            frames->append(qMakePair(type, payload));
    });
}

} // namespace login_ipc
