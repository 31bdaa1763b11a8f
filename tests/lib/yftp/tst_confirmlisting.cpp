/*
 * Follows a device's file listing from XML into a store. ConfirmListParser takes the body in
 * pieces and adds one ConfirmFile per finished entry to a ConfirmfileStore. The store keeps
 * entries in memory, indexed by path and checksum, until its rule, a callback given the count,
 * says yes; from then on it writes them to an SQLite file in batches. The early tests drive parser
 * and store directly, the last two run the whole request against the emulator.
 * listingAgainstTheEmulator() starts that emulator and has to come before
 * namesTravelAsOneSegment(), which uses it too.
 */
#include "emulatorclient.h"

#include "confirmtasks.h"
#include "requestfactories.h"
#include "ynetworkaccessmanager.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using namespace Yftp;

namespace {

// A null deletedAttr leaves the attribute out, while sizeElement goes in as it stands, so a row
// can omit or spoil it. Texts are not escaped: a path with "&" or "<" would break the XML.
QByteArray entry(const QString &path, const QString &md5, const QString &sizeElement, const QString &deletedAttr)
{
    return QStringLiteral("<File%1><path>%2</path><md5>%3</md5>%4</File>")
        .arg(deletedAttr.isNull() ? QString() : QStringLiteral(" deleted=\"%1\"").arg(deletedAttr), path, md5,
             sizeElement)
        .toUtf8();
}

// Rows of a store's database file, read through a connection of our own.
QList<QStringList> rows(const QString &file)
{
    QList<QStringList> out;
    {
        // The connection and the query live in an inner block, because Qt warns that a connection
        // is still in use if it is removed while such objects exist. If the database does not
        // open, the list stays empty.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        db.setDatabaseName(file);
        if (db.open()) {
            // Ordered by id, so rows come back in the order in which they were inserted.
            QSqlQuery q(QStringLiteral("SELECT path,checksum,size,deleted,state FROM files ORDER BY id"), db);
            while (q.next())
                out << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                   q.value(3).toString(), q.value(4).toString()};
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    return out;
}

} // namespace

// The device check's listing: its reader, its store in memory and on disk,
// and the request against the service emulator.
class TestConfirmListing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void entries_data();
    void entries();
    void piecesAndMalformedBodies();
    void memoryIndexesKeepTheFirst();
    void databaseBatches();
    void databaseThatCannotOpenIsTriedOnce();
    void listingAgainstTheEmulator();
    void namesTravelAsOneSegment();

private:
    EmulatorClient m_client;
    QTemporaryDir m_dir;
};

void TestConfirmListing::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestConfirmListing::entries_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<qint64>("size");
    // An entry counts as deleted only if the attribute is a number above 0: "3" does, while "0",
    // "-1" and no attribute do not. A size that is absent or not a number becomes -1, which keeps
    // it apart from an empty file.
    const QString size = QStringLiteral("<size>12</size>");
    QTest::newRow("deleted 0") << entry("/a", "m", size, "0") << false << qint64(12);
    QTest::newRow("no attribute") << entry("/a", "m", size, QString()) << false << qint64(12);
    QTest::newRow("deleted 3") << entry("/a", "m", size, "3") << true << qint64(12);
    QTest::newRow("negative") << entry("/a", "m", size, "-1") << false << qint64(12);
    QTest::newRow("no size") << entry("/a", "m", QString(), "1") << true << qint64(-1);
    QTest::newRow("size not a number") << entry("/a", "m", QStringLiteral("<size>x</size>"), "0") << false << qint64(-1);
}

void TestConfirmListing::entries()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, deleted);
    QFETCH(qint64, size);
    // Without a rule the store never turns to a database, so the entries can be read from pending.
    auto store = std::make_shared<ConfirmfileStore>(QString(), nullptr);
    ConfirmListParser parser(store);
    parser.feed("<files>" + body + "</files>");
    QVERIFY(!parser.hasError());
    QCOMPARE(store->count, 1);
    const auto file = store->pending.at(0);
    QCOMPARE(file->path, QStringLiteral("/a"));
    QCOMPARE(file->checksum, QStringLiteral("m"));
    QCOMPARE(file->deleted, deleted);
    QCOMPARE(file->size, size);
    QCOMPARE(file->state, 0);
}

void TestConfirmListing::piecesAndMalformedBodies()
{
    // Split anywhere, an entry is read once its end tag is in.
    const QByteArray body = "<files>" + entry("/a", "m1", "<size>12345</size>", "0")
                            + entry("/folder with a longer name/b.txt", "0123456789abcdef", "", "1") + "</files>";
    auto store = std::make_shared<ConfirmfileStore>(QString(), nullptr);
    ConfirmListParser parser(store);
    // Seven bytes at a time cut through tags and texts alike: the first piece is "<files>", the
    // second "<File d", in the middle of an attribute name.
    for (int i = 0; i < body.size(); i += 7)
        parser.feed(body.mid(i, 7));
    QVERIFY(!parser.hasError());
    QVERIFY(parser.isComplete());
    QCOMPARE(store->count, 2);
    QCOMPARE(store->pending.at(0)->size, 12345);
    QCOMPARE(store->pending.at(1)->path, QStringLiteral("/folder with a longer name/b.txt"));
    QCOMPARE(store->pending.at(1)->checksum, QStringLiteral("0123456789abcdef"));

    // A text in several parts (here a CDATA section) is read whole.
    auto parts = std::make_shared<ConfirmfileStore>(QString(), nullptr);
    ConfirmListParser partsParser(parts);
    // The path comes as "/x", "&y" and "z"; the size as "1" and "2" around a comment, which must
    // give 12 and not 2.
    partsParser.feed("<files><File><path>/x<![CDATA[&y]]>z</path><size>1<!-- c -->2</size></File></files>");
    QCOMPARE(parts->count, 1);
    QCOMPARE(parts->pending.at(0)->path, QStringLiteral("/x&yz"));
    QCOMPARE(parts->pending.at(0)->size, 12);

    // A "File" inside a "File" finishes an entry at each end tag.
    auto nested = std::make_shared<ConfirmfileStore>(QString(), nullptr);
    ConfirmListParser nestedParser(nested);
    // The inner end tag comes first and yields "/i". The outer one still adds an entry, but "/o"
    // is gone by then and its path is empty.
    nestedParser.feed("<files><File><path>/o</path><File><path>/i</path></File></File></files>");
    QCOMPARE(nested->count, 2);
    QCOMPARE(nested->pending.at(0)->path, QStringLiteral("/i"));
    QCOMPARE(nested->pending.at(1)->path, QString());

    // A malformed body stops the reading and keeps what was read before.
    auto broken = std::make_shared<ConfirmfileStore>(QString(), nullptr);
    ConfirmListParser brokenParser(broken);
    // "</pa>" does not match "<path>", so reading ends there: "/a" is kept, and the well-formed
    // "/c" after it is not read.
    brokenParser.feed("<files>" + entry("/a", "m", "", "0") + "<File><path>/b</pa></File>" + entry("/c", "m", "", "0"));
    QVERIFY(brokenParser.hasError());
    QVERIFY(!brokenParser.isComplete());
    QCOMPARE(broken->count, 1);

    // A body cut short is no error yet, but not complete either.
    auto cut = std::make_shared<ConfirmfileStore>(QString(), nullptr);
    ConfirmListParser cutParser(cut);
    // Only isComplete() tells a short body from a whole one, so a caller has to ask it as well as
    // hasError().
    cutParser.feed("<files>" + entry("/a", "m", "", "0"));
    QVERIFY(!cutParser.hasError());
    QVERIFY(!cutParser.isComplete());
    QCOMPARE(cut->count, 1);
}

void TestConfirmListing::memoryIndexesKeepTheFirst()
{
    int asked = 0;
    ConfirmfileStore store(m_dir.filePath(QStringLiteral("never.db")), [&asked](int) {
        ++asked;
        return false;
    });
    auto first = std::make_shared<ConfirmFile>();
    first->path = QStringLiteral("/a");
    first->checksum = QStringLiteral("same");
    auto second = std::make_shared<ConfirmFile>();
    second->path = QStringLiteral("/b");
    second->checksum = QStringLiteral("same");
    store.add(first);
    store.add(second);
    // The rule is asked at each entry as long as it says no.
    QCOMPARE(asked, 2);
    QCOMPARE(int(store.pending.size()), 2);
    // Two files with the same content share one place in this index, and the first keeps it. "/b"
    // is still found by path and is still pending.
    QCOMPARE(store.byChecksum.size(), size_t(1));
    QCOMPARE(store.byChecksum.at("same"), first);
    QCOMPARE(store.byPath.size(), size_t(2));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("never.db"))));
}

void TestConfirmListing::databaseBatches()
{
    const QString file = m_dir.filePath(QStringLiteral("batches.db"));
    // Taken before the store exists, to see that its connection is added and later removed.
    const int connections = QSqlDatabase::connectionNames().size();
    {
        ConfirmfileStore store(file, [](int) { return true; });
        auto add = [&store](int i) {
            auto f = std::make_shared<ConfirmFile>();
            f->path = QStringLiteral("/f%1").arg(i);
            f->checksum = QStringLiteral("m%1").arg(i);
            f->size = i;
            f->deleted = i % 2;
            store.add(f);
        };
        add(1);
        // The first entry opens the database and is written at once.
        QVERIFY(store.databaseOpen);
        QCOMPARE(int(store.pending.size()), 0);
        // Read through another connection, so the row counts only if the store has really
        // committed it.
        QCOMPARE(rows(file).size(), 1);
        QCOMPARE(rows(file).at(0), (QStringList{"/f1", "m1", "1", "1", "0"}));
        for (int i = 2; i <= 101; ++i)
            add(i);
        // Entries 2 to 101 are 100 and still wait, so the file holds just the first row. A batch
        // goes out when more than 100 are pending.
        QCOMPARE(int(store.pending.size()), 100);
        QCOMPARE(rows(file).size(), 1);
        add(102); // a batch of 101 rows
        QCOMPARE(int(store.pending.size()), 0);
        QCOMPARE(rows(file).size(), 102);
        add(103);
        store.flush();
        // Entry 103 would have waited for 100 more; flush() writes the rest, so it has to be
        // called at the end of a listing.
        QCOMPARE(rows(file).size(), 103);
        // Entries that went to the database are not kept in the path index, which is only for
        // those in memory.
        QVERIFY(store.byPath.empty());
        QCOMPARE(QSqlDatabase::connectionNames().size(), connections + 1);
    }
    // Gone with its store, connection and file both.
    QVERIFY(!QFile::exists(file));
    QCOMPARE(QSqlDatabase::connectionNames().size(), connections);
}

void TestConfirmListing::databaseThatCannotOpenIsTriedOnce()
{
    // A file left over from an earlier run already holds the table.
    const QString leftover = m_dir.filePath(QStringLiteral("leftover.db"));
    {
        // Unlike a store, a ConfirmfileDatabase on its own leaves its file behind when it is
        // destroyed.
        ConfirmfileDatabase db(leftover);
        QVERIFY(db.open());
    }
    QVERIFY(QFile::exists(leftover));
    const int connections = QSqlDatabase::connectionNames().size();
    int asked = 0;
    ConfirmfileStore store(leftover, [&asked](int) {
        ++asked;
        return true;
    });
    for (int i = 0; i < 5; ++i) {
        auto f = std::make_shared<ConfirmFile>();
        f->path = QStringLiteral("/f%1").arg(i);
        store.add(f);
    }
    QVERIFY(!store.databaseOpen);
    QVERIFY(store.databaseFailed);
    // After the failed try the rule is not asked again, and all five entries stay in memory with
    // their index.
    QCOMPARE(asked, 1);
    QCOMPARE(int(store.pending.size()), 5);
    QCOMPARE(store.byPath.size(), size_t(5));
    // No connection left behind by the failed try.
    QCOMPARE(QSqlDatabase::connectionNames().size(), connections);

    // A folder that does not exist cannot hold the database either.
    ConfirmfileStore nowhere(m_dir.filePath(QStringLiteral("missing/dir/x.db")), [](int) { return true; });
    nowhere.add(std::make_shared<ConfirmFile>());
    QVERIFY(nowhere.databaseFailed);
    // The entry that set off the failed try is not lost.
    QCOMPARE(nowhere.count, 1);
}

void TestConfirmListing::listingAgainstTheEmulator()
{
    QVERIFY(m_client.start());
    YNetworkAccessManager nam;
    const ServerPath root(QStringLiteral("Laptop"), QStringLiteral("Docs"), m_dir.filePath(QStringLiteral("Docs")));
    // The device is made before the mount point, which lies beneath it, and both before the files.
    std::unique_ptr<CreateDeviceTask> device(makeCreateDeviceTask(root, &nam));
    QCOMPARE(finishedError(device.get()).code(), 0);
    std::unique_ptr<CreateMountpointTask> mount(makeCreateMountpointTask(root, &nam));
    QCOMPARE(finishedError(mount.get()).code(), 0);
    QMap<QString, QString> expected;
    // Enough for the database run below to fill two batches of 101 and leave a smaller rest, which
    // must be written as well.
    for (int i = 0; i < 250; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i);
        const QString md5 = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), name},
                                             QByteArray::number(i));
        QVERIFY(!md5.isEmpty());
        // The listing gives full paths that begin with the user name, not paths relative to the
        // mount point.
        expected.insert(QStringLiteral("/alice/Laptop/Docs/") + name, md5);
    }
    auto data = std::make_shared<BackupConfirmData>();
    data->device = QStringLiteral("Laptop");
    data->mountpoint = QStringLiteral("Docs");

    // Into memory.
    std::unique_ptr<GetBackupConfirmInfoTask> memory(
        makeGetBackupConfirmInfoTask(data, &nam, QString(), [](int) { return false; }));
    QCOMPARE(finishedError(memory.get()).code(), 0);
    QCOMPARE(memory->description(), QStringLiteral("GetBackupConfirmInfoTask"));
    const auto store = memory->result();
    QCOMPARE(store->count, 250);
    QMap<QString, QString> inMemory;
    for (const auto &f : store->pending)
        inMemory.insert(f->path, f->checksum);
    QCOMPARE(inMemory, expected);
    QCOMPARE(store->byPath.size(), size_t(250));

    // Into the database once the rule says so (after 10 entries); the same
    // rows, the last batch included, in the private temporary folder.
    std::unique_ptr<GetBackupConfirmInfoTask> disk(
        makeGetBackupConfirmInfoTask(data, &nam, QString(), [](int count) { return count > 10; }));
    QCOMPARE(finishedError(disk.get()).code(), 0);
    const auto diskStore = disk->result();
    QVERIFY(diskStore->databaseOpen);
    const QString file = diskStore->database->path();
    QVERIFY(file.startsWith(YWSettings::instance()->tempDir()));
    QMap<QString, QString> onDisk;
    for (const QStringList &row : rows(file))
        onDisk.insert(row.at(0), row.at(1));
    QCOMPARE(onDisk, expected);
    // With the task gone, the test holds the only reference to the store. A task that left another
    // one behind would keep the database file from being removed.
    disk.reset();
    QVERIFY(diskStore.use_count() == 1);
}

void TestConfirmListing::namesTravelAsOneSegment()
{
    YNetworkAccessManager nam;
    auto data = std::make_shared<BackupConfirmData>();
    data->device = QStringLiteral("Laptop");
    data->mountpoint = QStringLiteral("../Laptop");
    std::unique_ptr<GetBackupConfirmInfoTask> task(makeGetBackupConfirmInfoTask(data, &nam, QString(), nullptr));
    // The name stays one segment: a mount point of that name does not exist.
    QVERIFY(finishedError(task.get()).isError());
    QCOMPARE(task->result()->count, 0);
    const auto log = m_client.emulator().requests();
    // The slash of the name went out as %2F; a plain one would have made the path lead to the
    // device itself.
    QVERIFY2(log.last().path.endsWith(QLatin1String("/getMountPointFileList/Laptop/..%2FLaptop")),
             qPrintable(log.last().path));

    // Encoding changes nothing in "..", so it cannot be sent as a plain name and is refused as an
    // invalid request.
    data->mountpoint = QStringLiteral("..");
    std::unique_ptr<GetBackupConfirmInfoTask> refused(makeGetBackupConfirmInfoTask(data, &nam, QString(), nullptr));
    QCOMPARE(finishedError(refused.get()).code(), int(Error::InvalidRequest));
}

QTEST_MAIN(TestConfirmListing)
#include "tst_confirmlisting.moc"
