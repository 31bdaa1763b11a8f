#include "yuploadevent.h"

#include "blockindex.h"
#include "blockretries.h"
#include "errorhub.h"
#include "filesystem.h"
#include "pathpresence.h"
#include "logging.h"
#include "ignorelist.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "foldercache.h"
#include "ysyncmanager.h"
#include "ysynceventqueue.h"
#include "yremotemoveevent.h"
#include "yupl.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YULE");
    return l;
}

// Both touched by upload events on the sync engine's thread only.
int g_instances = 0;
int g_uploadId = 2147483647;

qint64 secondsOf(const QDateTime &time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : 0;
}

QString collapse(QString path)
{
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    return path;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

int blockTypeFor(const Error &err)
{
    if (err.code() == Error::UploadRootDissappearedDuringUploadError)
        return Block::BlockMissingURoot;
    if (err.code() == Error::CapacityError)
        return Block::BlockedUploadCapacity;
    if (err.isWriteLock())
        return Block::BlockWriteLock;
    return Block::BlockedUploadFile;
}

// A download of the service's version of the path failed and waits for its retry.
bool waitsForDownload(const QString &remotePath)
{
    const int type = BlockIndex::blockTypeAt(remotePath);
    return type == Block::BlockedDownload || type == Block::BlockNoSpaceOnDevice;
}

} // namespace

// ---------------------------------------------------------------- UploadFileInfo

UploadFileInfo::UploadFileInfo(const QFileInfo &file) : info(file)
{
    info.setCaching(true);
    size = FileSystem::FileSize(info);
    modifiedMs = FileSystem::ModifiedMs(info);
    modified = modifiedMs / 1000;
    const yfs::FileStat st = FileSystem::Backend()->stat(info.absoluteFilePath());
    if (st.exists) {
        device = st.device;
        inode = st.inode;
    }
}

bool UploadFileInfo::wasReplaced() const
{
    if (inode == 0)
        return false;
    const yfs::FileStat st = FileSystem::Backend()->stat(info.absoluteFilePath());
    return !st.exists || st.inode != inode || st.device != device;
}

bool UploadFileInfo::hasChanged() const
{
    const QFileInfo now(info.absoluteFilePath());
    if (FileSystem::FileSize(now) != size)
        return true;
    const qint64 nowMs = FileSystem::ModifiedMs(now);
    return nowMs / 1000 != modified || nowMs != modifiedMs;
}

QString UploadFileInfo::sizeChangeText() const
{
    return QStringLiteral("Size old:%1 new:%2 ").arg(size).arg(FileSystem::FileSize(QFileInfo(info.absoluteFilePath())));
}

// ---------------------------------------------------------------- YUploadEvent

YUploadEvent::YUploadEvent(const QString &path, bool force)
    : YAbstractEvent(QStringLiteral("YUploadEvent")), m_stub(yupl::make_stub()), m_instance(g_instances++), m_force(force)
{
    YLOG_TRACE(logger(), "[%1]Created.. %2", m_instance, Log::escaped(path));
    addToQueued(path);
}

YUploadEvent::YUploadEvent(bool blockedRetry)
    : YAbstractEvent(QStringLiteral("YUploadEvent")), m_stub(yupl::make_stub()), m_instance(g_instances++),
      m_blockedRetry(blockedRetry)
{
    YLOG_TRACE(logger(), "[%1]Created.", m_instance);
}

YUploadEvent::~YUploadEvent()
{
    QObject::disconnect(m_stubConnection);
}

int YUploadEvent::nextUploadId()
{
    return g_uploadId - 1;
}

QString YUploadEvent::normalised(const QString &given) const
{
    const QString path = withoutTrailingSlash(given);
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings)
        return path;
    const QString root = withoutTrailingSlash(settings->local);
    if (path == root || path.startsWith(root + QLatin1Char('/')))
        return path;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (!canonicalRoot.isEmpty() && canonicalRoot != root && path.startsWith(canonicalRoot + QLatin1Char('/')))
        return root + path.mid(canonicalRoot.size());
    return path;
}

bool YUploadEvent::addPath(const QString &path)
{
    if (!takesFiles())
        return false;
    return isStarted() ? addToRunning(path) : addToQueued(path);
}

int YUploadEvent::addPaths(const QStringList &paths)
{
    QList<YSyncFile> rows;
    m_pendingRows = &rows;
    int taken = 0;
    for (const QString &path : paths)
        taken += addPath(path) ? 1 : 0;
    m_pendingRows = nullptr;
    insertRows(rows);
    return taken;
}

void YUploadEvent::insertRows(QList<YSyncFile> &rows)
{
    const auto db = m_context ? m_context->database() : nullptr;
    if (!db || rows.isEmpty())
        return;
    const bool together = rows.size() > 1 && db->transaction();
    for (YSyncFile &row : rows) {
        if (!db->insertFile(row))
            YLOG_WARN(logger(), "Unable to insert file for upload : [%1] = [%2]", Log::escaped(row.remotePath()),
                      Log::escaped(row.localPath()));
    }
    if (together && !db->endTransaction(true)) {
        // The files still go up; their rows are made when their uploads end.
        YLOG_WARN(logger(), "Unable to store the rows of %1 files for upload", rows.size());
        db->endTransaction(false);
    }
}

bool YUploadEvent::addToQueued(const QString &given)
{
    const QString path = normalised(given);
    if (m_files.contains(path) || !prepareFile(path))
        return false;
    YLOG_TRACE(logger(), "[%1]Add to queued %2 queue:%3", m_instance, Log::escaped(path), m_files.size());
    return true;
}

bool YUploadEvent::addToRunning(const QString &given)
{
    const QString path = normalised(given);
    if (m_files.contains(path) || !prepareFile(path))
        return false;
    YLOG_TRACE(logger(), "[%1]Add to running %2", m_instance, Log::escaped(path));
    while (!m_queued.isEmpty())
        startUpload(m_queued.takeFirst());
    return true;
}

bool YUploadEvent::prepareFile(const QString &path)
{
    if (FileSystem::IsDir(path))
        return false;
    const QFileInfo file(path);
    if (file.isSymLink()) {
        YLOG_WARN(logger(), "skipping upload of symlink: %1 => %2 ", Log::escaped(path), Log::escaped(file.symLinkTarget()));
        return false;
    }
    const UploadFileInfo record(file);
    if (!queueIfChanged(path, record))
        return false;
    m_files.insert(path, record);
    m_aliases.insert(path.toLower(), path);
    ++m_fileCount;
    m_totalBytes += record.size;
    if (const auto cache = m_context ? m_context->folderCache() : nullptr) {
        if (!cache->contains(file.absolutePath()))
            cache->ensureParentFolder(file.absoluteFilePath());
    }
    addWorkingPath(path);
    return true;
}

SyncManagerMessage::SyncFile YUploadEvent::describe(const UploadFileInfo &record, bool known) const
{
    SyncManagerMessage::SyncFile f;
    f.localPath = record.info.absoluteFilePath();
    f.size = record.size;
    const QDateTime born = record.info.birthTime();
    f.created = born.isValid() ? born.toSecsSinceEpoch() : secondsOf(record.info.metadataChangeTime());
    f.modified = record.modified;
    f.id = --g_uploadId;
    f.knownToDatabase = known;
    return f;
}

QString YUploadEvent::remotePathOf(const QString &localPath) const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings)
        return QString();
    return collapse(settings->remote + QLatin1Char('/') + localPath.mid(withoutTrailingSlash(settings->local).size()));
}

bool YUploadEvent::queueIfChanged(const QString &path, const UploadFileInfo &record)
{
    const auto db = m_context ? m_context->database() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    if (!db)
        return false;
    const QString local = record.info.absoluteFilePath();
    if (cache && cache->contains(local)) {
        YLOG_TRACE(logger(), "Removing folder replaced by file %1", Log::escaped(local));
        cache->removeFolder(local);
    }
    YSyncFile row = db->getFileByLocalPath(local);
    if (row.isValid()) {
        if (!m_force && row.state() != YSyncFile::DiscoveredFileState && row.state() != YSyncFile::UploadingFileState
            && !row.isModifiedOnDisk(record.info)) {
            if (m_blockedRetry)
                blockretry::finishAttempt(path, true);
            return false;
        }
        YLOG_TRACE(logger(), "Modified file. had: %1 read: %2 for : %3", row.modified(), record.modified, Log::escaped(local));
        m_queued.append(describe(record, true));
        return true;
    }
    row = YSyncFile::fromFileInfo(record.info);
    row.setRemotePath(remotePathOf(local));
    row.setState(YSyncFile::UploadingFileState);
    row.setFolderId(cache ? cache->parentId(local) : 0);
    if (m_pendingRows) {
        m_pendingRows->append(row);
    } else {
        QList<YSyncFile> one{row};
        insertRows(one);
    }
    m_queued.append(describe(record, false));
    return true;
}

bool YUploadEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    if (m_stub)
        m_stubConnection = connect(m_stub.get(), &yupl::uploadstub::finished, this, &YUploadEvent::finished);
    if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
        connect(manager, &YSyncManager::mountpoint_unavailiable, this, &YUploadEvent::mountpoint_unavailiable);
    if (m_fileCount > 0)
        YLOG_TRACE(logger(), "Starting %1", description());
    if (!m_files.isEmpty()) {
        while (!m_queued.isEmpty())
            startUpload(m_queued.takeFirst());
        finishedUploading();
    } else {
        QMetaObject::invokeMethod(this, "finishedUploading", Qt::QueuedConnection);
    }
    return true;
}

bool YUploadEvent::startUpload(const SyncManagerMessage::SyncFile &file)
{
    if (m_running.contains(file.localPath)) {
        YLOG_TRACE(logger(), "Unable to start upload: %1 error: already uploading", Log::escaped(file.localPath));
        return false;
    }
    // A file cancelled before the start is no longer part of the event.
    QString key = file.localPath;
    if (!m_files.contains(key)) {
        key.clear();
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
            if (it.value().info.absoluteFilePath() == file.localPath) {
                key = it.key();
                break;
            }
        }
        if (key.isEmpty())
            return false;
    }
    const UploadFileInfo &info = m_files[key];
    // The service holds a version of this path that could not come down yet:
    // sending ours would overwrite it unseen. The download's retry settles
    // the two as a conflict: the service's version is kept under the
    // conflict name, and ours goes up at the name then.
    if (waitsForDownload(remotePathOf(info.info.absoluteFilePath()))) {
        YLOG_INFO(logger(), "Upload of %1 waits for the blocked download of the service's version", Log::escaped(key));
        if (m_blockedRetry)
            blockretry::finishAttempt(key, false);
        cancelPath(key);
        return false;
    }
    if (deferToRemoteMove(key, info.info.absoluteFilePath()))
        return false;
    // Queued before a rename took the file away, and another one put in its
    // place: sent now, the other file would go up as this one's new content.
    if (FileSystem::Exists(key) && info.wasReplaced() && leaveReplaced(key))
        return false;
    m_running.insert(info.info.absoluteFilePath(), file);
    if (!FileSystem::Exists(key))
        YLOG_TRACE(logger(), "No such path for upload : %1", Log::escaped(key));
    const auto settings = m_context->settings();
    if (const auto ignore = m_context->ignoreList())
        ignore->addBusyPath(remotePathOf(info.info.absoluteFilePath()), BusyUpload);
    if (!m_stub) {
        // No upload engine: the file fails like a transfer that could not start.
        account(key, Error(Error::NotSetup, QStringLiteral("The upload engine does not run")));
        applyFailure(key, nullptr, Error(Error::NotSetup, QString()));
        return false;
    }
    auto root = yupl::make_root(settings->local, QStringLiteral("Sync"));
    auto data = std::make_shared<yupl::uploaddata>(root, info.info);
    data->set_tag(-1);
    // The service refuses the file when another device replaced the version
    // it replaces meanwhile, instead of losing that device's change unseen.
    data->set_replaces(replacedChecksum(key, info.info.absoluteFilePath()));
    YLOG_TRACE(logger(), "Uploading %1", Log::escaped(data->remotepath));
    const int id = m_stub->start(data);
    m_started.push_back(id);
    m_requestKeys.insert(id, key);
    return true;
}

bool YUploadEvent::deferToRemoteMove(const QString &key, const QString &localPath)
{
    // Another device moved a folder above the file on the service, and that
    // move waits behind this upload here: sent now, the file would make the
    // old folder again on the service. It goes up once the move has run.
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    const auto queue = manager ? manager->queue() : nullptr;
    YRemoteMoveEvent *move = queue ? queue->waitingRemoteMoveAbove(remotePathOf(localPath)) : nullptr;
    if (!move)
        return false;
    YLOG_INFO(logger(), "[%1]Upload of %2 waits for the service's move of its folder: %3", m_instance, Log::escaped(key),
              move->description());
    if (m_blockedRetry)
        blockretry::finishAttempt(key, false);
    move->deferUpload(localPath);
    cancelPath(key);
    return true;
}

void YUploadEvent::setReplaced(const QString &path, const QString &md5)
{
    m_replaced.insert(normalised(path), md5);
}

QString YUploadEvent::replacedChecksum(const QString &key, const QString &localPath) const
{
    const auto given = m_replaced.constFind(key);
    if (given != m_replaced.cend())
        return given.value();
    const auto db = m_context ? m_context->database() : nullptr;
    const YSyncFile row = db ? db->getFileByLocalPath(localPath) : YSyncFile();
    // Only a row in step (or one whose file goes up again under its own name)
    // names content this client had; the others name the service's version of
    // a download that has not arrived, which it never saw.
    if (row.isValid() && (row.state() == YSyncFile::UpdatedFileState || row.state() == YSyncFile::UploadingFileState))
        return row.checksum();
    return QString();
}

void YUploadEvent::conflictOnService(const QString &key)
{
    YLOG_INFO(logger(), "[%1]Not replacing the service's version of %2: another device changed it meanwhile", m_instance,
              Log::escaped(key));
    m_conflict = true;
    // Retrying would be refused again: the reconciliation that follows finds
    // the file changed on both sides and keeps both versions.
    if (m_blockedRetry)
        blockretry::finishAttempt(key, true);
    if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
        manager->confirmAfterCurrent();
}

bool YUploadEvent::underRoot(const QString &path) const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings || path.isEmpty())
        return false;
    const QString root = withoutTrailingSlash(settings->local);
    if (path.startsWith(root + QLatin1Char('/')))
        return true;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    return !canonicalRoot.isEmpty() && canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

QString YUploadEvent::keyOf(int requestId, const QString &path) const
{
    const auto it = m_requestKeys.constFind(requestId);
    if (it != m_requestKeys.cend())
        return it.value();
    if (m_files.contains(path))
        return path;
    return m_aliases.value(path.toLower());
}

void YUploadEvent::account(const QString &key, const Error &err)
{
    const auto it = m_files.constFind(key);
    if (it == m_files.cend())
        return;
    if (err.isError()) {
        ++m_failedCount;
        m_failedBytes += it.value().size;
    } else {
        ++m_completedCount;
        m_completedBytes += it.value().size;
    }
    m_running.remove(it.value().info.absoluteFilePath());
    removeWorkingPath(key);
}

void YUploadEvent::finished(std::shared_ptr<yupl::uploadrequest> req, Error err)
{
    const QString path = req && req->data ? req->data->localpath : QString();
    const int id = req ? req->id : 0;
    YLOG_TRACE(logger(), "Finished %1", Log::escaped(path));
    // Every request of our own is accounted, however its path is spelled;
    // anything else must lie in the sync folder.
    const bool own = m_requestKeys.contains(id);
    if (!own && !underRoot(path))
        return;
    const QString key = keyOf(id, path);
    m_requestKeys.remove(id);
    if (const auto ignore = m_context ? m_context->ignoreList() : nullptr; ignore && m_files.contains(key)) {
        const QString remote = remotePathOf(m_files.value(key).info.absoluteFilePath());
        if (!err.isError() && req && req->already_held) {
            // The service held this content there already: no change comes
            // back, and the mark must not swallow the next real one (only
            // the echo of an earlier upload of ours may still come).
            YLOG_TRACE(logger(), "Unchanged on the service, no echo to wait for %1", Log::escaped(remote));
            ignore->withdrawPath(remote, BusyUpload);
        } else {
            // The echo of a sent file names its content; another device's upload
            // of the path meanwhile names other content and is not taken for it.
            const QString sent = !err.isError() && req && req->data ? req->data->checksum : QString();
            ignore->finishPath(remote, BusyUpload, sent);
        }
    }
    if (err.isError())
        Errorhub::instance()->report(err, QStringLiteral("sync-upload"));

    if (m_cancelled.contains(id) || m_aborting) {
        account(key, err);
        finishedUploading();
        return;
    }
    if (err.code() == Error::AuthenticationError) {
        account(key, err);
        YLOG_TRACE(logger(), "Authentication error encounted. Aborting");
        m_authenticationFailed = true;
        finishedUploading();
        return;
    }
    // The engine found the file changed between its checksum and the
    // transfer (it is still being written): it goes up again as it is now,
    // like a file edited while it was sent, instead of waiting for a retry
    // of its block with a row that names no content.
    if (err.code() == Error::DataChanged && m_files.contains(key) && FileSystem::Exists(key)
        && m_files.value(key).wasReplaced()) {
        m_running.remove(m_files.value(key).info.absoluteFilePath());
        leaveReplaced(key);
        finishedUploading();
        return;
    }
    if (err.code() == Error::DataChanged && m_files.contains(key) && FileSystem::Exists(key)
        && m_resends.value(key) < MaxResends && resend(key)) {
        YLOG_TRACE(logger(), "Changed before it was sent %1", Log::escaped(key));
        finishedUploading();
        return;
    }
    if (err.code() == Error::ConflictError && m_files.contains(key)) {
        account(key, err);
        conflictOnService(key);
        finishedUploading();
        return;
    }
    if (err.isError()) {
        account(key, err);
        applyFailure(key, req, err);
        YLOG_TRACE(logger(), "%1  Completed: %2 error: %3 path: %4", description(),
                   m_completedCount + m_failedCount == m_fileCount ? QStringLiteral("YES") : QStringLiteral("NO"),
                   err.message(), Log::escaped(path));
        finishedUploading();
        return;
    }

    // The service holds what the engine read. When the file changed after
    // that, the row must not claim the new state: the file goes up again.
    const auto it = m_files.constFind(key);
    if (it != m_files.cend() && req && req->data) {
        const QFileInfo now(it.value().info.absoluteFilePath());
        const qint64 modifiedMs = FileSystem::ModifiedMs(now);
        const bool exists = now.exists();
        const bool changed = exists
                             && (FileSystem::FileSize(now) != req->data->size || modifiedMs / 1000 != req->data->modified
                                 || (req->data->modified == it.value().modified && modifiedMs != it.value().modifiedMs));
        if (changed && it.value().wasReplaced()) {
            // What went up was the file the event read, which a rename took
            // away since: its row holds what the service has now, and the
            // moves carry it; the file at the path now is looked at afresh.
            YLOG_INFO(logger(), "[%1]%2 was replaced after it was sent", m_instance, Log::escaped(key));
            const QString k = key;
            account(k, err);
            applySuccess(k, req, true);
            if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
                manager->setExtraLocalConfirm(true);
            finishedUploading();
            return;
        }
        if (changed) {
            YLOG_TRACE(logger(), "Fileinfo changed %1", it.value().sizeChangeText());
            // What went up is the service's version now: the next send replaces it.
            m_replaced.insert(key, req->data->checksum);
            if (m_resends.value(key) < MaxResends && !m_aborting && resend(key)) {
                finishedUploading();
                return;
            }
            account(key, err);
            BlockIndex::addBlock(Block(Block::BlockedUploadFile, key));
            finishedUploading();
            return;
        }
    }
    account(key, err);
    applySuccess(key, req);
    finishedUploading();
}

bool YUploadEvent::leaveReplaced(const QString &key)
{
    YLOG_INFO(logger(), "[%1]Not sending %2: another file stands at its path now", m_instance, Log::escaped(key));
    if (m_blockedRetry)
        blockretry::finishAttempt(key, true);
    if (!cancelPath(key))
        return false;
    if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
        manager->setExtraLocalConfirm(true);
    return true;
}

bool YUploadEvent::resend(const QString &key)
{
    m_resends[key] += 1;
    const UploadFileInfo info = m_files.take(key);
    m_aliases.remove(key.toLower());
    --m_fileCount;
    m_totalBytes -= info.size;
    m_running.remove(info.info.absoluteFilePath());
    removeWorkingPath(key);
    YLOG_TRACE(logger(), "[%1]Sending again %2", m_instance, Log::escaped(key));
    return addToRunning(key);
}

void YUploadEvent::applyFailure(const QString &key, const std::shared_ptr<yupl::uploadrequest> &req, const Error &err)
{
    const int type = blockTypeFor(err);
    const qint64 size = req && req->data ? req->data->size : m_files.value(key).size;
    // Only a file surely gone lets go of its row; one that cannot be looked
    // at is blocked like any failure and tried again.
    if (err.code() != Error::UploadRootDissappearedDuringUploadError && FileSystem::IsAbsent(key)) {
        const auto db = m_context ? m_context->database() : nullptr;
        if (db && db->deleteFileByLocalPath(QFileInfo(key).absoluteFilePath())) {
            YLOG_WARN(logger(), "Cleared %1 from queue", Log::escaped(key));
            --m_failedCount;
            m_failedBytes -= size;
            --m_fileCount;
            m_totalBytes -= size;
        } else {
            YLOG_ERROR(logger(), "Unable to remove from database %1", Log::escaped(key));
        }
        return;
    }
    if (m_blockedRetry) {
        if (BlockIndex::blockTypeAt(key) == type) {
            blockretry::finishAttempt(key, false);
        } else {
            blockretry::finishAttempt(key, true);
            BlockIndex::addBlock(Block(type, key));
        }
        return;
    }
    BlockIndex::addBlock(Block(type, key));
    if (m_detailedLogging)
        YLOG_ERROR(logger(), "Failed upload %1 : %2", Log::escaped(key), description());
}

void YUploadEvent::applySuccess(const QString &key, const std::shared_ptr<yupl::uploadrequest> &req, bool replaced)
{
    const auto db = m_context ? m_context->database() : nullptr;
    if (!db || !req || !req->data)
        return;
    const auto &data = req->data;
    const QFileInfo file(QFileInfo(key).absoluteFilePath());
    YSyncFile row = db->getFileByLocalPath(file.absoluteFilePath());
    if (!row.isValid() && !replaced && file.isFile()) {
        // The row the file was queued with went away before it was sent: it
        // was another device's file at that path, which a move of its folder
        // here took along, and the user made a new one at the old path. What
        // went up from here gets a row of its own, else its next change here
        // (its delete, say) would not be sent and the full check would bring
        // it back.
        YLOG_INFO(logger(), "[%1]%2 went up without a row: it gets one", m_instance, Log::escaped(key));
        row = YSyncFile::fromFileInfo(file);
        row.setRemotePath(remotePathOf(file.absoluteFilePath()));
        row.setState(YSyncFile::UploadingFileState);
        if (!db->insertFile(row))
            row = YSyncFile();
    }
    if (!row.isValid())
        YLOG_ERROR(logger(), "Invalid file in completed upload... [%1]", Log::escaped(file.absoluteFilePath()));
    row.setChecksum(data->checksum);
    if (row.folderId() == 0) {
        const auto cache = m_context->folderCache();
        const FolderEntry folder = cache ? cache->getFolder(row.parentPath()) : FolderEntry();
        if (folder.isValid())
            row.setFolderId(folder.id());
        else
            YLOG_WARN(logger(), "Invalid folder for completed upload %1", Log::escaped(row.parentPath()));
    }
    // The time the upload read, to the millisecond, so that a write later
    // within the same second still counts as a change.
    const qint64 readMs = m_files.value(key).modifiedMs;
    if (replaced && readMs != 0 && readMs / 1000 == data->modified)
        row.setModifiedMs(readMs);
    else if (replaced)
        row.setModified(data->modified);
    else if (const qint64 onDisk = FileSystem::ModifiedMs(file) / 1000; readMs != 0 && readMs / 1000 == onDisk)
        row.setModifiedMs(readMs);
    else
        row.setModified(onDisk);
    row.setCreated(data->created);
    row.setLocalSize(data->size);
    row.setRemoteSize(data->size);
    row.setRevision(11);
    row.setState(YSyncFile::UpdatedFileState);
    const qint64 current = FileSystem::FileSize(file);
    if (current != data->size && !replaced)
        YLOG_WARN(logger(), "File changed after download completed %1 - %2 %3", Log::escaped(file.absoluteFilePath()), qint32(data->size),
                  qint32(current));
    if (!db->updateFile(row))
        YLOG_WARN(logger(), "Unable to update file after upload %1", Log::escaped(row.localPath()));
    // A deletion of its folder on the service that waits here is older than
    // this file there now: run, it would take the file from the disk alone.
    YSyncManager *manager = m_context->manager();
    if (const auto queue = manager ? manager->queue() : nullptr) {
        queue->outdateWaitingDeletesAbove(file.absoluteFilePath());
        // So is a version of this file that waits for download (announced
        // before a conflict's upload, say): fetched, it would replace the
        // file the service now holds. A version announced after ours but
        // told before this answer is found by the full check.
        if (queue->dropWaitingDownloadsOf(file.absoluteFilePath()))
            manager->confirmAfterCurrent();
    }
    if (m_blockedRetry) {
        blockretry::finishAttempt(key, true);
        if (m_detailedLogging)
            YLOG_TRACE(logger(), "Reporting TRUE result on upload %1", Log::escaped(key));
    }
}

void YUploadEvent::finishedUploading()
{
    if (m_completing || m_completedCount + m_failedCount != m_fileCount)
        return;
    if (m_completedCount > 0)
        appendResult(ChangeRecord(ChangeRecord::Uploaded, m_completedCount));
    if (m_blockedRetry)
        blockretry::resetTransferBlocks();
    if (m_fileCount > 0)
        YLOG_TRACE(logger(), "[%1]All done %2", m_instance, description());
    QObject::disconnect(m_stubConnection);
    m_completing = true;
    completeLater();
}

void YUploadEvent::mountpoint_unavailiable()
{
    YLOG_TRACE(logger(), "uploads cancelled");
    if (m_completing)
        return;
    m_completing = true;
    completeLater();
}

bool YUploadEvent::abortEvent()
{
    // Either way its completion is on its way.
    if (m_aborted || m_completing)
        return false;
    qDebug() << "bool __thiscall YSync::YUploadEvent::abortEvent(void)" << description();
    QObject::disconnect(m_stubConnection);
    if (m_stub && !m_started.empty())
        m_stub->abort(m_started);
    YLOG_TRACE(logger(), "[%1]Aborted %2", m_instance, description());
    m_aborting = true;
    m_aborted = true;
    // The transfers are cancelled and their results no longer arrive: the
    // files are no longer busy, and their rows stay as they are, so that the
    // next reconciliation finds them again. The event completes once, like
    // any other, so that whoever runs it never waits for it in vain.
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    for (auto it = m_running.cbegin(); it != m_running.cend(); ++it) {
        if (ignore)
            ignore->finishPath(remotePathOf(it.key()), BusyUpload);
    }
    m_running.clear();
    m_queued.clear();
    const QSet<QString> working = m_workingPaths;
    for (const QString &path : working)
        removeWorkingPath(path);
    m_completing = true;
    completeLater();
    return false;
}

bool YUploadEvent::containsPath(const QString &given)
{
    const QString path = normalised(given);
    QString key = path;
    if (!m_files.contains(key))
        key = m_aliases.value(path.toLower());
    const auto it = m_files.constFind(key);
    return it != m_files.cend() && it.value().hasChanged();
}

bool YUploadEvent::coversRemotePath(const QString &remotePath) const
{
    if (!m_context)
        return false;
    const QString local = m_context->toLocalPath(remotePath);
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (it.key() == local || FileSystem::IsSubPath(local, it.key()))
            return true;
    }
    return false;
}

bool YUploadEvent::cancelPath(const QString &given)
{
    const QString path = normalised(given);
    const auto it = m_files.find(path);
    if (it == m_files.end())
        return false;
    const qint64 size = it.value().size;
    m_files.erase(it);
    m_aliases.remove(path.toLower());
    YLOG_TRACE(logger(), "Cancelling upload : %1", Log::escaped(path));
    --m_fileCount;
    m_totalBytes -= size;
    removeWorkingPath(path);
    return true;
}

bool YUploadEvent::removePath(const QString &given)
{
    const QString path = normalised(given);
    // A file not handed over yet leaves the event; a running transfer of a
    // deleted file fails and is handled as a gone file.
    if (m_files.contains(path) && !m_running.contains(m_files.value(path).info.absoluteFilePath()))
        cancelPath(path);
    return true;
}

QString YUploadEvent::description() const
{
    if (m_fileCount == 0)
        return QStringLiteral("[%1]Incomplete").arg(m_instance);
    if (m_failedCount == 0)
        return QStringLiteral("[%5]Upload - %1 / %2 files uploaded [%3 / %4]")
            .arg(m_completedCount)
            .arg(m_fileCount)
            .arg(m_completedBytes)
            .arg(m_totalBytes)
            .arg(m_instance);
    return QStringLiteral("[%6]Upload - %1 / %2 files uploaded [%3 / %4] but %5  errors")
        .arg(m_completedCount)
        .arg(m_fileCount)
        .arg(m_completedBytes)
        .arg(m_totalBytes)
        .arg(m_failedCount)
        .arg(m_instance);
}

} // namespace YSync
