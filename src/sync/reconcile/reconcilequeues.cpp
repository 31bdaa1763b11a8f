#include "reconcilequeues.h"

#include "filesystem.h"
#include "logging.h"
#include "reconcileenvironment.h"
#include "reconcileinputs.h"

#include <algorithm>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YCONF");
    return l;
}

// The path itself or strictly below the parent.
bool atOrBelow(const QString &parent, const QString &path)
{
    return path == parent || FileSystem::IsSubPath(parent, path);
}

// The folders above the path, nearest first ("/a/b/c" gives "/a/b", "/a").
QStringList ancestors(const QString &path)
{
    QStringList out;
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0; slash = path.lastIndexOf(QLatin1Char('/'), slash - 1))
        out << path.left(slash);
    return out;
}

// The set holds a folder strictly above the path.
template <typename Set>
bool hasAncestorIn(const Set &set, const QString &path)
{
    if (set.isEmpty())
        return false;
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0; slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (set.contains(path.left(slash)))
            return true;
    }
    return false;
}

// Adds the path and every folder above it to a cover set.
void cover(QSet<QString> &set, const QString &path)
{
    if (set.contains(path))
        return;
    set.insert(path);
    for (const QString &p : ancestors(path)) {
        if (set.contains(p))
            break;
        set.insert(p);
    }
}

QString moveText(const LocalMove &m)
{
    return QStringLiteral("%1 >> %2").arg(m.from, m.to);
}

QString moveText(const RemoteMove &m)
{
    return QStringLiteral("%1 >> %2").arg(m.from, m.to);
}

// The section of a "/"-separated path at the index, empty sections counted.
QString section(const QString &path, int index)
{
    return path.section(QLatin1Char('/'), index, index);
}

// Common rule of both kinds of move: a move inside a queued one is covered
// by it; a queued move inside the new one is replaced.
template <typename Move>
bool mergeMove(QList<Move> &moves, const QString &from, const QString &to)
{
    for (auto it = moves.begin(); it != moves.end();) {
        const bool same = it->from == from && it->to == to;
        if (same || (FileSystem::IsSubPath(it->from, from) && FileSystem::IsSubPath(it->to, to))) {
            YLOG_TRACE(logger(), "Ignoring %1 >> %2. Covered by %3", from, to, moveText(*it));
            return false;
        }
        if (FileSystem::IsSubPath(from, it->from) && FileSystem::IsSubPath(to, it->to)) {
            YLOG_TRACE(logger(), "Replacing %3 with %1 >> %2", from, to, moveText(*it));
            it = moves.erase(it);
            continue;
        }
        ++it;
    }
    return true;
}

} // namespace

bool ReconcileQueues::isEmpty() const
{
    return eventCount() == 0;
}

int ReconcileQueues::eventCount() const
{
    return localMoves.size() + remoteMoves.size() + remoteFolderAdds.size() + remoteDeletes.size()
           + localDeletes.size() + (uploads.isEmpty() ? 0 : 1) + conflicts.size() + (downloads.isEmpty() ? 0 : 1)
           + localFolderAdds.size();
}

bool ReconcileQueues::uploadContainsPath(const QString &localPath) const
{
    // The index follows the rules' changes; a list changed by hand is read
    // as it stands.
    if (m_uploadSet.size() == uploads.size())
        return m_uploadSet.contains(localPath);
    return uploads.contains(localPath);
}

bool ReconcileQueues::downloadContainsPath(const QString &localPath) const
{
    for (const auto &file : downloads) {
        if (file.localPath == localPath)
            return true;
    }
    return false;
}

bool ReconcileQueues::hasPendingDeleteUnder(const QString &remotePath) const
{
    return hasAncestorIn(remoteDeletes, remotePath);
}

int ReconcileQueues::reduceLocalDeletes()
{
    QSet<QString> kept;
    for (const QString &path : qAsConst(localDeletes)) {
        if (!hasAncestorIn(localDeletes, path))
            kept.insert(path);
    }
    const int dropped = localDeletes.size() - kept.size();
    if (dropped > 0)
        YLOG_INFO(logger(), "Reduced LDEL from %1 to %2", localDeletes.size(), kept.size());
    localDeletes = kept;
    return dropped;
}

ReconcileRules::ReconcileRules(ReconcileQueues &queues, ReconcileEnvironment &env, const ReconcileInputs &inputs)
    : m_queues(queues), m_env(env), m_inputs(inputs)
{
    for (const YSyncFile &row : inputs.movingRows) {
        m_renameTargets.insert(row.localPath(), row.newPath());
        m_renameChecksums.insert(row.localPath(), row.checksum());
    }
}

void ReconcileRules::addLocalFolder(const QString &localPath)
{
    if (m_queues.localFolderAdds.contains(localPath))
        return;
    for (const LocalMove &m : qAsConst(m_queues.localMoves)) {
        if (atOrBelow(m.to, localPath)) {
            YLOG_TRACE(logger(), "Move covers add %1 => %2 :: %3", m.from, m.to, localPath);
            return;
        }
        YLOG_TRACE(logger(), "Move DID NOT cover ADD %1 => %2 :: %3", m.from, m.to, localPath);
    }
    if (m_queues.downloadContainsPath(localPath))
        return;
    // The service has a file of this name: the folder could never be made
    // there. It moves aside to its conflict name and is made from there;
    // the file comes down under its own name.
    const QString remote = m_env.toRemotePath(localPath);
    if (!remote.isEmpty() && listedFile(remote)) {
        moveFolderAside(localPath);
        return;
    }
    m_queues.localFolderAdds.insert(localPath);
}

void ReconcileRules::moveFolderAside(const QString &localPath)
{
    QString aside = next_conflict_path(localPath);
    for (int i = 0; i < 100 && m_env.exists(aside); ++i)
        aside = next_conflict_path(aside);
    if (!m_env.exists(aside) && m_env.renameFolder(localPath, aside)) {
        YLOG_TRACE(logger(), "Added %1 instead due to conflict with remote file %2", aside, localPath);
        m_env.createFolder(aside);
        addLocalFolder(aside);
    } else {
        YLOG_ERROR(logger(), "Error moving dir while resoving new file + new folder conflict %1", localPath);
    }
}

bool ReconcileRules::wrongKindOnDisk(const QString &localPath, bool folder, const char *fileButDir,
                                     const char *dirButFile)
{
    if (!m_env.exists(localPath))
        return false;
    const bool isDir = m_env.isDir(localPath);
    if (isDir && !folder) {
        YLOG_TRACE(logger(), fileButDir, localPath);
        const YSyncFile row = m_env.fileByLocalPath(localPath);
        if (row.isValid()) {
            if (m_env.deleteFileRow(row))
                YLOG_TRACE(logger(), "Removed file from db when is dir");
            else
                YLOG_TRACE(logger(), "Error removing file for delete but is dir... ");
        }
        return true;
    }
    if (!isDir && folder) {
        YLOG_TRACE(logger(), dirButFile, localPath);
        bool updated = false;
        if (m_env.cachedFolder(localPath, &updated)) {
            YLOG_TRACE(logger(), "Valid folder existed when delete dir but is file");
            if (m_env.fileByLocalPath(localPath).isValid()) {
                YLOG_DEBUG(logger(), "Should delete folder? %1", localPath);
                m_env.deleteFolderRow(localPath);
            }
        }
        return true;
    }
    return false;
}

void ReconcileRules::addLocalDelete(const QString &localPath, bool folder)
{
    for (const LocalMove &m : qAsConst(m_queues.localMoves)) {
        if (atOrBelow(m.from, localPath)) {
            YLOG_TRACE(logger(), "Move covers delete %1 => %2 :: %3", m.from, m.to, localPath);
            return;
        }
        YLOG_TRACE(logger(), "Move DID NOT cover delete %1 => %2 :: %3", m.from, m.to, localPath);
    }
    if (wrongKindOnDisk(localPath, folder, "Attempting to delete file but is dir %1",
                        "Attemoting to delete dir but is file %1"))
        return;
    if (m_queues.conflicts.contains(m_env.toRemotePath(localPath)))
        return;
    const QString topmost = m_env.topmostMissingPath(localPath);
    if (topmost.isEmpty())
        return;
    // A missing sync folder is no deletion of the user's: nothing at or
    // above the root is ever deleted on the service.
    if (!FileSystem::IsSubPath(m_env.localRoot(), topmost)) {
        YLOG_WARN(logger(), "Not deleting %1: the sync folder itself is missing", topmost);
        return;
    }
    if (m_queues.localDeletes.contains(topmost))
        return;
    // What the service added or changed below is being downloaded there:
    // deleting the folder on the service would lose it.
    if (m_downloadCover.contains(topmost)) {
        YLOG_TRACE(logger(), "Changed on the service, not deleting %1", topmost);
        m_queues.leftForNextRound = true;
        return;
    }
    for (const QString &above : ancestors(topmost)) {
        if (m_queues.localDeletes.contains(above)) {
            YLOG_TRACE(logger(), "Delete of %1 supercedes %2. ignoring", above, topmost);
            return;
        }
    }
    if (m_localDeleteCover.contains(topmost)) {
        for (auto it = m_queues.localDeletes.begin(); it != m_queues.localDeletes.end();) {
            if (FileSystem::IsSubPath(topmost, *it)) {
                YLOG_TRACE(logger(), "Delete of %1 supercedes %2", topmost, *it);
                it = m_queues.localDeletes.erase(it);
                continue;
            }
            ++it;
        }
    }
    YLOG_TRACE(logger(), "Path deleted locally '%1'", topmost);
    m_queues.localDeletes.insert(topmost);
    cover(m_localDeleteCover, topmost);
}

void ReconcileRules::addLocalMove(const QString &from, const QString &to, bool folder)
{
    if (from == to)
        return;
    YLOG_TRACE(logger(), "AddingL %1 >> %2", from, to);
    // The service moved a folder that holds the source or the target: the
    // paths of this move are no longer the service's, and running it would
    // upload the target beside the moved folder. It is found again, with
    // the service's paths, in the next round.
    for (const RemoteMove &m : qAsConst(m_queues.remoteMoves)) {
        const QString moved = m_env.toLocalPath(m.from);
        if (!moved.isEmpty() && (atOrBelow(moved, from) || atOrBelow(moved, to))) {
            YLOG_TRACE(logger(), "Ignoring %1 >> %2. Moved on the service by %3", from, to, moveText(m));
            m_queues.leftForNextRound = true;
            return;
        }
    }
    if (!mergeMove(m_queues.localMoves, from, to))
        return;
    for (auto it = m_queues.localFolderAdds.begin(); it != m_queues.localFolderAdds.end();) {
        if (FileSystem::IsSubPath(to, *it)) {
            YLOG_TRACE(logger(), "Move covers add %1 => %2 :: %3", from, to, *it);
            it = m_queues.localFolderAdds.erase(it);
            continue;
        }
        ++it;
    }
    // A delete queued earlier at or below the source would, once the move
    // has run, remove the moved item (or fail): what the user deleted inside
    // the moved folder is deleted at its new place in the next round.
    for (auto it = m_queues.localDeletes.begin(); it != m_queues.localDeletes.end();) {
        if (atOrBelow(from, *it)) {
            YLOG_TRACE(logger(), "Move covers delete %1 => %2 :: %3", from, to, *it);
            it = m_queues.localDeletes.erase(it);
            m_queues.leftForNextRound = true;
            continue;
        }
        ++it;
    }
    m_queues.localMoves.append({from, to, folder});
}

void ReconcileRules::addRemoteMove(const QString &from, const QString &to)
{
    if (!mergeMove(m_queues.remoteMoves, from, to))
        return;
    // Local moves and folder adds queued inside what this move takes away
    // on disk name paths the service no longer has: run after it, they would
    // make the old folder again on the service. The next round finds them
    // at their new place.
    const QString moved = m_env.toLocalPath(from);
    if (!moved.isEmpty() && m_env.exists(moved)) {
        for (auto it = m_queues.localMoves.begin(); it != m_queues.localMoves.end();) {
            if (atOrBelow(moved, it->from) || atOrBelow(moved, it->to)) {
                YLOG_TRACE(logger(), "Ignoring %1. Moved on the service by %2 >> %3", moveText(*it), from, to);
                it = m_queues.localMoves.erase(it);
                m_queues.leftForNextRound = true;
                continue;
            }
            ++it;
        }
        for (auto it = m_queues.localFolderAdds.begin(); it != m_queues.localFolderAdds.end();) {
            if (atOrBelow(moved, *it)) {
                YLOG_TRACE(logger(), "Ignoring add of %1. Moved on the service by %2 >> %3", *it, from, to);
                it = m_queues.localFolderAdds.erase(it);
                m_queues.leftForNextRound = true;
                continue;
            }
            ++it;
        }
    }
    m_queues.remoteMoves.append({from, to});
}

void ReconcileRules::addRemoteFolder(const QString &remotePath)
{
    if (m_queues.remoteFolderAdds.contains(remotePath))
        return;
    // A file of the user's, not on the service yet, where the service made
    // a folder: the file moves aside to its conflict name and goes up from
    // there, and the folder takes its place.
    const QString local = m_env.toLocalPath(remotePath);
    if (!local.isEmpty() && m_env.exists(local) && !m_env.isDir(local) && unsyncedOnDisk().contains(local)) {
        QString aside = next_conflict_path(local);
        for (int i = 0; i < 100 && m_env.exists(aside); ++i)
            aside = next_conflict_path(aside);
        if (m_env.exists(aside) || !m_env.renameFolder(local, aside)) {
            YLOG_ERROR(logger(), "Error moving file while resolving new folder + new file conflict %1", local);
        } else {
            YLOG_TRACE(logger(), "Moved %1 to %2 due to conflict with remote folder %3", local, aside, remotePath);
            addUpload(aside);
        }
    }
    m_queues.remoteFolderAdds.insert(remotePath);
}

void ReconcileRules::addRemoteDelete(const QString &remotePath, bool folder)
{
    const QString local = m_env.toLocalPath(remotePath);
    if (local.isEmpty())
        return;
    if (m_uploadCover.contains(local)
        && (!m_uploadCancelled || std::any_of(m_queues.uploads.cbegin(), m_queues.uploads.cend(),
                                              [&local](const QString &up) { return atOrBelow(local, up); }))) {
        YLOG_TRACE(logger(), "Ignoring delete event since its really just not uploaded yet %1", remotePath);
        return;
    }
    // Files the user changed or added below the path and that have not
    // reached the service yet stay where they are.
    if (m_env.hasBlockedUploadUnder(local) || m_env.hasPendingUploadUnder(local)) {
        YLOG_TRACE(logger(), "Ignoring missing folder due to block %1", local);
        return;
    }
    if (wrongKindOnDisk(local, folder, "Attempting to rdelete file but is dir %1",
                        "Attempting to rdelete dir but is file %1"))
        return;
    // A folder the service made in place of a file: the folder add cannot
    // make it over the file still on disk, so that file (in step, or it
    // would have moved aside) goes first.
    if (!folder && m_queues.remoteFolderAdds.contains(remotePath) && !m_env.exists(local)) {
        YLOG_TRACE(logger(), "Remote path added while file deleted... %1", QStringLiteral("file"));
        YLOG_TRACE(logger(), "The folder add event will take care of the file... ");
        return;
    }
    if (m_queues.conflicts.contains(remotePath))
        return;
    if (remotePath == m_env.remoteRoot())
        return;
    if (hasAncestorIn(m_queues.remoteDeletes, remotePath)) {
        // Covered by the folder's delete for now; an upload below that
        // folder may still take it back (see addUpload).
        m_coveredRemoteDeletes.insert(remotePath, folder);
        return;
    }
    m_queues.remoteDeletes.insert(remotePath, folder);
    YLOG_TRACE(logger(), "Path deleted remotely %1 - %2 (%3)", remotePath, local,
               folder ? QStringLiteral("dir") : QStringLiteral("file"));
}

void ReconcileRules::addUpload(const QString &localPath)
{
    for (const LocalMove &m : qAsConst(m_queues.localMoves)) {
        if (FileSystem::IsSubPath(m.to, localPath)) {
            YLOG_TRACE(logger(), "Move covers add %1 => %2 :: %3", m.from, m.to, localPath);
            return;
        }
    }
    if (m_env.exists(localPath) && !m_env.isDir(localPath)) {
        if (m_queues.uploads.isEmpty())
            YLOG_TRACE(logger(), "Created uploadevent %1", localPath);
        if (!m_queues.m_uploadSet.contains(localPath)) {
            m_queues.uploads.append(localPath);
            m_queues.m_uploadSet.insert(localPath);
            cover(m_uploadCover, localPath);
        }
    }
    const QString remote = m_env.toRemotePath(localPath);
    if (remote.isEmpty())
        return;
    if (m_queues.remoteDeletes.isEmpty())
        return;
    bool kept = false;
    for (const QString &above : ancestors(remote)) {
        if (m_queues.remoteDeletes.remove(above)) {
            YLOG_TRACE(logger(), "Upload of %1 keeps %2", localPath, above);
            kept = true;
        }
    }
    // The deletes the kept folders covered are their own again: a folder
    // beside the upload's is still gone from the service.
    if (kept && !m_coveredRemoteDeletes.isEmpty()) {
        QStringList covered = m_coveredRemoteDeletes.keys();
        std::sort(covered.begin(), covered.end(), [](const QString &a, const QString &b) {
            return a.size() < b.size() || (a.size() == b.size() && a < b);
        });
        for (const QString &path : qAsConst(covered)) {
            if (hasAncestorIn(m_queues.remoteDeletes, path))
                continue;
            addRemoteDelete(path, m_coveredRemoteDeletes.take(path));
        }
    }
}

void ReconcileRules::resolveChangedFile(const QSet<QString> &serverPaths, const QString &localPath)
{
    m_queues.localDeletes.remove(localPath);
    const QString remote = m_env.toRemotePath(localPath);
    YSyncFile row = remote.isEmpty() ? YSyncFile() : m_env.fileByRemotePath(remote);
    if (!remote.isEmpty() && serverPaths.contains(remote)) {
        if (row.isValid() && row.state() == YSyncFile::DownloadingFileState) {
            const RemoteFingerprint *listed = listedFile(remote);
            if (listed && listed->revision() != row.revision()) {
                YLOG_TRACE(logger(), "New revision for download. %1 :: %2 != %3", remote, listed->revision(),
                           row.revision());
                row.setRevision(listed->revision());
                row.setChecksum(listed->checksum());
                row.setModified(listed->modified());
                row.setRemoteSize(listed->size());
                row.setCreated(listed->created());
                m_env.updateFile(row);
            }
            return;
        }
        addConflict(remote);
        return;
    }
    if (row.isValid() && row.state() == YSyncFile::DownloadingFileState) {
        // The version that was to come down is gone from the service, and a
        // file of ours is at its place: it goes up as a new file. The row
        // named the service's version, never this file's, so that its size
        // and time, were they the file's too, do not pass it for in step.
        row.setState(YSyncFile::UploadingFileState);
        row.setChecksum(QString());
        m_env.updateFile(row);
        addUpload(localPath);
        return;
    }
    if (row.isValid() && row.state() == YSyncFile::MovingFileState) {
        // The rename did not happen on disk: the file is still here, so it
        // goes up under its own name (a file at the target, if any, is a
        // file of its own and is seen as such).
        if (m_env.exists(localPath)) {
            row.clearNewPath();
            row.setState(YSyncFile::UploadingFileState);
            m_env.updateFile(row);
            addUpload(localPath);
        } else {
            addLocalMove(localPath, row.newPath(), false);
        }
        return;
    }
    addUpload(localPath);
}

void ReconcileRules::addConflict(const QString &remotePath)
{
    if (m_queues.conflicts.contains(remotePath)) {
        YLOG_ERROR(logger(), "Duplicate conflict??? %1", remotePath);
        return;
    }
    ConflictEntry entry;
    entry.remotePath = remotePath;
    m_queues.conflicts.insert(remotePath, entry);
}

void ReconcileRules::addRemoteFile(const RemoteFingerprint &file)
{
    const auto conflict = m_queues.conflicts.find(file.remotePath());
    if (conflict != m_queues.conflicts.end()) {
        conflict->hasServerFile = true;
        conflict->serverFile = file.toSyncFile();
        return;
    }
    const auto renaming = m_renameTargets.constFind(file.localPath());
    if (renaming != m_renameTargets.cend()) {
        // The service still has the file as it was when the rename began:
        // the renamed file goes up and the old name goes. Changed on the
        // service since, the old name is kept and downloaded as well.
        const bool asRecorded = m_renameChecksums.value(file.localPath()) == file.checksum();
        YLOG_TRACE(logger(), "File was renaming.. Do UPL+DEL instead %1 >> %2", file.localPath(), renaming.value());
        if (asRecorded && !m_env.exists(renaming.value()) && !m_env.exists(file.localPath())) {
            // Neither name is on disk any more (the new one moved on, or its
            // folder did): the rename is over here, and where the file went
            // is found on disk as a file of its own. The old name still holds
            // the content last in step, and goes as a file in step does, so
            // that the delete of a folder it was in is not refused for it.
            YSyncFile row = m_env.fileByLocalPath(file.localPath());
            if (row.isValid() && row.state() == YSyncFile::MovingFileState) {
                row.clearNewPath();
                row.setState(YSyncFile::UpdatedFileState);
                m_env.updateFile(row);
            }
            addLocalDelete(file.localPath(), false);
            return;
        }
        addUpload(renaming.value());
        if (asRecorded) {
            addLocalDelete(file.localPath(), false);
            return;
        }
        YLOG_TRACE(logger(), "Changed on the service while renaming, keeping %1", file.remotePath());
    }
    if (m_queues.localFolderAdds.contains(file.localPath()))
        resolveFileFolderConflict(file.localPath());
    else if (m_env.exists(file.localPath()) && m_env.isDir(file.localPath()))
        moveFolderAside(file.localPath());
    m_queues.remoteDeletes.remove(file.remotePath());
    // A file new or changed on the service outlives a deletion of the user's
    // that covers it: deleting it on the service would lose what the other
    // side wrote since the two were last in step. It is downloaded instead,
    // and what else the user deleted there is deleted in the next round.
    if (!m_queues.localDeletes.isEmpty()) {
        for (const QString &p : QStringList(file.localPath()) + ancestors(file.localPath())) {
            if (m_queues.localDeletes.remove(p)) {
                YLOG_TRACE(logger(), "Changed on the service, not deleting %1 for %2", p, file.localPath());
                m_queues.leftForNextRound = true;
            }
        }
    }

    // A queued remote move brings a file of the user's that is not on the
    // service yet to this very place first: downloading would replace it.
    // The next round finds both at the same path and resolves them as a
    // conflict.
    const QString movedFrom = beforeRemoteMoves(file.localPath());
    if (movedFrom != file.localPath()
        && (m_queues.uploadContainsPath(movedFrom) || unsyncedOnDisk().contains(movedFrom))) {
        YLOG_TRACE(logger(), "Not downloading %1 over %2, moved there and not uploaded yet", file.remotePath(),
                   movedFrom);
        m_queues.leftForNextRound = true;
        return;
    }

    SyncManagerMessage::SyncFile record = file.toSyncFile();
    record.spareText = section(file.remotePath(), 3);
    m_queues.downloads.append(record);
    cover(m_downloadCover, record.localPath);
}

void ReconcileRules::resolveFileFolderConflict(const QString &localPath)
{
    if (!m_queues.localFolderAdds.remove(localPath))
        return;
    bool updated = false;
    if (!m_env.cachedFolder(localPath, &updated) || updated)
        return;
    const QString conflict = next_conflict_path(localPath);
    if (!m_env.renameFolder(localPath, conflict))
        YLOG_ERROR(logger(), "Error moving dir while resoving new file + new folder conflict %1", localPath);
    addLocalFolder(conflict);
    YLOG_TRACE(logger(), "Added %1 instead due to conflict with remote file %2", conflict, localPath);
}

QString ReconcileRules::beforeRemoteMoves(const QString &localPath) const
{
    QString path = localPath;
    for (int i = m_queues.remoteMoves.size() - 1; i >= 0; --i) {
        const QString from = m_env.toLocalPath(m_queues.remoteMoves.at(i).from);
        const QString to = m_env.toLocalPath(m_queues.remoteMoves.at(i).to);
        if (!from.isEmpty() && !to.isEmpty() && atOrBelow(to, path))
            path = from + path.mid(to.size());
    }
    return path;
}

const QSet<QString> &ReconcileRules::unsyncedOnDisk()
{
    if (!m_unsyncedReady) {
        m_unsyncedReady = true;
        for (const FileFingerprint &f : m_inputs.filesystemFiles) {
            if (!m_inputs.databaseFiles.contains(f))
                m_unsynced.insert(f.localPath());
        }
    }
    return m_unsynced;
}

const RemoteFingerprint *ReconcileRules::listedFile(const QString &remotePath)
{
    if (m_listed.isEmpty() && !m_inputs.remoteListing.isEmpty()) {
        m_listed.reserve(m_inputs.remoteListing.size());
        for (const RemoteFingerprint &file : m_inputs.remoteListing)
            m_listed.insert(file.remotePath(), &file);
    }
    return m_listed.value(remotePath);
}

bool ReconcileRules::takeDownload(const QString &localPath)
{
    for (int i = 0; i < m_queues.downloads.size(); ++i) {
        if (m_queues.downloads.at(i).localPath == localPath) {
            m_queues.downloads.removeAt(i);
            return true;
        }
    }
    return false;
}

bool ReconcileRules::cancelUpload(const QString &localPath)
{
    if (!m_queues.m_uploadSet.remove(localPath))
        return false;
    m_queues.uploads.removeOne(localPath);
    m_uploadCancelled = true;
    return true;
}

} // namespace YSync
