/*
 * Checks the record the sync store keeps for an operation that failed: which paths it holds back,
 * which group and counter it belongs to, how it is worded and how it is read from a database row.
 * Most tests are tables over numeric type codes, including codes that stand for no block at all.
 * BlockState adds blocks up by kind, and its isEmpty has to agree with the block's own group
 * tests. The last test follows the attempt count and time under a clock it controls.
 */
#include "block.h"
#include "clock.h"

#include <QSqlField>
#include <QSqlRecord>
#include <QtTest>

using YSync::Block;
using YSync::BlockState;

class TestBlock : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs the functions by name: matchesPath runs once for each row that matchesPath_data
    // adds. Renaming just one of the two breaks the pair.
    void matchesPath_data();
    void matchesPath();
    void groupsAndCounts_data();
    void groupsAndCounts();
    void description_data();
    void description();
    void storedRows();
    void attempts();
};

void TestBlock::matchesPath_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("blockPath");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("matches");

    QTest::newRow("delete file, same") << 1 << "/s/a/b.txt" << "/s/a/b.txt" << true;
    QTest::newRow("delete file, other case") << 1 << "/s/a/b.txt" << "/s/a/B.txt" << false;
    // Only type 2 reaches below its own path. For type 1 the block on /s/a leaves /s/a/c.txt free,
    // while the folder rows further down expect the opposite.
    QTest::newRow("delete file, below") << 1 << "/s/a" << "/s/a/c.txt" << false;
    QTest::newRow("delete folder, same") << 2 << "/s/a/b" << "/s/a/b" << true;
    QTest::newRow("delete folder, below") << 2 << "/s/a/b" << "/s/a/b/c.txt" << true;
    QTest::newRow("delete folder, deep below") << 2 << "/s/a/b" << "/s/a/b/c/d.txt" << true;
    // /s/a/bc begins with the text /s/a/b but is a sibling, not a child. A plain prefix test would
    // match it; the slash after the folder's name has to be part of the comparison.
    QTest::newRow("delete folder, name prefix") << 2 << "/s/a/b" << "/s/a/bc" << false;
    QTest::newRow("delete folder, other case below") << 2 << "/s/a/b" << "/s/a/B/c.txt" << false;
    QTest::newRow("delete folder, parent") << 2 << "/s/a/b" << "/s/a" << false;
    QTest::newRow("upload, same") << 3 << "/s/x.txt" << "/s/x.txt" << true;
    QTest::newRow("upload, below") << 3 << "/s/x" << "/s/x/y.txt" << false;
    QTest::newRow("capacity, same") << 4 << "/s/x.txt" << "/s/x.txt" << true;
    QTest::newRow("download 404, same") << 5 << "/u/Sync/x.txt" << "/u/Sync/x.txt" << true;
    QTest::newRow("download, same") << 6 << "/u/Sync/x.txt" << "/u/Sync/x.txt" << true;
    QTest::newRow("download, other case") << 6 << "/u/Sync/x.txt" << "/u/Sync/X.txt" << false;
    // Types 7 to 10 and the unknown type 0 match no path, not even their own. They must not hold
    // back a file that happens to carry the same path.
    QTest::newRow("download root missing") << 7 << "/s/x.txt" << "/s/x.txt" << false;
    QTest::newRow("write lock") << 8 << "/s/x.txt" << "/s/x.txt" << false;
    QTest::newRow("upload root missing") << 9 << "/s/x.txt" << "/s/x.txt" << false;
    QTest::newRow("no space") << 10 << "/u/Sync/x.txt" << "/u/Sync/x.txt" << false;
    QTest::newRow("unknown type") << 0 << "/s/x.txt" << "/s/x.txt" << false;
}

void TestBlock::matchesPath()
{
    QFETCH(int, type);
    QFETCH(QString, blockPath);
    QFETCH(QString, path);
    QFETCH(bool, matches);
    QCOMPARE(Block(type, blockPath).matchesPath(path), matches);
}

void TestBlock::groupsAndCounts_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("group");
    // deleteFolders, deleteFiles, uploads, capacity, downloads, downloadErrors, rootMissing
    QTest::addColumn<QList<int>>("counts");

    QTest::newRow("1") << 1 << "delete" << QList<int>{0, 1, 0, 0, 0, 0, 0};
    QTest::newRow("2") << 2 << "delete" << QList<int>{1, 0, 0, 0, 0, 0, 0};
    QTest::newRow("3") << 3 << "upload" << QList<int>{0, 0, 1, 0, 0, 0, 0};
    QTest::newRow("4") << 4 << "capacity" << QList<int>{0, 0, 0, 1, 0, 0, 0};
    // Group and counter are separate questions. Types 5 and 10 answer to isDownload but are
    // counted under downloadErrors, while type 6 is the one counted under downloads.
    QTest::newRow("5") << 5 << "download" << QList<int>{0, 0, 0, 0, 0, 1, 0};
    QTest::newRow("6") << 6 << "download" << QList<int>{0, 0, 0, 0, 1, 0, 0};
    QTest::newRow("7") << 7 << "rootMissing" << QList<int>{0, 0, 0, 0, 0, 0, 1};
    QTest::newRow("8") << 8 << "" << QList<int>{0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("9") << 9 << "rootMissing" << QList<int>{0, 0, 0, 0, 0, 0, 1};
    QTest::newRow("10") << 10 << "download" << QList<int>{0, 0, 0, 0, 0, 1, 0};
    // 0 and 11 lie on either side of the codes in use. Both must fall into no group and leave each
    // counter at zero.
    QTest::newRow("0") << 0 << "" << QList<int>{0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("11") << 11 << "" << QList<int>{0, 0, 0, 0, 0, 0, 0};
}

void TestBlock::groupsAndCounts()
{
    QFETCH(int, type);
    QFETCH(QString, group);
    QFETCH(QList<int>, counts);

    const Block block(type, "/s/x");
    // Collecting every group that answers yes also catches overlaps: a block that was both a
    // delete and an upload would give "delete,upload" and fail.
    QStringList groups;
    if (block.isDelete())
        groups << "delete";
    if (block.isUpload())
        groups << "upload";
    if (block.isCapacity())
        groups << "capacity";
    if (block.isDownload())
        groups << "download";
    if (block.isRootMissing())
        groups << "rootMissing";
    QCOMPARE(groups.join(','), group);

    BlockState state;
    // Counting the same block twice shows that count adds up instead of just setting a flag: an
    // expected 1 has to become 2 and a 0 has to stay 0.
    state.count(block);
    state.count(block);
    // The order has to follow the counts column of the table, as the lists are compared position
    // by position.
    const QList<int> got{state.deleteFolders, state.deleteFiles, state.uploads, state.capacity,
                         state.downloads,     state.downloadErrors, state.rootMissing};
    QList<int> twice;
    for (int c : counts)
        twice << 2 * c;
    QCOMPARE(got, twice);
    // Holds for type 8 too: it belongs to no group, so the state stays empty even after two calls.
    QCOMPARE(state.isEmpty(), group.isEmpty());
}

void TestBlock::description_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("ongoing");
    QTest::addColumn<qint64>("lastAttempt");
    QTest::addColumn<QString>("text");

    const qint64 tenAgo = yclock::nowSecs() - 10;
    // The test sets three attempts for every row, yet a last attempt of 0 reads as not attempted.
    // Only the delete types look at it; the capacity row has 0 as well and still says "Attempted 3
    // times".
    QTest::newRow("delete file, fresh") << 1 << false << qint64(0) << "Delete file /p - Not attempted yet";
    // The number after LastAttempt is the age in seconds, not a point in time.
    QTest::newRow("delete file, retried") << 1 << false << tenAgo << "Delete file /p - Attempts:3 LastAttempt:10";
    QTest::newRow("delete folder, fresh") << 2 << true << qint64(0) << "Delete folder /p - Not attempted yet";
    QTest::newRow("delete folder, retried") << 2 << false << tenAgo << "Delete folder /p - Attempts:3 LastAttempt:10";
    QTest::newRow("upload") << 3 << false << tenAgo << "Upload file /p - Attempted 3 times";
    // For uploads and downloads the ongoing flag changes the wording from "Attempted 3 times" to
    // "Attempt 3 ongoing". Deletes ignore it, as the fresh folder row with the flag set shows.
    QTest::newRow("upload ongoing") << 3 << true << tenAgo << "Upload file /p - Attempt 3 ongoing";
    QTest::newRow("capacity") << 4 << false << qint64(0) << "Capacity missing file /p - Attempted 3 times";
    QTest::newRow("404 ongoing") << 5 << true << qint64(0) << "Download 404 file /p - Attempt 3 ongoing";
    QTest::newRow("download") << 6 << false << qint64(0) << "Download file /p - Attempted 3 times";
    QTest::newRow("d root") << 7 << false << qint64(0) << "Download root missing file /p - Attempted 3 times";
    QTest::newRow("write lock") << 8 << true << qint64(0) << "NO BLOCK?";
    QTest::newRow("u root") << 9 << true << qint64(0) << "Upload root missing file /p - Attempt 3 ongoing";
    QTest::newRow("space") << 10 << false << qint64(0) << "Download space fail /p - Attempted 3 times";
    QTest::newRow("unknown") << 0 << false << qint64(0) << "NO BLOCK?";
}

void TestBlock::description()
{
    QFETCH(int, type);
    QFETCH(bool, ongoing);
    QFETCH(qint64, lastAttempt);
    QFETCH(QString, text);

    Block block(type, "/p");
    block.setAttempts(3);
    block.setOngoing(ongoing);
    block.setLastAttempt(lastAttempt);
    QCOMPARE(block.description(), text);
}

void TestBlock::storedRows()
{
    // Builds a row in memory, so no database is needed. The fields have to be appended first,
    // because setValue does nothing for a name the record lacks.
    auto record = [](const QVariant &type, const QVariant &lastAttempt) {
        QSqlRecord r;
        r.append(QSqlField("ywc_id", QVariant::LongLong));
        r.append(QSqlField("ywc_type", QVariant::String));
        r.append(QSqlField("ywc_path", QVariant::String));
        r.append(QSqlField("ywc_lastattempt", QVariant::LongLong));
        r.setValue("ywc_id", 7);
        r.setValue("ywc_type", type);
        r.setValue("ywc_path", "/s/a");
        r.setValue("ywc_lastattempt", lastAttempt);
        return r;
    };

    // A type name in another letter case is an unknown type.
    const Block odd = Block::fromRecord(record("blockeddeletefile", 5));
    QCOMPARE(odd.type(), 0);
    QVERIFY(!odd.matchesPath("/s/a"));
    QCOMPARE(odd.description(), QString("NO BLOCK?"));
    BlockState state;
    state.count(odd);
    QVERIFY(state.isEmpty());

    // A NULL or zero last attempt reads as never attempted; the message is
    // not stored, so a block read back has none.
    for (const QVariant &last : {QVariant(), QVariant(0)}) {
        const Block block = Block::fromRecord(record("BlockedDeleteFolder", last));
        QCOMPARE(block.id(), qint64(7));
        QCOMPARE(block.attempts(), 0);
        QCOMPARE(block.description(), QString("Delete folder /s/a - Not attempted yet"));
        QVERIFY(block.message().isEmpty());
    }
}

void TestBlock::attempts()
{
    // The clock has to be replaced before the block is used, so that the time stands still between
    // touchAttempt and the comparison with nowSecs.
    yclock::ScopedClock clock(1.0);
    Block block(Block::BlockedDownload, "/u/Sync/a", std::make_shared<SyncManagerMessage::SyncFile>(),
                "Connection refused");
    // -1 marks a block that was never tried and keeps it apart from one tried in this very second,
    // which gives 0.
    QCOMPARE(block.secondsSinceLastAttempt(), qint64(-1));
    block.touchAttempt();
    QCOMPARE(block.attempts(), 1);
    QCOMPARE(block.lastAttempt(), yclock::nowSecs());
    // The clock advances in milliseconds while the block counts in seconds: 90 * 1000 has to come
    // out as 90.
    clock.clock().advance(90 * 1000);
    QCOMPARE(block.secondsSinceLastAttempt(), qint64(90));

    // Copies keep the message and share the file record.
    const Block copy = block;
    QCOMPARE(copy.message(), QString("Connection refused"));
    // Comparing the raw pointers proves that both blocks hold the same object and not two equal
    // ones.
    QCOMPARE(copy.file().get(), block.file().get());
    QCOMPARE(copy.attempts(), 1);
}

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header; without it the class would lack its meta-object code.
QTEST_GUILESS_MAIN(TestBlock)
#include "tst_block.moc"
