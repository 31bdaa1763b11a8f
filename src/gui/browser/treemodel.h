#pragma once

#include "treeitem.h"
#include "ywlisting.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStringList>

class YNetworkAccessManager;
class ImageLoader;

// The browser's tree: the user's devices, the Photos, Archive and Trash
// roots and at most one search node below the top item (the user), each
// listed lazily through insertChildren with the parsed listing of its
// server path. Image files get their small thumbnail as icon once a view
// asks for it. GUI thread only.
class treeModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    // Roles beyond Qt's.
    enum Roles { PathRole = 44, IsFileRole = 52, DeviceOrArchiveRole = 78, SharedRole = 97 };
    static constexpr int ColumnCount = 10;
    static constexpr int SearchPageSize = 100;

    // Builds the top item with the user's devices (not the service's own
    // area, of type "Yelvo") and the roots. The first model makes the
    // process-wide ImageLoader below the application-data folder.
    treeModel(YNetworkAccessManager *network, const YWListing &user, QObject *parent = nullptr);
    ~treeModel() override;

    // Lists the children of an item from the listing of its path.
    void insertChildren(treeItem *parent, const YWListing &listing);
    // A search node for the files (owned from now on); returns its row.
    int insertSearch(const QList<YWFile *> &files, const QString &query);
    // A further page of a search under its node (files owned from now on).
    void appendSearchResults(treeItem *searchNode, const QList<YWFile *> &files);
    treeItem *getItem(const QModelIndex &index) const;
    treeItem *topItem() const { return m_top; }
    QModelIndex indexOf(treeItem *item, int column = 0) const;
    QString pathForIndex(const QModelIndex &index) const;
    void updateIndex(const QModelIndex &index);
    QStringList searches() const { return m_searches; }
    int searchCount() const { return m_searchCount; }

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

public slots:
    void invalidateRow(QModelIndex index);
    void removeNonLink(QModelIndex index, treeItem *item);
    void retranslate();
    void imageLoadingComplete(QString uri, QString md5);
    void imageLoadingFailed(QString uri, QString md5, QString errorString);
    void startLoadingIcon(treeItem *item, QPersistentModelIndex index);

signals:
    void removedSearch(QString search);
    void startLoadingPlease(treeItem *item, QPersistentModelIndex index);

private:
    // Appends the new children (those whose key the parent lacks) with the row signals.
    void appendRows(treeItem *parent, const QList<treeItem *> &children);
    QVariant decoration(treeItem *item, const QModelIndex &index) const;
    void insertSearchNode(treeItem *node, int position);
    void removeTopRow(int row);

    treeItem *m_top = nullptr;
    QPointer<ImageLoader> m_loader; // the process-wide one, which may end first
    QStringList m_searches;
    int m_searchCount = 0;
    bool m_tooltipsEnabled = false;
    QHash<QString, QList<QPersistentModelIndex>> m_pendingIcons;
};
