// The sync manager against the service emulator, through the real upload
// engine, the real push client and the real sync store: start and its
// refusals, the reconciliation chosen when the subscription is confirmed,
// uploads that bring rows in step, failures that become blocks, the
// reaction to failed reconciliations, and stops while events run.

#include "downloadwiring.h"
#include "syncfixture.h"

#include "blockindex.h"
#include "capturedlog.h"
#include "clock.h"
#include "emulator.h"
#include "filefixtures.h"
#include "folderentry.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "uploadobserver.h"
#include "yconfirmstateevent.h"
#include "ynote.h"
#include "ynoteconnection.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"
#include "yuploadevent.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

using namespace YSync;
using namespace syncfixture;
using testsupport::writeFile;

namespace {

} // namespace

class TestSyncManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startRefusals_data();
    void startRefusals();
    void secondStartIsRefused();
    void subscriptionChoosesTheReconciliation();
    void uploadsBringRowsInStep();
    void pathsThroughTheRootsRealLocation();
    void damagedDatabaseIsRebuiltDeletingNothing();
    void aFloodOfPushedChangesStaysBounded();
    void failuresBecomeBlocks_data();
    void failuresBecomeBlocks();
    void failedReconciliations_data();
    void failedReconciliations();
    void stopDuringTheListingEndsAtOnce();
    void stopDuringUploadLeavesNoEventInUse();
    void fileEditedDuringItsUploadGoesUpAgain();
    void newTokenAfterAuthenticationFailureReconciles();

private:
    // Starts a manager on the folder and waits until the first reconciliation has run.
    // made: the folder is made already.
    bool startAndSettle(SyncFolder &folder, bool linked = false, bool made = false);
    bool waitIdle(int ms = 60000);
    YSyncFile row(const QString &localPath) const;

    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
};

void TestSyncManager::init()
{
    reconciliationLog().clear();
    g_emulator->clearFaults();
    QVERIFY(clearSyncArea());
    g_emulator->push()->setFaults(yemu::PushFaults());
}

void TestSyncManager::cleanup()
{
    QVERIFY(stopWired(m_manager, m_downloads));
    g_emulator->clearFaults();
}

bool TestSyncManager::waitIdle(int ms)
{
    return waitQueueIdle(m_manager.get(), ms);
}

YSyncFile TestSyncManager::row(const QString &localPath) const
{
    return m_manager->context()->database()->getFileByLocalPath(localPath);
}

bool TestSyncManager::startAndSettle(SyncFolder &folder, bool linked, bool made)
{
    if (!made && !folder.make(true, linked))
        return false;
    m_manager = makeWiredManager(m_downloads);
    const Error err = m_manager->start(folder.settings);
    if (err.isError()) {
        qWarning("start: %s", qPrintable(err.message()));
        return false;
    }
    if (!QTest::qWaitFor([] { return !reconciliationLog().isEmpty(); }, 30000))
        return false;
    // The push subscription's confirmation may come after the first
    // reconciliation has left the queue idle, and may queue work of its own.
    return QTest::qWaitFor([this] { return !m_manager->confirmedUuid().isNull(); }, 30000) && waitIdle();
}

void TestSyncManager::startRefusals_data()
{
    QTest::addColumn<QString>("missing");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("application data") << "appdata" << int(Error::DoesNotExist)
                                      << "The application data directory does not exist. Sync cannot start";
    // A sync root that is missing is waited for (the facade's wrapper does).
    QTest::newRow("sync root") << "Yelvocloud" << int(Error::UnavailableMountpoint) << "The sync folder %1 is missing";
    QTest::newRow("root folder row") << "" << int(Error::DatabaseError) << "Missing root folder in cache. Cannot start";
}

void TestSyncManager::startRefusals()
{
    QFETCH(QString, missing);
    QFETCH(int, code);
    QFETCH(QString, text);
    SyncFolder folder;
    QVERIFY(folder.make(false));
    if (!missing.isEmpty())
        QVERIFY(QDir(folder.dir.filePath(missing)).removeRecursively());
    m_manager = makeWiredManager(m_downloads);
    const Error err = m_manager->start(folder.settings);
    QCOMPARE(err.code(), code);
    QCOMPARE(err.text, text.contains(QLatin1String("%1")) ? text.arg(folder.root) : text);
    QVERIFY(!m_manager->queue());
    // Nothing listens: a confirmed subscription queues nothing.
    g_emulator->push()->dropConnections(QStringLiteral("alice"));
    QTest::qWait(300);
    QVERIFY(reconciliationLog().isEmpty());
    if (missing.isEmpty()) {
        bool done = false;
        QCOMPARE(m_manager->stop([&] { done = true; }).code(), 0);
        QVERIFY(done);
    }
}

void TestSyncManager::secondStartIsRefused()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const auto context = m_manager->context();
    QCOMPARE(m_manager->start(folder.settings).code(), int(Error::AlreadyStarted));
    QCOMPARE(m_manager->context(), context);
    QCOMPARE(publishedContext(), context);
}

void TestSyncManager::subscriptionChoosesTheReconciliation()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    // A fresh start knows no confirmed change: the full reconciliation, whose
    // success confirms the subscription's change id.
    const YUuid first = g_emulator->push()->lastEvent(QStringLiteral("alice"));
    QCOMPARE(reconciliationLog().size(), 1);
    QCOMPARE(reconciliationLog().at(0).type, int(ConfirmStateEventType));
    QCOMPARE(reconciliationLog().at(0).uuid, first);
    QCOMPARE(m_manager->confirmedUuid(), first);

    // The same change id again: only the local state is checked.
    g_emulator->push()->dropConnections(QStringLiteral("alice"));
    QTRY_COMPARE_WITH_TIMEOUT(reconciliationLog().size(), 2, 30000);
    QCOMPARE(reconciliationLog().at(1).type, int(ConfirmLocalStateEventType));
    QCOMPARE(reconciliationLog().at(1).uuid, first);
    QVERIFY(waitIdle());

    // Another device changed the account while this client was offline (its
    // push connection down, so the change was never pushed to it): the full
    // one again.
    QTRY_COMPARE_WITH_TIMEOUT(reconciliationLog().size() >= 2, true, 5000);
    yemu::PushFaults offline;
    offline.refuse = true;
    g_emulator->push()->setFaults(offline);
    g_emulator->push()->dropConnections(QStringLiteral("alice"));
    yemu::DeviceChange change;
    change.user = QStringLiteral("alice");
    change.device = QStringLiteral("Phone");
    change.op = QStringLiteral("mkdir");
    change.path = QStringLiteral("FromPhone");
    QString why;
    QVERIFY2(g_emulator->changeAsDevice(change, &why), qPrintable(why));
    QTRY_VERIFY(g_emulator->push()->lastEvent(QStringLiteral("alice")) != first);
    const YUuid second = g_emulator->push()->lastEvent(QStringLiteral("alice"));
    g_emulator->push()->setFaults(yemu::PushFaults());
    QTRY_VERIFY_WITH_TIMEOUT(reconciliationLog().size() >= 3 && reconciliationLog().last().uuid == second, 30000);
    QCOMPARE(reconciliationLog().last().type, int(ConfirmStateEventType));
    QVERIFY(waitIdle());
    QCOMPARE(m_manager->confirmedUuid(), second);
}

void TestSyncManager::uploadsBringRowsInStep()
{
    // The files are there before the sync starts: the first reconciliation
    // uploads them.
    SyncFolder folder;
    QVERIFY(folder.make());
    QMap<QString, QByteArray> files;
    files.insert(QStringLiteral("a.txt"), content(1500, 1));
    files.insert(QStringLiteral("docs/b.bin"), content(64 * 1024, 2));
    files.insert(QStringLiteral("docs/deeper/c.bin"), content(20000, 3));
    files.insert(QStringLiteral("empty.txt"), QByteArray());
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(QDir().mkpath(QFileInfo(folder.path(it.key())).absolutePath()));
        QVERIFY(writeFile(folder.path(it.key()), it.value()));
    }
    QVERIFY(startAndSettle(folder, false, true));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QCOMPARE(serviceMd5(it.key()), md5(it.value()));
        const YSyncFile r = row(folder.path(it.key()));
        QCOMPARE(r.state(), int(YSyncFile::UpdatedFileState));
        QCOMPARE(r.revision(), 11);
        QCOMPARE(r.checksum(), md5(it.value()));
        QCOMPARE(r.localSize(), qint64(it.value().size()));
        QCOMPARE(r.remoteSize(), qint64(it.value().size()));
        QVERIFY(r.folderId() > 0 || !it.key().contains(QLatin1Char('/')));
    }
    QVERIFY(!BlockIndex::hasBlocks());
    QCOMPARE(m_manager->pathState(folder.path(QStringLiteral("a.txt"))), 1);

    // New files the watcher lets pass, sent by an upload event of our own.
    QMap<QString, QByteArray> fresh;
    fresh.insert(QStringLiteral("docs/fresh1.bin"), content(30000, 4));
    fresh.insert(QStringLiteral("fresh2.txt"), content(700, 5));
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        m_manager->context()->ignoreList()->addBusyPath(folder.path(it.key()), BusyLocalWrite);
        QVERIFY(writeFile(folder.path(it.key()), it.value()));
    }
    QTest::qWait(1500);
    QVERIFY(waitIdle());
    auto *event = new YUploadEvent(folder.path(QStringLiteral("fresh2.txt")), false);
    const int firstId = YUploadEvent::nextUploadId() + 1;
    // Added together, as a reconciliation adds them (their rows in one
    // transaction); a folder and a file already held are refused.
    QStringList paths;
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it)
        paths << folder.path(it.key());
    paths << folder.path(QStringLiteral("docs"));
    QCOMPARE(event->addPaths(paths), fresh.size() - 1);
    QCOMPARE(event->fileCount(), fresh.size());
    QVERIFY(!event->addPath(folder.path(QStringLiteral("docs"))));
    QVERIFY(!event->addPath(folder.path(QStringLiteral("fresh2.txt"))));
    QVERIFY(firstId < 2147483647);
    // New files have rows in state Uploading before anything is sent.
    QCOMPARE(row(folder.path(QStringLiteral("docs/fresh1.bin"))).state(), int(YSyncFile::UploadingFileState));
    QCOMPARE(row(folder.path(QStringLiteral("docs/fresh1.bin"))).remotePath(), RemoteRoot + QStringLiteral("/docs/fresh1.bin"));
    m_manager->queue()->addEvent(event);
    QVERIFY(waitIdle());
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        QCOMPARE(serviceMd5(it.key()), md5(it.value()));
        QCOMPARE(row(folder.path(it.key())).state(), int(YSyncFile::UpdatedFileState));
    }

    // Unchanged files in step are not sent again; a forced one is.
    auto *again = new YUploadEvent(folder.path(QStringLiteral("a.txt")), false);
    QCOMPARE(again->fileCount(), 0);
    delete again;
    g_emulator->clearRequests();
    m_manager->reupload_please({qMakePair(QStringLiteral("a.txt"), folder.path(QStringLiteral("a.txt")))});
    QVERIFY(waitIdle());
    int allocations = 0;
    for (const auto &r : g_emulator->requests())
        allocations += r.endpoint == QLatin1String("allocate") ? 1 : 0;
    QCOMPARE(allocations, 1);
}

void TestSyncManager::pathsThroughTheRootsRealLocation()
{
    // The sync root is a link; the file comes spelled through the real
    // folder and with a trailing "/": the event still completes, with the
    // row under the configured spelling.
    SyncFolder folder;
    QVERIFY(startAndSettle(folder, true));
    const QString real = folder.dir.filePath(QStringLiteral("real/linked.txt"));
    QVERIFY(writeFile(real, content(5000, 11)));
    m_manager->queue()->addEvent(new YUploadEvent(real + QLatin1Char('/'), false));
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("linked.txt")), md5(content(5000, 11)));
    QCOMPARE(row(folder.path(QStringLiteral("linked.txt"))).state(), int(YSyncFile::UpdatedFileState));
}

void TestSyncManager::damagedDatabaseIsRebuiltDeletingNothing()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 40; ++i)
        files.insert(QStringLiteral("docs/file-%1.txt").arg(i), content(700 + i, 60 + i));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(QDir().mkpath(QFileInfo(folder.path(it.key())).absolutePath()));
        QVERIFY(writeFile(folder.path(it.key()), it.value()));
    }
    QVERIFY(startAndSettle(folder, false, true));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(serviceMd5(it.key()), md5(it.value()));
    bool stopped = false;
    m_manager->stop([&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
    m_manager.reset();

    // A page of the file table is damaged; the schema's page is intact.
    const QString dbPath = folder.settings->databasepath;
    qint64 at = 0;
    int pageSize = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(dbPath);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("PRAGMA page_size")) && q.next());
        pageSize = q.value(0).toInt();
        QVERIFY(q.exec(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'ywt_files'")) && q.next());
        at = qint64(q.value(0).toInt() - 1) * pageSize;
        QVERIFY(at > 0);
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    {
        QFile file(dbPath);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(at + 8));
        QVERIFY(file.write(QByteArray(pageSize - 8, char(0x5a))) == pageSize - 8);
    }
    // Meanwhile a file is new here.
    const QByteArray local = content(900, 98);
    QVERIFY(writeFile(folder.path(QStringLiteral("new here.txt")), local));

    // The engine starts on a new store, the damaged file beside it, and the
    // full reconciliation finds every file again: nothing is deleted on
    // either side, the new file goes up, and every file has its row.
    reconciliationLog().clear();
    CapturedLog log;
    QVERIFY(startAndSettle(folder, false, true));
    files.insert(QStringLiteral("new here.txt"), local);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QCOMPARE(serviceMd5(it.key()), md5(it.value()));
        QFile f(folder.path(it.key()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), it.value());
        QCOMPARE(row(folder.path(it.key())).state(), int(YSyncFile::UpdatedFileState));
    }
    QCOMPARE(reconciliationLog().at(0).type, int(ConfirmStateEventType));
    QVERIFY(log.contains(QStringLiteral("The sync database ") + dbPath + QStringLiteral(" is damaged (")));
    QCOMPARE(QDir(QFileInfo(dbPath).path()).entryList({QStringLiteral("sync.db.damaged-*")}, QDir::Files).size(), 1);
}

void TestSyncManager::aFloodOfPushedChangesStaysBounded()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    // Far more deletions than the bound come from the push connection at
    // once, before the manager has handled any: the manager keeps at most
    // the bound of them, waiting or queued, drops the rest and queues one
    // full reconciliation for them.
    const auto connection = YNote::current_connection();
    QVERIFY(connection);
    const int flood = 3 * YSyncManager::MaxWaitingPushes;
    for (int i = 0; i < flood; ++i) {
        const QJsonObject event{
            {QStringLiteral("T"), QStringLiteral("PATH")},
            {QStringLiteral("ST"), QStringLiteral("DELETE")},
            {QStringLiteral("TS"), QString::number(QDateTime::currentMSecsSinceEpoch())},
            {QStringLiteral("U"), QStringLiteral("alice")},
            {QStringLiteral("A"), QStringLiteral("alice")},
            {QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {QStringLiteral("D"), QJsonObject{{QStringLiteral("FROM"), RemoteRoot + QStringLiteral("/gone/%1.txt").arg(i)},
                                              {QStringLiteral("actorDevice"), QStringLiteral("Phone")}}}};
        emit connection->new_event(std::make_shared<YNote::YNotification>(
            QJsonDocument(QJsonObject{{QStringLiteral("EVENT"), event}}).toJson()));
    }
    CapturedLog log;
    int most = 0;
    QTimer sample;
    connect(&sample, &QTimer::timeout, this, [&] { most = qMax(most, m_manager->queue()->waitingCount()); });
    sample.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("More changes came than wait to be handled")), 30000);
    // The full reconciliation that stands for the dropped ones runs first.
    QTRY_VERIFY_WITH_TIMEOUT(reconciliationLog().size() >= 2, 30000);
    QCOMPARE(reconciliationLog().last().type, int(ConfirmStateEventType));
    sample.stop();
    QVERIFY2(most <= YSyncManager::MaxWaitingPushes, qPrintable(QString::number(most)));
    QVERIFY(m_manager->queue()->waitingCount() <= YSyncManager::MaxWaitingPushes);
}

void TestSyncManager::failuresBecomeBlocks_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("blockType");
    QTest::newRow("account full") << 507 << int(Block::BlockedUploadCapacity);
    QTest::newRow("refused path") << 400 << int(Block::BlockedUploadFile);
}

void TestSyncManager::failuresBecomeBlocks()
{
    QFETCH(int, status);
    QFETCH(int, blockType);
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    writeFile(folder.path(QStringLiteral("fails.bin")), content(3000, status));
    writeFile(folder.path(QStringLiteral("goes.bin")), content(3000, status + 1));
    writeFile(folder.path(QStringLiteral("gone.bin")), content(3000, status + 2));
    yemu::Fault fault = yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), status);
    g_emulator->addFault(fault);
    auto *event = new YUploadEvent(folder.path(QStringLiteral("fails.bin")), false);
    event->addPath(folder.path(QStringLiteral("gone.bin")));
    QFile::remove(folder.path(QStringLiteral("gone.bin")));
    m_manager->queue()->addEvent(event);
    QVERIFY(waitIdle());
    g_emulator->clearFaults();

    QCOMPARE(BlockIndex::blockTypeAt(folder.path(QStringLiteral("fails.bin"))), blockType);
    // A file that is gone leaves no block and no row.
    QCOMPARE(BlockIndex::blockTypeAt(folder.path(QStringLiteral("gone.bin"))), 0);
    QVERIFY(!row(folder.path(QStringLiteral("gone.bin"))).isValid());
    QCOMPARE(row(folder.path(QStringLiteral("fails.bin"))).state(), int(YSyncFile::UploadingFileState));
    QCOMPARE(m_manager->pathState(folder.path(QStringLiteral("fails.bin"))), 2);
    // A failed upload queues nothing: the block is the retry.
    QCOMPARE(reconciliationLog().size(), 1);

    // The queue goes on with the next event.
    m_manager->queue()->addEvent(new YUploadEvent(folder.path(QStringLiteral("goes.bin")), false));
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("goes.bin")), md5(content(3000, status + 1)));
}

void TestSyncManager::failedReconciliations_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("failedConfirms");
    QTest::newRow("share list refused") << int(yemu::Fault::Status) << "/action/listFolderShares$" << 1;
    QTest::newRow("share list connection lost") << int(yemu::Fault::DropConnection) << "/action/listFolderShares$" << 1;
    // A listing that does not add up counts as a failure.
    QTest::newRow("listing counts") << int(yemu::Fault::Rewrite) << "/Yelvo/Sync$" << 1;
}

void TestSyncManager::failedReconciliations()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(int, failedConfirms);
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    yemu::Fault fault;
    fault.kind = yemu::Fault::Kind(kind);
    fault.pathPattern = path;
    fault.find = QStringLiteral("<files>0</files>");
    fault.replace = QStringLiteral("<files>1</files>");
    g_emulator->addFault(fault);
    m_manager->shouldConfirm(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->restartPending(), 30000);
    QCOMPARE(m_manager->failedConfirms(), failedConfirms);
    const int before = reconciliationLog().size();
    // The pause ends with exactly one new full reconciliation.
    g_emulator->clearFaults();
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->restartPending(), 30000);
    QVERIFY(waitIdle());
    QCOMPARE(reconciliationLog().size(), before + 1);
    QCOMPARE(reconciliationLog().last().type, int(ConfirmStateEventType));
    QCOMPARE(m_manager->failedConfirms(), 0);

    // A local reconciliation that finds the disk apart from the database
    // (a file whose change the watcher was told to let pass) fails, and is
    // followed by one full one for its id, which uploads the file.
    const QString unseen = folder.path(QStringLiteral("unseen.txt"));
    m_manager->context()->ignoreList()->addBusyPath(unseen, BusyLocalWrite);
    QVERIFY(writeFile(unseen, "not seen by the watcher"));
    QTest::qWait(1500);
    QVERIFY(waitIdle());
    const YUuid id = m_manager->confirmedUuid();
    m_manager->queue()->addEvent(new YConfirmLocalStateEvent(id));
    QVERIFY(waitIdle());
    QCOMPARE(reconciliationLog().size(), before + 3);
    QCOMPARE(reconciliationLog().at(before + 1).type, int(ConfirmLocalStateEventType));
    QCOMPARE(reconciliationLog().last().type, int(ConfirmStateEventType));
    QCOMPARE(reconciliationLog().last().uuid, id);
    QCOMPARE(serviceMd5(QStringLiteral("unseen.txt")), md5("not seen by the watcher"));
}

void TestSyncManager::stopDuringTheListingEndsAtOnce()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    QVERIFY(writeFile(folder.path(QStringLiteral("kept.txt")), "kept"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("kept.txt")), md5("kept"), 60000);
    QVERIFY(waitIdle());
    // The listing is held at the service; the stop cancels it and the
    // reconciliation ends with the stop, having started nothing.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("/Yelvo/Sync$");
    slow.delayMs = 20000;
    g_emulator->addFault(slow);
    QVERIFY(asDevice(QStringLiteral("rm"), QStringLiteral("kept.txt")));
    auto *confirm = new YConfirmStateEvent(m_manager->confirmedUuid());
    QPointer<YConfirmStateEvent> watched(confirm);
    m_manager->queue()->addEvent(confirm);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->current() == confirm, 30000);
    QTest::qWait(300);
    int done = 0;
    QCOMPARE(m_manager->stop([&] { ++done; }).code(), 0);
    QCOMPARE(done, 1);
    QVERIFY(m_manager->isStopped());
    QTRY_VERIFY(!watched);
    g_emulator->releaseStalled();
    g_emulator->clearFaults();
    QTest::qWait(300);
    // The file the service no longer lists is still on disk.
    QVERIFY(QFileInfo::exists(folder.path(QStringLiteral("kept.txt"))));
    // The context is emptied and no longer published; the state file was written.
    QVERIFY(!m_manager->context()->database());
    QVERIFY(!publishedContext());
    QVERIFY(QFile::exists(folder.settings->stateFilePath()));
    QCOMPARE(m_manager->start(folder.settings).code(), int(Error::AlreadyStarted));
    // Unsubscribed: a new subscription reaches no stopped manager.
    const int made = reconciliationLog().size();
    g_emulator->push()->dropConnections(QStringLiteral("alice"));
    QTest::qWait(500);
    QCOMPARE(reconciliationLog().size(), made);
}

void TestSyncManager::stopDuringUploadLeavesNoEventInUse()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    for (int i = 0; i < 20; ++i)
        writeFile(folder.path(QStringLiteral("s%1.bin").arg(i)), content(40000, 100 + i));
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/files/v1/upload/");
    slow.delayMs = 400;
    g_emulator->addFault(slow);
    g_emulator->clearRequests();
    auto *event = new YUploadEvent(folder.path(QStringLiteral("s0.bin")), false);
    for (int i = 1; i < 20; ++i)
        event->addPath(folder.path(QStringLiteral("s%1.bin").arg(i)));
    QPointer<YUploadEvent> watched(event);
    m_manager->queue()->addEvent(event);
    QTRY_VERIFY_WITH_TIMEOUT(!g_emulator->requests().isEmpty(), 30000);

    int done = 0;
    QCOMPARE(m_manager->stop([&] { ++done; }).code(), 0);
    // The aborted event cancels its transfers and ends after the call that
    // aborted it; the stop ends with it, once, and the results that still
    // come back reach nothing.
    QTRY_COMPARE_WITH_TIMEOUT(done, 1, 30000);
    QVERIFY(m_manager->isStopped());
    QTRY_VERIFY(!watched);
    QTest::qWait(1500);
    QCOMPARE(done, 1);
    g_emulator->clearFaults();
}

void TestSyncManager::fileEditedDuringItsUploadGoesUpAgain()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    const QString path = folder.path(QStringLiteral("edited.txt"));
    const QByteArray before = content(8000, 7);
    QByteArray after = before;
    after[100] = char(after[100] ^ 0x55);
    writeFile(path, before);

    // The data request waits at the service while the user saves the file
    // again, with the same size, within the same second.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/files/v1/upload/");
    slow.delayMs = 1500;
    slow.times = 1;
    g_emulator->addFault(slow);
    bool sending = false;
    QHash<upload_id_t, QString> paths;
    auto watch = yupl::observer::create();
    watch->on_added([&](upload_id_t id, QString p, yupl::Action, qint64) { paths.insert(id, p); });
    watch->on_updated([&](upload_id_t id, yupl::Action a, qint64, qint64) {
        if (a == yupl::Uploading && paths.value(id) == path)
            sending = true;
    });
    m_manager->queue()->addEvent(new YUploadEvent(path, false));
    QTRY_VERIFY_WITH_TIMEOUT(sending, 30000);
    QTest::qWait(300);
    writeFile(path, after);

    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("edited.txt")), md5(after));
    const YSyncFile r = row(path);
    QCOMPARE(r.state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(r.checksum(), md5(after));
    QCOMPARE(r.modified(), QFileInfo(path).lastModified().toSecsSinceEpoch());
}

void TestSyncManager::newTokenAfterAuthenticationFailureReconciles()
{
    SyncFolder folder;
    QVERIFY(startAndSettle(folder));
    writeFile(folder.path(QStringLiteral("auth.bin")), content(2000, 9));
    g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 401));
    m_manager->queue()->addEvent(new YUploadEvent(folder.path(QStringLiteral("auth.bin")), false));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->authenticationFailed(), 60000);
    g_emulator->clearFaults();
    QCOMPARE(BlockIndex::blockTypeAt(folder.path(QStringLiteral("auth.bin"))), 0);
    const int before = reconciliationLog().size();

    // The sign-in library stores a new token: the manager takes changes
    // again and looks for what it dropped meanwhile.
    auto signIn = yauth::current_manager();
    QVERIFY(signIn);
    const QJsonObject token{{QStringLiteral("access_token"), g_emulator->createAccessToken(QStringLiteral("alice"))},
                            {QStringLiteral("refresh_token"), QStringLiteral("refresh")},
                            {QStringLiteral("id_token"), QStringLiteral("id")},
                            {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                            {QStringLiteral("expires_in"), 10LL * 365 * 86400}};
    auto fresh = std::make_shared<yauth::token>(QJsonDocument(token).toJson(QJsonDocument::Compact));
    QMetaObject::invokeMethod(signIn.get(), "token_complete", Qt::QueuedConnection,
                              Q_ARG(std::shared_ptr<yauth::token>, fresh),
                              Q_ARG(std::shared_ptr<yauth::error>, std::make_shared<yauth::error>()));
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->authenticationFailed(), 30000);
    QVERIFY(waitIdle());
    // One full reconciliation for the new token, which uploads the file. The
    // watcher's report of the file may land while it runs: that change is
    // then dropped and a local reconciliation follows, which is no second
    // full one.
    const QList<QueuedReconciliation> after = reconciliationLog().mid(before);
    int full = 0;
    for (const QueuedReconciliation &r : after) {
        if (r.type == int(ConfirmStateEventType))
            ++full;
        else
            QCOMPARE(r.type, int(ConfirmLocalStateEventType));
    }
    QCOMPARE(full, 1);
    QCOMPARE(after.first().type, int(ConfirmStateEventType));
    QCOMPARE(serviceMd5(QStringLiteral("auth.bin")), md5(content(2000, 9)));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-sync-test"), [&] {
        TestSyncManager test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_syncmanager.moc"
