#pragma once

#include "error.h"

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// Addresses and headers of file-service requests, and the process-wide request
// settings (host table, user agent, default device name) that Yftp::initialize fills.
namespace Yftp {

typedef int yftp_worker_id;
typedef QHash<QString, QString> QStringHash;
// service key -> key -> host (scheme and authority, for example "https://host:443")
typedef QHash<QString, QHash<QString, QString>> HostTable;

// Process-wide request settings. They may be replaced while requests run on
// other threads, so they are kept behind a lock.
void setHostTable(const HostTable &table);
HostTable hostTable();
void setUserAgent(const QByteArray &userAgent);
QByteArray userAgent();
void setDefaultDeviceName(const QByteArray &deviceName);
QByteArray defaultDeviceName();

// The host for a request with these query items: the "default" service's
// "default" host, unless the first item naming a service of the table picks one.
QString hostFor(const QStringHash &query);

// The address of a request. An absolute "http://" or "https://" path is used
// as it stands with exactly the query items; any other path is brought to
// Unicode form C, percent-encoded (keeping "/" and ":") and put on the chosen
// host, below "/yfs" when underServicePath is set. Query values have "%", "+"
// and "?" escaped. Any other path that does not begin with "/" is refused:
// the result is an empty address, which no request can be sent to.
QUrl buildUrl(const QString &path, const QStringHash &query, bool underServicePath);
// The same for a path whose segments the caller has encoded already (see
// encodePathSegment); a non-empty path must begin with "/".
QUrl buildUrlEncoded(const QByteArray &encodedPath, const QStringHash &query, bool underServicePath);

// One name (user, device, folder) as a single, fully encoded path segment:
// "/", "?", "#", "%" and every other reserved character stay inside the segment.
// An empty name, "." and ".." cannot be a segment: the result is empty and *error
// (when given) is set to Error::InvalidRequest.
QByteArray encodePathSegment(const QString &name, Error *error = nullptr);

// A path that the service cannot take: emoji give Error::EmojiiInUrl, control
// characters Error::InvalidAsciiInUrl. Code 0 otherwise.
Error checkPath(const QString &path);

// The common headers of the file service: "User-Agent", "x-yftp-version" 2.4,
// "X-Yfs-DeviceName-Base64" (the root's device name unless it is empty or
// "Yelvo", else the default device name) and a fresh "X-ID", also stored in *xId.
QNetworkRequest buildRequest(const QUrl &url, const QString &rootDevice = QString(), QString *xId = nullptr);

// A fresh request id: 12 decimal digits.
QString randomId();

// Whether a request's exchange is logged: never with an "APIKEY" item,
// otherwise when it has an item "dl", "dlDir" or "mode".
bool isPlainRequest(const QNetworkRequest &request);

// The address as it may appear in a log or an error text: without user
// information, and without its query when an item carries a key, token or
// other secret.
QString logUrl(const QUrl &url);
// The text with every spelling of url replaced by logUrl(url).
QString redactUrl(QString text, const QUrl &url);

} // namespace Yftp
