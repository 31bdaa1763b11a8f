/*
 * Tests checksum jobs that run one after the other on a hashing thread: their MD5 results,
 * failures, files that change and cancelled jobs. A job started with checksum() reports to a
 * callback and one started with enqueue() through completed(); both calls return the id that goes
 * with the result. To fix the timing, tests hand in a FaultyFileSystem that fails an operation or
 * stops the hashing thread at a chosen point. The test waits until that point is reached, changes
 * a file or cancels a job, lets the thread go on and waits for the results.
 */
#include "checksummer.h"

#include "filefixtures.h"
#include "yftpstub.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace Yftp;

namespace {

constexpr qint64 Block = ChecksumThread::BlockSize;

// The same size and seed always give the same bytes. i * 31 alone would repeat every 256 bytes; i
// / 977 shifts the later ones, so that a block read twice or left out changes the digest. With
// seed 0, byte 209 is 79, while byte 977, which would repeat it, is 80.
QByteArray pattern(qint64 size, int seed = 0)
{
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 31 + seed + i / 977) & 0xff);
    return data;
}

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Setting the time needs an open file, and ReadWrite opens it without cutting its content. False
// means that either step failed.
bool setModified(const QString &path, qint64 seconds)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite)
        && f.setFileTime(QDateTime::fromSecsSinceEpoch(seconds), QFileDevice::FileModificationTime);
}

// Whole seconds, the same unit as setModified() and the stamps in the error texts.
qint64 modifiedOf(const QString &path)
{
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}

// Holds the hashing thread when it reaches a given byte of a file, until the
// test lets it go; meanwhile the test (or a helper thread) changes things.
class Gate
{
public:
    Gate(yfs::FaultyFileSystem &fs, const QString &name, qint64 atByte)
    {
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpRead;
        rule.pathContains = name;
        rule.afterBytes = atByte;
        rule.times = 1;
        // Runs on the hashing thread and uses this object, so a Gate has to outlive the reads of
        // its file system. The tests declare it before the Checksummer, which is therefore
        // destroyed first.
        rule.onReach = [this](const QString &) {
            // Signalled before the wait; the other way round, the test would not learn that the
            // thread has arrived. The 10 second limit lets the thread go on even if a failed test
            // never calls open().
            m_reached.release();
            m_open.tryAcquire(1, 10000);
        };
        fs.addRule(rule);
    }
    bool waitReached() { return m_reached.tryAcquire(1, 10000); }
    void open() { m_open.release(); }

private:
    QSemaphore m_reached;
    QSemaphore m_open;
};

// Holds the hashing thread in its last look at the file, after it read the
// last block and before it reports, until the test lets it go.
class HoldAfterReading : public yfs::FaultyFileSystem
{
public:
    explicit HoldAfterReading(QString name) : m_name(std::move(name)) {}

    yfs::FileStat stat(const QString &path, Error *error = nullptr) override
    {
        // The real look comes before the hold, so the hashing thread gets the state of the file as
        // it was before the test acted.
        const yfs::FileStat st = yfs::FaultyFileSystem::stat(path, error);
        // The hashing thread looks before reading and again after it.
        if (path.contains(m_name) && QThread::currentThread() != QCoreApplication::instance()->thread() && ++m_workerStats == 2) {
            // Only looks from outside the main thread count, so one made by checksum() in the test
            // itself does not shift the number. Only the second look is held; a later job on the
            // same file makes the third and fourth and passes.
            m_reached.release();
            m_open.tryAcquire(1, 10000);
        }
        return st;
    }
    bool waitReached() { return m_reached.tryAcquire(1, 10000); }
    void open() { m_open.release(); }

private:
    QString m_name;
    std::atomic<int> m_workerStats{0};
    QSemaphore m_reached;
    QSemaphore m_open;
};

struct Results
{
    QHash<int, ChecksumResult> byId;
    // The callback writes into this object, so it must stay in place until the job has reported,
    // which the tests ensure by waiting for the id.
    Checksummer::Callback collect()
    {
        return [this](ChecksumResult r) { byId.insert(r.id, r); };
    }
};

} // namespace

class TestChecksummer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void hashesFiles_data();
    void hashesFiles();
    void failures_data();
    void failures();
    void changedBeforeHashing_data();
    void changedBeforeHashing();
    void changedDuringHashing_data();
    void changedDuringHashing();
    void cancelRunningAndQueued();
    void cancelAfterTheLastBlockStillCancels();
    void initializeMakesProcessWideChecksummer();

private:
    // An empty path means that the file could not be written.
    QString file(const QString &name, const QByteArray &content)
    {
        const QString path = m_dir.path() + "/" + name;
        return testsupport::writeFile(path, content) ? path : QString();
    }

    QTemporaryDir m_dir;
};

void TestChecksummer::hashesFiles_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("part of a block") << qint64(1000);
    QTest::newRow("one block") << Block;
    // Three full blocks and a short one of 17 bytes, so the last read returns less than a block.
    QTest::newRow("many blocks") << 3 * Block + 17;
}

void TestChecksummer::hashesFiles()
{
    QFETCH(qint64, size);
    const QByteArray content = pattern(size);
    const QString path = file(QStringLiteral("h%1.bin").arg(size), content);

    Checksummer cs;
    // The spies are connected before the first job, so that no early signal is lost.
    QSignalSpy completed(&cs, &Checksummer::completed);
    QSignalSpy progress(&cs, &Checksummer::progress);
    QSignalSpy started(&cs, &Checksummer::started);
    Results results;
    const int first = cs.checksum(path, results.collect());
    // Ids of a new Checksummer begin at 2 and go up by one, shared by both ways of starting a job.
    QCOMPARE(first, 2);
    const int second = cs.enqueue(path);
    QCOMPARE(second, 3);

    // Both jobs hash the same file but report on different ways, so each way is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(first) && completed.count() == 1, 10000);
    const ChecksumResult viaCallback = results.byId.value(first);
    QCOMPARE(viaCallback.error.code(), 0);
    QCOMPARE(viaCallback.checksum, md5(content));
    // The callback job never reports through the signal.
    QCOMPARE(completed.first().at(0).toInt(), second);
    const auto viaSignal = completed.first().at(1).value<ChecksumResult>();
    QCOMPARE(viaSignal.checksum, md5(content));
    QCOMPARE(started.count(), 2);
    QCOMPARE(started.first().at(0).toString(), path);

    // An empty file has no bytes to report on, so progress is not asked of it. For the others,
    // both figures of the last report have reached the full size.
    if (size > 0) {
        QVERIFY(progress.count() >= 2);
        QCOMPARE(progress.last().at(1).toLongLong(), size);
        QCOMPARE(progress.last().at(2).toLongLong(), size);
    }
}

void TestChecksummer::failures_data()
{
    // openErr and readErr are errno values, with 0 for no injected error; a row sets at most one
    // of them.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("openErr");
    QTest::addColumn<int>("readErr");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("missing") << "missing.bin" << 0 << 0 << int(Error::UnkownError) << "File does not exist. Cannot checksum";
    QTest::newRow("cannot open") << "f.bin" << EACCES << 0 << int(Error::NotOpen) << "Unable to open file for checksum";
    QTest::newRow("read fails") << "f.bin" << 0 << EIO << int(Error::NotOpen) << "Unable to read file for checksum";
}

void TestChecksummer::failures()
{
    QFETCH(QString, name);
    QFETCH(int, openErr);
    QFETCH(int, readErr);
    QFETCH(int, code);
    QFETCH(QString, text);
    // Written for every row; the "missing" row asks for another name that is never created.
    file("f.bin", pattern(3 * Block));
    auto fs = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule rule;
    rule.op = openErr ? yfs::FaultyFileSystem::OpOpen : yfs::FaultyFileSystem::OpRead;
    rule.err = openErr ? openErr : readErr;
    // A read error strikes only after the first of three blocks, so the empty checksum below shows
    // that a partly computed digest is not handed out.
    rule.afterBytes = readErr ? Block : 0;
    if (rule.err)
        fs->addRule(rule);

    Checksummer cs(fs);
    Results results;
    const int id = cs.checksum(m_dir.path() + "/" + name, results.collect());
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(id), 10000);
    const ChecksumResult r = results.byId.value(id);
    QCOMPARE(r.error.code(), code);
    QVERIFY2(r.error.text.contains(text), qPrintable(r.error.text));
    QVERIFY(r.checksum.isEmpty());
}

void TestChecksummer::changedBeforeHashing_data()
{
    QTest::addColumn<bool>("touch"); // else: grown with its time kept
    QTest::newRow("touched") << true;
    QTest::newRow("grown") << false;
}

// The job for later.bin is queued while busy.bin is held at half of its four blocks. Its file
// changes during that wait, so when its turn comes the size or time no longer matches what was
// noted on queueing, and the job ends without hashing.
void TestChecksummer::changedBeforeHashing()
{
    QFETCH(bool, touch);
    const QString busy = file("busy.bin", pattern(4 * Block));
    const QString path = file("later.bin", pattern(Block));
    QVERIFY(setModified(path, 1'600'000'000));
    auto fs = std::make_shared<yfs::FaultyFileSystem>();
    Gate gate(*fs, "busy.bin", 2 * Block);

    Checksummer cs(fs);
    Results results;
    const int a = cs.checksum(busy, results.collect());
    QVERIFY(gate.waitReached());
    const int b = cs.checksum(path, results.collect()); // waits behind busy.bin
    if (touch) {
        QVERIFY(setModified(path, 1'600'000'100));
    } else {
        QVERIFY(testsupport::writeFile(path, pattern(Block + 5)));
        // Writing moved the time, so it is put back; now only the size, Block + 5 instead of
        // Block, gives the change away.
        QVERIFY(setModified(path, 1'600'000'000));
    }
    // Opened only after the change is complete, since later.bin could otherwise be looked at too
    // early.
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(a) && results.byId.contains(b), 10000);
    QCOMPARE(results.byId.value(a).error.code(), 0);
    const ChecksumResult r = results.byId.value(b);
    QCOMPARE(r.error.code(), int(Error::DataChanged));
    QVERIFY(r.checksum.isEmpty());
    // Both texts give the expected value first and the found one second.
    if (touch)
        QCOMPARE(r.error.text, QStringLiteral("File %1 changed before checksum. 1600000000 >> 1600000100 modified ts").arg(path));
    else
        QCOMPARE(r.error.text, QStringLiteral("File changed before checksum. %1 >> %2 bytes").arg(Block).arg(Block + 5));
}

void TestChecksummer::changedDuringHashing_data()
{
    QTest::addColumn<bool>("grow"); // else: touched only
    QTest::newRow("grown") << true;
    QTest::newRow("touched") << false;
}

void TestChecksummer::changedDuringHashing()
{
    QFETCH(bool, grow);
    const QByteArray original = pattern(4 * Block);
    const QString path = file(QStringLiteral("during%1.bin").arg(grow), original);
    const qint64 stamp = 1'600'000'000;
    QVERIFY(setModified(path, stamp));
    // Another seed than the original, so the appended bytes are not just its beginning over again.
    const QByteArray extra = pattern(3 * Block, 7);

    auto fs = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule rule;
    rule.op = yfs::FaultyFileSystem::OpRead;
    rule.afterBytes = 2 * Block;
    rule.times = 1;
    // Halfway through, a helper thread changes the file under its reader.
    rule.onReach = [&](const QString &) {
        std::thread helper([&] {
            if (grow) {
                QFile f(path);
                if (f.open(QIODevice::Append))
                    f.write(extra);
                f.close();
                setModified(path, stamp); // its time kept: only the size tells
            } else {
                setModified(path, stamp + 60);
            }
        });
        // Joined while the hashing thread is still inside the rule, so the change is complete
        // before the next block is read.
        helper.join();
    };
    fs->addRule(rule);

    Checksummer cs(fs);
    Results results;
    const int id = cs.checksum(path, results.collect());
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(id), 10000);
    const ChecksumResult r = results.byId.value(id);
    QCOMPARE(r.error.code(), int(Error::DataChanged));
    // The file grows from 4 to 7 blocks after 2 are read. Blocks 3 and 4 still fit the expected
    // size; block 5 exceeds it and is the last one read.
    if (grow) {
        // Reading stops at the first block past the expected size.
        const QByteArray read = (original + extra).left(int(5 * Block));
        QCOMPARE(r.error.text, QStringLiteral("File %1 changed during checksum. %2 >> %3 bytes").arg(path).arg(4 * Block).arg(5 * Block));
        // Unlike a change before hashing, this error comes with a checksum, that of the bytes
        // read. A caller must therefore look at the error first and not take a filled checksum for
        // success.
        QCOMPARE(r.checksum, md5(read));
    } else {
        QCOMPARE(r.error.text, QStringLiteral("File changed during checksum. %1 >> %2 modified ts").arg(stamp).arg(stamp + 60));
        QCOMPARE(r.checksum, md5(original));
    }
    // The helper does not report whether it could set the time; this shows that it did.
    QCOMPARE(modifiedOf(path), grow ? stamp : stamp + 60);
}

void TestChecksummer::cancelRunningAndQueued()
{
    const QString running = file("running.bin", pattern(4 * Block));
    const QString queued = file("queued.bin", pattern(100));
    const QByteArray lastContent = pattern(200);
    const QString last = file("last.bin", lastContent);
    auto fs = std::make_shared<yfs::FaultyFileSystem>();
    Gate gate(*fs, "running.bin", Block);

    Checksummer cs(fs);
    QSignalSpy started(&cs, &Checksummer::started);
    Results results;
    const int a = cs.checksum(running, results.collect());
    QVERIFY(gate.waitReached());
    // Both wait behind the held job, so the first cancel meets a queued job and the second a
    // running one.
    const int b = cs.checksum(queued, results.collect());
    const int c = cs.checksum(last, results.collect());

    // Jobs are cancelled by path. A queued one reports at once, although the hashing thread is
    // still held.
    QCOMPARE(cs.cancel(queued).code(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(b), 10000);
    QCOMPARE(results.byId.value(b).error.code(), int(Error::Cancelled));
    QVERIFY(!results.byId.contains(c)); // still waits for the running job

    // Accepted while the thread is held; the job itself reports only after the gate opens.
    QCOMPARE(cs.cancel(running).code(), 0);
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(a) && results.byId.contains(c), 10000);
    QCOMPARE(results.byId.value(a).error.code(), int(Error::Cancelled));
    QVERIFY(results.byId.value(a).checksum.isEmpty());
    QCOMPARE(results.byId.value(c).error.code(), 0);
    QCOMPARE(results.byId.value(c).checksum, md5(lastContent));
    // The job cancelled in the queue counts as well, so started() does not mean that a file was
    // read.
    QCOMPARE(started.count(), 3);

    const Error none = cs.cancel(m_dir.path() + "/nothing.bin");
    QCOMPARE(none.code(), int(Error::DoesNotExist));
    QCOMPARE(none.text, QStringLiteral("There was no such checksum job to cancel"));
}

void TestChecksummer::cancelAfterTheLastBlockStillCancels()
{
    // The cancel comes when the job has read everything: its caller was told
    // the job is cancelled and must not get a checksum to go on with.
    const QString path = file("late.bin", pattern(2 * Block + 10));
    auto fs = std::make_shared<HoldAfterReading>("late.bin");
    Checksummer cs(fs);
    Results results;
    const int id = cs.checksum(path, results.collect());
    // The thread has read all blocks and now stands in its second look at the file, the last
    // moment at which a cancel can still count.
    QVERIFY(fs->waitReached());
    QCOMPARE(cs.cancel(path).code(), 0);
    fs->open();
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(id), 10000);
    QCOMPARE(results.byId.value(id).error.code(), int(Error::Cancelled));
    QVERIFY(results.byId.value(id).checksum.isEmpty());

    // The next job of the same file is not touched by the old cancel.
    const int next = cs.checksum(path, results.collect());
    QTRY_VERIFY_WITH_TIMEOUT(results.byId.contains(next), 10000);
    QCOMPARE(results.byId.value(next).error.code(), 0);
    QCOMPARE(results.byId.value(next).checksum, md5(pattern(2 * Block + 10)));
}

void TestChecksummer::initializeMakesProcessWideChecksummer()
{
    // There is no global object until initialize() has run, so no test before this one may call
    // it.
    QVERIFY(!Checksummer::global());
    Yftp::initialize("agent", "device", {});
    Checksummer *global = Checksummer::global();
    QVERIFY(global);
    Yftp::initialize("agent", "device", {});
    // A second initialize() keeps the object, so pointers taken earlier stay valid.
    QCOMPARE(Checksummer::global(), global);

    const QByteArray content = pattern(5000);
    QSignalSpy completed(global, &Checksummer::completed);
    global->enqueue(file("global.bin", content));
    QVERIFY(completed.wait(10000));
    QCOMPARE(completed.first().at(1).value<ChecksumResult>().checksum, md5(content));
}

QTEST_GUILESS_MAIN(TestChecksummer)
#include "tst_checksummer.moc"
