// The sync facade on the test's (GUI) thread driving the engine on its own
// thread against the service emulator: the set-up of a sync folder, start,
// stop (also during a start), path queries, retries, the busy answers, late
// download results, the blocks that reach the name-repair list across
// restarts, and the shutdown of a running engine.

#include "syncfixture.h"

#include "blockerror.h"
#include "blockindex.h"
#include "capturedlog.h"
#include "filefixtures.h"
#include "servicethread.h"
#include "syncfacade.h"
#include "syncsetup.h"
#include "ysyncdatabase.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace YSync;
using namespace syncfixture;

namespace {

// The name-repair list as the facade sees it: the two slots it calls.
class RepairListModel : public QObject
{
    Q_OBJECT

public:
    QList<transforms::blockerror_ptr> added;
    QList<int> removed;

public slots:
    void added_block(transforms::blockerror_ptr br) { added << br; }
    void removed_block(int id) { removed << id; }
};

struct Answer
{
    bool done = false;
    Error err;
};

Sync::Done recorder(Answer *answer)
{
    return [answer](Error err) {
        answer->done = true;
        answer->err = err;
    };
}

// Settings of a sync in a folder that holds nothing yet.
std::shared_ptr<syncdata> freshSettings(const QTemporaryDir &dir, const QString &local)
{
    const QString appdata = dir.filePath(QStringLiteral("appdata"));
    QDir().mkpath(appdata);
    return std::make_shared<syncdata>(RemoteRoot, local, QStringLiteral("alice"), appdata,
                                      appdata + QStringLiteral("/dlsq.db"));
}

int folderRows(const std::shared_ptr<syncdata> &settings)
{
    YDao::YSyncDatabase db(settings->databasepath, settings);
    if (!db.isValid())
        return -1;
    const int folders = db.getFolders().size() + db.getAllFiles().size();
    db.close();
    return folders;
}

// Adds an upload block on the engine's thread, where the block index lives.
void addUploadBlock(const QString &path)
{
    BlockIndex *index = BlockIndex::instance();
    QMetaObject::invokeMethod(index, [path] { BlockIndex::addBlock(Block(Block::BlockedUploadFile, path)); },
                              Qt::BlockingQueuedConnection);
}

} // namespace

class TestSyncFacade : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void setupPreparesTheFolder_data();
    void setupPreparesTheFolder();
    void setupRefusesALeftoverItCannotRemove();
    void setupNeverTouchesARunningSync();
    void startsStopsAndQueriesAcrossTheThread();
    void livePathStatesAnswerOnAnyThreadAsTheEngineDoes();
    void busyAnswers();
    void moveTakesTheSyncAlong();
    void retryReachesTheEngine();
    void downloadResultAfterStopIsDropped();
    void blocksReachTheRepairListAcrossRestarts();
    void shutdownStopsARunningEngine();

private:
    bool startSync(Sync &sync);
    bool stopSync(Sync &sync);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Sync> m_sync;
};

void TestSyncFacade::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_sync = std::make_unique<Sync>(QStringLiteral("default"), QStringLiteral("default"), QStringLiteral("web"));
    g_emulator->clearFaults();
}

void TestSyncFacade::cleanup()
{
    if (m_sync && m_sync->isBusy())
        stopSync(*m_sync);
    m_sync.reset();
    m_dir.reset();
}

bool TestSyncFacade::startSync(Sync &sync)
{
    Answer answer;
    sync.start(recorder(&answer));
    if (!QTest::qWaitFor([&] { return answer.done; }, 30000))
        return false;
    if (answer.err.isError())
        qWarning("start: %s", qPrintable(answer.err.message()));
    return !answer.err.isError() && sync.isRunning();
}

bool TestSyncFacade::stopSync(Sync &sync)
{
    Answer answer;
    sync.stop(recorder(&answer));
    return QTest::qWaitFor([&] { return answer.done; }, 60000) && !sync.isBusy();
}

void TestSyncFacade::setupPreparesTheFolder_data()
{
    QTest::addColumn<bool>("earlierSync");
    QTest::newRow("missing folder and parents") << false;
    QTest::newRow("over an earlier sync") << true;
}

void TestSyncFacade::setupPreparesTheFolder()
{
    QFETCH(bool, earlierSync);
    const QString local = m_dir->filePath(QStringLiteral("a/b/Yelvocloud"));
    auto settings = freshSettings(*m_dir, local);
    if (earlierSync) {
        // What an earlier sync left: its database with more rows, its state file.
        QVERIFY(m_sync->setup(settings).code() == 0);
        QVERIFY(QDir().mkpath(local + QStringLiteral("/Old")));
        {
            YDao::YSyncDatabase db(settings->databasepath, settings);
            QVERIFY(db.isValid());
            YSync::FolderEntry old(QFileInfo(local + QStringLiteral("/Old")), settings, RemoteRoot + QStringLiteral("/Old"));
            QVERIFY(db.insertFolder(old));
            db.close();
        }
        QCOMPARE(folderRows(settings), 2);
        syncdata other(QStringLiteral("/bob/Yelvo/Sync"), local, QStringLiteral("bob"), QString(), QString());
        QVERIFY(other.save(settings->stateFilePath()));
    }

    const Error err = m_sync->setup(settings);
    QCOMPARE(err.code(), 0);
    QVERIFY(QFileInfo(local).isDir());
    QCOMPARE(folderRows(settings), 1);
    const auto loaded = syncdata::load(settings->stateFilePath());
    QVERIFY(loaded.second);
    QCOMPARE(loaded.first->username, QStringLiteral("alice"));
    QCOMPARE(loaded.first->remote, RemoteRoot);
    QCOMPARE(loaded.first->databasepath, settings->databasepath);
    QVERIFY(m_sync->useSettings(settings));
    QVERIFY(startSync(*m_sync));
}

void TestSyncFacade::setupRefusesALeftoverItCannotRemove()
{
    const QString local = m_dir->filePath(QStringLiteral("Yelvocloud"));
    auto settings = freshSettings(*m_dir, local);
    QCOMPARE(SyncSetup().start(settings).code(), 0);
    // A state file that cannot be removed (a folder with content in its place).
    QVERIFY(QFile::remove(settings->stateFilePath()));
    QVERIFY(QDir().mkpath(settings->stateFilePath() + QStringLiteral("/inside")));

    const Error err = SyncSetup().start(settings);
    QCOMPARE(err.code(), int(Error::AlreadyExists));
    QCOMPARE(err.message(), QStringLiteral("Unable to clear old syncstate file"));
    QVERIFY(!QFile::exists(settings->databasepath));
}

void TestSyncFacade::setupNeverTouchesARunningSync()
{
    const QString local = m_dir->filePath(QStringLiteral("Yelvocloud"));
    auto settings = freshSettings(*m_dir, local);
    QCOMPARE(m_sync->setup(settings).code(), 0);
    QVERIFY(startSync(*m_sync));

    QCOMPARE(m_sync->setup(settings).code(), int(Error::InvalidState));
    // Also a set-up that does not go through the facade (the sign-in set-up).
    auto sameFolder = freshSettings(*m_dir, local);
    sameFolder->databasepath = m_dir->filePath(QStringLiteral("elsewhere.db"));
    QCOMPARE(SyncSetup().start(sameFolder).code(), int(Error::InvalidState));
    QCOMPARE(SyncSetup().start(settings).code(), int(Error::InvalidState));
    QVERIFY(QFile::exists(settings->databasepath));
    QVERIFY(QFile::exists(settings->stateFilePath()));

    // The engine still answers from its database; once stopped, set-up may run.
    bool answered = false;
    m_sync->query(local, [&](Error err, QString, shellext::net::PathState) { answered = !err.isError(); });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
    QVERIFY(stopSync(*m_sync));
    QCOMPARE(SyncSetup().start(settings).code(), 0);
}

void TestSyncFacade::startsStopsAndQueriesAcrossTheThread()
{
    CapturedLog log;
    const QString local = m_dir->filePath(QStringLiteral("Yelvocloud"));
    auto settings = freshSettings(*m_dir, local);
    QCOMPARE(m_sync->setup(settings).code(), 0);

    // Two starts and a stop before the engine answers: one start, both
    // starts answered alike, and the stop once the start has answered.
    Answer first, second, stopped;
    m_sync->start(recorder(&first));
    m_sync->start(recorder(&second));
    QVERIFY(m_sync->isBusy());
    m_sync->stop(recorder(&stopped));
    QVERIFY(!first.done && !stopped.done);
    QTRY_VERIFY_WITH_TIMEOUT(stopped.done, 60000);
    QVERIFY(first.done && second.done);
    QCOMPARE(first.err.code(), 0);
    QCOMPARE(second.err.code(), 0);
    QCOMPARE(stopped.err.code(), 0);
    QCOMPARE(log.count(QStringLiteral("Starting with sync settings")), 1);
    QVERIFY(!m_sync->isBusy());

    // Not running: code 30 with Working, at once.
    Answer idle;
    shellext::net::PathState idleState = shellext::net::NoState;
    m_sync->query(local, [&](Error err, QString, shellext::net::PathState state) {
        idle.done = true;
        idle.err = err;
        idleState = state;
    });
    QVERIFY(idle.done);
    QCOMPARE(idle.err.code(), int(Error::NotOpen));
    QCOMPARE(idleState, shellext::net::Working);

    // Running: everyone who asks for a path before the answer gets it.
    QVERIFY(startSync(*m_sync));
    QList<shellext::net::PathState> answers;
    for (int i = 0; i < 3; ++i) {
        m_sync->query(local, [&](Error err, QString path, shellext::net::PathState state) {
            QCOMPARE(err.code(), 0);
            QCOMPARE(path, local);
            answers << state;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, 30000);
    QVERIFY(answers.at(0) == answers.at(1) && answers.at(1) == answers.at(2));
    QVERIFY(answers.at(0) != shellext::net::ErrorState);

    // A second stop while one is under way is answered with the first.
    Answer stop1, stop2;
    m_sync->stop(recorder(&stop1));
    m_sync->stop(recorder(&stop2));
    QTRY_VERIFY_WITH_TIMEOUT(stop1.done && stop2.done, 60000);
    QCOMPARE(stop2.err.code(), 0);
    // Stopping when idle succeeds at once.
    Answer again;
    m_sync->stop(recorder(&again));
    QVERIFY(again.done);
    QCOMPARE(again.err.code(), 0);
    QVERIFY(syncdata::load(settings->stateFilePath()).second);

    // A start asked for during a stop follows the stop instead of being
    // answered at once by the engine that is going.
    QVERIFY(startSync(*m_sync));
    Answer stopping, restart;
    m_sync->stop(recorder(&stopping));
    m_sync->start(recorder(&restart));
    QVERIFY(!restart.done);
    QTRY_VERIFY_WITH_TIMEOUT(restart.done, 60000);
    QVERIFY(stopping.done);
    QCOMPARE(restart.err.code(), 0);
    QVERIFY(m_sync->isRunning());
}

// The state of a path as the engine's thread answers it through the facade.
shellext::net::PathState engineAnswer(Sync &sync, const QString &path)
{
    bool done = false;
    shellext::net::PathState answer = shellext::net::NoState;
    sync.query(path, [&](Error err, QString, shellext::net::PathState state) {
        done = true;
        answer = err.isError() ? shellext::net::NoState : state;
    });
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        qWarning("no answer for %s", qPrintable(path));
    return answer;
}

// The same path's state from the live states, asked on a thread of its own
// (as the file-manager link asks); NoState while no sync runs.
shellext::net::PathState liveAnswer(const std::shared_ptr<LivePathStates> &live, const QString &path)
{
    shellext::net::PathState answer = shellext::net::NoState;
    std::thread asker([&] {
        if (!live->pathState(path, &answer))
            answer = shellext::net::NoState;
    });
    asker.join();
    return answer;
}

void TestSyncFacade::livePathStatesAnswerOnAnyThreadAsTheEngineDoes()
{
    const QString local = m_dir->filePath(QStringLiteral("Yelvocloud"));
    auto settings = freshSettings(*m_dir, local);
    QCOMPARE(m_sync->setup(settings).code(), 0);
    const std::shared_ptr<LivePathStates> live = m_sync->livePathStates();
    shellext::net::PathState state = shellext::net::Working;
    QVERIFY(!live->pathState(local, &state));
    QVERIFY(startSync(*m_sync));

    // Files the engine takes up and uploads while the link's thread keeps
    // asking for them: every answer on the way is that of a file on its way
    // or in step, never an error or none.
    QVERIFY(QDir().mkpath(local + QStringLiteral("/sub")));
    const QStringList files{local + QStringLiteral("/a.txt"), local + QStringLiteral("/sub/b.txt")};
    for (const QString &file : files)
        QVERIFY(testsupport::writeFile(file, "contents of " + file.toUtf8()));
    std::atomic<bool> stopAsking{false};
    QVector<shellext::net::PathState> seen;
    std::thread asker([&] {
        for (int round = 0; round < 1000000 && !stopAsking.load(); ++round) {
            for (const QString &file : files) {
                shellext::net::PathState answer = shellext::net::NoState;
                if (live->pathState(file, &answer))
                    seen << answer;
            }
        }
    });
    const bool settled = QTest::qWaitFor(
        [&] {
            return engineAnswer(*m_sync, files.at(0)) == shellext::net::Updated
                   && engineAnswer(*m_sync, files.at(1)) == shellext::net::Updated;
        },
        60000);
    stopAsking = true;
    asker.join();
    QVERIFY(settled);
    QVERIFY(!seen.isEmpty());
    for (const shellext::net::PathState answer : qAsConst(seen))
        QVERIFY2(answer == shellext::net::Working || answer == shellext::net::Updated, QByteArray::number(answer));

    // At rest both roads answer alike for every kind of path, and again once
    // an upload below the folder is blocked.
    const QStringList paths{local, local + QStringLiteral("/sub"), files.at(0), files.at(1),
                            local + QStringLiteral("/missing.txt")};
    for (const QString &path : paths)
        QCOMPARE(liveAnswer(live, path), engineAnswer(*m_sync, path));
    addUploadBlock(files.at(1));
    QCOMPARE(engineAnswer(*m_sync, local + QStringLiteral("/sub")), shellext::net::ErrorState);
    for (const QString &path : paths)
        QCOMPARE(liveAnswer(live, path), engineAnswer(*m_sync, path));

    // The engine's thread held in the middle of its work: the answer comes
    // all the same, while it is still held.
    QObject onEngine;
    onEngine.moveToThread(m_sync->syncThread());
    QSemaphore held, release;
    std::atomic<bool> stillHeld{true};
    QMetaObject::invokeMethod(&onEngine, [&] {
        held.release();
        release.tryAcquire(1, 30000);
        stillHeld = false;
    });
    QVERIFY(held.tryAcquire(1, 30000));
    QCOMPARE(liveAnswer(live, files.at(0)), shellext::net::Updated);
    QVERIFY(stillHeld.load());
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(!stillHeld.load(), 30000);

    // Stopped: no state, as the stopped engine gives none.
    QVERIFY(stopSync(*m_sync));
    QVERIFY(!live->pathState(files.at(0), &state));
}

void TestSyncFacade::busyAnswers()
{
    const QString local = m_dir->filePath(QStringLiteral("Yelvocloud"));
    auto settings = freshSettings(*m_dir, local);
    QCOMPARE(m_sync->setup(settings).code(), 0);
    QVERIFY(startSync(*m_sync));

    // A move while running is refused at once.
    bool refused = false;
    m_sync->move(m_dir->filePath(QStringLiteral("target")), [&](Error err, std::shared_ptr<syncdata> data) {
        refused = err.code() == Error::InvalidState && !data;
    });
    QVERIFY(refused);
    QVERIFY(stopSync(*m_sync));

    // While a move is on its way: start and set-up are refused.
    bool moved = false;
    m_sync->move(m_dir->filePath(QStringLiteral("no/such/parent")), [&](Error, std::shared_ptr<syncdata>) { moved = true; });
    QVERIFY(m_sync->isMoving());
    Answer start;
    m_sync->start(recorder(&start));
    QVERIFY(start.done);
    QCOMPARE(start.err.code(), int(Error::InvalidState));
    QCOMPARE(start.err.message(), QStringLiteral("sync is moving. cannot start yet"));
    QCOMPARE(m_sync->setup(settings).code(), int(Error::InvalidState));
    QTRY_VERIFY_WITH_TIMEOUT(moved, 30000);
    QVERIFY(!m_sync->isMoving());
    QVERIFY(m_sync->settings());
}

void TestSyncFacade::moveTakesTheSyncAlong()
{
    const QString local = m_dir->filePath(QStringLiteral("Yelvocloud"));
    auto settings = freshSettings(*m_dir, local);
    QCOMPARE(m_sync->setup(settings).code(), 0);
    QVERIFY(testsupport::writeFile(local + QStringLiteral("/a.txt"), "a"));
    const QString parent = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(parent));

    bool moved = false;
    Error moveError;
    std::shared_ptr<syncdata> newdata;
    m_sync->move(parent, [&](Error err, std::shared_ptr<syncdata> data) {
        moved = true;
        moveError = err;
        newdata = data;
    });
    QTRY_VERIFY_WITH_TIMEOUT(moved, 60000);
    QVERIFY2(!moveError.isError(), qPrintable(moveError.message()));
    QVERIFY(newdata);
    QCOMPARE(newdata->local, parent + QStringLiteral("/Yelvocloud"));
    QCOMPARE(m_sync->settings()->local, newdata->local);
    QVERIFY(QFile::exists(newdata->local + QStringLiteral("/a.txt")));
    QVERIFY(!QFileInfo::exists(local));
    // The next start runs on the moved folder.
    QVERIFY(startSync(*m_sync));
    bool answered = false;
    m_sync->query(newdata->local, [&](Error err, QString, shellext::net::PathState state) {
        answered = !err.isError() && state != shellext::net::ErrorState;
    });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
}

void TestSyncFacade::retryReachesTheEngine()
{
    auto settings = freshSettings(*m_dir, m_dir->filePath(QStringLiteral("Yelvocloud")));
    QCOMPARE(m_sync->setup(settings).code(), 0);
    QVERIFY(startSync(*m_sync));
    CapturedLog log;
    m_sync->retry_errors();
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("retry_block_requested N")), 30000);
}

void TestSyncFacade::downloadResultAfterStopIsDropped()
{
    auto settings = freshSettings(*m_dir, m_dir->filePath(QStringLiteral("Yelvocloud")));
    QCOMPARE(m_sync->setup(settings).code(), 0);
    QVERIFY(startSync(*m_sync));
    QVERIFY(stopSync(*m_sync));

    CapturedLog log;
    SyncManagerMessage::SyncFile file;
    file.localPath = settings->local + QStringLiteral("/late.txt");
    m_sync->download_complete(file, Error());
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Dropping the download result of ") + file.localPath), 30000);
    // The engine starts again afterwards.
    QVERIFY(startSync(*m_sync));
}

void TestSyncFacade::blocksReachTheRepairListAcrossRestarts()
{
    RepairListModel model;
    m_sync->connectBlockIndex(&model);
    auto settings = freshSettings(*m_dir, m_dir->filePath(QStringLiteral("Yelvocloud")));
    QCOMPARE(m_sync->setup(settings).code(), 0);

    QVERIFY(startSync(*m_sync));
    addUploadBlock(settings->local + QStringLiteral("/first.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(model.added.size(), 1, 30000);
    QCOMPARE(model.added.at(0)->path, settings->local + QStringLiteral("/first.txt"));
    QCOMPARE(model.added.at(0)->type, int(Block::BlockedUploadFile));

    // The index is made anew at every start; its blocks still arrive. The
    // upload block of the last run is dropped at the start (its file is
    // looked at again), and leaves the list.
    QVERIFY(stopSync(*m_sync));
    QVERIFY(startSync(*m_sync));
    QTRY_COMPARE_WITH_TIMEOUT(model.removed.size(), 1, 30000);
    QCOMPARE(model.removed.at(0), model.added.at(0)->id);
    addUploadBlock(settings->local + QStringLiteral("/second.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(model.added.size(), 2, 30000);
    QCOMPARE(model.added.at(1)->path, settings->local + QStringLiteral("/second.txt"));
}

void TestSyncFacade::shutdownStopsARunningEngine()
{
    auto settings = freshSettings(*m_dir, m_dir->filePath(QStringLiteral("Yelvocloud")));
    QCOMPARE(m_sync->setup(settings).code(), 0);
    QVERIFY(startSync(*m_sync));
    QPointer<QThread> thread = m_sync->syncThread();
    QVERIFY(thread && thread->isRunning());
    // An old state file, which the stop writes anew.
    const QDateTime old(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    {
        QFile state(settings->stateFilePath());
        QVERIFY(state.open(QIODevice::ReadWrite));
        QVERIFY(state.setFileTime(old, QFileDevice::FileModificationTime));
    }

    CapturedLog log;
    m_sync->shutdown();
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("sync")));
    QVERIFY(thread.isNull());
    QVERIFY(!log.contains(QStringLiteral("leaving it running")));
    // The engine stopped the way a stop does: it wrote its state file.
    QVERIFY(syncdata::load(settings->stateFilePath()).second);
    QVERIFY(QFileInfo(settings->stateFilePath()).lastModified() > old);
    QVERIFY(!SyncSetup::isInUse(*settings));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-sync-facade-test"), [&] {
        TestSyncFacade test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_syncfacade.moc"
