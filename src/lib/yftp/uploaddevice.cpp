/*
 * Serves a file's bytes to an upload at the pace the rate controller grants. The constructor
 * registers the device with the controller and counts its path in a shared table; open() then
 * provides the file, and readData() checks table, file and grant in that order before reading.
 * close() gives up the controller handle and the file, but the path stays counted until
 * destruction. A closed device therefore cannot resume paced reading.
 */
#include "uploaddevice.h"

#include "logging.h"
#include "ratecontroller.h"

#include <QHash>
#include <QMutex>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YUD");
    return l;
}

QMutex g_registryMutex;
// Does no locking itself: callers hold g_registryMutex for as long as they use the table or an
// iterator into it.
QHash<QString, int> &registry()
{
    static QHash<QString, int> paths;
    return paths;
}

} // namespace

UploadDevice::UploadDevice(const QString &path, qint64 size, std::shared_ptr<yfs::FileSystem> fs)
    : m_size(size), m_controller(RateController::instance()), m_fs(fs ? std::move(fs) : yfs::real()), m_path(path)
{
    if (m_controller)
        m_handle = m_controller->registerDevice(this);
    QMutexLocker lock(&g_registryMutex);
    ++registry()[m_path];
}

UploadDevice::~UploadDevice()
{
    {
        // The inner block releases the lock before the controller is called. With two devices on a
        // path the count goes from 2 to 1 and the entry stays; the last one takes it to 0 and
        // removes it.
        QMutexLocker lock(&g_registryMutex);
        auto it = registry().find(m_path);
        if (it != registry().end() && --it.value() <= 0)
            registry().erase(it);
    }
    if (m_controller && m_handle)
        m_controller->unregisterDevice(m_handle);
    // Zero means not registered, so the destructor does not unregister a second time after
    // close().
    m_handle = 0;
    if (m_file)
        m_file->close();
}

int UploadDevice::registeredDevices(const QString &path)
{
    QMutexLocker lock(&g_registryMutex);
    return registry().value(path);
}

bool UploadDevice::isSequential() const
{
    return false; // a regular file
}

bool UploadDevice::open(OpenMode mode)
{
    if (mode & (WriteOnly | Append | Truncate))
        return false;
    Error error;
    auto file = m_fs->open(m_path, yfs::Read, &error);
    if (!file) {
        // A composed "é" becomes "e" plus a combining accent, which can be how the name is stored
        // on disk. m_path keeps its spelling, since the registry is keyed by it.
        const QString decomposed = m_path.normalized(QString::NormalizationForm_D);
        if (decomposed != m_path)
            file = m_fs->open(decomposed, yfs::Read, &error);
    }
    if (!file) {
        YLOG_WARN(logger(), "Unable to open %1 for upload: %2", m_path, error.message());
        return false;
    }
    m_file = std::move(file);
    // No buffer of QIODevice's own: every byte handed out was granted.
    return QIODevice::open(mode | Unbuffered);
}

void UploadDevice::close()
{
    if (m_controller && m_handle)
        m_controller->unregisterDevice(m_handle);
    m_handle = 0;
    if (m_file) {
        m_file->close();
        m_file.reset();
    }
    QIODevice::close();
}

qint64 UploadDevice::pos() const
{
    return m_file ? m_file->pos() : 0;
}

qint64 UploadDevice::size() const
{
    return m_size;
}

bool UploadDevice::seek(qint64 pos)
{
    if (!m_file || pos < 0)
        return false;
    // The file moves first, so a failed seek leaves QIODevice's own position unchanged.
    if (m_file->seek(pos).isError())
        return false;
    return QIODevice::seek(pos);
}

qint64 UploadDevice::fileSize() const
{
    return m_file ? m_file->stat().size : 0;
}

bool UploadDevice::atEnd() const
{
    return !m_file || m_file->pos() >= fileSize();
}

bool UploadDevice::reset()
{
    return seek(0);
}

qint64 UploadDevice::bytesAvailable() const
{
    // A file cut to 80 bytes while the position is 100 gives 0, not -20.
    return m_file ? qMax<qint64>(0, fileSize() - m_file->pos()) : 0;
}

bool UploadDevice::waitForReadyRead(int)
{
    return false; // a file has no more to wait for
}

bool UploadDevice::isFileOpen() const
{
    return m_file != nullptr;
}

qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (m_closed)
        qWarning("Read after close...");
    if (registeredDevices(m_path) <= 0) {
        YLOG_WARN(logger(), "Illegal read by guard");
        return 0;
    }
    if (!m_file) {
        YLOG_WARN(logger(), "Illegal read by ptr");
        return 0;
    }
    if (maxlen <= 0)
        return 0;
    qint64 granted = maxlen;
    // Asked for 65536 with 16384 granted, the read below takes at most 16384. Without a controller
    // the full maxlen stands.
    if (m_controller && m_handle)
        granted = m_controller->allowance(m_handle, maxlen);
    else if (m_controller)
        granted = 0; // closed at the controller: nothing more is granted
    if (granted <= 0)
        return 0;
    Error error;
    const qint64 n = m_file->read(data, qMin(granted, maxlen), &error);
    if (n < 0)
        YLOG_WARN(logger(), "Invalid read by child: %1", error.message());
    return n;
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    return -1;
}

} // namespace Yftp
