#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <memory>

namespace yauth {

// The outcome of every sign-in operation, success included.
//   0 success, 1 uninitialised, 2 authentication required, 3 text error,
//   4 server error (an OAuth error answer), 5 two-factor authentication required.
class error
{
public:
    enum Code {
        Success = 0,
        Uninitialized = 1,
        AuthenticationRequired = 2,
        TextError = 3,
        ServerError = 4,
        TwoFactorRequired = 5,
    };
    error() = default;
    explicit error(int code);
    explicit error(const QString &text);
    explicit error(const char *text) : error(QString::fromUtf8(text)) {}
    error(const QString &error, const QString &description, const QString &uri);
    // A network time-out when timeout is set: a failure code (3), never 0 or 2,
    // so that a time-out never reads as success.
    explicit error(bool timeout);

    static std::shared_ptr<error> from_json(const QByteArray &reply);
    static std::shared_ptr<error> timed_out() { return std::make_shared<error>(true); }

    bool ok() const { return m_code == Success; }
    QString message() const;
    static QString code_text(int code);

    bool timeout() const { return m_timeout; }
    int code() const { return m_code; }
    QString error_text() const { return m_error; }
    QString description() const { return m_description; }
    QString uri() const { return m_uri; }

private:
    QString m_error;
    QString m_description;
    QString m_uri;
    int m_code = Success;
    bool m_timeout = false;
};

} // namespace yauth

Q_DECLARE_METATYPE(std::shared_ptr<yauth::error>)
