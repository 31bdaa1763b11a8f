/*
 * Checks how restore jobs are stored and where their files may be written. A committer collects
 * batches of files into one database per job, that database then hands out files and tracks their
 * status, and a separate database lists the jobs themselves. The last test covers the rule that
 * turns a relative path into a local one below the destination. Databases and folders live in
 * temporary directories, and meta types are registered once before any signal is recorded.
 */
#include "downloadjobdatabase.h"
#include "jobdatabase.h"
#include "jobmanagerworker.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// For "/a/b.txt" the relative uri becomes "a/b.txt" and the file name "b.txt"; mid(1) relies on
// the leading slash.
DownloadJobDatabase::File file(const QString &uri, qint64 bytes = 10)
{
    DownloadJobDatabase::File f;
    f.uri = uri;
    f.relativeuri = uri.mid(1);
    f.filename = uri.section(QLatin1Char('/'), -1);
    f.status = 1;
    f.bytes = bytes;
    return f;
}

// Only builds paths and creates no folder. The name also serves as the name of the committer's
// database connection, which a test below uses to reach it.
DownloadJobDescription describe(const QString &folder, const QString &name)
{
    DownloadJobDescription d;
    d.name = name;
    d.databasepath = folder + QStringLiteral("/db/jobs/") + name + QStringLiteral(".db");
    d.path = folder + QStringLiteral("/restore");
    return d;
}

} // namespace

class TestDownloadJobDatabase : public QObject
{
    Q_OBJECT

private slots:
    // Signal spies can record only argument types known to Qt's meta-type system, so this has to
    // run before the first spy is made.
    void initTestCase() { register_download_meta_types(); }

    void committerStoresBatchesAndKeepsRefusedFilesWaiting()
    {
        QTemporaryDir dir;
        auto *commit = new DownloadJobCommit(describe(dir.path(), QStringLiteral("dljdb.1.db")));
        DownloadJobComitter committer(commit);
        QSignalSpy failures(&committer, &DownloadJobComitter::failure);
        QSignalSpy finished(&committer, &DownloadJobComitter::finished);
        // An empty batch must not create the database file; the first batch with files does.
        committer.add({});
        QVERIFY(!QFile::exists(committer.description().databasepath));
        // The second "/a" is skipped without a failure signal, so the total is 2 files and 3 + 4 =
        // 7 bytes.
        committer.add({file(QStringLiteral("/a"), 3), file(QStringLiteral("/b"), 4), file(QStringLiteral("/a"), 5)});
        QCOMPARE(committer.description().total, Count(2, 7));
        QVERIFY(failures.isEmpty());
        committer.add({file(QStringLiteral("/c"), 1)});
        QCOMPARE(committer.description().total, Count(3, 8)); // the duplicate never counts
        // Passing true ends the job and keeps its database; the next test passes false, which
        // deletes it.
        committer.stop(true);
        QCOMPARE(finished.size(), 1);
        QVERIFY(QFile::exists(committer.description().databasepath));
        committer.stop(true); // a second stop does nothing
        QCOMPARE(finished.size(), 1);

        // Opens the finished file under another connection name to confirm that the stored rows
        // agree with the running total.
        DownloadJobDatabase db(QStringLiteral("check"), committer.description().databasepath);
        QVERIFY(!db.open().isError());
        QCOMPARE(db.countAll().count, Count(3, 8));
        // The file cannot be removed while its database is open, so close has to come first.
        QCOMPARE(db.removeFile().code(), int(Error::AlreadyStarted));
        db.close();
        QVERIFY(!removeFile(db).isError());
        QVERIFY(!QFile::exists(committer.description().databasepath));
    }

    void aBatchWhoseCommitFailsStaysWaitingUntilCommitted()
    {
        QTemporaryDir dir;
        const QString name = QStringLiteral("dljdb.2.db");
        auto *commit = new DownloadJobCommit(describe(dir.path(), name));
        DownloadJobComitter committer(commit);
        QSignalSpy failures(&committer, &DownloadJobComitter::failure);
        // This first batch also opens the connection that the statements below run on, so it must
        // come before them.
        committer.add({file(QStringLiteral("/a"))});
        // A deferred constraint makes the next commit fail after every insert went through.
        auto run = [&](const QString &sql) {
            QSqlQuery q(QSqlDatabase::database(name, false));
            return q.exec(sql);
        };
        // SQLite checks foreign keys only where a connection has switched them on, and ignores the
        // switch inside a transaction. It therefore runs on the committer's own connection,
        // between two batches.
        QVERIFY(run(QStringLiteral("PRAGMA foreign_keys=ON")));
        QVERIFY(run(QStringLiteral("CREATE TABLE p (id INTEGER PRIMARY KEY)")));
        QVERIFY(run(QStringLiteral("CREATE TABLE c (x INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)")));
        // Every stored file adds a reference to 99, which table p does not hold. Because the
        // constraint is deferred, the insert succeeds and only the commit is refused.
        QVERIFY(run(QStringLiteral("CREATE TRIGGER t AFTER INSERT ON files BEGIN INSERT INTO c VALUES (99); END")));
        committer.add({file(QStringLiteral("/b")), file(QStringLiteral("/c"))});
        QCOMPARE(failures.size(), 1);
        // The total moves only after a successful commit, so it still shows the first file alone.
        QCOMPARE(committer.description().total, Count(1, 10));
        QVERIFY(run(QStringLiteral("DROP TRIGGER t")));
        // The two files kept from the failed batch are stored together with "/d": 1 + 2 + 1 = 4
        // files of 10 bytes each.
        committer.add({file(QStringLiteral("/d"))});
        QCOMPARE(committer.description().total, Count(4, 40));
        committer.stop(false);
        QVERIFY(!QFile::exists(committer.description().databasepath));
    }

    void statusUpdatesAndCounts()
    {
        QTemporaryDir dir;
        DownloadJobDatabase db(QStringLiteral("job"), dir.path() + QStringLiteral("/job.db"));
        QVERIFY(!db.open().isError());
        QCOMPARE(db.recount().count, Count());
        QList<DownloadJobDatabase::File> files;
        // Sizes run from 1 to 12, so the first ten add up to 55 bytes, the figure expected from
        // pending below.
        for (int i = 0; i < 12; ++i)
            files.append(file(QStringLiteral("/f%1").arg(i), i + 1));
        QCOMPARE(db.addFiles(files).stored.files, 12);
        QVERIFY(files.isEmpty());
        // The first argument limits the number of files; the second is passed through as the job
        // number on the returned file.
        DownloadJobDatabase::PendingResult p = db.pending(10, 42);
        QCOMPARE(p.files.size(), 10);
        QCOMPARE(p.files.first().job, 42);
        QCOMPARE(p.count, Count(10, 55));
        QCOMPARE(db.setStatusAndPath(p.files, 2).rows, 10);
        // Ten files have left the waiting status, so only two of the twelve are found despite the
        // limit of ten.
        QCOMPARE(db.pending(10, 42).files.size(), 2);
        QCOMPARE(db.setStatusAndAttempts(p.files.at(0).id, 1, 3).rows, 1);
        QCOMPARE(db.setStatusAndAttempts(p.files.at(1).id, 2, 4).rows, 1);
        // One of the two updates above ends its file, so 11 of 12 still count. The same 11 are
        // then reset and become pending again, while the ended one stays out.
        QCOMPARE(db.recount().count.files, 11);
        QCOMPARE(db.setAllStatus().rows, 11); // every file not done
        QCOMPARE(db.pending(20, 1).files.size(), 11);
        db.close();
        QCOMPARE(db.recount().error.code(), int(Error::NotOpen));
    }

    void jobListRoundTrip()
    {
        QTemporaryDir dir;
        JobDatabase jobs(QStringLiteral("JobDatabase"), dir.path() + QStringLiteral("/jobs.db"));
        JobDatabase::Job job;
        QCOMPARE(jobs.add(job).code(), int(Error::NotOpen));
        QVERIFY(!jobs.open().isError());
        job.description = describe(dir.path(), QStringLiteral("dljdb.3.db"));
        job.description.uri = QStringLiteral("3 files");
        // Larger than 32 bits can hold, so the round trip fails if the byte total is narrowed on
        // its way in or out.
        job.description.total = Count(3, 5000000000LL);
        QVERIFY(!jobs.add(job).isError());
        JobDatabase::Job second;
        // An identical description is accepted as a job of its own; only the id that add fills in
        // tells the two apart.
        second.description = job.description;
        QVERIFY(!jobs.add(second).isError());
        QVERIFY(second.id != job.id);
        const JobDatabase::Job found = jobs.find(job.id);
        QCOMPARE(found.description.total, Count(3, 5000000000LL));
        QCOMPARE(found.description.uri, QStringLiteral("3 files"));
        QCOMPARE(found.description.databasepath, job.description.databasepath);
        // A missing job is reported by id 0, so callers must check the id before using the
        // description.
        QCOMPARE(jobs.find(999).id, 0);
        QVERIFY(!jobs.remove(job.id).isError());
        // Removal goes by id, so the twin with the same description survives.
        QCOMPARE(jobs.list().jobs.size(), 1);
        jobs.close();
    }

    void relativePathsStayInsideTheDestination_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("nested") << "a/b/c.txt" << true;
        QTest::newRow("plain") << "c.txt" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("parent") << "../evil" << false;
        QTest::newRow("inner parent") << "a/../../evil" << false;
        // Refused although it would stay inside: a "." part is not tidied up but rejected, like an
        // empty part.
        QTest::newRow("dot") << "./a" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("empty part") << "a//b" << false;
        QTest::newRow("control") << "a/b\nc" << false;
        QTest::newRow("backslash") << "a\\..\\..\\evil" << false;
        // The text of this path and the next is harmless; they are refused because of the links
        // which the test creates on disk.
        QTest::newRow("through link") << "link/evil" << false;
        QTest::newRow("link itself") << "filelink" << false;
    }

    void relativePathsStayInsideTheDestination()
    {
        QFETCH(QString, relative);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        const QString dest = dir.path() + QStringLiteral("/restore");
        QVERIFY(QDir().mkpath(dest));
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/outside")));
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/outside"), dest + QStringLiteral("/link")));
        // The target is never created, so this link dangles. QFile::exists follows links and would
        // report it as absent, which means the link itself has to be noticed.
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/outside/x"), dest + QStringLiteral("/filelink")));
        QString local;
        // A refusal must leave the output empty, so no half-built path can be used by a caller. An
        // accepted path is the destination, a slash and the unchanged relative path.
        const Error err = JobmanagerWorker::localPathFor(dest, relative, &local);
        QCOMPARE(!err.isError(), accepted);
        if (accepted)
            QCOMPARE(local, dest + QLatin1Char('/') + relative);
        else
            QVERIFY(local.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDownloadJobDatabase)
#include "tst_downloadjobdatabase.moc"
