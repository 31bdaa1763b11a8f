#pragma once

// Where a path that the file-manager extension names really lies. The
// extension is another program: a path it sends is taken only when it is a
// plain absolute path (no empty, "." or ".." sections) and its folders,
// links resolved, lie in one of the known folders, whose own links are
// resolved too. The last name is not followed: a link inside a known folder
// is an entry of that folder, wherever it points.

#include <QString>
#include <QStringList>

namespace shellpaths {

// Absolute, with no empty, "." or ".." section (one trailing "/" aside).
bool isPlainAbsolute(const QString &path);

struct Place
{
    int root = -1; // index into the roots; -1: in none of them
    QString path;  // the path below that root as the root is written
    QString why;   // why it is in none of them
};

// The first of the roots that holds the path by real path. The path is
// written again below the root as the root is written, so that whoever
// acts on it sees the form it knows.
Place placeIn(const QStringList &roots, const QString &path);

} // namespace shellpaths
