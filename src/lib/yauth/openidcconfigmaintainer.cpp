/*
 * Resolves a brand to a ready client configuration in two chained requests. get answers from the
 * table if the entry is already loaded; otherwise lookup_realm asks the service for the realm
 * address and load_discovery fetches and checks that realm's document, then fills the shared
 * entry. The mutex guards the table and is released before a callback runs. A failure at any stage
 * hands out a fresh default configuration and leaves the entry unloaded, so a later get tries
 * again.
 */
#include "openidcconfigmaintainer.h"

#include "endpoints.h"
#include "clock.h"
#include "jsonfields.h"
#include "tokendestination.h"
#include "utils.h"

#include "ynetworkaccessmanager.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <log4cxx/logger.h>

namespace yauth {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("oidcm");

// Discovery and lookup requests give up after this long without an answer.
constexpr int lookupTimeoutMs = 30000;

// Gives the path for a row's initial url only: get never requests that url, and load_discovery
// overwrites it with the address it really used.
QString realmPath(const QString &realm)
{
    return QStringLiteral("/auth/realms/%1/.well-known/openid-configuration").arg(realm);
}

// Yields 0 when no HTTP answer arrived, for example after a timeout, because the attribute is then
// unset.
int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// An identity provider named by a service answer is trusted only over https,
// or over plain http on the loopback interface.
bool isAcceptableRealm(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    if (url.scheme() != QLatin1String("http"))
        return false;
    if (url.host() == QLatin1String("localhost"))
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

// Lets a path be appended with exactly one slash and lets two realm addresses be compared
// regardless of how they end; "a//" becomes "a".
QString withoutTrailingSlash(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

// The static keeps one reference until the process exits. The request callbacks hold a plain this
// pointer, so a separately created maintainer has to outlive its running requests.
std::shared_ptr<openidcconfigmaintainer> openidcconfigmaintainer::instance()
{
    static const std::shared_ptr<openidcconfigmaintainer> maintainer = std::make_shared<openidcconfigmaintainer>();
    return maintainer;
}

openidcconfigmaintainer::openidcconfigmaintainer()
{
    endpoints::register_token_destinations();
    fill_table();
}

// Takes no lock itself: reset calls it with m_lock held and QMutex is not recursive, while in the
// constructor no other thread can reach the object yet.
void openidcconfigmaintainer::fill_table()
{
    const QString callback = QStringLiteral("/callback");
    const QString client = QStringLiteral("desktop");
    const QString own = endpoints::own_identity_host();
    // Port 0 is a placeholder until get stores the caller's port. The secret stays empty for a
    // brand that passes none.
    auto row = [&](const QString &brand, const QString &host, const QString &realm, const QString &secret = QString()) {
        m_table.insert(brand, std::make_shared<openidcconfig>(host + realmPath(realm), callback, client, secret, 0));
    };
    auto brandHost = [](const char *brand) { return endpoints::brand_identity_host(QLatin1String(brand)); };

    row(QStringLiteral("PELTO"), brandHost("PELTO"), QStringLiteral("pelto"));
    row(QStringLiteral("CUST"), own, QStringLiteral("yelvocloud"), endpoints::own_client_secret());
    row(QStringLiteral("SKARVEL"), brandHost("SKARVEL"), QStringLiteral("skarvel"));
    row(QStringLiteral("BRISHOLM"), brandHost("BRISHOLM"), QStringLiteral("brisholm"));
    // These brands share host and realm with CUST but carry no client secret. Each still gets its
    // own object, so loading one does not mark the others as loaded.
    for (const char *reseller : {"VOLTAGARD", "NORVALT", "SVELTURA", "KALDOR", "FENNIXA", "ORDANA_NO", "KVISTEL"})
        row(QLatin1String(reseller), own, QStringLiteral("yelvocloud"));
    row(QStringLiteral("ORBELIA"), own, QStringLiteral("orbelia"));
    row(QStringLiteral("MARVONA_CLOUD"), brandHost("MARVONA_CLOUD"), QStringLiteral("marvona_se"));
}

void openidcconfigmaintainer::reset()
{
    // Configurations already handed out stay alive through their shared pointers but no longer
    // belong to the table, so later loads do not update them.
    QMutexLocker lock(&m_lock);
    m_table.clear();
    fill_table();
}

std::shared_ptr<openidcconfig> openidcconfigmaintainer::entry(const QString &brand) const
{
    QMutexLocker lock(&m_lock);
    return m_table.value(brand);
}

// Adapts the two-argument callback to the overload below by dropping the error; the lookup itself
// is the same.
void openidcconfigmaintainer::get(std::shared_ptr<YNetworkAccessManager> network, const QString &brand,
                                  done_func done, int port)
{
    get(std::move(network), brand,
        result_func([done = std::move(done)](std::shared_ptr<openidcconfig> cfg, bool ok, Error) { done(cfg, ok); }),
        port);
}

// Calls for one brand that overlap before the first has finished each run their own lookup, and
// the later one overwrites the same entry.
void openidcconfigmaintainer::get(std::shared_ptr<YNetworkAccessManager> network, const QString &brand,
                                  result_func done, int port)
{
    std::shared_ptr<openidcconfig> cfg;
    {
        QMutexLocker lock(&m_lock);
        cfg = m_table.value(brand);
        if (cfg) {
            // Set even on a loaded entry, because redirect_uri() is built from it. The entry is
            // shared, so the port of the latest call counts for every holder.
            cfg->port = port;
            if (cfg->loaded) {
                // done may call back into this object, for instance into entry(), which would
                // deadlock on the non-recursive mutex if it were still held.
                lock.unlock();
                done(cfg, true, Error());
                return;
            }
        }
    }
    if (!cfg) {
        qWarning("No such provider: %s", qPrintable(brand));
        done(std::make_shared<openidcconfig>(), false,
             Error(Error::DoesNotExist, QStringLiteral("No such provider: %1").arg(brand)));
        return;
    }

    // The callback's copy of network keeps the manager alive until the chain has ended, even if
    // the caller lets go of it.
    lookup_realm(network, brand, [this, network, brand, done](QUrl realm, Error err) {
        if (err.isError()) {
            done(std::make_shared<openidcconfig>(), false, err);
            return;
        }
        load_discovery(network, brand, realm, done);
    });
}

void openidcconfigmaintainer::lookup_realm(const std::shared_ptr<YNetworkAccessManager> &network,
                                           const QString &brand, url_func done)
{
    // The brand may come from a service answer: it is one path segment.
    if (!is_path_segment_name(brand)) {
        done(QUrl(), Error(Error::InvalidRequest, QStringLiteral("Invalid brand for a path: \"%1\"").arg(brand)));
        return;
    }
    QUrl url(endpoints::api_host() + QStringLiteral("/rest/info/linksByBrand/")
             + QString::fromLatin1(QUrl::toPercentEncoding(brand)));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("APIKEY"), endpoints::links_api_key());
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", user_agent());
    request.setTransferTimeout(yclock::limitMs(lookupTimeoutMs));
    qWarning("TODO: Add language AND country parameters");

    // The lookup carries the API key: only to a host of the service.
    const Error refused = ytoken::tokenDestinationError(url);
    // The refusal is queued on the manager's event loop, so done runs after get has returned, as
    // it does for a real network answer.
    if (refused.isError()) {
        LOG4CXX_WARN(logger, refused.text.toStdString());
        QMetaObject::invokeMethod(network.get(), [done, refused] { done(QUrl(), refused); }, Qt::QueuedConnection);
        return;
    }
    QNetworkReply *reply = network->get(request);
    // A transfer timeout also ends in finished, with an error set, so done is reached through the
    // branch below. Deleting the reply drops this connection and with it the captured manager
    // reference.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, network, done]() {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            // Qt's error text repeats the whole URL: keep the API key out of it.
            const QString text = redact_url_in_text(reply->errorString(), reply->request().url());
            LOG4CXX_WARN(logger, QStringLiteral("unable to lookup %1 [%3] => %2")
                                     .arg(loggable_url(reply->request().url()), text)
                                     .arg(statusOf(reply))
                                     .toStdString());
            done(QUrl(), Error(Error::ConnectionError, text));
            return;
        }
        const QJsonObject answer = json::parse_object(reply->readAll());
        const QString realm = withoutTrailingSlash(answer.value(QStringLiteral("realmUrl")).toString());
        // Also covers an answer that lacks realmUrl or holds a non-string there, since toString()
        // then gives an empty string.
        if (realm.isEmpty()) {
            done(QUrl(), Error(Error::UnkownError, QStringLiteral("No url in result")));
            return;
        }
        const QUrl realmUrl(realm);
        if (!isAcceptableRealm(realmUrl)) {
            const Error err(Error::SSLError,
                            QStringLiteral("Identity provider %1 refused: https is required").arg(loggable_url(realmUrl)));
            LOG4CXX_WARN(logger, err.text.toStdString());
            done(QUrl(), err);
            return;
        }
        done(realmUrl, Error());
    });
}

void openidcconfigmaintainer::load_discovery(const std::shared_ptr<YNetworkAccessManager> &network,
                                             const QString &brand, const QUrl &realm, result_func done)
{
    // realm arrives without a trailing slash, so "/auth/realms/orbelia/" in the answer leads to
    // "/auth/realms/orbelia/.well-known/openid-configuration".
    const QUrl url(realm.toString() + QStringLiteral("/.well-known/openid-configuration"));
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", user_agent());
    request.setTransferTimeout(yclock::limitMs(lookupTimeoutMs));

    QNetworkReply *reply = network->get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, network, brand, realm, url, done]() {
        reply->deleteLater();
        // Captures by reference, so it may only be called inside this slot and must not be stored.
        auto fail = [&](const Error &err) { done(std::make_shared<openidcconfig>(), false, err); };
        if (reply->error() != QNetworkReply::NoError) {
            LOG4CXX_WARN(logger, QStringLiteral("unable to load %1 [%3] => %2")
                                     .arg(loggable_url(url), redact_url_in_text(reply->errorString(), url))
                                     .arg(statusOf(reply))
                                     .toStdString());
            const QString text = redact_url_in_text(reply->errorString(), url);
            qWarning("OPS: %d => %s for get request", statusOf(reply), qPrintable(text));
            fail(Error(Error::ConnectionError, text));
            return;
        }

        const QJsonObject document = json::parse_object(reply->readAll());
        if (document.isEmpty()) {
            const Error err(Error::InvalidRequest, QStringLiteral("Discovery document of %1 is not JSON").arg(loggable_url(url)));
            LOG4CXX_WARN(logger, err.text.toStdString());
            fail(err);
            return;
        }
        auto identity = std::make_shared<identityobj>(document);
        // The token endpoint is the one endpoint a document must have here; the others may be
        // empty.
        if (identity->token_endpoint.isEmpty()) {
            const Error err(Error::InvalidRequest, QStringLiteral("Discovery document of %1 has no token endpoint").arg(loggable_url(url)));
            LOG4CXX_WARN(logger, err.text.toStdString());
            fail(err);
            return;
        }
        // OpenID Connect discovery requires the issuer to match the address the document was
        // requested for. This check has to stay ahead of allowDiscoveredEndpoints, or a document
        // of another issuer could get its endpoints admitted.
        if (withoutTrailingSlash(identity->issuer) != withoutTrailingSlash(realm.toString())) {
            const Error err(Error::InvalidRequest, QStringLiteral("Issuer %1 does not match the realm %2")
                                                      .arg(identity->issuer, realm.toString()));
            LOG4CXX_WARN(logger, err.text.toStdString());
            fail(err);
            return;
        }

        // The document vouches for its endpoints: they may receive the
        // sign-in secrets from now on.
        ytoken::allowDiscoveredEndpoints({QUrl(identity->token_endpoint), QUrl(identity->userinfo_endpoint),
                                          QUrl(identity->end_session_endpoint), QUrl(identity->registration_endpoint),
                                          QUrl(identity->token_introspection_endpoint),
                                          QUrl(identity->authorization_endpoint)});

        // Looked up again instead of being carried along from get: after a reset() in the meantime
        // the result then lands in the current entry, not in a detached one.
        std::shared_ptr<openidcconfig> cfg;
        {
            QMutexLocker lock(&m_lock);
            cfg = m_table.value(brand);
            if (cfg) {
                cfg->url = url.toString();
                cfg->identity = identity;
                cfg->loaded = true;
            }
        }
        // Not expected, since get found the brand before starting and reset() restores the same
        // rows.
        if (!cfg) {
            qWarning("UNEXPECTED FATAL ERROR");
            fail(Error(Error::InvalidState, QStringLiteral("No such provider: %1").arg(brand)));
            return;
        }
        done(cfg, true, Error());
    });
}

} // namespace yauth
