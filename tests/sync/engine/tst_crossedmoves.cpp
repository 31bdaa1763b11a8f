// A folder moved on one side while the other side changes what is in it:
// the changes end at the folder's new place, nothing comes back at the old
// one, and what the user wrote meanwhile is kept. The other side is the
// emulator's second device; the real download manager brings files down.

#include "syncfixture.h"

#include "downloadmanager.h"
#include "downloadwiring.h"
#include "filefixtures.h"
#include "foldercache.h"
#include "store.h"
#include "ydownloadevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysyncmanager.h"

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QtTest>

using namespace YSync;
using namespace syncfixture;
using testsupport::readFile;
using testsupport::writeFile;

class TestCrossedMoves : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void changesElsewhereFollowAFolderMovedHere_data();
    void changesElsewhereFollowAFolderMovedHere();
    void writesHereFollowAFolderMovedElsewhere_data();
    void writesHereFollowAFolderMovedElsewhere();
    void queuedUploadsFollowAFolderMovedElsewhere_data();
    void queuedUploadsFollowAFolderMovedElsewhere();
    void downloadFollowsAFolderMovedHereWhileItRuns_data();
    void downloadFollowsAFolderMovedHereWhileItRuns();
    void downloadDoneBeforeAFolderMoveHereIsReported_data();
    void downloadDoneBeforeAFolderMoveHereIsReported();
    void copyIntoAFolderDeletedHereFallsBackToADownload();
    void fileEditedAndRenamedHereWhileAnotherVersionComesDown_data();
    void fileEditedAndRenamedHereWhileAnotherVersionComesDown();

private:
    bool start();
    bool waitIdle(int ms = 180000) { return waitQueueIdle(m_manager.get(), ms); }
    // Waits until the sync folder and the service hold the same tree; when
    // they do not in time, both trees go to the log.
    bool treesAgree(int ms = 180000);
    // Puts a file as the other device and waits until it has come down.
    bool arrives(const QString &relative, const QByteArray &content);
    // The user's write below Dir went up at the place the other device moved
    // Dir to, both sides agree, and the old place is made again on neither.
    bool wentUpAtTheNewPlace(const QString &path, const QByteArray &mine);
    // Puts theirs as the other device's new Dir/new.txt and holds its
    // download: with transferBegun its body stalls after 100 bytes (the
    // emulator releases it), else it is not handed out and lands in
    // m_heldDownloads instead.
    bool putNewFileHeld(bool transferBegun, const QByteArray &theirs);
    // Hands out the downloads held back and releases a stalled body.
    void releaseHeldDownloads();

    std::unique_ptr<SyncFolder> m_folder;
    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
    // Answers a hand-out in the download manager's place when it returns true.
    std::function<bool(const SyncManagerMessage::SyncFile &)> m_handOut;
    QList<SyncManagerMessage::SyncFile> m_heldDownloads;
};

void TestCrossedMoves::init()
{
    g_emulator->clearFaults();
    g_emulator->push()->setFaults(yemu::PushFaults());
    QVERIFY(clearSyncArea());
    m_handOut = nullptr;
}

void TestCrossedMoves::cleanup()
{
    g_emulator->releaseStalled();
    if (g_emulator->push()->faults().eventDelayMs > 0) {
        g_emulator->push()->setFaults(yemu::PushFaults());
        g_emulator->push()->dropConnections();
    }
    QVERIFY(stopWired(m_manager, m_downloads));
}

bool TestCrossedMoves::start()
{
    m_folder = std::make_unique<SyncFolder>(QDir::homePath() + QStringLiteral("/crossed-XXXXXX"));
    if (!m_folder->make())
        return false;
    m_downloads = std::make_unique<Downloadmanager>(2, 0, m_folder->dir.filePath(QStringLiteral("dl")));
    m_downloads->start();
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
    wireDownloads(m_manager.get(), m_downloads.get(), m_downloads.get(),
                  [this](const SyncManagerMessage::SyncFile &f) { return m_handOut && m_handOut(f); });
    return startSettled(m_manager.get(), m_folder->settings);
}

bool TestCrossedMoves::treesAgree(int ms)
{
    if (QTest::qWaitFor([this] { return treeLines(localTree(m_folder->root)) == treeLines(serviceTree()); }, ms))
        return true;
    qWarning().noquote() << "Here:\n " << treeLines(localTree(m_folder->root)).join(QStringLiteral("\n  "))
                         << "\nOn the service:\n " << treeLines(serviceTree()).join(QStringLiteral("\n  "));
    return false;
}

bool TestCrossedMoves::arrives(const QString &relative, const QByteArray &content)
{
    if (!asDevice(QStringLiteral("put"), relative, content))
        return false;
    const QString local = m_folder->path(relative);
    return QTest::qWaitFor([&] { return readFile(local) == content; }, 180000) && waitIdle();
}

void TestCrossedMoves::changesElsewhereFollowAFolderMovedHere_data()
{
    // What the other device does in the folder, as the device change
    // ("put", "mkdir", "rm") with its path below the old place, and what the
    // user writes below the new place meanwhile (empty: nothing).
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("userWrites");
    QTest::newRow("new file") << "put" << "Dir/new.txt" << QString();
    QTest::newRow("new file deeper") << "put" << "Dir/Sub/deep.txt" << QString();
    QTest::newRow("edited file") << "put" << "Dir/a.txt" << QString();
    QTest::newRow("edited file, edited here too") << "put" << "Dir/a.txt" << "a.txt";
    QTest::newRow("new folder") << "mkdir" << "Dir/Made" << QString();
    // A delete may be older than what was written at the new place since:
    // the whole state is checked for it.
    QTest::newRow("deleted file") << "rm" << "Dir/a.txt" << QString();
    QTest::newRow("deleted file, edited here") << "rm" << "Dir/a.txt" << "a.txt";
}

void TestCrossedMoves::changesElsewhereFollowAFolderMovedHere()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QString, userWrites);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Dir/a.txt"), "as synced"));
    QVERIFY(arrives(QStringLiteral("Dir/Sub/b.txt"), "below"));

    // The service's reports come late: the other device's change is made
    // before the move here reaches the service, and reported after it.
    yemu::PushFaults late;
    late.eventDelayMs = 8000;
    g_emulator->push()->setFaults(late);
    g_emulator->clearRequests();
    const QByteArray theirs("written on the other device");
    SyncQuiet quiet;
    QVERIFY(asDevice(op, path, op == QLatin1String("put") ? theirs : QByteArray()));
    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Dir")), m_folder->path(QStringLiteral("Moved"))));
    const QByteArray mine("written here after the move");
    if (!userWrites.isEmpty())
        QVERIFY(writeFile(m_folder->path(QStringLiteral("Moved/") + userWrites), mine));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Moved")), 180000);

    const QString moved = QStringLiteral("Moved") + path.mid(3);
    const QString local = m_folder->path(moved);
    if (op == QLatin1String("put") && userWrites.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(readFile(local), theirs, 180000);
    else if (op == QLatin1String("mkdir"))
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(local).isDir(), 180000);
    // The reports held back, the move's own last, have come and been taken in.
    QVERIFY(quiet.wait(m_manager.get()));
    QVERIFY(treesAgree());

    // Nothing is made again at the old place, on either side.
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Dir"))));
    QVERIFY(!serviceHasFolder(QStringLiteral("Dir")));
    QVERIFY(!m_manager->context()->folderCache()->contains(m_folder->path(QStringLiteral("Dir"))));
    const QMap<QString, QString> tree = localTree(m_folder->root);
    QCOMPARE(tree.value(QStringLiteral("Moved/Sub/b.txt")), md5("below"));
    if (op == QLatin1String("rm") && userWrites.isEmpty())
        QVERIFY(!tree.contains(QStringLiteral("Moved/a.txt")));
    // What the user wrote is kept, at its name or beside it.
    if (!userWrites.isEmpty())
        QVERIFY(tree.values().contains(md5(mine)));
    // The other device's change was made at the new place at once, without
    // a detour through the old one that only checking the whole state mends.
    // (The user's edit goes up once the move has run; meeting the other
    // device's edit there, it is a conflict, which a full check settles.)
    if (op != QLatin1String("rm") && userWrites.isEmpty()) {
        int listings = 0;
        for (const auto &r : g_emulator->requests())
            listings += r.query.contains(QLatin1String("liststream")) ? 1 : 0;
        QCOMPARE(listings, 0);
    }
}

void TestCrossedMoves::writesHereFollowAFolderMovedElsewhere_data()
{
    // What the user writes in the folder right before the other device's
    // move of it comes in.
    QTest::addColumn<QString>("path");
    QTest::newRow("new file") << "new.txt";
    QTest::newRow("edited file") << "a.txt";
}

void TestCrossedMoves::writesHereFollowAFolderMovedElsewhere()
{
    QFETCH(QString, path);
    // The watcher holds a change a second at real speed, so that the
    // other device's move comes in while the write is still held.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Dir/a.txt"), "as synced"));
    QVERIFY(arrives(QStringLiteral("Dir/Sub/b.txt"), "below"));

    const QByteArray mine("written here just before the move came");
    QVERIFY(QDir().mkpath(QFileInfo(m_folder->path(QStringLiteral("Dir/") + path)).absolutePath()));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Dir/") + path), mine));
    QVERIFY(asDevice(QStringLiteral("mv"), QStringLiteral("Dir"), QByteArray(), QStringLiteral("Moved")));

    QVERIFY(wentUpAtTheNewPlace(path, mine));
}

bool TestCrossedMoves::wentUpAtTheNewPlace(const QString &path, const QByteArray &mine)
{
    const QString moved = QStringLiteral("Moved/") + path;
    const bool up = QTest::qWaitFor([&] { return serviceMd5(moved) == md5(mine); }, 180000);
    const bool agree = up && waitIdle()
                       && QTest::qWaitFor([&] { return treeLines(localTree(m_folder->root)) == treeLines(serviceTree()); }, 180000);
    if (!agree)
        qWarning("apart: service %s, here %s", qPrintable(treeLines(serviceTree()).join(QLatin1Char(' '))),
                 qPrintable(treeLines(localTree(m_folder->root)).join(QLatin1Char(' '))));
    return agree && readFile(m_folder->path(moved)) == mine && !QFileInfo::exists(m_folder->path(QStringLiteral("Dir")))
           && !serviceHasFolder(QStringLiteral("Dir"));
}

void TestCrossedMoves::queuedUploadsFollowAFolderMovedElsewhere_data()
{
    // What the user wrote in the folder, waiting to go up behind other work
    // when the other device's move of the folder comes in.
    QTest::addColumn<QString>("path");
    QTest::newRow("new file") << "new.txt";
    QTest::newRow("edited file") << "a.txt";
    QTest::newRow("new file deeper") << "Sub/new.txt";
}

void TestCrossedMoves::queuedUploadsFollowAFolderMovedElsewhere()
{
    QFETCH(QString, path);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Dir/a.txt"), "as synced"));
    QVERIFY(arrives(QStringLiteral("Dir/Sub/b.txt"), "below"));

    // A download held on the service keeps the queue busy.
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.method = QStringLiteral("GET");
    stall.pathPattern = QStringLiteral("Other/big\\.bin$");
    stall.afterBytes = 100;
    g_emulator->addFault(stall);
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("Other/big.bin"), content(64 * 1024, 3)));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->current()
                                 && m_manager->queue()->current()->type() == DownloadEventType,
                             60000);

    // The write waits behind it; then the other device moves the folder.
    const QString local = m_folder->path(QStringLiteral("Dir/") + path);
    const QByteArray mine("written here while the queue was busy");
    QVERIFY(writeFile(local, mine));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->hasWaitingUploadUnder(local), 60000);
    const int waiting = m_manager->queue()->waitingCount();
    QVERIFY(asDevice(QStringLiteral("mv"), QStringLiteral("Dir"), QByteArray(), QStringLiteral("Moved")));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->waitingCount() > waiting, 60000);
    g_emulator->clearFaults();
    g_emulator->releaseStalled();

    QVERIFY(wentUpAtTheNewPlace(path, mine));
}

void TestCrossedMoves::downloadFollowsAFolderMovedHereWhileItRuns_data()
{
    // Where the download of the other device's new file stands when the user
    // moves its folder here (handed out, its transfer not begun: the download
    // manager then writes where it was told; or its body on the way: the
    // unfinished file moves with the folder), and whether the user puts a
    // file of their own at the old path right after the move.
    QTest::addColumn<bool>("transferBegun");
    QTest::addColumn<bool>("newFileAtOldPath");
    QTest::newRow("not begun") << false << false;
    QTest::newRow("not begun, new file at the old path") << false << true;
    QTest::newRow("body on the way") << true << false;
    QTest::newRow("body on the way, new file at the old path") << true << true;
}

bool TestCrossedMoves::putNewFileHeld(bool transferBegun, const QByteArray &theirs)
{
    const QString oldLocal = m_folder->path(QStringLiteral("Dir/new.txt"));
    m_heldDownloads.clear();
    if (transferBegun) {
        yemu::Fault stall;
        stall.kind = yemu::Fault::StallBody;
        stall.method = QStringLiteral("GET");
        stall.pathPattern = QStringLiteral("Dir/new\\.txt$");
        stall.afterBytes = 100;
        stall.times = 1;
        g_emulator->addFault(stall);
    } else {
        m_handOut = [this, oldLocal](const SyncManagerMessage::SyncFile &f) {
            if (!f.localPath.startsWith(oldLocal))
                return false;
            m_heldDownloads << f;
            return true;
        };
    }
    if (!asDevice(QStringLiteral("put"), QStringLiteral("Dir/new.txt"), theirs))
        return false;
    if (transferBegun)
        return QTest::qWaitFor([&] { return QFileInfo(oldLocal + DownloadSuffix).size() >= 100; }, 60000);
    return QTest::qWaitFor([&] { return m_heldDownloads.size() == 1; }, 60000);
}

void TestCrossedMoves::releaseHeldDownloads()
{
    m_handOut = nullptr;
    for (const SyncManagerMessage::SyncFile &f : qAsConst(m_heldDownloads))
        m_downloads->download_please(toDownloadFile(f));
    m_heldDownloads.clear();
    g_emulator->releaseStalled();
}

void TestCrossedMoves::downloadFollowsAFolderMovedHereWhileItRuns()
{
    QFETCH(bool, transferBegun);
    QFETCH(bool, newFileAtOldPath);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Dir/a.txt"), "as synced"));
    // The watcher has taken in the folder made here.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);

    const QString oldLocal = m_folder->path(QStringLiteral("Dir/new.txt"));
    const QByteArray theirs = content(64 * 1024, 7);
    QVERIFY(putNewFileHeld(transferBegun, theirs));

    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Dir")), m_folder->path(QStringLiteral("Moved"))));
    const QByteArray mine("the user's own file at the old path");
    if (newFileAtOldPath) {
        QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Dir"))));
        QVERIFY(writeFile(oldLocal, mine));
    }
    // The watcher's report of the move has come in behind the download.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->queue()->localMoves().isEmpty(), 60000);
    releaseHeldDownloads();

    const QString newLocal = m_folder->path(QStringLiteral("Moved/new.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Moved/new.txt")), md5(theirs), 180000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(newLocal), theirs, 180000);
    QVERIFY(waitIdle());
    QVERIFY(treesAgree());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Moved/a.txt"))), QByteArray("as synced"));
    if (newFileAtOldPath) {
        QCOMPARE(readFile(oldLocal), mine);
        QCOMPARE(serviceMd5(QStringLiteral("Dir/new.txt")), md5(mine));
        QCOMPARE(localTree(m_folder->root).values().count(md5(mine)), 1);
    } else {
        // The folder the user moved away is made again on neither side.
        QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Dir"))));
        QVERIFY(!serviceHasFolder(QStringLiteral("Dir")));
    }
    QCOMPARE(localTree(m_folder->root).values().count(md5(theirs)), 1);
}

void TestCrossedMoves::downloadDoneBeforeAFolderMoveHereIsReported_data()
{
    // Whether the file's body was on the way when the user moved its folder
    // away (the unfinished file moves with the folder) or the transfer had
    // not begun, and what the user writes right after the move, before the
    // download of the other device's new file is done: nothing, a new file
    // at the old path (in the folder made there again), or a file of the
    // same name at the new place.
    // Last, the folder deleted instead of moved: the other device's file
    // brings it back.
    QTest::addColumn<bool>("transferBegun");
    QTest::addColumn<QString>("userWrites");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("nothing") << false << QString() << false;
    QTest::newRow("new file at the old path") << false << "Dir/new.txt" << false;
    QTest::newRow("same name at the new place") << false << "Moved/new.txt" << false;
    QTest::newRow("body on the way") << true << QString() << false;
    QTest::newRow("body on the way, new file at the old path") << true << "Dir/new.txt" << false;
    QTest::newRow("folder deleted instead") << false << QString() << true;
}

void TestCrossedMoves::downloadDoneBeforeAFolderMoveHereIsReported()
{
    QFETCH(bool, transferBegun);
    QFETCH(QString, userWrites);
    QFETCH(bool, deleted);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Dir/a.txt"), "as synced"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);

    const QString oldLocal = m_folder->path(QStringLiteral("Dir/new.txt"));
    const QByteArray theirs = content(64 * 1024, 11);
    QVERIFY(putNewFileHeld(transferBegun, theirs));
    int done = 0;
    connect(m_downloads.get(), &Downloadmanager::download_completed, this, [&] { ++done; });

    const QByteArray mine("the user's own file");
    {
        // The watcher's second lasts far longer than the download: the
        // download is done while the intake still holds the user's move.
        yclock::ScopedClock slow(0.02);
        if (deleted)
            QVERIFY(QDir(m_folder->path(QStringLiteral("Dir"))).removeRecursively());
        else
            QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Dir")), m_folder->path(QStringLiteral("Moved"))));
        if (!userWrites.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(m_folder->path(userWrites)).absolutePath()));
            QVERIFY(writeFile(m_folder->path(userWrites), mine));
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->intakeHolding(), 30000);
        releaseHeldDownloads();
        QTRY_COMPARE_WITH_TIMEOUT(done, 1, 60000);
        QVERIFY(m_manager->queue()->localMoves().isEmpty());
        QVERIFY(m_manager->intakeHolding());
    }

    if (deleted) {
        QTRY_COMPARE_WITH_TIMEOUT(readFile(oldLocal), theirs, 180000);
        QVERIFY(waitIdle());
        QVERIFY(treesAgree());
        QCOMPARE(localTree(m_folder->root).values().count(md5(theirs)), 1);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Moved/a.txt")), md5("as synced"), 180000);
    QVERIFY(waitIdle());
    QVERIFY(treesAgree());
    QVERIFY(waitIdle());
    QVERIFY(treesAgree(0));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Moved/a.txt"))), QByteArray("as synced"));
    const QMap<QString, QString> tree = localTree(m_folder->root);
    // Their file came down once; what the user wrote is kept.
    QCOMPARE(tree.values().count(md5(theirs)), 1);
    if (userWrites.isEmpty()) {
        QCOMPARE(readFile(m_folder->path(QStringLiteral("Moved/new.txt"))), theirs);
        // The folder the user moved away is made again on neither side.
        QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Dir"))));
        QVERIFY(!serviceHasFolder(QStringLiteral("Dir")));
    } else {
        QCOMPARE(tree.values().count(md5(mine)), 1);
    }
    if (userWrites == QLatin1String("Dir/new.txt")) {
        // Theirs followed the folder; the new folder at the old path holds only the user's file.
        QCOMPARE(readFile(oldLocal), mine);
        QCOMPARE(readFile(m_folder->path(QStringLiteral("Moved/new.txt"))), theirs);
        // The user's file is known as synced at the old path, although the
        // row it found there when it was queued left with the folder: its
        // delete here goes to the service, and it does not come back.
        QVERIFY(QFile::remove(oldLocal));
        QTRY_VERIFY_WITH_TIMEOUT(serviceMd5(QStringLiteral("Dir/new.txt")).isEmpty(), 60000);
        QVERIFY(waitIdle());
        QVERIFY(treesAgree());
        QVERIFY(!QFileInfo::exists(oldLocal));
        QCOMPARE(readFile(m_folder->path(QStringLiteral("Moved/new.txt"))), theirs);
    }
}

void TestCrossedMoves::copyIntoAFolderDeletedHereFallsBackToADownload()
{
    QVERIFY(start());
    const QByteArray theirs = content(32 * 1024, 13);
    QVERIFY(arrives(QStringLiteral("Else/copy.bin"), theirs));
    QVERIFY(arrives(QStringLiteral("Dir/a.txt"), "as synced"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
    int done = 0;
    connect(m_downloads.get(), &Downloadmanager::download_completed, this, [&] { ++done; });
    {
        // The user's delete is still held in the intake when the other
        // device's new file, whose content is here already, comes: its
        // copy finds no folder, and the download it falls back to brings
        // the folder back.
        yclock::ScopedClock slow(0.02);
        QVERIFY(QDir(m_folder->path(QStringLiteral("Dir"))).removeRecursively());
        QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("Dir/new.txt"), theirs));
        QTRY_COMPARE_WITH_TIMEOUT(done, 1, 60000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Dir/new.txt"))), theirs, 180000);
    QVERIFY(waitIdle());
    QVERIFY(treesAgree());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Else/copy.bin"))), theirs);
}

void TestCrossedMoves::fileEditedAndRenamedHereWhileAnotherVersionComesDown_data()
{
    QTest::addColumn<bool>("downloadFirst");
    QTest::newRow("the download runs first") << true;
    QTest::newRow("the move runs first") << false;
}

void TestCrossedMoves::fileEditedAndRenamedHereWhileAnotherVersionComesDown()
{
    QFETCH(bool, downloadFirst);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Dir/a.txt"), "as synced"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
    const QString old = m_folder->path(QStringLiteral("Dir/a.txt"));
    const QString renamed = m_folder->path(QStringLiteral("Dir/b.txt"));
    // The other device's version: its download is held before it is handed
    // over, or its report comes only after the user's move has run.
    m_heldDownloads.clear();
    m_handOut = [this, old](const SyncManagerMessage::SyncFile &f) {
        if (!f.localPath.startsWith(old))
            return false;
        m_heldDownloads << f;
        return true;
    };
    // A few seconds: the user's move runs well before the report comes.
    yemu::PushFaults held;
    held.eventDelayMs = 3000;
    if (!downloadFirst)
        g_emulator->push()->setFaults(held);
    const QByteArray theirs = content(48 * 1024, 21);
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("Dir/a.txt"), theirs));
    if (downloadFirst)
        QTRY_COMPARE_WITH_TIMEOUT(m_heldDownloads.size(), 1, 60000);
    // Meanwhile the user edits the file and renames it.
    const QByteArray mine = content(20 * 1024, 22);
    QVERIFY(writeFile(old, mine));
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
    QVERIFY(QFile::rename(old, renamed));
    if (downloadFirst) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->queue()->localMoves().isEmpty(), 60000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!serviceMd5(QStringLiteral("Dir/b.txt")).isEmpty(), 60000);
        g_emulator->push()->setFaults(yemu::PushFaults());
    }
    releaseHeldDownloads();

    // Both versions are kept, and both sides hold the same.
    QVERIFY(waitIdle());
    QVERIFY(treesAgree(120000));
    const QStringList contents = localTree(m_folder->root).values();
    QVERIFY2(contents.contains(md5(mine)), qPrintable(treeLines(localTree(m_folder->root)).join(QLatin1Char('\n'))));
    QVERIFY2(contents.contains(md5(theirs)), qPrintable(treeLines(localTree(m_folder->root)).join(QLatin1Char('\n'))));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    register_download_meta_types();
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-crossed-test"), [&] {
        TestCrossedMoves test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_crossedmoves.moc"
