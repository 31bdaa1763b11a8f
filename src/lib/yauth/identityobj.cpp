/*
 * Converts a provider's discovery document between JSON and identityobj, and derives sign-in
 * parameters from it. Three tables pair each JSON key with a member, one table per value type, and
 * both read_discovery() and write_discovery() loop over them, so the two directions use the same
 * keys. make_identity() chains the parsing of raw bytes to the reading constructor. Input that is
 * too large or is no JSON object ends up as an identity with default values, not as an error.
 */
#include "identityobj.h"

#include "jsonfields.h"

#include <QJsonDocument>

namespace yauth {

namespace {

// The pointer to member lets one loop reach a different field of whichever object it is applied
// to, as this->*f.member.
struct StringField { const char *key; QString identityobj::*member; };
struct ListField { const char *key; QStringList identityobj::*member; };
struct FlagField { const char *key; bool identityobj::*member; };

// A new string field needs a member in the class and a row here; reading and writing then both
// cover it.
const StringField stringFields[] = {
    {"issuer", &identityobj::issuer},
    {"authorization_endpoint", &identityobj::authorization_endpoint},
    {"token_endpoint", &identityobj::token_endpoint},
    {"token_introspection_endpoint", &identityobj::token_introspection_endpoint},
    {"userinfo_endpoint", &identityobj::userinfo_endpoint},
    {"end_session_endpoint", &identityobj::end_session_endpoint},
    {"jwks_uri", &identityobj::jwks_uri},
    {"check_session_iframe", &identityobj::check_session_iframe},
    {"registration_endpoint", &identityobj::registration_endpoint},
};

const ListField listFields[] = {
    {"grant_types_supported", &identityobj::grant_types_supported},
    {"response_types_supported", &identityobj::response_types_supported},
    {"subject_types_supported", &identityobj::subject_types_supported},
    {"id_token_signing_alg_values_supported", &identityobj::id_token_signing_alg_values_supported},
    {"userinfo_signing_alg_values_supported", &identityobj::userinfo_signing_alg_values_supported},
    {"request_object_signing_alg_values_supported", &identityobj::request_object_signing_alg_values_supported},
    {"response_modes_supported", &identityobj::response_modes_supported},
    {"token_endpoint_auth_methods_supported", &identityobj::token_endpoint_auth_methods_supported},
    {"token_endpoint_auth_signing_alg_values_supported", &identityobj::token_endpoint_auth_signing_alg_values_supported},
    {"claims_supported", &identityobj::claims_supported},
    {"claim_types_supported", &identityobj::claim_types_supported},
    {"scopes_supported", &identityobj::scopes_supported},
    {"code_challenge_methods_supported", &identityobj::code_challenge_methods_supported},
};

const FlagField flagFields[] = {
    {"claims_parameter_supported", &identityobj::claims_parameter_supported},
    {"request_parameter_supported", &identityobj::request_parameter_supported},
    {"request_uri_parameter_supported", &identityobj::request_uri_parameter_supported},
};

} // namespace

void identityobj::read_discovery(const QJsonObject &object)
{
    for (const auto &f : stringFields)
        json::read_string(object, f.key, this->*f.member);
    for (const auto &f : listFields)
        json::read_list(object, f.key, this->*f.member);
    for (const auto &f : flagFields)
        json::read_bool(object, f.key, this->*f.member);
}

QJsonObject identityobj::write_discovery() const
{
    QJsonObject object;
    for (const auto &f : stringFields)
        json::write_string(object, f.key, this->*f.member);
    for (const auto &f : listFields)
        json::write_list(object, f.key, this->*f.member);
    // Written without a condition, so a flag the provider never sent appears as false after a
    // round trip.
    for (const auto &f : flagFields)
        object.insert(QLatin1String(f.key), this->*f.member);
    return object;
}

std::shared_ptr<identityobj> make_identity(const QByteArray &json)
{
    return std::make_shared<identityobj>(json::parse_object(json));
}

// Malformed text, a top-level array and oversized input all give the same empty object as "{}", so
// callers cannot tell these cases apart. Input of exactly max_json_bytes is still parsed.
QJsonObject json::parse_object(const QByteArray &bytes)
{
    // Checked before parsing: the parser keeps memory for every duplicate
    // key until the document is gone, so only the size bounds it.
    if (bytes.size() > max_json_bytes)
        return QJsonObject();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    return document.isObject() ? document.object() : QJsonObject();
}

} // namespace yauth

QString yauth::identityobj::response_type() const
{
    if (response_types_supported.contains(QStringLiteral("code")))
        return QStringLiteral("code");
    // value(0) yields an empty string for an empty list, where first() would need at least one
    // entry.
    return response_modes_supported.value(0);
}

QString yauth::identityobj::scope() const
{
    // Works on a copy because removeAll() changes the list. Without the removal, "openid", "",
    // "profile" would join with two blanks in the middle instead of giving "openid profile".
    QStringList scopes = scopes_supported;
    scopes.removeAll(QString());
    return scopes.join(QLatin1Char(' '));
}
