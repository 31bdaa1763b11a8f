/*
 * Hashes a stream in the order of its pieces, either at once in add() or on a worker thread. In
 * the threaded case add() gathers pieces into batches, push() queues them under the mutex and
 * consume() hashes them on the worker. Hashing runs outside the lock, so the owner touches the
 * digest context only after drain() has seen an empty queue and no batch in work.
 */
#include "md5pipe.h"

#include "servicethread.h"

#include <QObject>

#include <openssl/evp.h>

namespace Yftp {

Md5Pipe::Md5Pipe(bool threaded) : m_threaded(threaded), m_ctx(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr);
}

Md5Pipe::~Md5Pipe()
{
    {
        // Closing is set under the lock so that a waiting thread cannot miss it; batches still
        // queued are dropped unhashed.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_queue.clear();
        m_pending = 0;
    }
    m_changed.notify_all();
    if (m_thread) {
        // consume() returns once closing is seen; the thread's loop then quits.
        ServiceThread::finish(m_thread, 5000, ServiceThread::Join);
        delete m_context;
    }
    EVP_MD_CTX_free(m_ctx);
}

void Md5Pipe::startThread()
{
    m_thread = new ServiceThread(QStringLiteral("download-md5"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    QMetaObject::invokeMethod(m_context, [this] { consume(); }, Qt::QueuedConnection);
}

void Md5Pipe::add(const QByteArray &piece)
{
    if (piece.isEmpty())
        return;
    // Once the thread exists it stays in use, even after setThreaded(false), since hashing here as
    // well would break the order of the pieces.
    if (!m_threaded && !m_thread) {
        EVP_DigestUpdate(m_ctx, piece.constData(), size_t(piece.size()));
        return;
    }
    if (!m_thread)
        startThread();
    m_batch.push_back(piece);
    m_batchBytes += piece.size();
    if (m_batchBytes >= BatchSize)
        flush();
}

void Md5Pipe::flush()
{
    if (m_batch.empty())
        return;
    push(std::move(m_batch), m_batchBytes);
    m_batch = Batch();
    m_batchBytes = 0;
}

void Md5Pipe::push(std::vector<QByteArray> batch, qint64 bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The limit is tested before the batch is added, so the queue can pass it by one batch: 3.5 MB
    // pending still admits 1 MB more.
    m_changed.wait(lock, [this] { return m_pending < MaxPending || m_closing; });
    m_queue.emplace_back(std::move(batch), bytes);
    m_pending += bytes;
    lock.unlock();
    m_changed.notify_all();
}

void Md5Pipe::consume()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_closing; });
        if (m_closing)
            return;
        const std::pair<Batch, qint64> batch = std::move(m_queue.front());
        m_queue.pop_front();
        // Tells drain() that a batch already taken off the queue is still being hashed.
        m_busy = true;
        lock.unlock();
        for (const QByteArray &piece : batch.first)
            EVP_DigestUpdate(m_ctx, piece.constData(), size_t(piece.size()));
        lock.lock();
        m_busy = false;
        m_pending -= batch.second;
        m_changed.notify_all();
    }
}

void Md5Pipe::drain(std::unique_lock<std::mutex> &lock)
{
    m_changed.wait(lock, [this] { return (m_queue.empty() && !m_busy) || m_closing; });
}

void Md5Pipe::reset()
{
    m_batch.clear();
    m_batchBytes = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    drain(lock);
    EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr);
}

QByteArray Md5Pipe::result()
{
    flush();
    std::unique_lock<std::mutex> lock(m_mutex);
    drain(lock);
    // Finalising a copy leaves the running digest open, so more pieces can be added after a
    // result.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, m_ctx);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

} // namespace Yftp
