/*
 * Turns a service path or a full web address into one HTTP request and hands on the answer, kept
 * whole for GET and POST and passed on in pieces for streams. The constructors only store their
 * arguments. Each start() lets servicePath() settle the target, ends with setError() if that was
 * refused, and otherwise builds the request from the target and the stored parameters.
 */
#include "generictasks.h"

namespace Yftp {

namespace {

bool isAddress(const QString &uri)
{
    return uri.startsWith(QLatin1String("https://")) || uri.startsWith(QLatin1String("http://"));
}

// Where a request for the uri goes: an absolute address as it is, anything
// else below the service with a leading "/". A path below the service that
// the service cannot take is refused into *refused.
QString servicePath(const QString &uri, Error *refused)
{
    // *refused is left untouched here, so the caller has to pass in an Error that holds no error
    // yet.
    if (isAddress(uri))
        return uri;
    // "info/x" becomes "/info/x"; a path that already starts with a slash stays as it is.
    const QString path = uri.startsWith(QLatin1Char('/')) ? uri : QLatin1Char('/') + uri;
    *refused = checkPath(path);
    return path;
}

} // namespace

GetTask::GetTask(QString uri, YNetworkAccessManager *networkAccess, QObject *parent)
    : GetTask(std::move(uri), networkAccess, QStringHash(), parent)
{
}

GetTask::GetTask(QString uri, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent)
    : KeptAnswerTask(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_uri(std::move(uri)),
      m_params(std::move(params))
{
}

QString GetTask::description() const
{
    return QStringLiteral("GET %1").arg(m_uri);
}

Error GetTask::start()
{
    Error refused;
    const QString path = servicePath(m_uri, &refused);
    if (refused.code() != Error::NoError)
        return setError(refused);
    setTimeout(60);
    return get(createRequest(path, m_params, true));
}

// The empty body passed on here is what makes start() choose the form POST.
PostTask::PostTask(QString path, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent)
    : PostTask(std::move(path), networkAccess, QByteArray(), QByteArray(), std::move(params), parent)
{
}

PostTask::PostTask(QString path, YNetworkAccessManager *networkAccess, QByteArray body, QByteArray contentType,
                   QStringHash params, QObject *parent)
    : KeptAnswerTask(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_path(std::move(path)),
      m_params(std::move(params)),
      m_body(std::move(body)),
      m_contentType(std::move(contentType))
{
}

QString PostTask::description() const
{
    return QStringLiteral("POST %1").arg(m_path);
}

Error PostTask::start()
{
    Error refused;
    const QString path = servicePath(m_path, &refused);
    if (refused.code() != Error::NoError)
        return setError(refused);
    const QNetworkRequest r = buildRequest(buildUrl(path, m_params, true));
    // The body alone decides: with an empty one the content type goes unused, even if it was
    // given. The parameters travel in the URL in both cases.
    if (!m_body.isEmpty())
        return postData(r, QString::fromUtf8(m_contentType), m_body);
    return postForm(r, QByteArray());
}

StreamTask::StreamTask(QString path, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent, RateControlled),
      m_path(std::move(path)),
      m_params(std::move(params))
{
}

QString StreamTask::description() const
{
    return QStringLiteral("STREAM %1").arg(m_path);
}

Error StreamTask::start()
{
    Error refused;
    const QString path = servicePath(m_path, &refused);
    if (refused.code() != Error::NoError)
        return setError(refused);
    return get(createRequest(path, m_params, true));
}

// Nothing is kept in this class, so a receiver has to be connected to streamed() before data
// arrives or it misses those pieces.
void StreamTask::addData(const QByteArray &data)
{
    emit streamed(data);
}

void StreamTask::parseData(const QByteArray &data)
{
    emit streamed(data);
}

} // namespace Yftp
