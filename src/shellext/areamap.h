#pragma once

// What the client decorates: the folders of its last root list (backed-up
// folders, the sync folder, excluded folders), and the system folders the
// extension never asks about.

#include "shellnet.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

namespace shellext {

// The kinds of areas, numbered as the extension numbers them.
enum AreaKind { NoArea = 0, SyncArea = 1, BackupArea = 2, SharedArea = 3, ExcludedArea = 4 };

struct AreaEntry
{
    AreaKind kind = NoArea;
    net::RootType type = net::RootType(0);
    QString path;
    QList<QPair<QString, QString>> members;
};

AreaKind area_kind_of(net::RootType type);

// The system folders: a fixed list and the user's configuration, data,
// cache and state folders, read from the environment.
QStringList system_folders_from_environment();

// Every operation takes the map's mutex; any thread may ask.
class YAreaMap : public QObject
{
    Q_OBJECT

public:
    explicit YAreaMap(const QStringList &systemFolders = system_folders_from_environment());
    static YAreaMap *instance();

    // One entry per root path; a later root of the same path replaces an earlier one.
    static QHash<QString, AreaEntry> table_from(const net::RootList &list);
    void update_roots(const QHash<QString, AreaEntry> &table, const QString &user);

    int root_count() const;
    QString user() const;
    // The kind of the root whose path is exactly this one, else NoArea.
    AreaKind root_kind(const QString &path) const;
    bool is_in_sync(const QString &path) const;
    bool is_in_backup(const QString &path) const;
    bool is_in_shared(const QString &path) const;
    // Below (not at) an excluded root and not inside the sync folder.
    bool is_inside_excluded(const QString &path) const;
    bool is_excluded_root(const QString &path) const;
    bool is_shared_root(const QString &path) const;
    bool is_shared_or_sync_root(const QString &path) const;
    // Some root lies at or below the path.
    bool contains_root(const QString &path) const;
    bool contains_shared_root(const QString &path) const;
    bool is_system_folder(const QString &path) const;

private:
    bool anyAbove(const QString &path, AreaKind kind) const;

    mutable QMutex m_mutex;
    QHash<QString, AreaEntry> m_roots;
    QString m_user;
    QStringList m_system;
};

} // namespace shellext
