/*
 * Checks the reset from the path predicates up to a full run that ends a real child process,
 * deletes real files and starts a program again. The two YReset tests share one process-wide
 * network switch, so their order matters: the refused start needs it still on, and the successful
 * reset leaves it off. Work done outside this process is followed through files that appear or
 * vanish, each with a time limit. The last two tests swap static callables of resetYelvoEvent; the
 * side pane test needs the built-in clearShellFolder and so runs before the slot that replaces it.
 */
#include "bookmarks.h"
#include "brand.h"
#include "registry.h"
#include "shellutil.h"
#include "whitelabel.h"
#include "ynetworkaccessmanager.h"
#include "yreset.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// True only when the file opened and took every byte. The mkpath result is not looked at, because
// a missing folder makes open fail anyway. Leaving the scope closes the file.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestReset : public QObject
{
    Q_OBJECT

private slots:
    void ownPaths_data();
    void ownPaths();
    void helperThatCannotStartLeavesNetworkOn();
    void resetRemovesOnlyOurSettingsAndData();
    void userResetRemovesTheSidePaneEntry();
    void userResetWithoutSignInLibraryStillResets();
};

void TestReset::ownPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("settings");
    QTest::newRow("data folder") << "/home/u/.local/share/Yelvo/YelvoWorld" << true << false;
    QTest::newRow("settings file") << "/home/u/.config/Yelvo/YelvoWorld.conf" << false << true;
    QTest::newRow("root") << "/" << false << false;
    QTest::newRow("home") << "/home/u" << false << false;
    QTest::newRow("relative") << "share/Yelvo/YelvoWorld" << false << false;
    // Cleaned, this would read /home/Yelvo/YelvoWorld and end in the right two names; the row
    // expects the ".." as written to be enough for a refusal.
    QTest::newRow("dot dot") << "/home/u/../Yelvo/YelvoWorld" << false << false;
    QTest::newRow("trailing slash") << "/home/u/Yelvo/YelvoWorld/" << false << false;
    // The last two names match, but no folder stands above them.
    QTest::newRow("only the name") << "/Yelvo/YelvoWorld" << false << false;
    QTest::newRow("other application") << "/home/u/.local/share/Yelvo/Other" << false << false;
}

// Both predicates run on each row, so the data folder must also fail as a settings file and the
// other way round.
void TestReset::ownPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, folder);
    QFETCH(bool, settings);
    QCOMPARE(isOwnDataFolder(path), folder);
    QCOMPARE(isOwnSettingsFile(path), settings);
}

void TestReset::helperThatCannotStartLeavesNetworkOn()
{
    ResetPlan plan = ResetPlan::forThisProcess();
    // A starter that returns false plays the helper that cannot be launched; the rest of the plan
    // is the real one.
    plan.starter = [](const QString &, const QStringList &, const QString &) { return false; };
    QVERIFY(!YNetworkAccessManager::network_disabled());
    QVERIFY(!YReset(plan));
    QVERIFY(!YNetworkAccessManager::network_disabled());
    QVERIFY(!QFile::exists(plan.tempDir + QStringLiteral("/unlink.sh")));
}

void TestReset::resetRemovesOnlyOurSettingsAndData()
{
    const QString home = QDir::homePath();
    // A failed check returns here, before anything is written or deleted, so a real home folder is
    // left alone.
    QVERIFY(home.startsWith(QDir::tempPath()) || qEnvironmentVariableIsSet("YELVO_TEST_ROOT"));

    // Our settings and data.
    {
        auto store = Brand::openSettingsStore();
        store->setValue(QStringLiteral("locale/uname"), QStringLiteral("alice"));
        store->sync();
    }
    ResetPlan plan = ResetPlan::forThisProcess();
    QVERIFY(QFile::exists(plan.settingsFile));
    const QString data = local_app_data_path();
    QVERIFY(writeFile(data + QStringLiteral("/db/main.db"), "old"));
    QVERIFY(writeFile(data + QStringLiteral("/log/yelvo.log"), "log"));

    // Everything else that must stay.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString share = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QStringList others{home + QStringLiteral("/notes.txt"), home + QStringLiteral("/Yelvocloud/report.doc"),
                             config + QStringLiteral("/Yelvo/Other.conf"), config + QStringLiteral("/other/app.conf"),
                             share + QStringLiteral("/Yelvo/OtherApp/keep"), share + QStringLiteral("/other/keep")};
    for (const QString &path : others)
        QVERIFY(writeFile(path, "keep"));

    // The process to end stands in for the client.
    QProcess client;
    // Sleeps for 30 s, longer than the 15 s allowed below, so the process cannot pass that wait by
    // ending on its own.
    client.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(client.waitForStarted(5000));
    // Process id and executable must describe the same process. Both point at the child, since
    // this process has to survive to check the result.
    plan.pid = client.processId();
    plan.processExe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(plan.pid)).symLinkTarget();
    QVERIFY(!plan.processExe.isEmpty());
    // A folder that is not ours is never removed, whatever the plan says.
    plan.dataFolders << home;
    const QString marker = home + QStringLiteral("/restarted");
    plan.program = QStringLiteral("/bin/sh");
    // The shell takes the argument after the command string as $0, so the marker path needs no
    // quoting of its own inside the script.
    plan.arguments = QStringList{QStringLiteral("-c"), QStringLiteral("echo restarted > \"$0\""), marker};

    QVERIFY(YReset(plan));
    QVERIFY(YNetworkAccessManager::network_disabled());

    QVERIFY(client.waitForFinished(15000));
    QCOMPARE(client.exitStatus(), QProcess::CrashExit); // ended by its signal
    // The restarted program is no child of this test, so its marker file is the sign that it ran.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(plan.tempDir + QStringLiteral("/unlink.sh")), 5000);

    QVERIFY(!QFile::exists(plan.settingsFile));
    QVERIFY(!QFileInfo::exists(data));
    for (const QString &path : others)
        QVERIFY2(QFile::exists(path), qPrintable(path));
}

void TestReset::userResetRemovesTheSidePaneEntry()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Yelvocloud"));
    QVERIFY(QDir().mkpath(folder));
    const QUuid id = WhiteLabel::instance()->shellFolderGuid();
    QVERIFY(shellutil::setup_windows_shell_folder(id, QStringLiteral("icon,0"), folder, QStringLiteral("Yelvocloud")));
    QVERIFY(platform::Bookmarks::contains(folder));
    // The default removal, with the reset itself left out.
    const auto reset = resetYelvoEvent::reset;
    // No check stands between this swap and the restore: a failing one would return early and
    // leave the empty reset installed.
    resetYelvoEvent::reset = [] {};
    resetYelvoEvent::doReset();
    resetYelvoEvent::reset = reset;
    QVERIFY(!platform::Bookmarks::contains(folder));
    const QString key = QStringLiteral("Software\\Classes\\CLSID\\") + id.toString(QUuid::WithBraces).toUpper();
    QVERIFY(!platform::registry::keyExists(platform::registry::Hive::CurrentUser, key));
}

void TestReset::userResetWithoutSignInLibraryStillResets()
{
    QStringList steps;
    resetYelvoEvent::clearShellFolder = [&steps] { steps << QStringLiteral("shell"); };
    resetYelvoEvent::reset = [&steps] { steps << QStringLiteral("reset"); };
    resetYelvoEvent::doReset();
    // Comparing the whole list fixes the order and also rules out a step that runs twice.
    QCOMPARE(steps, (QStringList{"shell", "reset"}));
}

QTEST_GUILESS_MAIN(TestReset)
#include "tst_reset.moc"
