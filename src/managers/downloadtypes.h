#pragma once

// Values that the download queue and the download jobs share with the
// components around them (sync engine, download list models, download wizard).

#include "count.h"

#include <QMetaType>
#include <QString>

// A started download job as the download wizard hands it over.
struct DownloadJobDescription
{
    QString uri;          // summary text of what is downloaded
    QString name;         // file name of the job's own database, also its connection name
    QString path;         // local destination folder
    QString databasepath; // full path of the job's own database
    int first = 0;        // carried, not interpreted
    int second = 0;       // carried, not interpreted (longest relative path)
    Count total;          // files and bytes of the whole job
    int unlisted = 0;     // folders of the selection that could not be listed
    int refused = 0;      // listed files left out (a name no local file can take)
};

// One row of the download list (the list model's row data).
struct DownloadItemData
{
    enum State { Queued = 0, Confirming = 1, Downloading = 2, Failed = 3, AuthenticationFailed = 4, Completed = 5 };
    qint64 id = 0;
    qint64 reserved = 0;
    qint64 size = 0;
    qint64 bytes = 0;
    int state = Queued;
    QString name;
    QString remotePath;
    QString localPath;
};

// The file of a sync download as the sync engine asks for it and gets it back.
struct SyncDownloadFile
{
    qint64 size = -1;
    int revision = 0;
    int id = -1;
    QString checksum;
    uint modified = 0;
    uint created = 0;
    QString localPath;
    QString remotePath;
    // The sync folder the file is written into (it may be a link the user
    // made): folders below it are entered without following a link.
    QString root;
};

Q_DECLARE_METATYPE(DownloadJobDescription)
Q_DECLARE_METATYPE(DownloadItemData)
Q_DECLARE_METATYPE(SyncDownloadFile)

// Registers the values of the download managers for queued signals; safe to call more than once.
void register_download_meta_types();
