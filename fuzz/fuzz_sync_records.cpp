// Two records the sync reads from files in the sync folder: a shared folder's
// marker "/.yelvocloud" (Qt data-stream bytes) and the sync-state file (JSON).

#include "quiet.h"
#include "sharedfolder.h"
#include "syncdata.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024 * 1024)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    const YSync::SharedFolder share = YSync::SharedFolder::fromBytes(bytes);
    // Every member read took at least its four length bytes.
    if (qint64(share.members().size()) * 4 > qint64(size))
        __builtin_trap();
    // What was read writes back into bytes that read the same.
    const YSync::SharedFolder again = YSync::SharedFolder::fromBytes(share.toBytes());
    if (again.shareId() != share.shareId() || again.remotePath() != share.remotePath()
        || again.localPath() != share.localPath() || again.owner() != share.owner()
        || again.members() != share.members())
        __builtin_trap();

    const auto state = YSync::syncdata::fromJson(bytes);
    if (!state)
        return 0;
    const auto back = YSync::syncdata::fromJson(state->toJsonBytes());
    if (!back || back->remote != state->remote || back->local != state->local || back->username != state->username
        || back->appdata != state->appdata || back->databasepath != state->databasepath)
        __builtin_trap();
    return 0;
}
