/*
 * Checks a first in, first out queue of upload requests that keeps its line in memory, in a
 * database file, or in a file behind a short memory head, along with the file store itself and the
 * transfer between queues. Requests are built from an id, so one read back from disk can be
 * compared with what went in. The tests share one temporary folder under separate file names, and
 * data rows that reuse a name rely on opening a store to empty it. Failures are provoked by
 * altering the table or by filling a small volume.
 */
#include "uploadqueue.h"

#include "capturedlog.h"
#include "smallvolume.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using namespace yupl;
using request_ptr = std::shared_ptr<uploadrequest>;

namespace {

// Path and size follow from the id: 3 gives /f/3 and a size of 30, unless a local path is passed
// in.
request_ptr make_request(upload_id_t id, tag_t tag, const QString &local = QString())
{
    auto req = std::make_shared<uploadrequest>();
    req->id = id;
    req->data = std::make_shared<uploaddata>();
    req->data->tag = tag;
    req->data->localpath = local.isEmpty() ? QStringLiteral("/f/%1").arg(id) : local;
    req->data->size = id * 10;
    return req;
}

// Takes until the queue says it is empty. The guard stops after 1000 requests, so a queue that
// never empties fails the test instead of hanging it, but a longer line would come back cut short.
QList<upload_id_t> drain(uploadqueue &q)
{
    QList<upload_id_t> out;
    for (int guard = 0; q.has_items() && guard < 1000; ++guard)
        out << q.take()->id;
    return out;
}

// Runs a statement on the store's table behind its back (on the store's own
// connection, which holds the file locked).
bool tamper(const uploadqueue &q, const QString &sql)
{
    if (!q.store())
        return false;
    // Passing false keeps Qt from opening a closed connection as a side effect, so the isOpen
    // check sees the state the store left it in.
    QSqlDatabase db = QSqlDatabase::database(q.store()->connection, false);
    return db.isOpen() && QSqlQuery(db).exec(sql);
}

} // namespace

class TestUploadQueue : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test, while the folder is made once with the test object and
    // is shared by all of them.
    void init() { QVERIFY(m_dir.isValid()); }
    void firstInFirstOut_data();
    void firstInFirstOut();
    void memoryHeadKeepsTheOrder_data();
    void memoryHeadKeepsTheOrder();
    void memoryHeadAbortAndStoreFailure();
    void abortFindsRequests_data();
    void abortFindsRequests();
    void storesAreSeparateAndStartEmpty();
    void storeRemoveTakesFirstOccurrence();
    void memoryRemoveByLocalPath();
    void failedInsertIsReported();
    void fullDiskIsReportedAndPasses();
    void unreadableRowIsReported_data();
    void unreadableRowIsReported();
    void transferStopsAtCapacity();
    void transferHandsBackRefusedAndFailed();

private:
    QTemporaryDir m_dir;
};

void TestUploadQueue::firstInFirstOut_data()
{
    QTest::addColumn<int>("mode"); // 0 stored, 1 in memory, 2 stored that fell back to memory
    QTest::newRow("stored") << 0;
    QTest::newRow("memory") << 1;
    QTest::newRow("fallback") << 2;
}

void TestUploadQueue::firstInFirstOut()
{
    QFETCH(int, mode);
    CapturedLog log;
    std::unique_ptr<uploadqueue> q;
    if (mode == 0)
        q = std::make_unique<uploadqueue>(m_dir.path() + "/reque_c");
    else if (mode == 1)
        q = std::make_unique<uploadqueue>(-1);
    else
        q = std::make_unique<uploadqueue>(m_dir.path() + "/missing/folder/reque_c");
    // On the fallback create returns false, yet the queue can be used from memory. in_memory tells
    // of that fallback alone: it is false for the queue built with -1 as well.
    QCOMPARE(q->create(), mode != 2);
    QCOMPARE(q->in_memory(), mode == 2);
    if (mode == 2)
        QVERIFY(log.contains("unable to create uploaddatabase. using inmemory"));

    for (upload_id_t id : {5, 3, 9})
        QVERIFY(!q->push(make_request(id, 1)).isError());
    QVERIFY(q->has_room());
    QCOMPARE(q->size(), 3);
    QCOMPARE(q->take()->id, 5);
    // The line is 3, 9 at this point, so 7 has to come out after 9.
    QVERIFY(!q->push(make_request(7, 1)).isError()); // joins the back
    const auto next = q->take();
    QCOMPARE(next->id, 3);
    QCOMPARE(next->data->localpath, QStringLiteral("/f/3"));
    QCOMPARE(next->data->size, qint64(30));
    QCOMPARE(drain(*q), QList<upload_id_t>({9, 7}));
    QVERIFY(!q->has_items());
    // An empty queue gives a null pointer, not a request with an error.
    QVERIFY(!q->take());
}

void TestUploadQueue::memoryHeadKeepsTheOrder_data()
{
    QTest::addColumn<int>("head");
    QTest::newRow("no head") << 0;
    QTest::newRow("head of 1") << 1;
    QTest::newRow("head of 3") << 3;
    QTest::newRow("head longer than the line") << 100;
}

void TestUploadQueue::memoryHeadKeepsTheOrder()
{
    QFETCH(int, head);
    uploadqueue q(m_dir.path() + "/head_c", head);
    QVERIFY(q.create());
    // Pushes and takes interleaved so that the store fills while the head
    // drains, and the head fills again only once the store is empty.
    QList<upload_id_t> taken;
    upload_id_t next = 1;
    for (int round = 0; round < 4; ++round) {
        // With a head of 3, the first round puts 1 to 3 in memory and 4 and 5 in the store. Three
        // takes empty the head, but 6 to 10 must still go to the store behind 4 and 5; placed in
        // the free head they would overtake them.
        for (int i = 0; i < 5; ++i)
            QVERIFY(!q.push(make_request(next++, 1)).isError());
        QVERIFY(q.head_size() <= head);
        // A round adds 5 and takes 3, so the sizes compared here are 5, 7, 9 and 11.
        QCOMPARE(q.size(), int(next - 1) - taken.size());
        for (int i = 0; i < 3; ++i) {
            const auto req = q.take();
            QVERIFY(req);
            QVERIFY(!req->error.isError());
            QCOMPARE(req->data->localpath, QStringLiteral("/f/%1").arg(req->id));
            taken << req->id;
        }
    }
    taken << drain(q);
    QList<upload_id_t> expected;
    for (upload_id_t id = 1; id < next; ++id)
        expected << id;
    QCOMPARE(taken, expected);
    QCOMPARE(q.store()->count(), 0);
}

void TestUploadQueue::memoryHeadAbortAndStoreFailure()
{
    uploadqueue q(m_dir.path() + "/head_u", 2);
    QVERIFY(q.create());
    for (upload_id_t id : {1, 2, 3, 4, 5})
        QVERIFY(!q.push(make_request(id, id % 2 ? 10 : 20)).isError());
    // Requests 1 and 2 fill the head and 3, 4 and 5 are stored. Odd ids carry tag 10 and even ones
    // 20, so either tag has requests in both places.
    QCOMPARE(q.head_size(), 2);
    QCOMPARE(q.store()->count(), 3);

    // Abort finds requests in the head and in the store, in queue order.
    const auto byTag = q.take_tag(10);
    QCOMPARE(int(byTag.size()), 3);
    QCOMPARE(byTag[0]->id, 1);
    QCOMPARE(byTag[1]->id, 3);
    QCOMPARE(byTag[2]->id, 5);
    QCOMPARE(q.take_id(2).size(), size_t(1));
    QVERIFY(q.take_id(2).empty());
    // Request 4 is the one left. It sits in the store, which is what sends the next push there
    // too.
    QCOMPARE(q.size(), 1);

    // With something stored, a push goes to the store even though the head
    // has room: a store that fails says so, and the request is in neither.
    QVERIFY(tamper(q, "DROP TABLE uploads"));
    CapturedLog log;
    const auto req = make_request(6, 10);
    QCOMPARE(q.push(req).code(), int(Error::DatabaseError));
    QCOMPARE(req->error.code(), int(Error::DatabaseError));
    // The size is still 1 with the table gone, so it does not come from a query, and the failed
    // push has not been counted.
    QCOMPARE(q.size(), 1);
    QCOMPARE(q.head_size(), 0);
}

void TestUploadQueue::abortFindsRequests_data()
{
    firstInFirstOut_data();
}

void TestUploadQueue::abortFindsRequests()
{
    QFETCH(int, mode);
    std::unique_ptr<uploadqueue> q;
    if (mode == 0)
        q = std::make_unique<uploadqueue>(m_dir.path() + "/reque_u");
    else if (mode == 1)
        q = std::make_unique<uploadqueue>(-1);
    else
        q = std::make_unique<uploadqueue>(m_dir.path() + "/missing/reque_u");
    // The result is not checked because it is false in the fallback row, where the rest of the
    // test must hold all the same.
    q->create();
    q->push(make_request(1, 10));
    q->push(make_request(2, 20));
    q->push(make_request(3, 10));
    q->push(make_request(4, 30));

    // A tag without a match gives an empty list and leaves the line as it was.
    QVERIFY(q->take_tag(99).empty());
    QCOMPARE(q->size(), 4);

    const auto byTag = q->take_tag(10);
    QCOMPARE(int(byTag.size()), 2);
    QCOMPARE(byTag[0]->id, 1);
    QCOMPARE(byTag[1]->id, 3);
    QCOMPARE(byTag[1]->data->tag, 10);
    const auto byId = q->take_id(4);
    QCOMPARE(int(byId.size()), 1);
    QCOMPARE(byId[0]->data->tag, 30);
    QVERIFY(q->take_id(4).empty());
    QCOMPARE(drain(*q), QList<upload_id_t>({2}));
}

void TestUploadQueue::storesAreSeparateAndStartEmpty()
{
    const QString pathC = m_dir.path() + "/s_c";
    const QString pathU = m_dir.path() + "/s_u";
    uploaddatabase c(pathC);
    uploaddatabase u(pathU);
    // Qt keeps database connections by name, and adding one under a name in use replaces the old
    // one, so stores open side by side need different names.
    QVERIFY(c.connection != u.connection);
    QCOMPARE(c.connection.size(), 32);
    QVERIFY(!c.open().isError());
    QVERIFY(!u.open().isError());
    QVERIFY(!c.insert(make_request(1, 1)).isError());
    QVERIFY(!u.insert(make_request(1, 2)).isError());
    QVERIFY(!u.insert(make_request(2, 2)).isError());
    QCOMPARE(c.count(), 1);
    QCOMPARE(c.next()->data->tag, 1);
    QCOMPARE(u.next()->data->tag, 2);
    // Two rows went in, and next has already counted one out.
    QCOMPARE(u.count_text(), QStringLiteral("count: 1"));

    // A restart of the store (same file) deletes what was left.
    QVERIFY(!u.open().isError());
    QCOMPARE(u.count(), 0);
    QVERIFY(u.load_id(2).empty());
    // So does a new store over the file of an earlier run.
    QVERIFY(!c.insert(make_request(3, 1)).isError());
    {
        // The block ends the life of this store first, so the one opened after it finds a file in
        // which row 8 was left.
        uploaddatabase again(m_dir.path() + "/s_other");
        QVERIFY(!again.open().isError());
        QVERIFY(!again.insert(make_request(8, 1)).isError());
    }
    uploaddatabase again(m_dir.path() + "/s_other");
    QVERIFY(!again.open().isError());
    QVERIFY(again.load_id(8).empty());
    // Opening and emptying the other stores has not touched c, whose row 3 is still there.
    QCOMPARE(c.load_id(3).size(), size_t(1));
}

void TestUploadQueue::storeRemoveTakesFirstOccurrence()
{
    uploaddatabase db(m_dir.path() + "/r");
    QVERIFY(!db.open().isError());
    QVERIFY(!db.insert(make_request(4, 1)).isError());
    QVERIFY(!db.insert(make_request(6, 1)).isError());
    QVERIFY(db.insert(make_request(4, 1)).isError()); // the row exists already
    QCOMPARE(db.count(), 2);
    // The match is made on the id, since this is a new object and not the one inserted. The
    // refused duplicate was never counted, so the count goes from 2 to 1.
    QVERIFY(!db.remove(make_request(4, 1)).isError());
    QCOMPARE(db.count(), 1);
    QCOMPARE(db.next()->id, 6);
}

void TestUploadQueue::memoryRemoveByLocalPath()
{
    uploadqueue q(10);
    q.push(make_request(1, 1, "/same"));
    q.push(make_request(2, 1, "/other"));
    q.push(make_request(3, 1, "/same"));
    // Id 99 was never pushed, so the match is made by local path. Just the first hit goes: 1 is
    // removed and 3, with the same path, stays.
    QVERIFY(q.remove(make_request(99, 1, "/same")));
    QVERIFY(!q.remove(make_request(99, 1, "/none")));
    QList<upload_id_t> seen;
    q.for_each([&seen](request_ptr r) { seen << r->id; });
    QCOMPARE(seen, QList<upload_id_t>({2, 3}));
    QCOMPARE(q.size(), 2); // for_each took nothing
}

void TestUploadQueue::failedInsertIsReported()
{
    const QString path = m_dir.path() + "/ins";
    uploadqueue q(path);
    QVERIFY(q.create());
    QVERIFY(tamper(q, "DROP TABLE uploads"));
    CapturedLog log;
    const auto req = make_request(12, 1);
    const Error e = q.push(req);
    // The error arrives both as the return value and on the request itself, so code that holds on
    // to the request alone can still see why it failed.
    QCOMPARE(e.code(), int(Error::DatabaseError));
    QCOMPARE(req->error.code(), int(Error::DatabaseError));
    QVERIFY(e.text.startsWith("unable to insert item: "));
    QVERIFY(log.contains("Could not add upload of id"));
    QCOMPARE(q.size(), 0);
}

void TestUploadQueue::fullDiskIsReportedAndPasses()
{
    testsupport::SmallVolume volume(m_dir.path() + "/small", 256 * 1024);
    // Where the small volume cannot be mounted, the test is skipped with the reason and does not
    // count as failed.
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    uploadqueue q(volume.folder() + "/queue");
    QVERIFY(q.create());
    QVERIFY(volume.fill());
    // Rows fill what room the file's last pages still have, then the disk is full.
    Error e;
    upload_id_t id = 1;
    // The long path makes the rows big enough to use up the pages soon, and 2000 is the stop in
    // case no error comes. ++id still runs after the failing push, so id is unused when it is
    // pushed again below.
    for (; id < 2000 && !e.isError(); ++id)
        e = q.push(make_request(id, 1, QStringLiteral("/f/%1/").arg(id) + QString(200, QLatin1Char('x'))));
    QCOMPARE(e.code(), int(Error::NoSpaceOnDevice));
    const int stored = q.size();

    volume.release();
    // The same open store takes rows again once there is room, without a new create. The refused
    // row left nothing behind, so the size is exactly one more.
    QVERIFY(!q.push(make_request(id, 1)).isError());
    QCOMPARE(q.size(), stored + 1);
    QCOMPARE(drain(q).size(), stored + 1);
}

void TestUploadQueue::unreadableRowIsReported_data()
{
    QTest::addColumn<QString>("sql");
    QTest::newRow("garbage blob") << "UPDATE uploads SET blob = 'garbage' WHERE id = 2";
    QTest::newRow("row gone") << "DELETE FROM uploads WHERE id = 2";
}

void TestUploadQueue::unreadableRowIsReported()
{
    QFETCH(QString, sql);
    const QString path = m_dir.path() + "/bad";
    uploadqueue q(path);
    QVERIFY(q.create());
    for (upload_id_t id : {1, 2, 3})
        q.push(make_request(id, 1));
    QVERIFY(tamper(q, sql));

    QCOMPARE(q.take()->id, 1);
    // The queue hands out id 2 in its turn although its row is garbage or gone, so the order of
    // ids is kept apart from the table. A caller gets a request, not null, and has to look at its
    // error before relying on its data.
    const auto bad = q.take();
    QCOMPARE(bad->id, 2);
    QCOMPARE(bad->error.code(), int(Error::DatabaseError));
    QCOMPARE(q.take()->id, 3);
    QVERIFY(!q.has_items());
}

void TestUploadQueue::transferStopsAtCapacity()
{
    uploadqueue from(-1);
    uploadqueue to(1);
    from.push(make_request(1, 1));
    to.push(make_request(2, 1));
    int calls = 0;
    // The target is full from the start, so the callback is not asked, and request 1 stays in the
    // source instead of coming back in the returned list.
    const auto left = transfer(from, to, [&calls](request_ptr) { ++calls; return true; });
    QVERIFY(left.empty());
    QCOMPARE(calls, 0);
    QCOMPARE(from.size(), 1);
}

void TestUploadQueue::transferHandsBackRefusedAndFailed()
{
    const QString path = m_dir.path() + "/t";
    uploadqueue from(path);
    QVERIFY(from.create());
    for (upload_id_t id : {1, 2, 3, 4, 5})
        from.push(make_request(id, 1));
    QVERIFY(tamper(from, "UPDATE uploads SET blob = '{' WHERE id = 4"));
    // Room for 3 is exactly what 1, 3 and 5 need. If a refused or unreadable request used up a
    // place, 5 would be left behind.
    uploadqueue to(3);
    QList<upload_id_t> offered;
    // The callback decides for each readable request: true moves it to the target, false hands it
    // back to the caller.
    const auto left = transfer(from, to, [&offered](request_ptr r) {
        offered << r->id;
        return r->id != 2;
    });
    // 1 and 3 moved, 2 refused, 4 unreadable (never offered), 5 moved: the target is full.
    QCOMPARE(offered, QList<upload_id_t>({1, 2, 3, 5}));
    QCOMPARE(int(left.size()), 2);
    QCOMPARE(left[0]->id, 2);
    QCOMPARE(left[1]->id, 4);
    QCOMPARE(left[1]->error.code(), int(Error::DatabaseError));
    QCOMPARE(drain(to), QList<upload_id_t>({1, 3, 5}));
    // Requests handed back have left the source as well, so the caller has to deal with the
    // returned list or they are lost.
    QVERIFY(!from.has_items());
}

QTEST_GUILESS_MAIN(TestUploadQueue)
#include "tst_uploadqueue.moc"
