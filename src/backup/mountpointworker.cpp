/*
 * Tracks started folders and emits signals when one disappears or reappears, when a backup period
 * starts or stops, and when a network folder is due for a rescan. Callers put requests into queues
 * under the work mutex; doWork empties those queues under the same mutex, then runs the timetable,
 * presence and rescan steps without it. Presence items, planner entries and scheduler items are
 * therefore changed only by that tick. Status changes reach the planner through a listener that
 * the constructor installs. The planner counts in seconds, while the steps take milliseconds.
 */
#include "mountpointworker.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"

#include <QMutexLocker>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MPMW");
    return l;
}

const log4cxx::LoggerPtr &plannerLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MPMSP");
    return l;
}

// Takes milliseconds since the epoch. A zero start, which stands for no period, prints as the
// epoch date in the logs.
QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("ddd d. MMM - hh:mm:ss"));
}

} // namespace

// --- planner -----------------------------------------------------------------

void MountpointScanPlanner::recompute()
{
    // Entries handed out or being scanned do not count. With nothing waiting, nextDue becomes 0,
    // which isDue reads as nothing planned. One entry queued at second 1000 with the interval of
    // 14400 gives 15400.
    qint64 due = 0;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it.value().state == 0)
            due = qMax(due, it.value().time + interval);
    }
    nextDue = due;
}

void MountpointScanPlanner::queue(int id)
{
    // Queueing a known id again replaces its entry, so its wait starts over from now.
    entries.insert(id, Entry{0, yclock::nowSecs()});
    recompute();
    YLOG_TRACE(plannerLogger(), "Queing scan of [%1] next %2", id, nextDue);
}

void MountpointScanPlanner::remove(int id)
{
    entries.remove(id);
    recompute();
}

QList<int> MountpointScanPlanner::ready()
{
    QList<int> result;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it.value().state == 0 && it.value().time + interval >= nextDue) {
            // State 1 keeps the entry out of later calls until setScanState reports on its scan or
            // queue replaces it.
            it.value().state = 1;
            result.append(it.key());
            YLOG_TRACE(plannerLogger(), "ready %1", it.key());
        }
    }
    recompute();
    return result;
}

void MountpointScanPlanner::setScanState(int id, bool finished)
{
    // Ids the planner does not hold, such as folders that are not on a network drive, are ignored
    // here, so the listener can pass on every folder's status changes. A finished scan puts the
    // entry back to waiting, with a full interval from now.
    auto it = entries.find(id);
    if (it == entries.end())
        return;
    it.value().state = finished ? 0 : 2;
    it.value().time = yclock::nowSecs();
    YLOG_TRACE(plannerLogger(), "Setting %2 for %1 next @ %3", id,
               finished ? QStringLiteral("Scanned") : QStringLiteral("Scanning"),
               QDateTime::fromSecsSinceEpoch(it.value().time + interval).toLocalTime().toString());
    recompute();
}

// --- worker ------------------------------------------------------------------

MountpointWorker::PresenceItem::PresenceItem(const Mountpoint &m)
    : path(m.path)
    , absent(FileSystem::Exists(m.path) ? 0 : 1)
    , id(m.id)
    , location(m.location)
    , device(FileSystem::Backend()->stat(m.path).device)
{
}

MountpointWorker::MountpointWorker(QObject *owner)
    : AbstractManagerWorker(owner)
{
    // The signal carrying this pair is emitted on the worker's thread. Qt can only queue it to
    // another thread when the type is registered under the name used in the signal's signature.
    qRegisterMetaType<QPair<qint64, qint64>>("QPair<qint64,qint64>");
    // The planner follows scans through this first listener: leaving Scanning restarts the wait,
    // entering it marks the scan as under way.
    m_listeners.append([this](const MountpointStateChange &change) {
        if (change.oldStatus == Mountpoint::Scanning)
            m_planner.setScanState(change.id, true);
        else if (change.newStatus == Mountpoint::Scanning)
            m_planner.setScanState(change.id, false);
    });
}

MountpointWorker::~MountpointWorker()
{
    // The thread must end before the members it uses go.
    if (isRunning())
        stop(true);
}

void MountpointWorker::requestStart(const Mountpoint *m)
{
    if (!m)
        return;
    // A stop still queued for the same id is dropped, because doWork handles starts before stops
    // and would otherwise undo this start. The item copies what it needs from *m, so the pointer
    // is not kept.
    QMutexLocker lock(workMutex());
    for (int i = m_stopRequests.size() - 1; i >= 0; --i) {
        if (m_stopRequests.at(i).id == m->id) {
            YLOG_DEBUG(logger(), "Replaced stop with start... %1", m_stopRequests.at(i).path);
            m_stopRequests.removeAt(i);
        }
    }
    m_startRequests.enqueue(PresenceItem(*m));
}

void MountpointWorker::requestStop(const Mountpoint *m)
{
    if (!m)
        return;
    QMutexLocker lock(workMutex());
    m_stopRequests.enqueue(PresenceItem(*m));
}

void MountpointWorker::postStateChange(const MountpointStateChange &change)
{
    QMutexLocker lock(workMutex());
    m_changes.enqueue(change);
}

void MountpointWorker::setSchedules(const QList<YScheduler::YSchedulerPeriod> &periods)
{
    QMutexLocker lock(workMutex());
    m_scheduleSets.enqueue(periods);
}

void MountpointWorker::requestSchedulerUpdate()
{
    QMutexLocker lock(workMutex());
    m_updateRequested = true;
}

void MountpointWorker::doWork()
{
    // Remembers that a timetable arrived, so that the evaluation below is not held back by its
    // five-second pause.
    bool applied = false;
    {
        QMutexLocker lock(workMutex());
        while (!m_startRequests.isEmpty()) {
            PresenceItem item = m_startRequests.dequeue();
            const auto known = m_presence.constFind(item.path);
            if (known != m_presence.constEnd() && known.value().id == item.id) {
                // Started again: the folder keeps its device and presence.
                item.device = known.value().device;
                item.absent = known.value().absent;
            }
            m_presence.insert(item.path, item);
            if (item.location == 3)
                m_planner.queue(item.id);
            if (!m_scheduler.items.contains(item.id)) {
                m_scheduler.items.insert(item.id, std::make_shared<MountpointScheduler::Item>());
                m_scheduler.dirty = true;
            }
            YLOG_TRACE(logger(), "Started %1", item.path);
        }
        // Stops come after starts, so a start followed by a stop within one tick ends stopped. A
        // stop for a path that is not watched changes nothing.
        while (!m_stopRequests.isEmpty()) {
            const PresenceItem item = m_stopRequests.dequeue();
            if (!m_presence.contains(item.path))
                continue;
            m_presence.remove(item.path);
            if (item.location == 3)
                m_planner.remove(item.id);
            if (m_scheduler.items.remove(item.id) > 0)
                m_scheduler.dirty = true;
            YLOG_TRACE(logger(), "Stopped %1", item.path);
        }
        while (!m_changes.isEmpty()) {
            const MountpointStateChange change = m_changes.dequeue();
            if (change.oldStatus == change.newStatus || change.oldStatus == Mountpoint::InvalidStatus)
                continue;
            // Listeners run with the work mutex held.
            for (const auto &listener : qAsConst(m_listeners))
                listener(change);
        }
        while (!m_scheduleSets.isEmpty()) {
            m_scheduler.setPeriods(m_scheduleSets.dequeue());
            applied = true;
        }
        if (m_updateRequested) {
            m_scheduler.dirty = true;
            YLOG_TRACE(logger(), "SchedulerUpdateRequested");
            m_updateRequested = false;
        }
    }
    // From here on the mutex is free, so callers can queue requests while the steps touch the file
    // system and emit their signals.
    const qint64 now = yclock::nowMs();
    if (applied)
        m_scheduler.lastEvaluation = 0;
    evaluateSchedule(now);
    checkPresence(now);
    checkScans(now);
}

void MountpointWorker::updateSchedules(qint64 now)
{
    MountpointScheduler &s = m_scheduler;
    s.dirty = false;
    // Spans are in milliseconds, but the tests compare whole seconds with the end excluded: a
    // period ending at 60000 ms is over once now reaches 60000. A span of (0, 0) stands for none.
    const QList<MountpointScheduler::Span> list = MountpointScheduler::occurrences(now, s.periods);
    const MountpointScheduler::Span first = list.value(0, MountpointScheduler::Span(0, 0));
    YLOG_DEBUG(logger(), "Updating schedule @ %1 - %2", timeText(now), timeText(first.first));
    const qint64 nowSecs = now / 1000;
    const bool running = !list.isEmpty() && first.first / 1000 <= nowSecs && nowSecs < first.second / 1000;
    if (running) {
        // A recalculation in the middle of a period finds current already set and does not
        // announce the start again.
        if (s.current == MountpointScheduler::Span(0, 0)) {
            YLOG_INFO(logger(), "Starting scheduled backup period %1", timeText(first.first));
            emit schedule_started();
        }
        s.current = first;
        s.next = list.value(1, MountpointScheduler::Span(0, 0));
        YLOG_TRACE(logger(), "Currently scheduled  FROM:%1 > TO:%2", timeText(s.current.first),
                   timeText(s.current.second));
    } else {
        s.current = MountpointScheduler::Span(0, 0);
        s.next = first;
    }
    if (s.next.first != 0)
        YLOG_TRACE(logger(), "Next schedule set to FROM:%1  TO:%2 ", timeText(s.next.first), timeText(s.next.second));
    emit next_schedule(s.next, running);
}

void MountpointWorker::evaluateSchedule(qint64 now)
{
    MountpointScheduler &s = m_scheduler;
    if (s.periods.isEmpty())
        return;
    if (s.dirty)
        updateSchedules(now);
    // Evaluates at most once in five seconds. When the clock was set back, now is below
    // lastEvaluation and the evaluation runs at once instead of waiting for the clock to catch up.
    if (now - s.lastEvaluation < 5000 && now >= s.lastEvaluation)
        return;
    s.lastEvaluation = now;
    const bool wasRunning = s.running;
    const qint64 nowSecs = now / 1000;
    if (s.current.first != 0) {
        if (nowSecs >= s.current.second / 1000) {
            YLOG_INFO(logger(), "Scheduled backup period over");
            updateSchedules(now);
            emit schedule_stopped();
            s.running = false;
            return;
        }
        bool marked = false;
        // A folder added while a period is under way has not been marked started yet; marking it
        // here makes the start signal go out again for it.
        s.forEachItem([&](int, std::shared_ptr<MountpointScheduler::Item> item) {
            if (!item->started) {
                item->started = true;
                marked = true;
            }
        });
        if (marked) {
            YLOG_TRACE(logger(), "Started due to new mp");
            emit schedule_started();
        }
        YLOG_TRACE(logger(), "In scheduled backup period for %1 more seconds. %2 seconds elapsed",
                   s.current.second / 1000 - nowSecs, nowSecs - s.current.first / 1000);
        s.running = true;
        return;
    }
    if (s.next.first != 0 && s.next.first / 1000 <= nowSecs && nowSecs < s.next.second / 1000) {
        s.current = s.next;
        s.next = MountpointScheduler::Span(0, 0);
        YLOG_INFO(logger(), "Starting scheduled backup period %1", timeText(s.current.first));
        s.running = true;
    } else {
        s.running = false;
        YLOG_TRACE(logger(), "Next scheduled backup period : %1 to %2   ---   NOW: %3  --- SECS: %4",
                   timeText(s.next.first), timeText(s.next.second), timeText(now), s.next.first / 1000 - nowSecs);
    }
    // Signals only a change. It also ends a run whose period vanished from an edited timetable:
    // updateSchedules cleared current, running turns false here and the stop goes out.
    if (s.running != wasRunning) {
        if (s.running)
            emit schedule_started();
        else
            emit schedule_stopped();
    }
}

void MountpointWorker::checkPresence(qint64 now)
{
    for (auto it = m_presence.begin(); it != m_presence.end(); ++it) {
        PresenceItem &item = it.value();
        // Each folder is looked at no more than twice a second, whatever the tick rate; a clock
        // set back forces a look.
        if (now - item.lastCheck < 500 && now >= item.lastCheck)
            continue;
        item.lastCheck = now;
        const yfs::FileStat st = FileSystem::Backend()->stat(item.path);
        bool present = st.exists || FileSystem::Exists(item.path);
        const bool otherDevice = present && st.exists && item.device != 0 && st.device != item.device;
        // A folder whose device is not known yet takes the first one seen, and later checks
        // compare against it.
        if (present && st.exists && item.device == 0)
            item.device = st.device;
        if (otherDevice) {
            // Another volume in its place (or its own one back, or none): the
            // folder goes and comes again at the next check, so that its
            // watch and scans start over on what is there now; the scanner
            // backs it up only from the volume it was backed up from.
            YLOG_WARN(logger(),
                      "%1 is on another volume now (device %2, was %3): its volume was mounted or unmounted",
                      Log::escaped(item.path), st.device, item.device);
            item.device = st.device;
            present = false;
            item.lastCheck = 0;
        }
        // Only a change of presence is signalled. A folder already absent that returns on another
        // device is not reported gone a second time; the next check reports it as back.
        if (present == (item.absent == 0))
            continue;
        if (!present) {
            item.absent = 1;
            YLOG_DEBUG(logger(), "Disappeared %1 %2", item.id, item.path);
            emit disappeared(item.id);
        } else {
            item.absent = 0;
            YLOG_DEBUG(logger(), "Appeared %1 %2", item.id, item.path);
            emit reappeared(item.id);
        }
    }
}

void MountpointWorker::checkScans(qint64 now)
{
    // The planner works in seconds, hence the division.
    if (!m_planner.isDue(now / 1000))
        return;
    const QList<int> ids = m_planner.ready();
    for (int id : ids) {
        YLOG_TRACE(logger(), "Needs scan : %1", id);
        emit needs_scan(id);
    }
}
