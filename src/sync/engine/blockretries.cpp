#include "blockretries.h"

namespace YSync {
namespace blockretry {

void finishAttempt(const QString &, bool) {}
void resetTransferBlocks() {}
void resumeAll() {}
void retryUploadBlocks() {}

} // namespace blockretry
} // namespace YSync
