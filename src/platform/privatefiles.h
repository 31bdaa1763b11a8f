#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Creates the missing parents, then makes the folder itself private to the
// user (0700) as ensure_private_dir does. True when it is ours afterwards.
bool makePrivateDir(const QString &path);

// Makes sure the file exists and only the user may read or write it (0600),
// without changing its contents. The folder must exist.
bool makePrivateFile(const QString &path);

// Replaces the file's contents atomically with a file that only the user may
// read or write (0600).
bool writePrivateFile(const QString &path, const QByteArray &bytes);

// The permission bits (e.g. 0600) of a file or folder, or -1 when it cannot be read.
int permissionBits(const QString &path);

} // namespace platform
