#pragma once

// Progress of the upload engine in two layers. The one process-wide
// uploadobserver lives on the upload thread: the engine tells it what happens
// to each file (by local path) and to each tag, it keeps the observations and
// counts and emits signals. Any number of observer objects, each on its
// consumer's thread, turn those signals into plain callbacks there:
//
//     auto obs = yupl::observer::create();            // on the consumer's thread
//     obs->on_tags([](tag_t t, Count done, Count total) { ... });
//     QObject::connect(obs.get(), &yupl::observer::completed, ...);
//
// An observer made before the engine's upload observer exists (see
// uploadobserver::set_global) is connected to nothing.

#include "count.h"
#include "uploaddata.h"

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace yupl {

enum Action : qint32 {
    Queued = 1,
    Checksumming = 2,
    Checksummed = 3,
    Allocating = 5,
    Uploading = 6,
    Waiting = 8,
};

// Per tag: (completed, total).
struct bytagcount
{
    QHash<tag_t, std::pair<Count, Count>> counts;
};

class uploadobserver : public QObject, public std::enable_shared_from_this<uploadobserver>
{
    Q_OBJECT

public:
    struct Observation
    {
        QString path;
        upload_id_t id = 0;
        Action action = Queued;
        qint64 total = 0;
        qint64 completed = 0;
        // Steady milliseconds of the last update sent, and whether a later
        // one of the same action waits to be sent.
        qint64 reportedMs = 0;
        bool unreported = false;
    };

    // Progress within one action is sent at most this often per file; a
    // change of action goes at once, and what was held back goes once the
    // time is up (or not at all when the file leaves first).
    static constexpr qint64 ProgressEveryMs = 100;

    explicit uploadobserver(QObject *parent = nullptr);

    // The process-wide upload observer (empty until the engine's start sets it).
    static std::shared_ptr<uploadobserver> global();
    static void set_global(std::shared_ptr<uploadobserver> observer);

    // Upload thread only.
    void observe(const QString &path, Action action, qint64 size);
    void update(const QString &path, Action action, qint64 completed, qint64 total);
    void remove(const QString &path);
    void tag_add(tag_t tag, Count c);
    void tag_remove(tag_t tag, Count c);
    void tag_complete(tag_t tag, Count c);

    // Read access for the upload thread and tests.
    std::shared_ptr<const Observation> observation(const QString &path) const;
    std::pair<Count, Count> tag_counts(tag_t tag) const;

signals:
    void completed(Count total);
    void completed_tag(tag_t t, Count total);
    void counts(Count completed, Count total);
    void tags(tag_t t, Count completed, Count total);
    void added(upload_id_t id, QString path, yupl::Action action, qlonglong size);
    void updated(upload_id_t id, yupl::Action action, qlonglong completed, qlonglong total);
    void removed(upload_id_t id);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    std::pair<Count, Count> sums() const;
    bool check_completion();
    // Sends the overall counts when they differ from the last ones sent (or always).
    void send_counts(const std::pair<Count, Count> &c, bool always = false);
    void send_update(Observation &o);

    std::pair<Count, Count> sent_counts;
    bool counts_sent = false;
    QSet<upload_id_t> held_updates;
    int held_timer = -1;

    int next_id = 0;
    QHash<QString, upload_id_t> ids_by_path;
    QHash<upload_id_t, std::shared_ptr<Observation>> observations;
    std::shared_ptr<bytagcount> bytag;
};

// A consumer's view of the upload observer: its signals arrive queued on the
// thread that made the observer and call the callbacks set here. A signal is
// followed from the moment its callback is first set (completed always), so
// that a consumer's thread is not woken for every step of every file it does
// not care about.
class observer : public QObject, public std::enable_shared_from_this<observer>
{
    Q_OBJECT

public:
    using AddedFn = std::function<void(upload_id_t, QString, Action, qint64)>;
    using UpdatedFn = std::function<void(upload_id_t, Action, qint64, qint64)>;
    using RemovedFn = std::function<void(upload_id_t)>;
    using CountsFn = std::function<void(Count, Count)>;
    using TagsFn = std::function<void(tag_t, Count, Count)>;

    // Makes an observer on the calling thread, connected to the global upload observer.
    static std::shared_ptr<observer> create();
    ~observer() override;

    std::shared_ptr<observer> set_callback(AddedFn fn);
    std::shared_ptr<observer> set_callback(UpdatedFn fn);
    std::shared_ptr<observer> set_callback(RemovedFn fn);
    std::shared_ptr<observer> set_callback(CountsFn fn);
    std::shared_ptr<observer> set_callback(TagsFn fn);
    // The same, by name (no overload to pick).
    std::shared_ptr<observer> on_added(AddedFn fn) { return set_callback(std::move(fn)); }
    std::shared_ptr<observer> on_updated(UpdatedFn fn) { return set_callback(std::move(fn)); }
    std::shared_ptr<observer> on_removed(RemovedFn fn) { return set_callback(std::move(fn)); }
    std::shared_ptr<observer> on_counts(CountsFn fn) { return set_callback(std::move(fn)); }
    std::shared_ptr<observer> on_tags(TagsFn fn) { return set_callback(std::move(fn)); }

    // Whether the observer is connected to an upload observer.
    bool is_connected() const { return !connections.empty(); }

signals:
    // Every file of tag t has completed.
    void completed(tag_t t, Count completed);

private slots:
    void tags(tag_t t, Count completed, Count total);
    void counts(Count completed, Count total);
    void added(upload_id_t id, QString path, yupl::Action action, qlonglong size);
    void updated(upload_id_t id, yupl::Action action, qlonglong completed, qlonglong total);
    void removed(upload_id_t id);

private:
    observer() = default;

    enum Followed { FollowsAdded = 1, FollowsUpdated = 2, FollowsRemoved = 4, FollowsCounts = 8, FollowsTags = 16 };
    template <typename Signal, typename Slot>
    void follow(Followed which, Signal signal, Slot slot);

    std::weak_ptr<uploadobserver> source;
    int followed = 0;
    std::vector<QMetaObject::Connection> connections;
    AddedFn added_fn = [](upload_id_t, QString, Action, qint64) {};
    UpdatedFn updated_fn = [](upload_id_t, Action, qint64, qint64) {};
    RemovedFn removed_fn = [](upload_id_t) {};
    CountsFn counts_fn = [](Count, Count) {};
    TagsFn tags_fn = [](tag_t, Count, Count) {};
};

} // namespace yupl

Q_DECLARE_METATYPE(yupl::Action)
