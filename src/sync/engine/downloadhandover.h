#pragma once

#include "filesystem.h"

// The hand-over of sync downloads between the sync engine and the
// application's download manager: the engine's file record and the download
// manager's, converted one into the other.

#include "downloadtypes.h"
#include "syncfile.h"

namespace YSync {

inline SyncDownloadFile toDownloadFile(const SyncManagerMessage::SyncFile &f)
{
    SyncDownloadFile d;
    d.size = f.size;
    d.revision = f.revision;
    d.id = int(f.id);
    d.checksum = f.checksum;
    d.modified = uint(f.modified);
    d.created = uint(f.created);
    d.localPath = f.localPath;
    d.remotePath = f.remotePath;
    d.root = FileSystem::SyncRoot();
    return d;
}

inline SyncManagerMessage::SyncFile fromDownloadFile(const SyncDownloadFile &d)
{
    SyncManagerMessage::SyncFile f;
    f.size = d.size;
    f.revision = d.revision;
    f.id = d.id;
    f.checksum = d.checksum;
    f.modified = d.modified;
    f.created = d.created;
    f.localPath = d.localPath;
    f.remotePath = d.remotePath;
    return f;
}

} // namespace YSync
