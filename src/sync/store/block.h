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
    // the file record to hand to the retried download; the message is the
    // text of the failure that raised the block, for the user.
    Block(int type, const QString &path, std::shared_ptr<SyncManagerMessage::SyncFile> file = nullptr,
          const QString &message = QString());
    // A stored row; columns the record lacks keep the defaults of a new block.
    // The message is not stored: a block read back has none.
    static Block fromRecord(const QSqlRecord &record);

    int type() const { return m_type; }
    QString path() const { return m_path; }
    qint64 id() const { return m_id; }
    int attempts() const { return m_attempts; }
    // Seconds since 1970 UTC of the last retry; 0 when never retried.
    qint64 lastAttempt() const { return m_lastAttempt; }
    bool isOngoing() const { return m_ongoing; }
    std::shared_ptr<SyncManagerMessage::SyncFile> file() const { return m_file; }
    QString message() const { return m_message; }

    void setId(qint64 id) { m_id = id; }
    void setPath(const QString &path) { m_path = path; }
    void setAttempts(int attempts) { m_attempts = attempts; }
    void setLastAttempt(qint64 seconds) { m_lastAttempt = seconds; }
    void setOngoing(bool ongoing) { m_ongoing = ongoing; }
    void setFile(std::shared_ptr<SyncManagerMessage::SyncFile> file) { m_file = std::move(file); }
    void setMessage(const QString &message) { m_message = message; }

    // Type groups: delete 1, 2; upload 3; capacity 4; download 5, 6, 10;
    // root missing 7, 9. Type 8 belongs to none.
    bool isDelete() const;
    bool isUpload() const;
    bool isCapacity() const;
    bool isDownload() const;
    bool isRootMissing() const;

    // One more attempt, made now (on the process clock).
    void touchAttempt();
    // -1 when never attempted, else the seconds since the last attempt.
    qint64 secondsSinceLastAttempt() const;

    // Whether this block stops operations on the path. Paths compare exactly;
    // a delete-folder block also stops everything strictly below its folder.
    // Types 7 to 10 and unknown types stop nothing.
    bool matchesPath(const QString &path) const;
    // One line for log lines and problem lists.
    QString description() const;

private:
    int m_attempts = 0;
    qint64 m_lastAttempt = 0;
    qint64 m_id = -1;
    QString m_path;
    int m_type = InvalidBlock;
    bool m_ongoing = false;
    std::shared_ptr<SyncManagerMessage::SyncFile> m_file;
    QString m_message;
};

// The stored name of a type; "InvalidBat" for any other value.
QString blockTypeToString(int type);
// The type whose name equals the text exactly (case-sensitive); 0 otherwise.
int blockTypeFromString(const QString &text);
// The type itself for 1 to 10, else 0.
int validBlockType(int type);

// The counts of the blocks held, by kind, for the user interface.
struct BlockState
{
    int deleteFolders = 0;  // type 2
    int deleteFiles = 0;    // type 1
    int uploads = 0;        // type 3
    int capacity = 0;       // type 4
    int downloads = 0;      // type 6
    int downloadErrors = 0; // types 5 and 10
    int rootMissing = 0;    // types 7 and 9

    // Counts one block by its type; write-lock and unknown blocks count nowhere.
    void count(const Block &block);
    bool isEmpty() const;
    bool operator==(const BlockState &other) const;
    bool operator!=(const BlockState &other) const { return !(*this == other); }
};

} // namespace YSync

Q_DECLARE_METATYPE(YSync::Block)
Q_DECLARE_METATYPE(YSync::BlockState)
Q_DECLARE_METATYPE(std::shared_ptr<YSync::BlockState>)
