/*
 * Holds a table of root folders by path and answers which area a given path lies in or contains.
 * table_from turns a root list into a table without the lock, and update_roots then puts the whole
 * table in place. The queries lock m_mutex and either look a path up exactly or walk the roots.
 * The system folders are a separate list that does not depend on the roots.
 */
#include "areamap.h"

#include "extutil.h"

namespace shellext {

AreaKind area_kind_of(net::RootType type)
{
    // Without a default the compiler can point out a root type that has no case; a value outside
    // the enum ends in NoArea.
    switch (type) {
    case net::SyncRoot: return SyncArea;
    case net::MountpointRoot: return BackupArea;
    case net::SharedRoot: return SharedArea;
    case net::ExcludedRoot: return ExcludedArea;
    }
    return NoArea;
}

QStringList system_folders_from_environment()
{
    QStringList out{QStringLiteral("/proc"), QStringLiteral("/sys"),  QStringLiteral("/dev"),
                    QStringLiteral("/run"),  QStringLiteral("/boot"), QStringLiteral("/etc"),
                    QStringLiteral("/usr"),  QStringLiteral("/var")};
    const QString home = env_path("HOME");
    const struct
    {
        const char *variable;
        const char *fallback;
    } user[] = {{"XDG_CONFIG_HOME", "/.config"},
                {"XDG_DATA_HOME", "/.local/share"},
                {"XDG_CACHE_HOME", "/.cache"},
                {"XDG_STATE_HOME", "/.local/state"}};
    for (const auto &u : user) {
        QString path = env_path(u.variable);
        // With HOME "/home/u" and XDG_CACHE_HOME unset this gives "/home/u/.cache"; with HOME
        // empty too, the folder is left out.
        if (path.isEmpty() && !home.isEmpty())
            path = home + QLatin1String(u.fallback);
        if (!path.isEmpty())
            out.append(path);
    }
    return out;
}

YAreaMap::YAreaMap(const QStringList &systemFolders) : m_system(systemFolders)
{
}

YAreaMap *YAreaMap::instance()
{
    // C++ runs this initialisation once even if several threads arrive together. As the map is
    // never deleted, it stays valid while the process shuts down.
    static YAreaMap *map = new YAreaMap; // lives as long as the process
    return map;
}

QHash<QString, AreaEntry> YAreaMap::table_from(const net::RootList &list)
{
    QHash<QString, AreaEntry> table;
    for (const net::RootEntry &root : list.roots) {
        AreaEntry entry;
        entry.kind = area_kind_of(root.type);
        entry.type = root.type;
        entry.path = root.path;
        entry.members = root.members;
        // If a path comes twice, the later entry replaces the earlier one.
        table.insert(root.path, entry);
    }
    return table;
}

void YAreaMap::update_roots(const QHash<QString, AreaEntry> &table, const QString &user)
{
    QMutexLocker lock(&m_mutex);
    m_roots = table;
    m_user = user;
}

int YAreaMap::root_count() const
{
    QMutexLocker lock(&m_mutex);
    return m_roots.size();
}

QString YAreaMap::user() const
{
    QMutexLocker lock(&m_mutex);
    return m_user;
}

AreaKind YAreaMap::root_kind(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    // Found by exact text, so only the root itself matches, not a path below it.
    const auto it = m_roots.constFind(path);
    return it == m_roots.constEnd() ? NoArea : it->kind;
}

// Takes no lock itself: the caller must already hold m_mutex.
bool YAreaMap::anyAbove(const QString &path, AreaKind kind) const
{
    for (const AreaEntry &e : m_roots) {
        if (e.kind == kind && path_is_under(e.path, path))
            return true;
    }
    return false;
}

bool YAreaMap::is_in_sync(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return anyAbove(path, SyncArea);
}

bool YAreaMap::is_in_backup(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return anyAbove(path, BackupArea);
}

bool YAreaMap::is_in_shared(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return anyAbove(path, SharedArea);
}

bool YAreaMap::is_inside_excluded(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    // A sync root above the path wins over an excluded one. This calls anyAbove, as is_in_sync
    // would lock m_mutex a second time.
    if (anyAbove(path, SyncArea))
        return false;
    for (const AreaEntry &e : m_roots) {
        // The excluded root itself does not count: for root "/a/b", "/a/b/c" is inside and "/a/b"
        // is not.
        if (e.kind == ExcludedArea && e.path != path && path_is_under(e.path, path))
            return true;
    }
    return false;
}

bool YAreaMap::is_excluded_root(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_roots.constFind(path);
    return it != m_roots.constEnd() && it->type == net::ExcludedRoot;
}

bool YAreaMap::is_shared_root(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_roots.constFind(path);
    return it != m_roots.constEnd() && it->type == net::SharedRoot;
}

bool YAreaMap::is_shared_or_sync_root(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_roots.constFind(path);
    return it != m_roots.constEnd() && (it->kind == SharedArea || it->kind == SyncArea);
}

bool YAreaMap::contains_root(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    for (const AreaEntry &e : m_roots) {
        // The arguments are the other way round than in anyAbove: here the root must lie below
        // path. Roots with a "*" in them are passed over.
        if (path_is_under(path, e.path) && !e.path.contains(QLatin1Char('*')))
            return true;
    }
    return false;
}

bool YAreaMap::contains_shared_root(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    for (const AreaEntry &e : m_roots) {
        if (e.kind == SharedArea && path_is_under(path, e.path) && !e.path.contains(QLatin1Char('*')))
            return true;
    }
    return false;
}

bool YAreaMap::is_system_folder(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    for (const QString &folder : m_system) {
        if (folder == path || path_is_under(folder, path))
            return true;
    }
    return false;
}

} // namespace shellext
