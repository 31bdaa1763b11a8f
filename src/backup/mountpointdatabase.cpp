/*
 * Keeps folders, backup periods and exclusion patterns in one SQLite file and repairs old rows as
 * it reads them. The constructor registers a named Qt connection, open() binds it to the path and
 * sets up the schema in a transaction, and the load and save methods then share the handle m_db.
 * Folder rows change one at a time, while periods and patterns are replaced as whole tables
 * through renewTable(). close() takes the connection out of Qt's registry, so a closed object
 * cannot be opened again by itself; a new one has to be made.
 */
#include "mountpointdatabase.h"

#include "databasetemplate.h"
#include "logging.h"
#include "utils.h"

#include <QDir>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MPBB");
    return l;
}

Error driverError(const QSqlError &e)
{
    return Error(e.text());
}

// Drive roots with the root names below them; made once per process.
const QStringList &recycleBins()
{
    // Filled on the first call, so a drive mounted later gets no entries until the next run of the
    // program.
    static const QStringList list = [] {
        QStringList result;
        const QFileInfoList drives = QDir::drives();
        for (const QFileInfo &drive : drives) {
            for (const QString &name : hard_exclude_root_names()) {
                QString path = drive.absoluteFilePath() + QLatin1Char('/') + name;
                while (path.contains(QLatin1String("//")))
                    path.replace(QLatin1String("//"), QLatin1String("/"));
                result.append(path);
            }
        }
        YLOG_TRACE(logger(), "Added %1 recycle bins to hard-exclude list", result.size());
        return result;
    }();
    return list;
}

// Each Columns string goes after CREATE TABLE; its Values partner lists the same columns without
// id. renewTable() uses the second list both to fill the copy and to read the old table, so the
// two strings have to change together, and an existing table that lacks a listed column makes the
// move fail.
const char *const scheduleColumns =
    "(id INTEGER PRIMARY KEY, mountpoint INTEGER, start_day TEXT, start_hour INTEGER, start_minute INTEGER, "
    "end_day TEXT, end_hour INTEGER, end_minute INTEGER)";
const char *const scheduleValues = "mountpoint, start_day, start_hour, start_minute, end_day, end_hour, end_minute";
const char *const excludeColumns = "(id INTEGER PRIMARY KEY, mountpoint INTEGER, pattern VARCHAR(1024))";
const char *const excludeValues = "mountpoint, pattern";

// The columns that adding and updating a folder both write.
void bindDescription(QSqlQuery &q, const Mountpoint &m)
{
    q.bindValue(QStringLiteral(":name"), m.name);
    q.bindValue(QStringLiteral(":path"), m.path);
    q.bindValue(QStringLiteral(":device"), m.device);
    q.bindValue(QStringLiteral(":desc"), m.description);
    q.bindValue(QStringLiteral(":status"), Mountpoint::statusName(m.status));
    q.bindValue(QStringLiteral(":location"), m.locationName());
    q.bindValue(QStringLiteral(":ip"), m.ip);
}

// A change that names one folder by id has to have found it.
Error oneFolderChanged(const QSqlQuery &q)
{
    // SQLite counts the rows that the WHERE clause matched, also when the new values equal the old
    // ones, so writing an unchanged folder still gives 1. Zero means that the id is not in the
    // table.
    if (q.numRowsAffected() != 1)
        return Error(Error::DoesNotExist, QStringLiteral("No such mountpoint existed"));
    return Error();
}

// Runs the lookup of a folder by path; true when it found one, with q on its row.
bool selectByPath(QSqlQuery &q, const QString &path)
{
    q.prepare(QStringLiteral("SELECT * FROM mountpoints WHERE ywc_path = :path"));
    q.bindValue(QStringLiteral(":path"), path);
    // A failed query gives the same false as an unknown path; only the log tells them apart.
    if (!q.exec()) {
        YLOG_WARN(logger(), "error : contains() %1", q.lastError().text());
        return false;
    }
    return q.next();
}

// Runs one repair of a folder row, with its named values; a failure is
// logged with what it repaired.
bool repairRow(const QSqlDatabase &db, const QString &statement, const QList<QPair<QString, QVariant>> &values,
               const char *what)
{
    QSqlQuery fix(db);
    fix.prepare(statement);
    for (const auto &value : values)
        fix.bindValue(value.first, value.second);
    if (fix.exec())
        return true;
    YLOG_WARN(logger(), "Unable to patch mountpoint for invalid %1 : %2", QLatin1String(what), fix.lastError().text());
    return false;
}

// Replaces the table by an empty one of the given columns. Its old rows stay
// in "<table>_copy" until the next replacement; the copy goes again when the
// old rows could not all be moved.
Error renewTable(const QSqlDatabase &db, const QString &table, const char *columns, const char *values)
{
    // The previous copy has to go first, since CREATE TABLE fails on a name that exists. Then the
    // present table is copied and dropped, and last the empty table is made. For "excludes" the
    // copy is "excludes_copy".
    const QString copy = table + QStringLiteral("_copy");
    bool failed = false;
    QSqlQuery q(db);
    if (table_exists(copy, db, &failed) && !q.exec(QStringLiteral("DROP TABLE ") + copy)) {
        YLOG_WARN(logger(), "Problem creating copy : %1", q.lastError().text());
        return driverError(q.lastError());
    }
    if (table_exists(table, db, &failed)) {
        if (!q.exec(QStringLiteral("CREATE TABLE ") + copy + QLatin1String(columns))) {
            YLOG_WARN(logger(), "Problem creating copy : %1", q.lastError().text());
            return Error(QStringLiteral("Unable to create a backup of table : %1").arg(q.lastError().text()));
        }
        // The id is not in the column list, so the copied rows get fresh ids. DROP TABLE runs only
        // after a successful INSERT: the short-circuit keeps the old table when its rows did not
        // reach the copy.
        if (!q.exec(QStringLiteral("INSERT INTO %1(%2) SELECT %2 FROM %3").arg(copy, QLatin1String(values), table))
            || !q.exec(QStringLiteral("DROP TABLE ") + table)) {
            const QSqlError e = q.lastError();
            YLOG_WARN(logger(), "Problem moving data to the copy : %1", e.text());
            QSqlQuery drop(db);
            drop.exec(QStringLiteral("DROP TABLE ") + copy);
            return driverError(e);
        }
    }
    if (!q.exec(QStringLiteral("CREATE TABLE ") + table + QLatin1String(columns))) {
        YLOG_WARN(logger(), "Could not create new table : %1", q.lastError().text());
        return Error(QStringLiteral("Unable to create table : %1").arg(q.lastError().text()));
    }
    return Error();
}

} // namespace

QStringList hard_exclude_root_names()
{
    return {QStringLiteral("$Recycle.Bin"), QStringLiteral("$RECYCLE.BIN"), QStringLiteral("System Volume Information"),
            QStringLiteral("pagefile.sys")};
}

MountpointDatabase::MountpointDatabase(const QString &path, const QString &connectionName)
    : m_path(path)
    , m_connectionName(connectionName)
{
    // Registers the connection without touching the file. Qt replaces a connection already
    // registered under the same name, so two live objects need different connection names.
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
}

MountpointDatabase::~MountpointDatabase()
{
    close();
}

bool MountpointDatabase::isOpen() const
{
    return m_db.isValid() && m_db.isOpen();
}

Error MountpointDatabase::open()
{
    if (isOpen())
        return Error();
    // Fetched with open = false, because the file name is set further down and Qt would otherwise
    // try to open the connection here.
    m_db = QSqlDatabase::database(m_connectionName, false);
    if (!m_db.isValid())
        return Error(QStringLiteral("Invalid database"));
    if (!m_db.driver()->hasFeature(QSqlDriver::Transactions))
        return Error(QStringLiteral("Database driver does not support transactions"));
    // SQLite creates a missing file but not a missing directory. The result is not looked at here,
    // since a failure shows up when the database is opened.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    m_db.setDatabaseName(m_path);
    if (!m_db.open())
        return Error(QStringLiteral("Unable to open database %1 - %2").arg(m_path, m_db.lastError().text()));
    // The schema steps are kept or undone together. After a failure the handle is reset, so
    // isOpen() is false; the connection stays registered and open() may be tried again.
    if (m_db.transaction()) {
        const Error e = setupSchema();
        if (e.isError()) {
            m_db.rollback();
            m_db.close();
            m_db = QSqlDatabase();
            return e;
        }
        m_db.commit();
    }
    // Comes after the commit, because SQLite does not let the synchronous mode change inside a
    // transaction. With OFF it does not wait for the disk: writes are quick, but a power cut can
    // damage the file.
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("PRAGMA synchronous=OFF")))
        return Error(QStringLiteral("Unable to set sqlite synchronous too OFF"));
    return Error();
}

Error MountpointDatabase::setupSchema()
{
    // Called by open() inside its transaction. The tables excludes and backup_schedule are not
    // made here but by renewTable() on the first save, which is why the load methods first ask
    // whether they exist.
    bool failed = false;
    QSqlQuery q(m_db);
    if (!table_exists(QStringLiteral("mountpoints"), m_db, &failed)) {
        if (!q.exec(QStringLiteral("CREATE TABLE mountpoints(ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT,ywc_name,"
                                   "ywc_path,ywc_device,ywc_description,ywc_status,ywc_location,ywc_type,ywc_ip,"
                                   "ywc_suspended )")))
            return Error(QStringLiteral("Unable to create table : %1").arg(q.lastError().text()));
    }
    const QSqlError columnError = require_column(QStringLiteral("mountpoints"), QStringLiteral("ywc_suspended"), m_db);
    if (columnError.isValid() && columnError.type() != QSqlError::NoError)
        return Error(Error::DatabaseError, QStringLiteral("Unable to add suspended table to : %1").arg(columnError.text()));
    // saveSchedules() writes NULL for a day without a name; a NULL end day becomes Sunday at the
    // next open. A failure of this patch is logged and does not stop open().
    if (table_exists(QStringLiteral("backup_schedule"), m_db, &failed)) {
        QSqlQuery patch(m_db);
        if (patch.exec(QStringLiteral("UPDATE backup_schedule SET end_day='Sunday' WHERE end_day is null")))
            YLOG_TRACE(logger(), "Patched borked schedules : %1", patch.numRowsAffected());
        else
            YLOG_WARN(logger(), "Unable to patch borked backup schedules : %1", patch.lastError().text());
    }
    return Error();
}

Error MountpointDatabase::close()
{
    // The handle is reset before removeDatabase(), because Qt expects no QSqlDatabase copy to be
    // left on a connection that is removed. The destructor calls this again after an explicit
    // close(); the handle is invalid by then and this part is skipped.
    if (m_db.isValid()) {
        if (m_db.isOpen())
            m_db.close();
        m_db = QSqlDatabase();
    }
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
    return Error();
}

// Writes the new row id back into m and its uploadErrors, so m has to be the record that the
// caller keeps. The folder type is written here and not by update(), so it stays as it was at
// insertion.
Error MountpointDatabase::add(Mountpoint &m)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT INTO mountpoints(ywc_name,ywc_path,ywc_device,ywc_description, ywc_status, "
                             "ywc_location, ywc_type, ywc_ip, ywc_suspended ) values (:name,:path,:device,:desc,"
                             ":status, :location, :type, :ip, :suspended )"));
    bindDescription(q, m);
    q.bindValue(QStringLiteral(":type"), m.type);
    q.bindValue(QStringLiteral(":suspended"), QString(""));
    if (!q.exec())
        return driverError(q.lastError());
    m.id = q.lastInsertId().toInt();
    m.uploadErrors.mountpointId = m.id;
    return Error();
}

Error MountpointDatabase::update(const Mountpoint &m)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE mountpoints set ywc_name = :name, ywc_path = :path, ywc_device = :device, "
                             "ywc_description = :desc, ywc_status = :status, ywc_location = :location, ywc_ip = :ip, "
                             "ywc_suspended = :suspended WHERE ywc_id = :id"));
    bindDescription(q, m);
    q.bindValue(QStringLiteral(":suspended"), m.suspended ? QStringLiteral("suspended") : QString(""));
    q.bindValue(QStringLiteral(":id"), m.id);
    if (!q.exec())
        return driverError(q.lastError());
    return oneFolderChanged(q);
}

// Deletes the folder row only. Patterns stored under its id stay in excludes; the AUTOINCREMENT
// key keeps SQLite from giving that id to a later folder.
Error MountpointDatabase::remove(const Mountpoint &m)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("DELETE FROM mountpoints WHERE ywc_id = :id"));
    q.bindValue(QStringLiteral(":id"), m.id);
    if (!q.exec())
        return driverError(q.lastError());
    return oneFolderChanged(q);
}

bool MountpointDatabase::contains(const QString &path)
{
    QSqlQuery q(m_db);
    return selectByPath(q, path);
}

// An unknown path and a failed query both give a default Mountpoint.
Mountpoint MountpointDatabase::byPath(const QString &path)
{
    QSqlQuery q(m_db);
    return selectByPath(q, path) ? Mountpoint::fromRecord(q.record()) : Mountpoint();
}

// One pass: reads the folders, adjusts their statuses in memory and repairs names and paths in the
// database. After a repair the returned records still hold the old text, and *patched tells list()
// to drop them and read again. A query error gives an empty list with *patched false, which ends
// the loop in list().
QList<Mountpoint *> MountpointDatabase::listOnce(Error *error, bool *patched)
{
    *patched = false;
    QList<Mountpoint *> result;
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT * FROM mountpoints"))) {
        if (error)
            *error = driverError(q.lastError());
        return result;
    }
    if (error)
        error->clear();
    while (q.next()) {
        auto *m = new Mountpoint(Mountpoint::fromRecord(q.record()));
        // Work that was cut short cannot still be running when the folders are loaded, so its
        // status goes back to a step that starts it again: Scanning becomes Ready, Deleting
        // becomes DeleteQueue, AddError becomes Added. The change is made in the record; the row
        // keeps its status until the next update().
        switch (m->status) {
        case Mountpoint::AddingRemotely:
        case Mountpoint::AddError:
            m->status = Mountpoint::Added;
            break;
        case Mountpoint::QueuedForScan:
        case Mountpoint::Scanning:
        case Mountpoint::Uploading:
            m->status = Mountpoint::Ready;
            break;
        case Mountpoint::Deleting:
            m->status = Mountpoint::DeleteQueue;
            break;
        default:
            break;
        }
        result.append(m);
    }
    // A drive root stored under the name "D:" is named "D".
    bool named = false;
    for (Mountpoint *m : qAsConst(result)) {
        // Both the path and the name have to end in a colon. Once "D:" is stored as "D", the
        // folder no longer matches in the next pass.
        if (!m->path.endsWith(QLatin1Char(':')) || !m->name.endsWith(QLatin1Char(':')))
            continue;
        if (repairRow(m_db,
                      QStringLiteral("UPDATE mountpoints set ywc_name = :name, ywc_path = :path WHERE ywc_id = :id"),
                      {{QStringLiteral(":name"), m->name.left(m->name.size() - 1)},
                       {QStringLiteral(":path"), m->path},
                       {QStringLiteral(":id"), m->id}},
                      "name")) {
            YLOG_TRACE(logger(), "Patched : %1", m->path);
            named = true;
        }
    }
    if (named) {
        *patched = true;
        return result;
    }
    bool separators = false;
    for (Mountpoint *m : qAsConst(result)) {
        if (!m->path.contains(QLatin1Char('\\')))
            continue;
        // "C:\Data\x" is stored as "C:/Data/x", because lookups compare the exact text and paths
        // are split at "/". When the update fails, separators is not set and the folder is
        // returned with its old path, so a repair that cannot succeed does not repeat.
        QString fixed = m->path;
        fixed.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (repairRow(m_db, QStringLiteral("UPDATE mountpoints set ywc_path = :path WHERE ywc_id = :id"),
                      {{QStringLiteral(":path"), fixed}, {QStringLiteral(":id"), m->id}}, "path")) {
            YLOG_TRACE(logger(), "Patched %1", fixed);
            separators = true;
        }
    }
    *patched = separators;
    return result;
}

// Repeats listOnce() until a pass repairs nothing and frees the records of the passes before. With
// both names and separators to repair it takes three passes: names, separators, and one that finds
// nothing left.
QList<Mountpoint *> MountpointDatabase::list(Error *error)
{
    // Each repair pass changes rows for good, so the passes end; the bound
    // only guards against a store that reports success without changing.
    for (int pass = 0; pass < 8; ++pass) {
        bool patched = false;
        QList<Mountpoint *> result = listOnce(error, &patched);
        if (!patched)
            return result;
        qDeleteAll(result);
    }
    bool patched = false;
    return listOnce(error, &patched);
}

// A missing table gives an empty result without an error. On success *error is left as it was, so
// the caller has to pass it in cleared.
QMultiHash<int, YScheduler::YSchedulerPeriod> MountpointDatabase::loadSchedules(Error *error)
{
    QMultiHash<int, YScheduler::YSchedulerPeriod> result;
    bool failed = false;
    if (!table_exists(QStringLiteral("backup_schedule"), m_db, &failed))
        return result;
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT mountpoint, start_day, start_hour, start_minute, end_day, end_hour, end_minute "
                               "FROM backup_schedule"))) {
        if (error)
            *error = driverError(q.lastError());
        return result;
    }
    while (q.next()) {
        YScheduler::YSchedulerPeriod p;
        p.mountpoint = q.value(0).toInt();
        p.start.day = day_from_name(q.value(1).toString());
        p.start.hour = q.value(2).toInt();
        p.start.minute = q.value(3).toInt();
        p.end.day = day_from_name(q.value(4).toString());
        p.end.hour = q.value(5).toInt();
        p.end.minute = q.value(6).toInt();
        result.insert(p.mountpoint, p);
    }
    return result;
}

// Replaces all stored periods. The mountpoint of a row comes from the period itself and not from
// the key of the hash, so the key has no effect on what is stored.
Error MountpointDatabase::saveSchedules(const QMultiHash<int, YScheduler::YSchedulerPeriod> &periods)
{
    const Error renewed = renewTable(m_db, QStringLiteral("backup_schedule"), scheduleColumns, scheduleValues);
    if (renewed.isError())
        return renewed;
    for (auto it = periods.constBegin(); it != periods.constEnd(); ++it) {
        const YScheduler::YSchedulerPeriod &p = it.value();
        QSqlQuery ins(m_db);
        ins.prepare(QStringLiteral("INSERT INTO backup_schedule(mountpoint, start_day, start_hour, start_minute, "
                                   "end_day, end_hour, end_minute) VALUES (:mountpoint, :start_day, :start_hour, "
                                   ":start_minute, :end_day, :end_hour, :end_minute)"));
        const QString startDay = weekday_name(p.start.day);
        const QString endDay = weekday_name(p.end.day);
        ins.bindValue(QStringLiteral(":mountpoint"), p.mountpoint);
        ins.bindValue(QStringLiteral(":start_day"), startDay.isEmpty() ? QVariant(QVariant::String) : startDay);
        ins.bindValue(QStringLiteral(":start_hour"), p.start.hour);
        ins.bindValue(QStringLiteral(":start_minute"), p.start.minute);
        ins.bindValue(QStringLiteral(":end_day"), endDay.isEmpty() ? QVariant(QVariant::String) : endDay);
        ins.bindValue(QStringLiteral(":end_hour"), p.end.hour);
        ins.bindValue(QStringLiteral(":end_minute"), p.end.minute);
        if (!ins.exec())
            return driverError(ins.lastError());
    }
    return Error();
}

// Returns the stored patterns plus those worked out on each call: a folder above the database, the
// Windows folder and the root names on the drives, all under the key -1. They are inserted without
// looking for an equal stored pattern, so a pair may be in the result twice; saveExcludes() drops
// such repeats.
YExcluder::YExcludes MountpointDatabase::loadExcludes(Error *error)
{
    YExcluder::YExcludes result;
    bool failed = false;
    if (table_exists(QStringLiteral("excludes"), m_db, &failed)) {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("SELECT id, mountpoint, pattern FROM excludes"))) {
            if (error)
                *error = driverError(q.lastError());
            return result;
        }
        // A pattern repeated for the same folder is a duplicate; the same
        // pattern may well belong to several folders.
        QSet<QPair<int, QString>> seen;
        // The ids are collected first and deleted after the read, so the table does not change
        // while the SELECT still steps through it.
        QList<int> duplicates;
        while (q.next()) {
            const int id = q.value(0).toInt();
            const int mountpoint = q.value(1).toInt();
            const QString pattern = q.value(2).toString();
            const QPair<int, QString> key(mountpoint, pattern);
            if (seen.contains(key)) {
                duplicates.append(id);
                continue;
            }
            seen.insert(key);
            result.insert(mountpoint, pattern);
        }
        for (int id : qAsConst(duplicates)) {
            QSqlQuery del(m_db);
            del.prepare(QStringLiteral("DELETE FROM excludes WHERE id = :id"));
            del.bindValue(QStringLiteral(":id"), id);
            if (!del.exec())
                YLOG_WARN(logger(), "Unable to delete duplicate exclude : %1", del.lastError().text());
        }
    }
    // The folder that holds the application-data folder.
    QStringList sections = m_path.split(QLatin1Char('/'));
    // The file name and the two folders above it are cut off: "C:/A/B/C/mm.db" has five parts and
    // gives "C:/A". With three parts or fewer nothing would be left, so nothing is added.
    if (sections.size() > 3) {
        sections = sections.mid(0, sections.size() - 3);
        result.insert(-1, sections.join(QLatin1Char('/')));
    }
    QString windir = get_env(QStringLiteral("WINDIR"));
    if (windir.isEmpty()) {
        // Only Windows sets it: there is no system folder to leave out.
        YLOG_TRACE(logger(), "WINDIR not set: no system folder excluded");
    } else {
        windir.replace(QLatin1Char('\\'), QLatin1Char('/'));
        YLOG_TRACE(logger(), "Added WINDIR %1", windir);
        result.insert(-1, windir);
        // Both spellings are kept: "C:/Windows" also gives "C:/windows". A path with neither
        // spelling is inserted twice unchanged.
        QString other = windir;
        if (other.contains(QLatin1String("Windows")))
            other.replace(QLatin1String("Windows"), QLatin1String("windows"));
        else
            other.replace(QLatin1String("windows"), QLatin1String("Windows"));
        result.insert(-1, other);
    }
    for (const QString &bin : recycleBins())
        result.insert(-1, bin);
    return result;
}

// The table is renewed on each call, so excludes has to hold the full set and not just new
// patterns. The first failed insert ends the save; the former rows are then still in
// excludes_copy.
Error MountpointDatabase::saveExcludes(const YExcluder::YExcludes &excludes)
{
    const Error renewed = renewTable(m_db, QStringLiteral("excludes"), excludeColumns, excludeValues);
    if (renewed.isError())
        return renewed;
    int written = 0;
    const QList<int> keys = excludes.uniqueKeys();
    for (int key : keys) {
        QSet<QString> done;
        // Patterns inserted as a, b, a, c come back as c, a, b, a. Read from the end and without
        // repeats they are written as a, b, c.
        const QList<QString> values = excludes.values(key);
        // values() lists the latest insertion first; keep the order of insertion.
        for (int i = values.size() - 1; i >= 0; --i) {
            const QString &pattern = values.at(i);
            if (done.contains(pattern))
                continue;
            done.insert(pattern);
            QSqlQuery ins(m_db);
            ins.prepare(QStringLiteral("INSERT INTO excludes(mountpoint, pattern) VALUES (:mountpoint, :pattern)"));
            ins.bindValue(QStringLiteral(":mountpoint"), key);
            ins.bindValue(QStringLiteral(":pattern"), pattern);
            if (!ins.exec()) {
                YLOG_WARN(logger(), "Could not write : %1", ins.lastError().text());
                return driverError(ins.lastError());
            }
            ++written;
        }
    }
    YLOG_TRACE(logger(), "Saved %1 excludes", written);
    return Error();
}
