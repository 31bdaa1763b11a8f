/*
 * Keeps the queue of waiting downloads in an SQLite table named requests, together with a running
 * number of waiting rows, m_pending. Records enter through add() in state 1, come back out through
 * select() or takeNext(), and leave by a state change or a delete. Those changes are first
 * collected in memory by queueState() and queueRemove(), then written in one transaction by
 * setState() and remove(). open() has to come first, because db() gives out an invalid connection
 * until then. The frequent statements are cached in m_statements, which close() must empty before
 * the connection goes.
 */
#include "downloaddatabase.h"

#include "databasetemplate.h"
#include "filesystem.h"
#include "logging.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The function-local static is created on first use, so it does not depend on the order in which
// global objects are initialised.
const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DLDB");
    return l;
}

// runSelect() reads these columns by position, so a change of order here needs the same change
// there. The text ends inside the WHERE clause on purpose: callers append " AND queue = :queue" or
// " LIMIT :space" to it.
const char *const Columns =
    "SELECT id, callerid, localpath, remotepath, checksum, created, revision, modified, size, queue, attempts, flags, "
    "root "
    "FROM requests WHERE state = :state";

} // namespace

// Qt finds connections by this name, and addDatabase() replaces an existing connection of the same
// name. Two open instances would therefore get in each other's way.
const QString DownloadDatabase::ConnectionName = QStringLiteral("downloaddb");

DownloadDatabase::DownloadDatabase(const QString &folder) : m_path(folder + QStringLiteral("/dl.db")) {}

// close() returns at once when nothing was opened, so destroying an unused or already closed
// instance does nothing.
DownloadDatabase::~DownloadDatabase()
{
    close();
}

// Passing false keeps Qt from opening a closed connection by itself. Callers must check isOpen()
// on what they get, which is also how they notice that open() has not run.
QSqlDatabase DownloadDatabase::db() const
{
    if (!m_opened)
        return QSqlDatabase();
    return QSqlDatabase::database(ConnectionName, false);
}

Error DownloadDatabase::open()
{
    if (m_opened)
        return Error(Error::AlreadyStarted, QString());
    // Set before the connection exists because db(), used further down and in prepare(), returns
    // an invalid connection while the flag is false. close() also does nothing without it, and the
    // failure path below relies on close().
    m_opened = true;
    // Cuts the last part off the path: "/home/u/data/dl.db" gives "/home/u/data". SQLite creates a
    // missing file but not a missing folder.
    const QString folder = m_path.section(QLatin1Char('/'), 0, -2);
    if (!FileSystem::Exists(folder) && !FileSystem::MakePath(folder))
        return Error(Error::DoesNotExist, QStringLiteral("The database folder did not exist"));
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
        if (!database.isValid())
            return Error(Error::InvalidState, QStringLiteral("Invalid database"));
        // add(), remove() and setState() group their writes in transactions, so a driver without
        // them is refused here.
        if (!database.driver()->hasFeature(QSqlDriver::Transactions))
            return Error(Error::InvalidState, QStringLiteral("Database driver does not support transactions"));
        database.setDatabaseName(m_path);
        if (!database.open())
            return Error(Error::InvalidState,
                         QStringLiteral("Unable to open database %1 - %2").arg(database.databaseName(), database.lastError().text()));
    }
    QSqlDatabase database = db();
    // The queue lives only as long as the program: the file is deleted at
    // every start and emptied when opened, so flushing it to disk buys
    // nothing. Each download writes the queue several times; a write-ahead log
    // appends each commit, where a journal in memory rewrites the file's
    // pages and takes its locks anew at every commit (with flushes and a
    // journal file, a first sync of many small files took about a quarter
    // longer). A log left by a crash goes with the file at the next start:
    // SQLite applies none to a new, empty store. Closed, the store is its
    // file alone again.
    QSqlQuery pragma(database);
    if (!pragma.exec(QStringLiteral("PRAGMA synchronous=OFF")) || !pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        || !pragma.next() || pragma.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        // A file system without the log's shared memory: in memory, then.
        if (!pragma.exec(QStringLiteral("PRAGMA journal_mode=MEMORY")))
            YLOG_WARN(logger(), "The download queue is written to disk at each change: %1", pragma.lastError().text());
    }
    pragma = QSqlQuery();
    if (database.transaction()) {
        // Table, column, indexes and the clearing of old rows share one transaction, so a failure
        // halfway is rolled back as a whole.
        const Error err = prepare();
        if (err.isError()) {
            database.rollback();
            // The local handle must be dropped before close(), because Qt complains when a
            // connection is removed while a QSqlDatabase still refers to it.
            database = QSqlDatabase();
            close();
            return err;
        }
        database.commit();
        return Error();
    }
    return prepare();
}

// Brings a new or an existing file to the same layout, then empties it. Each step first looks at
// what is there, so running it on a complete file changes only the rows. It uses db(), so m_opened
// must already be set.
Error DownloadDatabase::prepare()
{
    QSqlDatabase database = db();
    bool failed = false;
    if (!table_exists(QStringLiteral("requests"), database, &failed)) {
        QSqlQuery create(database);
        if (!create.exec(QStringLiteral(
                "CREATE TABLE requests (id integer primary key autoincrement, callerid integer, localpath, remotepath, "
                "created integer, modified integer, revision integer, size integer, checksum varchar(32), queue integer, "
                "state integer, attempts integer, flags integer, root )")))
            return Error(Error::UnkownError, QStringLiteral("Unable to create requests table : %1").arg(create.lastError().text()));
    }
    if (failed)
        return Error(Error::UnkownError, QStringLiteral("Could not query database for metadata during initialization"));
    // A queue file of an earlier version gains the folder each download stays inside.
    const QSqlError added = require_column(QStringLiteral("requests"), QStringLiteral("root"), database);
    // A QSqlError is valid when it holds an error, so isValid() means failure here.
    if (added.isValid())
        return Error(Error::UnkownError, QStringLiteral("Unable to add the root column : %1").arg(added.text()));
    // The first index serves the selects by state, the second the duplicate check that add() makes
    // for each record.
    const QList<QPair<QString, QString>> indexes = {
        {QStringLiteral("stateindex"), QStringLiteral("CREATE INDEX stateindex ON requests (state)")},
        {QStringLiteral("localpathindex"), QStringLiteral("CREATE INDEX localpathindex ON requests (localpath)")}};
    for (const auto &index : indexes) {
        QSqlQuery q(database);
        // SQLite lists its indexes in sqlite_master; a count of 0 means this one has still to be
        // created. When the lookup itself fails, the index is skipped and opening goes on, as
        // indexes affect speed and not results.
        if (q.exec(QStringLiteral("SELECT count(1) FROM sqlite_master WHERE type='index' and name = '%1'").arg(index.first))
            && q.next() && q.value(0).toInt() == 0) {
            QSqlQuery create(database);
            if (!create.exec(index.second))
                return Error(Error::UnkownError, QStringLiteral("Could not create index for database"));
        }
    }
    QSqlQuery clear(database);
    if (!clear.exec(QStringLiteral("DELETE FROM requests")))
        return Error(Error::UnkownError, QStringLiteral("Unable to clear previous requests on startup %1").arg(clear.lastError().text()));
    // No row is left, so the counter starts again from the same point as the table.
    m_pending = 0;
    YLOG_TRACE(logger(), "Initialized %1", m_path);
    return Error();
}

// The order matters: cached statements go first, then the connection is closed, then its name is
// removed. The inner block ends the local handle's life before removeDatabase(), which expects no
// handle to be in use. The connection is fetched directly because db() already returns an invalid
// one once m_opened is false.
void DownloadDatabase::close()
{
    if (!m_opened)
        return;
    m_opened = false;
    m_statements.clear();
    {
        QSqlDatabase database = QSqlDatabase::database(ConnectionName, false);
        database.close();
    }
    QSqlDatabase::removeDatabase(ConnectionName);
}

// Empties the given list: each record ends up either counted in added or listed in dropped with
// its reason. The exception is an unusable connection, where the list stays untouched and error is
// set. The row's id is not written back to the record; callers learn it from a later select.
DownloadDatabase::AddResult DownloadDatabase::add(QList<Record> &records)
{
    AddResult result;
    QSqlDatabase database = db();
    if (!database.isValid() || !database.isOpen()) {
        YLOG_WARN(logger(), "Unable to add record %1", database.lastError().text());
        result.error = Error(Error::InvalidState, QStringLiteral("Invalid database connection"));
        return result;
    }
    const bool transaction = !records.isEmpty() && database.transaction();
    QList<Record> inserted;
    while (!records.isEmpty()) {
        Record record = records.takeFirst();
        // Rows inserted earlier in this batch are visible on the same connection, so duplicates
        // within one call are caught too. Of two records for "/d/a.txt", the first is inserted,
        // and the second finds a count of 1 and is dropped.
        QSqlQuery &exists = statement(QStringLiteral("SELECT count(1) from requests WHERE localpath = :path"));
        exists.bindValue(QStringLiteral(":path"), record->localpath);
        // Stays 0 when the lookup fails, so the record is still inserted rather than refused.
        int count = 0;
        if (!exists.exec() || !exists.next())
            YLOG_WARN(logger(), "Unable to query for exists %1", exists.lastError().text());
        else
            count = exists.value(0).toInt();
        // Resets the cached statement so that it holds no open read when the transaction commits.
        exists.finish();
        if (count > 0) {
            YLOG_WARN(logger(), "Duplicate request ignored for %1", record->localpath);
            result.dropped.append({record, Error(Error::AlreadyExists, QStringLiteral("A download to %1 is already queued").arg(record->localpath))});
            continue;
        }
        QSqlQuery &insert = statement(QStringLiteral(
            "INSERT INTO requests( callerid, localpath, remotepath, checksum, created, modified, revision, size, queue, "
            "state, attempts, flags, root )VALUES ( :callerid, :localpath, :remotepath, :checksum, :created, :modified, "
            ":revision, :size, :queue, :state, :attempts, :flags, :root )"));
        insert.bindValue(QStringLiteral(":callerid"), record->callerid);
        insert.bindValue(QStringLiteral(":localpath"), record->localpath);
        insert.bindValue(QStringLiteral(":remotepath"), record->remotepath);
        insert.bindValue(QStringLiteral(":checksum"), record->checksum);
        insert.bindValue(QStringLiteral(":created"), record->created);
        insert.bindValue(QStringLiteral(":modified"), record->modified);
        insert.bindValue(QStringLiteral(":revision"), record->revision);
        insert.bindValue(QStringLiteral(":size"), record->size);
        insert.bindValue(QStringLiteral(":queue"), record->queue);
        // New rows start as waiting with no attempts, whatever the record's own state and attempts
        // say.
        insert.bindValue(QStringLiteral(":state"), 1);
        insert.bindValue(QStringLiteral(":attempts"), 0);
        insert.bindValue(QStringLiteral(":flags"), record->flags);
        insert.bindValue(QStringLiteral(":root"), record->root);
        if (!insert.exec()) {
            // Not queued: the requester is answered instead of waiting for a row that is not there.
            YLOG_WARN(logger(), "Unable to persist queue %1", insert.lastError().text());
            result.dropped.append({record, Error(Error::DatabaseError, insert.lastError().text())});
            continue;
        }
        inserted.append(record);
    }
    // A failed commit undoes the whole batch, so records that had been inserted move to dropped
    // and their requesters get an answer as well.
    if (transaction && !database.commit()) {
        YLOG_WARN(logger(), "Unable to commit add %1", database.lastError().text());
        database.rollback();
        for (const Record &record : inserted)
            result.dropped.append({record, Error(Error::DatabaseError, database.lastError().text())});
        inserted.clear();
    }
    // Counting waits until the commit is settled, so m_pending and the totals cover only rows that
    // were kept. Two records of queue 5 with sizes 100 and 50 add Count(1, 100) and Count(1, 50)
    // to one entry, and m_pending rises by 2.
    for (const Record &record : inserted) {
        Count &perQueue = result.added[record->queue];
        perQueue += Count(1, record->size);
        result.total += Count(1, record->size);
        ++m_pending;
    }
    return result;
}

// Shared by the three selects. byQueue and limited must match the text: each tells whether :queue
// or :space occurs in it and needs a value.
DownloadDatabase::SelectResult DownloadDatabase::runSelect(const QString &sql, int queue, int space, bool byQueue,
                                                           bool limited)
{
    SelectResult result;
    QSqlDatabase database = db();
    if (!database.isValid() || !database.isOpen()) {
        YLOG_WARN(logger(), "Invalid database connection %1", database.lastError().text());
        result.error = Error(Error::InvalidState, QStringLiteral("Invalid database connection"));
        return result;
    }
    QSqlQuery &q = statement(sql);
    q.bindValue(QStringLiteral(":state"), 1);
    if (byQueue)
        q.bindValue(QStringLiteral(":queue"), queue);
    if (limited)
        q.bindValue(QStringLiteral(":space"), space);
    if (!q.exec()) {
        result.error = Error(Error::InvalidState, QStringLiteral("Unable to query %1").arg(q.lastError().text()));
        return result;
    }
    while (q.next()) {
        auto r = std::make_shared<DownloadRecord>();
        r->id = q.value(0).toInt();
        r->callerid = q.value(1).toInt();
        r->localpath = q.value(2).toString();
        r->remotepath = q.value(3).toString();
        r->checksum = q.value(4).toString();
        r->created = q.value(5).toUInt();
        r->revision = q.value(6).toInt();
        r->modified = q.value(7).toUInt();
        r->size = q.value(8).toLongLong();
        r->queue = q.value(9).toInt();
        r->attempts = q.value(10).toInt();
        r->flags = q.value(11).toInt();
        r->root = q.value(12).toString();
        // Changes the record in memory while the row keeps state 1. Until the caller writes the
        // new state through queueState() and setState(), another select returns the same row
        // again.
        r->state = 2;
        result.records.append(r);
    }
    q.finish();
    return result;
}

// The counter saves a query when nothing waits.
DownloadDatabase::SelectResult DownloadDatabase::select(int queue)
{
    if (m_pending == 0)
        return SelectResult();
    return runSelect(QLatin1String(Columns) + QStringLiteral(" AND queue = :queue"), queue, 0, true, false);
}

// Takes up to space rows from any queue, in no promised order. An empty answer is read as "nothing
// waits" and resets m_pending, so space must be above 0: LIMIT 0 would also return no rows.
DownloadDatabase::SelectResult DownloadDatabase::takeNext(int space)
{
    if (m_pending == 0)
        return SelectResult();
    SelectResult result = runSelect(QLatin1String(Columns) + QStringLiteral(" LIMIT :space"), -1, space, false, true);
    if (!result.error.isError() && result.records.isEmpty())
        m_pending = 0;
    return result;
}

DownloadDatabase::SelectResult DownloadDatabase::selectWaiting()
{
    return runSelect(QLatin1String(Columns), -1, 0, false, false);
}

void DownloadDatabase::queueRemove(int id)
{
    m_removals.append(id);
}

// Deletes the collected ids in one transaction, which costs one commit instead of one per row.
// While the database is closed the ids stay collected. An id leaves the list as soon as it is
// tried, so a failing delete is logged and not repeated.
void DownloadDatabase::remove()
{
    QSqlDatabase database = db();
    if (m_removals.isEmpty() || !database.isOpen())
        return;
    database.transaction();
    while (!m_removals.isEmpty()) {
        QSqlQuery &q = statement(QStringLiteral("DELETE FROM requests WHERE id=:id"));
        q.bindValue(QStringLiteral(":id"), m_removals.takeFirst());
        if (!q.exec())
            YLOG_WARN(logger(), "Unable to delete %1", q.lastError().text());
    }
    if (!database.commit())
        YLOG_WARN(logger(), "Unable to commit delete %1", database.lastError().text());
}

// Keeps the shared record, not a copy of its state. setState() writes the value the record has by
// then: queued with 2 and changed to 3 before the write, it is stored as 3.
void DownloadDatabase::queueState(const Record &record)
{
    m_stateWrites.append(record);
}

void DownloadDatabase::setState()
{
    QSqlDatabase database = db();
    if (m_stateWrites.isEmpty() || !database.isOpen())
        return;
    database.transaction();
    while (!m_stateWrites.isEmpty()) {
        const Record r = m_stateWrites.takeFirst();
        QSqlQuery &q = statement(QStringLiteral("UPDATE requests SET state=:state WHERE id=:id"));
        q.bindValue(QStringLiteral(":state"), r->state);
        q.bindValue(QStringLiteral(":id"), r->id);
        if (!q.exec())
            YLOG_WARN(logger(), "Unable to update %1", q.lastError().text());
        else if (q.numRowsAffected() != 1)
            YLOG_DEBUG(logger(), "No request affected by update of id %1 to state %2", r->id, r->state);
        // A write of any state but 1 takes one off the waiting number: 3 becomes 2 after a write
        // of state 2, while a write of state 1 leaves it at 3. The check keeps the counter from
        // going below zero.
        if (r->state != 1 && m_pending > 0)
            --m_pending;
    }
    if (!database.commit())
        YLOG_WARN(logger(), "Unable to commit update %1", database.lastError().text());
}

// The reference points into m_statements, so it must not be kept past close(). Bound values and an
// open result stay with the statement, which is why readers call finish() when done.
QSqlQuery &DownloadDatabase::statement(const QString &sql)
{
    return m_statements.get(db(), sql);
}

// Deletes at once, without the collecting that remove() relies on. m_pending is left as it is;
// takeNext() sets it to 0 when it finds no waiting row.
Error DownloadDatabase::clearNotInState(int state)
{
    QSqlDatabase database = db();
    if (!database.isOpen())
        return Error(Error::InvalidState, QStringLiteral("Invalid database"));
    QSqlQuery q(database);
    q.prepare(QStringLiteral("DELETE FROM requests WHERE state != :state"));
    q.bindValue(QStringLiteral(":state"), state);
    if (!q.exec())
        return Error(Error::InvalidState, QStringLiteral("Unable to delete %1").arg(q.lastError().text()));
    return Error();
}

// Unlike queueRemove(), this deletes immediately. An id without a row is logged but still counts
// as success, since the row is absent either way.
Error DownloadDatabase::removeOne(int id)
{
    QSqlDatabase database = db();
    if (!database.isOpen())
        return Error(Error::InvalidState, QStringLiteral("Invalid database"));
    QSqlQuery q(database);
    q.prepare(QStringLiteral("DELETE FROM requests WHERE id = :id"));
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec())
        return Error(Error::InvalidState, QStringLiteral("Unable to delete %1").arg(q.lastError().text()));
    if (q.numRowsAffected() != 1)
        YLOG_WARN(logger(), "Invalid number of rows removed. expected: 1 actual: %1", q.numRowsAffected());
    return Error();
}
