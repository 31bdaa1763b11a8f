// The uploader's checksum stage on its own (no service: every transfer fails
// at once): the loop before and after its start, checksum failures offered to
// the handlers, and a checksum slot that is never left taken.

#include "capturedlog.h"
#include "clock.h"
#include "fileio.h"
#include "filefixtures.h"
#include "uploader.h"
#include "uploadobserver.h"
#include "checksummer.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace yupl;
using testsupport::writeFile;

// Each test builds an uploader over a fresh temporary directory, a fault-injecting file system and
// an observer, hands it a request, and then watches the finished signal and the sizes of the
// uploader's queues. The request carried by that signal still holds the checksum and the attempt
// count, so the checksum stage can be judged from it. init() replaces the shared members before
// each test, and request() and make() depend on them.
class TestUploader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void loopWaitsForStart();
    void missingFileAtIntakeFinishesOnce();
    void changedWhileReadIsRetriedAfterDelay();
    void strayReportsAnswerNobodyTwice();
    void silentChecksumJobGivesUpItsSlot();

private:
    std::shared_ptr<uploadrequest> request(const QString &name, const QByteArray &content, tag_t tag = 1);
    std::shared_ptr<uploader> make();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<yfs::FaultyFileSystem> m_fs;
    std::shared_ptr<uploadobserver> m_observer;
};

void TestUploader::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // A new file system for each test, so a rule added by one test cannot fire in the next.
    m_fs = std::make_shared<yfs::FaultyFileSystem>();
    m_observer = std::make_shared<uploadobserver>();
}

void TestUploader::cleanup()
{
    m_dir.reset();
}

std::shared_ptr<uploadrequest> TestUploader::request(const QString &name, const QByteArray &content, tag_t tag)
{
    const QString path = m_dir->filePath(name);
    // The test is for null, not empty: QByteArray() leaves the file missing, as
    // missingFileAtIntakeFinishesOnce() needs, while "" would still be written as an empty file.
    if (!content.isNull())
        writeFile(path, content);
    auto data = std::make_shared<uploaddata>();
    data->localpath = path;
    data->remotepath = QStringLiteral("/alice/Yelvo/Sync/") + name;
    data->tag = tag;
    // Size and time are read once, here. A file that grows afterwards no longer matches its
    // request, which is what changedWhileReadIsRetriedAfterDelay() builds on. A missing file gets
    // 0 for both.
    const QFileInfo info(path);
    data->size = info.size();
    data->modified = info.exists() ? info.lastModified().toSecsSinceEpoch() : 0;
    return std::make_shared<uploadrequest>(data);
}

std::shared_ptr<uploader> TestUploader::make()
{
    // No allocate address: a transfer fails at once, which ends each request
    // right after its checksum.
    return std::make_shared<uploader>(m_dir->filePath(QStringLiteral("reque_")), QString(), m_observer, m_fs);
}

void TestUploader::loopWaitsForStart()
{
    auto u = make();
    QSignalSpy finished(u.get(), &uploader::finished);
    auto req = request(QStringLiteral("a.txt"), "hello");
    u->start(req);
    QCOMPARE(u->checksum_wait_size(), 1);
    // Waiting runs the event loop, so a loop already at work would get its chance to move the
    // request out of the queue.
    QTest::qWait(50);
    QCOMPARE(u->checksumming_size(), 0);
    u->initialize();
    QTRY_COMPARE(finished.count(), 1);
    const auto done = finished.at(0).at(0).value<std::shared_ptr<uploadrequest>>();
    QCOMPARE(done->id, req->id);
    QCOMPARE(done->checksum(), QStringLiteral("5d41402abc4b2a76b9719d911017c592"));
    // Sizes cannot be negative, so a sum of 0 means that each of the four queues is empty.
    QCOMPARE(u->checksum_wait_size() + u->checksumming_size() + u->upload_wait_size() + u->running_size(), 0);
}

void TestUploader::missingFileAtIntakeFinishesOnce()
{
    auto u = make();
    u->initialize();
    QSignalSpy finished(u.get(), &uploader::finished);
    CapturedLog log;
    auto req = request(QStringLiteral("gone.txt"), QByteArray());
    u->start(req);
    // No event loop runs between start() and this check, so the failure has to be emitted from
    // within start() itself.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(1).value<Error>().code(), int(Error::DoesNotExist));
    QCOMPARE(req->attempts, 1);
    QVERIFY(log.contains(QStringLiteral("[checking error]")));
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(u->observed_count(), 0);
}

void TestUploader::changedWhileReadIsRetriedAfterDelay()
{
    // The clock runs 50 times as fast, so the 10 s retry delay takes about 0.2 s of real time.
    yclock::ScopedClock clock(50.0);
    // Longer than the 65536 bytes at which the rule below acts, so the file grows in the middle of
    // the read.
    QByteArray content(300000, 'x');
    auto req = request(QStringLiteral("grows.bin"), content);
    const QString path = req->data->localpath;
    // The file grows under its first reader.
    m_fs->addRule(testsupport::onceWhenRead(QStringLiteral("grows.bin"), 65536, [path](const QString &) {
        testsupport::appendTo(path, "more");
    }));

    auto u = make();
    u->initialize();
    QSignalSpy finished(u.get(), &uploader::finished);
    qint64 waitingAt = 0, retriedAt = 0;
    connect(m_observer.get(), &uploadobserver::updated, this, [&](upload_id_t, Action a, qlonglong, qlonglong) {
        if (a == Waiting && !waitingAt)
            waitingAt = yclock::nowMs();
    });
    connect(m_observer.get(), &uploadobserver::updated, this, [&](upload_id_t, Action a, qlonglong, qlonglong) {
        // Only a checksum that follows the first wait counts as the retry, and 0 means not seen
        // yet.
        if (a == Checksummed && waitingAt && !retriedAt)
            retriedAt = yclock::nowMs();
    });
    u->start(req);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QVERIFY(waitingAt > 0);
    QVERIFY(retriedAt > 0);
    // The first retry waits 10 s; the loop runs once a second.
    QVERIFY2(retriedAt - waitingAt >= 10000, qPrintable(QString::number(retriedAt - waitingAt)));
    // The 10 s delay plus a loop turn of up to 1 s leaves 2 s of nominal time, 40 ms of real time,
    // for the checksum and scheduling.
    QVERIFY2(retriedAt - waitingAt < 13000, qPrintable(QString::number(retriedAt - waitingAt)));
    const auto done = finished.at(0).at(0).value<std::shared_ptr<uploadrequest>>();
    QCOMPARE(done->attempts, 1);
    QCOMPARE(done->data->size, qint64(content.size() + 4)); // the retry took the new size
    QCOMPARE(done->checksum(), QString::fromLatin1(QCryptographicHash::hash(content + "more", QCryptographicHash::Md5).toHex()));
}

void TestUploader::strayReportsAnswerNobodyTwice()
{
    auto u = make();
    u->initialize();
    QSignalSpy finished(u.get(), &uploader::finished);
    auto a = request(QStringLiteral("a.bin"), "aaaa");
    u->start(a);
    QTRY_COMPARE(finished.count(), 1);
    // The same job reporting again, and a job nobody started: logged, nothing else.
    CapturedLog log;
    Yftp::ChecksumResult stray;
    stray.id = 987654;
    stray.error = Error(Error::Cancelled, QString());
    // The request is a real one that has already finished, but the job id is unknown. The uploader
    // must therefore go by the id, and neither finish nor queue the request again.
    u->checksum_reported(a, stray);
    QVERIFY(log.contains(QStringLiteral("Invalid checksum return [987654]")));
    QTest::qWait(100);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(u->checksumming_size() + u->checksum_wait_size() + u->upload_wait_size(), 0);
    QCOMPARE(u->observed_count(), 0);
}

void TestUploader::silentChecksumJobGivesUpItsSlot()
{
    yclock::ScopedClock clock(100.0);
    // Declared before the uploader because the read callback holds it by reference.
    QSemaphore release;
    m_fs->addRule(testsupport::onceWhenRead(QStringLiteral("stuck.bin"), 0, [&release](const QString &) {
        // The limit of 4 s is real time. It outlasts the 3 s allowed below for freeing the slot,
        // yet lets the reader go on if the test fails before it releases the semaphore.
        release.tryAcquire(1, 4000);
    }));

    auto u = make();
    u->initialize();
    QSignalSpy finished(u.get(), &uploader::finished);
    CapturedLog log;
    auto stuck = request(QStringLiteral("stuck.bin"), "ssss");
    u->start(stuck);
    // Seeing the slot taken first gives the later wait for 0 its meaning: it was freed, not still
    // unused.
    QTRY_COMPARE(u->checksumming_size(), 1);
    // Two minutes without a word (1.2 s here): the slot is freed and the
    // request fails with a time-out, which the delay handler retries.
    QTRY_COMPARE_WITH_TIMEOUT(u->checksumming_size(), 0, 3000);
    QVERIFY(log.contains(QStringLiteral("giving up its slot")));
    QCOMPARE(finished.count(), 0);
    // This lets the first job finish its read and report late. The rule acts once, so the retry is
    // not held up by it.
    release.release();
    // The retry checksums the file; the stray report of the first job is dropped.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    const auto done = finished.at(0).at(0).value<std::shared_ptr<uploadrequest>>();
    QCOMPARE(done->id, stuck->id);
    QCOMPARE(done->attempts, 1);
    QCOMPARE(done->checksum(), QString::fromLatin1(QCryptographicHash::hash("ssss", QCryptographicHash::Md5).toHex()));
    QTest::qWait(100);
    QCOMPARE(finished.count(), 1);
}

QTEST_GUILESS_MAIN(TestUploader)
#include "tst_uploader.moc"
