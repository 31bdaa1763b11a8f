#pragma once

// The comparison records of the full reconciliation: one file on the local
// side (disk or database row) and one file on the remote side (listing or
// database row). Each carries a SHA-1 key over the fields that decide
// whether the file is unchanged; equality and hashing use the key alone, the
// other fields only travel along. Paths enter the key as UTF-8 bytes, so two
// names that differ in any character give different keys.

#include "fileio.h"
#include "syncfile.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <array>

class QFileInfo;
class YSyncFile;

namespace YSync {

// A SHA-1 digest, held in place: a set of a hundred thousand fingerprints
// needs no second allocation per entry for it.
class FingerprintKey
{
public:
    static constexpr int Size = 20;
    FingerprintKey() { m_bytes.fill(0); }
    FingerprintKey(const unsigned char *digest, int size);
    QByteArray bytes() const { return QByteArray(reinterpret_cast<const char *>(m_bytes.data()), Size); }
    bool operator==(const FingerprintKey &other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const FingerprintKey &other) const { return m_bytes != other.m_bytes; }
    uint hash(uint seed) const { return qHashBits(m_bytes.data(), Size, seed); }

private:
    std::array<uchar, Size> m_bytes;
};

class FileFingerprint
{
public:
    FileFingerprint() = default;
    // Key: SHA-1 over the decimal size, the decimal modification second and
    // the UTF-8 bytes of the local path, each field ended by a zero byte.
    // modifiedMs (the time in milliseconds a row recorded, 0 when unknown)
    // only travels along.
    FileFingerprint(qint64 size, qint64 modified, const QString &localPath, qint64 modifiedMs = 0);

    // The row's local size, modification time and local path.
    static FileFingerprint fromRow(const YSyncFile &row);
    // The file's size (links followed), last-modified second and absolute path.
    static FileFingerprint fromFileInfo(const QFileInfo &info);
    // The same from the details a folder listing read for the file (which is
    // no link): its size, last-modified second and the path given.
    static FileFingerprint fromStat(const QString &path, const yfs::FileStat &stat);
    // The record's size, modification time and local path.
    static FileFingerprint fromSyncFile(const SyncManagerMessage::SyncFile &file);

    qint64 size() const { return m_size; }
    qint64 modified() const { return m_modified; }
    qint64 modifiedMs() const { return m_modifiedMs; }
    const QString &localPath() const { return m_localPath; }
    // For a record: the file, whose time is fileMs, was written again within
    // the recorded second (YSync::writtenWithinSecond).
    bool writtenSince(qint64 fileMs) const;
    // The same file with a key of its own: one written again within the
    // second a record holds is not that record.
    FileFingerprint writtenAgain() const;
    QByteArray key() const { return m_key.bytes(); }
    uint hash(uint seed) const { return m_key.hash(seed); }

    bool operator==(const FileFingerprint &other) const { return m_key == other.m_key; }
    bool operator!=(const FileFingerprint &other) const { return m_key != other.m_key; }

    // Takes the other's path where it is the same text, so that the two hold
    // one copy of it between them (the views of a large sync folder hold
    // mostly the same paths).
    void shareTexts(const FileFingerprint &other);

private:
    qint64 m_size = 0;
    qint64 m_modified = 0;
    qint64 m_modifiedMs = 0;
    QString m_localPath;
    FingerprintKey m_key;
};

class RemoteFingerprint
{
public:
    RemoteFingerprint() = default;
    // Key: SHA-1 over the decimal size, the text "0", the UTF-8 bytes of the
    // remote path and the checksum, each field ended by a zero byte. The
    // times and the revision take no part.
    RemoteFingerprint(qint64 size, const QString &remotePath, const QString &localPath, const QString &checksum,
                      qint64 modified = 0, qint64 created = 0, int revision = 0);

    // Every field of a listed file.
    static RemoteFingerprint fromSyncFile(const SyncManagerMessage::SyncFile &file);
    // The engine's file record of a listed file: size, revision, checksum,
    // times and both paths.
    SyncManagerMessage::SyncFile toSyncFile() const;
    // The row's local size, remote path, local path and checksum; times and
    // revision stay unset.
    static RemoteFingerprint fromRow(const YSyncFile &row);

    qint64 size() const { return m_size; }
    const QString &remotePath() const { return m_remotePath; }
    const QString &localPath() const { return m_localPath; }
    const QString &checksum() const { return m_checksum; }
    qint64 modified() const { return m_modified; }
    qint64 created() const { return m_created; }
    int revision() const { return m_revision; }
    QByteArray key() const { return m_key.bytes(); }
    uint hash(uint seed) const { return m_key.hash(seed); }

    bool operator==(const RemoteFingerprint &other) const { return m_key == other.m_key; }
    bool operator!=(const RemoteFingerprint &other) const { return m_key != other.m_key; }

    // Takes the other's paths and checksum where each is the same text.
    void shareTexts(const RemoteFingerprint &other);

private:
    qint64 m_size = 0;
    QString m_remotePath;
    QString m_localPath;
    QString m_checksum;
    qint64 m_modified = 0;
    qint64 m_created = 0;
    int m_revision = 0;
    FingerprintKey m_key;
};

inline uint qHash(const FileFingerprint &f, uint seed = 0) { return f.hash(seed); }
inline uint qHash(const RemoteFingerprint &f, uint seed = 0) { return f.hash(seed); }

using FileFingerprintSet = QSet<FileFingerprint>;
using RemoteFingerprintSet = QSet<RemoteFingerprint>;

} // namespace YSync
