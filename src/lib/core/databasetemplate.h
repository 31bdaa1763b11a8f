#pragma once

// The base of the SQLite stores and the schema helpers they share.
//
// Table, index and column names handed to these helpers are the stores' own
// constants. They are written into the statements (SQL has no placeholders
// for names), so they must never come from outside text: a name that is not
// a plain identifier is refused without running anything. Every value goes
// into a statement through a bound placeholder.

#include "error.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

namespace YDao {

// A store on its own named "QSQLITE" connection. open() registers and opens
// the connection and runs the store's initialize() inside one transaction:
// either the store ends up open with its whole schema committed, or closed
// with nothing of the set-up left behind. A store and its connection are used
// only on the thread that opened it; connection names must be unique among
// the stores open at one time.
class DatabaseTemplate
{
public:
    DatabaseTemplate() = default;
    DatabaseTemplate(const QString &connectionName, const QString &databasePath);
    // Leaves the connection alone: owners call close() first.
    virtual ~DatabaseTemplate() = default;

    DatabaseTemplate(const DatabaseTemplate &) = delete;
    DatabaseTemplate &operator=(const DatabaseTemplate &) = delete;

    // Replaces both texts; used after the default constructor, before open().
    void configure(const QString &connectionName, const QString &databasePath);

    Error open();
    // Closes the store; the connection is removed from Qt's registry unless kept.
    void close(bool keepConnection = false);

    // The store's connection while it is open, else an invalid handle.
    QSqlDatabase database() const;

    bool isOpen() const { return m_open; }
    QString connectionName() const { return m_connectionName; }
    QString databasePath() const { return m_databasePath; }

protected:
    // The store's schema set-up on the freshly opened connection; code 0 for success.
    virtual Error initialize() = 0;
    // Whether a set-up that cannot run inside a transaction fails the open
    // (by default it runs as it is and the store stays open).
    virtual bool setupNeedsTransaction() const { return false; }
    // Begins the set-up transaction.
    virtual bool beginSetupTransaction();

    bool m_open = false;

private:
    QString m_databasePath;
    QString m_connectionName;
};

} // namespace YDao

// True when `name` is a plain SQL identifier ([A-Za-z_][A-Za-z0-9_]*), the
// only form of table, index and column names the helpers accept.
bool is_sql_identifier(const QString &name);

// True when a table of that name exists. `*failed` (when given) is set on
// every call: true when the test could not run (the answer is then false).
bool table_exists(const QString &table, QSqlDatabase db, bool *failed);
// True when an index of that name on that table exists.
bool table_has_index(const QString &table, const QString &index, QSqlDatabase db, bool *failed);
// True when the table has a column of exactly that name (case-sensitive).
bool table_has_column(const QString &table, const QString &column, QSqlDatabase db, bool *failed);
// Runs "ALTER TABLE <table> ADD <column>"; `column` is a column name,
// optionally followed by its type and constraints.
QSqlError add_column(const QString &table, const QString &column, QSqlDatabase db);
// Adds the column (bare name, no declared type) when the table lacks it.
QSqlError require_column(const QString &table, const QString &column, QSqlDatabase db);
// The query's last text with every bound placeholder replaced by its value; for log lines only.
QString query_text_with_values(const QSqlQuery &query);

// True when SQLite gave up because the volume (or the database's size limit)
// is full: SQLITE_FULL, or an I/O error while the database's volume has no
// byte left.
bool is_full_disk(const QSqlError &error, const QSqlDatabase &db);
// The Error of a failed statement: code NoSpaceOnDevice for a full disk,
// else DatabaseError, with the given text.
Error database_error(const QSqlError &error, const QSqlDatabase &db, const QString &text);
