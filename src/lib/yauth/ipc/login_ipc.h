#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

class QIODevice;
class QTimer;

// The framing of the loopback link between the client and its setup helper.
// A frame is a 16-byte header of two big-endian signed 64-bit integers (the
// payload length, then the message kind) followed by the payload, as a rule a
// UTF-8 JSON object. Both programs use these classes.
namespace login_ipc {

enum message_type : qint32 {
    app_config = 1,
    openid_config = 2,
    login_request = 3,
    login_response = 4,
    create_device_request = 5,
    create_device_response = 6,
    add_backup_folders_request = 7,
    add_backup_folders_response = 8,
    setup_sync_request = 9,
    setup_sync_response = 10,
    install_by_code_request = 11,
    install_by_code_response = 12,
    install_by_code_user = 13,
    install_by_code_confirm = 14,
    wizard_completed = 42,
    wizard_autosetup_completed = 43,
    quitplease = 99,
    raise_window = 555,
    need_new_config = 666,
    // The helper's first frame on a new connection: {"secret": <the one-time
    // secret the client gave it>}. The client drops a connection whose first
    // frame is anything else.
    helper_hello = 7001,
};

// The log name of a kind ("invalid" for kinds without one).
QString message_type_name(qint64 type);

constexpr int header_size = 16;
// The largest payload either side accepts; a longer announced length breaks the link.
constexpr qint64 max_payload = 1024 * 1024;

// One frame as bytes: header and payload. The kind goes out as a full 64-bit value.
QByteArray frame(qint64 type, const QByteArray &payload);

// Pushes frames into a socket, keeping what the socket did not take; the rest
// goes out with the next write or, after a partial write, 100 ms later. The
// retry timer belongs to the writer and ends with it.
class writer
{
public:
    explicit writer(QIODevice *device);
    ~writer();
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;

    void write(qint64 type, const QByteArray &payload);
    void flush();

    QByteArray pending() const { return m_pending; }
    bool retry_scheduled() const;

private:
    QPointer<QIODevice> m_device;
    QByteArray m_pending;
    std::unique_ptr<QTimer> m_retry;
};

// Collects received bytes until a frame is whole and hands kind and payload on.
// A header split over several reads is reassembled. A payload length below 0
// or above max_payload breaks the reader: that read returns false, and every
// later one too, without a callback; the owner drops the connection.
class reader
{
public:
    // The kind is handed on as the full 64-bit value of the header: a kind
    // beyond 32 bits is no catalogue kind, whatever its low bits say.
    using callback_func = std::function<void(qint64, QByteArray)>;

    struct Packet
    {
        qint64 type = 0;
        qint64 length = 0;
        QByteArray data;
    };

    reader();

    // Consumes bytes; calls callback once per frame that becomes whole, in
    // stream order, before it returns. False when the stream is broken.
    bool read(const QByteArray &bytes, const callback_func &callback);

    bool broken() const { return m_broken; }
    // True when no frame (nor part of a header) is being collected.
    bool between_frames() const { return !m_packet && m_header.isEmpty(); }

private:
    QByteArray m_header;
    std::shared_ptr<Packet> m_packet;
    bool m_broken = false;
};

// Reads a whole byte string as the reader would: the frames in it, and false
// when it broke the reader (the fuzz target's entry).
bool read_all(const QByteArray &bytes, QList<QPair<qint64, QByteArray>> *frames);

} // namespace login_ipc
