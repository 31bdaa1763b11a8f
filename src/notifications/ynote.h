#pragma once

#include "ynoteconnection.h"
#include "ynotification.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

// The push-notification client as the rest of the program sees it: start it
// once, make a facade per thread, register listeners, stop it at shutdown.
namespace YNote {

class ynote;

using event_listener = std::function<void(std::shared_ptr<YNotification>)>;
using subscription_listener = std::function<void(std::shared_ptr<subscription>)>;

// Starts the notification thread with the one connection; later calls do nothing.
void init(const QString &userAgent, const QString &baseAddress, bool setupDone);
// A new facade on the calling thread, bound to the connection (null before init).
std::shared_ptr<ynote> instance();
// Quits the notification thread and waits at most 100 ms for it.
void shutdown();
// The process's connection (null before init), for tests and diagnostics.
std::shared_ptr<connection> current_connection();

// One thread's handle on the connection. Listeners run on the thread that
// made the facade (it needs an event loop), in registration order. A listener
// registered with an owner is dropped, never called, once the owner is gone;
// remove() and remove_owner() take listeners out.
class ynote : public QObject
{
    Q_OBJECT

public:
    explicit ynote(std::shared_ptr<connection> conn);
    ~ynote() override;

    // Each returns an id for remove().
    int add_listener(int subtype, event_listener listener, const QObject *owner = nullptr);
    int add_event_listener(event_listener listener, const QObject *owner = nullptr);
    int subscribe(event_listener onEvent, subscription_listener onSubscription, const QObject *owner = nullptr);
    // Removes the listeners registered under the id (both of a subscribe).
    void remove(int id);
    // Removes every listener the owner registered.
    void remove_owner(const QObject *owner);

    void setup_ok();
    bool isConnected() const { return m_connected; }

signals:
    void disconnected_from_host();
    void reconnected_to_host();
    void client_disabled();

public slots:
    void websocket_connected();
    void websocket_disconnected();
    void new_subscription(std::shared_ptr<YNote::subscription> sub);
    void new_event(std::shared_ptr<YNote::YNotification> event);

private:
    template<typename F>
    struct entry
    {
        int id;
        int subtype; // subtype listeners only
        F fn;
        QPointer<const QObject> owner;
        bool owned;
        bool alive() const { return !owned || owner; }
    };

    void invoke(const char *slot);

    std::shared_ptr<connection> m_connection;
    std::vector<entry<event_listener>> m_eventListeners;
    std::vector<entry<subscription_listener>> m_subscriptionListeners;
    std::vector<entry<event_listener>> m_subtypeListeners;
    bool m_connected = false;
    int m_nextId = 1;
};

} // namespace YNote
