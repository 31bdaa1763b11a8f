#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <QVector>

#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace yemu {

// A thin wrapper over one SQLite connection. The caller serialises access.
class SqliteDb
{
public:
    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(const SqliteDb &) = delete;
    SqliteDb &operator=(const SqliteDb &) = delete;

    // readOnly: a connection that only reads (a snapshot beside the one that writes).
    bool open(const QString &path, QString *why, bool readOnly = false);
    void close();
    bool isOpen() const { return m_db != nullptr; }

    // Runs statements without results (several may be separated by ";").
    bool exec(const QString &sql, QString *why = nullptr);
    // Runs one statement with positional parameters ("?"); returns the rows.
    // A failure gives no rows and sets *ok to false.
    QVector<QVector<QVariant>> query(const QString &sql, const QVariantList &params = {}, bool *ok = nullptr);
    // The same statement, each row handed over as it is read (a large
    // answer is never held whole); false on failure.
    bool forEach(const QString &sql, const QVariantList &params,
                 const std::function<void(const QVector<QVariant> &)> &visit);
    // The first column of the first row, or an invalid QVariant.
    QVariant value(const QString &sql, const QVariantList &params = {});
    // Number of rows changed by the last statement.
    int changes() const;
    QString lastError() const { return m_lastError; }

    // The rows of one statement, read one at a time as the caller asks for
    // them. The connection must outlive it.
    class Cursor
    {
    public:
        Cursor(SqliteDb &db, const QString &sql, const QVariantList &params = {});
        ~Cursor();
        Cursor(const Cursor &) = delete;
        Cursor &operator=(const Cursor &) = delete;
        // The next row; false at the end and on a failure (then failed() is true).
        bool next(QVector<QVariant> *row);
        bool failed() const { return m_failed; }

    private:
        void release();

        SqliteDb &m_db;
        sqlite3_stmt *m_stmt = nullptr;
        // The text of a statement taken from the connection's cache (empty:
        // one prepared for this cursor alone).
        QByteArray m_cachedAs;
        bool m_failed = false;
    };

private:
    // Each statement is prepared once and kept, as parsing costs more than
    // running it; a cursor that finds its statement in use by another one
    // (a nested query of the same text) prepares its own.
    struct Prepared
    {
        sqlite3_stmt *stmt = nullptr;
        bool busy = false;
    };
    static constexpr int MaxPrepared = 256;

    sqlite3 *m_db = nullptr;
    QHash<QByteArray, Prepared> m_prepared;
    QString m_lastError;
};

} // namespace yemu
