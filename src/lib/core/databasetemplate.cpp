/*
 * Manages the life of one named SQLite connection and offers helpers that inspect and extend its
 * schema. open() creates the folder, opens the file and runs initialize() inside a transaction
 * where one can be had, so that a failed set-up is rolled back and the connection closed. The
 * connection itself lives in Qt's registry under m_connectionName; m_open decides whether
 * database() hands it out. The schema helpers take a database handle, and those that must build
 * names into the SQL text check them first. Error helpers tell a full disk from other database
 * failures.
 */
#include "databasetemplate.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QVariant>

#include <sys/statvfs.h>

namespace YDao {

DatabaseTemplate::DatabaseTemplate(const QString &connectionName, const QString &databasePath)
    : m_databasePath(databasePath), m_connectionName(connectionName)
{
}

// Call this only while closed: database() and close() find the connection by this name, so a
// change in between would leave the open one behind.
void DatabaseTemplate::configure(const QString &connectionName, const QString &databasePath)
{
    m_connectionName = connectionName;
    m_databasePath = databasePath;
}

Error DatabaseTemplate::open()
{
    const int slash = m_databasePath.lastIndexOf(QLatin1Char('/'));
    // A bare file name (-1) or a file directly under the root (0) needs no folder made.
    if (slash > 0) {
        const QString folder = m_databasePath.left(slash);
        // A failure here is only logged, because opening the file below then fails and reports the
        // error.
        if (!QDir(folder).exists() && !QDir().mkpath(folder))
            qDebug() << "Unable to create dir" << folder;
    }
    if (m_databasePath.isEmpty())
        return Error(Error::InvalidState, QStringLiteral("Cannot create database from null"));
    if (m_open)
        return Error(Error::AlreadyStarted, QString());

    {
        // The handle lives in its own block so that no copy remains when a later close(false)
        // removes the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        if (!db.isValid())
            return Error(Error::InvalidState, QStringLiteral("Invalid database"));
        if (!db.driver()->hasFeature(QSqlDriver::Transactions))
            return Error(Error::InvalidState, QStringLiteral("Database driver does not support transactions"));
        db.setDatabaseName(m_databasePath);
        if (!db.open()) {
            return Error(Error::InvalidState, QStringLiteral("Unable to open database %1 - %2")
                                                  .arg(db.databaseName(), db.lastError().text()));
        }
    }
    // Must be set before the set-up starts: until then database() returns an empty handle, and
    // neither the transaction nor initialize() could reach the connection.
    m_open = true;

    if (!beginSetupTransaction()) {
        if (setupNeedsTransaction()) {
            // The reason is read before close(), after which database() no longer returns this
            // connection.
            const QString reason = database().lastError().text();
            close(false);
            return Error(Error::DatabaseError, QStringLiteral("Unable to begin the database set-up %1 - %2")
                                                   .arg(m_databasePath, reason));
        }
        // No transaction to be had: the set-up runs as it is and the store stays open.
        return initialize();
    }
    const Error error = initialize();
    if (error.code() != Error::NoError) {
        // The rollback has to come before close(), which clears m_open and so cuts off database().
        database().rollback();
        close(false);
        return error;
    }
    if (!database().commit()) {
        // A schema that cannot be committed is no schema: undo it and report.
        const QSqlError reason = database().lastError();
        // The error is saved and classified first: rollback() can replace lastError(), and the
        // disk check needs the database name, which is lost after close().
        const Error failure = database_error(reason, database(), QStringLiteral("Unable to commit database set-up %1 - %2")
                                                                     .arg(m_databasePath, reason.text()));
        database().rollback();
        close(false);
        return failure;
    }
    return Error();
}

bool DatabaseTemplate::beginSetupTransaction()
{
    return database().transaction();
}

void DatabaseTemplate::close(bool keepConnection)
{
    if (!m_open)
        return;
    m_open = false;
    {
        // Passing false fetches the connection without opening it, as it is about to be closed.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            db.close();
    }
    // Removal waits until the handle above is gone, since Qt warns about a connection still in
    // use. With keepConnection the name stays registered, only closed.
    if (!keepConnection)
        QSqlDatabase::removeDatabase(m_connectionName);
}

QSqlDatabase DatabaseTemplate::database() const
{
    if (!m_open)
        return QSqlDatabase();
    // Passing true reopens the registered connection if it was closed in the meantime.
    return QSqlDatabase::database(m_connectionName, true);
}

} // namespace YDao

namespace {

void set_flag(bool *flag, bool value)
{
    // Callers that don't need to tell "absent" from "query failed" may pass null.
    if (flag)
        *flag = value;
}

// A column name, optionally followed by a type and constraints such as
// "INTEGER DEFAULT 0" or "TEXT NOT NULL DEFAULT ''"; no statement breaks or comments.
bool is_column_definition(const QString &column)
{
    // Admits "size INTEGER DEFAULT -1" but not "a; DROP TABLE b", as the semicolon is outside the
    // set. A single minus is allowed, so "--" is refused separately, and an odd number of quotes
    // means an unclosed text.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_]*(\\s+[A-Za-z0-9_ (),.'+-]+)?\\z"));
    return pattern.match(column).hasMatch() && !column.contains(QLatin1String("--"))
           && column.count(QLatin1Char('\'')) % 2 == 0;
}

} // namespace

bool is_sql_identifier(const QString &name)
{
    // Anchored at the very end: "$" would also match before a final newline.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_]*\\z"));
    return pattern.match(name).hasMatch();
}

bool table_exists(const QString &table, QSqlDatabase db, bool *failed)
{
    // False alone is ambiguous: only with *failed false does it mean that the table is absent.
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral("SELECT name FROM sqlite_master where type = :type and name = :name"))) {
        set_flag(failed, true);
        return false;
    }
    query.bindValue(QStringLiteral(":type"), QStringLiteral("table"));
    query.bindValue(QStringLiteral(":name"), table);
    if (!query.exec()) {
        set_flag(failed, true);
        return false;
    }
    set_flag(failed, false);
    return query.next();
}

bool table_has_index(const QString &table, const QString &index, QSqlDatabase db, bool *failed)
{
    QSqlQuery query(db);
    bool ran = query.prepare(QStringLiteral(
        "select * from sqlite_master where type = :type and tbl_name = :tablename and name = :name"));
    if (ran) {
        query.bindValue(QStringLiteral(":type"), QStringLiteral("index"));
        query.bindValue(QStringLiteral(":tablename"), table);
        query.bindValue(QStringLiteral(":name"), index);
        ran = query.exec();
    }
    if (!ran) {
        qDebug() << "table_has_index ERROR" << query.lastError().text();
        qDebug() << query.lastQuery();
        set_flag(failed, true);
        return false;
    }
    set_flag(failed, false);
    return query.next();
}

bool table_has_column(const QString &table, const QString &column, QSqlDatabase db, bool *failed)
{
    if (!is_sql_identifier(table)) {
        qWarning() << "table_has_column: refused table name" << table;
        set_flag(failed, true);
        return false;
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        set_flag(failed, true);
        return false;
    }
    // A table that doesn't exist yields no rows rather than an error, so the answer is then false
    // with *failed false.
    set_flag(failed, false);
    while (query.next()) {
        if (query.value(QStringLiteral("name")).toString() == column)
            return true;
    }
    return false;
}

QSqlError add_column(const QString &table, const QString &column, QSqlDatabase db)
{
    // ALTER TABLE cannot bind names either; both parts are checked before they are joined into the
    // statement.
    if (!is_sql_identifier(table) || !is_column_definition(column)) {
        return QSqlError(QStringLiteral("Refused table or column name"), QString(),
                         QSqlError::StatementError);
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("ALTER TABLE %1 ADD %2").arg(table, column)))
        return query.lastError();
    return QSqlError();
}

QSqlError require_column(const QString &table, const QString &column, QSqlDatabase db)
{
    // Stricter than add_column(): the text is also compared with the stored column name, which
    // "size INTEGER" would never equal. A column added here therefore has no type or default.
    if (!is_sql_identifier(column))
        return QSqlError(QStringLiteral("Refused table or column name"), QString(), QSqlError::StatementError);
    bool failed = false;
    const bool present = table_has_column(table, column, db, &failed);
    // Without this check a failed lookup would look like a missing column and lead to an ALTER
    // TABLE.
    if (failed)
        return QSqlError(QStringLiteral("Failed to call table_has_column"), QString(), QSqlError::ConnectionError);
    if (present)
        return QSqlError();
    return add_column(table, column, db);
}

QString query_text_with_values(const QSqlQuery &query)
{
    QString text = query.lastQuery();
    const QMap<QString, QVariant> values = query.boundValues();
    // Puts each value in place of its placeholder, without quotes, so the result is text to read
    // rather than SQL to run.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        text.replace(it.key(), it.value().toString());
    return text;
}

bool is_full_disk(const QSqlError &error, const QSqlDatabase &db)
{
    // Primary result codes as the SQLite driver reports them.
    const QString code = error.nativeErrorCode();
    if (code == QLatin1String("13")) // SQLITE_FULL
        return true;
    if (code != QLatin1String("10")) // SQLITE_IOERR
        return false;
    // An I/O error can have many causes, so it counts as a full disk only if the file system
    // confirms it. An in-memory or unnamed database has no folder to ask about.
    const QString name = db.databaseName();
    if (name.isEmpty() || name == QLatin1String(":memory:"))
        return false;
    struct statvfs info {};
    const QByteArray folder = QFile::encodeName(QFileInfo(name).absolutePath());
    // f_bavail counts the blocks open to unprivileged users, so space reserved for root still
    // reads as full. If statvfs fails, the error stays an ordinary one.
    return ::statvfs(folder.constData(), &info) == 0 && info.f_bavail == 0;
}

Error database_error(const QSqlError &error, const QSqlDatabase &db, const QString &text)
{
    return Error(is_full_disk(error, db) ? Error::NoSpaceOnDevice : Error::DatabaseError, text);
}
