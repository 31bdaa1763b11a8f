// The re-upload task's look-ups, its end and the statistics it reports.

#include "capturedlog.h"
#include "clock.h"
#include "reuploadtask.h"
#include "taskfixture.h"

#include <QSqlDatabase>
#include <QtTest>

// Drives the re-upload task directly, with a scan store and a sync store under one shared fixture
// folder. The stores are filled once before the tests, and each test then builds its own task. A
// test either runs the task to its end with `check_all`, or loads a list with `check` and steps
// through it with `check_next`. Outcomes are read from the task's `results`, from a counter raised
// by the `finished` callback and from the captured log.
class TestReuploadTask : public QObject
{
    Q_OBJECT

    AppFolder app;

    // The callback keeps the raw pointer, so the counter must outlive the task; the tests declare
    // it before the task for that reason.
    std::shared_ptr<reuploadtask> makeTask(int *finishedCalls)
    {
        auto task = std::make_shared<reuploadtask>(app.path() + QStringLiteral("/db/sm.db"),
                                                   app.path() + QStringLiteral("/db/dlsq.db"));
        task->finished = [finishedCalls](Error) { ++*finishedCalls; };
        return task;
    }

    // Both ends are included. Numbers are zero-padded to 32 decimal digits, so `sums(1, 1)[0]` is
    // 31 zeros and a 1, as long as an MD5 in hex.
    static std::vector<QString> sums(int from, int to)
    {
        std::vector<QString> out;
        for (int i = from; i <= to; ++i)
            out.push_back(QStringLiteral("%1").arg(i, 32, 10, QLatin1Char('0')));
        return out;
    }

private slots:
    void initTestCase()
    {
        // The third file has no checksum, so a look-up of an empty string would have something to
        // match if the task did not leave it out.
        QVERIFY(app.addScanFiles({{"/home/u/b1.txt", sums(1, 1)[0]},
                                  {"/home/u/b2.txt", sums(2, 2)[0]},
                                  {"/home/u/new.txt", QString()}}));
        QVERIFY(app.addSyncFiles({{"/home/u/Sync/s1.txt", sums(1, 1)[0]}, {"/home/u/Sync/s3.txt", sums(3, 3)[0]}}));
    }

    void lookups()
    {
        yclock::ScopedClock clock(100);
        CapturedLog log;
        int finished = 0;
        auto task = makeTask(&finished);
        // Checksum 1 is in both stores (counts once, as a backup file), the
        // file without a checksum is not found by content, 9 is nowhere.
        task->check_all({sums(1, 1)[0], sums(3, 3)[0], QString(), sums(9, 9)[0], sums(2, 2)[0]});
        QCOMPARE(finished, 1); // no sign-in: ends without a post
        // Results keep the order of the list: 1, 3 and 2 match, while the empty entry and 9 add
        // nothing. The empty entry still counts among the five logged below.
        QCOMPARE(int(task->results.size()), 3);
        QCOMPARE(task->results[0].kind, QStringLiteral("scan"));
        QCOMPARE(task->results[0].path, QStringLiteral("/home/u/b1.txt"));
        QCOMPARE(task->results[1].kind, QStringLiteral("sync"));
        QCOMPARE(task->results[1].path, QStringLiteral("/home/u/Sync/s3.txt"));
        QCOMPARE(task->results[2].path, QStringLiteral("/home/u/b2.txt"));
        QVERIFY(log.contains(QStringLiteral("found 3/5 checksums")));
        QVERIFY(log.contains(QStringLiteral("Unable to get token for task report")));
    }

    void emptyListEndsAtOnce()
    {
        int finished = 0;
        auto task = makeTask(&finished);
        task->check({});
        QCOMPARE(finished, 1);
        QVERIFY(!task->checking());
        QVERIFY(task->results.empty());
        QVERIFY(!task->network); // nothing posted
    }

    void cancelCountsTheWholeList()
    {
        yclock::ScopedClock clock(100);
        CapturedLog log;
        int finished = 0;
        auto task = makeTask(&finished);
        int asked = 0;
        // Answers false three times and true from the fourth call on.
        task->cancelled = [&asked] { return ++asked >= 4; };
        std::vector<QString> list{sums(1, 1)[0], sums(9, 9)[0], sums(3, 3)[0], sums(2, 2)[0]};
        for (const QString &s : sums(10, 15))
            list.push_back(s);
        task->check_all(list);
        QCOMPARE(finished, 1);
        // Checksum 2 is the fourth entry, so the cancel must not lose that match. The log still
        // reports 10, the 4 + 6 entries of the whole list.
        QCOMPARE(int(task->results.size()), 3);
        QVERIFY(log.contains(QStringLiteral("found 3/10 checksums")));
    }

    void closedConnectionIsReopened()
    {
        yclock::ScopedClock clock(100);
        int finished = 0;
        auto task = makeTask(&finished);
        task->check({sums(1, 1)[0], sums(2, 2)[0]});
        // Passing false fetches the task's named connection without opening it. Handles of one
        // name share the connection, so closing this one closes the task's.
        QSqlDatabase::database(QStringLiteral("scandb-reuploadtask"), false).close();
        while (task->check_next()) {
        }
        QCOMPARE(int(task->results.size()), 2);
        QCOMPARE(task->results[1].kind, QStringLiteral("scan"));
    }

    void missingStoresFindNothing()
    {
        yclock::ScopedClock clock(100);
        int finished = 0;
        // Built by hand because `makeTask` points at the filled stores.
        auto task = std::make_shared<reuploadtask>(app.path() + QStringLiteral("/nowhere/sm.db"),
                                                   app.path() + QStringLiteral("/nowhere/dlsq.db"));
        task->finished = [&finished](Error) { ++finished; };
        task->check_all({sums(1, 1)[0]});
        QCOMPARE(finished, 1);
        QVERIFY(task->results.empty());
        QVERIFY(!QFile::exists(app.path() + QStringLiteral("/nowhere/sm.db"))); // never created
    }

    // A huge list is capped and looked up in chunks.
    void longListsAreCappedAndChunked()
    {
        yclock::ScopedClock clock(1000);
        int finished = 0;
        auto task = makeTask(&finished);
        task->check(sums(1, reuploadtask::MaxChecksums + 100));
        QCOMPARE(int(task->checksums.size()), reuploadtask::MaxChecksums);
        // True means that more chunks remain, which is why `finished` is still 0 below.
        QVERIFY(task->check_next());
        QCOMPARE(int(task->results.size()), 3); // the first chunk holds 1, 2 and 3
        QCOMPARE(finished, 0);
    }

    void statsBody()
    {
        // The comparison is byte for byte, so key order, indentation and the final newline all
        // matter.
        QCOMPARE(reuploadtask::stats_body(3, 10, 512),
                 QByteArray("stats={\n    \"duration_ms\": 512,\n    \"found\": 3,\n    \"looked_for\": 10\n}\n"));
        // The name becomes a path segment; one that would alter the path gives an empty URL, as an
        // empty name does.
        QVERIFY(reuploadtask::stats_url(QStringLiteral("../admin")).isEmpty());
        QVERIFY(reuploadtask::stats_url(QString()).isEmpty());
        QVERIFY(reuploadtask::stats_url(QStringLiteral("alice")).toString().endsWith(
            QStringLiteral("/opin/tasks/alice/UPLOAD_CHECKSUMS/storeTaskStats")));
    }
};

QTEST_GUILESS_MAIN(TestReuploadTask)
#include "tst_reuploadtask.moc"
