/*
 * Moves the whole sync folder below another parent directory and takes the sync database and the
 * state file along. One call of run() checks the target, copies the rows with rebased paths into a
 * temporary database, moves the folder, swaps the databases and writes a state file for the new
 * root. Until the folder has moved, a failure leaves the old folder and database in use; after
 * that, problems are logged and the run goes on. Each return of run() is preceded by the finished
 * signal.
 */
#include "moveoperation.h"

#include "drives.h"
#include "filesystem.h"
#include "foldermove.h"
#include "logging.h"
#include "syncdata.h"
#include "utils.h"
#include "ysyncdatabase.h"

#include <QHash>

#include <cerrno>
#include <cstring>
#include <memory>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("syncmover");
    return l;
}

// What a move needs to know of the volume that holds a path.
struct VolumeInfo
{
    QString path;
    platform::VolumeId id;
    qint64 freeBytes = -1;
    bool valid = false;
};

// Valid needs both a known volume id and a free space that is not negative, so a full volume with
// 0 bytes free still counts as valid.
VolumeInfo volumeInfoOf(const QString &path)
{
    VolumeInfo info;
    info.path = path;
    info.id = platform::volumeIdOf(path);
    info.freeBytes = platform::freeBytes(path);
    info.valid = info.id.valid && info.freeBytes >= 0;
    return info;
}

QString volumeText(const VolumeInfo &info)
{
    return info.id.valid ? QString::number(info.id.device) : QStringLiteral("?");
}

// The slash is added before comparing so that only whole path components match: /a/Sync2 is not
// under /a/Sync, while /a/Sync itself and /a/Sync/x are. A root that already ends in a slash is
// used as it is.
bool isUnder(const QString &root, const QString &path)
{
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

// Strips repeated slashes too, so /a/b// becomes /a/b, but leaves a lone / standing.
QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Closes both stores on every road out.
struct OpenStores
{
    std::unique_ptr<YDao::YSyncDatabase> old;
    std::unique_ptr<YDao::YSyncDatabase> fresh;
    // Also runs after run() has closed the stores itself, so close() has to bear being called
    // twice.
    ~OpenStores()
    {
        if (fresh)
            fresh->close();
        if (old)
            old->close();
    }
};

} // namespace

moveoperation::moveoperation(QString databasePath, QString sourceRoot, QString destinationParent)
    : m_databasePath(std::move(databasePath))
    , m_sourceRoot(withoutTrailingSlash(std::move(sourceRoot)))
    , m_destinationParent(std::move(destinationParent))
{
    // Relies on the trailing slashes being gone already, as /home/a/Sync/ would otherwise end in
    // an empty part. A source of / still gives an empty name, which run() refuses.
    m_rootName = m_sourceRoot.split(QLatin1Char('/')).last();
}

QString moveoperation::newRoot() const
{
    if (m_destinationParent.endsWith(QLatin1Char('/')))
        return m_destinationParent + m_rootName;
    return m_destinationParent + QLatin1Char('/') + m_rootName;
}

// Cuts by length without comparing, so the path must lie under the source root. With source
// /home/a/Sync and parent /mnt, /home/a/Sync/x/y.txt loses its first 12 characters and becomes
// /mnt/Sync/x/y.txt.
QString moveoperation::rebase(const QString &path) const
{
    return newRoot() + path.mid(m_sourceRoot.size());
}

// The signal goes out before run() returns, so a directly connected receiver runs while the stores
// may still be open and the temporary file is still there.
move_result moveoperation::fail(int code, const QString &text)
{
    move_result result;
    result.error = Error(code, text);
    emit finished(result.error);
    return result;
}

move_result moveoperation::run()
{
    qDebug("\n\n\n\n------------ Moving --------------- \n\n\n");
    YLOG_DEBUG(logger(), "Moving started with appdata @ %1", m_databasePath);
    YLOG_DEBUG(logger(), "Source: %1", m_sourceRoot);
    YLOG_DEBUG(logger(), "Dest  : %1", m_destinationParent);

    // A sync folder cannot go into itself; checked before anything is made
    // inside it.
    const QString parent = withoutTrailingSlash(m_destinationParent);
    if (m_sourceRoot.isEmpty() || m_rootName.isEmpty() || isUnder(m_sourceRoot, parent)) {
        YLOG_WARN(logger(), "Unable to move folder: %1 => %2", m_sourceRoot, m_destinationParent);
        return fail(Error::UnkownError, QStringLiteral("Could not move folder"));
    }

    if (!FileSystem::Exists(m_destinationParent) && !FileSystem::MakePath(m_destinationParent))
        return fail(Error::CannotCreate, QStringLiteral("Could not create destination folder"));

    // Lies beside the real database, so that the swap at the end stays within one directory.
    const QString tmpPath = m_databasePath + QLatin1Char('.') + random_string(12) + QStringLiteral(".db");
    OpenStores stores;
    stores.old = std::make_unique<YDao::YSyncDatabase>(m_databasePath);
    if (!stores.old->isValid())
        return fail(Error::DatabaseError, QStringLiteral("Unable to open old database"));

    if (FileSystem::Exists(tmpPath) && !FileSystem::RemoveEntry(tmpPath))
        return fail(Error::UnkownError, QStringLiteral("Could not setup tmp folder for move"));

    // The temporary file goes again on every failure before the folder moved.
    bool keepTmp = false;
    // Declared after the stores and therefore destroyed before them: it closes and frees the new
    // store first, then deletes its file. It holds keepTmp by reference, so setting the flag later
    // still takes effect.
    struct TmpCleanup
    {
        OpenStores &stores;
        const QString &path;
        const bool &keep;
        ~TmpCleanup()
        {
            if (keep)
                return;
            if (stores.fresh)
                stores.fresh->close();
            stores.fresh.reset();
            FileSystem::RemoveEntry(path);
        }
    } cleanup{stores, tmpPath, keepTmp};

    const QString newRootPath = newRoot();
    const auto newSettings =
        std::make_shared<syncdata>(QString(), newRootPath, QString(), QString(), tmpPath);
    stores.fresh = std::make_unique<YDao::YSyncDatabase>(tmpPath, newSettings);
    if (!stores.fresh->isValid())
        return fail(Error::DatabaseError, QStringLiteral("Unable to open new database"));

    const QList<YSyncFile> files = stores.old->getAllFiles();
    // Sums the sizes recorded in the database; the disk itself is not scanned.
    qint64 required = 0;
    for (const YSyncFile &file : files)
        required += file.localSize();

    const VolumeInfo source = volumeInfoOf(m_sourceRoot);
    const VolumeInfo destination = volumeInfoOf(m_destinationParent);
    if (!source.valid)
        return fail(Error::UnkownError, QStringLiteral("Could not parse filesysteminfo of original path"));
    if (!destination.valid) {
        YLOG_WARN(logger(), "Invalid filesystem info for: %1", m_destinationParent);
        return fail(Error::UnkownError, QStringLiteral("Could not parse filesysteminfo of destination path"));
    }
    const qint64 freeSpace = FileSystem::FreeSpace(m_destinationParent);
    if (freeSpace == -1)
        return fail(Error::InvalidRequest, QStringLiteral("Unable to determine if destination has enough free space"));

    // Loaded before anything moves, because the new state file takes its remote, user name and
    // appdata from here, and an unreadable state can still stop the move.
    const QString stateFile = syncdata::stateFilePathOf(m_sourceRoot);
    const auto loaded = syncdata::load(stateFile);
    if (!loaded.second || !loaded.first)
        return fail(Error::InvalidState, QStringLiteral("Could not load sync state from file : %1").arg(stateFile));
    const std::shared_ptr<syncdata> state = loaded.first;

    YLOG_TRACE(logger(), "------------------------------------------");
    YLOG_TRACE(logger(), "required space: %1", format_size(required));
    YLOG_TRACE(logger(), "free space    : %1", format_size(freeSpace));
    YLOG_TRACE(logger(), "source id     : %1", volumeText(source));
    YLOG_TRACE(logger(), "destination id: %1", volumeText(destination));

    // One file system when both folders lie on the same device; a rename
    // then moves the folder without needing any room.
    if (source.id.device == destination.id.device) {
        // No space check on this branch, so a nearly full volume does not prevent the move.
        YLOG_DEBUG(logger(), "Source and destionation are on the same filesystem. Using shell mv");
    } else if (freeSpace < required + SpaceBuffer) {
        return fail(Error::InvalidRequest,
                    QStringLiteral("There is not enough disk space to move. %1 required( + %2 buffer ). %3 is availiable")
                        .arg(format_size(required), format_size(SpaceBuffer), format_size(freeSpace)));
    } else {
        YLOG_DEBUG(logger(), "Using copy/delete");
    }

    // Copy the rows, rebased. Folder ids are new in the new database, so the
    // parents of folders and the folders of files are carried over by id.
    YDao::YSyncDatabase &fresh = *stores.fresh;
    const bool inTransaction = fresh.transaction();
    // Maps old folder ids to new ones. If old folder 7 is stored as 3, a subfolder or file that
    // pointed to 7 is changed to point to 3.
    QHash<qint64, qint64> folderIds;
    QList<FolderEntry> copied;
    for (FolderEntry folder : stores.old->getFolders()) {
        const qint64 oldId = folder.id();
        folder.setLocalPath(rebase(folder.localPath()));
        if (isUnder(m_sourceRoot, folder.basePath()))
            folder.setBasePath(rebase(folder.basePath()));
        const FolderEntry present = fresh.getFolderByLocalPath(folder.localPath());
        // A folder the new store already holds keeps its row and only lends its id to the map; it
        // is left out of the second pass.
        if (present.isValid()) {
            folderIds.insert(oldId, present.id());
            continue;
        }
        // Clears the old id before the insert; the id read back afterwards is the one of the new
        // row.
        folder.setId(-1);
        if (!fresh.insertFolder(folder)) {
            YLOG_WARN(logger(), "Unable to insert folder: %1", folder.localPath());
            continue;
        }
        folderIds.insert(oldId, folder.id());
        copied.append(folder);
    }
    // A second pass, since a child may be listed before its parent and the map is complete only
    // once all folders have been through the first loop. Rows whose parent id did not change are
    // not written again.
    for (FolderEntry folder : copied) {
        const qint64 parentId = folderIds.value(folder.parentId(), folder.parentId());
        if (parentId != folder.parentId()) {
            folder.setParentId(parentId);
            if (!fresh.updateFolder(folder))
                YLOG_WARN(logger(), "Unable to insert folder: %1", folder.localPath());
        }
    }
    for (YSyncFile file : files) {
        file.setLocalPath(rebase(file.localPath()));
        if (fresh.getFileByLocalPath(file.localPath()).isValid())
            continue;
        file.setFolderId(folderIds.value(file.folderId(), file.folderId()));
        if (!fresh.insertFile(file))
            YLOG_WARN(logger(), "Unable to insert folder: %1", file.localPath());
    }
    // Shares and blocks are part of the sync's state too: a lost delete block
    // would bring a deleted file back, a lost share its folder's rules.
    for (SharedFolder share : stores.old->getShares()) {
        // Only the local side is rebased, and only when it lies under the source root; rebase()
        // would garble other paths. The remote path stays.
        if (isUnder(m_sourceRoot, share.localPath()))
            share.setPaths(rebase(share.localPath()), share.remotePath());
        if (!fresh.insertShare(share))
            YLOG_WARN(logger(), "Unable to insert share: %1", share.localPath());
    }
    QList<Block> blocks;
    stores.old->getBlocks(&blocks);
    for (Block block : blocks) {
        if (isUnder(m_sourceRoot, block.path()))
            block.setPath(rebase(block.path()));
        block.setId(-1);
        if (!fresh.insertBlock(block))
            YLOG_WARN(logger(), "Unable to insert block: %1", block.path());
    }
    if (inTransaction)
        fresh.endTransaction(true);

    // Both stores are closed before the move, as their files are renamed further down.
    stores.fresh->close();
    stores.old->close();
    YLOG_DEBUG(logger(), "database moved. starting files and folders");

    YLOG_TRACE(logger(), "Starting move: [%1] => [%2]", m_sourceRoot, m_destinationParent);
    if (!platform::moveFolder(m_sourceRoot, m_destinationParent)) {
        YLOG_WARN(logger(), "Unable to move folder: %1 => %2", m_sourceRoot, m_destinationParent);
        YLOG_DEBUG(logger(), "move failed: %1", QString::fromLocal8Bit(std::strerror(errno)));
        return fail(Error::UnkownError, QStringLiteral("Could not move folder"));
    }
    YLOG_WARN(logger(), "Moved ok: %1 => %2", m_sourceRoot, m_destinationParent);
    // From here on the temporary database is the one that matches the folder's new place, so the
    // cleanup must no longer delete it.
    keepTmp = true;

    YLOG_DEBUG(logger(), "files and folders moved. saving new state");
    // Ends up as the path written to the new state file: the usual one after a successful swap,
    // otherwise the temporary file.
    QString databaseInUse = m_databasePath;
    const QString saved = m_databasePath + QStringLiteral(".save");
    if (FileSystem::Exists(saved))
        FileSystem::RemoveEntry(saved);
    // The old database is set aside rather than deleted, and removed only once the new one has
    // taken its place. If either step fails, the temporary database stays where it is and is used
    // from there.
    if (FileSystem::Rename(m_databasePath, saved)) {
        if (FileSystem::Move(tmpPath, m_databasePath)) {
            FileSystem::RemoveEntry(saved);
            YLOG_TRACE(logger(), "Database successfully moved back");
        } else {
            YLOG_WARN(logger(), "Unable to move new database back");
            YLOG_WARN(logger(), "Temporarily using new database instread: %1", tmpPath);
            databaseInUse = tmpPath;
        }
    } else {
        YLOG_WARN(logger(), "Unable to archive old database: %1", m_databasePath);
        YLOG_WARN(logger(), "Temporarily using new database instread: %1", tmpPath);
        databaseInUse = tmpPath;
    }

    const QString newStateFile = syncdata::stateFilePathOf(newRootPath);
    if (FileSystem::Exists(newStateFile))
        FileSystem::RemoveEntry(newStateFile);
    // Only the root and the database path differ from the loaded state.
    const syncdata moved(state->remote, newRootPath, state->username, state->appdata, databaseInUse);
    if (!moved.save(newStateFile))
        YLOG_WARN(logger(), "Unable to persist new syncstate.");

    move_result result;
    result.newRoot = newRootPath;
    emit finished(result.error);
    return result;
}

} // namespace YSync
