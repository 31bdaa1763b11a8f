#pragma once

// Which web addresses the client opens, and which of them carry the user's
// login token. The token goes only to the service's own web host over https
// (plain http only to a loopback host); other https and mailto addresses open
// without it; any other scheme is refused.

#include "yelvolinks.h"

#include <QString>
#include <QUrl>

namespace traylinks {

enum class Treatment {
    Refused,   // not opened (a log line says why)
    Plain,     // opened as it is, without a token
    WithToken, // opened with "username" and "token" added to its query
};

// The service's web host as an address ("https://host[:port]"): link kind 9
// when the links name one, else the brand's web host.
QUrl serviceWebHost(const YelvoLinks &links);

// Whether `url` is on the service's web host (scheme, host and port alike;
// the brand's web host counts as well) and safe to hand a token.
bool isServiceAddress(const QUrl &url, const YelvoLinks &links);

// How `url` is opened.
Treatment treatment(const QUrl &url, const YelvoLinks &links);

// The public address of a shared file: the service's web host followed by
// the share path the service gave ("publicSharePath"); an address the
// service gave in full is kept when it is http(s).
QString publicShareAddress(const QString &sharePath, const YelvoLinks &links);

} // namespace traylinks
