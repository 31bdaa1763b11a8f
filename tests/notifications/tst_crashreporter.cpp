// The diagnostics reporter: what a collection finds in the application
// folder, the bookkeeping "c.db", the session description, the upload
// addresses, and whole reports uploaded to the emulator's diagnostics
// service over HTTPS.

#include "emulatorfixture.h"

#include "capturedlog.h"
#include "crashreporter.h"
#include "privatefiles.h"
#include "servicehosts.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

using Crashreporter::FullReport;
using Crashreporter::ReportCache;
using Crashreporter::ReportFile;
using Crashreporter::Reporter;
using Crashreporter::SessionInfo;

namespace {

// Most tests build a small application folder in a temporary directory, let a reporter collect
// from it and compare the report. The upload tests then pass the report to add_files(), wait for
// finished() and check the signals, the emulator's request log or the rows of c.db. Two things
// outlive a single test: the emulator, so a test that adds a fault also removes it, and the
// PROGRAMDATA variable, which points to an empty folder so that no helper logs of the machine get
// into a report.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failed check in a helper marks the test as failed but returns only from the helper, so the
    // test itself runs on.
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(bytes);
}

// Relative paths make the expected values the same for every temporary folder. A file outside the
// application folder shows up with a leading "../", as the helper log does.
QStringList namesOf(const FullReport &report, const QString &appDir)
{
    QStringList out;
    for (const ReportFile &f : report.files)
        out << QStringLiteral("%1:%2").arg(f.type).arg(QDir(appDir).relativeFilePath(f.path));
    return out;
}

// storedRows() fills the fields by position, so their order here must match the order of the
// values there. The defaults matter as well: value() for a path without a row gives 0 attempts and
// known false, so a test that needs the row to exist has to ask contains().
struct Row
{
    int type = 0;
    int attempts = 0;
    bool known = false;
    QString checksum;
};

// The rows of a c.db by path, read through a connection of the test's own.
QHash<QString, Row> storedRows(const QString &file)
{
    QHash<QString, Row> rows;
    {
        // The connection and the query live in a block of their own, because removeDatabase() must
        // not be called while an object still uses the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-read"));
        db.setDatabaseName(file);
        // If the file cannot be opened, the hash stays empty and the caller notices by the rows it
        // misses.
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT path, type, attempts, known, checksum FROM c"));
            while (q.next())
                rows.insert(q.value(0).toString(),
                            Row{q.value(1).toInt(), q.value(2).toInt(), q.value(3).toBool(), q.value(4).toString()});
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-read"));
    return rows;
}

} // namespace

class TestCrashReporter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void collectFindsTheClientsOwnFiles_data();
    void collectFindsTheClientsOwnFiles();
    void emptyFolderGivesAnEmptyUsableReport();
    void bookkeepingDecidesWhatIsOfferedAgain_data();
    void bookkeepingDecidesWhatIsOfferedAgain();
    void brokenBookkeepingFailsTheCollectionAndKeepsTheFile();
    void sessionDescriptionIsWellFormedXml();
    void uploadAddresses_data();
    void uploadAddresses();

    void reportGoesUpSessionFirstAtMostThreeAtOnce();
    void refusedUploadKeepsTheDumpAndFailsTheReport();
    void fileGoneBeforeItsChecksumIsLeftOut();
    void abortMidUploadEndsOnceAndKeepsTheDump();
    void abortWithAChecksumPendingEndsOnce();

private:
    // An application folder with a crash dump, two logs and two databases.
    QString makeAppDir(QTemporaryDir &dir);

    EmulatorFixture m_fixture;
    // PROGRAMDATA points here during the tests and the folder stays empty. The one test that needs
    // helper logs sets the variable to a folder of its own and then back.
    QTemporaryDir m_shared;
};

void TestCrashReporter::initTestCase()
{
    // A signal spy can record only argument types that Qt's meta type system knows, so the types
    // are registered before the first spy is made.
    Crashreporter::registerMetaTypes();
    // emptyFolderGivesAnEmptyUsableReport() expects this very version in the session description.
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.98.1071"));
    // When initTestCase() fails, Qt Test runs none of the test functions, so they can use the
    // emulator without a check of their own.
    QVERIFY(m_fixture.start());
    // The reporter's default server is the web host; here the emulator over HTTPS.
    ServiceHosts hosts = ServiceHosts::defaults();
    // The other hosts keep their defaults. The address must be the HTTPS one, since the upload
    // test checks that each request came in over TLS.
    hosts.web = m_fixture.emulator->httpsUrl().toString();
    setServiceHosts(hosts);
    qputenv("PROGRAMDATA", m_shared.path().toLocal8Bit());
}

void TestCrashReporter::cleanupTestCase()
{
    // A test that fails half-way can leave uploads held for up to 120 s. They are let go before
    // the emulator is stopped.
    m_fixture.emulator->releaseStalled();
    m_fixture.emulator->stop();
}

// collect(15) finds six files here: one dump, two logs and three databases. The numbers in the
// upload tests follow from that, such as 7 uploads with the session description, 5 copies without
// the dump and 5 uploads when the dump is gone. A file added here changes them all.
QString TestCrashReporter::makeAppDir(QTemporaryDir &dir)
{
    const QString app = dir.path() + QStringLiteral("/app");
    writeFile(app + QStringLiteral("/log/minidump_1700000000.dmp"), QByteArray("yelvo crash dump\n").repeated(100));
    writeFile(app + QStringLiteral("/log/yelvocloud.log"), QByteArray("log line\n").repeated(500));
    writeFile(app + QStringLiteral("/log/yelvocloud.log.1"), QByteArray("older line\n").repeated(300));
    // This file and the other mm.db below differ in content, so their MD5 sums can show that both
    // were uploaded and neither took the place of the other.
    writeFile(app + QStringLiteral("/db/mm.db"), QByteArray("mount points"));
    writeFile(app + QStringLiteral("/db/sm.db"), QByteArray("scan"));
    // The same name in the application folder: its upload has the same address.
    writeFile(app + QStringLiteral("/mm.db"), QByteArray("older mount points"));
    return app;
}

void TestCrashReporter::collectFindsTheClientsOwnFiles_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<QStringList>("expected"); // "<type>:<path below the app folder>", in report order
    const QString dump = QStringLiteral("1:log/minidump_5.dmp");
    const QString dump2 = QStringLiteral("1:log/crash_minidump_1.dmp");
    // Databases are looked for both in db and in the application folder itself, where sm.db lies
    // in this test.
    const QStringList dbs = {QStringLiteral("4:db/mm.db"), QStringLiteral("4:sm.db")};
    const QStringList logs = {QStringLiteral("2:log/yelvocloud.log"), QStringLiteral("2:log/yelvocloud.log.3")};
    const QString helper = QStringLiteral("2:../shared/Yelvo/VssRequester.log");
    // The mask is a set of bits: 1 for dumps, 2 for logs, 4 for databases and 8 for the helpers'
    // logs. It differs from the type in front of the path, where helper logs have type 2 like
    // other logs.
    QTest::newRow("crash dumps") << 1 << (QStringList{dump2, dump});
    QTest::newRow("logs") << 2 << logs;
    QTest::newRow("databases") << 4 << dbs;
    // Bit 8 alone finds nothing. With the log bit, 8 + 2 = 10, the helper log comes after the
    // client's own logs.
    QTest::newRow("helper logs need the log bit") << 8 << QStringList();
    QTest::newRow("logs with helper logs") << 10 << (logs + QStringList{helper});
    // The order of the terms is the order of kinds that a report must keep: dumps, databases, logs
    // and then the helper log, so the types read 1, 1, 4, 4, 2, 2, 2.
    QTest::newRow("everything") << 15 << (QStringList{dump2, dump} + dbs + logs + QStringList{helper});
}

void TestCrashReporter::collectFindsTheClientsOwnFiles()
{
    QFETCH(int, mask);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString app = dir.path() + QStringLiteral("/app");
    // Near misses lie next to the files that count: a dump with its ending in capitals or with
    // .tmp after it, logs numbered 0 and 10, a text file and a journal. Databases such as c.db,
    // tokens.db and credentials.db must stay out of a report too. A name added here needs an entry
    // in the expected lists if it is to be collected.
    for (const char *name : {"log/minidump_5.dmp", "log/crash_minidump_1.dmp", "log/minidump_x.DMP",
                             "log/x_minidump.dmp.tmp", "log/yelvocloud.log", "log/yelvocloud.log.3",
                             "log/yelvocloud.log.0", "log/yelvocloud.log.10", "log/notes.txt", "db/mm.db",
                             "db/c.db", "db/dlc.db", "db/tokens.db", "db/credentials.db", "sm.db", "c.db",
                             "db/mm.db-journal"})
        writeFile(app + QLatin1Char('/') + QLatin1String(name), "x");
    // A link never carries a file from elsewhere into a report.
    writeFile(dir.path() + QStringLiteral("/secret.txt"), "secret");
    // One link lies among the logs and one among the databases, since each kind is searched for
    // separately. Neither name appears in an expected list.
    QVERIFY(QFile::link(dir.path() + QStringLiteral("/secret.txt"), app + QStringLiteral("/log/linked.log")));
    QVERIFY(QFile::link(dir.path() + QStringLiteral("/secret.txt"), app + QStringLiteral("/db/dl.db")));
    // The helper programs' logs in the shared data folder.
    const QString shared = dir.path() + QStringLiteral("/shared");
    writeFile(shared + QStringLiteral("/Yelvo/VssRequester.log"), "vss");
    qputenv("PROGRAMDATA", shared.toLocal8Bit());

    // Collecting works without a network, so a null manager is enough here and in the other tests
    // that upload nothing.
    Reporter reporter(nullptr, QString(), app, QString());
    // The capture has to begin before collect(), which writes the list of files to the log.
    CapturedLog log;
    const FullReport report = reporter.collect(mask);
    // The variable is set back before the first check. A failing check leaves the function at
    // once, and later tests would then look into a folder that has been deleted.
    qputenv("PROGRAMDATA", m_shared.path().toLocal8Bit());
    QCOMPARE(report.error, Error());
    QStringList got = namesOf(report, app);
    // Files of one folder come in the folder's order; compare kinds in order, names as sets.
    QStringList sortedGot = got, sortedExpected = expected;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    QCOMPARE(sortedGot, sortedExpected);
    QStringList kinds;
    for (const ReportFile &f : report.files)
        kinds << QString::number(f.type);
    QStringList expectedKinds;
    // The first character is the type in front of the colon, so "4:sm.db" gives "4".
    for (const QString &e : expected)
        expectedKinds << e.left(1);
    QCOMPARE(kinds, expectedKinds);
    for (const ReportFile &f : report.files) {
        QVERIFY(f.valid);
        // The time of an entry is that of the reporter and not of the file on disk. The
        // bookkeeping test builds on this when it writes a row that the reporter will recognise as
        // its own.
        QCOMPARE(f.time, reporter.creationTime());
        // The helper log holds the three bytes "vss", the other files the single byte "x".
        QCOMPARE(f.size, qint64(f.path.endsWith(QLatin1String("VssRequester.log")) ? 3 : 1));
        // The report's file list is in the log.
        QVERIFY2(log.contains(f.path), qPrintable(f.path));
    }
    // The flag is set by a collection that succeeds, even one whose mask leaves dumps out. A
    // failed collection leaves it false.
    QVERIFY(report.deleteCrashDumps);
    // Both masks with bit 1, which are 1 and 15, find dumps in this folder, so hasCrash() must
    // agree with that bit.
    QCOMPARE(Reporter::hasCrash(report), bool(mask & 1));
    QCOMPARE(report.session.error, Error());
    QVERIFY(!report.session.handled);
}

void TestCrashReporter::emptyFolderGivesAnEmptyUsableReport()
{
    QTemporaryDir dir;
    Reporter reporter(nullptr, QString(), dir.path(), QString());
    const FullReport report = reporter.collect(15);
    QCOMPARE(report.error, Error());
    QVERIFY(report.files.isEmpty());
    QCOMPARE(report.session.error.code(), 0);
    QVERIFY(!report.session.handled);
    QCOMPARE(report.session.values.value(QStringLiteral("version_when_detected")), QStringLiteral("3.2.98.1071"));
    // Nothing to remember: the bookkeeping is not even made.
    QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/c.db")));
}

void TestCrashReporter::bookkeepingDecidesWhatIsOfferedAgain_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("offered");
    // The limit lies between this row and the next: a file with 5 attempts is still offered, one
    // with 6 is not. The last row shows that an uploaded file is left out however few attempts it
    // took.
    QTest::newRow("five attempts") << 5 << false << true;
    QTest::newRow("six attempts") << 6 << false << false;
    QTest::newRow("uploaded") << 1 << true << false;
}

void TestCrashReporter::bookkeepingDecidesWhatIsOfferedAgain()
{
    QFETCH(int, attempts);
    QFETCH(bool, known);
    QFETCH(bool, offered);
    QTemporaryDir dir;
    const QString dump = dir.path() + QStringLiteral("/log/minidump_9.dmp");
    writeFile(dump, "dump bytes");
    writeFile(dir.path() + QStringLiteral("/log/yelvocloud.log"), "log");
    // The reporter is made before the row is written, because the row needs its creation time to
    // match.
    Reporter reporter(nullptr, QString(), dir.path(), QString());
    {
        // A row of an earlier upload by this reporter (same path and time).
        ReportCache cache(dir.path() + QStringLiteral("/c.db"), QStringLiteral("test-write"));
        QCOMPARE(cache.open(), Error());
        ReportFile row(Crashreporter::CrashDump, dump, reporter.creationTime());
        // The dump on disk has 10 bytes. A size of 77 in the report can therefore only have come
        // from the stored row.
        row.size = 77;
        // The row is inserted first and then changed, since update() does not create a missing row
        // but returns an error, as checked below.
        QCOMPARE(cache.insert(row), Error());
        row.attempts = attempts;
        row.known = known;
        QCOMPARE(cache.update(row), Error());
        // An update of a row that is not there says so.
        ReportFile missing(Crashreporter::LogFile, dir.path() + QStringLiteral("/nothing.log"), 1);
        QCOMPARE(cache.update(missing).code(), int(Error::DatabaseError));
    }
    // The cache above has gone out of scope by now, so the test no longer holds c.db when the
    // reporter reads it.
    const FullReport report = reporter.collect(15);
    QCOMPARE(report.error, Error());
    const auto it = std::find_if(report.files.cbegin(), report.files.cend(),
                                 [&dump](const ReportFile &f) { return f.path == dump; });
    QCOMPARE(it != report.files.cend(), offered);
    if (offered) {
        QCOMPARE(it->attempts, attempts);
        QCOMPARE(it->size, qint64(77)); // the stored size
        QCOMPARE(it->type, int(Crashreporter::CrashDump));
    }
    // The log is new to the bookkeeping and offered either way.
    QVERIFY(std::any_of(report.files.cbegin(), report.files.cend(),
                        [](const ReportFile &f) { return f.type == Crashreporter::LogFile; }));
}

void TestCrashReporter::brokenBookkeepingFailsTheCollectionAndKeepsTheFile()
{
    QTemporaryDir dir;
    writeFile(dir.path() + QStringLiteral("/log/minidump_1.dmp"), "dump");
    // SQLite takes an empty file for a new database. This text is longer than its 100-byte file
    // header and does not start with its signature, so it is refused as not being a database.
    const QByteArray garbage = QByteArray("this is not a database ").repeated(200);
    writeFile(dir.path() + QStringLiteral("/c.db"), garbage);
    Reporter reporter(nullptr, QString(), dir.path(), QString());
    const FullReport report = reporter.collect(15);
    QVERIFY(report.error.isError());
    // The dump is there to be found, yet the report lists nothing. With handled true and
    // deleteCrashDumps false, a caller that goes by the flags neither sends nor deletes anything.
    QVERIFY(report.files.isEmpty());
    QVERIFY(report.session.handled); // the default: nothing would be sent
    QVERIFY(!report.deleteCrashDumps);
    QFile f(dir.path() + QStringLiteral("/c.db"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file must be the same byte for byte, so the reporter may not replace or repair
    // bookkeeping it cannot read.
    QCOMPARE(f.readAll(), garbage);
}

void TestCrashReporter::sessionDescriptionIsWellFormedXml()
{
    const SessionInfo made = SessionInfo::make_session_info(QStringLiteral("1.2.3"));
    QCOMPARE(made.error, Error());
    // The checksum in the session description is the MD5 of the running program, worked out here a
    // second time from the file itself.
    QFile program(QCoreApplication::applicationFilePath());
    QVERIFY(program.open(QIODevice::ReadOnly));
    QCOMPARE(made.values.value(QStringLiteral("checksum")),
             QString::fromLatin1(QCryptographicHash::hash(program.readAll(), QCryptographicHash::Md5).toHex()));
    QCOMPARE(made.values.value(QStringLiteral("PATH")), QString::fromLocal8Bit(qgetenv("PATH")));

    // A PATH may hold anything, XML cannot: the document stays readable.
    SessionInfo info = made;
    // U+0001, U+001B and U+FFFE are not allowed in XML 1.0 even when escaped, so they have to be
    // dropped. The characters <, & and > are allowed once escaped and must come back unchanged.
    // The space after \x1b also ends the escape: without it the d of "dir" would be read as a
    // further hex digit.
    info.values.insert(QStringLiteral("PATH"), QStringLiteral("/bin:/odd\x01\x1b dir<&>:") + QChar(0xFFFE));
    // A key of letters XML 1.0's tables do not know (N'Ko) becomes a name all the same.
    info.values.insert(QStringLiteral("a") + QChar(0x07DE) + QStringLiteral("b c"), QStringLiteral("odd key"));
    QXmlStreamReader reader(info.toXml());
    QHash<QString, QString> read;
    QVERIFY(reader.readNextStartElement());
    QCOMPARE(reader.name(), QStringLiteral("data"));
    // readElementText() leaves the reader at the end tag of the child, from where the next call
    // goes on to the following sibling.
    while (reader.readNextStartElement())
        read.insert(reader.name().toString(), reader.readElementText());
    // The loop ends in the same way at the end of the data and at a syntax error, so the reader
    // has to be asked which of the two it was.
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(read.value(QStringLiteral("PATH")), QStringLiteral("/bin:/odd dir<&>:"));
    QCOMPARE(read.value(QStringLiteral("version_when_detected")), QStringLiteral("1.2.3"));
    // The letter U+07DE and the space are dropped from the key, which leaves "abc" as the name of
    // the element.
    QCOMPARE(read.value(QStringLiteral("abc")), QStringLiteral("odd key"));
    // Three values of the session and the odd key make 4. A new value in the session description
    // changes this number.
    QCOMPARE(read.size(), 4);
}

void TestCrashReporter::uploadAddresses_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // empty: no address
    const QString path = QStringLiteral("/diagnostics/upload/alice/crash/minidump_1.dmp");
    // 443 is the default port of https and does not appear in the address. The rows below show
    // that other ports do, and that port 80 does not turn the scheme into http.
    QTest::newRow("443") << 443 << "diag.example.com" << "alice" << "crash" << "minidump_1.dmp"
                         << "https://diag.example.com" + path;
    QTest::newRow("80 is still encrypted") << 80 << "diag.example.com" << "alice" << "crash" << "minidump_1.dmp"
                                           << "https://diag.example.com:80" + path;
    QTest::newRow("8080") << 8080 << "diag.example.com" << "alice" << "crash" << "minidump_1.dmp"
                          << "https://diag.example.com:8080" + path;
    // The host brings its own scheme and port here, and both are kept for the loopback address.
    // The 443 from the port column is not used.
    QTest::newRow("plain only on loopback") << 443 << "http://127.0.0.1:8080" << "alice" << "crash"
                                            << "minidump_1.dmp" << "http://127.0.0.1:8080" + path;
    // The same form of host outside loopback has its scheme changed to https, so a report does not
    // leave the machine unencrypted.
    QTest::newRow("plain elsewhere is refused") << 443 << "http://diag.example.com" << "alice" << "crash"
                                                << "minidump_1.dmp" << "https://diag.example.com" + path;
    // Owner and name are encoded one by one. "a/b?c" becomes "a%2Fb%3Fc", so a slash in it cannot
    // add a path level and a question mark cannot begin a query.
    QTest::newRow("segments encoded") << 443 << "diag.example.com" << "a/b?c" << "logfile" << "x#y%z.log"
                                      << "https://diag.example.com/diagnostics/upload/a%2Fb%3Fc/logfile/x%23y%25z.log";
    // A name of ".." would lead out of the folder of its kind once the path is resolved, and a
    // missing owner would leave a segment empty. Both give an empty address and an error.
    QTest::newRow("dot-dot name") << 443 << "diag.example.com" << "alice" << "crash" << ".." << QString();
    QTest::newRow("no owner") << 443 << "diag.example.com" << "" << "info" << "sessiondata.xml" << QString();
}

void TestCrashReporter::uploadAddresses()
{
    QFETCH(int, port);
    QFETCH(QString, host);
    QFETCH(QString, owner);
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    Reporter reporter(nullptr, QStringLiteral("someone"), QDir::tempPath(), QString());
    // The owner set here replaces "someone" from the constructor, which appears in none of the
    // expected addresses.
    reporter.setServer(port, owner, host);
    Error err;
    const QUrl url = reporter.upload_url(kind, name, &err);
    // The encoded form is compared, because toString() may show escapes decoded and so hide a
    // mistake in them.
    QCOMPARE(QString::fromLatin1(url.toEncoded()), expected);
    QCOMPARE(err.isError(), expected.isEmpty());
}

void TestCrashReporter::reportGoesUpSessionFirstAtMostThreeAtOnce()
{
    yemu::Emulator &emu = *m_fixture.emulator;
    QTemporaryDir dir;
    const QString app = makeAppDir(dir);
    // The emulator keeps the requests of earlier tests. They are dropped so that the counts below
    // belong to this report alone.
    emu.clearRequests();
    // The first three uploads wait until released, so that the rest queue behind them.
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.pathPattern = QStringLiteral("^/diagnostics/");
    // The 120 s are just an upper bound, as releaseStalled() ends the delay much sooner.
    hold.delayMs = 120000;
    // The fault is used up by the first three uploads, as many as the reporter runs at once, so
    // the ones that follow are not held.
    hold.times = 3;
    const int faultId = emu.addFault(hold);

    YNetworkAccessManager network;
    Reporter reporter(&network, QStringLiteral("alice"), app, QStringLiteral("Desktop_test"));
    reporter.setCopyFiles(true);
    const FullReport report = reporter.collect(15);
    QCOMPARE(report.files.size(), 6);
    // The spies are made before add_files(), so signals emitted during that call are recorded as
    // well.
    QSignalSpy started(&reporter, &Reporter::started);
    QSignalSpy completed(&reporter, &Reporter::completed);
    QSignalSpy finished(&reporter, &Reporter::finished);
    reporter.add_files(report);

    // Seven uploads are due and three are held, so the number in flight has to stop at 3. The
    // copies must be looked at in this state, because they are removed when the report ends.
    QTRY_COMPARE_WITH_TIMEOUT(emu.diagnosticsInFlight(), 3, 60000);
    // The copies live in a folder of the report's own that only the user may enter.
    const QString copies = reporter.copyFolder();
    QVERIFY(!copies.isEmpty());
    QVERIFY(copies.startsWith(YWSettings::instance()->tempDir() + QLatin1Char('/')));
    QCOMPARE(platform::permissionBits(copies), 0700);
    // The dump is not copied, which leaves two logs and three databases. If the two files named
    // mm.db shared one copy, there would be 4.
    QCOMPARE(QDir(copies).entryList(QDir::Files).size(), 5); // the logs and databases, each its own copy
    emu.releaseStalled();
    // The emulator is shared, so a fault left behind could reach into the next test.
    emu.removeFault(faultId);

    QVERIFY(finished.wait(120000));
    QCOMPARE(finished.at(0).at(0).value<Error>(), Error());
    // The session description and the six files make 7.
    QCOMPARE(started.size(), 7);
    QCOMPARE(completed.size(), 7);
    // The third argument names what is uploaded. The session description has no file and goes by
    // this fixed name, while files are named by their original path in the application folder and
    // not by that of the copy.
    QCOMPARE(started.at(0).at(2).toString(), QStringLiteral("session_data"));
    // The peak also covers the time after the release, when the queued uploads moved up, so the
    // limit held there too.
    QCOMPARE(emu.diagnosticsInFlightPeak(), 3);

    // The session description was sent before any file (the files' requests
    // run on connections of their own, so the service may see them in any order).
    for (int i = 1; i < started.size(); ++i)
        QVERIFY(started.at(i).at(2).toString().startsWith(app + QLatin1Char('/')));
    QList<yemu::LoggedRequest> uploads;
    // The emulator logs requests to its other endpoints as well, so the uploads are picked out
    // first.
    for (const yemu::LoggedRequest &r : emu.requests()) {
        if (r.endpoint == QLatin1String("diagnostics"))
            uploads << r;
    }
    QCOMPARE(uploads.size(), 7);
    for (const yemu::LoggedRequest &r : uploads) {
        QCOMPARE(r.status, 200);
        QVERIFY(r.tls);
    }
    QSet<QString> names;
    for (const QByteArray &post : emu.posts(QStringLiteral("diagnostics"))) {
        const QJsonObject o = QJsonDocument::fromJson(post).object();
        names << o.value(QStringLiteral("kind")).toString() + QLatin1Char('/') + o.value(QStringLiteral("name")).toString();
        QVERIFY(!o.value(QStringLiteral("session")).toString().isEmpty());
    }
    // The seven uploads give six names here, because both mm.db files are sent as database/mm.db.
    // The set cannot show that both arrived, so their MD5 sums are compared below.
    QCOMPARE(names, (QSet<QString>{"info/sessiondata.xml", "crash/minidump_1700000000.dmp", "logfile/yelvocloud.log",
                                   "logfile/yelvocloud.log.1", "database/mm.db", "database/sm.db"}));

    // Both databases named mm.db went up, each with its own bytes.
    QStringList md5s;
    for (const QByteArray &post : emu.posts(QStringLiteral("diagnostics")))
        md5s << QJsonDocument::fromJson(post).object().value(QStringLiteral("md5")).toString();
    QVERIFY(md5s.contains(QString::fromLatin1(QCryptographicHash::hash("mount points", QCryptographicHash::Md5).toHex())));
    QVERIFY(md5s.contains(
        QString::fromLatin1(QCryptographicHash::hash("older mount points", QCryptographicHash::Md5).toHex())));

    // The bookkeeping knows every file as uploaded; the dump is gone, the rest stay;
    // the copies went with the report.
    const QHash<QString, Row> rows = storedRows(app + QStringLiteral("/c.db"));
    // There are six rows for seven uploads, since the session description is not entered in the
    // bookkeeping.
    QCOMPARE(rows.size(), 6);
    for (const Row &row : rows) {
        QVERIFY(row.known);
        QCOMPARE(row.attempts, 1);
        // A checksum of 32 characters, the length of an MD5 in hex, must be stored for each file,
        // including the dump that is deleted by now.
        QCOMPARE(row.checksum.size(), 32);
    }
    QVERIFY(!QFile::exists(app + QStringLiteral("/log/minidump_1700000000.dmp")));
    QVERIFY(QFile::exists(app + QStringLiteral("/log/yelvocloud.log")));
    QVERIFY(QFile::exists(app + QStringLiteral("/db/mm.db")));
    QVERIFY(!QFileInfo::exists(copies));

    // A later collection by the same reporter leaves the uploaded files out.
    QVERIFY(reporter.collect(15).files.isEmpty());
}

void TestCrashReporter::refusedUploadKeepsTheDumpAndFailsTheReport()
{
    yemu::Emulator &emu = *m_fixture.emulator;
    QTemporaryDir dir;
    const QString app = makeAppDir(dir);
    const QString dump = app + QStringLiteral("/log/minidump_1700000000.dmp");
    // The pattern fits only addresses of the kind crash, so the dump is refused while the logs and
    // databases go through.
    const int faultId = emu.addFault(yemu::Fault::withStatus(QStringLiteral("^/diagnostics/upload/alice/crash/"), 500));

    YNetworkAccessManager network;
    Reporter reporter(&network, QStringLiteral("alice"), app, QStringLiteral("Desktop_test"));
    QSignalSpy finished(&reporter, &Reporter::finished);
    reporter.add_files(reporter.collect(15));
    QVERIFY(finished.wait(120000));
    emu.removeFault(faultId);
    // Events still waiting are handled first, so that a second finished() would show in the count.
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 1);

    const Error err = finished.at(0).at(0).value<Error>();
    QVERIFY(err.isError());
    // The HTTP status must appear in the text, so that the error tells why the upload failed.
    QVERIFY2(err.message().contains(QStringLiteral("500")), qPrintable(err.message()));
    QVERIFY(QFile::exists(dump));
    const QHash<QString, Row> rows = storedRows(app + QStringLiteral("/c.db"));
    QCOMPARE(rows.value(dump).attempts, 2); // one at its start, one for the failure
    QVERIFY(!rows.value(dump).known);
    // One refused file fails the report as a whole but does not hold up the others, which are
    // still entered as uploaded.
    QVERIFY(rows.value(app + QStringLiteral("/db/mm.db")).known);
}

void TestCrashReporter::fileGoneBeforeItsChecksumIsLeftOut()
{
    QTemporaryDir dir;
    const QString app = makeAppDir(dir);
    const QString dump = app + QStringLiteral("/log/minidump_1700000000.dmp");
    YNetworkAccessManager network;
    Reporter reporter(&network, QStringLiteral("alice"), app, QStringLiteral("Desktop_test"));
    FullReport report = reporter.collect(15);
    // An unusable session description is not sent; the files still are.
    report.session.error = Error(Error::UnkownError, QStringLiteral("Could not open file"));
    // The dump goes after the collection and before the upload, so the report lists a file that
    // can no longer be read when its checksum is due.
    QVERIFY(QFile::remove(dump));
    QSignalSpy started(&reporter, &Reporter::started);
    QSignalSpy finished(&reporter, &Reporter::finished);
    CapturedLog log;
    reporter.add_files(report);
    QVERIFY(finished.wait(120000));
    // A file that has vanished is logged and skipped. It does not turn the result of the report
    // into an error.
    QCOMPARE(finished.at(0).at(0).value<Error>(), Error());
    QVERIFY(log.contains(QStringLiteral("Error checksumming")));
    QStringList paths;
    for (const QList<QVariant> &s : qAsConst(started))
        paths << s.at(2).toString();
    // The six files without the dump leave 5, and the session description adds nothing as it is
    // not sent.
    QCOMPARE(paths.size(), 5);
    QVERIFY(!paths.contains(dump));
    QVERIFY(!paths.contains(QStringLiteral("session_data")));
    const QHash<QString, Row> rows = storedRows(app + QStringLiteral("/c.db"));
    QVERIFY(rows.contains(dump));
    // The row exists although no upload took place. Attempts are counted from the start of an
    // upload, so 0 shows that none was begun for the dump.
    QCOMPARE(rows.value(dump).attempts, 0);
    QVERIFY(!rows.value(dump).known);
    QVERIFY(rows.value(app + QStringLiteral("/log/yelvocloud.log")).known);
}

void TestCrashReporter::abortMidUploadEndsOnceAndKeepsTheDump()
{
    yemu::Emulator &emu = *m_fixture.emulator;
    QTemporaryDir dir;
    const QString app = makeAppDir(dir);
    // The uploads are held so that they are still running when the abort comes.
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.pathPattern = QStringLiteral("^/diagnostics/");
    hold.delayMs = 120000;
    const int faultId = emu.addFault(hold);

    YNetworkAccessManager network;
    Reporter reporter(&network, QStringLiteral("alice"), app, QStringLiteral("Desktop_test"));
    QSignalSpy finished(&reporter, &Reporter::finished);
    // This spy tells when the upload of the dump itself has begun. An abort before that would take
    // the path of the next test, where no upload is running yet.
    QSignalSpy started(&reporter, &Reporter::started);
    reporter.add_files(reporter.collect(15));
    // The dump is under way when the report is aborted.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(started.cbegin(), started.cend(),
                                         [](const QList<QVariant> &s) {
                                             return s.at(2).toString().endsWith(QLatin1String(".dmp"));
                                         }),
                             60000);
    reporter.abort();
    // wait() counts only signals that arrive after it is called, so finished() has to come through
    // the event loop and not from within abort().
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.at(0).at(0).value<Error>(), Error(Error::Cancelled, QStringLiteral("Aborted")));
    // The held requests are let go only now. Their late answers could make the report end twice,
    // which the wait below would bring to light.
    emu.releaseStalled();
    emu.removeFault(faultId);
    // Nothing ends it a second time.
    QTest::qWait(200);
    QCOMPARE(finished.size(), 1);
    QVERIFY(QFile::exists(app + QStringLiteral("/log/minidump_1700000000.dmp")));
}

void TestCrashReporter::abortWithAChecksumPendingEndsOnce()
{
    QTemporaryDir dir;
    const QString app = makeAppDir(dir);
    YNetworkAccessManager network;
    Reporter reporter(&network, QStringLiteral("alice"), app, QStringLiteral("Desktop_test"));
    FullReport report = reporter.collect(15);
    // In a default session description handled is already true, so it is not sent.
    report.session = SessionInfo(); // nothing to send first: only the checksum is under way
    QSignalSpy finished(&reporter, &Reporter::finished);
    CapturedLog log;
    reporter.add_files(report);
    // No event loop runs between add_files() and abort(), so nothing that comes back through it
    // can arrive before the abort.
    reporter.abort();
    QVERIFY(finished.wait(10000));
    // The text is empty here, while an abort during a running upload gives "Aborted".
    QCOMPARE(finished.at(0).at(0).value<Error>(), Error(Error::Cancelled, QString()));
    // The checksum comes back and the report is over, without a second end.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Aborted uploads")), 60000);
    // Events that the returned checksum has set off are handled before the count, so a second
    // finished() could not slip by.
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 1);
    QVERIFY(QFile::exists(app + QStringLiteral("/log/minidump_1700000000.dmp")));
}

QTEST_MAIN(TestCrashReporter)
#include "tst_crashreporter.moc"
