/*
 * Translates between the JSON payloads of the set-up link and the helper's structs. Incoming bytes
 * are parsed once by object_of, then read field by field through small tolerant readers; none of
 * them reports a failure, so a caller cannot tell a malformed payload from one whose fields are
 * simply empty. Outgoing requests are built as a QJsonObject and turned into bytes by payload. The
 * only state kept between calls is the version source, which windows_version reads and
 * set_windows_version_override replaces.
 */
#include "setupmessages.h"

#include "openidcconfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

QJsonObject object_of(const QByteArray &payload)
{
    // Not JSON, or JSON that is no object: an empty object, so that every
    // field keeps its default.
    return QJsonDocument::fromJson(payload).object();
}

QString text_of(const QJsonObject &object, const char *key)
{
    // No conversion takes place: a number such as 5 reads as an empty string, not as "5".
    return object.value(QLatin1String(key)).toString();
}

bool flag_of(const QJsonObject &object, const char *key)
{
    // Only a JSON true counts; 1 or the string "true" reads as false.
    return object.value(QLatin1String(key)).toBool(false);
}

Error error_of(const QJsonObject &object)
{
    const QJsonValue value = object.value(QLatin1String("error"));
    // An "error" that is null, a string or a number also gives a default Error, just as a missing
    // key does.
    return value.isObject() ? Error::from_json(value.toObject()) : Error();
}

QByteArray payload(const QJsonObject &object)
{
    // QJsonObject keeps its keys sorted, so the order in which callers list them does not reach
    // the output.
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::function<int()> &version_source()
{
    // Created on first use and returned by reference, so the setter and the reader work on the
    // same object.
    static std::function<int()> source;
    return source;
}

} // namespace

app_settings app_settings::from_json(const QByteArray &payload)
{
    const QJsonObject o = object_of(payload);
    app_settings s;
    s.whitelabel_shortname = text_of(o, "whitelabel_shortname");
    s.whitelabel_syncfolder_clsid = text_of(o, "whitelabel_syncfolder_clsid");
    s.whitelabel_syncfolder_name = text_of(o, "whitelabel_syncfolder_name");
    s.whitelabel_link_color = text_of(o, "whitelabel_link_color");
    s.settings_cid = text_of(o, "settings_cid");
    s.settings_language = text_of(o, "settings_language");
    s.settings_sync_folder_location = text_of(o, "settings_sync_folder_location");
    s.settings_sync_database_path = text_of(o, "settings_sync_database_path");
    s.settings_local_device_name = text_of(o, "settings_local_device_name");
    s.upgradeurl = text_of(o, "upgradeurl");
    s.appdatadir = text_of(o, "appdatadir");
    s.settings_syncfolder_should_check_capabilities = flag_of(o, "settings_syncfolder_should_check_capabilities");
    s.settings_initialsetup = flag_of(o, "settings_initialsetup");
    return s;
}

login_response login_response::from_json(const QByteArray &payload)
{
    const QJsonObject o = object_of(payload);
    login_response r;
    r.error = error_of(o);
    r.url = text_of(o, "url");
    const QJsonArray devices = o.value(QLatin1String("devices")).toArray();
    for (const QJsonValue &device : devices)
        r.devices << device.toString();
    return r;
}

Error read_error_response(const QByteArray &payload)
{
    return error_of(object_of(payload));
}

user_info read_user_info(const QByteArray &payload)
{
    const QJsonObject o = object_of(payload);
    // Filled by position: email comes before name in user_info, and swapping the two strings would
    // still compile.
    return user_info{text_of(o, "email"), text_of(o, "name"), error_of(o)};
}

QByteArray setup_sync_request::to_json() const
{
    return payload({{QStringLiteral("remote"), remote},
                    {QStringLiteral("local"), local},
                    {QStringLiteral("appdata"), appdata},
                    {QStringLiteral("username"), username},
                    {QStringLiteral("databasepath"), databasepath}});
}

QByteArray login_request_json(const std::shared_ptr<yauth::openidcconfig> &cfg, const QString &code)
{
    // A null configuration is sent as an empty "cfg" object instead of being dereferenced.
    return payload({{QStringLiteral("code"), code},
                    {QStringLiteral("cfg"), cfg ? cfg->write_client() : QJsonObject()}});
}

QByteArray create_device_request_json(const QString &device_name, const QString &display_name)
{
    return payload({{QStringLiteral("devicename"), device_name}, {QStringLiteral("displayname"), display_name}});
}

QByteArray add_backup_folders_request_json(const QList<backup_folder> &folders)
{
    // With no folders the request still carries "folders", as an empty array.
    QJsonArray list;
    for (const backup_folder &folder : folders)
        list.append(QJsonObject{{QStringLiteral("name"), folder.name}, {QStringLiteral("path"), folder.path}});
    return payload({{QStringLiteral("folders"), list}});
}

QByteArray install_by_code_json(const QString &code)
{
    return payload({{QStringLiteral("code"), code}});
}

QByteArray install_confirmation_json()
{
    return payload({{QStringLiteral("error"), Error().to_json()}});
}

int windows_version()
{
    const auto &source = version_source();
    // The source is asked anew on each call; the check is needed because calling an empty
    // std::function throws.
    return source ? source() : 19;
}

void set_windows_version_override(std::function<int()> source)
{
    // Passing an empty function removes the override, and windows_version returns 19 again.
    version_source() = std::move(source);
}
