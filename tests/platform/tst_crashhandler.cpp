/*
 * Starts the crashprobe program as a child, so that the fatal signal ends the probe and not the
 * test, then examines what is left: exit status, standard output and the dump in the log folder.
 * One test runs through several ways to crash, another makes the log folder impossible to create.
 * The last calls the platform functions directly, without a probe.
 */
#include "crashhandler.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestCrashHandler : public QObject
{
    Q_OBJECT

private slots:
    void fatalSignalLeavesDump_data();
    void fatalSignalLeavesDump();
    void unwritableFolder();
    void dumpName();
};

void TestCrashHandler::fatalSignalLeavesDump_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("signalLine");
    QTest::newRow("raised SIGSEGV") << "segv" << "signal: 11";
    QTest::newRow("null pointer write") << "null" << "signal: 11";
    QTest::newRow("abort") << "abort" << "signal: 6";
    QTest::newRow("SIGFPE") << "fpe" << "signal: 8";
}

void TestCrashHandler::fatalSignalLeavesDump()
{
    QFETCH(QString, how);
    QFETCH(QString, signalLine);
    QTemporaryDir dir;
    const QString logFolder = dir.filePath(QStringLiteral("app/log")); // made on demand
    const qint64 before = QDateTime::currentSecsSinceEpoch();

    QProcess probe;
    probe.start(QStringLiteral(CRASHPROBE_PATH), {logFolder, how});
    QVERIFY(probe.waitForFinished(10000));
    // The probe's own error codes are normal exits, so this also shows that the handler was
    // installed.
    QCOMPARE(probe.exitStatus(), QProcess::CrashExit); // the signal still ends the process
    QVERIFY(probe.readAllStandardOutput().contains("Minidump created"));

    const QStringList dumps = QDir(logFolder).entryList({QStringLiteral("minidump_*.dmp")}, QDir::Files);
    QCOMPARE(dumps.size(), 1);
    // Skips the 9 characters of "minidump_" and drops the 4 of ".dmp", leaving the seconds.
    const qint64 stamp = dumps.first().mid(9).chopped(4).toLongLong();
    QVERIFY(stamp >= before && stamp <= QDateTime::currentSecsSinceEpoch());
    QFile dump(QDir(logFolder).filePath(dumps.first()));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QByteArray content = dump.readAll();
    QVERIFY(content.startsWith("yelvo crash dump\n"));
    QVERIFY(content.contains(signalLine.toUtf8() + '\n'));
    QVERIFY(content.contains("crashprobe")); // the memory map names the program
    QCOMPARE(dump.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
}

void TestCrashHandler::unwritableFolder()
{
    QTemporaryDir dir;
    // A plain file stands where a folder is needed, so file/log cannot be made. The probe must
    // still die by its signal.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcess probe;
    probe.start(QStringLiteral(CRASHPROBE_PATH), {dir.filePath(QStringLiteral("file/log")), QStringLiteral("segv")});
    QVERIFY(probe.waitForFinished(10000));
    QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
    QVERIFY(probe.readAllStandardOutput().contains("CreateFile failed. Error: "));
}

void TestCrashHandler::dumpName()
{
    QCOMPARE(platform::crash_dump_file_name(1700000000), QStringLiteral("minidump_1700000000.dmp"));
    QVERIFY(!platform::install_crash_handler(QString()));
}

QTEST_GUILESS_MAIN(TestCrashHandler)
#include "tst_crashhandler.moc"
