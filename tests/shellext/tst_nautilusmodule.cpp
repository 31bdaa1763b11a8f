// The extension module as Nautilus loads it: a host that is not Nautilus
// gets no type; in Nautilus the module's provider answers from Nautilus's
// GLib loop with the real client's states as emblems and gives the context
// menu, whose entry reaches the client. The install script places and
// removes the module and icons (in a mount namespace of its own).

#include "clientfixture.h"
#include "filefixtures.h"
#include "linehost.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <unistd.h>

namespace {

const QString kUser = QStringLiteral("alice");

// Creates the parent folders first, since writing a file does not create them. False means that
// either step failed.
bool writeTree(const QString &path, const QByteArray &bytes)
{
    return QDir().mkpath(QFileInfo(path).path()) && testsupport::writeFile(path, bytes);
}

// The Nautilus-like host, driven line by line.
class Host : public testsupport::LineHost
{
public:
    // The host's single argument is the module it has to load.
    bool start(const QString &program, const QProcessEnvironment &env)
    {
        return LineHost::start(program, {QStringLiteral(OVERLAYSHIM_PATH)}, env);
    }
    // Asks for one file's emblem and waits for its answer. The space after the path keeps a longer
    // path with the same beginning from matching, and the last field is the result: "info /h/Music
    // -" gives "-", meaning no emblem.
    QString info(const QString &path)
    {
        send(QStringLiteral("info ") + path);
        return take(QStringLiteral("info ") + path + QLatin1Char(' ')).section(QLatin1Char(' '), -1);
    }
    // The folder flag travels as 1 or 0. The reply is one line, either "menu none" or
    // "menu|name=label|name=label".
    QString menu(const QString &path, bool dir)
    {
        send(QStringLiteral("menu %1 %2").arg(path).arg(dir ? 1 : 0));
        return take(QStringLiteral("menu"));
    }
};

} // namespace

class TestNautilusModule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void anotherHostRegistersNothing();
    void emblemsFromTheClient();
    void menuCommandReachesTheClient();
    void installAndRemove();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString documents() const { return home() + QStringLiteral("/Documents"); }
    QString syncFolder() const { return home() + QStringLiteral("/Yelvocloud"); }
    QProcessEnvironment hostEnvironment() const
    {
        // XDG_STATE_HOME puts the module's log under the test's own root instead of the user's
        // state folder.
        QProcessEnvironment env = testsupport::isolatedEnvironment(m_root.path());
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_root.path() + QStringLiteral("/state"));
        env.remove(QStringLiteral("YELVO_OVERLAY_SOCKET_DIR"));
        return env;
    }
    // Polls until done() holds. The predicates used here talk to the host themselves, so one round
    // can outlast the timeout, which is checked only between rounds. Waiting for the host's output
    // serves as the pause, at most 200 ms.
    bool waitFor(const std::function<bool()> &done, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (done())
                return true;
            m_host.process().waitForReadyRead(200);
        }
        return false;
    }

    // Declared first and so destroyed last: the folder stays until the process objects that work
    // in it are gone.
    QTemporaryDir m_root;
    QProcess m_emulator;
    QProcess m_client;
    Host m_host;
};

void TestNautilusModule::initTestCase()
{
#ifdef NO_NAUTILUS_MODULE
    // A skip here skips every test of the class.
    QSKIP("built without Nautilus's extension headers: no module");
#else
    QVERIFY(m_root.isValid());
    // The emulator fills both: settings goes into the client's tree, and token signs the automatic
    // setup in. That fixes the order of the next steps.
    QString settings, token;
    QString why = testsupport::startEmulatorProgram(m_emulator, QStringLiteral(YELVO_EMULATOR_PATH),
                                                    m_root.path() + QStringLiteral("/emulator"), kUser,
                                                    QStringLiteral("alice-password"), &settings, &token);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY2(testsupport::makeClientTree(m_root.path(), settings, &why), qPrintable(why));
    QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/state")));
    // Music stays outside the setup, which names only documents. The later tests need it as a
    // folder without an emblem that can still be added.
    QVERIFY(QDir().mkpath(home() + QStringLiteral("/Music")));
    for (const char *file : {"Report.txt", "Notes/plan.txt"})
        QVERIFY(writeTree(documents() + QLatin1Char('/') + QLatin1String(file), testsupport::noise(1000, 7)));
    why = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), m_root.path(), kUser, token,
                                    QStringLiteral("Workstation"), {QStringLiteral("documents")});
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // The host under Nautilus's name, started before the client as a file
    // manager of the session is.
    const QString nautilus = m_root.path() + QStringLiteral("/bin/nautilus");
    QVERIFY(QDir().mkpath(QFileInfo(nautilus).path()));
    // The same program serves both cases: under this name it must get one type, and under its own
    // name, in anotherHostRegistersNothing(), none.
    QVERIFY(QFile::copy(QStringLiteral(NAUTILUS_HOST_PATH), nautilus));
    QFile::setPermissions(nautilus, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QVERIFY(m_host.start(nautilus, hostEnvironment()));
    QCOMPARE(m_host.take(QStringLiteral("types ")), QStringLiteral("types 1"));
    QVERIFY(!m_host.take(QStringLiteral("ready")).isEmpty());
    // No client yet: no menu at all.
    QCOMPARE(m_host.menu(home() + QStringLiteral("/Music"), true), QStringLiteral("menu none"));

    m_client.setProcessEnvironment(testsupport::isolatedEnvironment(m_root.path()));
    m_client.setStandardOutputFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.setStandardErrorFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    // Started does not mean connected; emblemsFromTheClient() does that waiting.
    QVERIFY(m_client.waitForStarted(10000));
#endif
}

void TestNautilusModule::cleanupTestCase()
{
    m_host.kill();
    // This also runs after a skip or an early failure, when some processes never started, hence
    // the state check. The client goes before the emulator it talks to.
    for (QProcess *p : {&m_client, &m_emulator}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(10000);
        }
    }
}

// Zero types must not be an error: the host still reports ready and ends by itself on "quit".
void TestNautilusModule::anotherHostRegistersNothing()
{
    Host other;
    QVERIFY(other.start(QStringLiteral(NAUTILUS_HOST_PATH), hostEnvironment()));
    QCOMPARE(other.take(QStringLiteral("types ")), QStringLiteral("types 0"));
    QVERIFY(!other.take(QStringLiteral("ready")).isEmpty());
    other.send(QStringLiteral("quit"));
    QVERIFY(other.process().waitForFinished(10000));
}

// The answers come to the provider in the host's GLib loop: Qt's posted
// events of the interface thread run there.
void TestNautilusModule::emblemsFromTheClient()
{
    const QString report = documents() + QStringLiteral("/Report.txt");
    // The first answers may come before the client is connected or the file is uploaded, so the
    // question is repeated for up to 90 seconds.
    QVERIFY2(waitFor([&] { return m_host.info(report) == QLatin1String("emblem-yelvo-updated"); }, 90000),
             qPrintable(m_host.lines().join('\n')));
    // A path not known at once: the provider says "in progress" and
    // completes later, never holding the loop.
    const QString plan = documents() + QStringLiteral("/Notes/plan.txt");
    // Lines left from polling Report.txt could include an old "pending", so they are dropped
    // first. The question is then sent by hand, because info() would wait for the final answer
    // only.
    m_host.lines().clear();
    m_host.send(QStringLiteral("info ") + plan);
    QVERIFY(!m_host.take(QStringLiteral("pending"), 2000).isEmpty());
    // Only the arrival of the answer counts here, not which emblem it names.
    QVERIFY(!m_host.take(QStringLiteral("info ") + plan).isEmpty());
    // This holds only until menuCommandReachesTheClient() adds Music to the backup, so the order
    // of the tests matters.
    QCOMPARE(m_host.info(home() + QStringLiteral("/Music")), QStringLiteral("-"));
    QCOMPARE(m_host.info(QStringLiteral("/etc/hosts")), QStringLiteral("-"));
}

void TestNautilusModule::menuCommandReachesTheClient()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running");
    const QString music = home() + QStringLiteral("/Music");
    // Asked once without polling: the test before has already seen the client's states arrive.
    QString menu = m_host.menu(syncFolder(), true);
    QVERIFY2(menu.contains(QLatin1String("YelvoOverlayShim::view=View folder online...")), qPrintable(menu));
    QVERIFY2(menu.contains(QLatin1String("YelvoOverlayShim::openapp=Open Yelvocloud application")), qPrintable(menu));
    QVERIFY2(menu.startsWith(QLatin1String("menu|YelvoOverlayShim::menu=Yelvocloud")), qPrintable(menu));
    menu = m_host.menu(documents() + QStringLiteral("/Report.txt"), false);
    QVERIFY2(menu.contains(QLatin1String("YelvoOverlayShim::excludefile=")), qPrintable(menu));

    menu = m_host.menu(music, true);
    // The whole line is compared, so a folder outside the roots must offer this entry and nothing
    // else.
    QCOMPARE(menu, QStringLiteral("menu|YelvoOverlayShim::menu=Yelvocloud|YelvoOverlayShim::addtobackup=Add folder to backup"));
    m_host.send(QStringLiteral("activate YelvoOverlayShim::addtobackup"));
    // This reply shows only that the host activated the entry. The proof that the client acted is
    // the changed menu: as a backup root, Music offers delete.
    QVERIFY(!m_host.take(QStringLiteral("activated")).isEmpty());
    // The client backs the folder up: its next root list makes it a backed-up root.
    QVERIFY2(waitFor([&] { return m_host.menu(music, true).contains(QLatin1String("YelvoOverlayShim::delete=")); },
                     30000),
             qPrintable(m_host.menu(music, true)));
}

void TestNautilusModule::installAndRemove()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a private mount namespace");
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("unshare is missing");
    const QString script = QStringLiteral(INSTALL_SCRIPT);
    const QString build = QStringLiteral(BUILD_DIR);
    // Inside the namespace, empty folders stand over the real ones.
    const QString body = QStringLiteral(
        "set -u\n"
        "ext=$(pkg-config --variable=extensiondir libnautilus-extension-4)\n"
        "icons=/usr/share/icons/hicolor\n"
        "mount --make-rprivate / && mkdir -p \"$ext\" && mount -t tmpfs none \"$ext\" && mount -t tmpfs none \"$icons\" || exit 90\n"
        "\"$0\" --build \"$1\" || exit 91\n"
        "test -f \"$ext/liboverlayshim.so\" && test -f $icons/scalable/emblems/emblem-yelvo-updated.svg "
        "&& test -f $icons/scalable/apps/yelvo-overlayshim.svg || exit 92\n"
        "touch \"$ext/other.so\" $icons/scalable/emblems/emblem-other.svg\n"
        "\"$0\" --uninstall || exit 93\n"
        "test ! -e \"$ext/liboverlayshim.so\" && test ! -e $icons/scalable/emblems/emblem-yelvo-updated.svg || exit 94\n"
        "test -f \"$ext/other.so\" && test -f $icons/scalable/emblems/emblem-other.svg || exit 95\n"
        "\"$0\" --uninstall || exit 96\n"
        "\"$0\" --build /nonexistent 2>&1 | grep -q 'failed: found the module' || exit 97\n"
        "\"$0\" --build /nonexistent >/dev/null 2>&1 && exit 98\n"
        "mount -o remount,ro \"$ext\" && \"$0\" --build \"$1\" 2>&1 | grep -q 'failed: placed the module' || exit 99\n"
        "exit 0\n");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("bash"), QStringLiteral("-c"),
                                        body, script, build});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray out = p.readAll();
    // No private mounts is a limit of the machine, not a failure of the script, so it skips.
    if (p.exitCode() == 90)
        QSKIP(qPrintable(QStringLiteral("no private mounts here: ") + QString::fromUtf8(out)));
    QVERIFY2(p.exitCode() == 0, qPrintable(QStringLiteral("step %1\n").arg(p.exitCode()) + QString::fromUtf8(out)));
}

QTEST_GUILESS_MAIN(TestNautilusModule)
#include "tst_nautilusmodule.moc"
