/*
 * Turns the engine's per-file and per-tag reports into Qt signals, and relays those signals to
 * callbacks on other threads. A path is mapped to a number in ids_by_path, and that number leads
 * to its observation; both entries are made by observe() and dropped by remove(), so update() in
 * between needs observe() first. Tag counts are kept apart from the files, and each change to them
 * ends in a check whether the whole batch is done, which resets them. An observer takes the global
 * source once, in create(), so set_global() must come before it.
 */
#include "uploadobserver.h"

#include "clock.h"
#include "logging.h"

#include <QMutex>
#include <QTimerEvent>

namespace yupl {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("observer");
    return l;
}

QMutex g_globalMutex;
std::shared_ptr<uploadobserver> g_global;

bool tag_done(const std::pair<Count, Count> &c)
{
    return c.first == c.second;
}

} // namespace

void register_meta_types()
{
    register_core_meta_types();
    qRegisterMetaType<std::shared_ptr<uploadrequest>>("std::shared_ptr<yupl::uploadrequest>");
    qRegisterMetaType<config>("yupl::config");
    // A queued connection finds its argument types by the name written in the signal, so Action is
    // registered both with and without its namespace.
    qRegisterMetaType<Action>("yupl::Action");
    qRegisterMetaType<Action>("Action");
    qRegisterMetaType<tag_t>("tag_t");
    qRegisterMetaType<upload_id_t>("upload_id_t");
}

uploadobserver::uploadobserver(QObject *parent)
    : QObject(parent), bytag(std::make_shared<bytagcount>())
{
    register_meta_types();
}

std::shared_ptr<uploadobserver> uploadobserver::global()
{
    QMutexLocker lock(&g_globalMutex);
    return g_global;
}

void uploadobserver::set_global(std::shared_ptr<uploadobserver> observer)
{
    QMutexLocker lock(&g_globalMutex);
    g_global = std::move(observer);
}

// A path seen before keeps its number and goes through update() with completed 0. With the same
// action and some progress already made, update() drops that call, new size included.
void uploadobserver::observe(const QString &path, Action action, qint64 size)
{
    const auto found = ids_by_path.constFind(path);
    if (found == ids_by_path.constEnd()) {
        const upload_id_t number = ++next_id;
        ids_by_path.insert(path, number);
        auto o = std::make_shared<Observation>();
        o->path = path;
        o->id = number;
        o->action = action;
        o->total = size;
        observations.insert(number, o);
        emit added(number, path, action, size);
        return;
    }
    const auto o = observations.value(found.value());
    const qint64 difference = o ? o->total - size : 0;
    if (difference != 0)
        YLOG_TRACE(logger(), "size-update %1bytes for [%2]", difference, path);
    update(path, action, 0, size);
}

void uploadobserver::update(const QString &path, Action action, qint64 completed, qint64 total)
{
    const auto found = ids_by_path.constFind(path);
    if (found == ids_by_path.constEnd()) {
        YLOG_WARN(logger(), "invalid update [%1]", path);
        return;
    }
    const auto o = observations.value(found.value());
    if (!o) {
        YLOG_WARN(logger(), "invalid obs [%1] [%2]", found.value(), path);
        return;
    }
    // Within one action progress only moves forward: after 500 bytes, a report of 300 is ignored.
    // A new action may start again from 0.
    if (action != o->action || completed >= o->completed) {
        const bool sameAction = action == o->action;
        o->action = action;
        o->total = total;
        o->completed = completed;
        if (sameAction && yclock::steadyMs() - o->reportedMs < ProgressEveryMs) {
            // Held back: a small file's steps within one action come faster
            // than anyone can see, and each would wake the consumers.
            o->unreported = true;
            held_updates.insert(o->id);
            // One timer serves all files: the first update held starts it, later ones just join
            // held_updates.
            if (held_timer == -1)
                held_timer = startTimer(yclock::realMs(ProgressEveryMs), Qt::CoarseTimer);
            return;
        }
        send_update(*o);
    }
}

void uploadobserver::send_update(Observation &o)
{
    // The state is settled before the signal, since a directly connected slot may call back into
    // this object.
    o.unreported = false;
    o.reportedMs = yclock::steadyMs();
    held_updates.remove(o.id);
    emit updated(o.id, o.action, o.completed, o.total);
}

void uploadobserver::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != held_timer)
        return;
    // Qt timers repeat until killed, so this makes it a single shot; the next held update starts a
    // new one.
    killTimer(held_timer);
    held_timer = -1;
    // Works on a copy because send_update() removes from held_updates, and a slot it reaches may
    // add to it.
    const auto held = held_updates;
    held_updates.clear();
    for (upload_id_t id : held) {
        const auto o = observations.value(id);
        if (o && o->unreported)
            send_update(*o);
    }
}

void uploadobserver::send_counts(const std::pair<Count, Count> &c, bool always)
{
    // counts_sent lets the very first counts through even when they are zero and so equal the
    // initial sent_counts.
    if (!always && counts_sent && c.first == sent_counts.first && c.second == sent_counts.second)
        return;
    counts_sent = true;
    sent_counts = c;
    emit counts(c.first, c.second);
}

void uploadobserver::remove(const QString &path)
{
    const auto found = ids_by_path.find(path);
    if (found == ids_by_path.end())
        return;
    // Copied out first, as erase() invalidates the iterator.
    const upload_id_t number = found.value();
    ids_by_path.erase(found);
    observations.remove(number);
    held_updates.remove(number);
    emit removed(number);
    // The counts go with every removal, changed or not.
    if (!check_completion())
        send_counts(sums(), true);
}

void uploadobserver::tag_add(tag_t tag, Count c)
{
    auto &entry = bytag->counts[tag];
    entry.second += c;
    send_counts(sums());
    const auto now = bytag->counts.value(tag);
    emit tags(tag, now.first, now.second);
}

// Lowers the tag's total and leaves its completed part alone. This can finish the batch: with 3 of
// 4 files done, removing the fourth gives 3 of 3.
void uploadobserver::tag_remove(tag_t tag, Count c)
{
    const auto it = bytag->counts.find(tag);
    if (it != bytag->counts.end()) {
        it->second = it->second - c;
        const auto now = it.value();
        emit tags(tag, now.first, now.second);
    }
    if (!check_completion())
        send_counts(sums());
}

void uploadobserver::tag_complete(tag_t tag, Count c)
{
    const auto it = bytag->counts.find(tag);
    const bool exists = it != bytag->counts.end();
    if (exists)
        it->first += c;
    send_counts(sums());
    // Looked up again because slots run by send_counts() may have changed the hash, which would
    // make the iterator stale.
    const auto now = exists ? bytag->counts.value(tag) : std::pair<Count, Count>();
    if (exists)
        emit tags(tag, now.first, now.second);
    // Going from 4 of 5 to 5 of 5 files sends tags (5, 5), then tags (0, 0), then completed_tag
    // with 5. An unknown tag is reported as complete with a zero total. The stored entry stays at
    // 5 of 5 until check_completion() resets it.
    if (!exists || tag_done(now)) {
        emit tags(tag, Count(), Count());
        emit completed_tag(tag, now.second);
    }
    if (!check_completion())
        send_counts(sums());
}

std::shared_ptr<const uploadobserver::Observation> uploadobserver::observation(const QString &path) const
{
    const auto found = ids_by_path.constFind(path);
    if (found == ids_by_path.constEnd())
        return nullptr;
    return observations.value(found.value());
}

std::pair<Count, Count> uploadobserver::tag_counts(tag_t tag) const
{
    return bytag->counts.value(tag);
}

// Finished tags still count here until the whole batch is done, so the overall figures do not drop
// when one tag completes.
std::pair<Count, Count> uploadobserver::sums() const
{
    std::pair<Count, Count> s;
    for (auto it = bytag->counts.cbegin(); it != bytag->counts.cend(); ++it) {
        s.first += it->first;
        s.second += it->second;
    }
    return s;
}

// Returns true when it has reported the batch and sent zero counts, so callers then skip sending
// their own. With tags at 3 of 3 and 2 of 3 it returns false; once the second reaches 3 of 3, it
// emits completed with 6 files.
bool uploadobserver::check_completion()
{
    for (auto it = bytag->counts.cbegin(); it != bytag->counts.cend(); ++it) {
        if (!tag_done(it.value()))
            return false;
    }
    const auto s = sums();
    // Without this, no tags at all, or tags already reset to zero, would pass as done and be
    // reported again with every removal.
    if (s.first.files < 1)
        return false;
    YLOG_TRACE(logger(), "COMPLETED %1", s.first.toString());
    emit completed(s.first);
    send_counts(std::pair<Count, Count>());
    for (auto it = bytag->counts.begin(); it != bytag->counts.end(); ++it)
        it.value() = std::pair<Count, Count>();
    return true;
}

std::shared_ptr<observer> observer::create()
{
    register_meta_types();
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<observer> o(new observer());
    const auto source = uploadobserver::global();
    if (!source)
        return o;
    // Held weakly, so an observer does not keep the upload observer alive.
    o->source = source;
    o->connections.push_back(QObject::connect(source.get(), &uploadobserver::completed_tag, o.get(), &observer::completed));
    return o;
}

template <typename Signal, typename Slot>
void observer::follow(Followed which, Signal signal, Slot slot)
{
    if (followed & which)
        return;
    const auto s = source.lock();
    if (!s)
        return;
    // Marked only once the source is known to be there. The bit keeps a second set_callback() from
    // connecting again, which would run the callback twice per signal.
    followed |= which;
    connections.push_back(QObject::connect(s.get(), signal, this, slot));
}

observer::~observer()
{
    for (const auto &c : connections)
        QObject::disconnect(c);
}

// An empty function becomes one that does nothing, since calling an empty std::function throws;
// the connection stays. The slots read the callback without a lock, so set it on the observer's
// own thread. The other overloads work alike.
std::shared_ptr<observer> observer::set_callback(AddedFn fn)
{
    if (fn)
        follow(FollowsAdded, &uploadobserver::added, &observer::added);
    added_fn = fn ? std::move(fn) : [](upload_id_t, QString, Action, qint64) {};
    return shared_from_this();
}

std::shared_ptr<observer> observer::set_callback(UpdatedFn fn)
{
    if (fn)
        follow(FollowsUpdated, &uploadobserver::updated, &observer::updated);
    updated_fn = fn ? std::move(fn) : [](upload_id_t, Action, qint64, qint64) {};
    return shared_from_this();
}

std::shared_ptr<observer> observer::set_callback(RemovedFn fn)
{
    if (fn)
        follow(FollowsRemoved, &uploadobserver::removed, &observer::removed);
    removed_fn = fn ? std::move(fn) : [](upload_id_t) {};
    return shared_from_this();
}

std::shared_ptr<observer> observer::set_callback(CountsFn fn)
{
    if (fn)
        follow(FollowsCounts, &uploadobserver::counts, &observer::counts);
    counts_fn = fn ? std::move(fn) : [](Count, Count) {};
    return shared_from_this();
}

std::shared_ptr<observer> observer::set_callback(TagsFn fn)
{
    if (fn)
        follow(FollowsTags, &uploadobserver::tags, &observer::tags);
    tags_fn = fn ? std::move(fn) : [](tag_t, Count, Count) {};
    return shared_from_this();
}

void observer::tags(tag_t t, Count completed, Count total)
{
    tags_fn(t, completed, total);
}

void observer::counts(Count completed, Count total)
{
    counts_fn(completed, total);
}

void observer::added(upload_id_t id, QString path, Action action, qlonglong size)
{
    added_fn(id, path, action, size);
}

void observer::updated(upload_id_t id, Action action, qlonglong completed, qlonglong total)
{
    updated_fn(id, action, completed, total);
}

void observer::removed(upload_id_t id)
{
    removed_fn(id);
}

} // namespace yupl
