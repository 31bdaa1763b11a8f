/*
 * Runs DatabaseTemplate through its life on real SQLite files, then checks the free helpers that
 * ask about or change a schema. Each test hands TestStore a set-up function, which open() runs
 * through initialize(); an error from it, or from the commit after it, must leave neither an open
 * connection nor half a schema. Handles and queries sit in inner blocks because Qt wants them gone
 * before their connection name is removed. Connection names are global to the process, so each
 * test uses its own and has to give it back.
 */
#include "databasetemplate.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace
{

// A store whose schema set-up is whatever the test hands it.
class TestStore : public YDao::DatabaseTemplate
{
public:
    using Setup = std::function<Error(QSqlDatabase)>;
    // The base class is built before m_setup is filled, so the set-up can run only after
    // construction, from open().
    TestStore(const QString& name, const QString& path, Setup setup)
        : YDao::DatabaseTemplate(name, path), m_setup(std::move(setup))
    {
    }
    // Reads the base class's protected flag itself, so a test can check it alongside isOpen().
    bool openFlag() const { return m_open; }

protected:
    // database() must already give the new connection here. Whatever error the set-up returns
    // comes out of open(), and its changes are undone.
    Error initialize() override { return m_setup(database()); }

private:
    Setup m_setup;
};

// QSqlDatabase is a handle, so the copy passed in works on the same connection. Neither statement
// says IF NOT EXISTS: run on a file that already has the table, this returns an error, and a store
// opened again needs another set-up.
Error create_items(QSqlDatabase db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")))
        return Error(Error::DatabaseError, q.lastError().text());
    if (!q.exec(QStringLiteral("CREATE INDEX items_name ON items(name)")))
        return Error(Error::DatabaseError, q.lastError().text());
    return Error();
}

// Looks at the file over a connection of its own, so it sees only what was committed. Call it
// after the store is closed or has failed to open; a file that cannot be opened counts as having
// no table.
bool file_has_table(const QString& path, const QString& table)
{
    bool found = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
        db.setDatabaseName(path);
        if (db.open()) {
            // Starts as true so that only a helper which clears the flag can lead to a positive
            // answer.
            bool failed = true;
            found = table_exists(table, db, &failed) && !failed;
            db.close();
        }
    }
    // Must follow the block above: while db still refers to the connection, Qt warns that it is in
    // use and the queries on it stop working.
    QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
    return found;
}

} // namespace

class TestDatabaseTemplate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void openRunsSchemaOnce();
    void openFailures_data();
    void openFailures();
    void failedSetupLeavesNothing();
    void failedCommitLeavesNothing();
    void closeAndKeep();
    void schemaTests();
    void requireColumn();
    void namesMustBeIdentifiers_data();
    void namesMustBeIdentifiers();
    void queryText();

private:
    QScopedPointer<QTemporaryDir> m_dir;
};

// Runs before each test and each data row. Replacing the old QTemporaryDir deletes its folder, so
// tests can share the name store.db without meeting each other's data.
void TestDatabaseTemplate::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestDatabaseTemplate::openRunsSchemaOnce()
{
    int runs = 0;
    // Neither of the two folder levels exists yet; open() has to make both.
    const QString path = m_dir->filePath(QStringLiteral("deep/er/store.db"));
    TestStore store(QStringLiteral("s1"), path, [&runs](QSqlDatabase db) {
        ++runs;
        return create_items(db);
    });
    // Before open() there is no connection, and database() answers with an invalid handle.
    QVERIFY(!store.database().isValid());
    const Error opened = store.open();
    QCOMPARE(opened.code(), 0);
    QVERIFY(QFileInfo::exists(path)); // missing folders were made
    QVERIFY(store.openFlag());
    QVERIFY(store.database().isOpen());

    // A second open() is refused with a code but no text, and the first connection stays usable.
    // The count of runs below shows that the set-up was not repeated.
    const Error again = store.open();
    QCOMPARE(again.code(), int(Error::AlreadyStarted));
    QVERIFY(again.text.isEmpty());
    QVERIFY(store.isOpen());
    QCOMPARE(runs, 1);
    store.close();
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("s1")));
    QVERIFY(file_has_table(path, QStringLiteral("items")));
}

void TestDatabaseTemplate::openFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("textStart");
    QTest::newRow("empty path") << QString() << int(Error::InvalidState) << "Cannot create database from null";
    // The rows are built before init() makes the folder for the row, so DIR only marks the place;
    // the test swaps in the real path.
    QTest::newRow("folder in the way") << QStringLiteral("DIR") << int(Error::InvalidState)
                                       << "Unable to open database";
}

void TestDatabaseTemplate::openFailures()
{
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(QString, textStart);
    if (path == QLatin1String("DIR"))
        path = m_dir->path(); // a folder cannot be opened as a database
    // This set-up cannot fail, so the error has to come from opening the file.
    TestStore store(QStringLiteral("s2"), path, [](QSqlDatabase) { return Error(); });
    const Error error = store.open();
    QCOMPARE(error.code(), code);
    QVERIFY2(error.text.startsWith(textStart), qPrintable(error.text));
    QVERIFY(!store.isOpen());
    QVERIFY(!store.database().isValid());
    // Frees the name for the next row. Removing a name that is not registered does nothing.
    QSqlDatabase::removeDatabase(QStringLiteral("s2"));
}

void TestDatabaseTemplate::failedSetupLeavesNothing()
{
    const QString path = m_dir->filePath(QStringLiteral("store.db"));
    TestStore store(QStringLiteral("s3"), path, [](QSqlDatabase db) {
        // The table really is created before the error is returned. Its absence from the file at
        // the end therefore shows a roll-back, not a set-up that did nothing.
        create_items(db);
        return Error(Error::DatabaseError, QStringLiteral("second table failed"));
    });
    const Error error = store.open();
    QCOMPARE(error.code(), int(Error::DatabaseError));
    QCOMPARE(error.text, QStringLiteral("second table failed"));
    QVERIFY(!store.isOpen());
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("s3")));
    QVERIFY(!file_has_table(path, QStringLiteral("items")));
}

void TestDatabaseTemplate::failedCommitLeavesNothing()
{
    // A reader on a second connection holds the file while the set-up
    // commits, so the commit itself fails (no waiting: busy time-out 0).
    const QString path = m_dir->filePath(QStringLiteral("store.db"));
    {
        // The seed table is committed beforehand so that the reader has something to lock. With
        // three rows, the reader is still in the middle of its SELECT after one next().
        QSqlDatabase seed = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
        seed.setDatabaseName(path);
        QVERIFY(seed.open());
        QSqlQuery q(seed);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE seed (v INTEGER)")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO seed VALUES (1), (2), (3)")));
        seed.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));

    // Lives outside the lambda, so the unfinished SELECT outlasts the set-up and is still holding
    // its lock when open() commits.
    QScopedPointer<QSqlQuery> reader;
    {
        TestStore store(QStringLiteral("s4"), path, [&reader, path](QSqlDatabase db) {
            // Makes the blocked commit fail at once instead of after the driver's own waiting
            // time.
            QSqlQuery(db).exec(QStringLiteral("PRAGMA busy_timeout = 0"));
            // With SQLite's rollback journal a reader may still start while these changes are
            // uncommitted, but the commit needs the file to itself. That is why the set-up
            // succeeds and the commit does not.
            const Error made = create_items(db);
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
            other.setDatabaseName(path);
            other.open();
            reader.reset(new QSqlQuery(other));
            // Forward-only keeps Qt from caching rows, so the query stays a plain running
            // statement.
            reader->setForwardOnly(true);
            reader->exec(QStringLiteral("SELECT v FROM seed"));
            reader->next(); // keeps the reader's statement, and its lock, alive
            return made;
        });
        const Error error = store.open();
        QCOMPARE(error.code(), int(Error::DatabaseError));
        // Only the start is compared, since the rest may hold the driver's wording.
        QVERIFY2(error.text.startsWith(QStringLiteral("Unable to commit")), qPrintable(error.text));
        QVERIFY(!store.isOpen());
        QVERIFY(!QSqlDatabase::contains(QStringLiteral("s4")));
    }
    // The query is the last user of the reader connection, so it has to go before the name is
    // removed.
    reader.reset();
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    // The earlier table survives: only the changes of the failed set-up are undone, the file is
    // not thrown away.
    QVERIFY(file_has_table(path, QStringLiteral("seed")));
    QVERIFY(!file_has_table(path, QStringLiteral("items")));
}

void TestDatabaseTemplate::closeAndKeep()
{
    const QString path = m_dir->filePath(QStringLiteral("store.db"));
    TestStore store(QStringLiteral("s5"), path, create_items);
    store.close(); // not open: nothing happens
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("s5")));

    QCOMPARE(store.open().code(), 0);
    // With true the connection is closed but its name stays registered; a plain close() also
    // removes the name, as the end of this test shows.
    store.close(true);
    QVERIFY(QSqlDatabase::contains(QStringLiteral("s5")));
    // The false matters: by default QSqlDatabase::database() opens a closed connection, and the
    // check would spoil itself.
    QVERIFY(!QSqlDatabase::database(QStringLiteral("s5"), false).isOpen());
    QVERIFY(!store.database().isValid());

    // A later open starts afresh on the same name; the schema is already there.
    TestStore reopened(QStringLiteral("s5"), path, [](QSqlDatabase db) {
        // create_items would fail here because the table exists, so this set-up only looks for it
        // and reports an error if it is missing.
        bool failed = true;
        return table_exists(QStringLiteral("items"), db, &failed) ? Error()
                                                                  : Error(Error::DatabaseError, QStringLiteral("lost"));
    });
    QCOMPARE(reopened.open().code(), 0);
    reopened.close();
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("s5")));
}

void TestDatabaseTemplate::schemaTests()
{
    TestStore store(QStringLiteral("s6"), m_dir->filePath(QStringLiteral("store.db")), create_items);
    QCOMPARE(store.open().code(), 0);
    // Preset to the opposite of what is expected, so that the helper has to write the flag itself.
    bool failed = true;
    {
        QSqlDatabase db = store.database();
        QVERIFY(table_exists(QStringLiteral("items"), db, &failed));
        QVERIFY(!failed);
        failed = true;
        // A missing table is a proper answer, not a failure: false with the flag cleared.
        QVERIFY(!table_exists(QStringLiteral("nothing"), db, &failed));
        QVERIFY(!failed);
        // The flag is optional; a null pointer is accepted.
        QVERIFY(table_exists(QStringLiteral("items"), db, nullptr));

        QVERIFY(table_has_index(QStringLiteral("items"), QStringLiteral("items_name"), db, &failed));
        QVERIFY(!failed);
        // The index exists but belongs to items, so the table name has to match too.
        QVERIFY(!table_has_index(QStringLiteral("other"), QStringLiteral("items_name"), db, &failed));
        QVERIFY(!failed);

        QVERIFY(table_has_column(QStringLiteral("items"), QStringLiteral("name"), db, &failed));
        QVERIFY(!failed);
        QVERIFY(!table_has_column(QStringLiteral("items"), QStringLiteral("Name"), db, &failed)); // case matters
        QVERIFY(!failed);
        QVERIFY(!table_has_column(QStringLiteral("missing"), QStringLiteral("name"), db, &failed));
        QVERIFY(!failed);
    }
    store.close();

    // On a connection that cannot run anything the tests answer false with the flag set.
    QSqlDatabase closed = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("never-opened"));
    // Preset the other way round from above, as these calls must set the flag.
    failed = false;
    QVERIFY(!table_exists(QStringLiteral("items"), closed, &failed));
    QVERIFY(failed);
    failed = false;
    QVERIFY(!table_has_index(QStringLiteral("items"), QStringLiteral("items_name"), closed, &failed));
    QVERIFY(failed);
    failed = false;
    QVERIFY(!table_has_column(QStringLiteral("items"), QStringLiteral("name"), closed, &failed));
    QVERIFY(failed);
    // When the column test itself fails, require_column stops with a connection error instead of
    // taking the column for missing and trying to add it.
    const QSqlError error = require_column(QStringLiteral("items"), QStringLiteral("name"), closed);
    QCOMPARE(error.type(), QSqlError::ConnectionError);
    QCOMPARE(error.driverText(), QStringLiteral("Failed to call table_has_column"));
    // There is no inner block here, so assigning an empty handle drops the reference before the
    // name is removed.
    closed = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("never-opened"));
}

void TestDatabaseTemplate::requireColumn()
{
    TestStore store(QStringLiteral("s7"), m_dir->filePath(QStringLiteral("store.db")), create_items);
    QCOMPARE(store.open().code(), 0);
    {
        QSqlDatabase db = store.database();
        QSqlQuery q(db);
        // The row goes in before the column is added, to show below what existing rows get.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO items (name) VALUES ('a')")));

        QCOMPARE(require_column(QStringLiteral("items"), QStringLiteral("name"), db).type(), QSqlError::NoError);
        // The column is missing, so this call adds it, by bare name with neither type nor default.
        QCOMPARE(require_column(QStringLiteral("items"), QStringLiteral("extra"), db).type(), QSqlError::NoError);
        bool failed = true;
        QVERIFY(table_has_column(QStringLiteral("items"), QStringLiteral("extra"), db, &failed));
        QVERIFY(q.exec(QStringLiteral("SELECT extra FROM items")) && q.next());
        QVERIFY(q.value(0).isNull()); // the bare column holds NULL in existing rows
        // Asking again changes nothing.
        QCOMPARE(require_column(QStringLiteral("items"), QStringLiteral("extra"), db).type(), QSqlError::NoError);

        // add_column takes a whole definition, with the column name as its first word, whereas
        // require_column is given just a name.
        QCOMPARE(add_column(QStringLiteral("items"), QStringLiteral("flag INTEGER DEFAULT 0"), db).type(),
                 QSqlError::NoError);
        // add_column does not look first, so a column that is already there is an error. Where
        // repeating must be harmless, require_column is the one to call.
        QVERIFY(add_column(QStringLiteral("items"), QStringLiteral("flag"), db).type() != QSqlError::NoError);
    }
    store.close();
}

void TestDatabaseTemplate::namesMustBeIdentifiers_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    // These names go into SQL text, where bound values cannot stand for identifiers. In each row
    // just one of the two parts is bad, so a refusal can be put down to that part.
    QTest::newRow("statement in table name") << "items); DROP TABLE items; --"
                                             << "c";
    QTest::newRow("statement in column") << "items"
                                         << "c; DROP TABLE items";
    QTest::newRow("comment in column") << "items"
                                       << "c -- x";
    QTest::newRow("quoted table") << "\"items\""
                                  << "c";
    QTest::newRow("empty table") << ""
                                 << "c";
    // In many regular expressions $ also matches before a final newline. A check that relied on it
    // would let this row and the next one through.
    QTest::newRow("newline after the table name") << "items\n"
                                                  << "c";
    QTest::newRow("newline after the column") << "items"
                                              << "c\n";
}

void TestDatabaseTemplate::namesMustBeIdentifiers()
{
    QFETCH(QString, table);
    QFETCH(QString, column);
    TestStore store(QStringLiteral("s8"), m_dir->filePath(QStringLiteral("store.db")), create_items);
    QCOMPARE(store.open().code(), 0);
    {
        QSqlDatabase db = store.database();
        bool failed = false;
        // In the rows with a bad column the table is items, which does have a name column, so true
        // is right there. For any other table text the answer must be false.
        QVERIFY(!table_has_column(table, QStringLiteral("name"), db, &failed) || table == QLatin1String("items"));
        QVERIFY(add_column(table, column, db).type() != QSqlError::NoError);
        QVERIFY(require_column(table, column, db).type() != QSqlError::NoError);
        // The errors alone would not show that no part of the text was run; the table still being
        // there does.
        QVERIFY(table_exists(QStringLiteral("items"), db, &failed)); // nothing was dropped
    }
    store.close();
}

void TestDatabaseTemplate::queryText()
{
    TestStore store(QStringLiteral("s9"), m_dir->filePath(QStringLiteral("store.db")), create_items);
    QCOMPARE(store.open().code(), 0);
    {
        QSqlQuery q(store.database());
        QVERIFY(q.prepare(QStringLiteral("SELECT * FROM items WHERE id = :id AND name = :name")));
        q.bindValue(QStringLiteral(":id"), 7);
        q.bindValue(QStringLiteral(":name"), QStringLiteral("x y"));
        QVERIFY(q.exec());
        // Values are put in as they are, without quotes: x y appears bare. The result is text to
        // read, not a statement to run again.
        QCOMPARE(query_text_with_values(q), QStringLiteral("SELECT * FROM items WHERE id = 7 AND name = x y"));
    }
    store.close();
}

QTEST_GUILESS_MAIN(TestDatabaseTemplate)
#include "tst_databasetemplate.moc"
