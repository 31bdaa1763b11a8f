/*
 * Checks three housekeeping functions, one against a table of file names and two against real
 * files. The number test runs once for each row of its data function. The two file tests each
 * build a temporary directory, which QTemporaryDir removes when it goes out of scope. The log test
 * also points PROGRAMDATA at its directory, which is state of the whole process, and unsets it on
 * its last line.
 */
#include "housekeeping.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

class TestHousekeeping : public QObject
{
    Q_OBJECT

private slots:
    void crashDumpNumber_data();
    void crashDumpNumber();
    void resetDatabaseFile();
    void clearProgramDataLog();
};

void TestHousekeeping::crashDumpNumber_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("number");
    QTest::newRow("dump") << "minidump_1234.dmp" << qint64(1234);
    // 0 is the answer for a name that yields no number, so it is no error value of its own.
    QTest::newRow("one part") << "minidump.dmp" << qint64(0);
    QTest::newRow("other prefix") << "crash_12.dmp" << qint64(0);
    QTest::newRow("prefixed minidump") << "yelvo-minidump_77.dmp" << qint64(77);
    QTest::newRow("not a number") << "minidump_abc.dmp" << qint64(0);
    QTest::newRow("last part counts") << "minidump_1_2.dmp" << qint64(2);
}

void TestHousekeeping::crashDumpNumber()
{
    QFETCH(QString, name);
    QFETCH(qint64, number);
    QCOMPARE(housekeeping::crashDumpNumber(name), number);
}

void TestHousekeeping::resetDatabaseFile()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("dl.db"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    housekeeping::resetDatabaseFile(dir.path(), "dl.db");
    QVERIFY(!QFile::exists(dir.filePath("dl.db")));
    housekeeping::resetDatabaseFile(dir.path(), "um.db"); // absent: nothing happens
}

void TestHousekeeping::clearProgramDataLog()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("Yelvo"));
    qputenv("PROGRAMDATA", dir.path().toLocal8Bit());
    auto make = [&](const QString &name, int size) {
        QFile f(dir.filePath("Yelvo/" + name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
    };
    make("YShellExt.log", 200);
    make("VssRequester.log", 50);
    // With a limit of 100 the log of 200 bytes goes, while the one of 50 bytes stays.
    housekeeping::clearProgramDataLog("YShellExt.log", 100);
    housekeeping::clearProgramDataLog("VssRequester.log", 100);
    QVERIFY(!QFile::exists(dir.filePath("Yelvo/YShellExt.log")));
    QVERIFY(QFile::exists(dir.filePath("Yelvo/VssRequester.log")));
    qunsetenv("PROGRAMDATA");
}

QTEST_MAIN(TestHousekeeping)
#include "tst_housekeeping.moc"
