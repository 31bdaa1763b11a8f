#pragma once

#include <QString>

namespace platform {

// Resolves a host name to IPv4 addresses (getaddrinfo) and returns the last
// one listed as dotted text; empty when the name does not resolve.
QString lastIPv4AddressOf(const QString &host);

} // namespace platform
