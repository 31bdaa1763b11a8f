/*
 * Stores download jobs as rows of a table and defines the messages that tell other components
 * about them. A row holds a job's description and totals, while its files are kept in a database
 * of their own at databasepath. A message carries what its constructor fills in; the other fields
 * keep their defaults.
 */
#pragma once

#include "count.h"
#include "databasetemplate.h"
#include "downloadjobdatabase.h"
#include "downloadtypes.h"
#include "message.h"

#include <QList>
#include <memory>

// The list of download jobs (jobs.db).
class JobDatabase : public YDao::DatabaseTemplate
{
public:
    struct Job
    {
        int id = 0;
        DownloadJobDescription description;
        int status = 0;
    };
    struct ListResult
    {
        Error error;
        QList<Job> jobs;
    };

    JobDatabase(const QString &connectionName, const QString &path);

    // Writes the id of the new row into job.
    Error add(Job &job);
    ListResult list();
    Job find(int id);
    Error remove(int id);

protected:
    Error initialize() override;

private:
    bool usable() const;
};

// The bus payload of the job manager (envelope type 11).
class JobmanagerMessage : public MessageContent
{
public:
    enum Kind { Files = 1, Inactive = 2, Active = 3, Abort = 4, QueueStarted = 5 };

    explicit JobmanagerMessage(QList<DownloadJobDatabase::File> *files);
    JobmanagerMessage(int kind, int id);
    JobmanagerMessage(int jobId, const DownloadJobDescription &description, const CountPair &total);

    bool hasContent() const override { return true; }

    int id = -1;
    int kind = 0;
    int queue = -2;
    std::unique_ptr<CountPair> total;
    std::unique_ptr<DownloadJobDescription> description;
    // Deleted together with the message.
    std::unique_ptr<QList<DownloadJobDatabase::File>> files;
};
