/*
 * Runs the scanner's control loop. Public calls become ScanTask entries or pending lists under one
 * work mutex, and doWork() settles finished uploads and results before it starts at most one task
 * per tick. Loading a mount point queues a watch and a scan; watcher events, changed exclusions
 * and rescan requests add more scans. Unloading marks the mount point at once, so that its other
 * tasks are turned away, and leaves the real work to a queued task. The database is opened when
 * the thread starts, tried again from the tick if that failed, and closed when the thread ends.
 */
#include "scanmanagerworker.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"
#include "processexit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSequentialIterable>

#include <algorithm>
#include <atomic>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SMW");
    return l;
}

// The value in force for the whole process, atomic so that it can be read without the work mutex.
// The worker's own includeHidden holds the wanted value, and doWork() carries it over.
std::atomic<bool> g_includeHidden{false};

QString driveRootWithSlash(const QString &path)
{
    // On Windows a bare "C:" means the current directory of that drive, not its root, so it
    // becomes "C:/". A longer path such as "C:/data" comes back unchanged.
    if (path.size() == 2 && path.at(1) == QLatin1Char(':'))
        return path + QLatin1Char('/');
    return path;
}

} // namespace

bool scan_include_hidden()
{
    return g_includeHidden.load();
}

void set_scan_include_hidden(bool include)
{
    g_includeHidden.store(include);
}

void register_scanner_meta_types()
{
    // The initializer of a function-local static runs once, even with several threads, so each
    // constructor may call this. The names have to match the spelling in string-based connects,
    // scope included.
    static const bool done = [] {
        qRegisterMetaType<ScanManagerWorker::ScanResults>("ScanManagerWorker::ScanResults");
        qRegisterMetaType<Scan::ScanProgress>("Scan::ScanProgress");
        qRegisterMetaType<Scan::ScanType>("Scan::ScanType");
        qRegisterMetaType<ScanCounts::Counts>("ScanCounts::Counts");
        qRegisterMetaType<QList<int>>("QList<int>");
        qRegisterMetaType<ScanManagerMessage::ScanMountpointStatusReasons>(
            "ScanManagerMessage::ScanMountpointStatusReasons");
        qRegisterMetaType<ScanMessageFindingList>("ScanMessageFindingList");
        qRegisterMetaType<Scan::PathState>("Scan::PathState");
        qRegisterMetaType<Event>("Event");
        qRegisterMetaType<Error>("Error");
        yupl::register_meta_types();
        return true;
    }();
    Q_UNUSED(done)
}

// The database is only constructed here, with a callback that tells it whether a stop was
// requested; onThreadStart() opens it.
ScanManagerWorker::ScanManagerWorker(bool includeHidden, const QString &databasePath, QObject *parent)
    : AbstractManagerWorker(parent)
    , watcher(new FilesystemWatcher)
    , includeHidden(includeHidden)
    , queue(new TaskQueue)
    , database(std::make_unique<Scan::Database>(databasePath, [this] { return isStopRequested(); }))
{
    register_scanner_meta_types();
    set_scan_include_hidden(includeHidden);
    // Entry -1 holds the patterns for all mount points. It has to exist from the start, because
    // changed() and isExcluded() use it without a test.
    excluders[-1] = std::make_unique<YExcluder>();
    // The watcher is created without a parent, since Qt refuses to move an object that has one to
    // another thread.
    watcher->moveToThread(this);
}

ScanManagerWorker::~ScanManagerWorker()
{
    // The thread ends before the objects it uses go.
    if (isRunning())
        stop(true);
    // The delayers were built on watches of the watcher, so they go before it.
    qDeleteAll(delayers);
    delayers.clear();
    delete watcher;
    delete queue;
    // After a large backup the upload bookkeeping holds a node per file:
    // at the process's end it is left to the exit instead of freed.
    keep_until_exit(uploadsByPath);
    keep_until_exit(pathsByUpload);
    keep_until_exit(fileIdsByUpload);
    keep_until_exit(stateTracker);
}

bool ScanManagerWorker::openDatabase()
{
    if (!database->initialize())
        return false;
    loadVolumes();
    overlayStates->open(database->path());
    // Clearing the flag makes the next line copy the active folders into the newly opened overlay
    // store, even if none has changed since the last copy.
    activePublished = false;
    publishActiveFolders(false);
    return true;
}

bool ScanManagerWorker::reopenDatabase()
{
    const qint64 now = yclock::steadyMs();
    // Spaces the attempts at least DatabaseRetryMs apart. onThreadStart() sets the time as well,
    // so the first retry also waits the full interval.
    if (lastDatabaseAttemptMs != 0 && now - lastDatabaseAttemptMs < DatabaseRetryMs)
        return false;
    lastDatabaseAttemptMs = now;
    if (!openDatabase())
        return false;
    YLOG_INFO(logger(), "Database opened after it had failed; the waiting scans go on");
    return true;
}

void ScanManagerWorker::onThreadStart()
{
    lastDatabaseAttemptMs = yclock::steadyMs();
    // A failure is reported but does not end the thread: doWork() keeps trying to open the
    // database, and the scans wait in the queue.
    if (!openDatabase()) {
        YLOG_ERROR(logger(), "Unable to initialize database");
        emit workerFailure(CannotWork);
    }
#ifdef Q_OS_LINUX
    // The mount table signals every mount and unmount as an exceptional
    // condition: the volumes that are away are looked at again at once.
    if (!mountWatch) {
        // The notifier is a child of the file, so deleting mountWatch in onThreadEnd() removes
        // both. If the table cannot be opened, mountWatch stays null and there is no mount signal.
        auto *table = new QFile(QStringLiteral("/proc/self/mountinfo"));
        if (table->open(QIODevice::ReadOnly)) {
            auto *notifier = new QSocketNotifier(table->handle(), QSocketNotifier::Exception, table);
            // Runs on this thread (the notifier's); the next tick looks.
            connect(notifier, &QSocketNotifier::activated, notifier, [this] { mountsChanged = true; });
            mountWatch = table;
        } else {
            delete table;
        }
    }
#endif
    // Made here and not in the constructor, so that the stub belongs to the thread that uses and
    // later destroys it. make_stub() may return null.
    if (!uploadStub) {
        YLOG_TRACE(logger(), "Initializing scanner upl obj");
        uploadStub = yupl::make_stub();
        if (uploadStub)
            connect(uploadStub.get(), &yupl::uploadstub::finished, this, &ScanManagerWorker::finished_upload);
    }
    QThread::currentThread()->setPriority(QThread::LowestPriority);
}

void ScanManagerWorker::onThreadEnd()
{
    delete mountWatch;
    mountWatch = nullptr;
    // The delayers run timers of this thread: they go before it ends.
    qDeleteAll(delayers);
    delayers.clear();
    // The stub belongs to this thread; it goes with it. Ends it reported are
    // written before the store closes.
    uploadStub.reset();
    writeUploadEnds();
    overlayStates->close();
    database->close();
}

// --- enqueueing -----------------------------------------------------------------

void ScanManagerWorker::enqueueLocked(ScanTask *task)
{
    // The caller holds the work mutex. The task belongs to the queue until doWork() takes it out.
    queue->append(task);
}

void ScanManagerWorker::enqueue(ScanTask *task)
{
    // Takes the mutex itself, so code that already holds it, such as loadMountpoint(), uses
    // enqueueLocked() instead.
    QMutexLocker lock(workMutex());
    enqueueLocked(task);
}

void ScanManagerWorker::queueMountpointScan(const Mountpoint &mountpoint)
{
    auto *task = new ScanTask;
    task->type = ScanMountpoint;
    task->scanType = Scan::MountpointScan;
    task->forced = true;
    task->mountpointId = mountpoint.id;
    task->path = driveRootWithSlash(mountpoint.path);
    enqueue(task);
}

void ScanManagerWorker::startFolderScan(int mountpointId, const QString &folder)
{
    YLOG_TRACE(logger(), "startFolderScan(id: %1, path: [%2])", mountpointId, folder);
    queueFolderScanFor(mountpointId, folder, true);
}

void ScanManagerWorker::queueFolderScanFor(int mountpointId, const QString &folder, bool forced)
{
    auto *task = new ScanTask;
    task->type = ScanFolder;
    task->scanType = Scan::FolderScan;
    // Explicit requests and events at a mount point's root pass true, events about an entry inside
    // a folder pass false.
    task->forced = forced;
    task->mountpointId = mountpointId;
    task->path = folder;
    enqueue(task);
}

void ScanManagerWorker::queueSubtreeScan(int mountpointId, const QString &folder)
{
    auto *task = new ScanTask;
    // Uses the same task type as a full scan; only scanType and the path tell runScan() that it is
    // a subtree.
    task->type = ScanMountpoint;
    task->scanType = Scan::SubtreeScan;
    task->mountpointId = mountpointId;
    task->path = folder;
    enqueue(task);
}

void ScanManagerWorker::scanMountpoint(const Mountpoint &mountpoint)
{
    queueMountpointScan(mountpoint);
}

void ScanManagerWorker::queryPath(const QString &path)
{
    {
        QMutexLocker lock(workMutex());
        pathQueries.append(path);
    }
    // The queued call only posts an event, so the caller returns at once and the query does not
    // wait for the next regular tick.
    QMetaObject::invokeMethod(this, "tickNow", Qt::QueuedConnection);
}

// Exclusions change only through the queue, because isExcluded() and changed() read the excluders
// without the mutex.
void ScanManagerWorker::queueRemoveExcludes(int mountpointId, const QStringList &patterns)
{
    auto *task = new ScanTask;
    task->type = RemoveExcludes;
    task->mountpointId = mountpointId;
    task->patterns = patterns;
    task->urgent = true;
    enqueue(task);
}

void ScanManagerWorker::queueResetFiles(const std::vector<QPair<QString, QString>> &files)
{
    auto *task = new ScanTask;
    task->type = ResetFiles;
    // The files may lie in several mount points, so the task names none; runTask() finds the
    // loaded ones for each folder.
    task->mountpointId = -1;
    task->urgent = true;
    task->resets = files;
    enqueue(task);
}

void ScanManagerWorker::requestRescans(const QHash<int, QSet<int>> &folders)
{
    QMutexLocker lock(workMutex());
    // Merges with what is already waiting: folders {1, 2} and then {2, 3} for mount point 7 leave
    // {1, 2, 3}, so folder 2 gets one task.
    for (auto it = folders.begin(); it != folders.end(); ++it)
        pendingRescans[it.key()].unite(it.value());
}

void ScanManagerWorker::addServerResults(const QList<ServerResult> &results)
{
    QMutexLocker lock(workMutex());
    serverResults.append(results);
}

void ScanManagerWorker::setIncludeHidden(bool include)
{
    {
        QMutexLocker lock(workMutex());
        // Only the wanted value changes here. doWork() compares it with the one in force, so
        // switching it on and off again between two ticks starts no scan.
        includeHidden = include;
    }
    QMetaObject::invokeMethod(this, "tickNow", Qt::QueuedConnection);
}

void ScanManagerWorker::makeRescanTasks()
{
    // Caller holds the work mutex.
    if (pendingRescans.isEmpty())
        return;
    for (auto it = pendingRescans.begin(); it != pendingRescans.end(); ++it) {
        for (int folderId : it.value()) {
            auto *task = new ScanTask;
            task->type = ScanFolder;
            task->scanType = Scan::FolderScan;
            task->forced = true;
            task->mountpointId = it.key();
            // The id is resolved to a path now, but the folder may vanish while the task waits;
            // doWork() checks for that again before it runs the scan.
            task->path = database->folderPathById(folderId);
            enqueueLocked(task);
        }
    }
    pendingRescans.clear();
}

int ScanManagerWorker::pendingTaskCount() const
{
    QMutexLocker lock(workMutex());
    return queue->size();
}

bool ScanManagerWorker::lookupLoaded(int mountpointId, Mountpoint *out)
{
    QMutexLocker lock(workMutex());
    auto it = loadedMountpoints.constFind(mountpointId);
    if (it == loadedMountpoints.constEnd())
        return false;
    // The caller gets a copy and can go on using it after the mount point is unloaded. A null out
    // asks only whether it is loaded.
    if (out)
        *out = it.value();
    return true;
}

QList<Mountpoint> ScanManagerWorker::loadedCopy()
{
    QMutexLocker lock(workMutex());
    // A copy lets callers queue scans while they loop, although queueing takes the same mutex.
    return loadedMountpoints.values();
}

// --- the tick ---------------------------------------------------------------------

void ScanManagerWorker::doWork()
{
    if (isStopRequested())
        return;
    // Bookkeeping comes before any task, so that a scan started in this tick finds the ends of
    // uploads already written.
    writeUploadEnds();
    processResults();
    writeUnwrittenStates();
    checkAwayVolumes();
    // Deletes held back for busy items go out as soon as they are released,
    // whatever released them.
    drainReadyActions();
    answerPathQueries();
    publishActiveFolders(false);

    QMutexLocker lock(workMutex());
    // Entries may appear or drop out when the setting changes, so each loaded mount point is
    // scanned again. The lock is released meanwhile because loadedCopy() and queueMountpointScan()
    // take it themselves.
    if (includeHidden != scan_include_hidden()) {
        set_scan_include_hidden(includeHidden);
        lock.unlock();
        for (const Mountpoint &m : loadedCopy())
            queueMountpointScan(m);
        lock.relock();
        YLOG_TRACE(logger(), "Now %1 hidden files", includeHidden ? "Including" : "Ignoring");
    }
    makeRescanTasks();
    // A task is current only while runTask() is on the stack, so this tick came from inside a
    // running task: the steps above are done, but no second task starts.
    if (currentTask)
        return;
    if (!database->isOpen()) {
        // Without the store no scan can compare anything: they wait in the
        // queue until it opens (the disk had no room, say), instead of each
        // being aborted for good.
        lock.unlock();
        if (!reopenDatabase())
            return;
        lock.relock();
    }

    ScanTask *task = queue->take();
    // Scans of paths that are gone are dropped in one go until another task turns up or the queue
    // is empty. Other types are not tested: an unload or delete has to run even when the folder no
    // longer exists.
    while (task && (task->type == ScanMountpoint || task->type == ScanFolder) && !FileSystem::Exists(task->path)) {
        YLOG_TRACE(logger(), "Skipping [%1] %2", "invalid task", task->path);
        delete task;
        task = queue->take();
    }
    // A mount point on its way out accepts only its unload and delete tasks. Anything else is
    // answered with ignoredRequest, with the folder's row id or -1 if it has no row, so the
    // request does not vanish silently.
    if (task && unloadingMountpoints.contains(task->mountpointId) && task->type != UnloadMountpoint
        && task->type != DeleteMountpoint) {
        lock.unlock();
        const auto row = database->folderByPath(task->path);
        emit ignoredRequest(task->mountpointId, row ? row->id : -1);
        delete task;
        return;
    }
    lock.unlock();
    if (!task)
        return;
    // A folder scan needs a stored row to start from and is dropped without one. The lookup runs
    // after the unlock, so other threads do not wait for the database.
    if (task->type == ScanFolder && database->folderIdByPath(task->path) == -1) {
        delete task;
        return;
    }
    runTask(task);
}

void ScanManagerWorker::runTask(ScanTask *task)
{
    // Each branch has to reach the end of this method: a return inside the switch would leave
    // currentTask set, and doWork() would then start no further task.
    currentTask = task;
    switch (task->type) {
    case ScanMountpoint:
        runScan(task->mountpointId, task->scanType, task->path, task->forced);
        break;
    case ScanFolder:
        scanFolder(task->mountpointId, task->path, task->forced);
        break;
    case WatchMountpoint:
        watchMountpoint(task->mountpointId, task->path);
        break;
    case UnloadMountpoint:
        stopMountpoint(task->mountpointId, task->path, task->unloadKeep);
        break;
    case AddExcludes:
        addExcludes(task->mountpointId, task->patterns, task->rescanAffected);
        break;
    case RemoveExcludes:
        unExcludePaths(task->mountpointId, task->patterns);
        break;
    case DeleteMountpoint:
        removeMountpointRecords(task->mountpointId, task->path);
        break;
    case ResetFiles: {
        const QSet<QString> folders = resetFiles(task->resets);
        const QList<Mountpoint> loaded = loadedCopy();
        for (const QString &folder : folders) {
            // The loop does not stop at the first match, so a folder that lies in two loaded mount
            // points is scanned for both.
            for (const Mountpoint &m : loaded) {
                if (m.path == folder || FileSystem::IsSubPath(m.path, folder))
                    startFolderScan(m.id, folder);
            }
        }
        break;
    }
    default:
        break;
    }
    delete task;
    currentTask = nullptr;
    // Not throttled, so a change that a throttled call held back during the walk becomes visible
    // as soon as the task ends.
    publishActiveFolders(false);
}

void ScanManagerWorker::answerPathQueries()
{
    QMutexLocker lock(workMutex());
    while (!pathQueries.isEmpty()) {
        const QString path = pathQueries.takeFirst();
        // pathStateFromRows() decides from stored rows and active folders, which it reaches
        // through the three callbacks. If it gives no state and nothing waits in the queue, the
        // answer is Error, so each query gets a reply.
        const std::optional<Scan::PathState> state = Scan::pathStateFromRows(
            path, [this](const QString &folder) { return database->folderIdByPath(folder); },
            [this](int folderId) { return stateTracker.isFolderActive(folderId); },
            [this](const QString &file, int folderId) { return database->fileByPath(file, folderId).state; });
        // A folder without a row yet: Working while tasks wait to look at it.
        emit pathQueried(path, state ? *state : queue->hasIncoming() ? Scan::Working : Scan::Error);
    }
}

void ScanManagerWorker::publishActiveFolders(bool throttled)
{
    const quint64 changes = stateTracker.changes();
    // An unchanged counter skips the copy even for calls that are not throttled; only a cleared
    // activePublished, as after opening the database, forces one.
    if (activePublished && changes == publishedChanges)
        return;
    const qint64 now = yclock::steadyMs();
    // A change held back here is not lost: publishedChanges keeps its old value, so a later call
    // still sees the difference.
    if (throttled && activePublished && now < nextActivePublishMs)
        return;
    overlayStates->setActiveFolders(stateTracker.activeFolders());
    publishedChanges = changes;
    activePublished = true;
    // A large backup keeps many folders active: during a walk the copy then
    // waits longer, so that it takes at most a twentieth of the walk's time.
    const qint64 took = yclock::steadyMs() - now;
    // If a copy took 200 ms, throttled calls wait 20 * 200 = 4000 ms counted from its start, or
    // ActivePublishMs if that is longer.
    nextActivePublishMs = now + std::max(ActivePublishMs, 20 * took);
}

void ScanManagerWorker::changed(Event e)
{
    auto it = watchIds.constFind(e.watchId);
    if (it == watchIds.constEnd()) {
        YLOG_WARN(logger(), "Invalid id for watch-event %1", e.watchId);
        return;
    }
    const int mountpointId = it.value();
    // A move goes on even if its path is excluded, so the folder around it is still looked at.
    // Only the patterns for all mount points are tested here.
    if (e.type != Event::Moved && excluders[-1]->isExcluded(e.path))
        return;
    Mountpoint m;
    QString path = e.path;
    // A trailing slash would defeat the comparison with the root and the cut below: "/a/b/"
    // without its last section is "/a/b", not "/a". The size test leaves "/" alone.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (lookupLoaded(mountpointId, &m) && path == m.path) {
        // A change at the root itself (an overflow among them): the root has
        // no parent row, so it is the root that is looked at again, in full.
        if (e.type == Event::Changed)
            queueMountpointScan(m);
        else
            queueFolderScanFor(mountpointId, path, true);
        return;
    }
    // The event names an entry but scans work on folders: for "/data/docs/a.txt" the folder
    // "/data/docs" is queued.
    queueFolderScanFor(mountpointId, path.section(QLatin1Char('/'), 0, -2), false);
}

// --- availability -------------------------------------------------------------------

void ScanManagerWorker::loadMountpoint(const Mountpoint &mountpoint)
{
    const QString path = driveRootWithSlash(mountpoint.path);
    QMutexLocker lock(workMutex());
    // A mount point that is not loaded yet gets a watch and a scan, queued under one lock so that
    // no other thread's task comes between them. One that is already loaded gets only an urgent
    // scan.
    if (!loadedMountpoints.contains(mountpoint.id)) {
        loadedMountpoints.insert(mountpoint.id, mountpoint);
        // Without this, doWork() would turn away the two tasks queued below as requests for a
        // mount point that is being unloaded.
        unloadingMountpoints.remove(mountpoint.id);
        YLOG_DEBUG(logger(), "Loaded [%1] %2", mountpoint.id, mountpoint.path);
        auto *watch = new ScanTask;
        watch->type = WatchMountpoint;
        watch->mountpointId = mountpoint.id;
        watch->path = path;
        watch->urgent = true;
        enqueueLocked(watch);
        auto *scan = new ScanTask;
        scan->type = ScanMountpoint;
        scan->scanType = Scan::MountpointScan;
        scan->mountpointId = mountpoint.id;
        scan->path = path;
        // The first load of an id forces the scan. While the id stays in scannedSinceLoad, loading
        // it again after an unload queues a scan that is not forced.
        scan->forced = !scannedSinceLoad.contains(mountpoint.id);
        scannedSinceLoad.insert(mountpoint.id);
        enqueueLocked(scan);
    } else {
        auto *scan = new ScanTask;
        scan->type = ScanMountpoint;
        scan->scanType = Scan::MountpointScan;
        scan->mountpointId = mountpoint.id;
        scan->path = path;
        scan->urgent = true;
        enqueueLocked(scan);
    }
    // Released before the signal, so that a directly connected slot may call methods that take the
    // mutex.
    lock.unlock();
    emit available(mountpoint.id);
}

void ScanManagerWorker::watchMountpoint(int mountpointId, const QString &path)
{
    // The mount point may have been unloaded while the task waited in the queue.
    if (!lookupLoaded(mountpointId, nullptr))
        return;
    scanCounts.reset(mountpointId);
    database->checkMountpointSanity(mountpointId);
    const FilesystemWatcher::WatchResult result = watcher->watch(path, 1);
    if (result.error.isError() || !result.watch) {
        // A failed watch is only logged: the steps below and the queued scan still run, but this
        // watch reports no changes.
        YLOG_WARN(logger(), "Unable to watch %1 : %2", path, result.error.message());
    } else {
        auto *delayer = new FilesystemWatcherDelayer(result.watch);
        connect(delayer, &FilesystemWatcherDelayer::changed, this, &ScanManagerWorker::changed);
        // If the watcher hands out an id that already has a delayer, the old one goes first, so a
        // change is not reported twice. For a new id take() gives null, which delete ignores.
        delete delayers.take(result.watch->id());
        delayers.insert(result.watch->id(), delayer);
        watchIds.insert(result.watch->id(), mountpointId);
    }
    // Leftover error states and unfinished entries are reset at the first watch; a reload skips
    // this while the id stays in the set.
    if (!watchedMountpoints.contains(mountpointId)) {
        watchedMountpoints.insert(mountpointId);
        database->resetErrorStates(mountpointId);
        revertUnfinished(mountpointId);
    }
}

void ScanManagerWorker::unloadMountpoint(const Mountpoint &mountpoint, bool keepRecords)
{
    const int id = mountpoint.id;
    QMutexLocker lock(workMutex());
    // With an unload already under way, or with nothing loaded, there is nothing to queue, but
    // unavailable is still emitted so that the request gets its answer.
    if (unloadingMountpoints.contains(id)) {
        YLOG_TRACE(logger(), "Mountpoint %1 is already unavailable", id);
        lock.unlock();
        emit unavailable(id);
        return;
    }
    if (!loadedMountpoints.contains(id)) {
        lock.unlock();
        YLOG_TRACE(logger(), "Mountpoint %1 is ready to be made unavailable", id);
        emit unavailable(id);
        return;
    }
    // The stub lives on the worker's thread: the abort is queued there.
    QMetaObject::invokeMethod(
        this, [this, id] { abortTag(id); }, Qt::QueuedConnection);
    // Marking and removing happen under one lock, so doWork() cannot see the mount point as
    // neither loaded nor unloading.
    unloadingMountpoints.insert(id, loadedMountpoints.value(id));
    // The unload task cannot start before the current one ends, so a scan of this mount point is
    // told to stop early.
    if (scanningMountpointId == id) {
        YLOG_TRACE(logger(), "Mountpoint %1 is being scanned, aborting the scan", id);
        abortScan = true;
    }
    rootFolders.remove(id);
    loadedMountpoints.remove(id);
    YLOG_DEBUG(logger(), "[%1] unload [%2]", id, mountpoint.path);
    auto *task = new ScanTask;
    task->type = UnloadMountpoint;
    task->mountpointId = id;
    task->path = driveRootWithSlash(mountpoint.path);
    task->unloadKeep = keepRecords;
    enqueueLocked(task);
}

void ScanManagerWorker::stopMountpoint(int mountpointId, const QString &path, bool keepRecords)
{
    // The watch's events stop here: its delayer goes with the watch.
    for (auto it = watchIds.begin(); it != watchIds.end(); ++it) {
        if (it.value() == mountpointId)
            delete delayers.take(it.key());
    }
    const Error e = watcher->unwatch(path);
    if (e.isError())
        YLOG_WARN(logger(), "Error removing watch %1", path);
    // unloadMountpoint() has already taken this mount point off the loaded list, so 0 means it was
    // the last one. The tracker is shared, so it is cleared only then.
    const int left = loadedCopy().size();
    if (left > 0)
        YLOG_TRACE(logger(), "Still %1 mountpoints left. Waiting to clear", left);
    else
        stateTracker.reset();
    // For a loaded mount point this is the first announcement: unloadMountpoint() only queued the
    // task, and the watch has been removed by now.
    emit unavailable(mountpointId);
    // The flag decides only whether error states are reset; deleting the file and folder rows is
    // left to the DeleteMountpoint task.
    if (!keepRecords)
        database->resetErrorStates(mountpointId);
    YLOG_INFO(logger(), "Stopped [%1]", mountpointId);
}

void ScanManagerWorker::deleteMountpoint(const Mountpoint &mountpoint)
{
    auto *task = new ScanTask;
    // doWork() lets this type through even while the mount point is unloading, so a delete may
    // follow an unload directly.
    task->type = DeleteMountpoint;
    task->mountpointId = mountpoint.id;
    task->path = driveRootWithSlash(mountpoint.path);
    task->urgent = true;
    task->forced = true;
    enqueue(task);
    YLOG_TRACE(logger(), "Queing delete of [%1] %2", mountpoint.id, mountpoint.path);
}

void ScanManagerWorker::removeMountpointRecords(int mountpointId, const QString &path)
{
    YLOG_TRACE(logger(), "Deleted : [%1] %2", mountpointId, path);
    // After the rows, whatever is kept in memory under this id goes too, so that nothing left over
    // is applied if the id is loaded again.
    database->deleteMountpointFiles(mountpointId);
    database->deleteMountpointFolders(mountpointId);
    scanCounts.forget(mountpointId);
    unreadableEntries.remove(mountpointId);
    forgetVolumes(path);
    {
        // Only the two shared sets need the mutex; the inner scope releases it before the database
        // write and the signal.
        QMutexLocker lock(workMutex());
        deletionsHeld.remove(mountpointId);
        deletionsConfirmed.remove(mountpointId);
    }
    database->setDeletionsHeld(mountpointId, false);
    emit mountpointDeleted(mountpointId);
}

// --- exclusions ------------------------------------------------------------------------

void ScanManagerWorker::excludePaths(int mountpointId, const QStringList &patterns, bool rescanAffected)
{
    auto *task = new ScanTask;
    task->type = AddExcludes;
    task->mountpointId = mountpointId;
    task->patterns = patterns;
    // Counts only for the id -1. For a single mount point, addExcludes() decides from the pattern
    // itself what to scan.
    task->rescanAffected = rescanAffected;
    task->urgent = true;
    enqueue(task);
}

void ScanManagerWorker::addExcludes(int mountpointId, const QStringList &patterns, bool rescanAffected)
{
    // The first pattern for a mount point creates its entry here, still empty, and the next lines
    // fill it.
    std::unique_ptr<YExcluder> &excluder = excluders[mountpointId];
    if (!excluder)
        excluder = std::make_unique<YExcluder>();
    QSet<int> marked;
    const QList<Mountpoint> loaded = loadedCopy();
    for (const QString &pattern : patterns) {
        excluder->add(pattern);
        if (mountpointId != -1) {
            // A pattern with a wildcard names no single path to look up on disk, so the whole
            // mount point is marked.
            if (pattern.contains(QLatin1Char('*'))) {
                marked.insert(mountpointId);
                continue;
            }
            const QFileInfo info(pattern);
            // A file is covered by a scan of its folder, with links resolved first: a link to
            // "/data/a/x.txt" leads to a scan of "/data/a". A pattern that matches nothing on disk
            // queues no scan.
            if (info.isFile()) {
                const QString folder = QFileInfo(info.canonicalFilePath()).path();
                YLOG_TRACE(logger(), "scheduling scanning for folder [%1]", folder);
                startFolderScan(mountpointId, folder);
            } else if (info.isDir() || info.isBundle()) {
                startFolderScan(mountpointId, pattern);
            }
        } else if (rescanAffected) {
            for (const Mountpoint &m : loaded) {
                if (pattern.contains(m.path)) {
                    YLOG_TRACE(logger(), "Queued scan of %1 due to exclude %2", m.path, pattern);
                    marked.insert(m.id);
                }
            }
        }
    }
    emit excludeAdded(mountpointId, patterns);
    // The set gives each mount point one scan however many patterns marked it. The lookup is
    // repeated because an unload may have come since the copy was made.
    for (int id : marked) {
        Mountpoint m;
        if (lookupLoaded(id, &m))
            queueMountpointScan(m);
    }
}

void ScanManagerWorker::unExcludePaths(int mountpointId, const QStringList &patterns)
{
    // find() is used so that asking for an unknown id does not create an excluder for it.
    auto it = excluders.find(mountpointId);
    const bool known = it != excluders.end() && it->second;
    YLOG_TRACE(logger(), "unExcludePaths called for id:%3 paths:%1 known:%2", patterns.size(), known ? 1 : 0,
               mountpointId);
    if (!known) {
        YLOG_WARN(logger(), "No excluder for %1. ignoring (%2 count)", mountpointId, int(excluders.size()));
        return;
    }
    QSet<int> marked;
    const QList<Mountpoint> loaded = loadedCopy();
    for (const QString &pattern : patterns) {
        YLOG_TRACE(logger(), "Clearing exclude %1", pattern);
        it->second->remove(pattern);
        if (mountpointId != -1) {
            // What the pattern held back can lie anywhere below, so the removal marks the whole
            // mount point, also for a pattern without a wildcard.
            marked.insert(mountpointId);
            continue;
        }
        for (const Mountpoint &m : loaded) {
            // The same substring test as in addExcludes(), but here a match leads to a scan
            // without a flag that asks for it.
            if (!pattern.contains(m.path)) {
                YLOG_TRACE(logger(), "MISS %1 %2", m.path, pattern);
            } else {
                YLOG_TRACE(logger(), "Queued scan of %1 due to unexclude %2", m.path, pattern);
                marked.insert(m.id);
            }
        }
    }
    emit excludeRemoved(mountpointId, patterns);
    for (int id : marked) {
        Mountpoint m;
        if (lookupLoaded(id, &m)) {
            YLOG_TRACE(logger(), "Queued mountpoint scan due to unexclude %1", id);
            queueMountpointScan(m);
        }
    }
}

bool ScanManagerWorker::isExcluded(int mountpointId, const QString &path, bool log)
{
    bool excluded = false;
    // Two layers are asked, the patterns for all mount points and those of this one, and a match
    // in either is enough.
    if (excluders[-1]->isExcluded(path)) {
        if (log)
            YLOG_DEBUG(logger(), "Excluding %1", path);
        excluded = true;
    }
    auto it = excluders.find(mountpointId);
    // With the id -1 this would ask the same excluder again, so it is skipped; a mount point
    // without patterns of its own has no entry.
    if (mountpointId != -1 && it != excluders.end() && it->second && it->second->isExcluded(path)) {
        if (log)
            YLOG_DEBUG(logger(), "Excluding %1", path);
        excluded = true;
    }
    return excluded;
}
