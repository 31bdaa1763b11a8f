#pragma once

// The work the full reconciliation queues, as plain data: nine queues, one
// for each kind of internal event the engine then makes and runs, in this
// run order: local moves, remote moves, remote folder adds, remote deletes,
// local deletes, the upload, the conflicts, the download, local folder adds.
// The rules that fill them (ReconcileRules) keep them consistent with one
// another: a move covers the deletes and adds inside it, a parent delete
// covers the deletes below it, the one upload and the one download absorb
// deletes of the same path, and a file changed on both sides is one conflict.
//
// Paths are compared exactly: on Linux two names that differ only in letter
// case are two files.

#include "fingerprints.h"
#include "syncfile.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace YSync {

class ReconcileEnvironment;
struct ReconcileInputs;

// A move found on disk, to carry over to the service (local paths).
struct LocalMove
{
    QString from;
    QString to;
    bool folder = false;

    bool operator==(const LocalMove &o) const { return from == o.from && to == o.to && folder == o.folder; }
};

// A move found on the service, to carry over to disk (remote paths).
struct RemoteMove
{
    QString from;
    QString to;

    bool operator==(const RemoteMove &o) const { return from == o.from && to == o.to; }
};

// A file changed on both sides (remote path); the listed file, when the
// listing holds it, is the service's side.
struct ConflictEntry
{
    QString remotePath;
    bool hasServerFile = false;
    SyncManagerMessage::SyncFile serverFile;
};

class ReconcileQueues
{
public:
    // The one upload: local paths of the files to upload, in queueing order.
    QStringList uploads;
    // The one download: the listed files to fetch, in queueing order.
    QList<SyncManagerMessage::SyncFile> downloads;
    // Moves, in queueing order.
    QList<LocalMove> localMoves;
    QList<RemoteMove> remoteMoves;
    // Paths the service no longer lists, to remove from disk: remote path to
    // folder flag.
    QHash<QString, bool> remoteDeletes;
    // Paths disk no longer holds, to remove from the service (local paths).
    QSet<QString> localDeletes;
    // Folders found on disk, to make on the service (local paths).
    QSet<QString> localFolderAdds;
    // Folders found on the service, to make on disk (remote paths).
    QSet<QString> remoteFolderAdds;
    // Files changed on both sides, by remote path.
    QHash<QString, ConflictEntry> conflicts;
    // Share dotfiles (file paths) found in folders the user copied: they are
    // no share's own and go, so that the copy is never taken for the share.
    QStringList copiedDotfiles;
    // A difference was left for another round: what is queued now changes
    // the paths or the state it depends on (a delete held back by a download
    // below it, a move inside a folder the service moved, ...).
    bool leftForNextRound = false;

    bool isEmpty() const;
    // Events in all queues together (the upload and the download count once
    // each when they hold a file).
    int eventCount() const;

    // The upload holds the local path.
    bool uploadContainsPath(const QString &localPath) const;
    // The download holds a file at the local path.
    bool downloadContainsPath(const QString &localPath) const;
    // A queued remote delete lies strictly above the remote path.
    bool hasPendingDeleteUnder(const QString &remotePath) const;

    // Drops every local delete that lies below another queued local delete
    // (logging "Reduced LDEL from %1 to %2" when any went); answers how many
    // were dropped.
    int reduceLocalDeletes();

private:
    friend class ReconcileRules;
    QSet<QString> m_uploadSet;
};

// The queueing rules. Each offers one difference found by the comparison
// and queues, merges or drops it; they read the disk, the database and the
// folder cache through the environment, and a few write to the database or
// move a folder on disk.
class ReconcileRules
{
public:
    ReconcileRules(ReconcileQueues &queues, ReconcileEnvironment &env, const ReconcileInputs &inputs);

    // A folder only on disk.
    void addLocalFolder(const QString &localPath);
    // A folder or file only in the database (local side).
    void addLocalDelete(const QString &localPath, bool folder);
    // A move found on disk (local paths).
    void addLocalMove(const QString &from, const QString &to, bool folder);
    // A folder only on the service.
    void addRemoteFolder(const QString &remotePath);
    // A folder or file only in the database (remote side).
    void addRemoteDelete(const QString &remotePath, bool folder);
    // A move found on the service (remote paths).
    void addRemoteMove(const QString &from, const QString &to);
    // A local file to upload.
    void addUpload(const QString &localPath);
    // A file only on disk; serverPaths are the remote paths of the files the
    // service added or changed since the last sync (listed, not as recorded).
    void resolveChangedFile(const QSet<QString> &serverPaths, const QString &localPath);
    // A file only in the listing.
    void addRemoteFile(const RemoteFingerprint &file);
    // A file changed on disk that the service lists changed too.
    void addConflict(const QString &remotePath);
    // A queued local folder add against a file to download of the same path.
    void resolveFileFolderConflict(const QString &localPath);

    // Takes the file at the local path out of the download; true when it was there.
    bool takeDownload(const QString &localPath);
    // Takes the local path out of the upload; true when it was there.
    bool cancelUpload(const QString &localPath);

private:
    // The path exists on disk as the other kind than meant: a stale row is
    // fixed and true answered (nothing is queued then).
    bool wrongKindOnDisk(const QString &localPath, bool folder, const char *fileButDir, const char *dirButFile);
    // Moves a folder out of the way of a listed file of its name, to its
    // conflict name, which is then made on the service.
    void moveFolderAside(const QString &localPath);
    // Where the local path was before the queued remote moves run.
    QString beforeRemoteMoves(const QString &localPath) const;
    // Local paths of the files on disk that are not in step with the
    // database (made on first use).
    const QSet<QString> &unsyncedOnDisk();
    // The listed file at the remote path, or null (the index is made on
    // first use).
    const RemoteFingerprint *listedFile(const QString &remotePath);

    ReconcileQueues &m_queues;
    ReconcileEnvironment &m_env;
    const ReconcileInputs &m_inputs;
    QHash<QString, QString> m_renameTargets;
    QHash<QString, QString> m_renameChecksums;
    QHash<QString, const RemoteFingerprint *> m_listed;
    QSet<QString> m_unsynced;
    // The local paths of the queued downloads, uploads and local deletes,
    // each with every folder above it. Entries stay when a path leaves its
    // queue, so a set may hold more than its queue: the local deletes and
    // (after a cancelled upload) the uploads are walked on a hit; a stale
    // download entry only keeps a delete back until the next round.
    QSet<QString> m_downloadCover;
    QSet<QString> m_uploadCover;
    QSet<QString> m_localDeleteCover;
    // Remote deletes left out because a queued delete of a folder above
    // covered them (remote path, folder).
    QHash<QString, bool> m_coveredRemoteDeletes;
    bool m_uploadCancelled = false;
    bool m_unsyncedReady = false;
};

} // namespace YSync
