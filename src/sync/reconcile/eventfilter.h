#pragma once

// The filters between the change watcher's raw events and the sync manager:
// they hold fresh events for a second and drop repeats, expand a folder that
// appeared with content into one event per entry, and repair folder names
// that are not in Unicode form C before their content is reported. All of it
// runs on the sync thread, driven by the intake's tick.

#include "filesystemwatcher.h"
#include "timedentry.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

using EventSink = std::function<void(std::shared_ptr<Event>)>;

class AbstractFilteredEvent
{
public:
    enum ReleaseResult { Keep = 0, Finished = 1, AlreadyFinished = 2 };

    virtual ~AbstractFilteredEvent() = default;
    // May this filter look at the event.
    virtual bool accepts(std::shared_ptr<Event> event) = 0;
    // True when the filter has taken the event (held, merged or swallowed it).
    virtual bool take(std::shared_ptr<Event> event) = 0;
    // Gives up due events: to release (delivered this tick) or to handBack
    // (offered again at the next tick).
    virtual int release(qint64 now, EventSink release, EventSink handBack) = 0;
    virtual QString name() const = 0;
    // Takes a write or creation of a file when the filter holds a rename
    // away from its path, to pass it on after that rename.
    virtual bool takeBehindMoveFrom(std::shared_ptr<Event> event)
    {
        Q_UNUSED(event)
        return false;
    }
    // Holds a rename of a file away from path.
    virtual bool holdsMoveFrom(const QString &path) const
    {
        Q_UNUSED(path)
        return false;
    }
};

// Holds every fresh event for a second and drops repeats. A new event is
// compared only with the latest held event that concerns the same path (as
// its path or, for a move, its new path), so that added-deleted-added keeps
// all three and two renames of one name to different targets are both kept.
class eventcompactor : public AbstractFilteredEvent
{
public:
    static constexpr qint64 HoldMs = 1000;

    explicit eventcompactor(std::shared_ptr<Event> first);

    bool accepts(std::shared_ptr<Event> event) override;
    bool take(std::shared_ptr<Event> event) override;
    int release(qint64 now, EventSink release, EventSink handBack) override;
    QString name() const override { return QStringLiteral("event_compactor"); }
    bool takeBehindMoveFrom(std::shared_ptr<Event> event) override;
    bool holdsMoveFrom(const QString &path) const override;

    int heldCount() const { return int(m_held.size()); }

private:
    std::vector<timed_entry<std::shared_ptr<Event>>> m_held;
};

// Reports a folder that appeared with content, after a second, as one added
// event for the folder and one per entry below it; other changes below it
// that come in meanwhile are swallowed, as the listing reports them. Deletions
// and moves below it (or into it) are not in that listing: they are held in
// the order they came and passed on right after the folder's own event, ahead
// of its content, so that a moved entry goes on as a move and its new name is
// never taken for a new one.
class empty_folder_pusher : public AbstractFilteredEvent
{
public:
    static constexpr qint64 DelayMs = 1000;

    explicit empty_folder_pusher(const QString &folder);

    bool accepts(std::shared_ptr<Event> event) override;
    bool take(std::shared_ptr<Event> event) override;
    int release(qint64 now, EventSink release, EventSink handBack) override;
    QString name() const override { return QStringLiteral("empty_folder_pusher"); }
    bool holdsMoveFrom(const QString &path) const override;

private:
    QString m_folder;
    qint64 m_due;
    std::vector<std::shared_ptr<Event>> m_passOn;
};

// Renames a folder (and whatever below it) whose name is not in Unicode form
// C to form C, then reports its content. Only the part of the path below the
// sync root is ever renamed. A rename that keeps failing is given up after
// MaxTries ticks; the content is then reported under the names it has.
class win_unicode_normalizer : public AbstractFilteredEvent
{
public:
    static constexpr qint64 DelayMs = 1000;
    static constexpr int MaxTries = 10;

    win_unicode_normalizer(const QString &root, const QString &folder);

    bool accepts(std::shared_ptr<Event> event) override;
    bool take(std::shared_ptr<Event> event) override;
    int release(qint64 now, EventSink release, EventSink handBack) override;
    QString name() const override { return QStringLiteral("unicode_normalizer"); }

    QString folder() const { return m_folder; }
    int tries() const { return m_tries; }

private:
    bool renameAbove();
    bool renameBelow(const QString &folder);

    QString m_root;
    QString m_folder;
    qint64 m_due;
    bool m_done = false;
    int m_tries = 0;
};

// The path with its part below root in Unicode form C; root and anything
// outside it stay as they are.
QString normalizedBelowRoot(const QString &root, const QString &path);

class EventFilter
{
public:
    using Predicate = std::function<bool(std::shared_ptr<Event>)>;
    using Factory = std::function<std::shared_ptr<AbstractFilteredEvent>(std::shared_ptr<Event>)>;

    EventFilter(EventSink release, EventSink handBack);

    // The sync root; names are repaired only below it.
    void setRoot(const QString &root) { m_root = root; }
    QString root() const { return m_root; }

    // True when a filter took the event or a rule made a filter for it.
    bool offer(std::shared_ptr<Event> event);
    // Puts the events about to be delivered in an order the sync manager
    // can act on: a write or creation of a file whose path holds a file
    // (again) is reported after a rename away from that path that came after
    // it, in the list or still held by a filter (which then takes the write
    // and passes it on later). Else the write would be read from the new
    // file at the path, and go up before the rename moved the old content
    // away.
    void orderBehindMoves(std::vector<std::shared_ptr<Event>> &ready);
    // Releases due events; once per intake tick.
    void tick();
    // The same at a given time (ms since 1970, UTC).
    void tick(qint64 now);

    int activeCount() const { return int(m_active.size()); }
    // A filter holds a rename of a file away from path.
    bool holdsMoveFrom(const QString &path) const;

private:
    std::vector<std::pair<Predicate, Factory>> m_rules;
    std::vector<std::shared_ptr<AbstractFilteredEvent>> m_active;
    EventSink m_release;
    EventSink m_handBack;
    QString m_root;
};

// The text of an event for log lines ("Added file [path]" and the like).
QString describeEvent(const Event &event);
