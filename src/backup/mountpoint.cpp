/*
 * Models one backed-up or synced folder: it is built from a name and path or from a database row,
 * copied between owners and threads, and updated through its status and count table. Changes made
 * with setStatus() reach an observer that stays with the original, so copies are silent. Static
 * helpers turn statuses into text and back, and decide which mount point of a set owns a local
 * path. Nothing here locks, so one object must not be changed while another thread uses it.
 */
#include "mountpoint.h"

#include "filesystem.h"

#include <QSqlRecord>
#include <QVariant>

namespace {

const Mountpoint::StatusObserver &nothing()
{
    // A shared observer that does nothing, so a mount point without an owner's observer can still
    // be told of changes.
    static const Mountpoint::StatusObserver fn = [](int, Mountpoint::StatusName, Mountpoint::StatusName) {};
    return fn;
}

// Indexed by the numeric StatusName, so the order must match the enum: 8 gives "Scanning". A new
// status needs an entry here and in statusFromName(), and the upper bound in statusName() must
// follow the last one.
const char *const statusTexts[] = {
    "InvalidStatus", "Parsed",   "Added",       "AddingRemotely",  "AddError",          "Created",     "Ready",
    "QueuedForScan", "Scanning", "Uploading",   "ScheduleWaiting", "Paused",            "Stopping",    "DeleteQueue",
    "Deleting",      "DeletingRemotely", "DeleteError", "AllGood", "ExcludedAboveRoot", "ScheduleRunning",
};

} // namespace

Mountpoint::Mountpoint()
    : statusObserver(nothing())
{
}

// Looks at the disk while constructing: exists and location describe the path at this moment and
// are not refreshed later. The id stays -1, and the status is set without telling an observer.
Mountpoint::Mountpoint(const QString &name, const QString &path, int type)
    : type(type)
    , name(name)
    , path(path)
    , exists(FileSystem::Exists(path))
    , status(Added)
    , location(FileSystem::PathType(path))
    , noSchedule(true)
    , statusObserver(nothing())
{
}

Mountpoint::Mountpoint(const Mountpoint &other)
{
    *this = other;
}

// Fields are copied by hand, so a new member must be added here or copies silently lose it. The
// copy constructor relies on this too.
Mountpoint &Mountpoint::operator=(const Mountpoint &other)
{
    // More than a shortcut: without it, assigning an object to itself would replace its own
    // observer with the empty one.
    if (this == &other)
        return *this;
    type = other.type;
    suspended = other.suspended;
    id = other.id;
    name = other.name;
    path = other.path;
    description = other.description;
    exists = other.exists;
    status = other.status;
    location = other.location;
    ip = other.ip;
    uploadErrors = other.uploadErrors;
    // The count table is the one part its owner changes in place, and copies
    // go to other threads (the manager's signals): each copy takes a table of
    // its own, so the owner's next change never writes into data that a copy
    // on another thread is reading or has only just let go of.
    uploadErrors.counts.detach();
    device = other.device;
    noSchedule = other.noSchedule;
    nextPeriodStart = other.nextPeriodStart;
    nextPeriodEnd = other.nextPeriodEnd;
    inPeriod = other.inPeriod;
    // An observer belongs to its owner and never travels with a copy.
    statusObserver = nothing();
    return *this;
}

Mountpoint Mountpoint::fromRecord(const QSqlRecord &record)
{
    Mountpoint m;
    // A column absent from the record leaves the member at its default, so a query may select only
    // some of them.
    auto has = [&](const char *column) { return record.indexOf(QLatin1String(column)) >= 0; };
    auto text = [&](const char *column) { return record.value(QLatin1String(column)).toString(); };
    if (has("ywc_id")) {
        m.id = record.value(QStringLiteral("ywc_id")).toInt();
        // The count table carries the id as well, and the two are kept equal here.
        m.uploadErrors.mountpointId = m.id;
    }
    if (has("ywc_name"))
        m.name = text("ywc_name");
    if (has("ywc_path"))
        m.path = text("ywc_path");
    if (has("ywc_description"))
        m.description = text("ywc_description");
    if (has("ywc_device"))
        m.device = text("ywc_device");
    // A text that statusFromName() does not know gives InvalidStatus.
    if (has("ywc_status"))
        m.status = statusFromName(text("ywc_status"));
    if (has("ywc_type"))
        m.type = record.value(QStringLiteral("ywc_type")).toInt();
    if (has("ywc_location"))
        m.location = FileSystem::PathTypeFromName(text("ywc_location"));
    if (has("ywc_ip"))
        m.ip = text("ywc_ip");
    // Judged by the length of the text alone: empty or one character means not suspended, two or
    // more mean suspended.
    if (has("ywc_suspended"))
        m.suspended = text("ywc_suspended").size() >= 2;
    // Taken from the disk rather than the record, and only after the path has been read.
    m.exists = FileSystem::Exists(m.path);
    m.noSchedule = true;
    m.inPeriod = false;
    return m;
}

void Mountpoint::setStatus(StatusName newStatus)
{
    const StatusName old = status;
    // Stored before the call, so an observer that reads the object sees the new status. Code that
    // writes the public field directly bypasses the observer.
    status = newStatus;
    // Calling an empty std::function throws, and the field is public, so it may have been cleared.
    if (statusObserver)
        statusObserver(id, old, newStatus);
}

QString Mountpoint::statusName(StatusName s)
{
    const int v = static_cast<int>(s);
    // The int overload casts any number, so the range is checked before indexing: -1 and 20 give
    // "Invalid", while 0 gives "InvalidStatus".
    if (v < 0 || v > ScheduleRunning)
        return QStringLiteral("Invalid");
    return QString::fromLatin1(statusTexts[v]);
}

Mountpoint::StatusName Mountpoint::statusFromName(const QString &name)
{
    // Matching is case-sensitive. This is not the full inverse of statusName(): "Paused",
    // "Stopping" and "DeletingRemotely" have no entry and come back as InvalidStatus.
    static const QHash<QString, StatusName> table = {
        {QStringLiteral("Added"), Added},
        {QStringLiteral("AddingRemotely"), AddingRemotely},
        {QStringLiteral("AddError"), AddError},
        {QStringLiteral("Created"), Created},
        {QStringLiteral("Ready"), Ready},
        {QStringLiteral("QueuedForScan"), QueuedForScan},
        {QStringLiteral("Scanning"), Scanning},
        {QStringLiteral("Uploading"), Uploading},
        {QStringLiteral("Deleting"), Deleting},
        {QStringLiteral("DeleteQueue"), DeleteQueue},
        {QStringLiteral("DeleteError"), DeleteError},
        {QStringLiteral("AllGood"), AllGood},
        {QStringLiteral("ScheduleRunning"), ScheduleRunning},
        {QStringLiteral("ScheduleWaiting"), ScheduleWaiting},
        {QStringLiteral("Parsed"), Parsed},
        {QStringLiteral("ExcludedAboveRoot"), ExcludedAboveRoot},
    };
    return table.value(name, InvalidStatus);
}

QString Mountpoint::toString() const
{
    if (status == InvalidStatus)
        return QStringLiteral("Invalid mountpoint");
    // The arg() with several strings fills all places in one pass, so a "%1" inside a folder name
    // stays as it is. A result looks like: 7 - docs - /home/docs - 'Ready'.
    return QStringLiteral("%1 - %2 - %3 - '%4'").arg(QString::number(id), name, path, statusName(status));
}

QString Mountpoint::locationName() const
{
    return FileSystem::PathTypeName(location);
}

bool Mountpoint::hasPendingUploads() const
{
    // 3 files done of 5 is pending, 5 of 5 is not. A key that was never set reads as a default
    // Count.
    return count(UploadDoneCount).files < count(UploadTotalCount).files;
}

void Mountpoint::setCount(int key, const Count &c)
{
    uploadErrors.counts.insert(key, c);
}

// Entries missing from other are kept, not removed. The result is false when every entry was
// already equal, which lets a caller skip needless notifications.
bool Mountpoint::mergeUploadErrors(const QHash<int, Count> &other)
{
    bool changed = false;
    for (auto it = other.constBegin(); it != other.constEnd(); ++it) {
        auto found = uploadErrors.counts.find(it.key());
        if (found == uploadErrors.counts.end()) {
            uploadErrors.counts.insert(it.key(), it.value());
            changed = true;
        } else if (found.value() != it.value()) {
            found.value() = it.value();
            changed = true;
        }
    }
    return changed;
}

bool Mountpoint::ownsPath(const QString &root, const QString &path)
{
    // Every string starts with the empty one, so without the first test an empty root would own
    // every path.
    if (root.isEmpty() || !path.startsWith(root))
        return false;
    // Past this point path is longer than root, so reading the character at root.size() is in
    // range. That character tells "/data/a", owned by "/data", from "/database", which is not.
    if (path.size() == root.size())
        return true;
    // A root that ends with "/" (a drive root such as "D:/") continues with it.
    return root.endsWith(QLatin1Char('/')) || path.at(root.size()) == QLatin1Char('/');
}

int Mountpoint::idForPath(const QHash<int, Mountpoint *> &mountpoints, const QString &path)
{
    const Mountpoint *sync = nullptr;
    for (auto it = mountpoints.constBegin(); it != mountpoints.constEnd(); ++it) {
        if (it.value() && it.value()->type == SyncFolder)
            sync = it.value();
    }
    // The sync folder wins even over a longer backup root: with sync "/home/a" and backup
    // "/home/a/docs", the path "/home/a/docs/x" belongs to the sync folder.
    if (sync && ownsPath(sync->path, path))
        return sync->id;
    int best = -1;
    int bestLength = -1;
    for (auto it = mountpoints.constBegin(); it != mountpoints.constEnd(); ++it) {
        const Mountpoint *m = it.value();
        if (!m || m == sync || !ownsPath(m->path, path))
            continue;
        // For "/data/pics/x.jpg", root "/data/pics" with length 10 beats "/data" with 5, in
        // whichever order the hash yields them.
        if (m->path.size() > bestLength) {
            best = it.key();
            bestLength = m->path.size();
        }
    }
    return best;
}

void register_mountpoint_meta_types()
{
    // Queued signals look these types up by name, so this has to run before the first one that
    // carries them.
    qRegisterMetaType<Mountpoint>("Mountpoint");
    qRegisterMetaType<QList<Mountpoint>>("QList<Mountpoint>");
    qRegisterMetaType<MountpointStateChange>("MountpointStateChange");
}
