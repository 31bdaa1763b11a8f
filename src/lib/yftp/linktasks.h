#pragma once

#include "networkrequest.h"
#include "yelvolinks.h"

#include <memory>

namespace Yftp {

// The key of the link service, sent as the query item "APIKEY": the one set
// here, else the settings value "security/linksApiKey" (with the service's
// published key as its default).
void setLinksApiKey(const QString &key);
QString linksApiKey();

// A lookup of the public link service: prefix followed by one name as a
// single path segment, the "APIKEY" item and "Accept: application/xml"; no
// bearer token is sent. A name that cannot be a path segment fails the start.
class LinksLookupTask : public NetworkRequest
{
    Q_OBJECT
public:
    QString description() const override { return m_description; }
    Error start() override;

protected:
    LinksLookupTask(QByteArray prefix, QString description, QString name, YNetworkAccessManager *networkAccess,
                    QObject *parent);

private:
    QByteArray m_prefix;
    QString m_description;
    QString m_name;
};

// The web links of a user ("/rest/info/linksByUsername/<user>").
class GetLinksByUsernameTask : public LinksLookupTask
{
    Q_OBJECT
public:
    GetLinksByUsernameTask(QString username, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    YelvoLinks links() const { return toYelvoLinks(*m_result, error()); }

protected:
    void parseData(const QByteArray &data) override;

private:
    std::shared_ptr<LinksByUsernameResult> m_result;
};

// The web links of a customer group ("/rest/info/linksByBrand/<group>").
class GetLinksByCustomerGroupTask : public LinksLookupTask
{
    Q_OBJECT
public:
    GetLinksByCustomerGroupTask(QString customerGroup, YNetworkAccessManager *networkAccess,
                                QObject *parent = nullptr);
    YelvoLinks links() const { return toYelvoLinks(*m_result, error()); }

protected:
    void parseData(const QByteArray &data) override;

private:
    std::shared_ptr<LinksByCustomerGroupResult> m_result;
};

GetLinksByUsernameTask *makeGetLinksByUsernameTask(const QString &username, YNetworkAccessManager *networkAccess);

} // namespace Yftp
