// The scan manager on the real bus with its worker on its own thread and the
// real upload engine against the service emulator. The mount point manager,
// the network manager, the task manager, the upload-error manager and the
// Explorer link are scripted stand-ins that speak their messages.

#include "../lib/yupl/signinfixture.h"
#include "../tools/service-emulator/emulatorfixture.h"

#include "clock.h"
#include "emulator.h"
#include "store.h"
#include "mountpointmessage.h"
#include "peermessages.h"
#include "scanmanager.h"
#include "servicehosts.h"
#include "yupl.h"

#include "capturedlog.h"
#include "filefixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using yemu::Node;
using yemu::Store;

namespace {

// How long a test waits for real work (scans, uploads) to end: generous, since
// a starved machine may take minutes, and a passing test never waits it out.
constexpr int kWork = 180000;

struct Seen
{
    int kind = 0;
    int mountpointId = -1;
    int result = 0;
    int scanType = 0;
    int folderId = -1;
    QList<ScanManagerMessage::ScanFinding> findings;
    QString path;
    int state = 0;
};

// One participant of the bus: publishes what a test scripts, records what the
// scan manager publishes and may answer it.
class Peer : public PublishSubscribe
{
public:
    explicit Peer(int type) : m_type(type) {}
    void send(MessageContent *content) { delete publish(new Message(m_type, content)); }

    QList<Seen> seen;
    std::function<void(const Seen &)> onSeen;

    QList<Seen> ofKind(int kind) const
    {
        QList<Seen> out;
        for (const Seen &s : seen) {
            if (s.kind == kind)
                out.append(s);
        }
        return out;
    }
    QList<ScanManagerMessage::ScanFinding> found(int action) const
    {
        QList<ScanManagerMessage::ScanFinding> out;
        for (const Seen &s : ofKind(ScanManagerMessage::Found)) {
            for (const auto &f : s.findings) {
                if (f.action == action)
                    out.append(f);
            }
        }
        return out;
    }

protected:
    void handleMessages() override
    {
        while (Message *m = take()) {
            auto *c = dynamic_cast<const ScanManagerMessage *>(m->content);
            if (m->type != Message::ScanManager || !c)
                continue;
            Seen s;
            s.kind = c->kind;
            s.mountpointId = c->mountpointId;
            s.result = c->result;
            s.scanType = c->scanType;
            s.folderId = c->folderId;
            if (const auto list = c->findings()) {
                for (const auto &f : *list)
                    s.findings.append(*f);
            }
            if (c->pathState) {
                s.path = c->pathState->path;
                s.state = c->pathState->state;
            }
            seen.append(s);
            if (onSeen)
                onSeen(s);
        }
    }

private:
    int m_type;
};

QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

class TestScanManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void backupRoadToTheService();
    void missingRootAnnouncesNothing();
    void unloadingAbortsTheScanAndItsUploads();
    void exclusionChangesRescan();
    void messagesOfThePeers();

private:
    void startFolder();
    int fileState(const QString &path);
    bool fileRowExists(const QString &path);
    std::optional<Node> remote(const QString &rel);
    void write(const QString &rel, const QByteArray &content) { testsupport::writeFile(m_root + "/" + rel, content); }

    // Why an upload failed, when one did: the engine's and the scanner's
    // warnings, shown by a check that waits for a stored state.
    QString warnings() const { return m_log ? m_log->lines().filter(QStringLiteral("WARN")).join(QLatin1Char('\n')) : QString(); }

    EmulatorFixture m_emu;
    std::unique_ptr<CapturedLog> m_log;
    yemu::Emulator *m_emulator = nullptr;
    std::unique_ptr<yclock::ScopedClock> m_clock;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    Mountpoint m_mountpoint;
    ScanManager *m_manager = nullptr;
    std::unique_ptr<Peer> m_mpm;
    std::unique_ptr<Peer> m_net;
    std::unique_ptr<Peer> m_tasks;
    std::unique_ptr<Peer> m_uem;
    std::unique_ptr<Peer> m_shell;
    bool m_answerDeletes = true;
};

void TestScanManager::initTestCase()
{
    QVERIFY(m_emu.start());
    m_emulator = m_emu.emulator.get();
    // The folder's uploads go to "/yfs/<device>/<name>/...": below the
    // service path, to the folder's mount point of this computer's device.
    m_emulator->withStore([](Store &s) {
        Node n;
        s.createDevice("alice", "PC", "DESKTOP", "cid", "PC", &n);
        s.createMountpoint("alice", "PC", "Docs", &n);
    });
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.api = m_emulator->httpUrl().toString();
    hosts.upload = m_emulator->httpUrl().toString();
    setServiceHosts(hosts);
    QVERIFY(startSignInWithToken(m_emulator->createAccessToken("alice")));
    yupl::register_engine_meta_types();
    QVERIFY(!yupl::initialize(m_emu.dir.path() + "/reque_", m_emulator->httpUrl().toString() + "/files/v1/allocate")
                 .isError());
    // Ten times faster: the watcher holds events for one second. The
    // engine's request time-outs are real time, which this does not shorten.
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
}

void TestScanManager::cleanupTestCase()
{
    yupl::shutdown();
    m_clock.reset();
    m_emulator->stop();
}

void TestScanManager::init()
{
    m_log = std::make_unique<CapturedLog>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_root = m_dir->path() + "/Docs";
    QDir().mkpath(m_root + "/sub");
    QDir().mkpath(m_dir->path() + "/db");
    write("a.txt", "alpha");
    write("sub/b.txt", "bravo");
    m_mountpoint = Mountpoint("Docs", m_root, Mountpoint::BackupFolder);
    m_mountpoint.id = 5;
    m_mountpoint.device = "PC";

    auto *worker = new ScanManagerWorker(false, m_dir->path() + "/db/sm.db");
    worker->setTickInterval(20);
    m_manager = new ScanManager(worker);
    m_manager->setTickInterval(100);
    m_mpm = std::make_unique<Peer>(Message::MountpointMessage);
    m_net = std::make_unique<Peer>(Message::NetworkManager);
    m_tasks = std::make_unique<Peer>(Message::TaskManager);
    m_uem = std::make_unique<Peer>(Message::UploadError);
    m_shell = std::make_unique<Peer>(Message::ShellManager);
    for (Peer *p : {m_mpm.get(), m_net.get(), m_tasks.get(), m_uem.get(), m_shell.get()}) {
        m_manager->subscribe(p);
        p->subscribe(m_manager);
    }
    // The network manager deletes every announced removal on the service and
    // answers with its delete result.
    m_answerDeletes = true;
    m_net->onSeen = [this](const Seen &s) {
        if (s.kind != ScanManagerMessage::Found || !m_answerDeletes)
            return;
        for (const auto &f : s.findings) {
            if (f.action != ScanManagerMessage::Removed)
                continue;
            auto *answer = new NetworkManagerMessage(NetworkManagerMessage::FileRemoved, f.mountpoint);
            answer->id = f.id;
            answer->parentid = f.parent;
            answer->path = f.path;
            answer->target = f.type == 2 ? NetworkManagerMessage::FolderTarget : NetworkManagerMessage::FileTarget;
            QTimer::singleShot(0, m_net.get(), [this, answer] { m_net->send(answer); });
        }
    };
    m_manager->start();
}

void TestScanManager::cleanup()
{
    m_manager->stop(true);
    delete m_manager;
    m_manager = nullptr;
    m_mpm.reset();
    m_net.reset();
    m_tasks.reset();
    m_uem.reset();
    m_shell.reset();
    QSqlDatabase::removeDatabase("check");
    m_dir.reset();
    m_log.reset();
}

void TestScanManager::startFolder()
{
    const int available = m_mpm->ofKind(ScanManagerMessage::Available).size();
    m_mpm->send(new MountpointMessage(MountpointMessage::Start, m_mountpoint, false));
    QTRY_COMPARE_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::Available).size(), available + 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_mpm->ofKind(ScanManagerMessage::Done).isEmpty(), kWork);
}

int TestScanManager::fileState(const QString &path)
{
    QSqlDatabase db = QSqlDatabase::contains("check") ? QSqlDatabase::database("check")
                                                      : QSqlDatabase::addDatabase("QSQLITE", "check");
    db.setDatabaseName(m_dir->path() + "/db/sm.db");
    if (!db.isOpen() && !db.open())
        return -1;
    QSqlQuery q(db);
    q.prepare("SELECT state FROM files WHERE path = ?");
    q.addBindValue(path);
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toInt();
}

bool TestScanManager::fileRowExists(const QString &path)
{
    return fileState(path) != -1;
}

std::optional<Node> TestScanManager::remote(const QString &rel)
{
    std::optional<Node> out;
    m_emulator->withStore([&](Store &s) { out = s.node("/alice/PC/Docs/" + rel); });
    return out;
}

void TestScanManager::backupRoadToTheService()
{
    startFolder();
    const Seen done = m_mpm->ofKind(ScanManagerMessage::Done).first();
    QCOMPARE(done.result, int(ScanManagerWorker::Completed));
    QCOMPARE(done.scanType, int(Scan::MountpointScan));

    // The first scan's files reach the service and their rows are persisted.
    QTRY_VERIFY_WITH_TIMEOUT(remote("a.txt") && remote("sub/b.txt"), kWork);
    QCOMPARE(remote("a.txt")->current()->md5, md5Of("alpha"));
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/a.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/sub/b.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);
    const auto status = m_mpm->ofKind(ScanManagerMessage::MountpointStatus);
    QVERIFY(!status.isEmpty());

    // A changed file goes up again after the watcher's delay.
    write("sub/b.txt", "bravo, changed");
    QTRY_VERIFY_WITH_TIMEOUT(remote("sub/b.txt")->current()->md5 == md5Of("bravo, changed"), kWork);
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/sub/b.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);

    // A deleted file is announced; the network manager's result removes its row.
    QVERIFY(QFile::remove(m_root + "/a.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(m_net->found(ScanManagerMessage::Removed).size(), 1, kWork);
    QCOMPARE(m_net->found(ScanManagerMessage::Removed).first().path, m_root + "/a.txt");
    QTRY_VERIFY_WITH_TIMEOUT(!fileRowExists(m_root + "/a.txt"), kWork);

    // Path states through the Explorer link.
    m_shell->send(new ShellmanagerMessage(m_root + "/sub/b.txt", ShellmanagerMessage::PathQuery, 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_shell->ofKind(ScanManagerMessage::PathQueried).size(), 1, 5000);
    QCOMPARE(m_shell->ofKind(ScanManagerMessage::PathQueried).first().state, int(Scan::Updated));
}

void TestScanManager::missingRootAnnouncesNothing()
{
    startFolder();
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/sub/b.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);
    const int before = m_net->seen.size();
    // The drive goes away: whatever the watcher and rescans make of it,
    // nothing is announced removed.
    QVERIFY(QDir().rename(m_root, m_root + "-unplugged"));
    m_mpm->send(new MountpointMessage(MountpointMessage::Scan, m_mountpoint, false));
    QTest::qWait(600);
    QVERIFY(m_net->found(ScanManagerMessage::Removed).isEmpty());
    // It comes back unchanged: still nothing.
    QVERIFY(QDir().rename(m_root + "-unplugged", m_root));
    m_mpm->send(new MountpointMessage(MountpointMessage::Scan, m_mountpoint, false));
    QTRY_VERIFY_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::Done).size() >= 2, kWork);
    QTest::qWait(300);
    QVERIFY(m_net->found(ScanManagerMessage::Removed).isEmpty());
    QVERIFY(m_net->seen.size() >= before);
    QVERIFY(fileRowExists(m_root + "/a.txt"));
}

void TestScanManager::unloadingAbortsTheScanAndItsUploads()
{
    // Every upload of the folder stalls on the service.
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = "upload";
    stall.method = "POST";
    stall.afterBytes = 1;
    const int faultId = m_emulator->addFault(stall);
    write("big.bin", QByteArray(200000, 'x'));
    for (int i = 0; i < 300; ++i)
        QDir().mkpath(m_root + QString("/many/f%1").arg(i));

    m_mpm->send(new MountpointMessage(MountpointMessage::Start, m_mountpoint, false));
    QTRY_VERIFY_WITH_TIMEOUT(!m_mpm->ofKind(ScanManagerMessage::Scanning).isEmpty(), 5000);
    m_mpm->send(new MountpointMessage(MountpointMessage::Stop, m_mountpoint, false));
    QTRY_COMPARE_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::Unavailable).size(), 1, kWork);
    QTRY_COMPARE_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::Done).size(), 1, kWork);
    const Seen done = m_mpm->ofKind(ScanManagerMessage::Done).first();
    // The unload came while the walk ran (300 folders) or just after it.
    QVERIFY(done.result == int(ScanManagerWorker::Aborted) || done.result == int(ScanManagerWorker::Completed));
    // Uploads of the folder were aborted by tag: their rows record the failure.
    QTRY_VERIFY_WITH_TIMEOUT(fileState(m_root + "/big.bin") == int(Scan::Database::PersistedError)
                                 || fileState(m_root + "/big.bin") == -1,
                             kWork);
    m_emulator->removeFault(faultId);
    m_emulator->releaseStalled();

    // Requests for the unloaded folder are ignored and reported.
    m_uem->send([this] {
        auto *m = new UploadErrorManagerMessage(UploadErrorManagerMessage::RescanRequests);
        m->setScanRequests({{m_mountpoint.id, {1}}});
        return m;
    }());
    QTRY_COMPARE_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::IgnoredRequest).size(), 1, 5000);
    QCOMPARE(m_mpm->ofKind(ScanManagerMessage::IgnoredRequest).first().folderId, 1);
}

void TestScanManager::exclusionChangesRescan()
{
    startFolder();
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/sub/b.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);
    m_mpm->send(new MountpointMessage(MountpointMessage::ExcludesAdded, -1, {m_root + "/sub"}, true));
    QTRY_COMPARE_WITH_TIMEOUT(m_net->found(ScanManagerMessage::Removed).size(), 1, kWork);
    const auto removed = m_net->found(ScanManagerMessage::Removed).first();
    QCOMPARE(removed.path, m_root + "/sub");
    QCOMPARE(removed.type, 2);
    QTRY_VERIFY_WITH_TIMEOUT(!fileRowExists(m_root + "/sub/b.txt"), kWork);

    m_mpm->send(new MountpointMessage(MountpointMessage::ExcludesRemoved, -1, {m_root + "/sub"}, false));
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/sub/b.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);
}

void TestScanManager::messagesOfThePeers()
{
    // The sync folder never reaches the scanner: answered at once.
    Mountpoint sync("Sync", m_root, Mountpoint::SyncFolder);
    sync.id = 9;
    m_mpm->send(new MountpointMessage(MountpointMessage::Start, sync, false));
    QTRY_COMPARE_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::Available).size(), 1, 2000);
    m_mpm->send(new MountpointMessage(MountpointMessage::Stop, sync, false));
    QTRY_COMPARE_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::Unavailable).size(), 1, 2000);
    QCOMPARE(m_manager->syncMountpointId(), 9);
    QVERIFY(m_mpm->ofKind(ScanManagerMessage::Scanning).isEmpty());

    startFolder();
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/a.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);

    // A delete result from the sync engine is none of the scanner's business.
    auto *fromSync = new NetworkManagerMessage(NetworkManagerMessage::FileRemoved, 5);
    fromSync->sync = true;
    fromSync->path = m_root + "/a.txt";
    fromSync->target = NetworkManagerMessage::FileTarget;
    m_net->send(fromSync);

    // The service asks for a.txt again: its row is reset and the folder rescanned.
    auto *reset = new TaskManagerMessage(TaskManagerMessage::ResetFiles);
    reset->files.push_back({md5Of("alpha"), m_root + "/a.txt"});
    const int scans = m_mpm->ofKind(ScanManagerMessage::Done).size();
    m_tasks->send(reset);
    QTRY_VERIFY_WITH_TIMEOUT(m_mpm->ofKind(ScanManagerMessage::Done).size() > scans, kWork);
    QTRY_VERIFY2_WITH_TIMEOUT(fileState(m_root + "/a.txt") == int(Scan::Database::Persisted), qPrintable(warnings()), kWork);
    QVERIFY(fileRowExists(m_root + "/a.txt"));
}

QTEST_GUILESS_MAIN(TestScanManager)
#include "tst_scanmanager.moc"
