#pragma once

// The three views of the sync folder as the full reconciliation's comparison
// reads them, once the service's listing, the sync database and the disk
// have been loaded. Local paths are absolute and "/"-separated; remote paths
// are the service's paths ("/<user>/Yelvo/Sync/...").

#include "fingerprints.h"
#include "syncfile.h"
#include "ysyncfile.h"

#include <QList>
#include <QSet>
#include <QString>

namespace YSync {

struct ReconcileInputs
{
    // Folders on disk (local paths), the local root included.
    QSet<QString> localFolders;
    // Local paths of the folder cache.
    QSet<QString> databaseFolders;
    // Remote paths of the folder cache.
    QSet<QString> databaseRemoteFolders;
    // Folders of the listing (remote paths), the remote root included.
    QSet<QString> remoteFolders;

    // Database rows in state Updated, local side.
    FileFingerprintSet databaseFiles;
    // Every file found on disk.
    FileFingerprintSet filesystemFiles;
    // Database rows in state Updated, remote side.
    RemoteFingerprintSet remoteDatabase;
    // Every file of the listing, with its times and revision (the revision
    // a row being downloaded is compared with).
    RemoteFingerprintSet remoteListing;

    // Database rows in state Moving that carry a new path.
    QList<YSyncFile> movingRows;

    // Local paths the walk could not see (folders it could not list whole,
    // entries whose details it could not read). Neither there nor gone:
    // each, with everything below it, takes no part in the comparison, on
    // any side, and its rows stay as they are.
    QSet<QString> unseenLocal;
};

} // namespace YSync
