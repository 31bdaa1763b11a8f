#include "ysyncdatabase.h"

#include "filesystem.h"
#include "logging.h"
#include "syncdata.h"
#include "utils.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include "ysyncdatabase_p.h"

namespace YDao {

const log4cxx::LoggerPtr &syncDatabaseLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSDB");
    return l;
}

namespace {

// MD5 over the time, the path and a process-wide count, so that two stores
// made for one path in the same millisecond still get connections of their own.
QString makeConnectionName(const QString &path)
{
    static QAtomicInteger<quint64> made;
    const QByteArray seed = QByteArray::number(current_time_ms()) + path.toLatin1() + '#'
                            + QByteArray::number(made.fetchAndAddRelaxed(1));
    return QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex());
}

// Runs one statement of the schema set-up; the error text when it fails.
bool run(QSqlDatabase db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *error = q.lastError().text();
    return false;
}

} // namespace

YSyncDatabase::YSyncDatabase(const QString &databasePath, QObject *parent)
    : QObject(parent), m_reader(std::make_unique<Reader>())
{
    configure(makeConnectionName(databasePath), databasePath);
}

YSyncDatabase::YSyncDatabase(const QString &databasePath, std::shared_ptr<YSync::syncdata> data)
    : m_data(std::move(data)), m_reader(std::make_unique<Reader>())
{
    configure(makeConnectionName(databasePath), databasePath);
}

YSyncDatabase::~YSyncDatabase()
{
    closeReader();
    qDebug() << "YSyncDatabase destroyed" << databasePath();
}

bool YSyncDatabase::isValid()
{
    if (m_loaded)
        return true;
    m_loaded = open();
    YLOG_TRACE(logger(), "Loaded database @ %1 (%2) : %3", databasePath(), connectionName(),
               m_loaded ? "valid" : "invalid");
    return m_loaded;
}

bool YSyncDatabase::open()
{
    YLOG_TRACE(logger(), "Loading %1", databasePath());
    if (!FileSystem::Exists(databasePath()))
        YLOG_INFO(logger(), "Creating %1", databasePath());
    m_setupFailed = false;
    QString damage;
    if (FileSystem::Exists(databasePath()) && !passesQuickCheck(&damage) && !moveDamagedAside(damage)) {
        m_error = Error(Error::DatabaseError, QStringLiteral("The sync database is damaged: %1").arg(damage));
        return false;
    }
    const Error opened = DatabaseTemplate::open();
    if (opened.code() != Error::NoError) {
        // A failed schema set-up has logged its own line.
        if (!m_setupFailed)
            YLOG_FATAL(logger(), "Unable to open DB %1 : %2", databasePath(), opened.message());
        return false;
    }
    m_statements.clear();
    m_db = database();
    // Writes go to the operating system without waiting for the disk.
    QSqlQuery pragma(m_db);
    if (!pragma.exec(QStringLiteral("PRAGMA synchronous=OFF"))) {
        YLOG_WARN(logger(), "DAO.CriticalError.Pragma.Synschronous.StillON");
        pragma = QSqlQuery();
        m_db = QSqlDatabase();
        DatabaseTemplate::close(false);
        return false;
    }
    // The journal is a write-ahead log: a commit appends its pages to it
    // instead of making, filling and removing a rollback journal, and the
    // reading connection of the file manager's questions never waits for a
    // commit. Either journal keeps the file whole when the client crashes.
    // A file system without the shared memory it needs keeps the rollback
    // journal.
    const QString journal = pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && pragma.next()
                                ? pragma.value(0).toString()
                                : pragma.lastError().text();
    if (journal.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        YLOG_WARN(logger(), "The sync database %1 keeps its rollback journal (%2)", databasePath(), journal);
    pragma.finish();
    YLOG_TRACE(logger(), "Loaded %1", databasePath());
    return true;
}

bool YSyncDatabase::passesQuickCheck(QString *why)
{
    const QString name = connectionName() + QStringLiteral("-check");
    bool damaged = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath());
        if (db.open()) {
            QSqlQuery q(db);
            q.setForwardOnly(true);
            if (q.exec(QStringLiteral("PRAGMA quick_check"))) {
                QStringList problems;
                while (q.next()) {
                    const QString line = q.value(0).toString();
                    if (line != QLatin1String("ok") && problems.size() < 5)
                        problems << line;
                }
                damaged = !problems.isEmpty();
                *why = problems.join(QStringLiteral("; "));
            } else {
                // Only SQLite's own verdicts count: a busy or locked file is not damaged.
                bool ok = false;
                const int code = q.lastError().nativeErrorCode().toInt(&ok) & 0xff;
                damaged = ok && (code == 11 || code == 26); // SQLITE_CORRUPT, SQLITE_NOTADB
                *why = q.lastError().text();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return !damaged;
}

bool YSyncDatabase::moveDamagedAside(const QString &why)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = databasePath() + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; FileSystem::Exists(aside) && n < 100; ++n)
        aside = databasePath() + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    if (!QFile::rename(databasePath(), aside)) {
        YLOG_ERROR(logger(), "The sync database %1 is damaged (%2) and cannot be moved aside", databasePath(), why);
        return false;
    }
    // A journal left beside it belongs to the damaged file, never to a new one.
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        const QString side = databasePath() + QLatin1String(suffix);
        if (FileSystem::Exists(side) && !QFile::rename(side, aside + QLatin1String(suffix)))
            QFile::remove(side);
    }
    m_movedAside = aside;
    YLOG_ERROR(logger(), "The sync database %1 is damaged (%2): moved aside to %3; the sync starts afresh", databasePath(),
               why, aside);
    return true;
}

QSqlQuery &YSyncDatabase::statement(const QString &sql)
{
    return m_statements.get(m_db, sql);
}

bool YSyncDatabase::close()
{
    closeReader();
    m_loaded = false;
    m_statements.clear();
    m_db = QSqlDatabase();
    DatabaseTemplate::close(false);
    YLOG_INFO(logger(), "Unloaded %1", databasePath());
    return true;
}

bool YSyncDatabase::transaction()
{
    return m_db.transaction();
}

bool YSyncDatabase::endTransaction(bool keep)
{
    return keep ? m_db.commit() : m_db.rollback();
}

bool YSyncDatabase::isConstraintError(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // SQLITE_CONSTRAINT (19); extended codes keep it in their low byte.
    return ok && (code & 0xff) == 19;
}

Error YSyncDatabase::initialize()
{
    if (createSchema())
        return Error();
    m_setupFailed = true;
    // What state the file is in is unknown; the integrity check says whether
    // SQLite can still read it at all.
    QSqlQuery check(database());
    if (check.exec(QStringLiteral("pragma integrity_check")))
        m_error = Error(Error::DatabaseError, QStringLiteral("Database state is unknown"));
    else
        m_error = Error(Error::DatabaseError, check.lastError().text());
    YLOG_ERROR(logger(), "Error while initializing the sync database %1", m_error.message());
    return m_error;
}

bool YSyncDatabase::createSchema()
{
    QSqlDatabase db = database();
    QString error;
    bool failed = false;

    auto requireTable = [&](const char *table, const char *create) {
        const bool exists = table_exists(QLatin1String(table), db, &failed);
        if (failed) {
            YLOG_ERROR(logger(), "Error checking if table %1 exists", table);
            return -1;
        }
        if (exists)
            return 0;
        if (!run(db, QLatin1String(create), &error)) {
            YLOG_ERROR(logger(), "Unable to create table %1 table:  %2", table, error);
            return -1;
        }
        return 1;
    };
    auto warnOnFailure = [&](const QString &sql, const char *message) {
        if (!run(db, sql, &error))
            YLOG_WARN(logger(), message, error);
    };

    if (requireTable("ywt_folders", "CREATE TABLE ywt_folders (ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT, "
                                    "ywc_stateid, ywc_remotepath, ywc_localpath, ywc_basepath, ywc_relativepath )")
        < 0)
        return false;
    if (requireTable("ywt_files",
                     "CREATE TABLE ywt_files (ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT, ywc_remotepath, "
                     "ywc_remotesize INTEGER, ywc_localpath, ywc_localsize INTEGER, ywc_relativepath, "
                     "ywc_created INTEGER, ywc_modified INTEGER, ywc_updated INTEGER, ywc_status, ywc_checksum, "
                     "ywc_state, ywc_uuid, ywc_revision )")
        < 0)
        return false;
    if (!table_has_index(QStringLiteral("ywt_files"), QStringLiteral("ywt_files_checksum"), db, &failed)) {
        warnOnFailure(QStringLiteral("CREATE INDEX IF NOT EXISTS ywt_files_checksum on ywt_files (ywc_checksum)"),
                      "Unable to create checksum index: %1");
    }
    const int blocks = requireTable("ywt_blockingevents",
                                    "CREATE TABLE ywt_blockingevents (ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT, "
                                    "ywc_type, ywc_path, ywc_attempts, ywc_lastattempt, ywc_odata )");
    if (blocks < 0)
        return false;
    if (blocks > 0
        && !run(db, QStringLiteral("CREATE UNIQUE INDEX ywt_unique_event ON ywt_blockingevents (ywc_type,ywc_path)"),
                &error)) {
        YLOG_ERROR(logger(), "Unable to create index ywt_unique_event on ywt_blockingevents");
        return false;
    }
    for (const char *index : {"ywt_rhash_index", "ywt_lhash_index", "ywt_queue_index"})
        warnOnFailure(QStringLiteral("DROP INDEX IF EXISTS %1").arg(QLatin1String(index)), "Unable to drop old index: %1");
    warnOnFailure(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ywt_lpath_idx ON ywt_files (ywc_localpath)"),
                  "Unable to create localpath file idx: %1");
    warnOnFailure(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ywt_rpath_idx ON ywt_files (ywc_remotepath)"),
                  "Unable to create remotepath file idx: %1");
    for (const char *index : {"ywt_folder_localpathhash", "ywt_folder_remotepathhash"})
        warnOnFailure(QStringLiteral("DROP INDEX IF EXISTS %1").arg(QLatin1String(index)), "Unable to drop old index: %1");
    warnOnFailure(
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ywt_lpath_idx_folders ON ywt_folders (ywc_localpath)"),
        "Unable to create localpath folder idx: %1");
    warnOnFailure(
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ywt_rpath_idx_folders ON ywt_folders (ywc_remotepath)"),
        "Unable to create remotepath folder idx: %1");
    for (const char *table : {"ywt_states", "ywt_localevent", "ywt_syncqueues"})
        warnOnFailure(QStringLiteral("DROP TABLE IF EXISTS %1").arg(QLatin1String(table)),
                      "Unable to drop deprecated table: %1");

    const struct
    {
        const char *table;
        const char *column;
        bool required;
    } columns[] = {{"ywt_files", "ywc_folderid", true},
                   {"ywt_folders", "ywc_state", true},
                   {"ywt_folders", "ywc_parent", true},
                   {"ywt_folders", "ywc_newpath", false},
                   {"ywt_files", "ywc_newpath", false}};
    for (const auto &c : columns) {
        if (require_column(QLatin1String(c.table), QLatin1String(c.column), db).type() == QSqlError::NoError)
            continue;
        YLOG_ERROR(logger(), "Unable to add column %1 to table %2", c.column, c.table);
        if (c.required)
            return false;
    }

    // A folder's own rows (its files, its subfolders) are read by folder id
    // when a folder is renamed, removed or loaded: without these an index
    // scan becomes a scan of the whole table, once per folder.
    warnOnFailure(QStringLiteral("CREATE INDEX IF NOT EXISTS ywt_files_folderid ON ywt_files (ywc_folderid)"),
                  "Unable to create folder id file idx: %1");
    warnOnFailure(QStringLiteral("CREATE INDEX IF NOT EXISTS ywt_folders_parent ON ywt_folders (ywc_parent)"),
                  "Unable to create parent folder idx: %1");
    // The rows not in step (blocked, uploading, moving) are few beside those
    // in step, and every full check and upload's end looks for them: their
    // own index spares a walk of the whole table each time. It holds those
    // rows only, so that a query for the rows in step (a read of nearly the
    // whole table, or the checksum look-up) is never steered to it, and a
    // query finds it only by naming its condition. Made on an existing file
    // too, from the rows it holds.
    warnOnFailure(QStringLiteral("CREATE INDEX IF NOT EXISTS ywt_files_unsettled ON ywt_files (ywc_state) "
                                 "WHERE ywc_state <> 'UpdatedFileState'"),
                  "Unable to create the index of the files not in step: %1");

    // The deletions on the service held for the user's confirmation, as one
    // JSON list of local paths, so that a restart still holds them.
    if (requireTable("ywt_helddeletions", "CREATE TABLE ywt_helddeletions (ywc_id INTEGER PRIMARY KEY, ywc_paths TEXT)")
        < 0)
        return false;
    const int shares = requireTable("ywt_shares", "CREATE TABLE ywt_shares (ywc_id INTEGER PRIMARY KEY ASC "
                                                  "AUTOINCREMENT, ywc_shareid, ywc_localpath, ywc_remotepath, "
                                                  "ywc_owner, ywc_members )");
    if (shares < 0)
        return false;
    if (shares > 0 && !run(db, QStringLiteral("CREATE UNIQUE INDEX ywt_unique_shares ON ywt_shares (ywc_shareid)"),
                           &error))
        YLOG_ERROR(logger(), "Unable to create index ywt_unique_shares on table ywt_shares %1", error);
    return true;
}

QStringList YSyncDatabase::heldDeletions()
{
    QSqlQuery &q = statement(QStringLiteral("SELECT ywc_paths FROM ywt_helddeletions WHERE ywc_id = 1"));
    const Finish finished(q);
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to read the held deletions: %1", q.lastError().text());
        return {};
    }
    if (!q.next())
        return {};
    QStringList paths;
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(0).toString().toUtf8());
    for (const QJsonValue &v : doc.array()) {
        if (v.isString() && !v.toString().isEmpty())
            paths << v.toString();
    }
    return paths;
}

bool YSyncDatabase::setHeldDeletions(const QStringList &paths)
{
    QSqlQuery &q = statement(paths.isEmpty()
                                 ? QStringLiteral("DELETE FROM ywt_helddeletions")
                                 : QStringLiteral("INSERT OR REPLACE INTO ywt_helddeletions (ywc_id, ywc_paths) "
                                                  "VALUES (1, :paths)"));
    const Finish finished(q);
    if (!paths.isEmpty())
        q.bindValue(QStringLiteral(":paths"),
                    QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact)));
    if (!q.exec()) {
        YLOG_ERROR(logger(), "Unable to record the held deletions: %1", q.lastError().text());
        return false;
    }
    return true;
}

} // namespace YDao
