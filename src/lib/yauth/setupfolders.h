#pragma once

#include "error.h"

#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QString>
#include <QStringList>

class autosetupconfig;

// A folder that set-up hands to the backup set-up.
struct backup_folder
{
    int id = 0;
    QString name;
    QString path; // with "/" separators
    Error error;
};
Q_DECLARE_METATYPE(backup_folder)

// The exclusion patterns that set-up stores with the default backup folders,
// all under the key -1: the system folders named by the environment (an
// unset variable adds nothing; on Linux all seven are unset as a rule) and
// the preview, thumbnail and import caches of photo libraries. Every "\"
// becomes "/". Built afresh on every call.
QMultiHash<int, QString> defaultExcludes();

// The name a new device gets when none is given: the machine's host name.
QString getComputerName();

// The local folders of the symbolic names "documents", "pictures" and
// "desktop" (the user's XDG folders); other names give nothing. Separators
// become "/"; empty results and folders that do not exist are dropped.
QStringList default_backup_folder_paths(const QStringList &names);
QStringList default_backup_folder_paths(const autosetupconfig &config);

// The last "/"-separated part of a path, the name of its backup folder.
QString folder_display_name(const QString &path);

// Checks a folder that is to become a backup folder (mustExist) or the sync
// folder: absolute, not the application-data folder nor inside it, and, when
// mustExist, an existing folder. Success, or Error::InvalidRequest with the reason.
Error check_setup_folder(const QString &path, const QString &appDataFolder, bool mustExist);
