// Where a path leads, worked out the way the file system walks it (no links
// among these texts): "" and "." sections stay in place, ".." goes up one
// folder (never above "/"). The checks of the fuzz targets compare what the
// code under test produced by where it leads, not by how its text begins.
#pragma once

#include <QString>
#include <QStringList>

namespace fuzzpaths {

// The folders a path passes through, in order; "/" is the empty list. A
// relative path is taken from "/" (its leading ".." sections lead nowhere
// higher).
inline QStringList resolved(const QString &path)
{
    QStringList walked;
    for (const QString &section : path.split(QLatin1Char('/'))) {
        if (section.isEmpty() || section == QLatin1String("."))
            continue;
        if (section == QLatin1String("..")) {
            if (!walked.isEmpty())
                walked.removeLast();
            continue;
        }
        walked << section;
    }
    return walked;
}

// Whether path leads strictly inside folder.
inline bool leadsInside(const QString &folder, const QString &path)
{
    const QStringList root = resolved(folder);
    const QStringList at = resolved(path);
    return at.size() > root.size() && at.mid(0, root.size()) == root;
}

// Whether path leads to an entry directly in folder, under the name its text
// ends with (a path that ends in "", "." or ".." names no entry of its own).
inline bool namesAnEntryIn(const QString &folder, const QString &path)
{
    const QStringList root = resolved(folder);
    const QStringList at = resolved(path);
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return at.size() == root.size() + 1 && at.mid(0, root.size()) == root && at.last() == name;
}

} // namespace fuzzpaths
