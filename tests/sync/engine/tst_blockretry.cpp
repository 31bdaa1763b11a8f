// Blocked uploads against the service emulator: a file the service refuses
// becomes a block, the block index retries it on its tick through the sync
// manager and the real upload engine, waits longer after each failure, and
// the file arrives once the service takes it.

#include "downloadwiring.h"
#include "syncfixture.h"

#include "blockindex.h"
#include "clock.h"
#include "emulator.h"
#include "filefixtures.h"
#include "yconfirmstateevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"
#include "yuploadevent.h"

#include <QtTest>

using namespace YSync;
using namespace syncfixture;
using testsupport::writeFile;

class TestBlockRetry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void blockedUploadIsRetriedOnSchedule();
    void blockedDownloadLearnsTheServicesFile_data();
    void blockedDownloadLearnsTheServicesFile();
    void blockedDownloadOfAFileTheServiceNoLongerHasIsDropped();

private:
    bool startAndSettle(SyncFolder &folder);
    bool waitIdle(int ms = 60000);
    int allocations() const;
    int storedAttempts(const QString &path) const;

    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
};

void TestBlockRetry::init()
{
    reconciliationLog().clear();
    g_emulator->clearFaults();
    // What an earlier test left in the sync area would come down at start.
    QVERIFY(clearSyncArea());
    g_emulator->push()->setFaults(yemu::PushFaults());
}

void TestBlockRetry::cleanup()
{
    QVERIFY(stopWired(m_manager, m_downloads));
    g_emulator->clearFaults();
}

bool TestBlockRetry::waitIdle(int ms)
{
    return waitQueueIdle(m_manager.get(), ms);
}

bool TestBlockRetry::startAndSettle(SyncFolder &folder)
{
    if (!folder.make())
        return false;
    m_manager = makeWiredManager(m_downloads);
    const Error err = m_manager->start(folder.settings);
    if (err.isError()) {
        qWarning("start: %s", qPrintable(err.message()));
        return false;
    }
    if (!QTest::qWaitFor([] { return !reconciliationLog().isEmpty(); }, 30000))
        return false;
    return waitIdle();
}

int TestBlockRetry::allocations() const
{
    int count = 0;
    for (const auto &r : g_emulator->requests())
        count += r.path == QLatin1String("/files/v1/allocate") ? 1 : 0;
    return count;
}

int TestBlockRetry::storedAttempts(const QString &path) const
{
    QList<Block> rows;
    m_manager->context()->database()->getBlocks(&rows);
    for (const Block &b : rows) {
        if (b.path() == path)
            return b.attempts();
    }
    return -1;
}

void TestBlockRetry::blockedUploadIsRetriedOnSchedule()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QString path = folder.path(QStringLiteral("retry.bin"));
    const QByteArray bytes = content(7000, 43);
    g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 400));
    QVERIFY(writeFile(path, bytes));
    m_manager->queue()->addEvent(new YUploadEvent(path, false));
    QVERIFY(waitIdle());
    QCOMPARE(BlockIndex::blockTypeAt(path), int(Block::BlockedUploadFile));
    QVERIFY(BlockIndex::isTimerActive());
    g_emulator->clearRequests();

    // The tick hands the block to a retry upload, which the service refuses
    // again: the block stays with its attempt stored, and the next retry
    // waits a minute per average attempt.
    QTRY_VERIFY_WITH_TIMEOUT(storedAttempts(path) >= 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(allocations() >= 1, 10000);
    QCOMPARE(BlockIndex::blockTypeAt(path), int(Block::BlockedUploadFile));
    QVERIFY(BlockIndex::backoffMs() >= BlockIndex::BackoffUnitMs);
    QCOMPARE(serviceMd5(QStringLiteral("retry.bin")), QString());

    // The service takes files again: a later retry brings the file up and
    // drops the block and its row.
    g_emulator->clearFaults();
    QTRY_VERIFY_WITH_TIMEOUT(!BlockIndex::hasBlocks(), 120000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("retry.bin")), md5(bytes));
    QCOMPARE(storedAttempts(path), -1);
    const YSyncFile row = m_manager->context()->database()->getFileByLocalPath(path);
    QCOMPARE(row.state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(row.checksum(), md5(bytes));
    QVERIFY(!BlockIndex::isTimerActive());
}

void TestBlockRetry::blockedDownloadLearnsTheServicesFile_data()
{
    // Whether the file the row names lies on the disk.
    QTest::addColumn<bool>("onDisk");
    QTest::newRow("row of a file on the disk") << true;
    QTest::newRow("row of a file not on the disk") << false;
}

void TestBlockRetry::blockedDownloadLearnsTheServicesFile()
{
    QFETCH(bool, onDisk);
    // The file is on the service (sent by this client); its row is stale.
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QString path = folder.path(QStringLiteral("fetch.bin"));
    const QByteArray bytes = content(4000, 44);
    // Sent on the watcher's report, so that no late report of the write
    // comes after the row is made stale below (as a change made here, it
    // would end the block).
    QVERIFY(writeFile(path, bytes));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("fetch.bin")), md5(bytes), 30000);
    QVERIFY(waitIdle());
    const auto db = m_manager->context()->database();
    YSyncFile row = db->getFileByLocalPath(path);
    QVERIFY(row.isValid());
    const QString stale = QStringLiteral("00000000000000000000000000000000");
    row.setChecksum(stale);
    row.setRemoteSize(1);
    row.setRevision(0);
    // A row whose file is not here names the version a download is to bring.
    const QString local = onDisk ? path : folder.path(QStringLiteral("elsewhere.bin"));
    row.setLocalPath(local);
    row.setState(YSyncFile::BlockedFileState);
    QVERIFY(db->updateFile(row));

    // A blocked download asks the service for the file: the block's record
    // takes the service's revision, and so does the row of a file not on
    // the disk; the row of a file on the disk still describes that file.
    const QString remote = RemoteRoot + QStringLiteral("/fetch.bin");
    auto record = std::make_shared<SyncManagerMessage::SyncFile>();
    record->localPath = local;
    record->remotePath = remote;
    BlockIndex::addBlock(Block(Block::BlockedDownload, remote, record));
    QCOMPARE(BlockIndex::blockTypeAt(remote), int(Block::BlockedDownload));
    QTRY_VERIFY_WITH_TIMEOUT(BlockIndex::blocks().size() == 1 && BlockIndex::blocks().first().file()
                                 && BlockIndex::blocks().first().file()->checksum == md5(bytes),
                             30000);
    row = db->getFileByLocalPath(local);
    if (onDisk) {
        QCOMPARE(row.checksum(), stale);
        QCOMPARE(row.remoteSize(), qint64(1));
        QCOMPARE(row.revision(), 0);
    } else {
        QCOMPARE(row.checksum(), md5(bytes));
        QCOMPARE(row.remoteSize(), qint64(bytes.size()));
        QCOMPARE(row.localSize(), qint64(bytes.size()));
        QVERIFY(row.revision() >= 1);
    }
    const auto held = BlockIndex::blocks().first().file();
    QVERIFY(held->revision >= 1);
    QCOMPARE(held->localPath, local);
    QCOMPARE(held->remotePath, remote);
    QCOMPARE(held->size, qint64(bytes.size()));

}

void TestBlockRetry::blockedDownloadOfAFileTheServiceNoLongerHasIsDropped()
{
    // Another device moved the folder while the file came down: the download
    // of the old name failed. Its content is in the sync folder under the
    // new name, but the old name must not come back.
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QByteArray bytes = content(3000, 47);
    const QString moved = folder.path(QStringLiteral("New/kept.bin"));
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("New"))));
    QVERIFY(writeFile(moved, bytes));
    m_manager->queue()->addEvent(new YUploadEvent(moved, false));
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("New/kept.bin")), md5(bytes));

    const QString remote = RemoteRoot + QStringLiteral("/Old/kept.bin");
    auto record = std::make_shared<SyncManagerMessage::SyncFile>();
    record->localPath = folder.path(QStringLiteral("Old/kept.bin"));
    record->remotePath = remote;
    record->checksum = md5(bytes);
    record->size = bytes.size();
    record->revision = 1;
    BlockIndex::addBlock(Block(Block::BlockedDownload404, remote, record));
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(remote), 0, 30000);
    // Past a retry's tick: nothing comes back under the old name.
    QTest::qWait(int(yclock::realMs(BlockIndex::TickIntervalMs)) + 2000);
    QVERIFY(waitIdle());
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("Old/kept.bin"))));
    QVERIFY(!QFileInfo::exists(folder.path(QStringLiteral("Old"))));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-blockretry-test"), [&] {
        TestBlockRetry test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_blockretry.moc"
