#pragma once

// A folder's custom icon, kept the way the file manager of the other desktop
// keeps it: a "desktop.ini" record in the folder that names the icon file.

#include <QString>

namespace platform {

// Writes the folder's "desktop.ini" naming iconPath as its icon (replacing
// the record as a whole). False when the folder does not exist, the record
// is a link, or it cannot be written.
bool setFolderIcon(const QString &folder, const QString &iconPath);
// The folder's "desktop.ini" is a regular file that names an icon.
bool hasFolderIcon(const QString &folder);

} // namespace platform
