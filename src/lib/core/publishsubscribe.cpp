/*
 * Passes messages from publishers to subscribers, where any object can be both. publish() stores
 * the message under a new id and emits a signal; each subscriber's notification() queues the ids
 * it has not seen and calls handleMessages(). take() then fetches the messages from the
 * publisher's store and counts the reads. The publisher owns its messages throughout, and purge()
 * frees those read often enough.
 */
#include "publishsubscribe.h"

#include <QHash>
#include <QPointer>

#include <deque>

namespace {

struct Entry
{
    Message *message = nullptr;
    int id = 0;
    // Counts the takes by all subscribers together; purge() compares it with the number of
    // subscriptions.
    int reads = 0;
};

// A delivered message is remembered by its publisher and id rather than by
// pointer, so that an id the publisher has already freed, or a publisher that
// is gone, can never hand a dangling or null envelope to the taker.
struct Delivery
{
    QPointer<PublishSubscribe> source;
    int id = 0;
};

} // namespace

struct PublishSubscribe::Private
{
    // publisher side
    QHash<int, Entry> entries;
    int lastId = 0;
    int subscriberCount = 0;
    // subscriber side
    std::deque<Delivery> pending;
    int takenCount = 0;
    // The last id queued from each publisher; ids start at 1, so 0 means none yet.
    QHash<PublishSubscribe *, int> cursors;
};

PublishSubscribe::PublishSubscribe(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    // A queued connection can carry the pointer argument only if its type is registered; the
    // static does this once.
    static const int registered = qRegisterMetaType<PublishSubscribe *>("PublishSubscribe*");
    Q_UNUSED(registered)
}

PublishSubscribe::~PublishSubscribe()
{
    for (const Entry &entry : qAsConst(d->entries))
        delete entry.message;
}

void PublishSubscribe::subscribe(PublishSubscribe *subscriber)
{
    if (!subscriber)
        return;
    connect(this, &PublishSubscribe::published, subscriber, &PublishSubscribe::notification,
            Qt::AutoConnection);
    ++d->subscriberCount;
}

// Returns null once the message is accepted. A message without content comes back and stays the
// caller's to free.
Message *PublishSubscribe::publish(Message *message)
{
    if (!message || !message->content)
        return message;
    message->sender = this;
    const int id = ++d->lastId;
    // Stored before the signal, because a directly connected subscriber looks it up while emit is
    // still running.
    d->entries.insert(id, Entry{message, id, 0});
    emit published(this);
    return nullptr;
}

void PublishSubscribe::notification(PublishSubscribe *source)
{
    if (!source)
        return;
    collectFrom(source);
    handleMessages();
}

void PublishSubscribe::collectFrom(PublishSubscribe *source)
{
    int &cursor = d->cursors[source]; // a new source starts at 0
    const int lastId = source->d->lastId;
    if (cursor >= lastId)
        return;
    for (int id = cursor + 1; id <= lastId; ++id) {
        // Ids the publisher already freed (a late subscription) are skipped.
        if (source->d->entries.contains(id))
            d->pending.push_back(Delivery{source, id});
    }
    // With the cursor at 3 and the last id 5, ids 4 and 5 are queued; a further notification for
    // the same messages then finds nothing new.
    cursor = lastId;
}

void PublishSubscribe::publishContent(int type, MessageContent *content)
{
    // Frees the envelope only if it was refused; for an accepted one this deletes null, which does
    // nothing.
    delete publish(new Message(type, content));
}

void PublishSubscribe::dispatchTaken(std::initializer_list<MessageRoute> routes)
{
    // The first route of the matching type gets the content. A message without a route is still
    // taken and counts as read.
    while (Message *msg = take()) {
        for (const MessageRoute &route : routes) {
            if (route.type() == msg->type) {
                route(msg->content);
                break;
            }
        }
    }
}

// The pointer still belongs to the publisher and is good only until that one purges it or is
// destroyed. Deliveries whose publisher or message is gone are passed over.
Message *PublishSubscribe::take()
{
    while (!d->pending.empty()) {
        const Delivery delivery = d->pending.front();
        d->pending.pop_front();
        if (!delivery.source)
            continue;
        auto it = delivery.source->d->entries.find(delivery.id);
        if (it == delivery.source->d->entries.end())
            continue;
        ++it->reads;
        ++d->takenCount;
        it->message->id = delivery.id;
        return it->message;
    }
    return nullptr;
}

void PublishSubscribe::purge()
{
    for (auto it = d->entries.begin(); it != d->entries.end();) {
        // With two subscribers a message goes after its second take; with none, 0 reads suffice
        // and everything goes.
        if (it->reads >= d->subscriberCount) {
            delete it->message; // frees the content through its virtual destructor
            it = d->entries.erase(it);
        } else {
            ++it;
        }
    }
}

int PublishSubscribe::storedCount() const { return d->entries.size(); }
int PublishSubscribe::pendingCount() const { return int(d->pending.size()); }
int PublishSubscribe::takenCount() const { return d->takenCount; }
int PublishSubscribe::subscriberCount() const { return d->subscriberCount; }
