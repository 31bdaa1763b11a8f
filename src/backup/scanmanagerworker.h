#pragma once

// The scanner: the worker thread of the scan manager. It mirrors every loaded
// backup folder in the scan database, lists folders, compares them with the
// rows, hands new and changed files to the upload engine, announces removed
// ones for deletion on the service and answers path-state queries.
//
// Everything the scanner does is a task of one prioritised queue; the worker
// takes at most one task per tick. Other threads only append tasks (under the
// work mutex); the work runs on the worker's thread and comes back as signals.

#include "abstractmanagerworker.h"
#include "error.h"
#include "filesystemwatcher.h"
#include "mountpoint.h"
#include "scandatabase.h"
#include "scanmessages.h"
#include "scanpathstates.h"
#include "scanstatetracker.h"
#include "yexcluder.h"
#include "yupl.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

namespace Scan {
// Declared for the progress signal, which nothing emits.
struct ScanProgress
{
    qint64 folders = 0;
    qint64 files = 0;
};
} // namespace Scan

// The directory filters of the scanner's listings (QDir::Filters values).
constexpr int ScanFilterWithHidden = 0x630F;
constexpr int ScanFilterWithoutHidden = 0x620F;

// The process-wide include-hidden flag every listing of the scanner reads.
bool scan_include_hidden();
void set_scan_include_hidden(bool include);

class ScanLookAhead;
struct ScanEntry;

class ScanManagerWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    enum TaskType {
        ScanMountpoint = ScanTaskType::ScanMountpoint,
        ScanFolder = ScanTaskType::ScanFolder,
        WatchMountpoint = ScanTaskType::Watch,
        UnloadMountpoint = ScanTaskType::Unload,
        AddExcludes = ScanTaskType::AddExcludes,
        RemoveExcludes = ScanTaskType::RemoveExcludes,
        DeleteMountpoint = ScanTaskType::DeleteMountpoint,
        ResetFiles = ScanTaskType::ResetFiles,
    };

    enum ScanResults { Completed = ScanResult::Completed, Aborted = ScanResult::Aborted };

    struct ScanTask
    {
        bool unloadKeep = false;
        int type = 0;
        int scanType = 0;
        int mountpointId = 0;
        bool forced = false;
        QString path;
        QStringList patterns;
        bool urgent = false;
        bool rescanAffected = false;
        std::vector<QPair<QString, QString>> resets;
    };

    // The pending tasks. New tasks go to incoming (under the work mutex);
    // take() sorts them into the four lists, drops duplicates and coalesces
    // the mount point scans, then picks: urgent first; a waiting mount point
    // scan after five picks without one; else other tasks, folder scans and
    // mount point scans in that order.
    class TaskQueue
    {
    public:
        TaskQueue() = default;
        ~TaskQueue();
        TaskQueue(const TaskQueue &) = delete;
        TaskQueue &operator=(const TaskQueue &) = delete;

        // Caller holds the work mutex.
        void append(ScanTask *task);
        bool hasIncoming() const { return !incoming.isEmpty(); }
        // Caller holds the work mutex. The caller owns the task it gets.
        ScanTask *take();
        int size() const;

        QList<ScanTask *> mountpointScans;
        QList<ScanTask *> folderScans;
        QList<ScanTask *> otherTasks;
        QList<ScanTask *> urgentTasks;
        int picksSinceMountpointScan = 0;
        bool dirty = false;
        QList<ScanTask *> incoming;

    private:
        void distribute();
        static void dropDuplicates(QList<ScanTask *> &list);
        static void coalesceMountpointScans(QList<ScanTask *> &list);
    };

    // One listed entry.
    struct ScannerFinding
    {
        // 1 file, 2 folder, 0 anything else; Kept: there, but not readable
        // now (or on a volume that is away): its rows stay as they are.
        enum { Kept = -1 };
        int type = 0;
        uint created = 0;
        uint modified = 0;
        qint64 size = 0;
    };
    using Listing = QHash<QString, std::shared_ptr<ScannerFinding>>;

    struct FolderComparison
    {
        int action = 0;
        bool compared = false;
        ScanMessageFindingList findings;
        int folderId = -1;
        int filesQueued = 0;
        qint64 bytesQueued = 0;
    };

    // One server-side delete result, as the scan manager hands it over.
    struct ServerResult
    {
        int action = ScanManagerMessage::Removed;
        Error error;
        QString path;
        int mountpoint = -1;
        int kind = 1;
        bool isFolder = false;
        int id = 0;
        int parent = 0;
    };

    // includeHidden: the setting; databasePath: the full path of sm.db.
    ScanManagerWorker(bool includeHidden, const QString &databasePath, QObject *parent = nullptr);
    ~ScanManagerWorker() override;

    // --- entry points of other threads ---------------------------------------
    void loadMountpoint(const Mountpoint &mountpoint);
    void unloadMountpoint(const Mountpoint &mountpoint, bool keepRecords);
    void deleteMountpoint(const Mountpoint &mountpoint);
    void excludePaths(int mountpointId, const QStringList &patterns, bool rescanAffected);
    void scanMountpoint(const Mountpoint &mountpoint);
    void queryPath(const QString &path);
    void queueRemoveExcludes(int mountpointId, const QStringList &patterns);
    void queueResetFiles(const std::vector<QPair<QString, QString>> &files);
    void requestRescans(const QHash<int, QSet<int>> &folders);
    void addServerResults(const QList<ServerResult> &results);
    // The include-hidden setting; the next tick applies a change.
    void setIncludeHidden(bool include);
    // The user's go-ahead for the deletions that scan rounds held back as
    // too many at once: the backup folders concerned are scanned again and
    // their next round deletes what is gone, however much it is.
    void confirmDeletions();
    // The backup folders whose deletions wait for the go-ahead.
    QList<int> heldDeletions() const;

    // --- enqueueing (any thread) ------------------------------------------------
    void queueMountpointScan(const Mountpoint &mountpoint);
    void startFolderScan(int mountpointId, const QString &folder);
    void queueSubtreeScan(int mountpointId, const QString &folder);

    // --- the task bodies (worker thread; public for tests and benchmarks) -----
    void runScan(int mountpointId, int scanType, const QString &path, bool forced);
    void scanFolder(int mountpointId, const QString &folder, bool forced);
    void watchMountpoint(int mountpointId, const QString &path);
    void stopMountpoint(int mountpointId, const QString &path, bool keepRecords);
    void addExcludes(int mountpointId, const QStringList &patterns, bool rescanAffected);
    void unExcludePaths(int mountpointId, const QStringList &patterns);
    void removeMountpointRecords(int mountpointId, const QString &path);

    int rootFolderId(int mountpointId, const QString &rootPath, int depth);
    FolderComparison compareFolder(const Scan::Database::FolderRecordPtr &folder, const QByteArray &listingMd5,
                                   Listing &listing, bool forced, bool recount);
    ScanMessageFindingList collectExcludedRemovals(const Scan::Database::FolderRecordPtr &folder, Listing &excluded);

    void push_found(int mountpointId, ScanMessageFindingList findings);
    void processResults();
    QSet<QString> resetFiles(const std::vector<QPair<QString, QString>> &files);
    void revertUnfinished(int mountpointId);

    // The worker's store (worker thread; tests and benchmarks read it).
    Scan::Database &scanDatabase() { return *database; }
    ScanCounts::Counts localCounts(int mountpointId) const { return scanCounts.counts(mountpointId); }
    const ScanStateTracker &tracker() const { return stateTracker; }
    // Opens the store, and the path states with it; the thread start does,
    // and benchmarks and tests without the thread.
    bool openDatabase();
    // Opens the store again after it failed (a full disk at start, say), at
    // most once per DatabaseRetryMs; true once it is open.
    bool reopenDatabase();
    static constexpr qint64 DatabaseRetryMs = 5000;
    // Uploads started and not yet reported back.
    int runningUploads() const { return pathsByUpload.size(); }
    // Tasks waiting in the queue.
    int pendingTaskCount() const;
    // The path states the file-manager link may read on its own thread; the
    // scanner keeps them told of its store and its active folders.
    std::shared_ptr<ScanPathStates> pathStates() const { return overlayStates; }

public slots:
    void changed(Event e);
    // An upload's end as the engine reports it. Ends are recorded in groups:
    // those that arrive together are written in one transaction, and nothing
    // acts on them (the file's folder, a delete that waited for it) before
    // that transaction is committed.
    void finished_upload(std::shared_ptr<yupl::uploadrequest> req, Error err);
    // A tick outside the timer (path queries, setting changes).
    void tickNow() { tick(); }

signals:
    void pathQueried(QString path, Scan::PathState state);
    void scanning(int mountpointId, Scan::ScanType type);
    void progress(int mountpointId, Scan::ScanProgress progress);
    void found(int mountpointId, ScanMessageFindingList findings);
    void done(int mountpointId, ScanManagerWorker::ScanResults result, Scan::ScanType type);
    void available(int mountpointId);
    void unavailable(int mountpointId);
    void mountpointDeleted(int mountpointId);
    void mountpointCreated(int mountpointId);
    void excludeAdded(int mountpointId, QStringList patterns);
    void excludeRemoved(int mountpointId, QStringList patterns);
    void cancelActions(int mountpointId, QList<int> toCancel);
    void mountpointStatus(int mountpointId, ScanCounts::Counts local,
                          ScanManagerMessage::ScanMountpointStatusReasons reason);
    void ignoredRequest(int mountpointId, int folderId);

protected:
    void onThreadStart() override;
    void onThreadEnd() override;
    void doWork() override;
    bool isFinished() override { return true; }

    // The upload engine as the scanner uses it; the default goes through the
    // worker's stub (tests and benchmarks put their own engine in its place).
    virtual upload_id_t startUpload(const std::shared_ptr<yupl::uploaddata> &data);
    virtual void abortUpload(upload_id_t id);
    virtual void abortTag(tag_t tag);
    virtual bool hasUploadEngine() const { return uploadStub != nullptr; }
    // Writes the upload ends that arrived since the last time, in one
    // transaction, then lets what waited for them go on (the queued call
    // that finished_upload makes; the tick and the thread's end run it too).
    void writeUploadEnds();

private:
    qint64 lastDatabaseAttemptMs = 0; // steady clock, of the last opening of the store
    struct ListedFolder;

    void enqueue(ScanTask *task);
    void enqueueLocked(ScanTask *task);
    void makeRescanTasks();
    void answerPathQueries();
    void runTask(ScanTask *task);
    void drainReadyActions();
    bool isExcluded(int mountpointId, const QString &path, bool log);
    bool lookupLoaded(int mountpointId, Mountpoint *out);
    QList<Mountpoint> loadedCopy();
    // false when the folder could not be listed (logged; nothing to hand over).
    bool listMountpointFolder(int mountpointId, const QString &folder, ListedFolder &out, QStringList &workList,
                              bool &aborted, ScanLookAhead *lookAhead);
    static std::shared_ptr<ScannerFinding> keptFinding();
    // A folder that could not be listed, and an entry that cannot be backed
    // up: logged (the entry once), counted in the backup folder's errors.
    void noteUnlistable(int mountpointId, const QString &folder, const Error &error);
    void noteUnreadable(int mountpointId, const QString &folder, const ScanEntry &entry);
    // Volumes: the device of each backup folder's root and of each volume
    // mounted below one, as the scans met them. true when folder was seen
    // on another device than `device` (unmounted, or another volume in its
    // place); a folder not seen before is recorded when its device differs
    // from parentDevice. Logs once when a volume goes and when it is back.
    // The volumes are kept in the store, so that one that is not mounted
    // when the client starts is known as away, not as emptied.
    bool volumeGone(const QString &folder, quint64 device, quint64 parentDevice);
    // Whether path lies on a recorded volume that is away now.
    bool volumeMissing(const QString &path);
    void forgetVolumes(const QString &root);
    // Marks mountpointId's scan as the running one (the one an unload aborts).
    void beginScanOf(int mountpointId);
    // The recorded volumes and held deletions, from the store.
    void loadVolumes();
    // Looks at the volumes that are away again, once a minute and at once
    // after the mounts changed; a backup folder whose volume is back is
    // scanned again.
    void checkAwayVolumes();
    // A backup folder not scanned because a volume is away: counted among
    // its errors once per full scan, and its status tells so.
    void noteVolumeAway(int mountpointId, const QString &folder);
    // A recorded volume below folder whose mount folder is not listed (taken
    // away with its volume) keeps the rows of that folder.
    void keepAwayVolumes(int mountpointId, const QString &folder, Listing &listing);

public:
    static constexpr qint64 VolumeCheckMs = 60000;

private:
    bool pollAbort(bool *resultsWaiting, bool *queriesWaiting);
    void handOver(int mountpointId, const Scan::Database::FolderRecordPtr &row, ListedFolder &listed, bool forced,
                  bool recount, bool folderScan, qint64 *compareMs, int *filesQueued, qint64 *bytesQueued);
    void pushRemovals(int mountpointId, const ScanMessageFindingList &findings);
    void pushComparison(int mountpointId, const ScanMessageFindingList &findings, bool mountpointScan);
    void writeFolderState(const FolderComparison &comparison);
    // The removals a scan round finds are held until its end: a round that
    // would delete more on the service than the bound allows deletes none
    // of them (their rows stay, their folders are looked at again next time)
    // until the user confirms.
    struct HeldRemoval
    {
        Scan::Database::FileRecordPtr file;
        Scan::Database::FolderRecordPtr folder;
        bool recount = false;
        int comparedFolder = -1;
    };
    // wholeFolder: the round scanned the whole backed-up folder.
    void settleRemovals(int mountpointId, bool completed, bool wholeFolder);
    void applyFolderRemoval(const Scan::Database::FolderRecordPtr &sub, bool recount, ScanMessageFindingList &findings);
    void applyFileRemoval(const Scan::Database::FileRecordPtr &file, bool recount, ScanMessageFindingList &findings);
    void queueFolderScanFor(int mountpointId, const QString &folder, bool forced);
    // The row changes of a walk are committed together, about once a second.
    void beginRowBatch();
    void endRowBatch();

    std::shared_ptr<yupl::uploadstub> uploadStub;
    FilesystemWatcher *watcher = nullptr;
    QHash<int, int> watchIds;
    QHash<int, FilesystemWatcherDelayer *> delayers;
    std::map<int, std::unique_ptr<YExcluder>> excluders;
    QHash<int, int> rootFolders;
    ScanStateTracker stateTracker;
    std::shared_ptr<ScanPathStates> overlayStates = std::make_shared<ScanPathStates>();
    quint64 publishedChanges = 0;
    bool activePublished = false;
    qint64 nextActivePublishMs = 0;
    static constexpr qint64 ActivePublishMs = 50;
    // Hands the tracker's active folders to the path states when they may
    // have changed: at every tick and task end, and during a walk at most
    // every ActivePublishMs (longer while the copy is large).
    void publishActiveFolders(bool throttled);
    ScanCounts scanCounts;
    QSet<int> scannedSinceLoad;
    bool includeHidden = false;
    QStringList pathQueries;
    TaskQueue *queue = nullptr;
    QHash<int, Mountpoint> loadedMountpoints;
    QHash<int, Mountpoint> unloadingMountpoints;
    std::unique_ptr<Scan::Database> database;
    ScanTask *currentTask = nullptr;
    bool abortScan = false;
    int scanningMountpointId = -1;
    QSet<int> watchedMountpoints;
    QHash<int, QSet<int>> pendingRescans;
    bool rowBatchOpen = false;
    QElapsedTimer rowBatchTimer;
    QList<ServerResult> serverResults;
    QHash<QString, Scan::Database::Volume> volumeDevices;
    QSet<QString> volumesGone;
    qint64 lastVolumeCheckMs = 0;
    bool mountsChanged = false;
    QObject *mountWatch = nullptr; // tells when the system's mounts change, where the platform can
    QHash<int, QSet<QString>> unreadableEntries; // per backup folder, since its last full scan
    std::vector<HeldRemoval> roundRemovals; // of the scan round that runs
    // Folder rows the scan that runs added as new rows: nothing lies below
    // them until they are compared, so their comparison reads no rows.
    QSet<int> emptyFolderRows;
    QSet<int> deletionsHeld;      // under the work mutex
    QSet<int> deletionsConfirmed; // under the work mutex
    QSet<QString> reportedUnreadable;

    // Upload ends the store could not record (its disk was full): written
    // again at most every DatabaseRetryMs until it takes them.
    struct UnwrittenState
    {
        QString checksum;
        bool failed = false;
    };
    QHash<int, UnwrittenState> unwrittenStates;
    qint64 lastStateRetryMs = 0;
    void writeUnwrittenStates();

    // Upload ends not yet written. They go to the store together, one
    // transaction at the next tick, or at once when EndsBatch have gathered:
    // a commit of its own for each end cost every small file a journal file
    // and three flushes to disk.
    static constexpr size_t EndsBatch = 256;
    struct UploadEnd
    {
        std::shared_ptr<yupl::uploadrequest> req;
        Error err;
    };
    std::vector<UploadEnd> pendingEnds;
    bool endsWriteQueued = false;

    QHash<QString, upload_id_t> uploadsByPath;
    QHash<upload_id_t, QString> pathsByUpload;
    QHash<upload_id_t, int> fileIdsByUpload;
};

Q_DECLARE_METATYPE(ScanManagerWorker::ScanResults)
Q_DECLARE_METATYPE(Scan::ScanProgress)
Q_DECLARE_METATYPE(Scan::ScanType)
Q_DECLARE_METATYPE(ScanManagerMessage::ScanMountpointStatusReasons)
Q_DECLARE_METATYPE(Scan::PathState)

// Registers the value types of the scanner's queued signals by name.
void register_scanner_meta_types();
