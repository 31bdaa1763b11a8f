#include "block.h"

#include <QSqlRecord>
#include <QVariant>

namespace YSync {

namespace {

const char *const TypeNames[] = {"InvalidBat",         "BlockedDeleteFile",   "BlockedDeleteFolder",
                                 "BlockedUploadFile",  "BlockedUploadCapacity", "BlockedDownload404",
                                 "BlockedDownload",    "BlockMissingDRoot",   "BlockWriteLock",
                                 "BlockMissingURoot",  "BlockNoSpaceOnDevice"};

} // namespace

Block::Block(int type, const QString &path, std::shared_ptr<SyncManagerMessage::SyncFile> file)
    : m_path(path), m_type(type), m_file(std::move(file))
{
}

Block Block::fromRecord(const QSqlRecord &r)
{
    Block block;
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

QString blockTypeToString(int type)
{
    return QLatin1String(TypeNames[validBlockType(type)]);
}

int blockTypeFromString(const QString &text)
{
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
const int kBlockMetaType = qRegisterMetaType<Block>("YSync::Block");
}

} // namespace YSync
