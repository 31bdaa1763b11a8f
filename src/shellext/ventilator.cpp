/*
 * Collects the connectors' questions on one link thread, puts them to the client and spreads each
 * answer to all requests waiting for that path. wake posts drain, drain hands each request to
 * SendIconQuery, and what cannot be settled there stays in m_pending until dispatch brings a
 * response or tick finds it overdue; both end in complete_request. The tables of pending, overdue,
 * working and task paths have no lock and belong to the link's thread. Queues, cache, statistics,
 * redraw handler and requests are shared with askers, so each has a mutex.
 */
#include "ventilator.h"

#include "areamap.h"
#include "connectionstate.h"
#include "extlog.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace shellext {

namespace {

// The link drains and checks for overdue questions this often while any wait.
constexpr int TickMs = 15;
constexpr int TaskTickMs = 100;
constexpr int CacheSweepMs = 100;

const char *const SocketBaseName = "yshxt";

// Guards the creation and the reading of g_link, which is set once and not replaced.
QMutex g_linkMutex;
YVentilator *g_link = nullptr;

// Guards target and handler together, so that redraw does not pair an old target with a new
// handler.
QMutex g_redrawMutex;
std::shared_ptr<AnswerTarget> g_redrawTarget;
std::function<void(const QString &)> g_redrawHandler;

// Tells which commands make SendUserCommand open a task, during which the path counts as Working.
// The names are compared with case.
bool isStateChanging(const QString &cmd)
{
    static const QStringList changing{QStringLiteral("excludefile"), QStringLiteral("exclude"),
                                      QStringLiteral("unexclude"),   QStringLiteral("unexcludefile"),
                                      QStringLiteral("addtobackup"), QStringLiteral("delete")};
    return changing.contains(cmd);
}

} // namespace

// A number that is not listed becomes NoOverlay, so an unknown state from the client shows no
// emblem instead of a wrong one.
OverlayState overlay_state_from_wire(int pathState)
{
    switch (pathState) {
    case net::Updated: return UpdatedOverlay;
    case net::Working: return WorkingOverlay;
    case net::Excluded: return ExcludedOverlay;
    case net::ErrorState: return ErrorOverlay;
    default: return NoOverlay;
    }
}

// The environment is read once, at the first call; later changes have no effect. Values from 1 to
// 60000 are taken; an unset variable, "abc", 0 or 60001 all give QuestionWaitMs.
int question_wait_ms()
{
    static const int ms = [] {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue("YELVO_OVERLAY_WAIT_MS", &ok);
        return ok && value >= 1 && value <= 60000 ? value : QuestionWaitMs;
    }();
    return ms;
}

// --- AnswerTarget ------------------------------------------------------------------

void AnswerTarget::revoke()
{
    // Waits for a post in progress on another thread. The owner calls this before its object is
    // destroyed, after which every further post is dropped.
    QMutexLocker lock(&m_mutex);
    m_object = nullptr;
}

// Runs fn later on the object's own thread, whichever thread calls this; without an object fn is
// dropped silently.
void AnswerTarget::post(std::function<void()> fn)
{
    QMutexLocker lock(&m_mutex);
    // While the lock is held the object cannot go (revoke comes first), and
    // an event posted to it goes with it.
    if (m_object)
        QMetaObject::invokeMethod(m_object, std::move(fn), Qt::QueuedConnection);
}

// --- YVentilatorCache ----------------------------------------------------------------

YVentilatorCache::YVentilatorCache(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setInterval(CacheSweepMs);
    connect(m_timer, &QTimer::timeout, this, &YVentilatorCache::tick);
}

// Storing a path again restarts its clock, so a fresh answer gets a full life. The sweep timer may
// only be started from the thread it lives in, so insert belongs to the link's thread, while
// lookup may come from any thread.
void YVentilatorCache::insert(const QString &path, OverlayState state)
{
    {
        QMutexLocker lock(&m_mutex);
        Entry &e = m_entries[path];
        e.state = state;
        e.clock.start();
    }
    if (!m_timer->isActive())
        m_timer->start();
}

void YVentilatorCache::remove(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_entries.remove(path);
}

bool YVentilatorCache::contains(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return m_entries.contains(path);
}

// Gives NoOverlay both for a missing path and for a stored NoOverlay; use lookup where the
// difference matters.
OverlayState YVentilatorCache::value(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_entries.constFind(path);
    return it == m_entries.constEnd() ? NoOverlay : it->state;
}

// A stored NoOverlay is a hit too: it means the path is known to have no overlay. On a miss *state
// is left as it was.
bool YVentilatorCache::lookup(const QString &path, OverlayState *state) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_entries.constFind(path);
    if (it == m_entries.constEnd())
        return false;
    *state = it->state;
    return true;
}

// Age is tested only here, not in lookup, so an entry can be served until the first sweep after
// CacheLifeMs, up to about CacheSweepMs longer. The timer stops with the last entry and insert
// starts it again.
void YVentilatorCache::tick()
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->clock.elapsed() > CacheLifeMs)
            it = m_entries.erase(it);
        else
            ++it;
    }
    if (m_entries.isEmpty())
        m_timer->stop(); // the link thread's own timer
}

// --- YVentilator ---------------------------------------------------------------------

YVentilator::YVentilator() : m_cache(new YVentilatorCache(this))
{
    qRegisterMetaType<Filesocket::Peer *>();
    net::register_meta_types();
}

// Returns null until instance has run. Callers that only want to use a link if there is one take
// this, because it starts no thread.
YVentilator *YVentilator::existing()
{
    QMutexLocker lock(&g_linkMutex);
    return g_link;
}

// The lock covers the whole set-up, so two threads asking at once get the same link. It is not
// recursive: nothing called in here may ask for the link again on this thread.
YVentilator *YVentilator::instance()
{
    QMutexLocker lock(&g_linkMutex);
    if (g_link)
        return g_link;
    // Both live as long as the process: nothing stops the link.
    auto *link = new YVentilator;
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("overlayshim link"));
    // Moves the cache and its sweep timer as well, since they are children of the link. This must
    // happen while the link still belongs to the calling thread.
    link->moveToThread(thread);
    set_link_thread(thread);
    thread->start(QThread::InheritPriority);
    YConnectionState *state = YConnectionState::instance();
    // The signal may be emitted on a menu's thread; the queued connection brings the command to
    // the link thread, where the task tables may be touched.
    QObject::connect(state, &YConnectionState::CommandIssued, link, &YVentilator::CommandIssued,
                     Qt::QueuedConnection);
    g_link = link;
    // Posted, not called, so that the timers and the server are created on the thread that runs
    // them.
    QMetaObject::invokeMethod(link, &YVentilator::init, Qt::QueuedConnection);
    return link;
}

// Replaces the handler for the whole process. The former target is revoked first, so no further
// redraw is posted to it; a null context switches redraws off. The handler runs on the context's
// thread.
void YVentilator::set_redraw_handler(QObject *context, std::function<void(const QString &)> handler)
{
    QMutexLocker lock(&g_redrawMutex);
    if (g_redrawTarget)
        g_redrawTarget->revoke();
    g_redrawTarget = context ? std::make_shared<AnswerTarget>(context) : nullptr;
    g_redrawHandler = std::move(handler);
}

YVentilator::Stats YVentilator::stats() const
{
    QMutexLocker lock(&m_statsMutex);
    return m_stats;
}

// Called on the asker's thread, to answer without a trip to the link. The cache's lock is already
// released when the statistics' lock is taken.
bool YVentilator::cachedAnswer(const QString &path, OverlayState *state)
{
    if (!m_cache->lookup(path, state))
        return false;
    QMutexLocker lock(&m_statsMutex);
    ++m_stats.cacheHits;
    return true;
}

// Copies the server's running total instead of counting here, so the figure is right even if one
// signal stands for several refusals.
void YVentilator::noteRefused()
{
    QMutexLocker lock(&m_statsMutex);
    m_stats.refused = m_server ? m_server->refused() : 0;
}

// Builds a link with the same core but no thread, server or listen timer, and with sendQuery in
// place of a client. It lives on the caller's thread, whose event loop has to run its timers, and
// existing does not know it.
std::unique_ptr<YVentilator> YVentilator::detached(QuerySender sendQuery)
{
    std::unique_ptr<YVentilator> link(new YVentilator);
    link->m_sendQuery = std::move(sendQuery);
    link->initCore();
    return link;
}

// A connected client goes before the supplied sender. Calling an empty sender would throw, which
// is why SendIconQuery tests canAsk first.
net::Error YVentilator::sendQuery(const QString &path, net::QueryType type)
{
    if (m_client)
        return m_client->api()->pathQuery(path, type);
    return m_sendQuery(path, type);
}

void YVentilator::init()
{
    if (m_initDone)
        return;
    m_initDone = true;
    initCore();
    m_listenTimer = new QTimer(this);
    m_listenTimer->setInterval(ListenRetryMs);
    connect(m_listenTimer, &QTimer::timeout, this, &YVentilator::tryListen);
    tryListen();
}

// Only sets the timers up. SendIconQuery starts the tick once a query is out, and SendUserCommand
// starts the task timer with a task, so an idle link does not wake up for either.
void YVentilator::initCore()
{
    m_tick = new QTimer(this);
    m_tick->setInterval(TickMs);
    connect(m_tick, &QTimer::timeout, this, &YVentilator::tick);
    m_taskTimer = new QTimer(this);
    m_taskTimer->setInterval(TaskTickMs);
    connect(m_taskTimer, &QTimer::timeout, this, &YVentilator::taskQueued);
}

// Runs once from init and then from the listen timer until the server listens. Every failure
// leaves the timer running, and success stops it.
void YVentilator::tryListen()
{
    if (m_server && m_server->isListening()) {
        m_listenTimer->stop();
        return;
    }
    QString why;
    const QString dir = socket_folder(&why);
    if (dir.isEmpty()) {
        if (!m_inUseLogged)
            EXTWARN() << "VEN Could not start server: no private folder for the link:" << why;
        // One flag serves all the failure cases, so a series of failed tries logs only the first;
        // a successful start clears it.
        m_inUseLogged = true;
        m_listenTimer->start();
        return;
    }
    const filesocket_address address(dir, QLatin1String(SocketBaseName));
    // The folder is worked out anew at each try. If it gives another address, the old server is
    // replaced; otherwise the same one is started again.
    if (!m_server || m_server->name() != address.name) {
        delete m_server;
        m_server = new Filesocket::Server(address, 1, this);
        connect(m_server, &Filesocket::Server::connected, this, &YVentilator::peer_connected);
        connect(m_server, &Filesocket::Server::disconnected, this, &YVentilator::peer_disconnected);
        connect(m_server, &Filesocket::Server::refusedConnection, this, &YVentilator::noteRefused);
    }
    switch (m_server->start()) {
    case Filesocket::Server::Listening:
        m_listenTimer->stop();
        m_inUseLogged = false;
        EXTLOG() << "VEN Listening for the client";
        {
            QMutexLocker lock(&m_statsMutex);
            m_stats.listening = true;
        }
        break;
    case Filesocket::Server::InUse:
        if (!m_inUseLogged)
            EXTLOG() << "VEN Another file manager serves the client:" << m_server->lastError()
                     << "- trying again every" << ListenRetryMs / 1000 << "s";
        m_inUseLogged = true;
        m_listenTimer->start();
        break;
    case Filesocket::Server::Failed:
        if (!m_inUseLogged)
            EXTWARN() << "VEN Could not start server:" << m_server->lastError();
        m_inUseLogged = true;
        m_listenTimer->start();
        break;
    }
}

// The queue stays the connector's property; it has to be taken out with removeQueue before it is
// deleted.
void YVentilator::addQueue(YQueue *queue)
{
    QMutexLocker lock(&m_queuesMutex);
    m_queues.append(queue);
    EXTLOG() << "VEN Added queue" << static_cast<void *>(queue);
}

void YVentilator::removeQueue(YQueue *queue)
{
    QMutexLocker lock(&m_queuesMutex);
    if (m_queues.removeAll(queue) > 0)
        EXTLOG() << "VEN Cleared queue" << static_cast<void *>(queue);
    if (m_queues.isEmpty())
        EXTLOG() << "VEN No more listening components";
}

// May be called from any thread after a request was appended. Only the change from 0 to 1 posts a
// drain, so fifty requests in a burst cost one event.
void YVentilator::wake()
{
    if (m_wakePosted.testAndSetOrdered(0, 1))
        QMetaObject::invokeMethod(this, &YVentilator::drain, Qt::QueuedConnection);
}

void YVentilator::drain()
{
    // Cleared before the queues are read: a request appended after its queue was found empty then
    // posts a new drain. Cleared at the end, that wake would be lost and the request would lie
    // there.
    m_wakePosted.storeRelease(0);
    // Held throughout, so that a connector cannot take its queue away
    // meanwhile; nothing here waits.
    QMutexLocker lock(&m_queuesMutex);
    for (YQueue *queue : qAsConst(m_queues)) {
        for (;;) {
            RequestPtr request;
            {
                // Held only to take one request out, so askers can go on appending while the
                // request is dealt with.
                QMutexLocker queueLock(&queue->mutex);
                if (queue->requests.isEmpty())
                    break;
                request = queue->requests.takeFirst();
            }
            SendIconQuery(request);
        }
    }
}

// Settles a request by the first rule that fits: a running task, a recent overdue question, a
// question already in flight, the cache, and last a new query to the client.
void YVentilator::SendIconQuery(const RequestPtr &request)
{
    const QString &path = request->path;
    if (hasTask(path)) {
        if (debug_logging())
            EXTLOG() << "VEN SendIconQuery TaskWorking" << path;
        // Cached as well, so that cachedAnswer gives other askers Working without a request.
        m_cache->insert(path, WorkingOverlay);
        m_working.insert(path);
        finish(request, request->connectorType == WorkingOverlay, WorkingOverlay);
        return;
    }
    if (debug_logging())
        EXTLOG() << "VEN SendIconQuery" << path;
    const auto overdue = m_rescheduled.constFind(path);
    // For OverdueHoldMs after a timeout the path is answered at once from what was last known, so
    // a slow client does not cost each asker the full wait again. Once the hold is over, the path
    // is asked about anew.
    if (overdue != m_rescheduled.constEnd() && overdue->elapsed() < OverdueHoldMs && !m_pending.contains(path)) {
        // Still no answer since the last question went overdue.
        const bool lastWorking = m_working.contains(path);
        finish(request, lastWorking && request->connectorType == WorkingOverlay,
               lastWorking ? WorkingOverlay : NoOverlay);
        return;
    }
    // Joins the question in flight, so several overlays asking about one path cost one query. The
    // joiner shares its clock: joining 30 ms after the start leaves it 30 ms less before the
    // question is overdue.
    if (PendingQuery *pending = m_pending.value(path)) {
        pending->waiting.append(request);
        return;
    }
    auto *pending = new PendingQuery;
    pending->path = path;
    pending->since.start();
    pending->waiting.append(request);
    // Entered before the shortcuts below, because complete_request takes the path out of the table
    // and frees the question in every case.
    m_pending.insert(path, pending);
    {
        QMutexLocker lock(&m_statsMutex);
        m_stats.pending = m_pending.size();
    }
    if (m_cache->contains(path)) {
        {
            QMutexLocker lock(&m_statsMutex);
            ++m_stats.cacheHits;
        }
        // Passing false stores the state again, which restarts the entry's life in the cache.
        complete_request(pending, m_cache->value(path), false);
        return;
    }
    if (!canAsk()) {
        complete_request(pending, NoOverlay, false);
        return;
    }
    const net::Error err = sendQuery(path, request->sync ? net::SyncQuery : net::BackupQuery);
    if (err.code != net::Error::NoError) {
        EXTLOG() << "VEN Unable to send path_query:" << err.text;
        complete_request(pending, NoOverlay, false);
        return;
    }
    pending->sent.start();
    {
        QMutexLocker lock(&m_statsMutex);
        ++m_stats.queriesSent;
    }
    // The tick finds overdue questions, so it is needed only while a query is out.
    if (!m_tick->isActive())
        m_tick->start();
}

// Ends one request, and the first ending wins: false means that it was done before, for example by
// an asker that gave up. The result is written under the request's lock, so a waiting asker sees
// it whole.
bool YVentilator::finish(const RequestPtr &request, bool member, OverlayState state)
{
    QMutexLocker lock(&request->mutex);
    if (request->done)
        return false;
    request->done = true;
    request->member = member;
    request->state = state;
    if (request->answer) {
        if (request->target) {
            // The posted call holds its own copy and values, so it does not depend on the request
            // still existing.
            auto answer = request->answer;
            const int s = int(state);
            request->target->post([answer, member, s] { answer(member, s); });
        }
    } else {
        request->condition.wakeAll();
    }
    return true;
}

// Ends a question for all its requests and frees it; pending must not be used afterwards. With
// rescheduled true no real answer came, so the cache and the working set keep what they had.
void YVentilator::complete_request(PendingQuery *pending, OverlayState state, bool rescheduled)
{
    // A copy, because the path is still needed after pending is deleted.
    const QString path = pending->path;
    if (!rescheduled) {
        m_cache->insert(path, state);
        if (state == WorkingOverlay)
            m_working.insert(path);
        else
            m_working.remove(path);
    }
    // Without an answer a path last known as Working stays so: the Working request gets true, an
    // Updated request false, and both get the state Working. A path not in the set ends with
    // NoOverlay.
    const bool lastWorking = rescheduled && m_working.contains(path);
    bool givenUp = false;
    for (const RequestPtr &request : qAsConst(pending->waiting)) {
        const bool member =
            lastWorking ? request->connectorType == WorkingOverlay : request->connectorType == int(state);
        if (!finish(request, member, lastWorking ? WorkingOverlay : state))
            givenUp = true;
    }
    m_pending.remove(path);
    delete pending;
    {
        QMutexLocker lock(&m_statsMutex);
        m_stats.pending = m_pending.size();
    }
    // An asker that stopped waiting showed the item without this state.
    if (givenUp && !rescheduled && state != NoOverlay)
        redraw(path);
}

void YVentilator::redraw(const QString &path)
{
    {
        QMutexLocker lock(&m_statsMutex);
        ++m_stats.redraws;
    }
    QMutexLocker lock(&g_redrawMutex);
    if (g_redrawTarget && g_redrawHandler) {
        // The handler is copied under the lock, so the posted call stays valid if
        // set_redraw_handler replaces it meanwhile.
        auto handler = g_redrawHandler;
        g_redrawTarget->post([handler, path] { handler(path); });
    }
}

void YVentilator::tick()
{
    // Takes in requests whose wake is still waiting in the event queue, so they can join a
    // question before it is judged overdue.
    drain();
    // Collected first and ended afterwards, since complete_request removes from m_pending and
    // would upset the loop over it.
    QList<PendingQuery *> overdue;
    for (PendingQuery *pending : qAsConst(m_pending)) {
        if (pending->since.elapsed() > question_wait_ms())
            overdue.append(pending);
    }
    for (PendingQuery *pending : qAsConst(overdue)) {
        {
            QMutexLocker lock(&m_statsMutex);
            ++m_stats.overdue;
        }
        EXTLOG() << "VEN No answer within" << question_wait_ms() << "ms for" << shown(pending->path);
        // Marks the path before the question ends. The mark starts the hold in SendIconQuery and
        // lets dispatch recognise an answer that comes late.
        m_rescheduled[pending->path].start();
        complete_request(pending, NoOverlay, true);
    }
    if (m_pending.isEmpty())
        m_tick->stop();
}

void YVentilator::process_remaining_requests()
{
    EXTLOG() << "VEN Resolving uncompleted requests";
    const QList<PendingQuery *> all = m_pending.values();
    for (PendingQuery *pending : all) {
        if (debug_logging())
            EXTLOG() << "VEN Completing pending requests for path" << pending->path;
        complete_request(pending, NoOverlay, true);
    }
}

void YVentilator::peer_connected(Filesocket::Peer *peer)
{
    m_client = new net::ReadWriter(peer);
    connect(m_client, &net::ReadWriter::message, this, &YVentilator::peer_message);
    connect(m_client, &net::ReadWriter::error, this, &YVentilator::peer_error);
    EXTLOG() << "VEN peer_connected" << peer->id();
    {
        QMutexLocker lock(&m_statsMutex);
        m_stats.clientConnected = true;
    }
    // Set before the signal, so that whoever reacts to it already finds the connection state
    // changed and route open.
    YConnectionState::instance()->setConnected();
    emit client_connected();
}

void YVentilator::peer_disconnected(Filesocket::Peer *peer)
{
    // The parent tells whose reader m_client is; the end of some other peer must not drop the
    // present client.
    if (!m_client || m_client->parent() != peer) {
        EXTLOG() << "VEN peer_disconnected but missing" << peer->id();
        return;
    }
    EXTLOG() << "VEN peer_disconnected" << peer->id();
    m_client = nullptr; // the peer's child, which goes with it
    {
        QMutexLocker lock(&m_statsMutex);
        m_stats.clientConnected = false;
    }
    // Makes route refuse new questions before the open ones are ended below.
    YConnectionState::instance()->setDisconnected();
    emit client_disconnected();
    YAreaMap::instance()->update_roots({}, QString());
    // Nobody answers these any more.
    m_rescheduled.clear();
    // A copy of the values, because complete_request takes each one out of the table.
    const QList<PendingQuery *> all = m_pending.values();
    for (PendingQuery *pending : all)
        complete_request(pending, NoOverlay, true);
}

void YVentilator::peer_error(const shellext::net::Error &error)
{
    EXTLOG() << "VEN peer_error" << error.text;
}

void YVentilator::peer_message(const shellext::net::Message &message)
{
    // Drops what a former client's reader still delivers. sender() is valid only in a slot called
    // by a signal, so the test is here and not in dispatch.
    if (!m_client || sender() != m_client)
        return;
    dispatch(message);
}

void YVentilator::dispatch(const shellext::net::Message &message)
{
    switch (message.kind) {
    case net::Message::Ping: {
        if (!m_client)
            break;
        const net::Error err = m_client->api()->pong();
        if (err.code != net::Error::NoError)
            EXTLOG() << "VEN PongError" << err.code << err.text;
        break;
    }
    case net::Message::Response: {
        const net::PathQueryResponse response = message.pathQueryResponse();
        const OverlayState state = overlay_state_from_wire(response.state);
        // A response is matched by path alone. If the question is open, all its requests end now;
        // if it went overdue, the answer is cached and the item redrawn, and the host's new
        // question then hits the cache; a response that fits neither is ignored.
        if (PendingQuery *pending = m_pending.value(response.path)) {
            m_rescheduled.remove(response.path);
            complete_request(pending, state, false);
        } else if (m_rescheduled.remove(response.path)) {
            if (debug_logging())
                EXTLOG() << "VEN Rescheduling request" << response.path;
            // The late answer counts as a normal one for the question the
            // redraw brings.
            m_cache->insert(response.path, state);
            if (state == WorkingOverlay)
                m_working.insert(response.path);
            else
                m_working.remove(response.path);
            if (state != NoOverlay)
                redraw(response.path);
        }
        break;
    }
    case net::Message::Roots: {
        const net::RootList list = message.rootList();
        YAreaMap::instance()->update_roots(YAreaMap::table_from(list), list.username);
        YConnectionState::instance()->languageChanged(list.language);
        if (debug_logging())
            EXTLOG() << "VEN received roots:" << list.roots.size();
        break;
    }
    default:
        break;
    }
}

// Accepts a list of paths or a single one, which becomes a list of one; data of another type is
// logged and dropped.
void YVentilator::CommandIssued(const QString &cmd, const QVariant &data)
{
    if (data.type() == QVariant::StringList) {
        SendUserCommand(cmd, data.toStringList());
    } else if (data.type() == QVariant::String) {
        SendUserCommand(cmd, {data.toString()});
    } else {
        EXTLOG() << "VEN Invalid command issued" << cmd << data.typeName();
    }
}

// Sends the first path of the list. A task is opened only after the command went out and only for
// a state-changing one, so a failed send does not show the item as Working.
void YVentilator::SendUserCommand(const QString &cmd, const QStringList &paths)
{
    if (!m_client || paths.isEmpty())
        return;
    const QString path = paths.first();
    const net::Error err = m_client->api()->command(cmd, path);
    if (err.code != net::Error::NoError) {
        EXTLOG() << "VEN Command could not be sent:" << err.text;
        return;
    }
    if (!isStateChanging(cmd)) {
        EXTLOG() << "VEN no task for" << cmd << shown(path);
        return;
    }
    // Working from now on, not the answer of a moment ago.
    m_cache->remove(path);
    // m_tasks owns the task and keeps the order of time; m_taskTable only points to it, for
    // finding it by path.
    auto *task = new Task;
    task->clock.start();
    task->path = path;
    m_tasks.append(task);
    m_taskTable.insert(path, task);
    if (!m_taskTimer->isActive())
        m_taskTimer->start();
    EXTLOG() << "VEN queued task" << cmd << shown(path);
}

void YVentilator::taskQueued()
{
    // Tasks are appended as they start and share one window, so the first is the oldest and the
    // loop can stop at the first that is still running.
    while (!m_tasks.isEmpty() && m_tasks.first()->clock.elapsed() > TaskWindowMs) {
        Task *task = m_tasks.takeFirst();
        // A later command on the path does not extend the window.
        m_taskTable.remove(task->path);
        if (debug_logging())
            EXTLOG() << "VEN Pushed queued task" << task->path;
        delete task;
    }
    if (m_taskTable.isEmpty())
        m_taskTimer->stop();
}

} // namespace shellext
