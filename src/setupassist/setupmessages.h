#pragma once

// The helper's side of the set-up link's payloads: the client's settings and
// answers read from their JSON objects, and the helper's requests written as
// JSON. The framing and the kinds of message live in login_ipc.h.

#include "error.h"
#include "setupfolders.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace yauth {
class openidcconfig;
}

// The client's settings (message 1). Every field comes from the key of the
// same name; a missing key, a value of another JSON type or a payload that is
// no JSON object leaves the default.
struct app_settings
{
    QString whitelabel_shortname; // the brand's product name
    QString whitelabel_syncfolder_clsid;
    QString whitelabel_syncfolder_name;
    QString whitelabel_link_color;
    QString settings_cid;
    QString settings_language;
    QString settings_sync_folder_location;
    QString settings_sync_database_path;
    QString settings_local_device_name;
    QString upgradeurl;
    QString appdatadir;
    bool settings_syncfolder_should_check_capabilities = false;
    bool settings_initialsetup = false; // false: a re-authorisation run

    static app_settings from_json(const QByteArray &payload);
};

// The answer to a login request (message 4).
struct login_response
{
    Error error;
    QString url;
    QStringList devices; // a non-string element reads as an empty name

    static login_response from_json(const QByteArray &payload);
};

// The user behind an installation code (message 13).
struct user_info
{
    QString email;
    QString name;
    Error error;
};

// The "error" object of an answer (messages 6, 8, 10, 12); no key gives no error.
Error read_error_response(const QByteArray &payload);
user_info read_user_info(const QByteArray &payload);

// The sync folder the helper asks the client to set up (message 9).
struct setup_sync_request
{
    QString remote;
    QString local;
    QString appdata;
    QString username;
    QString databasepath;

    QByteArray to_json() const;
};
Q_DECLARE_METATYPE(setup_sync_request)

// The request payloads (indented UTF-8 JSON objects).
QByteArray login_request_json(const std::shared_ptr<yauth::openidcconfig> &cfg, const QString &code);
QByteArray create_device_request_json(const QString &device_name, const QString &display_name);
// {"folders": [{"name", "path"}, ...]} in list order.
QByteArray add_backup_folders_request_json(const QList<backup_folder> &folders);
QByteArray install_by_code_json(const QString &code);
// Always {"error": {"message": "Great success?", "type": 0}}.
QByteArray install_confirmation_json();

// The classification of the system's version that the window reads: there
// is no Windows to ask here, so it is 19 ("any other version"). Values below
// 2 mean Windows XP, which the window refuses; tests set such a value.
int windows_version();
void set_windows_version_override(std::function<int()> source);

// Opens the address in the system browser through a forwarding page.
void open_browser(const QString &url, const QString &title);
