/*
 * Keeps the scanner's record of folders and files in one SQLite file, with a state on each row
 * that says what is still to be done with it. initialize() has to succeed first: it creates or
 * checks the file and sets m_open, without which database() hands out no connection. Most
 * statements go through Qt; the frequent lookups and bulk inserts use SQLite's own interface on
 * the same connection. Their prepared statements are shared state, dropped before the connection
 * closes. Removal has two stages: rows are marked Removed, then deleted by separate calls.
 */
#include "scandatabase.h"

#include "clock.h"
#include "databasetemplate.h"
#include "logging.h"
#include "scanmessages.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryFile>

#include <atomic>

#include <sqlite3.h>

namespace Scan {

// Row states are the scanner's finding actions.
static_assert(int(Database::Added) == int(ScanManagerMessage::Added), "row states follow the finding actions");
static_assert(int(Database::Removed) == int(ScanManagerMessage::Removed), "row states follow the finding actions");
static_assert(int(Database::CancelUpload) == int(ScanManagerMessage::CancelUpload), "row states follow the finding actions");
static_assert(int(Database::Updated) == int(ScanManagerMessage::Updated), "row states follow the finding actions");
static_assert(int(Database::Persisted) == int(ScanManagerMessage::Persisted), "row states follow the finding actions");
static_assert(int(Database::PersistedError) == int(ScanManagerMessage::PersistedError), "row states follow the finding actions");
static_assert(int(Database::CancelUpdate) == int(ScanManagerMessage::CancelUpdate), "row states follow the finding actions");

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SCANDB");
    return l;
}

// Set by the first initialize of the run that opened a store: folder
// checksums are emptied and the file vacuumed once per process.
std::atomic<bool> g_startupResetDone{false};

// The order is a contract: fileFromQuery and selectChildFiles read these columns by position, so a
// column moved or inserted here must be moved there too.
const char *const FileColumns = "id, path, parent, size, modified, created, checksum, state, mountpoint";
// Read by position in folderFromQuery and selectFolderByPath. State comes before parent here,
// unlike in the file columns.
const char *const FolderColumns = "id, path, state, parent, mountpoint, checksum";

// A null condition selects the whole table. This and foldersSelect share one signature so that
// selectChildren can take either as a function pointer.
QString filesSelect(const char *where)
{
    QString text = QStringLiteral("SELECT %1 FROM files").arg(QLatin1String(FileColumns));
    if (where)
        text += QLatin1String(" WHERE ") + QLatin1String(where);
    return text;
}

QString foldersSelect(const char *where)
{
    QString text = QStringLiteral("SELECT %1 FROM folders").arg(QLatin1String(FolderColumns));
    if (where)
        text += QLatin1String(" WHERE ") + QLatin1String(where);
    return text;
}

// Gives the files and folders right below a folder, and the folder itself,
// one state; logs `failure` when the folder's own row exists but could not
// be changed.
void setLevelState(QSqlDatabase &db, int folder, int state, const char *failure)
{
    // Touches one level only; the tree walks call this once for each folder they reach. Failures
    // of the two updates of the children are not logged.
    QSqlQuery files(db);
    files.prepare(QStringLiteral("UPDATE files SET state=:state WHERE parent=:parent"));
    files.bindValue(QStringLiteral(":state"), state);
    files.bindValue(QStringLiteral(":parent"), folder);
    files.exec();

    // This changes the states that the walks filter their subfolders by, so a walk has to read a
    // folder's children before it calls this function.
    QSqlQuery folders(db);
    folders.prepare(QStringLiteral("UPDATE folders SET state=:state WHERE parent=:parent"));
    folders.bindValue(QStringLiteral(":state"), state);
    folders.bindValue(QStringLiteral(":parent"), folder);
    folders.exec();

    QSqlQuery self(db);
    self.prepare(QStringLiteral("UPDATE folders SET state=:state WHERE id=:id"));
    self.bindValue(QStringLiteral(":state"), state);
    self.bindValue(QStringLiteral(":id"), folder);
    if (!self.exec()) {
        // An update that matches no row succeeds in SQLite, so this lookup runs only after a real
        // error, and tells whether there was a row to change at all.
        QSqlQuery exists(db);
        exists.prepare(QStringLiteral("SELECT id FROM folders WHERE id=:id"));
        exists.bindValue(QStringLiteral(":id"), folder);
        if (exists.exec() && exists.next())
            YLOG_ERROR(logger(), failure, folder);
    }
}

// Whether a vacuum gives back enough: a quarter of the file or more is
// free pages. A file whose counts cannot be read is vacuumed.
bool worthVacuuming(QSqlDatabase db, qint64 *freePages, qint64 *pages)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA freelist_count")) || !query.next())
        return true;
    *freePages = query.value(0).toLongLong();
    if (!query.exec(QStringLiteral("PRAGMA page_count")) || !query.next())
        return true;
    *pages = query.value(0).toLongLong();
    // Multiplying avoids the rounding of a division: 25 free of 100 pages gives 100 >= 100 and a
    // vacuum, 24 gives 96 and none. The first test keeps a file without free pages from being
    // rewritten.
    return *freePages > 0 && *freePages * 4 >= *pages;
}

// Appends text's UTF-8 to *out; false (nothing appended) when the text has
// surrogates. ASCII, a path's usual text, is narrowed in place.
bool appendUtf8(const QString &text, QByteArray *out)
{
    const QChar *chars = text.constData();
    const int n = int(text.size());
    // One pass settles both questions before anything is written, so a refusal leaves *out as it
    // was.
    bool ascii = true;
    for (int i = 0; i < n; ++i) {
        const ushort u = chars[i].unicode();
        if (u >= 0x80) {
            ascii = false;
            if (QChar::isSurrogate(u))
                return false;
        }
    }
    if (!ascii) {
        out->append(text.toUtf8());
        return true;
    }
    // The buffer must have room reserved already when earlier texts in it are bound to a
    // statement, as in insertFileRows: a reallocation here would leave those bindings pointing at
    // freed memory.
    const int at = out->size();
    out->resize(at + n);
    char *bytes = out->data() + at;
    for (int i = 0; i < n; ++i)
        bytes[i] = char(chars[i].unicode());
    return true;
}

// The side files SQLite may keep next to a database file.
const char *const SideFileSuffixes[] = {"-journal", "-wal", "-shm"};

} // namespace

// Qt keeps connections by name and replaces one when the same name is added again, so only one
// Database can be alive at a time in a process.
const char *const Database::ConnectionName = "scanmanager";

// Only registers the connection and creates the journal objects; the database file is not touched
// until initialize().
Database::Database(const QString &path, std::function<bool()> stopRequested)
    : m_stopRequested(std::move(stopRequested))
    , m_path(path)
    , m_fileJournal(std::make_shared<QTemporaryFile>())
    , m_folderJournal(std::make_shared<QTemporaryFile>())
    , m_mountpointJournal(std::make_shared<QTemporaryFile>())
{
    // The handle is kept, so the connection serves whichever thread the owner
    // uses it on (the scanner builds the store before moving to its thread).
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(ConnectionName));
}

Database::~Database()
{
    m_open = false;
    dropStatements();
    if (m_db.isOpen())
        m_db.close();
    // Qt wants no handle to a connection left when it is removed, so the member is replaced by an
    // empty one first. The statements have to go before that, while their connection is still
    // open.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QLatin1String(ConnectionName));
    m_fileJournal.reset();
    m_folderJournal.reset();
    m_mountpointJournal.reset();
}

bool Database::initialize()
{
    if (m_open)
        return true;

    // Both paths close the connection again before they return; the first call of database()
    // afterwards reopens it.
    const bool ok = QFileInfo::exists(m_path) ? checkSchema() : createTables();
    // This has to come before the queries below, since database() returns an unusable connection
    // while m_open is false.
    if (ok)
        m_open = true;
    if (ok) {
        // A folder table that takes the rowid's next value may give a new
        // row the id of a removed one, whose rows may still be below it.
        QSqlQuery schema(database());
        // SQLite keeps the text of each CREATE TABLE, so the keyword can be looked up there. If
        // the query fails the flag is false, and addFolder then reports no folder as newly
        // inserted.
        m_folderIdsNeverReused = schema.exec(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND "
                                                            "name = 'folders'"))
            && schema.next() && schema.value(0).toString().contains(QLatin1String("autoincrement"), Qt::CaseInsensitive);
    }
    YLOG_TRACE(logger(), "Initialized %1", ok ? "Ok" : "Error");

    // Only a store that opened takes the once-per-process reset, so a failed
    // first attempt does not leave the run without it.
    bool expected = false;
    // The exchange succeeds once per process. After a close() and a second initialize() the flag
    // is already true, so checksums stored in between survive the reopening.
    if (ok && g_startupResetDone.compare_exchange_strong(expected, true)) {
        yclock::Stopwatch timer;
        timer.start();
        QSqlQuery reset(database());
        reset.prepare(QStringLiteral("UPDATE folders SET checksum = :checksum"));
        reset.bindValue(QStringLiteral(":checksum"), QString(QLatin1String("")));
        if (reset.exec())
            YLOG_TRACE(logger(), "Reset query ran in %1ms", timer.elapsed());
        else
            YLOG_WARN(logger(), "Unable to run reset query : %1 :%2ms", reset.lastError().text(), timer.elapsed());
        // SQLite refuses to vacuum while another statement of the connection is active.
        reset.finish();

        // A vacuum rewrites the whole file; it runs only when enough of the
        // file is free pages to be worth giving back.
        qint64 freePages = 0, pages = 0;
        if (!worthVacuuming(database(), &freePages, &pages)) {
            YLOG_TRACE(logger(), "No vacuum of %1: %2 of %3 pages free", m_path, freePages, pages);
        } else {
            QSqlQuery vacuum(database());
            if (vacuum.exec(QStringLiteral("VACUUM")))
                YLOG_TRACE(logger(), "Performed sqlite vacuum on %1 (%2 of %3 pages were free)", m_path, freePages, pages);
            else
                YLOG_WARN(logger(), "Unable to vacuum database %1", vacuum.lastError().text());
        }
    }
    return ok;
}

// After this, database() and exec() refuse work until initialize() is called again.
void Database::close()
{
    m_open = false;
    dropStatements();
    if (m_db.isOpen())
        m_db.close();
}

void Database::dropStatements()
{
    // A connection cannot be closed properly while statements prepared on it exist, so each place
    // that closes it calls this first. References obtained from cachedQuery are invalid
    // afterwards. Finalizing a null statement does nothing, so repeated calls are fine.
    m_cachedQueries.clear();
    for (sqlite3_stmt *&statement : m_insertStatements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    sqlite3_finalize(m_childFilesStatement);
    m_childFilesStatement = nullptr;
    sqlite3_finalize(m_folderByPathStatement);
    m_folderByPathStatement = nullptr;
    // Makes statementConnection treat the next connection as a new one, even if it happens to get
    // the same address.
    m_insertConnection = nullptr;
}

QSqlDatabase Database::database()
{
    // The connection is opened on first use. A failure gives an invalid handle: callers either
    // test isOpen() or let the query fail on it.
    if (!m_open)
        return QSqlDatabase();
    if (!m_db.isOpen()) {
        m_db.setDatabaseName(m_path);
        if (!m_db.open())
            return QSqlDatabase();
    }
    return m_db;
}

bool Database::exec(QSqlQuery &query)
{
    if (!m_open)
        return false;
    bool ok = false;
    // A failed statement is tried once more with the same bound values, and each failure is
    // logged. A lasting error, such as a path that exists already, therefore shows up twice in the
    // log before the caller handles it.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        ok = query.exec();
        if (!ok)
            YLOG_WARN(logger(), "Error running query : %1 : %2", query_text_with_values(query), query.lastError().text());
    }
    return ok;
}

bool Database::createTables()
{
    m_db.setDatabaseName(m_path);
    // SQLite creates the file but not the folders above it.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (!m_db.open()) {
        QFile::remove(m_path);
        m_open = false;
        return false;
    }
    // checkSchema lists the same column names, and initialize looks for the autoincrement keyword
    // in the folders text; a change here has to be matched there.
    static const char *const statements[] = {
        "CREATE TABLE folders (id integer primary key autoincrement, path text UNIQUE, state integer, parent integer, "
        "mountpoint integer, checksum varchar(20))",
        "CREATE TABLE files (id integer primary key autoincrement, path text UNIQUE, parent integer, size integer, "
        "modified integer, created integer, checksum varchar(16), state integer, mountpoint integer)",
        "CREATE TABLE mountpoint_status (id integer primary key autoincrement, mountpoint integer, date integer, "
        "files integer, folders integer, other integer, bytes integer)",
    };
    // The whole schema is one commit: a new file is on disk whole or not at
    // all, and its making waits for the disk once instead of once a table.
    const bool transaction = m_db.transaction();
    // Undoes a half-made store completely: the file is deleted, so the next start creates it anew
    // instead of finding a partial schema.
    auto fail = [this, transaction](const QString &why) {
        YLOG_ERROR(logger(), "Unable to create table : %1", why);
        if (transaction)
            m_db.rollback();
        dropStatements();
        m_db.close();
        QFile::remove(m_path);
        return false;
    };
    for (const char *statement : statements) {
        QSqlQuery query(m_db);
        if (!query.exec(QLatin1String(statement))) {
            // The text is taken before the query is replaced, which discards its error. The
            // statement itself must be gone before fail() rolls back and closes the connection.
            const QString why = query.lastError().text();
            query.finish();
            query = QSqlQuery();
            return fail(why);
        }
    }
    // Failures of these three are only logged and do not stop the creation; checkSchema runs the
    // same steps again on the next start.
    createIndexes(m_db);
    createVolumesTable(m_db);
    createHeldDeletionsTable(m_db);
    // A failed commit, on a full disk for instance, is handled like a failed statement and the
    // file is deleted.
    if (transaction && !m_db.commit())
        return fail(m_db.lastError().text());
    dropStatements();
    m_db.close();
    return true;
}

void Database::moveToBackup()
{
    // Keeps one generation: an earlier .old file is deleted first, also because QFile::copy does
    // not overwrite. The connection must be closed by then, as the file is copied and removed
    // underneath it.
    const QString backup = m_path + QLatin1String(".old");
    QFile::remove(backup);
    QFile::copy(m_path, backup);
    QFile::remove(m_path);
    // A journal left by an interrupted write belongs to the old file: it goes
    // with it, so that it never rolls back pages of the new one.
    for (const char *suffix : SideFileSuffixes) {
        // Renaming does not overwrite either, so the old side file goes first. A side file that
        // cannot be renamed is deleted, since it must not stay next to the new database.
        const QString side = m_path + QLatin1String(suffix);
        QFile::remove(backup + QLatin1String(suffix));
        if (QFileInfo::exists(side) && !QFile::rename(side, backup + QLatin1String(suffix)))
            QFile::remove(side);
    }
}

bool Database::checkSchema()
{
    // Returns false only when a replacement database could not be created; a foreign or damaged
    // file is set aside and a new one started. The connection is closed on return.
    m_db.setDatabaseName(m_path);
    if (!m_db.open()) {
        YLOG_WARN(logger(), "Unable to open %1 : %2; starting a new database", m_path, m_db.lastError().text());
        moveToBackup();
        return createTables();
    }

    bool folders = false;
    bool files = false;
    bool status = false;
    const QStringList tables = m_db.tables(QSql::Tables);
    for (const QString &name : tables) {
        if (name == QLatin1String("folders")) {
            folders = true;
        } else if (name == QLatin1String("files")) {
            files = true;
        } else if (name == QLatin1String("mountpoint_status")) {
            status = true;
        } else if (name == QLatin1String("sqlite_sequence") || name == QLatin1String("volumes")
                   || name == QLatin1String("held_deletions")) {
            // SQLite makes sqlite_sequence itself for autoincrement tables. The other two may be
            // absent and are added further down, so their presence or absence decides nothing.
            continue;
        } else {
            // One unknown table is enough to treat the file as foreign, even when the three
            // expected ones are there as well.
            folders = files = status = false;
            break;
        }
    }
    // Tables of the right names with other columns would fail every write
    // for good: such a file is set aside like a foreign one.
    static const struct
    {
        const char *table;
        const char *columns;
    } required[] = {
        {"folders", "id path state parent mountpoint checksum"},
        {"files", "id path parent size modified created checksum state mountpoint"},
        {"mountpoint_status", "id mountpoint date files folders other bytes"},
    };
    // Starts false when a table is missing, which skips the column checks below; otherwise the
    // first missing column ends them.
    bool columns = folders && files && status;
    for (const auto &r : required) {
        const QStringList names = QString::fromLatin1(r.columns).split(QLatin1Char(' '));
        for (int i = 0; columns && i < names.size(); ++i) {
            bool failed = false;
            // A lookup that fails counts as a missing column, so a file that cannot be read
            // properly is set aside as well.
            columns = table_has_column(QLatin1String(r.table), names.at(i), m_db, &failed) && !failed;
            if (!columns)
                YLOG_WARN(logger(), "Table %1 of %2 lacks its column %3", r.table, m_path, names.at(i));
        }
    }
    // The file is closed before it may be copied away below.
    dropStatements();
    m_db.close();

    bool result = true;
    if (!(folders && files && status && columns)) {
        YLOG_WARN(logger(), "Unexpected schema in %1; keeping it as %1.old and starting a new database", m_path);
        moveToBackup();
        result = createTables();
    }

    // Opened again so that a store accepted without the indexes or the two optional tables gets
    // them. On a database just created these steps find everything in place.
    m_db.setDatabaseName(m_path);
    if (m_db.open()) {
        createIndexes(m_db);
        createVolumesTable(m_db);
        createHeldDeletionsTable(m_db);
        dropStatements();
        m_db.close();
    }
    return result;
}

void Database::createIndexes(QSqlDatabase db)
{
    struct Index
    {
        const char *table;
        const char *name;
        const char *statement;
    };
    static const Index indexes[] = {
        {"folders", "folder_parent_index", "CREATE INDEX folder_parent_index on folders (parent)"},
        {"files", "files_parent_index", "CREATE INDEX files_parent_index on files (parent)"},
        {"folders", "folder_path_index", "CREATE INDEX folder_path_index on folders (path)"},
    };
    // The statements have no IF NOT EXISTS, so the lookup is what avoids an error on each start. A
    // failed creation is only a warning: queries still give the same results, only more slowly.
    for (const Index &index : indexes) {
        bool failed = false;
        if (table_has_index(QLatin1String(index.table), QLatin1String(index.name), db, &failed))
            continue;
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(index.statement)))
            YLOG_WARN(logger(), "Unable to create index %1", query.lastError().text());
    }
}

void Database::createVolumesTable(QSqlDatabase db)
{
    // The path is the primary key, which is what lets recordVolume replace an earlier entry
    // instead of adding a second.
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS volumes (path text PRIMARY KEY, device integer, "
                                   "fsid integer)")))
        YLOG_WARN(logger(), "Unable to create the volumes table : %1", query.lastError().text());
}

void Database::createHeldDeletionsTable(QSqlDatabase db)
{
    // A row's existence is the whole information: a mount point listed here has its deletions
    // held, one not listed has not.
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS held_deletions (mountpoint integer PRIMARY KEY)")))
        YLOG_WARN(logger(), "Unable to create the held deletions table : %1", query.lastError().text());
}

QSet<int> Database::heldDeletions()
{
    // An empty set also comes back when the store is closed or the query fails; the caller cannot
    // tell that from nothing being held.
    QSet<int> out;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return out;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT mountpoint FROM held_deletions"));
    if (!exec(query))
        return out;
    while (query.next())
        out.insert(query.value(0).toInt());
    return out;
}

bool Database::setDeletionsHeld(int mountpoint, bool held)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    // Both directions can be repeated: holding twice leaves one row, and releasing a mount point
    // that is not held deletes nothing and still succeeds.
    query.prepare(held ? QStringLiteral("INSERT OR REPLACE INTO held_deletions(mountpoint) VALUES (:mountpoint)")
                       : QStringLiteral("DELETE FROM held_deletions WHERE mountpoint = :mountpoint"));
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    return exec(query);
}

QHash<QString, Database::Volume> Database::volumes()
{
    QHash<QString, Volume> out;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return out;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT path, device, fsid FROM volumes"));
    if (!exec(query))
        return out;
    while (query.next()) {
        Volume v;
        // Undoes the signed storage of recordVolume: a value stored as -1 comes back as
        // 18446744073709551615, the bits it was written with.
        v.device = query.value(1).toULongLong();
        v.fsid = query.value(2).toULongLong();
        out.insert(query.value(0).toString(), v);
    }
    return out;
}

bool Database::recordVolume(const QString &path, const Volume &volume)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    // Replaces the entry of the same path, so a path has one volume on record, the latest.
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO volumes(path, device, fsid) VALUES (:path, :device, :fsid)"));
    query.bindValue(QStringLiteral(":path"), path);
    // SQLite integers are signed: the bits are kept as they are.
    query.bindValue(QStringLiteral(":device"), qint64(volume.device));
    query.bindValue(QStringLiteral(":fsid"), qint64(volume.fsid));
    return exec(query);
}

void Database::forgetVolumes(const QString &path)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return;
    QSqlQuery query(db);
    // Removes the path's own entry and those below it. Comparing a prefix, unlike LIKE, gives no
    // special meaning to % or _ in a folder name.
    query.prepare(QStringLiteral("DELETE FROM volumes WHERE path = :path OR substr(path, 1, :n) = :prefix"));
    // The slash keeps siblings apart: for /a/b the prefix is /a/b/ with length 5, which matches
    // /a/b/c but not /a/bc. A path ending in a slash, such as the root, is used as it is.
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    query.bindValue(QStringLiteral(":path"), path);
    query.bindValue(QStringLiteral(":n"), prefix.size());
    query.bindValue(QStringLiteral(":prefix"), prefix);
    exec(query);
}

// --- lookups -----------------------------------------------------------------

Database::FileRecordPtr Database::fileFromQuery(const QSqlQuery &query) const
{
    // Reads the row the query stands on; the caller has to have moved to it with next().
    auto r = std::make_shared<FilesTableRecord>();
    r->id = query.value(0).toInt();
    r->path = query.value(1).toString();
    r->parent = query.value(2).toInt();
    r->size = query.value(3).toLongLong();
    r->modified = query.value(4).toUInt();
    r->created = query.value(5).toUInt();
    r->checksum = query.value(6).toString();
    r->state = query.value(7).toInt();
    r->mountpoint = query.value(8).toInt();
    return r;
}

// The folder counterpart, with its own column order. The checksum is taken as bytes here, whereas
// a file's is text.
Database::FolderRecordPtr Database::folderFromQuery(const QSqlQuery &query) const
{
    auto r = std::make_shared<FoldersTableRecord>();
    r->id = query.value(0).toInt();
    r->path = query.value(1).toString();
    r->state = query.value(2).toInt();
    r->parent = query.value(3).toInt();
    r->mountpoint = query.value(4).toInt();
    r->checksum = query.value(5).toByteArray();
    return r;
}

// The query belongs to the cache and is shared by each call with the same text: bind every
// placeholder anew, and finish it when done so that it does not stay open on a row.
QSqlQuery &Database::cachedQuery(QSqlDatabase &db, const QString &sql)
{
    return m_cachedQueries.get(db, sql);
}

Database::FileRow Database::fileByPath(const QString &path, int parent)
{
    // Returned as it is when nothing matches or the query fails; addFile recognises that by the id
    // of -1.
    FileRow row;
    QSqlQuery query(database());
    // A parent of -1 means that the path alone decides.
    if (parent == -1) {
        query.prepare(QStringLiteral("SELECT * FROM files WHERE path = :path"));
    } else {
        query.prepare(QStringLiteral("SELECT * FROM files WHERE parent = :parent and path = :path"));
        query.bindValue(QStringLiteral(":parent"), parent);
    }
    query.bindValue(QStringLiteral(":path"), path);
    if (!query.exec()) {
        YLOG_WARN(logger(), "Error getting file for path %1", query.lastError().text());
        return row;
    }
    if (query.next()) {
        // The statement selects *, so columns are found by name and their order in the file does
        // not matter.
        const QSqlRecord record = query.record();
        row.id = query.value(record.indexOf(QStringLiteral("id"))).toInt();
        row.path = query.value(record.indexOf(QStringLiteral("path"))).toString();
        row.size = query.value(record.indexOf(QStringLiteral("size"))).toLongLong();
        row.modified = query.value(record.indexOf(QStringLiteral("modified"))).toUInt();
        row.created = query.value(record.indexOf(QStringLiteral("created"))).toUInt();
        row.checksum = query.value(record.indexOf(QStringLiteral("checksum"))).toString();
        row.state = query.value(record.indexOf(QStringLiteral("state"))).toInt();
        row.mountpoint = query.value(record.indexOf(QStringLiteral("mountpoint"))).toInt();
    }
    return row;
}

Database::FileRecordPtr Database::fileById(int id)
{
    // The result is never null: without a row, or with the store closed, the caller gets a record
    // with its default values.
    auto record = std::make_shared<FilesTableRecord>();
    QSqlDatabase db = database();
    if (!db.isOpen())
        return record;
    QSqlQuery &query = cachedQuery(db, filesSelect("id=:id"));
    query.bindValue(QStringLiteral(":id"), id);
    if (exec(query) && query.next()) {
        record = fileFromQuery(query);
        record->id = id;
    }
    // A select left on its row would keep a read open on the database.
    query.finish();
    return record;
}

namespace {

// A column's value as Qt's SQLite driver gives it.
QVariant columnValue(sqlite3_stmt *statement, int column)
{
    // Decides by the type of the stored cell, not of the column, because SQLite lets a column hold
    // values of other types.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                          sqlite3_column_bytes(statement, column));
    case SQLITE_NULL:
        // Null, but typed as text, so that it converts to a null string or to zero.
        return QVariant(QVariant::String);
    default:
        // The length comes in bytes and is halved to UTF-16 units: 10 bytes are 5 characters. The
        // constructor copies the text, as SQLite's pointer is valid only until the next step or
        // reset.
        return QString(static_cast<const QChar *>(sqlite3_column_text16(statement, column)),
                       sqlite3_column_bytes16(statement, column) / int(sizeof(QChar)));
    }
}

// The columns as fileFromQuery and folderFromQuery convert those values,
// the usual types read straight.
QString columnText(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return columnValue(statement, column).toString();
    return QString(static_cast<const QChar *>(sqlite3_column_text16(statement, column)),
                   sqlite3_column_bytes16(statement, column) / int(sizeof(QChar)));
}

// Folder checksums occur in both forms: update_checksum binds bytes, which are stored as a blob,
// while the startup reset and resetFile bind a text. The text form takes the converting way.
QByteArray columnBytes(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_BLOB)
        return columnValue(statement, column).toByteArray();
    return QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                      sqlite3_column_bytes(statement, column));
}

// A cell that is not an integer converts as QVariant does it, so NULL or text that is no number
// gives 0.
int columnInt(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER)
        return columnValue(statement, column).toInt();
    return int(sqlite3_column_int64(statement, column));
}

uint columnUInt(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER)
        return columnValue(statement, column).toUInt();
    // Unsigned 32-bit times are stored as positive 64-bit integers, so values above 2147483647
    // come back unchanged.
    return uint(sqlite3_column_int64(statement, column));
}

qint64 columnInt64(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER)
        return columnValue(statement, column).toLongLong();
    return sqlite3_column_int64(statement, column);
}

} // namespace

sqlite3_stmt *Database::prepared(sqlite3 *connection, sqlite3_stmt **statement, const QString &sql)
{
    // The text matters only on the first call for a slot; after that the stored statement is
    // returned. Each slot must therefore be used with one fixed text.
    if (*statement)
        return *statement;
    const QByteArray text = sql.toLatin1();
    // The length includes the terminating zero, which spares SQLite a copy of the text. The
    // persistent flag tells it that the statement will be kept for long.
    if (sqlite3_prepare_v3(connection, text.constData(), text.size() + 1, SQLITE_PREPARE_PERSISTENT, statement, nullptr)
        != SQLITE_OK) {
        // The slot stays null after a failure, so the next call tries to prepare it again.
        YLOG_WARN(logger(), "Unable to prepare %1 : %2", sql, QString::fromUtf8(sqlite3_errmsg(connection)));
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    return *statement;
}

bool Database::selectFolderByPath(QSqlDatabase &db, const QString &path, FolderRecordPtr *out)
{
    // The return value says whether this way could be used, not whether a row was found. False
    // sends folderByPath to the Qt query; true with *out unchanged means there is no such row.
    sqlite3 *connection = statementConnection(db);
    sqlite3_stmt *statement =
        connection ? prepared(connection, &m_folderByPathStatement, foldersSelect("path = ?1")) : nullptr;
    if (!statement)
        return false;
    // Bound as Qt's driver binds a text.
    sqlite3_bind_text16(statement, 1, path.utf16(), int(path.size() * sizeof(QChar)), SQLITE_STATIC);
    // The path is unique, so one step is enough. The record's path is left empty for the caller to
    // fill in.
    const int step = sqlite3_step(statement);
    if (step == SQLITE_ROW) {
        auto r = std::make_shared<FoldersTableRecord>();
        r->id = columnInt(statement, 0);
        r->state = columnInt(statement, 2);
        r->parent = columnInt(statement, 3);
        r->mountpoint = columnInt(statement, 4);
        r->checksum = columnBytes(statement, 5);
        *out = std::move(r);
    } else if (step != SQLITE_DONE) {
        // An error while reading is logged, but the function still returns true, so the caller
        // keeps its default record and does not query again.
        YLOG_WARN(logger(), "Error getting the folder row of %1 : %2", path, QString::fromUtf8(sqlite3_errmsg(connection)));
    }
    // The path was bound without a copy, so the binding is cleared before the caller's string can
    // go away. The reset also ends the read.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return true;
}

bool Database::selectChildFiles(QSqlDatabase &db, int parent, QList<FileRecordPtr> *out)
{
    sqlite3 *connection = statementConnection(db);
    sqlite3_stmt *statement =
        connection ? prepared(connection, &m_childFilesStatement, filesSelect("parent=?1 AND state!=?2")) : nullptr;
    if (!statement)
        return false;
    // The numbered placeholders of the text: ?1 is the parent, ?2 the state to leave out.
    sqlite3_bind_int(statement, 1, parent);
    sqlite3_bind_int(statement, 2, int(Removed));
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        auto r = std::make_shared<FilesTableRecord>();
        r->id = columnInt(statement, 0);
        r->path = columnText(statement, 1);
        r->parent = columnInt(statement, 2);
        r->size = columnInt64(statement, 3);
        r->modified = columnUInt(statement, 4);
        r->created = columnUInt(statement, 5);
        r->checksum = columnText(statement, 6);
        r->state = columnInt(statement, 7);
        r->mountpoint = columnInt(statement, 8);
        out->append(std::move(r));
    }
    // The loop ends on the last row or on an error. After an error the rows read so far stay in
    // the list and the result is still true, so they are not read twice by the fallback.
    if (step != SQLITE_DONE)
        YLOG_ERROR(logger(), "Could not get file list! (parent = %1) : %2", parent,
                   QString::fromUtf8(sqlite3_errmsg(connection)));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return true;
}

QList<Database::FileRecordPtr> Database::selectFiles(int parent, bool includeRemoved)
{
    QList<FileRecordPtr> list;
    // The direct statement covers one case, the files of one folder without the removed ones.
    // Listing all parents, including removed rows, or a connection that gives no SQLite handle
    // goes through the Qt query.
    if (parent != -1 && !includeRemoved) {
        QSqlDatabase db = database();
        if (!db.isOpen())
            return list;
        if (selectChildFiles(db, parent, &list))
            return list;
    }
    QSqlQuery *query = selectChildren(filesSelect, parent, includeRemoved, "file");
    if (!query)
        return list;
    while (query->next())
        list.append(fileFromQuery(*query));
    query->finish();
    return list;
}

QSqlQuery *Database::selectChildren(QString (*select)(const char *), int parent, bool includeRemoved, const char *what)
{
    // Parent and includeRemoved combine into four statement texts, each cached on its own. The
    // returned query still belongs to the cache: the caller reads it to the end and then finishes
    // it. Null means the store is closed or the query failed.
    QSqlDatabase db = database();
    if (!db.isOpen())
        return nullptr;
    // A scan asks for the children of every folder it compares: the
    // statements are prepared once.
    QSqlQuery *query = nullptr;
    if (parent == -1)
        query = &cachedQuery(db, select(includeRemoved ? nullptr : "state!=:state"));
    else
        query = &cachedQuery(db, select(includeRemoved ? "parent=:parent" : "parent=:parent AND state!=:state"));
    if (parent != -1)
        query->bindValue(QStringLiteral(":parent"), parent);
    if (!includeRemoved)
        query->bindValue(QStringLiteral(":state"), int(Removed));
    if (!exec(*query)) {
        YLOG_ERROR(logger(), "Could not get %1 list! (parent = %2, includeRemoved = %3)", what, parent, includeRemoved ? 1 : 0);
        query->finish();
        return nullptr;
    }
    return query;
}

// Gives -1 both for an unknown path and for a failed query.
int Database::folderIdByPath(const QString &path)
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT id FROM folders WHERE path = :path"));
    query.bindValue(QStringLiteral(":path"), path);
    if (!query.exec()) {
        qWarning("Error getting id for folder path : %s : %s", qPrintable(path), qPrintable(query.lastError().text()));
        return -1;
    }
    return query.next() ? query.value(0).toInt() : -1;
}

// An empty string stands for an unknown id and for a failed query alike.
QString Database::folderPathById(int id)
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT path FROM folders WHERE id = :id"));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        qWarning("Error getting path for folder id : %d : %s", id, qPrintable(query.lastError().text()));
        return QString();
    }
    return query.next() ? query.value(0).toString() : QString();
}

Database::FolderRecordPtr Database::folderByPath(const QString &path)
{
    // Never null: for an unknown path the caller gets a default record that carries the path it
    // asked for.
    auto record = std::make_shared<FoldersTableRecord>();
    record->path = path;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return record;
    if (selectFolderByPath(db, path, &record)) {
        // The lookup may have replaced the record by one without a path.
        record->path = path;
        return record;
    }
    QSqlQuery &query = cachedQuery(db, foldersSelect("path = :path"));
    query.bindValue(QStringLiteral(":path"), path);
    if (exec(query) && query.next()) {
        record = folderFromQuery(query);
        record->path = path;
    }
    query.finish();
    return record;
}

Database::FolderRecordPtr Database::folderById(int id)
{
    // As with fileById, a missing row gives a default record rather than null.
    auto record = std::make_shared<FoldersTableRecord>();
    QSqlDatabase db = database();
    if (!db.isOpen())
        return record;
    QSqlQuery query(db);
    query.prepare(foldersSelect("id = :id"));
    query.bindValue(QStringLiteral(":id"), id);
    if (exec(query) && query.next()) {
        record = folderFromQuery(query);
        record->id = id;
    }
    return record;
}

QList<Database::FolderRecordPtr> Database::selectFolders(int parent, bool includeRemoved)
{
    QList<FolderRecordPtr> list;
    QSqlQuery *query = selectChildren(foldersSelect, parent, includeRemoved, "folder");
    // An empty list can mean a folder without subfolders or a query that failed; the failure is
    // only in the log.
    if (!query)
        return list;
    while (query->next())
        list.append(folderFromQuery(*query));
    query->finish();
    return list;
}

// --- single rows ---------------------------------------------------------------

int Database::addFile(const FilesTableRecord &record)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return -1;
    // The scanner adds a whole tree's files at once.
    QSqlQuery &query = cachedQuery(db, QStringLiteral(
        "INSERT INTO files(path, parent, size, modified, created, state, mountpoint)"
        "VALUES(:path, :parent, :size, :modified, :created, :state, :mountpoint)"));
    query.bindValue(QStringLiteral(":path"), record.path);
    query.bindValue(QStringLiteral(":parent"), record.parent);
    query.bindValue(QStringLiteral(":size"), record.size);
    query.bindValue(QStringLiteral(":modified"), record.modified);
    query.bindValue(QStringLiteral(":created"), record.created);
    // The record's own state is ignored: a new row starts as Added. Its checksum is not written
    // and stays NULL until a later update.
    query.bindValue(QStringLiteral(":state"), int(Added));
    query.bindValue(QStringLiteral(":mountpoint"), record.mountpoint);
    if (exec(query)) {
        const int id = query.lastInsertId().toInt();
        query.finish();
        return id;
    }

    // Read before finish(), while the error still belongs to this insert.
    const QString error = query.lastError().text();
    query.finish();
    if (error.contains(QLatin1String("UNIQUE constraint failed"))) {
        // A path that is there already is not an error: its row stays under its id, updateFile
        // turns it to Updated, and the caller gets that id.
        const FileRow existing = fileByPath(record.path);
        if (existing.id == -1) {
            YLOG_ERROR(logger(), "Could not insert file: %1", record.path);
            return -1;
        }
        auto update = std::make_shared<FilesTableRecord>();
        update->id = existing.id;
        update->path = existing.path;
        updateFile(update);
        YLOG_DEBUG(logger(), "update instead of insert : %1", record.path);
        return existing.id;
    }
    YLOG_ERROR(logger(), "Could not insert file: %1", record.path);
    return -1;
}

QVector<int> Database::addFiles(const QVector<FilesTableRecord> &records)
{
    // Each id stands at the index of its record; -1 marks one that could not be stored.
    QVector<int> ids(records.size(), -1);
    QSqlDatabase db = database();
    if (!db.isOpen())
        return ids;
    // Statements of 64, 32, ... 2 rows: a handful of prepared statements
    // cover every count. A statement that fails (a path that is there
    // already) adds nothing; its rows then go one by one, which settles
    // the conflicts as addFile does.
    for (int at = 0; at < records.size();) {
        // Takes the largest power of two that fits what is left: 100 records go as 64, 32 and 4,
        // and 7 go as 4, 2 and 1. The single one left over goes through addFile.
        int n = MaxRowsPerInsert;
        while (n > records.size() - at)
            n /= 2;
        if (n == 1 || !insertFileRows(db, records, at, n, &ids)) {
            for (int i = at; i < at + n; ++i)
                ids[i] = addFile(records[i]);
        }
        at += n;
    }
    return ids;
}

sqlite3 *Database::statementConnection(QSqlDatabase &db)
{
    // Qt hands out the driver's raw handle in a variant; the type name is checked before the cast,
    // so another kind of driver leads to null and the callers fall back to Qt.
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    if (!connection)
        return nullptr;
    // A statement works only on the connection it was prepared on. When the connection has
    // changed, the kept ones are finalized and prepared anew on demand.
    if (connection != m_insertConnection) {
        for (sqlite3_stmt *&statement : m_insertStatements) {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
        sqlite3_finalize(m_childFilesStatement);
        m_childFilesStatement = nullptr;
        sqlite3_finalize(m_folderByPathStatement);
        m_folderByPathStatement = nullptr;
        m_insertConnection = connection;
    }
    return connection;
}

sqlite3_stmt *Database::insertStatement(QSqlDatabase &db, int n)
{
    sqlite3 *connection = statementConnection(db);
    if (!connection)
        return nullptr;
    // Slot 0 holds the largest statement and each further slot half as many rows: for 16 rows 64
    // is shifted twice, giving slot 2.
    int slot = 0;
    while ((MaxRowsPerInsert >> slot) > n)
        ++slot;
    // Refuses counts that are not a halving of the maximum. For 3 the loop stops at 2, which
    // differs, and the result is null.
    if ((MaxRowsPerInsert >> slot) != n || slot >= int(sizeof m_insertStatements / sizeof m_insertStatements[0]))
        return nullptr;
    // A reference, so that preparing the statement fills the cache slot itself.
    sqlite3_stmt *&statement = m_insertStatements[slot];
    if (!statement) {
        QByteArray sql("INSERT INTO files(path, parent, size, modified, created, state, mountpoint) VALUES ");
        // Seven placeholders a row, numbered through from 1; insertFileRows computes its positions
        // from that. At 64 rows this makes 448 parameters.
        for (int i = 0; i < n; ++i)
            sql += i == 0 ? "(?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?)";
        if (sqlite3_prepare_v3(connection, sql.constData(), sql.size() + 1, SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr)
            != SQLITE_OK) {
            YLOG_WARN(logger(), "Unable to prepare the insert of %1 files : %2", n,
                      QString::fromUtf8(sqlite3_errmsg(connection)));
            sqlite3_finalize(statement);
            statement = nullptr;
        }
    }
    return statement;
}

bool Database::insertFileRows(QSqlDatabase &db, const QVector<FilesTableRecord> &records, int at, int n,
                              QVector<int> *ids)
{
    // False means that nothing was added and *ids is unchanged, which lets addFiles repeat the
    // same rows one by one. That holds because SQLite undoes a failed statement as a whole.
    if (!m_open)
        return false;
    sqlite3_stmt *statement = insertStatement(db, n);
    if (!statement)
        return false;
    // The values as Qt's driver binds them, and stored as it stores them: a
    // null text as NULL, the numbers as integers, the path as the UTF-8 of
    // its UTF-16 text. A path without surrogates has one UTF-8 form, made
    // here; one with them is handed over as UTF-16 for SQLite's own reading
    // of them.
    // The paths' UTF-8 one after the other in one buffer, large enough for
    // all of them from the start: the bound texts never move.
    int most = 0;
    // A UTF-16 unit that is not a surrogate needs at most three bytes in UTF-8, so this is an
    // upper bound for the texts put into the buffer.
    for (int i = 0; i < n; ++i)
        most += int(records.at(at + i).path.size()) * 3;
    QByteArray utf8;
    utf8.reserve(most);
    for (int i = 0; i < n; ++i) {
        const FilesTableRecord &r = records.at(at + i);
        // Row i uses the parameters base + 1 to base + 7: the third row, i = 2, has 15 to 21.
        const int base = i * 7;
        const int from = utf8.size();
        if (r.path.isNull()) {
            sqlite3_bind_null(statement, base + 1);
        } else if (!appendUtf8(r.path, &utf8)) {
            sqlite3_bind_text16(statement, base + 1, r.path.utf16(), int(r.path.size() * sizeof(QChar)), SQLITE_STATIC);
        } else {
            // SQLite keeps only the pointer. The buffer has to stay alive and in place until the
            // bindings are cleared below.
            sqlite3_bind_text(statement, base + 1, utf8.constData() + from, utf8.size() - from, SQLITE_STATIC);
        }
        sqlite3_bind_int(statement, base + 2, r.parent);
        sqlite3_bind_int64(statement, base + 3, r.size);
        // Widened while still unsigned, so times above 2147483647 are stored as positive numbers.
        sqlite3_bind_int64(statement, base + 4, qint64(r.modified));
        sqlite3_bind_int64(statement, base + 5, qint64(r.created));
        sqlite3_bind_int(statement, base + 6, int(Added));
        sqlite3_bind_int(statement, base + 7, r.mountpoint);
    }
    // An insert returns no rows, so one step runs it whole and SQLITE_DONE is its success.
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    // One statement on the writing connection: the rows took consecutive
    // ids, the last of them the one reported.
    const qint64 last = done ? sqlite3_last_insert_rowid(m_insertConnection) : 0;
    // Runs after a failure too: the statement is kept for the next batch and must not hold
    // pointers to this one's texts.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (!done)
        return false;
    // Counts back from the last id: with last = 110 and n = 4 the rows get 107, 108, 109 and 110.
    for (int i = 0; i < n; ++i)
        (*ids)[at + i] = int(last - n + 1 + i);
    return true;
}

int Database::addFolder(const FoldersTableRecord &record, bool *inserted)
{
    // *inserted becomes true only for a new row whose id cannot have belonged to an earlier
    // folder, so that no older rows can be below it. A row taken over from a conflict, a failure,
    // or a table that may reuse ids leaves it false.
    if (inserted)
        *inserted = false;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return -1;
    QSqlQuery &query = cachedQuery(db, QStringLiteral(
        "INSERT INTO folders (path, state, parent, mountpoint, checksum) VALUES (:path, :state, :parent, :mountpoint, :checksum)"));
    query.bindValue(QStringLiteral(":path"), record.path);
    // As with files, the state is Added whatever the record says.
    query.bindValue(QStringLiteral(":state"), int(Added));
    query.bindValue(QStringLiteral(":parent"), record.parent);
    query.bindValue(QStringLiteral(":mountpoint"), record.mountpoint);
    query.bindValue(QStringLiteral(":checksum"), record.checksum);
    if (exec(query)) {
        const int id = query.lastInsertId().toInt();
        query.finish();
        if (inserted)
            *inserted = id > 0 && m_folderIdsNeverReused;
        return id;
    }
    const QString error = query.lastError().text();
    query.finish();
    // Only a conflict on the path is resolved by taking over the existing row; other errors end
    // with -1.
    if (error.contains(QLatin1String("UNIQUE constraint failed: folders.path")))
        return updateFolderOnAdd(record);
    YLOG_ERROR(logger(), "Could not insert folder: %1 [%2]", record.path, error);
    return -1;
}

int Database::updateFolderOnAdd(const FoldersTableRecord &record)
{
    // The existing row keeps its id, so files and folders whose parent it is stay attached, while
    // its own parent, mount point, checksum and state are overwritten.
    const int id = folderIdByPath(record.path);
    if (id == -1)
        return -1;
    QSqlQuery query(database());
    query.prepare(QStringLiteral(
        "UPDATE folders SET state=:state, checksum=:checksum, parent=:parent, mountpoint=:mountpoint WHERE id=:id"));
    query.bindValue(QStringLiteral(":state"), int(Added));
    query.bindValue(QStringLiteral(":checksum"), record.checksum);
    query.bindValue(QStringLiteral(":parent"), record.parent);
    query.bindValue(QStringLiteral(":mountpoint"), record.mountpoint);
    query.bindValue(QStringLiteral(":id"), id);
    if (!exec(query)) {
        YLOG_WARN(logger(), "Could not update folder on add: %1 [%2]", record.path, query.lastError().text());
        return -1;
    }
    return id;
}

void Database::updateFile(FileRecordPtr record)
{
    if (!record)
        return;
    // Finds the row by id and leaves path, parent and mount point alone. The state becomes Updated
    // whatever the record holds.
    QSqlQuery query(database());
    query.prepare(QStringLiteral(
        "UPDATE files SET size=:size, modified=:modified, created=:created, checksum=:checksum, state=:state WHERE id=:id"));
    query.bindValue(QStringLiteral(":size"), record->size);
    query.bindValue(QStringLiteral(":modified"), record->modified);
    query.bindValue(QStringLiteral(":created"), record->created);
    // A record made without a checksum stores an empty text, not null.
    query.bindValue(QStringLiteral(":checksum"), record->checksum.isNull() ? QString(QLatin1String("")) : record->checksum);
    query.bindValue(QStringLiteral(":state"), int(Updated));
    query.bindValue(QStringLiteral(":id"), record->id);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not update file %1: %2", record->path, query.lastError().text());
}

void Database::updateFileTimes(int id, qint64 size, quint32 created, quint32 modified)
{
    // Unlike updateFile this leaves the checksum and the state as they are, so the row does not
    // turn into a pending update.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE files SET size=:size, created=:created, modified=:modified WHERE id=:id"));
    query.bindValue(QStringLiteral(":size"), size);
    query.bindValue(QStringLiteral(":created"), created);
    query.bindValue(QStringLiteral(":modified"), modified);
    query.bindValue(QStringLiteral(":id"), id);
    exec(query);
}

bool Database::setFileState(int id, const QString &checksum, bool failed)
{
    // Both outcomes store the checksum passed in, so a failed file's earlier checksum is
    // overwritten as well.
    const int state = failed ? PersistedError : Persisted;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE files SET state=:state, checksum=:checksum WHERE id=:id"));
    query.bindValue(QStringLiteral(":state"), state);
    query.bindValue(QStringLiteral(":checksum"), checksum);
    query.bindValue(QStringLiteral(":id"), id);
    if (exec(query))
        return true;
    YLOG_ERROR(logger(), "Could not change state of file: %1 -- %2", id, state);
    return false;
}

void Database::setFolderState(int id, bool failed)
{
    // Writes the state only; the folder's checksum stays as it is.
    const int state = failed ? PersistedError : Persisted;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return;
    // A scan writes it for every folder it compares: prepared once.
    QSqlQuery &query = cachedQuery(db, QStringLiteral("UPDATE folders SET state=:state WHERE id=:id"));
    query.bindValue(QStringLiteral(":state"), state);
    query.bindValue(QStringLiteral(":id"), id);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not change state of folder: %1 -- %2 [%3]", id, state, query.lastError().text());
    query.finish();
}

void Database::cancelFileUpload(FileRecordPtr record)
{
    if (!record)
        return;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE files SET state=:state WHERE id=:id"));
    // The state to go back to comes from the record, so the caller sets it there before the call.
    // The other columns are not written.
    query.bindValue(QStringLiteral(":state"), record->state);
    query.bindValue(QStringLiteral(":id"), record->id);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not cancel file upload %1: %2", record->path, query.lastError().text());
}

void Database::markFileDeleted(int id)
{
    // The row stays and is only marked: selections without removed rows skip it, and removeFile
    // deletes it later.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE files SET state=:state WHERE id=:id"));
    query.bindValue(QStringLiteral(":state"), int(Removed));
    query.bindValue(QStringLiteral(":id"), id);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not delete file %1: %2", id, query.lastError().text());
}

void Database::removeFile(int id)
{
    // Deletes the row for good, so the id finds nothing afterwards. The state is not looked at,
    // and the parent folder's row is left alone.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("DELETE FROM files WHERE id=:id"));
    query.bindValue(QStringLiteral(":id"), id);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not remove file %1: %2", id, query.lastError().text());
}

void Database::update_checksum(const QByteArray &md5, int id)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return;
    QSqlQuery &query = cachedQuery(db, QStringLiteral("UPDATE folders SET checksum = :checksum, state = :state WHERE id = :id"));
    // The digest is stored as lower-case hex, 32 characters for 16 bytes. SQLite does not enforce
    // the length declared for the column.
    query.bindValue(QStringLiteral(":checksum"), md5.toHex().toLower());
    // The folder counts as Updated until setFolderState records how it turned out.
    query.bindValue(QStringLiteral(":state"), int(Updated));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec())
        YLOG_ERROR(logger(), "Error running update_checksum : %1", query.lastError().text());
    query.finish();
}

Error Database::resetFile(const QString &path)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return Error(Error::DatabaseError, QStringLiteral("Not open"));

    // The parent is looked up first because the last step needs it; an unknown path is reported
    // here, before anything has been changed.
    QSqlQuery parentQuery(db);
    parentQuery.prepare(QStringLiteral("SELECT parent FROM files WHERE path = :path"));
    parentQuery.bindValue(QStringLiteral(":path"), path);
    if (!parentQuery.exec())
        return database_error(parentQuery.lastError(), db, parentQuery.lastError().text());
    if (!parentQuery.next())
        return Error(Error::NotAvailiable, QStringLiteral("Could not find parent of file to reset"));
    const int parent = parentQuery.value(0).toInt();
    parentQuery.finish();

    QSqlQuery file(db);
    // The row is kept but loses its size and checksum and is marked PersistedError, the same state
    // that a failed setFileState leaves.
    file.prepare(QStringLiteral("UPDATE files SET state = :state, size = :size, checksum = :checksum WHERE path = :path"));
    file.bindValue(QStringLiteral(":state"), int(PersistedError));
    file.bindValue(QStringLiteral(":size"), 0);
    file.bindValue(QStringLiteral(":checksum"), QString(QLatin1String("")));
    file.bindValue(QStringLiteral(":path"), path);
    if (!file.exec())
        return database_error(file.lastError(), db, file.lastError().text());

    // The folder's checksum was computed with the file as it was, so it is emptied along with the
    // file's.
    QSqlQuery folder(db);
    folder.prepare(QStringLiteral("UPDATE folders SET checksum = :checksum WHERE id = :id"));
    folder.bindValue(QStringLiteral(":checksum"), QString(QLatin1String("")));
    folder.bindValue(QStringLiteral(":id"), parent);
    if (!folder.exec())
        return database_error(folder.lastError(), db, folder.lastError().text());
    return Error();
}

// --- subtrees ------------------------------------------------------------------
//
// Every walk keeps the ids it has queued: a damaged file whose parent links
// form a loop ends the walk instead of running it forever.

qint64 Database::countTreeEntries(int folderId)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return 0;
    // The recursive part collects the ids of the live folders, then these and their live files are
    // counted. UNION drops ids it has already seen, which ends a loop of parent links. The
    // starting folder counts too: with two subfolders and five files the result is 8.
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "WITH RECURSIVE tree(id) AS (SELECT :folder UNION SELECT folders.id FROM folders JOIN tree ON "
        "folders.parent = tree.id WHERE folders.state != :state) "
        "SELECT (SELECT count(*) FROM tree) + (SELECT count(*) FROM files WHERE state != :state AND parent IN "
        "(SELECT id FROM tree))"));
    query.bindValue(QStringLiteral(":folder"), folderId);
    query.bindValue(QStringLiteral(":state"), int(Removed));
    if (!exec(query) || !query.next())
        return 0;
    return query.value(0).toLongLong();
}

qint64 Database::countMountpointEntries(int mountpoint)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return 0;
    // Rows with the parent -1 are left out, so a folder without a parent does not count itself,
    // unlike in countTreeEntries. Removed rows are not counted, and a failure gives 0.
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT (SELECT count(*) FROM folders WHERE mountpoint = :mp AND state != :state AND "
                                 "parent != -1) + (SELECT count(*) FROM files WHERE mountpoint = :mp AND state != "
                                 ":state)"));
    query.bindValue(QStringLiteral(":mp"), mountpoint);
    query.bindValue(QStringLiteral(":state"), int(Removed));
    if (!exec(query) || !query.next())
        return 0;
    return query.value(0).toLongLong();
}

Database::FolderRemoval Database::setFolderTreeState(int folderId)
{
    FolderRemoval result;
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        YLOG_ERROR(logger(), "Database is not open!");
        return result;
    }
    // Walked by index because the list grows during the walk. Subfolders already marked Removed
    // are not entered, so a second call on the same tree counts nothing more.
    QList<int> queue{folderId};
    QSet<int> seen{folderId};
    for (int i = 0; i < queue.size(); ++i) {
        const int folder = queue.at(i);

        QSqlQuery children(db);
        children.prepare(QStringLiteral("SELECT id FROM folders WHERE parent = :parent AND state != :state"));
        children.bindValue(QStringLiteral(":parent"), folder);
        children.bindValue(QStringLiteral(":state"), int(Removed));
        if (children.exec()) {
            while (children.next()) {
                const int child = children.value(0).toInt();
                if (!seen.contains(child)) {
                    seen.insert(child);
                    queue.append(child);
                }
            }
        }

        // The files are counted while their old states can still be read; setLevelState overwrites
        // them below.
        QSqlQuery files(db);
        files.prepare(QStringLiteral("SELECT id, size, state FROM files WHERE state != :state AND parent = :parent"));
        files.bindValue(QStringLiteral(":state"), int(Removed));
        files.bindValue(QStringLiteral(":parent"), folder);
        if (files.exec()) {
            while (files.next()) {
                const qint64 size = files.value(1).toLongLong();
                const int state = files.value(2).toInt();
                // The total takes in each live file, pending only those Added or Updated. Files of
                // 10, 20 and 30 bytes with the second one Added give a total of 3 files and 60
                // bytes, and 1 file and 20 bytes pending.
                result.total += Count(1, size);
                if (state == Added || state == Updated) {
                    result.pendingFileIds.append(files.value(0).toInt());
                    result.pending += Count(1, size);
                }
            }
        }

        // Has to come last for each folder: once its subfolders are Removed, the select above
        // would no longer find them and the walk would stop there.
        setLevelState(db, folder, int(Removed), "Could not delete folder id: %1");
    }
    return result;
}

void Database::restoreSubtree(int folderId)
{
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        YLOG_ERROR(logger(), "Database is not open!");
        return;
    }
    // The counterpart of setFolderTreeState: it walks down the same way, but enters only
    // subfolders that are Removed or have a cancelled upload or update.
    QList<int> queue{folderId};
    QSet<int> seen{folderId};
    for (int i = 0; i < queue.size(); ++i) {
        const int folder = queue.at(i);

        QSqlQuery children(db);
        children.prepare(QStringLiteral(
            "SELECT folders.id FROM folders WHERE parent=:parent AND (state=:state1 OR state=:state2 OR state=:state3)"));
        children.bindValue(QStringLiteral(":parent"), folder);
        children.bindValue(QStringLiteral(":state1"), int(Removed));
        children.bindValue(QStringLiteral(":state2"), int(CancelUpdate));
        children.bindValue(QStringLiteral(":state3"), int(CancelUpload));
        if (children.exec()) {
            while (children.next()) {
                const int child = children.value(0).toInt();
                if (!seen.contains(child)) {
                    seen.insert(child);
                    queue.append(child);
                }
            }
        }

        // Comes after the subfolders were queued, since Persisted would hide them from the select
        // above.
        setLevelState(db, folder, int(Persisted), "Could not restore folder id: %1");
    }
}

void Database::removeFolderTree(int folderId)
{
    QSqlDatabase db = database();
    if (!db.isOpen())
        return;
    // Collects the whole tree before deleting anything. States are not looked at, because rows
    // marked Removed have to go too.
    QList<int> found{folderId};
    QSet<int> seen{folderId};
    for (int i = 0; i < found.size(); ++i) {
        QSqlQuery children(db);
        children.prepare(QStringLiteral("SELECT folders.id FROM folders WHERE parent=:parent"));
        children.bindValue(QStringLiteral(":parent"), found.at(i));
        if (!exec(children)) {
            YLOG_ERROR(logger(), "Error running children : %1", children.lastError().text());
            continue;
        }
        while (children.next()) {
            const int child = children.value(0).toInt();
            if (!seen.contains(child)) {
                seen.insert(child);
                found.append(child);
            }
        }
    }
    // Backwards through the list, so that folders go before the ones they were found under: for
    // found = 1, 2, 3 with 3 below 2, the order is 3, 2, 1.
    for (int i = found.size() - 1; i >= 0; --i) {
        const int id = found.at(i);
        QSqlQuery folder(db);
        folder.prepare(QStringLiteral("DELETE FROM folders WHERE id=:id"));
        folder.bindValue(QStringLiteral(":id"), id);
        if (!exec(folder)) {
            YLOG_ERROR(logger(), "Error running removeFolder : %1", folder.lastError().text());
            // A failed delete sets the folder journal aside for later inspection, and the loop
            // goes on with the remaining rows.
            preserveJournals(FolderJournal);
        }
        QSqlQuery files(db);
        files.prepare(QStringLiteral("DELETE FROM files WHERE parent=:parent"));
        files.bindValue(QStringLiteral(":parent"), id);
        if (!exec(files)) {
            YLOG_ERROR(logger(), "Error running removeFiles : %1", files.lastError().text());
            preserveJournals(FolderJournal);
        }
    }
}

// --- per mount point ---------------------------------------------------------------

void Database::deleteMountpointFiles(int mountpoint)
{
    // Takes only the file rows, in whatever state they are. The folder rows need
    // deleteMountpointFolders as well.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("DELETE FROM files WHERE mountpoint = :mountpoint"));
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    exec(query);
}

void Database::deleteMountpointFolders(int mountpoint)
{
    // Selects by the mount point stored in each row, not by walking the tree, so the parent links
    // play no part.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("DELETE FROM folders WHERE mountpoint = :mountpoint"));
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    exec(query);
}

void Database::deletePendingAdditions(int state, int mountpoint)
{
    // Deletes the rows instead of marking them. The caller chooses the state to delete; rows of
    // other mount points are kept.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("DELETE FROM files WHERE state=:state AND mountpoint=:mountpoint"));
    query.bindValue(QStringLiteral(":state"), state);
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not delete pending additions from mountpoint: %1", mountpoint);
}

void Database::revertPendingUpdates(int newState, int size, int oldState, int mountpoint)
{
    // The new state is the first argument and the old one the third, the reverse of the two
    // removal functions; as all are plain integers, the compiler does not notice a swap. The given
    // size overwrites that of each matching row.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE files SET state=:state1, size=:size WHERE state=:state2 AND mountpoint=:mountpoint"));
    query.bindValue(QStringLiteral(":state1"), newState);
    query.bindValue(QStringLiteral(":size"), size);
    query.bindValue(QStringLiteral(":state2"), oldState);
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not delete pending updates from mountpoint: %1", mountpoint);
}

void Database::revertPendingFileRemovals(int oldState, int newState, int mountpoint)
{
    // Here the old state comes first. Size and checksum stay, so a file whose removal is reverted
    // keeps what was recorded about it.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE files SET state=:state1 WHERE state=:state2 AND mountpoint=:mountpoint"));
    query.bindValue(QStringLiteral(":state1"), newState);
    query.bindValue(QStringLiteral(":state2"), oldState);
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not delete pending removals from mountpoint: %1", mountpoint);
}

void Database::transitionFolderStates(int newState, const QByteArray &checksum, int oldState, int mountpoint)
{
    // The new state comes first, as in revertPendingUpdates. Each matching folder gets the same
    // checksum.
    QSqlQuery query(database());
    query.prepare(QStringLiteral(
        "UPDATE folders SET state=:state1, checksum=:checksum WHERE state=:state2 AND mountpoint=:mountpoint"));
    query.bindValue(QStringLiteral(":state1"), newState);
    // Qt would bind a null array as NULL; an empty, non-null one keeps the column an empty value.
    query.bindValue(QStringLiteral(":checksum"), checksum.isNull() ? QByteArray("") : checksum);
    query.bindValue(QStringLiteral(":state2"), oldState);
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not delete pending updates from mountpoint: %1", mountpoint);
}

void Database::revertPendingFolderRemovals(int oldState, int newState, int mountpoint)
{
    // The old state comes first and the folder's checksum is kept, unlike in
    // transitionFolderStates.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("UPDATE folders SET state=:state1 WHERE state=:state2 AND mountpoint=:mountpoint"));
    query.bindValue(QStringLiteral(":state1"), newState);
    query.bindValue(QStringLiteral(":state2"), oldState);
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    if (!exec(query))
        YLOG_ERROR(logger(), "Could not delete pending removals from mountpoint: %1", mountpoint);
}

void Database::checkMountpointSanity(int mountpoint)
{
    if (!m_open)
        return;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return;
    // Carries a file's failure up to its folder: each folder that directly holds a file in
    // PersistedError is put into that state itself. Folders further up are not changed.
    yclock::Stopwatch timer;
    timer.start();
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT distinct(parent) FROM files WHERE mountpoint = :mp AND state = :error"));
    query.bindValue(QStringLiteral(":mp"), mountpoint);
    query.bindValue(QStringLiteral(":error"), int(PersistedError));
    if (!query.exec()) {
        YLOG_WARN(logger(), "Unable to execute sanity query %1", query.lastError().text());
        return;
    }
    // The ids are read out completely and the query finished before the first write, so no select
    // is open while rows change.
    QList<int> parents;
    while (query.next())
        parents.append(query.value(0).toInt());
    query.finish();

    // Groups the updates into one commit instead of one for each folder. If no transaction could
    // be started, each update commits on its own.
    const bool transaction = db.transaction();
    for (int parent : parents)
        setFolderState(parent, true);
    if (transaction)
        db.commit();

    if (parents.isEmpty())
        YLOG_TRACE(logger(), "Mountpoint: %1 sane in %2ms", mountpoint, timer.elapsed());
    else
        YLOG_INFO(logger(), "Reset mp: %1 folders: %2 to initial in %3ms", mountpoint, parents.size(), timer.elapsed());
}

void Database::resetErrorStates(int mountpoint)
{
    if (!m_open)
        return;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return;
    yclock::Stopwatch timer;
    timer.start();
    // Looks for files in any state but Persisted, so pending additions, updates and removals are
    // included, not just earlier errors.
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT parent FROM files WHERE state != :state AND mountpoint = :mountpoint"));
    query.bindValue(QStringLiteral(":state"), int(Persisted));
    query.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    if (!query.exec()) {
        YLOG_WARN(logger(), "Unable to execute sanity query %1", query.lastError().text());
        return;
    }
    // The last point at which a stop leaves the store unchanged. The callback may be empty, hence
    // the first test.
    if (m_stopRequested && m_stopRequested())
        return;
    int count = 0;
    // A set, since a folder appears once for each of its unfinished files but needs one update.
    // Four files in two folders give count = 4 and two parents.
    QSet<int> parents;
    while (query.next()) {
        ++count;
        parents.insert(query.value(0).toInt());
    }
    query.finish();
    YLOG_TRACE(logger(), "Found %1 folders %2 files to reset in %3ms", parents.size(), count, timer.elapsed());

    // Only this mount point's unfinished rows: the other folders' uploads
    // are still running.
    QSqlQuery reset(db);
    reset.prepare(QStringLiteral(
        "UPDATE files SET state = :persistederror WHERE state != :persisted AND mountpoint = :mountpoint"));
    reset.bindValue(QStringLiteral(":persistederror"), int(PersistedError));
    reset.bindValue(QStringLiteral(":persisted"), int(Persisted));
    reset.bindValue(QStringLiteral(":mountpoint"), mountpoint);
    if (!reset.exec())
        YLOG_WARN(logger(), "Unable to reset %1 file-states : %2", count, reset.lastError().text());

    for (int parent : qAsConst(parents)) {
        // A stop here leaves some folders unmarked although their files are reset already.
        // checkMountpointSanity finds them again, as it starts from files in PersistedError.
        if (m_stopRequested && m_stopRequested())
            return;
        setFolderState(parent, true);
    }
    if (!parents.isEmpty())
        YLOG_INFO(logger(), "Reset mp: %1 folders: %2 files: %3 to initial in %4ms", mountpoint, parents.size(), count,
                  timer.elapsed());
    else
        YLOG_DEBUG(logger(), "mp: %1 sane in %2ms", mountpoint, timer.elapsed());
}

// --- journals ----------------------------------------------------------------------

void Database::preserveJournals(int kind)
{
    // Each kind picks a file name, a log message and the member that holds its journal; an unknown
    // kind does nothing. The pointer to the member lets the code below replace whichever journal
    // was chosen.
    const char *name = nullptr;
    const char *message = nullptr;
    std::shared_ptr<QTemporaryFile> *journal = nullptr;
    switch (kind) {
    case FileJournal:
        name = "/file-journal-%1.ydb";
        message = "File journal preserved at: %1";
        journal = &m_fileJournal;
        break;
    case FolderJournal:
        name = "/folder-journal-%1.ydb";
        message = "Folder journal preserved at: %1";
        journal = &m_folderJournal;
        break;
    case MountpointJournal:
        name = "/mountpoint-journal-%1.ydb";
        message = "Mountpoint journal preserved at: %1";
        journal = &m_mountpointJournal;
        break;
    default:
        return;
    }
    // The copy goes next to the database, with the time in milliseconds in its name, so that a
    // later one does not overwrite it.
    const QString target = QFileInfo(m_path).absolutePath()
                           + QString::fromLatin1(name).arg(yclock::nowMs());
    // The member gets a fresh journal before the copy starts, so it is replaced even if the target
    // cannot be opened. The local pointer keeps the old one alive for the copy.
    std::shared_ptr<QTemporaryFile> old = *journal;
    *journal = std::make_shared<QTemporaryFile>();
    YLOG_ERROR(logger(), QString::fromLatin1(message), target);

    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    // A journal that was not opened has nothing to copy and leaves an empty target file.
    if (old && old->isOpen()) {
        old->flush();
        // Reading starts at the beginning, wherever the last write left the position.
        old->seek(0);
        char buffer[8192];
        while (!old->atEnd()) {
            const qint64 n = old->read(buffer, sizeof buffer);
            // Ends the loop on a read error, where atEnd() might not become true.
            if (n <= 0)
                break;
            out.write(buffer, n);
        }
    }
    out.close();
}

} // namespace Scan
