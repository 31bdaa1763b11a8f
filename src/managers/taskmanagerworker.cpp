/*
 * Runs maintenance tasks one at a time on the worker thread. Entry calls queue lists under the
 * work mutex; doWork() turns a task list into a re-upload task, starts it, and feeds it a checksum
 * list on a later step. The finished callback puts the task in finishedTasks, and
 * processFinished() takes it out of running and sends its hits on by signal. Stopping drops
 * unfinished tasks without passing on their results.
 */
#include "taskmanagerworker.h"

#include "logging.h"
#include "reuploadtask.h"

#include <QMutexLocker>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TMW");
    return l;
}

} // namespace

TaskManagerWorker::TaskManagerWorker(QString folder, QObject *owner)
    : AbstractManagerWorker(owner, QStringLiteral("TaskManagerWorker"))
    , appFolder(std::move(folder))
{
    // Queued signals look argument types up by name, so both spellings are registered.
    qRegisterMetaType<ReuploadPairs>("std::vector<QPair<QString,QString>>");
    qRegisterMetaType<ReuploadPairs>("ReuploadPairs");
}

TaskManagerWorker::~TaskManagerWorker()
{
    // The thread has to end while this class's overrides and members still exist; in the base
    // destructor it would be too late.
    stopBeforeDestruction();
}

void TaskManagerWorker::addTaskList(std::vector<QString> kinds, Error error)
{
    QMutexLocker lock(workMutex());
    taskLists.push_back({std::move(error), std::move(kinds)});
}

void TaskManagerWorker::addReuploadList(std::vector<QString> checksums, Error error)
{
    QMutexLocker lock(workMutex());
    reuploadLists.push_back({std::move(error), std::move(checksums)});
}

int TaskManagerWorker::runningCount() const
{
    QMutexLocker lock(workMutex());
    return running.size();
}

int TaskManagerWorker::waitingTaskLists() const
{
    QMutexLocker lock(workMutex());
    return int(taskLists.size());
}

bool TaskManagerWorker::cancelled() const
{
    return m_stopping.load() || isStopRequested() || isInterruptionRequested();
}

void TaskManagerWorker::doWork()
{
    // Copies of the shared pointers keep the tasks alive while they run outside the lock, even if
    // running loses them meanwhile.
    std::vector<std::shared_ptr<abstracetask>> tasks;
    std::shared_ptr<reuploadtask> checking;
    {
        QMutexLocker lock(workMutex());
        if (running.isEmpty()) {
            run_next_task();
        } else if (!reuploadLists.empty() && running.contains(reuploadtask::Key)) {
            auto task = std::static_pointer_cast<reuploadtask>(running.value(reuploadtask::Key));
            // A list that comes while the task reports waits for the next task.
            if (!task->checked()) {
                task->setError(reuploadLists.front().error);
                task->check(std::move(reuploadLists.front().checksums));
                // All waiting lists go, not just the one taken, since the task checks a single
                // list.
                reuploadLists.clear();
            }
        }
        for (const auto &task : running)
            tasks.push_back(task);
        if (running.contains(reuploadtask::Key))
            checking = std::static_pointer_cast<reuploadtask>(running.value(reuploadtask::Key));
    }
    for (const auto &task : tasks)
        task->start();
    // One chunk of look-ups per step, without the lock: entry operations never
    // wait for a long list.
    if (checking && checking->checking())
        checking->check_next();
    processFinished();
}

void TaskManagerWorker::run_next_task()
{
    if (taskLists.empty())
        return;
    // The newest list is taken first. Only its first kind counts, and a list with another kind or
    // none is used up without starting a task.
    TaskList list = std::move(taskLists.back());
    taskLists.pop_back();
    const QString kind = list.kinds.empty() ? QStringLiteral("Invalid") : list.kinds.front();
    if (kind != QLatin1String("UPLOAD_CHECKSUMS"))
        return;
    auto task = std::make_shared<reuploadtask>(appFolder + QStringLiteral("/db/sm.db"),
                                               appFolder + QStringLiteral("/db/dlsq.db"));
    // The task owns the callback below, so a shared pointer in it would form a cycle and the task
    // would never be freed.
    std::weak_ptr<abstracetask> weak = task;
    task->finished = [this, weak](Error err) {
        auto self = weak.lock();
        if (!self)
            return;
        self->setError(err);
        finishedTasks.push_back(self);
        // A task may end from a network reply, outside doWork(). The queued call gets it processed
        // then too, after the task's own code has left the stack.
        QMetaObject::invokeMethod(this, "processFinished", Qt::QueuedConnection);
    };
    task->cancelled = [this] { return cancelled(); };
    task->requestChecksums = [this] { emit get_reupload_checksums(); };
    running.insert(task->key, task);
}

void TaskManagerWorker::processFinished()
{
    while (!finishedTasks.empty()) {
        auto task = finishedTasks.back();
        finishedTasks.pop_back();
        {
            QMutexLocker lock(workMutex());
            // Compared by identity, not by key alone: after a stop the entry is gone, and another
            // task under the same key must stay.
            if (running.value(task->key) == task)
                running.remove(task->key);
        }
        if (task->key != reuploadtask::Key)
            continue;
        ReuploadPairs sync;
        ReuploadPairs backup;
        for (const auto &r : std::static_pointer_cast<reuploadtask>(task)->results) {
            if (r.kind == QLatin1String("sync"))
                sync.push_back({r.checksum, r.path});
            else
                backup.push_back({r.checksum, r.path});
        }
        if (!sync.empty())
            emit reupload_please(true, sync);
        if (!backup.empty())
            emit reupload_please(false, backup);
        YLOG_TRACE(logger(), "Completed reupload task");
    }
}

bool TaskManagerWorker::isFinished()
{
    QMutexLocker lock(workMutex());
    return running.isEmpty();
}

void TaskManagerWorker::abandonTasks()
{
    m_stopping = true;
    QHash<int, std::shared_ptr<abstracetask>> dropped;
    {
        QMutexLocker lock(workMutex());
        // Swapped out under the lock but released after it, so the tasks' destructors do not run
        // with the mutex held.
        dropped.swap(running);
    }
    finishedTasks.clear();
    if (!dropped.isEmpty())
        YLOG_DEBUG(logger(), "Stopping with %1 task(s) unfinished", dropped.size());
    // The tasks' connections close here, on the worker thread.
    dropped.clear();
}

void TaskManagerWorker::onFinishing()
{
    abandonTasks();
}

void TaskManagerWorker::onStop()
{
    abandonTasks();
}
