// The download job parser against the emulator in process: folders listed
// in the changelog form into a job database, the relative paths that keep a
// download inside its folder, deleted files, failed listings, cancels.

#include "browserfixture.h"

#include "downloadjobdatabase.h"
#include "ydownloadparser.h"

#include <QDir>
#include <QPointer>
#include <QThread>
#include <QtTest>

using YDownload::YDownloadParser;

namespace {

// The parser's signals, taken on the test thread. The parser sends them from
// its own thread, and a spy has to be filled on the thread that reads it.
class ParserSignals : public QObject
{
    Q_OBJECT

signals:
    void startedQueue(DownloadJobDescription job);
    void committed(bool kept);
    // Distinct from the inherited QObject::destroyed(QObject *): this one reports the end of the
    // parser and not that of the relay.
    void destroyed();
};

// A parser on its own thread, as the wizard runs it.
struct RunningParser
{
    // The parser and the thread delete themselves, and these guarded pointers then turn null,
    // which is what ended() waits for.
    QPointer<YDownloadParser> parser;
    // Lives on the test thread and is declared before the spies, so the spies that listen to it
    // are destroyed first.
    std::unique_ptr<ParserSignals> relay = std::make_unique<ParserSignals>();
    QPointer<QThread> thread;
    std::unique_ptr<QSignalSpy> started;
    std::unique_ptr<QSignalSpy> committed;
    std::unique_ptr<QSignalSpy> destroyed;

    RunningParser(const QStringList &folders, const QStringList &includeDeleted = {},
                  const QList<YDownload::Entry> &files = {})
    {
        // Has no parent, because moveToThread() refuses an object that has one.
        auto *p = new YDownloadParser(QStringLiteral("alice"), QString(), YWSettings::instance()->appDir());
        parser = p;
        // All requests are set while the parser still belongs to this thread, so these plain calls
        // cannot run beside its work.
        p->setIncludeDeletedFolders(includeDeleted);
        for (const QString &f : folders)
            p->addRequest(f);
        p->addFiles(files);
        auto *t = new QThread;
        thread = t;
        // The end of the parser starts the teardown: its destruction quits the thread's event
        // loop, and the finished thread then schedules its own deletion. The thread object belongs
        // to the test thread, so that deletion needs the event loop running here.
        QObject::connect(p, &QObject::destroyed, t, &QThread::quit);
        QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
        // The queued connection brings the call over to the relay's thread, so the spy is filled
        // where the test reads it.
        QObject::connect(p, &YDownloadParser::startedQueue, relay.get(), &ParserSignals::startedQueue,
                         Qt::QueuedConnection);
        QObject::connect(p, &YDownloadParser::committed, relay.get(), &ParserSignals::committed,
                         Qt::QueuedConnection);
        QObject::connect(p, &QObject::destroyed, relay.get(), &ParserSignals::destroyed, Qt::QueuedConnection);
        // The spies are attached before the parser begins to load, so no signal can be missed.
        started = std::make_unique<QSignalSpy>(relay.get(), &ParserSignals::startedQueue);
        committed = std::make_unique<QSignalSpy>(relay.get(), &ParserSignals::committed);
        destroyed = std::make_unique<QSignalSpy>(relay.get(), &ParserSignals::destroyed);
        t->start();
        p->moveToThread(t);
        // Posted after moveToThread(), so the loading runs in the parser's thread; a direct call
        // would run in this one.
        QMetaObject::invokeMethod(p, "startLoading", Qt::QueuedConnection);
    }

    // Takes the first argument of the first startedQueue signal. If none has arrived, value()
    // yields defaults and the job is empty, so wait for started before calling this.
    DownloadJobDescription job() const { return started->value(0).value(0).value<DownloadJobDescription>(); }

    // With keep set, the job database stays on disk; without it, the database is removed. The call
    // is queued, so the parser handles it between its other events, and a caller has to wait for
    // committed or ended() to see the effect.
    void stop(bool keep)
    {
        QMetaObject::invokeMethod(parser, "stoprightnow", Qt::QueuedConnection, Q_ARG(bool, keep));
    }

    // The parser and both threads have ended.
    bool ended()
    {
        // qWaitFor() keeps processing events, which the relayed signals and the thread's deferred
        // deletion need. It gives false if the two pointers are not null within 20 seconds.
        return QTest::qWaitFor([this] { return !parser && !thread; }, 20000);
    }
};

QList<DownloadJobDatabase::File> rowsOf(const DownloadJobDescription &job)
{
    // Opens the database under a connection name of its own, so that it does not clash with the
    // one the job itself may use.
    DownloadJobDatabase db(job.name + QStringLiteral("-read"), job.databasepath);
    // A database that cannot be opened looks like one without rows, so callers compare the rows
    // they expect and not merely the absence of an error.
    if (db.open().isError())
        return {};
    const QList<DownloadJobDatabase::File> files = db.pending(100000, 0).files;
    db.close();
    return files;
}

} // namespace

class TestDownloadParser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void relativePaths_data();
    void relativePaths();
    void changelogRows_data();
    void changelogRows();
    void folderBecomesAJobDatabase();
    void deletedFilesOnlyBelowChosenDeletedFolders();
    void singleFilesAnnounceAtOnce();
    void namesFromTheServiceThatLeaveTheFolderAreRefused();
    void unlistableFolderIsCountedInTheJob();
    void failedTokenForTheLastListingStillEndsTheJob();
    void cancelWhileListingLeavesNothingBehind();
    void jobDatabaseNamesStayApartWithinOneSecond();

private:
    // Shared by all tests, so a test that adds a fault or a token error has to take it back
    // itself.
    browsertest::SeededAccount m_account;
};

void TestDownloadParser::initTestCase()
{
    QVERIFY(m_account.startSeeded());
}

void TestDownloadParser::cleanupTestCase()
{
    Yftp::stub::shutdown();
}

void TestDownloadParser::relativePaths_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("replaced");
    const QString base = QStringLiteral("/alice/PC/Docs");
    // The last segment of the base is kept: below "/alice/PC/Docs" the file "sub/a.txt" becomes
    // "Docs/sub/a.txt".
    QTest::newRow("below") << "/alice/PC/Docs/sub/a.txt" << base << "Docs/sub/a.txt" << 0;
    // When the path equals the base, only the file name is left.
    QTest::newRow("single file") << "/alice/PC/Docs/a.txt"
                                 << "/alice/PC/Docs/a.txt"
                                 << "a.txt" << 0;
    // Spaces at the end of a folder name are dropped and do not count as replaced characters.
    QTest::newRow("space before slash") << "/alice/PC/Docs/dir  /a.txt" << base << "Docs/dir/a.txt" << 0;
    QTest::newRow("invalid characters") << "/alice/PC/Docs/a?b:c.txt" << base << "Docs/a_b_c.txt" << 2;
    // A ".." segment is not resolved; the whole path is refused, and the empty result stands for
    // that.
    QTest::newRow("dot dot") << "/alice/PC/Docs/../../etc/passwd" << base << "" << 0;
    QTest::newRow("dot") << "/alice/PC/Docs/./a.txt" << base << "" << 0;
    QTest::newRow("empty name") << "/alice/PC/Docs//a.txt" << base << "" << 0;
    QTest::newRow("trailing slash") << "/alice/PC/Docs/a/" << base << "" << 0;
    // The last segment of the base would lead the relative path, so ".." there has to be refused
    // as well.
    QTest::newRow("base is dot dot") << "/alice/PC/../x.txt"
                                     << "/alice/PC/.."
                                     << "" << 0;
    // Both backslashes become underscores, which leaves the dots inside a single name. The
    // expected count is 1 because each replaced character is reported once, however often it
    // occurs.
    QTest::newRow("backslash") << "/alice/PC/Docs/a\\..\\b.txt" << base << "Docs/a_.._b.txt" << 1;
}

void TestDownloadParser::relativePaths()
{
    QFETCH(QString, uri);
    QFETCH(QString, base);
    QFETCH(QString, relative);
    QFETCH(int, replaced);
    QList<QChar> chars;
    QCOMPARE(YDownloadParser::relativePath(uri, base, &chars), relative);
    QCOMPARE(chars.size(), replaced);
}

namespace {

// Name and folder are separate elements of a row, so a test can give a harmless name a folder
// outside the listed one.
QByteArray changelogFile(const char *name, const char *folder)
{
    return QByteArray("<file name=\"") + name + "\"><path>" + folder
           + "</path><size>12</size><number>2</number><state>COMPLETED</state>"
             "<md5>0123456789abcdef0123456789abcdef</md5></file>";
}

} // namespace

void TestDownloadParser::changelogRows_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QStringList>("relative");
    // The changelog element stays open here, and each row below has to append its rows and the end
    // tag. Its path is the folder that the reader must report as listed.
    const QByteArray head("<?xml version=\"1.0\" encoding=\"UTF-8\"?><changelog><path>/alice/PC/Docs</path>");
    const QString base = QStringLiteral("/alice/PC/Docs");
    QTest::newRow("one listing") << head + changelogFile("a.txt", "/alice/PC/Docs")
                                        + changelogFile("b.txt", "/alice/PC/Docs/sub") + "</changelog>"
                                 << base << QStringList{"Docs/a.txt", "Docs/sub/b.txt"};
    // The name is fine, but "/alice/PC/Other" is not below "/alice/PC/Docs", so the row is
    // dropped.
    QTest::newRow("outside the folder") << head + changelogFile("a.txt", "/alice/PC/Other") + "</changelog>" << base
                                        << QStringList{};
    // A second changelog may not name another folder for the rows after it.
    QTest::newRow("second changelog between rows")
        << head + changelogFile("a.txt", "/alice/PC/Docs") + "<changelog><path>/alice</path></changelog>"
               + changelogFile("b.txt", "/alice/PC/Other") + "</changelog>"
        << base << QStringList{"Docs/a.txt"};
    // The inner changelog sits inside the md5 of b.txt. That row must yield nothing, and the
    // listed folder must stay the outer one.
    QTest::newRow("second changelog inside a row")
        << head + changelogFile("a.txt", "/alice/PC/Docs")
               + "<file name=\"b.txt\"><path>/alice/PC/Docs</path><md5><changelog><path>/alice*PC/Docs</path>"
                 "</changelog></md5></file></changelog>"
        << base << QStringList{"Docs/a.txt"};
}

void TestDownloadParser::changelogRows()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, base);
    QFETCH(QStringList, relative);
    // Whole and in pieces of a few bytes, as a listing arrives.
    for (const int piece : {body.size(), 7}) {
        // Pieces of seven bytes cut through tags and paths, and the outcome must equal that of the
        // body read whole.
        QString listed;
        QStringList got;
        for (const DownloadJobDatabase::File &row :
             YDownloadParser::readChangelog(body, QStringLiteral("alice"), {}, piece, &listed)) {
            // The slash belongs to the prefix, so that a sibling such as "/alice/PC/Docs2" would
            // not pass as lying inside the folder.
            QVERIFY2(row.uri.startsWith(listed + QLatin1Char('/')), qPrintable(row.uri));
            got << row.relativeuri;
        }
        QCOMPARE(listed, base);
        QCOMPARE(got, relative);
    }
}

void TestDownloadParser::folderBecomesAJobDatabase()
{
    RunningParser run({QStringLiteral("/alice/Office PC/Documents")});
    // Relayed signals are delivered only while this thread runs its event loop, so one that the
    // parser sent earlier is still queued when wait() begins.
    QVERIFY(run.started->wait(20000));
    const DownloadJobDescription job = run.job();
    QCOMPARE(job.uri, QStringLiteral("/alice/Office PC/Documents"));
    QCOMPARE(job.unlisted, 0);
    // Complete and not deleted: notes, photo, diagram, broken, the two
    // reports; not the deleted, the incomplete or what lies in "Old".
    QCOMPARE(job.total.files, 6);
    // The job is announced before it is committed; only this call with true settles that the
    // database stays.
    run.stop(true);
    QVERIFY(run.committed->wait(20000));
    QCOMPARE(run.committed->value(0).value(0).toBool(), true);
    QVERIFY(run.ended());
    QVERIFY(QFileInfo::exists(job.databasepath));
    // The job's name has no file extension of its own making here; the path is the name with ".db"
    // added.
    QVERIFY(job.databasepath.endsWith(job.name + QStringLiteral(".db")));
    const QList<DownloadJobDatabase::File> rows = rowsOf(job);
    QCOMPARE(rows.size(), 6);
    // Keyed by relative path, so the test does not depend on the order in which the rows were
    // stored.
    QHash<QString, DownloadJobDatabase::File> byPath;
    for (const auto &r : rows)
        byPath.insert(r.relativeuri, r);
    QVERIFY2(byPath.contains("Documents/notes.txt"), qPrintable(QStringList(byPath.keys()).join(',')));
    // The angle brackets of the service's name become underscores on disk, while the ampersand and
    // the spaces stay.
    QVERIFY(byPath.contains("Documents/Reports/q1 & q2 _draft_.txt"));
    QVERIFY(byPath.contains("Documents/Reports/summary.pdf"));
    const auto notes = byPath.value("Documents/notes.txt");
    QCOMPARE(notes.checksum, m_account.md5s.value("Office PC/Documents/notes.txt"));
    QCOMPARE(notes.uri, QStringLiteral("/alice/Office PC/Documents/notes.txt"));
    QCOMPARE(notes.revision, 2);
    // The text is 21 bytes long and belongs to revision 2, so size and revision number must
    // describe the same, newest content.
    QCOMPARE(notes.bytes, qint64(QByteArray("second notes, longer\n").size()));
    // The service's times are UTC, read as such.
    QCOMPARE(qint64(notes.modified), browsertest::kModified);
    QCOMPARE(qint64(notes.created), browsertest::kModified - 3600);
    QCOMPARE(notes.status, int(DownloadJobDatabase::Waiting));
    // A kept database outlives the parser, so the test has to delete it.
    QFile::remove(job.databasepath);
}

void TestDownloadParser::deletedFilesOnlyBelowChosenDeletedFolders()
{
    // "Old" is deleted, and so is Reports/gone.txt: only what lies below a
    // folder chosen as deleted comes along.
    RunningParser run({QStringLiteral("/alice/Office PC/Documents/Old"), QStringLiteral("/alice/Office PC/Documents/Reports")},
                      {QStringLiteral("/alice/Office PC/Documents/Old")});
    QVERIFY(run.started->wait(20000));
    const DownloadJobDescription job = run.job();
    run.stop(true);
    QVERIFY(run.ended());
    QStringList paths;
    for (const auto &r : rowsOf(job))
        paths << r.relativeuri;
    // Sorted, because the order of rows from two listed folders is not what is tested here.
    paths.sort();
    QCOMPARE(paths, (QStringList{"Old/old.txt", "Reports/q1 & q2 _draft_.txt", "Reports/summary.pdf"}));
    QFile::remove(job.databasepath);
}

void TestDownloadParser::singleFilesAnnounceAtOnce()
{
    // The entry brings its size and checksum along and no folder is requested, so the job does not
    // depend on a listing.
    YDownload::Entry file;
    file.name = QStringLiteral("beach.jpg");
    file.path = QStringLiteral("/alice/Phone/Camera/beach.jpg");
    file.size = 10;
    file.checksum = m_account.md5s.value("Phone/Camera/beach.jpg");
    file.state = 3;
    RunningParser run({}, {}, {file});
    QVERIFY(run.started->wait(20000));
    const DownloadJobDescription job = run.job();
    // The job's label is the number of files and the folder of the given path, since there is no
    // requested folder to name.
    QCOMPARE(job.uri, QStringLiteral("1 files from /alice/Phone/Camera"));
    QCOMPARE(job.total.files, 1);
    run.stop(false);
    QVERIFY(run.ended());
    // No separate wait for committed is needed, because the event loop inside ended() has
    // delivered the relayed signal.
    QCOMPARE(run.committed->value(0).value(0).toBool(), false);
    QVERIFY(!QFileInfo::exists(job.databasepath));
}

void TestDownloadParser::namesFromTheServiceThatLeaveTheFolderAreRefused()
{
    // A service that names a file ".." and gives another a path outside.
    yemu::Fault up;
    up.kind = yemu::Fault::Rewrite;
    up.pathPattern = QStringLiteral("Phone/Camera");
    up.find = QStringLiteral("name=\"beach.jpg\"");
    // The name in the listing is changed on its way to the parser, so a regular file arrives under
    // the name "..".
    up.replace = QStringLiteral("name=\"..\"");
    const int id = m_account.emulator().addFault(up);
    RunningParser run({QStringLiteral("/alice/Phone/Camera")});
    QVERIFY(run.started->wait(20000));
    const DownloadJobDescription job = run.job();
    // Taken away before the comparisons, because a failing QCOMPARE returns at once and would
    // leave the fault active for later tests.
    m_account.emulator().removeFault(id);
    QCOMPARE(job.total.files, 0);
    // The file counts as refused and not among the job's files, so a user can be told that
    // something was left out.
    QCOMPARE(job.refused, 1);
    run.stop(false);
    QVERIFY(run.ended());
}

void TestDownloadParser::unlistableFolderIsCountedInTheJob()
{
    const int id = m_account.emulator().addFault(yemu::Fault::withStatus(QStringLiteral("Office PC/Music"), 500));
    RunningParser run({QStringLiteral("/alice/Office PC/Music"), QStringLiteral("/alice/Phone/Camera")});
    QVERIFY(run.started->wait(20000));
    m_account.emulator().removeFault(id);
    const DownloadJobDescription job = run.job();
    // One folder failing does not stop the job: Music is counted as unlisted, and the single file
    // still comes from Camera.
    QCOMPARE(job.unlisted, 1);
    QCOMPARE(job.total.files, 1);
    run.stop(false);
    QVERIFY(run.ended());
}

void TestDownloadParser::failedTokenForTheLastListingStillEndsTheJob()
{
    m_account.tokens.error = Error(Error::AuthenticationError, QStringLiteral("no token"));
    RunningParser run({QStringLiteral("/alice/Phone/Camera")});
    // The result is stored and checked only after the token error is cleared, so a timeout here
    // cannot spoil the tests that follow.
    const bool announced = run.started->wait(10000);
    m_account.tokens.error = Error();
    QVERIFY(announced);
    // A listing that fails for want of a token counts like one that the service refused, and the
    // job is still announced.
    QCOMPARE(run.job().unlisted, 1);
    run.stop(false);
    QVERIFY(run.ended());
}

void TestDownloadParser::cancelWhileListingLeavesNothingBehind()
{
    // The listing stalls after its first bytes; the rows of a first batch
    // may already be on their way to the database.
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = QStringLiteral("Office PC/Documents");
    stall.afterBytes = 200;
    const int id = m_account.emulator().addFault(stall);
    // Earlier tests list the same folder on the shared account, so only a growing count proves
    // that this parser's request has arrived.
    const int before = m_account.requestsFor("Office PC/Documents", "changelog");
    RunningParser run({QStringLiteral("/alice/Office PC/Documents")});
    QTRY_VERIFY_WITH_TIMEOUT(m_account.requestsFor("Office PC/Documents", "changelog") > before, 20000);
    // Asked from the parser while it exists, since startedQueue is never sent in this test and
    // run.job() would be empty.
    const QString db = run.parser->description().databasepath;
    run.stop(false);
    QVERIFY(run.ended());
    m_account.emulator().removeFault(id);
    m_account.emulator().releaseStalled();
    // The listing never finished, so no job is announced, yet committed still arrives exactly
    // once.
    QVERIFY(run.started->isEmpty());
    QCOMPARE(run.committed->size(), 1);
    // An empty path would make the next check pass without proving anything.
    QVERIFY(!db.isEmpty());
    QVERIFY(!QFileInfo::exists(db));
}

void TestDownloadParser::jobDatabaseNamesStayApartWithinOneSecond()
{
    const QString folder = QDir::tempPath() + QStringLiteral("/dlparser-names");
    QDir().mkpath(folder);
    // The database file is the job's name plus ".db", so this file occupies the name
    // "dljdb.1000.db".
    QFile taken(folder + QStringLiteral("/dljdb.1000.db.db"));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    const QString a = YDownloadParser::jobDatabaseName(folder, 1000);
    // No file was created for the first result, and still the same name is not given twice: 1000
    // is taken on disk, 1001 was handed out just before, so 1002 follows.
    const QString b = YDownloadParser::jobDatabaseName(folder, 1000);
    QCOMPARE(a, QStringLiteral("dljdb.1001.db"));
    QCOMPARE(b, QStringLiteral("dljdb.1002.db"));
}

QTEST_MAIN(TestDownloadParser)
#include "tst_downloadparser.moc"
