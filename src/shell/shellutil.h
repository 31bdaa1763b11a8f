#pragma once

// Makes the sync folder a first-class place of the file manager: its entry
// in the side pane of places (the registration records in the registry and
// the GTK bookmarks entry), its folder icon, and a folder move the way the
// file manager does one. Free functions without state, callable from any
// thread; every failure answers false with a debug line and never throws.

#include "registry.h"

#include <QString>
#include <QUuid>

namespace shellutil {

using Hive = platform::registry::Hive;

// Registers the folder in the side pane: thirteen registry values in a fixed
// order (the first refused write ends with false, earlier ones stay), then
// the bookmarks entry. True without doing anything when the desktop has no
// such pane (is_windows10 false).
bool setup_windows_shell_folder(const QUuid &clsid, const QString &iconLocation, const QString &targetFolder,
                                const QString &displayName);
// Removes the registration (the name-space key, the hiding value, the class
// tree, in that order, stopping at the first failure) and the bookmarks entry.
bool clear_windows_shell_folder(const QUuid &clsid);

// Moves a folder: rename(2), never over an existing entry; across volumes a
// complete copy and then the removal of the source. On failure two debug
// lines: the paths and the text of the failure's code.
bool move_folder(const QString &source, const QString &destination);
// The code of a failed move from errno (and the paths it was about) and the
// text of a code.
int move_error_code(int error, const QString &source, const QString &destination);
QString move_error_text(int code);

// Whether the folder carries a custom icon (the icon file only goes to the debug output).
bool folder_icon_is_set(const QString &folder, const QString &iconFile);

// The desktop has a side pane of places ("shell/navigationPane" setting).
bool is_windows10();

bool set_reg_key(Hive hive, const QString &key, const QString &name, const QString &value);
bool set_reg_key(Hive hive, const QString &key, const QString &name, qint32 value);
bool set_reg_key_expand_sz(Hive hive, const QString &key, const QString &name, const QString &value);
bool delete_reg_key(Hive hive, const QString &key);
bool delete_reg_tree(Hive hive, const QString &key);
bool delete_reg_value(Hive hive, const QString &key, const QString &name);

} // namespace shellutil

// Gives the folder a custom icon (a "desktop.ini" record).
bool set_folder_icon(const QString &folder, const QString &iconFile);
