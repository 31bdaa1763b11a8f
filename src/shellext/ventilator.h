#pragma once

// The link object: one per process, on a thread of its own. It owns the
// listening socket and the one client connected to it, takes the overlay
// questions out of the connectors' queues, sends one path query per path at
// a time, completes the waiting questions from the client's answers, from a
// short-lived cache or at once (no client, a recent command), and bounds the
// time a question waits.

#include "fileserver.h"
#include "shellnet.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWaitCondition>

#include <functional>
#include <memory>


class QThread;
class QTimer;

namespace shellext {

// The states as the overlays number them.
enum OverlayState { NoOverlay = 0, UpdatedOverlay = 1, WorkingOverlay = 2, ErrorOverlay = 3, ExcludedOverlay = 4 };

// The overlay state of a client's answer (its wire value); NoOverlay for
// anything unknown.
OverlayState overlay_state_from_wire(int pathState);

// How long a question waits for the client's answer. An overdue question
// ends without a state; the client's late answer makes the file manager
// redraw the item (see set_redraw_handler).
constexpr int QuestionWaitMs = 300;
// The bound in force: QuestionWaitMs, or for tests on a loaded machine the
// milliseconds in YELVO_OVERLAY_WAIT_MS (1 to 60000), read once.
int question_wait_ms();
// How long a path whose question went overdue is answered at once without a
// state, while its answer is still awaited: the other overlays of the item,
// and the next items' questions for it, do not wait again.
constexpr int OverdueHoldMs = 5000;
// How long after a state-changing command its path shows Working.
constexpr int TaskWindowMs = 990;
// How long an answer serves later questions for the same path (at least).
constexpr int CacheLifeMs = 20;
// How often a name held by another live listener is tried again.
constexpr int ListenRetryMs = 5000;

// Where a finished question is reported, on the thread of the object it
// names; stays valid while the object lives (revoke() before it goes).
class AnswerTarget
{
public:
    explicit AnswerTarget(QObject *object) : m_object(object) {}
    void revoke();
    // Runs fn on the object's thread; nothing once revoked.
    void post(std::function<void()> fn);

private:
    QMutex m_mutex;
    QObject *m_object;
};

// One question of the file manager.
struct YTcpRequest
{
    int connectorType = 0; // an OverlayState
    bool sync = false;
    QString path;

    // Completion, under the request's own mutex: the asking thread tests
    // `done` before it waits, so a completion before the wait is never lost.
    QMutex mutex;
    QWaitCondition condition;
    bool done = false;
    bool abandoned = false; // the asker stopped waiting
    bool member = false;
    OverlayState state = NoOverlay;

    // Set for a question asked without waiting: called with (member, state)
    // on the target's thread.
    std::shared_ptr<AnswerTarget> target;
    std::function<void(bool, int)> answer;
};
using RequestPtr = std::shared_ptr<YTcpRequest>;

// A connector's queue of questions; the connector appends, the link takes.
struct YQueue
{
    QMutex mutex;
    QList<RequestPtr> requests;
};

struct PendingQuery
{
    QString path;
    QElapsedTimer sent; // invalid until the query went out
    QElapsedTimer since; // from the first question
    QList<RequestPtr> waiting;
};

// Answers of the last moment, so that the four overlays asking in turn for
// one item make one query. The link thread writes it; the asking threads
// read it too, so that an answer of the moment costs them no trip through
// the link.
class YVentilatorCache : public QObject
{
    Q_OBJECT

public:
    explicit YVentilatorCache(QObject *parent);
    void insert(const QString &path, OverlayState state);
    void remove(const QString &path);
    bool contains(const QString &path) const;
    OverlayState value(const QString &path) const;
    // Any thread.
    bool lookup(const QString &path, OverlayState *state) const;

public slots:
    void tick();

private:
    struct Entry
    {
        QElapsedTimer clock;
        OverlayState state = NoOverlay;
    };
    mutable QMutex m_mutex;
    QHash<QString, Entry> m_entries;
    QTimer *m_timer;
};

class YVentilator : public QObject
{
    Q_OBJECT

public:
    // The process's link object, made with its thread on the first call.
    static YVentilator *instance();
    // The link object when it exists; no new one.
    static YVentilator *existing();

    // Registers a connector's queue and wakes the link when a question
    // arrives in it.
    void addQueue(YQueue *queue);
    void removeQueue(YQueue *queue);
    void wake();

    // Set once by the adapter: called on the context's thread with a path
    // whose answer came late, so that the file manager draws it again.
    static void set_redraw_handler(QObject *context, std::function<void(const QString &)> handler);

    // Counters for tests and the log.
    struct Stats
    {
        int queriesSent = 0;
        int cacheHits = 0;
        int overdue = 0;
        int redraws = 0;
        int pending = 0;
        int refused = 0;
        bool listening = false;
        bool clientConnected = false;
    };
    Stats stats() const;
    // The answer of the moment for a path, from any thread (counted as a hit).
    bool cachedAnswer(const QString &path, OverlayState *state);

    // A link object without thread, socket or client, whose path queries go
    // to `sendQuery`: the readers of the client's messages run on it
    // (replays of recorded input). Its owner's thread is its link thread.
    using QuerySender = std::function<net::Error(const QString &, net::QueryType)>;
    static std::unique_ptr<YVentilator> detached(QuerySender sendQuery);
    // One question, as the link takes it out of a queue.
    void submit(const RequestPtr &request) { SendIconQuery(request); }
    // One message of the client, as the link handles it.
    void dispatch(const shellext::net::Message &message);
    int pendingCount() const { return m_pending.size(); }
    bool isRescheduled(const QString &path) const { return m_rescheduled.contains(path); }

signals:
    void client_connected();
    void client_disconnected();

public slots:
    void init();
    void CommandIssued(const QString &cmd, const QVariant &data);
    void SendUserCommand(const QString &cmd, const QStringList &paths);
    void drain();
    void tick();
    void taskQueued();
    void process_remaining_requests();

private slots:
    void tryListen();
    void noteRefused();
    void peer_connected(Filesocket::Peer *peer);
    void peer_disconnected(Filesocket::Peer *peer);
    void peer_message(const shellext::net::Message &message);
    void peer_error(const shellext::net::Error &error);

private:
    YVentilator();
    void initCore();
    bool canAsk() const { return m_client || m_sendQuery; }
    net::Error sendQuery(const QString &path, net::QueryType type);
    void SendIconQuery(const RequestPtr &request);
    void complete_request(PendingQuery *pending, OverlayState state, bool rescheduled);
    // Ends one request; false when it had already ended (its asker gave up).
    bool finish(const RequestPtr &request, bool member, OverlayState state);
    void redraw(const QString &path);
    bool hasTask(const QString &path) const { return m_taskTable.contains(path); }

    struct Task
    {
        QElapsedTimer clock;
        QString path;
    };

    Filesocket::Server *m_server = nullptr;
    shellext::net::ReadWriter *m_client = nullptr;
    QTimer *m_tick = nullptr;
    QTimer *m_taskTimer = nullptr;
    QTimer *m_listenTimer = nullptr;
    YVentilatorCache *m_cache = nullptr;
    QuerySender m_sendQuery;
    bool m_initDone = false;
    bool m_inUseLogged = false;

    QMutex m_queuesMutex;
    QList<YQueue *> m_queues;
    QAtomicInt m_wakePosted;

    QHash<QString, PendingQuery *> m_pending;
    QHash<QString, QElapsedTimer> m_rescheduled; // since the question went overdue
    QSet<QString> m_working;
    QHash<QString, Task *> m_taskTable;
    QList<Task *> m_tasks;

    mutable QMutex m_statsMutex;
    Stats m_stats;
};

} // namespace shellext

