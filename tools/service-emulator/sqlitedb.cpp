/*
 * Runs SQL text on one SQLite connection and hands the rows back as QVariants. Rows are read by
 * stepping a Cursor: value() uses query(), query() uses forEach(), and forEach() steps a cursor to
 * its end. Prepared statements wait in a hash under their UTF-8 text, marked busy while a cursor
 * reads them, and a cursor gives its statement back when it ends or is destroyed. open() has to
 * succeed first: without a connection exec() returns false and a cursor starts out failed.
 */
#include "sqlitedb.h"

#include <sqlite3.h>

namespace yemu {

SqliteDb::~SqliteDb()
{
    close();
}

bool SqliteDb::open(const QString &path, QString *why, bool readOnly)
{
    // Prepared statements belong to the old handle, so a second open() drops them with it.
    close();
    const QByteArray name = path.toUtf8();
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
    // SQLite may set m_db even when the open fails. The message is read from that handle, and
    // close() then releases it.
    if (sqlite3_open_v2(name.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        if (why)
            *why = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("cannot open %1").arg(path);
        close();
        return false;
    }
    // A statement that meets another connection's lock retries for up to 2000 ms before it fails
    // as busy.
    sqlite3_busy_timeout(m_db, 2000);
    return exec(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"), why);
}

void SqliteDb::close()
{
    // A statement a cursor still reads is finalized by that cursor.
    for (const Prepared &prepared : qAsConst(m_prepared)) {
        if (!prepared.busy)
            sqlite3_finalize(prepared.stmt);
    }
    m_prepared.clear();
    // This form of close accepts unfinalized statements: the handle lives on until the last busy
    // cursor has finalized its own.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool SqliteDb::exec(const QString &sql, QString *why)
{
    if (!m_db)
        return false;
    char *message = nullptr;
    const QByteArray text = sql.toUtf8();
    // The statements run in order and stop at the first error; those before it stay in effect
    // unless a transaction is rolled back.
    if (sqlite3_exec(m_db, text.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        m_lastError = QString::fromUtf8(message ? message : "sqlite error");
        sqlite3_free(message);
        if (why)
            *why = m_lastError;
        return false;
    }
    return true;
}

QVector<QVector<QVariant>> SqliteDb::query(const QString &sql, const QVariantList &params, bool *ok)
{
    QVector<QVector<QVariant>> rows;
    const bool done = forEach(sql, params, [&rows](const QVector<QVariant> &row) { rows.push_back(row); });
    if (ok)
        *ok = done;
    return rows;
}

bool SqliteDb::forEach(const QString &sql, const QVariantList &params,
                       const std::function<void(const QVector<QVariant> &)> &visit)
{
    Cursor rows(*this, sql, params);
    QVector<QVariant> row;
    // One row buffer serves the whole loop, so visit must copy what it wants to keep.
    while (rows.next(&row))
        visit(row);
    return !rows.failed();
}

SqliteDb::Cursor::Cursor(SqliteDb &db, const QString &sql, const QVariantList &params) : m_db(db)
{
    if (!m_db.m_db) {
        m_failed = true;
        return;
    }
    const QByteArray text = sql.toUtf8();
    auto cached = m_db.m_prepared.find(text);
    if (cached != m_db.m_prepared.end() && !cached->busy) {
        cached->busy = true;
        m_stmt = cached->stmt;
        m_cachedAs = text;
    } else {
        if (sqlite3_prepare_v2(m_db.m_db, text.constData(), text.size(), &m_stmt, nullptr) != SQLITE_OK) {
            m_db.m_lastError = QString::fromUtf8(sqlite3_errmsg(m_db.m_db));
            m_failed = true;
            if (m_stmt)
                sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
            return;
        }
        // A busy entry of the same text is not replaced, and once 256 texts are kept no new one is
        // added. In both cases m_cachedAs stays empty and release() finalizes the statement.
        if (m_stmt && cached == m_db.m_prepared.end() && m_db.m_prepared.size() < MaxPrepared) {
            m_db.m_prepared.insert(text, Prepared{m_stmt, true});
            m_cachedAs = text;
        }
    }
    for (int i = 0; i < params.size(); ++i) {
        const QVariant &p = params.at(i);
        // SQLite counts parameters from 1, so params.at(0) fills the first "?".
        const int index = i + 1;
        if (!p.isValid() || p.isNull()) {
            sqlite3_bind_null(m_stmt, index);
        } else if (p.type() == QVariant::ByteArray) {
            const QByteArray b = p.toByteArray();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, as b is gone before the first step.
            sqlite3_bind_blob64(m_stmt, index, b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT);
        } else if (p.type() == QVariant::Int || p.type() == QVariant::LongLong || p.type() == QVariant::Bool
                   || p.type() == QVariant::UInt || p.type() == QVariant::ULongLong) {
            sqlite3_bind_int64(m_stmt, index, p.toLongLong());
        } else {
            const QByteArray s = p.toString().toUtf8();
            sqlite3_bind_text(m_stmt, index, s.constData(), s.size(), SQLITE_TRANSIENT);
        }
    }
}

SqliteDb::Cursor::~Cursor()
{
    release();
}

void SqliteDb::Cursor::release()
{
    if (!m_stmt)
        return;
    const auto cached = m_cachedAs.isEmpty() ? m_db.m_prepared.end() : m_db.m_prepared.find(m_cachedAs);
    // After a close() the entry is missing, or after a reopening it may hold another statement of
    // the same text; this one is then the cursor's to finalize.
    if (cached == m_db.m_prepared.end() || cached->stmt != m_stmt) {
        sqlite3_finalize(m_stmt);
    } else {
        // Kept for the next cursor of the same text: reset, so that it holds
        // no read of its own, and without the values bound to it.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        cached->busy = false;
    }
    m_stmt = nullptr;
}

bool SqliteDb::Cursor::next(QVector<QVariant> *row)
{
    if (!m_stmt)
        return false;
    const int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) {
            m_db.m_lastError = QString::fromUtf8(sqlite3_errmsg(m_db.m_db));
            m_failed = true;
        }
        // Released at the end of the rows and not just in the destructor, so the read ends now. A
        // further next() finds no statement and returns false.
        release();
        return false;
    }
    const int n = sqlite3_column_count(m_stmt);
    // Clears what the previous row left; a NULL column keeps this invalid QVariant.
    row->fill(QVariant(), n);
    for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(m_stmt, c)) {
        case SQLITE_INTEGER:
            (*row)[c] = qint64(sqlite3_column_int64(m_stmt, c));
            break;
        case SQLITE_FLOAT:
            (*row)[c] = sqlite3_column_double(m_stmt, c);
            break;
        case SQLITE_TEXT:
            (*row)[c] = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, c)),
                                          sqlite3_column_bytes(m_stmt, c));
            break;
        case SQLITE_BLOB:
            (*row)[c] = QByteArray(static_cast<const char *>(sqlite3_column_blob(m_stmt, c)),
                                   sqlite3_column_bytes(m_stmt, c));
            break;
        default:
            break;
        }
    }
    return true;
}

QVariant SqliteDb::value(const QString &sql, const QVariantList &params)
{
    const auto rows = query(sql, params);
    if (rows.isEmpty() || rows.first().isEmpty())
        return QVariant();
    return rows.first().first();
}

int SqliteDb::changes() const
{
    // A SELECT leaves SQLite's count as it was, so ask right after the write concerned.
    return m_db ? sqlite3_changes(m_db) : 0;
}

} // namespace yemu
