/*
 * Holds one row of the file table in memory, fills it from a query, an engine record or a file on
 * disk, and works out paths and times for the sync events. Database reads end in readColumns,
 * whether the column positions were found for one record or once for a whole query. The
 * modification time is kept as a second and as milliseconds, and the milliseconds count only while
 * they fall within that second. A move takes two calls, setMovingFrom and then completeMove. The
 * path helpers work on the text alone, except nearestExistingParent, which asks whether folders
 * are present.
 */
#include "ysyncfile.h"

#include "filesystem.h"
#include "pathpresence.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <algorithm>

namespace {

// Indexed by state number, so the order must follow the State enum. Rows store these names, and a
// stored name that is no longer listed reads back as 0.
const char *const StateNames[] = {"InvalidFileState",  "UpdatedFileState", "DownloadingFileState",
                                  "DiscoveredFileState", "UploadingFileState", "CopyingFileState",
                                  "BlockedFileState",  "MovingFileState"};

// The text before the last "/"; the path itself when it has none.
QString withoutLastSection(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.left(slash);
}

// Whole seconds since 1970, earlier times rounded down as well.
qint64 secondOf(qint64 ms)
{
    // Plain division rounds towards zero and would put -1 ms in second 0. Here -1 gives -(1000 /
    // 1000) = -1 and -1001 gives -(2000 / 1000) = -2.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

} // namespace

YSyncFile::YSyncFile(const QSqlRecord &record) : m_valid(true)
{
    fromRecord(record);
}

// One size fills both size fields. The milliseconds stay 0, and while they do isModifiedOnDisk can
// compare only the size and whole seconds.
YSyncFile::YSyncFile(const SyncManagerMessage::SyncFile &file)
    : m_remotePath(file.remotePath),
      m_localPath(file.localPath),
      m_remoteSize(file.size),
      m_localSize(file.size),
      m_checksum(file.checksum),
      m_created(file.created),
      m_modified(file.modified),
      m_id(file.id),
      m_uuid(QUuid(file.changeId)),
      m_revision(file.revision),
      m_valid(true),
      m_state(DiscoveredFileState)
{
    // The hand-over record carries no folder id of its own; the engine sets
    // the row's folder before it stores it.
}

// isValid() is true although the id stays -1 and the state stays InvalidFileState.
YSyncFile YSyncFile::fromFileInfo(const QFileInfo &info)
{
    YSyncFile row;
    row.m_localPath = info.absoluteFilePath();
    row.m_valid = true;
    return row;
}

// The columns must come from this query's own record, because values are fetched by position.
YSyncFile::YSyncFile(const QSqlQuery &query, const Columns &columns) : m_valid(true)
{
    readColumns(columns, [&query](int i) { return query.value(i); });
}

YSyncFile::Columns YSyncFile::Columns::of(const QSqlRecord &r)
{
    auto at = [&r](const char *name) { return r.indexOf(QLatin1String(name)); };
    Columns c;
    c.id = at("ywc_id");
    c.remotePath = at("ywc_remotepath");
    c.remoteSize = at("ywc_remotesize");
    c.localPath = at("ywc_localpath");
    c.localSize = at("ywc_localsize");
    c.created = at("ywc_created");
    c.modified = at("ywc_modified");
    c.updated = at("ywc_updated");
    c.checksum = at("ywc_checksum");
    c.state = at("ywc_state");
    c.revision = at("ywc_revision");
    c.uuid = at("ywc_uuid");
    c.folderId = at("ywc_folderid");
    c.newPath = at("ywc_newpath");
    return c;
}

void YSyncFile::fromRecord(const QSqlRecord &r)
{
    readColumns(Columns::of(r), [&r](int i) { return r.value(i); });
}

// A column the query lacks leaves its field as it was, so fromRecord on a filled row overwrites
// only what was selected. A column that is there but NULL does overwrite, with 0 or an empty text.
void YSyncFile::readColumns(const Columns &c, const std::function<QVariant(int)> &value)
{
    if (c.id >= 0)
        m_id = value(c.id).toLongLong();
    if (c.remotePath >= 0)
        m_remotePath = value(c.remotePath).toString();
    if (c.remoteSize >= 0)
        m_remoteSize = value(c.remoteSize).toLongLong();
    if (c.localPath >= 0)
        m_localPath = value(c.localPath).toString();
    if (c.localSize >= 0)
        m_localSize = value(c.localSize).toLongLong();
    if (c.created >= 0)
        m_created = value(c.created).toLongLong();
    if (c.modified >= 0)
        m_modified = value(c.modified).toLongLong();
    if (c.updated >= 0)
        m_updated = value(c.updated).toLongLong();
    if (c.checksum >= 0)
        m_checksum = value(c.checksum).toString();
    if (c.state >= 0)
        m_state = YSync::fileStateFromString(value(c.state).toString());
    if (c.revision >= 0)
        m_revision = int(value(c.revision).toLongLong());
    if (c.uuid >= 0)
        m_uuid = QUuid(value(c.uuid).toString());
    if (c.folderId >= 0)
        m_folderId = value(c.folderId).toLongLong();
    if (c.newPath >= 0)
        m_newPath = value(c.newPath).toString();
}

QString YSyncFile::parentPath() const
{
    return withoutLastSection(m_localPath);
}

QString YSyncFile::fileName() const
{
    return m_localPath.mid(m_localPath.lastIndexOf(QLatin1Char('/')) + 1);
}

// The two fields are read from separate columns and may disagree. With m_modified 1700, an
// m_updated of 1700250 is returned, while 1701250 belongs to another second and gives 0.
qint64 YSyncFile::modifiedMs() const
{
    return m_updated != 0 && secondOf(m_updated) == m_modified ? m_updated : 0;
}

void YSyncFile::setModifiedMs(qint64 ms)
{
    m_modified = secondOf(ms);
    m_updated = ms;
}

bool YSyncFile::isModifiedOnDisk(const QFileInfo &info) const
{
    const qint64 ms = FileSystem::ModifiedMs(info);
    return secondOf(ms) != m_modified || info.size() != m_localSize
           || YSync::writtenWithinSecond(m_modified, m_updated, ms);
}

void YSyncFile::setMovingFrom(const QFileInfo &target)
{
    m_newPath = target.absoluteFilePath();
    m_state = MovingFileState;
}

// Needs setMovingFrom first: without it m_newPath is null and the row would lose its local path.
// The result is true in every case.
bool YSyncFile::completeMove(const QFileInfo &, const QString &newRemotePath)
{
    m_localPath = m_newPath;
    m_remotePath = newRemotePath;
    m_newPath = QString();
    m_state = UpdatedFileState;
    return true;
}

void YSyncFile::moveIntoFolder(const QString &folderLocalPath, const QString &folderRemotePath)
{
    // Read before m_localPath changes. The local name is used on both sides, and a slash is added,
    // so the folders come without a trailing one.
    const QString name = fileName();
    m_localPath = folderLocalPath + QLatin1Char('/') + name;
    m_remotePath = folderRemotePath + QLatin1Char('/') + name;
}

QString YSyncFile::toJson() const
{
    const QJsonObject o{{QStringLiteral("local"), m_localPath},
                        {QStringLiteral("remote"), m_remotePath},
                        {QStringLiteral("localsize"), m_localSize},
                        {QStringLiteral("remotesize"), m_remoteSize},
                        {QStringLiteral("checksum"), m_checksum},
                        {QStringLiteral("modified"), m_modified},
                        {QStringLiteral("created"), m_created},
                        {QStringLiteral("updated"), m_updated},
                        {QStringLiteral("revision"), m_revision},
                        {QStringLiteral("id"), m_id},
                        {QStringLiteral("parent"), m_folderId},
                        {QStringLiteral("uuid"), m_uuid.toString()},
                        {QStringLiteral("state"), YSync::fileStateToString(m_state)}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}

namespace YSync {

// With second 1700 recorded as 1700250 ms, a file time of 1700900 is a new write, while 1700000
// counts as unchanged.
bool writtenWithinSecond(qint64 recordedSeconds, qint64 recordedMs, qint64 fileMs)
{
    // The same second is told apart only where the milliseconds were kept
    // for exactly that second, and by a time a write gives.
    return recordedMs != 0 && secondOf(recordedMs) == recordedSeconds && secondOf(fileMs) == recordedSeconds
           && fileMs != recordedMs && fileMs % 1000 != 0;
}

QString fileStateToString(int state)
{
    if (state < 1 || state > 7)
        state = 0;
    return QLatin1String(StateNames[state]);
}

int fileStateFromString(const QString &text)
{
    for (int state = 1; state <= 7; ++state) {
        if (text == QLatin1String(StateNames[state]))
            return state;
    }
    return 0;
}

// Walks up one section at a time: "/r/a/b" with root "/r" gives "/r/a/b" and "/r/a". Only lengths
// are compared, so the caller must pass a path that lies below the root.
QSet<QString> filesByPath(const QString &path, const QString &root)
{
    QSet<QString> result;
    QString current = path;
    while (current.size() > root.size()) {
        result.insert(current);
        const int slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break;
        current = current.left(slash);
    }
    return result;
}

QSet<QString> foldersByPath(const QSet<QString> &paths, const QString &root)
{
    // Sorted by length, a folder comes before anything below it, so checking against the paths
    // already kept is enough. "/r/a/b", "/r/a" and "/r/c" with root "/r" leave "/r/a" and "/r/c".
    QStringList sorted = paths.values();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const QString &a, const QString &b) { return a.size() < b.size(); });
    QSet<QString> result;
    for (const QString &path : qAsConst(sorted)) {
        const QSet<QString> chain = filesByPath(path, root);
        const bool covered = std::any_of(chain.cbegin(), chain.cend(),
                                         [&result](const QString &p) { return result.contains(p); });
        if (!covered)
            result.insert(path);
    }
    return result;
}

QString nearestExistingParent(const QString &path, const PresenceOf &presenceOf)
{
    // An entry, or a folder on the way up, that cannot be looked at ends the
    // search with nothing: it is not known to be gone. (An entry that is
    // there is named itself: a link or a black-listed name in a synced
    // entry's place is deleted on the service all the same.)
    if (presenceOf(path) == FileSystem::Presence::Unknown)
        return QString();
    // For "/r/a/b/c" with only "/r" on disk, "/r/a/b" and "/r/a" are absent, then "/r" is present
    // and "/r/a" is returned.
    QString current = path;
    for (;;) {
        const int slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return QString();
        // A section right below the top has the file-system root as its folder.
        const QString parent = slash == 0 ? QStringLiteral("/") : current.left(slash);
        // Only "/" is its own parent; without this the loop would not end if the root were
        // reported absent.
        if (parent == current)
            return QString();
        const FileSystem::Presence presence = presenceOf(parent);
        if (presence == FileSystem::Presence::Present)
            return current;
        if (presence == FileSystem::Presence::Unknown)
            return QString();
        current = parent;
    }
}

QString nearestExistingParent(const QString &path)
{
    return nearestExistingParent(path, [](const QString &p) { return FileSystem::PathPresence(p); });
}

QString rebasePath(const QString &from, const QString &to, const QString &path)
{
    // From "/r/a" to "/r/b", the path "/r/a/x" keeps 6 - 4 = 2 characters, giving "/r/b//x" and
    // then "/r/b/x". A path no longer than from gives the new root with a trailing slash.
    const int keep = path.size() - from.size();
    QString result = to + QLatin1Char('/') + (keep > 0 ? path.right(keep) : QString());
    // One pass turns "///" into "//", so it repeats until none is left.
    while (result.contains(QLatin1String("//")))
        result.replace(QLatin1String("//"), QLatin1String("/"));
    return result;
}

} // namespace YSync
