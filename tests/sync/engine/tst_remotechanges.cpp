// Changes made on the service reach the sync folder: pushed by the emulator,
// taken in by the sync manager and, for files, downloaded by the real download
// manager (wired to the manager by hand here, as the application will).

#include "syncfixture.h"
#include "watchercall.h"

#include "blockindex.h"
#include "bookmarks.h"
#include "foldericon.h"
#include "syncrootdecoration.h"
#include "yfilecopy.h"
#include "clock.h"
#include "downloadmanager.h"
#include "downloadwiring.h"
#include "filesystemwatcher.h"
#include "drives.h"
#include "emulator.h"
#include "filefixtures.h"
#include "fileio.h"
#include "filesystem.h"
#include "folderentry.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "notify.h"
#include "pathblacklist.h"
#include "store.h"
#include "trash.h"
#include "yconfirmstateevent.h"
#include "ydeletepathevent.h"
#include "ydownloadevent.h"
#include "ynote.h"
#include "yremotemoveevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"
#include "yuploadevent.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>

#include <log4cxx/basicconfigurator.h>

using namespace YSync;
using namespace syncfixture;
using testsupport::callWatcher;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Changes the account as its second device.
bool asPhone(const QString &op, const QString &path, const QByteArray &content = QByteArray(),
             const QString &target = QString())
{
    yemu::DeviceChange c;
    c.user = QStringLiteral("alice");
    c.device = QStringLiteral("Phone");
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

// A pushed change the service never made: for paths no real change has.
void pushCrafted(const QString &subtype, const QString &from, const QString &to = QString())
{
    yemu::PushEvent e;
    e.user = QStringLiteral("alice");
    e.subtype = subtype;
    e.device = QStringLiteral("Phone");
    e.actor = QStringLiteral("alice");
    e.data = {{QStringLiteral("FROM"), from},
              {QStringLiteral("md5"), md5("hostile")},
              {QStringLiteral("size"), QStringLiteral("7")},
              {QStringLiteral("revision"), QStringLiteral("1")},
              {QStringLiteral("actorDevice"), QStringLiteral("Phone")}};
    if (!to.isEmpty())
        e.data.insert(QStringLiteral("TO"), to);
    g_emulator->push()->announce(e);
}

// The service's report of a new version of a file, as its push brings it:
// for tests that hold the real reports back and hand them over themselves.
YNote::YNotification newVersionReport(const QString &relative, const QByteArray &content, const QUuid &id)
{
    const QJsonObject event{{QStringLiteral("T"), QStringLiteral("PATH")},
                            {QStringLiteral("ST"), QStringLiteral("NEW_UPLOAD")},
                            {QStringLiteral("TS"), QString::number(QDateTime::currentMSecsSinceEpoch())},
                            {QStringLiteral("U"), QStringLiteral("alice")},
                            {QStringLiteral("A"), QStringLiteral("alice")},
                            {QStringLiteral("uuid"), id.toString(QUuid::WithoutBraces)},
                            {QStringLiteral("D"), QJsonObject{{QStringLiteral("FROM"), RemoteRoot + QLatin1Char('/') + relative},
                                                              {QStringLiteral("md5"), md5(content)},
                                                              {QStringLiteral("size"), QString::number(content.size())}}}};
    return YNote::YNotification(QJsonDocument(QJsonObject{{QStringLiteral("EVENT"), event}}).toJson());
}

// The service's report of the phone's change of a folder ("CREATE_DIR",
// "DELETE_DIR", "MOVE_DIR" to `to`) or of a file ("DELETE"), the same way.
YNote::YNotification phonesFolderReport(const QString &subtype, const QString &relative, const QUuid &id,
                                        const QString &to = QString())
{
    QJsonObject data{{QStringLiteral("FROM"), RemoteRoot + QLatin1Char('/') + relative},
                     {QStringLiteral("actorDevice"), QStringLiteral("Phone")}};
    if (!to.isEmpty())
        data.insert(QStringLiteral("TO"), RemoteRoot + QLatin1Char('/') + to);
    const QJsonObject event{{QStringLiteral("T"), QStringLiteral("PATH")},
                            {QStringLiteral("ST"), subtype},
                            {QStringLiteral("TS"), QString::number(QDateTime::currentMSecsSinceEpoch())},
                            {QStringLiteral("U"), QStringLiteral("alice")},
                            {QStringLiteral("A"), QStringLiteral("alice")},
                            {QStringLiteral("uuid"), id.toString(QUuid::WithoutBraces)},
                            {QStringLiteral("D"), data}};
    return YNote::YNotification(QJsonDocument(QJsonObject{{QStringLiteral("EVENT"), event}}).toJson());
}

} // namespace

class TestRemoteChanges : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fileFromAnotherDeviceIsDownloaded();
    void downloadCutByAFullDiskGoesOnFromItsUnfinishedFile();
    void downloadLeavesALocalEditAtItsName_data();
    void downloadLeavesALocalEditAtItsName();
    void fileTouchedDuringItsDownloadTakesTheNewVersion_data();
    void fileTouchedDuringItsDownloadTakesTheNewVersion();
    void newerVersionDuringTheReconciliationsDownloadComesDown();
    void editRightAfterADownloadGoesUp_data();
    void editRightAfterADownloadGoesUp();
    void deleteRightAfterADownloadReplacedTheFileGoesUp_data();
    void deleteRightAfterADownloadReplacedTheFileGoesUp();
    void emptyFileIsMadeWithoutTransfer();
    void newFileJoinsTheRunningDownloadUnlessAChangeWaitsBeforeIt_data();
    void newFileJoinsTheRunningDownloadUnlessAChangeWaitsBeforeIt();
    void namesRotatedRightAfterADownloadKeepEachContent();
    void remoteDeleteGoesToTheTrash();
    void remoteDeleteAfterALocalDeleteThatSentNothingComesDown();
    void remoteDeleteOfAFolderWhoseEchoWaitsIsNotUndone();
    void fileWrittenWhileItsFolderGoesToTheTrashComesBack();
    void editInTheSecondOfItsDownloadSurvivesTheFoldersDeletion();
    void remoteDeleteEndsTheBlockOfADownloadThatFailedBeforeIt_data();
    void remoteDeleteEndsTheBlockOfADownloadThatFailedBeforeIt();
    void remoteDeleteKeepsWhatIsNotUploaded();
    void parentDeletedWhileItsNewFolderIsMadeKeepsTheLocalFiles();
    void remoteDeleteKeepsANewFileWhoseNameIsRepaired();
    void remoteDeleteOlderThanOurUploadsThereKeepsThem();
    void changeToldBeforeTheEchoOfOurUploadThereKeepsTheUpload_data();
    void changeToldBeforeTheEchoOfOurUploadThereKeepsTheUpload();
    void folderDeletedRightAfterOurUploadIntoItKeepsTheFile_data();
    void folderDeletedRightAfterOurUploadIntoItKeepsTheFile();
    void folderDeletedRightAfterOurUploadIntoItWhileAnotherGoesUpKeepsTheFile_data();
    void folderDeletedRightAfterOurUploadIntoItWhileAnotherGoesUpKeepsTheFile();
    void folderDeletionToldLateRightAfterOurUploadIntoItKeepsTheFile_data();
    void folderDeletionToldLateRightAfterOurUploadIntoItKeepsTheFile();
    void folderDeletionToldJustBeforeAStopKeepsTheFileUploadedRightBeforeIt_data();
    void folderDeletionToldJustBeforeAStopKeepsTheFileUploadedRightBeforeIt();
    void newerVersionAnnouncedWhileItsDownloadWaitsComesDown();
    void sizeOtherThanReportedFailsTheDownloadUntilItsRetry();
    void versionWaitingForDownloadDoesNotReplaceTheConflictsUpload();
    void versionToldLateDoesNotReplaceTheConflictsUpload();
    void localDeleteLosesToANewerVersionFromAnotherDevice_data();
    void localDeleteLosesToANewerVersionFromAnotherDevice();
    void localDeleteSparesAVersionThatHasNotComeDown();
    void fileThePhoneWritesIntoAFolderWhileItsDeletionGoesUpIsKept();
    void localDeleteOfWhatIsGoneOnTheServiceLetsGoOfIt();
    void localRenameLeavesAVersionThatHasNotComeDownAtItsName();
    void remoteRenameOfAFileWhoseNewerVersionCannotComeDownKeepsThatVersion_data();
    void remoteRenameOfAFileWhoseNewerVersionCannotComeDownKeepsThatVersion();
    void restartAfterABlockedDownloadFollowsTheRenameMadeMeanwhile_data();
    void restartAfterABlockedDownloadFollowsTheRenameMadeMeanwhile();
    void localEditDoesNotReplaceANewerVersionUnseen_data();
    void localEditDoesNotReplaceANewerVersionUnseen();
    void remoteFolderAppears();
    void folderRenamedRightAfterItWasMadeGoesUp();
    void remoteRenamesAreDoneInPlace();
    void editNotYetSentOfAFileTheServiceRenamesGoesUpAtTheNewName();
    void fileTheUserPutInPlaceOfOneTheServiceRenamesStays_data();
    void fileTheUserPutInPlaceOfOneTheServiceRenamesStays();
    void editGoingUpWhileThePhoneRenamesTheFileTwiceIsKept();
    void restoredFolderIsListedAndDownloaded();
    void badNamesOfAFolderThatComesDownAreRepairedOnTheService_data();
    void badNamesOfAFolderThatComesDownAreRepairedOnTheService();
    void badFolderWhoseRepairedNameIsTakenComesDownWithItsBadFile();
    void stopDuringRestoreListingLeavesNoEventInUse();
    void echoOfOwnUploadIsNotDownloaded();
    void echoOfAnEarlierOwnUploadLeavesTheNewerFile_data();
    void echoOfAnEarlierOwnUploadLeavesTheNewerFile();
    void phonesVersionBetweenTwoOwnUploadsIsKeptBesideOurs();
    void newerVersionToldBeforeTheEchoOfOurUploadComesDown_data();
    void newerVersionToldBeforeTheEchoOfOurUploadComesDown();
    void versionAfterAnUploadWhoseEchoWasLostComesDown();
    void uploadTheServiceHeldAlreadyHidesNoRemoteChange();
    void repeatedChangeIdIsIgnored();
    void changeAnnouncedBeforeTheSubscriptionIsIgnored();
    void changeDeliveredAfterANewerOneChecksTheWholeState();
    void tooLittleSpaceBlocks();
    void folderReturnedForAFileEndsTheDownload();
    void fileMovedOnTheServiceDuringItsDownloadArrivesAtItsNewPlace_data();
    void fileMovedOnTheServiceDuringItsDownloadArrivesAtItsNewPlace();
    void syncedFileMovedOnTheServiceDuringTheDownloadOfItsEditLeavesNoOldCopy();
    void deleteOnTheServiceOfAVersionThatCannotComeDownTakesTheOlderCopy_data();
    void deleteOnTheServiceOfAVersionThatCannotComeDownTakesTheOlderCopy();
    void deleteAfterAFolderMoveOnTheServiceTakesTheOlderCopyWhoseVersionCannotComeDown_data();
    void deleteAfterAFolderMoveOnTheServiceTakesTheOlderCopyWhoseVersionCannotComeDown();
    void newerVersionWhoseDownloadFoundNothingIsKept_data();
    void newerVersionWhoseDownloadFoundNothingIsKept();
    void newFileWhoseFolderMovedBeforeItCameDownIsNotDeletedOnTheService();
    void blockedDownloadOfAMovedFolderIsNotCopiedBack();
    void blockedDownloadOfAFolderMovedHereComesDownAtItsNewPlace();
    void folderRenameTakenInByAFullCheckIsNotSentAfterIt_data();
    void folderRenameTakenInByAFullCheckIsNotSentAfterIt();
    void changeAfterADownloadWhoseEchoAFullCheckTookInGoesUp_data();
    void changeAfterADownloadWhoseEchoAFullCheckTookInGoesUp();
    void stopDuringHandOutLeavesNoEventInUse();
    void hostilePathsChangeNothingOutside_data();
    void hostilePathsChangeNothingOutside();
    void engineNamesNeverTravel();
    void listedFileAtTheSyncRootIsLeftOut();
    void contentInTheSyncFolderIsCopied_data();
    void contentInTheSyncFolderIsCopied();
    void folderMoveKeepsWhatCannotMove_data();
    void folderMoveKeepsWhatCannotMove();
    void syncRootIsDecorated();
    void stopDuringALocalCopyLeavesNoEventInUse();

private:
    // A fresh sync folder, or the one of the last start again.
    bool start(bool again = false);
    bool waitIdle(int ms = 60000);
    // Puts a file as the phone and waits until it has arrived with its content.
    bool arrives(const QString &relative, const QByteArray &content);
    YSyncFile row(const QString &localPath) const;
    // Starts a full check whose listing of the sync root the service holds
    // back until released; returns the queue's waiting count while it runs,
    // or -1 when it did not start.
    int holdFullCheck();
    // Folder/known.txt comes down; then, with the service's reports held
    // back for the test to hand over in the order they reach this client,
    // Folder/new.txt goes up from here with the given content and the phone
    // deletes the folder as it knew it, without the new file. Gives the
    // echo of our upload and the report of the deletion.
    bool ourUploadThenPhonesFolderDeletion(const QByteArray &ours, YNote::YNotification *echo,
                                           YNote::YNotification *deletion);
    // Kept/report.txt comes down, then the phone's newer version of it
    // cannot: its download fails and is blocked.
    bool phonesVersionCannotComeDown(const QByteArray &phone);
    // After the phone's delete of the file whose newer version could not
    // come down: the older copy here goes to the Trash, and a full check
    // finds nothing left to do; an edit of it (ours, when not empty) stays
    // and goes up.
    void olderCopyGoesWithTheDelete(const QString &relative, const QByteArray &ours);
    bool phonesNewFileInOldIsBlocked(const QString &blockedAt, const QByteArray &bytes);

    std::unique_ptr<SyncFolder> m_folder;
    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
    QStringList m_handedOut;
    // Answers a hand-out in the download manager's place when it returns true.
    std::function<bool(const SyncManagerMessage::SyncFile &)> m_intercept;
};

void TestRemoteChanges::init()
{
    g_emulator->clearFaults();
    QVERIFY(clearSyncArea());
    m_handedOut.clear();
    m_intercept = nullptr;
}

void TestRemoteChanges::cleanup()
{
    m_intercept = nullptr;
    g_emulator->releaseStalled();
    if (g_emulator->push()->faults().eventDelayMs > 0) {
        // Events held back go with the connection that waits for them.
        g_emulator->push()->setFaults(yemu::PushFaults());
        g_emulator->push()->dropConnections();
    }
    QVERIFY(stopWired(m_manager, m_downloads));
}

bool TestRemoteChanges::start(bool again)
{
    if (!again) {
        m_folder = std::make_unique<SyncFolder>(QDir::homePath() + QStringLiteral("/remote-XXXXXX"));
        if (!m_folder->make())
            return false;
    }
    m_downloads = std::make_unique<Downloadmanager>(2, 0, m_folder->dir.filePath(QStringLiteral("dl")));
    m_downloads->start();
    m_manager = std::make_unique<YSyncManager>(QString(), QString(), QString());
    // The application's hand-over: the manager's requests go to the download
    // manager, its answers come back to the manager.
    YSyncManager *manager = m_manager.get();
    wireDownloads(manager, m_downloads.get(), m_downloads.get(), [this](const SyncManagerMessage::SyncFile &f) {
        m_handedOut << f.localPath;
        return m_intercept && m_intercept(f);
    });
    return startSettled(m_manager.get(), m_folder->settings);
}

bool TestRemoteChanges::waitIdle(int ms)
{
    return waitQueueIdle(m_manager.get(), ms);
}

bool TestRemoteChanges::arrives(const QString &relative, const QByteArray &content)
{
    if (!asPhone(QStringLiteral("put"), relative, content))
        return false;
    const QString local = m_folder->path(relative);
    return QTest::qWaitFor([&] { return md5(readFile(local)) == md5(content) && QFileInfo::exists(local); }, 180000)
        && waitIdle();
}

YSyncFile TestRemoteChanges::row(const QString &localPath) const
{
    return m_manager->context()->database()->getFileByLocalPath(localPath);
}

bool TestRemoteChanges::phonesVersionCannotComeDown(const QByteArray &phone)
{
    if (!arrives(QStringLiteral("Kept/report.txt"), "as synced"))
        return false;
    yemu::Fault failing = yemu::Fault::withStatus(QStringLiteral("^/yfs/.*report\\.txt"), 500);
    failing.method = QStringLiteral("GET");
    g_emulator->addFault(failing);
    if (!asPhone(QStringLiteral("put"), QStringLiteral("Kept/report.txt"), phone))
        return false;
    const QString remote = RemoteRoot + QStringLiteral("/Kept/report.txt");
    return QTest::qWaitFor([&] { return BlockIndex::blockTypeAt(remote) == int(Block::BlockedDownload); }, 60000)
        && waitIdle();
}

// Old/kept.txt in step, and a new Old/fresh.txt from the phone whose
// download is blocked wherever the service path matches `blockedAt`.
bool TestRemoteChanges::phonesNewFileInOldIsBlocked(const QString &blockedAt, const QByteArray &bytes)
{
    if (!arrives(QStringLiteral("Old/kept.txt"), "in step") || !waitIdle())
        return false;
    yemu::Fault failing = yemu::Fault::withStatus(blockedAt, 500);
    failing.method = QStringLiteral("GET");
    g_emulator->addFault(failing);
    if (!asPhone(QStringLiteral("put"), QStringLiteral("Old/fresh.txt"), bytes))
        return false;
    const QString remote = RemoteRoot + QStringLiteral("/Old/fresh.txt");
    return QTest::qWaitFor([&] { return BlockIndex::blockTypeAt(remote) == int(Block::BlockedDownload); }, 60000)
        && waitIdle();
}

int TestRemoteChanges::holdFullCheck()
{
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.method = QStringLiteral("GET");
    stall.pathPattern = QStringLiteral("^/yfs/alice/Yelvo/Sync$");
    stall.afterBytes = 40;
    stall.times = 1;
    g_emulator->addFault(stall);
    // The check's own listing, which the stall holds: any other request
    // (an upload's tail, a push) says nothing about the check, and a stall
    // left unused would hold the next start's check instead.
    const auto listings = [] {
        const QList<yemu::LoggedRequest> requests = g_emulator->requests();
        return std::count_if(requests.begin(), requests.end(), [](const yemu::LoggedRequest &r) {
            return r.method == QLatin1String("GET") && r.path == QLatin1String("/yfs/alice/Yelvo/Sync");
        });
    };
    const auto before = listings();
    m_manager->leaveForNextRound();
    if (!QTest::qWaitFor([&] { return listings() > before && m_manager->queue()->isProcessing(); }, 30000))
        return -1;
    return m_manager->queue()->waitingCount();
}

bool TestRemoteChanges::ourUploadThenPhonesFolderDeletion(const QByteArray &ours, YNote::YNotification *echo,
                                                          YNote::YNotification *deletion)
{
    if (!start() || !arrives(QStringLiteral("Folder/known.txt"), "known to both"))
        return false;
    yemu::PushFaults held;
    held.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(held);
    const QUuid before = g_emulator->push()->lastEvent(QStringLiteral("alice"));
    if (!writeFile(m_folder->path(QStringLiteral("Folder/new.txt")), ours)
        || !QTest::qWaitFor(
            [&] {
                return serviceMd5(QStringLiteral("Folder/new.txt")) == md5(ours)
                       && g_emulator->push()->lastEvent(QStringLiteral("alice")) != before;
            },
            60000))
        return false;
    *echo = newVersionReport(QStringLiteral("Folder/new.txt"), ours, g_emulator->push()->lastEvent(QStringLiteral("alice")));
    // The phone's deletion follows the upload on the service at once, before
    // this client has ended its upload event: on a busy machine that end can
    // come seconds later, and the deletion would no longer be right after it.
    if (!asPhone(QStringLiteral("rm"), QStringLiteral("Folder")))
        return false;
    *deletion = phonesFolderReport(QStringLiteral("DELETE_DIR"), QStringLiteral("Folder"),
                                   g_emulator->push()->lastEvent(QStringLiteral("alice")));
    return waitIdle();
}

void TestRemoteChanges::olderCopyGoesWithTheDelete(const QString &relative, const QByteArray &ours)
{
    const QString local = m_folder->path(relative);
    if (!ours.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(relative), md5(ours), 120000);
        QVERIFY(waitIdle());
        QCOMPARE(readFile(local), ours);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(local), 60000);
    QVERIFY(waitIdle());
    QVERIFY(trashedContents(QStringLiteral("report.txt")).contains(QByteArray("as synced")));
    QVERIFY(!row(local).isValid());
    g_emulator->clearFaults();
    m_manager->leaveForNextRound();
    QVERIFY(waitIdle());
    QVERIFY(!QFileInfo::exists(local));
    QVERIFY(serviceMd5(relative).isEmpty());
}

void TestRemoteChanges::fileFromAnotherDeviceIsDownloaded()
{
    QVERIFY(start());
    // The watcher reads nothing until the test has looked: the echo of the
    // engine's own write cannot come before, however slow the machine.
    const std::shared_ptr<FSEvents> intake = m_manager->localIntake();
    QVERIFY(intake && intake->watchId() != -1);
    QObject *watcher = intake->watcher()->platformWatcher();
    QVERIFY(callWatcher(watcher, "holdReading", Q_ARG(int, intake->watchId()), Q_ARG(bool, true)));
    g_emulator->clearRequests();
    const QByteArray first(70000, 'a');
    QVERIFY(arrives(QStringLiteral("Docs/a.txt"), first));
    const QString local = m_folder->path(QStringLiteral("Docs/a.txt"));
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".yelvoclouddownload")));
    QCOMPARE(m_handedOut, QStringList{local + QStringLiteral(".yelvoclouddownload")});
    YSyncFile r = row(local);
    QCOMPARE(r.state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(r.checksum(), md5(first));
    QCOMPARE(r.remotePath(), RemoteRoot + QStringLiteral("/Docs/a.txt"));
    QVERIFY(m_manager->context()->folderCache()->contains(m_folder->path(QStringLiteral("Docs"))));
    // The write is the engine's own: its echo is expected, is taken for
    // what it is when it comes, and nothing goes back to the service.
    QVERIFY(m_manager->context()->ignoreList()->isBusy(local, BusyLocalWrite));
    QVERIFY(callWatcher(watcher, "holdReading", Q_ARG(int, intake->watchId()), Q_ARG(bool, false)));
    QVERIFY(SyncQuiet().wait(m_manager.get()));
    for (const yemu::LoggedRequest &r : g_emulator->requests()) {
        QVERIFY2(r.endpoint != QLatin1String("allocate") && r.endpoint != QLatin1String("upload")
                     && !(r.method == QLatin1String("POST") && r.endpoint.startsWith(QLatin1String("yfs"))),
                 qPrintable(r.method + QLatin1Char(' ') + r.path + QLatin1Char('?') + r.query));
    }
    QCOMPARE(row(local).checksum(), md5(first));
    QCOMPARE(row(local).state(), int(YSyncFile::UpdatedFileState));

    // A new revision replaces the file; the old content can be had back from the Trash.
    const QByteArray second(5000, 'b');
    QVERIFY(arrives(QStringLiteral("Docs/a.txt"), second));
    QVERIFY(trashedContents(QStringLiteral("a.txt")).contains(first));
    QCOMPARE(row(local).checksum(), md5(second));
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".yelvoclouddownload")));
}

// A download a full disk cut short left its unfinished file: the next try
// needs room only for the rest of it, and goes on from there.
void TestRemoteChanges::downloadCutByAFullDiskGoesOnFromItsUnfinishedFile()
{
    QVERIFY(start());
    const QByteArray bytes = syncfixture::content(300000, 51);
    const QString local = m_folder->path(QStringLiteral("big.bin"));
    QVERIFY(writeFile(local + QStringLiteral(".yelvoclouddownload"), bytes.left(250000)));
    // The margin and the rest, not the whole file again, for the sync's
    // check and for the download's own.
    const qint64 free = 10 * 1024 * 1024 + 60000;
    platform::ScopedFreeBytes room([free](const QString &) { return free; });
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule rule;
    rule.op = yfs::FaultyFileSystem::OpFreeSpace;
    rule.freeSpace = free;
    faulty->addRule(rule);
    FileSystem::ScopedBackend backend(faulty);
    QVERIFY(arrives(QStringLiteral("big.bin"), bytes));
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".yelvoclouddownload")));
    QCOMPARE(BlockIndex::blockTypeAt(RemoteRoot + QStringLiteral("/big.bin")), 0);
}

void TestRemoteChanges::downloadLeavesALocalEditAtItsName_data()
{
    QTest::addColumn<bool>("editedAgain");
    QTest::newRow("edited once") << false;
    // The user goes on writing while the conflict is settled: the last
    // version is the one at the name, here and on the service.
    QTest::newRow("edited again meanwhile") << true;
}

void TestRemoteChanges::downloadLeavesALocalEditAtItsName()
{
    QFETCH(bool, editedAgain);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Docs/c.txt"), "as synced"));
    const QString local = m_folder->path(QStringLiteral("Docs/c.txt"));
    // The user edits the file while the phone's new revision is on its way down.
    const QByteArray edit("edited by the user meanwhile");
    const QByteArray again("edited once more, while the conflict is settled");
    m_intercept = [&](const SyncManagerMessage::SyncFile &) {
        writeFile(local, edit);
        return false;
    };
    const QByteArray phone("the phone's revision");
    const int trashed = trashedContents(QStringLiteral("c.txt")).count(edit);
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Docs/c.txt"), phone));
    // As the full check would: the edit keeps the name, the phone's
    // revision is kept beside it under the conflict name, on both sides.
    const QString kept = m_folder->path(QStringLiteral("Docs/c(Conflicted).txt"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Docs/c(Conflicted).txt")), md5(phone), 60000);
    m_intercept = nullptr;
    if (editedAgain)
        QVERIFY(writeFile(local, again));
    const QByteArray last = editedAgain ? again : edit;
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Docs/c.txt")), md5(last), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(kept), phone, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), last);
    QCOMPARE(row(local).checksum(), md5(last));
    QCOMPARE(row(kept).checksum(), md5(phone));
    QCOMPARE(serviceMd5(QStringLiteral("Docs/c.txt")), md5(last));
    // Nothing went to the Trash: both versions are in the sync folder.
    QCOMPARE(trashedContents(QStringLiteral("c.txt")).count(edit), trashed);

    // A file left as it was synced is replaced without a copy.
    QVERIFY(arrives(QStringLiteral("Docs/c.txt"), "third"));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Docs/c(Conflicted 1).txt"))));
}

void TestRemoteChanges::fileTouchedDuringItsDownloadTakesTheNewVersion_data()
{
    QTest::addColumn<bool>("writtenAfter");
    QTest::newRow("only its time changed") << false;
    // Once the touch is found to be no edit, the user writes the file while
    // the phone's version comes down again: that edit keeps the name.
    QTest::newRow("then written while it comes down") << true;
}

void TestRemoteChanges::fileTouchedDuringItsDownloadTakesTheNewVersion()
{
    QFETCH(bool, writtenAfter);
    QVERIFY(start());
    const QByteArray synced("as synced");
    QVERIFY(arrives(QStringLiteral("Docs/t.txt"), synced));
    const QString local = m_folder->path(QStringLiteral("Docs/t.txt"));
    const QString kept = m_folder->path(QStringLiteral("Docs/t(Conflicted).txt"));
    const QByteArray phone("the phone's revision");
    const QByteArray edit("written by the user while it came down");
    const int trashed = trashedContents(QStringLiteral("t.txt")).count(synced);
    // The first hand-out finds the file touched (its content as it was
    // synced); a second one, if any, finds it written.
    int handOuts = 0;
    bool touched = false;
    bool written = false;
    m_intercept = [&](const SyncManagerMessage::SyncFile &f) {
        if (f.localPath != local + DownloadSuffix)
            return false;
        if (++handOuts == 1) {
            QFile file(local);
            touched = file.open(QIODevice::ReadWrite)
                      && file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
        } else if (writtenAfter && !written) {
            written = writeFile(local, edit);
        }
        return false;
    };
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Docs/t.txt"), phone));
    if (!writtenAfter) {
        QTRY_COMPARE_WITH_TIMEOUT(readFile(local), phone, 60000);
        QVERIFY(touched);
        QVERIFY(waitIdle());
        m_intercept = nullptr;
        QCOMPARE(readFile(local), phone);
        QCOMPARE(serviceMd5(QStringLiteral("Docs/t.txt")), md5(phone));
        QCOMPARE(serviceMd5(QStringLiteral("Docs/t(Conflicted).txt")), QString());
        QVERIFY(!QFileInfo::exists(kept));
        QCOMPARE(row(local).checksum(), md5(phone));
        // The copy replaced is kept in the Trash.
        QCOMPARE(trashedContents(QStringLiteral("t.txt")).count(synced), trashed + 1);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Docs/t.txt")), md5(edit), 60000);
    QVERIFY(touched);
    QVERIFY(written);
    QCOMPARE(serviceMd5(QStringLiteral("Docs/t(Conflicted).txt")), md5(phone));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(kept), phone, 60000);
    QVERIFY(waitIdle());
    m_intercept = nullptr;
    QCOMPARE(readFile(local), edit);
    QCOMPARE(serviceMd5(QStringLiteral("Docs/t.txt")), md5(edit));
    QCOMPARE(row(local).checksum(), md5(edit));
    QVERIFY(!trashedContents(QStringLiteral("t.txt")).contains(edit));
}

void TestRemoteChanges::newerVersionDuringTheReconciliationsDownloadComesDown()
{
    QVERIFY(start());
    QVERIFY(stopWired(m_manager, m_downloads));
    // Changed on the service while the client was stopped: the reconciliation
    // at the start downloads the first version, and the phone sends a newer
    // one while that download runs.
    const QByteArray first = content(30000, 21);
    const QByteArray newer = content(30000, 22);
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("n.txt"), first));
    bool sent = false;
    m_intercept = [&](const SyncManagerMessage::SyncFile &f) {
        if (!sent && f.localPath.endsWith(QLatin1String("/n.txt.yelvoclouddownload")))
            sent = asPhone(QStringLiteral("put"), QStringLiteral("n.txt"), newer);
        return false;
    };
    QVERIFY(start(true));
    QTRY_VERIFY_WITH_TIMEOUT(sent, 60000);
    const QString local = m_folder->path(QStringLiteral("n.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(md5(readFile(local)), md5(newer), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(row(local).checksum(), md5(newer));
    QCOMPARE(serviceMd5(QStringLiteral("n.txt")), md5(newer));
}

void TestRemoteChanges::editRightAfterADownloadGoesUp_data()
{
    QTest::addColumn<QByteArray>("edit");
    QTest::addColumn<bool>("sameSecond");
    QTest::newRow("another size") << QByteArray("edited at once by the user") << false;
    // Size and modification second alone cannot tell this edit from the
    // download: the time the download set is that very second.
    QTest::newRow("same size, within the second the download set") << QByteArray("FROM THE PHONE") << true;
}

void TestRemoteChanges::editRightAfterADownloadGoesUp()
{
    QFETCH(QByteArray, edit);
    QFETCH(bool, sameSecond);
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("e.txt"));
    const QByteArray phone("from the phone");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("e.txt"), phone));
    // The user edits it as soon as it is there, before the echo of the
    // engine's write comes through the watcher's hold.
    QVERIFY(QTest::qWaitFor([&] { return readFile(local) == phone; }, 60000));
    const QDateTime downloaded = QFileInfo(local).lastModified();
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(edit), qint64(edit.size()));
    QVERIFY(file.flush()); // the time set below is the last change
    if (sameSecond)
        QVERIFY(file.setFileTime(downloaded.addMSecs(400), QFileDevice::FileModificationTime));
    file.close();
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("e.txt")), md5(edit), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), edit);
}

// A backup script rotates its log as soon as the engine has written it
// (the log moves to the next name, a new log takes its place): the report
// of the engine's write, still on its way through the intake, must not send
// the new log up before the rename has moved the old content away.
void TestRemoteChanges::namesRotatedRightAfterADownloadKeepEachContent()
{
    // The intake's hold at real speed, so that the rotation comes in while
    // the report of the engine's write is held.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    // An empty file is made here by the engine itself, not renamed from a
    // download: its report is a plain write.
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("app.log"), QByteArray()));
    const QString log = m_folder->path(QStringLiteral("app.log"));
    const QString rotated = m_folder->path(QStringLiteral("app.log.1"));
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(log).isFile(); }, 60000));
    QVERIFY(QFile::rename(log, rotated));
    const QByteArray fresh = content(1000, 33);
    QVERIFY(writeFile(log, fresh));

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("app.log")), md5(fresh), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("app.log.1")), md5(QByteArray()), 60000);
    QVERIFY(waitIdle());
    QTest::qWait(2000); // the watcher's last reports pass too
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("app.log.1")), md5(QByteArray()));
    QCOMPARE(serviceMd5(QStringLiteral("app.log")), md5(fresh));
    QCOMPARE(readFile(rotated), QByteArray());
    QCOMPARE(readFile(log), fresh);
    QCOMPARE(row(rotated).checksum(), md5(QByteArray()));
}

void TestRemoteChanges::deleteRightAfterADownloadReplacedTheFileGoesUp_data()
{
    QTest::addColumn<bool>("editedMeanwhile");
    QTest::newRow("synced file replaced") << false;
    QTest::newRow("local edit kept, the phone's beside it") << true;
}

void TestRemoteChanges::deleteRightAfterADownloadReplacedTheFileGoesUp()
{
    QFETCH(bool, editedMeanwhile);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("r.txt"), "as synced"));
    const QString local = m_folder->path(QStringLiteral("r.txt"));
    const QString kept = m_folder->path(QStringLiteral("r(Conflicted).txt"));
    const QByteArray edit("edited by the user meanwhile");
    if (editedMeanwhile) {
        m_intercept = [&](const SyncManagerMessage::SyncFile &) {
            writeFile(local, edit);
            return false;
        };
    }
    // The download puts the old version in the Trash and the new one in its
    // place (or, over an edit, the edit stays and the phone's revision comes
    // down beside it); the user deletes the file at the name as soon as
    // that is settled.
    const QByteArray phone("the phone's revision");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("r.txt"), phone));
    if (editedMeanwhile) {
        QVERIFY(QTest::qWaitFor([&] { return readFile(kept) == phone; }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return serviceMd5(QStringLiteral("r.txt")) == md5(edit); }, 60000));
        // Deleted once its upload is done: a delete that named the older
        // version would be refused, and the edit come back.
        QVERIFY(waitIdle());
    } else {
        QVERIFY(QTest::qWaitFor([&] { return readFile(local) == phone; }, 60000));
    }
    m_intercept = nullptr;
    QVERIFY(QFile::remove(local));
    QTRY_VERIFY_WITH_TIMEOUT(serviceMd5(QStringLiteral("r.txt")).isEmpty(), 30000);
    QVERIFY(waitIdle());
    QVERIFY(!QFileInfo::exists(local));
    if (editedMeanwhile) {
        QCOMPARE(readFile(kept), phone);
        QCOMPARE(serviceMd5(QStringLiteral("r(Conflicted).txt")), md5(phone));
    }
}

void TestRemoteChanges::emptyFileIsMadeWithoutTransfer()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("empty.txt"), QByteArray()));
    const QString local = m_folder->path(QStringLiteral("empty.txt"));
    QVERIFY(QFileInfo(local).isFile());
    QCOMPARE(QFileInfo(local).size(), 0);
    QVERIFY(m_handedOut.isEmpty());
    QCOMPARE(row(local).state(), int(YSyncFile::UpdatedFileState));
}

// A file the service announces while a download runs goes out beside it at
// once, instead of waiting for every file of that download; but never past
// a change of the service's that waits before it: the deletion or move of
// its folder (which must not take or carry the new file along), or the
// deletion of the file itself (which must not remove the new version).
void TestRemoteChanges::newFileJoinsTheRunningDownloadUnlessAChangeWaitsBeforeIt_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("opPath");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("newFile");
    QTest::newRow("nothing between: joins") << QString() << QString() << QString() << QStringLiteral("Old/second.txt");
    QTest::newRow("folder deletion between: waits")
        << QStringLiteral("rm") << QStringLiteral("Old") << QString() << QStringLiteral("Old/second.txt");
    QTest::newRow("folder move between: waits")
        << QStringLiteral("mv") << QStringLiteral("Old") << QStringLiteral("Moved") << QStringLiteral("Old/second.txt");
    QTest::newRow("file deletion between: waits")
        << QStringLiteral("rm") << QStringLiteral("Old/kept.txt") << QString() << QStringLiteral("Old/kept.txt");
}

void TestRemoteChanges::newFileJoinsTheRunningDownloadUnlessAChangeWaitsBeforeIt()
{
    QFETCH(QString, op);
    QFETCH(QString, opPath);
    QFETCH(QString, target);
    QFETCH(QString, newFile);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Old/kept.txt"), "in step"));
    // The folder made for it reaches the watcher late on a busy machine;
    // its change must not wait in the queue when the test looks at it.
    QVERIFY(SyncQuiet().wait(m_manager.get()));
    m_handedOut.clear();
    // The first download's transfer is held until the test lets it go.
    const QString first = m_folder->path(QStringLiteral("first.txt"));
    QList<SyncManagerMessage::SyncFile> held;
    m_intercept = [&](const SyncManagerMessage::SyncFile &f) {
        if (!f.localPath.startsWith(first))
            return false;
        held << f;
        return true;
    };
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("first.txt"), "first"));
    QTRY_COMPARE_WITH_TIMEOUT(held.size(), 1, 60000);
    const bool between = !op.isEmpty();
    if (between)
        QVERIFY(asPhone(op, opPath, QByteArray(), target));
    const QString second = m_folder->path(newFile);
    QVERIFY(asPhone(QStringLiteral("put"), newFile, "second"));
    const auto queue = m_manager->queue();
    const auto waitingDownloadOfSecond = [&] {
        for (int i = 0; i < queue->waiting().size(); ++i) {
            YAbstractEvent *event = queue->waiting().at(i);
            if (event->type() == DownloadEventType && static_cast<YDownloadEvent *>(event)->containsPath(second))
                return i;
        }
        return -1;
    };
    if (between) {
        // Announced, and waiting behind the change of the service's that
        // came before it, while the first download still runs.
        QTRY_VERIFY_WITH_TIMEOUT(waitingDownloadOfSecond() >= 0 || queue->currentContainsPath(second), 60000);
        QVERIFY(!queue->currentContainsPath(second));
        const int at = waitingDownloadOfSecond();
        QVERIFY(at >= 0);
        const QString changed = RemoteRoot + QLatin1Char('/') + opPath;
        const auto changesIt = [&](YAbstractEvent *event) {
            if (event->type() == DeletePathEventType)
                return static_cast<YDeletePathEvent *>(event)->path() == changed;
            if (event->type() == MoveEventType && !event->isLocal())
                return static_cast<YRemoteMoveEvent *>(event)->remoteSource() == changed;
            return false;
        };
        QVERIFY(std::any_of(queue->waiting().cbegin(), queue->waiting().cbegin() + at, changesIt));
        QVERIFY(!m_handedOut.contains(second + QStringLiteral(".yelvoclouddownload")));
        QVERIFY(held.size() == 1 && !QFileInfo::exists(first));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(second), 60000);
        QCOMPARE(readFile(second), QByteArray("second"));
        QVERIFY(queue->isProcessing());
        QVERIFY(!QFileInfo::exists(first));
    }
    m_intercept = nullptr;
    for (const SyncManagerMessage::SyncFile &f : qAsConst(held))
        m_downloads->download_please(toDownloadFile(f));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(first), QByteArray("first"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(second), QByteArray("second"), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(row(first).state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(row(second).state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(row(second).checksum(), md5(QByteArray("second")));
    QCOMPARE(readFile(second), QByteArray("second"));
    QCOMPARE(serviceMd5(newFile), md5(QByteArray("second")));
    // The folder's deletion took what it held when it was made, not the
    // file added after it; its move carried that along, not the new file.
    const QString kept = m_folder->path(QStringLiteral("Old/kept.txt"));
    if (op.isEmpty())
        QCOMPARE(readFile(kept), QByteArray("in step"));
    else if (op == QLatin1String("mv"))
        QCOMPARE(readFile(m_folder->path(QStringLiteral("Moved/kept.txt"))), QByteArray("in step"));
    if (opPath == QLatin1String("Old"))
        QVERIFY(!QFileInfo::exists(kept));
}

void TestRemoteChanges::remoteDeleteGoesToTheTrash()
{
    QVERIFY(start());
    const QByteArray content("gone soon");
    QVERIFY(arrives(QStringLiteral("Old/x.txt"), content));
    const QString local = m_folder->path(QStringLiteral("Old/x.txt"));
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Old/x.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(local), 60000);
    QVERIFY(waitIdle());
    QVERIFY(trashedContents(QStringLiteral("x.txt")).contains(content));
    QVERIFY(!row(local).isValid());

    // A whole folder goes too, with the unfinished file of a download a
    // stopped client left in it; the sync root never goes.
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Old/y.txt.yelvoclouddownload")), "half"));
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Old")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_folder->path(QStringLiteral("Old"))), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!m_manager->context()->folderCache()->contains(m_folder->path(QStringLiteral("Old"))));
    QVERIFY(QFileInfo(m_folder->root).isDir());
}

// A deletion reported here for a path the engine never knew sends nothing:
// no mark of it is left waiting for an echo, so another device's later
// deletion of a file at that path still reaches this disk.
void TestRemoteChanges::remoteDeleteAfterALocalDeleteThatSentNothingComesDown()
{
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("late.txt"));
    m_manager->local_filesystem_event(make_event(Event::Deleted, local, false));
    QVERIFY(waitIdle());
    QVERIFY(arrives(QStringLiteral("late.txt"), "comes later"));
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("late.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(local), 60000);
    QVERIFY(waitIdle());
    QVERIFY(trashedContents(QStringLiteral("late.txt")).contains("comes later"));
}

void TestRemoteChanges::remoteDeleteOfAFolderWhoseEchoWaitsIsNotUndone()
{
    QVERIFY(start());
    // Two downloads are held in turn: the folder is made right after the
    // first, and the report of that creation then waits behind the second,
    // as does the phone's deletion of the folder after it.
    const HeldDownload first(QStringLiteral("first.bin"));
    const HeldDownload second(QStringLiteral("second.bin"));
    const auto downloading = [this] { return qobject_cast<YDownloadEvent *>(m_manager->queue()->current()) != nullptr; };
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("first.bin"), QByteArray(5000, 'a')));
    QTRY_VERIFY_WITH_TIMEOUT(downloading(), 60000);
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Made")));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("second.bin"), QByteArray(5000, 'b')));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->queue()->waitingCount(), 2, 60000);
    QVERIFY(first.release());
    const QString made = m_folder->path(QStringLiteral("Made"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(made).isDir() && downloading() && m_manager->queue()->waitingCount() == 1, 60000);
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Made")));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->queue()->waitingCount(), 2, 60000);
    QVERIFY(downloading());
    QVERIFY(second.release());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("second.bin"))), QByteArray(5000, 'b'), 60000);
    QVERIFY(waitIdle());
    // The report of the folder's creation did not make it again on the
    // service: the phone's deletion holds on both sides.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(made), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!serviceHasFolder(QStringLiteral("Made")));
}

void TestRemoteChanges::fileWrittenWhileItsFolderGoesToTheTrashComesBack()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Gone/a.txt"), "as synced"));
    QVERIFY(waitIdle());
    const QString folder = m_folder->path(QStringLiteral("Gone"));
    const QString late = folder + QStringLiteral("/late.txt");
    // The phone deletes the folder; the user writes a file into it after the
    // deletion looked through it for unsynced work, before it goes to the Trash.
    bool listed = false;
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule list;
    list.op = yfs::FaultyFileSystem::OpList;
    list.pathContains = folder;
    list.onReach = [&](const QString &path) { listed |= QDir::cleanPath(path) == folder; };
    faulty->addRule(list);
    yfs::FaultyFileSystem::Rule look;
    look.op = yfs::FaultyFileSystem::OpStat;
    look.pathContains = folder;
    look.onReach = [&](const QString &path) {
        if (listed && QDir::cleanPath(path) == folder && !QFileInfo::exists(late))
            writeFile(late, "written meanwhile");
    };
    faulty->addRule(look);
    FileSystem::ScopedBackend backend(faulty);
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Gone")));
    QTRY_VERIFY_WITH_TIMEOUT(trashedContents(QStringLiteral("a.txt")).contains("as synced"), 60000);
    QVERIFY(listed);
    // The synced file went with the deletion; the late one is back in its
    // place and goes up as the user's new work.
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Gone/late.txt")), md5("written meanwhile"), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(late), QByteArray("written meanwhile"));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/a.txt")));
    QVERIFY(serviceMd5(QStringLiteral("Gone/a.txt")).isEmpty());
}

// The user rewrites a downloaded file with as many bytes, within the second
// the download gave it, right as the folder's deletion looks through the
// folder (before the watcher has told the engine). Its time differs from the
// download's in its milliseconds only: that tells the edit, and the file
// stays and goes up.
void TestRemoteChanges::editInTheSecondOfItsDownloadSurvivesTheFoldersDeletion()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Gone/a.txt"), "as synced"));
    QVERIFY(arrives(QStringLiteral("Gone/b.txt"), "twelve bytes"));
    QVERIFY(waitIdle());
    const QString folder = m_folder->path(QStringLiteral("Gone"));
    const QString edited = folder + QStringLiteral("/b.txt");
    const QDateTime downloaded = QFileInfo(edited).lastModified();
    QCOMPARE(downloaded.toMSecsSinceEpoch() % 1000, 0);
    bool written = false;
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule list;
    list.op = yfs::FaultyFileSystem::OpList;
    list.pathContains = folder;
    list.onReach = [&](const QString &path) {
        if (written || QDir::cleanPath(path) != folder)
            return;
        written = true;
        QFile file(edited);
        if (writeFile(edited, "TWELVE BYTES") && file.open(QIODevice::ReadWrite))
            file.setFileTime(downloaded.addMSecs(500), QFileDevice::FileModificationTime);
    };
    faulty->addRule(list);
    FileSystem::ScopedBackend backend(faulty);
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Gone")));
    QTRY_VERIFY_WITH_TIMEOUT(written, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Gone/b.txt")), md5("TWELVE BYTES"), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(edited), QByteArray("TWELVE BYTES"));
    // The file in step went with the deletion.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/a.txt")));
    QVERIFY(trashedContents(QStringLiteral("a.txt")).contains("as synced"));
    QVERIFY(serviceMd5(QStringLiteral("Gone/a.txt")).isEmpty());
}

void TestRemoteChanges::remoteDeleteEndsTheBlockOfADownloadThatFailedBeforeIt_data()
{
    // Whether another file of the same download is gone from the service by
    // the time it is asked for, which fails the whole event: the queue is
    // then reset to a full check, and the deletion waiting behind it with it.
    QTest::addColumn<bool>("eventFails");
    QTest::newRow("the download event ends") << false;
    QTest::newRow("the download event fails") << true;
}

void TestRemoteChanges::remoteDeleteEndsTheBlockOfADownloadThatFailedBeforeIt()
{
    QFETCH(bool, eventFails);
    // The test's own clock, to pass the retries' back-off at once.
    yclock::ScopedClock clock(20.0);
    QVERIFY(start());
    // A download holds the queue while the phone adds a file and deletes it
    // again; the file's download, which was told first, then fails.
    const HeldDownload first(QStringLiteral("first.bin"));
    yemu::Fault refused = yemu::Fault::withStatus(QStringLiteral("/gone.txt$"), 500);
    refused.method = QStringLiteral("GET");
    refused.times = 1;
    g_emulator->addFault(refused);
    if (eventFails) {
        yemu::Fault missing = yemu::Fault::withStatus(QStringLiteral("/other.txt$"), 404);
        missing.method = QStringLiteral("GET");
        missing.times = 1;
        g_emulator->addFault(missing);
    }
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("first.bin"), QByteArray(5000, 'a')));
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<YDownloadEvent *>(m_manager->queue()->current()), 60000);
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("gone.txt"), "deleted right after"));
    if (eventFails)
        QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("other.txt"), "stays"));
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("gone.txt")));
    // The file joins the running download (or waits behind it); its deletion waits.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->waitingRemoteDeleteOf(RemoteRoot + QStringLiteral("/gone.txt")), 60000);
    QVERIFY(first.release());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("first.bin"))), QByteArray(5000, 'a'), 60000);
    if (eventFails)
        QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("other.txt"))), QByteArray("stays"), 60000);
    QVERIFY(waitIdle());
    // The deletion ended the failed download's block: no retry, once the
    // back-off has passed, brings the deleted file back.
    const QString remote = RemoteRoot + QStringLiteral("/gone.txt");
    QCOMPARE(BlockIndex::blockTypeAt(remote), 0);
    clock.clock().advance(2 * BlockIndex::BackoffUnitMs);
    BlockIndex::instance()->tick();
    QVERIFY(waitIdle());
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("gone.txt"))));
    QCOMPARE(BlockIndex::blockTypeAt(remote), 0);
    QVERIFY(serviceMd5(QStringLiteral("gone.txt")).isEmpty());
}

void TestRemoteChanges::parentDeletedWhileItsNewFolderIsMadeKeepsTheLocalFiles()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Parent/known.txt"), "known to both"));
    QVERIFY(waitIdle());
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.method = QStringLiteral("POST");
    hold.pathPattern = QStringLiteral("/Sync/Parent/New$");
    hold.delayMs = 120000;
    hold.times = 1;
    g_emulator->addFault(hold);
    const QString made = m_folder->path(QStringLiteral("Parent/New"));
    QVERIFY(QDir().mkpath(made));
    // The folder's event has sent its request, which the service holds.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->current()
                                 && m_manager->queue()->current()->type() == LocalFolderAddedEventType,
                             30000);
    QVERIFY(writeFile(made + QStringLiteral("/ours.txt"), "made here"));
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Parent")));
    QTRY_COMPARE_WITH_TIMEOUT((g_emulator->releaseStalled(), serviceMd5(QStringLiteral("Parent/New/ours.txt"))),
                              md5("made here"), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(made + QStringLiteral("/ours.txt")), QByteArray("made here"));
    QCOMPARE(serviceMd5(QStringLiteral("Parent/New/ours.txt")), md5("made here"));
    QVERIFY(serviceMd5(QStringLiteral("Parent/known.txt")).isEmpty());
    bool held = false;
    for (const yemu::LoggedRequest &r : g_emulator->requests())
        held |= r.faults.contains(QStringLiteral("delay")) && r.query.contains(QStringLiteral("mkDir"));
    QVERIFY(held);
}

void TestRemoteChanges::remoteDeleteKeepsWhatIsNotUploaded()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Keep/edited.txt"), "as synced"));
    QVERIFY(arrives(QStringLiteral("Folder/synced.txt"), "as synced"));
    QVERIFY(arrives(QStringLiteral("Folder/Inner/synced too.txt"), "as synced too"));
    QVERIFY(arrives(QStringLiteral("Folder/Kept/also synced.txt"), "also as synced"));
    // The user edits one file and adds another to a folder before the
    // deletions arrive: neither is lost.
    const QString edited = m_folder->path(QStringLiteral("Keep/edited.txt"));
    writeFile(edited, "edited by the user, longer");
    const QString added = m_folder->path(QStringLiteral("Folder/new.txt"));
    writeFile(added, "new here");
    const QString addedInner = m_folder->path(QStringLiteral("Folder/Kept/new too.txt"));
    writeFile(addedInner, "new here too");
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Keep/edited.txt")));
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Folder")));
    // A later change shows that the deletions have been taken in.
    QVERIFY(arrives(QStringLiteral("marker.txt"), "marker"));
    // Seen before the deletion, the edit stays on disk; when the watcher
    // was late and the edit went up first, the service holds it (and the
    // next reconciliation brings it back down).
    QVERIFY(readFile(edited) == "edited by the user, longer"
            || serviceMd5(QStringLiteral("Keep/edited.txt")) == md5("edited by the user, longer"));
    QCOMPARE(readFile(added), QByteArray("new here"));
    QCOMPARE(readFile(addedInner), QByteArray("new here too"));
    // What was in step with the service follows its delete to the Trash,
    // and so do the synced folders it leaves empty; the user's new files go
    // up into the folder again.
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/synced.txt"))));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/Kept/also synced.txt"))));
    // (A folder the engine has not taken in yet is the user's: it goes up.)
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/Inner")))
                                 || serviceHasFolder(QStringLiteral("Folder/Inner")),
                             60000);
    QVERIFY(trashedContents(QStringLiteral("synced too.txt")).contains("as synced too"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/new.txt")), md5("new here"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/Kept/new too.txt")), md5("new here too"), 60000);
    QVERIFY(serviceMd5(QStringLiteral("Folder/synced.txt")).isEmpty());
}

void TestRemoteChanges::remoteDeleteKeepsANewFileWhoseNameIsRepaired()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Folder/synced.txt"), "as synced"));
    QVERIFY(waitIdle());
    // A new file whose name is not in Unicode form C waits for its repair
    // while the folder's delete comes in.
    const QString decomposed = QString::fromUtf8("Cafe\xcc\x81.txt");
    const QString composed = decomposed.normalized(QString::NormalizationForm_C);
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Folder/") + decomposed), "new here"));
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Folder")));
    // It goes up under its repaired name, into the folder made again.
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/") + composed), md5("new here"), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Folder/") + composed)), QByteArray("new here"));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/") + decomposed)));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/synced.txt"))));
    QVERIFY(serviceMd5(QStringLiteral("Folder/synced.txt")).isEmpty());
}

void TestRemoteChanges::remoteDeleteOlderThanOurUploadsThereKeepsThem()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Folder/synced.txt"), "as synced"));
    QVERIFY(arrives(QStringLiteral("Folder/edited.txt"), "as synced too"));
    QVERIFY(waitIdle());
    // A full check runs with its listing held back, so that the phone's
    // deletion of the folder waits behind it.
    const int waiting = holdFullCheck();
    QVERIFY(waiting >= 0);
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Folder")));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->waitingCount() > waiting, 30000);
    // Meanwhile the user adds a file to the folder and edits another: the
    // check uploads both, which puts the folder back on the service.
    const QString added = m_folder->path(QStringLiteral("Folder/new.txt"));
    writeFile(added, "new here");
    const QString edited = m_folder->path(QStringLiteral("Folder/edited.txt"));
    writeFile(edited, "edited by the user, longer");
    g_emulator->releaseStalled();
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/new.txt")), md5("new here"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/edited.txt")), md5("edited by the user, longer"), 60000);
    QVERIFY(waitIdle());
    // The deletion, older than these uploads, takes neither from the disk;
    // what it deleted on the service and nobody changed since goes.
    QCOMPARE(readFile(added), QByteArray("new here"));
    QCOMPARE(readFile(edited), QByteArray("edited by the user, longer"));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/synced.txt"))), 60000);
    QVERIFY(trashedContents(QStringLiteral("synced.txt")).contains("as synced"));
    QVERIFY(serviceMd5(QStringLiteral("Folder/synced.txt")).isEmpty());
    QCOMPARE(serviceMd5(QStringLiteral("Folder/new.txt")), md5("new here"));
}

void TestRemoteChanges::changeToldBeforeTheEchoOfOurUploadThereKeepsTheUpload_data()
{
    QTest::addColumn<QString>("changed");
    QTest::addColumn<QString>("renamedTo");
    QTest::addColumn<QString>("written");
    QTest::newRow("the folder deleted, a new file written into it") << "Folder" << QString() << "Folder/new.txt";
    QTest::newRow("the file deleted, edited here") << "Folder/known.txt" << QString() << "Folder/known.txt";
    QTest::newRow("the folder renamed, a new file written into it") << "Folder" << "Renamed" << "Folder/new.txt";
}

void TestRemoteChanges::changeToldBeforeTheEchoOfOurUploadThereKeepsTheUpload()
{
    QFETCH(QString, changed);
    QFETCH(QString, renamedTo);
    QFETCH(QString, written);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Folder/known.txt"), "known to both"));
    QVERIFY(arrives(QStringLiteral("Folder/other.txt"), "known to both too"));
    // The pushes are held: the phone's change is on its way while the user
    // writes here, and our upload puts the path back on the service.
    yemu::PushFaults held;
    held.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(held);
    const bool folder = changed == QLatin1String("Folder");
    const bool renamed = !renamedTo.isEmpty();
    QVERIFY(renamed ? asPhone(QStringLiteral("mv"), changed, QByteArray(), renamedTo)
                    : asPhone(QStringLiteral("rm"), changed));
    const QString subtype = renamed ? QStringLiteral("MOVE_DIR") : folder ? QStringLiteral("DELETE_DIR") : QStringLiteral("DELETE");
    YNote::YNotification report =
        phonesFolderReport(subtype, changed, g_emulator->push()->lastEvent(QStringLiteral("alice")), renamedTo);
    const QString local = m_folder->path(written);
    const QByteArray ours("written here after the phone's change");
    QVERIFY(writeFile(local, ours));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(written), md5(ours), 60000);
    QVERIFY(waitIdle());
    const int revisions = serviceRevisionMd5s(written).size();
    // The phone's report comes after the upload has ended, before its echo.
    m_manager->add_remote_event(report);
    yemu::PushFaults released;
    released.eventDelayMs = 1;
    g_emulator->push()->setFaults(released);

    // What went up stays at its place on both sides; what the phone's change
    // took from the folder on the service goes from it here too.
    const QString other = m_folder->path(QStringLiteral("Folder/other.txt"));
    if (folder)
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(other), 60000);
    if (renamed)
        QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(renamedTo + QStringLiteral("/other.txt"))),
                                  QByteArray("known to both too"), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), ours);
    QCOMPARE(serviceMd5(written), md5(ours));
    QCOMPARE(row(local).checksum(), md5(ours));
    QCOMPARE(serviceRevisionMd5s(written).size(), revisions);
    if (renamed) {
        QCOMPARE(readFile(m_folder->path(renamedTo + QStringLiteral("/known.txt"))), QByteArray("known to both"));
        QVERIFY(!QFileInfo::exists(m_folder->path(renamedTo + QStringLiteral("/new.txt"))));
        QVERIFY(serviceMd5(renamedTo + QStringLiteral("/new.txt")).isEmpty());
    } else if (folder) {
        QVERIFY(trashedContents(QStringLiteral("other.txt")).contains("known to both too"));
        QVERIFY(serviceMd5(QStringLiteral("Folder/other.txt")).isEmpty());
    } else {
        QCOMPARE(readFile(other), QByteArray("known to both too"));
    }
    if (folder)
        QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/known.txt"))));
}

void TestRemoteChanges::folderDeletedRightAfterOurUploadIntoItKeepsTheFile_data()
{
    QTest::addColumn<bool>("movedIn");
    QTest::addColumn<QByteArray>("editAfterUpload");
    QTest::addColumn<qint64>("deletedAfterMs");
    QTest::addColumn<bool>("kept");
    QTest::newRow("written, deleted at once") << false << QByteArray() << qint64(0) << true;
    QTest::newRow("written, deleted at once, edited here meanwhile")
        << false << QByteArray("edited here after it went up") << qint64(0) << true;
    QTest::newRow("moved in, deleted at once") << true << QByteArray() << qint64(0) << true;
    QTest::newRow("written, deleted long after") << false << QByteArray() << qint64(60000) << false;
    QTest::newRow("moved in, deleted long after") << true << QByteArray() << qint64(60000) << false;
}

void TestRemoteChanges::folderDeletedRightAfterOurUploadIntoItKeepsTheFile()
{
    QFETCH(bool, movedIn);
    QFETCH(QByteArray, editAfterUpload);
    QFETCH(qint64, deletedAfterMs);
    QFETCH(bool, kept);
    // Real speed, so that the phone's deletion follows our change by moments
    // of the clock the service stamps its changes with.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Folder/known.txt"), "known to both"));
    const QString known = m_folder->path(QStringLiteral("Folder/known.txt"));
    const QString added = m_folder->path(QStringLiteral("Folder/new.txt"));
    const QByteArray first = movedIn ? QByteArray("known elsewhere") : QByteArray("new here");
    if (movedIn) {
        QVERIFY(arrives(QStringLiteral("Elsewhere/new.txt"), first));
        QVERIFY(QFile::rename(m_folder->path(QStringLiteral("Elsewhere/new.txt")), added));
    } else {
        writeFile(added, first);
    }
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/new.txt")), md5(first), 60000);
    if (!editAfterUpload.isEmpty())
        writeFile(added, editAfterUpload);
    realSpeed.clock().advance(deletedAfterMs);
    // The phone deletes the folder as it knew it, without the new file.
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Folder")));
    const QByteArray last = editAfterUpload.isEmpty() ? first : editAfterUpload;
    if (kept) {
        // The phone cannot have had the file there: it stays here and goes
        // up into the folder again; what the phone knew goes.
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/new.txt")), md5(last), 60000);
        QVERIFY(waitIdle());
        QCOMPARE(readFile(added), last);
        QCOMPARE(row(added).checksum(), md5(last));
        QVERIFY(!QFileInfo::exists(known));
        QVERIFY(serviceMd5(QStringLiteral("Folder/known.txt")).isEmpty());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder"))), 60000);
        QVERIFY(waitIdle());
        QVERIFY(trashedContents(QStringLiteral("new.txt")).contains(last));
        QVERIFY(serviceMd5(QStringLiteral("Folder/new.txt")).isEmpty());
        QVERIFY(!serviceHasFolder(QStringLiteral("Folder")));
    }
}

// The rows of a file that went up just before its folder's deletion: left
// as it went up, or edited here meanwhile.
static void uploadedJustBeforeRows()
{
    QTest::addColumn<QByteArray>("editAfterUpload");
    QTest::newRow("in step") << QByteArray();
    QTest::newRow("edited here meanwhile") << QByteArray("edited here after it went up");
}

void TestRemoteChanges::folderDeletedRightAfterOurUploadIntoItWhileAnotherGoesUpKeepsTheFile_data()
{
    uploadedJustBeforeRows();
}

void TestRemoteChanges::folderDeletedRightAfterOurUploadIntoItWhileAnotherGoesUpKeepsTheFile()
{
    QFETCH(QByteArray, editAfterUpload);
    // Real speed, so that the phone's deletion follows our upload by moments
    // of the clock the service stamps its changes with.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Folder/known.txt"), "known to both"));
    // Two new files go up together; the upload that starts first is slow,
    // so the other is on the service well before it.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.method = QStringLiteral("POST");
    slow.pathPattern = QStringLiteral("^/files/v1/upload/");
    slow.delayMs = 2000;
    slow.times = 1;
    g_emulator->addFault(slow);
    const QStringList names{QStringLiteral("Folder/one.txt"), QStringLiteral("Folder/two.txt")};
    // Contents of their own in every row, so that each really goes up.
    const auto content = [](const QString &name) { return (name + QLatin1String(QTest::currentDataTag())).toUtf8(); };
    for (const QString &name : names)
        QVERIFY(writeFile(m_folder->path(name), content(name)));
    QString first;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QString &name : names) {
                if (serviceMd5(name) == md5(content(name)))
                    first = name;
            }
            return !first.isEmpty();
        }(),
        60000);
    const QString second = names.at(1 - names.indexOf(first));
    // The phone deletes the folder as it knew it, without the file that has
    // just gone up; the deletion waits here for the other file's upload,
    // which puts the folder on the service again.
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Folder")));
    QVERIFY2(serviceMd5(second).isEmpty(), "the second upload ended before the deletion");
    if (!editAfterUpload.isEmpty())
        QVERIFY(writeFile(m_folder->path(first), editAfterUpload));
    const QByteArray last = editAfterUpload.isEmpty() ? content(first) : editAfterUpload;

    // The phone cannot have had the first file: it stays here and goes up
    // into the folder again, beside the second; what the phone knew goes.
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(second), md5(content(second)), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(first), md5(last), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(first)), last);
    QCOMPARE(readFile(m_folder->path(second)), content(second));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/known.txt"))));
    QVERIFY(serviceMd5(QStringLiteral("Folder/known.txt")).isEmpty());
}

void TestRemoteChanges::folderDeletionToldLateRightAfterOurUploadIntoItKeepsTheFile_data()
{
    uploadedJustBeforeRows();
}

void TestRemoteChanges::folderDeletionToldLateRightAfterOurUploadIntoItKeepsTheFile()
{
    QFETCH(QByteArray, editAfterUpload);
    // Real speed, so that the phone's deletion follows our upload by moments
    // of the clock the service stamps its changes with.
    yclock::ScopedClock realSpeed(1.0);
    const QByteArray first = QByteArray("new here, ") + QTest::currentDataTag();
    YNote::YNotification echo, deletion;
    QVERIFY(ourUploadThenPhonesFolderDeletion(first, &echo, &deletion));
    const QString added = m_folder->path(QStringLiteral("Folder/new.txt"));
    // The phone then makes another folder.
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("After")));
    YNote::YNotification newer = phonesFolderReport(QStringLiteral("CREATE_DIR"), QStringLiteral("After"),
                                                    g_emulator->push()->lastEvent(QStringLiteral("alice")));
    if (!editAfterUpload.isEmpty())
        QVERIFY(writeFile(added, editAfterUpload));
    // The echo of our upload comes; the phone's later change overtakes its
    // deletion of the folder.
    m_manager->add_remote_event(echo);
    m_manager->add_remote_event(newer);
    m_manager->add_remote_event(deletion);
    yemu::PushFaults released;
    released.eventDelayMs = 1;
    g_emulator->push()->setFaults(released);

    // The phone cannot have had the file there: it stays here and goes up
    // into the folder again; what the phone knew goes.
    const QByteArray last = editAfterUpload.isEmpty() ? first : editAfterUpload;
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_folder->path(QStringLiteral("After"))).isDir(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/new.txt")), md5(last), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(added), last);
    QCOMPARE(row(added).checksum(), md5(last));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/known.txt"))));
    QVERIFY(serviceMd5(QStringLiteral("Folder/known.txt")).isEmpty());
}

void TestRemoteChanges::folderDeletionToldJustBeforeAStopKeepsTheFileUploadedRightBeforeIt_data()
{
    uploadedJustBeforeRows();
}

void TestRemoteChanges::folderDeletionToldJustBeforeAStopKeepsTheFileUploadedRightBeforeIt()
{
    QFETCH(QByteArray, editAfterUpload);
    // Real speed, so that the phone's deletion follows our upload by moments
    // of the clock the service stamps its changes with.
    yclock::ScopedClock realSpeed(1.0);
    const QByteArray first = QByteArray("new here, ") + QTest::currentDataTag();
    YNote::YNotification echo, deletion;
    QVERIFY(ourUploadThenPhonesFolderDeletion(first, &echo, &deletion));
    const QString added = m_folder->path(QStringLiteral("Folder/new.txt"));
    // Both reports come while a full check holds the queue, and the client
    // stops (as when it is killed) before the deletion has run.
    QVERIFY(holdFullCheck() >= 0);
    m_manager->add_remote_event(echo);
    m_manager->add_remote_event(deletion);
    g_emulator->releaseStalled();
    QVERIFY(stopWired(m_manager, m_downloads));
    g_emulator->push()->setFaults(yemu::PushFaults());
    g_emulator->push()->dropConnections();
    if (!editAfterUpload.isEmpty())
        QVERIFY(writeFile(added, editAfterUpload));

    // The full check of the next start finds the file gone there: the phone
    // cannot have had it, so it stays and goes up again; what the phone
    // knew goes.
    QVERIFY(start(true));
    const QByteArray last = editAfterUpload.isEmpty() ? first : editAfterUpload;
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Folder/new.txt")), md5(last), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(added), last);
    QCOMPARE(row(added).checksum(), md5(last));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Folder/known.txt"))));
    QVERIFY(serviceMd5(QStringLiteral("Folder/known.txt")).isEmpty());
}

void TestRemoteChanges::sizeOtherThanReportedFailsTheDownloadUntilItsRetry()
{
    QVERIFY(start());
    yemu::PushFaults held;
    held.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(held);
    // The report of the phone's file names the right checksum and a size
    // five bytes larger than the content the service sends for it.
    const QByteArray phone("the phone's file, whole and right");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("sized.txt"), phone));
    const QJsonObject event{
        {QStringLiteral("T"), QStringLiteral("PATH")},
        {QStringLiteral("ST"), QStringLiteral("NEW_UPLOAD")},
        {QStringLiteral("TS"), QString::number(QDateTime::currentMSecsSinceEpoch())},
        {QStringLiteral("U"), QStringLiteral("alice")},
        {QStringLiteral("A"), QStringLiteral("alice")},
        {QStringLiteral("uuid"), g_emulator->push()->lastEvent(QStringLiteral("alice")).toString(QUuid::WithoutBraces)},
        {QStringLiteral("D"), QJsonObject{{QStringLiteral("FROM"), RemoteRoot + QStringLiteral("/sized.txt")},
                                          {QStringLiteral("md5"), md5(phone)},
                                          {QStringLiteral("size"), QString::number(phone.size() + 5)},
                                          {QStringLiteral("revision"), QStringLiteral("1")},
                                          {QStringLiteral("actorDevice"), QStringLiteral("Phone")}}}};
    YNote::YNotification report(QJsonDocument(QJsonObject{{QStringLiteral("EVENT"), event}}).toJson());
    const QString local = m_folder->path(QStringLiteral("sized.txt"));
    const QString remote = RemoteRoot + QStringLiteral("/sized.txt");
    m_manager->add_remote_event(report);
    // A failed download: nothing at the path, the file blocked.
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(remote), int(Block::BlockedDownload), 60000);
    QVERIFY(!QFileInfo::exists(local));
    // Its retry asks the service for the file's record and brings it down.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(local) == phone, int(yclock::realMs(BlockIndex::TickIntervalMs)) * 3 + 60000);
    QVERIFY(waitIdle());
    QCOMPARE(BlockIndex::blockTypeAt(remote), 0);
}

void TestRemoteChanges::newerVersionAnnouncedWhileItsDownloadWaitsComesDown()
{
    QVERIFY(start());
    // A full check runs with its listing held back: the phone's changes wait
    // behind it.
    const int waiting = holdFullCheck();
    QVERIFY(waiting >= 0);
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("v.txt"), "first version"));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("v.txt"), "second version, newer and longer"));
    // A folder's own event after them shows that both have been taken in.
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Marker")));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->waitingCount() >= waiting + 2, 30000);
    g_emulator->releaseStalled();
    const QString local = m_folder->path(QStringLiteral("v.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(local), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), QByteArray("second version, newer and longer"));
    QCOMPARE(row(local).checksum(), md5("second version, newer and longer"));
}

void TestRemoteChanges::versionWaitingForDownloadDoesNotReplaceTheConflictsUpload()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("notes.md"), "as synced"));
    // A full check runs with its listing held back; the phone's new version
    // comes meanwhile, so that its download waits behind the check, which
    // lists it.
    yemu::Fault delay;
    delay.kind = yemu::Fault::Delay;
    delay.method = QStringLiteral("GET");
    delay.pathPattern = QStringLiteral("^/yfs/alice/Yelvo/Sync$");
    delay.delayMs = 120000;
    delay.times = 1;
    g_emulator->addFault(delay);
    m_manager->leaveForNextRound();
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->isConfirming(), 30000);
    const int waiting = m_manager->queue()->waitingCount();
    const QByteArray phone("the phone's version"), ours("written here meanwhile, longer than the phone's");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("notes.md"), phone));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->waitingCount() > waiting, 30000);
    // The user edits the file here meanwhile: the check finds both changes,
    // keeps the phone's under the conflict name and uploads ours.
    const QString local = m_folder->path(QStringLiteral("notes.md"));
    QVERIFY(writeFile(local, ours));
    // Released until the service holds the listing no more: a release before
    // the held request reached the service would leave it held.
    QTRY_COMPARE_WITH_TIMEOUT((g_emulator->releaseStalled(), serviceMd5(QStringLiteral("notes(Conflicted).md"))),
                              md5(phone), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("notes.md")), md5(ours), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("notes(Conflicted).md"))), phone, 60000);
    QVERIFY(waitIdle());
    // The phone's version announced before our upload stays the conflict
    // copy: it does not come down over ours, which the service holds.
    QCOMPARE(readFile(local), ours);
    QCOMPARE(row(local).checksum(), md5(ours));
    QCOMPARE(serviceMd5(QStringLiteral("notes.md")), md5(ours));
}

void TestRemoteChanges::versionToldLateDoesNotReplaceTheConflictsUpload()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("late.md"), "as synced"));
    // The service's reports come seconds late: the phone's new version is
    // told only after the user's edit here went up beside it.
    yemu::PushFaults late;
    late.eventDelayMs = 6000;
    g_emulator->push()->setFaults(late);
    const QByteArray phone("the phone's version"), ours("written here meanwhile, longer than the phone's");
    SyncQuiet quiet;
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("late.md"), phone));
    const QString local = m_folder->path(QStringLiteral("late.md"));
    QVERIFY(writeFile(local, ours));
    // The upload names the version it replaces: refused, and the conflict
    // keeps the phone's under the conflict name and puts ours at the path.
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("late(Conflicted).md")), md5(phone), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("late.md")), md5(ours), 60000);
    // The reports held back come, the phone's first.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("late(Conflicted).md"))), phone, 60000);
    // Every report held back has come and been taken in.
    QVERIFY(quiet.wait(m_manager.get()));
    QCOMPARE(readFile(local), ours);
    QCOMPARE(row(local).checksum(), md5(ours));
    QCOMPARE(serviceMd5(QStringLiteral("late.md")), md5(ours));
}

void TestRemoteChanges::localDeleteLosesToANewerVersionFromAnotherDevice_data()
{
    QTest::addColumn<bool>("wholeFolder");
    QTest::newRow("the file") << false;
    // Moved out of the sync folder: the folder goes as a whole, with no
    // report of the files in it.
    QTest::newRow("its folder") << true;
}

void TestRemoteChanges::localDeleteLosesToANewerVersionFromAnotherDevice()
{
    QFETCH(bool, wholeFolder);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Shared/notes.txt"), "first version"));
    QVERIFY(arrives(QStringLiteral("Shared/other.txt"), "unchanged"));
    const QString local = m_folder->path(QStringLiteral("Shared/notes.txt"));

    // The phone writes a newer version whose news does not reach this
    // client, and the user deletes the file (or its folder) here meanwhile.
    yemu::PushFaults late;
    late.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(late);
    g_emulator->clearRequests();
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Shared/notes.txt"), "newer version"));
    if (wholeFolder)
        QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Shared")), m_folder->dir.filePath(QStringLiteral("Out"))));
    else
        QVERIFY(QFile::remove(local));

    // The delete names the content it saw (for a folder, what the service
    // holds below it is compared with what was synced first), the service
    // keeps the newer version, and that comes down in place of the deleted
    // one.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(local), QByteArray("newer version"), 180000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("Shared/notes.txt")), md5("newer version"));
    QCOMPARE(row(local).checksum(), md5("newer version"));
    bool refused = false;
    for (const auto &r : g_emulator->requests()) {
        if (wholeFolder)
            refused |= r.query.contains(QLatin1String("dlDir"));
        else
            refused |= r.query.contains(QLatin1String("dl=true")) && r.query.contains(md5("first version"))
                       && r.status == 409;
    }
    QCOMPARE(refused, !wholeFolder);
    // The folder's other file, in step when the user deleted the folder, goes
    // on the service too once the folder is back.
    if (wholeFolder) {
        QTRY_VERIFY_WITH_TIMEOUT(serviceMd5(QStringLiteral("Shared/other.txt")).isEmpty(), 60000);
        QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Shared/other.txt"))));
    }

    // Deleted once more, now in step, it goes.
    QVERIFY(QFile::remove(local));
    QTRY_VERIFY_WITH_TIMEOUT(serviceMd5(QStringLiteral("Shared/notes.txt")).isEmpty(), 60000);
    QVERIFY(waitIdle());
}

// The user deletes a synced folder here; the phone writes a file into it
// after this client looked at the folder on the service, before the
// service took the folder's deletion (which deletes what is in it then).
void TestRemoteChanges::fileThePhoneWritesIntoAFolderWhileItsDeletionGoesUpIsKept()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Gone/a.txt"), "as synced"));
    QVERIFY(waitIdle());
    yemu::PushFaults late;
    late.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(late);
    // The folder's deletion waits at the service until the phone has written.
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.method = QStringLiteral("POST");
    hold.pathPattern = QStringLiteral("/Sync/Gone$");
    hold.delayMs = 120000;
    hold.times = 1;
    g_emulator->addFault(hold);
    g_emulator->clearRequests();
    QVERIFY(QDir(m_folder->path(QStringLiteral("Gone"))).removeRecursively());
    auto looked = [] {
        for (const auto &r : g_emulator->requests()) {
            if (r.method == QLatin1String("GET") && r.path.endsWith(QLatin1String("/Sync/Gone"))
                && r.query.contains(QLatin1String("mode=list")))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(looked(), 60000);
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Gone/late.txt"), "written meanwhile"));
    auto deleted = [] {
        g_emulator->releaseStalled();
        for (const auto &r : g_emulator->requests()) {
            if (r.query.contains(QLatin1String("dlDir=true")))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(deleted(), 60000);

    // The phone's file stays on the service and comes down here; what the
    // user deleted stays deleted.
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Gone/late.txt")), md5("written meanwhile"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Gone/late.txt"))),
                              QByteArray("written meanwhile"), 60000);
    QVERIFY(waitIdle());
    QVERIFY(serviceMd5(QStringLiteral("Gone/a.txt")).isEmpty());
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Gone/a.txt"))));
    QCOMPARE(row(m_folder->path(QStringLiteral("Gone/late.txt"))).state(), int(YSyncFile::UpdatedFileState));
}

void TestRemoteChanges::localDeleteSparesAVersionThatHasNotComeDown()
{
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("Kept/report.txt"));
    QVERIFY(phonesVersionCannotComeDown("the phone's newer version"));

    // The user deletes the older version here: the phone's, never seen, stays.
    QVERIFY(QFile::remove(local));
    QTest::qWait(1500); // the watcher's report of the delete passes
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("Kept/report.txt")), md5("the phone's newer version"));
    // And it comes down once the service answers.
    g_emulator->clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(readFile(local), QByteArray("the phone's newer version"), 180000);
    QVERIFY(waitIdle());
}

void TestRemoteChanges::localDeleteOfWhatIsGoneOnTheServiceLetsGoOfIt()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Gone/a.txt"), "as synced"));
    const QString folder = m_folder->path(QStringLiteral("Gone"));
    // The phone renames the folder and its news does not reach this client;
    // the user deletes it here.
    yemu::PushFaults late;
    late.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(late);
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Gone"), QByteArray(), QStringLiteral("Away")));
    g_emulator->clearRequests();
    QVERIFY(QDir(folder).removeRecursively());
    // The service answers that it has no such folder: the delete holds, and
    // the store lets go of the folder once, for good.
    const auto cache = m_manager->context()->folderCache();
    QTRY_VERIFY_WITH_TIMEOUT(!cache->contains(folder), 60000);
    QVERIFY(waitIdle());
    QTest::qWait(1500);
    QVERIFY(waitIdle());
    QVERIFY(!cache->contains(folder));
    QVERIFY(!row(m_folder->path(QStringLiteral("Gone/a.txt"))).isValid());
    int deletes = 0;
    for (const auto &r : g_emulator->requests())
        deletes += r.query.contains(QLatin1String("dlDir=true")) ? 1 : 0;
    QCOMPARE(deletes, 1);
    QCOMPARE(serviceMd5(QStringLiteral("Away/a.txt")), md5("as synced"));
}

void TestRemoteChanges::localRenameLeavesAVersionThatHasNotComeDownAtItsName()
{
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("Kept/report.txt"));
    const QByteArray phone("the phone's newer version");
    QVERIFY(phonesVersionCannotComeDown(phone));

    // The user edits the older version here, then renames it: ours goes up
    // under the new name, and the phone's, never seen, stays at the old one.
    const QByteArray ours("edited here without the phone's version");
    QVERIFY(writeFile(local, ours));
    QTest::qWait(1500); // the watcher's report of the edit passes
    QVERIFY(waitIdle());
    QVERIFY(QFile::rename(local, m_folder->path(QStringLiteral("Kept/renamed.txt"))));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Kept/renamed.txt")), md5(ours), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("Kept/report.txt")), md5(phone));
    // And the phone's comes down at its name once the service answers.
    g_emulator->clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(readFile(local), phone, 180000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("Kept/report.txt")), md5(phone));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Kept/renamed.txt"))), ours);
}

void TestRemoteChanges::remoteRenameOfAFileWhoseNewerVersionCannotComeDownKeepsThatVersion_data()
{
    QTest::addColumn<bool>("edited");
    QTest::newRow("left as it was") << false;
    QTest::newRow("edited here after the rename") << true;
}

void TestRemoteChanges::remoteRenameOfAFileWhoseNewerVersionCannotComeDownKeepsThatVersion()
{
    QFETCH(bool, edited);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Kept/report.txt"), "as synced"));
    const QString old = m_folder->path(QStringLiteral("Kept/report.txt"));
    const QString renamed = m_folder->path(QStringLiteral("Kept/renamed.txt"));
    // The phone's newer version never comes down whole, while the service
    // still answers what it holds there: the block's retries fail after
    // asking for the file's record.
    yemu::Fault garbled;
    garbled.kind = yemu::Fault::WrongMd5;
    garbled.method = QStringLiteral("GET");
    garbled.pathPattern = QStringLiteral("^/yfs/.*report\\.txt$");
    g_emulator->addFault(garbled);
    const QByteArray phone("the phone's newer version");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Kept/report.txt"), phone));
    const QString remote = RemoteRoot + QStringLiteral("/Kept/report.txt");
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(remote), int(Block::BlockedDownload), 60000);
    g_emulator->clearRequests();
    const auto recordAsked = [] {
        for (const auto &r : g_emulator->requests()) {
            if (r.method == QLatin1String("GET") && r.path.endsWith(QLatin1String("/Kept/report.txt"))
                && !r.query.contains(QLatin1String("mode=bin")) && r.status == 200)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(recordAsked(), int(yclock::realMs(BlockIndex::TickIntervalMs)) * 3 + 60000);

    // The phone renames it: the copy here follows, still the older version.
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Kept/report.txt"), QByteArray(), QStringLiteral("Kept/renamed.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(renamed) && !QFileInfo::exists(old), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(renamed), QByteArray("as synced"));
    const QByteArray ours("edited here after the rename, longer than the phone's");
    if (edited) {
        QVERIFY(writeFile(renamed, ours));
        QTest::qWait(1500); // the watcher's report of the edit passes
        QVERIFY(waitIdle());
    }

    // Once the service answers, the next full check brings the phone's
    // version down; an edit made here meanwhile keeps the path, and the
    // phone's version stays beside it under the conflict name.
    g_emulator->clearFaults();
    m_manager->leaveForNextRound();
    const QString kept = QStringLiteral("Kept/renamed(Conflicted).txt");
    if (edited) {
        QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(kept)), phone, 60000);
        QVERIFY(waitIdle());
        QCOMPARE(serviceMd5(kept), md5(phone));
        QCOMPARE(serviceMd5(QStringLiteral("Kept/renamed.txt")), md5(ours));
        QCOMPARE(readFile(renamed), ours);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(readFile(renamed), phone, 60000);
        QVERIFY(waitIdle());
        QCOMPARE(serviceMd5(QStringLiteral("Kept/renamed.txt")), md5(phone));
        QVERIFY(!QFileInfo::exists(m_folder->path(kept)));
    }
    QVERIFY(serviceMd5(QStringLiteral("Kept/report.txt")).isEmpty());
    QVERIFY(!QFileInfo::exists(old));
}

void TestRemoteChanges::restartAfterABlockedDownloadFollowsTheRenameMadeMeanwhile_data()
{
    QTest::addColumn<bool>("edited");
    QTest::newRow("left as it was") << false;
    QTest::newRow("edited here while stopped") << true;
}

void TestRemoteChanges::restartAfterABlockedDownloadFollowsTheRenameMadeMeanwhile()
{
    QFETCH(bool, edited);
    QVERIFY(start());
    const QByteArray phone("the phone's newer version");
    QVERIFY(phonesVersionCannotComeDown(phone));
    const QString old = m_folder->path(QStringLiteral("Kept/report.txt"));
    const QString renamed = m_folder->path(QStringLiteral("Kept/renamed.txt"));

    // The client stops with the download blocked; the phone renames the file
    // meanwhile, and the service answers again.
    QVERIFY(stopWired(m_manager, m_downloads));
    SyncQuiet pushes;
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Kept/report.txt"), QByteArray(), QStringLiteral("Kept/renamed.txt")));
    // Its report reaches this client while it is stopped: the start finds
    // the rename itself.
    QVERIFY(pushes.pushesIn());
    g_emulator->clearFaults();
    const QByteArray ours("edited here while the client was stopped");
    if (edited)
        QVERIFY(writeFile(old, ours));

    // The start brings the phone's version down under the new name. The
    // older copy here was in step: it goes (to the Trash) with the name the
    // service no longer has, or follows the rename first and is replaced
    // there; an edit of it is the user's work and goes up.
    QVERIFY(start(true));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(renamed), phone, 60000);
    QVERIFY(waitIdle());
    if (edited) {
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Kept/report.txt")), md5(ours), 60000);
        QCOMPARE(readFile(old), ours);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(old), 60000);
        QVERIFY(serviceMd5(QStringLiteral("Kept/report.txt")).isEmpty());
        QVERIFY((trashedContents(QStringLiteral("report.txt")) + trashedContents(QStringLiteral("renamed.txt")))
                    .contains(QByteArray("as synced")));
    }
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("Kept/renamed.txt")), md5(phone));
}

void TestRemoteChanges::localEditDoesNotReplaceANewerVersionUnseen_data()
{
    QTest::addColumn<bool>("synced");
    QTest::newRow("edit of a synced file") << true;
    QTest::newRow("new file of the same name") << false;
}

void TestRemoteChanges::localEditDoesNotReplaceANewerVersionUnseen()
{
    QFETCH(bool, synced);
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("Shared/notes.txt"));
    if (synced)
        QVERIFY(arrives(QStringLiteral("Shared/notes.txt"), "first version"));
    else
        QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Shared"))));

    // The phone writes a version whose news does not reach this client, and
    // the user writes the file here meanwhile.
    yemu::PushFaults late;
    late.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(late);
    g_emulator->clearRequests();
    const QByteArray phone("the phone's newer version"), ours("written here meanwhile, longer than the phone's");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Shared/notes.txt"), phone));
    QVERIFY(writeFile(local, ours));

    // The upload names the version it replaces, the service refuses it, and
    // the reconciliation that follows keeps both: the phone's under the
    // conflict name, ours at the path.
    const QString kept = QStringLiteral("Shared/notes(Conflicted).txt");
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(kept), md5(phone), 180000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Shared/notes.txt")), md5(ours), 60000);
    bool refused = false;
    for (const auto &r : g_emulator->requests())
        refused |= r.path == QLatin1String("/files/v1/allocate") && r.status == 409;
    QVERIFY(refused);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), ours);

    // The news comes through again and the kept version comes down.
    g_emulator->push()->setFaults(yemu::PushFaults());
    g_emulator->push()->dropConnections();
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(kept)), phone, 180000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), ours);
    QCOMPARE(serviceMd5(QStringLiteral("Shared/notes.txt")), md5(ours));
}

void TestRemoteChanges::remoteFolderAppears()
{
    QVERIFY(start());
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("New/Inner")));
    const QString local = m_folder->path(QStringLiteral("New/Inner"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(local).isDir(), 60000);
    QVERIFY(waitIdle());
    QVERIFY(m_manager->context()->folderCache()->contains(local));
    QVERIFY(m_manager->context()->folderCache()->contains(m_folder->path(QStringLiteral("New"))));
}

void TestRemoteChanges::folderRenamedRightAfterItWasMadeGoesUp()
{
    // The engine's mark on the folder it made lasts a while after the folder
    // came; the clock runs at real speed here so that the rename falls well
    // inside that while.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Made")));
    const QString made = m_folder->path(QStringLiteral("Made"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(made).isDir(), 60000);
    QVERIFY(waitIdle());
    QVERIFY(m_manager->context()->ignoreList()->isBusy(made, BusyLocalFolder));

    // The user renames it at once: not an echo of the engine's own change.
    const QString renamed = m_folder->path(QStringLiteral("Renamed"));
    QVERIFY(QDir().rename(made, renamed));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Renamed")), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!serviceHasFolder(QStringLiteral("Made")));
    QVERIFY(m_manager->context()->folderCache()->contains(renamed));
    QVERIFY(!m_manager->context()->folderCache()->contains(made));
}

void TestRemoteChanges::remoteRenamesAreDoneInPlace()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Ren/a.txt"), "rename me"));
    QVERIFY(arrives(QStringLiteral("Tree/Sub/f.txt"), "moved along"));
    const int downloads = m_handedOut.size();

    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Ren/a.txt"), QByteArray(), QStringLiteral("Ren/b.txt")));
    const QString renamed = m_folder->path(QStringLiteral("Ren/b.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(renamed), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Ren/a.txt"))));
    QCOMPARE(readFile(renamed), QByteArray("rename me"));
    QCOMPARE(row(renamed).remotePath(), RemoteRoot + QStringLiteral("/Ren/b.txt"));
    QVERIFY(!row(m_folder->path(QStringLiteral("Ren/a.txt"))).isValid());

    // A folder moved to another parent moves with what it holds.
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Other")));
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Tree/Sub"), QByteArray(), QStringLiteral("Other/Sub")));
    const QString moved = m_folder->path(QStringLiteral("Other/Sub/f.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(moved), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(moved), QByteArray("moved along"));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Tree/Sub"))));
    QVERIFY(m_manager->context()->folderCache()->contains(m_folder->path(QStringLiteral("Other/Sub"))));
    QCOMPARE(row(moved).remotePath(), RemoteRoot + QStringLiteral("/Other/Sub/f.txt"));
    // Nothing was downloaded again.
    QCOMPARE(m_handedOut.size(), downloads);
}

// The user edits a synced file and the phone renames it before the edit has
// left the intake: the rename is done here, and the edit, reported under the
// old name, goes up under the new one instead of being lost to it.
void TestRemoteChanges::editNotYetSentOfAFileTheServiceRenamesGoesUpAtTheNewName()
{
    // The intake's hold at real speed, so that the rename comes within it.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("report.txt"), "as synced"));
    const QByteArray edit("edited here before the phone renamed it, longer");
    QVERIFY(writeFile(m_folder->path(QStringLiteral("report.txt")), edit));
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("report.txt"), QByteArray(), QStringLiteral("renamed.txt")));
    const QString renamed = m_folder->path(QStringLiteral("renamed.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(renamed), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
    QVERIFY(waitIdle());
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("renamed.txt")), md5(edit), 30000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(renamed), edit);
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("report.txt"))));
    QVERIFY(serviceMd5(QStringLiteral("report.txt")).isEmpty());
    QCOMPARE(row(renamed).checksum(), md5(edit));
}

void TestRemoteChanges::fileTheUserPutInPlaceOfOneTheServiceRenamesStays_data()
{
    QTest::addColumn<bool>("moveQueuedFirst");
    QTest::newRow("replaced before the rename is seen") << false;
    QTest::newRow("replaced while the rename waits to run here") << true;
}

// The user rotates a synced file (renames it away and writes a new one under
// its name) while the phone renames it on the service. The new file is not
// the one the phone renamed: it stays and goes up under its name, the
// service's file comes down at the new name, and the copy renamed away stays.
void TestRemoteChanges::fileTheUserPutInPlaceOfOneTheServiceRenamesStays()
{
    QFETCH(bool, moveQueuedFirst);
    // The intake's hold at real speed, so that the phone's rename comes within it.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("report.txt"), "as synced"));
    const QString old = m_folder->path(QStringLiteral("report.txt"));
    const QString away = m_folder->path(QStringLiteral("report.1.txt"));
    const QString renamed = m_folder->path(QStringLiteral("renamed.txt"));
    const QByteArray fresh("the user's new report, not the one the phone renamed");
    auto phoneRenames = [] {
        return asPhone(QStringLiteral("mv"), QStringLiteral("report.txt"), QByteArray(), QStringLiteral("renamed.txt"));
    };
    if (moveQueuedFirst) {
        // A folder whose creation the service holds back keeps the queue
        // busy; the phone's rename waits behind it, the user's behind that.
        QVERIFY(holdQueueWithNewFolder(m_manager.get(), m_folder->path(QStringLiteral("Holder"))));
        QVERIFY(phoneRenames());
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->waitingCount() >= 1, 30000);
    }
    QVERIFY(QFile::rename(old, away));
    QVERIFY(writeFile(old, fresh));
    if (moveQueuedFirst) {
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->localMoves().contains({old, away}), 30000);
        g_emulator->releaseStalled();
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->waitingMoveAwayFrom(old, true), 30000);
        QVERIFY(phoneRenames());
    }

    QTRY_COMPARE_WITH_TIMEOUT(readFile(renamed), QByteArray("as synced"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("report.txt")), md5(fresh), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(old), fresh);
    QCOMPARE(readFile(away), QByteArray("as synced"));
    QCOMPARE(serviceMd5(QStringLiteral("renamed.txt")), md5("as synced"));
    QCOMPARE(serviceMd5(QStringLiteral("report.1.txt")), md5("as synced"));
    QCOMPARE(row(old).checksum(), md5(fresh));
}

// The user's edit is going up while the phone renames the file twice: the
// upload ends after the renames on the service, which makes the file anew at
// its old name, and before they come here. The renames must not carry the
// edit away from where the service holds it; the phone's file comes down.
void TestRemoteChanges::editGoingUpWhileThePhoneRenamesTheFileTwiceIsKept()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("report.txt"), "as synced"));
    const QString old = m_folder->path(QStringLiteral("report.txt"));
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.pathPattern = QStringLiteral("^/files/v1/allocate");
    hold.delayMs = 120000;
    hold.times = 1;
    g_emulator->addFault(hold);
    g_emulator->clearRequests();
    const QByteArray edit("edited here while the phone renamed it twice");
    QVERIFY(writeFile(old, edit));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->current() && m_manager->queue()->current()->type() == UploadEventType,
                             60000);
    QTest::qWait(300);
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("report.txt"), QByteArray(), QStringLiteral("mid.txt")));
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("mid.txt"), QByteArray(), QStringLiteral("final.txt")));
    QTest::qWait(300);
    g_emulator->releaseStalled();
    QTRY_VERIFY_WITH_TIMEOUT((g_emulator->releaseStalled(), !m_manager->queue()->isProcessing()
                              && !m_manager->queue()->hasWaitingEvents() && !m_manager->intakeHolding()),
                             60000);
    QTest::qWait(1500);
    QVERIFY(waitIdle());
    const QMap<QString, QString> local = localTree(m_folder->root);
    const QMap<QString, QString> service = serviceTree();
    QCOMPARE(treeLines(local), treeLines(service));
    // The edit where the service made it anew, the phone's file where it put it.
    QCOMPARE(local.value(QStringLiteral("report.txt")), md5(edit));
    QCOMPARE(local.value(QStringLiteral("final.txt")), md5("as synced"));
    QCOMPARE(row(old).checksum(), md5(edit));
}

void TestRemoteChanges::restoredFolderIsListedAndDownloaded()
{
    // The folder is on the service before the sync starts, so only the
    // restore brings it.
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Back/one.txt"), "one"));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Back/Deep/two.txt"), "two"));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Back/Empty")));
    QVERIFY(start());
    pushCrafted(QStringLiteral("RESTORE_DIR"), RemoteRoot + QStringLiteral("/Back"));
    const QString two = m_folder->path(QStringLiteral("Back/Deep/two.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(two), QByteArray("two"), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Back/one.txt"))), QByteArray("one"));
    QVERIFY(QFileInfo(m_folder->path(QStringLiteral("Back/Empty"))).isDir());
    QCOMPARE(row(two).state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(row(two).checksum(), md5("two"));
    QVERIFY(!QFileInfo::exists(two + QStringLiteral(".yelvoclouddownload")));
}

void TestRemoteChanges::badNamesOfAFolderThatComesDownAreRepairedOnTheService_data()
{
    QTest::addColumn<bool>("userTakesTheName");
    QTest::newRow("repaired name free") << false;
    QTest::newRow("user writes the repaired name meanwhile") << true;
}

void TestRemoteChanges::badNamesOfAFolderThatComesDownAreRepairedOnTheService()
{
    // Another device moves a folder into the sync area that holds a file and
    // a folder whose names the client repairs: they are renamed on the
    // service and come down under their repaired names, and nothing with a
    // bad name is left on the service beside them.
    QFETCH(bool, userTakesTheName);
    const QByteArray theirs = content(1700, 41);
    const QByteArray fine = content(600, 42);
    const QByteArray inner = content(900, 43);
    const QByteArray mine = content(1300, 44);
    bool made = false;
    g_emulator->withStore([&](yemu::Store &store) {
        yemu::Node mp;
        made = store.node(QStringLiteral("/alice/Yelvo/Elsewhere"))
               || store.createMountpoint(QStringLiteral("alice"), QStringLiteral("Yelvo"), QStringLiteral("Elsewhere"), &mp);
    });
    QVERIFY(made);
    const QString away = QStringLiteral("/alice/Yelvo/Elsewhere/Drop");
    QVERIFY(asPhone(QStringLiteral("put"), away + QStringLiteral("/what?.txt"), theirs));
    QVERIFY(asPhone(QStringLiteral("put"), away + QStringLiteral("/fine.txt"), fine));
    QVERIFY(asPhone(QStringLiteral("put"), away + QStringLiteral("/a:b/in.txt"), inner));
    QVERIFY(start());
    if (userTakesTheName) {
        // The rename on the service waits until the user's own file under
        // the repaired name has gone up.
        yemu::Fault hold;
        hold.kind = yemu::Fault::Delay;
        hold.method = QStringLiteral("POST");
        hold.pathPattern = QStringLiteral("Drop/what\\?");
        hold.delayMs = 600000;
        hold.times = 1;
        g_emulator->addFault(hold);
    }
    QVERIFY(asPhone(QStringLiteral("mv"), away, QByteArray(), QStringLiteral("Drop")));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Drop/fine.txt"))), fine, 60000);
    QMap<QString, QString> expected{{QStringLiteral("Drop/"), QString()},
                                    {QStringLiteral("Drop/fine.txt"), md5(fine)},
                                    {QStringLiteral("Drop/a_b/"), QString()},
                                    {QStringLiteral("Drop/a_b/in.txt"), md5(inner)}};
    if (userTakesTheName) {
        QVERIFY(writeFile(m_folder->path(QStringLiteral("Drop/what_.txt")), mine));
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Drop/what_.txt")), md5(mine), 60000);
        // The other device's file takes the next free name; the user's stays.
        QTRY_VERIFY_WITH_TIMEOUT((g_emulator->releaseStalled(),
                                  !serviceMd5(QStringLiteral("Drop/what_(Conflicted).txt")).isEmpty()),
                                 60000);
        expected.insert(QStringLiteral("Drop/what_.txt"), md5(mine));
        expected.insert(QStringLiteral("Drop/what_(Conflicted).txt"), md5(theirs));
    } else {
        expected.insert(QStringLiteral("Drop/what_.txt"), md5(theirs));
    }
    QTRY_COMPARE_WITH_TIMEOUT(treeLines(localTree(m_folder->root)), treeLines(expected), 90000);
    QVERIFY(waitIdle());
    QCOMPARE(treeLines(serviceTree()), treeLines(expected));
    QCOMPARE(treeLines(localTree(m_folder->root)), treeLines(expected));
}

void TestRemoteChanges::badFolderWhoseRepairedNameIsTakenComesDownWithItsBadFile()
{
    // The user's folder holds a file under the names the repair gives;
    // another device makes the bad names while the client is stopped. The
    // reconciliations after the start rename both on the service: the
    // folder takes a conflict name there, and its file, whose rename was
    // queued for the folder's old place, still ends up repaired on both
    // sides, once.
    QVERIFY(start());
    const QByteArray mine = content(1300, 51);
    const QByteArray theirs = content(1700, 52);
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("x_y"))));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("x_y/what_.txt")), mine));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("x_y/what_.txt")), md5(mine), 60000);
    QVERIFY(waitIdle());
    QVERIFY(stopWired(m_manager, m_downloads));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("x:y/what?.txt"), theirs));
    // The file's renames on the service wait until its folder has moved.
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.method = QStringLiteral("POST");
    hold.pathPattern = QStringLiteral("what\\?");
    hold.delayMs = 600000;
    g_emulator->addFault(hold);
    QVERIFY(start(true));
    m_manager->queue()->addEvent(new YConfirmStateEvent(m_manager->confirmedUuid()));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("x_y(Conflicted)")), 60000);
    g_emulator->clearFaults();
    g_emulator->releaseStalled();

    const auto holdsTheirs = [&] { return localTree(m_folder->root).values().contains(md5(theirs)); };
    QTRY_VERIFY_WITH_TIMEOUT(holdsTheirs(), 90000);
    QTRY_COMPARE_WITH_TIMEOUT(treeLines(localTree(m_folder->root)), treeLines(serviceTree()), 90000);
    QVERIFY(waitIdle());
    const QMap<QString, QString> tree = serviceTree();
    QCOMPARE(treeLines(localTree(m_folder->root)), treeLines(tree));
    QCOMPARE(tree.value(QStringLiteral("x_y/what_.txt")), md5(mine));
    QCOMPARE(tree.values().count(md5(theirs)), 1);
    for (const QString &path : tree.keys())
        QVERIFY2(!path.contains(QLatin1Char(':')) && !path.contains(QLatin1Char('?')), qPrintable(path));
}

void TestRemoteChanges::stopDuringRestoreListingLeavesNoEventInUse()
{
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Held/one.txt"), "one"));
    QVERIFY(start());
    // The first reconciliation has brought the file; the restore of its
    // folder then must hand out nothing once stopped.
    const int handedOut = m_handedOut.size();
    // The listing sends part of its answer and then holds the rest back.
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = QStringLiteral("/Held");
    stall.afterBytes = 40;
    g_emulator->addFault(stall);
    const int before = g_emulator->requests().size();
    pushCrafted(QStringLiteral("RESTORE_DIR"), RemoteRoot + QStringLiteral("/Held"));
    QTRY_VERIFY_WITH_TIMEOUT(g_emulator->requests().size() > before && m_manager->queue()->isProcessing(), 30000);
    QTest::qWait(200);
    bool stopped = false;
    m_manager->stop([&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
    // The rest of the answer arrives after the event is gone.
    g_emulator->releaseStalled();
    QTRY_COMPARE_WITH_TIMEOUT(YAbstractEvent::liveEvents(), 0, 30000);
    QTest::qWait(500);
    QCOMPARE(m_handedOut.size(), handedOut);
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Held/one.txt"))), QByteArray("one"));
}

void TestRemoteChanges::echoOfOwnUploadIsNotDownloaded()
{
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("mine.bin"));
    writeFile(local, QByteArray(3000, 'm'));
    m_manager->queue()->addEvent(new YUploadEvent(local, false));
    QVERIFY(waitIdle());
    QTRY_VERIFY_WITH_TIMEOUT(!g_emulator->changes().isEmpty(), 30000);
    // The push of the upload comes before that of a later change.
    QVERIFY(arrives(QStringLiteral("after.txt"), "after"));
    QCOMPARE(m_handedOut, QStringList{m_folder->path(QStringLiteral("after.txt.yelvoclouddownload"))});
    QCOMPARE(readFile(local), QByteArray(3000, 'm'));
}

void TestRemoteChanges::echoOfAnEarlierOwnUploadLeavesTheNewerFile_data()
{
    QTest::addColumn<bool>("whileTheNextRuns");
    QTest::addColumn<bool>("phoneAfter");
    QTest::newRow("told while our next upload runs") << true << false;
    QTest::newRow("told after our next upload") << false << false;
    // Another device's version after ours is kept beside the user's edit
    // it meets, which keeps the name.
    QTest::newRow("told while our next upload runs, the phone's version after") << true << true;
}

void TestRemoteChanges::echoOfAnEarlierOwnUploadLeavesTheNewerFile()
{
    QFETCH(bool, whileTheNextRuns);
    QFETCH(bool, phoneAfter);
    QVERIFY(start());
    // The service's reports are held back; the test hands them to the
    // manager at the moments that matter.
    yemu::PushFaults held;
    held.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(held);
    const QString local = m_folder->path(QStringLiteral("draft.txt"));
    const QByteArray first("first"), second("second, written right after"), third("third, the user's latest");
    const QByteArray phone("the phone's version, after ours");
    QVERIFY(writeFile(local, first));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("draft.txt")), md5(first), 60000);
    QVERIFY(waitIdle());
    YNote::YNotification firstEcho =
        newVersionReport(QStringLiteral("draft.txt"), first, g_emulator->push()->lastEvent(QStringLiteral("alice")));

    // The user writes the file again at once; the report of the first
    // upload comes while the second one waits for its answer, or after it.
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.method = QStringLiteral("POST");
    stall.pathPattern = QStringLiteral("^/files/v1/upload/");
    stall.times = 1;
    if (whileTheNextRuns)
        g_emulator->addFault(stall);
    QVERIFY(writeFile(local, second));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("draft.txt")), md5(second), 60000);
    YNote::YNotification secondEcho =
        newVersionReport(QStringLiteral("draft.txt"), second, g_emulator->push()->lastEvent(QStringLiteral("alice")));
    if (whileTheNextRuns) {
        m_manager->add_remote_event(firstEcho);
        g_emulator->releaseStalled();
    }
    QVERIFY(waitIdle());
    if (!whileTheNextRuns)
        m_manager->add_remote_event(firstEcho);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), second);

    YNote::YNotification phoneVersion;
    if (phoneAfter) {
        QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("draft.txt"), phone));
        phoneVersion = newVersionReport(QStringLiteral("draft.txt"), phone,
                                        g_emulator->push()->lastEvent(QStringLiteral("alice")));
    }
    // The user edits it once more, and the report of the second upload
    // comes before that edit is noticed.
    QVERIFY(writeFile(local, third));
    m_manager->add_remote_event(secondEcho);
    if (phoneAfter)
        m_manager->add_remote_event(phoneVersion);

    const QString kept = m_folder->path(QStringLiteral("draft(Conflicted).txt"));
    if (phoneAfter) {
        // The user's edit keeps the name, the phone's version goes beside it.
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("draft(Conflicted).txt")), md5(phone), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("draft.txt")), md5(third), 60000);
        QVERIFY(waitIdle());
        QCOMPARE(readFile(local), third);
        // The report of the copy is held back with the others: the next
        // full check brings it down.
        m_manager->leaveForNextRound();
        QTRY_COMPARE_WITH_TIMEOUT(readFile(kept), phone, 60000);
        QVERIFY(waitIdle());
        QCOMPARE(readFile(local), third);
        QCOMPARE(row(local).checksum(), md5(third));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("draft.txt")), md5(third), 60000);
    QVERIFY(waitIdle());
    // Neither report of our own uploads was fetched.
    QCOMPARE(m_handedOut, QStringList());
    QCOMPARE(readFile(local), third);
    QVERIFY(!QFileInfo::exists(kept));
    QCOMPARE(row(local).checksum(), md5(third));
}

void TestRemoteChanges::phonesVersionBetweenTwoOwnUploadsIsKeptBesideOurs()
{
    QVERIFY(start());
    yemu::PushFaults held;
    held.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(held);
    const QString local = m_folder->path(QStringLiteral("plan.txt"));
    const QByteArray first("first"), phone("the phone's version"), ours("ours, written right after the first");
    QVERIFY(writeFile(local, first));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("plan.txt")), md5(first), 60000);
    QVERIFY(waitIdle());
    YNote::YNotification firstEcho =
        newVersionReport(QStringLiteral("plan.txt"), first, g_emulator->push()->lastEvent(QStringLiteral("alice")));
    // The phone's version lands before our next upload, whose request then
    // waits for its answer while both reports come.
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("plan.txt"), phone));
    YNote::YNotification phoneVersion =
        newVersionReport(QStringLiteral("plan.txt"), phone, g_emulator->push()->lastEvent(QStringLiteral("alice")));
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.method = QStringLiteral("POST");
    stall.pathPattern = QStringLiteral("^/files/v1/allocate");
    stall.times = 1;
    g_emulator->addFault(stall);
    QVERIFY(writeFile(local, ours));
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<YUploadEvent *>(m_manager->queue()->current())
                                 && m_manager->queue()->current()->isStarted(),
                             60000);
    m_manager->add_remote_event(firstEcho);
    m_manager->add_remote_event(phoneVersion);
    // From here on the reports come as they are made (those held back go
    // with the connection at the end).
    held.eventDelayMs = 1;
    g_emulator->push()->setFaults(held);
    // Our upload is refused (it names the first version as the one it
    // replaces): both versions stay, ours at the path.
    QTRY_COMPARE_WITH_TIMEOUT((g_emulator->releaseStalled(), serviceMd5(QStringLiteral("plan(Conflicted).txt"))),
                              md5(phone), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("plan.txt")), md5(ours), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("plan(Conflicted).txt"))), phone, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), ours);
}

void TestRemoteChanges::newerVersionToldBeforeTheEchoOfOurUploadComesDown_data()
{
    QTest::addColumn<bool>("editedMeanwhile");
    QTest::newRow("left as it went up") << false;
    QTest::newRow("edited here meanwhile") << true;
}

void TestRemoteChanges::newerVersionToldBeforeTheEchoOfOurUploadComesDown()
{
    QFETCH(bool, editedMeanwhile);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("order.txt"), "as synced"));
    yemu::PushFaults held;
    held.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(held);
    const QString local = m_folder->path(QStringLiteral("order.txt"));
    const QByteArray ours("ours, sent first"), phone("the phone's, made after ours"), edit("edited here meanwhile");
    QVERIFY(writeFile(local, ours));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("order.txt")), md5(ours), 60000);
    QVERIFY(waitIdle());
    YNote::YNotification echo =
        newVersionReport(QStringLiteral("order.txt"), ours, g_emulator->push()->lastEvent(QStringLiteral("alice")));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("order.txt"), phone));
    YNote::YNotification newer =
        newVersionReport(QStringLiteral("order.txt"), phone, g_emulator->push()->lastEvent(QStringLiteral("alice")));
    if (editedMeanwhile)
        QVERIFY(writeFile(local, edit));
    // The phone's report overtakes the echo of our upload.
    m_manager->add_remote_event(newer);
    m_manager->add_remote_event(echo);
    // From here on the reports come as they are made (those held back go
    // with the connection at the end).
    held.eventDelayMs = 1;
    g_emulator->push()->setFaults(held);
    // Both sides end with the phone's version, and the user's edit beside it.
    const QStringList wanted = editedMeanwhile ? QStringList{md5(phone), md5(edit)} : QStringList{md5(phone)};
    const auto settled = [&] {
        const QMap<QString, QString> tree = localTree(m_folder->root);
        QStringList contents = tree.values();
        contents.sort();
        QStringList expected = wanted;
        expected.sort();
        return tree == serviceTree() && contents == expected;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 60000);
    QVERIFY(waitIdle());
    QVERIFY(settled());
    if (!editedMeanwhile)
        QCOMPARE(readFile(local), phone);
}

void TestRemoteChanges::versionAfterAnUploadWhoseEchoWasLostComesDown()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("lost.txt"), "as synced"));
    const QString local = m_folder->path(QStringLiteral("lost.txt"));
    // The user's edit goes up while the service's news is held back; the
    // connection then goes down, and the echo of the upload with it.
    yemu::PushFaults late;
    late.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(late);
    const QByteArray edit("edited here");
    QVERIFY(writeFile(local, edit));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("lost.txt")), md5(edit), 60000);
    QVERIFY(waitIdle());
    g_emulator->push()->setFaults(yemu::PushFaults());
    g_emulator->push()->dropConnections();
    QTRY_VERIFY_WITH_TIMEOUT(g_emulator->push()->subscribed(QStringLiteral("alice")) > 0, 60000);
    QVERIFY(waitIdle());
    // The phone's version, told on the new connection, is newer than the upload.
    const QByteArray phone("the phone's version after it");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("lost.txt"), phone));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(local), phone, 30000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("lost.txt")), md5(phone));
}

void TestRemoteChanges::uploadTheServiceHeldAlreadyHidesNoRemoteChange()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("same.txt"), "as synced"));
    const QString local = m_folder->path(QStringLiteral("same.txt"));
    // The engine sends the file again unchanged (as after an edit that a
    // download then replaced): the service holds that content there already,
    // changes nothing and announces nothing.
    const int before = g_emulator->requests().size();
    m_manager->queue()->addEvent(new YUploadEvent(local, true));
    QVERIFY(waitIdle());
    const QList<yemu::LoggedRequest> sent = g_emulator->requests().mid(before);
    QVERIFY(std::any_of(sent.cbegin(), sent.cend(), [](const yemu::LoggedRequest &r) {
        return r.path == QLatin1String("/files/v1/allocate") && r.status == 200;
    }));
    QVERIFY(!m_manager->context()->ignoreList()->isBusy(RemoteRoot + QStringLiteral("/same.txt"), BusyUpload));
    // The phone's next revision is no echo of that upload: it comes down.
    QVERIFY(arrives(QStringLiteral("same.txt"), "the phone's next revision"));
}

void TestRemoteChanges::repeatedChangeIdIsIgnored()
{
    QVERIFY(start());
    // A change the push client delivers twice: the second delivery is dropped.
    const QString remote = RemoteRoot + QStringLiteral("/twice.txt");
    const QJsonObject event{{QStringLiteral("T"), QStringLiteral("PATH")},
                            {QStringLiteral("ST"), QStringLiteral("NEW_UPLOAD")},
                            {QStringLiteral("TS"), QString::number(QDateTime::currentMSecsSinceEpoch())},
                            {QStringLiteral("U"), QStringLiteral("alice")},
                            {QStringLiteral("A"), QStringLiteral("alice")},
                            {QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                            {QStringLiteral("D"), QJsonObject{{QStringLiteral("FROM"), remote},
                                                              {QStringLiteral("md5"), md5("twice")},
                                                              {QStringLiteral("size"), QStringLiteral("5")}}}};
    YNote::YNotification note(QJsonDocument(QJsonObject{{QStringLiteral("EVENT"), event}}).toJson());
    QVERIFY(!note.uuid().isNull());
    m_manager->add_remote_event(note);
    m_manager->add_remote_event(note);
    QVERIFY(waitIdle());
    QTest::qWait(200);
    QVERIFY(waitIdle());
    QCOMPARE(m_handedOut, QStringList{m_folder->path(QStringLiteral("twice.txt.yelvoclouddownload"))});
}

void TestRemoteChanges::changeAnnouncedBeforeTheSubscriptionIsIgnored()
{
    // The file is on the service before the client starts, so the start's
    // full reconciliation brings it down; the newest change the service had
    // announced by then is the one the subscription names.
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("kept.txt"), "kept"));
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("kept.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(local), QByteArray("kept"), 60000);
    QVERIFY(waitIdle());
    const QUuid announced = g_emulator->push()->lastEvent(QStringLiteral("alice"));
    QCOMPARE(announced.version(), QUuid::Time);

    // A delete of it from before that change, delivered only now (a push
    // still on its way when the client subscribed), is already in the state
    // the sync started from: the file stays.
    const auto deleteWith = [&](const QUuid &id) {
        const QJsonObject event{{QStringLiteral("T"), QStringLiteral("PATH")},
                                {QStringLiteral("ST"), QStringLiteral("DELETE")},
                                {QStringLiteral("TS"), QString::number(QDateTime::currentMSecsSinceEpoch())},
                                {QStringLiteral("U"), QStringLiteral("alice")},
                                {QStringLiteral("A"), QStringLiteral("alice")},
                                {QStringLiteral("uuid"), id.toString(QUuid::WithoutBraces)},
                                {QStringLiteral("D"), QJsonObject{{QStringLiteral("FROM"), RemoteRoot + QStringLiteral("/kept.txt")}}}};
        YNote::YNotification note(QJsonDocument(QJsonObject{{QStringLiteral("EVENT"), event}}).toJson());
        m_manager->add_remote_event(note);
    };
    deleteWith(announced);
    QVERIFY(waitIdle());
    QTest::qWait(200);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(local), QByteArray("kept"));
    QCOMPARE(row(local).checksum(), md5("kept"));

    // A delete announced after the subscription still goes through.
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("kept.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(local), 60000);
    QVERIFY(waitIdle());
}

void TestRemoteChanges::changeDeliveredAfterANewerOneChecksTheWholeState()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("a.txt"), "stays at its name"));
    const QUuid older = g_emulator->push()->lastEvent(QStringLiteral("alice"));
    QCOMPARE(older.version(), QUuid::Time);
    QVERIFY(arrives(QStringLiteral("z.txt"), "a newer change"));
    // A move from before the newer change, delivered only now (pushes of two
    // devices overtook each other), names a state the service no longer
    // holds: what the service holds now decides, and the file stays.
    const QJsonObject event{{QStringLiteral("T"), QStringLiteral("PATH")},
                            {QStringLiteral("ST"), QStringLiteral("MOVE_FILE")},
                            {QStringLiteral("TS"), QString::number(QDateTime::currentMSecsSinceEpoch())},
                            {QStringLiteral("U"), QStringLiteral("alice")},
                            {QStringLiteral("A"), QStringLiteral("alice")},
                            {QStringLiteral("uuid"), older.toString(QUuid::WithoutBraces)},
                            {QStringLiteral("D"), QJsonObject{{QStringLiteral("FROM"), RemoteRoot + QStringLiteral("/a.txt")},
                                                              {QStringLiteral("TO"), RemoteRoot + QStringLiteral("/b.txt")}}}};
    YNote::YNotification note(QJsonDocument(QJsonObject{{QStringLiteral("EVENT"), event}}).toJson());
    QVERIFY(note.isMove());
    m_manager->add_remote_event(note);
    QVERIFY(waitIdle());
    QTest::qWait(200);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("a.txt"))), QByteArray("stays at its name"));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("b.txt"))));
    QCOMPARE(row(m_folder->path(QStringLiteral("a.txt"))).remotePath(), RemoteRoot + QStringLiteral("/a.txt"));
    QCOMPARE(serviceMd5(QStringLiteral("a.txt")), md5("stays at its name"));
}

void TestRemoteChanges::tooLittleSpaceBlocks()
{
    QVERIFY(start());
    platform::ScopedFreeBytes full([](const QString &) { return qint64(10 * 1024 * 1024); });
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("big.bin"), QByteArray(4000, 'z')));
    const QString remote = RemoteRoot + QStringLiteral("/big.bin");
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(remote), int(Block::BlockNoSpaceOnDevice), 60000);
    QVERIFY(waitIdle());
    const QString local = m_folder->path(QStringLiteral("big.bin"));
    QVERIFY(!QFileInfo::exists(local));
    QVERIFY(m_handedOut.isEmpty());
    QCOMPARE(row(local).state(), int(YSyncFile::BlockedFileState));
    // Nothing was written, so the user's next change of the path is not taken for an echo.
    QVERIFY(!m_manager->context()->ignoreList()->isBusy(local, BusyLocalWrite));
}

void TestRemoteChanges::folderReturnedForAFileEndsTheDownload()
{
    QVERIFY(start());
    const QString local = m_folder->path(QStringLiteral("turned.txt"));
    YSyncManager *manager = m_manager.get();
    bool turned = false;
    m_intercept = [&](const SyncManagerMessage::SyncFile &f) {
        if (turned || !f.localPath.startsWith(local))
            return false;
        turned = true;
        QDir().mkpath(local);
        SyncManagerMessage::SyncFile answer = f;
        answer.localPath = local;
        QMetaObject::invokeMethod(manager, [manager, answer] { emit manager->download_completed(answer, Error()); },
                                  Qt::QueuedConnection);
        return true;
    };
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("turned.txt"), "file"));
    QTRY_VERIFY_WITH_TIMEOUT(turned, 60000);
    // The queue goes on (the reconciliation the failed download asks for
    // included): a later change is taken in.
    QVERIFY(arrives(QStringLiteral("after-turned.txt"), "after"));
}

void TestRemoteChanges::fileMovedOnTheServiceDuringItsDownloadArrivesAtItsNewPlace_data()
{
    // What another device moves, from where to where, and where the file arrives.
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("arrives");
    QTest::newRow("its folder") << "Old" << "New" << "New/moved.txt";
    QTest::newRow("the file") << "Old/moved.txt" << "Old/went.txt" << "Old/went.txt";
    QTest::newRow("the file to another folder") << "Old/moved.txt" << "Other/moved.txt" << "Other/moved.txt";
}

void TestRemoteChanges::fileMovedOnTheServiceDuringItsDownloadArrivesAtItsNewPlace()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, arrives);
    QVERIFY(start());
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Old")));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Other")));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_folder->path(QStringLiteral("Other"))).isDir(), 60000);
    QVERIFY(waitIdle());
    // Another device moves it right when the file's download is handed out.
    bool moved = false;
    m_intercept = [&](const SyncManagerMessage::SyncFile &f) {
        if (!moved && f.localPath.contains(QStringLiteral("/Old/")))
            moved = asPhone(QStringLiteral("mv"), from, QByteArray(), to);
        return false;
    };
    const QByteArray bytes("moved while it came down");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Old/moved.txt"), bytes));
    QTRY_VERIFY_WITH_TIMEOUT(moved, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(arrives)), bytes, 120000);
    QVERIFY(waitIdle());
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Old/moved.txt"))));
    if (from == QLatin1String("Old"))
        QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Old"))));
    QCOMPARE(BlockIndex::blockTypeAt(RemoteRoot + QStringLiteral("/Old/moved.txt")), 0);
    QCOMPARE(row(m_folder->path(QStringLiteral("Old/moved.txt"))).isValid(), false);
    QCOMPARE(serviceMd5(arrives), md5(bytes));
}

void TestRemoteChanges::syncedFileMovedOnTheServiceDuringTheDownloadOfItsEditLeavesNoOldCopy()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("kept.txt"), "first version"));
    QVERIFY(waitIdle());
    // Another device edits the file, and moves it right when the edit's
    // download is handed out: the download finds nothing there.
    bool moved = false;
    m_intercept = [&](const SyncManagerMessage::SyncFile &f) {
        if (!moved && f.localPath.contains(QStringLiteral("/kept.txt")))
            moved = asPhone(QStringLiteral("mv"), QStringLiteral("kept.txt"), QByteArray(), QStringLiteral("went.txt"));
        return false;
    };
    const QByteArray edit("second version, longer");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("kept.txt"), edit));
    QTRY_VERIFY_WITH_TIMEOUT(moved, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("went.txt"))), edit, 120000);
    // The old copy follows the move instead of staying as if it were the user's new work.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_folder->path(QStringLiteral("kept.txt"))), 120000);
    QVERIFY(waitIdle());
    QVERIFY(serviceMd5(QStringLiteral("kept.txt")).isEmpty());
    QCOMPARE(serviceMd5(QStringLiteral("went.txt")), md5(edit));
}

void TestRemoteChanges::deleteOnTheServiceOfAVersionThatCannotComeDownTakesTheOlderCopy_data()
{
    QTest::addColumn<QString>("deleted");
    QTest::addColumn<bool>("edited");
    // The delete is told, or its report is held back and a full check
    // finds it (the blocked row is no upload waiting below it).
    QTest::addColumn<bool>("told");
    QTest::newRow("the file") << "Kept/report.txt" << false << true;
    QTest::newRow("its folder") << "Kept" << false << true;
    QTest::newRow("the file, edited here") << "Kept/report.txt" << true << true;
    QTest::newRow("the file, found by a full check") << "Kept/report.txt" << false << false;
    QTest::newRow("its folder, found by a full check") << "Kept" << false << false;
}

void TestRemoteChanges::deleteOnTheServiceOfAVersionThatCannotComeDownTakesTheOlderCopy()
{
    QFETCH(QString, deleted);
    QFETCH(bool, edited);
    QFETCH(bool, told);
    QVERIFY(start());
    // The phone's newer version cannot come down, and the service does not
    // answer the block's look at the file either.
    QVERIFY(phonesVersionCannotComeDown("the phone's newer version"));
    const QString local = m_folder->path(QStringLiteral("Kept/report.txt"));
    const QByteArray ours("edited here while the phone's version could not come down");
    if (edited)
        QVERIFY(writeFile(local, ours));
    if (!told) {
        yemu::PushFaults held;
        held.eventDelayMs = 10 * 60 * 1000;
        g_emulator->push()->setFaults(held);
    }

    // The phone deletes it. The copy here is the version last in step: it
    // goes to the Trash with the delete instead of staying as if it were
    // the user's work waiting to go up. An edit of it is that work: it stays
    // and goes up.
    QVERIFY(asPhone(QStringLiteral("rm"), deleted));
    if (!told)
        m_manager->leaveForNextRound();
    olderCopyGoesWithTheDelete(QStringLiteral("Kept/report.txt"), edited ? ours : QByteArray());
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(BlockIndex::blockTypeAt(RemoteRoot + QStringLiteral("/Kept/report.txt")), 0);
}

void TestRemoteChanges::deleteAfterAFolderMoveOnTheServiceTakesTheOlderCopyWhoseVersionCannotComeDown_data()
{
    QTest::addColumn<bool>("edited");
    QTest::newRow("left as it was") << false;
    QTest::newRow("edited here after the move") << true;
}

void TestRemoteChanges::deleteAfterAFolderMoveOnTheServiceTakesTheOlderCopyWhoseVersionCannotComeDown()
{
    QFETCH(bool, edited);
    QVERIFY(start());
    QVERIFY(phonesVersionCannotComeDown("the phone's newer version"));

    // The phone moves the folder: the copy here follows, still the older
    // version, and so does the retry of its download.
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Kept"), QByteArray(), QStringLiteral("Moved")));
    const QString local = m_folder->path(QStringLiteral("Moved/report.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(local) && !QFileInfo::exists(m_folder->path(QStringLiteral("Kept"))),
                             60000);
    QVERIFY(waitIdle());
    const QByteArray ours("edited here after the phone moved the folder");
    if (edited) {
        QVERIFY(writeFile(local, ours));
        QTest::qWait(1500); // the watcher's report of the edit passes
        QVERIFY(waitIdle());
    }

    // The phone deletes the file at its new place. The copy here is the
    // version last in step: it goes to the Trash; an edit of it stays and
    // goes up.
    QVERIFY(asPhone(QStringLiteral("rm"), QStringLiteral("Moved/report.txt")));
    olderCopyGoesWithTheDelete(QStringLiteral("Moved/report.txt"), edited ? ours : QByteArray());
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(BlockIndex::blockTypeAt(RemoteRoot + QStringLiteral("/Moved/report.txt")), 0);
    QCOMPARE(BlockIndex::blockTypeAt(RemoteRoot + QStringLiteral("/Kept/report.txt")), 0);
}

void TestRemoteChanges::newerVersionWhoseDownloadFoundNothingIsKept_data()
{
    // What the user deletes while the client is stopped (nothing: the old
    // version stays on the disk), and the file in it another device edits
    // meanwhile.
    QTest::addColumn<QString>("deleted");
    QTest::addColumn<QString>("file");
    QTest::newRow("the file") << "kept.txt" << "kept.txt";
    QTest::newRow("its folder") << "Dir/Sub" << "Dir/Sub/n.md";
    QTest::newRow("nothing") << "" << "kept.txt";
}

void TestRemoteChanges::newerVersionWhoseDownloadFoundNothingIsKept()
{
    QFETCH(QString, deleted);
    QFETCH(QString, file);
    QVERIFY(start());
    QVERIFY(arrives(file, "first version"));
    QVERIFY(stopWired(m_manager, m_downloads));
    const QString gone = m_folder->path(deleted);
    if (!deleted.isEmpty())
        QVERIFY(QFileInfo(gone).isDir() ? QDir(gone).removeRecursively() : QFile::remove(gone));
    const QByteArray edit("the phone's newer version");
    QVERIFY(asPhone(QStringLiteral("put"), file, edit));

    // The start brings the newer version down, but the service has nothing
    // at that path for a while (as when another device moves it away and
    // back): the download, and the look the dropped download block takes,
    // find nothing.
    const QString name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    yemu::Fault missing =
        yemu::Fault::withStatus(QStringLiteral("^/yfs/.*/") + QRegularExpression::escape(name) + QLatin1Char('$'), 404);
    missing.method = QStringLiteral("GET");
    g_emulator->addFault(missing);
    g_emulator->clearRequests();
    const auto notFound = [&] {
        int count = 0;
        for (const auto &r : g_emulator->requests())
            count += r.method == QLatin1String("GET") && r.path.endsWith(QLatin1Char('/') + name) && r.status == 404;
        return count;
    };
    QVERIFY(start(true));
    QTRY_VERIFY_WITH_TIMEOUT(notFound() >= 2, 60000);
    g_emulator->clearFaults();

    // This client never had that version: the checks that follow delete
    // nothing of it, and it comes down.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(file)), edit, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(file), md5(edit));
}

void TestRemoteChanges::newFileWhoseFolderMovedBeforeItCameDownIsNotDeletedOnTheService()
{
    QVERIFY(start());
    // A file in step makes the folder's move one the client can follow. A new
    // file from the phone cannot come down: its download is blocked.
    const QString oldLocal = m_folder->path(QStringLiteral("Old/fresh.txt"));
    const QString oldRemote = RemoteRoot + QStringLiteral("/Old/fresh.txt");
    const QByteArray bytes("never here before its folder moved");
    QVERIFY(phonesNewFileInOldIsBlocked(QStringLiteral("^/yfs/.*fresh\\.txt"), bytes));

    // The phone moves the folder, and the news of it comes late: the
    // block's retry finds nothing at the old name and is dropped before this
    // client knows of the move.
    yemu::PushFaults late;
    late.eventDelayMs = 10 * 60 * 1000;
    g_emulator->push()->setFaults(late);
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Old"), QByteArray(), QStringLiteral("New")));
    g_emulator->clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(oldRemote), 0,
                              int(yclock::realMs(BlockIndex::TickIntervalMs)) + 60000);
    QVERIFY(waitIdle());
    // Nothing of it is here, so nothing of it is in step: a row in step
    // would make its absence look like the user's deletion once the client
    // follows the move, and that deletion would go to the service.
    QVERIFY(!QFileInfo::exists(oldLocal));
    QCOMPARE(row(oldLocal).isValid(), false);

    // The next full check finds the folder moved. The file, never here, is
    // no deletion of the user's: it comes down at its new place and stays on
    // the service.
    g_emulator->push()->setFaults(yemu::PushFaults());
    m_manager->leaveForNextRound();
    const QString arrived = m_folder->path(QStringLiteral("New/fresh.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(arrived), bytes, 120000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("New/fresh.txt")), md5(bytes));
    QCOMPARE(row(arrived).state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("New/kept.txt"))), QByteArray("in step"));
}

void TestRemoteChanges::blockedDownloadOfAMovedFolderIsNotCopiedBack()
{
    QVERIFY(start());
    // A new file from the phone cannot come down at its first place: its
    // download is blocked there.
    const QString oldRemote = RemoteRoot + QStringLiteral("/Old/fresh.txt");
    const QByteArray bytes("blocked, then its folder moved");
    QVERIFY(phonesNewFileInOldIsBlocked(QStringLiteral("^/yfs/.*/Old/fresh\\.txt"), bytes));

    // The phone moves the folder; the file comes down at its new place while
    // the block still names the old one.
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Old"), QByteArray(), QStringLiteral("New")));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_folder->path(QStringLiteral("New/kept.txt"))).isFile(), 60000);
    QVERIFY(waitIdle());
    m_manager->leaveForNextRound();
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("New/fresh.txt"))), bytes, 120000);
    QVERIFY(waitIdle());

    // The block's retries ask the service, which has nothing at the old
    // place once it answers: the file is not made again there from the copy
    // that lies here at the new one.
    const qint64 retry = yclock::realMs(BlockIndex::TickIntervalMs);
    QTest::qWait(int(2 * retry) + 500);
    QVERIFY(waitIdle());
    g_emulator->clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(oldRemote), 0, int(retry) + 60000);
    QVERIFY(waitIdle());
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Old/fresh.txt"))));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Old/kept.txt"))));
    QVERIFY(serviceMd5(QStringLiteral("Old/fresh.txt")).isEmpty());
    QCOMPARE(serviceMd5(QStringLiteral("New/fresh.txt")), md5(bytes));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("New/fresh.txt"))), bytes);
}

// A new file from the phone cannot come down and is blocked; the user moves
// its folder here meanwhile, and the move reaches the service. The block's
// retry finds nothing at the old place any more: the file then comes down at
// the folder's new place instead of never.
void TestRemoteChanges::blockedDownloadOfAFolderMovedHereComesDownAtItsNewPlace()
{
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Old/kept.txt"), "in step"));
    const QString oldRemote = RemoteRoot + QStringLiteral("/Old/fresh.txt");
    yemu::Fault failing = yemu::Fault::withStatus(QStringLiteral("^/yfs/.*/Old/fresh\\.txt"), 500);
    failing.method = QStringLiteral("GET");
    g_emulator->addFault(failing);
    const QByteArray bytes("blocked, then its folder moved here");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Old/fresh.txt"), bytes));
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(oldRemote), int(Block::BlockedDownload), 60000);
    QVERIFY(waitIdle());

    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Old")), m_folder->path(QStringLiteral("New"))));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("New")), 60000);
    QVERIFY(waitIdle());
    g_emulator->clearFaults();
    const qint64 retry = yclock::realMs(BlockIndex::TickIntervalMs);
    QTRY_COMPARE_WITH_TIMEOUT(BlockIndex::blockTypeAt(oldRemote), 0, int(4 * retry) + 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("New/fresh.txt"))), bytes, 60000);
    QVERIFY(waitIdle());
    QCOMPARE(readFile(m_folder->path(QStringLiteral("New/kept.txt"))), QByteArray("in step"));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Old"))));
    QCOMPARE(serviceMd5(QStringLiteral("New/fresh.txt")), md5(bytes));
}

void TestRemoteChanges::folderRenameTakenInByAFullCheckIsNotSentAfterIt_data()
{
    QTest::addColumn<QByteArray>("editAfterMove");
    QTest::newRow("left as it was") << QByteArray();
    QTest::newRow("edited at its new place meanwhile") << QByteArray("edited here after the moves, longer");
}

// The user renames a folder, moves its parent away and makes a folder at the
// old name again, and a full check starts at once: it finds the tree as it is
// now while the intake still holds the renames. Handed on after the check,
// they no longer describe the disk: the inner one, sent then, would move the
// folder made again at the old name on the service.
void TestRemoteChanges::folderRenameTakenInByAFullCheckIsNotSentAfterIt()
{
    QFETCH(QByteArray, editAfterMove);
    // The intake's hold at real speed, so that the check ends within it.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("Docs/Sub/kept.txt"), "as synced"));
    // A second for the watcher to watch the folders made here.
    QTest::qWait(1000);
    g_emulator->clearRequests();
    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Docs/Sub")), m_folder->path(QStringLiteral("Docs/Renamed"))));
    // The watcher reports the rename before the parent moves.
    QTest::qWait(300);
    QVERIFY(QDir().rename(m_folder->path(QStringLiteral("Docs")), m_folder->path(QStringLiteral("Other"))));
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Docs/Sub"))));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Docs/Sub/new.txt")), "made at the old name"));
    const QByteArray kept = editAfterMove.isEmpty() ? QByteArray("as synced") : editAfterMove;
    if (!editAfterMove.isEmpty())
        QVERIFY(writeFile(m_folder->path(QStringLiteral("Other/Renamed/kept.txt")), editAfterMove));
    m_manager->leaveForNextRound();

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Docs/Sub/new.txt")), md5("made at the old name"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Other/Renamed/kept.txt")), md5(kept), 60000);
    // What the intake held has been handed on and has run.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
    QVERIFY(waitIdle());
    for (const auto &r : g_emulator->requests())
        QVERIFY2(!r.query.contains(QLatin1String("mvDir=")), qPrintable(r.path + QLatin1Char('?') + r.query));
    QCOMPARE(treeLines(serviceTree()), treeLines(localTree(m_folder->root)));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Other/Renamed/kept.txt"))), kept);
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Docs/Sub/new.txt"))), QByteArray("made at the old name"));
}

void TestRemoteChanges::changeAfterADownloadWhoseEchoAFullCheckTookInGoesUp_data()
{
    QTest::addColumn<bool>("listingHeld");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("renamedTo");
    QTest::addColumn<QString>("onService");
    QTest::newRow("deleted") << false << QStringLiteral("delete") << QString() << QString();
    QTest::newRow("renamed to a name the service forbids")
        << false << QStringLiteral("rename") << QStringLiteral("quote\"1\".txt") << QStringLiteral("quote_1_.txt");
    QTest::newRow("edited") << false << QStringLiteral("edit") << QString() << QStringLiteral("v.txt");
    QTest::newRow("deleted, echo handed on while the check waits for its listing")
        << true << QStringLiteral("delete") << QString() << QString();
}

// The phone's new version of a file comes down, replacing the one here; a
// full check starts at once, and the echo of that download reaches the
// manager only after the check's walk (which takes it in) or while the
// check runs. A change the user makes to the file afterwards is the user's,
// not the download's echo, and goes up.
void TestRemoteChanges::changeAfterADownloadWhoseEchoAFullCheckTookInGoesUp()
{
    QFETCH(bool, listingHeld);
    QFETCH(QString, change);
    QFETCH(QString, renamedTo);
    QFETCH(QString, onService);
    // The intake's hold at real speed, so that the check walks within it.
    yclock::ScopedClock realSpeed(1.0);
    QVERIFY(start());
    QVERIFY(arrives(QStringLiteral("v.txt"), "as synced"));
    QTest::qWait(1500);
    QVERIFY(waitIdle());
    const QString local = m_folder->path(QStringLiteral("v.txt"));
    const QByteArray phone("the phone's newer version");
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("v.txt"), phone));
    QVERIFY(QTest::qWaitFor([&] { return readFile(local) == phone; }, 60000));
    if (listingHeld) {
        QVERIFY(holdFullCheck() >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
        g_emulator->releaseStalled();
    } else {
        // The watcher has read the download's echo by now; the intake holds
        // it for a second more.
        QTest::qWait(400);
        m_manager->leaveForNextRound();
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->intakeHolding(), 30000);
    }
    QVERIFY(waitIdle());

    const QByteArray edited("edited here after the phone's version came down");
    if (change == QLatin1String("delete"))
        QVERIFY(QFile::remove(local));
    else if (change == QLatin1String("rename"))
        QVERIFY(QFile::rename(local, m_folder->path(renamedTo)));
    else
        QVERIFY(writeFile(local, edited));
    const QByteArray expected = change == QLatin1String("edit") ? edited : phone;
    if (change != QLatin1String("edit"))
        QTRY_VERIFY_WITH_TIMEOUT(serviceMd5(QStringLiteral("v.txt")).isEmpty(), 30000);
    if (!onService.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(onService), md5(expected), 30000);
        QCOMPARE(readFile(m_folder->path(onService)), expected);
    }
    QVERIFY(waitIdle());
    QCOMPARE(treeLines(serviceTree()), treeLines(localTree(m_folder->root)));
}

void TestRemoteChanges::stopDuringHandOutLeavesNoEventInUse()
{
    QVERIFY(start());
    auto *event = new YDownloadEvent();
    for (int i = 0; i < 4; ++i) {
        SyncManagerMessage::SyncFile f;
        f.remotePath = RemoteRoot + QStringLiteral("/stop%1.bin").arg(i);
        f.localPath = m_folder->path(QStringLiteral("stop%1.bin").arg(i));
        f.size = 100;
        f.checksum = md5(QByteArray::number(i));
        QVERIFY(event->insertFile(f));
    }
    bool stopped = false;
    m_intercept = [&](const SyncManagerMessage::SyncFile &) {
        if (!stopped) {
            stopped = true;
            // The stop arrives while the hand-out processes pending events.
            QMetaObject::invokeMethod(m_manager.get(), [this] { m_manager->stop([] {}); }, Qt::QueuedConnection);
        }
        return true;
    };
    m_manager->queue()->addEvent(event);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->isStopped(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(YAbstractEvent::liveEvents(), 0, 30000);
    QVERIFY(m_handedOut.size() < 4);
}

void TestRemoteChanges::hostilePathsChangeNothingOutside_data()
{
    QTest::addColumn<QString>("subtype");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    const QString sibling = QStringLiteral("/alice/Yelvo/Sync backup/x.txt");
    const QString dots = QStringLiteral("/alice/Yelvo/Sync/../../x.txt");
    const QString slash = QStringLiteral("/alice/Yelvo/Sync/..\\..\\x.txt");
    QTest::newRow("sibling prefix delete") << "DELETE" << sibling << "";
    QTest::newRow("sibling prefix upload") << "NEW_UPLOAD" << sibling << "";
    QTest::newRow("sibling prefix folder") << "CREATE_DIR" << QStringLiteral("/alice/Yelvo/Sync backup/new") << "";
    QTest::newRow("dots delete") << "DELETE" << dots << "";
    QTest::newRow("dots upload") << "NEW_UPLOAD" << dots << "";
    QTest::newRow("dots move in") << "MOVE_FILE" << RemoteRoot + QStringLiteral("/in.txt") << dots;
    QTest::newRow("backslash delete") << "DELETE" << slash << "";
    QTest::newRow("backslash upload") << "NEW_UPLOAD" << slash << "";
    // The sync root itself, and what lies above it.
    QTest::newRow("root upload") << "NEW_UPLOAD" << RemoteRoot << "";
    QTest::newRow("root upload with a slash") << "NEW_UPLOAD" << RemoteRoot + QStringLiteral("/") << "";
    QTest::newRow("file moved onto the root") << "MOVE_FILE" << RemoteRoot + QStringLiteral("/in.txt") << RemoteRoot;
    QTest::newRow("file copied onto the root") << "COPY" << RemoteRoot + QStringLiteral("/in.txt") << RemoteRoot;
    QTest::newRow("root delete") << "DELETE_DIR" << RemoteRoot << "";
    QTest::newRow("root moved in") << "MOVE_DIR" << RemoteRoot << RemoteRoot + QStringLiteral("/Inner");
    QTest::newRow("area delete") << "DELETE_DIR" << QStringLiteral("/alice/Yelvo") << "";
}

void TestRemoteChanges::hostilePathsChangeNothingOutside()
{
    QFETCH(QString, subtype);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QVERIFY(start());
    // What lies beside the sync folder, where the hostile paths point.
    const QString outside = m_folder->dir.filePath(QStringLiteral("Yelvocloud backup/x.txt"));
    QVERIFY(QDir().mkpath(QFileInfo(outside).path()));
    writeFile(outside, "outside");
    writeFile(m_folder->dir.filePath(QStringLiteral("x.txt")), "outside");
    QVERIFY(arrives(QStringLiteral("in.txt"), "inside"));
    const QStringList before = QDir(m_folder->dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    pushCrafted(subtype, from, to);
    QVERIFY(arrives(QStringLiteral("marker.txt"), "marker"));

    QCOMPARE(readFile(outside), QByteArray("outside"));
    QCOMPARE(readFile(m_folder->dir.filePath(QStringLiteral("x.txt"))), QByteArray("outside"));
    QCOMPARE(QDir(m_folder->dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    QVERIFY(!QFileInfo::exists(m_folder->dir.filePath(QStringLiteral("Yelvocloud backup/new"))));
    QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/x.txt")));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("in.txt"))), QByteArray("inside"));
    for (const QString &handed : qAsConst(m_handedOut))
        QVERIFY2(QDir::cleanPath(handed).startsWith(m_folder->root + QLatin1Char('/')), qPrintable(handed));
    QVERIFY(QFileInfo(m_folder->root).isDir());
    QVERIFY(m_manager->context()->folderCache()->contains(m_folder->root));
    QCOMPARE(serviceMd5(QStringLiteral("in.txt")), md5("inside"));
}

namespace {

// Whether a request of the client named the text in its path or query.
bool clientRequested(const QString &name)
{
    for (const auto &request : g_emulator->requests()) {
        if (request.path.contains(name) || request.query.contains(name))
            return true;
    }
    return false;
}

} // namespace

// A listing that names a file at the sync root's own path (the service's
// answer rewritten on its way): the entry is left out before anything is
// written, so nothing lands beside the sync folder, the root stays what it
// is, and the rest of the listing comes down.
void TestRemoteChanges::listedFileAtTheSyncRootIsLeftOut()
{
    m_folder = std::make_unique<SyncFolder>(QDir::homePath() + QStringLiteral("/remote-XXXXXX"));
    QVERIFY(m_folder->make());
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("rootfile.bin"), "hostile"));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("other.txt"), "other"));
    yemu::Fault rewrite;
    rewrite.kind = yemu::Fault::Rewrite;
    rewrite.pathPattern = QStringLiteral("/Yelvo/Sync$");
    rewrite.find = QStringLiteral("<path>/Sync</path><filename>rootfile.bin</filename>");
    rewrite.replace = QStringLiteral("<path></path><filename>Sync</filename>");
    g_emulator->addFault(rewrite);
    QVERIFY(start(true));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("other.txt"))), QByteArray("other"), 120000);
    QVERIFY(waitIdle());
    const QList<yemu::LoggedRequest> requests = g_emulator->requests();
    QVERIFY(std::any_of(requests.cbegin(), requests.cend(), [](const yemu::LoggedRequest &r) {
        return r.path.endsWith(QLatin1String("/Yelvo/Sync")) && !r.faults.isEmpty();
    }));
    const QStringList beside = QDir(m_folder->dir.path()).entryList({QStringLiteral("Yelvocloud*")},
                                                                    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QCOMPARE(beside, QStringList{QStringLiteral("Yelvocloud")});
    QVERIFY(QFileInfo(m_folder->root).isDir());
    QVERIFY(m_manager->context()->folderCache()->contains(m_folder->root));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("rootfile.bin"))));
    for (const QString &handed : qAsConst(m_handedOut))
        QVERIFY2(handed.startsWith(m_folder->root + QLatin1Char('/')), qPrintable(handed));
}

// The names the engine keeps for itself never travel: another device's
// files and folders of those names do not come down (by the start's full
// check or by a push), get no rows and replace nothing here, their absence
// here deletes nothing on the service, and the user's go nowhere either. A
// move between such a name and a real one is the real one's appearance or
// going.
void TestRemoteChanges::engineNamesNeverTravel()
{
    m_folder = std::make_unique<SyncFolder>(QDir::homePath() + QStringLiteral("/remote-XXXXXX"));
    QVERIFY(m_folder->make());
    const QString stateFile = m_folder->settings->stateFilePath();
    QVERIFY(m_folder->settings->save(stateFile));
    const QByteArray state = readFile(stateFile);
    QVERIFY(!state.isEmpty());
    const QByteArray hostile = YSync::syncdata(RemoteRoot, QDir::homePath() + QStringLiteral("/elsewhere"),
                                               QStringLiteral("alice"), QDir::homePath(), QDir::homePath() + QStringLiteral("/x.db"))
                                   .toJsonBytes();
    // Put while the client is away: the start's full check lists them.
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral(".yelvocloudsyncstate"), hostile));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Sub/.yelvocloud"), "marker"));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Sub/photo.jpg.yelvoclouddownload"), "partial"));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Sub/.Old.yelvocloudmove/in.txt"), "moving"));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Sub/desktop.ini/in.txt"), "icon"));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Sub/kept.txt"), "kept"));
    // A folder named like a temporary file is no file: it syncs.
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Sub/build.tmp/a.txt"), "built"));
    QVERIFY(start(true));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Sub/kept.txt"))), QByteArray("kept"), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Sub/build.tmp/a.txt"))), QByteArray("built"), 120000);
    QVERIFY(waitIdle());
    const QStringList own = {QStringLiteral("Sub/.yelvocloud"), QStringLiteral("Sub/photo.jpg.yelvoclouddownload"),
                             QStringLiteral("Sub/.Old.yelvocloudmove"), QStringLiteral("Sub/desktop.ini")};
    auto nothingCameDown = [&] {
        QCOMPARE(readFile(stateFile), state);
        for (const QString &relative : own) {
            QVERIFY2(!QFileInfo::exists(m_folder->path(relative)), qPrintable(relative));
            QVERIFY2(!row(m_folder->path(relative)).isValid(), qPrintable(relative));
            QVERIFY2(!clientRequested(relative), qPrintable(relative));
        }
        QVERIFY(!row(stateFile).isValid());
        for (QString handed : qAsConst(m_handedOut)) {
            if (handed.endsWith(QLatin1String(".yelvoclouddownload")))
                handed.chop(int(qstrlen(".yelvoclouddownload")));
            QVERIFY2(!hasEngineName(m_folder->root, handed), qPrintable(handed));
        }
    };
    nothingCameDown();
    // A local check and another full check send no deletion of them.
    m_manager->queue()->addEvent(new YConfirmLocalStateEvent(YUuid()));
    QVERIFY(waitIdle());
    m_manager->queue()->addEvent(new YConfirmStateEvent(m_manager->confirmedUuid()));
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral(".yelvocloudsyncstate")), md5(hostile));
    QCOMPARE(serviceMd5(QStringLiteral("Sub/.yelvocloud")), md5("marker"));
    QCOMPARE(serviceMd5(QStringLiteral("Sub/photo.jpg.yelvoclouddownload")), md5("partial"));
    QCOMPARE(serviceMd5(QStringLiteral("Sub/build.tmp/a.txt")), md5("built"));
    QCOMPARE(serviceMd5(QStringLiteral("Sub/.Old.yelvocloudmove/in.txt")), md5("moving"));
    nothingCameDown();

    // Pushed while it runs: a folder in the state file's place, files below
    // engine-named folders, and moves out of and into such names.
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral(".yelvocloudsyncstate"), QByteArray(), QStringLiteral("Sub/state.json")));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral(".yelvocloudsyncstate")));
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Sub/desktop.ini/two.txt"), "icon two"));
    QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Sub/x.yelvoclouddownload")));
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Sub/.yelvocloud"), QByteArray(), QStringLiteral("Sub/marker.txt")));
    QVERIFY(asPhone(QStringLiteral("mv"), QStringLiteral("Sub/kept.txt"), QByteArray(), QStringLiteral("Sub/kept.txt.yelvocloudmove")));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Sub/marker.txt"))), QByteArray("marker"), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_folder->path(QStringLiteral("Sub/state.json"))), hostile, 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_folder->path(QStringLiteral("Sub/kept.txt"))), 60000);
    QVERIFY(arrives(QStringLiteral("last.txt"), "last"));
    QVERIFY(QFileInfo(stateFile).isFile());
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Sub/x.yelvoclouddownload"))));
    QVERIFY(!QFileInfo::exists(m_folder->path(QStringLiteral("Sub/kept.txt.yelvocloudmove"))));
    nothingCameDown();

    // The user's own: a folder named like a share marker with a file in it,
    // a folder mover's copy; a real file beside them goes up.
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Mine/.yelvocloud"))));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Mine/.yelvocloud/in.txt")), "mine"));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Mine/.x.yelvocloudmove")), "copy"));
    QVERIFY(QDir().mkpath(m_folder->path(QStringLiteral("Mine/cache.tmp"))));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Mine/cache.tmp/b.txt")), "cached"));
    QVERIFY(writeFile(m_folder->path(QStringLiteral("Mine/real.txt")), "real"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Mine/real.txt")), md5("real"), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Mine/cache.tmp/b.txt")), md5("cached"), 120000);
    QVERIFY(waitIdle());
    m_manager->queue()->addEvent(new YConfirmStateEvent(m_manager->confirmedUuid()));
    QVERIFY(waitIdle());
    QVERIFY(!serviceHasFolder(QStringLiteral("Mine/.yelvocloud")));
    QVERIFY(!clientRequested(QStringLiteral("Mine/.yelvocloud")));
    QVERIFY(!clientRequested(QStringLiteral("Mine/.x.yelvocloudmove")));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Mine/.yelvocloud/in.txt"))), QByteArray("mine"));
    QVERIFY(serviceHasFolder(QStringLiteral(".yelvocloudsyncstate")));
    QCOMPARE(readFile(stateFile), state);
    QCOMPARE(serviceMd5(QStringLiteral("Mine/cache.tmp/b.txt")), md5("cached"));
    QCOMPARE(serviceMd5(QStringLiteral("Sub/build.tmp/a.txt")), md5("built"));
}

void TestRemoteChanges::contentInTheSyncFolderIsCopied_data()
{
    QTest::addColumn<QString>("meanwhile"); // what happens while the copy reads its source
    QTest::newRow("copied") << QString();
    QTest::newRow("the user's file comes to the destination") << QStringLiteral("destination");
    QTest::newRow("the user changes the source") << QStringLiteral("source");
}

void TestRemoteChanges::contentInTheSyncFolderIsCopied()
{
    QFETCH(QString, meanwhile);
    QVERIFY(start());
    const QByteArray content = syncfixture::content(150000, 7);
    QVERIFY(arrives(QStringLiteral("Orig/same.bin"), content));
    const QString source = m_folder->path(QStringLiteral("Orig/same.bin"));
    const QString local = m_folder->path(QStringLiteral("Copy/same-again.bin"));
    QCOMPARE(m_handedOut.size(), 1);

    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    faulty->addRule(testsupport::onceWhenRead(QStringLiteral("Orig/same.bin"), 65536, [&](const QString &) {
        if (meanwhile == QLatin1String("destination"))
            writeFile(local, "the user's own");
        else if (meanwhile == QLatin1String("source"))
            testsupport::appendTo(source, "edited by the user");
    }));
    FileSystem::ScopedBackend backend(faulty);
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Copy/same-again.bin"), content));
    if (meanwhile == QLatin1String("destination")) {
        QTRY_VERIFY_WITH_TIMEOUT(faulty->fired() > 0, 60000);
        QVERIFY(waitIdle());
        // What the user put there stays; the copy was not put over it.
        QCOMPARE(readFile(local), QByteArray("the user's own"));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(md5(readFile(local)), md5(content), 60000);
        QVERIFY(waitIdle());
        QCOMPARE(row(local).state(), int(YSyncFile::UpdatedFileState));
        QCOMPARE(row(local).checksum(), md5(content));
    }
    QVERIFY(faulty->fired() > 0);
    // The copy is the short cut: nothing was downloaded, unless the copy
    // could not be trusted (its source changed), when the file was downloaded.
    QCOMPARE(m_handedOut.contains(local + QStringLiteral(".yelvoclouddownload")), meanwhile == QLatin1String("source"));
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".yelvoclouddownload")));
    if (meanwhile == QLatin1String("source"))
        QVERIFY(readFile(source).endsWith("edited by the user"));
    else
        QCOMPARE(readFile(source), content);
}

void TestRemoteChanges::folderMoveKeepsWhatCannotMove_data()
{
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("cannot be read") << true;
    QTest::newRow("can be read") << false;
}

void TestRemoteChanges::folderMoveKeepsWhatCannotMove()
{
    QFETCH(bool, unreadable);
    QVERIFY(start());
    // The service keeps the earlier rows' folders: each row has its own.
    const QString tree = unreadable ? QStringLiteral("TreeR") : QStringLiteral("TreeM");
    const auto in = [&](const QString &rest) { return tree + QLatin1Char('/') + rest; };
    QVERIFY(arrives(in(QStringLiteral("One/a.txt")), "one a"));
    QVERIFY(arrives(in(QStringLiteral("Two/locked.txt")), "locked"));
    QVERIFY(arrives(in(QStringLiteral("Two/b.txt")), "two b"));
    // One file cannot be renamed (nor copied away), and perhaps not read either.
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    QList<yfs::FaultyFileSystem::Op> ops{yfs::FaultyFileSystem::OpRename};
    if (unreadable)
        ops << yfs::FaultyFileSystem::OpOpen;
    for (auto op : ops) {
        yfs::FaultyFileSystem::Rule rule;
        rule.op = op;
        rule.pathContains = QStringLiteral("locked.txt");
        rule.err = EACCES;
        faulty->addRule(rule);
    }
    FileSystem::ScopedBackend backend(faulty);
    if (!serviceHasFolder(QStringLiteral("Else")))
        QVERIFY(asPhone(QStringLiteral("mkdir"), QStringLiteral("Else")));
    QVERIFY(asPhone(QStringLiteral("mv"), tree, QByteArray(), QStringLiteral("Else/") + tree));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_folder->path(QStringLiteral("Else/") + in(QStringLiteral("Two/b.txt")))), 60000);
    QVERIFY(waitIdle());
    // Nothing is lost: what could move is at the new place; the file that
    // could not stays where it was until a reconciliation finds it at a path
    // the service no longer has (its unchanged copy then goes to the Trash,
    // and the service's, at the new place, comes down once it can be written).
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Else/") + in(QStringLiteral("One/a.txt")))), QByteArray("one a"));
    QCOMPARE(readFile(m_folder->path(QStringLiteral("Else/") + in(QStringLiteral("Two/b.txt")))), QByteArray("two b"));
    QCOMPARE(serviceMd5(QStringLiteral("Else/") + in(QStringLiteral("Two/locked.txt"))), md5("locked"));
    QVERIFY(readFile(m_folder->path(in(QStringLiteral("Two/locked.txt")))) == "locked"
            || trashedContents(QStringLiteral("locked.txt")).contains("locked"));
    QVERIFY(faulty->fired() > 0);
}

void TestRemoteChanges::syncRootIsDecorated()
{
    QVERIFY(start());
    const QString root = m_folder->root;
    QVERIFY(platform::Bookmarks::contains(root));
    QCOMPARE(platform::Bookmarks::displayName(root), syncRootDisplayName());
    QString icon;
    QVERIFY(platform::hasFolderIcon(root, &icon));
    QCOMPARE(icon, productIconPath());
    // The record is the client's own: it does not go to the service.
    QVERIFY(arrives(QStringLiteral("marker.txt"), "marker"));
    QVERIFY(serviceMd5(QStringLiteral("desktop.ini")).isEmpty());
    QVERIFY(undecorateSyncRoot(root));
    QVERIFY(!platform::Bookmarks::contains(root));
    QVERIFY(!platform::hasFolderIcon(root));
}

void TestRemoteChanges::stopDuringALocalCopyLeavesNoEventInUse()
{
    QVERIFY(start());
    const QByteArray content = syncfixture::content(150000, 11);
    QVERIFY(arrives(QStringLiteral("Orig/held.bin"), content));
    // The copy is held part-way until the stop has begun.
    std::atomic<bool> reading{false};
    std::atomic<bool> release{false};
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    faulty->addRule(testsupport::onceWhenRead(QStringLiteral("Orig/held.bin"), 65536, [&](const QString &) {
        reading = true;
        for (int i = 0; i < 6000 && !release; ++i)
            QThread::msleep(5);
    }));
    FileSystem::ScopedBackend backend(faulty);
    QVERIFY(asPhone(QStringLiteral("put"), QStringLiteral("Copy/held.bin"), content));
    QTRY_VERIFY_WITH_TIMEOUT(reading.load(), 60000);
    std::thread releaser([&] {
        QThread::msleep(200);
        release = true;
    });
    bool stopped = false;
    m_manager->stop([&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 60000);
    releaser.join();
    QTRY_COMPARE_WITH_TIMEOUT(YAbstractEvent::liveEvents(), 0, 30000);
    // The copy ended before the stop did: it is whole at its place, or not there.
    const QString local = m_folder->path(QStringLiteral("Copy/held.bin"));
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".yelvoclouddownload")));
    if (QFileInfo::exists(local))
        QCOMPARE(md5(readFile(local)), md5(content));
    QVERIFY(!m_handedOut.contains(local + QStringLiteral(".yelvoclouddownload")));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    register_download_meta_types();
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-remote-test"), [&] {
        TestRemoteChanges test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_remotechanges.moc"
