/*
 * Moves the contents of an old main.db and schedule.xml into mm.db and sm.db. Patch::start chooses
 * between a full run, a repair run and nothing to do; a run executes in a Patcher that has been
 * moved to a ServiceThread. The result comes back through Patcher::finished to
 * Patch::patch_finished, which ends the thread, records a success in the settings and emits
 * Patch::finished. Both kinds of run hand each mount point to transferMountpoint, which passes
 * over paths that mm.db already has. An error ends the run early and leaves the settings flags as
 * they were, so a later start can try again.
 */
#include "migration.h"

#include "clock.h"
#include "crashreporter.h"
#include "filesystem.h"
#include "logging.h"
#include "mountpoint.h"
#include "mountpointdatabase.h"
#include "scandatabase.h"
#include "servicethread.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &plog()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("Patcher");
    return l;
}

const log4cxx::LoggerPtr &slog()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("STPTCH");
    return l;
}

const char *const Candidates[] = {"main.db", "main.db.old"};

// A read-only connection to an old database, removed when it goes; queries
// made on it must be gone first (declare it before them).
struct OldConnection
{
    // Qt keeps connections by name, so two that are alive at the same time need different names,
    // even on the same file. The read-only option keeps the migration from altering the old
    // database.
    OldConnection(const QString &name, const QString &path) : name(name)
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    }
    ~OldConnection()
    {
        db.close();
        // removeDatabase expects that no handle to the connection is left, so the member is
        // replaced by an empty one before the name is removed.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    bool open() { return db.open(); }

    QString name;
    QSqlDatabase db;
};

} // namespace

// ------------------------------------------------------------------ Patcher

Patcher::Patcher(const QString &appDir, const QString &syncRoot, QObject *parent)
    : QObject(parent)
    , m_appDir(appDir)
    , m_dbDir(appDir + QStringLiteral("/db"))
    , m_scheduleFile(appDir + QStringLiteral("/schedule.xml"))
    , m_syncRoot(syncRoot)
{
}

Patcher::~Patcher() = default;

bool Patcher::hasOldDatabase() const { return FileSystem::Exists(m_dbDir + QStringLiteral("/main.db")); }

bool Patcher::needsRepatch()
{
    // Without mm.db there has been no full run whose gaps could be filled, so the old databases
    // are not even opened.
    if (!FileSystem::Exists(m_dbDir + QStringLiteral("/mm.db"))) {
        YLOG_TRACE(plog(), "No previous patch");
        return false;
    }
    return !missingMountpoints().isEmpty();
}

QHash<QString, Old::Mountpoint> Patcher::missingMountpoints()
{
    QHash<QString, Old::Mountpoint> missing;
    // The entries belong to this function: they are used after the store is closed and are deleted
    // before the return.
    QList<::Mountpoint *> known;
    {
        MountpointDatabase store(m_dbDir + QStringLiteral("/mm.db"), QStringLiteral("mpdb_patch_query"));
        const Error e = store.open();
        if (e.isError()) {
            YLOG_TRACE(plog(), "Could not open db for query %1", e.message());
            // An mm.db that cannot be opened gives an empty result, which needsRepatch reads as
            // nothing to repair.
            return missing;
        }
        known = store.list();
        store.close();
    }
    for (const char *candidate : Candidates) {
        const QString file = QLatin1String(candidate);
        const QString path = m_dbDir + QLatin1Char('/') + file;
        if (!FileSystem::Exists(path)) {
            YLOG_TRACE(plog(), "No file @ %1", path);
            continue;
        }
        OldConnection old(QStringLiteral("client_patch_patcher_") + file + QStringLiteral("_check"), path);
        if (!old.open()) {
            YLOG_TRACE(plog(), "No valid db @ %1", path);
            continue;
        }
        QSqlQuery q(old.db);
        if (!q.exec(QLatin1String(Old::sql::MountpointNames))) {
            YLOG_TRACE(plog(), "Could not select list of mountpoints : %1", q.lastError().text());
            continue;
        }
        while (q.next()) {
            // The query selects only id, name and path, so device, ip and type stay empty in the
            // entries returned here.
            const Old::Mountpoint m = Old::Mountpoint::fromRecord(q.record());
            // Name and path must both match for a mount point to count as known.
            const bool present = std::any_of(known.begin(), known.end(), [&m](const ::Mountpoint *k) {
                return k->name == m.name && k->path == m.path;
            });
            // The result is keyed by path and main.db is read first, so its entry wins over one
            // with the same path in main.db.old.
            if (!present && !missing.contains(m.path)) {
                YLOG_TRACE(plog(), "Found missing mp %1 ", m.path);
                missing.insert(m.path, m);
            }
        }
    }
    qDeleteAll(known);
    return missing;
}

// QFile::rename does not overwrite, so an existing main.db.old has to go first. When it cannot be
// removed, main.db stays where it is and the result is false.
bool Patcher::keepOldDatabase()
{
    const QString from = m_dbDir + QStringLiteral("/main.db");
    const QString to = m_dbDir + QStringLiteral("/main.db.old");
    // Bounded: a file that cannot go stops the loop.
    while (FileSystem::Exists(to)) {
        if (!QFile::remove(to)) {
            YLOG_ERROR(plog(), "Unable to remove %1", to);
            return false;
        }
    }
    if (QFile::rename(from, to)) {
        YLOG_DEBUG(plog(), "Saved old database @ %1", to);
        return true;
    }
    YLOG_WARN(plog(), "Failed to move file from %1 to %2", from, to);
    return false;
}

// Both slots end here, so each run emits finished exactly once, whether it failed or not.
void Patcher::finish(const Error &err)
{
    if (err.isError())
        YLOG_WARN(plog(), "Error : %1", err.message());
    // Only start() sets the start time. A Patcher that has done nothing but a repair run still
    // holds -1 and reports a duration of 0.
    m_stats.set(QStringLiteral("duration.ms"), m_runStartMs < 0 ? 0 : int(yclock::steadyMs() - m_runStartMs));
    emit finished(m_stats, err);
}

void Patcher::start()
{
    m_stats = PatchStats();
    m_runStartMs = yclock::steadyMs();
    finish(fullRun());
}

// The order of the steps matters. The old database must open before anything is changed, both new
// stores must be ready before rows go in, and the rename of main.db is tried only after the last
// mount point. An early return therefore leaves main.db in place, and hasOldDatabase stays true
// for the next attempt.
Error Patcher::fullRun()
{
    OldConnection old(QStringLiteral("client_patcher"), m_dbDir + QStringLiteral("/main.db"));
    if (!old.open())
        return Error(Error::NotOpen, QStringLiteral("Could not open the main database"));
    YLOG_INFO(plog(), "[1/6] Old database OK");

    // Crash dumps of the old client: the report of the old installation says
    // which they are.
    {
        Crashreporter::Reporter reporter(nullptr, QStringLiteral("username"), m_appDir,
                                         QStringLiteral("Patcher-user-agent"));
        // The collection covers more than dumps, so other types are passed over. A dump that
        // cannot be deleted is logged and does not stop the migration.
        for (const Crashreporter::ReportFile &file : reporter.collect(Crashreporter::CollectAll).files) {
            if (file.type != Crashreporter::CrashDump)
                continue;
            if (FileSystem::RemoveEntry(file.path))
                YLOG_TRACE(plog(), "Removed old crash %1", file.path);
            else
                YLOG_WARN(plog(), "Failed to remove old crash %1", file.path);
        }
    }

    {
        QSqlQuery q(old.db);
        if (!q.exec(QLatin1String(Old::sql::Version)))
            return Error(Error::DatabaseError,
                         QStringLiteral("Unable to get version information from database : %1").arg(q.lastError().text()));
        // The version is used for the statistics only: an empty table is accepted, while a query
        // that fails ends the run.
        if (q.next())
            m_stats.version = QStringLiteral("%1.%2.%3.%4")
                                  .arg(q.value(0).toInt())
                                  .arg(q.value(1).toInt())
                                  .arg(q.value(2).toInt())
                                  .arg(q.value(3).toInt());
    }

    QList<Old::Mountpoint> mountpoints;
    {
        QSqlQuery q(old.db);
        if (!q.exec(QLatin1String(Old::sql::Mountpoints)))
            return Error(Error::DatabaseError, QStringLiteral("Could not select list of mountpoints : %1").arg(q.lastError().text()));
        while (q.next()) {
            mountpoints.append(Old::Mountpoint::fromRecord(q.record()));
            m_stats.add(QStringLiteral("mountpoint.found"));
        }
    }
    // The query has no ORDER BY. Sorting by old id makes the mount points enter mm.db in a fixed
    // order, whatever order the rows arrive in.
    std::stable_sort(mountpoints.begin(), mountpoints.end(),
                     [](const Old::Mountpoint &a, const Old::Mountpoint &b) { return a.id < b.id; });
    const int total = mountpoints.size();
    YLOG_INFO(plog(), "[2/6] Listed %1 mounts OK", total);

    MountpointDatabase store(m_dbDir + QStringLiteral("/mm.db"));
    Error lastWrite = store.open();
    if (lastWrite.isError())
        return lastWrite;
    auto scan = std::make_unique<Scan::Database>(m_dbDir + QStringLiteral("/sm.db"), [] { return false; });
    if (!scan->initialize())
        return Error(Error::DatabaseError, QStringLiteral("Unable to initialize scan db"));
    YLOG_INFO(plog(), "[3/6] New databases OK");

    // Exclusions.
    {
        QSqlQuery q(old.db);
        if (!q.exec(QLatin1String(Old::sql::Excludes)))
            return Error(Error::DatabaseError, QStringLiteral("Unable to get excludes from old database"));
        YExcluder::YExcludes excludes;
        // Counts active and inactive patterns alike, while excludes also receives the fixed ones,
        // so in the log line below the first number can be larger than the second.
        int rows = 0;
        while (q.next()) {
            ++rows;
            m_stats.add(QStringLiteral("excludes.found"));
            const Old::Exclude e = Old::Exclude::fromRecord(q.record());
            if (e.active) {
                excludes.insert(-1, e.pattern);
                m_stats.add(QStringLiteral("excludes.valid"));
            }
        }
        for (const QString &pattern : Old::fixedExcludes())
            excludes.insert(-1, pattern);
        lastWrite = store.saveExcludes(excludes);
        if (lastWrite.isError())
            return Error(Error::DatabaseError, lastWrite.message());
        YLOG_INFO(plog(), "[4/6] Patched excludes %1 OK", QStringLiteral("[%1/%2]").arg(excludes.size()).arg(rows));
    }

    // Schedule.
    {
        const bool scheduled = YWSettings::instance()->useScheduledBackup();
        Old::Schedule schedule;
        // A missing file is normal and the run goes on; any other load error ends it. A schedule
        // that loads is stored only while scheduled backup is on in the settings.
        const Error loaded = schedule.load(m_scheduleFile);
        if (loaded.code() == Error::DoesNotExist) {
            // An installation that never had a schedule: nothing to carry over.
            if (scheduled)
                YLOG_WARN(plog(), "Scheduled backup was on but %1 is missing; no schedule carried over", m_scheduleFile);
        } else if (loaded.isError()) {
            return loaded;
        } else if (scheduled) {
            QMultiHash<int, YScheduler::YSchedulerPeriod> periods;
            for (const QString &day : schedule.days) {
                YLOG_INFO(plog(), "Adding schedule %1 %2", day, schedule.maxDuration.hour());
                // One period for each listed day, all with the same start and duration. The key -1
                // equals the mountpoint value that toPeriod writes into the period.
                periods.insert(-1, toPeriod(day, schedule.start, schedule.maxDuration));
                m_stats.add(QStringLiteral("schedules.found"));
            }
            lastWrite = store.saveSchedules(periods);
            if (lastWrite.isError())
                YLOG_WARN(plog(), "Unable to parse and patch schedule %1", lastWrite.message());
            YLOG_INFO(plog(), "[5/6] Patched 1 schedule OK - %1", schedule.description());
        }
    }

    // The sync folder.
    if (!m_syncRoot.isEmpty() && !store.contains(m_syncRoot)) {
        ::Mountpoint sync(QStringLiteral("Sync"), m_syncRoot, ::Mountpoint::SyncFolder);
        sync.device = QStringLiteral("Yelvo");
        sync.setStatus(::Mountpoint::Ready);
        // Reached only when mm.db lacks this path, so a full run repeated after an error does not
        // add the sync folder a second time.
        lastWrite = store.add(sync);
        if (lastWrite.isError())
            return lastWrite;
    }

    if (mountpoints.isEmpty()) {
        YLOG_INFO(plog(), "[6/6] No mountpoints to patch. Exiting");
        keepOldDatabase();
        return Error();
    }

    YLOG_INFO(plog(), "Patching %1 mountpoints", total);
    int done = 0;
    while (!mountpoints.isEmpty()) {
        // Taken as a copy of its own, because transferMountpoint overwrites the id with the one
        // from the new store.
        Old::Mountpoint m = mountpoints.takeFirst();
        bool transferred = false;
        // Progress names the folder that holds the mount point, not the mount point:
        // "C:/Users/Docs" is reported as "C:/Users".
        const QString parent = m.parentPath();
        const Error e = transferMountpoint(m, store, old.db, scan->database(), m_stats, false, &transferred);
        if (e.isError())
            return e;
        // No error and no transfer means that mm.db already had the path or that the old database
        // has no root folder row for it. Such a mount point is not counted: with 5 found and 1
        // passed over, the last progress is 4 of 5.
        if (!transferred)
            continue;
        lastWrite = Error();
        ++done;
        emit progress(done, total, parent);
        YLOG_INFO(plog(), "[6/6] Patched %1/%2 mounts OK", done, total);
        m_stats.add(QStringLiteral("mountpoint.patched"));
    }
    keepOldDatabase();
    scan->close();
    scan.reset();
    return lastWrite;
}

void Patcher::start_windows_patch_patch()
{
    m_stats = PatchStats();
    finish(repairRun());
}

// Works on the first candidate that exists and opens, then returns; the second is tried only when
// the first is absent or does not open. Once a full run has renamed main.db, that leaves
// main.db.old.
Error Patcher::repairRun()
{
    for (const char *candidate : Candidates) {
        const QString file = QLatin1String(candidate);
        const QString path = m_dbDir + QLatin1Char('/') + file;
        if (!FileSystem::Exists(path)) {
            YLOG_TRACE(plog(), "No file @ %1", path);
            continue;
        }
        MountpointDatabase store(m_dbDir + QStringLiteral("/mm.db"), QStringLiteral("mpdb_patch_do"));
        const Error opened = store.open();
        if (opened.isError()) {
            YLOG_TRACE(plog(), "Could not open db for do %1", opened.message());
            return opened;
        }
        // missingMountpoints opens the same file again while this connection is alive, hence the
        // "_do" here and the "_check" there.
        OldConnection old(QStringLiteral("client_patch_patcher_") + file + QStringLiteral("_do"), path);
        if (!old.open()) {
            YLOG_TRACE(plog(), "No valid db @ %1", path);
            continue;
        }
        auto scan = std::make_unique<Scan::Database>(m_dbDir + QStringLiteral("/sm.db"), [] { return false; });
        if (!scan->initialize())
            return Error(Error::DatabaseError, QStringLiteral("Unable to initialize scan db"));
        // Worked out once, before anything is added, so the additions to mm.db in the loop do not
        // disturb the iteration.
        const QHash<QString, Old::Mountpoint> missing = missingMountpoints();
        for (auto it = missing.begin(); it != missing.end(); ++it) {
            // The hash is const and transferMountpoint changes the id, so it works on a copy.
            Old::Mountpoint m = it.value();
            YLOG_TRACE(plog(), "Patching %1", m.path);
            bool transferred = false;
            const Error e = transferMountpoint(m, store, old.db, scan->database(), m_stats, true, &transferred);
            if (e.isError())
                return e;
        }
        scan->close();
        return Error();
    }
    // No old database to repair from: nothing more to do.
    YLOG_TRACE(plog(), "No old database to repair from");
    // This counts as success, so patch_finished sets both flags and later starts do not look for a
    // repair again.
    return Error();
}

// -------------------------------------------------------------------- Patch

Patch::Patch(const QString &appDir, const QString &syncRoot)
{
    YWSettings *settings = YWSettings::instance();
    m_patcher = std::make_shared<Patcher>(appDir.isEmpty() ? settings->appDir() : appDir,
                                          syncRoot.isEmpty() ? settings->syncLocalLocation() : syncRoot);
    // Signals that cross threads copy their arguments, for which Qt must know the types. The
    // signal spells its first argument Patcher::PatchStats, so the type is registered under that
    // name as well.
    qRegisterMetaType<PatchStats>("PatchStats");
    qRegisterMetaType<PatchStats>("Patcher::PatchStats");
    qRegisterMetaType<Error>("Error");
    // The connection type is left automatic: once the Patcher has moved to its thread, its signals
    // are queued and the slots run on the thread of this object.
    connect(m_patcher.get(), &Patcher::finished, this, &Patch::patch_finished);
    connect(m_patcher.get(), &Patcher::progress, this, &Patch::patch_progress);
}

// Covers a Patch that goes while a run is under way: the thread is stopped before the Patcher, a
// member, is released. After patch_finished the pointer is null and nothing is left to do.
Patch::~Patch()
{
    if (m_thread) {
        m_thread->stop(5000, ServiceThread::Join);
        delete m_thread;
    }
}

// Queued, so that finished() arrives after start() has returned even when there is nothing to do.
// If this object goes first, the call is dropped.
void Patch::emitFinished(const Error &err)
{
    QMetaObject::invokeMethod(this, [this, err] { emit finished(err); }, Qt::QueuedConnection);
}

// The Patcher was created without a parent, which moveToThread requires. The slot is looked up by
// its text at run time, so it must name a slot of Patcher exactly; a misspelt one still compiles.
// The queued call then runs in the event loop of the new thread.
void Patch::runOnThread(const char *slot)
{
    m_thread = new ServiceThread(QStringLiteral("patch"));
    m_thread->start();
    m_patcher->moveToThread(m_thread);
    QMetaObject::invokeMethod(m_patcher.get(), slot, Qt::QueuedConnection);
}

void Patch::start()
{
    YWSettings *settings = YWSettings::instance();
    // Finishes without setting the flags, so the migration is still considered once setup is
    // complete.
    if (!settings->isSetupCompleted()) {
        emitFinished(Error());
        return;
    }
    if (!settings->patchApplied() && m_patcher->hasOldDatabase()) {
        YLOG_INFO(slog(), "Patch starting");
        settings->setStartupMode(static_cast<StartupMode>(1));
        runOnThread("start");
        return;
    }
    // The flag is tested first because needsRepatch opens mm.db and the old databases, and does so
    // on the calling thread.
    if (!settings->patchAppliedAgain() && m_patcher->needsRepatch()) {
        YLOG_TRACE(slog(), "Patch restarting...");
        runOnThread("start_windows_patch_patch");
        return;
    }
    // Nothing is due, as on an installation with no old database. Both flags are set so that later
    // starts skip the checks.
    settings->setPatchAppliedAgain(true);
    settings->setPatchApplied(true);
    emitFinished(Error());
}

void Patch::patch_finished(Patcher::PatchStats stats, Error err)
{
    // After this a Patch hears no further result from its Patcher, so one object serves one run.
    disconnect(m_patcher.get(), &Patcher::finished, this, &Patch::patch_finished);
    if (m_thread) {
        m_thread->stop(5000, ServiceThread::Join);
        delete m_thread;
        m_thread = nullptr;
    }
    YWSettings *settings = YWSettings::instance();
    // A failure leaves both flags untouched, yet the counters below are logged in either case and
    // finished() passes the error on.
    if (err.isError()) {
        YLOG_ERROR(slog(), "Patch finished but fail : %1", err.message());
    } else {
        settings->setPatchAppliedAgain(true);
        settings->setPatchApplied(true);
        YLOG_INFO(slog(), "Patch finished");
    }
    for (auto it = stats.counters.constBegin(); it != stats.counters.constEnd(); ++it)
        YLOG_DEBUG(slog(), "%1 = %2", it.key(), it.value());
    emit finished(err);
}

void Patch::patch_progress(int, int, QString) {}
