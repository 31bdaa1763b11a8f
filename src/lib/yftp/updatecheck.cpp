/*
 * Builds one request to the update server and turns its XML answer into a Channel. start() encodes
 * the channel path, checks the resulting address and sends it; the body then reaches parseData(),
 * which calls readChannel() and takes the force flag from the reply headers. m_base serves both
 * directions: the request is built on it, and server paths in the answer are resolved against it.
 */
#include "updatecheck.h"

#include "requestcontext.h"
#include "requesturl.h"
#include "servicehosts.h"
#include "tokendestination.h"
#include "yftpxml.h"

#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

namespace Yftp {

namespace {

QString placeOnBase(const QString &url, const QString &base)
{
    if (url.startsWith(QLatin1Char('/')) && !url.startsWith(QLatin1String("//")))
        return base + url;
    if (url.startsWith(QLatin1String("https://")) || url.startsWith(QLatin1String("http://")))
        return url;
    return QString();
}

QString withoutTrailingSlashes(QString base)
{
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

} // namespace

QString updateServerBase()
{
    return withoutTrailingSlashes(ensureScheme(serviceHosts().update));
}

CheckUpdateTask::CheckUpdateTask(QString path, QByteArray userAgent, YNetworkAccessManager *networkAccess,
                                 QObject *parent, QString base)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_path(std::move(path)),
      m_userAgent(std::move(userAgent)),
      m_base(base.isEmpty() ? updateServerBase() : withoutTrailingSlashes(std::move(base)))
{
    setMaxBodySize(MaxAnswerSize);
}

Error CheckUpdateTask::start()
{
    QByteArray encoded;
    for (const QString &part : m_path.split(QLatin1Char('/'))) {
        Error e;
        const QByteArray segment = encodePathSegment(part, &e);
        if (e.isError())
            return setError(Error(Error::InvalidRequest, QStringLiteral("Invalid update channel path")));
        encoded += '/' + segment;
    }
    const QUrl url(m_base + QStringLiteral("/update") + QString::fromLatin1(encoded), QUrl::StrictMode);
    // What the answer names is installed: plain HTTP only on this machine.
    const bool secure = url.scheme() == QLatin1String("https")
                        || (url.scheme() == QLatin1String("http") && ytoken::isLoopbackUrl(url));
    if (!url.isValid() || !secure)
        return setError(Error(Error::InvalidRequest, QStringLiteral("Invalid update server address")));
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", m_userAgent);
    return getWithoutToken(request);
}

Channel CheckUpdateTask::readChannel(const QByteArray &body, const QString &base, Error *error)
{
    QXmlStreamReader reader(body);
    // The qualifier is needed: the member of the same name hides the namespace's reader.
    Channel c = Yftp::readChannel(reader, error);
    for (ChannelFile *f : {&c.winInstaller, &c.winScript, &c.macInstaller, &c.macScript})
        f->url = placeOnBase(f->url, base);
    return c;
}

void CheckUpdateTask::parseData(const QByteArray &data)
{
    Error e;
    channel = readChannel(data, m_base, &e);
    if (e.isError()) {
        channel = Channel();
        setError(Error(Error::XmlError, QStringLiteral("Unreadable update channel: %1").arg(e.message())));
    }
    // Set last, because both the read and the reset above replace the whole channel, its
    // forceUpdate included.
    forceUpdate = replyHeaders().value(QStringLiteral("x-forceupdate")) == QLatin1String("true");
    channel.forceUpdate = forceUpdate;
}

} // namespace Yftp
