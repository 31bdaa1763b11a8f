#pragma once

#include <QString>

namespace YSync {

// Makes the sync root a place of its own in the file manager: an entry in
// the side pane of places named after the sync folder, and the product icon
// on the root (its "desktop.ini" record). True when both took; a failure is
// only logged, sync runs without.
bool decorateSyncRoot(const QString &root);
// Takes both away again (the icon record only when it is ours). True when
// neither is left.
bool undecorateSyncRoot(const QString &root);

// The side pane entry's name.
QString syncRootDisplayName();

} // namespace YSync
