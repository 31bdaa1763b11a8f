#pragma once

// The engine's side of the retry schedule of blocked operations: the block
// index hands out batches of blocked transfers, which become retry upload
// and retry download events queued through the sync manager, and the events
// report each retried file back. The schedule itself lives in the block
// index (blockindex.h).

#include <QString>

namespace YSync {

class YSyncManager;

namespace blockretry {

// Turns the index's retry batches into retry events for the manager: called
// when a sync starts, after the index was bound to it.
void connectRetries(YSyncManager *manager);

// A retried upload of the file at the path ended, successfully or not.
void finishAttempt(const QString &path, bool succeeded);
// A retried (or any) download of the remote path ended; false when no
// download block is held there.
bool releaseBlock(const QString &remotePath, bool succeeded);
// The transfer blocks offered for a retry may be offered again.
void resetTransferBlocks();
// Every held block may be retried again (a new subscription).
void resumeAll();
// The upload and capacity blocks are offered again now (the user asked).
void retryUploadBlocks();

} // namespace blockretry
} // namespace YSync
