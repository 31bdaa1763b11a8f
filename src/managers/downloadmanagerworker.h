#pragma once

#include <atomic>

#include "abstractmanagerworker.h"
#include "count.h"
#include "downloaddatabase.h"
#include "downloadtypes.h"
#include "error.h"
#include "yftptypes.h"

#include <QHash>
#include <QList>

class YNetworkAccessManager;
namespace Yftp {
class DownloadRateController;
class DownloadTask;
} // namespace Yftp

// A download as the manager hands it over; the worker owns it from then on.
struct DownloadRequest
{
    int queue = -1; // -1 sync; otherwise a job id
    int callerid = -1;
    uint created = 0;
    uint modified = 0;
    QString localpath;
    qint64 size = 0;
    QString checksum;
    int revision = 0;
    int flags = 0; // 4: keep the local file when the download fails
    QString remotepath;
    QString root; // the folder the download writes inside; empty: the local path's folder
};

// A request taken from the queue database into memory.
struct DownloadEntry
{
    int queue = -1;
    int callerid = -1;
    Yftp::FileMetaData metadata;
    QString remotepath;
    Yftp::DownloadTask *task = nullptr;
};

// Runs single-file downloads of the sync engine (queue -1) and of download
// jobs (queue = job id) on a thread of its own: at most the set number at a
// time, under one shared rate limit, from a window of at most 50 entries
// taken from the queue database.
class DownloadmanagerWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    static constexpr int Window = 50;

    DownloadmanagerWorker(int maxCount, qint64 rate, const QString &dbFolder, QObject *owner = nullptr);
    ~DownloadmanagerWorker() override;

    void addRequest(DownloadRequest *request);
    void abortQueue(int queue);
    void abort_sync_downloads();
    void setJobBase(int queue, const CountPair &base);
    void setRunning(bool running);
    void setMaxDownloadCount(int count);
    void setMaxDownloadRate(qint64 rate);
    // The limit the downloads run under now (0: none); -1 before the worker's
    // first round set its rate controller up.
    qint64 downloadRateInForce() const;

signals:
    void added(DownloadItemData data);
    void update(DownloadItemData data);
    void progress(Count completed, Count total);
    void progress(int id, qint64 bytes, qint64 total);
    void all_downloads_completed(Count downloaded, Count errors);
    void removed(int id);
    void availiability(bool available);
    void failure(Error err);
    void downloaded(Yftp::FileMetaData fmd, Error err);

public slots:
    void download_progress(qint64 bytes, qint64 total);
    void requestFinished(int id);

protected:
    void doWork() override;
    bool isFinished() override;
    void onThreadEnd() override;

private:
    void release();
    bool ensureSetUp();
    bool applyRunState();
    void persistQueue();
    void processAborts();
    void next();
    void startDownloads();
    void processFinished();
    void finish(DownloadEntry *entry, const Error &cancelled = Error(Error::Cancelled, QString()));
    void answerDropped(int queue, int callerid, Yftp::FileMetaData metadata, const QString &remotepath, const Error &err,
                       bool written);
    // Answers a request that never reached the queue, and frees it.
    void dropRequest(DownloadRequest *r, const Error &err);
    void reportProgress();
    bool hasOutstandingWork() const;
    DownloadEntry *entryFromRecord(const DownloadDatabase::Record &record) const;
    // A download job's destination folder is held open while its files are
    // fetched, and each file starts only while the destination's path still
    // leads to that folder: a destination swapped for a link (or another
    // folder) fails the file instead of sending it elsewhere.
    Error checkDestination(const DownloadEntry *entry);
    void releaseDestinations();
    QString entryText(const DownloadEntry *entry) const;
    // Asks for a pass of doWork from the event loop soon, without waiting
    // for the tick (from any thread).
    void workSoon();

    int m_appliedMaxCount;
    int m_requestedMaxCount;
    qint64 m_appliedRate;
    qint64 m_requestedRate;
    QString m_dbFolder;
    DownloadDatabase *m_database = nullptr;
    Yftp::DownloadRateController *m_rateController = nullptr;
    YNetworkAccessManager *m_network = nullptr;
    bool m_requestedRunning = false;
    bool m_appliedRunning = false;
    QHash<int, CountPair> m_queueStats;
    QHash<int, CountPair> m_jobBases;
    Count m_doneCount;
    Count m_errorCount;
    QList<int> m_finishedIds;
    std::atomic<bool> m_workSoon{false};
    QList<DownloadEntry *> m_waiting;
    QHash<int, DownloadEntry *> m_active;
    QHash<int, DownloadEntry *> m_known;
    QList<DownloadRequest *> m_incoming;
    // Requests an abort took out of m_incoming, answered on the next tick.
    QList<DownloadRequest *> m_abortedIncoming;
    QList<int> m_aborts;
    struct HeldDestination
    {
        int fd = -1;
        quint64 device = 0;
        quint64 inode = 0;
        bool reported = false;
    };
    QHash<int, HeldDestination> m_destinations; // by job
};
