#include "linktasks.h"

#include "requestfactories.h"

#include <QMutex>

namespace Yftp {

namespace {

QMutex g_keyMutex;
QString g_linksApiKey = QStringLiteral("Qp7wRzKn58vbu1xsKe6tWqNm4hLp2Z");

// Builds and sends the public lookup of prefix + name.
Error sendLookup(const QByteArray &prefix, const QString &name,
                 const std::function<QNetworkRequest(const QUrl &)> &build,
                 const std::function<Error(const QNetworkRequest &)> &send)
{
    Error invalid;
    const QByteArray segment = encodePathSegment(name, &invalid);
    if (invalid.code() != Error::NoError)
        return invalid;
    QNetworkRequest request = build(buildUrlEncoded(prefix + segment, {{QStringLiteral("APIKEY"), linksApiKey()}}, false));
    request.setRawHeader("Accept", "application/xml");
    return send(request);
}

} // namespace

void setLinksApiKey(const QString &key)
{
    QMutexLocker lock(&g_keyMutex);
    g_linksApiKey = key;
}

QString linksApiKey()
{
    QMutexLocker lock(&g_keyMutex);
    return g_linksApiKey;
}

GetLinksByUsernameTask::GetLinksByUsernameTask(QString username, YNetworkAccessManager *networkAccess, QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_name(std::move(username)),
      m_result(std::make_shared<LinksByUsernameResult>())
{
}

QString GetLinksByUsernameTask::description() const
{
    return QStringLiteral("GetLinksByUsername");
}

Error GetLinksByUsernameTask::start()
{
    const Error started = sendLookup(
        "/rest/info/linksByUsername/", m_name, [this](const QUrl &url) { return buildRequest(url); },
        [this](const QNetworkRequest &r) { return getWithoutToken(r); });
    return started.code() == Error::NoError ? started : setError(started);
}

void GetLinksByUsernameTask::parseData(const QByteArray &data)
{
    const Error read = readLinksByUsername(*m_result, data);
    if (read.code() != Error::NoError)
        setError(read);
}

YelvoLinks GetLinksByUsernameTask::links() const
{
    return toYelvoLinks(*m_result, error());
}

GetLinksByCustomerGroupTask::GetLinksByCustomerGroupTask(QString customerGroup, YNetworkAccessManager *networkAccess,
                                                         QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_name(std::move(customerGroup)),
      m_result(std::make_shared<LinksByCustomerGroupResult>())
{
}

QString GetLinksByCustomerGroupTask::description() const
{
    return QStringLiteral("GetLinksByCustomerGroup");
}

Error GetLinksByCustomerGroupTask::start()
{
    const Error started = sendLookup(
        "/rest/info/linksByBrand/", m_name, [this](const QUrl &url) { return buildRequest(url); },
        [this](const QNetworkRequest &r) { return getWithoutToken(r); });
    return started.code() == Error::NoError ? started : setError(started);
}

void GetLinksByCustomerGroupTask::parseData(const QByteArray &data)
{
    const Error read = readLinksByCustomerGroup(*m_result, data);
    if (read.code() != Error::NoError)
        setError(read);
}

YelvoLinks GetLinksByCustomerGroupTask::links() const
{
    return toYelvoLinks(*m_result, error());
}

GetLinksByUsernameTask *makeGetLinksByUsernameTask(const QString &username, YNetworkAccessManager *networkAccess)
{
    return makeTask<GetLinksByUsernameTask>(username, networkAccess);
}

} // namespace Yftp
