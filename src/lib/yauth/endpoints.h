#pragma once

#include "ywsettings.h"

#include <QString>
#include <QStringList>

// Addresses and client credentials of the services the sign-in library talks
// to. Each is a setting (under "yauth/") whose default is the production value;
// set_value() replaces one for the running process (tests point them at
// loopback servers this way).
namespace yauth::endpoints {

// Base address of the service's REST API: the links-by-brand lookup, the legacy
// token endpoint "/auth/v1/token" and the session naming "/usersessions/v1/sessions".
// The setting "yauth/apihost" when set, else the "api" host of the client's endpoint table.
QString api_host();
// The own identity host, on which the realms of the own brand and its resellers live.
QString own_identity_host();
// The identity host of a partner brand, by brand code.
QString brand_identity_host(const QString &brand);
// The API key of the links-by-brand lookup.
QString links_api_key();
// The OAuth client secret of the own brand.
QString own_client_secret();

// Setting names, the same as those of settingkeys::YauthApiHost and its
// neighbours. Literals rather than copies of those globals: a copy would be
// made during static initialisation, before the other translation unit has
// necessarily set them.
inline constexpr const char ApiHostKey[] = "yauth/apihost";
inline constexpr const char IdentityHostKey[] = "yauth/identityhost";
inline constexpr const char LinksApiKeyKey[] = "yauth/linksapikey";
inline constexpr const char ClientSecretKey[] = "yauth/clientsecret";

// Replaces a value for this process; an empty value restores the setting.
void set_value(const QString &key, const QString &value);

} // namespace yauth::endpoints

namespace yauth::endpoints {
// Registers the sign-in hosts (API host, own and partner identity hosts) as
// destinations that may receive sign-in secrets. Safe to call repeatedly.
void register_token_destinations();
// The partner brands that have an identity host of their own.
QStringList partner_brands();
} // namespace yauth::endpoints
