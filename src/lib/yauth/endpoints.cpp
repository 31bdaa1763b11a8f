#include "endpoints.h"

#include "requestcontext.h"
#include "whitelabel.h"
#include "ywsettings.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

namespace yauth::endpoints {

namespace {

// The value of a setting, or the fallback when it is not set.
QString settingValue(const QString &key, const QString &fallback)
{
    const QString value = YWSettings::openBackingStore()->value(key).toString();
    return value.isEmpty() ? fallback : value;
}

QMutex overridesLock;

QHash<QString, QString> &overrides()
{
    static QHash<QString, QString> values;
    return values;
}

QString value(const char *key, const QString &fallback)
{
    {
        QMutexLocker lock(&overridesLock);
        const auto it = overrides().constFind(QLatin1String(key));
        if (it != overrides().constEnd())
            return it.value();
    }
    return settingValue(QLatin1String(key), fallback);
}

} // namespace

void set_value(const QString &key, const QString &value)
{
    QMutexLocker lock(&overridesLock);
    if (value.isEmpty())
        overrides().remove(key);
    else
        overrides().insert(key, value);
}

QString api_host()
{
    // By default the "api" service of the client's endpoint table.
    const QString table = ClientRequestContext::endpoints().value(QStringLiteral("api")).value(QStringLiteral("api"));
    return value(ApiHostKey, table.isEmpty() ? QStringLiteral("https://api.yelvocloud.com") : table);
}

QString own_identity_host()
{
    return value(IdentityHostKey, QStringLiteral("https://id.yelvocloud.com"));
}

QString brand_identity_host(const QString &brand)
{
    static const QHash<QString, QString> hosts = {
        {QStringLiteral("PELTO"), QStringLiteral("https://id.pelto.com")},
        {QStringLiteral("SKARVEL"), QStringLiteral("https://id.skarvel.com")},
        {QStringLiteral("BRISHOLM"), QStringLiteral("https://id.brisholm.com")},
        {QStringLiteral("MARVONA_CLOUD"), QStringLiteral("https://id.marvona.se")},
    };
    const QString key = QStringLiteral("yauth/identityhost/") + brand;
    return settingValue(key, hosts.value(brand, own_identity_host()));
}

QString links_api_key()
{
    // The brand table holds the key the service published for this brand.
    return value(LinksApiKeyKey, WhiteLabel::instance()->linksApiKey());
}

QString own_client_secret()
{
    return value(ClientSecretKey, QStringLiteral("5d0f3a7c-94be-4c21-8f6e-2b7a91c4e0d8"));
}

} // namespace yauth::endpoints
