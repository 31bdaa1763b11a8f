// The task manager on the bus: its messages, the task lists, the checksum
// cache, and the whole road against the service emulator.

#include "../lib/yftp/emulatorclient.h"
#include "../lib/yupl/signinfixture.h"
#include "clock.h"
#include "managerbus.h"
#include "listtasks.h"
#include "requestfactories.h"
#include "taskfixture.h"
#include "taskmanager.h"
#include "ynetworkaccessmanager.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Gives lower-case hex, the form in which the checksums are both stored and asked for here.
QString md5(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
}

} // namespace

class TestTaskManager : public QObject
{
    Q_OBJECT

    struct Bus
    {
        // Shortens both ticks and connects the three parties, but leaves `start` to the test, so
        // that lists can be queued or a request handler set beforehand.
        explicit Bus(const QString &folder) : tm(folder)
        {
            tm.setTickInterval(50);
            tm.taskWorker()->setTickInterval(10);
            connectAll({&tm, &nm, &mm});
        }
        ~Bus() { tm.stop(1); }
        Taskmanager tm;
        NetworkStandIn nm;
        MountpointStandIn mm;
    };

    AppFolder app;
    const QByteArray backupContent = "backed-up file";
    const QByteArray syncContent = "synced file";
    const QByteArray otherContent = "sync file two";

private slots:
    void initTestCase()
    {
        // One backup file goes into the scan store and two files into the sync store; the tests
        // rely on this split to tell the two ways out apart.
        QVERIFY(app.addScanFiles({{"/home/u/Docs/a.txt", md5(backupContent)}}));
        QVERIFY(app.addSyncFiles({{"/home/u/Sync/b.txt", md5(syncContent)}, {"/home/u/Sync/c.txt", md5(otherContent)}}));
    }

    void busMessages()
    {
        Bus bus(app.path());
        bus.tm.start();
        bus.mm.send(MountpointMessage::Start, 7);
        bus.mm.send(MountpointMessage::Stop, 8);
        bus.mm.send(MountpointMessage::AllIdle, -1);
        bus.mm.send(MountpointMessage::AllIdle, -1);
        // Read without waiting, so the manager has to pass each message on within `send`. The two
        // idle messages are not merged: each gives its own GetTasks.
        QCOMPARE(bus.nm.seen.size(), 4);
        QCOMPARE(bus.nm.seen[0].kind, int(TaskManagerMessage::MountpointStarted));
        QCOMPARE(bus.nm.seen[0].value, 7);
        QCOMPARE(bus.nm.seen[1].kind, int(TaskManagerMessage::MountpointStopped));
        QCOMPARE(bus.nm.seen[1].value, 8);
        QCOMPARE(bus.nm.count(TaskManagerMessage::GetTasks), 2);
        QCOMPARE(bus.nm.seen[3].value, -1);
    }

    // The newest list runs first; a list whose first kind is not
    // "UPLOAD_CHECKSUMS" starts nothing.
    void taskLists()
    {
        Bus bus(app.path());
        TaskManagerWorker *w = bus.tm.taskWorker();
        // Both lists are added before `start`, so the worker finds them waiting together and its
        // choice of the newest can be seen.
        w->addTaskList({QStringLiteral("UPLOAD_CHECKSUMS")}, Error());
        w->addTaskList({QStringLiteral("DEVICE_CHECK"), QStringLiteral("UPLOAD_CHECKSUMS")}, Error());
        bus.tm.start();
        QTRY_COMPARE(w->waitingTaskLists(), 0);
        QTRY_COMPARE(w->runningCount(), 1); // the older list, once the newer one started nothing
        QTRY_COMPARE(bus.nm.count(TaskManagerMessage::GetChecksums), 1);
        w->addTaskList({}, Error()); // waits while a task runs
        // A fixed wait is needed: the count is already 1 right after the call, so a QTRY check
        // would pass before the worker had a chance to take the list.
        QTest::qWait(100);
        QCOMPARE(w->waitingTaskLists(), 1);
    }

    // "MISSING_CHECKSUMS": the checksums come from the cache, without a bus
    // request; sync files go out as please_reupload, backup files as kind 6.
    void pushedChecksums()
    {
        yclock::ScopedClock clock(100);
        Bus bus(app.path());
        QSignalSpy sync(&bus.tm, &Taskmanager::please_reupload);
        bus.tm.start();
        // Queued, so the slot runs once the event loop turns in the wait below. The extra
        // parentheses round the vector keep the macro from splitting its argument at the commas.
        QMetaObject::invokeMethod(&bus.tm, "start_get_checksum", Qt::QueuedConnection,
                                  Q_ARG(std::vector<QString>, (std::vector<QString>{md5(syncContent), md5("x"),
                                                                                    md5(backupContent), md5("y"),
                                                                                    md5(otherContent)})));
        QTRY_COMPARE_WITH_TIMEOUT(bus.nm.count(TaskManagerMessage::Reupload), 1, 10000);
        QTRY_COMPARE(sync.size(), 1);
        QCOMPARE(bus.nm.count(TaskManagerMessage::GetChecksums), 0);
        QVERIFY(bus.tm.cachedChecksums.empty());
        const auto syncPairs = sync.at(0).at(0).value<ReuploadPairs>();
        // Of the five checksums, "x" and "y" are in neither store, two belong to sync files and
        // one to the backup file. Each pair holds the checksum first and the path second, in the
        // order pushed.
        QCOMPARE(int(syncPairs.size()), 2);
        QCOMPARE(syncPairs[0].second, QStringLiteral("/home/u/Sync/b.txt"));
        QCOMPARE(syncPairs[1].first, md5(otherContent));
        const auto &backup = bus.nm.seen.last().files;
        QCOMPARE(int(backup.size()), 1);
        QCOMPARE(backup[0], qMakePair(md5(backupContent), QStringLiteral("/home/u/Docs/a.txt")));
        QTRY_COMPARE(bus.tm.taskWorker()->runningCount(), 0);
    }

    // A long list is looked up in chunks: the worker's entry operations do
    // not wait for it, and a stop ends it.
    void longListDoesNotBlockTheWorker()
    {
        yclock::ScopedClock clock(10); // 5 ms per look-up
        Bus bus(app.path());
        bus.tm.start();
        // At 5 ms each, 2000 look-ups take about 10 seconds, far above the 500 ms and 5000 ms
        // limits below, so a worker that blocked until the list was done would miss them.
        std::vector<QString> many;
        for (int i = 0; i < 2000; ++i)
            many.push_back(md5(QByteArray::number(i)));
        bus.tm.start_get_checksum(many);
        QTRY_VERIFY(bus.tm.taskWorker()->runningCount() == 1);
        // Lets the look-ups get under way, so that the calls below meet a busy task.
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 20; ++i)
            bus.tm.taskWorker()->addTaskList({QStringLiteral("DEVICE_CHECK")}, Error());
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        timer.restart();
        bus.tm.stop(0);
        // After roughly 300 ms about 9.7 seconds of look-ups would remain, so a stop that waited
        // for them all would exceed this limit.
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(bus.tm.taskWorker()->runningCount(), 0);
    }

    // "VERIFY_MISSING_CHECKSUMS" and the task list of an idle device, against
    // the emulator: the list comes from the service, the figures go back with
    // the account's token, and the files found are handed on.
    void againstTheEmulator()
    {
        EmulatorClient client;
        QVERIFY(client.start(false));
        const QString token = client.emulator().createAccessToken(QStringLiteral("alice"));
        QVERIFY(startSignInWithToken(token));
        // Two of the three checksums belong to stored files and the third to none, hence "found" 2
        // and "looked_for" 3 in the posted figures.
        client.emulator().addReuploadChecksum(QStringLiteral("alice"), md5(backupContent));
        client.emulator().addReuploadChecksum(QStringLiteral("alice"), md5(syncContent));
        client.emulator().addReuploadChecksum(QStringLiteral("alice"), md5("unknown"));
        client.emulator().addMaintenanceTask(QStringLiteral("alice"), QStringLiteral("UPLOAD_CHECKSUMS"));

        yclock::ScopedClock clock(20);
        Bus bus(app.path());
        YNetworkAccessManager network;
        // Plays the network manager's part: each request runs a real fetch against the emulator,
        // and its outcome goes back over the bus. The results are read before `deleteLater` gives
        // the task up.
        bus.nm.onRequest = [&](int kind) {
            if (kind == TaskManagerMessage::GetTasks) {
                auto *task = Yftp::makeGetMaintananceTaskTask(&network);
                const Error e = finishedError(task);
                bus.nm.answer(NetworkManagerMessage::MaintenanceTasks, task->tasks(), e);
                task->deleteLater();
            } else if (kind == TaskManagerMessage::GetChecksums) {
                auto *task = Yftp::makeGetReuploadListTask(&network);
                const Error e = finishedError(task);
                bus.nm.answer(NetworkManagerMessage::ReuploadList, task->checksums(), e);
                task->deleteLater();
            }
        };
        QSignalSpy sync(&bus.tm, &Taskmanager::please_reupload);
        bus.tm.start();

        // The first pass asks for the checksum list directly; the second starts from an idle
        // message, which must fetch the task list first. So `road` is also the number of GetTasks
        // messages expected.
        for (int road = 0; road < 2; ++road) {
            // The emulator keeps its posts from one pass to the next, so each pass waits for one
            // more than it began with.
            const int posts = client.emulator().posts(QStringLiteral("taskstats")).size();
            sync.clear();
            bus.nm.seen.clear();
            if (road == 0)
                QMetaObject::invokeMethod(&bus.tm, "start_get_checksumlist", Qt::QueuedConnection);
            else
                bus.mm.send(MountpointMessage::AllIdle, -1);
            QTRY_COMPARE_WITH_TIMEOUT(client.emulator().posts(QStringLiteral("taskstats")).size(), posts + 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(bus.nm.count(TaskManagerMessage::Reupload), 1, 10000);
            QTRY_COMPARE(sync.size(), 1);
            QCOMPARE(bus.nm.count(TaskManagerMessage::GetChecksums), 1);
            QCOMPARE(bus.nm.count(TaskManagerMessage::GetTasks), road);
            const QByteArray body = client.emulator().posts(QStringLiteral("taskstats")).last();
            // Only parts of the body are compared, since the duration differs from run to run.
            QVERIFY2(body.contains("\"found\": 2") && body.contains("\"looked_for\": 3") && body.startsWith("stats={"),
                     body.constData());
            QCOMPARE(sync.at(0).at(0).value<ReuploadPairs>().at(0).second, QStringLiteral("/home/u/Sync/b.txt"));
            QCOMPARE(bus.nm.seen.last().files.at(0).second, QStringLiteral("/home/u/Docs/a.txt"));
            // The task must have ended before the next pass, because a new task list waits while
            // one runs.
            QTRY_COMPARE(bus.tm.taskWorker()->runningCount(), 0);
        }
        // The figures went with the account's token.
        bool posted = false;
        // Without the `posted` flag the loop would also succeed if no statistics request had been
        // recorded at all.
        for (const auto &r : client.emulator().requests()) {
            if (r.path.endsWith(QLatin1String("/storeTaskStats"))) {
                QCOMPARE(r.user, QStringLiteral("alice"));
                QCOMPARE(r.status, 200);
                posted = true;
            }
        }
        QVERIFY(posted);
        yauth::shutdown();
    }
};

QTEST_GUILESS_MAIN(TestTaskManager)
#include "tst_taskmanager.moc"
