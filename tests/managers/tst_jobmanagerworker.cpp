/*
 * Runs the job worker on its own thread through whole restore jobs and checks which files it asks
 * for, how it counts them and when it reports a job as complete. Harness takes the download
 * manager's place: the batches the worker signals arrive in the test's thread, the answer function
 * decides each result, and addResult hands it back. A test sets that function before it queues its
 * jobs and calls resume, then waits with the event loop running, as queued signals need it. The
 * recorded lists are filled in the test's thread and need no lock.
 */
#include "capturedlog.h"
#include "clock.h"
#include "jobfixture.h"
#include "jobmanagerworker.h"
#include "queuedsignalspy.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

struct Completed
{
    int id = 0;
    Count completed;
    Count errors;
};

// The job worker on its own thread, with the download manager played by a
// script: every file of every batch gets the answer the script gives.
class Harness : public QObject
{
public:
    explicit Harness(const QString &appData) : worker(appData + QStringLiteral("/db"))
    {
        connect(&worker, &JobmanagerWorker::download, this, [this](QList<DownloadJobDatabase::File> *files) {
            // The batch comes as a bare pointer and belongs to the receiver, so it is deleted
            // here.
            std::unique_ptr<QList<DownloadJobDatabase::File>> owned(files);
            for (const DownloadJobDatabase::File &f : *files) {
                // Recorded before the answer, so files that get none, and each retry, are counted
                // too.
                sent.append(f);
                if (!answer)
                    continue;
                const Error e = answer(f);
                if (e.code() != -1)
                    worker.addResult(e, f);
            }
        });
        connect(&worker, &JobmanagerWorker::completed_job, this,
                [this](int id, Count c, Count e, DownloadJobDescription) { completed.append({id, c, e}); });
        connect(&worker, &JobmanagerWorker::failure, this, [this](Error e) { failures.append(e); });
        worker.start();
    }
    // Ends the worker's thread before any member is destroyed.
    ~Harness() override { worker.stop(true); }

    bool waitFor(const std::function<bool()> &done, int ms = 20000)
    {
        return QTest::qWaitFor(done, ms);
    }
    int sentCount(const QString &relative) const
    {
        int n = 0;
        for (const auto &f : sent)
            n += f.relativeuri == relative;
        return n;
    }

    JobmanagerWorker worker;
    // Error(-1, ...) holds the result back.
    std::function<Error(const DownloadJobDatabase::File &)> answer;
    QList<DownloadJobDatabase::File> sent;
    QList<Completed> completed;
    QList<Error> failures;
};

const Error NoAnswer(-1, QString());

} // namespace

class TestJobmanagerWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { register_download_meta_types(); }

    void emptyFilesAreWrittenLocallyAndTheJobEnds()
    {
        yclock::ScopedClock clock(100.0);
        QTemporaryDir dir;
        const QString dest = dir.path() + QStringLiteral("/restore");
        // A file with old content is already in the way; it has to end up empty, not be skipped
        // because it exists.
        QVERIFY(QDir().mkpath(dest + QStringLiteral("/old")));
        QFile stale(dest + QStringLiteral("/old/e.txt"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("old content");
        stale.close();
        const DownloadJobDescription d = makeJob(dir.path(), QStringLiteral("dljdb.10.db"), dest,
                                                 {{QStringLiteral("old/e.txt")}, {QStringLiteral("a/b/c/empty")}, {QStringLiteral("top")}});
        Harness h(dir.path());
        h.worker.queueJob(d);
        h.worker.resume();
        QVERIFY(h.waitFor([&] { return !h.completed.isEmpty(); }));
        // Nothing is fetched for files without bytes; the worker creates them itself.
        QVERIFY(h.sent.isEmpty());
        QCOMPARE(h.completed.first().completed, Count(3, 0));
        QCOMPARE(h.completed.first().errors, Count());
        QCOMPARE(QFileInfo(dest + QStringLiteral("/old/e.txt")).size(), qint64(0));
        QVERIFY(QFile::exists(dest + QStringLiteral("/a/b/c/empty")));
        // A fixed time in the past, so it must have been set on the file and not left at the
        // moment of writing.
        QCOMPARE(QFileInfo(dest + QStringLiteral("/top")).lastModified().toSecsSinceEpoch(), qint64(1500000000));
        QVERIFY(!QFile::exists(d.databasepath));
    }

    void aFailingFileIsRetriedUpToItsLastTryAndThenGivenUp()
    {
        yclock::ScopedClock clock(100.0);
        QTemporaryDir dir;
        const DownloadJobDescription d = makeJob(dir.path(), QStringLiteral("dljdb.11.db"), dir.path() + QStringLiteral("/r"),
                                                 {{QStringLiteral("good"), 5}, {QStringLiteral("bad"), 7}});
        Harness h(dir.path());
        h.answer = [](const DownloadJobDatabase::File &f) {
            return f.relativeuri == QLatin1String("bad") ? Error(Error::ConnectionError, QStringLiteral("down")) : Error();
        };
        h.worker.queueJob(d);
        h.worker.resume();
        QVERIFY(h.waitFor([&] { return !h.completed.isEmpty(); }));
        QCOMPARE(h.sentCount(QStringLiteral("bad")), 5);
        QCOMPARE(h.sentCount(QStringLiteral("good")), 1);
        // Attempts count from 0, so five sends carry 0 to 4, and only the one with 4 is marked as
        // the last try.
        for (const auto &f : h.sent) {
            if (f.relativeuri == QLatin1String("bad"))
                QCOMPARE(f.lastTry, f.attempts == 4);
        }
        // However often it was tried, bad enters the error count once, with its 7 bytes.
        QCOMPARE(h.completed.first().completed, Count(1, 5));
        QCOMPARE(h.completed.first().errors, Count(1, 7));
    }

    void totalsComeFromTheStoredListAndLaterJobsGetTheirTurn()
    {
        yclock::ScopedClock clock(100.0);
        QTemporaryDir dir;
        // The first job holds a duplicate that the committer refused; its
        // second file's result is held back, so it waits.
        DownloadJobDescription first = makeJob(dir.path(), QStringLiteral("dljdb.12.db"), dir.path() + QStringLiteral("/r1"),
                                               {{QStringLiteral("x"), 3}, {QStringLiteral("x"), 3}, {QStringLiteral("y"), 4}});
        QCOMPARE(first.total.files, 2);
        // Larger than the stored list of 2 files and 7 bytes; the worker must report the stored
        // figures at the end.
        first.total = Count(3, 10); // what the listing counted
        const DownloadJobDescription second = makeJob(dir.path(), QStringLiteral("dljdb.13.db"), dir.path() + QStringLiteral("/r2"),
                                                      {{QStringLiteral("z"), 1}});
        Harness h(dir.path());
        h.answer = [](const DownloadJobDatabase::File &f) { return f.relativeuri == QLatin1String("y") ? NoAnswer : Error(); };
        h.worker.queueJob(first);
        h.worker.queueJob(second);
        h.worker.resume();
        QVERIFY(h.waitFor([&] { return h.completed.size() == 1; }));
        // Ids follow the queue order from 1, so the second job is done while the first still waits
        // for y.
        QCOMPARE(h.completed.first().id, 2);
        // x went out first, so y is at index 1; without x it would be at 0. The check below
        // confirms the choice.
        const DownloadJobDatabase::File held = h.sent.at(h.sentCount(QStringLiteral("x")) ? 1 : 0);
        QCOMPARE(held.relativeuri, QStringLiteral("y"));
        h.worker.addResult(Error(), held);
        QVERIFY(h.waitFor([&] { return h.completed.size() == 2; }));
        QCOMPARE(h.completed.at(1).completed, Count(2, 7));
    }

    void lostAndUnopenableFileListsAreNeverReportedRestored()
    {
        yclock::ScopedClock clock(100.0);
        QTemporaryDir dir;
        // Its database was never made. With no list to read, the whole announced total of 5 files
        // and 50 bytes must count as errors.
        DownloadJobDescription lost;
        lost.name = QStringLiteral("dljdb.14.db");
        lost.databasepath = dir.path() + QStringLiteral("/db/jobs/gone.db");
        lost.path = dir.path() + QStringLiteral("/r");
        lost.total = Count(5, 50);
        DownloadJobDescription blocked = makeJob(dir.path(), QStringLiteral("dljdb.15.db"), dir.path() + QStringLiteral("/r2"),
                                                 {{QStringLiteral("a"), 1}});
        const QString realDb = blocked.databasepath;
        QVERIFY(QFile::rename(realDb, realDb + QStringLiteral(".aside")));
        QVERIFY(QDir().mkpath(realDb)); // a folder where the file list should be: it cannot be opened
        CapturedLog log;
        Harness h(dir.path());
        h.answer = [](const DownloadJobDatabase::File &) { return Error(); };
        h.worker.queueJob(lost);
        h.worker.queueJob(blocked);
        h.worker.resume();
        QVERIFY(h.waitFor([&] { return h.completed.size() == 1; }));
        QCOMPARE(h.completed.first().id, 1);
        QCOMPARE(h.completed.first().completed, Count());
        QCOMPARE(h.completed.first().errors, Count(5, 50));
        // An unopenable list is treated differently from a missing one: it is reported as a
        // failure and the job stays queued, so it can still complete once the real database is
        // back.
        QVERIFY(h.waitFor([&] { return !h.failures.isEmpty(); }));
        QVERIFY(QFileInfo(realDb).isDir()); // kept for a later try
        QVERIFY(QDir(realDb).removeRecursively());
        QVERIFY(QFile::rename(realDb + QStringLiteral(".aside"), realDb));
        QVERIFY(h.waitFor([&] { return h.completed.size() == 2; }));
        QCOMPARE(h.completed.at(1).completed, Count(1, 1));
        QVERIFY(log.contains(QStringLiteral("Retrying later")));
    }

    void hostileNamesAreRefusedAndAbortEndsAJob()
    {
        yclock::ScopedClock clock(100.0);
        QTemporaryDir dir;
        const QString dest = dir.path() + QStringLiteral("/r");
        // The bad names have size 0, so no download stands between them and the disk: the worker
        // has to refuse them before it writes empty files.
        const DownloadJobDescription d = makeJob(dir.path(), QStringLiteral("dljdb.16.db"), dest,
                                                 {{QStringLiteral("../escape"), 0}, {QStringLiteral("/abs"), 0},
                                                  {QStringLiteral("ok/one"), 4}, {QStringLiteral("ok/two"), 4}});
        Harness h(dir.path());
        h.answer = [](const DownloadJobDatabase::File &) { return NoAnswer; };
        h.worker.queueJob(d);
        h.worker.resume();
        QVERIFY(h.waitFor([&] { return h.sent.size() == 2; }));
        for (const auto &f : h.sent)
            QVERIFY(f.localpath.startsWith(dest + QStringLiteral("/ok/")));
        QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/escape")));
        QVERIFY(!QFile::exists(QStringLiteral("/abs")));
        // Used to wait until the result has been taken in. Without this the abort might come
        // first, and the file would be missing from the completed count.
        QueuedSignalSpy updated(&h.worker, &JobmanagerWorker::updated_queue);
        h.worker.addResult(Error(), h.sent.first());
        QVERIFY(updated.wait());
        h.worker.abortJob(1);
        QVERIFY(h.waitFor([&] { return !h.completed.isEmpty(); }));
        QCOMPARE(h.completed.first().completed, Count(1, 4));
        // Only the two refused names are errors. ok/two had no result at the abort and is in
        // neither count.
        QCOMPARE(h.completed.first().errors, Count(2, 0));
        h.worker.addResult(Error(), h.sent.at(1)); // dropped: the job is gone
        // Gives a second completion time to show up, if there were one.
        QTest::qWait(50);
        QCOMPARE(h.completed.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestJobmanagerWorker)
#include "tst_jobmanagerworker.moc"
