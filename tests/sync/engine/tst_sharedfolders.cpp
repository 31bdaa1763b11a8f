// Shared folders of a real sync folder against the service emulator with two
// accounts: the share set and its dotfiles, deletes and moves of shared
// folders seen by the real inotify watcher, shares started by the user, and
// shares of another account joined, moved, left and dissolved through pushed
// changes. The sync client here is "alice"; "bob" acts on the service.

#include "syncfixture.h"

#include "downloadwiring.h"
#include "downloadmanager.h"
#include "emulator.h"
#include "filefixtures.h"
#include "foldercache.h"
#include "foldericon.h"
#include "notificationcenter.h"
#include "notify.h"
#include "sharedfoldermanager.h"
#include "store.h"
#include "tokenstore.h"
#include "trash.h"
#include "yclearshareevent.h"
#include "ynote.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"

#include <QDir>
#include <QDirIterator>
#include <QSignalSpy>
#include <QtTest>

using namespace YSync;
using namespace syncfixture;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const QString Bob = QStringLiteral("bob");

bool asUser(const QString &user, const QString &op, const QString &path, const QByteArray &content = QByteArray(),
            const QString &target = QString())
{
    yemu::DeviceChange c;
    c.user = user;
    c.device = QStringLiteral("Laptop");
    c.op = op;
    c.path = path;
    c.target = target;
    c.content = content;
    QString why;
    if (!g_emulator->changeAsDevice(c, &why)) {
        qWarning("changeAsDevice %s %s: %s", qPrintable(op), qPrintable(path), qPrintable(why));
        return false;
    }
    return true;
}

// The service's shares of a user.
QVector<yemu::Share> serviceShares(const QString &user)
{
    QVector<yemu::Share> out;
    g_emulator->withStore([&](yemu::Store &store) { out = store.shares(user); });
    return out;
}

int requestsTo(const QString &endpointTail)
{
    int n = 0;
    for (const auto &r : g_emulator->requests())
        n += r.path.endsWith(endpointTail) ? 1 : 0;
    return n;
}

bool inTrash(const QString &name)
{
    QDirIterator it(platform::homeTrashPath() + QStringLiteral("/files"), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        if (QFileInfo(it.next()).fileName().startsWith(name))
            return true;
    }
    return false;
}


} // namespace

class TestSharedFolders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void dotfileBytesMatchTheFixture();
    void setSharesAppliesTheServiceList();
    void lookups_data();
    void lookups();
    void deletedShareIsHeldAndThenDeleted();
    void renamedShareMovesItsRecord();
    void sharesFollowOnlyTheLeadingFolder();
    void markerWithoutAMatchingShareIsDropped_data();
    void markerWithoutAMatchingShareIsDropped();
    void delayedEventRules();
    void recreatedWhileTheDeleteIsHeldLosesNothing();
    void parentMovedOutAndBackInMovesOnTheService_data();
    void parentMovedOutAndBackInMovesOnTheService();
    void shareMovedIntoAnotherShareLosesNothing();
    void sharingAFolder();
    void joinedShareArrivesMovesAndIsLeft();
    void dissolvedShareLeavesTheMember();
    void hostileSharePathsMakeNothing_data();
    void hostileSharePathsMakeNothing();
    void clearShareFailures();
    void stopWhileClearShareIsSentLeavesNoEventInUse();

private:
    bool start();
    // Stops the sync and starts it again as after a restart of the client:
    // the start runs a full reconciliation.
    bool restart();
    bool waitIdle(int ms = 60000);
    // Waits until the sync has nothing left to do, the watcher's echoes of
    // its own work handled too.
    bool settle();
    std::shared_ptr<SharedFolderManager> shares() const { return m_manager->context()->sharedFolderManager(); }
    SharedFolder share(const QString &id, const QString &relative, const QStringList &members = {}) const
    {
        return SharedFolder(id, m_folder->path(relative), RemoteRoot + QLatin1Char('/') + relative,
                            QStringLiteral("alice"), members);
    }
    // Makes a folder with a file, waits until the service has both.
    bool syncedFolder(const QString &relative);

    std::unique_ptr<SyncFolder> m_folder;
    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
    std::unique_ptr<SyncQuiet> m_quiet;
};

void TestSharedFolders::init()
{
    m_quiet = std::make_unique<SyncQuiet>();
    g_emulator->clearFaults();
    QVERIFY(clearSyncArea());
    g_emulator->clearRequests();
}

void TestSharedFolders::cleanup()
{
    QVERIFY(stopWired(m_manager, m_downloads));
    m_folder.reset();
    // Every share of the service goes, so that each test starts without any.
    g_emulator->withStore([](yemu::Store &store) {
        for (const QString &user : {QStringLiteral("alice"), Bob}) {
            for (const auto &s : store.shares(user))
                store.removeShare(s.uuid, QStringLiteral("test"));
        }
    });
}

bool TestSharedFolders::start()
{
    m_folder = std::make_unique<SyncFolder>(QDir::homePath() + QStringLiteral("/shares-XXXXXX"));
    if (!m_folder->make())
        return false;
    m_downloads = std::make_unique<Downloadmanager>(2, 0, m_folder->dir.filePath(QStringLiteral("dl")));
    m_downloads->start();
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
    YSyncManager *manager = m_manager.get();
    wireDownloads(manager, m_downloads.get(), m_downloads.get());
    return startSettled(m_manager.get(), m_folder->settings);
}

bool TestSharedFolders::restart()
{
    bool done = false;
    m_manager->stop([&] { done = true; });
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        return false;
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
    wireDownloads(m_manager.get(), m_downloads.get(), m_downloads.get());
    m_folder->settings->confirmedUuid = YUuid();
    return startSettled(m_manager.get(), m_folder->settings) && settle();
}

bool TestSharedFolders::waitIdle(int ms)
{
    return waitQueueIdle(m_manager.get(), ms);
}

bool TestSharedFolders::settle()
{
    return m_quiet->wait(m_manager.get());
}

bool TestSharedFolders::syncedFolder(const QString &relative)
{
    if (!QDir().mkpath(m_folder->path(relative)) || !writeFile(m_folder->path(relative + QStringLiteral("/a.txt")), "a"))
        return false;
    return QTest::qWaitFor([&] { return serviceMd5(relative + QStringLiteral("/a.txt")) == md5("a"); }, 60000)
           && waitIdle();
}

// The dotfile is Qt's data-stream form of the share, big-endian, with no
// header: the fixture was written by hand from that description.
void TestSharedFolders::dotfileBytesMatchTheFixture()
{
    const QByteArray fixture = readFile(QFINDTESTDATA("fixtures/dotfile-team.bin"));
    QVERIFY(!fixture.isEmpty());
    const SharedFolder team(QStringLiteral("6f1c-42"), QStringLiteral("/home/alice/Yelvocloud/Team"),
                            QStringLiteral("/alice/Yelvo/Sync/Team"), QStringLiteral("alice"),
                            {QStringLiteral("bob"), QStringLiteral("carol")});
    QCOMPARE(team.toBytes(), fixture);
    const SharedFolder read = SharedFolder::fromBytes(fixture + QByteArray("trailing bytes"));
    QCOMPARE(read.toBytes(), fixture);
    QVERIFY(!(read != team));

    // What the manager writes is that form of the share it holds; a longer
    // old dotfile is written over from the start and still reads back right.
    QVERIFY(start());
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Team"))));
    const SharedFolder held = share(QStringLiteral("6f1c-42"), QStringLiteral("Team"), {QStringLiteral("bob")});
    const QString dotfile = SharedFolderManager::dotfilePath(held.localPath());
    QVERIFY(writeFile(dotfile, QByteArray(400, 'x')));
    QVERIFY(shares()->setShares(SharedFolderSet{held}));
    const QByteArray onDisk = readFile(dotfile);
    QCOMPARE(onDisk.size(), 400);
    QCOMPARE(onDisk.left(held.toBytes().size()), held.toBytes());
    QVERIFY(!(shares()->readDotfile(held.localPath()) != held));
}

void TestSharedFolders::setSharesAppliesTheServiceList()
{
    QVERIFY(start());
    QSignalSpy updated(shares().get(), &SharedFolderManager::SharesUpdated);
    const SharedFolder team = share(QStringLiteral("id-team"), QStringLiteral("Team"));
    const SharedFolder deep = share(QStringLiteral("id-deep"), QStringLiteral("Work/Deep"), {Bob});
    // A share the service names outside the sync folder makes nothing anywhere.
    const SharedFolder outside(QStringLiteral("id-out"), m_folder->dir.filePath(QStringLiteral("elsewhere")),
                               QStringLiteral("/alice/Yelvo/Sync/../../elsewhere"), QStringLiteral("alice"), {});
    QVERIFY(shares()->setShares(SharedFolderSet{team, deep, outside}));
    QCOMPARE(updated.count(), 1);
    QCOMPARE(shares()->shares().size(), 2);
    QVERIFY(!QFileInfo::exists(m_folder->dir.filePath(QStringLiteral("elsewhere"))));
    for (const SharedFolder &s : {team, deep}) {
        QVERIFY2(QFileInfo(s.localPath()).isDir(), qPrintable(s.localPath()));
        QCOMPARE(readFile(SharedFolderManager::dotfilePath(s.localPath())), s.toBytes());
        QVERIFY(platform::hasFolderIcon(s.localPath()));
        QVERIFY(m_manager->context()->folderCache()->contains(s.localPath()));
    }
    QCOMPARE(m_manager->context()->database()->getShares().size(), 2);

    // The same list again changes nothing but is verified all the same: a
    // lost dotfile comes back. A new owner alone is no change.
    QVERIFY(QFile::remove(SharedFolderManager::dotfilePath(team.localPath())));
    SharedFolder newOwner = deep;
    newOwner = SharedFolder(deep.shareId(), deep.localPath(), deep.remotePath(), Bob, deep.members());
    QVERIFY(shares()->setShares(SharedFolderSet{team, newOwner}));
    QCOMPARE(updated.count(), 2);
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(team.localPath())), team.toBytes());
    QCOMPARE(shares()->shareForPath(deep.localPath()).owner(), QStringLiteral("alice"));

    // A share the service no longer lists goes: its dotfile and icon to the
    // Trash, its row from the database; the folder and its files stay.
    QVERIFY(shares()->setShares(SharedFolderSet{deep}));
    QCOMPARE(updated.count(), 3);
    QVERIFY(!shares()->containsPath(team.localPath()));
    QVERIFY(QFileInfo(team.localPath()).isDir());
    QVERIFY(!QFileInfo::exists(SharedFolderManager::dotfilePath(team.localPath())));
    QVERIFY(!QFileInfo::exists(team.localPath() + QStringLiteral("/desktop.ini")));
    QCOMPARE(m_manager->context()->database()->getShares().size(), 1);
    QVERIFY(inTrash(QStringLiteral(".yelvocloud")));
}

void TestSharedFolders::lookups_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("under");
    QTest::addColumn<QString>("containing");
    QTest::addColumn<bool>("insideDeleted");

    // Shares: "a/b", "a/c/d" (folder present) and "gone/x" (folder removed).
    QTest::newRow("parent of two") << "a" << QStringList{"a/b", "a/c/d"} << "a/b" << false;
    QTest::newRow("share itself") << "a/b" << QStringList{} << "" << false;
    QTest::newRow("inside a share") << "a/b/z" << QStringList{} << "a/b" << false;
    QTest::newRow("name prefix only") << "ab" << QStringList{} << "" << false;
    QTest::newRow("other letter case") << "A" << QStringList{} << "" << false;
    QTest::newRow("inside a vanished share") << "gone/x/f" << QStringList{} << "gone/x" << true;
}

void TestSharedFolders::lookups()
{
    QFETCH(QString, path);
    QFETCH(QStringList, under);
    QFETCH(QString, containing);
    QFETCH(bool, insideDeleted);
    if (!m_manager) {
        QVERIFY(start());
    }
    QVERIFY(shares()->setShares(SharedFolderSet{share(QStringLiteral("1"), QStringLiteral("a/b")),
                                                share(QStringLiteral("2"), QStringLiteral("a/c/d")),
                                                share(QStringLiteral("3"), QStringLiteral("gone/x"))}));
    QVERIFY(QDir(m_folder->path(QStringLiteral("gone"))).removeRecursively());
    QStringList expected;
    for (const QString &u : under)
        expected << m_folder->path(u);
    QStringList found;
    QCOMPARE(shares()->sharesUnder(m_folder->path(path), found), !expected.isEmpty());
    QCOMPARE(found, expected);
    QString around;
    QCOMPARE(shares()->shareContaining(m_folder->path(path), around), !containing.isEmpty());
    QCOMPARE(around, containing.isEmpty() ? QString() : m_folder->path(containing));
    QCOMPARE(shares()->isInsideDeletedShare(m_folder->path(path)), insideDeleted);
    // The remote form: the share whose remote path is the path or lies above it.
    const auto info = shares()->findShareForPath(RemoteRoot + QLatin1Char('/') + path);
    const bool covered = !containing.isEmpty() && (path == containing || path.startsWith(containing + '/'));
    const bool exact = path == QLatin1String("a/b");
    QCOMPARE(info.first, covered ? m_folder->path(containing) : exact ? m_folder->path(path) : QString());
    // The nearest folder with a dotfile.
    QString marked;
    if (QFileInfo::exists(m_folder->path(path)) && (exact || covered)) {
        QVERIFY(shares()->findDotfileFolder(m_folder->path(path) + QLatin1Char('/'), marked));
        QCOMPARE(marked, m_folder->path(exact ? path : containing));
    }
}

// A shared folder deleted in the sync folder is held for two seconds (a move
// would show up meanwhile); then the share goes and the delete reaches the
// service, even when other pending deletes are cleared in between.
void TestSharedFolders::deletedShareIsHeldAndThenDeleted()
{
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Team")));
    QVERIFY(syncedFolder(QStringLiteral("Parent/Inner")));
    // Real time from the shares on, so that the two seconds of the hold can
    // be watched.
    yclock::ScopedClock realTime(1.0);
    QVERIFY(shares()->setShares(SharedFolderSet{share(QStringLiteral("t"), QStringLiteral("Team")),
                                                share(QStringLiteral("i"), QStringLiteral("Parent/Inner"))}));
    QSignalSpy delayed(shares().get(), &SharedFolderManager::DelayedEvent);
    QVERIFY(QDir(m_folder->path(QStringLiteral("Team"))).removeRecursively());
    QTRY_COMPARE_WITH_TIMEOUT(shares()->heldDeletes(), 1, 30000);
    QVERIFY(serviceHasFolder(QStringLiteral("Team")));
    shares()->clearPendingDeletes(m_folder->path(QStringLiteral("Elsewhere")));
    QTRY_VERIFY_WITH_TIMEOUT(!serviceHasFolder(QStringLiteral("Team")), 60000);
    QCOMPARE(delayed.count(), 1);
    QVERIFY(!shares()->containsPath(m_folder->path(QStringLiteral("Team"))));
    QVERIFY(!shares()->hasOnlyPendingDeletes());

    // A folder holding a share: held as a parent delete, then all of it goes.
    QVERIFY(QDir(m_folder->path(QStringLiteral("Parent"))).removeRecursively());
    QTRY_VERIFY_WITH_TIMEOUT(!serviceHasFolder(QStringLiteral("Parent")), 60000);
    QVERIFY(shares()->shares().isEmpty());
    QVERIFY(m_manager->context()->database()->getShares().isEmpty());
}

// The owner renames a shared folder: the record, its dotfile and the share on
// the service follow, and nothing is deleted.
void TestSharedFolders::renamedShareMovesItsRecord()
{
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Team")));
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Archive"))));
    QString id;
    g_emulator->withStore([&](yemu::Store &store) {
        id = store.createShare(QStringLiteral("alice"), RemoteRoot + QStringLiteral("/Team"), QStringLiteral("test")).uuid;
    });
    QVERIFY(shares()->setShares(SharedFolderSet{share(id, QStringLiteral("Team"))}));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Archive")), 60000);
    QVERIFY(waitIdle());

    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Team")), m_folder->path(QStringLiteral("Archive/Team 2"))));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Archive/Team 2")), 60000);
    QVERIFY(waitIdle());
    const QString moved = m_folder->path(QStringLiteral("Archive/Team 2"));
    const SharedFolder record = shares()->shareForPath(moved);
    QVERIFY(record.isValid());
    QCOMPARE(record.shareId(), id);
    QCOMPARE(record.remotePath(), RemoteRoot + QStringLiteral("/Archive/Team 2"));
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(moved)), record.toBytes());
    QCOMPARE(serviceMd5(QStringLiteral("Archive/Team 2/a.txt")), md5("a"));
    QVERIFY(!serviceHasFolder(QStringLiteral("Team")));
    const auto onService = serviceShares(QStringLiteral("alice"));
    QCOMPARE(onService.size(), 1);
    QCOMPARE(onService.first().path, RemoteRoot + QStringLiteral("/Archive/Team 2"));
    QCOMPARE(m_manager->context()->database()->getShares().values().value(0).localPath(), moved);

    // A folder holding it moves: the share follows below the new place.
    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Archive")), m_folder->path(QStringLiteral("Old"))));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Old/Team 2")), 60000);
    QVERIFY(waitIdle());
    QTRY_VERIFY_WITH_TIMEOUT(shares()->containsPath(m_folder->path(QStringLiteral("Old/Team 2"))), 30000);
    QCOMPARE(shares()->shareForPath(m_folder->path(QStringLiteral("Old/Team 2"))).remotePath(),
             RemoteRoot + QStringLiteral("/Old/Team 2"));
}

// A folder holding a share moves: only its own place is replaced in the
// share's path, never a later repeat of the same names.
void TestSharedFolders::sharesFollowOnlyTheLeadingFolder()
{
    QVERIFY(start());
    const QString inner = QStringLiteral("A/x") + m_folder->root + QStringLiteral("/A/y");
    QVERIFY(syncedFolder(inner));
    QVERIFY(shares()->setShares(SharedFolderSet{share(QStringLiteral("deep"), inner)}));
    QVERIFY(waitIdle());
    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("A")), m_folder->path(QStringLiteral("B"))));
    const QString moved = QStringLiteral("B/x") + m_folder->root + QStringLiteral("/A/y");
    QTRY_VERIFY_WITH_TIMEOUT(shares()->containsPath(m_folder->path(moved)), 60000);
    QVERIFY(waitIdle());
    const SharedFolder record = shares()->shareForPath(m_folder->path(moved));
    QCOMPARE(record.remotePath(), RemoteRoot + QLatin1Char('/') + moved);
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(m_folder->path(moved))), record.toBytes());
    QCOMPARE(serviceMd5(moved + QStringLiteral("/a.txt")), md5("a"));
}

// A folder that turns up with a dotfile is a share's new place only when the
// dotfile names a share we hold, by path and id, whose folder is gone. Any
// other dotfile is dropped and the folder is an ordinary new folder; no share
// request is sent for it.
void TestSharedFolders::markerWithoutAMatchingShareIsDropped_data()
{
    QTest::addColumn<QString>("recordedPath");
    QTest::addColumn<QString>("recordedId");
    QTest::addColumn<QString>("landing");
    QTest::newRow("copy of a share that is still there") << "Team" << "id-team" << "Copy";
    QTest::newRow("names a path we hold no share at") << "Nowhere" << "id-team" << "Copy";
    QTest::newRow("names the share under another id") << "Team" << "forged" << "Copy";
    QTest::newRow("names a place outside the sync folder") << "../../etc" << "id-team" << "Copy";
    QTest::newRow("lands inside another share, names no held share") << "Nowhere" << "id-other" << "Other/Copy";
}

void TestSharedFolders::markerWithoutAMatchingShareIsDropped()
{
    QFETCH(QString, recordedPath);
    QFETCH(QString, recordedId);
    QFETCH(QString, landing);
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Team")));
    QVERIFY(syncedFolder(QStringLiteral("Other")));
    const SharedFolder team = share(QStringLiteral("id-team"), QStringLiteral("Team"));
    const SharedFolder other = share(QStringLiteral("id-other"), QStringLiteral("Other"));
    QVERIFY(shares()->setShares(SharedFolderSet{team, other}));
    QVERIFY(waitIdle());
    g_emulator->clearRequests();

    // Made outside the sync folder and moved in, as a copy would arrive.
    const QString staging = m_folder->dir.filePath(QStringLiteral("staging"));
    QVERIFY(QDir().mkpath(staging));
    const SharedFolder recorded(recordedId, m_folder->path(recordedPath), RemoteRoot + QLatin1Char('/') + recordedPath,
                                QStringLiteral("alice"), {});
    QVERIFY(writeFile(SharedFolderManager::dotfilePath(staging), recorded.toBytes()));
    QVERIFY(writeFile(staging + QStringLiteral("/b.txt"), "b"));
    QVERIFY(QDir().rename(staging, m_folder->path(landing)));

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(landing + QStringLiteral("/b.txt")), md5("b"), 60000);
    QVERIFY(waitIdle());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(SharedFolderManager::dotfilePath(m_folder->path(landing))), 30000);
    QCOMPARE(shares()->shares(), (SharedFolderSet{team, other}));
    QCOMPARE(shares()->shareForPath(team.localPath()).shareId(), team.shareId());
    QCOMPARE(requestsTo(QStringLiteral("Share")), 0);
    QVERIFY(serviceHasFolder(QStringLiteral("Team")));
    QVERIFY(serviceMd5(landing + QStringLiteral("/.yelvocloud")).isEmpty());
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(other.localPath())), other.toBytes());
}

// The timed rules of the manager: queued folder events come back together
// two seconds after the last one, new or changed files never do (the next
// reconciliation finds them on disk); a parent delete replaces the deletes
// held below it; moves under a parent delete block uploads below it.
void TestSharedFolders::delayedEventRules()
{
    QVERIFY(start());
    auto manager = shares();
    QSignalSpy delayed(manager.get(), &SharedFolderManager::DelayedEvent);
    const QString gone = m_folder->path(QStringLiteral("not-there"));
    manager->queueEvent(make_event(Event::Changed, gone + QStringLiteral("/one"), true));
    manager->queueEvent(make_event(Event::Added, gone + QStringLiteral("/file.txt"), false));
    manager->queueEvent(make_event(Event::Updated, gone + QStringLiteral("/file.txt"), false));
    QTest::qWait(yclock::realMs(1500));
    manager->queueEvent(make_event(Event::Deleted, gone + QStringLiteral("/two"), true));
    QCOMPARE(manager->queuedEvents(), 2);
    QTest::qWait(yclock::realMs(1000));
    QCOMPARE(delayed.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(delayed.count(), 2, 30000);
    QCOMPARE(delayed.at(0).at(0).value<std::shared_ptr<Event>>()->path, gone + QStringLiteral("/one"));
    QCOMPARE(delayed.at(1).at(0).value<std::shared_ptr<Event>>()->path, gone + QStringLiteral("/two"));
    QCOMPARE(manager->queuedEvents(), 0);

    QVERIFY(!manager->moveOfChildrenBlocksUpload(gone + QStringLiteral("/x")));
    manager->parentOfSharedFoldersDeleted(make_event(Event::Deleted, gone + QStringLiteral("/A/B"), true), {});
    manager->parentOfSharedFoldersDeleted(make_event(Event::Deleted, gone + QStringLiteral("/A"), true), {});
    QCOMPARE(manager->pendingParentDeletes(), 1);
    QString parent;
    QVERIFY(manager->isParentMarkedForDeletion(gone + QStringLiteral("/A/B/C"), parent));
    QCOMPARE(parent, gone + QStringLiteral("/A"));
    QVERIFY(manager->moveOfChildrenBlocksUpload(gone + QStringLiteral("/A/B")));
    QVERIFY(manager->moveBlocksUpload(gone + QStringLiteral("/A/B")));
    QVERIFY(!manager->moveBlocksUpload(gone + QStringLiteral("/AB")));
    manager->clearPendingDeletes(gone + QStringLiteral("/A"));
    QCOMPARE(manager->pendingParentDeletes(), 0);
}

// The user deletes a shared folder and makes it again, with new content,
// while the delete is held. Whatever the held delete and the events dropped
// meanwhile do, no file is lost: the new content is on disk and, at the
// latest after the next reconciliation, on the service.
void TestSharedFolders::recreatedWhileTheDeleteIsHeldLosesNothing()
{
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Team")));
    // Real time from the share on, so that the folder is made again within
    // the hold of its deletion.
    yclock::ScopedClock realTime(1.0);
    QString id;
    g_emulator->withStore([&](yemu::Store &store) {
        id = store.createShare(QStringLiteral("alice"), RemoteRoot + QStringLiteral("/Team"), QStringLiteral("test")).uuid;
    });
    QVERIFY(shares()->setShares(SharedFolderSet{share(id, QStringLiteral("Team"))}));
    QVERIFY(waitIdle());

    QVERIFY(QDir(m_folder->path(QStringLiteral("Team"))).removeRecursively());
    QTRY_COMPARE_WITH_TIMEOUT(shares()->heldDeletes(), 1, 30000);
    QVERIFY(shares()->hasOnlyPendingDeletes());
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Team/New"))));
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Team/Empty"))));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Team/New/f.txt")), "new file"));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Team/b.txt")), "b"));
    // A new file handed to the manager's queue while the delete is held is
    // dropped there, never emitted.
    QSignalSpy delayed(shares().get(), &SharedFolderManager::DelayedEvent);
    shares()->queueEvent(make_event(Event::Added, m_folder->path(QStringLiteral("Team/b.txt")), false));
    QCOMPARE(shares()->queuedEvents(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(shares()->heldDeletes(), 0, 30000);
    QVERIFY(settle());
    for (const auto &args : delayed)
        QVERIFY(args.at(0).value<std::shared_ptr<Event>>()->path != m_folder->path(QStringLiteral("Team/b.txt")));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Team/New/f.txt"))), QByteArray("new file"));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Team/b.txt"))), QByteArray("b"));

    QVERIFY(restart());
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Team/New/f.txt")), md5("new file"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Team/b.txt")), md5("b"), 60000);
    // An empty folder whose event was dropped while the delete was held.
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Team/Empty")), 60000);
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Team/New/f.txt"))), QByteArray("new file"));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Team/b.txt"))), QByteArray("b"));
}

// A folder holding a share leaves the sync folder and comes back under
// another name within the hold: the share's folder turning up with its
// dotfile below a parent marked for deletion makes the whole thing a move of
// the parent on the service, and the share follows.
void TestSharedFolders::parentMovedOutAndBackInMovesOnTheService_data()
{
    // Either the folder itself is reported first, or the shared folder
    // inside it is (its dotfile names a share below the held parent).
    QTest::addColumn<bool>("shareFirst");
    QTest::newRow("folder first") << false;
    QTest::newRow("shared folder first") << true;
}

void TestSharedFolders::parentMovedOutAndBackInMovesOnTheService()
{
    QFETCH(bool, shareFirst);
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Parent/Team")));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Parent/top.txt")), "top"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Parent/top.txt")), md5("top"), 60000);
    QString id;
    g_emulator->withStore([&](yemu::Store &store) {
        id = store.createShare(QStringLiteral("alice"), RemoteRoot + QStringLiteral("/Parent/Team"), QStringLiteral("test"))
                 .uuid;
    });
    QVERIFY(shares()->setShares(SharedFolderSet{share(id, QStringLiteral("Parent/Team"))}));
    QVERIFY(settle());

    // Real time from here, so that the folder comes back within the hold of
    // its parent's deletion.
    yclock::ScopedClock realTime(1.0);
    const QString outside = m_folder->dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Parent")), outside));
    QTRY_COMPARE_WITH_TIMEOUT(shares()->pendingParentDeletes(), 1, 30000);
    QVERIFY(QDir().rename(outside, m_folder->path(QStringLiteral("Moved"))));
    const QString team = m_folder->path(QStringLiteral("Moved/Team"));
    if (shareFirst)
        m_manager->local_filesystem_event(make_event(Event::Added, team, true));

    QTRY_VERIFY_WITH_TIMEOUT(shares()->containsPath(team), 60000);
    QVERIFY(settle());
    QCOMPARE(shares()->pendingParentDeletes(), 0);
    QCOMPARE(serviceMd5(QStringLiteral("Moved/Team/a.txt")), md5("a"));
    QCOMPARE(serviceMd5(QStringLiteral("Moved/top.txt")), md5("top"));
    QVERIFY(!serviceHasFolder(QStringLiteral("Parent")));
    const SharedFolder record = shares()->shareForPath(team);
    QCOMPARE(record.shareId(), id);
    QCOMPARE(record.remotePath(), RemoteRoot + QStringLiteral("/Moved/Team"));
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(team)), record.toBytes());
    const auto onService = serviceShares(QStringLiteral("alice"));
    QCOMPARE(onService.size(), 1);
    QCOMPARE(onService.first().path, RemoteRoot + QStringLiteral("/Moved/Team"));
    QCOMPARE(readFile(team + QStringLiteral("/a.txt")), QByteArray("a"));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Moved/top.txt"))), QByteArray("top"));
}

// The owner moves one shared folder into another: shares do not nest, so
// the inner one is dissolved and its folder becomes an ordinary folder of
// the outer share, with every file on the service at its new place.
void TestSharedFolders::shareMovedIntoAnotherShareLosesNothing()
{
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Inner")));
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Inner/Sub"))));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Inner/Sub/deep.txt")), "deep"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Inner/Sub/deep.txt")), md5("deep"), 60000);
    QVERIFY(syncedFolder(QStringLiteral("Outer")));
    QString innerId;
    QString outerId;
    g_emulator->withStore([&](yemu::Store &store) {
        innerId = store.createShare(QStringLiteral("alice"), RemoteRoot + QStringLiteral("/Inner"), QStringLiteral("test")).uuid;
        outerId = store.createShare(QStringLiteral("alice"), RemoteRoot + QStringLiteral("/Outer"), QStringLiteral("test")).uuid;
    });
    const SharedFolder outer = share(outerId, QStringLiteral("Outer"));
    QVERIFY(shares()->setShares(SharedFolderSet{share(innerId, QStringLiteral("Inner")), outer}));
    QVERIFY(settle());

    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Inner")), m_folder->path(QStringLiteral("Outer/Inner"))));
    const QString moved = m_folder->path(QStringLiteral("Outer/Inner"));
    QTRY_VERIFY_WITH_TIMEOUT(!shares()->containsPath(m_folder->path(QStringLiteral("Inner"))), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Outer/Inner/Sub/deep.txt")), md5("deep"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Outer/Inner/a.txt")), md5("a"), 60000);
    QVERIFY(settle());
    QTRY_VERIFY_WITH_TIMEOUT(!serviceHasFolder(QStringLiteral("Inner")), 60000);
    QCOMPARE(shares()->shares(), SharedFolderSet{outer});
    const auto onService = serviceShares(QStringLiteral("alice"));
    QCOMPARE(onService.size(), 1);
    QCOMPARE(onService.first().uuid, outerId);
    QVERIFY(!QFileInfo::exists(SharedFolderManager::dotfilePath(moved)));
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(outer.localPath())), outer.toBytes());
    QCOMPARE(readFile(moved + QStringLiteral("/a.txt")), QByteArray("a"));
    QCOMPARE(readFile(moved + QStringLiteral("/Sub/deep.txt")), QByteArray("deep"));
    // A reconciliation finds nothing left to do on either side.
    QVERIFY(restart());
    QCOMPARE(serviceMd5(QStringLiteral("Outer/Inner/Sub/deep.txt")), md5("deep"));
    QCOMPARE(readFile(moved + QStringLiteral("/Sub/deep.txt")), QByteArray("deep"));
    QVERIFY(!serviceHasFolder(QStringLiteral("Inner")));
}

// The user shares a folder: the service starts the share, its page opens and
// the folder is marked. Nested shares are refused without a request; a second
// share command opens the share's page. Members joining and leaving update
// the share and tell the owner.
void TestSharedFolders::sharingAFolder()
{
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Team")));
    QSignalSpy pages(m_manager.get(), &YSyncManager::openUrl);
    QSignalSpy errors(m_manager.get(), &YSyncManager::sync_error);
    m_manager->SharePathsRequest(m_folder->path(QStringLiteral("Team")));
    QTRY_COMPARE_WITH_TIMEOUT(pages.count(), 1, 30000);
    const auto onService = serviceShares(QStringLiteral("alice"));
    QCOMPARE(onService.size(), 1);
    const QString id = onService.first().uuid;
    const QUrl page = pages.at(0).at(0).toUrl();
    QCOMPARE(page.path(), QStringLiteral("/share/newFolderShare"));
    QCOMPARE(QUrlQuery(page).queryItemValue(QStringLiteral("uuid")), id);
    const QString team = m_folder->path(QStringLiteral("Team"));
    QTRY_VERIFY_WITH_TIMEOUT(shares()->containsPath(team), 30000);
    QCOMPARE(shares()->readDotfile(team).shareId(), id);
    QVERIFY(platform::hasFolderIcon(team));

    g_emulator->clearRequests();
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Team/Inner"))));
    m_manager->SharePathsRequest(m_folder->path(QStringLiteral("Team/Inner")));
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.at(0).at(1).toString().startsWith(QStringLiteral("The folder you attempted to share is inside")));
    QVERIFY(errors.at(0).at(1).toString().endsWith(QStringLiteral("Nested sharing is not possible")));
    m_manager->SharePathsRequest(team);
    QCOMPARE(pages.count(), 2);
    QCOMPARE(pages.at(1).at(0).toUrl().path(), QStringLiteral("/share/edit"));
    QCOMPARE(requestsTo(QStringLiteral("initFolderShare")), 0);
    // A share id is one query value, whatever it holds.
    m_manager->GotViewShareCommand(SharedFolder(QStringLiteral("a&b=c#d e"), team, RemoteRoot, QString(), {}));
    const QUrlQuery odd(pages.at(2).at(0).toUrl());
    QCOMPARE(odd.queryItemValue(QStringLiteral("uuid"), QUrl::FullyDecoded), QStringLiteral("a&b=c#d e"));
    QCOMPARE(odd.queryItems().size(), 1);

    // A folder the service does not have yet.
    m_manager->SharePathsRequest(m_folder->path(QStringLiteral("NotSynced")));
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 2, 30000);
    QVERIFY2(errors.at(1).at(1).toString().contains(QStringLiteral("not yet been synchronized")),
             qPrintable(errors.at(1).at(1).toString()));
    // A folder outside the sync folder is never sent.
    QVERIFY(QDir().mkpath(m_folder->dir.filePath(QStringLiteral("outside"))));
    m_manager->SharePathsRequest(m_folder->dir.filePath(QStringLiteral("outside")));
    m_manager->SharePathsRequest(m_folder->root);
    QTest::qWait(200);
    QCOMPARE(requestsTo(QStringLiteral("initFolderShare")), 1);

    // Bob joins, then leaves: the members follow, the owner is told.
    const size_t told = notifications::notificationcenter::instance()->pendingCount();
    g_emulator->withStore([&](yemu::Store &store) {
        QString why;
        {
            yemu::Store::Acting acting(QStringLiteral("alice"), QStringLiteral("web"));
            QVERIFY(store.inviteMember(id, Bob, QStringLiteral("web"), &why));
        }
        yemu::Store::Acting acting(Bob, QStringLiteral("web"));
        QVERIFY2(store.acceptInvitation(id, Bob, QStringLiteral("web"), &why), qPrintable(why));
    });
    QTRY_COMPARE_WITH_TIMEOUT(shares()->shareForPath(team).members(), QStringList{Bob}, 30000);
    QCOMPARE(shares()->readDotfile(team).members(), QStringList{Bob});
    QVERIFY(notifications::notificationcenter::instance()->pendingCount() > told);
    g_emulator->withStore([&](yemu::Store &store) {
        yemu::Store::Acting acting(Bob, QStringLiteral("web"));
        QVERIFY(store.leaveShare(id, Bob, QStringLiteral("web")));
    });
    QTRY_VERIFY_WITH_TIMEOUT(shares()->shareForPath(team).members().isEmpty(), 30000);
    QVERIFY(QFileInfo(team).isDir());

    // The owner dissolves the share: the service confirms, the share and its
    // dotfile go, the folder and its files stay where they are.
    auto *unshare = new YClearShareEvent(1, shares()->shareForPath(team));
    QVERIFY(unshare->description().startsWith(QStringLiteral("REMOVE SHARE")));
    m_manager->queue()->addEvent(unshare);
    QTRY_VERIFY_WITH_TIMEOUT(serviceShares(QStringLiteral("alice")).isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!shares()->containsPath(team), 30000);
    QVERIFY(waitIdle());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(SharedFolderManager::dotfilePath(team)), 30000);
    QCOMPARE(readFile(team + QStringLiteral("/a.txt")), QByteArray("a"));
    QCOMPARE(serviceMd5(QStringLiteral("Team/a.txt")), md5("a"));
    QVERIFY(m_manager->context()->database()->getShares().isEmpty());
}

// Bob shares a folder with alice: her copy arrives with its dotfile, follows
// when bob moves it, and goes to the Trash when she leaves.
void TestSharedFolders::joinedShareArrivesMovesAndIsLeft()
{
    QVERIFY(start());
    QVERIFY(asUser(Bob, QStringLiteral("put"), QStringLiteral("Proj/plan.txt"), "plan"));
    QVERIFY(asUser(Bob, QStringLiteral("put"), QStringLiteral("Proj/sub/notes.txt"), "notes"));
    QString id;
    g_emulator->withStore([&](yemu::Store &store) {
        QString why;
        {
            yemu::Store::Acting acting(Bob, QStringLiteral("web"));
            id = store.createShare(Bob, QStringLiteral("/bob/Yelvo/Sync/Proj"), QStringLiteral("web")).uuid;
            QVERIFY(store.inviteMember(id, QStringLiteral("alice"), QStringLiteral("web"), &why));
        }
        yemu::Store::Acting acting(QStringLiteral("alice"), QStringLiteral("web"));
        QVERIFY2(store.acceptInvitation(id, QStringLiteral("alice"), QStringLiteral("web"), &why), qPrintable(why));
    });
    const QString proj = m_folder->path(QStringLiteral("Proj"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Proj/sub/notes.txt"))), QByteArray("notes"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Proj/plan.txt"))), QByteArray("plan"), 60000);
    QVERIFY(waitIdle());
    SharedFolder record = shares()->shareForPath(proj);
    QVERIFY(record.isValid());
    QCOMPARE(record.shareId(), id);
    QCOMPARE(record.owner(), Bob);
    QCOMPARE(record.remotePath(), RemoteRoot + QStringLiteral("/Proj"));
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(proj)), record.toBytes());

    // Bob moves it: alice's folder and share follow.
    QVERIFY(asUser(Bob, QStringLiteral("mv"), QStringLiteral("Proj"), QByteArray(), QStringLiteral("Project")));
    const QString project = m_folder->path(QStringLiteral("Project"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(project).isDir() && !QFileInfo::exists(proj), 60000);
    QVERIFY(waitIdle());
    QTRY_VERIFY_WITH_TIMEOUT(shares()->containsPath(project), 30000);
    record = shares()->shareForPath(project);
    QCOMPARE(record.remotePath(), RemoteRoot + QStringLiteral("/Project"));
    QCOMPARE(readFile(SharedFolderManager::dotfilePath(project)), record.toBytes());
    QCOMPARE(readFile(project + QStringLiteral("/plan.txt")), QByteArray("plan"));

    // Alice leaves: the service lets her go, and her copy goes to the Trash.
    YSyncManager *manager = m_manager.get();
    manager->queue()->addEvent(new YClearShareEvent(0, record));
    QTRY_VERIFY_WITH_TIMEOUT(serviceShares(QStringLiteral("alice")).isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(project), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!shares()->containsPath(project));
    QVERIFY(inTrash(QStringLiteral("Project")));
    // Bob's folder is his and stays.
    QCOMPARE(serviceShares(Bob).size(), 1);
    bool kept = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(QStringLiteral("/bob/Yelvo/Sync/Project/plan.txt"));
        kept = node && !node->deleted;
    });
    QVERIFY(kept);
}

// Bob dissolves a share alice is a member of: her share goes, its folder to
// the Trash; his folder stays.
void TestSharedFolders::dissolvedShareLeavesTheMember()
{
    QVERIFY(start());
    QVERIFY(asUser(Bob, QStringLiteral("put"), QStringLiteral("Dissolved/o.txt"), "o"));
    QString id;
    g_emulator->withStore([&](yemu::Store &store) {
        QString why;
        {
            yemu::Store::Acting acting(Bob, QStringLiteral("web"));
            id = store.createShare(Bob, QStringLiteral("/bob/Yelvo/Sync/Dissolved"), QStringLiteral("web")).uuid;
            QVERIFY(store.inviteMember(id, QStringLiteral("alice"), QStringLiteral("web"), &why));
        }
        yemu::Store::Acting acting(QStringLiteral("alice"), QStringLiteral("web"));
        QVERIFY(store.acceptInvitation(id, QStringLiteral("alice"), QStringLiteral("web"), &why));
    });
    const QString other = m_folder->path(QStringLiteral("Dissolved"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(other + QStringLiteral("/o.txt")), QByteArray("o"), 60000);
    QVERIFY(waitIdle());
    QVERIFY(shares()->containsPath(other));
    g_emulator->withStore([&](yemu::Store &store) {
        yemu::Store::Acting acting(Bob, QStringLiteral("web"));
        QVERIFY(store.removeShare(id, QStringLiteral("web")));
    });
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(other), 60000);
    QVERIFY(waitIdle());
    QVERIFY(shares()->shares().isEmpty());
    QVERIFY(m_manager->context()->database()->getShares().isEmpty());
    bool kept = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(QStringLiteral("/bob/Yelvo/Sync/Dissolved/o.txt"));
        kept = node && !node->deleted;
    });
    QVERIFY(kept);
}

// A share change whose path does not map into the sync folder adds no share,
// makes no folder and restores nothing.
void TestSharedFolders::hostileSharePathsMakeNothing_data()
{
    QTest::addColumn<QString>("subtype");
    QTest::addColumn<QString>("path");
    QTest::newRow("joined, above the sync area") << "ACCEPT_SHARE_FOLDER_INVITE" << "/alice/Yelvo/Sync/../../Evil";
    QTest::newRow("joined, another account") << "ACCEPT_SHARE_FOLDER_INVITE" << "/bob/Yelvo/Sync/Evil";
    QTest::newRow("started, above the sync area") << "INIT_SHARE_FOLDER" << "/alice/Yelvo/Sync/../../Evil";
    QTest::newRow("started, the sync root itself") << "INIT_SHARE_FOLDER" << "/alice/Yelvo/Sync";
}

void TestSharedFolders::hostileSharePathsMakeNothing()
{
    QFETCH(QString, subtype);
    QFETCH(QString, path);
    QVERIFY(start());
    g_emulator->clearRequests();
    yemu::PushEvent e;
    e.user = QStringLiteral("alice");
    e.kind = QStringLiteral("META");
    e.subtype = subtype;
    e.actor = QStringLiteral("alice");
    e.device = QStringLiteral("web");
    e.data = {{QStringLiteral("FROM"), path},
              {QStringLiteral("owner"), Bob},
              {QStringLiteral("members"), QStringLiteral("alice")},
              {QStringLiteral("shareId"), QStringLiteral("evil")}};
    g_emulator->push()->announce(e);
    // A harmless change after it shows that it has been taken in.
    QVERIFY(asUser(QStringLiteral("alice"), QStringLiteral("put"), QStringLiteral("after.txt"), "after"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("after.txt"))), QByteArray("after"), 60000);
    QVERIFY(waitIdle());
    QVERIFY(shares()->shares().isEmpty());
    QVERIFY(!QFileInfo::exists(m_folder->dir.filePath(QStringLiteral("Evil"))));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Evil"))));
    QVERIFY(!QFileInfo::exists(SharedFolderManager::dotfilePath(m_folder->root)));
    for (const auto &r : g_emulator->requests())
        QVERIFY2(!r.query.contains(QStringLiteral("mode=list")) || !r.path.contains(QStringLiteral("Evil")), qPrintable(r.path));
}

// The clear-share request: its form cannot be extended by the share id; an
// owner's answer that confirms no deletion, or a refused request, fails the
// event and deletes nothing.
void TestSharedFolders::clearShareFailures()
{
    QCOMPARE(YClearShareEvent::requestBody(QStringLiteral("a&authToken=x=y")),
             QByteArray("uuid=a%26authToken%3Dx%3Dy&deleteMembersFolder=true"));
    QCOMPARE(YClearShareEvent::requestPath(QStringLiteral("al/ice?"), true),
             QByteArray("/rest/webrest/al%2Fice%3F/action/unshareFolderShare"));

    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Team")));
    QString id;
    g_emulator->withStore([&](yemu::Store &store) {
        id = store.createShare(QStringLiteral("alice"), RemoteRoot + QStringLiteral("/Team"), QStringLiteral("test")).uuid;
    });
    const SharedFolder team = share(id, QStringLiteral("Team"));
    for (const bool truncated : {true, false}) {
        yemu::Fault fault;
        fault.pathPattern = QStringLiteral("unshareFolderShare");
        if (truncated) {
            fault.kind = yemu::Fault::ShortBody;
            fault.afterBytes = 20;
        } else {
            fault = yemu::Fault::withStatus(QStringLiteral("unshareFolderShare"), 500);
        }
        g_emulator->clearFaults();
        g_emulator->addFault(fault);
        auto *event = new YClearShareEvent(1, team);
        QVERIFY(event->description().startsWith(QStringLiteral("REMOVE SHARE")));
        bool completed = false;
        connect(event, &YAbstractEvent::eventCompleted, this, [&] { completed = true; });
        QVERIFY(event->start());
        QVERIFY(!event->start());
        QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
        QVERIFY(!event->succeeded());
        delete event;
        QVERIFY(serviceHasFolder(QStringLiteral("Team")));
        QVERIFY(QFileInfo(team.localPath()).isDir());
    }
}

// The queue deletes an aborted clear-share event at once, while its request
// is still out: the late answer must reach nothing (run under ASan).
void TestSharedFolders::stopWhileClearShareIsSentLeavesNoEventInUse()
{
    QVERIFY(start());
    QVERIFY(syncedFolder(QStringLiteral("Team")));
    const SharedFolder team = share(QStringLiteral("id"), QStringLiteral("Team"));
    const int live = YAbstractEvent::liveEvents();
    yemu::Fault fault;
    fault.kind = yemu::Fault::Delay;
    fault.pathPattern = QStringLiteral("FolderShare");
    fault.delayMs = 1500;
    g_emulator->addFault(fault);
    g_emulator->clearRequests();
    m_manager->queue()->addEvent(new YClearShareEvent(1, team));
    // The web token is fetched first (or taken from the store's cache).
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->current()
                                 && m_manager->queue()->current()->type() == ClearShareEventType,
                             30000);
    QTest::qWait(500);
    QCOMPARE(requestsTo(QStringLiteral("unshareFolderShare")), 0);
    bool stopped = false;
    m_manager->stop([&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
    // The answer comes and goes.
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo(QStringLiteral("unshareFolderShare")) > 0, 30000);
    QTest::qWait(200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(YAbstractEvent::liveEvents() <= live);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-share-test"), [&] {
        if (!g_emulator->addAccount(Bob, QStringLiteral("bob-password")))
            return 1;
        TokenStore::create([] { return QStringLiteral("alice"); });
        TestSharedFolders test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_sharedfolders.moc"
