#pragma once

#include <QString>

// The file-type icons of the browser, by mime type.
namespace ywMimeTypes {

// The resource path of the icon of a mime type, for the sizes 32 and 128;
// any other size or an unknown type gives ":/restore-ui/mime/<size>/empty.png".
QString iconForMime(const QString &mime, int size);

} // namespace ywMimeTypes

// Makes the browser's icons reachable through ":/restore-ui/..." (they live
// in a static library); safe to call more than once.
void initBrowserResources();
