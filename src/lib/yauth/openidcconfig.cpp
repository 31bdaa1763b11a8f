/*
 * Converts a client configuration to and from JSON and builds its loopback redirect address.
 * Reading and writing use the same keys, so a field added to one side has to be added to the
 * other. Both from_json overloads end in the JSON constructor, and to_json prints what
 * write_client builds.
 */
#include "openidcconfig.h"

#include "jsonfields.h"

#include <QJsonDocument>

namespace yauth {

openidcconfig::openidcconfig(const QString &url, const QString &callback, const QString &clientid,
                             const QString &clientsecret, int port)
    : url(url), callback(callback), port(port), clientid(clientid), clientsecret(clientsecret)
{
}

openidcconfig::openidcconfig(const QJsonObject &o)
{
    json::read_string(o, "url", url);
    json::read_string(o, "callback", callback);
    json::read_string(o, "clientid", clientid);
    json::read_string(o, "clientsecret", clientsecret);
    json::read_string(o, "code_challenge", code_challenge);
    json::read_string(o, "code_verifier", code_verifier);
    json::read_string(o, "code_challenge_method", code_challenge_method);
    json::read_bool(o, "loaded", loaded);
    // A missing or non-numeric port leaves the default 0; toInt also gives 0 for a number with a
    // fraction.
    const QJsonValue p = o.value(QStringLiteral("port"));
    if (p.isDouble())
        port = p.toInt();
    const QJsonValue ptr = o.value(QStringLiteral("ptr"));
    if (ptr.isObject())
        identity = std::make_shared<identityobj>(ptr.toObject());
}

std::shared_ptr<openidcconfig> openidcconfig::from_json(const QJsonObject &object)
{
    return std::make_shared<openidcconfig>(object);
}

std::shared_ptr<openidcconfig> openidcconfig::from_json(const QByteArray &json)
{
    return from_json(json::parse_object(json));
}

QJsonObject openidcconfig::write_client() const
{
    QJsonObject o;
    json::write_string(o, "url", url);
    json::write_string(o, "callback", callback);
    json::write_string(o, "clientid", clientid);
    json::write_string(o, "clientsecret", clientsecret);
    json::write_string(o, "code_challenge", code_challenge);
    json::write_string(o, "code_verifier", code_verifier);
    json::write_string(o, "code_challenge_method", code_challenge_method);
    // The key is left out when no discovery document is attached, and reading such an object
    // leaves identity null.
    if (identity)
        o.insert(QStringLiteral("ptr"), identity->write_discovery());
    o.insert(QStringLiteral("loaded"), loaded);
    o.insert(QStringLiteral("port"), port);
    return o;
}

QByteArray openidcconfig::to_json() const
{
    return QJsonDocument(write_client()).toJson(QJsonDocument::Indented);
}

QString openidcconfig::redirect_uri() const
{
    // The callback must bring its own leading slash, since nothing is put between it and the port:
    // 8080 and "/callback" end in ":8080/callback".
    return QStringLiteral("http://localhost:%1%2").arg(port).arg(callback);
}

} // namespace yauth
