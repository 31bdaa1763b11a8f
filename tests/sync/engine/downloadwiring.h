// The application's hand-over of sync downloads, as the sync engine's tests
// wire it by hand: the manager's requests go to the real download manager,
// its answers come back to the manager.
#pragma once

#include "downloadhandover.h"
#include "downloadmanager.h"
#include "syncfile.h"
#include "ysyncmanager.h"

#include <QDir>
#include <QObject>
#include <QTest>

#include <functional>
#include <memory>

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

// A sync manager wired as the application wires it, so that whatever comes
// down (a late notice of an earlier test's change too) is fetched and
// answered. The download manager is made and started on first use, with its
// records in a folder of its own, and kept for the managers after it.
inline std::unique_ptr<YSync::YSyncManager> makeWiredManager(std::unique_ptr<Downloadmanager> &downloads)
{
    if (!downloads) {
        static int made = 0;
        downloads = std::make_unique<Downloadmanager>(
            2, 0, QDir::temp().filePath(QStringLiteral("downloads-%1").arg(++made)));
        downloads->start();
    }
    auto manager = std::make_unique<YSync::YSyncManager>(QString(), QString(), QString());
    wireDownloads(manager.get(), downloads.get(), downloads.get());
    return manager;
}

// Stops the manager (waiting for its confirmation), then the download
// manager it hands out to, and lets go of both; false when the manager's
// stop did not come within ms.
inline bool stopWired(std::unique_ptr<YSync::YSyncManager> &manager, std::unique_ptr<Downloadmanager> &downloads,
                      int ms = 30000)
{
    if (manager && manager->context() && !manager->isStopped()) {
        bool done = false;
        manager->stop([&] { done = true; });
        if (!QTest::qWaitFor([&] { return done; }, ms))
            return false;
    }
    manager.reset();
    if (downloads)
        downloads->stop(1);
    downloads.reset();
    return true;
}

} // namespace syncfixture
