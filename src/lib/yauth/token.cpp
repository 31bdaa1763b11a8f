/*
 * Turns a token endpoint's answer or the stored JSON into a token, writes it back, and answers
 * questions about its expiry. The constructor settles the creation time and derives the expiry
 * from it; to_json() stores the creation time and the lifetime, so a later read arrives at the
 * same moment. Identity, configuration and registration travel along as nested objects when they
 * are set. The expiry methods without an argument pass the current time to those that take it.
 */
#include "token.h"

#include "endpoints.h"
#include "jsonfields.h"
#include "utils.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkRequest>

namespace yauth {

token::token(const QByteArray &bytes)
{
    const QJsonObject o = json::parse_object(bytes);
    json::read_string(o, "scope", m_scope);
    json::read_string(o, "access_token", m_access_token);
    json::read_string(o, "refresh_token", m_refresh_token);
    json::read_string(o, "token_type", m_token_type);
    json::read_string(o, "id_token", m_id_token);
    json::read_string(o, "session_state", m_session_state);
    json::read_int(o, "expires_in", m_expires_in);
    json::read_int(o, "expires_at", m_expires_at);
    json::read_int(o, "refresh_expires_in", m_refresh_expires_in);
    json::read_int(o, "created_at", m_created_at);
    // An answer without a creation time starts its lifetime now. A stored token brings its own, so
    // loading it again doesn't extend its life.
    if (m_created_at == 0)
        m_created_at = current_time_s();
    json::read_string(o, "mUsername", m_username);

    const QJsonValue identity = o.value(QStringLiteral("identityobj"));
    // Without an object under the key the pointer stays null, which is what to_json() and
    // token_endpoint_url() test for.
    if (identity.isObject())
        m_identity = std::make_shared<identityobj>(identity.toObject());
    const QJsonValue cfg = o.value(QStringLiteral("openidcfg"));
    if (cfg.isObject())
        m_openidcfg = std::make_shared<openidcconfig>(cfg.toObject());
    const QJsonValue reg = o.value(QStringLiteral("registration"));
    if (reg.isObject())
        m_registration = std::make_shared<registration>(reg.toObject());

    // Replaces the expires_at read above, so it can't disagree with the other two values: created
    // at 1000 with a lifetime of 300 gives 1300, whatever was stored.
    m_expires_at = m_created_at + m_expires_in;
}

QByteArray token::to_json() const
{
    QJsonObject o;
    json::write_string(o, "access_token", m_access_token);
    json::write_string(o, "refresh_token", m_refresh_token);
    json::write_string(o, "token_type", m_token_type);
    json::write_string(o, "session_state", m_session_state);
    json::write_string(o, "id_token", m_id_token);
    o.insert(QStringLiteral("expires_in"), m_expires_in);
    o.insert(QStringLiteral("refresh_expires_in"), m_refresh_expires_in);
    o.insert(QStringLiteral("created_at"), m_created_at);
    o.insert(QStringLiteral("expires_at"), m_expires_at);
    json::write_string(o, "mUsername", m_username);
    if (m_identity)
        o.insert(QStringLiteral("identityobj"), m_identity->write_discovery());
    if (m_openidcfg)
        o.insert(QStringLiteral("openidcfg"), m_openidcfg->write_client());
    if (m_registration)
        o.insert(QStringLiteral("registration"), m_registration->to_json());
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

bool token::is_expired() const
{
    return is_expired(current_time_s());
}

bool token::is_expired(qint64 now) const
{
    // A token created at 1000 with a lifetime of 300 counts as expired from 1270 on. With a
    // lifetime of 30 seconds or less it counts as expired from its creation. An incomplete token
    // is expired at any time.
    return !is_complete() || now >= m_created_at + m_expires_in - grace_s;
}

QUrl token::token_endpoint_url() const
{
    if (m_identity)
        return QUrl(m_identity->token_endpoint);
    return QUrl(endpoints::api_host() + QStringLiteral("/auth/v1/token"));
}

QString token::expiry_text() const
{
    return expiry_text(current_time_s());
}

QString token::expiry_text(qint64 now) const
{
    if (!is_complete())
        return QStringLiteral("Invalid token");
    // Measured against the real expiry, without the grace period: for a token ending at 1300, the
    // text at 1280 still promises 20 seconds although is_expired() is already true.
    if (now <= m_expires_at)
        return QStringLiteral("token expires in %1 seconds").arg(m_expires_at - now);
    return QStringLiteral("token expired %1 seconds ago").arg(now - m_expires_at);
}

void token::setAuthorizationHeader(QNetworkRequest &request) const
{
    // Nothing is checked here: an empty access token would yield a bare "Bearer ", so test
    // is_complete() first. An Authorization header already set on the request is replaced.
    request.setRawHeader("Authorization", QByteArray("Bearer ") + m_access_token.toLatin1());
}

std::shared_ptr<token> make_token(const QByteArray &json)
{
    return std::make_shared<token>(json);
}

QString fingerprint(const QString &text)
{
    // Gives 40 characters, and the same text gives the same result, so log entries about one token
    // can be matched.
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Sha1).toHex());
}

} // namespace yauth
