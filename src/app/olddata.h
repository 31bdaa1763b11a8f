#pragma once

#include "error.h"
#include "yscheduler.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTime>

#include <memory>

class MountpointDatabase;
class QDataStream;
class QSqlRecord;

// Counters of one migration run, each stored under "patch.stats." + key.
struct PatchStats
{
    QString version;
    QHash<QString, int> counters;

    void add(const QString &key, int value = 1);
    void set(const QString &key, int value);
    int value(const QString &key) const { return counters.value(QStringLiteral("patch.stats.") + key); }
};
Q_DECLARE_METATYPE(PatchStats)

// What an older installation kept in its "main.db" and "schedule.xml".
namespace Old {

// The statements run on the old database.
namespace sql {
extern const char *const Version;
extern const char *const Mountpoints;
extern const char *const MountpointNames;
extern const char *const Excludes;
extern const char *const FolderByName;
extern const char *const FoldersByParent;
extern const char *const FilesByFolder;
} // namespace sql

struct Node
{
    virtual ~Node() = default;
    // What the folder listing checksum reads of the node.
    virtual void write(QDataStream &out) const = 0;
    QString fullPath() const;

    QString path;
    QString name;
};

struct Folder : Node
{
    static Folder fromRecord(const QSqlRecord &r);
    void write(QDataStream &out) const override;

    int id = 0;
    int parentId = 0;
};

struct File : Node
{
    static File fromRecord(const QSqlRecord &r);
    void write(QDataStream &out) const override;

    int id = 0;
    int folderId = 0;
    int mountpointId = 0;
    int revision = 0;
    QString checksum;
    qint64 size = 0;
    quint32 modified = 0;
    quint32 created = 0;
};

struct Mountpoint
{
    // id, name and path by position; device, address and type by name.
    static Mountpoint fromRecord(const QSqlRecord &r);
    // The path without its last part; a bare drive ("C:") gets its "/".
    QString parentPath() const;

    int id = 0;
    QString name;
    QString path;
    QString device;
    QString ip;
    QString type;
};

struct Exclude
{
    static Exclude fromRecord(const QSqlRecord &r);
    QString pattern;
    bool active = false;
};

struct Schedule
{
    // Code 10 when the file is missing, 30 when it cannot be read; else 0,
    // also when the XML breaks off (what came before stays).
    Error load(const QString &path);
    // The same reading over the file's bytes.
    static Schedule parse(const QByteArray &bytes);
    QString description() const;

    QString daysText;
    QStringList days;
    QTime start;
    QTime maxDuration;
};

// The patterns the migration always adds.
QStringList fixedExcludes();

} // namespace Old

// The backup period of one old weekday entry. An invalid start gives an
// invalid period; an invalid or zero duration lasts until the same time the
// next day.
YScheduler::YSchedulerPeriod toPeriod(const QString &day, const QTime &start, const QTime &maxDuration);

// "normal" 1 (local), "network" 3 (remote), anything else 1.
int mountpointType(const QString &type);

// The listing checksum of a folder: MD5 (lower-case hex) of its name and
// its children sorted by name, as QDataStream writes them.
QString folderListingChecksum(const QString &folderName, QList<const Old::Node *> children);

// Moves one old mount point and its tree into the mount point and scan
// stores. A mount point whose path the store holds already, or whose root
// folder the old database lacks, is skipped (*transferred false).
// repair: the logging of the repair run.
Error transferMountpoint(Old::Mountpoint &old, MountpointDatabase &store, QSqlDatabase oldDb, QSqlDatabase scanDb,
                         PatchStats &stats, bool repair, bool *transferred);
