/*
 * Checks the small services that tie the program to the local Linux system: start at login, a
 * number for the machine, the system's version and files closed to other users. The start command
 * goes from a list of arguments to one line and back, first in memory and then through an entry
 * file. Those entries are written below XDG_CONFIG_HOME, which must be set to a scratch folder for
 * the run. The remaining tests use the real machine and the temporary folder.
 */
#include "autostart.h"
#include "machineid.h"
#include "osinfo.h"
#include "privatefiles.h"

#include <QFile>
#include <QtTest>

class TestLocalSystem : public QObject
{
    Q_OBJECT

private slots:
    void quoting_data();
    void quoting();
    void fieldCodes();
    void entryFile();
    void machineNumber_data();
    void machineNumber();
    void osVersion();
    void privateFiles();
};

void TestLocalSystem::quoting_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("plain") << QStringList{"/opt/yelvo/bin/yelvo"};
    QTest::newRow("blank") << QStringList{"/home/ola/My Programs/yelvo", "--minimized"};
    // A quote, a backtick, a dollar sign and a backslash each have a meaning inside a quoted
    // argument, so they need escaping there.
    QTest::newRow("shell characters") << QStringList{"/opt/a\"b`c$d\\e/yelvo"};
    // The second argument is the literal text "%u". It has to be escaped in the line, as a bare %u
    // is a field code that the parser drops.
    QTest::newRow("percent") << QStringList{"/opt/100%/yelvo", "%u"};
    // An empty argument must leave a trace in the line, or the list would come back one shorter.
    QTest::newRow("empty argument") << QStringList{"/bin/yelvo", ""};
}

void TestLocalSystem::quoting()
{
    QFETCH(QStringList, command);
    QCOMPARE(platform::Autostart::parseExecLine(platform::Autostart::execLine(command)), command);
    // The program and its arguments are passed apart and read back as one list. Later rows write
    // over the same entry.
    QVERIFY(platform::Autostart::write(QStringLiteral("Quoting"), QStringLiteral("Quoting"), command.first(),
                                       command.mid(1)));
    QCOMPARE(platform::Autostart::command(QStringLiteral("Quoting")), command);
}

void TestLocalSystem::fieldCodes()
{
    // A field code disappears completely and leaves no empty argument in its place.
    QCOMPARE(platform::Autostart::parseExecLine(QStringLiteral("yelvo %u --x")),
             (QStringList{"yelvo", "--x"}));
    QCOMPARE(platform::Autostart::execLine({QStringLiteral("/a b/c")}), QStringLiteral("\"/a b/c\""));
}

void TestLocalSystem::entryFile()
{
    const QString name = QStringLiteral("Yelvo");
    QVERIFY(platform::Autostart::write(name, QStringLiteral("Yelvocloud"), QStringLiteral("/opt/Yelvo App/yelvo")));
    const QString path = platform::Autostart::entryPath(name);
    QCOMPARE(path, qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/Yelvo.desktop"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    QVERIFY(text.contains("\nType=Application\n"));
    QVERIFY(text.contains("\nExec=\"/opt/Yelvo App/yelvo\"\n"));
    QVERIFY(platform::Autostart::exists(name));
    QVERIFY(platform::Autostart::remove(name));
    QVERIFY(!platform::Autostart::exists(name));
    // Removing an entry that is gone still succeeds, and its command reads as an empty list.
    QVERIFY(platform::Autostart::remove(name));
    QVERIFY(platform::Autostart::command(name).isEmpty());
    // The name becomes a file name, so one that would lead out of the autostart folder is refused.
    QVERIFY(!platform::Autostart::write(QStringLiteral("../escape"), QStringLiteral("x"), QStringLiteral("/bin/x")));
}

void TestLocalSystem::machineNumber_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("number");
    // The number is the first eight hex digits read as they stand: "3d1219c7" becomes 0x3d1219c7.
    // The line end does no harm.
    QTest::newRow("machine id") << QByteArray("3d1219c7c4c5404aaa1f6d2a48adfda4\n") << true << quint32(0x3d1219c7);
    QTest::newRow("too short") << QByteArray("3d12") << false << quint32(0);
    // Twelve characters are long enough, so this row fails on the digits alone.
    QTest::newRow("not hex") << QByteArray("zzzzzzzzzzzz") << false << quint32(0);
}

void TestLocalSystem::machineNumber()
{
    QFETCH(QByteArray, id);
    QFETCH(bool, ok);
    QFETCH(quint32, number);
    bool parsed = !ok;
    QCOMPARE(platform::machineNumberFromId(id, &parsed), number);
    QCOMPARE(parsed, ok);
    bool found = false;
    const quint32 running = platform::machineNumber(&found);
    QVERIFY(found);
    // The flag is optional, and the number stays the same from one call to the next.
    QCOMPARE(platform::machineNumber(nullptr), running);
}

void TestLocalSystem::osVersion()
{
    const platform::OsVersionRecord record = platform::currentOsVersion();
    QCOMPARE(record.family, platform::OsVersionRecord::Other);
    QCOMPARE(record.name, QStringLiteral("Linux"));
    QVERIFY(record.major > 0);
    QVERIFY(!record.machine.isEmpty());
}

void TestLocalSystem::privateFiles()
{
    const QString folder = QDir::tempPath() + QStringLiteral("/private/inner");
    QVERIFY(platform::makePrivateDir(folder));
    QCOMPARE(platform::permissionBits(folder), 0700);
    const QString path = folder + QStringLiteral("/secret");
    QVERIFY(platform::writePrivateFile(path, "one"));
    QCOMPARE(platform::permissionBits(path), 0600);
    // The mode is now 0604. Writing again must bring it back to 0600, as a mode given at creation
    // does nothing for a file that exists.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    QVERIFY(platform::writePrivateFile(path, "two"));
    QCOMPARE(platform::permissionBits(path), 0600);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("two"));
    // A missing file gives -1, which no real set of permission bits can equal.
    QCOMPARE(platform::permissionBits(folder + QStringLiteral("/missing")), -1);
}

QTEST_GUILESS_MAIN(TestLocalSystem)
#include "tst_localsystem.moc"
