/*
 * Drives a DownloadWriter with seeded random data and compares what it was given with what reached
 * the file. Two tests use a real file in a temporary directory behind a file system with injected
 * faults; the third uses an in-memory file that blocks until told otherwise. Each test follows the
 * same path: add() chunks, call finish() for the outcome, then check the counters and the content.
 * Values shared between the test thread and a second thread are atomic or guarded by a mutex.
 */
#include "clock.h"
#include "downloadwriter.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using Yftp::DownloadWriter;

namespace {

// The same size and seed give the same bytes on each run, so a failure can be repeated. The array
// can start uninitialized because the loop sets each byte.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray all(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (int i = 0; i < size; ++i)
        all[i] = char(random.generate());
    return all;
}

// A file that cannot be opened gives an empty array, which then fails the comparison with the
// expected content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file in memory whose writes wait while its gate is closed: a disk far
// slower than the network.
class GatedFile : public yfs::File
{
public:
    void open()
    {
        {
            // The flag changes under the mutex so that a writer between its check and its wait
            // cannot miss it. The notification follows after the lock is released, so a woken
            // writer can take the mutex at once. Once open, the gate stays open.
            std::lock_guard<std::mutex> lock(mutex);
            isOpen = true;
        }
        changed.notify_all();
    }
    QByteArray content()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }

    qint64 read(char *, qint64, Error *) override { return -1; }
    qint64 write(const char *bytes, qint64 size, Error *) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting releases the mutex, so open() can still take it. The predicate covers spurious
        // wakeups and also a gate opened before the write began, when there is no wait at all.
        changed.wait(lock, [this] { return isOpen; });
        data.append(bytes, int(size));
        return size;
    }
    Error seek(qint64) override { return Error(); }
    qint64 pos() const override { return 0; }
    yfs::FileStat stat() override { return {}; }
    Error resize(qint64) override { return Error(); }
    Error flush() override { return Error(); }
    Error close() override { return Error(); }
    QString path() const override { return QStringLiteral("/gated/file.bin"); }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool isOpen = false;
    QByteArray data;
};

} // namespace

// The writer of a download's body: bytes reach the file in order, a slow disk
// holds the producer back within the bound, and a failing disk stops it with
// the file system's error, once.
class TestDownloadWriter : public QObject
{
    Q_OBJECT

private slots:
    void chunksReachTheFileInOrder_data()
    {
        QTest::addColumn<bool>("threaded");
        QTest::addColumn<qint64>("shortWrite");
        // A shortWrite of 0 means that no fault rule is added, so the writes go through unaltered.
        QTest::newRow("inline") << false << qint64(0);
        QTest::newRow("threaded") << true << qint64(0);
        QTest::newRow("threaded, short writes") << true << qint64(70000);
    }

    void chunksReachTheFileInOrder()
    {
        QFETCH(bool, threaded);
        QFETCH(qint64, shortWrite);
        yclock::ScopedClock clock(100.0);
        QTemporaryDir dir;
        auto fs = std::make_shared<yfs::FaultyFileSystem>();
        if (shortWrite > 0) {
            yfs::FaultyFileSystem::Rule rule;
            rule.op = yfs::FaultyFileSystem::OpWrite;
            rule.shortWrite = shortWrite;
            fs->addRule(rule);
        }
        const QString path = dir.filePath(QStringLiteral("body.bin"));
        auto file = fs->open(path, yfs::Read | yfs::Write | yfs::Create);
        QVERIFY(file);
        // 3000000 bytes are more than eleven times the 262144-byte bound given to the writer
        // below, so the data cannot all sit in the queue at once.
        const QByteArray all = randomBytes(3000000, 11);
        {
            // The inner block destroys the writer before the file is closed: the tail is added
            // after finish(), so the destructor has to write it while the file is still open.
            DownloadWriter writer(file.get(), fs, 1, threaded, 256 * 1024);
            QRandomGenerator random(5);
            for (int at = 0; at < all.size();) {
                // Chunks are 1 to 200000 bytes long, as bounded() excludes its limit. qMin trims
                // the last one, so the loop ends exactly at the end of the data.
                const int n = qMin(all.size() - at, 1 + int(random.bounded(200000)));
                QVERIFY(writer.add(all.mid(at, n)));
                at += n;
            }
            QVERIFY(!writer.finish().isError());
            QCOMPARE(writer.written(), qint64(all.size()));
            // Chunks added after a finish still go, and the end writes them.
            QVERIFY(writer.add(QByteArray("tail")));
        }
        file->close();
        QVERIFY(readAll(path) == all + "tail");
    }

    // The writer's thread blocks in GatedFile::write(), the queue fills up and add() stops
    // returning. The producer needs a thread of its own, because this one must stay free to open
    // the gate.
    void slowDiskHoldsTheProducerBack()
    {
        GatedFile file;
        const qint64 bound = 1024 * 1024;
        const int chunk = 100 * 1024;
        const int chunks = 60;
        const QByteArray all = randomBytes(chunk * chunks, 3);
        // Declared after the file, the writer is destroyed before it and never outlives the object
        // it writes to.
        DownloadWriter writer(&file, yfs::real(), 1, true, bound);
        std::atomic<int> accepted{0};
        std::thread producer([&] {
            for (int i = 0; i < chunks; ++i) {
                writer.add(all.mid(i * chunk, chunk));
                ++accepted;
            }
        });
        // The producer stops once the queue is full, however long the disk takes.
        QTRY_VERIFY_WITH_TIMEOUT(accepted.load() * qint64(chunk) >= bound, 10000);
        // Gives a producer that ignored the bound time to run on and be caught by the next check.
        QTest::qWait(200);
        const int held = accepted.load();
        // The limit is 1048576 + 204800 = 1253376 bytes. With chunks of 102400 bytes, 11 are
        // needed to reach the bound, 12 still pass and 13 fail.
        QVERIFY2(held * qint64(chunk) <= bound + 2 * chunk, qPrintable(QString::number(held)));
        // The gate must open before the join: the producer waits for the writer, which waits for
        // the gate, so joining first would never return.
        file.open();
        producer.join();
        QVERIFY(!writer.finish().isError());
        QVERIFY(writer.peakPending() <= bound + chunk);
        QVERIFY(file.content() == all);
    }

    void failedWriteStopsTheWriter_data()
    {
        QTest::addColumn<int>("err");
        QTest::addColumn<qint64>("freeSpace");
        QTest::addColumn<int>("code");
        QTest::newRow("input/output error, space free") << EIO << (qint64(1) << 40) << int(Error::UnkownError);
        QTest::newRow("disk full") << ENOSPC << qint64(4096) << int(Error::NoSpaceOnDevice);
        QTest::newRow("read-only, space unknown") << EROFS << qint64(-1) << int(Error::PermissionDenied);
    }

    void failedWriteStopsTheWriter()
    {
        QFETCH(int, err);
        QFETCH(qint64, freeSpace);
        QFETCH(int, code);
        yclock::ScopedClock clock(100.0);
        QTemporaryDir dir;
        auto fs = std::make_shared<yfs::FaultyFileSystem>();
        yfs::FaultyFileSystem::Rule space;
        space.op = yfs::FaultyFileSystem::OpFreeSpace;
        // A negative value makes the free space query itself fail, so the writer must report the
        // write's error without knowing how much space is left.
        if (freeSpace < 0)
            space.err = EIO;
        else
            space.freeSpace = freeSpace;
        fs->addRule(space);
        yfs::FaultyFileSystem::Rule broken;
        broken.op = yfs::FaultyFileSystem::OpWrite;
        broken.err = err;
        // 300000 bytes are six of the 50000-byte chunks added below, so the failure comes in the
        // middle of the download, with earlier chunks already on disk.
        broken.afterBytes = 300000;
        fs->addRule(broken);
        const QString path = dir.filePath(QStringLiteral("body.bin"));
        auto file = fs->open(path, yfs::Read | yfs::Write | yfs::Create);
        QVERIFY(file);
        const QByteArray all = randomBytes(2000000, 9);
        std::atomic<int> calls{0};
        std::atomic<bool> onWriterThread{false};
        QThread *const testThread = QThread::currentThread();
        {
            DownloadWriter writer(file.get(), fs, 1000000, true, 256 * 1024);
            writer.setFailureCallback([&] {
                ++calls;
                onWriterThread = QThread::currentThread() != testThread;
            });
            bool refused = false;
            // The failure happens on another thread, so which add() is first refused depends on
            // timing. The test fixes no chunk number and takes the error from finish() instead.
            for (int at = 0; at < all.size() && !refused; at += 50000)
                refused = !writer.add(all.mid(at, 50000));
            const Error e = writer.finish();
            QCOMPARE(e.code(), code);
            QVERIFY(writer.failed());
            // A failure is final: add() goes on refusing, whereas after a successful finish() it
            // still accepts data.
            QVERIFY(!writer.add(QByteArray("more")));
            QCOMPARE(writer.written(), qint64(300000));
        }
        // Checked after the writer is gone, so a second report made by its destructor would be
        // counted too.
        QCOMPARE(calls.load(), 1);
        QVERIFY(onWriterThread.load());
        file->close();
        // Nothing after the failure reached the file.
        QVERIFY(readAll(path) == all.left(300000));
    }
};

QTEST_MAIN(TestDownloadWriter)
#include "tst_downloadwriter.moc"
