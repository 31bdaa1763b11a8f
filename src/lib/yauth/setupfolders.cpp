/*
 * Supplies the folder defaults of set-up and checks the folders it is given. Exclusion patterns
 * come from the environment and a fixed list, symbolic names become existing local folders, and a
 * candidate folder is compared with the application-data folder after links are resolved.
 * Separators are unified to "/" first, because the splitting and the prefix test look for that
 * character alone. Nothing is cached, so results follow the environment and the file system at the
 * time of the call.
 */
#include "setupfolders.h"

#include "autosetupconfig.h"

#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QStandardPaths>

QMultiHash<int, QString> defaultExcludes()
{
    static const char *const variables[] = {"WINDIR", "ProgramFiles(x86)", "ProgramFiles", "ALLUSERSPROFILE",
                                            "APPDATA", "LOCALAPPDATA", "TEMP"};
    static const char *const fixed[] = {
        "*/iPhoto Library/Previews*",    "*/iPhoto Library/Thumbnails*",     "*.aplibrary/Previews*",
        "*.aplibrary/Thumbnails*",       "*.photoslibrary/Previews*",        "*.photoslibrary/Thumbnails*",
        "*.photolibrary/Previews*",      "*.photolibrary/Thumbnails*",       "*/iPhoto Library/iPod Photo Cache*",
        "*/iPhoto Library/Auto Import*", "*/iPhoto Library/Import*",         "*/iPhoto Library/Data*",
        "*/iPhoto Library/Contents*",    "*/Thumb32Segment.data",            "*/Thumb64Segment.data",
        "*/ThumbJPGSegment.data"};
    // QMultiHash keeps the values of one key newest first; the table is
    // built so that values() lists it in the order above.
    QStringList entries;
    for (const char *name : variables) {
        const QString value = QString::fromLatin1(qgetenv(name));
        // qgetenv() gives an empty array for an unset variable, so unset and empty are treated
        // alike and no empty pattern enters the table.
        if (!value.isEmpty())
            entries << QString(value).replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    for (const char *pattern : fixed)
        entries << QString::fromLatin1(pattern).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QMultiHash<int, QString> table;
    // Inserted back to front: for the entries A, B, C the inserts run C, B, A, and values(-1) then
    // yields A, B, C.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        table.insert(-1, *it);
    return table;
}

QString getComputerName()
{
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("localhost") : name;
}

QStringList default_backup_folder_paths(const QStringList &names)
{
    QStringList paths;
    for (const QString &name : names) {
        QStandardPaths::StandardLocation location;
        if (name == QLatin1String("documents"))
            location = QStandardPaths::DocumentsLocation;
        else if (name == QLatin1String("pictures"))
            location = QStandardPaths::PicturesLocation;
        else if (name == QLatin1String("desktop"))
            location = QStandardPaths::DesktopLocation;
        else
            continue;
        QString path = QStandardPaths::writableLocation(location);
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        // The XDG convention disables a user folder by pointing it at the home directory; without
        // the last test the whole home directory would be offered for backup.
        if (path.isEmpty() || !QFileInfo(path).isDir() || QDir::cleanPath(path) == QDir::cleanPath(QDir::homePath()))
            continue;
        // Two names can lead to the same folder, which is then listed once, at its first position.
        if (!paths.contains(path))
            paths << path;
    }
    return paths;
}

QStringList default_backup_folder_paths(const autosetupconfig &config)
{
    return default_backup_folder_paths(config.default_folders);
}

QString folder_display_name(const QString &path)
{
    // Empty parts are skipped, so a trailing slash makes no difference: "/data/Photos/" gives
    // "Photos".
    const QStringList parts = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'),
                                                                                               Qt::SkipEmptyParts);
    // An empty path, or one made of separators alone, has no part and is returned as it came.
    return parts.isEmpty() ? path : parts.last();
}

namespace {

// The path with every link resolved: the longest part that exists, resolved,
// followed by the part that does not exist yet.
QString resolved_path(const QString &clean)
{
    QString existing = clean;
    QString rest;
    // Climbs one part at a time. For "/data/link/new/sub", where only "/data/link" exists, rest
    // grows from "/sub" to "/new/sub" and existing ends as "/data/link", whose links can then be
    // resolved.
    while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        // With the slash at index 0 only the root is left above, and there is no link to resolve
        // in it.
        if (slash <= 0)
            return clean;
        rest = existing.mid(slash) + rest;
        existing = existing.left(slash);
    }
    // The canonical path is empty when the file system can't resolve it, for instance because the
    // folder went away after the loop; the unresolved path then serves.
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    return canonical.isEmpty() ? clean : QDir::cleanPath(canonical + rest);
}

} // namespace

Error check_setup_folder(const QString &path, const QString &appDataFolder, bool mustExist)
{
    const QString normal = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (normal.isEmpty() || !QDir::isAbsolutePath(normal))
        return Error(Error::InvalidRequest, QStringLiteral("Not an absolute folder: %1").arg(path));
    const QString clean = QDir::cleanPath(normal);
    if (!appDataFolder.isEmpty()) {
        // Compared as resolved paths: a link to the folder is the folder.
        const QString appdata = resolved_path(QDir::cleanPath(appDataFolder));
        const QString real = resolved_path(clean);
        // The added slash keeps siblings apart: with application data in "/data/app", the folder
        // "/data/app/x" is refused while "/data/app2" passes.
        if (real == appdata || real.startsWith(appdata + QLatin1Char('/')))
            return Error(Error::InvalidRequest, QStringLiteral("The application-data folder cannot be used: %1").arg(path));
    }
    // Tested last, so a folder inside the application data gets that reason even if it doesn't
    // exist. Without mustExist a missing folder is accepted and may be created later.
    if (mustExist && !QFileInfo(clean).isDir())
        return Error(Error::InvalidRequest, QStringLiteral("No such folder: %1").arg(path));
    return Error();
}
