#pragma once

#include "error.h"
#include "setupfolders.h"
#include "syncdata.h"

#include <QByteArray>
#include <QList>
#include <QMultiHash>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

// What set-up needs of the subsystems above the sign-in library. The
// application replaces the entries with the real subsystems at start; until
// it does, stand-ins serve: backup folders become mount points on the
// service, the sync set-up creates the local folder, and no file-manager
// entry is registered ("not available").
namespace setupservices {

using backup_done = std::function<void(Error)>;
// Sets up the backup of folders for a device: stores the exclusions, enters
// the folders and creates them on the service; done runs once on the calling thread.
using backup_func = std::function<void(const QString &deviceName, const QString &databaseFolder,
                                       const QList<backup_folder> &folders, const QMultiHash<int, QString> &excludes,
                                       backup_done done)>;
// First-time set-up of a sync root; success or the failure.
using sync_func = std::function<Error(std::shared_ptr<YSync::syncdata> data)>;
// Registers the sync folder in the file manager; false when that failed.
using shell_func = std::function<bool(QUuid id, QString iconLocation, QString folder, QString displayName)>;

struct Services
{
    backup_func backup;
    sync_func sync;
    shell_func shellFolder;
};

// The services in use (GUI thread only).
Services &current();
// The stand-ins described above.
Services standIns();

// The sync-state file of a sync folder: "<folder>/.yelvocloudsyncstate";
// empty (no file) when the folder is empty or not an absolute path.
QString syncStateFilePath(const QString &folder);

} // namespace setupservices
