/*
 * Reduces the source tree model to four columns and adjusts what they show. The mode given at
 * construction fixes which source columns pass, and QSortFilterProxyModel renumbers those from 0
 * to 3, so cells and headings are handled here by proxy column. data() and flags() answer the
 * cases they change and hand the others to the base class, while headings are made here alone.
 */
#include "ywmodelfilterproxy.h"

#include "treeitem.h"
#include "treemodel.h"

#include <QColor>
#include <QSize>

ywModelFilterProxy::ywModelFilterProxy(int mode, QObject *parent) : QSortFilterProxyModel(parent), m_mode(mode) {}

// Null when the source is not a treeModel or none is set, so callers test the result.
treeItem *ywModelFilterProxy::getItem(const QModelIndex &proxyIndex) const
{
    auto *tree = qobject_cast<treeModel *>(sourceModel());
    return tree ? tree->getItem(mapToSource(proxyIndex)) : nullptr;
}

bool ywModelFilterProxy::filterAcceptsColumn(int sourceColumn, const QModelIndex &) const
{
    // Source column 9 becomes proxy column 3 here; in the revision list source column 5 does.
    if (m_mode == BrowserList)
        return sourceColumn == 0 || sourceColumn == 2 || sourceColumn == 3 || sourceColumn == 9;
    if (m_mode == RevisionList)
        return sourceColumn == 0 || sourceColumn == 2 || sourceColumn == 3 || sourceColumn == 5;
    return false;
}

bool ywModelFilterProxy::filterAcceptsRow(int, const QModelIndex &) const
{
    return true;
}

QVariant ywModelFilterProxy::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const int column = index.column();
    if (role == Qt::TextAlignmentRole && hasLayout() && column >= 0 && column <= 3)
        return int((column == 1 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    if (role == Qt::ForegroundRole && m_mode != RevisionList) {
        const treeItem *item = getItem(index);
        if (item && item->isDeleted())
            return QColor(Qt::gray);
    }
    if (role == Qt::SizeHintRole && m_mode == BrowserList && column == 3) {
        // Only the width is fixed; the height stays the source's, or -1 when the source gives no
        // valid size.
        const QSize source = QSortFilterProxyModel::data(index, role).toSize();
        return QSize(95, source.isValid() ? source.height() : -1);
    }
    if (m_mode == BrowserList && column == 3 && role == Qt::DisplayRole) {
        // The share-link cell says so while no delegate draws it.
        const treeItem *item = getItem(index);
        return item && item->isFile() && item->isShared() ? QVariant(tr("Shared")) : QVariant();
    }
    if (m_mode == RevisionList) {
        if (role == Qt::DecorationRole)
            return QVariant();
        // Blanks just the text: a role such as Qt::UserRole still gets the source's value for
        // column 3.
        if (role == Qt::DisplayRole && column == 3)
            return QVariant();
    }
    return QSortFilterProxyModel::data(index, role);
}

QVariant ywModelFilterProxy::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || !hasLayout() || section < 0 || section > 3)
        return QVariant();
    if (role == Qt::TextAlignmentRole)
        return int((section == 1 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0: return tr("Name");
    case 1: return tr("Size");
    case 2: return tr("Modified");
    default: return m_mode == BrowserList ? tr("Shared") : tr("");
    }
}

Qt::ItemFlags ywModelFilterProxy::flags(const QModelIndex &index) const
{
    if (m_mode == BrowserList && index.column() == 0) {
        const treeItem *item = getItem(index);
        // Replaces the source's flags outright, so a search node can be checked whatever the
        // source says.
        if (item && item->isSearchNode())
            return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
    }
    return QSortFilterProxyModel::flags(index);
}
