#pragma once

// Small helpers for tests that build files in a temporary tree.

#include <QByteArray>
#include <QString>

namespace testsupport {

// Writes the whole of data to path (created or truncated); true when all of it went.
bool writeFile(const QString &path, const QByteArray &data);
// The whole content of path, or an empty array when it cannot be read.
QByteArray readFile(const QString &path);

} // namespace testsupport
