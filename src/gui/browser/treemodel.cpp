/*
 * Serves a tree of treeItem nodes to Qt views, with the node pointer carried in each model index
 * and the top item standing for the invalid index. Listings arrive already parsed: insertChildren
 * turns them into nodes, and appendRows drops duplicates before it announces the new rows. Search
 * nodes sit after the devices and roots, so their positions are counted from the end. Thumbnails
 * start in decoration, which asks for one when a view paints an image; startLoadingIcon records
 * the waiting row, and the loader's answer finds it again through m_pendingIcons.
 */
#include "treemodel.h"

#include "imageloader.h"
#include "logging.h"
#include "ywmimetypes.h"
#include "ywsettings.h"

#include <QMetaObject>

namespace {

const log4cxx::LoggerPtr &logger()
{
    // Created on the first call, so it does not depend on the order in which static objects are
    // initialised.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TREEMODEL");
    return l;
}

const QLatin1String kCompleted("COMPLETED");

} // namespace

treeModel::treeModel(YNetworkAccessManager *network, const YWListing &user, QObject *parent)
    : QAbstractItemModel(parent)
{
    initBrowserResources();
    YWSettings *settings = YWSettings::instance();
    m_loader = ImageLoader::ensureGlobal(settings->appDir(), network);
    // The direct connection runs startLoadingIcon inside the emit, so the item is already marked
    // as loading when decoration returns and a repaint does not ask again.
    connect(this, &treeModel::startLoadingPlease, this, &treeModel::startLoadingIcon, Qt::DirectConnection);
    connect(m_loader, &ImageLoader::gotImage, this, &treeModel::imageLoadingComplete);
    connect(m_loader, &ImageLoader::errorLoadingImage, this, &treeModel::imageLoadingFailed);

    m_top = new treeItem(settings->uname(), nullptr);
    for (const auto &device : user.devices) {
        if (device.second.compare(QLatin1String("Yelvo"), Qt::CaseInsensitive) == 0)
            continue; // the service's own area
        auto *item = new treeItem(device.first, m_top);
        item->deviceIcon(device.second);
        m_top->appendChild(item);
    }
    // The roots follow the devices in this fixed order. No row signals are needed here, as no view
    // can be attached before the constructor ends.
    for (const int kind : {treeItem::Photos, treeItem::Archive, treeItem::Trash})
        m_top->appendChild(treeItem::makeRoot(kind, m_top));
    // Read once: a later change of the setting does not reach this model.
    m_tooltipsEnabled = settings->useDownloadwizardToolTip();
}

treeModel::~treeModel()
{
    // The top item has no parent to free it, and deleting it frees the whole tree. The loader is
    // shared by the process and is left alone.
    delete m_top;
}

treeItem *treeModel::getItem(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    return static_cast<treeItem *>(index.internalPointer());
}

QModelIndex treeModel::indexOf(treeItem *item, int column) const
{
    // The top item has no index of its own; as a parent it is the invalid index, which is what the
    // row signals expect for top-level rows.
    if (!item || item == m_top)
        return QModelIndex();
    return createIndex(item->row(), column, item);
}

QModelIndex treeModel::index(int row, int column, const QModelIndex &parent) const
{
    // hasIndex checks row and column against rowCount and columnCount, so a negative or too large
    // row never reaches child().
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    treeItem *parentItem = parent.isValid() ? getItem(parent) : m_top;
    treeItem *child = parentItem->child(row);
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex treeModel::parent(const QModelIndex &index) const
{
    treeItem *item = getItem(index);
    if (!item)
        return QModelIndex();
    treeItem *p = item->parentItem();
    if (!p || p == m_top)
        return QModelIndex();
    // Parents are given in column 0, matching rowCount, which reports children below that column
    // alone.
    return createIndex(p->row(), 0, p);
}

int treeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    const treeItem *item = parent.isValid() ? getItem(parent) : m_top;
    return item ? item->childCount() : 0;
}

int treeModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

QVariant treeModel::decoration(treeItem *item, const QModelIndex &index) const
{
    if (item->isSearchNode())
        return QVariant();
    if (item->isSearchResult()) {
        // Near the end of a full page: the next page, outside the paint.
        treeItem *node = item->parentItem();
        // Example: with 100 rows, row 91 leaves 9 and asks for more, while row 90 leaves 10 and
        // does not. A sent count of 100 or 200 means the last page was full; 130 means the results
        // have ended.
        const int children = node->childCount();
        const int sent = node->searchResultsSent();
        if (children - item->row() < 10 && sent > 0 && sent % SearchPageSize == 0)
            QMetaObject::invokeMethod(node, [node] { emit node->searchMorePlease(); }, Qt::QueuedConnection);
    }
    if (!item->isImage() || item->md5().isEmpty())
        return QIcon(item->iconPath());
    if (item->iconLoaded()) {
        if (item->icon().isNull())
            YLOG_ERROR(log4cxx::Logger::getLogger("TREEITEM"), "LOADED ICON IS NULL :S %1", Log::escaped(item->rootPath()));
        return item->icon();
    }
    // A thumbnail the loader already holds is taken at once, without a request or a dataChanged
    // signal.
    if (m_loader && m_loader->isCached(item->md5(), 1)) {
        item->setIcon(m_loader->icon(item->md5(), 1));
        item->setIconLoaded(true);
        return item->icon();
    }
    if (!item->iconLoading())
        emit const_cast<treeModel *>(this)->startLoadingPlease(item, QPersistentModelIndex(index.siblingAtColumn(0)));
    return QIcon(item->iconPath());
}

QVariant treeModel::data(const QModelIndex &index, int role) const
{
    treeItem *item = getItem(index);
    if (!item)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole: return item->displayData(index.column());
    case Qt::DecorationRole: return index.column() == 0 ? decoration(item, index) : QVariant();
    case Qt::ToolTipRole:
        if (m_tooltipsEnabled && (item->isFile() || item->isSearchResult()))
            return item->toolTip();
        return QVariant();
    case Qt::CheckStateRole:
        // A search node is shown as checked at all times; setData treats a change of the box as
        // its removal.
        if (index.column() == 0 && item->isSearchNode())
            return int(Qt::Checked);
        return QVariant();
    case PathRole: return item->rootPath();
    case IsFileRole: return item->isFile();
    case DeviceOrArchiveRole: return item->isDevice() || item->rootKind() == treeItem::Archive;
    case SharedRole: return item->isShared();
    default: return QVariant();
    }
}

bool treeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // The new value is not looked at: any check-state change on a search node removes it. The
    // query is copied first, since it is still needed after the row is gone.
    treeItem *item = getItem(index);
    if (role == Qt::CheckStateRole && index.column() == 0 && item && item->isSearchNode()
        && item->parentItem() == m_top) {
        YLOG_DEBUG(logger(), "Removing search... %1", index.row());
        const QString query = item->searchText();
        removeTopRow(index.row());
        --m_searchCount;
        m_searches.removeAll(query);
        emit removedSearch(query);
        return true;
    }
    return QAbstractItemModel::setData(index, value, role);
}

QVariant treeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    static const char *const headers[] = {"Navigate", "State", "Size", "Modified last", "Uploaded last",
                                          "Md5",      "Revisions", "Created"};
    if (section >= 0 && section < 8)
        return QString::fromLatin1(headers[section]);
    return QVariant();
}

Qt::ItemFlags treeModel::flags(const QModelIndex &index) const
{
    treeItem *item = getItem(index);
    if (!item)
        return Qt::NoItemFlags;
    if (item->isRevision() && index.column() == 3)
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QString treeModel::pathForIndex(const QModelIndex &index) const
{
    // Built from the shown names, walking up from the item. Names "Laptop" and "docs" give the
    // user name followed by "/Laptop/docs"; an invalid index gives the user name alone.
    QStringList names;
    for (treeItem *item = getItem(index); item && item != m_top; item = item->parentItem())
        names.prepend(item->displayData(0).toString());
    QString path = YWSettings::instance()->uname();
    for (const QString &name : qAsConst(names))
        path += QLatin1Char('/') + name;
    return path;
}

void treeModel::updateIndex(const QModelIndex &index)
{
    if (!index.isValid()) {
        YLOG_DEBUG(logger(), "Invalid index... cannot update");
        return;
    }
    emit dataChanged(index, index);
}

void treeModel::appendRows(treeItem *parent, const QList<treeItem *> &children)
{
    // Set even when nothing new follows, so an empty listing still counts as loaded.
    parent->setLoaded(true);
    QList<treeItem *> fresh;
    QSet<QString> keys;
    for (treeItem *child : children) {
        const QString key = child->key();
        // Duplicates are dropped before the row signals because beginInsertRows must be told the
        // exact range. The local set catches repeats within this batch, which the parent does not
        // know yet. Revisions skip this test, as insertChildren has already compared their
        // numbers.
        if (!child->isRevision() && (parent->hasChildKey(key) || keys.contains(key))) {
            delete child;
            continue;
        }
        keys.insert(key);
        fresh.append(child);
    }
    if (fresh.isEmpty())
        return;
    const int first = parent->childCount();
    // Example: a parent with 3 children that gets 4 new ones, one a duplicate, announces rows 3 to
    // 5.
    beginInsertRows(indexOf(parent), first, first + fresh.size() - 1);
    for (treeItem *child : qAsConst(fresh))
        parent->appendChild(child);
    endInsertRows();
}

void treeModel::insertChildren(treeItem *parent, const YWListing &listing)
{
    if (!parent)
        return;
    QList<treeItem *> children;
    if (!parent->isFile())
        children.append(new treeItem(QStringLiteral(".."), parent));
    // In the Trash every state shows; elsewhere only what is complete.
    const bool inTrash = parent->isInTrash();
    for (const auto &folder : listing.folders) {
        auto *item = new treeItem(folder.first, parent);
        // Deletion is passed down: a folder below a deleted one counts as deleted even if the
        // listing does not say so.
        item->setDeleted(folder.second || parent->isDeleted());
        children.append(item);
    }
    if (parent->isFile()) {
        // Starts from the numbers already shown and grows with this listing. If 3 and 4 are
        // present and 4 and 5 arrive, only 5 is added.
        QSet<qint64> numbers = parent->revisionNumbers();
        for (const YWRevision &revision : listing.revisions) {
            if (!inTrash && revision.state != kCompleted)
                continue;
            if (numbers.contains(revision.number))
                continue;
            numbers.insert(revision.number);
            parent->addRevisionNumber(revision.number);
            children.append(treeItem::makeRevision(revision, parent));
        }
    } else {
        for (const YWFile &file : listing.files) {
            if (!inTrash && file.state() != kCompleted)
                continue;
            children.append(treeItem::makeFile(file, parent));
        }
    }
    appendRows(parent, children);
}

void treeModel::removeTopRow(int row)
{
    // The row must be a valid one, since it is announced before takeChild checks it.
    beginRemoveRows(QModelIndex(), row, row);
    treeItem *node = m_top->takeChild(row);
    endRemoveRows();
    // Deleted later, from the event loop, so code further up the call stack may still hold the
    // node.
    if (node)
        node->deleteLater();
}

void treeModel::insertSearchNode(treeItem *node, int position)
{
    if (m_top->hasChildKey(node->key())) {
        delete node;
        return;
    }
    position = qBound(0, position, m_top->childCount());
    beginInsertRows(QModelIndex(), position, position);
    m_top->insertChild(position, node);
    endInsertRows();
}

int treeModel::insertSearch(const QList<YWFile *> &files, const QString &query)
{
    treeItem *node = treeItem::makeSearchNode(query, m_top);
    // Counts what the service sent, not what is shown: 100 files with 5 incomplete give at most 95
    // rows but still count as a full page.
    node->addSearchResultsSent(files.size());
    for (YWFile *file : files) {
        if (file->state() != QLatin1String("INCOMPLETE"))
            node->appendChild(treeItem::makeSearchResult(*file, query, node));
        delete file;
    }
    node->setLoaded(true);
    int position = 0;
    if (m_searches.contains(query)) {
        for (int row = 0; row < m_top->childCount(); ++row) {
            treeItem *old = m_top->child(row);
            if (old->isSearchNode() && old->searchText() == query) {
                removeTopRow(row);
                break;
            }
        }
        // The old node is gone but m_searchCount still includes it, hence the + 1. With 5 devices
        // and roots and a count of 1, the position is 5 - 1 + 1 = 5, the end.
        position = m_top->childCount() - m_searchCount + 1;
        YLOG_DEBUG(logger(), "updated search %1 pos %2", Log::escaped(query), position);
        insertSearchNode(node, position);
    } else {
        position = m_top->childCount() - m_searchCount;
        insertSearchNode(node, position);
        ++m_searchCount;
        m_searches.append(query);
        YLOG_DEBUG(logger(), "inserted search %1", Log::escaped(query));
        // A new query goes in front of the older one, which is then last and is removed. With 5
        // fixed rows and one search, the new node takes row 5 and the old one leaves from row 6.
        if (m_searches.size() > 1) {
            const int last = m_top->childCount() - 1;
            treeItem *oldest = m_top->child(last);
            if (oldest && oldest->isSearchNode()) {
                m_searches.removeAll(oldest->searchText());
                removeTopRow(last);
                --m_searchCount;
            }
        }
    }
    return node->row();
}

void treeModel::appendSearchResults(treeItem *searchNode, const QList<YWFile *> &files)
{
    QList<treeItem *> children;
    if (searchNode)
        searchNode->addSearchResultsSent(files.size());
    for (YWFile *file : files) {
        if (searchNode && file->state() != QLatin1String("INCOMPLETE"))
            children.append(treeItem::makeSearchResult(*file, searchNode->searchText(), searchNode));
        // The files belong to this method, so each is freed whether or not it became a result,
        // even without a search node.
        delete file;
    }
    if (!searchNode) {
        qDeleteAll(children);
        return;
    }
    appendRows(searchNode, children);
}

void treeModel::invalidateRow(QModelIndex index)
{
    treeItem *item = getItem(index);
    if (!item) {
        YLOG_TRACE(logger(), "No item to invalidate");
        return;
    }
    if (item->childCount() > 0) {
        // Children hang below column 0, so the signal must name that cell whichever column was
        // passed in.
        beginRemoveRows(index.siblingAtColumn(0), 0, item->childCount() - 1);
        item->clearChildren();
        endRemoveRows();
    } else {
        // Without children there are no rows to announce, but the call still resets the loaded
        // state so that the item can be listed again.
        item->clearChildren();
    }
}

void treeModel::removeNonLink(QModelIndex, treeItem *) {}

void treeModel::retranslate()
{
    for (int row = 0; row < m_top->childCount(); ++row) {
        treeItem *item = m_top->child(row);
        item->retranslate();
        const QModelIndex at = index(row, 0);
        // Only the top-level rows are refreshed, and of these only the first column.
        emit dataChanged(at, at);
    }
}

void treeModel::startLoadingIcon(treeItem *item, QPersistentModelIndex index)
{
    if (!item || !m_loader)
        return;
    // The key returns as the uri in the loader's answer, so both must use the same string to find
    // the waiting rows.
    const QString key = !item->absolutePath().isEmpty() ? item->absolutePath() : item->rootPath();
    item->setIconLoading(true);
    item->setIconLoaded(false);
    // Several rows can wait under one key. The row is recorded before the load starts, so an
    // answer given during the call would still find it.
    m_pendingIcons[key].append(index);
    m_loader->load(key, item->md5(), 1);
}

void treeModel::imageLoadingComplete(QString uri, QString md5)
{
    if (!m_loader)
        return;
    const QIcon icon = m_loader->icon(md5, 1);
    // Checked before the waiting rows are taken out, because imageLoadingFailed takes them under
    // the same uri.
    if (icon.isNull()) {
        imageLoadingFailed(uri, md5, QStringLiteral("The thumbnail cannot be shown"));
        return;
    }
    // The loader is shared, so answers to other models' requests arrive here too; an unknown uri
    // yields an empty list and nothing happens.
    const QList<QPersistentModelIndex> waiting = m_pendingIcons.take(uri);
    for (const QPersistentModelIndex &at : waiting) {
        // A persistent index turns invalid when its row is removed, for example by invalidateRow.
        // The md5 test skips a row whose content is not the one this image was made from.
        treeItem *item = at.isValid() ? getItem(at) : nullptr;
        if (!item || item->md5() != md5)
            continue;
        item->setIcon(icon);
        item->setIconLoaded(true);
        item->setIconLoading(false);
        emit dataChanged(at, at, {Qt::DecorationRole});
    }
}

void treeModel::imageLoadingFailed(QString uri, QString md5, QString errorString)
{
    const QList<QPersistentModelIndex> waiting = m_pendingIcons.take(uri);
    for (const QPersistentModelIndex &at : waiting) {
        treeItem *item = at.isValid() ? getItem(at) : nullptr;
        if (!item || item->md5() != md5)
            continue;
        YLOG_DEBUG(logger(), "No thumbnail for %1: %2", Log::escaped(uri), errorString);
        // The file-type icon stays; no new request for this row.
        item->setIcon(QIcon(item->iconPath()));
        // Marked as loaded although no thumbnail came: decoration then returns the stored icon and
        // sends no further request.
        item->setIconLoaded(true);
        item->setIconLoading(false);
        emit dataChanged(at, at, {Qt::DecorationRole});
    }
}
