#pragma once

#include "error.h"
#include "downloadtask.h"
#include "requesturl.h"

#include <QByteArray>
#include <QObject>

#include <memory>
#include <unordered_map>

class YNetworkAccessManager;

namespace Yftp {

class DownloadRateController;
class NetworkRequest;

// Runs the generic file-service requests of the whole process on the one
// file-service network thread. Stubs (yftpstub.h) invoke its slots queued,
// each request under an id taken from nextId(); the worker answers every stub
// through its signals.
class worker : public QObject
{
    Q_OBJECT

public:
    worker();
    ~worker() override;

    // A new request id, unique in the process (shared by every stub and worker).
    static yftp_worker_id nextId();

    bool isInitialized() const { return m_initialized; }
    YNetworkAccessManager *networkAccess() const { return m_networkAccess.get(); }
    int runningCount() const { return int(m_running.size()); }

public slots:
    void initialize();
    void get_and_process(Yftp::yftp_worker_id id, QString uri, Yftp::QStringHash params);
    void post_and_process(Yftp::yftp_worker_id id, QString uri, Yftp::QStringHash params);
    void post_and_process_data(Yftp::yftp_worker_id id, QString uri, Yftp::QStringHash params, QByteArray data,
                               QByteArray contentype);
    void stream_and_process(Yftp::yftp_worker_id id, QString uri, Yftp::QStringHash params);
    // Downloads to the final name + ".yelvoclouddownload" (resuming what a
    // previous run left there) and renames it over the final name only once
    // size and MD5 are verified.
    void download(Yftp::yftp_worker_id id, Yftp::DownloadFileMetadata metadata);
    void abort_get(Yftp::yftp_worker_id id);
    void abort_post(Yftp::yftp_worker_id id);
    void abort_download(Yftp::yftp_worker_id id);

signals:
    void finished(Yftp::yftp_worker_id id, QByteArray data, Error err);
    void stream(Yftp::yftp_worker_id id, QByteArray data);
    void client_disabled();

private:
    enum class Kind { Body, Stream, Download };
    void run(yftp_worker_id id, NetworkRequest *request, Kind kind);
    void ended(yftp_worker_id id, NetworkRequest *request, Kind kind);
    void abortRunning(yftp_worker_id id, const char *what);

    bool m_initialized = false;
    std::shared_ptr<YNetworkAccessManager> m_networkAccess;
    std::unique_ptr<DownloadRateController> m_rateController;
    std::unordered_map<yftp_worker_id, NetworkRequest *> m_running;
    std::unordered_map<yftp_worker_id, QString> m_downloadTargets; // id -> final local path
};

} // namespace Yftp
