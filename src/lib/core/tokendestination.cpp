/*
 * Decides whether a credential may be sent to an address. tokenDestinationError() checks the
 * address itself, then its scheme, then whether its origin is known from the client's endpoint
 * table, the API host, the discovered endpoints or the registered providers. The last two live in
 * tables shared by the whole process and guarded by one mutex. An address that no source names is
 * refused.
 */
#include "tokendestination.h"

#include "requestcontext.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>

namespace ytoken {

namespace {

// Guards both tables below; hold it whenever providers() or discovered() is used.
QMutex g_lock;

// A local static is built at first use, so a source can register during static initialisation of
// another unit.
QHash<QString, OriginProvider> &providers()
{
    static QHash<QString, OriginProvider> table;
    return table;
}

QList<QUrl> &discovered()
{
    static QList<QUrl> list;
    return list;
}

// Gives a missing port its scheme's default, so an https address without a port equals one with
// port 443. Other schemes without a port yield -1.
int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("http") ? 80 : scheme == QLatin1String("https") ? 443 : -1);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
           && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

// Whether url is at origin, an address with a host.
bool isAt(const QUrl &url, const QUrl &origin)
{
    return origin.isValid() && !origin.host().isEmpty() && sameOrigin(origin, url);
}

bool isAtAny(const QUrl &url, const QList<QUrl> &origins)
{
    return std::any_of(origins.cbegin(), origins.cend(), [&url](const QUrl &origin) { return isAt(url, origin); });
}

// Whether url is at one of the service's origins. Asked at every request
// that carries a token: the sources are asked one after another, until one
// names the url's origin.
bool isKnownOrigin(const QUrl &url)
{
    const ClientRequestContext::Endpoints table = ClientRequestContext::endpoints();
    for (const auto &service : table) {
        for (const QString &base : service) {
            if (isAt(url, QUrl(base)))
                return true;
        }
    }
    if (isAt(url, QUrl(ClientRequestContext::apiHost())))
        return true;
    QList<OriginProvider> sources;
    {
        QMutexLocker lock(&g_lock);
        if (isAtAny(url, discovered()))
            return true;
        // Copies the functions so that they can run after the unlock. The mutex is not recursive:
        // a provider that called setOriginProvider() under it would deadlock.
        sources = providers().values();
    }
    // Asked outside the lock: a provider may read settings of its own.
    return std::any_of(sources.cbegin(), sources.cend(),
                       [&url](const OriginProvider &provider) { return isAtAny(url, provider()); });
}

} // namespace

bool isLoopbackUrl(const QUrl &url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    // Accepts literal addresses; setAddress() does no name lookup, so a host name that merely
    // resolves to a loopback address is not accepted.
    return address.setAddress(host) && address.isLoopback();
}

Error tokenDestinationError(const QUrl &url)
{
    // The address as shown in error texts, without the parts that could carry a password or a
    // token.
    const auto shown = [&url] {
        return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    };
    if (!url.isValid() || url.host().isEmpty())
        return Error(Error::InvalidRequest, QStringLiteral("Refused to send credentials to an invalid address"));
    const QString scheme = url.scheme().toLower();
    // This comes before the origin check, so even a known origin is refused over plain http unless
    // it is a loopback host.
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopbackUrl(url))) {
        return Error(Error::InvalidRequest,
                     QStringLiteral("Refused to send credentials over an unencrypted connection to %1").arg(shown()));
    }
    if (isKnownOrigin(url))
        return Error();
    return Error(Error::InvalidRequest,
                 QStringLiteral("Refused to send credentials to %1: not a host of the service").arg(shown()));
}

void setOriginProvider(const QString &source, OriginProvider provider)
{
    QMutexLocker lock(&g_lock);
    if (provider)
        providers().insert(source, std::move(provider));
    else
        providers().remove(source);
}

void allowDiscoveredEndpoints(const QList<QUrl> &endpoints)
{
    QMutexLocker lock(&g_lock);
    for (const QUrl &endpoint : endpoints) {
        if (endpoint.isValid() && !endpoint.host().isEmpty()) {
            // Keeps scheme, host and port, so several endpoints on one server share a single
            // entry.
            const QUrl origin = endpoint.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment
                                                  | QUrl::RemoveUserInfo);
            if (!discovered().contains(origin))
                discovered() << origin;
        }
    }
}

// Withdraws the discovered origins; registered providers stay.
void clearDiscoveredEndpoints()
{
    QMutexLocker lock(&g_lock);
    discovered().clear();
}

} // namespace ytoken
