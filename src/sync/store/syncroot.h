#pragma once

// Whether the sync folder on disk is the one the sync database describes.
// A sync folder whose volume is not mounted, that was moved away, deleted,
// replaced by an empty folder or by a link, or that cannot be read looks
// empty to a walk of the disk, and a comparison would take every row as
// deleted here. The client therefore keeps, outside the folder (beside the
// sync database), the identity of the folder it synced last: the volume's
// device id and the folder's own inode. The sync-state file in the folder is
// its marker. Before the engine starts and before every full reconciliation
// the folder is checked against both; a folder that does not pass is neither
// synced nor compared until it does.

#include "syncdata.h"

#include <QString>

#include <functional>

namespace YSync {

// The identity of a sync folder, as recorded beside the sync database.
struct SyncRootRecord
{
    quint64 device = 0;
    quint64 inode = 0;
    // The configured path was a link the user made (to the folder recorded).
    bool linked = false;
    bool valid = false;

    // "<database path>.root".
    static QString pathFor(const QString &databasePath);
    // The record kept for the database; an invalid one when none is (or it
    // cannot be read).
    static SyncRootRecord load(const QString &databasePath);
    bool save(const QString &databasePath) const;
    // Forgets the record (a new set-up, a move of the folder).
    static bool remove(const QString &databasePath);
};

enum class SyncRootState {
    Ready,
    Missing,       // nothing at the configured path
    Unreadable,    // it cannot be looked at or listed
    NotAFolder,    // something else than a folder is there
    BecameLink,    // a link now stands where the folder was
    OtherVolume,   // a folder of another volume (an unmounted drive's mount point)
    Replaced,      // another folder of the same volume
    NoMarker,      // the sync-state file is gone while the sync holds rows
    ForeignMarker, // the sync-state file describes another sync
};

const char *syncRootStateName(SyncRootState state);

struct SyncRootCheck
{
    SyncRootState state = SyncRootState::Ready;
    // For the log and the user; empty when ready.
    QString message;
    // What the folder is now (valid when it could be looked at).
    SyncRootRecord seen;
    // The marker is missing (in a ready folder: a new sync writes it).
    bool markerMissing = false;
    bool ready() const { return state == SyncRootState::Ready; }
};

// Checks the sync folder of the settings (the client's own) against the
// record and its marker. holdsRows answers whether the sync database holds
// rows below the root; it is asked only when the marker is missing and no
// record exists.
SyncRootCheck checkSyncRoot(const syncdata &settings, const SyncRootRecord &record,
                            const std::function<bool()> &holdsRows);

// Reads the sync-state file with the one reader (syncdata::load) and
// compares it with the settings: the folder it lies in must be the
// configured root, the database path the client's own and the account and
// service folder the same. Empty when it matches; the reason otherwise.
QString markerMismatch(const syncdata &settings, const QString &markerPath);

} // namespace YSync
