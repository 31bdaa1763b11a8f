#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Checks of the paths that reach the emulator from outside. They are pure
// functions over bytes and texts, so that they can be fuzzed alone.
namespace yemu {

// Whether a single name (user, device, folder, file) may be stored: not
// empty, not "." or "..", no "/" or "\", no control characters (U+0000 to
// U+001F, U+007F, U+2028), no unpaired surrogates.
bool isSafeName(const QString &name);

// Splits a percent-encoded request path (without its query) into decoded
// names. An empty path or "/" gives no names. Refuses what isSafeName
// refuses, and bytes that are not UTF-8.
bool splitEncodedPath(const QByteArray &encodedPath, QStringList *names, QString *why = nullptr);

// The same for a decoded path given in a query item, form or JSON body
// ("/user/device/a"); it must start with "/".
bool splitPlainPath(const QString &path, QStringList *names, QString *why = nullptr);

// "/" + names joined by "/"; "/" for no names.
QString joinPath(const QStringList &names);

// The content file of a checksum below a data folder: only 32 lower-case hex
// digits are accepted, anything else gives an empty text.
QString blobRelativePath(const QString &md5);

} // namespace yemu
