#pragma once

#include "identityobj.h"
#include "registration.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <memory>

namespace yauth {

// One OpenID Connect client configuration: where the discovery document lives,
// the client credentials, the loopback redirect, the PKCE values of the current
// sign-in and the loaded discovery document. Its JSON form travels to the setup
// helper and back, and is kept inside every stored token.
class openidcconfig
{
public:
    openidcconfig() = default;
    openidcconfig(const QString &url, const QString &callback, const QString &clientid,
                  const QString &clientsecret, int port);
    explicit openidcconfig(const QJsonObject &object);

    static std::shared_ptr<openidcconfig> from_json(const QJsonObject &object);
    static std::shared_ptr<openidcconfig> from_json(const QByteArray &json);

    QJsonObject write_client() const;
    // The indented JSON text of write_client().
    QByteArray to_json() const;

    // "http://localhost:<port><callback>"
    QString redirect_uri() const;

    QString url;
    QString callback;
    bool loaded = false;
    int port = 0;
    std::shared_ptr<identityobj> identity;
    QString clientid;
    QString clientsecret;
    QString code_challenge;
    QString code_verifier;
    QString code_challenge_method;
    // Not part of the JSON form: the registration a token obtained with this configuration gets.
    std::shared_ptr<registration> reg;
};

} // namespace yauth

Q_DECLARE_METATYPE(std::shared_ptr<yauth::openidcconfig>)
