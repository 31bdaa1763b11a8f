#pragma once

#include "count.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

#include <functional>

class QSqlRecord;

// One backed-up folder (a mount point): its local path, its name on the
// service, its place in the folder's life cycle and the counters that the
// background managers keep for it. A plain value; copies never carry the
// status observer.
class Mountpoint
{
public:
    enum MountpointType { BackupFolder = 0, SyncFolder = 1 };

    enum StatusName {
        InvalidStatus = 0,
        Parsed = 1,
        Added = 2,
        AddingRemotely = 3,
        AddError = 4,
        Created = 5,
        Ready = 6,
        QueuedForScan = 7,
        Scanning = 8,
        Uploading = 9,
        ScheduleWaiting = 10,
        Paused = 11,
        Stopping = 12,
        DeleteQueue = 13,
        Deleting = 14,
        DeletingRemotely = 15,
        DeleteError = 16,
        AllGood = 17,
        ExcludedAboveRoot = 18,
        ScheduleRunning = 19,
    };

    // The count-table keys the mount point manager writes.
    enum CountKey {
        ScanStatusCount = 5,   // the scan manager's last reported count
        UploadErrorCount = 9,  // current number of upload errors (files)
        UploadTotalCount = 10, // uploads of the folder in the upload engine
        UploadDoneCount = 11,  // completed uploads of the folder
        ScanErrorCount = 12,   // entries and folders the scans could not read (files)
    };

    struct CountTable
    {
        int mountpointId = 0;
        QHash<int, Count> counts;
    };

    using StatusObserver = std::function<void(int id, StatusName oldStatus, StatusName newStatus)>;

    Mountpoint();
    Mountpoint(const QString &name, const QString &path, int type);
    Mountpoint(const Mountpoint &other);
    Mountpoint &operator=(const Mountpoint &other);

    static Mountpoint fromRecord(const QSqlRecord &record);

    // Stores the status and tells the observer (also when it did not change).
    void setStatus(StatusName status);
    static QString statusName(StatusName status);
    static QString statusName(int status) { return statusName(static_cast<StatusName>(status)); }
    static StatusName statusFromName(const QString &name);
    QString toString() const;
    QString locationName() const;

    QString getName() const { return name; }
    QString getPath() const { return path; }
    QString getDescription() const { return description; }
    QString getDevice() const { return device; }
    QString getIp() const { return ip; }

    // Count table operations.
    bool hasPendingUploads() const;
    void setCount(int key, const Count &count);
    Count count(int key) const { return uploadErrors.counts.value(key); }
    // Sets every entry of other; true when an entry was inserted or changed.
    bool mergeUploadErrors(const QHash<int, Count> &other);

    // The id of the mount point that owns a local path, -1 when none. The
    // sync folder is preferred; among backup folders the longest root wins.
    // A root owns a path only when the path equals it or continues with "/".
    static int idForPath(const QHash<int, Mountpoint *> &mountpoints, const QString &path);
    // Whether root owns path (equal, or path continues with "/" after root).
    static bool ownsPath(const QString &root, const QString &path);

    int type = BackupFolder;
    bool suspended = false;
    int id = -1;
    QString name;
    QString path;
    QString description;
    bool exists = false;
    StatusName status = InvalidStatus;
    int location = 0;
    QString ip;
    CountTable uploadErrors;
    QString device;
    bool noSchedule = false;
    QDateTime nextPeriodStart;
    QDateTime nextPeriodEnd;
    bool inPeriod = false;
    StatusObserver statusObserver;
};

// One status change of a mount point, handed to the mount point worker.
struct MountpointStateChange
{
    int id = -1;
    Mountpoint::StatusName oldStatus = Mountpoint::InvalidStatus;
    Mountpoint::StatusName newStatus = Mountpoint::InvalidStatus;
};

Q_DECLARE_METATYPE(Mountpoint)
Q_DECLARE_METATYPE(QList<Mountpoint>)
Q_DECLARE_METATYPE(MountpointStateChange)

// Registers "Mountpoint" and "QList<Mountpoint>" by name.
void register_mountpoint_meta_types();
