// The file and folder rows of the sync database.

#include "ysyncdatabase.h"

#include "logging.h"
#include "syncdata.h"

#include <QFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSet>
#include <QSqlRecord>
#include <QVariant>

#include <sqlite3.h>

#include <memory>

#include "ysyncdatabase_p.h"

namespace YDao {

namespace {

// Binds the columns that insertFileRow and updateFile share. The prepared statement is reused
// between calls, so a column added to either SQL text needs its bind here or in that method;
// otherwise it could carry the value of the row before. The callers add the status themselves, and
// updateFile also adds the new path and the id.
void bindFile(QSqlQuery &q, const YSyncFile &file)
{
    q.bindValue(QStringLiteral(":ywc_remotepath"), file.remotePath());
    q.bindValue(QStringLiteral(":ywc_remotesize"), file.remoteSize());
    q.bindValue(QStringLiteral(":ywc_localpath"), file.localPath());
    q.bindValue(QStringLiteral(":ywc_localsize"), file.localSize());
    // The relative path column is always written as a typed null, so the row object is not asked
    // for one.
    q.bindValue(QStringLiteral(":ywc_relativepath"), QVariant(QVariant::String));
    q.bindValue(QStringLiteral(":ywc_created"), file.created());
    q.bindValue(QStringLiteral(":ywc_modified"), file.modified());
    // readFilesInStep reads this column back as modifiedMs, the modification time in milliseconds,
    // while ywc_modified beside it is read back as modified.
    q.bindValue(QStringLiteral(":ywc_updated"), file.updated());
    q.bindValue(QStringLiteral(":ywc_checksum"), file.checksum());
    // The state is stored as its text name. Some queries below spell 'UpdatedFileState' and
    // 'UploadingFileState' out in their SQL, so the names fileStateToString gives must stay equal
    // to those literals, or the queries stop matching rows.
    q.bindValue(QStringLiteral(":ywc_state"), YSync::fileStateToString(file.state()));
    q.bindValue(QStringLiteral(":ywc_uuid"), file.uuid().toString());
    q.bindValue(QStringLiteral(":ywc_revision"), file.revision());
    q.bindValue(QStringLiteral(":ywc_folderid"), file.folderId());
}

// Binds what the folder insert and the folder update have in common. The id is left out because
// the insert lets the database assign it, while execFolderUpdate binds it as the key of the row to
// change.
void bindFolder(QSqlQuery &q, const YSync::FolderEntry &folder)
{
    q.bindValue(QStringLiteral(":remotepath"), folder.remotePath());
    q.bindValue(QStringLiteral(":localpath"), folder.localPath());
    q.bindValue(QStringLiteral(":basepath"), folder.basePath());
    q.bindValue(QStringLiteral(":relativepath"), QVariant(QVariant::String));
    q.bindValue(QStringLiteral(":parent"), folder.parentId());
    q.bindValue(QStringLiteral(":state"), YSync::folderStateName(folder.state()));
}

// One text for updateFolder and updateFolderUncertain. Its placeholders are those of bindFolder
// plus :id, so a new column has to be added to the text, to bindFolder and to the insert in
// insertFolder together.
const char *const UpdateFolderSql =
    "UPDATE ywt_folders SET ywc_remotepath = :remotepath, ywc_localpath = :localpath, ywc_basepath = :basepath, "
    "ywc_relativepath = :relativepath, ywc_parent = :parent, ywc_state = :state WHERE ywc_id = :id";

// The rows the folder update changed; -1 when it failed (error set).
int execFolderUpdate(QSqlQuery &q, const YSync::FolderEntry &folder, QSqlError *error)
{
    const Finish finished(q);
    bindFolder(q, folder);
    q.bindValue(QStringLiteral(":id"), folder.id());
    if (!q.exec()) {
        *error = q.lastError();
        return -1;
    }
    // SQLite counts the rows the WHERE clause matched, even when the new values equal the old
    // ones. A result of 0 therefore means that no row has this id, not that nothing differed.
    return q.numRowsAffected();
}

// Expects a query that was executed and not yet stepped. Each row is built from a full record,
// which looks columns up by name; that is fine for folders, while file rows take the
// specialisation below.
template<typename Row>
QList<Row> rowsOf(QSqlQuery &q)
{
    QList<Row> rows;
    while (q.next())
        rows.append(Row(q.record()));
    return rows;
}

// A file row is read at its columns' places, found once: a whole table of
// them is read at every start.
template<>
QList<YSyncFile> rowsOf<YSyncFile>(QSqlQuery &q)
{
    QList<YSyncFile> rows;
    // The places come from the result itself and not from a fixed order, because the queries use
    // SELECT * and the column order is that of the table in the file. The record is available
    // before the first next().
    const YSyncFile::Columns columns = YSyncFile::Columns::of(q.record());
    while (q.next())
        rows.append(YSyncFile(q, columns));
    return rows;
}

// Undoes or keeps the statements since a savepoint; used by the one step that
// must either happen as a whole or not at all (replacing a file row).
class Savepoint
{
public:
    // SAVEPOINT works both inside a transaction the caller has opened and without one, where it
    // starts its own. That is why it is used here instead of BEGIN, which fails inside a
    // transaction. Check isActive() before relying on the undo.
    Savepoint(const QSqlDatabase &db, const char *name) : m_db(db), m_name(QLatin1String(name))
    {
        QSqlQuery q(m_db);
        m_active = q.exec(QStringLiteral("SAVEPOINT %1").arg(m_name));
    }
    // An early return without finish() undoes the work. insertFile depends on this when its delete
    // fails.
    ~Savepoint()
    {
        if (m_active)
            finish(false);
    }
    bool isActive() const { return m_active; }
    // ROLLBACK TO undoes the statements but leaves the savepoint on SQLite's stack, so RELEASE has
    // to follow in both cases. Without a surrounding transaction the RELEASE is also what commits.
    // Clearing the flag afterwards keeps the destructor from ending the savepoint a second time.
    void finish(bool keep)
    {
        QSqlQuery q(m_db);
        if (!keep)
            q.exec(QStringLiteral("ROLLBACK TO %1").arg(m_name));
        q.exec(QStringLiteral("RELEASE %1").arg(m_name));
        m_active = false;
    }

private:
    // QSqlDatabase is a handle, so this copy refers to the same connection as the store. A
    // savepoint covers just the statements of its own connection.
    QSqlDatabase m_db;
    QString m_name;
    bool m_active = false;
};

} // namespace

// --- files -------------------------------------------------------------------

bool YSyncDatabase::insertFileRow(YSyncFile &file, QSqlError *error)
{
    // The new path is not among the columns, so a move target set on the file is not stored by an
    // insert; updateFile writes it. The id is missing too, because SQLite assigns it.
    QSqlQuery &q = statement(QStringLiteral("INSERT INTO ywt_files (ywc_remotepath, ywc_remotesize, ywc_localpath, ywc_localsize, "
                             "ywc_relativepath, ywc_created, ywc_modified, ywc_updated, ywc_status, ywc_checksum, "
                             "ywc_state, ywc_uuid, ywc_revision, ywc_folderid )values(:ywc_remotepath, "
                             ":ywc_remotesize, :ywc_localpath, :ywc_localsize, :ywc_relativepath, :ywc_created, "
                             ":ywc_modified, :ywc_updated, :ywc_status, :ywc_checksum, :ywc_state, :ywc_uuid, "
                             ":ywc_revision, :ywc_folderid )"));
    const Finish finished(q);
    bindFile(q, file);
    q.bindValue(QStringLiteral(":ywc_status"), QStringLiteral("lololol"));
    if (!q.exec()) {
        *error = q.lastError();
        return false;
    }
    // The id is taken after success alone, so a file whose insert failed keeps the id it came
    // with.
    file.setId(q.lastInsertId().toLongLong());
    return true;
}

// Tries a plain insert first and treats any failure as a possible clash with a stored row. It then
// deletes the row at that local path and calls itself once with nested set, which stops a second
// replacement. For example, with row 7 stored at /s/a.txt, the first insert fails, row 7 goes and
// the retry stores the file under a new id. If the retry fails as well, the rollback brings row 7
// back.
bool YSyncDatabase::insertFile(YSyncFile &file, bool nested)
{
    QSqlError error;
    if (insertFileRow(file, &error))
        return true;
    if (nested) {
        YLOG_WARN(logger(), "Error inserting into ywt_files nested %1 %2 %3", error.text(), file.remotePath(),
                  file.checksum());
        return false;
    }
    // Replace the row at the same local path: the delete and the new row
    // happen together or not at all, so a failed retry keeps the stored row.
    Savepoint replace(db(), "ywt_replace_file");
    // Deleting zero rows counts as success, so a failure that had nothing to do with the local
    // path still gets its one retry. The text logged here is the error of the first insert, not
    // that of the delete.
    if (!replace.isActive() || !deleteFileByLocalPath(file.localPath())) {
        YLOG_WARN(logger(), "Error inserting into ywt_files %1 %2 %3", error.text(), file.remotePath(),
                  file.checksum());
        return false;
    }
    if (!insertFile(file, true)) {
        // Brings the deleted row back with its old id, so whatever refers to that id stays valid.
        replace.finish(false);
        YLOG_TRACE(logger(), "Nested file insert fail");
        return false;
    }
    replace.finish(true);
    return true;
}

// Finds the row by id and writes all the other columns, so pass a complete row, normally one read
// from the store and then changed. A partly filled object would overwrite the stored values with
// its defaults.
bool YSyncDatabase::updateFile(const YSyncFile &file)
{
    QSqlQuery &q = statement(QStringLiteral("UPDATE ywt_files SET ywc_remotepath = :ywc_remotepath, ywc_remotesize = "
                             ":ywc_remotesize, ywc_localpath = :ywc_localpath, ywc_localsize = :ywc_localsize, "
                             "ywc_relativepath = :ywc_relativepath, ywc_created = :ywc_created, ywc_modified = "
                             ":ywc_modified, ywc_updated = :ywc_updated, ywc_status = :ywc_status, ywc_checksum = "
                             ":ywc_checksum, ywc_state = :ywc_state, ywc_uuid = :ywc_uuid, ywc_revision = "
                             ":ywc_revision, ywc_folderid = :ywc_folderid, ywc_newpath = :ywc_newpath WHERE ywc_id = "
                             ":id"));
    const Finish finished(q);
    bindFile(q, file);
    q.bindValue(QStringLiteral(":ywc_status"), QStringLiteral(""));
    // A missing target must reach the table as SQL NULL, because getMovingFiles tells rows with a
    // target from those without by "is not null".
    q.bindValue(QStringLiteral(":ywc_newpath"), file.newPath().isNull() ? QVariant(QVariant::String)
                                                                          : QVariant(file.newPath()));
    q.bindValue(QStringLiteral(":id"), file.id());
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to update file by id %1", q.lastError().text());
        return false;
    }
    const int changed = q.numRowsAffected();
    // Zero rows means the id is not stored, for instance because insertFile replaced the row and
    // gave it a new id since the caller read it.
    if (changed != 1) {
        YLOG_TRACE(logger(), "Updated file state '%3' %1 %2 - '%4' - '%5'", YSync::fileStateToString(file.state()),
                   file.remotePath(), changed, file.uuid().toString(), file.localPath());
        return false;
    }
    return true;
}

// Returns true when the statement ran, even if no row had the id. deleteFolder differs: it reports
// a missing row as false.
bool YSyncDatabase::deleteFileById(const YSyncFile &file)
{
    QSqlQuery &q = statement(QStringLiteral("DELETE FROM ywt_files WHERE ywc_id = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":id"), file.id());
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to delete file %1 ", q.lastError().text());
        return false;
    }
    return true;
}

// A path without a row is a success here, and insertFile needs it so: its retry goes ahead whether
// or not there was something to delete.
bool YSyncDatabase::deleteFileByLocalPath(const QString &localPath)
{
    QSqlQuery &q = statement(QStringLiteral("DELETE FROM ywt_files WHERE ywc_localpath = :path"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":path"), localPath);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to delete file %1 ", q.lastError().text());
        return false;
    }
    return true;
}

bool YSyncDatabase::clearUploading(int *count)
{
    // The term on the rows not in step lets SQLite take their small index
    // (see the schema) instead of a walk of the whole table.
    QSqlQuery &q = statement(QStringLiteral("DELETE FROM ywt_files WHERE ywc_state = 'UploadingFileState' AND "
                                            "ywc_state <> 'UpdatedFileState'"));
    const Finish finished(q);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to clear uploading entries in ywt_files %1 - %2", q.lastError().text(),
                   databasePath());
        return false;
    }
    // The count is written after success alone, so a caller that passes a variable should
    // initialise it.
    if (count)
        *count = q.numRowsAffected();
    return true;
}

// Holds the whole table in memory at once. An empty list can mean an empty table or a failed
// query. For a walk over the rows in step, readFilesInStep avoids the list.
QList<YSyncFile> YSyncDatabase::getAllFiles()
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_files"));
    const Finish finished(q);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "getAllFilesError %1", q.lastError().text());
        return {};
    }
    return rowsOf<YSyncFile>(q);
}

QList<YSyncFile> YSyncDatabase::getFilesByState(int state)
{
    // The rows of any other state than in step are few and have an index of
    // their own, which SQLite takes only when the query names its condition.
    QSqlQuery &q = statement(state == YSyncFile::UpdatedFileState
                                 ? QStringLiteral("SELECT * FROM ywt_files where ywc_state = :state")
                                 : QStringLiteral("SELECT * FROM ywt_files where ywc_state = :state AND "
                                                  "ywc_state <> 'UpdatedFileState'"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":state"), YSync::fileStateToString(state));
    if (!q.exec()) {
        YLOG_ERROR(logger(), "getAllFilesError %1", q.lastError().text());
        return {};
    }
    return rowsOf<YSyncFile>(q);
}

namespace {

// A NULL column gives a null string, an empty text an empty one. The bytes are copied, since
// SQLite's pointer is valid only until the next step or reset. The text is fetched before its
// length, so that the length is that of the UTF-8 form.
QString columnText(sqlite3_stmt *statement, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString();
}

} // namespace

// Finalizing and closing accept null, so a reader that never opened, or that closeReader has
// already emptied, needs no check. The statement goes before its connection.
YSyncDatabase::Reader::~Reader()
{
    sqlite3_finalize(static_cast<sqlite3_stmt *>(statement));
    sqlite3_close_v2(static_cast<sqlite3 *>(connection));
}

// Takes the reader's lock, so it waits for a committedFileState running on another thread instead
// of closing the connection under it. The Reader object itself stays, and the next lookup opens a
// new connection.
void YSyncDatabase::closeReader()
{
    QMutexLocker guard(&m_reader->lock);
    sqlite3_finalize(static_cast<sqlite3_stmt *>(m_reader->statement));
    sqlite3_close_v2(static_cast<sqlite3 *>(m_reader->connection));
    // Null pointers make the next lookup reopen the file and keep the destructor from freeing the
    // same handles twice. Clearing failed gives an opening that went wrong earlier another try.
    m_reader->statement = nullptr;
    m_reader->connection = nullptr;
    m_reader->failed = false;
}

// Opens the connection and prepares its statement on the first call, then reuses both. The lock is
// held to the end, so lookups from several threads run one after another. Because the connection
// is separate from the store's, changes in a transaction still open there are not seen.
int YSyncDatabase::committedFileState(const QString &localPath)
{
    Reader *reader = m_reader.get();
    QMutexLocker guard(&reader->lock);
    // A failed opening is remembered, so later calls return -1 at once and log nothing more until
    // closeReader clears the flag.
    if (!reader->connection && !reader->failed) {
        sqlite3 *connection = nullptr;
        sqlite3_stmt *statement = nullptr;
        const QByteArray path = QFile::encodeName(databasePath());
        // Read-only also means that a missing file is not created. NOMUTEX switches off SQLite's
        // own locking on the connection, which makes reader->lock the one thing that keeps threads
        // apart. A lock held by another connection is waited for up to 1000 ms; after that the
        // step yields no row and the answer is -1.
        const bool opened = sqlite3_open_v2(path.constData(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                            nullptr)
                                == SQLITE_OK
                            && sqlite3_busy_timeout(connection, 1000) == SQLITE_OK
                            && sqlite3_prepare_v3(connection, "SELECT ywc_state FROM ywt_files WHERE ywc_localpath = ?1",
                                                  -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
                                   == SQLITE_OK;
        // SQLite usually hands out a connection even when opening fails. It carries the error text
        // and still has to be closed, so the message is read first. A null connection means there
        // was no memory for one.
        if (!opened) {
            YLOG_WARN(logger(), "No reading connection to %1: %2", databasePath(),
                      connection ? QString::fromUtf8(sqlite3_errmsg(connection)) : QStringLiteral("out of memory"));
            sqlite3_finalize(statement);
            sqlite3_close_v2(connection);
            reader->failed = true;
            return -1;
        }
        reader->connection = connection;
        reader->statement = statement;
    }
    if (!reader->statement)
        return -1;
    auto *statement = static_cast<sqlite3_stmt *>(reader->statement);
    // The length is in bytes, two for each UTF-16 unit: a path of 5 units passes 10. SQLITE_STATIC
    // makes no copy, so the binding points into localPath and must be cleared before this call
    // returns.
    sqlite3_bind_text16(statement, 1, localPath.utf16(), localPath.size() * 2, SQLITE_STATIC);
    int state = -1;
    if (sqlite3_step(statement) == SQLITE_ROW)
        state = YSync::fileStateFromString(columnText(statement, 0));
    // The reset ends the read, so the connection holds no lock or old snapshot between calls, and
    // the next call can bind again. Clearing the bindings then drops the pointer into the caller's
    // string.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return state;
}

// Has two routes with the same result: SQLite's own interface on the store's connection, and the
// Qt query when that handle is not available or the statement cannot be prepared. Once the first
// route has begun to step it never falls back, so no row is visited twice. The callback runs while
// the select is still open, so it should not change file rows.
bool YSyncDatabase::readFilesInStep(const std::function<void(const FileInStep &)> &visit)
{
    // Straight from SQLite on the store's own connection when the driver is
    // SQLite's: a hundred thousand rows take no value wrappers that way.
    const QVariant handle = m_db.isOpen() && m_db.driver() ? m_db.driver()->handle() : QVariant();
    // The type name is checked before the cast, because another driver may return a handle of a
    // different type. The variant stores the pointer itself, so its data is read as a pointer to a
    // sqlite3 pointer.
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        sqlite3_stmt *raw = nullptr;
        const QByteArray state = YSync::fileStateToString(YSyncFile::UpdatedFileState).toUtf8();
        if (connection
            && sqlite3_prepare_v2(connection,
                                  "SELECT ywc_localpath, ywc_remotepath, ywc_checksum, ywc_localsize, ywc_modified, "
                                  "ywc_updated FROM ywt_files where ywc_state = ?1",
                                  -1, &raw, nullptr)
                   == SQLITE_OK) {
            // Finalizes the statement on both returns below, and also if the callback throws.
            const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, sqlite3_finalize);
            sqlite3_bind_text(raw, 1, state.constData(), state.size(), SQLITE_TRANSIENT);
            // One object is refilled for each row, so the callback must copy what it wants to keep
            // beyond its call.
            FileInStep row;
            int step;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                // The numbers follow the column order of the SELECT above. The driver route below
                // repeats the same order, so a new column has to be added to both texts and both
                // loops.
                row.localPath = columnText(raw, 0);
                row.remotePath = columnText(raw, 1);
                row.checksum = columnText(raw, 2);
                row.localSize = sqlite3_column_int64(raw, 3);
                row.modified = sqlite3_column_int64(raw, 4);
                row.modifiedMs = sqlite3_column_int64(raw, 5);
                visit(row);
            }
            // The loop ends on any code other than a row. SQLITE_DONE alone means that all rows
            // were read; with any other code the callback has already seen part of them.
            if (step != SQLITE_DONE) {
                YLOG_ERROR(logger(), "getAllFilesError %1", QString::fromUtf8(sqlite3_errmsg(connection)));
                return false;
            }
            return true;
        }
        if (raw)
            sqlite3_finalize(raw);
        YLOG_WARN(logger(), "Reading the rows in step through the driver: %1",
                  connection ? QString::fromUtf8(sqlite3_errmsg(connection)) : QStringLiteral("no connection"));
    }
    QSqlQuery &q = statement(QStringLiteral("SELECT ywc_localpath, ywc_remotepath, ywc_checksum, ywc_localsize, "
                                            "ywc_modified, ywc_updated FROM ywt_files where ywc_state = :state"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":state"), YSync::fileStateToString(YSyncFile::UpdatedFileState));
    if (!q.exec()) {
        YLOG_ERROR(logger(), "getAllFilesError %1", q.lastError().text());
        return false;
    }
    FileInStep row;
    while (q.next()) {
        row.localPath = q.value(0).toString();
        row.remotePath = q.value(1).toString();
        row.checksum = q.value(2).toString();
        row.localSize = q.value(3).toLongLong();
        row.modified = q.value(4).toLongLong();
        row.modifiedMs = q.value(5).toLongLong();
        visit(row);
    }
    // next() returns false both at the end and on an error, so the error has to be asked for to
    // tell a full read from one cut short.
    if (q.lastError().isValid()) {
        YLOG_ERROR(logger(), "getAllFilesError %1", q.lastError().text());
        return false;
    }
    return true;
}

QList<YSyncFile> YSyncDatabase::getMovingFiles()
{
    // The last condition follows from the first and changes no result; as in getFilesByState, it
    // lets SQLite choose the small index of rows not in step.
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_files where ywc_state = :state and ywc_newpath is not "
                                            "null AND ywc_state <> 'UpdatedFileState'"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":state"), YSync::fileStateToString(YSyncFile::MovingFileState));
    if (!q.exec()) {
        YLOG_ERROR(logger(), "getAllFilesError %1", q.lastError().text());
        return {};
    }
    return rowsOf<YSyncFile>(q);
}

YSyncFile YSyncDatabase::getFileById(qint64 id)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_files WHERE ywc_id = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to get file by local hash %1 %2", id, q.lastError().text());
        return YSyncFile();
    }
    return q.next() ? YSyncFile(q.record()) : YSyncFile();
}

// A failed query and a missing row give the same default row, so callers test isValid(), as
// updateFromSyncFile does.
YSyncFile YSyncDatabase::getFileByLocalPath(const QString &localPath)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_files WHERE ywc_localpath = :path"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":path"), localPath);
    if (!q.exec() || !q.next())
        return YSyncFile();
    return YSyncFile(q.record());
}

// moveFolderTree uses this to find the row that occupies a remote path another file is about to
// take.
YSyncFile YSyncDatabase::getFileByRemotePath(const QString &remotePath)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_files WHERE ywc_remotepath = :path"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":path"), remotePath);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to get file by remote path %1 %2", remotePath, q.lastError().text());
        return YSyncFile();
    }
    return q.next() ? YSyncFile(q.record()) : YSyncFile();
}

// Returns copies and not a live cursor, so moveFolderTree can update the same rows while it walks
// the result. It covers the files directly in the folder, not those of its subfolders.
QHash<QString, YSyncFile> YSyncDatabase::getFilesHash(qint64 folderId)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_files where ywc_folderid = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":id"), folderId);
    QHash<QString, YSyncFile> files;
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to getFilesHash.folderid %1", q.lastError().text());
        return files;
    }
    while (q.next()) {
        const YSyncFile file(q.record());
        files.insert(file.localPath(), file);
    }
    return files;
}

YSyncFile YSyncDatabase::hasChecksum(const QString &checksum, const QString &localPath)
{
    // Checksums are hexadecimal text in either letter case; the two plain
    // spellings keep the checksum index in use.
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_files WHERE ywc_checksum IN (:lower, :upper) AND "
                                                "ywc_localpath != :path and ywc_state = 'UpdatedFileState' LIMIT 1"));
    const Finish finished(q);
    // For the checksum "aB12" the query looks for "ab12" and "AB12". Wrapping the column in a case
    // function instead would keep SQLite from using a plain index on it.
    q.bindValue(QStringLiteral(":lower"), checksum.toLower());
    q.bindValue(QStringLiteral(":upper"), checksum.toUpper());
    q.bindValue(QStringLiteral(":path"), localPath);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to hasChecksum for %1 - %2", checksum, q.lastError().text());
        return YSyncFile();
    }
    return q.next() ? YSyncFile(q.record()) : YSyncFile();
}

// Reads the stored row, changes the fields a transfer decides and writes it back by id. The remote
// path, folder id and revision therefore stay as stored. A path without a row gives false; no row
// is created.
bool YSyncDatabase::updateFromSyncFile(const SyncManagerMessage::SyncFile &file, qint64 modifiedMs)
{
    YSyncFile row = getFileByLocalPath(file.localPath);
    if (!row.isValid()) {
        YLOG_ERROR(logger(), "File is invalid lol ");
        return false;
    }
    row.setState(YSyncFile::UpdatedFileState);
    row.setChecksum(file.checksum);
    row.setLocalSize(file.size);
    // The finer time is taken only when it falls in the second the record names. With modified
    // 1700000000, the value 1700000000123 divides to the same second and is kept, while
    // 1700000001005 gives 1700000001 and the record's seconds are used. Zero means no finer time
    // was given.
    if (modifiedMs != 0 && modifiedMs / 1000 == file.modified)
        row.setModifiedMs(modifiedMs);
    else
        row.setModified(file.modified);
    row.setCreated(file.created);
    row.setUuid(QUuid(file.changeId));
    return updateFile(row);
}

// --- folders -------------------------------------------------------------------

bool YSyncDatabase::insertFolder(YSync::FolderEntry &folder)
{
    // A parent id of 0 means not known yet, and it is looked up by the parent's path unless the
    // folder has the sync's local folder as its base path. Insert parents before their children:
    // if the parent's row is missing, the id stays 0, which is logged, and the row is still
    // inserted.
    if (folder.parentId() == 0 && !(m_data && folder.hasBasePath(m_data->local))) {
        folder.setParentId(getParentID(folder.parentPath()));
        if (folder.parentId() == 0)
            YLOG_ERROR(logger(), "parent id is still 0 after explicit getset");
    }
    QSqlQuery &q = statement(QStringLiteral("INSERT INTO ywt_folders (ywc_remotepath, ywc_localpath, ywc_basepath, "
                                                "ywc_relativepath, ywc_parent, ywc_state )values(:remotepath, "
                                                ":localpath, :basepath, :relativepath, :parent, :state )"));
    const Finish finished(q);
    bindFolder(q, folder);
    if (q.exec()) {
        folder.setId(q.lastInsertId().toLongLong());
        return true;
    }
    YLOG_ERROR(logger(), "Unable to insert into ywt_folders %1", q.lastError().text());
    // A constraint failure means a stored row already holds one of the values, so the call becomes
    // an update. Any other error is final, since an update would not help.
    if (isConstraintError(q.lastError()))
        return updateFolderUncertain(folder);
    return false;
}

// Gives false for a failed statement as well as for an id that is not stored. moveFolderTree takes
// either as a hint that another row may hold the remote path.
bool YSyncDatabase::updateFolder(const YSync::FolderEntry &folder)
{
    QSqlError error;
    const int changed = execFolderUpdate(statement(QLatin1String(UpdateFolderSql)), folder, &error);
    if (changed < 0)
        return false;
    if (changed == 0) {
        YLOG_WARN(logger(), "Could not update folder that did not exist %1 %2", folder.id(), folder.remotePath());
        return false;
    }
    return true;
}

bool YSyncDatabase::updateFolderUncertain(YSync::FolderEntry &folder)
{
    qDebug() << "updateuncertain" << folder.id();
    // An id of -1 marks a folder that has none yet. It is replaced by the stored id at the same
    // local path, and the caller's object keeps that id. A folder that already has another id is
    // updated under it, without a lookup.
    if (folder.id() == -1) {
        const YSync::FolderEntry stored = getFolderByLocalPath(folder.localPath());
        if (stored.isValid()) {
            YLOG_TRACE(logger(), "Set database id from %1", QStringLiteral("%1 > %2").arg(folder.id()).arg(stored.id()));
            folder.setId(stored.id());
        } else {
            YLOG_WARN(logger(), "Nope %1 %2", stored.localPath(), stored.id());
        }
    }
    QSqlError error;
    const int changed = execFolderUpdate(statement(QLatin1String(UpdateFolderSql)), folder, &error);
    if (changed > 0)
        return true;
    if (changed == 0) {
        YLOG_WARN(logger(), "Could not update folder that did not exist %1 %2", folder.id(), folder.remotePath());
        return false;
    }
    YLOG_ERROR(logger(), "Error updating folder %1 - %2", folder.remotePath(), error.text());
    // This walk serves the log alone: it shows which stored folders have the same remote path as
    // the one that could not be written. The result is false either way.
    const QList<YSync::FolderEntry> all = getFolders();
    for (const YSync::FolderEntry &stored : all) {
        if (stored.remotePath() == folder.remotePath())
            YLOG_TRACE(logger(), "Found %1 %2", stored.toJson(), folder.toJson());
    }
    return false;
}

// Addresses the folder's own row; removing its files is a separate call, deleteFolderFiles. An id
// that is not stored gives false, so moveFolderTree goes on only when a row really went.
bool YSyncDatabase::deleteFolder(const YSync::FolderEntry &folder)
{
    QSqlQuery &q = statement(QStringLiteral("DELETE FROM ywt_folders where ywc_id = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":id"), folder.id());
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable delete folder %1 - %2 ", folder.id(), q.lastError().text());
        return false;
    }
    if (q.numRowsAffected() < 1) {
        YLOG_WARN(logger(), "Could not delete folder that did not exist %1 %2", folder.id(), folder.localPath());
        return false;
    }
    return true;
}

// Matches the folder id, so files in subfolders need a call for each of those folders. A folder
// without files is a success.
bool YSyncDatabase::deleteFolderFiles(const YSync::FolderEntry &folder)
{
    QSqlQuery &q = statement(QStringLiteral("DELETE FROM ywt_files where ywc_folderid = :folder"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":folder"), folder.id());
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable delete folderfiles %1 - %2 ", folder.id(), q.lastError().text());
        return false;
    }
    return true;
}

QList<YSync::FolderEntry> YSyncDatabase::getFolders()
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_folders"));
    const Finish finished(q);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to getFolder.databaseid %1", q.lastError().text());
        return {};
    }
    return rowsOf<YSync::FolderEntry>(q);
}

YSync::FolderEntry YSyncDatabase::getFolderByLocalPath(const QString &localPath)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_folders WHERE ywc_localpath = :path"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":path"), localPath);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to getFolderByLocalPath %1", q.lastError().text());
        return YSync::FolderEntry();
    }
    return q.next() ? YSync::FolderEntry(q.record()) : YSync::FolderEntry();
}

YSync::FolderEntry YSyncDatabase::getFolderByRemotePath(const QString &remotePath)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_folders WHERE ywc_remotepath = :path"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":path"), remotePath);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to getFolderByRemotePath %1", q.lastError().text());
        return YSync::FolderEntry();
    }
    return q.next() ? YSync::FolderEntry(q.record()) : YSync::FolderEntry();
}

// Finds direct children through the parent id and not by path, so it still works after the
// parent's own path has been rewritten. moveFolderTree relies on that and does the descent itself.
QHash<QString, YSync::FolderEntry> YSyncDatabase::getFoldersByParent(const YSync::FolderEntry &parent)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT * FROM ywt_folders WHERE ywc_parent = :id"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":id"), parent.id());
    QHash<QString, YSync::FolderEntry> folders;
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to select for get from pareint id %1 %2", parent.id(), q.lastError().text());
        return folders;
    }
    while (q.next()) {
        const YSync::FolderEntry folder(q.record());
        folders.insert(folder.localPath(), folder);
    }
    return folders;
}

// Zero stands for no row and for a failed query alike, which fits insertFolder, where 0 means that
// the parent is unknown.
qint64 YSyncDatabase::getParentID(const QString &localPath)
{
    QSqlQuery &q = statement(QStringLiteral("SELECT ywc_id FROM ywt_folders where ywc_localpath = :path"));
    const Finish finished(q);
    q.bindValue(QStringLiteral(":path"), localPath);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to getParentID for %1 - %2", localPath, q.lastError().text());
        return 0;
    }
    if (!q.next())
        return 0;
    const qint64 id = q.value(0).toLongLong();
    YLOG_TRACE(logger(), "Got parent id for folder %1", id);
    return id;
}

bool YSyncDatabase::startRename(const QString &oldLocalPath, const QString &newLocalPath, const QString &,
                                const QString &newRemotePath)
{
    const YSync::FolderEntry stored = getFolderByLocalPath(oldLocalPath);
    if (!stored.isValid()) {
        YLOG_TRACE(logger(), "No old folder for startRename %1 >> %2", oldLocalPath, newLocalPath);
        return false;
    }
    if (!m_data) {
        YLOG_ERROR(logger(), "No sync settings to rename %1 >> %2", oldLocalPath, newLocalPath);
        return false;
    }
    // The new remote path is used as given for the top folder, while moveFolderTree derives those
    // of the subfolders from their local paths.
    YSync::FolderEntry target(QFileInfo(newLocalPath), m_data, newRemotePath);
    return moveFolder(stored, target);
}

// Starts each move with an empty set of visited folders. No transaction is opened here, so a
// caller that wants the whole subtree or nothing puts the call between transaction() and
// endTransaction(). The target receives the ids of the old folder.
bool YSyncDatabase::moveFolder(const YSync::FolderEntry &oldFolder, YSync::FolderEntry &target)
{
    QSet<qint64> moved;
    return moveFolderTree(oldFolder, target, &moved);
}

// Works from the top down: the folder's row, then its files, then each child by recursion. It
// stops when the folder's own row cannot be written. A failed child makes the result false but
// does not hold back its siblings, and a file that cannot be updated is logged without changing
// the result.
bool YSyncDatabase::moveFolderTree(const YSync::FolderEntry &oldFolder, YSync::FolderEntry &target,
                                   QSet<qint64> *moved)
{
    // Parent links are not checked by the schema: a damaged file could link
    // folders in a circle, which must not make the walk endless.
    if (moved->contains(oldFolder.id())) {
        YLOG_ERROR(logger(), "Folder %1 is its own ancestor; not moved again", oldFolder.localPath());
        return false;
    }
    // Recorded before the descent, so a chain such as 3 > 5 > 3 is stopped when it comes back to
    // 3.
    moved->insert(oldFolder.id());
    if (!m_data) {
        YLOG_ERROR(logger(), "No sync settings to move %1", oldFolder.localPath());
        return false;
    }
    // The update finds its row by id, so the target needs the stored ids first. Keeping the id
    // also means that files and children stay linked and just their paths need rewriting.
    target.copyIds(oldFolder);
    if (!updateFolder(target)) {
        const YSync::FolderEntry holder = getFolderByRemotePath(target.remotePath());
        bool resolved = false;
        if (holder.isValid() && deleteFolder(holder)) {
            // Sent as soon as the row is gone and before the retry, because the cached id is stale
            // even if the second update fails.
            emit invalidatedCache(holder.id());
            if (updateFolder(target)) {
                YLOG_TRACE(logger(), "Resolved folder conflict in cache %1 ", holder.localPath());
                resolved = true;
            }
        }
        if (!resolved) {
            YLOG_TRACE(logger(), "Failed to update folder....");
            return false;
        }
    }

    // The target now has the old folder's id, so this finds the files that were in the folder
    // before the move.
    const QHash<QString, YSyncFile> files = getFilesHash(target.id());
    for (YSyncFile file : files) {
        file.moveIntoFolder(target.localPath(), target.remotePath());
        if (updateFile(file))
            continue;
        // The file already carries its new remote path here, so the lookup finds the row standing
        // in its way. That row is deleted and the update tried once more.
        const YSyncFile holder = getFileByRemotePath(file.remotePath());
        if (holder.isValid() && deleteFileById(holder) && updateFile(file))
            YLOG_TRACE(logger(), "Resolved file conflict in cache %1", file.localPath());
        else
            YLOG_ERROR(logger(), "Failed to update file %1", file.localPath());
    }

    bool ok = true;
    const QHash<QString, YSync::FolderEntry> children = getFoldersByParent(oldFolder);
    for (const YSync::FolderEntry &child : children) {
        // Takes the part after the last slash: in "/s/a/x" the slash is at 4, so the name starts
        // at 5 and is "x". When /s/a moves to /s/b, the child becomes /s/b/x. Without a slash the
        // index is -1, and the whole text is the name.
        const QString name = child.localPath().mid(child.localPath().lastIndexOf(QLatin1Char('/')) + 1);
        const QString local = target.localPath() + QLatin1Char('/') + name;
        YSync::FolderEntry childTarget(QFileInfo(local), m_data, m_data->toRemotePath(local));
        if (!moveFolderTree(child, childTarget, moved))
            ok = false;
    }
    return ok;
}

} // namespace YDao
