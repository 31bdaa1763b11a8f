#pragma once

#include "abstractmanager.h"
#include "downloadmanagerworker.h"
#include "downloadtypes.h"
#include "peermessages.h"
#include "yftptypes.h"

#include <QList>

class MountpointMessage;
class JobmanagerMessage;

// Its bus payload (envelope type 3) is DownloadManagerMessage of peermessages.h.

// The bus manager of single-file downloads ("dlm", type 3): sync downloads
// from the sync engine and file batches of download jobs, run by its worker.
class Downloadmanager : public AbstractManager
{
    Q_OBJECT

public:
    Downloadmanager(int maxCount, qint64 rate, const QString &dbFolder, QObject *parent = nullptr);

    void start() override;
    void setMaxDownloadCount(int count);
    void setMaxDownloadRate(qint64 rate);
    bool isAvailable() const { return m_available; }
    DownloadmanagerWorker *downloadWorker() const { return m_worker; }

signals:
    void download_completed(SyncDownloadFile file, Error err);
    void added(DownloadItemData data);
    void update(DownloadItemData data);
    void progress(int id, qint64 bytes, qint64 total);
    void progress(Count completed, Count total);
    void all_downloads_completed(Count downloaded, Count errors);
    void removed(int id);

public slots:
    void abort_sync_downloads();
    void download_please(SyncDownloadFile file);

private slots:
    void failure(Error err);
    void availiable(bool a);
    void downloaded(Yftp::FileMetaData fmd, Error err);
    void publishMessage(DownloadManagerMessage *m);

protected:
    void handleMessages() override;

private:
    void onMountpointMessage(const MountpointMessage *msg);
    void onJobMessage(const JobmanagerMessage *msg);

    DownloadmanagerWorker *m_worker;
    int m_mountpointId = -1;
    bool m_available = false;
};
