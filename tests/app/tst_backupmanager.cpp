// The backup manager on its worker thread behind the facade. The first tests
// run the real background managers against the service emulator, on a fresh
// installation prepared by the backup set-up: start and stop, the emergency
// stop after authentication failures of two managers, and the capacity
// retry. The last ones put recording bus members in their place through the
// factory seam, to see the order of starts and stops.
#include "../lib/yupl/emulatorwiring.h"

#include "abstractmanager.h"
#include "accountuser.h"
#include "applicationstate.h"
#include "backupmanager.h"
#include "backupsetup.h"
#include "capturedlog.h"
#include "clock.h"
#include "emulator.h"
#include "filefixtures.h"
#include "mountpointdatabase.h"
#include "mountpointmanager.h"
#include "networkmanager.h"
#include "peermessages.h"
#include "requestcontext.h"
#include "scanmanagerworker.h"
#include "servicehosts.h"
#include "servicethread.h"
#include "tokensource.h"
#include "uploaderrormanager.h"
#include "yftpstub.h"
#include "yupl.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

#include <functional>

namespace {

// How long a test waits for real work (scans, uploads) to end: generous, since
// a starved machine may take minutes, and a passing test never waits it out.
constexpr int kWork = 180000;

yemu::Emulator *g_emulator = nullptr;

struct Journal
{
    QMutex lock;
    QStringList lines;
    void add(const QString &line)
    {
        QMutexLocker guard(&lock);
        lines << line;
    }
    QStringList take()
    {
        QMutexLocker guard(&lock);
        QStringList out;
        out.swap(lines);
        return out;
    }
};

// A bus member that records its starts and stops.
class Recorder : public AbstractManager
{
    Q_OBJECT
public:
    Recorder(const QString &name, Journal *journal) : AbstractManager(nullptr), name(name), journal(journal) {}
    void start() override
    {
        AbstractManager::start();
        journal->add("start " + name);
    }
    void stop(int now) override
    {
        AbstractManager::stop(now);
        journal->add(QStringLiteral("stop %1 %2").arg(name).arg(now));
    }
    void send(int type, MessageContent *content) { delete publish(new Message(type, content)); }
    QString name;
    Journal *journal;

protected:
    void handleMessages() override
    {
        while (take()) {
        }
    }
};

// Takes the upload error manager's seat: records the retries asked of it.
class RetryRecorder : public Recorder
{
    Q_OBJECT
public:
    using Recorder::Recorder;
    QList<UploadErrorManager::force_retry_func> retries;
public slots:
    void retry_requested(UploadErrorManager::force_retry_func func) { retries << func; }
};

// The main window's models as far as the backup manager wires them.
class MountpointModelStub : public QObject
{
    Q_OBJECT
public:
    QList<QPair<Mountpoint, Error>> addedList;
signals:
    void add(QString path, QString name);
public slots:
    void added(Mountpoint m, Error e) { addedList << qMakePair(m, e); }
};

class UploadErrorModelStub : public QObject
{
    Q_OBJECT
public:
    QList<int> shown;
    QList<int> cleared;
public slots:
    void addErrorUpload(UploadErrorManager::UploadError e) { shown << e.id; }
    void removeErrorUpload(int id) { cleared << id; }
};

QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

bool storedWith(const QString &servicePath, const QByteArray &bytes)
{
    bool yes = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto n = store.node(servicePath);
        yes = n && !n->deleted && n->current() && n->current()->md5 == md5(bytes);
    });
    return yes;
}

Error run(std::function<void(backupwrapper::Done)> op)
{
    bool done = false;
    Error result(-1, QStringLiteral("no answer"));
    op([&](Error e) {
        result = e;
        done = true;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(done, kWork); }();
    return result;
}

// A backup manager on a thread of its own with its facade, made the way the
// start-up sequence makes them.
struct Backup
{
    explicit Backup(BackupManager::ManagerFactory factory = {}, QObject *mountpoints = nullptr,
                    QObject *uploadErrors = nullptr)
    {
        thread = std::make_unique<ServiceThread>(QStringLiteral("backup-test"));
        thread->start();
        manager = new BackupManager(mountpoints, nullptr, nullptr, nullptr, uploadErrors);
        if (factory)
            manager->setManagerFactory(std::move(factory));
        manager->moveToThread(thread.get());
        QMetaObject::invokeMethod(manager, "prepare", Qt::QueuedConnection);
        facade = std::make_unique<backupwrapper>(manager);
    }
    ~Backup()
    {
        facade.reset();
        // Posted straight to the thread: its end still deletes the manager
        // when the quit comes before a queued call would have run.
        manager->deleteLater();
        thread->quit();
        thread->wait(30000);
    }
    template<typename F>
    void onWorker(F fn)
    {
        QMetaObject::invokeMethod(manager, fn, Qt::BlockingQueuedConnection);
    }
    Error start() { return run([this](auto d) { facade->start(d); }); }
    Error stop() { return run([this](auto d) { facade->stop(d); }); }

    std::unique_ptr<ServiceThread> thread;
    BackupManager *manager = nullptr;
    std::unique_ptr<backupwrapper> facade;
};

} // namespace

class TestBackupManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // The real managers, one installation, in this order.
    void freshInstallationIsSetUpAndBackedUp();
    void stopsAndStartsTheSameManagersAgain();
    void syncDownloadThroughTheFacade();
    void capacityErrorWaitsForTheCapacityRetry();
    void writeLockReachesTheManagers();
    void authenticationErrorsOfTwoManagersStopOnce();

    // Recording bus members.
    void startAndStopOrder();
    void stopRightAfterStart();
    void networkDownClearsRunning();
    void capacityRetry_data();
    void capacityRetry();

private:
    QString home(const QString &rel) const { return m_dir.filePath(QStringLiteral("home/") + rel); }
    QString write(const QString &rel, const QByteArray &bytes);
    AbstractManager *real(int type);
    Mountpoint mountpoint(const QString &name);
    void publishCapacity(qint64 capacity);

    std::unique_ptr<yclock::ScopedClock> m_clock;
    QTemporaryDir m_dir;
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    MountpointModelStub m_mountpointModel;
    UploadErrorModelStub m_uploadErrorModel;
    std::unique_ptr<Backup> m_real;
    Journal m_journal;
};

void TestBackupManager::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
    m_state = std::make_unique<Yelvo::ApplicationState>();
    YWSettings::instance()->setUname(QStringLiteral("alice"));
    YWSettings::instance()->setDevName(QStringLiteral("PC"));
    QVERIFY(QDir().mkpath(YWSettings::instance()->appDir() + QStringLiteral("/db")));
    // This computer's device exists on the service, as after the sign-in.
    g_emulator->withStore([](yemu::Store &store) {
        yemu::Node n;
        store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                           QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
    });
    m_real = std::make_unique<Backup>(BackupManager::ManagerFactory(), &m_mountpointModel, &m_uploadErrorModel);
}

void TestBackupManager::cleanupTestCase()
{
    if (m_real && m_real->facade->is_running())
        m_real->stop();
    m_real.reset();
    m_clock.reset();
}

QString TestBackupManager::write(const QString &rel, const QByteArray &bytes)
{
    const QString path = home(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    testsupport::writeFile(path, bytes);
    return path;
}

AbstractManager *TestBackupManager::real(int type)
{
    AbstractManager *out = nullptr;
    m_real->onWorker([&] { out = m_real->manager->manager(type); });
    return out;
}

Mountpoint TestBackupManager::mountpoint(const QString &name)
{
    Mountpoint out(QString(), QString(), 0);
    m_real->onWorker([&] {
        auto *mm = qobject_cast<MountpointManager *>(m_real->manager->manager(Message::MountpointMessage));
        for (const Mountpoint &m : mm->mountpointList()) {
            if (m.name == name)
                out = m;
        }
    });
    return out;
}

void TestBackupManager::publishCapacity(qint64 capacity)
{
    Yelvo::AccountInfo info;
    info.userName = QStringLiteral("alice");
    info.deviceName = QStringLiteral("PC");
    info.capacity = capacity;
    Yelvo::ApplicationState::publishAccountInfo(info);
    auto seen = [&] {
        qint64 now = 0;
        m_real->onWorker([&] { now = m_real->manager->account().capacity; });
        return now == capacity;
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen(), 5000);
}

void TestBackupManager::freshInstallationIsSetUpAndBackedUp()
{
    BackupManager *backup = m_real->manager;
    // Stop before any start: code 21 at once, nothing is made.
    QCOMPARE(m_real->stop().code(), int(Error::InvalidState));
    bool created = true;
    m_real->onWorker([&] { created = backup->isCreated(); });
    QVERIFY(!created);

    // The first set-up: "Pictures" was deleted on the service before and is
    // restored; a folder that is missing here is skipped.
    write(QStringLiteral("Docs/a.txt"), "alpha");
    write(QStringLiteral("Pictures/p.txt"), "picture");
    g_emulator->withStore([](yemu::Store &store) {
        yemu::Node out;
        store.createMountpoint(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("Pictures"), &out);
        store.setDeleted(QStringLiteral("/alice/PC/Pictures"), true, QStringLiteral("Phone"));
    });
    {
        CapturedLog log;
        BackupSetup setup(QStringLiteral("PC"), YWSettings::instance()->appDir() + QStringLiteral("/db"));
        QSignalSpy completed(&setup, &BackupSetup::completed);
        setup.start({{QStringLiteral("Docs"), home(QStringLiteral("Docs"))},
                     {QStringLiteral("Pictures"), home(QStringLiteral("Pictures"))},
                     {QStringLiteral("Gone"), home(QStringLiteral("Gone"))}});
        QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, kWork);
        QCOMPARE(completed.at(0).at(0).value<Error>().code(), 0);
        QCOMPARE(log.count(QStringLiteral("backup folder is deleted on remote. starting restore")), 1);
        QTest::qWait(200);
        QCOMPARE(completed.count(), 1);
    }
    g_emulator->withStore([](yemu::Store &store) {
        QVERIFY(store.node(QStringLiteral("/alice/PC/Docs")));
        QVERIFY(!store.node(QStringLiteral("/alice/PC/Pictures"))->deleted);
    });

    // Two starts in a row: the second is refused at once, the first succeeds.
    Error first(-1, QString());
    bool firstDone = false;
    m_real->facade->start([&](Error e) {
        first = e;
        firstDone = true;
    });
    QCOMPARE(run([&](auto d) { m_real->facade->start(d); }).code(), int(Error::AlreadyStarted));
    QTRY_VERIFY_WITH_TIMEOUT(firstDone, kWork);
    QCOMPARE(first.code(), 0);
    QVERIFY(m_real->facade->is_running());

    // The real managers under their bus types; all of them hear the others
    // and the exception manager.
    const QList<QPair<int, QByteArray>> classes = {
        {Message::MountpointMessage, "MountpointManager"}, {Message::NetworkManager, "NetworkManager"},
        {Message::ScanManager, "ScanManager"},             {Message::Task, "TaskManagerProxy"},
        {Message::UploadError, "UploadErrorManager"},      {Message::Downloader, "Downloadmanager"},
        {Message::JobManager, "Jobmanager"},               {Message::TaskManager, "Taskmanager"},
        {Message::ShellManager, "ShellManager"},
    };
    m_real->onWorker([&] {
        QCOMPARE(backup->registeredTypes(), (QList<int>{1, 4, 2, 6, 9, 10, 3, 11, 7}));
        for (const auto &c : classes) {
            AbstractManager *m = backup->manager(c.first);
            QCOMPARE(QByteArray(m->metaObject()->className()), c.second);
            QVERIFY2(m->isRunning() && m->workerStatus().first == 1, c.second.constData());
        }
        for (int t : backup->registeredTypes())
            QCOMPARE(backup->manager(t)->subscriberCount(), 9);
        QCOMPARE(backup->exceptionManager()->subscriberCount(), 9);
    });

    // The set-up's folders are backed up by the real scanner and uploads.
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("/alice/PC/Docs/a.txt"), "alpha")
                                 && storedWith(QStringLiteral("/alice/PC/Pictures/p.txt"), "picture"),
                             60000);
}

void TestBackupManager::stopsAndStartsTheSameManagersAgain()
{
    BackupManager *backup = m_real->manager;
    {
        CapturedLog log;
        QCOMPARE(m_real->stop().code(), 0);
        QVERIFY(!m_real->facade->is_running());
        QVERIFY(log.contains(QStringLiteral("Stopped all")));
    }
    QHash<int, AbstractManager *> before;
    m_real->onWorker([&] {
        for (int t : backup->registeredTypes()) {
            AbstractManager *m = backup->manager(t);
            before.insert(t, m);
            // Every worker has ended.
            QCOMPARE(m->workerStatus().first, 3);
        }
    });
    // Stopped: another stop is refused at once.
    QCOMPARE(m_real->stop().code(), int(Error::InvalidState));

    CapturedLog restarted;
    QCOMPARE(m_real->start().code(), 0);
    m_real->onWorker([&] {
        QCOMPARE(backup->registeredTypes().size(), 9);
        for (int t : backup->registeredTypes()) {
            QCOMPARE(backup->manager(t), before.value(t));
            QCOMPARE(backup->manager(t)->subscriberCount(), 9);
            QCOMPARE(backup->manager(t)->workerStatus().first, 1);
        }
    });
    // The restarted managers back up a new file, and the include-hidden
    // setting reaches the scanner.
    write(QStringLiteral("Docs/b.txt"), "bravo");
    QMetaObject::invokeMethod(real(Message::MountpointMessage), "scan", Qt::QueuedConnection,
                              Q_ARG(Mountpoint, mountpoint(QStringLiteral("Docs"))));
    if (!QTest::qWaitFor([&] { return storedWith(QStringLiteral("/alice/PC/Docs/b.txt"), "bravo"); }, kWork)) {
        for (const QString &line : restarted.lines())
            qWarning("%s", qPrintable(line));
        QFAIL("b.txt was not backed up after the restart");
    }
    QVERIFY(!scan_include_hidden());
    YWSettings::instance()->setIncludeHidden(true);
    QTRY_VERIFY_WITH_TIMEOUT(scan_include_hidden(), 10000);
    YWSettings::instance()->setIncludeHidden(false);
    QTRY_VERIFY_WITH_TIMEOUT(!scan_include_hidden(), 10000);
}

void TestBackupManager::syncDownloadThroughTheFacade()
{
    QVERIFY(m_real->facade->is_running());
    QList<QPair<SyncDownloadFile, Error>> answers;
    QObject scope; // the recording ends with this test
    connect(m_real->facade.get(), &backupwrapper::download_completed, &scope,
            [&answers](SyncDownloadFile file, Error err) { answers << qMakePair(file, err); });
    SyncDownloadFile file;
    file.id = 41;
    file.size = 5;
    file.revision = 1;
    file.checksum = md5("alpha");
    file.remotePath = QStringLiteral("/alice/PC/Docs/a.txt");
    file.localPath = home(QStringLiteral("downloads/a.txt"));
    QVERIFY(QDir().mkpath(home(QStringLiteral("downloads"))));
    m_real->facade->download_please(file);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, kWork);
    QCOMPARE(answers.at(0).first.id, 41);
    QCOMPARE(answers.at(0).second.code(), 0);
    QFile got(file.localPath);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), QByteArray("alpha"));
}

void TestBackupManager::capacityErrorWaitsForTheCapacityRetry()
{
    QVERIFY(m_real->facade->is_running());
    auto *uem = qobject_cast<UploadErrorManager *>(real(Message::UploadError));
    QVERIFY(uem);
    const Mountpoint docs = mountpoint(QStringLiteral("Docs"));
    QVERIFY(docs.id > 0);
    auto held = [&] {
        QList<UploadErrorManager::UploadError> errors;
        m_real->onWorker([&] { errors = uem->errors(docs.id); });
        return errors;
    };
    // A small account: growing to it asks for no retry.
    publishCapacity(500LL * 1000 * 1000);

    const int full = g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 507));
    write(QStringLiteral("Docs/full/big.txt"), "no room");
    QMetaObject::invokeMethod(real(Message::MountpointMessage), "scan", Qt::QueuedConnection, Q_ARG(Mountpoint, docs));
    QTRY_COMPARE_WITH_TIMEOUT(held().size(), 1, kWork);
    QCOMPARE(held().first().error.code(), int(Error::CapacityError));
    const int errorId = held().first().id;
    QTRY_VERIFY_WITH_TIMEOUT(m_uploadErrorModel.shown.contains(errorId), 10000);
    // The change watcher's own rescan of the new folder (about 1 s on this
    // clock) fails while the account is still full.
    QTest::qWait(2500);
    g_emulator->removeFault(full);

    // Growing by exactly 10^9 bytes is not enough to retry.
    publishCapacity(1500LL * 1000 * 1000);
    QTest::qWait(1500);
    QCOMPARE(held().size(), 1);
    QVERIFY(!storedWith(QStringLiteral("/alice/PC/Docs/full/big.txt"), "no room"));

    // Unlimited: the capacity errors are retried and the file goes up.
    publishCapacity(-1);
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("/alice/PC/Docs/full/big.txt"), "no room"), kWork);
    QTRY_COMPARE_WITH_TIMEOUT(held().size(), 0, kWork);
    QTRY_VERIFY_WITH_TIMEOUT(m_uploadErrorModel.cleared.contains(errorId), 10000);
}

void TestBackupManager::writeLockReachesTheManagers()
{
    // The account's write lock travels from the state hub through the
    // exception manager's bus messages to the managers that send requests.
    auto *network = qobject_cast<NetworkManager *>(real(Message::NetworkManager));
    QVERIFY(network);
    auto lockCode = [&] {
        int code = -1;
        m_real->onWorker([&] { code = network->lockError().code(); });
        return code;
    };
    Yelvo::AccountInfo info;
    info.userName = QStringLiteral("alice");
    info.capacity = -1;
    info.writeLocked = true;
    info.lockError = Error(Error::WriteExpireLock, QStringLiteral("expired"));
    Yelvo::ApplicationState::publishAccountInfo(info);
    QTRY_COMPARE_WITH_TIMEOUT(lockCode(), int(Error::WriteExpireLock), 5000);
    info.writeLocked = false;
    info.lockError = Error();
    Yelvo::ApplicationState::publishAccountInfo(info);
    QTRY_COMPARE_WITH_TIMEOUT(lockCode(), 0, 5000);
}

void TestBackupManager::authenticationErrorsOfTwoManagersStopOnce()
{
    QVERIFY(m_real->facade->is_running());
    QList<ExceptionManager::ExceptionInfo> before;
    m_real->onWorker([&] { before = m_real->manager->emergencies(); });

    // The service refuses the token for a new folder and a download from it.
    // The folder's creation is held back, so that it is still in flight when
    // the download's refusal stops the managers.
    QList<int> faults;
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.pathPattern = QStringLiteral("^/yfs/alice/PC/Locked$");
    hold.delayMs = 3000;
    faults << g_emulator->addFault(hold);
    faults << g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/yfs/alice/PC/Locked"), 401));

    CapturedLog log;
    QVERIFY(QDir().mkpath(home(QStringLiteral("Locked"))));
    // The folder is added through the main window's model.
    emit m_mountpointModel.add(home(QStringLiteral("Locked")), QStringLiteral("Locked"));
    auto creationSent = [] {
        for (const yemu::LoggedRequest &r : g_emulator->requests()) {
            if (r.method == QLatin1String("POST") && r.path == QLatin1String("/yfs/alice/PC/Locked"))
                return true;
        }
        return false;
    };
    // The request is logged once answered; wait until it is well under way.
    QTest::qWait(1000);
    QVERIFY(!creationSent());
    SyncDownloadFile file;
    file.id = 77;
    file.remotePath = QStringLiteral("/alice/PC/Locked/x.txt");
    file.localPath = home(QStringLiteral("downloads/x.txt"));
    file.size = 1;
    m_real->facade->download_please(file);

    // The emergency stop ends in stopped, which the facade follows.
    QTRY_VERIFY_WITH_TIMEOUT(!m_real->facade->is_running(), kWork);
    QTRY_VERIFY_WITH_TIMEOUT(creationSent(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_mountpointModel.addedList.size(), 1, 10000);
    QCOMPARE(m_mountpointModel.addedList.at(0).first.name, QStringLiteral("Locked"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("ExceptionInfoAuthenticationError has already been queued")),
                             10000);
    QCOMPARE(log.count(QStringLiteral("emitting stopManagers with ExceptionInfoAuthenticationError")), 1);
    QCOMPARE(log.count(QStringLiteral("emergency stop called, info: ExceptionInfoAuthenticationError")), 1);
    QVERIFY(log.contains(QStringLiteral("Stopped all")));
    QList<ExceptionManager::ExceptionInfo> after;
    m_real->onWorker([&] {
        after = m_real->manager->emergencies();
        // Running flags stay for any info but network down.
        QVERIFY(m_real->manager->manager(Message::NetworkManager)->isRunning());
    });
    QCOMPARE(after.size(), before.size() + 1);
    QCOMPARE(after.last().type, int(ExceptionManager::ExceptionInfoAuthenticationError));

    // A start clears what was reported: the next refusal stops again.
    QCOMPARE(m_real->start().code(), 0);
    file.id = 78;
    m_real->facade->download_please(file);
    QTRY_VERIFY_WITH_TIMEOUT(!m_real->facade->is_running(), kWork);
    m_real->onWorker([&] { after = m_real->manager->emergencies(); });
    QCOMPARE(after.size(), before.size() + 2);

    for (int id : faults)
        g_emulator->removeFault(id);
    QCOMPARE(m_real->start().code(), 0);
    QVERIFY(m_real->facade->is_running());
    // The folder added while the stop came was kept, and is created on the
    // service now that the managers run again.
    auto folderOnService = [] {
        bool found = false;
        g_emulator->withStore([&](yemu::Store &store) { found = store.node(QStringLiteral("/alice/PC/Locked")).has_value(); });
        return found;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(folderOnService(), qPrintable(log.lines().filter(QStringLiteral("Locked")).join(QLatin1Char('\n')).right(6000)), kWork);
}

// --- recording bus members ------------------------------------------------------------

namespace {

BackupManager::ManagerFactory recorders(Journal *journal)
{
    return [journal](int type, const BackupManager::ManagerContext &) -> AbstractManager * {
        for (const auto &entry : BackupManager::registryOrder()) {
            if (entry.first != type)
                continue;
            if (type == Message::UploadError)
                return new RetryRecorder(entry.second, journal);
            return new Recorder(entry.second, journal);
        }
        return nullptr;
    };
}

} // namespace

void TestBackupManager::startAndStopOrder()
{
    Backup backup(recorders(&m_journal));
    m_journal.take();
    CapturedLog log;
    QCOMPARE(backup.start().code(), 0);
    const QStringList starts = m_journal.take();
    QCOMPARE(starts, (QStringList{"start sm", "start nm", "start tm", "start mm", "start tmp", "start uem", "start shm",
                                  "start dlm", "start jm"}));
    QCOMPARE(backup.stop().code(), 0);
    QCOMPARE(m_journal.take(), (QStringList{"stop sm 1", "stop nm 0", "stop mm 0", "stop tmp 0", "stop uem 0",
                                            "stop dlm 0", "stop jm 0", "stop tm 0", "stop shm 0"}));
    QVERIFY(log.contains(QStringLiteral("Stopped managers10")));
    // A second start creates nothing new and starts the same managers again.
    QCOMPARE(backup.start().code(), 0);
    QCOMPARE(m_journal.take(), starts);
    QCOMPARE(backup.stop().code(), 0);
}

void TestBackupManager::stopRightAfterStart()
{
    Backup backup(recorders(&m_journal));
    m_journal.take();
    Error started(-1, QString());
    Error stopped(-1, QString());
    backup.facade->start([&](Error e) { started = e; });
    backup.facade->stop([&](Error e) { stopped = e; });
    QVERIFY(!backup.facade->is_running());
    QTRY_COMPARE_WITH_TIMEOUT(stopped.code(), 0, 15000);
    QCOMPARE(started.code(), 0);
    QVERIFY(!backup.facade->is_running());
    const QStringList journal = m_journal.take();
    QVERIFY(journal.indexOf("start jm") < journal.indexOf("stop sm 1"));
}

void TestBackupManager::networkDownClearsRunning()
{
    Backup backup(recorders(&m_journal));
    QCOMPARE(backup.start().code(), 0);
    backup.onWorker([&] {
        static_cast<Recorder *>(backup.manager->manager(Message::NetworkManager))
            ->send(Message::NetworkManager,
                   new NetworkManagerMessage(NetworkManagerMessage::Failure, -1, Error(Error::ConnectionError, "down")));
    });
    QTRY_VERIFY_WITH_TIMEOUT(!backup.facade->is_running(), 10000);
    backup.onWorker([&] {
        for (int t : backup.manager->registeredTypes())
            QVERIFY(!backup.manager->manager(t)->isRunning());
        QCOMPARE(backup.manager->emergencies().size(), 1);
    });
}

void TestBackupManager::capacityRetry_data()
{
    QTest::addColumn<qint64>("before");
    QTest::addColumn<qint64>("after");
    QTest::addColumn<bool>("retried");
    const qint64 gb = 1000LL * 1000 * 1000;
    QTest::newRow("5 GB to unlimited") << 5 * gb << qint64(-1) << true;
    QTest::newRow("grows by exactly 1e9") << 5 * gb << 6 * gb << false;
    QTest::newRow("grows by more") << 5 * gb << 6 * gb + 1 << true;
    QTest::newRow("shrinks") << 6 * gb << 5 * gb << false;
}

void TestBackupManager::capacityRetry()
{
    QFETCH(qint64, before);
    QFETCH(qint64, after);
    QFETCH(bool, retried);
    Backup backup(recorders(&m_journal));

    // Account information before the managers exist only updates the record.
    Yelvo::AccountInfo info;
    info.userName = "alice";
    info.capacity = before;
    Yelvo::ApplicationState::publishAccountInfo(info);
    auto seen = [&](qint64 capacity) {
        bool yes = false;
        backup.onWorker([&] { yes = backup.manager->account().capacity == capacity; });
        return yes;
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen(before), 5000);
    QCOMPARE(backup.start().code(), 0);
    auto *uem = static_cast<RetryRecorder *>(backup.manager->manager(Message::UploadError));
    backup.onWorker([&] { QVERIFY(uem->retries.isEmpty()); });

    info.capacity = after;
    Yelvo::ApplicationState::publishAccountInfo(info);
    QTRY_VERIFY_WITH_TIMEOUT(seen(after), 5000);
    QTest::qWait(100);
    backup.onWorker([&] {
        QCOMPARE(uem->retries.size(), retried ? 1 : 0);
        if (retried) {
            QVERIFY(uem->retries.at(0)(Error::CapacityError));
            QVERIFY(!uem->retries.at(0)(Error::ConnectionError));
        }
    });
    QCOMPARE(backup.stop().code(), 0);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // YELVO_TEST_LOG=1 writes every logger's lines to the console.
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG"))
        log4cxx::BasicConfigurator::configure();
    return runWiredToEmulator(g_emulator, [&] {
        TestBackupManager test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_backupmanager.moc"
