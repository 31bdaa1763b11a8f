/*
 * Hashes a file in a chain of queued startAsync calls, each handling at most one block and then
 * scheduling the next. The progress lives in a Reading that start creates and finishEvent
 * destroys. Success needs both a matching checksum and as many bytes read as the file had at the
 * start. Once start has returned true, a failure or an abort also ends through finishEvent, so the
 * owner waits for the same signal in each case.
 */
#include "ychecksumevent.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"
#include "utils.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QMetaObject>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YCHKS");
    return l;
}

constexpr qint64 BlockSize = 65536;
constexpr qint64 ProgressLogSize = 5 * 1024 * 1024;
constexpr qint64 ZeroReadPauseMs = 100;

} // namespace

// State of one pass over the file; size is fixed at the start and compared with read at the end.
struct YChecksumEvent::Reading
{
    QCryptographicHash hash{QCryptographicHash::Md5};
    yclock::Stopwatch stopwatch;
    qint64 size = 0;
    qint64 read = 0;
    int zeroReads = 0;
};

YChecksumEvent::YChecksumEvent(const QFileInfo &file, const QString &expected)
    : YAbstractEvent(QStringLiteral("YChecksumEvent")), m_expected(expected), m_info(file),
      m_path(file.absoluteFilePath())
{
}

// Defined here because the unique_ptr member can only destroy Reading where that type is complete.
YChecksumEvent::~YChecksumEvent()
{
    qDebug() << Q_FUNC_INFO << description();
}

bool YChecksumEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        YLOG_TRACE(logger(), "Failed to open file for checksum. Ending in error %1", m_path);
        // Still returns true: the failure shows as a completed event whose succeeded() is false.
        finishEvent();
        return true;
    }
    m_reading = std::make_unique<Reading>();
    m_reading->stopwatch.start();
    m_reading->size = FileSystem::FileSize(QFileInfo(m_path));
    if (m_reading->size > ProgressLogSize)
        YLOG_TRACE(logger(), "Starting checksum of file [%2] %1", m_path, format_size(m_reading->size));
    // The blocks are read one per turn of the event loop, so that the sync
    // thread goes on answering in between (an abort included).
    QMetaObject::invokeMethod(this, "startAsync", Qt::QueuedConnection);
    return true;
}

void YChecksumEvent::startAsync()
{
    // A call before start or after the end finds no Reading and does nothing.
    if (m_finished || !m_reading)
        return;
    Reading &r = *m_reading;
    if (m_aborting) {
        qDebug() << Q_FUNC_INFO << "Aborted!";
        m_ok = false;
        finishEvent();
        return;
    }
    // A file of 100000 bytes takes three turns: 65536 bytes, 34464 bytes, then the end is found
    // and the hash compared.
    if (!m_file.atEnd()) {
        const QByteArray block = m_file.read(BlockSize);
        if (block.isEmpty()) {
            // The 31st empty read in a row gives up, after 30 pauses of 100 ms, about three
            // seconds. A block with data resets the count.
            if (++r.zeroReads > MaxZeroReads) {
                m_ok = false;
                YLOG_WARN(logger(), "30+ consecutive zero byte reads %1", m_path);
                finishEvent();
                return;
            }
            yclock::singleShot(ZeroReadPauseMs, this, [this] { startAsync(); });
            return;
        }
        r.zeroReads = 0;
        r.read += block.size();
        r.hash.addData(block);
        QMetaObject::invokeMethod(this, "startAsync", Qt::QueuedConnection);
        return;
    }
    m_checksum = QString::fromLatin1(r.hash.result().toHex());
    // A file that grew or shrank while being read fails here even if its hash matches; checksum()
    // is set all the same.
    if (r.read == r.size) {
        if (m_expected.compare(m_checksum, Qt::CaseInsensitive) != 0) {
            YLOG_TRACE(logger(), "Checksum diff %1 != %2", m_expected, m_checksum);
        } else {
            if (r.size > ProgressLogSize)
                YLOG_TRACE(logger(), "Checksum ok in %1ms %2 %3", r.stopwatch.elapsed(), m_checksum, m_path);
            m_ok = true;
        }
    } else {
        YLOG_TRACE(logger(), "Read size diff %1 != %2", r.read, r.size);
    }
    finishEvent();
}

void YChecksumEvent::finishEvent()
{
    // Keeps eventCompleted from being queued twice.
    if (m_finished)
        return;
    m_finished = true;
    qDebug() << Q_FUNC_INFO;
    if (m_file.isOpen())
        m_file.close();
    // Ends the life of the Reading that startAsync holds by reference, so startAsync must not
    // touch it after calling finishEvent.
    m_reading.reset();
    completeLater();
}

bool YChecksumEvent::abortEvent()
{
    qDebug() << Q_FUNC_INFO << description();
    // Only a flag: startAsync sees it on its next turn, which during a pause after an empty read
    // can be up to 100 ms away.
    m_aborting = true;
    return false;
}

QString YChecksumEvent::description() const
{
    return QStringLiteral("Checksum %1 '%2'").arg(m_path, m_checksum);
}

bool YChecksumEvent::isValid()
{
    return QFileInfo::exists(m_path);
}

} // namespace YSync
