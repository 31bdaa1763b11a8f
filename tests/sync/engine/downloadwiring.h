// The application's hand-over of sync downloads, as the sync engine's tests
// wire it by hand: the manager's requests go to the real download manager,
// its answers come back to the manager.
#pragma once

#include "downloadmanager.h"
#include "syncfile.h"
#include "ysyncmanager.h"

#include <QObject>

#include <functional>

namespace syncfixture {

inline SyncManagerMessage::SyncFile fromDownload(const SyncDownloadFile &d)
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

inline SyncDownloadFile toDownload(const SyncManagerMessage::SyncFile &f)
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
    return d;
}

// Connects the manager to the download manager. handOut, when given, sees
// every hand-out first and answers it itself when it returns true.
inline void wireDownloads(YSync::YSyncManager *manager, Downloadmanager *downloads, QObject *context,
                          std::function<bool(const SyncManagerMessage::SyncFile &)> handOut = nullptr)
{
    QObject::connect(manager, &YSync::YSyncManager::download_please, context,
                     [downloads, handOut](SyncManagerMessage::SyncFile f) {
                         if (!handOut || !handOut(f))
                             downloads->download_please(toDownload(f));
                     });
    QObject::connect(downloads, &Downloadmanager::download_completed, manager,
                     [manager](SyncDownloadFile d, Error e) { emit manager->download_completed(fromDownload(d), e); });
}

} // namespace syncfixture
