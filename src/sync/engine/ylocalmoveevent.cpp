#include "ylocalmoveevent.h"

#include "filesystem.h"
#include "folderentry.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "sharedfoldermanager.h"
#include "pathblacklist.h"
#include "syncdata.h"
#include "transform.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysyncfile.h"
#include "yftpstub.h"
#include "yftptypes.h"
#include "yftpxml.h"
#include "ylocalfolderadded.h"
#include "ysyncmanager.h"
#include "yuploadevent.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YMVE");
    return l;
}

// The change record of a folder moved on the service.
constexpr int FolderMovedRecord = 5;

bool isBelowIgnoringCase(const QString &parent, const QString &path)
{
    return FileSystem::IsSubPath(parent.toLower(), path.toLower());
}

// The row names the service's version of a download that has not arrived.
bool namesUnseenVersion(const YSyncFile &row)
{
    const int state = row.state();
    return state == YSyncFile::DownloadingFileState || state == YSyncFile::BlockedFileState
           || state == YSyncFile::CopyingFileState || state == YSyncFile::DiscoveredFileState;
}

// The file on disk is the one the row knows as in step with the service.
bool inStepOnDisk(const YSyncFile &row, const QString &path)
{
    const QFileInfo info(path);
    return row.state() == YSyncFile::UpdatedFileState && info.isFile() && info.size() == row.localSize()
           && info.lastModified().toSecsSinceEpoch() == row.modified();
}

} // namespace

YLocalMoveEvent::YLocalMoveEvent(const QString &from, const QString &to, bool isFolder)
    : YAbstractEvent(QStringLiteral("YLocalMoveEvent")), m_from(from), m_to(to), m_isFolder(isFolder)
{
}

YLocalMoveEvent::~YLocalMoveEvent()
{
    delete m_upload;
    delete m_folderAdd;
}

bool YLocalMoveEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    prepare();
    if (isValid()) {
        QMetaObject::invokeMethod(this, "startMoving", Qt::QueuedConnection);
    } else {
        m_succeeded = false;
        QMetaObject::invokeMethod(this, "finishEvent", Qt::QueuedConnection);
    }
    return true;
}

bool YLocalMoveEvent::abortEvent()
{
    YLOG_TRACE(logger(), "Aborting");
    m_aborting = true;
    if (m_upload)
        m_upload->abortEvent();
    if (m_folderAdd)
        m_folderAdd->abortEvent();
    if (m_cancellable)
        m_cancellable->cancel();
    // Whether the service made the move is not known: its report may still come.
    if (m_sent && m_context && m_context->manager())
        m_context->manager()->localMoveAnswered(m_remoteFrom, m_remoteTo, true);
    return true;
}

QString YLocalMoveEvent::description() const
{
    return QStringLiteral("Local Move %1 >> %2").arg(m_from, m_to);
}

bool YLocalMoveEvent::containsPath(const QString &path)
{
    return path.compare(m_to, Qt::CaseInsensitive) == 0 || FileSystem::IsSubPath(m_to, path);
}

bool YLocalMoveEvent::matches(const QString &a, const QString &b) const
{
    return isBelowIgnoringCase(m_from, a) && isBelowIgnoringCase(m_to, b);
}

bool YLocalMoveEvent::matchesReverse(const QString &a, const QString &b) const
{
    return isBelowIgnoringCase(a, m_from) && isBelowIgnoringCase(b, m_to);
}

void YLocalMoveEvent::prepare()
{
    const auto settings = m_context->settings();
    auto remoteOf = [&settings](const QString &local) {
        QString remote = settings->remote + QLatin1Char('/') + local.mid(settings->local.size());
        return remote.replace(QStringLiteral("//"), QStringLiteral("/"));
    };
    m_remoteFrom = remoteOf(m_from);
    m_remoteTo = remoteOf(m_to);
    m_destinationPresent = QFileInfo(m_to).exists();
}

void YLocalMoveEvent::startMoving()
{
    if (m_aborting || !m_context)
        return;
    const bool caseOnly = m_to.compare(m_from, Qt::CaseInsensitive) == 0;
    if (m_isFolder) {
        if (!m_context->folderCache()->getFolder(m_from).isValid()) {
            // Made and renamed before the engine saw it: its changes came under
            // a name that was gone, so the service has nothing of it.
            if (FileSystem::IsDir(m_to) && !FileSystem::Exists(m_from)) {
                YLOG_DEBUG(logger(), "Folder %1 never reached the service: making %2 anew", m_from, m_to);
                fallBackToNewFolder();
                return;
            }
            YLOG_ERROR(logger(), "No such folder for rename %1 to %2", m_from, m_to);
            finishEvent();
            return;
        }
        sendMove();
        return;
    }
    const auto db = m_context->database();
    YSyncFile row = db->getFileByLocalPath(m_from);
    const bool fromOnDisk = QFileInfo::exists(m_from);
    const bool toOnDisk = QFileInfo::exists(m_to);
    if (row.isValid() && !caseOnly && namesUnseenVersion(row)) {
        // The service's file at the old name is a version that never came
        // down here: moved there, it would be replaced by ours unseen. It
        // stays where it is for its download, and ours goes up under the
        // new name as a file of its own.
        YLOG_INFO(logger(), "Not moving %1 on the service: this client never had the version there", m_from);
        fallBackToUpload();
        return;
    }
    if (row.isValid() && !caseOnly && fromOnDisk && inStepOnDisk(row, m_from)) {
        // A download put the service's newer version at the old name after
        // the user's move: the row is that version's, and it stays where it
        // is. The moved file goes up under its new name as a file of its own.
        YLOG_INFO(logger(), "Not moving %1 on the service: its version there came down after the move here", m_from);
        fallBackToUpload();
        return;
    }
    if (row.isValid()) {
        if (!db->getFileByLocalPath(m_to).isValid() || caseOnly) {
            row.setMovingFrom(QFileInfo(m_to));
            if (!db->updateFile(row))
                YLOG_ERROR(logger(), "Unable to update folder after setrename");
            sendMove();
            return;
        }
        if (fromOnDisk || !toOnDisk || row.state() == YSyncFile::UpdatedFileState) {
            YLOG_ERROR(logger(), "dest exists for move %1 >> %2 [%3] [%4]", m_from, m_to,
                       fromOnDisk ? QStringLiteral("e") : QStringLiteral("n"),
                       toOnDisk ? QStringLiteral("e") : QStringLiteral("n"));
            m_succeeded = false;
            finishEvent();
            return;
        }
        if (!db->deleteFileById(row))
            YLOG_WARN(logger(), "unable to remove file");
        YLOG_TRACE(logger(), "Invalid rename. D. Do upload %1", m_to);
        fallBackToUpload();
        return;
    }
    if (fromOnDisk || !toOnDisk) {
        YLOG_ERROR(logger(), "No such file for rename %1 to %2", m_from, m_to);
        finishEvent();
        return;
    }
    YLOG_TRACE(logger(), "Invalid rename. U. Do upload %1", m_to);
    fallBackToUpload();
}

void YLocalMoveEvent::fallBackToUpload()
{
    m_upload = new YUploadEvent(QFileInfo(m_to).absoluteFilePath(), false);
    connect(m_upload, &YAbstractEvent::eventCompleted, this, &YLocalMoveEvent::uploadEventCompleted);
    m_upload->start();
}

void YLocalMoveEvent::fallBackToNewFolder()
{
    const auto blackList = m_context->blackList();
    auto listed = [&blackList](const QString &path) { return blackList && blackList->isBlacklisted(path); };
    // A file whose name the service cannot carry goes to the name repair as
    // a new file, which goes up under the repaired name; sent from here as
    // it is, it would go up under another name than the one it keeps on disk.
    YSyncManager *manager = m_context->manager();
    QStringList toRepair;
    auto needsRepair = [](const QString &path) {
        const transforms::transform_ptr t = transforms::detect(path);
        return t && t->action() != transforms::NoAction;
    };
    m_newFolders = QStringList{m_to};
    // A folder whose name the service cannot carry is not made here, nor
    // anything in it: the local check that follows the queue repairs its
    // name on disk and sends it with what it holds.
    bool leftForTheCheck = false;
    QDirIterator folders(m_to, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
    while (folders.hasNext()) {
        const QString folder = folders.next();
        if (needsRepair(folder))
            leftForTheCheck = true;
        else if (!listed(folder))
            m_newFolders << folder;
    }
    // A parent sorts before what lies below it.
    std::sort(m_newFolders.begin(), m_newFolders.end());
    QDirIterator files(m_to, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        if (needsRepair(QFileInfo(file).path()))
            continue;
        // A name the black list refuses only for what the repair fixes (a
        // blank at its end) goes to the repair too.
        if (manager && needsRepair(file) && !(listed(file) && listed(transforms::detect(file)->target())))
            toRepair << file;
        else if (!listed(file))
            m_newFiles << file;
    }
    if (leftForTheCheck && manager) {
        YLOG_DEBUG(logger(), "%1 holds names the service cannot carry: they are checked once the queue is done", m_to);
        manager->setExtraLocalConfirm(true);
    }
    for (const QString &path : qAsConst(toRepair)) {
        YLOG_DEBUG(logger(), "%1 goes to the name repair", path);
        QMetaObject::invokeMethod(manager, "local_filesystem_event", Qt::QueuedConnection,
                                  Q_ARG(std::shared_ptr<Event>, make_event(Event::Added, path, false)));
    }
    makeNextNewFolder();
}

void YLocalMoveEvent::makeNextNewFolder()
{
    if (m_aborting)
        return;
    if (!m_newFolders.isEmpty()) {
        m_folderAdd = new YLocalFolderAdded(m_newFolders.takeFirst());
        connect(m_folderAdd, &YAbstractEvent::eventCompleted, this, &YLocalMoveEvent::newFolderCompleted);
        m_folderAdd->start();
        return;
    }
    if (m_newFiles.isEmpty()) {
        m_succeeded = !m_newFolderFailed;
        finishEvent();
        return;
    }
    m_upload = new YUploadEvent(m_newFiles.takeFirst(), false);
    for (const QString &file : qAsConst(m_newFiles))
        m_upload->addToQueued(file);
    m_newFiles.clear();
    connect(m_upload, &YAbstractEvent::eventCompleted, this, &YLocalMoveEvent::uploadEventCompleted);
    m_upload->start();
}

void YLocalMoveEvent::newFolderCompleted()
{
    if (sender() != m_folderAdd || !m_folderAdd) {
        YLOG_ERROR(logger(), "Invalid sender in newFolderCompleted");
        return;
    }
    if (m_folderAdd->isAborted())
        m_aborting = true;
    m_newFolderFailed = m_newFolderFailed || !m_folderAdd->succeeded();
    appendResults(m_folderAdd->results());
    m_folderAdd->deleteLater();
    m_folderAdd = nullptr;
    if (m_aborting) {
        finishEvent();
        return;
    }
    makeNextNewFolder();
}

void YLocalMoveEvent::sendMove()
{
    m_context->ignoreList()->addBusyPaths(m_remoteFrom, m_remoteTo);
    if (YSyncManager *manager = m_context->manager())
        manager->localMoveSent(m_remoteFrom, m_remoteTo);
    m_sent = true;
    QPointer<YLocalMoveEvent> self(this);
    m_cancellable = m_context->stub()->post_and_process(
        m_remoteFrom,
        [self](QByteArray body, Error error) {
            if (self)
                self->replied(body, error);
        },
        {{m_isFolder ? QStringLiteral("mvDir") : QStringLiteral("mv"), m_remoteTo}});
}

void YLocalMoveEvent::replied(const QByteArray &body, Error error)
{
    if (m_aborting)
        return;
    if (!error.isError()) {
        Error parse;
        QString returned;
        if (m_isFolder)
            returned = Yftp::fullPath(Yftp::readFolder(body, &parse));
        else
            returned = Yftp::fullPath(Yftp::readFile(body, &parse));
        if (parse.isError())
            error = parse;
        else if (returned != m_remoteTo)
            error = Error(Error::InvalidState, (m_isFolder ? QStringLiteral("The returned folder-path ")
                                                           : QStringLiteral("The returned file-path "))
                                                   + returned + QStringLiteral(" is not the expected path ") + m_remoteTo);
    }
    YLOG_TRACE(logger(), "completed_move %1 %2 %3", m_from, m_to,
               error.isError() ? error.message() : QStringLiteral("OK"));
    m_succeeded = !error.isError();
    if (YSyncManager *manager = m_context->manager())
        manager->localMoveAnswered(m_remoteFrom, m_remoteTo, m_succeeded);
    if (error.isError()) {
        YLOG_TRACE(logger(), "Move failed %1 >> %2 : %3", m_from, m_to, error.message());
        if (error.code() == Error::AuthenticationError)
            YLOG_TRACE(logger(), "Authentication error!");
        finishEvent();
        return;
    }
    if (m_isFolder) {
        const auto cache = m_context->folderCache();
        if (!cache->contains(m_from))
            YLOG_ERROR(logger(), "No such folder to rename %1", m_from);
        else if (!cache->renameFolder(m_from, m_to, m_remoteFrom, m_remoteTo))
            YLOG_ERROR(logger(), "Failed to doRename %1 >> %2", m_from, m_to);
        appendResult(ChangeRecord(FolderMovedRecord, 1));
        // An edit or a new file in the folder that the intake handed on
        // after the folder had moved named a path that was gone, and was
        // left out: it goes up at the new place now.
        if (YSyncManager *manager = m_context->manager())
            manager->localFolderMoved(m_from, m_to);
        finishEvent();
        return;
    }
    const auto db = m_context->database();
    YSyncFile row = db->getFileByLocalPath(m_from);
    if (!row.isValid()) {
        YLOG_ERROR(logger(), "No such file for completed rename %1 to %2", m_from, m_to);
        m_succeeded = false;
    } else {
        row.completeMove(QFileInfo(m_to), m_remoteTo);
        // The row belongs to the folder it moved into, so that it goes with
        // that folder when the folder leaves the store.
        if (const qint64 parent = m_context->folderCache()->parentId(m_to))
            row.setFolderId(parent);
        if (!db->updateFile(row)) {
            YLOG_ERROR(logger(), "Unable to update file on rename completed. Triggering full confirm...");
            m_succeeded = false;
        }
    }
    finishEvent();
}

void YLocalMoveEvent::uploadEventCompleted()
{
    if (sender() != m_upload || !m_upload) {
        YLOG_ERROR(logger(), "Invalid sender in uploadEventCompleted");
        return;
    }
    if (m_upload->isAborted())
        m_aborting = true;
    m_succeeded = m_upload->succeeded() && !m_newFolderFailed;
    appendResults(m_upload->results());
    m_upload->deleteLater();
    m_upload = nullptr;
    finishEvent();
}

void YLocalMoveEvent::finishEvent()
{
    if (m_succeeded) {
        if (const auto shares = m_context ? m_context->sharedFolderManager() : nullptr)
            shares->moveSharesWithTree(m_from, m_to);
    }
    emit eventCompleted();
}

} // namespace YSync
