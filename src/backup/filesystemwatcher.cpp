/*
 * Reports file changes below watched folders as Event signals of Watch objects, with the work
 * split over two threads. FilesystemWatcher keeps the id and path tables, sends each new Watch by
 * queued call to the platform object on a service thread and blocks until it is answered. The
 * platform object polls one inotify tree per root on a timer and emits changes by watch id; they
 * return as queued signals, are looked up in the tables and go out through the Watch. The tables
 * have no lock and belong to the owner's thread. The delayer is a separate stage that holds events
 * back for a fixed time.
 */
#include "filesystemwatcher.h"
#include "filesystemwatcher_p.h"

#include "clock.h"
#include "filesystem.h"
#include "inotifytree.h"
#include "logging.h"
#include "servicethread.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTimer>
#include <QTimerEvent>

namespace {

const log4cxx::LoggerPtr &fswLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FSW");
    return l;
}

const log4cxx::LoggerPtr &platformLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("WINFSW");
    return l;
}

constexpr qint64 WatchAnswerMs = 10000;

// "C:" becomes "C:/"; a trailing "/" and "." or ".." parts go, so that one
// folder is one root whichever way it was written.
QString rootPath(const QString &path)
{
    if (path.size() == 2 && path.at(1) == QLatin1Char(':'))
        return path + QLatin1Char('/');
    // Returned before cleanPath, which on Linux would strip the final slash and give "C:", a
    // different key from the "C:/" made above.
    if (path.size() == 3 && path.at(1) == QLatin1Char(':') && path.at(2) == QLatin1Char('/'))
        return path;
    if (path.isEmpty())
        return path;
    // For example "/data//a/../b/" becomes "/data/b". The result is the key of the path table, so
    // watch and unwatch must both go through here.
    return QDir::cleanPath(path);
}

// Queued calls copy their arguments through the meta-type system, so both types must be known by
// name before the first queued call that carries them. Registering twice is harmless, which lets
// each constructor call this.
void registerTypes()
{
    qRegisterMetaType<Event>("Event");
    qRegisterMetaType<Watch *>("Watch*");
}

} // namespace

// --- Event -------------------------------------------------------------------

std::shared_ptr<Event> make_event(int type, const QString &path, bool isDir, const QString &newPath)
{
    auto e = std::make_shared<Event>();
    e->isDir = isDir;
    e->watchId = -1;
    e->type = type;
    e->path = path;
    if (type == Event::Moved)
        e->newPath = newPath;
    e->releaseCount = 0;
    return e;
}

std::shared_ptr<Event> make_event(int type, bool isDir, const QString &path, const QString &newPath)
{
    return make_event(type, path, isDir, newPath);
}

// --- Watch -------------------------------------------------------------------

Watch::Watch(int id, const QString &path, int mode) : m_id(id), m_path(path), m_mode(mode) {}

Error Watch::error() const
{
    QMutexLocker lock(&m_mutex);
    return m_error;
}

bool Watch::wait()
{
    QMutexLocker lock(&m_mutex);
    // A limit on real work (the platform watcher walks the tree): real time.
    QDeadlineTimer deadline(yclock::limitMs(WatchAnswerMs));
    // The flag is tested under the mutex before sleeping, so an earlier answer is not missed. The
    // loop also sends spurious wake-ups, and those from wakeAll(), back to sleep until the
    // deadline.
    while (!m_answered && !deadline.hasExpired())
        m_condition.wait(&m_mutex, deadline);
    // Still under the lock, so an answer that arrives just as the deadline passes counts as one.
    return m_answered;
}

// Wakes the waiter without settling anything: wait() tests m_answered again and goes on waiting if
// there is no answer.
void Watch::wakeAll()
{
    QMutexLocker lock(&m_mutex);
    m_condition.wakeAll();
}

// answer() and abandon() exclude each other: whichever takes the mutex first sets its flag, and
// the other then returns false. That result decides which thread must dispose of the Watch, so
// neither side may ignore it.
bool Watch::answer(const Error &error)
{
    QMutexLocker lock(&m_mutex);
    if (m_abandoned)
        return false;
    m_error = error;
    m_answered = true;
    m_condition.wakeAll();
    return true;
}

bool Watch::abandon()
{
    QMutexLocker lock(&m_mutex);
    if (m_answered)
        return false;
    m_abandoned = true;
    return true;
}

// --- FilesystemWatcher -------------------------------------------------------------

FilesystemWatcher::FilesystemWatcher(QObject *parent) : QObject(parent)
{
    // Has to come before the first watch(), whose queued "add" call carries a Watch pointer.
    registerTypes();
    // Made without a parent, because Qt refuses to move an object that has one to another thread.
    d = new InotifyFilesystemWatcherPrivate();
    m_thread = new ServiceThread(QStringLiteral("FilesystemWatcher"));
    d->moveToThread(m_thread);
    // The sender lives on the service thread and the receiver on this one, so these automatic
    // connections are queued: the slots run in this object's event loop, in the order of emission.
    connect(d, &FilesystemWatcherPrivate::added, this, &FilesystemWatcher::added);
    connect(d, &FilesystemWatcherPrivate::deleted, this, &FilesystemWatcher::deleted);
    connect(d, &FilesystemWatcherPrivate::moved, this, &FilesystemWatcher::moved);
    connect(d, &FilesystemWatcherPrivate::updated, this, &FilesystemWatcher::updated);
    connect(d, &FilesystemWatcherPrivate::rescan, this, &FilesystemWatcher::rescan);
    connect(d, &FilesystemWatcherPrivate::changed, this, &FilesystemWatcher::changed);
    m_thread->start(QThread::InheritPriority);
}

FilesystemWatcher::~FilesystemWatcher()
{
    // The platform object must stop its timer and release its trees on its own thread, while that
    // thread still handles events. A blocking call to a thread that is not running would never
    // return, hence the test; for the same reason the destructor must not run on the watcher
    // thread.
    if (m_thread->isRunning())
        QMetaObject::invokeMethod(d, "shutdown", Qt::BlockingQueuedConnection);
    m_thread->stop(5000, ServiceThread::Join);
    // Deleted after the stop request, since its slots run on that thread.
    delete d;
    d = nullptr;
    delete m_thread;
    m_thread = nullptr;
    // Only watches that were never unwatched are still in the table; unwatch() takes the others
    // out and hands them to the platform object, so none is deleted twice.
    qDeleteAll(m_pathToWatch);
    m_pathToWatch.clear();
    m_idToPath.clear();
}

FilesystemWatcher::WatchResult FilesystemWatcher::watch(const QString &path, int mode)
{
    WatchResult result;
    const QString root = rootPath(path);
    // Only an equal root is refused. A folder above or below an existing root gets a Watch of its
    // own.
    if (m_pathToWatch.contains(root)) {
        result.error = Error(Error::AlreadyExists, QString());
        return result;
    }
    // Ids are not reused, even when the start fails, so a late event of an old watch cannot be
    // taken for one of a newer watch on the same path.
    const int id = m_nextId++;
    auto *w = new Watch(id, root, mode);
    // The platform watcher disposes of given-up and removed watches with
    // deleteLater(): they belong to its thread, which outlives them, not to
    // the caller's, which may end before it gets to the deletion.
    w->moveToThread(m_thread);
    QMetaObject::invokeMethod(d, "add", Qt::QueuedConnection, Q_ARG(Watch *, w));
    // Both conditions are needed: if the answer comes between the timeout and abandon(), abandon()
    // returns false and the watch is handled below as answered in time. Once abandon() has
    // succeeded, this side must not touch w again.
    if (!w->wait() && w->abandon()) {
        // The platform watcher disposes of the watch when it gets to it.
        result.error = Error(Error::Timeout, QStringLiteral("The watch of %1 did not start in time").arg(root));
        YLOG_WARN(fswLogger(), "Unable to watch [%1]: %2", root, result.error.text);
        return result;
    }
    const Error error = w->error();
    if (error.code() != Error::NoError) {
        result.error = error;
        // After a failure answer the platform side leaves the object alone, and it never entered
        // the tables, so it is deleted here. The error was copied out before.
        delete w;
        return result;
    }
    // Changes may already be queued by now, but they are delivered only when this thread returns
    // to its event loop. By then the tables are filled and the caller has had the chance to
    // connect to the Watch.
    m_pathToWatch.insert(root, w);
    m_idToPath.insert(id, root);
    YLOG_INFO(fswLogger(), "Watching [%1]", root);
    result.watch = w;
    return result;
}

Error FilesystemWatcher::unwatch(const QString &path)
{
    const QString root = rootPath(path);
    Watch *w = m_pathToWatch.take(root);
    if (!w)
        return Error(Error::DoesNotExist, QString());
    // Dropping the id at once is what silences the watch: changes already queued for this thread
    // no longer find a target.
    m_idToPath.remove(w->id());
    // Ownership passes to the platform object, which deletes the Watch on its own thread. Pointers
    // to it must not be used after this call.
    QMetaObject::invokeMethod(d, "remove", Qt::QueuedConnection, Q_ARG(Watch *, w));
    return Error();
}

// Finds the Watch that should report a change, or null when the change is to be dropped: the id is
// no longer known, or the mode does not cover the path.
Watch *FilesystemWatcher::target(int id, const QString &path) const
{
    const auto root = m_idToPath.constFind(id);
    if (root == m_idToPath.constEnd())
        return nullptr;
    Watch *w = m_pathToWatch.value(root.value());
    if (!w)
        return nullptr;
    // With root "/data", a change of "/data/a.txt" passes in mode 1 and is dropped in any other
    // mode, where the path must equal the cleaned root exactly.
    if (w->mode() != 1 && path != w->path())
        return nullptr;
    return w;
}

void FilesystemWatcher::emitEvent(Watch *w, int type, bool isDir, const QString &path, const QString &newPath)
{
    Event e;
    e.isDir = isDir;
    e.watchId = w->id();
    e.type = type;
    e.path = path;
    e.newPath = newPath;
    emit w->changed(e);
}

void FilesystemWatcher::rescan(int id)
{
    YLOG_TRACE(fswLogger(), "RESCAN REQUESTED %1", id);
}

void FilesystemWatcher::added(int id, bool is_dir, QString path)
{
    if (Watch *w = target(id, path))
        emitEvent(w, Event::Added, is_dir, path);
}

void FilesystemWatcher::updated(int id, bool is_dir, QString path)
{
    if (Watch *w = target(id, path))
        emitEvent(w, Event::Updated, is_dir, path);
}

void FilesystemWatcher::deleted(int id, bool is_dir, QString path)
{
    if (Watch *w = target(id, path))
        emitEvent(w, Event::Deleted, is_dir, path);
}

void FilesystemWatcher::moved(int id, bool is_dir, QString from, QString to)
{
    // The old path decides. Outside mode 1, a move of the root itself is reported, while a move of
    // something else onto its name is not.
    if (Watch *w = target(id, from))
        emitEvent(w, Event::Moved, is_dir, from, to);
}

void FilesystemWatcher::changed(int id, QString path)
{
    // Unlike the other slots this one logs an unknown id. A change that was still queued when its
    // root was unwatched ends here too.
    if (!m_idToPath.contains(id)) {
        YLOG_WARN(fswLogger(), "Invalid changed %1 %2", id, path);
        return;
    }
    // The signal carries no folder flag, so the disk is asked now; the answer describes the
    // present state, not the one at the time of the change.
    if (Watch *w = target(id, path))
        emitEvent(w, Event::Changed, FileSystem::IsDir(path), path);
}

// --- the Linux platform watcher ------------------------------------------------------

InotifyFilesystemWatcherPrivate::InotifyFilesystemWatcherPrivate(QObject *parent) : FilesystemWatcherPrivate(parent) {}

InotifyFilesystemWatcherPrivate::~InotifyFilesystemWatcherPrivate() = default;

void InotifyFilesystemWatcherPrivate::add(Watch *w)
{
    YLOG_TRACE(platformLogger(), "Adding : %1", w->path());
    // Created in this slot so that it belongs to the watcher thread, the one on which it is
    // started and stopped, as QTimer requires.
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &InotifyFilesystemWatcherPrivate::loop);
    }

    // The watch belongs to its caller once answered: what is needed of it is read first.
    const int watchId = w->id();
    const QString path = w->path();
    // Held locally until the answer is accepted, so each early return below also releases the
    // tree.
    auto tree = std::make_unique<platform::InotifyTree>(path);
    QString reason;
    if (!tree->start(&reason)) {
        YLOG_ERROR(platformLogger(), "Unable to watch %1: %2", path, reason);
        // An accepted failure leaves the deletion to watch(); a refused one means watch() has
        // given up, and the object is disposed of here.
        if (!w->answer(Error(Error::UnkownError, QStringLiteral("Unable to create handle for watch"))))
            w->deleteLater();
        return;
    }
    if (!w->answer(Error())) {
        // Its caller gave up waiting: nobody knows this watch.
        YLOG_WARN(platformLogger(), "Watch of %1 started after its caller gave up; dropped", path);
        w->deleteLater();
        return;
    }

    Root &root = m_roots[watchId];
    root.watchId = watchId;
    root.path = path;
    root.tree = std::move(tree);
    // The folders below are watched after the caller got its answer: a large
    // tree does not hold up the start, and the first scan covers what changed
    // in the meantime.
    root.tree->watchSubtree();
    // Counts as a try, so the first retry of failed folders comes a full RetryUnwatchedMs later.
    root.lastRetryMs = yclock::nowMs();
    if (root.tree->failedWatches() > 0) {
        root.reportedFailedWatches = root.tree->failedWatches();
        YLOG_WARN(platformLogger(), "%1 folders below %2 cannot be watched: %3", root.tree->failedWatches(), root.path,
                  root.tree->lastWatchError());
    }
    // One timer serves all roots. Starting it again while it runs would put off the next poll of
    // the others.
    if (!m_timer->isActive())
        yclock::start(m_timer, PollMs);
    YLOG_TRACE(platformLogger(), "Watching path %1 (%2 folders)", root.path, root.tree->watchCount());
}

void InotifyFilesystemWatcherPrivate::remove(Watch *w)
{
    // The id may be missing, for example after shutdown() cleared the map; the Watch is still
    // disposed of.
    auto it = m_roots.find(w->id());
    if (it != m_roots.end()) {
        m_roots.erase(it);
        YLOG_TRACE(platformLogger(), "Stopped watching %1", w->path());
    }
    w->deleteLater();
    if (m_roots.empty() && m_timer)
        m_timer->stop();
}

// Polls one root, logs what went wrong with it and emits the changes found. It runs every 250 ms,
// so each warning is tied to a transition or to something not yet reported; otherwise a lasting
// failure would log four lines a second.
void InotifyFilesystemWatcherPrivate::drain(Root &root)
{
    QVector<platform::TreeChange> changes;
    // poll() can rebuild the tree by itself; comparing the counter before and after is how that is
    // noticed.
    const int rebuildsBefore = root.tree->rebuilds();
    const bool ok = root.tree->poll(&changes);
    if (!ok && !root.broken) {
        root.broken = true;
        YLOG_ERROR(platformLogger(), "Unable to refresh %1; trying again", root.path);
    } else if (ok && root.broken) {
        root.broken = false;
        YLOG_INFO(platformLogger(), "Watching %1 again", root.path);
    }
    if (root.tree->rebuilds() != rebuildsBefore)
        YLOG_WARN(platformLogger(), "Changes of %1 were lost (queue overflow or read failure); watching it anew", root.path);
    // The reported number only rises. After a warning at 3, a fall to 1 and a return to 3 stay
    // silent, and 4 warns again.
    if (root.tree->failedWatches() > root.reportedFailedWatches) {
        root.reportedFailedWatches = root.tree->failedWatches();
        YLOG_WARN(platformLogger(), "%1 folders below %2 cannot be watched: %3", root.tree->failedWatches(), root.path,
                  root.tree->lastWatchError());
    }

    for (const auto &unnamable : root.tree->takeUnnamable()) {
        // Each path is logged once per root, and after 10000 different ones no more are, which
        // bounds the set's memory.
        if (root.reportedUnnamable.contains(unnamable.first) || root.reportedUnnamable.size() >= 10000)
            continue;
        root.reportedUnnamable.insert(unnamable.first);
        YLOG_WARN(platformLogger(), "Left out: %1: %2", Log::escaped(unnamable.first), unnamable.second);
    }
    // With a last try at 120000, a tick at 179750 waits and one at 180000 tries again. The retry
    // writes to the same vector, so it has to come before the loop that emits.
    if (root.tree->unwatchedCount() > 0 && yclock::nowMs() - root.lastRetryMs >= RetryUnwatchedMs) {
        root.lastRetryMs = yclock::nowMs();
        root.tree->retryUnwatched(&changes);
    }

    // Runs even when poll() reported a failure, so changes gathered before it are still passed on.
    for (const platform::TreeChange &change : qAsConst(changes)) {
        switch (change.kind) {
        case platform::TreeChange::Added:
            emit added(root.watchId, change.isDir, change.path);
            break;
        case platform::TreeChange::Updated:
            emit updated(root.watchId, change.isDir, change.path);
            break;
        case platform::TreeChange::Deleted:
            emit deleted(root.watchId, change.isDir, change.path);
            break;
        case platform::TreeChange::Moved:
            emit moved(root.watchId, change.isDir, change.path, change.newPath);
            break;
        case platform::TreeChange::Changed:
            YLOG_TRACE(platformLogger(), "Whole folder changed %1", change.path);
            emit changed(root.watchId, change.path);
            break;
        }
    }
}

void InotifyFilesystemWatcherPrivate::loop()
{
    // add() and remove() are slots of this same thread and the emitted signals are queued to
    // another, so the map does not change during the loop.
    for (auto &entry : m_roots)
        drain(entry.second);
}

void InotifyFilesystemWatcherPrivate::shutdown()
{
    if (m_timer)
        m_timer->stop();
    m_roots.clear();
}

// Reads the map without a lock, so it must run on the watcher thread, like the slots below, which
// ignore an unknown id.
int InotifyFilesystemWatcherPrivate::watchCount() const
{
    int count = 0;
    for (const auto &entry : m_roots)
        count += entry.second.tree->watchCount();
    return count;
}

void InotifyFilesystemWatcherPrivate::holdReading(int watchId, bool held)
{
    auto it = m_roots.find(watchId);
    if (it != m_roots.end())
        it->second.tree->setHeld(held);
}

void InotifyFilesystemWatcherPrivate::failNextRead(int watchId, int err)
{
    auto it = m_roots.find(watchId);
    if (it != m_roots.end())
        it->second.tree->failNextRead(err);
}

void InotifyFilesystemWatcherPrivate::failWatchesBelow(int watchId, const QString &prefix, int err)
{
    auto it = m_roots.find(watchId);
    if (it != m_roots.end())
        it->second.tree->failWatchesBelow(prefix, err);
}

// --- FilesystemWatcherDelayer -----------------------------------------------------------

FilesystemWatcherDelayer::FilesystemWatcherDelayer(QObject *source) : QObject(nullptr), m_source(source)
{
    registerTypes();
    // Connected by signature text because the source is a plain QObject: a Watch fits, and so does
    // another delayer. With a null source, events arrive only through direct calls of
    // changedInternal().
    if (m_source)
        connect(m_source, SIGNAL(changed(Event)), this, SLOT(changedInternal(Event)));
}

void FilesystemWatcherDelayer::changedInternal(Event e)
{
    m_held.push_back(HeldEvent{yclock::nowMs(), e});
    // One timer serves all held events and is started only when none is running.
    if (m_timerId == -1)
        m_timerId = startTimer(yclock::realMs(TickMs), Qt::CoarseTimer);
}

void FilesystemWatcherDelayer::releaseDue()
{
    const qint64 now = yclock::nowMs();
    std::vector<Event> due;
    std::vector<HeldEvent> kept;
    for (const HeldEvent &held : m_held) {
        // An event queued at 5000 is still kept at 15000, as 10000 is not greater than 10000, and
        // goes out with the first tick after that. Both lists keep the order of arrival.
        if (now - held.queuedAt > HoldMs)
            due.push_back(held.e);
        else
            kept.push_back(held);
    }
    // The list and the timer are settled before anything is emitted, so a receiver may queue new
    // events from its slot without disturbing the loop below.
    m_held.swap(kept);
    if (m_held.empty() && m_timerId != -1) {
        killTimer(m_timerId);
        m_timerId = -1;
    }
    for (const Event &e : due)
        emit changed(e);
}

void FilesystemWatcherDelayer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId)
        return;
    releaseDue();
}
