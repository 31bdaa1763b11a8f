#include "blockindex.h"

#include "errorhub.h"
#include "filesystem.h"
#include "logging.h"
#include "pathpresence.h"
#include "syncdata.h"
#include "synctrash.h"
#include "ysyncdatabase.h"
#include "yftpstub.h"
#include "yftptypes.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QReadWriteLock>
#include <QTimer>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("BlockedIndex");
    return l;
}

QMutex g_instanceMutex;
BlockIndex *g_instance = nullptr;
// Held for writing while the index's blocks change or the index goes, so
// that isBlocked() and hasBlockedUploadUnder() may be asked on any thread.
// Taken before g_instanceMutex where both are.
QReadWriteLock g_blocksLock;
bool g_started = false;

// The index as it is, without making one: queries on no index find nothing.
BlockIndex *existing()
{
    QMutexLocker lock(&g_instanceMutex);
    return g_instance;
}

// A path the engine may act on: absolute, with no empty, "." or ".."
// section, so that a containment test on its text holds for the file it names.
bool isPlainPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) && QDir::cleanPath(path) == path;
}

} // namespace

BlockIndex::BlockIndex(const BlockIndexContext &context) : m_context(context) {}

BlockIndex::~BlockIndex() = default;

BlockIndex *BlockIndex::instance()
{
    QMutexLocker lock(&g_instanceMutex);
    if (!g_instance)
        g_instance = new BlockIndex(BlockIndexContext());
    return g_instance;
}

void BlockIndex::destroyInstance()
{
    BlockIndex *index = nullptr;
    QWriteLocker blocks(&g_blocksLock);
    {
        QMutexLocker lock(&g_instanceMutex);
        index = g_instance;
        g_instance = nullptr;
    }
    delete index;
}

bool BlockIndex::wasStarted()
{
    return g_started;
}

bool BlockIndex::start(const BlockIndexContext &context)
{
    BlockIndex *self = nullptr;
    {
        QMutexLocker lock(&g_instanceMutex);
        if (g_instance)
            g_instance->m_context = context;
        else
            g_instance = new BlockIndex(context);
        self = g_instance;
    }
    delete self->m_timer;
    self->m_timer = new QTimer(self);
    connect(self->m_timer, &QTimer::timeout, self, &BlockIndex::tick);
    yclock::setInterval(self->m_timer, TickIntervalMs);
    g_started = true;
    self->m_rootVolume =
        context.settings ? platform::volumeIdOf(context.settings->local) : platform::VolumeId();

    QList<Block> stored;
    if (!context.database || !context.database->getBlocks(&stored))
        return false;
    for (const Block &block : stored) {
        if (block.isUpload() || block.isCapacity()) {
            // The scan finds these files again.
            if (!context.database->removeBlock(block)) {
                QWriteLocker blocks(&g_blocksLock);
                self->m_blocks.insert(block.path(), std::make_shared<Block>(block));
            }
            emit self->removed(block);
        } else if (block.isDownload() || block.isRootMissing()) {
            if (!context.database->removeBlock(block))
                YLOG_WARN(logger(), "unable to remove dl block %1", block.description());
            YLOG_DEBUG(logger(), "Removed block %1", block.description());
            // Nothing retries the download now: the check at the start takes
            // it up again. Its row, left blocked, would make that check take
            // the file on the disk, the version last in step, for a new one
            // of the user's that is never sent nor given the service's move
            // or delete: the row is in step with that file again. A row
            // whose file is not here names a version that never came down:
            // it goes, and the check brings that version down. One whose
            // file cannot be looked at stays blocked for the check that can.
            YSyncFile row = block.isDownload() ? context.database->getFileByRemotePath(block.path()) : YSyncFile();
            if (row.isValid() && row.state() == YSyncFile::BlockedFileState) {
                const QFileInfo info(row.localPath());
                const FileSystem::Presence presence = FileSystem::PathPresence(row.localPath());
                if (presence == FileSystem::Presence::Absent) {
                    if (!context.database->deleteFileById(row))
                        YLOG_ERROR(logger(), "Unable to drop the row of %1", block.path());
                } else if (presence == FileSystem::Presence::Present && !row.isModifiedOnDisk(info)) {
                    row.setState(YSyncFile::UpdatedFileState);
                    if (!context.database->updateFile(row))
                        YLOG_ERROR(logger(), "Unable to set %1 back in step", block.path());
                }
            }
            emit self->removed(block);
        } else {
            QWriteLocker blocks(&g_blocksLock);
            self->m_blocks.insert(block.path(), std::make_shared<Block>(block));
        }
    }
    computeState();
    return true;
}

bool BlockIndex::syncRootMissing()
{
    BlockIndex *self = existing();
    if (!self || !self->m_context.settings)
        return false;
    return platform::isVolumeMissing(self->m_context.settings->local, self->m_rootVolume);
}

bool BlockIndex::isValid(const Block &block) const
{
    if (!m_context.settings)
        return false;
    if (block.isRootMissing() && syncRootMissing())
        return isPlainPath(block.path());
    if (block.isDownload())
        return isStrictlyBelow(m_context.settings->remote, block.path());
    return isStrictlyBelow(m_context.settings->local, block.path());
}

bool BlockIndex::isDuplicate(const Block &block)
{
    const QString path = block.path();
    for (const auto &held : qAsConst(m_blocks)) {
        switch (held->type()) {
        case Block::BlockedDeleteFolder:
            if (FileSystem::IsSubPath(held->path(), path))
                return true;
            break;
        case Block::BlockedDeleteFile:
        case Block::BlockedUploadFile:
        case Block::BlockMissingDRoot:
        case Block::BlockMissingURoot:
        case Block::BlockWriteLock:
            if (held->path() == path)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

bool BlockIndex::clearDeleteBlock(Block &block)
{
    if (!block.isDelete()) {
        YLOG_ERROR(logger(), "Invalid block for clear : %1", block.description());
        return true;
    }
    const QString path = block.path();
    if (!FileSystem::Exists(path))
        return true;
    block.touchAttempt();
    // Never for good: the user can take the entry back from the Trash.
    const Error trashed = trashLocalPath(m_context.settings ? m_context.settings->local : QString(), path);
    const bool exists = FileSystem::Exists(path);
    if (!trashed.isError() && !exists)
        return true;
    if (block.type() == Block::BlockedDeleteFolder) {
        if (!exists)
            return true;
        YLOG_WARN(logger(), "Failed attempt %2 to clear %3. e:%1", exists ? "Y" : "N", block.attempts(), path);
    }
    return false;
}

void BlockIndex::addBlock(Block block)
{
    BlockIndex *self = instance();
    if (!self->isValid(block)) {
        YLOG_ERROR(logger(), "Invalid blocked event added %1", block.description());
        return;
    }
    if (block.isCapacity())
        Errorhub::instance()->report(Error(Error::CapacityError, QString()), QString());
    if (block.type() == Block::BlockedDownload404 || block.type() == Block::BlockedDownload)
        requestFileUpdate(block.path());
    if (self->isDuplicate(block)) {
        if (block.isUpload()) {
            const auto held = self->m_blocks.value(block.path());
            if (held)
                held->setOngoing(false);
        } else {
            YLOG_WARN(logger(), "Duplicate block %1", block.description());
        }
        return;
    }
    if (block.isDelete() && self->clearDeleteBlock(block))
        return;

    const auto &database = self->m_context.database;
    if (!database || !database->insertBlock(block)) {
        QList<Block> stored;
        if (database && database->getBlocks(&stored)) {
            for (const Block &row : qAsConst(stored)) {
                if (row.type() == block.type() && row.path() == block.path()) {
                    block.setId(row.id());
                    break;
                }
            }
        }
        if (block.id() == -1)
            YLOG_ERROR(logger(), "Unable to add block to database %1", block.description());
    }
    emit self->added(block);
    const auto replaced = self->m_blocks.value(block.path());
    {
        QWriteLocker blocks(&g_blocksLock);
        self->m_blocks.insert(block.path(), std::make_shared<Block>(block));
    }
    // A block of another row that had the same key leaves the problem list too.
    if (replaced && replaced->id() != block.id())
        emit self->removed(*replaced);
    self->ensureTimer();
    computeState();
    self->m_uploadClock.restart();
    self->m_downloadClock.restart();
}

void BlockIndex::ensureTimer()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &BlockIndex::tick);
        yclock::setInterval(m_timer, TickIntervalMs);
    }
    if (!m_timer->isActive())
        yclock::start(m_timer, TickIntervalMs);
}

void BlockIndex::dropBlock(const QString &key, const char *failureText)
{
    std::shared_ptr<Block> block;
    {
        QWriteLocker blocks(&g_blocksLock);
        block = m_blocks.take(key);
    }
    if (!block)
        return;
    if (m_context.database && !m_context.database->removeBlock(*block))
        YLOG_ERROR(logger(), QLatin1String(failureText), block->description());
    emit removed(*block);
}

bool BlockIndex::hasBlocks()
{
    BlockIndex *self = existing();
    return self && !self->m_blocks.isEmpty();
}

bool BlockIndex::isBlocked(const QString &path)
{
    QReadLocker blocks(&g_blocksLock);
    BlockIndex *self = existing();
    if (!self)
        return false;
    for (const auto &held : qAsConst(self->m_blocks)) {
        if (held->matchesPath(path))
            return true;
    }
    return false;
}

int BlockIndex::blockTypeAt(const QString &path)
{
    BlockIndex *self = existing();
    if (!self)
        return 0;
    const auto held = self->m_blocks.value(path);
    return held ? held->type() : 0;
}

bool BlockIndex::hasBlockedUploadUnder(const QString &path)
{
    QReadLocker blocks(&g_blocksLock);
    BlockIndex *self = existing();
    if (!self)
        return false;
    for (const auto &held : qAsConst(self->m_blocks)) {
        if ((held->isUpload() || held->isCapacity()) && FileSystem::IsSubPath(path, held->path()))
            return true;
    }
    return false;
}

bool BlockIndex::hasDownloadBlockUnder(const QString &path)
{
    BlockIndex *self = existing();
    if (!self)
        return false;
    for (const auto &held : qAsConst(self->m_blocks)) {
        if (held->isDownload() && FileSystem::IsSubPath(path, held->path()))
            return true;
    }
    return false;
}

bool BlockIndex::hasRootMissing()
{
    return countRootMissing() > 0;
}

int BlockIndex::countRootMissing()
{
    BlockIndex *self = existing();
    if (!self)
        return 0;
    int count = 0;
    for (const auto &held : qAsConst(self->m_blocks)) {
        if (held->isRootMissing())
            ++count;
    }
    return count;
}

void BlockIndex::refreshState()
{
    BlockIndex *self = instance();
    if (self->m_summary.isEmpty())
        return;
    computeState();
    if (!self->m_blocks.isEmpty())
        self->ensureTimer();
}

void BlockIndex::computeState()
{
    BlockIndex *self = instance();
    BlockState state;
    for (const auto &held : qAsConst(self->m_blocks))
        state.count(*held);
    self->m_summary = state;
    emit self->StateChanged(std::make_shared<BlockState>(state));
}

void BlockIndex::stopTimer()
{
    BlockIndex *self = existing();
    if (!self || !self->m_timer || !self->m_timer->isActive())
        return;
    YLOG_TRACE(logger(), "NOPE2");
    self->m_timer->stop();
}

BlockState BlockIndex::state()
{
    BlockIndex *self = existing();
    return self ? self->m_summary : BlockState();
}

QList<Block> BlockIndex::blocks()
{
    QList<Block> result;
    if (BlockIndex *self = existing()) {
        for (const auto &held : qAsConst(self->m_blocks))
            result.append(*held);
    }
    return result;
}

bool BlockIndex::isTimerActive()
{
    BlockIndex *self = existing();
    return self && self->m_timer && self->m_timer->isActive();
}

void BlockIndex::stopWhenEmpty(const char *mark)
{
    if (!m_blocks.isEmpty())
        return;
    YLOG_TRACE(logger(), QLatin1String(mark));
    if (m_timer)
        m_timer->stop();
}

qint64 BlockIndex::backoffMs()
{
    BlockIndex *self = existing();
    if (!self || self->m_blocks.isEmpty())
        return 0;
    qint64 attempts = 0;
    for (const auto &held : qAsConst(self->m_blocks))
        attempts += held->attempts();
    return qMin((attempts / self->m_blocks.size()) * BackoffUnitMs, BackoffCapMs);
}

void BlockIndex::tick()
{
    YLOG_TRACE(logger(), "%1 => %2", "tick", m_blocks.size());
    // The back-off counts the blocks as they are before any is dropped.
    const qint64 wait = backoffMs();
    const bool counted = !m_blocks.isEmpty();
    QList<std::shared_ptr<Block>> uploads;
    QList<std::shared_ptr<Block>> downloads;
    const QStringList keys = m_blocks.keys();
    for (const QString &key : keys) {
        const auto block = m_blocks.value(key);
        if (!block)
            continue;
        if (block->isDelete()) {
            if (clearDeleteBlock(*block)) {
                dropBlock(key, "Failed to remove block from database %1");
            } else if (m_context.database && !m_context.database->updateBlock(*block)) {
                YLOG_ERROR(logger(), "Unable to update block %1", block->description());
            }
            continue;
        }
        if ((block->isUpload() || block->isCapacity()) && !FileSystem::Exists(block->path())) {
            dropBlock(key, "Failed to remove block from database %1");
            continue;
        }
        if ((block->isUpload() && m_uploadsInFlight > 0) || (block->isDownload() && m_downloadsInFlight > 0)
            || block->isOngoing())
            continue;
        if (block->isRootMissing()) {
            // The sync root's own volume tells whether it is back.
            if (syncRootMissing())
                continue;
            if (block->type() == Block::BlockMissingDRoot) {
                YLOG_TRACE(logger(), "Root exists so adding download back %1", block->path());
                downloads.append(block);
            } else {
                YLOG_TRACE(logger(), "Root exists so adding upload path back %1", block->path());
                uploads.append(block);
            }
        } else if (block->isDownload()) {
            downloads.append(block);
        } else if (block->isUpload()) {
            uploads.append(block);
        }
    }
    if (counted) {
        if (m_uploadClock.elapsed() > wait && !uploads.isEmpty())
            attemptUploads(uploads);
        else if (m_downloadClock.elapsed() > wait && !downloads.isEmpty())
            attemptDownloads(downloads);
        if (!downloads.isEmpty())
            YLOG_TRACE(logger(), "%1 %2ms left of %3", "tick", wait - m_downloadClock.elapsed(), wait);
    }
    stopWhenEmpty("NOPE1");
    computeState();
}

bool BlockIndex::prepareUploadRetry(Block &block)
{
    if (!FileSystem::Exists(block.path()))
        return false;
    switch (block.type()) {
    case Block::BlockedUploadFile:
    case Block::BlockedUploadCapacity:
    case Block::BlockWriteLock:
    case Block::BlockMissingURoot:
        block.touchAttempt();
        block.setOngoing(true);
        return true;
    default:
        YLOG_ERROR(logger(), "Unable to upload this block : %1", block.description());
        return false;
    }
}

void BlockIndex::attemptUploads(QList<std::shared_ptr<Block>> list)
{
    QStringList paths;
    for (auto it = list.begin(); it != list.end();) {
        const std::shared_ptr<Block> block = *it;
        if (prepareUploadRetry(*block)) {
            paths.append(block->path());
            ++it;
            continue;
        }
        const QString key = m_blocks.key(block);
        if (m_context.database && !m_context.database->removeBlock(*block))
            YLOG_DEBUG(logger(), "Unable to remove block %1", block->description());
        if (!key.isEmpty()) {
            QWriteLocker blocks(&g_blocksLock);
            m_blocks.remove(key);
        }
        emit removed(*block);
        it = list.erase(it);
    }
    // Every block whose upload retry is out, this batch's and any still
    // running, so that the ends of both bring the count back to 0.
    m_uploadsInFlight = 0;
    for (const auto &held : qAsConst(m_blocks)) {
        if (held->isOngoing() && (held->isUpload() || held->isCapacity() || held->type() == Block::BlockWriteLock
                                  || held->type() == Block::BlockMissingURoot))
            ++m_uploadsInFlight;
    }
    emit TryBlockedUpload(paths);
}

void BlockIndex::attemptDownloads(const QList<std::shared_ptr<Block>> &list)
{
    YLOG_TRACE(logger(), "AttemptDownloads");
    QList<SyncManagerMessage::SyncFile> files;
    QSet<QString> localPaths;
    for (const auto &block : list) {
        if (!block->file()) {
            YLOG_TRACE(logger(), "dlid %1", block->description());
            continue;
        }
        const SyncManagerMessage::SyncFile file = *block->file();
        // One record per local path, as the download event takes them.
        if (!file.localPath.isEmpty() && !localPaths.contains(file.localPath)) {
            localPaths.insert(file.localPath);
            files.append(file);
        }
        block->setOngoing(true);
    }
    m_downloadsInFlight = files.size();
    emit TryBlockedDownload(files);
}

void BlockIndex::retryUploadBlocks()
{
    BlockIndex *self = existing();
    if (!self || self->m_uploadClock.elapsed() < UserRetrySpacingMs)
        return;
    // A block whose retry is out is not handed out a second time.
    QList<std::shared_ptr<Block>> list;
    for (const auto &held : qAsConst(self->m_blocks)) {
        if ((held->isUpload() || held->isCapacity()) && !held->isOngoing())
            list.append(held);
    }
    if (!list.isEmpty())
        self->attemptUploads(list);
}

void BlockIndex::resumeAll()
{
    BlockIndex *self = existing();
    if (!self || self->m_blocks.isEmpty())
        return;
    YLOG_TRACE(logger(), "Resuming %1 blocks", self->m_blocks.size());
    self->tick();
    if (!self->m_blocks.isEmpty())
        self->ensureTimer();
    resetTransferBlocks();
}

void BlockIndex::resetTransferBlocks()
{
    BlockIndex *self = existing();
    if (!self)
        return;
    for (const auto &held : qAsConst(self->m_blocks)) {
        if (held->isUpload() || held->isDownload())
            held->setOngoing(false);
    }
    self->m_uploadsInFlight = 0;
    self->m_downloadsInFlight = 0;
    self->m_uploadClock.restart();
    self->m_downloadClock.restart();
}

void BlockIndex::finishAttempt(const QString &path, bool success)
{
    BlockIndex *self = existing();
    if (!self)
        return;
    const auto block = self->m_blocks.value(path);
    if (!block)
        return;
    self->m_uploadsInFlight = qMax(0, self->m_uploadsInFlight - 1);
    if (success) {
        self->dropBlock(path, "Failed to remove block from database %1");
    } else {
        block->setOngoing(false);
        if (self->m_context.database && !self->m_context.database->updateBlock(*block))
            YLOG_ERROR(logger(), "Unable to update block %1", block->description());
    }
    computeState();
    self->stopWhenEmpty("NOPE3");
    self->m_uploadClock.restart();
}

bool BlockIndex::releaseBlock(const QString &path, bool success)
{
    BlockIndex *self = existing();
    if (!self)
        return false;
    QString key = path;
    std::shared_ptr<Block> block = self->m_blocks.value(path);
    if (!block) {
        // A missing-root download block is held under its local path; its
        // retry ends under the file's remote path.
        for (auto it = self->m_blocks.cbegin(); it != self->m_blocks.cend(); ++it) {
            const auto &held = it.value();
            if (held->type() == Block::BlockMissingDRoot && held->file() && held->file()->remotePath == path) {
                key = it.key();
                block = held;
                break;
            }
        }
    }
    if (!block)
        return false;
    self->m_downloadsInFlight = qMax(0, self->m_downloadsInFlight - 1);
    if (success) {
        self->dropBlock(key, "Failed to remove block from database %1");
    } else {
        requestFileUpdate(block->path());
        block->touchAttempt();
        block->setOngoing(false);
        if (self->m_context.database && !self->m_context.database->updateBlock(*block))
            YLOG_ERROR(logger(), "Unable to update block %1", block->description());
    }
    computeState();
    self->stopWhenEmpty("NOPE4");
    self->m_downloadClock.restart();
    return true;
}

void BlockIndex::settleBlockedRow(const QString &remotePath)
{
    const auto &db = m_context.database;
    YSyncFile row = db ? db->getFileByRemotePath(remotePath) : YSyncFile();
    if (!row.isValid() || row.state() != YSyncFile::BlockedFileState)
        return;
    // A file that cannot be looked at may well be there: its row stays as
    // it is, and the check that can see it settles it.
    const FileSystem::Presence presence = FileSystem::PathPresence(row.localPath());
    if (presence == FileSystem::Presence::Absent) {
        if (!db->deleteFileById(row))
            YLOG_ERROR(logger(), "Unable to drop the row of %1", remotePath);
    } else if (presence == FileSystem::Presence::Present) {
        row.setState(YSyncFile::UpdatedFileState);
        if (!db->updateFile(row))
            YLOG_ERROR(logger(), "Unable to set %1 back in step", remotePath);
    }
}

void BlockIndex::requestFileUpdate(const QString &path)
{
    BlockIndex *self = existing();
    const auto stub = self ? self->m_context.stub : nullptr;
    if (!stub)
        return;
    stub->get_and_process(path, Yftp::FileGotMetadataFunc([path](Yftp::File file, Error err) {
        if (err.isError()) {
            YLOG_WARN(logger(), "file_data_update failed : %1 : %2", path, err.message());
            // The service has no such file any more (moved or deleted since):
            // nothing is left to download, and a retry with the old record
            // would only bring back the old name.
            BlockIndex *index = existing();
            const auto block = index ? index->m_blocks.value(path) : nullptr;
            if (err.code() == Error::DoesNotExist && block && !block->isOngoing()
                && (block->type() == Block::BlockedDownload404 || block->type() == Block::BlockedDownload)) {
                YLOG_INFO(logger(), "Dropping the download block of %1: the service no longer has it", path);
                index->dropBlock(path, "Failed to remove block from database %1");
                // The failed download left the local file as it was last in
                // step: so is its row again, and the next check gives it the
                // service's move or delete instead of taking it for the
                // user's work waiting to go up. With no local file there is
                // nothing to follow the move, and the row names a version that
                // never lay on this disk: it goes, so that no delete of this
                // client's takes that version from the service unseen, and the
                // next check brings it down from wherever it went.
                index->settleBlockedRow(path);
                computeState();
                emit index->DownloadGone(path);
                index->stopWhenEmpty("NOPE6");
            }
            return;
        }
        // The index of the sync that asked may be gone by now.
        BlockIndex *index = existing();
        if (!index || !wasStarted() || !index->m_context.database)
            return;
        const auto &db = index->m_context.database;
        YSyncFile row = db->getFileByRemotePath(path);
        if (!row.isValid()) {
            YLOG_WARN(logger(), "Unable to get valid remote after block confirm for : %1", path);
            return;
        }
        const Yftp::Revision current = file.activeRevision();
        if (current.number < 1 || current.md5.isEmpty()) {
            YLOG_WARN(logger(), "Invalid current from remote for : %1", path);
            return;
        }
        // A row whose file lies on the disk describes that file, the version
        // last in step here, until a download replaces it: the service's
        // newer record goes to the block's retry alone. Written into the row,
        // it would pass for the content on the disk wherever the row is taken
        // back in step (the service's rename of the file followed here, the
        // block dropped), and the older file would then go up over a version
        // this client never had. So too while the file cannot be looked at.
        if (FileSystem::IsAbsent(row.localPath())) {
            row.setChecksum(current.md5);
            row.setRevision(current.number);
            row.setRemoteSize(current.size);
            row.setLocalSize(current.size);
            row.setModified(current.modified.toSecsSinceEpoch());
            row.setCreated(current.created.toSecsSinceEpoch());
            if (!db->updateFile(row)) {
                YLOG_WARN(logger(), "Unable to update current for block : %1", path);
                return;
            }
        }
        YLOG_TRACE(logger(), "update after block : %1 : %2", path, row.toJson());
        const auto block = index->m_blocks.value(path);
        if (!block) {
            YLOG_WARN(logger(), "no such block for remote update : %1", row.localPath());
            return;
        }
        auto record = std::make_shared<SyncManagerMessage::SyncFile>();
        record->localPath = row.localPath();
        record->remotePath = row.remotePath();
        record->size = current.size;
        record->checksum = current.md5;
        record->modified = current.modified.toSecsSinceEpoch();
        record->created = current.created.toSecsSinceEpoch();
        record->changeId = row.uuid().toString();
        record->revision = current.number;
        record->id = row.id();
        block->setFile(record);
        YLOG_TRACE(logger(), "update block timer[%2][%3ms] %1", path,
                   index->m_timer && index->m_timer->isActive() ? "active" : "inactive",
                   index->m_timer ? index->m_timer->interval() : 0);
    }));
}

int BlockIndex::uploadsInFlight()
{
    BlockIndex *self = existing();
    return self ? self->m_uploadsInFlight : 0;
}

int BlockIndex::downloadsInFlight()
{
    BlockIndex *self = existing();
    return self ? self->m_downloadsInFlight : 0;
}

} // namespace YSync
