/*
 * Adds the sync root to the file manager's places and gives it the product icon, and takes both
 * away again. The icon is copied out of the program's resources to a fixed path before the
 * folder's record is made to name that path, and the same path later tells the record apart from
 * one set by somebody else.
 */
#include "syncrootdecoration.h"

#include "bookmarks.h"
#include "foldericon.h"
#include "logging.h"
#include "yfilecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// Q_INIT_RESOURCE declares a function of the global namespace, so this helper has to stand outside
// YSync.
static void initFolderIconResource()
{
    Q_INIT_RESOURCE(foldericon);
}

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FileCopy");
    return l;
}

} // namespace

QString syncRootDisplayName()
{
    return QStringLiteral("Yelvocloud");
}

bool decorateSyncRoot(const QString &root)
{
    // The bookmark and the icon are tried independently: a failure of one is remembered in the
    // result but does not keep the other from being done.
    bool ok = true;
    if (!platform::Bookmarks::add(root, syncRootDisplayName())) {
        YLOG_WARN(logger(), "Could not create link in favourites folder");
        ok = false;
    }
    const QString icon = productIconPath();
    QString why;
    if (!installProductIcon(&why)) {
        // A record naming a file that is not there shows no icon at all.
        YLOG_WARN(logger(), "The sync folder keeps its plain icon: %1", why);
        ok = false;
    } else if (platform::setFolderIcon(root, icon)) {
        YLOG_INFO(logger(), "Sync folder icon %1", icon);
    } else {
        YLOG_WARN(logger(), "Could not write the sync folder's icon record in %1", root);
        ok = false;
    }
    return ok;
}

bool installProductIcon(QString *why)
{
    initFolderIconResource();
    QFile source(QStringLiteral(":/icons/yelvocloud-folder.svg"));
    if (!source.open(QIODevice::ReadOnly)) {
        if (why)
            *why = QStringLiteral("the program carries no folder icon");
        return false;
    }
    const QByteArray bytes = source.readAll();
    const QString path = productIconPath();
    QFile installed(path);
    // An identical copy is left unwritten; a missing or unreadable one falls through to the write.
    if (installed.open(QIODevice::ReadOnly) && installed.readAll() == bytes)
        return true;
    installed.close();
    // QSaveFile replaces the target only at commit, so a failed or short write leaves the earlier
    // icon whole. The folder is made first, since open does not create it.
    QSaveFile out(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()
        || !out.commit()) {
        if (why)
            *why = QStringLiteral("could not write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

bool undecorateSyncRoot(const QString &root)
{
    bool ok = platform::Bookmarks::remove(root);
    if (!ok)
        YLOG_WARN(logger(), "Could not remove link from favourites folder");
    QString icon;
    // The record is cleared only when it names our icon path. A folder with another icon, or none,
    // keeps what it has and does not count as a failure.
    if (platform::hasFolderIcon(root, &icon) && icon == productIconPath() && !platform::clearFolderIcon(root)) {
        YLOG_WARN(logger(), "Failed to remove custom icon");
        ok = false;
    }
    return ok;
}

} // namespace YSync
