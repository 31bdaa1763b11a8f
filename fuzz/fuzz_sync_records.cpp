// Two records the sync reads from files in the sync folder: a shared folder's
// marker "/.yelvocloud" (Qt data-stream bytes) and the sync-state file (JSON).
// Whatever a state record names, a path of the service it takes in leads
// inside its local folder (by where the path leads, not by its text), and
// so does the unfinished file of a download there; the state file's own
// name never travels.

#include "pathblacklist.h"
#include "pathresolution.h"
#include "quiet.h"
#include "sharedfolder.h"
#include "syncdata.h"

#include <cstdint>

namespace {

void checkMapping(const YSync::syncdata &state, const QString &rest)
{
    QString local;
    if (state.mapRemotePath(state.remote + QLatin1Char('/') + rest, &local).isError())
        return;
    if (!fuzzpaths::leadsInside(state.local, local) || !fuzzpaths::namesAnEntryIn(local + QStringLiteral("/.."), local)
        || !fuzzpaths::leadsInside(state.local, local + QStringLiteral(".yelvoclouddownload")))
        __builtin_trap();
}

} // namespace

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

    const QString text = QString::fromUtf8(bytes.left(512));
    for (const QString &rest : {QStringLiteral("x"), QStringLiteral("a/b"), QStringLiteral(".."), QStringLiteral("a/../.."),
                                QStringLiteral("./x"), text, text.section(QLatin1Char('\n'), -1)})
        checkMapping(*state, rest);
    // The state file lies in the folder it describes, and its name travels
    // on no road, as a file or as a folder.
    const QString own = state->stateFilePath();
    if (!own.isEmpty()) {
        static const YSync::YPathBlackList blackList;
        const QString name = own.mid(own.lastIndexOf(QLatin1Char('/')) + 1);
        if (!fuzzpaths::namesAnEntryIn(state->local, own) || !blackList.refuses(state->remote, state->remote + QLatin1Char('/') + name, false)
            || !blackList.refuses(QString(), name, true))
            __builtin_trap();
    }
    return 0;
}
