/*
 * Runs downloads against a service emulator and checks what ends up on disk, what was asked of the
 * service and which error comes back. Tests either go through the stub and its network worker,
 * which puts the finished file over the final name, or run a DownloadTask directly, which leaves
 * the verified file at its temporary name unless that had to be a short one. Faults are set on the
 * emulator, which init() resets, or on a faulty file system. The same program also serves as the
 * child that killedClientResumes() starts and kills; main() tells the two apart by an environment
 * variable.
 */
#include "emulatorclient.h"

#include "downloadwriter.h"
#include "filesystem.h"
#include "requestfactories.h"
#include "yftpstub.h"
#include "yftpworker.h"
#include "ynetworkaccessmanager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

using namespace Yftp;
using downloadio::folderOf;

namespace {

// Takes the low byte of each state of a xorshift generator, so the same size and seed give the
// same bytes in each run. The state must not start at zero, since shifts and xors would keep it
// there; the seeds used here, 1 and 7, do not lead to that. Content without a short repeating
// pattern makes a lost, doubled or misplaced piece show up in a comparison.
QByteArray makeContent(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

// Returns a marker instead of an empty array when the file can't be opened, so that a missing file
// and an empty one compare as different.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The checks return from this helper only: after a failure the test is marked as failed, but the
// caller goes on. The file is closed when f leaves scope, so the data can be read back once the
// helper returns.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), qint64(data.size()));
}

const int ContentSize = 9 * 1024 * 1024 + 123; // above the size hashed on a thread of its own
const uint Modified = 1500000000;

// The child: downloads through the network worker until it is killed.
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    startChildClient();
    Yftp::stub::initialize();
    auto stub = Yftp::stub::create();
    // The parent passes the same path, size and checksum that its own later download uses, so that
    // download can continue the partial file left here.
    DownloadFileMetadata meta;
    meta.remotePath = qEnvironmentVariable("CHILD_REMOTE");
    meta.localPath = qEnvironmentVariable("CHILD_LOCAL");
    meta.size = qEnvironmentVariable("CHILD_SIZE").toLongLong();
    meta.checksum = qEnvironmentVariable("CHILD_MD5");
    meta.revision = 1;
    // Ending by itself, with code 3 for a finished download or 4 for a timeout, counts as a
    // failure in the parent, which expects the exit status of a killed process.
    stub->download(meta, [](QByteArray, Error) { QCoreApplication::exit(3); });
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); }); // never outlives a lost parent for long
    return app.exec();
}

} // namespace

// Downloads against the service emulator: fresh, resumed, verified; the
// fault-injecting file system for the disk's refusals; a killed client.
class TestDownloadTask : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void throughTheWorker_data();
    void throughTheWorker();
    void corruptedFullTransferLeavesNothing();
    void corruptedResumeRetriesFromEmpty();
    void shortBodyIsNeverAGoodDownload();
    void aStalledDiskHoldsTheSenderBack();
    void sizeOtherThanListedFailsTheFile();
    void cancelledThroughTheStub();
    void diskRefusals_data();
    void diskRefusals();
    void tooLongNameNeverReplacesTheUsersFile();
    void failedDownloadLeavesNoFolderItMade_data();
    void failedDownloadLeavesNoFolderItMade();
    void folderMustExistMakesNoFolder_data();
    void folderMustExistMakesNoFolder();
    void linkAtTheTemporaryNameWritesNothingOutside_data();
    void linkAtTheTemporaryNameWritesNothingOutside();
    void answerLongerThanListedFailsTheFile();
    void killedClientResumes_data();
    void killedClientResumes();

private:
    // Describes big.bin with its true size and checksum; tests that need a wrong listing change
    // their copy. The remote path has no "/alice" in front, unlike the one the tests pass to
    // makeDownloadTask().
    DownloadFileMetadata meta(const QString &local) const
    {
        DownloadFileMetadata m;
        m.remotePath = QStringLiteral("/Laptop/Docs/big.bin");
        m.localPath = local;
        m.size = m_content.size();
        m.checksum = m_md5;
        m.revision = 1;
        m.modified = Modified;
        return m;
    }
    // Turns the callback into a plain return value by running the event loop until the callback
    // has come. The result is stored before the flag is set, so a set flag means that the result
    // is there. After 30 seconds without an answer it returns a Timeout error of its own.
    Error downloadThroughWorker(const DownloadFileMetadata &m)
    {
        bool done = false;
        Error outcome;
        m_stub->download(m, [&](QByteArray, Error err) {
            outcome = err;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 30000))
            return Error(Error::Timeout, QStringLiteral("no answer"));
        return outcome;
    }
    // Keeps the logged requests that fetch file content, told by mode=bin in the query, in the
    // order of the log. Tests count these to see whether a download was resumed, retried or never
    // begun, and other requests don't disturb the count.
    QList<yemu::LoggedRequest> downloads() const
    {
        QList<yemu::LoggedRequest> out;
        for (const auto &r : m_client.fixture.emulator->requests()) {
            if (r.query.contains(QLatin1String("mode=bin")))
                out << r;
        }
        return out;
    }
    // The tests share this one folder, so each test and row needs a file name of its own: a
    // partial file left by another would be resumed.
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }

    EmulatorClient m_client;
    QTemporaryDir m_dir;
    YNetworkAccessManager m_nam;
    std::shared_ptr<Yftp::stub> m_stub;
    QByteArray m_content;
    QString m_md5;
};

void TestDownloadTask::initTestCase()
{
    QVERIFY(m_client.start());
    m_content = makeContent(ContentSize, 1);
    m_md5 = m_client.addFile({"Laptop", "Docs", "big.bin"}, m_content);
    QCOMPARE(m_md5, QString::fromLatin1(QCryptographicHash::hash(m_content, QCryptographicHash::Md5).toHex()));
    Yftp::stub::initialize();
    m_stub = Yftp::stub::create();
}

void TestDownloadTask::cleanupTestCase()
{
    m_stub.reset();
    Yftp::stub::shutdown();
}

void TestDownloadTask::init()
{
    // Runs before each test and each data row. Faults without a times limit and requests logged
    // earlier would otherwise spill into the next one's results and counts.
    m_client.emulator().clearFaults();
    m_client.emulator().clearRequests();
}

void TestDownloadTask::throughTheWorker_data()
{
    QTest::addColumn<int>("partial"); // bytes already in the temporary file; -1: none
    QTest::addColumn<int>("requests");
    QTest::addColumn<QByteArray>("range");
    QTest::newRow("fresh") << -1 << 1 << QByteArray();
    // The kept bytes 0 to 999999 are not asked for again; the range ends at 9437306, the index of
    // the last of 9437307 bytes.
    QTest::newRow("resumed") << 1000000 << 1
                             << QByteArray("bytes=1000000-" + QByteArray::number(ContentSize - 1));
    // All the content is there, so the file is put in place without a request for content.
    QTest::newRow("complete already") << ContentSize << 0 << QByteArray();
    // A partial file ten bytes too long can't be continued, so the download begins afresh, without
    // a range header. The empty one below does the same, as it has nothing to continue.
    QTest::newRow("longer than the file") << ContentSize + 10 << 1 << QByteArray();
    QTest::newRow("empty partial") << 0 << 1 << QByteArray();
}

void TestDownloadTask::throughTheWorker()
{
    QFETCH(int, partial);
    QFETCH(int, requests);
    QFETCH(QByteArray, range);
    const QString target = path(QStringLiteral("worker-%1.bin").arg(QTest::currentDataTag()));
    writeFile(target, "the user's old file");
    if (partial >= 0) {
        QByteArray start = m_content.left(partial);
        // left() gives no more than the content holds, so a larger size is made up with filler:
        // ten bytes of 'j' in the row for the longer file.
        if (partial > m_content.size())
            start = m_content + QByteArray(partial - m_content.size(), 'j');
        writeFile(target + DownloadTask::DownloadSuffix, start);
    }
    const Error e = downloadThroughWorker(meta(target));
    QVERIFY2(e.code() == 0, qPrintable(e.message()));
    QVERIFY(readAll(target) == m_content);
    QVERIFY(!QFile::exists(target + DownloadTask::DownloadSuffix));
    QCOMPARE(QFileInfo(target).lastModified().toSecsSinceEpoch(), qint64(Modified));
    const auto sent = downloads();
    QCOMPARE(sent.size(), requests);
    // A missing header reads as an empty string, so rows with an empty range also prove that no
    // range was sent. Without requests the check is skipped, since first() needs a list that is
    // not empty.
    if (requests)
        QCOMPARE(sent.first().headers.value(QStringLiteral("range")).toLatin1(), range);
}

void TestDownloadTask::corruptedFullTransferLeavesNothing()
{
    yemu::Fault wrong;
    wrong.kind = yemu::Fault::WrongMd5;
    wrong.pathPattern = QStringLiteral("big.bin$");
    m_client.emulator().addFault(wrong);
    const QString temp = path(QStringLiteral("corrupt.bin")) + DownloadTask::DownloadSuffix;
    std::unique_ptr<DownloadTask> task(
        makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"), meta(path(QStringLiteral("corrupt.bin"))).toFileMetaData(),
                         &m_nam, nullptr, 0));
    const Error e = finishedError(task.get());
    QCOMPARE(e.code(), int(Error::FullTransferChecksumFail));
    QVERIFY(e.message().startsWith(QStringLiteral("Checksum diff ")));
    QVERIFY(!QFile::exists(temp));
    // One request: a full transfer with a wrong checksum isn't tried again, unlike a resumed one.
    QCOMPARE(downloads().size(), 1);

    // Through the worker the user's file of that name stays as it was.
    const QString target = path(QStringLiteral("corrupt-worker.bin"));
    writeFile(target, "keep me");
    QCOMPARE(downloadThroughWorker(meta(target)).code(), int(Error::FullTransferChecksumFail));
    QCOMPARE(readAll(target), QByteArray("keep me"));
}

void TestDownloadTask::corruptedResumeRetriesFromEmpty()
{
    yemu::Fault wrong;
    wrong.kind = yemu::Fault::WrongMd5;
    wrong.pathPattern = QStringLiteral("big.bin$");
    // Only the resumed transfer is spoilt. Its wrong checksum can't tell whether the kept 500000
    // bytes or the new ones are bad, so the download drops both and asks once more for the whole
    // file, now without a range.
    wrong.times = 1;
    m_client.emulator().addFault(wrong);
    const QString target = path(QStringLiteral("resume-corrupt.bin"));
    writeFile(target + DownloadTask::DownloadSuffix, m_content.left(500000));
    QCOMPARE(downloadThroughWorker(meta(target)).code(), 0);
    QVERIFY(readAll(target) == m_content);
    const auto sent = downloads();
    QCOMPARE(sent.size(), 2);
    QVERIFY(sent.at(0).headers.contains(QStringLiteral("range")));
    QVERIFY(!sent.at(1).headers.contains(QStringLiteral("range")));
}

// A body many times the bound, and a disk that stops after its first
// mebibyte until the test lets it go on. Meanwhile the download takes no more
// from the network than the writer's bound (the rest waits in the network
// layer's bounded buffer, which holds the sender back), and the thread that
// runs it stays free: the test runs on that thread and sees it all while the
// disk still stands. Then the file comes whole.
void TestDownloadTask::aStalledDiskHoldsTheSenderBack()
{
    static const QByteArray large = makeContent(40 * 1024 * 1024, 7);
    static const QString largeMd5 = m_client.addFile({"Laptop", "Docs", "large.bin"}, large);
    const qint64 stallAt = 1024 * 1024;
    auto fs = std::make_shared<yfs::FaultyFileSystem>();
    FileSystem::ScopedBackend backend(fs);
    // stalled and goOn pass between the thread that writes to the disk and the test's thread, so
    // both are read and written under this mutex.
    std::mutex mutex;
    std::condition_variable released;
    bool stalled = false, goOn = false, gaveUp = false;
    yfs::FaultyFileSystem::Rule stall;
    stall.op = yfs::FaultyFileSystem::OpWrite;
    stall.afterBytes = stallAt;
    stall.times = 1;
    // Blocks the thread that does the write once it reaches the 1 MiB mark. wait_for() gives up
    // the mutex while it waits, so the test can still look at the flags, and the predicate guards
    // against waking too early.
    stall.onReach = [&](const QString &) {
        std::unique_lock<std::mutex> lock(mutex);
        stalled = true;
        // Bounded, so that a download that waits for the disk on the test's
        // own thread ends the test instead of hanging it.
        gaveUp = !released.wait_for(lock, std::chrono::seconds(20), [&] { return goOn; });
    };
    fs->addRule(stall);
    const auto isStalled = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return stalled && !goOn;
    };

    DownloadFileMetadata m = meta(path(QStringLiteral("large.bin")));
    m.remotePath = QStringLiteral("/Laptop/Docs/large.bin");
    m.size = large.size();
    m.checksum = largeMd5;
    std::unique_ptr<DownloadTask> task(makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/large.bin"),
                                                        m.toFileMetaData(), &m_nam, nullptr, 0));
    const qint64 bound = stallAt + DownloadWriter::DefaultMaxPending + NetworkRequest::PieceSize;
    // The highest progress seen while the disk stands. It must pass the stall by at least half a
    // queue, or the check of the upper bound at the end would prove nothing about a queue that
    // fills.
    qint64 takenWhileStalled = 0;
    connect(task.get(), &NetworkRequest::progress, this, [&](qint64 sofar, qint64) {
        if (isStalled())
            takenWhileStalled = qMax(takenWhileStalled, sofar);
    });
    // The writer's queue fills up behind the stalled disk, seen from here
    // while the disk still stands.
    QVERIFY(QTest::qWaitFor([&] { return isStalled() && takenWhileStalled >= stallAt + DownloadWriter::DefaultMaxPending / 2; },
                            15000));
    // More data keeps coming while the disk stands: the thread goes round
    // its loop again and again without waiting for the disk.
    int rounds = 0;
    // Each call puts itself back into the event loop with a zero timer, so twenty calls mean that
    // the loop kept turning. It stops at twenty, which leaves no timer behind that refers to these
    // locals.
    std::function<void()> round = [&] {
        if (++rounds < 20)
            QTimer::singleShot(0, this, round);
    };
    QTimer::singleShot(0, this, round);
    QVERIFY(QTest::qWaitFor([&] { return rounds >= 20; }, 30000));
    // A download that blocked this thread would have used up the 20 seconds of the wait before the
    // loop could go on, and that sets gaveUp.
    QVERIFY2(isStalled() && !gaveUp, "the download waited for the disk on its network thread");
    {
        // The flag changes under the mutex, so the waiting thread can't miss it between its test
        // of the flag and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        goOn = true;
    }
    released.notify_all();
    const Error e = finishedError(task.get(), 60000);
    QVERIFY2(e.code() == 0, qPrintable(e.message()));
    // The task ran without the worker, so its result is still at the temporary path.
    QVERIFY(readAll(task->writtenPath()) == large);
    QVERIFY2(takenWhileStalled <= bound,
             qPrintable(QStringLiteral("took %1 bytes while the disk stood, bound %2").arg(takenWhileStalled).arg(bound)));
}

void TestDownloadTask::shortBodyIsNeverAGoodDownload()
{
    yemu::Fault cut;
    cut.kind = yemu::Fault::ShortBody;
    cut.pathPattern = QStringLiteral("big.bin$");
    // The answer is cut after 1000000 bytes, and without a times limit further attempts are cut as
    // well. The test asks only for some error and an untouched user's file, not for a certain
    // code.
    cut.afterBytes = 1000000;
    m_client.emulator().addFault(cut);
    const QString target = path(QStringLiteral("short.bin"));
    writeFile(target, "keep me");
    const Error e = downloadThroughWorker(meta(target));
    QVERIFY2(e.code() != 0, "a cut answer reported as a good download");
    QCOMPARE(readAll(target), QByteArray("keep me"));
}

void TestDownloadTask::sizeOtherThanListedFailsTheFile()
{
    // The listing is wrong about the size: the service's answer is complete
    // and its content has the listed checksum, yet the file is not good.
    FileMetaData m = meta(path(QStringLiteral("sized.bin"))).toFileMetaData();
    m.size += 5;
    std::unique_ptr<DownloadTask> task(
        makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"), m, &m_nam, nullptr, 0));
    Error e = finishedError(task.get());
    QCOMPARE(e.code(), int(Error::InvalidState));
    QVERIFY2(e.message().startsWith(QStringLiteral("Size diff ")), qPrintable(e.message()));
    QVERIFY(!QFile::exists(m.localPath));

    // Now the checksum is wrong as well, and the size difference is still the error reported: it
    // takes precedence over the checksum.
    m.checksum = QStringLiteral("0123456789abcdef0123456789abcdef");
    m.localPath = path(QStringLiteral("sized-wrong.bin"));
    std::unique_ptr<DownloadTask> wrong(
        makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"), m, &m_nam, nullptr, 0));
    e = finishedError(wrong.get());
    QCOMPARE(e.code(), int(Error::InvalidState));
    QVERIFY(e.message().startsWith(QStringLiteral("Size diff ")));
    QVERIFY(!QFile::exists(m.localPath));

    // Through the worker the user's file of that name stays as it was.
    const QString target = path(QStringLiteral("sized-worker.bin"));
    writeFile(target, "keep me");
    DownloadFileMetadata listed = meta(target);
    listed.size += 5;
    QCOMPARE(downloadThroughWorker(listed).code(), int(Error::InvalidState));
    QCOMPARE(readAll(target), QByteArray("keep me"));
    QVERIFY(!QFile::exists(target + DownloadTask::DownloadSuffix));
}

void TestDownloadTask::cancelledThroughTheStub()
{
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = QStringLiteral("big.bin$");
    stall.afterBytes = 1000000;
    stall.times = 1;
    m_client.emulator().addFault(stall);
    const QString target = path(QStringLiteral("cancelled.bin"));
    writeFile(target, "keep me");
    bool called = false;
    auto handle = m_stub->download(meta(target), [&](QByteArray, Error) { called = true; });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target + DownloadTask::DownloadSuffix).size() >= 1000000, 20000);
    handle->cancel();
    // Asks for the count on the worker's own thread and waits for the answer; a blocking call like
    // this would hang if made from that thread itself. If the call can't be made, n stays -1 and
    // can't pass for an idle worker.
    const auto running = [] {
        int n = -1;
        auto worker = Yftp::stub::networkWorker();
        QMetaObject::invokeMethod(worker.get(), [&] { n = worker->runningCount(); }, Qt::BlockingQueuedConnection);
        return n;
    };
    // The download may outlast the call to cancel(), so the test polls until nothing runs before
    // it looks at the callback flag and the files.
    QTRY_COMPARE_WITH_TIMEOUT(running(), 0, 10000);
    m_client.emulator().releaseStalled();
    QVERIFY(!called); // a cancelled request calls nobody back
    QCOMPARE(readAll(target), QByteArray("keep me"));
    // What came is kept for the next run to resume from.
    QVERIFY(QFileInfo(target + DownloadTask::DownloadSuffix).size() >= 1000000);
}

void TestDownloadTask::diskRefusals_data()
{
    // The fault selects the case in diskRefusals(), code 0 stands for success, and 0 requests mean
    // that the refusal came before the service was asked for content.
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("requests");
    QTest::newRow("free space too small") << 0 << int(Error::NoSpaceOnDevice) << 0;
    QTest::newRow("free space unknown") << 1 << 0 << 1;
    QTest::newRow("writes fail with space free") << 2 << int(Error::UnkownError) << 1;
    QTest::newRow("writes fail, disk full") << 3 << int(Error::NoSpaceOnDevice) << 1;
    QTest::newRow("short writes") << 4 << 0 << 1;
    QTest::newRow("permission denied") << 5 << int(Error::PermissionDenied) << 0;
    QTest::newRow("name too long") << 6 << 0 << 1;
}

void TestDownloadTask::diskRefusals()
{
    QFETCH(int, fault);
    QFETCH(int, code);
    QFETCH(int, requests);
    auto fs = std::make_shared<yfs::FaultyFileSystem>();
    FileSystem::ScopedBackend backend(fs);
    yfs::FaultyFileSystem::Rule rule;
    const QString name = QStringLiteral("disk-%1.bin").arg(fault);
    switch (fault) {
    case 0:
        rule.op = yfs::FaultyFileSystem::OpFreeSpace;
        // One byte less than the file's size and the margin together, so the check is tested right
        // at its edge.
        rule.freeSpace = ContentSize + DownloadTask::SpaceMargin - 1;
        fs->addRule(rule);
        break;
    case 1:
        rule.op = yfs::FaultyFileSystem::OpFreeSpace;
        // A failed query tells nothing about the space, so the download goes ahead; only a known
        // shortage stops it.
        rule.err = EIO;
        fs->addRule(rule);
        break;
    case 2:
        rule.op = yfs::FaultyFileSystem::OpWrite;
        rule.err = EIO;
        fs->addRule(rule);
        break;
    case 3: {
        yfs::FaultyFileSystem::Rule plenty;
        plenty.op = yfs::FaultyFileSystem::OpFreeSpace;
        plenty.freeSpace = qint64(1) << 40;
        plenty.times = 1; // the check before the start
        // Added before the lasting rule below, as it has to answer the first query. Later queries
        // then see 4096 bytes, and the write past 100000 bytes fails with ENOSPC.
        fs->addRule(plenty);
        rule.op = yfs::FaultyFileSystem::OpFreeSpace;
        rule.freeSpace = 4096;
        fs->addRule(rule);
        yfs::FaultyFileSystem::Rule full;
        full.op = yfs::FaultyFileSystem::OpWrite;
        full.err = ENOSPC;
        full.afterBytes = 100000;
        fs->addRule(full);
        break;
    }
    case 4:
        rule.op = yfs::FaultyFileSystem::OpWrite;
        // A write that takes less than it was given is no error; the rest has to be written by
        // further calls.
        rule.shortWrite = 100000;
        fs->addRule(rule);
        break;
    case 5:
        rule.op = yfs::FaultyFileSystem::OpOpen;
        rule.err = EACCES;
        fs->addRule(rule);
        break;
    case 6:
        rule.op = yfs::FaultyFileSystem::OpOpen;
        // Only the name with the suffix is refused, so the shorter temporary name can still be
        // opened.
        rule.pathContains = name + DownloadTask::DownloadSuffix;
        rule.err = ENAMETOOLONG;
        fs->addRule(rule);
        break;
    }
    const QString target = path(name);
    writeFile(target, "the user's file");
    std::unique_ptr<DownloadTask> task(makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"),
                                                        meta(target).toFileMetaData(), &m_nam, nullptr, 0));
    QElapsedTimer clock;
    clock.start();
    const Error e = finishedError(task.get());
    QVERIFY2(e.code() == code, qPrintable(QString::number(e.code()) + QLatin1Char(' ') + e.message()));
    QVERIFY(clock.elapsed() < 15000);
    QCOMPARE(downloads().size(), requests);
    if (fault == 0 || fault == 5)
        QVERIFY(!QFile::exists(target + DownloadTask::DownloadSuffix));
    if (fault == 6) {
        // The download went to a short name and was moved over the final one once verified.
        QVERIFY(task->isMetadataOnly());
        QCOMPARE(task->fileMetadata().localPath, target);
        QVERIFY(readAll(target) == m_content);
        QVERIFY(!QFile::exists(DownloadTask::shortTemporaryName(target)));
    } else {
        // Holds for the rows that succeed too: without the worker, the new content stays at the
        // temporary name.
        QCOMPARE(readAll(target), QByteArray("the user's file"));
    }
}

void TestDownloadTask::failedDownloadLeavesNoFolderItMade_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("corrupt");
    QTest::addColumn<int>("code");
    // The folder was renamed here, and the service moved the file too: the
    // download must not bring the old folder back, empty.
    QTest::newRow("nothing on the service") << QStringLiteral("/alice/Laptop/Docs/moved-away.bin") << false
                                            << int(Error::DoesNotExist);
    QTest::newRow("body fails its checksum") << QStringLiteral("/alice/Laptop/Docs/big.bin") << true
                                             << int(Error::FullTransferChecksumFail);
}

void TestDownloadTask::failedDownloadLeavesNoFolderItMade()
{
    QFETCH(QString, remote);
    QFETCH(bool, corrupt);
    QFETCH(int, code);
    if (corrupt) {
        yemu::Fault wrong;
        wrong.kind = yemu::Fault::WrongMd5;
        wrong.pathPattern = QStringLiteral("big.bin$");
        m_client.emulator().addFault(wrong);
    }
    // "there" is the user's; the task makes "made" and "made/deeper".
    const QString there = path(QStringLiteral("there-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(there));
    const QString target = there + QStringLiteral("/made/deeper/file.bin");
    std::unique_ptr<DownloadTask> task(makeDownloadTask(remote, meta(target).toFileMetaData(), &m_nam, nullptr, 0));
    QCOMPARE(finishedError(task.get()).code(), code);
    QVERIFY(!QFileInfo::exists(there + QStringLiteral("/made")));
    QVERIFY(QFileInfo(there).isDir());

    // A folder that holds something else by then stays, with what is in it.
    m_client.emulator().clearFaults();
    const QString kept = there + QStringLiteral("/made/deeper/user.txt");
    std::unique_ptr<DownloadTask> again(makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/moved-away.bin"),
                                                         meta(target).toFileMetaData(), &m_nam, nullptr, 0));
    QVERIFY(QFileInfo(folderOf(kept)).isDir()); // made before the service answers
    // No event loop has run since the task was made, so it can't have finished yet, and this file
    // is there before it cleans up.
    writeFile(kept, "the user's");
    QCOMPARE(finishedError(again.get()).code(), int(Error::DoesNotExist));
    QCOMPARE(readAll(kept), QByteArray("the user's"));
    QVERIFY(!QFileInfo::exists(target + DownloadTask::DownloadSuffix));
}

void TestDownloadTask::folderMustExistMakesNoFolder_data()
{
    // What is at the file's folder when the task starts.
    QTest::addColumn<QString>("atFolder"); // "folder", "nothing", "file"
    QTest::newRow("folder there") << "folder";
    QTest::newRow("folder gone") << "nothing";
    QTest::newRow("a file in its place") << "file";
}

void TestDownloadTask::folderMustExistMakesNoFolder()
{
    QFETCH(QString, atFolder);
    const QString folder = path(QStringLiteral("must-%1").arg(QTest::currentDataTag()));
    if (atFolder == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(folder));
    else if (atFolder == QLatin1String("file"))
        writeFile(folder, "the user's file");
    const QString target = folder + QStringLiteral("/big.bin");
    const auto start = [&](int flags) {
        return std::unique_ptr<DownloadTask>(makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"),
                                                              meta(target).toFileMetaData(), &m_nam, nullptr, flags));
    };
    // The temporary pointer lives until the end of the full statement, so the task is still there
    // while finishedError() waits for it.
    const Error e = finishedError(start(DownloadTask::FolderMustExist).get());
    if (atFolder == QLatin1String("folder")) {
        QVERIFY2(!e.isError(), qPrintable(e.message()));
        QCOMPARE(readAll(target + DownloadTask::DownloadSuffix), m_content);
        return;
    }
    QCOMPARE(e.code(), int(Error::RootDisappearedDownloadError));
    // The folder is checked before any content is requested, and a file in its place counts as no
    // folder.
    QVERIFY(downloads().isEmpty());
    if (atFolder == QLatin1String("file")) {
        QCOMPARE(readAll(folder), QByteArray("the user's file"));
        return;
    }
    QVERIFY(!QFileInfo::exists(folder));
    // Without the flag (backups, restores) the folder is made as before.
    const Error made = finishedError(start(0).get());
    QVERIFY2(!made.isError(), qPrintable(made.message()));
    QCOMPARE(readAll(target + DownloadTask::DownloadSuffix), m_content);
}

void TestDownloadTask::tooLongNameNeverReplacesTheUsersFile()
{
    // A real name that fits, but not with the download suffix.
    const QString target = path(QString(245, QLatin1Char('n')));
    writeFile(target, "the user's file");
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = QStringLiteral("big.bin$");
    stall.afterBytes = 1500000;
    stall.times = 1;
    m_client.emulator().addFault(stall);
    std::unique_ptr<DownloadTask> first(makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"),
                                                         meta(target).toFileMetaData(), &m_nam, nullptr, 0));
    // The name is worked out from the target alone, so the second task finds the first one's
    // partial file.
    const QString shortName = DownloadTask::shortTemporaryName(target);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(shortName).size() >= 1500000, 20000);
    first->abort();
    // An aborted task still reports its end, with Cancelled, and leaves the partial file for the
    // next run.
    QCOMPARE(finishedError(first.get()).code(), int(Error::Cancelled));
    m_client.emulator().releaseStalled();
    QCOMPARE(readAll(target), QByteArray("the user's file"));

    // The next run resumes the short file and only then replaces the user's file.
    std::unique_ptr<DownloadTask> second(makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"),
                                                          meta(target).toFileMetaData(), &m_nam, nullptr, 0));
    QCOMPARE(finishedError(second.get()).code(), 0);
    // isMetadataOnly() tells that the task has put the file in place itself and no move is left to
    // do.
    QVERIFY(second->isMetadataOnly());
    QVERIFY(readAll(target) == m_content);
    QVERIFY(!QFile::exists(shortName));
    // last() is used because the log also holds the first task's request. The range starts right
    // after the 1500000 bytes let through, so none of them was lost or fetched twice.
    QVERIFY(downloads().last().headers.value(QStringLiteral("range")).startsWith(QStringLiteral("bytes=1500000-")));

    // The worker leaves the file where the task put it.
    QVERIFY(QFile::remove(target));
    QCOMPARE(downloadThroughWorker(meta(target)).code(), 0);
    QVERIFY(readAll(target) == m_content);
}

void TestDownloadTask::linkAtTheTemporaryNameWritesNothingOutside_data()
{
    QTest::addColumn<bool>("longName"); // the short hashed temporary name
    QTest::addColumn<bool>("outsideExists");
    QTest::newRow("suffix, to a file") << false << true;
    QTest::newRow("suffix, to a missing file") << false << false;
    QTest::newRow("short name, to a file") << true << true;
    QTest::newRow("short name, to a missing file") << true << false;
}

void TestDownloadTask::linkAtTheTemporaryNameWritesNothingOutside()
{
    QFETCH(bool, longName);
    QFETCH(bool, outsideExists);
    QTemporaryDir outsideDir;
    const QString outside = outsideDir.path() + QStringLiteral("/victim");
    if (outsideExists)
        writeFile(outside, "not the service's");
    const QString target = path((longName ? QString(240, QLatin1Char('l')) : QStringLiteral("linked"))
                                + QString::number(qHash(QByteArray(QTest::currentDataTag()))));
    const QString temporary = longName ? DownloadTask::shortTemporaryName(target) : target + DownloadTask::DownloadSuffix;
    // A link may point at a file that does not exist. Following it for writing would then create
    // that file, and readAll() below would no longer return its marker.
    QCOMPARE(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(temporary).constData()), 0);
    if (longName) {
        // The name fits, the name with the suffix does not: the short name is taken.
        auto fs = std::make_shared<yfs::FaultyFileSystem>();
        // The backend is held until the end of this block, so the download has to run inside it.
        // The rule makes the task turn to the short name, where the link waits.
        FileSystem::ScopedBackend backend(fs);
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpOpen;
        rule.pathContains = target + DownloadTask::DownloadSuffix;
        rule.err = ENAMETOOLONG;
        fs->addRule(rule);
        QCOMPARE(downloadThroughWorker(meta(target)).code(), int(Error::PermissionDenied));
    } else {
        QCOMPARE(downloadThroughWorker(meta(target)).code(), int(Error::PermissionDenied));
    }
    QCOMPARE(readAll(outside), outsideExists ? QByteArray("not the service's") : QByteArray("<missing>"));
    QVERIFY(!QFile::exists(target));
    QVERIFY(downloads().isEmpty());
}

void TestDownloadTask::answerLongerThanListedFailsTheFile()
{
    FileMetaData m = meta(path(QStringLiteral("overlong.bin"))).toFileMetaData();
    m.size -= 1000; // the service sends more than it listed
    std::unique_ptr<DownloadTask> task(makeDownloadTask(QStringLiteral("/alice/Laptop/Docs/big.bin"), m, &m_nam, nullptr, 0));
    const Error e = finishedError(task.get());
    QCOMPARE(e.code(), int(Error::InvalidState));
    // Too much data has an error text of its own, unlike the "Size diff" of a listing that is too
    // large.
    QVERIFY2(e.message().contains(QStringLiteral("longer than the listed")), qPrintable(e.message()));
    QVERIFY(!QFile::exists(m.localPath));
}

void TestDownloadTask::killedClientResumes_data()
{
    QTest::addColumn<int>("nameLength");
    QTest::newRow("name with suffix") << 20;
    QTest::newRow("name too long for the suffix") << 245;
}

void TestDownloadTask::killedClientResumes()
{
    QFETCH(int, nameLength);
    const QString target = path(QString(nameLength, QLatin1Char('k')));
    writeFile(target, "the user's file");
    // Must match the choice the download makes itself: of the two lengths in the table, 20 fits
    // with the suffix and 245 does not.
    const QString written = nameLength > 200 ? DownloadTask::shortTemporaryName(target)
                                             : target + DownloadTask::DownloadSuffix;
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = QStringLiteral("big.bin$");
    stall.afterBytes = 2000000;
    stall.times = 1;
    m_client.emulator().addFault(stall);

    // The variable makes main() run childMain() in the new process. The child asks the same
    // emulator, so the stall set above holds its download at 2000000 bytes.
    QProcessEnvironment env = m_client.childEnvironment(QStringLiteral("YELVO_DOWNLOAD_CHILD"));
    env.insert(QStringLiteral("CHILD_REMOTE"), QStringLiteral("/Laptop/Docs/big.bin"));
    env.insert(QStringLiteral("CHILD_LOCAL"), target);
    env.insert(QStringLiteral("CHILD_SIZE"), QString::number(m_content.size()));
    env.insert(QStringLiteral("CHILD_MD5"), m_md5);
    QProcess child;
    QVERIFY(startChild(child, env));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(written).size() >= 2000000, 30000);
    // Gives the child no chance to close files or tidy up, so what it had written by then is all
    // that the next run can build on.
    child.kill(); // SIGKILL
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    m_client.emulator().releaseStalled();
    QCOMPARE(readAll(target), QByteArray("the user's file"));

    // Drops the child's request from the log, so the one counted below is this process's own.
    m_client.emulator().clearRequests();
    QCOMPARE(downloadThroughWorker(meta(target)).code(), 0);
    QVERIFY(readAll(target) == m_content);
    QVERIFY(!QFile::exists(written));
    const auto sent = downloads();
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent.first().headers.value(QStringLiteral("range")).startsWith(QStringLiteral("bytes=2000000-")));
}

int main(int argc, char **argv)
{
    // Checked before the application object is made, since childMain() makes its own and a process
    // may have only one. The child must not run the tests, or it would start children in turn.
    if (qEnvironmentVariableIsSet("YELVO_DOWNLOAD_CHILD"))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestDownloadTask test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_downloadtask.moc"
