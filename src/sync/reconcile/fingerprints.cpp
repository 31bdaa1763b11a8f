#include "fingerprints.h"

#include "filesystem.h"
#include "ysyncfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

namespace YSync {

namespace {

void addField(QCryptographicHash &hash, const QByteArray &bytes)
{
    hash.addData(bytes);
    hash.addData("\0", 1);
}

// Makes `mine` share `theirs`' data when the two are the same text.
void share(QString &mine, const QString &theirs)
{
    if (mine == theirs)
        mine = theirs;
}

} // namespace

FingerprintKey::FingerprintKey(const QByteArray &digest)
{
    m_bytes.fill(0);
    std::copy_n(digest.constData(), qMin(digest.size(), Size), m_bytes.begin());
}

FileFingerprint::FileFingerprint(qint64 size, qint64 modified, const QString &localPath, qint64 modifiedMs)
    : m_size(size), m_modified(modified), m_modifiedMs(modifiedMs), m_localPath(localPath)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    addField(hash, QByteArray::number(size));
    addField(hash, QByteArray::number(modified));
    addField(hash, localPath.toUtf8());
    m_key = FingerprintKey(hash.result());
}

bool FileFingerprint::writtenSince(qint64 fileMs) const
{
    return writtenWithinSecond(m_modified, m_modifiedMs, fileMs);
}

FileFingerprint FileFingerprint::writtenAgain() const
{
    FileFingerprint again = *this;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(m_key.bytes());
    addField(hash, QByteArrayLiteral("written again"));
    again.m_key = FingerprintKey(hash.result());
    return again;
}

void FileFingerprint::shareTexts(const FileFingerprint &other)
{
    share(m_localPath, other.m_localPath);
}

FileFingerprint FileFingerprint::fromRow(const YSyncFile &row)
{
    return FileFingerprint(row.localSize(), row.modified(), row.localPath(), row.modifiedMs());
}

FileFingerprint FileFingerprint::fromFileInfo(const QFileInfo &info)
{
    return FileFingerprint(FileSystem::FileSize(info), info.lastModified().toSecsSinceEpoch(),
                           info.absoluteFilePath());
}

FileFingerprint FileFingerprint::fromStat(const QString &path, const yfs::FileStat &stat)
{
    // Whole seconds as QFileInfo's last-modified time gives them.
    return FileFingerprint(stat.size, stat.modifiedMs / 1000, path);
}

FileFingerprint FileFingerprint::fromSyncFile(const SyncManagerMessage::SyncFile &file)
{
    return FileFingerprint(file.size, file.modified, file.localPath);
}

RemoteFingerprint::RemoteFingerprint(qint64 size, const QString &remotePath, const QString &localPath,
                                     const QString &checksum, qint64 modified, qint64 created, int revision)
    : m_size(size),
      m_remotePath(remotePath),
      m_localPath(localPath),
      m_checksum(checksum),
      m_modified(modified),
      m_created(created),
      m_revision(revision)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    addField(hash, QByteArray::number(size));
    addField(hash, QByteArrayLiteral("0"));
    addField(hash, remotePath.toUtf8());
    addField(hash, checksum.toUtf8());
    m_key = FingerprintKey(hash.result());
}

void RemoteFingerprint::shareTexts(const RemoteFingerprint &other)
{
    share(m_remotePath, other.m_remotePath);
    share(m_localPath, other.m_localPath);
    share(m_checksum, other.m_checksum);
}

RemoteFingerprint RemoteFingerprint::fromSyncFile(const SyncManagerMessage::SyncFile &file)
{
    return RemoteFingerprint(file.size, file.remotePath, file.localPath, file.checksum, file.modified, file.created,
                             file.revision);
}

SyncManagerMessage::SyncFile RemoteFingerprint::toSyncFile() const
{
    SyncManagerMessage::SyncFile file;
    file.size = m_size;
    file.revision = m_revision;
    file.checksum = m_checksum;
    file.modified = m_modified;
    file.created = m_created;
    file.localPath = m_localPath;
    file.remotePath = m_remotePath;
    return file;
}

RemoteFingerprint RemoteFingerprint::fromRow(const YSyncFile &row)
{
    return RemoteFingerprint(row.localSize(), row.remotePath(), row.localPath(), row.checksum());
}

} // namespace YSync
