#pragma once

// The components the application object wires, each reached through a small
// interface of our own so that tests can hand in their own. The notification
// client's production form is the push client (ynoteclient.h); the backup
// side's is the backup facade itself; the crash reporter is used directly
// (crashreporter.h); the sync facade's is EngineSync (enginesync.h); the
// tray is the one YWSystemTray of the process (trayholder.h); the warning
// station is errorstation (src/gui/tray). The file-manager folder entry is
// not part of the build yet: its stand-in below logs what it is asked and
// does nothing else.

#include "block.h"
#include "blockerror.h"
#include "clientversion.h"
#include "downloadtypes.h"
#include "error.h"
#include "shellnet.h"
#include "transform.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DownloadModel;
class DownloadQueueModel;
class MountpointModel;
class UploadErrorModel;
class UploadModel;
class transformmodel;
class BackupManager;
class backupwrapper;
class errorstation;

namespace YSync {
class syncdata;
}

namespace appservices {

using Done = std::function<void(Error)>;

// The settings of one sync as stored in "<folder>/.yelvocloudsyncstate".
struct SyncState
{
    QString remote;
    QString local;
    QString username;
    QString appdata;
    QString databasepath;

    bool isValid() const { return !remote.isEmpty() && !local.isEmpty() && !username.isEmpty(); }
};

// Reads a sync-state file's text; nullopt when it is not a JSON object of
// text fields. Pure, for fuzzing.
std::optional<SyncState> parseSyncState(const QByteArray &bytes);
std::optional<SyncState> loadSyncState(const QString &file);
bool saveSyncState(const SyncState &state, const QString &file);

// Backup as the application object starts and stops it.
class BackupControl
{
public:
    virtual ~BackupControl() = default;
    virtual void start(Done done) = 0;
    virtual void stop(Done done) = 0;
    virtual bool is_running() const = 0;
    virtual void set_sync_root(const QString &path) = 0;
};

// The production form: the backup facade.
class WrapperBackupControl : public BackupControl
{
public:
    explicit WrapperBackupControl(std::shared_ptr<backupwrapper> wrapper) : m_wrapper(std::move(wrapper)) {}
    void start(Done done) override;
    void stop(Done done) override;
    bool is_running() const override;
    void set_sync_root(const QString &path) override;

private:
    std::shared_ptr<backupwrapper> m_wrapper;
};

// The push-notification client. The base class keeps only a connected flag
// that subscribe() sets (for doubles); the production form is YNoteClient.
class NotificationClient : public QObject
{
    Q_OBJECT
public:
    // Called with the subtype of the event.
    using Listener = std::function<void(int kind)>;

    virtual void setup_ok();
    virtual void listen(int kind, Listener listener);
    // Subscribes; subscribed runs once the subscription stands.
    virtual void subscribe(std::function<void()> subscribed);
    virtual bool is_connected() const;
    virtual void shutdown();

signals:
    void client_disabled();
    void disconnected_from_host();
    void reconnected_to_host();

protected:
    bool m_subscribed = false;
};

// The sync facade. The base is a stand-in that is never busy and accepts a
// start only while sync is enabled; the production form is EngineSync
// (enginesync.h), the sync engine on its own thread.
class SyncFacade : public QObject
{
    Q_OBJECT
public:
    using QueryAnswer = std::function<void(Error err, shellext::net::PathState state)>;

    virtual bool isBusy() const;
    virtual void start(Done done);
    virtual void stop(Done done);
    virtual void shutdown();
    // The settings of the next start, the client's own (the sync-state file
    // in the folder is only a marker the engine checks against them);
    // whether they describe a sync (false while a failed start asks for a
    // new set-up).
    virtual bool useSettings(const SyncState &state);
    // First-time set-up of a sync folder for the settings.
    virtual Error setup(const SyncState &state);
    // After a start failed: useSettings answers false until setup ran.
    virtual void markNeedsSetup() {}
    // The state of a path in the sync folder; called back on the GUI thread.
    virtual void query(const QString &path, QueryAnswer answer);
    virtual void retry_errors() {}
    // The user confirmed the deletions on the service the sync holds back.
    virtual void confirm_deletions() {}
    // Feeds the name-repair list model with the blocked operations.
    virtual void connectBlockIndex(QObject *model) { Q_UNUSED(model) }
    // Moves the sync folder into the folder newParent, only while the sync is
    // stopped; done gets the settings of the moved sync (valid on success).
    using MoveDone = std::function<void(Error err, SyncState moved)>;
    virtual void move(const QString &newParent, MoveDone done);

public slots:
    virtual void download_complete(SyncDownloadFile file, Error err);
    virtual void reupload_please(std::vector<QPair<QString, QString>> files);

signals:
    void working(bool busy);
    void openUrl(QString url);
    void abort_sync_downloads();
    void startShare(QString path);
    void download_please(SyncDownloadFile file);
    // Something the sync cannot do, for the user (title, text).
    void sync_error(QString title, QString message);
    // The sync folder went away (available false, with the reason) or came
    // back; a started sync waits for it meanwhile.
    void root_state(bool available, QString message);
    // The counts of the operations the sync holds back to retry, each time
    // they change.
    void errors(std::shared_ptr<YSync::BlockState> state);
};

// The main window's owner (the real one is ::WindowManager; tests may hand
// in this inert one).
class WindowManager : public QObject
{
    Q_OBJECT
public:
    virtual void showMainWindow();
    virtual void setUpdateButton(bool enabled, const QString &text);
    virtual void setAboutVersion(const ClientVersion &version);
    virtual void setNotice(const QString &title, const QString &text);
    virtual void stop();

signals:
    void please_push_intercom();
    void paused_toggled();
    void userRequestedClose();
    void update_button_clicked();
    // A download job the person started in the main window.
    void download_job_started(DownloadJobDescription job);
};

// The view models the windows show, made by the application object.
struct WindowModels
{
    UploadModel *uploads = nullptr;
    UploadErrorModel *uploadErrors = nullptr;
    MountpointModel *mountpoints = nullptr;
    DownloadModel *downloads = nullptr;
    DownloadQueueModel *downloadQueues = nullptr;
    transformmodel *transforms = nullptr;
};

// Makes the components; tests hand in their own.
class Factory
{
public:
    virtual ~Factory() = default;
    // The push client, started with the client's user agent, the push
    // service's address and whether set-up is complete.
    virtual std::shared_ptr<NotificationClient> notificationClient(const QString &userAgent, const QString &address,
                                                                   bool setupDone);
    virtual std::shared_ptr<SyncFacade> syncFacade();
    virtual std::shared_ptr<WindowManager> windowManager(const WindowModels &models);
    virtual std::shared_ptr<errorstation> warningStation();
    virtual std::shared_ptr<BackupControl> backupControl(std::shared_ptr<backupwrapper> wrapper);
    // The view model of the given class name ("UploadModel", "DownloadModel",
    // "DownloadQueueModel", "UploadErrorModel", "MountpointModel",
    // "transformmodel"); null for any other name.
    virtual QObject *model(const QString &name, QObject *parent);
};

} // namespace appservices
