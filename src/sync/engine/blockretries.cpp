/*
 * Links the block index to the sync manager. Batches of blocked transfers that the index offers
 * are packed into one upload or download event each and given to the manager by method name, while
 * a dropped download block makes the manager leave work for its next round. The remaining
 * functions pass results and resets straight back to the index.
 */
#include "blockretries.h"

#include "blockindex.h"
#include "ydownloadevent.h"
#include "ysyncmanager.h"
#include "yuploadevent.h"

#include <QPointer>

namespace YSync {
namespace blockretry {

// The manager is the context object of the connections, so Qt drops them when it is destroyed; the
// QPointer guards the lambdas as well.
void connectRetries(YSyncManager *manager)
{
    BlockIndex *index = BlockIndex::instance();
    const QPointer<YSyncManager> target(manager);
    // Direct: the index, the manager and the events live on the engine's
    // thread, and the in-flight counts are set before the event runs.
    QObject::connect(index, &BlockIndex::TryBlockedUpload, manager, [target](const QStringList &paths) {
        if (!target)
            return;
        auto *event = new YUploadEvent(true);
        event->addPaths(paths);
        // The slot is looked up by its name and the argument type's spelling at run time, so
        // renaming either still compiles but the call then fails.
        QMetaObject::invokeMethod(target, "TryBlockedUpload", Qt::DirectConnection,
                                  Q_ARG(YSync::YUploadEvent *, event));
    }, Qt::DirectConnection);
    QObject::connect(index, &BlockIndex::TryBlockedDownload, manager,
                     [target](const QList<SyncManagerMessage::SyncFile> &files) {
                         if (!target)
                             return;
                         auto *event = new YDownloadEvent(true);
                         // The whole batch goes into a single event, not one event per file.
                         for (const SyncManagerMessage::SyncFile &file : files)
                             event->insertFile(file);
                         QMetaObject::invokeMethod(target, "TryBlockedDownload", Qt::DirectConnection,
                                                   Q_ARG(YSync::YDownloadEvent *, event));
                     },
                     Qt::DirectConnection);
    // Queued: the index drops the block from inside the service's answer.
    QObject::connect(index, &BlockIndex::DownloadGone, manager, [target] {
        if (target)
            target->leaveForNextRound();
    }, Qt::QueuedConnection);
}

void finishAttempt(const QString &path, bool succeeded)
{
    BlockIndex::finishAttempt(path, succeeded);
}

bool releaseBlock(const QString &remotePath, bool succeeded)
{
    return BlockIndex::releaseBlock(remotePath, succeeded);
}

void resetTransferBlocks()
{
    BlockIndex::resetTransferBlocks();
}

void resumeAll()
{
    BlockIndex::resumeAll();
}

void retryUploadBlocks()
{
    BlockIndex::retryUploadBlocks();
}

} // namespace blockretry
} // namespace YSync
