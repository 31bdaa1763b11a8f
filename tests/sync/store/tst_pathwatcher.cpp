/*
 * Checks the number the path watcher reports for a path: 0 for a folder outside the cache, 1 for
 * something not in step or being worked on, 2 for up to date and 3 for an error. The answer draws
 * on the folder cache, the file rows in the database, the blocks in the block index and the
 * watcher's own sets of working and failed files. init() builds these around a temporary sync
 * folder, a test then fills in what it needs and asks pathState(), and cleanup() takes them down.
 * The block index and the deletion switch are shared by the whole process, so they have to be put
 * back between tests.
 */
#include "blockindex.h"
#include "capturedlog.h"
#include "filefixtures.h"
#include "filesystem.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "syncdata.h"
#include "ysyncdatabase.h"
#include "ysyncpathwatcher.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using YSync::Block;
using YSync::BlockIndex;
using YSync::YSyncPathWatcher;

namespace {

// The folder cache as the watcher sees it: cached folders with their flag.
struct FakeFolderCache
{
    // The flag runs against intuition: 0 means updated and gives state 2, while 1 means not
    // updated and gives state 1.
    QHash<QString, int> folders;
    bool contains(const QString &path) const { return folders.contains(path); }
    // A folder that is not cached also reads as 1, so contains() is needed to tell it from a
    // cached folder that is not updated.
    int folderState(const QString &path) const { return folders.value(path, 1); }
};

} // namespace

class TestPathWatcher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pathState_data();
    void pathState();
    void workingAndErrorSets();
    void withTheFolderCache();
    void endsWithItsSync();

private:
    // No separator is added: rest begins with a slash, or is empty for the sync folder itself.
    QString local(const QString &rest = QString()) const { return m_data->local + rest; }
    void fileRow(const QString &rest, int state);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<YSync::syncdata> m_data;
    std::shared_ptr<YDao::YSyncDatabase> m_store;
    // Shared with the watcher, so folders that a test puts in after init() are seen by it.
    std::shared_ptr<FakeFolderCache> m_cache;
    std::unique_ptr<YSyncPathWatcher> m_watcher;
};

// The order follows the dependencies: the folder must exist for the settings, isValid() opens the
// database, the block index works on that open store, and the watcher takes the store and the
// cache.
void TestPathWatcher::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_dir->path() + "/Sync"));
    m_data = std::make_shared<YSync::syncdata>("/alice/Yelvo/Sync", m_dir->path() + "/Sync", "alice",
                                               m_dir->path(), m_dir->path() + "/sync.db");
    m_store = std::make_shared<YDao::YSyncDatabase>(m_data->databasepath, m_data);
    QVERIFY(m_store->isValid());
    QVERIFY(BlockIndex::start(YSync::BlockIndexContext{m_data, m_store, nullptr}));
    m_cache = std::make_shared<FakeFolderCache>();
    m_watcher = std::make_unique<YSyncPathWatcher>(m_store, m_cache);
}

// The watcher and the block index go first, while the store they use is still open. Deletion is
// switched on again because pathState() switches it off for the whole process.
void TestPathWatcher::cleanup()
{
    m_watcher.reset();
    BlockIndex::destroyInstance();
    FileSystem::SetDeletionEnabled(true);
    m_store->close();
    m_store.reset();
}

// Gives both paths the same rest, so the row describes one file on the two sides. A failing
// QVERIFY here marks the test as failed but returns only from this helper.
void TestPathWatcher::fileRow(const QString &rest, int state)
{
    YSyncFile row;
    row.setLocalPath(local(rest));
    row.setRemotePath(m_data->remote + rest);
    row.setChecksum("0123456789abcdef0123456789abcdef");
    row.setState(state);
    QVERIFY(m_store->insertFile(row));
}

// The columns hold just the question and the answer. The files, rows and blocks the names speak of
// are laid out in pathState(), the same for each row.
void TestPathWatcher::pathState_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("state");

    QTest::newRow("cached folder, updated") << "/dir" << 2;
    QTest::newRow("cached folder, not updated") << "/busy" << 1;
    QTest::newRow("folder not cached") << "/new" << 0;
    // The link leads to a folder that is cached, yet the link's own path is not in the cache, so
    // the answer is 0 and not 2.
    QTest::newRow("link to a cached folder") << "/link" << 0;
    QTest::newRow("file with an updated row") << "/dir/done.txt" << 2;
    QTest::newRow("file being downloaded") << "/dir/dl.txt" << 1;
    QTest::newRow("file without a row") << "/dir/norow.txt" << 1;
    QTest::newRow("nothing on disk, no row") << "/missing.txt" << 1;
    QTest::newRow("folder over a blocked upload") << "/up" << 3;
    QTest::newRow("root over a blocked upload") << "" << 3;
    // The error shows on the folders above: /up and the root give 3, while the blocked file itself
    // has no row and gives 1.
    QTest::newRow("the blocked upload itself") << "/up/x.txt" << 1;
    // The text /u begins /up/x.txt but is a file beside that folder, so a bare prefix comparison
    // would give 3 here.
    QTest::newRow("name prefix of a blocked upload's folder") << "/u" << 2;
    QTest::newRow("file in error, row updated") << "/dir/err.txt" << 3;
    QTest::newRow("file in work, row updated") << "/dir/work.txt" << 1;
    QTest::newRow("file below a folder blocked from deletion") << "/del/f.txt" << 1;
    // A write lock is no error: the block is in the index, but the updated row still decides.
    QTest::newRow("write-locked file with an updated row") << "/dir/w.txt" << 2;
}

void TestPathWatcher::pathState()
{
    QFETCH(QString, path);
    QFETCH(int, state);

    for (const char *folder : {"/dir", "/busy", "/new", "/up", "/del"})
        QVERIFY(QDir().mkpath(local(folder)));
    QVERIFY(QFile::link(local("/dir"), local("/link")));
    for (const char *file : {"/dir/done.txt", "/dir/dl.txt", "/dir/norow.txt", "/dir/err.txt", "/dir/work.txt",
                             "/dir/w.txt", "/up/x.txt", "/u", "/del/f.txt"})
        QVERIFY(testsupport::writeFile(local(file), "x"));
    // /new exists on disk and is left out here on purpose, which makes it the folder that is not
    // cached.
    m_cache->folders = {{local(), 0}, {local("/dir"), 0}, {local("/busy"), 1}, {local("/up"), 0}, {local("/del"), 0}};
    fileRow("/dir/done.txt", YSyncFile::UpdatedFileState);
    fileRow("/dir/dl.txt", YSyncFile::DownloadingFileState);
    fileRow("/dir/err.txt", YSyncFile::UpdatedFileState);
    fileRow("/dir/work.txt", YSyncFile::UpdatedFileState);
    fileRow("/dir/w.txt", YSyncFile::UpdatedFileState);
    fileRow("/u", YSyncFile::UpdatedFileState);
    BlockIndex::addBlock(Block(Block::BlockedUploadFile, local("/up/x.txt")));
    BlockIndex::addBlock(Block(Block::BlockWriteLock, local("/dir/w.txt")));
    // Deletion is switched off before the blocked deletion is added, and the count below makes
    // sure that the index kept all three blocks before a state is judged.
    FileSystem::SetDeletionEnabled(false);
    BlockIndex::addBlock(Block(Block::BlockedDeleteFolder, local("/del")));
    QCOMPARE(BlockIndex::blocks().size(), 3);
    m_watcher->addErrorFile(local("/dir/err.txt"));
    m_watcher->addWorkingFile(local("/dir/work.txt"));

    QCOMPARE(m_watcher->pathState(local(path)), state);
}

// Follows one file through work and error and counts the signals. Entering a set is silent here;
// leaving one is what announces a change.
void TestPathWatcher::workingAndErrorSets()
{
    const QString file = local("/a.txt");
    QVERIFY(testsupport::writeFile(file, "x"));
    fileRow("/a.txt", YSyncFile::UpdatedFileState);
    QSignalSpy changed(m_watcher.get(), &YSyncPathWatcher::pathStateChanged);

    // Two events work on the file; the first to finish ends the work.
    m_watcher->addWorkingFile(file);
    // Paths are kept as a set and not counted, so the single removal below ends the work of both
    // events.
    m_watcher->addWorkingFile(file);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_watcher->pathState(file), 1);
    m_watcher->removeWorkingFile(file);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), file);
    QCOMPARE(m_watcher->pathState(file), 2);
    // The path has already left the set, so this removal must not send another signal.
    m_watcher->removeWorkingFile(file);
    QCOMPARE(changed.count(), 1);

    // Work on a file in error ends its error first.
    m_watcher->addErrorFile(file);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_watcher->pathState(file), 3);
    m_watcher->addWorkingFile(file);
    // The second signal comes from the error being ended, not from the work being added.
    QCOMPARE(changed.count(), 2);
    QVERIFY(!m_watcher->isError(file));
    QCOMPARE(m_watcher->pathState(file), 1);

    // Paths are exact: another letter case is another file.
    m_watcher->addErrorFile(local("/A.txt"));
    // This path was not added in any spelling of its own, so nothing is removed and no signal is
    // sent.
    m_watcher->removeWorkingFile(local("/A.TXT"));
    QVERIFY(m_watcher->isWorking(file));
    QCOMPARE(changed.count(), 2);

    // The notice is passed on as a signal with the same path, although the test changed nothing
    // about the folder.
    m_watcher->folderStateChanged(local());
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.last().at(0).toString(), local());
}

// Repeats the folder checks with the real cache in place of the fake, so the two must go on
// offering the watcher the same functions. The watcher here is a local one and is gone before
// cleanup() closes the store.
void TestPathWatcher::withTheFolderCache()
{
    auto cache = std::make_shared<YSync::YSyncFolderCache>(m_data, m_store, std::make_shared<YSync::YIgnoreList>());
    QVERIFY(cache->initRoot(YSync::FolderEntry(QFileInfo(local()), m_data, m_data->remote)));
    YSyncPathWatcher watcher(m_store, cache);
    // Naming /a/b is enough: the missing parent /a is cached along with it, as the next checks
    // rely on.
    QVERIFY(cache->insertFolderRecursive(local("/a/b")) > 0);
    QVERIFY(QFileInfo(local("/a/b")).isDir());
    // A folder the cache just made is not up to date yet.
    QCOMPARE(watcher.pathState(local("/a")), 1);
    QVERIFY(cache->setFolderUpdated(local("/a"), true));
    QCOMPARE(watcher.pathState(local("/a")), 2);
    // Work below a folder shows it as working until the work ends.
    cache->addWorkingFile(local("/a/b/f.txt"));
    QCOMPARE(watcher.pathState(local("/a")), 1);
    cache->clearWorkingFile(local("/a/b/f.txt"));
    QCOMPARE(watcher.pathState(local("/a")), 2);
    QCOMPARE(watcher.pathState(local("/a/b")), 2);
    // Since nothing exists under this spelling, it is judged like a file without a row and gives
    // 1, not the 0 of a folder that is not cached.
    QCOMPARE(watcher.pathState(local("/A")), 1); // nothing there: no row
}

void TestPathWatcher::endsWithItsSync()
{
    QVERIFY(QDir().mkpath(local("/dir")));
    m_cache->folders = {{local("/dir"), 0}};
    QCOMPARE(m_watcher->pathState(local("/dir")), 2);
    // The watcher does not keep the folder cache alive: once the sync's cache
    // is gone, no folder has a state.
    m_cache.reset();
    QCOMPARE(m_watcher->pathState(local("/dir")), 0);

    // Capturing starts just before the watcher is destroyed, so the count covers its destructor.
    // cleanup() then resets an empty pointer, which does nothing.
    CapturedLog log;
    m_watcher.reset();
    QCOMPARE(log.count("~YSyncPathWatcher"), 1);
}

QTEST_GUILESS_MAIN(TestPathWatcher)
#include "tst_pathwatcher.moc"
