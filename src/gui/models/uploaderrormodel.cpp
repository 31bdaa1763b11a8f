/*
 * Keeps one row per failed upload, with a lookup by upload id and a running count of rows per
 * error code. The add, update and remove slots keep the three in step, so the counts together
 * equal the number of rows. Rows belong to the model and are deleted when removed or with the
 * model. Receivers hear the new row total after an add or a removal, but not after an update,
 * which leaves it unchanged.
 */
#include "uploaderrormodel.h"

UploadErrorModel::UploadErrorModel(QObject *parent) : QAbstractItemModel(parent)
{
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<UploadErrorManager::UploadError>("UploadErrorManager::UploadError");
}

UploadErrorModel::~UploadErrorModel()
{
    qDeleteAll(m_rows);
}

// Codes that were never seen and codes whose rows are all gone both give 0.
int UploadErrorModel::errorCount(int code) const
{
    return m_codeCounts.value(code, 0);
}

// Only sends the request. Rows stay until removeErrorUpload is called for them.
void UploadErrorModel::retryAll()
{
    emit retryPlease(-1);
}

const UploadErrorItem *UploadErrorModel::itemAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

// Linear search by pointer; -1 means that the item is not in the list.
int UploadErrorModel::rowOf(const UploadErrorItem *item) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i) == item)
            return i;
    }
    return -1;
}

// A known id is ignored, so a repeated report neither adds a row nor counts twice. A new row
// starts at one attempt, whatever number the report carries.
void UploadErrorModel::addErrorUpload(UploadErrorManager::UploadError err)
{
    if (m_byId.contains(err.id))
        return;
    auto *item = new UploadErrorItem;
    item->uploadId = err.id;
    item->path = err.path;
    const int slash = err.path.lastIndexOf(QLatin1Char('/'));
    // For "a/b.txt" the slash is at 1, so the name starts at 2 and is "b.txt". A path without a
    // slash is its own name.
    item->fileName = slash < 0 ? err.path : err.path.mid(slash + 1);
    item->error = err.error;
    item->mountpoint = err.mountpoint;
    item->attempts = 1;
    const int row = m_rows.size();
    beginInsertRows(QModelIndex(), row, row);
    m_rows.append(item);
    m_byId.insert(item->uploadId, item);
    m_codeCounts[item->error.code()] += 1;
    endInsertRows();
    emit errors_updated(m_rows.size());
}

// Changes only the attempts and the error; the path and mountpoint stay as first reported. Unknown
// ids are ignored.
void UploadErrorModel::updateErrorUpload(UploadErrorManager::UploadError err)
{
    UploadErrorItem *item = m_byId.value(err.id);
    if (!item)
        return;
    // The row's count moves with its code, so that a later removal takes it
    // from the code the row has then.
    if (item->error.code() != err.error.code()) {
        m_codeCounts[item->error.code()] -= 1;
        m_codeCounts[err.error.code()] += 1;
    }
    item->attempts = err.attempts;
    item->error = err.error;
    const int row = rowOf(item);
    // An empty role list tells views that any role may have changed.
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1), {});
}

void UploadErrorModel::removeErrorUpload(int uploadid)
{
    UploadErrorItem *item = m_byId.value(uploadid);
    if (!item)
        return;
    const int row = rowOf(item);
    beginRemoveRows(QModelIndex(), row, row);
    m_byId.remove(uploadid);
    m_rows.removeAt(row);
    // Must come before the delete, because the code is read from the item.
    m_codeCounts[item->error.code()] -= 1;
    endRemoveRows();
    delete item;
    emit errors_updated(m_rows.size());
}

QModelIndex UploadErrorModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || row >= m_rows.size() || column < 0 || column >= ColumnCount)
        return QModelIndex();
    return createIndex(row, column, m_rows.at(row));
}

QModelIndex UploadErrorModel::parent(const QModelIndex &) const
{
    return QModelIndex();
}

int UploadErrorModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int UploadErrorModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// The tooltip is the full path in every column, so the short file name can still be placed.
QVariant UploadErrorModel::data(const QModelIndex &index, int role) const
{
    const UploadErrorItem *item = index.isValid() ? itemAt(index.row()) : nullptr;
    if (!item)
        return QVariant();
    if (role == Qt::ToolTipRole)
        return item->path;
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case IdColumn:
        return item->uploadId;
    case PathColumn:
        return item->path;
    case FileNameColumn:
        return item->fileName;
    case AttemptsColumn:
        return item->attempts;
    case ErrorColumn:
        return item->error.message();
    default:
        return QVariant();
    }
}

QVariant UploadErrorModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QVariant();
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        // Indexed by column, so the titles must follow the order of the Column enum, and a new
        // column needs a title here.
        static const char *const titles[] = {"ID", "Path", "Filename", "Attempts", "Error"};
        return QObject::tr(titles[section]);
    }
    if (role == Qt::TextAlignmentRole)
        return int(section <= FileNameColumn ? Qt::AlignLeft : Qt::AlignRight);
    return QVariant();
}

// The invalid index stands for the empty area of the view, which thus accepts drops too.
Qt::ItemFlags UploadErrorModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}
