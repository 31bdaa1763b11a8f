#pragma once

// The intake of local changes of one running sync: it watches the sync root
// with the change watcher, runs every change through the filter chain, drops
// what an interceptor claims and hands the rest, once a second, to the sync
// manager.

#include "error.h"
#include "eventfilter.h"
#include "filesystemwatcher.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace Yftp {
struct File;
struct ModeListFolder;
}

namespace YSync {

class YPathBlackList;

// Checks on remote listing entries and on local events; a check that answers
// true claims (drops) the entry or the event.
struct PathEventFilter
{
    std::vector<std::function<bool(const Yftp::ModeListFolder &)>> folderChecks;
    std::vector<std::function<bool(const Yftp::File &)>> fileChecks;
    std::vector<std::function<bool(std::shared_ptr<Event>)>> interceptors;

    bool claimsFolder(const Yftp::ModeListFolder &folder) const;
    bool claimsFile(const Yftp::File &file) const;
    bool claimsEvent(const std::shared_ptr<Event> &event) const;
};

class FSEvents : public QObject
{
    Q_OBJECT

public:
    using Callback = std::function<void(std::shared_ptr<Event>)>;
    static constexpr qint64 TickMs = 1000;

    FSEvents();
    ~FSEvents() override;

    // Starts watching root and delivering its changes to ready; the watcher's
    // error when it refuses the root.
    Error watch(const QString &root, Callback ready);
    // Stops the ticks and the watch; nothing held is delivered afterwards.
    void stop();
    bool isWatching() const { return m_watch != nullptr; }

    std::shared_ptr<PathEventFilter> pathFilter() const { return m_pathFilter; }
    std::shared_ptr<YPathBlackList> blackList() const { return m_blackList; }
    std::shared_ptr<EventFilter> filterChain() const { return m_filter; }
    // The change watcher and the id of the root's watch (tests reach its
    // fault seams through them).
    FilesystemWatcher *watcher() const { return m_watcher.get(); }
    int watchId() const { return m_watch ? m_watch->id() : -1; }

    // What one tick does: offer, release, deliver.
    void tick();
    // Changes have come in that are not handed on yet (held by a filter or
    // waiting for the next tick).
    bool isHolding() const { return !m_intake.empty() || !m_readyList.empty() || m_filter->activeCount() > 0; }
    // A rename of a file away from path has come in and is not handed on yet.
    bool holdsMoveFrom(const QString &path) const;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    std::vector<std::shared_ptr<Event>> m_intake;
    std::vector<std::shared_ptr<Event>> m_readyList;
    std::shared_ptr<YPathBlackList> m_blackList;
    std::shared_ptr<PathEventFilter> m_pathFilter;
    std::shared_ptr<EventFilter> m_filter;
    Watch *m_watch = nullptr;
    std::shared_ptr<FilesystemWatcher> m_watcher;
    int m_timerId = -1;
    Callback m_callback;
};

} // namespace YSync

Q_DECLARE_METATYPE(std::shared_ptr<Event>)
