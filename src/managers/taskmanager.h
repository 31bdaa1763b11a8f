#pragma once

// Runs the maintenance tasks that the service asks for (bus type 7, "tm"):
// asks the network manager for the device's task list whenever every backup
// folder is idle, runs "UPLOAD_CHECKSUMS" as a re-upload task, and hands the
// files found to the sync engine (please_reupload) and the scanner (kind 6).
// The push events "VERIFY_MISSING_CHECKSUMS" and "MISSING_CHECKSUMS" arrive
// as start_get_checksumlist and start_get_checksum.

#include "abstractmanager.h"
#include "taskmanagerworker.h"

#include <QString>

#include <vector>

class MountpointMessage;
class NetworkManagerMessage;

class Taskmanager : public AbstractManager
{
    Q_OBJECT

public:
    explicit Taskmanager(QString appFolder);

    TaskManagerWorker *taskWorker() const { return m_worker; }
    std::vector<QString> cachedChecksums;

signals:
    void please_reupload(ReuploadPairs files);

public slots:
    void start_get_checksum(std::vector<QString> checksums);
    void start_get_checksumlist();

private slots:
    void get_tasks();
    void get_reupload_checksums();
    void reupload_please(bool sync, ReuploadPairs files);

protected:
    void handleMessages() override;

private:
    void onMountpointMessage(const MountpointMessage *msg);
    void onNetworkMessage(const NetworkManagerMessage *msg);
    void publishKind(int kind, int value, ReuploadPairs files = {});

    TaskManagerWorker *m_worker;
};
