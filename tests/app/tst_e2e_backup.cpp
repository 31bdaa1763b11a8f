// The client's main job, as an installer and a user's session run it: the
// service emulator, unattended set-up for an account with two folders, then
// the client itself with no one at the screen. Every file of both folders
// must reach the service with the right contents, a file changed afterwards
// goes up again; the sync folder that the set-up made is kept in step both
// ways; and the end of the session ends the client cleanly, the sync engine
// stopped.

#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "testextension.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kDevice = QStringLiteral("Workstation");

// What the client writes when a thread or a timer is left to the wrong
// thread at shutdown, when shutdown had to be forced, or when a thread still
// ran as the process left. (A worker thread that needs more than its 100 ms
// at the end of the session, as on a loaded machine, is left to end and
// joined before the exit; that is no fault.)
const char *const kThreadWarnings[] = {
    "QThread: Destroyed while thread",
    "from another thread",
    "Cannot create children for a parent that is in a different thread",
    "Forced shutdown",
    "The sync thread did not end",
    "Threads still running at exit",
    "still runs at the shutdown deadline",
};

} // namespace

class TestE2eBackup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void unattendedSetUp();
    void backsUpBothFolders();
    void changedAndNewFilesGoUpAgain();
    void syncFolderGoesUp();
    void syncFolderComesDown();
    void linkCommandsStayInTheirFolders();
    void endOfSessionEndsTheClientCleanly();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString appData() const { return testsupport::clientAppData(m_root.path()); }
    QString clientOutput() const { return m_root.path() + QStringLiteral("/client.out"); }
    QString syncFolder() const { return home() + QStringLiteral("/Yelvocloud"); }
    // The MD5 of what the service holds at a path below the sync area; empty when nothing.
    QByteArray syncedMd5(const QString &relative);
    QProcessEnvironment environment() const;
    void writeFile(const QString &relative, const QByteArray &bytes);
    // The expected files that the service does not hold with the expected
    // contents, and the files it holds that were never expected.
    QStringList differences();
    QByteArray clientLog() const;

    // Whether the file-manager extension's question about a path is answered with the state.
    bool answersAs(const QString &path, shellext::net::PathState state);

    QTemporaryDir m_root;
    std::unique_ptr<yemu::Emulator> m_emulator;
    // The file-manager extension the client connects to.
    std::unique_ptr<testsupport::TestExtension> m_extension;
    QProcess m_client;
    // Service path below the device -> MD5 of the contents.
    QMap<QString, QByteArray> m_expected;
};

void TestE2eBackup::initTestCase()
{
    QVERIFY(m_root.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_root.path() + QStringLiteral("/emulator"), &why);
    QVERIFY2(m_emulator, qPrintable(why));

    // The deployment points the client at the emulator over HTTPS, with the
    // emulator's CA as the root bundle.
    QVERIFY2(testsupport::makeClientTree(m_root.path(), m_emulator->settingsLine(true), &why), qPrintable(why));
    m_extension = std::make_unique<testsupport::TestExtension>(m_root.path() + QStringLiteral("/runtime"));
    QVERIFY(m_extension->isListening());

    // The user's two folders: small and larger files, nested folders, a
    // name outside ASCII and one with blanks, and an empty file.
    writeFile(QStringLiteral("Documents/Report.txt"), "Quarterly report\nAll figures are final.\n");
    writeFile(QStringLiteral("Documents/Notes/Übersicht März.txt"), "Termine und Pläne\n");
    writeFile(QStringLiteral("Documents/Notes/empty.txt"), QByteArray());
    writeFile(QStringLiteral("Documents/Archive/2026/data.bin"), testsupport::noise(3 * 1024 * 1024 + 17, 1));
    writeFile(QStringLiteral("Pictures/beach photo.jpg"), testsupport::noise(256 * 1024, 2));
    writeFile(QStringLiteral("Pictures/Holiday/sunset.png"), testsupport::noise(4096, 3));
}

void TestE2eBackup::cleanupTestCase()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.kill();
        m_client.waitForFinished(10000);
    }
    if (m_emulator)
        m_emulator->stop();
}

QProcessEnvironment TestE2eBackup::environment() const
{
    return testsupport::isolatedEnvironment(m_root.path());
}

void TestE2eBackup::writeFile(const QString &relative, const QByteArray &bytes)
{
    const QString path = home() + QLatin1Char('/') + relative;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    m_expected.insert(relative.normalized(QString::NormalizationForm_C), testsupport::md5Hex(bytes));
}

QStringList TestE2eBackup::differences()
{
    QStringList out;
    m_emulator->withStore([&](yemu::Store &store) {
        out = testsupport::serviceDifferences(store, QStringLiteral("/alice/") + kDevice, m_expected);
    });
    return out;
}

bool TestE2eBackup::answersAs(const QString &path, shellext::net::PathState state)
{
    // Asked again while the engine still works on the path.
    for (int i = 0; i < 60 && m_client.state() == QProcess::Running; ++i) {
        const int before = m_extension->answersFor(path).size();
        if (m_extension->query(path, shellext::net::SyncQuery)
            && QTest::qWaitFor([&] { return m_extension->answersFor(path).size() > before; }, 5000)
            && m_extension->answersFor(path).value(before).state == state)
            return true;
        QTest::qWait(500);
    }
    return false;
}

QByteArray TestE2eBackup::syncedMd5(const QString &relative)
{
    return testsupport::serviceMd5(*m_emulator, QStringLiteral("/alice/Yelvo/Sync/") + relative).toLatin1();
}

QByteArray TestE2eBackup::clientLog() const
{
    return testsupport::clientLog(m_root.path(), {clientOutput()});
}

void TestE2eBackup::unattendedSetUp()
{
    const QJsonObject config{
        {QStringLiteral("username"), QStringLiteral("alice")},
        {QStringLiteral("email"), QStringLiteral("alice@example.org")},
        {QStringLiteral("one-time-token"), m_emulator->createOneTimeToken(QStringLiteral("alice"))},
        {QStringLiteral("device-name"), kDevice},
        {QStringLiteral("default-folders"), QJsonArray{QStringLiteral("documents"), QStringLiteral("pictures")}}};
    QProcess setup;
    setup.setProcessEnvironment(environment());
    setup.setProcessChannelMode(QProcess::MergedChannels);
    setup.start(QStringLiteral(YELVO_PATH),
                {QStringLiteral("--autosetup"),
                 QString::fromLatin1(QJsonDocument(config).toJson(QJsonDocument::Compact).toBase64())});
    QVERIFY(setup.waitForStarted(10000));
    QVERIFY(setup.waitForFinished(60000));
    QVERIFY2(setup.exitStatus() == QProcess::NormalExit && setup.exitCode() == 0,
             setup.readAll().right(3000).constData());
    // The sync folder is made and describes its sync.
    QVERIFY(QFileInfo(syncFolder()).isDir());
    QVERIFY(QFile::exists(syncFolder() + QStringLiteral("/.yelvocloudsyncstate")));
    // Nothing is uploaded before the client runs.
    QCOMPARE(differences().filter(QStringLiteral("missing: ")).size(), m_expected.size());
    // The set-up went over HTTPS, trusting the emulator's CA through the
    // root-bundle setting.
    const QList<yemu::LoggedRequest> requests = m_emulator->requests();
    QVERIFY(!requests.isEmpty());
    for (const yemu::LoggedRequest &r : requests)
        QVERIFY2(r.tls, qPrintable(r.method + QLatin1Char(' ') + r.path));
}

void TestE2eBackup::backsUpBothFolders()
{
    m_client.setProcessEnvironment(environment());
    m_client.setStandardOutputFile(clientOutput());
    m_client.setStandardErrorFile(clientOutput(), QIODevice::Append);
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(m_client.waitForStarted(10000));

    // No one is at the screen: the client starts its backup on its own.
    QTRY_VERIFY2_WITH_TIMEOUT(differences().isEmpty() || m_client.state() == QProcess::NotRunning,
                              qPrintable(differences().join(QLatin1Char('\n'))), 60000);
    QVERIFY2(differences().isEmpty(), clientLog().right(4000).constData());
    QCOMPARE(m_client.state(), QProcess::Running);
}

void TestE2eBackup::changedAndNewFilesGoUpAgain()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    QFile report(home() + QStringLiteral("/Documents/Report.txt"));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QByteArray changed = report.readAll() + "Addendum: one figure was revised.\n";
    report.close();
    writeFile(QStringLiteral("Documents/Report.txt"), changed);
    writeFile(QStringLiteral("Pictures/New album/first.jpg"), testsupport::noise(64 * 1024, 4));

    QTRY_VERIFY2_WITH_TIMEOUT(differences().isEmpty() || m_client.state() == QProcess::NotRunning,
                              qPrintable(differences().join(QLatin1Char('\n'))), 60000);
    QVERIFY2(differences().isEmpty(), clientLog().right(4000).constData());
    // The earlier contents stay on the service as an older revision.
    m_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(QStringLiteral("/alice/%1/Documents/Report.txt").arg(kDevice));
        QVERIFY(node.has_value());
        QVERIFY(node->revisions.size() >= 2);
    });
}

void TestE2eBackup::syncFolderGoesUp()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    // The sync engine started with backup; a file written into the sync
    // folder arrives below the account's sync area.
    const QByteArray bytes = testsupport::noise(100 * 1000, 5);
    const QString path = syncFolder() + QStringLiteral("/Local notes/plan.txt");
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    QTRY_VERIFY2_WITH_TIMEOUT(syncedMd5(QStringLiteral("Local notes/plan.txt")) == testsupport::md5Hex(bytes)
                                  || m_client.state() == QProcess::NotRunning,
                              "the file did not arrive in the sync area", 60000);
    QVERIFY2(syncedMd5(QStringLiteral("Local notes/plan.txt")) == testsupport::md5Hex(bytes),
             clientLog().right(4000).constData());
    // The file manager learns from the sync engine that the file is up to date.
    QVERIFY2(answersAs(path, shellext::net::Updated), clientLog().right(4000).constData());
}

void TestE2eBackup::syncFolderComesDown()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    // Another device of the account puts a file into the sync area: it
    // appears in the sync folder with its contents.
    const QByteArray bytes = testsupport::noise(70 * 1000, 6);
    yemu::DeviceChange change;
    change.user = QStringLiteral("alice");
    change.device = QStringLiteral("Phone");
    change.op = QStringLiteral("put");
    change.path = QStringLiteral("From phone/photo.jpg");
    change.content = bytes;
    QString why;
    QVERIFY2(m_emulator->changeAsDevice(change, &why), qPrintable(why));
    const QString local = syncFolder() + QStringLiteral("/From phone/photo.jpg");
    auto arrived = [&] {
        QFile file(local);
        return file.open(QIODevice::ReadOnly) && file.readAll() == bytes;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(arrived() || m_client.state() == QProcess::NotRunning, "the file did not come down",
                              60000);
    QVERIFY2(arrived(), clientLog().right(4000).constData());
    // No temporary download file is left next to it.
    QVERIFY(!QFile::exists(local + QStringLiteral(".yelvoclouddownload")));
}

void TestE2eBackup::linkCommandsStayInTheirFolders()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    QVERIFY(m_extension->isConnected());
    // The peer on the link names folders beside and above the known ones
    // through "..", "." and empty sections and through a link: none of it
    // reaches the backup. A plain exclude sent last shows that the client
    // has dealt with every command before it.
    const QString outside = home() + QStringLiteral("/Elsewhere");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(QFile::link(outside, home() + QStringLiteral("/Documents/away")));
    const QString documents = home() + QStringLiteral("/Documents");
    const QList<QPair<QString, QString>> refused = {
        {QStringLiteral("exclude"), documents + QStringLiteral("/Notes/../../Pictures/Holiday")},
        {QStringLiteral("exclude"), documents + QStringLiteral("/..")},
        {QStringLiteral("exclude"), documents + QStringLiteral("/./Notes")},
        {QStringLiteral("exclude"), documents + QStringLiteral("//Archive")},
        {QStringLiteral("exclude"), documents + QStringLiteral("/away/x")},
        {QStringLiteral("delete"), syncFolder() + QStringLiteral("/../Pictures")},
        {QStringLiteral("delete"), documents + QStringLiteral("/../Pictures")},
        {QStringLiteral("sharedfolderoptions"), syncFolder() + QStringLiteral("/..")},
    };
    for (const auto &command : refused)
        QVERIFY(m_extension->command(command.first, command.second));
    const QString archive = documents + QStringLiteral("/Archive");
    QVERIFY(m_extension->command(QStringLiteral("exclude"), archive));
    auto lastRoots = [&] {
        QStringList out;
        if (!m_extension->rootLists.isEmpty()) {
            for (const shellext::net::RootEntry &e : m_extension->rootLists.last().roots)
                out << QStringLiteral("%1 %2").arg(int(e.type)).arg(e.path);
        }
        return out;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(lastRoots().contains(QStringLiteral("2 ") + archive), qPrintable(lastRoots().join('\n')),
                              20000);
    // Both folders are still backed up, and no exclude names a path it was not given plainly.
    const QStringList roots = lastRoots();
    QVERIFY2(roots.contains(QStringLiteral("1 ") + documents), qPrintable(roots.join('\n')));
    QVERIFY2(roots.contains(QStringLiteral("1 ") + home() + QStringLiteral("/Pictures")), qPrintable(roots.join('\n')));
    for (const QString &root : roots) {
        QVERIFY2(!root.contains(QLatin1String("/..")) && !root.contains(QLatin1String("/./"))
                     && !root.contains(QLatin1String("//")) && !root.contains(QLatin1String("/away"))
                     && !root.contains(QLatin1String("Holiday")),
                 qPrintable(root));
    }
    // Each was refused, and said so.
    for (const auto &command : refused) {
        const QByteArray line = QStringLiteral("Refusing shell command [%1] for %2").arg(command.first, command.second).toUtf8();
        QTRY_VERIFY2_WITH_TIMEOUT(clientLog().contains(line), line.constData(), 10000);
    }
    QVERIFY(QFile::remove(home() + QStringLiteral("/Documents/away")));
}

void TestE2eBackup::endOfSessionEndsTheClientCleanly()
{
    QVERIFY2(m_client.state() == QProcess::Running, "the client is not running (an earlier step failed)");
    m_client.terminate(); // SIGTERM, as at the end of the session
    // Shutdown ends within its 30 s watchdog.
    QVERIFY2(m_client.waitForFinished(40000), "the client did not end within its shutdown watchdog");
    const QByteArray log = clientLog();
    QVERIFY2(m_client.exitStatus() == QProcess::NormalExit, log.right(4000).constData());
    QVERIFY2(m_client.exitCode() == 0, log.right(4000).constData());
    QVERIFY2(log.contains("Shutdown completed in "), log.right(4000).constData());
    // The sync engine stopped and its thread ended.
    QVERIFY2(log.contains("Stopping the sync for the end of the process"), log.right(4000).constData());
    QVERIFY2(log.contains("The sync engine has shut down"), log.right(4000).constData());
    for (const char *warning : kThreadWarnings) {
        const int at = log.indexOf(warning);
        const int lineStart = at < 0 ? 0 : log.lastIndexOf('\n', at) + 1;
        QVERIFY2(at < 0, (log.mid(lineStart, at - lineStart) + warning + QByteArray(" ... (after: ") +
                          log.mid(qMax(0, lineStart - 800), qMin(800, lineStart)) + ")")
                             .constData());
    }
}

QTEST_GUILESS_MAIN(TestE2eBackup)
#include "tst_e2e_backup.moc"
