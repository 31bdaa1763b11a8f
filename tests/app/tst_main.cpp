/*
 * Runs the built client as a separate process and judges it by its exit, its output and the files
 * it leaves. startPrimary brings up a first instance and waits until its local socket takes a
 * connection; run_yelvo runs a further one to its end. Tests of the two together compare how the
 * second ends with what the first prints. initTestCase has to work out the socket path beforehand,
 * since startPrimary probes it, and cleanup ends the first instance after each test. Children and
 * process states are read from /proc, so the tests need Linux.
 */
#include "programentry.h"
#include "qtlocalpeer.h"
#include "runtimedirs.h"
#include "sessioninfo.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The client in a process group of its own, which the programs it starts
// (the setup helper of a client that is not set up) share: a SIGKILL of the
// group ends them with it, where one of the client alone would leave them
// running with nobody to end them.
class ClientProcess : public QProcess
{
public:
    ~ClientProcess() override { killAll(); }

    // The negative number addresses the whole group, whose id is the client's pid since
    // setupChildProcess ran. Without a running process processId() is 0, and kill(0) would hit the
    // test's own group, hence the check. The wait collects the ended client, so that state() reads
    // NotRunning afterwards.
    void killAll()
    {
        if (processId() > 0)
            ::kill(-pid_t(processId()), SIGKILL);
        waitForFinished(5000);
    }

protected:
    // Runs in the child between fork and exec, so the group exists before the client can start a
    // program of its own.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// The processes a process has started and not yet lost.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    // The kernel lists children under the thread that started them, so all threads have to be
    // read. A thread that ends during the walk fails to open and is passed over.
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + QStringLiteral("/children")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &id : file.readAll().split(' ')) {
            // The list ends in a space: "12 34 " splits into "12", "34" and an empty piece, which
            // must not become a child 0.
            if (!id.trimmed().isEmpty())
                children << id.trimmed().toLongLong();
        }
    }
    return children;
}

QByteArray programOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// Whether the process still runs (a process that has ended but was not yet
// collected by its new parent counts as ended).
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state follows the program name in parentheses, and the name may itself hold spaces and
    // parentheses, so the last one counts. In "42 (a) b) Z 1" it stands at 8 and the state at 10.
    const int end = line.lastIndexOf(')');
    return end > 0 && line.mid(end + 2, 1) != "Z";
}

// How one run ended. Check finished first: a client killed after the time limit fills in status
// and code too.
struct Outcome
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Outcome run_yelvo(const QStringList &arguments, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    ClientProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(YELVO_PATH), arguments);
    Outcome outcome;
    // This is false as well when the program could not be started; killAll then finds no process
    // id and sends nothing.
    outcome.finished = process.waitForFinished(20000);
    if (!outcome.finished)
        process.killAll();
    outcome.status = process.exitStatus();
    outcome.code = process.exitCode();
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

} // namespace

// m_primary is the instance that the runs of run_yelvo meet. QtTest calls cleanup after a failed
// check too, so no instance is carried over into the next test or data row.
class TestMain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void handOverToRunningInstance();
    void startsWhileRunning_data();
    void startsWhileRunning();
    void startsWithoutRunningInstance_data();
    void startsWithoutRunningInstance();
    void deadInstanceIsReplaced();
    void deletionConfirmationGoesToTheRunningInstance();
    void forcedCrashLeavesDump();
    void endingTheClientEndsItsHelper();
    void desktopScaling_data();
    void desktopScaling();

private:
    bool startPrimary();
    QByteArray primaryOutput();

    QString m_serverPath;
    std::unique_ptr<ClientProcess> m_primary;
    // Reading takes the output out of the process, so what was read is gathered here for later
    // checks.
    QByteArray m_primaryOutput;
};

void TestMain::initTestCase()
{
    QVERIFY(QFileInfo::exists(QStringLiteral(YELVO_PATH)));
    // The name must come out as the client forms it for itself, from its resolved path in lower
    // case and the session. Otherwise startPrimary would probe a socket nobody listens on.
    const QString id = QFileInfo(QStringLiteral(YELVO_PATH)).canonicalFilePath().toLower();
    m_serverPath = platform::private_runtime_dir() + QLatin1Char('/')
                   + QtLocalPeer::socketNameFor(id, platform::session_id());
}

void TestMain::cleanup()
{
    // Destroying the process kills its whole group. The output is emptied so that the next
    // instance is not credited with old messages.
    m_primary.reset();
    m_primaryOutput.clear();
}

bool TestMain::startPrimary()
{
    m_primary = std::make_unique<ClientProcess>();
    // With both streams in one, a message is found whichever of them the client writes it to.
    m_primary->setProcessChannelMode(QProcess::MergedChannels);
    m_primary->start(QStringLiteral(YELVO_PATH), QStringList());
    if (!m_primary->waitForStarted(10000))
        return false;
    // Ready once its socket takes connections (a socket file left by a dead
    // instance refuses them). A start under a sanitizer on a loaded machine
    // takes several seconds before it listens.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        QLocalSocket probe;
        probe.connectToServer(m_serverPath);
        if (probe.waitForConnected(100))
            return true;
        // A client that has ended will not listen any more, so the loop gives up without using the
        // full minute.
        if (m_primary->state() != QProcess::Running)
            return false;
        // qWait runs the event loop, through which QProcess learns that the client has ended. A
        // plain sleep could leave state() at Running.
        QTest::qWait(25);
    }
    return false;
}

// Returns everything since the start, not just the new part, so it can be polled. m_primary must
// be set.
QByteArray TestMain::primaryOutput()
{
    m_primaryOutput += m_primary->readAll();
    return m_primaryOutput;
}

void TestMain::handOverToRunningInstance()
{
    QVERIFY(startPrimary());
    const Outcome second = run_yelvo({});
    QVERIFY(second.finished);
    QCOMPARE(second.status, QProcess::NormalExit);
    QCOMPARE(second.code, 0);
    QVERIFY2(second.err.contains("Warning : Cannot launch already existing application. Asking to raise running "
                                 "application's window\n"),
             second.err.constData());
    // The first instance may print the message after the second has ended, so this is polled.
    QTRY_VERIFY_WITH_TIMEOUT(primaryOutput().contains("Message from other: Show yourself!"), 5000);
    QCOMPARE(primaryOutput().count("Message from other:"), 1);
    QCOMPARE(m_primary->state(), QProcess::Running);
}

void TestMain::startsWhileRunning_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("messageSent");
    // Exactly two arguments are refused with 35 while an instance runs. One or three count as an
    // ordinary second start, which ends with 0 and sends the message.
    QTest::newRow("two arguments") << QStringList{"a", "b"} << 35 << false;
    QTest::newRow("unattended set-up") << QStringList{"--autosetup", "e30="} << 35 << false;
    QTest::newRow("switch alone starts normally") << QStringList{"--autosetup"} << 0 << true;
    QTest::newRow("one other argument") << QStringList{"whatever"} << 0 << true;
    QTest::newRow("three arguments") << QStringList{"a", "b", "c"} << 0 << true;
}

void TestMain::startsWhileRunning()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(bool, messageSent);
    QVERIFY(startPrimary());
    const Outcome second = run_yelvo(arguments);
    QVERIFY(second.finished);
    QCOMPARE(second.status, QProcess::NormalExit);
    QCOMPARE(second.code, code);
    if (messageSent) {
        QTRY_VERIFY_WITH_TIMEOUT(primaryOutput().contains("Message from other: Show yourself!"), 5000);
    } else {
        QVERIFY(second.err.contains("an instance of the application is already running"));
        // A message sent by mistake could still be on its way, so its absence is judged only after
        // a pause.
        QTest::qWait(200);
        QVERIFY(!primaryOutput().contains("Message from other"));
    }
}

void TestMain::startsWithoutRunningInstance_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("marker");
    QTest::addColumn<int>("code");
    QTest::newRow("unattended set-up without user or token") << QStringList{"--autosetup", "e30="} << false << 8;
    QTest::newRow("marker ends the start") << QStringList{} << true << 0;
    // These are the arguments of the first row, which end with 8; the marker takes precedence and
    // makes it 0.
    QTest::newRow("marker ends unattended set-up") << QStringList{"--autosetup", "e30="} << true << 0;
}

void TestMain::startsWithoutRunningInstance()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, marker);
    QFETCH(int, code);
    const QString markerPath = autosetup_marker_path();
    QVERIFY(markerPath.startsWith(platform::private_temp_dir() + QLatin1Char('/')));
    if (marker) {
        QVERIFY(QDir().mkpath(QFileInfo(markerPath).path()));
        // An empty file is enough, and it is closed at the end of the block, before the client
        // starts.
        QFile file(markerPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const Outcome outcome = run_yelvo(arguments);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, QProcess::NormalExit);
    QCOMPARE(outcome.code, code);
    QVERIFY(!QFileInfo::exists(markerPath)); // a found marker is used up
}

// "--confirm-deletions sync" hands the confirmation to the running client
// and starts nothing; without one it says so and fails.
void TestMain::deletionConfirmationGoesToTheRunningInstance()
{
    // This run has to come before startPrimary, as it needs a system without a running client.
    const Outcome alone = run_yelvo({"--confirm-deletions", "sync"});
    QVERIFY(alone.finished);
    QCOMPARE(alone.code, 2);
    QVERIFY2(alone.err.contains("The client is not running"), alone.err.constData());

    QVERIFY(startPrimary());
    const Outcome second = run_yelvo({"--confirm-deletions", "sync"});
    QVERIFY(second.finished);
    QCOMPARE(second.status, QProcess::NormalExit);
    QCOMPARE(second.code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(primaryOutput().contains("Message from other: confirm-deletions sync"), 5000);
    // The confirmation must not also raise the window as an ordinary second start does.
    QVERIFY(!primaryOutput().contains("Show yourself!"));
    QCOMPARE(m_primary->state(), QProcess::Running);
}

void TestMain::deadInstanceIsReplaced()
{
    QVERIFY(startPrimary());
    m_primary->killAll(); // leaves its socket file behind
    QCOMPARE(m_primary->state(), QProcess::NotRunning);
    QVERIFY(QFileInfo::exists(m_serverPath));
    // Only what the second instance prints may count below.
    m_primaryOutput.clear();

    // Succeeds only if the new instance takes over the path of the leftover file, since the probe
    // connects to that same path.
    QVERIFY(startPrimary());
    const Outcome second = run_yelvo({});
    QCOMPARE(second.code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(primaryOutput().contains("Message from other: Show yourself!"), 5000);
}

void TestMain::forcedCrashLeavesDump()
{
    const QDir logFolder(application_data_folder() + QStringLiteral("/log"));
    // The dump is looked for where this process computes the folder, so the client has to arrive
    // at the same one from the same environment.
    QCOMPARE(log_folder(), logFolder.path());
    QVERIFY(application_data_folder().startsWith(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set in a copy of the environment, so that other runs do not crash.
    env.insert(QStringLiteral("YELVO_TEST_FORCE_CRASH"), QStringLiteral("1"));
    const Outcome outcome = run_yelvo({}, env);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, QProcess::CrashExit);
    QVERIFY(outcome.out.contains("Minidump created"));
    const QStringList dumps = logFolder.entryList({QStringLiteral("minidump_*.dmp")}, QDir::Files);
    // Exactly one also means that the folder held no dump before this run.
    QCOMPARE(dumps.size(), 1);
    QFile dump(logFolder.filePath(dumps.first()));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    QVERIFY(dump.readAll().startsWith("yelvo crash dump\nsignal: 11\n"));
}

// A client that is not set up starts its setup helper; however the client
// ends by itself, the helper ends with it.
void TestMain::endingTheClientEndsItsHelper()
{
    QVERIFY(startPrimary());
    qint64 helper = 0;
    // Polled below until the helper shows up among the client's direct children; its pid stays in
    // helper for the check after the client's end.
    const auto findHelper = [&] {
        for (qint64 child : childrenOf(m_primary->processId())) {
            if (programOf(child) == "setupassist")
                helper = child;
        }
        return helper != 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findHelper(), 20000);
    // terminate() signals the client alone, not the group as killAll does, so the end of the
    // helper is the client's own doing.
    m_primary->terminate();
    QVERIFY(m_primary->waitForFinished(20000));
    QCOMPARE(m_primary->exitStatus(), QProcess::NormalExit);
    // The helper is no child of the test and cannot be waited for, only looked up.
    QTRY_VERIFY_WITH_TIMEOUT(!running(helper), 5000);
}

void TestMain::desktopScaling_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("scaling");
    // A missing key means on, an empty value off. Text is compared with its case, so "true" turns
    // scaling on and "True" does not.
    QTest::newRow("missing") << QVariant() << true;
    QTest::newRow("true") << QVariant(QStringLiteral("true")) << true;
    QTest::newRow("stored as bool") << QVariant(true) << true;
    QTest::newRow("capital True") << QVariant(QStringLiteral("True")) << false;
    QTest::newRow("false") << QVariant(QStringLiteral("false")) << false;
    QTest::newRow("empty") << QVariant(QString()) << false;
}

void TestMain::desktopScaling()
{
    QFETCH(QVariant, value);
    QFETCH(bool, scaling);
    {
        // The block ends the writer before the value is read back.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Yelvo"),
                           QStringLiteral("YelvoWorld"));
        // An invalid value stands for a missing key, which has to be removed because an earlier
        // row may have stored one.
        if (value.isValid())
            settings.setValue(QStringLiteral("win/use_desktop_scaling"), value);
        else
            settings.remove(QStringLiteral("win/use_desktop_scaling"));
        settings.sync();
    }
    QCOMPARE(readDesktopScaling(), scaling);
}

// The test itself shows nothing, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestMain)
#include "tst_main.moc"
