#include "ylocalfolderadded.h"

#include "filesystem.h"
#include "folderentry.h"
#include "foldercache.h"
#include "logging.h"
#include "ydeletepathevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"
#include "yremotemoveevent.h"
#include "yftpstub.h"
#include "yftpxml.h"

#include <QPointer>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YLFA");
    return l;
}

// The change record of a folder made on the service.
constexpr int FolderCreatedRecord = 8;

} // namespace

YLocalFolderAdded::YLocalFolderAdded(const QString &path)
    : YAbstractEvent(QStringLiteral("YLocalFolderAdded")), m_path(path)
{
}

bool YLocalFolderAdded::start()
{
    if (isStarted())
        return false;
    setStarted();
    m_succeeded = false;
    QMetaObject::invokeMethod(this, "startAddingFolderToRemote", Qt::QueuedConnection);
    return true;
}

bool YLocalFolderAdded::abortEvent()
{
    YLOG_TRACE(logger(), "Event aborting");
    m_aborting = true;
    if (m_cancellable)
        m_cancellable->cancel();
    return true;
}

QString YLocalFolderAdded::description() const
{
    return QStringLiteral("FADDED %1").arg(m_path);
}

bool YLocalFolderAdded::verify()
{
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    return !cache || !cache->contains(m_path) || cache->folderState(m_path) != FolderEntry::Updated;
}

void YLocalFolderAdded::startAddingFolderToRemote()
{
    if (m_aborting || !m_context)
        return;
    const auto cache = m_context->folderCache();
    if (cache->contains(m_path) && cache->folderState(m_path) == FolderEntry::Updated) {
        YLOG_TRACE(logger(), "Already contains? %1", m_path);
        m_succeeded = true;
        emit eventCompleted();
        return;
    }
    // Gone meanwhile (a move of the service's took it elsewhere, or the user
    // deleted it): there is nothing to make, and making it would bring the
    // old place back on both sides.
    if (!FileSystem::IsDirectory(m_path)) {
        YLOG_INFO(logger(), "Folder %1 is no longer there; not making it on the service", m_path);
        m_succeeded = true;
        emit eventCompleted();
        return;
    }
    const QString remote = m_context->toRemotePath(m_path);
    // Another device moved this folder or one above it on the service, and
    // that move waits behind this event: made now, the folder would bring the
    // old place back on the service. The move takes it along, and reports it
    // at its new place when the service does not know it yet.
    const auto queue = m_context->manager() ? m_context->manager()->queue() : nullptr;
    if (YRemoteMoveEvent *move = queue ? queue->waitingRemoteMoveAbove(remote, true) : nullptr) {
        YLOG_INFO(logger(), "Folder %1 waits for the service's move of it: %2", m_path, move->description());
        m_succeeded = true;
        emit eventCompleted();
        return;
    }
    // A folder the service had (made here from its report, most often, and
    // this the late report of that creation) whose deletion by another
    // device waits behind this event: made now, it would come back on the
    // service while the deletion then takes it from the disk here.
    if (cache->contains(m_path) && queue) {
        if (YDeletePathEvent *remove = queue->waitingRemoteDeleteOf(remote)) {
            YLOG_INFO(logger(), "Folder %1 waits for the service's deletion of it: %2", m_path, remove->description());
            m_succeeded = true;
            emit eventCompleted();
            return;
        }
    }
    cache->createFolder(m_path);
    m_succeeded = true;
    QPointer<YLocalFolderAdded> self(this);
    m_cancellable = m_context->stub()->post_and_process(
        remote,
        [self](QByteArray body, Error error) {
            if (self)
                self->replied(body, error);
        },
        {{QStringLiteral("mkDir"), QStringLiteral("true")}});
}

void YLocalFolderAdded::replied(const QByteArray &body, Error error)
{
    if (m_aborting)
        return;
    if (!error.isError()) {
        Error parse;
        const Yftp::Folder folder = Yftp::readFolder(body, &parse);
        if (parse.isError())
            error = parse;
        else if (folder.deleted)
            error = Error(Error::Incomplete, QStringLiteral("Folder is deleted"));
    }
    const auto cache = m_context->folderCache();
    if (error.isError()) {
        if (!cache->removeFolder(m_path))
            YLOG_TRACE(logger(), "Failed to unset folder %1", m_path);
        YLOG_ERROR(logger(), "Failed to post path %1", m_path);
        m_succeeded = false;
    } else {
        FolderEntry row = m_context->database()->getFolderByLocalPath(m_path);
        if (row.isValid() && row.state() == FolderEntry::NotUpdated && row.isEmptyOnDisk()) {
            row.setState(FolderEntry::Updated);
            if (!m_context->database()->updateFolder(row))
                YLOG_ERROR(logger(), "Unable to set folder to updated");
        }
        if (FileSystem::IsEmptyDir(m_path)) {
            if (!cache->setFolderUpdated(m_path, true))
                YLOG_ERROR(logger(), "Unable to update empty folder");
            if (m_detailedLogging)
                YLOG_TRACE(logger(), "Posted empty folder %1", m_path);
        }
        appendResult(ChangeRecord(FolderCreatedRecord, 1));
    }
    emit eventCompleted();
}

void YLocalFolderAdded::finishEvent()
{
    emit eventCompleted();
}

} // namespace YSync
