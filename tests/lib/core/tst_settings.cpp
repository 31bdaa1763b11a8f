/*
 * Checks the settings store: its defaults, the signals its setters send, what reaches the disk,
 * and the folders derived from it. The tests share one YWSettings object, while init() empties the
 * stored values before each test and data row; values the object holds in memory, such as a loaded
 * password, can outlive that. To see what a fresh process would read, runChild() starts this same
 * program with --child, and main() sends it to childMain() instead of the tests. The program
 * expects XDG_CONFIG_HOME and XDG_DATA_HOME to be set in its environment.
 */
#include "signallog.h"
#include "autostart.h"
#include "privatefiles.h"
#include "whitelabel.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <functional>

using Setter = std::function<void(YWSettings *)>;
// Needed so that setterSignals_data() can keep a callable in a data column, which stores its
// values as QVariant.
Q_DECLARE_METATYPE(Setter)

namespace {

// Runs this test program again as a separate process in the same isolated
// folders; the child prints its answer on standard output.
QString runChild(const QStringList &arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child")} + arguments);
    // A child that does not start, runs longer than 20 seconds or exits with a code other than 0
    // yields a text in angle brackets. No test expects such a text, so the comparison fails and
    // shows the child's error output.
    if (!child.waitForFinished(20000) || child.exitCode() != 0)
        return QStringLiteral("<child failed: %1>").arg(QString::fromUtf8(child.readAllStandardError()));
    // Trimming removes the line end that childMain() prints, but also any blanks around the value
    // itself.
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

int childMain(const QStringList &arguments)
{
    YWSettings *settings = YWSettings::instance();
    // value() gives an empty string when the argument is missing, so a call without a command ends
    // in the last branch and returns 2, which runChild() reports as a failure.
    const QString command = arguments.value(0);
    // The password is printed in brackets so that an empty one, "[]", can be told from no output
    // at all. The setpasswd command prints nothing, and its caller expects an empty answer.
    QTextStream out(stdout);
    if (command == QLatin1String("passwd"))
        out << "[" << settings->passwd() << "]\n";
    else if (command == QLatin1String("setpasswd"))
        settings->setPasswd(arguments.value(1));
    else if (command == QLatin1String("value"))
        out << settings->userValue(arguments.value(1)) << "\n";
    else
        return 2;
    return 0;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and some rely on it: defaults() comes
// before any test that sets a password, and the test that deletes the shared object comes last.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void defaults();
    void baseUrl_data();
    void baseUrl();
    void userNameIsLowerCase();
    void setterSignals_data();
    void setterSignals();
    void listenersMayReadTheStore();
    void syncSetupCompletedSignalsOnlyWhenTrue();
    void shouldLogSignalsOnChange();
    void resetSetupIfNoUser_data();
    void resetSetupIfNoUser();
    void startupMode();
    void startupModeName_data();
    void startupModeName();
    void protectedValuesAreEncrypted();
    void passwordAcrossProcesses();
    void clearPasswdKeepsLoadedPassword();
    void storeIsPrivate();
    void userValues();
    void appDir();
    void derivedFolders();
    void tempDirIsNeverShared();
    void declaredKeys();
    void clientId();
    void runAtStartUp();
    void desktopScalingBeforeStart_data();
    void desktopScalingBeforeStart();
    void organizationFlags();
    void pauseRecordsTime();
    // Last: it replaces the process's store.
    void firstUseFromAServiceThread();
};

void TestSettings::init()
{
    // Clears through a second handle on the same storage and leaves the shared YWSettings object
    // alive, so its getters fall back to their defaults.
    auto store = YWSettings::openBackingStore();
    store->clear();
    store->sync();
}

void TestSettings::defaults()
{
    YWSettings *s = YWSettings::instance();
    QCOMPARE(s->protocol(), QStringLiteral("https"));
    QCOMPARE(s->port(), 443);
    QCOMPARE(s->ctxp(), QStringLiteral("/yfs"));
    // The default port 443 does not show up in the address because it is the usual one for https.
    QCOMPARE(s->baseUrl(), QStringLiteral("https://") + WhiteLabel::instance()->fileServiceHost() + QStringLiteral("/yfs"));
    QCOMPARE(s->uploadRate(), 0);
    QCOMPARE(s->downloadRate(), 0);
    QCOMPARE(s->maxUploads(), 2);
    QCOMPARE(s->maxDownloads(), 6);
    QCOMPARE(s->useProxy(), 0);
    QCOMPARE(s->proxyHost(), QString());
    QCOMPARE(s->proxyPort(), 0);
    QCOMPARE(s->useProxyAuth(), false);
    QCOMPARE(s->proxyPass(), QString());
    QCOMPARE(s->useDownloadwizardToolTip(), false);
    QCOMPARE(s->uname(), QString());
    // Holds only while no earlier test has set a password, since the object goes on returning a
    // loaded password after the stored one is gone.
    QCOMPARE(s->passwd(), QString());
    // The language is the first two letters of the system locale, so "nb_NO" gives "nb".
    QCOMPARE(s->language(), QLocale::system().name().left(2));
    QCOMPARE(s->logLevel(), QStringLiteral("DEBUG"));
    QCOMPARE(s->updateChannel(), QStringLiteral("2018"));
    QVERIFY(s->sleepManagerEnabled());
    QVERIFY(!s->isSetupCompleted());
    QVERIFY(!s->isPaused());
    QVERIFY(!s->includeHidden());
    QVERIFY(s->notifyOnCompletedTransfer());
    QVERIFY(s->useKiloBits());
    QCOMPARE(s->lastDownloadLocation(), QDir::homePath());
    QVERIFY(!s->patchApplied());
    QVERIFY(!s->patchAppliedAgain());
    QVERIFY(s->useDesktopScaling());
    QCOMPARE(s->syncLocalLocation(), s->defaultSyncFolder());
    QVERIFY(!s->isSyncSetupCompleted());
    QVERIFY(!s->isSyncSetup());
    QVERIFY(!s->isSyncEnabled());
    QCOMPARE(s->syncDbPath(), s->defaultSyncDbPath());
    QCOMPARE(s->userValue(QStringLiteral("missing")), QByteArray());
    QVERIFY(!s->shouldLog());
    QCOMPARE(s->startupMode(), StartupMode::Connecting);
}

void TestSettings::baseUrl_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("ctxp");
    QTest::addColumn<QString>("expected");
    // The port is left out only when it is the default for the row's own protocol. 443 therefore
    // disappears with https but stays with http, and 80 disappears with http.
    QTest::newRow("https default port") << "https" << 443 << "/yfs" << "https://HOST/yfs";
    QTest::newRow("https other port") << "https" << 8443 << "/yfs" << "https://HOST:8443/yfs";
    QTest::newRow("http 443") << "http" << 443 << "/yfs" << "http://HOST:443/yfs";
    QTest::newRow("http 80") << "http" << 80 << "/api" << "http://HOST/api";
}

void TestSettings::baseUrl()
{
    QFETCH(QString, protocol);
    QFETCH(int, port);
    QFETCH(QString, ctxp);
    QFETCH(QString, expected);
    YWSettings *s = YWSettings::instance();
    s->setProtocol(protocol);
    s->setPort(port);
    s->setCtxp(ctxp);
    // The stored host must have no effect here: the expected address takes its host from
    // WhiteLabel, which replaces the HOST marker in the row.
    s->setHost(QStringLiteral("elsewhere.invalid"));
    expected.replace(QStringLiteral("HOST"), WhiteLabel::instance()->fileServiceHost());
    QCOMPARE(s->baseUrl(), expected);
}

void TestSettings::userNameIsLowerCase()
{
    YWSettings::instance()->setUname(QStringLiteral("Ola.Nordmann@Example.COM"));
    QCOMPARE(YWSettings::instance()->uname(), QStringLiteral("ola.nordmann@example.com"));
}

// Each row pairs one setter call with the full list of signals it sends, in order. An empty list
// means that the setter must stay silent, so a new signal on any of these setters breaks its row.
void TestSettings::setterSignals_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<QStringList>("expected");

    const QStringList settingsChanged{QStringLiteral("settingsChanged")};
    QTest::newRow("protocol") << Setter([](YWSettings *s) { s->setProtocol(QStringLiteral("http")); }) << settingsChanged;
    QTest::newRow("port") << Setter([](YWSettings *s) { s->setPort(8443); }) << settingsChanged;
    QTest::newRow("ctxp") << Setter([](YWSettings *s) { s->setCtxp(QStringLiteral("/x")); }) << settingsChanged;
    QTest::newRow("host") << Setter([](YWSettings *s) { s->setHost(QStringLiteral("h")); }) << settingsChanged;
    QTest::newRow("ignoreSSL") << Setter([](YWSettings *s) { s->setIgnoreSSL(true); }) << settingsChanged;
    // The two rates are not alike: a new upload rate sends the general ratesChanged before its own
    // signal, a new download rate only its own.
    QTest::newRow("upload rate") << Setter([](YWSettings *s) { s->setUploadRate(100); })
                                 << QStringList{QStringLiteral("ratesChanged"), QStringLiteral("uploadRateChanged")};
    QTest::newRow("download rate") << Setter([](YWSettings *s) { s->setDownloadRate(100); })
                                   << QStringList{QStringLiteral("downloadRateChanged")};
    QTest::newRow("max uploads") << Setter([](YWSettings *s) { s->setMaxUploads(3); })
                                 << QStringList{QStringLiteral("maxUploadsChanged")};
    QTest::newRow("max downloads") << Setter([](YWSettings *s) { s->setMaxDownloads(3); })
                                   << QStringList{QStringLiteral("maxDownloadsChanged")};
    QTest::newRow("use proxy") << Setter([](YWSettings *s) { s->setUseProxy(2); })
                               << QStringList{QStringLiteral("proxyChanged")};
    QTest::newRow("proxy host") << Setter([](YWSettings *s) { s->setProxyHost(QStringLiteral("p")); }) << QStringList();
    QTest::newRow("proxy pass") << Setter([](YWSettings *s) { s->setProxyPass(QStringLiteral("p")); }) << QStringList();
    QTest::newRow("language") << Setter([](YWSettings *s) { s->setLanguage(QStringLiteral("nb")); })
                              << QStringList{QStringLiteral("languageChanged")};
    QTest::newRow("uname") << Setter([](YWSettings *s) { s->setUname(QStringLiteral("u")); })
                           << QStringList{QStringLiteral("userInfoChanged"), QStringLiteral("settingsChanged")};
    QTest::newRow("passwd") << Setter([](YWSettings *s) { s->setPasswd(QStringLiteral("p")); })
                            << QStringList{QStringLiteral("userInfoChanged"), QStringLiteral("settingsChanged")};
    // Setting name and password together sends one userInfoChanged and no settingsChanged. Two
    // separate calls to setUname() and setPasswd() would send four signals, and listeners would
    // see the new name with the old password in between.
    QTest::newRow("credentials")
        << Setter([](YWSettings *s) { s->setCredentials(QStringLiteral("u"), QStringLiteral("p")); })
        << QStringList{QStringLiteral("userInfoChanged")};
    QTest::newRow("setup completed") << Setter([](YWSettings *s) { s->setupCompleted(); })
                                     << QStringList{QStringLiteral("settingsChanged"), QStringLiteral("setupComplete")};
    QTest::newRow("setup incomplete") << Setter([](YWSettings *s) { s->setupIncomplete(); }) << settingsChanged;
    QTest::newRow("paused") << Setter([](YWSettings *s) { s->setPaused(true); })
                            << QStringList{QStringLiteral("pausedChanged")};
    QTest::newRow("include hidden") << Setter([](YWSettings *s) { s->setIncludeHidden(true); })
                                    << QStringList{QStringLiteral("includeHiddenChanged")};
    QTest::newRow("enabled") << Setter([](YWSettings *s) { s->setEnabled(false); })
                             << QStringList{QStringLiteral("disableYelvo"), QStringLiteral("settingsChanged")};
    QTest::newRow("capacity") << Setter([](YWSettings *s) { s->setCapacity({1000.0, 10.0}); })
                              << QStringList{QStringLiteral("settingsChanged"), QStringLiteral("capacityChanged")};
    QTest::newRow("scheduled backup") << Setter([](YWSettings *s) { s->setUseScheduledBackup(true); })
                                      << QStringList{QStringLiteral("useScheduledBackupStateChanged")};
    QTest::newRow("sync folder") << Setter([](YWSettings *s) { s->setSyncLocalLocation(QStringLiteral("/x")); })
                                 << QStringList{QStringLiteral("syncFolderLocationChanged")};
    QTest::newRow("notify") << Setter([](YWSettings *s) { s->setNotifyOnCompletedTransfer(false); }) << QStringList();
    QTest::newRow("kilobits") << Setter([](YWSettings *s) { s->setUseKiloBits(false); }) << settingsChanged;
    QTest::newRow("dev name") << Setter([](YWSettings *s) { s->setDevName(QStringLiteral("d")); }) << settingsChanged;
    QTest::newRow("sid") << Setter([](YWSettings *s) { s->setSID(QStringLiteral("s")); }) << settingsChanged;
}

void TestSettings::setterSignals()
{
    QFETCH(Setter, setter);
    QFETCH(QStringList, expected);
    // The log has to exist before the setter runs, or the signals would be missed.
    SignalLog log(YWSettings::instance());
    setter(YWSettings::instance());
    QCOMPARE(log.names, expected);
}

void TestSettings::listenersMayReadTheStore()
{
    // Signals come after the store's lock is released: a direct listener can
    // read and even write the store without a deadlock.
    YWSettings *s = YWSettings::instance();
    QStringList seen;
    // The connections end with this object. Without it the lambdas would stay connected to the
    // shared settings object and refer to local variables that no longer exist.
    QObject context;
    connect(s, &YWSettings::settingsChanged, &context, [&](YWSettings *store) {
        seen << store->baseUrl() + QLatin1Char(' ') + store->uname();
    });
    connect(s, &YWSettings::userInfoChanged, &context, [&](const QString &user, const QString &password) {
        seen << user + QLatin1Char('/') + password + QLatin1Char('/') + s->passwd();
    });
    connect(s, &YWSettings::pausedChanged, &context, [&](bool paused) { s->setShouldlog(paused); });
    s->setCredentials(QStringLiteral("Kari"), QStringLiteral("pw"));
    s->setPort(8443);
    s->setPaused(true);
    // One entry comes from setCredentials() through userInfoChanged and one from setPort() through
    // settingsChanged. setPaused() adds none, as it sends only pausedChanged, whose listener
    // writes to the store.
    QCOMPARE(seen.size(), 2);
    // The signal carries the name as it was typed, "Kari", while uname() in the next check gives
    // it in lower case. The third part shows that the new password can already be read when the
    // signal arrives.
    QCOMPARE(seen.at(0), QStringLiteral("Kari/pw/pw"));
    QVERIFY(seen.at(1).endsWith(QStringLiteral(":8443/yfs kari")));
    QVERIFY(s->shouldLog());
    s->setShouldlog(false);
}

void TestSettings::syncSetupCompletedSignalsOnlyWhenTrue()
{
    YWSettings *s = YWSettings::instance();
    QSignalSpy spy(s, &YWSettings::syncSetupCompleted);
    s->setSyncSetupCompleted(false);
    QCOMPARE(spy.count(), 0);
    s->setSyncSetupCompleted(true);
    s->setSyncSetupCompleted(true);
    // Both calls with true are announced, although the second changes nothing. Only the value
    // counts here, unlike with setShouldlog().
    QCOMPARE(spy.count(), 2);
    QVERIFY(s->isSyncSetupCompleted());
}

void TestSettings::shouldLogSignalsOnChange()
{
    YWSettings *s = YWSettings::instance();
    QSignalSpy spy(s, &YWSettings::shouldLogChanged);
    // Writing back the current value must not signal. The two flips after it each count once and
    // leave the flag as it was found.
    s->setShouldlog(s->shouldLog());
    QCOMPARE(spy.count(), 0);
    s->setShouldlog(!s->shouldLog());
    QCOMPARE(spy.count(), 1);
    s->setShouldlog(!s->shouldLog());
    QCOMPARE(spy.count(), 2);
}

void TestSettings::resetSetupIfNoUser_data()
{
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("stillCompleted");
    // A name of fewer than four characters counts as no user. "abc" therefore loses the completed
    // setup, while "abcd" keeps it.
    QTest::newRow("three letters") << true << "abc" << false;
    QTest::newRow("no user") << true << "" << false;
    QTest::newRow("four letters") << true << "abcd" << true;
    QTest::newRow("not completed") << false << "" << false;
}

void TestSettings::resetSetupIfNoUser()
{
    QFETCH(bool, completed);
    QFETCH(QString, user);
    QFETCH(bool, stillCompleted);
    YWSettings *s = YWSettings::instance();
    // The name is set first and the setup completed after it, so both are in place when the reset
    // is asked for.
    s->setUname(user);
    if (completed)
        s->setupCompleted();
    // The result is true in every row, whether or not anything was reset, so only
    // isSetupCompleted() tells what happened.
    QVERIFY(s->resetSetupIfNoUser());
    QCOMPARE(s->isSetupCompleted(), stillCompleted);
}

void TestSettings::startupMode()
{
    YWSettings *s = YWSettings::instance();
    QSignalSpy spy(s, &YWSettings::startupModeChanged);
    s->setStartupMode(StartupMode::Paused);
    s->setStartupMode(StartupMode::Paused);
    // The second call repeats the mode already set and must not signal again.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<StartupMode>(), StartupMode::Paused);
    QCOMPARE(s->startupMode(), StartupMode::Paused);
    // The object is shared with later tests, so the default mode is put back.
    s->setStartupMode(StartupMode::Connecting);
}

void TestSettings::startupModeName_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << "Connecting";
    // The values 1 and 5 are gaps in the enumeration. They give a text with the number in it and
    // not an empty name, so the gap can be seen wherever the name is shown.
    QTest::newRow("1") << 1 << "Invalid startupmode : 1";
    QTest::newRow("2") << 2 << "Maintenance";
    QTest::newRow("3") << 3 << "Confirm";
    QTest::newRow("4") << 4 << "Paused";
    QTest::newRow("5") << 5 << "Invalid startupmode : 5";
    QTest::newRow("6") << 6 << "Done";
}

void TestSettings::startupModeName()
{
    QFETCH(int, mode);
    QFETCH(QString, name);
    QCOMPARE(YWSettings::startupModeName(StartupMode(mode)), name);
}

void TestSettings::protectedValuesAreEncrypted()
{
    YWSettings *s = YWSettings::instance();
    s->setPasswd(QStringLiteral("s3cret-påss"));
    s->setProxyPass(QStringLiteral("proxy-secret"));
    auto store = YWSettings::openBackingStore();
    const QString stored = store->value(QStringLiteral("locale/passwd")).toString();
    // The stored text is Base64 and decodes to 256 bytes for both secrets, though one has 11
    // characters and the other 12. The size therefore does not follow the length of the secret.
    QCOMPARE(QByteArray::fromBase64(stored.toLatin1()).size(), 256);
    QCOMPARE(QByteArray::fromBase64(store->value(QStringLiteral("network/proxypasswd")).toString().toLatin1()).size(),
             256);
    // Reads the raw file, since a look through the store could not show a plain copy left
    // elsewhere in it. The search uses the ASCII beginning "s3cret", so that the way "å" is
    // encoded cannot hide a match.
    QFile file(store->fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    QVERIFY(!contents.contains("s3cret"));
    QVERIFY(!contents.contains("proxy-secret"));
    // The round trip must give back the exact text, including the letter outside ASCII.
    QCOMPARE(s->passwd(), QStringLiteral("s3cret-påss"));
    QCOMPARE(s->proxyPass(), QStringLiteral("proxy-secret"));
}

void TestSettings::passwordAcrossProcesses()
{
    YWSettings::instance()->setPasswd(QStringLiteral("from parent"));
    // The child has nothing in memory, so this answer proves that the password reached the disk
    // and can be decrypted by another process.
    QCOMPARE(runChild({QStringLiteral("passwd")}), QStringLiteral("[from parent]"));

    QCOMPARE(runChild({QStringLiteral("setpasswd"), QStringLiteral("from child")}), QString());
    // Brings the child's write into this process, so that the next check cannot pass merely
    // because the change had not been read yet.
    YWSettings::openBackingStore()->sync();
    // This process keeps the password it already loaded; a fresh one reads the new value.
    QCOMPARE(YWSettings::instance()->passwd(), QStringLiteral("from parent"));
    QCOMPARE(runChild({QStringLiteral("passwd")}), QStringLiteral("[from child]"));
}

void TestSettings::clearPasswdKeepsLoadedPassword()
{
    YWSettings *s = YWSettings::instance();
    s->setPasswd(QStringLiteral("kept"));
    s->clearPasswd();
    QCOMPARE(s->passwd(), QStringLiteral("kept"));
    // Clearing removes the stored key only. This process goes on with the password in memory,
    // while a new process finds none and prints "[]".
    QVERIFY(!YWSettings::openBackingStore()->contains(QStringLiteral("locale/passwd")));
    QCOMPARE(runChild({QStringLiteral("passwd")}), QStringLiteral("[]"));
}

void TestSettings::storeIsPrivate()
{
    // Values are written first so that the file exists and has been through the store's own saving
    // before its permissions are read.
    YWSettings::instance()->setPasswd(QStringLiteral("x"));
    YWSettings::instance()->setUserValue(QStringLiteral("token"), "abc");
    const QString file = YWSettings::openBackingStore()->fileName();
    QVERIFY(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
    // Only the owner may read or write the file, and only the owner may enter its folder. The
    // values are octal.
    QCOMPARE(platform::permissionBits(file), 0600);
    QCOMPARE(platform::permissionBits(QFileInfo(file).absolutePath()), 0700);
}

void TestSettings::userValues()
{
    YWSettings *s = YWSettings::instance();
    // The length is given because the value is binary: two control bytes and five letters make 7.
    // It has to come back byte for byte.
    s->setUserValue(QStringLiteral("a"), QByteArray("\x01\x02value", 7));
    s->setUserValue(QStringLiteral("b"), "other");
    QCOMPARE(s->userValue(QStringLiteral("a")), QByteArray("\x01\x02value", 7));
    QCOMPARE(runChild({QStringLiteral("value"), QStringLiteral("b")}), QStringLiteral("other"));
    s->clearUserValues();
    QCOMPARE(s->userValue(QStringLiteral("a")), QByteArray());
    // The child prints only a line end for a value that is gone, which is trimmed to an empty
    // string. The deletion is thus checked on disk as well as in this process.
    QCOMPARE(runChild({QStringLiteral("value"), QStringLiteral("b")}), QString());
}

void TestSettings::appDir()
{
    YWSettings *s = YWSettings::instance();
    const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Yelvo/YelvoWorld");
    // All three functions must name the same folder; a difference would split the client's data
    // over two places.
    QCOMPARE(s->appDir(), expected);
    QCOMPARE(local_app_data_path(), expected);
    QCOMPARE(roaming_app_data_path(), expected);
    // Asking for the path also creates the folder, private to the owner, so callers can write
    // there at once.
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(platform::permissionBits(expected), 0700);
    QCOMPARE(s->defaultSyncDbPath(), expected + QStringLiteral("/db/dlsq.db"));
    s->setSyncDbPath(QStringLiteral("/elsewhere/x.db"));
    // A path that was set is returned as it stands, even though nothing exists there; the default
    // is used only when none is stored.
    QCOMPARE(s->syncDbPath(), QStringLiteral("/elsewhere/x.db"));
}

void TestSettings::derivedFolders()
{
    YWSettings *s = YWSettings::instance();
    QCOMPARE(s->defaultSyncFolder(), QDir::homePath() + QStringLiteral("/Yelvocloud"));
    const QString temp = s->tempDir();
    QCOMPARE(temp, QDir::tempPath() + QStringLiteral("/yelvocloud"));
    // tempDir() creates the folder as well as naming it.
    QVERIFY(QFileInfo(temp).isDir());
    QCOMPARE(s->systemLocaleName(), QLocale::system().name());
}

// A temporary base that cannot hold our folder does not make the shared base
// the answer: a private folder of the user's own is used instead.
void TestSettings::tempDirIsNeverShared()
{
    QTemporaryDir scratch;
    // TEMP is pointed at an ordinary file, below which no folder can be created, so tempDir() has
    // to turn to its fallback.
    const QString notAFolder = scratch.filePath(QStringLiteral("file"));
    QFile file(notAFolder);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QByteArray saved = qgetenv("TEMP");
    qputenv("TEMP", notAFolder.toLocal8Bit());
    // A failing check returns from the function at once. The guard restores TEMP on that path too,
    // so later tests do not inherit the altered folder.
    auto restore = qScopeGuard([&] { qputenv("TEMP", saved); });
    const QString temp = YWSettings::instance()->tempDir();
    QVERIFY(!temp.isEmpty());
    QVERIFY(!temp.startsWith(notAFolder));
    QCOMPARE(temp, local_app_data_path() + QStringLiteral("/tmp"));
    QCOMPARE(platform::permissionBits(temp), 0700);

    // A folder of ours that others may enter is made private before use.
    const QString shared = scratch.filePath(QStringLiteral("base"));
    QVERIFY(QDir().mkpath(shared + QStringLiteral("/yelvocloud")));
    // The digits stand for owner, user, group and others, each with read, write and execute, so
    // the folder starts out open to everybody.
    QVERIFY(QFile::setPermissions(shared + QStringLiteral("/yelvocloud"), QFileDevice::Permissions(0x7777)));
    qputenv("TEMP", shared.toLocal8Bit());
    QCOMPARE(YWSettings::instance()->tempDir(), shared + QStringLiteral("/yelvocloud"));
    QCOMPARE(platform::permissionBits(shared + QStringLiteral("/yelvocloud")), 0700);
}

void TestSettings::declaredKeys()
{
    YWSettings *s = YWSettings::instance();
    QStringList names;
    for (const SettingKey &key : settingkeys::all()) {
        // A key name used twice would make two settings overwrite each other. On failure the
        // message names the key.
        QVERIFY2(!names.contains(key.key()), key.name);
        names << key.key();
        // With the store emptied by init(), reading a key must give its declared default.
        QCOMPARE(s->value(key), key.defaultValue);
    }
    QCOMPARE(s->rootBundleFile(), QString());
    // Every key is declared once, with a type, and a change signal that exists.
    QStringList all;
    for (const SettingKey &key : YWSettings::declaredKeys()) {
        QVERIFY2(!all.contains(key.key()), key.name);
        all << key.key();
        QVERIFY2(key.type != QMetaType::UnknownType, key.name);
        // A default is optional, but one that is given must have the declared type: a text such as
        // "443" for an integer key fails here.
        QVERIFY2(!key.defaultValue.isValid() || key.defaultValue.userType() == key.type, key.name);
        if (key.changeSignal) {
            // SIGNAL() puts one marker character in front of the signature, and the + 1 skips it.
            // indexOfSignal() finds normalized signatures only, so spacing has to be evened out
            // first.
            const QByteArray signature = QMetaObject::normalizedSignature(key.changeSignal + 1);
            QVERIFY2(s->metaObject()->indexOfSignal(signature.constData()) >= 0, key.changeSignal);
        }
    }
    QVERIFY(all.contains(QStringLiteral("network/port")));

    SignalLog log(s);
    s->setRootBundleFile(QStringLiteral("/etc/deployment.pem"));
    QCOMPARE(log.names, QStringList{QStringLiteral("settingsChanged")});
    QCOMPARE(s->rootBundleFile(), QStringLiteral("/etc/deployment.pem"));
    // Readers that run before the store exists see the same value.
    QCOMPARE(YWSettings::storedValue(settingkeys::RootBundleFile).toString(), QStringLiteral("/etc/deployment.pem"));
    QCOMPARE(YWSettings::openBackingStore()->value(QStringLiteral("security/rootBundleFile")).toString(),
             QStringLiteral("/etc/deployment.pem"));

    // This key is put together at run time, with the brand as its last part.
    const SettingKey brand = settingkeys::yauthBrandIdentityHost(QStringLiteral("PELTO"));
    QCOMPARE(brand.key(), QStringLiteral("yauth/identityhost/PELTO"));
    s->setValue(brand, QStringLiteral("https://id.partner.test"));
    // A second key built from the same brand finds the value, so keys are matched by their text
    // and not by object.
    QCOMPARE(s->stringValue(settingkeys::yauthBrandIdentityHost(QStringLiteral("PELTO"))),
             QStringLiteral("https://id.partner.test"));
}

void TestSettings::clientId()
{
    const QString id = YWSettings::instance()->clientId();
    QCOMPARE(id.size(), 28);
    QVERIFY(id.endsWith(QLatin1Char('s')));
    // A second call must return the same id; it is not generated anew each time.
    QCOMPARE(YWSettings::instance()->clientId(), id);
    bool ok = false;
    const QString digits = id.section(QLatin1Char('s'), 0, 0);
    // The part before the first "s" has to fit an unsigned 64-bit number. The conversion clears ok
    // when the text is empty, holds another character or is too large.
    digits.toULongLong(&ok);
    QVERIFY(ok);
}

void TestSettings::runAtStartUp()
{
    YWSettings *s = YWSettings::instance();
    // The emptied store is not enough for this: no autostart entry may be left over from an
    // earlier run either, which is why the test removes its own at the end.
    QVERIFY(!s->runAtStartUp());
    QSignalSpy spy(s, &YWSettings::settingsChanged);
    s->setRunAtStartUp(true);
    QCOMPARE(spy.count(), 1);
    const QString entry = platform::Autostart::entryPath(QStringLiteral("Yelvo"));
    QVERIFY(entry.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/")));
    // Switching on does two things, an entry file in the autostart folder and a flag in the store.
    // Switching off must delete the file again.
    QVERIFY(QFile::exists(entry));
    // The entry starts the running program itself, without arguments.
    QCOMPARE(platform::Autostart::command(QStringLiteral("Yelvo")),
             QStringList{QCoreApplication::applicationFilePath()});
    QVERIFY(s->runAtStartUp());
    QVERIFY(YWSettings::openBackingStore()->value(QStringLiteral("runatstartup")).toBool());
    s->setRunAtStartUp(false);
    QVERIFY(!QFile::exists(entry));
    QVERIFY(!s->runAtStartUp());
}

void TestSettings::desktopScalingBeforeStart_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("expected");
    // An invalid QVariant is not written by the test, so this row leaves the key absent and
    // expects scaling to be on.
    QTest::newRow("missing") << QVariant() << true;
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
    // Only the exact spelling "true" counts. QVariant's own conversion would accept "True", so
    // replacing the comparison with toBool() would break this row.
    QTest::newRow("True") << QVariant(QStringLiteral("True")) << false;
}

void TestSettings::desktopScalingBeforeStart()
{
    QFETCH(QVariant, value);
    QFETCH(bool, expected);
    if (value.isValid()) {
        auto store = YWSettings::openBackingStore();
        store->setValue(QStringLiteral("win/use_desktop_scaling"), value);
        // The value is written out before the static reader is called, as that one does not go
        // through the shared settings object.
        store->sync();
    }
    QCOMPARE(YWSettings::desktopScalingBeforeStart(), expected);
}

void TestSettings::organizationFlags()
{
    YWSettings *s = YWSettings::instance();
    // Without stored flags updates are allowed and the login flag is off.
    QVERIFY(s->updatesAllowed());
    QVERIFY(!s->loginFlag());
    // An organization name without an application name opens the settings shared by the whole
    // organization. The test clears them itself at the end.
    QSettings org(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Yelvo"));
    org.setValue(QLatin1String(YWSettings::UpdatesAllowedKey), false);
    org.setValue(QLatin1String(YWSettings::LoginFlagKey), true);
    org.sync();
    QVERIFY(!s->updatesAllowed());
    QVERIFY(s->loginFlag());
    // The key names are pinned by length. If one changed, flags already stored under the old name
    // would no longer be found.
    QCOMPARE(QString::fromLatin1(YWSettings::UpdatesAllowedKey).size(), 20);
    QCOMPARE(QString::fromLatin1(YWSettings::LoginFlagKey).size(), 31);
    org.clear();
}

void TestSettings::pauseRecordsTime()
{
    YWSettings *s = YWSettings::instance();
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    s->setPaused(true);
    QVERIFY(s->isPaused());
    const qint64 when = YWSettings::openBackingStore()->value(QStringLiteral("whenpaused")).toLongLong();
    // The time is stored in whole seconds. Up to five seconds are allowed for a slow machine: with
    // before at 1000, values from 1000 to 1005 pass.
    QVERIFY(when >= before && when <= before + 5);
    s->setPaused(false);
    QVERIFY(!s->isPaused());
}

void TestSettings::firstUseFromAServiceThread()
{
    // The store made by a service thread's first call still lives on the
    // application's thread, as the application's child, and so still gets
    // the queued calls and deferred deletes of that thread.
    delete YWSettings::instance();
    YWSettings *made = nullptr;
    QThread *thread = QThread::create([&made] { made = YWSettings::instance(); });
    thread->start();
    // The thread has ended when this returns, so made can be read without a lock and the thread
    // object deleted.
    QVERIFY(thread->wait(10000));
    delete thread;
    QVERIFY(made);
    QCOMPARE(made, YWSettings::instance());
    QCOMPARE(made->thread(), QCoreApplication::instance()->thread());
    QCOMPARE(made->parent(), QCoreApplication::instance());
    QSignalSpy changed(made, &YWSettings::pausedChanged);
    // The object must also work after its creating thread is gone: a setter called here still
    // signals.
    made->setPaused(true);
    QCOMPARE(changed.count(), 1);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Decided before Qt Test sees the arguments, as it would reject the unknown option; this is
    // why the program has its own main(). With "--child value b", childMain() receives "value" and
    // "b".
    if (arguments.value(1) == QLatin1String("--child"))
        return childMain(arguments.mid(2));
    TestSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
