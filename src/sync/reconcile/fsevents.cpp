#include "fsevents.h"

#include "clock.h"
#include "logging.h"
#include "pathblacklist.h"
#include "transform.h"
#include "yftptypes.h"

#include <QTimerEvent>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FSEventsWatch");
    return l;
}

} // namespace

namespace YSync {

bool PathEventFilter::claimsFolder(const Yftp::ModeListFolder &folder) const
{
    for (const auto &check : folderChecks) {
        if (check(folder))
            return true;
    }
    return false;
}

bool PathEventFilter::claimsFile(const Yftp::File &file) const
{
    for (const auto &check : fileChecks) {
        if (check(file))
            return true;
    }
    return false;
}

bool PathEventFilter::claimsEvent(const std::shared_ptr<Event> &event) const
{
    for (const auto &interceptor : interceptors) {
        if (interceptor(event))
            return true;
    }
    return false;
}

namespace {

// The black list's pattern test for folders, its full test (which also
// catches devices, sockets and pipes) for files.
bool blacklisted(const YPathBlackList &list, bool isDir, const QString &path)
{
    return isDir ? list.matches(path) : list.isBlacklisted(path);
}

// A name the black list refuses only for what the name repair fixes (a
// blank at the end of a name): it goes on to the repair and then up under
// the repaired name, unless that name is black-listed as well.
bool repairable(const YPathBlackList &list, bool isDir, const QString &path)
{
    const transforms::transform_ptr t = transforms::detect(path);
    return t && t->action() != transforms::NoAction && !blacklisted(list, isDir, t->target());
}

// Black-listed and not to be repaired: the event is dropped.
bool dropped(const YPathBlackList &list, bool isDir, const QString &path)
{
    return blacklisted(list, isDir, path) && !repairable(list, isDir, path);
}

bool illegalName(const QString &path)
{
    if (hasIllegalCharacter(path)) {
        YLOG_TRACE(logger(), "Ignoring illegal path '%1'", path);
        return true;
    }
    if (isReservedName(path)) {
        YLOG_TRACE(logger(), "Ignoring illegal file '%1'", path);
        return true;
    }
    return false;
}

} // namespace

FSEvents::FSEvents()
    : m_blackList(std::make_shared<YPathBlackList>()),
      m_pathFilter(std::make_shared<PathEventFilter>()),
      m_filter(std::make_shared<EventFilter>([this](std::shared_ptr<Event> e) { m_readyList.push_back(std::move(e)); },
                                             [this](std::shared_ptr<Event> e) { m_intake.push_back(std::move(e)); })),
      m_watcher(std::make_shared<FilesystemWatcher>())
{
    const std::shared_ptr<YPathBlackList> list = m_blackList;
    // A move is dropped only when both its ends are black-listed: a file
    // renamed from a temporary name to a real one must still arrive.
    m_pathFilter->interceptors.emplace_back([list](std::shared_ptr<Event> e) {
        return e->type == Event::Moved && blacklisted(*list, e->isDir, e->path) && dropped(*list, e->isDir, e->newPath);
    });
    m_pathFilter->interceptors.emplace_back([list](std::shared_ptr<Event> e) {
        return e->type != Event::Moved && dropped(*list, e->isDir, e->path);
    });
    // A folder's own changes (times, rights) are nothing to sync.
    m_pathFilter->interceptors.emplace_back(
        [](std::shared_ptr<Event> e) { return e->isDir && e->type == Event::Updated; });

    m_pathFilter->fileChecks.emplace_back([list](const Yftp::File &file) {
        if (illegalName(file.path))
            return true;
        if (list->isBlacklisted(file.path)) {
            YLOG_TRACE(logger(), "Ignoring illegal path %1", file.path);
            return true;
        }
        return false;
    });
    m_pathFilter->folderChecks.emplace_back([](const Yftp::ModeListFolder &folder) { return illegalName(folder.path); });
}

FSEvents::~FSEvents()
{
    stop();
}

Error FSEvents::watch(const QString &root, Callback ready)
{
    m_callback = std::move(ready);
    const FilesystemWatcher::WatchResult result = m_watcher->watch(root, 1);
    if (result.error.code() != Error::NoError)
        return result.error;
    m_watch = result.watch;
    m_filter->setRoot(m_watch->path());
    connect(m_watch, &Watch::changed, m_watch,
            [this](Event e) {
                e.seenMs = yclock::nowMs();
                m_intake.push_back(std::make_shared<Event>(std::move(e)));
            },
            Qt::DirectConnection);
    if (m_timerId != -1)
        killTimer(m_timerId);
    m_timerId = startTimer(yclock::realMs(TickMs), Qt::CoarseTimer);
    return Error();
}

void FSEvents::stop()
{
    m_callback = [](std::shared_ptr<Event>) {};
    if (m_timerId != -1) {
        killTimer(m_timerId);
        m_timerId = -1;
    }
    if (m_watch) {
        const QString path = m_watch->path();
        disconnect(m_watch, &Watch::changed, m_watch, nullptr);
        m_watch = nullptr;
        m_watcher->unwatch(path);
    }
}

void FSEvents::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId || m_timerId == -1)
        return;
    tick();
}

void FSEvents::tick()
{
    std::vector<std::shared_ptr<Event>> offered;
    offered.swap(m_intake);
    for (auto &e : offered) {
        if (!m_filter->offer(e))
            m_readyList.push_back(std::move(e));
    }
    m_filter->tick();

    std::vector<std::shared_ptr<Event>> ready;
    ready.swap(m_readyList);
    m_filter->orderBehindMoves(ready);
    for (auto &e : ready) {
        if (m_pathFilter->claimsEvent(e))
            continue;
        YLOG_TRACE(logger(), "Ready %1", describeEvent(*e));
        // A copy: the callback may stop the intake, which replaces it.
        const Callback callback = m_callback;
        if (callback)
            callback(std::move(e));
    }
}

bool FSEvents::holdsMoveFrom(const QString &path) const
{
    auto movesAway = [&path](const std::shared_ptr<Event> &e) {
        return e && e->type == Event::Moved && !e->isDir && e->path == path;
    };
    return std::any_of(m_intake.begin(), m_intake.end(), movesAway)
           || std::any_of(m_readyList.begin(), m_readyList.end(), movesAway) || m_filter->holdsMoveFrom(path);
}

} // namespace YSync
