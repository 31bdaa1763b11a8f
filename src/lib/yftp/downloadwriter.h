#pragma once

#include "error.h"
#include "fileio.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class ServiceThread;

namespace Yftp {

// Writes the body of a download to its file, on a thread of its own when
// threaded, so that the network thread only hands chunks over while the disk
// works. Chunks are written in the order added. The owner asks room() before
// it reads more from the network: with no room left it stops reading, and the
// room callback tells it (on the writer's thread) once the queue has drained
// to half the bound, so a disk slower than the network holds the sender back
// through the network layer's bounded buffer, and the owner's thread stays
// free meanwhile. add() itself still waits while more than maxPending bytes
// are queued, for an owner that added without asking.
//
// A write that fails is tried again (short writes continue where they
// stopped); after MaxFailures failures in a row the writer gives up: with
// the volume short of `required` bytes the error is NoSpaceOnDevice, else the
// file system's own error. From then on add() drops every chunk and answers
// false, and the failure callback (set before the first add) is called once,
// on the writer's thread when threaded.
//
// Unthreaded, add() writes at once on the caller's thread (for small files,
// where a thread costs more than it saves). Used from one thread (the owner's).
class DownloadWriter
{
public:
    static constexpr qint64 DefaultMaxPending = 4 * 1024 * 1024;
    static constexpr int MaxFailures = 20;

    DownloadWriter(yfs::File *file, std::shared_ptr<yfs::FileSystem> fs, qint64 required, bool threaded,
                   qint64 maxPending = DefaultMaxPending);
    // Writes what is still queued (unless the writer failed), then ends the thread.
    ~DownloadWriter();
    DownloadWriter(const DownloadWriter &) = delete;
    DownloadWriter &operator=(const DownloadWriter &) = delete;

    void setFailureCallback(std::function<void()> onFailure) { m_onFailure = std::move(onFailure); }
    // Called once after room() answered 0, when the queue has drained to
    // half the bound (or the writer failed); set before the first add.
    void setRoomCallback(std::function<void()> onRoom) { m_onRoom = std::move(onRoom); }

    // Queues a chunk (shared, not copied). False when the writer has failed.
    bool add(const QByteArray &chunk);
    // Waits until every queued chunk is written or the writer failed, and
    // answers the failure (no error when everything was written).
    Error finish();
    // Drops what is queued and not yet being written (the file is going away).
    void discard();
    Error error() const;
    bool failed() const;
    // Bytes on the disk so far.
    qint64 written() const;
    // The most bytes that were ever queued at once (for the owner's tests).
    qint64 peakPending() const;
    // Bytes queued and not yet written.
    qint64 pending() const;
    // How many bytes may still be added without waiting; unthreaded, without
    // bound. At 0 the room callback is armed.
    qint64 room();

private:
    void consume();
    // Writes one chunk with the retries; false (and m_error set) on failure.
    bool writeChunk(const QByteArray &chunk);
    void fail(const Error &why);

    yfs::File *m_file;
    std::shared_ptr<yfs::FileSystem> m_fs;
    const qint64 m_required;
    const qint64 m_maxPending;
    const bool m_threaded;
    std::function<void()> m_onFailure;
    std::function<void()> m_onRoom;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_queue;
    qint64 m_pending = 0;
    qint64 m_peakPending = 0;
    qint64 m_written = 0;
    bool m_busy = false;
    bool m_closing = false;
    bool m_failed = false;
    bool m_roomWanted = false;
    Error m_error;
    ServiceThread *m_thread = nullptr;
    QObject *m_context = nullptr;
};

// Small helpers the download code shares.
namespace downloadio {
// Sleeps for a nominal time on the process clock.
void pause(qint64 nominalMs);
// The folder part of a path, or empty when it has no "/".
QString folderOf(const QString &path);
} // namespace downloadio

} // namespace Yftp
