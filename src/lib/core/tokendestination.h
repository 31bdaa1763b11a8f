#pragma once

#include "error.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

// Where a bearer token (or any other sign-in secret) may be sent. Every sender
// of a token asks tokenDestinationError() before it attaches the token and
// sends nothing when the answer is an error.
//
// A destination is allowed when its scheme, host and port match one of the
// known origins: the service hosts of the client's endpoint table and its API
// host (ClientRequestContext), the origins
// that the libraries register (the file service's host table, the sign-in
// hosts) and the endpoints of discovery documents that passed the issuer
// check. It must also be "https", or "http" on a loopback host.
namespace ytoken {

// Error::InvalidRequest with a clear text when a token must not go to url;
// code 0 otherwise.
Error tokenDestinationError(const QUrl &url);
inline bool isAllowedTokenDestination(const QUrl &url) { return !tokenDestinationError(url).isError(); }

// A named source of allowed origins, asked at every check; registering a
// source again replaces it, an empty function removes it.
using OriginProvider = std::function<QList<QUrl>()>;
void setOriginProvider(const QString &source, OriginProvider provider);

// The endpoints of a discovery document that passed the issuer check.
void allowDiscoveredEndpoints(const QList<QUrl> &endpoints);
void clearDiscoveredEndpoints();

// Whether url names a loopback host (127.0.0.0/8, ::1 or "localhost").
bool isLoopbackUrl(const QUrl &url);

} // namespace ytoken
