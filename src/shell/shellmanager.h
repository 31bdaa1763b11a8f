#pragma once

// The bus manager of the file-manager link (bus type 10). It answers the
// extension's path-state queries (the sync folder's from the sync engine,
// backed-up folders' from the scanner), turns its menu commands into bus
// messages and signals, and keeps it told which folders to decorate by
// pushing root lists, one 1500 ms after the last of a burst of changes.

#include "abstractmanager.h"
#include "mountpoint.h"
#include "serverpath.h"
#include "shellnet.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

class MountpointMessage;
class QTimer;
class ScanManagerMessage;
class ScanPathStates;
class ShellmanagerMessage;
class ShellmanagerWorker;
class SyncPathStates;

class ShellManager : public AbstractManager
{
    Q_OBJECT

public:
    static constexpr int RootPushDelayMs = 1500;

    ShellManager(const QString &deviceName, const QString &userName, QObject *parent = nullptr);
    ~ShellManager() override;

    // Who answers for paths in the sync folder. Without one the query goes
    // out as path_query, for the application to answer with path_queried.
    void setSyncPathStates(std::shared_ptr<SyncPathStates> states);
    // Who answers for backed-up paths on the link's own thread (the
    // scanner's path states). Without one, or for a path they cannot
    // answer, the query goes to the scanner over the bus.
    void setBackupPathStates(std::shared_ptr<ScanPathStates> states);

    ShellmanagerWorker *shellWorker() const { return m_worker; }
    QString syncRoot() const { return m_syncRoot; }
    QStringList excludes() const { return m_excludes; }

    // "/<user>/<backup folder>/..." or "/<user>/Yelvo/Sync/..."; empty
    // outside every backed-up folder and the sync folder.
    QString remotePathFor(const QString &localPath);

signals:
    void path_query(QString path);
    void share_file_path(QString path);
    void openAppRequested();

public slots:
    void set_sync_mountpoint(QString root);
    void path_queried(QString path, shellext::net::PathState state);
    void shellConnected();
    void command(QString cmd, QString path);
    void pathRequest(QString path, bool sync);
    void push_roots();

protected:
    void handleMessages() override;

private:
    struct AnswerRelay;

    void processMountpointMessages(const MountpointMessage *content);
    void processScanMessages(const ScanManagerMessage *content);
    void publishShellMessage(ShellmanagerMessage *m);
    void restartRootTimer();
    void clearMountpoints();
    // Lets the worker ask the sync path states itself while a sync folder
    // and its states are known.
    void updateSyncQuestion();
    // Lets the worker ask the backed-up paths' states itself, with the
    // folders and exclusions known now.
    void updateBackupQuestion();
    // The path below the backed-up or sync folder it really lies in; empty
    // (and why) when it lies in none or is not a plain absolute path.
    QString placeInKnownFolder(const QString &path, QString *why) const;
    bool acceptableNewPath(const QString &path, QString *why) const;

    ShellmanagerWorker *m_worker = nullptr;
    QHash<int, Mountpoint *> m_mountpoints;
    QString m_deviceName;
    QString m_syncRoot;
    QString m_userName;
    ServerPath m_rootRecord;
    QStringList m_excludes;
    QTimer *m_timer = nullptr;
    std::shared_ptr<SyncPathStates> m_syncStates;
    std::shared_ptr<ScanPathStates> m_backupStates;
    std::shared_ptr<AnswerRelay> m_relay;
};
