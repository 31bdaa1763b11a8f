// The item models' own rules, each model under QAbstractItemModelTester:
// the upload error counts per code, the folder rows matched by exact path,
// the figures that would divide by zero, the download queue's purge on the
// process clock and its abort and clear, the download rows' order, the
// upload rows' states, and the name-repair list's repeated paths.
#include "clock.h"
#include "downloadmodel.h"
#include "downloadqueuemodel.h"
#include "filecounttext.h"
#include "mountpointmodel.h"
#include "transformmodel.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "uploadobserver.h"
#include "yfilesystemmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

// The id, code and path vary per test. The message is built from the code (500 gives "failed
// 500"), and the attempt count is fixed at 4 so that uploadErrorRows can tell it from the 1 that a
// new row shows.
UploadErrorManager::UploadError uploadError(int id, int code, const QString &path = QStringLiteral("/d/f.txt"))
{
    UploadErrorManager::UploadError e;
    e.id = id;
    e.error = Error(code, QStringLiteral("failed %1").arg(code));
    e.mountpoint = 3;
    e.path = path;
    e.attempts = 4;
    return e;
}

// The display name is the last part of the path, so "/data/docs" is named "docs". The folder
// starts as existing and Scanning; tests change single fields on the returned copy and pass it to
// updated() to see which cells react.
Mountpoint folder(int id, const QString &path, Mountpoint::StatusName status = Mountpoint::Scanning)
{
    Mountpoint mp(QFileInfo(path).fileName(), path, Mountpoint::BackupFolder);
    mp.id = id;
    mp.exists = true;
    mp.status = status;
    mp.noSchedule = true;
    return mp;
}

// The caller has to keep the returned pointer in a local, because the tester checks the model on
// its signals only while it lives. Declared after the model, it is also destroyed before it. In
// QtTest mode a broken model rule is reported as a failure of the running test.
template<typename M>
std::unique_ptr<QAbstractItemModelTester> tester(M *model)
{
    return std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
}

// The size defaults to 100, so progress has a total to divide by. downloadOrderAndEmptyProgress
// passes 0 to reach the other case.
DownloadItemData download(qint64 id, int state, qint64 size = 100)
{
    DownloadItemData d;
    d.id = id;
    d.state = state;
    d.size = size;
    d.name = QStringLiteral("f%1").arg(id);
    return d;
}

} // namespace

// Qt Test finds the private slots by itself and runs them in order of declaration; a slot ending
// in _data feeds rows to the slot of the same name. The tests build their models as locals, so no
// rows carry over from one test to the next.
class TestModels : public QObject
{
    Q_OBJECT

private slots:
    void fileCountText_data();
    void fileCountText();

    void uploadErrorCountsFollowTheCode();
    void uploadErrorRows_data();
    void uploadErrorRows();

    void folderRowsMatchPathsExactly();
    void folderPercentWithoutFiles();
    void folderPlaceholderAndRanges();
    void folderExcludesAndIdle();

    void queuePurgeOnTheClock();
    void queueAbortAndClear();

    void downloadOrderAndEmptyProgress();
    void uploadStatesAndProgress();

    void repeatedBlockPathReplacesTheRow();

    void folderTreeClicksAndExactPaths();
};

// The column names and types must match the QFETCH lines in fileCountText(). The rows fix the
// wording at its edges: only 1 takes the singular, 0 takes the plural, and 1000 bytes are still
// written out in Bytes.
void TestModels::fileCountText_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << 1 << qint64(5) << QStringLiteral("1 file ( 5 Bytes )");
    QTest::newRow("none") << 0 << qint64(0) << QStringLiteral("0 files ( 0 Bytes )");
    QTest::newRow("many") << 3 << qint64(1000) << QStringLiteral("3 files ( 1000 Bytes )");
}

void TestModels::fileCountText()
{
    QFETCH(int, files);
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(file_count_text(Count(files, bytes)), text);
}

void TestModels::uploadErrorCountsFollowTheCode()
{
    UploadErrorModel model;
    auto t = tester(&model);
    QSignalSpy updated(&model, &UploadErrorModel::errors_updated);
    model.addErrorUpload(uploadError(1, Error::CapacityError));
    model.addErrorUpload(uploadError(2, Error::CapacityError));
    model.addErrorUpload(uploadError(2, Error::ConnectionError)); // known id: nothing
    QCOMPARE(model.rowCount(), 2);
    // Three adds give two signals: the repeated id 2 changes neither the rows nor the counts, even
    // though it came with a different code.
    QCOMPARE(updated.count(), 2);
    QCOMPARE(model.errorCount(Error::CapacityError), 2);

    // The account grew: row 1 now fails for another reason, and goes later.
    model.updateErrorUpload(uploadError(1, Error::ConnectionError));
    QCOMPARE(model.errorCount(Error::CapacityError), 1);
    QCOMPARE(model.errorCount(Error::ConnectionError), 1);
    // Removal has to take the row out of the code it holds now, not the one it was added with. Row
    // 1 moved from CapacityError to ConnectionError, so the connection count drops from 1 to 0
    // while the capacity count stays at 1 for row 2.
    model.removeErrorUpload(1);
    QCOMPARE(model.errorCount(Error::CapacityError), 1);
    QCOMPARE(model.errorCount(Error::ConnectionError), 0);
    model.removeErrorUpload(2);
    QCOMPARE(model.errorCount(Error::CapacityError), 0);
    QCOMPARE(updated.constLast().at(0).toInt(), 0);
    // A code that no row ever had counts as 0.
    QCOMPARE(model.errorCount(77), 0);
}

void TestModels::uploadErrorRows_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("/home/u/a.txt") << QStringLiteral("a.txt");
    QTest::newRow("no slash") << QStringLiteral("a.txt") << QStringLiteral("a.txt");
    // The name is whatever follows the last slash, so a path ending in one gives an empty name,
    // while a path without a slash is its own name.
    QTest::newRow("trailing slash") << QStringLiteral("/home/u/") << QString();
}

void TestModels::uploadErrorRows()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    UploadErrorModel model;
    auto t = tester(&model);
    model.addErrorUpload(uploadError(7, 500, path));
    QCOMPARE(model.index(0, UploadErrorModel::FileNameColumn).data().toString(), name);
    // A new row counts one attempt; the next update shows the manager's count.
    QCOMPARE(model.index(0, UploadErrorModel::AttemptsColumn).data().toInt(), 1);
    model.updateErrorUpload(uploadError(7, 500, path));
    QCOMPARE(model.index(0, UploadErrorModel::AttemptsColumn).data().toInt(), 4);
    QCOMPARE(model.index(0, UploadErrorModel::ErrorColumn).data().toString(), QStringLiteral("failed 500"));
    // The name column shows only the last part, so the error's tooltip is where the full path can
    // be read.
    QCOMPARE(model.index(0, UploadErrorModel::ErrorColumn).data(Qt::ToolTipRole).toString(), path);
}

void TestModels::folderRowsMatchPathsExactly()
{
    MountpointModel model;
    auto t = tester(&model);
    // Two folders whose paths differ only in case are two folders here.
    model.added(folder(1, QStringLiteral("/data/A")), Error());
    model.added(folder(2, QStringLiteral("/data/a")), Error());
    QCOMPARE(model.rowCount(), 2);
    Mountpoint lower = folder(2, QStringLiteral("/data/a"), Mountpoint::AllGood);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.updated(lower);
    QCOMPARE(changed.count(), 1);
    // The update must land on row 1. A match that ignored case could stop at "/data/A" in row 0
    // and change the wrong folder's status.
    QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 1);
    QCOMPARE(model.index(0, MountpointModel::StatusColumn).data().toString(), QStringLiteral("Scanning"));
    QCOMPARE(model.index(1, MountpointModel::StatusColumn).data().toString(), QStringLiteral("All Good :)"));
    model.deleted(lower, Error());
    QCOMPARE(model.paths(), QStringList{QStringLiteral("/data/A")});
}

void TestModels::folderPercentWithoutFiles()
{
    MountpointModel model;
    auto t = tester(&model);
    Mountpoint mp = folder(1, QStringLiteral("/data/empty"));
    // With 3 files in slot 1 and nothing yet in slot 5, the fraction would be 3 / 0. The model has
    // to give a finite 0.0 here instead.
    mp.setCount(1, Count(3, 30)); // new files reported before the total
    model.added(mp, Error());
    const QVariant percent = model.index(0, MountpointModel::PercentColumn).data();
    QVERIFY(std::isfinite(percent.toDouble()));
    QCOMPARE(percent.toDouble(), 0.0);
    mp.setCount(5, Count(4, 40));
    model.updated(mp);
    // Slot 1 holds 3 files and 30 bytes, slot 5 holds 4 files and 40 bytes. Both ratios are 0.75,
    // so this check does not tell which of the two the column uses.
    QCOMPARE(model.index(0, MountpointModel::PercentColumn).data().toDouble(), 0.75);
}

void TestModels::folderPlaceholderAndRanges()
{
    MountpointModel model;
    auto t = tester(&model);
    // An empty model still has one row, a placeholder without data or item behind it. Code that
    // walks the rows must therefore expect a null itemAt(), and suspendAt() answers DoesNotExist
    // for it.
    QCOMPARE(model.rowCount(), 1);
    QVERIFY(!model.index(0, 0).data().isValid());
    QVERIFY(!model.itemAt(model.index(0, 0)));
    QCOMPARE(model.suspendAt(model.index(0, 0)).code(), int(Error::DoesNotExist));
    Mountpoint sync = folder(9, QStringLiteral("/sync"));
    sync.type = Mountpoint::SyncFolder;
    // A folder of type SyncFolder in the list gets no row, so paths() stays empty.
    model.list({sync});
    QVERIFY(model.paths().isEmpty());

    Mountpoint mp = folder(1, QStringLiteral("/data/docs"));
    model.added(mp, Error());
    // The count stays at 1 because the first folder takes the placeholder's place; only itemAt()
    // shows the difference.
    QCOMPARE(model.rowCount(), 1);
    QVERIFY(model.itemAt(model.index(0, 0)));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    mp.status = Mountpoint::Uploading;
    mp.exists = false;
    mp.setCount(5, Count(2, 20));
    model.updated(mp);
    // Three fields change in one update, yet views get a single dataChanged whose range runs from
    // the first changed column to the last, 3 to 23.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex().column(), 3);
    QCOMPARE(changed.at(0).at(1).toModelIndex().column(), 23);
    mp.nextPeriodStart = QDateTime(QDate(2030, 1, 1), QTime(8, 0));
    model.updated(mp);
    QCOMPARE(changed.count(), 2);
    // The status and counts set earlier are already in the row, so this update announces nothing
    // but column 25, the one that depends on nextPeriodStart.
    QCOMPARE(changed.at(1).at(0).toModelIndex().column(), 25);
    QCOMPARE(changed.at(1).at(1).toModelIndex().column(), 25);
    model.deleted(mp, Error());
    QCOMPARE(model.rowCount(), 1);
    // Deleting the last folder brings the placeholder back, so the row count is again 1 with no
    // item.
    QVERIFY(!model.itemAt(model.index(0, 0)));
}

void TestModels::folderExcludesAndIdle()
{
    MountpointModel model;
    auto t = tester(&model);
    QSignalSpy idle(&model, &MountpointModel::idle);
    QSignalSpy added(&model, &MountpointModel::excludesAdded);
    model.added(folder(1, QStringLiteral("/data/docs")), Error());
    QCOMPARE(idle.constLast().at(0).toBool(), false);
    model.updated(folder(1, QStringLiteral("/data/docs"), Mountpoint::AllGood));
    // idle carries false while the folder is Scanning and turns true once the only folder is
    // AllGood.
    QCOMPARE(idle.constLast().at(0).toBool(), true);

    // The same path is given twice on purpose. It must be announced once, and the single removal
    // below must leave currentExcludes() empty, with no second entry behind. The refresh runs
    // while there is an exclude and stops when the last one goes.
    model.addExclude(1, {QStringLiteral("/data/docs/tmp"), QStringLiteral("/data/docs/tmp")}, true);
    QCOMPARE(added.count(), 1);
    QVERIFY(model.isRefreshRunning());
    model.removeExclude(1, {QStringLiteral("/data/docs/tmp")}, true);
    QVERIFY(model.currentExcludes().isEmpty());
    QVERIFY(!model.isRefreshRunning());
    QSignalSpy any(&model, &MountpointModel::excludesRemoved);
    // Going from no excludes to no excludes is not a change, so neither signal may fire; the count
    // of added is still the 1 from the earlier call.
    model.updateExcludes({}, {});
    QCOMPARE(added.count(), 1);
    QCOMPARE(any.count(), 0);
}

void TestModels::queuePurgeOnTheClock()
{
    // The finish time and the purge's idea of now both come from the process clock, so replacing
    // it lets the test pass ten minutes with advance() instead of waiting.
    yclock::ScopedClock clock(1.0);
    DownloadQueueModel model;
    auto t = tester(&model);
    QSignalSpy waiting(&model, &DownloadQueueModel::rows_updated);
    DownloadJobDescription job;
    job.uri = QStringLiteral("2 files");
    job.path = QStringLiteral("/restore");
    model.queue_started(4, job, CountPair(Count(0, 0), Count(2, 20)));
    // The id decides: a second start with id 4 refreshes the row instead of adding one. The first
    // Count of the pair is what is done, the second the total, so the completed column now reads 1
    // file and 10 bytes.
    model.queue_started(4, job, CountPair(Count(1, 10), Count(2, 20))); // an update
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.index(0, DownloadQueueModel::CompletedColumn).data().toString(), QStringLiteral("1 file ( 10 Bytes )"));
    QCOMPARE(waiting.count(), 0);
    model.queue_completed(4);
    // rows_updated stays silent while the queue runs and fires on completion, which also starts
    // the purge timer.
    QCOMPARE(waiting.count(), 1);
    QVERIFY(model.isPurgeRunning());

    // Ten minutes exactly: still listed at the next tick.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // The constant is in seconds and advance() takes milliseconds, hence the factor of 1000. A row
    // goes only when its age is past the limit, not equal to it: the first purge keeps it, and one
    // more second removes it.
    clock.clock().advance(DownloadQueueModel::KeepFinishedSecs * 1000);
    // purge is called by name to stand in for a timer tick. The model lives in this thread, so the
    // call has finished before the next line.
    QMetaObject::invokeMethod(&model, "purge");
    QCOMPARE(model.rowCount(), 1);
    clock.clock().advance(1000);
    QMetaObject::invokeMethod(&model, "purge");
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(removed.count(), 1);
    QVERIFY(!model.isPurgeRunning());
}

void TestModels::queueAbortAndClear()
{
    DownloadQueueModel model;
    auto t = tester(&model);
    QSignalSpy abort(&model, &DownloadQueueModel::abort_please);
    DownloadJobDescription job;
    // The file counts match, 1 of 1, but the bytes are 10 of 11. clearQueue() must look at the
    // bytes too, or it would drop a queue that is still running.
    model.queue_started(1, job, CountPair(Count(1, 10), Count(1, 11)));
    // Paused: the abort is not asked for.
    model.setPaused(true);
    model.abortQueue(1);
    QCOMPARE(abort.count(), 0);
    model.setPaused(false);
    // Bytes short of the total: not cleared.
    model.clearQueue(1);
    QCOMPARE(model.rowCount(), 1);
    model.abortQueue(1);
    // The count is 1, not 2: the abort made while paused was dropped, not kept for later. Asking
    // for the abort does not remove the row either; it waits for queue_completed().
    QCOMPARE(abort.count(), 1);
    QCOMPARE(model.rowCount(), 1);
    model.queue_completed(1);
    // An aborted queue leaves as soon as it completes. It is not kept for ten minutes like one
    // that finished normally, so no purge timer is started.
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!model.isPurgeRunning());
}

void TestModels::downloadOrderAndEmptyProgress()
{
    DownloadModel model;
    auto t = tester(&model);
    model.addDownload(download(1, DownloadItemData::Queued));
    model.addDownload(download(2, DownloadItemData::Queued));
    model.updateDownload(download(2, DownloadItemData::Failed));
    model.addDownload(download(3, DownloadItemData::Queued)); // above the failed row
    model.updateDownload(download(3, DownloadItemData::Confirming));
    // Reads the ids from top to bottom at the moment of the call, so it can be used again after
    // each change of order.
    auto order = [&] {
        QList<qint64> ids;
        for (int row = 0; row < model.rowCount(); ++row)
            ids << model.itemAt(row)->id;
        return ids;
    };
    // Failed rows sink and active ones rise: 3 was put in above the failed 2, and Confirming lifts
    // it over 1, which is still Queued.
    QCOMPARE(order(), (QList<qint64>{3, 1, 2}));

    // A file of no bytes being downloaded shows no progress, not a NaN.
    model.addDownload(download(4, DownloadItemData::Queued, 0));
    model.updateDownload(download(4, DownloadItemData::Downloading, 0));
    // The row is looked up after the state change, since the state decides the position. With a
    // size of 0 the plain division would be 0 / 0.
    const int row = order().indexOf(4);
    QCOMPARE(model.progressAt(row), 0.0);
    QCOMPARE(model.index(row, DownloadModel::ProgressColumn).data().toDouble(), 0.0);
    model.addProgress(4, 0, 0);
    QVERIFY(std::isfinite(model.index(row, DownloadModel::ProgressColumn).data().toDouble()));

    QSignalSpy progress(&model, &DownloadModel::downloadProgress);
    // order() is evaluated once, before the loop starts, so removing rows does not disturb the ids
    // being walked. Four removals give one downloadProgress, and the rate timer stops with the
    // list empty.
    for (qint64 id : order())
        model.removeDownload(int(id));
    QCOMPARE(progress.count(), 1);
    QVERIFY(!model.isRateTimerRunning());
}

void TestModels::uploadStatesAndProgress()
{
    UploadModel model;
    auto t = tester(&model);
    UploadData d;
    d.id = 5;
    d.path = QStringLiteral("/home/u/big.bin");
    d.name = QStringLiteral("big.bin");
    d.size = 1000;
    model.add(d);
    QVERIFY(model.isTicking());
    model.updatedStatus(5, UploadData::Checksumming);
    model.updatedProgress(5, 600, 1000);
    // 600 of 1000 bytes checksummed gives 0.6. This share belongs to the checksum phase alone,
    // which is why it must not carry over into the upload.
    QCOMPARE(model.progressAt(0), 0.6);
    // Entering the upload restarts the progress at 0.
    model.updatedStatus(5, UploadData::Uploading);
    QCOMPARE(model.progressAt(0), 0.0);
    QCOMPARE(model.index(0, UploadModel::StateColumn).data().toString(), QStringLiteral("Uploading"));
    QVERIFY(model.index(0, UploadModel::SpeedColumn).data().toString().endsWith(QLatin1String("bit/s")));
    QCOMPARE(model.index(3, 0).isValid(), false);

    QSignalSpy progress(&model, &UploadModel::uploadProgress);
    model.rem(5);
    QCOMPARE(progress.count(), 1);
    // Removing the row reports the full size of 1000 bytes, although the upload's own progress
    // still stood at 0. The ticking that began with the first row ends with the last.
    QCOMPARE(progress.at(0).at(0).value<Count>().bytes, qint64(1000));
    QVERIFY(!model.isTicking());
    QCOMPARE(UploadModel::stateFor(yupl::Uploading), UploadData::Uploading);
    QCOMPARE(UploadModel::stateFor(yupl::Checksumming), UploadData::Checksumming);
}

void TestModels::repeatedBlockPathReplacesTheRow()
{
    transformmodel model;
    auto t = tester(&model);
    model.productName = QStringLiteral("Yelvo");
    // The first function supplies the short texts and the second the long ones, each from the
    // block's action. Putting the action number into the text shows below which block a row
    // belongs to.
    model.setBlockTexts([](blockitem::block_action a) { return QStringLiteral("short %1").arg(int(a)); },
                        [](blockitem::block_action a) { return QStringLiteral("long %1").arg(int(a)); });
    QSignalSpy removedId(&model, &transformmodel::removed_id);
    model.added_block(transforms::make_blockerror(3, 1, 0, QStringLiteral("/s/a.txt"), QString()));
    model.added_block(transforms::make_blockerror(1, 2, 0, QStringLiteral("/s/b.txt"), QString()));
    auto repeat = transforms::make_blockerror(5, 3, 0, QStringLiteral("/s/a.txt"), QStringLiteral("own words"));
    model.added_block(repeat);
    QCOMPARE(model.rowCount(), 2);
    // The repeat does not take over the old position: the earlier row for a.txt goes and the new
    // one is appended, which moves b.txt up from row 1 to row 0.
    QCOMPARE(model.itemAt(1)->id(), repeat->id);
    QCOMPARE(model.index(1, 1).data().toString(), QStringLiteral("/s/a.txt"));
    // Text carried by the block wins over the short text function. The long text still comes from
    // its function, giving "long 5" for action 5.
    QCOMPARE(model.itemAt(1)->data(transformmodeliteminterface::ShortTextKey, Qt::DisplayRole).toString(),
             QStringLiteral("own words"));
    QCOMPARE(model.itemAt(0)->data(transformmodeliteminterface::ShortTextKey, Qt::DisplayRole).toString(),
             QStringLiteral("short 1"));
    QCOMPARE(model.itemAt(1)->data(transformmodeliteminterface::LongTextKey, Qt::DisplayRole).toString(),
             QStringLiteral("long 5"));
    // A replaced row is not announced through removed_id, since its path is still blocked. The
    // signal is for blocks that are really gone, and an unknown id such as 4242 does not raise it
    // either.
    QCOMPARE(removedId.count(), 0);
    // The slots are not numbered by action: the remaining blocks have actions 1 and 5, and slots 0
    // and 2 are filled. The replaced block of action 3 must have left the tally, so the sum equals
    // the two rows.
    QCOMPARE(model.errorCounts(), (QList<int>{1, 0, 1, 0, 0}));
    QVERIFY(!model.index(0, 0).data(Qt::EditRole).isValid());

    model.removed_block(4242);
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(removedId.count(), 0);
    model.removed_block(repeat->id);
    QCOMPARE(removedId.count(), 1);
    // The path is free again: the next block on it is a new row.
    model.added_block(transforms::make_blockerror(3, 4, 0, QStringLiteral("/s/a.txt"), QString()));
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(model.itemForId(model.itemAt(0)->id()));
}

void TestModels::folderTreeClicksAndExactPaths()
{
    QTemporaryDir dir;
    // "A" and "a" must be two folders on disk, so the temporary directory has to be on a file
    // system that tells case apart.
    for (const char *rel : {"A/deep", "a/deep", "appdata/db"})
        QVERIFY(QDir().mkpath(dir.filePath(QLatin1String(rel))));
    const QString upper = dir.filePath(QStringLiteral("A"));
    const QString lower = dir.filePath(QStringLiteral("a"));
    MountpointModel mountpoints;
    // This exclude is set before the tree is built, so the tree treats it as committed and has no
    // pending change at the start. The tree keeps using this model, which is declared first and so
    // outlives it.
    mountpoints.addExclude(-1, {upper}, true);
    YFileSystemModel tree(QStringLiteral("/"), &mountpoints);
    tree.setAppDataFolder(dir.filePath(QStringLiteral("appdata")));
    auto t = tester(&tree);
    // The file system's root is the one top item, named "/".
    QCOMPARE(tree.rowCount(), 1);
    QCOMPARE(tree.index(0, 0).data().toString(), QStringLiteral("/"));
    // openPath() goes down from the root to the folder and returns its index; pathOf() must turn
    // that index back into the same path.
    const QModelIndex at = tree.openPath(dir.path());
    QVERIFY(at.isValid());
    QCOMPARE(tree.pathOf(at), dir.path());

    // The committed pattern is "A"; "a" is another folder, untouched.
    const QModelIndex upperIndex = tree.indexForPath(upper);
    const QModelIndex lowerIndex = tree.indexForPath(lower);
    QCOMPARE(upperIndex.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(lowerIndex.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(tree.stateOf(lower + QStringLiteral("/deep")), int(YFileSystemModel::Untouched));
    // A folder's state follows from its place relative to the excluded one: "A/deep" lies below
    // it, and the temporary directory that holds "A" lies above it.
    QCOMPARE(tree.stateOf(upper + QStringLiteral("/deep")), int(YFileSystemModel::BelowExcluded));
    QCOMPARE(tree.stateOf(dir.path()), int(YFileSystemModel::AboveExcluded));

    // A click adds "a", a second one takes it back.
    QSignalSpy changed(&tree, &YFileSystemModel::modelchanged);
    QVERIFY(tree.setData(lowerIndex, Qt::Checked, Qt::CheckStateRole));
    QVERIFY(tree.hasPendingChanges());
    QCOMPARE(lowerIndex.data(Qt::ToolTipRole).toString(), QStringLiteral("Exclude added. To confirm press 'Apply'"));
    // A pending exclude reaches the subfolders as well, but as BelowAddition instead of
    // BelowExcluded, so it can be told from a committed one until it is applied.
    QCOMPARE(tree.stateOf(lower + QStringLiteral("/deep")), int(YFileSystemModel::BelowAddition));
    QVERIFY(tree.setData(lowerIndex, Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(!tree.hasPendingChanges());
    // One modelchanged for each accepted click, the one that added the exclude and the one that
    // took it back.
    QCOMPARE(changed.count(), 2);
    // The application's data stays excluded.
    const QModelIndex appdata = tree.indexForPath(dir.filePath(QStringLiteral("appdata")));
    // setData() has to return false as well as keep the box checked, so that the view knows the
    // click was refused.
    QVERIFY(!tree.setData(appdata, Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(appdata.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
}

QTEST_MAIN(TestModels)

#include "tst_models.moc"
