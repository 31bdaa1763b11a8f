#pragma once

#include <QByteArray>
#include <QString>

namespace Platform {

// Creates the folder (and missing parents) and restricts the folder itself to
// the user (0700). True when it exists afterwards with those rights.
bool makePrivateDir(const QString &path);

// Makes sure the file exists and only the user may read or write it (0600),
// without changing its contents. The folder must exist.
bool makePrivateFile(const QString &path);

// Replaces the file's contents atomically with a file that only the user may
// read or write (0600).
bool writePrivateFile(const QString &path, const QByteArray &bytes);

// The permission bits (e.g. 0600) of a file or folder, or -1 when it cannot be read.
int permissionBits(const QString &path);

} // namespace Platform
