/*
 * Models one blocked operation and the tallies over many of them. The type number ties the code
 * together: it indexes the name table, selects the group tests, the path match and the
 * description, and picks the counter in BlockState. A new type therefore has to be considered in
 * each of these places. Rows come in through fromRecord(), which turns the stored name back into a
 * number, while the attempt fields change in memory and reach the database only when the owner
 * writes the block back.
 */
#include "block.h"

#include "clock.h"
#include "filesystem.h"

#include <QDebug>
#include <QSqlRecord>
#include <QVariant>

namespace YSync {

namespace {

// The position is the type number, so the order must follow Block::Type: entry 5 is
// "BlockedDownload404". The spellings are what the database holds; after a change, rows stored
// under the old name would read back as type 0.
const char *const TypeNames[] = {"InvalidBat",         "BlockedDeleteFile",   "BlockedDeleteFolder",
                                 "BlockedUploadFile",  "BlockedUploadCapacity", "BlockedDownload404",
                                 "BlockedDownload",    "BlockMissingDRoot",   "BlockWriteLock",
                                 "BlockMissingURoot",  "BlockNoSpaceOnDevice"};

} // namespace

Block::Block(int type, const QString &path, std::shared_ptr<SyncManagerMessage::SyncFile> file,
             const QString &message)
    : m_path(path), m_type(type), m_file(std::move(file)), m_message(message)
{
}

Block Block::fromRecord(const QSqlRecord &r)
{
    Block block;
    // Asking for the column first matters because a missing one yields an invalid variant, which
    // converts to 0 or an empty string. Without the test, an absent ywc_id would turn the default
    // id of -1 into 0.
    auto has = [&r](const char *name) { return r.indexOf(QLatin1String(name)) >= 0; };
    auto value = [&r](const char *name) { return r.value(QLatin1String(name)); };
    if (has("ywc_id"))
        block.m_id = value("ywc_id").toLongLong();
    if (has("ywc_type"))
        block.m_type = blockTypeFromString(value("ywc_type").toString());
    if (has("ywc_path"))
        block.m_path = value("ywc_path").toString();
    if (has("ywc_attempts"))
        block.m_attempts = int(value("ywc_attempts").toLongLong());
    if (has("ywc_lastattempt"))
        block.m_lastAttempt = value("ywc_lastattempt").toLongLong();
    return block;
}

bool Block::isDelete() const
{
    return m_type == BlockedDeleteFile || m_type == BlockedDeleteFolder;
}

bool Block::isUpload() const
{
    return m_type == BlockedUploadFile;
}

bool Block::isCapacity() const
{
    // Kept apart from isUpload(), so code that means both kinds of waiting upload has to ask both.
    return m_type == BlockedUploadCapacity;
}

bool Block::isDownload() const
{
    return m_type == BlockedDownload404 || m_type == BlockedDownload || m_type == BlockNoSpaceOnDevice;
}

bool Block::isRootMissing() const
{
    return m_type == BlockMissingDRoot || m_type == BlockMissingURoot;
}

void Block::touchAttempt()
{
    // Count and time move together, so that description() and the back-off see the same attempt.
    // The caller must store the block afterwards for the new values to survive a restart.
    ++m_attempts;
    m_lastAttempt = yclock::nowSecs();
}

qint64 Block::secondsSinceLastAttempt() const
{
    if (m_lastAttempt == 0)
        return -1;
    return yclock::nowSecs() - m_lastAttempt;
}

bool Block::matchesPath(const QString &path) const
{
    // The path is compared as given, so the caller must pass the kind the type holds: local for
    // deletes and uploads, remote for downloads.
    switch (m_type) {
    case BlockedDeleteFile:
    case BlockedUploadFile:
    case BlockedUploadCapacity:
        return path == m_path;
    case BlockedDeleteFolder:
        return path == m_path || FileSystem::IsSubPath(m_path, path);
    case BlockedDownload404:
    case BlockedDownload:
        if (path != m_path)
            return false;
        qDebug().noquote() << "Blocked download blocks" << path;
        return true;
    default:
        return false;
    }
}

QString Block::description() const
{
    const QString attempts = QString::number(m_attempts);
    // The time of the last attempt picks the text, not the count: with m_lastAttempt at 0 the
    // block reads as not attempted whatever m_attempts says. The arguments go into one arg() call
    // because chained calls would also replace a "%2" that is part of the path.
    auto retried = [&](const char *retriedText, const char *freshText) {
        if (m_lastAttempt > 0)
            return QString::fromLatin1(retriedText).arg(m_path, attempts, QString::number(secondsSinceLastAttempt()));
        return QString::fromLatin1(freshText).arg(m_path);
    };
    auto ongoing = [&](const char *what) {
        // With 2 attempts on /s/a.txt, an upload reads "Upload file /s/a.txt - Attempt 2 ongoing"
        // while its retry is out and "Upload file /s/a.txt - Attempted 2 times" otherwise.
        return m_ongoing ? QStringLiteral("%1 %2 - Attempt %3 ongoing").arg(QLatin1String(what), m_path, attempts)
                         : QStringLiteral("%1 %2 - Attempted %3 times").arg(QLatin1String(what), m_path, attempts);
    };
    switch (m_type) {
    case BlockedDeleteFile:
        return retried("Delete file %1 - Attempts:%2 LastAttempt:%3", "Delete file %1 - Not attempted yet");
    case BlockedDeleteFolder:
        return retried("Delete folder %1 - Attempts:%2 LastAttempt:%3", "Delete folder %1 - Not attempted yet");
    case BlockedUploadFile:
        return ongoing("Upload file");
    case BlockedUploadCapacity:
        return ongoing("Capacity missing file");
    case BlockedDownload404:
        return ongoing("Download 404 file");
    case BlockedDownload:
        return ongoing("Download file");
    case BlockMissingDRoot:
        return ongoing("Download root missing file");
    case BlockMissingURoot:
        return ongoing("Upload root missing file");
    case BlockNoSpaceOnDevice:
        return ongoing("Download space fail");
    default:
        return QStringLiteral("NO BLOCK?");
    }
}

void BlockState::count(const Block &block)
{
    // Adds to what is already there, so a recount has to start from a fresh BlockState.
    switch (block.type()) {
    case Block::BlockedDeleteFolder:
        ++deleteFolders;
        break;
    case Block::BlockedDeleteFile:
        ++deleteFiles;
        break;
    case Block::BlockedUploadFile:
        ++uploads;
        break;
    case Block::BlockedUploadCapacity:
        ++capacity;
        break;
    case Block::BlockedDownload:
        ++downloads;
        break;
    case Block::BlockedDownload404:
    case Block::BlockNoSpaceOnDevice:
        ++downloadErrors;
        break;
    case Block::BlockMissingDRoot:
    case Block::BlockMissingURoot:
        ++rootMissing;
        break;
    default:
        break;
    }
}

bool BlockState::isEmpty() const
{
    // True means that no counter is set, not that no block is held: a write-lock block alone
    // leaves the state empty.
    return *this == BlockState();
}

bool BlockState::operator==(const BlockState &o) const
{
    // A counter left out here would also go unnoticed by isEmpty(), which relies on this
    // comparison.
    return deleteFolders == o.deleteFolders && deleteFiles == o.deleteFiles && uploads == o.uploads
        && capacity == o.capacity && downloads == o.downloads && downloadErrors == o.downloadErrors
        && rootMissing == o.rootMissing;
}

QString blockTypeToString(int type)
{
    // The clamp keeps the index inside the table: -1 and 11 both become 0.
    return QLatin1String(TypeNames[validBlockType(type)]);
}

int blockTypeFromString(const QString &text)
{
    // The upper bound must grow with the table and with validBlockType(), or a new type would be
    // written by name but not recognised when read.
    for (int type = 1; type <= 10; ++type) {
        if (text == QLatin1String(TypeNames[type]))
            return type;
    }
    return 0;
}

int validBlockType(int type)
{
    return type >= 1 && type <= 10 ? type : 0;
}

namespace {
// Registered during static initialization, under fully qualified names, so that queued signals can
// carry these types between threads.
const int kBlockMetaType = qRegisterMetaType<Block>("YSync::Block");
const int kBlockStateMetaType = qRegisterMetaType<BlockState>("YSync::BlockState");
const int kBlockStatePtrMetaType =
    qRegisterMetaType<std::shared_ptr<BlockState>>("std::shared_ptr<YSync::BlockState>");
}

} // namespace YSync
