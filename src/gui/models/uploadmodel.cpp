/*
 * Lists the current uploads and reports overall progress and speed. Observer callbacks add, update
 * and remove rows, and a timer that runs only while there are rows advances the speed meter and
 * sends the totals. Rows are found by upload id, and a cached map from row to position spares a
 * search on each update. An upload must be added before its updates arrive, since updates for
 * unknown ids change nothing.
 */
#include "uploadmodel.h"

#include "clock.h"
#include "logging.h"
#include "uploadobserver.h"
#include "utils.h"

#include <QPointer>
#include <QTimer>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("UploadModel");
    return l;
}

// Without a slash lastIndexOf gives -1, so the name starts at 0 and is the whole path.
QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// Sets up the timer and the meter but does not start ticking; the first added row does that.
UploadModel::UploadModel(QObject *parent)
    : QAbstractItemModel(parent), m_meter(TickMs), m_timer(new QTimer(this))
{
    register_core_meta_types();
    qRegisterMetaType<UploadData>("UploadData");
    qRegisterMetaType<UploadData::UploadAction>("UploadData::UploadAction");
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &UploadModel::tick);
    // The meter uses wider ids than the row lookup, hence the cast. An id without a row gives a
    // null pointer, for which rowOf returns -1, and nothing is announced.
    m_meter.setListener([this](qint64 id, qint64, qint64, qint64) {
        const int row = rowOf(m_byId.value(int(id)));
        if (row >= 0)
            emit dataChanged(index(row, ProgressColumn), index(row, SizeColumn));
    });
    observe();
}

UploadModel::~UploadModel()
{
    // Goes before the rows because the QPointer in the callbacks is cleared only later, in
    // QObject's own destructor. Until then a callback would still pass its check and could reach
    // deleted rows.
    m_observer.reset();
    qDeleteAll(m_rows);
}

// The callbacks hold a QPointer rather than this, so one that runs after the model is gone does
// nothing. They change rows directly and therefore have to run on the model's thread.
void UploadModel::observe()
{
    m_observer = yupl::observer::create();
    QPointer<UploadModel> self(this);
    m_observer->on_added([self](upload_id_t id, QString path, yupl::Action, qint64 size) {
        if (!self)
            return;
        UploadData data;
        data.path = path;
        data.name = nameOf(path);
        data.size = size;
        data.id = id;
        self->add(data);
    });
    m_observer->on_updated([self](upload_id_t id, yupl::Action action, qint64 completed, qint64 total) {
        if (!self)
            return;
        const UploadData::UploadAction state = stateFor(action);
        // The state is a local variable; progress reads it only during the call and keeps no
        // pointer to it.
        self->progress(id, completed, total, &state);
    });
    m_observer->on_removed([self](upload_id_t id) {
        if (self)
            self->rem(id);
    });
    m_observer->on_counts([self](Count completed, Count total) {
        if (self)
            self->globalProgress(completed, total);
    });
}

bool UploadModel::isTicking() const
{
    return m_timer->isActive();
}

// Several actions share a state: 3 and 8 both give QueuedAgain, while 1, 7 and unlisted numbers
// give Queued. Done, RetryingChecksum and QueuedForUpload never come from here.
UploadData::UploadAction UploadModel::stateFor(int action)
{
    switch (action) {
    case 0:
        return UploadData::Failed;
    case 2:
        return UploadData::Checksumming;
    case 3:
    case 8:
        return UploadData::QueuedAgain;
    case 4:
        return UploadData::DataChanged;
    case 5:
        return UploadData::CheckingWithServer;
    case 6:
        return UploadData::Uploading;
    default:
        return UploadData::Queued;
    }
}

QString UploadModel::stateText(int state)
{
    switch (state) {
    case UploadData::Queued:
    case UploadData::QueuedAgain:
    case UploadData::QueuedForUpload:
        return QObject::tr("Queued");
    case UploadData::Checksumming:
        return QObject::tr("Checksumming");
    case UploadData::RetryingChecksum:
        return QObject::tr("Retrying checksum");
    case UploadData::CheckingWithServer:
        return QObject::tr("Checking with server");
    case UploadData::Uploading:
        return QObject::tr("Uploading");
    case UploadData::Done:
        return QObject::tr("Done!");
    case UploadData::Failed:
        return QObject::tr("Error");
    case UploadData::DataChanged:
        return QObject::tr("Data changed. Waiting");
    default:
        return QString();
    }
}

const UploadData *UploadModel::itemAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

// Removing a row shifts those after it, so the cached positions are rebuilt at the next lookup. If
// the middle one of three rows goes, the last still has 2 in the cache until the rebuild gives it
// 1.
int UploadModel::rowOf(const UploadData *row) const
{
    if (!row)
        return -1;
    if (m_positionsStale) {
        m_positions.clear();
        m_positions.reserve(m_rows.size());
        for (int i = 0; i < m_rows.size(); ++i)
            m_positions.insert(m_rows.at(i), i);
        m_positionsStale = false;
    }
    return m_positions.value(row, -1);
}

// Gives a fraction, so 50 of 200 bytes is 0.25. States without a running count give 0, as does a
// size of 0, which would otherwise be a divisor.
double UploadModel::progressAt(int row) const
{
    const UploadData *d = itemAt(row);
    if (!d || (d->state != UploadData::Checksumming && d->state != UploadData::Uploading) || d->size <= 0)
        return 0.0;
    return double(d->progress) / double(d->size);
}

void UploadModel::add(UploadData data)
{
    if (m_byId.contains(data.id))
        return;
    auto *row = new UploadData(data);
    const int at = m_rows.size();
    beginInsertRows(QModelIndex(), at, at);
    m_byId.insert(row->id, row);
    m_meter.addItem(row->id, row->size);
    // Correct even while the cache is stale, because the rebuild clears it and reads the row list.
    m_positions.insert(row, at);
    m_rows.append(row);
    endInsertRows();
    if (!m_timer->isActive())
        yclock::start(m_timer, TickMs);
}

// A null state leaves the row's state as it is.
void UploadModel::progress(int uploadid, qint64 bytes, qint64 size, const UploadData::UploadAction *state)
{
    UploadData *row = m_byId.value(uploadid);
    if (!row)
        return;
    // Taken before the old value is overwritten. A row that goes from 40 to 100 bytes while
    // uploading gives the meter a sample of 60.
    const qint64 delta = bytes - row->progress;
    row->progress = bytes;
    row->size = size;
    if (state) {
        // Entering the upload itself: what the checksum counted is not sent.
        if (row->state != UploadData::Uploading && *state == UploadData::Uploading)
            row->progress = 0;
        row->state = *state;
    }
    if (row->state == UploadData::Uploading)
        m_meter.addSample(row->id, delta);
    const int at = rowOf(row);
    emit dataChanged(index(at, ProgressColumn), index(at, CompletedColumn));
}

void UploadModel::updatedProgress(int uploadid, qint64 progress, qint64 size)
{
    this->progress(uploadid, progress, size, nullptr);
}

void UploadModel::updatedStatus(int uploadid, UploadData::UploadAction action)
{
    UploadData *row = m_byId.value(uploadid);
    if (!row) {
        YLOG_ERROR(logger(), "(updatedStatus) Upload id not found, continuing: %1 [action: %2]", uploadid, int(action));
        return;
    }
    // The same reset as in progress: bytes counted before the upload do not count as sent.
    if (row->state != UploadData::Uploading && action == UploadData::Uploading)
        row->progress = 0;
    row->state = action;
    const int at = rowOf(row);
    emit dataChanged(index(at, StateColumn), index(at, StateColumn));
}

void UploadModel::rem(int uploadid)
{
    UploadData *row = m_byId.value(uploadid);
    if (!row)
        return;
    const int at = rowOf(row);
    beginRemoveRows(QModelIndex(), at, at);
    m_byId.remove(uploadid);
    // Counts the whole file as completed until globalProgress brings new totals. A row removed at
    // 80 of 100 bytes thus does not make the overall figure drop by 80.
    m_completed.bytes += row->size;
    m_rows.removeAt(at);
    m_positions.remove(row);
    m_positionsStale = true;
    m_meter.removeItem(uploadid);
    endRemoveRows();
    delete row;
    // Sent after the row has left the list, so its bytes are not counted twice, and before the
    // timer stops, so the last removal is still reported.
    push_progress_slot();
    if (m_rows.isEmpty())
        m_timer->stop();
}

void UploadModel::globalProgress(Count completed, Count queued)
{
    m_completed = completed;
    m_total = queued;
    // With no files left the timer may already be stopped, so this is reported at once. Other
    // totals wait for the next push.
    if (m_total.files == 0)
        push_progress_slot();
}

// Adds the bytes of running uploads to a copy, so repeated calls do not pile up in m_completed.
// With 1000 bytes completed, one row uploading at 200 and one checksumming at 300, it reports
// 1200.
void UploadModel::push_progress_slot()
{
    Count completed = m_completed;
    for (const UploadData *row : m_rows) {
        if (row->state == UploadData::Uploading)
            completed.bytes += row->progress;
    }
    emit uploadProgress(completed, m_total, m_meter.bytesPerSecond());
}

void UploadModel::tick()
{
    // The meter moves first, so that the speed sent next includes this interval.
    m_meter.tick();
    push_progress_slot();
}

QModelIndex UploadModel::index(int row, int column, const QModelIndex &parent) const
{
    // hasIndex checks against rowCount and columnCount, so a valid parent, which has no rows, is
    // refused too.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    return createIndex(row, column, m_rows.at(row));
}

QModelIndex UploadModel::parent(const QModelIndex &) const
{
    return QModelIndex();
}

int UploadModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int UploadModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UploadModel::data(const QModelIndex &index, int role) const
{
    const UploadData *d = index.isValid() ? itemAt(index.row()) : nullptr;
    if (!d)
        return QVariant();
    if (role == Qt::ToolTipRole)
        return d->path;
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case FileNameColumn:
        return d->name;
    case StateColumn:
        return stateText(d->state);
    case ProgressColumn:
        // Progress goes out as a number, not text, and is empty in other states, so a waiting row
        // differs from one at 0.
        if (d->state == UploadData::Checksumming || d->state == UploadData::Uploading)
            return progressAt(index.row());
        return QVariant();
    case SpeedColumn:
        if (d->state == UploadData::Uploading)
            return QStringLiteral("%1s").arg(format_rate(std::get<2>(m_meter.itemRate(d->id)), m_bits));
        return QVariant();
    case CompletedColumn:
        if (d->state == UploadData::Checksumming || d->state == UploadData::Uploading || d->state == UploadData::Done)
            return format_size(d->progress);
        return QVariant();
    case SizeColumn:
        return format_size(d->size);
    default:
        return QVariant();
    }
}

QVariant UploadModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QVariant();
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        // The macro marks the titles for translation, since lupdate cannot see text passed to tr()
        // through a variable. Its context must match the class name, and the order must match the
        // columns.
        static const char *const titles[] = {
            QT_TRANSLATE_NOOP("UploadModel", "Filename"), QT_TRANSLATE_NOOP("UploadModel", "State"),
            QT_TRANSLATE_NOOP("UploadModel", "Progress"), QT_TRANSLATE_NOOP("UploadModel", "Speed"),
            QT_TRANSLATE_NOOP("UploadModel", "Completed"), QT_TRANSLATE_NOOP("UploadModel", "Size")};
        return tr(titles[section]);
    }
    if (role == Qt::TextAlignmentRole)
        return int(section <= ProgressColumn ? Qt::AlignLeft : Qt::AlignRight);
    return QVariant();
}

Qt::ItemFlags UploadModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}
