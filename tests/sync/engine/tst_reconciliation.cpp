// The full reconciliation through the real sync manager against the service
// emulator: a tree is brought in step, the sync stops, the service (as
// another device) and the disk change while it is stopped, and the next
// start must bring the three views together again without losing a file of
// the user's; a third start then finds nothing to do. Listings that fail or
// do not add up start no work at all.

#include "filesystem.h"
#include "fileio.h"
#include "capturedlog.h"
#include "foldericon.h"
#include "syncfixture.h"
#include "watchercall.h"

#include "downloadmanager.h"
#include "downloadwiring.h"
#include "filesystemwatcher.h"
#include "emulator.h"
#include "filefixtures.h"
#include "foldercache.h"
#include "sharedfoldermanager.h"
#include "store.h"
#include "yconfirmstateevent.h"
#include "ynote.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QtTest>

using namespace YSync;
using namespace syncfixture;
using testsupport::callWatcher;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A tree as "path=content" for files and "path/" for folders, sorted.
using Tree = QStringList;

const Tree Base{QStringLiteral("a.txt=alpha"), QStringLiteral("dir/"), QStringLiteral("dir/b.txt=beta"),
                QStringLiteral("dir/sub/"), QStringLiteral("dir/sub/c.txt=gamma"), QStringLiteral("keep.txt=keep")};

// The base with entries taken out (a name, or a folder with all below it)
// and others added.
Tree edited(const QStringList &removed, const Tree &added = Tree())
{
    Tree out;
    for (const QString &entry : Base) {
        const QString path = entry.section(QLatin1Char('='), 0, 0);
        bool drop = false;
        for (const QString &r : removed)
            drop |= path == r || path.startsWith(r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/'));
        if (!drop)
            out << entry;
    }
    out << added;
    out.sort();
    return out;
}

// Every entry of the folder below root, without the engine's own files.
Tree diskTree(const QString &root)
{
    Tree out;
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        if (relative.startsWith(QLatin1String(".yelvocloud")))
            continue;
        // The icon records of the sync root and of shared folders, and the
        // shares' dotfiles, which the engine writes itself.
        const QString name = it.fileName();
        if (name == platform::folderIconRecordName() || name == QLatin1String(".yelvocloud"))
            continue;
        if (it.fileInfo().isDir())
            out << relative + QLatin1Char('/');
        else
            out << relative + QLatin1Char('=') + QString::fromUtf8(readFile(path));
    }
    out.sort();
    return out;
}

// What the service holds below the sync area, contents by MD5 turned back
// into the texts the test wrote.
Tree serviceTree(const QHash<QString, QString> &byMd5)
{
    Tree out;
    g_emulator->withStore([&](yemu::Store &store) {
        for (const yemu::Node &n : store.descendants(RemoteRoot)) {
            if (n.deleted)
                continue;
            const QString relative = n.path.mid(RemoteRoot.size() + 1);
            if (n.kind == yemu::NodeKind::Folder)
                out << relative + QLatin1Char('/');
            else if (n.current())
                out << relative + QLatin1Char('=') + byMd5.value(n.current()->md5, n.current()->md5);
        }
    });
    out.sort();
    return out;
}

// The service's shares of the account, by their place below the sync area.
QStringList serviceShares()
{
    QStringList out;
    g_emulator->withStore([&](yemu::Store &store) {
        for (const auto &share : store.shares(QStringLiteral("alice")))
            out << share.path.mid(RemoteRoot.size() + 1);
    });
    out.sort();
    return out;
}

// Folders below root that hold a share dotfile, each with the folder its
// record names.
QStringList dotfiles(const QString &root)
{
    QStringList out;
    QDirIterator it(root, {QStringLiteral(".yelvocloud")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString folder = QFileInfo(path).absolutePath();
        if (folder == root)
            continue;
        out << folder.mid(root.size() + 1) + QStringLiteral(" names ")
                   + SharedFolder::fromBytes(readFile(path)).localPath().mid(root.size() + 1);
    }
    out.sort();
    return out;
}

bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList entries = QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() ? !copyTree(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

// The expected entries may hold "*", which stands for any text.
bool treeMatches(const Tree &actual, const Tree &expected)
{
    if (actual.size() != expected.size())
        return false;
    Tree left = actual;
    for (const QString &e : expected) {
        const QRegularExpression re(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(e).replace(QStringLiteral("\\*"), QStringLiteral(".*"))));
        int found = -1;
        for (int i = 0; i < left.size() && found < 0; ++i) {
            if (re.match(left.at(i)).hasMatch())
                found = i;
        }
        if (found < 0)
            return false;
        left.removeAt(found);
    }
    return true;
}

// Requests that change something: uploads, downloads and the file service's
// operations.
QStringList changingRequests()
{
    QStringList out;
    for (const auto &r : g_emulator->requests()) {
        if (r.endpoint == QLatin1String("allocate") || r.endpoint == QLatin1String("upload")
            || r.endpoint == QLatin1String("yfs-bin") || (r.method == QLatin1String("POST") && r.endpoint.startsWith(QLatin1String("yfs"))))
            out << r.method + QLatin1Char(' ') + r.path + QLatin1Char('?') + r.query;
    }
    return out;
}

} // namespace

class TestReconciliation : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void threeWay_data();
    void threeWay();
    void workLeftForAnotherRoundIsDoneInOneStart_data();
    void workLeftForAnotherRoundIsDoneInOneStart();
    void renameCutShortThenFolderMovedIsFinished_data();
    void renameCutShortThenFolderMovedIsFinished();
    void failedListingStartsNothing_data();
    void failedListingStartsNothing();
    void stopDuringUploadLeavesTheFileForTheNextStart();
    void massDeletionWaitsForTheUsersConfirmation();
    void heldDeletionsWaitAcrossARestart();
    void massDeletionSeenByTheWatcherGoesOn();
    void folderNotReadWholeIsLeftAsItIs_data();
    void folderNotReadWholeIsLeftAsItIs();
    void newVersionForAClosedFolderLeavesTheOneInStep();
    void unfinishedDownloadOfAFileGoneFromTheServiceGoesUp();

private:
    // A fresh manager with its downloads, started; does not wait for it.
    Error startManager();
    bool startSync();
    bool stopSync();
    bool settle();
    bool applyDisk(const QStringList &ops);
    bool applyService(const QStringList &ops);
    void remember(const QString &text);

    std::unique_ptr<SyncFolder> m_folder;
    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
    QHash<QString, QString> m_byMd5;
    std::unique_ptr<SyncQuiet> m_quiet;
    // Disk changes made at the next hand-out of a download.
    QStringList m_duringDownload;
};

void TestReconciliation::init()
{
    m_quiet = std::make_unique<SyncQuiet>();
    m_duringDownload.clear();
    g_emulator->clearFaults();
    g_emulator->withStore([](yemu::Store &store) {
        for (const auto &share : store.shares(QStringLiteral("alice")))
            store.removeShare(share.uuid, QStringLiteral("test"));
    });
    QVERIFY(clearSyncArea());
    m_byMd5.clear();
    m_folder = std::make_unique<SyncFolder>(QDir::homePath() + QStringLiteral("/reconcile-XXXXXX"));
    QVERIFY(m_folder->make());
}

void TestReconciliation::cleanup()
{
    QVERIFY(stopSync());
    g_emulator->clearFaults();
    m_folder.reset();
}

void TestReconciliation::remember(const QString &text)
{
    m_byMd5.insert(md5(text.toUtf8()), text);
}

Error TestReconciliation::startManager()
{
    m_downloads = std::make_unique<Downloadmanager>(2, 0, m_folder->dir.filePath(QStringLiteral("dl")));
    m_downloads->start();
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
    wireDownloads(m_manager.get(), m_downloads.get(), m_downloads.get(), [this](const SyncManagerMessage::SyncFile &) {
        if (!m_duringDownload.isEmpty() && !applyDisk(std::exchange(m_duringDownload, QStringList())))
            qWarning("the changes during the download failed");
        return false;
    });
    // As after a restart of the client: no change id is known confirmed.
    m_folder->settings->confirmedUuid = YUuid();
    return m_manager->start(m_folder->settings);
}

bool TestReconciliation::startSync()
{
    const Error err = startManager();
    if (err.isError()) {
        qWarning("start: %s", qPrintable(err.message()));
        return false;
    }
    return QTest::qWaitFor([this] { return !m_manager->confirmedUuid().isNull(); }, 60000) && settle();
}

bool TestReconciliation::settle()
{
    return m_quiet->wait(m_manager.get());
}

bool TestReconciliation::stopSync()
{
    return stopWired(m_manager, m_downloads);
}

// "put path content", "rm path", "mv from to", "mkdir path" on the disk.
bool TestReconciliation::applyDisk(const QStringList &ops)
{
    for (const QString &op : ops) {
        const QStringList w = op.split(QLatin1Char(' '));
        const QString path = m_folder->path(w.value(1));
        bool ok = false;
        if (w.at(0) == QLatin1String("put")) {
            remember(w.value(2));
            ok = QDir().mkpath(QFileInfo(path).absolutePath()) && writeFile(path, w.value(2).toUtf8());
        } else if (w.at(0) == QLatin1String("rm")) {
            ok = QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
        } else if (w.at(0) == QLatin1String("mv")) {
            ok = QDir().rename(path, m_folder->path(w.value(2)));
        } else if (w.at(0) == QLatin1String("mkdir")) {
            ok = QDir().mkpath(path);
        } else if (w.at(0) == QLatin1String("cp")) {
            ok = copyTree(path, m_folder->path(w.value(2)));
        }
        if (!ok) {
            qWarning("disk: %s failed", qPrintable(op));
            return false;
        }
    }
    return true;
}

bool TestReconciliation::applyService(const QStringList &ops)
{
    for (const QString &op : ops) {
        const QStringList w = op.split(QLatin1Char(' '));
        bool ok = false;
        if (w.at(0) == QLatin1String("put")) {
            remember(w.value(2));
            ok = asDevice(QStringLiteral("put"), w.value(1), w.value(2).toUtf8());
        } else if (w.at(0) == QLatin1String("mv")) {
            ok = asDevice(QStringLiteral("mv"), w.value(1), QByteArray(), w.value(2));
        } else {
            ok = asDevice(w.at(0), w.value(1));
        }
        if (!ok)
            return false;
    }
    return true;
}

void TestReconciliation::threeWay_data()
{
    QTest::addColumn<QStringList>("serviceOps");
    QTest::addColumn<QStringList>("diskOps");
    QTest::addColumn<Tree>("expectedDisk");
    QTest::addColumn<Tree>("expectedService");
    // A folder of the base shared before the changes, and where the share
    // and its dotfile must be in the end.
    QTest::addColumn<QString>("shared");
    QTest::addColumn<QString>("expectedShare");
    // Changes on the disk made once the start's check has handed its first
    // download out, while that file comes down.
    QTest::addColumn<QStringList>("duringDownload");
    const QStringList none;
    auto both = [](const char *name, const QStringList &service, const QStringList &disk, const Tree &expected) {
        QTest::newRow(name) << service << disk << expected << expected << QString() << QString() << QStringList();
    };
    auto withShare = [](const char *name, const QStringList &disk, const Tree &expected, const QString &shared,
                        const QString &expectedShare) {
        QTest::newRow(name) << QStringList() << disk << expected << expected << shared << expectedShare
                            << QStringList();
    };
    // The same changes, the disk's made while the service's come down.
    auto whileDownloading = [](const char *name, const QStringList &service, const QStringList &disk,
                               const Tree &expected) {
        QTest::newRow(name) << service << QStringList() << expected << expected << QString() << QString() << disk;
    };
    both("nothing changed", none, none, Base);
    both("new file on the service", {"put n.txt new"}, none, edited({}, {"n.txt=new"}));
    both("new file on disk", none, {"put n.txt new"}, edited({}, {"n.txt=new"}));
    both("new folder on the service", {"mkdir nf/deeper"}, none, edited({}, {"nf/", "nf/deeper/"}));
    both("new folder on disk", none, {"mkdir nf/deeper"}, edited({}, {"nf/", "nf/deeper/"}));
    both("new on both sides alike", {"put n.txt same"}, {"put n.txt same"}, edited({}, {"n.txt=same"}));
    both("changed on the service", {"put a.txt alpha-two"}, none, edited({"a.txt"}, {"a.txt=alpha-two"}));
    both("changed on disk", none, {"put a.txt alpha-local"}, edited({"a.txt"}, {"a.txt=alpha-local"}));
    both("deleted on the service", {"rm a.txt"}, none, edited({"a.txt"}));
    both("deleted on disk", none, {"rm a.txt"}, edited({"a.txt"}));
    both("folder deleted on the service", {"rm dir"}, none, edited({"dir"}));
    both("folder deleted on disk", none, {"rm dir"}, edited({"dir"}));
    // A change on one side wins over a deletion on the other.
    both("deleted on the service, changed on disk", {"rm a.txt"}, {"put a.txt mine"}, edited({"a.txt"}, {"a.txt=mine"}));
    both("deleted on disk, changed on the service", {"put a.txt theirs"}, {"rm a.txt"}, edited({"a.txt"}, {"a.txt=theirs"}));
    both("folder deleted on the service, new file in it on disk", {"rm dir"}, {"put dir/new.txt mine"},
         edited({"dir"}, {"dir/", "dir/new.txt=mine"}));
    // A file that never syncs keeps the folder here; the folder is made
    // again on the service, so that the sides agree.
    QTest::newRow("folder deleted on the service, a file that never syncs in it on disk")
        << QStringList{"rm dir"} << QStringList{"put dir/sub/notes.tmp mine"}
        << edited({"dir"}, {"dir/", "dir/sub/", "dir/sub/notes.tmp=mine"}) << edited({"dir"}, {"dir/", "dir/sub/"})
        << QString() << QString() << QStringList();
    both("folder deleted on disk, new file in it on the service", {"put dir/sub/new.txt theirs"}, {"rm dir"},
         edited({"dir"}, {"dir/", "dir/sub/", "dir/sub/new.txt=theirs"}));
    // Unfinished files of downloads a killed client left (an empty one, and
    // one beside a file in step) go; nothing will finish them.
    both("unfinished downloads left behind", none,
         {"put dir/gone.txt.yelvoclouddownload", "put a.txt.yelvoclouddownload alp"}, Base);
    both("moved on disk", none, {"mv a.txt moved.txt"}, edited({"a.txt"}, {"moved.txt=alpha"}));
    both("moved on the service", {"mv a.txt moved.txt"}, none, edited({"a.txt"}, {"moved.txt=alpha"}));
    both("case renamed on disk", none, {"mv a.txt A.txt"}, edited({"a.txt"}, {"A.txt=alpha"}));
    both("case renamed on the service", {"mv a.txt A.txt"}, none, edited({"a.txt"}, {"A.txt=alpha"}));
    both("folder moved on disk", none, {"mv dir moved"},
         edited({"dir"}, {"moved/", "moved/b.txt=beta", "moved/sub/", "moved/sub/c.txt=gamma"}));
    both("folder moved on the service", {"mv dir moved"}, none,
         edited({"dir"}, {"moved/", "moved/b.txt=beta", "moved/sub/", "moved/sub/c.txt=gamma"}));
    both("folder case renamed on disk", none, {"mv dir Dir"},
         edited({"dir"}, {"Dir/", "Dir/b.txt=beta", "Dir/sub/", "Dir/sub/c.txt=gamma"}));
    // Two names that differ only in letter case are two files here.
    both("a second name in another case on disk", none, {"put A.txt upper"}, edited({}, {"A.txt=upper"}));
    // Neither side's change of a file changed on both is lost: the local
    // edit keeps the name, the service's version is kept under the conflict
    // name, whichever road finds the conflict.
    both("changed on both sides", {"put a.txt theirs-two"}, {"put a.txt mine-two"},
         edited({"a.txt"}, {"a.txt=mine-two", "a(Conflicted).txt=theirs-two"}));
    whileDownloading("changed on both sides, here during the download", {"put a.txt theirs-two"},
                     {"put a.txt mine-two"}, edited({"a.txt"}, {"a.txt=mine-two", "a(Conflicted).txt=theirs-two"}));
    both("new on both sides", {"put n.txt theirs"}, {"put n.txt mine"},
         edited({}, {"n.txt=mine", "n(Conflicted).txt=theirs"}));
    whileDownloading("new on both sides, here during the download", {"put n.txt theirs"}, {"put n.txt mine"},
                     edited({}, {"n.txt=mine", "n(Conflicted).txt=theirs"}));
    // A new local folder where the service has a new file of that name, and
    // the reverse: both survive, one of them under another name.
    both("new folder on disk, new file on the service", {"put x theirs"}, {"put x/in.txt mine"},
         edited({}, {"x=theirs", "x*/", "x*/in.txt=mine"}));
    both("new file on disk, new folder on the service", {"put y/in.txt theirs"}, {"put y mine"},
         edited({}, {"y/", "y/in.txt=theirs", "y*=mine"}));
    // A shared folder moved into another folder: its dotfile names the old
    // place, which is gone, so the share moves with it on the service.
    withShare("shared folder moved on disk", {"mkdir other", "mv dir other/team"},
              edited({"dir"}, {"other/", "other/team/", "other/team/b.txt=beta", "other/team/sub/",
                               "other/team/sub/c.txt=gamma"}),
              "dir", "other/team");
    // A copy of a shared folder that is still there: a new folder of the
    // user's, whose copied dotfile goes; the share stays where it was.
    withShare("shared folder copied on disk", {"cp dir copy"},
              edited({}, {"copy/", "copy/b.txt=beta", "copy/sub/", "copy/sub/c.txt=gamma"}), "dir", "dir");
}

void TestReconciliation::threeWay()
{
    QFETCH(QStringList, serviceOps);
    QFETCH(QStringList, diskOps);
    QFETCH(Tree, expectedDisk);
    QFETCH(Tree, expectedService);
    QFETCH(QString, shared);
    QFETCH(QString, expectedShare);
    QFETCH(QStringList, duringDownload);
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));

    // In step: the base is uploaded by the first reconciliation.
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QCOMPARE(diskTree(m_folder->root), Base);
    QCOMPARE(serviceTree(m_byMd5), Base);
    QVERIFY(stopSync());
    if (!shared.isEmpty()) {
        // The service shares the folder; the next start marks it.
        g_emulator->withStore([&](yemu::Store &store) {
            store.createShare(QStringLiteral("alice"), RemoteRoot + QLatin1Char('/') + shared, QStringLiteral("test"));
        });
        QVERIFY(startSync());
        QCOMPARE(dotfiles(m_folder->root), QStringList{shared + QStringLiteral(" names ") + shared});
        QVERIFY(stopSync());
    }

    // Both sides change while the sync is stopped.
    QVERIFY(applyService(serviceOps));
    QVERIFY(applyDisk(diskOps));
    m_duringDownload = duringDownload;
    // The next starts bring them together, within a few rounds: work one
    // round leaves (an emptied folder whose deletion a kept file held back,
    // a file moved aside) is found by the next.
    // A row whose deletions on disk take more than half of the six synced
    // entries (the folder with all it holds) is past the bound on deletions:
    // the start asks first, and the user's confirmation lets it go on. A
    // folder moved into another while the sync was stopped is found as a new
    // folder and a deleted one, so it asks too.
    const QByteArray tag(QTest::currentDataTag());
    const bool asks = tag == "folder deleted on disk" || tag == "folder moved on disk";
    bool asked = false;
    Tree disk, service;
    for (int round = 0; round < 3; ++round) {
        if (round > 0)
            QVERIFY(stopSync());
        QVERIFY(startSync());
        if (!m_manager->heldDeletions().isEmpty()) {
            // Nothing of the base went from the service meanwhile.
            const Tree held = serviceTree(m_byMd5);
            for (const QString &entry : Base)
                QVERIFY2(held.contains(entry), qPrintable(entry));
            asked = true;
            m_manager->confirmDeletions();
            QVERIFY(settle());
        }
        disk = diskTree(m_folder->root);
        service = serviceTree(m_byMd5);
        if (treeMatches(disk, expectedDisk) && treeMatches(service, expectedService))
            break;
    }
    QVERIFY2(treeMatches(disk, expectedDisk), qPrintable(disk.join(QLatin1Char(' '))));
    QVERIFY2(treeMatches(service, expectedService), qPrintable(service.join(QLatin1Char(' '))));
    QVERIFY(m_duringDownload.isEmpty());
    QCOMPARE(asked, asks);
    if (!expectedShare.isEmpty()) {
        QCOMPARE(serviceShares(), QStringList{expectedShare});
        QCOMPARE(dotfiles(m_folder->root), QStringList{expectedShare + QStringLiteral(" names ") + expectedShare});
    }

    // The database agrees with the disk now ...
    auto *local = new YConfirmLocalStateEvent(YUuid());
    bool completed = false;
    connect(local, &YAbstractEvent::eventCompleted, this, [&] { completed = true; });
    QVERIFY(local->start());
    QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
    QVERIFY(local->succeeded());
    delete local;
    QVERIFY(stopSync());

    // ... and the next reconciliation finds nothing left to do.
    g_emulator->clearRequests();
    QVERIFY(startSync());
    const QStringList sent = changingRequests();
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QStringLiteral(", "))));
    QCOMPARE(diskTree(m_folder->root), disk);
    QCOMPARE(serviceTree(m_byMd5), service);
}

void TestReconciliation::workLeftForAnotherRoundIsDoneInOneStart_data()
{
    QTest::addColumn<QStringList>("serviceOps");
    QTest::addColumn<QStringList>("diskOps");
    QTest::addColumn<Tree>("expected");
    // The file the service changed holds the folder's delete back in the
    // first round; the rest of what the user deleted goes in the next.
    QTest::newRow("folder deleted on disk, a file in it changed on the service")
        << QStringList{"put dir/b.txt beta-two"} << QStringList{"rm dir"}
        << edited({"dir"}, {"dir/", "dir/b.txt=beta-two"});
    QTest::newRow("folder deleted on disk, new file deeper in it on the service")
        << QStringList{"put dir/sub/new.txt theirs"} << QStringList{"rm dir"}
        << edited({"dir"}, {"dir/", "dir/sub/", "dir/sub/new.txt=theirs"});
}

void TestReconciliation::workLeftForAnotherRoundIsDoneInOneStart()
{
    QFETCH(QStringList, serviceOps);
    QFETCH(QStringList, diskOps);
    QFETCH(Tree, expected);
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QCOMPARE(serviceTree(m_byMd5), Base);
    QVERIFY(stopSync());

    QVERIFY(applyService(serviceOps));
    QVERIFY(applyDisk(diskOps));
    // One start: nothing else would check the whole state again.
    QVERIFY(startSync());
    QTRY_COMPARE_WITH_TIMEOUT(serviceTree(m_byMd5), expected, 120000);
    QVERIFY(settle());
    QCOMPARE(diskTree(m_folder->root), expected);
    QCOMPARE(serviceTree(m_byMd5), expected);
}

void TestReconciliation::renameCutShortThenFolderMovedIsFinished_data()
{
    QTest::addColumn<QStringList>("diskOps");
    QTest::addColumn<Tree>("expected");
    const Tree moved{"moved/", "moved/renamed.txt=beta", "moved/sub/", "moved/sub/c.txt=gamma"};
    QTest::newRow("as it was") << QStringList() << edited({"dir"}, moved);
    QTest::newRow("edited here after the move")
        << QStringList{"put moved/renamed.txt beta-mine"}
        << edited({"dir"}, {"moved/", "moved/renamed.txt=beta-mine", "moved/sub/", "moved/sub/c.txt=gamma"});
}

void TestReconciliation::renameCutShortThenFolderMovedIsFinished()
{
    QFETCH(QStringList, diskOps);
    QFETCH(Tree, expected);
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QCOMPARE(serviceTree(m_byMd5), Base);
    // The service refuses the rename; before the comparison that follows,
    // the folder moves, so that neither name of the file is on disk.
    yemu::Fault fault = yemu::Fault::withStatus(QStringLiteral("^/yfs/"), 500);
    fault.times = 1;
    g_emulator->addFault(fault);
    QVERIFY(applyDisk(QStringList{"mv dir/b.txt dir/renamed.txt", "mv dir moved"} + diskOps));
    // The moved folder holds most of the tree: a full check that finds it as
    // a new folder and a deleted one holds the deletion for the user, who
    // lets it go on.
    QTRY_VERIFY_WITH_TIMEOUT(serviceTree(m_byMd5) == expected || !m_manager->heldDeletions().isEmpty(), 60000);
    if (!m_manager->heldDeletions().isEmpty())
        m_manager->confirmDeletions();
    QTRY_COMPARE_WITH_TIMEOUT(serviceTree(m_byMd5), expected, 60000);
    QVERIFY(settle());
    QCOMPARE(diskTree(m_folder->root), expected);
    QCOMPARE(serviceTree(m_byMd5), expected);
}

void TestReconciliation::failedListingStartsNothing_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("find");
    QTest::addColumn<QString>("replace");
    QTest::addColumn<qint64>("afterBytes");
    QTest::newRow("one file more announced")
        << int(yemu::Fault::Rewrite) << "/Yelvo/Sync$" << "<files>4</files>" << "<files>5</files>" << qint64(0);
    QTest::newRow("one folder fewer announced")
        << int(yemu::Fault::Rewrite) << "/Yelvo/Sync$" << "<folders>3</folders>" << "<folders>2</folders>" << qint64(0);
    QTest::newRow("XML error mid-stream")
        << int(yemu::Fault::Rewrite) << "/Yelvo/Sync$" << "</md5>" << "</md6>" << qint64(0);
    QTest::newRow("connection lost mid-stream") << int(yemu::Fault::ShortBody) << "/Yelvo/Sync$" << "" << "" << qint64(200);
    QTest::newRow("listing refused") << int(yemu::Fault::Status) << "/Yelvo/Sync$" << "" << "" << qint64(0);
    QTest::newRow("share list refused") << int(yemu::Fault::Status) << "/listFolderShares$" << "" << "" << qint64(0);
}

void TestReconciliation::failedListingStartsNothing()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(QString, find);
    QFETCH(QString, replace);
    QFETCH(qint64, afterBytes);
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QVERIFY(stopSync());

    // Changes on both sides, deletions among them, and a listing that cannot
    // be used. The other device's changes are pushed to this client as well:
    // a push still on its way when the next start subscribes would ask for a
    // download of its own, which runs once the failed reconciliation is over.
    // So the pushes must have arrived first.
    {
        SyncQuiet pushes;
        QVERIFY(applyService({"put n.txt theirs", "rm keep.txt"}));
        QVERIFY(pushes.pushesIn());
    }
    QVERIFY(applyDisk({"put m.txt mine", "rm a.txt"}));
    yemu::Fault fault;
    fault.kind = yemu::Fault::Kind(kind);
    fault.pathPattern = path;
    fault.find = find;
    fault.replace = replace;
    fault.afterBytes = afterBytes;
    fault.times = 1;
    g_emulator->addFault(fault);
    // Requests of the stopped sync may still be on their way: wait for a
    // quiet half second before counting what the new start sends.
    for (int i = 0, seen = -1; i < 40 && seen != g_emulator->requests().size(); ++i) {
        seen = g_emulator->requests().size();
        QTest::qWait(500);
    }
    g_emulator->clearRequests();
    QCOMPARE(startManager().code(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->restartPending(), 60000);
    QCOMPARE(m_manager->failedConfirms(), 1);
    const QStringList sent = changingRequests();
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QStringLiteral(", "))));
    QCOMPARE(diskTree(m_folder->root), edited({"a.txt"}, {"m.txt=mine"}));
    QCOMPARE(serviceTree(m_byMd5), edited({"keep.txt"}, {"n.txt=theirs"}));

    // The next one, a pause later, goes through.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->restartPending(), 60000);
    QVERIFY(settle());
    const Tree expected = edited({"a.txt", "keep.txt"}, {"m.txt=mine", "n.txt=theirs"});
    QCOMPARE(diskTree(m_folder->root), expected);
    QCOMPARE(serviceTree(m_byMd5), expected);
}

// The sync stops while its reconciliation sends a new file: the transfer is
// cancelled, the upload and the reconciliation each end once and the stop
// waits for them, the file stays as it is, and the next start sends it.
void TestReconciliation::stopDuringUploadLeavesTheFileForTheNextStart()
{
    QVERIFY(startSync());
    QVERIFY(stopSync());
    const QByteArray bytes = content(64 * 1024, 42);
    QVERIFY(writeFile(m_folder->path(QStringLiteral("big.bin")), bytes));
    // The upload's first request is held until the test lets it go.
    yemu::Fault held;
    held.kind = yemu::Fault::Delay;
    held.pathPattern = QStringLiteral("/files/v1/allocate");
    held.delayMs = 600000;
    g_emulator->addFault(held);

    CapturedLog log;
    QCOMPARE(startManager().code(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue() && m_manager->queue()->current()
                                 && m_manager->queue()->current()->description().contains(QLatin1String("Upload - 0 / 1")),
                             60000);

    int stops = 0;
    m_manager->stop([&] { ++stops; });
    QTRY_COMPARE_WITH_TIMEOUT(stops, 1, 30000);
    // The reconciliation waited for its upload to end before it ended itself.
    QCOMPARE(log.count(QStringLiteral("(ABORT) ok")), 1);
    QCOMPARE(log.count(QStringLiteral("sync can finally stop")), 1);
    g_emulator->clearFaults();
    g_emulator->releaseStalled();
    QTest::qWait(500);
    QCOMPARE(stops, 1);
    QCOMPARE(readFile(m_folder->path(QStringLiteral("big.bin"))), bytes);
    QVERIFY(serviceMd5(QStringLiteral("big.bin")).isEmpty());
    m_manager.reset();
    m_downloads->stop(1);
    m_downloads.reset();

    QVERIFY(startSync());
    QCOMPARE(serviceMd5(QStringLiteral("big.bin")), md5(bytes));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("big.bin"))), bytes);
}

// A start that finds most of the synced tree gone from disk deletes none of
// it on the service and tells the user; the confirmation lets the deletions
// go on, except for what the user brought back meanwhile.
void TestReconciliation::massDeletionWaitsForTheUsersConfirmation()
{
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QCOMPARE(serviceTree(m_byMd5), Base);
    QVERIFY(stopSync());

    // Five of the six synced entries go (the bound for six is three).
    QVERIFY(applyDisk({"rm dir", "rm a.txt"}));
    g_emulator->clearRequests();
    CapturedLog log;
    QCOMPARE(startManager().code(), 0);
    QSignalSpy told(m_manager.get(), &YSyncManager::sync_error);
    QVERIFY(QTest::qWaitFor([this] { return !m_manager->confirmedUuid().isNull(); }, 60000) && settle());
    QCOMPARE(serviceTree(m_byMd5), Base);
    const QStringList sent = changingRequests();
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QStringLiteral(", "))));
    QCOMPARE(told.count(), 1);
    QVERIFY(told.at(0).at(1).toString().contains(QLatin1String("5 of the 6")));
    QCOMPARE(m_manager->heldDeletions(), (QStringList{m_folder->path(QStringLiteral("a.txt")), m_folder->path(QStringLiteral("dir"))}));
    QCOMPARE(log.count(QStringLiteral("nothing is deleted until the user confirms")), 1);

    // The user writes a.txt again before confirming: it stays.
    QVERIFY(applyDisk({"put a.txt alpha-again"}));
    QVERIFY(settle());
    m_manager->confirmDeletions();
    QVERIFY(settle());
    QCOMPARE(serviceTree(m_byMd5), (Tree{"a.txt=alpha-again", "keep.txt=keep"}));
    QCOMPARE(diskTree(m_folder->root), (Tree{"a.txt=alpha-again", "keep.txt=keep"}));
    QVERIFY(m_manager->heldDeletions().isEmpty());
    QCOMPARE(told.count(), 1);
}

// A folder holding most of the synced tree that the user moves out of the
// sync folder while the sync runs is deleted on the service without asking,
// also when its report reaches the engine while a full check runs and that
// check, walking the disk after the move, finds the folder gone first.
void TestReconciliation::massDeletionSeenByTheWatcherGoesOn()
{
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QCOMPARE(serviceTree(m_byMd5), Base);

    // The check's listing is answered late, so that the watcher's report of
    // the move comes while the check runs and the check walks after it.
    yemu::Fault late;
    late.kind = yemu::Fault::Delay;
    late.method = QStringLiteral("GET");
    late.pathPattern = QStringLiteral("^/yfs/alice/Yelvo/Sync$");
    late.delayMs = 4000;
    late.times = 1;
    g_emulator->addFault(late);
    CapturedLog log;
    m_manager->leaveForNextRound();
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->isConfirming(), 10000);
    // Four of the six synced entries go (the bound for six is three).
    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("dir")), m_folder->dir.filePath(QStringLiteral("moved-away"))));

    QTRY_COMPARE_WITH_TIMEOUT(serviceTree(m_byMd5), edited({"dir"}), 30000);
    QVERIFY(settle());
    QVERIFY(m_manager->heldDeletions().isEmpty());
    QCOMPARE(diskTree(m_folder->root), edited({"dir"}));
    QCOMPARE(readFile(m_folder->dir.filePath(QStringLiteral("moved-away/sub/c.txt"))), QByteArray("gamma"));
}

// Deletions held for the user stay held until the user confirms them: a
// restart asks again, and files another device adds meanwhile (which make
// the same deletions fall below the bound) change nothing of that.
void TestReconciliation::heldDeletionsWaitAcrossARestart()
{
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QVERIFY(stopSync());
    QVERIFY(applyDisk({"rm dir", "rm a.txt"}));
    QVERIFY(startSync());
    const QStringList held{m_folder->path(QStringLiteral("a.txt")), m_folder->path(QStringLiteral("dir"))};
    QCOMPARE(m_manager->heldDeletions(), held);

    // Another device adds six files: five deletions of twelve synced
    // entries are within the bound now.
    Tree added;
    QStringList puts;
    for (int i = 0; i < 6; ++i) {
        puts << QStringLiteral("put n%1.txt new-%1").arg(i);
        added << QStringLiteral("n%1.txt=new-%1").arg(i);
    }
    QVERIFY(applyService(puts));
    const Tree expected = edited({}, added);
    QTRY_COMPARE_WITH_TIMEOUT(diskTree(m_folder->root), edited({"a.txt", "dir"}, added), 60000);
    QVERIFY(settle());
    QCOMPARE(serviceTree(m_byMd5), expected);
    QCOMPARE(m_manager->heldDeletions(), held);

    // The restart asks again and deletes nothing.
    QVERIFY(stopSync());
    g_emulator->clearRequests();
    QCOMPARE(startManager().code(), 0);
    QSignalSpy told(m_manager.get(), &YSyncManager::sync_error);
    QVERIFY(QTest::qWaitFor([this] { return !m_manager->confirmedUuid().isNull(); }, 60000) && settle());
    QCOMPARE(serviceTree(m_byMd5), expected);
    const QStringList sent = changingRequests();
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QStringLiteral(", "))));
    QCOMPARE(m_manager->heldDeletions(), held);
    QCOMPARE(told.count(), 1);

    // Confirmed, they go, and nothing is held any more, after a restart too.
    m_manager->confirmDeletions();
    QVERIFY(settle());
    QCOMPARE(serviceTree(m_byMd5), edited({"a.txt", "dir"}, added));
    QVERIFY(m_manager->heldDeletions().isEmpty());
    QVERIFY(stopSync());
    QVERIFY(startSync());
    QVERIFY(m_manager->heldDeletions().isEmpty());
    QCOMPARE(serviceTree(m_byMd5), edited({"a.txt", "dir"}, added));
}

// A folder of the sync folder that cannot be listed, or whose listing
// breaks off part-way, is neither deleted nor emptied: what it holds stays
// on the service and on disk, the service's change in it waits, the rest of
// the sync folder is brought in step all the same, and once the folder can
// be read again that change comes down: at the next start, or while the sync
// runs on, as soon as the watcher can watch the folder again, with no other
// change to bring a full check.
void TestReconciliation::folderNotReadWholeIsLeftAsItIs_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("entriesUnreadable");
    QTest::addColumn<bool>("whileRunning");
    QTest::newRow("no permission") << int(EACCES) << 0 << true << false;
    QTest::newRow("I/O error part-way") << int(EIO) << 1 << false << false;
    QTest::newRow("no permission, readable again while it runs") << int(EACCES) << 0 << true << true;
}

void TestReconciliation::folderNotReadWholeIsLeftAsItIs()
{
    QFETCH(int, err);
    QFETCH(int, after);
    QFETCH(bool, entriesUnreadable);
    QFETCH(bool, whileRunning);
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QCOMPARE(serviceTree(m_byMd5), Base);
    QVERIFY(stopSync());

    // Another device adds a file in the folder and one beside it. Their
    // pushes reach this client while it is stopped: the start's full check
    // is to find them, not a late report of each.
    {
        SyncQuiet pushes;
        QVERIFY(applyService({"put dir/new.txt theirs", "put n.txt other"}));
        QVERIFY(pushes.pushesIn());
    }
    const QString dir = m_folder->path(QStringLiteral("dir"));
    QObject *watcher = nullptr;
    int watchId = -1;
    {
        auto faulty = std::make_shared<yfs::FaultyFileSystem>();
        // The folder's own listing fails (the first rule that matches
        // decides: the folders below it are listed as they are).
        yfs::FaultyFileSystem::Rule below;
        below.op = yfs::FaultyFileSystem::OpList;
        below.pathContains = dir + QLatin1Char('/');
        faulty->addRule(below);
        yfs::FaultyFileSystem::Rule list;
        list.op = yfs::FaultyFileSystem::OpList;
        list.pathContains = dir;
        list.err = err;
        list.afterBytes = after;
        faulty->addRule(list);
        if (entriesUnreadable) {
            yfs::FaultyFileSystem::Rule stat;
            stat.op = yfs::FaultyFileSystem::OpStat;
            stat.pathContains = dir + QLatin1Char('/');
            stat.err = err;
            faulty->addRule(stat);
        }
        FileSystem::ScopedBackend backend(faulty);
        g_emulator->clearRequests();
        QVERIFY(startSync());
        QVERIFY(faulty->fired() > 0);
        // Nothing of the folder went, on either side; nothing was sent for it.
        QCOMPARE(serviceTree(m_byMd5), edited({}, {"dir/new.txt=theirs", "n.txt=other"}));
        QCOMPARE(diskTree(m_folder->root), edited({}, {"n.txt=other"}));
        for (const QString &request : changingRequests())
            QVERIFY2(!request.contains(QStringLiteral("/dir")), qPrintable(request));
        // The engine knows what it could not see.
        QCOMPARE(m_manager->unseenPaths(), QStringList{dir});
        if (whileRunning) {
            // Nor can the watcher watch a folder it may not read: as on a
            // start with the folder closed, its tree is watched anew
            // without it.
            const std::shared_ptr<FSEvents> intake = m_manager->localIntake();
            QVERIFY(intake && intake->watchId() != -1);
            watcher = intake->watcher()->platformWatcher();
            watchId = intake->watchId();
            CapturedLog log;
            QVERIFY(callWatcher(watcher, "failWatchesBelow", Q_ARG(int, watchId), Q_ARG(QString, dir), Q_ARG(int, err)));
            QVERIFY(callWatcher(watcher, "failNextRead", Q_ARG(int, watchId), Q_ARG(int, EIO)));
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("cannot be watched: ") + dir), 30000);
            QVERIFY(settle());
            QCOMPARE(diskTree(m_folder->root), edited({}, {"n.txt=other"}));
        } else {
            QVERIFY(stopSync());
        }
    }
    const Tree expected = edited({}, {"dir/new.txt=theirs", "n.txt=other"});
    if (whileRunning) {
        // Readable again, and then watchable: no other change comes, and
        // the client is not started again.
        QVERIFY(callWatcher(watcher, "failWatchesBelow", Q_ARG(int, watchId), Q_ARG(QString, QString()), Q_ARG(int, 0)));
        QTRY_COMPARE_WITH_TIMEOUT(diskTree(m_folder->root), expected, 60000);
        QVERIFY(settle());
    } else {
        QVERIFY(startSync());
    }
    // The folder's change came down, nothing was lost.
    QCOMPARE(diskTree(m_folder->root), expected);
    QCOMPARE(serviceTree(m_byMd5), expected);
    QVERIFY(m_manager->unseenPaths().isEmpty());
}

// Another device changes a file in a folder this client may not enter; the
// change cannot come down, and the device then deletes the file. Once the
// folder opens again, the file the client held in step goes to the Trash on
// its side too: the failed download left its row naming the version last in
// step, not the one that never came.
void TestReconciliation::newVersionForAClosedFolderLeavesTheOneInStep()
{
    if (!testsupport::fileRightsApply())
        QSKIP("file rights do not apply to this process");
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QCOMPARE(serviceTree(m_byMd5), Base);

    const int trashedBefore = trashedContents(QStringLiteral("b.txt")).count("beta");
    const QString dir = m_folder->path(QStringLiteral("dir"));
    const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    {
        CapturedLog log;
        QVERIFY(QFile::setPermissions(dir, QFileDevice::Permissions()));
        // Of the same size: the service's version differs only in content.
        QVERIFY(applyService({"put dir/b.txt BETA"}));
        const bool tried = QTest::qWaitFor([&] { return log.contains(QStringLiteral("Download error")); }, 60000);
        const bool settled = tried && settle();
        QVERIFY(asDevice(QStringLiteral("rm"), QStringLiteral("dir/b.txt")));
        const bool quiet = settled && settle();
        QVERIFY(QFile::setPermissions(dir, open));
        QVERIFY(tried);
        QVERIFY(quiet);
    }
    const Tree expected = edited({"dir/b.txt"});
    QTRY_COMPARE_WITH_TIMEOUT(serviceTree(m_byMd5), expected, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(diskTree(m_folder->root), expected, 60000);
    QVERIFY(settle());
    QCOMPARE(serviceTree(m_byMd5), expected);
    QCOMPARE(trashedContents(QStringLiteral("b.txt")).count("beta"), trashedBefore + 1);
}

// A download cut short (the client stopped between the file's arrival and its
// row) left a row that names the service's version, of the same size and
// time as the file at its place; the service then lost the file. The file
// goes up again as a new one, and a further start finds nothing to do:
// before, the check queued its upload and the upload found the file in step
// with the row, on every check.
void TestReconciliation::unfinishedDownloadOfAFileGoneFromTheServiceGoesUp()
{
    for (const QString &entry : Base)
        remember(entry.section(QLatin1Char('='), 1));
    QVERIFY(applyDisk({"mkdir dir/sub", "put a.txt alpha", "put dir/b.txt beta", "put dir/sub/c.txt gamma", "put keep.txt keep"}));
    QVERIFY(startSync());
    QVERIFY(stopSync());
    {
        auto db = std::make_shared<YDao::YSyncDatabase>(m_folder->settings->databasepath, m_folder->settings);
        QVERIFY(db->isValid());
        YSyncFile row = db->getFileByLocalPath(m_folder->path(QStringLiteral("dir/b.txt")));
        QVERIFY(row.isValid());
        row.setState(YSyncFile::DownloadingFileState);
        row.setChecksum(md5("BETA"));
        row.setRevision(row.revision() + 1);
        QVERIFY(db->updateFile(row));
        db->close();
    }
    QVERIFY(asDevice(QStringLiteral("rm"), QStringLiteral("dir/b.txt")));

    QVERIFY(startSync());
    QTRY_COMPARE_WITH_TIMEOUT(serviceTree(m_byMd5), Base, 60000);
    QCOMPARE(diskTree(m_folder->root), Base);
    QVERIFY(stopSync());
    g_emulator->clearRequests();
    QVERIFY(startSync());
    const QStringList sent = changingRequests();
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QStringLiteral(", "))));
    QCOMPARE(diskTree(m_folder->root), Base);
}

int main(int argc, char **argv)
{
    // The client of a user: a folder closed to it stays closed.
    testsupport::obeyFileRights();
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-sync-test"), [&] {
        TestReconciliation test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_reconciliation.moc"
