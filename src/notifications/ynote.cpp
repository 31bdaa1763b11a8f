/*
 * Runs one push connection on its own thread and relays its signals to listeners elsewhere. init()
 * builds the connection and moves it to the notification thread; a ynote facade sends it requests
 * as queued calls and gets its signals through the event loop of the facade's own thread. A
 * facade's lists and flags have no lock, so it is to be used from that thread only. The mutex
 * guards the globals, and the connection stays set after shutdown(), so a later init() does
 * nothing.
 */
#include "ynote.h"

#include "servicethread.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

namespace YNote {

namespace {

QMutex g_mutex;
std::shared_ptr<connection> g_connection;
ServiceThread *g_thread = nullptr;

template<typename List>
void prune(List &list, int id)
{
    list.erase(std::remove_if(list.begin(), list.end(), [id](const auto &e) { return e.id == id; }), list.end());
}

template<typename List>
void pruneOwner(List &list, const QObject *owner)
{
    // Entries whose owner is already gone leave too, whichever owner is asked for. Those
    // registered without an owner stay, even when the argument is null.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [owner](const auto &e) { return e.owned && (!e.owner || e.owner == owner); }),
               list.end());
}

template<typename List>
bool stillListed(const List &list, int id)
{
    // Asked of the live list, not the copy being walked, so an entry removed by an earlier
    // listener is skipped. So is an empty function, which would throw if called.
    return std::any_of(list.begin(), list.end(), [id](const auto &e) { return e.id == id && e.fn; });
}

} // namespace

void init(const QString &userAgent, const QString &baseAddress, bool setupDone)
{
    QMutexLocker lock(&g_mutex);
    if (g_connection)
        return;
    // The connection registers the types of its queued calls.
    g_connection = std::make_shared<connection>(userAgent, baseAddress, setupDone);
    g_thread = new ServiceThread(QStringLiteral("notifications"));
    // However the thread ends (shutdown or the process's stop of all
    // threads), the socket and the timers end on it as it finishes.
    connection *conn = g_connection.get();
    // Direct, so that release() runs on the finishing thread, which may still kill the timers.
    QObject::connect(g_thread, &QThread::finished, conn, [conn] { conn->release(); }, Qt::DirectConnection);
    g_thread->start(QThread::InheritPriority);
    // An object can be moved only from the thread it currently lives on, here the one that built
    // it.
    g_connection->moveToThread(g_thread);
}

std::shared_ptr<ynote> instance()
{
    auto conn = current_connection();
    if (!conn)
        return nullptr;
    return std::make_shared<ynote>(conn);
}

std::shared_ptr<connection> current_connection()
{
    QMutexLocker lock(&g_mutex);
    return g_connection;
}

void shutdown()
{
    // Copied out so that the mutex is free during the blocking call below.
    std::shared_ptr<connection> conn;
    ServiceThread *thread = nullptr;
    {
        QMutexLocker lock(&g_mutex);
        conn = g_connection;
        thread = g_thread;
    }
    // On the notification thread itself the blocking call would wait for itself, so it is left out
    // there and release() runs as the thread finishes.
    if (!thread || !thread->isRunning())
        return;
    // The socket and the timers end on their own thread while it still runs.
    if (conn && QThread::currentThread() != thread)
        QMetaObject::invokeMethod(conn.get(), [conn] { conn->release(); }, Qt::BlockingQueuedConnection);
    thread->stop(100, ServiceThread::Leak);
}

// ---------------------------------------------------------------- ynote

ynote::ynote(std::shared_ptr<connection> conn) : m_connection(std::move(conn))
{
    m_connected = m_connection->isConnected();
    connect(m_connection.get(), &connection::new_event, this, &ynote::new_event);
    connect(m_connection.get(), &connection::disconnected_from_host, this, &ynote::websocket_disconnected);
    connect(m_connection.get(), &connection::reconnected_to_host, this, &ynote::websocket_connected);
    connect(m_connection.get(), &connection::subscribed, this, &ynote::new_subscription);
    connect(m_connection.get(), &connection::client_disabled, this, &ynote::client_disabled);
}

ynote::~ynote() = default;

void ynote::invoke(const char *slot)
{
    // The slot is looked up by name at run time, so renaming one gives no compile error here.
    QMetaObject::invokeMethod(m_connection.get(), slot, Qt::QueuedConnection);
}

// Unlike the two registrations below, this does not start the connection.
int ynote::add_listener(int subtype, event_listener listener, const QObject *owner)
{
    const int id = m_nextId++;
    // The last flag tells "no owner given" from "owner gone", which look alike in the pointer.
    m_subtypeListeners.push_back({id, subtype, std::move(listener), owner, owner != nullptr});
    return id;
}

int ynote::add_event_listener(event_listener listener, const QObject *owner)
{
    invoke("start_if_not_started");
    const int id = m_nextId++;
    m_eventListeners.push_back({id, 0, std::move(listener), owner, owner != nullptr});
    return id;
}

int ynote::subscribe(event_listener onEvent, subscription_listener onSubscription, const QObject *owner)
{
    invoke("start_if_not_started");
    const int id = m_nextId++;
    if (onEvent)
        m_eventListeners.push_back({id, 0, std::move(onEvent), owner, owner != nullptr});
    if (onSubscription)
        m_subscriptionListeners.push_back({id, 0, std::move(onSubscription), owner, owner != nullptr});
    // A connection that is already subscribed repeats its subscription for the latecomer, and the
    // repeat reaches every facade. Otherwise the call does nothing and the service's reply brings
    // the subscription.
    invoke("send_subscription");
    return id;
}

void ynote::remove(int id)
{
    prune(m_eventListeners, id);
    prune(m_subscriptionListeners, id);
    prune(m_subtypeListeners, id);
}

void ynote::remove_owner(const QObject *owner)
{
    pruneOwner(m_eventListeners, owner);
    pruneOwner(m_subscriptionListeners, owner);
    pruneOwner(m_subtypeListeners, owner);
}

void ynote::setup_ok()
{
    invoke("setup_ok");
}

void ynote::websocket_connected()
{
    m_connected = true;
    emit reconnected_to_host();
}

void ynote::websocket_disconnected()
{
    m_connected = false;
    emit disconnected_from_host();
}

// A listener may add or remove listeners while it runs: the lists are walked
// by position over a copy, and each entry is checked for its owner just before
// its call.
void ynote::new_subscription(std::shared_ptr<YNote::subscription> sub)
{
    // reconnected_to_host() comes only after a reported loss, so on a first connect this is what
    // sets the flag.
    m_connected = true;
    const auto listeners = m_subscriptionListeners;
    for (const auto &e : listeners) {
        if (e.alive() && stillListed(m_subscriptionListeners, e.id))
            e.fn(sub);
    }
}

void ynote::new_event(std::shared_ptr<YNote::YNotification> event)
{
    const auto events = m_eventListeners;
    for (const auto &e : events) {
        if (e.alive() && stillListed(m_eventListeners, e.id))
            e.fn(event);
    }
    // Copied after the general listeners ran: a subtype listener that one of them added gets this
    // event, while a new general listener waits for the next.
    const auto subtypes = m_subtypeListeners;
    for (const auto &e : subtypes) {
        if (e.subtype == event->subtype() && e.alive() && stillListed(m_subtypeListeners, e.id))
            e.fn(event);
    }
}

} // namespace YNote
