/*
 * Converts a client registration between JSON and its fields. Reading goes from the bytes through
 * the parsed object to the constructor; writing goes from the object to indented bytes to a
 * string, each form built on the one before. Both directions name the same thirteen keys, so a
 * field added to one side has to be added to the other or it is lost on a round trip.
 */
#include "registration.h"

#include "jsonfields.h"

#include <QJsonDocument>

namespace yauth {

registration::registration(const QJsonObject &o)
{
    json::read_string(o, "client_id", client_id);
    json::read_string(o, "client_secret", client_secret);
    json::read_int(o, "client_secret_expires_at", client_secret_expires_at);
    json::read_string(o, "client_name", client_name);
    json::read_string(o, "registration_client_uri", registration_client_uri);
    json::read_string(o, "registration_access_token", registration_access_token);
    json::read_list(o, "grant_types", grant_types);
    json::read_list(o, "response_types", response_types);
    json::read_list(o, "redirect_uris", redirect_uris);
    json::read_string(o, "token_endpoint_auth_method", token_endpoint_auth_method);
    json::read_string(o, "application_type", application_type);
    json::read_string(o, "subject_type", subject_type);
    json::read_string(o, "id_token_signed_response_alg", id_token_signed_response_alg);
}

std::shared_ptr<registration> registration::from_bytes(const QByteArray &bytes)
{
    // The pointer is never null, so a caller has to look at fields such as client_id to see
    // whether anything useful was read.
    return std::make_shared<registration>(json::parse_object(bytes));
}

QJsonObject registration::to_json() const
{
    QJsonObject o;
    json::write_string(o, "client_id", client_id);
    json::write_string(o, "client_secret", client_secret);
    // Inserted directly, so the key is present even when the value is 0.
    o.insert(QStringLiteral("client_secret_expires_at"), client_secret_expires_at);
    json::write_string(o, "registration_client_uri", registration_client_uri);
    json::write_string(o, "registration_access_token", registration_access_token);
    json::write_string(o, "client_name", client_name);
    json::write_list(o, "grant_types", grant_types);
    json::write_list(o, "response_types", response_types);
    json::write_list(o, "redirect_uris", redirect_uris);
    json::write_string(o, "token_endpoint_auth_method", token_endpoint_auth_method);
    json::write_string(o, "application_type", application_type);
    json::write_string(o, "subject_type", subject_type);
    json::write_string(o, "id_token_signed_response_alg", id_token_signed_response_alg);
    return o;
}

QByteArray registration::to_bytes() const
{
    // The text contains the client secret and the registration access token in the clear; keep it
    // out of logs.
    return QJsonDocument(to_json()).toJson(QJsonDocument::Indented);
}

QString registration::to_string() const
{
    // QJsonDocument writes UTF-8, so this decoding keeps a non-ASCII client name intact.
    return QString::fromUtf8(to_bytes());
}

} // namespace yauth
