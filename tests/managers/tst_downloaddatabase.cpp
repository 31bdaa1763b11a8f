/*
 * Runs the download request queue against a real SQLite file in a temporary directory, checking
 * what its calls return and what reaches the table. Requests go in through add, come out through
 * takeNext or select, and have their new state written or their rows removed afterwards. A
 * separate connection counts rows by state, which tells written data apart from state held only in
 * the returned records. Nothing carries over between tests, and a queue must be opened before it
 * accepts work.
 */
#include "capturedlog.h"
#include "downloaddatabase.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The state differs from the one a new row gets, so counting rows in state 1 proves that add chose
// the state and did not copy the record's.
DownloadDatabase::Record record(const QString &local, int queue = -1, qint64 size = 10)
{
    auto r = std::make_shared<DownloadDatabase::DownloadRecord>();
    r->localpath = local;
    r->remotepath = QStringLiteral("/alice/Laptop/Docs") + local;
    r->queue = queue;
    r->size = size;
    r->callerid = 7;
    r->state = 5; // add always writes 1
    return r;
}

// Gives -1 when the file cannot be opened or the query fails, so a failure never passes for a
// count, not even for an expected 0.
int rowsInState(const QString &path, int state)
{
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT count(1) FROM requests WHERE state = :s"));
            q.bindValue(QStringLiteral(":s"), state);
            if (q.exec() && q.next())
                n = q.value(0).toInt();
        }
    }
    // Qt requires that no query or handle still uses a connection when it is removed, hence the
    // inner scope that destroys both first.
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return n;
}

} // namespace

class TestDownloadDatabase : public QObject
{
    Q_OBJECT

private slots:
    void openEmptiesEarlierRowsAndRefusesASecondOpen()
    {
        QTemporaryDir dir;
        {
            DownloadDatabase db(dir.path() + QStringLiteral("/db"));
            QCOMPARE(db.open().code(), 0);
            QList<DownloadDatabase::Record> list{record(QStringLiteral("/a")), record(QStringLiteral("/b"))};
            QCOMPARE(db.add(list).total.files, 2);
            // The refused second open must leave the running connection usable.
            QCOMPARE(db.open().code(), int(Error::AlreadyStarted));
            QVERIFY(db.isOpen());
            db.close();
        }
        // A new object on the same file: had the two rows survived, pending would give 2 here.
        DownloadDatabase again(dir.path() + QStringLiteral("/db"));
        QCOMPARE(again.open().code(), 0);
        QCOMPARE(again.pending(), 0);
        QVERIFY(again.takeNext(10).records.isEmpty());
        again.close();
        // Read after close. A result of 0 and not -1 also shows that the file and its table are
        // still there.
        QCOMPARE(rowsInState(dir.path() + QStringLiteral("/db/dl.db"), 1), 0);
    }

    // The queue is deleted at every start and emptied when opened: its writes
    // reach other readers, through a write-ahead log that is never flushed
    // to the disk; closed, the queue is its file alone.
    void writesReachOtherReadersWithoutFlush()
    {
        QTemporaryDir dir;
        DownloadDatabase db(dir.path() + QStringLiteral("/db"));
        QCOMPARE(db.open().code(), 0);
        QList<DownloadDatabase::Record> list{record(QStringLiteral("/a")), record(QStringLiteral("/b"))};
        QCOMPARE(db.add(list).total.files, 2);
        QCOMPARE(rowsInState(dir.path() + QStringLiteral("/db/dl.db"), 1), 2);
        {
            // The synchronous setting belongs to one connection, so it has to be asked on the
            // queue's own; passing false stops Qt from opening that connection as a side effect.
            QSqlQuery q(QSqlDatabase::database(QStringLiteral("downloaddb"), false));
            QVERIFY(q.exec(QStringLiteral("PRAGMA synchronous")) && q.next());
            // SQLite reports 0 for OFF.
            QCOMPARE(q.value(0).toInt(), 0);
            QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
        }
        QVERIFY(QFile::exists(dir.path() + QStringLiteral("/db/dl.db-wal")));
        db.close();
        // SQLite folds the log into the main file and deletes the side files when the last
        // connection closes, so a handle left open anywhere would fail this check.
        for (const char *side : {"-wal", "-shm", "-journal"})
            QVERIFY2(!QFile::exists(dir.path() + QStringLiteral("/db/dl.db") + QLatin1String(side)), side);
    }

    void addCountsPerQueueAndAnswersDuplicates()
    {
        QTemporaryDir dir;
        DownloadDatabase db(dir.path());
        QVERIFY(!db.open().isError());
        CapturedLog log;
        // The second "/a" is dropped although its queue and size differ, so the local path alone
        // decides. What remains is 5 in queue -1 and 7 + 1 = 8 in queue 4, together 3 files and 13
        // bytes.
        QList<DownloadDatabase::Record> list{record(QStringLiteral("/a"), -1, 5), record(QStringLiteral("/b"), 4, 7),
                                             record(QStringLiteral("/a"), 4, 9), record(QStringLiteral("/c"), 4, 1)};
        const DownloadDatabase::AddResult r = db.add(list);
        // An open queue takes all records out of the caller's list; a dropped one comes back only
        // through the result, paired with its error.
        QVERIFY(list.isEmpty());
        QCOMPARE(r.total, Count(3, 13));
        QCOMPARE(r.added.value(-1), Count(1, 5));
        QCOMPARE(r.added.value(4), Count(2, 8));
        QCOMPARE(r.dropped.size(), 1);
        QCOMPARE(r.dropped.first().first->size, qint64(9));
        QCOMPARE(r.dropped.first().second.code(), int(Error::AlreadyExists));
        QVERIFY(log.contains(QStringLiteral("Duplicate request ignored for /a")));
        QCOMPARE(rowsInState(db.path(), 1), 3);

        QList<DownloadDatabase::Record> none;
        const DownloadDatabase::AddResult empty = db.add(none);
        QCOMPARE(empty.total, Count());
    }

    void aFailedInsertIsAnsweredAndNotCounted()
    {
        QTemporaryDir dir;
        DownloadDatabase db(dir.path());
        QVERIFY(!db.open().isError());
        {
            QSqlQuery q(QSqlDatabase::database(DownloadDatabase::ConnectionName, false));
            // ABORT undoes just the refused statement and keeps earlier work of the same
            // transaction, so "/good" stays stored while "/bad" fails.
            QVERIFY(q.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON requests WHEN NEW.localpath = '/bad' "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        }
        QList<DownloadDatabase::Record> list{record(QStringLiteral("/good"), 2, 3), record(QStringLiteral("/bad"), 2, 4)};
        const DownloadDatabase::AddResult r = db.add(list);
        QCOMPARE(r.total, Count(1, 3));
        QCOMPARE(r.added.value(2), Count(1, 3));
        QCOMPARE(r.dropped.size(), 1);
        QCOMPARE(r.dropped.first().first->localpath, QStringLiteral("/bad"));
        // The code differs from the one for duplicates, so a caller can tell a failed insert from
        // a repeated request.
        QCOMPARE(r.dropped.first().second.code(), int(Error::DatabaseError));
        QCOMPARE(db.pending(), 1);
    }

    void takeNextAndSelectFollowTheQueueOrder()
    {
        QTemporaryDir dir;
        DownloadDatabase db(dir.path());
        QVERIFY(!db.open().isError());
        QList<DownloadDatabase::Record> list;
        // f0, f2 and f4 go to queue -1, f1 and f3 to queue 3. Ids follow the order of insertion,
        // from 1 to 5.
        for (int i = 0; i < 5; ++i)
            list.append(record(QStringLiteral("/f%1").arg(i), i % 2 ? 3 : -1));
        db.add(list);
        // Taking goes by id across queues: ids 1 to 3 are f0, f1 and f2, although f1 sits in
        // another queue.
        const auto three = db.takeNext(3);
        QCOMPARE(three.records.size(), 3);
        QCOMPARE(three.records.at(0)->id, 1);
        QCOMPARE(three.records.at(2)->id, 3);
        QCOMPARE(three.records.at(0)->state, 2);
        QCOMPARE(three.records.at(0)->remotepath, QStringLiteral("/alice/Laptop/Docs/f0"));
        QCOMPARE(rowsInState(db.path(), 1), 5); // written only by setState
        for (const auto &r : three.records)
            db.queueState(r);
        // Writes the state carried by the records handed to queueState, moving three rows from 1
        // to 2 and leaving f3 and f4 as the two pending.
        db.setState();
        QCOMPARE(rowsInState(db.path(), 2), 3);
        QCOMPARE(db.pending(), 2);

        const auto queue3 = db.select(3);
        QCOMPARE(queue3.records.size(), 1); // f3; f1 is taken already
        QCOMPARE(queue3.records.first()->localpath, QStringLiteral("/f3"));

        // Deletes the rows of f3 and f4. Selecting f3 did not protect it, as its new state was
        // never written.
        QCOMPARE(db.clearNotInState(2).code(), 0);
        QCOMPARE(rowsInState(db.path(), 1), 0);
        QCOMPARE(rowsInState(db.path(), 2), 3);

        // Removal has the same two steps as a state change: ids are gathered first, then remove
        // deletes their rows. Id 1 is f0, so two rows stay.
        db.queueRemove(1);
        db.remove();
        QCOMPARE(rowsInState(db.path(), 2), 2);
        CapturedLog log;
        // An id without a row is no error for the caller; it only leaves a message in the log.
        QCOMPARE(db.removeOne(99).code(), 0);
        QVERIFY(log.contains(QStringLiteral("Invalid number of rows removed. expected: 1 actual: 0")));
        QVERIFY(db.takeNext(10).records.isEmpty());
        QCOMPARE(db.pending(), 0);
    }

    void aClosedDatabaseAnswersWithErrors()
    {
        QTemporaryDir dir;
        DownloadDatabase db(dir.path());
        QList<DownloadDatabase::Record> list{record(QStringLiteral("/a"))};
        QCOMPARE(db.add(list).error.code(), int(Error::InvalidState));
        // Unlike on an open queue, the list keeps its record, so the caller still owns the request
        // and can answer it.
        QCOMPARE(list.size(), 1);
        QCOMPARE(db.clearNotInState(2).code(), int(Error::InvalidState));
        QCOMPARE(db.removeOne(1).code(), int(Error::InvalidState));
        QCOMPARE(db.selectWaiting().error.code(), int(Error::InvalidState));
    }
};

// Needs no display, as only a core application is created. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDownloadDatabase)
#include "tst_downloaddatabase.moc"
