// The retry schedule of the block index: which blocks a tick hands out and
// when, the back-off, the retry the user asks for, and the ends of retries.
// Time stands on a test clock moved by hand (it runs a millionth as fast as
// real time); ticks are called directly.

#include "blockindex.h"
#include "clock.h"
#include "drives.h"
#include "filefixtures.h"
#include "syncdata.h"
#include "ysyncdatabase.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using YSync::Block;
using YSync::BlockIndex;

Q_DECLARE_METATYPE(QList<int>)

class TestBlockSchedule : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void backoff_data();
    void backoff();
    void uploadsGoFirstAndFailuresWait();
    void userRetry();
    void vanishedUploadsAndTheTimer();
    void downloadsWithoutRecord();
    void rootMissingWaitsForTheRootsVolume();
    void resumeAndReset();

private:
    QString local(const QString &rest) const { return m_data->local + rest; }
    QString remote(const QString &rest) const { return m_data->remote + rest; }
    // An upload-kind block on a file that exists.
    void addUpload(const QString &rest, int type = Block::BlockedUploadFile, int attempts = 0);
    void addDownload(const QString &rest, bool withRecord = true);
    Block held(const QString &path) const;
    int storedAttempts(const QString &path);

    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<YSync::syncdata> m_data;
    std::shared_ptr<YDao::YSyncDatabase> m_store;
    std::unique_ptr<QSignalSpy> m_uploads;
    std::unique_ptr<QSignalSpy> m_downloads;
};

void TestBlockSchedule::init()
{
    m_clock = std::make_unique<yclock::ScopedClock>(1e-6);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_dir->path() + "/Sync"));
    m_data = std::make_shared<YSync::syncdata>("/alice/Yelvo/Sync", m_dir->path() + "/Sync", "alice",
                                               m_dir->path(), m_dir->path() + "/sync.db");
    m_store = std::make_shared<YDao::YSyncDatabase>(m_data->databasepath, m_data);
    QVERIFY(m_store->isValid());
    QVERIFY(BlockIndex::start(YSync::BlockIndexContext{m_data, m_store, nullptr}));
    m_uploads = std::make_unique<QSignalSpy>(BlockIndex::instance(), &BlockIndex::TryBlockedUpload);
    m_downloads = std::make_unique<QSignalSpy>(BlockIndex::instance(), &BlockIndex::TryBlockedDownload);
}

void TestBlockSchedule::cleanup()
{
    m_uploads.reset();
    m_downloads.reset();
    BlockIndex::destroyInstance();
    if (m_store)
        m_store->close();
    m_store.reset();
    m_clock.reset();
}

void TestBlockSchedule::addUpload(const QString &rest, int type, int attempts)
{
    QVERIFY(QDir().mkpath(QFileInfo(local(rest)).path()));
    QVERIFY(testsupport::writeFile(local(rest), "data"));
    Block block(type, local(rest));
    block.setAttempts(attempts);
    BlockIndex::addBlock(block);
    QCOMPARE(BlockIndex::blockTypeAt(local(rest)), type);
}

void TestBlockSchedule::addDownload(const QString &rest, bool withRecord)
{
    std::shared_ptr<SyncManagerMessage::SyncFile> file;
    if (withRecord) {
        file = std::make_shared<SyncManagerMessage::SyncFile>();
        file->localPath = local(rest);
        file->remotePath = remote(rest);
        file->size = 4;
    }
    BlockIndex::addBlock(Block(Block::BlockedDownload, remote(rest), file));
    QCOMPARE(BlockIndex::blockTypeAt(remote(rest)), int(Block::BlockedDownload));
}

Block TestBlockSchedule::held(const QString &path) const
{
    for (const Block &b : BlockIndex::blocks()) {
        if (b.path() == path)
            return b;
    }
    return Block();
}

int TestBlockSchedule::storedAttempts(const QString &path)
{
    QList<Block> rows;
    m_store->getBlocks(&rows);
    for (const Block &b : rows) {
        if (b.path() == path)
            return b.attempts();
    }
    return -1;
}

void TestBlockSchedule::backoff_data()
{
    QTest::addColumn<QList<int>>("attempts");
    QTest::addColumn<qint64>("wait");
    QTest::newRow("none held") << QList<int>{} << qint64(0);
    QTest::newRow("fresh blocks") << QList<int>{0, 0} << qint64(0);
    QTest::newRow("average rounds down") << QList<int>{0, 1, 3} << qint64(60000);
    QTest::newRow("average of 59") << QList<int>{59} << qint64(59 * 60000);
    QTest::newRow("capped at an hour") << QList<int>{60, 60} << qint64(3600000);
    QTest::newRow("far above the cap") << QList<int>{500} << qint64(3600000);
}

void TestBlockSchedule::backoff()
{
    QFETCH(QList<int>, attempts);
    QFETCH(qint64, wait);
    for (int i = 0; i < attempts.size(); ++i)
        addUpload(QStringLiteral("/f%1.txt").arg(i), Block::BlockedUploadFile, attempts.at(i));
    QCOMPARE(BlockIndex::backoffMs(), wait);

    // Nothing goes out before the wait has passed, and it does once it has.
    m_clock->clock().advance(wait);
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 0);
    if (attempts.isEmpty())
        return;
    m_clock->clock().advance(1);
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    QCOMPARE(m_uploads->first().first().toStringList().size(), attempts.size());
}

void TestBlockSchedule::uploadsGoFirstAndFailuresWait()
{
    addUpload(QStringLiteral("/up.txt"));
    addDownload(QStringLiteral("/down.txt"));
    m_clock->clock().advance(1);

    // Both are due: only the upload goes out.
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    QCOMPARE(m_uploads->first().first().toStringList(), QStringList{local("/up.txt")});
    QCOMPARE(m_downloads->size(), 0);
    QCOMPARE(BlockIndex::uploadsInFlight(), 1);
    QVERIFY(held(local("/up.txt")).isOngoing());
    QCOMPARE(held(local("/up.txt")).attempts(), 1);

    // While it is out, the next tick holds uploads back and sends the download.
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    QCOMPARE(m_downloads->size(), 1);
    const auto files = m_downloads->first().first().value<QList<SyncManagerMessage::SyncFile>>();
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.first().localPath, local("/down.txt"));
    QCOMPARE(BlockIndex::downloadsInFlight(), 1);

    // Both fail: the blocks stay, with their attempts stored, and the
    // average attempt now holds the next batch back for a minute.
    BlockIndex::finishAttempt(local("/up.txt"), false);
    QVERIFY(BlockIndex::releaseBlock(remote("/down.txt"), false));
    QCOMPARE(BlockIndex::uploadsInFlight(), 0);
    QCOMPARE(BlockIndex::downloadsInFlight(), 0);
    QVERIFY(!held(local("/up.txt")).isOngoing());
    QCOMPARE(storedAttempts(local("/up.txt")), 1);
    QCOMPARE(storedAttempts(remote("/down.txt")), 1);
    QCOMPARE(BlockIndex::backoffMs(), qint64(60000));
    m_clock->clock().advance(59000);
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    QCOMPARE(m_downloads->size(), 1);
    m_clock->clock().advance(1001);
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 2);

    // Success drops the blocks; an end for a path without a block changes nothing.
    QSignalSpy removed(BlockIndex::instance(), &BlockIndex::removed);
    BlockIndex::finishAttempt(local("/up.txt"), true);
    QVERIFY(BlockIndex::releaseBlock(remote("/down.txt"), true));
    QVERIFY(!BlockIndex::releaseBlock(remote("/down.txt"), true));
    BlockIndex::finishAttempt(local("/other.txt"), true);
    QCOMPARE(removed.size(), 2);
    QVERIFY(!BlockIndex::hasBlocks());
    QCOMPARE(storedAttempts(local("/up.txt")), -1);
    QVERIFY(!BlockIndex::isTimerActive());
}

void TestBlockSchedule::userRetry()
{
    addUpload(QStringLiteral("/a.txt"));
    addUpload(QStringLiteral("/full.txt"), Block::BlockedUploadCapacity);

    // Too soon after the last upload attempt: nothing.
    m_clock->clock().advance(10000);
    BlockIndex::retryUploadBlocks();
    QCOMPARE(m_uploads->size(), 0);

    // The tick never retries a capacity block; the user's retry does.
    m_clock->clock().advance(1);
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    QCOMPARE(m_uploads->last().first().toStringList(), QStringList{local("/a.txt")});
    m_clock->clock().advance(15000);
    BlockIndex::retryUploadBlocks();
    QCOMPARE(m_uploads->size(), 2);
    // The block whose retry is still out is not handed out again.
    QCOMPARE(m_uploads->last().first().toStringList(), QStringList{local("/full.txt")});
    QCOMPARE(BlockIndex::uploadsInFlight(), 2);

    // With every retry out, asking again hands out nothing.
    m_clock->clock().advance(25000);
    BlockIndex::retryUploadBlocks();
    QCOMPARE(m_uploads->size(), 2);

    // Once one ended, the next request must wait for the spacing again.
    BlockIndex::finishAttempt(local("/a.txt"), false);
    BlockIndex::retryUploadBlocks();
    QCOMPARE(m_uploads->size(), 2);
    m_clock->clock().advance(20001);
    BlockIndex::retryUploadBlocks();
    QCOMPARE(m_uploads->size(), 3);
    QCOMPARE(m_uploads->last().first().toStringList(), QStringList{local("/a.txt")});
}

void TestBlockSchedule::vanishedUploadsAndTheTimer()
{
    addUpload(QStringLiteral("/gone.txt"), Block::BlockedUploadFile, 30);
    QVERIFY(BlockIndex::isTimerActive());
    QSignalSpy removed(BlockIndex::instance(), &BlockIndex::removed);
    QVERIFY(QFile::remove(local("/gone.txt")));
    // Whatever the wait, the block of a file that is gone goes at the next tick.
    BlockIndex::instance()->tick();
    QCOMPARE(removed.size(), 1);
    QCOMPARE(m_uploads->size(), 0);
    QVERIFY(!BlockIndex::hasBlocks());
    QCOMPARE(storedAttempts(local("/gone.txt")), -1);
    QVERIFY(!BlockIndex::isTimerActive());
    addUpload(QStringLiteral("/again.txt"));
    QVERIFY(BlockIndex::isTimerActive());
}

void TestBlockSchedule::downloadsWithoutRecord()
{
    addDownload(QStringLiteral("/norecord.txt"), false);
    m_clock->clock().advance(1);
    BlockIndex::instance()->tick();
    QCOMPARE(m_downloads->size(), 1);
    QVERIFY(m_downloads->first().first().value<QList<SyncManagerMessage::SyncFile>>().isEmpty());
    QCOMPARE(BlockIndex::downloadsInFlight(), 0);
    QVERIFY(!held(remote("/norecord.txt")).isOngoing());
}

void TestBlockSchedule::rootMissingWaitsForTheRootsVolume()
{
    // The root folder is there (as "/" always is), but no longer on the
    // volume it was on when the sync started: its volume is missing.
    const QString root = m_data->local;
    const platform::VolumeId before = platform::volumeIdOf(root);
    QVERIFY(before.valid);
    addUpload(QStringLiteral("/back.txt"), Block::BlockMissingURoot);
    m_clock->clock().advance(1);
    {
        platform::ScopedVolumeIds unmounted([&](const QString &path) {
            platform::VolumeId id = before;
            if (path == root)
                id.device = before.device + 1;
            return id;
        });
        QVERIFY(BlockIndex::syncRootMissing());
        BlockIndex::instance()->tick();
        QCOMPARE(m_uploads->size(), 0);
    }
    // The volume is back: the upload goes out.
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    QCOMPARE(m_uploads->first().first().toStringList(), QStringList{local("/back.txt")});
}

void TestBlockSchedule::resumeAndReset()
{
    addUpload(QStringLiteral("/a.txt"));
    addUpload(QStringLiteral("/vanishing.txt"));
    addDownload(QStringLiteral("/d.txt"));
    m_clock->clock().advance(1);
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    QVERIFY(held(local("/a.txt")).isOngoing());
    BlockIndex::stopTimer();
    QVERIFY(QFile::remove(local("/vanishing.txt")));

    // A new subscription: the tick at once drops what vanished, hands out
    // nothing new (the uploads are out), and then every transfer waits again
    // with fresh clocks and the timer running.
    BlockIndex::resumeAll();
    QCOMPARE(BlockIndex::blockTypeAt(local("/vanishing.txt")), 0);
    QCOMPARE(m_uploads->size(), 1);
    QVERIFY(!held(local("/a.txt")).isOngoing());
    QVERIFY(!held(remote("/d.txt")).isOngoing());
    QCOMPARE(BlockIndex::uploadsInFlight(), 0);
    QCOMPARE(BlockIndex::downloadsInFlight(), 0);
    QVERIFY(BlockIndex::isTimerActive());
    // The clocks started over: nothing is due until time passes.
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 1);
    m_clock->clock().advance(1);
    BlockIndex::instance()->tick();
    QCOMPARE(m_uploads->size(), 2);
}

QTEST_GUILESS_MAIN(TestBlockSchedule)
#include "tst_blockschedule.moc"
