/*
 * Restores one folder of the service into the sync folder. start maps the remote path and asks for
 * a listing, and modelistresult sorts the answer into folders made through the folder cache, files
 * gathered in one inner download event, and renames to be made on the service.
 * fileListingCompleted then either starts that download or, with no file to fetch, finishes on the
 * folder alone. Each way out sets m_success before completeLater, and a failure to start takes the
 * same path as a failed listing.
 */
#include "yrestoreevent.h"

#include "filesystem.h"
#include "foldercache.h"
#include "logging.h"
#include "pathblacklist.h"
#include "remotetransformer.h"
#include "synclisting.h"
#include "ydownloadevent.h"
#include "yftplists.h"
#include "yftpstub.h"
#include "ynotification.h"
#include "ysynccontext.h"

#include <QPointer>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YRSE");
    return l;
}

} // namespace

YRestoreEvent::YRestoreEvent(const YNote::YNotification &note)
    : YAbstractEvent(QStringLiteral("YRestoreEvent")), m_remoteFolder(note.path()), m_uuid(note.uuid()),
      m_actor(note.actor())
{
}

YRestoreEvent::YRestoreEvent(const QString &remoteFolder, const YUuid &uuid)
    : YAbstractEvent(QStringLiteral("YRestoreEvent")), m_remoteFolder(remoteFolder), m_uuid(uuid)
{
}

// Ends a listing that still runs. The inner download belongs to this event until downloadCompleted
// or abortEvent schedules its deletion and clears the pointer, so what is left here is deleted
// directly.
YRestoreEvent::~YRestoreEvent()
{
    if (m_listing)
        m_listing->cancel();
    delete m_download;
}

QString YRestoreEvent::description() const
{
    return QStringLiteral("Restore : %1 >> %2").arg(m_remoteFolder, m_localFolder);
}

// Returns false only for a second start. A folder that does not map, or a missing stub, still
// returns true and is reported through the completion with succeeded() false.
bool YRestoreEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    const auto settings = m_context ? m_context->settings() : nullptr;
    const auto stub = m_context ? m_context->stub() : nullptr;
    const Error mapped = settings ? settings->mapRemotePath(m_remoteFolder, &m_localFolder)
                                  : Error(Error::InvalidState, QStringLiteral("No sync runs"));
    if (mapped.isError() || !stub) {
        YLOG_WARN(logger(), "Not restoring %1: %2", m_remoteFolder, mapped.message());
        // Queued, so the failure is handled from the event loop after start has returned.
        QMetaObject::invokeMethod(this, [this] { fileListingCompleted(false); }, Qt::QueuedConnection);
        return true;
    }
    YLOG_TRACE(logger(), "Getting list");
    // The handle is kept so that abortEvent and the destructor can cancel the listing.
    m_listing = streamSyncListing(stub.get(), m_remoteFolder, settings->username, this,
        [](YRestoreEvent *self, std::shared_ptr<Yftp::ModeListResult> listing, Error err) {
            self->modelistresult(listing, err);
        });
    return true;
}

void YRestoreEvent::modelistresult(std::shared_ptr<Yftp::ModeListResult> listing, Error err)
{
    // The listing has answered, so a later abort has nothing left to cancel.
    m_listing.reset();
    const auto data = listing ? listing->data() : nullptr;
    int folders = 0;
    int files = 0;
    // Names the sync folder cannot carry are renamed on the service first and
    // come down under their repaired names when the renames come back; made
    // here as they stand they would go up again beside them under the names
    // the local repair gives, and the service would keep both.
    std::vector<transforms::transform_ptr> repairs;
    // With an error the entries are left alone even if data came along, and the call at the end
    // reports the failure.
    if (!err.isError() && data) {
        for (const auto &folder : data->folders) {
            // The deleted flag is tested first, so a deleted folder never adds a rename to
            // repairs.
            if (folder.deleted || leftForRepair(folder.path, true, &repairs))
                continue;
            gotFolder(folder.path);
            ++folders;
        }
        for (const auto &f : data->files) {
            if (leftForRepair(f.path, false, &repairs))
                continue;
            const Yftp::Revision r = f.activeRevision();
            SyncManagerMessage::SyncFile file;
            file.size = r.size;
            file.revision = r.number;
            file.checksum = r.md5;
            file.modified = r.modified.toSecsSinceEpoch();
            file.created = r.created.toSecsSinceEpoch();
            file.remotePath = f.path;
            file.changeId = m_uuid.toString();
            gotFile(file);
            ++files;
        }
    }
    YLOG_TRACE(logger(), "Restore data gathered: %1 folders and %2 files", folders, files);
    for (const transforms::transform_ptr &t : repairs) {
        const QString source = t->source();
        // The callback holds only a copy of the path and not this event, which may be gone when
        // the answer comes. A failed rename is logged and does not change the outcome of the
        // restore.
        transforms::push_remote(t, [source](Error result) {
            YLOG_DEBUG(logger(), "Repair of %1 on the service: %2", Log::escaped(source), result.message());
        });
    }
    fileListingCompleted(!err.isError() && data);
}

// Checks the names below the restored folder from the top down; the first one that needs a repair
// decides. Names of the restored folder itself and above it are not looked at.
bool YRestoreEvent::leftForRepair(const QString &remotePath, bool isFolder,
                                  std::vector<transforms::transform_ptr> *repairs) const
{
    if (!FileSystem::IsSubPath(m_remoteFolder, remotePath))
        return false;
    // Start of the part below the folder, past its slash: for "/a" it is 2 + 1 = 3, so "/a/b/c"
    // gives "b" and "c"; for "/" it is 1 + 0 = 1.
    const int below = m_remoteFolder.size() + (m_remoteFolder.endsWith(QLatin1Char('/')) ? 0 : 1);
    const QStringList names = remotePath.mid(below).split(QLatin1Char('/'));
    for (int i = 0; i < names.size(); ++i) {
        const transforms::transform_ptr t = transforms::detect(names.at(i));
        if (!t || t->action() == transforms::NoAction)
            continue;
        // Below a folder whose own name is repaired: that folder's rename
        // brings it along.
        if (i + 1 < names.size())
            return true;
        if (const transforms::transform_ptr repair = transforms::remote_repair(remotePath, isFolder)) {
            YLOG_DEBUG(logger(), "%1 %2 is renamed on the service before it comes down",
                       isFolder ? QStringLiteral("Folder") : QStringLiteral("File"), Log::escaped(remotePath));
            repairs->push_back(repair);
        }
        // The entry is held back even when remote_repair offers no rename for it.
        return true;
    }
    return false;
}

bool YRestoreEvent::refused(const QString &remotePath, bool isFolder) const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    const auto blackList = m_context ? m_context->blackList() : nullptr;
    if (!settings || !blackList || !blackList->refuses(settings->remote, remotePath, isFolder))
        return false;
    YLOG_INFO(logger(), "Leaving out %1: its name never syncs", Log::escaped(remotePath));
    return true;
}

// Makes the folder when it is the restored one or lies below it and the cache does not hold it
// yet; what does not map or is refused is left out silently or with the log line of refused.
void YRestoreEvent::gotFolder(const QString &remotePath)
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    QString local;
    if (!settings || !cache || settings->mapRemotePath(remotePath, &local).isError() || refused(remotePath, true))
        return;
    if ((local == m_localFolder || FileSystem::IsSubPath(m_localFolder, local)) && !cache->contains(local))
        cache->insertFolderRecursive(local);
}

// Takes the file by value because its local path is filled in here.
void YRestoreEvent::gotFile(SyncManagerMessage::SyncFile file)
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    // The order matters: mapRemotePath writes file.localPath, which the next test reads.
    if (!settings || settings->mapRemotePath(file.remotePath, &file.localPath).isError()
        || !FileSystem::IsSubPath(m_localFolder, file.localPath) || refused(file.remotePath, false))
        return;
    // Made with the first accepted file, so a null m_download after the listing means that there
    // is nothing to fetch.
    if (!m_download) {
        m_download = new YDownloadEvent();
        m_download->setUuid(m_uuid);
    }
    m_download->insertFile(file);
}

void YRestoreEvent::fileListingCompleted(bool ok)
{
    // An abort may come before the listing's answer is handled; no download is started then.
    if (!ok || m_aborting) {
        YLOG_TRACE(logger(), "Failed to get file listing. Returning failure");
        m_success = false;
        completeLater();
        return;
    }
    if (m_download) {
        YLOG_TRACE(logger(), "Got %1 files... starting", m_download->fileCount());
        // Connected before the start, so a completion sent from within start is not missed.
        connect(m_download, &YAbstractEvent::eventCompleted, this, &YRestoreEvent::downloadCompleted);
        m_download->start();
        return;
    }
    // No file came in, so the folder itself is made here; an empty folder is restored this way,
    // and the cache holding it counts as success.
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    if (cache && !cache->contains(m_localFolder))
        cache->insertFolderRecursive(m_localFolder);
    m_success = cache && cache->contains(m_localFolder);
    completeLater();
}

void YRestoreEvent::downloadCompleted()
{
    if (sender() != m_download) {
        YLOG_TRACE(logger(), "invalid event returned");
        return;
    }
    m_success = m_download->succeeded();
    // The results are copied over while the inner event still exists. Its deletion is deferred
    // because its own signal is still being delivered.
    appendResults(m_download->results());
    m_download->deleteLater();
    m_download = nullptr;
    completeLater();
}

// An inner download that does not stop at once stays in m_download, where the destructor or its
// completion ends it.
bool YRestoreEvent::abortEvent()
{
    m_aborting = true;
    if (m_listing)
        m_listing->cancel();
    if (m_download && m_download->abortEvent()) {
        m_download->deleteLater();
        m_download = nullptr;
    }
    return true;
}

// This and the two methods below pass the question to the inner download, so they answer false
// until a file has been accepted and again once the download is done.
bool YRestoreEvent::containsPath(const QString &path)
{
    return m_download && m_download->containsPath(path);
}

bool YRestoreEvent::coversPath(const QString &path)
{
    return m_download && m_download->coversPath(path);
}

bool YRestoreEvent::abandonPathsUnder(const QString &path)
{
    return m_download && m_download->abandonPathsUnder(path);
}

} // namespace YSync
