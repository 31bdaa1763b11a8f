// The push endpoint with a plain QWebSocket client: subscription, ping,
// refusals, events for changes that other requests make, and the socket faults.

#include "emulatorfixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QWebSocket>

namespace {

// One socket with everything it received.
struct PushClient
{
    // Both handlers in the constructor capture this, so a PushClient must stay at one address.
    // QWebSocket, being a QObject, can't be copied or moved either, which is why caps() keeps its
    // clients behind unique_ptr.
    QWebSocket ws;
    // Messages in order of arrival, never trimmed. The index of waitFor() and the result of
    // count() therefore refer to the whole life of the client, not to what came since the last
    // call.
    QStringList texts;
    // Set by the disconnected signal and never cleared, so one client stands for one connection.
    bool closed = false;

    PushClient()
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString &t) { texts << t; });
        QObject::connect(&ws, &QWebSocket::disconnected, [this] { closed = true; });
        // The process default is copied here. Certificates that a wss address needs must be in it
        // before the client is constructed, because nothing in this struct ignores TLS errors.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        ws.setSslConfiguration(tls);
    }

    // Returns true once the WebSocket handshake is through, false if that takes more than ten
    // seconds. True says nothing about the token: refusals() opens with a made-up one and gets its
    // error after the SUBSCRIBE message. An empty authorization sends no header.
    bool open(const QUrl &url, const QByteArray &authorization = QByteArray())
    {
        QNetworkRequest request(url);
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        // The spy has to exist before open(), or an early signal would be lost.
        QSignalSpy connected(&ws, &QWebSocket::connected);
        ws.open(request);
        // wait() reports only signals emitted during the call; the count covers one that came
        // before it.
        return connected.wait(10000) || connected.count() == 1;
    }

    // The first received JSON object with the member, waiting for it.
    QJsonObject waitFor(const QString &member, int index = 0)
    {
        // 200 rounds of 50 ms give a limit of about ten seconds, after which the caller gets an
        // empty object. Each round reads the texts from the beginning, so a message that is
        // already there is returned at once and can be asked for repeatedly.
        for (int round = 0; round < 200; ++round) {
            int seen = 0;
            for (const QString &t : qAsConst(texts)) {
                // Text that isn't a JSON object parses to an empty object and is passed over.
                const QJsonObject o = QJsonDocument::fromJson(t.toUtf8()).object();
                // seen grows only on a match. With the texts PONG, EVENT, EVENT, asking for EVENT
                // with index 1 skips the PONG, counts the first event as 0 and returns the third
                // text.
                if (o.contains(member) && seen++ == index)
                    return o;
            }
            // qWait() runs the event loop, which is what delivers new messages to texts; a plain
            // sleep would bring none.
            QTest::qWait(50);
        }
        return QJsonObject();
    }

    // Returns the whole answer, or an empty object after the full wait. A refusal arrives under
    // "error" instead, so tests that expect one send the message themselves and wait for that
    // member.
    QJsonObject subscribe()
    {
        ws.sendTextMessage(QStringLiteral("{\"SUBSCRIBE\":{\"path\":\"ALL\",\"UA\":\"test\"}}"));
        return waitFor(QStringLiteral("SUBSCRIBE"));
    }

    // Looks at what has arrived and doesn't run the event loop. To show that something did not
    // come, a caller waits first and counts afterwards.
    int count(const QString &member) const
    {
        int n = 0;
        for (const QString &t : texts)
            n += QJsonDocument::fromJson(t.toUtf8()).object().contains(member) ? 1 : 0;
        return n;
    }
};

} // namespace

// One emulator serves all tests of the class, and Qt Test runs them in the order of declaration,
// so folders, shares and events of the account pile up from test to test. Each test opens its own
// clients, subscribes them before it makes changes over HTTP or in process, and then compares the
// events by their position. Only the faults and the disabled state are put back between tests.
class TestPush : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void subscribeAndPing_data();
    void subscribeAndPing();
    void refusals_data();
    void refusals();
    void changesReachEverySubscribedConnectionOfTheAccount();
    void pathEventsInAShareReachItsMembers();
    void faults();
    void caps();
    void adminPathAndSettings();

private:
    // User and token go into the path as they are. When the token travels in the header, the
    // caller passes a placeholder for the last segment.
    QUrl address(bool tls, const QString &user, const QString &token) const
    {
        return QUrl(m_fx.emulator->pushUrl(tls).toString() + "/ws/" + user + "/" + token);
    }
    // Acts as alice on a device called "Other PC", the name that the events must later carry as
    // actorDevice. The path is appended unchanged, so callers percent-encode query values
    // themselves.
    Exchange yfs(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = QByteArray())
    {
        return exchange(method, QUrl(m_fx.emulator->httpUrl().toString() + "/yfs" + pathAndQuery), body,
                        {bearer(m_token), {"X-Yfs-DeviceName-Base64", QByteArray("Other PC").toBase64()}});
    }

    // An upload through the upload service, from the same other device.
    void upload(const QString &path, const QByteArray &content)
    {
        const QList<QPair<QByteArray, QByteArray>> headers{
            bearer(m_token), {"X-Yfs-DeviceName-Base64", QByteArray("Other PC").toBase64()}};
        // Size and MD5 are announced before any content is sent: the allocate call answers 202
        // with an upload_url, and the bytes follow in a second request to that address.
        const QByteArray body =
            QJsonDocument(QJsonObject{{"path", path},
                                      {"bytes", content.size()},
                                      {"md5", QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())},
                                      {"created", "2024-01-02T03:04:05Z"},
                                      {"modified", "2024-01-02T03:04:05Z"}})
                .toJson(QJsonDocument::Compact);
        // Each request gets its own copy of the common headers, because the two differ in
        // Content-Type: JSON for the allocation, raw bytes for the content.
        auto withType = headers;
        withType << qMakePair(QByteArray("Content-Type"), QByteArray("application/json"));
        const Exchange a = exchange("POST", QUrl(m_fx.emulator->httpUrl().toString() + "/files/v1/allocate"), body, withType);
        QCOMPARE(a.status, 202);
        auto dataHeaders = headers;
        dataHeaders << qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(exchange("POST", QUrl(a.json().value("upload_url").toString()), content, dataHeaders).status, 200);
    }

    EmulatorFixture m_fx;
    // Access token of alice, created once and used by both the HTTP helpers and the push clients.
    QString m_token;
};

void TestPush::initTestCase()
{
    QVERIFY(m_fx.start());
    QVERIFY(m_fx.emulator->addAccount("bob", "bob-password"));
    m_token = m_fx.emulator->createAccessToken("alice");
    QVERIFY(m_fx.emulator->pushUrl(false).scheme() == "ws");
    QVERIFY(m_fx.emulator->pushUrl(true).scheme() == "wss");
    // The device comes before its mount point, and both before the tests, which create their
    // folders and files below /alice/Laptop/C:.
    QCOMPARE(yfs("POST", "/alice/Laptop", "cid=c1&type=PC&display_name=Laptop").status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/C:").status, 200);
}

// Runs before each test function and each data row. The last row of refusals() leaves clients
// disabled, and without this reset the next test could not subscribe.
void TestPush::init()
{
    m_fx.emulator->push()->setFaults(yemu::PushFaults());
    m_fx.emulator->push()->setClientsDisabled(false);
}

void TestPush::subscribeAndPing_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("header");
    QTest::newRow("ws, token in the address") << false << false;
    QTest::newRow("wss, token in the address") << true << false;
    QTest::newRow("ws, bearer header") << false << true;
}

void TestPush::subscribeAndPing()
{
    QFETCH(bool, tls);
    QFETCH(bool, header);
    PushClient client;
    // In the header row the address holds "-" where the token would be, so a subscription can
    // succeed only through the header. In the other rows the empty string makes open() leave the
    // header out.
    QVERIFY(client.open(address(tls, "alice", header ? "-" : m_token), header ? "Bearer " + m_token.toLatin1() : ""));
    const QJsonObject sub = client.subscribe().value("SUBSCRIBE").toObject();
    QCOMPARE(sub.value("PATH").toString(), QStringLiteral("ALL"));
    // A malformed id parses to a null QUuid. The version matters too: the event tests read a time
    // out of these ids, which needs the time-based kind.
    const QUuid last = QUuid::fromString(sub.value("LAST_UUID").toString());
    QVERIFY(!last.isNull());
    QCOMPARE(last.version(), QUuid::Time);
    client.ws.sendTextMessage(QStringLiteral("{\"PING\":\"Ok\"}"));
    QCOMPARE(client.waitFor("PONG").value("PONG").toString(), QStringLiteral("ok"));
}

void TestPush::refusals_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("goodToken");
    QTest::addColumn<bool>("disabled");
    QTest::addColumn<QString>("error");
    QTest::newRow("made-up token") << "alice" << false << false << "401 - Unauthorized";
    // The token is valid but belongs to alice, so the refusal must come from comparing it with the
    // user in the address.
    QTest::newRow("another account's address") << "bob" << true << false << "401 - Unauthorized";
    QTest::newRow("disabled client") << "alice" << true << true << "483 - Disabled client. Please Upgrade";
}

void TestPush::refusals()
{
    QFETCH(QString, user);
    QFETCH(bool, goodToken);
    QFETCH(bool, disabled);
    QFETCH(QString, error);
    m_fx.emulator->push()->setClientsDisabled(disabled);
    PushClient client;
    // Opening succeeds in all three rows; the refusal is the answer to the message that follows.
    QVERIFY(client.open(address(false, user, goodToken ? m_token : QStringLiteral("made-up"))));
    client.ws.sendTextMessage(QStringLiteral("{\"SUBSCRIBE\":{\"path\":\"ALL\",\"UA\":\"test\"}}"));
    QCOMPARE(client.waitFor("error").value("error").toString(), error);
    // A refused client must not be left registered as a subscriber of the account named in the
    // address.
    QCOMPARE(m_fx.emulator->push()->subscribed(user), 0);
}

void TestPush::changesReachEverySubscribedConnectionOfTheAccount()
{
    PushClient first, second, other;
    QVERIFY(first.open(address(false, "alice", m_token)));
    QVERIFY(second.open(address(true, "alice", m_token)));
    QVERIFY(other.open(address(false, "bob", m_fx.emulator->createAccessToken("bob"))));
    // All three subscribe before the first change, so the first change is event 0 for each client
    // that is told of it.
    QVERIFY(!first.subscribe().isEmpty());
    QVERIFY(!second.subscribe().isEmpty());
    QVERIFY(!other.subscribe().isEmpty());

    // A third connection, the file service's, changes the account from another device.
    QCOMPARE(yfs("POST", "/alice/Laptop/C:/docs?mkDir=true").status, 200);
    upload("/alice/Laptop/C:/docs/a.txt", "hello");
    // The target is a query value with slashes and a colon, hence the encoding.
    QCOMPARE(yfs("POST", "/alice/Laptop/C:/docs/a.txt?mv=" + QUrl::toPercentEncoding("/alice/Laptop/C:/docs/b.txt")).status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/C:/docs/b.txt?dl=true").status, 200);
    // In process, as another device.
    m_fx.emulator->withStore([](yemu::Store &store) {
        // The named local lives until the lambda returns and so spans makeFolders(); an unnamed
        // temporary would be gone before that call.
        const yemu::Store::Acting as("alice", "Tablet");
        yemu::Node folder;
        QString why;
        // The first three segments exist since initTestCase(), so "pics" is the one new folder and
        // a single CREATE_DIR is expected.
        store.makeFolders("alice", {"alice", "Laptop", "C:", "pics"}, &folder, &why, "Tablet");
    });

    // One entry per change above, in the same order: mkDir, upload, mv, dl, and the in-process
    // folder, which at index 4 is the one made by "Tablet".
    const QStringList expected = {"CREATE_DIR", "NEW_UPLOAD", "MOVE_FILE", "DELETE", "CREATE_DIR"};
    for (PushClient *client : {&first, &second}) {
        // Waiting for the last event first means that the lookups below find theirs without delay.
        QVERIFY(!client->waitFor("EVENT", expected.size() - 1).isEmpty());
        qint64 previous = 0;
        QStringList subtypes;
        for (int i = 0; i < expected.size(); ++i) {
            const QJsonObject e = client->waitFor("EVENT", i).value("EVENT").toObject();
            subtypes << e.value("ST").toString();
            QCOMPARE(e.value("T").toString(), QStringLiteral("PATH"));
            QCOMPARE(e.value("U").toString(), QStringLiteral("alice"));
            QCOMPARE(e.value("A").toString(), QStringLiteral("alice"));
            const QUuid id = QUuid::fromString(e.value("uuid").toString());
            QCOMPARE(id.version(), QUuid::Time);
            // Strictly greater, so two events may not share a millisecond even when the changes
            // follow each other at once. Clients can order events by id alone.
            QVERIFY(yemu::eventIdTimeMs(id) > previous);
            previous = yemu::eventIdTimeMs(id);
            // TS repeats the time inside the id, in milliseconds, and is sent as a string:
            // toString() on a JSON number would give an empty text and fail here.
            QCOMPARE(e.value("TS").toString().toLongLong(), previous);
            const QJsonObject d = e.value("D").toObject();
            QCOMPARE(d.value("actorDevice").toString(), i == 4 ? QStringLiteral("Tablet") : QStringLiteral("Other PC"));
        }
        QCOMPARE(subtypes, expected);
        const QJsonObject upload = client->waitFor("EVENT", 1).value("EVENT").toObject().value("D").toObject();
        QCOMPARE(upload.value("FROM").toString(), QStringLiteral("/alice/Laptop/C:/docs/a.txt"));
        // "hello" has 5 bytes, and the size too is a JSON string.
        QCOMPARE(upload.value("size").toString(), QStringLiteral("5"));
        QCOMPARE(upload.value("md5").toString(), QStringLiteral("5d41402abc4b2a76b9719d911017c592"));
        const QJsonObject move = client->waitFor("EVENT", 2).value("EVENT").toObject().value("D").toObject();
        QCOMPARE(move.value("TO").toString(), QStringLiteral("/alice/Laptop/C:/docs/b.txt"));
    }
    // The newest id is what the next subscription reports.
    const QJsonObject last = first.waitFor("EVENT", expected.size() - 1).value("EVENT").toObject();
    PushClient late;
    QVERIFY(late.open(address(false, "alice", m_token)));
    // This client connects after all the changes, and its LAST_UUID is the id of the event that
    // "Tablet" caused.
    QCOMPARE(late.subscribe().value("SUBSCRIBE").toObject().value("LAST_UUID").toString(), last.value("uuid").toString());
    // Nothing reached the other account.
    QTest::qWait(100);
    // count() alone would prove nothing; the wait before it gives a misdirected event time to
    // arrive.
    QCOMPARE(other.count("EVENT"), 0);
}

void TestPush::pathEventsInAShareReachItsMembers()
{
    // Changes alice's sync area as "Tablet". Paths are relative to that area: "Box/Team" is
    // /alice/Yelvo/Sync/Box/Team in the store. A put writes the single byte "x", and the reason
    // for a failure is printed because QVERIFY at the call shows just false.
    const auto change = [this](const QString &op, const QString &path, const QString &target = QString()) {
        const yemu::DeviceChange c{"alice", "Tablet", op, path, target, op == "put" ? QByteArray("x") : QByteArray()};
        QString why;
        const bool ok = m_fx.emulator->changeAsDevice(c, &why);
        if (!ok)
            qWarning("%s %s: %s", qPrintable(op), qPrintable(path), qPrintable(why));
        return ok;
    };
    // Folders, share and membership are made before anyone subscribes, so none of them appears
    // among the expected events.
    QVERIFY(change("mkdir", "Box/Team"));
    QVERIFY(change("mkdir", "Private"));
    m_fx.emulator->withStore([](yemu::Store &store) {
        const QString uuid = store.createShare("alice", "/alice/Yelvo/Sync/Box/Team", "web").uuid;
        QVERIFY(store.addMember(uuid, "bob", "web"));
    });
    const QString bobToken = m_fx.emulator->createAccessToken("bob");
    PushClient owner, member;
    QVERIFY(owner.open(address(false, "alice", m_token)));
    QVERIFY(member.open(address(false, "bob", bobToken)));
    QVERIFY(!owner.subscribe().isEmpty());
    QVERIFY(!member.subscribe().isEmpty());

    QVERIFY(change("put", "Box/Team/a.txt"));
    QVERIFY(change("mv", "Box/Team/a.txt", "Box/Team/b.txt"));
    QVERIFY(change("mv", "Box/Team/b.txt", "Private/b.txt")); // out of the share
    // Nothing of this reaches the member, which is why he gets seven events for the eight changes
    // and the owner gets eight.
    QVERIFY(change("put", "Private/c.txt"));
    QVERIFY(change("mv", "Private/c.txt", "Box/Team/c.txt")); // into the share
    QVERIFY(change("rm", "Box/Team/c.txt"));
    // The member works in the share through his own sync area.
    QCOMPARE(exchange("POST", QUrl(m_fx.emulator->httpUrl().toString() + "/yfs/bob/Yelvo/Sync/Box/Team/Notes?mkDir=true"),
                      {}, {bearer(bobToken), {"X-Yfs-DeviceName-Base64", QByteArray("Bob PC").toBase64()}})
                 .status,
             200);
    QVERIFY(change("mv", "Box", "Crate")); // the folder that holds the share

    struct Seen
    {
        // from and to are relative to the member's sync area. A null to means that the event must
        // have no TO member at all.
        const char *subtype, *from, *to, *actor, *device;
    };
    const QString area = QStringLiteral("/bob/Yelvo/Sync");
    // What bob is told about the changes above. A move out of the share is a DELETE for him and a
    // move into it a NEW_UPLOAD, since the other end is a place he can't see. Renaming Box to
    // Crate moves the share's folder in his area as well.
    const Seen expected[] = {
        {"NEW_UPLOAD", "/Box/Team/a.txt", nullptr, "alice", "Tablet"},
        {"MOVE_FILE", "/Box/Team/a.txt", "/Box/Team/b.txt", "alice", "Tablet"},
        {"DELETE", "/Box/Team/b.txt", nullptr, "alice", "Tablet"},
        {"NEW_UPLOAD", "/Box/Team/c.txt", nullptr, "alice", "Tablet"},
        {"DELETE", "/Box/Team/c.txt", nullptr, "alice", "Tablet"},
        {"CREATE_DIR", "/Box/Team/Notes", nullptr, "bob", "Bob PC"},
        {"MOVE_DIR", "/Box/Team", "/Crate/Team", "alice", "Tablet"},
    };
    const int count = int(sizeof(expected) / sizeof(expected[0]));
    QVERIFY(!member.waitFor("EVENT", count - 1).isEmpty());
    for (int i = 0; i < count; ++i) {
        const QJsonObject e = member.waitFor("EVENT", i).value("EVENT").toObject();
        const QJsonObject d = e.value("D").toObject();
        const QString at = QStringLiteral("event %1: ").arg(i) + QJsonDocument(e).toJson(QJsonDocument::Compact);
        QVERIFY2(e.value("ST").toString() == QLatin1String(expected[i].subtype), qPrintable(at));
        // U is the account that receives the event and A the one that acted; they differ here,
        // while both are alice in the previous test.
        QVERIFY2(e.value("U").toString() == QLatin1String("bob"), qPrintable(at));
        QVERIFY2(e.value("A").toString() == QLatin1String(expected[i].actor), qPrintable(at));
        QVERIFY2(d.value("actorDevice").toString() == QLatin1String(expected[i].device), qPrintable(at));
        QVERIFY2(d.value("FROM").toString() == area + QLatin1String(expected[i].from), qPrintable(at));
        QVERIFY2(expected[i].to ? d.value("TO").toString() == area + QLatin1String(expected[i].to) : !d.contains("TO"),
                 qPrintable(at));
    }
    QTest::qWait(100);
    QCOMPARE(member.count("EVENT"), count);
    // The member never learns the owner's paths outside the share.
    for (const QString &text : qAsConst(member.texts))
        QVERIFY2(!text.contains("Private") && !text.contains("/alice/"), qPrintable(text));
    // The owner sees every change in the owner's own paths, the member's too.
    QVERIFY(!owner.waitFor("EVENT", 7).isEmpty());
    // Index 6 is the Notes folder: six changes by the owner come before it, including the put into
    // Private. The path is the owner's although bob made the request through his own.
    const QJsonObject byMember = owner.waitFor("EVENT", 6).value("EVENT").toObject();
    QCOMPARE(byMember.value("A").toString(), QStringLiteral("bob"));
    QCOMPARE(byMember.value("D").toObject().value("FROM").toString(), QStringLiteral("/alice/Yelvo/Sync/Box/Team/Notes"));
}

// Each part builds its faults from a fresh PushFaults, so one fault is active at a time, and sets
// them before its client connects. The clients end with their blocks.
void TestPush::faults()
{
    auto *push = m_fx.emulator->push();
    // Names are different in each call, so that every call really creates a folder and causes an
    // event.
    auto change = [this](const QString &name) {
        QCOMPARE(yfs("POST", "/alice/Laptop/C:/" + name + "?mkDir=true").status, 200);
    };
    // Drop after one event: the socket is cut.
    yemu::PushFaults f;
    f.dropAfterEvents = 1;
    push->setFaults(f);
    {
        PushClient client;
        QVERIFY(client.open(address(false, "alice", m_token)));
        QVERIFY(!client.subscribe().isEmpty());
        change("drop1");
        // The socket must be cut after the first event, so this second one never shows up in the
        // count.
        change("drop2");
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 10000);
        QCOMPARE(client.count("EVENT"), 1);
    }
    // Pings unanswered.
    f = yemu::PushFaults();
    f.ignorePings = true;
    push->setFaults(f);
    {
        PushClient client;
        QVERIFY(client.open(address(false, "alice", m_token)));
        QVERIFY(!client.subscribe().isEmpty());
        client.ws.sendTextMessage(QStringLiteral("{\"PING\":\"Ok\"}"));
        QTest::qWait(300);
        QCOMPARE(client.count("PONG"), 0);
    }
    // Events delayed.
    f = yemu::PushFaults();
    // The timer starts before the change, so request and polling can only lengthen the measured
    // time. The limit of 350 leaves 50 ms of slack below the 400 for coarse timers.
    f.eventDelayMs = 400;
    push->setFaults(f);
    {
        PushClient client;
        QVERIFY(client.open(address(false, "alice", m_token)));
        QVERIFY(!client.subscribe().isEmpty());
        QElapsedTimer timer;
        timer.start();
        change("late");
        QVERIFY(!client.waitFor("EVENT").isEmpty());
        QVERIFY(timer.elapsed() >= 350);
    }
    // Refused: nothing listens until the fault goes.
    f = yemu::PushFaults();
    f.refuse = true;
    push->setFaults(f);
    {
        PushClient client;
        // QWebSocket::error is both a getter and a signal, so the signal has to be picked by its
        // argument. The socket is opened directly because open() would spend its whole ten seconds
        // waiting for a connection.
        QSignalSpy errors(&client.ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
        client.ws.open(address(false, "alice", m_token));
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 10000);
        // Refused at the TCP level, which differs from a server that accepts and then closes.
        QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::ConnectionRefusedError);
    }
    push->setFaults(yemu::PushFaults());
    PushClient again;
    // Clearing the fault must bring the listener back. address() asks the emulator for its URL
    // again, so nothing here relies on an earlier one.
    QVERIFY(again.open(address(false, "alice", m_token)));
}

void TestPush::caps()
{
    // Connections per account.
    std::vector<std::unique_ptr<PushClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<PushClient>());
        QVERIFY(clients.back()->open(address(false, "alice", m_token)));
    }
    // Connections count without a subscription. The server may notice them, and the end of those
    // from earlier tests, a little later, hence the retry.
    QTRY_COMPARE(m_fx.emulator->push()->connections("alice"), 8);
    PushClient ninth;
    // The result is ignored on purpose: the handshake may complete before the server closes the
    // connection. What counts is the close and its code.
    ninth.open(address(false, "alice", m_token));
    QTRY_VERIFY_WITH_TIMEOUT(ninth.closed, 10000);
    QCOMPARE(ninth.ws.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    clients.clear();
    // The places must be free again before the next client, or that one would be turned away by
    // the connection limit instead of the size limit.
    QTRY_COMPARE(m_fx.emulator->push()->connections("alice"), 0);

    // A message above the cap ends the connection.
    PushClient big;
    QVERIFY(big.open(address(false, "alice", m_token)));
    // 100 * 1024 Latin letters are 102400 bytes in UTF-8.
    big.ws.sendTextMessage(QString(100 * 1024, QLatin1Char('x')));
    QTRY_VERIFY_WITH_TIMEOUT(big.closed, 10000);
    QCOMPARE(big.ws.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

void TestPush::adminPathAndSettings()
{
    // The path starts with a slash, so resolved() replaces any path of the base URL.
    const QUrl admin = m_fx.emulator->httpUrl().resolved(QUrl("/_admin/push"));
    const QPair<QByteArray, QByteArray> key{"X-Emulator-Key", m_fx.emulator->adminKey().toLatin1()};
    // One request sets two things: the disabled state, seen in the 483 answer below, and a fault,
    // read back directly.
    QCOMPARE(exchange("POST", admin, R"({"disabled":true,"ignorePings":true})", {key}).status, 200);
    QVERIFY(m_fx.emulator->push()->faults().ignorePings);
    PushClient client;
    QVERIFY(client.open(address(false, "alice", m_token)));
    client.ws.sendTextMessage(QStringLiteral("{\"SUBSCRIBE\":{\"path\":\"ALL\",\"UA\":\"t\"}}"));
    QCOMPARE(client.waitFor("error").value("error").toString(), QStringLiteral("483 - Disabled client. Please Upgrade"));
    // dropAfter has to be a number; a string is turned down with 400.
    QCOMPARE(exchange("POST", admin, R"({"dropAfter":"x"})", {key}).status, 400);
    QCOMPARE(exchange("DELETE", admin, {}, {key}).status, 200);
    QVERIFY(!m_fx.emulator->push()->faults().ignorePings);

    // The settings a client reads name the endpoint; the token appears nowhere.
    QVERIFY(m_fx.emulator->settingsLine(false).contains("hosts/notifications=" + m_fx.emulator->pushUrl(false).toString()));
    QVERIFY(m_fx.emulator->settingsLine(true).contains("hosts/notifications=" + m_fx.emulator->pushUrl(true).toString()));
    QVERIFY(m_fx.emulator->environmentLine(false).contains("YELVO_NOTIFICATIONS_HOST="));
}

// TestPush has Q_OBJECT in a .cpp file, so its moc output is included below, after the class is
// complete.
QTEST_MAIN(TestPush)
#include "tst_push.moc"
