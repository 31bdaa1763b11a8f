/*
 * Resolves the addresses and credentials used for sign-in. Most lookups go through value(), which
 * takes a process-wide override first, then the stored setting, then the fallback passed in;
 * api_host() checks the overrides itself and then asks the request context. The overrides are
 * shared by all threads under one lock, and values are resolved anew on each call, so a change
 * made with set_value() shows at the next lookup.
 */
#include "endpoints.h"

#include "requestcontext.h"
#include "tokendestination.h"
#include "whitelabel.h"
#include "ywsettings.h"

#include <QHash>
#include <QStringList>
#include <QUrl>
#include <QMutex>
#include <QMutexLocker>

namespace yauth::endpoints {

namespace {

// The value of a setting, or the fallback when it is not set.
QString settingValue(const SettingKey &key, const QString &fallback)
{
    const QString value = YWSettings::instance()->stringValue(key);
    return value.isEmpty() ? fallback : value;
}

QMutex overridesLock;

// Callers must hold overridesLock while they use the returned table or an iterator into it.
QHash<QString, QString> &overrides()
{
    static QHash<QString, QString> values;
    return values;
}

QString value(const SettingKey &key, const QString &fallback)
{
    {
        // The inner scope releases the lock before the settings store is asked; the returned
        // string is copied while it is still held.
        QMutexLocker lock(&overridesLock);
        const auto it = overrides().constFind(key.key());
        if (it != overrides().constEnd())
            return it.value();
    }
    return settingValue(key, fallback);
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
    {
        QMutexLocker lock(&overridesLock);
        const auto it = overrides().constFind(settingkeys::YauthApiHost.key());
        if (it != overrides().constEnd())
            return it.value();
    }
    return ClientRequestContext::apiHost();
}

QString own_identity_host()
{
    return value(settingkeys::YauthIdentityHost, QStringLiteral("https://id.yelvocloud.com"));
}

namespace {
const QHash<QString, QString> &partnerHosts()
{
    static const QHash<QString, QString> hosts = {
        {QStringLiteral("PELTO"), QStringLiteral("https://id.pelto.com")},
        {QStringLiteral("SKARVEL"), QStringLiteral("https://id.skarvel.com")},
        {QStringLiteral("BRISHOLM"), QStringLiteral("https://id.brisholm.com")},
        {QStringLiteral("MARVONA_CLOUD"), QStringLiteral("https://id.marvona.se")},
    };
    return hosts;
}
} // namespace

QStringList partner_brands()
{
    return partnerHosts().keys();
}

QString brand_identity_host(const QString &brand)
{
    // The fallback is worked out first, and own_identity_host() takes and releases the lock on its
    // own. That matters because the mutex is not recursive. A brand missing from the table gets
    // the own identity host.
    return value(settingkeys::yauthBrandIdentityHost(brand), partnerHosts().value(brand, own_identity_host()));
}

void register_token_destinations()
{
    // A static initialiser runs once even with concurrent callers, so the provider is registered a
    // single time. The provider builds its list when called, and so picks up later overrides.
    static const bool registered = [] {
        ytoken::setOriginProvider(QStringLiteral("sign-in"), [] {
            QList<QUrl> origins{QUrl(api_host()), QUrl(own_identity_host())};
            for (const QString &brand : partner_brands())
                origins << QUrl(brand_identity_host(brand));
            return origins;
        });
        return true;
    }();
    Q_UNUSED(registered);
}

QString links_api_key()
{
    // The brand table holds the key the service published for this brand.
    return value(settingkeys::YauthLinksApiKey, WhiteLabel::instance()->linksApiKey());
}

QString own_client_secret()
{
    return value(settingkeys::YauthClientSecret, QStringLiteral("5d0f3a7c-94be-4c21-8f6e-2b7a91c4e0d8"));
}

} // namespace yauth::endpoints
