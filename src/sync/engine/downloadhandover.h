#pragma once

// The hand-over of sync downloads between the sync engine and the
// application's download manager: the engine's file record and the download
// manager's, converted one into the other. The download manager writes
// below the sync folder's real place: a sync folder that is a link the user
// made is handed over resolved (and its paths taken back to the engine's
// spelling on return), so that the download manager follows no link at all,
// not even one that took the folder's place after the hand-over.

#include "downloadtypes.h"
#include "filesystem.h"
#include "syncfile.h"

#include <QFileInfo>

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
    const QString configured = FileSystem::SyncRoot();
    if (configured.isEmpty())
        return d;
    const QFileInfo root(configured);
    const QString real = root.isSymLink() ? root.canonicalFilePath() : configured;
    if (real.isEmpty())
        return d;
    if (real != configured && f.localPath.startsWith(configured + QLatin1Char('/')))
        d.localPath = real + f.localPath.mid(configured.size());
    d.root = real;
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
    const QString configured = FileSystem::SyncRoot();
    if (!d.root.isEmpty() && !configured.isEmpty() && d.root != configured
        && d.localPath.startsWith(d.root + QLatin1Char('/')))
        f.localPath = configured + d.localPath.mid(d.root.size());
    return f;
}

} // namespace YSync
