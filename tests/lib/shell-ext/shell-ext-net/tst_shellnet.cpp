// The file-manager link's packets and messages over a real local socket: the
// fixed bytes of two packets, deliveries cut and merged anyhow, broken
// headers and lengths, the wire's enumeration mappings, what the reader
// refuses, and packets leaving as they are written.
#include "filesocket.h"
#include "message.pb.h"
#include "shellnet.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>

using namespace shellext::net;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// QDataStream writes big-endian by default, so this gives 8 bytes of magic, 4 of version and 4 of
// length, 16 in all. The length is not checked against any payload, which lets tests build false
// headers.
QByteArray header(qint64 magic, qint32 version, qint32 length)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << magic << version << length;
    return out;
}

// The partial form skips the check for unset required fields, so a test can also produce
// incomplete messages.
QByteArray serialised(const semessage::Message &m)
{
    std::string bytes;
    m.SerializePartialToString(&bytes);
    return QByteArray(bytes.data(), int(bytes.size()));
}

// A listening end and a connected client Peer with its ReadWriter, and the
// accepted raw socket, through which a test writes whatever bytes it likes.
struct Link
{
    // Declared first and so destroyed last: the folder holding the socket outlasts the server and
    // the client.
    QTemporaryDir dir;
    QLocalServer server;
    Filesocket::Peer client;
    ReadWriter *reader = nullptr;
    // Created by the server as its child and deleted along with it.
    QLocalSocket *raw = nullptr;
    QList<Message> messages;
    QList<Error> errors;

    // Must succeed before the other members are used, since reader and raw are null until then.
    // The server has to listen before the client connects, and waitForNewConnection() accepts the
    // client without a running event loop. The signal handlers are attached before any test sends,
    // so no message or error goes unrecorded.
    bool open()
    {
        const filesocket_address address(dir.path(), QStringLiteral("yshxt"));
        if (!server.listen(address.name) || !client.connect(address))
            return false;
        if (!server.waitForNewConnection(5000))
            return false;
        raw = server.nextPendingConnection();
        reader = new ReadWriter(&client);
        QObject::connect(reader, &ReadWriter::message, [this](Message m) { messages << m; });
        QObject::connect(reader, &ReadWriter::error, [this](Error e) { errors << e; });
        return raw != nullptr;
    }
    // Writes the bytes in runs of at most piece bytes; mid() shortens the last one, so 30 bytes in
    // pieces of 16 go out as 16 and 14. A piece larger than the data sends everything in one
    // write. The step must be positive or the loop would not advance.
    void send(const QByteArray &bytes, int piece)
    {
        for (int at = 0; at < bytes.size(); at += piece) {
            raw->write(bytes.mid(at, piece));
            raw->flush();
            // Each piece is its own delivery.
            QTest::qWait(2);
        }
    }
};

} // namespace

class TestShellNet : public QObject
{
    Q_OBJECT

private slots:
    void fixedBytesOfPingAndUpdated()
    {
        QCOMPARE(Writer::encodePing(), hex("08011001"));
        const QByteArray updated = Writer::encodePathQueryResponse(QStringLiteral("C:/a"), Updated);
        QCOMPARE(updated, hex("080110042a080a04433a2f611001"));
        // The packet is the 16-byte header followed by the payload unchanged. The last header
        // field, 0000000e, is the payload's length of 14 bytes.
        QCOMPARE(Filesocket::packet(updated), hex("f5aca7b12ffb851d000000010000000e080110042a080a04433a2f611001"));
    }

    // The sizes put the cuts in different places: inside the header, exactly after its 16 bytes,
    // and one byte into the payload. The last size exceeds the whole data, so several packets
    // arrive merged.
    void splitAndMergedDeliveriesDecode_data()
    {
        QTest::addColumn<int>("piece");
        QTest::newRow("byte by byte") << 1;
        QTest::newRow("7 bytes") << 7;
        QTest::newRow("header sized") << 16;
        QTest::newRow("17 bytes") << 17;
        QTest::newRow("all in one") << 100000;
    }
    void splitAndMergedDeliveriesDecode()
    {
        QFETCH(int, piece);
        Link link;
        QVERIFY(link.open());
        const QByteArray query = Writer::encodePathQuery(QStringLiteral("/home/a b/ü.txt"), SyncQuery);
        const QByteArray command = Writer::encodeCommand(QStringLiteral("view"), QStringLiteral("/home/x"));
        // A ping payload is 4 bytes, so its packet is 20, and left(10) stops inside the header,
        // after the magic and 2 bytes of the version. The reader has to keep such a fragment until
        // the rest comes.
        const QByteArray third = Filesocket::packet(Writer::encodePing());
        // Three whole packets and the first half of a fourth.
        link.send(Filesocket::packet(query) + Filesocket::packet(command) + third + third.left(10), piece);
        // Messages are delivered through the event loop, hence the polling compare. The count must
        // be 3, as the fragment of the fourth packet may not be reported yet.
        QTRY_COMPARE(link.messages.size(), 3);
        QCOMPARE(link.messages[0].kind, qint32(Message::Query));
        QCOMPARE(link.messages[0].pathQuery().path, QStringLiteral("/home/a b/ü.txt"));
        QCOMPARE(link.messages[0].pathQuery().type, SyncQuery);
        QCOMPARE(link.messages[1].command().command, QStringLiteral("view"));
        QCOMPARE(link.messages[1].command().path, QStringLiteral("/home/x"));
        QCOMPARE(link.messages[2].kind, qint32(Message::Ping));
        // The rest of the fourth completes it.
        link.send(third.mid(10), piece);
        QTRY_COMPARE(link.messages.size(), 4);
        QVERIFY(link.errors.isEmpty());
        QVERIFY(link.client.hasSocket());
    }

    // Each row spoils one field only. The length of 4 matches the payload sent behind the header,
    // so the refusal can come only from the magic or the version.
    void wrongMagicOrVersionDiscardsWhatIsBuffered_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::newRow("magic") << header(0x1234, 1, 4);
        QTest::newRow("version 2") << header(qint64(Filesocket::Magic), 2, 4);
    }
    void wrongMagicOrVersionDiscardsWhatIsBuffered()
    {
        QFETCH(QByteArray, bad);
        Link link;
        QVERIFY(link.open());
        const QByteArray ping = Filesocket::packet(Writer::encodePing());
        // The bad header and the good packets behind it arrive together: all go.
        link.send(bad + hex("08011001") + ping + ping, 100000);
        // Nothing signals that data was thrown away, so the test allows a fixed time in which a
        // wrongly decoded ping would show up.
        QTest::qWait(100);
        QCOMPARE(link.messages.size(), 0);
        // The connection stays; the next packet is read.
        link.send(ping, 100000);
        QTRY_COMPARE(link.messages.size(), 1);
        QVERIFY(link.client.hasSocket());
    }

    // Covers both sides of the allowed range: a negative length, the first value above the cap,
    // and the largest the field can hold.
    void lengthOutOfRangeDropsTheConnection_data()
    {
        QTest::addColumn<qint32>("length");
        QTest::newRow("negative") << -1;
        QTest::newRow("above 1 MiB") << Filesocket::MaxPayload + 1;
        QTest::newRow("largest") << std::numeric_limits<qint32>::max();
    }
    // Unlike a wrong magic or version, a bad length ends the connection.
    void lengthOutOfRangeDropsTheConnection()
    {
        QFETCH(qint32, length);
        Link link;
        QVERIFY(link.open());
        QSignalSpy gone(&link.client, &Filesocket::Peer::peerDisconnected);
        QSignalSpy stopped(link.reader, &ReadWriter::stopped);
        // Only 64 bytes follow the header, far fewer than the two large lengths announce, so the
        // reader has to refuse on the header alone and not wait for the payload.
        link.send(header(qint64(Filesocket::Magic), 1, length) + QByteArray(64, 'x'), 100000);
        QTRY_COMPARE(gone.count(), 1);
        QCOMPARE(stopped.count(), 1);
        QVERIFY(!link.client.hasSocket());
        // Once the reader has stopped, its writer answers with the Disabled error.
        QCOMPARE(link.reader->api()->ping().code, qint32(Error::Disabled));
    }

    void aPayloadAtTheCapIsRead()
    {
        // The largest packet the cap allows still arrives (as an unreadable message).
        Link link;
        QVERIFY(link.open());
        link.send(Filesocket::packet(QByteArray(Filesocket::MaxPayload, '\x01')), 1 << 20);
        QTRY_COMPARE(link.errors.size(), 1);
        // The parse error shows that the payload passed the length check and reached the decoder.
        // The packet itself was well formed, so the connection stays open.
        QCOMPARE(link.errors[0].text, QStringLiteral("parse error"));
        QVERIFY(link.client.hasSocket());
    }

    // Each row gives a payload, the expected error text and the expected message kind. An empty
    // text means the payload is accepted; refused ones expect kind 0.
    void readerRefusesOrAccepts_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("kind");

        semessage::Message m;
        m.set_protocolversion(1);
        m.set_type(semessage::Message::PathQueryType);
        // The type alone is enough for a message to be accepted; the absent query is then read as
        // default values.
        QTest::newRow("query without its payload") << serialised(m) << QString() << 3;
        QTest::newRow("type 8") << hex("08011008") << "parse error" << 0;
        QTest::newRow("type 0") << hex("08011000") << "parse error" << 0;
        QTest::newRow("protocol version 2") << hex("08021001") << "protocol mismatch" << 0;
        QTest::newRow("no type") << hex("0801") << "parse error" << 0;
        QTest::newRow("empty") << QByteArray() << "parse error" << 0;
        QTest::newRow("trailing garbage") << hex("08011001ff") << "parse error" << 0;
        // query_type 3
        QTest::newRow("query of kind 3") << hex("08011003220408031200") << "parse error" << 0;
        QTest::newRow("query of kind 3 (built)")
            << Writer::encodePathQuery(QStringLiteral("/a"), QueryType(7)) << "parse error" << 0;
        RootEntry five;
        five.type = RootType(5);
        five.path = QStringLiteral("/a");
        QTest::newRow("root of type 5")
            << Writer::encodeRootList(QStringLiteral("en"), QStringLiteral("u"), {five}) << "parse error" << 0;
        semessage::Message e;
        e.set_protocolversion(1);
        e.set_type(semessage::Message::ErrorType);
        e.mutable_error()->set_error("boom");
        // An error sent by the other end is a valid message of kind 7, not a decoding failure, so
        // no error text is expected.
        QTest::newRow("error message") << serialised(e) << QString() << 7;
        // Nested menus deeper than the decoder's depth limit.
        semessage::Message deep;
        deep.set_protocolversion(1);
        deep.set_type(semessage::Message::RootListType);
        deep.mutable_roots()->set_language("en");
        deep.mutable_roots()->set_username("u");
        semessage::Root *root = deep.mutable_roots()->add_roots();
        root->set_root_path("/a");
        root->set_root_type(semessage::Root::Mountpoint);
        semessage::ContextMenuItem *item = root->mutable_context_menu();
        // Each turn fills in one menu and moves to a new child inside it. The final child is
        // completed after the loop as an action, so that no unset field but only the depth can
        // cause the refusal.
        for (int i = 0; i < MaxMessageDepth + 5; ++i) {
            item->set_name("n");
            item->set_key("k");
            item->set_item_type(semessage::ContextMenuItem::Menu);
            item = item->add_items();
        }
        item->set_name("n");
        item->set_key("k");
        item->set_item_type(semessage::ContextMenuItem::Action);
        QTest::newRow("menus nested too deep") << serialised(deep) << "parse error" << 0;
    }
    void readerRefusesOrAccepts()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        QFETCH(int, kind);
        Error err;
        const Message m = Message::decode(payload, &err);
        QCOMPARE(err.text, error);
        // Both refusal texts, "parse error" and "protocol mismatch", share code 6; success is 0.
        QCOMPARE(err.code, error.isEmpty() ? 0 : 6);
        QCOMPARE(m.kind, kind);
        if (kind == 3) {
            // Kind 3 comes from the row without a query payload: the path is empty and the type
            // falls back to BackupQuery.
            QCOMPARE(m.pathQuery().path, QString());
            QCOMPARE(m.pathQuery().type, BackupQuery);
            // Another kind's payload reads empty.
            QCOMPARE(m.command().path, QString());
        }
        if (kind == 7)
            QCOMPARE(m.errorText(), QStringLiteral("boom"));
    }

    void wireMappings()
    {
        // Root types: Excluded and Sync swap their numbers on the wire.
        QList<RootEntry> roots{{MountpointRoot, QStringLiteral("/m"), {}},
                               {ExcludedRoot, QStringLiteral("/e"), {}},
                               {SyncRoot, QStringLiteral("/s"), {}},
                               {SharedRoot, QStringLiteral("/h"), {{QString(), QStringLiteral("owner")}}}};
        const QByteArray bytes = Writer::encodeRootList(QStringLiteral("en"), QString(), roots);
        semessage::Message wire;
        // The bytes are parsed with the generated class as well as with Message::decode(), so a
        // mistake made alike in writing and reading cannot cancel itself out.
        QVERIFY(wire.ParseFromArray(bytes.constData(), bytes.size()));
        QCOMPARE(wire.roots().roots_size(), 4);
        QCOMPARE(int(wire.roots().roots(0).root_type()), 1);
        // The roots keep their order, so index 1 is ExcludedRoot, sent as 3, and index 2 is
        // SyncRoot, sent as 2.
        QCOMPARE(int(wire.roots().roots(1).root_type()), 3);
        QCOMPARE(int(wire.roots().roots(2).root_type()), 2);
        QCOMPARE(int(wire.roots().roots(3).root_type()), 4);
        Error err;
        const RootList back = Message::decode(bytes, &err).rootList();
        QCOMPARE(err.code, 0);
        QCOMPARE(back.username, QString());
        QCOMPARE(back.roots.size(), 4);
        // Decoding has to undo the mapping: the local types come back, not the wire numbers.
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(back.roots[i].type, roots[i].type);
            QCOMPARE(back.roots[i].path, roots[i].path);
        }
        QCOMPARE(back.roots[3].members, roots[3].members);

        // Path states: 1 to 4 travel as they are, no state goes out as Working.
        const QList<QPair<PathState, int>> states{{NoState, 2}, {Updated, 1}, {Working, 2}, {Excluded, 3}, {ErrorState, 4}};
        for (const auto &s : states) {
            const QByteArray b = Writer::encodePathQueryResponse(QStringLiteral("/p"), s.first);
            // ParseFromArray() clears the message first, so reusing one object carries nothing
            // over from the previous round.
            QVERIFY(wire.ParseFromArray(b.constData(), b.size()));
            QCOMPARE(int(wire.pathqr().path_state()), s.second);
            // The trip is not reversible for NoState: it is sent as 2 and comes back as Working.
            QCOMPARE(int(Message::decode(b, &err).pathQueryResponse().state), s.second);
        }
        // Query types: Backup 1, Sync 2 on the wire.
        for (const auto &q : QList<QPair<QueryType, int>>{{BackupQuery, 1}, {SyncQuery, 2}}) {
            const QByteArray b = Writer::encodePathQuery(QStringLiteral("/p"), q.first);
            QVERIFY(wire.ParseFromArray(b.constData(), b.size()));
            QCOMPARE(int(wire.pathq().query_type()), q.second);
            QCOMPARE(Message::decode(b, &err).pathQuery().type, q.first);
        }
        // A text ends at its first zero character.
        const QByteArray cut = Writer::encodeCommand(QStringLiteral("view"), QStringLiteral("/a") + QChar(0) + "/b");
        QCOMPARE(Message::decode(cut, &err).command().path, QStringLiteral("/a"));
    }

    void connectAndDisconnect()
    {
        Filesocket::Peer peer;
        // A folder that does not exist is refused as an invalid address, while an existing folder
        // with nobody listening, tried further down, gives a connection error.
        QVERIFY(!peer.connect(filesocket_address(QStringLiteral("/nonexistent/folder"), QStringLiteral("yshxt"))));
        QCOMPARE(peer.lastError(), QStringLiteral("Invalid addr"));
        // Without a socket write() returns -9, a negative value that cannot be mistaken for a byte
        // count.
        QCOMPARE(peer.write("x"), -9);

        QTemporaryDir dir;
        const filesocket_address address(dir.path(), QStringLiteral("yshxt"));
        // The name is built from the folder and the short name alone, so two processes given the
        // same pair arrive at the same socket.
        QCOMPARE(address.name, dir.path() + QStringLiteral("/yshxt-0956579513.p"));
        QVERIFY(!peer.connect(address));
        QVERIFY(peer.lastError().startsWith(QStringLiteral("Could not connect (")));

        Link link;
        QVERIFY(link.open());
        // A peer holds one connection at a time. The refused call leaves the existing one in
        // place, which is why disconnect() below still succeeds.
        QVERIFY(!link.client.connect(filesocket_address(link.dir.path(), QStringLiteral("yshxt"))));
        QCOMPARE(link.client.lastError(), QStringLiteral("Already a socket"));
        // A quiet disconnect reports nothing; the writer then fails once, then is disabled.
        QSignalSpy gone(&link.client, &Filesocket::Peer::peerDisconnected);
        QVERIFY(link.client.disconnect());
        QCOMPARE(link.reader->api()->ping().text, QStringLiteral("Could not write to peer socket"));
        QCOMPARE(link.reader->api()->ping().code, qint32(Error::Disabled));
        // Gives a late signal time to arrive before the count is taken as zero.
        QTest::qWait(50);
        QCOMPARE(gone.count(), 0);
        QVERIFY(!link.client.disconnect());
    }

    // A packet is on the wire when write() returns, with no turn of the
    // writer's event loop; a burst larger than the system takes at once
    // follows it through the socket's buffer, and the reader gets every
    // byte in order.
    void writtenPacketsLeaveAtOnceAndInOrder()
    {
        Link link;
        QVERIFY(link.open());
        const QByteArray first = "first";
        // The result counts the payload only, 5 here, although 21 bytes go out with the header.
        QCOMPARE(link.client.write(first), first.size());
        // poll() asks the system directly whether the receiving end has data, and it runs no Qt
        // events. The result 1 is the number of ready descriptors, so the packet left during
        // write() itself.
        pollfd ready{int(link.raw->socketDescriptor()), POLLIN, 0};
        QCOMPARE(::poll(&ready, 1, 5000), 1);

        QByteArray expected = Filesocket::packet(first);
        for (int i = 0; i < 16; ++i) {
            // Sixteen payloads of 512 KiB make 8 MiB, and each has its own letter from 'a' to 'p',
            // so packets that change places are noticed.
            const QByteArray payload(512 * 1024, char('a' + i));
            QCOMPARE(link.client.write(payload), payload.size());
            expected += Filesocket::packet(payload);
        }
        // Nothing has been read yet, so part of the burst must still be waiting. Without this
        // backlog the test would not reach the buffered path.
        QVERIFY(link.client.unsentBytes() > 0);
        const QByteArray last = "last";
        // A small packet written behind a backlog must queue up after it and not be sent ahead.
        link.client.write(last);
        expected += Filesocket::packet(last);
        QByteArray received;
        // Both ends live in this thread, so every turn reads from one and then runs events,
        // letting the other send more of its backlog. The limit on turns ends the test if bytes
        // are lost.
        for (int turn = 0; turn < 10000 && received.size() < expected.size(); ++turn) {
            if (link.raw->bytesAvailable() == 0)
                link.raw->waitForReadyRead(10);
            received += link.raw->readAll();
            QCoreApplication::processEvents();
        }
        QCOMPARE(received.size(), expected.size());
        QVERIFY(received == expected);
        QCOMPARE(link.client.unsentBytes(), qint64(0));
    }

    void disconnectByTheOtherEndIsReported()
    {
        Link link;
        QVERIFY(link.open());
        QSignalSpy stopped(link.reader, &ReadWriter::stopped);
        link.raw->disconnectFromServer();
        QTRY_COMPARE(stopped.count(), 1);
        // The second argument of stopped carries the reason as an Error.
        QCOMPARE(stopped.at(0).at(1).value<Error>().text, QStringLiteral("Disconnected"));
        QCOMPARE(link.reader->api()->pathQueryResponse(QStringLiteral("/a"), Updated).code, qint32(Error::Disabled));
    }
};

QTEST_GUILESS_MAIN(TestShellNet)
#include "tst_shellnet.moc"
