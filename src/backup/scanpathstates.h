#pragma once

// The overlay states of backed-up paths, as the file manager's overlays show
// them. The scanner answers them on its own thread; ScanPathStates answers
// the same on the asking thread (the file-manager link's), so that a busy or
// starved scanner thread never holds an overlay up.

// Before Scan::Error below: the store's own names mean the error class.
#include "scandatabase.h"

#include <QMutex>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace Scan {

// The state of a backed-up path as the scanner answers it; the numbers are
// those the file-manager link sends.
enum PathState { Updated = 1, Working = 2, Excluded = 3, Error = 4 };

// The state of a path from the scan database's rows and the folders that
// have an upload or a delete in flight below them: a folder is Working while
// it is active, a file in an active folder goes by its own row (a failed
// upload Error, a stored one Updated, any other Working), and whatever lies
// in a quiet folder is Updated. `folderId` gives a folder's row id (-1 when
// it has none), `fileState` the state of a file's row in its folder (0 when
// it has none). Empty when the path's folder has no row.
std::optional<PathState> pathStateFromRows(const QString &path, const std::function<int(const QString &)> &folderId,
                                           const std::function<bool(int)> &folderActive,
                                           const std::function<int(const QString &, int)> &fileState);

} // namespace Scan

// Answers backed-up paths' states on any thread: from the scan database,
// through a read-only connection of its own, and from the active folders the
// scanner last published. What it cannot answer (no store open, a folder
// without a row yet, the store locked by a commit) is left to the scanner.
class ScanPathStates
{
public:
    ScanPathStates() = default;
    ~ScanPathStates();
    ScanPathStates(const ScanPathStates &) = delete;
    ScanPathStates &operator=(const ScanPathStates &) = delete;

    // The scanner's side: its store at `databasePath` is open and valid /
    // it closed (no answers until it opens again).
    void open(const QString &databasePath);
    void close();
    // The folders with anything in flight below them, as the scanner's
    // tracker has them now.
    void setActiveFolders(QSet<int> folders);

    // The asking side; false leaves the path to the scanner.
    bool answer(const QString &path, Scan::PathState *state);

private:
    bool connectLocked();
    void closeLocked();
    int folderIdLocked(const QString &folder, bool *failed);
    int fileStateLocked(const QString &path, int folderId, bool *failed);

    QMutex m_dbLock; // the connection and its statements
    QString m_path;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_folderStatement = nullptr;
    sqlite3_stmt *m_fileStatement = nullptr;
    bool m_connectFailed = false;

    QMutex m_activeLock;
    QSet<int> m_active;
};
