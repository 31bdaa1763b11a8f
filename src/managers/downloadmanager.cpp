/*
 * Feeds file downloads to a worker on its own thread and passes the results on. Sync files arrive
 * by direct call and get queue -1; files of download jobs arrive in bus messages and carry their
 * job id as the queue. The same number steers the way back: queue -1 ends in the
 * download_completed signal, anything else in a message on the bus. Limits and the run state are
 * merely handed to the worker, which applies them in its next pass, so no transfer begins until
 * start() or a ManagersStarted message has asked for running.
 */
#include "downloadmanager.h"

#include "filesystem.h"

#include "downloadtask.h"
#include "jobdatabase.h"
#include "logging.h"
#include "mountpointmessage.h"

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DLM");
    return l;
}

} // namespace

Downloadmanager::Downloadmanager(int maxCount, qint64 rate, const QString &dbFolder, QObject *parent)
    : AbstractManager(new DownloadmanagerWorker(maxCount, rate, dbFolder, nullptr), parent)
{
    m_worker = static_cast<DownloadmanagerWorker *>(worker());
    // The worker emits from its own thread, and Qt can queue a signal's arguments across threads
    // only when their types are registered.
    register_download_meta_types();
    connect(m_worker, &DownloadmanagerWorker::downloaded, this, &Downloadmanager::downloaded);
    connect(m_worker, &DownloadmanagerWorker::failure, this, &Downloadmanager::failure);
    connect(m_worker, &DownloadmanagerWorker::availiability, this, &Downloadmanager::availiable);
    connect(m_worker, qOverload<Count, Count>(&DownloadmanagerWorker::progress), this,
            qOverload<Count, Count>(&Downloadmanager::progress));
    connect(m_worker, &DownloadmanagerWorker::added, this, &Downloadmanager::added);
    connect(m_worker, &DownloadmanagerWorker::update, this, &Downloadmanager::update);
    connect(m_worker, qOverload<int, qint64, qint64>(&DownloadmanagerWorker::progress), this,
            qOverload<int, qint64, qint64>(&Downloadmanager::progress));
    connect(m_worker, &DownloadmanagerWorker::removed, this, &Downloadmanager::removed);
    connect(m_worker, &DownloadmanagerWorker::all_downloads_completed, this, &Downloadmanager::all_downloads_completed);
}

void Downloadmanager::start()
{
    AbstractManager::start();
    m_worker->setRunning(true);
}

void Downloadmanager::setMaxDownloadCount(int count)
{
    m_worker->setMaxDownloadCount(count);
}

void Downloadmanager::setMaxDownloadRate(qint64 rate)
{
    m_worker->setMaxDownloadRate(rate);
}

void Downloadmanager::abort_sync_downloads()
{
    YLOG_TRACE(logger(), "%1", QString::fromLatin1(Q_FUNC_INFO));
    m_worker->abort_sync_downloads();
}

// Copies the file into a heap request that the worker owns after addRequest(). The id travels as
// callerid and comes back as the id in downloaded().
void Downloadmanager::download_please(SyncDownloadFile file)
{
    auto *r = new DownloadRequest;
    r->queue = -1;
    r->callerid = file.id;
    r->created = file.created;
    r->modified = file.modified;
    r->localpath = file.localPath;
    r->size = file.size;
    r->checksum = file.checksum;
    r->revision = file.revision;
    r->remotepath = file.remotePath;
    // A root that doesn't contain the local path is left out: with root /a and local path /b/x the
    // request's root stays empty, which stands for the local path's own folder.
    if (!file.root.isEmpty() && FileSystem::IsSubPath(file.root, file.localPath))
        r->root = file.root;
    // The sync engine makes the folders it wants itself.
    r->flags = Yftp::DownloadTask::FolderMustExist;
    m_worker->addRequest(r);
}

void Downloadmanager::handleMessages()
{
    dispatchTaken({{Message::MountpointMessage, this, &Downloadmanager::onMountpointMessage},
                   {Message::JobManager, this, &Downloadmanager::onJobMessage}});
}

void Downloadmanager::onMountpointMessage(const MountpointMessage *msg)
{
    if (msg->kind == MountpointMessage::StopEverything)
        m_worker->setRunning(false);
    else if (msg->kind == MountpointMessage::ManagersStarted)
        m_worker->setRunning(true);
}

void Downloadmanager::onJobMessage(const JobmanagerMessage *msg)
{
    if (msg->kind == JobmanagerMessage::Files && msg->files) {
        for (const DownloadJobDatabase::File &f : *msg->files) {
            auto *r = new DownloadRequest;
            r->queue = f.job;
            r->callerid = f.id;
            r->remotepath = f.uri;
            r->localpath = f.localpath;
            r->size = f.bytes;
            r->created = f.created;
            r->modified = f.modified;
            r->checksum = f.checksum;
            r->revision = f.revision;
            // On the last try the local file is kept even if the download fails.
            r->flags = f.lastTry ? 4 : 0;
            r->root = f.destination;
            m_worker->addRequest(r);
        }
    } else if (msg->kind == JobmanagerMessage::Abort) {
        m_worker->abortQueue(msg->id);
    } else if (msg->kind == JobmanagerMessage::QueueStarted && msg->total) {
        // Progress adds the first half of this pair to what the worker has done itself and takes
        // the second half as the job's total.
        m_worker->setJobBase(msg->queue, *msg->total);
    }
}

void Downloadmanager::downloaded(Yftp::FileMetaData fmd, Error err)
{
    if (fmd.queue == -1) {
        SyncDownloadFile file;
        file.size = fmd.size;
        file.revision = fmd.revision;
        file.id = fmd.id;
        file.checksum = fmd.checksum;
        file.modified = fmd.modified;
        file.created = fmd.created;
        file.localPath = fmd.localPath;
        file.root = fmd.confinedTo;
        emit download_completed(file, err);
        return;
    }
    auto *m = new DownloadManagerMessage(DownloadManagerMessage::Downloaded, err);
    m->addFile(fmd);
    publishMessage(m);
}

// Reached when the queue database can't be opened and when a transfer ends with an authentication
// error.
void Downloadmanager::failure(Error err)
{
    YLOG_WARN(logger(), "Failure detected %1", err.message());
    publishMessage(new DownloadManagerMessage(DownloadManagerMessage::Failure, err));
}

// On a stop this comes only after the aborted transfers have ended, so the Stop message means that
// nothing is running any more.
void Downloadmanager::availiable(bool a)
{
    m_available = a;
    auto *m = new DownloadManagerMessage(a ? DownloadManagerMessage::Start : DownloadManagerMessage::Stop);
    m->mountpointId = m_mountpointId;
    publishMessage(m);
}

void Downloadmanager::publishMessage(DownloadManagerMessage *m)
{
    publishContent(Message::Downloader, m);
}
