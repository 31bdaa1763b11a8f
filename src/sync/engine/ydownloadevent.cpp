#include "ydownloadevent.h"

#include "block.h"
#include "blockindex.h"
#include "blockretries.h"
#include "clock.h"
#include "errorhub.h"
#include "filesystem.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "pathpresence.h"
#include "synctrash.h"
#include "utils.h"
#include "yconflictedfileevent.h"
#include "ycopyevent.h"
#include "ynotification.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysyncfile.h"
#include "ysyncmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>

namespace YSync {

const QString DownloadSuffix = QStringLiteral(".yelvoclouddownload");

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YDLE");
    return l;
}

const QString EmptyMd5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
constexpr qint64 SpaceMargin = 10 * 1024 * 1024;

// The size of a download's unfinished file (a regular file, not a link); 0
// when there is none.
qint64 partialSize(const QString &path)
{
    const yfs::FileStat partial = FileSystem::Backend()->stat(path);
    return partial.exists && partial.isFile && !partial.isLink ? partial.size : 0;
}
// Change record kind of a file whose modification time was corrected.
constexpr int TimeCorrected = 3;

void reportInvalidReturn(const char *key, const QString &localPath)
{
    const QJsonObject report{{QStringLiteral("message"), localPath}};
    const QString text = QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact));
    YLOG_WARN(logger(), "%1 [%2]", QString::fromLatin1(key), text);
    Errorhub::instance()->report(Error(Error::InvalidRequest, text), QString::fromLatin1(key));
}

} // namespace

YDownloadEvent::YDownloadEvent() : YAbstractEvent(QStringLiteral("YDownloadEvent")) {}

YDownloadEvent::YDownloadEvent(bool blockedRetry) : YDownloadEvent()
{
    m_blockedRetry = blockedRetry;
}

YDownloadEvent::YDownloadEvent(const SyncManagerMessage::SyncFile &file) : YDownloadEvent()
{
    insertFile(file);
}

YDownloadEvent::YDownloadEvent(const YNote::YNotification &note) : YDownloadEvent()
{
    addFile(note);
}

QString YDownloadEvent::root() const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    return settings ? settings->local : QString();
}

bool YDownloadEvent::insertFile(SyncManagerMessage::SyncFile file)
{
    if (file.localPath.isEmpty() || m_files.contains(file.localPath))
        return false;
    // The file and its unfinished copy are written strictly inside the sync
    // folder, side by side: a file at the root's own path would write its
    // copy beside the sync folder, outside it.
    const QString folder = root();
    const QString partial = file.localPath + DownloadSuffix;
    if (folder.isEmpty() || !FileSystem::IsSubPath(folder, file.localPath) || !FileSystem::IsSubPath(folder, partial)
        || QFileInfo(partial).path() != QFileInfo(file.localPath).path()) {
        YLOG_WARN(logger(), "Not downloading %1: it is not inside the sync folder %2", Log::escaped(file.localPath),
                  Log::escaped(folder));
        return false;
    }
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    const QString parent = file.localPath.left(file.localPath.lastIndexOf(QLatin1Char('/')));
    if (cache && parent != root() && !cache->contains(parent))
        cache->ensureParentFolder(file.localPath);
    addWorkingPath(file.localPath);
    noteQueuedRow(file.localPath);
    m_files.insert(file.localPath, file);
    ++m_fileCount;
    m_totalBytes += file.size;
    return true;
}

bool YDownloadEvent::addFile(const YNote::YNotification &note)
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    SyncManagerMessage::SyncFile file;
    file.remotePath = (note.isMove() || note.isCopy()) ? note.toPath() : note.path();
    // A path from the service is taken only when it maps into the sync folder.
    const Error err = settings ? settings->mapRemotePath(file.remotePath, &file.localPath)
                               : Error(Error::InvalidState, QStringLiteral("No sync runs"));
    if (err.isError()) {
        YLOG_WARN(logger(), "Not downloading %1: %2", file.remotePath, err.message());
        return false;
    }
    file.size = note.size();
    file.revision = note.revision();
    file.checksum = note.md5();
    file.modified = note.modified();
    file.created = note.created();
    file.changeId = note.uuid().toString();
    file.actor = note.actorName();
    if (!isStarted() && m_files.contains(file.localPath)) {
        // A newer version of a file that waits here takes the place of the
        // one announced before it: fetched instead, the older one would be
        // taken as the service's last.
        SyncManagerMessage::SyncFile &held = m_files[file.localPath];
        m_totalBytes += file.size - held.size;
        held = file;
        noteQueuedRow(file.localPath);
        YLOG_DEBUG(logger(), "A newer version replaces the one waiting for download %1", note.describe());
        return true;
    }
    if (!insertFile(file)) {
        YLOG_WARN(logger(), "unable to add file to download event. duplicate add %1", note.describe());
        return false;
    }
    return true;
}

void YDownloadEvent::noteQueuedRow(const QString &localPath)
{
    const auto db = m_context ? m_context->database() : nullptr;
    if (!db)
        return;
    const YSyncFile row = db->getFileByLocalPath(localPath);
    m_queuedRows.insert(localPath, row.isValid() ? row.checksum().toLower() : QString());
}

bool YDownloadEvent::syncedSinceQueued(const QString &localPath, const YSyncFile &row) const
{
    const auto it = m_queuedRows.constFind(localPath);
    if (it == m_queuedRows.cend() || !row.isValid() || row.state() != YSyncFile::UpdatedFileState
        || row.checksum().isEmpty() || row.checksum().compare(it.value(), Qt::CaseInsensitive) == 0)
        return false;
    return !row.isModifiedOnDisk(QFileInfo(localPath));
}

bool YDownloadEvent::containsFile(const QString &localPath)
{
    for (auto it = m_files.begin(); it != m_files.end(); ++it) {
        if (it.key().compare(localPath, Qt::CaseInsensitive) == 0) {
            forgetFile(it);
            return true;
        }
    }
    return false;
}

bool YDownloadEvent::dropFile(const QString &localPath)
{
    const auto it = m_files.find(localPath);
    if (isStarted() || it == m_files.end())
        return false;
    forgetFile(it);
    return true;
}

void YDownloadEvent::forgetFile(QHash<QString, SyncManagerMessage::SyncFile>::iterator it)
{
    --m_fileCount;
    m_totalBytes -= it->size;
    removeWorkingPath(it.key());
    m_files.erase(it);
}

bool YDownloadEvent::abandonPathsUnder(const QString &path)
{
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (it.key().startsWith(path + QLatin1Char('/'), Qt::CaseInsensitive))
            m_abandoned.insert(it.key());
    }
    return !m_abandoned.isEmpty();
}

bool YDownloadEvent::containsPath(const QString &path)
{
    if (m_files.contains(path))
        return true;
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (it.key().compare(path, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool YDownloadEvent::coversPath(const QString &path)
{
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (FileSystem::IsSubPath(path, it.key()))
            return true;
        YLOG_TRACE(logger(), "No path hit here %1 != %2", path, it.key());
    }
    return false;
}

QString YDownloadEvent::description() const
{
    if (m_files.isEmpty())
        return QStringLiteral("Incomplete");
    QString text = QStringLiteral("Download - %1 / %2 files downloaded [%3 / %4]")
                       .arg(m_completed)
                       .arg(m_fileCount)
                       .arg(m_completedBytes)
                       .arg(m_totalBytes);
    if (m_failed >= 1)
        text += QStringLiteral(" but %1 download errors").arg(m_failed);
    return text;
}

bool YDownloadEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    if (m_files.isEmpty()) {
        m_success = true;
        m_finished = true;
        completeLater();
        return true;
    }
    if (YSyncManager *manager = m_context ? m_context->manager() : nullptr) {
        m_connections << connect(this, &YDownloadEvent::download_please, manager, &YSyncManager::download_please);
        m_connections << connect(manager, &YSyncManager::download_completed, this, &YDownloadEvent::completed_download);
    }
    QMetaObject::invokeMethod(this, "startDownloading", Qt::QueuedConnection);
    return true;
}

bool YDownloadEvent::storeRow(SyncManagerMessage::SyncFile &file, int state, YSyncFile *stored)
{
    const auto db = m_context ? m_context->database() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    YSyncFile row(file);
    if (cache)
        row.setFolderId(cache->parentId(file.localPath));
    row.setState(state);
    row.setUuid(YUuid(QUuid(file.changeId)));
    bool ok = false;
    if (db) {
        ok = db->insertFile(row);
        if (!ok) {
            const YSyncFile existing = db->getFileByRemotePath(file.remotePath);
            if (existing.isValid()) {
                row.setId(existing.id());
                ok = db->updateFile(row);
            }
        }
    }
    if (ok)
        file.id = row.id();
    if (stored)
        *stored = row;
    return ok;
}

void YDownloadEvent::startDownloading()
{
    m_freeSpace = FileSystem::FreeSpace(root());
    m_allocated = 0;
    // Answers, and a stop, may arrive while pending events are processed
    // between hand-overs: the pass goes on from a copy of the paths, and ends
    // at once when the event is gone.
    QPointer<YDownloadEvent> self(this);
    const QStringList paths = m_files.keys();
    m_handingOut = true;
    for (const QString &path : paths) {
        if (!self)
            return;
        if (m_aborting) {
            YLOG_DEBUG(logger(), "Abort started");
            break;
        }
        if (m_files.contains(path) && !m_handedOut.contains(path))
            handOut(path);
        QCoreApplication::processEvents();
    }
    // Files that joined while the pass ran follow it.
    while (self && !m_aborting && !m_joined.isEmpty()) {
        const QString path = m_joined.takeFirst();
        if (m_files.contains(path) && !m_handedOut.contains(path))
            handOut(path);
        QCoreApplication::processEvents();
    }
    if (!self)
        return;
    m_handingOut = false;
    finishDownloading();
}

bool YDownloadEvent::addToRunning(const YNote::YNotification &note)
{
    // Only a file of its own path, while the event still waits for answers;
    // a blocked download's retry stays what it was asked to be.
    if (!isStarted() || m_finished || m_aborting || m_blockedRetry || m_completed + m_failed >= m_fileCount)
        return false;
    SyncManagerMessage::SyncFile file;
    file.remotePath = note.path();
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings || settings->mapRemotePath(file.remotePath, &file.localPath).isError() || containsPath(file.localPath))
        return false;
    if (!addFile(note))
        return false;
    YLOG_TRACE(logger(), "Joins the running download %1", note.describe());
    if (m_handingOut) {
        m_joined.append(file.localPath);
    } else {
        // The pass over the first files is over: this one goes out now.
        QPointer<YDownloadEvent> self(this);
        handOut(file.localPath);
        if (self)
            finishDownloading();
    }
    return true;
}

void YDownloadEvent::handOut(const QString &path)
{
    const auto db = m_context ? m_context->database() : nullptr;
    const auto cache = m_context ? m_context->folderCache() : nullptr;
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    const qint64 freeSpace = m_freeSpace;
    qint64 &allocated = m_allocated;
    auto it = m_files.find(path);
    if (it == m_files.end())
        return;
    m_handedOut.insert(path);
    SyncManagerMessage::SyncFile file = *it;
    const YSyncFile row = db ? db->getFileByLocalPath(file.localPath) : YSyncFile();
    // A blocked download's retry fetches the service's version first: while
    // it cannot come down, the local version waits as it is (the service
    // may yet delete or move its version), and the conflict is settled once
    // it has come down.
    if (!m_blockedRetry && unseenLocalVersion(file.localPath)) {
        resolveAsConflict(file);
        return;
    }
    // A file that cannot be looked at (a folder above it closed to us) may
    // well be there: its row still names the version last in step, which a
    // failed download must leave as it is.
    if (row.isValid() && !FileSystem::IsAbsent(file.localPath)) {
        file.id = row.id();
        it->id = row.id();
        // The row speaks for the disk only while it is in step and the
        // file is as it recorded: a row left by a failed download names
        // the service's content, not what lies on the disk.
        const bool sameContent = file.checksum.compare(row.checksum(), Qt::CaseInsensitive) == 0
                                 && row.state() == YSyncFile::UpdatedFileState
                                 && !row.isModifiedOnDisk(QFileInfo(file.localPath));
        if (sameContent && file.size == row.localSize() && file.modified == row.modified()) {
            YLOG_TRACE(logger(), "Already good %1", file.localPath);
            completed_download(file, Error());
            return;
        }
        if (sameContent && file.size == row.localSize()) {
            completed_modify_update(file, row);
            return;
        }
        if (syncedSinceQueued(file.localPath, row)) {
            // Fetched, this version would replace what the path was
            // synced to since, unseen. A full check afterwards brings
            // down whatever the service holds that is newer still.
            YLOG_INFO(logger(), "Not downloading %1 over %2: the file was synced again since it was queued",
                      file.checksum, file.localPath);
            forgetFile(it);
            if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
                manager->confirmAfterCurrent();
            return;
        }
    } else {
        if (cache && cache->contains(file.localPath)) {
            YLOG_WARN(logger(), "Folder turned file. Deleting folder before download %1 ", file.localPath);
            if (!cache->removeFolder(file.localPath))
                YLOG_WARN(logger(), "Unable to clear folder for file... %1", file.localPath);
            if (FileSystem::Exists(file.localPath)) {
                if (ignore)
                    ignore->addBusyPath(file.localPath, BusyLocalDelete);
                const Error err = trashLocalPath(root(), file.localPath);
                if (err.isError())
                    YLOG_WARN(logger(), "Unable to delete folder for file %1", file.localPath);
                if (ignore)
                    ignore->finishPath(file.localPath, BusyLocalDelete);
            }
        }
        if (file.checksum.compare(EmptyMd5, Qt::CaseInsensitive) == 0 && !FileSystem::IsDirectory(file.localPath)) {
            const bool existed = FileSystem::Exists(file.localPath);
            QFile empty(file.localPath);
            if (empty.open(QIODevice::ReadWrite)) {
                empty.close();
                if (!existed && ignore) {
                    ignore->addBusyPath(file.localPath, BusyLocalWrite);
                    ignore->finishPath(file.localPath, BusyLocalWrite, localFileStamp(file.localPath));
                }
                YSyncFile stored;
                if (!storeRow(file, YSyncFile::UpdatedFileState, &stored))
                    YLOG_WARN(logger(), "Unable to insert during quickpath : %1", file.remotePath);
                it->id = file.id;
                YLOG_TRACE(logger(), "quick path for zero byte file: %1", file.localPath);
                completed_modify_update(file, stored);
                return;
            }
        }
    }
    // Content that lies in the sync folder already is copied from there,
    // never over what is at the file's path. Not for a blocked download's
    // retry: its path may have moved or gone on the service since, and
    // only the service can say whether the file is still there.
    const bool missing = FileSystem::IsAbsent(file.localPath);
    if (!m_blockedRetry && missing && !QFileInfo(file.localPath).isSymLink() && db) {
        const YSyncFile same = db->hasChecksum(file.checksum, file.localPath);
        const QFileInfo sourceInfo(same.localPath());
        if (same.isValid() && sourceInfo.isFile() && !sourceInfo.isSymLink()) {
            if (!storeRow(file, YSyncFile::CopyingFileState, nullptr))
                YLOG_WARN(logger(), "Unable to insert : %1", file.remotePath);
            it->id = file.id;
            const qint64 needed = file.size + SpaceMargin;
            if (freeSpace >= 0 && !(freeSpace > allocated + needed)) {
                const QString text = QStringLiteral("### No space left: [%1] needed [%2] available for [%4]%3")
                                         .arg(format_size(needed), format_size(freeSpace), file.remotePath,
                                              QString::number(file.id));
                completed_download(file, Error(Error::NoSpaceOnDevice, text));
                return;
            }
            allocated += file.size;
            YLOG_DEBUG(logger(), "Copy %1 >> %2 >> %3", file.checksum, same.localPath(), file.localPath);
            auto *copy = new YCopyEvent(file, same.localPath(), file.localPath);
            // An event that goes takes its copies with it (each waits for its bytes).
            copy->setParent(this);
            m_copies.insert(copy);
            connect(copy, &YAbstractEvent::eventCompleted, this, &YDownloadEvent::finisheCopying);
            copy->start();
            return;
        }
    }
    if (!row.isValid() || missing) {
        if (!storeRow(file, YSyncFile::DownloadingFileState, nullptr))
            YLOG_WARN(logger(), "Unable to insert : %1", file.remotePath);
        it->id = file.id;
    }
    // The unfinished file of an earlier try holds part of it already:
    // the download goes on from there.
    const qint64 stillToCome = std::max<qint64>(0, file.size - partialSize(file.localPath + DownloadSuffix));
    const qint64 needed = stillToCome + SpaceMargin;
    if (freeSpace >= 0 && !(freeSpace > allocated + needed)) {
        const QString text = QStringLiteral("### No space left: [%1] needed [%2] available (%3 already allocated) for [%5]%4")
                                 .arg(format_size(needed), format_size(freeSpace),
                                      format_size(allocated), file.remotePath, QString::number(file.id));
        completed_download(file, Error(Error::NoSpaceOnDevice, text));
        return;
    }
    // Nothing is written into a sync folder that is not the one synced
    // (gone, replaced by a link or by another folder): no folder is made
    // on the way, least of all the sync folder itself.
    if (YSyncManager *manager = m_context ? m_context->manager() : nullptr; manager && !manager->rootReady()) {
        completed_download(file, Error(Error::UnavailableMountpoint,
                                       QStringLiteral("The sync folder is not available: %1 is not downloaded")
                                           .arg(file.localPath)));
        return;
    }
    allocated += stillToCome;
    noteMissingFolder(file.localPath);
    const yfs::FileStat folder = FileSystem::Backend()->stat(file.localPath.left(file.localPath.lastIndexOf(QLatin1Char('/'))));
    if (folder.isDir && !folder.isLink)
        m_handedOutFolders.insert(file.localPath, qMakePair(folder.device, folder.inode));
    file.localPath += DownloadSuffix;
    emit download_please(file);
}

namespace {

bool sameContent(const QString &a, const QString &b)
{
    QFile x(a), y(b);
    if (x.size() != y.size() || !x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly))
        return false;
    while (!x.atEnd()) {
        if (x.read(1 << 16) != y.read(1 << 16))
            return false;
    }
    return true;
}

} // namespace

bool YDownloadEvent::unseenLocalVersion(const QString &localPath) const
{
    const QFileInfo info(localPath);
    if (!info.isFile() || info.isSymLink())
        return false;
    const auto db = m_context ? m_context->database() : nullptr;
    const YSyncFile row = db ? db->getFileByLocalPath(localPath) : YSyncFile();
    // A blocked row over a file left as it was names the version last in step.
    const bool inStep = row.isValid()
                        && (row.state() == YSyncFile::UpdatedFileState || row.state() == YSyncFile::BlockedFileState)
                        && !row.isModifiedOnDisk(info);
    return !inStep;
}

void YDownloadEvent::resolveAsConflict(const SyncManagerMessage::SyncFile &file)
{
    YLOG_INFO(logger(), "%1 changed since it was last synced: an edit keeps the name and goes up, the service's "
                        "version %2 is kept beside it under the conflict name",
              Log::escaped(file.localPath), file.checksum);
    auto *conflict = new YConflictedFileEvent(file.remotePath);
    // Times the notice left out are not asked of the row, which names
    // another version.
    conflict->setServerInfo(file.checksum, std::max<qint64>(0, file.size), std::max<qint64>(0, file.modified),
                            file.created > 0 ? file.created : std::max<qint64>(0, file.modified), file.revision);
    conflict->setParent(this);
    m_conflicts.insert(conflict, file);
    connect(conflict, &YAbstractEvent::eventCompleted, this, &YDownloadEvent::conflictCompleted);
    conflict->start();
}

void YDownloadEvent::conflictCompleted()
{
    auto *conflict = qobject_cast<YConflictedFileEvent *>(sender());
    if (!conflict || !m_conflicts.contains(conflict))
        return;
    const SyncManagerMessage::SyncFile file = m_conflicts.take(conflict);
    appendResults(conflict->results());
    const bool ok = conflict->succeeded();
    conflict->deleteLater();
    removeWorkingPath(file.localPath);
    if (ok) {
        ++m_completed;
        m_completedBytes += file.size;
    } else {
        // Failed, the download fails with it and the whole state is
        // checked again, which finds both versions where they were.
        YLOG_WARN(logger(), "The conflict of %1 was not settled", Log::escaped(file.localPath));
        ++m_failed;
        m_failedBytes += file.size;
    }
    if (m_blockedRetry)
        blockretry::releaseBlock(file.remotePath, ok);
    finishDownloading();
}

bool YDownloadEvent::moveIntoPlace(const QString &localPath, const QString &temporary, bool hadSuffix, Error *err)
{
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    const bool finalExists = FileSystem::Exists(localPath);
    const bool temporaryExists = FileSystem::Exists(temporary);
    bool renamed = false;
    if (hadSuffix) {
        if (finalExists && unseenLocalVersion(localPath) && !sameContent(localPath, temporary)) {
            // Written meanwhile, and the download's folder moved: the user's
            // version stays, and the whole state is checked after this event,
            // which settles the two as a conflict.
            if (!QFile::remove(temporary))
                YLOG_WARN(logger(), "Unable to remove the download %1", temporary);
            *err = Error(Error::ConflictError,
                         QStringLiteral("%1 changed here during its download").arg(localPath));
            return false;
        }
        if (finalExists) {
            // The version the download replaces stays recoverable in the Trash.
            if (ignore)
                ignore->addBusyPath(localPath, BusyLocalDelete);
            const Error trashed = trashLocalPath(root(), localPath);
            if (ignore)
                ignore->finishPath(localPath, BusyLocalDelete);
            if (trashed.isError()) {
                YLOG_WARN(logger(), "[1] Unable to remove old version of file %1", localPath);
                *err = Error(QStringLiteral("Unable to remove previous version"));
                return false;
            }
            renamed = FileSystem::RenamePath(temporary, localPath);
            if (!renamed)
                YLOG_WARN(logger(), "Unable1 to rename file back to original name %1", localPath);
        } else {
            renamed = FileSystem::RenamePath(temporary, localPath);
            if (!renamed)
                YLOG_WARN(logger(), "Unable2 to rename file back to original name %1", localPath);
        }
    } else {
        if (!temporaryExists || finalExists)
            return true;
        renamed = FileSystem::RenamePath(temporary, localPath);
        if (!renamed)
            YLOG_WARN(logger(), "Unable3 to rename file back to original name %1", localPath);
    }
    if (!renamed) {
        *err = Error(QStringLiteral("Unable to rename to real version"));
        return false;
    }
    // The write really happened: its local echo is ours.
    if (ignore) {
        ignore->addBusyPath(localPath, BusyLocalWrite);
        ignore->finishPath(localPath, BusyLocalWrite, localFileStamp(localPath));
    }
    return true;
}

bool YDownloadEvent::moveIntoMovedFolder(const SyncManagerMessage::SyncFile &file, const QString &place, Error *err)
{
    // The unfinished file went along with the folder when it was open at the
    // time of the move; opened after it, it was written at the old place,
    // in a folder the user made there again (the download manager makes
    // none). That copy is the later one (a partial left at the new place is
    // an earlier attempt's).
    const QString atOldPlace = file.localPath + DownloadSuffix;
    const QString atNewPlace = place + DownloadSuffix;
    const QFileInfo old(atOldPlace);
    const bool wroteAtOldPlace = old.isFile() && !old.isSymLink();
    const QString written = wroteAtOldPlace ? atOldPlace : atNewPlace;
    const QFileInfo info(written);
    const QString folder = place.left(place.lastIndexOf(QLatin1Char('/')));
    if (!info.isFile() || info.isSymLink() || !FileSystem::IsDirectory(folder)) {
        // Moved on or deleted since: the file is not made at either place,
        // and the whole state is checked after this event.
        YLOG_WARN(logger(), "The download of %1 cannot follow its folder to %2", file.localPath, place);
        if (wroteAtOldPlace && !QFile::remove(atOldPlace))
            YLOG_WARN(logger(), "Unable to remove the download %1", atOldPlace);
        m_abandoned.insert(file.localPath);
        *err = Error(Error::InvalidState, QStringLiteral("The folder of the file moved away during its download"));
        return false;
    }
    YLOG_INFO(logger(), "The folder of %1 moved here during its download: the file goes to %2", file.localPath, place);
    if (wroteAtOldPlace) {
        const QFileInfo stale(atNewPlace);
        if (stale.isFile() && !stale.isSymLink() && !QFile::remove(atNewPlace))
            YLOG_WARN(logger(), "Unable to remove the partial download %1", atNewPlace);
    }
    // The download manager gave its time to the path it wrote to, which the
    // move took away when the file was open.
    if (file.modified != 0 && !FileSystem::SetModified(written, file.modified))
        YLOG_WARN(logger(), "Unable to set modified date : %1 %2", written, file.modified);
    return moveIntoPlace(place, written, true, err);
}

bool YDownloadEvent::followFolderMovedAway(const SyncManagerMessage::SyncFile &file)
{
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    if (!manager || m_aborting || m_finished || !m_files.contains(file.localPath))
        return false;
    const QString place = manager->placeAfterLocalFolderMoves(file.localPath);
    if (place == file.localPath || m_followedMoves.contains(place)
        || std::find(m_followedMoves.cbegin(), m_followedMoves.cend(), file.localPath) != m_followedMoves.cend())
        return false;
    YLOG_INFO(logger(), "The folder of %1 was moved away before its download was put in place: asked for again at %2", file.localPath, place);
    m_followedMoves.insert(place, file.localPath);
    SyncManagerMessage::SyncFile again = m_files.value(file.localPath);
    again.id = file.id;
    again.localPath = place + DownloadSuffix;
    emit download_please(again);
    return true;
}

bool YDownloadEvent::folderReplaced(const QString &localPath) const
{
    const auto handedOut = m_handedOutFolders.constFind(localPath);
    if (handedOut == m_handedOutFolders.cend())
        return false;
    const yfs::FileStat now = FileSystem::Backend()->stat(localPath.left(localPath.lastIndexOf(QLatin1Char('/'))));
    return !now.isDir || now.isLink || now.device != handedOut->first || now.inode != handedOut->second;
}

bool YDownloadEvent::awaitFolderReport(const QString &localPath, const SyncManagerMessage::SyncFile &received)
{
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    if (!manager || m_aborting || m_finished || m_waitedForFolder.contains(localPath) || !manager->intakeHolding())
        return false;
    YLOG_INFO(logger(), "The folder of %1 went away during its download: waiting for the local changes", localPath);
    m_waitedForFolder.insert(localPath);
    m_foldersGone.insert(localPath, received);
    if (!m_folderCheckDue) {
        m_folderCheckDue = true;
        yclock::singleShot(FolderCheckMs, this, [this] { checkFoldersGone(); });
    }
    return true;
}

void YDownloadEvent::checkFoldersGone()
{
    m_folderCheckDue = false;
    if (m_finished || m_aborting)
        return;
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    const bool waitMore = manager && manager->intakeHolding() && ++m_folderChecks < MaxFolderChecks;
    const QStringList waiting = m_foldersGone.keys();
    for (const QString &localPath : waiting) {
        SyncManagerMessage::SyncFile file = m_foldersGone.value(localPath);
        file.localPath = localPath;
        if (followFolderMovedAway(file)) {
            m_foldersGone.remove(localPath);
            continue;
        }
        if (waitMore)
            continue;
        // Deleted here, or moved in a way not reported in time.
        const SyncManagerMessage::SyncFile received = m_foldersGone.take(localPath);
        completed_download(received, Error(Error::RootDisappearedDownloadError,
                                           QStringLiteral("The folder of %1 is gone").arg(localPath)));
        if (m_finished)
            return;
    }
    if (!m_foldersGone.isEmpty() && !m_folderCheckDue) {
        m_folderCheckDue = true;
        yclock::singleShot(FolderCheckMs, this, [this] { checkFoldersGone(); });
    }
}

void YDownloadEvent::completed_download(SyncManagerMessage::SyncFile file, Error err)
{
    YLOG_TRACE(logger(), "Download %1 => %2", file.remotePath, err.message());
    const SyncManagerMessage::SyncFile received = file;
    const bool hadSuffix = file.localPath.endsWith(DownloadSuffix);
    if (hadSuffix)
        file.localPath.chop(DownloadSuffix.size());
    // Asked for again at the new place of its folder: written there.
    const bool followed = hadSuffix && m_followedMoves.contains(file.localPath);
    if (followed)
        file.localPath = m_followedMoves.value(file.localPath);
    // A file handed to a conflict is settled there: an answer for its path
    // now is the download that conflict runs, not ours.
    for (auto it = m_conflicts.cbegin(); it != m_conflicts.cend(); ++it) {
        if (it->localPath == file.localPath)
            return;
    }
    if (!m_files.contains(file.localPath)) {
        reportInvalidReturn("sync.download.invalidreturn.file", file.localPath);
        return;
    }
    if (m_finished)
        return;
    const auto db = m_context ? m_context->database() : nullptr;
    if (FileSystem::IsDirectory(file.localPath) && !file.localPath.endsWith(QLatin1String(".lnk"))) {
        reportInvalidReturn("sync.download.invalidreturn.dir", file.localPath);
        // Counted as a failure, so that the event still completes.
        if (m_workingPaths.contains(file.localPath)) {
            removeWorkingPath(file.localPath);
            ++m_failed;
            m_failedBytes += file.size;
        }
        finishDownloading();
        return;
    }
    // Each file is counted once: a second answer for it is not ours.
    if (!m_workingPaths.contains(file.localPath)) {
        reportInvalidReturn("sync.download.invalidreturn.file", file.localPath);
        return;
    }
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    if (!err.isError() && manager && !manager->rootReady()) {
        // The sync folder went away (or became a link) while the file came
        // down: it is not put into place there.
        err = Error(Error::UnavailableMountpoint,
                    QStringLiteral("The sync folder is not available: %1 is not put into place").arg(file.localPath));
    }
    if (!err.isError() && hadSuffix && !followed && manager
        && manager->placeAfterLocalFolderMoves(file.localPath) == file.localPath && folderReplaced(file.localPath)) {
        // The user moved the folder away while the file came down (and may
        // have made a new one at its path): the file is not put there. Our
        // working file goes from the old place; one the move took along is
        // found at the new place.
        const QString written = file.localPath + DownloadSuffix;
        const QFileInfo info(written);
        if (info.isFile() && !info.isSymLink() && !QFile::remove(written))
            YLOG_WARN(logger(), "Unable to remove the download %1", written);
        err = Error(Error::RootDisappearedDownloadError,
                    QStringLiteral("The folder of %1 was moved away during its download").arg(file.localPath));
    }
    if (err.code() == Error::RootDisappearedDownloadError) {
        if (followFolderMovedAway(file) || awaitFolderReport(file.localPath, received))
            return;
        // Moved or deleted by the user, which the intake has not reported
        // yet: the file is not made at the old place, and the whole state
        // is checked after this event.
        YLOG_INFO(logger(), "The folder of %1 went away during its download", file.localPath);
        m_abandoned.insert(file.localPath);
    }
    YSyncFile row = db ? db->getFileById(file.id) : YSyncFile();
    if (row.isValid())
        file.remotePath = row.remotePath();
    if (!err.isError() && hadSuffix && !followed && !m_aborting
        && (!manager || manager->placeAfterLocalFolderMoves(file.localPath) == file.localPath)
        && unseenLocalVersion(file.localPath) && !sameContent(file.localPath, file.localPath + DownloadSuffix)) {
        // Written here while the file came down: settled as a conflict, as
        // the full reconciliation does, the local version keeps its name.
        if (!QFile::remove(file.localPath + DownloadSuffix))
            YLOG_WARN(logger(), "Unable to remove the download %1", file.localPath + DownloadSuffix);
        SyncManagerMessage::SyncFile settled = m_files.value(file.localPath);
        settled.id = file.id;
        settled.remotePath = file.remotePath;
        resolveAsConflict(settled);
        return;
    }
    removeWorkingPath(file.localPath);
    const bool blockedRetry = m_blockedRetry || BlockIndex::hasDownloadBlockUnder(file.remotePath);

    // Where the file is put: a move of the user's that takes a folder above
    // it and waits behind this event takes the file to its new place, and
    // the folder moved away is not made again.
    const QString place = hadSuffix && manager ? manager->placeAfterLocalFolderMoves(file.localPath) : file.localPath;
    if (!err.isError() && place != file.localPath)
        moveIntoMovedFolder(file, place, &err);
    else if (!err.isError())
        moveIntoPlace(file.localPath, file.localPath + DownloadSuffix, hadSuffix, &err);
    if (err.code() == Error::ConflictError) {
        // Not a failure of the transfer: nothing is blocked, and the full
        // check that follows the failed event settles the conflict.
        m_abandoned.insert(file.localPath);
    }

    if (!err.isError()) {
        ++m_completed;
        m_completedBytes += file.size;
        YLOG_TRACE(logger(), "%1  Completed:%2 path:%3", description(),
                   QString::fromLatin1(m_completed + m_failed == m_fileCount ? "YES" : "NO"), file.localPath);
    } else {
        ++m_failed;
        m_failedBytes += file.size;
        YLOG_TRACE(logger(), "%1  Completed: %2 error: %3 path: %4", description(),
                   QString::fromLatin1(m_completed + m_failed == m_fileCount ? "YES" : "NO"), err.message(),
                   file.localPath);
    }

    if (!err.isError()) {
        if (m_aborting) {
            finishDownloading();
            return;
        }
        if (!row.isValid()) {
            YLOG_WARN(logger(), "Invalid file returned id:%1 path:%2", file.id, file.localPath);
            row = db ? db->getFileByLocalPath(file.localPath) : YSyncFile();
            if (!row.isValid()) {
                YLOG_WARN(logger(), "Still invalid : %1", file.localPath);
                finishDownloading();
                return;
            }
        }
        file.remotePath = row.remotePath();
        appendResult(ChangeRecord(ChangeRecord::Downloaded, 1, EventActor()));
        // A blocked download of this file is resolved.
        blockretry::releaseBlock(file.remotePath, true);
        row.setLocalSize(file.size);
        row.setState(YSyncFile::UpdatedFileState);
        const QFileInfo info(place);
        const qint64 onDisk = FileSystem::ModifiedMs(info) / 1000;
        if (onDisk != file.modified)
            YLOG_WARN(logger(), "MOD DIFF actual:%1 expected:%2 for : %3 (%4)", onDisk, file.modified, place,
                      QString::fromLatin1(info.exists() ? "Exists" : "Does not exist"));
        // The download set the file's time to that whole second; a write
        // later within it differs in its milliseconds.
        if (onDisk == file.modified)
            row.setModifiedMs(file.modified * 1000);
        else
            row.setModified(file.modified);
        row.setChecksum(file.checksum);
        if (!db || !db->updateFile(row))
            YLOG_ERROR(logger(), "Cannot update file after download complete %1", file.localPath);
        finishDownloading();
        return;
    }

    YLOG_WARN(logger(), "Download error [%1] %2 : %3", file.id, file.localPath, err.message());
    if (m_abandoned.contains(file.localPath) || m_aborting) {
        YLOG_TRACE(logger(), "Event returned while aborting %1", file.localPath);
        finishDownloading();
        return;
    }
    if (!row.isValid()) {
        YLOG_ERROR(logger(), "No such file for download error. No queue for you %1 %2", file.id, file.localPath);
        finishDownloading();
        return;
    }
    file.remotePath = row.remotePath();
    row.setState(YSyncFile::BlockedFileState);
    --m_fileCount;
    m_totalBytes -= file.size;
    --m_failed;
    m_failedBytes -= file.size;
    if (!db->updateFile(row))
        YLOG_ERROR(logger(), "Unable to set file to blockedfilestate %1", file.localPath);
    if (blockedRetry) {
        blockretry::releaseBlock(row.remotePath(), false);
    } else {
        int type = Block::BlockedDownload;
        if (err.code() == Error::DoesNotExist) {
            type = Block::BlockedDownload404;
            m_goneFromService = true;
        }
        else if (err.code() == Error::NoSpaceOnDevice)
            type = Block::BlockNoSpaceOnDevice;
        BlockIndex::addBlock(Block(type, row.remotePath(), std::make_shared<SyncManagerMessage::SyncFile>(file),
                                   err.message()));
    }
    finishDownloading();
}

void YDownloadEvent::completed_modify_update(SyncManagerMessage::SyncFile file, YSyncFile row)
{
    const auto db = m_context ? m_context->database() : nullptr;
    if (!FileSystem::SetModified(file.localPath, file.modified))
        YLOG_WARN(logger(), "Unable to set modified date : %1 %2", file.localPath, file.modified);
    const qint64 readBack = FileSystem::ModifiedMs(QFileInfo(file.localPath)) / 1000;
    if (readBack == file.modified)
        row.setModifiedMs(readBack * 1000);
    else
        row.setModified(readBack);
    YLOG_TRACE(logger(), "Set modified : %1 . Read modified back as : %2 for : %3", file.modified, readBack,
               file.localPath);
    if (!db || !db->updateFile(row))
        YLOG_WARN(logger(), "Unable to update file after mod update %1", file.localPath);
    removeWorkingPath(file.localPath);
    ++m_completed;
    m_completedBytes += file.size;
    // The file is good now: a blocked download of it is resolved too (else
    // its retry would stay out for ever and hold back every other one).
    blockretry::releaseBlock(row.isValid() ? row.remotePath() : file.remotePath, true);
    appendResult(ChangeRecord(TimeCorrected, 1));
    finishDownloading();
}

void YDownloadEvent::finisheCopying()
{
    auto *copy = qobject_cast<YCopyEvent *>(sender());
    if (!copy || !m_copies.contains(copy)) {
        YLOG_TRACE(logger(), "No event in mCopies for event %1", copy ? copy->description() : QString());
        return;
    }
    m_copies.remove(copy);
    SyncManagerMessage::SyncFile file = copy->file();
    const auto db = m_context ? m_context->database() : nullptr;
    const auto ignore = m_context ? m_context->ignoreList() : nullptr;
    if (!copy->succeeded()) {
        copy->deleteLater();
        // The source changed or went meanwhile, or something came to the
        // destination: the file is downloaded instead, unless the user's own
        // file is there now.
        if (!m_aborting && !FileSystem::Exists(file.localPath) && !QFileInfo(file.localPath).isSymLink()) {
            YLOG_DEBUG(logger(), "Local copy failed, downloading instead %1", file.localPath);
            if (!storeRow(file, YSyncFile::DownloadingFileState, nullptr))
                YLOG_WARN(logger(), "Unable to insert : %1", file.remotePath);
            if (m_files.contains(file.localPath))
                m_files[file.localPath].id = file.id;
            // The copy needed the folder as much: it is made here.
            makeMissingFolder(file.localPath);
            file.localPath += DownloadSuffix;
            emit download_please(file);
            return;
        }
        if (!QFileInfo::exists(copy->source()))
            m_success = false;
        removeWorkingPath(file.localPath);
        ++m_failed;
        m_failedBytes += file.size;
        finishDownloading();
        return;
    }
    // The new file is the engine's own: its local echo is expected.
    if (ignore) {
        ignore->addBusyPath(file.localPath, BusyLocalWrite);
        ignore->finishPath(file.localPath, BusyLocalWrite, localFileStamp(file.localPath));
    }
    appendResult(ChangeRecord(ChangeRecord::Downloaded, 1, EventActor()));
    YLOG_TRACE(logger(), "Download completed %1", file.localPath);
    removeWorkingPath(file.localPath);
    ++m_completed;
    m_completedBytes += file.size;
    if (!copy->result().newPath.isEmpty()) {
        YLOG_ERROR(logger(), "TODO:");
    } else {
        const QFileInfo info(file.localPath);
        file.size = info.size();
        file.modified = FileSystem::ModifiedMs(info) / 1000;
    }
    // The copy's time is a whole second, as its source's was on the service.
    if (!db || !db->updateFromSyncFile(file, file.modified * 1000))
        YLOG_ERROR(logger(), "Cannot update file after download complete %1", file.localPath);
    YLOG_TRACE(logger(), "Copied %1 - %2", file.localPath, file.remotePath);
    copy->deleteLater();
    finishDownloading();
}

bool YDownloadEvent::makeMissingFolder(const QString &localPath)
{
    const QString folder = localPath.left(localPath.lastIndexOf(QLatin1Char('/')));
    if (folder == root() || FileSystem::IsDirectory(folder))
        return false;
    const Error made = FileSystem::Backend()->makePathBelow(root(), folder);
    if (made.isError())
        YLOG_WARN(logger(), "Unable to make the folder %1 again: %2", folder, made.message());
    return true;
}

void YDownloadEvent::noteMissingFolder(const QString &localPath)
{
    if (!makeMissingFolder(localPath) || m_folderWasGone)
        return;
    // The user deleted the folder while another device changed this file:
    // the folder's delete was held back for it, and the files that were in
    // step there are deleted on the service only once the folder is back.
    YLOG_INFO(logger(), "The folder of %1 is gone here: the whole state is checked once it has come down", localPath);
    m_folderWasGone = true;
}

void YDownloadEvent::finishDownloading()
{
    if (m_finished || m_completed + m_failed < m_fileCount || !m_conflicts.isEmpty())
        return;
    // Files not yet handed out are still held as working paths.
    if (!m_aborting && !m_workingPaths.isEmpty())
        return;
    m_finished = true;
    if (m_folderWasGone && !m_aborting) {
        if (YSyncManager *manager = m_context ? m_context->manager() : nullptr)
            manager->confirmAfterCurrent();
    }
    for (const auto &c : qAsConst(m_connections))
        disconnect(c);
    if (!m_aborting) {
        YLOG_TRACE(logger(), "Completed download event %1", description());
    } else {
        YLOG_TRACE(logger(), "Aborted download event");
    }
    completeLater();
}

bool YDownloadEvent::abortEvent()
{
    YLOG_TRACE(logger(), "Event aborting %1", description());
    m_aborting = true;
    m_aborted = true;
    m_success = false;
    for (const auto &c : qAsConst(m_connections))
        disconnect(c);
    m_connections.clear();
    if (!m_copies.isEmpty())
        YLOG_TRACE(logger(), "Aborting %1 copies", m_copies.size());
    for (YCopyEvent *copy : qAsConst(m_copies)) {
        disconnect(copy, &YAbstractEvent::eventCompleted, this, &YDownloadEvent::finisheCopying);
        copy->abortEvent();
        copy->deleteLater();
    }
    m_copies.clear();
    // A conflict whose upload runs stops only when that upload has; the
    // event completes then.
    bool waiting = false;
    for (auto it = m_conflicts.cbegin(); it != m_conflicts.cend(); ++it) {
        YConflictedFileEvent *conflict = it.key();
        disconnect(conflict, &YAbstractEvent::eventCompleted, this, &YDownloadEvent::conflictCompleted);
        if (conflict->abortEvent()) {
            conflict->deleteLater();
            continue;
        }
        waiting = true;
        connect(conflict, &YAbstractEvent::eventCompleted, this, [this, conflict] {
            conflict->deleteLater();
            completeLater();
        });
    }
    m_conflicts.clear();
    releaseWorkingPaths();
    m_finished = true;
    return !waiting;
}

} // namespace YSync
