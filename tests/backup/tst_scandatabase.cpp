/*
 * Runs the scan store against a real SQLite file in a temporary directory and checks what ends up
 * in its tables. A test usually gets an empty store from open(), fills it through the folder() and
 * file() helpers, which add a row by the store's own calls and then force its state by plain SQL,
 * makes the call under test, and reads the outcome back through the store or by a direct query.
 * Tests about damaged files, missing indexes or the schema work on the file through a second,
 * separately named connection. The store, its path and the stop flag are shared members that are
 * set up afresh around each test.
 */
#include "scandatabase.h"

#include "capturedlog.h"
#include "filefixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using Scan::Database;

namespace {

// Runs one statement on a connection of its own (fixtures and checks that
// must not go through the store under test).
bool rawExec(const QString &file, const QStringList &statements)
{
    bool ok = true;
    {
        // The inner block ends the life of the handle and its queries before removeDatabase() is
        // called. Qt warns about a connection still in use if they outlive it, and both helpers
        // here reuse the name "raw".
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(file);
        ok = db.open();
        for (const QString &sql : statements) {
            QSqlQuery q(db);
            // Once the open or a statement has failed, the rest are skipped, so a true result
            // means that the whole list ran in order.
            ok = ok && q.exec(sql);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return ok;
}

// Lists tables and indexes together, sorted by name. The filter drops SQLite's internal objects,
// such as the automatic indexes behind unique columns, which would otherwise upset the comparison
// with FullSchema. A file that cannot be opened gives an empty list.
QStringList schemaObjects(const QString &file)
{
    QStringList names;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
            while (q.next())
                names << q.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return names;
}

// Has to stay in the order that ORDER BY name gives, because the lists are compared element by
// element. An underscore sorts before a small letter, so folder_path_index comes before folders. A
// table or index added to the schema needs its entry here, in its sorted place.
const QStringList FullSchema{QStringLiteral("files"), QStringLiteral("files_parent_index"), QStringLiteral("folder_parent_index"),
                             QStringLiteral("folder_path_index"), QStringLiteral("folders"),
                             QStringLiteral("held_deletions"), QStringLiteral("mountpoint_status"),
                             QStringLiteral("volumes")};

} // namespace

// QtTest calls init() and cleanup() around each test function, and around each row of a
// data-driven one, while the object and its temporary directory live for the whole run. Members
// are destroyed in reverse order, so the store goes before the directory that holds its file.
class TestScanDatabase : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<Database> m_db;
    // Read by the callback given to the store each time the store asks, so a test can set it while
    // the store is open.
    bool m_stop = false;

    // An open store on a fresh file.
    Database &open()
    {
        // The old store has to be gone before its file is deleted. Without this line it would live
        // on until the assignment below, after the new store had been constructed on the same
        // path.
        m_db.reset();
        QFile::remove(m_path);
        m_db = std::make_unique<Database>(m_path, [this] { return m_stop; });
        // QVERIFY leaves the enclosing function with a bare return, which does not compile in one
        // that returns a reference. Aborting the run also spares the tests from working on a store
        // that never opened.
        if (!m_db->initialize())
            qFatal("store did not open");
        return *m_db;
    }

    // Returns the new row's id. With the default state of -1 the row keeps the state addFolder()
    // gave it, which is Added; a state from 0 up is written over it afterwards. A parent of -1 is
    // used for a top folder.
    int folder(const QString &path, int parent, int mountpoint = 1, int state = -1)
    {
        Database::FoldersTableRecord r;
        r.path = path;
        r.parent = parent;
        r.mountpoint = mountpoint;
        const int id = m_db->addFolder(r);
        if (state >= 0)
            setState("folders", id, state);
        return id;
    }

    // The state has no default here, since addFile() picks one itself and the tests need rows in
    // the others too. Times and checksum stay as a fresh record has them, so a test that depends
    // on them must set them itself.
    int file(const QString &path, int parent, qint64 size, int state, int mountpoint = 1)
    {
        Database::FilesTableRecord r;
        r.path = path;
        r.parent = parent;
        r.size = size;
        r.mountpoint = mountpoint;
        const int id = m_db->addFile(r);
        setState("files", id, state);
        return id;
    }

    // The table name is pasted into the text because SQL placeholders can stand for values but not
    // for identifiers. A failing QVERIFY leaves just this helper: the test is marked as failed,
    // but its caller carries on.
    void setState(const char *table, int id, int state)
    {
        QSqlQuery q(m_db->database());
        q.prepare(QStringLiteral("UPDATE %1 SET state=:s WHERE id=:id").arg(QLatin1String(table)));
        q.bindValue(QStringLiteral(":s"), state);
        q.bindValue(QStringLiteral(":id"), id);
        QVERIFY(q.exec());
    }

    // A missing row or a failed query gives -100, so that neither can be taken for a state that a
    // test expects.
    int state(const char *table, int id)
    {
        QSqlQuery q(m_db->database());
        q.prepare(QStringLiteral("SELECT state FROM %1 WHERE id=:id").arg(QLatin1String(table)));
        q.bindValue(QStringLiteral(":id"), id);
        return q.exec() && q.next() ? q.value(0).toInt() : -100;
    }

    // Reads the first column of the first row, meant for count queries. A failure gives -1, which
    // differs from a true count of 0.
    int rows(const QString &sql)
    {
        QSqlQuery q(m_db->database());
        return q.exec(sql) && q.next() ? q.value(0).toInt() : -1;
    }

private slots:
    // The "db" directory is left uncreated on purpose of the path alone: initialize() has to make
    // it, and the tests that write the file themselves must create it first.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.path() + QStringLiteral("/db/sm.db");
        m_stop = false;
    }

    void cleanup()
    {
        // Closing the store comes first, as some platforms refuse to delete a file that is still
        // open. The directory itself is then made again, because QTemporaryDir creates it just
        // once, in its constructor.
        m_db.reset();
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
    }

    void missingFileIsCreatedWithSchema()
    {
        Database db(m_path, [] { return false; });
        QVERIFY(db.initialize());
        QVERIFY(db.isOpen());
        QCOMPARE(schemaObjects(m_path), FullSchema);
        QVERIFY(!QFile::exists(m_path + QStringLiteral(".old")));
        QVERIFY(db.initialize()); // already open
    }

    void damagedOrForeignFileIsKeptAndRebuilt_data()
    {
        // A row uses one of the two columns: if the statement list is not empty the bytes are
        // ignored.
        QTest::addColumn<QStringList>("statements"); // run on the file before it is opened
        QTest::addColumn<QByteArray>("bytes");        // or these bytes as the file

        QTest::newRow("extra user table") << QStringList{
            QStringLiteral("CREATE TABLE folders (id integer)"), QStringLiteral("CREATE TABLE files (id integer)"),
            QStringLiteral("CREATE TABLE mountpoint_status (id integer)"), QStringLiteral("CREATE TABLE other (x)")}
                                          << QByteArray();
        QTest::newRow("table missing") << QStringList{QStringLiteral("CREATE TABLE folders (id integer)"),
                                                      QStringLiteral("CREATE TABLE files (id integer)")}
                                       << QByteArray();
        // These table names all occur in the store's own schema, so finding them is not enough to
        // accept the file.
        QTest::newRow("right tables, other columns") << QStringList{
            QStringLiteral("CREATE TABLE folders (id integer primary key, name text)"),
            QStringLiteral("CREATE TABLE files (id integer primary key, name text)"),
            QStringLiteral("CREATE TABLE mountpoint_status (id integer primary key, mountpoint integer, date integer, "
                           "files integer, folders integer, other integer, bytes integer)")}
                                                     << QByteArray();
        // Setting the version makes SQLite write its header page. The result is a valid database
        // without tables, which is a different case from a file of no bytes.
        QTest::newRow("empty database") << QStringList{QStringLiteral("PRAGMA user_version = 3")} << QByteArray();
        // The text is 46 bytes long, so 200 copies make 9200 bytes. That is well beyond the
        // 100-byte SQLite header, which means that the content and not the length gives the file
        // away.
        QTest::newRow("not a database") << QStringList() << QByteArray("this is not a database file at all, just text\n").repeated(200);
        // The explicit length keeps the closing zero byte, at which a plain C string would end.
        // The file is then just the 16-byte signature, with the remaining 84 bytes of the header
        // absent.
        QTest::newRow("truncated header") << QStringList() << QByteArray("SQLite format 3\0", 16);
    }

    void damagedOrForeignFileIsKeptAndRebuilt()
    {
        QFETCH(QStringList, statements);
        QFETCH(QByteArray, bytes);
        // SQLite creates a missing file but not a missing directory, and the store has not run yet
        // to make it.
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        if (!statements.isEmpty())
            QVERIFY(rawExec(m_path, statements));
        else
            QVERIFY(testsupport::writeFile(m_path, bytes));
        // Taken after rawExec() has closed its connection, so it is the finished file. The .old
        // copy must match it byte for byte, which rules out any write to the damaged file before
        // it is put aside.
        const QByteArray before = testsupport::readFile(m_path);
        // A journal of the old file must not reach the new one.
        QVERIFY(testsupport::writeFile(m_path + QStringLiteral("-journal"), QByteArray(512, 'j')));

        Database db(m_path, [] { return false; });
        QVERIFY(db.initialize());
        QCOMPARE(testsupport::readFile(m_path + QStringLiteral(".old")), before);
        // Passes when the journal is gone and also when the new database has written one of its
        // own. Just the planted content must not survive.
        QVERIFY(testsupport::readFile(m_path + QStringLiteral("-journal")) != QByteArray(512, 'j'));
        QCOMPARE(schemaObjects(m_path), FullSchema);

        // An insert shows that the rebuilt tables have usable columns, which the comparison of
        // names alone cannot.
        Database::FilesTableRecord r;
        r.path = QStringLiteral("/x/a");
        QVERIFY(db.addFile(r) > 0);
    }

    void goodFileKeepsItsRowsAndGetsMissingIndexes()
    {
        open();
        const int id = folder(QStringLiteral("/x"), -1);
        // The store is closed before the second connection alters the schema. The folder found
        // later under its old id proves that the file was repaired in place, since a rebuilt one
        // would have no rows.
        m_db.reset();
        QVERIFY(rawExec(m_path, {QStringLiteral("DROP INDEX folder_path_index")}));

        Database again(m_path, [] { return false; });
        QVERIFY(again.initialize());
        QCOMPARE(again.folderIdByPath(QStringLiteral("/x")), id);
        QCOMPARE(schemaObjects(m_path), FullSchema);
        QVERIFY(!QFile::exists(m_path + QStringLiteral(".old")));
    }

    void closedStoreRefusesQuietly()
    {
        Database &db = open();
        db.close();
        CapturedLog log;
        // This query belongs to no connection. The closed store must turn it down before running
        // it, which is why the log line of a failing statement may not appear. The calls after it
        // each report failure in their own way: -1, an empty list, a row with id -1, or an error
        // code.
        QSqlQuery q;
        QVERIFY(!db.exec(q));
        QVERIFY(!log.contains(QStringLiteral("Error running query")));
        Database::FilesTableRecord r;
        r.path = QStringLiteral("/x/a");
        QCOMPARE(db.addFile(r), -1);
        QVERIFY(db.selectFiles(-1, true).isEmpty());
        QCOMPARE(db.fileByPath(QStringLiteral("/x/a")).id, -1);
        QVERIFY(log.contains(QStringLiteral("Error getting file for path")));
        QCOMPARE(db.resetFile(QStringLiteral("/x/a")).code(), int(Error::DatabaseError));
        QVERIFY(!db.database().isValid());
    }

    void failingStatementIsRetriedOnce()
    {
        Database &db = open();
        CapturedLog log;
        QSqlQuery q(db.database());
        q.prepare(QStringLiteral("INSERT INTO files(path) VALUES(:p)"));
        q.bindValue(QStringLiteral(":p"), QStringLiteral("/dup"));
        // The first run stores the path and the second breaks its uniqueness; the bound value
        // stays in place between the two. The successful run logs nothing, so the two log lines
        // are the failed attempt and its single retry. The logged text shows the value in place of
        // the placeholder.
        QVERIFY(db.exec(q));
        QVERIFY(!db.exec(q));
        QCOMPARE(log.count(QStringLiteral("Error running query : INSERT INTO files(path) VALUES(/dup)")), 2);
    }

    // Several files to a statement: every id names its own row, whatever
    // the count, and a path that is there already keeps its row while the
    // others of its statement are still added.
    void addFilesGivesEachRowItsId_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("existing"); // index of a path added before, -1: none
        QTest::newRow("one") << 1 << -1;
        // One full batch and a rest of 37 rows, so the ids have to stay matched to their records
        // across the seam between two statements.
        QTest::newRow("a full statement and odd rest") << Database::MaxRowsPerInsert + 37 << -1;
        QTest::newRow("a path there already") << 100 << 70;
    }

    void addFilesGivesEachRowItsId()
    {
        QFETCH(int, count);
        QFETCH(int, existing);
        Database &db = open();
        file(QStringLiteral("/m/other.txt"), 1, 1, Database::Persisted); // ids do not start at 1
        QVector<Database::FilesTableRecord> records;
        // Each value is derived from the index so that rows given each other's ids are noticed:
        // record 3 has size 1003, modified 5003 and created 4003.
        for (int i = 0; i < count; ++i) {
            Database::FilesTableRecord r;
            r.path = QStringLiteral("/m/f%1.txt").arg(i);
            r.parent = 2;
            r.size = 1000 + i;
            r.modified = uint(5000 + i);
            r.created = uint(4000 + i);
            r.mountpoint = 1;
            records.append(r);
        }
        // In the third case the path of record 70, /m/f70.txt, is stored beforehand with size 7.
        // addFiles() must then return that row's id at index 70 and not a new one.
        int existingId = -1;
        if (existing >= 0)
            existingId = file(records[existing].path, 2, 7, Database::Persisted);
        const QVector<int> ids = db.addFiles(records);
        QCOMPARE(ids.size(), count);
        for (int i = 0; i < count; ++i) {
            const auto row = db.fileById(ids[i]);
            QCOMPARE(row->path, records[i].path);
            // The remaining checks are skipped for the path that was there before: such a row is
            // marked Updated and does not take over the record's size and times.
            if (i == existing) {
                QCOMPARE(ids[i], existingId);
                QCOMPARE(row->state, int(Database::Updated));
                continue;
            }
            QCOMPARE(row->size, records[i].size);
            QCOMPARE(row->modified, records[i].modified);
            QCOMPARE(row->created, records[i].created);
            QCOMPARE(row->state, int(Database::Added));
        }
        // The extra row is other.txt. A path that was there already is not counted twice, so 100
        // records with one known path still leave 101 rows.
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM files")), count + 1);
    }

    // Rows added several to a statement are stored byte for byte as the
    // same rows added one at a time: paths beyond ASCII (surrogate pairs,
    // a lone surrogate, both normalisation forms) and times past 2038.
    void addFilesStoresRowsAsAddFileDoes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<uint>("modified");
        QTest::newRow("plain") << QStringLiteral("/m/plain.txt") << 1700000000u;
        // This accent is one code point, and in the next case it is a letter followed by a
        // combining mark. The two look alike but are different names to many file systems, so
        // neither may be turned into the other.
        QTest::newRow("composed accent") << QStringLiteral("/m/caf\u00e9.txt") << 1700000000u;
        QTest::newRow("decomposed accent") << QStringLiteral("/m/cafe\u0301.txt") << 1700000000u;
        QTest::newRow("surrogate pair") << QString::fromUtf8("/m/\xf0\x9f\x98\x80 smile.txt") << 1700000000u;
        // Half a surrogate pair has no valid UTF-8 form, so the outcome depends on how the text is
        // converted. The test does not fix the bytes; it asks that both ways of adding give the
        // same ones.
        QTest::newRow("lone surrogate") << QStringLiteral("/m/a") + QChar(0xd800) + QStringLiteral("b.txt") << 1700000000u;
        // This is 4294967280, above the signed 32-bit limit of 2147483647. Passed on as a signed
        // int it would be stored as a negative time.
        QTest::newRow("time past 2038") << QStringLiteral("/m/late.txt") << 0xfffffff0u;
    }

    void addFilesStoresRowsAsAddFileDoes()
    {
        QFETCH(QString, path);
        QFETCH(uint, modified);
        QVector<Database::FilesTableRecord> records;
        // The second, fixed record makes addFiles() handle more than one row, as a single one
        // would not exercise the shared statement.
        for (const QString &p : {path, QStringLiteral("/m/other.txt")}) {
            Database::FilesTableRecord r;
            r.path = p;
            r.parent = 4;
            // Larger than 32 bits can hold, so a size narrowed on either path would show.
            r.size = 5000000000LL;
            r.modified = modified;
            r.created = modified - 10;
            r.mountpoint = 3;
            records.append(r);
        }
        // hex() and typeof() show the stored bytes and storage class, which a value read through
        // Qt would hide, and quote() tells NULL from an empty text. The ten columns match the loop
        // bound in dump below.
        const QString stored = QStringLiteral(
            "SELECT hex(path), typeof(path), parent, size, modified, typeof(modified), created, state, mountpoint, "
            "quote(checksum) FROM files ORDER BY id");
        // Looks up m_db when it is called, so the same lambda reads the first store and then the
        // one that replaces it.
        auto dump = [this, &stored] {
            QStringList out;
            QSqlQuery q(m_db->database());
            if (!q.exec(stored))
                return QStringList{QStringLiteral("failed")};
            while (q.next()) {
                QStringList fields;
                for (int i = 0; i < 10; ++i)
                    fields << q.value(i).toString();
                out << fields.join(QLatin1Char('|'));
            }
            return out;
        };

        open();
        for (const auto &r : records)
            QVERIFY(m_db->addFile(r) > 0);
        const QStringList one = dump();

        // Starts over on an empty file, so that the second batch does not meet the first one's
        // paths as duplicates.
        open();
        const QVector<int> ids = m_db->addFiles(records);
        QCOMPARE(ids.size(), 2);
        // In an empty table the rows of one statement get consecutive ids, in the order of the
        // records.
        QVERIFY(ids[0] > 0 && ids[1] == ids[0] + 1);
        QCOMPARE(dump(), one);
    }

    // A folder's file rows and a folder's row by its path are read through
    // SQLite itself: they come out as the rows read through Qt, whatever
    // type a value was stored with.
    void directReadsMatchQtReads_data()
    {
        QTest::addColumn<QString>("path");
        // Pasted into the UPDATE as they stand, like the modified values, so that a case can
        // choose the storage type as well as the value. SQLite does not hold a column to one type.
        QTest::addColumn<QString>("checksum"); // an SQL literal
        QTest::addColumn<QString>("modified");
        QTest::newRow("plain") << QStringLiteral("/m/plain.txt") << QStringLiteral("'0a1b'") << QStringLiteral("100");
        // The last byte, ff, cannot occur in valid UTF-8, so reading this blob as text shows
        // whether both readers treat undecodable bytes alike.
        QTest::newRow("blob checksum") << QStringLiteral("/m/b.txt") << QStringLiteral("X'30613162ff'") << QStringLiteral("100");
        QTest::newRow("null checksum") << QStringLiteral("/m/n.txt") << QStringLiteral("NULL") << QStringLiteral("100");
        QTest::newRow("number checksum") << QStringLiteral("/m/i.txt") << QStringLiteral("42") << QStringLiteral("100");
        QTest::newRow("time as text") << QStringLiteral("/m/t.txt") << QStringLiteral("''") << QStringLiteral("'77'");
        // A fraction has to become a whole number on reading, and both readers must cut or round
        // it in the same way.
        QTest::newRow("time as real") << QStringLiteral("/m/r.txt") << QStringLiteral("''") << QStringLiteral("3.6");
        QTest::newRow("time past 2038") << QStringLiteral("/m/l.txt") << QStringLiteral("''") << QStringLiteral("4294967280");
        QTest::newRow("accent and lone surrogate")
            << QStringLiteral("/m/caf\u00e9") + QChar(0xd800) << QStringLiteral("''") << QStringLiteral("100");
    }

    void directReadsMatchQtReads()
    {
        QFETCH(QString, path);
        QFETCH(QString, checksum);
        QFETCH(QString, modified);
        Database &db = open();
        const int root = folder(QStringLiteral("/m"), -1);
        const int id = file(path, root, 5, Database::Persisted);
        QSqlQuery q(db.database());
        // The two-argument arg() fills %1 and %2 in one pass, so nothing inside the first value
        // can be taken for a placeholder of the second. The id then fills %3.
        QVERIFY(q.exec(QStringLiteral("UPDATE files SET checksum = %1, modified = %2 WHERE id = %3")
                           .arg(checksum, modified)
                           .arg(id)));
        // The folder row gets the same checksum value, because folderByPath() is compared with
        // folderById() further down.
        QVERIFY(q.exec(QStringLiteral("UPDATE folders SET checksum = %1 WHERE id = %2").arg(checksum).arg(root)));

        const auto byQt = db.fileById(id);
        const auto direct = db.selectFiles(root, false);
        QCOMPARE(direct.size(), 1);
        const auto &row = direct.first();
        QCOMPARE(row->id, byQt->id);
        QCOMPARE(row->path, byQt->path);
        // Null is compared separately here and for the checksums, since Qt treats a null and an
        // empty string as equal and QCOMPARE on the values would not see the difference.
        QCOMPARE(row->path.isNull(), byQt->path.isNull());
        QCOMPARE(row->parent, byQt->parent);
        QCOMPARE(row->size, byQt->size);
        QCOMPARE(row->modified, byQt->modified);
        QCOMPARE(row->created, byQt->created);
        QCOMPARE(row->checksum, byQt->checksum);
        QCOMPARE(row->checksum.isNull(), byQt->checksum.isNull());
        QCOMPARE(row->state, byQt->state);
        QCOMPARE(row->mountpoint, byQt->mountpoint);

        const auto folderByQt = db.folderById(root);
        const auto folderDirect = db.folderByPath(QStringLiteral("/m"));
        QCOMPARE(folderDirect->id, folderByQt->id);
        QCOMPARE(folderDirect->state, folderByQt->state);
        QCOMPARE(folderDirect->parent, folderByQt->parent);
        QCOMPARE(folderDirect->mountpoint, folderByQt->mountpoint);
        QCOMPARE(folderDirect->checksum, folderByQt->checksum);
        QCOMPARE(folderDirect->checksum.isNull(), folderByQt->checksum.isNull());
    }

    void duplicateFileBecomesUpdatedRow()
    {
        Database &db = open();
        Database::FilesTableRecord r;
        r.path = QStringLiteral("/m/a.txt");
        r.parent = 3;
        r.size = 10;
        r.modified = 100;
        r.created = 50;
        r.mountpoint = 1;
        const int id = db.addFile(r);
        QVERIFY(id > 0);
        // Gives the row a checksum and the Persisted state, so that the second addFile() has
        // something to clear.
        db.setFileState(id, QStringLiteral("abc"), false);

        r.size = 99;
        QCOMPARE(db.addFile(r), id);
        const auto row = db.fileById(id);
        // The new size of 99 is not taken over. Size, times and checksum are cleared and the row
        // is marked Updated, while its id and parent stay.
        QCOMPARE(row->size, qint64(0));
        QCOMPARE(row->modified, 0u);
        QCOMPARE(row->created, 0u);
        QCOMPARE(row->checksum, QString());
        QCOMPARE(row->state, int(Database::Updated));
        QCOMPARE(row->parent, 3);
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM files")), 1);
    }

    void duplicateFolderIsRewritten()
    {
        Database &db = open();
        Database::FoldersTableRecord r;
        r.path = QStringLiteral("/m/d");
        r.parent = -1;
        r.mountpoint = 1;
        const int id = db.addFolder(r);
        db.setFolderState(id, false);

        r.parent = 7;
        r.mountpoint = 2;
        r.checksum = QByteArray("ff");
        // Unlike a file, a folder added again takes the new record's parent, mount point and
        // checksum, and goes back from Persisted to Added under its old id.
        QCOMPARE(db.addFolder(r), id);
        const auto row = db.folderById(id);
        QCOMPARE(row->state, int(Database::Added));
        QCOMPARE(row->parent, 7);
        QCOMPARE(row->mountpoint, 2);
        QCOMPARE(row->checksum, QByteArray("ff"));
        QCOMPARE(row->path, QStringLiteral("/m/d"));
    }

    void lookups()
    {
        Database &db = open();
        const int root = folder(QStringLiteral("/m"), -1);
        const int sub = folder(QStringLiteral("/m/s"), root, 1, Database::Removed);
        const int a = file(QStringLiteral("/m/a"), root, 5, Database::Persisted);
        const int b = file(QStringLiteral("/m/b"), root, 6, Database::Removed);
        file(QStringLiteral("/m/s/c"), sub, 7, Database::Added);

        QCOMPARE(db.folderIdByPath(QStringLiteral("/m/s")), sub);
        QCOMPARE(db.folderIdByPath(QStringLiteral("/nowhere")), -1);
        QCOMPARE(db.folderPathById(root), QStringLiteral("/m"));
        QCOMPARE(db.folderPathById(999), QString());
        QCOMPARE(db.folderByPath(QStringLiteral("/m"))->id, root);
        QCOMPARE(db.folderByPath(QStringLiteral("/none"))->id, -1);
        QCOMPARE(db.folderById(999)->id, -1);
        QCOMPARE(db.fileById(999)->id, -1);

        const Database::FileRow row = db.fileByPath(QStringLiteral("/m/a"));
        QCOMPARE(row.id, a);
        QCOMPARE(row.size, qint64(5));
        QCOMPARE(row.state, int(Database::Persisted));
        QCOMPARE(db.fileByPath(QStringLiteral("/m/a"), root).id, a);
        // With a parent given, both path and parent have to match; the file exists but lies in
        // another folder.
        QCOMPARE(db.fileByPath(QStringLiteral("/m/a"), sub).id, -1);

        // A parent of -1 means any folder, and the flag says whether Removed rows are included. Of
        // a, b and c the second call drops b. It keeps c although its folder is Removed, as just
        // the row's own state counts.
        QCOMPARE(db.selectFiles(-1, true).size(), 3);
        QCOMPARE(db.selectFiles(-1, false).size(), 2);
        for (const auto &f : db.selectFiles(-1, false))
            QVERIFY(f->state != Database::Removed);
        QCOMPARE(db.selectFiles(root, true).size(), 2);
        QCOMPARE(db.selectFiles(root, false).size(), 1);
        QCOMPARE(db.selectFiles(root, false).first()->id, a);
        // Here too -1 is no filter for top folders: /m/s, whose parent is the root, is counted as
        // well.
        QCOMPARE(db.selectFolders(-1, true).size(), 2);
        QCOMPARE(db.selectFolders(-1, false).size(), 1);
        QCOMPARE(db.selectFolders(root, true).size(), 1);
        QCOMPARE(db.selectFolders(root, false).size(), 0);
        Q_UNUSED(b);
    }

    void singleRowChanges_data()
    {
        // Picks the call to make. Both rows start as Added, so an expected Added means that the
        // call must leave that row alone.
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("fileState");
        QTest::addColumn<int>("folderState");

        QTest::newRow("file done") << "setFileState ok" << int(Database::Persisted) << int(Database::Added);
        QTest::newRow("file failed") << "setFileState failed" << int(Database::PersistedError) << int(Database::Added);
        QTest::newRow("folder done") << "setFolderState ok" << int(Database::Added) << int(Database::Persisted);
        QTest::newRow("folder failed") << "setFolderState failed" << int(Database::Added) << int(Database::PersistedError);
        QTest::newRow("file deleted") << "markFileDeleted" << int(Database::Removed) << int(Database::Added);
        QTest::newRow("upload cancelled") << "cancelFileUpload" << int(Database::CancelUpdate) << int(Database::Added);
        QTest::newRow("checksum stored") << "update_checksum" << int(Database::Added) << int(Database::Updated);
    }

    void singleRowChanges()
    {
        QFETCH(QString, change);
        QFETCH(int, fileState);
        QFETCH(int, folderState);
        Database &db = open();
        const int d = folder(QStringLiteral("/m"), -1);
        const int f = file(QStringLiteral("/m/a"), d, 4, Database::Added);
        if (change == QLatin1String("setFileState ok"))
            db.setFileState(f, QStringLiteral("sum"), false);
        else if (change == QLatin1String("setFileState failed"))
            db.setFileState(f, QStringLiteral("sum"), true);
        else if (change == QLatin1String("setFolderState ok"))
            db.setFolderState(d, false);
        else if (change == QLatin1String("setFolderState failed"))
            db.setFolderState(d, true);
        else if (change == QLatin1String("markFileDeleted"))
            db.markFileDeleted(f);
        else if (change == QLatin1String("cancelFileUpload")) {
            // The caller sets the state in the record before passing it on, and the stored row is
            // expected to end up with it.
            auto r = db.fileById(f);
            r->state = Database::CancelUpdate;
            db.cancelFileUpload(r);
        } else if (change == QLatin1String("update_checksum"))
            db.update_checksum(QByteArray::fromHex("00FF10"), d);
        QCOMPARE(state("files", f), fileState);
        QCOMPARE(state("folders", d), folderState);
        if (change.startsWith(QLatin1String("setFileState")))
            QCOMPARE(db.fileById(f)->checksum, QStringLiteral("sum"));
        // The checksum is kept as lower-case hex text: the bytes 00, FF and 10 become the six
        // characters 00ff10.
        if (change == QLatin1String("update_checksum"))
            QCOMPARE(db.folderById(d)->checksum, QByteArray("00ff10"));
    }

    void fileTimesAndRemoval()
    {
        Database &db = open();
        const int f = file(QStringLiteral("/m/a"), 1, 4, Database::Persisted);
        // The arguments after the id are size, created and modified, in that order. The row stays
        // Persisted, whereas updateFile() below marks it Updated.
        db.updateFileTimes(f, 40, 11, 22);
        auto r = db.fileById(f);
        QCOMPARE(r->size, qint64(40));
        QCOMPARE(r->created, 11u);
        QCOMPARE(r->modified, 22u);
        QCOMPARE(r->state, int(Database::Persisted));
        r->size = 41;
        r->checksum = QStringLiteral("c");
        db.updateFile(r);
        QCOMPARE(db.fileById(f)->state, int(Database::Updated));
        QCOMPARE(db.fileById(f)->size, qint64(41));
        db.removeFile(f);
        QCOMPARE(db.fileById(f)->id, -1);
    }

    void resetFile()
    {
        Database &db = open();
        const int d = folder(QStringLiteral("/m"), -1);
        db.update_checksum(QByteArray("x"), d);
        const int f = file(QStringLiteral("/m/a"), d, 4, Database::Persisted);
        db.setFileState(f, QStringLiteral("sum"), false);

        // An unknown path fails at the search for its folder, so nothing is changed. The folder
        // still has its checksum, 78, which is the hex form of the letter x.
        const Error missing = db.resetFile(QStringLiteral("/m/none"));
        QCOMPARE(missing.code(), int(Error::NotAvailiable));
        QCOMPARE(missing.text, QStringLiteral("Could not find parent of file to reset"));
        QCOMPARE(db.folderById(d)->checksum, QByteArray("78"));

        QCOMPARE(db.resetFile(QStringLiteral("/m/a")).code(), int(Error::NoError));
        const auto r = db.fileById(f);
        QCOMPARE(r->state, int(Database::PersistedError));
        QCOMPARE(r->size, qint64(0));
        QCOMPARE(r->checksum, QString());
        // Resetting a file also clears the checksum of the folder it lies in, though the folder's
        // row stays.
        QVERIFY(db.folderById(d)->checksum.isEmpty());
    }

    void setFolderTreeStateMarksTheTree()
    {
        Database &db = open();
        const int root = folder(QStringLiteral("/m"), -1);
        const int top = folder(QStringLiteral("/m/t"), root);
        const int added = file(QStringLiteral("/m/t/a"), top, 10, Database::Added);
        file(QStringLiteral("/m/t/p"), top, 5, Database::Persisted);
        const int sub = folder(QStringLiteral("/m/t/s"), top);
        const int updated = file(QStringLiteral("/m/t/s/u"), sub, 100, Database::Updated);
        file(QStringLiteral("/m/t/s/gone"), sub, 1000, Database::Removed); // already counted before
        // A folder removed before is not walked again: its files stay as they are.
        const int old = folder(QStringLiteral("/m/t/old"), top, 1, Database::Removed);
        const int oldFile = file(QStringLiteral("/m/t/old/f"), old, 7, Database::Persisted);
        const int outside = file(QStringLiteral("/m/other"), root, 3, Database::Added);

        const Database::FolderRemoval removal = db.setFolderTreeState(top);
        QCOMPARE(QSet<int>(removal.pendingFileIds.begin(), removal.pendingFileIds.end()), (QSet<int>{added, updated}));
        // Pending are the Added and the Updated file: 2 files with 10 + 100 = 110 bytes. The total
        // adds the Persisted one of 5 bytes, giving 3 files and 115 bytes. The file of 1000 bytes
        // was Removed already and is in neither sum.
        QCOMPARE(removal.pending, Count(2, 110));
        QCOMPARE(removal.total, Count(3, 115));
        // Counts Removed files by their stored number: a and p in the top folder, u and gone in
        // the one below it.
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM files WHERE state=2")), 4);
        QCOMPARE(state("folders", top), int(Database::Removed));
        QCOMPARE(state("folders", sub), int(Database::Removed));
        QCOMPARE(state("files", oldFile), int(Database::Persisted));
        QCOMPARE(state("files", outside), int(Database::Added));
    }

    void restoreSubtreeBringsTreeBack()
    {
        Database &db = open();
        const int top = folder(QStringLiteral("/m/t"), 1, 1, Database::Removed);
        const int a = file(QStringLiteral("/m/t/a"), top, 1, Database::Removed);
        const int sub = folder(QStringLiteral("/m/t/s"), top, 1, Database::CancelUpload);
        const int b = file(QStringLiteral("/m/t/s/b"), sub, 1, Database::PersistedError);
        const int deeper = folder(QStringLiteral("/m/t/s/d"), sub, 1, Database::PersistedError); // not descended
        const int c = file(QStringLiteral("/m/t/s/d/c"), deeper, 1, Database::Removed);
        // The walk goes on through the CancelUpload folder, whose failed file becomes Persisted.
        // The PersistedError folder is set to Persisted too, but its content is not visited, so c
        // stays Removed.
        db.restoreSubtree(top);
        QCOMPARE(state("folders", top), int(Database::Persisted));
        QCOMPARE(state("folders", sub), int(Database::Persisted));
        QCOMPARE(state("folders", deeper), int(Database::Persisted));
        QCOMPARE(state("files", a), int(Database::Persisted));
        QCOMPARE(state("files", b), int(Database::Persisted));
        QCOMPARE(state("files", c), int(Database::Removed));
    }

    void removeFolderTreeDeletesEveryLevel()
    {
        Database &db = open();
        const int root = folder(QStringLiteral("/m"), -1);
        const int top = folder(QStringLiteral("/m/t"), root);
        const int mid = folder(QStringLiteral("/m/t/a"), top);
        const int low = folder(QStringLiteral("/m/t/a/b"), mid);
        file(QStringLiteral("/m/t/f"), top, 1, Database::Persisted);
        file(QStringLiteral("/m/t/a/f"), mid, 1, Database::Persisted);
        file(QStringLiteral("/m/t/a/b/f"), low, 1, Database::Persisted);
        const int keep = file(QStringLiteral("/m/k"), root, 1, Database::Persisted);
        folder(QStringLiteral("/m/k2"), root);

        CapturedLog log;
        db.removeFolderTree(top);
        // What remains is the root and its other subfolder k2, along with the one file that lies
        // directly in the root.
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM folders")), 2);
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM files")), 1);
        QCOMPARE(db.fileById(keep)->id, keep);
        QVERIFY(!log.contains(QStringLiteral("journal preserved")));
    }

    // A damaged file whose parent links loop must not hang the walks.
    void walksEndOnParentLoops()
    {
        Database &db = open();
        const int a = folder(QStringLiteral("/m/a"), 100);
        const int b = folder(QStringLiteral("/m/a/b"), a);
        QSqlQuery q(db.database());
        // Makes b the parent of a while a is already the parent of b, so following the links never
        // reaches an end.
        QVERIFY(q.exec(QStringLiteral("UPDATE folders SET parent=%1 WHERE id=%2").arg(b).arg(a)));
        file(QStringLiteral("/m/a/f"), a, 1, Database::Added);

        db.restoreSubtree(a);
        const auto removal = db.setFolderTreeState(a);
        // The file is counted once, although its folder can be reached again through the loop.
        // removeFolderTree() comes last, because it deletes the rows that the other two walks
        // need.
        QCOMPARE(removal.total, Count(1, 1));
        db.removeFolderTree(a);
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM folders")), 0);
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM files")), 0);
    }

    // The order and values the scanner uses when it unloads a mount point.
    void revertFamilyTouchesOneMountpoint()
    {
        Database &db = open();
        const int d1 = folder(QStringLiteral("/m1"), -1, 1, Database::Updated);
        const int r1 = folder(QStringLiteral("/m1/r"), d1, 1, Database::Removed);
        const int d2 = folder(QStringLiteral("/m2"), -1, 2, Database::Updated);
        // Gives the folder a checksum, so that its clearing by transitionFolderStates() can be
        // seen.
        db.update_checksum(QByteArray("a"), d1);
        const int added1 = file(QStringLiteral("/m1/a"), d1, 1, Database::Added);
        const int removed1 = file(QStringLiteral("/m1/r"), d1, 1, Database::Removed);
        const int updated1 = file(QStringLiteral("/m1/u"), d1, 9, Database::Updated);
        const int added2 = file(QStringLiteral("/m2/a"), d2, 1, Database::Added, 2);
        const int updated2 = file(QStringLiteral("/m2/u"), d2, 9, Database::Updated, 2);

        db.deletePendingAdditions(Database::Added, 1);
        db.revertPendingFileRemovals(Database::Removed, Database::Persisted, 1);
        // Mind the argument order, which differs between these calls. The two removal reverts take
        // the old state and then the new one; this call and transitionFolderStates() take the new
        // state first, then the value to store, then the old state. The size of -1 replaces the 9
        // stored for the updated file.
        db.revertPendingUpdates(Database::Persisted, -1, Database::Updated, 1);
        db.revertPendingFolderRemovals(Database::Removed, Database::Persisted, 1);
        db.transitionFolderStates(Database::Persisted, QByteArray(), Database::Updated, 1);

        QCOMPARE(db.fileById(added1)->id, -1);
        QCOMPARE(state("files", removed1), int(Database::Persisted));
        QCOMPARE(state("files", updated1), int(Database::Persisted));
        QCOMPARE(db.fileById(updated1)->size, qint64(-1));
        QCOMPARE(state("folders", r1), int(Database::Persisted));
        QCOMPARE(state("folders", d1), int(Database::Persisted));
        QVERIFY(db.folderById(d1)->checksum.isEmpty());
        // The second mount point has rows in the same states, so a statement that forgot its mount
        // point condition would change them.
        QCOMPARE(state("files", added2), int(Database::Added));
        QCOMPARE(state("files", updated2), int(Database::Updated));
        QCOMPARE(db.fileById(updated2)->size, qint64(9));
        QCOMPARE(state("folders", d2), int(Database::Updated));

        db.deleteMountpointFiles(2);
        db.deleteMountpointFolders(2);
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM files WHERE mountpoint=2")), 0);
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM folders WHERE mountpoint=2")), 0);
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM folders WHERE mountpoint=1")), 2);
    }

    void sanityMarksFoldersOfFailedFiles()
    {
        Database &db = open();
        const int d1 = folder(QStringLiteral("/m/a"), -1, 1, Database::Persisted);
        const int d2 = folder(QStringLiteral("/m/b"), -1, 1, Database::Persisted);
        const int d3 = folder(QStringLiteral("/n/c"), -1, 2, Database::Persisted);
        file(QStringLiteral("/m/a/1"), d1, 1, Database::PersistedError);
        file(QStringLiteral("/m/b/1"), d2, 1, Database::Persisted);
        file(QStringLiteral("/n/c/1"), d3, 1, Database::PersistedError, 2);
        CapturedLog log;
        // The failed file in /m/a marks its folder as failed. The one in /n/c belongs to mount
        // point 2 and must not affect this check, so the log reports one folder.
        db.checkMountpointSanity(1);
        QCOMPARE(state("folders", d1), int(Database::PersistedError));
        QCOMPARE(state("folders", d2), int(Database::Persisted));
        QCOMPARE(state("folders", d3), int(Database::Persisted));
        QVERIFY(log.contains(QStringLiteral("Reset mp: 1 folders: 1 to initial")));
        // A mount point without any rows has no failed files and therefore counts as sane.
        db.checkMountpointSanity(3);
        QVERIFY(log.contains(QStringLiteral("Mountpoint: 3 sane in")));
    }

    // Unloading one folder fails only that folder's unfinished rows.
    void resetErrorStatesStaysInItsMountpoint()
    {
        Database &db = open();
        const int d1 = folder(QStringLiteral("/m"), -1, 1, Database::Persisted);
        const int d2 = folder(QStringLiteral("/n"), -1, 2, Database::Persisted);
        const int pending1 = file(QStringLiteral("/m/a"), d1, 1, Database::Added);
        const int done1 = file(QStringLiteral("/m/b"), d1, 1, Database::Persisted);
        const int pending2 = file(QStringLiteral("/n/a"), d2, 1, Database::Updated, 2);

        // The unfinished file becomes PersistedError and its folder with it, while the finished
        // file beside it stays Persisted.
        db.resetErrorStates(1);
        QCOMPARE(state("files", pending1), int(Database::PersistedError));
        QCOMPARE(state("files", done1), int(Database::Persisted));
        QCOMPARE(state("folders", d1), int(Database::PersistedError));
        QCOMPARE(state("files", pending2), int(Database::Updated));
        QCOMPARE(state("folders", d2), int(Database::Persisted));

        // The open store sees this through its callback. The row of mount point 2 then keeps its
        // Updated state, and init() clears the flag for the next test.
        m_stop = true; // a stopping scanner abandons the work
        db.resetErrorStates(2);
        QCOMPARE(state("files", pending2), int(Database::Updated));
    }

    void preservedJournalIsEmptyAndNamedByTime()
    {
        Database &db = open();
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        CapturedLog log;
        db.preserveJournals(Database::FolderJournal);
        const QStringList found = QDir(QFileInfo(m_path).absolutePath()).entryList({QStringLiteral("folder-journal-*.ydb")});
        QCOMPARE(found.size(), 1);
        // Cuts the 15 characters of "folder-journal-" and the 4 of ".ydb", so
        // folder-journal-1700000000000.ydb leaves 1700000000000, a time in milliseconds. Text that
        // is not a number converts to 0 and fails the next check.
        const QString stamp = found.first().mid(15).chopped(4);
        QVERIFY(stamp.toLongLong() >= before);
        QCOMPARE(QFileInfo(QFileInfo(m_path).absolutePath() + QLatin1Char('/') + found.first()).size(), qint64(0));
        QVERIFY(log.contains(QStringLiteral("Folder journal preserved at: ")));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestScanDatabase)
#include "tst_scandatabase.moc"
