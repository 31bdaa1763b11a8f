/*
 * Stores the file list of a download job in an SQLite table named files and tracks each file's
 * status there. A committer fills the table: add() puts files on a waiting list, and commit()
 * opens the database when first needed, stores what it can and adds it to the job's total. stop()
 * makes a last commit, closes the database, deletes its file if the job is not kept, and emits
 * finished(). Once the table is filled, pending() hands out waiting rows and the set methods
 * record what became of them.
 */
#include "downloadjobdatabase.h"

#include "filesystem.h"
#include "logging.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DLJDB");
    return l;
}

// A logger name of its own lets the committer's messages be told apart from those of the database
// class.
const log4cxx::LoggerPtr &committerLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DJC");
    return l;
}

} // namespace

DownloadJobDatabase::DownloadJobDatabase(const QString &connectionName, const QString &path)
    : YDao::DatabaseTemplate(connectionName, path)
{
}

// The methods that run statements ask this first, so a call before open or after close ends in a
// NotOpen error, or in no action, instead of a failing query.
bool DownloadJobDatabase::usable() const
{
    const QSqlDatabase db = database();
    return db.isValid() && db.isOpen();
}

// Must run on an open connection and outside a transaction, as commit() does right after opening.
// The results are not checked: if SQLite refuses a setting, writing still works, only slower.
void DownloadJobDatabase::writeWithoutSync()
{
    if (!usable())
        return;
    QSqlQuery q(database());
    q.exec(QStringLiteral("PRAGMA synchronous=OFF"));
    q.exec(QStringLiteral("PRAGMA journal_mode=MEMORY"));
}

// Creates what is missing and keeps existing rows, so a job's list survives being opened again.
Error DownloadJobDatabase::initialize()
{
    QSqlDatabase db = database();
    bool failed = false;
    if (!table_exists(QStringLiteral("files"), db, &failed)) {
        QSqlQuery create(db);
        if (!create.exec(QStringLiteral(
                "CREATE TABLE files (id integer primary key autoincrement, filename, uri, localpath, relativeuri, "
                "checksum, status integer, bytes integer, modified integer, created integer, revision integer, error, "
                "attempts integer )")))
            return Error(Error::UnkownError, create.lastError().text());
    }
    if (failed)
        return Error(Error::UnkownError, QStringLiteral("Could not query database for metadata during initialization"));
    // The unique index makes SQLite refuse a second row with the same uri. addFiles() depends on
    // this, as it does not look for duplicates itself. The status index serves pending() and its
    // search for waiting rows.
    const QList<QPair<QString, QString>> indexes = {
        {QStringLiteral("statusindex"), QStringLiteral("CREATE INDEX statusindex ON files (status)")},
        {QStringLiteral("uniqueuriindex"), QStringLiteral("CREATE UNIQUE INDEX uniqueuriindex ON files (uri)")}};
    for (const auto &index : indexes) {
        QSqlQuery q(db);
        // A count of 0 in sqlite_master means the index does not exist yet; creating it twice
        // would be an error.
        if (q.exec(QStringLiteral("SELECT count(1) FROM sqlite_master WHERE type='index' and name = '%1'").arg(index.first))
            && q.next() && q.value(0).toInt() == 0) {
            QSqlQuery create(db);
            if (!create.exec(index.second))
                return Error(Error::UnkownError, QStringLiteral("Could not create index for database"));
        }
    }
    return Error();
}

// Each file is tried on its own, and a refused insert does not stop the rest of the batch. With
// sizes 10, 20 and 30, where the second uri is already stored, stored receives Count(1, 10) and
// Count(1, 30), and the second file alone remains in the list.
DownloadJobDatabase::AddResult DownloadJobDatabase::addFiles(QList<File> &files)
{
    AddResult result;
    if (!usable()) {
        result.error = Error(Error::NotOpen, QString());
        return result;
    }
    QSqlDatabase db = database();
    // If no transaction can be started, each insert takes effect by itself and the commit check
    // below is skipped.
    const bool transaction = db.transaction();
    QList<File> kept;
    QList<File> stored;
    for (const File &f : qAsConst(files)) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO files ( filename, uri, localpath, relativeuri, checksum, status, bytes, modified, created, "
            "revision, attempts )VALUES(:filename, :uri, :localpath, :relativeuri, :checksum, :status, :bytes, "
            ":modified, :created, :revision, :attempts )"));
        q.bindValue(QStringLiteral(":filename"), f.filename);
        q.bindValue(QStringLiteral(":uri"), f.uri);
        q.bindValue(QStringLiteral(":relativeuri"), f.relativeuri);
        q.bindValue(QStringLiteral(":localpath"), f.localpath);
        q.bindValue(QStringLiteral(":checksum"), f.checksum);
        // Taken from the file as it is. File starts with status 0 and pending() looks for 1, so
        // the caller must set Waiting for the file to be found.
        q.bindValue(QStringLiteral(":status"), f.status);
        q.bindValue(QStringLiteral(":bytes"), f.bytes);
        q.bindValue(QStringLiteral(":created"), f.created);
        q.bindValue(QStringLiteral(":modified"), f.modified);
        q.bindValue(QStringLiteral(":revision"), f.revision);
        q.bindValue(QStringLiteral(":attempts"), 0);
        if (q.exec()) {
            stored.append(f);
            result.stored += Count(1, f.bytes);
        } else {
            YLOG_WARN(logger(), "%1", q.lastError().text());
            kept.append(f);
        }
    }
    if (transaction && !db.commit()) {
        const QString why = db.lastError().text();
        db.rollback();
        YLOG_TRACE(logger(), "Error committing queue %1", why);
        // Nothing of the batch reached the file: every file stays waiting for the next commit.
        result.error = Error(Error::DatabaseError, QString());
        // The counts were gathered before the commit failed, so they are reset; commit() adds
        // stored to the job's total even when there is an error.
        result.stored = Count();
        return result;
    }
    files = kept;
    return result;
}

// Reads up to max waiting rows without changing them. The same rows come back on the next call
// until the caller gives them another status, for example with setStatusAndPath().
DownloadJobDatabase::PendingResult DownloadJobDatabase::pending(int max, int job)
{
    PendingResult result;
    if (!usable()) {
        result.error = Error(Error::NotOpen, QString());
        return result;
    }
    QSqlQuery q(database());
    // The values below are read by position, so this column order and the numbers in the loop must
    // change together.
    q.prepare(QStringLiteral("SELECT id, filename, uri, relativeuri, localpath, checksum, status, bytes, modified, "
                             "created, revision, attempts FROM files WHERE status = :status LIMIT :max"));
    q.bindValue(QStringLiteral(":status"), int(Waiting));
    q.bindValue(QStringLiteral(":max"), max);
    if (!q.exec())
        return result;
    while (q.next()) {
        File f;
        f.id = q.value(0).toInt();
        f.filename = q.value(1).toString();
        f.uri = q.value(2).toString();
        f.relativeuri = q.value(3).toString();
        f.localpath = q.value(4).toString();
        f.checksum = q.value(5).toString();
        f.status = q.value(6).toInt();
        f.bytes = q.value(7).toLongLong();
        f.modified = q.value(8).toUInt();
        f.created = q.value(9).toUInt();
        f.revision = q.value(10).toInt();
        f.attempts = q.value(11).toInt();
        // The table has no job column; the caller's number is put on each file so that later
        // results can be matched to the job.
        f.job = job;
        // ids, files and count are filled in the same step, so they describe the same rows.
        result.ids.insert(f.id);
        result.files.append(f);
        result.count += Count(1, f.bytes);
    }
    return result;
}

// Expects a query that returns the number of rows first and the sum of bytes second. bindStatus
// must be true exactly when the text contains :status.
static DownloadJobDatabase::CountResult countQuery(QSqlDatabase db, const QString &sql, bool bindStatus)
{
    DownloadJobDatabase::CountResult result;
    QSqlQuery q(db);
    q.prepare(sql);
    if (bindStatus)
        q.bindValue(QStringLiteral(":status"), int(DownloadJobDatabase::Done));
    if (!q.exec()) {
        result.error = Error(Error::DatabaseError, q.lastError().text());
        return result;
    }
    // For an empty table sum(bytes) is NULL, which Qt converts to 0, so the result is Count(0, 0).
    if (q.next())
        result.count = Count(q.value(0).toInt(), q.value(1).toLongLong());
    return result;
}

// Failed files are counted as well: rows with statuses 1, 2, 3 and 4 give a count of 3.
DownloadJobDatabase::CountResult DownloadJobDatabase::recount()
{
    if (!usable())
        return {Error(Error::NotOpen, QString()), Count()};
    CountResult r = countQuery(database(), QStringLiteral("SELECT count(1), sum(bytes) FROM files WHERE status != :status"), true);
    qDebug() << "Recounted" << r.count.toString();
    return r;
}

DownloadJobDatabase::CountResult DownloadJobDatabase::countAll()
{
    if (!usable())
        return {Error(Error::NotOpen, QString()), Count()};
    return countQuery(database(), QStringLiteral("SELECT count(1), sum(bytes) FROM files"), false);
}

// Puts every file that is not done back to waiting, so that pending() finds it again. Statuses 1,
// 2, 3 and 4 become 1, 1, 3 and 1. rows is 3 in that case, because SQLite also counts the row that
// already had status 1. The number of attempts is kept.
DownloadJobDatabase::UpdateResult DownloadJobDatabase::setAllStatus()
{
    UpdateResult result;
    if (!usable()) {
        result.error = Error(Error::NotOpen, QString());
        return result;
    }
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE files SET status = :status WHERE status != :notstatus"));
    q.bindValue(QStringLiteral(":status"), int(Waiting));
    q.bindValue(QStringLiteral(":notstatus"), int(Done));
    if (!q.exec()) {
        result.error = Error(Error::DatabaseError, q.lastError().text());
        result.failures = 1;
        return result;
    }
    // The printed 1 and 3 are the values of Waiting and Done, typed in by hand; they need changing
    // if the enum does.
    qDebug() << "EXECUTE" << q.lastQuery() << 1 << 3;
    result.rows = q.numRowsAffected();
    return result;
}

// Gives all files the one status passed in and ignores their own status field, while the local
// path comes from each file. A failing row does not stop the others, and error then holds the last
// failure. An unknown id is no failure: it just adds 0 to rows.
DownloadJobDatabase::UpdateResult DownloadJobDatabase::setStatusAndPath(QList<File> &files, int status)
{
    UpdateResult result;
    if (!usable()) {
        result.error = Error(Error::NotOpen, QString());
        return result;
    }
    QSqlDatabase db = database();
    const bool transaction = db.transaction();
    for (const File &f : qAsConst(files)) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE files SET status = :status, localpath = :localpath WHERE id = :id"));
        q.bindValue(QStringLiteral(":status"), status);
        q.bindValue(QStringLiteral(":localpath"), f.localpath);
        q.bindValue(QStringLiteral(":id"), f.id);
        if (!q.exec()) {
            ++result.failures;
            result.error = Error(Error::DatabaseError, q.lastError().text());
        } else {
            result.rows += q.numRowsAffected();
        }
    }
    if (transaction)
        db.commit();
    return result;
}

// attempts is the new total, not an amount to add. An id that is not in the table gives rows 0 and
// no error, so a caller that needs to know must look at rows.
DownloadJobDatabase::UpdateResult DownloadJobDatabase::setStatusAndAttempts(int id, int attempts, int status)
{
    UpdateResult result;
    if (!usable()) {
        result.error = Error(Error::NotOpen, QString());
        return result;
    }
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE files SET status = :status, attempts = :attempts WHERE id = :id"));
    q.bindValue(QStringLiteral(":status"), status);
    q.bindValue(QStringLiteral(":attempts"), attempts);
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec()) {
        result.failures = 1;
        result.error = Error(Error::DatabaseError, q.lastError().text());
        return result;
    }
    result.rows = q.numRowsAffected();
    return result;
}

// Here status and path both come from the file itself. Success means that the statement ran, even
// if no row has this id.
Error DownloadJobDatabase::setStatus(const File &file)
{
    if (!usable())
        return Error(Error::NotOpen, QString());
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE files SET status = :status, localpath = :localpath WHERE id = :id"));
    q.bindValue(QStringLiteral(":status"), file.status);
    q.bindValue(QStringLiteral(":localpath"), file.localpath);
    q.bindValue(QStringLiteral(":id"), file.id);
    if (!q.exec())
        return Error(Error::DatabaseError, q.lastError().text());
    return Error();
}

// The database must be closed first. A failed removal counts as an error only while the file still
// exists, so a file that was never created is a success.
Error DownloadJobDatabase::removeFile()
{
    if (isOpen())
        return Error(Error::AlreadyStarted, QString());
    if (!FileSystem::Remove(databasePath(), true) && FileSystem::Exists(databasePath())) {
        YLOG_WARN(logger(), "unable to remove database file %1", databasePath());
        return Error(Error::CannotCreate, QString());
    }
    return Error();
}

// Takes ownership of commit, which stop() or the destructor deletes. A null commit is accepted:
// description() then returns an empty description, and add() and stop() do nothing.
DownloadJobComitter::DownloadJobComitter(DownloadJobCommit *commit, QObject *parent)
    : QObject(parent), m_commit(commit), m_last(commit ? commit->description : DownloadJobDescription())
{
    // Qt can pass arguments between threads only for types it knows, so this happens before anyone
    // can connect to the object.
    register_download_meta_types();
}

// stop() sets m_commit to null, so this branch runs only when stop() was never called.
DownloadJobComitter::~DownloadJobComitter()
{
    if (m_commit) {
        m_commit->database.close(false);
        delete m_commit;
    }
}

// Falls back on the copy in m_last once stop() has deleted the state, so the final total can still
// be read.
DownloadJobDescription DownloadJobComitter::description() const
{
    return m_commit ? m_commit->description : m_last;
}

// Needs a non-null m_commit, which both callers check. With nothing waiting it returns before
// opening, so a job without files creates no database. When opening fails, the waiting files stay
// and are tried again at the next commit.
Error DownloadJobComitter::commit()
{
    if (m_commit->waiting.isEmpty())
        return Error();
    if (!m_commit->database.isOpen()) {
        const QString path = m_commit->description.databasepath;
        const QString folder = path.section(QLatin1Char('/'), 0, -2);
        if (!FileSystem::Exists(folder) && !FileSystem::MakePath(folder))
            return Error(Error::DoesNotExist, QStringLiteral("The database folder did not exist"));
        m_commit->database.configure(m_commit->description.name, path);
        const Error err = m_commit->database.open();
        if (err.isError()) {
            qDebug() << "error opening database" << err.message();
            return err;
        }
        // Has to follow open(), because it does nothing on a closed connection, and precede
        // addFiles(), which starts a transaction.
        m_commit->database.writeWithoutSync();
    }
    // Removes the stored files from waiting; refused ones stay there and are tried again next
    // time.
    const DownloadJobDatabase::AddResult r = m_commit->database.addFiles(m_commit->waiting);
    if (r.error.isError())
        qDebug() << "Error committing files" << r.error.message();
    // Needs no check of the error, since stored is empty whenever addFiles() reports one.
    m_commit->description.total += r.stored;
    m_last = m_commit->description;
    return r.error;
}

// New files join those left from earlier calls. If 50 files could not be stored because the
// database did not open, a call with 20 more tries all 70.
void DownloadJobComitter::add(QList<DownloadJobDatabase::File> files)
{
    if (!m_commit || files.isEmpty())
        return;
    m_commit->waiting.append(files);
    const Error err = commit();
    if (err.isError()) {
        YLOG_ERROR(committerLogger(), "Unable to commit job %1", err.message());
        emit failure(err);
    }
}

// Ends the committer's work; a second call returns at once and emits nothing. The order is fixed:
// the last commit updates the total, the description is copied before its owner is deleted, and
// the database is closed before removeFile(), which refuses an open one.
void DownloadJobComitter::stop(bool keep)
{
    if (!m_commit)
        return;
    if (keep)
        YLOG_TRACE(committerLogger(), "Commit completed to %1", m_commit->description.databasepath);
    else
        YLOG_TRACE(committerLogger(), "Cancelled commit. Cleaning up");
    commit();
    m_last = m_commit->description;
    m_commit->database.close(keep);
    if (!keep && m_commit->database.removeFile().isError())
        qDebug() << "Failed to remove db after clear";
    delete m_commit;
    // From here on add() and the destructor skip their work. finished() comes after this, so a
    // receiver that calls description() gets the saved copy.
    m_commit = nullptr;
    emit finished();
}
