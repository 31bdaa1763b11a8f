#pragma once

#include "networkrequest.h"
#include "yelvolinks.h"

#include <memory>

namespace Yftp {

// The key of the link service, sent as the query item "APIKEY". The
// application may replace the built-in default from its settings.
void setLinksApiKey(const QString &key);
QString linksApiKey();

// The web links of a user ("/rest/info/linksByUsername/<user>"); a public
// service: no bearer token is sent.
class GetLinksByUsernameTask : public NetworkRequest
{
    Q_OBJECT
public:
    GetLinksByUsernameTask(QString username, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);

    QString description() const override;
    Error start() override;
    YelvoLinks links() const;

protected:
    void parseData(const QByteArray &data) override;

private:
    QString m_name;
    std::shared_ptr<LinksByUsernameResult> m_result;
};

// The web links of a customer group ("/rest/info/linksByBrand/<group>").
class GetLinksByCustomerGroupTask : public NetworkRequest
{
    Q_OBJECT
public:
    GetLinksByCustomerGroupTask(QString customerGroup, YNetworkAccessManager *networkAccess,
                                QObject *parent = nullptr);

    QString description() const override;
    Error start() override;
    YelvoLinks links() const;

protected:
    void parseData(const QByteArray &data) override;

private:
    QString m_name;
    std::shared_ptr<LinksByCustomerGroupResult> m_result;
};

GetLinksByUsernameTask *makeGetLinksByUsernameTask(const QString &username, YNetworkAccessManager *networkAccess);

} // namespace Yftp
