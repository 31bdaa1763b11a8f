#pragma once

#include "abstractmanager.h"
#include "error.h"
#include "mountpoint.h"
#include "networkmanagerworker.h"

#include <vector>

class MountpointMessage;
class ScanManagerMessage;
class TaskManagerMessage;
class ExceptionManagerMessage;

// The bus face of the backup's server requests (envelope type 4, "nm"):
// mount point, scanner and task manager messages become requests of its
// worker; each of the worker's results becomes a NetworkManagerMessage.
// While the account is write-locked, deletes of removed files are answered
// at once with the lock error instead of being sent.
class NetworkManager : public AbstractManager
{
    Q_OBJECT

public:
    NetworkManager(const QString &user, const QString &password, const Yftp::Device &device,
                   QObject *parent = nullptr);
    // Takes ownership of a worker made elsewhere (tests).
    explicit NetworkManager(NetworkManagerWorker *worker, QObject *parent = nullptr);
    ~NetworkManager() override;

    NetworkManagerWorker *networkWorker() const { return m_worker; }
    Error lockError() const { return m_lockError; }

public slots:
    void removed(int mountpoint, QString path, int id, int parentid, bool folder, bool sync, Error error);
    void created(Mountpoint mountpoint, Error error);
    void removed(Mountpoint mountpoint, Error error);
    void failure(Error error);
    void available(int id);
    void unavailable(int id);
    void gotmaintanencetasks(std::vector<QString> tasks, Error err);
    void gotreuploadlist(std::vector<QString> checksums, Error err);

protected:
    void handleMessages() override;

private:
    void wire();
    void send(class NetworkManagerMessage *message);
    void onMountpointMessage(const MountpointMessage *msg);
    void onScanManagerMessage(const ScanManagerMessage *msg);
    void onTaskMessage(const TaskManagerMessage *msg);
    void onExceptionMessage(const ExceptionManagerMessage *msg);
    void enqueueMountpoint(int kind, const Mountpoint &mountpoint);

    NetworkManagerWorker *m_worker = nullptr;
    Error m_lockError;
};
