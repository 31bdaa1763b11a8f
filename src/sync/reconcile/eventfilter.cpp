#include "eventfilter.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FSFILTER");
    return l;
}

constexpr QDir::Filters ListingFilter =
    QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot;

struct Entry
{
    QString path;
    bool isDir;
};

// The entries of one folder in the order the file system gives them.
std::vector<Entry> listFolder(const QString &folder)
{
    std::vector<Entry> entries;
    const QFileInfoList infos = QDir(folder).entryInfoList(ListingFilter, QDir::NoSort);
    for (const QFileInfo &info : infos) {
        if (info.isDir())
            entries.push_back({folder + QLatin1Char('/') + info.fileName(), true});
        else if (info.isFile())
            entries.push_back({folder + QLatin1Char('/') + info.fileName(), false});
    }
    return entries;
}

// Every entry below folder, depth first: a folder comes right before its
// content. visit answers false to stop the walk; the result is false then.
bool walkTree(const QString &folder, const std::function<bool(const Entry &)> &visit)
{
    std::vector<Entry> stack;
    auto pushChildren = [&stack](const QString &dir) {
        std::vector<Entry> children = listFolder(dir);
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(std::move(*it));
    };
    pushChildren(folder);
    while (!stack.empty()) {
        const Entry entry = std::move(stack.back());
        stack.pop_back();
        if (!visit(entry))
            return false;
        if (entry.isDir)
            pushChildren(entry.path);
    }
    return true;
}

void releaseTree(const QString &folder, const EventSink &release)
{
    walkTree(folder, [&release](const Entry &entry) {
        release(make_event(Event::Added, entry.path, entry.isDir));
        return true;
    });
}

QString nfc(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

bool needsNormalizing(const QString &root, const QString &path)
{
    return normalizedBelowRoot(root, path) != path;
}

} // namespace

QString normalizedBelowRoot(const QString &root, const QString &path)
{
    if (root.isEmpty() || !FileSystem::IsSubPath(root, path))
        return path;
    const int cut = root.endsWith(QLatin1Char('/')) ? root.size() : root.size() + 1;
    return path.left(cut) + nfc(path.mid(cut));
}

// --- eventcompactor -------------------------------------------------------------

eventcompactor::eventcompactor(std::shared_ptr<Event> first)
{
    m_held.emplace_back(std::move(first));
}

bool eventcompactor::accepts(std::shared_ptr<Event> event)
{
    return event && event->releaseCount == 0;
}

namespace {

// Whether a held event concerns the path of a new event (or, for a move, its
// new path): through its own path, or its new path when it is a move.
bool concerns(const Event &held, const Event &fresh)
{
    auto touches = [&held](const QString &path) {
        return !path.isEmpty() && (held.path == path || (held.type == Event::Moved && held.newPath == path));
    };
    return touches(fresh.path) || (fresh.type == Event::Moved && touches(fresh.newPath));
}

} // namespace

bool eventcompactor::take(std::shared_ptr<Event> event)
{
    const Event *latest = nullptr;
    for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
        if (concerns(*it->item, *event)) {
            latest = it->item.get();
            break;
        }
    }
    if (latest && latest->path == event->path) {
        const bool sameMove = event->type != Event::Moved || latest->newPath == event->newPath;
        if (latest->type == event->type && sameMove)
            return true; // a repeat
        if (latest->type == Event::Added && event->type == Event::Updated)
            return true; // the added event reports the content anyway
    }
    m_held.emplace_back(std::move(event));
    return true;
}

bool eventcompactor::takeBehindMoveFrom(std::shared_ptr<Event> event)
{
    const bool behind = std::any_of(m_held.begin(), m_held.end(), [&event](const auto &held) {
        return held.item->type == Event::Moved && held.item->path == event->path;
    });
    return behind && take(std::move(event));
}

bool eventcompactor::holdsMoveFrom(const QString &path) const
{
    return std::any_of(m_held.begin(), m_held.end(), [&path](const auto &held) {
        return held.item->type == Event::Moved && !held.item->isDir && held.item->path == path;
    });
}

int eventcompactor::release(qint64 now, EventSink, EventSink handBack)
{
    // Due entries leave in the order they came; an entry never overtakes an
    // older one that is not due yet (the clock may have been set back).
    size_t due = 0;
    while (due < m_held.size() && m_held[due].stamp + HoldMs < now)
        ++due;
    std::vector<std::shared_ptr<Event>> leaving;
    leaving.reserve(due);
    for (size_t i = 0; i < due; ++i)
        leaving.push_back(std::move(m_held[i].item));
    m_held.erase(m_held.begin(), m_held.begin() + long(due));
    for (auto &event : leaving) {
        ++event->releaseCount;
        handBack(std::move(event));
    }
    return m_held.empty() ? Finished : Keep;
}

// --- empty_folder_pusher ----------------------------------------------------------

empty_folder_pusher::empty_folder_pusher(const QString &folder)
    : m_folder(folder), m_due(yclock::nowMs() + DelayMs)
{
}

bool empty_folder_pusher::accepts(std::shared_ptr<Event> event)
{
    return event
        && (FileSystem::IsSubPath(m_folder, event->path)
            || (event->type == Event::Moved && FileSystem::IsSubPath(m_folder, event->newPath)));
}

bool empty_folder_pusher::take(std::shared_ptr<Event> event)
{
    if (!accepts(event))
        return false;
    // What the listing at release time cannot report: a deletion (a file the
    // engine itself put there and the user deletes at once would never be
    // reported gone) and a move (its old name is not in the listing, and its
    // new one would look new).
    if (event->type == Event::Deleted || event->type == Event::Moved)
        m_passOn.push_back(std::move(event));
    return true;
}

bool empty_folder_pusher::holdsMoveFrom(const QString &path) const
{
    return std::any_of(m_passOn.begin(), m_passOn.end(), [&path](const std::shared_ptr<Event> &e) {
        return e->type == Event::Moved && !e->isDir && e->path == path;
    });
}

int empty_folder_pusher::release(qint64 now, EventSink release, EventSink)
{
    if (now < m_due)
        return Keep;
    YLOG_TRACE(logger(), "Pushing content of added folder %1", m_folder);
    release(make_event(Event::Added, m_folder, true));
    for (auto &event : m_passOn)
        release(std::move(event));
    m_passOn.clear();
    releaseTree(m_folder, release);
    return Finished;
}

// --- win_unicode_normalizer ---------------------------------------------------------

win_unicode_normalizer::win_unicode_normalizer(const QString &root, const QString &folder)
    : m_root(root), m_folder(folder), m_due(yclock::nowMs() + DelayMs)
{
}

bool win_unicode_normalizer::accepts(std::shared_ptr<Event> event)
{
    return event && needsNormalizing(m_root, event->path);
}

bool win_unicode_normalizer::take(std::shared_ptr<Event> event)
{
    if (!accepts(event))
        return false;
    if (FileSystem::IsSubPath(m_folder, event->path))
        return true;
    if (FileSystem::IsSubPath(event->path, m_folder)) {
        m_folder = event->path;
        return true;
    }
    return false;
}

namespace {

enum class Step { Done, Failed, Gone };

// Renames one entry to its repaired name, never over another entry. A source
// that is gone while its target is there counts as done (an earlier try did it).
Step renameOnce(const QString &from, const QString &to)
{
    const bool source = QFileInfo::exists(from) || QFileInfo(from).isSymLink();
    const bool target = QFileInfo::exists(to) || QFileInfo(to).isSymLink();
    if (!source)
        return target ? Step::Done : Step::Gone;
    if (target) {
        YLOG_WARN(logger(), "Cannot normalize %1: %2 exists", from, to);
        return Step::Failed;
    }
    if (!FileSystem::Rename(from, to)) {
        YLOG_WARN(logger(), "Failed to normalize %1 to %2", from, to);
        return Step::Failed;
    }
    YLOG_DEBUG(logger(), "Normalized %1 to %2", from, to);
    return Step::Done;
}

} // namespace

// Renames the sections of the folder path below the root, deepest first;
// every old path is built from the sections as they were.
bool win_unicode_normalizer::renameAbove()
{
    if (!FileSystem::IsSubPath(m_root, m_folder))
        return false;
    QString base = m_root;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QStringList sections = m_folder.mid(base.size() + 1).split(QLatin1Char('/'));
    for (int i = sections.size() - 1; i >= 0; --i) {
        const QString repaired = nfc(sections[i]);
        if (repaired == sections[i])
            continue;
        QString parent = base;
        for (int j = 0; j < i; ++j)
            parent += QLatin1Char('/') + sections[j];
        if (renameOnce(parent + QLatin1Char('/') + sections[i], parent + QLatin1Char('/') + repaired) != Step::Done)
            return false;
    }
    return true;
}

// Repairs the names of everything below folder, parents before their content.
bool win_unicode_normalizer::renameBelow(const QString &folder)
{
    bool ok = true;
    std::vector<QString> folders{folder};
    while (!folders.empty()) {
        const QString current = folders.back();
        folders.pop_back();
        for (const Entry &entry : listFolder(current)) {
            const QString name = entry.path.mid(current.size() + 1);
            QString path = entry.path;
            if (nfc(name) != name) {
                const QString to = current + QLatin1Char('/') + nfc(name);
                if (renameOnce(entry.path, to) == Step::Done)
                    path = to;
                else
                    ok = false;
            }
            if (entry.isDir)
                folders.push_back(path);
        }
    }
    return ok;
}

int win_unicode_normalizer::release(qint64 now, EventSink release, EventSink)
{
    if (m_done)
        return AlreadyFinished;
    if (now < m_due)
        return Keep;
    ++m_tries;
    const QString repaired = normalizedBelowRoot(m_root, m_folder);
    bool ok = renameAbove();
    if (!ok && !QFileInfo::exists(m_folder) && !QFileInfo::exists(repaired)) {
        YLOG_DEBUG(logger(), "Folder %1 to normalize is gone", m_folder);
        m_done = true;
        return Finished;
    }
    if (ok)
        ok = renameBelow(repaired);
    if (ok) {
        ok = walkTree(repaired, [this](const Entry &entry) { return !needsNormalizing(m_root, entry.path); });
    }
    if (ok) {
        // A file renamed is reported itself: its rename on disk names a
        // path the engine never knew, and nothing else would bring it up.
        if (QFileInfo(repaired).isFile())
            release(make_event(Event::Added, repaired, false));
        releaseTree(repaired, release);
        m_done = true;
        return Finished;
    }
    if (m_tries < MaxTries)
        return Keep;
    // Given up: what is there is reported under the names it has, so that
    // nothing below the folder stays unreported.
    const QString present = QFileInfo::exists(m_folder) ? m_folder : repaired;
    YLOG_WARN(logger(), "Giving up normalizing %1 after %2 tries", m_folder, m_tries);
    const bool isDir = QFileInfo(present).isDir();
    release(make_event(Event::Added, present, isDir));
    if (isDir)
        releaseTree(present, release);
    m_done = true;
    return Finished;
}

// --- EventFilter -------------------------------------------------------------------

EventFilter::EventFilter(EventSink release, EventSink handBack)
    : m_release(std::move(release)), m_handBack(std::move(handBack))
{
    m_rules.emplace_back([](std::shared_ptr<Event> e) { return e->releaseCount == 0; },
                         [](std::shared_ptr<Event> e) { return std::make_shared<eventcompactor>(std::move(e)); });
    // A name to repair comes first: a decomposed folder that came with
    // content is renamed, then reported with its content by the normaliser.
    m_rules.emplace_back(
        [this](std::shared_ptr<Event> e) { return e->type == Event::Added && needsNormalizing(m_root, e->path); },
        [this](std::shared_ptr<Event> e) { return std::make_shared<win_unicode_normalizer>(m_root, e->path); });
    m_rules.emplace_back(
        [](std::shared_ptr<Event> e) {
            return e->type == Event::Added && e->isDir && FileSystem::IsDirectory(e->path)
                && !FileSystem::IsEmptyDir(e->path);
        },
        [](std::shared_ptr<Event> e) { return std::make_shared<empty_folder_pusher>(e->path); });
}

bool EventFilter::offer(std::shared_ptr<Event> event)
{
    if (!event)
        return true;
    for (const auto &filter : m_active) {
        if (filter->accepts(event) && filter->take(event))
            return true;
    }
    for (const auto &rule : m_rules) {
        if (rule.first(event)) {
            auto filter = rule.second(event);
            YLOG_TRACE(logger(), "New %1 for %2", filter->name(), event->path);
            m_active.push_back(std::move(filter));
            return true;
        }
    }
    return false;
}

namespace {

// A write or creation of a file whose path holds a file again: reported
// before a rename away from that path, it would be read from the new file.
bool writesFile(const Event &e)
{
    return !e.isDir && (e.type == Event::Added || e.type == Event::Updated) && QFileInfo::exists(e.path);
}

} // namespace

bool EventFilter::holdsMoveFrom(const QString &path) const
{
    return std::any_of(m_active.begin(), m_active.end(),
                       [&path](const std::shared_ptr<AbstractFilteredEvent> &f) { return f->holdsMoveFrom(path); });
}

void EventFilter::orderBehindMoves(std::vector<std::shared_ptr<Event>> &ready)
{
    // The last rename away from each path in the list.
    QHash<QString, size_t> lastMoveFrom;
    for (size_t i = 0; i < ready.size(); ++i) {
        if (ready[i] && ready[i]->type == Event::Moved)
            lastMoveFrom.insert(ready[i]->path, i);
    }
    std::vector<std::vector<std::shared_ptr<Event>>> deferred(ready.size());
    std::vector<std::shared_ptr<Event>> ordered;
    ordered.reserve(ready.size());
    auto deliver = [this, &ordered](std::shared_ptr<Event> e) {
        if (writesFile(*e)) {
            for (const auto &filter : m_active) {
                if (filter->takeBehindMoveFrom(e)) {
                    YLOG_TRACE(logger(), "Held behind a rename away from it: %1", describeEvent(*e));
                    return;
                }
            }
        }
        ordered.push_back(std::move(e));
    };
    for (size_t i = 0; i < ready.size(); ++i) {
        std::shared_ptr<Event> &e = ready[i];
        if (!e)
            continue;
        if (writesFile(*e)) {
            const auto it = lastMoveFrom.constFind(e->path);
            if (it != lastMoveFrom.constEnd() && it.value() > i) {
                deferred[it.value()].push_back(std::move(e));
                continue;
            }
        }
        deliver(std::move(e));
        for (auto &later : deferred[i])
            deliver(std::move(later));
    }
    ready = std::move(ordered);
}

void EventFilter::tick()
{
    tick(yclock::nowMs());
}

void EventFilter::tick(qint64 now)
{
    std::vector<std::shared_ptr<AbstractFilteredEvent>> kept;
    kept.reserve(m_active.size());
    for (auto &filter : m_active) {
        if (filter->release(now, m_release, m_handBack) == AbstractFilteredEvent::Keep)
            kept.push_back(std::move(filter));
    }
    m_active = std::move(kept);
}

QString describeEvent(const Event &event)
{
    // Names may hold line breaks or bytes that are no text: escaped, so that
    // one event is one log line.
    const QString path = Log::escaped(event.path);
    const QString newPath = Log::escaped(event.newPath);
    const QString kind = event.isDir ? QStringLiteral("folder") : QStringLiteral("file");
    switch (event.type) {
    case Event::Added:
        return QStringLiteral("Added %2 [%1]").arg(path, kind);
    case Event::Updated:
        return QStringLiteral("Updated %2 [%1]").arg(path, kind);
    case Event::Deleted:
        return QStringLiteral("Deleted %2 [%1]").arg(path, kind);
    case Event::Moved:
        return QStringLiteral("Moved %3 [%1] -> [%2]").arg(path, newPath, kind);
    case Event::Changed:
        return QStringLiteral("Folder changed [%1]").arg(path);
    case Event::MightHaveMoved:
        return QStringLiteral("Might have moved %2 [%1]").arg(path, kind);
    case Event::NeedsAttention:
        return QStringLiteral("Folder needs attention [%1]").arg(path);
    default:
        return QStringLiteral("Event %2 [%1]").arg(path).arg(event.type);
    }
}
