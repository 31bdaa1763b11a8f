#pragma once

#include <QByteArray>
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

    bool open(const QString &path, QString *why);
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

private:
    sqlite3 *m_db = nullptr;
    QString m_lastError;
};

} // namespace yemu
