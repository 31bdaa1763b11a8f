/*
 * Holds one heap-allocated entry per cached folder and files that same pointer under id, parent
 * id, local path and remote path, so the four indexes have to change together; insertEntry and
 * removeEntry see to that. The root must be cached first, by init or initRoot, because new folders
 * are made only below a cached parent. Deletes and renames go to the database first and reach the
 * indexes once it has agreed, while folder states change in memory and are saved right after.
 * Those states follow the work counts, which are changed along the whole path from the root to a
 * file's folder.
 */
#include "foldercache.h"

#include "filesystem.h"
#include "ignorelist.h"
#include "logging.h"
#include "syncdata.h"
#include "synctrash.h"
#include "ysyncdatabase.h"

#include <QFile>
#include <QFileInfo>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSFC");
    return l;
}

// A lone "/" is kept, so the file system root does not become an empty path; "/s/a//" turns into
// "/s/a".
QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The path without its last "/" section.
QString folderOf(const QString &path)
{
    // "/s/a" gives "/s", while "/s" and a path without a slash give an empty string. The result
    // carries no trailing slash, so it can be looked up in m_byLocal as it is.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString lastSection(const QString &path)
{
    // Without a slash lastIndexOf returns -1, so the cut starts at 0 and the whole text comes
    // back.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

YSyncFolderCache::YSyncFolderCache(std::shared_ptr<syncdata> settings, std::shared_ptr<YDao::YSyncDatabase> database,
                                   std::shared_ptr<YIgnoreList> ignoreList, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_database(std::move(database)),
      m_ignoreList(std::move(ignoreList))
{
}

YSyncFolderCache::~YSyncFolderCache()
{
    // Every entry is in byLocal; byId may lack one whose id another shares.
    QSet<FolderCacheEntry *> all;
    for (FolderCacheEntry *entry : qAsConst(m_byLocal))
        all.insert(entry);
    for (FolderCacheEntry *entry : qAsConst(m_byId))
        all.insert(entry);
    // Collecting into a set first matters because an entry normally sits in both indexes, and
    // deleting through each of them would free it twice.
    qDeleteAll(all);
}

QString YSyncFolderCache::localRoot() const
{
    // Paths are matched as exact text and split at "/", so a slash at the end of the configured
    // folder would make every comparison with the root fail and add an empty section in
    // ancestorPaths.
    return m_settings ? withoutTrailingSlash(m_settings->local) : QString();
}

// --- loading -------------------------------------------------------------------

bool YSyncFolderCache::init()
{
    // A second load would build new entries for the same paths, and insertEntry would let them
    // push out the present ones together with their work counts.
    if (m_initialized) {
        YLOG_WARN(logger(), "Already initialized...");
        return true;
    }
    m_initialized = true;

    const QList<FolderEntry> folders = m_database->getFolders();
    connect(m_database.get(), &YDao::YSyncDatabase::invalidatedCache, this,
            &YSyncFolderCache::databaseInvalidatedFolder, Qt::UniqueConnection);
    m_byId.reserve(folders.size());
    m_byLocal.reserve(folders.size());
    m_byRemote.reserve(folders.size());
    m_children.reserve(folders.size());
    for (const FolderEntry &row : folders) {
        auto *entry = new FolderCacheEntry;
        entry->folder = row;
        // The indexes own the entry from here on: removeEntry or the destructor frees it.
        // insertEntry may also correct the parent id of the row and save it.
        insertEntry(entry);
    }

    const QList<YSyncFile> files = m_database->getAllFiles();
    // A file row is in order when the folder its id names has the path the file lies in. Say
    // "/s/a/f" carries folder id 7, but 7 is cached as "/s/b" and "/s/a" has id 12: the row is
    // saved with 12. When the file's folder is not cached at all, the row stays as it is. This
    // needs all folders loaded, hence the second loop.
    for (YSyncFile file : files) {
        const QString folder = folderOf(file.localPath());
        const FolderCacheEntry *byId = m_byId.value(file.folderId());
        if (byId && byId->folder.localPath() == folder)
            continue;
        const FolderCacheEntry *byPath = m_byLocal.value(folder);
        if (!byPath)
            continue;
        file.setFolderId(byPath->folder.id());
        m_database->updateFile(file);
    }
    return true;
}

bool YSyncFolderCache::initRoot(FolderEntry root)
{
    // The row is stored before anything is cached, so a root the database refuses leaves the
    // indexes untouched, and insertFolderRecursive then finds no parent to build on.
    if (!m_database->insertFolder(root)) {
        YLOG_ERROR(logger(), "Failed to initialize root: %1",
                   QStringLiteral(" %1 - %2").arg(root.localPath(), root.remotePath()));
        return false;
    }
    auto *entry = new FolderCacheEntry;
    entry->folder = root;
    insertEntry(entry);
    YLOG_TRACE(logger(), "Initialized root(%2): %1", root.localPath(), root.id());
    return true;
}

// --- lookups ---------------------------------------------------------------------

bool YSyncFolderCache::hasFolders() const
{
    return !m_byLocal.isEmpty();
}

bool YSyncFolderCache::contains(const QString &localPath) const
{
    QReadLocker guard(&m_byLocalLock);
    return m_byLocal.contains(localPath);
}

FolderEntry YSyncFolderCache::getFolder(const QString &localPath) const
{
    // Read without the lock: the index is written on the engine's thread, where this call belongs
    // too, so no write can be under way. Callers on other threads have contains and folderState.
    const FolderCacheEntry *entry = m_byLocal.value(localPath);
    return entry ? entry->folder : FolderEntry();
}

int YSyncFolderCache::folderState(const QString &localPath) const
{
    QReadLocker guard(&m_byLocalLock);
    const FolderCacheEntry *entry = m_byLocal.value(localPath);
    return entry ? entry->folder.state() : int(FolderEntry::NotUpdated);
}

int YSyncFolderCache::workCount(const QString &localPath) const
{
    const FolderCacheEntry *entry = m_byLocal.value(localPath);
    return entry ? entry->workCount : 0;
}

qint64 YSyncFolderCache::parentId(const QString &path) const
{
    // For a path directly in the root this gives the id of the root's cached row, whereas
    // ensureParentFolder answers 0 there, so the two results are not interchangeable.
    const FolderCacheEntry *entry = m_byLocal.value(folderOf(path));
    return entry ? entry->folder.id() : 0;
}

QStringList YSyncFolderCache::paths() const
{
    return m_byLocal.keys();
}

QStringList YSyncFolderCache::remotePaths() const
{
    return m_byRemote.keys();
}

// Lists the folders from the root down to the given one, both included, and nothing for a path
// outside the root. With root "/s" and folder "/s/a/b" the split gives four parts, the first one
// empty, and the root accounts for two; the loop adds "a" and "b", giving "/s", "/s/a", "/s/a/b".
QStringList YSyncFolderCache::ancestorPaths(const QString &folderPath) const
{
    const QString root = localRoot();
    if (folderPath != root && !isStrictlyBelow(root, folderPath))
        return {};
    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const int rootParts = root.split(QLatin1Char('/')).size();
    QStringList result{root};
    for (int i = rootParts; i < parts.size(); ++i)
        result << result.last() + QLatin1Char('/') + parts.at(i);
    return result;
}

// --- work counts -----------------------------------------------------------------

void YSyncFolderCache::addWorkingFile(const QString &filePath)
{
    changeWork(filePath, 1);
}

// Has to pair with an earlier addWorkingFile for the same folder path, since the count has no
// lower bound and the state changes on reaching exactly 0.
void YSyncFolderCache::clearWorkingFile(const QString &filePath)
{
    changeWork(filePath, -1);
}

// Adds delta to the file's folder and each cached folder above it, so a parent's count covers its
// whole subtree. An unknown folder is refused before anything is counted; a gap higher up is
// logged and skipped, and the other ancestors still count.
void YSyncFolderCache::changeWork(const QString &filePath, int delta)
{
    const bool adding = delta > 0;
    const QString folder = folderOf(filePath);
    if (!contains(folder)) {
        if (adding)
            YLOG_ERROR(logger(), "Unable to add working file to unknown folder. filepath : %1", filePath);
        else
            YLOG_ERROR(logger(), "Unable to clear working file to unknown folder. filepath : %1", filePath);
        return;
    }
    const QStringList ancestors = ancestorPaths(folder);
    for (const QString &path : ancestors) {
        FolderCacheEntry *entry = m_byLocal.value(path);
        if (!entry) {
            if (adding)
                YLOG_WARN(logger(), "Invalid hit for addwork %1 - %2", path, filePath);
            else
                YLOG_WARN(logger(), "Invalid hit for clearwork %1 - %2", path, filePath);
            continue;
        }
        entry->workCount += delta;
        // The row is written only when work begins or ends. Two files added to an idle folder take
        // it to 1, which stores NotUpdated, then to 2 without a write; clearing them gives 1,
        // again without a write, then 0, which stores Updated. A failed save is logged, and the
        // count and the cached state stay changed.
        if (adding && entry->workCount == 1) {
            setEntryState(entry, FolderEntry::NotUpdated);
            if (!m_database->updateFolder(entry->folder))
                YLOG_ERROR(logger(), "unable to save folder that changed states before work");
        } else if (!adding && entry->workCount == 0) {
            setEntryState(entry, FolderEntry::Updated);
            if (!m_database->updateFolder(entry->folder))
                YLOG_ERROR(logger(), "unable to save folder that changed states after work");
        }
    }
}

bool YSyncFolderCache::setFolderUpdated(const QString &localPath, bool updated)
{
    FolderCacheEntry *entry = m_byLocal.value(localPath);
    if (!entry)
        return false;
    const int wanted = updated ? FolderEntry::Updated : FolderEntry::NotUpdated;
    // Already being in the wanted state counts as success and saves a database write; false is
    // left for an unknown folder or a failed save.
    if (entry->folder.state() == wanted)
        return true;
    setEntryState(entry, wanted);
    if (!m_database->updateFolder(entry->folder)) {
        YLOG_ERROR(logger(), "Failed to update empty folder to %2 %1", localPath, folderStateName(wanted));
        return false;
    }
    return true;
}

bool YSyncFolderCache::resetFolderStates()
{
    // Changing states during this walk is fine because setEntryState alters the entry and not the
    // hash. The first failed save ends the walk, so folders visited before it are already Updated
    // and later ones keep their state.
    for (FolderCacheEntry *entry : qAsConst(m_byLocal)) {
        if (entry->folder.state() != FolderEntry::NotUpdated)
            continue;
        setEntryState(entry, FolderEntry::Updated);
        if (!m_database->updateFolder(entry->folder)) {
            YLOG_TRACE(logger(), "Error saving folder state %1", entry->folder.localPath());
            return false;
        }
    }
    return true;
}

// --- creating folders ------------------------------------------------------------

qint64 YSyncFolderCache::ensureParentFolder(const QString &path)
{
    // The root's own parent lies outside the sync folder, and insertFolderRecursive would refuse
    // it with -1.
    if (path == localRoot())
        return 0;
    return insertFolderRecursive(folderOf(path));
}

qint64 YSyncFolderCache::createFolder(const QString &localPath)
{
    return insertFolderRecursive(localPath);
}

qint64 YSyncFolderCache::insertFolderRecursive(const QString &localPath)
{
    const QString root = localRoot();
    if (localPath == root)
        return 0;
    // "/s/a/" would miss the cached "/s/a", and folderOf would name "/s/a" as its parent, so the
    // folder would be treated as its own child.
    if (localPath.endsWith(QLatin1Char('/')))
        return -1;
    // A cached folder is answered from memory, without a look at the disk; this is also what ends
    // the upward walk early when part of the path is known.
    if (FolderCacheEntry *cached = m_byLocal.value(localPath))
        return cached->folder.id();
    // Only folders inside the sync folder are made: the walk up to the root
    // below ends there, and nothing outside is ever touched.
    if (!isStrictlyBelow(root, localPath)) {
        YLOG_ERROR(logger(), "Not a folder of the sync folder %1", Log::escaped(localPath));
        return -1;
    }

    // Parents first: a folder is made on disk only below a cached parent.
    const QString parentPath = folderOf(localPath);
    // The returned id is dropped on purpose: it is 0 for the root, while the new row needs the id
    // of the parent's cached entry. Looking that entry up also catches a failure further up, since
    // no entry exists then.
    insertFolderRecursive(parentPath);
    FolderCacheEntry *parent = m_byLocal.value(parentPath);
    if (!parent) {
        YLOG_TRACE(logger(), "Cache hit invalid parent '%1' for folder '%2'  -  State is now uncertain", parentPath,
                   localPath);
        YLOG_TRACE(logger(), "Folders? %1", m_byLocal.size());
        return -1;
    }

    yfs::FileSystem &fs = *FileSystem::Backend();
    const yfs::FileStat existing = fs.stat(localPath);
    // The busy mark is set before the folder is made, so that it is already in place when the file
    // system reports the change. finishPath closes it after success, releasePath takes it back
    // after a failure.
    const auto makeFolder = [&]() {
        m_ignoreList->addBusyPath(localPath, BusyLocalFolder);
        const Error made = fs.makePathBelow(root, localPath);
        if (made.isError()) {
            // No folder came, so no echo will.
            m_ignoreList->releasePath(localPath, QUuid(), BusyLocalFolder);
            YLOG_ERROR(logger(), "Unable to create localfolder. Aborting database insert %1", localPath);
            return false;
        }
        m_ignoreList->finishPath(localPath, BusyLocalFolder);
        return true;
    };
    // A link counts as being in the way even when it points to a directory. A real directory skips
    // both branches and merely gets its row and its cache entry.
    if (existing.exists && (!existing.isDir || existing.isLink)) {
        // A file (or a link, which could lead outside) where the folder belongs.
        YLOG_TRACE(logger(), "The existing path is a file !!!!");
        // A file the user changed since it was last synced, or never synced,
        // is kept beside the folder under a conflict name and goes up as new.
        const YSyncFile row = m_database->getFileByLocalPath(localPath);
        const QFileInfo info(localPath);
        // In step means there is a valid row, it is marked as synced and the file on disk still
        // matches it. If one of these fails, the content may exist nowhere else and is copied
        // first; a link is removed without a copy.
        const bool inStep = row.isValid() && row.state() == YSyncFile::UpdatedFileState && !row.isModifiedOnDisk(info);
        QString kept;
        if (!existing.isLink && !inStep) {
            kept = copyToConflictName(localPath);
            if (kept.isEmpty()) {
                YLOG_ERROR(logger(), "Could not keep the file in the way of folder %1", localPath);
                return -1;
            }
            YLOG_INFO(logger(), "Kept the file in the way of folder %1 as %2", localPath, kept);
        }
        // The copy is finished before the original is trashed, so giving up at an earlier point
        // loses nothing. The mark follows the same pattern as for making a folder: set first, then
        // finished or released.
        m_ignoreList->addBusyPath(localPath, BusyLocalDelete);
        const Error removed = trashLocalPath(root, localPath);
        if (removed.isError()) {
            m_ignoreList->releasePath(localPath, QUuid(), BusyLocalDelete);
            // The file stays where it is, so the copy just made is not needed.
            if (!kept.isEmpty())
                QFile::remove(kept);
            YLOG_ERROR(logger(), "Could not remove the file in the way of folder %1: %2", localPath,
                       removed.message());
            return -1;
        }
        m_ignoreList->finishPath(localPath, BusyLocalDelete);
        if (!makeFolder())
            return -1;
        YLOG_TRACE(logger(), "Successfully replaced the file with a folder! %1", localPath);
        // The path is a folder now, so a file row left under it would describe something that is
        // gone. Failing to delete that row is only logged, and the folder is still registered.
        const YSyncFile file = m_database->getFileByLocalPath(localPath);
        if (file.isValid()) {
            if (m_database->deleteFileById(file))
                YLOG_TRACE(logger(), "Successfully removed old file after file > dir %1", localPath);
            else
                YLOG_WARN(logger(), "Error clearing up file after file > dir for %1", localPath);
        }
    } else if (!existing.exists) {
        if (!makeFolder())
            return -1;
        YLOG_TRACE(logger(), "Created folder %1", localPath);
    }

    FolderEntry row(QFileInfo(localPath), root, withoutTrailingSlash(m_settings->toRemotePath(localPath)));
    row.setParentId(parent->folder.id());
    row.setState(FolderEntry::NotUpdated);
    // The insert can fail because a row for this path is already stored without being cached, for
    // example after databaseInvalidatedFolder dropped the entry. That row's ids are taken over
    // then; with no such row the call fails, though the folder stays on disk.
    if (!m_database->insertFolder(row)) {
        const FolderEntry stored = m_database->getFolderByLocalPath(localPath);
        if (!stored.isValid()) {
            YLOG_ERROR(logger(), "Could not insert folder recursivly %1", localPath);
            return -1;
        }
        row.copyIds(stored);
    }
    auto *entry = new FolderCacheEntry;
    entry->folder = row;
    insertEntry(entry);
    return row.id();
}

// --- the indexes -----------------------------------------------------------------

void YSyncFolderCache::setEntryState(FolderCacheEntry *entry, int state)
{
    QWriteLocker guard(&m_byLocalLock);
    entry->folder.setState(state);
}

// Files the entry in all four indexes and takes ownership of it. Its id, paths and parent id must
// be final by then, as they become the keys; a later change to one of them has to go through
// removeEntry first.
void YSyncFolderCache::insertEntry(FolderCacheEntry *entry)
{
    FolderEntry &row = entry->folder;
    // The parent id is checked against the path when it is -1 or when no cached entry is filed
    // under it yet. If "/s/a/b" names parent 9, nothing is filed under 9 and "/s/a" is cached with
    // id 4, the row gets 4 and is saved. It stays unchanged while the parent is not cached, so the
    // order of loading matters. This comes before m_children.insert, which uses the id as its key.
    if (row.localPath() != localRoot() && (row.parentId() == -1 || !m_children.contains(row.parentId()))) {
        const FolderCacheEntry *parent = m_byLocal.value(row.parentPath());
        if (parent && parent != entry && parent->folder.id() != row.parentId()) {
            row.setParentId(parent->folder.id());
            m_database->updateFolder(row);
        }
    }
    // One entry per path and per id: an entry already there gives way.
    FolderCacheEntry *samePath = m_byLocal.value(row.localPath());
    if (samePath && samePath != entry)
        removeEntry(samePath, true);
    // Looked up only after the entry with the same path is gone: both lookups can hit the same
    // object, and a pointer fetched earlier would then be dangling.
    FolderCacheEntry *sameId = m_byId.value(row.id());
    if (sameId && sameId != entry)
        removeEntry(sameId, true);
    {
        // The lock covers just this index because it is the one other threads read.
        QWriteLocker guard(&m_byLocalLock);
        m_byLocal.insert(row.localPath(), entry);
    }
    m_byId.insert(row.id(), entry);
    m_children.insert(row.parentId(), entry);
    m_byRemote.insert(row.remotePath(), entry);
}

// Finds the keys through the entry itself, so its ids and paths must still be those it was
// inserted with. Each single-value index is cleared only if it points at this very entry, which
// keeps another entry that has taken over the key. With free false the caller owns the pointer and
// has to insert or delete it.
void YSyncFolderCache::removeEntry(FolderCacheEntry *entry, bool free)
{
    const FolderEntry &row = entry->folder;
    if (m_byLocal.value(row.localPath()) == entry) {
        QWriteLocker guard(&m_byLocalLock);
        m_byLocal.remove(row.localPath());
    }
    if (m_byId.value(row.id()) == entry)
        m_byId.remove(row.id());
    m_children.remove(row.parentId(), entry);
    if (m_byRemote.value(row.remotePath()) == entry)
        m_byRemote.remove(row.remotePath());
    if (free)
        delete entry;
}

// Drops just the cache entry; the database and the subfolders' entries are left alone. The next
// insertFolderRecursive for the path finds it uncached and files it again.
void YSyncFolderCache::databaseInvalidatedFolder(qint64 folderid)
{
    FolderCacheEntry *entry = m_byId.value(folderid);
    if (!entry) {
        YLOG_ERROR(logger(), "No folder for invalidated signal %1", folderid);
        return;
    }
    YLOG_TRACE(logger(), "Invalidated folder %1 - %2", folderid, entry->folder.toJson());
    removeEntry(entry, true);
}

// --- deleting --------------------------------------------------------------------

bool YSyncFolderCache::removeFolder(const QString &localPath)
{
    FolderCacheEntry *entry = m_byLocal.value(localPath);
    if (!entry)
        return false;
    return deleteFolder(entry);
}

bool YSyncFolderCache::deleteFolder(FolderCacheEntry *entry)
{
    // Copied, since the messages below need the path independently of the entry.
    const QString path = entry->folder.localPath();
    if (!m_database->transaction()) {
        YLOG_ERROR(logger(), "unable to delete from database %1", path);
        return false;
    }
    // The cache follows only a committed delete, so that a rolled back one
    // leaves it as the database is.
    bool keep = true;
    QList<FolderCacheEntry *> deleted;
    // Starting with the folder's own id stops a circle of parent links from leading back to it and
    // deleting it a second time.
    QSet<qint64> visited{entry->folder.id()};
    if (!m_database->deleteFolder(entry->folder)) {
        YLOG_ERROR(logger(), "unable to delete from database %1", path);
        keep = false;
    } else if (!deleteChildren(entry->folder.id(), &deleted, &visited)) {
        YLOG_ERROR(logger(), "Failed to delete children for %1", path);
        keep = false;
    } else if (!m_database->deleteFolderFiles(entry->folder)) {
        YLOG_ERROR(logger(), "Failed to delete folder files %1", path);
        keep = false;
    }
    if (!keep) {
        m_database->endTransaction(false);
        return false;
    }
    // A commit that fails is followed by an explicit rollback, and the cache still holds
    // everything at that point.
    if (!m_database->endTransaction(true)) {
        YLOG_ERROR(logger(), "unable to delete from database %1", path);
        m_database->endTransaction(false);
        return false;
    }
    // The entries are freed only now because deleteChildren finds the subfolders through
    // m_children, which needs them in place until the walk is over.
    for (FolderCacheEntry *child : qAsConst(deleted))
        removeEntry(child, true);
    removeEntry(entry, true);
    return true;
}

// Works depth first: for "b" holding "c", the rows of "c" go before those of "b", and the list
// receives them in that order. Entries are only collected here, and a failure at any depth travels
// up as false so that deleteFolder rolls the whole transaction back.
bool YSyncFolderCache::deleteChildren(qint64 parentId, QList<FolderCacheEntry *> *deleted, QSet<qint64> *visited)
{
    const QList<FolderCacheEntry *> children = m_children.values(parentId);
    for (FolderCacheEntry *child : children) {
        const qint64 id = child->folder.id();
        if (visited->contains(id))
            continue; // a damaged file links folders in a circle
        visited->insert(id);
        if (!deleteChildren(id, deleted, visited)) {
            YLOG_ERROR(logger(), "Failed to delete children %1 for folder %2", child->folder.localPath(), parentId);
            return false;
        }
        if (!m_database->deleteFolder(child->folder)) {
            YLOG_ERROR(logger(), "Failed to delete child folder %1", child->folder.localPath());
            return false;
        }
        if (!m_database->deleteFolderFiles(child->folder)) {
            YLOG_ERROR(logger(), "Failed to delete child folder files %1", child->folder.localPath());
            return false;
        }
        deleted->append(child);
    }
    return true;
}

// --- renaming --------------------------------------------------------------------

bool YSyncFolderCache::renameFolder(const QString &oldLocalPath, const QString &newLocalPath,
                                    const QString &oldRemotePath, const QString &newRemotePath)
{
    if (!contains(oldLocalPath)) {
        YLOG_TRACE(logger(), "No folder to rename... %1 >> %2", oldLocalPath, newLocalPath);
        return false;
    }
    const QString root = localRoot();
    // The root cannot be renamed, and a target outside the sync folder is refused, before the
    // database is asked to change anything.
    if (oldLocalPath == root || !isStrictlyBelow(root, newLocalPath)
        || FileSystem::IsSubPath(oldLocalPath, newLocalPath)) {
        YLOG_ERROR(logger(), "unable to rename folders in database %1 >> %2", oldLocalPath, newLocalPath);
        return false;
    }
    if (!m_database->startRename(oldLocalPath, newLocalPath, oldRemotePath, newRemotePath)) {
        YLOG_ERROR(logger(), "unable to rename folders in database %1 >> %2", oldLocalPath, newLocalPath);
        return false;
    }
    QSet<qint64> visited;
    doRename(oldLocalPath, newLocalPath, &visited);

    // A rename within the same folder is complete here. "/s/a" to "/s/b" keeps its parent, while
    // "/s/a" to "/s/x/a" still carries the old parent's id and goes on below.
    const bool sameParent = oldLocalPath.split(QLatin1Char('/')).size() == newLocalPath.split(QLatin1Char('/')).size()
                            && folderOf(oldLocalPath) == folderOf(newLocalPath);
    if (sameParent)
        return true;

    FolderCacheEntry *entry = m_byLocal.value(newLocalPath);
    if (!entry)
        return true;
    const FolderCacheEntry *parent = m_byLocal.value(folderOf(newLocalPath));
    // Taken out without being freed, because the parent id is a key of m_children and must not
    // change while the entry is filed under it.
    removeEntry(entry, false);
    if (parent)
        entry->folder.setParentId(parent->folder.id());
    if (!m_database->updateFolder(entry->folder)) {
        // The save can clash with a stored row for the same local and remote path. Only when both
        // paths match is that row deleted and the entry's own row inserted in its place.
        const FolderEntry stored = m_database->getFolderByRemotePath(entry->folder.remotePath());
        if (stored.isValid() && stored.localPath() == entry->folder.localPath()
            && stored.remotePath() == entry->folder.remotePath()) {
            if (m_database->deleteFolder(stored)) {
                if (!m_database->insertFolder(entry->folder))
                    YLOG_ERROR(logger(), "unable to insert folder while resolving conflict %1",
                               entry->folder.toJson());
            } else {
                YLOG_ERROR(logger(), "Unable to delete folder while resolving conflict %1", entry->folder.toJson());
            }
        } else {
            YLOG_ERROR(logger(), "Unable to update database after parentID update");
        }
    }
    // Goes back into the indexes whether or not the save worked: nothing else holds the pointer at
    // this point, and leaving would lose the folder from the cache.
    insertEntry(entry);
    return true;
}

bool YSyncFolderCache::doRename(const QString &oldPath, const QString &newPath, QSet<qint64> *visited)
{
    FolderCacheEntry *entry = m_byLocal.value(oldPath);
    if (!entry)
        return false;
    if (visited->contains(entry->folder.id()))
        return false;
    visited->insert(entry->folder.id());
    // The old paths are still in the entry here, and removeEntry needs them to find the index
    // slots; completeRename replaces them. The remote path is worked out anew from the settings
    // for every folder in the subtree.
    removeEntry(entry, false);
    entry->folder.setNewPath(QFileInfo(newPath));
    if (!entry->folder.completeRename(QFileInfo(newPath), m_settings))
        YLOG_ERROR(logger(), "unable to rename folder");
    insertEntry(entry);
    // A rename leaves the id alone, so the children are still filed under it. For "/s/a" renamed
    // to "/s/x", the child "/s/a/b" keeps its last section and becomes "/s/x/b". The visited set
    // ends the recursion if parent links form a circle.
    const QList<FolderCacheEntry *> children = m_children.values(entry->folder.id());
    for (FolderCacheEntry *child : children) {
        const QString childOld = child->folder.localPath();
        const QString childNew = newPath + QLatin1Char('/') + lastSection(childOld);
        if (!doRename(childOld, childNew, visited))
            YLOG_TRACE(logger(), "Failed recursive doRename %1 >> %2", childOld, childNew);
    }
    return true;
}

} // namespace YSync
