/*
 * Links the bus to the task worker. Folder messages and network answers from the bus become
 * announcements, task lists or checksum lists, and the worker's signals come back to slots here
 * that publish requests or hand on the found files. A pushed checksum list waits in
 * cachedChecksums until the task it starts asks for it.
 */
#include "taskmanager.h"

#include "mountpointmessage.h"
#include "peermessages.h"


Taskmanager::Taskmanager(QString appFolder)
    : AbstractManager(new TaskManagerWorker(std::move(appFolder), nullptr), nullptr)
    , m_worker(static_cast<TaskManagerWorker *>(worker()))
{
    qRegisterMetaType<std::vector<QString>>("std::vector<QString>");
    connect(m_worker, &TaskManagerWorker::get_tasks, this, &Taskmanager::get_tasks);
    connect(m_worker, &TaskManagerWorker::get_reupload_checksums, this, &Taskmanager::get_reupload_checksums);
    connect(m_worker, &TaskManagerWorker::reupload_please, this, &Taskmanager::reupload_please);
}

void Taskmanager::publishKind(int kind, int value, ReuploadPairs files)
{
    auto *content = new TaskManagerMessage(kind, value);
    content->files = std::move(files);
    publishContent(Message::TaskManager, content);
}

void Taskmanager::handleMessages()
{
    dispatchTaken({{Message::MountpointMessage, this, &Taskmanager::onMountpointMessage},
                   {Message::NetworkManager, this, &Taskmanager::onNetworkMessage}});
}

// AllIdle goes out through the worker's signal, which the constructor connects back to get_tasks()
// here.
void Taskmanager::onMountpointMessage(const MountpointMessage *msg)
{
    if (msg->kind == MountpointMessage::Start)
        publishKind(TaskManagerMessage::MountpointStarted, msg->mountpointId);
    else if (msg->kind == MountpointMessage::Stop)
        publishKind(TaskManagerMessage::MountpointStopped, msg->mountpointId);
    else if (msg->kind == MountpointMessage::AllIdle)
        emit m_worker->get_tasks();
}

void Taskmanager::onNetworkMessage(const NetworkManagerMessage *msg)
{
    if (msg->kind == NetworkManagerMessage::MaintenanceTasks)
        m_worker->addTaskList(msg->strings, msg->error());
    else if (msg->kind == NetworkManagerMessage::ReuploadList)
        m_worker->addReuploadList(msg->strings, msg->error());
}

void Taskmanager::get_tasks()
{
    publishKind(TaskManagerMessage::GetTasks, -1);
}

void Taskmanager::get_reupload_checksums()
{
    // Without a cached list the answer comes later over the bus, through onNetworkMessage().
    if (cachedChecksums.empty()) {
        publishKind(TaskManagerMessage::GetChecksums, -1);
        return;
    }
    std::vector<QString> cache;
    // The swap empties the cache, so a pushed list serves one task and the next one asks the
    // network manager again.
    cache.swap(cachedChecksums);
    m_worker->addReuploadList(std::move(cache), Error());
}

void Taskmanager::start_get_checksum(std::vector<QString> checksums)
{
    // Stored before the task list is queued: the worker could start the task at once, and an empty
    // cache would make it ask the network manager instead.
    cachedChecksums = std::move(checksums);
    m_worker->addTaskList({QStringLiteral("UPLOAD_CHECKSUMS")}, Error());
}

void Taskmanager::start_get_checksumlist()
{
    m_worker->addTaskList({QStringLiteral("UPLOAD_CHECKSUMS")}, Error());
}

void Taskmanager::reupload_please(bool sync, ReuploadPairs files)
{
    if (sync)
        emit please_reupload(files);
    else
        publishKind(TaskManagerMessage::Reupload, -1, std::move(files));
}
