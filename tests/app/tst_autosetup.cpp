// Unattended set-up as an installer runs it: the real program against the
// service emulator, each run in a private home of its own.

#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "mountpointdatabase.h"
#include "whitelabel.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {

// Holds what run() saw of one client process. The defaults stand for a process that never started.
struct Outcome
{
    // Check this before the code: after a timeout the process has not exited, so its code means
    // nothing yet.
    bool finished = false;
    // The exit status after a normal end, -1 if the process did not start, -2 if it crashed.
    int code = -1;
    QByteArray out;
};

// Packs the settings as compact JSON in Base64, the one form the tests hand to --autosetup,
// whether as an argument or on standard input.
QByteArray configuration(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64();
}

// The backed-up folders the client will find at its next start, by name.
QHash<QString, Mountpoint> enteredFolders(const QString &databasePath)
{
    QHash<QString, Mountpoint> out;
    MountpointDatabase database(databasePath, QStringLiteral("autosetup-check"));
    // A database that cannot be opened gives an empty hash, which setsUpTheClient() notices as a
    // size of 0 instead of 2.
    if (database.open().code() != 0)
        return out;
    const QList<Mountpoint *> all = database.list();
    // The pointers from list() are deleted here, so each entry is copied into the hash first and
    // the result stays usable after the database is closed. Of two entries with the same name, the
    // later one would win.
    for (Mountpoint *m : all) {
        out.insert(m->name, *m);
        delete m;
    }
    database.close();
    return out;
}

} // namespace

// One emulator serves the whole class, while init() gives each test and each data row a new home
// directory and device name. A test prepares files or faults, runs the client to its end through
// run(), then compares the exit code, the emulator's store and the files left in the home. Only
// tokenLeavesCommandLine() starts the process itself, because it has to look at it while it runs.
class TestAutosetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void setsUpTheClient();
    void readsConfigurationFromStandardInput();
    void malformedConfigurationLeavesInstallation_data();
    void malformedConfigurationLeavesInstallation();
    void failingStep_data();
    void failingStep();
    void oneFailingFolderLeavesTheRestSetUp();
    void wipeKeepsForeignFolders();
    void tokenLeavesCommandLine();

private:
    // These paths all lie inside the current m_home, so they are valid only after init() and
    // change with each test.
    QString home() const { return m_home->path() + QStringLiteral("/home"); }
    QString configFile() const { return m_home->path() + QStringLiteral("/config/Yelvo/YelvoWorld.conf"); }
    QString appData() const { return m_home->path() + QStringLiteral("/data/Yelvo/YelvoWorld"); }
    // Takes the folder name from WhiteLabel instead of a literal, so the expected path follows the
    // product name built into this test.
    QString syncFolder() const { return home() + QLatin1Char('/') + WhiteLabel::instance()->productName(); }
    QJsonObject goodConfig();
    Outcome run(const QStringList &arguments, const QByteArray &input = QByteArray());

    // Declared before the emulator so that it is destroyed after it: the emulator's directory lies
    // in here and must outlast it.
    QTemporaryDir m_state;
    std::unique_ptr<yemu::Emulator> m_emulator;
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_device;
    // Counts up in init() and is never reset, which keeps device names distinct across tests and
    // data rows.
    int m_runs = 0;
};

void TestAutosetup::initTestCase()
{
    QVERIFY(m_state.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_state.path() + QStringLiteral("/emulator"), &why, false);
    // A failure in initTestCase() makes Qt Test skip all tests, so the others may use m_emulator
    // without checking it.
    QVERIFY2(m_emulator, qPrintable(why));
}

void TestAutosetup::init()
{
    // The emulator outlives each test, so a fault set by one would otherwise hit the next.
    m_emulator->clearFaults();
    // tokenLeavesCommandLine() waits for the first request; one left over from an earlier run
    // would end that wait at once.
    m_emulator->clearRequests();
    // Every run creates a device of its own name.
    m_device = QStringLiteral("Laptop%1").arg(++m_runs);
    // Replacing the pointer also deletes the previous test's directory with all its contents.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // Documents and Pictures exist, Videos deliberately does not: goodConfig() asks for all three,
    // and setsUpTheClient() expects only two to be entered.
    for (const char *sub : {"home/Documents", "home/Pictures", "config/Yelvo", "data", "cache", "tmp", "runtime"})
        QVERIFY(QDir().mkpath(m_home->path() + QLatin1Char('/') + QLatin1String(sub)));
    // By the XDG rules a runtime directory may be accessible to its owner only, hence mode 0700.
    QFile::setPermissions(m_home->path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The deployment points the client at the emulator.
    QSettings settings(configFile(), QSettings::IniFormat);
    // The line holds key=value pairs separated by spaces. Only the first equals sign splits a
    // pair, so "a/b=x=y" gives the key a/b and the value x=y.
    for (const QString &pair : m_emulator->settingsLine(false).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        settings.setValue(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
}

// Builds a configuration for the current device and requests a one-time token on each call, so
// call it once per run and after init().
QJsonObject TestAutosetup::goodConfig()
{
    return QJsonObject{{QStringLiteral("username"), QStringLiteral("alice")},
                       {QStringLiteral("email"), QStringLiteral("alice@example.org")},
                       {QStringLiteral("one-time-token"), m_emulator->createOneTimeToken(QStringLiteral("alice"))},
                       {QStringLiteral("device-name"), m_device},
                       {QStringLiteral("default-folders"),
                        QJsonArray{QStringLiteral("documents"), QStringLiteral("pictures"), QStringLiteral("videos")}}};
}

Outcome TestAutosetup::run(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    const QProcessEnvironment env = testsupport::isolatedEnvironment(m_home->path());
    process.setProcessEnvironment(env);
    // Puts standard error into the same buffer, so failure messages show it and the search for the
    // token covers both streams.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(YELVO_PATH), arguments);
    Outcome outcome;
    if (!process.waitForStarted(10000))
        return outcome;
    if (!input.isEmpty())
        process.write(input);
    // Sends the end of input once pending data is written. Without it a client reading its
    // configuration from standard input could wait for more, and the "-" row without input relies
    // on it.
    process.closeWriteChannel();
    // Waits up to two minutes. If the client is still running after that, the QProcess destructor
    // kills it on return.
    outcome.finished = process.waitForFinished(120000);
    outcome.out = process.readAll();
    outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    return outcome;
}

void TestAutosetup::setsUpTheClient()
{
    {
        // What an earlier installation left is wiped.
        QSettings earlier(configFile(), QSettings::IniFormat);
        // The two values test different things: yth/oldvalue has to be gone after the run, while
        // locale/uname has to change from bob to alice. The enclosing scope makes QSettings write
        // them to disk before the client starts.
        earlier.setValue(QStringLiteral("yth/oldvalue"), QStringLiteral("x"));
        earlier.setValue(QStringLiteral("locale/uname"), QStringLiteral("bob"));
    }
    QVERIFY(QDir().mkpath(appData() + QStringLiteral("/db")));
    QFile earlierDb(appData() + QStringLiteral("/db/old.db"));
    QVERIFY(earlierDb.open(QIODevice::WriteOnly));
    earlierDb.close();
    const QJsonObject config = goodConfig();
    // Kept in plain form to search the log and the output for it at the end.
    const QString token = config.value(QStringLiteral("one-time-token")).toString();
    const Outcome outcome = run({QStringLiteral("--autosetup"), QString::fromLatin1(configuration(config))});
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.code == 0, outcome.out.right(3000).constData());

    // The service has the device and the two folders that exist ("videos" is no known folder).
    const QString device = QStringLiteral("/alice/") + m_device;
    // A failed QVERIFY in the lambda marks the test as failed but returns from the lambda only, so
    // the checks after withStore() still run.
    m_emulator->withStore([&](yemu::Store &store) {
        QVERIFY(store.node(device).has_value());
        QVERIFY(store.node(device + QStringLiteral("/Documents")).has_value());
        QVERIFY(store.node(device + QStringLiteral("/Pictures")).has_value());
        QVERIFY(!store.node(device + QStringLiteral("/Videos")).has_value());
    });
    QSettings settings(configFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("setup/completed")).toBool(), true);
    QVERIFY(!settings.contains(QStringLiteral("yth/oldvalue")));
    // The old file must be gone although the db directory exists again further down: the wipe
    // removes the content and the set-up creates the directory anew.
    QVERIFY(!earlierDb.exists());
    QVERIFY(settings.contains(QStringLiteral("yauth/apihost")));
    QCOMPARE(settings.value(QStringLiteral("locale/uname")).toString(), QStringLiteral("alice"));
    QCOMPARE(settings.value(QStringLiteral("locale/devname")).toString(), m_device);
    QCOMPARE(settings.value(QStringLiteral("sync/enabled")).toBool(), true);
    QCOMPARE(settings.value(QStringLiteral("sync/local/location")).toString(), syncFolder());
    // The client's own database holds both folders, made on the service.
    const QHash<QString, Mountpoint> entered = enteredFolders(appData() + QStringLiteral("/db/mm.db"));
    // Exactly two entries: the requested "videos" must not leave one behind.
    QCOMPARE(entered.size(), 2);
    for (const QString &name : {QStringLiteral("Documents"), QStringLiteral("Pictures")}) {
        QCOMPARE(entered.value(name).path, home() + QLatin1Char('/') + name);
        QCOMPARE(entered.value(name).status, Mountpoint::Ready);
        QCOMPARE(entered.value(name).device, m_device);
    }
    QFile state(syncFolder() + QStringLiteral("/.yelvocloudsyncstate"));
    QVERIFY(state.open(QIODevice::ReadOnly));
    const QJsonObject sync = QJsonDocument::fromJson(state.readAll()).object();
    QCOMPARE(sync.value(QStringLiteral("remote")).toString(), QStringLiteral("/alice/Yelvo/Sync"));
    QVERIFY(QFileInfo(appData() + QStringLiteral("/db")).isDir());
    // The sync folder is a place of the file manager's side pane.
    QFile bookmarks(m_home->path() + QStringLiteral("/config/gtk-3.0/bookmarks"));
    QVERIFY(bookmarks.open(QIODevice::ReadOnly));
    // A bookmark line is a URL, a space and a label. Including the space makes the URL end there,
    // so a bookmark for a longer path that merely starts with the sync folder does not match.
    QVERIFY(bookmarks.readAll().contains(QUrl::fromLocalFile(syncFolder()).toEncoded() + ' '));

    // The install log is in the private temporary folder and holds no token.
    QByteArray log;
    // Searches at any depth, so the test does not depend on the name of the log's directory. If no
    // log turns up, the buffer stays empty and the check for the "finished autosetup ok" line
    // fails.
    QDirIterator it(m_home->path() + QStringLiteral("/tmp"), {QStringLiteral("yelvoinstalllog.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Checks the directory around the log, not the log itself: neither the group nor others
        // may read it.
        QVERIFY((QFile::permissions(QFileInfo(f).path()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup)) == 0);
        log += f.readAll();
    }
    QVERIFY(log.contains("finished autosetup ok"));
    QVERIFY(!log.contains(token.toUtf8()));
    QVERIFY(!outcome.out.contains(token.toUtf8()));
}

void TestAutosetup::readsConfigurationFromStandardInput()
{
    // The argument "-" makes the client read standard input. The added newline, as a shell's echo
    // would send it, must not spoil the Base64 text.
    const Outcome outcome = run({QStringLiteral("--autosetup"), QStringLiteral("-")}, configuration(goodConfig()) + "\n");
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.code == 0, outcome.out.right(3000).constData());
    const QString device = QStringLiteral("/alice/") + m_device;
    m_emulator->withStore([&](yemu::Store &store) { QVERIFY(store.node(device).has_value()); });
}

void TestAutosetup::malformedConfigurationLeavesInstallation_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::newRow("not Base64") << QByteArray("{not base64!}");
    // Valid Base64 and valid JSON, but the top level has to be an object.
    QTest::newRow("a JSON array") << QByteArray("[1,2]").toBase64();
    QTest::newRow("not JSON") << QByteArray("username=alice").toBase64();
    QTest::newRow("no one-time token") << configuration({{QStringLiteral("username"), QStringLiteral("alice")}});
    QTest::newRow("no user") << configuration({{QStringLiteral("token"), QStringLiteral("abc")}});
    // With "-" and no input, run() closes standard input at once, so the client receives an empty
    // configuration.
    QTest::newRow("empty") << QByteArray("-");
}

void TestAutosetup::malformedConfigurationLeavesInstallation()
{
    QFETCH(QByteArray, argument);
    {
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("locale/uname"), QStringLiteral("bob"));
    }
    QVERIFY(QDir().mkpath(appData() + QStringLiteral("/db")));
    QFile kept(appData() + QStringLiteral("/db/mm.db"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    // The content is no real database and need not be, since the test only asks whether the file
    // is still there.
    kept.write("data");
    kept.close();

    const Outcome outcome = run({QStringLiteral("--autosetup"), QString::fromLatin1(argument)});
    QVERIFY(outcome.finished);
    // Status 8 has to come before the wipe: the user name bob and the old mm.db both survive,
    // unlike in setsUpTheClient().
    QCOMPARE(outcome.code, 8);
    QSettings settings(configFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("locale/uname")).toString(), QStringLiteral("bob"));
    QVERIFY(QFile::exists(kept.fileName()));
}

// Each row breaks one step and names the exit status that belongs to it. Qt Test calls this
// function before init() runs for the rows, so m_device is not yet the device of the run; the
// pattern therefore carries the placeholder DEVICE, which failingStep() replaces.
void TestAutosetup::failingStep_data()
{
    QTest::addColumn<QString>("faultPath");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("badToken");
    QTest::addColumn<bool>("blockSyncFolder");
    QTest::addColumn<int>("code");
    QTest::newRow("one-time token refused") << QString() << QString() << true << false << 1;
    QTest::newRow("sync folder cannot be made") << QString() << QString() << false << true << 2;
    QTest::newRow("device not created") << QStringLiteral("^/yfs/alice/DEVICE$") << QStringLiteral("POST") << false
                                        << false << 4;
    QTest::newRow("customer information") << QStringLiteral("^/session/v1/customer$") << QString() << false << false
                                          << 5;
    QTest::newRow("OpenID configuration") << QStringLiteral("linksByBrand") << QString() << false << false << 6;
}

void TestAutosetup::failingStep()
{
    QFETCH(QString, faultPath);
    QFETCH(QString, method);
    QFETCH(bool, badToken);
    QFETCH(bool, blockSyncFolder);
    QFETCH(int, code);
    if (!faultPath.isEmpty()) {
        // For the device Laptop9 the pattern becomes ^/yfs/alice/Laptop9$. The anchors keep the
        // fault off the folders below the device.
        yemu::Fault fault = yemu::Fault::withStatus(QString(faultPath).replace(QStringLiteral("DEVICE"), m_device), 500);
        fault.method = method;
        m_emulator->addFault(fault);
    }
    if (blockSyncFolder) {
        // A plain file with the sync folder's name prevents a directory from being created there.
        QFile blocker(syncFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    QJsonObject config = goodConfig();
    if (badToken)
        config.insert(QStringLiteral("one-time-token"), QStringLiteral("not-a-token"));
    const Outcome outcome = run({QStringLiteral("--autosetup"), QString::fromLatin1(configuration(config))});
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.code == code, outcome.out.right(3000).constData());
    QSettings settings(configFile(), QSettings::IniFormat);
    // A missing key also reads as false, so this holds whether the client never wrote the flag or
    // wrote it as false.
    QVERIFY(!settings.value(QStringLiteral("setup/completed")).toBool());
}

void TestAutosetup::oneFailingFolderLeavesTheRestSetUp()
{
    // A folder the service does not create is no failure of the backup step:
    // it stays entered, not yet made, and the client makes it once it runs.
    // Only a local database fault fails that step (status 7).
    m_emulator->addFault([this] {
        // Limited to POST on this one folder, so creating the device and Documents still succeeds.
        yemu::Fault fault = yemu::Fault::withStatus(QStringLiteral("^/yfs/alice/%1/Pictures$").arg(m_device), 500);
        fault.method = QStringLiteral("POST");
        return fault;
    }());
    const Outcome outcome = run({QStringLiteral("--autosetup"), QString::fromLatin1(configuration(goodConfig()))});
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.code == 0, outcome.out.right(3000).constData());
    const QString device = QStringLiteral("/alice/") + m_device;
    m_emulator->withStore([&](yemu::Store &store) {
        QVERIFY(store.node(device + QStringLiteral("/Documents")).has_value());
        QVERIFY(!store.node(device + QStringLiteral("/Pictures")).has_value());
    });
    const QHash<QString, Mountpoint> entered = enteredFolders(appData() + QStringLiteral("/db/mm.db"));
    QCOMPARE(entered.value(QStringLiteral("Documents")).status, Mountpoint::Ready);
    // Added here against Ready for Documents is what tells a folder still to be made from one the
    // service already has.
    QCOMPARE(entered.value(QStringLiteral("Pictures")).status, Mountpoint::Added);
    QSettings settings(configFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("setup/completed")).toBool(), true);
}

void TestAutosetup::wipeKeepsForeignFolders()
{
    // Something other than the client's own folder where its application data
    // belongs is not removed: the run stops with 9.
    QVERIFY(QDir().mkpath(QFileInfo(appData()).path()));
    // A file takes the place of the directory itself, so only its parent is created beforehand.
    QFile foreign(appData());
    QVERIFY(foreign.open(QIODevice::WriteOnly));
    foreign.write("not ours");
    foreign.close();
    const Outcome outcome = run({QStringLiteral("--autosetup"), QString::fromLatin1(configuration(goodConfig()))});
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.code, 9);
    QVERIFY(QFileInfo(appData()).isFile());
}

// Cannot use run(), which returns only after the client has exited, when its command line can no
// longer be read.
void TestAutosetup::tokenLeavesCommandLine()
{
    // The sign-in configuration takes a while, so the run can be looked at.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("linksByBrand");
    // Holds the client for 1.5 seconds at this request, which keeps the process alive while its
    // command line is read.
    slow.delayMs = 1500;
    m_emulator->addFault(slow);
    const QByteArray argument = configuration(goodConfig());
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("TMPDIR"), m_home->path() + QStringLiteral("/tmp"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(YELVO_PATH), {QStringLiteral("--autosetup"), QString::fromLatin1(argument)});
    QVERIFY(process.waitForStarted(10000));
    // Linux shows the arguments of a running process here. The file is opened only after the first
    // request, as its content reflects the moment of reading.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
    // Once the run has reached the service, its command line no longer shows the configuration.
    QTRY_VERIFY_WITH_TIMEOUT(!m_emulator->requests().isEmpty(), 10000);
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QByteArray shown = cmdline.readAll();
    // Shows that the read reached the live client; an empty result would otherwise pass the next
    // check.
    QVERIFY(shown.contains("--autosetup"));
    // Sixteen Base64 characters stand for the first 12 bytes of JSON. Qt writes object keys in
    // sorted order, so these are {"default-fo, and even a remnant of the argument's beginning
    // would be found.
    QVERIFY(!shown.contains(argument.left(16)));
    QVERIFY(process.waitForFinished(60000));
    // Changing its own command line must not disturb the set-up, which still has to end with 0.
    QCOMPARE(process.exitCode(), 0);
}

// Runs the tests on a QCoreApplication, so this test program needs no display.
QTEST_GUILESS_MAIN(TestAutosetup)
#include "tst_autosetup.moc"
