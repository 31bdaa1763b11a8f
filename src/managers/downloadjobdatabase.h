#pragma once

#include "count.h"
#include "databasetemplate.h"
#include "downloadtypes.h"
#include "error.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>

// The file list of one download job, in a small database of its own (table "files").
class DownloadJobDatabase : public YDao::DatabaseTemplate
{
public:
    enum Status { Waiting = 1, Pushed = 2, Done = 3, Failed = 4 };

    struct File
    {
        int id = 0;
        int job = 0;
        QString filename;
        QString uri;
        QString relativeuri;
        QString localpath;
        QString checksum;
        int status = 0;
        qint64 bytes = 0;
        uint modified = 0;
        uint created = 0;
        int revision = 0;
        int attempts = 0;
        bool lastTry = false;
        QString destination; // the job's folder, which the download never leaves (not stored)
    };

    struct AddResult
    {
        Error error;
        Count stored;
    };
    struct PendingResult
    {
        Error error;
        Count count;
        QSet<int> ids;
        QList<File> files;
    };
    struct CountResult
    {
        Error error;
        Count count;
    };
    struct UpdateResult
    {
        Error error;
        int rows = 0;
        int failures = 0;
    };

    DownloadJobDatabase() = default;
    DownloadJobDatabase(const QString &connectionName, const QString &path);

    // Stores the files; stored ones leave the list. When the batch cannot be
    // committed, nothing of it is stored and the whole list stays with the caller.
    AddResult addFiles(QList<File> &files);
    PendingResult pending(int max, int job);
    // Files not done (status other than 3).
    CountResult recount();
    // Every file of the job, whatever its status.
    CountResult countAll();
    UpdateResult setAllStatus();
    UpdateResult setStatusAndPath(QList<File> &files, int status);
    UpdateResult setStatusAndAttempts(int id, int attempts, int status);
    Error setStatus(const File &file);
    Error removeFile();
    // While the file list is written: no waiting for the disk at each
    // commit on this connection (a job cut short then is never started).
    void writeWithoutSync();

protected:
    Error initialize() override;

private:
    bool usable() const;
};

Q_DECLARE_METATYPE(DownloadJobDatabase::File)

// The committer's state: the job's description (whose total grows with every
// stored file), its database and the files waiting to be stored.
struct DownloadJobCommit
{
    explicit DownloadJobCommit(const DownloadJobDescription &description) : description(description) {}
    DownloadJobDescription description;
    DownloadJobDatabase database;
    QList<DownloadJobDatabase::File> waiting;
};

// Writes the file list of a new job while the download wizard reads the
// service's listing; lives on a thread of its own.
class DownloadJobComitter : public QObject
{
    Q_OBJECT

public:
    explicit DownloadJobComitter(DownloadJobCommit *commit, QObject *parent = nullptr);
    ~DownloadJobComitter() override;

    // The description with the total of what was stored so far.
    DownloadJobDescription description() const;

public slots:
    void add(QList<DownloadJobDatabase::File> files);
    void stop(bool keep);

signals:
    void failure(Error err);
    void finished();

private:
    Error commit();
    DownloadJobCommit *m_commit = nullptr;
    DownloadJobDescription m_last;
};
