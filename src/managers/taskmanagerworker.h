#pragma once

// The task manager's worker: runs the task lists that the service sends, one
// task at a time, on a thread of its own.

#include "abstractmanagerworker.h"
#include "abstracetask.h"
#include "error.h"

#include <QHash>
#include <QPair>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

using ReuploadPairs = std::vector<QPair<QString, QString>>;

class TaskManagerWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    struct TaskList
    {
        Error error;
        std::vector<QString> kinds;
    };
    struct ChecksumList
    {
        Error error;
        std::vector<QString> checksums;
    };

    TaskManagerWorker(QString appFolder, QObject *owner = nullptr);
    ~TaskManagerWorker() override;

    // Entry operations (any thread): append under the work mutex.
    void addTaskList(std::vector<QString> kinds, Error error);
    void addReuploadList(std::vector<QString> checksums, Error error);

    // For tests and diagnostics.
    int runningCount() const;
    int waitingTaskLists() const;

signals:
    void get_tasks();
    void get_reupload_checksums();
    void reupload_please(bool sync, ReuploadPairs files);

public slots:
    void processFinished();

protected:
    void doWork() override;
    bool isFinished() override;
    void onFinishing() override;
    void onStop() override;

private:
    void run_next_task(); // with the work mutex held
    void abandonTasks();
    bool cancelled() const;

    QString appFolder;
    std::vector<TaskList> taskLists;
    std::vector<ChecksumList> reuploadLists;
    QHash<int, std::shared_ptr<abstracetask>> running;
    std::vector<std::shared_ptr<abstracetask>> finishedTasks; // worker thread only
    std::atomic<bool> m_stopping{false};
};

Q_DECLARE_METATYPE(ReuploadPairs)
