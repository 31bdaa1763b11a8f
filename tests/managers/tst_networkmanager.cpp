// The network manager and its worker on the bus, with requests that the
// test ends by hand: the limit of six, activations and deactivations, the
// retry and restore rules, the write lock and the time-out.

#include "managerbus.h"

#include "clock.h"
#include "connection.h"
#include "mountpointmessage.h"
#include "networkmanager.h"
#include "networkrequest.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

// A server request that ends when the test says so.
class FakeTask : public Yftp::NetworkRequest
{
    Q_OBJECT
public:
    FakeTask() : Yftp::NetworkRequest(ServerPath(), nullptr) {}
    QString description() const override { return QStringLiteral("FakeTask"); }
    // Succeeds without doing anything, so the task counts as running until complete or abort ends
    // it.
    Error start() override { return Error(); }
    bool ignoreAbort = false;
    std::atomic<bool> aborted{false}; // set on the worker's thread, read by the test

public slots:
    // Code 0 ends the task as a success. The check for an earlier end matters when an abort has
    // already finished the task and the test completes it as well; the error is set before finish
    // so that whoever is told of the end can read it.
    void complete(int code)
    {
        if (isFinished())
            return;
        if (code)
            setError(Error(code, QStringLiteral("failed with %1").arg(code)));
        finish();
    }
    void abort() override
    {
        // Noted even when the abort is ignored, so a test can tell that it was asked for while the
        // task runs on.
        aborted = true;
        if (!ignoreAbort)
            complete(Error::Cancelled);
    }

protected:
    void parseData(const QByteArray &) override {}
};

// What startTask saw when it made one task. The root is a copy, since the connection may be gone
// by the time a test looks; task is not owned and is good only while the task lives.
struct Started
{
    int kind = 0;
    int category = 0;
    int mountpointId = 0;
    QString path;
    bool withConnection = false;
    ServerPath root;
    FakeTask *task = nullptr;
};

// Replaces the making of requests and leaves the rest of the worker's rules as they are, so the
// tests see its real queue, limit and retries. Each task is recorded under a lock, because it is
// made on the worker's thread and read by the test.
class FakeWorker : public NetworkManagerWorker
{
public:
    FakeWorker() : NetworkManagerWorker(QStringLiteral("alice"), QStringLiteral("pw"), device())
    {
        setTickInterval(10);
    }
    static Yftp::Device device()
    {
        Yftp::Device d;
        d.name = QStringLiteral("Desk");
        d.type = QStringLiteral("LINUX");
        d.sid = QStringLiteral("sid-1");
        return d;
    }

    // Hands out a copy, so the caller can go through it while new tasks are added.
    QList<Started> started() const
    {
        QMutexLocker lock(&m_lock);
        return m_started;
    }
    int startedCount() const { return started().size(); }
    // Ends the n-th started request, on the worker's thread.
    void complete(int n, int code = 0)
    {
        // n counts from 0 over all starts of the test, retries included, and must be below
        // startedCount, which is why the tests wait for that count first. The queued call runs in
        // the thread the task lives in.
        FakeTask *t = started().at(n).task;
        QMetaObject::invokeMethod(t, "complete", Qt::QueuedConnection, Q_ARG(int, code));
    }

    // Copied into each task as it is made, so it has to be set before the request starts.
    bool ignoreAbort = false;
    // Codes the next starts fail with, in order (0: left to the test).
    QList<int> autoFail;

protected:
    Yftp::NetworkRequest *startTask(const Request &r, Yftp::Connection *connection) override
    {
        // Only task requests may run without a connection. A null return makes no task and leaves
        // no record, so startedCount does not move.
        if (r.category != TaskCategory && !connection)
            return nullptr;
        if (connection && r.kind != 0 && r.kind != 2 && r.kind != 11)
            return nullptr;
        auto *t = new FakeTask;
        t->ignoreAbort = ignoreAbort;
        QMutexLocker lock(&m_lock);
        m_started.append({r.kind, r.category, r.mountpointId, r.path, connection != nullptr,
                          connection ? connection->root() : ServerPath(), t});
        // Each start uses up one code. With a failing code, 0 and another failing code, the first
        // and third starts fail and the second is left to the test; once the list is empty all
        // are. The failure is queued so that it comes after startTask has returned the task to the
        // worker.
        if (!autoFail.isEmpty()) {
            const int code = autoFail.takeFirst();
            if (code)
                QMetaObject::invokeMethod(t, "complete", Qt::QueuedConnection, Q_ARG(int, code));
        }
        return t;
    }

private:
    mutable QMutex m_lock;
    QList<Started> m_started;
};

// The device is Laptop, while the worker's own is Desk; the connection test relies on the
// difference to see which of the two is used.
Mountpoint folder(int id, const QString &name, int type = Mountpoint::BackupFolder)
{
    Mountpoint m(name, QStringLiteral("/home/alice/") + name, type);
    m.id = id;
    m.device = QStringLiteral("Laptop");
    return m;
}

} // namespace

class TestNetworkManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsAtMostSixAtOnce();
    void startListActivatesInOrder();
    void activationsMakeOneConnectionPerFolder();
    void unactivatedFolderDeleteFailsWithItsOwnResult();
    void createOfAConnectedFolderIsNotUnderstood();
    void deactivationAbortsAndAnswersEveryRequest();
    void deactivationWithoutRunningRequests();
    void mountpointDeleteCaughtByDeactivationConfirmsTheStop();
    void disabledNetworkRetriedTwice();
    void deletedFolderIsRestoredOnCreate();
    void writeLockShortCircuitsDeletes();
    void hungRequestTimesOut();
    void gracefulStopReportsRunningRequests();
    void taskRequestsAnsweredWithTheirKinds();

private:
    // Sends a start and waits until the folder is available; deletes sent for a folder that is not
    // activated are refused.
    void activate(int id, const QString &name = QStringLiteral("Docs"));
    // The network manager's messages of one kind, as the mount point peer received them.
    QList<Seen> net(int kind) const { return m_peer->seen(Message::NetworkManager, kind); }

    std::unique_ptr<yclock::ScopedClock> m_clock;
    // Handed to the manager in init; the tests keep the pointer to look inside and do not delete
    // it.
    FakeWorker *m_worker = nullptr;
    std::unique_ptr<NetworkManager> m_manager;
    std::unique_ptr<BusPeer> m_peer; // mount point, scan and task managers
    std::unique_ptr<BusPeer> m_scan;
    std::unique_ptr<BusPeer> m_tasks;
    std::unique_ptr<BusPeer> m_exceptions;
};

// Builds everything anew for each test, so no queue, lock or connection carries over. All five are
// on the bus before the manager starts.
void TestNetworkManager::init()
{
    m_clock = std::make_unique<yclock::ScopedClock>(100.0);
    m_worker = new FakeWorker;
    m_manager = std::make_unique<NetworkManager>(m_worker);
    m_peer = std::make_unique<BusPeer>(Message::MountpointMessage);
    m_scan = std::make_unique<BusPeer>(Message::ScanManager);
    m_tasks = std::make_unique<BusPeer>(Message::TaskManager);
    m_exceptions = std::make_unique<BusPeer>(Message::ExceptionManager);
    connectAll({m_manager.get(), m_peer.get(), m_scan.get(), m_tasks.get(), m_exceptions.get()});
    m_manager->start();
}

// The manager stops first, while the peers it sends to still exist; the clock, set up before
// everything else, goes last.
void TestNetworkManager::cleanup()
{
    m_manager->stop(true);
    m_manager.reset();
    m_peer.reset();
    m_scan.reset();
    m_tasks.reset();
    m_exceptions.reset();
    m_clock.reset();
}

void TestNetworkManager::activate(int id, const QString &name)
{
    // The count before the start lets the same folder be activated twice: the wait is for one more
    // message, not for the first.
    const int before = net(NetworkManagerMessage::Available).size();
    m_peer->send(new MountpointMessage(MountpointMessage::Start, folder(id, name), false));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Available).size(), before + 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Available).last().mountpointId, id);
}

// Seven deletes against a limit of six: the seventh may start only when a running one has ended.
void TestNetworkManager::startsAtMostSixAtOnce()
{
    activate(3);
    QList<std::shared_ptr<ScanManagerMessage::ScanFinding>> list;
    for (int i = 0; i < 7; ++i)
        list << finding(QStringLiteral("/home/alice/Docs/f%1").arg(i), 1, ScanManagerMessage::Removed, 3, 100 + i, 50);
    // Other actions make no request.
    list << finding(QStringLiteral("/home/alice/Docs/new"), 1, ScanManagerMessage::Added, 3, 200, 50);
    m_scan->send(foundMessage(3, list));

    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 6, 5000);
    // Time for a seventh start to show itself, if the limit did not hold.
    QTest::qWait(100);
    QCOMPARE(m_worker->startedCount(), 6);
    m_worker->complete(0);
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 7, 5000);
    for (int i = 1; i < 7; ++i)
        m_worker->complete(i);

    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 7, 5000);
    // A set, so that one delete answered twice cannot stand in for another.
    QSet<int> ids;
    for (const Seen &s : net(NetworkManagerMessage::FileRemoved)) {
        QCOMPARE(s.error.code(), 0);
        QCOMPARE(s.target, int(NetworkManagerMessage::FileTarget));
        QCOMPARE(s.mountpointId, 3);
        QCOMPARE(s.parentid, 50);
        ids << s.id;
    }
    QCOMPARE(ids.size(), 7);
    QVERIFY(!ids.contains(200));
    QCOMPARE(net(NetworkManagerMessage::Failure).size(), 0);
    // Each delete ran on the folder's connection.
    for (const Started &s : m_worker->started()) {
        QCOMPARE(s.kind, 0);
        QCOMPARE(s.category, int(NetworkManagerWorker::FileCategory));
        QVERIFY(s.withConnection);
    }
}

void TestNetworkManager::startListActivatesInOrder()
{
    // The ids are out of numeric order, so an order made by sorting would not pass.
    m_peer->send(new MountpointMessage(QList<Mountpoint>{folder(4, "A"), folder(9, "B"), folder(6, "C")}));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Available).size(), 3, 5000);
    QList<int> order;
    for (const Seen &s : net(NetworkManagerMessage::Available)) {
        order << s.mountpointId;
        // Kinds 12 and 13 carry no path, and still travel.
        QVERIFY(s.path.isEmpty());
    }
    QCOMPARE(order, (QList<int>{4, 9, 6}));
}

void TestNetworkManager::activationsMakeOneConnectionPerFolder()
{
    activate(3, QStringLiteral("Docs"));
    activate(3, QStringLiteral("Docs")); // again: available again, same connection
    m_peer->send(new MountpointMessage(MountpointMessage::Start, folder(8, "Sync", Mountpoint::SyncFolder), false));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Available).size(), 3, 5000);

    // The second argument separates the two: 2 makes a folder delete, 1 a file delete.
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/a", 2, ScanManagerMessage::Removed, 3, 1, 0)}));
    m_scan->send(foundMessage(8, {finding("/home/alice/Sync/b", 1, ScanManagerMessage::Removed, 8, 2, 0)}));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 2, 5000);
    // Docs was sent first and so started first. Its folder names Laptop, but a backup folder is
    // reached under the worker's own device, Desk.
    const Started docs = m_worker->started().at(0);
    QCOMPARE(docs.category, int(NetworkManagerWorker::FolderCategory));
    QCOMPARE(docs.root.device, QStringLiteral("Desk"));
    QCOMPARE(docs.root.device_type, QStringLiteral("LINUX"));
    QCOMPARE(docs.root.client_id, QStringLiteral("sid-1"));
    QCOMPARE(docs.root.mountpoint, QStringLiteral("Docs"));
    QCOMPARE(docs.root.local_root, QStringLiteral("/home/alice/Docs"));
    // The sync folder is reached through its own device.
    const Started sync = m_worker->started().at(1);
    QCOMPARE(sync.root.device, QStringLiteral("Laptop"));
    QCOMPARE(sync.root.device_type, QStringLiteral("wat"));
}

void TestNetworkManager::unactivatedFolderDeleteFailsWithItsOwnResult()
{
    // Some other folder is active, so the refusal can name it: the message gives 5 as the folder
    // asked for and 1 as the one activated.
    activate(1);
    m_scan->send(foundMessage(5, {finding("/x/gone", 2, ScanManagerMessage::Removed, 5, 77, 7)}));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Failure).size(), 1, 5000);
    const Seen failure = net(NetworkManagerMessage::Failure).first();
    QCOMPARE(failure.error.code(), int(Error::UnavailableMountpoint));
    QCOMPARE(failure.error.message(),
             QStringLiteral("This mountpoint (5) has not been activated by the mountpoint manager(1)"));
    QCOMPARE(failure.mountpointId, -1);
    // The scanner learns of it as well, so that the row does not wait forever.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 1, 5000);
    const Seen result = net(NetworkManagerMessage::FileRemoved).first();
    QCOMPARE(result.id, 77);
    QCOMPARE(result.target, int(NetworkManagerMessage::FolderTarget));
    QCOMPARE(result.error.code(), int(Error::UnavailableMountpoint));
    QCOMPARE(m_worker->startedCount(), 0);

    // A mount point delete makes its connection on the spot.
    m_peer->send(new MountpointMessage(MountpointMessage::Delete, folder(5, "Old"), false));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 1, 5000);
    QCOMPARE(m_worker->started().first().root.device, QStringLiteral("Desk"));
    m_worker->complete(0);
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Removed).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Removed).first().mountpointRecordId, 5);
    QCOMPARE(net(NetworkManagerMessage::Removed).first().target, int(NetworkManagerMessage::MountpointTarget));
    // The delete's connection went with it.
    QTRY_VERIFY_WITH_TIMEOUT(!m_worker->isActivated(5), 5000);
}

void TestNetworkManager::createOfAConnectedFolderIsNotUnderstood()
{
    activate(3);
    // Folder 3 is already connected when the create arrives, and the request is refused before a
    // task is made.
    m_peer->send(new MountpointMessage(MountpointMessage::Create, folder(3, "Docs"), false));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Failure).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Failure).first().error.message(),
             QStringLiteral("The request type '2 : 2 : /home/alice/Docs' was not understood by the worker"));
    QCOMPARE(net(NetworkManagerMessage::Failure).first().error.code(), int(Error::InvalidRequest));
    QCOMPARE(m_worker->startedCount(), 0);
}

void TestNetworkManager::deactivationAbortsAndAnswersEveryRequest()
{
    activate(3);
    m_worker->ignoreAbort = true; // the aborted tasks end when the test says so
    QList<std::shared_ptr<ScanManagerMessage::ScanFinding>> list;
    for (int i = 0; i < 8; ++i)
        list << finding(QStringLiteral("/home/alice/Docs/f%1").arg(i), 1, ScanManagerMessage::Removed, 3, 10 + i, 1);
    m_scan->send(foundMessage(3, list));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 6, 5000);

    m_peer->send(new MountpointMessage(MountpointMessage::Stop, folder(3, "Docs"), false));
    // The two queued ones are answered at once with an error.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 2, 5000);
    for (const Seen &s : net(NetworkManagerMessage::FileRemoved))
        QCOMPARE(s.error.code(), int(Error::Cancelled));
    QTRY_VERIFY_WITH_TIMEOUT(m_worker->started().at(5).task->aborted, 5000);
    for (int i = 0; i < 6; ++i)
        QVERIFY(m_worker->started().at(i).task->aborted);

    // Five end; no unavailable yet.
    for (int i = 0; i < 5; ++i)
        m_worker->complete(i, i == 0 ? 0 : int(Error::Cancelled));
    // Two queued and five ended. Task 0 ended with success after its abort, yet its answer must
    // carry an error like the rest.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 7, 5000);
    QTest::qWait(100);
    QCOMPARE(net(NetworkManagerMessage::Unavailable).size(), 0);
    m_worker->complete(5, int(Error::Cancelled));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Unavailable).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Unavailable).first().mountpointId, 3);
    // Every request was answered, each with an error; only failed tasks also
    // count as failures.
    QCOMPARE(net(NetworkManagerMessage::FileRemoved).size(), 8);
    for (const Seen &s : net(NetworkManagerMessage::FileRemoved))
        QVERIFY(s.error.code() != 0);
    // Six tasks ran and one of them ended without an error, which leaves five; the two queued
    // requests had no task that could fail.
    QCOMPARE(net(NetworkManagerMessage::Failure).size(), 5);
    QVERIFY(!m_worker->isActivated(3));
}

void TestNetworkManager::deactivationWithoutRunningRequests()
{
    activate(3);
    // Here the stop carries just the id. With nothing running, there is no request to wait for
    // before Unavailable.
    m_peer->send(new MountpointMessage(MountpointMessage::Stop, 3));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Unavailable).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Unavailable).first().mountpointId, 3);
    // Deletes of the stopped folder now fail: it is no longer activated.
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/a", 1, ScanManagerMessage::Removed, 3, 1, 0)}));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Failure).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Failure).first().error.code(), int(Error::UnavailableMountpoint));
}

void TestNetworkManager::mountpointDeleteCaughtByDeactivationConfirmsTheStop()
{
    activate(3);
    m_worker->ignoreAbort = true;
    m_peer->send(new MountpointMessage(MountpointMessage::Delete, folder(3, "Docs"), false));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 1, 5000);
    m_peer->send(new MountpointMessage(MountpointMessage::Stop, folder(3, "Docs"), false));
    QTRY_VERIFY_WITH_TIMEOUT(m_worker->started().at(0).task->aborted, 5000);
    // Ends with success after the abort. Unlike the file deletes of a stopped folder, this result
    // is passed on as it is.
    m_worker->complete(0, 0);
    // The delete is reported as it ended, and the stop is confirmed.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Removed).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Removed).first().error.code(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Unavailable).size(), 1, 5000);
}

void TestNetworkManager::disabledNetworkRetriedTwice()
{
    activate(3);
    // One try and two retries use up all three codes, so the third failure is the one reported.
    m_worker->autoFail = {Error::NetworkDisabled, Error::NetworkDisabled, Error::NetworkDisabled};
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/a", 1, ScanManagerMessage::Removed, 3, 5, 1)}));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 1, 5000);
    QCOMPARE(m_worker->startedCount(), 3);
    QCOMPARE(net(NetworkManagerMessage::FileRemoved).first().error.code(), int(Error::NetworkDisabled));
    // A failed request is reported in its own result and again as a failure.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Failure).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::Failure).first().error.code(), int(Error::NetworkDisabled));

    // Twice disabled, then through.
    m_worker->autoFail = {Error::NetworkDisabled, Error::NetworkDisabled};
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/b", 1, ScanManagerMessage::Removed, 3, 6, 1)}));
    // Three starts from the first delete and three from this one, so index 5 is the try that gets
    // through.
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 6, 5000);
    m_worker->complete(5, 0);
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 2, 5000);
    QCOMPARE(net(NetworkManagerMessage::FileRemoved).last().error.code(), 0);
    // Still the one from the first delete: errors that a retry makes good are not reported.
    QCOMPARE(net(NetworkManagerMessage::Failure).size(), 1);
}

void TestNetworkManager::deletedFolderIsRestoredOnCreate()
{
    // A single code: the create fails with Incomplete, and the restore that follows is left to the
    // test.
    m_worker->autoFail = {Error::Incomplete};
    m_peer->send(new MountpointMessage(MountpointMessage::Create, folder(12, "Photos"), false));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 2, 5000);
    QCOMPARE(m_worker->started().at(0).kind, int(NetworkManagerWorker::CreateKind));
    QCOMPARE(m_worker->started().at(1).kind, int(NetworkManagerWorker::RestoreKind));
    QCOMPARE(m_worker->started().at(1).category, int(NetworkManagerWorker::MountpointCategory));
    // The failed create must not be answered by itself; Created may come only when the restore has
    // ended.
    QTest::qWait(100);
    QCOMPARE(net(NetworkManagerMessage::Created).size(), 0);
    m_worker->complete(1, 0);
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::Created).size(), 1, 5000);
    const Seen created = net(NetworkManagerMessage::Created).first();
    QCOMPARE(created.error.code(), 0);
    QCOMPARE(created.mountpointId, 12);
    QCOMPARE(created.mountpointRecordId, 12);
    QCOMPARE(net(NetworkManagerMessage::Failure).size(), 0);
}

void TestNetworkManager::writeLockShortCircuitsDeletes()
{
    activate(3);
    // Sent ahead of the findings, so the lock is known when they come in. Each delete is then
    // answered with the lock's own error and no request is started.
    m_exceptions->send(new ExceptionManagerMessage(ExceptionManagerMessage::AccountLocked,
                                                   Error(Error::WritePaymentLock, QStringLiteral("locked"))));
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/a", 1, ScanManagerMessage::Removed, 3, 5, 1),
                                  finding("/home/alice/Docs/d", 2, ScanManagerMessage::Removed, 3, 6, 1)}));
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 2, 5000);
    // The answers keep the order of the findings, file first and then folder.
    QCOMPARE(net(NetworkManagerMessage::FileRemoved).at(0).target, int(NetworkManagerMessage::FileTarget));
    QCOMPARE(net(NetworkManagerMessage::FileRemoved).at(1).target, int(NetworkManagerMessage::FolderTarget));
    for (const Seen &s : net(NetworkManagerMessage::FileRemoved))
        QCOMPARE(s.error.code(), int(Error::WritePaymentLock));
    QTest::qWait(100);
    QCOMPARE(m_worker->startedCount(), 0);

    // The lock goes: deletes are sent again.
    m_exceptions->send(new ExceptionManagerMessage(ExceptionManagerMessage::AccountState, Error()));
    // The same file again: the refusal has left nothing behind that would hold it back.
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/a", 1, ScanManagerMessage::Removed, 3, 5, 1)}));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 1, 5000);
}

void TestNetworkManager::hungRequestTimesOut()
{
    // The time-out is in place before the request starts. As the task ignores its abort, the
    // answer cannot come from the task ending and must come from the worker giving it up.
    m_worker->setRequestTimeout(2000);
    m_worker->ignoreAbort = true; // the task does not even end on its abort
    activate(3);
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/a", 1, ScanManagerMessage::Removed, 3, 5, 1)}));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(m_worker->started().first().task->aborted, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::FileRemoved).first().error.code(), int(Error::Timeout));
    // The abandoned task no longer takes one of the six places.
    QCOMPARE(m_worker->runningCount(), 0);
}

void TestNetworkManager::gracefulStopReportsRunningRequests()
{
    activate(3);
    m_scan->send(foundMessage(3, {finding("/home/alice/Docs/a", 1, ScanManagerMessage::Removed, 3, 5, 1),
                                  finding("/home/alice/Docs/b", 1, ScanManagerMessage::Removed, 3, 6, 1)}));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 2, 5000);
    // The two end a little later on the worker's thread, while the stop waits.
    for (int i = 0; i < 2; ++i) {
        // stop(false) blocks this thread, so the ends must be arranged ahead. The outer call moves
        // to the worker's thread, because a timer needs the event loop of the thread it is started
        // in; t as the context drops the timer should the task go first.
        FakeTask *t = m_worker->started().at(i).task;
        QMetaObject::invokeMethod(
            t, [t] { QTimer::singleShot(200, t, [t] { t->complete(0); }); }, Qt::QueuedConnection);
    }
    m_manager->stop(false);
    QCOMPARE(m_worker->runningCount(), 0);
    // The answers of requests that ended during the stop must still reach the bus.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::FileRemoved).size(), 2, 5000);
}

void TestNetworkManager::taskRequestsAnsweredWithTheirKinds()
{
    // The one code is for the first request; the second has none and is ended by hand.
    m_worker->autoFail = {Error::ConnectionError};
    m_tasks->send(new TaskManagerMessage(TaskManagerMessage::GetChecksums));
    // A failed request is still answered under its own kind, here ReuploadList, with the error
    // inside.
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::ReuploadList).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::ReuploadList).first().error.code(), int(Error::ConnectionError));
    QCOMPARE(m_worker->started().first().path, QStringLiteral("ReuploadTask"));
    m_tasks->send(new TaskManagerMessage(TaskManagerMessage::GetTasks));
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->startedCount(), 2, 5000);
    QCOMPARE(m_worker->started().at(1).kind, int(NetworkManagerWorker::TaskListKind));
    m_worker->complete(1, 0);
    QTRY_COMPARE_WITH_TIMEOUT(net(NetworkManagerMessage::MaintenanceTasks).size(), 1, 5000);
    QCOMPARE(net(NetworkManagerMessage::MaintenanceTasks).first().error.code(), 0);
    // Other kinds of the task manager make nothing.
    m_tasks->send(new TaskManagerMessage(TaskManagerMessage::ResetFiles));
    // Time for a request to start, if one were wrongly made.
    QTest::qWait(100);
    QCOMPARE(m_worker->startedCount(), 2);
}

QTEST_GUILESS_MAIN(TestNetworkManager)
#include "tst_networkmanager.moc"
