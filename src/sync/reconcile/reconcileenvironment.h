#pragma once

// Everything the reconciliation's comparison and queueing rules read or
// change outside their own queues: the disk, the sync database, the folder
// cache, the blocked and pending uploads, the shared folders' dotfiles and
// the mapping between local and remote paths. The engine answers it from the
// running sync; tests answer it from memory.

#include "ysyncfile.h"

#include <QPair>
#include <QString>

namespace YSync {

class ReconcileEnvironment
{
public:
    virtual ~ReconcileEnvironment() = default;

    // --- paths ------------------------------------------------------------
    virtual QString localRoot() const = 0;
    virtual QString remoteRoot() const = 0;
    // The local form of a remote path below the remote root (the root itself
    // included); null when the path does not map into the sync folder.
    virtual QString toLocalPath(const QString &remotePath) const = 0;
    // The remote form of a local path below the local root; null when the
    // path lies outside the sync folder.
    virtual QString toRemotePath(const QString &localPath) const = 0;

    // --- disk ---------------------------------------------------------------
    virtual bool exists(const QString &localPath) const = 0;
    virtual bool isDir(const QString &localPath) const = 0;
    // The highest part of the path that is missing on disk (the path itself
    // when its folder exists); null when nothing of it exists up to the top.
    virtual QString topmostMissingPath(const QString &localPath) const = 0;
    // Moves a folder out of the way of a file with its name, or a file out of
    // the way of a folder: marks both paths busy with the ignore list and
    // renames the entry (never replacing one at the target). True on success.
    virtual bool renameFolder(const QString &from, const QString &to) = 0;

    // --- database and folder cache -------------------------------------------
    // The file row; an invalid row when there is none.
    virtual YSyncFile fileByRemotePath(const QString &remotePath) const = 0;
    virtual YSyncFile fileByLocalPath(const QString &localPath) const = 0;
    // Writes every column of the row by its id. True on success.
    virtual bool updateFile(const YSyncFile &row) = 0;
    // Deletes the file row. True on success.
    virtual bool deleteFileRow(const YSyncFile &row) = 0;
    // Deletes the folder's database row. True on success.
    virtual bool deleteFolderRow(const QString &localPath) = 0;
    // Gives a folder found on disk its rows (parents first); the new folder's
    // id, 0 or less on failure.
    virtual qint64 createFolder(const QString &localPath) = 0;
    // True when the folder cache holds a valid folder for the path; *updated
    // tells whether its state is Updated.
    virtual bool cachedFolder(const QString &localPath, bool *updated) const = 0;

    // --- uploads ----------------------------------------------------------
    // A blocked upload (or a capacity block) lies at or below the path.
    virtual bool hasBlockedUploadUnder(const QString &localPath) const = 0;
    // An upload the engine has begun or queued (outside this reconciliation)
    // lies at or below the path.
    virtual bool hasPendingUploadUnder(const QString &localPath) const = 0;

    // --- shared folders ------------------------------------------------------
    // (found, local path recorded in the folder's share dotfile): found is
    // false when the folder holds no dotfile or it cannot be read.
    virtual QPair<bool, QString> blockedByMove(const QString &folder) const = 0;
    // Where the folder's share dotfile lies.
    virtual QString dotfilePath(const QString &folder) const = 0;
};

} // namespace YSync
