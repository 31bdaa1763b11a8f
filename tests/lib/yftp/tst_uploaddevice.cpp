/*
 * Tests UploadDevice, a read-only QIODevice over a file whose reads are limited by the shared
 * RateController. Typically makeFile() writes a patterned file and keeps the same bytes in
 * m_content, a device is opened on the path, and what it returns is compared with m_content. The
 * controller is one instance, created in initTestCase() and set back to unlimited in init(),
 * because a rate left by one test would slow the next. The last test sends a file through
 * QNetworkAccessManager to a loopback server.
 */
#include "uploaddevice.h"

#include "capturedlog.h"
#include "filefixtures.h"
#include "loopbackserver.h"
#include "ratecontroller.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

using Yftp::UploadDevice;

class TestUploadDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void unpacedReadsWholeFile();
    void neverReadsMoreThanGranted();
    void sizeIsTheGivenOne();
    void twoDevicesOverOnePath();
    void openAndReadFailures();
    void pacedUploadThroughNetworkStack();

private:
    QString makeFile(const QString &name, int size);

    QTemporaryDir m_dir;
    QByteArray m_content;
};

void TestUploadDevice::initTestCase()
{
    QVERIFY(m_dir.isValid());
    RateController::create(6, 0);
    QVERIFY(RateController::instance());
}

void TestUploadDevice::init()
{
    RateController::instance()->changeRate(0);
}

// Replaces m_content as well as writing the file, so a test has to finish comparing with it before
// making another file.
QString TestUploadDevice::makeFile(const QString &name, int size)
{
    m_content.resize(size);
    // i * 7 alone repeats after 256 bytes. Adding i / 251 breaks that: byte 0 is 0 and byte 256 is
    // 1, so a read shifted by 256 bytes does not go unnoticed.
    for (int i = 0; i < size; ++i)
        m_content[i] = char((i * 7 + i / 251) & 0xff);
    const QString path = m_dir.path() + "/" + name;
    if (!testsupport::writeFile(path, m_content))
        return QString();
    return path;
}

void TestUploadDevice::unpacedReadsWholeFile()
{
    const QString path = makeFile("whole.bin", 300000);
    UploadDevice dev(path, m_content.size());
    QVERIFY(dev.open(QIODevice::ReadOnly));
    QVERIFY(dev.isFileOpen());
    QCOMPARE(dev.bytesAvailable(), qint64(m_content.size()));
    QCOMPARE(dev.readAll(), m_content);
    QVERIFY(dev.atEnd());
    QVERIFY(dev.reset());
    QCOMPARE(dev.pos(), qint64(0));
    QVERIFY(dev.seek(299990));
    // Asks for more than is left: 300000 - 299990 gives 10 bytes.
    QCOMPARE(dev.read(100), m_content.right(10));
    QCOMPARE(dev.write("x", 1), qint64(-1));
    dev.close();
    QVERIFY(!dev.isFileOpen());
}

void TestUploadDevice::neverReadsMoreThanGranted()
{
    RateController *rc = RateController::instance();
    rc->changeRate(334); // a budget of 100 bytes per tick
    // A rate of 334 gives 100 bytes per tick, as 200000 gives 60000 in the last test, so a tick is
    // worth about 0.3 of the rate.
    QCOMPARE(rc->budget(), qint64(100));
    const QString path = makeFile("paced.bin", 1000);
    UploadDevice dev(path, m_content.size());
    QVERIFY(dev.open(QIODevice::ReadOnly));
    rc->tick(); // a fresh budget

    QByteArray got;
    char buf[4096];
    for (int round = 0; round < 3; ++round) {
        // The buffer has room for 4096 bytes and the file holds more than 100, so it is the budget
        // that limits the read.
        QCOMPARE(dev.read(buf, sizeof buf), qint64(100));
        got.append(buf, 100);
        // 0 rather than -1: an empty budget is a pause, not an error.
        QCOMPARE(dev.read(buf, sizeof buf), qint64(0)); // spent until the next tick
        rc->tick();
    }
    QCOMPARE(got, m_content.left(300));

    // Without a limit the rest comes at once.
    rc->changeRate(0);
    QCOMPARE(dev.readAll(), m_content.mid(300));
}

void TestUploadDevice::sizeIsTheGivenOne()
{
    const QString path = makeFile("grown.bin", 5000);
    UploadDevice dev(path, 1000);
    QVERIFY(dev.open(QIODevice::ReadOnly));
    // size() repeats the number given to the constructor, while bytesAvailable() follows the 5000
    // bytes on disk.
    QCOMPARE(dev.size(), qint64(1000));
    QCOMPARE(dev.bytesAvailable(), qint64(5000));
}

void TestUploadDevice::twoDevicesOverOnePath()
{
    const QString path = makeFile("twice.bin", 2000);
    // On the heap so that it can be destroyed before second. registeredDevices() counts per path,
    // and the count has to drop by one without cutting off the other device.
    auto first = std::make_unique<UploadDevice>(path, 2000);
    UploadDevice second(path, 2000);
    QCOMPARE(UploadDevice::registeredDevices(path), 2);
    QVERIFY(first->open(QIODevice::ReadOnly));
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(first->read(10), m_content.left(10));
    first.reset();
    QCOMPARE(UploadDevice::registeredDevices(path), 1);

    // The surviving device still reads.
    CapturedLog log;
    QCOMPARE(second.readAll(), m_content);
    QVERIFY(!log.contains("Illegal read by guard"));

    second.setClosed(true);
    // readAll() left the position at the end, so go back before reading again.
    second.seek(0);
    QCOMPARE(second.read(5), m_content.left(5)); // served, but noted
    QVERIFY(log.contains("Read after close..."));
}

void TestUploadDevice::openAndReadFailures()
{
    UploadDevice missing(m_dir.path() + "/missing.bin", 10);
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QVERIFY(!missing.isFileOpen());

    const QString path = makeFile("ro.bin", 10);
    UploadDevice writer(path, 10);
    // ReadWrite is refused even though the file exists and can be read.
    QVERIFY(!writer.open(QIODevice::ReadWrite));

    // A name stored in form D is found from its form C.
    const QString decomposed = m_dir.path() + QStringLiteral("/cafe\u0301.bin");
    QVERIFY(testsupport::writeFile(decomposed, "abc"));
    // This name has the single character U+00E9, while the file was written with e followed by
    // U+0301. Where the file system compares names as stored, the device has to look for the other
    // form too.
    UploadDevice composed(m_dir.path() + QStringLiteral("/caf\u00e9.bin"), 3);
    QVERIFY(composed.open(QIODevice::ReadOnly));
    QCOMPARE(composed.readAll(), QByteArray("abc"));

    // A failing read is passed on, with a warning.
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule rule;
    // The rule covers reads alone, so open() succeeds and the error appears at the first read.
    rule.op = yfs::FaultyFileSystem::OpRead;
    rule.err = EIO;
    faulty->addRule(rule);
    UploadDevice broken(path, 10, faulty);
    QVERIFY(broken.open(QIODevice::ReadOnly));
    CapturedLog log;
    char buf[10];
    QCOMPARE(broken.read(buf, 10), qint64(-1));
    QVERIFY(log.contains("Invalid read by child"));
}

void TestUploadDevice::pacedUploadThroughNetworkStack()
{
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("POST", "/upload", ScriptedAnswer::json("{}"));
    RateController *rc = RateController::instance();
    // 150000 bytes at 60000 per tick take three ticks, so the upload has to carry on after a spent
    // budget.
    rc->changeRate(200000); // 60000 bytes per tick: several ticks for the file
    const QString path = makeFile("net.bin", 150000);

    QNetworkAccessManager nam;
    auto dev = new UploadDevice(path, m_content.size());
    QVERIFY(dev->open(QIODevice::ReadOnly));
    QNetworkRequest request(server.url("/upload"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    QNetworkReply *reply = nam.post(request, dev);
    // The network stack reads from dev until the reply has finished. As the reply's child, dev
    // lives that long and is deleted with it.
    dev->setParent(reply);
    QSignalSpy done(reply, &QNetworkReply::finished);
    QVERIFY(done.wait(20000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // Equal bodies show that no pause was taken for the end of the file.
    QCOMPARE(server.lastRequest().body, m_content);
    reply->deleteLater();
}

QTEST_GUILESS_MAIN(TestUploadDevice)
#include "tst_uploaddevice.moc"
