// A file changed both in the sync folder and on the service: the conflicted-
// file event, queued on the running sync manager's queue as the engine
// queues it, against the emulator, with the real download manager wired to
// the manager as the application wires it.

#include "syncfixture.h"

#include "clock.h"
#include "downloadwiring.h"
#include "downloadmanager.h"
#include "emulator.h"
#include "filefixtures.h"
#include "store.h"
#include "trash.h"
#include "yconflictedfileevent.h"
#include "ydownloadevent.h"
#include "ynote.h"
#include "ynoteconnection.h"
#include "ynotification.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncfile.h"
#include "ysyncmanager.h"
#include "yuploadevent.h"
#include "blockindex.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QPointer>
#include <QtTest>

using namespace YSync;
using namespace syncfixture;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

bool asPhone(const QString &op, const QString &path, const QByteArray &content = QByteArray())
{
    yemu::DeviceChange c;
    c.user = QStringLiteral("alice");
    c.device = QStringLiteral("Phone");
    c.op = op;
    c.path = path;
    c.content = content;
    QString why;
    if (!g_emulator->changeAsDevice(c, &why)) {
        qWarning("changeAsDevice %s %s: %s", qPrintable(op), qPrintable(path), qPrintable(why));
        return false;
    }
    return true;
}

// The service's listing entry of a file below the sync area, as the full
// reconciliation hands it to a conflict.
SyncManagerMessage::SyncFile listed(const QString &relative)
{
    SyncManagerMessage::SyncFile f;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(RemoteRoot + QLatin1Char('/') + relative);
        if (!node || node->deleted || !node->current())
            return;
        const yemu::Revision *r = node->current();
        f.checksum = r->md5;
        f.size = r->size;
        f.created = r->created;
        f.modified = r->modified;
        f.revision = r->number;
        f.remotePath = node->path;
    });
    return f;
}

int allocations()
{
    int n = 0;
    for (const auto &r : g_emulator->requests())
        n += r.path == QLatin1String("/files/v1/allocate") ? 1 : 0;
    return n;
}



} // namespace

class TestConflicts : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void realConflictKeepsBothVersions();
    void identicalContentIsNoConflict_data();
    void identicalContentIsNoConflict();
    void failedConflictCopyUploadsNothing();
    void conflictCopyTakesTheNextFreeName();
    void fileLeftAsSyncedTakesTheServicesVersion_data();
    void fileLeftAsSyncedTakesTheServicesVersion();
    void rowOfADownloadKeepsTheLocalEditAtItsName_data();
    void rowOfADownloadKeepsTheLocalEditAtItsName();
    void downloadMadeBeforeTheConflictDoesNotReplaceItsUpload();
    void abortCompletesOnce_data();
    void abortCompletesOnce();
    void localFileWaitsForTheBlockedDownloadOfItsPath();

private:
    // A fresh sync folder in the home folder (the Trash's volume).
    bool makeFolder();
    // Stores a row as an earlier run of the engine left it.
    // Changes the service as the phone before the manager starts: when the
    // process's push connection is up, its pushed change is let pass first,
    // so that it cannot reach the manager about to start.
    bool putBeforeStart(const QString &relative, const QByteArray &content);
    bool storeRow(const QString &relative, const QString &checksum, qint64 size, int state);
    // Stores an Updated row that has the file on disk and the service's
    // version in step, so that the reconciliation at start finds nothing to
    // do: both contents have one size, and the row carries the service's
    // checksum with the disk's size and time. The conflict event queued by
    // the test is then the only one to find that the contents differ.
    bool storeQuietRow(const QString &relative, const QByteArray &service);
    bool start();
    bool waitIdle(int ms = 60000);
    // Queues a conflict event on the running queue and counts its completions.
    YConflictedFileEvent *queueConflict(const QString &relative, bool withServerInfo, bool upperCase = false);
    YSyncFile row(const QString &relative) const;

    std::unique_ptr<SyncFolder> m_folder;
    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
    QStringList m_handedOut;
    // Sees each hand-out to the download manager before it goes there.
    std::function<void(const SyncManagerMessage::SyncFile &)> m_onHandOut;
    int m_completions = 0;
    bool m_succeeded = false;
};

void TestConflicts::init()
{
    g_emulator->clearFaults();
    QVERIFY(clearSyncArea());
    m_handedOut.clear();
    m_onHandOut = nullptr;
    m_completions = 0;
    m_succeeded = false;
}

void TestConflicts::cleanup()
{
    m_onHandOut = nullptr;
    g_emulator->clearFaults();
    g_emulator->releaseStalled();
    QVERIFY(stopWired(m_manager, m_downloads));
    m_folder.reset();
}

bool TestConflicts::makeFolder()
{
    m_folder = std::make_unique<SyncFolder>(QDir::homePath() + QStringLiteral("/conflict-XXXXXX"));
    return m_folder->make() && QDir().mkpath(m_folder->path(QStringLiteral("Docs")));
}

bool TestConflicts::putBeforeStart(const QString &relative, const QByteArray &content)
{
    const auto push = YNote::current_connection();
    const bool connected = push && push->isConnected();
    bool seen = false;
    QMetaObject::Connection watch;
    if (connected) {
        const QString path = RemoteRoot + QLatin1Char('/') + relative;
        watch = connect(push.get(), &YNote::connection::new_event, this,
                        [&seen, path](std::shared_ptr<YNote::YNotification> e) { seen |= e && e->path() == path; });
    }
    const bool ok = asPhone(QStringLiteral("put"), relative, content)
                    && (!connected || QTest::qWaitFor([&seen] { return seen; }, 60000));
    disconnect(watch);
    return ok;
}

bool TestConflicts::storeRow(const QString &relative, const QString &checksum, qint64 size, int state)
{
    YDao::YSyncDatabase db(m_folder->settings->databasepath, m_folder->settings);
    if (!db.isValid())
        return false;
    YSyncFile r = YSyncFile::fromFileInfo(QFileInfo(m_folder->path(relative)));
    r.setRemotePath(RemoteRoot + QLatin1Char('/') + relative);
    r.setChecksum(checksum);
    r.setLocalSize(size);
    r.setRemoteSize(size);
    r.setModified(1600000000);
    r.setCreated(1600000000);
    r.setRevision(1);
    r.setState(state);
    const bool ok = db.insertFile(r);
    db.close();
    return ok;
}

bool TestConflicts::storeQuietRow(const QString &relative, const QByteArray &service)
{
    const QFileInfo disk(m_folder->path(relative));
    if (disk.size() != service.size())
        return false;
    YDao::YSyncDatabase db(m_folder->settings->databasepath, m_folder->settings);
    if (!db.isValid())
        return false;
    YSyncFile r = YSyncFile::fromFileInfo(disk);
    r.setRemotePath(RemoteRoot + QLatin1Char('/') + relative);
    r.setChecksum(md5(service));
    r.setLocalSize(service.size());
    r.setRemoteSize(service.size());
    r.setModified(disk.lastModified().toSecsSinceEpoch());
    r.setCreated(disk.lastModified().toSecsSinceEpoch());
    r.setRevision(listed(relative).revision);
    r.setState(YSyncFile::UpdatedFileState);
    const bool ok = db.insertFile(r);
    db.close();
    return ok;
}

bool TestConflicts::start()
{
    m_downloads = std::make_unique<Downloadmanager>(2, 0, m_folder->dir.filePath(QStringLiteral("dl")));
    m_downloads->start();
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
    YSyncManager *manager = m_manager.get();
    wireDownloads(manager, m_downloads.get(), m_downloads.get(), [this](const SyncManagerMessage::SyncFile &f) {
        m_handedOut << f.localPath;
        if (m_onHandOut)
            m_onHandOut(f);
        return false;
    });
    return startSettled(m_manager.get(), m_folder->settings);
}

bool TestConflicts::waitIdle(int ms)
{
    return waitQueueIdle(m_manager.get(), ms);
}

YConflictedFileEvent *TestConflicts::queueConflict(const QString &relative, bool withServerInfo, bool upperCase)
{
    auto *event = new YConflictedFileEvent(RemoteRoot + QLatin1Char('/') + relative);
    if (withServerInfo) {
        SyncManagerMessage::SyncFile entry = listed(relative);
        if (upperCase)
            entry.checksum = entry.checksum.toUpper();
        event->setServerInfo(entry);
    }
    // Connected before the queue's own connection, so that it runs first.
    connect(event, &YAbstractEvent::eventCompleted, this, [this, event] {
        ++m_completions;
        m_succeeded = event->succeeded();
    });
    m_manager->queue()->addEvent(event);
    return event;
}

YSyncFile TestConflicts::row(const QString &relative) const
{
    return m_manager->context()->database()->getFileByLocalPath(m_folder->path(relative));
}

void TestConflicts::realConflictKeepsBothVersions()
{
    QVERIFY(makeFolder());
    const QByteArray local = content(3000, 1);
    const QByteArray service = content(4500, 2);
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Docs/report.txt")), local));
    QVERIFY(putBeforeStart(QStringLiteral("Docs/report.txt"), service));
    // Both sides have the file and the database has none: the reconciliation
    // at start finds the conflict and runs it.
    QVERIFY(start());
    // On the service at once: its version under the conflict name, ours at the path.
    QCOMPARE(serviceMd5(QStringLiteral("Docs/report(Conflicted).txt")), md5(service));
    QCOMPARE(serviceMd5(QStringLiteral("Docs/report.txt")), md5(local));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Docs/report.txt"))), local);
    QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("Docs/report.txt")).checksum(), md5(local), 30000);
    QCOMPARE(row(QStringLiteral("Docs/report.txt")).state(), int(YSyncFile::UpdatedFileState));

    // On disk once the pushed change of the conflict copy came down.
    const QString copy = m_folder->path(QStringLiteral("Docs/report(Conflicted).txt"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(copy), service, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Docs/report.txt"))), local);
    QCOMPARE(serviceMd5(QStringLiteral("Docs/report.txt")), md5(local));
}

void TestConflicts::identicalContentIsNoConflict_data()
{
    QTest::addColumn<bool>("withRow");
    QTest::addColumn<bool>("withServerInfo");
    // The listing's checksum in capitals, no row yet: a row is made.
    QTest::newRow("listed, no row") << false << true;
    // The row's checksum in capitals, stale size and time, no listing entry.
    QTest::newRow("row only") << true << false;
}

void TestConflicts::identicalContentIsNoConflict()
{
    QFETCH(bool, withRow);
    QFETCH(bool, withServerInfo);
    QVERIFY(makeFolder());
    const QByteArray same = content(2500, 7);
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Docs/same.txt")), same));
    QVERIFY(putBeforeStart(QStringLiteral("Docs/same.txt"), same));
    if (withRow)
        QVERIFY(storeRow(QStringLiteral("Docs/same.txt"), md5(same).toUpper(), 1, YSyncFile::UpdatedFileState));
    QVERIFY(start());
    const int allocatedBefore = allocations();

    queueConflict(QStringLiteral("Docs/same.txt"), withServerInfo, true);
    QTRY_COMPARE_WITH_TIMEOUT(m_completions, 1, 60000);
    QVERIFY(m_succeeded);
    QVERIFY(waitIdle());
    QCOMPARE(allocations(), allocatedBefore);
    QVERIFY(m_handedOut.isEmpty());
    QCOMPARE(serviceMd5(QStringLiteral("Docs/same(Conflicted).txt")), QString());
    const YSyncFile r = row(QStringLiteral("Docs/same.txt"));
    QCOMPARE(r.state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(r.checksum(), md5(same));
    QCOMPARE(r.localSize(), qint64(same.size()));
    QCOMPARE(r.modified(), QFileInfo(m_folder->path(QStringLiteral("Docs/same.txt"))).lastModified().toSecsSinceEpoch());
    QCOMPARE(r.remotePath(), RemoteRoot + QStringLiteral("/Docs/same.txt"));
    if (withServerInfo)
        QCOMPARE(r.revision(), listed(QStringLiteral("Docs/same.txt")).revision);
}

void TestConflicts::failedConflictCopyUploadsNothing()
{
    QVERIFY(makeFolder());
    const QByteArray local = content(3000, 3);
    const QByteArray service = content(3000, 4);
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Docs/plan.txt")), local));
    QVERIFY(putBeforeStart(QStringLiteral("Docs/plan.txt"), service));
    QVERIFY(storeQuietRow(QStringLiteral("Docs/plan.txt"), service));
    QVERIFY(start());
    // The first allocation is the conflict copy's; had the local version been
    // sent after it, the second would go through.
    yemu::Fault refused = yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 400);
    refused.times = 1;
    g_emulator->addFault(refused);
    const int allocatedBefore = allocations();

    queueConflict(QStringLiteral("Docs/plan.txt"), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_completions, 1, 60000);
    QVERIFY(!m_succeeded);
    QVERIFY(waitIdle());
    QCOMPARE(allocations(), allocatedBefore + 1);
    QCOMPARE(serviceMd5(QStringLiteral("Docs/plan.txt")), md5(service));
    QCOMPARE(serviceMd5(QStringLiteral("Docs/plan(Conflicted).txt")), QString());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Docs/plan.txt"))), local);
}

void TestConflicts::conflictCopyTakesTheNextFreeName()
{
    QVERIFY(makeFolder());
    const QByteArray local = content(3000, 11);
    const QByteArray service = content(3100, 12);
    const QByteArray earlier = content(3200, 13);
    // A version kept from an earlier conflict holds the first conflict name.
    QVERIFY(putBeforeStart(QStringLiteral("Docs/memo(Conflicted).txt"), earlier));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Docs/memo(Conflicted).txt")), earlier));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Docs/memo.txt")), local));
    QVERIFY(putBeforeStart(QStringLiteral("Docs/memo.txt"), service));
    QVERIFY(start());
    QCOMPARE(serviceMd5(QStringLiteral("Docs/memo(Conflicted).txt")), md5(earlier));
    QCOMPARE(serviceMd5(QStringLiteral("Docs/memo(Conflicted 1).txt")), md5(service));
    QCOMPARE(serviceMd5(QStringLiteral("Docs/memo.txt")), md5(local));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Docs/memo(Conflicted 1).txt"))), service, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Docs/memo(Conflicted).txt"))), earlier);
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Docs/memo.txt"))), local);
}

void TestConflicts::fileLeftAsSyncedTakesTheServicesVersion_data()
{
    QTest::addColumn<bool>("writtenMeanwhile");
    QTest::newRow("only its time changed") << false;
    // The user writes the file while the service's version comes down: now
    // it is an edit, which keeps the name as in any conflict.
    QTest::newRow("written during the download") << true;
}

void TestConflicts::fileLeftAsSyncedTakesTheServicesVersion()
{
    QFETCH(bool, writtenMeanwhile);
    QVERIFY(makeFolder());
    const QString relative = QStringLiteral("Docs/todo.txt");
    const QString local = m_folder->path(relative);
    const QByteArray synced = content(2000, 61);
    const QByteArray phone = content(2400, 62);
    const QByteArray edit = content(2200, 63);
    // The content last synced lies on the disk, with another modification
    // time than the row holds (touched, or copied back by a backup tool); the
    // phone changed the file on the service meanwhile.
    QVERIFY(writeFile(local, synced));
    QVERIFY(putBeforeStart(relative, phone));
    QVERIFY(storeRow(relative, md5(synced), synced.size(), YSyncFile::UpdatedFileState));
    const int trashedBefore = trashedContents(QStringLiteral("todo.txt")).count(synced);
    bool written = false;
    if (writtenMeanwhile) {
        m_onHandOut = [&](const SyncManagerMessage::SyncFile &f) {
            if (!written && f.localPath == local + DownloadSuffix)
                written = writeFile(local, edit);
        };
    }
    // The reconciliation at start finds the file changed on both sides.
    QVERIFY(start());
    if (!writtenMeanwhile) {
        QTRY_COMPARE_WITH_TIMEOUT(readFile(local), phone, 60000);
        QVERIFY(waitIdle());
        QCOMPARE(readFile(local), phone);
        QCOMPARE(serviceMd5(relative), md5(phone));
        QCOMPARE(serviceMd5(QStringLiteral("Docs/todo(Conflicted).txt")), QString());
        QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Docs/todo(Conflicted).txt"))));
        QCOMPARE(row(relative).checksum(), md5(phone));
        QCOMPARE(row(relative).state(), int(YSyncFile::UpdatedFileState));
        // The old copy is replaced, kept in the Trash.
        QCOMPARE(trashedContents(QStringLiteral("todo.txt")).count(synced), trashedBefore + 1);
        return;
    }
    QVERIFY(written);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(relative), md5(edit), 60000);
    QCOMPARE(serviceMd5(QStringLiteral("Docs/todo(Conflicted).txt")), md5(phone));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Docs/todo(Conflicted).txt"))), phone, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), edit);
    QCOMPARE(serviceMd5(relative), md5(edit));
    QCOMPARE(row(relative).checksum(), md5(edit));
    QVERIFY(!trashedContents(QStringLiteral("todo.txt")).contains(edit));
}

void TestConflicts::rowOfADownloadKeepsTheLocalEditAtItsName_data()
{
    QTest::addColumn<int>("state");
    // A download of the service's version was under way, or failed, when the
    // user wrote the file.
    QTest::newRow("downloading") << int(YSyncFile::DownloadingFileState);
    QTest::newRow("blocked") << int(YSyncFile::BlockedFileState);
}

void TestConflicts::rowOfADownloadKeepsTheLocalEditAtItsName()
{
    QFETCH(int, state);
    QVERIFY(makeFolder());
    const QByteArray edit = content(2000, 5);
    const QByteArray service = content(2600, 6);
    const QString local = m_folder->path(QStringLiteral("Docs/notes.txt"));
    QVERIFY(writeFile(local, edit));
    QVERIFY(putBeforeStart(QStringLiteral("Docs/notes.txt"), service));
    QVERIFY(storeRow(QStringLiteral("Docs/notes.txt"), md5(service), service.size(), state));
    QVERIFY(start());

    queueConflict(QStringLiteral("Docs/notes.txt"), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_completions, 1, 60000);
    QVERIFY(m_succeeded);
    // As for any conflict: the edit keeps the name and goes up, the
    // service's version is kept beside it and comes down there.
    QCOMPARE(serviceMd5(QStringLiteral("Docs/notes(Conflicted).txt")), md5(service));
    QCOMPARE(serviceMd5(QStringLiteral("Docs/notes.txt")), md5(edit));
    const QString kept = m_folder->path(QStringLiteral("Docs/notes(Conflicted).txt"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(kept), service, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), edit);
    QVERIFY(!m_handedOut.contains(local + DownloadSuffix));
    QCOMPARE(row(QStringLiteral("Docs/notes.txt")).state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(row(QStringLiteral("Docs/notes.txt")).checksum(), md5(edit));
}

// A download of the service's version made before the conflict was resolved
// (waiting in a full check's own list, say) runs after it: the path is
// synced to the user's version now, which it must not replace unseen.
void TestConflicts::downloadMadeBeforeTheConflictDoesNotReplaceItsUpload()
{
    QVERIFY(makeFolder());
    const QByteArray local = content(3000, 51);
    const QByteArray service = content(3000, 52);
    const QString relative = QStringLiteral("Docs/plan.txt");
    QVERIFY(writeFile(m_folder->path(relative), local));
    QVERIFY(putBeforeStart(relative, service));
    QVERIFY(storeQuietRow(relative, service));
    QVERIFY(start());

    const SyncManagerMessage::SyncFile theirs = listed(relative);
    YNote::YNotification note(YNote::Upload, QStringLiteral("alice"), QStringLiteral("alice"), theirs.remotePath, QString());
    note.setMd5(theirs.checksum);
    note.setSize(theirs.size);
    note.setModified(theirs.modified);
    note.setCreated(theirs.created);
    note.setRevision(int(theirs.revision));
    QPointer<YDownloadEvent> download = new YDownloadEvent(note);
    QCOMPARE(download->fileCount(), 1);
    queueConflict(relative, true);
    QTRY_COMPARE_WITH_TIMEOUT(m_completions, 1, 60000);
    QVERIFY(m_succeeded);
    QVERIFY(waitIdle());
    QCOMPARE(row(relative).checksum(), md5(local));

    m_manager->queue()->addEvent(download);
    QTRY_VERIFY_WITH_TIMEOUT(!download, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(relative)), local);
    QCOMPARE(serviceMd5(relative), md5(local));
    QCOMPARE(row(relative).checksum(), md5(local));
    QCOMPARE(serviceMd5(QStringLiteral("Docs/plan(Conflicted).txt")), md5(service));
    QVERIFY(!m_handedOut.contains(m_folder->path(relative) + DownloadSuffix));
}

void TestConflicts::abortCompletesOnce_data()
{
    QTest::addColumn<int>("stage");
    QTest::newRow("checksum") << int(YConflictedFileEvent::Checksumming);
    QTest::newRow("conflict copy") << int(YConflictedFileEvent::CopyingOnService);
    QTest::newRow("upload") << int(YConflictedFileEvent::Uploading);
    QTest::newRow("download of the service's version") << int(YConflictedFileEvent::Downloading);
}

void TestConflicts::abortCompletesOnce()
{
    QFETCH(int, stage);
    QVERIFY(makeFolder());
    // Large enough that its checksum takes many turns of the event loop.
    const int size = stage == YConflictedFileEvent::Checksumming ? 8 * 1024 * 1024 : 3000;
    const QByteArray local = content(size, 8);
    const QByteArray service = content(size, 9);
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Docs/big.bin")), local));
    QVERIFY(putBeforeStart(QStringLiteral("Docs/big.bin"), service));
    QVERIFY(storeQuietRow(QStringLiteral("Docs/big.bin"), service));
    QVERIFY(start());
    if (stage == YConflictedFileEvent::CopyingOnService) {
        yemu::Fault slow;
        slow.kind = yemu::Fault::Delay;
        slow.pathPattern = QStringLiteral("^/files/v1/allocate");
        slow.delayMs = 20000;
        g_emulator->addFault(slow);
    } else if (stage == YConflictedFileEvent::Uploading) {
        yemu::Fault stall;
        stall.kind = yemu::Fault::StallBody;
        stall.pathPattern = QStringLiteral("^/files/v1/upload/");
        g_emulator->addFault(stall);
    } else if (stage == YConflictedFileEvent::Downloading) {
        // The disk holds the content last synced, at another time than the
        // row's: the service's version is to come down, and its transfer hangs.
        QVERIFY(waitIdle());
        const auto db = m_manager->context()->database();
        YSyncFile r = row(QStringLiteral("Docs/big.bin"));
        r.setChecksum(md5(local));
        r.setModified(1600000000);
        QVERIFY(db->updateFile(r));
        yemu::Fault stall;
        stall.kind = yemu::Fault::StallBody;
        stall.pathPattern = QStringLiteral("^/yfs/.*big\\.bin");
        g_emulator->addFault(stall);
    }

    QPointer<YConflictedFileEvent> event = queueConflict(QStringLiteral("Docs/big.bin"), true);
    QTRY_VERIFY_WITH_TIMEOUT(event && event->stage() == stage, 60000);
    // As the reconciliation that runs it does: it waits for the completion
    // whatever the answer is.
    event->abortEvent();
    QTRY_COMPARE_WITH_TIMEOUT(m_completions, 1, 60000);
    QVERIFY(!m_succeeded);
    if (stage == YConflictedFileEvent::Downloading) {
        // The full check that follows the failed event asks for the file
        // again: it is refused at once rather than held.
        g_emulator->clearFaults();
        g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/yfs/.*big\\.bin"), 500));
        g_emulator->releaseStalled();
    }
    QVERIFY(waitIdle());
    if (stage != YConflictedFileEvent::Downloading)
        g_emulator->clearFaults();
    g_emulator->releaseStalled();
    QTest::qWait(500);
    QCOMPARE(m_completions, 1);
    if (stage == YConflictedFileEvent::Downloading) {
        // The full check that follows may finish the download from what the
        // stopped one left: the copy it replaced is then in the Trash.
        const QByteArray now = readFile(m_folder->path(QStringLiteral("Docs/big.bin")));
        QVERIFY(now == local || (now == service && trashedContents(QStringLiteral("big.bin")).contains(local)));
    } else {
        QCOMPARE(readFile(m_folder->path(QStringLiteral("Docs/big.bin"))), local);
    }
    // Before the local version is sent, nothing replaces the service's (a
    // transfer already under way may have reached the service).
    if (stage != YConflictedFileEvent::Uploading)
        QCOMPARE(serviceMd5(QStringLiteral("Docs/big.bin")), md5(service));
}

void TestConflicts::localFileWaitsForTheBlockedDownloadOfItsPath()
{
    // Another device puts a file while its downloads fail: the download is blocked.
    QVERIFY(makeFolder());
    QVERIFY(start());
    const QString remote = RemoteRoot + QStringLiteral("/Docs/note.md");
    const QByteArray theirs = content(5000, 45);
    const QByteArray ours = content(9000, 46);
    g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/yfs/.*note\\.md"), 500));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Docs/note.md"), theirs));
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(remote), int(Block::BlockedDownload), 60000);
    QVERIFY(waitIdle());

    // The user writes a file of that name meanwhile: it must not overwrite
    // the version the client has not seen. The retry of the download may
    // settle the two as a conflict already, which needs no download.
    const QString path = m_folder->path(QStringLiteral("Docs/note.md"));
    QVERIFY(writeFile(path, ours));
    m_manager->queue()->addEvent(new YUploadEvent(path, false));
    QVERIFY(waitIdle());
    QTest::qWait(1500); // the watcher's report of the write passes too
    QVERIFY(waitIdle());
    QVERIFY(serviceMd5(QStringLiteral("Docs/note.md")) == md5(theirs)
            || serviceMd5(QStringLiteral("Docs/note(Conflicted).md")) == md5(theirs));

    // The retry finds the user's file at the path: both versions are kept on
    // both sides, the user's at the name and the other device's under the
    // conflict name, which comes down once the service answers.
    g_emulator->clearFaults();
    const QString kept = m_folder->path(QStringLiteral("Docs/note(Conflicted).md"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(kept), theirs, 180000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Docs/note.md")), md5(ours), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("Docs/note(Conflicted).md")), md5(theirs));
    QCOMPARE(readFile(path), ours);
    QCOMPARE(BlockIndex::blockTypeAt(remote), 0);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    register_download_meta_types();
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-conflict-test"), [&] {
        TestConflicts test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_conflicts.moc"
