/*
 * Connects the message bus with the worker in both directions. Incoming bus messages are filtered
 * and turned into heap-allocated requests for the worker's queue, while the worker's signals come
 * back to slots that wrap the outcome in a NetworkManagerMessage and publish it. The stored lock
 * error links the handlers: exception messages replace it, and the handler of scan results reads
 * it to decide whether a removal goes to the worker or is answered on the spot.
 */
#include "networkmanager.h"

#include "logging.h"
#include "mountpointmessage.h"
#include "peermessages.h"
#include "scanmessages.h"

#include <QDebug>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("NM");
    return l;
}

// Qt copies signal arguments when it delivers them to another thread, and for that it must know
// these types by name. With an unregistered type a queued result would be dropped with a warning.
void registerTypes()
{
    qRegisterMetaType<std::vector<QString>>("std::vector<QString>");
    qRegisterMetaType<Mountpoint>("Mountpoint");
    qRegisterMetaType<Error>("Error");
}

} // namespace

NetworkManager::NetworkManager(const QString &user, const QString &password, const Yftp::Device &device,
                               QObject *parent)
    : NetworkManager(new NetworkManagerWorker(user, password, device), parent)
{
}

// The worker also goes to the base class; m_worker keeps the concrete type so that the handlers
// can call enqueue. It may be null, so wire and the handlers check it before use.
NetworkManager::NetworkManager(NetworkManagerWorker *worker, QObject *parent)
    : AbstractManager(worker, parent), m_worker(worker)
{
    registerTypes();
    wire();
}

NetworkManager::~NetworkManager() = default;

void NetworkManager::wire()
{
    if (!m_worker)
        return;
    using W = NetworkManagerWorker;
    // Both classes have two signals or slots named removed, one for files and folders and one for
    // mount points, so qOverload has to pick the signature. A plain member pointer would be
    // ambiguous.
    connect(m_worker, qOverload<int, QString, int, int, bool, bool, Error>(&W::removed), this,
            qOverload<int, QString, int, int, bool, bool, Error>(&NetworkManager::removed));
    connect(m_worker, &W::created, this, &NetworkManager::created);
    connect(m_worker, qOverload<Mountpoint, Error>(&W::removed), this,
            qOverload<Mountpoint, Error>(&NetworkManager::removed));
    connect(m_worker, &W::failure, this, &NetworkManager::failure);
    connect(m_worker, &W::available, this, &NetworkManager::available);
    connect(m_worker, &W::unavailable, this, &NetworkManager::unavailable);
    connect(m_worker, &W::gotmaintanencetasks, this, &NetworkManager::gotmaintanencetasks);
    connect(m_worker, &W::gotreuploadlist, this, &NetworkManager::gotreuploadlist);
}

// The slots below all publish through here, which keeps the sender type the same for every result.
void NetworkManager::send(NetworkManagerMessage *message)
{
    publishContent(Message::NetworkManager, message);
}

// Runs for worker results and is also called directly by onScanManagerMessage while the account is
// locked, so both answers reach the bus in the same form. The folder flag only selects the target.
void NetworkManager::removed(int mountpoint, QString path, int id, int parentid, bool folder, bool sync, Error error)
{
    auto *m = new NetworkManagerMessage(NetworkManagerMessage::FileRemoved, mountpoint, error);
    m->path = path;
    m->id = id;
    m->parentid = parentid;
    m->sync = sync;
    m->target = folder ? NetworkManagerMessage::FolderTarget : NetworkManagerMessage::FileTarget;
    send(m);
}

void NetworkManager::created(Mountpoint mountpoint, Error error)
{
    auto *m = new NetworkManagerMessage(NetworkManagerMessage::Created, mountpoint.id, error);
    m->mountpoint = mountpoint;
    m->target = NetworkManagerMessage::MountpointTarget;
    send(m);
}

void NetworkManager::removed(Mountpoint mountpoint, Error error)
{
    auto *m = new NetworkManagerMessage(NetworkManagerMessage::Removed, mountpoint.id, error);
    m->mountpoint = mountpoint;
    m->target = NetworkManagerMessage::MountpointTarget;
    send(m);
}

void NetworkManager::failure(Error error)
{
    // A failure names no folder: the mount point manager drops it, the
    // exception manager examines it.
    send(new NetworkManagerMessage(NetworkManagerMessage::Failure, -1, error));
}

// Only the id is filled in here; a receiver should not expect the mount point record as it comes
// with created or removed.
void NetworkManager::available(int id)
{
    auto *m = new NetworkManagerMessage(NetworkManagerMessage::Available, id);
    m->target = NetworkManagerMessage::MountpointTarget;
    send(m);
}

void NetworkManager::unavailable(int id)
{
    auto *m = new NetworkManagerMessage(NetworkManagerMessage::Unavailable, id);
    m->target = NetworkManagerMessage::MountpointTarget;
    send(m);
}

// Belongs to no folder, hence the id -1. When the request failed, the worker passes an empty list
// along with the error, so receivers must check the error before reading an empty list as "no
// tasks".
void NetworkManager::gotmaintanencetasks(std::vector<QString> tasks, Error err)
{
    auto *m = new NetworkManagerMessage(NetworkManagerMessage::MaintenanceTasks, -1, err);
    m->strings = std::move(tasks);
    send(m);
}

void NetworkManager::gotreuploadlist(std::vector<QString> checksums, Error err)
{
    auto *m = new NetworkManagerMessage(NetworkManagerMessage::ReuploadList, -1, err);
    m->strings = std::move(checksums);
    send(m);
}

void NetworkManager::handleMessages()
{
    dispatchTaken({{Message::MountpointMessage, this, &NetworkManager::onMountpointMessage},
                   {Message::ScanManager, this, &NetworkManager::onScanManagerMessage},
                   {Message::TaskManager, this, &NetworkManager::onTaskMessage},
                   {Message::ExceptionManager, this, &NetworkManager::onExceptionMessage}});
}

// Copies id, path and sync flag out of the record because the worker works with both forms:
// activate reads mountpoint.id, while queue clean-up and running requests are matched by
// mountpointId. The two ids must agree. The worker owns the request once it is enqueued.
void NetworkManager::enqueueMountpoint(int kind, const Mountpoint &mountpoint)
{
    if (!m_worker)
        return;
    auto *r = new NetworkManagerWorker::Request;
    r->category = NetworkManagerWorker::MountpointCategory;
    r->kind = kind;
    r->mountpoint = mountpoint;
    r->mountpointId = mountpoint.id;
    r->path = mountpoint.path;
    r->sync = mountpoint.type == Mountpoint::SyncFolder;
    m_worker->enqueue(r);
}

void NetworkManager::onMountpointMessage(const MountpointMessage *msg)
{
    switch (msg->kind) {
    case MountpointMessage::Create:
        enqueueMountpoint(NetworkManagerWorker::CreateKind, msg->mountpoint());
        break;
    case MountpointMessage::Delete:
        enqueueMountpoint(NetworkManagerWorker::DeleteKind, msg->mountpoint());
        break;
    case MountpointMessage::Start:
        enqueueMountpoint(NetworkManagerWorker::ActivateKind, msg->mountpoint());
        break;
    case MountpointMessage::Stop: {
        // The stop names the folder by id; the record may be a default one.
        Mountpoint m = msg->mountpoint();
        m.id = msg->mountpointId;
        enqueueMountpoint(NetworkManagerWorker::DeactivateKind, m);
        break;
    }
    case MountpointMessage::StartList:
        for (const Mountpoint &m : msg->list())
            enqueueMountpoint(NetworkManagerWorker::ActivateKind, m);
        break;
    default:
        break;
    }
}

void NetworkManager::onScanManagerMessage(const ScanManagerMessage *msg)
{
    if (msg->kind != ScanManagerMessage::Found || !msg->findings())
        return;
    // Read once, so that all findings of one message are treated alike.
    const bool locked = m_lockError.isWriteLock();
    for (const auto &f : *msg->findings()) {
        if (!f || f->action != ScanManagerMessage::Removed)
            continue;
        qDebug() << "NM: removed" << f->path << "write lock:" << locked;
        // The locked answer comes before the worker check, so the scanner's removals get a result
        // even without a worker. Type 2 is handled as a folder, any other type as a file.
        if (locked) {
            removed(f->mountpoint, f->path, f->id, f->parent, f->type == 2, false, m_lockError);
            continue;
        }
        if (!m_worker)
            continue;
        auto *r = new NetworkManagerWorker::Request;
        r->category = f->type == 2 ? NetworkManagerWorker::FolderCategory : NetworkManagerWorker::FileCategory;
        r->kind = NetworkManagerWorker::DeleteKind;
        r->mountpointId = msg->mountpointId;
        r->path = f->path;
        r->id = f->id;
        r->parentid = f->parent;
        m_worker->enqueue(r);
    }
}

// The kind alone selects the server call; the path set here is just a label for logs and error
// texts. No mount point id is set, because the worker starts these requests without a folder's
// connection.
void NetworkManager::onTaskMessage(const TaskManagerMessage *msg)
{
    if (!m_worker)
        return;
    if (msg->kind != TaskManagerMessage::GetTasks && msg->kind != TaskManagerMessage::GetChecksums)
        return;
    auto *r = new NetworkManagerWorker::Request;
    r->category = NetworkManagerWorker::TaskCategory;
    if (msg->kind == TaskManagerMessage::GetTasks) {
        r->kind = NetworkManagerWorker::TaskListKind;
        r->path = QStringLiteral("GetMaintanenceTaskList");
    } else {
        r->kind = NetworkManagerWorker::ReuploadListKind;
        r->path = QStringLiteral("ReuploadTask");
    }
    m_worker->enqueue(r);
}

// Both kinds overwrite the stored error. Whether the account counts as locked is decided later by
// isWriteLock, so a message carrying any other error ends the locked state. Requests already
// handed to the worker are not affected.
void NetworkManager::onExceptionMessage(const ExceptionManagerMessage *msg)
{
    if (msg->kind != ExceptionManagerMessage::AccountLocked && msg->kind != ExceptionManagerMessage::AccountState)
        return;
    m_lockError = msg->error();
    YLOG_TRACE(logger(), "lock? %1", m_lockError.message());
}
