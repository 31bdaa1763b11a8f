// The application's hand-over of sync downloads, as the sync engine's tests
// wire it by hand: the manager's requests go to the real download manager,
// its answers come back to the manager.
#pragma once

#include "downloadhandover.h"
#include "downloadmanager.h"
#include "syncfile.h"
#include "ysyncmanager.h"

#include <QObject>

#include <functional>

namespace syncfixture {

using YSync::fromDownloadFile;
using YSync::toDownloadFile;

// Connects the manager to the download manager. handOut, when given, sees
// every hand-out first and answers it itself when it returns true.
inline void wireDownloads(YSync::YSyncManager *manager, Downloadmanager *downloads, QObject *context,
                          std::function<bool(const SyncManagerMessage::SyncFile &)> handOut = nullptr)
{
    QObject::connect(manager, &YSync::YSyncManager::download_please, context,
                     [downloads, handOut](SyncManagerMessage::SyncFile f) {
                         if (!handOut || !handOut(f))
                             downloads->download_please(toDownloadFile(f));
                     });
    QObject::connect(downloads, &Downloadmanager::download_completed, manager,
                     [manager](SyncDownloadFile d, Error e) { emit manager->download_completed(fromDownloadFile(d), e); });
}

} // namespace syncfixture
