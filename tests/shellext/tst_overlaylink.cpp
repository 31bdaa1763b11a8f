// The extension's core in a file manager, with the real client on the other
// end: the real `yelvo` against the real `yelvo-emulator`, a backed-up folder
// and the sync folder, and copies of a small host program that links the
// core as a file manager's adapter does. The client connects and sends its
// folders; the file manager's questions get the client's answers, or end
// within the bound when the client does not answer (the late answer then
// redraws the item); a command shows Working for a moment; the link survives
// the client's death and a second file manager; nobody else gets in.

#include "clientfixture.h"
#include "filefixtures.h"
#include "linehost.h"
#include "extlog.h"
#include "ventilator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

namespace {

const QString kUser = QStringLiteral("alice");
// The hosts' bound on a question: longer than the product's, so that a
// loaded machine still sees a question waiting before the bound ends it.
constexpr int kQuestionWaitMs = 2500;

bool writeTree(const QString &path, const QByteArray &bytes)
{
    return QDir().mkpath(QFileInfo(path).path()) && testsupport::writeFile(path, bytes);
}

// A running copy of the host program, driven line by line.
class Host : public testsupport::LineHost
{
public:
    bool start(const QString &program, const QProcessEnvironment &env)
    {
        return LineHost::start(program, QStringList(), env) && !take(QStringLiteral("ready"), 10000).isEmpty();
    }
    // One figure of the core's state.
    int state(const QString &key)
    {
        send(QStringLiteral("state"));
        const QString line = take(QStringLiteral("state "));
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\\b%1=(\\d+)").arg(key)).match(line);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    bool waitState(const QString &key, int value, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (state(key) == value)
                return true;
            m_process.waitForReadyRead(100);
        }
        return false;
    }
    // "<UWEX> <ms>" of one blocking question of the four overlays.
    QString ask(const QString &path)
    {
        send(QStringLiteral("ask ") + path);
        const QString line = take(QStringLiteral("answer ") + path + QLatin1Char(' '));
        return line.mid(QStringLiteral("answer ").size() + path.size() + 1);
    }
    QString route(const QString &path)
    {
        send(QStringLiteral("route ") + path);
        return take(QStringLiteral("route ") + path + QLatin1Char(' ')).section(QLatin1Char(' '), -1);
    }
};

} // namespace

class TestOverlayLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void anotherProgramStartsNothing();
    void runtimeFolderOpenToOthersIsRefused();
    void clientConnectsAndFillsTheMap();
    void backedUpFilesGetTheClientsAnswers();
    void syncFolderIsAskedAsSync();
    void commandShowsWorkingMeanwhile();
    void stoppedClientBoundsTheWait();
    void killedClientEndsWaitingQuestions();
    void secondFileManagerTakesOver();
    void othersAreRefused();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString documents() const { return home() + QStringLiteral("/Documents"); }
    QString syncFolder() const { return home() + QStringLiteral("/Yelvocloud"); }
    QString socketName() const { return m_root.path() + QStringLiteral("/runtime/yshxt-0956579513.p"); }
    QString logFile() const { return m_root.path() + QStringLiteral("/state/Yelvo/overlayshim.log"); }
    QByteArray log() const;
    QProcessEnvironment hostEnvironment(bool debug = false) const;
    QString copyHost(const QString &name);
    void startClient();
    void stopProcess(QProcess &p);
    // Asks until the answer's flags are these, or the time is up.
    bool answersAs(Host &host, const QString &path, const QString &flags, int timeoutMs);
    QString clientTail() const;

    QTemporaryDir m_root;
    QProcess m_emulator;
    QProcess m_client;
    Host m_host;
    Host m_second;
};

void TestOverlayLink::initTestCase()
{
    QVERIFY(m_root.isValid());
    QString settings, token;
    QString why = testsupport::startEmulatorProgram(m_emulator, QStringLiteral(YELVO_EMULATOR_PATH),
                                                    m_root.path() + QStringLiteral("/emulator"), kUser,
                                                    QStringLiteral("alice-password"), &settings, &token);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY2(testsupport::makeClientTree(m_root.path(), settings, &why), qPrintable(why));
    QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/state")));
    for (const char *file : {"Report.txt", "Notes/plan.txt", "Archive/old.txt", "Archive/older.txt"}) {
        QVERIFY(writeTree(documents() + QLatin1Char('/') + QLatin1String(file),
                                       testsupport::noise(1000, 7)));
    }
    why = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), m_root.path(), kUser, token,
                                    QStringLiteral("Workstation"), {QStringLiteral("documents")});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(QFileInfo(syncFolder()).isDir());
}

void TestOverlayLink::cleanupTestCase()
{
    m_host.kill();
    m_second.kill();
    for (QProcess *p : {&m_client, &m_emulator}) {
        if (p->state() != QProcess::NotRunning)
            ::kill(pid_t(p->processId()), SIGCONT);
        stopProcess(*p);
    }
}

// A test that failed while the client was stopped leaves it running for
// the next one.
void TestOverlayLink::cleanup()
{
    if (m_client.state() == QProcess::Running)
        ::kill(pid_t(m_client.processId()), SIGCONT);
}

void TestOverlayLink::stopProcess(QProcess &p)
{
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(10000);
    }
}

QProcessEnvironment TestOverlayLink::hostEnvironment(bool debug) const
{
    QProcessEnvironment env = testsupport::isolatedEnvironment(m_root.path());
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_root.path() + QStringLiteral("/state"));
    env.remove(QStringLiteral("YELVO_OVERLAY_SOCKET_DIR"));
    env.insert(QStringLiteral("YELVO_OVERLAY_WAIT_MS"), QString::number(kQuestionWaitMs));
    if (debug)
        env.insert(QStringLiteral("YELVO_OVERLAY_DEBUG"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("YELVO_OVERLAY_DEBUG"));
    return env;
}

QString TestOverlayLink::copyHost(const QString &name)
{
    const QString path = m_root.path() + QStringLiteral("/bin/") + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(OVERLAY_HOST_PATH), path))
        return QString();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QByteArray TestOverlayLink::log() const
{
    QFile f(logFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString TestOverlayLink::clientTail() const
{
    QFile f(m_root.path() + QStringLiteral("/client.out"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(3000)) : QString();
}

void TestOverlayLink::startClient()
{
    m_client.setProcessEnvironment(testsupport::isolatedEnvironment(m_root.path()));
    m_client.setStandardOutputFile(m_root.path() + QStringLiteral("/client.out"), QIODevice::Append);
    m_client.setStandardErrorFile(m_root.path() + QStringLiteral("/client.out"), QIODevice::Append);
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(m_client.waitForStarted(10000));
}

bool TestOverlayLink::answersAs(Host &host, const QString &path, const QString &flags, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && m_client.state() == QProcess::Running) {
        if (host.ask(path).startsWith(flags + QLatin1Char(' ')))
            return true;
        host.process().waitForReadyRead(200);
    }
    return false;
}

void TestOverlayLink::anotherProgramStartsNothing()
{
    const QString other = copyHost(QStringLiteral("filebrowser"));
    QVERIFY(!other.isEmpty());
    QProcess p;
    p.setProcessEnvironment(hostEnvironment());
    p.start(other, QStringList());
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 3);
    QCOMPARE(p.readAllStandardOutput().trimmed(), QByteArray("refused"));
    // No socket, no log.
    QVERIFY(!QFile::exists(socketName()));
    QVERIFY(!QFile::exists(logFile()));
}

void TestOverlayLink::runtimeFolderOpenToOthersIsRefused()
{
    const QString open = m_root.path() + QStringLiteral("/open-runtime");
    QVERIFY(QDir().mkpath(open));
    QVERIFY(QFile::setPermissions(open, QFileDevice::Permissions(0x7755)));
    QProcessEnvironment env = hostEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), open);
    Host host;
    QVERIFY(host.start(copyHost(QStringLiteral("nautilus")), env));
    QVERIFY(host.waitState(QStringLiteral("listening"), 0, 1000));
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("is open to other users"), 5000);
    QVERIFY(QDir(open).isEmpty());
    host.kill();
}

void TestOverlayLink::clientConnectsAndFillsTheMap()
{
    const QString host = copyHost(QStringLiteral("nautilus"));
    QVERIFY(m_host.start(host, hostEnvironment()));
    QVERIFY(m_host.waitState(QStringLiteral("listening"), 1, 10000));
    // Only the user may use the socket.
    QCOMPARE(int(QFileInfo(socketName()).permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)), 0);
    startClient();
    QVERIFY2(m_host.waitState(QStringLiteral("connected"), 1, 30000), qPrintable(clientTail()));
    // The backed-up folder, the sync folder (and what the client excludes by itself).
    QElapsedTimer timer;
    timer.start();
    while (m_host.state(QStringLiteral("roots")) < 2 && timer.elapsed() < 15000)
        m_host.process().waitForReadyRead(100);
    QCOMPARE(m_host.route(documents() + QStringLiteral("/Report.txt")), QStringLiteral("backup"));
    QCOMPARE(m_host.route(documents()), QStringLiteral("backup"));
    QCOMPARE(m_host.route(syncFolder() + QStringLiteral("/x.txt")), QStringLiteral("sync"));
    QCOMPARE(m_host.route(home() + QStringLiteral("/Music/x.mp3")), QStringLiteral("none"));
    QCOMPARE(m_host.route(home() + QStringLiteral("/documents/Report.txt")), QStringLiteral("none"));
    QCOMPARE(m_host.route(documents() + QStringLiteral("/desktop.ini")), QStringLiteral("none"));
    QCOMPARE(m_host.route(m_root.path() + QStringLiteral("/config/Yelvo/settings.conf")), QStringLiteral("none"));
}

void TestOverlayLink::backedUpFilesGetTheClientsAnswers()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    const QString report = documents() + QStringLiteral("/Report.txt");
    // Updated once the backup has taken it.
    QVERIFY2(answersAs(m_host, report, QStringLiteral("1000"), 60000), qPrintable(clientTail()));
    // Asked without waiting, the answer comes to the asking thread: Working
    // while the backup still takes the file in the folder in (Report.txt may
    // go first), then Updated.
    const QString notes = documents() + QStringLiteral("/Notes");
    QString async;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        m_host.send(QStringLiteral("askasync ") + notes);
        async = m_host.take(QStringLiteral("async ") + notes + QLatin1Char(' '));
        const QString state = async.section(QLatin1Char(' '), -2, -2);
        QVERIFY2(state == QLatin1String("1") || state == QLatin1String("2"), qPrintable(async));
        if (state == QLatin1String("1") || waited.elapsed() > 60000)
            break;
        QTest::qWait(200);
    }
    QVERIFY2(async.section(QLatin1Char(' '), -2, -2) == QLatin1String("1"), qPrintable(async + QLatin1Char('\n') + clientTail()));
    // One query for the four overlays: the others take the answer of the moment.
    const QString plan = documents() + QStringLiteral("/Notes/plan.txt");
    const int sent = m_host.state(QStringLiteral("sent"));
    const int hits = m_host.state(QStringLiteral("hits"));
    QVERIFY(m_host.ask(plan).startsWith(QStringLiteral("1000 ")));
    QCOMPARE(m_host.state(QStringLiteral("sent")), sent + 1);
    QCOMPARE(m_host.state(QStringLiteral("hits")), hits + 3);
    // Outside every folder and in system folders nothing is asked.
    for (const QString &path : {QStringLiteral("/etc/hosts"), home() + QStringLiteral("/Music/x.mp3"),
                                m_root.path() + QStringLiteral("/config/Yelvo/settings.conf")})
        QVERIFY(m_host.ask(path).startsWith(QStringLiteral("0000 ")));
    QCOMPARE(m_host.state(QStringLiteral("sent")), sent + 1);

    // A file that cannot go up yet (the service does not answer) shows
    // Working meanwhile, and Updated once it is up.
    const QString big = documents() + QStringLiteral("/big.bin");
    QVERIFY(testsupport::stopAndWait(m_emulator.processId()));
    QVERIFY(writeTree(big, testsupport::noise(4 * 1024 * 1024, 9)));
    QVERIFY2(answersAs(m_host, big, QStringLiteral("0100"), 30000), qPrintable(clientTail()));
    QCOMPARE(::kill(pid_t(m_emulator.processId()), SIGCONT), 0);
    QVERIFY2(answersAs(m_host, big, QStringLiteral("1000"), 90000), qPrintable(clientTail()));
}

void TestOverlayLink::syncFolderIsAskedAsSync()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    const QString path = syncFolder() + QStringLiteral("/Local notes/plan.txt");
    QVERIFY(writeTree(path, testsupport::noise(20000, 11)));
    QCOMPARE(m_host.route(path), QStringLiteral("sync"));
    // The sync engine's answer: Updated once the file is up.
    QVERIFY2(answersAs(m_host, path, QStringLiteral("1000"), 60000), qPrintable(clientTail()));
}

void TestOverlayLink::commandShowsWorkingMeanwhile()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    const QString archive = documents() + QStringLiteral("/Archive");
    QVERIFY(answersAs(m_host, archive, QStringLiteral("1000"), 30000));
    const int sent = m_host.state(QStringLiteral("sent"));
    m_host.send(QStringLiteral("command exclude ") + archive);
    // Working for the command's short window (once the command has reached
    // the link; an answer of the moment before it may still come first),
    // without asking the client.
    QElapsedTimer window;
    window.start();
    QString working;
    while (!working.startsWith(QStringLiteral("0100 ")) && window.elapsed() < shellext::TaskWindowMs - 200)
        working = m_host.ask(archive);
    QVERIFY2(working.startsWith(QStringLiteral("0100 ")), qPrintable(working));
    QCOMPARE(m_host.state(QStringLiteral("sent")), sent);
    // The client excluded it: its root list says so, what lies inside is
    // no longer asked about, and the folder itself shows Excluded.
    QElapsedTimer timer;
    timer.start();
    while (m_host.route(archive + QStringLiteral("/old.txt")) != QLatin1String("none") && timer.elapsed() < 20000)
        m_host.process().waitForReadyRead(200);
    QCOMPARE(m_host.route(archive + QStringLiteral("/old.txt")), QStringLiteral("none"));
    QCOMPARE(m_host.route(archive), QStringLiteral("backup"));
    QVERIFY2(answersAs(m_host, archive, QStringLiteral("0001"), 20000), qPrintable(clientTail()));
}

void TestOverlayLink::stoppedClientBoundsTheWait()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    const QString report = documents() + QStringLiteral("/Report.txt");
    const QString plan = documents() + QStringLiteral("/Notes/plan.txt");
    const int overdue = m_host.state(QStringLiteral("overdue"));
    QVERIFY(testsupport::stopAndWait(m_client.processId()));
    // Blocking: no state, within the bound.
    const QString answer = m_host.ask(report);
    QVERIFY2(answer.startsWith(QStringLiteral("0000 ")), qPrintable(answer));
    const int ms = answer.section(QLatin1Char(' '), 1).toInt();
    QVERIFY2(ms >= kQuestionWaitMs - 20 && ms < kQuestionWaitMs + 2000, qPrintable(answer));
    // Without waiting: the answer callback comes with no state within the bound.
    m_host.send(QStringLiteral("askasync ") + plan);
    const QString async = m_host.take(QStringLiteral("async ") + plan + QLatin1Char(' '), 5000);
    QVERIFY2(async.section(QLatin1Char(' '), -2, -2) == QLatin1String("0"), qPrintable(async));
    QVERIFY2(async.section(QLatin1Char(' '), -1).toInt() < kQuestionWaitMs + 2000, qPrintable(async));
    QCOMPARE(m_host.state(QStringLiteral("overdue")), overdue + 2);
    // The client goes on: its late answers redraw both items.
    QCOMPARE(::kill(pid_t(m_client.processId()), SIGCONT), 0);
    QVERIFY(!m_host.take(QStringLiteral("redraw ") + report, 10000).isEmpty());
    QVERIFY(!m_host.take(QStringLiteral("redraw ") + plan, 10000).isEmpty());
    QVERIFY(answersAs(m_host, report, QStringLiteral("1000"), 10000));
}

void TestOverlayLink::killedClientEndsWaitingQuestions()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    const QString report = documents() + QStringLiteral("/Report.txt");
    const QString big = documents() + QStringLiteral("/big.bin");
    const int overdue = m_host.state(QStringLiteral("overdue"));
    QVERIFY(testsupport::stopAndWait(m_client.processId()));
    m_host.send(QStringLiteral("ask ") + big);
    QVERIFY(m_host.waitState(QStringLiteral("pending"), 1, 2000));
    m_client.kill();
    QVERIFY(m_client.waitForFinished(10000));
    const QString answer = m_host.take(QStringLiteral("answer ") + big, 5000);
    QVERIFY2(answer.endsWith(QStringLiteral(" 0000 ") + answer.section(QLatin1Char(' '), -1)), qPrintable(answer));
    // Ended by the client's going, not by the bound.
    QCOMPARE(m_host.state(QStringLiteral("overdue")), overdue);
    QCOMPARE(m_host.state(QStringLiteral("connected")), 0);
    QCOMPARE(m_host.state(QStringLiteral("roots")), 0);
    QVERIFY(m_host.ask(report).startsWith(QStringLiteral("0000 ")));

    // Started again, the client connects within its retry time and answers again.
    startClient();
    QVERIFY2(m_host.waitState(QStringLiteral("connected"), 1, 30000), qPrintable(clientTail()));
    QVERIFY2(answersAs(m_host, report, QStringLiteral("1000"), 30000), qPrintable(clientTail()));
}

void TestOverlayLink::secondFileManagerTakesOver()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    // Without debug logging the log names no path of the user.
    const QByteArray before = log();
    QVERIFY(!before.isEmpty());
    QVERIFY2(!before.contains(home().toUtf8()), before.right(2000).constData());

    // A second file manager of the user: the name is in use; it waits.
    QVERIFY(m_second.start(copyHost(QStringLiteral("nautilus")), hostEnvironment(true)));
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("Another file manager serves the client"), 5000);
    QCOMPARE(m_second.state(QStringLiteral("listening")), 0);
    QCOMPARE(m_second.state(QStringLiteral("connected")), 0);

    // The first ends (its socket stays behind, as after any end of a file
    // manager): the second takes the name over and the client comes to it.
    m_host.kill();
    QVERIFY(m_second.waitState(QStringLiteral("listening"), 1, 8000));
    QVERIFY2(m_second.waitState(QStringLiteral("connected"), 1, 15000), qPrintable(clientTail()));
    const QString report = documents() + QStringLiteral("/Report.txt");
    QVERIFY2(answersAs(m_second, report, QStringLiteral("1000"), 20000), qPrintable(clientTail()));
    // With debug logging, paths appear.
    QVERIFY(log().contains(report.toUtf8()));
    QVERIFY(QFileInfo(logFile()).size() <= shellext::LogCapBytes);

    // A file manager killed outright leaves its socket: the next takes it at once.
    m_second.kill();
    QVERIFY(QFile::exists(socketName()));
    QVERIFY(m_host.start(copyHost(QStringLiteral("nautilus")), hostEnvironment()));
    QVERIFY(m_host.waitState(QStringLiteral("listening"), 1, 2000));
    QVERIFY2(m_host.waitState(QStringLiteral("connected"), 1, 15000), qPrintable(clientTail()));
}

void TestOverlayLink::othersAreRefused()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    QVERIFY(m_host.waitState(QStringLiteral("connected"), 1, 15000));
    const int refused = m_host.state(QStringLiteral("refused"));
    // A second client of the same user while one is served.
    QProcess same;
    same.start(QStringLiteral(OVERLAY_HOST_PATH), {QStringLiteral("--client"), socketName()});
    QVERIFY(same.waitForFinished(10000));
    QCOMPARE(same.readAllStandardOutput().trimmed(), QByteArray("closed"));
    QCOMPARE(m_host.state(QStringLiteral("refused")), refused + 1);
    QCOMPARE(m_host.state(QStringLiteral("connected")), 1);

    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to connect as another user");
    // Another user, allowed through the folder's permissions, is refused by the
    // link itself. The real client is then stopped, so that the refusal is
    // not the one-client rule's.
    QCOMPARE(::kill(pid_t(m_client.processId()), SIGKILL), 0);
    QVERIFY(m_client.waitForFinished(10000));
    QVERIFY(m_host.waitState(QStringLiteral("connected"), 0, 5000));
    QProcess other;
    other.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                 QStringLiteral("--inh-caps=+dac_override"), QStringLiteral("--ambient-caps=+dac_override"),
                 QStringLiteral(OVERLAY_HOST_PATH), QStringLiteral("--client"), socketName()});
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray("closed"));
    QCOMPARE(m_host.state(QStringLiteral("refused")), refused + 2);
    QCOMPARE(m_host.state(QStringLiteral("connected")), 0);
    // The same connection as the user is served: a ping gets its pong.
    QProcess mine;
    mine.start(QStringLiteral(OVERLAY_HOST_PATH), {QStringLiteral("--client"), socketName()});
    QVERIFY(mine.waitForFinished(10000));
    QCOMPARE(mine.readAllStandardOutput().trimmed(), QByteArray("pong"));
}

QTEST_GUILESS_MAIN(TestOverlayLink)
#include "tst_overlaylink.moc"
