#pragma once

#include "message.h"

#include <QObject>

#include <functional>
#include <initializer_list>
#include <memory>

// One row of a subscriber's dispatch table: the envelope type it answers and
// the handler of its content. The handler runs only when the content is of
// the class it takes; an empty or foreign content is passed over.
class MessageRoute
{
public:
    template <class Owner, class Content>
    MessageRoute(int type, Owner *owner, void (Owner::*handler)(const Content *))
        : m_type(type), m_call([owner, handler](const MessageContent *content) {
              if (const auto *c = dynamic_cast<const Content *>(content))
                  (owner->*handler)(c);
          })
    {
    }

    int type() const { return m_type; }
    void operator()(const MessageContent *content) const { m_call(content); }

private:
    int m_type;
    std::function<void(const MessageContent *)> m_call;
};

// One participant of the in-process message bus: a publisher with its own
// store of published messages and a subscriber with its own inbox.
//
// The bus has no lock: every participant lives in one thread, where all
// published/notification connections are direct. Code in other threads hands
// work to a participant with a queued call and lets it publish itself.
class PublishSubscribe : public QObject
{
    Q_OBJECT

public:
    explicit PublishSubscribe(QObject *parent = nullptr);
    ~PublishSubscribe() override;

    // Connects this publisher to the subscriber (one way). Subscribing the
    // same pair twice counts twice.
    void subscribe(PublishSubscribe *subscriber);

    // Stores the envelope, emits published and returns null: the bus owns it
    // from now on. A null envelope or one without content is refused and
    // handed back unchanged; the caller keeps (and frees) it.
    Message *publish(Message *message);
    // Publishes the content in a new envelope of the type; the content of a
    // refused envelope is freed with it.
    void publishContent(int type, MessageContent *content);

    // The oldest envelope of the inbox, or null when there is none. The taker
    // reads it but never frees it.
    Message *take();

    // Counters, mostly for diagnostics and tests.
    int storedCount() const;
    int pendingCount() const;
    int takenCount() const;
    int subscriberCount() const;

signals:
    void published(PublishSubscribe *source);

public slots:
    void notification(PublishSubscribe *source);
    // Frees every stored message that all subscribers have taken.
    void purge();

protected:
    // Called after new messages reached the inbox (also when none did); the
    // handler drains the inbox with take() until it returns null.
    virtual void handleMessages() = 0;

    // Drains the inbox, handing each message to the first route of its
    // envelope type; messages no route answers are passed over.
    void dispatchTaken(std::initializer_list<MessageRoute> routes);

private:
    void collectFrom(PublishSubscribe *source);

    struct Private;
    std::unique_ptr<Private> d;
};

Q_DECLARE_METATYPE(PublishSubscribe *)
