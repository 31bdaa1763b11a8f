#pragma once

// Brings remote files into the sync folder (event type 3). The event does not
// transfer bytes: each file that needs a transfer goes to the application as
// a file record through the sync manager's download_please, written to the
// file's path with the temporary suffix, and comes back through the manager's
// download_completed. Files whose content is already on disk are finished
// here: an up-to-date file is only counted, a file that differs only in its
// modification time gets the time, and an empty file is made directly.

#include "error.h"
#include "syncfile.h"
#include "yabstractevent.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QStringList>

#include "ysyncfile.h"

namespace YNote {
class YNotification;
}

namespace YSync {

class YConflictedFileEvent;
class YCopyEvent;

// The name a file has while it is being downloaded into the sync folder.
extern const QString DownloadSuffix;

class YDownloadEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    // Empty: a restore fills it with insertFile and setUuid.
    YDownloadEvent();
    // Empty, made by the block retries for blocked downloads.
    explicit YDownloadEvent(bool blockedRetry);
    explicit YDownloadEvent(const SyncManagerMessage::SyncFile &file);
    explicit YDownloadEvent(const YNote::YNotification &note);

    // False when a file with the same local path is held already. Creates the
    // parent folders when the folder cache does not know them.
    bool insertFile(SyncManagerMessage::SyncFile file);
    // A file record from a pushed change (its target for a move or copy); its
    // path must map into the sync folder, else nothing is added.
    bool addFile(const YNote::YNotification &note);
    // A file added on the service while this event runs joins it when the
    // event still waits for answers and does not hold the path: it goes out
    // at once, beside the files handed out already. False: it needs an
    // event of its own.
    bool addToRunning(const YNote::YNotification &note);
    // Takes a file that has not been handed out out of the event (local
    // path compared without regard to case); true when there was one.
    bool containsFile(const QString &localPath);
    // The same for exactly that local path.
    bool dropFile(const QString &localPath);
    int fileCount() const { return m_fileCount; }
    // Failures of files below the folder are only counted from now on.
    bool abandonPathsUnder(const QString &path);
    void setUuid(const YUuid &uuid) { m_uuid = uuid; }

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return DownloadEventType; }
    bool isLocal() const override { return false; }
    bool containsPath(const QString &path) override;
    bool coversPath(const QString &path) override;
    YUuid uuid() const override { return m_uuid; }
    // A file the service no longer had when it was asked for (moved or
    // deleted since it was announced) fails the event: what the engine knows
    // of the service is stale, and the whole state is checked again.
    bool succeeded() const override { return m_success && m_failed == 0 && !m_goneFromService; }

    int completedCount() const { return m_completed; }
    int failedCount() const { return m_failed; }

signals:
    void download_please(SyncManagerMessage::SyncFile file);

public slots:
    void startDownloading();
    void completed_download(SyncManagerMessage::SyncFile file, Error err);
    void completed_modify_update(SyncManagerMessage::SyncFile file, YSyncFile row);
    void finishDownloading();
    void finisheCopying();

private:
    // Hands the file out to the download manager (or settles it here when
    // no transfer is needed).
    void handOut(const QString &path);
    void forgetFile(QHash<QString, SyncManagerMessage::SyncFile>::iterator it);
    // Notes what the row of a file said when the file was queued here.
    void noteQueuedRow(const QString &localPath);
    // The row is in step with the disk at other content than when the file
    // was queued: the path was synced since (a conflict's upload, say), and
    // the version queued is older than what the row and the disk hold.
    bool syncedSinceQueued(const QString &localPath, const YSyncFile &row) const;
    // Makes the folder of a file handed out when it is not on the disk (the
    // download manager makes no folder); true when it was missing.
    bool makeMissingFolder(const QString &localPath);
    // The same, and notes a file handed out into a folder that was missing.
    void noteMissingFolder(const QString &localPath);
    // The download of the file found its folder gone: a move of the user's
    // that takes the folder and waits behind this event is known now, and
    // the file is asked for again at its place after that move. False when
    // there is no such move, or the file was asked for there already.
    bool followFolderMovedAway(const SyncManagerMessage::SyncFile &file);
    // The same, when the move is not known yet but the local intake holds
    // changes: the answer (received) waits for them a while; false when it
    // has waited already or the intake holds nothing.
    bool awaitFolderReport(const QString &localPath, const SyncManagerMessage::SyncFile &received);
    // The folder of the file is not the one it was handed out into any more
    // (gone, or another one made at its path).
    bool folderReplaced(const QString &localPath) const;
    // Follows the moves reported meanwhile; what the intake no longer
    // explains (or not in time) fails as a folder gone here.
    void checkFoldersGone();
    // Stores a row for the record in the given state; the row id goes into the record.
    bool storeRow(SyncManagerMessage::SyncFile &file, int state, YSyncFile *stored);
    // Puts the finished download (written to temporary) in place; false
    // (with the reason) when that failed.
    bool moveIntoPlace(const QString &localPath, const QString &temporary, bool hadSuffix, Error *err);
    // Puts the finished download at place, where a move of the user's takes
    // a folder above its path; false (with the reason) when that failed.
    bool moveIntoMovedFolder(const SyncManagerMessage::SyncFile &file, const QString &place, Error *err);
    // The regular file at the path is a version the service has not seen:
    // changed since it was last synced, never synced, or written where a
    // download was under way.
    bool unseenLocalVersion(const QString &localPath) const;
    // Settles a file whose path holds such a version as a conflict: the
    // local version keeps the name and goes up, the service's is kept
    // beside it under the conflict name (the conflicted-file event, as the
    // full reconciliation runs it). A file whose content turns out to be
    // the one last synced takes the service's version there instead. The
    // file counts once that is done.
    void resolveAsConflict(const SyncManagerMessage::SyncFile &file);
    void conflictCompleted();
    QString root() const;

    QHash<QString, SyncManagerMessage::SyncFile> m_files;
    // The paths handed out (or settled) so far, and whether the first pass
    // over them still runs.
    QSet<QString> m_handedOut;
    bool m_handingOut = false;
    QStringList m_joined;
    qint64 m_freeSpace = -1;
    qint64 m_allocated = 0;
    // The row's checksum of each file when it was queued; empty: no row.
    QHash<QString, QString> m_queuedRows;
    // Local copies started and not yet finished.
    QSet<YCopyEvent *> m_copies;
    // Conflicts started for files whose path held an unseen local version,
    // with the file each settles.
    QHash<YConflictedFileEvent *, SyncManagerMessage::SyncFile> m_conflicts;
    int m_fileCount = 0;
    qint64 m_totalBytes = 0;
    int m_completed = 0;
    qint64 m_completedBytes = 0;
    int m_failed = 0;
    qint64 m_failedBytes = 0;
    YUuid m_uuid;
    QSet<QString> m_abandoned;
    // Files asked for again at the place a move of their folder takes them
    // to: that place -> the file's path in m_files.
    QHash<QString, QString> m_followedMoves;
    // Answers of files whose folder was gone, waiting for the intake to
    // report what became of it (by the file's path), and every path that
    // waited so.
    QHash<QString, SyncManagerMessage::SyncFile> m_foldersGone;
    QSet<QString> m_waitedForFolder;
    // The folder (device, inode) each file was handed out into.
    QHash<QString, QPair<quint64, quint64>> m_handedOutFolders;
    int m_folderChecks = 0;
    bool m_folderCheckDue = false;
    static constexpr qint64 FolderCheckMs = 100;
    static constexpr int MaxFolderChecks = 50;
    bool m_blockedRetry = false;
    bool m_success = true;
    bool m_goneFromService = false;
    // A file came down into a folder deleted here: the rest of that folder's
    // work is for the reconciliation that follows.
    bool m_folderWasGone = false;
    bool m_finished = false;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace YSync
