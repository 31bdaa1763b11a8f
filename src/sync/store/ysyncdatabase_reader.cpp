// The committed file states, read for the file manager's overlays on any
// thread through a read-only connection of their own.
//
// A folder asked often has its rows read at once, on another thread so
// that the asking thread never runs long, and its answers come from them
// for as long as the file's change counter stays the same. SQLite
// writes a new counter into the file's header with every commit that
// changes the file (in the rollback journal's mode, the store's), whichever
// connection or process commits, and before the commit ends. So a counter
// read unchanged, with no lock, means no commit ended since the folder was
// read: its rows are still the committed ones. Any other counter drops
// every kept folder. The database's reopening drops them with the
// connection.

#include "ysyncdatabase.h"

#include "logging.h"

#include <QFile>
#include <QThreadPool>

#include <sqlite3.h>

#include <limits>
#include <memory>

#include <sys/stat.h>

#include "ysyncdatabase_p.h"

namespace YDao {

namespace {

// Answers read row by row in one folder, at one change counter, before the
// folder's rows are read at once: a folder asked once stays a single read.
const int AsksBeforeFolder = 2;
// Names kept in all folders at most; the folder used longest ago goes first.
const int MaxNames = 200000;
// Rows and subfolders one folder's read steps through at most, so that the
// read lock, which holds back every commit, stays short; a larger folder is
// answered row by row.
const int MaxFolderSteps = 20000;
// Folders whose single reads are counted at most.
const int MaxAskedFolders = 10000;

QString columnText(sqlite3_stmt *statement, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString();
}

// The change counter in the file's header, read through the connection's
// own file without a lock; -1 when it cannot be read or the file is not in
// the rollback journal's mode (a write-ahead log keeps no counter there).
qint64 changeCounter(sqlite3 *connection)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
        || !file->pMethods)
        return -1;
    unsigned char header[28] = {};
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK)
        return -1;
    if (header[18] != 1 || header[19] != 1)
        return -1;
    return qint64(quint32(header[24]) << 24 | quint32(header[25]) << 16 | quint32(header[26]) << 8
                  | quint32(header[27]));
}

bool prepare(sqlite3 *connection, const char *sql, void **statement)
{
    sqlite3_stmt *made = nullptr;
    const bool ok = sqlite3_prepare_v3(connection, sql, -1, SQLITE_PREPARE_PERSISTENT, &made, nullptr) == SQLITE_OK;
    *statement = made;
    return ok;
}

bool textIsUtf8(sqlite3 *connection)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(connection, "PRAGMA encoding", -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    const bool utf8 = sqlite3_step(statement) == SQLITE_ROW && columnText(statement, 0) == QLatin1String("UTF-8");
    sqlite3_finalize(statement);
    return utf8;
}

void bindRange(sqlite3_stmt *statement, const QByteArray &from, const QByteArray &below)
{
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, from.constData(), from.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, below.constData(), below.size(), SQLITE_TRANSIENT);
}

// The device and inode of the file at the path; false when it cannot be read.
bool fileIdentity(const QByteArray &path, quint64 id[2])
{
    struct stat st {};
    if (::stat(path.constData(), &st) != 0)
        return false;
    id[0] = quint64(st.st_dev);
    id[1] = quint64(st.st_ino);
    return true;
}

// Reads the rows directly in the folder in one read transaction of a
// connection of its own; `version` takes the change counter under that
// transaction's lock, which the rows belong to, and `id` the file read.
// Below the folder, each subfolder's rows are stepped over.
bool readFolder(const QByteArray &file, const QString &folder, QHash<QString, qint8> *out, qint64 *version, quint64 id[2])
{
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(file.constData(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(raw, sqlite3_close_v2);
    if (opened != SQLITE_OK || !fileIdentity(file, id) || sqlite3_busy_timeout(raw, 1000) != SQLITE_OK
        || sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt *prepared = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT ywc_localpath, ywc_state FROM ywt_files WHERE ywc_localpath >= ?1 AND ywc_localpath < ?2 "
                       "ORDER BY ywc_localpath",
                       -1, &prepared, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> children(prepared, sqlite3_finalize);
    const QString prefix = folder + QLatin1Char('/');
    // Paths in UTF-8 byte order: every path below "F/" lies before "F0".
    const QByteArray below = folder.toUtf8() + '0';
    bool ok = prepared != nullptr;
    if (ok)
        bindRange(prepared, prefix.toUtf8(), below);
    bool first = true;
    for (int steps = 0; ok; ++steps) {
        if (steps > MaxFolderSteps) {
            ok = false;
            break;
        }
        const int step = sqlite3_step(prepared);
        if (first) {
            // The transaction holds its read lock from the first step on.
            first = false;
            *version = changeCounter(raw);
            if (*version < 0) {
                ok = false;
                break;
            }
        }
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW) {
            ok = false;
            break;
        }
        const QString path = columnText(prepared, 0);
        if (!path.startsWith(prefix))
            continue;
        const int slash = path.indexOf(QLatin1Char('/'), prefix.size());
        if (slash < 0) {
            out->insert(path.mid(prefix.size()), qint8(YSync::fileStateFromString(columnText(prepared, 1))));
            continue;
        }
        // A subfolder: on after the last path below it.
        bindRange(prepared, path.left(slash).toUtf8() + '0', below);
    }
    if (prepared)
        sqlite3_reset(prepared);
    // Ends the read transaction; closing the connection would as well.
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
}

} // namespace

int YSyncDatabase::Reader::readOne(const QString &localPath)
{
    auto *statement = static_cast<sqlite3_stmt *>(this->statement);
    sqlite3_bind_text16(statement, 1, localPath.utf16(), localPath.size() * 2, SQLITE_STATIC);
    int state = -1;
    if (sqlite3_step(statement) == SQLITE_ROW)
        state = YSync::fileStateFromString(columnText(statement, 0));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return state;
}

void YSyncDatabase::Reader::evictBeyond(const QString &keep)
{
    while (names > MaxNames && folders.size() > 1) {
        auto oldest = folders.end();
        for (auto it = folders.begin(); it != folders.end(); ++it) {
            if (it.key() != keep && (oldest == folders.end() || it->lastUse < oldest->lastUse))
                oldest = it;
        }
        if (oldest == folders.end())
            return;
        names -= oldest->states.size();
        folders.erase(oldest);
    }
}

void YSyncDatabase::Reader::forget()
{
    folders.clear();
    asked.clear();
    names = 0;
    version = -1;
}

void YSyncDatabase::Reader::close()
{
    sqlite3_finalize(static_cast<sqlite3_stmt *>(statement));
    statement = nullptr;
    sqlite3_close_v2(static_cast<sqlite3 *>(connection));
    connection = nullptr;
    failed = false;
    keepsFolders = false;
    ++generation;
    reading.clear();
    forget();
}

void YSyncDatabase::Reader::readLater(const QString &folder)
{
    reading.insert(folder);
    const std::weak_ptr<Reader> weak = self;
    const quint64 started = generation;
    const QByteArray file = QFile::encodeName(path);
    QThreadPool::globalInstance()->start([weak, started, file, folder] {
        Folder read;
        qint64 at = -1;
        quint64 id[2] = {0, 0};
        const bool ok = readFolder(file, folder, &read.states, &at, id);
        const std::shared_ptr<Reader> reader = weak.lock();
        if (!reader)
            return;
        QMutexLocker guard(&reader->lock);
        if (started != reader->generation)
            return;
        reader->reading.remove(folder);
        if (!ok) {
            // Not tried again before the next commit.
            reader->asked[folder] = std::numeric_limits<int>::min();
            return;
        }
        // Kept only for the file and the counter the answers read now.
        if (at != reader->version || id[0] != reader->fileId[0] || id[1] != reader->fileId[1]
            || reader->folders.contains(folder))
            return;
        read.lastUse = ++reader->uses;
        reader->names += read.states.size();
        reader->folders.insert(folder, std::move(read));
        reader->evictBeyond(folder);
    });
}

YSyncDatabase::Reader::~Reader()
{
    close();
}

void YSyncDatabase::closeReader()
{
    QMutexLocker guard(&m_reader->lock);
    m_reader->close();
}

int YSyncDatabase::committedFileState(const QString &localPath)
{
    Reader *reader = m_reader.get();
    QMutexLocker guard(&reader->lock);
    if (!reader->connection && !reader->failed) {
        reader->self = m_reader;
        reader->path = databasePath();
        sqlite3 *connection = nullptr;
        const QByteArray path = QFile::encodeName(databasePath());
        const bool opened = sqlite3_open_v2(path.constData(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                            nullptr)
                                == SQLITE_OK
                            && sqlite3_busy_timeout(connection, 1000) == SQLITE_OK
                            && prepare(connection, "SELECT ywc_state FROM ywt_files WHERE ywc_localpath = ?1",
                                       &reader->statement);
        reader->connection = connection;
        if (!opened) {
            YLOG_WARN(logger(), "No reading connection to %1: %2", databasePath(),
                      connection ? QString::fromUtf8(sqlite3_errmsg(connection)) : QStringLiteral("out of memory"));
            reader->close();
            reader->failed = true;
            return -1;
        }
        reader->keepsFolders = textIsUtf8(connection) && fileIdentity(path, reader->fileId);
    }
    if (!reader->statement)
        return -1;
    const int slash = localPath.lastIndexOf(QLatin1Char('/'));
    if (!reader->keepsFolders || slash <= 0 || slash == localPath.size() - 1)
        return reader->readOne(localPath);
    const qint64 version = changeCounter(static_cast<sqlite3 *>(reader->connection));
    if (version < 0 || version != reader->version) {
        reader->forget();
        reader->version = version;
        if (version < 0)
            return reader->readOne(localPath);
    }
    const QString folder = localPath.left(slash);
    auto kept = reader->folders.find(folder);
    if (kept != reader->folders.end()) {
        kept->lastUse = ++reader->uses;
        return kept->states.value(localPath.mid(slash + 1), -1);
    }
    if (reader->asked.size() > MaxAskedFolders)
        reader->asked.clear();
    if (++reader->asked[folder] >= AsksBeforeFolder && !reader->reading.contains(folder))
        reader->readLater(folder);
    return reader->readOne(localPath);
}

int YSyncDatabase::foldersKept()
{
    QMutexLocker guard(&m_reader->lock);
    return m_reader->folders.size();
}

int YSyncDatabase::folderReadsPending()
{
    QMutexLocker guard(&m_reader->lock);
    return m_reader->reading.size();
}

} // namespace YDao
