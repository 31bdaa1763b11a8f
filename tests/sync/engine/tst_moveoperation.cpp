// The move of the sync folder into another parent folder: the folder and its
// database rows arrive at the new place, and a move that cannot be done
// leaves everything as it was.

#include "block.h"
#include "drives.h"
#include "filefixtures.h"
#include "folderentry.h"
#include "moveoperation.h"
#include "sharedfolder.h"
#include "syncdata.h"
#include "ysyncdatabase.h"
#include "ysyncfile.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Stays the same through a move: the remote path of each row is built from it, and the tests
// compare against it again after the local paths have changed.
const QString RemoteRoot = QStringLiteral("/alice/Yelvo/Sync");

// A sync folder with a few folders and files, a share and a delete block in
// its database. The folder ids have a gap (a folder row that was deleted),
// so that a copy which numbers rows afresh shows whether it keeps the links
// between rows.
struct MovableSync
{
    // Owns everything on disk: the sync folder, the appdata folder and the parents the tests move
    // to lie below it, and it is all removed when the struct goes.
    QTemporaryDir dir;
    QString root;
    QString appdata;
    QString dbPath;
    std::shared_ptr<YSync::syncdata> settings;
    // Sum of the sizes addFile() wrote. After make() it is 3 + 5000 = 5003, from which the free
    // space test works out its limit.
    qint64 requiredBytes = 0;

    QString path(const QString &relative) const { return root + QLatin1Char('/') + relative; }

    // Makes the folder on disk first, then its row. An empty relative path stands for the sync
    // root itself. The parent's row must be inserted before, as its id goes into this one, and *id
    // is set only when the insert succeeded.
    bool addFolder(YDao::YSyncDatabase &db, const QString &relative, qint64 parentId, qint64 *id)
    {
        // path() of an empty string would give the root with a slash at its end, so the root is
        // taken as it is.
        const QString local = relative.isEmpty() ? root : path(relative);
        if (!QDir().mkpath(local))
            return false;
        YSync::FolderEntry folder(QFileInfo(local), settings,
                                  relative.isEmpty() ? RemoteRoot : RemoteRoot + QLatin1Char('/') + relative);
        folder.setParentId(parentId);
        if (!db.insertFolder(folder))
            return false;
        *id = folder.id();
        return true;
    }

    // Writes the file and adds a row that shows it in step: both sizes are equal and the state is
    // UpdatedFileState. The folder's row must exist already, for its id.
    bool addFile(YDao::YSyncDatabase &db, const QString &relative, qint64 folderId, const QByteArray &bytes)
    {
        if (!writeFile(path(relative), bytes))
            return false;
        // Taken after the write, so that the file information describes the file with its content.
        YSyncFile file = YSyncFile::fromFileInfo(QFileInfo(path(relative)));
        file.setRemotePath(RemoteRoot + QLatin1Char('/') + relative);
        file.setLocalSize(bytes.size());
        file.setRemoteSize(bytes.size());
        // A made-up value, not a hash of the bytes. The move test expects the same text in the new
        // row, so a checksum computed afresh from the content would be noticed.
        file.setChecksum(QStringLiteral("md5-") + relative);
        file.setFolderId(folderId);
        file.setState(YSyncFile::UpdatedFileState);
        requiredBytes += bytes.size();
        return db.insertFile(file);
    }

    // Must have returned true before the other members are used. Each step runs only if those
    // before it succeeded, and the state file is written last, once all the rows are in.
    bool make()
    {
        root = dir.filePath(QStringLiteral("home/Yelvocloud"));
        appdata = dir.filePath(QStringLiteral("appdata"));
        dbPath = appdata + QStringLiteral("/sync.db");
        // The database is opened in this folder, so it has to exist first. The sync root is made
        // later, by the first addFolder().
        if (!QDir().mkpath(appdata))
            return false;
        settings = std::make_shared<YSync::syncdata>(RemoteRoot, root, QStringLiteral("alice"), appdata, dbPath);
        YDao::YSyncDatabase db(dbPath, settings);
        if (!db.isValid())
            return false;
        qint64 rootId = 0, goneId = 0, aId = 0, bId = 0;
        bool ok = addFolder(db, QString(), 0, &rootId) && addFolder(db, QStringLiteral("gone"), rootId, &goneId);
        ok = ok && db.deleteFolder(db.getFolderByLocalPath(path(QStringLiteral("gone"))));
        // Removed from the disk as well as from the database, so both agree on three folders: the
        // root, a and a/b.
        ok = ok && QDir(path(QStringLiteral("gone"))).removeRecursively();
        // The && also sets the order: aId has been filled in by the time it is read as the parent
        // of a/b.
        ok = ok && addFolder(db, QStringLiteral("a"), rootId, &aId) && addFolder(db, QStringLiteral("a/b"), aId, &bId);
        ok = ok && addFile(db, QStringLiteral("top.txt"), rootId, "top")
             && addFile(db, QStringLiteral("a/b/deep.bin"), bId, QByteArray(5000, 'd'));
        ok = ok && db.insertShare(YSync::SharedFolder(QStringLiteral("share-1"), path(QStringLiteral("a")),
                                                      RemoteRoot + QStringLiteral("/a"), QStringLiteral("alice"),
                                                      {QStringLiteral("bob")}));
        // No old.txt exists on disk. The block holds just a path, so its rebasing cannot depend on
        // finding a file there.
        YSync::Block block(YSync::Block::BlockedDeleteFile, path(QStringLiteral("old.txt")));
        ok = ok && db.insertBlock(block);
        // Reached after a failed step too, so the database is closed before the move opens the
        // same file.
        db.close();
        return ok && settings->save(settings->stateFilePath());
    }

    // The folder, its database and its state file are as make() left them,
    // and no temporary database is left beside the database.
    void verifyUnchanged() const
    {
        // A failing check here returns from this function only, not from the test that called it.
        // The tests therefore call it as their last step.
        QCOMPARE(readFile(path(QStringLiteral("a/b/deep.bin"))), QByteArray(5000, 'd'));
        const auto state = YSync::syncdata::load(settings->stateFilePath());
        QVERIFY(state.second);
        QCOMPARE(state.first->local, root);
        QCOMPARE(state.first->databasepath, dbPath);
        // Compares the whole listing, hidden files included, so one extra file fails it. It is
        // taken before the database is opened below, so it shows what the move left.
        QCOMPARE(QDir(appdata).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("sync.db")});
        YDao::YSyncDatabase db(dbPath);
        QVERIFY(db.isValid());
        QVERIFY(db.getFileByLocalPath(path(QStringLiteral("top.txt"))).isValid());
        QVERIFY(db.getFolderByLocalPath(path(QStringLiteral("a/b"))).isValid());
        db.close();
    }
};

} // namespace

// Qt Test runs each test once per row of the _data function of the same name. Each run builds its
// own MovableSync, so a moved folder never carries over to the next row.
class TestMoveOperation : public QObject
{
    Q_OBJECT

private slots:
    void moveRebasesFolderAndDatabase_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("expectedRoot");
        QTest::newRow("existing parent") << "moved" << "moved/Yelvocloud";
        QTest::newRow("trailing slash") << "moved/" << "moved/Yelvocloud";
        // The test makes only "moved", so here the move itself has to create both levels of the
        // parent.
        QTest::newRow("parent made on the way") << "new/deeper" << "new/deeper/Yelvocloud";
    }

    void moveRebasesFolderAndDatabase()
    {
        QFETCH(QString, parent);
        QFETCH(QString, expectedRoot);
        MovableSync sync;
        QVERIFY(sync.make());
        QVERIFY(QDir().mkpath(sync.dir.filePath(QStringLiteral("moved"))));
        const QString newRoot = sync.dir.filePath(expectedRoot);

        // The third argument is the parent, not the target: the move appends the folder's own
        // name, so "moved/" gives "moved/Yelvocloud". The new root is known before run().
        YSync::moveoperation move(sync.dbPath, sync.root, sync.dir.filePath(parent));
        QCOMPARE(move.newRoot(), newRoot);
        const YSync::move_result result = move.run();
        QCOMPARE(result.error.code(), 0);
        QCOMPARE(result.newRoot, newRoot);
        QVERIFY(result.second.isEmpty());

        // The folder moved with its content.
        QVERIFY(!QFileInfo::exists(sync.root));
        QCOMPARE(readFile(newRoot + QStringLiteral("/top.txt")), QByteArray("top"));
        QCOMPARE(readFile(newRoot + QStringLiteral("/a/b/deep.bin")), QByteArray(5000, 'd'));

        // The state file of the new root names the new root and the database.
        const auto state = YSync::syncdata::load(YSync::syncdata::stateFilePathOf(newRoot));
        QVERIFY(state.second);
        QCOMPARE(state.first->local, newRoot);
        QCOMPARE(state.first->remote, RemoteRoot);
        QCOMPARE(state.first->username, QStringLiteral("alice"));
        QCOMPARE(state.first->appdata, sync.appdata);
        QCOMPARE(state.first->databasepath, sync.dbPath);
        QCOMPARE(QDir(sync.appdata).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("sync.db")});

        // Every row is rebased, the remote paths stay, and the rows still
        // point at each other.
        YDao::YSyncDatabase db(sync.dbPath);
        QVERIFY(db.isValid());
        QCOMPARE(db.getFolders().size(), 3);
        // The slash in the prefix matters: without it a path beside the new root, such as
        // "Yelvocloud2", would pass.
        for (const YSync::FolderEntry &folder : db.getFolders())
            QVERIFY2(folder.localPath() == newRoot || folder.localPath().startsWith(newRoot + QLatin1Char('/')),
                     qPrintable(folder.localPath()));
        const YSync::FolderEntry rootRow = db.getFolderByLocalPath(newRoot);
        const YSync::FolderEntry a = db.getFolderByLocalPath(newRoot + QStringLiteral("/a"));
        const YSync::FolderEntry b = db.getFolderByLocalPath(newRoot + QStringLiteral("/a/b"));
        QVERIFY(rootRow.isValid() && a.isValid() && b.isValid());
        QCOMPARE(rootRow.basePath(), newRoot);
        // Links are compared with the ids read back, not with fixed numbers, so the rows may be
        // numbered afresh as long as they still fit together.
        QCOMPARE(a.parentId(), rootRow.id());
        QCOMPARE(b.parentId(), a.id());
        QCOMPARE(b.remotePath(), RemoteRoot + QStringLiteral("/a/b"));
        const YSyncFile deep = db.getFileByLocalPath(newRoot + QStringLiteral("/a/b/deep.bin"));
        QVERIFY(deep.isValid());
        QCOMPARE(deep.remotePath(), RemoteRoot + QStringLiteral("/a/b/deep.bin"));
        QCOMPARE(deep.checksum(), QStringLiteral("md5-a/b/deep.bin"));
        QCOMPARE(deep.folderId(), b.id());
        QVERIFY(db.getFilesHash(b.id()).contains(newRoot + QStringLiteral("/a/b/deep.bin")));
        QCOMPARE(db.getFileByLocalPath(newRoot + QStringLiteral("/top.txt")).folderId(), rootRow.id());
        QCOMPARE(db.getAllFiles().size(), 2);
        const SharedFolderSet shares = db.getShares();
        // Has to hold before begin() is read below; on a mismatch the test returns here.
        QCOMPARE(shares.size(), 1);
        QCOMPARE(shares.begin()->localPath(), newRoot + QStringLiteral("/a"));
        QCOMPARE(shares.begin()->shareId(), QStringLiteral("share-1"));
        QList<YSync::Block> blocks;
        QVERIFY(db.getBlocks(&blocks));
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks.first().path(), newRoot + QStringLiteral("/old.txt"));
        db.close();
    }

    // Another volume needs the files' bytes and a buffer free; the same
    // volume (told by the device, whatever the paths look like) needs none.
    void freeSpaceAcrossVolumes_data()
    {
        QTest::addColumn<bool>("otherVolume");
        QTest::addColumn<qint64>("extraFree");
        QTest::addColumn<int>("code");
        // Free space comes to 5003 bytes, the files' size without the buffer, and the move must
        // still succeed.
        QTest::newRow("same volume, no room") << false << -YSync::moveoperation::SpaceBuffer << 0;
        // The limit is inclusive: 5003 bytes plus the buffer is enough, and one byte less, in the
        // next row, is refused.
        QTest::newRow("other volume, exactly enough") << true << qint64(0) << 0;
        QTest::newRow("other volume, a byte short") << true << qint64(-1) << int(Error::InvalidRequest);
    }

    void freeSpaceAcrossVolumes()
    {
        QFETCH(bool, otherVolume);
        QFETCH(qint64, extraFree);
        QFETCH(int, code);
        MovableSync sync;
        QVERIFY(sync.make());
        const QString parent = sync.dir.filePath(QStringLiteral("disk2"));
        QVERIFY(QDir().mkpath(parent));
        const qint64 free = sync.requiredBytes + YSync::moveoperation::SpaceBuffer + extraFree;
        platform::ScopedFreeBytes space([free](const QString &) { return free; });
        // Both folders really lie in the same temporary directory, so these ids alone make them
        // look like two volumes: paths starting with the parent get device 2, others 1. The object
        // must live until run() is over, as must the locals the lambda refers to.
        platform::ScopedVolumeIds volumes([&](const QString &path) {
            platform::VolumeId id;
            id.valid = true;
            id.device = otherVolume && path.startsWith(parent) ? 2 : 1;
            return id;
        });

        YSync::moveoperation move(sync.dbPath, sync.root, parent);
        const YSync::move_result result = move.run();
        QCOMPARE(result.error.code(), code);
        if (code == 0) {
            QVERIFY(QFileInfo::exists(parent + QStringLiteral("/Yelvocloud/a/b/deep.bin")));
            return;
        }
        QVERIFY(result.newRoot.isEmpty());
        QVERIFY2(result.error.message().startsWith(QStringLiteral("There is not enough disk space to move.")),
                 qPrintable(result.error.message()));
        sync.verifyUnchanged();
    }

    // Moves that cannot be done change nothing.
    void refusals_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<bool>("dropStateFile");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("name taken at the target") << "taken" << false << int(Error::UnkownError)
                                                  << "Could not move folder";
        // The target would be home/Yelvocloud/a/Yelvocloud, inside the folder being moved.
        QTest::newRow("into itself") << "home/Yelvocloud/a" << false << int(Error::UnkownError)
                                     << "Could not move folder";
        // The target is free here, so the missing state file alone stops the move, with a code of
        // its own. Only the start of the message is compared.
        QTest::newRow("no sync-state file") << "moved" << true << int(Error::InvalidState)
                                            << "Could not load sync state from file : ";
    }

    void refusals()
    {
        QFETCH(QString, parent);
        QFETCH(bool, dropStateFile);
        QFETCH(int, code);
        QFETCH(QString, text);
        MovableSync sync;
        QVERIFY(sync.make());
        QVERIFY(QDir().mkpath(sync.dir.filePath(QStringLiteral("taken/Yelvocloud"))));
        QVERIFY(writeFile(sync.dir.filePath(QStringLiteral("taken/Yelvocloud/mine.txt")), "mine"));
        QVERIFY(QDir().mkpath(sync.dir.filePath(QStringLiteral("moved"))));
        if (dropStateFile)
            QVERIFY(QFile::remove(sync.settings->stateFilePath()));

        YSync::moveoperation move(sync.dbPath, sync.root, sync.dir.filePath(parent));
        const YSync::move_result result = move.run();
        QCOMPARE(result.error.code(), code);
        QVERIFY2(result.error.message().startsWith(text), qPrintable(result.error.message()));
        QVERIFY(result.newRoot.isEmpty());
        QCOMPARE(readFile(sync.dir.filePath(QStringLiteral("taken/Yelvocloud/mine.txt"))), QByteArray("mine"));
        // The move must not merge the sync folder into the one that has its name.
        QVERIFY(!QFileInfo::exists(sync.dir.filePath(QStringLiteral("taken/Yelvocloud/top.txt"))));
        // verifyUnchanged() loads the state file, so the one this test removed is written back
        // first. The remaining checks then apply to this row as well.
        if (dropStateFile)
            QVERIFY(sync.settings->save(sync.settings->stateFilePath()));
        sync.verifyUnchanged();
    }
};

QTEST_GUILESS_MAIN(TestMoveOperation)
#include "tst_moveoperation.moc"
