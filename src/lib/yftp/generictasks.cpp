#include "generictasks.h"

namespace Yftp {

namespace {

QString servicePath(const QString &uri)
{
    if (uri.startsWith(QLatin1Char('/')) || uri.startsWith(QLatin1String("https://"))
        || uri.startsWith(QLatin1String("http://")))
        return uri;
    return QLatin1Char('/') + uri;
}

// A path below the service is refused when the service cannot take it;
// an absolute address goes as it is.
Error checkServicePath(const QString &path)
{
    if (path.startsWith(QLatin1String("https://")) || path.startsWith(QLatin1String("http://")))
        return Error();
    return checkPath(path);
}

} // namespace

GetTask::GetTask(QString uri, YNetworkAccessManager *networkAccess, QObject *parent)
    : GetTask(std::move(uri), networkAccess, QStringHash(), parent)
{
}

GetTask::GetTask(QString uri, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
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
    const QString path = servicePath(m_uri);
    const Error refused = checkServicePath(path);
    if (refused.code() != Error::NoError)
        return setError(refused);
    setTimeout(60);
    return get(createRequest(path, m_params, true));
}

void GetTask::parseData(const QByteArray &data)
{
    m_body = data;
}

PostTask::PostTask(QString path, YNetworkAccessManager *networkAccess, QStringHash params, QObject *parent)
    : PostTask(std::move(path), networkAccess, QByteArray(), QByteArray(), std::move(params), parent)
{
}

PostTask::PostTask(QString path, YNetworkAccessManager *networkAccess, QByteArray body, QByteArray contentType,
                   QStringHash params, QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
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
    const QString path = servicePath(m_path);
    const Error refused = checkServicePath(path);
    if (refused.code() != Error::NoError)
        return setError(refused);
    const QNetworkRequest r = buildRequest(buildUrl(path, m_params, true));
    if (!m_body.isEmpty())
        return postData(r, QString::fromUtf8(m_contentType), m_body);
    return postForm(r, QByteArray());
}

void PostTask::parseData(const QByteArray &data)
{
    m_data = data;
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
    const QString path = (m_path.startsWith(QLatin1String("http")) || m_path.startsWith(QLatin1Char('/')))
                             ? m_path
                             : QLatin1Char('/') + m_path;
    const Error refused = checkServicePath(path);
    if (refused.code() != Error::NoError)
        return setError(refused);
    return get(createRequest(path, m_params, true));
}

void StreamTask::addData(const QByteArray &data)
{
    emit streamed(data);
}

void StreamTask::parseData(const QByteArray &data)
{
    emit streamed(data);
}

} // namespace Yftp
