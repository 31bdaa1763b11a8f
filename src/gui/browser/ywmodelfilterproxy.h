#pragma once

#include <QSortFilterProxyModel>

class treeItem;

// The browser's view of the tree model in one of two layouts: mode 2 the
// browser list (Name, Size, Modified, Shared), mode 3 the revision list of
// the file details (Name, Size, Modified and a hidden md5 column). Any other
// mode shows no columns. Accepts every row, in the source's order.
class ywModelFilterProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    enum Mode { BrowserList = 2, RevisionList = 3 };

    explicit ywModelFilterProxy(int mode, QObject *parent = nullptr);

    int mode() const { return m_mode; }
    treeItem *getItem(const QModelIndex &proxyIndex) const;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

protected:
    bool filterAcceptsColumn(int sourceColumn, const QModelIndex &sourceParent) const override;
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    bool hasLayout() const { return m_mode == BrowserList || m_mode == RevisionList; }

    int m_mode;
};
