// The extension inside Nautilus: one object that gives Nautilus the
// overlays as emblems (an info provider) and the context menu as its menu
// items (a menu provider). Nautilus calls both on its interface thread; a
// question about a path never waits there: the answer comes later through
// the update-complete closure, and a late answer of the client makes
// Nautilus ask again.

// GLib names a field "signals": its headers come before Qt's keywords.
#include <gio/gio.h>
#include <glib-object.h>
// The header declares the module's entry points without C linkage; GLib's
// own headers (which hold C++ templates) come first.
extern "C" {
#include <nautilus-extension.h>
}

#include "contextmenu.h"
#include "extlog.h"
#include "extutil.h"
#include "overlays.h"
#include "ventilator.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>

#include <memory>

namespace {

using namespace shellext;

struct Provider
{
    GObject parent;
};

struct ProviderClass
{
    GObjectClass parent;
};

GType g_providerType = 0;
GType g_types[1];

// The core's objects, made on Nautilus's interface thread when the module
// starts in an allowed host.
struct Core
{
    std::unique_ptr<YShellOverlay> updated, working, error, excluded;
    QObject *context = nullptr; // lives on the interface thread: answers arrive here
};
Core *g_core = nullptr;

QString localPath(NautilusFileInfo *file)
{
    GFile *location = nautilus_file_info_get_location(file);
    if (!location)
        return QString();
    char *raw = g_file_get_path(location);
    g_object_unref(location);
    if (!raw)
        return QString();
    const QString path = QString::fromLocal8Bit(raw);
    g_free(raw);
    return path;
}

QString emblemFor(int state)
{
    switch (state) {
    case UpdatedOverlay: return g_core->updated->iconName();
    case WorkingOverlay: return g_core->working->iconName();
    case ErrorOverlay: return g_core->error->iconName();
    case ExcludedOverlay: return g_core->excluded->iconName();
    default: return QString();
    }
}

void addEmblem(NautilusFileInfo *file, int state)
{
    const QString emblem = emblemFor(state);
    if (!emblem.isEmpty())
        nautilus_file_info_add_emblem(file, emblem.toUtf8().constData());
}

// One question in flight: Nautilus keeps the handle until the closure runs
// or it cancels the question.
struct Question
{
    NautilusInfoProvider *provider;
    NautilusFileInfo *file;
    GClosure *closure;
    bool cancelled = false;
};

NautilusOperationResult updateFileInfo(NautilusInfoProvider *provider, NautilusFileInfo *file,
                                       GClosure *updateComplete, NautilusOperationHandle **handle)
{
    if (!g_core)
        return NAUTILUS_OPERATION_COMPLETE;
    const QString path = localPath(file);
    if (path.isEmpty())
        return NAUTILUS_OPERATION_COMPLETE;
    OverlayState state = NoOverlay;
    if (YVentilator *link = YVentilator::existing(); link && link->cachedAnswer(path, &state)) {
        addEmblem(file, state);
        return NAUTILUS_OPERATION_COMPLETE;
    }
    auto *question = new Question{provider, file, updateComplete};
    g_object_ref(file);
    g_closure_ref(updateComplete);
    // One question gives the state; the emblem is that state's overlay.
    const bool asked = g_core->updated->isMemberOfAsync(path, [question](bool, int answered) {
        if (!question->cancelled) {
            addEmblem(question->file, answered);
            nautilus_info_provider_update_complete_invoke(question->closure, question->provider,
                                                          reinterpret_cast<NautilusOperationHandle *>(question),
                                                          NAUTILUS_OPERATION_COMPLETE);
        }
        g_closure_unref(question->closure);
        g_object_unref(question->file);
        delete question;
    });
    if (!asked) {
        g_closure_unref(updateComplete);
        g_object_unref(file);
        delete question;
        return NAUTILUS_OPERATION_COMPLETE;
    }
    *handle = reinterpret_cast<NautilusOperationHandle *>(question);
    return NAUTILUS_OPERATION_IN_PROGRESS;
}

void cancelUpdate(NautilusInfoProvider *, NautilusOperationHandle *handle)
{
    // The answer still comes and frees the question; it reports nothing.
    reinterpret_cast<Question *>(handle)->cancelled = true;
}

struct Command
{
    QString verb;
    QString path;
};

void activated(NautilusMenuItem *, gpointer data)
{
    const auto *command = static_cast<Command *>(data);
    invoke_menu_command(command->verb, command->path);
}

void freeCommand(gpointer data, GClosure *)
{
    delete static_cast<Command *>(data);
}

QByteArray itemName(const QString &suffix)
{
    return QByteArrayLiteral("YelvoOverlayShim::") + suffix.toUtf8();
}

GList *fileItems(NautilusMenuProvider *, GList *files)
{
    if (!g_core || !files || files->next)
        return nullptr; // nothing, or several items
    auto *file = NAUTILUS_FILE_INFO(files->data);
    const QString path = localPath(file);
    const ContextMenu menu = build_context_menu({path}, nautilus_file_info_is_directory(file));
    if (!menu.shown)
        return nullptr;
    NautilusMenuItem *top = nautilus_menu_item_new(itemName(QStringLiteral("menu")).constData(),
                                                   menu.title.toUtf8().constData(), nullptr,
                                                   menu_icon_name().toUtf8().constData());
    NautilusMenu *submenu = nautilus_menu_new();
    int index = 0;
    for (const MenuEntry &entry : menu.entries) {
        ++index;
        if (entry.kind == MenuEntry::Separator)
            continue; // Nautilus's menus have no separators of their own
        const QString name = entry.kind == MenuEntry::Command ? entry.verb : QStringLiteral("item%1").arg(index);
        NautilusMenuItem *item = nautilus_menu_item_new(itemName(name).constData(),
                                                        entry.text.toUtf8().constData(), nullptr, nullptr);
        if (entry.kind == MenuEntry::Disabled) {
            g_object_set(item, "sensitive", FALSE, nullptr);
        } else {
            g_signal_connect_data(item, "activate", G_CALLBACK(activated), new Command{entry.verb, menu.path},
                                  freeCommand, GConnectFlags(0));
        }
        nautilus_menu_append_item(submenu, item);
        g_object_unref(item);
    }
    nautilus_menu_item_set_submenu(top, submenu);
    g_object_unref(submenu);
    return g_list_append(nullptr, top);
}

GList *backgroundItems(NautilusMenuProvider *, NautilusFileInfo *)
{
    return nullptr; // a folder's background is no selection
}

void infoProviderInit(gpointer iface, gpointer)
{
    auto *info = static_cast<NautilusInfoProviderInterface *>(iface);
    info->update_file_info = updateFileInfo;
    info->cancel_update = cancelUpdate;
}

void menuProviderInit(gpointer iface, gpointer)
{
    auto *menu = static_cast<NautilusMenuProviderInterface *>(iface);
    menu->get_file_items = fileItems;
    menu->get_background_items = backgroundItems;
}

void registerType(GTypeModule *module)
{
    static const GTypeInfo info = {sizeof(ProviderClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   sizeof(Provider), 0, nullptr, nullptr};
    g_providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "YelvoOverlayShimProvider", &info,
                                                 GTypeFlags(0));
    static const GInterfaceInfo infoIface = {infoProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoIface);
    static const GInterfaceInfo menuIface = {menuProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuIface);
    g_types[0] = g_providerType;
}

void invalidate(const QString &path)
{
    GFile *location = g_file_new_for_path(path.toLocal8Bit().constData());
    NautilusFileInfo *file = nautilus_file_info_lookup(location);
    g_object_unref(location);
    if (!file)
        return;
    nautilus_file_info_invalidate_extension_info(file);
    g_object_unref(file);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule *module)
{
    // In any other process the module registers nothing and starts nothing.
    if (g_core || !shellext::is_allowed_host() || !shellext::prepare_extension())
        return;
    registerType(module);
    g_core = new Core;
    g_core->context = new QObject;
    g_core->updated = shellext::create_updated_overlay();
    g_core->working = shellext::create_working_overlay();
    g_core->error = shellext::create_error_overlay();
    g_core->excluded = shellext::create_excluded_overlay();
    shellext::YVentilator::set_redraw_handler(g_core->context, invalidate);
    // Answers reach the interface thread as Qt's posted events, which
    // Nautilus's GLib loop runs when Qt's dispatcher there is the GLib one.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    EXTLOG() << "Nautilus module initialised; event dispatcher"
             << (dispatcher ? dispatcher->metaObject()->className() : "none");
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void)
{
    // The link lives as long as the process (the module is never unloaded).
}

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType **types, int *num_types)
{
    *types = g_types;
    *num_types = g_providerType ? 1 : 0;
}

} // extern "C"
