/*
 * Reads rows of the old database and the old schedule file into plain values and converts them for
 * the new stores. The fromRecord functions turn a query row into a value, and toPeriod turns a day
 * of the schedule into a weekly period. transferMountpoint does the main work: it adds one mount
 * point to the store, then walks its old folder tree breadth first and inserts a row for each
 * folder and file into the scan database. The checksum of a folder row comes from
 * folderListingChecksum, which serializes the direct children through Node::write. The old
 * database is only read.
 */
#include "olddata.h"

#include "filesystem.h"
#include "logging.h"
#include "mountpoint.h"
#include "mountpointdatabase.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQueue>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("Patcher");
    return l;
}

// A column that the row lacks gives an invalid QVariant, which the callers' conversions turn into
// 0, false or an empty text instead of an error.
QVariant field(const QSqlRecord &r, const char *name) { return r.value(QLatin1String(name)); }

} // namespace

void PatchStats::add(const QString &key, int value)
{
    // operator[] creates a missing counter as 0, so the first add of "files.found" leaves
    // "patch.stats.files.found" at 1.
    counters[QStringLiteral("patch.stats.") + key] += value;
}

void PatchStats::set(const QString &key, int value) { counters[QStringLiteral("patch.stats.") + key] = value; }

namespace Old {

namespace sql {
// The row with the highest id is taken as the current version.
const char *const Version = "SELECT ywc_major,ywc_minor,ywc_hotfix,ywc_build FROM ywt_version ORDER BY ywc_id DESC LIMIT 1";
const char *const Mountpoints = "SELECT * FROM ywt_mpl";
// Id, name and path must stay in this order, because Mountpoint::fromRecord reads these three by
// position.
const char *const MountpointNames = "SELECT ywc_id, ywc_name, ywc_path FROM ywt_mpl";
const char *const Excludes = "SELECT * FROM ywt_excludes";
const char *const FolderByName = "SELECT * FROM ywt_folder WHERE ywc_name = :name AND ywc_path = :path";
const char *const FoldersByParent = "SELECT * FROM ywt_folder WHERE ywc_parentid = :parent";
const char *const FilesByFolder = "SELECT * FROM ywt_fl WHERE ywc_folderid = :folder";
} // namespace sql

QString Node::fullPath() const
{
    if (path.endsWith(QLatin1Char('/')))
        return path + name;
    return path + QLatin1Char('/') + name;
}

Folder Folder::fromRecord(const QSqlRecord &r)
{
    Folder f;
    f.id = field(r, "ywc_id").toInt();
    f.parentId = field(r, "ywc_parentid").toInt();
    f.path = field(r, "ywc_path").toString();
    f.name = field(r, "ywc_name").toString();
    return f;
}

// A folder adds only its name to the listing of its parent, so a change deeper down does not alter
// the parent's checksum.
void Folder::write(QDataStream &out) const { out << name; }

File File::fromRecord(const QSqlRecord &r)
{
    File f;
    f.id = field(r, "ywc_id").toInt();
    f.folderId = field(r, "ywc_folderid").toInt();
    f.mountpointId = field(r, "ywc_mp").toInt();
    f.revision = field(r, "ywc_revision").toInt();
    f.checksum = field(r, "ywc_chksum").toString();
    f.size = field(r, "ywc_size").toLongLong();
    f.modified = field(r, "ywc_modified").toUInt();
    f.created = field(r, "ywc_created").toUInt();
    f.path = field(r, "ywc_path").toString();
    f.name = field(r, "ywc_name").toString();
    return f;
}

// These bytes go into the folder checksum. Changing the order, the integer widths or the set of
// fields would change the checksum of every folder that holds files.
void File::write(QDataStream &out) const { out << name << quint32(created) << quint32(modified) << qint64(size); }

Mountpoint Mountpoint::fromRecord(const QSqlRecord &r)
{
    Mountpoint m;
    // Read by position, so a query used with this function must yield id, name and path as its
    // first three columns; the others are looked up by name.
    m.id = r.value(0).toInt();
    m.name = r.value(1).toString();
    m.path = r.value(2).toString();
    m.device = field(r, "ywc_device").toString();
    m.ip = field(r, "ywc_ip").toString();
    m.type = field(r, "ywc_type").toString();
    return m;
}

// "C:/Users/Docs" gives "C:/Users". "/data", or a path without a slash, gives an empty text.
QString Mountpoint::parentPath() const
{
    const int cut = path.lastIndexOf(QLatin1Char('/'));
    QString parent = cut < 0 ? QString() : path.left(cut);
    // "C:/Docs" is cut to "C:", which alone does not name the root of the drive; the slash makes
    // it "C:/".
    if (parent.size() == 2 && parent.at(1) == QLatin1Char(':'))
        parent += QLatin1Char('/');
    return parent;
}

Exclude Exclude::fromRecord(const QSqlRecord &r)
{
    Exclude e;
    e.pattern = field(r, "ywc_string").toString();
    e.active = field(r, "ywc_active").toBool();
    return e;
}

// Elements may come in any order and unknown ones are ignored. Malformed XML ends the loop without
// an error, and what was read up to there is kept.
Schedule Schedule::parse(const QByteArray &bytes)
{
    Schedule s;
    QXmlStreamReader reader(bytes);
    // Takes the token right after the start tag. An empty element, or one that begins with a child
    // element, gives an empty text.
    auto nextText = [&reader]() {
        reader.readNext();
        return reader.isCharacters() ? reader.text().toString() : QString();
    };
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        const QStringRef name = reader.name();
        if (name == QLatin1String("days")) {
            s.daysText = nextText();
            // Empty parts are kept and blanks are not trimmed: "a,,b" gives three days, and an
            // empty text gives one day with an empty name.
            s.days = s.daysText.split(QLatin1Char(','), Qt::KeepEmptyParts);
        } else if (name == QLatin1String("start")) {
            // Text that is not a time leaves an invalid QTime, which toPeriod checks for.
            s.start = QTime::fromString(nextText(), Qt::TextDate);
        } else if (name == QLatin1String("maxduration")) {
            s.maxDuration = QTime::fromString(nextText(), Qt::TextDate);
        }
    }
    return s;
}

Error Schedule::load(const QString &path)
{
    // Reported apart from a file that cannot be opened, because fullRun goes on without a schedule
    // but stops on any other error.
    if (!QFileInfo::exists(path))
        return Error(Error::DoesNotExist, QString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error(Error::NotOpen, QString());
    // A schedule is a few lines; a huge file is not one.
    constexpr qint64 MaxBytes = 1024 * 1024;
    *this = parse(file.read(MaxBytes));
    return Error();
}

QString Schedule::description() const
{
    if (!maxDuration.isValid())
        return QStringLiteral("%1 days (%2) - Start @ '%3'").arg(days.size()).arg(daysText, start.toString());
    // The texts are filled in by a single arg call, so a percent sign within the day list is not
    // taken for a placeholder.
    return QStringLiteral("%1 days (%2) - Start @ %3 , run for %4")
        .arg(days.size())
        .arg(daysText, start.toString(), maxDuration.toString());
}

QStringList fixedExcludes()
{
    return {QStringLiteral("*.iphotolibrary/Preview*"),    QStringLiteral("*.iphotolibrary/Thumbnails*"),
            QStringLiteral("*/iPhoto Library/Previews*"),  QStringLiteral("*/iPhoto Library/Thumbnails*"),
            QStringLiteral("*.aplibrary/Previews*"),       QStringLiteral("*.aplibrary/Thumbnails*"),
            QStringLiteral("*.photoslibrary/Previews*"),   QStringLiteral("*.photoslibrary/Thumbnails*"),
            QStringLiteral("*.photolibrary/Previews*"),    QStringLiteral("*.photolibrary/Thumbnails*")};
}

} // namespace Old

// Builds one weekly period from a day name, a start and a duration. With day 7, start 22:30 and
// duration 03:45, the minutes add up to 75, giving 15 and a carry of 1; the hours add up to 26,
// giving 2 on the next day, so the period ends on day 1 at 02:15.
YScheduler::YSchedulerPeriod toPeriod(const QString &day, const QTime &start, const QTime &maxDuration)
{
    const int number = day_from_name(day);
    YLOG_TRACE(logger(), "s.day %1 >> %2", day, number);
    // Days run from 1 to 7, and 7 is followed by 1.
    auto next = [](int d) { return d == 7 ? 1 : d + 1; };

    YScheduler::YSchedulerPeriod p;
    p.mountpoint = -1;
    if (!start.isValid()) {
        // No start time: a period that never applies.
        p.start = YScheduler::WeekTime{number, -1, -1};
        p.end = p.start;
        return p;
    }
    p.start = YScheduler::WeekTime{number, start.hour(), start.minute()};
    // Seconds are ignored, so a duration of 00:00:30 counts as none.
    const bool hasDuration = maxDuration.isValid() && (maxDuration.hour() != 0 || maxDuration.minute() != 0);
    if (hasDuration) {
        int minute = start.minute() + maxDuration.minute();
        int carry = 0;
        if (minute >= 60) {
            minute -= 60;
            carry = 1;
        }
        int hour = start.hour() + carry + maxDuration.hour();
        int endDay = number;
        // The sum is at most 23 + 1 + 23 = 47, so one subtraction is enough and the end is never
        // more than one day ahead.
        if (hour >= 24) {
            hour -= 24;
            endDay = next(number);
        }
        p.end = YScheduler::WeekTime{endDay, hour, minute};
    } else {
        // Without a duration the period lasts a full day, up to the same time on the following
        // day.
        p.end = YScheduler::WeekTime{next(number), start.hour(), start.minute()};
    }
    // A number below 1 is not a day of the week. The end gets the same number as the start, since
    // next() would turn 0 into the valid day 1.
    if (number < 1)
        p.end.day = number;
    YLOG_DEBUG(logger(), "Start %1 Stop %2", QStringLiteral("%1 %2:%3").arg(p.start.day).arg(p.start.hour).arg(p.start.minute),
               QStringLiteral("%1 %2:%3").arg(p.end.day).arg(p.end.hour).arg(p.end.minute));
    return p;
}

// The comparison is exact, and any other text, the empty one included, gives 1.
int mountpointType(const QString &type)
{
    if (type == QLatin1String("network"))
        return 3;
    return 1;
}

// The list is taken by value because sorting reorders it; the nodes themselves stay with the
// caller.
QString folderListingChecksum(const QString &folderName, QList<const Old::Node *> children)
{
    // Sorting by name makes the checksum independent of the order in which the database returns
    // rows. Equal names keep the order in which the caller listed them.
    std::stable_sort(children.begin(), children.end(),
                     [](const Old::Node *a, const Old::Node *b) { return a->name < b->name; });
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QDataStream out(&buffer);
        // QDataStream writes each text with its length, so neighbouring names cannot run together:
        // "ab" and "c" differ from "a" and "bc".
        out << folderName;
        for (const Old::Node *child : children)
            child->write(out);
    }
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Success with *transferred still false means that the path was already in the store or that no
// root folder row was found. The repair flag affects only what is logged. The two QSqlDatabase
// arguments are handles to connections that the caller keeps open.
Error transferMountpoint(Old::Mountpoint &old, MountpointDatabase &store, QSqlDatabase oldDb, QSqlDatabase scanDb,
                         PatchStats &stats, bool repair, bool *transferred)
{
    *transferred = false;
    ::Mountpoint mp(old.name, old.path, ::Mountpoint::BackupFolder);
    mp.setStatus(::Mountpoint::Ready);
    mp.location = mountpointType(old.type);
    mp.ip = old.ip;
    mp.device = old.device;

    const QString parentPath = old.parentPath();
    // Checked by path alone, so a repeated run passes over what is already there, even under
    // another name.
    if (store.contains(old.path)) {
        YLOG_INFO(logger(), "Already patched mountpoint (%2) %1", parentPath, old.id);
        return Error();
    }
    Error e = store.add(mp);
    if (e.isError()) {
        if (repair)
            YLOG_WARN(logger(), "Unable to add mountpoint : %1", e.message());
        return e;
    }
    // Read only after add has succeeded. The new rows carry this id, and the old one is no longer
    // needed because the root folder is found by name and path.
    old.id = mp.id;
    if (!repair)
        YLOG_INFO(logger(), "Patching %1 - %2", mp.id, old.path);

    QSqlQuery rootQuery(oldDb);
    // The root row must have the mount point's name and lie in its parent folder: for "Docs" at
    // "C:/Users/Docs" that is name "Docs" with path "C:/Users".
    rootQuery.prepare(QLatin1String(Old::sql::FolderByName));
    rootQuery.bindValue(QStringLiteral(":name"), old.name);
    rootQuery.bindValue(QStringLiteral(":path"), parentPath);
    if (!rootQuery.exec()) {
        if (repair)
            YLOG_TRACE(logger(), "FAil Fail %1", parentPath);
        return Error(Error::DatabaseError, QStringLiteral("Missing root folder for mountpoint : %1").arg(rootQuery.lastError().text()));
    }
    if (!rootQuery.next()) {
        YLOG_TRACE(logger(), "No folder found %1", parentPath);
        return Error();
    }
    // Each old row carries its own path: one that does not lie inside the
    // mount point (a damaged old database) is left out with its subtree.
    const QString root = old.path;
    // A path that cleanPath would alter is refused first: "C:/Docs/../Other" begins with "C:/Docs"
    // but leads out of it.
    auto inside = [&root](const QString &path) {
        return QDir::cleanPath(path) == path && (path == root || FileSystem::IsSubPath(root, path));
    };
    QQueue<Old::Folder> queue;
    queue.enqueue(Old::Folder::fromRecord(rootQuery.record()));
    rootQuery.finish();
    // The mount point added above stays in the store without scan rows, and it counts as
    // transferred.
    if (!inside(queue.head().fullPath())) {
        YLOG_WARN(logger(), "Old root folder %1 does not lie at %2; its rows are not carried over",
                  Log::escaped(queue.head().fullPath()), Log::escaped(root));
        *transferred = true;
        return Error();
    }

    // Maps old folder ids to the ids of the new rows, filled as each folder is inserted.
    QHash<int, int> newIds;
    // A broken old tree (a folder below itself) must not walk forever.
    QSet<int> seen;
    seen.insert(queue.head().id);
    while (!queue.isEmpty()) {
        const Old::Folder folder = queue.dequeue();
        stats.add(QStringLiteral("folders.found"));

        // Owns folders and files through their common base, so that write() picks the right form
        // for each. It must outlive the plain pointers gathered in nodes. The copies in files wait
        // until the folder row they refer to exists.
        std::vector<std::unique_ptr<Old::Node>> children;
        QList<Old::File> files;
        QSqlQuery sub(oldDb);
        sub.prepare(QLatin1String(Old::sql::FoldersByParent));
        sub.bindValue(QStringLiteral(":parent"), folder.id);
        if (!sub.exec())
            return Error(Error::DatabaseError, QStringLiteral("Unable to get subfolders : %1").arg(sub.lastError().text()));
        while (sub.next()) {
            const Old::Folder child = Old::Folder::fromRecord(sub.record());
            if (!inside(child.fullPath())) {
                YLOG_WARN(logger(), "Old folder %1 does not lie inside %2; skipped with its contents",
                          Log::escaped(child.fullPath()), Log::escaped(root));
                continue;
            }
            // Added before the check for repeats: a folder met again is not walked a second time
            // but still belongs to this listing and its checksum. One that lies outside the root
            // is in neither.
            children.push_back(std::make_unique<Old::Folder>(child));
            if (seen.contains(child.id)) {
                YLOG_WARN(logger(), "Folder %1 appears twice in the old tree; not walked again", child.id);
                continue;
            }
            seen.insert(child.id);
            queue.enqueue(child);
        }
        QSqlQuery fq(oldDb);
        fq.prepare(QLatin1String(Old::sql::FilesByFolder));
        fq.bindValue(QStringLiteral(":folder"), folder.id);
        if (!fq.exec())
            return Error(Error::DatabaseError, QStringLiteral("Unable to get files : %1").arg(fq.lastError().text()));
        while (fq.next()) {
            const Old::File file = Old::File::fromRecord(fq.record());
            if (!inside(file.fullPath())) {
                YLOG_WARN(logger(), "Old file %1 does not lie inside %2; skipped", Log::escaped(file.fullPath()),
                          Log::escaped(root));
                continue;
            }
            children.push_back(std::make_unique<Old::File>(file));
            files.append(file);
            stats.add(QStringLiteral("files.found"));
        }

        QList<const Old::Node *> nodes;
        for (const auto &child : children)
            nodes.append(child.get());
        // Needs both queries to be finished, as the listing covers subfolders and files together.
        const QString checksum = folderListingChecksum(folder.name, nodes);

        QSqlQuery ins(scanDb);
        ins.prepare(QStringLiteral("INSERT INTO folders (path, state, parent, mountpoint, checksum) VALUES (:path, "
                                   ":state, :parent, :mountpoint, :checksum)"));
        ins.bindValue(QStringLiteral(":path"), folder.fullPath());
        ins.bindValue(QStringLiteral(":state"), 6);
        // The queue hands out a parent before its children, so the new id of the parent is already
        // known. Only the root folder, whose parent was not walked, falls back to its old parent
        // id.
        ins.bindValue(QStringLiteral(":parent"), newIds.value(folder.parentId, folder.parentId));
        ins.bindValue(QStringLiteral(":mountpoint"), mp.id);
        ins.bindValue(QStringLiteral(":checksum"), checksum);
        if (!ins.exec()) {
            if (repair)
                qDebug() << "WTF" << ins.lastQuery() << ins.boundValues() << ins.lastError().text();
            return Error(Error::DatabaseError, QStringLiteral("Unable to insert into fodlers : %1").arg(ins.lastError().text()));
        }
        // Serves as the parent of the file rows below and of the subfolders that come later in the
        // queue.
        const int newId = ins.lastInsertId().toInt();
        newIds.insert(folder.id, newId);

        for (const Old::File &file : files) {
            QSqlQuery fi(scanDb);
            fi.prepare(QStringLiteral("INSERT INTO files(path, parent, size, modified, created, checksum, state, "
                                      "mountpoint)VALUES(:path, :parent, :size, :modified, :created, :checksum, "
                                      ":state, :mountpoint)"));
            fi.bindValue(QStringLiteral(":path"), file.fullPath());
            fi.bindValue(QStringLiteral(":parent"), newId);
            fi.bindValue(QStringLiteral(":size"), qint64(file.size));
            fi.bindValue(QStringLiteral(":modified"), quint32(file.modified));
            fi.bindValue(QStringLiteral(":created"), quint32(file.created));
            fi.bindValue(QStringLiteral(":checksum"), file.checksum);
            // The old revision decides: 0 gives state 1, while 1 or more gives 6, the state that
            // folders receive.
            fi.bindValue(QStringLiteral(":state"), file.revision >= 1 ? 6 : 1);
            fi.bindValue(QStringLiteral(":mountpoint"), mp.id);
            if (!fi.exec()) {
                const QString text = QStringLiteral("Unable to insert into file : %1").arg(fi.lastError().text());
                YLOG_ERROR(logger(), "Error - %1", text);
                return Error(Error::DatabaseError, text);
            }
            // Counted after the insert, whereas files.found counts at reading, so the two totals
            // differ only when an error has ended the walk.
            stats.add(QStringLiteral("files.patched"));
        }
        stats.add(QStringLiteral("folders.patched"));
    }
    *transferred = true;
    return Error();
}
