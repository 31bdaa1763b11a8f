#pragma once

#include "applicationstate.h"
#include "count.h"
#include "downloadtypes.h"
#include "error.h"
#include "exceptionmanager.h"
#include "scanmanagerworker.h"
#include "shellnet.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AbstractManager;
class PublishSubscribe;
class SyncPathStates;

// The owner of the backup engine. It lives on worker thread 1, creates the
// background managers of backup and the exception manager, links them all
// on the message bus, wires them to the main window's models, starts and
// stops them in a fixed order and turns the exception manager's reports into
// an emergency stop. Control from other threads goes through backupwrapper.
class BackupManager : public QObject
{
    Q_OBJECT

public:
    // What the owner needs to make one manager of a bus type: the settings of
    // the moment (device, user, application-data folder). A factory set with
    // setManagerFactory may make a manager in place of the real one; a type
    // it leaves alone (null) gets the real manager.
    struct ManagerContext
    {
        QString appDir;
        QString deviceName;
        QString userName;    // lower case
        QString accountName; // as the settings hold it
    };
    using ManagerFactory = std::function<AbstractManager *(int busType, const ManagerContext &context)>;

    struct Entry
    {
        AbstractManager *manager = nullptr;
        QString name;
    };

    // The bus types in the order they are registered, and their names.
    static const QList<QPair<int, QString>> &registryOrder();
    // The order in which start starts them.
    static const QList<int> &startOrder();

    BackupManager(QObject *mountpoints, QObject *uploads, QObject *downloads, QObject *downloadQueues,
                  QObject *uploadErrors, QObject *parent = nullptr);
    ~BackupManager() override;

    // Set before the first start; a test seam.
    void setManagerFactory(ManagerFactory factory) { m_factory = std::move(factory); }
    // Who answers the file-manager link's queries for paths in the sync
    // folder; set before the first start. Without one every such path has
    // no state (sent as Working).
    void setSyncPathStates(std::shared_ptr<SyncPathStates> states) { m_syncPathStates = std::move(states); }

    // Set by the application object before it stops the backup for the end
    // of the process.
    bool shutdown = false;

    // Read access (on worker thread 1).
    ExceptionManager *exceptionManager() const { return m_exceptionManager; }
    AbstractManager *manager(int busType) const;
    QList<int> registeredTypes() const { return m_registryOrder; }
    // The pairs of a model and a manager that could not be connected (each
    // logged at ERROR); empty when every window's model is fed.
    QStringList unwiredModelPairs() const { return m_unwiredPairs; }
    // Makes the managers and wires them to each other and to the models;
    // the first start does it (tests call it to look at the wiring alone).
    void createManagers();
    bool isCreated() const { return m_created; }
    bool isRunning() const { return m_running; }
    Yelvo::AccountInfo account() const { return m_account; }
    QList<ExceptionManager::ExceptionInfo> emergencies() const { return m_emergencies; }

signals:
    void share_file_path(QString path);
    void please_reupload(std::vector<QPair<QString, QString>> files);
    void download_completed(SyncDownloadFile file, Error err);
    void sync_path_query(QString path);
    void started(Error err);
    void stopped(Error err);
    void backup_finished(QString mountpointname, Count count);
    void RequestOpenViewOnline(QString path);
    void RequestShareFolder(QString path);
    void new_name_please(QString path, QString defaultname, QString reason, std::function<void(QString, QString)> fn);
    void network_connected();
    void network_disconnected();
    void uploadFinishedReport(Count completed, Count errors);
    void initerr(Error e);
    void openWindowRequested();

public slots:
    void prepare();
    void start();
    void stop();
    void emergencyStop(ExceptionManager::ExceptionInfo info);
    void download_job_started(DownloadJobDescription job);
    void download_please(SyncDownloadFile file);
    void abort_sync_downloads();
    void set_sync_root(QString sync_root);
    void sync_path_query_response(QString path, shellext::net::PathState state);
    void accountLocked();
    void deviceDeleted();
    void includeHiddenChanged(bool includeHidden);
    // The user's go-ahead for the deletions the scanner held back.
    void confirm_deletions();
    void retry_errors();
    void ynote_account_unlocked() {}
    bool start_shutdown() { return true; }

private slots:
    void stoppedManagers();
    void accountInfoChanged(Yelvo::AccountInfo info);
    void download_job_completed(Count completed, Count errors, DownloadJobDescription job);

private:
    // The stop; keepNewFolders for an emergency stop.
    void stopKeeping(bool keepNewFolders);
    void wireModels();
    void wireModel(QObject *sender, const char *signal, QObject *receiver, const char *member);
    AbstractManager *make(int busType, const ManagerContext &context);

    Yelvo::AccountInfo m_account;
    QString m_appDir;
    bool m_created = false;
    bool m_running = false;
    QPointer<QObject> m_mountpointModel;
    QPointer<QObject> m_uploadModel;
    QPointer<QObject> m_downloadModel;
    QPointer<QObject> m_downloadQueueModel;
    QPointer<QObject> m_uploadErrorModel;
    QHash<int, AbstractManager *> m_managers;
    ExceptionManager *m_exceptionManager = nullptr;
    QString m_deviceName;
    // Only the user name: the password is never carried here; the managers
    // that sign in ask the sign-in library.
    QString m_userName;
    QHash<int, Entry *> m_registry;
    QList<int> m_registryOrder;
    QStringList m_unwiredPairs;
    QList<ExceptionManager::ExceptionInfo> m_emergencies;
    ManagerFactory m_factory;
    std::shared_ptr<SyncPathStates> m_syncPathStates;
    // The scanner's worker, owned by the scan manager (null with a stand-in).
    ScanManagerWorker *m_scanWorker = nullptr;
};

// The GUI thread's handle on the backup manager: asynchronous start and stop
// with a completion, and a running state readable without crossing threads.
class backupwrapper : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(Error)>;

    explicit backupwrapper(BackupManager *backup);

    void start(Done done);
    void stop(Done done);
    bool is_running() const { return m_running && !m_stopping; }
    void retry_errors();
    void set_sync_root(const QString &path);
    void sync_path_query_response(const QString &path, shellext::net::PathState state);

signals:
    void share_file_path(QString path);
    void abort_sync_downloads();
    void please_reupload(std::vector<QPair<QString, QString>> files);
    void download_completed(SyncDownloadFile file, Error err);
    void sync_path_query(QString path);

public slots:
    void download_please(SyncDownloadFile file);

private slots:
    void started(Error err);
    void stopped(Error err);

private:
    BackupManager *m_backup = nullptr;
    Done m_startDone;
    Done m_stopDone;
    bool m_stopping = false;
    bool m_running = false;
};
