#pragma once

#include <QString>

namespace platform {

// The user's recycle bin: the freedesktop.org Trash. A trashed entry goes to
// <trash>/files/<name> with a matching <trash>/info/<name>.trashinfo that
// records where it came from and when, so the user can restore it.
//
// Entries on the home volume go to the home trash ($XDG_DATA_HOME/Trash);
// entries on another volume go to that volume's $topdir/.Trash/$uid (when the
// administrator made a safe one) or $topdir/.Trash-$uid. Nothing is copied
// between volumes: when no trash on the entry's own volume can be used, the
// call fails and the entry stays where it is.
//
// Returns true when the entry was moved; trashedAs receives its new path.
bool moveToTrash(const QString &path, QString *trashedAs = nullptr);

// The home trash folder ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash).
QString homeTrashPath();

} // namespace platform
