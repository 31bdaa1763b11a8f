/*
 * Takes one local deletion to the service as a chain of asynchronous steps, each started by the
 * reply to the one before. A file is sent straight away, while a folder is first listed and
 * compared with the database, then deleted, then listed again so that files written in between can
 * be restored. m_cancellable is replaced as the chain issues its requests, so an abort reaches the
 * latest one. Each ending sets m_succeeded before it emits eventCompleted; after an abort the
 * handlers return without emitting it. The busy mark set before the first request is withdrawn on
 * the endings where the service deleted nothing.
 */
#include "ylocaldeleteevent.h"

#include "filesystem.h"
#include "folderentry.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "pathblacklist.h"
#include "synclisting.h"
#include "syncdata.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysyncfile.h"
#include "yftplists.h"
#include "yftpstub.h"
#include "yftpxml.h"

#include <QPointer>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YLDEL");
    return l;
}

} // namespace

YLocalDeleteEvent::YLocalDeleteEvent(const QString &path)
    : YAbstractEvent(QStringLiteral("YLocalDeleteEvent")), m_path(path), m_info(path)
{
}

// The work is queued, so start returns before any of it runs and a completion cannot be emitted
// from inside this call. The slot is invoked by name and must stay known to the meta-object system
// under that name.
bool YLocalDeleteEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    QMetaObject::invokeMethod(this, "startDeleting", Qt::QueuedConnection);
    return true;
}

bool YLocalDeleteEvent::abortEvent()
{
    YLOG_TRACE(logger(), "Event aborting");
    if (m_cancellable)
        m_cancellable->cancel();
    // The flag outlives the cancelled request: a queued startDeleting or a reply that still
    // arrives sees it and stops.
    m_aborting = true;
    return true;
}

QString YLocalDeleteEvent::description() const
{
    return QStringLiteral("LDEL : %1").arg(m_info.absoluteFilePath());
}

bool YLocalDeleteEvent::coversSubPath(const QString &path) const
{
    return FileSystem::IsSubPath(m_path, path);
}

// Examples: Absent gives true whatever the other two say; Present gives true for a link and false
// for an ordinary file, which has evidently come back; Unknown gives false even for a black-listed
// name.
bool YLocalDeleteEvent::deletesOnService(FileSystem::Presence presence, bool blacklisted, bool isLink)
{
    switch (presence) {
    case FileSystem::Presence::Absent:
        return true;
    case FileSystem::Presence::Present:
        return blacklisted || isLink;
    case FileSystem::Presence::Unknown:
        break;
    }
    return false;
}

bool YLocalDeleteEvent::isValid()
{
    const QString path = m_info.absoluteFilePath();
    const FileSystem::Presence presence = FileSystem::PathPresence(path);
    // Settled first, so that an unreadable folder or an unmounted disk does not pass for a mass
    // deletion.
    if (presence == FileSystem::Presence::Unknown) {
        YLOG_WARN(logger(), "Not deleting %1 on the service: it cannot be looked at, which is not gone",
                  Log::escaped(path));
        return false;
    }
    if (presence == FileSystem::Presence::Absent)
        return deletesOnService(presence, false, false);
    // Without a context or a black list the name counts as not listed, so an entry that is present
    // then qualifies only as a link.
    const auto blackList = m_context ? m_context->blackList() : nullptr;
    const bool blacklisted = blackList && blackList->isBlacklisted(path);
    const QFileInfo info(path);
    if (!blacklisted && info.isSymLink())
        YLOG_DEBUG(logger(), "overriding ldel stopper due to symlink : %1 => %2", path, info.symLinkTarget());
    return deletesOnService(presence, blacklisted, info.isSymLink());
}

void YLocalDeleteEvent::startDeleting()
{
    if (m_aborting || !m_context)
        return;
    // Nothing to delete counts as success: the entry is still there or cannot be judged, and no
    // request was made, so there is no mark to withdraw either.
    if (!isValid()) {
        m_succeeded = true;
        emit eventCompleted();
        return;
    }
    const QString path = m_info.absoluteFilePath();
    const auto settings = m_context->settings();
    // Must come before the busy mark and the request: when it returns true, completion has already
    // been emitted and going on would emit it twice.
    if (dropsUnsyncedRow(path))
        return;
    bool isFolder = false;
    QString working;
    Yftp::QStringHash params;
    // The database is asked before the folder cache, so a path with a valid row is handled as a
    // file. Only a path without one is looked up as a folder, and a path known to neither ends the
    // event as failed.
    const YSyncFile row = m_context->database()->getFileByLocalPath(path);
    if (row.isValid()) {
        working = row.localPath();
        params.insert(QStringLiteral("dl"), QStringLiteral("true"));
        // A file in step names the content it deletes: one another device
        // changed meanwhile is refused by the service, and the newer version
        // comes down with the reconciliation that follows the failure.
        if (row.state() == YSyncFile::UpdatedFileState && !row.checksum().isEmpty())
            params.insert(QStringLiteral("md5"), row.checksum());
    } else if (m_context->folderCache()->contains(path)) {
        isFolder = true;
        working = m_context->folderCache()->getFolder(path).localPath();
    } else {
        YLOG_ERROR(logger(), "No such folder/file in cache. %1", path);
        m_succeeded = false;
        emit eventCompleted();
        return;
    }
    // With remote "/Box", local "/home/u/Sync" and path "/home/u/Sync/a/b.txt", mid leaves
    // "/a/b.txt", the join gives "/Box//a/b.txt" and the replacement turns it into "/Box/a/b.txt".
    // The same string is needed later to withdraw the mark, hence the member.
    m_busyPath = settings->remote + QLatin1Char('/') + path.mid(settings->local.size());
    m_busyPath.replace(QStringLiteral("//"), QStringLiteral("/"));
    // Marked before anything is sent, because the echo of the deletion could otherwise arrive
    // before the mark that identifies it.
    m_context->ignoreList()->addBusyPath(m_busyPath, BusyRemoteDelete);
    const QString remote = m_context->toRemotePath(working);
    // A file goes without a listing: when its row is in step, the md5 parameter lets the service
    // do the comparison. A folder request carries no such check, so the comparison is made here
    // first.
    if (!isFolder) {
        send(false, working, remote, params);
        return;
    }
    m_cancellable = streamSyncListing(m_context->stub().get(), remote, settings->username, this,
        [working, remote](YLocalDeleteEvent *self, std::shared_ptr<Yftp::ModeListResult> listing, Error err) {
            self->folderListed(working, remote, listing, err);
        });
}

// An uploading row counts only while its checksum is empty. With a checksum it returns false, and
// the deletion goes to the service, though without the md5 parameter, which startDeleting adds for
// rows in the updated state alone.
bool YLocalDeleteEvent::neverSynced(const YSyncFile &row)
{
    const int state = row.state();
    return state == YSyncFile::DownloadingFileState || state == YSyncFile::BlockedFileState
           || state == YSyncFile::CopyingFileState || state == YSyncFile::DiscoveredFileState
           || (state == YSyncFile::UploadingFileState && row.checksum().isEmpty());
}

bool YLocalDeleteEvent::dropsUnsyncedRow(const QString &path)
{
    const auto db = m_context->database();
    const YSyncFile row = db->getFileByLocalPath(path);
    if (!row.isValid())
        return false;
    // A delete would remove what another device put there, unseen.
    if (!neverSynced(row))
        return false;
    YLOG_INFO(logger(), "Not deleting %1 on the service: this client never had the version there", path);
    // A row that cannot be dropped is only logged. The event still ends as succeeded and returns
    // true, so the caller sends nothing.
    if (!db->deleteFileById(row))
        YLOG_ERROR(logger(), "Unable to drop the row of %1", path);
    m_succeeded = true;
    emit eventCompleted();
    return true;
}

void YLocalDeleteEvent::folderListed(const QString &workingPath, const QString &remote,
                                     const std::shared_ptr<Yftp::ModeListResult> &listing, Error error)
{
    if (m_aborting || !m_context)
        return;
    const auto data = listing ? listing->data() : nullptr;
    // A reply with neither an error nor data is turned into an error: taken as an empty folder, it
    // would let the deletion through unchecked.
    if (!error.isError() && !data)
        error = Error(Error::Incomplete, QStringLiteral("No listing of %1").arg(remote));
    // A folder the service does not know passes. There is then nothing to compare, and the request
    // is still sent so that replied clears the local records in one place.
    if (error.isError() && error.code() != Error::DoesNotExist) {
        YLOG_WARN(logger(), "Not deleting %1: its listing failed: %2", workingPath, error.message());
        withdrawMark();
        m_succeeded = false;
        emit eventCompleted();
        return;
    }
    m_listedVersions.clear();
    if (data) {
        const auto settings = m_context->settings();
        const auto db = m_context->database();
        for (const auto &f : data->files) {
            // Recorded before deleted entries are skipped, so files deleted long ago are in the
            // table as well. Otherwise the listing made afterwards would show them as unknown
            // deleted files and they would be restored.
            m_listedVersions.insert(f.path, versionOf(f));
            if (f.deleted)
                continue;
            // A remote path that maps to no local one yields an invalid row, which the test below
            // treats like a file this client has never seen: it stops the deletion.
            QString local;
            const YSyncFile row = settings->mapRemotePath(f.path, &local).isError() ? YSyncFile()
                                                                                     : db->getFileByLocalPath(local);
            const QString md5 = f.activeRevision().md5;
            // All three must hold for the file to be ours to delete: a row, in step, with the
            // service's checksum. Letter case is ignored, so "9FAB" matches "9fab". One file that
            // fails is enough to keep the whole folder.
            if (!row.isValid() || row.state() != YSyncFile::UpdatedFileState
                || row.checksum().compare(md5, Qt::CaseInsensitive) != 0) {
                // Another device wrote it, or wrote it anew, since this
                // client synced: the folder stays, and the reconciliation
                // that follows the failure brings that file down.
                YLOG_INFO(logger(), "Not deleting %1: %2 changed on the service", workingPath, f.path);
                withdrawMark();
                m_succeeded = false;
                emit eventCompleted();
                return;
            }
        }
    }
    send(true, workingPath, remote, {{QStringLiteral("dlDir"), QStringLiteral("true")}});
}

void YLocalDeleteEvent::send(bool isFolder, const QString &workingPath, const QString &remote,
                             const Yftp::QStringHash &params)
{
    YLOG_TRACE(logger(), "Starting delete of %1", remote);
    // The reply can come after the event object is gone; the guarded pointer is then null and the
    // reply is dropped.
    QPointer<YLocalDeleteEvent> self(this);
    m_cancellable = m_context->stub()->post_and_process(
        remote,
        [self, isFolder, workingPath](QByteArray body, Error error) {
            if (self)
                self->replied(isFolder, workingPath, body, error);
        },
        params);
}

void YLocalDeleteEvent::replied(bool isFolder, const QString &workingPath, const QByteArray &body, Error error)
{
    if (m_aborting)
        return;
    // Tested ahead of the general error handling, which would report this outcome as a failure.
    if (error.code() == Error::DoesNotExist) {
        // Gone on the service already: the delete holds, and the store lets
        // go of it, instead of asking again at every reconciliation.
        YLOG_INFO(logger(), "%1 is gone on the service already", workingPath);
        // The service had nothing to delete, so no echo will use up the mark.
        withdrawMark();
        if (isFolder) {
            if (!m_context->folderCache()->removeFolder(workingPath))
                YLOG_ERROR(logger(), "Unable to delete path from cache after local delete event %1", workingPath);
        } else {
            const auto db = m_context->database();
            const YSyncFile row = db->getFileByLocalPath(workingPath);
            if (row.isValid() && !db->deleteFileById(row))
                YLOG_ERROR(logger(), "unable to delete file in completed delete %1", workingPath);
        }
        m_succeeded = true;
        emit eventCompleted();
        return;
    }
    // A reply without an error is not yet a confirmation. The body must parse and must show the
    // entry as deleted; otherwise error is set here and the shared ending below reports the
    // failure.
    if (!error.isError()) {
        Error parse;
        if (isFolder) {
            const Yftp::Folder folder = Yftp::readFolder(body, &parse);
            if (parse.isError()) {
                error = parse;
            } else if (folder.deleted) {
                if (!m_context->folderCache()->removeFolder(workingPath))
                    YLOG_ERROR(logger(), "Unable to delete path from cache after local delete event %1", workingPath);
                // The service took the folder with whatever it held when the
                // request came: a file written there since the listing went
                // with it. Looked for now, and brought back.
                const QString remote = m_context->toRemotePath(workingPath);
                const auto settings = m_context->settings();
                // Completion is put off: this branch returns without emitting, and
                // deletedFolderListed or the restore chain ends the event. The cached folder is
                // already gone, so only workingPath is carried on.
                m_cancellable = streamSyncListing(
                    m_context->stub().get(), remote, settings->username, this,
                    [workingPath](YLocalDeleteEvent *self, std::shared_ptr<Yftp::ModeListResult> listing, Error err) {
                        self->deletedFolderListed(workingPath, listing, err);
                    });
                return;
            } else {
                error = Error(Error::Incomplete, QStringLiteral("Folder was not deleted"));
            }
        } else {
            const Yftp::File file = Yftp::readFile(body, &parse);
            if (parse.isError()) {
                error = parse;
            } else if (file.deleted) {
                const auto db = m_context->database();
                // The row is looked up again because it may have changed or gone while the request
                // was under way. Trouble with it is logged and does not undo the success, since
                // the service has deleted the file.
                const YSyncFile row = db->getFileByLocalPath(workingPath);
                if (!row.isValid())
                    YLOG_ERROR(logger(), "invalid file in completed delte %1", workingPath);
                else if (!db->deleteFileById(row))
                    YLOG_ERROR(logger(), "unable to delete file in completed delete %1", workingPath);
            } else {
                error = Error(Error::Incomplete, QStringLiteral("File was not deleted"));
            }
        }
    }
    m_succeeded = !error.isError();
    if (error.isError()) {
        YLOG_WARN(logger(), "Delete of %1 failed: %2", workingPath, error.message());
        // Reached for request errors, unreadable replies and entries reported as not deleted
        // alike.
        withdrawMark();
    }
    emit eventCompleted();
}

// Joins id, revision number, checksum and time, so a change in any of them makes a different
// string. Revision 3 with md5 "9FAB" and no valid time ends in "|3|9fab|0"; lower case keeps a
// mere difference in spelling from looking like a new version.
QString YLocalDeleteEvent::versionOf(const Yftp::File &file)
{
    const Yftp::Revision r = file.activeRevision();
    return QStringLiteral("%1|%2|%3|%4")
        .arg(file.uuid)
        .arg(r.number)
        .arg(r.md5.toLower())
        .arg(r.updated.isValid() ? r.updated.toMSecsSinceEpoch() : qint64(0));
}

void YLocalDeleteEvent::deletedFolderListed(const QString &workingPath,
                                            const std::shared_ptr<Yftp::ModeListResult> &listing, Error error)
{
    if (m_aborting || !m_context)
        return;
    const auto data = listing ? listing->data() : nullptr;
    // With no folder to list there is nothing to restore, and the deletion ends as a plain
    // success.
    if (error.code() == Error::DoesNotExist) {
        endFolderDeletion(workingPath, false);
        return;
    }
    if (!error.isError() && !data)
        error = Error(Error::Incomplete, QStringLiteral("No listing of %1").arg(workingPath));
    if (error.isError()) {
        // The deletion stands; the full check that follows a failed event
        // looks at the service's state again.
        YLOG_WARN(logger(), "%1 was deleted on the service, but could not be looked at after: %2", workingPath,
                  error.message());
        m_succeeded = false;
        emit eventCompleted();
        return;
    }
    const auto settings = m_context->settings();
    m_toRestore.clear();
    for (const auto &f : data->files) {
        // A file that is not deleted is still on the service and needs no restoring.
        if (!f.deleted)
            continue;
        // The same version as before means the file went as intended. One missing from the earlier
        // table, or listed then as revision 3 and now as revision 4, was written in between and is
        // queued.
        const auto it = m_listedVersions.constFind(f.path);
        if (it != m_listedVersions.constEnd() && *it == versionOf(f))
            continue;
        QString local;
        // Restoring is confined to what lies below the deleted folder, since the paths come from
        // the service's listing.
        if (settings->mapRemotePath(f.path, &local).isError() || !FileSystem::IsSubPath(workingPath, local)) {
            YLOG_WARN(logger(), "%1 went with the deletion of %2 and lies outside it: left as it is",
                      Log::escaped(f.path), workingPath);
            continue;
        }
        YLOG_WARN(logger(), "%1 was written on the service while its folder was deleted: it is restored",
                  Log::escaped(f.path));
        m_toRestore << local;
    }
    m_listedVersions.clear();
    restoreNext(workingPath);
}

// Handles the head of m_toRestore with two requests, one after the other, and calls itself from
// the reply. The head is removed only when its turn is over, on success or failure, so the list
// shrinks by one each round and one failing file does not hold up the rest.
void YLocalDeleteEvent::restoreNext(const QString &workingPath)
{
    if (m_aborting || !m_context)
        return;
    if (m_toRestore.isEmpty()) {
        endFolderDeletion(workingPath, m_restored);
        return;
    }
    const QString local = m_toRestore.first();
    // For "/home/u/Sync/a/b.txt" the parent is "/home/u/Sync/a".
    const QString parent = local.left(local.lastIndexOf(QLatin1Char('/')));
    QPointer<YLocalDeleteEvent> self(this);
    // Its folder is made again first (only the folder: what else the
    // deletion took stays deleted), then the file itself is restored.
    m_cancellable = m_context->stub()->post_and_process(
        m_context->toRemotePath(parent),
        [self, workingPath, local](QByteArray, Error error) {
            // self is tested before anything is read through it; the abort test keeps a late reply
            // from starting the next request.
            if (!self || self->m_aborting)
                return;
            if (error.isError()) {
                YLOG_WARN(logger(), "Could not make %1 again to restore %2: %3", workingPath, Log::escaped(local),
                          error.message());
                self->m_toRestore.removeFirst();
                self->restoreNext(workingPath);
                return;
            }
            // Sent only from the reply to the folder request, because the file needs its folder to
            // be there.
            self->m_cancellable = self->m_context->stub()->post_and_process(
                self->m_context->toRemotePath(local),
                [self, workingPath, local](QByteArray, Error error) {
                    if (!self || self->m_aborting)
                        return;
                    if (error.isError())
                        YLOG_WARN(logger(), "Could not restore %1: %2", Log::escaped(local), error.message());
                    else
                        self->m_restored = true;
                    // One success is enough to set m_restored, and later failures do not clear it:
                    // the service then holds at least one file this client has yet to fetch.
                    self->m_toRestore.removeFirst();
                    self->restoreNext(workingPath);
                },
                {{QStringLiteral("rs"), QStringLiteral("true")}});
        },
        {{QStringLiteral("mkDir"), QStringLiteral("true")}});
}

void YLocalDeleteEvent::endFolderDeletion(const QString &workingPath, bool restored)
{
    // What was restored is no row of this client's: the full check that
    // follows an event that did not go as asked brings it down.
    // The mark stays for the echo of the deletion, which did happen.
    m_succeeded = !restored;
    if (restored)
        YLOG_INFO(logger(), "The deletion of %1 left files written meanwhile on the service", workingPath);
    emit eventCompleted();
}

void YLocalDeleteEvent::withdrawMark()
{
    // Safe to call on endings where no mark was set: the empty path skips the withdrawal. Clearing
    // it afterwards makes a second call do nothing, so a mark set later for the same path by
    // another event is not taken away.
    if (!m_busyPath.isEmpty() && m_context && m_context->ignoreList())
        m_context->ignoreList()->withdrawPath(m_busyPath, BusyRemoteDelete);
    m_busyPath.clear();
}

// Ends the event with m_succeeded as it stands, which is false unless an earlier step has set it.
void YLocalDeleteEvent::finishEvent()
{
    emit eventCompleted();
}

} // namespace YSync
