#pragma once

#include <QString>

// The TLS set-up of the process, run once at start-up before any network
// component exists. The root bundle (the file named by the setting
// "security/rootBundleFile", else the bundle built into the client) becomes
// both Qt's default CA list and the pinned store of the certificate-chain
// check (sslverify). When the bundle cannot be read or holds no certificate,
// the system's CA list goes into both instead, so that the chain check never
// runs against an empty store. Returns whether the bundle was used.
namespace Yftp {

bool setup_tls();

// The bundle setup_tls() reads: the configured file, else ":root_bundle".
QString root_bundle_source();

} // namespace Yftp
