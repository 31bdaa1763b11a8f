#pragma once

// The one upload queue of the process, on the upload thread. Each request
// passes four stages: waiting for its checksum (stored), being checksummed
// (one at a time), waiting for upload (stored) and uploading (parallel
// transfers up to the rate controller's limit; each of them may have the
// next file allocated meanwhile, which sends when a place frees). A loop,
// run every second and after every stage change, moves requests on; failures
// before the transfer go to the error handlers; every request is reported
// once through finished().
//
// Only the engine handle (yupl.h) touches it, through queued calls by name.

#include "error.h"
#include "errorhandler.h"
#include "fileio.h"
#include "uploaddata.h"
#include "uploadqueue.h"

#include <QHash>
#include <QNetworkRequest>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

class YNetworkAccessManager;

namespace Yftp {
class Checksummer;
struct ChecksumResult;
} // namespace Yftp

namespace yauth {
class store;
}

namespace yupl {

class uploadinstance;
class uploadobserver;

class uploader : public QObject, public std::enable_shared_from_this<uploader>
{
    Q_OBJECT

public:
    static constexpr int LoopMs = 1000;
    static constexpr int StatusEverySecs = 30;
    static constexpr int ChecksumAhead = 100;
    static constexpr int ObservedLimit = 100;
    // The first requests of each waiting line stay in memory; only a longer
    // line goes to its store (see uploadqueue).
    static constexpr int MemoryHead = 128;
    // A checksum job that reports nothing (no progress, no result) for this
    // long gives up its slot: the request fails with Error::Timeout.
    static constexpr qint64 ChecksumStallMs = 120000;
    static const char *const EmptyChecksum;

    uploader(QString database_prefix, QString allocate_url, std::shared_ptr<uploadobserver> observer,
             std::shared_ptr<yfs::FileSystem> fs = yfs::real());
    ~uploader() override;

    // Read access for the upload thread and tests.
    int checksum_wait_size() const { return checksum_wait.size(); }
    int checksumming_size() const { return checksumming.size(); }
    int upload_wait_size() const { return upload_wait.size(); }
    // Whether new uploads wait for the service to answer again.
    bool is_held_for_service() const { return held_for_service; }
    static constexpr qint64 ProbeFirstMs = 1000;
    static constexpr qint64 ProbeMaxMs = 30000;
    // A file that meets such a failure this often fails like any other
    // (its answer is about the file, not the service).
    static constexpr int MaxServiceHolds = 3;
    int running_size() const { return running.size(); }
    int running_capacity() const { return running.capacity(); }
    // Files whose bytes are on the wire, and allocated files waiting for a place.
    int sending_count() const { return int(sending.size()); }
    int allocated_waiting_count() const { return int(data_wait.size()); }
    int instance_count() const { return int(instances.size()); }
    int held_back_count() const;
    int observed_count() const { return observed; }
    std::shared_ptr<YNetworkAccessManager> network() const { return nam; }

signals:
    void finished(std::shared_ptr<yupl::uploadrequest> req, Error error);

public slots:
    void initialize();
    void update_config(yupl::config cfg);
    void start(std::shared_ptr<yupl::uploadrequest> req);
    void post(std::shared_ptr<yupl::uploadrequest> req);
    void abort(upload_id_t id);
    void abort(std::vector<upload_id_t> ids);
    void aborttag(tag_t t);
    void register_error_handler(std::shared_ptr<yupl::error_handler> handler);
    // The engine's stop, on the upload thread: timers, transfers, checksum
    // jobs, the network and the stores go without reports.
    void stop();

    // The checksum worker's report of a job started for req (public for tests).
    void checksum_reported(std::shared_ptr<yupl::uploadrequest> req, const Yftp::ChecksumResult &result);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void loop();
    void finish(std::shared_ptr<yupl::uploadrequest> req, Error err);
    void checksum_progress(int id, qint64 progress, qint64 total);
    void set_max_uploads(int uploads);

private:
    bool checksum(std::shared_ptr<uploadrequest> req);
    bool upload_step(std::shared_ptr<uploadrequest> req);
    bool upload_start(std::shared_ptr<uploadrequest> req);
    void transfer_completed(std::shared_ptr<uploadrequest> req, Error err, qint64 startedMs);
    void run_error_handlers(std::shared_ptr<uploadrequest> req, Error err);
    void take_in(const std::shared_ptr<uploadrequest> &req);
    void push_or_finish(uploadqueue &queue, const std::shared_ptr<uploadrequest> &req);
    void finish_all(const std::vector<std::shared_ptr<uploadrequest>> &reqs, const Error &err);
    // Takes the requests that match out of the lists waiting for a running checksum.
    std::vector<std::shared_ptr<uploadrequest>>
    take_checksum_waiting(const std::function<bool(const uploadrequest &)> &match);
    void release_checksum_slot(upload_id_t id);
    void check_stalled_checksums();
    void write_status();
    void decorate(QNetworkRequest &request) const;
    // The service could not be reached (or the account is locked): the
    // request waits in the queue again, new uploads wait, and one probe asks
    // the service when it answers again.
    void hold_for_service(const std::shared_ptr<uploadrequest> &req, const Error &err);
    void probe_service();
    // An instance's data gate: it holds an allocation and waits to send.
    void data_gate(uploadinstance *instance);
    void send_allocated();
    void probe_answered(const std::shared_ptr<uploadrequest> &req, const Error &err);
    void resume_after_hold();

    std::shared_ptr<YNetworkAccessManager> nam;
    std::shared_ptr<uploadobserver> observer;
    int observed = 0;
    uploadqueue checksum_wait;
    uploadqueue checksumming;
    uploadqueue upload_wait;
    uploadqueue running;
    std::function<bool(std::shared_ptr<uploadrequest>)> accept_checksum;
    std::function<bool(std::shared_ptr<uploadrequest>)> accept_upload;
    std::vector<std::pair<upload_id_t, int>> checksum_jobs;
    std::vector<std::pair<int, QString>> checksum_paths;
    QHash<int, qint64> checksum_activity; // job id -> steady ms of its last report
    std::shared_ptr<Yftp::Checksummer> checksummer;
    std::shared_ptr<yauth::store> token_store;
    QHash<upload_id_t, std::shared_ptr<uploadinstance>> instances;
    QHash<QByteArray, std::shared_ptr<uploadrequest>> checksum_running;
    QHash<QByteArray, std::vector<std::shared_ptr<uploadrequest>>> checksum_waiting;
    int loop_timer = -1;
    std::vector<std::shared_ptr<error_handler>> handlers;
    QString allocate_url;
    QString database_prefix;
    config cfg;
    qint64 last_status = 0;
    std::shared_ptr<yfs::FileSystem> fs;
    // While set, no upload starts; probe_delay_ms is the wait before the next probe.
    bool held_for_service = false;
    qint64 probe_delay_ms = 0;
    std::shared_ptr<uploadinstance> probe;
    // At most data_slots files send bytes at once (sending); allocated files
    // wait for a place in data_wait, first allocated, first sent.
    int data_slots = 1;
    QSet<upload_id_t> sending;
    std::deque<upload_id_t> data_wait;
};

} // namespace yupl
