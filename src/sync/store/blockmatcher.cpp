#include "blockmatcher.h"

#include "blockindex.h"
#include "filesystem.h"
#include "logging.h"
#include "syncdata.h"
#include "ysyncdatabase.h"

#include <utility>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("BlockMatcher");
    return l;
}

bool isUploadKind(const Block &block)
{
    return block.isUpload() || block.isCapacity();
}

// The key is the path or lies strictly below it (exact, on a "/" boundary).
bool atOrBelow(const QString &path, const QString &key)
{
    return key == path || FileSystem::IsSubPath(path, key);
}

BlockMatcher::Result result(int code)
{
    BlockMatcher::Result r;
    r.code = code;
    return r;
}

} // namespace

BlockMatcher::Result BlockMatcher::deleteLocal(int kind, const QString &path)
{
    if (kind == LocalOther)
        return result(Proceed);
    BlockIndex *index = BlockIndex::instance();
    if (kind == LocalDeleted) {
        QStringList dropped;
        for (auto it = index->m_blocks.cbegin(); it != index->m_blocks.cend(); ++it) {
            if (isUploadKind(*it.value()) && atOrBelow(path, it.key()))
                dropped.append(it.key());
        }
        for (const QString &key : qAsConst(dropped))
            index->dropBlock(key, "DeleteLocalPath Failed to remove block from database %1");
        if (!dropped.isEmpty())
            BlockIndex::computeState();
        return result(Proceed);
    }
    for (auto it = index->m_blocks.cbegin(); it != index->m_blocks.cend(); ++it) {
        if (!isUploadKind(*it.value()))
            continue;
        switch (kind) {
        case LocalFileChanged:
            if (it.key() == path)
                return result(Blocked);
            break;
        case LocalFolderMoved:
            if (atOrBelow(path, it.key()))
                return result(MovesBlocks);
            break;
        case LocalFileMoved:
            if (it.key() == path)
                return result(MovesBlocks);
            break;
        default:
            break;
        }
    }
    return result(Proceed);
}

BlockMatcher::Result BlockMatcher::moveLocal(int kind, const QString &oldPath, const QString &newPath)
{
    YLOG_TRACE(logger(), "Modifying local block %1 >> %2", oldPath, newPath);
    if (kind != LocalFolderMoved)
        return result(Proceed);
    BlockIndex *index = BlockIndex::instance();
    QStringList keys;
    for (auto it = index->m_blocks.cbegin(); it != index->m_blocks.cend(); ++it) {
        if (isUploadKind(*it.value()) && atOrBelow(oldPath, it.key()))
            keys.append(it.key());
    }
    if (keys.isEmpty())
        return result(Proceed);
    QList<std::shared_ptr<Block>> moved;
    for (const QString &key : qAsConst(keys)) {
        std::shared_ptr<Block> block = index->m_blocks.take(key);
        // Only the leading folder changes: the rest of the path is the block's own.
        block->setPath(newPath + block->path().mid(oldPath.size()));
        if (index->m_context.database && !index->m_context.database->updateBlock(*block))
            YLOG_WARN(logger(), "Failed to clear old block on MoveRemoteDir %1 >> %2 - %3", oldPath, newPath,
                      block->description());
        moved.append(block);
    }
    bool droppedAny = false;
    for (const auto &block : qAsConst(moved)) {
        const auto held = index->m_blocks.value(block->path());
        if (held) {
            YLOG_WARN(logger(), "Already L exists %1 >> %2", block->description(), held->description());
            // The block already held carries the retry; this one goes for good.
            if (index->m_context.database)
                index->m_context.database->removeBlock(*block);
            emit index->removed(*block);
            droppedAny = true;
        } else {
            index->m_blocks.insert(block->path(), block);
        }
    }
    index->m_uploadClock.restart();
    if (droppedAny)
        BlockIndex::computeState();
    return result(Proceed);
}

BlockMatcher::Result BlockMatcher::deleteRemote(int kind, const QString &path)
{
    if (kind == RemoteOther)
        return result(Proceed);
    BlockIndex *index = BlockIndex::instance();
    if (kind == RemoteDeleted || kind == RemoteFileUploaded) {
        const bool below = kind == RemoteDeleted;
        QStringList dropped;
        for (auto it = index->m_blocks.cbegin(); it != index->m_blocks.cend(); ++it) {
            if (it.value()->isDownload() && (below ? atOrBelow(path, it.key()) : it.key() == path))
                dropped.append(it.key());
        }
        for (const QString &key : qAsConst(dropped)) {
            index->dropBlock(key, below ? "DeleteRemoteDir Failed to remove block from database %1"
                                        : "DownloadRemoteFile Failed to remove block from database %1");
            // The version that could not come down is deleted on the service:
            // the copy here, left as it was last in step, is given the delete
            // instead of passing for the user's work waiting to go up. A new
            // version's download rewrites the row itself.
            if (below)
                index->settleBlockedRow(key);
        }
        if (!dropped.isEmpty())
            BlockIndex::computeState();
        return result(Proceed);
    }
    for (auto it = index->m_blocks.cbegin(); it != index->m_blocks.cend(); ++it) {
        if (!it.value()->isDownload())
            continue;
        if (kind == RemoteFolderMoved && FileSystem::IsSubPath(path, it.key()))
            return result(MovesBlocks);
        if (kind == RemoteFileMoved && it.key() == path)
            return result(MovesBlocks);
    }
    return result(Proceed);
}

BlockMatcher::Result BlockMatcher::moveRemote(int kind, const QString &oldPath, const QString &newPath)
{
    // A file's own rename leaves its block where it is: the retry at the old
    // name finds the file gone, and the copy here keeps the rename's name.
    if (kind != RemoteFolderMoved)
        return result(Proceed);
    BlockIndex *index = BlockIndex::instance();
    QStringList keys;
    for (auto it = index->m_blocks.cbegin(); it != index->m_blocks.cend(); ++it) {
        if (it.value()->isDownload() && atOrBelow(oldPath, it.key()))
            keys.append(it.key());
    }
    // The folder's move takes the rows below it along: their download blocks
    // go with them, so that a retry asks for the file where the service has
    // it now, and a later delete or the block's end finds the row it left
    // blocked.
    for (const QString &key : qAsConst(keys)) {
        const QString moved = newPath + key.mid(oldPath.size());
        QString local;
        if (!index->m_context.settings || index->m_context.settings->mapRemotePath(moved, &local).isError()) {
            // Moved out of the sync folder: here that is a delete.
            index->dropBlock(key, "MoveRemote Failed to remove block from database %1");
            index->settleBlockedRow(key);
            continue;
        }
        std::shared_ptr<Block> block = index->m_blocks.take(key);
        if (index->m_blocks.contains(moved)) {
            YLOG_WARN(logger(), "Already R exists %1 >> %2", block->description(), moved);
            if (index->m_context.database)
                index->m_context.database->removeBlock(*block);
            emit index->removed(*block);
            continue;
        }
        block->setPath(moved);
        if (const auto file = block->file()) {
            auto record = std::make_shared<SyncManagerMessage::SyncFile>(*file);
            record->remotePath = moved;
            record->localPath = local;
            block->setFile(record);
        }
        if (index->m_context.database && !index->m_context.database->updateBlock(*block))
            YLOG_WARN(logger(), "Failed to move block on MoveRemote %1 >> %2 - %3", oldPath, newPath,
                      block->description());
        index->m_blocks.insert(moved, block);
        YLOG_DEBUG(logger(), "The download block of %1 follows the service's move to %2", key, moved);
    }
    if (!keys.isEmpty())
        BlockIndex::computeState();
    return result(Proceed);
}

} // namespace YSync
