/*
 * Translates local paths into server paths and tests whether a path lies under the local root,
 * with both sides in Form C so that two spellings of one name match.
 */
#include "serverpath.h"

#include <algorithm>

namespace {

QString nfc(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

bool isDriveRoot(const QString &localRoot, const QString &text)
{
    return localRoot.size() == 3 && text.endsWith(QLatin1String(":/"));
}

} // namespace

ServerPath::ServerPath(const QString &device, const QString &mountpoint, const QString &localRoot)
    : device(nfc(device)), mountpoint(nfc(mountpoint)), local_root(nfc(localRoot))
{
}

QString ServerPath::remoteRoot() const
{
    const QString root = QLatin1Char('/') + nfc(device);
    if (mountpoint.isEmpty())
        return root;
    if (isDriveRoot(local_root, mountpoint))
        return root + QLatin1Char('/') + nfc(mountpoint).chopped(1);
    return root + QLatin1Char('/') + nfc(mountpoint);
}

QString ServerPath::toRemotePath(const QString &localPath) const
{
    const QString path = nfc(localPath);
    QString root = nfc(local_root);
    if (path == root)
        return remoteRoot();
    // Only the drive's slash goes: with "C:" as root, "C:/a/b" leaves "/a/b", and the separator
    // after the server root survives.
    if (isDriveRoot(local_root, root))
        root.chop(1);
    // Callers pass paths under the root; anything else keeps no more than its own tail.
    const int rest = std::max(0, int(path.size() - root.size()));
    return remoteRoot() + path.right(rest);
}

bool ServerPath::contains(const QString &localPath) const
{
    const QString path = nfc(localPath);
    QString root = nfc(local_root);
    if (path == root)
        return true;
    // The added slash keeps "/home/ab" from counting as lying below "/home/a".
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return path.startsWith(root);
}
