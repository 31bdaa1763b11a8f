// Blocked uploads against the service emulator: a file the service refuses
// becomes a block, the block index retries it on its tick through the sync
// manager and the real upload engine, waits longer after each failure, and
// the file arrives once the service takes it.

#include "syncfixture.h"

#include "blockindex.h"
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

private:
    bool startAndSettle(SyncFolder &folder);
    bool waitIdle(int ms = 60000);
    int allocations() const;
    int storedAttempts(const QString &path) const;

    std::unique_ptr<YSyncManager> m_manager;
};

void TestBlockRetry::init()
{
    reconciliationLog().clear();
    g_emulator->clearFaults();
    g_emulator->push()->setFaults(yemu::PushFaults());
}

void TestBlockRetry::cleanup()
{
    if (m_manager && m_manager->context() && !m_manager->isStopped()) {
        bool done = false;
        m_manager->stop([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    }
    m_manager.reset();
    g_emulator->clearFaults();
}

bool TestBlockRetry::waitIdle(int ms)
{
    return QTest::qWaitFor(
        [this] { return m_manager->queue() && !m_manager->queue()->isProcessing() && !m_manager->queue()->hasWaitingEvents(); },
        ms);
}

bool TestBlockRetry::startAndSettle(SyncFolder &folder)
{
    if (!folder.make())
        return false;
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-blockretry-test"), [&] {
        TestBlockRetry test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_blockretry.moc"
