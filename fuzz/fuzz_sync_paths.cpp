// Paths from the service (listings, pushed changes, share lists, restores)
// mapped into the sync folder: whatever is accepted lies in the local root.

#include "quiet.h"
#include "syncdata.h"

#include <QDir>

#include <cstdint>

namespace {

// Maps one service path into the local root and back, trapping on a broken rule; a refused path
// passes only if the output string stayed empty.
void check(const YSync::syncdata &data, const QString &remote)
{
    QString local;
    const Error error = data.mapRemotePath(remote, &local);
    if (error.isError()) {
        if (!local.isEmpty())
            __builtin_trap();
        return;
    }
    QString root = data.local;
    // Cuts "/home/alice/Sync/" to "/home/alice/Sync", so the prefix test below adds exactly one
    // slash; a bare "/" is kept.
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // The added slash keeps a sibling such as "/home/alice/Sync2" from counting as inside.
    const bool inside = local == root || local.startsWith(root + QLatin1Char('/'));
    if (!inside || QDir::cleanPath(local) != local || local.contains(QChar(0)) || local.contains(QLatin1Char('\\'))
        || local.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        __builtin_trap();
    // The way back names the same service path.
    const QString back = data.toRemotePath(local);
    // The way back may add one trailing slash but not lose one: "/a" may return as "/a/", while
    // "/a/" returning as "/a" traps.
    if (back != remote && back != remote + QLatin1Char('/'))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    static const YSync::syncdata plain(QStringLiteral("/alice/Yelvo/Sync"), QStringLiteral("/home/alice/Yelvo Sync"),
                                       QStringLiteral("alice"), QString(), QString());
    // Same service root as above, but both roots end in a slash, which exercises the trimming in
    // check.
    static const YSync::syncdata slashes(QStringLiteral("/alice/Yelvo/Sync/"), QStringLiteral("/home/alice/Sync/"),
                                         QStringLiteral("alice"), QString(), QString());
    for (const YSync::syncdata *d : {&plain, &slashes}) {
        check(*d, text);
        // Random text seldom starts with the service root, so the prefix lets input such as "../x"
        // reach the mapping below it.
        check(*d, QStringLiteral("/alice/Yelvo/Sync/") + text);
    }
    return 0;
}
