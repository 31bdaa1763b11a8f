/*
 * Checks that a credential kept twice, in the user's settings and in a file under the "db" folder
 * of the application data, can be read back when the copies agree, differ or lose the file. Some
 * tests call write_credential() and read_credential() directly. The restart tests run this same
 * program again with "--child", so that childMain() writes or reads the token in a process with no
 * memory of the first. Both sides share the storage on disk, and init() puts the set-up state and
 * the folder back before each test.
 */
#include "credentialstore.h"
#include "obfuscator.h"
#include "privatefiles.h"
#include "queuedsignalspy.h"
#include "yauth.h"
#include "yauthcrypto.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>

using namespace yauth;

namespace {

const QByteArray storedToken = R"({"access_token":"AT-persisted","refresh_token":"RT-persisted","id_token":"ID",
    "expires_in":3600})";

QString appDir()
{
    return YWSettings::instance()->appDir();
}

QString entryName(const QString &key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// A file that cannot be opened gives the same empty result as an empty file, so a comparison with
// expected bytes fails in both cases.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the file copy alone, past write_credential(), which is how the tests make the two copies
// differ. A failed QVERIFY here marks the test as failed but returns only from this function.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The client's storage: an obfuscator over both copies below the application-data folder.
struct ClientStorage
{
    // Declared before the store, which is built with its address, so it is constructed first and
    // destroyed last.
    yauth_crypto crypto;
    obfuscator<yauth_crypto> store{&crypto,
                                   [](const QString &name) { return read_credential(appDir(), name); },
                                   [](const QString &name, const QByteArray &bytes) { write_credential(appDir(), name, bytes); }};
};

// Child process: "write" stores a token as the manager would; "read" starts the
// library over the same storage and prints the access token it hands out.
int childMain(const QString &mode)
{
    YWSettings::instance()->setupCompleted();
    // Both callbacks below hold this pointer, so the storage lives for as long as the library
    // keeps either of them.
    auto storage = std::make_shared<ClientStorage>();
    if (mode == QLatin1String("write")) {
        storage->store.set(QStringLiteral("yauth.token"), make_token(storedToken)->to_json());
        return 0;
    }
    yauthconfig cfg;
    cfg.brand_code = QStringLiteral("CUST");
    auto m = yauth::start(startconfig{
        [storage](const QString &key) { return storage->store.get(key); },
        [storage](const QString &key, const QByteArray &value) { storage->store.set(key, value); },
        []() { return std::make_shared<credentials>(); }, cfg});
    // The spy is attached between start() and initialize(), so that it is in place before the
    // stored token is loaded.
    QueuedSignalSpy loaded(m.get(), &manager::initial_token_loaded);
    yauth::initialize();
    // Exit status 2 means that the signal did not come within five seconds or that its first
    // argument was false, and 3 below means that no answer to get() came in time. runChild() puts
    // the status into its result.
    if (!loaded.wait(5000) || !loaded.at(0).at(0).toBool())
        return 2;
    auto s = yauth::make_store();
    QString access;
    bool answered = false;
    s->get([&](std::shared_ptr<token> t, std::shared_ptr<error> e) {
        answered = true;
        access = e->ok() ? t->access_token() : QString();
    });
    // The answer may come through the event loop, which qWait() runs: at most 500 rounds of 10 ms,
    // about five seconds.
    for (int i = 0; i < 500 && !answered; ++i)
        QTest::qWait(10);
    yauth::shutdown();
    std::fputs(qPrintable(access + QLatin1Char('\n')), stdout);
    return answered ? 0 : 3;
}

} // namespace

class TestCredentialStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void writesBothCopies();
    void differingCopiesAlternate();
    void setupNotCompletedReadsSettings();
    void missingFileReadsSettings();
    void tokenSurvivesRestart();
    void restartReconcilesDamagedCopy();
    void authstoreRoundTrip();

private:
    QString runChild(const QString &mode);
};

void TestCredentialStore::init()
{
    YWSettings::instance()->setupCompleted();
    QDir().mkpath(appDir() + "/db");
}

// Gives the child's trimmed output, or a text in angle brackets such as "<exit 2: ...>" on
// failure, so that a failed comparison shows the reason. A "write" child prints nothing, so the
// empty string means success there.
QString TestCredentialStore::runChild(const QString &mode)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--child", mode});
    if (!child.waitForFinished(20000)) {
        child.kill();
        child.waitForFinished(5000);
        return QStringLiteral("<timed out>");
    }
    if (child.exitCode() != 0)
        return QStringLiteral("<exit %1: %2>").arg(child.exitCode()).arg(QString::fromLocal8Bit(child.readAllStandardError().right(500)));
    return QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
}

void TestCredentialStore::writesBothCopies()
{
    write_credential(appDir(), "entry-a", "a much longer first value");
    write_credential(appDir(), "entry-a", "short");
    QCOMPARE(YWSettings::instance()->userValue("entry-a"), QByteArray("short"));
    // The file is replaced whole: no tail of the longer value stays.
    QCOMPARE(fileBytes(appDir() + "/db/entry-a"), QByteArray("short"));
    QCOMPARE(read_credential(appDir(), "entry-a"), QByteArray("short"));
    // Only the user may read the file or enter its folder.
    QCOMPARE(platform::permissionBits(appDir() + "/db/entry-a"), 0600);
    QCOMPARE(platform::permissionBits(appDir() + "/db"), 0700);
}

void TestCredentialStore::differingCopiesAlternate()
{
    // The first call makes both copies equal and writeFile() then changes only the file. While
    // they differ, each read returns the copy that the read before did not: settings, file,
    // settings, file. A caller that cannot use one copy thus gets the other by asking again.
    write_credential(appDir(), "entry-b", "settings copy");
    writeFile(appDir() + "/db/entry-b", "file copy");
    QCOMPARE(read_credential(appDir(), "entry-b"), QByteArray("settings copy"));
    QCOMPARE(read_credential(appDir(), "entry-b"), QByteArray("file copy"));
    QCOMPARE(read_credential(appDir(), "entry-b"), QByteArray("settings copy"));
    QCOMPARE(read_credential(appDir(), "entry-b"), QByteArray("file copy"));
}

void TestCredentialStore::setupNotCompletedReadsSettings()
{
    write_credential(appDir(), "entry-c", "settings copy");
    writeFile(appDir() + "/db/entry-c", "file copy");
    YWSettings::instance()->setupIncomplete();
    // With completed set-up the second read would give "file copy"; three reads in a row show that
    // the alternation is off.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(read_credential(appDir(), "entry-c"), QByteArray("settings copy"));
    // The write still reaches the file.
    write_credential(appDir(), "entry-c", "new");
    QCOMPARE(fileBytes(appDir() + "/db/entry-c"), QByteArray("new"));
}

void TestCredentialStore::missingFileReadsSettings()
{
    write_credential(appDir(), "entry-d", "value");
    QVERIFY(QFile::remove(appDir() + "/db/entry-d"));
    QCOMPARE(read_credential(appDir(), "entry-d"), QByteArray("value"));
}

void TestCredentialStore::tokenSurvivesRestart()
{
    QCOMPARE(runChild("write"), QString());
    const QString name = entryName("yauth.token");
    // Both copies hold the same protected bytes, never the token in the clear.
    // Read through a fresh view of the settings file: the child wrote it.
    const QByteArray settingsCopy = YWSettings::openBackingStore()->value("yth/" + name).toByteArray();
    QVERIFY(!settingsCopy.isEmpty());
    QCOMPARE(fileBytes(appDir() + "/db/" + name), settingsCopy);
    QVERIFY(!settingsCopy.contains("AT-persisted"));

    QCOMPARE(runChild("read"), QStringLiteral("AT-persisted"));
}

void TestCredentialStore::restartReconcilesDamagedCopy()
{
    QCOMPARE(runChild("write"), QString());
    // The settings copy is damaged; the next process finds the token in the file copy.
    YWSettings::instance()->setUserValue(entryName("yauth.token"), "damaged");
    // The first read can give the damaged settings copy, so this passes only if the library goes
    // on to the file copy.
    QCOMPARE(runChild("read"), QStringLiteral("AT-persisted"));
}

void TestCredentialStore::authstoreRoundTrip()
{
    const QString folder = QDir::tempPath() + "/autosetup-appdata";
    QDir().mkpath(folder + "/db");
    auto store = make_authstore(folder);
    store->set("yauth.token", storedToken);
    QCOMPARE(store->get("yauth.token"), storedToken);
    const QString name = entryName("yauth.token");
    QVERIFY(QFile::exists(folder + "/db/" + name));
    QVERIFY(!fileBytes(folder + "/db/" + name).contains("AT-persisted"));
    QCOMPARE(platform::permissionBits(folder + "/db/" + name), 0600);
    QCOMPARE(platform::permissionBits(folder + "/db"), 0700);
    // A second store object over the same folder shows that the value comes from the disk and not
    // from the first object's memory.
    QCOMPARE(make_authstore(folder)->get("yauth.token"), storedToken);

    // Unattended set-up's own folder.
    make_authstore()->set("yauth.token", storedToken);
    QVERIFY(QFile::exists(roaming_app_data_path() + "/db/" + name));
    QCOMPARE(make_authstore()->get("yauth.token"), storedToken);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int child = arguments.indexOf(QStringLiteral("--child"));
    // With the arguments program, "--child", "write" the index is 1 and 2 < 3 holds, so
    // childMain("write") runs and no test does. Without a mode after "--child" the tests run as
    // usual.
    if (child > 0 && child + 1 < arguments.size())
        return childMain(arguments.at(child + 1));
    TestCredentialStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_credentialstore.moc"
