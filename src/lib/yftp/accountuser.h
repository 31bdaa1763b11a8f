#pragma once

#include "error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

// The signed-in account whose name starts every file-service path, and the
// building of such paths one encoded segment at a time.
//
// The request layer sits below the sign-in library: the application installs
// a source of the signed-in user name at start-up (next to the token source);
// tests install their own.
namespace Yftp {

void setUserNameSource(std::function<QString()> source);
// The signed-in user name; empty when no source is installed or nobody is signed in.
QString signedInUserName();

// A service path ("/a/b/c") with every name encoded as one path segment
// (encodePathSegment), so that no name can add, drop or climb segments.
// Empty segments (a doubled or trailing "/") are left out. A "." or ".."
// segment, or a path without any segment, gives an empty result and
// Error::InvalidRequest in *error.
QByteArray encodeServicePath(const QString &path, Error *error);

// "/" + the signed-in user + remotePath, encoded segment by segment; empty
// with *error set when there is no signed-in user or a segment is refused.
QByteArray encodeUserPath(const QString &remotePath, Error *error);

} // namespace Yftp
