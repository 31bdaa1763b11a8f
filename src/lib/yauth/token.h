#pragma once

#include "identityobj.h"
#include "openidcconfig.h"
#include "registration.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkRequest;

namespace yauth {

// The sign-in token of the account: an OpenID Connect token (with an id token)
// or a legacy one, with its expiry arithmetic and its stored JSON form.
class token
{
public:
    // Seconds before the real expiry from which a token counts as expired.
    static constexpr qint64 grace_s = 30;

    token() = default;
    // Reads the stored form or a token endpoint's answer; never fails.
    explicit token(const QByteArray &json);

    QByteArray to_json() const;

    bool is_complete() const { return !m_access_token.isEmpty() && !m_refresh_token.isEmpty(); }
    bool is_expired() const;
    bool is_expired(qint64 now) const;
    bool has_id_token() const { return !m_id_token.isEmpty(); }

    std::shared_ptr<identityobj> identity() const { return m_identity; }
    std::shared_ptr<openidcconfig> openidconfig() const { return m_openidcfg; }
    std::shared_ptr<registration> reg() const { return m_registration; }

    // The identity's token endpoint, else the legacy endpoint on the service's API host.
    QUrl token_endpoint_url() const;

    QString expiry_text() const;
    QString expiry_text(qint64 now) const;

    // Sets "Authorization: Bearer <access token>".
    void authorize(QNetworkRequest &request) const { setAuthorizationHeader(request); }
    void setAuthorizationHeader(QNetworkRequest &request) const;

    void set_username(const QString &name) { m_username = name; }
    void set_refresh_token(const QString &refresh) { m_refresh_token = refresh; }
    void set_identity(std::shared_ptr<identityobj> identity) { m_identity = std::move(identity); }
    void set_openidconfig(std::shared_ptr<openidcconfig> cfg) { m_openidcfg = std::move(cfg); }
    void set_registration(std::shared_ptr<registration> reg) { m_registration = std::move(reg); }

    QString refresh_token() const { return m_refresh_token; }
    QString access_token() const { return m_access_token; }
    QString username() const { return m_username; }
    QString scope() const { return m_scope; }
    QString token_type() const { return m_token_type; }
    QString id_token() const { return m_id_token; }
    QString session_state() const { return m_session_state; }
    qint64 expires_in() const { return m_expires_in; }
    qint64 refresh_expires_in() const { return m_refresh_expires_in; }
    qint64 created_at() const { return m_created_at; }
    qint64 expires_at() const { return m_expires_at; }

private:
    QString m_refresh_token;
    QString m_access_token;
    QString m_username;
    QString m_scope;
    QString m_token_type;
    QString m_id_token;
    QString m_session_state;
    qint64 m_expires_in = 0;
    qint64 m_refresh_expires_in = 0;
    qint64 m_created_at = 0;
    qint64 m_expires_at = 0;
    std::shared_ptr<identityobj> m_identity;
    std::shared_ptr<openidcconfig> m_openidcfg;
    std::shared_ptr<registration> m_registration;
};

std::shared_ptr<token> make_token(const QByteArray &json);

// Lower-case hexadecimal SHA-1 of the text's Latin-1 bytes: names a secret in
// the log without revealing it.
QString fingerprint(const QString &text);

} // namespace yauth

Q_DECLARE_METATYPE(std::shared_ptr<yauth::token>)
