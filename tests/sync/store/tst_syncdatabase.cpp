/*
 * Exercises the SQLite store that keeps the file rows, folder rows, shares, blocks and held
 * deletions of one sync. init() prepares folders and settings but opens nothing, because several
 * tests first write an older or broken file through raw(). Constructing a store touches no file
 * either; isValid() opens the database, sets it up or upgrades it, and can be called again after
 * close(). Tests then work through the store's own methods and look at the file through separate
 * connections, or through the store's connection by its name. cleanup() closes whatever store a
 * test left in m_store.
 */
#include "capturedlog.h"
#include "syncdata.h"
#include "ysyncdatabase.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

using YDao::YSyncDatabase;
using YSync::FolderEntry;

class TestSyncDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void createsSchema();
    void upgradesOlderFile();
    void failedSetupLeavesNothing();
    void setupWithoutTransactionFailsOpen();
    void storesOfOnePath();
    void damagedFileIsMovedAside_data();
    void damagedFileIsMovedAside();
    void fileRows();
    void heldDeletionsOutliveTheStore();
    void fileInsertReplaces();
    void fileQueries();
    void unsettledRowsByTheirIndex();
    void largeIds();
    void folderRows();
    void subtreeRename();
    void shares();
    void shareDelete_data();
    void shareDelete();
    void blocks();

private:
    // The database has a folder of its own beside the sync folder, so files that appear next to
    // it, such as a damaged copy, can be listed separately.
    QString dbPath() const { return m_dir->path() + "/db/sync.db"; }
    QString local(const QString &rest = QString()) const { return m_data->local + rest; }
    QString remote(const QString &rest = QString()) const { return m_data->remote + rest; }
    // Runs statements on a connection of its own, as an older version would have.
    void raw(const QStringList &statements);
    // "table:name" / "index:name" of every table and index the file holds.
    QSet<QString> objects();
    // Reads through the connection of m_store, so that store has to be open.
    QStringList columns(const QString &table);
    std::unique_ptr<YSyncDatabase> openStore();
    YSyncFile fileRow(const QString &name, qint64 folder = 0, int state = YSyncFile::UpdatedFileState);
    FolderEntry folderRow(const QString &rest);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<YSync::syncdata> m_data;
    std::unique_ptr<YSyncDatabase> m_store;
};

namespace {

// Compared as a whole with what objects() finds, so a new table or index in the store has to be
// added here too, and a leftover one fails the test.
const QSet<QString> CurrentSchema = {
    "table:ywt_folders",       "table:ywt_files",          "table:ywt_blockingevents", "table:ywt_shares",
    "index:ywt_files_checksum", "index:ywt_lpath_idx",      "index:ywt_rpath_idx",      "index:ywt_lpath_idx_folders",
    "index:ywt_rpath_idx_folders", "index:ywt_unique_event", "index:ywt_unique_shares",
    "index:ywt_files_folderid", "index:ywt_folders_parent", "table:ywt_helddeletions", "index:ywt_files_unsettled"};

// The work of the statements the store's own connection runs: the steps of
// full table walks and of the whole program, summed until taken.
class StatementWork
{
public:
    // walked counts steps of full table scans and stays 0 when an index leads to the rows; steps
    // counts the virtual machine operations of the whole statement.
    struct Work
    {
        qint64 walked = 0;
        qint64 steps = 0;
    };

    explicit StatementWork(const QString &connectionName)
    {
        // Qt hands out the driver's handle as a QVariant. Its type name is checked before the
        // cast, and with another driver the connection stays null and isValid() says so.
        const QVariant handle = QSqlDatabase::database(connectionName).driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            m_connection = *static_cast<sqlite3 *const *>(handle.constData());
        if (m_connection)
            sqlite3_trace_v2(m_connection, SQLITE_TRACE_PROFILE, &StatementWork::profiled, this);
    }
    // SQLite holds a pointer to this object for its callback, so the trace has to be taken off
    // before the object is gone, and while the connection is still open.
    ~StatementWork()
    {
        if (m_connection)
            sqlite3_trace_v2(m_connection, 0, nullptr, nullptr);
    }
    bool isValid() const { return m_connection != nullptr; }
    // Hands over the sums and sets them back to zero, so each call covers the statements finished
    // since the last one.
    Work take() { return std::exchange(m_work, Work()); }

private:
    // Called by SQLite when a statement finishes. The context is the object given at registration,
    // and the statement pointer gives access to its counters.
    static int profiled(unsigned, void *context, void *statement, void *)
    {
        auto *self = static_cast<StatementWork *>(context);
        auto *s = static_cast<sqlite3_stmt *>(statement);
        // The last argument resets the counter after reading. Without it a prepared statement that
        // is run again would add its earlier work a second time.
        self->m_work.walked += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
        self->m_work.steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
        return 0;
    }

    sqlite3 *m_connection = nullptr;
    Work m_work;
};

// A store whose set-up transaction cannot begin.
class NoTransactionStore : public YSyncDatabase
{
public:
    using YSyncDatabase::YSyncDatabase;

protected:
    // Stands in for a database that refuses to begin, a failure that is hard to provoke from
    // outside.
    bool beginSetupTransaction() override { return false; }
};

} // namespace

// The folder for the database is made here because SQLite creates a missing file but not a missing
// folder.
void TestSyncDatabase::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_dir->path() + "/db"));
    QVERIFY(QDir().mkpath(m_dir->path() + "/Sync"));
    m_data = std::make_shared<YSync::syncdata>("/alice/Yelvo/Sync", m_dir->path() + "/Sync", "alice",
                                               m_dir->path() + "/db", dbPath());
}

// m_store is empty in tests that use local stores, and when openStore() fails, hence the check.
void TestSyncDatabase::cleanup()
{
    if (m_store)
        m_store->close();
    m_store.reset();
}

// The inner block lets the connection object and its queries go before removeDatabase(), which Qt
// requires: a connection still referenced there is reported as in use.
void TestSyncDatabase::raw(const QStringList &statements)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(dbPath());
        QVERIFY(db.open());
        for (const QString &s : statements) {
            QSqlQuery q(db);
            QVERIFY2(q.exec(s), qPrintable(s + ": " + q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("raw");
}

// Uses its own connection, so it sees what has been committed to the file. SQLite's internal
// tables and automatic indexes are filtered out by name, and a file that cannot be opened gives an
// empty set.
QSet<QString> TestSyncDatabase::objects()
{
    QSet<QString> result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(dbPath());
        if (db.open()) {
            QSqlQuery q(db);
            q.exec("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
            while (q.next())
                result.insert(q.value(0).toString() + ":" + q.value(1).toString());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("raw");
    return result;
}

// Gives the names in the order the table holds them, which matters because the tests compare lists
// and not sets.
QStringList TestSyncDatabase::columns(const QString &table)
{
    QStringList result;
    QSqlQuery q(QSqlDatabase::database(m_store->connectionName()));
    q.exec("PRAGMA table_info(" + table + ")");
    while (q.next())
        result << q.value("name").toString();
    return result;
}

// The store opens its file within isValid(). A store that fails is dropped and null returned, so
// tests that look at the error build the store themselves.
std::unique_ptr<YSyncDatabase> TestSyncDatabase::openStore()
{
    auto store = std::make_unique<YSyncDatabase>(dbPath(), m_data);
    return store->isValid() ? std::move(store) : nullptr;
}

// The file need not exist on disk, so sizes and times are set by hand. The checksum is the same
// for each row made here, which the checksum searches build on, while the uuid is new each time.
// The id comes later, from insertFile().
YSyncFile TestSyncDatabase::fileRow(const QString &name, qint64 folder, int state)
{
    YSyncFile row = YSyncFile::fromFileInfo(QFileInfo(local(name)));
    row.setRemotePath(remote(name));
    row.setChecksum("0123456789abcdef0123456789abcdef");
    row.setLocalSize(12);
    row.setRemoteSize(12);
    row.setModified(1700000000);
    row.setCreated(1600000000);
    row.setFolderId(folder);
    row.setRevision(2);
    row.setUuid(QUuid::createUuid());
    row.setState(state);
    return row;
}

FolderEntry TestSyncDatabase::folderRow(const QString &rest)
{
    return FolderEntry(QFileInfo(local(rest)), m_data, remote(rest));
}

void TestSyncDatabase::createsSchema()
{
    CapturedLog log;
    m_store = std::make_unique<YSyncDatabase>(dbPath(), m_data);
    // Constructing the store must not create the file; that is left to isValid() on the next line.
    QVERIFY(!QFile::exists(dbPath()));
    QVERIFY(m_store->isValid());
    QVERIFY(log.contains("Creating " + dbPath()));
    QCOMPARE(objects(), CurrentSchema);
    QCOMPARE(columns("ywt_folders"), QStringList({"ywc_id", "ywc_stateid", "ywc_remotepath", "ywc_localpath",
                                                  "ywc_basepath", "ywc_relativepath", "ywc_state", "ywc_parent",
                                                  "ywc_newpath"}));
    // Skips the first 13 columns and checks the tail, where the revision and the two columns
    // missing or misplaced in older files belong.
    QCOMPARE(columns("ywt_files").mid(13), QStringList({"ywc_revision", "ywc_folderid", "ywc_newpath"}));

    // A write-ahead log, with writes handed to the system unsynced.
    QSqlQuery q(QSqlDatabase::database(m_store->connectionName()));
    QVERIFY(q.exec("PRAGMA journal_mode") && q.next());
    QCOMPARE(q.value(0).toString(), QString("wal"));
    QVERIFY(q.exec("PRAGMA synchronous") && q.next());
    // The value 0 is SQLite's OFF: commits do not wait for the disk.
    QCOMPARE(q.value(0).toInt(), 0);
    // Lets the statement go. A query still active on this connection would stand in the way of
    // closing it further down.
    q = QSqlQuery();

    // Loaded once: a second call neither opens nor logs again.
    QVERIFY(m_store->isValid());
    QCOMPARE(log.count("Loaded database @"), 1);
    QCOMPARE(m_store->error().code(), 0);

    // Closed, it opens again and finds what it stored.
    FolderEntry root = folderRow(QString());
    QVERIFY(m_store->insertFolder(root));
    // The log file beside the database proves that the row was written through it, which gives the
    // check after closing its meaning.
    QVERIFY(QFile::exists(dbPath() + "-wal"));
    QVERIFY(m_store->close());
    QVERIFY(log.contains("Unloaded " + dbPath()));
    // Closed, the store is its file alone: it can be moved or copied as one.
    for (const char *side : {"-wal", "-shm", "-journal"})
        QVERIFY(!QFile::exists(dbPath() + side));
    QVERIFY(!QSqlDatabase::contains(m_store->connectionName()));
    QVERIFY(m_store->isValid());
    // The same id read back shows that the row itself survived, and not just its path.
    QCOMPARE(m_store->getFolderByLocalPath(local()).id(), root.id());
    QCOMPARE(log.count("Loaded database @"), 2);
}

void TestSyncDatabase::upgradesOlderFile()
{
    // The folder table lacks the state, parent and new path columns, and the file table lacks the
    // folder id and new path. The extra tables and old index names must be gone after opening,
    // since the whole schema is compared.
    raw({"CREATE TABLE ywt_folders (ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT, ywc_stateid, ywc_remotepath, "
         "ywc_localpath, ywc_basepath, ywc_relativepath )",
         "CREATE TABLE ywt_files (ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT, ywc_remotepath, ywc_remotesize INTEGER, "
         "ywc_localpath, ywc_localsize INTEGER, ywc_relativepath, ywc_created INTEGER, ywc_modified INTEGER, "
         "ywc_updated INTEGER, ywc_status, ywc_checksum, ywc_state, ywc_uuid, ywc_revision )",
         "CREATE TABLE ywt_blockingevents (ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT, ywc_type, ywc_path, "
         "ywc_attempts, ywc_lastattempt, ywc_odata )",
         "CREATE TABLE ywt_states (a, b)", "CREATE TABLE ywt_localevent (a)", "CREATE TABLE ywt_syncqueues (a)",
         "CREATE INDEX ywt_rhash_index ON ywt_files (ywc_remotepath)",
         "CREATE INDEX ywt_lhash_index ON ywt_files (ywc_localpath)",
         "CREATE INDEX ywt_folder_localpathhash ON ywt_folders (ywc_localpath)",
         "INSERT INTO ywt_states VALUES (1, 2)",
         QString("INSERT INTO ywt_folders (ywc_remotepath, ywc_localpath, ywc_basepath) VALUES ('%1', '%2', '%3')")
             .arg(remote("/old"), local("/old"), local()),
         QString("INSERT INTO ywt_files (ywc_remotepath, ywc_localpath, ywc_localsize, ywc_state, ywc_checksum) "
                 "VALUES ('%1', '%2', 7, 'UpdatedFileState', 'abc')")
             .arg(remote("/old/f.txt"), local("/old/f.txt"))});

    m_store = openStore();
    QVERIFY(m_store);
    QSet<QString> expected = CurrentSchema;
    expected.remove("index:ywt_unique_event"); // an existing blocks table keeps its indexes as they were
    QCOMPARE(objects(), expected);

    // The rows stored before the new columns existed read with their defaults.
    const FolderEntry folder = m_store->getFolderByLocalPath(local("/old"));
    QVERIFY(folder.isValid());
    QCOMPARE(folder.state(), int(FolderEntry::NotUpdated));
    QCOMPARE(folder.parentId(), qint64(0));
    QVERIFY(folder.newPath().isEmpty());
    YSyncFile file = m_store->getFileByLocalPath(local("/old/f.txt"));
    QVERIFY(file.isValid());
    QCOMPARE(file.folderId(), qint64(0));
    QVERIFY(file.newPath().isEmpty());
    QCOMPARE(file.localSize(), qint64(7));

    // And they take the new columns from now on.
    file.setFolderId(folder.id());
    file.setMovingFrom(QFileInfo(local("/old/g.txt")));
    QVERIFY(m_store->updateFile(file));
    QCOMPARE(m_store->getMovingFiles().size(), 1);
    // The file is found under its folder's id and still by its old local path: setMovingFrom()
    // with g.txt recorded the target without renaming the row.
    QCOMPARE(m_store->getFilesHash(folder.id()).keys(), QList<QString>({local("/old/f.txt")}));

    // Opening again changes nothing.
    QVERIFY(m_store->close());
    // A second opening finds the columns and indexes in place, so the upgrade steps have to
    // tolerate a file that is already current.
    QVERIFY(m_store->isValid());
    QCOMPARE(objects(), expected);
}

void TestSyncDatabase::failedSetupLeavesNothing()
{
    // A view where the file table belongs: the set-up cannot create the table.
    raw({"CREATE VIEW ywt_files AS SELECT 1 AS x"});
    CapturedLog log;
    // Built directly and not by openStore(), which would throw the store away together with the
    // error examined here.
    m_store = std::make_unique<YSyncDatabase>(dbPath(), m_data);
    QVERIFY(!m_store->isValid());
    QCOMPARE(m_store->error().code(), int(Error::DatabaseError));
    QCOMPARE(m_store->error().message(), QString("Database state is unknown"));
    QVERIFY(log.contains("Error while initializing the sync database Database state is unknown"));
    // The folder table made before the failing step went with the rollback.
    QCOMPARE(objects(), QSet<QString>({"view:ywt_files"}));
    // insertFolder() needs an object it can modify, hence the entry on the heap instead of a plain
    // temporary. With no usable database it reports failure.
    QVERIFY(!m_store->insertFolder(*std::make_unique<FolderEntry>(folderRow("/a"))));

    // Each call tries again; once the obstacle is gone, the store opens.
    QVERIFY(!m_store->isValid());
    // The two loads are the two calls of isValid(); the insertFolder() between them logged none.
    QCOMPARE(log.count("Loading " + dbPath()), 2);
    raw({"DROP VIEW ywt_files"});
    QVERIFY(m_store->isValid());
    QCOMPARE(objects(), CurrentSchema);
}

// Without a transaction a set-up that fails halfway could not be undone, so the store has to give
// up before creating anything.
void TestSyncDatabase::setupWithoutTransactionFailsOpen()
{
    NoTransactionStore store(dbPath(), m_data);
    QVERIFY(!store.isValid());
    // Nothing was set up outside a transaction, and the connection is gone.
    QVERIFY(objects().isEmpty());
    QVERIFY(!QSqlDatabase::contains(store.connectionName()));
}

void TestSyncDatabase::storesOfOnePath()
{
    // Made in the same millisecond for the same file, each has its own connection.
    YSyncDatabase first(dbPath(), m_data);
    YSyncDatabase second(dbPath(), m_data);
    // Qt finds connections by name, so two stores sharing one would replace each other's
    // connection.
    QVERIFY(first.connectionName() != second.connectionName());
    QCOMPARE(first.connectionName().size(), 32);
    QVERIFY(first.isValid());
    QVERIFY(second.isValid());
    YSyncFile row = fileRow("/a.txt");
    QVERIFY(first.insertFile(row));
    QCOMPARE(second.getFileByLocalPath(local("/a.txt")).id(), row.id());
    first.close();
    // Closing the first store must leave the second one's connection working.
    QVERIFY(second.getFileById(row.id()).isValid());
    second.close();

    // A store made without settings opens the same file.
    YSyncDatabase plain(dbPath());
    QVERIFY(plain.isValid());
    QVERIFY(!plain.syncData());
    QCOMPARE(plain.getAllFiles().size(), 1);
    plain.close();
}

void TestSyncDatabase::damagedFileIsMovedAside_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a page of the file table") << "table";
    QTest::newRow("not a database") << "header";
}

// Fills a store, damages its file by hand and opens it again. The store must notice, put the file
// aside unchanged and begin an empty one, and must do so once and not for the next reader.
void TestSyncDatabase::damagedFileIsMovedAside()
{
    QFETCH(QString, damage);
    {
        auto store = openStore();
        QVERIFY(store);
        // One transaction around the 400 inserts makes a single commit of them instead of 400.
        QVERIFY(store->transaction());
        for (int i = 0; i < 400; ++i) {
            YSyncFile row = fileRow(QStringLiteral("/file-%1.txt").arg(i));
            QVERIFY(store->insertFile(row));
        }
        QVERIFY(store->endTransaction(true));
        // Closing brings the rows out of the write-ahead log into the main file, so the bytes
        // overwritten below are the ones the next store will read.
        store->close();
    }
    qint64 at = 0;
    int pageSize = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(dbPath());
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA page_size") && q.next());
        pageSize = q.value(0).toInt();
        // A page of the file table, never the schema's first page.
        QVERIFY(q.exec("SELECT rootpage FROM sqlite_master WHERE name = 'ywt_files'") && q.next());
        const int page = q.value(0).toInt();
        QVERIFY(page > 1);
        // SQLite numbers pages from 1. With a page size of 4096, page 5 begins at byte 4 * 4096 =
        // 16384.
        at = qint64(page - 1) * pageSize;
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase("raw");
    {
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (damage == QLatin1String("header")) {
            // Emptying the file first leaves nothing of the old database behind the 8192 bytes
            // written next.
            QVERIFY(file.resize(0));
            QVERIFY(file.write(QByteArray(8192, 'x')) == 8192);
        } else {
            // The first 8 bytes of the page are kept and the rest is overwritten. The length is
            // shortened by the same 8, so with 4096-byte pages 4088 bytes are written and the next
            // page stays intact.
            QVERIFY(file.seek(at + 8));
            QVERIFY(file.write(QByteArray(pageSize - 8, char(0x5a))) == pageSize - 8);
        }
    }
    // A copy of the damaged bytes, taken before the store sees them, to show later that the file
    // was moved and not altered.
    const QByteArray damaged = [&] {
        QFile file(dbPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();

    CapturedLog log;
    m_store = openStore();
    QVERIFY(m_store);
    QVERIFY(m_store->rebuilt());
    QVERIFY(log.contains("The sync database " + dbPath() + " is damaged ("));
    // The damaged file lies beside, as it was; the store starts empty and keeps new rows.
    QFile aside(m_store->movedAside());
    QVERIFY(aside.fileName().startsWith(dbPath() + ".damaged-"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QVERIFY(aside.readAll() == damaged);
    QCOMPARE(objects(), CurrentSchema);
    QVERIFY(m_store->getAllFiles().isEmpty());
    YSyncFile row = fileRow("/new.txt");
    QVERIFY(m_store->insertFile(row));
    // A second reader sees what the first wrote, and finds nothing to move.
    YSyncDatabase second(dbPath(), m_data);
    QVERIFY(second.isValid());
    QVERIFY(!second.rebuilt());
    QCOMPARE(second.getAllFiles().size(), 1);
    second.close();
    // One file aside after two stores: the second found a sound database.
    QCOMPARE(QDir(m_dir->path() + "/db").entryList({"sync.db.damaged-*"}, QDir::Files).size(), 1);
}

// The deletions held for the user are read back by the next store of the
// file, names of any kind included, until they are forgotten.
void TestSyncDatabase::heldDeletionsOutliveTheStore()
{
    m_store = openStore();
    QVERIFY(m_store);
    QVERIFY(m_store->heldDeletions().isEmpty());
    // A quote, a line break and a letter beyond ASCII: each would come back changed if the list
    // were stored with a simple separator or without escaping.
    const QStringList held{local("/a \"quoted\".txt"), local("/dir"), local("/line\nbreak"), local("/caf\u00e9")};
    QVERIFY(m_store->setHeldDeletions(held));
    // Stored twice on purpose. The list read back below must equal held, so a second call replaces
    // the first and does not add to it.
    QVERIFY(m_store->setHeldDeletions(held));
    m_store->close();
    m_store = openStore();
    QVERIFY(m_store);
    QCOMPARE(m_store->heldDeletions(), held);
    // An empty list is how held deletions are forgotten.
    QVERIFY(m_store->setHeldDeletions(QStringList()));
    QVERIFY(m_store->heldDeletions().isEmpty());
}

void TestSyncDatabase::fileRows()
{
    m_store = openStore();
    QVERIFY(m_store);
    YSyncFile row = fileRow("/a.txt", 3);
    // 5 * 2^32 is 21474836480, which does not fit in 32 bits; cut to that width it would read back
    // as 0.
    row.setRemoteSize(qint64(5) << 32);
    QVERIFY(m_store->insertFile(row));
    QVERIFY(row.id() > 0);

    for (const YSyncFile &read : {m_store->getFileById(row.id()), m_store->getFileByLocalPath(local("/a.txt")),
                                  m_store->getFileByRemotePath(remote("/a.txt"))}) {
        QVERIFY(read.isValid());
        QCOMPARE(read.toJson(), row.toJson());
        // The column is NULL in the database and has to come back as a null string, not as an
        // empty one.
        QVERIFY(read.newPath().isNull());
    }
    // Paths are compared case-sensitively.
    QVERIFY(!m_store->getFileByLocalPath(local("/A.txt")).isValid());

    row.setState(YSyncFile::DownloadingFileState);
    row.setLocalSize(99);
    QVERIFY(m_store->updateFile(row));
    QCOMPARE(m_store->getFileById(row.id()).localSize(), qint64(99));
    QCOMPARE(m_store->getFileById(row.id()).state(), int(YSyncFile::DownloadingFileState));

    // A transfer's outcome lands on the row at its local path.
    SyncManagerMessage::SyncFile done;
    done.localPath = local("/a.txt");
    done.size = 100;
    done.checksum = "ffffffffffffffffffffffffffffffff";
    done.modified = 1800000000;
    done.created = 1700000001;
    done.changeId = QUuid::createUuid().toString();
    QVERIFY(m_store->updateFromSyncFile(done));
    const YSyncFile updated = m_store->getFileById(row.id());
    QCOMPARE(updated.state(), int(YSyncFile::UpdatedFileState));
    QCOMPARE(updated.localSize(), qint64(100));
    // The outcome's size of 100 goes to the local size; the remote size set at the start stays.
    QCOMPARE(updated.remoteSize(), qint64(5) << 32);
    QCOMPARE(updated.uuid(), QUuid(done.changeId));
    done.localPath = local("/missing.txt");
    QVERIFY(!m_store->updateFromSyncFile(done));

    CapturedLog log;
    YSyncFile ghost = fileRow("/ghost.txt");
    // No row has this id, so the update touches 0 rows, which counts as failure and is logged with
    // that number.
    ghost.setId(12345);
    QVERIFY(!m_store->updateFile(ghost));
    QVERIFY(log.contains("Updated file state '0'"));

    QVERIFY(m_store->deleteFileById(row));
    QVERIFY(!m_store->getFileById(row.id()).isValid());
    QVERIFY(m_store->deleteFileByLocalPath(local("/none"))); // nothing to delete is no failure
}

void TestSyncDatabase::fileInsertReplaces()
{
    m_store = openStore();
    QVERIFY(m_store);
    YSyncFile first = fileRow("/a.txt");
    QVERIFY(m_store->insertFile(first));

    // The same local path again replaces the stored row under a new id, quietly.
    CapturedLog log;
    YSyncFile second = fileRow("/a.txt");
    second.setChecksum("replaced");
    QVERIFY(m_store->insertFile(second));
    // Replacing deletes the old row and adds another, so an id kept from before no longer leads to
    // the file.
    QVERIFY(second.id() != first.id());
    QVERIFY(!m_store->getFileById(first.id()).isValid());
    QCOMPARE(m_store->getFileByLocalPath(local("/a.txt")).checksum(), QString("replaced"));
    QVERIFY(!log.contains("Error inserting"));

    // A replacement whose remote path another file holds fails as a whole:
    // the row stored at the local path stays.
    YSyncFile other = fileRow("/b.txt");
    QVERIFY(m_store->insertFile(other));
    // The clash is with two rows at once: the local path belongs to second and the remote path to
    // other. Removing the first and then failing on the second must bring the first back.
    YSyncFile clash = fileRow("/a.txt");
    clash.setRemotePath(remote("/b.txt"));
    QVERIFY(!m_store->insertFile(clash));
    QVERIFY(log.contains("Error inserting into ywt_files nested"));
    QVERIFY(log.contains("Nested file insert fail"));
    QCOMPARE(m_store->getFileByLocalPath(local("/a.txt")).id(), second.id());
    QCOMPARE(m_store->getAllFiles().size(), 2);

    // The same inside a caller's transaction: the caller's other work stays.
    QVERIFY(m_store->transaction());
    YSyncFile third = fileRow("/c.txt");
    QVERIFY(m_store->insertFile(third));
    // The insert that fails here undoes its own steps only. /c.txt from just before stays, is then
    // replaced by fourth, and the commit keeps that.
    QVERIFY(!m_store->insertFile(clash));
    YSyncFile fourth = fileRow("/c.txt");
    QVERIFY(m_store->insertFile(fourth));
    QVERIFY(m_store->endTransaction(true));
    QCOMPARE(m_store->getFileByLocalPath(local("/c.txt")).id(), fourth.id());
    QCOMPARE(m_store->getFileByLocalPath(local("/a.txt")).id(), second.id());
    // One row each for /a.txt, /b.txt and /c.txt.
    QCOMPARE(m_store->getAllFiles().size(), 3);

    // The counterpart: ending the transaction with false drops the insert although insertFile()
    // itself succeeded.
    QVERIFY(m_store->transaction());
    YSyncFile dropped = fileRow("/d.txt");
    QVERIFY(m_store->insertFile(dropped));
    QVERIFY(m_store->endTransaction(false));
    QVERIFY(!m_store->getFileByLocalPath(local("/d.txt")).isValid());
}

// One set of seven rows serves all the searches: two updated, two uploading and three moving, with
// the moving ones differing in their new path.
void TestSyncDatabase::fileQueries()
{
    m_store = openStore();
    QVERIFY(m_store);
    YSyncFile updated = fileRow("/u.txt");
    YSyncFile uploading1 = fileRow("/up1.txt", 0, YSyncFile::UploadingFileState);
    YSyncFile uploading2 = fileRow("/up2.txt", 0, YSyncFile::UploadingFileState);
    YSyncFile moving = fileRow("/m.txt", 0, YSyncFile::MovingFileState);
    YSyncFile movingNowhere = fileRow("/n.txt", 0, YSyncFile::MovingFileState);
    YSyncFile movingEmpty = fileRow("/e.txt", 0, YSyncFile::MovingFileState);
    YSyncFile otherSum = fileRow("/o.txt");
    otherSum.setChecksum("other");
    for (YSyncFile *f : {&updated, &uploading1, &uploading2, &moving, &movingNowhere, &movingEmpty, &otherSum})
        QVERIFY(m_store->insertFile(*f));
    moving.setMovingFrom(QFileInfo(local("/m2.txt")));
    QVERIFY(m_store->updateFile(moving));
    QVERIFY(m_store->updateFile(movingNowhere)); // new path NULL
    // Written with plain SQL so that the column holds an empty string and not NULL, the difference
    // the search for moving files turns on.
    QSqlQuery(QSqlDatabase::database(m_store->connectionName()))
        .exec(QString("UPDATE ywt_files SET ywc_newpath = '' WHERE ywc_id = %1").arg(movingEmpty.id()));

    QSet<QString> byState;
    for (const YSyncFile &f : m_store->getFilesByState())
        byState << f.localPath();
    QCOMPARE(byState, QSet<QString>({local("/u.txt"), local("/o.txt")}));

    QSet<QString> movingPaths;
    for (const YSyncFile &f : m_store->getMovingFiles())
        movingPaths << f.localPath();
    // A new path of '' still counts as moving and NULL does not, so /e.txt is found and /n.txt is
    // left out.
    QCOMPARE(movingPaths, QSet<QString>({local("/m.txt"), local("/e.txt")}));

    // Another Updated file with the content; never the file itself, never one
    // in another state.
    QCOMPARE(m_store->hasChecksum(updated.checksum(), local("/x.txt")).localPath(), local("/u.txt"));
    // /u.txt is the one updated file with this checksum, and it is excluded as the file being
    // asked about, so the result is invalid.
    QVERIFY(!m_store->hasChecksum(updated.checksum(), local("/u.txt")).isValid());
    QVERIFY(!m_store->hasChecksum("nothing", local("/x.txt")).isValid());
    // The service may spell a checksum in capitals.
    QCOMPARE(m_store->hasChecksum(updated.checksum().toUpper(), local("/x.txt")).localPath(), local("/u.txt"));

    // Starts at a value no count can have, so the check shows that the call wrote it.
    int cleared = -1;
    QVERIFY(m_store->clearUploading(&cleared));
    QCOMPARE(cleared, 2);
    QVERIFY(m_store->clearUploading(&cleared));
    QCOMPARE(cleared, 0);
    QVERIFY(m_store->clearUploading());
    // Clearing deletes the rows: 7 stored less 2 uploading leaves 5.
    QCOMPARE(m_store->getAllFiles().size(), 5);
}

// Shows that an older file gains the index on opening, and that the searches use it. The proof is
// the work SQLite reports and not the time taken, so it does not depend on the machine.
void TestSyncDatabase::unsettledRowsByTheirIndex()
{
    // A store as the version before the index of the rows not in step left
    // it: many rows in step, a few in each other state.
    m_store = openStore();
    QVERIFY(m_store);
    // Large enough to tell the two ways apart: a walk over the table takes more than 600 steps,
    // while the index leads straight to a few rows.
    constexpr int InStep = 600;
    QVERIFY(m_store->transaction());
    for (int i = 0; i < InStep; ++i) {
        YSyncFile row = fileRow(QString("/s%1.txt").arg(i));
        QVERIFY(m_store->insertFile(row));
    }
    YSyncFile blocked = fileRow("/b.txt", 0, YSyncFile::BlockedFileState);
    YSyncFile uploading = fileRow("/up.txt", 0, YSyncFile::UploadingFileState);
    YSyncFile moving = fileRow("/m.txt", 0, YSyncFile::MovingFileState);
    for (YSyncFile *f : {&blocked, &uploading, &moving})
        QVERIFY(m_store->insertFile(*f));
    moving.setMovingFrom(QFileInfo(local("/m2.txt")));
    QVERIFY(m_store->updateFile(moving));
    QVERIFY(m_store->endTransaction(true));
    QVERIFY(m_store->close());
    m_store.reset();
    // Turns the current file back into an older one by dropping the index, after the store is
    // closed.
    raw({"DROP INDEX ywt_files_unsettled"});
    QSet<QString> before = CurrentSchema;
    before.remove("index:ywt_files_unsettled");
    QCOMPARE(objects(), before);

    // Opened again, it has the index, and every row it held.
    m_store = openStore();
    QVERIFY(m_store);
    QCOMPARE(objects(), CurrentSchema);
    QCOMPARE(m_store->getAllFiles().size(), InStep + 3);

    // The rows not in step are found without a walk of the table, and those
    // in step as before: all of them, and by checksum through its own index.
    StatementWork work(m_store->connectionName());
    QVERIFY(work.isValid());
    const QList<YSyncFile> blockedRows = m_store->getFilesByState(YSyncFile::BlockedFileState);
    StatementWork::Work w = work.take();
    QCOMPARE(blockedRows.size(), 1);
    QCOMPARE(blockedRows.first().localPath(), local("/b.txt"));
    QCOMPARE(w.walked, qint64(0));
    // More than 0 steps proves that the trace saw the statement at all; without that, a walked
    // count of 0 would mean nothing.
    QVERIFY(w.steps > 0 && w.steps < InStep);

    const QList<YSyncFile> movingRows = m_store->getMovingFiles();
    w = work.take();
    QCOMPARE(movingRows.size(), 1);
    QCOMPARE(movingRows.first().localPath(), local("/m.txt"));
    QCOMPARE(w.walked, qint64(0));
    QVERIFY(w.steps > 0 && w.steps < InStep);

    int cleared = -1;
    QVERIFY(m_store->clearUploading(&cleared));
    w = work.take();
    QCOMPARE(cleared, 1);
    QCOMPARE(w.walked, qint64(0));
    QVERIFY(w.steps > 0 && w.steps < InStep);
    QVERIFY(!m_store->getFileByLocalPath(local("/up.txt")).isValid());
    QCOMPARE(m_store->getFileByLocalPath(local("/b.txt")).state(), int(YSyncFile::BlockedFileState));

    int inStep = 0;
    QVERIFY(m_store->readFilesInStep([&inStep](const YSyncDatabase::FileInStep &) { ++inStep; }));
    QCOMPARE(inStep, InStep);
    QCOMPARE(m_store->getFilesByState().size(), InStep);
    // Throws away the work of the two full reads above, which would otherwise be added to that of
    // the checksum search.
    work.take();
    QCOMPARE(m_store->hasChecksum(blocked.checksum(), local("/x.txt")).state(), int(YSyncFile::UpdatedFileState));
    // All 603 rows carry the same checksum, so the search must stop at a fitting row and not
    // collect them all.
    QVERIFY(work.take().steps < InStep);
}

void TestSyncDatabase::largeIds()
{
    // Ids beyond 32 bits, as a long-used database reaches them.
    raw({});
    m_store = openStore();
    QVERIFY(m_store);
    QSqlQuery q(QSqlDatabase::database(m_store->connectionName()));
    // AUTOINCREMENT continues from the largest id used, so the next file gets 5000000001. Squeezed
    // into 32 bits that would become 705032705, and the checks below would fail.
    QVERIFY(q.exec("INSERT INTO ywt_files (ywc_id, ywc_localpath, ywc_remotepath) VALUES (5000000000, '/x', '/y')"));
    QVERIFY(q.exec("INSERT INTO ywt_folders (ywc_id, ywc_localpath, ywc_remotepath) VALUES (6000000000, '/x', '/y')"));
    QVERIFY(q.exec("INSERT INTO ywt_blockingevents (ywc_id, ywc_type, ywc_path) VALUES (7000000000, 'x', '/x')"));
    q = QSqlQuery();

    // The folder with this id does not exist yet. The insert further down is given exactly it,
    // which ties the file to that folder.
    YSyncFile file = fileRow("/big.txt", 6000000001);
    QVERIFY(m_store->insertFile(file));
    QCOMPARE(file.id(), qint64(5000000001));
    QCOMPARE(m_store->getFileById(5000000001).folderId(), qint64(6000000001));
    FolderEntry folder = folderRow("/big");
    folder.setParentId(6000000000);
    QVERIFY(m_store->insertFolder(folder));
    QCOMPARE(folder.id(), qint64(6000000001));
    QCOMPARE(m_store->getFilesHash(6000000001).size(), 1);
    // The folder at /x was seeded with id 6000000000, the parent set above, so one child is found.
    QCOMPARE(m_store->getFoldersByParent(m_store->getFolderByLocalPath("/x")).size(), 1);
    YSync::Block block(YSync::Block::BlockedUploadFile, local("/big.txt"));
    QVERIFY(m_store->insertBlock(block));
    QCOMPARE(block.id(), qint64(7000000001));
    block.setAttempts(2);
    QVERIFY(m_store->updateBlock(block));
    QVERIFY(m_store->removeBlock(block));
}

void TestSyncDatabase::folderRows()
{
    m_store = openStore();
    QVERIFY(m_store);
    FolderEntry root = folderRow(QString());
    root.setParentId(-1);
    QVERIFY(m_store->insertFolder(root));
    QVERIFY(root.id() > 0);
    // Despite its name, getParentID() returns the id of the row at the path it is given, and 0
    // where there is none.
    QCOMPARE(m_store->getParentID(local()), root.id());
    QCOMPARE(m_store->getParentID(local("/none")), qint64(0));

    // Parent 0 outside the sync root's own row: the parent is looked up.
    FolderEntry a(QFileInfo(local("/a")), QString("/elsewhere"), remote("/a"));
    a.setParentId(0);
    QVERIFY(m_store->insertFolder(a));
    QCOMPARE(m_store->getFolderByLocalPath(local("/a")).parentId(), root.id());
    // With the sync root as base path, 0 stays.
    FolderEntry b = folderRow("/b");
    b.setParentId(0);
    QVERIFY(m_store->insertFolder(b));
    QCOMPARE(m_store->getFolderByRemotePath(remote("/b")).parentId(), qint64(0));

    // The same local path again updates the stored row (found by SQLite's
    // constraint code) and takes its id.
    FolderEntry again = folderRow("/a");
    again.setParentId(root.id());
    again.setState(FolderEntry::Updated);
    QVERIFY(m_store->insertFolder(again));
    // Here folders differ from files: inserting a known path keeps the row and its id, so files
    // and subfolders that refer to it stay attached.
    QCOMPARE(again.id(), a.id());
    QCOMPARE(m_store->getFolderByLocalPath(local("/a")).state(), int(FolderEntry::Updated));
    QCOMPARE(m_store->getFolders().size(), 3);

    YSyncFile inA = fileRow("/a/f.txt", a.id());
    QVERIFY(m_store->insertFile(inA));
    QCOMPARE(m_store->getFoldersByParent(root).keys(), QList<QString>({local("/a")}));
    QVERIFY(m_store->deleteFolderFiles(a));
    QVERIFY(m_store->getFilesHash(a.id()).isEmpty());
    // A second call finds no files left and still succeeds, whereas deleting a folder that is gone
    // is a failure, as shown below.
    QVERIFY(m_store->deleteFolderFiles(a));

    CapturedLog log;
    QVERIFY(m_store->deleteFolder(a));
    QVERIFY(!m_store->deleteFolder(a));
    QVERIFY(log.contains("Could not delete folder that did not exist"));
    QVERIFY(!m_store->updateFolder(a));
    FolderEntry unknown = folderRow("/unknown");
    QVERIFY(!m_store->updateFolderUncertain(unknown));
}

// Moves a chain of folders with a file in each by one call, and places two traps beside it: a
// stale row that occupies a target path and a sibling whose name merely begins alike.
void TestSyncDatabase::subtreeRename()
{
    m_store = openStore();
    QVERIFY(m_store);
    FolderEntry root = folderRow(QString());
    QVERIFY(m_store->insertFolder(root));
    qint64 parent = root.id();
    QHash<QString, qint64> ids;
    // The paths run from the top down, so parent holds the id of the folder above when the next
    // one is inserted.
    for (const QString path : {"/a", "/a/b", "/a/b/c"}) {
        FolderEntry folder = folderRow(path);
        folder.setParentId(parent);
        folder.setState(FolderEntry::Updated);
        QVERIFY(m_store->insertFolder(folder));
        parent = folder.id();
        ids[path] = folder.id();
        YSyncFile file = fileRow(path + "/f.txt", folder.id());
        QVERIFY(m_store->insertFile(file));
    }
    // A stale row already holds the remote path that /a/b will move to.
    FolderEntry stale(QFileInfo(local("/stale")), m_data, remote("/x/b"));
    QVERIFY(m_store->insertFolder(stale));
    // A sibling with a name that starts like the folder stays where it is.
    FolderEntry sibling = folderRow("/ab");
    QVERIFY(m_store->insertFolder(sibling));

    QSignalSpy invalidated(m_store.get(), &YSyncDatabase::invalidatedCache);
    QVERIFY(m_store->startRename(local("/a"), local("/x"), remote("/a"), remote("/x")));
    QCOMPARE(invalidated.size(), 1);
    // The signal carries the id of the stale row, so whoever caches folders can drop the one that
    // was removed to make room.
    QCOMPARE(invalidated.at(0).at(0).toLongLong(), stale.id());
    QVERIFY(!m_store->getFolderByLocalPath(local("/stale")).isValid());

    for (const QString path : {"/a", "/a/b", "/a/b/c"}) {
        // Cuts off the two characters of /a: /a/b/c becomes /x/b/c, and /a itself becomes /x.
        const QString moved = "/x" + path.mid(2);
        const FolderEntry folder = m_store->getFolderByLocalPath(local(moved));
        QVERIFY2(folder.isValid(), qPrintable(moved));
        // The ids survive the move, so parent links and the folder ids of files need no change.
        // The state drops from Updated to NotUpdated.
        QCOMPARE(folder.id(), ids[path]);
        QCOMPARE(folder.remotePath(), remote(moved));
        QCOMPARE(folder.state(), int(FolderEntry::NotUpdated));
        QVERIFY(!m_store->getFolderByLocalPath(local(path)).isValid());
        const YSyncFile file = m_store->getFileByLocalPath(local(moved + "/f.txt"));
        QVERIFY(file.isValid());
        QCOMPARE(file.remotePath(), remote(moved + "/f.txt"));
        QCOMPARE(file.folderId(), ids[path]);
    }
    QCOMPARE(m_store->getFolderByLocalPath(local("/x/b")).parentId(), ids["/a"]);
    QVERIFY(m_store->getFolderByLocalPath(local("/ab")).isValid());

    CapturedLog log;
    // The rows have moved to /x, so the old path leads to no folder and there is nothing to
    // rename.
    QVERIFY(!m_store->startRename(local("/a"), local("/y"), remote("/a"), remote("/y")));
    QVERIFY(log.contains("No old folder for startRename"));

    // Parent links in a circle (a damaged file) end the walk instead of looping.
    QSqlQuery(QSqlDatabase::database(m_store->connectionName()))
        .exec(QString("UPDATE ywt_folders SET ywc_parent = %1 WHERE ywc_id = %2").arg(ids["/a/b/c"]).arg(ids["/a"]));
    // Renaming reports failure because of the circle, yet each folder met on the way has its new
    // path, as the next line checks for the deepest one.
    QVERIFY(!m_store->startRename(local("/x"), local("/z"), remote("/x"), remote("/z")));
    QVERIFY(m_store->getFolderByLocalPath(local("/z/b/c")).isValid());
}

void TestSyncDatabase::shares()
{
    m_store = openStore();
    QVERIFY(m_store);
    const YSync::SharedFolder team("S1", local("/Team"), remote("/Team"), "alice", {"bob", "carol"});
    const YSync::SharedFolder lonely("S2", local("/Lonely"), remote("/Lonely"), "alice", {});
    QVERIFY(m_store->insertShare(team));
    QVERIFY(m_store->insertShare(lonely));
    SharedFolderSet stored = m_store->getShares();
    QCOMPARE(stored.size(), 2);
    for (const YSync::SharedFolder &s : stored) {
        // The stored set is not relied on to keep an order, so each share finds its original by
        // id.
        const YSync::SharedFolder &original = s.shareId() == "S1" ? team : lonely;
        QVERIFY(!(s != original));
        QCOMPARE(s.owner(), QString("alice"));
        QVERIFY(s.isValid());
    }

    // The same share id under another case of its remote path: the stored
    // row takes the new paths, owner and members.
    CapturedLog log;
    const YSync::SharedFolder renamed("S1", local("/TEAM"), remote("/TEAM"), "dave", {"erin"});
    QVERIFY(m_store->insertShare(renamed));
    QVERIFY(log.contains("Updated share due to case-mismatch in path"));
    stored = m_store->getShares();
    // The set finds the share under its new paths. Members and owner are checked on the stored
    // element, so a match on identity alone is not taken as proof of them.
    QVERIFY(stored.contains(renamed));
    QCOMPARE(stored.find(renamed)->members(), QStringList({"erin"}));
    QCOMPARE(stored.find(renamed)->owner(), QString("dave"));

    // Exactly the same remote path again is a plain failure.
    QVERIFY(!m_store->insertShare(renamed));
    QVERIFY(log.contains("Error inserting share"));

    const YSync::SharedFolder unknown("S9", local("/no"), remote("/no"), "", {});
    // An update of an unknown id touches 0 rows and is reported as failure, not turned into an
    // insert.
    QVERIFY(!m_store->updateShare(unknown));
    QVERIFY(log.contains("Not 1 row affected for updateShare but '0'"));
}

// The share is looked for by id, then by local path, then by remote path, and each miss logs one
// warning. With S9, /none and /Team the first two miss and the third hits: 2 warnings and a
// deletion.
void TestSyncDatabase::shareDelete_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("localPath");
    QTest::addColumn<QString>("remotePath");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<int>("warnings");
    QTest::newRow("by id") << "S1" << "/none" << "/none" << true << 0;
    QTest::newRow("by local path") << "S9" << "/Team" << "/none" << true << 1;
    QTest::newRow("by remote path") << "S9" << "/none" << "/Team" << true << 2;
    QTest::newRow("by none") << "S9" << "/none" << "/none" << false << 3;
}

void TestSyncDatabase::shareDelete()
{
    QFETCH(QString, id);
    QFETCH(QString, localPath);
    QFETCH(QString, remotePath);
    QFETCH(bool, deleted);
    QFETCH(int, warnings);
    m_store = openStore();
    QVERIFY(m_store);
    QVERIFY(m_store->insertShare(YSync::SharedFolder("S1", local("/Team"), remote("/Team"), "alice", {})));
    CapturedLog log;
    QCOMPARE(m_store->deleteShare(YSync::SharedFolder(id, local(localPath), remote(remotePath), "", {})), deleted);
    QCOMPARE(log.count("no share deleted by"), warnings);
    // The table is empty exactly when the call reported a deletion, so a false result must have
    // left the share alone.
    QCOMPARE(m_store->getShares().isEmpty(), deleted);
}

void TestSyncDatabase::blocks()
{
    m_store = openStore();
    QVERIFY(m_store);
    YSync::Block upload(YSync::Block::BlockedUploadFile, local("/a.txt"));
    // This block carries a file record, which comes back empty when the list is read further down.
    YSync::Block download(YSync::Block::BlockedDownload, remote("/b.txt"),
                          std::make_shared<SyncManagerMessage::SyncFile>());
    QVERIFY(m_store->insertBlock(upload));
    QVERIFY(m_store->insertBlock(download));
    QVERIFY(upload.id() > 0 && download.id() > upload.id());

    // One block per type and path, refused without a log line.
    CapturedLog log;
    YSync::Block twin(YSync::Block::BlockedUploadFile, local("/a.txt"));
    QVERIFY(!m_store->insertBlock(twin));
    // A refused block keeps the id of one that was not stored, so a caller can tell it has no row.
    QCOMPARE(twin.id(), qint64(-1));
    QVERIFY(!log.contains("YSDB"));
    // The path is the same but the type differs, so this is no duplicate and is accepted.
    YSync::Block otherType(YSync::Block::BlockedUploadCapacity, local("/a.txt"));
    QVERIFY(m_store->insertBlock(otherType));

    upload.setAttempts(3);
    upload.setLastAttempt(1700000000);
    // updateBlock() finds the row by id, which is why the path itself can be changed.
    upload.setPath(local("/moved.txt"));
    QVERIFY(m_store->updateBlock(upload));
    QVERIFY(m_store->removeBlock(otherType));
    QVERIFY(!m_store->removeBlock(otherType));
    QVERIFY(log.contains("No block removed"));
    QVERIFY(!m_store->updateBlock(otherType));
    QVERIFY(log.contains("No block updated"));

    // Written past the store to get a type name in a spelling it does not know, with the attempts
    // left NULL.
    QSqlQuery(QSqlDatabase::database(m_store->connectionName()))
        .exec("INSERT INTO ywt_blockingevents (ywc_type, ywc_path) VALUES ('blockeddownload', '/r/x')");

    // Appended after what the list holds already.
    QList<YSync::Block> list{YSync::Block(YSync::Block::BlockWriteLock, "/held")};
    QVERIFY(m_store->getBlocks(&list));
    // One block held already, plus upload, download and the row written by hand; otherType was
    // removed before. The stored ones follow in the order of their ids.
    QCOMPARE(list.size(), 4);
    QCOMPARE(list.at(0).path(), QString("/held"));
    QCOMPARE(list.at(1).id(), upload.id());
    QCOMPARE(list.at(1).type(), int(YSync::Block::BlockedUploadFile));
    QCOMPARE(list.at(1).path(), local("/moved.txt"));
    QCOMPARE(list.at(1).attempts(), 3);
    QCOMPARE(list.at(1).lastAttempt(), qint64(1700000000));
    QCOMPARE(list.at(2).type(), int(YSync::Block::BlockedDownload));
    QVERIFY(!list.at(2).file()); // the file record is not stored
    QCOMPARE(list.at(3).type(), 0); // an unknown type name
    // The NULL in the attempts column reads as 0.
    QCOMPARE(list.at(3).attempts(), 0);
}

QTEST_GUILESS_MAIN(TestSyncDatabase)
#include "tst_syncdatabase.moc"
