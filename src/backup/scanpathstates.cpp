/*
 * Works out the overlay state of a path from two sources: the scan database's folder and file
 * rows, read over a read-only connection opened on first use, and a set of active folder ids
 * handed in from outside. answer() connects if needed, then lets pathStateFromRows() ask for the
 * folder's id, its activity and, where it matters, the file's row through three callbacks. The
 * connection and its statements are used under m_dbLock, while the active set has a lock of its
 * own. No answer succeeds until open() has given a database path.
 */
#include "scanpathstates.h"

#include "logging.h"

#include <QFileInfo>
#include <QMutexLocker>

#include <sqlite3.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SPathStates");
    return l;
}

// The length is in bytes, two for each UTF-16 unit, so "a/b" passes 6. SQLITE_TRANSIENT makes
// SQLite keep its own copy of the text.
bool bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    return sqlite3_bind_text16(statement, index, text.utf16(), int(text.size() * sizeof(ushort)), SQLITE_TRANSIENT)
        == SQLITE_OK;
}

} // namespace

namespace Scan {

std::optional<PathState> pathStateFromRows(const QString &path, const std::function<int(const QString &)> &folderId,
                                           const std::function<bool(int)> &folderActive,
                                           const std::function<int(const QString &, int)> &fileState)
{
    // A path that does not exist counts as a file here, since isDir() is false for it. For
    // "/a/b/c.txt" the section drops the last part and leaves "/a/b".
    const bool isDir = QFileInfo(path).isDir();
    const QString folder = isDir ? path : path.section(QLatin1Char('/'), 0, -2);
    const int id = folderId(folder);
    if (id == -1)
        return std::nullopt;
    const bool active = folderActive(id);
    if (isDir || !active)
        return active ? Working : Updated;
    switch (fileState(path, id)) {
    case Database::Persisted:
        return Updated;
    case Database::PersistedError:
        return Error;
    default:
        return Working;
    }
}

} // namespace Scan

ScanPathStates::~ScanPathStates()
{
    QMutexLocker lock(&m_dbLock);
    closeLocked();
}

void ScanPathStates::open(const QString &databasePath)
{
    QMutexLocker lock(&m_dbLock);
    closeLocked();
    m_path = databasePath;
    // Lets the next answer() try to connect again after an earlier failure; nothing is opened
    // here.
    m_connectFailed = false;
}

void ScanPathStates::close()
{
    {
        QMutexLocker lock(&m_dbLock);
        closeLocked();
        m_path.clear();
    }
    setActiveFolders({});
}

void ScanPathStates::setActiveFolders(QSet<int> folders)
{
    // Takes only m_activeLock, so publishing a set does not wait for a running query.
    QMutexLocker lock(&m_activeLock);
    m_active.swap(folders);
}

bool ScanPathStates::answer(const QString &path, Scan::PathState *state)
{
    QMutexLocker lock(&m_dbLock);
    if (!connectLocked())
        return false;
    // Tells a database error from a missing row: fileStateLocked() returns 0 for both, and without
    // this flag an error would come out as Working.
    bool failed = false;
    const std::optional<Scan::PathState> found = Scan::pathStateFromRows(
        path, [&](const QString &folder) { return folderIdLocked(folder, &failed); },
        [this](int id) {
            // Taken while m_dbLock is held; code that needs both locks must keep this order, or it
            // can deadlock.
            QMutexLocker active(&m_activeLock);
            return m_active.contains(id);
        },
        [&](const QString &file, int folderId) { return fileStateLocked(file, folderId, &failed); });
    if (failed || !found)
        return false;
    *state = *found;
    return true;
}

bool ScanPathStates::connectLocked()
{
    if (m_db)
        return true;
    if (m_path.isEmpty() || m_connectFailed)
        return false;
    // Read-only, and no waiting: a store locked by the scanner's commit
    // leaves the question to the scanner at once.
    const QByteArray name = m_path.toUtf8();
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so the caller must
    // hold m_dbLock. A failed open can still return a handle, which is why it is closed after its
    // message was read.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        YLOG_DEBUG(logger(), "Cannot read %1 for overlay states: %2", m_path, QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        m_connectFailed = true;
        return false;
    }
    auto prepare = [db](const char *sql, sqlite3_stmt **statement) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
    };
    // Stored before preparing, so that closeLocked() can release the handle if a statement fails.
    m_db = db;
    if (!prepare("SELECT id FROM folders WHERE path = ?1", &m_folderStatement)
        || !prepare("SELECT state FROM files WHERE parent = ?1 AND path = ?2", &m_fileStatement)) {
        YLOG_DEBUG(logger(), "Cannot read %1 for overlay states: %2", m_path, QString::fromUtf8(sqlite3_errmsg(db)));
        closeLocked();
        m_connectFailed = true;
        return false;
    }
    return true;
}

void ScanPathStates::closeLocked()
{
    // Statements go first, because sqlite3_close() refuses a connection with unfinalized ones.
    // Null pointers are no-ops, so repeated calls do no harm.
    sqlite3_finalize(m_folderStatement);
    m_folderStatement = nullptr;
    sqlite3_finalize(m_fileStatement);
    m_fileStatement = nullptr;
    sqlite3_close(m_db);
    m_db = nullptr;
}

int ScanPathStates::folderIdLocked(const QString &folder, bool *failed)
{
    sqlite3_stmt *s = m_folderStatement;
    int id = -1;
    const int rc = bindText(s, 1, folder) ? sqlite3_step(s) : SQLITE_ERROR;
    if (rc == SQLITE_ROW)
        id = sqlite3_column_int(s, 0);
    else if (rc != SQLITE_DONE)
        *failed = true;
    // Ends the read, so that no lock on the store outlasts the question.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return *failed ? -1 : id;
}

int ScanPathStates::fileStateLocked(const QString &path, int folderId, bool *failed)
{
    sqlite3_stmt *s = m_fileStatement;
    int state = 0;
    const int rc = sqlite3_bind_int(s, 1, folderId) == SQLITE_OK && bindText(s, 2, path) ? sqlite3_step(s) : SQLITE_ERROR;
    if (rc == SQLITE_ROW)
        state = sqlite3_column_int(s, 0);
    else if (rc != SQLITE_DONE)
        *failed = true;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return state;
}
