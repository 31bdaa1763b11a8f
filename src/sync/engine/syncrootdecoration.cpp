#include "syncrootdecoration.h"

#include "bookmarks.h"
#include "foldericon.h"
#include "logging.h"
#include "yfilecopy.h"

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
    bool ok = true;
    if (!platform::Bookmarks::add(root, syncRootDisplayName())) {
        YLOG_WARN(logger(), "Could not create link in favourites folder");
        ok = false;
    }
    const QString icon = productIconPath();
    if (platform::setFolderIcon(root, icon)) {
        YLOG_WARN(logger(), "Set custom icon! %1", icon);
    } else {
        YLOG_WARN(logger(), "Failed to set custom icon");
        ok = false;
    }
    return ok;
}

bool undecorateSyncRoot(const QString &root)
{
    bool ok = platform::Bookmarks::remove(root);
    if (!ok)
        YLOG_WARN(logger(), "Could not remove link from favourites folder");
    QString icon;
    if (platform::hasFolderIcon(root, &icon) && icon == productIconPath() && !platform::clearFolderIcon(root)) {
        YLOG_WARN(logger(), "Failed to remove custom icon");
        ok = false;
    }
    return ok;
}

} // namespace YSync
