#include "yconfirmstateevent.h"

#include "block.h"
#include "blockindex.h"
#include "clock.h"
#include "deletionbound.h"
#include "errorhub.h"
#include "filesystem.h"
#include "filesystemwatcher.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "pathblacklist.h"
#include "reconcile.h"
#include "remotetransformer.h"
#include "requesturl.h"
#include "selectiveindex.h"
#include "sharedfoldermanager.h"
#include "syncdata.h"
#include "syncreconcileenvironment.h"
#include "synctrash.h"
#include "timeutils.h"
#include "transform.h"
#include "transformindex.h"
#include "walker.h"
#include "yconflictedfileevent.h"
#include "ydeletepathevent.h"
#include "ydownloadevent.h"
#include "yftplists.h"
#include "yftpstub.h"
#include "ylocaldeleteevent.h"
#include "ylocalfolderadded.h"
#include "ylocalmoveevent.h"
#include "yremotefolderadded.h"
#include "yremotemoveevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncfile.h"
#include "ysyncmanager.h"
#include "yuploadevent.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <algorithm>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YCONF");
    return l;
}

const log4cxx::LoggerPtr &localLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YCONFLCL");
    return l;
}

void remember(int type, const YUuid &uuid)
{
    auto &log = reconciliationLog();
    log.append({type, uuid});
    while (log.size() > MaxReconciliationLog)
        log.removeFirst();
}

// Folders and files, hidden ones too, no links, no sorting.
constexpr QDir::Filters ListingFilter = QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot;

bool endsWithDotSection(const QString &path)
{
    return path.endsWith(QLatin1String("/.")) || path.endsWith(QLatin1String("/.."));
}

bool atOrBelow(const QString &folder, const QString &path)
{
    return path == folder || (path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'));
}

} // namespace

QList<QueuedReconciliation> &reconciliationLog()
{
    static QList<QueuedReconciliation> log;
    return log;
}

// ---------------------------------------------------------------------------
// The full reconciliation: loading.

YConfirmStateEvent::YConfirmStateEvent(YUuid changeId)
    : YAbstractEvent(QStringLiteral("YConfirmStateEvent")), m_changeId(changeId)
{
    remember(ConfirmStateEventType, changeId);
}

YConfirmStateEvent::~YConfirmStateEvent()
{
    if (m_cancellable && !m_finished)
        m_cancellable->cancel();
    // Every internal event still held: those not started, the running one
    // and the failed upload kept for the queries.
    QSet<YAbstractEvent *> owned(m_runQueue.cbegin(), m_runQueue.cend());
    if (m_current)
        owned.insert(m_current);
    if (m_upload)
        owned.insert(m_upload);
    if (m_download)
        owned.insert(m_download);
    for (YAbstractEvent *event : qAsConst(m_remoteDeletes))
        owned.insert(event);
    for (YAbstractEvent *event : qAsConst(owned)) {
        event->releaseWorkingPaths();
        delete event;
    }
    // A large folder's sets hold a few hundred thousand entries: they are
    // freed on a pool thread, so that the queue goes on meanwhile.
    auto inputs = std::make_shared<ReconcileInputs>(std::move(m_inputs));
    QThreadPool::globalInstance()->start([inputs]() mutable { inputs.reset(); });
}

bool YConfirmStateEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    const auto settings = m_context ? m_context->settings() : nullptr;
    const auto stub = m_context ? m_context->stub() : nullptr;
    if (!settings || !stub || !m_context->database()) {
        failLoading(Error(Error::NotSetup, QStringLiteral("No sync runs")));
        return true;
    }
    if (!rootStillSynced())
        return true;
    m_userName = settings->username;
    Error encoded;
    const QByteArray user = Yftp::encodePathSegment(m_userName, &encoded);
    if (encoded.isError()) {
        failLoading(encoded);
        return true;
    }
    const QUrl url = Yftp::buildUrlEncoded("/rest/webrest/" + user + "/action/listFolderShares", Yftp::QStringHash(), false);
    QPointer<YConfirmStateEvent> self(this);
    const QString userName = m_userName;
    m_cancellable->merge(stub->get_and_process(url.toString(QUrl::FullyEncoded), [self, userName](QByteArray body, Error err) {
        if (!self)
            return;
        auto shares = std::make_shared<Yftp::SharedFolderList>(userName);
        shares->read(body);
        shares->finish();
        // A share list that cannot be read whole is no share list: taken for
        // all shares, it would make the manager forget the others.
        if (!err.isError() && shares->error().isError())
            err = Error(Error::XmlError, QStringLiteral("Unreadable share list: %1").arg(shares->error().message()));
        self->sharegetresult(shares, err);
    }));
    return true;
}

bool YConfirmStateEvent::rootStillSynced()
{
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    if (!manager || manager->rootReady())
        return true;
    YLOG_WARN(logger(), "Full check skipped: %1", manager->lastRootCheck().message);
    failLoading(Error(Error::UnavailableMountpoint, manager->lastRootCheck().message));
    return false;
}

void YConfirmStateEvent::failLoading(const Error &error)
{
    m_error = error;
    m_errors = 1;
    finishEvent();
}

void YConfirmStateEvent::sharegetresult(std::shared_ptr<Yftp::SharedFolderList> shares, Error error)
{
    if (m_aborting) {
        YLOG_WARN(logger(), "Abort encountered in gotShares");
        if (!m_finishScheduled) {
            m_finishScheduled = true;
            yclock::singleShot(1000, this, [this] { finishEvent(); });
        }
        return;
    }
    if (error.isError()) {
        YLOG_ERROR(logger(), "Unable to get list of shares from server. 2s til fail : %1", error.message());
        failLoading(error);
        return;
    }
    const QString root = m_context->settings()->local;
    SharedFolderSet set;
    if (shares && shares->folders()) {
        for (Yftp::SharedFolderInfo info : *shares->folders()) {
            const Error prepended = info.prependPath(root);
            if (prepended.isError()) {
                YLOG_WARN(logger(), "Ignoring share %1: %2", info.uuid, prepended.message());
                continue;
            }
            set.insert(SharedFolder(info.uuid, info.localPath, info.path, info.owner, info.members));
        }
    }
    if (const auto manager = m_context->sharedFolderManager())
        manager->setShares(set);
    startLoadingRemoteData();
}

void YConfirmStateEvent::startLoadingRemoteData()
{
    YLOG_TRACE(logger(), "Getting list");
    m_area = QLatin1Char('/') + m_userName + QStringLiteral("/Yelvo");
    // The files come with their whole remote paths, which the check keeps.
    m_listing = std::make_unique<Yftp::ModeListStreamResult>(m_area);
    QPointer<YConfirmStateEvent> self(this);
    m_cancellable->merge(m_context->stub()->stream_and_process(
        QLatin1Char('/') + m_userName + QStringLiteral("/Yelvo/Sync"),
        [self](QByteArray chunk, bool last, Error err) { return self && self->parseListStream(chunk, last, err); },
        {{QStringLiteral("mode"), QStringLiteral("liststream")}}));
}

bool YConfirmStateEvent::parseListStream(const QByteArray &chunk, bool last, const Error &error)
{

    if (m_listingCompleted) {
        // The stub's closing call after this reader has said it wants no more.
        return false;
    }
    if (m_aborting) {
        fileListingCompleted(false);
        return false;
    }
    if (error.isError()) {
        YLOG_WARN(logger(), "%1", QString::fromUtf8(chunk));
        YLOG_WARN(logger(), "Error for mode=liststream %1", error.message());
        m_error = error;
        fileListingCompleted(false);
        return false;
    }
    m_listing->read(chunk);
    // The files read so far become comparison records at once: the listing
    // is never held whole, neither as bytes nor as entries.
    takeListedFiles();
    if (!last) {
        // A malformed answer is not read further; its end is not awaited.
        if (m_listing->error().isError()) {
            YLOG_WARN(logger(), "Invalid result from mode=liststream [%1]", m_listing->error().message());
            m_error = m_listing->error();
            fileListingCompleted(false);
            return false;
        }
        return true;
    }
    m_listing->finish();
    takeListedFiles();
    if (m_listing->error().isError()) {
        YLOG_WARN(logger(), "Invalid result from mode=liststream [%1]", m_listing->error().message());
        m_error = m_listing->error();
        fileListingCompleted(false);
        return false;
    }
    const auto data = m_listing->data();
    if (data->fileCount != data->expectedFiles || data->folderCount != data->expectedFolders) {
        YLOG_WARN(logger(), "Invalid result from mode=liststream [%1] != (%2) || [%3] != (%4)", data->fileCount,
                  data->expectedFiles, data->folderCount, data->expectedFolders);
        for (const QString &folder : data->folders)
            YLOG_DEBUG(logger(), "%1", folder);
        m_error = Error(Error::Incomplete, QStringLiteral("The listing's counts do not match its totals"));
        fileListingCompleted(false);
        return false;
    }
    // Only a listing that arrived whole has its names repaired on the service.
    for (const transforms::transform_ptr &t : m_listedTransforms)
        pushTransform(t);
    m_listedTransforms.clear();
    for (const QString &folder : data->folders)
        gotFolder(m_area + folder);
    m_listing.reset();
    fileListingCompleted(true);
    return true;
}

void YConfirmStateEvent::takeListedFiles()
{
    std::vector<Yftp::ModeListStreamEntry> &entries = m_listing->data()->entries;
    if (entries.empty())
        return;
    const auto settings = m_context->settings();
    for (Yftp::ModeListStreamEntry &entry : entries) {
        // Kept for the whole check: the reader made it at its exact size,
        // beginning with the area.
        QString remotePath = std::move(entry.path);
        entry.path = QString();
        // The one road from a service path to a local one: what does not map
        // takes no part, and is never cut into something that does.
        QString localPath;
        const Error mapped = settings->mapRemotePath(remotePath, &localPath);
        if (mapped.isError()) {
            YLOG_WARN(logger(), "Skipping listed file %1: %2", Log::escaped(remotePath), mapped.message());
            m_skipped.insert(remotePath);
            continue;
        }
        if (endsWithDotSection(remotePath))
            continue;
        // A file at the sync root's own place has no place in it.
        if (!FileSystem::IsSubPath(settings->local, localPath)) {
            YLOG_WARN(logger(), "Skipping listed file %1: it names the sync folder itself", Log::escaped(remotePath));
            continue;
        }
        if (const transforms::transform_ptr t = transformFor(remotePath, false)) {
            m_listedTransforms.push_back(t);
            m_skipped.insert(remotePath);
            continue;
        }
        // A name that never travels (the engine's own among them) takes no
        // part on any side: not fetched, and its absence here is no deletion.
        if (refusesListed(remotePath, false)) {
            m_skipped.insert(remotePath);
            continue;
        }
        m_inputs.remoteListing.insert(
            RemoteFingerprint(entry.size, remotePath, localPath, entry.md5, entry.modified, entry.created, entry.cr));
    }
    entries.clear();
}

void YConfirmStateEvent::gotFolder(const QString &remotePath)
{
    if (endsWithDotSection(remotePath))
        return;
    const QString remoteRoot = m_context->settings()->remote;
    if (remotePath.split(QLatin1Char('/')).size() <= 4 && remotePath.compare(remoteRoot, Qt::CaseInsensitive) != 0) {
        YLOG_TRACE(logger(), "Ignoring sub 4 path %1", remotePath);
        return;
    }
    if (remotePath != remoteRoot) {
        QString local;
        const Error mapped = m_context->settings()->mapRemotePath(remotePath, &local);
        if (mapped.isError()) {
            YLOG_WARN(logger(), "Skipping listed folder %1: %2", Log::escaped(remotePath), mapped.message());
            m_skipped.insert(remotePath);
            return;
        }
    }
    if (check_for_transform(remotePath, true)) {
        m_skipped.insert(remotePath);
        return;
    }
    if (refusesListed(remotePath, true)) {
        m_skipped.insert(remotePath);
        return;
    }
    m_inputs.remoteFolders.insert(remotePath);
}

bool YConfirmStateEvent::refusesListed(const QString &remotePath, bool isFolder) const
{
    const auto blackList = m_context->blackList();
    if (!blackList || !blackList->refuses(m_context->settings()->remote, remotePath, isFolder))
        return false;
    YLOG_INFO(logger(), "Leaving out the listed %1 %2: its name never syncs", isFolder ? QStringLiteral("folder") : QStringLiteral("file"),
              Log::escaped(remotePath));
    return true;
}

transforms::transform_ptr YConfirmStateEvent::transformFor(const QString &path, bool isFolder) const
{
    const transforms::transform_ptr t = transforms::remote_repair(path, isFolder);
    if (!t)
        return nullptr;
    YLOG_WARN(logger(), "%1 requires transform [%2]", isFolder ? QStringLiteral("folder") : QStringLiteral("file"), path);
    return t;
}

void YConfirmStateEvent::pushTransform(const transforms::transform_ptr &t)
{
    const QString source = t->source();
    if (!t->isSound()) {
        // No name in its folder repairs it: it stays out of sync as it is.
        YLOG_WARN(logger(), "No repair keeps %1 in its folder: left out of sync", Log::escaped(source));
        if (t->isFolder())
            SelectiveIndex::addFolder(source);
        else
            SelectiveIndex::addFile(source);
        return;
    }
    transforms::push_remote(t, [source](Error err) {
        YLOG_DEBUG(logger(), "check_for_transform callback %1 %2", source, err.message());
    });
}

bool YConfirmStateEvent::check_for_transform(const QString &path, bool isFolder)
{
    const transforms::transform_ptr t = transformFor(path, isFolder);
    if (!t)
        return false;
    pushTransform(t);
    return true;
}

void YConfirmStateEvent::fileListingCompleted(bool success)
{
    if (m_listingCompleted) {
        YLOG_WARN(logger(), "Duplicate return");
        return;
    }
    m_listingCompleted = true;
    if (!success) {
        YLOG_ERROR(logger(), "Failed to get file listing");
        if (!m_error.isError())
            m_error = Error(Error::Incomplete, QStringLiteral("Failed to get file listing"));
        m_errors = 1;
        finishEvent();
        return;
    }
    if (m_aborting) {
        // Ends once, through finishEvent, and does nothing else meanwhile.
        YLOG_WARN(logger(), "Abort encountered in fileListingCompleted");
        if (!m_finishScheduled) {
            m_finishScheduled = true;
            yclock::singleShot(1000, this, [this] { finishEvent(); });
        }
        return;
    }
    // The folder is looked at again right before it is compared: one that
    // went away while the listing came is not taken as emptied.
    if (!rootStillSynced())
        return;
    m_inputs.remoteFolders.insert(m_context->settings()->remote);
    QElapsedTimer phase;
    phase.start();
    YLOG_DEBUG(logger(), "Loading db");
    loadDatabaseData();
    m_databaseMs = phase.elapsed();
    // The disk is walked only now: a view of the disk older than the listing
    // would miss what the user made meanwhile, and a delete on the service
    // would take it along.
    YLOG_DEBUG(logger(), "Loading fs");
    m_walkStartedMs = yclock::nowMs();
    walkDisk();
    compareAndQueue();
}

void YConfirmStateEvent::compareAndQueue()
{
    if (m_compared)
        return;
    m_compared = true;
    QElapsedTimer phase;
    phase.start();
    takeWalk();
    const qint64 fsMs = phase.restart();
    excludeSkipped();
    YLOG_INFO(logger(), "Processing");
    SyncReconcileEnvironment env(m_context);
    m_queued = reconcile(m_inputs, env);
    YLOG_DEBUG(logger(), "Database %1 ms, disk %2 ms (%3 ms to take it in), comparison %4 ms", m_databaseMs,
               m_walkMs, fsMs, phase.elapsed());
    followRenamedFolders(env.renamedFolders());
    moveFilesOutOfFolderAdds();
    // The copies of share dotfiles found in folders the user copied go, so
    // that a copy is never again taken for the share itself.
    for (const QString &dotfile : qAsConst(m_queued.copiedDotfiles)) {
        const Error trashed = trashLocalPath(m_context->settings()->local, dotfile);
        if (trashed.isError())
            YLOG_WARN(logger(), "Unable to remove copied share marker %1: %2", dotfile, trashed.message());
    }
    dropStalePartials();
    logQueues();
    m_queued.reduceLocalDeletes();
    holdMassDeletion();
    if (!m_queued.isEmpty()) {
        startProcessingEvents();
    } else {
        YLOG_INFO(logger(), "UP TO DATE as per : %1",
                  uuid_datetime(m_changeId).toString(QStringLiteral("dddd - hh:mm:ss:zzz")));
        finishEvent();
    }
}

void YConfirmStateEvent::holdMassDeletion()
{
    YSyncManager *manager = m_context->manager();
    QSet<QString> confirmed = manager ? manager->takeConfirmedDeletions() : QSet<QString>();
    // What the watcher saw the user delete while the sync ran is no folder
    // the client merely cannot see: the bound does not hold it.
    if (manager)
        confirmed += manager->takeWatchedDeletions(walkStartedMs());
    const auto db = m_context->database();
    // What an earlier round held (before a restart too): it waits for the
    // user whatever this round's count, since other rows coming or going
    // meanwhile change nothing of what the user was asked.
    QStringList recorded = db ? db->heldDeletions() : QStringList();
    std::sort(recorded.begin(), recorded.end());
    auto settle = [&](QStringList held, qint64 deletions, qint64 known) {
        std::sort(held.begin(), held.end());
        if (db && held != recorded && !db->setHeldDeletions(held))
            YLOG_WARN(logger(), "The held deletions could not be recorded: a restart asks again");
        if (manager)
            manager->deletionsHeld(held, deletions, known);
    };
    if (m_queued.localDeletes.isEmpty()) {
        settle(QStringList(), 0, 0);
        return;
    }
    // The synced entries below the root, sorted, so that what lies below a
    // deleted folder is one range.
    QStringList synced;
    synced.reserve(m_inputs.databaseFiles.size() + m_inputs.databaseFolders.size());
    for (const FileFingerprint &file : qAsConst(m_inputs.databaseFiles))
        synced << file.localPath();
    const QString root = m_context->settings()->local;
    for (const QString &folder : qAsConst(m_inputs.databaseFolders)) {
        if (folder != root)
            synced << folder;
    }
    std::sort(synced.begin(), synced.end());
    auto atOrAbove = [](const QSet<QString> &paths, const QString &path) {
        for (QString at = path; !at.isEmpty(); at = at.left(std::max(0, int(at.lastIndexOf(QLatin1Char('/')))))) {
            if (paths.contains(at))
                return true;
        }
        return false;
    };
    // A sorted list holds the path or something below it.
    auto atOrBelow = [](const QStringList &sorted, const QString &path) {
        if (std::binary_search(sorted.cbegin(), sorted.cend(), path))
            return true;
        const QString prefix = path + QLatin1Char('/');
        auto it = std::lower_bound(sorted.cbegin(), sorted.cend(), prefix);
        return it != sorted.cend() && it->startsWith(prefix);
    };
    const QSet<QString> recordedSet(recorded.cbegin(), recorded.cend());
    // Each deletion takes its own entry and every synced one below it.
    qint64 deletions = 0;
    qint64 stillHeldDeletions = 0;
    QStringList unconfirmed;
    QStringList stillHeld;
    for (const QString &path : qAsConst(m_queued.localDeletes)) {
        if (atOrAbove(confirmed, path))
            continue;
        unconfirmed << path;
        const QString prefix = path + QLatin1Char('/');
        auto it = std::lower_bound(synced.cbegin(), synced.cend(), prefix);
        qint64 below = 0;
        for (; it != synced.cend() && it->startsWith(prefix); ++it)
            ++below;
        deletions += 1 + below;
        if (atOrAbove(recordedSet, path) || atOrBelow(recorded, path)) {
            stillHeld << path;
            stillHeldDeletions += 1 + below;
        }
    }
    const qint64 known = synced.size();
    QStringList held;
    if (DeletionBound::exceeded(deletions, known)) {
        YLOG_WARN(logger(), "This check would delete %1 of %2 synced entries on the service (at most %3 without asking): "
                            "nothing is deleted until the user confirms",
                  deletions, known, DeletionBound::limitFor(known));
        held = unconfirmed;
    } else if (!stillHeld.isEmpty()) {
        YLOG_INFO(logger(), "%1 deletions on the service held earlier still wait for the user's confirmation",
                  int(stillHeld.size()));
        held = stillHeld;
        deletions = stillHeldDeletions;
    }
    for (const QString &path : qAsConst(held)) {
        YLOG_DEBUG(logger(), "Deletion held: %1", Log::escaped(path));
        m_queued.localDeletes.remove(path);
    }
    settle(held, held.isEmpty() ? 0 : deletions, known);
}

void YConfirmStateEvent::loadDatabaseData()
{
    const auto db = m_context->database();
    // The rows' local size, time and path, and their local size, remote path
    // and checksum, as FileFingerprint::fromRow and RemoteFingerprint::fromRow
    // take them; the two records of a row share its local path.
    m_inputs.databaseFiles.reserve(m_inputs.remoteListing.size());
    m_inputs.remoteDatabase.reserve(m_inputs.remoteListing.size());
    db->readFilesInStep([this](const YDao::YSyncDatabase::FileInStep &row) {
        RemoteFingerprint remote(row.localSize, row.remotePath, row.localPath, row.checksum);
        // A row in step with the listing keeps no texts of its own.
        const auto listed = m_inputs.remoteListing.constFind(remote);
        if (listed != m_inputs.remoteListing.cend())
            remote.shareTexts(*listed);
        m_inputs.databaseFiles.insert(FileFingerprint(row.localSize, row.modified, remote.localPath(), row.modifiedMs));
        m_inputs.remoteDatabase.insert(remote);
    });
    // A row whose download failed, over a file left as it was, names the
    // version last in step: compared as in step, the service's delete or move
    // takes that file along (its newer version is still the block's to
    // retry), instead of it passing for a new file of the user's.
    for (const YSyncFile &row : db->getFilesByState(YSyncFile::BlockedFileState)) {
        const QFileInfo info(row.localPath());
        if (!info.exists() || row.isModifiedOnDisk(info))
            continue;
        RemoteFingerprint remote(row.localSize(), row.remotePath(), row.localPath(), row.checksum());
        const auto listed = m_inputs.remoteListing.constFind(remote);
        if (listed != m_inputs.remoteListing.cend())
            remote.shareTexts(*listed);
        m_inputs.databaseFiles.insert(FileFingerprint(row.localSize(), row.modified(), remote.localPath(), row.modifiedMs()));
        m_inputs.remoteDatabase.insert(remote);
    }
    const auto cache = m_context->folderCache();
    const QStringList remote = cache->remotePaths();
    const QStringList local = cache->paths();
    m_inputs.databaseRemoteFolders = QSet<QString>(remote.cbegin(), remote.cend());
    m_inputs.databaseFolders = QSet<QString>(local.cbegin(), local.cend());
    m_inputs.movingRows = db->getMovingFiles();
}

// What the walk of the disk found: folders (the root's parents below it
// included), files, and the repairs it could not make.
struct YConfirmStateEvent::DiskWalk
{
    QSet<QString> folders;
    FileFingerprintSet files;
    std::vector<transforms::transform_ptr> failed;
    // What the walk could not see, and why.
    std::vector<transforms::filesystem::walker::Unseen> unseen;
    // Unfinished files of downloads (regular files, links aside).
    QStringList partials;
    qint64 elapsedMs = 0;
};

void YConfirmStateEvent::walkDisk()
{
    const QString root = m_context->settings()->local;
    YLOG_TRACE(logger(), "starting walk of root : %1", root);
    const std::shared_ptr<const YPathBlackList> blackList = m_context->blackList();
    const FileFingerprintSet &recorded = m_inputs.databaseFiles;
    m_walkResult = [&root, &blackList, &recorded]() {
        QElapsedTimer elapsed;
        elapsed.start();
        auto found = std::make_shared<DiskWalk>();
        found->folders.insert(root);
        found->files.reserve(recorded.size());
        transforms::filesystem::walker walker(root);
        walker.setProgress([](QString s, QString d, QString t) {
            YLOG_TRACE(logger(), "Transform detected: s[%1] d[%2] t[%3]", s, d, t);
        });
        found->failed = walker.walkEntries([&](const QString &path, const yfs::FileStat &stat) {
            if (stat.isFile && !stat.isLink && path.endsWith(DownloadSuffix)) {
                found->partials << path;
                return;
            }
            // The black list of the local intake: for a folder the engine's
            // own names, for a file every pattern, and nothing below an
            // engine-named folder. A folder it lets through is walked, so
            // that a folder the intake sends up is never missed here.
            if (blackList
                && (stat.isDir ? blackList->isBlacklistedFolder(root, path)
                               : blackList->isBlacklisted(path, stat) || hasEngineName(root, path)))
                return;
            if (stat.isDir) {
                // The folder and every folder above it below the root.
                for (QString folder = path; folder.size() > root.size(); folder = QFileInfo(folder).path()) {
                    if (found->folders.contains(folder))
                        break;
                    found->folders.insert(folder);
                }
            } else {
                // A file in step keeps no path of its own; one written again
                // within the second its row recorded is no longer in step.
                FileFingerprint file = FileFingerprint::fromStat(path, stat);
                const auto known = recorded.constFind(file);
                if (known != recorded.cend() && known->writtenSince(stat.modifiedMs))
                    file = file.writtenAgain();
                else if (known != recorded.cend())
                    file.shareTexts(*known);
                found->files.insert(file);
            }
        });
        found->unseen = walker.unseen();
        found->elapsedMs = elapsed.elapsed();
        return found;
    }();
}

void YConfirmStateEvent::takeWalk()
{
    const std::shared_ptr<DiskWalk> found = std::move(m_walkResult);
    if (!found)
        return;
    m_walkMs = found->elapsedMs;
    m_inputs.localFolders = std::move(found->folders);
    m_inputs.filesystemFiles = std::move(found->files);
    m_partials = std::move(found->partials);
    // What could not be seen is neither there nor gone: the comparison
    // leaves it out on every side, and the user hears of it.
    QMap<QString, QString> unseen;
    for (const auto &u : found->unseen) {
        m_inputs.unseenLocal.insert(u.path);
        // One that went during the walk is no state to tell the user of.
        if (u.error.code() != Error::DoesNotExist)
            unseen.insert(u.path, u.error.message());
    }
    if (YSyncManager *manager = m_context->manager())
        manager->reportUnseen(unseen);
    YLOG_TRACE(logger(), "tr.count %1", int(found->failed.size()));
    QPointer<YSyncManager> manager(m_context->manager());
    for (const transforms::transform_ptr &t : found->failed) {
        std::weak_ptr<transforms::transform> weak = t;
        t->onResolved([manager, weak] {
            const auto resolved = weak.lock();
            if (!resolved)
                return;
            const QString target = resolved->target();
            YLOG_TRACE(logger(), "AfterFunc called for %1", target);
            const bool folder = FileSystem::IsDir(target);
            if (manager)
                QMetaObject::invokeMethod(manager.data(), [manager, target, folder] {
                    if (manager)
                        manager->local_filesystem_event(make_event(Event::NeedsAttention, target, folder));
                }, Qt::QueuedConnection);
        });
        YLOG_WARN(logger(), "Unable to perform walk-transform : %1", t->describe());
    }
}

void YConfirmStateEvent::followRenamedFolders(const QList<QPair<QString, QString>> &renamed)
{
    // A folder moved aside for a file of its name took its files along:
    // they go up under the folder's new name.
    for (const auto &move : renamed) {
        for (QString &path : m_queued.uploads) {
            if (atOrBelow(move.first, path))
                path = move.second + path.mid(move.first.size());
        }
    }
}

void YConfirmStateEvent::moveFilesOutOfFolderAdds()
{
    // A file made on disk where the service made a folder of the same name:
    // the folder would take its place (and send it to the Trash unsent), so
    // the file moves aside to a conflict name first and goes up under it.
    const QString root = m_context->settings()->local;
    // The folders the service made, and those the downloads make on the way.
    QSet<QString> folders;
    for (const QString &remote : qAsConst(m_queued.remoteFolderAdds)) {
        QString local;
        if (!m_context->settings()->mapRemotePath(remote, &local).isError())
            folders.insert(local);
    }
    for (const SyncManagerMessage::SyncFile &file : qAsConst(m_queued.downloads))
        folders.insert(QFileInfo(file.localPath).path());
    for (const QString &local : qAsConst(folders)) {
        const QString remote = m_context->toRemotePath(local);
        for (QString path = local; path.size() > root.size(); path = QFileInfo(path).path()) {
            const QFileInfo info(path);
            if (!info.exists() || info.isDir())
                continue;
            // A file in step whose name the service now gives a folder was
            // deleted there: the folder may take its place.
            const YSyncFile row = m_context->database()->getFileByLocalPath(path);
            if (info.isSymLink() || (row.isValid() && row.state() == YSyncFile::UpdatedFileState && !row.isModifiedOnDisk(info)))
                break;
            const QString conflict = next_conflict_path(path);
            if (const auto ignore = m_context->ignoreList())
                ignore->addBusyPaths(path, conflict);
            if (!FileSystem::Rename(path, conflict)) {
                YLOG_ERROR(logger(), "Error moving file while resolving new folder + new file conflict %1", path);
                break;
            }
            YLOG_TRACE(logger(), "Moved %1 to %2 due to conflict with remote folder %3", path, conflict, remote);
            const int at = m_queued.uploads.indexOf(path);
            if (at >= 0)
                m_queued.uploads[at] = conflict;
            else
                m_queued.uploads.append(conflict);
            break;
        }
    }
}

void YConfirmStateEvent::dropStalePartials()
{
    // The unfinished file of a download that is queued again is where that
    // download goes on; every other one was left by a stopped client or a
    // download the service took back, and nothing will ever finish it.
    QSet<QString> continued;
    for (const SyncManagerMessage::SyncFile &file : qAsConst(m_queued.downloads))
        continued.insert(file.localPath + DownloadSuffix);
    for (auto it = m_queued.conflicts.cbegin(); it != m_queued.conflicts.cend(); ++it)
        continued.insert(m_context->toLocalPath(it.key()) + DownloadSuffix);
    const QString root = m_context->settings()->local;
    for (const QString &partial : qAsConst(m_partials)) {
        if (continued.contains(partial))
            continue;
        const QFileInfo info(partial);
        if (!info.isFile() || info.isSymLink())
            continue;
        // An empty one holds nothing; anything with bytes goes to the Trash
        // like every other file the engine removes.
        const bool removed = info.size() == 0 ? QFile::remove(partial) : !trashLocalPath(root, partial).isError();
        if (removed)
            YLOG_INFO(logger(), "Removed the unfinished download %1", partial);
        else
            YLOG_WARN(logger(), "Unable to remove the unfinished download %1", partial);
    }
    m_partials.clear();
}

void YConfirmStateEvent::excludeSkipped()
{
    if (m_skipped.isEmpty())
        return;
    const auto cache = m_context->folderCache();
    // Local forms of the skipped folders the cache knows.
    QStringList localFolders;
    for (const QString &remote : qAsConst(m_skipped)) {
        const FolderEntry folder = cache->getFolder(m_context->toLocalPath(remote));
        if (folder.isValid() && folder.remotePath() == remote)
            localFolders << folder.localPath();
    }
    auto skippedRemote = [this](const QString &remote) {
        for (const QString &s : qAsConst(m_skipped)) {
            if (atOrBelow(s, remote))
                return true;
        }
        return false;
    };
    auto skippedLocal = [&localFolders](const QString &local) {
        for (const QString &s : qAsConst(localFolders)) {
            if (atOrBelow(s, local))
                return true;
        }
        return false;
    };
    QSet<QString> localFiles;
    for (auto it = m_inputs.remoteDatabase.begin(); it != m_inputs.remoteDatabase.end();) {
        if (skippedRemote(it->remotePath()) || skippedLocal(it->localPath())) {
            localFiles.insert(it->localPath());
            it = m_inputs.remoteDatabase.erase(it);
        } else {
            ++it;
        }
    }
    for (auto *set : {&m_inputs.databaseFiles, &m_inputs.filesystemFiles}) {
        for (auto it = set->begin(); it != set->end();) {
            if (localFiles.contains(it->localPath()) || skippedLocal(it->localPath()))
                it = set->erase(it);
            else
                ++it;
        }
    }
    for (auto *set : {&m_inputs.databaseFolders, &m_inputs.localFolders}) {
        for (auto it = set->begin(); it != set->end();) {
            if (skippedLocal(*it))
                it = set->erase(it);
            else
                ++it;
        }
    }
    for (auto it = m_inputs.databaseRemoteFolders.begin(); it != m_inputs.databaseRemoteFolders.end();) {
        if (skippedRemote(*it))
            it = m_inputs.databaseRemoteFolders.erase(it);
        else
            ++it;
    }
    YLOG_WARN(logger(), "%1 listed entries take no part; their files stay as they are", m_skipped.size());
}

// ---------------------------------------------------------------------------
// Running the internal events.

void YConfirmStateEvent::logQueues()
{
    const ReconcileQueues &q = m_queued;
    for (const LocalMove &m : q.localMoves)
        YLOG_TRACE(logger(), "LMOVE %1 >> %2", m.from, m.to);
    for (auto it = q.remoteDeletes.cbegin(); it != q.remoteDeletes.cend(); ++it)
        YLOG_TRACE(logger(), "RDEL %1", it.key());
    if (!q.localMoves.isEmpty()) {
        YLOG_TRACE(logger(), " --- %1 paths queued for move ", q.localMoves.size());
        for (const LocalMove &m : q.localMoves)
            YLOG_TRACE(logger(), " ------ %1 >> %2", m.from, m.to);
    }
    if (!q.uploads.isEmpty())
        YLOG_TRACE(logger(), " --- %1 files queued for upload ", q.uploads.size());
    if (!q.conflicts.isEmpty()) {
        YLOG_TRACE(logger(), " --- %1 conflicted files need resolution", q.conflicts.size());
        for (auto it = q.conflicts.cbegin(); it != q.conflicts.cend(); ++it)
            YLOG_TRACE(logger(), " ------ %1", it.key());
    }
    if (!q.downloads.isEmpty())
        YLOG_TRACE(logger(), " --- %1 files queued for download ", q.downloads.size());
    auto paths = [](const QString &what, const QStringList &list) {
        if (list.isEmpty())
            return;
        YLOG_TRACE(logger(), what, list.size());
        for (const QString &p : list)
            YLOG_TRACE(logger(), " ------ %1", p);
    };
    paths(QStringLiteral(" --- %1 paths queued for remote delete %1"), q.remoteDeletes.keys());
    paths(QStringLiteral(" --- %1 paths queued for remote add %1"), q.remoteFolderAdds.values());
    paths(QStringLiteral(" --- %1 paths queued for local add %1"), q.localFolderAdds.values());
    paths(QStringLiteral(" --- %1 paths queued for local delete %1"), q.localDeletes.values());
}

QList<YAbstractEvent *> YConfirmStateEvent::makeEvents()
{
    QList<YAbstractEvent *> events;
    const ReconcileQueues &q = m_queued;
    for (const LocalMove &m : q.localMoves)
        events << new YLocalMoveEvent(m.from, m.to, m.folder);
    for (const RemoteMove &m : q.remoteMoves)
        events << new YRemoteMoveEvent(m.from, m.to);
    for (const QString &remote : q.remoteFolderAdds)
        events << new YRemoteFolderAdded(remote, m_changeId);
    for (auto it = q.remoteDeletes.cbegin(); it != q.remoteDeletes.cend(); ++it) {
        auto *event = new YDeletePathEvent(it.key(), YUuid());
        m_remoteDeletes.insert(it.key(), event);
        events << event;
    }
    for (const QString &local : q.localDeletes)
        events << new YLocalDeleteEvent(local);
    if (!q.uploads.isEmpty()) {
        m_upload = new YUploadEvent(q.uploads.first(), false);
        m_upload->addPaths(q.uploads.mid(1));
        YLOG_TRACE(logger(), "Created uploadevent %1", m_upload->description());
        events << m_upload;
    }
    for (auto it = q.conflicts.cbegin(); it != q.conflicts.cend(); ++it) {
        auto *conflict = new YConflictedFileEvent(it.key());
        if (it->hasServerFile)
            conflict->setServerInfo(it->serverFile);
        events << conflict;
    }
    if (!q.downloads.isEmpty()) {
        m_download = new YDownloadEvent();
        m_download->setUuid(m_changeId);
        for (const SyncManagerMessage::SyncFile &file : q.downloads)
            m_download->insertFile(file);
        events << m_download;
    }
    for (const QString &local : q.localFolderAdds)
        events << new YLocalFolderAdded(local);
    return events;
}

void YConfirmStateEvent::startProcessingEvents()
{
    runEvents(makeEvents());
}

void YConfirmStateEvent::runEvents(const QList<YAbstractEvent *> &events)
{
    m_runQueue = events;
    if (m_runQueue.isEmpty()) {
        finishEvent();
        return;
    }
    m_total = m_runQueue.size();
    YLOG_INFO(logger(), "Starting to process %1 events", m_total);
    QMetaObject::invokeMethod(this, "processEvent", Qt::QueuedConnection);
}

void YConfirmStateEvent::processEvent()
{
    if (m_finished)
        return;
    if (m_aborting) {
        YLOG_TRACE(logger(), "abortin");
        finishEvent();
        return;
    }
    while (!m_runQueue.isEmpty()) {
        YAbstractEvent *event = m_runQueue.takeFirst();
        if (!event->verify()) {
            --m_total;
            forget(event);
            event->releaseWorkingPaths();
            event->deleteLater();
            continue;
        }
        m_current = event;
        YLOG_DEBUG(logger(), "Starting %1 / %2 - %3", m_done + 1, m_total, event->description());
        connect(event, &YAbstractEvent::eventCompleted, this, &YConfirmStateEvent::internalEventCompleted);
        event->start();
        return;
    }
    if (!m_current)
        finishEvent();
}

void YConfirmStateEvent::internalEventCompleted()
{
    auto *sender = qobject_cast<YAbstractEvent *>(QObject::sender());
    if (!sender)
        return;
    disconnect(sender, &YAbstractEvent::eventCompleted, this, &YConfirmStateEvent::internalEventCompleted);
    // A report from any event but the running one (a second report, or one
    // that arrives late) changes nothing: never an event we no longer own,
    // and never the end of an abort that still waits for the running one.
    if (sender != m_current) {
        const QByteArray context = m_current
                                       ? QJsonDocument(QJsonObject{{QStringLiteral("message"), sender->description()},
                                                                   {QStringLiteral("additional"), m_current->description()}})
                                             .toJson(QJsonDocument::Compact)
                                       : QJsonDocument(QJsonObject{{QStringLiteral("message"), sender->description()}})
                                             .toJson(QJsonDocument::Compact);
        Errorhub::errorhub_log(m_current ? QStringLiteral("sync.unhandled.return.withcurrent")
                                         : QStringLiteral("sync.unhandled.return"),
                               context);
        return;
    }
    if (m_aborting) {
        if (!m_runQueue.isEmpty()) {
            YLOG_TRACE(logger(), "(ABORT) Internal event completed. Clearing %1 queued", m_runQueue.size());
            discardRunQueue();
        }
        YLOG_TRACE(logger(), "(ABORT) ok");
        m_current = nullptr;
        forget(sender);
        sender->releaseWorkingPaths();
        appendResults(sender->results());
        sender->deleteLater();
        finishEvent();
        return;
    }
    if (sender->isAborted())
        m_internalEventAborted = true;
    m_current = nullptr;

    if (sender == m_upload && !sender->succeeded() && !m_internalEventAborted) {
        // The upload event has blocked each failed file itself; the block
        // index retries them. Not an error of the reconciliation.
        ++m_done;
        appendResults(sender->results());
        int failed = 0;
        for (const SyncManagerMessage::SyncFile &file : m_upload->failedFiles()) {
            BlockIndex::addBlock(Block(Block::BlockedUploadFile, file.localPath));
            ++failed;
        }
        YLOG_WARN(logger(), "Upload failed %1 / %2 files. Retrying them shortly", failed, m_upload->fileCount());
        processEvent();
        return;
    }

    if (sender->succeeded())
        ++m_done;
    else
        ++m_errors;
    appendResults(sender->results());
    if (sender == m_download)
        m_download = nullptr;
    if (sender == m_upload)
        m_upload = nullptr;
    if (sender->type() == DeletePathEventType)
        m_remoteDeletes.remove(static_cast<YDeletePathEvent *>(sender)->path());
    sender->deleteLater();

    if (m_done + m_errors == m_total) {
        YLOG_INFO(logger(), "Completed confirm event %1 / %2 >> %3", m_done, m_total, m_changeId.toString());
        finishEvent();
        return;
    }
    if (m_errors != 0)
        YLOG_DEBUG(logger(), "Completed %1 / %2 ( %3 errors )", m_done, m_total, m_errors);
    else
        YLOG_DEBUG(logger(), "Completed %1 / %2", m_done, m_total);
    processEvent();
}

void YConfirmStateEvent::finishEvent()
{
    // A reconciliation ends once.
    if (m_finished)
        return;
    m_finished = true;
    // Rows left Uploading by an upload that never ended go; not while an
    // upload event waits in the queue, whose files hold such rows already.
    const YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    const bool uploadWaits = manager && manager->queue() && manager->queue()->hasQueuedUpload();
    if (succeeded() && m_context && m_context->database() && !uploadWaits) {
        if (!m_context->database()->clearUploading())
            YLOG_WARN(logger(), "unable to clear file state for dangling files");
    }
    completeLater();
}

bool YConfirmStateEvent::abortEvent()
{
    m_aborting = true;
    m_aborted = true;
    if (m_cancellable && !m_finished)
        m_cancellable->cancel();
    discardRunQueue();
    if (m_current) {
        YLOG_TRACE(logger(), "(ABORT) %1", m_current->description());
        if (!m_current->abortEvent()) {
            // It still reports its end, which ends the reconciliation.
            return false;
        }
        // It has stopped and may go at once: so may the reconciliation.
        YAbstractEvent *current = m_current;
        m_current = nullptr;
        forget(current);
        disconnect(current, &YAbstractEvent::eventCompleted, this, &YConfirmStateEvent::internalEventCompleted);
        current->releaseWorkingPaths();
        current->deleteLater();
        m_finished = true;
        return true;
    }
    YLOG_TRACE(logger(), "TODO: Should abort queries?");
    // Nothing runs: the requests are cancelled and call back no more.
    m_finished = true;
    return true;
}

void YConfirmStateEvent::forget(YAbstractEvent *event)
{
    if (event == m_upload)
        m_upload = nullptr;
    if (event == m_download)
        m_download = nullptr;
    for (auto it = m_remoteDeletes.begin(); it != m_remoteDeletes.end(); ++it) {
        if (it.value() == event) {
            m_remoteDeletes.erase(it);
            break;
        }
    }
}

void YConfirmStateEvent::discardRunQueue()
{
    const auto left = m_runQueue;
    m_runQueue.clear();
    for (YAbstractEvent *event : left) {
        forget(event);
        event->releaseWorkingPaths();
        delete event;
    }
}

QString YConfirmStateEvent::description() const
{
    if (m_current)
        return QStringLiteral("Conf @ %1").arg(m_current->description());
    const auto settings = m_context ? m_context->settings() : nullptr;
    return QStringLiteral("CONF %1 >> %2").arg(settings ? settings->local : QString(), settings ? settings->remote : QString());
}

bool YConfirmStateEvent::hasPendingDeleteUnder(const QString &remotePath) const
{
    for (auto it = m_remoteDeletes.cbegin(); it != m_remoteDeletes.cend(); ++it) {
        if (isUnderPath(it.key(), remotePath) && remotePath != it.key())
            return true;
    }
    return false;
}

bool YConfirmStateEvent::uploadContainsPath(const QString &localPath) const
{
    return m_upload && m_upload->containsFile(localPath);
}

bool YConfirmStateEvent::currentEventContainsPath(const QString &path) const
{
    return m_current && m_current->containsPath(path);
}

// ---------------------------------------------------------------------------
// The local reconciliation.

YConfirmLocalStateEvent::YConfirmLocalStateEvent(YUuid changeId)
    : YAbstractEvent(QStringLiteral("YConfirmLocalStateEvent")), m_changeId(changeId)
{
    remember(ConfirmLocalStateEventType, changeId);
}

bool YConfirmLocalStateEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    QMetaObject::invokeMethod(this, "startComparing", Qt::QueuedConnection);
    return true;
}

bool YConfirmLocalStateEvent::abortEvent()
{
    qDebug() << "bool __thiscall YSync::YConfirmLocalStateEvent::abortEvent(void)" << description();
    m_aborted = true;
    return true;
}

QString YConfirmLocalStateEvent::description() const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    return QStringLiteral("LCE %2 - %1").arg(settings ? settings->local : QString(), m_changeId.toString());
}

void YConfirmLocalStateEvent::loadDatabaseData()
{
    for (const YSyncFile &row : m_context->database()->getFilesByState())
        m_databaseFiles.insert(FileFingerprint::fromRow(row));
    const QStringList paths = m_context->folderCache()->paths();
    m_databaseFolders = QSet<QString>(paths.cbegin(), paths.cend());
}

void YConfirmLocalStateEvent::loadFilesystemData()
{
    const QString root = m_context->settings()->local;
    m_filesystemFolders.insert(root);
    walk(root);
}

void YConfirmLocalStateEvent::walk(const QString &folder)
{
    const QString root = m_context->settings()->local;
    for (QString f = folder; f.size() > root.size(); f = QFileInfo(f).path())
        m_filesystemFolders.insert(f);
    const auto blackList = m_context->blackList();
    const QFileInfoList entries = QDir(folder).entryInfoList(ListingFilter, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (entry.isDir()) {
            if (!blackList || !blackList->isBlacklistedFolder(root, path))
                walk(path);
        } else if (!blackList || !(blackList->isBlacklisted(path) || hasEngineName(root, path))) {
            FileFingerprint file = FileFingerprint::fromFileInfo(entry);
            const auto known = m_databaseFiles.constFind(file);
            if (known != m_databaseFiles.cend() && known->writtenSince(entry.lastModified().toMSecsSinceEpoch()))
                file = file.writtenAgain();
            m_filesystemFiles.insert(file);
        }
    }
}

void YConfirmLocalStateEvent::startComparing()
{
    QElapsedTimer elapsed;
    elapsed.start();
    if (!m_context || !m_context->database() || !m_context->folderCache()) {
        m_succeeded = false;
        emit eventCompleted();
        return;
    }
    loadDatabaseData();
    loadFilesystemData();
    m_succeeded = true;
    if (m_filesystemFolders != m_databaseFolders) {
        YLOG_ERROR(localLogger(), "Folder diff.... Fs:%1 Db:%2", m_filesystemFolders.size(), m_databaseFolders.size());
        m_succeeded = false;
    } else {
        YLOG_TRACE(localLogger(), "No folder diff %1 folders", m_databaseFolders.size());
    }
    if (m_filesystemFiles != m_databaseFiles) {
        YLOG_ERROR(localLogger(), "File diff.... Fs:%1 Db:%2", m_filesystemFiles.size(), m_databaseFiles.size());
        m_succeeded = false;
    } else {
        YLOG_TRACE(localLogger(), "No file diff %1 files", m_databaseFiles.size());
    }
    YLOG_TRACE(localLogger(), "Completed local confirm in %1 ms", elapsed.elapsed());
    completeLater();
}

} // namespace YSync
