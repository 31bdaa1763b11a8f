/*
 * Orders scan tasks handed in by pointer and gives them out one at a time. append only parks a
 * task and marks the queue dirty; the next take sorts the parked tasks into lists by urgency and
 * type, removes repeats and covered scans, and then picks by priority. The queue owns a task from
 * append until take returns it, so dropped tasks are deleted here and the destructor frees what is
 * left. Nothing here takes a lock, so calls must not overlap.
 */
#include "scanmanagerworker.h"

#include "filesystem.h"
#include "logging.h"

#include <QMultiMap>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SMW");
    return l;
}

bool isScan(const ScanManagerWorker::ScanTask *task)
{
    return task->type == ScanManagerWorker::ScanMountpoint || task->type == ScanManagerWorker::ScanFolder;
}

} // namespace

ScanManagerWorker::TaskQueue::~TaskQueue()
{
    qDeleteAll(mountpointScans);
    qDeleteAll(folderScans);
    qDeleteAll(otherTasks);
    qDeleteAll(urgentTasks);
    qDeleteAll(incoming);
}

void ScanManagerWorker::TaskQueue::append(ScanTask *task)
{
    incoming.append(task);
    dirty = true;
}

// Parked tasks count too, so the size can fall by more than one across a single take, when that
// call deletes duplicates or vanished paths.
int ScanManagerWorker::TaskQueue::size() const
{
    return mountpointScans.size() + folderScans.size() + otherTasks.size() + urgentTasks.size() + incoming.size();
}

void ScanManagerWorker::TaskQueue::distribute()
{
    while (!incoming.isEmpty()) {
        ScanTask *task = incoming.takeFirst();
        // Urgency is tested before the type, so an urgent task stays in arrival order and skips
        // both the path check below and the removal of duplicates.
        if (task->urgent) {
            urgentTasks.append(task);
        } else if (task->type == ScanMountpoint) {
            if (task->path.isEmpty() || !FileSystem::Exists(task->path)) {
                YLOG_DEBUG(logger(), "Discarding scan since non exists : %1", task->path);
                delete task;
            } else {
                mountpointScans.append(task);
            }
        } else if (task->type == ScanFolder) {
            if (task->path.isEmpty() || !FileSystem::Exists(task->path))
                delete task;
            else
                folderScans.append(task);
        } else {
            otherTasks.append(task);
        }
    }
}

void ScanManagerWorker::TaskQueue::dropDuplicates(QList<ScanTask *> &list)
{
    // Grouped by mount point; per mount point the newest task of each path stays.
    QMap<int, QList<ScanTask *>> byMountpoint;
    for (ScanTask *task : list)
        byMountpoint[task->mountpointId].append(task);
    list.clear();
    for (auto it = byMountpoint.begin(); it != byMountpoint.end(); ++it) {
        QSet<QString> seen;
        QList<ScanTask *> kept;
        const QList<ScanTask *> &tasks = it.value();
        // Walking from the back meets the newest task of a path first, and prepend restores
        // arrival order. For the paths A, B, A the last A and B are kept, the first A is deleted,
        // and the result is B, A.
        for (int i = tasks.size() - 1; i >= 0; --i) {
            ScanTask *task = tasks.at(i);
            if (seen.contains(task->path)) {
                delete task;
                continue;
            }
            seen.insert(task->path);
            kept.prepend(task);
        }
        list.append(kept);
    }
}

void ScanManagerWorker::TaskQueue::coalesceMountpointScans(QList<ScanTask *> &list)
{
    QMap<int, QList<ScanTask *>> byMountpoint;
    for (ScanTask *task : list)
        byMountpoint[task->mountpointId].append(task);
    list.clear();
    for (auto it = byMountpoint.begin(); it != byMountpoint.end(); ++it) {
        QList<ScanTask *> tasks = it.value();
        // Sorting puts a path directly before the paths that begin with it, so one comparison with
        // the current scan is enough. From /srv, /home/ann and /home, the scans of /home and /srv
        // stay.
        std::stable_sort(tasks.begin(), tasks.end(),
                         [](const ScanTask *a, const ScanTask *b) { return a->path < b->path; });
        if (tasks.first()->path.isEmpty()) {
            for (int i = 1; i < tasks.size(); ++i)
                delete tasks.at(i);
            list.append(tasks.first());
            continue;
        }
        // A scan below (by plain prefix) a scan that stays is covered by it.
        ScanTask *current = tasks.first();
        for (int i = 1; i < tasks.size(); ++i) {
            ScanTask *task = tasks.at(i);
            if (task->path.startsWith(current->path)) {
                delete task;
                continue;
            }
            list.append(current);
            current = task;
        }
        // The last scan that stays has no successor to push it into the list, so it is added after
        // the loop.
        list.append(current);
    }
}

ScanManagerWorker::ScanTask *ScanManagerWorker::TaskQueue::take()
{
    // distribute has to run first because it fills the lists the other steps clean. Those steps go
    // over whole lists, so a new task also replaces an older one still waiting for the same path.
    if (dirty) {
        distribute();
        dropDuplicates(mountpointScans);
        dropDuplicates(folderScans);
        dropDuplicates(otherTasks);
        coalesceMountpointScans(mountpointScans);
        dirty = false;
    }
    for (;;) {
        ScanTask *task = nullptr;
        // The counter keeps mount point scans from starving: from 0, five other tasks go out and
        // the sixth pick is a mount point scan. Urgent picks are counted but still go first, so
        // the count can pass 5, hence the >= below.
        if (!urgentTasks.isEmpty()) {
            task = urgentTasks.takeFirst();
            ++picksSinceMountpointScan;
        } else if (picksSinceMountpointScan >= 5 && !mountpointScans.isEmpty()) {
            task = mountpointScans.takeFirst();
            picksSinceMountpointScan = 0;
        } else if (!otherTasks.isEmpty()) {
            task = otherTasks.takeFirst();
            ++picksSinceMountpointScan;
        } else if (!folderScans.isEmpty()) {
            task = folderScans.takeFirst();
            ++picksSinceMountpointScan;
        } else if (!mountpointScans.isEmpty()) {
            task = mountpointScans.takeFirst();
            picksSinceMountpointScan = 0;
        } else {
            return nullptr;
        }
        // A path may vanish while its task waits, and for an urgent scan this is the first check.
        // The loop then picks again, with the counter already changed by the dropped pick.
        if (isScan(task) && !FileSystem::Exists(task->path)) {
            delete task;
            continue;
        }
        return task;
    }
}
