#pragma once

// The scan manager's bus payload (envelope type 2) and the numbers it
// shares with the scanner: finding actions (also the row states of the scan
// database), message kinds, scan types, scan results and task types.

#include "message.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>

#include <QHash>

// The files and bytes found locally in each mount point, as the scanner
// reports them with its status messages.
class ScanCounts
{
public:
    struct Counts
    {
        qint64 files = 0;
        qint64 bytes = 0;
        qint64 errors = 0; // entries and folders the scans could not read
    };

    void addFile(int mountpoint, qint64 size) { add(mountpoint, 1, size); }
    void add(int mountpoint, qint64 files, qint64 bytes);
    // Lowered only when the entry exists, never below zero.
    void removeFile(int mountpoint, qint64 size) { remove(mountpoint, 1, size); }
    void remove(int mountpoint, qint64 files, qint64 bytes);
    void addError(int mountpoint) { ++m_counts[mountpoint].errors; }
    void reset(int mountpoint) { m_counts[mountpoint] = Counts(); }
    Counts counts(int mountpoint) const { return m_counts.value(mountpoint); }
    void forget(int mountpoint) { m_counts.remove(mountpoint); }

private:
    QHash<int, Counts> m_counts;
};

inline void ScanCounts::add(int mountpoint, qint64 files, qint64 bytes)
{
    Counts &c = m_counts[mountpoint];
    c.files += files;
    c.bytes += bytes;
}

inline void ScanCounts::remove(int mountpoint, qint64 files, qint64 bytes)
{
    auto it = m_counts.find(mountpoint);
    if (it == m_counts.end())
        return;
    it->files = qMax<qint64>(0, it->files - files);
    it->bytes = qMax<qint64>(0, it->bytes - bytes);
}

namespace Scan {
enum ScanType { NoScanType = 0, MountpointScan = 1, SubtreeScan = 2, FolderScan = 3 };
}

namespace ScanResult {
// The scanner's ScanResults.
enum Value { None = 0, Completed = 1, Aborted = 2 };
}

namespace ScanTaskType {
// The scanner's task types.
enum Value {
    ScanMountpoint = 1,
    ScanFolder = 2,
    Watch = 3,
    Unload = 4,
    AddExcludes = 5,
    RemoveExcludes = 6,
    DeleteMountpoint = 7,
    ResetFiles = 8,
};
}

class ScanManagerMessage : public MessageContent
{
public:
    enum Kind {
        Scanning = 1,          // a scan started
        Done = 2,              // a scan finished (result, scan type)
        Found = 3,             // findings
        Available = 5,         // the folder is started in the scanner
        Unavailable = 6,       // the folder is stopped in the scanner
        MountpointDeleted = 8,
        ExcludeAdded = 9,
        ExcludeRemoved = 10,
        CancelActions = 11,
        MountpointStatus = 12, // counts of the folder
        IgnoredRequest = 13,
        PathQueried = 15,
    };

    enum Action {
        None = 0,
        Added = 1,
        Removed = 2,
        CancelUpload = 3,
        RemovePersisted = 4,
        Updated = 5,
        Persisted = 6,
        PersistedError = 7,
        CancelUpdate = 8,
    };

    // VolumeAway: the folder, or a volume mounted below it, is not on the
    // volume it was backed up from; nothing below it is scanned until it is.
    // DeletionsHeld: a scan found more gone than may be deleted on the
    // service at once; nothing is deleted until the user confirms.
    enum ScanMountpointStatusReasons { NoReason = 0, VolumeAway = 1, DeletionsHeld = 2 };

    struct ScanFinding
    {
        QString path;
        int type = 0; // 1 file, 2 folder
        int action = None;
        uint created = 0;
        uint modified = 0;
        qint64 size = 0;
        int mountpoint = -2;
        int id = 0;
        int parent = 0;
    };

    // A finding of a file (type 1) or a folder (type 2) row.
    static std::shared_ptr<ScanFinding> finding(const QString &path, int type, int action, int mountpoint, int id,
                                                int parent, qint64 size = 0)
    {
        auto f = std::make_shared<ScanFinding>();
        f->path = path;
        f->type = type;
        f->action = action;
        f->mountpoint = mountpoint;
        f->id = id;
        f->parent = parent;
        f->size = size;
        return f;
    }

    struct PathState
    {
        QString path;
        int state = 0; // 1 Updated, 2 Working, 3 Excluded, 4 Error
    };

    using FindingList = std::shared_ptr<QList<std::shared_ptr<ScanFinding>>>;

    ScanManagerMessage() = default;
    ScanManagerMessage(int mountpointId, int kind) : kind(kind), mountpointId(mountpointId) {}
    ~ScanManagerMessage() override = default;

    bool hasContent() const override { return kind != 0; }

    void setResult(int value)
    {
        if (kind == Done)
            result = value;
    }
    void setFindings(const FindingList &list)
    {
        if (kind == Found)
            m_findings = list;
    }
    FindingList findings() const { return m_findings; }

    static QString actionName(int action);

    int reason = NoReason;
    ScanCounts::Counts counts;
    QList<int> toCancel;
    int kind = 0;
    quint8 scanType = 0;
    int mountpointId = -1;
    int folderId = -1;
    int result = ScanResult::None;
    QStringList patterns;
    std::unique_ptr<PathState> pathState;

private:
    FindingList m_findings;
};

using ScanMessageFindingList = ScanManagerMessage::FindingList;

inline QString ScanManagerMessage::actionName(int action)
{
    static const char *const names[] = {
        "ScanManagerMessage::None",          "ScanManagerMessage::Added",     "ScanManagerMessage::Removed",
        "ScanManagerMessage::CancelUpload",  "ScanManagerMessage::RemovePersisted",
        "ScanManagerMessage::Updated",       "ScanManagerMessage::Persisted", "ScanManagerMessage::PersistedError",
        "ScanManagerMessage::CancelUpdate",
    };
    if (action < 0 || action > CancelUpdate)
        return QStringLiteral("invalid action");
    return QString::fromLatin1(names[action]);
}

Q_DECLARE_METATYPE(ScanCounts::Counts)
Q_DECLARE_METATYPE(ScanMessageFindingList)
