#pragma once

#include "abstractmanager.h"
#include "message.h"

class MountpointMessage;
class ShellmanagerMessage;

// The task manager proxy's bus payload (envelope type 6): a folder started
// (kind 3) or stopped (kind 2). No manager acts on it.
class TaskManagerProxyMessage : public MessageContent
{
public:
    enum Kind { Stopped = 2, Started = 3 };
    TaskManagerProxyMessage(int mountpointId, int kind) : mountpointId(mountpointId), kind(kind) {}
    bool hasContent() const override { return true; }
    int mountpointId = -1;
    int kind = 0;
};

class TaskManagerProxyWorker : public AbstractManagerWorker
{
    Q_OBJECT
public:
    explicit TaskManagerProxyWorker(QObject *owner = nullptr)
        : AbstractManagerWorker(owner, QStringLiteral("TaskManagerProxyWorker"))
    {
    }
    ~TaskManagerProxyWorker() override { stopBeforeDestruction(); }

protected:
    void doWork() override {}
    bool isFinished() override { return true; }
};

// Passes the Explorer's view-online and share commands from the bus to the
// user interface (envelope type 6, "tmp"), and mirrors the start and stop of
// folders on the bus.
class TaskManagerProxy : public AbstractManager
{
    Q_OBJECT

public:
    explicit TaskManagerProxy(QObject *parent = nullptr);
    ~TaskManagerProxy() override;

signals:
    void RequestShareFolder(QString path);
    void RequestOpenViewOnline(QString path);

protected:
    void handleMessages() override;

private:
    void onShellMessage(const ShellmanagerMessage *msg);
    void onMountpointMessage(const MountpointMessage *msg);
    void send(int mountpointId, int kind);
};
