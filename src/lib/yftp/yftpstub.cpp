/*
 * Turns file-service requests into work for one network thread and brings the answers back to
 * callbacks. Process-wide state, guarded by a mutex, holds the thread and its worker;
 * stub::initialize() must fill it before create() hands out stubs. A request gets an id, its
 * callback goes into the table for its kind, and a queued call passes it to the worker. The
 * worker's signals return to the stub, which finds the callback by id. The tables have no lock, so
 * a stub must be used on its own thread.
 */
#include "yftpstub.h"

#include "checksummer.h"
#include "ratecontroller.h"
#include "yftpxml.h"
#include "yftpworker.h"

#include "servicethread.h"

#include <QMutex>

namespace Yftp {

namespace {

// Process-wide: the network thread lives for the life of the process and is
// never destroyed, so no running thread is torn down at exit.
struct Network
{
    QMutex mutex;
    ServiceThread *thread = nullptr;
    std::shared_ptr<worker> networkWorker;
};

Network &network()
{
    static Network *n = new Network;
    return *n;
}

} // namespace

// Three of the types are registered with and without the namespace, because Qt finds a queued
// argument's type by its name as spelled in the signal. The static initialiser runs once, even
// when several threads call.
void registerRequestMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<Error>("Error");
        qRegisterMetaType<yftp_worker_id>("Yftp::yftp_worker_id");
        qRegisterMetaType<yftp_worker_id>("yftp_worker_id");
        qRegisterMetaType<QStringHash>("Yftp::QStringHash");
        qRegisterMetaType<QStringHash>("QStringHash");
        qRegisterMetaType<DownloadFileMetadata>("Yftp::DownloadFileMetadata");
        qRegisterMetaType<DownloadFileMetadata>("DownloadFileMetadata");
        return true;
    }();
    Q_UNUSED(registered);
}

// Does not start the network thread; an empty tokenSource leaves the current source in place.
Error initialize(const QByteArray &userAgent, const QByteArray &deviceName, const HostTable &hosts,
                 TokenSource tokenSource)
{
    Checksummer::createGlobal();
    RateController::create(6, 0);
    setHostTable(hosts);
    setUserAgent(userAgent);
    setDefaultDeviceName(deviceName);
    if (tokenSource)
        setTokenSource(std::move(tokenSource));
    registerRequestMetaTypes();
    return Error();
}

cancellable::cancellable(std::shared_ptr<stub> owner) : m_stub(std::move(owner)) {}

cancellable::cancellable(yftp_worker_id id, std::shared_ptr<stub> owner) : m_stub(owner)
{
    m_requests.emplace_back(std::move(owner), id);
}

// Afterwards the handle no longer keeps any stub alive; a second call only warns.
void cancellable::cancel()
{
    if (m_cancelled) {
        qWarning("Double cancel: %p object is invalidated", static_cast<void *>(this));
        return;
    }
    for (const auto &request : m_requests) {
        if (request.first)
            request.first->cancel(request.second);
    }
    m_requests.clear();
    m_stub.reset();
    m_cancelled = true;
}

// Copies the other handle's requests with their stubs, so one cancel() covers both: ids {7} merged
// with {8, 9} give {7, 8, 9}. The other handle keeps its own. Merging with itself is skipped
// because a vector cannot insert a range of its own elements.
void cancellable::merge(const std::shared_ptr<cancellable> &other)
{
    if (!other || other.get() == this)
        return;
    m_requests.insert(m_requests.end(), other->m_requests.begin(), other->m_requests.end());
}

std::vector<yftp_worker_id> cancellable::ids() const
{
    std::vector<yftp_worker_id> result;
    for (const auto &request : m_requests)
        result.push_back(request.second);
    return result;
}

// Every stub on the same worker receives all of its signals, so the handlers must ignore ids they
// do not hold.
stub::stub(std::shared_ptr<worker> networkWorker) : m_worker(std::move(networkWorker))
{
    connect(m_worker.get(), &worker::finished, this, &stub::finished);
    connect(m_worker.get(), &worker::stream, this, &stub::stream);
    connect(m_worker.get(), &worker::client_disabled, this, &stub::client_disabled);
}

stub::~stub() = default;

void stub::initialize()
{
    Network &n = network();
    QMutexLocker lock(&n.mutex);
    if (n.thread && n.thread->isRunning())
        return;
    registerRequestMetaTypes();
    registerMetaTypes();
    if (!n.thread) {
        n.thread = new ServiceThread(QStringLiteral("YftpNetwork"));
    }
    // Each start gets a new worker, while stubs made earlier keep the one they hold. It is made
    // here because moveToThread() must be called from the thread the object lives in.
    n.networkWorker = std::make_shared<worker>();
    n.thread->start(QThread::InheritPriority);
    n.networkWorker->moveToThread(n.thread);
    QMetaObject::invokeMethod(n.networkWorker.get(), "initialize", Qt::QueuedConnection);
}

void stub::shutdown()
{
    Network &n = network();
    QMutexLocker lock(&n.mutex);
    if (!n.thread)
        return;
    // Bounded: a thread that does not end in time is left running (and said
    // so in the log); its object lives on with the process.
    n.thread->stop(100, ServiceThread::Leak);
}

bool stub::isRunning()
{
    Network &n = network();
    QMutexLocker lock(&n.mutex);
    return n.thread && n.thread->isRunning();
}

std::shared_ptr<worker> stub::networkWorker()
{
    Network &n = network();
    QMutexLocker lock(&n.mutex);
    return n.networkWorker;
}

// The shared_ptr is required: submit() calls shared_from_this(). The stub belongs to the calling
// thread, whose event loop must run for queued answers to arrive.
std::shared_ptr<stub> stub::create()
{
    Network &n = network();
    QMutexLocker lock(&n.mutex);
    Q_ASSERT_X(n.networkWorker, "Yftp::stub::create", "Yftp::stub::initialize() has not run");
    return std::make_shared<stub>(n.networkWorker);
}

void stub::toWorker(std::function<void(worker &)> call)
{
    // Queued: the worker runs it on the network thread, in submission order.
    worker *target = m_worker.get();
    QMetaObject::invokeMethod(target, [target, call] { call(*target); }, Qt::QueuedConnection);
}

std::shared_ptr<cancellable> stub::submit(yftp_worker_id id, std::function<void(worker &)> call)
{
    toWorker(std::move(call));
    return std::make_shared<cancellable>(id, shared_from_this());
}

std::shared_ptr<cancellable> stub::get_and_process(const QString &uri, BodyCallback callback, const QStringHash &params)
{
    const yftp_worker_id id = worker::nextId();
    // Stored before submitting, so that no answer can come before its callback is in the table.
    m_plain.insert(id, std::move(callback));
    return submit(id, [id, uri, params](worker &w) { w.get_and_process(id, uri, params); });
}

// Gives no handle back, so the request cannot be cancelled through one, and the caller must keep
// the stub alive until the callback has run. A failed transfer is reported without parsing the
// body.
void stub::get_and_process(const QString &uri, FileCallback callback, const QStringHash &params)
{
    get_and_process(
        uri,
        [callback](const QByteArray &body, const Error &err) {
            if (err.code() != Error::NoError) {
                callback(File(), err);
                return;
            }
            Error unreadable;
            const File file = readFile(body, &unreadable);
            callback(file, unreadable.code() != Error::NoError ? unreadable : err);
        },
        params);
}

std::shared_ptr<cancellable> stub::stream_and_process(const QString &uri, StreamCallback callback,
                                                      const QStringHash &params)
{
    const yftp_worker_id id = worker::nextId();
    m_streams.insert(id, std::move(callback));
    return submit(id, [id, uri, params](worker &w) { w.stream_and_process(id, uri, params); });
}

std::shared_ptr<cancellable> stub::post_and_process(const QString &uri, BodyCallback callback,
                                                    const QStringHash &params)
{
    const yftp_worker_id id = worker::nextId();
    m_posts.insert(id, std::move(callback));
    return submit(id, [id, uri, params](worker &w) { w.post_and_process(id, uri, params); });
}

std::shared_ptr<cancellable> stub::post_and_process_data(const QString &uri, const QByteArray &data,
                                                         const QByteArray &contentType, BodyCallback callback,
                                                         const QStringHash &params)
{
    const yftp_worker_id id = worker::nextId();
    m_posts.insert(id, std::move(callback));
    return submit(id, [id, uri, params, data, contentType](worker &w) {
        w.post_and_process_data(id, uri, params, data, contentType);
    });
}

std::shared_ptr<cancellable> stub::download(const DownloadFileMetadata &metadata, BodyCallback callback)
{
    const yftp_worker_id id = worker::nextId();
    m_downloads.insert(id, std::move(callback));
    return submit(id, [id, metadata](worker &w) { w.download(id, metadata); });
}

// The callback is removed at once and not told, so an answer already on its way is dropped. The
// table holding the id decides which abort is sent; an id that is finished or belongs to another
// stub sends nothing.
void stub::cancel(yftp_worker_id id)
{
    if (m_downloads.remove(id)) {
        toWorker([id](worker &w) { w.abort_download(id); });
        return;
    }
    if (m_posts.remove(id))
        toWorker([id](worker &w) { w.abort_post(id); });
    else if (m_plain.remove(id) || m_streams.remove(id))
        toWorker([id](worker &w) { w.abort_get(id); });
}

// take() removes the entry before the callback runs, so the callback may submit or cancel on this
// stub, and no id is answered twice. A stream gets its closing call here, with the flag true.
void stub::finished(yftp_worker_id id, QByteArray data, Error err)
{
    if (m_plain.contains(id)) {
        const BodyCallback callback = m_plain.take(id);
        callback(data, err);
    } else if (m_posts.contains(id)) {
        const BodyCallback callback = m_posts.take(id);
        callback(data, err);
    } else if (m_downloads.contains(id)) {
        const BodyCallback callback = m_downloads.take(id);
        callback(data, err);
    } else if (m_streams.contains(id)) {
        const StreamCallback callback = m_streams.take(id);
        callback(data, true, err);
    }
}

void stub::stream(yftp_worker_id id, QByteArray data)
{
    const auto it = m_streams.constFind(id);
    if (it == m_streams.cend())
        return;
    const StreamCallback callback = *it; // a copy: the callback may cancel or submit
    // If the callback cancelled its own request, remove() finds nothing and the closing call is
    // skipped. Otherwise it is called once more, with empty data, the flag true and
    // Error::Cancelled.
    if (!callback(data, false, Error()) && m_streams.remove(id)) {
        // The caller wants no more: stop the transfer too; its later pieces and
        // its final answer find no callback.
        toWorker([id](worker &w) { w.abort_get(id); });
        callback(QByteArray(), true, Error(Error::Cancelled, QString()));
    }
}

} // namespace Yftp
