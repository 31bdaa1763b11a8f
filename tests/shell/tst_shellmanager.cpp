// The shell manager with its worker on the real bus, talking to a test
// extension on the link's socket in the private runtime folder: root lists
// and their debounce, path queries for backed-up folders (a scripted
// scanner) and the sync folder (a test engine answering at once or late),
// menu commands and the checks of their paths, reconnection, and a listener
// of another user.
#include "capturedlog.h"
#include "clock.h"
#include "mountpointmessage.h"
#include "peermessages.h"
#include "publishsubscribe.h"
#include "quickwakeups.h"
#include "scandatabase.h"
#include "scanmessages.h"
#include "scanpathstates.h"
#include "shellmanager.h"
#include "shellmanagerworker.h"
#include "syncpathstates.h"
#include "testextension.h"
#include "ywsettings.h"

#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

#include <unistd.h>

using namespace shellext::net;
using testsupport::TestExtension;

namespace {

struct Published
{
    QString path;
    int kind = -1;
    int command = 0;
    bool peerChecked = false;
};

// A bus member of one type: sends what a test scripts and records the shell
// manager's messages. As the scanner it answers path queries.
class BusMember : public PublishSubscribe
{
public:
    explicit BusMember(int type) : m_type(type) {}
    void send(MessageContent *content) { delete publish(new ::Message(m_type, content)); }

    QList<Published> seen;
    int answerState = 0; // as the scanner: 0 answers nothing

protected:
    void handleMessages() override
    {
        while (::Message *m = take()) {
            const auto *c = dynamic_cast<const ShellmanagerMessage *>(m->content);
            if (m->type != ::Message::ShellManager || !c)
                continue;
            seen.append({c->path, c->kind, c->command, c->peerChecked});
            if (m_type == ::Message::ScanManager && c->kind == ShellmanagerMessage::PathQuery && answerState) {
                auto *answer = new ScanManagerMessage(-1, ScanManagerMessage::PathQueried);
                answer->pathState = std::make_unique<ScanManagerMessage::PathState>();
                answer->pathState->path = c->path;
                answer->pathState->state = answerState;
                send(answer);
            }
        }
    }

private:
    int m_type;
};

// The sync engine's side: answers at once, later, or never; asked on the
// link worker's thread.
class TestSyncStates : public SyncPathStates
{
public:
    enum Mode { AtOnce, Late, Never };
    std::atomic<Mode> mode{AtOnce};
    std::atomic<PathState> state{Updated};
    std::atomic<int> lateMs{0};
    void query_path_state(const QString &path, Answer answer) override
    {
        {
            QMutexLocker guard(&m_lock);
            m_asked << path;
            m_threads.insert(QThread::currentThread());
        }
        if (mode == AtOnce)
            answer(state);
        else if (mode == Late)
            QTimer::singleShot(lateMs.load(), [answer, s = PathState(state)] { answer(s); });
    }
    QStringList asked() const
    {
        QMutexLocker guard(&m_lock);
        return m_asked;
    }
    QSet<QThread *> askedOn() const
    {
        QMutexLocker guard(&m_lock);
        return m_threads;
    }

private:
    mutable QMutex m_lock;
    QStringList m_asked;
    QSet<QThread *> m_threads;
};

Mountpoint mountpoint(int id, const QString &name, const QString &path)
{
    Mountpoint m(name, path, Mountpoint::BackupFolder);
    m.id = id;
    return m;
}

} // namespace

class TestShellManager : public QObject
{
    Q_OBJECT

    // A thread's turn length in ns from its sched file of /proc; -1 when absent.
    static qint64 turnOf(const QString &schedFile)
    {
        QFile file(schedFile);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("se.slice"))
                return line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        return -1;
    }

private slots:
    void init()
    {
        QVERIFY(m_home.isValid());
        m_runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        QVERIFY(!m_runtime.isEmpty());
        YWSettings::instance()->setValue(settingkeys::ShellSocketFolder, QString());
        m_sync = std::make_shared<TestSyncStates>();
        m_manager = std::make_unique<ShellManager>(QStringLiteral("PC"), QStringLiteral("alice"));
        m_manager->setSyncPathStates(m_sync);
        m_mounts = std::make_unique<BusMember>(::Message::MountpointMessage);
        m_scanner = std::make_unique<BusMember>(::Message::ScanManager);
        for (BusMember *member : {m_mounts.get(), m_scanner.get()}) {
            m_manager->subscribe(member);
            member->subscribe(m_manager.get());
        }
    }
    void cleanup()
    {
        if (m_manager && m_manager->isRunning())
            m_manager->stop(0);
        m_manager.reset();
        m_mounts.reset();
        m_scanner.reset();
    }

    void rootListsFollowTheLastChange()
    {
        yclock::ScopedClock clock(10); // 1500 ms pass in 150
        TestExtension ext(m_runtime);
        m_manager->start();
        QTRY_VERIFY(ext.isConnected());
        const QString docs = dir(QStringLiteral("Docs"));
        m_mounts->send(new MountpointMessage(MountpointMessage::Start, mountpoint(1, QStringLiteral("Docs"), docs), false));
        m_mounts->send(new MountpointMessage(MountpointMessage::ExcludesAdded, 1,
                                             {docs + QStringLiteral("/tmp"), QStringLiteral("c:/WINDOWS"),
                                              docs + QStringLiteral("/tmp"), QStringLiteral("/home/u/Sync")},
                                             false));
        const qint64 lastChange = yclock::steadyMs();
        m_mounts->send(new MountpointMessage(MountpointMessage::ExcludesRemoved, 1, {QStringLiteral("nothing")}, false));
        QTRY_COMPARE(ext.rootLists.size(), 1);
        QVERIFY(yclock::steadyMs() - lastChange >= ShellManager::RootPushDelayMs);
        QTest::qWait(400); // more than twice the delay: nothing further
        QCOMPARE(ext.rootLists.size(), 1);
        RootList list = ext.rootLists[0];
        QCOMPARE(list.language, QStringLiteral("en"));
        QCOMPARE(list.username, QStringLiteral("alice"));
        QCOMPARE(roots(list), QStringList({"1 " + docs, "2 " + docs + "/tmp", "2 C:/Windows", "2 /home/u/Sync"}));

        // The sync root goes out at once; an exclude equal to it (in any case) does not.
        m_manager->set_sync_mountpoint(QStringLiteral("/HOME/u/sync"));
        QTRY_COMPARE(ext.rootLists.size(), 2);
        QCOMPARE(roots(ext.rootLists[1]),
                 QStringList({"1 " + docs, "3 /HOME/u/sync", "2 " + docs + "/tmp", "2 C:/Windows"}));

        // Stopped and removed excludes; the extension starting again gets the roots anew.
        m_mounts->send(new MountpointMessage(MountpointMessage::ExcludesRemoved, 1, {docs + QStringLiteral("/tmp")}, false));
        m_mounts->send(new MountpointMessage(MountpointMessage::Stop, mountpoint(1, QStringLiteral("Docs"), docs), false));
        QTRY_COMPARE(ext.rootLists.size(), 3);
        QCOMPARE(roots(ext.rootLists[2]), QStringList({"3 /HOME/u/sync", "2 C:/Windows"}));
    }

    // The thread that answers the file manager asks for short turns, so that
    // on a busy machine its wake-ups need not wait for another program's turn.
    void answeringThreadTakesShortTurns()
    {
        // Whether this kernel keeps a thread's own turn length: a thread of the
        // test asks for it and reads its own back.
        qint64 probe = -1;
        std::thread([&probe] {
            platform::askQuickWakeups(ShellmanagerWorker::QuickTurnUs);
            probe = turnOf(QStringLiteral("/proc/thread-self/sched"));
        }).join();
        if (probe != qint64(ShellmanagerWorker::QuickTurnUs) * 1000)
            QSKIP("this kernel does not keep a thread's own turn length");

        TestExtension ext(m_runtime);
        m_manager->start();
        QTRY_VERIFY(ext.isConnected());
        QVERIFY(ext.query(QStringLiteral("/home/u/Sync/a"), SyncQuery));
        QTRY_COMPARE(ext.answers.size(), 1);
        int shortTurns = 0;
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &task : tasks) {
            if (turnOf(QStringLiteral("/proc/self/task/%1/sched").arg(task)) == probe)
                ++shortTurns;
        }
        QCOMPARE(shortTurns, 1);
    }

    void pathQueriesOfBothRoads()
    {
        // The scanner's answers travel the bus within the 200 ms rule of real
        // time; only the late answers of the sync engine run on a fast clock.
        TestExtension ext(m_runtime);
        m_manager->start();
        QTRY_VERIFY(ext.isConnected());
        const QString docs = dir(QStringLiteral("Docs"));
        m_mounts->send(new MountpointMessage(QList<Mountpoint>{mountpoint(1, QStringLiteral("Docs"), docs)}));
        m_mounts->send(new MountpointMessage(MountpointMessage::ExcludesAdded, 1, {docs + QStringLiteral("/skip")}, false));
        m_scanner->answerState = 1;
        // The bus and the extension's socket are two roads: the queries go
        // once the manager has taken in the folder and its exclude.
        QTRY_VERIFY(!ext.rootLists.isEmpty()
                    && roots(ext.rootLists.last()).contains("2 " + docs + QStringLiteral("/skip")));

        // Sync queries before there is a sync folder: no state, sent as Working.
        QVERIFY(ext.query(QStringLiteral("/home/u/Sync/a"), SyncQuery));
        QTRY_COMPARE(ext.answers.size(), 1);
        QCOMPARE(ext.answers[0].state, Working);
        QVERIFY(m_sync->asked().isEmpty());

        // Backed-up paths: the scanner answers; an exclude answers without it.
        QVERIFY(ext.query(docs + QStringLiteral("/a.txt"), BackupQuery));
        QVERIFY(ext.query(docs + QStringLiteral("/skip"), BackupQuery));
        QTRY_COMPARE(ext.answers.size(), 3);
        QCOMPARE(ext.answersFor(docs + QStringLiteral("/a.txt")).value(0).state, Updated);
        QCOMPARE(ext.answersFor(docs + QStringLiteral("/skip")).value(0).state, Excluded);
        QCOMPARE(m_scanner->seen.size(), 1);
        QCOMPARE(m_scanner->seen[0].kind, int(ShellmanagerMessage::PathQuery));
        QCOMPARE(m_scanner->seen[0].path, docs + QStringLiteral("/a.txt"));

        // Outside every folder ("/Docs2" is not in "/Docs"): nobody is asked,
        // the 200 ms rule answers Working.
        QVERIFY(ext.query(docs + QStringLiteral("2/x"), BackupQuery));
        QTRY_COMPARE(ext.answers.size(), 4);
        QCOMPARE(ext.answers[3].state, Working);
        QCOMPARE(m_scanner->seen.size(), 1);

        // The sync engine answers at once, or late (Working first, the late answer dropped).
        yclock::ScopedClock clock(10);
        m_manager->set_sync_mountpoint(QStringLiteral("/home/u/Sync"));
        m_sync->state = ErrorState;
        QVERIFY(ext.query(QStringLiteral("/home/u/Sync/b"), SyncQuery));
        QTRY_COMPARE(ext.answers.size(), 5);
        QCOMPARE(ext.answers[4].state, ErrorState);
        m_sync->mode = TestSyncStates::Late;
        m_sync->lateMs = 60; // 600 ms on the process clock
        QVERIFY(ext.query(QStringLiteral("/home/u/Sync/c"), SyncQuery));
        QTRY_COMPARE(ext.answers.size(), 6);
        QCOMPARE(ext.answers[5].state, Working);
        QTest::qWait(150);
        QCOMPARE(ext.answers.size(), 6);
        QCOMPARE(m_sync->asked(), QStringList({"/home/u/Sync/b", "/home/u/Sync/c"}));
        // Asked on the link's own thread, never by way of the manager's.
        QCOMPARE(m_sync->askedOn().size(), 1);
        QVERIFY(!m_sync->askedOn().contains(m_manager->thread()));
        QVERIFY(!m_sync->askedOn().contains(QThread::currentThread()));
    }

    // With the scanner's path states the link answers backed-up paths on its
    // own thread from the scan database's rows and the active folders; a
    // folder without a row (and a store locked by a commit) still goes to
    // the scanner over the bus.
    void backedUpPathsFromTheScannersStates()
    {
        const QString docs = dir(QStringLiteral("Docs"));
        dir(QStringLiteral("Docs/sub"));
        dir(QStringLiteral("Docs/new"));
        const QString store = m_home.path() + QStringLiteral("/sm.db");
        {
            Scan::Database database(store, [] { return false; });
            QVERIFY(database.initialize());
            database.close();
        }
        {
            QSqlDatabase rows = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rows"));
            rows.setDatabaseName(store);
            QVERIFY(rows.open());
            QSqlQuery q(rows);
            for (const QString &sql :
                 {QStringLiteral("INSERT INTO folders (id, path, state, parent, mountpoint) VALUES (1, '%1', 6, -1, 1)"),
                  QStringLiteral("INSERT INTO folders (id, path, state, parent, mountpoint) VALUES (2, '%1/sub', 6, 1, 1)"),
                  QStringLiteral("INSERT INTO files (path, parent, state, mountpoint) VALUES ('%1/a.txt', 1, 6, 1)"),
                  QStringLiteral("INSERT INTO files (path, parent, state, mountpoint) VALUES ('%1/sub/b.txt', 2, 1, 1)"),
                  QStringLiteral("INSERT INTO files (path, parent, state, mountpoint) VALUES ('%1/sub/c.txt', 2, 7, 1)")})
                QVERIFY2(q.exec(sql.arg(docs)), qPrintable(q.lastError().text()));
            rows.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("rows"));
        auto states = std::make_shared<ScanPathStates>();
        states->open(store);
        states->setActiveFolders({2});
        m_manager->setBackupPathStates(states);

        TestExtension ext(m_runtime);
        m_manager->start();
        QTRY_VERIFY(ext.isConnected());
        m_mounts->send(new MountpointMessage(QList<Mountpoint>{mountpoint(1, QStringLiteral("Docs"), docs)}));
        m_mounts->send(new MountpointMessage(MountpointMessage::ExcludesAdded, 1, {docs + QStringLiteral("/skip")}, false));
        QTRY_VERIFY(!ext.rootLists.isEmpty()
                    && roots(ext.rootLists.last()).contains("2 " + docs + QStringLiteral("/skip")));
        // The scanner on the bus would answer Error for everything.
        m_scanner->answerState = ErrorState;

        const QList<QPair<QString, PathState>> direct = {
            {QStringLiteral("/a.txt"), Updated},        // stored, quiet folder
            {QStringLiteral("/sub"), Working},          // active folder
            {QStringLiteral("/sub/b.txt"), Working},    // waiting for its upload
            {QStringLiteral("/sub/c.txt"), ErrorState}, // its upload failed
            {QStringLiteral("/skip"), Excluded},
        };
        for (const auto &row : direct)
            QVERIFY(ext.query(docs + row.first, BackupQuery));
        QTRY_COMPARE(ext.answers.size(), direct.size());
        for (const auto &row : direct)
            QCOMPARE(ext.answersFor(docs + row.first).value(0).state, row.second);
        QVERIFY(m_scanner->seen.isEmpty());

        // Quiet again, as the scanner tells.
        states->setActiveFolders({});
        QVERIFY(ext.query(docs + QStringLiteral("/sub/b.txt"), BackupQuery));
        QTRY_COMPARE(ext.answers.size(), direct.size() + 1);
        QCOMPARE(ext.answers.last().state, Updated);

        // A folder the scanner has not seen yet, and any path while its store
        // is locked, are the scanner's.
        QVERIFY(ext.query(docs + QStringLiteral("/new/x.txt"), BackupQuery));
        QTRY_COMPARE(m_scanner->seen.size(), 1);
        QTRY_COMPARE(ext.answersFor(docs + QStringLiteral("/new/x.txt")).size(), 1);
        QCOMPARE(ext.answersFor(docs + QStringLiteral("/new/x.txt"))[0].state, ErrorState);
        {
            QSqlDatabase writer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
            writer.setDatabaseName(store);
            QVERIFY(writer.open());
            QSqlQuery lock(writer);
            QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            QVERIFY(ext.query(docs + QStringLiteral("/a.txt"), BackupQuery));
            QTRY_COMPARE(m_scanner->seen.size(), 2);
            QTRY_COMPARE(ext.answersFor(docs + QStringLiteral("/a.txt")).size(), 2);
            QCOMPARE(ext.answersFor(docs + QStringLiteral("/a.txt"))[1].state, ErrorState);
            QVERIFY(lock.exec(QStringLiteral("ROLLBACK")));
            writer.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("writer"));
        QVERIFY(ext.query(docs + QStringLiteral("/a.txt"), BackupQuery));
        QTRY_COMPARE(ext.answersFor(docs + QStringLiteral("/a.txt")).size(), 3);
        QCOMPARE(ext.answersFor(docs + QStringLiteral("/a.txt"))[2].state, Updated);

        // The scanner stopped: its store is no longer read.
        states->close();
        QVERIFY(ext.query(docs + QStringLiteral("/a.txt"), BackupQuery));
        QTRY_COMPARE(m_scanner->seen.size(), 3);
    }

    void commands_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("code"); // -1: nothing published
        QTest::addColumn<QString>("published");

        const QString docs = m_home.path() + QStringLiteral("/Docs");
        const QString sync = m_home.path() + QStringLiteral("/Sync");
        const QString other = m_home.path() + QStringLiteral("/Other");
        QTest::newRow("view") << "view" << docs + "/sub/a.txt" << 1 << "/alice/Docs/sub/a.txt";
        QTest::newRow("view in sync") << "view" << sync + "/f.txt" << 1 << "/alice/Yelvo/Sync/f.txt";
        QTest::newRow("view outside") << "view" << other + "/a.txt" << -1 << QString();
        QTest::newRow("share") << "share" << sync + "/dir" << 2 << sync + "/dir";
        QTest::newRow("share next to a folder") << "share" << docs + "2/x" << -1 << QString();
        QTest::newRow("shared folder options") << "sharedfolderoptions" << sync + "/dir" << 4 << sync + "/dir";
        QTest::newRow("delete") << "delete" << docs << 5 << docs;
        QTest::newRow("delete outside") << "delete" << other << -1 << QString();
        QTest::newRow("exclude") << "exclude" << docs + "/sub" << 8 << docs + "/sub";
        QTest::newRow("exclude file") << "excludefile" << docs + "/a.txt" << 8 << docs + "/a.txt";
        QTest::newRow("unexclude") << "unexclude" << docs + "/sub" << 9 << docs + "/sub";
        QTest::newRow("unexclude file") << "unexcludefile" << docs + "/a.txt" << 9 << docs + "/a.txt";
        QTest::newRow("exclude outside") << "exclude" << "/etc" << -1 << QString();
        QTest::newRow("backslashes") << "exclude" << QString(docs + "/sub").replace('/', '\\') << 8 << docs + "/sub";
        QTest::newRow("add to backup") << "addtobackup" << other << 6 << other;
        QTest::newRow("add missing") << "addtobackup" << other + "/missing" << -1 << QString();
        QTest::newRow("add with dots") << "addtobackup" << other + "/../Other" << -1 << QString();
        QTest::newRow("add sync's parent") << "addtobackup" << m_home.path() << -1 << QString();
        QTest::newRow("add the sync folder") << "addtobackup" << sync << -1 << QString();
        QTest::newRow("add the app's data") << "addtobackup" << YWSettings::instance()->appDir() << -1 << QString();
        QTest::newRow("copy to sync") << "copytosync" << other + "/o.txt" << 7 << other + "/o.txt";
        QTest::newRow("copy from sync") << "copytosync" << sync + "/f.txt" << -1 << QString();
        QTest::newRow("unknown verb") << "format" << docs << -1 << QString();
        // Paths are taken by where they really lie: never by text, never
        // with "." or ".." sections, links of their folders resolved.
        QTest::newRow("delete via ..") << "delete" << sync + "/../Docs" << -1 << QString();
        QTest::newRow("delete the sync's parent") << "delete" << sync + "/.." << -1 << QString();
        QTest::newRow("view via ..") << "view" << sync + "/../../../etc/passwd" << -1 << QString();
        QTest::newRow("exclude via ..") << "exclude" << docs + "/sub/../../Other" << -1 << QString();
        QTest::newRow("options via ..") << "sharedfolderoptions" << sync + "/.." << -1 << QString();
        QTest::newRow("share via ..") << "share" << sync + "/dir/.." << -1 << QString();
        QTest::newRow("dot section") << "exclude" << docs + "/./sub" << -1 << QString();
        QTest::newRow("empty section") << "exclude" << docs + "//sub" << -1 << QString();
        QTest::newRow("relative") << "exclude" << "Docs/sub" << -1 << QString();
        QTest::newRow("through a link out") << "exclude" << docs + "/out/o.txt" << -1 << QString();
        QTest::newRow("view through a link out") << "view" << sync + "/etc/passwd" << -1 << QString();
        QTest::newRow("through a link in") << "exclude" << other + "/in/sub" << 8 << docs + "/sub";
        QTest::newRow("view through a link in") << "view" << other + "/in/sub/a.txt" << 1 << "/alice/Docs/sub/a.txt";
        QTest::newRow("the link itself") << "exclude" << docs + "/out" << 8 << docs + "/out";
    }
    void commands()
    {
        QFETCH(QString, verb);
        QFETCH(QString, path);
        QFETCH(int, code);
        QFETCH(QString, published);
        dir(QStringLiteral("Docs/sub"));
        dir(QStringLiteral("Sync/dir"));
        dir(QStringLiteral("Other"));
        QVERIFY(QDir().mkpath(YWSettings::instance()->appDir()));
        QFile f(m_home.path() + QStringLiteral("/Other/o.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // Links leading out of the known folders and into them.
        QFile::link(QStringLiteral("../Other"), m_home.path() + QStringLiteral("/Docs/out"));
        QFile::link(QStringLiteral("/etc"), m_home.path() + QStringLiteral("/Sync/etc"));
        QFile::link(QStringLiteral("../Docs"), m_home.path() + QStringLiteral("/Other/in"));

        TestExtension ext(m_runtime);
        m_manager->start();
        QTRY_VERIFY(ext.isConnected());
        m_mounts->send(new MountpointMessage(
            QList<Mountpoint>{mountpoint(1, QStringLiteral("Docs"), m_home.path() + QStringLiteral("/Docs"))}));
        m_manager->set_sync_mountpoint(m_home.path() + QStringLiteral("/Sync"));
        CapturedLog log;
        QVERIFY(ext.command(verb, path));
        // The extension gets nothing back: the manager's log line tells it is done.
        QTRY_VERIFY(log.contains(QStringLiteral("Executing  [")) || log.contains(QStringLiteral("Refusing shell command"))
                    || log.contains(QStringLiteral("Unable to process shell command")));
        if (code < 0) {
            QVERIFY(m_mounts->seen.isEmpty());
            return;
        }
        QCOMPARE(m_mounts->seen.size(), 1);
        QCOMPARE(m_mounts->seen[0].kind, int(ShellmanagerMessage::Command));
        QCOMPARE(m_mounts->seen[0].command, code);
        QCOMPARE(m_mounts->seen[0].path, published);
        QVERIFY(m_mounts->seen[0].peerChecked);
    }

    void signalsOfCommands()
    {
        TestExtension ext(m_runtime);
        m_manager->start();
        QTRY_VERIFY(ext.isConnected());
        m_manager->set_sync_mountpoint(m_home.path() + QStringLiteral("/Sync"));
        dir(QStringLiteral("Sync/d"));
        QSignalSpy open(m_manager.get(), &ShellManager::openAppRequested);
        QSignalSpy share(m_manager.get(), &ShellManager::share_file_path);
        QVERIFY(ext.command(QStringLiteral("openapp"), QString()));
        QVERIFY(ext.command(QStringLiteral("sharefile"), m_home.path() + QStringLiteral("/Sync/d/f.txt")));
        QVERIFY(ext.command(QStringLiteral("sharefile"), QStringLiteral("/elsewhere/f.txt")));
        QTRY_COMPARE(open.count(), 1);
        QTRY_COMPARE(share.count(), 1);
        QCOMPARE(share.at(0).at(0).toString(), QStringLiteral("/alice/Yelvo/Sync/d/f.txt"));
        QTest::qWait(100);
        QCOMPARE(share.count(), 1);
        QVERIFY(m_mounts->seen.isEmpty());
    }

    void reconnectsAtMostEvery5000ms()
    {
        yclock::ScopedClock clock(20);
        m_manager->start();
        ShellmanagerWorker *worker = m_manager->shellWorker();
        QTRY_COMPARE(worker->attempts(), 1);
        const qint64 start = yclock::steadyMs();
        QTest::qWait(800); // 16 s on the process clock
        const qint64 passed = yclock::steadyMs() - start;
        QVERIFY(worker->attempts() <= 1 + passed / ShellmanagerWorker::RetryMs);
        QVERIFY(worker->attempts() >= 2);
        QVERIFY(!worker->isConnected());

        // Answers and root lists queued meanwhile go out once it connects.
        m_manager->set_sync_mountpoint(QStringLiteral("/home/u/Sync"));
        TestExtension ext(m_runtime);
        QTRY_VERIFY_WITH_TIMEOUT(ext.isConnected(), 10000);
        QTRY_VERIFY(!ext.rootLists.isEmpty());
        QCOMPARE(roots(ext.rootLists[0]), QStringList({"3 /home/u/Sync"}));
    }

    void aListenerOfAnotherUserIsRefused()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs root and setpriv to run the listener as another user");
        // A folder every user may write to, as the system temporary folder is.
        QTemporaryDir shared(QStringLiteral("/tmp/yelvo-shell-shared-XXXXXX"));
        QVERIFY(shared.isValid());
        QVERIFY(QFile::setPermissions(shared.path(), QFileDevice::Permissions(0x7777)));
        YWSettings::instance()->setValue(settingkeys::ShellSocketFolder, shared.path());

        QProcess other;
        other.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                QStringLiteral("--clear-groups"), QStringLiteral(YELVO_SHELL_LISTENER),
                                                shared.path()});
        QVERIFY(other.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(other.canReadLine(), 10000);
        QCOMPARE(other.readLine().trimmed(), QByteArray("listening 65534"));

        CapturedLog log;
        m_manager->set_sync_mountpoint(QStringLiteral("/home/u/Sync"));
        m_manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Refused a listener of another user (uid 65534)")), 10000);
        QVERIFY(!m_manager->shellWorker()->isConnected());
        QTest::qWait(200);
        other.closeWriteChannel();
        QVERIFY(other.waitForFinished(10000));
        const QByteArray report = other.readAll().trimmed();
        QVERIFY2(report.endsWith("bytes 0"), report.constData());
        QVERIFY2(report.startsWith("connections 1"), report.constData());
    }

private:
    QString dir(const QString &rel)
    {
        const QString path = m_home.path() + QLatin1Char('/') + rel;
        QDir().mkpath(path);
        return path;
    }
    static QStringList roots(const RootList &list)
    {
        QStringList out;
        for (const RootEntry &e : list.roots)
            out << QStringLiteral("%1 %2").arg(int(e.type)).arg(e.path);
        return out;
    }

    QTemporaryDir m_home;
    QString m_runtime;
    std::shared_ptr<TestSyncStates> m_sync;
    std::unique_ptr<ShellManager> m_manager;
    std::unique_ptr<BusMember> m_mounts;
    std::unique_ptr<BusMember> m_scanner;
};

QTEST_GUILESS_MAIN(TestShellManager)
#include "tst_shellmanager.moc"
