/*
 * Adapts the shared YNote facade to the NotificationClient interface. The constructor initialises
 * YNote, then fetches the instance and relays its signals as the interface's own; later calls go
 * through that pointer, except shutdown, which calls YNote directly. Callers see plain callbacks,
 * as the YNote event and subscription objects are unwrapped or dropped here.
 */
#include "ynoteclient.h"

#include "logging.h"
#include "ynote.h"

namespace appservices {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

} // namespace

YNoteClient::YNoteClient(const QString &userAgent, const QString &address, bool setupDone)
{
    YNote::init(userAgent, address, setupDone);
    m_facade = YNote::instance();
    connect(m_facade.get(), &YNote::ynote::client_disabled, this, &NotificationClient::client_disabled);
    connect(m_facade.get(), &YNote::ynote::disconnected_from_host, this, &NotificationClient::disconnected_from_host);
    connect(m_facade.get(), &YNote::ynote::reconnected_to_host, this, &NotificationClient::reconnected_to_host);
}

YNoteClient::~YNoteClient() = default;

void YNoteClient::setup_ok()
{
    m_facade->setup_ok();
}

// The listener receives only the event's subtype, never the event itself.
void YNoteClient::listen(int kind, Listener listener)
{
    m_facade->add_listener(
        kind, [listener](std::shared_ptr<YNote::YNotification> event) { listener(event->subtype()); }, this);
}

void YNoteClient::subscribe(std::function<void()> subscribed)
{
    // One subscription: a second call replaces the first.
    if (m_subscription)
        m_facade->remove(m_subscription);
    // The id is kept for the next call's removal; 0 means no subscription yet.
    m_subscription = m_facade->subscribe(
        nullptr, [subscribed](std::shared_ptr<YNote::subscription>) {
            // An empty callback is allowed: the subscription is still made.
            if (subscribed)
                subscribed();
        },
        this);
}

bool YNoteClient::is_connected() const
{
    return m_facade->isConnected();
}

void YNoteClient::shutdown()
{
    YLOG_TRACE(logger(), "notification client: shutdown");
    YNote::shutdown();
}

} // namespace appservices
