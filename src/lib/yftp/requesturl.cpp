/*
 * Builds the addresses and headers of file-service requests from process-wide settings that other
 * threads may replace at the same time. An address starts with hostFor, which picks a host from
 * the query items; the path is normalised and encoded, and the query is added last. Readers of the
 * settings get copies taken under the lock, so they go on working with a consistent value after a
 * replacement. A path that could alter the host part gives an empty QUrl instead of an address.
 */
#include "requesturl.h"

#include "constants.h"
#include "tokendestination.h"
#include "utils.h"

#include <QReadWriteLock>
#include <QUrlQuery>

#include <random>

namespace Yftp {

namespace {

// One lock guards all the fields below; they are reached only through the setters and getters of
// this namespace.
struct Settings
{
    QReadWriteLock lock;
    HostTable hosts;
    QByteArray userAgent = QByteArrayLiteral("Not a useragent");
    QByteArray deviceName;
};

// Being a function-local static, the settings are built on first use, even when that use comes
// from another static's initialisation, and C++ makes this construction thread-safe.
Settings &settings()
{
    static Settings s;
    return s;
}

bool isAbsolute(const QString &path)
{
    return path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"));
}

// A literal "+" in a query is commonly read as a space, and QUrlQuery does not encode it. With "+"
// handled before "%", "a+b" would turn into "a%2Bb" and then "a%252Bb".
QString escapeQueryValue(QString value)
{
    // "%" first, so that no escape is escaped again.
    for (const QChar c : {QLatin1Char('%'), QLatin1Char('+'), QLatin1Char('?')})
        escape_url_char(value, c);
    return value;
}

QUrl withQuery(QUrl url, const QStringHash &query, bool escape)
{
    // setQuery replaces whatever query the address has. Returning early lets an absolute address
    // with its own "?x=1" keep it when no items are given.
    if (query.isEmpty())
        return url;
    QUrlQuery q;
    for (auto it = query.cbegin(); it != query.cend(); ++it)
        q.addQueryItem(it.key(), escape ? escapeQueryValue(it.value()) : it.value());
    url.setQuery(q);
    return url;
}

} // namespace

void setHostTable(const HostTable &table)
{
    {
        QWriteLocker lock(&settings().lock);
        settings().hosts = table;
    }
    // The hosts of the table may receive the bearer token.
    static const bool registered = [] {
        // Registered once, on the first call. The provider reads the current table whenever it
        // runs, so later tables need no new registration. It takes the read lock through
        // hostTable(), which is why the write lock is released before this point.
        ytoken::setOriginProvider(QStringLiteral("file service"), [] {
            QList<QUrl> origins;
            const HostTable hosts = hostTable();
            for (const auto &service : hosts) {
                for (const QString &base : service)
                    origins << QUrl(base);
            }
            return origins;
        });
        return true;
    }();
    Q_UNUSED(registered);
}

// The result shares its data with the settings until one side changes, so the copy is cheap and
// can be iterated without the lock.
HostTable hostTable()
{
    QReadLocker lock(&settings().lock);
    return settings().hosts;
}

void setUserAgent(const QByteArray &userAgent)
{
    QWriteLocker lock(&settings().lock);
    settings().userAgent = userAgent;
}

QByteArray userAgent()
{
    QReadLocker lock(&settings().lock);
    return settings().userAgent;
}

void setDefaultDeviceName(const QByteArray &deviceName)
{
    QWriteLocker lock(&settings().lock);
    settings().deviceName = deviceName;
}

QByteArray defaultDeviceName()
{
    QReadLocker lock(&settings().lock);
    return settings().deviceName;
}

QString hostFor(const QStringHash &query)
{
    const HostTable hosts = hostTable();
    QString host = hosts.value(QStringLiteral("default")).value(QStringLiteral("default"));
    for (auto it = query.cbegin(); it != query.cend(); ++it) {
        const auto service = hosts.constFind(it.key());
        if (service == hosts.cend())
            continue;
        // The item's value is tried first, then its key, then "default". If service "s" has the
        // hosts "x" and "default", the item s=x gets the first and s=y the second. When none of
        // the three exists, the search goes on with the next item.
        for (const QString &key : {it.value(), it.key(), QStringLiteral("default")}) {
            const auto entry = service->constFind(key);
            if (entry != service->cend())
                return *entry;
        }
    }
    return host;
}

QUrl buildUrlEncoded(const QByteArray &encodedPath, const QStringHash &query, bool underServicePath)
{
    // Put after the host text, a path that does not begin with "/" would
    // change the host (".evil.example/x") or the port (":8443/x").
    if (!encodedPath.isEmpty() && !encodedPath.startsWith('/'))
        return QUrl();
    QByteArray bytes = hostFor(query).toLatin1();
    if (underServicePath)
        bytes += "/yfs";
    bytes += encodedPath;
    return withQuery(QUrl::fromEncoded(bytes), query, true);
}

QUrl buildUrl(const QString &path, const QStringHash &query, bool underServicePath)
{
    if (isAbsolute(path))
        return withQuery(QUrl(path), query, false);
    if (!path.isEmpty() && !path.startsWith(QLatin1Char('/')))
        return QUrl();
    const QString normalised = path.normalized(QString::NormalizationForm_C);
    return buildUrlEncoded(percent_encode(normalised).toLatin1(), query, underServicePath);
}

QByteArray encodePathSegment(const QString &name, Error *error)
{
    if (!is_path_segment_name(name)) {
        if (error)
            *error = Error(Error::InvalidRequest, QStringLiteral("Invalid name for a path: \"%1\"").arg(name));
        return QByteArray();
    }
    // Without Form C, one visible name could give two addresses: a composed "é" encodes as
    // "%C3%A9", but "e" with a combining accent as "e%CC%81".
    return QUrl::toPercentEncoding(name.normalized(QString::NormalizationForm_C));
}

Error checkPath(const QString &path)
{
    if (has_emoji(path))
        return Error(Error::EmojiiInUrl, QString());
    if (has_control_char(path))
        return Error(Error::InvalidAsciiInUrl, QString());
    return Error();
}

// Both bounds have 12 digits, so no padding is needed. The engine is local to the call, so threads
// can draw ids without a lock.
QString randomId()
{
    std::random_device device;
    std::mt19937_64 engine(device());
    std::uniform_int_distribution<qint64> digits(100000000000LL, 999999999999LL);
    return QString::number(digits(engine));
}

QNetworkRequest buildRequest(const QUrl &url, const QString &rootDevice, QString *xId)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent());
    request.setRawHeader("x-yftp-version", "2.4");
    // The name may hold characters outside ASCII; Base64 of its UTF-8 form keeps the header plain
    // ASCII.
    const QByteArray device = (!rootDevice.isEmpty() && rootDevice != QLatin1String("Yelvo"))
                                  ? rootDevice.toUtf8()
                                  : defaultDeviceName();
    request.setRawHeader("X-Yfs-DeviceName-Base64", device.toBase64());
    const QString id = randomId();
    request.setRawHeader("X-ID", id.toLatin1());
    if (xId)
        *xId = id;
    return request;
}

// Among the tree-changing requests, the deletes qualify through "dl" and "dlDir", while creating,
// restoring and moving do not.
bool isPlainRequest(const QNetworkRequest &request)
{
    const QUrlQuery query(request.url());
    if (query.hasQueryItem(QStringLiteral("APIKEY")))
        return false;
    return query.hasQueryItem(QStringLiteral("dl")) || query.hasQueryItem(QStringLiteral("dlDir"))
           || query.hasQueryItem(QStringLiteral("mode"));
}

QString logUrl(const QUrl &url)
{
    return loggable_url(url);
}

QString redactUrl(QString text, const QUrl &url)
{
    return redact_url_in_text(std::move(text), url);
}

} // namespace Yftp
