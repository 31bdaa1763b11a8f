/* A file manager as Nautilus loads its extensions: it opens a module,
 * calls nautilus_module_initialize with a type module and
 * nautilus_module_list_types, and then asks the listed providers as
 * Nautilus does, from its GLib main loop (never Qt's), about files of its
 * own NautilusFileInfo. Driven line by line on standard input:
 *
 *   info <path>            -> "info <path> <emblems|->" (at once or when the
 *                             provider completes; "pending" first when it
 *                             answers later)
 *   menu <path> <0|1>      -> "menu <title>|<entry>|..." or "menu none";
 *                             an entry is "name=label", "(label)" when greyed
 *   activate <name>        -> activates an entry of the last menu; "activated"
 *   invalidated            -> "invalidated <count>"
 *   quit
 *
 * At start it prints "types <n>" and then "ready". */

#include <nautilus-extension.h>

/* What Nautilus sets to look its files up (the extension library's own
 * variable, not in its public header). */
extern NautilusFileInfo *(*nautilus_file_info_getter)(GFile *location, gboolean create);

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- the type module ---- */

typedef struct { GTypeModule parent; } HostModule;
typedef struct { GTypeModuleClass parent; } HostModuleClass;
/* The host opens the module itself with dlopen, so there is nothing left to load here. TRUE is
   still required: g_type_module_use gives up on a module whose load reports failure. */
static gboolean host_module_load(GTypeModule *m) { (void)m; return TRUE; }
static void host_module_unload(GTypeModule *m) { (void)m; }
static void host_module_class_init(HostModuleClass *klass)
{
    G_TYPE_MODULE_CLASS(klass)->load = host_module_load;
    G_TYPE_MODULE_CLASS(klass)->unload = host_module_unload;
}
static void host_module_init(HostModule *m) { (void)m; }
G_DEFINE_TYPE(HostModule, host_module, G_TYPE_TYPE_MODULE)

/* ---- the files ---- */

typedef struct {
    /* The parent instance must stay the first member. The plain casts between HostFile, GObject
       and NautilusFileInfo below rely on both starting at the same address. */
    GObject parent;
    GFile *location;
    gboolean directory;
    /* Emblem names joined by commas; created empty with the object and emptied again at the start
       of ask_info. */
    GString *emblems;
} HostFile;
typedef struct { GObjectClass parent; } HostFileClass;

static GType host_file_get_type(void);
static void host_file_iface_init(NautilusFileInfoInterface *iface);
G_DEFINE_TYPE_WITH_CODE(HostFile, host_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, host_file_iface_init))

static int g_invalidated = 0;
/* The table owns its copied keys and one reference to each file. Entries are never removed, so
   pointers borrowed from it stay valid while the host runs. */
static GHashTable *g_files = NULL; /* path -> HostFile */

/* Expects location to be set, which file_for does right after creating the object. The parent's
   finalize comes last, because it releases the instance itself. */
static void host_file_finalize(GObject *o)
{
    HostFile *f = (HostFile *)o;
    g_object_unref(f->location);
    g_string_free(f->emblems, TRUE);
    G_OBJECT_CLASS(host_file_parent_class)->finalize(o);
}
static void host_file_class_init(HostFileClass *klass) { G_OBJECT_CLASS(klass)->finalize = host_file_finalize; }
static void host_file_init(HostFile *f) { f->emblems = g_string_new(""); }

/* Hands out a new reference that the caller has to drop; the string getters below likewise return
   newly allocated text. */
static GFile *hf_get_location(NautilusFileInfo *fi) { return g_object_ref(((HostFile *)fi)->location); }
static char *hf_get_uri(NautilusFileInfo *fi) { return g_file_get_uri(((HostFile *)fi)->location); }
static char *hf_get_name(NautilusFileInfo *fi) { return g_file_get_basename(((HostFile *)fi)->location); }
static char *hf_get_scheme(NautilusFileInfo *fi) { (void)fi; return g_strdup("file"); }
static gboolean hf_is_directory(NautilusFileInfo *fi) { return ((HostFile *)fi)->directory; }
static gboolean hf_is_gone(NautilusFileInfo *fi) { (void)fi; return FALSE; }
/* Puts a comma only before a second or later name: "a" and then "b" gives "a,b". */
static void hf_add_emblem(NautilusFileInfo *fi, const char *name)
{
    HostFile *f = (HostFile *)fi;
    if (f->emblems->len)
        g_string_append_c(f->emblems, ',');
    g_string_append(f->emblems, name);
}
/* Only counts the call. The file is not asked about again until the test sends another "info"
   line. */
static void hf_invalidate(NautilusFileInfo *fi) { (void)fi; ++g_invalidated; }

static void host_file_iface_init(NautilusFileInfoInterface *iface)
{
    iface->get_location = hf_get_location;
    iface->get_uri = hf_get_uri;
    iface->get_name = hf_get_name;
    iface->get_uri_scheme = hf_get_scheme;
    iface->is_directory = hf_is_directory;
    iface->is_gone = hf_is_gone;
    iface->add_emblem = hf_add_emblem;
    iface->invalidate_extension_info = hf_invalidate;
}

/* Returns a borrowed pointer; the table keeps the reference. One path gives the same object each
   time, so emblems added late reach the file that was asked about. The directory flag is
   overwritten on each call. */
static HostFile *file_for(const char *path, gboolean directory)
{
    HostFile *f = g_hash_table_lookup(g_files, path);
    if (!f) {
        f = g_object_new(host_file_get_type(), NULL);
        f->location = g_file_new_for_path(path);
        /* The key has to be a copy, since path points into the input line that on_input frees. */
        g_hash_table_insert(g_files, g_strdup(path), f);
    }
    f->directory = directory;
    return f;
}

/* Nautilus's lookup of a file it knows. */
static NautilusFileInfo *host_getter(GFile *location, gboolean create)
{
    char *path = g_file_get_path(location);
    /* A location without a local path gives NULL, which must not reach the string hash. */
    HostFile *f = path ? g_hash_table_lookup(g_files, path) : NULL;
    g_free(path);
    (void)create;
    /* A file that was never asked about gives NULL even when create is set. For a known one the
       caller receives its own reference. */
    return f ? g_object_ref(NAUTILUS_FILE_INFO(f)) : NULL;
}

/* ---- asking ---- */

static GList *g_providers = NULL;
/* Holds its own reference to each item, taken in flatten, so that activate can use them after the
   provider's list is gone. */
static GList *g_menu = NULL; /* flat list of the last menu's items */
static GMainLoop *g_loop = NULL;

static void say(const char *line)
{
    fputs(line, stdout);
    fputc('\n', stdout);
    /* Output to a pipe is buffered in blocks, so without the flush a test waiting for this line
       could wait forever. */
    fflush(stdout);
}

static void print_info(HostFile *f)
{
    char *path = g_file_get_path(f->location);
    char *line = g_strdup_printf("info %s %s", path, f->emblems->len ? f->emblems->str : "-");
    say(line);
    g_free(line);
    g_free(path);
}

/* Runs when a provider invokes the closure from ask_info; data is the HostFile bound there. */
static void update_complete(NautilusInfoProvider *provider, NautilusOperationHandle *handle,
                            NautilusOperationResult result, gpointer data)
{
    (void)provider; (void)handle; (void)result;
    print_info((HostFile *)data);
}

static void ask_info(const char *path)
{
    HostFile *f = file_for(path, g_file_test(path, G_FILE_TEST_IS_DIR));
    /* Cleared once per question and not per provider, so a second info provider's line also shows
       the emblems the first one added. */
    g_string_truncate(f->emblems, 0);
    for (GList *l = g_providers; l; l = l->next) {
        if (!NAUTILUS_IS_INFO_PROVIDER(l->data))
            continue;
        /* The file is bound without a reference of its own; the entry in g_files keeps it alive
           until a late answer arrives. */
        GClosure *closure = g_cclosure_new(G_CALLBACK(update_complete), f, NULL);
        /* A closure cannot be invoked without a marshaller. The generic one unpacks the provider,
           handle and result values into the arguments of update_complete. */
        g_closure_set_marshal(closure, g_cclosure_marshal_generic);
        NautilusOperationHandle *handle = NULL;
        NautilusOperationResult r = nautilus_info_provider_update_file_info(
            NAUTILUS_INFO_PROVIDER(l->data), NAUTILUS_FILE_INFO(f), closure, &handle);
        /* A new closure starts with one floating reference, and this drops it. The closure lives
           on only if the provider took a reference, as it must to answer later. */
        g_closure_sink(closure);
        if (r == NAUTILUS_OPERATION_IN_PROGRESS)
            say("pending");
        else
            print_info(f);
    }
}

/* Walks the items depth first and writes a submenu's entries straight after their parent, with no
   mark of the level. A parent p labelled P with a greyed child labelled C becomes "|p=P|(C)". */
static void flatten(GList *items, GString *out)
{
    for (GList *l = items; l; l = l->next) {
        NautilusMenuItem *item = l->data;
        char *name = NULL, *label = NULL;
        gboolean sensitive = TRUE;
        NautilusMenu *sub = NULL;
        g_object_get(item, "name", &name, "label", &label, "sensitive", &sensitive, "menu", &sub, NULL);
        /* The extra reference outlives the caller's freeing of the item list. Greyed items are
           kept too, so activate finds them by name as well. */
        g_menu = g_list_append(g_menu, g_object_ref(item));
        if (sensitive)
            g_string_append_printf(out, "|%s=%s", name, label);
        else
            g_string_append_printf(out, "|(%s)", label);
        if (sub) {
            GList *children = nautilus_menu_get_items(sub);
            flatten(children, out);
            nautilus_menu_item_list_free(children);
            g_object_unref(sub);
        }
        g_free(name);
        g_free(label);
    }
}

static void ask_menu(const char *path, gboolean directory)
{
    /* The previous menu goes first, so activate can only reach entries of the latest one. */
    g_list_free_full(g_menu, g_object_unref);
    g_menu = NULL;
    HostFile *f = file_for(path, directory);
    GList *files = g_list_append(NULL, f);
    GString *out = g_string_new("menu");
    for (GList *l = g_providers; l; l = l->next) {
        if (!NAUTILUS_IS_MENU_PROVIDER(l->data))
            continue;
        GList *items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(l->data), files);
        flatten(items, out);
        nautilus_menu_item_list_free(items);
    }
    /* Frees only the list cell, as the file in it is borrowed from file_for. */
    g_list_free(files);
    /* The bare word "menu" is 4 characters long, so a greater length means flatten added at least
       one entry. */
    say(out->len > 4 ? out->str : "menu none");
    g_string_free(out, TRUE);
}

/* Takes the first item of that name in the flattened order; a later duplicate is not reached.
   Without a match it answers "noitem". */
static void activate(const char *name)
{
    for (GList *l = g_menu; l; l = l->next) {
        char *n = NULL;
        g_object_get(l->data, "name", &n, NULL);
        gboolean match = g_strcmp0(n, name) == 0;
        g_free(n);
        if (match) {
            nautilus_menu_item_activate(l->data);
            say("activated");
            return;
        }
    }
    say("noitem");
}

/* Handles one line per call. Returning TRUE keeps the watch, and lines already buffered in the
   channel bring further calls. */
static gboolean on_input(GIOChannel *channel, GIOCondition cond, gpointer data)
{
    (void)cond; (void)data;
    char *line = NULL;
    gsize len = 0;
    GIOStatus s = g_io_channel_read_line(channel, &line, &len, NULL, NULL);
    /* End of input or a read error ends the host, so it does not outlive the test that drives it. */
    if (s != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(g_loop);
        return FALSE;
    }
    /* Strips the newline, without which the strcmp comparisons below would never match. */
    g_strchomp(line);
    if (g_str_has_prefix(line, "info "))
        ask_info(line + 5);
    else if (g_str_has_prefix(line, "menu ")) {
        /* The flag follows the last space, so a path may hold spaces itself: "menu /a b 1" asks
           about the folder "/a b". */
        char *sp = strrchr(line, ' ');
        *sp = 0;
        ask_menu(line + 5, sp[1] == '1');
    } else if (g_str_has_prefix(line, "activate "))
        activate(line + 9);
    else if (strcmp(line, "invalidated") == 0) {
        char buf[64];
        snprintf(buf, sizeof buf, "invalidated %d", g_invalidated);
        say(buf);
    } else if (strcmp(line, "quit") == 0)
        g_main_loop_quit(g_loop);
    g_free(line);
    return TRUE;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <module>\n", argv[0]);
        return 2;
    }
    g_files = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_object_unref);
    nautilus_file_info_getter = host_getter;
    /* RTLD_NOW makes an unresolved symbol fail here, with a message, and not later at the first
       call. */
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    void (*initialize)(GTypeModule *) = (void (*)(GTypeModule *))dlsym(handle, "nautilus_module_initialize");
    void (*list_types)(const GType **, int *) = (void (*)(const GType **, int *))dlsym(handle, "nautilus_module_list_types");
    /* The shutdown entry point is only checked for; the host never calls it. */
    if (!initialize || !list_types || !dlsym(handle, "nautilus_module_shutdown")) {
        fprintf(stderr, "missing entry points\n");
        return 2;
    }
    GTypeModule *module = g_object_new(host_module_get_type(), NULL);
    /* The module has to be in use before initialize registers its types with it. It is never
       released, so those types stay available until the process ends. */
    g_type_module_use(module);
    initialize(module);
    const GType *types = NULL;
    int count = 0;
    list_types(&types, &count);
    char buf[64];
    snprintf(buf, sizeof buf, "types %d", count);
    say(buf);
    /* Providers are asked in the order in which the module lists their types. */
    for (int i = 0; i < count; ++i)
        g_providers = g_list_append(g_providers, g_object_new(types[i], NULL));
    g_loop = g_main_loop_new(NULL, FALSE);
    GIOChannel *in = g_io_channel_unix_new(0);
    /* HUP and ERR are watched too, so that a closed input reaches on_input and ends the loop. */
    g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);
    say("ready");
    g_main_loop_run(g_loop);
    return 0;
}
