/*
 * Keeps a flat list of name repairs and blocked operations and serves it to Qt views. Both kinds
 * of row sit behind one item interface, so the model handles them alike and the items choose their
 * own texts. Slots turn incoming records into items, and append and removeItem change the row list
 * together with its lookups by id and by path. The row list owns the items, while the lookups only
 * borrow them. Both kinds share one id lookup, so an id finds one row whatever its kind.
 */
#include "transformmodel.h"

#include "logging.h"
#include "transformindex.h"

namespace {

// The static is made on the first call, so the logger does not depend on the order in which static
// objects of different source files are set up.
const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TRM");
    return l;
}

// Kept as an int because that goes straight into the QVariant a view reads for the alignment role.
const int Alignment = int(Qt::AlignLeft | Qt::AlignVCenter);

} // namespace

transformmodelitem::transformmodelitem(transforms::transform_ptr transform, const QString &productName)
    : m_transform(std::move(transform)), m_productName(productName)
{
}

// Without a transform the id is 0. The model makes no such item, since its added slot drops null
// pointers.
int transformmodelitem::id() const
{
    return m_transform ? m_transform->id() : 0;
}

// Answers by key, not only by view column. PathKey equals the path column, 1, while the
// description column, 0, has no case here and gives an empty value. The larger keys work only when
// the item is asked directly, because the model's index() refuses them as columns.
QVariant transformmodelitem::data(int column, int role) const
{
    if (role == Qt::TextAlignmentRole)
        return Alignment;
    if (role != Qt::DisplayRole || !m_transform)
        return QVariant();
    const bool folder = m_transform->isFolder();
    switch (column) {
    case PathKey:
        return m_transform->source();
    case LongTextKey:
        return folder ? QObject::tr("An attempt to rename the folder to a name compatible with %1 failed. The folder "
                                    "might be open in a different program. Try closing that/those program(s).")
                            .arg(m_productName)
                      : QObject::tr("An attempt to rename the file to a name compatible with %1 failed. The file "
                                    "might be open in a different program. Try closing that/those program(s).")
                            .arg(m_productName);
    case IdKey:
        return m_transform->id();
    case ShortTextKey:
        switch (m_transform->action()) {
        case transforms::RemoveWhiteSpace:
            return folder ? QObject::tr("Foldername contains trailing whitespace")
                          : QObject::tr("Filename contains trailing whitespace");
        case transforms::RemoveIllegalAscii:
            return folder ? QObject::tr("Unsupported ascii characters in foldername")
                          : QObject::tr("Unsupported ascii characters in filename");
        case 3:
            return folder ? QObject::tr("Unsupported encoding in foldername")
                          : QObject::tr("Unsupported encoding in filename");
        case 4:
            return folder ? QObject::tr("Invalid character in foldername")
                          : QObject::tr("Invalid character in filename");
        default:
            return QVariant();
        }
    default:
        return QVariant();
    }
}

// Copies what it needs, so the record may go away once the item is built.
blockitem::blockitem(const transforms::blockerror &record, TextProvider shortText, TextProvider longText,
                     const QString &productName)
    : m_id(record.id), m_blockId(record.blockId), m_lastAttempt(record.lastAttempt), m_path(record.path),
      m_action(actionOf(record.type)), m_short(std::move(shortText)), m_long(std::move(longText)),
      m_productName(productName), m_message(record.message)
{
}

// Casts only the listed numbers, so an action is a named value or Unknown. For example, 9 becomes
// UploadRootMissing, while 8, which the enum leaves out, becomes Unknown.
blockitem::block_action blockitem::actionOf(int type)
{
    switch (type) {
    case DeleteFile:
    case DeleteFolder:
    case UploadFile:
    case UploadNoCapacity:
    case Download:
    case DownloadNotFound:
    case DownloadRootMissing:
    case UploadRootMissing:
    case NoSpaceOnDevice:
        return block_action(type);
    default:
        return Unknown;
    }
}

QVariant blockitem::data(int column, int role) const
{
    if (role == Qt::TextAlignmentRole)
        return Alignment;
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (column) {
    case PathKey:
        return m_path;
    case LongTextKey:
        // Calling an empty std::function throws, so a missing provider gives an empty value
        // instead.
        return m_long ? QVariant(m_long(m_action)) : QVariant();
    case IdKey:
        return m_id;
    case ShortTextKey:
        // The record's own message wins over the general text for its action.
        if (!m_message.isEmpty())
            return m_message;
        return m_short ? QVariant(m_short(m_action)) : QVariant();
    default:
        return QVariant();
    }
}

// Registering the pointer types lets queued connections copy them on the way to the slots.
transformmodel::transformmodel(QObject *parent) : QAbstractItemModel(parent)
{
    qRegisterMetaType<transforms::transform_ptr>("transforms::transform_ptr");
    qRegisterMetaType<transforms::blockerror_ptr>("transforms::blockerror_ptr");
}

transformmodel::~transformmodel()
{
    qDeleteAll(m_rows);
}

// Follows changes from now on; transforms already in the index get no rows here. Call it once per
// index: a second call would connect the slots again, and one added transform would make two rows.
void transformmodel::connectIndex(const std::shared_ptr<transforms::index> &index)
{
    if (!index)
        return;
    connect(index.get(), &transforms::index::added, this, &transformmodel::added);
    connect(index.get(), &transforms::index::removed, this, &transformmodel::removed);
}

// A block item copies the providers when it is made, so rows already in the list keep the earlier
// ones.
void transformmodel::setBlockTexts(blockitem::TextProvider shortText, blockitem::TextProvider longText)
{
    m_short = std::move(shortText);
    m_long = std::move(longText);
}

// Gives null for an unknown id. The model keeps ownership, and the pointer is valid only as long
// as its row.
transformmodeliteminterface *transformmodel::itemForId(int id) const
{
    return m_byId.value(id);
}

transformmodeliteminterface *transformmodel::itemAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

// Walks the rows on each call. One folder delete, one NoSpaceOnDevice and one Unknown block give
// 0, 1, 1, 0, 0, because Unknown is not counted.
QList<int> transformmodel::errorCounts() const
{
    QList<int> counts{0, 0, 0, 0, 0};
    for (const transformmodeliteminterface *item : m_rows) {
        if (item->type() != transformmodeliteminterface::BlockRow)
            continue;
        // The cast holds because blockitem is the class that reports BlockRow.
        switch (static_cast<const blockitem *>(item)->action()) {
        case blockitem::DeleteFile:
            ++counts[0];
            break;
        case blockitem::DeleteFolder:
            ++counts[1];
            break;
        case blockitem::Download:
        case blockitem::DownloadNotFound:
        case blockitem::DownloadRootMissing:
        case blockitem::NoSpaceOnDevice:
            ++counts[2];
            break;
        case blockitem::UploadFile:
        case blockitem::UploadNoCapacity:
        case blockitem::UploadRootMissing:
            ++counts[3];
            break;
        default:
            break;
        }
    }
    return counts;
}

// Makes attached views lay out and read the rows again. No row moves between the two signals, so
// persistent indexes stay right.
void transformmodel::refreshLayout()
{
    emit layoutAboutToBeChanged();
    emit layoutChanged();
}

// The callback must not remove rows: if it removed row 0, the old row 1 would move up and be
// skipped.
void transformmodel::forEachIndex(int column, const std::function<void(const QModelIndex &)> &fn)
{
    Q_ASSERT(fn);
    for (int row = 0; row < rowCount(); ++row)
        fn(index(row, column));
}

QString transformmodel::pathOf(const transformmodeliteminterface *item)
{
    return item->data(transformmodeliteminterface::PathKey, Qt::DisplayRole).toString();
}

void transformmodel::append(transformmodeliteminterface *item)
{
    const int row = m_rows.size();
    beginInsertRows(QModelIndex(), row, row);
    m_rows.append(item);
    m_byId.insert(item->id(), item);
    m_byPath[pathOf(item)].append(item);
    endInsertRows();
}

// Undoes append for one item and deletes it. The id and path are read from the item again, so they
// must still be what they were when it was added, or its lookup entries would stay behind.
void transformmodel::removeItem(transformmodeliteminterface *item)
{
    const int row = m_rows.indexOf(item);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.removeAt(row);
    // A later row with the same id takes over the entry, which must then survive the removal of
    // the older row.
    if (m_byId.value(item->id()) == item)
        m_byId.remove(item->id());
    const QString path = pathOf(item);
    auto same = m_byPath.find(path);
    if (same != m_byPath.end()) {
        same->removeOne(item);
        if (same->isEmpty())
            m_byPath.erase(same);
    }
    endRemoveRows();
    // Deleted last, since the lookups above still read the item and views may use it until the
    // removal is announced as finished.
    delete item;
}

void transformmodel::added(transforms::transform_ptr tr)
{
    if (!tr)
        return;
    append(new transformmodelitem(tr, productName));
}

void transformmodel::removed(transforms::transform_ptr tr)
{
    if (!tr)
        return;
    transformmodeliteminterface *item = m_byId.value(tr->id());
    if (!item) {
        YLOG_WARN(logger(), "Non existant transform : %1 removed", tr->id());
        return;
    }
    // Sent before the removal, so a directly connected receiver can still find the item by this
    // id.
    emit removed_id(tr->id());
    removeItem(item);
}

// Replaces the first row on the same path, of either kind, and puts the new one at the end. With
// rows on paths p and q, a block on p leaves q first and the new p row second. The replaced row
// goes without a removed_id signal.
void transformmodel::added_block(transforms::blockerror_ptr br)
{
    if (!br)
        return;
    // The first row in row order that shows the path, of either kind.
    const auto same = m_byPath.constFind(br->path);
    transformmodeliteminterface *old = same == m_byPath.constEnd() ? nullptr : same->first();
    if (old)
        YLOG_TRACE(logger(), "Duplicate block add:[%2 != %3] %1", br->path, br->id, old->id());
    auto *item = new blockitem(*br, m_short, m_long, productName);
    if (old)
        removeItem(old);
    append(item);
}

void transformmodel::removed_block(int block_id)
{
    transformmodeliteminterface *item = m_byId.value(block_id);
    if (!item) {
        YLOG_WARN(logger(), "Non existant block transform : %1 removed", block_id);
        return;
    }
    emit removed_id(block_id);
    removeItem(item);
}

// The item pointer travels in the index, but data() finds the row by number.
QModelIndex transformmodel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || row >= m_rows.size() || column < 0 || column >= ColumnCount)
        return QModelIndex();
    return createIndex(row, column, m_rows.at(row));
}

QModelIndex transformmodel::parent(const QModelIndex &) const
{
    return QModelIndex();
}

// Rows have no children, which keeps tree views from descending into them.
int transformmodel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int transformmodel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant transformmodel::data(const QModelIndex &index, int role) const
{
    if (role == Qt::EditRole || role == Qt::CheckStateRole)
        return QVariant();
    const transformmodeliteminterface *item = index.isValid() ? itemAt(index.row()) : nullptr;
    return item ? item->data(index.column(), role) : QVariant();
}

QVariant transformmodel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QVariant();
    if (role == Qt::DisplayRole)
        return section == DescriptionColumn ? QObject::tr("Description") : QObject::tr("Path");
    if (role == Qt::TextAlignmentRole)
        return Alignment;
    return QVariant();
}

// Qt's edit triggers open an editor only on editable items, so the description column alone can
// get one.
Qt::ItemFlags transformmodel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() == DescriptionColumn)
        f |= Qt::ItemIsEditable;
    return f;
}
