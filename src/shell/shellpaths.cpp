/*
 * Decides which of a list of known folders a path belongs to and spells it again below that
 * folder. The path is first checked as text, then compared with the folders as they are written,
 * and only then resolved on disk through its parent folder. A result with root -1 carries the
 * reason in why; otherwise root and path are set.
 */
#include "shellpaths.h"

#include <QFileInfo>
#include <QVector>

namespace shellpaths {

namespace {

QString withoutTrailingSlash(const QString &path)
{
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        return path.left(path.size() - 1);
    return path;
}

bool holds(const QString &realRoot, const QString &real)
{
    if (real == realRoot)
        return true;
    if (realRoot == QLatin1String("/"))
        return real.startsWith(QLatin1Char('/'));
    // The character after the root must be a slash, or "/data/sync2" would pass as lying in
    // "/data/sync".
    return real.size() > realRoot.size() && real.startsWith(realRoot) && real.at(realRoot.size()) == QLatin1Char('/');
}

} // namespace

bool isPlainAbsolute(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    // Only one slash is dropped, so "/a//" still leaves an empty section and is refused.
    const QString p = withoutTrailingSlash(path);
    if (p == QLatin1String("/"))
        return true;
    const QVector<QStringRef> sections = p.midRef(1).split(QLatin1Char('/'));
    for (const QStringRef &s : sections) {
        if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String(".."))
            return false;
    }
    return !path.contains(QChar(0));
}

Place placeIn(const QStringList &roots, const QString &path)
{
    Place place;
    if (!isPlainAbsolute(path)) {
        place.why = QStringLiteral("not a plain absolute path");
        return place;
    }
    const QString p = withoutTrailingSlash(path);
    // A known folder itself, as it is written, whatever it is now.
    for (int i = 0; i < roots.size(); ++i) {
        if (!roots[i].isEmpty() && withoutTrailingSlash(roots[i]) == p) {
            place.root = i;
            place.path = roots[i];
            return place;
        }
    }
    if (p == QLatin1String("/")) {
        place.why = QStringLiteral("outside the known folders");
        return place;
    }
    const int cut = p.lastIndexOf(QLatin1Char('/'));
    // For "/x" the cut is 0 and left(0) would be empty, so the parent is given as "/".
    const QString parent = cut == 0 ? QStringLiteral("/") : p.left(cut);
    const QString name = p.mid(cut + 1);
    const QString realParent = QFileInfo(parent).canonicalFilePath();
    if (realParent.isEmpty()) {
        place.why = QStringLiteral("its folder does not exist");
        return place;
    }
    const QString real = realParent == QLatin1String("/") ? QLatin1Char('/') + name : realParent + QLatin1Char('/') + name;
    for (int i = 0; i < roots.size(); ++i) {
        // A relative root would be resolved against the working directory, so it is passed over.
        if (roots[i].isEmpty() || !roots[i].startsWith(QLatin1Char('/')))
            continue;
        const QString realRoot = QFileInfo(roots[i]).canonicalFilePath();
        if (realRoot.isEmpty() || !holds(realRoot, real))
            continue;
        place.root = i;
        // With root "/home/u/link" leading to "/data/sync", the real path "/data/sync/docs/a"
        // loses 11 characters and becomes "/home/u/link/docs/a".
        const QString rest = realRoot == QLatin1String("/") ? real.mid(1) : real.mid(realRoot.size() + 1);
        const QString root = withoutTrailingSlash(roots[i]);
        place.path = rest.isEmpty() ? roots[i] : (root == QLatin1String("/") ? root + rest : root + QLatin1Char('/') + rest);
        return place;
    }
    place.why = QStringLiteral("outside the known folders");
    return place;
}

} // namespace shellpaths
