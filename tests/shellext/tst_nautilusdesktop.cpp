// The extension in the real Nautilus: Nautilus on a virtual display, on a
// private message bus and with settings in memory, loads the built module
// (bind over its extension folder in a mount namespace of its own, so the
// machine stays untouched) and the emblems from a private icon folder; the
// real client answers for a backed-up demo folder and the sync folder. Keys
// select a folder outside every root and choose "Add folder to backup" in
// the extension's submenu; the client adds the folder. The sync folder's
// "Open ... application" opens the client's main window. With
// YELVO_SCREENSHOT_DIR set, the screens are kept there.

#include "xvfb.h"
#include "clientfixture.h"
#include "filefixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

namespace {

const QString kUser = QStringLiteral("alice");

bool writeTree(const QString &path, const QByteArray &bytes)
{
    return QDir().mkpath(QFileInfo(path).path()) && testsupport::writeFile(path, bytes);
}

} // namespace

class TestNautilusDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void emblemsAndMenu();
    void syncFolderMenuOpensTheMainWindow();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString documents() const { return home() + QStringLiteral("/Documents"); }
    QString syncFolder() const { return home() + QStringLiteral("/Yelvocloud"); }
    QString logFile() const { return m_root.path() + QStringLiteral("/state/Yelvo/overlayshim.log"); }
    QByteArray log() const
    {
        QFile f(logFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QProcessEnvironment desktopEnvironment() const;
    bool waitLog(const QRegularExpression &re, int timeoutMs, QRegularExpressionMatch *match = nullptr);
    bool run(const QString &program, const QStringList &args, QByteArray *out = nullptr);
    bool xdotool(const QStringList &args) { return run(QStringLiteral("xdotool"), args); }
    void shoot(const QString &name);
    void select(const QString &name);
    // The client's visible windows.
    QStringList clientWindows();
    void pause(int ms)
    {
        // Nautilus draws on its own: give it the time a person would.
        QTest::qWait(ms);
    }

    QTemporaryDir m_root;
    QProcess m_emulator;
    QProcess m_client;
    QProcess m_xvfb;
    QProcess m_nautilus;
    QString m_display;
    QString m_shots;
};

QProcessEnvironment TestNautilusDesktop::desktopEnvironment() const
{
    QProcessEnvironment env = testsupport::isolatedEnvironment(m_root.path());
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_root.path() + QStringLiteral("/state"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    env.insert(QStringLiteral("GSK_RENDERER"), QStringLiteral("cairo"));
    env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    env.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("none"));
    env.insert(QStringLiteral("GTK_USE_PORTAL"), QStringLiteral("0"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), m_root.path() + QStringLiteral("/icons-data:/usr/local/share:/usr/share"));
    env.insert(QStringLiteral("YELVO_OVERLAY_DEBUG"), QStringLiteral("1"));
    env.remove(QStringLiteral("YELVO_OVERLAY_SOCKET_DIR"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

bool TestNautilusDesktop::run(const QString &program, const QStringList &args, QByteArray *out)
{
    QProcess p;
    p.setProcessEnvironment(desktopEnvironment());
    p.start(program, args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool TestNautilusDesktop::waitLog(const QRegularExpression &re, int timeoutMs, QRegularExpressionMatch *match)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QRegularExpressionMatchIterator it = re.globalMatch(QString::fromUtf8(log()));
        QRegularExpressionMatch last;
        while (it.hasNext())
            last = it.next();
        if (last.hasMatch()) {
            if (match)
                *match = last;
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

void TestNautilusDesktop::shoot(const QString &name)
{
    // This program again, as an X client that grabs the screen.
    const QString file = m_shots + QLatin1Char('/') + name + QStringLiteral(".png");
    QVERIFY2(run(QCoreApplication::applicationFilePath(), {QStringLiteral("--grab"), file}), qPrintable(file));
}

void TestNautilusDesktop::select(const QString &name)
{
    // Type-ahead selects the item by its name; Escape leaves the typing.
    QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), name}));
    pause(800);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    pause(300);
}

QStringList TestNautilusDesktop::clientWindows()
{
    QByteArray out;
    // The program's name is its windows' instance name; xdotool ends with 1 while none shows.
    run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--classname"), QStringLiteral("^yelvo$")},
        &out);
    QStringList ids;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            ids << QString::fromLatin1(line.trimmed());
    return ids;
}

void TestNautilusDesktop::initTestCase()
{
#ifdef NO_NAUTILUS_MODULE
    QSKIP("built without Nautilus's extension headers: no module");
#elif defined(__SANITIZE_THREAD__)
    // tst_nautilusmodule runs the same module in a host built with the sanitizer.
    QSKIP("the module built with ThreadSanitizer cannot load into Nautilus: the sanitizer's runtime "
          "must start with the program, not with a module it loads later");
#elif defined(__SANITIZE_ADDRESS__)
    // tst_nautilusmodule runs the same module in a host built with the sanitizer.
    QSKIP("the module built with AddressSanitizer cannot load into Nautilus: the sanitizer's runtime "
          "must come first in the program's library list, and Nautilus is not built with it");
#else
    if (::geteuid() != 0)
        QSKIP("needs root for a private mount namespace over Nautilus's extension folder");
    for (const char *tool : {"nautilus", "Xvfb", "xdotool", "xwd", "unshare"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps.sh)").arg(QLatin1String(tool))));
    }
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs a private session bus (tests/run-with-dbus.sh)");
    QVERIFY(m_root.isValid());
    m_shots = qEnvironmentVariable("YELVO_SCREENSHOT_DIR", m_root.path() + QStringLiteral("/screens"));
    QVERIFY(QDir().mkpath(m_shots));

    // The emblems and the menu icon, as the installation places them.
    const QString icons = m_root.path() + QStringLiteral("/icons-data/icons/hicolor/scalable");
    QVERIFY(QDir().mkpath(icons + QStringLiteral("/emblems")) && QDir().mkpath(icons + QStringLiteral("/apps")));
    for (const char *e : {"updated", "working", "error", "excluded"}) {
        const QString name = QStringLiteral("emblem-yelvo-%1.svg").arg(QLatin1String(e));
        QVERIFY(QFile::copy(QStringLiteral(ICON_SOURCE_DIR "/") + name, icons + QStringLiteral("/emblems/") + name));
    }
    QVERIFY(QFile::copy(QStringLiteral(ICON_SOURCE_DIR "/yelvo-overlayshim.svg"),
                        icons + QStringLiteral("/apps/yelvo-overlayshim.svg")));

    QString settings, token;
    QString why = testsupport::startEmulatorProgram(m_emulator, QStringLiteral(YELVO_EMULATOR_PATH),
                                                    m_root.path() + QStringLiteral("/emulator"), kUser,
                                                    QStringLiteral("alice-password"), &settings, &token);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY2(testsupport::makeClientTree(m_root.path(), settings, &why), qPrintable(why));
    QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/state")));
    QVERIFY(QDir().mkpath(home() + QStringLiteral("/Music")));
    QVERIFY(writeTree(home() + QStringLiteral("/notes-outside.txt"), "outside"));
    for (const char *file : {"Report.txt", "Budget.ods", "Notes/plan.txt", "Archive/old.txt"})
        QVERIFY(writeTree(documents() + QLatin1Char('/') + QLatin1String(file), testsupport::noise(3000, 7)));
    why = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), m_root.path(), kUser, token,
                                    QStringLiteral("Workstation"), {QStringLiteral("documents")});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(writeTree(syncFolder() + QStringLiteral("/Shared plan.txt"), testsupport::noise(2000, 3)));

    // A display of its own.
    m_display = testsupport::startXvfb(m_xvfb, QStringLiteral("1100x700"), &why);
    QVERIFY2(!m_display.isEmpty(), qPrintable(why));

    // Nautilus with the built module over its extension folder.
    const QString body = QStringLiteral(
        "ext=$(pkg-config --variable=extensiondir libnautilus-extension-4) || exit 90\n"
        "mount --make-rprivate / && mount -t tmpfs none \"$ext\" && cp \"$0\" \"$ext/\" || exit 90\n"
        "exec nautilus --new-window \"$1\"\n");
    m_nautilus.setProcessEnvironment(desktopEnvironment());
    m_nautilus.setStandardOutputFile(m_root.path() + QStringLiteral("/nautilus.out"));
    m_nautilus.setStandardErrorFile(m_root.path() + QStringLiteral("/nautilus.out"));
    m_nautilus.start(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("bash"), QStringLiteral("-c"),
                                                 body, QStringLiteral(OVERLAYSHIM_PATH), home()});
    QVERIFY(m_nautilus.waitForStarted(10000));
    QVERIFY2(waitLog(QRegularExpression(QStringLiteral("Nautilus module initialised")), 60000),
             qPrintable(QString::fromUtf8(log())));

    // The client on the same display, as a session starts it: no window.
    QProcessEnvironment clientEnvironment = testsupport::isolatedEnvironment(m_root.path());
    clientEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    clientEnvironment.insert(QStringLiteral("DISPLAY"), m_display);
    m_client.setProcessEnvironment(clientEnvironment);
    m_client.setStandardOutputFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.setStandardErrorFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(m_client.waitForStarted(10000));
    QVERIFY2(waitLog(QRegularExpression(QStringLiteral("Connected == true")), 30000), qPrintable(QString::fromUtf8(log())));
    QVERIFY(clientWindows().isEmpty());
#endif
}

void TestNautilusDesktop::cleanupTestCase()
{
    // Everything started for the test, and what the bus started for Nautilus.
    for (QProcess *p : {&m_nautilus, &m_client, &m_emulator, &m_xvfb}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(10000);
        }
    }
}

void TestNautilusDesktop::emblemsAndMenu()
{
    // The backed-up folder once its files are up.
    QRegularExpressionMatch roots;
    QVERIFY(waitLog(QRegularExpression(QStringLiteral("VEN received roots: (\\d+)")), 30000, &roots));
    const int rootCount = roots.captured(1).toInt();
    // Nautilus never runs Qt's loop: Qt's events of its interface thread run in GLib's.
    QVERIFY(log().contains("event dispatcher QEventDispatcherGlib"));
    // The pointer out of the way: menus follow it.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("1090"), QStringLiteral("690")}));
    pause(1500);
    select(QStringLiteral("Documents"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    pause(2000);
    // Archive excluded through the submenu's second entry; a reload shows it.
    select(QStringLiteral("Archive"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Menu")}));
    pause(1000);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Right")}));
    pause(800);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")}));
    QVERIFY2(waitLog(QRegularExpression(QStringLiteral("Menu: command exclude .*/Documents/Archive")), 10000),
             qPrintable(QString::fromUtf8(log().right(3000))));
    QVERIFY(waitLog(QRegularExpression(QStringLiteral("VEN received roots: %1\\b").arg(rootCount + 1)), 30000));
    pause(1500); // past the command's Working window
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+r")}));
    pause(2000);
    shoot(QStringLiteral("nautilus-backup-folder"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+Up")}));
    pause(1000);
    select(QStringLiteral("Yelvocloud"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    pause(2500);
    shoot(QStringLiteral("nautilus-sync-folder"));

    // Home: select Music, open the menu by key, and choose the extension's
    // submenu and its one entry.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+Up")}));
    pause(1000);
    const QRegularExpression added(QStringLiteral("Menu: command addtobackup .*/home/Music"));
    // A menu that opens later than the keys that follow it (two cores shared
    // with other tests) takes them for its own entries: once more, slower,
    // as a person would after a missed click.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const int wait = 1000 * attempt;
        select(QStringLiteral("Music"));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Menu")}));
        pause(wait);
        // The extension's submenu sits just above "Properties", the last entry.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Right")}));
        pause(wait);
        if (attempt == 1)
            shoot(QStringLiteral("nautilus-context-menu"));
        // Below the submenu's title, its one entry.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")}));
        if (waitLog(added, 10000))
            break;
        qWarning("the menu's entry was not chosen on attempt %d", attempt);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
            pause(300);
        }
    }
    // The command reached the link and the client: the folder is backed up,
    // and the client's next root list holds one more root.
    QVERIFY2(waitLog(added, 1000), qPrintable(QString::fromUtf8(log().right(3000))));
    QVERIFY2(waitLog(QRegularExpression(QStringLiteral("VEN received roots: %1\\b").arg(rootCount + 2)), 30000),
             qPrintable(QString::fromUtf8(log().right(3000))));
}

void TestNautilusDesktop::syncFolderMenuOpensTheMainWindow()
{
    QVERIFY(clientWindows().isEmpty());
    // In the home folder: the sync folder's submenu, its last entry.
    select(QStringLiteral("Yelvocloud"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Menu")}));
    pause(1000);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Right")}));
    pause(800);
    // "View folder online...", then past the separator "Open ... application".
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")}));
    QVERIFY2(waitLog(QRegularExpression(QStringLiteral("Menu: command openapp .*/home/Yelvocloud")), 10000),
             qPrintable(QString::fromUtf8(log().right(3000))));
    // The client shows its main window.
    QTRY_VERIFY_WITH_TIMEOUT(clientWindows().size() == 1 || m_client.state() != QProcess::Running, 20000);
    QCOMPARE(clientWindows().size(), 1);
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--grab") == 0) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        QGuiApplication app(argc, argv);
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        return !screen.isNull() && screen.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestNautilusDesktop test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_nautilusdesktop.moc"
