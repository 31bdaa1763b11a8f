#pragma once

#include "yexcluder.h"

#include <QAbstractItemModel>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>

#include <memory>

class MountpointModel;

// One folder or file of the local tree; its children are read on first need.
class YFileSystemItem : public QObject
{
    Q_OBJECT
public:
    // The root: no path, no name, loaded.
    YFileSystemItem();
    // A top-level item (the file system's root or a network server) when
    // parent is the root, else an entry of the parent folder.
    YFileSystemItem(const QFileInfo &info, YFileSystemItem *parent, bool topLevel);

    YFileSystemItem *parentItem() const { return m_parent; }
    const QList<YFileSystemItem *> &children() const { return m_children; }
    int row() const;
    const QFileInfo &info() const { return m_info; }
    QString path() const { return m_path; }
    QString name() const { return m_name; }
    bool isLoaded() const { return m_loaded; }
    bool isRoot() const { return !m_parent; }
    void append(YFileSystemItem *child);
    void markLoaded() { m_loaded = true; }
    // A folder's entries: folders first, then files, each in listing order.
    static QList<QFileInfo> listing(const QString &path);
    YFileSystemItem *child(const QString &name) const;

signals:
    void updated();
    void excluded(bool state);

private:
    YFileSystemItem *m_parent = nullptr;
    QList<YFileSystemItem *> m_children;
    QFileInfo m_info;
    QString m_path;
    QString m_name;
    bool m_loaded = false;
};

// The computer's folders as a tree in which the user ticks what backup
// leaves out. It starts from the backup folders' exclusions, collects the
// user's changes as pending additions and removals, and hands them on at
// commit; the mount point model's echo clears them.
class YFileSystemModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    // How a path stands against the committed patterns and pending additions.
    enum State {
        Untouched = 0,
        BelowExcluded = 1,
        AboveExcluded = 2,
        Excluded = 3,
        BelowRemoval = 5,
        BelowAddition = 6,
        AboveAddition = 7
    };

    YFileSystemModel(const QString &root, MountpointModel *mountpoints, QObject *parent = nullptr);
    ~YFileSystemModel() override;

    void setAppDataFolder(const QString &folder) { m_appData = folder; }
    QString pathOf(const QModelIndex &index) const;
    YFileSystemItem *itemForIndex(const QModelIndex &index) const;
    QModelIndex indexForPath(const QString &path, int column = 0) const;
    bool isDir(const QModelIndex &index) const;
    bool isDrive(const QModelIndex &index) const;
    bool isFile(const QModelIndex &index) const;
    bool hasPendingChanges() const { return !m_pendingAdd.isEmpty() || !m_pendingRemove.isEmpty(); }
    QModelIndex setRootPath(const QString &path);
    QModelIndex openPath(const QString &path, bool unused = false);
    QString rootPath() const { return m_rootPath; }
    int stateOf(const QString &path) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

public slots:
    void refreshIndex(QModelIndex index);
    void addNetworkMountpoint(QString path);
    void excludes(YExcluder::YExcludes list);
    void commitExcludes();
    void cancelExcludes();
    void excludesAdded(int mountpointId, QStringList paths, bool immediate);
    void excludesRemoved(int mountpointId, QStringList paths);

signals:
    void updatedExcludes(YExcluder::YExcludes added, YExcluder::YExcludes removed);
    void modelchanged();

private:
    QModelIndex indexOf(YFileSystemItem *item, int column) const;
    YFileSystemItem *find(const QString &path, bool loading) const;
    bool isProtected(const QString &path) const;
    void addTopLevel(const QFileInfo &info);
    // Reads a folder's children once, announcing them to the views.
    void load(YFileSystemItem *item);

    MountpointModel *m_mountpoints = nullptr;
    YExcluder m_excluder;
    QSet<QString> m_committed;
    QSet<QString> m_pendingAdd;
    QSet<QString> m_pendingRemove;
    QString m_appData;
    std::unique_ptr<YFileSystemItem> m_root;
    QString m_rootPath;
    QStringList m_headers;
};

// Sorts the tree for the view: folders before files, files by size.
class YFileSystemProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};
