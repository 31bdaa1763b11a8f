/*
 * Keeps one heap-allocated record per download, reachable both by row order and by id, and
 * presents them as a table. Adding, updating and removing change the two containers together and
 * tell attached views through the begin/end calls. Byte counts arrive separately and feed a speed
 * meter, whose listener refreshes the affected cells. Two timers, started by adds and updates,
 * send overall totals while rows remain.
 */
#include "downloadmodel.h"

#include "clock.h"
#include "logging.h"
#include "utils.h"

#include <QTimer>

namespace {

// The function-local static puts off the logger lookup until the first call and then reuses the
// result.
const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DLMODEL");
    return l;
}

// Both kinds of failure count here, so `addDownload` also places new rows above those that failed
// to authenticate.
bool failed(const DownloadItemData *d)
{
    return d->state == DownloadItemData::Failed || d->state == DownloadItemData::AuthenticationFailed;
}

bool active(const DownloadItemData *d)
{
    return d->state == DownloadItemData::Confirming || d->state == DownloadItemData::Downloading;
}

} // namespace

DownloadModel::DownloadModel(QObject *parent)
    : QAbstractTableModel(parent), m_meter(RateTickMs), m_rateTimer(new QTimer(this)), m_progressTimer(new QTimer(this))
{
    // Queued signal and slot connections copy their arguments by meta type, so the types are
    // registered before anything can be delivered to the model. The record is also registered
    // under its alias, since Qt looks types up by their spelled name.
    register_core_meta_types();
    register_download_meta_types();
    qRegisterMetaType<DownloadItemData>("DownloadModelItem::Data");
    // Qt's default coarse timers may be off by about 5 percent, some 12 ms in a 250 ms tick.
    m_rateTimer->setTimerType(Qt::PreciseTimer);
    connect(m_rateTimer, &QTimer::timeout, this, &DownloadModel::rateTick);
    connect(m_progressTimer, &QTimer::timeout, this, &DownloadModel::updateProgressTimeout);
    // The meter reports by id, while views need a row. An id without a record yields a null
    // pointer, which `rowOf` turns into -1, and nothing is emitted.
    m_meter.setListener([this](qint64 id, qint64, qint64, qint64) {
        const int row = rowOf(m_byId.value(id));
        if (row >= 0)
            emit dataChanged(index(row, ProgressColumn), index(row, SizeColumn));
    });
}

DownloadModel::~DownloadModel()
{
    // The list owns the records. The hash holds the same pointers, so they are deleted through the
    // list alone.
    qDeleteAll(m_rows);
}

QString DownloadModel::stateText(int state)
{
    switch (state) {
    case DownloadItemData::Queued:
        return QObject::tr("Queued...");
    case DownloadItemData::Confirming:
        return QObject::tr("Confirming");
    case DownloadItemData::Downloading:
        return QObject::tr("Downloading...");
    case DownloadItemData::Failed:
        return QObject::tr("Error...");
    case DownloadItemData::AuthenticationFailed:
        return QObject::tr("AuthError");
    case DownloadItemData::Completed:
        return QObject::tr("Completed!");
    default:
        return QString();
    }
}

const DownloadItemData *DownloadModel::itemAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

// Searches the list linearly, because positions shift with every insert, move or removal and are
// not stored in the record. Null gives -1.
int DownloadModel::rowOf(const DownloadItemData *row) const
{
    return row ? m_rows.indexOf(const_cast<DownloadItemData *>(row)) : -1;
}

double DownloadModel::progressAt(int row) const
{
    const DownloadItemData *d = itemAt(row);
    // A download of no bytes shows no progress rather than a value that is no number.
    if (!d || !active(d) || d->size <= 0)
        return 0.0;
    // Converting before dividing keeps the fraction: 250 of 1000 bytes gives 0.25, where integer
    // division would give 0.
    return double(d->bytes) / double(d->size);
}

bool DownloadModel::isActiveAt(int row) const
{
    const DownloadItemData *d = itemAt(row);
    return d && active(d);
}

bool DownloadModel::isRateTimerRunning() const
{
    return m_rateTimer->isActive();
}

// An id already present is handled as an update, so each id keeps a single row and the hash never
// loses a pointer the list still holds.
void DownloadModel::addDownload(DownloadItemData data)
{
    if (m_byId.contains(data.id)) {
        updateDownload(data);
        return;
    }
    // Above the failed rows at the bottom.
    int at = m_rows.size();
    // With four rows of which the last two failed, `at` drops from 4 to 2 and the new row lands
    // between the groups.
    while (at > 0 && failed(m_rows.at(at - 1)))
        --at;
    beginInsertRows(QModelIndex(), at, at);
    auto *row = new DownloadItemData(data);
    m_byId.insert(row->id, row);
    m_rows.insert(at, row);
    m_meter.addItem(row->id, row->size);
    endInsertRows();
    // A running timer is left alone: starting it again would begin its interval afresh, and a
    // quick series of adds could hold back the tick.
    if (!m_rateTimer->isActive())
        yclock::start(m_rateTimer, RateTickMs);
}

void DownloadModel::moveRow(int from, int to)
{
    // `to` as beginMoveRows counts it: the position before which the row goes.
    if (from == to || from + 1 == to) {
        emit dataChanged(index(from, 0), index(from, ColumnCount - 1));
        return;
    }
    // Qt counts the target before the row is taken out, QList::move after it. Moving row 1 to the
    // end of five rows passes 5 here and 4 below; moving row 3 to the top passes 0 to both. Qt
    // refuses a move that leaves the row in place, hence the early return above.
    beginMoveRows(QModelIndex(), from, from, QModelIndex(), to);
    m_rows.move(from, to > from ? to - 1 : to);
    endMoveRows();
}

void DownloadModel::updateDownload(DownloadItemData data)
{
    DownloadItemData *row = m_byId.value(data.id);
    if (!row)
        return;
    // Only the state is taken from `data`; name and size stay as added. The count restarts at
    // zero, so the next `addProgress` measures its difference from there.
    row->bytes = 0;
    row->state = data.state;
    const int at = rowOf(row);
    if (row->state == DownloadItemData::Failed)
        moveRow(at, m_rows.size());
    else if (row->state == DownloadItemData::Confirming)
        moveRow(at, 0);
    else
        emit dataChanged(index(at, ProgressColumn), index(at, SizeColumn));
    if (!m_progressTimer->isActive())
        yclock::start(m_progressTimer, ProgressTickMs);
}

void DownloadModel::addProgress(int id, qint64 bytes, qint64)
{
    DownloadItemData *row = m_byId.value(id);
    if (!row)
        return;
    // `bytes` is a running total, while the meter is given increments: going from 1000 to 1500
    // adds a sample of 500. In other states the total is stored without counting towards the
    // speed.
    const qint64 previous = row->bytes;
    row->bytes = bytes;
    if (row->state == DownloadItemData::Downloading)
        m_meter.addSample(row->id, bytes - previous);
}

void DownloadModel::removeDownload(int id)
{
    DownloadItemData *row = m_byId.value(id);
    if (!row)
        return;
    const int at = rowOf(row);
    beginRemoveRows(QModelIndex(), at, at);
    m_byId.remove(id);
    m_meter.removeItem(id);
    m_rows.removeAt(at);
    endRemoveRows();
    // Model indexes carry this pointer, so the record is freed only after views have been told
    // that the row is gone.
    delete row;
    if (m_rows.isEmpty()) {
        // Sends a last report without any row's bytes before the ticks end. The progress timer
        // stops itself at its next timeout.
        pushProgress();
        m_rateTimer->stop();
    }
}

void DownloadModel::removeDownloadsForQueue(int queue)
{
    int removed = 0;
    // Runs backwards because a removal shifts only the rows after it, which have been visited
    // already.
    for (int i = m_rows.size() - 1; i >= 0; --i) {
        if (m_rows.at(i)->id == queue) {
            removeDownload(int(m_rows.at(i)->id));
            ++removed;
        }
    }
    YLOG_TRACE(logger(), "Removed %1 files due to clear request for %2", removed, queue);
}

void DownloadModel::setGlobalProgress(Count completed, Count total)
{
    m_completed = completed;
    m_total = total;
    // With files outstanding, the new totals wait for the next report; a total of zero is sent at
    // once.
    if (m_total.files == 0)
        pushProgress();
}

void DownloadModel::queueChanged(qint64 completedfiles, qint64 completedbytes, qint64 totalfiles, qint64 totalbytes)
{
    m_completed = Count(int(completedfiles), completedbytes);
    m_total = Count(int(totalfiles), totalbytes);
    pushProgress();
}

void DownloadModel::pushProgress()
{
    // Works on a copy, so partial bytes never build up in `m_completed`. With 10000 bytes stored
    // and rows at 300 and 200, it reports 10500; the file count is unchanged.
    Count completed = m_completed;
    for (const DownloadItemData *row : m_rows)
        completed.bytes += row->bytes;
    emit downloadProgress(completed, m_total, m_meter.bytesPerSecond());
}

void DownloadModel::rateTick()
{
    m_meter.tick();
    if (m_rows.isEmpty())
        m_progressTimer->stop();
    else
        pushProgress();
}

void DownloadModel::updateProgressTimeout()
{
    if (m_rows.isEmpty())
        m_progressTimer->stop();
    else
        pushProgress();
}

void DownloadModel::rateTimeout()
{
    m_meter.tick();
}

QModelIndex DownloadModel::index(int row, int column, const QModelIndex &parent) const
{
    // A removal shrinks the hash before the list, so the row is checked against both.
    if (!hasIndex(row, column, parent) || row >= m_byId.size())
        return QModelIndex();
    return createIndex(row, column, m_rows.at(row));
}

int DownloadModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int DownloadModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DownloadModel::data(const QModelIndex &index, int role) const
{
    const DownloadItemData *d = index.isValid() ? itemAt(index.row()) : nullptr;
    if (!d)
        return QVariant();
    if (role == Qt::TextAlignmentRole)
        return int(index.column() <= ProgressColumn ? Qt::AlignLeft : Qt::AlignRight);
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case FileNameColumn:
        return d->name;
    case StateColumn:
        return stateText(d->state);
    case ProgressColumn:
        return active(d) ? QVariant(progressAt(index.row())) : QVariant();
    case SpeedColumn:
        if (d->state == DownloadItemData::Downloading)
            return QStringLiteral("%1s").arg(format_rate(std::get<2>(m_meter.itemRate(d->id)), m_bits));
        return QVariant();
    case CompletedColumn:
        return active(d) ? QVariant(format_size(d->bytes)) : QVariant();
    case SizeColumn:
        return format_size(d->size);
    default:
        return QVariant();
    }
}

QVariant DownloadModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QVariant();
    if (role == Qt::DisplayRole) {
        // The titles are only marked for extraction here and translated on each call. Their order
        // must match the `Column` enum.
        static const char *const titles[] = {
            QT_TRANSLATE_NOOP("DownloadModel", "Filename"), QT_TRANSLATE_NOOP("DownloadModel", "State"),
            QT_TRANSLATE_NOOP("DownloadModel", "Progress"), QT_TRANSLATE_NOOP("DownloadModel", "Speed"),
            QT_TRANSLATE_NOOP("DownloadModel", "Completed"), QT_TRANSLATE_NOOP("DownloadModel", "Size")};
        return tr(titles[section]);
    }
    if (role == Qt::TextAlignmentRole)
        return int(section <= ProgressColumn ? Qt::AlignLeft : Qt::AlignRight);
    return QVariant();
}
