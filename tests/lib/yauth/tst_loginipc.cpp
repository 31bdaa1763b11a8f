/*
 * Checks the framing that carries sign-in messages over a byte stream: a header of two 64-bit
 * integers, payload length then kind, followed by the payload. Frames are cut into pieces and fed
 * to a reader, or sent through a writer into a device that takes only part of the bytes or fails.
 * The bytes that reach the device are decoded with read_all() and compared with what was written.
 * The last test runs writer and reader over a local TCP connection.
 */
#include "login_ipc.h"

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace login_ipc;

namespace {

using Frames = QList<QPair<qint64, QByteArray>>;

// Builds a header on its own, so a test can pair any length with any payload or none. QDataStream
// writes big-endian by default: header(2, 4) is seven zero bytes and 02, then seven zero bytes and
// 04.
QByteArray header(qint64 length, qint64 kind)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << length << kind;
    return out;
}

// A device that takes at most `room` bytes per write, or fails while `failing`.
class NarrowDevice : public QIODevice
{
public:
    qint64 room = 1 << 30;
    bool failing = false;
    QByteArray taken;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // A short count is a partial write: with room 10, a 29-byte frame leaves 19 bytes for the
    // caller to offer again. The value -1 is how a QIODevice reports an error, and nothing is
    // taken then.
    qint64 writeData(const char *data, qint64 len) override
    {
        if (failing)
            return -1;
        const qint64 n = qMin(len, room);
        taken.append(data, int(n));
        return n;
    }
};

} // namespace

Q_DECLARE_METATYPE(QList<int>)

class TestLoginIpc : public QObject
{
    Q_OBJECT

private slots:
    void frameLayout();
    void reader_data();
    void reader();
    void refusedLengths_data();
    void refusedLengths();
    void writerKeepsOrderAfterPartialWrite();
    void writerKeepsBytesAfterError();
    void retryEndsWithWriter();
    void overSocket();
};

void TestLoginIpc::frameLayout()
{
    // The header is the same as a Qt data stream writes two 64-bit integers.
    QCOMPARE(frame(login_response, "{}"), header(2, 4) + "{}");
    QCOMPARE(frame(quitplease, QByteArray()).size(), 16);
    // The kind starts at offset 8, after the length. -3 must be sign-extended to all eight bytes,
    // giving seven ff and one fd.
    const QByteArray negativeKind = frame(static_cast<message_type>(-3), "x");
    QCOMPARE(negativeKind.mid(8, 8), QByteArray::fromHex("fffffffffffffffd"));
    // The kind is read back whole: its low 32 bits being a known kind does not make it one.
    Frames wide;
    QVERIFY(read_all(frame((qint64(1) << 32) + helper_hello, "x"), &wide));
    QCOMPARE(wide, (Frames{{(qint64(1) << 32) + helper_hello, "x"}}));
}

void TestLoginIpc::reader_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("cuts");      // offsets where the stream is split into reads
    QTest::addColumn<QList<int>>("perCall");   // frames delivered by each read
    QTest::addColumn<bool>("betweenFrames");

    const QByteArray a = frame(app_config, "{\"a\":1}");
    const QByteArray b = frame(quitplease, QByteArray());
    const QByteArray c = frame(login_request, QByteArray(100, 'c'));
    QTest::newRow("one frame, one read") << a << QList<int>{} << QList<int>{1} << true;
    QTest::newRow("empty payload is whole with its header") << b << QList<int>{} << QList<int>{1} << true;
    QTest::newRow("three frames in one read") << (a + b + c) << QList<int>{} << QList<int>{3} << true;
    // The frame is 16 + 100 = 116 bytes, so the reads bring 40, 40 and 36 bytes and only the last
    // one completes it.
    QTest::newRow("payload over three reads") << c << QList<int>{40, 80} << QList<int>{0, 0, 1} << true;
    QTest::newRow("header split in two") << a << QList<int>{5} << QList<int>{0, 1} << true;
    QTest::newRow("header byte by byte")
        << b << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}
        << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1} << true;
    // The first frame is 16 + 7 = 23 bytes, so the cut at 26 delivers it at once and leaves three
    // bytes of the next header for the second read.
    QTest::newRow("second header split across reads")
        << (a + c) << QList<int>{a.size() + 3} << QList<int>{1, 1} << true;
    // Twenty bytes of c are its whole header and four payload bytes: the first frame is delivered
    // and the reader is left waiting inside the second.
    QTest::newRow("read ends inside a frame")
        << (a + c.left(20)) << QList<int>{} << QList<int>{1} << false;
    QTest::newRow("read ends at a frame boundary") << (a + b) << QList<int>{a.size()} << QList<int>{1, 1} << true;
}

void TestLoginIpc::reader()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, cuts);
    QFETCH(QList<int>, perCall);
    QFETCH(bool, betweenFrames);

    login_ipc::reader r;
    Frames got;
    QList<int> counts;
    int from = 0;
    QList<int> ends = cuts;
    ends << stream.size();
    for (int end : ends) {
        const int before = got.size();
        QVERIFY(r.read(stream.mid(from, end - from), [&](qint64 t, QByteArray p) { got.append({t, p}); }));
        counts << got.size() - before;
        from = end;
    }
    QCOMPARE(counts, perCall);
    QCOMPARE(r.between_frames(), betweenFrames);
    // Whatever the cuts, the frames are those of the whole stream, in order.
    Frames whole;
    QVERIFY(read_all(stream, &whole));
    QCOMPARE(got, whole);
    // Takes the first kind straight from the raw bytes, so an error shared by reader and
    // read_all() would still show.
    QCOMPARE(got.first().first, qFromBigEndian<qint64>(stream.constData() + 8));
}

void TestLoginIpc::refusedLengths_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("negative") << qint64(-1);
    QTest::newRow("most negative") << std::numeric_limits<qint64>::min();
    QTest::newRow("just over the cap") << qint64(max_payload + 1);
    QTest::newRow("huge") << std::numeric_limits<qint64>::max();
}

void TestLoginIpc::refusedLengths()
{
    QFETCH(qint64, length);
    login_ipc::reader r;
    int calls = 0;
    const auto count = [&](qint64, QByteArray) { ++calls; };
    // A good frame first: it is delivered, then the bad header breaks the reader.
    QVERIFY(!r.read(frame(app_config, "{}") + header(length, 3) + "xyz", count));
    QCOMPARE(calls, 1);
    QVERIFY(r.broken());
    // Breaking is final: even a well-formed frame is refused afterwards, since the frame
    // boundaries of the stream are lost.
    QVERIFY(!r.read(frame(app_config, "{}"), count));
    QCOMPARE(calls, 1);

    // The cap itself is allowed.
    login_ipc::reader atCap;
    QVERIFY(atCap.read(header(max_payload, 3), count));
    QVERIFY(!atCap.broken());
}

void TestLoginIpc::writerKeepsOrderAfterPartialWrite()
{
    NarrowDevice device;
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.room = 10;
    login_ipc::writer w(&device);
    w.write(app_config, "first payload");
    QCOMPARE(device.taken.size(), 10);
    QVERIFY(w.retry_scheduled());
    device.room = 1 << 30;
    // The 19 bytes left from the first frame must go out before the second frame, or the stream
    // could not be decoded.
    w.write(login_request, "second");
    QVERIFY(w.pending().isEmpty());
    Frames got;
    QVERIFY(read_all(device.taken, &got));
    QCOMPARE(got, (Frames{{app_config, "first payload"}, {login_request, "second"}}));
}

void TestLoginIpc::writerKeepsBytesAfterError()
{
    NarrowDevice device;
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.failing = true;
    login_ipc::writer w(&device);
    w.write(app_config, "kept");
    QCOMPARE(w.pending(), frame(app_config, "kept"));
    // After an error no retry is scheduled; the kept bytes go out ahead of the next write()
    // instead.
    QVERIFY(!w.retry_scheduled());
    device.failing = false;
    w.write(raise_window, "{}");
    Frames got;
    QVERIFY(read_all(device.taken, &got));
    QCOMPARE(got, (Frames{{app_config, "kept"}, {raise_window, "{}"}}));
}

void TestLoginIpc::retryEndsWithWriter()
{
    auto device = std::make_unique<NarrowDevice>();
    QVERIFY(device->open(QIODevice::WriteOnly));
    device->room = 3;
    {
        login_ipc::writer w(device.get());
        w.write(app_config, "payload");
        QVERIFY(w.retry_scheduled());
    }
    // The writer is gone before its retry was due: nothing fires on freed memory.
    const int before = device->taken.size();
    // Runs the event loop, so a retry left behind would get its chance and take up to three more
    // bytes.
    QTest::qWait(250);
    QCOMPARE(device->taken.size(), before);

    // A writer that outlives its device drops the bytes quietly.
    login_ipc::writer orphan(device.get());
    device.reset();
    orphan.write(app_config, "nobody");
    QVERIFY(!orphan.pending().isEmpty());
}

void TestLoginIpc::overSocket()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *peer = server.nextPendingConnection();
    QVERIFY(client.waitForConnected(5000));

    login_ipc::writer w(&client);
    const QByteArray big(300000, 'z');
    w.write(openid_config, big);
    w.write(need_new_config, QByteArray());
    login_ipc::reader r;
    Frames got;
    // The condition has side effects: each poll feeds newly arrived bytes to the same reader,
    // which holds the unfinished frame between polls. The macro evaluates it once more after
    // success, which adds nothing because both frames have been read by then.
    QTRY_VERIFY_WITH_TIMEOUT(
        (r.read(peer->readAll(), [&](qint64 t, QByteArray p) { got.append({t, p}); }), got.size() == 2), 10000);
    QCOMPARE(got.at(0).second, big);
    QCOMPARE(got.at(1), (QPair<qint64, QByteArray>{need_new_config, QByteArray()}));
}

QTEST_MAIN(TestLoginIpc)
#include "tst_loginipc.moc"
