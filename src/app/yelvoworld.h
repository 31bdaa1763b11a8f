#pragma once

// The application object: creates and wires every long-lived component,
// waits for its two start gates (the first update-check result and the
// sign-in library's token report), starts backup and sync, pauses, resumes,
// reconnects and shuts down within its watchdog. Lives on the GUI thread.

#include "appservices.h"
#include "clientversion.h"
#include "count.h"
#include "error.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class AccountManager;
class BackupManager;
class ClientUpdater;
class DownloadModel;
class DownloadQueueModel;
class MountpointModel;
class UploadErrorModel;
class UploadModel;
class transformmodel;
class Errorhub;
class ExceptionHandlerRegistry;
class Patch;
class QTranslator;
class ServiceThread;
class YNetworkAccessManager;
class YWSystemTray;
class backupwrapper;
class vss_error_handler;
class errorstation;

namespace Yelvo {
class ApplicationState;
struct AccountInfo;
}
namespace Yftp {
class stub;
struct User;
}
namespace yauth {
class store;
}
namespace signinstorage {
class Store;
}
namespace platform {
class SessionSignals;
}

// What a second start with `--confirm-deletions <what>` sends the running
// client, followed by a blank and <what> ("sync" or "backup"): the user's
// go-ahead for deletions held back as too many at once.
inline constexpr char kConfirmDeletionsMessage[] = "confirm-deletions";

class YelvoWorld : public QObject
{
    Q_OBJECT

public:
    static constexpr int ShutdownWatchdogMs = 30000;
    static constexpr qint64 MaxCrashDumpBytes = 500000000;
    static constexpr qint64 UpdateReofferSecs = 361;
    static constexpr int DisabledReminderMs = 600000;

    explicit YelvoWorld(QObject *parent = nullptr,
                        std::shared_ptr<appservices::Factory> factory = std::make_shared<appservices::Factory>());
    ~YelvoWorld() override;

    // The start-up sequence; called once by main.
    void start();

    // Start-up steps (called by start; public so that each can be run alone).
    bool setup_appdir();
    void setup_errorhub();
    void setup_logging();
    bool setup_tls();
    void setup_yauth();
    void setup_ynote();
    // The upload engine's rate controller, following the settings' limits.
    void setup_rates();
    void setup_models();
    void setup_backup();
    void setup_sync();
    void setup_account_manager();
    void setup_window_manager();
    void setup_handlers();
    void setup_tray();
    void setup_first_day_of_week();
    void checkUpdateChannel();
    void startSetup(std::function<void(Error)> done);
    void setup_intercom();
    void startWorkerThreads();
    // SIGTERM, SIGHUP and SIGINT lead to the session-end road from here on.
    void installSessionEndFilter();
    // Suspend and resume of the system pause and resume backup and sync; the
    // system is kept awake while files are uploaded.
    void setup_power();

    // Run states.
    void application_first_startup();
    void set_is_connected(bool value);
    void start_components(std::function<void()> after);
    // A sync start failed: on a broken database the sync is set up afresh
    // (its database goes) and started again, once per run of the client;
    // any other failure is only logged and left to the next start.
    void sync_start_failed(const Error &err, std::function<void()> after);
    void startAndPoke();
    void startPaused();
    void pauseApplication();
    void start_ynote();
    void on_client_disabled();

    // Shutdown.
    void stopComponents(std::function<void()> after);
    void shutdownStart(bool markBackup);
    void sessionEnded(int signalNumber);

    // Power events.
    void systemSuspended();
    void systemResumed();

    // The host of the "api" service, or the fixed fallback.
    static QString apiHost(const QHash<QString, QHash<QString, QString>> &endpoints);
    static QString syncStateFilePath(const QString &folder);
    // The log level of a settings text (containment, TRACE first; else TRACE).
    static int logLevelFor(const QString &text);
    // The crash dumps that go: newest first, every dump at which the running
    // total of sizes exceeds the limit.
    static QStringList dumpsToPrune(const QStringList &dumps, qint64 limit);

    // State, for the components' owners and tests.
    bool isConnectedFlag() const { return is_connected; }
    bool isClientDisabled() const { return client_disabled; }
    bool isShutdownRunning() const { return m_watchdog.isActive(); }
    bool updateCheckDone() const { return update_check_done; }
    bool tokenLoaded() const { return token_loaded; }
    int firstStartups() const { return m_firstStartups; }
    size_t waitingOnConnect() const { return on_connect.size(); }
    size_t waitingOnUnlock() const { return on_unlock.size(); }
    YWSystemTray *tray() const { return m_tray; }
    appservices::NotificationClient *notificationClient() const { return m_ynote.get(); }
    appservices::SyncFacade *syncFacade() const { return m_sync.get(); }
    errorstation *warningStation() const { return m_errorstation.get(); }
    appservices::WindowManager *windowManager() const { return m_windowManager.get(); }
    appservices::BackupControl *backupControl() const { return m_backup.get(); }
    BackupManager *backupManager() const;
    AccountManager *accountManager() const;
    ClientUpdater *updater() const { return m_updater; }
    ServiceThread *workerThread1() const { return m_thread1; }
    ServiceThread *workerThread2() const { return m_thread2; }
    DownloadQueueModel *downloadQueueModel() const { return m_downloadQueueModel; }
    UploadModel *uploadModel() const { return m_uploadModel; }
    DownloadModel *downloadModel() const { return m_downloadModel; }
    MountpointModel *mountpointModel() const { return m_mountpointModel; }
    UploadErrorModel *uploadErrorModel() const { return m_uploadErrorModel; }
    transformmodel *transformModel() const { return m_transformModel; }

public slots:
    void setup_language();
    void setup_proxy();

    void application_update_check_completed(bool newversion, ClientVersion version);
    void UpdateAvailiable(bool newversion, ClientVersion version);
    void initial_token_loaded(bool ok);
    void application_start_loop(Error err);
    void pause_toggled();

    void start_shutdown();
    void external_quit_called();
    void do_shutdown_soon(int ms);
    void do_shutdown_sooner();
    void do_shutdown();
    void shutdown_timeout();

    void message_received(QString message);
    // Error routing (yelvoworld_errors.cpp).
    void new_error(Error err, QString context);
    void repeat_error(Error err, QString context);
    void handle_auth_error();
    void invalid_customer_group_for_client(QString application_group, QString user_group);
    void upload_error_model_updated(int count);
    void show_capacity_error_dialog();
    void push_intercom();
    void UploadFinishedReport(Count completed, Count errors);
    void backup_finished(QString mountpointname, Count count);

    // Reactions to the tray, the window manager, the sync and backup facades
    // and the account poller (yelvoworld_reactions.cpp).
    void request_links();
    void sync_toggled(bool on);
    void move_sync_to(QString target);
    void share_file_path(QString path);
    void account_updated(const Yftp::User &user);
    void stop_only_sync(std::function<void()> after);

signals:
    // After stage 3 asked the event loop to end (tests).
    void shutdownCompleted();

public:
    // Error routing (yelvoworld_errors.cpp).
    static constexpr qint64 CapacityReminderMs = 86400000;
    static constexpr qint64 CapacityNoticeQuietSecs = 86340;
    // The brand of a customer group: its product name and download page
    // (empty for a group outside the table).
    static QString customerGroupProduct(const QString &group);
    static QString customerGroupDownloadPage(const QString &group, const QString &language);
    qint64 lastCapacityNotice() const { return m_lastCapacityNotice; }
    bool capacityReminderRunning() const { return m_capacityReminder.isActive(); }

private:
    void setup_warning_station();
    void reportLockError(const Yelvo::AccountInfo &info);
    void authRenewed(const Error &err);
    void checkCustomerGroup();
    qint64 m_lastCapacityNotice = 0;

private:
    // The tray's connections (yelvoworld_reactions.cpp).
    void wire_tray();
    // The sync-state file of local, written afresh from the settings when it
    // is missing or unreadable; false when even that gives none.
    bool ensureSyncState(const QString &local);
    void runConnectQueue();
    void userRecordReply(QObject *task);
    void requestUserRecord();
    void setupCompletion(const Error &err, std::function<void(Error)> callback);
    void offerUpdate(const ClientVersion &version, bool first);
    void disabledReminder();
    void updateNow();
    appservices::SyncState syncStateFromSettings() const;

    std::shared_ptr<appservices::Factory> m_factory;

    // Run state (GUI thread only).
    bool update_check_seen = false;
    bool update_check_done = false;
    bool token_loaded = false;
    bool token_ok = false;
    bool is_connected = false;
    bool group_mismatch = false;
    bool client_disabled = false;
    bool links_requested = false;
    bool update_deferred = false;
    bool m_startedComponentsOnce = false;
    bool m_syncResetOnce = false;
    bool m_backupStopping = false;
    int m_firstStartups = 0;
    std::vector<std::function<void()>> on_connect;
    std::vector<std::function<void()>> on_unlock;
    std::vector<std::function<void()>> after_backup_stopped;

    QTranslator *m_translator = nullptr;
    Yelvo::ApplicationState *m_state = nullptr;
    std::shared_ptr<signinstorage::Store> m_credentials;
    yauth::store *m_auth = nullptr;
    ServiceThread *m_thread1 = nullptr;
    ServiceThread *m_thread2 = nullptr;
    // The models the windows and the tray show; made at start-up, kept for
    // the life of the process.
    UploadModel *m_uploadModel = nullptr;
    DownloadModel *m_downloadModel = nullptr;
    MountpointModel *m_mountpointModel = nullptr;
    UploadErrorModel *m_uploadErrorModel = nullptr;
    DownloadQueueModel *m_downloadQueueModel = nullptr;
    transformmodel *m_transformModel = nullptr;
    YNetworkAccessManager *m_network = nullptr;
    std::shared_ptr<appservices::WindowManager> m_windowManager;
    // Both live on their worker threads and go with them, on those threads.
    QPointer<BackupManager> m_backupManager;
    QPointer<AccountManager> m_accountManager;
    std::shared_ptr<appservices::SyncFacade> m_sync;
    std::shared_ptr<backupwrapper> m_backupWrapper;
    std::shared_ptr<appservices::BackupControl> m_backup;
    std::shared_ptr<Errorhub> m_errorhub;
    std::shared_ptr<errorstation> m_errorstation;
    std::shared_ptr<appservices::NotificationClient> m_ynote;
    // The process's one tray (trayholder.h), never destroyed.
    YWSystemTray *m_tray = nullptr;
    std::shared_ptr<Yftp::stub> m_stub;
    std::shared_ptr<vss_error_handler> m_vssHandler;
    ExceptionHandlerRegistry *m_handlers = nullptr;
    ClientUpdater *m_updater = nullptr;
    std::shared_ptr<Patch> m_patch;
    platform::SessionSignals *m_sessionSignals = nullptr;
    QTimer m_watchdog;
    QTimer *m_disabledReminder = nullptr;
    QTimer m_capacityReminder;
    qint64 m_shutdownStartedMs = -1;
    bool m_sessionEnded = false;   // a session-end signal ended the event loop
    bool m_shutdownLogged = false; // the staged shutdown logged its end
    QSet<QString> m_brandCodes;
    bool m_languageConnected = false;
    bool m_builtInTextsLogged = false;
    bool m_suspended = false;          // between a suspend and its resume
    bool m_resumeAfterSuspend = false; // the suspend stopped running components
    // The account as the last poll saw it, for the capacity test.
    std::unique_ptr<Yelvo::AccountInfo> m_previousAccount;
};
