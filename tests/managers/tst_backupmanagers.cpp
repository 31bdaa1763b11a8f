// Every backup manager on one bus against the service emulator: the mount
// point manager, the scanner, the network manager, the upload error manager
// and the task manager proxy, with the upload engine and the file-service
// client as the application sets them up. The download manager, the task
// manager, the exception manager and the Explorer link are scripted peers.

#include "smallvolume.h"
#include "../lib/yupl/signinfixture.h"
#include "../tools/service-emulator/emulatorfixture.h"
#include "managerbus.h"

#include "accountuser.h"
#include "clock.h"
#include "emulator.h"
#include "filefixtures.h"
#include "mountpointmanager.h"
#include "mountpointworker.h"
#include "networkmanager.h"
#include "requestcontext.h"
#include "requesturl.h"
#include "scanmanager.h"
#include "scanmanagerworker.h"
#include "servicehosts.h"
#include "taskmanagerproxy.h"
#include "tokensource.h"
#include "uploaderrormanager.h"
#include "yftpstub.h"
#include "yupl.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

#include <cerrno>
#include <dirent.h>
#include <sys/mount.h>

namespace {

// How long a test waits for real work (scans, uploads) to end: generous, since
// a starved machine may take minutes, and a passing test never waits it out.
constexpr int kWork = 180000;

// Set by main() before the tests run. It points into main's EmulatorFixture, which outlives the
// test object.
yemu::Emulator *g_emulator = nullptr;

// Lower-case hexadecimal, the form in which storedWith() compares it with the service's checksum.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Whether this process reads folders whatever their permissions say (root
// with its capabilities), which a chmod 000 test cannot show anything under.
bool readsUnreadableFolders(const QString &scratch)
{
    // The check is made by trying: take all permissions off a scratch folder, then see whether it
    // still opens.
    QDir().mkpath(scratch);
    QFile::setPermissions(scratch, QFileDevice::Permissions());
    DIR *dir = ::opendir(QFile::encodeName(scratch).constData());
    if (dir)
        ::closedir(dir);
    // Gives the owner access again, so that the temporary folder above it can be removed at the
    // end.
    QFile::setPermissions(scratch, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir != nullptr;
}

} // namespace

// The tests are one continuing story and run in the order they are declared. The first one creates
// the backed-up folder and sets m_docsId, which the tests working on that folder check before they
// start. Files, rows and recorded messages stay from one test to the next, so the tests compare
// counts with a value taken beforehand or use file names of their own.
class TestBackupManagers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void folderIsCreatedStartedScannedAndUploaded();
    void removedFilesAreDeletedOnTheService();
    void failedRequestIsReportedTwice();
    void writeLockShortCircuitsDeletes();
    void failedUploadsAreListedAndRetriedByTheUser();
    void failedUploadsAreRetriedOnceTheirCodeIsQuiet();
    void capacityErrorsWaitForTheCapacityRetry();
    void reuploadListReachesTheTaskManager();
    void explorerCommandsReachTheProxySignals();
    void unreadableFolderIsNotDeletedOnTheService();
    void unmountedVolumeIsNotDeletedOnTheService();
    // Has to stay last, because it deletes the folder that the other tests work in.
    void folderDeletedAfterItsStopIsDeletedOnTheService();

private:
    QString write(const QString &rel, const QByteArray &bytes);
    std::optional<yemu::Node> node(const QString &rel);
    bool storedWith(const QString &rel, const QByteArray &bytes);
    int rowState(const QString &rel); // -1: no row
    // Fetches a fresh copy on each call, so a waiting loop sees status and counts change.
    Mountpoint docs() const { return m_mountpoints->mountpointById(m_docsId); }
    QList<Seen> net(int kind) const { return m_observer->seen(Message::NetworkManager, kind); }
    // Removals announced for a path at or below rel (other folders' removals, such as
    // an earlier test's failed folder delete tried again, are not counted).
    int removedBelow(const QString &rel) const
    {
        // The slash added for the prefix match keeps siblings out: for "usb", the path "usb/q.txt"
        // counts and "usb2/q.txt" does not.
        const QString at = m_root + QLatin1Char('/') + rel;
        int n = 0;
        for (const Seen &seen : net(NetworkManagerMessage::FileRemoved))
            n += seen.path == at || seen.path.startsWith(at + QLatin1Char('/'));
        return n;
    }
    // The slot is looked up by name at run time, so renaming it breaks this call without a compile
    // error.
    void rescan() { QMetaObject::invokeMethod(m_mountpoints, "scan", Q_ARG(Mountpoint, docs())); }
    void waitForQuietFolder();
    void settleWatcher();
    // Rescans and waits until a full scan of the folder ended.
    void rescanAndWait();

    std::unique_ptr<yclock::ScopedClock> m_clock;
    QTemporaryDir m_dir;
    QString m_appData;
    QString m_root;
    MountpointManager *m_mountpoints = nullptr;
    ScanManager *m_scanner = nullptr;
    NetworkManager *m_network = nullptr;
    UploadErrorManager *m_uploadErrors = nullptr;
    TaskManagerProxy *m_proxy = nullptr;
    BusPeer *m_downloads = nullptr;
    BusPeer *m_tasks = nullptr;
    BusPeer *m_exceptions = nullptr;
    BusPeer *m_shell = nullptr;
    BusPeer *m_observer = nullptr; // sees everything, says nothing
    // Stays -1 until the first test has added the folder.
    int m_docsId = -1;
};

void TestBackupManagers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Ten seconds pass on this clock for each real one; the waits below are given in real
    // milliseconds.
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
    // The folder above the application-data folder is never backed up.
    m_appData = m_dir.filePath(QStringLiteral("Vendor/App"));
    m_root = m_dir.filePath(QStringLiteral("home/Docs"));
    QVERIFY(QDir().mkpath(m_appData + QStringLiteral("/db")));
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("db"))));

    // This computer's device record exists on the service, as after set-up.
    g_emulator->withStore([](yemu::Store &store) {
        // The call needs somewhere to put the new node; the test has no use for it afterwards.
        yemu::Node n;
        store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                           QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
    });

    // The types must be registered before they can travel through queued signals and Q_ARG.
    register_mountpoint_meta_types();
    register_scheduler_meta_types();
    // Name and user match the device record created above; together they make up the "/alice/PC"
    // under which node() looks for files.
    m_mountpoints = new MountpointManager(m_appData + QStringLiteral("/db/mm.db"), QStringLiteral("PC"),
                                          QStringLiteral("alice"), new MountpointWorker);
    m_mountpoints->setTickInterval(500);
    m_scanner = new ScanManager(new ScanManagerWorker(false, m_appData + QStringLiteral("/db/sm.db")));
    Yftp::Device device;
    device.name = QStringLiteral("PC");
    device.type = QStringLiteral("LINUX");
    device.sid = QStringLiteral("cid-1");
    m_network = new NetworkManager(QStringLiteral("alice"), QStringLiteral("alice-password"), device);
    m_uploadErrors = new UploadErrorManager;
    m_proxy = new TaskManagerProxy;
    // These peers take the places of managers that are not started here, each publishing under
    // that manager's envelope type.
    m_downloads = new BusPeer(Message::Downloader);
    m_tasks = new BusPeer(Message::TaskManager);
    m_exceptions = new BusPeer(Message::ExceptionManager);
    m_shell = new BusPeer(Message::ShellManager);
    m_observer = new BusPeer(Message::None);
    // Connected before anything starts, so that no early message is missed.
    connectAll({m_mountpoints, m_scanner, m_network, m_uploadErrors, m_proxy, m_downloads, m_tasks, m_exceptions,
                m_shell, m_observer});
    // The mount point manager starts after the others, so they are already running when it begins
    // to send them work.
    for (AbstractManager *m : QList<AbstractManager *>{m_scanner, m_network, m_uploadErrors, m_proxy})
        m->start();
    m_mountpoints->start();
    // Holds only because main() set up the upload engine before creating this object.
    QVERIFY(m_uploadErrors->hasUploadStub());
}

void TestBackupManagers::cleanupTestCase()
{
    // Stopped in the reverse sense of the start: first the manager that hands out work, then those
    // that carry it out. The null checks cover an initTestCase that returned early.
    if (m_mountpoints)
        m_mountpoints->stop(true);
    for (AbstractManager *m : QList<AbstractManager *>{m_scanner, m_network, m_uploadErrors, m_proxy}) {
        if (m)
            m->stop(true);
    }
    // Deletion begins only once all the managers have stopped, as they are still subscribed to one
    // another.
    delete m_mountpoints;
    delete m_scanner;
    delete m_network;
    delete m_uploadErrors;
    delete m_proxy;
    delete m_downloads;
    delete m_tasks;
    delete m_exceptions;
    delete m_shell;
    delete m_observer;
    // The clock goes last, so the managers shut down under the same time they ran with.
    m_clock.reset();
}

// Creates missing parent folders, so a test can name a nested file directly, and returns the
// absolute path.
QString TestBackupManagers::write(const QString &rel, const QByteArray &bytes)
{
    const QString path = m_root + QLatin1Char('/') + rel;
    QDir().mkpath(QFileInfo(path).absolutePath());
    testsupport::writeFile(path, bytes);
    return path;
}

// Empty when the service has never known the path. A deleted file still comes back, with its
// deleted flag set, so callers must check that flag.
std::optional<yemu::Node> TestBackupManagers::node(const QString &rel)
{
    std::optional<yemu::Node> out;
    // The node is copied out, which leaves nothing pointing into the store after withStore()
    // returns.
    g_emulator->withStore([&](yemu::Store &store) { out = store.node(QStringLiteral("/alice/PC/Docs/") + rel); });
    return out;
}

// True only if the node exists, is not deleted, has a current revision and that revision's
// checksum fits the bytes. A file uploaded with older content therefore does not pass.
bool TestBackupManagers::storedWith(const QString &rel, const QByteArray &bytes)
{
    const auto n = node(rel);
    return n && !n->deleted && n->current() && n->current()->md5 == md5(bytes);
}

// Reads the scanner's own database beside the running scanner. The result is also -1 when the
// database cannot be opened or the query fails, so a test that expects -1 should first have seen
// the row there, or look at another row as well.
int TestBackupManagers::rowState(const QString &rel)
{
    int state = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(m_appData + QStringLiteral("/db/sm.db"));
        // Read-only so the probe cannot disturb the scanner, and with up to 2000 ms of patience
        // while the scanner holds a lock.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT state FROM files WHERE path = ?"));
            q.addBindValue(m_root + QLatin1Char('/') + rel);
            if (q.exec() && q.next())
                state = q.value(0).toInt();
            db.close();
        }
    }
    // The database and query objects must be gone before their connection is removed, hence the
    // block above.
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return state;
}

// At ten times real speed the 2500 ms are 25 s on the test clock, well past the 11 s. Call it
// while the fault is still in place.
void TestBackupManagers::settleWatcher()
{
    // The change watcher has the changed folder rescanned 10 to 11 s after a
    // change, which uploads a failed file once more: that rescan runs while
    // the fault still holds, so that only the upload error manager retries.
    QTest::qWait(2500);
}

// On a timeout the macro records the failure and returns from this helper only; the calling test
// carries on.
void TestBackupManagers::waitForQuietFolder()
{
    QTRY_VERIFY_WITH_TIMEOUT(docs().status == Mountpoint::AllGood, kWork);
}

// Follows a new folder through its whole start: added in the client, created on the service, made
// available by network manager and scanner, scanned, uploaded. The later tests build on its
// result, and the unreadable-folder test runs it again in a child process.
void TestBackupManagers::folderIsCreatedStartedScannedAndUploaded()
{
    const QByteArray a = "alpha", b = "bravo in a subfolder", c = QByteArray(70000, 'c');
    write(QStringLiteral("a.txt"), a);
    write(QStringLiteral("sub/b.txt"), b);
    write(QStringLiteral("c.bin"), c);
    // The spies are set up before the call, since a signal sent earlier would be lost to them.
    QSignalSpy added(m_mountpoints, &MountpointManager::added);
    QSignalSpy finished(m_mountpoints, &MountpointManager::backup_finished);
    QMetaObject::invokeMethod(m_mountpoints, "add", Q_ARG(QString, m_root), Q_ARG(QString, QStringLiteral("Docs")));
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, kWork);
    // The signal's first argument is the folder, its second the error.
    QCOMPARE(added.first().at(1).value<Error>().code(), 0);
    m_docsId = added.first().first().value<Mountpoint>().id;
    QVERIFY(m_docsId > 0);

    // Created on the service, then started after both confirmations.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Created).size(), 1, kWork);
    QCOMPARE(net(NetworkManagerMessage::Created).first().error.code(), 0);
    bool folderOnService = false;
    g_emulator->withStore([&](yemu::Store &s) { folderOnService = bool(s.node(QStringLiteral("/alice/PC/Docs"))); });
    QVERIFY(folderOnService);
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Available).size(), 1, kWork);
    QTRY_VERIFY_WITH_TIMEOUT(m_observer->count(Message::ScanManager, ScanManagerMessage::Available) >= 1, kWork);

    // Scanned, uploaded and all good.
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("a.txt"), a) && storedWith(QStringLiteral("sub/b.txt"), b)
                                 && storedWith(QStringLiteral("c.bin"), c),
                             kWork);
    waitForQuietFolder();
    // The signal can arrive before this line or after it, so the spy is polled rather than reset
    // and waited on.
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), kWork);
    // Uploads end in any order: each row is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(rowState(QStringLiteral("c.bin")), int(ScanManagerMessage::Persisted), kWork);
    QTRY_COMPARE_WITH_TIMEOUT(rowState(QStringLiteral("a.txt")), int(ScanManagerMessage::Persisted), kWork);
}

void TestBackupManagers::removedFilesAreDeletedOnTheService()
{
    QVERIFY(m_docsId > 0);
    // Earlier results stay in the observer's list, so what counts is growth beyond this number.
    const int before = net(NetworkManagerMessage::FileRemoved).size();
    QVERIFY(QFile::remove(m_root + QStringLiteral("/c.bin")));
    rescan();
    // A removed file remains as a node marked deleted. A missing node would not satisfy this, as
    // the first half of the condition requires one.
    QTRY_VERIFY_WITH_TIMEOUT(node(QStringLiteral("c.bin")) && node(QStringLiteral("c.bin"))->deleted, kWork);
    QTRY_VERIFY_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size() > before, kWork);
    const Seen result = net(NetworkManagerMessage::FileRemoved).last();
    QCOMPARE(result.error.code(), 0);
    QCOMPARE(result.path, m_root + QStringLiteral("/c.bin"));
    QCOMPARE(result.mountpointId, m_docsId);
    // The scanner removed the row once the service confirmed.
    QTRY_COMPARE_WITH_TIMEOUT(rowState(QStringLiteral("c.bin")), -1, kWork);
    // The neighbouring row shows that only the removed file lost its record.
    QCOMPARE(rowState(QStringLiteral("a.txt")), int(ScanManagerMessage::Persisted));
}

// A refused delete shows up as a FileRemoved result carrying the error and as a Failure message
// with the same code. The first belongs to the file or folder, the second is a message of its own
// kind.
void TestBackupManagers::failedRequestIsReportedTwice()
{
    QVERIFY(m_docsId > 0);
    write(QStringLiteral("gone/x.txt"), "x");
    rescan();
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("gone/x.txt"), "x"), kWork);
    // Uploads have to be finished before the fault goes in, so that the delete is what meets it.
    waitForQuietFolder();

    const int failures = net(NetworkManagerMessage::Failure).size();
    const int results = net(NetworkManagerMessage::FileRemoved).size();
    const int fault = g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("Docs/gone"), 503));
    QVERIFY(QDir(m_root + QStringLiteral("/gone")).removeRecursively());
    rescan();
    QTRY_VERIFY_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size() > results, kWork);
    const Seen result = net(NetworkManagerMessage::FileRemoved).last();
    // The whole folder went, so one request for the folder is expected instead of one for x.txt.
    QCOMPARE(result.target, int(NetworkManagerMessage::FolderTarget));
    QVERIFY(result.error.code() != 0);
    QTRY_VERIFY_WITH_TIMEOUT(net(NetworkManagerMessage::Failure).size() > failures, kWork);
    QCOMPARE(net(NetworkManagerMessage::Failure).last().error.code(), result.error.code());
    QVERIFY(!node(QStringLiteral("gone"))->deleted);
    // From here on a repeated delete of this folder may succeed at any time, which is why later
    // tests count removals by path.
    g_emulator->removeFault(fault);
}

// While the account is locked for payment, a delete is answered inside the client with the lock's
// error. The test shows this twice over: the node is still there, and the emulator logged no
// request for the file.
void TestBackupManagers::writeLockShortCircuitsDeletes()
{
    QVERIFY(m_docsId > 0);
    write(QStringLiteral("locked.txt"), "keep me");
    rescan();
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("locked.txt"), "keep me"), kWork);
    waitForQuietFolder();

    m_exceptions->send(new ExceptionManagerMessage(ExceptionManagerMessage::AccountLocked,
                                                   Error(Error::WritePaymentLock, QStringLiteral("unpaid"))));
    // Cleared after the upload has finished. Otherwise that upload's own requests could still be
    // in the log and fail the check at the end.
    g_emulator->clearRequests();
    const int results = removedBelow(QStringLiteral("locked.txt"));
    QVERIFY(QFile::remove(m_root + QStringLiteral("/locked.txt")));
    rescan();
    QTRY_VERIFY_WITH_TIMEOUT(removedBelow(QStringLiteral("locked.txt")) > results, kWork);
    Seen result;
    // Other folders' removals may arrive in between, so last() will not do; the loop keeps the
    // newest result for this path.
    for (const Seen &seen : net(NetworkManagerMessage::FileRemoved)) {
        if (seen.path == m_root + QStringLiteral("/locked.txt"))
            result = seen;
    }
    QCOMPARE(result.error.code(), int(Error::WritePaymentLock));
    QVERIFY(!node(QStringLiteral("locked.txt"))->deleted);
    for (const yemu::LoggedRequest &r : g_emulator->requests())
        QVERIFY2(!r.path.contains(QLatin1String("locked.txt")), qPrintable(r.path));
    // An account state without an error follows, so that the lock does not carry over into the
    // tests that still have to upload.
    m_exceptions->send(new ExceptionManagerMessage(ExceptionManagerMessage::AccountState, Error()));
}

// Two refused uploads must appear in the error list, in the signals and in the folder's count, and
// vanish from all three after the user's retry.
void TestBackupManagers::failedUploadsAreListedAndRetriedByTheUser()
{
    QVERIFY(m_docsId > 0);
    waitForQuietFolder();
    // Attached once the folder is quiet, so the exact counts below concern these two files alone.
    QSignalSpy addedError(m_uploadErrors, &UploadErrorManager::addedError);
    QSignalSpy clearedError(m_uploadErrors, &UploadErrorManager::clearedError);
    // The service refuses the files themselves (an outage would hold them instead).
    const int fault = g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 400));
    write(QStringLiteral("retry/one.txt"), "one");
    write(QStringLiteral("retry/two.txt"), "two");
    rescan();
    QTRY_COMPARE_WITH_TIMEOUT(m_uploadErrors->errorCount(m_docsId), 2, kWork);
    const QList<UploadErrorManager::UploadError> errors = m_uploadErrors->errors(m_docsId);
    // The first error's code is the reference: both files met the same refusal and must carry the
    // same code.
    const int code = errors.first().error.code();
    QVERIFY(code != 0);
    for (const auto &e : errors) {
        QCOMPARE(e.error.code(), code);
        QCOMPARE(e.mountpoint, m_docsId);
        QVERIFY(e.path.startsWith(m_root + QStringLiteral("/retry/")));
    }
    QCOMPARE(addedError.count(), 2);
    // The folder shows its error count.
    QTRY_COMPARE_WITH_TIMEOUT(docs().count(Mountpoint::UploadErrorCount).files, 2, kWork);

    // The user asks again once the service is back: both go up.
    g_emulator->removeFault(fault);
    // No time is advanced before this, so the uploads come from the request and not from the
    // quiet-period retry.
    QMetaObject::invokeMethod(m_uploadErrors, "retryRequested", Q_ARG(int, m_docsId));
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("retry/one.txt"), "one")
                                 && storedWith(QStringLiteral("retry/two.txt"), "two"),
                             kWork);
    // The file can be stored a moment before its error is cleared, so the signals get a wait of
    // their own.
    QTRY_COMPARE_WITH_TIMEOUT(clearedError.count(), 2, kWork);
    QCOMPARE(m_uploadErrors->errorCount(m_docsId), 0);
    QTRY_COMPARE_WITH_TIMEOUT(docs().count(Mountpoint::UploadErrorCount).files, 0, kWork);
}

// Shows both sides of the 600 s limit. The waits add to the jumps: 25 s to settle, 500 s and
// another 15 s make about 540 s, still too early. A further 150 s brings it to about 690 s, and
// the retry is due.
void TestBackupManagers::failedUploadsAreRetriedOnceTheirCodeIsQuiet()
{
    QVERIFY(m_docsId > 0);
    waitForQuietFolder();
    // The service refuses the files themselves (an outage would hold them instead).
    const int fault = g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 400));
    write(QStringLiteral("later/three.txt"), "three");
    rescan();
    QTRY_COMPARE_WITH_TIMEOUT(m_uploadErrors->errorCount(m_docsId), 1, kWork);
    // The watcher's rescan has to fail as well; if the fault were lifted first, that rescan would
    // upload the file and the quiet period would prove nothing.
    settleWatcher();
    g_emulator->removeFault(fault);
    // Not before the code has been quiet for 600 s.
    m_clock->clock().advance(500 * 1000);
    // Time for a retry that came too early to show itself, before the two checks that there was
    // none.
    QTest::qWait(1500);
    QCOMPARE(m_uploadErrors->errorCount(m_docsId), 1);
    QVERIFY(!storedWith(QStringLiteral("later/three.txt"), "three"));
    m_clock->clock().advance(150 * 1000);
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("later/three.txt"), "three"), kWork);
    QTRY_COMPARE_WITH_TIMEOUT(m_uploadErrors->errorCount(m_docsId), 0, kWork);
}

// A 507 becomes a capacity error, which time alone does not retry. An hour passes, six times the
// quiet period of other codes, and the file is still listed; only a retry that asks for this code
// uploads it.
void TestBackupManagers::capacityErrorsWaitForTheCapacityRetry()
{
    QVERIFY(m_docsId > 0);
    waitForQuietFolder();
    const int fault = g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 507));
    write(QStringLiteral("full/big.txt"), "no room");
    rescan();
    QTRY_COMPARE_WITH_TIMEOUT(m_uploadErrors->errorCount(m_docsId), 1, kWork);
    QCOMPARE(m_uploadErrors->errors(m_docsId).first().error.code(), int(Error::CapacityError));
    settleWatcher();
    g_emulator->removeFault(fault);
    m_clock->clock().advance(3600 * 1000);
    QTest::qWait(1500);
    QCOMPARE(m_uploadErrors->errorCount(m_docsId), 1);
    // Space came free.
    UploadErrorManager::force_retry_func capacity = [](Error::ErrorType c) { return c == Error::CapacityError; };
    // The predicate picks the error codes to retry. The argument type is matched by its written
    // name, so it must be spelled as the slot declares it.
    QMetaObject::invokeMethod(m_uploadErrors, "retry_requested", Q_ARG(UploadErrorManager::force_retry_func, capacity));
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("full/big.txt"), "no room"), kWork);
    QTRY_COMPARE_WITH_TIMEOUT(m_uploadErrors->errorCount(m_docsId), 0, kWork);
}

// The task manager asks for checksums, the network manager fetches the list from the service and
// replies on the bus. The test plays the asking side.
void TestBackupManagers::reuploadListReachesTheTaskManager()
{
    // This is the checksum of a.txt from the first test.
    g_emulator->addReuploadChecksum(QStringLiteral("alice"), md5("alpha"));
    m_tasks->send(new TaskManagerMessage(TaskManagerMessage::GetChecksums));
    QTRY_COMPARE_WITH_TIMEOUT(m_tasks->count(Message::NetworkManager, NetworkManagerMessage::ReuploadList), 1, kWork);
    const Seen list = m_tasks->seen(Message::NetworkManager, NetworkManagerMessage::ReuploadList).first();
    // An empty error and exactly this one entry: the comparison is of the whole list, not a search
    // in it.
    QCOMPARE(list.error.code(), 0);
    QCOMPARE(list.strings, std::vector<QString>{md5("alpha")});
}

// Two commands go to two different signals, so the proxy has to choose by command and pass the
// path through unchanged.
void TestBackupManagers::explorerCommandsReachTheProxySignals()
{
    QSignalSpy view(m_proxy, &TaskManagerProxy::RequestOpenViewOnline);
    QSignalSpy share(m_proxy, &TaskManagerProxy::RequestShareFolder);
    m_shell->send(new ShellmanagerMessage(m_root + QStringLiteral("/sub"), ShellmanagerMessage::Command,
                                          ShellmanagerMessage::ViewOnline));
    m_shell->send(new ShellmanagerMessage(m_root, ShellmanagerMessage::Command, ShellmanagerMessage::Share));
    // There is no waiting here: the proxy must have emitted its signals by the time send()
    // returns.
    QCOMPARE(view.count(), 1);
    QCOMPARE(view.first().first().toString(), m_root + QStringLiteral("/sub"));
    QCOMPARE(share.count(), 1);
    QCOMPARE(share.first().first().toString(), m_root);
}

// Deletes the whole folder twice. The refused attempt must leave it in the client and on the
// service; the second must remove it there. Between the two, the folder has to leave its Deleting
// state.
void TestBackupManagers::folderDeletedAfterItsStopIsDeletedOnTheService()
{
    QVERIFY(m_docsId > 0);
    waitForQuietFolder();
    QSignalSpy deleted(m_mountpoints, &MountpointManager::deleted);
    const int stops = net(NetworkManagerMessage::Unavailable).size();

    // The service fails the delete: the failure is reported and the folder
    // stays, on the service and in the client.
    yemu::Fault refuse = yemu::Fault::withStatus(QStringLiteral("^/yfs/alice/PC/Docs$"), 500);
    // The pattern is anchored at both ends and limited to POST, so requests for files below the
    // folder, or with other methods, are not refused.
    refuse.method = QStringLiteral("POST");
    const int fault = g_emulator->addFault(refuse);
    QMetaObject::invokeMethod(m_mountpoints, "del", Q_ARG(Mountpoint, docs()));
    QTRY_COMPARE_WITH_TIMEOUT(deleted.count(), 1, kWork);
    QVERIFY(deleted.first().at(1).value<Error>().isError());
    g_emulator->removeFault(fault);
    QCOMPARE(docs().id, m_docsId);
    bool kept = false;
    g_emulator->withStore([&](yemu::Store &s) {
        const auto n = s.node(QStringLiteral("/alice/PC/Docs"));
        // The folder must exist and be unmarked; a node flagged as deleted would not count as
        // kept.
        kept = n && !n->deleted;
    });
    QVERIFY(kept);
    // Stopped in the network manager first, then sent to the service.
    QVERIFY(net(NetworkManagerMessage::Unavailable).size() > stops);
    // Emptied so that a count of 1 below means the second attempt.
    deleted.clear();
    // The failed attempt ends in two steps, the signal and the change of status. The next request
    // waits for the latter.
    QTRY_VERIFY_WITH_TIMEOUT(docs().status != Mountpoint::Deleting, kWork);

    // Asked again with the service back: deleted there and here.
    const int removals = net(NetworkManagerMessage::Removed).size();
    QMetaObject::invokeMethod(m_mountpoints, "del", Q_ARG(Mountpoint, docs()));
    QTRY_COMPARE_WITH_TIMEOUT(deleted.count(), 1, kWork);
    QCOMPARE(deleted.first().at(1).value<Error>().code(), 0);
    // Exactly one more confirmation: the delete went through once and was not repeated.
    QCOMPARE(net(NetworkManagerMessage::Removed).size(), removals + 1);
    QCOMPARE(net(NetworkManagerMessage::Removed).last().error.code(), 0);
    bool gone = false;
    g_emulator->withStore([&](yemu::Store &s) {
        const auto n = s.node(QStringLiteral("/alice/PC/Docs"));
        // Both a missing node and one marked deleted count as gone.
        gone = !n || n->deleted;
    });
    QVERIFY(gone);
}

// For tests that show something did not happen: they need proof that a scan came and went. Callers
// let the folder go quiet first, because the end of a scan already under way would be counted too.
// A timeout returns from here only, not from the calling test.
void TestBackupManagers::rescanAndWait()
{
    // Other folders' Done messages are left out by comparing the id.
    const auto fullScansDone = [this] {
        int n = 0;
        for (const Seen &s : m_observer->seen(Message::ScanManager, ScanManagerMessage::Done)) {
            if (s.mountpointId == m_docsId)
                ++n;
        }
        return n;
    };
    const int before = fullScansDone();
    rescan();
    QTRY_VERIFY_WITH_TIMEOUT(fullScansDone() > before, kWork);
    // What the scan found reaches the network manager and the service.
    QTest::qWait(1500);
}

// A folder that cannot be read looks empty to a careless scan, and its files would be deleted on
// the service. The test takes the permissions away, scans again and expects no removal, live files
// and an unchanged row. Where permissions do not bind the process, a child process does the work
// instead.
void TestBackupManagers::unreadableFolderIsNotDeletedOnTheService()
{
    QVERIFY(m_docsId > 0);
    if (readsUnreadableFolders(m_dir.filePath(QStringLiteral("probe")))) {
        // Root reads every folder: run this test once more in a child
        // without that bypass.
        if (qEnvironmentVariableIsSet("YELVO_TEST_WITHOUT_BYPASS"))
            QFAIL("the permission bypass survived setpriv");
        // Root ignores permissions through these two capabilities. Taking them out of the bounding
        // set means the program that setpriv starts does not get them back.
        const QStringList drop{QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search")};
        // A trial run with a harmless command tells whether setpriv exists and is allowed to do
        // this; a failed start also gives a non-zero result.
        if (QProcess::execute(QStringLiteral("setpriv"), drop + QStringList{QStringLiteral("true")}) != 0)
            QSKIP("this process reads unreadable folders and setpriv cannot drop that bypass here");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Tells the child that it is the child. If it can still read everything it fails above
        // instead of starting yet another one.
        env.insert(QStringLiteral("YELVO_TEST_WITHOUT_BYPASS"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The first test is run as well because the child starts with an empty folder of its own
        // and needs m_docsId.
        child.start(QStringLiteral("setpriv"),
                    drop + QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                                       QStringLiteral("folderIsCreatedStartedScannedAndUploaded"),
                                       QStringLiteral("unreadableFolderIsNotDeletedOnTheService")});
        // Five minutes for the child's two tests together.
        QVERIFY(child.waitForFinished(300000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // The exit code alone is not enough, since a skipped test also ends with 0; the PASS line
        // shows that the test really ran.
        QVERIFY2(output.contains("PASS   : TestBackupManagers::unreadableFolderIsNotDeletedOnTheService"),
                 output.constData());
        return;
    }

    write(QStringLiteral("private/x.txt"), "private notes");
    write(QStringLiteral("private/deep/y.txt"), "deeper notes");
    rescan();
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("private/x.txt"), "private notes")
                                 && storedWith(QStringLiteral("private/deep/y.txt"), "deeper notes"),
                             kWork);
    waitForQuietFolder();

    const QString folder = m_root + QStringLiteral("/private");
    // A failed check returns from the test early, so the permissions are restored by a destructor.
    // Without that, the temporary folder could not be cleared and later scans would keep meeting
    // the closed folder.
    struct Restore
    {
        QString path;
        ~Restore() { QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner); }
    } restore{folder};
    QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions()));
    // Taken after the folder is closed and before the scan, so any removal this scan announces
    // shows as a difference.
    const int removed = removedBelow(QStringLiteral("private"));
    rescanAndWait();
    QCOMPARE(removedBelow(QStringLiteral("private")), removed);
    QVERIFY(storedWith(QStringLiteral("private/x.txt"), "private notes"));
    QVERIFY(storedWith(QStringLiteral("private/deep/y.txt"), "deeper notes"));
    QVERIFY(!node(QStringLiteral("private"))->deleted);
    QCOMPARE(rowState(QStringLiteral("private/x.txt")), int(ScanManagerMessage::Persisted));
}

// An unplugged drive leaves an empty folder behind, which looks just like a user who deleted
// everything. The service must keep the files, and the scanner their rows.
void TestBackupManagers::unmountedVolumeIsNotDeletedOnTheService()
{
    QVERIFY(m_docsId > 0);
    const QString drive = m_dir.filePath(QStringLiteral("drive"));
    const QString usb = m_root + QStringLiteral("/usb");
    QVERIFY(QDir().mkpath(drive));
    QVERIFY(QDir().mkpath(usb));
    testsupport::SmallVolume volume(drive, 1 << 20);
    // Mounting needs rights that a normal test run may lack, so the test is skipped with the
    // reason rather than failed.
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why() + QStringLiteral("; run as root to test unmounted volumes")));
    QVERIFY(volume.bindTo(usb));
    // Written after the volume is bound, so the files lie on the volume. Written earlier they
    // would sit in the folder beneath and still be there after the unmount.
    write(QStringLiteral("usb/photos/p.jpg"), "picture");
    write(QStringLiteral("usb/q.txt"), "note");
    rescan();
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("usb/photos/p.jpg"), "picture")
                                 && storedWith(QStringLiteral("usb/q.txt"), "note"),
                             kWork);
    waitForQuietFolder();

    // Unmounted mid-run: an empty folder is left in its place.
    const int removed = removedBelow(QStringLiteral("usb"));
    QVERIFY(volume.unbind());
    // Makes sure of the starting point: if files were still visible, the scan below would prove
    // nothing.
    QVERIFY(QDir(usb).isEmpty());
    rescanAndWait();
    QCOMPARE(removedBelow(QStringLiteral("usb")), removed);
    QVERIFY(storedWith(QStringLiteral("usb/photos/p.jpg"), "picture"));
    QVERIFY(storedWith(QStringLiteral("usb/q.txt"), "note"));
    QCOMPARE(rowState(QStringLiteral("usb/q.txt")), int(ScanManagerMessage::Persisted));
}

// Written out instead of QTEST_MAIN because the emulator must be running and the client signed in
// before the test object exists.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // YELVO_TEST_LOG=1 writes every logger's lines to the console.
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG"))
        log4cxx::BasicConfigurator::configure();
    QTemporaryDir dir;
    EmulatorFixture emu;
    yemu::Options options;
    // 30 days are 2592000 s, far more than the 4250 s by which the tests push the clock forward,
    // so the token should not run out on the way.
    options.accessTokenSecs = 30LL * 86400;
    if (!emu.start(options))
        return 1;
    yemu::Emulator &emulator = *emu.emulator;
    g_emulator = &emulator;
    const QUrl base = emulator.baseUrl(false);
    const QString token = emulator.createAccessToken(QStringLiteral("alice"));

    // The file-service client and the upload engine, signed in.
    if (!wireClientToService(base, token, dir.filePath(QStringLiteral("db/reque_"))))
        return 1;

    int status = 0;
    {
        TestBackupManagers test;
        status = QTest::qExec(&test, argc, argv);
    }
    yupl::shutdown();
    Yftp::stub::shutdown();
    return status;
}

#include "tst_backupmanagers.moc"
