/*
 * Checks the syncdata record in two respects: how it is written to and read from its JSON state
 * file, and how it turns remote paths into local ones and back. The file tests share one sample
 * record and one expected byte string, which must describe the same values. They work in temporary
 * folders that vanish with the test. The path tests touch no disk and compare strings and error
 * codes. Table-driven tests take their rows from the matching _data slot.
 */
#include "syncdata.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using YSync::syncdata;

// Qt Test runs each private slot as a test, except that a slot ending in _data runs first to fill
// the table for its namesake. A new test has to be declared here as a private slot to run.
class TestSyncdata : public QObject
{
    Q_OBJECT

private slots:
    void stateFileBytes();
    void saveReplacesAndHides();
    void load_data();
    void load();
    void pathConversion();
    void mapRemotePath_data();
    void mapRemotePath();
    void mapRemotePathNeedsRoots();
};

namespace {

// Compared byte for byte, so key order, the four-space indent and the final newline all count. A
// changed value here needs the same change in sample().
const QByteArray StateFile = "{\n"
                             "    \"appdata\": \"/home/alice/.local/share/Yelvo/db\",\n"
                             "    \"databasepath\": \"/home/alice/.local/share/Yelvo/db/dlsq.db\",\n"
                             "    \"local\": \"/home/alice/Yelvo Sync\",\n"
                             "    \"remote\": \"/alice/Yelvo/Sync\",\n"
                             "    \"username\": \"alice\"\n"
                             "}\n";

syncdata sample()
{
    // The remote root comes before the local one, then user name, appdata and databasepath. This
    // differs from the order in StateFile, where the keys are alphabetical.
    return syncdata("/alice/Yelvo/Sync", "/home/alice/Yelvo Sync", "alice", "/home/alice/.local/share/Yelvo/db",
                    "/home/alice/.local/share/Yelvo/db/dlsq.db");
}

void write(const QString &path, const QByteArray &bytes)
{
    // A failed check in this helper marks the test as failed but returns only from the helper, not
    // from the calling test.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

} // namespace

void TestSyncdata::stateFileBytes()
{
    QTemporaryDir dir;
    const QString file = syncdata::stateFilePathOf(dir.path());
    QCOMPARE(file, dir.path() + "/.yelvocloudsyncstate");
    QVERIFY(sample().save(file));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), StateFile);

    // The fixed bytes read back into the same record; the confirmed change
    // id is never part of the file.
    const auto [loaded, valid] = syncdata::load(file);
    // Must come before loaded is dereferenced, since a failed load gives an empty pointer.
    QVERIFY(valid);
    QCOMPARE(loaded->toJsonBytes(), StateFile);
    QVERIFY(loaded->confirmedUuid.isNull());
}

void TestSyncdata::saveReplacesAndHides()
{
    QTemporaryDir dir;
    const QString file = syncdata::stateFilePathOf(dir.path());
    // The old content is longer than the new, so a save that overwrote without truncating would
    // leave a tail of x bytes and fail the comparison.
    write(file, QByteArray(4096, 'x'));
    QVERIFY(sample().save(file));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), StateFile);
    QVERIFY(QFileInfo(file).isHidden());
    // The user name and paths are the user's own: nobody else reads them.
    QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // A folder in the way cannot be written: false, nothing thrown.
    QVERIFY(QDir().mkpath(dir.path() + "/blocked/.yelvocloudsyncstate"));
    // The folder bears the state file's own name, so the target path exists but cannot be opened
    // as a file.
    QVERIFY(!sample().save(dir.path() + "/blocked/.yelvocloudsyncstate"));
}

void TestSyncdata::load_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("local");

    // The two paths under the application's data folder are optional; local, remote and username
    // are required, as the next rows show.
    QTest::newRow("without appdata and databasepath")
        << QByteArray(R"({"local":"/l","remote":"/r","username":"u"})") << true << "/l";
    QTest::newRow("without username") << QByteArray(R"({"local":"/l","remote":"/r","appdata":"/a"})") << false << "";
    QTest::newRow("without local") << QByteArray(R"({"remote":"/r","username":"u"})") << false << "";
    QTest::newRow("numbers for texts") << QByteArray(R"({"local":1,"remote":"/r","username":"u"})") << false << "";
    // A member of another kind refuses the whole file, as the application's
    // reading of it does (one reader).
    QTest::newRow("a number for appdata")
        << QByteArray(R"({"local":"/l","remote":"/r","username":"u","appdata":5})") << false << "";
    // Null counts as absent, unlike the number in the row before, so the file stays valid and
    // appdata is empty.
    QTest::newRow("null appdata") << QByteArray(R"({"local":"/l","remote":"/r","username":"u","appdata":null})")
                                  << true << "/l";
    QTest::newRow("an array") << QByteArray(R"(["/l","/r","u"])") << false << "";
    QTest::newRow("not JSON") << QByteArray("local=/l\nremote=/r") << false << "";
    QTest::newRow("empty") << QByteArray() << false << "";
}

void TestSyncdata::load()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QString, local);
    QTemporaryDir dir;
    const QString file = syncdata::stateFilePathOf(dir.path());
    write(file, bytes);
    const auto [data, ok] = syncdata::load(file);
    QCOMPARE(ok, valid);
    // The pointer and the flag must agree: data is set exactly when the load succeeded.
    QCOMPARE(bool(data), valid);
    if (data) {
        QCOMPARE(data->local, local);
        // Holds because no valid row gives appdata a text. A row that does would need its own
        // expected column.
        QVERIFY(data->appdata.isEmpty());
    }
    QVERIFY(!syncdata::load(dir.path() + "/missing").second);
}

void TestSyncdata::pathConversion()
{
    const syncdata d = sample();
    QCOMPARE(d.toLocalPath("/alice/Yelvo/Sync/a/b.txt"), QString("/home/alice/Yelvo Sync/a/b.txt"));
    QCOMPARE(d.toRemotePath("/home/alice/Yelvo Sync/a/b.txt"), QString("/alice/Yelvo/Sync/a/b.txt"));
    QCOMPARE(d.toLocalPath("/alice/Yelvo/Sync"), QString("/home/alice/Yelvo Sync"));
    // A root that ends in a separator gives no doubled separator.
    const syncdata slash("/alice/Yelvo/Sync", "/home/alice/Sync/", "alice", "", "");
    // The local root ends in a slash and the remainder is "/a", yet just one separator may stand
    // between them.
    QCOMPARE(slash.toLocalPath("/alice/Yelvo/Sync/a"), QString("/home/alice/Sync/a"));
}

void TestSyncdata::mapRemotePath_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local"); // empty: refused

    QTest::newRow("the root") << "/alice/Yelvo/Sync" << "/home/alice/Yelvo Sync";
    QTest::newRow("a file") << "/alice/Yelvo/Sync/a.txt" << "/home/alice/Yelvo Sync/a.txt";
    // Only sections that are exactly "." or ".." are refused; names that merely contain or begin
    // with dots pass unchanged.
    QTest::newRow("nested, dots inside names") << "/alice/Yelvo/Sync/x/..a/b..c/.hidden"
                                               << "/home/alice/Yelvo Sync/x/..a/b..c/.hidden";
    QTest::newRow("blanks and unicode") << "/alice/Yelvo/Sync/Réunion 2024/ a b " << "/home/alice/Yelvo Sync/Réunion 2024/ a b ";
    // A plain prefix test would accept this, because "/alice/Yelvo/SyncOther" starts with the
    // root's text. The match has to end at a separator.
    QTest::newRow("sibling with the root as prefix") << "/alice/Yelvo/SyncOther/a" << "";
    QTest::newRow("the root's parent") << "/alice/Yelvo" << "";
    QTest::newRow("outside") << "/bob/Yelvo/Sync/a" << "";
    QTest::newRow("other case of the root") << "/alice/yelvo/sync/a" << "";
    // Resolved, this would be /alice/bob/a, outside the root.
    QTest::newRow("parent section") << "/alice/Yelvo/Sync/../../bob/a" << "";
    // Resolved, this would be the root itself, and it is still refused: parent sections are
    // rejected, not worked out.
    QTest::newRow("parent at the end") << "/alice/Yelvo/Sync/a/.." << "";
    QTest::newRow("dot section") << "/alice/Yelvo/Sync/./a" << "";
    QTest::newRow("empty section") << "/alice/Yelvo/Sync//a" << "";
    QTest::newRow("trailing separator") << "/alice/Yelvo/Sync/a/" << "";
    QTest::newRow("backslash") << "/alice/Yelvo/Sync/a\\..\\..\\x" << "";
    // The NUL is appended as a QChar because a string literal converted to QString would end at
    // it.
    QTest::newRow("NUL") << QString("/alice/Yelvo/Sync/a") + QChar(0) + "b" << "";
    QTest::newRow("relative") << "alice/Yelvo/Sync/a" << "";
    QTest::newRow("empty") << "" << "";
}

void TestSyncdata::mapRemotePath()
{
    QFETCH(QString, remote);
    QFETCH(QString, local);
    // Filled beforehand so that the refused rows prove the output is cleared, not just left
    // untouched.
    QString mapped = "left over";
    const Error error = sample().mapRemotePath(remote, &mapped);
    if (local.isEmpty()) {
        QCOMPARE(error.code(), int(Error::InvalidRequest));
        QVERIFY2(error.message().contains("Refused remote path"), qPrintable(error.message()));
        QVERIFY(mapped.isEmpty());
    } else {
        QCOMPARE(error.code(), int(Error::NoError));
        QCOMPARE(mapped, local);
    }
}

void TestSyncdata::mapRemotePathNeedsRoots()
{
    QString mapped;
    // Roots given with a trailing separator map the same way.
    const syncdata trailing("/alice/Yelvo/Sync/", "/home/alice/Sync/", "alice", "", "");
    QVERIFY(!trailing.mapRemotePath("/alice/Yelvo/Sync/a", &mapped).isError());
    QCOMPARE(mapped, QString("/home/alice/Sync/a"));
    // The root's trailing separator must not loosen the boundary: SyncX is still a sibling, not a
    // child.
    QVERIFY(trailing.mapRemotePath("/alice/Yelvo/SyncX", &mapped).isError());

    // A local root that is not in its clean form maps nothing: a path built
    // on it would not be the path it names.
    for (const QString &root : {QStringLiteral("/home/alice/../bob/Sync"), QStringLiteral("/home/alice/./Sync"),
                                QStringLiteral("/home//alice/Sync")}) {
        const syncdata unclean("/alice/Yelvo/Sync", root, "alice", "", "");
        // The remote path is one that maps under a clean root, so the refusal comes from the local
        // root alone.
        QCOMPARE(unclean.mapRemotePath("/alice/Yelvo/Sync/a", &mapped).code(), int(Error::InvalidRequest));
        QVERIFY(mapped.isEmpty());
    }

    // Without roots nothing maps.
    for (const syncdata &broken : {syncdata("", "/home/alice/Sync", "alice", "", ""),
                                   syncdata("/alice/Yelvo/Sync", "", "alice", "", ""),
                                   syncdata("/alice/Yelvo/Sync", "relative/Sync", "alice", "", "")}) {
        const Error error = broken.mapRemotePath("/alice/Yelvo/Sync/a", &mapped);
        // A missing or relative root gives InvalidState, whereas a refused path or an unclean
        // local root gives InvalidRequest.
        QCOMPARE(error.code(), int(Error::InvalidState));
        QVERIFY(mapped.isEmpty());
    }
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestSyncdata)
#include "tst_syncdata.moc"
