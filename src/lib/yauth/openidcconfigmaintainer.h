#pragma once

#include "openidcconfig.h"

#include "error.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class YNetworkAccessManager;

namespace yauth {

// The process-wide table from brand code to OpenID Connect client configuration.
// get() looks the brand's realm up through the links-by-brand service, loads
// the realm's discovery document once and hands the configuration on.
class openidcconfigmaintainer
{
public:
    using done_func = std::function<void(std::shared_ptr<openidcconfig>, bool)>;
    // As done_func, with the reason of a failure.
    using result_func = std::function<void(std::shared_ptr<openidcconfig>, bool, Error)>;

    static std::shared_ptr<openidcconfigmaintainer> instance();

    // Delivers the brand's configuration to done: the shared table entry and true
    // when it is loaded and usable, else a default configuration and false. done
    // runs exactly once, either before get returns or later on the network
    // manager's thread.
    void get(std::shared_ptr<YNetworkAccessManager> network, const QString &brand, done_func done, int port);
    void get(std::shared_ptr<YNetworkAccessManager> network, const QString &brand, result_func done, int port);

    // The table entry of a brand, or null.
    std::shared_ptr<openidcconfig> entry(const QString &brand) const;
    // Forgets every loaded document and restores the initial table.
    void reset();

    static QByteArray user_agent() { return QByteArrayLiteral("TestUserAgentYAuthThing"); }

    openidcconfigmaintainer();

private:
    using url_func = std::function<void(QUrl, Error)>;
    void lookup_realm(const std::shared_ptr<YNetworkAccessManager> &network, const QString &brand, url_func done);
    void load_discovery(const std::shared_ptr<YNetworkAccessManager> &network, const QString &brand,
                        const QUrl &realm, result_func done);
    void fill_table();

    mutable QMutex m_lock;
    QHash<QString, std::shared_ptr<openidcconfig>> m_table;
};

} // namespace yauth
