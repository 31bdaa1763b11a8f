/*
 * Decides how an address may be opened (not at all, as it is, or with the user's login token) and
 * builds full share addresses. The service's host comes from the links, with the brand's host as
 * the fallback; isServiceAddress compares an address with both hosts, and treatment rests on its
 * answer for web addresses.
 */
#include "traylinks.h"

#include "logging.h"
#include "whitelabel.h"

#include <QHostAddress>

namespace traylinks {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TRAY");
    return l;
}

// A host as an address: a text without a scheme is an https host.
QUrl hostAddress(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QUrl();
    QUrl url(t.contains(QLatin1String("://")) ? t : QStringLiteral("https://") + t);
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    return url;
}

bool isLoopback(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // QHostAddress reads only literal addresses and looks up no names, so any other host name
    // gives a null address and counts as not loopback.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

int portOf(const QUrl &url)
{
    // An address without a port gets its scheme's default, so one with :443 written out and one
    // without it match under https.
    return url.port(url.scheme() == QLatin1String("http") ? 80 : 443);
}

bool sameHost(const QUrl &a, const QUrl &b)
{
    return !a.host().isEmpty() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

QUrl brandWebHost()
{
    return hostAddress(WhiteLabel::instance()->webHostShare());
}

} // namespace

QUrl serviceWebHost(const YelvoLinks &links)
{
    const QUrl fromLinks = hostAddress(links.link(YelvoLinks::DisplayName));
    if (fromLinks.isValid() && !fromLinks.isEmpty())
        return QUrl(fromLinks.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                       QUrl::StripTrailingSlash));
    const QUrl brand = brandWebHost();
    return QUrl(brand.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash));
}

bool isServiceAddress(const QUrl &url, const YelvoLinks &links)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http")) {
        if (!isLoopback(url.host()))
            return false;
    } else if (scheme != QLatin1String("https")) {
        return false;
    }
    // An address carrying a user name or password does not count as the service's, whatever its
    // host.
    if (!url.userInfo().isEmpty())
        return false;
    const QUrl service = serviceWebHost(links);
    const QUrl brand = brandWebHost();
    // The scheme must match too: a token never goes over http to a host the
    // service named as https.
    auto matches = [&](const QUrl &host) {
        return host.isValid() && host.scheme().toLower() == scheme && sameHost(url, host);
    };
    // The brand's host is accepted even when the links name another one.
    return matches(service) || matches(brand);
}

Treatment treatment(const QUrl &url, const YelvoLinks &links)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid()) {
        YLOG_INFO(logger(), "Not opening an invalid address");
        return Treatment::Refused;
    }
    // Comes before the host test, because a mail address has no host in the URL sense.
    if (scheme == QLatin1String("mailto"))
        return Treatment::Plain;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) {
        if (url.host().isEmpty()) {
            YLOG_INFO(logger(), "Not opening an address without a host");
            return Treatment::Refused;
        }
        // Must be asked before the plain case, or the service's own https pages would open without
        // the token.
        if (isServiceAddress(url, links))
            return Treatment::WithToken;
        // Plain http to a host that is not loopback falls through to the refusal below.
        if (scheme == QLatin1String("https") || isLoopback(url.host()))
            return Treatment::Plain;
    }
    YLOG_INFO(logger(), "Not opening an address of scheme \"%1\" on %2", url.scheme(), url.host());
    return Treatment::Refused;
}

QString publicShareAddress(const QString &sharePath, const YelvoLinks &links)
{
    const QString path = sharePath.trimmed();
    if (path.isEmpty())
        return QString();
    // A share that is already a full address comes back trimmed but otherwise unchanged.
    if (path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
        path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return path;
    const QString base = serviceWebHost(links).toString();
    if (base.isEmpty())
        return QString();
    return base + (path.startsWith(QLatin1Char('/')) ? path : QStringLiteral("/") + path);
}

} // namespace traylinks
