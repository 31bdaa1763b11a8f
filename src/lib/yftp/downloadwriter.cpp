/*
 * Writes downloaded chunks to a file, either at once on the caller's thread or through a queue
 * that a second thread empties. In threaded mode add() appends at one end and consume() takes from
 * the other; one mutex guards the queue, the byte counts and the flags, and one condition variable
 * wakes whichever side is waiting. Both modes share writeChunk(), which retries and finally
 * records the error through fail(). A failure is permanent: after it add() refuses every chunk.
 * Callbacks are read without the lock, so they have to be set before the first add().
 */
#include "downloadwriter.h"

#include "clock.h"
#include "servicethread.h"

#include <QObject>
#include <QThread>

#include <log4cxx/logger.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YFTPR");
    return l;
}

} // namespace

namespace downloadio {

void pause(qint64 nominalMs)
{
    QThread::msleep(ulong(yclock::realMs(nominalMs)));
}

// "/a/b.txt" gives "/a", while "/b.txt" gives an empty string, because its only slash is at
// position 0.
QString folderOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

} // namespace downloadio

using downloadio::folderOf;
using downloadio::pause;

// The bound is raised to at least 1: with 0 the test in add() for less than the bound could not
// hold on an empty queue, and the first chunk would wait for ever.
DownloadWriter::DownloadWriter(yfs::File *file, std::shared_ptr<yfs::FileSystem> fs, qint64 required, bool threaded,
                               qint64 maxPending)
    : m_file(file), m_fs(std::move(fs)), m_required(required), m_maxPending(qMax<qint64>(1, maxPending)),
      m_threaded(threaded)
{
    if (!m_threaded)
        return;
    m_thread = new ServiceThread(QStringLiteral("download-writer"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    // consume() occupies the thread's event loop until the destructor sets m_closing, so other
    // events queued to m_context would not run before then.
    QMetaObject::invokeMethod(m_context, [this] { consume(); }, Qt::QueuedConnection);
}

DownloadWriter::~DownloadWriter()
{
    if (!m_thread)
        return;
    {
        // consume() writes what is queued, then returns; the thread's loop then quits.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so that consume() cannot test the flag, miss the change and then
        // sleep through the notification.
        m_closing = true;
    }
    m_changed.notify_all();
    ServiceThread::finish(m_thread, 5000, ServiceThread::Join);
    delete m_context;
}

bool DownloadWriter::add(const QByteArray &chunk)
{
    // An empty chunk is never queued or written; the answer still tells whether the writer has
    // failed.
    if (chunk.isEmpty())
        return !failed();
    if (!m_threaded) {
        if (m_failed)
            return false;
        if (writeChunk(chunk))
            return true;
        if (m_onFailure)
            m_onFailure();
        return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // A chunk larger than the bound still goes once the queue is below it.
    m_changed.wait(lock, [this] { return m_pending < m_maxPending || m_failed; });
    if (m_failed)
        return false;
    m_queue.push_back(chunk);
    // The count may pass the bound by less than one chunk: with a bound of 4194304 and 4194303
    // bytes pending, a chunk of 16384 is still taken and leaves 4210687.
    m_pending += chunk.size();
    m_peakPending = qMax(m_peakPending, m_pending);
    lock.unlock();
    m_changed.notify_all();
    return true;
}

void DownloadWriter::consume()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty())
            return; // closing, everything written
        const QByteArray chunk = std::move(m_queue.front());
        m_queue.pop_front();
        // The chunk has left the queue but is not on the disk yet. finish() tests this flag as
        // well, or it would return during the last write.
        m_busy = true;
        // The mutex is not recursive and writeChunk() locks it itself; releasing it also lets
        // add() queue more while the disk works.
        lock.unlock();
        const bool ok = writeChunk(chunk);
        lock.lock();
        m_busy = false;
        m_pending -= chunk.size();
        if (!ok) {
            // Nothing after a failed chunk may reach the file.
            m_queue.clear();
            // fail() set m_failed before the queue was cleared, so add() cannot refill it; from
            // here on the loop just waits for m_closing.
            m_pending = 0;
            m_roomWanted = false;
            lock.unlock();
            m_changed.notify_all();
            if (m_onFailure)
                m_onFailure();
            lock.lock();
            continue;
        }
        // The owner waits for room: wake it at half the bound, so that it
        // reads a good share at once instead of a piece per wake-up.
        const bool wake = m_roomWanted && m_pending <= m_maxPending / 2;
        // With a bound of 4194304 the wake-up comes at 2097152 pending bytes or fewer. Clearing
        // the flag limits it to one call for each time room() armed it.
        if (wake)
            m_roomWanted = false;
        lock.unlock();
        m_changed.notify_all();
        // Called without the lock, because room() or pending() called from the callback would lock
        // the same mutex again.
        if (wake && m_onRoom)
            m_onRoom();
        lock.lock();
    }
}

qint64 DownloadWriter::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

qint64 DownloadWriter::room()
{
    if (!m_threaded)
        return std::numeric_limits<qint64>::max();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failed)
        return std::numeric_limits<qint64>::max(); // add() answers false at once
    const qint64 left = m_maxPending - m_pending;
    if (left > 0)
        return left;
    // Armed under the same lock as the test above, so the queue cannot drain in between and leave
    // the owner waiting for a call that never comes.
    m_roomWanted = true;
    return 0;
}

Error DownloadWriter::finish()
{
    if (!m_threaded)
        return error();
    std::unique_lock<std::mutex> lock(m_mutex);
    // A failure ends the wait at once, even with chunks still queued, since those will not be
    // written.
    m_changed.wait(lock, [this] { return (m_queue.empty() && !m_busy) || m_failed; });
    return m_error;
}

void DownloadWriter::discard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_pending = 0;
    m_changed.notify_all();
}

Error DownloadWriter::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

bool DownloadWriter::failed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

qint64 DownloadWriter::written() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

qint64 DownloadWriter::peakPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peakPending;
}

// Takes the mutex, so the caller must not hold it.
void DownloadWriter::fail(const Error &why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failed = true;
    m_error = why;
}

bool DownloadWriter::writeChunk(const QByteArray &chunk)
{
    const QString path = m_file ? m_file->path() : QString();
    if (!m_file) {
        fail(Error(Error::NotOpen, QStringLiteral("Unable to write %1: not open").arg(path)));
        return false;
    }
    const char *data = chunk.constData();
    qint64 left = chunk.size();
    // Counts failures in a row only: a short write that made progress sets it back to 0.
    int failures = 0;
    while (left > 0) {
        Error why;
        const qint64 n = m_file->write(data, left, &why);
        if (n == left) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_written += n;
            return true;
        }
        // If 60 of 100 bytes were written, m_written grows by 60 and the next round writes the
        // remaining 40 from where this one stopped.
        if (n > 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_written += n;
            }
            LOG4CXX_WARN(logger(), QStringLiteral("Unable to write all %1 != %2 for %3").arg(n).arg(left).arg(path).toStdString());
            data += n;
            left -= n;
            failures = 0;
            pause(5);
            continue;
        }
        ++failures;
        const QString reason = why.isError() ? why.message() : QString::fromLocal8Bit(std::strerror(errno));
        // The 21st failure in a row gives up, after 20 pauses of a nominal 5 ms each.
        if (failures > MaxFailures) {
            const qint64 free = m_fs->freeSpace(folderOf(path));
            // An answer of -1 is not compared with m_required and leads to the general error
            // below.
            if (free != -1 && free < m_required) {
                LOG4CXX_WARN(logger(), QStringLiteral("20 consecutive write errors. Aborting [%1] [%2 < %3]")
                                           .arg(reason)
                                           .arg(free)
                                           .arg(m_required)
                                           .toStdString());
                fail(Error(Error::NoSpaceOnDevice, QString()));
            } else {
                // Space is free, yet the disk refuses every write: give up
                // rather than retry for ever.
                LOG4CXX_WARN(logger(), QStringLiteral("%1 consecutive write errors with space free. Aborting [%2]")
                                           .arg(failures)
                                           .arg(reason)
                                           .toStdString());
                fail(why.isError() ? why : Error(Error::UnkownError, QStringLiteral("Unable to write %1: %2").arg(path, reason)));
            }
            return false;
        }
        // Logs the 1st and the 11th failure in a row; the 21st has already returned above.
        if (failures % 10 == 1)
            LOG4CXX_WARN(logger(), QStringLiteral("%1 consecutive write errors. [%2]").arg(failures).arg(reason).toStdString());
        pause(5);
    }
    return true;
}

} // namespace Yftp
