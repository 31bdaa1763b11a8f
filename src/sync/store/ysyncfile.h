#pragma once

// A row of the sync database's file table, and the path helpers the sync
// events share.

#include "pathpresence.h"
#include "syncfile.h"
#include "yuuid.h"

#include <QFileInfo>
#include <QSet>
#include <QString>

#include <functional>

class QSqlQuery;
class QSqlRecord;
class QVariant;

class YSyncFile
{
public:
    // File states, stored by name (fileStateToString).
    enum State {
        InvalidFileState = 0,
        UpdatedFileState = 1,     // in step with the service
        DownloadingFileState = 2,
        DiscoveredFileState = 3,  // built from a service record, not yet transferred
        UploadingFileState = 4,
        CopyingFileState = 5,     // a local copy standing in for a download
        BlockedFileState = 6,
        MovingFileState = 7,      // moving to newPath()
    };

    // The invalid row: what a lookup that finds nothing returns.
    YSyncFile() = default;
    // Where a query's columns are (-1: the query lacks it), found once for
    // all of its rows: a record looks its fields up by name, field by field.
    struct Columns
    {
        int id = -1, remotePath = -1, remoteSize = -1, localPath = -1, localSize = -1, created = -1, modified = -1,
            updated = -1, checksum = -1, state = -1, revision = -1, uuid = -1, folderId = -1, newPath = -1;
        static Columns of(const QSqlRecord &record);
    };

    // A stored row (the columns it lacks keep their defaults).
    explicit YSyncFile(const QSqlRecord &record);
    // The stored row the query is on, its columns where columns says.
    YSyncFile(const QSqlQuery &query, const Columns &columns);
    // A row for a file handed over by the engine: its sizes, checksum, times,
    // ids, revision and paths, the change id as uuid, state Discovered.
    explicit YSyncFile(const SyncManagerMessage::SyncFile &file);
    // A row for a file on disk: only its absolute path is set.
    static YSyncFile fromFileInfo(const QFileInfo &info);

    void fromRecord(const QSqlRecord &record);

    QString remotePath() const { return m_remotePath; }
    QString localPath() const { return m_localPath; }
    QString checksum() const { return m_checksum; }
    // The target of a pending move; null when there is none.
    QString newPath() const { return m_newPath; }
    qint64 remoteSize() const { return m_remoteSize; }
    qint64 localSize() const { return m_localSize; }
    qint64 created() const { return m_created; }
    qint64 modified() const { return m_modified; }
    // The file's modification time in milliseconds as it was recorded with
    // modified(); 0 when only the second is known.
    qint64 modifiedMs() const;
    qint64 id() const { return m_id; }
    qint64 folderId() const { return m_folderId; }
    qint64 updated() const { return m_updated; }
    YUuid uuid() const { return m_uuid; }
    int revision() const { return m_revision; }
    int state() const { return m_state; }
    bool isValid() const { return m_valid; }

    void setRemotePath(const QString &path) { m_remotePath = path; }
    void setLocalPath(const QString &path) { m_localPath = path; }
    void setChecksum(const QString &checksum) { m_checksum = checksum; }
    void setRemoteSize(qint64 size) { m_remoteSize = size; }
    void setLocalSize(qint64 size) { m_localSize = size; }
    void setCreated(qint64 seconds) { m_created = seconds; }
    // The modification second alone: the milliseconds are forgotten.
    void setModified(qint64 seconds)
    {
        m_modified = seconds;
        m_updated = 0;
    }
    // The modification time read from the file, kept to the millisecond.
    void setModifiedMs(qint64 ms);
    void setId(qint64 id) { m_id = id; }
    void setFolderId(qint64 id) { m_folderId = id; }
    void setUuid(const YUuid &uuid) { m_uuid = uuid; }
    void setRevision(int revision) { m_revision = revision; }
    void setState(int state) { m_state = state; }
    void clearNewPath() { m_newPath = QString(); }

    // The local path without its last "/" section, and that section.
    QString parentPath() const;
    QString fileName() const;
    // The file on disk differs from the row: another size, another
    // modification time in whole seconds, or, where the row knows the
    // milliseconds, a write later within the same second (see
    // YSync::writtenWithinSecond).
    bool isModifiedOnDisk(const QFileInfo &info) const;
    // Starts a move to the target: the row waits in MovingFileState.
    void setMovingFrom(const QFileInfo &target);
    // Ends the move: the stored target becomes the local path.
    bool completeMove(const QFileInfo &unused, const QString &newRemotePath);
    // The file keeps its name and now lies in the given folder.
    void moveIntoFolder(const QString &folderLocalPath, const QString &folderRemotePath);
    // Indented JSON for log lines.
    QString toJson() const;

private:
    void readColumns(const Columns &columns, const std::function<QVariant(int)> &valueAt);

    QString m_remotePath;
    QString m_localPath;
    qint64 m_remoteSize = 0;
    qint64 m_localSize = 0;
    QString m_checksum;
    qint64 m_created = 0;
    qint64 m_modified = 0;
    qint64 m_id = -1;
    qint64 m_folderId = 0;
    qint64 m_updated = 0; // the modification time in milliseconds, when known
    QString m_newPath;
    YUuid m_uuid;
    int m_revision = 0;
    bool m_valid = false;
    int m_state = InvalidFileState;
};

namespace YSync {

// "UpdatedFileState" ... "MovingFileState"; "InvalidFileState" outside 1-7.
QString fileStateToString(int state);
// The state whose name equals the text exactly (case-sensitive); 0 otherwise.
int fileStateFromString(const QString &text);

// A file whose size and modification second match what was recorded was
// still written again when the recorded time holds the milliseconds
// (recordedMs, whose second is recordedSeconds) and the file's time differs
// from them. A time in whole seconds is one a copy set, not a write, and
// counts as unchanged, as does any time when the milliseconds are not known.
bool writtenWithinSecond(qint64 recordedSeconds, qint64 recordedMs, qint64 fileMs);

// The path and each of its folders that is longer than the root.
QSet<QString> filesByPath(const QString &path, const QString &root);
// The paths of the set that lie below no other path of the set (above the root).
QSet<QString> foldersByPath(const QSet<QString> &paths, const QString &root);
// The highest part of the path that is missing on disk: the path itself when
// its folder exists; null when nothing of it exists up to the top, and when
// the path, or a folder on the way up, cannot be looked at (no permission,
// an I/O error): what cannot be looked at is never named gone.
QString nearestExistingParent(const QString &path);
// The same, with the presence of each path as presenceOf tells it.
using PresenceOf = std::function<FileSystem::Presence(const QString &)>;
QString nearestExistingParent(const QString &path, const PresenceOf &presenceOf);
// The path moved from one root to another: to + "/" + what follows the
// from-root's length, "//" collapsed. The prefix is not compared.
QString rebasePath(const QString &from, const QString &to, const QString &path);

} // namespace YSync
