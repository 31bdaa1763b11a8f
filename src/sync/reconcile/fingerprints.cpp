#include "fingerprints.h"

#include "filesystem.h"
#include "ysyncfile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QVarLengthArray>

#include <algorithm>
#include <charconv>

// The plain SHA-1 calls, which the library keeps beside its digest
// interface (see FingerprintKey's making below).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace YSync {

namespace {

// The bytes a key is the SHA-1 of: fields one after another, each ended by
// a zero byte, gathered in one buffer (on the stack for a usual path), as a
// reconciliation makes a fingerprint of every file of every view.
class KeyInput
{
public:
    void number(qint64 value)
    {
        char digits[24];
        const auto made = std::to_chars(digits, digits + sizeof digits, value);
        field(digits, int(made.ptr - digits));
    }
    void text(const char *value) { field(value, int(qstrlen(value))); }
    // The text's UTF-8 bytes.
    void text(const QString &value)
    {
        const int start = m_bytes.size();
        m_bytes.resize(start + value.size());
        char *to = m_bytes.data() + start;
        for (const QChar c : value) {
            if (c.unicode() >= 0x80) {
                m_bytes.resize(start);
                const QByteArray utf8 = value.toUtf8();
                return field(utf8.constData(), utf8.size());
            }
            *to++ = char(c.unicode());
        }
        m_bytes.append('\0');
    }
    FingerprintKey key() const
    {
        // SHA-1 straight from the crypto library, which uses the processor's
        // SHA instructions where it has them: a reconciliation makes four
        // keys per file. Its generic digest interface would make and free
        // the algorithm's state for every key, which costs more than the
        // digest of a path.
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA_CTX sha1;
        SHA1_Init(&sha1);
        SHA1_Update(&sha1, m_bytes.constData(), size_t(m_bytes.size()));
        SHA1_Final(digest, &sha1);
        return FingerprintKey(digest, SHA_DIGEST_LENGTH);
    }

private:
    void field(const char *data, int size)
    {
        m_bytes.append(data, size);
        m_bytes.append('\0');
    }

    QVarLengthArray<char, 512> m_bytes;
};

// Makes `mine` share `theirs`' data when the two are the same text.
void share(QString &mine, const QString &theirs)
{
    if (mine == theirs)
        mine = theirs;
}

} // namespace

FingerprintKey::FingerprintKey(const unsigned char *digest, int size)
{
    m_bytes.fill(0);
    std::copy_n(digest, qMin(size, Size), m_bytes.begin());
}

FileFingerprint::FileFingerprint(qint64 size, qint64 modified, const QString &localPath, qint64 modifiedMs)
    : m_size(size), m_modified(modified), m_modifiedMs(modifiedMs), m_localPath(localPath)
{
    KeyInput input;
    input.number(size);
    input.number(modified);
    input.text(localPath);
    m_key = input.key();
}

bool FileFingerprint::writtenSince(qint64 fileMs) const
{
    return writtenWithinSecond(m_modified, m_modifiedMs, fileMs);
}

FileFingerprint FileFingerprint::writtenAgain() const
{
    FileFingerprint again = *this;
    KeyInput input;
    input.number(m_size);
    input.number(m_modified);
    input.text(m_localPath);
    input.text("written again");
    again.m_key = input.key();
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
    KeyInput input;
    input.number(size);
    input.text("0");
    input.text(remotePath);
    input.text(checksum);
    m_key = input.key();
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
