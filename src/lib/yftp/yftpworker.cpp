/*
 * Runs requests for the stubs and answers through signals. A slot sets up the shared network
 * objects on first use, has a factory make the request and passes it to run(), which enters it in
 * m_running; when the request ends, ended() takes it out again and emits finished(). Downloads
 * also keep their final path in m_downloadTargets until ended() moves the file into place. The
 * maps have no lock, so the slots have to run on the worker's own thread.
 */
#include "yftpworker.h"

#include "accountuser.h"
#include "downloadratecontroller.h"
#include "filesystem.h"
#include "requestfactories.h"
#include "ynetworkaccessmanager.h"

#include <QAtomicInt>

#include <log4cxx/logger.h>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YftpWorker");
    return l;
}

QAtomicInt g_lastId(0);

} // namespace

worker::worker() = default;

worker::~worker()
{
    // A request lives on until the event loop deletes it, so its signals are cut first and ended()
    // cannot run on a dead worker.
    for (auto &entry : m_running) {
        entry.second->disconnect(this);
        entry.second->deleteLater();
    }
}

yftp_worker_id worker::nextId()
{
    // The old value comes back from the addition, so the first id is 1.
    return g_lastId.fetchAndAddOrdered(1) + 1;
}

void worker::initialize()
{
    if (m_initialized)
        return;
    m_initialized = true;
    // Made on first use and not in the constructor, so that both come to life on the thread that
    // runs the slots.
    m_rateController = std::make_unique<DownloadRateController>();
    m_networkAccess = std::make_shared<YNetworkAccessManager>();
}

void worker::get_and_process(yftp_worker_id id, QString uri, QStringHash params)
{
    initialize();
    run(id, makeGetTask(uri, m_networkAccess.get(), params), Kind::Body);
}

void worker::post_and_process(yftp_worker_id id, QString uri, QStringHash params)
{
    initialize();
    run(id, makePostTask(uri, m_networkAccess.get(), params), Kind::Body);
}

void worker::post_and_process_data(yftp_worker_id id, QString uri, QStringHash params, QByteArray data,
                                   QByteArray contentype)
{
    initialize();
    run(id, makePostTask(uri, m_networkAccess.get(), data, contentype, params), Kind::Body);
}

void worker::stream_and_process(yftp_worker_id id, QString uri, QStringHash params)
{
    initialize();
    NetworkRequest *request = makeStreamTask(uri, m_networkAccess.get(), params);
    request->setTimeout(60);
    run(id, request, Kind::Stream);
}

void worker::download(yftp_worker_id id, DownloadFileMetadata metadata)
{
    initialize();
    const QString user = signedInUserName();
    if (user.isEmpty() || metadata.localPath.isEmpty()) {
        emit finished(id, QByteArray(),
                      user.isEmpty() ? Error(Error::AuthenticationError, QStringLiteral("No signed-in user"))
                                     : Error(Error::InvalidRequest, QStringLiteral("No local path to download to")));
        return;
    }
    // An id that still runs keeps its own target, because run() will drop the newcomer.
    if (!m_running.count(id))
        m_downloadTargets[id] = metadata.localPath;
    run(id, makeDownloadTask(metadata.serverPath(user), metadata.toFileMetaData(), m_networkAccess.get(),
                             m_rateController.get(), 0),
        Kind::Download);
}

void worker::run(yftp_worker_id id, NetworkRequest *request, Kind kind)
{
    // A request that already carries an error is answered at once and never enters m_running.
    const Error started = request->error();
    if (started.code() != Error::NoError) {
        if (kind == Kind::Download)
            m_downloadTargets.erase(id);
        emit finished(id, kind == Kind::Body ? request->data() : QByteArray(), started);
        request->disconnect();
        request->deleteLater();
        return;
    }
    if (m_running.count(id)) {
        // An id already running keeps its request; the newcomer is dropped.
        LOG4CXX_WARN(logger(), QStringLiteral("Duplicate request id %1").arg(id).toStdString());
        // Cut off before the abort, so that its end is not taken for an answer to the running id;
        // the newcomer gets no finished().
        request->disconnect();
        request->abort();
        request->deleteLater();
        return;
    }
    m_running.emplace(id, request);
    connect(request, &NetworkRequest::finished, this, [this, id, request, kind](int) { ended(id, request, kind); });
    if (kind == Kind::Stream)
        connect(request, &NetworkRequest::streamed, this, [this, id](const QByteArray &data) { emit stream(id, data); });
}

void worker::ended(yftp_worker_id id, NetworkRequest *request, Kind kind)
{
    if (kind != Kind::Stream && request->httpStatus() == 482)
        emit client_disabled();
    // Out of the map before finished() goes out, so a slot that aborts this id again finds
    // nothing.
    m_running.erase(id);
    Error err = request->error();
    if (kind == Kind::Download) {
        const QString target = m_downloadTargets[id];
        m_downloadTargets.erase(id);
        // The cast relies on download() being the one slot that passes Kind::Download.
        auto *download = static_cast<DownloadTask *>(request);
        if (!err.isError() && !download->isMetadataOnly()) {
            // Verified: only now does the download take the final name.
            err = FileSystem::Backend()->renameBelow(downloadio::folderOf(target), download->writtenPath(), target, true);
            if (err.isError())
                LOG4CXX_WARN(logger(), QStringLiteral("Unable to move %1 into place: %2").arg(target, err.message()).toStdString());
        }
    }
    // A body goes along even with an error, so the caller can read the service's error answer from
    // it.
    emit finished(id, kind == Kind::Body ? request->data() : QByteArray(), err);
    request->disconnect(this);
    request->deleteLater();
}

void worker::abortRunning(yftp_worker_id id, const char *what)
{
    const auto it = m_running.find(id);
    if (it == m_running.end())
        return;
    LOG4CXX_TRACE(logger(), QStringLiteral("Aborting %1 %2").arg(QLatin1String(what), it->second->description()).toStdString());
    // ended() may run inside abort() and erase the entry, so the iterator is not touched
    // afterwards.
    it->second->abort();
}

void worker::abort_get(yftp_worker_id id)
{
    // The three abort slots differ in the logged word alone; the id picks the request.
    abortRunning(id, "get");
}

void worker::abort_post(yftp_worker_id id)
{
    abortRunning(id, "post");
}

void worker::abort_download(yftp_worker_id id)
{
    abortRunning(id, "download");
}

} // namespace Yftp
