#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>

namespace yauth {

// A dynamic client registration: the OAuth client id and secret of this device.
class registration
{
public:
    registration() = default;
    explicit registration(const QJsonObject &object);

    // Parses bytes as a JSON document and reads its object.
    static std::shared_ptr<registration> from_bytes(const QByteArray &bytes);

    QJsonObject to_json() const;
    QByteArray to_bytes() const;   // indented JSON text
    QString to_string() const;     // the same text

    QString client_id;
    QString client_secret;
    qint64 client_secret_expires_at = 0;
    QString client_name;
    QString registration_client_uri;
    QString registration_access_token;
    QStringList grant_types;
    QStringList response_types;
    QStringList redirect_uris;
    QString token_endpoint_auth_method;
    QString application_type;
    QString subject_type;
    QString id_token_signed_response_alg;
};

} // namespace yauth

Q_DECLARE_METATYPE(std::shared_ptr<yauth::registration>)
