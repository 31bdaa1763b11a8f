#pragma once

// Every synced folder of one running sync in memory, indexed by id, by
// parent, by local and by remote path. Each change is mirrored to the folder
// rows of the sync database; folders are created on disk on demand; and per
// folder the cache counts the files under work in it or below it: a folder
// with work anywhere below it is stored NotUpdated, and Updated again once
// that work is done.

#include "folderentry.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace YDao {
class YSyncDatabase;
}

namespace YSync {

class syncdata;
class YIgnoreList;

struct FolderCacheEntry
{
    int workCount = 0;
    FolderEntry folder;
};

// Lives on the sync engine's thread; no lock. Ids returned: 0 for the local
// root, -1 for failure. Local paths are absolute, "/"-separated, without a
// trailing "/", and compared exactly (letter case counts).
class YSyncFolderCache : public QObject
{
    Q_OBJECT

public:
    // The settings give the local root and the remote form of a local path;
    // the ignore list receives the marks of the folders the cache creates
    // and the files it removes to make room for them.
    YSyncFolderCache(std::shared_ptr<syncdata> settings, std::shared_ptr<YDao::YSyncDatabase> database,
                     std::shared_ptr<YIgnoreList> ignoreList, QObject *parent = nullptr);
    ~YSyncFolderCache() override;

    // Loads every folder row once and points file rows whose folder id is
    // stale at the cached folder of their path. Always true.
    bool init();
    // Stores the root's row and caches it.
    bool initRoot(FolderEntry root);

    bool hasFolders() const;
    bool contains(const QString &localPath) const;
    // A copy of the cached row; the invalid row when not cached.
    FolderEntry getFolder(const QString &localPath) const;
    // 0 Updated, 1 NotUpdated; 1 for a folder that is not cached.
    int folderState(const QString &localPath) const;
    // The files under work in the folder and below it; 0 when not cached.
    int workCount(const QString &localPath) const;
    // The id of the cached folder holding the path; 0 when it is not cached.
    qint64 parentId(const QString &path) const;
    QStringList paths() const;
    QStringList remotePaths() const;

    // 0 for the local root; else insertFolderRecursive of the path's folder.
    qint64 ensureParentFolder(const QString &path);
    qint64 createFolder(const QString &localPath);
    // Makes sure the folder exists on disk, in the database and in the
    // cache, parents first, and returns its id. Only folders strictly below
    // the local root are made; a file (or link) in the way goes to the Trash
    // first. -1 when the path is not such a folder or anything fails.
    qint64 insertFolderRecursive(const QString &localPath);

    // Counts one file under work in its folder and every folder above it.
    void addWorkingFile(const QString &filePath);
    // Undoes one addWorkingFile.
    void clearWorkingFile(const QString &filePath);
    bool setFolderUpdated(const QString &localPath, bool updated);
    // Every NotUpdated folder becomes Updated (work counts untouched).
    bool resetFolderStates();

    // Deletes the folder, its subfolders and all their file rows from the
    // database and the cache, in one transaction: all or nothing. Nothing on
    // disk is touched.
    bool removeFolder(const QString &localPath);
    // Renames a folder subtree in the database and the cache.
    bool renameFolder(const QString &oldLocalPath, const QString &newLocalPath, const QString &oldRemotePath,
                      const QString &newRemotePath);

signals:
    void stateChanged(const QString &folderpath);

public slots:
    void databaseInvalidatedFolder(qint64 folderid);

private:
    void insertEntry(FolderCacheEntry *entry);
    void setEntryState(FolderCacheEntry *entry, int state);
    void removeEntry(FolderCacheEntry *entry, bool free);
    bool doRename(const QString &oldPath, const QString &newPath, QSet<qint64> *visited);
    bool deleteFolder(FolderCacheEntry *entry);
    bool deleteChildren(qint64 parentId, QList<FolderCacheEntry *> *deleted, QSet<qint64> *visited);
    QStringList ancestorPaths(const QString &folderPath) const;
    void changeWork(const QString &filePath, int delta);
    qint64 insertFolderRecursive(const QString &localPath, int depth);
    QString localRoot() const;

    std::shared_ptr<syncdata> m_settings;
    std::shared_ptr<YDao::YSyncDatabase> m_database;
    std::shared_ptr<YIgnoreList> m_ignoreList;
    bool m_initialized = false;
    QHash<qint64, FolderCacheEntry *> m_byId;
    QMultiHash<qint64, FolderCacheEntry *> m_children;
    QHash<QString, FolderCacheEntry *> m_byLocal;
    QHash<QString, FolderCacheEntry *> m_byRemote;
    // Held for writing while byLocal or a folder's state changes, so that
    // contains() and folderState() may be asked on any thread.
    mutable QReadWriteLock m_byLocalLock;
};

} // namespace YSync
