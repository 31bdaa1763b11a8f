#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// The places of the file manager's side pane: the GTK bookmarks file
// ($XDG_CONFIG_HOME/gtk-3.0/bookmarks), one entry a line, a file URI and an
// optional display name after a blank. Lines this code does not understand
// are kept as they are.
class Bookmarks
{
public:
    static QString filePath();

    // Adds an entry for the folder with the display name, or renames the one
    // there is. True when the file holds it afterwards.
    static bool add(const QString &folder, const QString &displayName);
    // Removes every entry of the folder. True when none is left.
    static bool remove(const QString &folder);
    static bool contains(const QString &folder);
    // The display name of the folder's entry (empty when it has none).
    static QString displayName(const QString &folder);

    // One line of the file for a folder, and the folder a line names (empty
    // for a line that names no local folder). Exposed for tests.
    static QString line(const QString &folder, const QString &displayName);
    static QString folderOf(const QString &line, QString *displayName = nullptr);
};

} // namespace platform
