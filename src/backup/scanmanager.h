/*
 * Declares the two-way adapter around the scan worker. The public slots receive the worker's
 * signals and may also be called directly, while the private handlers carry bus messages the other
 * way. Its own state is just the worker pointer, which may be null, and the id of the sync folder.
 */
#pragma once

#include "abstractmanager.h"
#include "scanmanagerworker.h"

class MountpointMessage;
class NetworkManagerMessage;
class TaskManagerMessage;
class ExceptionManagerMessage;
class UploadErrorManagerMessage;
class ShellmanagerMessage;

// The bus face of the scanner (envelope type 2, "sm"): turns the worker's
// signals into ScanManagerMessages and the messages of the mount point,
// network, task, exception, upload-error and Explorer-link managers into
// calls on the worker.
class ScanManager : public AbstractManager
{
    Q_OBJECT

public:
    // Takes ownership of the worker.
    explicit ScanManager(ScanManagerWorker *worker, QObject *parent = nullptr);
    ~ScanManager() override;

    // Null when the manager was built without a worker.
    ScanManagerWorker *scanner() const { return m_worker; }
    // Stays -1 until a Start or StartList message names a sync folder; Stop does not reset it.
    int syncMountpointId() const { return m_syncMountpointId; }

public slots:
    void scanning(int mountpointId, Scan::ScanType type);
    void done(int mountpointId, ScanManagerWorker::ScanResults result, Scan::ScanType type);
    void found(int mountpointId, ScanMessageFindingList findings);
    void available(int mountpointId);
    void unavailable(int mountpointId);
    void mountpointCreated(int mountpointId);
    void mountpointDeleted(int mountpointId);
    void excludeAdded(int mountpointId, QStringList patterns);
    void excludeRemoved(int mountpointId, QStringList patterns);
    void cancelActions(int mountpointId, QList<int> toCancel);
    void mountpointStatus(int mountpointId, ScanCounts::Counts count,
                          ScanManagerMessage::ScanMountpointStatusReasons reason);
    void ignoredRequest(int mountpointId, int folderId);
    // For a request without a known folder: ignoredRequest(7) reports mount point 7 with folder id
    // -1.
    void ignoredRequest(int mountpointId) { ignoredRequest(mountpointId, -1); }
    void pathQueried(QString path, Scan::PathState ps);

protected:
    void handleMessages() override;

private:
    void send(ScanManagerMessage *content);
    void onMountpointMessage(const MountpointMessage *msg);
    void onNetworkMessage(const NetworkManagerMessage *msg);
    void onTaskMessage(const TaskManagerMessage *msg);
    void onExceptionMessage(const ExceptionManagerMessage *msg);
    void onUploadErrorMessage(const UploadErrorManagerMessage *msg);
    void onShellMessage(const ShellmanagerMessage *msg);

    // The same object the base class receives, kept under its concrete type for the scanner calls.
    ScanManagerWorker *m_worker = nullptr;
    int m_syncMountpointId = -1;
};
