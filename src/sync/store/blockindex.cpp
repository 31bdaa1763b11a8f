#include "blockindex.h"

#include "errorhub.h"
#include "filesystem.h"
#include "logging.h"
#include "syncdata.h"
#include "synctrash.h"
#include "ysyncdatabase.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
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
            if (!context.database->removeBlock(block))
                self->m_blocks.insert(block.path(), std::make_shared<Block>(block));
            emit self->removed(block);
        } else if (block.isDownload() || block.isRootMissing()) {
            if (!context.database->removeBlock(block))
                YLOG_WARN(logger(), "unable to remove dl block %1", block.description());
            YLOG_DEBUG(logger(), "Removed block %1", block.description());
            emit self->removed(block);
        } else {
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
    self->m_blocks.insert(block.path(), std::make_shared<Block>(block));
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
    const auto block = m_blocks.take(key);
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

void BlockIndex::tick()
{
    YLOG_TRACE(logger(), "%1 => %2", "tick", m_blocks.size());
    computeState();
}

} // namespace YSync
