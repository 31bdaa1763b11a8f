// Local changes of a real sync folder, seen by the real inotify watcher,
// reaching the service emulator through the sync manager: new and edited
// files, the engine's own writes, a burst of changes, and changes the
// watcher lost.

#include "downloadwiring.h"
#include "syncfixture.h"

#include "clientfixture.h"

#include "blockindex.h"
#include "capturedlog.h"
#include "clock.h"
#include "emulator.h"
#include "filefixtures.h"
#include "watchercall.h"
#include "filesystemwatcher.h"
#include "inotifytree.h"
#include "folderentry.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "store.h"
#include "transformindex.h"
#include "uploader.h"
#include "uploadobserver.h"
#include "yconfirmstateevent.h"
#include "ylocaldeleteevent.h"
#include "ynote.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"
#include "yupl.h"
#include "yuploadevent.h"

#include <QCryptographicHash>
#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

using namespace YSync;
using namespace syncfixture;
using testsupport::callWatcher;
using testsupport::writeFile;

class TestLocalChanges : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void newAndEditedFilesReachTheService();
    void fileWithADecomposedNameGoesUpUnderItsComposedName();
    void badNameInAFolderRenamedBeforeItWentUp_data();
    void badNameInAFolderRenamedBeforeItWentUp();
    void fileWrittenOnAfterItsChecksumGoesUpAsItIsNow();
    void fileWrittenAsAnUploadEndsGoesUpWithTheNext();
    void editWithinTheSecondOfItsUploadGoesUp_data();
    void editWithinTheSecondOfItsUploadGoesUp();
    void ownWritesAreSwallowed();
    void burstQueuesOneLocalReconciliation_data();
    void burstQueuesOneLocalReconciliation();
    void changesTheWatcherLostAreFoundAtOnce_data();
    void changesTheWatcherLostAreFoundAtOnce();
    void newFoldersAreMadeOnTheService();
    void deletesReachTheService();
    void deleteRules();
    void folderThatNeverReachedTheServiceIsForgottenOnceGone();
    void renamesAndMovesReachTheService();
    void newFileAtANameRenamedAwayGoesUpAfterTheRename();
    void uploadQueuedBeforeANameRotationSendsNoOtherFile();
    void folderRenamedBeforeItWasMadeGoesUpUnderItsNewName();
    void whatIsMadeInAFolderJustRenamedGoesUp_data();
    void whatIsMadeInAFolderJustRenamedGoesUp();
    void folderRenamedWhileItsNewParentIsReportedStaysAMove_data();
    void folderRenamedWhileItsNewParentIsReportedStaysAMove();
    void whatChangedJustBeforeAFolderRenameGoesUpAtTheNewPlace();
    void folderMadeJustBeforeItsParentsRenameGoesUpAtTheNewPlace_data();
    void folderMadeJustBeforeItsParentsRenameGoesUpAtTheNewPlace();

private:
    bool startAndSettle(SyncFolder &folder);
    bool waitIdle(int ms = 60000);
    YSyncFile row(const QString &localPath) const;
    int localReconciliations() const;
    int fullReconciliations() const;

    std::unique_ptr<YSyncManager> m_manager;
    std::unique_ptr<Downloadmanager> m_downloads;
    std::unique_ptr<SyncQuiet> m_quiet;
};

void TestLocalChanges::init()
{
    m_quiet = std::make_unique<SyncQuiet>();
    reconciliationLog().clear();
    g_emulator->clearFaults();
    QVERIFY(clearSyncArea());
    transforms::index::instance()->remove(QStringLiteral("/"));
}

void TestLocalChanges::cleanup()
{
    QVERIFY(stopWired(m_manager, m_downloads));
}

bool TestLocalChanges::waitIdle(int ms)
{
    return waitQueueIdle(m_manager.get(), ms);
}

YSyncFile TestLocalChanges::row(const QString &localPath) const
{
    return m_manager->context()->database()->getFileByLocalPath(localPath);
}

int TestLocalChanges::localReconciliations() const
{
    int n = 0;
    for (const auto &r : reconciliationLog())
        n += r.type == ConfirmLocalStateEventType ? 1 : 0;
    return n;
}

int TestLocalChanges::fullReconciliations() const
{
    int n = 0;
    for (const auto &r : reconciliationLog())
        n += r.type == ConfirmStateEventType ? 1 : 0;
    return n;
}

bool TestLocalChanges::startAndSettle(SyncFolder &folder)
{
    m_manager = makeWiredManager(m_downloads);
    const Error err = m_manager->start(folder.settings);
    if (err.isError()) {
        qWarning("start: %s", qPrintable(err.message()));
        return false;
    }
    if (!QTest::qWaitFor([] { return !reconciliationLog().isEmpty(); }, 30000)) {
        qWarning("no reconciliation within 30 s of the start");
        return false;
    }
    // The push subscription's confirmation may come after the first
    // reconciliation has left the queue idle, and may queue work of its own.
    if (!QTest::qWaitFor([this] { return !m_manager->confirmedUuid().isNull(); }, 30000)) {
        qWarning("the push subscription was not confirmed within 30 s of the first reconciliation");
        return false;
    }
    if (!waitIdle()) {
        qWarning("the queue did not come to rest within 60 s of the start");
        return false;
    }
    return true;
}

void TestLocalChanges::newAndEditedFilesReachTheService()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QByteArray a = content(3000, 1);
    const QByteArray b = content(70000, 2);
    QVERIFY(writeFile(folder.path(QStringLiteral("a.txt")), a));
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("docs/deeper"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("docs/deeper/b.bin")), b));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("a.txt")), md5(a), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("docs/deeper/b.bin")), md5(b), 60000);
    QVERIFY(waitIdle());
    // A write seen as two changes may still be held by the intake when the
    // queue is idle: wait for the rows rather than look once.
    QTRY_COMPARE_WITH_TIMEOUT(row(folder.path(QStringLiteral("a.txt"))).state(), int(YSyncFile::UpdatedFileState), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(row(folder.path(QStringLiteral("docs/deeper/b.bin"))).checksum(), md5(b), 30000);

    // An edit goes up as a new revision; the row follows.
    const QByteArray edited = content(5000, 3);
    QVERIFY(writeFile(folder.path(QStringLiteral("a.txt")), edited));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("a.txt")), md5(edited), 60000);
    QVERIFY(waitIdle());
    QTRY_COMPARE_WITH_TIMEOUT(row(folder.path(QStringLiteral("a.txt"))).checksum(), md5(edited), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(row(folder.path(QStringLiteral("a.txt"))).state(), int(YSyncFile::UpdatedFileState), 30000);
    // Black-listed files never travel.
    QVERIFY(writeFile(folder.path(QStringLiteral("~lock.a.txt")), "lock"));
    QVERIFY(writeFile(folder.path(QStringLiteral("after.txt")), "after"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("after.txt")), md5("after"), 60000);
    QVERIFY(serviceMd5(QStringLiteral("~lock.a.txt")).isEmpty());
}

void TestLocalChanges::fileWithADecomposedNameGoesUpUnderItsComposedName()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QString decomposed = QString::fromUtf8("Cafe\xcc\x81 1.txt");
    const QString composed = decomposed.normalized(QString::NormalizationForm_C);
    QVERIFY(decomposed != composed);
    const QByteArray bytes = content(4000, 7);
    QVERIFY(writeFile(folder.path(decomposed), bytes));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(composed), md5(bytes), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(testsupport::readFile(folder.path(composed)), bytes);
    QVERIFY(!QFileInfo::exists(folder.path(decomposed)));
    QTRY_COMPARE_WITH_TIMEOUT(row(folder.path(composed)).checksum(), md5(bytes), 30000);
}

void TestLocalChanges::badNameInAFolderRenamedBeforeItWentUp_data()
{
    QTest::addColumn<QString>("bad");
    QTest::addColumn<QString>("repaired");
    QTest::addColumn<QString>("renamed");   // the folder's new name
    QTest::addColumn<QString>("onService"); // that name repaired
    const QString decomposed = QString::fromUtf8("Cafe\xcc\x81 2.txt");
    QTest::newRow("decomposed file name") << decomposed << decomposed.normalized(QString::NormalizationForm_C)
                                          << QStringLiteral("G") << QStringLiteral("G");
    QTest::newRow("forbidden character") << QStringLiteral("a:b.txt") << QStringLiteral("a_b.txt")
                                         << QStringLiteral("G") << QStringLiteral("G");
    QTest::newRow("blank at the end, folder renamed to a forbidden name")
        << QStringLiteral("trail 2.txt ") << QStringLiteral("trail 2.txt") << QStringLiteral("x:y 3")
        << QStringLiteral("x_y 3");
    QTest::newRow("forbidden characters in a folder and in its file's name")
        << QStringLiteral("x:y 4/q\"4\".txt") << QStringLiteral("x_y 4/q_4_.txt") << QStringLiteral("G")
        << QStringLiteral("G");
}

// A folder made with content and renamed before it reached the service is
// made there anew under its new name (repaired, when the service cannot
// carry it); a file in it whose name the service cannot carry goes up under
// its repaired name, which it has on disk too, and so does a folder in it.
// No name the service cannot carry reaches it.
void TestLocalChanges::badNameInAFolderRenamedBeforeItWentUp()
{
    QFETCH(QString, bad);
    QFETCH(QString, repaired);
    QFETCH(QString, renamed);
    QFETCH(QString, onService);
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QByteArray bytes = content(3000, 9);
    const QByteArray plain = content(2000, 10);
    const QString to = onService + QLatin1Char('/');
    QVERIFY(QDir().mkpath(QFileInfo(folder.path(QStringLiteral("F/") + bad)).path()));
    QVERIFY(writeFile(folder.path(QStringLiteral("F/") + bad), bytes));
    QVERIFY(writeFile(folder.path(QStringLiteral("F/plain.txt")), plain));
    QVERIFY(QDir().rename(folder.path(QStringLiteral("F")), folder.path(renamed)));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(to + QStringLiteral("plain.txt")), md5(plain), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(to + repaired), md5(bytes), 60000);
    QVERIFY(waitIdle());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder.path(to + bad)), 30000);
    QCOMPARE(testsupport::readFile(folder.path(to + repaired)), bytes);
    QCOMPARE(testsupport::readFile(folder.path(to + QStringLiteral("plain.txt"))), plain);
    QTRY_VERIFY_WITH_TIMEOUT(transforms::index::instance()->entries().empty(), 30000);
    const QStringList made = (renamed + QLatin1Char('/') + bad).split(QLatin1Char('/'));
    const QStringList sent = (to + repaired).split(QLatin1Char('/'));
    for (int i = 0; i < made.size(); ++i) {
        if (made.at(i) != sent.at(i))
            QVERIFY2(!serviceSawName(made.at(i)), qPrintable(made.at(i)));
    }
}

void TestLocalChanges::fileWrittenOnAfterItsChecksumGoesUpAsItIsNow()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QByteArray first = content(40000, 21);
    const QByteArray rest = content(30000, 22);
    const QString path = folder.path(QStringLiteral("grows.bin"));

    // The service holds the first allocation back; while it waits, after
    // the engine's checksum, the file is written on.
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.pathPattern = QStringLiteral("^/files/v1/allocate");
    hold.delayMs = 120000;
    hold.times = 1;
    g_emulator->addFault(hold);
    QHash<upload_id_t, QString> paths;
    bool appended = false;
    auto watch = yupl::observer::create();
    watch->on_added([&](upload_id_t id, QString p, yupl::Action, qint64) { paths.insert(id, p); })
        ->on_updated([&](upload_id_t id, yupl::Action action, qint64, qint64) {
            if (action == yupl::Allocating && paths.value(id) == path && !appended) {
                testsupport::appendTo(path, rest);
                appended = true;
            }
        })
        ->on_removed([](upload_id_t) {})
        ->on_counts([](Count, Count) {})
        ->on_tags([](tag_t, Count, Count) {});
    QVERIFY(writeFile(path, first));

    QTRY_VERIFY_WITH_TIMEOUT(appended, 60000);
    // The held allocation goes on once the file has grown (released until
    // it has reached the emulator's wait).
    QTRY_COMPARE_WITH_TIMEOUT((g_emulator->releaseStalled(), serviceMd5(QStringLiteral("grows.bin"))), md5(first + rest),
                              60000);
    QTRY_COMPARE_WITH_TIMEOUT(row(path).checksum(), md5(first + rest), 30000);
    QCOMPARE(row(path).state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(BlockIndex::blockTypeAt(path), 0);
}

void TestLocalChanges::fileWrittenAsAnUploadEndsGoesUpWithTheNext()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QString first = folder.path(QStringLiteral("first.txt"));
    const QString late = folder.path(QStringLiteral("docs/late.bin"));
    const QByteArray lateContent = content(70000, 31);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("docs"))));
    QVERIFY(waitIdle());
    // The first file goes up in an upload of its own, unseen by the watcher.
    m_manager->context()->ignoreList()->addBusyPath(first, BusyLocalWrite);
    QVERIFY(writeFile(first, "first"));
    QVERIFY(m_quiet->wait(m_manager.get()));
    auto *event = new YUploadEvent(first, false);
    QCOMPARE(event->fileCount(), 1);
    QPointer<YUploadEvent> running(event);

    // The late file is reported after the upload has taken its last result
    // and before its completion has been delivered (the engine's own
    // connection to the results was made first, so it is served first).
    bool reported = false, takenByEnding = true;
    const auto uploader = yupl::current_uploader();
    QVERIFY(uploader);
    QObject context;
    QObject::connect(uploader.get(), &yupl::uploader::finished, &context,
                     [&](std::shared_ptr<yupl::uploadrequest> req, Error) {
                         if (reported || !req || !req->data || req->data->localpath != first || !running)
                             return;
                         reported = true;
                         
                         QVERIFY(writeFile(late, lateContent));
                         m_manager->local_filesystem_event(make_event(Event::Added, late, false));
                         takenByEnding = running->containsFile(late);
                     });
    m_manager->queue()->addEvent(event);
    QTRY_VERIFY_WITH_TIMEOUT(reported, 60000);
    QVERIFY(!takenByEnding);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("docs/late.bin")), md5(lateContent), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(row(late).checksum(), md5(lateContent), 30000);
    QCOMPARE(row(late).state(), int(YSyncFile::UpdatedFileState));
}

void TestLocalChanges::editWithinTheSecondOfItsUploadGoesUp_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("seen by the watcher") << false;
    QTest::newRow("found by the reconciliation at the next start") << true;
}

void TestLocalChanges::editWithinTheSecondOfItsUploadGoesUp()
{
    QFETCH(bool, restart);
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QString local = folder.path(QStringLiteral("report.txt"));
    const QByteArray first = content(4000, 11);
    QVERIFY(writeFile(local, first));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("report.txt")), md5(first), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(row(local).checksum(), md5(first), 30000);
    QVERIFY(waitIdle());
    const QDateTime sent = QFileInfo(local).lastModified();
    if (restart)
        cleanup();

    // An edit of the same size whose time falls within the same second as
    // the version that went up (a quick second save).
    const QByteArray second = content(4000, 12);
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(second), qint64(second.size()));
    QVERIFY(file.flush()); // the time set below is the last change
    const int ms = int(sent.toMSecsSinceEpoch() % 1000);
    QVERIFY(file.setFileTime(sent.addMSecs(1 + (ms + 400) % 999 - ms), QFileDevice::FileModificationTime));
    file.close();
    QCOMPARE(QFileInfo(local).lastModified().toSecsSinceEpoch(), sent.toSecsSinceEpoch());
    if (restart)
        QVERIFY(startAndSettle(folder));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("report.txt")), md5(second), 60000);
    QVERIFY(waitIdle());
    QTRY_COMPARE_WITH_TIMEOUT(row(local).checksum(), md5(second), 30000);
}

void TestLocalChanges::ownWritesAreSwallowed()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    // The engine marks a file it writes itself; the watcher's report of that
    // write is its own echo and goes nowhere.
    const QString own = folder.path(QStringLiteral("own.txt"));
    m_manager->context()->ignoreList()->addBusyPath(own, BusyLocalWrite);
    QVERIFY(writeFile(own, "written by the engine"));
    QVERIFY(writeFile(folder.path(QStringLiteral("user.txt")), "the user's"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("user.txt")), md5("the user's"), 60000);
    QVERIFY(waitIdle());
    QVERIFY(serviceMd5(QStringLiteral("own.txt")).isEmpty());
    // The mark is used up: the user's next change of that file goes up.
    QVERIFY(writeFile(own, "then changed by the user"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("own.txt")), md5("then changed by the user"), 60000);
}

void TestLocalChanges::burstQueuesOneLocalReconciliation_data()
{
    QTest::addColumn<bool>("ownWrites");
    QTest::addColumn<int>("reconciliations");
    QTest::newRow("the user's changes") << false << 1;
    // A large download writes as fast: its echoes are not changes to catch up with.
    QTest::newRow("the engine's own writes") << true << 0;
}

void TestLocalChanges::burstQueuesOneLocalReconciliation()
{
    QFETCH(bool, ownWrites);
    QFETCH(int, reconciliations);
    SyncFolder folder;
    QVERIFY(folder.make());
    constexpr int Files = 200;
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("burst"))));
    for (int i = 0; i < Files; ++i)
        QVERIFY(writeFile(folder.path(QStringLiteral("burst/f%1.txt").arg(i)), QByteArray::number(i)));
    QVERIFY(startAndSettle(folder));
    const int before = localReconciliations();
    {
        // The burst is reported within one second, as a copy of many files is.
        yclock::ScopedClock slow(0.01);
        slow.clock().advance(10000); // earlier seconds leave the rate table
        for (int i = 0; i < Files; ++i) {
            const QString path = folder.path(QStringLiteral("burst/f%1.txt").arg(i));
            if (ownWrites)
                m_manager->context()->ignoreList()->addBusyPath(path, BusyLocalWrite);
            m_manager->local_filesystem_event(make_event(Event::Added, path, false));
        }
        QCOMPARE(m_manager->queue()->hasQueuedLocalConfirm(), reconciliations > 0);
    }
    QVERIFY(waitIdle());
    QCOMPARE(localReconciliations() - before, reconciliations);
    // Every change was still processed.
    for (int i = 0; i < Files; ++i)
        QCOMPARE(serviceMd5(QStringLiteral("burst/f%1.txt").arg(i)), md5(QByteArray::number(i)));
}

void TestLocalChanges::changesTheWatcherLostAreFoundAtOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("kernel queue overflow") << "overflow";
    QTest::newRow("read failure") << "read";
    QTest::newRow("folder that cannot be watched") << "unwatchable";
    QTest::newRow("sync folder moved away and back") << "moved root";
}

void TestLocalChanges::changesTheWatcherLostAreFoundAtOnce()
{
    QFETCH(QString, fault);
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("Deep"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("Deep/kept.txt")), "kept"));
    QVERIFY(startAndSettle(folder));
    QCOMPARE(serviceMd5(QStringLiteral("Deep/kept.txt")), md5("kept"));
    const std::shared_ptr<FSEvents> intake = m_manager->localIntake();
    QVERIFY(intake && intake->watchId() != -1);
    QObject *watcher = intake->watcher()->platformWatcher();
    const int id = intake->watchId();
    const QByteArray late = content(2000, 41);
    const QString latePath = folder.path(QStringLiteral("Deep/late.txt"));
    // Set when the engine reports the sync folder gone.
    std::unique_ptr<QSignalSpy> lost;

    if (fault == QLatin1String("overflow")) {
        // Reading stops, a burst fills the kernel's queue (with names the
        // engine ignores, so that the burst alone brings no check), and the
        // change that follows is lost with the overflow.
        const int limit = platform::InotifyTree::maxQueuedEvents();
        if (limit <= 0 || limit > 200000)
            QSKIP("the kernel's queue is too large to fill here");
        QVERIFY(callWatcher(watcher, "holdReading", Q_ARG(int, id), Q_ARG(bool, true)));
        const QByteArray scratch = QFile::encodeName(folder.path(QStringLiteral("burst.tmp")));
        for (int i = 0; i <= limit / 3 + 10; ++i) {
            const int fd = ::open(scratch.constData(), O_CREAT | O_WRONLY, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
            QCOMPARE(::unlink(scratch.constData()), 0);
        }
        QVERIFY(writeFile(latePath, late));
        QVERIFY(callWatcher(watcher, "holdReading", Q_ARG(int, id), Q_ARG(bool, false)));
    } else if (fault == QLatin1String("read")) {
        // The change waits in the kernel's queue; the read fails and the
        // watcher starts over on a new descriptor without it.
        QVERIFY(callWatcher(watcher, "holdReading", Q_ARG(int, id), Q_ARG(bool, true)));
        QVERIFY(writeFile(latePath, late));
        QVERIFY(callWatcher(watcher, "failNextRead", Q_ARG(int, id), Q_ARG(int, EIO)));
        QVERIFY(callWatcher(watcher, "holdReading", Q_ARG(int, id), Q_ARG(bool, false)));
    } else if (fault == QLatin1String("unwatchable")) {
        // A new folder gets no watch (as at the limit of watches): its
        // content at the start is reported, later writes in it are not.
        QVERIFY(callWatcher(watcher, "failWatchesBelow", Q_ARG(int, id),
                            Q_ARG(QString, folder.path(QStringLiteral("Fresh"))), Q_ARG(int, ENOSPC)));
        QVERIFY(QDir().mkpath(folder.path(QStringLiteral("Fresh"))));
        QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Fresh")), 60000);
        QVERIFY(waitIdle());
        QVERIFY(writeFile(folder.path(QStringLiteral("Fresh/late.txt")), late));
    } else {
        // The sync folder goes away for a moment and comes back with a new
        // file: nothing is watched while it is away.
        CapturedLog log;
        lost = std::make_unique<QSignalSpy>(m_manager.get(), &YSyncManager::root_unavailable);
        const QString away = folder.dir.filePath(QStringLiteral("away"));
        QVERIFY(QDir().rename(folder.root, away));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Unable to refresh ") + folder.root), 30000);
        QVERIFY(writeFile(away + QStringLiteral("/Deep/late.txt"), late));
        QVERIFY(QDir().rename(away, folder.root));
    }

    const QString onService = fault == QLatin1String("unwatchable") ? QStringLiteral("Fresh/late.txt")
                                                                     : QStringLiteral("Deep/late.txt");
    QTRY_VERIFY_WITH_TIMEOUT((lost && !lost->isEmpty()) || serviceMd5(onService) == md5(late), 60000);
    if (lost && !lost->isEmpty()) {
        // The engine looked at the folder while it was away (a busy machine
        // lets it): it stops there, with nothing lost. Starting it again once
        // the folder is back is the sync's own part (tst_syncroot).
        QCOMPARE(serviceMd5(QStringLiteral("Deep/kept.txt")), md5("kept"));
        return;
    }
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("Deep/kept.txt")), md5("kept"));
    QVERIFY(localReconciliations() >= 1);
}

void TestLocalChanges::newFoldersAreMadeOnTheService()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const auto cache = m_manager->context()->folderCache();
    g_emulator->clearRequests();
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("Empty"))));
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Empty")), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(cache->folderState(folder.path(QStringLiteral("Empty"))), int(FolderEntry::Updated));
    QCOMPARE(m_manager->context()->database()->getFolderByLocalPath(folder.path(QStringLiteral("Empty"))).state(),
             int(FolderEntry::Updated));
    bool sent = false;
    for (const auto &r : g_emulator->requests())
        sent |= r.method == QLatin1String("POST") && r.path.endsWith(QLatin1String("/Sync/Empty"))
                && r.query.contains(QLatin1String("mkDir=true"));
    QVERIFY(sent);

    // A refused folder leaves the cache and the database again.
    yemu::Fault fault = yemu::Fault::withStatus(QStringLiteral("Refused"), 500);
    g_emulator->addFault(fault);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("Refused"))));
    const auto refusedAsked = [] {
        const QList<yemu::LoggedRequest> requests = g_emulator->requests();
        return std::any_of(requests.cbegin(), requests.cend(),
                           [](const yemu::LoggedRequest &r) { return r.path.endsWith(QLatin1String("Refused")); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(refusedAsked(), 60000);
    QVERIFY(waitIdle());
    g_emulator->clearFaults();
    QVERIFY(!cache->contains(folder.path(QStringLiteral("Refused"))));
    QVERIFY(!m_manager->context()->database()->getFolderByLocalPath(folder.path(QStringLiteral("Refused"))).isValid());
    QVERIFY(!serviceHasFolder(QStringLiteral("Refused")));
}

void TestLocalChanges::deletesReachTheService()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QStringList files{QStringLiteral("a.txt"), QStringLiteral("dir/b.txt"), QStringLiteral("dir/sub/c.txt")};
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("dir/sub"))));
    for (const QString &f : files)
        QVERIFY(writeFile(folder.path(f), f.toUtf8()));
    for (const QString &f : files)
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(f), md5(f.toUtf8()), 60000);
    QVERIFY(waitIdle());

    QVERIFY(QFile::remove(folder.path(QStringLiteral("a.txt"))));
    QVERIFY(QDir(folder.path(QStringLiteral("dir"))).removeRecursively());
    QTRY_VERIFY_WITH_TIMEOUT(serviceMd5(QStringLiteral("a.txt")).isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!serviceHasFolder(QStringLiteral("dir")), 60000);
    QVERIFY(waitIdle());
    for (const QString &f : files) {
        QVERIFY2(serviceMd5(f).isEmpty(), qPrintable(f));
        QVERIFY2(!row(folder.path(f)).isValid(), qPrintable(f));
    }
    QVERIFY(!m_manager->context()->folderCache()->contains(folder.path(QStringLiteral("dir"))));
    QVERIFY(!m_manager->context()->folderCache()->contains(folder.path(QStringLiteral("dir/sub"))));
}

// A path that is back on disk is not deleted; a link standing where a file
// was is deleted on the service all the same, as is a black-listed path.
void TestLocalChanges::deleteRules()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    QVERIFY(writeFile(folder.path(QStringLiteral("back.txt")), "back"));
    QVERIFY(writeFile(folder.path(QStringLiteral("link.txt")), "link"));
    QVERIFY(writeFile(folder.path(QStringLiteral("target.txt")), "target"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("link.txt")), md5("link"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("back.txt")), md5("back"), 60000);
    QVERIFY(waitIdle());

    auto *back = new YLocalDeleteEvent(folder.path(QStringLiteral("back.txt")));
    QVERIFY(!back->isValid());
    delete back;
    // Started all the same, it succeeds and sends nothing.
    back = new YLocalDeleteEvent(folder.path(QStringLiteral("back.txt")));
    bool completed = false;
    connect(back, &YAbstractEvent::eventCompleted, this, [&] { completed = true; });
    g_emulator->clearRequests();
    QVERIFY(back->start());
    QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
    QVERIFY(back->succeeded());
    delete back;
    QCOMPARE(serviceMd5(QStringLiteral("back.txt")), md5("back"));

    QVERIFY(QFile::remove(folder.path(QStringLiteral("link.txt"))));
    QVERIFY(QFile::link(folder.path(QStringLiteral("target.txt")), folder.path(QStringLiteral("link.txt"))));
    QTRY_VERIFY_WITH_TIMEOUT(serviceMd5(QStringLiteral("link.txt")).isEmpty(), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!row(folder.path(QStringLiteral("link.txt"))).isValid());
    QCOMPARE(serviceMd5(QStringLiteral("target.txt")), md5("target"));

    // A black-listed name that still exists is deleted too (its row, had it one, goes).
    auto *listed = new YLocalDeleteEvent(folder.path(QStringLiteral("x.tmp")));
    QVERIFY(writeFile(folder.path(QStringLiteral("x.tmp")), "tmp"));
    QVERIFY(listed->isValid());
    delete listed;
    // Neither a row nor a folder: nothing is sent and the event fails.
    auto *unknown = new YLocalDeleteEvent(folder.path(QStringLiteral("never.txt")));
    completed = false;
    connect(unknown, &YAbstractEvent::eventCompleted, this, [&] { completed = true; });
    QVERIFY(unknown->start());
    QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
    QVERIFY(!unknown->succeeded());
    delete unknown;
}

// A client ended after taking a new folder and the files in it into its
// database, before any of it reached the service; the user then moved the
// folder away. Its rows left, the rest goes the usual way.
void TestLocalChanges::folderThatNeverReachedTheServiceIsForgottenOnceGone()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    const QString inner = folder.path(QStringLiteral("Half/Inner"));
    {
        auto db = std::make_shared<YDao::YSyncDatabase>(folder.settings->databasepath, folder.settings);
        QVERIFY(db->isValid());
        YSyncFolderCache cache(folder.settings, db, std::make_shared<YIgnoreList>());
        QVERIFY(cache.init());
        const qint64 parent = cache.createFolder(inner);
        QVERIFY(parent > 0);
        QVERIFY(writeFile(inner + QStringLiteral("/f.txt"), "never sent"));
        YSyncFile file = YSyncFile::fromFileInfo(QFileInfo(inner + QStringLiteral("/f.txt")));
        file.setRemotePath(RemoteRoot + QStringLiteral("/Half/Inner/f.txt"));
        file.setFolderId(parent);
        file.setChecksum(md5("never sent"));
        file.setState(YSyncFile::UploadingFileState);
        QVERIFY(db->insertFile(file));
        db->close();
    }
    QVERIFY(QDir().rename(inner, folder.dir.filePath(QStringLiteral("Away"))));
    g_emulator->clearRequests();

    // The upload whose file went is no work waiting under the folders, and
    // nothing of them is on the service: they are taken for folders the
    // service deleted and their rows go, instead of the moved folder's delete
    // failing with every check while the other stays on this side only.
    m_manager = makeWiredManager(m_downloads);
    QVERIFY(!m_manager->start(folder.settings).isError());
    QTRY_VERIFY_WITH_TIMEOUT(fullReconciliations() >= 1 && !m_manager->restartPending()
                                 && !m_manager->queue()->isProcessing() && !m_manager->queue()->hasWaitingEvents(),
                             60000);
    const auto cache = m_manager->context()->folderCache();
    QVERIFY(!cache->contains(inner));
    QVERIFY(!row(inner + QStringLiteral("/f.txt")).isValid());
    QCOMPARE(QFileInfo(folder.path(QStringLiteral("Half"))).isDir(), serviceHasFolder(QStringLiteral("Half")));
    QCOMPARE(cache->contains(folder.path(QStringLiteral("Half"))), serviceHasFolder(QStringLiteral("Half")));
    QVERIFY(!serviceHasFolder(QStringLiteral("Half/Inner")));
    // Settled: a further check finds nothing to do.
    g_emulator->clearRequests();
    reconciliationLog().clear();
    m_manager->queue()->addEvent(new YConfirmStateEvent(YUuid()));
    QTRY_VERIFY_WITH_TIMEOUT(fullReconciliations() == 1, 60000);
    QVERIFY(waitIdle());
    for (const auto &r : g_emulator->requests())
        QVERIFY2(r.method != QLatin1String("POST"), qPrintable(r.path + QLatin1Char('?') + r.query));
}

void TestLocalChanges::renamesAndMovesReachTheService()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    constexpr int Files = 1000;
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("big/inner"))));
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("target"))));
    for (int i = 0; i < Files; ++i)
        QVERIFY(writeFile(folder.path(QStringLiteral("big/inner/f%1").arg(i)), QByteArray::number(i)));
    QVERIFY(writeFile(folder.path(QStringLiteral("a.txt")), "a"));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("a.txt")), md5("a"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("big/inner/f%1").arg(Files - 1)), md5(QByteArray::number(Files - 1)),
                              120000);
    QVERIFY(waitIdle(120000));
    for (int i = 0; i < Files; ++i)
        QCOMPARE(row(folder.path(QStringLiteral("big/inner/f%1").arg(i))).state(), int(YSyncFile::UpdatedFileState));

    g_emulator->clearRequests();
    QVERIFY(QFile::rename(folder.path(QStringLiteral("a.txt")), folder.path(QStringLiteral("b.txt"))));
    QVERIFY(QDir().rename(folder.path(QStringLiteral("big")), folder.path(QStringLiteral("target/moved"))));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("b.txt")), md5("a"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("target/moved/inner/f0")), md5("0"), 60000);
    QVERIFY(waitIdle());
    QVERIFY(serviceMd5(QStringLiteral("a.txt")).isEmpty());
    QVERIFY(!serviceHasFolder(QStringLiteral("big")));

    int mv = 0, mvDir = 0, allocations = 0;
    for (const auto &r : g_emulator->requests()) {
        mv += r.query.contains(QLatin1String("mv=")) ? 1 : 0;
        mvDir += r.query.contains(QLatin1String("mvDir=")) ? 1 : 0;
        allocations += r.endpoint == QLatin1String("allocate") ? 1 : 0;
    }
    QCOMPARE(mv, 1);
    QCOMPARE(mvDir, 1);
    QCOMPARE(allocations, 0);

    const YSyncFile moved = row(folder.path(QStringLiteral("b.txt")));
    QCOMPARE(moved.state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(moved.remotePath(), RemoteRoot + QStringLiteral("/b.txt"));
    QVERIFY(!row(folder.path(QStringLiteral("a.txt"))).isValid());
    for (int i = 0; i < Files; i += 97) {
        const YSyncFile r = row(folder.path(QStringLiteral("target/moved/inner/f%1").arg(i)));
        QVERIFY(r.isValid());
        QCOMPARE(r.remotePath(), RemoteRoot + QStringLiteral("/target/moved/inner/f%1").arg(i));
        QVERIFY(!row(folder.path(QStringLiteral("big/inner/f%1").arg(i))).isValid());
    }
    QVERIFY(m_manager->context()->folderCache()->contains(folder.path(QStringLiteral("target/moved/inner"))));
    QVERIFY(!m_manager->context()->folderCache()->contains(folder.path(QStringLiteral("big"))));
}

// A log rotated while an upload runs: the new log must not go up with that
// upload, ahead of the rename that moves the old log's content away.
void TestLocalChanges::newFileAtANameRenamedAwayGoesUpAfterTheRename()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QString log = folder.path(QStringLiteral("app.log"));
    const QString rotated = folder.path(QStringLiteral("app.log.1"));
    const QString other = folder.path(QStringLiteral("other.txt"));
    const QByteArray old = content(1200, 41), fresh = content(800, 42);
    QVERIFY(writeFile(log, old));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("app.log")), md5(old), 60000);
    QVERIFY(m_quiet->wait(m_manager.get()));

    // Reported at once, as the intake hands them on in one tick: an upload
    // starts, the rename waits behind it, then the new log.
    QVERIFY(writeFile(other, "other"));
    QVERIFY(QFile::rename(log, rotated));
    QVERIFY(writeFile(log, fresh));
    m_manager->local_filesystem_event(make_event(Event::Added, other, false));
    m_manager->local_filesystem_event(make_event(Event::Moved, log, false, rotated));
    m_manager->local_filesystem_event(make_event(Event::Added, log, false));

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("app.log")), md5(fresh), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("app.log.1")), md5(old), 60000);
    // At rest, the watcher's own reports of the same changes handled too.
    QVERIFY(m_quiet->wait(m_manager.get()));
    QCOMPARE(serviceMd5(QStringLiteral("app.log.1")), md5(old));
    QCOMPARE(serviceMd5(QStringLiteral("app.log")), md5(fresh));
    QCOMPARE(testsupport::readFile(rotated), old);
    QCOMPARE(testsupport::readFile(log), fresh);
    // Not even for a while: the rotated log never held the new content there.
    QVERIFY(!serviceRevisionMd5s(QStringLiteral("app.log.1")).contains(md5(fresh)));
}

// Backup-style rotation of two synced logs (a -> tmp, b -> a, tmp -> b) right
// after an edit of a, whose upload waits behind other work: when it runs, a
// holds b's file. That file must not go up as a's edit; the edit goes up at
// the name it was moved to.
void TestLocalChanges::uploadQueuedBeforeANameRotationSendsNoOtherFile()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QString a = folder.path(QStringLiteral("rot.a.log"));
    const QString b = folder.path(QStringLiteral("rot.b.log"));
    const QString tmp = folder.path(QStringLiteral("rot.c.log"));
    const QByteArray a0 = content(1500, 51), b0 = content(1700, 52), a1 = content(1900, 53);
    QVERIFY(writeFile(a, a0));
    QVERIFY(writeFile(b, b0));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("rot.a.log")), md5(a0), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("rot.b.log")), md5(b0), 60000);
    QVERIFY(m_quiet->wait(m_manager.get()));

    // A new folder whose creation the service holds back keeps the queue
    // busy; the edit's upload waits behind it, the renames behind that.
    QVERIFY(holdQueueWithNewFolder(m_manager.get(), folder.path(QStringLiteral("Holder"))));
    QVERIFY(writeFile(a, a1));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->queue()->hasQueuedUpload(), 30000);
    QVERIFY(QFile::rename(a, tmp));
    QVERIFY(QFile::rename(b, a));
    QVERIFY(QFile::rename(tmp, b));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->queue()->localMoves().size(), 3, 30000);

    QTRY_VERIFY_WITH_TIMEOUT((g_emulator->releaseStalled(), serviceHasFolder(QStringLiteral("Holder"))), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("rot.b.log")), md5(a1), 60000);
    QVERIFY(waitIdle());
    QCOMPARE(serviceMd5(QStringLiteral("rot.a.log")), md5(b0));
    QVERIFY(serviceMd5(QStringLiteral("rot.c.log")).isEmpty());
    QCOMPARE(testsupport::readFile(a), b0);
    QCOMPARE(testsupport::readFile(b), a1);
    // Not even for a while: what became b never held b's own old content.
    QVERIFY(!serviceRevisionMd5s(QStringLiteral("rot.b.log")).contains(md5(b0)));
    QCOMPARE(row(b).checksum(), md5(a1));
    QCOMPARE(row(a).checksum(), md5(b0));
}

void TestLocalChanges::folderRenamedBeforeItWasMadeGoesUpUnderItsNewName()
{
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    // Made, filled and renamed at once: nothing of it has reached the service yet.
    const QByteArray big = testsupport::noise(768 * 1024, 5);
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("fresh/sub"))));
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("fresh/empty"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("fresh/a.bin")), big));
    QVERIFY(writeFile(folder.path(QStringLiteral("fresh/sub/b.txt")), "b"));
    QVERIFY(QDir().rename(folder.path(QStringLiteral("fresh")), folder.path(QStringLiteral("renamed"))));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("renamed/a.bin")), md5(big), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("renamed/sub/b.txt")), md5("b"), 60000);
    QVERIFY(waitIdle());
    QVERIFY(serviceHasFolder(QStringLiteral("renamed/empty")));
    QVERIFY(!serviceHasFolder(QStringLiteral("fresh")));
    QCOMPARE(row(folder.path(QStringLiteral("renamed/a.bin"))).state(), int(YSyncFile::UpdatedFileState));
    QVERIFY(!row(folder.path(QStringLiteral("fresh/a.bin"))).isValid());
}

void TestLocalChanges::whatIsMadeInAFolderJustRenamedGoesUp_data()
{
    QTest::addColumn<QString>("renamed");
    QTest::addColumn<QString>("onService");
    QTest::addColumn<QByteArray>("keptEdit");
    QTest::newRow("plain name") << QStringLiteral("d3") << QStringLiteral("d3") << QByteArray();
    QTest::newRow("name the service forbids") << QStringLiteral("x:y 3") << QStringLiteral("x_y 3") << QByteArray();
    QTest::newRow("file moved along edited at once")
        << QStringLiteral("d3") << QStringLiteral("d3") << QByteArray("edited at the new place, longer than before");
}

void TestLocalChanges::whatIsMadeInAFolderJustRenamedGoesUp()
{
    QFETCH(QString, renamed);
    QFETCH(QString, onService);
    QFETCH(QByteArray, keptEdit);
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const QByteArray synced = content(900, 21);
    const QByteArray kept = keptEdit.isEmpty() ? synced : keptEdit;
    QVERIFY(QDir().mkpath(folder.path(QStringLiteral("d2"))));
    QVERIFY(writeFile(folder.path(QStringLiteral("d2/kept.txt")), synced));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("d2/kept.txt")), md5(synced), 60000);
    QVERIFY(waitIdle());
    const int fullBefore = fullReconciliations();

    // The user renames the folder and at once makes a folder and a file in
    // it: both are new there, no part of what the move takes along.
    const QByteArray fresh = content(1000, 22);
    QVERIFY(QDir().rename(folder.path(QStringLiteral("d2")), folder.path(renamed)));
    QVERIFY(QDir().mkpath(folder.path(renamed + QStringLiteral("/made"))));
    QVERIFY(writeFile(folder.path(renamed + QStringLiteral("/fresh.txt")), fresh));
    // An edit of a file the move takes along goes up once the move has run.
    if (!keptEdit.isEmpty())
        QVERIFY(writeFile(folder.path(renamed + QStringLiteral("/kept.txt")), keptEdit));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(onService + QStringLiteral("/kept.txt")), md5(kept), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(onService + QStringLiteral("/fresh.txt")), md5(fresh), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(onService + QStringLiteral("/made")), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!serviceHasFolder(QStringLiteral("d2")));
    QVERIFY(QFileInfo(folder.path(onService + QStringLiteral("/made"))).isDir());
    QCOMPARE(testsupport::readFile(folder.path(onService + QStringLiteral("/fresh.txt"))), fresh);
    QCOMPARE(testsupport::readFile(folder.path(onService + QStringLiteral("/kept.txt"))), kept);
    QCOMPARE(row(folder.path(onService + QStringLiteral("/kept.txt"))).checksum(), md5(kept));
    // The live road took them up once the move had ended.
    QCOMPARE(fullReconciliations(), fullBefore);
}

void TestLocalChanges::folderRenamedWhileItsNewParentIsReportedStaysAMove_data()
{
    QTest::addColumn<bool>("writeAfter");

    QTest::newRow("left empty") << false;
    QTest::newRow("written to after the rename") << true;
}

// Another device makes a folder with a subfolder; the engine makes both here,
// and the echo of the parent comes back with content, so that the intake
// reports the parent's content a few seconds later. The user renames the
// subfolder meanwhile: it must go up as the move it is, not as a new folder
// beside the old one, and what the user writes into it is kept.
void TestLocalChanges::folderRenamedWhileItsNewParentIsReportedStaysAMove()
{
    QFETCH(bool, writeAfter);
    // The intake's hold and the parent's report at real speed, so that the
    // rename comes in while the parent is being reported.
    yclock::ScopedClock realSpeed(1.0);
    SyncFolder folder;
    QVERIFY(folder.make());
    QVERIFY(startAndSettle(folder));
    const int fullBefore = fullReconciliations();

    QVERIFY(asDevice(QStringLiteral("mkdir"), QStringLiteral("Parent")));
    QVERIFY(asDevice(QStringLiteral("mkdir"), QStringLiteral("Parent/Sub")));
    const auto cache = m_manager->context()->folderCache();
    const QString sub = folder.path(QStringLiteral("Parent/Sub"));
    QVERIFY(QTest::qWaitFor([&] { return cache->contains(sub); }, 60000));
    // The watcher watches the new folders once the intake holds what it saw
    // of them (a rename before that is never seen as one); the parent is
    // reported only seconds later.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->intakeHolding(), 30000);
    QVERIFY(QDir().rename(sub, folder.path(QStringLiteral("Parent/Renamed"))));
    if (writeAfter)
        QVERIFY(writeFile(folder.path(QStringLiteral("Parent/Renamed/fresh.txt")), "fresh"));

    QTRY_VERIFY_WITH_TIMEOUT(serviceHasFolder(QStringLiteral("Parent/Renamed")), 60000);
    QVERIFY(waitIdle());
    QVERIFY(!serviceHasFolder(QStringLiteral("Parent/Sub")));
    QVERIFY(!cache->contains(sub));
    QVERIFY(cache->contains(folder.path(QStringLiteral("Parent/Renamed"))));
    // The live road did it: no full reconciliation had to find the old folder.
    QCOMPARE(fullReconciliations(), fullBefore);
    if (writeAfter) {
        QCOMPARE(testsupport::readFile(folder.path(QStringLiteral("Parent/Renamed/fresh.txt"))), QByteArray("fresh"));
        QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Parent/Renamed/fresh.txt")), md5("fresh"), 60000);
    }
}

// The user edits a synced file and makes a new one beside it, and renames
// their folder at once: the intake hands on the edit and the new file after
// the rename has happened on disk, so that they name paths that are gone.
// The rename goes to the service as a move, and what changed goes up at the
// new place after it.
void TestLocalChanges::whatChangedJustBeforeAFolderRenameGoesUpAtTheNewPlace()
{
    SyncFolder sync;
    QVERIFY(sync.make());
    QVERIFY(startAndSettle(sync));
    const QByteArray kept = content(700, 61), old = content(900, 62), edited = content(1300, 63),
                     fresh = content(500, 64);
    QVERIFY(QDir().mkpath(sync.path(QStringLiteral("d"))));
    QVERIFY(writeFile(sync.path(QStringLiteral("d/kept.txt")), kept));
    QVERIFY(writeFile(sync.path(QStringLiteral("d/a.txt")), old));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("d/kept.txt")), md5(kept), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("d/a.txt")), md5(old), 60000);
    QVERIFY(m_quiet->wait(m_manager.get()));

    QVERIFY(writeFile(sync.path(QStringLiteral("d/a.txt")), edited));
    QVERIFY(writeFile(sync.path(QStringLiteral("d/new.txt")), fresh));
    QVERIFY(QDir().rename(sync.path(QStringLiteral("d")), sync.path(QStringLiteral("e"))));
    g_emulator->clearRequests();
    m_manager->local_filesystem_event(make_event(Event::Updated, sync.path(QStringLiteral("d/a.txt")), false));
    m_manager->local_filesystem_event(make_event(Event::Added, sync.path(QStringLiteral("d/new.txt")), false));
    m_manager->local_filesystem_event(
        make_event(Event::Moved, sync.path(QStringLiteral("d")), true, sync.path(QStringLiteral("e"))));

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("e/a.txt")), md5(edited), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("e/new.txt")), md5(fresh), 60000);
    // At rest, the watcher's own reports of the same changes handled too.
    QVERIFY(m_quiet->wait(m_manager.get()));
    QCOMPARE(serviceMd5(QStringLiteral("e/a.txt")), md5(edited));
    QCOMPARE(serviceMd5(QStringLiteral("e/kept.txt")), md5(kept));
    QVERIFY(!serviceHasFolder(QStringLiteral("d")));
    QCOMPARE(testsupport::readFile(sync.path(QStringLiteral("e/a.txt"))), edited);
    QCOMPARE(testsupport::readFile(sync.path(QStringLiteral("e/new.txt"))), fresh);
    QTRY_COMPARE_WITH_TIMEOUT(row(sync.path(QStringLiteral("e/a.txt"))).checksum(), md5(edited), 30000);
    // The folder moved as a whole; only what changed went up again.
    int mvDir = 0, allocations = 0;
    for (const auto &r : g_emulator->requests()) {
        mvDir += r.query.contains(QLatin1String("mvDir=")) ? 1 : 0;
        allocations += r.endpoint == QLatin1String("allocate") ? 1 : 0;
    }
    QCOMPARE(mvDir, 1);
    QCOMPARE(allocations, 2);
}

void TestLocalChanges::folderMadeJustBeforeItsParentsRenameGoesUpAtTheNewPlace_data()
{
    QTest::addColumn<QString>("made");
    QTest::addColumn<QString>("renamed");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("onService");
    QTest::newRow("plain folder") << QStringLiteral("n") << QString() << QStringLiteral("f.txt")
                                  << QStringLiteral("n/f.txt");
    QTest::newRow("file with a decomposed name")
        << QStringLiteral("n") << QString() << QStringLiteral("Cafe\u0301.txt") << QStringLiteral("n/Caf\u00e9.txt");
    QTest::newRow("folder named as the service forbids, renamed at once")
        << QStringLiteral("x:y") << QStringLiteral("n") << QStringLiteral("f.txt") << QStringLiteral("n/f.txt");
}

// The user makes a folder with a file in it inside a synced folder (gives it
// another name at once), and renames the synced folder right after: the
// intake hands on the new folder only after the rename, under a path that is
// gone. The rename goes to the service as a move, and the new folder with its
// content goes up at the new place after it.
void TestLocalChanges::folderMadeJustBeforeItsParentsRenameGoesUpAtTheNewPlace()
{
    QFETCH(QString, made);
    QFETCH(QString, renamed);
    QFETCH(QString, file);
    QFETCH(QString, onService);
    SyncFolder sync;
    QVERIFY(sync.make());
    QVERIFY(startAndSettle(sync));
    const QByteArray kept = content(700, 71), fresh = content(1100, 72);
    QVERIFY(QDir().mkpath(sync.path(QStringLiteral("d"))));
    QVERIFY(writeFile(sync.path(QStringLiteral("d/kept.txt")), kept));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("d/kept.txt")), md5(kept), 60000);
    QVERIFY(m_quiet->wait(m_manager.get()));

    const QString folder = QStringLiteral("d/") + (renamed.isEmpty() ? made : renamed);
    QVERIFY(QDir().mkpath(sync.path(QStringLiteral("d/") + made)));
    QVERIFY(writeFile(sync.path(QStringLiteral("d/") + made + QLatin1Char('/') + file), fresh));
    if (!renamed.isEmpty())
        QVERIFY(QDir().rename(sync.path(QStringLiteral("d/") + made), sync.path(folder)));
    QVERIFY(QDir().rename(sync.path(QStringLiteral("d")), sync.path(QStringLiteral("e"))));
    m_manager->local_filesystem_event(make_event(Event::Added, sync.path(QStringLiteral("d/") + made), true));
    if (!renamed.isEmpty()) {
        m_manager->local_filesystem_event(
            make_event(Event::Moved, sync.path(QStringLiteral("d/") + made), true, sync.path(folder)));
    }
    m_manager->local_filesystem_event(
        make_event(Event::Moved, sync.path(QStringLiteral("d")), true, sync.path(QStringLiteral("e"))));

    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("e/") + onService), md5(fresh), 60000);
    // At rest, the watcher's own reports of the same changes handled too.
    QVERIFY(m_quiet->wait(m_manager.get()));
    QCOMPARE(serviceMd5(QStringLiteral("e/kept.txt")), md5(kept));
    QVERIFY(!serviceHasFolder(QStringLiteral("d")));
    QCOMPARE(testsupport::readFile(sync.path(QStringLiteral("e/") + onService)), fresh);
    QCOMPARE(testsupport::readFile(sync.path(QStringLiteral("e/kept.txt"))), kept);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-sync-test"), [&] {
        TestLocalChanges test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_localchanges.moc"
