#include "foldercache.h"

#include "ignorelist.h"
#include "syncdata.h"
#include "ysyncdatabase.h"

namespace YSync {

YSyncFolderCache::YSyncFolderCache(std::shared_ptr<syncdata> settings, std::shared_ptr<YDao::YSyncDatabase> database,
                                   std::shared_ptr<YIgnoreList> ignoreList, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_database(std::move(database)),
      m_ignoreList(std::move(ignoreList))
{
}

YSyncFolderCache::~YSyncFolderCache()
{
    qDeleteAll(m_byId);
}

bool YSyncFolderCache::init() { return true; }
bool YSyncFolderCache::initRoot(FolderEntry) { return false; }
bool YSyncFolderCache::hasFolders() const { return !m_byLocal.isEmpty(); }
bool YSyncFolderCache::contains(const QString &p) const { return m_byLocal.contains(p); }
FolderEntry YSyncFolderCache::getFolder(const QString &) const { return FolderEntry(); }
int YSyncFolderCache::folderState(const QString &) const { return FolderEntry::NotUpdated; }
int YSyncFolderCache::workCount(const QString &) const { return 0; }
qint64 YSyncFolderCache::parentId(const QString &) const { return 0; }
QStringList YSyncFolderCache::paths() const { return m_byLocal.keys(); }
QStringList YSyncFolderCache::remotePaths() const { return m_byRemote.keys(); }
qint64 YSyncFolderCache::ensureParentFolder(const QString &) { return -1; }
qint64 YSyncFolderCache::createFolder(const QString &) { return -1; }
qint64 YSyncFolderCache::insertFolderRecursive(const QString &) { return -1; }
void YSyncFolderCache::addWorkingFile(const QString &) {}
void YSyncFolderCache::clearWorkingFile(const QString &) {}
bool YSyncFolderCache::setFolderUpdated(const QString &, bool) { return false; }
bool YSyncFolderCache::resetFolderStates() { return true; }
bool YSyncFolderCache::removeFolder(const QString &) { return false; }
bool YSyncFolderCache::renameFolder(const QString &, const QString &, const QString &, const QString &) { return false; }
void YSyncFolderCache::databaseInvalidatedFolder(qint64) {}

} // namespace YSync
