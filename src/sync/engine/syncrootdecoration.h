#pragma once

#include <QString>

namespace YSync {

// Marks the sync root in the file manager. Nothing to do on this desktop yet.
void decorateSyncRoot(const QString &root);

} // namespace YSync
