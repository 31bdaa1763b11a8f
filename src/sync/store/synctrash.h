#pragma once

// How the sync engine deletes a local file or folder: never for good, always
// to the user's Trash, where the user can restore it.

#include "error.h"

#include <QString>

namespace YSync {

// Moves the entry at path (a link itself, not what it points to) to the
// Trash. The path must lie strictly below root on a "/" boundary (letter
// case counts), with no empty, "." or ".." section. Fails, leaving the entry
// where it is, when deletion is switched off (FileSystem::SetDeletionEnabled),
// when the path is longer than the "sync/trashPathLimit" setting (0: no
// limit), or when the Trash cannot take it. Nothing at the path is success.
// trashedAs, when given, receives where the entry went in the Trash.
Error trashLocalPath(const QString &root, const QString &path, QString *trashedAs = nullptr);

// Copies the file at path to its next free conflict name beside it
// ("a(Conflicted).txt", then "a(Conflicted)(Conflicted).txt", ...), so that
// the change watcher sends the copy up as a new file. Answers the copy's
// path, or an empty text when no copy could be made.
QString copyToConflictName(const QString &path);

// Whether path lies strictly below root on a "/" boundary (letter case
// counts) and names no empty, "." or ".." section.
bool isStrictlyBelow(const QString &root, const QString &path);

} // namespace YSync
