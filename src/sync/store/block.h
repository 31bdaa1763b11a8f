#pragma once

// An operation the sync engine could not finish on one path and retries
// later. The database keeps blocks in ywt_blockingevents, their type by name.

#include "syncfile.h"

#include <QMetaType>
#include <QString>

#include <memory>

class QSqlRecord;

namespace YSync {

class Block
{
public:
    enum Type {
        InvalidBlock = 0,
        BlockedDeleteFile = 1,     // local path
        BlockedDeleteFolder = 2,   // local path
        BlockedUploadFile = 3,     // local path
        BlockedUploadCapacity = 4, // local path
        BlockedDownload404 = 5,    // remote path
        BlockedDownload = 6,       // remote path
        BlockMissingDRoot = 7,     // local path
        BlockWriteLock = 8,        // local path
        BlockMissingURoot = 9,     // local path
        BlockNoSpaceOnDevice = 10, // remote path
    };

    Block() = default;
    // A new block: no attempts yet, not stored (id -1). Download blocks carry
    // the file record to hand to the retried download.
    Block(int type, const QString &path, std::shared_ptr<SyncManagerMessage::SyncFile> file = nullptr);
    // A stored row; columns the record lacks keep the defaults of a new block.
    static Block fromRecord(const QSqlRecord &record);

    int type() const { return m_type; }
    QString path() const { return m_path; }
    qint64 id() const { return m_id; }
    int attempts() const { return m_attempts; }
    // Seconds since 1970 UTC of the last retry; 0 when never retried.
    qint64 lastAttempt() const { return m_lastAttempt; }
    bool isOngoing() const { return m_ongoing; }
    std::shared_ptr<SyncManagerMessage::SyncFile> file() const { return m_file; }

    void setId(qint64 id) { m_id = id; }
    void setPath(const QString &path) { m_path = path; }
    void setAttempts(int attempts) { m_attempts = attempts; }
    void setLastAttempt(qint64 seconds) { m_lastAttempt = seconds; }
    void setOngoing(bool ongoing) { m_ongoing = ongoing; }
    void setFile(std::shared_ptr<SyncManagerMessage::SyncFile> file) { m_file = std::move(file); }

private:
    int m_attempts = 0;
    qint64 m_lastAttempt = 0;
    qint64 m_id = -1;
    QString m_path;
    int m_type = InvalidBlock;
    bool m_ongoing = false;
    std::shared_ptr<SyncManagerMessage::SyncFile> m_file;
};

// The stored name of a type; "InvalidBat" for any other value.
QString blockTypeToString(int type);
// The type whose name equals the text exactly (case-sensitive); 0 otherwise.
int blockTypeFromString(const QString &text);
// The type itself for 1 to 10, else 0.
int validBlockType(int type);

} // namespace YSync

Q_DECLARE_METATYPE(YSync::Block)
