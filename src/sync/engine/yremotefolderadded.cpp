/*
 * Brings a folder reported by the service into the local sync folder and the folder cache. start()
 * queues startDelayed(), which maps the remote path to a local one, has the cache insert the
 * folder if disk or cache lacks it, and records the outcome before completing.
 */
#include "yremotefolderadded.h"

#include "filesystem.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "ynotification.h"
#include "ysynccontext.h"

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YRFA");
    return l;
}

// Change record kind of a folder made locally for one on the service.
constexpr int FolderAdded = 9;

} // namespace

YRemoteFolderAdded::YRemoteFolderAdded(const QString &remotePath, const YUuid &uuid)
    : YAbstractEvent(QStringLiteral("YRemoteFolderAdded")), m_remotePath(remotePath), m_uuid(uuid)
{
}

YRemoteFolderAdded::YRemoteFolderAdded(const YNote::YNotification &note)
    : YRemoteFolderAdded(note.path(), note.uuid())
{
}

bool YRemoteFolderAdded::start()
{
    if (isStarted())
        return false;
    setStarted();
    QMetaObject::invokeMethod(this, "startDelayed", Qt::QueuedConnection);
    return true;
}

bool YRemoteFolderAdded::abortEvent()
{
    YLOG_TRACE(logger(), "Event aborting");
    m_aborting = true;
    return true;
}

QString YRemoteFolderAdded::description() const
{
    return QStringLiteral("REMFADDED %1").arg(m_remotePath);
}

void YRemoteFolderAdded::startDelayed()
{
    // Without a context all three stay null: the missing settings then become an error, and
    // m_succeeded keeps its initial false.
    const auto settings = m_context ? m_context->settings() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    QString local;
    const Error err = settings ? settings->mapRemotePath(m_remotePath, &local)
                               : Error(Error::InvalidState, QStringLiteral("No sync runs"));
    if (err.isError()) {
        YLOG_WARN(logger(), "Not creating %1: %2", m_remotePath, err.message());
    } else if (cache) {
        // One side may already have the folder: on disk but not in the cache, it still needs
        // inserting, though made is then false and no busy mark is set.
        if (!FileSystem::IsDirectory(local) || !cache->contains(local)) {
            // Read before the insert, since afterwards the path exists; both busy calls depend on
            // this one answer, so they stay paired.
            const bool made = !FileSystem::Exists(local);
            if (made && ignore)
                ignore->addBusyPath(local, BusyLocalFolder);
            if (cache->insertFolderRecursive(local) < 0)
                YLOG_WARN(logger(), "Unable to create folder %1", local);
            if (made && ignore)
                ignore->finishPath(local, BusyLocalFolder);
        }
        // Success is what the cache holds now, so a folder already present on both sides counts
        // too.
        m_succeeded = cache->contains(local);
    }
    appendResult(ChangeRecord(FolderAdded, 1));
    completeLater();
}

} // namespace YSync
