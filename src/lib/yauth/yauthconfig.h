#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <functional>
#include <memory>

namespace yauth {

// The configuration of the sign-in library, handed to the sign-in thread.
struct yauthconfig
{
    // Failed token refreshes are retried; when false a failed refresh is reported at once.
    bool flag = true;
    QByteArray user_agent;
    // Not read: the API host has one resolver, yauth::endpoints::api_host().
    QString api_host;
    QString device_name;
    QString db_folder;
    QString brand_code;
};

// Credentials for a password sign-in.
struct credentials
{
    QString username;
    QString password;
};

using credentials_func = std::function<std::shared_ptr<credentials>()>;
using read_func = std::function<QByteArray(const QString &key)>;
using write_func = std::function<void(const QString &key, const QByteArray &value)>;

} // namespace yauth

Q_DECLARE_METATYPE(yauth::yauthconfig)
Q_DECLARE_METATYPE(yauth::credentials_func)
