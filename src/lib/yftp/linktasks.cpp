/*
 * Looks up links by user name or by customer group, with an API key in the query in place of the
 * user's token. The shared start() encodes the name as one path segment, appends it to the prefix
 * that the derived class supplied and sends the request; the derived parseData() then reads the
 * answer into its result object. The key is chosen as each task starts.
 */
#include "linktasks.h"

#include "requestfactories.h"
#include "ywsettings.h"

#include <QMutex>
#include <QSettings>

namespace Yftp {

namespace {

// A deployment replaces the key through this setting; its default is the
// service's published key.
const char kDefaultLinksApiKey[] = "Qp0sQoHt40pgh5vgEc2iSjVf2jYu8V";

QMutex g_keyMutex;
QString g_linksApiKey; // set by the application or a test; empty: the setting

} // namespace

// An empty key removes the override, so that linksApiKey() goes back to the setting. Tasks already
// started keep the key they were sent with.
void setLinksApiKey(const QString &key)
{
    QMutexLocker lock(&g_keyMutex);
    g_linksApiKey = key;
}

QString linksApiKey()
{
    {
        // The inner block releases the mutex before the settings are read, so it is not held
        // during a call into other code.
        QMutexLocker lock(&g_keyMutex);
        if (!g_linksApiKey.isEmpty())
            return g_linksApiKey;
    }
    const QString configured = YWSettings::instance()->stringValue(settingkeys::LinksApiKey);
    return configured.isEmpty() ? QLatin1String(kDefaultLinksApiKey) : configured;
}

LinksLookupTask::LinksLookupTask(QByteArray prefix, QString description, QString name,
                                 YNetworkAccessManager *networkAccess, QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_prefix(std::move(prefix)),
      m_description(std::move(description)),
      m_name(std::move(name))
{
}

Error LinksLookupTask::start()
{
    Error invalid;
    // A name that cannot be encoded ends the task here, before any request is made.
    const QByteArray segment = encodePathSegment(m_name, &invalid);
    if (invalid.code() != Error::NoError)
        return setError(invalid);
    // The segment is encoded already, hence the builder for encoded paths: a second encoding would
    // turn "%20" into "%2520".
    QNetworkRequest request = buildRequest(buildUrlEncoded(m_prefix + segment, {{QStringLiteral("APIKEY"), linksApiKey()}}, false));
    request.setRawHeader("Accept", "application/xml");
    return getWithoutToken(request);
}

// The result object is created here rather than on arrival, so it exists even when the request
// fails.
GetLinksByUsernameTask::GetLinksByUsernameTask(QString username, YNetworkAccessManager *networkAccess, QObject *parent)
    : LinksLookupTask("/rest/info/linksByUsername/", QStringLiteral("GetLinksByUsername"), std::move(username),
                      networkAccess, parent),
      m_result(std::make_shared<LinksByUsernameResult>())
{
}

void GetLinksByUsernameTask::parseData(const QByteArray &data)
{
    // A body that cannot be read becomes the error of the task, although the transfer itself
    // succeeded.
    const Error read = readLinksByUsername(*m_result, data);
    if (read.code() != Error::NoError)
        setError(read);
}

// The customer group is sent as the path segment after "linksByBrand/".
GetLinksByCustomerGroupTask::GetLinksByCustomerGroupTask(QString customerGroup, YNetworkAccessManager *networkAccess,
                                                         QObject *parent)
    : LinksLookupTask("/rest/info/linksByBrand/", QStringLiteral("GetLinksByCustomerGroup"), std::move(customerGroup),
                      networkAccess, parent),
      m_result(std::make_shared<LinksByCustomerGroupResult>())
{
}

void GetLinksByCustomerGroupTask::parseData(const QByteArray &data)
{
    const Error read = readLinksByCustomerGroup(*m_result, data);
    if (read.code() != Error::NoError)
        setError(read);
}

GetLinksByUsernameTask *makeGetLinksByUsernameTask(const QString &username, YNetworkAccessManager *networkAccess)
{
    return makeTask<GetLinksByUsernameTask>(username, networkAccess);
}

} // namespace Yftp
