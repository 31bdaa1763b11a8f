/*
 * Stands between the scan worker and the message bus and keeps almost no state of its own. In one
 * direction, signals of the worker arrive in slots that fill a ScanManagerMessage and pass it to
 * send(). In the other, handleMessages() gives each kind of incoming message to its own handler,
 * which mostly turns it into a call on the worker that queues work and returns. The sync folder is
 * the exception: Start and StartList do not load it into the worker, so its id is remembered here
 * and its availability is announced directly.
 */
#include "scanmanager.h"

#include "logging.h"
#include "mountpointmessage.h"
#include "peermessages.h"

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SM");
    return l;
}

// The scan type as the message carries it: 1 to 3, anything else 0.
quint8 scanTypeCode(Scan::ScanType type)
{
    // The range test comes before the cast: a value of 257 would narrow to 1 in a quint8, but is
    // sent as 0 here.
    return (type >= 1 && type <= 3) ? quint8(type) : 0;
}

} // namespace

ScanManager::ScanManager(ScanManagerWorker *worker, QObject *parent) : AbstractManager(worker, parent), m_worker(worker)
{
    // String-based connections that cross threads find their argument types by name, so the types
    // are registered before the connects below.
    register_scanner_meta_types();
    // A manager without a worker is allowed: the handlers test m_worker before they call it.
    if (!worker)
        return;
    // The SIGNAL and SLOT strings are matched at run time. A parameter list changed on one side
    // only still compiles, and the connect then fails with no more than a warning.
    connect(worker, SIGNAL(done(int, ScanManagerWorker::ScanResults, Scan::ScanType)), this,
            SLOT(done(int, ScanManagerWorker::ScanResults, Scan::ScanType)));
    connect(worker, SIGNAL(found(int, ScanMessageFindingList)), this, SLOT(found(int, ScanMessageFindingList)));
    connect(worker, SIGNAL(scanning(int, Scan::ScanType)), this, SLOT(scanning(int, Scan::ScanType)));
    connect(worker, SIGNAL(available(int)), this, SLOT(available(int)));
    connect(worker, SIGNAL(unavailable(int)), this, SLOT(unavailable(int)));
    connect(worker, SIGNAL(mountpointCreated(int)), this, SLOT(mountpointCreated(int)));
    connect(worker, SIGNAL(mountpointDeleted(int)), this, SLOT(mountpointDeleted(int)));
    connect(worker, SIGNAL(cancelActions(int, QList<int>)), this, SLOT(cancelActions(int, QList<int>)));
    connect(worker,
            SIGNAL(mountpointStatus(int, ScanCounts::Counts, ScanManagerMessage::ScanMountpointStatusReasons)), this,
            SLOT(mountpointStatus(int, ScanCounts::Counts, ScanManagerMessage::ScanMountpointStatusReasons)));
    // The signature in the string picks the slot with two parameters; ignoredRequest() also has an
    // overload that takes the mount point alone.
    connect(worker, SIGNAL(ignoredRequest(int, int)), this, SLOT(ignoredRequest(int, int)));
    connect(worker, SIGNAL(pathQueried(QString, Scan::PathState)), this,
            SLOT(pathQueried(QString, Scan::PathState)));
}

ScanManager::~ScanManager() = default;

void ScanManager::send(ScanManagerMessage *content)
{
    publishContent(Message::ScanManager, content);
}

void ScanManager::scanning(int mountpointId, Scan::ScanType type)
{
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::Scanning);
    m->scanType = scanTypeCode(type);
    send(m);
}

void ScanManager::done(int mountpointId, ScanManagerWorker::ScanResults result, Scan::ScanType type)
{
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::Done);
    m->setResult(result);
    m->scanType = scanTypeCode(type);
    send(m);
}

void ScanManager::found(int mountpointId, ScanMessageFindingList findings)
{
    // A null or empty list ends here, so no Found message goes out without findings.
    if (!findings || findings->isEmpty())
        return;
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::Found);
    m->setFindings(findings);
    send(m);
}

void ScanManager::available(int mountpointId)
{
    send(new ScanManagerMessage(mountpointId, ScanManagerMessage::Available));
}

void ScanManager::unavailable(int mountpointId)
{
    send(new ScanManagerMessage(mountpointId, ScanManagerMessage::Unavailable));
}

// Takes the worker's signal but publishes nothing for it.
void ScanManager::mountpointCreated(int)
{
}

void ScanManager::mountpointDeleted(int mountpointId)
{
    send(new ScanManagerMessage(mountpointId, ScanManagerMessage::MountpointDeleted));
}

void ScanManager::excludeAdded(int mountpointId, QStringList patterns)
{
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::ExcludeAdded);
    m->patterns = patterns;
    send(m);
}

void ScanManager::excludeRemoved(int mountpointId, QStringList patterns)
{
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::ExcludeRemoved);
    m->patterns = patterns;
    send(m);
}

void ScanManager::cancelActions(int mountpointId, QList<int> toCancel)
{
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::CancelActions);
    m->toCancel = toCancel;
    send(m);
}

void ScanManager::mountpointStatus(int mountpointId, ScanCounts::Counts count,
                                   ScanManagerMessage::ScanMountpointStatusReasons reason)
{
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::MountpointStatus);
    m->counts = count;
    m->reason = reason;
    send(m);
}

void ScanManager::ignoredRequest(int mountpointId, int folderId)
{
    auto *m = new ScanManagerMessage(mountpointId, ScanManagerMessage::IgnoredRequest);
    m->folderId = folderId;
    send(m);
}

void ScanManager::pathQueried(QString path, Scan::PathState ps)
{
    // The answer belongs to a path and not to a mount point, so the id is -1 and the path travels
    // with its state in a separate part, the state as a plain int.
    auto *m = new ScanManagerMessage();
    m->kind = ScanManagerMessage::PathQueried;
    m->mountpointId = -1;
    m->pathState = std::make_unique<ScanManagerMessage::PathState>();
    m->pathState->path = path;
    m->pathState->state = int(ps);
    send(m);
}

void ScanManager::handleMessages()
{
    // Each entry ties a message type to its handler; a further sender needs an entry here as well
    // as a handler.
    dispatchTaken({{Message::MountpointMessage, this, &ScanManager::onMountpointMessage},
                   {Message::NetworkManager, this, &ScanManager::onNetworkMessage},
                   {Message::TaskManager, this, &ScanManager::onTaskMessage},
                   {Message::ExceptionManager, this, &ScanManager::onExceptionMessage},
                   {Message::UploadError, this, &ScanManager::onUploadErrorMessage},
                   {Message::ShellManager, this, &ScanManager::onShellMessage}});
}

void ScanManager::onTaskMessage(const TaskManagerMessage *msg)
{
    // The files become one urgent task, and the worker later scans the folders that the reset
    // touched.
    if (msg->kind == TaskManagerMessage::ResetFiles && m_worker)
        m_worker->queueResetFiles(msg->files);
}

void ScanManager::onExceptionMessage(const ExceptionManagerMessage *msg)
{
    // Both kinds are only traced; neither the worker nor its queue is changed.
    if (msg->kind == ExceptionManagerMessage::StopAll)
        YLOG_TRACE(logger(), "Received exception->stop");
    else if (msg->kind == ExceptionManagerMessage::ResumeAll)
        YLOG_TRACE(logger(), "Received exception->resume");
}

void ScanManager::onUploadErrorMessage(const UploadErrorManagerMessage *msg)
{
    // The worker merges the requests into one set of folder ids per mount point and makes tasks of
    // them at a tick, so a folder asked for twice before that is queued once.
    if (msg->kind == UploadErrorManagerMessage::RescanRequests && m_worker)
        m_worker->requestRescans(msg->scanRequests());
}

void ScanManager::onShellMessage(const ShellmanagerMessage *msg)
{
    // No answer comes back from this call. The worker looks the path up at a tick and replies
    // through pathQueried().
    if (msg->kind == ShellmanagerMessage::PathQuery && m_worker)
        m_worker->queryPath(msg->path);
}

void ScanManager::onMountpointMessage(const MountpointMessage *msg)
{
    if (!m_worker)
        return;
    switch (msg->kind) {
    case MountpointMessage::Delete:
        m_worker->deleteMountpoint(msg->mountpoint());
        break;
    case MountpointMessage::Start: {
        const Mountpoint m = msg->mountpoint();
        // The worker is not told of a sync folder and so will not announce it: available() is
        // called directly, and the id is kept so that Stop can be answered here too.
        if (m.type == Mountpoint::SyncFolder) {
            m_syncMountpointId = m.id;
            available(m.id);
        } else {
            m_worker->loadMountpoint(m);
        }
        break;
    }
    case MountpointMessage::Stop:
        // The test against -1 matters while no sync folder is known: a Stop that carries the id -1
        // would otherwise match and announce mount point -1 as unavailable.
        if (msg->mountpointId == m_syncMountpointId && m_syncMountpointId != -1)
            unavailable(m_syncMountpointId);
        else
            m_worker->unloadMountpoint(msg->mountpoint(), msg->flag);
        break;
    case MountpointMessage::StartList:
        for (const Mountpoint &m : msg->list()) {
            // In a list, an entry that is no BackupFolder is taken for the sync folder. If there
            // are several, each is announced and the last one's id is kept.
            if (m.type == Mountpoint::BackupFolder) {
                m_worker->loadMountpoint(m);
            } else {
                m_syncMountpointId = m.id;
                available(m.id);
            }
        }
        break;
    case MountpointMessage::Scan:
        m_worker->scanMountpoint(msg->mountpoint());
        break;
    case MountpointMessage::ExcludesAdded:
        // The id -1 addresses the patterns that hold for all mount points. The immediate flag
        // decides whether mount points whose path occurs in a pattern are scanned again.
        m_worker->excludePaths(-1, msg->paths(), msg->immediate);
        break;
    case MountpointMessage::ExcludesRemoved:
        m_worker->queueRemoveExcludes(-1, msg->paths());
        break;
    default:
        break;
    }
}

void ScanManager::onNetworkMessage(const NetworkManagerMessage *msg)
{
    // Only removals of single files and folders that are not marked as sync go on to the worker.
    if (msg->kind != NetworkManagerMessage::FileRemoved || msg->target == NetworkManagerMessage::MountpointTarget
        || msg->sync || !m_worker)
        return;
    ScanManagerWorker::ServerResult r;
    r.action = ScanManagerMessage::Removed;
    // Code 0 counts as success and is passed on as a default-constructed Error.
    r.error = msg->error().code() != 0 ? msg->error() : Error();
    r.path = msg->path;
    r.mountpoint = msg->mountpointId;
    r.id = msg->id;
    r.parent = msg->parentid;
    r.kind = 1;
    r.isFolder = msg->target == NetworkManagerMessage::FolderTarget;
    // The call only appends to a list under the worker's mutex, so nothing is written to the
    // database from here.
    m_worker->addServerResults({r});
}
