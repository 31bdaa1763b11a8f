/*
 * Checks the block index and the block matcher against a real database in a temporary directory.
 * Blocks go in through BlockIndex::addBlock, and the tests then look at three views that have to
 * agree: the blocks held in memory, the rows in the store and the signals sent. The index and the
 * deletion switch of FileSystem are reached through static calls, so they outlive a single test
 * and cleanup has to put them back. The matcher tests seed a common set of blocks, feed in one
 * change, the delete call before the move call, and compare what is left.
 */
#include "blockindex.h"
#include "blockmatcher.h"
#include "errorhub.h"
#include "filefixtures.h"
#include "filesystem.h"
#include "smallvolume.h"
#include "syncdata.h"
#include "trash.h"
#include "ysyncdatabase.h"

#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using YSync::Block;
using YSync::BlockIndex;
using YSync::BlockMatcher;

Q_DECLARE_METATYPE(QList<int>)

class TestBlockIndex : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test function and around each data row, so no row
    // sees blocks left by the one before it.
    void init();
    void cleanup();

    void validity_data();
    void validity();
    void duplicates_data();
    void duplicates();
    void replacedBlockIsAnnounced();
    void deleteBlocksClearedAtOnce();
    void failedDeleteIsHeldAndStored();
    void queriesAndCounts();
    void restartKeepsOnlyLastingTypes();
    void unreadableRowsFailStart();
    void syncRootOnVanishedVolume();

    void localChanges_data();
    void localChanges();
    void localFolderMoveTakesUploadsAlong();
    void remoteChanges_data();
    void remoteChanges();

private:
    // The rest is appended as it stands, with no separator added, so it has to begin with a slash
    // to name something below the root.
    QString local(const QString &rest = QString()) const { return m_data->local + rest; }
    QString remote(const QString &rest = QString()) const { return m_data->remote + rest; }
    void startIndex();
    // Stored rows as "type:path".
    QStringList storedRows();
    // Held blocks as "type:path", sorted.
    static QStringList heldBlocks();
    // An existing file under the sync root.
    void makeFile(const QString &path, const QByteArray &content = "data");

    // Members are destroyed in reverse order, so the store goes before the directory that holds
    // its database file.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<YSync::syncdata> m_data;
    std::shared_ptr<YDao::YSyncDatabase> m_store;
};

void TestBlockIndex::init()
{
    // Assigning a new directory deletes the previous test's one. By then cleanup has closed the
    // store that lived in it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_dir->path() + "/Sync"));
    // The first path is the remote root and the second the local one. Only the local root has to
    // exist on disk.
    m_data = std::make_shared<YSync::syncdata>("/alice/Yelvo/Sync", m_dir->path() + "/Sync", "alice",
                                               m_dir->path(), m_dir->path() + "/sync.db");
    m_store = std::make_shared<YDao::YSyncDatabase>(m_data->databasepath, m_data);
    QVERIFY(m_store->isValid());
    startIndex();
}

void TestBlockIndex::cleanup()
{
    // The index was started with this store, so it has to go before the store is closed.
    BlockIndex::destroyInstance();
    // Several tests switch deletion off for the whole process. Cleanup also runs after a failed
    // check, so the next test starts with deletion working again.
    FileSystem::SetDeletionEnabled(true);
    // The store is still null when init failed before creating it.
    if (m_store)
        m_store->close();
    m_store.reset();
    // Delete blocks move files to the Trash under their own names. Emptying it keeps a leftover
    // gone.txt from being taken for the result of a later run.
    QDir(platform::homeTrashPath()).removeRecursively();
}

void TestBlockIndex::startIndex()
{
    QVERIFY(BlockIndex::start(YSync::BlockIndexContext{m_data, m_store, nullptr}));
}

QStringList TestBlockIndex::storedRows()
{
    QList<Block> rows;
    // An entry that matches no block keeps a failed read from looking like an empty store.
    if (!m_store->getBlocks(&rows))
        return {"unreadable"};
    QStringList result;
    for (const Block &b : rows)
        result << QString::number(b.type()) + ":" + b.path();
    // The order is that of text, not of numbers: "10:" sorts before "1:" and "3:". Expected lists
    // have to be sorted the same way before they are compared.
    result.sort();
    return result;
}

QStringList TestBlockIndex::heldBlocks()
{
    // Built in the same form and order as storedRows, so one expected list can be checked against
    // both memory and database.
    QStringList result;
    for (const Block &b : BlockIndex::blocks())
        result << QString::number(b.type()) + ":" + b.path();
    result.sort();
    return result;
}

void TestBlockIndex::makeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(testsupport::writeFile(path, content));
}

// --- adding -------------------------------------------------------------------

void TestBlockIndex::validity_data()
{
    // Types are given as plain numbers so that a row can also use one without a meaning, such as
    // 0. Among the others, 1 is BlockedDeleteFile, 3 BlockedUploadFile, 4 BlockedUploadCapacity
    // and 8 BlockWriteLock.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("path"); // "L" stands for the local root, "R" for the remote root
    QTest::addColumn<bool>("accepted");

    QTest::newRow("upload below local root") << 3 << "L/a/x.txt" << true;
    QTest::newRow("upload of the root itself") << 3 << "L" << false;
    // Becomes ".../Sync2/x.txt", which begins with the root's text but is not below it. A bare
    // prefix test would let it in.
    QTest::newRow("upload beside the root") << 3 << "L2/x.txt" << false;
    QTest::newRow("upload in the root of other case") << 3 << "l/x.txt" << false;
    // The first ".." leads back to the root and the second above it, although the text still
    // begins with the root's path.
    QTest::newRow("upload climbing out") << 3 << "L/a/../../x.txt" << false;
    // This path would resolve to a place inside the root and is refused all the same: a path has
    // to come without dot sections.
    QTest::newRow("upload with a dot section") << 3 << "L/./x.txt" << false;
    QTest::newRow("upload of a remote path") << 3 << "R/x.txt" << false;
    QTest::newRow("capacity below local root") << 4 << "L/x.txt" << true;
    QTest::newRow("write lock below local root") << 8 << "L/x.txt" << true;
    QTest::newRow("download below remote root") << 6 << "R/a/x.txt" << true;
    QTest::newRow("download 404 below remote root") << 5 << "R/x.txt" << true;
    QTest::newRow("no space below remote root") << 10 << "R/x.txt" << true;
    QTest::newRow("download of a local path") << 6 << "L/x.txt" << false;
    QTest::newRow("download beside the remote root") << 6 << "/alice/Yelvo/SyncOther/x.txt" << false;
    QTest::newRow("download relative") << 6 << "alice/Yelvo/Sync/x.txt" << false;
    // Type 9 has to lie inside the local root only while that root exists.
    // syncRootOnVanishedVolume covers the other case.
    QTest::newRow("root missing, root there, inside") << 9 << "L/x.txt" << true;
    QTest::newRow("root missing, root there, outside") << 9 << "/elsewhere/x.txt" << false;
    QTest::newRow("download root missing, outside") << 7 << "/elsewhere/x.txt" << false;
    // The index takes a type it does not know, and restartKeepsOnlyLastingTypes shows that it even
    // survives a restart.
    QTest::newRow("unknown type") << 0 << "L/x.txt" << true;
}

void TestBlockIndex::validity()
{
    QFETCH(int, type);
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    // Only the first character is a placeholder. Once "L" or "R" is replaced the path begins with
    // a slash, so the later patterns cannot match it again.
    path.replace(QRegularExpression("^L"), local())
        .replace(QRegularExpression("^R"), remote())
        .replace(QRegularExpression("^l"), m_dir->path() + "/sync");
    // Gives the row of other case a real folder, so its refusal cannot come from the folder being
    // absent.
    QVERIFY(QDir().mkpath(m_dir->path() + "/sync"));

    QSignalSpy added(BlockIndex::instance(), &BlockIndex::added);
    BlockIndex::addBlock(Block(type, path));
    QCOMPARE(added.count(), accepted ? 1 : 0);
    QCOMPARE(BlockIndex::hasBlocks(), accepted);
    // A path without a block reads as type 0. For the row with type 0 this check therefore passes
    // either way, and hasBlocks and the stored row decide.
    QCOMPARE(BlockIndex::blockTypeAt(path), accepted ? type : 0);
    QCOMPARE(storedRows().size(), accepted ? 1 : 0);
    // An accepted block starts the retry timer whatever its type, write locks and unknown types
    // included.
    QCOMPARE(BlockIndex::isTimerActive(), accepted);
    // The announced block already carries its row id, so the row has to be written before the
    // signal is sent.
    if (accepted)
        QVERIFY(added.at(0).at(0).value<Block>().id() > 0);
}

void TestBlockIndex::duplicates_data()
{
    QTest::addColumn<int>("heldType");
    QTest::addColumn<QString>("heldPath");
    QTest::addColumn<int>("newType");
    QTest::addColumn<QString>("newPath");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("delete file twice") << 1 << "/a/f.txt" << 1 << "/a/f.txt" << false;
    QTest::newRow("delete file, other case") << 1 << "/a/f.txt" << 1 << "/a/F.txt" << true;
    // A held folder delete covers what lies strictly below it, for files and folders alike. The
    // rows after this one mark the limits: a parent, the same path and "/ab" beside "/a" are not
    // covered.
    QTest::newRow("delete folder below held folder") << 2 << "/a" << 2 << "/a/b" << false;
    QTest::newRow("delete file below held folder") << 2 << "/a" << 1 << "/a/b/f.txt" << false;
    QTest::newRow("delete folder, held below it") << 2 << "/a/b" << 2 << "/a" << true;
    QTest::newRow("delete folder, same path") << 2 << "/a" << 2 << "/a" << true;
    QTest::newRow("delete folder, name prefix") << 2 << "/a" << 2 << "/ab" << true;
    QTest::newRow("upload twice") << 3 << "/a/f.txt" << 3 << "/a/f.txt" << false;
    // An upload block outranks a capacity block on the same path. In the opposite order the
    // capacity block is replaced, as replacedBlockIsAnnounced checks.
    QTest::newRow("upload held, capacity same path") << 3 << "/a/f.txt" << 4 << "/a/f.txt" << false;
    // Accepted here means announced again, not held twice: the test below still expects one block
    // and one row.
    QTest::newRow("capacity twice") << 4 << "/a/f.txt" << 4 << "/a/f.txt" << true;
    QTest::newRow("write lock twice") << 8 << "/a/f.txt" << 8 << "/a/f.txt" << false;
    QTest::newRow("write lock held, upload same path") << 8 << "/a/f.txt" << 3 << "/a/f.txt" << false;
    QTest::newRow("root missing twice") << 9 << "/a/f.txt" << 9 << "/a/f.txt" << false;
    QTest::newRow("download twice") << 6 << "/a/f.txt" << 6 << "/a/f.txt" << true;
    QTest::newRow("no space twice") << 10 << "/a/f.txt" << 10 << "/a/f.txt" << true;
}

void TestBlockIndex::duplicates()
{
    QFETCH(int, heldType);
    QFETCH(QString, heldPath);
    QFETCH(int, newType);
    QFETCH(QString, newPath);
    QFETCH(bool, accepted);

    // Delete blocks stay only while their paths cannot be deleted.
    FileSystem::SetDeletionEnabled(false);
    // Turns a row's short path into a full one and, for delete blocks, creates what is to be
    // deleted.
    auto full = [this](int type, const QString &rest) {
        const Block b(type, rest);
        // The kind of block picks the root, because a download block is accepted only below the
        // remote root and the others used here only below the local one.
        const QString path = b.isDownload() ? remote(rest) : local(rest);
        // A delete block on a path that does not exist counts as done and is dropped at once, so
        // the target has to exist. A folder gets a file inside, which creates the folder on the
        // way.
        if (b.isDelete())
            makeFile(b.type() == Block::BlockedDeleteFolder ? path + "/keep" : path);
        return path;
    };
    // Both targets are created before the first block is added.
    const QString held = full(heldType, heldPath);
    const QString fresh = full(newType, newPath);

    BlockIndex::addBlock(Block(heldType, held));
    QCOMPARE(BlockIndex::blockTypeAt(held), heldType);
    const qint64 heldId = BlockIndex::blocks().at(0).id();

    QSignalSpy added(BlockIndex::instance(), &BlockIndex::added);
    BlockIndex::addBlock(Block(newType, fresh));
    QCOMPARE(added.count(), accepted ? 1 : 0);
    // Three outcomes: an accepted block shows its own type; a refused one on the same path leaves
    // the held type, so an upload over a write lock reads 8; a refused one on another path leaves
    // 0, since blockTypeAt looks at the exact path only.
    QCOMPARE(BlockIndex::blockTypeAt(fresh), accepted ? newType : (held == fresh ? heldType : 0));
    if (accepted && held == fresh && heldType == newType) {
        // The insert failed on the unique index: the block takes the stored row's id.
        QCOMPARE(added.at(0).at(0).value<Block>().id(), heldId);
        QCOMPARE(BlockIndex::blocks().size(), 1);
        QCOMPARE(storedRows().size(), 1);
    }
}

void TestBlockIndex::replacedBlockIsAnnounced()
{
    BlockIndex::addBlock(Block(Block::BlockedUploadCapacity, local("/x.txt")));
    // Kept so that its id can be compared after the index has dropped the block.
    const Block capacity = BlockIndex::blocks().at(0);
    QSignalSpy removed(BlockIndex::instance(), &BlockIndex::removed);
    BlockIndex::addBlock(Block(Block::BlockedUploadFile, local("/x.txt")));
    QCOMPARE(BlockIndex::blockTypeAt(local("/x.txt")), int(Block::BlockedUploadFile));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<Block>().id(), capacity.id());
}

void TestBlockIndex::deleteBlocksClearedAtOnce()
{
    const QString file = local("/gone.txt");
    const QString folder = local("/old");
    makeFile(file, "first");
    makeFile(folder + "/inner.txt");
    // The user changed the file after the engine gave up on deleting it.
    QVERIFY(testsupport::writeFile(file, "changed by the user"));

    QSignalSpy added(BlockIndex::instance(), &BlockIndex::added);
    QSignalSpy state(BlockIndex::instance(), &BlockIndex::StateChanged);
    // addBlock tries the deletion itself before it holds anything. When that succeeds there is no
    // block, no row and no signal.
    BlockIndex::addBlock(Block(Block::BlockedDeleteFile, file));
    BlockIndex::addBlock(Block(Block::BlockedDeleteFolder, folder));
    // A path that is already gone counts as deleted, so this block is not held either.
    BlockIndex::addBlock(Block(Block::BlockedDeleteFile, local("/never-there.txt")));

    QVERIFY(!QFileInfo::exists(file));
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(added.count(), 0);
    QCOMPARE(state.count(), 0);
    QVERIFY(!BlockIndex::hasBlocks());
    QVERIFY(storedRows().isEmpty());
    // Nothing is deleted for good: both are in the Trash, the user's last
    // version of the file included.
    const QString trash = platform::homeTrashPath() + "/files/";
    QCOMPARE(testsupport::readFile(trash + "gone.txt"), QByteArray("changed by the user"));
    QVERIFY(QFileInfo::exists(trash + "old/inner.txt"));
}

void TestBlockIndex::failedDeleteIsHeldAndStored()
{
    const QString file = local("/kept.txt");
    makeFile(file);
    FileSystem::SetDeletionEnabled(false);
    QSignalSpy added(BlockIndex::instance(), &BlockIndex::added);
    BlockIndex::addBlock(Block(Block::BlockedDeleteFile, file));
    QVERIFY(QFileInfo::exists(file));
    QCOMPARE(added.count(), 1);
    const Block held = BlockIndex::blocks().value(0);
    // The try made inside addBlock counts as the first attempt, and its time is recorded as well.
    QCOMPARE(held.attempts(), 1);
    QVERIFY(held.lastAttempt() > 0);
    QCOMPARE(storedRows(), QStringList{"1:" + file});
    QCOMPARE(BlockIndex::state().deleteFiles, 1);
}

void TestBlockIndex::queriesAndCounts()
{
    FileSystem::SetDeletionEnabled(false);
    makeFile(local("/del/keep"));
    // The error hub is shared by the process, and other tests add capacity blocks too. Only the
    // difference from this count says something about this test.
    const int capacityReports = Errorhub::instance()->count(Error::CapacityError);
    QSignalSpy stateSpy(BlockIndex::instance(), &BlockIndex::StateChanged);

    BlockIndex::addBlock(Block(Block::BlockedUploadFile, local("/A.txt")));
    BlockIndex::addBlock(Block(Block::BlockedUploadCapacity, local("/dir/sub/c.txt")));
    BlockIndex::addBlock(Block(Block::BlockedDownload, remote("/dl/x.txt")));
    BlockIndex::addBlock(Block(Block::BlockedDownload404, remote("/dl/y.txt")));
    BlockIndex::addBlock(Block(Block::BlockNoSpaceOnDevice, remote("/dl/z.txt")));
    BlockIndex::addBlock(Block(Block::BlockMissingURoot, local("/u.txt")));
    BlockIndex::addBlock(Block(Block::BlockMissingDRoot, local("/d.txt")));
    BlockIndex::addBlock(Block(Block::BlockWriteLock, local("/w.txt")));
    BlockIndex::addBlock(Block(Block::BlockedDeleteFolder, local("/del")));
    QCOMPARE(Errorhub::instance()->count(Error::CapacityError), capacityReports + 1);

    QCOMPARE(BlockIndex::blockTypeAt(local("/A.txt")), int(Block::BlockedUploadFile));
    QCOMPARE(BlockIndex::blockTypeAt(local("/a.txt")), 0);
    QVERIFY(BlockIndex::isBlocked(local("/A.txt")));
    // Nothing is held at this path itself. The delete block on "/del" covers what is below it.
    QVERIFY(BlockIndex::isBlocked(local("/del/keep")));
    // A write lock is held and stored but does not make its path count as blocked.
    QVERIFY(!BlockIndex::isBlocked(local("/w.txt")));
    // The only block below "/dir" is a capacity block, so those count as blocked uploads here.
    QVERIFY(BlockIndex::hasBlockedUploadUnder(local("/dir")));
    QVERIFY(BlockIndex::hasBlockedUploadUnder(local()));
    // "Under" means strictly below: a block on the path itself does not count, and "/di" in the
    // next check is no parent of "/dir".
    QVERIFY(!BlockIndex::hasBlockedUploadUnder(local("/dir/sub/c.txt")));
    QVERIFY(!BlockIndex::hasBlockedUploadUnder(local("/di")));
    QVERIFY(BlockIndex::hasDownloadBlockUnder(remote("/dl")));
    QVERIFY(!BlockIndex::hasDownloadBlockUnder(remote("/dl/x.txt")));
    QVERIFY(BlockIndex::hasRootMissing());
    QCOMPARE(BlockIndex::countRootMissing(), 2);

    const YSync::BlockState s = BlockIndex::state();
    QCOMPARE(s.uploads, 1);
    QCOMPARE(s.capacity, 1);
    QCOMPARE(s.downloads, 1);
    // The 404 block and the no-space block are counted together here, apart from the plain
    // download.
    QCOMPARE(s.downloadErrors, 2);
    QCOMPARE(s.rootMissing, 2);
    QCOMPARE(s.deleteFolders, 1);
    QCOMPARE(s.deleteFiles, 0);
    // One signal for each of the nine blocks, the write lock included, although that one appears
    // in none of the counters checked above. Those add up to 8.
    QCOMPARE(stateSpy.count(), 9);
    QCOMPARE(*stateSpy.last().at(0).value<std::shared_ptr<YSync::BlockState>>(), s);
}

void TestBlockIndex::restartKeepsOnlyLastingTypes()
{
    // With deletion off and both targets present, the two delete blocks stay held instead of being
    // carried out when added.
    FileSystem::SetDeletionEnabled(false);
    makeFile(local("/f.txt"));
    makeFile(local("/d/keep"));
    const QStringList all = {
        "1:" + local("/f.txt"),  "2:" + local("/d"),       "3:" + local("/u.txt"),   "4:" + local("/c.txt"),
        "5:" + remote("/5.txt"), "6:" + remote("/6.txt"),  "7:" + local("/7.txt"),   "8:" + local("/8.txt"),
        "9:" + local("/9.txt"),  "10:" + remote("/10.txt"), "0:" + local("/odd.txt")};
    // The second section runs to the end of the entry, so a colon inside a path would not cut it
    // short.
    for (const QString &entry : all)
        BlockIndex::addBlock(Block(entry.section(':', 0, 0).toInt(), entry.section(':', 1)));
    // Every type is written to the database, the short-lived ones too. They are sorted out at the
    // next start, not when they are added.
    QCOMPARE(storedRows().size(), all.size());

    // A stop ends the index; the next start makes a new one and loads it.
    BlockIndex::destroyInstance();
    m_store->close();
    m_store = std::make_shared<YDao::YSyncDatabase>(m_data->databasepath, m_data);
    QVERIFY(m_store->isValid());
    // The spies have to be attached before the start, because the signals under test are sent
    // while the rows are loaded.
    QSignalSpy removed(BlockIndex::instance(), &BlockIndex::removed);
    QSignalSpy stateSpy(BlockIndex::instance(), &BlockIndex::StateChanged);
    startIndex();

    const QStringList lasting = {"0:" + local("/odd.txt"), "1:" + local("/f.txt"), "2:" + local("/d"),
                                 "8:" + local("/8.txt")};
    QCOMPARE(heldBlocks(), lasting);
    QCOMPARE(storedRows(), lasting);
    QStringList announced;
    for (const auto &args : removed)
        announced << QString::number(args.at(0).value<Block>().type());
    announced.sort();
    // Seven of the eleven blocks are dropped, each with its own signal. "10" comes first because
    // the list is sorted as text.
    QCOMPARE(announced, (QStringList{"10", "3", "4", "5", "6", "7", "9"}));
    // The whole load ends in a single summary, not one for each block.
    QCOMPARE(stateSpy.count(), 1);
    QCOMPARE(BlockIndex::state().deleteFiles, 1);
    QCOMPARE(BlockIndex::state().deleteFolders, 1);
    QCOMPARE(BlockIndex::state().uploads, 0);
    QVERIFY(BlockIndex::wasStarted());
    // Loading blocks does not start the timer, while adding one does.
    QVERIFY(!BlockIndex::isTimerActive());

    // refreshState leaves an all-zero summary alone, write-lock blocks or not.
    BlockIndex::destroyInstance();
    m_store->close();
    QVERIFY(m_store->isValid());
    QList<Block> rows;
    QVERIFY(m_store->getBlocks(&rows));
    // Rows are removed directly in the store while no index is running, so the next start finds
    // only the write lock.
    for (const Block &b : rows) {
        if (b.type() != Block::BlockWriteLock)
            QVERIFY(m_store->removeBlock(b));
    }
    startIndex();
    QSignalSpy quiet(BlockIndex::instance(), &BlockIndex::StateChanged);
    BlockIndex::refreshState();
    QCOMPARE(quiet.count(), 0);
    QVERIFY(!BlockIndex::isTimerActive());
    QCOMPARE(heldBlocks(), QStringList{"8:" + local("/8.txt")});
}

void TestBlockIndex::unreadableRowsFailStart()
{
    BlockIndex::addBlock(Block(Block::BlockWriteLock, local("/w.txt")));
    BlockIndex::destroyInstance();
    QSqlQuery q(m_store->database());
    // Without the table the stored blocks cannot be read. The start has to report this and must
    // not go on as if there were no blocks.
    QVERIFY(q.exec("DROP TABLE ywt_blockingevents"));
    QVERIFY(!BlockIndex::start(YSync::BlockIndexContext{m_data, m_store, nullptr}));
    QVERIFY(!BlockIndex::hasBlocks());
}

void TestBlockIndex::syncRootOnVanishedVolume()
{
    QVERIFY(!BlockIndex::syncRootMissing());
    const QString outside = m_dir->path() + "/elsewhere/x.txt";
    // While the root is there, a root-missing block must lie inside it.
    BlockIndex::addBlock(Block(Block::BlockMissingURoot, outside));
    QVERIFY(!BlockIndex::hasBlocks());

    // The root's volume was unmounted and its folder went with it.
    QVERIFY(QDir().rename(local(), m_dir->path() + "/Sync.away"));
    QVERIFY(BlockIndex::syncRootMissing());
    BlockIndex::addBlock(Block(Block::BlockMissingURoot, outside));
    QCOMPARE(BlockIndex::countRootMissing(), 1);
    // Other blocks are still judged by the root's path.
    BlockIndex::addBlock(Block(Block::BlockedUploadFile, outside + "2"));
    QCOMPARE(BlockIndex::blocks().size(), 1);
    // The folder has to be back in place before a volume can be bound to it below.
    QVERIFY(QDir().rename(m_dir->path() + "/Sync.away", local()));
    QVERIFY(!BlockIndex::syncRootMissing());

    // The sync root is a mount point: unmounted, the empty folder stays behind
    // on the parent volume.
    testsupport::SmallVolume volume(m_dir->path() + "/volume", 1 << 20);
    // Mounting may not be possible where the test runs. Only the mount point part is skipped then;
    // the checks above have already passed.
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    QVERIFY(volume.bindTo(local()));
    // The index is started anew while the volume is mounted, so that this volume is the one the
    // root is later compared with.
    BlockIndex::destroyInstance();
    startIndex();
    QVERIFY(!BlockIndex::syncRootMissing());
    QVERIFY(volume.unbind());
    // The folder still exists after the unmount, so looking for the folder alone would not show
    // that the volume is missing.
    QVERIFY(QFileInfo(local()).isDir());
    QVERIFY(BlockIndex::syncRootMissing());
}

// --- matching changes ---------------------------------------------------------------

namespace {

// The blocks every matcher row starts from, as "type:path" with L and R for the roots.
const QStringList MatcherSeed = {"3:L/a/x.txt", "3:L/a/b/y.txt", "3:L/ab.txt",   "4:L/c.txt",
                                 "1:L/a/d.txt", "2:L/e",         "6:R/a/x.txt",  "5:R/a/b/y.txt",
                                 "10:R/ab.txt", "8:L/a/w.txt"};

} // namespace

void TestBlockIndex::localChanges_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    // Expected code of deleteLocal: 0 when a changed file has an upload or capacity block, 1 when
    // a move touches blocked uploads, and 2 in the other rows, deletes included.
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("dropped");

    // "L/ab.txt" stays because it is beside the folder, and "L/a/d.txt" and "L/a/w.txt" stay
    // because a local delete does not drop delete blocks or write locks.
    QTest::newRow("delete of a folder drops uploads at and below it")
        << 0 << "L/a" << 2 << QStringList{"3:L/a/x.txt", "3:L/a/b/y.txt"};
    QTest::newRow("delete of a file drops its upload") << 0 << "L/ab.txt" << 2 << QStringList{"3:L/ab.txt"};
    QTest::newRow("delete drops capacity blocks") << 0 << "L/c.txt" << 2 << QStringList{"4:L/c.txt"};
    QTest::newRow("delete of the root drops every upload")
        << 0 << "L" << 2 << QStringList{"3:L/a/x.txt", "3:L/a/b/y.txt", "3:L/ab.txt", "4:L/c.txt"};
    QTest::newRow("delete, other case") << 0 << "L/A" << 2 << QStringList{};
    QTest::newRow("change of a blocked upload") << 1 << "L/a/x.txt" << 0 << QStringList{};
    QTest::newRow("change of a capacity block") << 1 << "L/c.txt" << 0 << QStringList{};
    QTest::newRow("change under a delete block") << 1 << "L/a/d.txt" << 2 << QStringList{};
    QTest::newRow("change of a write-locked file") << 1 << "L/a/w.txt" << 2 << QStringList{};
    QTest::newRow("change of a folder's file by name") << 1 << "L/a" << 2 << QStringList{};
    // A move drops nothing at this stage. The code 1 only reports the blocks, and moveLocal
    // renames them afterwards.
    QTest::newRow("folder move over uploads") << 2 << "L/a" << 1 << QStringList{};
    QTest::newRow("folder move, name prefix") << 2 << "L/a/b/y" << 2 << QStringList{};
    QTest::newRow("file move of a blocked upload") << 3 << "L/ab.txt" << 1 << QStringList{};
    // A file move looks at the exact path, so the uploads below "L/a" do not count.
    QTest::newRow("file move of a folder") << 3 << "L/a" << 2 << QStringList{};
    QTest::newRow("anything else") << 4 << "L/a/x.txt" << 2 << QStringList{};
}

void TestBlockIndex::localChanges()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(QStringList, dropped);

    // The seed holds delete blocks on "L/a/d.txt" and "L/e". They stay only while deletion fails
    // and their targets exist.
    FileSystem::SetDeletionEnabled(false);
    makeFile(local("/a/d.txt"));
    makeFile(local("/e/keep"));
    // The placeholder is matched together with the colon before it: "3:L/a/x.txt" becomes "3:",
    // the local root and "/a/x.txt".
    auto expand = [this](QString text) {
        return text.replace(QRegularExpression(":L"), ":" + local()).replace(QRegularExpression(":R"), ":" + remote());
    };
    QStringList seed;
    for (const QString &entry : MatcherSeed) {
        seed << expand(entry);
        BlockIndex::addBlock(Block(seed.last().section(':', 0, 0).toInt(), seed.last().section(':', 1)));
    }
    seed.sort();
    // Confirms that the whole seed was accepted; otherwise a block missing later could be blamed
    // on the matcher.
    QCOMPARE(heldBlocks(), seed);
    QStringList gone;
    for (const QString &entry : dropped)
        gone << expand(entry);

    QSignalSpy removed(BlockIndex::instance(), &BlockIndex::removed);
    path.replace(QRegularExpression("^L"), local());
    const BlockMatcher::Result result = BlockMatcher::deleteLocal(kind, path);
    QCOMPARE(result.code, code);
    QCOMPARE(result.isEmpty(), code == 0);

    QStringList left = seed;
    for (const QString &entry : gone)
        left.removeAll(entry);
    QCOMPARE(heldBlocks(), left);
    QCOMPARE(storedRows(), left);
    QStringList announced;
    for (const auto &args : removed) {
        const Block b = args.at(0).value<Block>();
        announced << QString::number(b.type()) + ":" + b.path();
    }
    announced.sort();
    gone.sort();
    QCOMPARE(announced, gone);
    // The seed has three upload blocks and one capacity block, so dropping "L/a" leaves 4 - 2 = 2.
    if (!gone.isEmpty())
        QCOMPARE(BlockIndex::state().uploads + BlockIndex::state().capacity, 4 - gone.size());
}

void TestBlockIndex::localFolderMoveTakesUploadsAlong()
{
    // Guards against replacing the folder's path wherever it occurs: only the leading one may
    // change, and the second has to come through the move as it was.
    const QString deep = local("/a/x") + local("/a/y.txt"); // the root's path again, inside the tree
    BlockIndex::addBlock(Block(Block::BlockedUploadFile, local("/a/x.txt")));
    BlockIndex::addBlock(Block(Block::BlockedUploadCapacity, local("/a/sub/c.txt")));
    BlockIndex::addBlock(Block(Block::BlockedUploadFile, deep));
    BlockIndex::addBlock(Block(Block::BlockedUploadFile, local("/ab.txt")));
    BlockIndex::addBlock(Block(Block::BlockedUploadFile, local("/b/x.txt")));
    BlockIndex::addBlock(Block(Block::BlockWriteLock, local("/a/w.txt")));

    QSignalSpy removed(BlockIndex::instance(), &BlockIndex::removed);
    // Same order as for a real change: the delete step reports the uploads with 1 and leaves them
    // in place, then the move step renames them.
    QCOMPARE(BlockMatcher::deleteLocal(BlockMatcher::LocalFolderMoved, local("/a")).code, 1);
    QCOMPARE(BlockMatcher::moveLocal(BlockMatcher::LocalFolderMoved, local("/a"), local("/b")).code, 2);

    const QString movedDeep = local("/b/x") + local("/a/y.txt");
    // /a/x.txt met the block already held at /b/x.txt: the held one stays.
    const QStringList expected = [&] {
        // The write lock keeps its old path, since a folder move takes only upload and capacity
        // blocks along.
        QStringList l{"3:" + local("/b/x.txt"), "4:" + local("/b/sub/c.txt"), "3:" + movedDeep,
                      "3:" + local("/ab.txt"), "8:" + local("/a/w.txt")};
        l.sort();
        return l;
    }();
    QCOMPARE(heldBlocks(), expected);
    QCOMPARE(storedRows(), expected);
    // The renamed blocks are not announced as removed. The one signal is for the block that met
    // another at its target, and it already names the new path.
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<Block>().path(), local("/b/x.txt"));

    // Other kinds move nothing.
    QCOMPARE(BlockMatcher::moveLocal(BlockMatcher::LocalFileMoved, local("/ab.txt"), local("/ac.txt")).code, 2);
    QCOMPARE(BlockIndex::blockTypeAt(local("/ab.txt")), int(Block::BlockedUploadFile));
}

void TestBlockIndex::remoteChanges_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("dropped");
    // Blocks the move of path to R/moved takes along, as "old>new".
    QTest::addColumn<QStringList>("moved");

    QTest::newRow("delete of a folder drops downloads at and below it")
        << 0 << "R/a" << 2 << QStringList{"6:R/a/x.txt", "5:R/a/b/y.txt"} << QStringList{};
    QTest::newRow("delete of a file") << 0 << "R/ab.txt" << 2 << QStringList{"10:R/ab.txt"} << QStringList{};
    QTest::newRow("delete, name prefix") << 0 << "R/a/x" << 2 << QStringList{} << QStringList{};
    // A fresh upload clears the download block at exactly this path. The next row shows that
    // blocks below a folder's name stay.
    QTest::newRow("fresh upload of a file") << 4 << "R/a/x.txt" << 2 << QStringList{"6:R/a/x.txt"} << QStringList{};
    QTest::newRow("fresh upload of a folder's name") << 4 << "R/a" << 2 << QStringList{} << QStringList{};
    QTest::newRow("folder move over downloads")
        << 5 << "R/a" << 1 << QStringList{}
        << QStringList{"6:R/a/x.txt>6:R/moved/x.txt", "5:R/a/b/y.txt>5:R/moved/b/y.txt"};
    // The two steps differ here: deleteRemote finds nothing below the path and returns 2, yet
    // moveRemote renames the block held at the path itself.
    QTest::newRow("folder move of a file's path")
        << 5 << "R/a/x.txt" << 2 << QStringList{} << QStringList{"6:R/a/x.txt>6:R/moved"};
    // A file move is reported with 1, but moveRemote leaves the block where it is.
    QTest::newRow("file move") << 6 << "R/ab.txt" << 1 << QStringList{} << QStringList{};
    QTest::newRow("file move, other case") << 6 << "R/AB.txt" << 2 << QStringList{} << QStringList{};
    QTest::newRow("anything else") << 7 << "R/a/x.txt" << 2 << QStringList{} << QStringList{};
    QTest::newRow("kinds without effect") << 1 << "R/a/x.txt" << 2 << QStringList{} << QStringList{};
}

void TestBlockIndex::remoteChanges()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(QStringList, dropped);
    QFETCH(QStringList, moved);

    FileSystem::SetDeletionEnabled(false);
    makeFile(local("/a/d.txt"));
    makeFile(local("/e/keep"));
    auto expand = [this](QString text) {
        return text.replace(QRegularExpression(":L"), ":" + local()).replace(QRegularExpression(":R"), ":" + remote());
    };
    QStringList seed;
    for (const QString &entry : MatcherSeed) {
        seed << expand(entry);
        BlockIndex::addBlock(Block(seed.last().section(':', 0, 0).toInt(), seed.last().section(':', 1)));
    }
    seed.sort();
    QStringList gone;
    for (const QString &entry : dropped)
        gone << expand(entry);
    gone.sort();

    QSignalSpy removed(BlockIndex::instance(), &BlockIndex::removed);
    path.replace(QRegularExpression("^R"), remote());
    QCOMPARE(BlockMatcher::deleteRemote(kind, path).code, code);
    // Called for every row with the same target, so the rows of other kinds also prove that
    // nothing is renamed for them.
    QCOMPARE(BlockMatcher::moveRemote(kind, path, remote("/moved")).code, 2);

    QStringList left = seed;
    for (const QString &entry : gone)
        left.removeAll(entry);
    // "6:R/a/x.txt>6:R/moved/x.txt" is split first and expanded after: the old entry leaves the
    // expected list and the new one joins it.
    for (const QString &move : moved) {
        left.removeAll(expand(move.section('>', 0, 0)));
        left << expand(move.section('>', 1));
    }
    left.sort();
    QCOMPARE(heldBlocks(), left);
    QCOMPARE(storedRows(), left);
    QStringList announced;
    for (const auto &args : removed) {
        const Block b = args.at(0).value<Block>();
        announced << QString::number(b.type()) + ":" + b.path();
    }
    announced.sort();
    // Renamed blocks must not show up as removed, so only the dropped ones are expected here.
    QCOMPARE(announced, gone);
}

// Runs on a core application, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is declared in a .cpp.
QTEST_GUILESS_MAIN(TestBlockIndex)
#include "tst_blockindex.moc"
