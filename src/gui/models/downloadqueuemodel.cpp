/*
 * Keeps a flat table of download jobs in step with the reports that arrive through queue_started,
 * queue_updated and queue_completed. Each row lives on the heap and is held twice, in m_rows for
 * its position and in m_byId for lookup by id, so both must change together. A completed job is
 * noted in m_finished with its time, and the timer-driven purge drops it once it is old enough. An
 * abort only marks the id and passes the request on; the row goes when completion is reported.
 * Removal after a purge, an abort or a clear runs through removeQueue.
 */
#include "downloadqueuemodel.h"

#include "clock.h"
#include "filecounttext.h"
#include "logging.h"

#include <QTimer>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DQM");
    return l;
}

} // namespace

// The timer is only connected here; it starts with the first finished job, so an idle model has no
// ticks.
DownloadQueueModel::DownloadQueueModel(QObject *parent) : QAbstractItemModel(parent), m_purgeTimer(new QTimer(this))
{
    register_core_meta_types();
    register_download_meta_types();
    connect(m_purgeTimer, &QTimer::timeout, this, &DownloadQueueModel::purge);
}

DownloadQueueModel::~DownloadQueueModel()
{
    // The model owns its rows: m_byId holds the same pointers and must not delete them again.
    qDeleteAll(m_rows);
}

void DownloadQueueModel::setPaused(bool paused)
{
    // Set before the signals, so that a view asking isPaused() while it handles them gets the new
    // state.
    m_paused = paused;
    // The views repaint their buttons.
    emit layoutAboutToBeChanged();
    emit layoutChanged();
}

bool DownloadQueueModel::isPurgeRunning() const
{
    return m_purgeTimer->isActive();
}

const DownloadQueueRow *DownloadQueueModel::rowAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

int DownloadQueueModel::rowOf(const DownloadQueueRow *row) const
{
    // The cast only matches the list's element type; the row is not changed. A row that is not
    // listed gives -1.
    return m_rows.indexOf(const_cast<DownloadQueueRow *>(row));
}

void DownloadQueueModel::queue_started(int id, DownloadJobDescription description, CountPair total)
{
    // A repeated start for a known id must not add a second row, so only its counts are taken
    // over; from and to keep their first values.
    if (m_byId.contains(id)) {
        queue_updated(id, total);
        return;
    }
    const int at = m_rows.size();
    // The new row goes to the end, so its position is the size before the append: with 3 rows
    // present, row 3 is announced.
    beginInsertRows(QModelIndex(), at, at);
    auto *row = new DownloadQueueRow;
    row->id = id;
    row->from = description.uri;
    row->to = description.path;
    row->completed = total.first;
    row->total = total.second;
    m_rows.append(row);
    // Entered before endInsertRows(), so a view that reacts to the insertion finds the job by
    // position and by id.
    m_byId.insert(id, row);
    endInsertRows();
}

void DownloadQueueModel::queue_updated(int id, CountPair total)
{
    DownloadQueueRow *row = m_byId.value(id);
    if (!row) {
        YLOG_WARN(logger(), "Invalid update : %1", id);
        return;
    }
    row->completed = total.first;
    row->total = total.second;
    const int at = rowOf(row);
    // The empty role list tells the views that every role may have changed.
    emit dataChanged(index(at, 0), index(at, ColumnCount - 1), {});
}

void DownloadQueueModel::queue_completed(int id)
{
    if (!m_byId.contains(id))
        return;
    // An aborted job skips the waiting time: its row goes now, and removeQueue also clears the
    // abort mark.
    if (m_aborted.contains(id)) {
        removeQueue(id);
        return;
    }
    // The row itself stays; only the id and the time of completion are queued for purge().
    m_finished.append(qMakePair(id, yclock::nowSecs()));
    // A running timer is left alone, since restarting it with each finished job would push the
    // next check back.
    if (!m_purgeTimer->isActive())
        yclock::start(m_purgeTimer, PurgeIntervalMs);
    emit rows_updated();
}

void DownloadQueueModel::purge()
{
    const qint64 now = yclock::nowSecs();
    // The index advances only past entries that stay, because removing one moves the next into its
    // place.
    for (int i = 0; i < m_finished.size();) {
        const qint64 age = now - m_finished.at(i).second;
        // Strictly greater: a job finished at second 1000 has age 600 at 1600 and stays; a check
        // at 1610 finds 610 and removes it.
        if (age > KeepFinishedSecs) {
            // The id is copied first, as the entry is gone after removeAt().
            const int id = m_finished.at(i).first;
            m_finished.removeAt(i);
            removeQueue(id);
        } else {
            ++i;
        }
    }
    if (m_finished.isEmpty())
        m_purgeTimer->stop();
}

// Takes the row out of every container before it is deleted, so none is left with a dangling
// pointer. An unknown id is ignored.
void DownloadQueueModel::removeQueue(int id)
{
    DownloadQueueRow *row = m_byId.value(id);
    if (!row)
        return;
    m_aborted.remove(id);
    m_byId.remove(id);
    const int at = rowOf(row);
    beginRemoveRows(QModelIndex(), at, at);
    m_rows.removeAt(at);
    endRemoveRows();
    // Deleted only after endRemoveRows(), because the model's indexes carry this pointer until the
    // views have let go of the row.
    delete row;
    // A cleared row no longer waits for the purge.
    for (int i = m_finished.size() - 1; i >= 0; --i) {
        // Counting down keeps the indexes still to be visited valid when an entry is removed.
        if (m_finished.at(i).first == id)
            m_finished.removeAt(i);
    }
}

// Only requests the abort. The row stays until queue_completed() arrives for the id; while the
// model is paused the request is dropped.
void DownloadQueueModel::abortQueue(int id)
{
    DownloadQueueRow *row = m_byId.value(id);
    if (!row || m_paused)
        return;
    YLOG_INFO(logger(), "Abort : %1 : %2", id, row->to);
    // Marked before the signal: a directly connected receiver may report completion at once, and
    // queue_completed() must then find the mark.
    m_aborted.insert(id);
    emit abort_please(id);
}

void DownloadQueueModel::clearQueue(int id)
{
    DownloadQueueRow *row = m_byId.value(id);
    if (!row) {
        YLOG_WARN(logger(), "No such queue to clear : %1", id);
        return;
    }
    // Progress decides here, not m_finished: a row can be cleared as soon as its counts are equal,
    // even before its completion is reported.
    if (row->completed != row->total) {
        YLOG_WARN(logger(), "Cannot clear incomplete download : %1", id);
        return;
    }
    removeQueue(id);
}

// Visits one column from top to bottom; the callback must not be empty. The row count is read
// again on each pass.
void DownloadQueueModel::forEachIndex(int column, const std::function<void(const QModelIndex &)> &fn)
{
    Q_ASSERT(fn);
    for (int row = 0; row < rowCount(); ++row)
        fn(index(row, column));
}

QModelIndex DownloadQueueModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || row >= m_rows.size() || column < 0 || column >= ColumnCount)
        return QModelIndex();
    // The row pointer travels in the index, which is why rows need a stable address on the heap.
    return createIndex(row, column, m_rows.at(row));
}

QModelIndex DownloadQueueModel::parent(const QModelIndex &) const
{
    return QModelIndex();
}

int DownloadQueueModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int DownloadQueueModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

namespace {

// Relies on the order of the Column values: up to ToColumn text is left-aligned, up to TotalColumn
// numbers are right-aligned, and the buttons are centred.
QVariant alignmentFor(int column)
{
    if (column <= DownloadQueueModel::ToColumn)
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    if (column <= DownloadQueueModel::TotalColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return int(Qt::AlignCenter);
}

} // namespace

QVariant DownloadQueueModel::data(const QModelIndex &index, int role) const
{
    const DownloadQueueRow *row = index.isValid() ? rowAt(index.row()) : nullptr;
    if (!row)
        return QVariant();
    switch (role) {
    case Qt::TextAlignmentRole:
        return alignmentFor(index.column());
    case Qt::ToolTipRole:
        if (index.column() == FromColumn)
            return row->from;
        if (index.column() == ToColumn)
            return row->to;
        return QVariant();
    case Qt::DisplayRole:
        switch (index.column()) {
        case IdColumn:
            return row->id;
        case FromColumn:
            return row->from;
        case ToColumn:
            return row->to;
        case CompletedColumn:
            return file_count_text(row->completed);
        case TotalColumn:
            return file_count_text(row->total);
        default:
            return QVariant();
        }
    default:
        return QVariant();
    }
}

QVariant DownloadQueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QVariant();
    if (role == Qt::DisplayRole) {
        static const char *const titles[] = {
            QT_TRANSLATE_NOOP("DownloadQueueModel", "Id"), QT_TRANSLATE_NOOP("DownloadQueueModel", "From"),
            QT_TRANSLATE_NOOP("DownloadQueueModel", "To"), QT_TRANSLATE_NOOP("DownloadQueueModel", "Completed"),
            QT_TRANSLATE_NOOP("DownloadQueueModel", "Total")};
        // The buttons column has no entry in titles, so it must be caught before the lookup. The
        // titles are only marked for translation above and translated here, on each call.
        return section == ButtonsColumn ? QString() : tr(titles[section]);
    }
    if (role == Qt::TextAlignmentRole) {
        if (section <= ToColumn)
            return int(Qt::AlignLeft);
        if (section <= TotalColumn)
            return int(Qt::AlignRight);
        return int(Qt::AlignCenter);
    }
    return QVariant();
}

Qt::ItemFlags DownloadQueueModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Editable lets a view open a delegate's editor in this column, while the other cells can only
    // be selected.
    if (index.column() == ButtonsColumn)
        f |= Qt::ItemIsEditable;
    return f;
}
