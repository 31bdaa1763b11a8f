#pragma once

// The application's sync facade over the sync engine: the engine's facade
// (YSync::Sync, the engine on its own thread) behind the application's
// interface, with the download records translated between the engine and
// the download manager. Also the path states of the file-manager link and
// the set-up's sync step, both answered by the engine.

#include "appservices.h"
#include "syncfile.h"
#include "syncpathstates.h"

#include <memory>

namespace YSync {
class LivePathStates;
class Sync;
}

namespace appservices {

class EngineSync : public SyncFacade
{
    Q_OBJECT
public:
    EngineSync();
    ~EngineSync() override;

    bool isBusy() const override;
    void start(Done done) override;
    void stop(Done done) override;
    void shutdown() override;
    bool useSettings(const SyncState &state) override;
    Error setup(const SyncState &state) override;
    void markNeedsSetup() override;
    void query(const QString &path, QueryAnswer answer) override;
    void retry_errors() override;
    void confirm_deletions() override;
    void connectBlockIndex(QObject *model) override;
    void move(const QString &newParent, MoveDone done) override;

    YSync::Sync *engine() const { return m_sync.get(); }

public slots:
    void download_complete(SyncDownloadFile file, Error err) override;
    void reupload_please(std::vector<QPair<QString, QString>> files) override;

private:
    std::unique_ptr<YSync::Sync> m_sync;
};

// The file-manager link's questions about paths in the sync folder, asked on
// the link's thread. The engine's facade answers them there at once from the
// running sync's path watcher, so that they never wait for the GUI thread or
// the engine's work; any other facade answers on the GUI thread. A path has
// no state while the facade is gone or the engine is not running.
class EngineSyncPathStates : public SyncPathStates
{
public:
    // On the facade's thread.
    explicit EngineSyncPathStates(std::weak_ptr<SyncFacade> facade);
    void query_path_state(const QString &path, Answer answer) override;

private:
    std::weak_ptr<SyncFacade> m_facade;
    std::shared_ptr<YSync::LivePathStates> m_live;
};

// Makes the set-up's sync step (sign-in and unattended set-up) prepare the
// sync folder with the sync engine's set-up.
void installSyncSetupService();

} // namespace appservices
