/*
 * Translates bus messages for two audiences: shell commands become signals for the user interface,
 * and folder starts and stops go out again as Task messages. The worker behind it does no work of
 * its own; the translation happens in the two handlers that handleMessages() dispatches to.
 */
#include "taskmanagerproxy.h"

#include "logging.h"
#include "mountpointmessage.h"
#include "peermessages.h"

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TMPr");
    return l;
}

} // namespace

TaskManagerProxy::TaskManagerProxy(QObject *parent) : AbstractManager(new TaskManagerProxyWorker, parent)
{
}

TaskManagerProxy::~TaskManagerProxy() = default;

void TaskManagerProxy::handleMessages()
{
    dispatchTaken({{Message::ShellManager, this, &TaskManagerProxy::onShellMessage},
                   {Message::MountpointMessage, this, &TaskManagerProxy::onMountpointMessage}});
}

void TaskManagerProxy::onShellMessage(const ShellmanagerMessage *msg)
{
    // Other shell messages end here, and a command that is neither of the two below passes without
    // a signal.
    if (msg->kind != ShellmanagerMessage::Command)
        return;
    if (msg->command == ShellmanagerMessage::ViewOnline) {
        YLOG_TRACE(logger(), "View online %1", msg->path);
        emit RequestOpenViewOnline(msg->path);
    } else if (msg->command == ShellmanagerMessage::Share) {
        YLOG_DEBUG(logger(), "shell init share %1", msg->path);
        emit RequestShareFolder(msg->path);
    }
}

void TaskManagerProxy::onMountpointMessage(const MountpointMessage *msg)
{
    switch (msg->kind) {
    case MountpointMessage::Start:
        send(msg->mountpointId, TaskManagerProxyMessage::Started);
        break;
    case MountpointMessage::Stop:
        send(msg->mountpointId, TaskManagerProxyMessage::Stopped);
        break;
    // A list is unfolded into one message per folder: three mount points give three Started
    // messages, and an empty list gives none.
    case MountpointMessage::StartList:
        for (const Mountpoint &m : msg->list())
            send(m.id, TaskManagerProxyMessage::Started);
        break;
    default:
        break;
    }
}

void TaskManagerProxy::send(int mountpointId, int kind)
{
    publishContent(Message::Task, new TaskManagerProxyMessage(mountpointId, kind));
}
