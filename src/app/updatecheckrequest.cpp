/*
 * Builds the address of an update channel's document, fetches it without a token and turns the
 * answer into a channel whose file locations are absolute or empty. start() checks the path and
 * the address before anything is sent; parseData() later reads the body against the same base.
 * updateServerBase() supplies a base in the form that start() expects, without a slash at the end.
 */
#include "updatecheckrequest.h"

#include "requestcontext.h"
#include "servicehosts.h"
#include "ywsettings.h"

#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

namespace {

const SettingKey UpdateHostKey{"hosts/update", QMetaType::QString, QVariant(), nullptr};

// A server path goes on the base; an absolute address stays; anything else
// is no location at all.
QString placeOnBase(const QString &url, const QString &base)
{
    if (url.startsWith(QLatin1Char('/')) && !url.startsWith(QLatin1String("//")))
        return base + url;
    if (url.startsWith(QLatin1String("https://")) || url.startsWith(QLatin1String("http://")))
        return url;
    return QString();
}

} // namespace

UpdateCheckRequest::UpdateCheckRequest(const QString &base, const QString &path, const QByteArray &userAgent,
                                       YNetworkAccessManager *networkAccess, QObject *parent)
    : Yftp::NetworkRequest(ServerPath(), networkAccess, parent)
    , m_base(base)
    , m_path(path)
    , m_userAgent(userAgent)
{
}

Error UpdateCheckRequest::start()
{
    // Every part of the path is one segment: a channel name never changes
    // where the request goes.
    QByteArray encoded;
    for (const QString &part : m_path.split(QLatin1Char('/'))) {
        Error e;
        const QByteArray segment = Yftp::encodePathSegment(part, &e);
        if (e.isError())
            return setError(Error(Error::InvalidRequest, QStringLiteral("Invalid update channel path")));
        encoded += '/' + segment;
    }
    const QUrl url(m_base + QStringLiteral("/update") + QString::fromLatin1(encoded), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return setError(Error(Error::InvalidRequest, QStringLiteral("Invalid update server address")));
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", m_userAgent);
    return getWithoutToken(request);
}

Yftp::Channel UpdateCheckRequest::readChannel(const QByteArray &body, const QString &base, Error *error)
{
    QXmlStreamReader reader(body);
    Yftp::Channel c = Yftp::readChannel(reader, error);
    for (Yftp::ChannelFile *f : {&c.winInstaller, &c.winScript, &c.macInstaller, &c.macScript})
        f->url = placeOnBase(f->url, base);
    return c;
}

void UpdateCheckRequest::parseData(const QByteArray &data)
{
    Error e;
    channel = readChannel(data, m_base, &e);
    if (e.isError()) {
        // A document that broke off may have filled some fields already, so they are all dropped.
        channel = Yftp::Channel();
        setError(Error(Error::XmlError, QStringLiteral("Unreadable update channel: %1").arg(e.message())));
    }
    // Only the exact value "true" counts; an absent header means false.
    forceUpdate = replyHeaders().value(QStringLiteral("x-forceupdate")) == QLatin1String("true");
    channel.forceUpdate = forceUpdate;
}

QString updateServerBase()
{
    QString host = qEnvironmentVariable("YELVO_UPDATE_HOST");
    if (host.isEmpty())
        host = YWSettings::storedValue(UpdateHostKey).toString();
    if (host.isEmpty())
        host = serviceHosts().download;
    QString base = ensureScheme(host);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}
