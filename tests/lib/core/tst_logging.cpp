/*
 * Exercises logging from level conversion and message formatting to what init_logging leaves on
 * disk. The file tests that check content log through the YLOG macros or rely on the start-up
 * lines, then read the text back while logging is still active, so lines have to reach the file
 * without a shutdown. Logging set-up is shared by the whole process, which is why cleanup() resets
 * it between tests. Further cases force the file to roll, block its folder or fill a small volume.
 */
#include "error.h"
#include "logging.h"
#include "whitelabel.h"
#include "smallvolume.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Gives an empty string when the file can't be opened, so callers can join roll files that may not
// exist.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void levels_data();
    void levels();
    void levelFromText_data();
    void levelFromText();
    void messageHelper();
    void fileUnderApplicationData();
    void consoleOnly();
    void rollsOver();
    void levelFromSettings();
    void appendsToExistingFile();
    void pathWithoutFolder();
    void folderCannotBeMade();
    void fullDiskDropsLinesAndRecovers_data();
    void fullDiskDropsLinesAndRecovers();
};

void TestLogging::cleanup()
{
    // QtTest calls cleanup() after each test function and data row, also when a check failed and
    // returned early, so no test inherits the log files or level of the one before.
    reset_logging();
}

void TestLogging::levels_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("log4cxx");
    QTest::newRow("0") << 0 << 0 << "ALL";
    QTest::newRow("32") << 32 << 32 << "ALL";
    QTest::newRow("64") << 64 << 64 << "TRACE";
    QTest::newRow("96") << 96 << 96 << "DEBUG";
    // 100 falls between two levels and becomes 128 (INFO), not its nearer neighbour 96. The -1 row
    // ends at the same fallback, while 32 keeps its number although log4cxx gets ALL for it.
    QTest::newRow("100") << 100 << 128 << "INFO";
    QTest::newRow("128") << 128 << 128 << "INFO";
    QTest::newRow("150") << 150 << 150 << "WARN";
    QTest::newRow("182") << 182 << 182 << "ERROR";
    QTest::newRow("214") << 214 << 214 << "FATAL";
    QTest::newRow("255") << 255 << 255 << "OFF";
    QTest::newRow("-1") << -1 << 128 << "INFO";
}

void TestLogging::levels()
{
    QFETCH(int, value);
    QFETCH(int, expected);
    QFETCH(QString, log4cxx);
    QCOMPARE(to_log4qt_level(value), expected);
    QCOMPARE(QString::fromStdString(to_log4cxx_level(value)->toString()), log4cxx);
}

void TestLogging::levelFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("level");
    QTest::newRow("DEBUG") << "DEBUG" << int(LogLevel::Debug);
    QTest::newRow("TRACE") << "TRACE" << int(LogLevel::Trace);
    QTest::newRow("INFO") << "INFO" << int(LogLevel::Info);
    QTest::newRow("WARNING") << "WARNING" << int(LogLevel::Warn);
    QTest::newRow("ERROR") << "ERROR" << int(LogLevel::Error);
    // Matching is case-sensitive: "debug" is not "DEBUG". Text that fits no name, the empty string
    // included, gives Trace, so an unknown setting logs more rather than less.
    QTest::newRow("debug") << "debug" << int(LogLevel::Trace);
    QTest::newRow("empty") << "" << int(LogLevel::Trace);
}

void TestLogging::levelFromText()
{
    QFETCH(QString, text);
    QFETCH(int, level);
    QCOMPARE(log_level_from_text(text), level);
}

void TestLogging::messageHelper()
{
    QCOMPARE(Log::text(QStringLiteral("plain")), std::string("plain"));
    QCOMPARE(Log::text(QStringLiteral("%1 of %2"), 3, qint64(10)), std::string("3 of 10"));
    // One pass: a value holding "%2" is not filled again.
    QCOMPARE(Log::text(QStringLiteral("%1 and %2"), QStringLiteral("50%2"), "x"), std::string("50%2 and x"));
    // Only the first five characters are compared. That pins the text of the bool and leaves the
    // wording of the Error free.
    QCOMPARE(Log::text(QStringLiteral("%1 %2"), true, Error(Error::Timeout, QStringLiteral("slow"))).substr(0, 5),
             std::string("true "));
}

void TestLogging::fileUnderApplicationData()
{
    const QString path = YWSettings::instance()->appDir() + QStringLiteral("/log/") + WhiteLabel::instance()->logFileName();
    QVERIFY(init_logging(5, 10485760, path, LogLevel::Debug, LogToConsole | LogToFile));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("TEST");
    YLOG_INFO(logger, QStringLiteral("hello %1"), 42);
    // The level is Debug, so this trace line must stay out of the file; the last check looks for
    // "hidden".
    YLOG_TRACE(logger, QStringLiteral("hidden %1"), 1);

    // The newest lines, whatever file of the roll they are in.
    const QString text = readAll(path + QStringLiteral(".2")) + readAll(path + QStringLiteral(".1")) + readAll(path);
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(lines.size() >= 6);
    // Expects date, time with milliseconds, thread in brackets, level and logger, then "- ". The
    // pattern is anchored only at the start, so the message itself may be anything.
    const QRegularExpression ttcc(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} \\[[^\\]]+\\] (TRACE|DEBUG|INFO|WARN|ERROR|FATAL) \\S+ .*- "));
    for (const QString &line : lines)
        QVERIFY2(ttcc.match(line).hasMatch(), qPrintable(line));
    // The roll files were joined oldest first (.2, .1, current), so index 0 is the first start-up
    // line, provided the log began empty: init_logging appends to a file that is already there.
    QVERIFY(lines.at(0).contains(QStringLiteral(" INFO Startup ")));
    QVERIFY(lines.at(0).endsWith(QStringLiteral("- Logging to ") + path));
    QVERIFY(lines.at(1).contains(QStringLiteral("- Locale set to ") + QLocale::system().name()));
    QVERIFY(lines.at(2).endsWith(QStringLiteral("- Running on " QT_VERSION_STR)));
    QVERIFY(lines.at(3).contains(QStringLiteral("- Current date & time ")));
    QVERIFY(text.contains(QStringLiteral("INFO TEST - hello 42")));
    QVERIFY(!text.contains(QStringLiteral("hidden")));
}

void TestLogging::consoleOnly()
{
    const QString path = QDir::tempPath() + QStringLiteral("/console-only/x.log");
    // Without LogToFile the path goes unused: neither the file nor its folder may appear.
    QVERIFY(init_logging(5, 1024, path, LogLevel::Info, LogToConsole));
    QVERIFY(!QFile::exists(path));
    QVERIFY(!QDir(QDir::tempPath() + QStringLiteral("/console-only")).exists());
}

void TestLogging::rollsOver()
{
    const QString path = QDir::tempPath() + QStringLiteral("/roll/yelvo.log");
    QVERIFY(init_logging(2, 2048, path, LogLevel::Debug, LogToFile));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("ROLL");
    // The messages alone come to about 10,000 bytes, while three files of 2048 bytes hold 6,144.
    // The oldest lines must therefore be discarded, and a missing limit on backups would show up
    // as ".3".
    for (int i = 0; i < 200; ++i)
        YLOG_DEBUG(logger, QStringLiteral("line %1 with some padding to fill the file quickly"), i);
    QVERIFY(QFile::exists(path));
    QVERIFY(QFile::exists(path + QStringLiteral(".1")));
    QVERIFY(QFile::exists(path + QStringLiteral(".2")));
    QVERIFY(!QFile::exists(path + QStringLiteral(".3")));
    // The 200 bytes of slack allow for one line that carries the file past its limit.
    QVERIFY(QFileInfo(path).size() <= 2048 + 200);
    QVERIFY(readAll(path).contains(QStringLiteral("line 199 ")));
}

void TestLogging::levelFromSettings()
{
    auto store = YWSettings::openBackingStore();
    store->setValue(QStringLiteral("loglevel"), QStringLiteral("WARN"));
    // Has to come before logLevel() is read below, so that the stored value is already written
    // out.
    store->sync();
    const QString path = QDir::tempPath() + QStringLiteral("/level/yelvo.log");
    QVERIFY(init_logging(1, 10485760, path, log_level_from_text(YWSettings::instance()->logLevel()), LogToFile));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("LEVEL");
    YLOG_INFO(logger, QStringLiteral("info line"));
    YLOG_WARN(logger, QStringLiteral("warn line"));
    const QString text = readAll(path);
    QVERIFY(!text.contains(QStringLiteral("info line")));
    QVERIFY(text.contains(QStringLiteral("WARN LEVEL - warn line")));
    // Keeps the stored level from reaching tests that run later; reset_logging() is not asked to
    // undo settings.
    store->remove(QStringLiteral("loglevel"));
}

void TestLogging::appendsToExistingFile()
{
    const QString path = QDir::tempPath() + QStringLiteral("/append/yelvo.log");
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        // The inner scope closes the file, and so flushes its text, before init_logging opens the
        // same path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier run\n");
    }
    QVERIFY(init_logging(1, 10485760, path, LogLevel::Info, LogToFile));
    const QString text = readAll(path);
    // The old text must still be at the very start: opening the log may neither truncate the file
    // nor write ahead of it.
    QVERIFY(text.startsWith(QStringLiteral("earlier run\n")));
    QVERIFY(text.contains(QStringLiteral("Logging to")));
}

void TestLogging::pathWithoutFolder()
{
    const QString folder = QDir::tempPath() + QStringLiteral("/cwd");
    QVERIFY(QDir().mkpath(folder));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder));
    // A bare file name resolves against the current directory, so there is no folder part to
    // create.
    QVERIFY(init_logging(1, 10485760, QStringLiteral("plain.log"), LogLevel::Info, LogToFile));
    // Logging is shut down while the folder is still current, so the relative name can't be
    // resolved anywhere else. The check afterwards uses the absolute path.
    reset_logging();
    QDir::setCurrent(previous);
    QVERIFY(QFile::exists(folder + QStringLiteral("/plain.log")));
}

void TestLogging::folderCannotBeMade()
{
    // A plain file stands where a directory is needed, so "blocker/sub" can't be created and
    // init_logging has to report false.
    const QString blocker = QDir::tempPath() + QStringLiteral("/blocker");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(!init_logging(1, 1024, blocker + QStringLiteral("/sub/yelvo.log"), LogLevel::Info, LogToFile));
}

void TestLogging::fullDiskDropsLinesAndRecovers_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("within one file") << 10485760;
    // Every few lines the file rolls over on the full volume as well.
    QTest::newRow("rolling over") << 4096;
}

void TestLogging::fullDiskDropsLinesAndRecovers()
{
    QFETCH(int, size);
    testsupport::SmallVolume volume(QDir::tempPath() + QStringLiteral("/full"), 512 * 1024);
    // Mounting may be impossible on the machine running the tests; the row is then skipped with
    // the reason instead of failing.
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    const QString path = volume.folder() + QStringLiteral("/log/yelvo.log");
    QVERIFY(init_logging(2, size, path, LogLevel::Debug, LogToFile));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("FULL");
    YLOG_INFO(logger, "before the disk filled");
    QVERIFY(volume.fill());

    // Only the increase is compared, so lines dropped earlier in the process don't matter.
    const quint64 droppedBefore = dropped_log_lines();
    try {
        // Each message has at least 56 characters, over 110,000 bytes in all, so a little room
        // left in the log file's last block can't take every line.
        for (int i = 0; i < 2000; ++i)
            YLOG_DEBUG(logger, QStringLiteral("line %1 written while the disk is full, with some padding"), i);
    } catch (...) {
        QFAIL("logging threw on a full disk");
    }
    QVERIFY(dropped_log_lines() > droppedBefore);

    volume.release();
    YLOG_INFO(logger, "after the space came back");
    // The newest lines, whatever file of the roll they are in.
    const QString text = readAll(path + QStringLiteral(".2")) + readAll(path + QStringLiteral(".1")) + readAll(path);
    QVERIFY2(text.contains(QStringLiteral("after the space came back")), qPrintable(text.right(500)));
    // Before the first line written again: how many were lost.
    const QRegularExpressionMatch note =
        QRegularExpression(QStringLiteral("WARN Logging - \\d+ log lines were dropped")).match(text);
    QVERIFY(note.hasMatch());
    // The first successful write has to be preceded by the loss note, so a reader meets the gap
    // where it happened and not after newer lines.
    QVERIFY(note.capturedStart() < text.indexOf(QStringLiteral("after the space came back")));
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
