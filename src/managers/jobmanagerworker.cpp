/*
 * Works download jobs off in small steps. Calls from outside append to queues under workMutex(),
 * and doWork() takes these up under the same mutex. A job is stored in the job list, activated by
 * opening its own file database, pushed batch by batch through download(), and ended when its
 * files are completed or given up. Results come back through addResult(); failed files wait in
 * m_errors until addBack() sends them again. The databases outlast a stop, so a later start can
 * reset the listed jobs and count what is left.
 */
#include "jobmanagerworker.h"

#include "filesystem.h"
#include "logging.h"
#include "utils.h"
#include "yftptypes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("JMW");
    return l;
}

// One pass of replace() is not enough for longer runs of slashes: "a///b" becomes "a//b" and then
// "a/b".
QString cleanSlashes(QString path)
{
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    return path;
}

// Compares with a closing slash, so that "/data/ab" does not pass as lying below "/data/a". A root
// does not count as below itself.
bool below(const QString &root, const QString &path)
{
    const QString r = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(r);
}

} // namespace

// The connection is closed first, because some platforms refuse to delete a file that is still
// open.
Error removeFile(DownloadJobDatabase &database)
{
    database.close(false);
    return database.removeFile();
}

JobmanagerWorker::JobmanagerWorker(const QString &databaseFolder, QObject *owner)
    : AbstractManagerWorker(owner, QStringLiteral("JobWorker")),
      m_databaseFolder(cleanSlashes(databaseFolder)),
      m_jobListPath(cleanSlashes(databaseFolder + QStringLiteral("/jobs.db")))
{
    register_download_meta_types();
}

// The stop has to come first, since the lines after it close the databases without taking
// workMutex(). If onThreadEnd() has already run, m_jobList is null and is not deleted twice.
JobmanagerWorker::~JobmanagerWorker()
{
    stopBeforeDestruction();
    closeAll();
    if (m_jobList) {
        m_jobList->close(false);
        delete m_jobList;
    }
}

// Setting m_jobList to null lets openJobList() open it afresh if work starts again.
void JobmanagerWorker::onThreadEnd()
{
    QMutexLocker lock(workMutex());
    closeAll();
    if (m_jobList) {
        m_jobList->close(false);
        delete m_jobList;
        m_jobList = nullptr;
    }
}

// Like the calls below it up to addResult(), this fills a queue and returns; the databases are
// left to the worker's steps. A caller can still be held up for as long as a running doWork()
// keeps the mutex.
void JobmanagerWorker::queueJob(const DownloadJobDescription &description)
{
    QMutexLocker lock(workMutex());
    m_newJobs.append(description);
}

void JobmanagerWorker::resume()
{
    QMutexLocker lock(workMutex());
    m_runQueue.append(true);
}

void JobmanagerWorker::stopAll()
{
    QMutexLocker lock(workMutex());
    m_runQueue.append(false);
}

void JobmanagerWorker::abortJob(int id)
{
    QMutexLocker lock(workMutex());
    m_abortQueue.append(id);
}

void JobmanagerWorker::addResult(const Error &error, const DownloadJobDatabase::File &file)
{
    QMutexLocker lock(workMutex());
    m_results.append({error, file});
}

// Runs the two steps of doWork() that settle files already sent, so nothing is activated or pushed
// here. While the job list is closed, results stay in their queue.
bool JobmanagerWorker::isFinished()
{
    QMutexLocker lock(workMutex());
    // The downloads' results that came in go into their jobs, and the jobs
    // they complete end. A job still under way cannot end while the
    // downloads are stopped: it stays in its database for the next start.
    if (m_jobList && m_jobList->isOpen()) {
        accountResults();
        endJobs();
    }
    return true;
}

// Joins the two paths, for example "/r" and "a/b.txt" to "/r/a/b.txt". The text is checked before
// the disk is looked at, and *local is written after the last check, so it is unchanged when an
// error is returned.
Error JobmanagerWorker::localPathFor(const QString &destination, const QString &relative, QString *local)
{
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return Error(Error::InvalidRequest, QStringLiteral("Not a relative path: %1").arg(relative));
    const Error checked = Yftp::checkRelativeServicePath(relative);
    if (checked.isError())
        return checked;
    const QString joined = cleanSlashes(destination + QLatin1Char('/') + relative);
    const Error inside = checkInside(destination, joined);
    if (inside.isError())
        return inside;
    *local = joined;
    return Error();
}

// Cleaning both paths first resolves "..": below "/r", the path "/r/../x" becomes "/x" and is
// refused. The walk then looks at the parts one after the other, so "/r/a/b" is checked as "/r/a"
// and as "/r/a/b".
Error JobmanagerWorker::checkInside(const QString &destination, const QString &local)
{
    const Error refused(Error::PermissionDenied, QStringLiteral("%1 lies outside the download folder %2").arg(local, destination));
    if (destination.isEmpty() || !QDir::isAbsolutePath(destination))
        return Error(Error::InvalidRequest, QStringLiteral("No download folder"));
    const QString root = QDir::cleanPath(destination);
    const QString path = QDir::cleanPath(local);
    if (!below(root, path))
        return refused;
    // Every part below the destination that exists already must be a plain
    // folder (or, for the last one, a plain file): a link could lead out.
    const QString rootReal = QFileInfo(root).exists() ? QFileInfo(root).canonicalFilePath() : root;
    const QStringList parts = path.mid(root.size() + 1).split(QLatin1Char('/'));
    QString current = root;
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        const QFileInfo info(current);
        // Has to be asked before exists(), which follows a link and returns false if its target is
        // missing. Such a link would otherwise end the walk as if nothing were there.
        if (info.isSymLink())
            return refused;
        // Nothing can exist below a part that does not exist, so the rest needs no look.
        if (!info.exists())
            break;
        // The destination itself may be reached through a link, so real path is compared with real
        // path.
        if (!below(rootReal, info.canonicalFilePath()))
            return refused;
    }
    return Error();
}

// Without an open job list the queues stay filled for the next call. The order lets one pass carry
// a job forward: aborts are known before results and activation, new jobs are stored before
// activation, and jobs that become complete while pushing end in the same pass. The mutex is held
// throughout, also while signals are emitted.
void JobmanagerWorker::doWork()
{
    QMutexLocker lock(workMutex());
    if (!openJobList())
        return;
    applyRunQueue();
    applyAborts();
    storeNewJobs();
    accountResults();
    activateJobs();
    pushNextBatch();
    endJobs();
}

// A failed open leaves m_jobList null, so the next step tries again from the start.
bool JobmanagerWorker::openJobList()
{
    if (m_jobList && m_jobList->isOpen())
        return true;
    const QString jobsFolder = m_databaseFolder + QStringLiteral("/jobs");
    if (!FileSystem::Exists(jobsFolder) && !FileSystem::MakePath(jobsFolder))
        YLOG_WARN(logger(), "unable to prepare appdir");
    delete m_jobList;
    m_jobList = new JobDatabase(QStringLiteral("JobDatabase"), m_jobListPath);
    const Error err = m_jobList->open();
    if (err.isError()) {
        YLOG_WARN(logger(), "unable to open database %1", err.message());
        emit failure(err);
        delete m_jobList;
        m_jobList = nullptr;
        return false;
    }
    return true;
}

// Forgets the active jobs with their retries, but leaves the queues for activation, completion and
// aborts alone. A job whose file list was gone has no database to close. Callers hold workMutex()
// or have stopped the work before.
void JobmanagerWorker::closeAll()
{
    for (const auto &job : qAsConst(m_active)) {
        if (job->database)
            job->database->close(false);
    }
    m_active.clear();
    m_ready.clear();
    m_errors.clear();
    m_addedBack.clear();
    m_retries.clear();
}

void JobmanagerWorker::applyRunQueue()
{
    while (!m_runQueue.isEmpty()) {
        const bool run = m_runQueue.first();
        if (run == m_isActive)
            return;
        m_runQueue.removeFirst();
        if (run) {
            resetAllJobs();
            m_isActive = true;
            emit activated(true);
        } else {
            if (!m_active.isEmpty())
                YLOG_TRACE(logger(), "Clearing %1 jobs", m_active.size());
            // Nothing has to be saved here: the jobs are still in the job list, and the next start
            // queues them again from there.
            closeAll();
            m_activationQueue.clear();
            m_completionQueue.clear();
            m_isActive = false;
            emit activated(false);
        }
    }
}

void JobmanagerWorker::resetAllJobs()
{
    // The ids are enough, because activateJobs() reads each row again. The mark in m_recount tells
    // it to reset the files before counting.
    const JobDatabase::ListResult listed = m_jobList->list();
    if (listed.error.isError()) {
        YLOG_WARN(logger(), "unable to reset database %1", listed.error.message());
        emit failure(listed.error);
        return;
    }
    // Each job is reset (every file not done back to waiting) and counted
    // again when it is activated, where a failure can be retried.
    for (const JobDatabase::Job &job : listed.jobs) {
        if (!m_activationQueue.contains(job.id))
            m_activationQueue.append(job.id);
        m_recount.insert(job.id);
    }
}

// An active job goes straight to the completion queue. Another one is remembered in m_aborted
// until activateJobs() opens it and sends it the same way, since endJobs() deals with active jobs
// and deletes the file list through their database. Dropping the failed files leaves addBack()
// nothing to send.
void JobmanagerWorker::applyAborts()
{
    while (!m_abortQueue.isEmpty()) {
        const int id = m_abortQueue.takeFirst();
        m_aborted.insert(id);
        if (m_active.contains(id))
            m_completionQueue.append(id);
        m_addedBack.remove(id);
        m_errors.remove(id);
    }
}

// The row is written first, because activation finds the job by its id. A new job gets no mark in
// m_recount, so its files are not reset. A description that cannot be stored is reported and
// dropped.
void JobmanagerWorker::storeNewJobs()
{
    while (!m_newJobs.isEmpty()) {
        JobDatabase::Job job;
        job.description = m_newJobs.takeFirst();
        job.status = 0;
        const Error err = m_jobList->add(job);
        if (err.isError()) {
            YLOG_WARN(logger(), "Error adding job to database %1", err.message());
            emit failure(err);
            continue;
        }
        if (job.id < 1) {
            YLOG_WARN(logger(), "Invalid id for job after add %1", job.id);
            continue;
        }
        m_activationQueue.append(job.id);
    }
}

// Books each result in the job's database and then in its counts. Results for aborted or inactive
// jobs are discarded; the unfinished files of a stopped job are reset when it is activated again.
void JobmanagerWorker::accountResults()
{
    while (!m_results.isEmpty()) {
        const QPair<Error, DownloadJobDatabase::File> result = m_results.takeFirst();
        const Error &error = result.first;
        DownloadJobDatabase::File file = result.second;
        int attempt = file.attempts + 1;
        const auto job = m_active.value(file.job);
        if (m_aborted.contains(file.job) || !job)
            continue;
        bool retried = false;
        // A result from the bus brings no attempt count with it. For a file that was sent again
        // the count is kept in m_addedBack: with 2 stored there, this result belongs to attempt 3.
        // The entry is used up here.
        auto &back = m_addedBack[file.job];
        if (back.contains(file.id)) {
            attempt = back.value(file.id)->file.attempts + 1;
            back.remove(file.id);
            retried = true;
        }
        if (!error.isError()) {
            const auto r = job->database->setStatusAndAttempts(file.id, attempt, DownloadJobDatabase::Done);
            if (r.error.isError())
                YLOG_WARN(logger(), "Unable to update after succcess [%1] %2 : %3", file.id, file.localpath, r.error.message());
            job->completed += Count(1, file.bytes);
        } else {
            const auto r = job->database->setStatusAndAttempts(file.id, attempt, DownloadJobDatabase::Failed);
            if (r.error.isError())
                YLOG_WARN(logger(), "Unable to update after error [%1] %2 : %3", file.id, file.localpath, r.error.message());
            if (error.code() == Error::AuthenticationError) {
                emit failure(error);
            } else if (retried && attempt > MaxAttempts) {
                // addBack() marks a file as on its last try when its attempts have reached
                // MaxAttempts. If that try fails too, attempt is MaxAttempts + 1 and the file is
                // given up. It then counts as settled, so the job can end without it.
                job->errors += Count(1, file.bytes);
                YLOG_WARN(logger(), "Download error - giving up [%1] attempt: %2  path: %3  error: %4", file.id, attempt,
                          file.localpath, error.message());
            } else {
                YLOG_WARN(logger(), "Download error [%1] attempt: %2  path: %3  error: %4", file.id, attempt,
                          file.localpath, error.message());
                // The retry is kept in memory, and its delay runs from this moment. A stop
                // discards it, but the file is then reset with the rest of its job.
                auto e = std::make_shared<JobError>();
                e->time = current_time_s();
                e->error = error;
                e->file = file;
                e->file.attempts = attempt;
                m_errors[file.job].append(e);
            }
        }
        testCompletion(job);
        emit updated_queue(job->id, CountPair(job->completed, job->total));
    }
}

// With 10 files pushed, 8 completed and 2 given up, the sum reaches the total and the job can end.
// Files waiting for a retry are in neither count and so keep the job open.
void JobmanagerWorker::testCompletion(const std::shared_ptr<ActiveJob> &job)
{
    if (job->pushed == job->total
        && (job->completed == job->total || job->completed + job->errors == job->total)
        && !m_completionQueue.contains(job->id))
        m_completionQueue.append(job->id);
}

// There is one entry per job, so another failure replaces the old time.
void JobmanagerWorker::retryLater(int id)
{
    m_retries[id] = current_time_s() + RetryDelaySeconds;
}

// Puts due retries back into the queue, then turns queued ids into active jobs: read the row, open
// the file database, reset it if marked, count, announce. A job whose database fails on the way
// stays out of m_active and is tried again after the delay.
void JobmanagerWorker::activateJobs()
{
    if (!m_isActive)
        return;
    const qint64 now = current_time_s();
    for (auto it = m_retries.begin(); it != m_retries.end();) {
        if (it.value() <= now) {
            if (!m_activationQueue.contains(it.key()))
                m_activationQueue.append(it.key());
            it = m_retries.erase(it);
        } else {
            ++it;
        }
    }
    while (!m_activationQueue.isEmpty()) {
        const int id = m_activationQueue.takeFirst();
        // Replacing a job that is already active would lose its counts and open its database a
        // second time.
        if (m_active.contains(id))
            continue;
        const JobDatabase::Job row = m_jobList->find(id);
        if (row.id <= 0) {
            YLOG_ERROR(logger(), "Invalid job returned from database %1", id);
            continue;
        }
        auto job = std::make_shared<ActiveJob>();
        job->id = id;
        job->description = row.description;
        job->total = row.description.total;
        const QString dbPath = row.description.databasepath;
        if (!FileSystem::Exists(dbPath)) {
            // The file list is gone: what is left of the job cannot be known
            // any more, so nothing of it is reported as restored.
            YLOG_WARN(logger(), "File list of job %1 is gone: %2", id, dbPath);
            // Setting pushed and errors to the total makes the whole job count as failed. The
            // database pointer stays null, which closeAll() and endJobs() check for.
            job->pushed = job->total;
            job->errors = job->total;
            m_active.insert(id, job);
            m_recount.remove(id);
            m_completionQueue.append(id);
            continue;
        }
        // Qt finds connections by name across the whole process. The id keeps two jobs with the
        // same name apart, as in "a.db#7" and "a.db#8".
        job->database = std::make_shared<DownloadJobDatabase>(
            QStringLiteral("%1#%2").arg(row.description.name).arg(id), dbPath);
        const Error opened = job->database->open();
        if (opened.isError()) {
            YLOG_WARN(logger(), "Unable to open database for queue. Retrying later : %1 : %2 : %3", opened.message(),
                      row.description.name, dbPath);
            emit failure(opened);
            retryLater(id);
            continue;
        }
        // The mark is removed after the recount below has succeeded, so a job that fails in
        // between is reset again on its next try.
        if (m_recount.contains(id)) {
            const auto reset = job->database->setAllStatus();
            if (reset.error.isError()) {
                YLOG_WARN(logger(), "Unable to update database %1", dbPath);
                job->database->close(false);
                retryLater(id);
                continue;
            }
            YLOG_TRACE(logger(), "Reset %1 files for queue %2 @ %3", reset.rows, id, dbPath);
        }
        // The total is what the file list really holds: files the committer
        // refused (duplicates) are not waited for.
        const auto all = job->database->countAll();
        if (all.error.isError()) {
            YLOG_WARN(logger(), "Unable to count %1", all.error.message());
            job->database->close(false);
            retryLater(id);
            continue;
        }
        job->total = all.count;
        if (m_recount.contains(id)) {
            YLOG_TRACE(logger(), "Job needs recount %1", statusText(*job));
            const auto left = job->database->recount();
            if (left.error.isError()) {
                YLOG_WARN(logger(), "Unable to recount %1", left.error.message());
                job->database->close(false);
                retryLater(id);
                continue;
            }
            m_recount.remove(id);
            // What is not left over was finished in an earlier run: of 100 files with 30 left, 70
            // start as pushed, completed and assumed ok.
            job->pushed = job->total - left.count;
            job->completed = job->pushed;
            job->assumedOk = job->pushed;
        }
        m_active.insert(id, job);
        // A job with nothing left can end at once. An aborted job is activated all the same,
        // because endJobs() needs its database object to delete the file list.
        if (job->completed == job->total || m_aborted.contains(id))
            m_completionQueue.append(id);
        YLOG_TRACE(logger(), "Added to active queue startedat: %1  total: %2", job->assumedOk.toString(), job->total.toString());
        emit startedQueue(id, job->description, CountPair(job->assumedOk, job->total));
    }
}

// Books the file in job->errors and not in m_errors, so it is not tried again. The caller counts
// it as pushed together with its batch.
void JobmanagerWorker::giveUp(const std::shared_ptr<ActiveJob> &job, DownloadJobDatabase::File &file, const Error &why)
{
    YLOG_WARN(logger(), "Refused file [%1] %2: %3", file.id, file.relativeuri, why.message());
    job->database->setStatusAndAttempts(file.id, file.attempts, DownloadJobDatabase::Failed);
    job->errors += Count(1, file.bytes);
}

// Returns false if the file could not be made, and the caller then sends it out like a file with
// content. A modified time that cannot be set is logged and does not fail the file.
bool JobmanagerWorker::createEmpty(const std::shared_ptr<ActiveJob> &job, DownloadJobDatabase::File &file)
{
    // Folders and file are reached from the destination without following a
    // link, so a folder swapped for one meanwhile fails the file.
    const std::shared_ptr<yfs::FileSystem> fs = FileSystem::Backend();
    const QString &root = job->description.path;
    // Cuts off the file name: "/r/a/x.txt" gives "/r/a".
    const QString folder = file.localpath.section(QLatin1Char('/'), 0, -2);
    Error failed = folder.isEmpty() ? Error() : fs->makePathBelow(root, folder);
    // An empty file of the restore is empty on disk, whatever was there before.
    std::unique_ptr<yfs::File> out;
    if (!failed.isError())
        out = fs->openBelow(root, file.localpath, yfs::Write | yfs::Create | yfs::Truncate, &failed);
    if (!out) {
        YLOG_WARN(logger(), "Unable to create zero byte file %1: %2", file.localpath, failed.message());
        return false;
    }
    if (out->setModified(file.modified).isError())
        YLOG_WARN(logger(), "Unable to set modified date for zero byte file %1", file.localpath);
    out->close();
    return true;
}

// Picks one job and sends its next batch or, once everything has been pushed, its failed files.
// Within a batch, refused files go to giveUp(), empty ones are created on the spot, and the others
// leave with download().
void JobmanagerWorker::pushNextBatch()
{
    if (!m_isActive || m_active.isEmpty())
        return;
    // One job per step, taken in turn, so that a job that waits for its
    // results or for retries does not hold back the jobs after it.
    std::shared_ptr<ActiveJob> chosen;
    // The search starts behind the job served last and wraps around: with jobs 3, 5 and 9 and 5
    // served last, the order is 9, 3, 5.
    auto it = m_active.upperBound(m_lastPushed);
    for (int n = 0; n < m_active.size(); ++n, ++it) {
        if (it == m_active.end())
            it = m_active.begin();
        const auto &job = it.value();
        if (m_aborted.contains(job->id) || m_completionQueue.contains(job->id))
            continue;
        if (job->pushed != job->total || !m_errors.value(job->id).isEmpty()) {
            chosen = job;
            break;
        }
    }
    if (!chosen)
        return;
    m_lastPushed = chosen->id;
    if (chosen->pushed.files < chosen->total.files
        || (chosen->pushed.files == chosen->total.files && chosen->pushed.bytes < chosen->total.bytes))
        m_ready.append(chosen);
    else if (m_errors.contains(chosen->id))
        addBack(chosen);

    while (!m_ready.isEmpty()) {
        const auto job = m_ready.takeFirst();
        DownloadJobDatabase::PendingResult pending = job->database->pending(BatchSize, job->id);
        // Ownership goes with the pointer through download() to the message that Jobmanager
        // publishes. The signal may therefore have just one receiver that takes the list.
        auto *list = new QList<DownloadJobDatabase::File>();
        bool announce = false;
        for (DownloadJobDatabase::File &file : pending.files) {
            file.destination = job->description.path;
            // A file with a stored local path is checked again, because the folders on disk may
            // have changed since it was set.
            const Error placed = file.localpath.isEmpty()
                                     ? localPathFor(job->description.path, file.relativeuri, &file.localpath)
                                     : checkInside(job->description.path, file.localpath);
            if (placed.isError()) {
                giveUp(job, file, placed);
                announce = true;
                continue;
            }
            // An empty file needs no download. It is also added to assumedOk, so that the start
            // announced below includes it. If it cannot be created, it stays in the batch.
            if (file.bytes == 0) {
                if (createEmpty(job, file)) {
                    job->completed += Count(1, 0);
                    job->assumedOk += Count(1, 0);
                    file.status = DownloadJobDatabase::Done;
                    const Error err = job->database->setStatus(file);
                    if (err.isError())
                        YLOG_WARN(logger(), "Unable to update database after zero byte fiel %1", err.message());
                    else
                        YLOG_TRACE(logger(), "Zero byte complete %1", file.localpath);
                    announce = true;
                    continue;
                }
                announce = true;
            }
            list->append(file);
        }
        if (announce) {
            YLOG_TRACE(logger(), "Updating queue stats. Assumedok: %1  total: %2", job->assumedOk.toString(), job->total.toString());
            emit startedQueue(job->id, job->description, CountPair(job->assumedOk, job->total));
        }
        // Must come before the emit, which gives the list away.
        const auto updated = job->database->setStatusAndPath(*list, DownloadJobDatabase::Pushed);
        if (updated.error.isError())
            YLOG_WARN(logger(), "Error updating state err: %1 count: %2", updated.error.message(), updated.failures);
        YLOG_TRACE(logger(), "pushed %1 (%2)", statusText(*job), pending.count.toString());
        // Counts the batch as it was read, including refused and empty files that are not in the
        // list. Without them pushed could not reach the total, and the job would stay open.
        job->pushed += pending.count;
        if (pending.files.isEmpty() && job->pushed != job->total) {
            // Nothing waits in the file list any more: the rest was refused or lost.
            YLOG_WARN(logger(), "Nothing left to push for job %1; counting again", job->id);
            // If files are still waiting or the count fails, pushed stays as it is and a later
            // step asks again.
            const auto left = job->database->recount();
            if (!left.error.isError() && left.count.files == 0)
                job->pushed = job->total;
        }
        // A batch may hold nothing but refused and empty files. No result would come back for it,
        // so completion is tested here too.
        testCompletion(job);
        emit download(list);
    }
}

// Waits until the files of the job have had an outcome. With 10 files, 7 completed, 1 given up and
// 2 failed, the sum is 10 and retries may go out; with one result still missing it is 9 and
// nothing is sent.
void JobmanagerWorker::addBack(const std::shared_ptr<ActiveJob> &job)
{
    QList<std::shared_ptr<JobError>> &errors = m_errors[job->id];
    if (errors.size() + job->completed.files + job->errors.files < job->total.files)
        return;
    auto *list = new QList<DownloadJobDatabase::File>();
    Count done = job->total;
    const qint64 now = current_time_s();
    for (int i = 0; i < errors.size();) {
        const auto e = errors.at(i);
        // The delay runs from each file's own failure. The index advances here but not after
        // removeAt(), where the next entry moves into the same place.
        if (e->time + RetryDelaySeconds >= now) {
            ++i;
            continue;
        }
        YLOG_WARN(logger(), "Adding back [%1] attempt: %2  path: %3  error: %4", e->file.id, e->file.attempts,
                  e->file.localpath, e->error.message());
        // accountResults() looks here for the attempt count when the result of this retry comes
        // in.
        m_addedBack[job->id].insert(e->file.id, e);
        DownloadJobDatabase::File file = e->file;
        file.destination = job->description.path;
        if (file.attempts >= MaxAttempts)
            file.lastTry = true;
        // Starts from the total and takes off what goes out again: with 10 files and 2 added back,
        // 8 are announced as done.
        done = done - Count(1, file.bytes);
        list->append(file);
        errors.removeAt(i);
    }
    // errors refers to the entry in m_errors, so it must not be used once that entry is removed.
    if (errors.isEmpty())
        m_errors.remove(job->id);
    if (list->isEmpty()) {
        delete list;
        return;
    }
    emit startedQueue(job->id, job->description, CountPair(done, job->total));
    emit download(list);
}

// Deletes the file list first and the row only after that has worked. If the file stays, so does
// the row, and the next start takes the job up again; a row left without its file is ended by
// activateJobs(). Either way the job leaves memory and completed_job() is emitted.
void JobmanagerWorker::endJobs()
{
    while (!m_completionQueue.isEmpty()) {
        const int id = m_completionQueue.takeFirst();
        // An id can be queued twice, for instance by two aborts. The second time the job is no
        // longer active and is skipped.
        const auto job = m_active.value(id);
        if (!job)
            continue;
        YLOG_INFO(logger(), "Completed job %1", statusText(*job));
        Error removed;
        if (job->database)
            removed = removeFile(*job->database);
        if (removed.isError()) {
            YLOG_WARN(logger(), "unable to remove %1", removed.message());
        } else if (m_jobList->remove(id).isError()) {
            YLOG_WARN(logger(), "unable to clear job after update %1", statusText(*job));
        }
        m_active.remove(id);
        m_errors.remove(id);
        m_addedBack.remove(id);
        emit completed_job(id, job->completed, job->errors, job->description);
    }
}

// While files are still to be pushed, the text shows how many: 10 in total and 4 pushed give 6 not
// queued. After that it shows the open results: 6 completed and 1 given up leave 3 remaining.
QString JobmanagerWorker::statusText(const ActiveJob &job) const
{
    const bool allPushed = job.pushed == job.total;
    const Count shown = allPushed ? job.total - (job.completed + job.errors) : job.total - job.pushed;
    QString text = QString::fromLatin1(allPushed ? "job: %1  remaining: %2  completed: %3  total: %4"
                                                : "job: %1  notqueued: %2  completed: %3  total: %4")
                       .arg(job.id)
                       .arg(shown.toString(), job.completed.toString(), job.total.toString());
    if (job.errors.files > 0)
        text += QStringLiteral("  errors: %1").arg(job.errors.toString());
    return text;
}
