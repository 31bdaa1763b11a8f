// What becomes of the scanner's findings: uploads, announced removals and
// cancellations, the uploads' completions, the service's delete results and
// the deletes that waited for busy items.

#include "scanmanagerworker.h"

#include "clock.h"
#include "filesystem.h"
#include "logging.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QMutexLocker>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SMW");
    return l;
}

using FindingPtr = std::shared_ptr<ScanManagerMessage::ScanFinding>;

// Works on UTF-16 units, so either half of a surrogate pair ends the loop as well. An empty string
// counts as ASCII. A true result lets uploadDataOf skip Unicode normalisation for the path.
bool isAscii(const QString &s)
{
    for (const QChar c : s) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// Whether a path is absolute; on Unix a listed path starts with its root.
bool isAbsolute(const QString &path)
{
#ifdef Q_OS_UNIX
    if (path.startsWith(QLatin1Char('/')))
        return true;
#endif
    return QDir::isAbsolutePath(path);
}

// The path as QDir::cleanPath gives it; a listed path is clean already (an
// absolute path without empty, "." or ".." sections nor a trailing slash),
// and is taken as it is.
QString cleaned(const QString &path)
{
    const int n = int(path.size());
    // A path that does not begin with a slash, such as one with a drive letter, goes to
    // QDir::cleanPath, and so does "/" alone because of n > 1.
    bool clean = n > 1 && path.at(0) == QLatin1Char('/') && path.at(n - 1) != QLatin1Char('/');
    for (int i = 0; clean && i < n; ++i) {
        if (path.at(i) == QLatin1Char('\\'))
            clean = false;
        if (path.at(i) != QLatin1Char('/') || i + 1 >= n)
            continue;
        // A section starts at i + 1: it must be neither empty, "." nor "..".
        const QChar c1 = path.at(i + 1);
        if (c1 == QLatin1Char('/'))
            clean = false;
        else if (c1 == QLatin1Char('.')) {
            // Past the end of the path a slash is assumed, so a trailing section is judged like
            // one in the middle. In "/a/.." the slash at 2 gives c1 and c2 as dots and c3 as the
            // assumed slash, so the path is not clean. In "/a/.b" c2 is "b", and the name passes
            // as an ordinary hidden one.
            const QChar c2 = i + 2 < n ? path.at(i + 2) : QLatin1Char('/');
            const QChar c3 = i + 3 < n ? path.at(i + 3) : QLatin1Char('/');
            if (c2 == QLatin1Char('/') || (c2 == QLatin1Char('.') && c3 == QLatin1Char('/')))
                clean = false;
        }
    }
    return clean ? path : QDir::cleanPath(path);
}

// A backup folder's root as its files' upload records map it, made once for
// all the files of a hand-over: its two paths in normalisation form C.
struct RootMapping
{
    explicit RootMapping(const std::shared_ptr<yupl::root> &root)
        : root(root)
        , local(root ? root->local.normalized(QString::NormalizationForm_C) : QString())
        , remote(root ? root->remote.normalized(QString::NormalizationForm_C) : QString())
    {
    }
    // The remote path of an ASCII local path, as root->map and the form C
    // of its result give it: ASCII is form C already, and an ASCII
    // character never combines with the one before it, so the remote part
    // in form C followed by the rest is the form C of the whole.
    QString remotePathOf(const QString &asciiPath) const
    {
        // The character after the root must be a slash, or a sibling with the same beginning would
        // be mapped too. With local "/home/u" and remote "/yfs/pc/Docs", "/home/u/a.txt" becomes
        // "/yfs/pc/Docs/a.txt", while "/home/u2/a.txt" gives an empty string, which push_found
        // rejects.
        if (!asciiPath.startsWith(local) || (asciiPath.size() > local.size() && asciiPath.at(local.size()) != QLatin1Char('/')))
            return QString();
        QString out;
        out.reserve(remote.size() + asciiPath.size() - local.size());
        out.append(remote).append(asciiPath.constData() + local.size(), asciiPath.size() - local.size());
        return out;
    }
    std::shared_ptr<yupl::root> root;
    QString local;
    QString remote;
};

// The upload record of a listed file. The finding carries the status the
// listing read a moment ago, so the file is not asked again. A name outside
// ASCII may be stored in another normalisation form than the path found, and
// a time before 1970 does not survive the finding's fields: those files are
// looked up as the upload engine looks them up.
std::shared_ptr<yupl::uploaddata> uploadDataOf(const RootMapping &mapping, const ScanManagerMessage::ScanFinding &f)
{
    // The finding keeps times in unsigned 32-bit fields, where one second before 1970 (-1) reads
    // as 0xffffffff. Anything above 0x7fffffff is therefore ambiguous, and that includes real
    // times after January 2038, which take the slower lookup too.
    constexpr uint LastSigned = 0x7fffffffu;
    if (!isAscii(f.path) || f.modified > LastSigned || f.created > LastSigned || !isAbsolute(f.path))
        return yupl::make_uploaddata(mapping.root, f.path);
    auto data = std::make_shared<yupl::uploaddata>();
    data->localpath = cleaned(f.path);
    // Without a root the remote path stays empty and push_found drops the record. Calling
    // remotePathOf with an empty local and remote would instead return the local path as if it
    // were the remote one.
    if (mapping.root)
        data->remotepath = mapping.remotePathOf(data->localpath);
    data->created = f.created;
    data->modified = f.modified;
    data->size = f.size;
    return data;
}

ScanMessageFindingList newList()
{
    return std::make_shared<QList<FindingPtr>>();
}

// Whether a path is still there. Only "does not exist" counts as gone: a
// folder on the way that cannot be searched, or a read error, leaves it
// unknown, and an unknown entry is kept.
enum class Presence { Gone, There, Unknown };

// Asks for the status first and takes an error as Unknown; an entry missing without an error is
// asked for a second time before it counts as Gone. The state of why after the call decides
// between Unknown and Gone, so pass a fresh Error for each path.
Presence presenceOf(const QString &path, Error *why)
{
    const yfs::FileStat st = FileSystem::Backend()->stat(path, why);
    if (st.exists)
        return Presence::There;
    if (why->isError())
        return Presence::Unknown;
    return FileSystem::Exists(path) ? Presence::There : Presence::Gone;
}

} // namespace

upload_id_t ScanManagerWorker::startUpload(const std::shared_ptr<yupl::uploaddata> &data)
{
    return uploadStub ? uploadStub->start(data) : 0;
}

void ScanManagerWorker::abortUpload(upload_id_t id)
{
    if (uploadStub)
        uploadStub->abort(id);
}

void ScanManagerWorker::abortTag(tag_t tag)
{
    if (uploadStub)
        uploadStub->aborttag(tag);
}

// Splits the findings of one backup folder. New and changed files go to the upload engine and are
// left out of the signal. Removals and cancellations are checked against the disk again, may abort
// running uploads, and are announced through found if they pass. Other findings that have a row id
// are passed on as they are. The deferred deletes of drainReadyActions come through here too, so
// these checks hold for them as well.
void ScanManagerWorker::push_found(int mountpointId, ScanMessageFindingList findings)
{
    auto output = newList();
    Mountpoint m;
    const int count = findings ? findings->size() : 0;
    // The backup folder may have been unloaded since its findings were made. They are dropped
    // then, and found is not emitted.
    if (!lookupLoaded(mountpointId, &m)) {
        YLOG_WARN(logger(), "No m=%1 for push_found n=%2", mountpointId, count);
        return;
    }
    // The remote root is built from device and name: device "pc" and name "Docs" give
    // "/yfs/pc/Docs".
    const auto root = yupl::make_root(m.path, QStringLiteral("/yfs/") + m.device + QLatin1Char('/') + m.name);
    const RootMapping mapping(root);
    const QString rootText = QStringLiteral("local: [%1] remote: [%2]").arg(root->local, root->remote);
    Error rootWhy;
    // Checked once per hand-over, not per finding. An Unknown root counts as away here, so a read
    // error holds removals back. volumeMissing covers the case where the mount folder is still
    // present but its volume is not, when the files below would look deleted.
    const bool rootExists = presenceOf(m.path, &rootWhy) == Presence::There && !volumeMissing(m.path);
    for (int i = 0; i < count; ++i) {
        const FindingPtr &f = findings->at(i);
        if (f->type == 1 && (f->action == ScanManagerMessage::Added || f->action == ScanManagerMessage::Updated)) {
            auto data = uploadDataOf(mapping, *f);
            if (!data || data->localpath.isEmpty() || data->remotepath.isEmpty()) {
                YLOG_WARN(logger(), "Invalid data from upload: %1 l[%2] r[%3] root: %4", f->path,
                          data ? data->localpath : QString(), data ? data->remotepath : QString(), rootText);
                // One unusable record must not hold back the rest of the list, so it is logged and
                // passed over.
                continue;
            }
            data->extraData = QVariantMap{{QStringLiteral("parent"), f->parent}, {QStringLiteral("id"), f->id}};
            data->set_tag(mountpointId);
            const upload_id_t id = startUpload(data);
            // Three maps describe a running upload: path to id, id to path, and id to file row. If
            // the path already had an upload, its entry now names the new one, while the older id
            // keeps its own entries in the other two maps so that its end can still be matched in
            // writeUploadEnds.
            uploadsByPath.insert(f->path, id);
            pathsByUpload.insert(id, f->path);
            fileIdsByUpload.insert(id, f->id);
            continue;
        }
        // Uploads were dealt with above; what is left refers to a database row, and without a
        // valid row id there is nothing to announce.
        if (f->id <= 0)
            continue;
        if (f->action == ScanManagerMessage::Removed || f->action == ScanManagerMessage::CancelUpload) {
            bool announce = true;
            if (!rootExists) {
                // Nothing is announced removed while the folder's root is away.
                YLOG_DEBUG(logger(), "not delete as root is unmounted: %1 => %2", m.path, f->path);
                // Still goes on to the abort step below: uploads under a root that is away are
                // stopped, but no removal is sent out.
                announce = false;
            } else {
                Error why;
                const Presence presence = presenceOf(f->path, &why);
                if (presence == Presence::Unknown) {
                    YLOG_WARN(logger(), "Keeping %1: cannot tell whether it is still there (%2)",
                              Log::escaped(f->path), Log::escaped(why.message()));
                    // This comes before the abort step, so a path whose presence is unknown also
                    // keeps its running upload.
                    continue;
                }
                const bool exists = presence == Presence::There;
                YLOG_DEBUG(logger(), "found delete of %1 in [%2] [%3] [%4] [%5]", Log::escaped(f->path), f->mountpoint,
                           mountpointId, "ok", exists ? "fail" : "ok");
                // A path that is still there leaves the backup only when it is
                // excluded, by the global patterns or the folder's own.
                if (exists && !isExcluded(mountpointId, f->path, false)) {
                    YLOG_WARN(logger(), "Ignoring impossible delete %1", f->path);
                    continue;
                }
            }
            if (f->type == 1) {
                auto it = uploadsByPath.find(f->path);
                if (it != uploadsByPath.end()) {
                    const upload_id_t id = it.value();
                    // Only the path entry goes. The id entries stay until writeUploadEnds meets
                    // the end of this upload, which it could not match to a file row otherwise.
                    // The removal is not announced now; a delete that waits in the state tracker
                    // is sent by drainReadyActions once the upload has ended.
                    uploadsByPath.erase(it);
                    abortUpload(id);
                    continue;
                }
            } else {
                bool aborted = false;
                // For a folder the running uploads are searched for paths in it. pathsByUpload
                // must not change during this loop, and it does not: finished_upload only gathers
                // ends, and the entries are erased later in writeUploadEnds.
                for (auto it = pathsByUpload.constBegin(); it != pathsByUpload.constEnd(); ++it) {
                    if (FileSystem::IsSubPath(f->path, it.value())) {
                        uploadsByPath.remove(it.value());
                        abortUpload(it.key());
                        aborted = true;
                    }
                }
                // With at least one upload stopped, the folder's removal is not announced in this
                // hand-over, just as for a single file.
                if (aborted)
                    continue;
            }
            if (announce)
                output->append(f);
            continue;
        }
        output->append(f);
    }
    emit found(mountpointId, output);
}

void ScanManagerWorker::finished_upload(std::shared_ptr<yupl::uploadrequest> req, Error err)
{
    if (!req)
        return;
    pendingEnds.push_back(UploadEnd{std::move(req), std::move(err)});
    // Fewer than EndsBatch ends wait for the next tick. The flag keeps further reports from
    // queueing a second call while one is pending.
    if (endsWriteQueued || pendingEnds.size() < EndsBatch)
        return;
    // Runs after the reports already waiting in this thread's queue, which
    // join the same transaction.
    endsWriteQueued = true;
    QMetaObject::invokeMethod(this, [this] { writeUploadEnds(); }, Qt::QueuedConnection);
}

// Works in three steps: take the gathered ends, write them in one transaction, then tell the state
// tracker and release the deletes that waited. Ends the store refused, or lost in a failed commit,
// move to unwrittenStates for writeUnwrittenStates to repeat.
void ScanManagerWorker::writeUploadEnds()
{
    endsWriteQueued = false;
    if (pendingEnds.empty())
        return;
    std::vector<UploadEnd> ends;
    // Swapping empties the member before the work starts, so an end reported meanwhile gathers for
    // the next write and cannot disturb the loop.
    ends.swap(pendingEnds);

    struct Written
    {
        int fileId = 0;
        QString checksum;
        bool failed = false;
        bool stored = false;
    };
    std::vector<Written> written;
    written.reserve(ends.size());
    QSet<int> recounted;

    // A walk's open batch of rows goes first; the ends have a transaction of their own.
    const bool walkBatch = rowBatchOpen;
    if (walkBatch)
        endRowBatch();
    QSqlDatabase db = database->database();
    // If no transaction can be opened, the ends are written one by one. There is no commit to fail
    // then, committed stays true, and each row's own stored result decides whether it has to be
    // repeated.
    const bool transaction = db.isOpen() && db.transaction();
    for (const UploadEnd &end : ends) {
        const auto &req = end.req;
        auto pathIt = pathsByUpload.find(req->id);
        // An id that is no longer registered, for example one reported twice, is ignored; its
        // first end has already been handled.
        if (pathIt == pathsByUpload.end())
            continue;
        const bool failed = end.err.code() != 0;
        const QString path = pathIt.value();
        pathsByUpload.erase(pathIt);
        // The path may belong to a newer upload by now. If upload 7 ends while the path is
        // registered for upload 9, the entry for 9 has to stay, or a later removal could not find
        // and abort it.
        if (uploadsByPath.value(path, -1) == req->id)
            uploadsByPath.remove(path);
        const int fileId = fileIdsByUpload.take(req->id);
        const Scan::Database::FileRecordPtr row = database->fileById(fileId);

        // A file can change between its listing and its upload. After a successful upload the row
        // takes the size and times of what was really sent; a failed one leaves the row's values
        // alone.
        if (!failed && req->data && row && row->id != -1) {
            const yupl::uploaddata &d = *req->data;
            bool differs = true;
            if (row->size != d.size)
                YLOG_WARN(logger(), "Size diff %3 != %4 :: (%1) %2 ", row->id, row->path, row->size, d.size);
            else if (quint64(row->modified) != quint64(d.modified))
                YLOG_WARN(logger(), "Mod diff %3 != %4 :: (%1) %2 ", row->id, row->path, row->modified, d.modified);
            else if (qint64(row->created) != d.created)
                YLOG_WARN(logger(), "Cre diff %3 != %4 :: (%1) %2 ", row->id, row->path, row->created, d.created);
            else
                differs = false;
            if (differs) {
                YLOG_TRACE(logger(), "Updating file metadata post upload %1", end.err.message());
                // The totals are corrected by taking the file out with its old size and putting it
                // back with the new one. For a row of 100 bytes and an upload of 120, the file
                // count stays the same and the bytes grow by 20.
                scanCounts.removeFile(row->mountpoint, row->size);
                scanCounts.addFile(row->mountpoint, d.size);
                recounted.insert(row->mountpoint);
                database->updateFileTimes(fileId, d.size, quint32(d.created), quint32(d.modified));
            }
        }
        Written w;
        w.fileId = fileId;
        w.checksum = req->data ? req->data->checksum : QString();
        w.failed = failed;
        w.stored = database->setFileState(fileId, w.checksum, failed);
        written.push_back(std::move(w));
    }
    bool committed = true;
    if (transaction && !db.commit()) {
        YLOG_WARN(logger(), "Unable to commit %1 upload ends: %2", int(written.size()), db.lastError().text());
        db.rollback();
        // After the rollback none of these ends is in the store, even those whose write had
        // reported success, so the loop below has to keep them all for another try.
        committed = false;
    }
    if (walkBatch)
        beginRowBatch();

    // Only now that the ends are on disk does anything act on them.
    for (const Written &w : written) {
        // Told to the tracker even when the store refused the end: the upload is over either way,
        // and a delete waiting for it must not hang on a full disk.
        stateTracker.fileActionDone(w.fileId);
        if (committed && w.stored) {
            unwrittenStates.remove(w.fileId);
        } else if (w.fileId > 0) {
            // The waiting time starts with the first refused end. Later ones do not move it, or a
            // steady stream of uploads could put the retry off for ever.
            if (unwrittenStates.isEmpty())
                lastStateRetryMs = yclock::steadyMs();
            // Keyed by file row, so a later end of the same file replaces the refused one and only
            // the latest state is repeated.
            unwrittenStates.insert(w.fileId, UnwrittenState{w.checksum, w.failed});
        }
    }
    for (int mountpoint : qAsConst(recounted))
        emit mountpointStatus(mountpoint, scanCounts.counts(mountpoint), ScanManagerMessage::NoReason);
    // A delete that waited for one of these uploads may go now.
    drainReadyActions();
}

void ScanManagerWorker::writeUnwrittenStates()
{
    if (unwrittenStates.isEmpty())
        return;
    const qint64 now = yclock::steadyMs();
    if (now - lastStateRetryMs < DatabaseRetryMs)
        return;
    lastStateRetryMs = now;
    const int before = unwrittenStates.size();
    for (auto it = unwrittenStates.begin(); it != unwrittenStates.end();) {
        // The first refusal ends the attempt, since a store that is still full would most likely
        // refuse the rest too. Entries already taken are erased, and the others wait for the next
        // interval.
        if (!database->setFileState(it.key(), it.value().checksum, it.value().failed))
            break;
        it = unwrittenStates.erase(it);
    }
    if (unwrittenStates.isEmpty())
        YLOG_INFO(logger(), "The store took the %1 upload ends it had refused; the backup goes on", before);
}

// Sends the actions that were put off while an item was busy, files first and then folders. Time
// has passed since they were decided, so each is checked against its current row, and files also
// against the disk, before push_found gets them grouped by backup folder.
void ScanManagerWorker::drainReadyActions()
{
    if (stateTracker.hasReadyFileActions()) {
        QHash<int, ScanMessageFindingList> byMountpoint;
        const QHash<int, int> ready = stateTracker.takeReadyFileActions();
        for (auto it = ready.constBegin(); it != ready.constEnd(); ++it) {
            const Scan::Database::FileRecordPtr row = database->fileById(it.key());
            if (!row || row->id == -1) {
                YLOG_WARN(logger(), "Invalid file encountered in file_actions_ready %1", it.key());
                continue;
            }
            if (it.value() != ScanManagerMessage::Removed) {
                YLOG_ERROR(logger(), "Unexpected action received for file %2 : %1", it.value(), it.key());
                continue;
            }
            Error why;
            const Presence presence = presenceOf(row->path, &why);
            if (presence == Presence::Unknown) {
                YLOG_WARN(logger(), "Keeping %1: cannot tell whether it is still there (%2)", Log::escaped(row->path),
                          Log::escaped(why.message()));
                continue;
            }
            if (presence == Presence::There && !isExcluded(row->mountpoint, row->path, false)) {
                YLOG_TRACE(logger(), "Ignoring invalidated defered delete of %1", Log::escaped(row->path));
                // The file has come back, or was never gone, and is not excluded, so the delete no
                // longer applies and is dropped.
                continue;
            }
            // Tracked under the row's own folder, where its next completion is looked for.
            stateTracker.fileAdded(row->id, row->parent);
            auto f = ScanManagerMessage::finding(row->path, 1, ScanManagerMessage::Removed, row->mountpoint, row->id,
                                                 row->parent, row->size);
            YLOG_TRACE(logger(), "Sending queued delete file (%1) - %2 %3", row->id, row->path, row->parent);
            ScanMessageFindingList &list = byMountpoint[row->mountpoint];
            // The hash creates a null list for a backup folder it has not met yet; the first
            // finding replaces it with a real one.
            if (!list)
                list = newList();
            list->append(f);
        }
        for (auto it = byMountpoint.begin(); it != byMountpoint.end(); ++it)
            push_found(it.key(), it.value());
    }
    if (stateTracker.hasReadyFolderActions()) {
        QHash<int, ScanMessageFindingList> byMountpoint;
        const QHash<int, int> ready = stateTracker.takeReadyFolderActions();
        for (auto it = ready.constBegin(); it != ready.constEnd(); ++it) {
            if (it.key() == -1)
                continue;
            const Scan::Database::FolderRecordPtr row = database->folderById(it.key());
            if (it.value() == ScanManagerMessage::Removed) {
                if (!row || row->id == -1)
                    continue;
                // The folder is tracked again before its delete is handed over, because the
                // service's answer will report it as cleared in processResults.
                stateTracker.folderAdded(row->id);
                auto f = ScanManagerMessage::finding(row->path, 2, ScanManagerMessage::Removed, row->mountpoint,
                                                     row->id, row->parent);
                YLOG_DEBUG(logger(), "Sending queueud delete dir [%1] - %2", row->id, row->path);
                ScanMessageFindingList &list = byMountpoint[row->mountpoint];
                if (!list)
                    list = newList();
                list->append(f);
            } else if (it.value() == ScanManagerMessage::Persisted) {
                // A put-off Persisted action is local: the folder's state is written to the store,
                // and nothing is announced.
                database->setFolderState(it.key(), false);
            } else {
                YLOG_ERROR(logger(), "Unexpected action receive for folder %2: [%1]", it.value(), it.key());
            }
        }
        for (auto it = byMountpoint.begin(); it != byMountpoint.end(); ++it)
            push_found(it.key(), it.value());
    }
}

// Applies the service's answers to deletes. For each one the tracker is told first, then whatever
// waited for the item is released, and last the rows are removed, or restored if the delete
// failed.
void ScanManagerWorker::processResults()
{
    QList<ServerResult> results;
    {
        // The lock covers just the swap, so threads that add results do not wait for the database
        // work below.
        QMutexLocker lock(workMutex());
        results.swap(serverResults);
    }
    if (results.isEmpty())
        return;
    for (const ServerResult &r : qAsConst(results)) {
        if (r.isFolder)
            stateTracker.folderCleared(r.id);
        else
            stateTracker.fileActionDone(r.id);
        drainReadyActions();

        if (r.isFolder) {
            if (r.error.code() != 0) {
                // One answer stands for the folder and everything below it, so a failure brings
                // back the whole subtree and a success removes the whole subtree.
                database->restoreSubtree(r.id);
                continue;
            }
            database->removeFolderTree(r.id);
        } else {
            const int code = r.error.code();
            // "Does not exist" counts as success: the file is gone from the service, which is what
            // the delete was for. Other errors keep the row and mark it failed.
            if (code != 0 && code != Error::DoesNotExist) {
                qDebug() << "Error on delete return... Error was not 404" << r.error.message();
                database->setFileState(r.id, QString(), true);
                continue;
            }
            const Scan::Database::FileRecordPtr row = database->fileById(r.id);
            if (!row || row->id == -1) {
                YLOG_ERROR(logger(), "Received request to delete a file that does not exist in the DB: %1", r.id);
                continue;
            }
            // An answer can arrive after the file has been taken up again. Its row is then in
            // another state, such as Added or Updated, and must survive this late answer.
            if (row->state == Scan::Database::Removed || row->state == Scan::Database::CancelUpload
                || row->state == Scan::Database::PersistedError) {
                database->removeFile(r.id);
            } else {
                YLOG_ERROR(logger(), "Trying to remove a file that is not ready for deletion: %1", row->path);
                continue;
            }
        }
        int rootId = -1;
        {
            // rootFolders is read under the work mutex, which is released again before the tracker
            // is asked.
            QMutexLocker lock(workMutex());
            rootId = rootFolders.value(r.mountpoint, -1);
        }
        if (rootId != -1 && !stateTracker.isFolderActive(rootId))
            YLOG_TRACE(logger(), "Mountpoint %1 (%2) now idle %3", r.mountpoint, rootId, stateTracker.dump());
    }
}

// Resets the files named by the second half of each pair; the first half is just logged. Returns
// the parent folders of the files that had a row, each folder once however many of its files were
// reset.
QSet<QString> ScanManagerWorker::resetFiles(const std::vector<QPair<QString, QString>> &files)
{
    QSet<QString> folders;
    for (const auto &pair : files) {
        const Error e = database->resetFile(pair.second);
        if (e.isError()) {
            YLOG_WARN(logger(), "No file to reset : %1", pair.second);
            continue;
        }
        // Drops the last section of the path: "/a/b/c.txt" gives "/a/b".
        const QString folder = pair.second.section(QLatin1Char('/'), 0, -2);
        folders.insert(folder);
        YLOG_TRACE(logger(), "Resetting : [%1] [%2] [%3]", pair.first, pair.second, folder);
    }
    return folders;
}

// Takes the rows of one backup folder back to their last settled state: additions that never
// finished are deleted, and pending removals and updates return to Persisted.
void ScanManagerWorker::revertUnfinished(int mountpointId)
{
    database->deletePendingAdditions(Scan::Database::Added, mountpointId);
    database->revertPendingFileRemovals(Scan::Database::Removed, Scan::Database::Persisted, mountpointId);
    // The argument order differs between these calls. The removal calls name the present state
    // first and the target second, while this one and the folder transition below start with the
    // target, Persisted, and name Updated later.
    database->revertPendingUpdates(Scan::Database::Persisted, -1, Scan::Database::Updated, mountpointId);
    database->revertPendingFolderRemovals(Scan::Database::Removed, Scan::Database::Persisted, mountpointId);
    database->transitionFolderStates(Scan::Database::Persisted, QByteArray(), Scan::Database::Updated, mountpointId);
}
