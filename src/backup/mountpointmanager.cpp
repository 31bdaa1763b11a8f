/*
 * Runs the life of the backed-up folders: adding, starting, stopping, scanning, suspending,
 * excluding and deleting. Requests, worker signals and bus messages change the status of a record
 * in m_mountpoints and often publish a MountpointMessage; the answers come back through
 * handleMessages(). A start or stop is done once StartStopTracker has both confirmations, and work
 * that needs a stopped folder waits in stopCallbacks. m_byId and m_byPath index the records that
 * m_mountpoints owns, so the three have to change together. Changed folders are marked dirty and
 * reported in batches by flushUpdates(). start() opens the database and has to come first.
 */
#include "mountpointmanager.h"

#include "filesystem.h"
#include "logging.h"
#include "mountpointdatabase.h"
#include "mountpointmessage.h"
#include "mountpointworker.h"
#include "peermessages.h"
#include "scanmessages.h"
#include "uploadobserver.h"
#include "utils.h"
#include "yftpstub.h"
#include "yftpxml.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MPM");
    return l;
}

// Statuses that a schedule pass leaves alone: the folder is being added,
// deleted or is excluded above its root.
bool heldStatus(Mountpoint::StatusName s)
{
    // The schedule handlers do not start folders in these statuses, and flushUpdates() does not
    // turn them into ScheduleWaiting, which would lose the step that the folder is at.
    return s == Mountpoint::Added || s == Mountpoint::AddingRemotely || s == Mountpoint::DeleteQueue
        || s == Mountpoint::Deleting || s == Mountpoint::ExcludedAboveRoot;
}

// A name that would change the remote path it is put into (a backslash
// included, which the folder paths here treat as a separator).
bool unsafePathName(const QString &name)
{
    return !is_plain_path_segment_name(name) || name.contains(QLatin1Char('\\'));
}

} // namespace

// --- pending confirmations ----------------------------------------------------

MountpointManager::PendingConfirmation::PendingConfirmation(int id, const QString &name)
    : id(id)
    , name(name)
    , confirmations({{Message::ScanManager, false}, {Message::NetworkManager, false}})
    , since(yclock::limitSteadyMs())
{
}

// Marks the answer of one manager and tells whether both have answered. A type without an entry,
// such as Downloader, changes nothing, and a repeated answer sets the same flag again.
bool MountpointManager::PendingConfirmation::confirm(int type)
{
    auto it = confirmations.find(type);
    if (it != confirmations.end())
        it.value() = true;
    for (bool done : qAsConst(confirmations)) {
        if (!done)
            return false;
    }
    return true;
}

// --- tracker --------------------------------------------------------------------

void MountpointManager::StartStopTracker::clear()
{
    // Waiting stop callbacks are dropped without being run, so this suits the start or end of the
    // whole manager and not the end of a single stop.
    qDeleteAll(starting);
    starting.clear();
    qDeleteAll(stopping);
    stopping.clear();
    active.clear();
    stopCallbacks.clear();
}

void MountpointManager::StartStopTracker::runOnIdle()
{
    // Moved out and cleared before the call, so the work may set a new onIdle without having it
    // wiped afterwards.
    std::function<void()> fn = std::move(onIdle);
    onIdle = nullptr;
    if (fn)
        fn();
}

// Called after start confirmations and after expired starts, and acts when no start is pending any
// more. onIdle runs before ManagersStarted is published, so a stop that was put off sends its Stop
// messages first.
void MountpointManager::StartStopTracker::startsSettled()
{
    if (!starting.isEmpty())
        return;
    owner->m_stopped = false;
    emit owner->startedManagers();
    runOnIdle();
    owner->publishMessage(new MountpointMessage(MountpointMessage::ManagersStarted, -1));
}

// Without m_stopRequested an empty active set is just the result of single stops, such as that of
// a suspended folder, and does not mean that the whole backup has stopped.
void MountpointManager::StartStopTracker::stopsSettled()
{
    if (!active.isEmpty() || !owner->m_stopRequested)
        return;
    owner->m_stopped = true;
    owner->onStop();
    emit owner->stoppedManagers();
    runOnIdle();
}

// The first of the two answers leaves the folder in starting; the second moves it to active, which
// canStop() asks for. False means that no start was pending for this folder.
bool MountpointManager::StartStopTracker::confirmStarted(int envelopeType, int mountpointId)
{
    auto it = starting.find(mountpointId);
    if (it == starting.end())
        return false;
    if (it.value()->confirm(envelopeType)) {
        delete it.value();
        starting.erase(it);
        active.insert(mountpointId);
    }
    startsSettled();
    return true;
}

// The pending entry and the active mark go before the callback runs, because the callback may
// start the folder again and startMountpoint() refuses one that is still active. The callback is
// also taken out of the table first, so it may register another for the same id.
bool MountpointManager::StartStopTracker::confirmStopped(int envelopeType, int mountpointId)
{
    auto it = stopping.find(mountpointId);
    if (it == stopping.end())
        return false;
    if (it.value()->confirm(envelopeType)) {
        delete it.value();
        stopping.erase(it);
        active.remove(mountpointId);
        if (stopCallbacks.contains(mountpointId)) {
            std::function<void()> work = stopCallbacks.take(mountpointId);
            if (work)
                work();
        }
    }
    // Comes after the callback, so a full stop is reported when the folder's own work, for
    // instance its change to Paused, is done.
    stopsSettled();
    return true;
}

// --- construction -------------------------------------------------------------------

MountpointManager::MountpointManager(const QString &databasePath, const QString &deviceName, const QString &userName,
                                     MountpointWorker *worker, QObject *parent)
    : AbstractManager(worker, parent)
    , m_deviceName(deviceName)
    , m_userName(userName)
    , m_databasePath(databasePath)
    , m_mpWorker(worker)
{
    m_lastFlush.start();
    // Queued calls carry these types by name, so they have to be registered before the first such
    // call. The text given here is the normalized spelling that Qt looks up.
    qRegisterMetaType<std::function<void(QString, QString)>>("std::function<void(QString,QString)>");
    register_mountpoint_meta_types();
    register_scheduler_meta_types();
    qRegisterMetaType<YExcluder::YExcludes>("YExcluder::YExcludes");
    // One observer is shared by loaded and newly made folders. A reported status change goes on to
    // the worker and marks the folder dirty; markDirty() ignores an id that is not in m_byId.
    m_statusObserver = [this](int id, Mountpoint::StatusName oldStatus, Mountpoint::StatusName newStatus) {
        if (m_mpWorker)
            m_mpWorker->postStateChange(MountpointStateChange{id, oldStatus, newStatus});
        markDirty(id);
    };
    if (worker) {
        connect(worker, &MountpointWorker::reappeared, this, &MountpointManager::appeared);
        connect(worker, &MountpointWorker::disappeared, this, &MountpointManager::disappeared);
        connect(worker, &MountpointWorker::schedule_started, this, &MountpointManager::scheduleStart);
        connect(worker, &MountpointWorker::schedule_stopped, this, &MountpointManager::scheduleStop);
        connect(worker, &MountpointWorker::next_schedule, this, &MountpointManager::scheduleNext);
        connect(worker, &MountpointWorker::needs_scan, this, &MountpointManager::scanRequested);
        // The worker may be destroyed before the manager. The pointer is then cleared, which is
        // why m_mpWorker is tested before use.
        connect(worker, &QObject::destroyed, this, [this] { m_mpWorker = nullptr; });
    }
}

MountpointManager::~MountpointManager()
{
    // The worker goes in the base class's destructor, when this is no longer
    // a MountpointManager: its end must not reach the lambda above.
    if (m_mpWorker)
        disconnect(m_mpWorker, &QObject::destroyed, this, nullptr);
    // The worker was handed pointers to the folders through requestStart(), so it is stopped
    // before they are deleted.
    if (m_mpWorker && m_mpWorker->isRunning())
        m_mpWorker->stop(true);
    m_tracker.clear();
    qDeleteAll(m_mountpoints);
    m_mountpoints.clear();
    if (m_store) {
        m_store->close();
        delete m_store;
    }
    delete m_excluder;
}

void MountpointManager::publishMessage(MountpointMessage *message)
{
    publishContent(Message::MountpointMessage, message);
}

// Puts the tick behind the current call, so the caller finishes before the folders are worked on.
// The method is found by its name as text: a rename of tick() would fail at run time and not when
// compiling.
void MountpointManager::queueTick()
{
    QMetaObject::invokeMethod(this, "tick", Qt::QueuedConnection);
}

QList<Mountpoint> MountpointManager::mountpointList() const
{
    QList<Mountpoint> result;
    for (const Mountpoint *m : m_mountpoints)
        result.append(*m);
    return result;
}

// An unknown id gives a default Mountpoint. The result is a copy, so changes to it do not reach
// the managed folder.
Mountpoint MountpointManager::mountpointById(int id) const
{
    const Mountpoint *m = m_byId.value(id);
    return m ? *m : Mountpoint();
}

// --- lifecycle -----------------------------------------------------------------------

void MountpointManager::start()
{
    if (workerStatus().first == 1) {
        qDebug() << Q_FUNC_INFO << "Already started";
        return;
    }
    // Null when the service stub is not running at this moment; add() then refuses new folders.
    m_fileService = Yftp::stub::isRunning() ? Yftp::stub::create() : nullptr;
    m_stopped = false;
    m_stopRequested = false;
    AbstractManager::start();

    // Made once and kept over later stops, so the handlers are not connected twice. The tag that
    // the observer reports is used as the folder id. The tag callback holds a QPointer because the
    // manager may be gone when it is called; the connection below ends with the manager by itself.
    if (!m_uploadObserver) {
        m_uploadObserver = yupl::observer::create();
        QPointer<MountpointManager> self(this);
        m_uploadObserver->on_tags([self](tag_t tag, Count completed, Count total) {
            if (self)
                self->onUploadCounts(tag, completed, total);
        });
        connect(m_uploadObserver.get(), &yupl::observer::completed, this,
                [this](tag_t tag, Count completed) { addCompleted(tag, completed); });
    }

    if (!m_store) {
        auto *store = new MountpointDatabase(m_databasePath);
        const Error e = store->open();
        if (e.isError()) {
            YLOG_WARN(logger(), "Database did not properly open : %1", e.message());
            delete store;
            emit inited(e);
            return;
        }
        m_store = store;
    }
    if (!m_excluder)
        m_excluder = new YExcluder;
    // Both timers are only prepared here: markDirty() starts this one, and a finished scan starts
    // the other.
    if (!m_updateTimer) {
        m_updateTimer = new QTimer(this);
        connect(m_updateTimer, &QTimer::timeout, this, &MountpointManager::updateTick);
        yclock::setInterval(m_updateTimer, 100);
    }
    if (!m_stopScanningTimer) {
        m_stopScanningTimer = new QTimer(this);
        connect(m_stopScanningTimer, &QTimer::timeout, this, &MountpointManager::stopScanningTick);
        yclock::setInterval(m_stopScanningTimer, 300);
    }
    m_tracker.clear();

    // Folders still in memory keep their state, so the database is not read over them and a tick
    // picks up what waits. stop() empties the list, and the start after it does the full load.
    if (!m_mountpoints.isEmpty()) {
        onTick();
        return;
    }

    Error error;
    QList<Mountpoint *> loaded = m_store->list(&error);
    if (error.isError()) {
        qDeleteAll(loaded);
        emit inited(error);
        return;
    }
    m_mountpoints = loaded;

    // The folders are not in m_byId yet, so the dirty marks set by applySchedules() have no effect
    // here; it sets noSchedule and hands the periods to the worker. startNow is false because the
    // loop further down decides which folders start.
    const QList<YScheduler::YSchedulerPeriod> periods = m_store->loadSchedules(&error).values();
    m_hasSchedules = !periods.isEmpty();
    applySchedules(periods, false);

    error = Error();
    const YExcluder::YExcludes loadedExcludes = m_store->loadExcludes(&error);
    if (error.isError()) {
        emit inited(error);
        return;
    }
    m_excludes = loadedExcludes;
    {
        // "C:/A/B/mm.db" gives "C:/A", the folder above the one that holds the database. It goes
        // into m_excluder only and is therefore not saved with m_excludes.
        QStringList sections = m_databasePath.split(QLatin1Char('/'));
        if (sections.size() > 2)
            m_excluder->add(sections.mid(0, sections.size() - 2).join(QLatin1Char('/')));
    }
    // Published before the first Start message, so the patterns are sent out ahead of the work
    // they limit.
    if (!m_excludes.isEmpty()) {
        const QStringList all = m_excludes.values();
        publishMessage(new MountpointMessage(MountpointMessage::ExcludesAdded, -1, all, false));
        for (const QString &p : all)
            m_excluder->add(p);
    }

    Mountpoint *sync = nullptr;
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->type == Mountpoint::SyncFolder)
            sync = m;
    }
    // Keeps the sync folder out of the backup even when it lies inside a backed-up folder. If the
    // save fails, the pattern still holds for this run; the error goes out with inited() and
    // loading goes on.
    if (sync && !m_excluder->isExcluded(sync->path)) {
        m_excluder->add(sync->path);
        m_excludes.insert(-1, sync->path);
        YLOG_TRACE(logger(), "Added sync folder to exclude list : %1 - %2", sync->path,
                   m_excluder->isExcluded(sync->path) ? QStringLiteral("Y") : QStringLiteral("N"));
        error = m_store->saveExcludes(m_excludes);
        if (error.isError())
            YLOG_ERROR(logger(), "Unable to set syncfolder as excluded: %1", error.message());
    }
    emit inited(error);
    emit excludes(m_excludes, error);

    QList<Mountpoint> listed;
    QList<Mountpoint *> toStart;
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        // The database may hold another device name. Backup folders are moved to the present one,
        // while the sync folder keeps its own.
        if (!m_deviceName.isEmpty() && m->type == Mountpoint::BackupFolder && m->device != m_deviceName) {
            m->device = m_deviceName;
            if (m_store->update(*m).isError())
                YLOG_WARN(logger(), "Unable to update device name %1 for mountpoint %2", m_deviceName, m->name);
            else
                YLOG_TRACE(logger(), "Updated mountpoint %2 set device %1", m_deviceName, m->name);
        }
        m->noSchedule = !m_hasSchedules;
        m->exists = FileSystem::Exists(m->path);
        QString word;
        if (m->status == Mountpoint::DeleteQueue || m->status == Mountpoint::Deleting)
            word = QStringLiteral("Deleting");
        else if (m->suspended)
            word = QStringLiteral("Suspended");
        else
            word = m->exists ? QStringLiteral("Present") : QStringLiteral("Not Present");
        YLOG_INFO(logger(), "Loaded [%3][%2]  %1 ", m->path, word, m->id);
        // The index is filled before the observer is set, because markDirty() drops ids that
        // m_byId does not know.
        m_byId.insert(m->id, m);
        m_byPath.insert(m->path, m);
        m->statusObserver = m_statusObserver;
        if (m_mpWorker)
            m_mpWorker->requestStart(m);
        // An excluded folder is marked and remembered for removeExcludes(), a suspended one is
        // left as it is, and under a schedule the start is left to the worker's signals. Without a
        // schedule a present folder past Added is queued and started below. A folder in deletion
        // skips the exclusion test, since ExcludedAboveRoot would overwrite the status that
        // carries the delete on.
        if (m->status != Mountpoint::Deleting && m->status != Mountpoint::DeleteQueue
            && m_excluder->isExcluded(m->path)) {
            m->setStatus(Mountpoint::ExcludedAboveRoot);
            m_excludedAboveRoot.insert(m->id);
        } else if (m->suspended) {
        } else if (m_hasSchedules) {
            YLOG_TRACE(logger(), "Starting %1 as scheduled", m->path);
            toStart.append(m);
        } else if (m->status != Mountpoint::Added && m->status != Mountpoint::DeleteQueue && m->noSchedule
                   && m->exists) {
            m->setStatus(Mountpoint::QueuedForScan);
            toStart.append(m);
        }
        // MountpointDatabase::list() turns Deleting into DeleteQueue, so a delete cut short by the
        // last exit shows up here. It is left out of the list that is sent, and onTick() at the
        // end takes it up again.
        if (m->status == Mountpoint::DeleteQueue)
            YLOG_WARN(logger(), "Started as deleted");
        else
            listed.append(*m);
    }
    emit schedules(periods, Error());
    emit list(listed);
    if (!m_hasSchedules) {
        startMountpoints(toStart);
        // With nothing to start, no confirmation will come to run startsSettled(), so
        // ManagersStarted is published here.
        if (toStart.isEmpty())
            publishMessage(new MountpointMessage(MountpointMessage::ManagersStarted, -1));
    }
    onTick();
}

// stopManagers() stops the folders but keeps most of them loaded; this ends the worker and forgets
// them all. Delayed work such as sendDelete() looks its folder up by id and finds nothing
// afterwards.
void MountpointManager::stop(int now)
{
    if (workerStatus().first != 1)
        return;
    if (m_mpWorker) {
        for (Mountpoint *m : qAsConst(m_mountpoints))
            m_mpWorker->requestStop(m);
    }
    AbstractManager::stop(now);
    m_byId.clear();
    m_byPath.clear();
    m_tracker.clear();
    qDeleteAll(m_mountpoints);
    m_mountpoints.clear();
    m_dirty.clear();
    m_scanning.clear();
    m_scanDone.clear();
    m_scanCounters.clear();
    m_deleting.clear();
    m_excludedAboveRoot.clear();
    // A closed MountpointDatabase has given up its connection, so the object is deleted and
    // start() makes a new one.
    if (m_store) {
        m_store->close();
        delete m_store;
        m_store = nullptr;
    }
}

void MountpointManager::stopManagers(bool shutdown)
{
    stopManagersFor(shutdown, false);
}

void MountpointManager::stopManagersFor(bool shutdown, bool passingFault)
{
    if (m_stopped) {
        qWarning("Already stopped");
        return;
    }
    publishMessage(new MountpointMessage(MountpointMessage::StopEverything, 0));
    // Set before any folder is stopped: stopsSettled() needs it to tell a full stop from a single
    // one, and onTick() creates no folders on the service while it is set.
    m_stopRequested = true;
    if (passingFault) {
        // A passing fault keeps the folders just added: they go back to Added
        // and are created on the service once the managers run again.
        for (Mountpoint *m : qAsConst(m_mountpoints)) {
            if (m->status == Mountpoint::AddingRemotely) {
                m->setStatus(Mountpoint::Added);
                if (m_store)
                    m_store->update(*m);
            }
        }
    } else {
        deleteUnfinished();
    }
    m_tracker.shutdown = shutdown;
    // A folder that is still starting is not active yet, and canStop() would refuse it. stopAll()
    // therefore waits in onIdle while confirmations are pending.
    if (!m_tracker.starting.isEmpty() || !m_tracker.stopping.isEmpty()) {
        YLOG_TRACE(logger(), "deffering stop til %1 mps report status", m_tracker.active.size());
        m_tracker.setOnIdle([this] { stopAll(); });
    } else {
        YLOG_TRACE(logger(), "Stopping now");
        stopAll();
    }
    flushUpdates();
}

void MountpointManager::stopAll()
{
    const QHash<int, Mountpoint *> copy = m_byId;
    for (auto it = copy.constBegin(); it != copy.constEnd(); ++it) {
        Mountpoint *m = it.value();
        if (m_tracker.starting.contains(m->id))
            YLOG_WARN(logger(), "Stopping while starting [%1]%2", m->id, m->name);
        const int id = m->id;
        // The callback keeps the id and not the pointer, as the folder may be gone when the
        // confirmation comes. Stopping is set only after the stop was accepted, so a folder that
        // was not active keeps its status.
        if (stopMountpointThen(m, [this, id] {
                if (Mountpoint *f = m_byId.value(id)) {
                    f->setStatus(Mountpoint::Paused);
                    flushUpdates();
                }
            }))
            m->setStatus(Mountpoint::Stopping);
    }
    // With no active folder there is no confirmation to wait for, so the stop is reported here at
    // once instead of by stopsSettled().
    if (!m_tracker.active.isEmpty()) {
        armPendingTimer(false);
    } else {
        m_stopped = true;
        m_stopRequested = false;
        emit stoppedManagers();
    }
}

void MountpointManager::onStop()
{
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        m->setCount(Mountpoint::UploadErrorCount, Count(0, 0));
        markDirty(m->id);
    }
    flushUpdates();
}

// Turns a waiting status into action: Added sends Create, Ready is queued for a scan, DeleteQueue
// begins the removal. The status changes at once, so the next tick does not repeat the work. The
// answers arrive as Created and Removed in onNetworkManagerMessage(). The sync folder is passed
// over; add_sync_mountpoint() starts it directly.
void MountpointManager::onTick()
{
    for (int i = 0; i < m_mountpoints.size(); ++i) {
        Mountpoint *m = m_mountpoints.at(i);
        if (m->type != Mountpoint::BackupFolder)
            continue;
        if (m->status == Mountpoint::Added) {
            // No creation on the service while the managers stop or are stopped.
            if (m_stopped || m_stopRequested)
                continue;
            m->ip = FileSystem::GetIpForPath(m->path).toString();
            // Saved before Create goes out. If the program ends before the answer,
            // MountpointDatabase::list() turns AddingRemotely back into Added and the creation is
            // sent again.
            m->setStatus(Mountpoint::AddingRemotely);
            if (m_store)
                m_store->update(*m);
            publishMessage(new MountpointMessage(MountpointMessage::Create, *m, false));
        } else if (m->status == Mountpoint::Ready) {
            m->setStatus(Mountpoint::QueuedForScan);
            if (m_store)
                m_store->update(*m);
        } else if (m->status == Mountpoint::DeleteQueue) {
            if (m_mpWorker)
                m_mpWorker->requestStop(m);
            YLOG_INFO(logger(), "Queuing delete of [%1]%2", m->id, m->name);
            m_deleting.insert(m->id);
            m->setStatus(Mountpoint::Deleting);
            const int id = m->id;
            // An active folder is stopped first and its delete is sent from the stop callback,
            // after the local managers have let go of it. An inactive one, or one whose stop was
            // refused, gets its delete after one second.
            if (!m_tracker.active.contains(id)) {
                yclock::singleShot(1000, this, [this, id] { sendDelete(id); });
            } else if (!stopMountpointThen(m, [this, id] { sendDelete(id); })) {
                yclock::singleShot(1000, this, [this, id] { sendDelete(id); });
            }
            // The folder no longer counts as Uploading, and it may have been the last one holding
            // back backup_finished.
            checkBackupFinished();
        }
    }
    // Holds the reports to one batch in about 50 ms, however often ticks come; updateTick() keeps
    // the same limit.
    if (m_lastFlush.elapsed() > 50 && !m_dirty.isEmpty()) {
        flushUpdates();
        m_lastFlush.restart();
    }
}

void MountpointManager::setDeviceName(const QString &name)
{
    YLOG_TRACE(logger(), "setDeviceName %1", name);
    m_deviceName = name;
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->type != Mountpoint::BackupFolder || m->device == name)
            continue;
        const QString old = m->device;
        m->device = name;
        // Without a store nothing is written and that counts as success. A row that could not be
        // written keeps the old device, which the comparison in start() finds at the next load.
        const Error e = m_store ? m_store->update(*m) : Error();
        if (e.isError())
            YLOG_WARN(logger(), "Unable to update mountpoint after device name change %1 >> %2 : %3", old, name,
                      e.message());
        else
            YLOG_TRACE(logger(), "Updated device %1 >> %2 [%3]", old, name, m->name);
    }
}

// --- updates ------------------------------------------------------------------------

void MountpointManager::markDirty(int id)
{
    // Folders not yet or no longer indexed are ignored. The timer starts with the first mark, so
    // several changes within its 100 ms go out as one report per folder.
    if (!m_byId.contains(id))
        return;
    m_dirty.insert(id);
    if (m_updateTimer && !m_updateTimer->isActive())
        m_updateTimer->start();
}

void MountpointManager::updateTick()
{
    if (m_lastFlush.elapsed() > 50 && !m_dirty.isEmpty()) {
        flushUpdates();
        m_lastFlush.restart();
    }
}

void MountpointManager::flushUpdates()
{
    // Works on a snapshot, because a status change below may run the observer, which marks the
    // same id again. The mark is taken off after the status change for the same reason, so that
    // one report covers both.
    const QList<int> ids = m_dirty.values();
    for (int id : ids) {
        Mountpoint *m = m_byId.value(id);
        // Outside a schedule period a folder is reported as waiting, whatever it was set to
        // before; held statuses are the exception. This is the one place that applies the rule to
        // folders from all the different callers.
        if (m && !m_inSchedulePeriod && m_hasSchedules && m->status != Mountpoint::ScheduleWaiting
            && !heldStatus(m->status))
            m->setStatus(Mountpoint::ScheduleWaiting);
        m_dirty.remove(id);
        if (m)
            emit updated(*m);
    }
    if (m_updateTimer)
        m_updateTimer->stop();
    checkAllIdle();
}

// Settles the status some time after a scan, so that scans in quick succession do not make it
// jump. m_scanDone holds the scan counter at the moment of Done: with 1 there and 2 in
// m_scanCounters another scan has begun since, and the folder is left until the next Done starts
// the timer again.
void MountpointManager::stopScanningTick()
{
    const QList<int> ids = m_scanDone.keys();
    for (int id : ids) {
        if (m_scanDone.value(id) != m_scanCounters.value(id) || m_scanning.contains(id) || !m_byId.contains(id))
            continue;
        m_scanDone.remove(id);
        if (m_deleting.contains(id))
            continue;
        Mountpoint *m = m_byId.value(id);
        if (m_store)
            m_store->update(*m);
        if (!isRunning())
            continue;
        if (m->hasPendingUploads())
            m->setStatus(Mountpoint::Uploading);
        else if (m->noSchedule)
            m->setStatus(Mountpoint::AllGood);
        else if (m_hasSchedules)
            m->setStatus(Mountpoint::ScheduleRunning);
        else
            m->setStatus(Mountpoint::ScheduleWaiting);
    }
    if (m_stopScanningTimer)
        m_stopScanningTimer->stop();
}

// Publishes AllIdle the first time that the folders taking part are at rest; the flag keeps it
// from being sent again. The sync folder and folders whose root is missing do not hold it back,
// but any status other than the four below does.
void MountpointManager::checkAllIdle()
{
    if (m_allIdleReported)
        return;
    for (const Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->type == Mountpoint::SyncFolder || !m->exists)
            continue;
        switch (m->status) {
        case Mountpoint::ScheduleWaiting:
        case Mountpoint::Paused:
        case Mountpoint::AllGood:
        case Mountpoint::ScheduleRunning:
            break;
        default:
            return;
        }
    }
    m_allIdleReported = true;
    publishMessage(new MountpointMessage(MountpointMessage::AllIdle, -1));
}

// Waits until no folder is Uploading, then reports what was completed since the last report and
// starts the sum afresh. Counts of folders removed in the meantime are left out.
void MountpointManager::checkBackupFinished()
{
    for (const Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->status == Mountpoint::Uploading)
            return;
    }
    Count sum;
    for (auto it = m_completedCounts.constBegin(); it != m_completedCounts.constEnd(); ++it) {
        if (m_byId.contains(it.key()))
            sum += it.value();
    }
    m_completedCounts.clear();
    emit backup_finished(QStringLiteral("all"), sum);
}

// --- start/stop of single folders ---------------------------------------------------------

bool MountpointManager::startMountpoint(Mountpoint *m)
{
    // Asks the managers to start one folder, which becomes active when both have confirmed. A
    // folder that is stopping still counts as active and is refused, so a restart during a stop
    // has to go through startAfterStop(). The result says whether the request went out.
    if (!m)
        return false;
    if (m_tracker.starting.contains(m->id)) {
        YLOG_WARN(logger(), "cannot send start for already starting mp: [%1]%2", m->id, m->name);
        return false;
    }
    if (!FileSystem::Exists(m->path)) {
        YLOG_WARN(logger(), "Unable to start when root is unavailiable [%1]%2", m->id, m->name);
        return false;
    }
    if (m_tracker.active.contains(m->id)) {
        YLOG_WARN(logger(), "cannot send start for active mp: [%1]%2", m->id, m->name);
        return false;
    }
    // Entered before the message is published, so that the answers find their entry in starting.
    m_tracker.starting.insert(m->id, new PendingConfirmation(m->id, m->name));
    publishMessage(new MountpointMessage(MountpointMessage::Start, *m, false));
    if (Mountpoint *known = m_byId.value(m->id))
        known->setStatus(Mountpoint::QueuedForScan);
    armPendingTimer(true);
    return true;
}

// The bulk form used at load, with one message for all folders. Unlike startMountpoint() it does
// not test whether the root exists; start() has already picked the folders that may run.
void MountpointManager::startMountpoints(const QList<Mountpoint *> &list)
{
    QList<Mountpoint> copies;
    for (Mountpoint *m : list) {
        if (m_tracker.starting.contains(m->id))
            YLOG_WARN(logger(), "Unable to start. already starting [%1] %2", m->id, m->path);
        else
            m_tracker.starting.insert(m->id, new PendingConfirmation(m->id, m->name));
        copies.append(*m);
    }
    publishMessage(new MountpointMessage(copies));
    for (Mountpoint *m : list) {
        if (Mountpoint *known = m_byId.value(m->id))
            known->setStatus(Mountpoint::QueuedForScan);
    }
    if (!m_tracker.starting.isEmpty())
        armPendingTimer(true);
}

// A folder that is still starting fails here too, since it is not active until its start is
// confirmed. The text in what only tells the callers apart in the log.
bool MountpointManager::canStop(const Mountpoint *m, const char *what) const
{
    if (!m)
        return false;
    if (m_tracker.stopping.contains(m->id)) {
        YLOG_WARN(logger(), "cannot send stop for already stopping mp: [%1]%2", m->id, m->name);
        return false;
    }
    if (!m_tracker.active.contains(m->id)) {
        YLOG_WARN(logger(), "cannot send %1 for non-active mp: [%2]%3", QLatin1String(what), m->id, m->name);
        return false;
    }
    return true;
}

bool MountpointManager::stopMountpoint(Mountpoint *m)
{
    if (!canStop(m, "stop"))
        return false;
    m_tracker.stopping.insert(m->id, new PendingConfirmation(m->id, m->name));
    publishMessage(new MountpointMessage(MountpointMessage::Stop, *m, m_tracker.shutdown));
    armPendingTimer(false);
    return true;
}

// Adds a restart to a stop that is under way. A callback already waiting, such as that of a
// suspension, runs first and is not lost. The conditions are tested when the stop is done, because
// the folder may have been removed, suspended or lost its root by then. If the stop times out,
// expirePending() drops the callback and there is no restart.
void MountpointManager::startAfterStop(int id)
{
    std::function<void()> before = m_tracker.stopCallbacks.take(id);
    m_tracker.stopCallbacks.insert(id, [this, id, before] {
        if (before)
            before();
        Mountpoint *again = m_byId.value(id);
        if (again && again->exists && !again->suspended && !m_tracker.active.contains(id))
            startMountpoint(again);
    });
}

// Tests canStop() before it stores the work, because a refused stop must not replace the callback
// of a stop that is already running. False means that the work will not run, and the caller has to
// deal with that.
bool MountpointManager::stopMountpointThen(Mountpoint *m, std::function<void()> work)
{
    if (!canStop(m, "stopfn"))
        return false;
    m_tracker.stopCallbacks.insert(m->id, std::move(work));
    return stopMountpoint(m);
}

// The dumps repeat every 5 s while anything is pending; one timer chain for
// the starts and one for the stops.
void MountpointManager::armPendingTimer(bool starts)
{
    bool &armed = starts ? m_startingTimerArmed : m_stoppingTimerArmed;
    if (armed)
        return;
    armed = true;
    // The flag is cleared before pendingTimer() runs, since that call arms the timer again while
    // entries remain.
    yclock::singleShot(5000, this, [this, starts] {
        (starts ? m_startingTimerArmed : m_stoppingTimerArmed) = false;
        pendingTimer(starts);
    });
}

void MountpointManager::startingTimer()
{
    pendingTimer(true);
}

void MountpointManager::stoppingTimer()
{
    pendingTimer(false);
}

void MountpointManager::pendingTimer(bool starts)
{
    // A reference to the live table, so the test at the end sees what expirePending() left.
    // Time-outs are looked for at these 5 s steps, so an entry can end up to about 5 s after its
    // limit.
    const QHash<int, PendingConfirmation *> &table = starts ? m_tracker.starting : m_tracker.stopping;
    if (table.isEmpty())
        return;
    YLOG_TRACE(logger(), "-----------------------------");
    for (const PendingConfirmation *p : table) {
        for (auto it = p->confirmations.constBegin(); it != p->confirmations.constEnd(); ++it) {
            if (it.value())
                continue;
            if (starts)
                YLOG_TRACE(logger(), "Not started owner: %1 -- %2", message_type_name(it.key()), it.value());
            else
                YLOG_TRACE(logger(), "Not stopped[%1] owner: %2 -- %3", p->id, message_type_name(it.key()), it.value());
        }
    }
    expirePending(starts);
    if (!table.isEmpty())
        armPendingTimer(starts);
}

// A start or stop whose confirmations did not all come within the time-out
// ends with an error, so that the work waiting for it (a suspend, a delete,
// the stop of the whole backup) is not held up for good. The time-out is a
// limit on the managers' real work, so it runs on real time.
void MountpointManager::expirePending(bool starts)
{
    QHash<int, PendingConfirmation *> &table = starts ? m_tracker.starting : m_tracker.stopping;
    const qint64 now = yclock::limitSteadyMs();
    QList<int> expired;
    // The ids are collected first, because the next loop takes the entries out of this same table.
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        if (now - it.value()->since >= m_confirmationTimeout)
            expired.append(it.key());
    }
    if (expired.isEmpty())
        return;
    for (int id : qAsConst(expired)) {
        PendingConfirmation *p = table.take(id);
        QStringList missing;
        for (auto it = p->confirmations.constBegin(); it != p->confirmations.constEnd(); ++it) {
            if (!it.value())
                missing.append(message_type_name(it.key()));
        }
        const QString text = starts ? QStringLiteral("The folder did not start in time (no answer from %1)")
                                    : QStringLiteral("The folder did not stop in time (no answer from %1)");
        const Error e(Error::Timeout, text.arg(missing.join(QLatin1String(", "))));
        YLOG_WARN(logger(), "%1 [%2]%3", e.message(), id, p->name);
        delete p;
        if (!starts) {
            // The work that needed a confirmed stop is not done; a later
            // request may try again.
            m_tracker.active.remove(id);
            m_tracker.stopCallbacks.remove(id);
            m_deleting.remove(id);
        }
        if (Mountpoint *m = m_byId.value(id))
            emit error(*m, e);
    }
    // The expired entries may have been the last ones pending, so the same check runs as after a
    // real confirmation; a full stop can finish this way.
    if (starts)
        m_tracker.startsSettled();
    else
        m_tracker.stopsSettled();
}

// --- add ------------------------------------------------------------------------------------

void MountpointManager::add(QString path, QString name)
{
    // Checks the folder in order of cost: first its text and the local state, last a request to
    // the service, whose answer goes on in resolveRemoteName(). The outcome is sent with added(),
    // or with new_name_please() when the name is taken.
    if (m_stopped) {
        YLOG_WARN(logger(), "Cannot add folders to backup when stopped");
        emit added(Mountpoint(name, path, Mountpoint::BackupFolder),
                   Error(Error::NotAvailiable, tr("Cannot add folders to backup when stopped")));
        return;
    }
    // Trailing slashes go before the name is derived: "D:/" becomes "D:", its last part "D:"
    // becomes the name, and the colon is cut below, which leaves "D". KeepEmptyParts gives last()
    // a part to return even for an empty path.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (name.isEmpty())
        name = path.split(QLatin1Char('/'), Qt::KeepEmptyParts).last();
    while (name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    // One composed form, so a letter followed by a separate accent and the same letter with a
    // built-in accent compare as equal.
    name = name.normalized(QString::NormalizationForm_C);
    if (path.size() == 2 && path.endsWith(QLatin1Char(':')) && name.endsWith(QLatin1Char(':')))
        name.chop(1);

    // Refusals report the tidied name and path and not the text that came in.
    const Mountpoint reported(name, path, Mountpoint::BackupFolder);
    auto refuse = [&](const Error &e) { emit added(reported, e); };
    if (!m_store) {
        refuse(Error(Error::NotSetup, tr("Not running")));
        return;
    }
    if (!FileSystem::Exists(path)) {
        refuse(Error(Error::DoesNotExist, QString()));
        return;
    }
    if (m_byPath.contains(path)) {
        refuse(Error(Error::AlreadyExists, tr("The folder is already added to backup")));
        return;
    }
    if (has_control_char(name)) {
        const int at = index_of_control_char(name);
        if (at > 0)
            refuse(Error(Error::InvalidRequest, tr("The folder contains an invalid character: [%1]").arg(name.at(at))));
        else
            refuse(Error(Error::InvalidRequest, tr("The folder contains one or more invalid characters")));
        return;
    }
    // Folder, device and user name all become parts of a path on the service, so each has to be a
    // single plain segment; a separator in one of them would lead to another place.
    if (name.isEmpty() || unsafePathName(name)) {
        refuse(Error(Error::InvalidRequest, tr("The folder name cannot be used as a name on the service: %1").arg(name)));
        return;
    }
    if (m_deviceName.isEmpty() || unsafePathName(m_deviceName)) {
        refuse(Error(Error::InvalidRequest,
                     tr("The device name cannot be used as a name on the service: %1").arg(m_deviceName)));
        return;
    }
    if (m_userName.isEmpty() || unsafePathName(m_userName)) {
        refuse(Error(Error::InvalidRequest, tr("The user name cannot be used in a path on the service")));
        return;
    }
    if (has_emoji(name))
        YLOG_WARN(logger(), "The folder contains an emojii. Deferring sanity-check to server");
    // size() counts UTF-16 units, so many emoji use up two of the allowed length.
    if (name.size() > MaxNameLength) {
        refuse(Error(tr("The name of the folder added cannot be longer then 64 characters")));
        return;
    }
    for (const Mountpoint *e : qAsConst(m_mountpoints)) {
        // Backup folders may not lie inside one another in either direction. With the sync folder
        // it depends: a new folder below it is refused, while one above it is allowed, since the
        // sync folder is excluded from the backup.
        const bool newBelow = FileSystem::IsSubPath(e->path, path);
        const bool existingBelow = FileSystem::IsSubPath(path, e->path);
        if (!newBelow && !existingBelow)
            continue;
        if (e->type != Mountpoint::SyncFolder) {
            refuse(Error(Error::ConflictError,
                         tr("The path is in conflict with an existing backup : %1 %2").arg(path, e->path)));
            return;
        }
        if (newBelow) {
            refuse(Error(Error::ConflictError,
                         tr("The folder is located in your sync folder and can’t be added to your backup. All files "
                            "and folder inside the sync folder are automatically uploaded and synchronized between all "
                            "your registered devices.")));
            return;
        }
    }
    if (!m_fileService) {
        refuse(Error(tr("Unable to check server state prior to adding folder to backup. Please try again later")));
        return;
    }
    YLOG_TRACE(logger(), "Getting list of remote mountpoints");
    // The answer comes later, when the manager may be gone, so the callback holds a QPointer and
    // its own copies of path and name.
    QPointer<MountpointManager> self(this);
    m_fileService->get_and_process(QLatin1Char('/') + m_userName + QLatin1Char('/') + m_deviceName,
                                   [self, path, name](QByteArray body, Error err) {
                                       if (self)
                                           self->resolveRemoteName(path, name, body, err);
                                   });
}

void MountpointManager::resolveRemoteName(const QString &path, const QString &name, const QByteArray &body,
                                          const Error &err)
{
    const Error unreachable(tr("Unable to check server state prior to adding folder to backup. Please try again later"));
    // A list that cannot be fetched or read ends the attempt. Without the remote names a clash
    // could go unnoticed, so nothing is created.
    if (err.isError()) {
        emit added(Mountpoint(name, path, Mountpoint::BackupFolder), unreachable);
        return;
    }
    Error parseError;
    const Yftp::Device device = Yftp::readDevice(body, &parseError);
    if (parseError.isError()) {
        emit added(Mountpoint(name, path, Mountpoint::BackupFolder), unreachable);
        return;
    }
    QString chosen = name;
    // A remote folder whose name differs only in case is taken over with its remote spelling:
    // asked for "photos" where "Photos" exists, the new folder is called "Photos".
    for (const Yftp::Mountpoint &remote : device.mountpoints) {
        if (remote.name.compare(chosen, Qt::CaseInsensitive) == 0) {
            YLOG_TRACE(logger(), "Possible remote conflict: [%1] == [%2]", remote.name, chosen);
            chosen = remote.name;
            break;
        }
    }
    // When a local folder already has the name, chosen comes back empty and another name is asked
    // for. The function handed out queues add() again, so the new name goes through all the
    // checks.
    chosen = uniqueName(chosen);
    if (chosen.isEmpty()) {
        YLOG_TRACE(logger(), "Requesting new name.. %1 %2 ", name, path);
        QPointer<MountpointManager> self(this);
        std::function<void(QString, QString)> fn = [self](QString p, QString n) {
            if (self)
                QMetaObject::invokeMethod(self, "add", Qt::QueuedConnection, Q_ARG(QString, p), Q_ARG(QString, n));
        };
        emit new_name_please(path, name,
                             tr("The name we attempted to use was '%1', but this name was already taken").arg(name), fn);
        return;
    }
    if (chosen != name)
        YLOG_DEBUG(logger(), "Changed default name %1 for %2 to %3", name, path, chosen);
    // Tested once more, because chosen may be the remote spelling and not the name that add()
    // accepted.
    if (unsafePathName(chosen)) {
        emit added(Mountpoint(chosen, path, Mountpoint::BackupFolder),
                   Error(Error::InvalidRequest, tr("The folder name cannot be used as a name on the service: %1").arg(chosen)));
        return;
    }
    const Error e = createMountpoint(chosen, path);
    if (e.isError()) {
        emit added(Mountpoint(chosen, path, Mountpoint::BackupFolder), e);
        return;
    }
    Mountpoint *m = m_byPath.value(path);
    YLOG_TRACE(logger(), "Adding %1 -  %2", path, m->toString());
    // Tells of the local record only. The creation on the service follows from a later tick, and a
    // failure there is reported with error() by finish_creating_mountpoint().
    emit added(*m, Error());
    queueTick();
}

// Makes up no substitute: an empty result means that a local folder has the name already, in
// whatever letter case. The sync folder does not count, and trailing spaces are cut from the
// result.
QString MountpointManager::uniqueName(const QString &name) const
{
    for (const Mountpoint *m : m_mountpoints) {
        if (m->type != Mountpoint::SyncFolder && m->name.compare(name, Qt::CaseInsensitive) == 0)
            return QString();
    }
    QString result = name;
    while (result.endsWith(QLatin1Char(' ')))
        result.chop(1);
    return result;
}

Error MountpointManager::createMountpoint(const QString &name, const QString &path)
{
    if (name.size() > MaxNameLength)
        return Error(tr("The name of the folder added cannot be longer then 64 characters"));
    if (!m_store)
        return Error(Error::NotSetup, tr("Not running"));
    auto *m = new Mountpoint(name, path, Mountpoint::BackupFolder);
    m->device = m_deviceName;
    // The insert sets m->id, which the index below needs. Nothing is registered before it
    // succeeds, so after a failure it is enough to delete the record.
    const Error e = m_store->add(*m);
    if (e.isError()) {
        delete m;
        return e;
    }
    m_mountpoints.append(m);
    m_byPath.insert(path, m);
    m_byId.insert(m->id, m);
    if (m_mpWorker)
        m_mpWorker->requestStart(m);
    m->statusObserver = m_statusObserver;
    return Error();
}

// Takes up the service's answer to Create. On failure the folder leaves memory and database as if
// it had not been added. On success it is saved as Ready and then marked as excluded, started, or
// left to the schedule.
void MountpointManager::finish_creating_mountpoint(const Mountpoint &copy, const Error &err)
{
    Mountpoint *folder = m_byPath.value(copy.path);
    if (!folder) {
        onTick();
        return;
    }
    folder->setStatus(err.isError() ? Mountpoint::AddError : Mountpoint::Ready);
    if (err.isError()) {
        // A copy for the signal, because the record leaves the lists and is deleted below. Its id
        // also leaves m_dirty, since the status change above may have marked it.
        const Mountpoint reported = *folder;
        m_byId.remove(folder->id);
        m_byPath.remove(folder->path);
        m_mountpoints.removeAll(folder);
        m_dirty.remove(folder->id);
        if (m_store) {
            const Error e = m_store->remove(*folder);
            if (e.isError())
                qDebug() << Q_FUNC_INFO << "Remove after failed add error" << e.message();
        }
        qDebug() << "Error err" << err.message();
        emit error(reported, Error(Error::DatabaseError, QStringLiteral("Unable to add mountpoint : %1").arg(err.message())));
        delete folder;
        onTick();
        return;
    }
    const Error e = m_store ? m_store->update(*folder) : Error();
    if (e.isError()) {
        qDebug() << Q_FUNC_INFO << "Update error" << e.message();
        emit error(*folder, Error(Error::DatabaseError,
                                  QStringLiteral("Unable to update database after remote add : %1").arg(e.message())));
        onTick();
        return;
    }
    folder->noSchedule = !m_hasSchedules;
    if (m_excluder && m_excluder->isExcluded(folder->path)) {
        folder->setStatus(Mountpoint::ExcludedAboveRoot);
        m_excludedAboveRoot.insert(folder->id);
    } else if (folder->noSchedule) {
        startMountpoint(folder);
    } else {
        folder->setStatus(Mountpoint::ScheduleWaiting);
        if (m_mpWorker)
            m_mpWorker->requestSchedulerUpdate();
    }
    YLOG_TRACE(logger(), "Mountpoint created %1 %2 %3", folder->id, folder->path, Mountpoint::statusName(folder->status));
    emit updated(*folder);
    if (m_mpWorker)
        m_mpWorker->requestStart(folder);
    onTick();
}

// name and remotepath are not used: the folder is stored as "Sync" under localpath, and a path
// that is already known is just started. The status is Ready before the insert, because this
// folder does not go through the creation step that onTick() gives to backup folders.
void MountpointManager::add_sync_mountpoint(QString name, QString localpath, QString remotepath)
{
    Q_UNUSED(name)
    Q_UNUSED(remotepath)
    if (!m_store || !m_excluder) {
        YLOG_WARN(logger(), "Unable to add the sync folder while not started : %1", localpath);
        return;
    }
    if (Mountpoint *known = m_byPath.value(localpath)) {
        startMountpoint(known);
        return;
    }
    auto *m = new Mountpoint(QStringLiteral("Sync"), localpath, Mountpoint::SyncFolder);
    m->device = QStringLiteral("Yelvo");
    m->status = Mountpoint::Ready;
    const Error e = m_store->add(*m);
    if (e.isError())
        qDebug() << "Could not add sync mountpoint" << e.message();
    m_mountpoints.append(m);
    m_byId.insert(m->id, m);
    m_byPath.insert(m->path, m);
    m->statusObserver = m_statusObserver;
    if (m_mpWorker)
        m_mpWorker->requestStart(m);
    // Keeps the sync folder out of a backup folder that contains it. The key -1 ties the pattern
    // to no single folder.
    m_excluder->add(localpath);
    m_excludes.insert(-1, localpath);
    const Error saved = m_store->saveExcludes(m_excludes);
    if (saved.isError())
        YLOG_WARN(logger(), "Unable to add the sync folder exclude : %1", saved.message());
    startMountpoint(m);
}

// --- delete ---------------------------------------------------------------------------------

void MountpointManager::del(Mountpoint m)
{
    if (m_stopped) {
        YLOG_WARN(logger(), "Cannot delete while stopped [%1]%2", m.id, m.name);
        emit deleted(m, Error(Error::NotSetup, QStringLiteral("Not running")));
        return;
    }
    // m_deleting holds a folder from the tick that begins its removal until the answer or a stop
    // time-out, so a second request in that time is turned down.
    if (m_deleting.contains(m.id)) {
        YLOG_WARN(logger(), "Duplicate delete [%1]%2", m.id, m.name);
        emit deleted(m, Error(Error::AlreadyExists, QStringLiteral("Duplicate mountpoint")));
        return;
    }
    Mountpoint *known = m_byPath.value(m.path);
    if (!known) {
        YLOG_WARN(logger(), "Unknown delete [%1]%2", m.id, m.name);
        emit deleted(m, Error(Error::DoesNotExist, QStringLiteral("No such mountpoint")));
        return;
    }
    // Only marks the folder and saves the mark; onTick() does the stopping and sends the delete.
    // With DeleteQueue in the database, a delete requested just before the program ends is taken
    // up again by start().
    known->setStatus(Mountpoint::DeleteQueue);
    const Error e = m_store ? m_store->update(*known) : Error(Error::NotSetup, QStringLiteral("Not running"));
    if (e.isError()) {
        qDebug() << Q_FUNC_INFO << "Unable to start deleting mp";
        emit error(*known, Error(QStringLiteral("Unable to start deleting mp")));
        return;
    }
    emit updated(*known);
    queueTick();
}

// Runs after a delay or a stop, so it looks the folder up again and does nothing when it is gone.
void MountpointManager::sendDelete(int id)
{
    Mountpoint *m = m_byId.value(id);
    if (!m)
        return;
    YLOG_TRACE(logger(), "Sending delete message for [%1]%2", m->id, m->name);
    publishMessage(new MountpointMessage(MountpointMessage::Delete, *m, false));
}

void MountpointManager::finishDelete(const Mountpoint &folder, const Error &err)
{
    // A copy: the record passed in may be the one deleted below.
    const Mountpoint m = folder;
    // An answer is accepted while the id is in m_deleting; a late or repeated one ends here.
    if (!m_deleting.contains(m.id)) {
        YLOG_WARN(logger(), "no such delete for finished delete [%1]%2", m.id, m.name);
        return;
    }
    m_deleting.remove(m.id);
    if (err.isError()) {
        // The service kept the folder: so does the client, which runs it
        // again, and the requester learns of the failure.
        YLOG_WARN(logger(), "Delete of [%1]%2 failed: %3", m.id, m.name, err.message());
        if (Mountpoint *known = m_byPath.value(m.path)) {
            known->setStatus(Mountpoint::Ready);
            if (m_store)
                m_store->update(*known);
            emit updated(*known);
        }
        emit deleted(m, err);
    } else {
        Mountpoint *known = m_byPath.value(m.path);
        // The row goes before the record, so a folder that the database could not remove stays in
        // memory too. On success deleted() is sent last, with the copy, when the lists no longer
        // hold the folder.
        const Error e = (known && m_store) ? m_store->remove(*known) : Error();
        if (e.isError()) {
            emit deleted(m, Error(QStringLiteral("The mountpoint could not be removed from the database : %1")
                                      .arg(e.message())));
            emit deleted(m, e);
        } else if (known) {
            removeFolder(known);
            YLOG_DEBUG(logger(), "Deleted [%1]%2", m.id, m.name);
            delete known;
            emit deleted(m, Error());
        }
    }
    onTick();
}

// Takes the folder out of the lists and status sets but neither frees it nor touches its row; both
// are left to the caller.
void MountpointManager::removeFolder(Mountpoint *m)
{
    m_byPath.remove(m->path);
    m_byId.remove(m->id);
    m_mountpoints.removeAll(m);
    m_dirty.remove(m->id);
    m_scanning.remove(m->id);
    m_scanDone.remove(m->id);
    m_excludedAboveRoot.remove(m->id);
}

void MountpointManager::deleteUnfinished()
{
    m_unfinishedNames.clear();
    // Collected first, because the second loop takes entries out of m_mountpoints.
    QList<Mountpoint *> unfinished;
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->status == Mountpoint::AddingRemotely) {
            YLOG_TRACE(logger(), "Deleting unfinished mountpoint %1", m->id);
            m_unfinishedNames.append(m->name);
            unfinished.append(m);
        }
    }
    for (Mountpoint *m : qAsConst(unfinished)) {
        m_mountpoints.removeAll(m);
        emit deleted(*m, Error());
        removeFolder(m);
        if (m_store)
            m_store->remove(*m);
        delete m;
    }
}

// --- suspend, scan ----------------------------------------------------------------------------

void MountpointManager::suspend(Mountpoint m)
{
    const QString action = m.suspended ? QStringLiteral("Resume") : QStringLiteral("Suspend");
    YLOG_TRACE(logger(), "%1 %2", action, m.name);
    Mountpoint *known = m_byPath.value(m.path);
    if (!known) {
        YLOG_WARN(logger(), "Unable to %1 unknown mountpoint %2", action, m.path);
        return;
    }
    // m shows the folder as the requester saw it, and the new state is the opposite of that, not
    // of the stored one. Two equal requests thus end in the same state instead of undoing each
    // other.
    known->suspended = !m.suspended;
    const Error e = m_store ? m_store->update(*known) : Error(Error::NotSetup, QStringLiteral("Not running"));
    if (e.isError()) {
        known->suspended = m.suspended;
        YLOG_ERROR(logger(), "Unable to %1 mountpoint %2 : %3", action, m.path, e.message());
        return;
    }
    known->setCount(Mountpoint::ScanStatusCount, Count(0, 0));
    if (known->suspended) {
        // An inactive folder has nothing to stop and is only reported. For an active one the
        // callback reports again once both managers have confirmed the stop.
        if (!m_tracker.active.contains(known->id)) {
            markDirty(known->id);
        } else {
            const int id = known->id;
            const QString path = known->path;
            if (!stopMountpointThen(known, [this, id, path] {
                    YLOG_TRACE(logger(), "Suspended mp %1", path);
                    markDirty(id);
                    flushUpdates();
                }))
                YLOG_WARN(logger(), "Unable to suspend mountpoint : %1", path);
        }
    } else {
        // With schedules the worker's signals decide when the folder runs, so the worker is asked
        // for an update; without them the folder is started here.
        if (m_hasSchedules) {
            known->setStatus(Mountpoint::ScheduleWaiting);
            YLOG_TRACE(logger(), "Requesting schedule update");
            if (m_mpWorker)
                m_mpWorker->requestSchedulerUpdate();
        } else {
            known->setStatus(Mountpoint::QueuedForScan);
            if (m_tracker.stopping.contains(known->id)) {
                // Resumed before the stop of its suspension was done: it
                // starts once that stop is.
                YLOG_TRACE(logger(), "Resumed [%1] while it stops; it starts once its stop is done", known->path);
                startAfterStop(known->id);
            } else if (!startMountpoint(known)) {
                YLOG_WARN(logger(), "Unable to resume mountpoint : %1", known->path);
            }
        }
        YLOG_TRACE(logger(), "Resuming.. Set %1", Mountpoint::statusName(known->status));
    }
    flushUpdates();
    YLOG_TRACE(logger(), "%1ed %2", action, m.name);
}

void MountpointManager::scan(Mountpoint m)
{
    // Under a schedule an inactive folder is taken to be outside its period, and a requested scan
    // does not override that.
    if (m_hasSchedules && !m_tracker.active.contains(m.id)) {
        YLOG_WARN(logger(), "Cannot start scan while backup is scheduled and out of period %1", m.path);
        return;
    }
    Mountpoint *known = m_byId.value(m.id);
    if (!known)
        return;
    // Read from the managed record, because the copy passed in may be older than the last
    // suspension.
    if (known->suspended) {
        YLOG_WARN(logger(), "Ignoring scan request for suspended mountpoint [%1] %2", known->id, known->path);
        return;
    }
    known->setStatus(Mountpoint::QueuedForScan);
    YLOG_TRACE(logger(), "Requesting scan of %1", m.path);
    publishMessage(new MountpointMessage(MountpointMessage::Scan, m, false));
}

// --- exclusions --------------------------------------------------------------------------------

void MountpointManager::addExcludes(int mountpointId, QStringList paths, bool immediate)
{
    if (!m_excluder || !m_store) {
        YLOG_WARN(logger(), "Unable to add excludes while not started");
        return;
    }
    YLOG_TRACE(logger(), "adding %1 excludes to mountpoint %2 (immediate: %3)", paths.size(), mountpointId, immediate);
    // The patterns take effect in memory before the save. The database is given the whole set, and
    // a failed save is only logged, so the patterns then hold for this run.
    for (const QString &path : qAsConst(paths)) {
        m_excluder->add(path);
        YLOG_TRACE(logger(), "adding path [%1] to exclude list on mountpoint %2", path, mountpointId);
        m_excludes.insert(mountpointId, path);
    }
    const Error e = m_store->saveExcludes(m_excludes);
    if (e.isError())
        YLOG_ERROR(logger(), "Error savign excludes to db %1", e.message());
    publishMessage(new MountpointMessage(MountpointMessage::ExcludesAdded, mountpointId, paths, immediate));
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        // A pattern may cover the root of a folder itself. Such a folder is stopped, where a
        // refusal for an inactive one does no harm, and its id is kept so that removeExcludes()
        // can bring it back.
        if (!m_excluder->isExcluded(m->path))
            continue;
        m->setStatus(Mountpoint::ExcludedAboveRoot);
        markDirty(m->id);
        stopMountpoint(m);
        m_excludedAboveRoot.insert(m->id);
    }
}

void MountpointManager::removeExcludes(int mountpointId, QStringList paths)
{
    if (!m_store || !m_excluder)
        return;
    for (const QString &path : qAsConst(paths)) {
        m_excluder->remove(path);
        YLOG_TRACE(logger(), "removeExcludes %1 %2", mountpointId, path);
        m_excludes.remove(mountpointId, path);
    }
    YLOG_TRACE(logger(), "Saving %1 excludes", m_excludes.size());
    const Error e = m_store->saveExcludes(m_excludes);
    if (e.isError()) {
        YLOG_ERROR(logger(), "Unable to update excludes %1", e.message());
        return;
    }
    publishMessage(new MountpointMessage(MountpointMessage::ExcludesRemoved, mountpointId, paths, false));
    // Only folders held back by an exclusion are looked at, and another pattern may still cover
    // one of them. A folder that is free again becomes Ready and is started; if the start is
    // refused, the next tick finds a backup folder as Ready and queues it.
    const QList<int> ids = m_excludedAboveRoot.values();
    for (int id : ids) {
        Mountpoint *m = m_byId.value(id);
        if (!m || m_excluder->isExcluded(m->path))
            continue;
        m_excludedAboveRoot.remove(id);
        m->setStatus(Mountpoint::Ready);
        if (!startMountpoint(m))
            YLOG_TRACE(logger(), "Unable to send start due to removeExclude %1", m->name);
    }
}

// The id has no effect: the answer is the full table with all its keys.
void MountpointManager::listExcludes(int mountpointId)
{
    Q_UNUSED(mountpointId)
    emit excludes(m_excludes, Error());
}

// --- schedules ----------------------------------------------------------------------------------

void MountpointManager::setSchedules(QList<YScheduler::YSchedulerPeriod> periods)
{
    applySchedules(periods, true);
}

// Saves the periods, hands them to the worker and brings the folders in line. The database comes
// first: when the save fails, the worker and the folders are left alone and the error goes out
// with schedules(). startNow says whether idle folders may be started here.
void MountpointManager::applySchedules(const QList<YScheduler::YSchedulerPeriod> &periods, bool startNow)
{
    if (!m_store) {
        YLOG_WARN(logger(), "Unable to update excludes. database is not running");
        emit schedules(periods, Error(Error::DatabaseError, QStringLiteral("mpm db is not active. cannot persist schedule change")));
        return;
    }
    QMultiHash<int, YScheduler::YSchedulerPeriod> table;
    // The key -1 only files the periods in the table; saveSchedules() stores the mountpoint held
    // in each period.
    for (const auto &p : periods)
        table.insert(-1, p);
    const Error e = m_store->saveSchedules(table);
    if (e.isError())
        YLOG_ERROR(logger(), "Unable to save schedule : %1", e.message());
    else if (m_mpWorker)
        m_mpWorker->setSchedules(periods);
    emit schedules(periods, e);
    if (e.isError())
        return;
    m_hasSchedules = !periods.isEmpty();
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        // Without periods, active folders get a status that no longer speaks of a schedule, and
        // idle ones that may run are started. With periods nothing is started or stopped here; the
        // worker's signals do that, and flushUpdates() shows the waiting.
        if (periods.isEmpty()) {
            m->noSchedule = true;
            if (m_tracker.active.contains(m->id)) {
                m->setStatus(m->hasPendingUploads() ? Mountpoint::Uploading : Mountpoint::AllGood);
            } else if (startNow && m->exists && !m->suspended && m->type == Mountpoint::BackupFolder
                       && !heldStatus(m->status)) {
                m->setStatus(Mountpoint::QueuedForScan);
                if (startMountpoint(m))
                    YLOG_TRACE(logger(), "Sent start %1", m->name);
                else
                    YLOG_TRACE(logger(), "Unable to start mp %1 due to scheduleStart", m->name);
            }
        } else {
            m->noSchedule = false;
        }
        markDirty(m->id);
    }
}

void MountpointManager::listSchedules(int mountpoint)
{
    // Reads the saved periods from the database for all folders, whatever id was asked for.
    Q_UNUSED(mountpoint)
    if (!m_store) {
        emit schedules({}, Error(Error::DatabaseError, QStringLiteral("mpm db is not active")));
        return;
    }
    emit schedules(m_store->loadSchedules().values(), Error());
}

// --- bus -------------------------------------------------------------------------------------------

void MountpointManager::handleMessages()
{
    // Each envelope type goes to one handler; messages of a further type need an entry here to
    // reach this manager.
    dispatchTaken({{Message::ScanManager, this, &MountpointManager::onScanManagerMessage},
                   {Message::Downloader, this, &MountpointManager::onDownloaderMessage},
                   {Message::NetworkManager, this, &MountpointManager::onNetworkManagerMessage},
                   {Message::ExceptionManager, this, &MountpointManager::onExceptionMessage},
                   {Message::UploadError, this, &MountpointManager::onUploadErrorMessage},
                   {Message::ShellManager, this, &MountpointManager::onShellManagerMessage}});
}

void MountpointManager::onNetworkManagerMessage(const NetworkManagerMessage *msg)
{
    const int id = msg->mountpointId;
    Mountpoint *m = m_byId.value(id);
    if (id == -1 || !m)
        return;
    // m points to the live record, and finish_creating_mountpoint() and finishDelete() may delete
    // it, so it must not be used after those calls.
    switch (msg->kind) {
    case NetworkManagerMessage::Created:
        finish_creating_mountpoint(*m, msg->error());
        break;
    case NetworkManagerMessage::Removed:
        finishDelete(*m, msg->error());
        break;
    case NetworkManagerMessage::Failure:
        YLOG_WARN(logger(), "Unhandled network error %1", msg->error().message());
        break;
    case NetworkManagerMessage::Available:
        confirmManager(true, Message::NetworkManager, id);
        break;
    case NetworkManagerMessage::Unavailable:
        confirmManager(false, Message::NetworkManager, id);
        break;
    default:
        break;
    }
}

void MountpointManager::onScanManagerMessage(const ScanManagerMessage *msg)
{
    const int id = msg->mountpointId;
    Mountpoint *m = m_byId.value(id);
    if (id == -1 || !m)
        return;
    switch (msg->kind) {
    case ScanManagerMessage::Scanning:
        // Counts the scans begun, so that stopScanningTick() can see whether another one followed
        // a Done. The status is left alone while uploads are pending.
        m_scanCounters[id] += 1;
        if (!m_deleting.contains(id)) {
            if (!m->hasPendingUploads())
                m->setStatus(Mountpoint::Scanning);
            m_scanning.insert(id);
        }
        break;
    case ScanManagerMessage::Done:
        m_scanning.remove(id);
        // Done does not settle the status itself; it notes the counter and starts the 300 ms timer
        // whose tick does.
        m_scanDone[id] = m_scanCounters.value(id);
        if (m_stopScanningTimer && !m_stopScanningTimer->isActive())
            m_stopScanningTimer->start();
        break;
    case ScanManagerMessage::Available:
        confirmManager(true, Message::ScanManager, id);
        break;
    case ScanManagerMessage::Unavailable:
        confirmManager(false, Message::ScanManager, id);
        break;
    case ScanManagerMessage::MountpointStatus:
        onScanStatus(id, Count(int(msg->counts.files), msg->counts.bytes));
        if (Mountpoint *m = m_byId.value(id))
            m->setCount(Mountpoint::ScanErrorCount, Count(int(msg->counts.errors), 0));
        break;
    default:
        break;
    }
}

// An answer that nobody waits for is only logged. That happens, for example, when it comes after
// expirePending() has given up on the folder.
void MountpointManager::confirmManager(bool started, int envelopeType, int id)
{
    const bool awaited =
        started ? m_tracker.confirmStarted(envelopeType, id) : m_tracker.confirmStopped(envelopeType, id);
    if (!awaited)
        YLOG_WARN(logger(), "%1 %2 for mountpoint not %3 %4", message_type_name(envelopeType),
                  started ? QStringLiteral("start") : QStringLiteral("stop"),
                  started ? QStringLiteral("starting") : QStringLiteral("stopping"), id);
}

void MountpointManager::onScanStatus(int id, const Count &count)
{
    if (Mountpoint *m = m_byId.value(id)) {
        m->setCount(Mountpoint::ScanStatusCount, count);
        markDirty(id);
    }
}

void MountpointManager::onDownloaderMessage(const DownloadManagerMessage *msg)
{
    // The pending entries list just the scan and network managers, so an answer from the
    // downloader does not complete a start or a stop.
    if (msg->kind == DownloadManagerMessage::Started && msg->mountpointId != -1) {
        if (!m_tracker.confirmStarted(Message::Downloader, msg->mountpointId))
            YLOG_TRACE(logger(), "DownloadManagerMessage::start for mountpoint not starting %1", msg->mountpointId);
    } else if (msg->kind == DownloadManagerMessage::Stopped) {
        if (!m_tracker.confirmStopped(Message::Downloader, msg->mountpointId))
            YLOG_TRACE(logger(), "DownloadManagerMessage::stop for mountpoint not stopping %1", msg->mountpointId);
    }
}

void MountpointManager::onExceptionMessage(const ExceptionManagerMessage *msg)
{
    if (msg->kind == ExceptionManagerMessage::StopAll) {
        YLOG_TRACE(logger(), "Received exception->stop, stopping everything");
        // Counts as a passing fault, so folders still being created go back to Added instead of
        // being dropped.
        stopManagersFor(false, true);
    } else if (msg->kind == ExceptionManagerMessage::ResumeAll) {
        YLOG_TRACE(logger(), "Received exception->resume");
    }
}

void MountpointManager::onUploadErrorMessage(const UploadErrorManagerMessage *msg)
{
    if (msg->kind != UploadErrorManagerMessage::ErrorCounts)
        return;
    // The message lists the folders that have errors now, and a folder missing from it is taken to
    // have none. With 5 errors for folder 3 alone, folder 3 gets 5 and a folder 4 that had 2 goes
    // back to 0.
    const QHash<int, int> errors = msg->errors();
    for (auto it = errors.constBegin(); it != errors.constEnd(); ++it) {
        if (Mountpoint *m = m_byId.value(it.key())) {
            m->mergeUploadErrors({{Mountpoint::UploadErrorCount, Count(it.value(), 0)}});
            markDirty(m->id);
        }
    }
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        if (errors.contains(m->id) || m->count(Mountpoint::UploadErrorCount).files <= 0)
            continue;
        YLOG_TRACE(logger(), "Resetting errorcount for mountpoint : %1 - %2", m->id, m->name);
        m->setCount(Mountpoint::UploadErrorCount, Count(0, 0));
        markDirty(m->id);
    }
}

void MountpointManager::onShellManagerMessage(const ShellmanagerMessage *msg)
{
    if (msg->kind != ShellmanagerMessage::Command)
        return;
    const QString path = msg->path;
    const int command = msg->command;
    // Commands that change what is backed up must come from a checked peer.
    if ((command == ShellmanagerMessage::RemoveFromBackup || command == ShellmanagerMessage::AddToBackup
         || command == ShellmanagerMessage::Exclude)
        && !msg->peerChecked) {
        YLOG_WARN(logger(), "Ignoring Explorer command %1 from an unchecked peer for %2", command, path);
        return;
    }
    switch (command) {
    case ShellmanagerMessage::RemoveFromBackup:
        YLOG_TRACE(logger(), "remove to backup %1", path);
        if (Mountpoint *m = m_byPath.value(path))
            del(*m);
        else
            YLOG_TRACE(logger(), "Cannot remove mountpoint. dont have %1", path);
        break;
    case ShellmanagerMessage::AddToBackup:
        YLOG_TRACE(logger(), "add to backup %1", path);
        // The empty name makes add() use the last part of the path.
        add(path, QString());
        break;
    case ShellmanagerMessage::Exclude: {
        YLOG_TRACE(logger(), "exclude to backup %1", path);
        if (path.contains(QLatin1Char('*'))) {
            // The pattern syntax has no escape: the path would become a wildcard.
            YLOG_WARN(logger(), "Refusing to exclude a path with a wildcard character %1", path);
            break;
        }
        const int id = Mountpoint::idForPath(m_byId, path);
        // Row ids start at 1, so a smaller value means that no folder was found for the path.
        if (id < 1) {
            YLOG_WARN(logger(), "No such mountpoint for exclude %1", path);
            break;
        }
        addExcludes(id, {path}, true);
        emit addedExcludes(-1, {path}, true);
        break;
    }
    case ShellmanagerMessage::Include: {
        YLOG_TRACE(logger(), "unexclude from backup %1", path);
        const int id = Mountpoint::idForPath(m_byId, path);
        if (id < 1) {
            YLOG_WARN(logger(), "No such mountpoint for unexclude %1", path);
            break;
        }
        removeExcludes(id, {path});
        emit removedExcludes(-1, {path}, true);
        break;
    }
    default:
        break;
    }
}

// --- worker signals ---------------------------------------------------------------------------------

void MountpointManager::appeared(int id)
{
    // A folder already present is left alone, so a repeated signal has no effect. Otherwise the
    // start is left to the schedule, held back by a suspension, put behind a stop still under way,
    // or made at once.
    Mountpoint *m = m_byId.value(id);
    if (!m || m->exists)
        return;
    m->exists = true;
    if (m_hasSchedules) {
        m->setStatus(Mountpoint::ScheduleWaiting);
        if (m_mpWorker)
            m_mpWorker->requestSchedulerUpdate();
    } else if (m->suspended) {
        YLOG_INFO(logger(), "Now present [%1] but still suspended", m->path);
    } else if (m_tracker.stopping.contains(id)) {
        // Back before the stop of its going away was done: it starts once
        // that stop is.
        YLOG_INFO(logger(), "Now present [%1]; it starts once its stop is done", m->path);
        startAfterStop(id);
    } else {
        YLOG_INFO(logger(), "Now present [%1]", m->path);
        startMountpoint(m);
    }
    emit updated(*m);
}

void MountpointManager::disappeared(int id)
{
    Mountpoint *m = m_byId.value(id);
    if (!m || !m->exists)
        return;
    // Cleared before the stop, so a restart waiting on that stop finds the root missing and does
    // not run.
    m->exists = false;
    YLOG_INFO(logger(), "No longer present [%1]", m->path);
    if (m_tracker.active.contains(id))
        stopMountpoint(m);
    emit updated(*m);
}

void MountpointManager::scanRequested(int id)
{
    Mountpoint *m = m_byId.value(id);
    if (!m)
        return;
    YLOG_INFO(logger(), "Scan requested : %1", m->path);
    if (!FileSystem::Exists(m->path)) {
        YLOG_WARN(logger(), "Scan request discarded since root is not present");
        // Tells the worker that the folder is still in its present status, since the scan it asked
        // for will not take place.
        if (m_mpWorker)
            m_mpWorker->postStateChange(MountpointStateChange{id, Mountpoint::Scanning, m->status});
        return;
    }
    // Requests from the worker are passed on just for folders on a remote location that run
    // without a schedule.
    if (!m->noSchedule || m->location != FileSystem::Remote)
        return;
    if (m->suspended) {
        YLOG_WARN(logger(), "Ingoring scan queue reqiest for suspended mountpoint [%1] %2", m->id, m->path);
        return;
    }
    publishMessage(new MountpointMessage(MountpointMessage::Scan, *m, false));
    m->setStatus(Mountpoint::QueuedForScan);
}

void MountpointManager::scheduleStart()
{
    // Set before any folder starts, because flushUpdates() would otherwise report the started
    // folders as ScheduleWaiting.
    m_inSchedulePeriod = true;
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->type != Mountpoint::BackupFolder || m->suspended || !m->exists || m_tracker.active.contains(m->id)
            || heldStatus(m->status))
            continue;
        if (startMountpoint(m)) {
            m->setStatus(Mountpoint::QueuedForScan);
            markDirty(m->id);
        } else {
            YLOG_WARN(logger(), "Unable to start scheduled backup of : %1", m->path);
        }
    }
}

void MountpointManager::scheduleStop()
{
    // Cleared first, so that the reports that follow show the folders as waiting. Folders that are
    // not active have nothing to stop and are passed over.
    m_inSchedulePeriod = false;
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->type != Mountpoint::BackupFolder || m->suspended || !m->exists || !m_tracker.active.contains(m->id))
            continue;
        m->setStatus(Mountpoint::ScheduleWaiting);
        markDirty(m->id);
        if (!stopMountpoint(m))
            YLOG_WARN(logger(), "Unable to stop scheduled backup of : %1", m->path);
    }
}

void MountpointManager::scheduleNext(QPair<qint64, qint64> next, bool active)
{
    for (Mountpoint *m : qAsConst(m_mountpoints)) {
        if (m->type != Mountpoint::BackupFolder || m->suspended)
            continue;
        // The pair holds the start and the end of the period in milliseconds since the epoch.
        m->nextPeriodStart = QDateTime::fromMSecsSinceEpoch(next.first);
        m->nextPeriodEnd = QDateTime::fromMSecsSinceEpoch(next.second);
        m->inPeriod = active;
        // Held folders get the new times and a report but keep their status and are not started.
        if (heldStatus(m->status)) {
            markDirty(m->id);
            continue;
        }
        // Set whether the period is running or still to come. Outside a period flushUpdates()
        // turns it into ScheduleWaiting before it is reported, so the queued status shows only
        // while folders may run.
        m->setStatus(Mountpoint::QueuedForScan);
        if (active && !m_tracker.active.contains(m->id) && !m_tracker.starting.contains(m->id)) {
            YLOG_TRACE(logger(), "Sending start for : %1 due to next", m->path);
            if (!startMountpoint(m))
                YLOG_WARN(logger(), "Unable to start due to next update : %1", m->path);
        }
        markDirty(m->id);
    }
}

// --- upload progress ----------------------------------------------------------------------------------

void MountpointManager::onUploadCounts(int id, const Count &completed, const Count &total)
{
    Mountpoint *m = m_byId.value(id);
    // Late progress must not overwrite Deleting or Stopping, or a folder that is being taken down
    // would look as if it were running.
    if (!m || m->status == Mountpoint::Deleting || m->status == Mountpoint::Stopping)
        return;
    m->setCount(Mountpoint::UploadTotalCount, total);
    m->setCount(Mountpoint::UploadDoneCount, completed);
    // Open uploads come before a running scan, and a scan before the resting statuses. With 3
    // files in total the folder is Uploading; with 0 and its id in m_scanning it is Scanning; with
    // 0 and no scan it is AllGood without a schedule, or ScheduleRunning unless it already waits
    // for its next period.
    if (total.files > 0)
        m->setStatus(Mountpoint::Uploading);
    else if (m_scanning.contains(id))
        m->setStatus(Mountpoint::Scanning);
    else if (isRunning()) {
        if (m->noSchedule)
            m->setStatus(Mountpoint::AllGood);
        else if (m->status != Mountpoint::ScheduleWaiting)
            m->setStatus(Mountpoint::ScheduleRunning);
    }
}

void MountpointManager::addCompleted(int id, const Count &completed)
{
    if (!m_byId.contains(id))
        return;
    // Adds up over several reports: 2 files and then 3 give 5, until checkBackupFinished() sends
    // the sum and clears it. The check comes after the addition, so this amount is included.
    m_completedCounts[id] += completed;
    checkBackupFinished();
}
