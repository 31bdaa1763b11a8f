#pragma once

#include <QString>

namespace YSync {

// Makes the sync root a place of its own in the file manager: an entry in
// the side pane of places named after the sync folder, and the product icon
// on the root (its "desktop.ini" record), installed first where the record
// points (productIconPath). True when both took; a failure is only logged,
// sync runs without.
bool decorateSyncRoot(const QString &root);
// Writes the product icon from the program to productIconPath() when it is
// missing there or differs (an older client's).
bool installProductIcon(QString *why = nullptr);
// Takes both away again (the icon record only when it is ours). True when
// neither is left.
bool undecorateSyncRoot(const QString &root);

// The side pane entry's name.
QString syncRootDisplayName();

} // namespace YSync
