/*
 * Copies a local file into place by way of a temporary file, and offers helpers for walking a
 * folder tree and for setting or removing folder icons. The copy reads the source once, feeding
 * the same bytes to the temporary file and to the MD5, and renames only after size, checksum,
 * flush and close have all passed. The icon helpers work on one record file inside the folder,
 * which must be removed before the shared icon is set.
 */
#include "yfilecopy.h"

#include "filesystem.h"
#include "foldericon.h"
#include "logging.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FileCopy");
    return l;
}

constexpr qint64 ChunkBytes = 65536;

const QString ShareDotfileName = QStringLiteral(".yelvocloud");

} // namespace

QString CopyFileInstance::description() const
{
    return QStringLiteral("Copy %1 >> %2").arg(source, destination);
}

YFileCopy::YFileCopy(const CopyFileInstance *job) : m_job(job) {}

CopyResult YFileCopy::copy()
{
    // ok starts as false, so each early return below reports a failed copy without setting
    // anything.
    CopyResult result;
    if (!m_job)
        return result;
    const CopyFileInstance &job = *m_job;
    yfs::FileSystem &fs = *FileSystem::Backend();
    Error error;
    auto source = fs.open(job.source, yfs::Read, &error);
    if (!source) {
        YLOG_TRACE(logger(), "Could not open source file for local copy %1", job.description());
        return result;
    }
    // Truncate drops what an interrupted attempt may have left, so old bytes cannot trail the new
    // ones.
    auto temporary = fs.open(job.temporary, yfs::Write | yfs::Create | yfs::Truncate, &error);
    if (!temporary) {
        YLOG_ERROR(logger(), "Could not open dest file for local copy %1", job.description());
        return result;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    qint64 copied = 0;
    bool stopped = false;
    QByteArray chunk(int(ChunkBytes), Qt::Uninitialized);
    // A read gives the number of bytes obtained, 0 at the end and a negative number on error. With
    // full reads, 150000 bytes arrive as 65536, 65536 and 18928; only those n bytes are written
    // and hashed, since the rest of the buffer is stale.
    for (;;) {
        const qint64 n = source->read(chunk.data(), ChunkBytes, &error);
        if (n == 0)
            break;
        if (n < 0) {
            YLOG_TRACE(logger(), "No data from dest... %1", job.destination);
            stopped = true;
            break;
        }
        copied += n;
        if (temporary->writeAll(chunk.constData(), n).isError()) {
            YLOG_ERROR(logger(), "Problem writing data...");
            stopped = true;
            break;
        }
        md5.addData(chunk.constData(), int(n));
    }
    bool checked = true;
    // An empty file can pass too: the loop ends at once with copied at 0, and the digest is that
    // of no data. A size mismatch is logged only when the loop reached the end of the source,
    // because a stopped loop has logged its own reason.
    if (copied == job.size) {
        const QString digest = QString::fromLatin1(md5.result().toHex());
        if (digest.compare(job.checksum, Qt::CaseInsensitive) != 0) {
            YLOG_ERROR(logger(), "Checksum fail after copy %1", job.description());
            checked = false;
        }
    } else if (!stopped) {
        YLOG_ERROR(logger(), "Size fail ( %2 != %3 ) after copy %1", job.description(), copied, job.size);
        checked = false;
    }
    // The flush is skipped once the data is known to be bad. A modification time that cannot be
    // set is logged but does not fail the copy.
    const bool flushed = !stopped && checked && !temporary->flush().isError();
    if (flushed && temporary->setModified(job.modified).isError())
        YLOG_ERROR(logger(), "Unable to set modified date after copy");
    // Closed on success and failure alike, before the rename or the removal; the result counts
    // because a late write error may surface only here.
    const bool closed = !temporary->close().isError();
    source->close();
    if (!flushed || !closed) {
        // A copy that does not match is never put in place, nor kept.
        fs.remove(job.temporary);
        return result;
    }
    // What is at the destination (the user's file, or one that came meanwhile) stays.
    const Error renamed = fs.rename(job.temporary, job.destination, false);
    result.ok = !renamed.isError();
    if (!result.ok) {
        YLOG_ERROR(logger(), "Unable to move copy into place %1: %2", job.description(), renamed.message());
        fs.remove(job.temporary);
    }
    return result;
}

bool listRecursive(const QDir &folder, QStringList &folders, QStringList &files)
{
    const QFileInfoList entries = folder.entryInfoList(
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot,
        QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        // The folder is appended before the descent, so a caller creating folders in list order
        // has each parent first; deleting needs the reverse order.
        if (entry.isDir()) {
            folders.append(entry.absoluteFilePath());
            listRecursive(QDir(entry.absoluteFilePath()), folders, files);
        } else if (entry.isFile()) {
            files.append(entry.absoluteFilePath());
        }
    }
    return true;
}

bool isShareDotfile(const QString &path)
{
    return path.endsWith(ShareDotfileName);
}

bool isDesktopIni(const QString &path)
{
    return path.endsWith(platform::folderIconRecordName());
}

QString productIconPath()
{
    // The user's own icon theme folder, where file managers look for icons
    // by name as well.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/icons/hicolor/scalable/apps/yelvocloud-folder.svg");
}

QString sharedIconPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/iconshared.ico");
}

bool hasDesktopIni(const QString &folder)
{
    if (!FileSystem::Remove(folder + QLatin1Char('/') + platform::folderIconRecordName(), false))
        return false;
    return setCustomIcon(folder, sharedIconPath());
}

bool setCustomIcon(const QString &folder, const QString &iconFile)
{
    if (platform::setFolderIcon(folder, iconFile))
        return true;
    qDebug() << "Failed to set custom icon" << folder << iconFile;
    return false;
}

bool unsetCustomIcon(const QString &folder)
{
    const QString record = folder + QLatin1Char('/') + platform::folderIconRecordName();
    if (!QFileInfo::exists(record))
        return false;
    return FileSystem::Remove(record, false);
}

} // namespace YSync
