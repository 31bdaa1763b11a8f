/*
 * Tests the folder cache against a real temporary directory, an SQLite database and an ignore
 * list, so that disk, stored rows and entries in memory can be compared after an operation. The
 * fixture builds these afresh before a test and registers the sync root, whose id is the expected
 * parent of top-level folders. A test then calls the cache and reads the result back through the
 * database, the file system and the busy marks. Some tests build a second cache on the same
 * database to see what a restart would load. Failures are provoked through process-wide switches,
 * a faulty file system backend or SQL triggers, and the process-wide ones must be put back before
 * the next test.
 */
#include "capturedlog.h"
#include "filesystem.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "syncdata.h"
#include "trash.h"
#include "ysyncdatabase.h"
#include "ywsettings.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using YDao::YSyncDatabase;
using YSync::FolderEntry;
using YSync::YIgnoreList;
using YSync::YSyncFolderCache;

// Qt Test calls init() and cleanup() around each test function, and around each row of a
// data-driven one, so no test sees folders or marks left by another.
class TestFolderCache : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void createsTreesOnDiskInDatabaseAndMemory();
    void refusesFoldersOutsideTheSyncFolder_data();
    void refusesFoldersOutsideTheSyncFolder();
    void linkInTheWayIsNotFollowed();
    void fileInTheWayGoesToTheTrash();
    void syncedFileInTheWayIsNotCopied();
    void fileInTheWayThatStaysFailsTheFolder_data();
    void fileInTheWayThatStaysFailsTheFolder();
    void failedFolderCreationLeavesNothing();
    void workCountsDriveTheFolderState();
    void removeFolderDeletesTheSubtree();
    void removeFolderIsAllOrNothing_data();
    void removeFolderIsAllOrNothing();
    void renameFolder();
    void renameOntoAStoredFolderDropsIt();
    void initRepairsFileFolderIds();

private:
    // The argument is appended as it is, so it must start with a slash or be empty; local() alone
    // is the sync root itself.
    QString local(const QString &rest = QString()) const { return m_data->local + rest; }
    QString remote(const QString &rest = QString()) const { return m_data->remote + rest; }
    std::unique_ptr<YSyncFolderCache> makeCache();
    void writeFile(const QString &path, const QByteArray &content);
    // Builds a row without storing it; the caller passes it to insertFile(). The folder id is free
    // to be wrong, which the repair test uses.
    YSyncFile fileRow(const QString &rest, qint64 folder);
    // Reads the database and not the cache, and sorts the paths so that two lists can be compared
    // directly.
    QStringList storedFolders();
    // Runs statements on a connection of its own.
    void raw(const QStringList &statements);

    // Owns the directory on disk. It is replaced in the next init(), which deletes the old tree
    // after cleanup() has closed the database inside it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<YSync::syncdata> m_data;
    std::shared_ptr<YSyncDatabase> m_db;
    // Shared with the cache, so a test can read the marks the cache sets while it works.
    std::shared_ptr<YIgnoreList> m_ignore;
    std::unique_ptr<YSyncFolderCache> m_cache;
    qint64 m_rootId = -1;
};

void TestFolderCache::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_dir->path() + "/Sync"));
    // The database lies next to the Sync folder and not in it, so it is never part of the synced
    // tree.
    m_data = std::make_shared<YSync::syncdata>("/alice/Yelvo/Sync", m_dir->path() + "/Sync", "alice", m_dir->path(),
                                               m_dir->path() + "/sync.db");
    m_db = std::make_shared<YSyncDatabase>(m_data->databasepath, m_data);
    QVERIFY(m_db->isValid());
    m_ignore = std::make_shared<YIgnoreList>();
    m_cache = makeCache();
    // A new database has no folders, not even the root; the cache counts as empty until initRoot()
    // has stored it.
    QVERIFY(!m_cache->hasFolders());
    QVERIFY(m_cache->initRoot(FolderEntry(QFileInfo(local()), m_data, remote())));
    m_rootId = m_cache->getFolder(local()).id();
    QVERIFY(m_rootId > 0);
    QVERIFY(m_cache->hasFolders());
}

void TestFolderCache::cleanup()
{
    // These settings outlive a test. A failed check returns from the test function at once, so
    // they are restored here, where they are reached even then.
    FileSystem::SetDeletionEnabled(true);
    FileSystem::SetBackend(nullptr);
    YWSettings::instance()->setValue(settingkeys::SyncTrashPathLimit, 0);
    // The cache goes before the database it was built on is closed.
    m_cache.reset();
    // The pointer is null if init() failed before it got as far as opening the database.
    if (m_db)
        m_db->close();
    m_db.reset();
}

std::unique_ptr<YSyncFolderCache> TestFolderCache::makeCache()
{
    // Each cache gets the same database and ignore list, so a second one made within a test stands
    // for a restart on the data stored so far.
    auto cache = std::make_unique<YSyncFolderCache>(m_data, m_db, m_ignore);
    cache->init();
    return cache;
}

void TestFolderCache::writeFile(const QString &path, const QByteArray &content)
{
    // WriteOnly truncates, so a second call replaces the content. The file closes at the end of
    // the function, which puts the bytes on disk before the caller goes on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

YSyncFile TestFolderCache::fileRow(const QString &rest, qint64 folder)
{
    // The file need not exist: the remove, rename and repair tests store rows for files they never
    // create.
    YSyncFile row = YSyncFile::fromFileInfo(QFileInfo(local(rest)));
    row.setRemotePath(remote(rest));
    // A fixed value that is not computed from the file's content.
    row.setChecksum("0123456789abcdef0123456789abcdef");
    row.setFolderId(folder);
    row.setState(YSyncFile::UpdatedFileState);
    return row;
}

QStringList TestFolderCache::storedFolders()
{
    QStringList paths;
    for (const FolderEntry &row : m_db->getFolders())
        paths << row.localPath();
    paths.sort();
    return paths;
}

void TestFolderCache::raw(const QStringList &statements)
{
    {
        // The connection and its queries live in an inner block because Qt wants no object using a
        // connection left when removeDatabase() is called below.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(m_data->databasepath);
        QVERIFY(db.open());
        for (const QString &s : statements) {
            QSqlQuery q(db);
            QVERIFY2(q.exec(s), qPrintable(s + ": " + q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("raw");
}

void TestFolderCache::createsTreesOnDiskInDatabaseAndMemory()
{
    const qint64 id = m_cache->insertFolderRecursive(local("/a/b/c"));
    QVERIFY(id > 0);
    // Walks down from the root: the id found at one level is the parent expected at the next, so
    // after /a/b/c it must equal the id that the call returned.
    qint64 parent = m_rootId;
    for (const QString rest : {"/a", "/a/b", "/a/b/c"}) {
        QVERIFY2(QFileInfo(local(rest)).isDir(), qPrintable(rest));
        const FolderEntry stored = m_db->getFolderByLocalPath(local(rest));
        QVERIFY2(stored.isValid(), qPrintable(rest));
        QCOMPARE(stored.remotePath(), remote(rest));
        QCOMPARE(stored.parentId(), parent);
        QCOMPARE(stored.state(), int(FolderEntry::NotUpdated));
        const FolderEntry cached = m_cache->getFolder(local(rest));
        QCOMPARE(cached.id(), stored.id());
        QCOMPARE(cached.parentId(), parent);
        QCOMPARE(m_cache->folderState(local(rest)), int(FolderEntry::NotUpdated));
        // Each folder made awaits its own echo.
        QVERIFY(m_ignore->isBusy(local(rest), YSync::BusyLocalFolder));
        parent = stored.id();
    }
    QCOMPARE(parent, id);

    // Made once: asking again answers the cached folder.
    QCOMPARE(m_cache->createFolder(local("/a/b/c")), id);
    // The four are the root, /a, /a/b and /a/b/c; a second createFolder() must not add a row.
    QCOMPARE(storedFolders().size(), 4);
    // The root gives 0, which differs from the -1 of a refused path. A file directly in the root
    // also gets 0 as its parent and not the root's row id.
    QCOMPARE(m_cache->insertFolderRecursive(local()), qint64(0));
    QCOMPARE(m_cache->ensureParentFolder(local("/file.txt")), qint64(0));
    QCOMPARE(m_cache->ensureParentFolder(local()), qint64(0));
    QCOMPARE(m_cache->ensureParentFolder(local("/a/b/c/file.txt")), id);
    QCOMPARE(m_cache->parentId(local("/a/b/c/file.txt")), id);
    // An unknown parent gives 0 as well, so 0 from parentId() does not tell a file in the root
    // from one in a folder the cache lacks.
    QCOMPARE(m_cache->parentId(local("/x/file.txt")), qint64(0));

    // A folder that exists on disk is taken as it is.
    QVERIFY(QDir().mkpath(local("/d")));
    const qint64 d = m_cache->insertFolderRecursive(local("/d"));
    QVERIFY(d > 0);
    // The cache made nothing on disk here, so no echo would come to release a mark.
    QVERIFY(!m_ignore->isBusy(local("/d"), YSync::BusyLocalFolder));

    // What was stored is what the next start loads.
    const auto fresh = makeCache();
    QStringList expected = storedFolders();
    QStringList loaded = fresh->paths();
    loaded.sort();
    QCOMPARE(loaded, expected);
    QCOMPARE(fresh->getFolder(local("/a/b/c")).id(), id);
    QCOMPARE(fresh->getFolder(local("/a/b/c")).parentId(), m_cache->getFolder(local("/a/b")).id());
    QVERIFY(fresh->remotePaths().contains(remote("/a/b/c")));
}

void TestFolderCache::refusesFoldersOutsideTheSyncFolder_data()
{
    QTest::addColumn<QString>("path");
    // The path that would appear on disk if the refused one were created after all, or cleaned up
    // first and then created.
    QTest::addColumn<QString>("mustNotExist");

    QTest::newRow("trailing slash") << "<root>/x/" << "<root>/x";
    // "Sync2" starts with "Sync", so comparing the bare prefix without the following slash would
    // let this path in.
    QTest::newRow("sibling with the root as prefix") << "<root>2/x" << "<root>2";
    // From Sync/a the first ".." leads to Sync and the second to the temporary directory, so the
    // text starts with the root while the target lies beside it.
    QTest::newRow("up out of the root") << "<root>/a/../../escaped" << "<dir>/escaped";
    QTest::newRow("elsewhere") << "<dir>/elsewhere/x" << "<dir>/elsewhere";
    QTest::newRow("other letter case of the root") << "<ROOT>/x" << "<ROOT>";
    QTest::newRow("empty section") << "<root>//x" << "<root>/x";
    QTest::newRow("dot section") << "<root>/./x" << "<root>/x";
    QTest::newRow("relative") << "x/y" << "<root>/x";
}

void TestFolderCache::refusesFoldersOutsideTheSyncFolder()
{
    QFETCH(QString, path);
    QFETCH(QString, mustNotExist);
    // Placeholders are needed because the data function runs before init() has made the directory.
    // The replacement is case-sensitive, so "<root>" leaves "<ROOT>" alone.
    const auto fill = [this](QString text) {
        const QString upper = m_dir->path() + "/SYNC";
        return text.replace("<root>", local()).replace("<ROOT>", upper).replace("<dir>", m_dir->path());
    };
    QCOMPARE(m_cache->insertFolderRecursive(fill(path)), qint64(-1));
    QVERIFY(!QFileInfo::exists(fill(mustNotExist)));
    // A refusal must leave no part behind: only the root remains in the database and in memory,
    // and no mark waits for an echo.
    QCOMPARE(storedFolders(), QStringList{local()});
    QCOMPARE(m_cache->paths(), QStringList{local()});
    QCOMPARE(m_ignore->busyCount(), 0);
}

void TestFolderCache::linkInTheWayIsNotFollowed()
{
    const QString outside = m_dir->path() + "/outside";
    QVERIFY(QDir().mkpath(outside));
    // The link sits inside the sync folder but points outside it, so following it would create x
    // in a foreign directory.
    QVERIFY(QFile::link(outside, local("/link")));

    const qint64 id = m_cache->insertFolderRecursive(local("/link/x"));
    QVERIFY(id > 0);
    QVERIFY(!QFileInfo::exists(outside + "/x"));
    // The target survives: only the link gives way.
    QVERIFY(QFileInfo(outside).isDir());
    const QFileInfo made(local("/link/x"));
    QVERIFY(made.isDir());
    // isDir() follows links and would also be true through the old one, so that /link is now a
    // real folder needs its own check.
    QVERIFY(!QFileInfo(local("/link")).isSymLink());
}

void TestFolderCache::fileInTheWayGoesToTheTrash()
{
    writeFile(local("/a"), "first");
    YSyncFile row = fileRow("/a", m_rootId);
    QVERIFY(m_db->insertFile(row));
    // The user changed the file after it was synced: the change is what the
    // Trash keeps.
    writeFile(local("/a"), "changed by the user");

    // The file blocks a parent of the requested folder, not the folder itself, so it must be
    // cleared on the way down.
    const qint64 id = m_cache->insertFolderRecursive(local("/a/b"));
    QVERIFY(id > 0);
    QVERIFY(QFileInfo(local("/a")).isDir());
    QVERIFY(QFileInfo(local("/a/b")).isDir());
    QVERIFY(!m_db->getFileByLocalPath(local("/a")).isValid());
    // Two changes happen at the same path, the file leaving and the folder appearing, and each has
    // its own kind of mark because each brings its own echo.
    QVERIFY(m_ignore->isBusy(local("/a"), YSync::BusyLocalDelete));
    QVERIFY(m_ignore->isBusy(local("/a"), YSync::BusyLocalFolder));

    // The Trash keeps the content under files/ and a matching record under info/.
    QFile trashed(platform::homeTrashPath() + "/files/a");
    QVERIFY(trashed.open(QIODevice::ReadOnly));
    QCOMPARE(trashed.readAll(), QByteArray("changed by the user"));
    QVERIFY(QFile::exists(platform::homeTrashPath() + "/info/a.trashinfo"));
    // The change is also kept in the sync folder, under a conflict name, to go up as a new file.
    QFile kept(local("/a(Conflicted)"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("changed by the user"));
}

void TestFolderCache::syncedFileInTheWayIsNotCopied()
{
    writeFile(local("/a"), "as synced");
    YSyncFile row = fileRow("/a", m_rootId);
    const QFileInfo info(local("/a"));
    // Size and time are set from the file on disk, so the row describes it as unchanged since the
    // sync. There is then no user's change to keep, and no conflict copy is made.
    row.setLocalSize(info.size());
    row.setModified(info.lastModified().toSecsSinceEpoch());
    QVERIFY(m_db->insertFile(row));

    QVERIFY(m_cache->insertFolderRecursive(local("/a")) > 0);
    QVERIFY(QFileInfo(local("/a")).isDir());
    QVERIFY(!QFileInfo::exists(local("/a(Conflicted)")));
    QVERIFY(QFile::exists(platform::homeTrashPath() + "/files/a"));
}

void TestFolderCache::fileInTheWayThatStaysFailsTheFolder_data()
{
    QTest::addColumn<bool>("deletionEnabled");
    QTest::addColumn<int>("trashPathLimit");

    QTest::newRow("deletion switched off") << false << 0;
    // The temporary directory's name plus "/Sync/a" is longer than 10 characters, so this limit
    // keeps the file out of the Trash.
    QTest::newRow("path longer than the limit") << true << 10;
}

void TestFolderCache::fileInTheWayThatStaysFailsTheFolder()
{
    QFETCH(bool, deletionEnabled);
    QFETCH(int, trashPathLimit);
    writeFile(local("/a"), "keep me");
    YSyncFile row = fileRow("/a", m_rootId);
    QVERIFY(m_db->insertFile(row));
    FileSystem::SetDeletionEnabled(deletionEnabled);
    YWSettings::instance()->setValue(settingkeys::SyncTrashPathLimit, trashPathLimit);

    // The file blocks the requested folder itself in the first call and a parent of it in the
    // second; both must fail alike.
    QCOMPARE(m_cache->insertFolderRecursive(local("/a")), qint64(-1));
    QCOMPARE(m_cache->insertFolderRecursive(local("/a/b")), qint64(-1));

    QVERIFY(QFileInfo(local("/a")).isFile());
    QFile kept(local("/a"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep me"));
    // A conflict copy beside a file that stayed would go up as a needless second file.
    QVERIFY(!QFileInfo::exists(local("/a(Conflicted)")));
    QVERIFY(m_db->getFileByLocalPath(local("/a")).isValid());
    QCOMPARE(storedFolders(), QStringList{local()});
    QVERIFY(!m_cache->contains(local("/a")));
    // Nothing changed, so no echo is awaited.
    QCOMPARE(m_ignore->busyCount(), 0);
}

void TestFolderCache::failedFolderCreationLeavesNothing()
{
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule rule;
    // Creating a path fails as if the disk were full, while the other operations are not covered
    // by this rule.
    rule.op = yfs::FaultyFileSystem::OpMakePath;
    rule.err = ENOSPC;
    faulty->addRule(rule);
    FileSystem::ScopedBackend backend(faulty);

    QCOMPARE(m_cache->insertFolderRecursive(local("/a/b")), qint64(-1));
    // Shows that the injected error was really met; otherwise a path refused for another reason
    // would pass the test too.
    QVERIFY(faulty->fired() > 0);
    QVERIFY(!QFileInfo::exists(local("/a")));
    QCOMPARE(storedFolders(), QStringList{local()});
    QCOMPARE(m_cache->paths(), QStringList{local()});
    // A mark left here would wait for the echo of a folder that was never made.
    QCOMPARE(m_ignore->busyCount(), 0);
}

void TestFolderCache::workCountsDriveTheFolderState()
{
    QVERIFY(m_cache->insertFolderRecursive(local("/a/b")) > 0);
    QVERIFY(m_cache->insertFolderRecursive(local("/c")) > 0);
    // New folders start as NotUpdated, so they are reset first to give the counts a known Updated
    // base.
    QVERIFY(m_cache->resetFolderStates());
    // Reads the row anew at each call, so the checks show that a state change reaches the database
    // and not just the cache.
    const auto stored = [this](const QString &rest) { return m_db->getFolderByLocalPath(local(rest)).state(); };
    for (const QString rest : {"", "/a", "/a/b", "/c"}) {
        QCOMPARE(m_cache->folderState(local(rest)), int(FolderEntry::Updated));
        QCOMPARE(stored(rest), int(FolderEntry::Updated));
    }

    m_cache->addWorkingFile(local("/a/b/one.txt"));
    m_cache->addWorkingFile(local("/a/b/two.txt"));
    // A working file counts in its folder and in the folders above: two files in /a/b give 2 for
    // /a/b, /a and the root, while /c keeps its state.
    for (const QString rest : {"", "/a", "/a/b"}) {
        QCOMPARE(m_cache->workCount(local(rest)), 2);
        QCOMPARE(m_cache->folderState(local(rest)), int(FolderEntry::NotUpdated));
        QCOMPARE(stored(rest), int(FolderEntry::NotUpdated));
    }
    QCOMPARE(m_cache->folderState(local("/c")), int(FolderEntry::Updated));

    // One of the two files is still at work, so the folders stay NotUpdated until the count is
    // back at 0.
    m_cache->clearWorkingFile(local("/a/b/one.txt"));
    QCOMPARE(stored("/a/b"), int(FolderEntry::NotUpdated));
    QCOMPARE(m_cache->folderState(local("/a")), int(FolderEntry::NotUpdated));
    m_cache->clearWorkingFile(local("/a/b/two.txt"));
    for (const QString rest : {"", "/a", "/a/b"}) {
        QCOMPARE(m_cache->workCount(local(rest)), 0);
        QCOMPARE(m_cache->folderState(local(rest)), int(FolderEntry::Updated));
        QCOMPARE(stored(rest), int(FolderEntry::Updated));
    }

    // A file of a folder the cache does not know counts nowhere.
    m_cache->addWorkingFile(local("/unknown/x.txt"));
    QCOMPARE(m_cache->workCount(local()), 0);
    QCOMPARE(m_cache->folderState(local()), int(FolderEntry::Updated));

    // Set directly, the state is stored; the work count stays.
    QVERIFY(m_cache->setFolderUpdated(local("/c"), false));
    QCOMPARE(stored("/c"), int(FolderEntry::NotUpdated));
    // Setting the state it already has still succeeds; false is the answer for a folder the cache
    // does not know.
    QVERIFY(m_cache->setFolderUpdated(local("/c"), false));
    QVERIFY(!m_cache->setFolderUpdated(local("/unknown"), true));
    QVERIFY(m_cache->resetFolderStates());
    QCOMPARE(stored("/c"), int(FolderEntry::Updated));
}

void TestFolderCache::removeFolderDeletesTheSubtree()
{
    QVERIFY(m_cache->insertFolderRecursive(local("/a/b/c")) > 0);
    QVERIFY(m_cache->insertFolderRecursive(local("/z")) > 0);
    const qint64 a = m_cache->getFolder(local("/a")).id();
    const qint64 c = m_cache->getFolder(local("/a/b/c")).id();
    // One file in the removed folder, one deep below it and one in a neighbour, to show that the
    // rows of the whole subtree go and no others.
    YSyncFile inA = fileRow("/a/f.txt", a);
    YSyncFile inC = fileRow("/a/b/c/g.txt", c);
    YSyncFile inZ = fileRow("/z/h.txt", m_cache->getFolder(local("/z")).id());
    QVERIFY(m_db->insertFile(inA) && m_db->insertFile(inC) && m_db->insertFile(inZ));

    QVERIFY(m_cache->removeFolder(local("/a")));
    QCOMPARE(storedFolders(), (QStringList{local(), local("/z")}));
    QStringList cached = m_cache->paths();
    cached.sort();
    QCOMPARE(cached, (QStringList{local(), local("/z")}));
    // The root and /z are left. The remote paths are checked on their own, as a leftover there
    // would not show in paths().
    QCOMPARE(m_cache->remotePaths().size(), 2);
    QVERIFY(!m_db->getFileByLocalPath(local("/a/f.txt")).isValid());
    QVERIFY(!m_db->getFileByLocalPath(local("/a/b/c/g.txt")).isValid());
    QVERIFY(m_db->getFileByLocalPath(local("/z/h.txt")).isValid());
    // The folders on disk are not the cache's to delete.
    QVERIFY(QFileInfo(local("/a/b/c")).isDir());
    QVERIFY(!m_cache->removeFolder(local("/a")));
}

void TestFolderCache::removeFolderIsAllOrNothing_data()
{
    QTest::addColumn<QString>("trigger");

    // RAISE(ABORT) undoes only the failing DELETE statement and leaves an open transaction as it
    // was, so rows already deleted in the same removal come back only if the whole is rolled back.
    // The rows of this test fail it at different points of the subtree.
    QTest::newRow("a subfolder's row") << "CREATE TRIGGER refuse BEFORE DELETE ON ywt_folders "
                                          "WHEN old.ywc_localpath LIKE '%/a/b/c' BEGIN SELECT RAISE(ABORT, 'no'); END";
    QTest::newRow("a subfolder's files") << "CREATE TRIGGER refuse BEFORE DELETE ON ywt_files "
                                            "WHEN old.ywc_localpath LIKE '%/c/g.txt' BEGIN SELECT RAISE(ABORT, 'no'); END";
    QTest::newRow("the folder's own files") << "CREATE TRIGGER refuse BEFORE DELETE ON ywt_files "
                                               "WHEN old.ywc_localpath LIKE '%/a/f.txt' BEGIN SELECT RAISE(ABORT, 'no'); END";
}

void TestFolderCache::removeFolderIsAllOrNothing()
{
    QFETCH(QString, trigger);
    QVERIFY(m_cache->insertFolderRecursive(local("/a/b/c")) > 0);
    YSyncFile inA = fileRow("/a/f.txt", m_cache->getFolder(local("/a")).id());
    YSyncFile inC = fileRow("/a/b/c/g.txt", m_cache->getFolder(local("/a/b/c")).id());
    QVERIFY(m_db->insertFile(inA) && m_db->insertFile(inC));
    // The trigger is kept in the database file, so it also fires for deletes made over the
    // connection of m_db.
    raw({trigger});
    const QStringList before = storedFolders();

    QVERIFY(!m_cache->removeFolder(local("/a")));
    QCOMPARE(storedFolders(), before);
    QVERIFY(m_db->getFileByLocalPath(local("/a/f.txt")).isValid());
    QVERIFY(m_db->getFileByLocalPath(local("/a/b/c/g.txt")).isValid());
    // The entries in memory must outlast the failed delete too, or the cache would disagree with
    // the database.
    for (const QString rest : {"/a", "/a/b", "/a/b/c"})
        QVERIFY2(m_cache->contains(local(rest)), qPrintable(rest));

    // Once the fault is gone, the delete goes through.
    raw({"DROP TRIGGER refuse"});
    QVERIFY(m_cache->removeFolder(local("/a")));
    QCOMPARE(storedFolders(), QStringList{local()});
    QCOMPARE(m_cache->paths(), QStringList{local()});
}

void TestFolderCache::renameFolder()
{
    QVERIFY(m_cache->insertFolderRecursive(local("/a/b/c")) > 0);
    QVERIFY(m_cache->insertFolderRecursive(local("/d")) > 0);
    const qint64 a = m_cache->getFolder(local("/a")).id();
    const qint64 b = m_cache->getFolder(local("/a/b")).id();
    const qint64 d = m_cache->getFolder(local("/d")).id();
    YSyncFile inC = fileRow("/a/b/c/g.txt", m_cache->getFolder(local("/a/b/c")).id());
    QVERIFY(m_db->insertFile(inC));

    // Within one parent.
    QVERIFY(m_cache->renameFolder(local("/a/b"), local("/a/x"), remote("/a/b"), remote("/a/x")));
    QVERIFY(!m_cache->contains(local("/a/b")));
    QVERIFY(!m_cache->contains(local("/a/b/c")));
    // The row is kept and only its paths change, so ids held elsewhere, such as a file's folder
    // id, remain valid.
    QCOMPARE(m_cache->getFolder(local("/a/x")).id(), b);
    QCOMPARE(m_cache->getFolder(local("/a/x")).parentId(), a);
    QCOMPARE(m_cache->getFolder(local("/a/x")).remotePath(), remote("/a/x"));
    QCOMPARE(m_cache->getFolder(local("/a/x/c")).remotePath(), remote("/a/x/c"));
    QCOMPARE(m_db->getFolderByLocalPath(local("/a/x")).parentId(), a);
    QCOMPARE(m_db->getFolderByLocalPath(local("/a/x/c")).remotePath(), remote("/a/x/c"));
    QVERIFY(m_db->getFileByLocalPath(local("/a/x/c/g.txt")).isValid());

    // To another parent: the parent id follows.
    QVERIFY(m_cache->renameFolder(local("/a/x"), local("/d/x"), remote("/a/x"), remote("/d/x")));
    QCOMPARE(m_cache->getFolder(local("/d/x")).parentId(), d);
    QCOMPARE(m_db->getFolderByLocalPath(local("/d/x")).parentId(), d);
    // Only the moved folder gets a new parent. Its child still points to the same id, which the
    // move did not change.
    QCOMPARE(m_cache->getFolder(local("/d/x/c")).parentId(), b);
    QCOMPARE(m_cache->remotePaths().contains(remote("/d/x/c")), true);
    QCOMPARE(m_cache->remotePaths().contains(remote("/a/x/c")), false);

    // Paths compare exactly, and nothing moves out of the sync folder.
    const QStringList before = storedFolders();
    QVERIFY(!m_cache->renameFolder(local("/D/x"), local("/d/y"), remote("/D/x"), remote("/d/y")));
    QVERIFY(!m_cache->renameFolder(local("/d/x"), m_dir->path() + "/out", remote("/d/x"), "/alice/out"));
    // A folder cannot move into its own subtree; it would become its own ancestor and lose its way
    // to the root.
    QVERIFY(!m_cache->renameFolder(local("/d"), local("/d/x/d"), remote("/d"), remote("/d/x/d")));
    QCOMPARE(storedFolders(), before);

    // What is stored is what the next start loads.
    const auto fresh = makeCache();
    QStringList loaded = fresh->paths();
    loaded.sort();
    QCOMPARE(loaded, before);
}

void TestFolderCache::renameOntoAStoredFolderDropsIt()
{
    QVERIFY(m_cache->insertFolderRecursive(local("/a/sub")) > 0);
    QVERIFY(m_cache->insertFolderRecursive(local("/b")) > 0);
    const qint64 a = m_cache->getFolder(local("/a")).id();
    const qint64 b = m_cache->getFolder(local("/b")).id();

    // The stored row of /b makes room, and the cache lets its entry go.
    CapturedLog log;
    QVERIFY(m_cache->renameFolder(local("/a"), local("/b"), remote("/a"), remote("/b")));
    // The number logged is the id of the displaced folder, not of the one that takes its path.
    QVERIFY(log.contains(QStringLiteral("Invalidated folder %1").arg(b)));
    // The path /b now answers with the id of the former /a, and /a/sub has come along as /b/sub.
    QCOMPARE(m_cache->getFolder(local("/b")).id(), a);
    QCOMPARE(m_db->getFolderByLocalPath(local("/b")).id(), a);
    QVERIFY(!m_cache->contains(local("/a")));
    QVERIFY(m_cache->contains(local("/b/sub")));
    QStringList cached = m_cache->paths();
    cached.sort();
    QCOMPARE(cached, storedFolders());
    // A remote path left over from /a or /a/sub would make the two counts differ.
    QCOMPARE(m_cache->remotePaths().size(), cached.size());
    QVERIFY(!m_db->getFolderByLocalPath(local("/a")).isValid());
    QVERIFY(b != a);
}

void TestFolderCache::initRepairsFileFolderIds()
{
    QVERIFY(m_cache->insertFolderRecursive(local("/a")) > 0);
    const qint64 a = m_cache->getFolder(local("/a")).id();
    // Three wrong ids: 0 for a file in the root, the root's id for a file in /a, and an id for a
    // file whose folder is not stored at all.
    YSyncFile inRoot = fileRow("/top.txt", 0);
    YSyncFile inA = fileRow("/a/f.txt", m_rootId);
    YSyncFile nowhere = fileRow("/gone/f.txt", 4711);
    QVERIFY(m_db->insertFile(inRoot) && m_db->insertFile(inA) && m_db->insertFile(nowhere));

    const auto fresh = makeCache();
    QCOMPARE(m_db->getFileByLocalPath(local("/top.txt")).folderId(), m_rootId);
    QCOMPARE(m_db->getFileByLocalPath(local("/a/f.txt")).folderId(), a);
    // No stored folder matches /gone, so there is nothing to repair the id from and it stays as it
    // was.
    QCOMPARE(m_db->getFileByLocalPath(local("/gone/f.txt")).folderId(), qint64(4711));
    // Calling init() again on a cache that is already loaded succeeds.
    QVERIFY(fresh->init());
}

// Runs on a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestFolderCache)
#include "tst_foldercache.moc"
