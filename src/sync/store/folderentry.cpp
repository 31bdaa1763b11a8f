/*
 * Carries one folder row between the database, the disk and the cache, filled either from a query
 * record or from a path on disk. A rename takes two calls in order: setNewPath notes the target,
 * then completeRename checks it and moves both paths over.
 */
#include "folderentry.h"

#include "syncdata.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlRecord>
#include <QVariant>

namespace YSync {

namespace {

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

FolderEntry::FolderEntry(const QSqlRecord &record) : m_valid(true)
{
    fromRecord(record);
}

// Without settings the base path is left empty; the rest is filled as usual.
FolderEntry::FolderEntry(const QFileInfo &folder, const std::shared_ptr<syncdata> &data, const QString &remotePath)
    : FolderEntry(folder, data ? data->local : QString(), remotePath)
{
}

FolderEntry::FolderEntry(const QFileInfo &folder, const QString &basePath, const QString &remotePath)
    : m_basePath(basePath),
      m_remotePath(remotePath),
      m_localPath(withoutTrailingSlash(folder.absoluteFilePath())),
      m_valid(true)
{
}

// A column the query did not select leaves its field as it was, so records with fewer columns work
// too.
void FolderEntry::fromRecord(const QSqlRecord &r)
{
    auto has = [&r](const char *name) { return r.indexOf(QLatin1String(name)) >= 0; };
    auto value = [&r](const char *name) { return r.value(QLatin1String(name)); };
    if (has("ywc_id"))
        m_id = value("ywc_id").toLongLong();
    if (has("ywc_remotepath"))
        m_remotePath = value("ywc_remotepath").toString();
    if (has("ywc_localpath"))
        m_localPath = value("ywc_localpath").toString();
    if (has("ywc_basepath"))
        m_basePath = value("ywc_basepath").toString();
    if (has("ywc_parent"))
        m_parentId = value("ywc_parent").toLongLong();
    if (has("ywc_newpath"))
        m_newPath = value("ywc_newpath").toString();
    if (has("ywc_state")) {
        // Any text other than "Updated", in whatever letter case, reads as NotUpdated, an empty
        // value included.
        const bool updated = value("ywc_state").toString().compare(QLatin1String("Updated"), Qt::CaseInsensitive) == 0;
        m_state = updated ? Updated : NotUpdated;
    }
}

void FolderEntry::copyIds(const FolderEntry &other)
{
    m_id = other.m_id;
    m_parentId = other.m_parentId;
}

// "/s/a/b" gives "/s/a"; a path without a slash comes back unchanged instead of empty.
QString FolderEntry::parentPath() const
{
    const int slash = m_localPath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? m_localPath : m_localPath.left(slash);
}

bool FolderEntry::hasBasePath(const QString &path) const
{
    return m_basePath.compare(path, Qt::CaseInsensitive) == 0;
}

bool FolderEntry::isEmptyOnDisk() const
{
    // Hidden entries count as content, symbolic links do not. A folder that does not exist also
    // gives an empty list and so true.
    return QDir(m_localPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)
        .isEmpty();
}

void FolderEntry::setNewPath(const QFileInfo &target)
{
    m_newPath = target.absoluteFilePath();
}

bool FolderEntry::completeRename(const QFileInfo &target, const std::shared_ptr<syncdata> &data)
{
    // Refuses unless setNewPath was called for the same target, ignoring letter case, and changes
    // nothing then. The ids stay untouched even on success, so after a move to another folder the
    // caller has to set the parent id.
    if (!data || m_newPath.compare(target.absoluteFilePath(), Qt::CaseInsensitive) != 0)
        return false;
    const QString local = withoutTrailingSlash(QFileInfo(m_newPath).absoluteFilePath());
    // Must run before m_newPath is cleared, as the remote path is derived from it.
    m_remotePath = withoutTrailingSlash(data->toRemotePath(m_newPath));
    m_localPath = local;
    m_newPath = QString();
    return true;
}

QString FolderEntry::toJson() const
{
    const QJsonObject o{{QStringLiteral("local"), m_localPath},   {QStringLiteral("remote"), m_remotePath},
                        {QStringLiteral("id"), m_id},             {QStringLiteral("parent"), m_parentId},
                        {QStringLiteral("base"), m_basePath},     {QStringLiteral("updated"), m_state == Updated}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}

// Yields the same "Updated" text that fromRecord recognises; any other number becomes
// "NotUpdated".
QString folderStateName(int state)
{
    return state == FolderEntry::Updated ? QStringLiteral("Updated") : QStringLiteral("NotUpdated");
}

} // namespace YSync
