#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace yauth {

// The discovery document of an OpenID Connect provider
// (/.well-known/openid-configuration), read from and written to JSON.
class identityobj
{
public:
    identityobj() = default;
    explicit identityobj(const QJsonObject &object) { read_discovery(object); }

    // Takes every known key whose value has the expected JSON type; others keep their defaults.
    void read_discovery(const QJsonObject &object);
    // Strings and lists only when non-empty; the three flags always.
    QJsonObject write_discovery() const;

    // The grant type sent with an authorization code.
    static QString grant_type() { return QStringLiteral("authorization_code"); }
    // The response type of an authorization-code sign-in: "code" when the
    // provider offers it, else the first response mode it names (or nothing).
    QString response_type() const;
    // Every supported scope, blank-separated, empty entries left out.
    QString scope() const;

    QString issuer;
    QString authorization_endpoint;
    QString token_endpoint;
    QString token_introspection_endpoint;
    QString userinfo_endpoint;
    QString end_session_endpoint;
    QString jwks_uri;
    QString check_session_iframe;
    QString registration_endpoint;

    QStringList grant_types_supported;
    QStringList response_types_supported;
    QStringList subject_types_supported;
    QStringList id_token_signing_alg_values_supported;
    QStringList userinfo_signing_alg_values_supported;
    QStringList request_object_signing_alg_values_supported;
    QStringList response_modes_supported;
    QStringList token_endpoint_auth_methods_supported;
    QStringList token_endpoint_auth_signing_alg_values_supported;
    QStringList claims_supported;
    QStringList claim_types_supported;
    QStringList scopes_supported;
    QStringList code_challenge_methods_supported;

    bool claims_parameter_supported = false;
    bool request_parameter_supported = false;
    bool request_uri_parameter_supported = false;
};

// Parses bytes as a JSON document and builds an identity from its object;
// bytes that are no JSON object give an empty identity.
std::shared_ptr<identityobj> make_identity(const QByteArray &json);

} // namespace yauth
