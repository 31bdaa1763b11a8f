#include "ysyncfile.h"

#include "filesystem.h"
#include "pathpresence.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlRecord>
#include <QVariant>

#include <algorithm>

namespace {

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
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

} // namespace

YSyncFile::YSyncFile(const QSqlRecord &record) : m_valid(true)
{
    fromRecord(record);
}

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

YSyncFile YSyncFile::fromFileInfo(const QFileInfo &info)
{
    YSyncFile row;
    row.m_localPath = info.absoluteFilePath();
    row.m_valid = true;
    return row;
}

void YSyncFile::fromRecord(const QSqlRecord &r)
{
    auto has = [&r](const char *name) { return r.indexOf(QLatin1String(name)) >= 0; };
    auto value = [&r](const char *name) { return r.value(QLatin1String(name)); };
    if (has("ywc_id"))
        m_id = value("ywc_id").toLongLong();
    if (has("ywc_remotepath"))
        m_remotePath = value("ywc_remotepath").toString();
    if (has("ywc_remotesize"))
        m_remoteSize = value("ywc_remotesize").toLongLong();
    if (has("ywc_localpath"))
        m_localPath = value("ywc_localpath").toString();
    if (has("ywc_localsize"))
        m_localSize = value("ywc_localsize").toLongLong();
    if (has("ywc_created"))
        m_created = value("ywc_created").toLongLong();
    if (has("ywc_modified"))
        m_modified = value("ywc_modified").toLongLong();
    if (has("ywc_updated"))
        m_updated = value("ywc_updated").toLongLong();
    if (has("ywc_checksum"))
        m_checksum = value("ywc_checksum").toString();
    if (has("ywc_state"))
        m_state = YSync::fileStateFromString(value("ywc_state").toString());
    if (has("ywc_revision"))
        m_revision = int(value("ywc_revision").toLongLong());
    if (has("ywc_uuid"))
        m_uuid = QUuid(value("ywc_uuid").toString());
    if (has("ywc_folderid"))
        m_folderId = value("ywc_folderid").toLongLong();
    if (has("ywc_newpath"))
        m_newPath = value("ywc_newpath").toString();
}

QString YSyncFile::parentPath() const
{
    return withoutLastSection(m_localPath);
}

QString YSyncFile::fileName() const
{
    return m_localPath.mid(m_localPath.lastIndexOf(QLatin1Char('/')) + 1);
}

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
    const qint64 ms = info.lastModified().toMSecsSinceEpoch();
    return secondOf(ms) != m_modified || info.size() != m_localSize
           || YSync::writtenWithinSecond(m_modified, m_updated, ms);
}

void YSyncFile::setMovingFrom(const QFileInfo &target)
{
    m_newPath = target.absoluteFilePath();
    m_state = MovingFileState;
}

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
    QString current = path;
    for (;;) {
        const int slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return QString();
        // A section right below the top has the file-system root as its folder.
        const QString parent = slash == 0 ? QStringLiteral("/") : current.left(slash);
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
    const int keep = path.size() - from.size();
    QString result = to + QLatin1Char('/') + (keep > 0 ? path.right(keep) : QString());
    while (result.contains(QLatin1String("//")))
        result.replace(QLatin1String("//"), QLatin1String("/"));
    return result;
}

} // namespace YSync
