#pragma once

// The retry bookkeeping of blocked operations that the engine reports to:
// the block index does not schedule retries yet, so these only record
// nothing. Each call names what the engine tells the retry schedule.

#include <QString>

namespace YSync {
namespace blockretry {

// A retried operation on the path ended, successfully or not.
void finishAttempt(const QString &path, bool succeeded);
// The transfer blocks offered for a retry may be offered again.
void resetTransferBlocks();
// Every held block may be retried again (a new subscription).
void resumeAll();
// The upload and capacity blocks are offered again now.
void retryUploadBlocks();

} // namespace blockretry
} // namespace YSync
