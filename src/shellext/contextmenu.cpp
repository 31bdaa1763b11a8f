/*
 * Builds the submenu for one selected item and passes the chosen entry back as a command.
 * build_context_menu() first rules out the cases that get no menu, then menu_entries() picks the
 * entries from the area the path lies in. When an entry is chosen, invoke_menu_command() checks
 * its verb against a fixed list and hands verb and path to YConnectionState, which signals them
 * on.
 */
#include "contextmenu.h"

#include "areamap.h"
#include "connectionstate.h"
#include "extlog.h"

#include <QCoreApplication>

// Stays outside the namespace because Q_INIT_RESOURCE declares an external function and would
// otherwise look for it inside shellext.
static void initLangResource()
{
    Q_INIT_RESOURCE(shellext_lang);
}

namespace shellext {

namespace {

// Must equal the context given in the QT_TRANSLATE_NOOP marks below, or lookups miss and the
// source text is shown.
const char *const Context = "YLocale::YTrans";

QString tr(const char *source)
{
    return QCoreApplication::translate(Context, source);
}

// The argument is a lookup key, not display text; with no matching translation loaded, translate()
// returns the key itself.
QString longName()
{
    return tr(QT_TRANSLATE_NOOP("YLocale::YTrans", "yelvocloud.longname"));
}

MenuEntry command(const char *text, const char *verb)
{
    return {MenuEntry::Command, tr(text), QString::fromLatin1(verb)};
}

MenuEntry disabled(const char *text)
{
    return {MenuEntry::Disabled, tr(text), QString()};
}

MenuEntry separator()
{
    return {MenuEntry::Separator, QString(), QString()};
}

MenuEntry openApp()
{
    return {MenuEntry::Command, tr(QT_TRANSLATE_NOOP("YLocale::YTrans", "Open %1 appliction")).arg(longName()),
            QStringLiteral("openapp")};
}

// These texts are only marked for extraction here. They are translated when an entry is built, so
// a menu built after a language change uses the new language.
const char *const ViewFolder = QT_TRANSLATE_NOOP("YLocale::YTrans", "View folder online...");
const char *const ViewFile = QT_TRANSLATE_NOOP("YLocale::YTrans", "View file online...");
const char *const ShareFolder = QT_TRANSLATE_NOOP("YLocale::YTrans", "Share this folder...");
const char *const ShareFile = QT_TRANSLATE_NOOP("YLocale::YTrans", "Share this file...");
const char *const SharedOptions = QT_TRANSLATE_NOOP("YLocale::YTrans", "View shared folder options...");
const char *const RemoveBackup = QT_TRANSLATE_NOOP("YLocale::YTrans", "Remove folder and subfolders from backup...");
const char *const ExcludeFolder = QT_TRANSLATE_NOOP("YLocale::YTrans", "Exclude folder from backup");
const char *const ExcludeFile = QT_TRANSLATE_NOOP("YLocale::YTrans", "Exclude file from backup");
const char *const IncludeFolder = QT_TRANSLATE_NOOP("YLocale::YTrans", "Include folder in backup");
const char *const IncludeFile = QT_TRANSLATE_NOOP("YLocale::YTrans", "Include file in backup");
const char *const AddBackup = QT_TRANSLATE_NOOP("YLocale::YTrans", "Add folder to backup");
const char *const ParentExcluded = QT_TRANSLATE_NOOP("YLocale::YTrans", "Parent folder excluded from backup");
const char *const SubfolderAdded = QT_TRANSLATE_NOOP("YLocale::YTrans", "A subfolder is already added to backup");

// The verbs that invoke_menu_command() lets through. A verb newly used in menu_entries() has to be
// added here too, or choosing its entry is refused.
const QStringList &menuVerbs()
{
    static const QStringList verbs = {"view", "share", "sharefile", "sharedfolderoptions", "delete",
                                      "exclude", "excludefile", "unexclude", "unexcludefile", "addtobackup",
                                      "openapp"};
    return verbs;
}

} // namespace

QString menu_icon_name()
{
    return QStringLiteral("yelvo-overlayshim");
}

QList<MenuEntry> menu_entries(const YAreaMap &map, const QString &path, bool isDirectory)
{
    const bool inSync = map.is_in_sync(path);
    const bool inBackup = map.is_in_backup(path);
    QList<MenuEntry> items;
    // Outside both areas a file gets no entries, and a folder gets one. With a root at
    // /home/u/Docs, the folder /home/u gets the disabled note, while /home/u/Pics can be added to
    // the backup.
    if (!inSync && !inBackup) {
        if (isDirectory)
            items << (map.contains_root(path) ? disabled(SubfolderAdded) : command(AddBackup, "addtobackup"));
        return items;
    }
    if (isDirectory) {
        // Matches the folder's own path exactly, so folders merely lying inside a root fall to
        // NoArea.
        switch (map.root_kind(path)) {
        case SyncArea:
            items << command(ViewFolder, "view");
            break;
        case BackupArea:
            items << command(ViewFolder, "view") << command(RemoveBackup, "delete");
            break;
        case SharedArea:
            items << command(ViewFolder, "view") << command(SharedOptions, "sharedfolderoptions");
            break;
        case ExcludedArea:
            items << command(IncludeFolder, "unexclude");
            break;
        // Within the sync folder, sharing is greyed out when a shared folder lies below or above
        // this one; folders in the backup alone are offered exclusion instead.
        case NoArea:
            if (inSync && (map.contains_shared_root(path) || map.is_in_shared(path)))
                items << disabled(ShareFolder) << command(ViewFolder, "view");
            else if (inSync)
                items << command(ViewFolder, "view") << command(ShareFolder, "share");
            else
                items << command(ViewFolder, "view") << command(ExcludeFolder, "exclude");
            break;
        }
    } else if (inSync) {
        items << command(ViewFile, "view") << command(ShareFile, "sharefile");
    } else if (map.is_excluded_root(path)) {
        // An excluded file can be included again by itself, whereas one below an excluded folder
        // only gets a disabled note, since the exclusion belongs to the parent.
        items << command(IncludeFile, "unexcludefile");
    } else if (map.is_inside_excluded(path)) {
        items << disabled(ParentExcluded);
    } else {
        items << command(ExcludeFile, "excludefile") << command(ShareFile, "sharefile");
    }
    // Reached only for items in the sync or backup area; the early return above leaves the others
    // without this entry.
    items << separator() << openApp();
    return items;
}

ContextMenu build_context_menu(const YAreaMap &map, bool connected, const QStringList &selection,
                               bool isDirectory)
{
    ContextMenu menu;
    if (!connected) {
        EXTLOG() << "Menu: disconnected";
        return menu;
    }
    // The size is tested first, so first() is not called on an empty list.
    if (selection.size() != 1 || selection.first().isEmpty()) {
        EXTLOG() << "Menu: ignoring a selection of" << selection.size() << "items";
        return menu;
    }
    const QString path = selection.first();
    if (map.is_system_folder(path)) {
        EXTLOG() << "Menu: outside scope" << shown(path);
        return menu;
    }
    menu.shown = true;
    menu.path = path;
    menu.title = longName();
    menu.entries = menu_entries(map, path, isDirectory);
    return menu;
}

ContextMenu build_context_menu(const QStringList &selection, bool isDirectory)
{
    return build_context_menu(*YAreaMap::instance(), YConnectionState::instance()->isConnected(), selection,
                              isDirectory);
}

// Returns true once the command has been handed on, which does not mean that the client received
// it.
bool invoke_menu_command(const QString &verb, const QString &path)
{
    if (!menuVerbs().contains(verb) || path.isEmpty()) {
        EXTLOG() << "Menu: unknown command" << verb;
        return false;
    }
    EXTLOG() << "Menu: command" << verb << shown(path);
    YConnectionState::instance()->issueCommand(verb, QVariant(path));
    return true;
}

void init_menu_resources()
{
    // The comma expression runs the registration for its effect and yields true; a static local is
    // initialised once, even when several threads arrive together.
    static const bool done = (initLangResource(), true);
    Q_UNUSED(done);
}

} // namespace shellext
