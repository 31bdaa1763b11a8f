#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class QObject;
class ServiceThread;
struct evp_md_ctx_st;

namespace Yftp {

// An MD5 over a stream of pieces, computed on a thread of its own so that
// hashing runs alongside the network and the disk instead of after them.
// Pieces are hashed in the order added; add() waits while more than
// MaxPending bytes are queued. Used from one thread (the owner's).
class Md5Pipe
{
public:
    static constexpr qint64 MaxPending = 4 * 1024 * 1024;
    // Pieces are handed to the thread in batches of about this size.
    static constexpr int BatchSize = 1024 * 1024;

    // Unthreaded, pieces are hashed at once by add() (for small streams,
    // where a thread costs more than it saves).
    explicit Md5Pipe(bool threaded = true);
    ~Md5Pipe();
    void setThreaded(bool threaded) { m_threaded = threaded; }
    Md5Pipe(const Md5Pipe &) = delete;
    Md5Pipe &operator=(const Md5Pipe &) = delete;

    void add(const QByteArray &piece);
    void add(const char *data, qint64 size) { add(QByteArray(data, int(size))); }
    // Forgets everything added so far.
    void reset();
    // The digest of everything added (raw bytes); waits for the queue to drain.
    QByteArray result();

private:
    void consume();
    void drain(std::unique_lock<std::mutex> &lock);
    void startThread();
    void push(std::vector<QByteArray> batch, qint64 bytes);
    void flush();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    using Batch = std::vector<QByteArray>; // pieces shared, not copied
    std::deque<std::pair<Batch, qint64>> m_queue;
    Batch m_batch; // the owner's side only
    qint64 m_batchBytes = 0;
    qint64 m_pending = 0;
    bool m_busy = false;
    bool m_closing = false;
    bool m_threaded = true;
    evp_md_ctx_st *m_ctx = nullptr;
    ServiceThread *m_thread = nullptr;
    QObject *m_context = nullptr;
};

} // namespace Yftp
