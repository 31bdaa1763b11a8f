/*
 * Computes MD5 checksums of files on a thread of its own and reports an error when a file no
 * longer matches what was seen when it was queued. Checksummer notes size and modification time,
 * then passes the request by signal to ChecksumThread, which reads the file and signals back.
 * completedchecksum delivers the result, deletes the request and has startNext take the next one.
 * m_mutex guards the queue, the active requests and the cancelled ids. Reports arrive through the
 * event loop of the thread the Checksummer belongs to, so that loop must run.
 */
#include "checksummer.h"

#include "clock.h"
#include "count.h"
#include "logging.h"
#include "servicethread.h"

#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <openssl/evp.h>

#include <vector>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("checksum");
    return l;
}

struct FileFacts
{
    bool exists = false;
    qint64 size = 0;
    qint64 modified = 0;
};

// Size and modification time of the file (a link is followed), found in
// its own name or in normalisation form D.
FileFacts facts(yfs::FileSystem &fs, const QString &path)
{
    QString name = path;
    yfs::FileStat st = fs.stat(name);
    if (!st.exists) {
        const QString decomposed = path.normalized(QString::NormalizationForm_D);
        if (decomposed != path) {
            name = decomposed;
            st = fs.stat(name);
        }
    }
    // The facts wanted are those of the target, so they come from the opened file. A link that
    // cannot be opened counts as missing, with size and time 0.
    if (st.exists && st.isLink) {
        if (auto file = fs.open(name, yfs::Read))
            st = file->stat();
        else
            st = yfs::FileStat();
    }
    FileFacts f;
    f.exists = st.exists;
    f.size = st.size;
    // Rounds down to whole seconds on both sides of 1970: 1999 ms gives 1, -1 ms gives -1 and
    // -1500 ms gives -2. Plain division would turn -1 into 0.
    f.modified = st.modifiedMs >= 0 ? st.modifiedMs / 1000 : -((-st.modifiedMs + 999) / 1000);
    return f;
}

std::unique_ptr<yfs::File> open_any_form(yfs::FileSystem &fs, const QString &path, Error *error)
{
    auto file = fs.open(path, yfs::Read, error);
    if (!file) {
        const QString decomposed = path.normalized(QString::NormalizationForm_D);
        if (decomposed != path)
            file = fs.open(decomposed, yfs::Read, error);
    }
    return file;
}

// Owns its OpenSSL context, hence no copies: two objects would free the same one.
class Md5
{
public:
    Md5() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(m_ctx); }
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    void add(const char *data, qint64 size) { EVP_DigestUpdate(m_ctx, data, size_t(size)); }
    // Finishes the digest, so call it once and add nothing afterwards. The 16 bytes become 32 hex
    // digits.
    QString hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
    }

private:
    EVP_MD_CTX *m_ctx;
};

QMutex g_globalMutex;
Checksummer *g_global = nullptr;

} // namespace

// --- ChecksumThread ----------------------------------------------------------

ChecksumThread::ChecksumThread(std::shared_ptr<yfs::FileSystem> fs, QObject *parent)
    : QObject(parent), m_fs(fs ? std::move(fs) : yfs::real())
{
}

// Called from another thread while the worker reads; it only leaves the id, which the read loop
// compares after each block. There is one slot, so a later cancel replaces an earlier one.
void ChecksumThread::cancel(const ChecksumRequest *r)
{
    if (r)
        m_cancelId.store(r->id);
}

// Every way out emits completed once, as the last use of r, because the receiver deletes the
// request.
void ChecksumThread::startChecksumming(ChecksumRequest *r)
{
    const FileFacts before = facts(*m_fs, r->path);
    // A missing file has time and size 0. One that vanished after it was queued is therefore
    // normally reported here as DataChanged; the existence test below catches a file that was
    // already missing when queued.
    if (before.modified != r->modified) {
        // arg() fills the lowest number left, so the path, given last, lands in %3. Being last
        // also keeps a "%1" inside a file name from being taken for a placeholder.
        emit completed(r, Error(Error::DataChanged, QStringLiteral("File %3 changed before checksum. %1 >> %2 modified ts")
                                                        .arg(r->modified).arg(before.modified).arg(r->path)),
                       QString());
        return;
    }
    if (before.size != r->size) {
        emit completed(r, Error(Error::DataChanged, QStringLiteral("File changed before checksum. %1 >> %2 bytes")
                                                        .arg(r->size).arg(before.size)),
                       QString());
        return;
    }
    if (!before.exists) {
        emit completed(r, Error(Error::UnkownError, QStringLiteral("File does not exist. Cannot checksum %1").arg(r->path)),
                       QString());
        return;
    }
    Error openError;
    std::unique_ptr<yfs::File> file = open_any_form(*m_fs, r->path, &openError);
    if (!file) {
        emit completed(r, Error(Error::NotOpen, QStringLiteral("[%1][%2] Unable to open file for checksum : %3")
                                                    .arg(openError.code()).arg(openError.text, r->path)),
                       QString());
        return;
    }

    Md5 md5;
    std::vector<char> block(static_cast<size_t>(BlockSize));
    qint64 bytes = 0;
    qint64 blocks = 0;
    int sizeChecks = 0;
    int zeroReads = 0;
    bool changed = false;
    qint64 lastProgress = -1;
    // Reads until the end of the file; the size is asked again only when the
    // reader reaches the size last seen (an empty file has no block to read).
    qint64 seenSize = file->stat().size;
    const auto more = [&file, &seenSize] {
        if (file->pos() < seenSize)
            return true;
        // Asking again here lets the loop go on into data appended since the last look, which then
        // shows as too many bytes.
        seenSize = file->stat().size;
        return file->pos() < seenSize;
    };
    while (more()) {
        Error readError;
        const qint64 n = file->read(block.data(), BlockSize, &readError);
        if (n < 0) {
            // A read that fails does not get better by waiting.
            file->close();
            emit completed(r, Error(Error::NotOpen, QStringLiteral("Unable to read file for checksum : %1 (%2)")
                                                        .arg(r->path, readError.message())),
                           QString());
            return;
        }
        md5.add(block.data(), n);
        bytes += n;
        if (m_cancelId.load() == r->id) {
            file->close();
            m_cancelId.store(0);
            emit completed(r, Error(Error::Cancelled, QString()), QString());
            return;
        }
        // Looks at the size after every SizeCheckEvery blocks, at most SizeChecks times in one
        // job, so that a file being changed is given up early.
        if (++blocks % SizeCheckEvery == 0 && sizeChecks < SizeChecks) {
            ++sizeChecks;
            if (file->stat().size != r->size) {
                changed = true;
                break;
            }
        }
        if (n == 0) {
            // Only zero reads in a row count, as any data resets the counter; read number
            // MaxZeroReads + 1 ends the job.
            if (++zeroReads > MaxZeroReads) {
                file->close();
                emit completed(r, Error(Error::NotOpen, QStringLiteral("30 consecutive zero byte reads %1").arg(r->path)),
                               QString());
                return;
            }
            QThread::msleep(ulong(yclock::realMs(ZeroReadPauseMs)));
        } else {
            zeroReads = 0;
        }
        // The file has grown past the queued size, so the outcome is settled: the comparison after
        // the loop reports DataChanged.
        if (bytes > r->size)
            break;
        // Progress goes out for the first and the last block and at most
        // every ProgressIntervalMs between them: a signal per block would
        // cost a thread wake-up per 64 KiB.
        const qint64 now = yclock::steadyMs();
        if (bytes == r->size || lastProgress < 0 || now - lastProgress >= ProgressIntervalMs) {
            lastProgress = now;
            emit progress(r, bytes, r->size);
        }
    }

    const QString checksum = md5.hex();
    Error error;
    if (bytes != r->size || changed) {
        error = Error(Error::DataChanged, QStringLiteral("File %3 changed during checksum. %1 >> %2 bytes")
                                              .arg(r->size).arg(bytes).arg(r->path));
    }
    file->close();
    file.reset();
    // Taken again after reading to catch a rewrite that kept the size. If both checks fail, this
    // error replaces the one about bytes.
    const FileFacts after = facts(*m_fs, r->path);
    if (after.modified != r->modified) {
        error = Error(Error::DataChanged, QStringLiteral("File changed during checksum. %1 >> %2 modified ts")
                                              .arg(r->modified).arg(after.modified));
    }
    // The checksum of the bytes read goes along even when error is set, so a receiver has to look
    // at the error first.
    emit completed(r, error, checksum);
}

// --- Checksummer -------------------------------------------------------------

Checksummer::Checksummer(std::shared_ptr<yfs::FileSystem> fs)
    : QObject(nullptr), m_fs(fs ? std::move(fs) : yfs::real())
{
    startThread();
}

Checksummer::~Checksummer()
{
    {
        QMutexLocker lock(&m_mutex);
        // Makes a running job stop after its current block, so that the join below need not wait
        // for a whole large file.
        for (ChecksumRequest *r : qAsConst(m_active))
            m_worker->cancel(r);
    }
    ServiceThread::finish(m_thread, 30000, ServiceThread::Join);
    delete m_worker; // its thread has ended
    // Completions still on their way to this object die with it.
    QMutexLocker lock(&m_mutex);
    // These requests had no completion delivered. completedchecksum takes a request out of
    // m_active before deleting it, so none is freed twice.
    qDeleteAll(m_queue);
    qDeleteAll(m_active);
}

void Checksummer::registerMetaTypes()
{
    register_core_meta_types();
    qRegisterMetaType<ChecksumResult>("Yftp::ChecksumResult");
    qRegisterMetaType<ChecksumRequest *>("Yftp::ChecksumRequest*");
}

void Checksummer::startThread()
{
    // The signals cross threads, and Qt can queue only argument types it knows.
    registerMetaTypes();
    m_thread = new ServiceThread(QStringLiteral("checksum"));
    // Made without a parent, since an object with a parent cannot move to another thread; the
    // destructor deletes it instead.
    m_worker = new ChecksumThread(m_fs);
    m_thread->start(QThread::InheritPriority);
    m_worker->moveToThread(m_thread);
    connect(m_worker, &ChecksumThread::progress, this, &Checksummer::progresschecksum);
    connect(m_worker, &ChecksumThread::completed, this, &Checksummer::completedchecksum);
    connect(this, &Checksummer::startchecksumming, m_worker, &ChecksumThread::startChecksumming);
}

// Both callers hold m_mutex. The request is in m_active before the worker hears of it, so cancel()
// can find it from then on.
void Checksummer::activate(ChecksumRequest *r)
{
    m_active.insert(r->id, r);
    emit started(r->path, r->id);
    emit startchecksumming(r);
}

int Checksummer::enqueue(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    // Read on the caller's thread: these values are the reference the worker compares with later.
    // A missing file is queued too and fails in the worker.
    const FileFacts f = facts(*m_fs, path);
    auto *r = new ChecksumRequest;
    r->id = ++m_counter;
    r->path = path;
    r->modified = f.modified;
    r->size = f.size;
    // Only one file is read at a time. The same path queued twice makes two jobs with their own
    // ids.
    if (!m_active.isEmpty())
        m_queue.append(r);
    else
        activate(r);
    return r->id;
}

// m_callbacks is used without the mutex, so call this on the thread the object belongs to.
int Checksummer::checksum(const QString &path, Callback callback)
{
    const int id = enqueue(path);
    // The job cannot report before this returns: reports reach this thread queued.
    m_callbacks.insert(id, std::move(callback));
    return id;
}

// Cancels the first job found for the path, active ones before queued ones. Success means the
// request was taken; the job still reports its end later, as Cancelled.
Error Checksummer::cancel(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    for (ChecksumRequest *r : qAsConst(m_active)) {
        if (r->path == path) {
            m_worker->cancel(r);
            // The worker may have finished before it sees the id. This mark lets completedchecksum
            // turn even a good result into Cancelled.
            m_cancelled.insert(r->id);
            return Error();
        }
    }
    for (int i = 0; i < m_queue.size(); ++i) {
        ChecksumRequest *r = m_queue.at(i);
        if (r->path == path) {
            m_queue.removeAt(i);
            // The worker never sees this job, but it goes through the same steps as a run one:
            // active, started, then completed. While it is active, startNext holds the queue back.
            m_active.insert(r->id, r);
            emit started(r->path, r->id);
            // Queued because completedchecksum locks m_mutex, which is held here, and so that the
            // report comes after cancel() has returned.
            QMetaObject::invokeMethod(this, "completedchecksum", Qt::QueuedConnection,
                                      Q_ARG(Yftp::ChecksumRequest *, r), Q_ARG(Error, Error(Error::Cancelled, QString())),
                                      Q_ARG(QString, QString()));
            return Error();
        }
    }
    return Error(Error::DoesNotExist, QStringLiteral("There was no such checksum job to cancel"));
}

void Checksummer::progresschecksum(ChecksumRequest *r, qint64 sofar, qint64 total)
{
    emit progress(r->id, sofar, total);
}

void Checksummer::completedchecksum(ChecksumRequest *r, Error e, QString checksum)
{
    {
        QMutexLocker lock(&m_mutex);
        m_active.remove(r->id);
        if (m_cancelled.remove(r->id)) {
            e = Error(Error::Cancelled, QString());
            checksum.clear();
        }
    }
    ChecksumResult result;
    result.id = r->id;
    result.error = e;
    result.checksum = checksum;
    const auto cb = m_callbacks.find(r->id);
    if (cb != m_callbacks.end()) {
        // Moved out and erased before the call, because the callback may call checksum() and
        // change m_callbacks, which would spoil the iterator. The mutex is already released for
        // the same reason.
        Callback fn = std::move(cb.value());
        m_callbacks.erase(cb);
        fn(result);
    } else {
        emit completed(r->id, result);
    }
    delete r;
    // Left to the event loop, so the next job starts after this handler has returned.
    QTimer::singleShot(0, this, [this] { startNext(); });
}

void Checksummer::startNext()
{
    QMutexLocker lock(&m_mutex);
    // A callback may have queued a file while nothing was active, and that one started at once.
    // The waiting jobs then stay until it completes.
    if (m_queue.isEmpty() || !m_active.isEmpty())
        return;
    activate(m_queue.takeFirst());
}

// Null until createGlobal has run.
Checksummer *Checksummer::global()
{
    QMutexLocker lock(&g_globalMutex);
    return g_global;
}

// Later calls change nothing. The first caller's thread becomes the one that receives the reports,
// so it needs an event loop.
void Checksummer::createGlobal()
{
    QMutexLocker lock(&g_globalMutex);
    if (!g_global) {
        // Lives as long as the process; its thread ends with the others at shutdown.
        g_global = new Checksummer();
        YLOG_DEBUG(logger(), "Process-wide checksummer started");
    }
}

} // namespace Yftp
