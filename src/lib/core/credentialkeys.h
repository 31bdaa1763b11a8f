#pragma once

#include "crypton.h"

// The client's RSA key pair as this deployment configures it: the built-in
// pair overlaid with the settings "security/publicKeyFile",
// "security/privateKeyFile" and "security/privateKeyPassphrase" (the pass
// phrase as Base64 text) found in the settings store's file.
yauth::KeySource configuredKeySource();
