/*
 * Turns the text of an installation configuration into a record and fetches such configurations by
 * code. from_base64() decodes the text and passes it to from_bytes(), which limits the size and
 * lets parse() fill the record. parse() accepts anything, so the demand for a user and a token is
 * made only in from_base64(). The lookup is separate: it hands the raw body to its callback and
 * parses nothing.
 */
#include "autosetupconfig.h"

#include "requestcontext.h"
#include "setupfolders.h"
#include "utils.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include "logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

namespace {

// Lenient by design of the JSON calls: a value that is not an array gives an empty list, and
// entries that are not strings read as empty and are dropped. For example ["documents", 5, ""]
// gives just "documents".
QStringList stringList(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &entry : value.toArray()) {
        const QString text = entry.toString();
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

// An installation configuration is a few hundred bytes; anything far larger is refused.
constexpr int MaxConfigBytes = 64 * 1024;

} // namespace

// Cannot fail: a missing member or one of the wrong type leaves an empty field, so callers must
// test the fields they need.
void autosetupconfig::parse(const QJsonObject &object)
{
    username = object.value(QStringLiteral("username")).toString();
    email = object.value(QStringLiteral("email")).toString();
    one_time_token = object.value(QStringLiteral("one-time-token")).toString();
    // Two spellings are accepted and "one-time-token" wins when both are filled; "token" is the
    // one to_json() writes.
    if (one_time_token.isEmpty())
        one_time_token = object.value(QStringLiteral("token")).toString();
    device_name = object.value(QStringLiteral("device-name")).toString();
    default_folders = stringList(
        object.value(QStringLiteral("configurable-options")).toObject().value(QStringLiteral("default-backup-folders")));
    // The top-level list counts only when the nested one is missing or has no usable entry. The
    // two are not merged.
    if (default_folders.isEmpty() && object.value(QStringLiteral("default-folders")).isArray())
        default_folders = stringList(object.value(QStringLiteral("default-folders")));
    brand_name = object.value(QStringLiteral("brand-name")).toString();
    name = object.value(QStringLiteral("name")).toString();
    error = Error();
}

std::optional<std::shared_ptr<autosetupconfig>> autosetupconfig::from_bytes(const QByteArray &bytes)
{
    // The limit is 65536 bytes, tested before the JSON parser sees the data.
    if (bytes.size() > MaxConfigBytes)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    auto config = std::make_shared<autosetupconfig>();
    config->parse(document.object());
    return config;
}

std::optional<std::shared_ptr<autosetupconfig>> autosetupconfig::from_base64(const QByteArray &text, QString *why)
{
    const auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // A line break at the end, usual for text from standard input, would make the strict decoder
    // below refuse the whole text.
    const QByteArray trimmed = text.trimmed();
    // Bounds the work before decoding. Base64 takes 4 characters for 3 bytes, so the largest
    // accepted 65536 bytes need 87384 characters, well under the 131072 allowed here; from_bytes()
    // applies the exact limit.
    if (trimmed.isEmpty() || trimmed.size() > MaxConfigBytes * 2)
        return fail(QStringLiteral("the configuration is empty or too long"));
    // Without the abort option Qt skips invalid characters and decodes the rest, so damaged text
    // could pass as a different configuration.
    const auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(QStringLiteral("the configuration is not Base64"));
    // Decoded data over the size limit also gives nothing here and is reported with the same
    // reason.
    auto config = from_bytes(*decoded);
    if (!config)
        return fail(QStringLiteral("the configuration is not a JSON object"));
    // A name of spaces alone counts as none, but an accepted name is kept untrimmed.
    if ((*config)->username.trimmed().isEmpty())
        return fail(QStringLiteral("the configuration names no user"));
    if ((*config)->one_time_token.isEmpty())
        return fail(QStringLiteral("the configuration has no one-time token"));
    return config;
}

QByteArray autosetupconfig::to_json(bool withSecret) const
{
    QJsonObject object{{QStringLiteral("email"), email},
                       {QStringLiteral("token"), withSecret ? one_time_token : QStringLiteral("***")},
                       {QStringLiteral("device-name"), device_name}};
    if (!default_folders.isEmpty())
        object.insert(QStringLiteral("default-folders"), QJsonArray::fromStringList(default_folders));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString autosetupconfig::device_name_or_default() const
{
    return device_name.isEmpty() ? getComputerName() : device_name;
}

// Sends the request and returns; the reply handler calls done later from the event loop. If no
// reply object is made, done runs before this function returns, so callers must be ready for both.
void autosetup_config_lookup(std::shared_ptr<YNetworkAccessManager> network, const QString &code,
                             std::function<void(QByteArray body, Error err)> done)
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("configlookup");
    QUrl url(ClientRequestContext::apiHost() + QStringLiteral("/opin/public/auto_installation/"));
    // The code is one path segment, whatever it holds.
    url.setPath(url.path() + QString::fromLatin1(QUrl::toPercentEncoding(code)), QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    clientRequestContext().applyHeaders(request);
    // The code is a secret of the installation: it stays out of the log.
    const QString shown = ClientRequestContext::apiHost() + QStringLiteral("/opin/public/auto_installation/<redacted>");
    YLOG_DEBUG(logger, "GET %1", shown);
    QNetworkReply *reply = network->get(request);
    if (!reply) {
        done(QByteArray(), Error(Error::ConnectionError, QStringLiteral("Network access is disabled")));
        return;
    }
    // The capture of network keeps the manager, and with it the running request, alive until the
    // handler is done.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, shown, done, network]() {
        const QByteArray body = reply->readAll();
        // Without an HTTP answer, as after a failed connection, the attribute is empty and the
        // status reads 0, which takes the error path below.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        YLOG_DEBUG(logger, "GOT %1 %2 ", shown, status);
        if (status == 200) {
            done(body, Error());
            return;
        }
        YLOG_WARN(logger, "Invalid return from server: %2 => %1", loggable_body(body, 512), status);
        done(body, Error(Error::UnkownError, QStringLiteral("Invalid response from server: %1").arg(status)));
    });
}

QString autosetup_app_data_path()
{
    return roaming_app_data_path();
}
