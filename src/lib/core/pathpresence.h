#pragma once

#include <QString>

namespace FileSystem {

// Whether an entry is there, as far as this process can tell. "Absent" is a
// definite answer (the entry or a folder above it does not exist); anything
// else that keeps us from looking (no permission, an I/O error, a volume
// that went away) is "Unknown". Every rule that deletes something, here or
// on the service, acts on Absent only.
enum class Presence { Present, Absent, Unknown };

// The entry itself, not what a link points to. An empty path is Unknown.
Presence PathPresence(const QString &path);

inline bool IsAbsent(const QString &path) { return PathPresence(path) == Presence::Absent; }

const char *PresenceName(Presence presence);

} // namespace FileSystem
