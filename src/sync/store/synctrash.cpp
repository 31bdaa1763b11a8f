/*
 * Moves local entries to the Trash and makes conflict copies, with FileSystem doing the look-ups.
 * trashLocalPath() first checks the path as text through isStrictlyBelow(), then the folders on
 * the way on disk, then the deletion switch and the length limit, and only after that moves
 * anything. Each refusal returns before the disk is changed.
 */
#include "synctrash.h"

#include "filesystem.h"
#include "logging.h"
#include "trash.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YTRASH");
    return l;
}

} // namespace

bool isStrictlyBelow(const QString &root, const QString &path)
{
    if (root.isEmpty() || !FileSystem::IsSubPath(root, path))
        return false;
    const QString rest = path.mid(root.endsWith(QLatin1Char('/')) ? root.size() : root.size() + 1);
    const QStringList sections = rest.split(QLatin1Char('/'));
    for (const QString &section : sections) {
        // The root itself is refused here too: nothing remains after it, and splitting an empty
        // text gives one empty section.
        if (section.isEmpty() || section == QLatin1String(".") || section == QLatin1String(".."))
            return false;
    }
    return true;
}

Error trashLocalPath(const QString &root, const QString &path, QString *trashedAs)
{
    if (!isStrictlyBelow(root, path))
        return Error(Error::InvalidRequest, QStringLiteral("Not below the sync folder: %1").arg(Log::escaped(path)));
    Error statError;
    const yfs::FileStat st = FileSystem::Backend()->stat(path, &statError);
    if (statError.isError())
        return statError;
    // Comes before the deletion switch and the length limit, so an entry already gone is a success
    // even while deletion is off.
    if (!st.exists)
        return Error();
    // A link on the way would lead the move outside the sync folder.
    QString folder = root.endsWith(QLatin1Char('/')) ? root.left(root.size() - 1) : root;
    const QString rest = path.mid(folder.size() + 1);
    const QStringList sections = rest.split(QLatin1Char('/'));
    // Stops before the last section: for "/s/a/b.txt" under "/s" only "/s/a" is checked, so the
    // entry itself may be a link.
    for (int i = 0; i + 1 < sections.size(); ++i) {
        folder += QLatin1Char('/') + sections.at(i);
        const yfs::FileStat on = FileSystem::Backend()->stat(folder);
        if (!on.isDir || on.isLink)
            return Error(Error::PermissionDenied, QStringLiteral("Not a folder on the way: %1").arg(Log::escaped(folder)));
    }
    if (!FileSystem::IsDeletionEnabled())
        return Error(Error::InvalidState, QStringLiteral("Deletion is switched off"));
    const int limit = YWSettings::instance()->value(settingkeys::SyncTrashPathLimit).toInt();
    if (limit > 0 && path.size() > limit) {
        YLOG_WARN(logger(), "Path too long to delete (%1 > %2): %3", path.size(), limit, Log::escaped(path));
        return Error(Error::InvalidRequest, QStringLiteral("Path too long to delete"));
    }
    if (!platform::moveToTrash(path, trashedAs))
        return Error(Error::PermissionDenied, QStringLiteral("Could not move to the Trash: %1").arg(Log::escaped(path)));
    return Error();
}

QString copyToConflictName(const QString &path)
{
    QString conflict = next_conflict_path(path);
    for (int i = 0; FileSystem::Exists(conflict) && i < 1000; ++i)
        conflict = next_conflict_path(conflict);
    // The name may still be taken after the 1000 further tries. QFile::copy() does not overwrite,
    // so a file that appears after the check makes the copy fail and keeps its content.
    if (FileSystem::Exists(conflict) || !QFile::copy(path, conflict))
        return QString();
    return conflict;
}

} // namespace YSync
