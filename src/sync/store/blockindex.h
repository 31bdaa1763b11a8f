#pragma once

// The process-wide index of blocked operations of the running sync: every
// block is stored in the sync database and held in memory under its path.
// The index answers whether a path is blocked, publishes a summary of its
// blocks and announces each block it adds or drops. While blocks are held it
// retries them on a 30-second tick: delete blocks itself, transfers in
// batches that the engine turns into retry events, with a back-off that
// grows with the blocks' attempts.

#include "block.h"
#include "clock.h"
#include "drives.h"
#include "syncfile.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QTimer;

namespace YDao {
class YSyncDatabase;
}
namespace Yftp {
class stub;
}

namespace YSync {

class syncdata;

// What the index needs of the running sync.
struct BlockIndexContext
{
    // Local and remote root.
    std::shared_ptr<syncdata> settings;
    std::shared_ptr<YDao::YSyncDatabase> database;
    // Asks the service for a blocked download's file; none: not asked.
    std::shared_ptr<Yftp::stub> stub;
};

// Lives on the sync engine's thread; every operation, the timer and the
// signals belong to that thread, and nothing is locked. All operations are
// static and work on the one instance.
class BlockIndex : public QObject
{
    Q_OBJECT

public:
    // The retry tick.
    static constexpr qint64 TickIntervalMs = 30000;
    // The wait before the next batch: this much per average attempt of the
    // held blocks, at most BackoffCapMs.
    static constexpr qint64 BackoffUnitMs = 60000;
    static constexpr qint64 BackoffCapMs = 3600000;
    // A retry the user asks for waits this long after the last upload retry.
    static constexpr qint64 UserRetrySpacingMs = 20000;

    // The instance; the first use makes one without a sync.
    static BlockIndex *instance();
    // Ends the instance with its timer and blocks; the next use makes a new one.
    static void destroyInstance();

    // Binds the index to a starting sync and loads its stored blocks. Upload
    // blocks are dropped (their files are scanned again), download and
    // root-missing blocks too (the service is asked again); only delete,
    // write-lock and unknown blocks stay. False when the rows cannot be read.
    static bool start(const BlockIndexContext &context);
    // Stores and holds a new block, unless it is invalid or a duplicate; a
    // delete block is tried at once and not stored when that resolves it.
    static void addBlock(Block block);

    static bool hasBlocks();
    // Some held block matchesPath the path.
    static bool isBlocked(const QString &path);
    // The type of the block held under exactly this path; 0 when none.
    static int blockTypeAt(const QString &path);
    // An upload or capacity block lies strictly below the folder.
    static bool hasBlockedUploadUnder(const QString &path);
    // A download block lies strictly below the remote folder.
    static bool hasDownloadBlockUnder(const QString &path);
    static bool hasRootMissing();
    static int countRootMissing();
    // Whether the local sync root's volume is gone: the root no longer exists
    // or lies on another device than when the index started.
    static bool syncRootMissing();

    // Recomputes the summary when the stored one is not empty, and starts the
    // timer if blocks are held.
    static void refreshState();
    // Counts the held blocks into the summary and emits StateChanged.
    static void computeState();
    static void stopTimer();

    // The summary last computed.
    static BlockState state();
    // Copies of the held blocks.
    static QList<Block> blocks();
    // Whether start has run in this process.
    static bool wasStarted();
    static bool isTimerActive();

    // --- retries ----------------------------------------------------------------

    // The wait before the next batch for the held blocks (what tick uses).
    static qint64 backoffMs();
    // The user asks for a retry: the upload and capacity blocks whose retry
    // is not running are handed out at once, unless an upload retry ended
    // less than UserRetrySpacingMs ago.
    static void retryUploadBlocks();
    // A new subscription: a tick at once, the timer on, the transfers ready.
    static void resumeAll();
    // Every transfer block waits again and the clocks start over.
    static void resetTransferBlocks();
    // The retried upload of the file at exactly this path ended: a success
    // drops its block, a failure keeps it for a later retry.
    static void finishAttempt(const QString &path, bool success);
    // The retried download at exactly this remote path ended; false when no
    // block is held there. A failure asks the service for the file again.
    static bool releaseBlock(const QString &path, bool success);
    // Refreshes the database row and the held block of a blocked download
    // from the service's record of the file (answered later, on this thread).
    static void requestFileUpdate(const QString &path);
    // How many blocks the retry that is out holds, per direction.
    static int uploadsInFlight();
    static int downloadsInFlight();

    ~BlockIndex() override;

signals:
    void StateChanged(std::shared_ptr<YSync::BlockState> state);
    void added(YSync::Block b);
    void removed(YSync::Block b);
    // A batch of blocked uploads to retry, by local path (possibly none):
    // the engine makes one retry upload event of it. Delivered at once.
    void TryBlockedUpload(QStringList paths);
    // A batch of blocked downloads to retry (possibly none), one record per
    // local path: the engine makes one retry download event of it.
    void TryBlockedDownload(QList<SyncManagerMessage::SyncFile> files);
    // A blocked download's file is gone from the service (moved or deleted
    // there since): the block is dropped, and where it went is for a full
    // check to find.
    void DownloadGone(QString remotePath);

public slots:
    // The retry tick: clears delete blocks, drops uploads whose file is gone
    // and, once the back-off has passed, hands out uploads, else downloads.
    void tick();

private:
    friend class BlockMatcher;

    explicit BlockIndex(const BlockIndexContext &context);

    bool isValid(const Block &block) const;
    bool isDuplicate(const Block &block);
    // Tries a delete block once: whether it is resolved (the path is gone).
    bool clearDeleteBlock(Block &block);
    // Deletes the row (logging `failureText` with the description when that
    // fails), announces the block with `removed` and frees it.
    void dropBlock(const QString &key, const char *failureText);
    // The service no longer has the file of a dropped download block: its
    // row, left blocked by the failed download, is in step again with the
    // file on the disk (the version last in step here), or goes when there
    // is none.
    void settleBlockedRow(const QString &remotePath);
    void ensureTimer();
    // Stops the timer once no block is held, logging the mark.
    void stopWhenEmpty(const char *mark);
    void attemptUploads(QList<std::shared_ptr<Block>> list);
    void attemptDownloads(const QList<std::shared_ptr<Block>> &list);
    // Whether a block handed to an upload retry is kept for it.
    bool prepareUploadRetry(Block &block);

    QTimer *m_timer = nullptr;
    QHash<QString, std::shared_ptr<Block>> m_blocks;
    BlockState m_summary;
    BlockIndexContext m_context;
    platform::VolumeId m_rootVolume;
    yclock::Stopwatch m_uploadClock;
    int m_uploadsInFlight = 0;
    yclock::Stopwatch m_downloadClock;
    int m_downloadsInFlight = 0;
};

} // namespace YSync
