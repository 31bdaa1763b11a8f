/*
 * Keeps waiting requests as rows of a SQLite table and their order as a list of ids in memory.
 * insert() writes a row and then appends its id; next() pops the front id, reads that row back and
 * deletes it, so the table serves lookups while the ids decide order and count. The statements of
 * insert() and next() are prepared once and kept, the others are prepared per call. A row that
 * cannot be read still yields a request that carries its id and an error, so the caller can report
 * it. open() has to come first, because it registers the connection and creates the table.
 */
#include "uploaddatabase.h"

#include "databasetemplate.h"
#include "logging.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSqlError>
#include <QSet>
#include <QSqlRecord>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("uldb");
    return l;
}

// Qt keeps connections in a process-wide registry by name. Deriving the name from the path gives
// two stores of different files separate connections, while a second store of the same file finds
// the first one's, which open() then closes and uses again.
QString connection_name(const QString &path)
{
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5).toHex());
}

Error unreadable(upload_id_t id, const QString &why)
{
    return Error(Error::DatabaseError, QStringLiteral("upload %1 could not be read back from the queue store: %2").arg(id).arg(why));
}

// Stands in for the driver's error text where there is no query object to ask for one.
const QString NotOpen = QStringLiteral("the database is not open");

} // namespace

// Only fixes the names. Nothing on disk is touched before open(), and until then database()
// returns an invalid handle.
uploaddatabase::uploaddatabase(const QString &path)
    : path(path), connection(connection_name(path))
{
}

uploaddatabase::~uploaddatabase()
{
    // The kept statements refer to the connection, so they go before it is closed and removed.
    m_insert.reset();
    m_select.reset();
    m_delete.reset();
    if (QSqlDatabase::contains(connection)) {
        {
            // The handle lives in a block of its own: removeDatabase() wants no QSqlDatabase
            // object of that connection left in use.
            QSqlDatabase db = QSqlDatabase::database(connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }
}

Error uploaddatabase::open()
{
    // The statements belong to the connection as it was and the ids to rows of the old file, so
    // neither may survive into the new store.
    m_insert.reset();
    m_select.reset();
    m_delete.reset();
    ids.clear();
    if (QSqlDatabase::contains(connection)) {
        // A store of the same file opened before in this run: start over.
        QSqlDatabase::database(connection, false).close();
    }
    // This comes after the close above, since some platforms refuse to delete a file that is still
    // open. If the deletion fails, the store stays closed and the caller gets the error.
    if (QFile::exists(path) && !QFile::remove(path))
        return Error(Error::DatabaseError, QStringLiteral("could not delete previous database"));

    YLOG_INFO(logger(), "Creating %1", path);
    // A name already registered is used again; adding it a second time would make Qt replace the
    // connection and warn.
    QSqlDatabase db = QSqlDatabase::contains(connection) ? QSqlDatabase::database(connection, false)
                                                        : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    if (!db.isValid()) {
        YLOG_WARN(logger(), "invalid database %1", path);
        return Error(Error::DatabaseError, QStringLiteral("invalid database"));
    }
    db.setDatabaseName(path);
    if (!db.open()) {
        YLOG_WARN(logger(), "could not open database %1", path);
        return Error(Error::DatabaseError, QStringLiteral("could not open database"));
    }
    bool failed = false;
    // The separate flag tells "there is no such table" from "the question could not be answered";
    // only the first may lead to CREATE TABLE.
    const bool has = table_exists(QStringLiteral("uploads"), db, &failed);
    if (failed) {
        YLOG_WARN(logger(), "error checking tables %1", path);
        return Error(Error::DatabaseError, QStringLiteral("database_has_tables"));
    }
    if (!has) {
        QSqlQuery create(db);
        // As INTEGER PRIMARY KEY the id is SQLite's own row key: lookups by id need no further
        // index, and inserting an id that is still stored fails. The tag has no index, so
        // selecting by tag reads through the table.
        if (!create.exec(QStringLiteral("CREATE TABLE uploads (id INTEGER PRIMARY KEY, tag INTEGER, blob BLOB )"))) {
            const QString text = create.lastError().text();
            YLOG_WARN(logger(), "error creating table %1", text);
            return database_error(create.lastError(), db, QStringLiteral("could not create table: %1").arg(text));
        }
    }
    // The three settings below affect speed, not results, so a failure is logged and open() still
    // succeeds.
    QSqlQuery pragma(db);
    if (!pragma.prepare(QStringLiteral("PRAGMA synchronous=OFF")) || !pragma.exec())
        YLOG_WARN(logger(), "synchronous == ON");
    // The file is this run's alone and does not outlive it: its rollback
    // journal stays in memory and the connection keeps the file locked,
    // which saves a journal file and a lock round per statement.
    QSqlQuery journal(db);
    if (!journal.exec(QStringLiteral("PRAGMA journal_mode=MEMORY")))
        YLOG_WARN(logger(), "journal_mode stays on disk: %1", journal.lastError().text());
    QSqlQuery locking(db);
    if (!locking.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")))
        YLOG_WARN(logger(), "locking_mode stays normal: %1", locking.lastError().text());
    return Error();
}

QSqlDatabase uploaddatabase::database()
{
    // The false keeps Qt from opening the connection by itself, so that a failed open is noticed
    // here and turned into an invalid handle.
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.isValid())
        return QSqlDatabase();
    if (!db.isOpen()) {
        db.setDatabaseName(path);
        if (!db.open()) {
            YLOG_DEBUG(logger(), "COULD NOT OPEN");
            return QSqlDatabase();
        }
    }
    return db;
}

// The slot owns the statement and the caller borrows it. When the database cannot be opened the
// slot stays empty, so the next call tries again. A prepare that fails shows at the caller's
// exec(), after which insert() and next() empty the slot.
QSqlQuery *uploaddatabase::prepared(std::unique_ptr<QSqlQuery> &slot, const char *sql)
{
    if (!slot) {
        // Never a query on an invalid handle: Qt would run it on the default connection.
        const QSqlDatabase db = database();
        if (!db.isValid())
            return nullptr;
        slot = std::make_unique<QSqlQuery>(db);
        slot->prepare(QString::fromLatin1(sql));
    }
    return slot.get();
}

// For the less frequent statements: the caller owns the query, and it is released when the caller
// returns. A null result means the database is not open.
std::unique_ptr<QSqlQuery> uploaddatabase::query(const QString &sql)
{
    const QSqlDatabase db = database();
    if (!db.isValid())
        return nullptr;
    auto q = std::make_unique<QSqlQuery>(db);
    q->prepare(sql);
    return q;
}

Error uploaddatabase::insert(const request_ptr &req)
{
    QSqlQuery *const stmt = prepared(m_insert, "INSERT INTO uploads (id, tag, blob) values (:id, :tag, :blob)");
    if (!stmt) {
        YLOG_ERROR(logger(), "Could not add upload of id %1 => %2", req->blob_text(), NotOpen);
        return Error(Error::DatabaseError, QStringLiteral("unable to insert item: %1").arg(NotOpen));
    }
    QSqlQuery &q = *stmt;
    q.bindValue(QStringLiteral(":id"), req->id);
    // The tag is stored beside the blob so that load_tag() and take_tag() can select rows without
    // parsing any JSON.
    q.bindValue(QStringLiteral(":tag"), req->data ? req->data->tag : 0);
    q.bindValue(QStringLiteral(":blob"), req->to_blob());
    if (!q.exec()) {
        const QString text = q.lastError().text();
        YLOG_ERROR(logger(), "Could not add upload of id %1 => %2", req->blob_text(), text);
        // The error is taken before the reset below, which destroys the statement that holds it.
        const Error failure = database_error(q.lastError(), database(), QStringLiteral("unable to insert item: %1").arg(text));
        m_insert.reset(); // prepared again next time (the connection may have changed)
        return failure;
    }
    q.finish();
    // Appended only once the row is written, so a failed insert leaves the order and the count as
    // they were.
    ids.push_back(req->id);
    return Error();
}

uploaddatabase::request_ptr uploaddatabase::next()
{
    // front() needs a non-empty list. The id is popped before its row is read, so an unreadable
    // row cannot block the requests behind it.
    const upload_id_t id = ids.front();
    ids.pop_front();
    YLOG_TRACE(logger(), "next() @ %1", id);

    QSqlQuery *const select = prepared(m_select, "SELECT id, blob FROM uploads WHERE id = :id");
    request_ptr req;
    Error failure;
    if (select)
        select->bindValue(QStringLiteral(":id"), id);
    if (!select || !select->exec()) {
        const QString text = select ? select->lastError().text() : NotOpen;
        YLOG_ERROR(logger(), "Could not find upload @ %1 => %2", count_text(), text);
        m_select.reset();
        failure = unreadable(id, text);
    } else if (!select->next()) {
        YLOG_ERROR(logger(), "Could not find upload @ %1", count_text());
        failure = unreadable(id, QStringLiteral("no row"));
    } else if (select->record().isEmpty()) {
        YLOG_TRACE(logger(), "NOPE %1", count_text());
        failure = unreadable(id, QStringLiteral("empty row"));
    } else {
        bool ok = false;
        QString why;
        req = yupl::uploadrequest::from_blob(select->value(1).toByteArray(), &ok, &why);
        if (!ok)
            failure = unreadable(id, why);
        else
            YLOG_TRACE(logger(), "dequeued %1 (%2) => %3", req->id, req->data->localpath, count_text());
    }
    // Ends the read before the DELETE and frees the statement for its next use. The test is needed
    // because a failed exec() has emptied the slot above.
    if (m_select)
        m_select->finish();

    // Parsing an empty blob gives a request with default data, so the caller can use req->data on
    // the failure paths as well.
    if (!req)
        req = yupl::uploadrequest::from_blob(QByteArray());
    if (failure.isError()) {
        // Not lost: the caller finishes it with the store's error.
        req->id = id;
        req->error = failure;
    }

    // The row goes whether or not it could be read. A failure here is only logged, as the id has
    // already left the order that next() follows.
    QSqlQuery *const del = prepared(m_delete, "DELETE FROM uploads WHERE id = :id");
    if (del)
        del->bindValue(QStringLiteral(":id"), id);
    if (!del || !del->exec()) {
        YLOG_ERROR(logger(), "Could not delete upload @ %1 => %2", count_text(), del ? del->lastError().text() : NotOpen);
        m_delete.reset();
    }
    return req;
}

// The row is deleted first and the id second, so a failed statement leaves the request in the
// line. An id without a row is no error, since a DELETE that matches nothing succeeds.
Error uploaddatabase::remove(const request_ptr &req)
{
    const auto q = query(QStringLiteral("DELETE FROM uploads WHERE id = :id"));
    if (q)
        q->bindValue(QStringLiteral(":id"), req->id);
    if (!q)
        return Error(Error::DatabaseError, QStringLiteral("unable to remote item: %1").arg(NotOpen));
    if (!q->exec())
        return database_error(q->lastError(), database(),
                              QStringLiteral("unable to remote item: %1").arg(q->lastError().text()));
    const auto it = std::find(ids.begin(), ids.end(), req->id);
    if (it != ids.end())
        ids.erase(it);
    return Error();
}

// Shared by load_id() and load_tag(). The columns are read by position, so the SQL must select id
// and then blob, and the warning needs a %1 for the error text. A failed query gives an empty
// list, just like one without matches.
std::vector<uploaddatabase::request_ptr> uploaddatabase::load(const QString &sql, const QString &name,
                                                              const QVariant &value, const char *warning)
{
    std::vector<request_ptr> out;
    const auto q = query(sql);
    if (q)
        q->bindValue(name, value);
    if (!q || !q->exec()) {
        YLOG_WARN(logger(), QString::fromLatin1(warning), q ? q->lastError().text() : NotOpen);
        return out;
    }
    while (q->next()) {
        bool ok = false;
        QString why;
        auto req = yupl::uploadrequest::from_blob(q->value(1).toByteArray(), &ok, &why);
        if (!ok) {
            const upload_id_t id = q->value(0).toInt();
            req->id = id; // the row still names the request
            req->error = unreadable(id, why);
        }
        out.push_back(std::move(req));
    }
    return out;
}

std::vector<uploaddatabase::request_ptr> uploaddatabase::load_id(upload_id_t id)
{
    return load(QStringLiteral("SELECT id, blob FROM uploads WHERE id = :id"), QStringLiteral(":id"), id,
                "unable to load from id: %1");
}

std::vector<uploaddatabase::request_ptr> uploaddatabase::load_tag(tag_t tag)
{
    return load(QStringLiteral("SELECT id, blob FROM uploads WHERE tag = :tag"), QStringLiteral(":tag"), tag,
                "unable to load from tag: %1");
}

// Reads before deleting, as the requests exist only in their rows. The id leaves the line even if
// the DELETE then fails, so next() will not come to it.
std::vector<uploaddatabase::request_ptr> uploaddatabase::take_id(upload_id_t id)
{
    auto found = load_id(id);
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    const auto q = query(QStringLiteral("DELETE FROM uploads WHERE id = :id"));
    if (q)
        q->bindValue(QStringLiteral(":id"), id);
    if (!q || !q->exec())
        YLOG_WARN(logger(), "unable to delete by id: %1", q ? q->lastError().text() : NotOpen);
    return found;
}

std::vector<uploaddatabase::request_ptr> uploaddatabase::take_tag(tag_t tag)
{
    auto found = load_tag(tag);
    // Also taken when the load failed; the line and the rows then stay as they are.
    if (found.empty())
        return found;
    // Collecting the ids in a set lets one pass filter the line. With ids 4, 5, 6, 7 and the tag
    // on 5 and 7, the line becomes 4, 6 in its old order.
    QSet<upload_id_t> taken;
    for (const auto &req : found)
        taken.insert(req->id);
    ids.erase(std::remove_if(ids.begin(), ids.end(), [&taken](upload_id_t id) { return taken.contains(id); }), ids.end());
    const auto q = query(QStringLiteral("DELETE FROM uploads WHERE tag = :tag"));
    if (q)
        q->bindValue(QStringLiteral(":tag"), tag);
    if (!q || !q->exec())
        YLOG_WARN(logger(), "unable to delete by tag: %1", q ? q->lastError().text() : NotOpen);
    return found;
}

// Counts the ids still in line, not the rows of the table.
QString uploaddatabase::count_text() const
{
    return QStringLiteral("count: %1").arg(ids.size());
}
