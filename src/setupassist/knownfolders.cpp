/*
 * Maps translated display names to paths by looking up three fixed XDG keys.
 */
#include "knownfolders.h"

#include "setupfolders.h"

#include <QObject>
#include <QStringList>

QHash<QString, QString> known_folders()
{
    static const struct
    {
        const char *xdg;
        const char *name;
    } table[] = {
        {"documents", QT_TRANSLATE_NOOP("QObject", "My Documents")},
        {"pictures", QT_TRANSLATE_NOOP("QObject", "My Pictures")},
        {"desktop", QT_TRANSLATE_NOOP("QObject", "Desktop")},
    };
    QHash<QString, QString> folders;
    // Each key is looked up singly, so the first result belongs to this row; an empty list gives
    // an empty path.
    for (const auto &row : table)
        folders.insert(QObject::tr(row.name), default_backup_folder_paths({QString::fromLatin1(row.xdg)}).value(0));
    return folders;
}
