/*
 * Builds the outcome values of sign-in operations and turns an OAuth error answer into one. The
 * constructor used fixes the code, and message() later chooses by that code between the stored
 * text and a fixed phrase.
 */
#include "yautherror.h"

#include "jsonfields.h"

namespace yauth {

error::error(int code) : m_code(code) {}

error::error(const QString &text) : m_error(text), m_code(TextError) {}

error::error(const QString &error, const QString &description, const QString &uri)
    : m_error(error), m_description(description), m_uri(uri),
      m_code(error == QLatin1String("invalid_client_or_otp_missing_or_wrong") ? TwoFactorRequired : ServerError)
{
}

// With false the code is TextError as well, so this constructor never yields a success.
error::error(bool timeout)
    : m_error(timeout ? QStringLiteral("request timed out") : QString()), m_code(TextError), m_timeout(timeout)
{
}

std::shared_ptr<error> error::from_json(const QByteArray &reply)
{
    const QJsonObject o = json::parse_object(reply);
    // A reply without an "error" key gives a default error, whose code is Success, so ok() is true
    // for it.
    if (!o.contains(QStringLiteral("error")))
        return std::make_shared<error>();
    return std::make_shared<error>(o.value(QStringLiteral("error")).toString(),
                                   o.value(QStringLiteral("error_description")).toString(),
                                   o.value(QStringLiteral("error_uri")).toString());
}

QString error::message() const
{
    if (m_code == TextError || m_code == ServerError)
        return m_error;
    // A two-factor answer from the server reads "two_factor_auth_required" here, not the server's
    // own error name.
    if (!m_error.isEmpty())
        return code_text(m_code);
    return m_error;
}

QString error::code_text(int code)
{
    switch (code) {
    case Success: return QStringLiteral("success");
    case Uninitialized: return QStringLiteral("uninitialized yauth");
    case AuthenticationRequired: return QStringLiteral("authentication_required");
    case ServerError: return QStringLiteral("server_error");
    case TwoFactorRequired: return QStringLiteral("two_factor_auth_required");
    default: return QStringLiteral("unknown error");
    }
}

} // namespace yauth
