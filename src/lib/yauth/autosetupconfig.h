#pragma once

#include "error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class YNetworkAccessManager;

// The configuration of an unattended installation: whose account, the one-time
// token that signs it in, the device name and the folders to back up.
class autosetupconfig
{
public:
    QString username;
    QString email;
    QString one_time_token;
    QString device_name;
    QStringList default_folders; // "documents", "pictures", "desktop"
    QString brand_name;
    QString name;
    Error error;

    void parse(const QJsonObject &object);
    // A record when the bytes are a JSON object, else nothing.
    static std::optional<std::shared_ptr<autosetupconfig>> from_bytes(const QByteArray &bytes);
    // The configuration as given on the command line or standard input: Base64
    // of a JSON object that names at least the user and the one-time token.
    // Anything else gives nothing and a reason in *why.
    static std::optional<std::shared_ptr<autosetupconfig>> from_base64(const QByteArray &text, QString *why = nullptr);

    // The JSON form, with the one-time token left out unless withSecret.
    QByteArray to_json(bool withSecret = false) const;
    QString to_string() const { return QString::fromUtf8(to_json(false)); }

    // device_name, or the computer name when that is empty.
    QString device_name_or_default() const;
};

// Looks an installation code up on the service ("/opin/public/auto_installation/<code>").
// done runs once on the calling thread with the body and success for status
// 200, else with the body and Error(4, "Invalid response from server: <status>").
void autosetup_config_lookup(std::shared_ptr<YNetworkAccessManager> network, const QString &code,
                             std::function<void(QByteArray body, Error err)> done);

// The application-data folder that unattended set-up resets and fills: the
// client's default folder ("<data folder>/<organisation>/<application>").
QString autosetup_app_data_path();
