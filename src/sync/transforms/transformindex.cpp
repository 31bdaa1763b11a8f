/*
 * Keeps the repairs that failed on disk in one list and tries them again from a timer. A transform
 * enters through check(), which compares its source with the entries already held, and leaves when
 * retry() applies it, when a folder above it replaces it or when its path is dropped. The index
 * mutex guards the list and is taken before a transform's own mutex. Signals and callbacks run
 * after the index mutex is released, since it is not recursive and a directly connected slot may
 * call back in.
 */
#include "transformindex.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"

#include <QMutexLocker>
#include <QThread>
#include <QTimer>

namespace transforms {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TI");
    return l;
}

} // namespace

std::shared_ptr<index> index::instance()
{
    // The constructor is private, so make_shared cannot be used here. The first caller's thread
    // becomes the timer's thread and needs a running event loop for retries to fire.
    static const std::shared_ptr<index> the(new index);
    return the;
}

index::index()
    : m_timer(new QTimer(this))
{
    m_timer->setTimerType(Qt::CoarseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // The interval follows the process clock (a test clock installed later).
        yclock::setInterval(m_timer, RetryIntervalMs);
        retry();
    });
}

index::~index() = default;

int index::stateOf(const QString &path, const transform_ptr &t)
{
    const QString source = t->source();
    // An unsound repair has no place of its own to be at: only its source
    // counts (its target may name the folder it is in, or one above).
    const bool sound = t->isSound();
    const QString target = t->target();
    if (sound && target == path)
        return TargetEquals;
    if (source == path)
        return SourceEquals;
    if (sound && FileSystem::IsSubPath(target, path))
        return PathBelowTarget;
    if (FileSystem::IsSubPath(source, path))
        return PathBelowSource;
    // Tested before the source, so a sound repair of "/r/x/f " to "/r/x/f" gives TargetBelowPath
    // for "/r/x", not SourceBelowPath.
    if (sound && FileSystem::IsSubPath(path, target))
        return TargetBelowPath;
    if (FileSystem::IsSubPath(path, source))
        return SourceBelowPath;
    return Unknown;
}

std::pair<int, transform_ptr> index::lookup(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    for (const transform_ptr &t : m_entries) {
        if (const int state = stateOf(path, t))
            return {state, t};
    }
    return {Unknown, transform_ptr()};
}

void index::check(const transform_ptr &t)
{
    if (!t || t->action() == NoAction)
        return;
    const QString source = t->source();
    std::vector<transform_ptr> replaced;
    {
        QMutexLocker lock(&m_mutex);
        int state = Unknown;
        // The first entry that relates to the source decides; state stays Unknown when the loop
        // finds none.
        for (const transform_ptr &entry : m_entries) {
            if ((state = stateOf(source, entry)))
                break;
        }
        switch (state) {
        case PathBelowSource:
        case TargetBelowPath:
        case SourceEquals:
            return; // covered already
        case SourceBelowPath:
            // A folder above registered entries takes their place.
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                // With "/r/x /f " (target "/r/x/f") registered, a new source "/r/x " is above the
                // old source but not above its target, so the old entry goes.
                if (FileSystem::IsSubPath(source, (*it)->source())) {
                    replaced.push_back(*it);
                    it = m_entries.erase(it);
                } else {
                    ++it;
                }
            }
            break;
        default:
            break;
        }
        m_entries.push_back(t);
    }
    if (!t->isSound())
        YLOG_WARN(logger(), "No repair keeps %1 in its folder: left out of sync", Log::escaped(source));
    for (const transform_ptr &gone : replaced)
        emit removed(gone);
    armTimer();
    emit added(t);
}

int index::remove(const QString &path)
{
    return dropEntries(path, false);
}

int index::removeWithin(const QString &path)
{
    return dropEntries(path, true);
}

int index::dropEntries(const QString &path, bool itself)
{
    std::vector<transform_ptr> gone;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            // IsSubPath is strict, so the entry at the path itself needs the separate comparison.
            if (FileSystem::IsSubPath(path, (*it)->source()) || (itself && (*it)->source() == path)) {
                gone.push_back(*it);
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const transform_ptr &t : gone)
        emit removed(t);
    return int(gone.size());
}

int index::rename(const QString &from, const QString &to)
{
    QMutexLocker lock(&m_mutex);
    int moved = 0;
    for (const transform_ptr &t : m_entries) {
        if (FileSystem::IsSubPath(from, t->source())) {
            // Rebasing changes the shared transform in place, so holders of the pointer see the
            // new paths too, and no signal tells them.
            t->rebase(from, to);
            ++moved;
        }
    }
    return moved;
}

std::vector<transform_ptr> index::entries() const
{
    QMutexLocker lock(&m_mutex);
    return m_entries;
}

bool index::isRetryTimerActive() const
{
    return m_timer->isActive();
}

void index::armTimer()
{
    // The timer belongs to the index's thread; from another thread it is
    // started there.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { armTimer(); }, Qt::QueuedConnection);
        return;
    }
    // Started once and never stopped; started again only when the process
    // clock changed its pace meanwhile (a test clock).
    if (!m_timer->isActive() || m_timer->interval() != yclock::realMs(RetryIntervalMs))
        yclock::start(m_timer, RetryIntervalMs);
}

void index::retry(transforms::transform_ptr)
{
    std::vector<transform_ptr> resolved;
    {
        QMutexLocker lock(&m_mutex);
        const size_t before = m_entries.size();
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            // Runs under the index mutex, so other index calls wait for the renames. A failed
            // entry keeps only its unfinished fixes, and the next pass resumes there.
            if (apply(*it)->code == transform_error::Success) {
                resolved.push_back(*it);
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
        if (m_entries.size() != before || !m_entries.empty())
            YLOG_TRACE(logger(), "Resolved : %1 / %2 transforms", int(resolved.size()), int(before));
    }
    for (const transform_ptr &t : resolved) {
        // The entry has left the list by now, so a lookup from a callback no longer finds it.
        // Callbacks run on the thread that called retry(), before removed is emitted.
        for (const auto &callback : t->callbacks()) {
            // Calling an empty std::function would throw.
            if (callback)
                callback();
        }
        emit removed(t);
    }
}

int count_matches(const QString &from, const QString &to)
{
    // The count comes from actually moving the entries, so calling this has a lasting effect on
    // their paths.
    return index::instance()->rename(from, to);
}

} // namespace transforms
