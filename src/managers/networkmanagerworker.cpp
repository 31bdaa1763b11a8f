/*
 * Carries out server requests for mount points, files and folders in the worker's loop, several at
 * a time, and reports the outcomes by signal. A request travels from the incoming list to the
 * queue, becomes a running task filed under the task's id, and is reported and deleted once that
 * id shows up as finished. Each pass settles finished tasks first, then handles activations and
 * deactivations, looks for overlong tasks and fills the free slots. The lists are shared with
 * other threads and guarded by workMutex; aborts are issued after it is released.
 */
#include "networkmanagerworker.h"

#include "connection.h"
#include "listtasks.h"
#include "logging.h"
#include "requestfactories.h"
#include "ynetworkaccessmanager.h"

#include <QDebug>
#include <QMutexLocker>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("NMW");
    return l;
}

// serviceCompleted uses this to let the delete of a mount point end with its real result, even
// when the folder is being deactivated at the same time.
bool isMountpointDelete(const NetworkManagerWorker::Request &r)
{
    return r.category == NetworkManagerWorker::MountpointCategory && r.kind == NetworkManagerWorker::DeleteKind;
}

Error deactivatedError(const NetworkManagerWorker::Request &r)
{
    return Error(Error::Cancelled,
                 QStringLiteral("The mountpoint (%1) was deactivated before the request completed: %2")
                     .arg(r.mountpointId)
                     .arg(r.path));
}

} // namespace

// A request owns its task. Code that deletes the task but keeps the request, as the retry and
// onThreadEnd do, must set the pointer to null or the task would be deleted twice.
NetworkManagerWorker::Request::~Request()
{
    delete task;
}

NetworkManagerWorker::NetworkManagerWorker(const QString &user, const QString &password, const Yftp::Device &device,
                                           QObject *parent)
    : AbstractNetworkManagerWorker(user, password, device, parent)
{
    setObjectName(QStringLiteral("NetworkManagerWorker"));
}

NetworkManagerWorker::~NetworkManagerWorker()
{
    // Has to come first: a loop still running would use the requests deleted below. A request sits
    // in just one of the four containers, so none is deleted twice.
    stopBeforeDestruction();
    qDeleteAll(m_incoming);
    qDeleteAll(m_queue);
    qDeleteAll(m_activations);
    qDeleteAll(m_running);
}

// Takes ownership and ignores null. The request is only stored here; the next pass of doWork that
// gets the mutex sorts it.
void NetworkManagerWorker::enqueue(Request *request)
{
    if (!request)
        return;
    QMutexLocker lock(workMutex());
    m_incoming.append(request);
}

int NetworkManagerWorker::runningCount() const
{
    QMutexLocker lock(workMutex());
    return m_running.size();
}

// m_activations needs no counting: doWork fills and empties it under one hold of the mutex, so
// nothing can be seen waiting there.
int NetworkManagerWorker::queuedCount() const
{
    QMutexLocker lock(workMutex());
    return m_queue.size() + m_incoming.size();
}

// Looks at the stored roots, so it is also true while a create or delete runs for a folder that
// was not activated, since dispatch stores a root for those too.
bool NetworkManagerWorker::isActivated(int mountpointId) const
{
    QMutexLocker lock(workMutex());
    return m_roots.contains(mountpointId);
}

// Only notes the id. The task is still emitting its signal, so deleting it has to wait for
// serviceCompleted. Ids that are unknown or already noted are ignored, which covers a task that
// ends after it was retired.
void NetworkManagerWorker::requestFinished(int id)
{
    QMutexLocker lock(workMutex());
    if (m_running.contains(id) && !m_finishedIds.contains(id))
        m_finishedIds.append(id);
}

void NetworkManagerWorker::doWork()
{
    // Finished tasks are settled before the status check, so results are still reported when no
    // new work may start.
    serviceCompleted();
    if (status().first != 1)
        return;
    checkConnection();
    // If the mutex is not free within 100 ms the pass is given up. Nothing is lost, as new
    // requests stay in m_incoming until a later pass.
    if (!workMutex()->tryLock(100))
        return;
    sortIncoming();
    QList<Yftp::NetworkRequest *> toAbort;
    // Activations and deactivations first; deactivations abort running tasks.
    const QList<Request *> activations = m_activations;
    m_activations.clear();
    // Handled in order of arrival: a stop followed by a start for folder 5 drops its root and then
    // stores it again, so the folder ends up active.
    for (Request *r : activations) {
        if (r->kind == ActivateKind) {
            activate(r);
        } else {
            // The aborted tasks stay in m_running until they report their end; deactivate records
            // their ids, so it must run while they are still listed.
            for (Request *running : qAsConst(m_running)) {
                if (running->mountpointId == r->mountpointId && running->task)
                    toAbort.append(running->task);
            }
            deactivate(r);
        }
        delete r;
    }
    // Limits the total run time, unlike the idle time-out set in dispatch. A request already
    // marked is skipped, so this check aborts it just once.
    for (Request *running : qAsConst(m_running)) {
        if (!running->task || running->timedOut || !running->startedMs)
            continue;
        if (yclock::nowMs() - running->startedMs > m_requestTimeout) {
            YLOG_WARN(logger(), "Request '%1' (%2) ran longer than %3 ms, aborting it", running->task->description(),
                      running->path, m_requestTimeout);
            running->timedOut = true;
            toAbort.append(running->task);
        }
    }
    checkTimeouts();
    dispatch();
    workMutex()->unlock();
    // Outside the lock: an abort may report at once.
    for (Yftp::NetworkRequest *task : qAsConst(toAbort)) {
        // A task can be listed twice, by a deactivation and by the time limit. If the first abort
        // already ended it, the second is skipped.
        if (!task->isFinished())
            task->abort();
    }
}

// Keeps settling results and retiring stuck tasks while the worker winds down. Requests still in
// the queue do not hold up the end; only running ones do.
bool NetworkManagerWorker::isFinished()
{
    serviceCompleted();
    QMutexLocker lock(workMutex());
    checkTimeouts();
    return m_running.isEmpty();
}

void NetworkManagerWorker::checkTimeouts()
{
    // A task that the worker gave up on and that did not end after its abort
    // is retired here; its result is reported as a time-out.
    const qint64 now = yclock::nowMs();
    for (auto it = m_running.constBegin(); it != m_running.constEnd(); ++it) {
        Request *r = it.value();
        // Measured from the start of the task, not from its abort. If the limit were 60000 and
        // AbortGrace 5000, a task would be aborted after more than 60000 ms and retired after more
        // than 65000 ms.
        if (r->timedOut && now - r->startedMs > m_requestTimeout + AbortGrace && !m_finishedIds.contains(it.key()))
            m_finishedIds.append(it.key());
    }
}

void NetworkManagerWorker::onThreadEnd()
{
    QMutexLocker lock(workMutex());
    // An immediate stop leaves requests running: they are neither retired nor
    // reported, and start again after the next start. Their tasks and the
    // connections belong to this thread and its network access object.
    QList<Request *> again;
    for (Request *r : qAsConst(m_running)) {
        delete r->task;
        r->task = nullptr;
        r->timedOut = false;
        again.append(r);
    }
    // The noted ids belong to tasks deleted above, so they go as well. A request that had finished
    // but was not yet settled is therefore sent again.
    m_running.clear();
    m_finishedIds.clear();
    // Interrupted requests go ahead of those that have not started yet. The roots stay, so
    // connectionFor can build new connections on demand after the next start.
    m_queue = again + m_queue;
    m_connections.clear();
}

void NetworkManagerWorker::sortIncoming()
{
    const QList<Request *> incoming = m_incoming;
    m_incoming.clear();
    for (Request *r : incoming) {
        // A kind outside 0 to 14 is deleted without any report to whoever sent it.
        if (r->kind > 14 || r->kind < 0) {
            delete r;
            continue;
        }
        if (r->kind == ActivateKind || r->kind == DeactivateKind)
            m_activations.append(r);
        else
            m_queue.append(r);
    }
}

// Only the activation of a sync folder uses the device stored with the folder. Create and delete
// pass false and so use this device's name and type, even for a sync folder. The client id is this
// device's in both cases.
ServerPath NetworkManagerWorker::rootFor(const Mountpoint &mountpoint, bool forActivation) const
{
    const bool syncFolder = forActivation && mountpoint.type == Mountpoint::SyncFolder;
    ServerPath root(syncFolder ? mountpoint.device : device().name, mountpoint.name, mountpoint.path);
    root.display_name = QString();
    root.device_type = syncFolder ? QStringLiteral("wat") : device().type;
    root.client_id = device().sid;
    return root;
}

// Builds the connection on first use from the stored root and keeps it in the map, which holds the
// reference; callers get a plain pointer. Null means that the folder has no root.
Yftp::Connection *NetworkManagerWorker::connectionFor(int mountpointId)
{
    auto it = m_connections.find(mountpointId);
    if (it != m_connections.end() && it.value())
        return it.value().get();
    if (!m_roots.contains(mountpointId))
        return nullptr;
    auto connection = std::make_shared<Yftp::Connection>(networkAccess(), m_roots.value(mountpointId));
    m_connections.insert(mountpointId, connection);
    return connection.get();
}

// Both entries must go together: connectionFor looks for a connection first and would still return
// one whose root is gone.
void NetworkManagerWorker::dropConnection(int mountpointId)
{
    m_roots.remove(mountpointId);
    m_connections.remove(mountpointId);
}

void NetworkManagerWorker::activate(Request *r)
{
    const int id = r->mountpoint.id;
    // A repeated activation keeps the first root but is still answered with available. A changed
    // path or device takes effect only after a deactivation.
    if (!m_roots.contains(id))
        m_roots.insert(id, rootFor(r->mountpoint, true));
    emit available(id);
}

void NetworkManagerWorker::deactivate(Request *r)
{
    const int id = r->mountpointId;
    dropConnection(id);
    // Runs backwards because removeAt shifts the entries behind the removed one.
    for (int i = m_queue.size() - 1; i >= 0; --i) {
        Request *queued = m_queue.at(i);
        if (queued->mountpointId != id)
            continue;
        m_queue.removeAt(i);
        // Whoever waits for the result learns that it will not come.
        answerDropped(*queued, deactivatedError(*queued));
        delete queued;
    }
    QSet<int> aborted;
    for (auto it = m_running.constBegin(); it != m_running.constEnd(); ++it) {
        if (it.value()->mountpointId == id)
            aborted.insert(it.key());
    }
    // With nothing running the folder is unavailable at once. Otherwise the signal waits: with
    // tasks 11 and 12 running, the set is {11, 12} and serviceCompleted emits unavailable when the
    // second of them is settled.
    if (aborted.isEmpty()) {
        m_deactivations.remove(id);
        emit unavailable(id);
    } else {
        m_deactivations.insert(id, aborted);
    }
}

// Returns null for a combination it does not know, which dispatch turns into an error. Without a
// connection only the two account-wide lists can be fetched.
Yftp::NetworkRequest *NetworkManagerWorker::startTask(const Request &r, Yftp::Connection *connection)
{
    if (!connection) {
        if (r.kind == ReuploadListKind)
            return Yftp::makeGetReuploadListTask(networkAccess());
        if (r.kind == TaskListKind)
            return Yftp::makeGetMaintananceTaskTask(networkAccess());
        return nullptr;
    }
    if (r.category == MountpointCategory && r.kind == CreateKind)
        return connection->createMountpoint();
    if (r.kind == DeleteKind) {
        if (r.category == FileCategory) {
            Yftp::FileMetaData file;
            file.localPath = r.path;
            return connection->deleteFile(file);
        }
        if (r.category == FolderCategory)
            return connection->deleteDir(r.path);
        // Reached by a delete of any category other than file or folder, and it removes the whole
        // mount point, so the category of a delete request must be right.
        return connection->deleteMountpoint();
    }
    if (r.category == MountpointCategory && r.kind == RestoreKind)
        return connection->restoreMountpoint();
    return nullptr;
}

void NetworkManagerWorker::dispatch()
{
    // In any other check state the requests simply stay queued for a later pass.
    if (checkState() != CheckIdle && checkState() != CheckQuarantined)
        return;
    while (m_running.size() < MaxRunning && !m_queue.isEmpty()) {
        Request *r = m_queue.takeFirst();
        Yftp::NetworkRequest *task = nullptr;
        if (hasConnection(r->mountpointId)) {
            // A connected folder accepts deletes and the restore of a mount point. Anything else,
            // such as a create, leaves task null and is refused as an invalid request.
            const bool known = (r->kind == DeleteKind)
                               || (r->kind == RestoreKind && r->category == MountpointCategory);
            if (known)
                task = startTask(*r, connectionFor(r->mountpointId));
            if (!task) {
                const Error e(Error::InvalidRequest,
                              QStringLiteral("The request type '%1 : %2 : %3' was not understood by the worker")
                                  .arg(r->kind)
                                  .arg(r->category)
                                  .arg(r->path));
                if (r->category == FileCategory || r->category == FolderCategory)
                    answerDropped(*r, e);
                emit failure(e);
                delete r;
                continue;
            }
        } else if (r->category == MountpointCategory && (r->kind == DeleteKind || r->kind == CreateKind)) {
            // Create and delete must work without a prior activation, so the root is stored here.
            // It stays after a successful create; report drops it after a failed create and after
            // a delete.
            m_roots.insert(r->mountpointId, rootFor(r->mountpoint, false));
            task = startTask(*r, connectionFor(r->mountpointId));
        } else if (r->category == TaskCategory) {
            task = startTask(*r, nullptr);
        }
        if (!task) {
            qDebug() << "NMW: no connection for request kind" << r->kind << "category" << r->category;
            const Error e(Error::UnavailableMountpoint,
                          QStringLiteral("This mountpoint (%1) has not been activated by the mountpoint manager(%2)")
                              .arg(r->mountpointId)
                              .arg(m_roots.size()));
            if (r->category == FileCategory || r->category == FolderCategory)
                answerDropped(*r, e);
            emit failure(e);
            delete r;
            continue;
        }
        r->task = task;
        task->setTimeout(TaskIdleTimeoutSecs);
        connect(task, &Yftp::NetworkRequest::finished, this, &NetworkManagerWorker::requestFinished);
        // The task id is the key by which requestFinished and the deactivation sets find the
        // request. A finish for an id that is not filed yet would be ignored.
        m_running.insert(task->id(), r);
        r->startedMs = yclock::nowMs();
        r->timedOut = false;
        if (r->category != TaskCategory)
            ++r->dispatches;
    }
}

void NetworkManagerWorker::serviceCompleted()
{
    QList<Request *> again;
    {
        QMutexLocker lock(workMutex());
        while (!m_finishedIds.isEmpty()) {
            const int taskId = m_finishedIds.takeFirst();
            Request *r = m_running.take(taskId);
            if (!r) {
                qDebug() << "Completed but not in queue" << taskId;
                continue;
            }
            Error error = r->task ? r->task->error() : Error();
            // An aborted task ends as cancelled, and a retired one may show no error at all; both
            // become a time-out here. Any other error is the real cause and is kept.
            if (r->timedOut && (error.code() == Error::NoError || error.code() == Error::Cancelled))
                error = Error(Error::Timeout, QStringLiteral("The request '%1' did not complete in time")
                                                  .arg(r->task ? r->task->description() : r->path));

            auto d = m_deactivations.find(r->mountpointId);
            if (d != m_deactivations.end() && d->contains(taskId)) {
                qDebug() << "OPS1";
                d->remove(taskId);
                if (d->isEmpty()) {
                    m_deactivations.erase(d);
                    emit unavailable(r->mountpointId);
                }
                // A mount point delete is reported as it ended; every other
                // request of the folder ends with an error to its waiter.
                if (!isMountpointDelete(*r)) {
                    answerDropped(*r, error.code() != Error::NoError ? error : deactivatedError(*r));
                    if (error.code() != Error::NoError)
                        emit failure(error);
                    delete r;
                    continue;
                }
            }

            // The request goes back without its task and gets a new one when it is dispatched
            // again. Once the retries are used up, the error is reported like any other.
            if (error.code() == Error::NetworkDisabled && r->retries < MaxNetworkDisabledRetries) {
                YLOG_TRACE(logger(), "Retrying request due to disabled network object");
                delete r->task;
                r->task = nullptr;
                ++r->retries;
                again.append(r);
                continue;
            }

            // The create is replaced without a report, so the root and connection made for it
            // remain, and dispatch needs them for a restore. With dispatches starting at 1 for the
            // create, the restore's own start makes it 2.
            if (r->category == MountpointCategory && r->kind == CreateKind && error.code() == Error::Incomplete) {
                // The service keeps the folder as deleted: restore it.
                auto *restore = new Request;
                restore->category = MountpointCategory;
                restore->kind = RestoreKind;
                restore->mountpoint = r->mountpoint;
                restore->mountpointId = r->mountpointId;
                restore->path = r->path;
                restore->parentid = r->parentid;
                restore->dispatches = 1;
                again.append(restore);
                delete r;
                continue;
            }

            // Must come before the delete, since report reads the description and the fetched
            // lists from the task. An error goes out twice: to the waiter with the result and
            // through failure.
            report(*r, error);
            if (error.code() != Error::NoError)
                emit failure(error);
            delete r;
        }
    }
    // enqueue locks the mutex itself, so the requests are collected above and handed back after
    // the block has released it.
    for (Request *r : qAsConst(again))
        enqueue(r);
}

void NetworkManagerWorker::report(const Request &r, const Error &error)
{
    const QString description = r.task ? r.task->description() : r.path;
    switch (r.category) {
    case MountpointCategory:
        if (r.kind == CreateKind || r.kind == RestoreKind) {
            // A creation that failed leaves no connection behind: the folder
            // is created again later (an emergency stop keeps it), which a
            // connected folder would refuse.
            if (error.code() != Error::NoError)
                dropConnection(r.mountpointId);
            emit created(r.mountpoint, error);
        } else if (r.kind == DeleteKind) {
            // Dropped whatever the outcome, so after a failed delete the folder needs a new root
            // before other requests can use it.
            dropConnection(r.mountpointId);
            emit removed(r.mountpoint, error);
        } else {
            emit failure(Error(Error::InvalidRequest, QStringLiteral("Mountpoint request had no handler : %1").arg(description)));
        }
        break;
    case FileCategory:
        if (r.kind == DeleteKind)
            emit removed(r.mountpointId, r.path, r.id, r.parentid, false, r.sync, error);
        else
            emit failure(Error(Error::InvalidRequest,
                               QStringLiteral("File request was not understood by the server : %1").arg(description)));
        break;
    case FolderCategory:
        if (r.kind == DeleteKind)
            emit removed(r.mountpointId, r.path, r.id, r.parentid, true, r.sync, error);
        else
            emit failure(Error(Error::InvalidRequest,
                               QStringLiteral("Folder request was not understood by the server : %1").arg(description)));
        break;
    // Task requests end here. The list is passed on only if the task has the expected type and no
    // error; otherwise the signal carries an empty list with the error.
    default:
        if (r.kind == ReuploadListKind) {
            auto *t = qobject_cast<Yftp::GetReuploadListTask *>(r.task);
            emit gotreuploadlist(t && error.code() == Error::NoError ? t->checksums() : std::vector<QString>(), error);
        } else if (r.kind == TaskListKind) {
            auto *t = qobject_cast<Yftp::GetMaintananceTaskTask *>(r.task);
            emit gotmaintanencetasks(t && error.code() == Error::NoError ? t->tasks() : std::vector<QString>(), error);
        }
        break;
    }
}

// Reports a request that will not complete normally through the usual result signals. Mount point
// requests other than create, restore and delete have no result signal, and report would turn them
// into a misleading failure, so they are left out.
void NetworkManagerWorker::answerDropped(const Request &r, const Error &error)
{
    if (r.category == MountpointCategory && r.kind != CreateKind && r.kind != RestoreKind && r.kind != DeleteKind)
        return;
    report(r, error);
}
