// The scans of the scanner: the breadth-first walk of a mount point or a
// subtree, the single-folder scan, the listing stream with its checksum, and
// the comparison of one listed folder with its rows.

#include "scanmanagerworker.h"

#include "scanlisting.h"

#include "clock.h"
#include "deletionbound.h"
#include "filesystem.h"
#include "logging.h"
#include "utils.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/statfs.h>
#endif

namespace {

// The logger is created at the first call, so it does not depend on the order in which static
// objects of other source files are initialised.
const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SMW");
    return l;
}

// Brings a name into composed form, so that "e" followed by U+0301 and the single character U+00E9
// give the same path. Listing keys and row paths are compared as plain strings, so without this
// one file could look like two. The first character from 0x80 up triggers the normalisation of the
// whole string.
QString formC(const QString &s)
{
    // Plain ASCII is in every normalisation form already.
    for (const QChar c : s) {
        if (c.unicode() >= 0x80)
            return s.normalized(QString::NormalizationForm_C);
    }
    return s;
}

// A drive root ("E:") is listed with its slash.
QString walkFolder(const QString &queued)
{
    // Exactly two characters ending in a colon: "E:" becomes "E:/", while "E:/data" and "/home"
    // pass unchanged. Windows takes a bare "E:" for the current directory of that drive, not for
    // its root.
    if (queued.size() == 2 && queued.at(1) == QLatin1Char(':'))
        return queued + QLatin1Char('/');
    return queued;
}

// How many of the next folders of a walk are listed ahead of it.
constexpr int LookAheadFolders = 8;

// A drive root key ("E:/") loses its slash.
QString entryKey(const QString &path)
{
    // The reverse of walkFolder: "E:/" becomes "E:", while "E:/data" is longer than three
    // characters and stays. rootFolderId stores a drive root in the same form, so keys and rows
    // agree.
    if (path.size() == 3 && path.at(1) == QLatin1Char(':') && path.at(2) == QLatin1Char('/'))
        return path.left(2);
    return path;
}

// "N:%1 Δ:%2 %3/s"
QString rateText(qint64 total, qint64 delta, qint64 intervalMs)
{
    // 500 new items in 2000 ms give 250/s, with the fraction cut off. An interval of zero gives a
    // rate of 0 instead of a division by zero.
    const double secs = intervalMs / 1000.0;
    const qint64 rate = secs > 0 ? qint64(delta / secs) : 0;
    return QStringLiteral("N:%1 \u0394:%2 %3/s").arg(total).arg(delta).arg(rate);
}

} // namespace

// Opens the transaction that a scan's rows are written in. A call while one is open does nothing,
// so it can be repeated freely. If the database is closed or the transaction cannot be started,
// rowBatchOpen stays false and endRowBatch has nothing to commit.
void ScanManagerWorker::beginRowBatch()
{
    if (rowBatchOpen)
        return;
    QSqlDatabase db = database->database();
    rowBatchOpen = db.isOpen() && db.transaction();
    // handOver reads this timer to decide when the walk's batch is old enough to be committed.
    rowBatchTimer.start();
}

void ScanManagerWorker::endRowBatch()
{
    if (!rowBatchOpen)
        return;
    // The flag falls before the commit is tried, so a failed commit is logged once and not
    // repeated by a later call, such as the one from the guard in runScan.
    rowBatchOpen = false;
    QSqlDatabase db = database->database();
    if (db.isOpen() && !db.commit())
        YLOG_WARN(logger(), "Unable to commit the scan's rows : %1", db.lastError().text());
}

// What one folder's listing yields on its way to the comparison. listMountpointFolder or
// scanFolder fills it, and handOver consumes it.
struct ScanManagerWorker::ListedFolder
{
    // Entries to compare with the rows, keyed by path, with placeholders from keptFinding for what
    // is there but could not be read. compareFolder takes out the entries it matches with a row,
    // so those left over are new.
    Listing listing;
    // Entries that the exclusion rules cover. collectExcludedRemovals uses them to find rows that
    // must leave the service; those removals are not gathered in roundRemovals.
    Listing excluded;
    // The names in the folder, with times and sizes for files; its MD5 is the folder's checksum.
    // Excluded and kept entries are left out, so the checksum changes when an entry becomes
    // readable again or its exclusion changes, and the folder is then compared.
    QByteArray stream;
    // The resolved path in composed form, without a trailing slash except for "/". The walk sets
    // it before listing; scanFolder keeps its own variable and leaves this one empty.
    QString canonical;
};

// The id and the cleared abort flag change under one lock, so code that takes the same mutex sees
// either the earlier scan or this one, not a mixture. It has to come before the scan's first
// pollAbort. The end of the scan sets the id back to -1.
void ScanManagerWorker::beginScanOf(int mountpointId)
{
    QMutexLocker lock(workMutex());
    scanningMountpointId = mountpointId;
    // An abort is asked only of the scan running at the time; one that came
    // after that scan's last look for it ended with that scan, and would
    // otherwise break off this one (the first after a restart, say, which
    // carries what changed while the managers were stopped).
    abortScan = false;
}

// Reads the abort request and uses it up: one request gives true once, so the caller must end its
// scan on that answer. Either pointer may be null, and neither is written when the result is true.
// The queue checks share the lock, so a scan takes the mutex once for all three answers.
bool ScanManagerWorker::pollAbort(bool *resultsWaiting, bool *queriesWaiting)
{
    QMutexLocker lock(workMutex());
    if (abortScan) {
        abortScan = false;
        return true;
    }
    if (resultsWaiting)
        *resultsWaiting = !serverResults.isEmpty();
    if (queriesWaiting)
        *queriesWaiting = !pathQueries.isEmpty();
    return false;
}

// --- what the scans cannot read -------------------------------------------------------

std::shared_ptr<ScanManagerWorker::ScannerFinding> ScanManagerWorker::keptFinding()
{
    // Stands in a listing for something that is there but was not read. compareFolder then leaves
    // an existing row as it is, and adds no row where there is none.
    auto f = std::make_shared<ScannerFinding>();
    f->type = ScannerFinding::Kept;
    return f;
}

// Sorts out what a failed listing means. A folder that vanished or whose listing was cancelled is
// not an error. Anything else is logged at every failure but raises the mount point's error count
// once per folder, until the next full scan empties unreadableEntries for that mount point.
void ScanManagerWorker::noteUnlistable(int mountpointId, const QString &folder, const Error &error)
{
    if (error.code() == Error::DoesNotExist) {
        YLOG_DEBUG(logger(), "Skipping [%1] %2", "gone before listing", Log::escaped(folder));
        return;
    }
    if (error.code() == Error::Cancelled)
        return;
    YLOG_ERROR(logger(), "Unable to list %1, left as it is for this scan: %2", Log::escaped(folder),
               Log::escaped(error.message()));
    if (!unreadableEntries[mountpointId].contains(folder)) {
        unreadableEntries[mountpointId].insert(folder);
        scanCounts.addError(mountpointId);
    }
}

// The two sets live for different times. reportedUnreadable is not emptied by a new scan, so the
// warning for a path is logged once. unreadableEntries is emptied when a full scan starts, so the
// same entry counts as an error again in that scan without a second warning.
void ScanManagerWorker::noteUnreadable(int mountpointId, const QString &folder, const ScanEntry &entry)
{
    // The text is built from the raw bytes of the name, not from the decoded name, and then
    // escaped. It serves both as the log text and as the key in the two sets.
    const QString shown = Log::escaped(QFile::encodeName(folder) + '/' + entry.rawName);
    if (!reportedUnreadable.contains(shown)) {
        reportedUnreadable.insert(shown);
        YLOG_WARN(logger(), "Not backing up %1: %2", shown, entry.problem);
    }
    if (!unreadableEntries[mountpointId].contains(shown)) {
        unreadableEntries[mountpointId].insert(shown);
        scanCounts.addError(mountpointId);
    }
}

// --- volumes ----------------------------------------------------------------------------

namespace {

// The id of the file system path lies on (0 where it has none, or path
// cannot be looked at). File systems of a disk derive it from their UUID,
// so it stays when the volume comes back under another device number.
quint64 fileSystemId(const QString &path)
{
#ifdef Q_OS_UNIX
    struct statfs info;
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Starting from zero defines the bytes that the copy does not reach where f_fsid is narrower
    // than 64 bits; the assertion stops the build where it is wider. The bytes are copied because
    // the type of f_fsid is opaque and has no portable way to read its value.
    quint64 id = 0;
    static_assert(sizeof(info.f_fsid) <= sizeof(id), "file system id wider than 64 bits");
    std::memcpy(&id, &info.f_fsid, sizeof(info.f_fsid));
    return id;
#else
    Q_UNUSED(path)
    return 0;
#endif
}

} // namespace

// Must run before the first call of volumeGone. With an empty table a folder whose volume is
// missing would be taken for one met for the first time, and volumeGone would answer that nothing
// is gone.
void ScanManagerWorker::loadVolumes()
{
    volumeDevices = database->volumes();
    // Deletions held before the end of the last run wait still.
    const QSet<int> held = database->heldDeletions();
    QMutexLocker lock(workMutex());
    for (int id : held) {
        if (!deletionsHeld.contains(id))
            YLOG_WARN(logger(), "The deletions of backup folder %1 on the service still wait for the user's "
                                "confirmation (yelvo --confirm-deletions backup)",
                      id);
    }
    deletionsHeld += held;
}

// Tells whether a folder recorded as the place of a volume has lost that volume. An unrecorded
// folder is recorded if its device differs from its parent's: device 66 below 64 is a mount, 64
// below 64 a plain folder. A parentDevice of 0 records any folder that exists, as runScan does for
// the root. A device of 0 means that the path is not there.
bool ScanManagerWorker::volumeGone(const QString &folder, quint64 device, quint64 parentDevice)
{
    const auto it = volumeDevices.find(folder);
    if (it == volumeDevices.end()) {
        if (device != parentDevice && device != 0) {
            const Scan::Database::Volume volume{device, fileSystemId(folder)};
            volumeDevices.insert(folder, volume);
            if (!database->recordVolume(folder, volume))
                YLOG_WARN(logger(), "Unable to record the volume of %1", Log::escaped(folder));
        }
        return false;
    }
    // Device 0 does not count as present. A changed device number is settled by the file system
    // id, and an id of 0, which fileSystemId returns on failure, is not accepted as a match.
    bool here = device != 0 && it.value().device == device;
    if (!here && device != 0 && it.value().fsid != 0 && fileSystemId(folder) == it.value().fsid) {
        // The same file system, mounted under another device number.
        YLOG_INFO(logger(), "The volume of %1 is now device %2 (was %3)", Log::escaped(folder), device,
                  it.value().device);
        it.value().device = device;
        database->recordVolume(folder, it.value());
        here = true;
    }
    if (here) {
        // remove() is true just when the folder was in the set, so the message comes at the change
        // and not at every check.
        if (volumesGone.remove(folder))
            YLOG_WARN(logger(), "The volume of %1 is back; it is backed up again", Log::escaped(folder));
        return false;
    }
    // Membership in volumesGone keeps the warning to one per absence, and it is also the list that
    // checkAwayVolumes goes through to notice a return.
    if (!volumesGone.contains(folder)) {
        volumesGone.insert(folder);
        YLOG_WARN(logger(),
                  "%1 is not on its volume (device %2, was %3): its volume is not mounted or another one took "
                  "its place; nothing below it is scanned, nor deleted on the service, until it is back",
                  Log::escaped(folder), device, it.value().device);
    }
    return true;
}

// Checks the recorded volumes at or above path. For "/mnt/disk/a" the record "/mnt/disk" is looked
// at and "/mnt/disk/a/b" is not. One missing volume is enough for true, since the path would then
// show what lies under the mount and not the backed-up data.
bool ScanManagerWorker::volumeMissing(const QString &path)
{
    const QStringList recorded = volumeDevices.keys();
    for (const QString &volume : recorded) {
        if (volume == path || FileSystem::IsSubPath(volume, path)) {
            const yfs::FileStat st = FileSystem::Backend()->stat(volume);
            if (volumeGone(volume, st.exists ? st.device : 0, 0))
                return true;
        }
    }
    return false;
}

// Drops the records of root and of everything below it, in memory and in the store. A folder taken
// up again later is recorded with whatever device it is on then, without being held to the old
// one.
void ScanManagerWorker::forgetVolumes(const QString &root)
{
    for (auto it = volumeDevices.begin(); it != volumeDevices.end();) {
        if (it.key() == root || FileSystem::IsSubPath(root, it.key())) {
            volumesGone.remove(it.key());
            // erase() invalidates the iterator it is given, so the loop goes on with the one it
            // returns.
            it = volumeDevices.erase(it);
        } else {
            ++it;
        }
    }
    database->forgetVolumes(root);
}

// Looks whether volumes that were away are back, and queues a full scan of the loaded mount points
// that contain one. The scan is needed because changes below the volume went unseen while it was
// away.
void ScanManagerWorker::checkAwayVolumes()
{
    if (volumesGone.isEmpty())
        return;
    const qint64 now = yclock::steadyMs();
    // The check runs at most once per VolumeCheckMs, except after a change of the mounts, which
    // lets it through at once. lastVolumeCheckMs moves on in both cases.
    if (!mountsChanged && now - lastVolumeCheckMs < VolumeCheckMs)
        return;
    lastVolumeCheckMs = now;
    mountsChanged = false;
    // A copy, because volumeGone removes a returned folder from volumesGone while this loop runs.
    const QStringList away = volumesGone.values();
    // Ids are gathered first, so a mount point with two volumes that came back together is queued
    // once.
    QSet<int> rescan;
    const QList<Mountpoint> loaded = loadedCopy();
    for (const QString &volume : away) {
        const yfs::FileStat st = FileSystem::Backend()->stat(volume);
        if (volumeGone(volume, st.exists ? st.device : 0, 0))
            continue;
        for (const Mountpoint &m : loaded) {
            if (m.path == volume || FileSystem::IsSubPath(m.path, volume))
                rescan.insert(m.id);
        }
    }
    for (const Mountpoint &m : loaded) {
        if (rescan.contains(m.id))
            queueMountpointScan(m);
    }
}

// Covers a volume whose place has disappeared along with it, as when the mount directory is
// removed at unmounting. The listing then lacks the name, and compareFolder would take the rows
// below it for deleted; a kept placeholder under that name prevents this.
void ScanManagerWorker::keepAwayVolumes(int mountpointId, const QString &folder, Listing &listing)
{
    if (volumeDevices.isEmpty())
        return;
    const QStringList recorded = volumeDevices.keys();
    for (const QString &volume : recorded) {
        if (!FileSystem::IsSubPath(folder, volume))
            continue;
        // For folder "/home/u" and volume "/home/u/mnt/disk" the cut is at 7 + 1, which leaves
        // "mnt/disk", and the key becomes "/home/u/mnt". For "/" the slash is part of the folder
        // already, so nothing is added to its size.
        const QString rest = volume.mid(folder.size() + (folder.endsWith(QLatin1Char('/')) ? 0 : 1));
        const QString first = entryKey(folder + (folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/"))
                                       + rest.section(QLatin1Char('/'), 0, 0));
        // If the first step towards the volume is still listed, nothing is added here: the row of
        // that step has its entry, and the volume is checked again further down or has been
        // already.
        if (listing.contains(first))
            continue;
        const yfs::FileStat st = FileSystem::Backend()->stat(volume);
        if (!volumeGone(volume, st.exists ? st.device : 0, 0))
            continue;
        noteVolumeAway(mountpointId, volume);
        listing.insert(first, keptFinding());
    }
}

void ScanManagerWorker::noteVolumeAway(int mountpointId, const QString &folder)
{
    // The prefix keeps this key apart from the plain folder path that noteUnlistable puts in the
    // same set, so both problems of one folder are counted. The count rises once, while the status
    // below is sent at each call.
    const QString key = QStringLiteral("volume:") + folder;
    if (!unreadableEntries[mountpointId].contains(key)) {
        unreadableEntries[mountpointId].insert(key);
        scanCounts.addError(mountpointId);
    }
    emit mountpointStatus(mountpointId, scanCounts.counts(mountpointId), ScanManagerMessage::VolumeAway);
}

// --- root rows ------------------------------------------------------------------------

int ScanManagerWorker::rootFolderId(int mountpointId, const QString &rootPath, int depth)
{
    // The callers start at 0, and a retry follows the removal of another mount point's rows for
    // the path. Depths 0 to 5 reach the store; at 6 the search ends with -1, so conflicts that
    // keep coming back cannot recurse without end.
    if (depth >= 6) {
        YLOG_WARN(logger(), "max recursion on invalid root: (%1) => [%2]", mountpointId, rootPath);
        return -1;
    }
    QString path = rootPath;
    // Root rows of drives are kept as "E:", the form entryKey gives. Searching for "E:/" would
    // miss the row.
    if (path.size() == 3 && path.at(1) == QLatin1Char(':') && path.at(2) == QLatin1Char('/'))
        path.chop(1);
    QSqlDatabase db = database->database();
    if (!db.isOpen())
        return -1;
    // The braces end the search query before the insert below starts on the same table.
    int id = -1;
    {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT folders.id FROM folders WHERE path=:path AND state!=:state AND "
                                     "parent=:parent AND mountpoint=:mountpoint"));
        query.bindValue(QStringLiteral(":path"), path);
        query.bindValue(QStringLiteral(":state"), int(Scan::Database::Removed));
        query.bindValue(QStringLiteral(":parent"), -1);
        query.bindValue(QStringLiteral(":mountpoint"), mountpointId);
        if (database->exec(query) && query.next())
            id = query.value(0).toInt();
    }
    if (id == -1) {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO folders(path, parent, mountpoint, checksum, state) VALUES "
                                      "(:path, :parent, :mountpoint, :checksum, :state)"));
        insert.bindValue(QStringLiteral(":path"), path);
        insert.bindValue(QStringLiteral(":parent"), -1);
        insert.bindValue(QStringLiteral(":mountpoint"), mountpointId);
        insert.bindValue(QStringLiteral(":checksum"), QByteArray(""));
        insert.bindValue(QStringLiteral(":state"), int(Scan::Database::Persisted));
        if (insert.exec()) {
            id = insert.lastInsertId().toInt();
        } else {
            // The insert failed, possibly because the path has a row already. If that row belongs
            // to another mount point, the records of that one are removed and the whole search
            // starts again; any other failure ends in -1.
            QSqlQuery conflict(db);
            conflict.prepare(QStringLiteral("SELECT id, path, parent, mountpoint FROM folders WHERE path=:path"));
            conflict.bindValue(QStringLiteral(":path"), path);
            if (conflict.exec() && conflict.next()) {
                YLOG_TRACE(logger(), "Mountpoint conflict : [%1]%2", mountpointId, path);
                const QString oldPath = conflict.value(1).toString();
                const int oldMountpoint = conflict.value(3).toInt();
                // The values were copied out above, so the result set can be released before
                // removeMountpointRecords changes the table it was reading.
                conflict.finish();
                if (oldPath == path && oldMountpoint != mountpointId) {
                    YLOG_WARN(logger(), "Found old mountpoint version : [%1] %2", oldMountpoint, path);
                    removeMountpointRecords(oldMountpoint, path);
                    YLOG_DEBUG(logger(), "Retrying: [%1] %2", mountpointId, path);
                    return rootFolderId(mountpointId, path, depth + 1);
                }
            }
            // No usable root row: the callers abort rather than work under
            // an unrelated row.
            YLOG_ERROR(logger(), "Unknown conflict. crashing");
            return -1;
        }
    }
    // rootFolders is written under the mutex, and only once a usable row id is known; the paths
    // that return -1 leave it unchanged.
    QMutexLocker lock(workMutex());
    rootFolders.insert(mountpointId, id);
    return id;
}

// --- the walks -----------------------------------------------------------------------

bool ScanManagerWorker::listMountpointFolder(int mountpointId, const QString &folder, ListedFolder &out,
                                             QStringList &workList, bool &aborted, ScanLookAhead *lookAhead)
{
    // Turns the entries from the look-ahead into the two listings and the checksum stream, and
    // appends subfolders to workList. False means that the folder could not be listed. True with
    // aborted set means that it was broken off part way: out is then incomplete and must not be
    // compared.
    std::vector<ScanEntry> entries;
    // Hands the entry vector back to the look-ahead on whichever return is taken. It is declared
    // after entries and so destroyed before it, while the vector still exists. lookAhead must not
    // be null, although it is passed as a pointer.
    struct GiveBack
    {
        ScanLookAhead *lookAhead;
        std::vector<ScanEntry> &entries;
        ~GiveBack() { lookAhead->giveBack(std::move(entries)); }
    } giveBack{lookAhead, entries};
    Error error;
    if (!lookAhead->take(folder, &entries, &error)) {
        noteUnlistable(mountpointId, folder, error);
        return false;
    }
    out.stream.reserve(64 * int(entries.size() + 1));
    ListingStream stream(&out.stream);
    stream << QDir(folder).dirName();
    const quint64 folderDevice = FileSystem::Backend()->stat(folder).device;
    const QString folderAbsolute = formC(QDir(folder).absolutePath());
    // The listing holds no links, so an entry's canonical path is its name
    // below the folder's own canonical path: it differs from the absolute
    // path only when the folder's paths differ.
    const bool folderResolvesElsewhere = folderAbsolute != out.canonical;
    // Counts entries put in the listing since server results were last handled. In a very large
    // folder the results would otherwise wait until the listing is finished; here they are handled
    // once more than 1000 entries have been added.
    int sinceResults = 0;
    for (const ScanEntry &entry : entries) {
        const QString name = formC(entry.name);
        QString absolute;
        absolute.reserve(folderAbsolute.size() + 1 + name.size());
        absolute.append(folderAbsolute).append(QLatin1Char('/')).append(name);
        if (entry.kind == ScanEntry::Vanished) {
            YLOG_TRACE(logger(), "Skipping [%1] %2", "deleted pre capture", Log::escaped(absolute));
            continue;
        }
        if (folderResolvesElsewhere) {
            const QString canonical = out.canonical + QLatin1Char('/') + name;
            YLOG_TRACE(logger(), "Skipping [%1] %2", "symlink",
                       Log::escaped(QStringLiteral("%1 >> %2").arg(absolute, canonical)));
            continue;
        }
        if (isStopRequested()) {
            aborted = true;
            return true;
        }
        bool resultsWaiting = false;
        if (pollAbort(&resultsWaiting, nullptr)) {
            aborted = true;
            return true;
        }
        if (resultsWaiting && sinceResults > 1000) {
            processResults();
            sinceResults = 0;
        }
        // The placeholder goes into the listing but not into the stream. When the entry can be
        // read again its name joins the stream, the checksum changes, and the folder is compared.
        if (entry.kind == ScanEntry::Unreadable) {
            noteUnreadable(mountpointId, folderAbsolute, entry);
            out.listing.insert(entryKey(absolute), keptFinding());
            continue;
        }
        const bool excluded = isExcluded(mountpointId, absolute, true);
        auto finding = std::make_shared<ScannerFinding>();
        if (entry.kind == ScanEntry::Folder) {
            finding->type = 2;
            if (!excluded) {
                // This check comes before the folder joins workList. Otherwise the walk would
                // enter the empty directory left under a missing mount and find its rows without
                // files.
                if (volumeGone(absolute, entry.device, folderDevice)) {
                    // Its rows stay as they are until its volume is back.
                    noteVolumeAway(mountpointId, absolute);
                    out.listing.insert(entryKey(absolute), keptFinding());
                    continue;
                }
                workList.append(absolute);
                stream << name;
            }
        } else if (entry.kind == ScanEntry::File) {
            finding->type = 1;
            if (!excluded) {
                // Times are cut to whole seconds, so 1700000000999 ms becomes 1700000000.
                // compareFolder compares these values with the row's for equality, so both sides
                // need the same unit.
                finding->created = uint(entry.createdMs / 1000);
                finding->modified = uint(entry.modifiedMs / 1000);
                finding->size = entry.size;
                stream << name << qint32(finding->created) << qint32(finding->modified) << qint64(finding->size);
            }
        } else {
            YLOG_TRACE(logger(), "Skipping [%1] %2", "unknown file type", Log::escaped(absolute));
            continue;
        }
        const QString key = entryKey(absolute);
        if (excluded) {
            out.excluded.insert(key, finding);
        } else {
            out.listing.insert(key, finding);
            ++sinceResults;
        }
    }
    // Has to follow the loop, because it looks for names that the finished listing lacks.
    keepAwayVolumes(mountpointId, folderAbsolute, out.listing);
    return true;
}

// Walks path breadth first: a folder is listed, compared and written before the next one is taken,
// and its subfolders go to the end of workList. Missing entries are gathered in roundRemovals on
// the way and decided on together by settleRemovals at the end, so the number of deletions is
// known before one is sent.
void ScanManagerWorker::runScan(int mountpointId, int scanType, const QString &path, bool forced)
{
    if (isExcluded(mountpointId, path, false)) {
        YLOG_DEBUG(logger(), "Excluding %1", path);
        return;
    }
    // The walk's rows are written in batches of about a second, each one
    // commit; the root's rows (its volume, its folder row) go in the first.
    // The new folder rows the walk leaves uncompared are read as any others
    // by the next scan.
    struct BatchGuard
    {
        // Runs at every return below. Paths that end the batch themselves do so to have the rows
        // committed before they send their signal; the call here then finds no open batch and does
        // nothing.
        ScanManagerWorker *w;
        ~BatchGuard()
        {
            w->endRowBatch();
            w->emptyFolderRows.clear();
        }
    } batchGuard{this};
    beginRowBatch();
    {
        // The backup folder's root is recorded with its device at every
        // scan; one that is not on its volume any more counts as missing.
        Mountpoint m;
        lookupLoaded(mountpointId, &m);
        const QString root = m.path.isEmpty() ? path : m.path;
        const yfs::FileStat st = FileSystem::Backend()->stat(root);
        if (volumeGone(root, st.exists ? st.device : 0, 0) || volumeMissing(path)) {
            endRowBatch();
            YLOG_DEBUG(logger(), "Not scanning %1: its volume is away", Log::escaped(path));
            noteVolumeAway(mountpointId, root);
            return;
        }
    }
    beginScanOf(mountpointId);
    ScanResults result = Completed;
    if (scanType == Scan::MountpointScan) {
        // A full scan counts from zero, and its error set starts empty with the counts. A subtree
        // scan keeps the standing totals and corrects them by what it finds added or removed.
        scanCounts.reset(mountpointId);
        unreadableEntries.remove(mountpointId);
    }
    yclock::Stopwatch elapsed;
    elapsed.start();
    const char *mode = forced ? "F" : "P";
    const bool recount = scanType == Scan::MountpointScan;
    if (scanType == Scan::MountpointScan) {
        YLOG_INFO(logger(), "[%3]Scanning: [%1]%2", mountpointId, path, mode);
        Mountpoint m;
        lookupLoaded(mountpointId, &m);
        if (rootFolderId(mountpointId, formC(m.path.isEmpty() ? path : m.path), 0) == -1) {
            endRowBatch();
            YLOG_ERROR(logger(), "No root folder row for [%1], aborting scan!", path);
            {
                // The lock ends with this block, before done is emitted, so a directly connected
                // receiver can take the same mutex.
                QMutexLocker lock(workMutex());
                scanningMountpointId = -1;
            }
            emit done(mountpointId, Aborted, Scan::MountpointScan);
            return;
        }
    } else {
        YLOG_INFO(logger(), "[%3]Scanning: [%1] %2", mountpointId, path, mode);
        // Whatever other type was passed, the signals of this run call it a subtree scan.
        scanType = Scan::SubtreeScan;
    }
    emit scanning(mountpointId, Scan::ScanType(scanType));

    QStringList workList{path};
    // Lists the walk's next folders while this one is compared and written;
    // ends (cancelled and joined) with the walk, however it ends.
    ScanLookAhead lookAhead(scan_include_hidden(), LookAheadFolders);
    int lookedAhead = 0; // how many of workList's first folders were asked for
    qint64 nodes = 0, listingMs = 0, foldersListed = 0, foldersQueued = 0, filesListed = 0;
    qint64 pst = 0, prt = 0;
    Count pending;
    // Set one second into the past, so the first progress line is due after just over 1000 ms and
    // later ones after more than 2000 ms.
    qint64 lastReport = elapsed.elapsed() - 1000;
    qint64 lastFolders = 0, lastFiles = 0;

    while (!workList.isEmpty()) {
        // Delivers waiting events to this thread between two folders. What their slots set, such
        // as a stop request, is seen by the checks that follow.
        QCoreApplication::processEvents();
        if (isStopRequested()) {
            result = Aborted;
            break;
        }
        bool resultsWaiting = false, queriesWaiting = false;
        if (pollAbort(&resultsWaiting, &queriesWaiting)) {
            result = Aborted;
            break;
        }
        if (resultsWaiting || queriesWaiting) {
            processResults();
            answerPathQueries();
        }
        publishActiveFolders(true);
        const QString folder = walkFolder(workList.takeFirst());
        // Taking the first folder moves the others down by one, and with them the stretch already
        // asked for. With 8 requested, 7 remain at the front and index 7 is the next to ask for.
        // This holds because folders are only appended to workList.
        if (lookedAhead > 0)
            --lookedAhead;
        // Stops at the end of the list or as soon as the look-ahead takes no further request; the
        // rest is asked for in later rounds.
        while (lookedAhead < workList.size() && lookAhead.request(walkFolder(workList.at(lookedAhead))))
            ++lookedAhead;
        if (isExcluded(mountpointId, folder, false)) {
            YLOG_DEBUG(logger(), "Excluding %1", folder);
            continue;
        }
        // Folders the walk found are canonical already (the listings hold no
        // links); the starting folder is resolved.
        QString canonical = folder == path ? formC(QFileInfo(folder).canonicalFilePath()) : folder;
        // "E:/" becomes "E:" and "/home/u/" becomes "/home/u", as the rows have them. The size
        // check keeps "/" from becoming empty.
        while (canonical.size() > 1 && canonical.endsWith(QLatin1Char('/')))
            canonical.chop(1);
        // canonicalFilePath is empty for a path that does not exist. A folder that has gone since
        // it was queued, or is no longer a directory, is passed over here, and its own rows are
        // not touched.
        if (canonical.isEmpty() || !FileSystem::IsDirectory(folder))
            continue;

        ListedFolder listed;
        listed.canonical = canonical;
        bool aborted = false;
        // Taken after the current folder left the list, so the difference after the listing is the
        // number of subfolders it added.
        const int before = workList.size();
        yclock::Stopwatch listTimer;
        listTimer.start();
        // A folder that cannot be listed is left out of this scan: its rows
        // stay as they are, nothing below it is announced removed.
        const bool listedOk = listMountpointFolder(mountpointId, folder, listed, workList, aborted, &lookAhead);
        listingMs += listTimer.elapsed();
        if (!listedOk)
            continue;
        nodes += listed.listing.size() + listed.excluded.size();
        ++foldersListed;
        foldersQueued += workList.size() - before;
        for (const auto &f : qAsConst(listed.listing)) {
            if (f->type == 1)
                ++filesListed;
        }
        if (elapsed.elapsed() - lastReport > 2000) {
            const qint64 interval = elapsed.elapsed() - lastReport;
            YLOG_DEBUG(logger(), "Scan folders:[%1] files:[%2] PST[%4 / %5] PRT[%6 / %7] @ %3  [nodes:%8 time:%9 count:%10]",
                       rateText(foldersQueued, foldersQueued - lastFolders, interval),
                       rateText(filesListed, filesListed - lastFiles, interval), canonical, pst,
                       QString::number(double(pst) / qMax<qint64>(1, elapsed.elapsed()), 'g'), prt,
                       QString::number(double(prt) / qMax<qint64>(1, elapsed.elapsed()), 'g'), nodes, listingMs,
                       foldersListed);
            const auto memory = MemoryInfo::current();
            if (memory && memory->workingSet > 0)
                YLOG_DEBUG(logger(), "memory usage: %1",
                           QStringLiteral("current: %1 max: %2")
                               .arg(format_size(memory->workingSet), format_size(memory->peakWorkingSet)));
            lastReport = elapsed.elapsed();
            lastFolders = foldersQueued;
            lastFiles = filesListed;
        }

        // A folder found by the walk has its row by now, because compareFolder added it while
        // comparing the parent; the starting folder must have one beforehand. Without a row there
        // is no parent id for the entries below, so the whole scan ends and the removals gathered
        // so far are dropped.
        const Scan::Database::FolderRecordPtr row = database->folderByPath(canonical);
        if (!row || row->id == -1) {
            YLOG_ERROR(logger(), "Folder record was not found for [%1], aborting scan!", canonical);
            lookAhead.cancel();
            settleRemovals(mountpointId, false, false);
            endRowBatch();
            {
                QMutexLocker lock(workMutex());
                scanningMountpointId = -1;
            }
            emit done(mountpointId, Aborted, Scan::ScanType(scanType));
            return;
        }
        // The listing stops in the middle of the folder. Handing it over would make the entries
        // not yet looked at seem deleted.
        if (aborted) {
            result = Aborted;
            break;
        }
        int files = 0;
        qint64 bytes = 0, compareMs = 0;
        yclock::Stopwatch handTimer;
        handTimer.start();
        handOver(mountpointId, row, listed, forced, recount, false, &compareMs, &files, &bytes);
        pst += compareMs;
        // pst adds up the time spent on hashing, comparing and writing the folder state; prt takes
        // the rest of the hand-over, such as commits and the sending of findings.
        prt += handTimer.elapsed() - compareMs;
        pending += Count(files, bytes);
    }

    lookAhead.cancel();
    if (nodes > 0 && listingMs > 0) {
        const qint64 ms = elapsed.elapsed();
        YLOG_INFO(logger(), "[%1]Scan done in %2ms todo[%3] found[%4] [%5]  [nodes:%6 time:%7 count:%8 (nps:%9)]",
                  mode, ms, pending.toString(),
                  QStringLiteral("folders:[%1] files:[%2]")
                      .arg(rateText(foldersQueued, foldersQueued - lastFolders, ms),
                           rateText(filesListed, filesListed - lastFiles, ms)),
                  path, nodes, listingMs, foldersListed, nodes / listingMs);
    }
    // Removals are made only if the walk reached its end. The last argument tells whether the
    // whole mount point was seen, which an empty round needs before it may lift a held deletion.
    // The call stays ahead of endRowBatch so that its row changes belong to the open batch.
    settleRemovals(mountpointId, result == Completed, scanType == Scan::MountpointScan);
    endRowBatch();
    {
        QMutexLocker lock(workMutex());
        scanningMountpointId = -1;
    }
    emit done(mountpointId, result, Scan::ScanType(scanType));
}

// Scans one folder without going down. It lists the folder directly instead of through the
// look-ahead, compares it as the walk does, and leaves new subfolders to the subtree scans that
// pushComparison queues. Returns before beginScanOf send no done signal; from there on every end
// goes through finish.
void ScanManagerWorker::scanFolder(int mountpointId, const QString &folder, bool forced)
{
    if (!FileSystem::Exists(folder))
        return;
    if (isExcluded(mountpointId, folder, false)) {
        YLOG_DEBUG(logger(), "Excluding %1", Log::escaped(folder));
        return;
    }
    Mountpoint m;
    lookupLoaded(mountpointId, &m);
    // As the full walk: the folder's resolved path is the folder itself (no
    // link on the way) and lies inside the backup folder.
    const QString folderCanonical = formC(QFileInfo(folder).canonicalFilePath());
    const QString root = formC(m.path);
    if (folderCanonical != formC(QDir::cleanPath(folder))
        || (folderCanonical != root && !FileSystem::IsSubPath(root, folderCanonical))) {
        YLOG_WARN(logger(), "Not scanning %1: it resolves to %2, through a link or outside its backup folder %3",
                  Log::escaped(folder), Log::escaped(folderCanonical), Log::escaped(root));
        return;
    }
    if (volumeMissing(folderCanonical)) {
        YLOG_DEBUG(logger(), "Not scanning %1: its volume is away", Log::escaped(folder));
        noteVolumeAway(mountpointId, folderCanonical);
        return;
    }
    beginScanOf(mountpointId);
    // The common end of the scan: forgets the rows noted as empty, clears the running id, and
    // reports the result after the lock is released.
    auto finish = [this, mountpointId](ScanResults result) {
        emptyFolderRows.clear();
        {
            QMutexLocker lock(workMutex());
            scanningMountpointId = -1;
        }
        emit done(mountpointId, result, Scan::FolderScan);
    };
    ScanResults result = Completed;
    emit scanning(mountpointId, Scan::FolderScan);
    YLOG_TRACE(logger(), "FolderScan %1 %2", Log::escaped(folder), QString::fromLatin1(folder.toUtf8().toHex()));
    if (rootFolderId(mountpointId, root, 0) == -1) {
        YLOG_ERROR(logger(), "No root folder row for [%1], aborting scan!", Log::escaped(m.path));
        finish(Aborted);
        return;
    }

    ListedFolder listed;
    std::vector<ScanEntry> entries;
    Error listError;
    if (!list_scan_folder(folderCanonical, scan_include_hidden(), &entries, nullptr, &listError)) {
        // Not an empty folder: its rows stay as they are.
        noteUnlistable(mountpointId, folderCanonical, listError);
        finish(Aborted);
        return;
    }
    // Compared with the device of each subfolder: a difference shows that another volume is
    // mounted there.
    const quint64 folderDevice = FileSystem::Backend()->stat(folderCanonical).device;
    {
        QDataStream stream(&listed.stream, QIODevice::WriteOnly);
        stream << QDir(folder).dirName();
        int sinceResults = 0;
        for (const ScanEntry &entry : entries) {
            if (isStopRequested()) {
                result = Aborted;
                break;
            }
            const QString name = formC(entry.name);
            const QString canonical = entry.kind == ScanEntry::Vanished || folderCanonical.isEmpty()
                                          ? QString()
                                          : folderCanonical + QLatin1Char('/') + name;
            if (canonical.isEmpty()) {
                YLOG_TRACE(logger(), "The entry was deleted before we could capture it, ignoring it!: '%1' '%2'",
                           Log::escaped(folder + QLatin1Char('/') + entry.name), canonical);
                continue;
            }
            bool resultsWaiting = false;
            if (pollAbort(&resultsWaiting, nullptr)) {
                result = Aborted;
                break;
            }
            // As in the walk, but results are handled after more than 5000 added entries.
            if (resultsWaiting && sinceResults > 5000) {
                processResults();
                sinceResults = 0;
            }
            if (entry.kind == ScanEntry::Unreadable) {
                noteUnreadable(mountpointId, folderCanonical, entry);
                listed.listing.insert(canonical, keptFinding());
                continue;
            }
            const bool excluded = isExcluded(mountpointId, canonical, true);
            auto finding = std::make_shared<ScannerFinding>();
            if (entry.kind == ScanEntry::Folder) {
                finding->type = 2;
                if (!excluded && volumeGone(canonical, entry.device, folderDevice)) {
                    noteVolumeAway(mountpointId, canonical);
                    listed.listing.insert(canonical, keptFinding());
                    continue;
                }
                if (!excluded)
                    stream << name;
            } else if (entry.kind == ScanEntry::File) {
                finding->type = 1;
                finding->created = uint(entry.createdMs / 1000);
                finding->modified = uint(entry.modifiedMs / 1000);
                finding->size = entry.size;
                if (!excluded)
                    stream << name << QDateTime::fromMSecsSinceEpoch(entry.createdMs, Qt::UTC)
                           << QDateTime::fromMSecsSinceEpoch(entry.modifiedMs, Qt::UTC) << qint64(finding->size);
            } else {
                finding->type = 0;
                if (!excluded)
                    stream << name;
            }
            if (excluded) {
                listed.excluded.insert(canonical, finding);
            } else {
                listed.listing.insert(canonical, finding);
                ++sinceResults;
            }
        }
        keepAwayVolumes(mountpointId, folderCanonical, listed.listing);
    }

    const Scan::Database::FolderRecordPtr row = database->folderByPath(folderCanonical);
    if (!row || row->id == -1) {
        // One end for the scan: there is no row to compare with.
        YLOG_ERROR(logger(), "Folder record not found for [%1], aborting scan!", Log::escaped(folder));
        finish(Aborted);
        return;
    }
    // An aborted listing is incomplete, so it ends here before the comparison. roundRemovals has
    // received nothing from this scan yet, and there is nothing to settle.
    if (result == Aborted) {
        finish(Aborted);
        return;
    }
    int files = 0;
    qint64 bytes = 0, compareMs = 0;
    handOver(mountpointId, row, listed, forced, false, true, &compareMs, &files, &bytes);
    // The last argument is false because one folder says nothing about the rest of the mount
    // point: finding nothing gone here must not lift deletions held for all of it.
    settleRemovals(mountpointId, true, false);
    finish(Completed);
}

// --- hand-over --------------------------------------------------------------------------

void ScanManagerWorker::pushRemovals(int mountpointId, const ScanMessageFindingList &findings)
{
    if (findings && !findings->isEmpty())
        push_found(mountpointId, findings);
}

// Sends the findings of one folder. A folder scan does not go down, so each new subfolder gets a
// subtree scan of its own. In a walk the new subfolders are in its work list already, and queueing
// them would scan them twice.
void ScanManagerWorker::pushComparison(int mountpointId, const ScanMessageFindingList &findings, bool mountpointScan)
{
    if (findings && !findings->isEmpty()) {
        push_found(mountpointId, findings);
        if (!mountpointScan) {
            for (const auto &f : qAsConst(*findings)) {
                if (f->type == 2 && f->action == ScanManagerMessage::Added)
                    queueSubtreeScan(mountpointId, f->path);
            }
        }
    }
    // Sent even without findings, because the comparison may have changed the counts.
    emit mountpointStatus(mountpointId, scanCounts.counts(mountpointId), ScanManagerMessage::NoReason);
}

// Leaves the state alone if the folder was skipped as unchanged, or if the tracker still has work
// for it, which includes files that the comparison has just registered.
void ScanManagerWorker::writeFolderState(const FolderComparison &comparison)
{
    if (comparison.compared && !stateTracker.isFolderActive(comparison.folderId))
        database->setFolderState(comparison.folderId, false);
}

// Takes one listed folder through the store and on to the server side. Rows are changed first,
// then a due batch is committed, and after that the findings are pushed. listed is used up: both
// listings are empty afterwards.
void ScanManagerWorker::handOver(int mountpointId, const Scan::Database::FolderRecordPtr &row, ListedFolder &listed,
                                 bool forced, bool recount, bool folderScan, qint64 *compareMs, int *filesQueued,
                                 qint64 *bytesQueued)
{
    FolderComparison comparison;
    ScanMessageFindingList removals;
    // A walk keeps its batch open across folders, whereas a folder scan has none and gets one for
    // this call alone. A walk whose batch could not be opened is treated like a folder scan here.
    const bool ownBatch = !rowBatchOpen;
    if (ownBatch)
        beginRowBatch();
    {
        removals = collectExcludedRemovals(row, listed.excluded);
        yclock::Stopwatch timer;
        timer.start();
        const QByteArray md5 = QCryptographicHash::hash(listed.stream, QCryptographicHash::Md5);
        comparison = compareFolder(row, md5, listed.listing, forced, recount);
        *compareMs = timer.elapsed();
        writeFolderState(comparison);
    }
    // A batch of the call itself is committed at once, a walk's batch when it is older than a
    // second: at 800 ms it stays open, at 1200 ms it is committed and the next call opens a new
    // one.
    if (ownBatch || rowBatchTimer.elapsed() > 1000)
        endRowBatch();
    if (!ownBatch)
        beginRowBatch();
    // Removals of excluded entries go out ahead of the comparison's findings, in the order in
    // which the rows were changed.
    pushRemovals(mountpointId, removals);
    pushComparison(mountpointId, comparison.findings, !folderScan);
    *filesQueued = comparison.filesQueued;
    *bytesQueued = comparison.bytesQueued;
    listed.listing.clear();
}

// --- comparison -----------------------------------------------------------------------

ScanManagerWorker::FolderComparison ScanManagerWorker::compareFolder(const Scan::Database::FolderRecordPtr &folder,
                                                                     const QByteArray &listingMd5, Listing &listing,
                                                                     bool forced, bool recount)
{
    // Works by elimination: the rows below the folder are gone through, each takes its entry out
    // of the listing, and what remains is new. Missing entries on the service go to roundRemovals
    // and not into the findings. If the database is closed, the result comes back with compared
    // unset and nothing written.
    FolderComparison result;
    result.findings = std::make_shared<QList<std::shared_ptr<ScanManagerMessage::ScanFinding>>>();
    if (!database || !database->isOpen())
        return result;
    result.folderId = folder->id;
    stateTracker.registerFolder(folder->id, folder->parent);
    Mountpoint m;
    lookupLoaded(folder->mountpoint, &m);
    const int mp = folder->mountpoint;
    // A root is compared at every scan: the test below passes it by, and its checksum is not
    // stored either.
    const bool isRoot = folder->path == m.path || folder->parent == -1;
    const QByteArray hex = listingMd5.toHex();

    // An equal checksum spares the row queries, but only for a folder in the Persisted state. One
    // in another state is compared again even if its listing is the same, and so is any folder in
    // a forced scan.
    if (!isRoot && !forced && folder->state == Scan::Database::Persisted && hex == folder->checksum) {
        // Unchanged: only a recount counts its files (the other scans keep
        // the counts of the last full scan).
        if (recount) {
            // The files are counted from the listing, since their rows are not read on this path.
            qint64 files = 0, bytes = 0;
            for (const auto &entry : qAsConst(listing)) {
                if (entry->type == 1) {
                    ++files;
                    bytes += entry->size;
                }
            }
            scanCounts.add(mp, files, bytes);
        }
        return result;
    }
    if (!isRoot) {
        // The new checksum is stored before it is known whether the folder's removals will be
        // made. settleRemovals empties it again if they are put off; otherwise the next scan would
        // take the folder for unchanged and miss them.
        database->update_checksum(listingMd5, folder->id);
        result.action = ScanManagerMessage::Updated;
    }

    // remove() is true for a folder whose row was inserted earlier in this scan. Nothing can lie
    // below such a row yet, so both queries are spared, and the note is used up.
    const bool rowsBelow = !emptyFolderRows.remove(folder->id);
    for (const auto &sub : rowsBelow ? database->selectFolders(folder->id, false) : QList<Scan::Database::FolderRecordPtr>()) {
        if (!listing.contains(sub->path))
            roundRemovals.push_back(HeldRemoval{nullptr, sub, recount, folder->id});
        // Folders with a row leave the listing, so the part for new entries does not add them a
        // second time. A kept placeholder counts as present here and leaves in the same way.
        listing.remove(sub->path);
    }

    for (const auto &file : rowsBelow ? database->selectFiles(folder->id, false) : QList<Scan::Database::FileRecordPtr>()) {
        const auto entryIt = listing.constFind(file->path);
        if (entryIt != listing.constEnd() && entryIt.value()->type == ScannerFinding::Kept) {
            // There, but not readable now: the row stays as it is.
            if (recount)
                scanCounts.addFile(mp, file->size);
            listing.remove(file->path);
            continue;
        }
        const bool present = entryIt != listing.constEnd() && entryIt.value()->type == 1;
        if (present) {
            const auto &entry = entryIt.value();
            if (recount)
                scanCounts.addFile(mp, file->size);
            // A row waiting for an upload that runs no more (its end could not
            // be recorded, the disk being full, say) is uploaded again.
            const bool pending = file->state == Scan::Database::Added || file->state == Scan::Database::Updated;
            // A waiting row counts as orphaned when three places know nothing of it: the uploads
            // by path, the states still to be written, and the tracker. If any of them does, the
            // upload is left to run its course.
            const bool orphaned = pending && !uploadsByPath.contains(file->path)
                && !unwrittenStates.contains(file->id) && !stateTracker.isFileActive(file->id);
            if (!pending || orphaned) {
                // Any difference in the times or the size counts as a change, in either direction,
                // so an older copy put back is uploaded too. A row that ended in an error goes
                // again even though the file is the same.
                if (entry->created != file->created || entry->modified != file->modified || entry->size != file->size
                    || file->state == Scan::Database::PersistedError || orphaned) {
                    auto f = ScanManagerMessage::finding(file->path, 1, ScanManagerMessage::Updated, file->mountpoint,
                                                         file->id, file->parent);
                    f->created = entry->created;
                    f->modified = entry->modified;
                    f->size = entry->size;
                    file->created = entry->created;
                    file->modified = entry->modified;
                    file->size = entry->size;
                    result.findings->append(f);
                    database->updateFile(file);
                    // The tracker learns of the file before handOver pushes the finding, so a
                    // quick result for it finds the file registered.
                    stateTracker.fileAdded(file->id, file->parent);
                    ++result.filesQueued;
                    result.bytesQueued += entry->size;
                }
            }
        } else if (file->state == Scan::Database::Added || file->state == Scan::Database::Updated) {
            // Never (or not yet again) on the service: its upload is cancelled.
            if (!recount)
                scanCounts.removeFile(mp, file->size);
            // The row is still waiting, so the finding asks for the upload to be cancelled and the
            // removal is queued on the file in the tracker. The new state keeps the difference
            // between a first upload (CancelUpload) and a newer version of a file already on the
            // service (CancelUpdate).
            auto f = ScanManagerMessage::finding(file->path, 1, ScanManagerMessage::CancelUpload, file->mountpoint,
                                                 file->id, file->parent);
            stateTracker.fileAdded(file->id, file->parent);
            stateTracker.queueFileAction(file->id, ScanManagerMessage::Removed);
            result.findings->append(f);
            file->state = file->state == Scan::Database::Added ? Scan::Database::CancelUpload
                                                               : Scan::Database::CancelUpdate;
            database->cancelFileUpload(file);
        } else {
            // Only noted here. The row and the service stay as they are until settleRemovals has
            // seen the number of deletions of the whole scan.
            roundRemovals.push_back(HeldRemoval{file, nullptr, recount, folder->id});
        }
        listing.remove(file->path);
    }

    // The new files of the folder are added to the store together, their
    // findings take the ids afterwards. They go in path order: the store's
    // path index then grows at a few places instead of at one per row.
    QVector<Scan::Database::FilesTableRecord> newFiles;
    // Runs parallel to newFiles: entry i of both lists means the same file, which is how the ids
    // find their findings below.
    QVector<std::shared_ptr<ScanManagerMessage::ScanFinding>> newFileFindings;
    // Iterators are sorted instead of copies of the paths. They stay valid because the listing is
    // not changed again before it is cleared at the end.
    QVector<Listing::const_iterator> added;
    added.reserve(listing.size());
    for (auto it = listing.constBegin(); it != listing.constEnd(); ++it)
        added.append(it);
    // The entries' paths share their folder's part: they are ordered by the
    // rest, which orders them as the whole paths.
    int shared = 0;
    if (!added.isEmpty()) {
        const QString &first = added.first().key();
        // For "/home/a/b.txt" the last slash is at index 7, so 8 characters are shared and the
        // comparison starts at "b.txt". A key without a slash gives -1 + 1 = 0, and one key with
        // another beginning sets shared back to 0; whole paths are compared then.
        shared = int(first.lastIndexOf(QLatin1Char('/'))) + 1;
        const QStringView prefix = QStringView(first).left(shared);
        for (const auto &it : qAsConst(added)) {
            if (!QStringView(it.key()).startsWith(prefix)) {
                shared = 0;
                break;
            }
        }
    }
    std::sort(added.begin(), added.end(), [shared](const Listing::const_iterator &a, const Listing::const_iterator &b) {
        return QStringView(a.key()).mid(shared) < QStringView(b.key()).mid(shared);
    });
    for (const auto &it : qAsConst(added)) {
        const auto &entry = it.value();
        if (entry->type == ScannerFinding::Kept)
            continue;
        // The id is 0 until the store has given one: folders get theirs below at once, files after
        // the joint insert.
        auto f = ScanManagerMessage::finding(it.key(), entry->type, ScanManagerMessage::Added, mp, 0, folder->id);
        f->created = entry->created;
        f->modified = entry->modified;
        f->size = entry->size;
        if (entry->type == 1) {
            // Counted in every kind of scan, unlike the files with a row: neither a total started
            // from zero nor a standing one contains a new file yet.
            scanCounts.addFile(mp, entry->size);
            Scan::Database::FilesTableRecord record;
            record.mountpoint = mp;
            record.parent = folder->id;
            record.created = entry->created;
            record.modified = entry->modified;
            record.size = entry->size;
            record.path = it.key();
            newFiles.append(record);
            newFileFindings.append(f);
        } else if (entry->type == 2) {
            Scan::Database::FoldersTableRecord record;
            record.state = Scan::Database::Added;
            record.path = it.key();
            record.parent = folder->id;
            record.mountpoint = mp;
            bool inserted = false;
            // The row is added at once because the walk looks it up by path when it reaches the
            // folder. If the row existed already, inserted stays false and the folder is not noted
            // as empty, since rows may lie below it.
            f->id = database->addFolder(record, &inserted);
            if (inserted)
                emptyFolderRows.insert(f->id);
        }
        result.findings->append(f);
    }
    if (!newFiles.isEmpty()) {
        const QVector<int> ids = database->addFiles(newFiles);
        bool unadded = false;
        QVector<int> addedIds;
        addedIds.reserve(newFiles.size());
        for (int i = 0; i < newFiles.size(); ++i) {
            const auto &f = newFileFindings.at(i);
            // Ids are matched to records by position. If the store returns fewer than were asked
            // for, the missing ones read as -1 and are treated as not added.
            const int id = ids.value(i, -1);
            if (id == -1) {
                YLOG_WARN(logger(), "Unable to add path: [%1] ", f->path);
                f->id = -1;
                unadded = true;
                continue;
            }
            f->id = id;
            addedIds.append(id);
            ++result.filesQueued;
            result.bytesQueued += f->size;
        }
        stateTracker.filesAdded(addedIds, folder->id);
        if (unadded) {
            // A file without a row is neither uploaded nor reported.
            auto &findings = *result.findings;
            // remove_if moves the findings that stay to the front and erase cuts off the rest, so
            // their order is kept. Folders and updated files do not match the test.
            findings.erase(std::remove_if(findings.begin(), findings.end(),
                                          [](const std::shared_ptr<ScanManagerMessage::ScanFinding> &f) {
                                              return f->type == 1 && f->action == ScanManagerMessage::Added && f->id == -1;
                                          }),
                           findings.end());
        }
    }
    listing.clear();
    result.compared = true;
    return result;
}

// Carries out the removal of a folder gone from the disk. The rows of its tree are changed first,
// which also yields the counts and the files still waiting. An inactive folder gets one Removed
// finding for the whole tree. For an active one the removal is queued in the tracker, and its
// waiting uploads are cancelled.
void ScanManagerWorker::applyFolderRemoval(const Scan::Database::FolderRecordPtr &sub, bool recount,
                                           ScanMessageFindingList &findings)
{
    const Scan::Database::FolderRemoval removal = database->setFolderTreeState(sub->id);
    if (!recount)
        scanCounts.remove(sub->mountpoint, removal.total.files, removal.total.bytes);
    if (stateTracker.isFolderActive(sub->id)) {
        stateTracker.queueFolderAction(sub->id, ScanManagerMessage::Removed);
        YLOG_TRACE(logger(), "Queueing DELETE of %1 - %2", sub->id, sub->path);
        QStringList ids;
        for (int id : removal.pendingFileIds)
            ids << QString::number(id);
        YLOG_TRACE(logger(), "Files to be canceled: %1", ids.join(QLatin1Char(',')));
        emit cancelActions(sub->mountpoint, removal.pendingFileIds);
    } else {
        findings->append(
            ScanManagerMessage::finding(sub->path, 2, ScanManagerMessage::Removed, sub->mountpoint, sub->id, sub->parent));
        YLOG_TRACE(logger(), "Directly deleting folder: %1", sub->path);
        stateTracker.folderAdded(sub->id);
    }
    YLOG_TRACE(logger(), "Files affected      : Total[%1 %2] Cancelled[%3 %4]", removal.total.files,
               format_size(removal.total.bytes), removal.pending.files, format_size(removal.pending.bytes));
}

// Carries out the removal of a single file. While the file is active the removal is only queued in
// the tracker, and its row is not marked deleted here. A recount leaves the counts alone, since it
// started from zero and did not count the missing file.
void ScanManagerWorker::applyFileRemoval(const Scan::Database::FileRecordPtr &file, bool recount,
                                         ScanMessageFindingList &findings)
{
    if (!recount)
        scanCounts.removeFile(file->mountpoint, file->size);
    if (stateTracker.isFileActive(file->id)) {
        stateTracker.queueFileAction(file->id, ScanManagerMessage::Removed);
        return;
    }
    findings->append(ScanManagerMessage::finding(file->path, 1, ScanManagerMessage::Removed, file->mountpoint, file->id,
                                                 file->parent, file->size));
    database->markFileDeleted(file->id);
    stateTracker.fileAdded(file->id, file->parent);
}

// Lets held deletions through at the next scan. The removals themselves were not kept, so a full
// scan has to find them again; settleRemovals then sees the confirmation. The ids stay in
// deletionsHeld until that round. Mount points that are not loaded are confirmed too, but no scan
// is queued for them.
void ScanManagerWorker::confirmDeletions()
{
    QList<Mountpoint> rescan;
    {
        QMutexLocker lock(workMutex());
        for (int id : qAsConst(deletionsHeld)) {
            deletionsConfirmed.insert(id);
            const auto it = loadedMountpoints.constFind(id);
            if (it != loadedMountpoints.constEnd())
                rescan.append(it.value());
        }
    }
    YLOG_WARN(logger(), "The user confirmed the deletions held back in %1 backup folder(s); they go on",
              rescan.size());
    for (const Mountpoint &m : qAsConst(rescan))
        queueMountpointScan(m);
}

// Returns a copy made under the lock, so the caller may use it while a scan changes the set.
QList<int> ScanManagerWorker::heldDeletions() const
{
    QMutexLocker lock(workMutex());
    return deletionsHeld.values();
}

// Decides on the missing entries that a scan has gathered. An incomplete scan deletes nothing; a
// complete one is measured against DeletionBound, and its removals are either held for the user or
// made and pushed. Both runScan and scanFolder call it before they report their end.
void ScanManagerWorker::settleRemovals(int mountpointId, bool completed, bool wholeFolder)
{
    std::vector<HeldRemoval> round;
    // The swap empties roundRemovals before any return, so nothing from this scan can slip into
    // the next one's count.
    round.swap(roundRemovals);
    if (round.empty()) {
        // A whole scan that finds nothing gone (the disk is back, the files
        // restored) leaves nothing to ask the user about.
        if (completed && wholeFolder) {
            // The answer is carried out of the lock, so logging and the write to the store happen
            // without the mutex. A confirmation that was given but not used is dropped as well, so
            // it cannot approve a later loss.
            bool held = false;
            {
                QMutexLocker lock(workMutex());
                held = deletionsHeld.remove(mountpointId);
                deletionsConfirmed.remove(mountpointId);
            }
            if (held) {
                YLOG_INFO(logger(), "No deletions of backup folder %1 wait for a confirmation any more", mountpointId);
                if (!database->setDeletionsHeld(mountpointId, false))
                    YLOG_WARN(logger(), "Unable to record that backup folder %1 holds no deletions", mountpointId);
            }
        }
        return;
    }
    // The folders whose removals are not made now are compared again at the
    // next scan, whatever their listing's checksum says.
    auto lookAgain = [&] {
        // A set, because one folder may have lost several entries. An empty checksum cannot equal
        // the 32 hex digits of an MD5, so compareFolder goes through the folder's rows again.
        QSet<int> folders;
        for (const HeldRemoval &r : round)
            folders.insert(r.comparedFolder);
        for (int id : qAsConst(folders))
            database->update_checksum(QByteArray(), id);
    };
    if (!completed) {
        lookAgain();
        return;
    }
    // A folder counts with its whole tree: one whose tree has 40 entries, together with 2 single
    // files, makes 42 deletions and not 3.
    qint64 deletions = 0;
    for (const HeldRemoval &r : round)
        deletions += r.folder ? database->countTreeEntries(r.folder->id) : 1;
    const qint64 known = database->countMountpointEntries(mountpointId);
    bool confirmed = false;
    bool heldBefore = false;
    {
        QMutexLocker lock(workMutex());
        confirmed = deletionsConfirmed.contains(mountpointId);
        heldBefore = deletionsHeld.contains(mountpointId);
    }
    // What an earlier round held (before a restart too) waits for the user
    // whatever this round's count: files coming or going meanwhile change
    // nothing of what the user was asked.
    if (!confirmed && (heldBefore || DeletionBound::exceeded(deletions, known))) {
        // Decides what is repeated: the warning and the write to the store come with the first
        // held round, while later rounds log a shorter line. The checksums are emptied and the
        // status is sent in each of them.
        const bool first = !heldBefore;
        {
            QMutexLocker lock(workMutex());
            deletionsHeld.insert(mountpointId);
        }
        if (first && !database->setDeletionsHeld(mountpointId, true))
            YLOG_WARN(logger(), "Unable to record the held deletions of backup folder %1: a restart asks again",
                      mountpointId);
        if (!first)
            YLOG_INFO(logger(), "%1 deletions of backup folder %2 held earlier still wait for the user's confirmation",
                      deletions, mountpointId);
        if (first)
            YLOG_WARN(logger(),
                      "Not deleting %1 of the %2 backed-up entries of backup folder %3 on the service: that is more "
                      "than %4 at once, as when a disk is missing. They are kept until the user confirms "
                      "(yelvo --confirm-deletions backup)",
                      deletions, known, mountpointId, DeletionBound::limitFor(known));
        lookAgain();
        // A fixed key instead of a path, so held deletions raise the error count by one however
        // many rounds are held before the next full scan.
        const QString key = QStringLiteral("deletions held");
        if (!unreadableEntries[mountpointId].contains(key)) {
            unreadableEntries[mountpointId].insert(key);
            scanCounts.addError(mountpointId);
        }
        emit mountpointStatus(mountpointId, scanCounts.counts(mountpointId), ScanManagerMessage::DeletionsHeld);
        return;
    }
    {
        QMutexLocker lock(workMutex());
        // The single | is needed: with || a successful first removal would skip the second and
        // leave the id in deletionsHeld. The confirmation is used up here, so a later round beyond
        // the bound is held again.
        if (deletionsConfirmed.remove(mountpointId) | deletionsHeld.remove(mountpointId))
            YLOG_WARN(logger(), "Deleting %1 entries of backup folder %2 on the service, as confirmed", deletions,
                      mountpointId);
    }
    // The stored mark is cleared too; otherwise loadVolumes would read it at the next start and
    // hold the deletions again.
    if (heldBefore && !database->setDeletionsHeld(mountpointId, false))
        YLOG_WARN(logger(), "Unable to record that backup folder %1 holds no deletions", mountpointId);
    auto findings = std::make_shared<QList<std::shared_ptr<ScanManagerMessage::ScanFinding>>>();
    for (const HeldRemoval &r : round) {
        if (r.folder)
            applyFolderRemoval(r.folder, r.recount, findings);
        else
            applyFileRemoval(r.file, r.recount, findings);
    }
    pushRemovals(mountpointId, findings);
}

// Removes from the service what exclusion rules now cover. These removals are made at once: they
// do not pass through roundRemovals and are not measured against DeletionBound. excluded is empty
// afterwards.
ScanMessageFindingList ScanManagerWorker::collectExcludedRemovals(const Scan::Database::FolderRecordPtr &folder,
                                                                  Listing &excluded)
{
    auto list = std::make_shared<QList<std::shared_ptr<ScanManagerMessage::ScanFinding>>>();
    if (!database || !database->isOpen() || excluded.isEmpty())
        return list;
    for (const auto &sub : database->selectFolders(folder->id, false)) {
        if (excluded.contains(sub->path)) {
            const Scan::Database::FolderRemoval removal = database->setFolderTreeState(sub->id);
            scanCounts.remove(sub->mountpoint, removal.total.files, removal.total.bytes);
            // One finding for the folder stands for its whole tree, whose rows were changed just
            // above.
            list->append(ScanManagerMessage::finding(sub->path, 2, ScanManagerMessage::Removed, sub->mountpoint, sub->id,
                                                     sub->parent));
            stateTracker.folderAdded(sub->id);
        }
        excluded.remove(sub->path);
    }
    for (const auto &file : database->selectFiles(folder->id, false)) {
        if (excluded.contains(file->path)) {
            // Three cases: a waiting upload is cancelled with the removal queued behind it, an
            // active file gets only the queued removal, and an idle one is reported and marked
            // deleted right away.
            if (file->state == Scan::Database::Added || file->state == Scan::Database::Updated) {
                list->append(ScanManagerMessage::finding(file->path, 1, ScanManagerMessage::CancelUpload,
                                                         file->mountpoint, file->id, file->parent));
                YLOG_TRACE(logger(), "Queued delete of excluded file %1", file->path);
                stateTracker.fileAdded(file->id, file->parent);
                stateTracker.queueFileAction(file->id, ScanManagerMessage::Removed);
                file->state = file->state == Scan::Database::Added ? Scan::Database::CancelUpload
                                                                   : Scan::Database::CancelUpdate;
                database->cancelFileUpload(file);
            } else if (stateTracker.isFileActive(file->id)) {
                // No finding is added and the row is not marked here, since the tracker holds the
                // removal while work on the file is still going on.
                stateTracker.queueFileAction(file->id, ScanManagerMessage::Removed);
                YLOG_TRACE(logger(), "Queued delete of file %1 - %2", file->id, file->path);
            } else {
                list->append(ScanManagerMessage::finding(file->path, 1, ScanManagerMessage::Removed, file->mountpoint,
                                                         file->id, file->parent, file->size));
                database->markFileDeleted(file->id);
                stateTracker.fileAdded(file->id, file->parent);
                YLOG_TRACE(logger(), "Deleting file [%1] - id: %2, parent: %3 mountpoint: %4", file->path, file->id,
                           file->parent, file->mountpoint);
            }
        }
        excluded.remove(file->path);
    }
    excluded.clear();
    return list;
}
