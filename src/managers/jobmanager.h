#pragma once

#include "abstractmanager.h"
#include "jobdatabase.h"
#include "jobmanagerworker.h"

class MountpointMessage;
class DownloadManagerMessage;

// The bus manager of download jobs ("jm", type 11). Its worker works the
// jobs off; batches of files go to the download manager over the bus and
// the results come back the same way.
class Jobmanager : public AbstractManager
{
    Q_OBJECT

public:
    explicit Jobmanager(const QString &databaseFolder, QObject *parent = nullptr);

    void start() override;
    JobmanagerWorker *jobWorker() const { return m_worker; }

signals:
    void started_download_queue(int id, DownloadJobDescription description, CountPair total);
    void updated_download_queue(int id, CountPair total);
    void completed_download_queue(int id);
    void download_job_completed(Count completed, Count errors, DownloadJobDescription description);

public slots:
    void addDownloadJob(DownloadJobDescription job);
    void abortDownloadJob(int id);

private slots:
    void startedQueue(int id, DownloadJobDescription description, CountPair total);
    void activated(bool active);
    void failure(Error err);
    void download(QList<DownloadJobDatabase::File> *files);
    void completed_job(int id, Count completed, Count errors, DownloadJobDescription desc);
    void publishJobMessage(JobmanagerMessage *msg);

protected:
    void handleMessages() override;

private:
    void onMountpointMessage(const MountpointMessage *msg);
    void onDownloaderMessage(const DownloadManagerMessage *msg);

    JobmanagerWorker *m_worker;
};
