/*
 * Checks how publishers hand messages to their subscribers and when stored messages are freed.
 * Participants play both roles: send() publishes a message, the subscribers' handleMessages() runs
 * inside that call, and take() empties the inbox. A publisher keeps a message stored until a purge
 * finds that its subscribers have taken it. A global count of live text contents, set to zero
 * before each test, shows whether the memory was really released.
 */
#include "publishsubscribe.h"

#include <QtTest>

namespace {

// Only TextContent changes this count. OtherContent leaves it alone, so a check for freed contents
// means something only in tests that send text.
int g_liveContents = 0;

class TextContent : public MessageContent
{
public:
    explicit TextContent(const QString &text, const Error &error = Error())
        : MessageContent(error), text(text)
    {
        ++g_liveContents;
    }
    ~TextContent() override { --g_liveContents; }
    bool hasContent() const override { return !text.isEmpty(); }
    QString text;
};

// A participant that records what its handler takes; it can drain or not.
class Participant : public PublishSubscribe
{
public:
    explicit Participant(bool drain = true) : drain(drain) {}

    Message *send(const QString &text, int type = Message::ScanManager)
    {
        return publish(new Message(type, new TextContent(text)));
    }

    void handleMessages() override
    {
        ++handled;
        if (!drain)
            return;
        // take() returns null once the inbox is empty, which ends the loop. A notification that
        // finds nothing left still raises handled but adds nothing to received.
        while (Message *message = take()) {
            // The cast is unchecked, so a draining Participant must only be subscribed to
            // publishers that send TextContent. Mixed contents go to Router instead.
            const auto *content = static_cast<const TextContent *>(message->content);
            // The id fills %1 first, then the two-argument arg() fills %2 and %3 in one pass, so a
            // text that itself holds a marker is not expanded. Message 1 with text "a" becomes
            // "1:a:Message::ScanManager".
            received << QStringLiteral("%1:%2:%3").arg(message->id).arg(content->text,
                                                                        message_type_name(message->type));
            senders << message->sender;
            // Publishes from within the handler, while the sender of "ping" is still inside its
            // own send().
            if (reply && content->text == QLatin1String("ping"))
                send(QStringLiteral("pong"));
        }
    }

    bool drain;
    bool reply = false;
    int handled = 0;
    QStringList received;
    QList<PublishSubscribe *> senders;
};

class OtherContent : public MessageContent
{
public:
    bool hasContent() const override { return true; }
};

// A participant that drains its inbox through a dispatch table.
class Router : public PublishSubscribe
{
public:
    void handleMessages() override
    {
        // Rows are tried by message type and the class the handler's parameter names. The third
        // row repeats the type and class of the first, so it shows that the earlier row wins and
        // onShadowed() is not called.
        dispatchTaken({{Message::ScanManager, this, &Router::onText},
                       {Message::NetworkManager, this, &Router::onOther},
                       {Message::ScanManager, this, &Router::onShadowed}});
    }
    void onText(const TextContent *c) { received << QStringLiteral("text:") + c->text; }
    void onOther(const OtherContent *) { received << QStringLiteral("other"); }
    void onShadowed(const TextContent *c) { received << QStringLiteral("shadowed:") + c->text; }

    QStringList received;
};

} // namespace

class TestPublishSubscribe : public QObject
{
    Q_OBJECT

private slots:
    void init() { g_liveContents = 0; }

    void typeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("none") << 0 << "Message::None";
        QTest::newRow("mount point") << 1 << "Message::MountpointMessage";
        QTest::newRow("network") << 4 << "Message::NetworkManager";
        QTest::newRow("task") << 6 << "Message::Task";
        // Type 7 lies between named types and still yields the fallback name, so a number inside
        // the range does not guarantee a name of its own.
        QTest::newRow("task manager has no name") << 7 << "Message::None";
        QTest::newRow("job") << 11 << "Message::JobManager";
        QTest::newRow("out of range") << 12 << "Message::None";
        QTest::newRow("negative") << -1 << "Message::None";
    }
    void typeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QCOMPARE(message_type_name(type), name);
    }

    void refusesEnvelopesWithoutContent()
    {
        Participant publisher, subscriber;
        publisher.subscribe(&subscriber);
        QSignalSpy spy(&publisher, &PublishSubscribe::published);
        // A null result also stands for an accepted message, so callers learn of a refusal only
        // when they get their own pointer back.
        QCOMPARE(publisher.publish(nullptr), static_cast<Message *>(nullptr));
        auto *empty = new Message(Message::ScanManager, nullptr);
        QCOMPARE(publisher.publish(empty), empty); // handed back, caller frees it
        delete empty;
        QCOMPARE(spy.count(), 0);
        QCOMPARE(subscriber.handled, 0);
        QCOMPARE(publisher.storedCount(), 0);
    }

    void deliversInOrderAndKeepsUntilAllTookAndPurged()
    {
        // The second participant is notified but leaves its inbox full, so the test can take its
        // messages by hand and purge between the takes.
        Participant publisher, first, second(false);
        publisher.subscribe(&first);
        publisher.subscribe(&second);
        QCOMPARE(publisher.send(QStringLiteral("a")), static_cast<Message *>(nullptr));
        QCOMPARE(publisher.send(QStringLiteral("b"), Message::NetworkManager), static_cast<Message *>(nullptr));

        QCOMPARE(first.received, (QStringList{"1:a:Message::ScanManager", "2:b:Message::NetworkManager"}));
        QCOMPARE(first.senders, (QList<PublishSubscribe *>{&publisher, &publisher}));
        QCOMPARE(second.handled, 2);

        publisher.purge(); // only one of two subscribers has taken them
        QCOMPARE(publisher.storedCount(), 2);
        QCOMPARE(g_liveContents, 2);

        // Takes only message 1, so the next purge may free that one while message 2 stays stored:
        // the count goes from 2 to 1.
        QVERIFY(second.take());
        publisher.purge();
        QCOMPARE(publisher.storedCount(), 1); // the first is read by both now
        QCOMPARE(g_liveContents, 1);
        QVERIFY(second.take());
        QCOMPARE(second.take(), static_cast<Message *>(nullptr));
        QCOMPARE(second.takenCount(), 2);
        publisher.purge();
        QCOMPARE(publisher.storedCount(), 0);
        QCOMPARE(g_liveContents, 0);
    }

    void messageWithoutSubscribersIsFreedAtNextPurge()
    {
        // With no subscribers there is nobody to wait for, yet the message stays stored after
        // send() and goes only with the purge.
        Participant lonely;
        lonely.send(QStringLiteral("x"));
        QCOMPARE(lonely.storedCount(), 1);
        lonely.purge();
        QCOMPARE(lonely.storedCount(), 0);
        QCOMPARE(g_liveContents, 0);
    }

    void nestedPublishCompletesBeforeOuterReturns()
    {
        // The calls nest: a.send("ping") runs b's handler, whose send("pong") runs a's handler,
        // and only then do both sends return. Both messages have id 1 because each publisher
        // numbers its own.
        Participant a, b;
        a.subscribe(&b);
        b.subscribe(&a);
        b.reply = true;
        a.send(QStringLiteral("ping"));
        // b answered from inside its handler; a has already taken the answer.
        QCOMPARE(b.received, QStringList{"1:ping:Message::ScanManager"});
        QCOMPARE(a.received, QStringList{"1:pong:Message::ScanManager"});
        a.purge();
        b.purge();
        QCOMPARE(g_liveContents, 0);
    }

    void lateSubscriberGetsStoredMessagesAndSkipsPurgedOnes()
    {
        // Ids go on counting after a purge: "gone" was 1, so "kept" is 2 and "new" is 3. The late
        // subscriber is checked after the third send and must hold the stored message before the
        // new one.
        Participant publisher, early, late;
        publisher.subscribe(&early);
        publisher.send(QStringLiteral("gone"));
        publisher.purge(); // taken by early, freed
        publisher.send(QStringLiteral("kept"));

        publisher.subscribe(&late);
        publisher.send(QStringLiteral("new"));
        // The freed first message never reaches the late inbox as a null entry.
        QCOMPARE(late.received, (QStringList{"2:kept:Message::ScanManager", "3:new:Message::ScanManager"}));
        publisher.purge();
        QCOMPARE(publisher.storedCount(), 0);
    }

    void doubleSubscriptionNeverPurges()
    {
        Participant publisher, subscriber;
        publisher.subscribe(&subscriber);
        publisher.subscribe(&subscriber);
        // The list does not merge duplicates. Two subscriptions are counted but the message is
        // taken once, so the purge does not see it as taken by all and keeps it.
        QCOMPARE(publisher.subscriberCount(), 2);
        publisher.send(QStringLiteral("x"));
        QCOMPARE(subscriber.handled, 2); // notified twice, the second collects nothing
        QCOMPARE(subscriber.received.size(), 1);
        publisher.purge();
        QCOMPARE(publisher.storedCount(), 1);
    }

    void destroyedPublisherLeavesNoDanglingEntries()
    {
        // Not draining keeps the message in the inbox while its publisher dies at the end of the
        // block. The subscriber must then find nothing to take, as the message was freed with its
        // publisher.
        Participant subscriber(false);
        {
            Participant publisher;
            publisher.subscribe(&subscriber);
            publisher.send(QStringLiteral("x"));
        }
        QCOMPARE(subscriber.take(), static_cast<Message *>(nullptr));
        QCOMPARE(g_liveContents, 0);
    }

    void dispatchTableRoutesByTypeAndContentClass()
    {
        Participant publisher;
        Router router;
        publisher.subscribe(&router);
        publisher.send(QStringLiteral("a"));
        publisher.send(QStringLiteral("b"), Message::NetworkManager); // routed type, foreign class
        publisher.send(QStringLiteral("c"), Message::Downloader);     // no route
        publisher.publishContent(Message::NetworkManager, new OtherContent);
        publisher.publishContent(Message::ScanManager, new OtherContent); // foreign class
        publisher.publishContent(Message::ScanManager, nullptr);          // refused, never delivered
        publisher.send(QStringLiteral("d"));
        QCOMPARE(router.received, (QStringList{"text:a", "other", "text:d"}));
        QCOMPARE(router.pendingCount(), 0);
        // Six of the seven messages were delivered and taken, though only three reached a handler.
        // A message without a matching row is dropped, not left pending; the one with null content
        // never entered the inbox.
        QCOMPARE(router.takenCount(), 6);
    }

    void contentCarriesItsError()
    {
        TextContent content(QStringLiteral("x"), Error(Error::Timeout, QStringLiteral("slow")));
        // code() is compared as an int, so the enumerator is cast to give QCOMPARE two operands of
        // the same type.
        QCOMPARE(content.error().code(), int(Error::Timeout));
        QVERIFY(content.hasContent());
    }
};

QTEST_GUILESS_MAIN(TestPublishSubscribe)
#include "tst_publishsubscribe.moc"
