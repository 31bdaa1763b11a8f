// The task manager proxy passes the Explorer's view-online and share
// commands on as signals and mirrors folder starts and stops on the bus.

#include "managerbus.h"

#include "taskmanagerproxy.h"

#include <QSignalSpy>
#include <QtTest>

// Each test drives a fresh proxy through fake peers on the bus and looks at what comes out: Qt
// signals for the Explorer's commands, task messages recorded by a peer for folder starts and
// stops. init() connects the peers before it starts the proxy, and cleanup() stops the proxy
// before the objects go. Results are compared right after send(), with no event loop in between,
// so the tests need the proxy to react within that call.
class TestTaskManagerProxy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void explorerCommands_data();
    void explorerCommands();
    void foldersStartedAndStopped();

private:
    std::unique_ptr<TaskManagerProxy> m_proxy;
    std::unique_ptr<BusPeer> m_shell;
    std::unique_ptr<BusPeer> m_mountpoints;
};

void TestTaskManagerProxy::init()
{
    m_proxy = std::make_unique<TaskManagerProxy>();
    m_shell = std::make_unique<BusPeer>(Message::ShellManager);
    m_mountpoints = std::make_unique<BusPeer>(Message::MountpointMessage);
    connectAll({m_proxy.get(), m_shell.get(), m_mountpoints.get()});
    m_proxy->start();
}

void TestTaskManagerProxy::cleanup()
{
    m_proxy->stop(true);
    m_proxy.reset();
    m_shell.reset();
    m_mountpoints.reset();
}

void TestTaskManagerProxy::explorerCommands_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("views");
    QTest::addColumn<int>("shares");
    QTest::newRow("view online") << 2 << 1 << 1 << 0;
    QTest::newRow("share") << 2 << 2 << 0 << 1;
    QTest::newRow("remove from backup") << 2 << 5 << 0 << 0;
    QTest::newRow("add to backup") << 2 << 6 << 0 << 0;
    QTest::newRow("exclude") << 2 << 8 << 0 << 0;
    QTest::newRow("include") << 2 << 9 << 0 << 0;
    // The same command 1 that opens the online view in the first row must raise nothing with kind
    // 0, so the proxy has to look at the kind as well as at the command.
    QTest::newRow("path query") << 0 << 1 << 0 << 0;
}

void TestTaskManagerProxy::explorerCommands()
{
    QFETCH(int, kind);
    QFETCH(int, command);
    QFETCH(int, views);
    QFETCH(int, shares);
    QSignalSpy view(m_proxy.get(), &TaskManagerProxy::RequestOpenViewOnline);
    QSignalSpy share(m_proxy.get(), &TaskManagerProxy::RequestShareFolder);
    const QString path = QStringLiteral("/home/alice/Docs/Reports");
    m_shell->send(new ShellmanagerMessage(path, kind, command));
    QCOMPARE(view.count(), views);
    QCOMPARE(share.count(), shares);
    // first() must not be called on an empty spy, so the path is read only in rows that expect the
    // signal.
    if (views)
        QCOMPARE(view.first().first().toString(), path);
    if (shares)
        QCOMPARE(share.first().first().toString(), path);
}

void TestTaskManagerProxy::foldersStartedAndStopped()
{
    Mountpoint a(QStringLiteral("A"), QStringLiteral("/a"), 0);
    // The ids 7 and 3 run against the order of the list, so the result also shows that folders are
    // passed on in list order and not sorted by id.
    a.id = 7;
    Mountpoint b(QStringLiteral("B"), QStringLiteral("/b"), 0);
    b.id = 3;
    m_mountpoints->send(new MountpointMessage(QList<Mountpoint>{a, b}));
    m_mountpoints->send(new MountpointMessage(QList<Mountpoint>{}));
    m_mountpoints->send(new MountpointMessage(MountpointMessage::Start, b, false));
    m_mountpoints->send(new MountpointMessage(MountpointMessage::Stop, a, false));
    m_mountpoints->send(new MountpointMessage(MountpointMessage::Scan, a, false));
    QList<QPair<int, int>> got;
    for (const Seen &s : m_mountpoints->seen(Message::Task))
        got << qMakePair(s.kind, s.mountpointId);
    // The list of two gives (3, 7) and (3, 3), the empty list gives nothing, the start of b gives
    // (3, 3) once more and the stop of a gives (2, 7). The scan leaves no entry.
    QCOMPARE(got, (QList<QPair<int, int>>{{3, 7}, {3, 3}, {3, 3}, {2, 7}}));
}

QTEST_GUILESS_MAIN(TestTaskManagerProxy)
#include "tst_taskmanagerproxy.moc"
