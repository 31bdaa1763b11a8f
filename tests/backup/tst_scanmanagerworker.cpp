// The scanner worker against a real scan database and a real folder tree:
// first scans, completions, changes, removals and their server results,
// deletes held back for busy files, exclusions, change events, unloading,
// and the answers to path-state queries.

#include "smallvolume.h"
#include "scannerfixture.h"

#include "capturedlog.h"
#include "clock.h"
#include "filesystem.h"
#include "filesystemwatcher.h"
#include "processexit.h"
#include "queuedsignalspy.h"
#include "servicethread.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using Finding = ScanManagerMessage::ScanFinding;

namespace {

// Runs ticks until the queue is empty (bounded).
void drain(RecordingScanner &w, int maxTicks = 50)
{
    for (int i = 0; i < maxTicks; ++i) {
        w.doWork();
        if (w.pendingTaskCount() == 0)
            return;
    }
}

QList<Finding> withAction(const QList<Finding> &all, int action)
{
    QList<Finding> out;
    for (const Finding &f : all) {
        if (f.action == action)
            out.append(f);
    }
    return out;
}

QStringList paths(const QList<Finding> &list)
{
    QStringList out;
    for (const Finding &f : list)
        out << f.path;
    out.sort();
    return out;
}

} // namespace

class TestScanManagerWorker : public QObject
{
    Q_OBJECT

private slots:
    void firstScanUploadsEveryFileWithTagAndExtraData();
    void uploadRecordsMatchTheEnginesOwnReading_data();
    void uploadRecordsMatchTheEnginesOwnReading();
    void completionsPersistRowsAndFolders();
    void changedFileIsUploadedAgain();
    void serverResultOfARemoval_data();
    void serverResultOfARemoval();
    void removalAnnouncement_data();
    void removalAnnouncement();
    void fileDeletedWhileUploadingIsDeletedOnceTheUploadEnds();
    void uploadEndsArrivingTogetherAreOnDiskBeforeAnythingActsOnThem();
    void folderScanWithoutRowEndsOnceAborted();
    void rootRowConflicts();
    void unchangedFoldersAreCountedOnlyByFullScans();
    void changeAtTheRootRescansTheRoot_data();
    void changeAtTheRootRescansTheRoot();
    void exclusionChangesRescan();
    void pathStates_data();
    void pathStates();
    void revertUnfinishedRollsBackPendingStates();
    void switchingHiddenFilesRescansEveryFolder();
    void unloadOnTheWorkerThreadAbortsScanAndUploads();
    void unloadAfterTheScansLastLookLeavesTheNextScanAlone();
    void unlistableFolderKeepsItsRows_data();
    void unlistableFolderKeepsItsRows();
    void folderScanNeverFollowsALink_data();
    void folderScanNeverFollowsALink();
    void unreadableNamesAreLoggedOnceAndCounted_data();
    void unreadableNamesAreLoggedOnceAndCounted();
    void unmountedVolumeKeepsItsRows_data();
    void unmountedVolumeKeepsItsRows();
    void volumeAwayAtStartKeepsItsRows_data();
    void volumeAwayAtStartKeepsItsRows();
    void scanAfterAFirstScanCutShortFindsEveryFile();
    // Marks this test process as ending: it runs last.
    void workerGoingWithTheProcessLeavesItsRowsWritten();
};

void TestScanManagerWorker::firstScanUploadsEveryFileWithTagAndExtraData()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    QSignalSpy status(fx.worker.get(), &ScanManagerWorker::mountpointStatus);
    fx.firstScan();

    QCOMPARE(done.size(), 1);
    QCOMPARE(done.at(0).at(1).value<ScanManagerWorker::ScanResults>(), ScanManagerWorker::Completed);
    const auto started = fx.worker->started();
    QCOMPARE(started.size(), 2);
    for (const auto &s : started) {
        const QString rel = s.data->localpath.mid(fx.root.size() + 1);
        QCOMPARE(s.data->tag, 7);
        QCOMPARE(s.data->remotepath, QStringLiteral("/yfs/PC/Docs/") + rel);
        const auto row = fx.worker->scanDatabase().fileById(s.data->extraData.value("id").toInt());
        QCOMPARE(row->path, s.data->localpath);
        QCOMPARE(s.data->extraData.value("parent").toInt(), row->parent);
        QCOMPARE(row->state, int(Scan::Database::Added));
    }
    // Uploads are not announced on the bus; the new subfolder is.
    const auto all = ScannerFixture::announced(found);
    QCOMPARE(paths(all), QStringList{fx.path("sub")});
    QCOMPARE(all.first().type, 2);
    QCOMPARE(all.first().action, int(ScanManagerMessage::Added));
    QCOMPARE(fx.worker->localCounts(7).files, qint64(2));
    QCOMPARE(fx.worker->localCounts(7).bytes, qint64(11));
    QVERIFY(!status.isEmpty());
}

// The scanner hands the upload engine records made from its own listing;
// they say what the engine itself reads from the file, for names stored in
// either normalisation form and for times before 1970.
void TestScanManagerWorker::uploadRecordsMatchTheEnginesOwnReading_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("modified"); // seconds since 1970; 0: as written
    QTest::newRow("plain name") << QStringLiteral("plain.txt") << qint64(0);
    QTest::newRow("composed accent") << QStringLiteral("caf\u00e9.txt") << qint64(0);
    QTest::newRow("decomposed accent on disk") << QStringLiteral("cafe\u0301.txt") << qint64(0);
    QTest::newRow("before 1970") << QStringLiteral("old.txt") << qint64(-400) * 86400;
}

void TestScanManagerWorker::uploadRecordsMatchTheEnginesOwnReading()
{
    QFETCH(QString, name);
    QFETCH(qint64, modified);
    ScannerFixture fx;
    fx.write(name, "some content");
    if (modified != 0) {
        QFile f(fx.path(name));
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(modified, Qt::UTC), QFileDevice::FileModificationTime));
    }
    QVERIFY(fx.open());
    fx.firstScan();
    const auto expected =
        yupl::make_uploaddata(yupl::make_root(fx.root, QStringLiteral("/yfs/PC/Docs")), fx.path(name));
    QVERIFY(expected->size > 0);
    std::shared_ptr<yupl::uploaddata> got;
    for (const auto &s : fx.worker->started()) {
        if (s.data->remotepath.endsWith(QLatin1Char('/') + name.normalized(QString::NormalizationForm_C)))
            got = s.data;
    }
    QVERIFY(got);
    QCOMPARE(got->localpath, expected->localpath);
    QCOMPARE(got->remotepath, expected->remotepath);
    QCOMPARE(got->size, expected->size);
    QCOMPARE(got->modified, expected->modified);
    QCOMPARE(got->created, expected->created);
    if (modified != 0)
        QCOMPARE(got->modified, modified);
}

void TestScanManagerWorker::completionsPersistRowsAndFolders()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    QCOMPARE(fx.fileState("a.txt"), int(Scan::Database::Persisted));
    QCOMPARE(fx.fileState("sub/b.txt"), int(Scan::Database::Persisted));
    QVERIFY(!fx.worker->scanDatabase().fileByPath(fx.path("a.txt")).checksum.isEmpty());
    // The folder went quiet: its held Persisted action marks it.
    QCOMPARE(fx.worker->scanDatabase().folderByPath(fx.path("sub"))->state, int(Scan::Database::Persisted));
    QCOMPARE(fx.worker->runningUploads(), 0);

    // An unforced rescan of the unchanged tree uploads and announces nothing.
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    fx.worker->runScan(7, Scan::MountpointScan, fx.root, false);
    QCOMPARE(fx.worker->started().size(), 2);
    QVERIFY(ScannerFixture::announced(found).isEmpty());
    QCOMPARE(fx.worker->localCounts(7).files, qint64(2));

    // A failed upload is recorded as an error and found changed again.
    fx.write("a.txt", "alpha, longer");
    fx.worker->scanFolder(7, fx.root, false);
    fx.worker->complete(fx.worker->startedFor(fx.path("a.txt")), Error::ConnectionError);
    QCOMPARE(fx.fileState("a.txt"), int(Scan::Database::PersistedError));
    fx.worker->scanFolder(7, fx.root, false);
    QCOMPARE(fx.worker->started().size(), 4);
}

void TestScanManagerWorker::changedFileIsUploadedAgain()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    const int id = fx.fileId("sub/b.txt");
    fx.write("sub/b.txt", "bravo, changed");
    QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    fx.worker->scanFolder(7, fx.path("sub"), false);
    QCOMPARE(done.size(), 1);
    const auto again = fx.worker->startedFor(fx.path("sub/b.txt"));
    QCOMPARE(fx.worker->started().size(), 3);
    QCOMPARE(again.data->extraData.value("id").toInt(), id);
    QCOMPARE(fx.fileState("sub/b.txt"), int(Scan::Database::Updated));
    fx.worker->complete(again);
    QCOMPARE(fx.fileState("sub/b.txt"), int(Scan::Database::Persisted));
    QCOMPARE(fx.worker->scanDatabase().fileByPath(fx.path("sub/b.txt")).size, qint64(14));
}

void TestScanManagerWorker::serverResultOfARemoval_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("rowKept");
    QTest::newRow("deleted") << 0 << false;
    QTest::newRow("already gone counts as deleted") << int(Error::DoesNotExist) << false;
    QTest::newRow("failure marks the row failed") << int(Error::ConnectionError) << true;
}

void TestScanManagerWorker::serverResultOfARemoval()
{
    QFETCH(int, code);
    QFETCH(bool, rowKept);
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    const int id = fx.fileId("a.txt");
    QVERIFY(QFile::remove(fx.path("a.txt")));
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    fx.worker->scanFolder(7, fx.root, false);
    const auto removed = withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().id, id);
    QCOMPARE(removed.first().mountpoint, 7);
    QCOMPARE(fx.worker->localCounts(7).files, qint64(1));

    ScanManagerWorker::ServerResult r;
    r.id = id;
    r.path = fx.path("a.txt");
    r.mountpoint = 7;
    r.parent = removed.first().parent;
    if (code)
        r.error = Error(code, QStringLiteral("x"));
    fx.worker->addServerResults({r});
    fx.worker->doWork();
    const auto row = fx.worker->scanDatabase().fileById(id);
    QCOMPARE(row->id != -1, rowKept);
    if (rowKept) {
        QCOMPARE(row->state, int(Scan::Database::PersistedError));
        QVERIFY(row->checksum.isEmpty());
    }
}

void TestScanManagerWorker::removalAnnouncement_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("announced");
    QTest::newRow("path gone") << "gone" << true;
    QTest::newRow("root missing") << "root missing" << false;
    QTest::newRow("cannot tell: a folder on the way cannot be searched") << "cannot tell" << false;
    QTest::newRow("path still there") << "exists" << false;
    QTest::newRow("path still there, excluded by the folder's own patterns") << "own exclude" << true;
    QTest::newRow("path still there, excluded by the global patterns") << "global exclude" << true;
}

void TestScanManagerWorker::removalAnnouncement()
{
    QFETCH(QString, situation);
    QFETCH(bool, announced);
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    const int id = fx.fileId("a.txt");
    if (situation == QLatin1String("gone"))
        QVERIFY(QFile::remove(fx.path("a.txt")));
    if (situation == QLatin1String("root missing"))
        QVERIFY(QDir().rename(fx.root, fx.root + "-unplugged"));
    if (situation == QLatin1String("own exclude"))
        fx.worker->addExcludes(7, {"*.txt"}, false);
    if (situation == QLatin1String("global exclude"))
        fx.worker->addExcludes(-1, {"*.txt"}, false);
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    FileSystem::ScopedBackend backend(faulty);
    if (situation == QLatin1String("cannot tell")) {
        QVERIFY(QFile::remove(fx.path("a.txt")));
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpStat;
        rule.pathContains = fx.path("a.txt");
        rule.err = EACCES;
        faulty->addRule(rule);
    }

    auto f = std::make_shared<Finding>();
    f->path = fx.path("a.txt");
    f->type = 1;
    f->action = ScanManagerMessage::Removed;
    f->id = id;
    f->mountpoint = 7;
    auto list = std::make_shared<QList<std::shared_ptr<Finding>>>();
    list->append(f);
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    fx.worker->push_found(7, list);
    QCOMPARE(found.size(), 1); // an empty list is still reported to the manager
    QCOMPARE(ScannerFixture::announced(found).size(), announced ? 1 : 0);

    // A folder that is not loaded gets nothing and no signal.
    found.clear();
    fx.worker->push_found(8, list);
    QCOMPARE(found.size(), 0);
}

void TestScanManagerWorker::fileDeletedWhileUploadingIsDeletedOnceTheUploadEnds()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    const auto upload = fx.worker->startedFor(fx.path("a.txt"));
    const auto other = fx.worker->startedFor(fx.path("sub/b.txt"));
    fx.worker->complete(other);
    const int id = fx.fileId("a.txt");
    QVERIFY(QFile::remove(fx.path("a.txt")));

    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    fx.worker->scanFolder(7, fx.root, false);
    // The running upload is aborted and nothing is announced yet.
    QCOMPARE(fx.worker->aborted(), QList<upload_id_t>{upload.id});
    QVERIFY(withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed).isEmpty());
    QCOMPARE(fx.fileState("a.txt"), int(Scan::Database::CancelUpload));

    // The aborted upload reports back: the held delete goes out at once,
    // without waiting for some server result to arrive first.
    fx.worker->complete(upload, Error::Cancelled);
    auto removed = withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().id, id);
    QCOMPARE(removed.first().parent, fx.worker->scanDatabase().folderIdByPath(fx.root));

    // Its server result finds the row tracked under its own folder and removes it.
    ScanManagerWorker::ServerResult r;
    r.id = id;
    r.mountpoint = 7;
    r.parent = 12345; // whatever the service says, the row's own parent is what counts
    fx.worker->addServerResults({r});
    fx.worker->doWork();
    QCOMPARE(fx.worker->scanDatabase().fileById(id)->id, -1);
    QVERIFY(!fx.worker->tracker().isFileActive(id));
    QVERIFY(!fx.worker->tracker().isFolderActive(fx.worker->scanDatabase().folderIdByPath(fx.root)));
}

// The engine's reports reach the worker's thread through its queue. They
// gather until the worker's next tick, which writes them in one transaction,
// and nothing acts on any of them before it is committed: when the delete that
// waited for one upload goes out, every end that had arrived is on disk for
// any reader.
void TestScanManagerWorker::uploadEndsArrivingTogetherAreOnDiskBeforeAnythingActsOnThem()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    const auto a = fx.worker->startedFor(fx.path("a.txt"));
    const auto b = fx.worker->startedFor(fx.path("sub/b.txt"));
    QVERIFY(QFile::remove(fx.path("a.txt")));
    fx.worker->scanFolder(7, fx.root, false);
    QCOMPARE(fx.worker->aborted(), QList<upload_id_t>{a.id});

    QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
    reader.setDatabaseName(fx.dir.path() + QStringLiteral("/db/sm.db"));
    QVERIFY(reader.open());
    const auto stateOnDisk = [&reader](const QString &path) {
        QSqlQuery q(reader);
        q.prepare(QStringLiteral("SELECT state FROM files WHERE path = :path"));
        q.bindValue(QStringLiteral(":path"), path);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    };
    QList<int> bWhenDeleted;
    connect(fx.worker.get(), &ScanManagerWorker::found, this,
            [&](int, ScanMessageFindingList findings) {
                for (const auto &f : *findings) {
                    if (f->action == ScanManagerMessage::Removed)
                        bWhenDeleted.append(stateOnDisk(fx.path("sub/b.txt")));
                }
            });

    // Both reports reach the worker back to back, as its queue hands them over.
    for (const auto &s : {a, b}) {
        auto req = std::make_shared<yupl::uploadrequest>(s.data);
        req->id = s.id;
        s.data->checksum = QStringLiteral("0123456789abcdef0123456789abcdef");
        fx.worker->finished_upload(req, s.id == a.id ? Error(Error::Cancelled, QString()) : Error());
    }
    // Not yet written, and nothing went on.
    QCOMPARE(fx.worker->runningUploads(), 2);
    QVERIFY(bWhenDeleted.isEmpty());
    QCOMPARE(stateOnDisk(fx.path("sub/b.txt")), int(Scan::Database::Added));

    // The worker's tick.
    fx.worker->writeUploadEnds();
    QCOMPARE(fx.worker->runningUploads(), 0);
    QCOMPARE(bWhenDeleted, QList<int>{int(Scan::Database::Persisted)});
    QCOMPARE(stateOnDisk(fx.path("sub/b.txt")), int(Scan::Database::Persisted));
    reader.close();
    reader = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
}

void TestScanManagerWorker::folderScanWithoutRowEndsOnceAborted()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    drain(*fx.worker);
    QDir().mkpath(fx.path("later"));
    fx.write("later/c.txt", "charlie");
    QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    QSignalSpy scanning(fx.worker.get(), &ScanManagerWorker::scanning);
    const int before = fx.worker->started().size();
    fx.worker->scanFolder(7, fx.path("later"), true);
    QCOMPARE(scanning.size(), 1);
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.at(0).at(1).value<ScanManagerWorker::ScanResults>(), ScanManagerWorker::Aborted);
    QCOMPARE(fx.worker->started().size(), before);

    // Through the queue, such a task is dropped before it starts.
    done.clear();
    fx.worker->startFolderScan(7, fx.path("later"));
    drain(*fx.worker);
    QCOMPARE(done.size(), 0);
}

void TestScanManagerWorker::rootRowConflicts()
{
    // A row of another folder at the same root is an old version: it goes and
    // the root row is made again.
    {
        ScannerFixture fx;
        QVERIFY(fx.open());
        Scan::Database::FoldersTableRecord old;
        old.path = fx.root;
        old.mountpoint = 3;
        QVERIFY(fx.worker->scanDatabase().addFolder(old) > 0);
        QSignalSpy deleted(fx.worker.get(), &ScanManagerWorker::mountpointDeleted);
        const int id = fx.worker->rootFolderId(7, fx.root, 0);
        QVERIFY(id > 0);
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted.at(0).at(0).toInt(), 3);
        QCOMPARE(fx.worker->scanDatabase().folderById(id)->mountpoint, 7);
    }
    // A row of this folder at the root path that is no root cannot be resolved:
    // the scan ends aborted instead of working under an unrelated row.
    {
        ScannerFixture fx;
        QVERIFY(fx.open());
        Scan::Database::FoldersTableRecord odd;
        odd.path = fx.root;
        odd.mountpoint = 7;
        odd.parent = 99;
        QVERIFY(fx.worker->scanDatabase().addFolder(odd) > 0);
        // Some other insert leaves its id behind as the connection's last one.
        Scan::Database::FilesTableRecord unrelated;
        unrelated.path = fx.dir.path() + "/elsewhere.txt";
        unrelated.mountpoint = 9;
        QVERIFY(fx.worker->scanDatabase().addFile(unrelated) > 0);
        QCOMPARE(fx.worker->rootFolderId(7, fx.root, 0), -1);

        QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
        QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
        fx.firstScan();
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.at(0).at(1).value<ScanManagerWorker::ScanResults>(), ScanManagerWorker::Aborted);
        QVERIFY(fx.worker->started().isEmpty());
        QCOMPARE(found.size(), 0);
    }
}

void TestScanManagerWorker::unchangedFoldersAreCountedOnlyByFullScans()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    const ScanCounts::Counts full = fx.worker->localCounts(7);
    QCOMPARE(full.files, qint64(2));
    // Folder scans of the unchanged subfolder: the first compares (its
    // checksum came from the full scan's stream), the rest take the shortcut.
    for (int i = 0; i < 3; ++i)
        fx.worker->scanFolder(7, fx.path("sub"), false);
    QCOMPARE(fx.worker->localCounts(7).files, full.files);
    QCOMPARE(fx.worker->localCounts(7).bytes, full.bytes);
    // Unforced full scans recount from zero and land on the same figures.
    for (int i = 0; i < 2; ++i)
        fx.worker->runScan(7, Scan::MountpointScan, fx.root, false);
    QCOMPARE(fx.worker->localCounts(7).files, full.files);
    QCOMPARE(fx.worker->localCounts(7).bytes, full.bytes);
}

void TestScanManagerWorker::changeAtTheRootRescansTheRoot_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("scanType");
    QTest::newRow("a change of the root itself") << int(Event::Updated) << int(Scan::FolderScan);
    QTest::newRow("look at all of it again (an overflow)") << int(Event::Changed) << int(Scan::MountpointScan);
}

void TestScanManagerWorker::changeAtTheRootRescansTheRoot()
{
    QFETCH(int, type);
    QFETCH(int, scanType);
    ScannerFixture fx;
    QVERIFY(fx.open());
    QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    drain(*fx.worker); // the watch, then the first scan
    QCOMPARE(done.size(), 1);
    fx.worker->completeAll();
    fx.write("new.txt", "new");
    done.clear();

    Event e;
    e.watchId = 1; // the watcher's first watch
    e.type = type;
    e.path = fx.root;
    e.isDir = true;
    fx.worker->changed(e);
    drain(*fx.worker);
    QCOMPARE(done.size(), 1);
    QCOMPARE(int(done.at(0).at(2).value<Scan::ScanType>()), scanType);
    QVERIFY(fx.worker->startedFor(fx.path("new.txt")).id != 0);

    // An event below the root rescans its parent folder; one of an unknown
    // watch is dropped.
    done.clear();
    fx.write("sub/new2.txt", "two");
    e.type = Event::Added;
    e.isDir = false;
    e.path = fx.path("sub/new2.txt");
    fx.worker->changed(e);
    e.watchId = 42;
    fx.worker->changed(e);
    drain(*fx.worker);
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.at(0).at(2).value<Scan::ScanType>(), Scan::FolderScan);
    QVERIFY(fx.worker->startedFor(fx.path("sub/new2.txt")).id != 0);
}

void TestScanManagerWorker::exclusionChangesRescan()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    drain(*fx.worker);
    fx.worker->completeAll();
    const int subId = fx.worker->scanDatabase().folderIdByPath(fx.path("sub"));

    // A global pattern naming a folder of the tree rescans it in full: the
    // excluded subfolder leaves the backup although it still exists.
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    QSignalSpy added(fx.worker.get(), &ScanManagerWorker::excludeAdded);
    fx.worker->excludePaths(-1, {fx.path("sub")}, true);
    drain(*fx.worker);
    QCOMPARE(added.size(), 1);
    auto removed = withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().id, subId);
    QCOMPARE(removed.first().type, 2);
    QCOMPARE(fx.worker->localCounts(7).files, qint64(1));

    // Without rescanAffected only the pattern set changes.
    found.clear();
    fx.worker->excludePaths(-1, {fx.path("a.txt")}, false);
    drain(*fx.worker);
    QCOMPARE(found.size(), 0);
    fx.worker->queueRemoveExcludes(-1, {fx.path("a.txt")});
    drain(*fx.worker);

    // The server removed the folder; removing the pattern brings it back.
    ScanManagerWorker::ServerResult r;
    r.id = subId;
    r.isFolder = true;
    r.mountpoint = 7;
    fx.worker->addServerResults({r});
    QSignalSpy removedPatterns(fx.worker.get(), &ScanManagerWorker::excludeRemoved);
    const int before = fx.worker->started().size();
    fx.worker->queueRemoveExcludes(-1, {fx.path("sub")});
    drain(*fx.worker);
    QCOMPARE(removedPatterns.size(), 1);
    QCOMPARE(fx.worker->started().size(), before + 1);
    QCOMPARE(fx.worker->started().last().data->localpath, fx.path("sub/b.txt"));

    // A folder pattern naming a file rescans that file's folder.
    QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    fx.worker->excludePaths(7, {fx.path("sub/b.txt")}, false);
    drain(*fx.worker);
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.at(0).at(2).value<Scan::ScanType>(), Scan::FolderScan);
}

void TestScanManagerWorker::pathStates_data()
{
    QTest::addColumn<QString>("rel");
    QTest::addColumn<bool>("settle");
    QTest::addColumn<int>("state");
    QTest::newRow("folder with uploads in flight") << "sub" << false << int(Scan::Working);
    QTest::newRow("file waiting for its upload") << "sub/b.txt" << false << int(Scan::Working);
    QTest::newRow("file whose upload failed, folder still busy") << "a.txt" << false << int(Scan::Error);
    QTest::newRow("quiet folder") << "sub" << true << int(Scan::Updated);
    QTest::newRow("file in a quiet folder") << "sub/b.txt" << true << int(Scan::Updated);
    QTest::newRow("unknown folder, nothing queued") << "nowhere/x.txt" << true << int(Scan::Error);
}

void TestScanManagerWorker::pathStates()
{
    QFETCH(QString, rel);
    QFETCH(bool, settle);
    QFETCH(int, state);
    ScannerFixture fx;
    QVERIFY(fx.open());
    drain(*fx.worker);
    // a.txt failed; b.txt still uploads, so the root stays busy.
    fx.worker->complete(fx.worker->startedFor(fx.path("a.txt")), Error::ConnectionError);
    if (settle)
        fx.worker->completeAll();
    QSignalSpy answered(fx.worker.get(), &ScanManagerWorker::pathQueried);
    fx.worker->queryPath(fx.path(rel));
    fx.worker->doWork();
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.at(0).at(0).toString(), fx.path(rel));
    QCOMPARE(int(answered.at(0).at(1).value<Scan::PathState>()), state);

    // The file-manager link reads the same from its own thread; a folder
    // without a row it leaves to the scanner.
    Scan::PathState direct = Scan::Updated;
    bool answeredDirectly = false;
    std::thread asker([&] { answeredDirectly = fx.worker->pathStates()->answer(fx.path(rel), &direct); });
    asker.join();
    QCOMPARE(answeredDirectly, !rel.startsWith(QLatin1String("nowhere")));
    if (answeredDirectly)
        QCOMPARE(int(direct), state);
}

void TestScanManagerWorker::revertUnfinishedRollsBackPendingStates()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->complete(fx.worker->startedFor(fx.path("sub/b.txt")));
    fx.write("sub/b.txt", "bravo, changed");
    fx.worker->scanFolder(7, fx.path("sub"), false);
    QCOMPARE(fx.fileState("sub/b.txt"), int(Scan::Database::Updated));
    fx.worker->revertUnfinished(7);
    // Never uploaded: gone; a pending update: persisted with no size, so the
    // next comparison finds it changed again.
    QCOMPARE(fx.fileId("a.txt"), -1);
    const auto b = fx.worker->scanDatabase().fileByPath(fx.path("sub/b.txt"));
    QCOMPARE(b.state, int(Scan::Database::Persisted));
    QCOMPARE(b.size, qint64(-1));
    QVERIFY(fx.worker->scanDatabase().folderByPath(fx.path("sub"))->checksum.isEmpty());
}

void TestScanManagerWorker::switchingHiddenFilesRescansEveryFolder()
{
    ScannerFixture fx;
    fx.write("sub/.hidden", "h");
    QVERIFY(fx.open());
    drain(*fx.worker);
    fx.worker->completeAll();
    QCOMPARE(fx.worker->startedFor(fx.path("sub/.hidden")).id, 0);

    QSignalSpy scanning(fx.worker.get(), &ScanManagerWorker::scanning);
    fx.worker->setIncludeHidden(true);
    drain(*fx.worker);
    QCOMPARE(scanning.size(), 1);
    QCOMPARE(scanning.at(0).at(1).value<Scan::ScanType>(), Scan::MountpointScan);
    QVERIFY(fx.worker->startedFor(fx.path("sub/.hidden")).id != 0);
    fx.worker->completeAll();

    // And back: the hidden file is no longer listed, but it still exists and
    // is not excluded, so nothing of it is deleted on the service.
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    fx.worker->setIncludeHidden(false);
    drain(*fx.worker);
    QCOMPARE(scanning.size(), 2);
    QVERIFY(withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed).isEmpty());
    set_scan_include_hidden(false);
}

void TestScanManagerWorker::unloadOnTheWorkerThreadAbortsScanAndUploads()
{
    ScannerFixture fx;
    for (int i = 0; i < 2000; ++i) {
        const QString rel = QStringLiteral("many/d%1").arg(i);
        QDir().mkpath(fx.path(rel));
        fx.write(rel + "/f.txt", "x");
    }
    register_scanner_meta_types();
    // The worker runs on its own thread here: its reports are recorded in this one.
    QueuedSignalSpy scanning(fx.worker.get(), &ScanManagerWorker::scanning);
    QueuedSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    QueuedSignalSpy unavailable(fx.worker.get(), &ScanManagerWorker::unavailable);
    QVERIFY(scanning.isValid() && done.isValid() && unavailable.isValid());
    fx.worker->setTickInterval(10);
    fx.worker->start();
    fx.worker->loadMountpoint(fx.mountpoint);
    QTRY_VERIFY_WITH_TIMEOUT(!fx.worker->started().isEmpty(), 10000);
    fx.worker->unloadMountpoint(fx.mountpoint, false);
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
    QCOMPARE(done.at(0).at(1).value<ScanManagerWorker::ScanResults>(), ScanManagerWorker::Aborted);
    // The walk's listing look-ahead ended with it.
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("ScanLookAhead")));
    QTRY_COMPARE_WITH_TIMEOUT(fx.worker->abortedTags(), QList<tag_t>{7}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(unavailable.size(), 1, 5000);
    QVERIFY(fx.worker->started().size() < 2000);

    // Unloading again only answers that it is unavailable.
    fx.worker->unloadMountpoint(fx.mountpoint, false);
    QTRY_COMPARE_WITH_TIMEOUT(unavailable.size(), 2, 5000);
    QCOMPARE(fx.worker->abortedTags().size(), 1);
    fx.worker->stop(true);
}

void TestScanManagerWorker::unloadAfterTheScansLastLookLeavesTheNextScanAlone()
{
    // The backup managers stop while a scan hands its last folder over: the
    // walk has looked for an abort for the last time and ends on its own.
    // The abort asked of it must not outlive it and break off the first
    // scan after the restart, which carries what changed meanwhile.
    ScannerFixture fx;
    QVERIFY(fx.open());
    QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    bool unloaded = false;
    fx.worker->onStart = [&](const QString &path) {
        if (path == fx.path("sub/b.txt") && !unloaded) {
            unloaded = true;
            fx.worker->unloadMountpoint(fx.mountpoint, true);
        }
    };
    fx.firstScan();
    QVERIFY(unloaded);
    QCOMPARE(done.size(), 1);

    fx.write("c.txt", "charlie");
    fx.worker->loadMountpoint(fx.mountpoint);
    fx.worker->runScan(fx.mountpoint.id, Scan::MountpointScan, fx.root, true);
    QCOMPARE(done.size(), 2);
    QCOMPARE(done.at(1).at(1).value<ScanManagerWorker::ScanResults>(), ScanManagerWorker::Completed);
    QVERIFY(fx.worker->startedFor(fx.path("c.txt")).data);
}

QTEST_GUILESS_MAIN(TestScanManagerWorker)
void TestScanManagerWorker::unlistableFolderKeepsItsRows_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("afterEntries"); // 0: the listing cannot start; n: it breaks off after n entries
    QTest::addColumn<bool>("folderScan");
    QTest::newRow("no access, full scan") << int(EACCES) << 0 << false;
    QTest::newRow("no access, folder scan") << int(EACCES) << 0 << true;
    QTest::newRow("read error, full scan") << int(EIO) << 0 << false;
    QTest::newRow("read error part-way, full scan") << int(EIO) << 1 << false;
    QTest::newRow("read error part-way, folder scan") << int(EIO) << 1 << true;
}

void TestScanManagerWorker::unlistableFolderKeepsItsRows()
{
    QFETCH(int, err);
    QFETCH(int, afterEntries);
    QFETCH(bool, folderScan);
    ScannerFixture fx;
    fx.write("sub/c.txt", "charlie");
    QVERIFY(QDir().mkpath(fx.path("sub/deeper")));
    fx.write("sub/deeper/d.txt", "delta");
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    QCOMPARE(fx.fileState("sub/c.txt"), int(Scan::Database::Persisted));

    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    FileSystem::ScopedBackend backend(faulty);
    yfs::FaultyFileSystem::Rule rule;
    rule.op = yfs::FaultyFileSystem::OpList;
    rule.pathContains = fx.path("sub");
    rule.err = err;
    rule.afterBytes = afterEntries;
    faulty->addRule(rule);
    auto rescan = [&] {
        if (folderScan)
            fx.worker->scanFolder(7, fx.path("sub"), true);
        else
            fx.worker->runScan(7, Scan::MountpointScan, fx.root, true);
    };

    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    CapturedLog log;
    rescan();
    QVERIFY(faulty->fired() > 0);
    QVERIFY(withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed).isEmpty());
    QVERIFY(withAction(ScannerFixture::announced(found), ScanManagerMessage::CancelUpload).isEmpty());
    for (const char *rel : {"sub/b.txt", "sub/c.txt", "sub/deeper/d.txt"})
        QVERIFY2(fx.fileState(rel) == int(Scan::Database::Persisted), rel);
    QVERIFY(fx.worker->scanDatabase().folderIdByPath(fx.path("sub/deeper")) > 0);
    QVERIFY(log.contains(QStringLiteral("Unable to list %1").arg(fx.path("sub"))));
    QCOMPARE(fx.worker->localCounts(7).errors, qint64(1));

    // Listed again, a real removal below it goes out.
    faulty->clearRules();
    QVERIFY(QFile::remove(fx.path("sub/c.txt")));
    rescan();
    const auto removed = withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().path, fx.path("sub/c.txt"));
}

void TestScanManagerWorker::folderScanNeverFollowsALink_data()
{
    QTest::addColumn<bool>("folderIsTheLink"); // else the scanned path leads through a link
    QTest::newRow("backed-up folder swapped for a link") << true;
    QTest::newRow("path through a link") << false;
}

void TestScanManagerWorker::folderScanNeverFollowsALink()
{
    QFETCH(bool, folderIsTheLink);
    ScannerFixture fx;
    const QString outside = fx.dir.path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside + "/inner"));
    testsupport::writeFile(outside + "/secret.txt", "not backed up");
    testsupport::writeFile(outside + "/inner/key.txt", "not backed up either");
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    QString scanned;
    if (folderIsTheLink) {
        QVERIFY(QDir(fx.path("sub")).removeRecursively());
        QVERIFY(QFile::link(outside, fx.path("sub")));
        scanned = fx.path("sub");
    } else {
        QVERIFY(QFile::link(outside, fx.path("lnk")));
        scanned = fx.path("lnk/inner");
    }

    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    QSignalSpy done(fx.worker.get(), &ScanManagerWorker::done);
    fx.worker->scanFolder(7, scanned, true);
    QCOMPARE(done.size(), 0); // refused before it started
    QVERIFY(ScannerFixture::announced(found).isEmpty());
    QSqlQuery q(fx.worker->scanDatabase().database());
    QVERIFY(q.exec(QStringLiteral("SELECT path FROM files UNION SELECT path FROM folders")));
    while (q.next())
        QVERIFY2(q.value(0).toString().startsWith(fx.root), qPrintable(q.value(0).toString()));
    QCOMPARE(fx.fileState("sub/b.txt"), int(Scan::Database::Persisted));
}

namespace {

// Makes a chain of folders whose full path exceeds the system's limit, one
// level at a time (no call may name the whole path), and a file at its end.
bool makeTooLongPath(const QString &base, QString *filePath)
{
    int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    QString path = base;
    const QByteArray part(100, 'p');
    while (QFile::encodeName(path).size() + 101 < 4000) {
        if (::mkdirat(fd, part.constData(), 0755) != 0)
            return false;
        const int next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        if (next < 0)
            return false;
        fd = next;
        path += QLatin1Char('/') + QString::fromLatin1(part);
    }
    // The folder itself can be listed; the file's full path is one byte too long.
    const QByteArray name(PATH_MAX - QFile::encodeName(path).size(), 'f');
    const int file = ::openat(fd, name.constData(), O_WRONLY | O_CREAT, 0644);
    ::close(fd);
    if (file < 0)
        return false;
    ::close(file);
    *filePath = path + QLatin1Char('/') + QString::fromLatin1(name);
    return true;
}

} // namespace

void TestScanManagerWorker::unreadableNamesAreLoggedOnceAndCounted_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("name not valid UTF-8") << "bad name" << "its name is not valid UTF-8";
    QTest::newRow("path longer than the system allows") << "long path" << "its path is longer than the system allows";
}

void TestScanManagerWorker::unreadableNamesAreLoggedOnceAndCounted()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    ScannerFixture fx;
    QString shown; // as the log must show it
    if (kind == QLatin1String("bad name")) {
        const QByteArray raw = QFile::encodeName(fx.root) + "/bad\xff\nname.txt";
        const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        QVERIFY(QFile::encodeName(QFile::decodeName(raw)) != raw);
        shown = fx.root + QStringLiteral("/bad\\xff\\nname.txt");
    } else {
        QString longPath;
        QVERIFY(makeTooLongPath(fx.path("sub"), &longPath));
        shown = longPath.left(60);
    }
    // A name with a line break is backed up; its log lines stay one line each.
    fx.write("two\nlines.txt", "x");

    QVERIFY(fx.open());
    CapturedLog log;
    fx.firstScan();
    fx.worker->runScan(7, Scan::MountpointScan, fx.root, true);
    QCOMPARE(fx.worker->localCounts(7).errors, qint64(1));
    QStringList notBackedUp;
    for (const QString &line : log.lines()) {
        QVERIFY2(!line.contains(QLatin1Char('\n')), qPrintable(line));
        if (line.contains(QStringLiteral("Not backing up")))
            notBackedUp << line;
    }
    QCOMPARE(notBackedUp.size(), 1);
    QVERIFY2(notBackedUp.first().contains(shown) && notBackedUp.first().contains(reason),
             qPrintable(notBackedUp.first()));
    QStringList uploaded;
    for (const auto &s : fx.worker->started())
        uploaded << s.data->localpath.mid(fx.root.size() + 1);
    uploaded.sort();
    QCOMPARE(uploaded, (QStringList{"a.txt", "sub/b.txt", "two\nlines.txt"}));
}

void TestScanManagerWorker::unmountedVolumeKeepsItsRows_data()
{
    QTest::addColumn<QString>("at"); // where the volume is mounted, below the backup folder's root
    QTest::newRow("volume mounted below the backup folder") << "usb";
    QTest::newRow("volume mounted at the backup folder") << "";
}

void TestScanManagerWorker::unmountedVolumeKeepsItsRows()
{
    QFETCH(QString, at);
    ScannerFixture fx;
    // A small volume outside the backup folder, bound into it as a drive
    // would be mounted there.
    const QString drive = fx.dir.path() + QStringLiteral("/drive");
    const QString mounted = at.isEmpty() ? fx.root : fx.path(at);
    const QString rel = at.isEmpty() ? QString() : at + QLatin1Char('/');
    QVERIFY(QDir().mkpath(drive));
    QVERIFY(QDir().mkpath(mounted));
    testsupport::SmallVolume volume(drive, 1 << 20);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why() + QStringLiteral("; run as root to test unmounted volumes")));
    QVERIFY(volume.bindTo(mounted));
    QVERIFY(QDir().mkpath(mounted + "/photos"));
    fx.write(rel + "photos/p.jpg", "picture");
    fx.write(rel + "q.txt", "note");
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    QCOMPARE(fx.fileState(rel + "photos/p.jpg"), int(Scan::Database::Persisted));

    // Unmounted: the folder below the volume is left in its place.
    QVERIFY(volume.unbind());
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    CapturedLog log;
    fx.worker->runScan(7, Scan::MountpointScan, fx.root, true);
    fx.worker->scanFolder(7, mounted, true);
    fx.worker->scanFolder(7, fx.root, true);
    QVERIFY(withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed).isEmpty());
    QCOMPARE(fx.fileState(rel + "q.txt"), int(Scan::Database::Persisted));
    QCOMPARE(fx.fileState(rel + "photos/p.jpg"), int(Scan::Database::Persisted));
    QCOMPARE(log.count(QStringLiteral("is not on its volume")), 1);

    // Back: scanned as before; a file removed meanwhile is removed.
    QVERIFY(QFile::remove(drive + "/q.txt"));
    QVERIFY(volume.bindTo(mounted));
    fx.worker->runScan(7, Scan::MountpointScan, fx.root, true);
    QVERIFY(log.contains(QStringLiteral("The volume of %1 is back").arg(mounted)));
    const auto removed = withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().path, mounted + "/q.txt");
    QCOMPARE(fx.fileState(rel + "photos/p.jpg"), int(Scan::Database::Persisted));
}

void TestScanManagerWorker::volumeAwayAtStartKeepsItsRows_data()
{
    QTest::addColumn<QString>("at");        // where the volume is mounted, below the backup folder's root
    QTest::addColumn<bool>("folderGoes");   // its mount folder goes with it (as removable drives' do)
    // Its return is found by the look every minute (no mount event), not by a scan.
    QTest::addColumn<bool>("byClock");
    QTest::newRow("below, its folder left") << "usb" << false << false;
    QTest::newRow("below, its folder gone") << "media/usb" << true << false;
    QTest::newRow("at the backup folder") << "" << false << false;
    QTest::newRow("below, back at the next minute") << "usb" << false << true;
    QTest::newRow("at the backup folder, back at the next minute") << "" << false << true;
}

void TestScanManagerWorker::volumeAwayAtStartKeepsItsRows()
{
    QFETCH(QString, at);
    QFETCH(bool, folderGoes);
    QFETCH(bool, byClock);
    yclock::ScopedClock clock(1.0);
    ScannerFixture fx;
    const QString drive = fx.dir.path() + QStringLiteral("/drive");
    const QString mounted = at.isEmpty() ? fx.root : fx.path(at);
    const QString rel = at.isEmpty() ? QString() : at + QLatin1Char('/');
    QVERIFY(QDir().mkpath(drive));
    QVERIFY(QDir().mkpath(mounted));
    testsupport::SmallVolume volume(drive, 1 << 20);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why() + QStringLiteral("; run as root to test unmounted volumes")));
    QVERIFY(volume.bindTo(mounted));
    QVERIFY(QDir().mkpath(mounted + "/photos"));
    fx.write(rel + "photos/p.jpg", "picture");
    fx.write(rel + "q.txt", "note");
    QVERIFY(fx.open());
    fx.firstScan();
    fx.worker->completeAll();
    QCOMPARE(fx.fileState(rel + "q.txt"), int(Scan::Database::Persisted));

    // The client ends; the volume is unmounted; the client starts again.
    const QString dbPath = fx.worker->scanDatabase().path();
    fx.worker.reset();
    QVERIFY(volume.unbind());
    if (folderGoes)
        QVERIFY(QDir(fx.path(at)).removeRecursively() && QDir().rmdir(QFileInfo(fx.path(at)).path()));
    fx.worker = std::make_unique<RecordingScanner>(false, dbPath);
    CapturedLog log;
    QVERIFY(fx.open());
    QSignalSpy found(fx.worker.get(), &ScanManagerWorker::found);
    QSignalSpy status(fx.worker.get(), &ScanManagerWorker::mountpointStatus);
    fx.firstScan();
    fx.worker->scanFolder(7, fx.root, true);
    QVERIFY(withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed).isEmpty());
    QCOMPARE(fx.fileState(rel + "q.txt"), int(Scan::Database::Persisted));
    QCOMPARE(fx.fileState(rel + "photos/p.jpg"), int(Scan::Database::Persisted));
    QCOMPARE(log.count(QStringLiteral("is not on its volume")), 1);
    bool told = false;
    for (const QList<QVariant> &args : status)
        told |= args.at(2).value<ScanManagerMessage::ScanMountpointStatusReasons>() == ScanManagerMessage::VolumeAway;
    QVERIFY(told);

    // Mounted again: nothing is uploaded again, nothing removed.
    const QString back = QStringLiteral("The volume of %1 is back").arg(mounted);
    if (byClock) {
        // The tick looks once a minute: no events are handled meanwhile,
        // so no change of the mounts is seen. A look while it is away.
        drain(*fx.worker);
        clock.clock().advance(ScanManagerWorker::VolumeCheckMs);
        drain(*fx.worker);
        QVERIFY(QDir().mkpath(mounted));
        QVERIFY(volume.bindTo(mounted));
        clock.clock().advance(ScanManagerWorker::VolumeCheckMs - 1000);
        drain(*fx.worker);
        QVERIFY(!log.contains(back));
        QCOMPARE(fx.fileState(rel + "q.txt"), int(Scan::Database::Persisted));
        clock.clock().advance(1000);
        drain(*fx.worker);
        QCOMPARE(log.count(back), 1);
    } else {
        QVERIFY(QDir().mkpath(mounted));
        QVERIFY(volume.bindTo(mounted));
        fx.firstScan();
    }
    QVERIFY(log.contains(back));
    QVERIFY(withAction(ScannerFixture::announced(found), ScanManagerMessage::Removed).isEmpty());
    QVERIFY(fx.worker->started().isEmpty());
}

#include "tst_scanmanagerworker.moc"

// At the process's end the worker leaves its upload bookkeeping to the exit;
// what it wrote to its store is still there for the next start, and an upload
// that had not ended is still pending there.
// The store as a process that dies in the middle of a first scan leaves it
// (the files on disk at that moment, a journal included) is taken up by the
// next run's scan: every file is found again, with a row of its own, and
// uploaded.
void TestScanManagerWorker::scanAfterAFirstScanCutShortFindsEveryFile()
{
    const QString copy = QStringLiteral("/crash/sm.db");
    QString crashed;
    QString dbPath;
    {
        ScannerFixture fx;
        QVERIFY(fx.open());
        dbPath = fx.worker->scanDatabase().path();
        crashed = fx.dir.path() + copy;
        QVERIFY(QDir().mkpath(QFileInfo(crashed).path()));
        bool copied = false;
        fx.worker->onStart = [&](const QString &) {
            if (copied)
                return;
            copied = true;
            for (const QString &suffix : {QString(), QStringLiteral("-journal")}) {
                if (QFile::exists(dbPath + suffix))
                    QFile::copy(dbPath + suffix, crashed + suffix);
            }
        };
        fx.firstScan();
        QVERIFY(copied);
        fx.worker.reset();
        {
            // Cut short indeed: no file of that scan had its row on disk.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("crashed"));
            db.setDatabaseName(crashed);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM files")) && q.next());
            QCOMPARE(q.value(0).toInt(), 0);
            q = QSqlQuery();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("crashed"));

        RecordingScanner again(false, crashed);
        QVERIFY(again.openDatabase());
        again.loadMountpoint(fx.mountpoint);
        again.runScan(fx.mountpoint.id, Scan::MountpointScan, fx.root, false);
        QStringList uploaded;
        for (const auto &s : again.started()) {
            uploaded << s.data->localpath;
            const auto row = again.scanDatabase().fileById(s.data->extraData.value("id").toInt());
            QCOMPARE(row->path, s.data->localpath);
            QCOMPARE(row->state, int(Scan::Database::Added));
        }
        uploaded.sort();
        QCOMPARE(uploaded, (QStringList{fx.path("a.txt"), fx.path("sub/b.txt")}));
        QVERIFY(again.scanDatabase().folderIdByPath(fx.path("sub")) > 0);
    }
}

void TestScanManagerWorker::workerGoingWithTheProcessLeavesItsRowsWritten()
{
    ScannerFixture fx;
    QVERIFY(fx.open());
    fx.firstScan();
    QCOMPARE(fx.worker->started().size(), 2);
    fx.worker->complete(fx.worker->startedFor(fx.path("a.txt")));
    const QString dbPath = fx.worker->scanDatabase().path();

    mark_process_ending();
    fx.worker.reset();

    Scan::Database again(dbPath, [] { return false; });
    QVERIFY(again.initialize());
    const auto done = again.fileByPath(fx.path("a.txt"));
    QCOMPARE(done.state, int(Scan::Database::Persisted));
    QVERIFY(!done.checksum.isEmpty());
    QCOMPARE(again.fileByPath(fx.path("sub/b.txt")).state, int(Scan::Database::Added));
}
