// The windows' models as the application makes them, fed by the real backup
// manager and its managers on their worker thread against the service
// emulator, each watched by QAbstractItemModelTester throughout: the wiring
// tables, a backup through the upload and folder models, an upload error and
// its retry, download jobs in the download queue.
#include "../lib/yupl/emulatorwiring.h"
#include "../managers/jobfixture.h"

#include "appservices.h"
#include "backupmanager.h"
#include "backupsetup.h"
#include "capturedlog.h"
#include "clock.h"
#include "downloadmodel.h"
#include "downloadqueuemodel.h"
#include "emulator.h"
#include "filefixtures.h"
#include "jobmanager.h"
#include "mountpointmanager.h"
#include "mountpointmodel.h"
#include "servicethread.h"
#include "transformmodel.h"
#include "uploaderrormanager.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "yupl.h"
#include "ywsettings.h"
#include "yfilesystemmodel.h"

#include <QAbstractItemModelTester>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

namespace {

// Three minutes in milliseconds, the limit for steps that pass through the worker thread and the
// emulator. The waits end as soon as their condition holds, so a long limit costs time just when
// something fails.
constexpr int kWork = 180000;

yemu::Emulator *g_emulator = nullptr;

// Lower-case hex, the form in which the store's revisions are compared and the download jobs name
// their file's checksum.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Turns an operation that answers through a callback into a call that waits. The waiting keeps the
// event loop of this thread turning, so an answer posted from the worker can arrive.
Error run(std::function<void(backupwrapper::Done)> op)
{
    bool done = false;
    // Stays in place if no answer comes, so a timeout reads as a failure and not as code 0.
    Error result(-1, QStringLiteral("no answer"));
    op([&](Error e) {
        result = e;
        done = true;
    });
    // The macro contains a bare return, which a function returning Error cannot have; the lambda
    // around it gives it a void function. After a timeout the code goes on and returns the -1 set
    // above.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(done, kWork); }();
    return result;
}

// The models the application object makes, each under a tester.
struct Models
{
    // Makes the models by name through the factory, the way the application does. The owner object
    // is their parent, so they outlive the local factory.
    Models()
    {
        appservices::Factory factory;
        for (const char *name : {"MountpointModel", "UploadModel", "DownloadModel", "DownloadQueueModel",
                                 "UploadErrorModel", "transformmodel"}) {
            QObject *made = factory.model(QLatin1String(name), &owner);
            auto *model = qobject_cast<QAbstractItemModel *>(made);
            Q_ASSERT(model);
            // In this mode a broken model rule is reported as a failure of the running test, at
            // the moment the model breaks it.
            testers.push_back(std::make_unique<QAbstractItemModelTester>(
                model, QAbstractItemModelTester::FailureReportingMode::QtTest));
            byName.insert(QLatin1String(name), made);
        }
    }
    // Gives null for an unknown name or a wrong type, and the callers do not check, so the name
    // and T have to match the list in the constructor.
    template<typename T>
    T *get(const char *name) const
    {
        return qobject_cast<T *>(byName.value(QLatin1String(name)));
    }
    // Declared first and so destroyed last: the testers go before the models they watch.
    QObject owner;
    QHash<QString, QObject *> byName;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
};

// A real backup manager on a worker thread of its own, with the facade that the application uses
// to drive it.
struct Backup
{
    // The five models come as plain QObject pointers, so the compiler cannot notice two of them
    // swapped; the order must be that of BackupManager's constructor.
    Backup(QObject *mountpoints, QObject *uploads, QObject *downloads, QObject *queues, QObject *errors)
    {
        thread = std::make_unique<ServiceThread>(QStringLiteral("backup-models"));
        thread->start();
        manager = new BackupManager(mountpoints, uploads, downloads, queues, errors);
        // The manager has no parent, which moveToThread requires. From here on its slots run on
        // the worker when invoked through the event queue.
        manager->moveToThread(thread.get());
        // Queued, so that prepare runs on the worker and not on the thread that builds this
        // object.
        QMetaObject::invokeMethod(manager, "prepare", Qt::QueuedConnection);
        facade = std::make_unique<backupwrapper>(manager);
    }
    // The facade goes first because it works on the manager. The manager is deleted on its own
    // thread: the deletion is posted before quit, and Qt carries out pending deletions at the
    // latest when the thread finishes.
    ~Backup()
    {
        facade.reset();
        manager->deleteLater();
        thread->quit();
        thread->wait(30000);
    }
    // Runs fn on the manager's thread and returns when it is done, so fn may capture locals by
    // reference. Calling it from the worker itself would deadlock.
    template<typename F>
    void onWorker(F fn)
    {
        QMetaObject::invokeMethod(manager, fn, Qt::BlockingQueuedConnection);
    }
    // Looks the manager up on the worker, by one of the Message constants. The object returned
    // lives there too, so calls to it belong in onWorker or a queued invocation, as the tests do
    // it.
    AbstractManager *real(int type)
    {
        AbstractManager *out = nullptr;
        onWorker([&] { out = manager->manager(type); });
        return out;
    }
    // Goes through the facade as the application does, and waits for the answer; code 0 means it
    // started.
    Error start() { return run([this](auto d) { facade->start(d); }); }
    Error stop() { return run([this](auto d) { facade->stop(d); }); }

    std::unique_ptr<ServiceThread> thread;
    // A raw pointer, since its deletion has to happen on the worker; see the destructor.
    BackupManager *manager = nullptr;
    std::unique_ptr<backupwrapper> facade;
};

} // namespace

// The tests build on each other in the order declared here, which differs from the order of the
// definitions below. The second sets up the Docs folder and starts the backup, the third waits for
// its uploads, and the download test fetches those same files from the service.
class TestViewModels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void aModelThatCannotBeWiredIsAnError();
    void everyPairOfTheWiringTablesConnects();
    void backupFillsTheUploadAndFolderModels();
    void uploadErrorRowAndRetryAll();
    void downloadJobsInTheQueue();
    void exclusionFromTheFolderTree();

private:
    // The tests' local files live under home/ in the temporary directory, which is removed with
    // the test object.
    QString home(const QString &rel) const { return m_dir.filePath(QStringLiteral("home/") + rel); }
    QString write(const QString &rel, const QByteArray &bytes);
    bool storedWith(const QString &servicePath, const QByteArray &bytes) const;

    std::unique_ptr<yclock::ScopedClock> m_clock;
    QTemporaryDir m_dir;
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::unique_ptr<Models> m_models;
    std::unique_ptr<Backup> m_backup;
    std::unique_ptr<QSignalSpy> m_idle;
    std::unique_ptr<QSignalSpy> m_uploadProgress;
    // Every upload row's states as the upload model showed them, by file
    // name, from the models' making on: a slow run may upload the first
    // backup's files before the test that looks at them begins.
    QHash<QString, QStringList> m_uploadStates;
};

// Makes missing parent folders first, so a test can name a file in a folder that does not exist
// yet.
QString TestViewModels::write(const QString &rel, const QByteArray &bytes)
{
    const QString path = home(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    testsupport::writeFile(path, bytes);
    return path;
}

// True when the service has a live node at the path whose current revision has the checksum of the
// bytes. A missing file, a deleted one and one with other content all give false.
bool TestViewModels::storedWith(const QString &servicePath, const QByteArray &bytes) const
{
    bool yes = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto n = store.node(servicePath);
        yes = n && !n->deleted && n->current() && n->current()->md5 == md5(bytes);
    });
    return yes;
}

void TestViewModels::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
    m_state = std::make_unique<Yelvo::ApplicationState>();
    YWSettings::instance()->setUname(QStringLiteral("alice"));
    YWSettings::instance()->setDevName(QStringLiteral("PC"));
    // BackupSetup writes its databases here, and the managers open them from the same place.
    QVERIFY(QDir().mkpath(YWSettings::instance()->appDir() + QStringLiteral("/db")));
    // Registers the device that the service paths under /alice/PC belong to.
    g_emulator->withStore([](yemu::Store &store) {
        yemu::Node n;
        store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                           QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
    });
    m_models = std::make_unique<Models>();
    // The spies and the recorder below are attached before the backup exists, so nothing the
    // managers send is missed.
    m_idle = std::make_unique<QSignalSpy>(m_models->get<MountpointModel>("MountpointModel"), &MountpointModel::idle);
    m_uploadProgress =
        std::make_unique<QSignalSpy>(m_models->get<UploadModel>("UploadModel"), &UploadModel::uploadProgress);
    auto *uploads = m_models->get<UploadModel>("UploadModel");
    // Reads all rows again on each change and notes a state just when it differs from the last one
    // noted for that file. Progress updates within one state therefore add nothing, and the length
    // of a list counts the steps a file went through.
    auto record = [this, uploads] {
        for (int row = 0; row < uploads->rowCount(); ++row) {
            const QString name = uploads->index(row, UploadModel::FileNameColumn).data().toString();
            const QString state = uploads->index(row, UploadModel::StateColumn).data().toString();
            QStringList &seen = m_uploadStates[name];
            if (seen.isEmpty() || seen.constLast() != state)
                seen << state;
        }
    };
    connect(uploads, &QAbstractItemModel::rowsInserted, this, record);
    connect(uploads, &QAbstractItemModel::dataChanged, this, record);
    // Made last: its managers are wired to these models, which have to exist by then.
    m_backup = std::make_unique<Backup>(m_models->byName.value("MountpointModel"), m_models->byName.value("UploadModel"),
                                        m_models->byName.value("DownloadModel"),
                                        m_models->byName.value("DownloadQueueModel"),
                                        m_models->byName.value("UploadErrorModel"));
}

void TestViewModels::cleanupTestCase()
{
    // The backup may be missing if initTestCase failed early. A running one is stopped properly
    // before it is taken down.
    if (m_backup && m_backup->facade->is_running())
        m_backup->stop();
    // The order matters: the managers send to the models, so they go first, and the replaced clock
    // stays until both are gone.
    m_backup.reset();
    m_models.reset();
    m_clock.reset();
}

void TestViewModels::everyPairOfTheWiringTablesConnects()
{
    // The first backup of a fresh installation: one small folder.
    write(QStringLiteral("Docs/a.txt"), "alpha");
    write(QStringLiteral("Docs/sub/b.txt"), "bravo bravo");
    // Setup works on the same database folder as the manager, so it has to be completed before the
    // backup starts below.
    BackupSetup setup(QStringLiteral("PC"), YWSettings::instance()->appDir() + QStringLiteral("/db"));
    QSignalSpy completed(&setup, &BackupSetup::completed);
    setup.start({{QStringLiteral("Docs"), home(QStringLiteral("Docs"))}});
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, kWork);

    // Capturing begins before the start, so that complaints made while the models are wired are
    // caught.
    CapturedLog log;
    QCOMPARE(m_backup->start().code(), 0);
    QStringList unwired;
    // The list is read on the worker, where the manager lives, and copied out.
    m_backup->onWorker([&] { unwired = m_backup->manager->unwiredModelPairs(); });
    // On failure the message names the pairs, one to a line.
    QVERIFY2(unwired.isEmpty(), qPrintable(unwired.join(QLatin1Char('\n'))));
    QVERIFY(!log.contains(QStringLiteral("cannot connect")));
}

void TestViewModels::aModelThatCannotBeWiredIsAnError()
{
    // Plain objects in the models' seats: every pair of the tables is named.
    // (Before the real backup starts: these managers share its databases.)
    QObject mountpoints, downloads, queues, errors;
    // The upload seat is left empty with a null, the other four hold objects that have none of the
    // signals or slots asked for.
    Backup backup(&mountpoints, nullptr, &downloads, &queues, &errors);
    CapturedLog log;
    QStringList unwired;
    backup.onWorker([&] {
        // Just creates and wires the managers; the backup is not started, so nothing is scanned or
        // sent.
        backup.manager->createManagers();
        unwired = backup.manager->unwiredModelPairs();
    });
    // 30 in all. A pair added to or taken from the tables for these objects changes the sum.
    QCOMPARE(unwired.size(), 17 + 4 + 4 + 5);
    // The receiver appears under its real class name, QObject. This pair runs from a manager to a
    // model, the next from a model to a manager, so both directions are seen to be reported.
    QVERIFY(unwired.contains(QStringLiteral("MountpointManager::updated(Mountpoint) -> QObject::updated(Mountpoint)")));
    QVERIFY(unwired.contains(QStringLiteral("QObject::retryPlease(int) -> UploadErrorManager::retryRequested(int)")));
    // Each unwired pair has one line in the log, no more and no fewer.
    QCOMPARE(log.count(QStringLiteral("cannot connect")), unwired.size());
}

void TestViewModels::backupFillsTheUploadAndFolderModels()
{
    auto *uploads = m_models->get<UploadModel>("UploadModel");
    auto *folders = m_models->get<MountpointModel>("MountpointModel");
    // The folder is listed once the manager started.
    QTRY_VERIFY_WITH_TIMEOUT(folders->paths().contains(home(QStringLiteral("Docs"))), kWork);

    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("/alice/PC/Docs/a.txt"), "alpha")
                                 && storedWith(QStringLiteral("/alice/PC/Docs/sub/b.txt"), "bravo bravo"),
                             kWork);
    // Both files had rows, which passed through the engine's states and went.
    QTRY_COMPARE_WITH_TIMEOUT(uploads->rowCount(), 0, kWork);
    // The rows are gone by now, so what they showed is taken from the record made since
    // initTestCase.
    const auto &states = m_uploadStates;
    QVERIFY(states.contains(QStringLiteral("a.txt")) && states.contains(QStringLiteral("b.txt")));
    // At least two different states in a row: the row was updated on its way and did not just
    // appear and vanish. On failure the states seen are printed.
    QVERIFY2(states.value(QStringLiteral("a.txt")).size() >= 2,
             qPrintable(states.value(QStringLiteral("a.txt")).join(QLatin1Char(','))));
    // With no rows left the upload model's ticking must have stopped.
    QVERIFY(!uploads->isTicking());
    // The last overall progress says nothing is left.
    QTRY_VERIFY_WITH_TIMEOUT(!m_uploadProgress->isEmpty()
                                 && m_uploadProgress->constLast().at(1).value<Count>().files == 0,
                             kWork);

    // The folder's row: its status, its counts, and backup idle at the end.
    QTRY_VERIFY_WITH_TIMEOUT(
        !m_idle->isEmpty() && m_idle->constLast().at(0).toBool()
            && folders->index(0, MountpointModel::FilesColumn).data().toInt() == 2,
        kWork);
    QCOMPARE(folders->rowCount(), 1);
    QCOMPARE(folders->index(0, MountpointModel::NameColumn).data().toString(), QStringLiteral("Docs"));
    QCOMPARE(folders->index(0, MountpointModel::StatusColumn).data().toString(), QStringLiteral("All Good :)"));
    // At rest the percentage is 0, not 100.
    QCOMPARE(folders->index(0, MountpointModel::PercentColumn).data().toDouble(), 0.0);
}

void TestViewModels::uploadErrorRowAndRetryAll()
{
    auto *errors = m_models->get<UploadErrorModel>("UploadErrorModel");
    // Proves that the real manager is there behind the model before the test relies on it.
    auto *uem = qobject_cast<UploadErrorManager *>(m_backup->real(Message::UploadError));
    QVERIFY(uem);
    // Every upload request is answered with status 500 until the fault is removed. It is set
    // before the file is written, so that even the first attempt fails.
    const int fault = g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/upload/"), 500));
    write(QStringLiteral("Docs/broken.txt"), "not yet");
    auto *folders = m_models->get<MountpointModel>("MountpointModel");
    // Asks for a scan of the first row, the Docs folder, so the new file is found without waiting
    // for a scan to come by itself.
    folders->scanAt(folders->index(0, 0));
    QTRY_COMPARE_WITH_TIMEOUT(errors->rowCount(), 1, kWork);
    QCOMPARE(errors->index(0, UploadErrorModel::FileNameColumn).data().toString(), QStringLiteral("broken.txt"));
    const QString text = errors->index(0, UploadErrorModel::ErrorColumn).data().toString();
    QVERIFY2(!text.isEmpty(), "the row shows the error's text");
    // Kept aside, because the row it comes from is gone when the count for this code is checked
    // again at the end.
    const int code = errors->itemAt(0)->error.code();
    QCOMPARE(errors->errorCount(code), 1);

    // Removed before the retry, which would otherwise run into the same error and bring the row
    // back.
    g_emulator->removeFault(fault);
    QSignalSpy retried(errors, &UploadErrorModel::retryPlease);
    errors->retryAll();
    // Checked without waiting: retryAll sends its signal before it returns.
    QCOMPARE(retried.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("/alice/PC/Docs/broken.txt"), "not yet"), kWork);
    QTRY_COMPARE_WITH_TIMEOUT(errors->rowCount(), 0, kWork);
    QCOMPARE(errors->errorCount(code), 0);
}

void TestViewModels::downloadJobsInTheQueue()
{
    auto *queues = m_models->get<DownloadQueueModel>("DownloadQueueModel");
    auto *jm = qobject_cast<Jobmanager *>(m_backup->real(Message::JobManager));
    QVERIFY(jm);
    const QString appData = YWSettings::instance()->appDir();
    const QString into = home(QStringLiteral("restored"));
    QVERIFY(QDir().mkpath(into));
    // Builds a job with a single file and queues it to the job manager on its own thread. The file
    // is saved under the job's name: "first" fetches Docs/a.txt into restored/first. Size and
    // checksum are taken from the expected bytes, so these must equal what the first backup
    // stored.
    auto hand = [&](const QString &name, const QString &relative, const QByteArray &bytes) {
        const DownloadJobDescription job = makeJob(
            appData, name, into + QLatin1Char('/') + name,
            {JobFile(relative, bytes.size(), md5(bytes), QStringLiteral("/alice/PC/Docs/") + relative)});
        QMetaObject::invokeMethod(jm, "addDownloadJob", Qt::QueuedConnection, Q_ARG(DownloadJobDescription, job));
    };

    // A job completes; its row stays until cleared. Its file passes through
    // the download list meanwhile.
    auto *downloads = m_models->get<DownloadModel>("DownloadModel");
    // The file may come and go in the download list before the test looks, so its row is proved by
    // the signal and not by a row count.
    QSignalSpy downloadRows(downloads, &QAbstractItemModel::rowsInserted);
    QSignalSpy downloadProgress(downloads, &DownloadModel::downloadProgress);
    // Serves as the sign of a finished job: the count reaches 1 with the first job and 2 with the
    // third, and the aborted one between them adds nothing.
    QSignalSpy waiting(queues, &DownloadQueueModel::rows_updated);
    hand(QStringLiteral("first"), QStringLiteral("a.txt"), "alpha");
    QTRY_COMPARE_WITH_TIMEOUT(queues->rowCount(), 1, kWork);
    QTRY_COMPARE_WITH_TIMEOUT(waiting.count(), 1, kWork);
    QCOMPARE(queues->index(0, DownloadQueueModel::FromColumn).data().toString(), QStringLiteral("1 files"));
    // The 5 bytes are the length of "alpha".
    QCOMPARE(queues->index(0, DownloadQueueModel::TotalColumn).data().toString(),
             QStringLiteral("1 file ( 5 Bytes )"));
    // For a finished job the completed text equals the total.
    QCOMPARE(queues->index(0, DownloadQueueModel::CompletedColumn).data(),
             queues->index(0, DownloadQueueModel::TotalColumn).data());
    QTRY_COMPARE_WITH_TIMEOUT(downloads->rowCount(), 0, kWork);
    QVERIFY(downloadRows.count() >= 1);
    QVERIFY(!downloadProgress.isEmpty());
    // Clearing works on the model directly, so the row is gone when the call returns.
    queues->clearQueue(queues->rowAt(0)->id);
    QCOMPARE(queues->rowCount(), 0);

    // An aborted job's row goes as soon as the job ends.
    yemu::Fault slow;
    // Holds the answer back for 3 s, which gives the test time to see the row and abort before the
    // file is through.
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("sub/b\\.txt");
    slow.delayMs = 3000;
    const int fault = g_emulator->addFault(slow);
    hand(QStringLiteral("second"), QStringLiteral("sub/b.txt"), "bravo bravo");
    QTRY_COMPARE_WITH_TIMEOUT(queues->rowCount(), 1, kWork);
    // Attached just before the abort; the model has to pass the request on to the manager, which
    // it does within the call.
    QSignalSpy aborting(queues, &DownloadQueueModel::abort_please);
    queues->abortQueue(queues->rowAt(0)->id);
    QCOMPARE(aborting.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(queues->rowCount(), 0, kWork);
    g_emulator->removeFault(fault);

    // A finished row leaves after its ten minutes on the process clock.
    hand(QStringLiteral("third"), QStringLiteral("a.txt"), "alpha");
    QTRY_COMPARE_WITH_TIMEOUT(waiting.count(), 2, kWork);
    QCOMPARE(queues->rowCount(), 1);
    // A finished row that has not been cleared keeps the purge running.
    QVERIFY(queues->isPurgeRunning());
    // The constant is in seconds and the clock moves in milliseconds. Ten minutes and the 2 s of
    // margin give 602000.
    m_clock->clock().advance((DownloadQueueModel::KeepFinishedSecs + 2) * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(queues->rowCount(), 0, 10000);
    // With the last row gone the purge has nothing to do and stops.
    QVERIFY(!queues->isPurgeRunning());
}

void TestViewModels::exclusionFromTheFolderTree()
{
    auto *folders = m_models->get<MountpointModel>("MountpointModel");
    auto *mm = qobject_cast<MountpointManager *>(m_backup->real(Message::MountpointMessage));
    QVERIFY(mm);
    // The folder must exist on disk before the tree is asked to open its path.
    const QString skip = home(QStringLiteral("Docs/skip"));
    QVERIFY(QDir().mkpath(skip));

    // The exclusions window's wiring of the tree to the folder model.
    YFileSystemModel tree(QStringLiteral("/"), folders);
    QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The three connections form a loop: the tree's committed changes go to the folder model,
    // which reports them back to the tree. All of them must be in place before the commit.
    connect(&tree, &YFileSystemModel::updatedExcludes, folders, &MountpointModel::updateExcludes);
    connect(folders, &MountpointModel::excludesAdded, &tree, &YFileSystemModel::excludesAdded);
    connect(folders, &MountpointModel::excludesRemoved, &tree, &YFileSystemModel::excludesRemoved);
    QVERIFY(tree.openPath(skip).isValid());
    const QModelIndex at = tree.indexForPath(skip);
    // A check mark means excluded, so a folder that is backed up starts out unchecked.
    QCOMPARE(at.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QVERIFY(tree.setData(at, Qt::Checked, Qt::CheckStateRole));
    // Tree and folder model live on the same thread, so the signals run as direct calls and the
    // echo is back before this returns. That is why the next checks do not wait.
    tree.commitExcludes();
    // The echo of the folder model clears the pending change.
    QVERIFY(!tree.hasPendingChanges());
    QCOMPARE(at.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));

    // The real manager stores it ...
    auto stored = [&] {
        YExcluder::YExcludes table;
        // The table belongs to the manager, so it is copied on the worker and searched here.
        m_backup->onWorker([&] { table = mm->excludeTable(); });
        return table.values().contains(skip);
    };
    // The exclusion reaches the manager through the worker's event queue. The files are written
    // after it has arrived, since an earlier scan could still upload new.txt.
    QTRY_VERIFY_WITH_TIMEOUT(stored(), 10000);
    // ... and the next scan leaves the folder out.
    write(QStringLiteral("Docs/skip/new.txt"), "left out too");
    // The counterpart to the excluded file: once it is stored, the scan is known to have gone
    // through Docs, and a missing new.txt is more than a matter of waiting.
    write(QStringLiteral("Docs/kept.txt"), "kept");
    folders->scanAt(folders->index(0, 0));
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("/alice/PC/Docs/kept.txt"), "kept"), kWork);
    // No upload is left under way that could still bring the excluded file to the service.
    QTRY_COMPARE_WITH_TIMEOUT(m_models->get<UploadModel>("UploadModel")->rowCount(), 0, kWork);
    QVERIFY(!storedWith(QStringLiteral("/alice/PC/Docs/skip/new.txt"), "left out too"));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG"))
        log4cxx::BasicConfigurator::configure();
    // The test object and the models, threads and files it holds live inside the callback, so they
    // are gone before runWiredToEmulator returns.
    return runWiredToEmulator(g_emulator, [&] {
        TestViewModels test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_viewmodels.moc"
