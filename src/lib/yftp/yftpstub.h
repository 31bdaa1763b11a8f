#pragma once

#include "downloadtask.h"
#include "error.h"
#include "requesturl.h"
#include "tokensource.h"
#include "yftptypes.h"

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Yftp {

class worker;
class stub;

// The callback of a metadata request: the file record read from the answer
// (a default record on failure) and the request's Error.
using FileGotMetadataFunc = std::function<void(Yftp::File file, Error err)>;

// The handle that every submission through a stub returns. cancel() cancels
// every request it holds; destroying it cancels nothing. Holding it keeps the
// stubs of its requests alive.
class cancellable
{
public:
    explicit cancellable(std::shared_ptr<stub> owner);
    cancellable(yftp_worker_id id, std::shared_ptr<stub> owner);

    void cancel();
    // Takes over the other's requests (after its own); the other keeps them too.
    void merge(const std::shared_ptr<cancellable> &other);
    std::vector<yftp_worker_id> ids() const;

private:
    std::shared_ptr<stub> m_stub;
    std::vector<std::pair<std::shared_ptr<stub>, yftp_worker_id>> m_requests;
    bool m_cancelled = false;
};

// The caller-side handle on the file-service network thread. A stub belongs
// to the thread that made it (Yftp::stub::create) and is used only there; its
// callbacks run on that thread.
class stub : public QObject, public std::enable_shared_from_this<stub>
{
    Q_OBJECT

public:
    using BodyCallback = std::function<void(QByteArray body, Error err)>;
    using FileCallback = FileGotMetadataFunc;
    // Called for every piece (last false) and once at the end (last true, with
    // the request's error); returning false stops the stream.
    using StreamCallback = std::function<bool(QByteArray chunk, bool last, Error err)>;

    explicit stub(std::shared_ptr<worker> networkWorker);
    ~stub() override;

    // Starts the network thread and its worker; nothing while it runs.
    static void initialize();
    // Stops the network thread (waits at most 100 ms).
    static void shutdown();
    // A new stub on the process-wide worker. Call initialize() first.
    static std::shared_ptr<stub> create();
    static bool isRunning();
    // The process-wide worker (empty before initialize()).
    static std::shared_ptr<worker> networkWorker();

    std::shared_ptr<cancellable> get_and_process(const QString &uri, BodyCallback callback,
                                                 const QStringHash &params = QStringHash());
    std::shared_ptr<cancellable> get_and_process(const QString &uri, const QStringHash &params, BodyCallback callback)
    {
        return get_and_process(uri, std::move(callback), params);
    }
    // The answer read as one "file" record; a failure gives a default record.
    void get_and_process(const QString &uri, FileCallback callback, const QStringHash &params = QStringHash());

    std::shared_ptr<cancellable> stream_and_process(const QString &uri, StreamCallback callback,
                                                    const QStringHash &params = QStringHash());
    std::shared_ptr<cancellable> stream_and_process(const QString &uri, const QStringHash &params,
                                                    StreamCallback callback)
    {
        return stream_and_process(uri, std::move(callback), params);
    }

    std::shared_ptr<cancellable> post_and_process(const QString &uri, BodyCallback callback,
                                                  const QStringHash &params = QStringHash());
    std::shared_ptr<cancellable> post_and_process(const QString &uri, const QStringHash &params, BodyCallback callback)
    {
        return post_and_process(uri, std::move(callback), params);
    }
    std::shared_ptr<cancellable> post_and_process_data(const QString &uri, const QByteArray &data,
                                                       const QByteArray &contentType, BodyCallback callback,
                                                       const QStringHash &params = QStringHash());

    // Downloads a file of the signed-in account (see worker::download); the
    // callback gets an empty body and the outcome.
    std::shared_ptr<cancellable> download(const DownloadFileMetadata &metadata, BodyCallback callback);

    void cancel(yftp_worker_id id);
    int pendingCount() const { return m_streams.size() + m_posts.size() + m_plain.size() + m_downloads.size(); }

public slots:
    void finished(Yftp::yftp_worker_id id, QByteArray data, Error err);
    void stream(Yftp::yftp_worker_id id, QByteArray data);

signals:
    void client_disabled();

private:
    // Runs call on the worker's thread.
    void toWorker(std::function<void(worker &)> call);
    // toWorker, and a handle on the request id.
    std::shared_ptr<cancellable> submit(yftp_worker_id id, std::function<void(worker &)> call);

    std::shared_ptr<worker> m_worker;
    QHash<yftp_worker_id, StreamCallback> m_streams;
    QHash<yftp_worker_id, BodyCallback> m_posts;
    QHash<yftp_worker_id, BodyCallback> m_plain;
    QHash<yftp_worker_id, BodyCallback> m_downloads;
};

// One-time set-up of the file-service client: the process-wide checksummer
// (Checksummer::global(), on the calling thread), the host table, user agent and
// default device name of every request, the process-wide upload rate
// controller (6 parallel uploads, no limit, unless it exists already), and,
// when given, the token source (see tokensource.h). Always succeeds.
Error initialize(const QByteArray &userAgent, const QByteArray &deviceName, const HostTable &hosts,
                 TokenSource tokenSource = TokenSource());

// Registers the meta types that cross to and from the network thread.
void registerRequestMetaTypes();

} // namespace Yftp
