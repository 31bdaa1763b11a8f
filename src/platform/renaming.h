#pragma once

#include <QString>

namespace platform {

// Renames from to to without ever replacing an existing entry at to (the way
// the client expects a rename to behave). False when to exists or the rename
// fails; errno tells why.
bool renameNoReplace(const QString &from, const QString &to);

// Renames from to to, replacing an existing file at to (a move).
bool renameReplace(const QString &from, const QString &to);

} // namespace platform
