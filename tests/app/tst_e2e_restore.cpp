// A person's restore with the real client on a display of its own (Xvfb),
// driven from outside with real mouse and keyboard events (xdotool) as a
// person would: the client set up unattended against the emulator has
// backed up the demo folder; a second start opens the window; the person
// opens the Restore page, the device and the backed-up folder, picks a
// folder, starts the download, types where it goes in the wizard and
// starts it; the files land there as they were backed up. Then a search and
// a found file's details, and the download queues window with the job.
//
// The window has a fixed size, so that the places clicked are those of its
// layout; every step is checked by what the emulator was asked or by what
// reached the disk, so a click gone astray fails the step that needed it.

#include "xvfb.h"
#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "testextension.h"
#include "whitelabel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kWidth = 745, kHeight = 550;

// Places in the window (from its top left corner) at the size above.
const QPoint kRestoreButton(128, 35);
const QPoint kTransfersButton(214, 35);
const QPoint kDownloadsTab(135, 114);
const QPoint kClearDownloads(650, 514);
const QPoint kSearchField(550, 35);
const QPoint kStartDownload(682, 514);
const QPoint kWizardLocation(327, 366);
const QPoint kWizardStart(609, 440);
// The middle of the first row of the Restore page's list, and the row height.
const QPoint kFirstRow(150, 179);
constexpr int kRowHeight = 44;

} // namespace

class TestE2eRestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void personRestoresAFolderSearchesAndOpensDetails();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QProcessEnvironment environment() const;
    int run(const QString &program, const QStringList &args, QByteArray *out = nullptr, int timeoutMs = 30000);
    int xdotool(const QStringList &args) { return run(QStringLiteral("xdotool"), args); }
    QStringList windowsNamed(const QString &name);
    void click(const QPoint &at, int times = 1);
    void clickRow(int row, int times = 1);
    void shot(const QString &name, const QString &window = QString());
    // Plain or with a query part, requests of a path the emulator answered.
    int asked(const QString &path, const QString &query = QString()) const;
    QByteArray clientLog() const;
    // The last requests the emulator answered, for failure messages.
    QByteArray recent() const;

    QTemporaryDir m_root;
    QString m_display;
    QProcess m_xvfb;
    QProcess m_bus;
    QString m_busAddress;
    QProcess m_client;
    std::unique_ptr<yemu::Emulator> m_emulator;
    std::unique_ptr<testsupport::TestExtension> m_extension;
    QMap<QString, QByteArray> m_files; // below Documents -> content
    QString m_window;
};

QProcessEnvironment TestE2eRestore::environment() const
{
    QProcessEnvironment env = testsupport::isolatedEnvironment(m_root.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("XAUTHORITY"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    return env;
}

int TestE2eRestore::run(const QString &program, const QStringList &args, QByteArray *out, int timeoutMs)
{
    return testsupport::runToEnd(environment(), program, args, out, timeoutMs);
}

QStringList TestE2eRestore::windowsNamed(const QString &name)
{
    QByteArray out;
    run(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^%1$").arg(name)},
        &out);
    QStringList ids;
    for (const QByteArray &line : out.split('\n'))
        if (line.trimmed().toULongLong() > 0)
            ids << QString::fromLatin1(line.trimmed());
    return ids;
}

void TestE2eRestore::click(const QPoint &at, int times)
{
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), m_window, QString::number(at.x()),
             QString::number(at.y()), QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(times),
             QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
}

void TestE2eRestore::clickRow(int row, int times)
{
    click(kFirstRow + QPoint(0, row * kRowHeight), times);
}

void TestE2eRestore::shot(const QString &name, const QString &window)
{
    const QString folder = qEnvironmentVariable("YELVO_E2E_SHOTS");
    if (!folder.isEmpty())
        run(QStringLiteral("import"), {QStringLiteral("-window"), window.isEmpty() ? m_window : window,
                                       folder + QLatin1Char('/') + name + ".png"});
}

int TestE2eRestore::asked(const QString &path, const QString &query) const
{
    int n = 0;
    for (const yemu::LoggedRequest &r : m_emulator->requests())
        n += r.path == QStringLiteral("/yfs") + path && r.status == 200 && (query.isNull() ? r.query.isEmpty() : r.query.contains(query));
    return n;
}

QByteArray TestE2eRestore::recent() const
{
    QStringList lines;
    for (const yemu::LoggedRequest &r : m_emulator->requests())
        lines << QStringLiteral("%1 %2?%3 %4").arg(r.method, r.path, r.query).arg(r.status);
    return lines.mid(qMax(0, lines.size() - 12)).join('\n').toUtf8();
}

QByteArray TestE2eRestore::clientLog() const
{
    return testsupport::clientLog(m_root.path(), {m_root.path() + QStringLiteral("/client.out")}).right(4000);
}

void TestE2eRestore::initTestCase()
{
    for (const char *tool : {"Xvfb", "xdotool", "dbus-daemon"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps.sh)").arg(QLatin1String(tool))));
    }
    QVERIFY(m_root.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_root.path() + QStringLiteral("/emulator"), &why);
    QVERIFY2(m_emulator, qPrintable(why));
    QVERIFY2(testsupport::makeClientTree(m_root.path(), m_emulator->settingsLine(true), &why), qPrintable(why));
    m_files.insert(QStringLiteral("Report.txt"), testsupport::noise(3000, 1));
    m_files.insert(QStringLiteral("Notes/plan.txt"), "The plan: back up, then restore.\n");
    m_files.insert(QStringLiteral("Notes/ideas.txt"), testsupport::noise(7000, 2));
    m_files.insert(QStringLiteral("Notes/Old/draft.txt"), "an old draft\n");
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        const QString path = home() + QStringLiteral("/Documents/") + it.key();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value());
    }
    why = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), m_root.path(), QStringLiteral("alice"),
                                    m_emulator->createOneTimeToken(QStringLiteral("alice")),
                                    QStringLiteral("Workstation"), {QStringLiteral("documents")});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    m_extension = std::make_unique<testsupport::TestExtension>(m_root.path() + QStringLiteral("/runtime"));

    {
        QString why;
        m_display = testsupport::startXvfb(m_xvfb, QStringLiteral("1280x900"), &why);
        QVERIFY2(!m_display.isEmpty(), qPrintable(why));
    }

    // A session bus of its own, as a desktop session has.
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(m_bus.waitForStarted(10000));
    QByteArray address;
    QTRY_VERIFY_WITH_TIMEOUT((address += m_bus.readAllStandardOutput()).endsWith('\n') || m_bus.state() != QProcess::Running,
                             20000);
    QVERIFY2(m_bus.state() == QProcess::Running, m_bus.readAllStandardError().constData());
    m_busAddress = QString::fromLatin1(address.trimmed());

    m_client.setProcessEnvironment(environment());
    m_client.setStandardOutputFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.setStandardErrorFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(m_client.waitForStarted(10000));
    // The demo folder backed up.
    QMap<QString, QByteArray> expected;
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it)
        expected.insert(QStringLiteral("Documents/") + it.key(),
                        QCryptographicHash::hash(it.value(), QCryptographicHash::Md5).toHex());
    QStringList missing;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            m_emulator->withStore([&](yemu::Store &store) {
                missing = testsupport::serviceDifferences(store, QStringLiteral("/alice/Workstation"), expected);
            });
            return missing.isEmpty() || m_client.state() != QProcess::Running;
        }(),
        qPrintable(missing.join('\n') + clientLog()), 60000);
    QVERIFY2(m_client.state() == QProcess::Running, clientLog().constData());
}

void TestE2eRestore::cleanupTestCase()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.terminate();
        if (!m_client.waitForFinished(40000)) {
            m_client.kill();
            m_client.waitForFinished(10000);
        }
    }
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.kill();
        m_xvfb.waitForFinished(10000);
    }
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.kill();
        m_bus.waitForFinished(10000);
    }
    m_extension.reset();
    if (m_emulator)
        m_emulator->stop();
}

void TestE2eRestore::personRestoresAFolderSearchesAndOpensDetails()
{
    const QString title = WhiteLabel::instance()->productNameShort();
    // A second start opens the window.
    QByteArray out;
    QCOMPARE(run(QStringLiteral(YELVO_PATH), {}, &out), 0);
    QStringList windows;
    if (!QTest::qWaitFor([&] { return (windows = windowsNamed(title)).size() == 1; }, 30000)) {
        QByteArray names;
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                        QStringLiteral("."), QStringLiteral("getwindowname"), QStringLiteral("%@")},
            &names);
        QFAIL(qPrintable(QStringLiteral("windows: %1\n%2").arg(QString::fromUtf8(names), QString::fromUtf8(clientLog()))));
    }
    m_window = windows.first();
    QCOMPARE(xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), m_window, QString::number(kWidth),
                      QString::number(kHeight)}),
             0);
    QCOMPARE(xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), m_window, QStringLiteral("0"),
                      QStringLiteral("0")}),
             0);
    QCOMPARE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window}), 0);
    // Drawn at its new size before the first click.
    QTest::qWait(500);

    // The Restore page lists the account; the device, then the backed-up folder.
    click(kRestoreButton);
    QTRY_VERIFY_WITH_TIMEOUT(asked(QStringLiteral("/alice")) > 0, 20000);
    QTest::qWait(300); // the list drawn
    shot("real-restore-1-devices");
    clickRow(0, 2);
    QTRY_VERIFY2_WITH_TIMEOUT(asked(QStringLiteral("/alice/Workstation")) > 0, recent().constData(), 20000);
    QTest::qWait(300);
    shot("real-restore-2-device");
    clickRow(1, 2); // below ".."
    QTRY_VERIFY2_WITH_TIMEOUT(asked(QStringLiteral("/alice/Workstation/Documents")) > 0,
                              recent().constData(), 20000);
    QTest::qWait(300);
    shot("real-restore-3-folder");

    // The folder "Notes" (the first below "..") goes to a folder the person types.
    clickRow(1);
    click(kStartDownload);
    QTRY_VERIFY2_WITH_TIMEOUT(asked(QStringLiteral("/alice/Workstation/Documents/Notes"), QStringLiteral("changelog")) == 1,
                              recent().constData(), 20000);
    const QString target = home() + QStringLiteral("/Restored");
    QVERIFY(QDir().mkpath(target));
    click(kWizardLocation, 3);
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), target});
    QTest::qWait(500);
    shot("real-restore-4-wizard");
    // Start, pressed until the download begins (it is enabled once ready).
    const QString plan = target + QStringLiteral("/Notes/plan.txt");
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            if (QFile::exists(plan) || asked(QStringLiteral("/alice/Workstation/Documents/Notes/plan.txt"), "bin") > 0)
                return true;
            click(kWizardStart);
            return false;
        }(),
        recent().constData(), 20000);
    const auto landed = [&] {
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
            if (!it.key().startsWith(QLatin1String("Notes/")))
                continue;
            QFile file(target + QLatin1Char('/') + it.key());
            if (!file.open(QIODevice::ReadOnly) || file.readAll() != it.value())
                return false;
        }
        return true;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(landed(), clientLog().constData(), 30000);
    QVERIFY(!QFile::exists(target + QStringLiteral("/Report.txt")));
    QVERIFY(!QFile::exists(target + QStringLiteral("/Notes/Report.txt")));

    // A search from the search box, and a found file's details.
    click(kSearchField);
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), QStringLiteral("plan")});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_VERIFY2_WITH_TIMEOUT(asked(QStringLiteral("/alice"), QStringLiteral("search=plan")) == 1,
                              recent().constData(), 20000);
    QTest::qWait(500);
    shot("real-restore-5-search");
    const int before = m_emulator->requests().size();
    clickRow(0, 2);
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            const QList<yemu::LoggedRequest> all = m_emulator->requests();
            for (int i = before; i < all.size(); ++i) {
                if (all.at(i).path.startsWith(QStringLiteral("/yfs/alice/Workstation/Documents/Notes/plan.txt")))
                    return true;
            }
            return false;
        }(),
        recent().constData(), 20000);
    QTest::qWait(500);
    shot("real-restore-6-details");
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});

    // The download queues window, from the Transfers page, shows the job.
    click(kTransfersButton);
    click(kDownloadsTab);
    QTest::qWait(300);
    shot("real-restore-7-downloads");
    click(kClearDownloads);
    QStringList queues;
    QTRY_VERIFY2_WITH_TIMEOUT((queues = windowsNamed(QStringLiteral("Download queues"))).size() == 1,
                              "no download queues window", 20000);
    QTest::qWait(500);
    shot("real-restore-8-download-queues", queues.first());
    QVERIFY(m_client.state() == QProcess::Running);
}

QTEST_MAIN(TestE2eRestore)
#include "tst_e2e_restore.moc"
