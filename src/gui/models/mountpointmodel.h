/*
 * Declares the table model that sits between the folder views and the backup side. Views read
 * cells through the item model overrides and pass indexes to the methods ending in At, which look
 * up the folder and emit a request signal. The answers come back through the public slots, which
 * change the rows and notify the views. Rows, ids, exclusion patterns and schedule are shared by
 * all of these without any locking, so calls belong on the model's own thread.
 */
#pragma once

#include "error.h"
#include "mountpoint.h"
#include "yexcluder.h"
#include "yscheduler.h"

#include <QAbstractItemModel>
#include <QList>
#include <QSet>
#include <QStringList>

class QTimer;

// The backed-up folders as the mount point manager reports them, 26 columns
// of figures each, and the user's actions on them as signals that the backup
// manager hands to the manager. Also keeps the client's copy of the
// exclusion patterns, the weekly schedule, the account's lock error, and
// tells whether backup is idle. An empty model shows one placeholder row.
class MountpointModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    // The order matters beyond display: the header titles are matched by position, and
    // refreshRow() builds its repaint span from ascending values. ColumnCount must stay last.
    enum Column {
        NameColumn = 0,
        LocalPathColumn,
        RemotePathColumn,
        StatusColumn,
        PresentColumn,
        NetworkDriveColumn,
        IpColumn,
        FoldersColumn,
        FilesColumn,
        BytesColumn,
        NewFilesColumn,
        NewBytesColumn,
        ModifiedFilesColumn,
        ModifiedBytesColumn,
        UploadedNewFilesColumn,
        UploadedNewBytesColumn,
        UploadedModFilesColumn,
        UploadedModBytesColumn,
        DeletingFilesColumn,
        DeletingBytesColumn,
        DeletedFilesColumn,
        DeletedBytesColumn,
        UploadErrorFilesColumn,
        UploadErrorBytesColumn,
        PercentColumn,
        NextScheduleColumn,
        ColumnCount
    };
    // In milliseconds, so rows with a schedule are repainted about once a second while the timer
    // runs.
    static constexpr int RefreshIntervalMs = 1000;

    explicit MountpointModel(QObject *parent = nullptr);
    ~MountpointModel() override;

    static QString statusText(const Mountpoint &mp);

    // Null for an invalid index and for the placeholder row. The pointer belongs to the model and
    // dies when the folder's row is removed.
    const Mountpoint *itemAt(const QModelIndex &index) const;
    Error lockError() const { return m_lockError; }
    void setLockError(const Error &err);
    QList<Mountpoint> mountpoints() const;
    QStringList paths() const;
    void removeAt(const QModelIndex &index);
    void scanAt(const QModelIndex &index);
    Error suspendAt(const QModelIndex &index);
    void applySchedules(const QList<YScheduler::YSchedulerPeriod> &schedules);
    bool clearSchedules();
    // What was last applied or received; empty after clearSchedules() or a failed request.
    QList<YScheduler::YSchedulerPeriod> storedSchedules() const { return m_schedules; }
    YExcluder::YExcludes currentExcludes() const { return m_excludes; }
    bool isPaused() const { return m_paused; }
    bool isRefreshRunning() const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

public slots:
    void addExclude(int mountpointId, QStringList paths, bool immediate);
    void removeExclude(int mountpointId, QStringList paths, bool immediate);
    void gotschedules(QList<YScheduler::YSchedulerPeriod> intervals, Error error);
    void list(QList<Mountpoint> mpl);
    void drop(QString path);
    void added(Mountpoint mp, Error err);
    void updated(Mountpoint mp);
    // Also removes the row if the folder is known, so it is more than a notification.
    void error(Mountpoint mp, Error err);
    void deleted(Mountpoint mp, Error err);
    void pause_toggled(bool paused);
    void updateExcludes(YExcluder::YExcludes added, YExcluder::YExcludes removed);
    void excludeList(YExcluder::YExcludes exclude_list, Error error);

signals:
    // Sent after each check, so the same value may arrive several times in a row.
    void idle(bool mountpoints_idle);
    void set_schedules(QList<YScheduler::YSchedulerPeriod> schedule);
    void add_error(Error err);
    void add(QString path, QString name);
    void suspend(Mountpoint mp);
    void scan(Mountpoint mp);
    void del(Mountpoint mp);
    void listSchedules(int mountpoint);
    void schedules(QList<YScheduler::YSchedulerPeriod> intervals, Error error);
    // The id is -1 when the paths come from updateExcludes() and may belong to several folders.
    void excludesAdded(int mountpointId, QStringList paths, bool immediate);
    void excludesRemoved(int mountpointId, QStringList paths);
    void excludes(YExcluder::YExcludes list);

private slots:
    void refresh();

private:
    int rowForPath(const QString &path) const;
    // Changes the row without emitting anything; the caller has to announce the returned columns.
    std::pair<int, int> refreshRow(Mountpoint *row, const Mountpoint &mp);
    void checkIdle();
    void startRefresh();

    // Owned heap copies, in the order in which the folders were added. The placeholder is not in
    // this list.
    QList<Mountpoint *> m_rows;
    // Ids of the folders in m_rows, kept alongside it so that added() can reject duplicates.
    QSet<int> m_ids;
    YExcluder::YExcludes m_excludes;
    QList<YScheduler::YSchedulerPeriod> m_schedules;
    // Stays empty; it is the value stored when fetching the schedule fails.
    const QList<YScheduler::YSchedulerPeriod> m_noSchedules;
    Error m_lockError;
    bool m_paused = false;
    QTimer *m_refresh = nullptr;
};
