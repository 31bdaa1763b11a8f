#pragma once

#include "abstractmanagerworker.h"
#include "count.h"
#include "downloadjobdatabase.h"
#include "downloadtypes.h"
#include "error.h"
#include "jobdatabase.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>

#include <memory>

// Works off the download jobs on a thread of its own: keeps jobs.db,
// activates jobs, hands their files in batches of at most 10 to the download
// manager, accounts every result, sends failed files out again up to the
// attempt limit, creates empty files itself and ends finished jobs.
class JobmanagerWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    static constexpr int BatchSize = 10;
    static constexpr int RetryDelaySeconds = 30;
    static constexpr int MaxAttempts = 4;

    struct ActiveJob
    {
        Count total;
        Count pushed;
        Count completed;
        Count assumedOk;
        Count errors;
        int id = 0;
        DownloadJobDescription description;
        std::shared_ptr<DownloadJobDatabase> database;
    };
    struct JobError
    {
        qint64 time = 0;
        Error error;
        DownloadJobDatabase::File file;
    };

    explicit JobmanagerWorker(const QString &databaseFolder, QObject *owner = nullptr);
    ~JobmanagerWorker() override;

    void queueJob(const DownloadJobDescription &description);
    void resume();
    void stopAll();
    void abortJob(int id);
    void addResult(const Error &error, const DownloadJobDatabase::File &file);

    QString jobListPath() const { return m_jobListPath; }

    // Checks a relative path of a job's file list and joins it below the
    // destination. Refused: empty, absolute, "." or ".." parts, backslashes,
    // control characters, and any existing part of the result that is a link
    // or resolves outside the destination.
    static Error localPathFor(const QString &destination, const QString &relative, QString *local);
    // Whether an existing local path (for instance one stored earlier) still
    // lies inside the destination without passing through a link.
    static Error checkInside(const QString &destination, const QString &local);

signals:
    void updated_queue(int id, CountPair total);
    void startedQueue(int id, DownloadJobDescription desc, CountPair total);
    void activated(bool active);
    void completed_job(int id, Count completed, Count errors, DownloadJobDescription desc);
    void download(QList<DownloadJobDatabase::File> *files);
    void failure(Error err);

protected:
    void doWork() override;
    bool isFinished() override;
    void onThreadEnd() override;

private:
    bool openJobList();
    void applyRunQueue();
    void resetAllJobs();
    void applyAborts();
    void storeNewJobs();
    void accountResults();
    void activateJobs();
    void pushNextBatch();
    void addBack(const std::shared_ptr<ActiveJob> &job);
    void endJobs();
    void testCompletion(const std::shared_ptr<ActiveJob> &job);
    void retryLater(int id);
    QString statusText(const ActiveJob &job) const;
    void closeAll();
    bool createEmpty(const std::shared_ptr<ActiveJob> &job, DownloadJobDatabase::File &file);
    void giveUp(const std::shared_ptr<ActiveJob> &job, DownloadJobDatabase::File &file, const Error &why);

    QString m_databaseFolder;
    QString m_jobListPath;
    JobDatabase *m_jobList = nullptr;
    QList<QPair<Error, DownloadJobDatabase::File>> m_results;
    QMap<int, QList<std::shared_ptr<JobError>>> m_errors;
    QMap<int, QMap<int, std::shared_ptr<JobError>>> m_addedBack;
    QMap<int, std::shared_ptr<ActiveJob>> m_active;
    QList<int> m_activationQueue;
    QSet<int> m_recount;
    QList<std::shared_ptr<ActiveJob>> m_ready;
    QList<int> m_completionQueue;
    QList<bool> m_runQueue;
    QList<int> m_abortQueue;
    QSet<int> m_aborted;
    bool m_isActive = false;
    QList<DownloadJobDescription> m_newJobs;
    // Jobs whose activation failed for a reason that may pass: job id -> when to try again.
    QMap<int, qint64> m_retries;
    int m_lastPushed = -1;
};

// Deletes a job's database file (closed first); the free form of DownloadJobDatabase::removeFile.
Error removeFile(DownloadJobDatabase &database);
