#pragma once

// Everything one running sync consists of, reached through one shared object:
// its settings, a file-service stub, the database, the folder cache, the path
// watcher, the ignore and black lists, the shared-folder manager and the
// manager itself. The context of the running sync is also published
// process-wide, so that every event takes it when it is made. All of it lives
// on the sync engine's thread.

#include "syncdata.h"

#include <QString>

#include <memory>

namespace Yftp {
class stub;
}
namespace YDao {
class YSyncDatabase;
}

namespace YSync {

class YSyncPathWatcher;
class YPathBlackList;
class YIgnoreList;
class YSyncFolderCache;
class SharedFolderManager;
class YSyncManager;

class ysynccontext
{
public:
    // Keeps the settings and makes a file-service stub when the file service
    // runs; every other part is null until the manager's start sets it.
    explicit ysynccontext(std::shared_ptr<syncdata> settings);
    ~ysynccontext();

    std::shared_ptr<syncdata> settings() const { return m_settings; }
    std::shared_ptr<Yftp::stub> stub() const { return m_stub; }
    std::shared_ptr<YDao::YSyncDatabase> database() const { return m_database; }
    std::shared_ptr<YSyncPathWatcher> pathWatcher() const { return m_pathWatcher; }
    std::shared_ptr<YPathBlackList> blackList() const { return m_blackList; }
    std::shared_ptr<YIgnoreList> ignoreList() const { return m_ignoreList; }
    std::shared_ptr<YSyncFolderCache> folderCache() const { return m_folderCache; }
    std::shared_ptr<SharedFolderManager> sharedFolderManager() const { return m_sharedFolders; }
    YSyncManager *manager() const { return m_manager; }
    QString serviceText(int i) const { return i >= 0 && i < 3 ? m_serviceTexts[i] : QString(); }

    void setDatabase(std::shared_ptr<YDao::YSyncDatabase> database) { m_database = std::move(database); }
    void setPathWatcher(std::shared_ptr<YSyncPathWatcher> watcher) { m_pathWatcher = std::move(watcher); }
    void setBlackList(std::shared_ptr<YPathBlackList> list) { m_blackList = std::move(list); }
    void setIgnoreList(std::shared_ptr<YIgnoreList> list) { m_ignoreList = std::move(list); }
    void setFolderCache(std::shared_ptr<YSyncFolderCache> cache) { m_folderCache = std::move(cache); }
    void setSharedFolderManager(std::shared_ptr<SharedFolderManager> shares) { m_sharedFolders = std::move(shares); }
    void setManager(YSyncManager *manager) { m_manager = manager; }
    void setServiceTexts(const QString &first, const QString &second, const QString &web);

    // Our own database rows only (see syncdata).
    QString toLocalPath(const QString &remotePath) const;
    QString toRemotePath(const QString &localPath) const;

    // Closes the database, drops every part and the process-wide handle. The
    // settings and the stub stay for the events that still hold the context.
    void reset();

private:
    std::shared_ptr<syncdata> m_settings;
    std::shared_ptr<Yftp::stub> m_stub;
    std::shared_ptr<YDao::YSyncDatabase> m_database;
    std::shared_ptr<YSyncPathWatcher> m_pathWatcher;
    std::shared_ptr<YPathBlackList> m_blackList;
    std::shared_ptr<YIgnoreList> m_ignoreList;
    std::shared_ptr<YSyncFolderCache> m_folderCache;
    std::shared_ptr<SharedFolderManager> m_sharedFolders;
    YSyncManager *m_manager = nullptr;
    QString m_serviceTexts[3];
};

// The process-wide handle on the context of the running sync.
class context_instance
{
public:
    context_instance() = default;
    ~context_instance();

    std::shared_ptr<ysynccontext> context;
};

// Publishes the context in a new handle (the previous handle ends first).
void setContextInstance(std::shared_ptr<ysynccontext> context);
// The published handle; null when no sync runs.
std::shared_ptr<context_instance> currentContext();
// The published context, or null.
std::shared_ptr<ysynccontext> publishedContext();
// Drops the published handle.
void clearContextInstance();

} // namespace YSync
