#pragma once

// The filter in front of an intake of changes that repairs names the service
// cannot carry. Every change is offered to intercept() first: a change of a
// bad name starts its repair and is taken over, a change that a repair in
// progress explains is swallowed, and the replacements (a deletion of the old
// name, an addition under the repaired name, or a request to look at a folder
// again once a delayed repair is done) are released for the caller to take
// with takeReleased(). The item type and its changes are the caller's; the
// interceptor reaches them through callbacks.

#include "transform.h"
#include "transformindex.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace transforms {

// What a change does, as far as the repair rules care.
enum EventType { OtherEvent = 0, MoveEvent = 1, ChangeEvent = 2, DeleteEvent = 3 };

template<typename T>
class interceptor : public std::enable_shared_from_this<interceptor<T>>
{
public:
    // The path and new path of a change.
    using PathsOf = std::function<std::pair<QString, QString>(const T &)>;
    using KindOf = std::function<EventType(T)>;
    // A deletion of the change's path.
    using DeletionFor = std::function<T(T)>;
    // An addition of the given path, of the change's kind of entry.
    using AdditionFor = std::function<T(T, QString)>;
    // A change asking to look at a folder again.
    using AttentionFor = std::function<T(QString)>;
    // A local rename the repair made (old path, new path).
    using BusyPaths = std::function<void(QString, QString)>;
    // A move, of the change's kind of entry, from the first path to the second.
    using MoveFor = std::function<T(T, QString, QString)>;

    interceptor(PathsOf paths, KindOf kind, DeletionFor deletion, AdditionFor addition, AttentionFor attention)
        : m_pathsOf(std::move(paths))
        , m_deletionFor(std::move(deletion))
        , m_additionFor(std::move(addition))
        , m_kindOf(std::move(kind))
        , m_busyPaths([](QString, QString) {})
        , m_attentionFor(std::move(attention))
    {
    }

    void setBusyPaths(BusyPaths busy) { m_busyPaths = busy ? std::move(busy) : [](QString, QString) {}; }
    // Called (on any thread, with the interceptor's lock held) as soon as a
    // repair that had to wait completes and releases its change, so that the
    // caller takes it at once rather than at its next change. Cleared with
    // an empty function; once that returns the callback runs no more.
    void setOnReleased(std::function<void()> released)
    {
        QMutexLocker lock(&m_lock);
        m_onReleased = std::move(released);
    }
    // With a move factory, a folder renamed to a bad name is released as a
    // move to its repaired name, so that it moves with what it holds;
    // without one (and for files), as a deletion and an addition. A move
    // reported under the old name of a folder that a repair renamed
    // meanwhile is then taken as the move between the names of now.
    void setMoveFor(MoveFor move) { m_moveFor = std::move(move); }

    // True when the change is taken over: the caller must not process it.
    bool intercept(T e)
    {
        const std::shared_ptr<index> repairs = index::instance();
        const EventType kind = m_kindOf(e);
        const std::pair<QString, QString> paths = m_pathsOf(e);
        if (kind == MoveEvent)
            return interceptMove(e, paths.first, paths.second, *repairs);

        const QString &path = paths.first;
        const std::pair<int, transform_ptr> found = repairs->lookup(path);
        switch (found.first) {
        case index::SourceBelowPath:
            if (kind == DeleteEvent)
                repairs->remove(path);
            return false;
        case index::PathBelowSource:
        case index::PathBelowTarget:
            return true;
        case index::TargetBelowPath:
            return kind == ChangeEvent;
        case index::SourceEquals:
            if (kind == DeleteEvent) {
                // The bad name is gone: its repair goes too, else it would
                // be retried for ever.
                repairs->removeWithin(path);
                return false;
            }
            return kind == ChangeEvent;
        case index::TargetEquals:
            return false;
        default:
            break;
        }
        const transform_ptr t = detect(path);
        if (!t || t->action() == NoAction)
            return false;
        // A bad name that is gone needs no repair (it would wait for ever);
        // it never reached the service, so its deletion is nothing to send.
        if (kind != DeleteEvent)
            repairNow(e, t, true);
        return true;
    }

    // The changes released so far: those of the calls to intercept, then
    // those of repairs that completed later. Both lists are left empty.
    std::vector<T> takeReleased()
    {
        std::vector<T> out = std::move(m_released);
        m_released.clear();
        QMutexLocker lock(&m_lock);
        for (T &e : m_asyncReleased)
            out.push_back(std::move(e));
        m_asyncReleased.clear();
        return out;
    }

private:
    static bool needsRepair(const transform_ptr &t) { return t && t->action() != NoAction; }

    bool interceptMove(const T &e, const QString &oldPath, const QString &newPath, index &repairs)
    {
        const transform_ptr oldRule = detect(oldPath);
        const transform_ptr newRule = detect(newPath);
        if (m_moveFor && (needsRepair(oldRule) || needsRepair(newRule))) {
            // The intake handed the move on after a repair renamed a folder
            // on its way: taken under the folder's bad name, it would wait
            // for a repair that has nothing left to do, and hold back all
            // that comes in below the new name meanwhile.
            const QString oldNow = follow_repaired_folders(oldPath);
            const QString newNow = follow_repaired_folders(newPath);
            if (oldNow != oldPath || newNow != newPath) {
                const T moved = m_moveFor(e, oldNow, newNow);
                if (!intercept(moved))
                    m_released.push_back(moved);
                return true;
            }
        }
        if (needsRepair(oldRule)) {
            if (needsRepair(newRule)) {
                // The old name never reached the service: what is at the new
                // one goes up under its repaired name once the repair is
                // done, now or when a retry manages it (a folder is looked at
                // whole, as nothing of it went up).
                if (repairNow(e, newRule, false) && QFileInfo(newRule->result()).isDir())
                    m_released.back() = m_attentionFor(newRule->result());
                return true;
            }
            if (takeOwnRename(oldPath, newPath) || newPath == oldRule->target())
                return true;
            // Not a repair's rename: the user gave the bad name, which never
            // reached the service, a good one first. What is there now goes
            // up as new (a folder is looked at whole, as its content never
            // came under the bad name), and the repair has nothing left to do.
            repairs.removeWithin(oldPath);
            if (QFileInfo(newPath).isDir())
                m_released.push_back(m_attentionFor(newPath));
            else
                m_released.push_back(m_additionFor(e, newPath));
            return true;
        }
        if (needsRepair(newRule)) {
            const bool asMove = m_moveFor && QFileInfo(newPath).isDir();
            if (!asMove)
                m_released.push_back(m_deletionFor(e));
            // Pending repairs below the old place move with it: to the name
            // its repair gave it, or to the bad name while that repair waits.
            count_matches(oldPath, newPath);
            if (repairNow(e, newRule, false, asMove) && newRule->result() != newPath)
                count_matches(newPath, newRule->result());
            return true;
        }
        const std::pair<int, transform_ptr> oldEntry = repairs.lookup(oldPath);
        const std::pair<int, transform_ptr> newEntry = repairs.lookup(newPath);
        if (oldEntry.first == index::Unknown || newEntry.first != index::Unknown)
            return false;
        switch (oldEntry.first) {
        case index::PathBelowSource:
            m_released.push_back(m_additionFor(e, newPath));
            m_released.push_back(m_deletionFor(e));
            return true;
        case index::PathBelowTarget:
            m_released.push_back(m_deletionFor(e));
            return false;
        default:
            // Pending repairs below the old place move with it.
            count_matches(oldPath, newPath);
            return false;
        }
    }

    // Renames the bad name on disk now. Done: an addition of the repaired
    // path is released (and, for a change of the path itself, the renames
    // are marked busy so that their echoes are not taken for the user's).
    // Not possible yet: the index retries it, and its completion releases a
    // request to look at the repair's folder again. asMove: the change is a
    // move to the bad name, released as a move to the repaired one (or, when
    // the repair has to wait, as the deletion of the old path). True when
    // the rename was made.
    bool repairNow(const T &e, const transform_ptr &t, bool markBusy, bool asMove = false)
    {
        const std::vector<fix_ptr> fixes = t->fixes();
        const transform_error_ptr result = apply(t);
        if (result && result->code == transform_error::Success) {
            m_released.push_back(asMove ? m_moveFor(e, m_pathsOf(e).first, t->result()) : m_additionFor(e, t->result()));
            const QStringList produced = t->result().split(QLatin1Char('/'));
            for (const fix_ptr &f : fixes) {
                // The name the rename really gave (a conflict name when
                // the repaired one was taken).
                const int section = f->from.count(QLatin1Char('/'));
                QString to = f->to;
                if (section < produced.size())
                    to = to.left(to.lastIndexOf(QLatin1Char('/')) + 1) + produced.at(section);
                rememberOwnRename(f->from, to);
                if (markBusy)
                    m_busyPaths(f->from, to);
            }
            return true;
        }
        if (asMove)
            m_released.push_back(m_deletionFor(e));
        const std::weak_ptr<interceptor> self = this->weak_from_this();
        const QString root = t->source();
        const AttentionFor attention = m_attentionFor;
        t->onResolved([self, root, attention]() {
            // Any thread: only the guarded list is touched.
            if (const auto me = self.lock()) {
                QMutexLocker lock(&me->m_lock);
                me->m_asyncReleased.push_back(attention(root));
                if (me->m_onReleased)
                    me->m_onReleased();
            }
        });
        index::instance()->check(t);
        return false;
    }

    // The renames this interceptor made on disk, whose echoes are still to
    // come; the oldest are forgotten once there are many (an echo that never
    // came only costs an addition too many).
    void rememberOwnRename(const QString &from, const QString &to)
    {
        if (m_ownRenames.size() >= MaxOwnRenames)
            m_ownRenames.pop_front();
        m_ownRenames.emplace_back(from, to);
    }

    bool takeOwnRename(const QString &from, const QString &to)
    {
        const auto it = std::find(m_ownRenames.begin(), m_ownRenames.end(), std::make_pair(from, to));
        if (it == m_ownRenames.end())
            return false;
        m_ownRenames.erase(it);
        return true;
    }

    static constexpr size_t MaxOwnRenames = 256;

    QMutex m_lock;
    std::vector<T> m_asyncReleased;
    std::function<void()> m_onReleased;
    std::deque<std::pair<QString, QString>> m_ownRenames;
    PathsOf m_pathsOf;
    DeletionFor m_deletionFor;
    AdditionFor m_additionFor;
    KindOf m_kindOf;
    BusyPaths m_busyPaths;
    AttentionFor m_attentionFor;
    MoveFor m_moveFor;
    std::vector<T> m_released;
};

} // namespace transforms
