/*
 * Connects the download job worker with the message bus. Requests from outside are passed to the
 * worker's queues, and the worker's signals come back as bus messages, as signals of this class or
 * as log lines. File batches leave as messages that own their list; the download manager's answers
 * are turned into file records and given to the worker as results. Mount point messages stop and
 * resume the worker.
 */
#include "jobmanager.h"

#include "downloadmanager.h"
#include "logging.h"
#include "mountpointmessage.h"

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("JM");
    return l;
}

} // namespace

Jobmanager::Jobmanager(const QString &databaseFolder, QObject *parent)
    : AbstractManager(new JobmanagerWorker(databaseFolder), parent)
{
    // The base class owns the handling of the worker; this pointer keeps its concrete type, so
    // that the job calls need no cast.
    m_worker = static_cast<JobmanagerWorker *>(worker());
    register_download_meta_types();
    connect(m_worker, &JobmanagerWorker::download, this, &Jobmanager::download);
    connect(m_worker, &JobmanagerWorker::failure, this, &Jobmanager::failure);
    connect(m_worker, &JobmanagerWorker::completed_job, this, &Jobmanager::completed_job);
    connect(m_worker, &JobmanagerWorker::updated_queue, this, &Jobmanager::updated_download_queue);
    connect(m_worker, &JobmanagerWorker::activated, this, &Jobmanager::activated);
    connect(m_worker, &JobmanagerWorker::startedQueue, this, &Jobmanager::startedQueue);
}

// Starting the base alone would not list the stored jobs; that happens when the worker takes up
// the resume request.
void Jobmanager::start()
{
    AbstractManager::start();
    m_worker->resume();
}

// Both calls just append to queues of the worker. The job gets its id later, when the worker
// stores it, so none can be returned here.
void Jobmanager::addDownloadJob(DownloadJobDescription job)
{
    m_worker->queueJob(job);
    m_worker->resume();
}

// The bus message goes out first and does not wait for the worker, which ends the job in a later
// step.
void Jobmanager::abortDownloadJob(int id)
{
    publishJobMessage(new JobmanagerMessage(JobmanagerMessage::Abort, id));
    m_worker->abortJob(id);
}

void Jobmanager::startedQueue(int id, DownloadJobDescription description, CountPair total)
{
    publishJobMessage(new JobmanagerMessage(id, description, total));
    emit started_download_queue(id, description, total);
}

void Jobmanager::activated(bool active)
{
    publishJobMessage(new JobmanagerMessage(active ? JobmanagerMessage::Active : JobmanagerMessage::Inactive, -1));
}

void Jobmanager::failure(Error err)
{
    YLOG_WARN(logger(), "Error reported : %1", err.message());
}

// The message takes over the list, so nothing may use the pointer after this call.
void Jobmanager::download(QList<DownloadJobDatabase::File> *files)
{
    publishJobMessage(new JobmanagerMessage(files));
}

// Also runs for aborted jobs and for jobs whose file list is gone, so it does not prove that every
// file arrived.
void Jobmanager::completed_job(int id, Count completed, Count errors, DownloadJobDescription desc)
{
    if (errors.files >= 1)
        YLOG_INFO(logger(), "Completed job but there were errors. ok files: %1 failed files: %2", completed.toString(),
                  errors.toString());
    else
        YLOG_INFO(logger(), "Completed job ok: %1", completed.toString());
    emit completed_download_queue(id);
    emit download_job_completed(completed, errors, desc);
}

void Jobmanager::publishJobMessage(JobmanagerMessage *msg)
{
    publishContent(Message::JobManager, msg);
}

void Jobmanager::handleMessages()
{
    dispatchTaken({{Message::MountpointMessage, this, &Jobmanager::onMountpointMessage},
                   {Message::Downloader, this, &Jobmanager::onDownloaderMessage}});
}

void Jobmanager::onMountpointMessage(const MountpointMessage *msg)
{
    if (msg->kind == MountpointMessage::StopEverything) {
        m_worker->stopAll();
        YLOG_TRACE(logger(), "stopping all download jobs");
    } else if (msg->kind == MountpointMessage::ManagersStarted) {
        YLOG_TRACE(logger(), "starting download jobs again");
        m_worker->resume();
    }
}

void Jobmanager::onDownloaderMessage(const DownloadManagerMessage *msg)
{
    if (msg->kind != DownloadManagerMessage::Downloaded)
        return;
    // The message has a single error, which is applied to each file in it.
    const Error err = msg->error();
    for (const Yftp::FileMetaData &fmd : msg->files()) {
        // A queue of -1 marks a file that belongs to no job.
        if (fmd.queue == -1)
            continue;
        DownloadJobDatabase::File f;
        f.id = fmd.id;
        f.job = fmd.queue;
        f.uri = fmd.remotePath;
        f.localpath = fmd.localPath;
        f.checksum = fmd.checksum;
        f.bytes = fmd.size;
        f.modified = fmd.modified;
        f.created = fmd.created;
        f.revision = fmd.revision;
        // The worker decides by err whether the file failed and does not read this status when it
        // books the result.
        f.status = err.isError() ? 4 : 3;
        m_worker->addResult(err, f);
    }
}
