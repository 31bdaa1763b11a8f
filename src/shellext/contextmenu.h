#pragma once

// The extension's context menu, neutral to the file manager: for the one
// selected item, a submenu whose entries depend on where the item lies in
// the client's roots. An adapter turns the entries into its file manager's
// menu items and sends an entry's verb back through invoke().

#include <QList>
#include <QString>
#include <QStringList>

namespace shellext {

class YAreaMap;

struct MenuEntry
{
    enum Kind { Command, Disabled, Separator };
    Kind kind = Command;
    QString text; // translated
    QString verb; // Command entries only

    bool operator==(const MenuEntry &o) const { return kind == o.kind && text == o.text && verb == o.verb; }
};

struct ContextMenu
{
    bool shown = false; // false: the file manager gets no entry at all
    QString title; // the product's long name
    QString path; // the selected item
    QList<MenuEntry> entries; // may be empty (a file outside every root)
};

// The name of the submenu's 16x16 icon in the icon theme.
QString menu_icon_name();

// The submenu's entries for one item, by the roots of `map`.
QList<MenuEntry> menu_entries(const YAreaMap &map, const QString &path, bool isDirectory);

// The whole menu for a selection. Nothing is shown while no client is
// connected, for anything but exactly one selected item (a folder's
// background is no selection), and for a system folder.
ContextMenu build_context_menu(const YAreaMap &map, bool connected, const QStringList &selection,
                               bool isDirectory);
// The same with the process's root map and connection state.
ContextMenu build_context_menu(const QStringList &selection, bool isDirectory);

// Sends an entry's verb with the item's path to the client. Only the verbs
// a menu offers are sent; false for any other.
bool invoke_menu_command(const QString &verb, const QString &path);

// Makes the menu's translations reachable (":lang/<code>"); idempotent.
void init_menu_resources();

} // namespace shellext
