// The file-manager link in the client's own wiring: the backup manager makes
// the shell manager among the real background managers, against the service
// emulator. A test extension on the link's socket receives the root lists,
// gets path states from the real scanner and from a sync engine through the
// link's interface (at once, or Working when it is late), and its menu
// commands reach the real mount-point manager and task proxy.
#include "../lib/yupl/emulatorwiring.h"

#include "abstractmanager.h"
#include "applicationstate.h"
#include "backupmanager.h"
#include "backupsetup.h"
#include "emulator.h"
#include "filefixtures.h"
#include "scanmanagerworker.h"
#include "servicethread.h"
#include "syncpathstates.h"
#include "testextension.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

#include <atomic>

using shellext::net::BackupQuery;
using shellext::net::ErrorState;
using shellext::net::Excluded;
using shellext::net::PathState;
using shellext::net::QueryType;
using shellext::net::RootEntry;
using shellext::net::RootList;
using shellext::net::SyncQuery;
using shellext::net::Updated;
using shellext::net::Working;
using testsupport::TestExtension;

namespace {

yemu::Emulator *g_emulator = nullptr;

bool storedWith(const QString &servicePath, const QByteArray &bytes)
{
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    bool yes = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto n = store.node(servicePath);
        yes = n && !n->deleted && n->current() && n->current()->md5 == md5;
    });
    return yes;
}

// The sync engine as the link sees it: answers at once, or never (the link
// must then answer Working on its own).
class SyncEngineStandIn : public SyncPathStates
{
public:
    std::atomic<bool> answer{true};
    void query_path_state(const QString &path, Answer reply) override
    {
        if (answer)
            reply(path.endsWith(QLatin1String(".err")) ? ErrorState : Updated);
    }
};

QStringList roots(const RootList &list)
{
    QStringList out;
    for (const RootEntry &e : list.roots)
        out << QStringLiteral("%1 %2").arg(int(e.type)).arg(e.path);
    return out;
}

} // namespace

class TestShellLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void extensionSeesTheClient();

private:
    QString home(const QString &rel) const { return m_dir.filePath(QStringLiteral("home/") + rel); }
    QString write(const QString &rel, const QByteArray &bytes)
    {
        const QString path = home(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        testsupport::writeFile(path, bytes);
        return path;
    }
    Error run(std::function<void(backupwrapper::Done)> op)
    {
        bool done = false;
        Error result(-1, QStringLiteral("no answer"));
        op([&](Error e) {
            result = e;
            done = true;
        });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 30000); }();
        return result;
    }
    bool hasRoot(TestExtension &ext, const QString &root) const
    {
        return !ext.rootLists.isEmpty() && roots(ext.rootLists.last()).contains(root);
    }
    // Asks until the answer is the state (the scanner answers Working while it works).
    bool answersAs(TestExtension &ext, const QString &path, QueryType type, PathState state)
    {
        for (int i = 0; i < 60; ++i) {
            const int before = ext.answersFor(path).size();
            ext.query(path, type);
            QElapsedTimer t;
            t.start();
            while (ext.answersFor(path).size() == before && t.elapsed() < 5000)
                QTest::qWait(5);
            if (ext.answersFor(path).value(before).state == state)
                return true;
            QTest::qWait(250);
        }
        return false;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::unique_ptr<ServiceThread> m_thread;
    BackupManager *m_manager = nullptr;
    std::unique_ptr<backupwrapper> m_facade;
    std::shared_ptr<SyncEngineStandIn> m_sync = std::make_shared<SyncEngineStandIn>();
};

void TestShellLink::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_state = std::make_unique<Yelvo::ApplicationState>();
    YWSettings::instance()->setUname(QStringLiteral("alice"));
    YWSettings::instance()->setDevName(QStringLiteral("PC"));
    QVERIFY(QDir().mkpath(YWSettings::instance()->appDir() + QStringLiteral("/db")));
    g_emulator->withStore([](yemu::Store &store) {
        yemu::Node n;
        store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("LINUX"),
                           QStringLiteral("cid-1"), QStringLiteral("PC"), &n);
    });
    write(QStringLiteral("Docs/a.txt"), "alpha");
    write(QStringLiteral("Docs/sub/b.txt"), "bravo");
    BackupSetup setup(QStringLiteral("PC"), YWSettings::instance()->appDir() + QStringLiteral("/db"));
    QSignalSpy completed(&setup, &BackupSetup::completed);
    setup.start({{QStringLiteral("Docs"), home(QStringLiteral("Docs"))}});
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 15000);
    QCOMPARE(completed.at(0).at(0).value<Error>().code(), 0);

    m_thread = std::make_unique<ServiceThread>(QStringLiteral("backup-test"));
    m_thread->start();
    m_manager = new BackupManager(nullptr, nullptr, nullptr, nullptr, nullptr);
    m_manager->setSyncPathStates(m_sync);
    m_manager->moveToThread(m_thread.get());
    QMetaObject::invokeMethod(m_manager, "prepare", Qt::QueuedConnection);
    m_facade = std::make_unique<backupwrapper>(m_manager);
}

void TestShellLink::cleanupTestCase()
{
    if (m_facade && m_facade->is_running())
        run([this](auto d) { m_facade->stop(d); });
    m_facade.reset();
    if (m_manager)
        m_manager->deleteLater();
    if (m_thread) {
        m_thread->quit();
        m_thread->wait(30000);
    }
}

void TestShellLink::extensionSeesTheClient()
{
    const QString docs = home(QStringLiteral("Docs"));
    const QString sync = home(QStringLiteral("Yelvocloud"));
    QVERIFY(QDir().mkpath(sync));
    // The extension listens in the private runtime folder before the client starts.
    TestExtension ext(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    QVERIFY(ext.isListening());
    QStringList viewed;
    connect(m_manager, &BackupManager::RequestOpenViewOnline, this, [&](QString path) { viewed << path; },
            Qt::QueuedConnection);

    QCOMPARE(run([this](auto d) { m_facade->start(d); }).code(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ext.isConnected(), 10000);
    // The backed-up folder is announced once the managers have settled.
    QTRY_VERIFY_WITH_TIMEOUT(hasRoot(ext, QStringLiteral("1 ") + docs), 20000);
    QCOMPARE(ext.rootLists.last().username, QStringLiteral("alice"));

    // The real scanner answers for backed-up files once they are up.
    QTRY_VERIFY_WITH_TIMEOUT(storedWith(QStringLiteral("/alice/PC/Docs/a.txt"), "alpha"), 60000);
    QVERIFY(answersAs(ext, docs + QStringLiteral("/a.txt"), BackupQuery, Updated));
    QVERIFY(answersAs(ext, docs + QStringLiteral("/sub"), BackupQuery, Updated));
    // Once the scanner has the rows, the link reads them itself: the
    // scanner's thread is not asked.
    auto *scanner = qobject_cast<ScanManagerWorker *>(m_manager->manager(Message::ScanManager)->worker());
    QVERIFY(scanner);
    std::atomic<int> scannerAnswers{0};
    const QMetaObject::Connection counting = connect(
        scanner, &ScanManagerWorker::pathQueried, this, [&scannerAnswers] { ++scannerAnswers; }, Qt::DirectConnection);
    for (const QString &rel : {QStringLiteral("/a.txt"), QStringLiteral("/sub")}) {
        const int before = ext.answersFor(docs + rel).size();
        QVERIFY(ext.query(docs + rel, BackupQuery));
        QTRY_COMPARE_WITH_TIMEOUT(ext.answersFor(docs + rel).size(), before + 1, 5000);
        QCOMPARE(ext.answersFor(docs + rel)[before].state, Updated);
    }
    disconnect(counting);
    QCOMPARE(scannerAnswers.load(), 0);

    // The sync folder: announced at once, answered by the engine in time, or
    // Working after 200 ms when the engine does not answer.
    m_facade->set_sync_root(sync);
    QTRY_VERIFY_WITH_TIMEOUT(hasRoot(ext, QStringLiteral("3 ") + sync), 5000);
    QVERIFY(ext.query(sync + QStringLiteral("/x.err"), SyncQuery));
    QTRY_COMPARE_WITH_TIMEOUT(ext.answersFor(sync + QStringLiteral("/x.err")).size(), 1, 5000);
    QCOMPARE(ext.answersFor(sync + QStringLiteral("/x.err"))[0].state, ErrorState);
    m_sync->answer = false;
    QVERIFY(ext.query(sync + QStringLiteral("/late.txt"), SyncQuery));
    QTRY_COMPARE_WITH_TIMEOUT(ext.answersFor(sync + QStringLiteral("/late.txt")).size(), 1, 5000);
    const TestExtension::Answer late = ext.answersFor(sync + QStringLiteral("/late.txt"))[0];
    QCOMPARE(late.state, Working);
    // 200 ms and one 25 ms tick; the upper bound leaves room for a loaded machine.
    QVERIFY2(late.afterMs >= 200 && late.afterMs < 1000, qPrintable(QString::number(late.afterMs)));
    qInfo("Working after %lld ms", late.afterMs);

    // Menu commands: an exclude reaches the mount-point manager, comes back
    // as a root and as the path's state; a view reaches the task proxy with
    // the path on the service.
    QVERIFY(ext.command(QStringLiteral("exclude"), docs + QStringLiteral("/sub")));
    QTRY_VERIFY_WITH_TIMEOUT(hasRoot(ext, QStringLiteral("2 ") + docs + QStringLiteral("/sub")), 10000);
    QVERIFY(answersAs(ext, docs + QStringLiteral("/sub"), BackupQuery, Excluded));
    QVERIFY(ext.command(QStringLiteral("view"), docs + QStringLiteral("/a.txt")));
    QTRY_COMPARE_WITH_TIMEOUT(viewed, QStringList{QStringLiteral("/alice/Docs/a.txt")}, 5000);
    // A command for a path outside every folder changes nothing.
    QVERIFY(ext.command(QStringLiteral("exclude"), home(QStringLiteral("elsewhere"))));
    QVERIFY(ext.command(QStringLiteral("view"), home(QStringLiteral("elsewhere/a.txt"))));
    QTest::qWait(300);
    QCOMPARE(viewed.size(), 1);

    // A new backed-up folder from the menu becomes a root.
    write(QStringLiteral("Other/o.txt"), "oscar");
    QVERIFY(ext.command(QStringLiteral("addtobackup"), home(QStringLiteral("Other"))));
    QTRY_VERIFY_WITH_TIMEOUT(hasRoot(ext, QStringLiteral("1 ") + home(QStringLiteral("Other"))), 20000);

    QCOMPARE(run([this](auto d) { m_facade->stop(d); }).code(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ext.isConnected(), 10000);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG"))
        log4cxx::BasicConfigurator::configure();
    return runWiredToEmulator(g_emulator, [&] {
        TestShellLink test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_shelllink.moc"
