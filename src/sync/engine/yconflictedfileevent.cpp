#include "yconflictedfileevent.h"

#include "blockretries.h"
#include "filesystem.h"
#include "foldercache.h"
#include "logging.h"
#include "utils.h"
#include "ychecksumevent.h"
#include "ydownloadevent.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysyncfile.h"
#include "yupl.h"
#include "yuploadevent.h"

#include <QDateTime>
#include <QDebug>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YCONFLICTE");
    return l;
}

qint64 secondsOf(const QDateTime &time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : 0;
}

// How many conflict names the service's version tries before the event gives up.
constexpr int MaxConflictNames = 100;

} // namespace

YConflictedFileEvent::YConflictedFileEvent(const QString &remotePath)
    : YAbstractEvent(QStringLiteral("YConflictedFileEvent")), m_stub(yupl::make_stub()), m_path(remotePath),
      m_conflictPath(next_conflict_path(remotePath))
{
}

YConflictedFileEvent::~YConflictedFileEvent()
{
    QObject::disconnect(m_stubConnection);
}

void YConflictedFileEvent::setServerInfo(const SyncManagerMessage::SyncFile &file)
{
    setServerInfo(file.checksum, file.size, file.modified, file.created, file.revision);
}

void YConflictedFileEvent::setServerInfo(const QString &checksum, qint64 size, qint64 modified, qint64 created,
                                         qint64 revision)
{
    m_expected = checksum;
    m_size = size;
    m_modified = modified;
    m_created = created;
    m_revision = revision;
    m_hasRevision = true;
}

QString YConflictedFileEvent::description() const
{
    return QStringLiteral("CONFFE %1 - %2").arg(m_path, m_expected);
}

YConflictedFileEvent::Stage YConflictedFileEvent::stage() const
{
    if (m_completed)
        return Finished;
    if (m_checksum)
        return Checksumming;
    if (m_copyId != 0)
        return CopyingOnService;
    if (m_upload)
        return Uploading;
    if (m_download)
        return Downloading;
    return NotStarted;
}

QString YConflictedFileEvent::root() const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    return settings ? settings->local : QString();
}

std::shared_ptr<YDao::YSyncDatabase> YConflictedFileEvent::database() const
{
    return m_context ? m_context->database() : nullptr;
}

void YConflictedFileEvent::finish(bool succeeded)
{
    if (m_completed)
        return;
    m_completed = true;
    m_succeeded = succeeded;
    completeLater();
}

bool YConflictedFileEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    const auto settings = m_context ? m_context->settings() : nullptr;
    QString localPath;
    // The path comes from the service's listing: it must map into the sync folder.
    const Error mapped = settings ? settings->mapRemotePath(m_path, &localPath)
                                  : Error(Error::InvalidState, QStringLiteral("No sync runs"));
    if (mapped.isError()) {
        YLOG_WARN(logger(), "Not resolving conflict of %1: %2", m_path, mapped.message());
        finish(false);
        return true;
    }
    m_local = QFileInfo(localPath);
    if (m_expected.isEmpty() || m_size == -1 || m_modified == -1 || m_created == -1) {
        const auto db = database();
        const YSyncFile row = db ? db->getFileByLocalPath(localPath) : YSyncFile();
        if (!row.isValid()) {
            YLOG_WARN(logger(), "unable to deduce intended checksum: %1", localPath);
            finish(false);
            return true;
        }
        m_expected = row.checksum();
        m_size = row.localSize();
        m_modified = row.modified();
        m_created = row.created();
    }
    // The file as the checksum begins to read it: it must be the same when
    // the checksum is done for the result to speak for it.
    m_local.refresh();
    m_readMs = m_local.exists() ? m_local.lastModified().toMSecsSinceEpoch() : -1;
    m_readSize = m_local.exists() ? m_local.size() : -1;
    auto *checksum = new YChecksumEvent(m_local, m_expected);
    checksum->setParent(this);
    m_checksum = checksum;
    connect(checksum, &YAbstractEvent::eventCompleted, this, &YConflictedFileEvent::checksumCompleted);
    checksum->start();
    return true;
}

void YConflictedFileEvent::checksumCompleted()
{
    auto *checksum = qobject_cast<YChecksumEvent *>(sender());
    qDebug() << Q_FUNC_INFO << (checksum ? checksum->description() : QString()) << (checksum == m_checksum);
    if (!checksum)
        return;
    m_checksum = nullptr;
    checksum->deleteLater();
    if (m_aborting) {
        qDebug() << Q_FUNC_INFO << "aborting";
        finish(false);
        return;
    }
    // Service checksums may come in either letter case.
    const bool match = checksum->succeeded() && checksum->checksum().compare(m_expected, Qt::CaseInsensitive) == 0;
    if (match) {
        updateMatchingRow();
        return;
    }
    m_local.refresh();
    if (m_local.exists() && asLastSynced(checksum->checksum())) {
        // Only its time changed here: no edit, so the other device's version
        // is simply the newer one.
        YLOG_TRACE(logger(), "Local file is as last synced, taking the service's version %1", m_local.absoluteFilePath());
        downloadServerVersion();
        return;
    }
    if (m_local.exists()) {
        YLOG_TRACE(logger(), "No checksum match! Real conflict");
        startHandlingConflict();
        return;
    }
    YLOG_WARN(logger(), "File no longer exists %1", m_local.absoluteFilePath());
    finish(false);
}

void YConflictedFileEvent::updateMatchingRow()
{
    const auto db = database();
    const QString localPath = m_local.absoluteFilePath();
    m_local.refresh();
    const qint64 fileModified = secondsOf(m_local.lastModified());
    const qint64 fileModifiedMs = m_local.lastModified().toMSecsSinceEpoch();
    const qint64 fileSize = FileSystem::FileSize(m_local);
    YSyncFile row = db ? db->getFileByLocalPath(localPath) : YSyncFile();
    if (row.isValid()) {
        YLOG_TRACE(logger(), "Checksum match! Just update locally %1",
                   QStringLiteral("%1 - %2 - S: %3 - %4 - M: %5 - %6")
                       .arg(m_expected, localPath)
                       .arg(m_size)
                       .arg(row.localSize())
                       .arg(fileModified)
                       .arg(row.modified()));
        row.setModifiedMs(fileModifiedMs);
        row.setChecksum(m_expected.toLower());
        row.setLocalSize(fileSize);
        if (m_hasRevision)
            row.setRevision(int(m_revision));
        row.setState(YSyncFile::UpdatedFileState);
        finish(db && db->updateFile(row));
        return;
    }
    row = YSyncFile::fromFileInfo(m_local);
    row.setRemotePath(m_path);
    row.setState(YSyncFile::UpdatedFileState);
    row.setChecksum(m_expected.toLower());
    row.setModifiedMs(fileModifiedMs);
    row.setCreated(secondsOf(m_local.birthTime().isValid() ? m_local.birthTime() : m_local.lastModified()));
    row.setLocalSize(fileSize);
    row.setRemoteSize(fileSize);
    if (const auto cache = m_context ? m_context->folderCache() : nullptr)
        row.setFolderId(cache->parentId(localPath));
    if (m_hasRevision)
        row.setRevision(int(m_revision));
    const bool inserted = db && db->insertFile(row);
    if (!inserted)
        YLOG_TRACE(logger(), "unable to insert identical file %1", description());
    finish(inserted);
}

bool YConflictedFileEvent::asLastSynced(const QString &checksum)
{
    // Without the service's entry the expected checksum is the row's own,
    // and a file that differs from it is an edit.
    if (!m_hasRevision || checksum.isEmpty() || m_readMs < 0)
        return false;
    if (!m_local.isFile() || m_local.isSymLink() || m_local.lastModified().toMSecsSinceEpoch() != m_readMs
        || m_local.size() != m_readSize)
        return false;
    const auto db = database();
    const YSyncFile row = db ? db->getFileByLocalPath(m_local.absoluteFilePath()) : YSyncFile();
    // A row in step (or blocked over the file it had) names the content last
    // synced; a row of a download under way names the service's.
    return row.isValid() && (row.state() == YSyncFile::UpdatedFileState || row.state() == YSyncFile::BlockedFileState)
           && !row.checksum().isEmpty() && row.checksum().compare(checksum, Qt::CaseInsensitive) == 0;
}

void YConflictedFileEvent::downloadServerVersion()
{
    const auto db = database();
    const QString localPath = m_local.absoluteFilePath();
    YSyncFile row = db ? db->getFileByLocalPath(localPath) : YSyncFile();
    // The row takes the time and size the file had when it was read, so that
    // the download replaces it as any file in step; written since, the file
    // differs from the row again and the download leaves it to a conflict.
    row.setModifiedMs(m_readMs);
    row.setLocalSize(m_readSize);
    if (!row.isValid() || !db->updateFile(row)) {
        YLOG_WARN(logger(), "Unable to update the row of %1 before its download", localPath);
        finish(false);
        return;
    }
    SyncManagerMessage::SyncFile file;
    file.id = row.id();
    file.remotePath = m_path;
    file.localPath = localPath;
    file.checksum = m_expected.toLower();
    file.size = m_size;
    file.modified = m_modified;
    file.created = m_created;
    file.revision = m_revision;
    auto *download = new YDownloadEvent(file);
    if (download->fileCount() != 1) {
        YLOG_WARN(logger(), "Unable to download the service's version of %1", localPath);
        delete download;
        finish(false);
        return;
    }
    download->setParent(this);
    m_download = download;
    connect(download, &YAbstractEvent::eventCompleted, this, &YConflictedFileEvent::downloadCompleted);
    download->start();
    YLOG_TRACE(logger(), "Started event %1", download->description());
}

void YConflictedFileEvent::downloadCompleted()
{
    auto *download = qobject_cast<YDownloadEvent *>(sender());
    if (!download || download != m_download)
        return;
    YLOG_TRACE(logger(), "Download was completed for conflicted file... %1", download->description());
    m_download = nullptr;
    m_aborted = download->isAborted();
    appendResults(download->results());
    const bool ok = download->succeeded();
    download->deleteLater();
    finish(ok);
}

void YConflictedFileEvent::startHandlingConflict()
{
    // The local version keeps the file's name, on the disk and on the
    // service, and the service's is kept beside it under the conflict name,
    // whatever the row says: a row still Downloading or Blocked names the
    // service's version, and the file at the path is the user's, which goes up.
    YLOG_TRACE(logger(), "Normal conflict...");
    copyServerVersion();
}

void YConflictedFileEvent::copyServerVersion()
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    QString conflictLocal;
    const Error mapped = settings ? settings->mapRemotePath(m_conflictPath, &conflictLocal)
                                  : Error(Error::InvalidState, QStringLiteral("No sync runs"));
    if (mapped.isError() || !m_stub) {
        YLOG_WARN(logger(), "Unable to keep the service's version of %1 as %2: %3", m_path, m_conflictPath,
                  mapped.isError() ? mapped.message() : QStringLiteral("no upload engine"));
        finish(false);
        return;
    }
    m_conflictLocalPath = conflictLocal;
    // No local file carries the conflict name: the request describes the
    // service's version, which the service places from its checksum.
    auto data = std::make_shared<yupl::uploaddata>();
    data->localpath = conflictLocal;
    // The allocate path names the file from the sync folder: "Sync/dir/name".
    data->remotepath = m_conflictPath.section(QLatin1Char('/'), 3);
    data->size = m_size;
    data->checksum = m_expected.toLower();
    data->modified = m_modified;
    data->created = m_created;
    // The copy never replaces other content kept under that name before
    // (an earlier conflict, another device's kept version).
    data->set_replaces(QString());
    if (!m_stubConnection)
        m_stubConnection = connect(m_stub.get(), &yupl::uploadstub::finished, this,
                                   &YConflictedFileEvent::conflictCopyFinished);
    m_copyId = m_stub->post(data);
}

void YConflictedFileEvent::conflictCopyFinished(std::shared_ptr<yupl::uploadrequest> req, Error err)
{
    const QString path = req && req->data ? req->data->localpath : QString();
    if (!same_normalized(path, m_conflictLocalPath)) {
        YLOG_WARN(logger(), "no-match: [%1] != [%2]", path, m_conflictLocalPath);
        return;
    }
    m_copyId = 0;
    if (err.code() == Error::ConflictError && !m_aborting && ++m_namesTaken < MaxConflictNames) {
        YLOG_INFO(logger(), "%1 holds other content already, keeping the service's version of %2 under the next name",
                  m_conflictPath, m_path);
        m_conflictPath = next_conflict_path(m_conflictPath);
        copyServerVersion();
        return;
    }
    QObject::disconnect(m_stubConnection);
    m_conflictCopyOk = !err.isError();
    if (!m_conflictCopyOk) {
        // Without the copy the local version would replace the service's: both stay as they are.
        YLOG_WARN(logger(), "Conflict copy %1 failed, not uploading %2 over it: %3", m_conflictPath,
                  m_local.absoluteFilePath(), err.message());
        finish(false);
        return;
    }
    if (m_aborting) {
        finish(false);
        return;
    }
    // The service's version is kept under the conflict name: a blocked
    // download of it at the path is over (it must not come down over the
    // local version, and the local version's upload no longer waits for it).
    blockretry::releaseBlock(m_path, true);
    // The content differs from the service's: it goes up even when the row
    // takes the file for unchanged.
    auto *upload = new YUploadEvent(m_local.absoluteFilePath(), true);
    // It replaces the version just kept under the conflict name: a newer one
    // from another device meanwhile is refused, not overwritten.
    upload->setReplaced(m_local.absoluteFilePath(), m_expected.toLower());
    upload->setParent(this);
    m_upload = upload;
    connect(upload, &YAbstractEvent::eventCompleted, this, &YConflictedFileEvent::uploadCompleted);
    upload->start();
}

void YConflictedFileEvent::uploadCompleted()
{
    auto *upload = qobject_cast<YUploadEvent *>(sender());
    if (!upload || upload != m_upload)
        return;
    m_upload = nullptr;
    m_uploadOk = upload->succeeded();
    m_aborted = upload->isAborted();
    appendResults(upload->results());
    upload->deleteLater();
    finish(m_uploadOk && m_conflictCopyOk);
}

bool YConflictedFileEvent::abortEvent()
{
    if (m_completed)
        return true;
    m_aborting = true;
    if (YChecksumEvent *checksum = m_checksum) {
        // The checksum stops at its next block and is then deleted.
        disconnect(checksum, &YAbstractEvent::eventCompleted, this, &YConflictedFileEvent::checksumCompleted);
        connect(checksum, &YAbstractEvent::eventCompleted, checksum, [checksum] {
            qDebug() << "IT HAPPENED" << checksum->description();
            checksum->deleteLater();
        });
        qDebug() << Q_FUNC_INFO << "not waiting for active checksum";
        m_checksum = nullptr;
        checksum->abortEvent();
        finish(false);
        return true;
    }
    if (YUploadEvent *upload = m_upload) {
        qDebug() << Q_FUNC_INFO << "waiting for upload abort";
        if (!upload->abortEvent())
            return false;
        // The upload has stopped and will not complete: this event completes in its place.
        m_upload = nullptr;
        m_aborted = true;
        upload->deleteLater();
        finish(false);
        return true;
    }
    if (YDownloadEvent *download = m_download) {
        if (!download->abortEvent())
            return false; // it completes once its own conflict has stopped
        disconnect(download, &YAbstractEvent::eventCompleted, this, &YConflictedFileEvent::downloadCompleted);
        m_download = nullptr;
        m_aborted = true;
        download->deleteLater();
        finish(false);
        return true;
    }
    if (m_copyId != 0 && m_stub) {
        QObject::disconnect(m_stubConnection);
        m_stub->abort(m_copyId);
        m_copyId = 0;
    }
    m_aborted = true;
    finish(false);
    return true;
}

} // namespace YSync
