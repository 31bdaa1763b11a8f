/*
 * Mirrors the folders known to the backup side as table rows and turns user actions into signals.
 * An action changes no row by itself: the rows follow when added, updated, deleted or error is
 * called with the outcome. Those slots find a row by its exact path and track ids in m_ids to keep
 * duplicates out, then checkIdle tells listeners whether work is under way. A single timer
 * repaints rows with a schedule and stops itself when none is left. With no folders the model
 * still reports one row, so the steps to and from empty are model resets.
 */
#include "mountpointmodel.h"

#include "clock.h"
#include "logging.h"
#include "utils.h"

#include <QDebug>
#include <QTimer>

#include <cmath>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MPModel");
    return l;
}

// Keys of a folder's counts.
enum Key {
    // These numbers index the counts inside a Mountpoint, so they must match the keys used by
    // whoever fills them; they are not consecutive.
    Folders = 0,
    NewFiles = 1,
    ModifiedFiles = 2,
    UploadedNew = 3,
    UploadedModified = 4,
    AllFiles = 5,
    Deleting = 6,
    Deleted = 7,
    UploadErrors = 9
};

} // namespace

MountpointModel::MountpointModel(QObject *parent) : QAbstractItemModel(parent), m_refresh(new QTimer(this))
{
    register_core_meta_types();
    register_mountpoint_meta_types();
    register_scheduler_meta_types();
    // Queued connections can deliver arguments of a custom type only once it is registered under
    // the name used in the signal.
    qRegisterMetaType<YExcluder::YExcludes>("YExcluder::YExcludes");
    connect(m_refresh, &QTimer::timeout, this, &MountpointModel::refresh);
}

MountpointModel::~MountpointModel()
{
    // Each row is a heap copy made in added() and owned by the model.
    qDeleteAll(m_rows);
}

// Turns the status into display text, consulting the counts in one case. A value outside the
// listed cases gives a null string.
QString MountpointModel::statusText(const Mountpoint &mp)
{
    switch (mp.status) {
    case Mountpoint::InvalidStatus:
        return QStringLiteral("");
    case Mountpoint::Parsed:
        return QObject::tr("Parsed");
    case Mountpoint::Added:
        return QObject::tr("Added locally");
    case Mountpoint::AddingRemotely:
        return QObject::tr("Adding on server");
    case Mountpoint::AddError:
        return QObject::tr("AddError");
    case Mountpoint::Created:
        return QObject::tr("Created");
    case Mountpoint::Ready:
        return QObject::tr("Added remotely");
    case Mountpoint::QueuedForScan:
        return QObject::tr("QueuedForScan");
    case Mountpoint::Scanning:
        return QObject::tr("Scanning");
    case Mountpoint::Uploading:
        return QObject::tr("Uploading");
    case Mountpoint::ScheduleWaiting:
        return QObject::tr("Scheduled for backup");
    case Mountpoint::Paused:
        return QObject::tr("Stopped");
    case Mountpoint::Stopping:
        return QObject::tr("Stopping");
    case Mountpoint::DeleteQueue:
        return QObject::tr("Preparing to delete");
    case Mountpoint::Deleting:
        return QObject::tr("Deleting");
    case Mountpoint::DeletingRemotely:
        return QObject::tr("Deleting remotely");
    case Mountpoint::DeleteError:
        return QObject::tr("DeleteError");
    case Mountpoint::AllGood:
        // A folder whose status is AllGood but which still has new or modified files is shown as
        // uploading: with 0 new and 2 modified files the text is "Uploading", with 0 and 0 it is
        // "All Good :)".
        return mp.count(NewFiles).files > 0 || mp.count(ModifiedFiles).files > 0 ? QObject::tr("Uploading")
                                                                                   : QObject::tr("All Good :)");
    case Mountpoint::ExcludedAboveRoot:
        return QObject::tr("Excluded above root");
    case Mountpoint::ScheduleRunning:
        return QObject::tr("Running on schedule");
    }
    return QString();
}

bool MountpointModel::isRefreshRunning() const
{
    return m_refresh->isActive();
}

void MountpointModel::startRefresh()
{
    // Safe to repeat from many places: a running timer is not restarted, so frequent updates
    // cannot keep postponing the next tick.
    if (!m_refresh->isActive())
        yclock::start(m_refresh, RefreshIntervalMs);
}

const Mountpoint *MountpointModel::itemAt(const QModelIndex &index) const
{
    // With no folders the placeholder's index is valid and has row 0, but 0 >= 0 holds here, so it
    // yields null. Callers rely on this to tell the placeholder from a folder.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return nullptr;
    return m_rows.at(index.row());
}

void MountpointModel::setLockError(const Error &err)
{
    // Looks at the old and the new error, so both the arrival and the end of an account lock are
    // logged. The new value is stored in either case.
    if (m_lockError.isAccountLock() || err.isAccountLock())
        YLOG_WARN(logger(), "set lock error: %1", err.message());
    m_lockError = err;
}

QList<Mountpoint> MountpointModel::mountpoints() const
{
    QList<Mountpoint> out;
    // Copies the folders, so the caller may keep the list after rows are changed or deleted.
    for (const Mountpoint *mp : m_rows)
        out << *mp;
    return out;
}

QStringList MountpointModel::paths() const
{
    QStringList out;
    for (const Mountpoint *mp : m_rows)
        out << mp->path;
    return out;
}

// Asks for deletion only. The row stays until deleted() reports success; the placeholder or an
// invalid index is ignored.
void MountpointModel::removeAt(const QModelIndex &index)
{
    if (const Mountpoint *mp = itemAt(index))
        emit del(*mp);
}

void MountpointModel::scanAt(const QModelIndex &index)
{
    if (const Mountpoint *mp = itemAt(index)) {
        emit scan(*mp);
        return;
    }
    qDebug() << "Scan requested for invalid index" << index;
}

// An empty Error means that the request was sent, not that the folder is suspended already; that
// arrives through updated().
Error MountpointModel::suspendAt(const QModelIndex &index)
{
    const Mountpoint *mp = itemAt(index);
    if (!mp)
        return Error(Error::DoesNotExist, QString());
    emit suspend(*mp);
    return Error();
}

// Stores and sends the schedule, including an empty one, which also stops the periodic repaint.
void MountpointModel::applySchedules(const QList<YScheduler::YSchedulerPeriod> &schedules)
{
    m_schedules = schedules;
    if (!m_schedules.isEmpty()) {
        startRefresh();
        YLOG_TRACE(logger(), "setting schedules");
    } else {
        YLOG_TRACE(logger(), "clearing schedules");
        m_refresh->stop();
    }
    emit set_schedules(m_schedules);
}

// Unlike applySchedules() with an empty list, this leaves the timer running; refresh() stops it
// once no row has a schedule.
bool MountpointModel::clearSchedules()
{
    m_schedules.clear();
    emit set_schedules(m_schedules);
    return true;
}

// Linear search that returns -1 for an unknown path, which callers must check before using the
// result.
int MountpointModel::rowForPath(const QString &path) const
{
    // Exactly: two folders whose paths differ only in case are two folders.
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i)->path == path)
            return i;
    }
    return -1;
}

// Goes through added(), so folders already known are skipped. Rows that are absent from the list
// are not removed.
void MountpointModel::list(QList<Mountpoint> mpl)
{
    for (const Mountpoint &mp : mpl)
        added(mp, Error());
}

void MountpointModel::drop(QString path)
{
    // No row is made yet; it appears when added() is called with the result. The name is left
    // null.
    emit add(path, QString());
}

// Takes in a new folder or reports why it could not be added. Other mount point types and known
// ids are ignored, errors for them included.
void MountpointModel::added(Mountpoint mp, Error err)
{
    if (mp.type != Mountpoint::BackupFolder || m_ids.contains(mp.id))
        return;
    if (err.isError()) {
        YLOG_WARN(logger(), "Error adding mountpoint %1 : %2", mp.name, err.message());
        emit add_error(err);
    } else {
        m_ids.insert(mp.id);
        auto *row = new Mountpoint(mp);
        // The row is a copy of its own and must not keep the observer pointer that came with the
        // source.
        row->statusObserver = nullptr;
        // The row count is 1 both before and after the first folder, so announcing an insertion
        // would make the views count 2 rows. A reset avoids that.
        if (m_rows.isEmpty()) {
            // The placeholder row turns into the folder.
            beginResetModel();
            m_rows.append(row);
            endResetModel();
        } else {
            const int at = m_rows.size();
            beginInsertRows(QModelIndex(), at, at);
            m_rows.append(row);
            endInsertRows();
        }
    }
    checkIdle();
    if (!mp.noSchedule)
        startRefresh();
}

// Copies changed fields into the row and returns the first and last column to repaint, or {-1, -1}
// if nothing differs. A changed status (3) and ip (6) give {3, 6}. The checks must run in
// ascending column order, because mark() takes the latest column as the end of the span.
std::pair<int, int> MountpointModel::refreshRow(Mountpoint *row, const Mountpoint &mp)
{
    int first = -1;
    int last = -1;
    if (row->suspended != mp.suspended) {
        row->suspended = mp.suspended;
        // The suspended flag has no column of its own, so its change is shown by repainting column
        // 0.
        first = 0;
    }
    if (row->name != mp.name) {
        row->name = mp.name;
        first = 0;
    }
    last = first;
    auto mark = [&](int column) {
        last = column;
        if (first < 0)
            first = column;
    };
    if (row->status != mp.status) {
        row->status = mp.status;
        mark(StatusColumn);
    }
    if (row->exists != mp.exists) {
        row->exists = mp.exists;
        mark(PresentColumn);
    }
    if (row->ip != mp.ip) {
        row->ip = mp.ip;
        mark(IpColumn);
    }
    // One merge can touch several counts, so the whole block from column 7 to 23 is marked. If the
    // status changed too, the span becomes {3, 23}.
    if (row->mergeUploadErrors(mp.uploadErrors.counts)) {
        last = UploadErrorBytesColumn;
        if (first < 0)
            first = FoldersColumn;
    }
    // The four schedule fields share one column. It is the last one, so this check has to come
    // last.
    if (row->nextPeriodStart != mp.nextPeriodStart || row->nextPeriodEnd != mp.nextPeriodEnd
        || row->inPeriod != mp.inPeriod || row->noSchedule != mp.noSchedule) {
        row->nextPeriodStart = mp.nextPeriodStart;
        row->nextPeriodEnd = mp.nextPeriodEnd;
        row->inPeriod = mp.inPeriod;
        row->noSchedule = mp.noSchedule;
        mark(NextScheduleColumn);
    }
    return {first, last};
}

// Applies a report to the row with the same path. An unknown path is ignored, and a report without
// differences emits nothing, not even idle.
void MountpointModel::updated(Mountpoint mp)
{
    if (mp.type != Mountpoint::BackupFolder)
        return;
    const int at = rowForPath(mp.path);
    if (at < 0)
        return;
    const auto changed = refreshRow(m_rows.at(at), mp);
    if (changed.first < 0)
        return;
    // Runs after the row has its new status, since it reads the rows and not the report.
    checkIdle();
    emit dataChanged(index(at, changed.first), index(at, changed.second));
    if (!mp.noSchedule)
        startRefresh();
}

// Removes the row after a successful deletion. A failed one is treated as an ordinary update, so
// the folder stays visible with its reported status.
void MountpointModel::deleted(Mountpoint mp, Error err)
{
    if (mp.type != Mountpoint::BackupFolder)
        return;
    if (err.isError()) {
        YLOG_WARN(logger(), "Delete failed %1", mp.toString());
        updated(mp);
        return;
    }
    const int at = rowForPath(mp.path);
    if (at < 0) {
        YLOG_WARN(logger(), "Invalid deleted %1", mp.toString());
        return;
    }
    // Forgetting the id lets added() accept the same folder again later.
    m_ids.remove(mp.id);
    // As in added(), the row count is 1 on both sides of this step, so it must be a reset and not
    // a removal.
    if (m_rows.size() == 1) {
        // The last folder goes: the placeholder row comes back.
        beginResetModel();
        delete m_rows.takeAt(at);
        endResetModel();
    } else {
        beginRemoveRows(QModelIndex(), at, at);
        delete m_rows.takeAt(at);
        endRemoveRows();
    }
    checkIdle();
}

// Handles a folder that failed by dropping its row. A folder not known by both id and path is only
// logged.
void MountpointModel::error(Mountpoint mp, Error err)
{
    YLOG_ERROR(logger(), "Error %1 : %2", mp.name, err.message());
    YLOG_ERROR(logger(), "State %1 mp", Mountpoint::statusName(mp.status));
    const int at = rowForPath(mp.path);
    if (!m_ids.contains(mp.id) || at < 0)
        return;
    // Read from the row and not from the report, because the row still holds the status from
    // before the failure.
    const Mountpoint::StatusName was = m_rows.at(at)->status;
    // Depends on the order of the status values: from Added to Created the folder was still being
    // set up, so the user also gets an add error.
    if (was >= Mountpoint::Added && was <= Mountpoint::Created) {
        emit add_error(err);
        YLOG_TRACE(logger(), "WAS CREATING! ?");
    }
    YLOG_ERROR(logger(), "Deleting instead %1 mp", Mountpoint::statusName(was));
    // Passed on without the error; with it, deleted() would keep the row and merely update it.
    deleted(mp, Error());
}

// Works out from all rows whether any folder is busy and emits the answer on every call, changed
// or not. No folders at all means idle.
void MountpointModel::checkIdle()
{
    bool busy = false;
    for (const Mountpoint *mp : m_rows) {
        // Suspended folders and folders that are not present cannot hold up the idle state,
        // whatever their status.
        if (mp->suspended || !mp->exists)
            continue;
        switch (mp->status) {
        case Mountpoint::AllGood:
        case Mountpoint::ScheduleRunning:
        case Mountpoint::ScheduleWaiting:
        case Mountpoint::ExcludedAboveRoot:
            break;
        // Every status not listed above counts as work in progress, so a newly introduced one is
        // busy until it is added there.
        default:
            busy = true;
        }
    }
    if (!busy)
        YLOG_TRACE(logger(), "Idle");
    emit idle(!busy);
}

// Timer tick: repaints the first cell of each row with a schedule. When no such row is left, the
// timer stops until startRefresh() is called again.
void MountpointModel::refresh()
{
    bool any = false;
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i)->noSchedule)
            continue;
        any = true;
        emit dataChanged(index(i, 0), index(i, 0));
    }
    if (!any)
        m_refresh->stop();
}

void MountpointModel::pause_toggled(bool paused)
{
    m_paused = paused;
    // Without folders the last row would be -1, so there is nothing valid to announce.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0, NextScheduleColumn), index(m_rows.size() - 1, NextScheduleColumn));
}

// Records patterns not yet held for this folder and announces each in a signal of its own. For
// paths a and b with a already known, only b is sent.
void MountpointModel::addExclude(int mountpointId, QStringList paths, bool immediate)
{
    for (const QString &path : paths) {
        if (m_excludes.contains(mountpointId, path))
            continue;
        m_excludes.insert(mountpointId, path);
        emit excludesAdded(mountpointId, QStringList{path}, immediate);
        startRefresh();
    }
}

// The counterpart of addExclude(): only patterns that are held get removed and announced. The last
// argument is not used.
void MountpointModel::removeExclude(int mountpointId, QStringList paths, bool)
{
    for (const QString &path : paths) {
        if (!m_excludes.contains(mountpointId, path))
            continue;
        m_excludes.remove(mountpointId, path);
        emit excludesRemoved(mountpointId, QStringList{path});
    }
    if (m_excludes.isEmpty() && m_refresh->isActive())
        m_refresh->stop();
}

// Applies changes that may span several folders. Each direction is sent as one signal with -1 as
// the id, because its list can mix paths of different folders.
void MountpointModel::updateExcludes(YExcluder::YExcludes added, YExcluder::YExcludes removed)
{
    YLOG_TRACE(logger(), "updateExcludes: to add [%1], to remove [%2]", added.size(), removed.size());
    QStringList addedList;
    for (auto it = added.constBegin(); it != added.constEnd(); ++it) {
        addedList << it.value();
        m_excludes.insert(it.key(), it.value());
        YLOG_TRACE(logger(), "added [%1] to mountpoint %2", it.value(), it.key());
    }
    if (!addedList.isEmpty()) {
        YLOG_TRACE(logger(), "emitting excludesAdded with %1 entries", addedList.size());
        emit excludesAdded(-1, addedList, true);
    }
    QStringList removedList;
    for (auto it = removed.constBegin(); it != removed.constEnd(); ++it) {
        // Listed even if the local copy does not hold the pattern, so receivers get the complete
        // removal.
        removedList << it.value();
        if (m_excludes.contains(it.key(), it.value())) {
            m_excludes.remove(it.key(), it.value());
            YLOG_TRACE(logger(), "removed [%1] from mountpoint %2", it.value(), it.key());
        }
    }
    if (!removedList.isEmpty()) {
        YLOG_TRACE(logger(), "emitting excludesRemoved with %1 entries", removedList.size());
        emit excludesRemoved(-1, removedList);
    }
}

// Replaces the local copy as a whole. After an error the previous patterns are kept, and no signal
// is sent in either case.
void MountpointModel::excludeList(YExcluder::YExcludes exclude_list, Error error)
{
    if (!error.isError())
        m_excludes = exclude_list;
}

void MountpointModel::gotschedules(QList<YScheduler::YSchedulerPeriod> intervals, Error error)
{
    if (!intervals.isEmpty())
        startRefresh();
    // An error discards the received periods and stores an empty schedule. The error goes out with
    // it, so receivers can tell a failed request from a schedule that is really empty.
    m_schedules = error.isError() ? m_noSchedules : intervals;
    emit schedules(m_schedules, error);
}

QModelIndex MountpointModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    // hasIndex() goes by rowCount(), so the placeholder gets a valid index too; it carries a null
    // pointer because there is no folder behind it.
    return createIndex(row, column, row < m_rows.size() ? m_rows.at(row) : nullptr);
}

QModelIndex MountpointModel::parent(const QModelIndex &) const
{
    return QModelIndex();
}

int MountpointModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    // Never 0 at the top level: the placeholder stands in for an empty list. Code that loops over
    // folders must use m_rows.size() instead.
    return m_rows.isEmpty() ? 1 : m_rows.size();
}

int MountpointModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant MountpointModel::data(const QModelIndex &index, int role) const
{
    const Mountpoint *mp = itemAt(index);
    if (!mp)
        return QVariant();
    // Every column has the same tooltip, the exact byte total behind the rounded sizes in the
    // cells.
    if (role == Qt::ToolTipRole)
        return tr("%1 bytes").arg(mp->count(AllFiles).bytes);
    if (role != Qt::DisplayRole)
        return QVariant();
    auto files = [mp](int key) { return mp->count(key).files; };
    auto bytes = [mp](int key) { return format_size(mp->count(key).bytes); };
    switch (index.column()) {
    case NameColumn:
        return mp->name;
    case LocalPathColumn:
    case RemotePathColumn:
        return mp->path;
    case StatusColumn:
        return statusText(*mp);
    case PresentColumn:
        return mp->exists;
    case NetworkDriveColumn:
        return mp->location == 3;
    case IpColumn:
        return mp->ip;
    case FoldersColumn:
        return files(Folders);
    case FilesColumn:
        return files(AllFiles);
    case BytesColumn:
        return bytes(AllFiles);
    case NewFilesColumn:
        return files(NewFiles);
    case NewBytesColumn:
        return bytes(NewFiles);
    case ModifiedFilesColumn:
        return files(ModifiedFiles);
    case ModifiedBytesColumn:
        return bytes(ModifiedFiles);
    case UploadedNewFilesColumn:
        return files(UploadedNew);
    case UploadedNewBytesColumn:
        return bytes(UploadedNew);
    case UploadedModFilesColumn:
        return files(UploadedModified);
    case UploadedModBytesColumn:
        return bytes(UploadedModified);
    case DeletingFilesColumn:
        return files(Deleting);
    case DeletingBytesColumn:
        return bytes(Deleting);
    case DeletedFilesColumn:
        return files(Deleted);
    case DeletedBytesColumn:
        return bytes(Deleted);
    case UploadErrorFilesColumn:
        return files(UploadErrors);
    case UploadErrorBytesColumn:
        return bytes(UploadErrors);
    case PercentColumn: {
        // A folder without files (yet) shows 0 rather than a value that is no number.
        const int all = files(AllFiles);
        if (all <= 0)
            return 0.0;
        // A fraction and not a number out of 100: 2 modified and 3 new files out of 10 give 0.5.
        const double share = double(files(ModifiedFiles) + files(NewFiles)) / double(all);
        return std::isfinite(share) ? share : 0.0;
    }
    case NextScheduleColumn:
        return mp->nextPeriodStart.toString(Qt::TextDate);
    default:
        return QVariant();
    }
}

QVariant MountpointModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole) || section < 0
        || section >= ColumnCount)
        return QVariant();
    // Titles are matched by position, so a change to the Column enum needs the same change here;
    // index 25, for example, is "Next Schedule".
    static const char *const titles[ColumnCount] = {
        "Name",           "Localpath",          "Remotepath",         "Status",             "Present",
        "NetworkDrive",   "Ip",                 "Folders",            "Files",              "Bytes",
        "New Files",      "New Bytes",          "Modified Files",     "Modified Bytes",     "Uploaded New Files",
        "Uploaded New Bytes", "Uploaded Mod Files", "Uploaded Mod Bytes", "Deleting Files", "Deleting Bytes",
        "Deleted Files",  "Deleted Bytes",      "Upload Error Files", "Upload Error Bytes", "Percent",
        "Next Schedule"};
    return QString::fromLatin1(titles[section]);
}
