#pragma once

#include "error.h"
#include "fileio.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class ServiceThread;

namespace Yftp {

// One checksum job, made by the Checksummer and deleted by it when the job is over.
struct ChecksumRequest
{
    int id = 0;
    QString path;
    qint64 modified = 0; // seconds since 1970 when the job was queued
    qint64 size = 0;     // bytes when the job was queued
};

struct ChecksumResult
{
    int id = 0;
    Error error;
    QString checksum; // lower-case hex MD5; also given with a "changed during" error
};

// The hashing half: lives on a worker thread and runs one job at a time.
// Every job ends in exactly one completed(). Also used on its own (with a
// thread of the caller's) by other components.
class ChecksumThread : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 BlockSize = 65536;
    static constexpr int SizeCheckEvery = 1000; // blocks
    static constexpr int SizeChecks = 99;
    static constexpr int MaxZeroReads = 30;
    static constexpr int ZeroReadPauseMs = 500;
    static constexpr qint64 ProgressIntervalMs = 50;

    explicit ChecksumThread(std::shared_ptr<yfs::FileSystem> fs = yfs::real(), QObject *parent = nullptr);

    // Stops the job of r at its next block (any thread).
    void cancel(const ChecksumRequest *r);

public slots:
    void startChecksumming(Yftp::ChecksumRequest *r);

signals:
    void progress(Yftp::ChecksumRequest *r, qint64 sofar, qint64 total);
    void completed(Yftp::ChecksumRequest *r, Error e, QString checksum);

private:
    std::shared_ptr<yfs::FileSystem> m_fs;
    std::atomic<int> m_cancelId{0};
};

// MD5 checksums of local files, one job at a time on a thread of its own,
// noticing files that change before or while they are read.
//
// enqueue/checksum/cancel are called on the thread the Checksummer lives in
// (they are also safe from others, but callbacks are kept and run only on
// the Checksummer's thread).
class Checksummer : public QObject
{
    Q_OBJECT

public:
    using Callback = std::function<void(Yftp::ChecksumResult)>;

    explicit Checksummer(std::shared_ptr<yfs::FileSystem> fs = yfs::real());
    // Cancels the running job and stops the worker thread.
    ~Checksummer() override;

    // Queues a job; its result comes through completed().
    int enqueue(const QString &path);
    // Queues a job whose result goes only to the callback (on this object's thread).
    int checksum(const QString &path, Callback callback);
    // Cancels the running or a queued job of the path; Error::DoesNotExist when there is none.
    Error cancel(const QString &path);

    // The process-wide checksummer that Yftp::initialize makes (nullptr before).
    static Checksummer *global();
    static void createGlobal();

    static void registerMetaTypes();

signals:
    void startchecksumming(Yftp::ChecksumRequest *req);
    void started(QString path, int id);
    void progress(int id, qint64 sofar, qint64 total);
    void completed(int id, Yftp::ChecksumResult result);

public slots:
    void progresschecksum(Yftp::ChecksumRequest *r, qint64 sofar, qint64 total);
    void completedchecksum(Yftp::ChecksumRequest *r, Error e, QString checksum);

private:
    void startThread();
    void startNext();
    // Under the mutex: hands r to the thread.
    void activate(ChecksumRequest *r);

    std::shared_ptr<yfs::FileSystem> m_fs;
    ServiceThread *m_thread = nullptr;
    ChecksumThread *m_worker = nullptr;
    QMutex m_mutex;
    int m_counter = 1;
    QList<ChecksumRequest *> m_queue;
    QHash<int, ChecksumRequest *> m_active;
    // Running jobs whose cancel was asked: they end as cancelled even when
    // the worker had read the last block before it saw the request.
    QSet<int> m_cancelled;
    QHash<int, Callback> m_callbacks;
};

} // namespace Yftp

Q_DECLARE_METATYPE(Yftp::ChecksumResult)
Q_DECLARE_METATYPE(Yftp::ChecksumRequest *)
