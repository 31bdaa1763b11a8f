#pragma once

// The sign-in library running with a stored token, as after a sign-in: the
// upload engine asks it for tokens the way it does in the client.

#include "accountuser.h"
#include "queuedsignalspy.h"
#include "requestcontext.h"
#include "servicehosts.h"
#include "yauth.h"
#include "yftpstub.h"
#include "tokensource.h"
#include "yupl.h"
#include "ywsettings.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QtTest>

#include <memory>

inline bool startSignInWithToken(const QString &accessToken)
{
    struct MemoryStore
    {
        QMutex lock;
        QHash<QString, QByteArray> values;
    };
    auto storage = std::make_shared<MemoryStore>();
    const QJsonObject token{{QStringLiteral("access_token"), accessToken},
                            {QStringLiteral("refresh_token"), QStringLiteral("refresh")},
                            {QStringLiteral("id_token"), QStringLiteral("id")},
                            {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                            {QStringLiteral("expires_in"), 10LL * 365 * 86400}};
    storage->values.insert(QStringLiteral("yauth.token"), QJsonDocument(token).toJson(QJsonDocument::Compact));
    yauth::yauthconfig config;
    config.user_agent = "yelvo-upload-test";
    auto m = yauth::start(yauth::startconfig{
        [storage](const QString &key) {
            QMutexLocker guard(&storage->lock);
            return storage->values.value(key);
        },
        [storage](const QString &key, const QByteArray &value) {
            QMutexLocker guard(&storage->lock);
            storage->values.insert(key, value);
        },
        []() { return std::make_shared<yauth::credentials>(yauth::credentials{QStringLiteral("alice"), QString()}); },
        config});
    if (!m)
        return false;
    // The manager reports from the sign-in thread: record in this one.
    QueuedSignalSpy loaded(m.get(), &yauth::manager::initial_token_loaded);
    yauth::initialize();
    if (!loaded.wait(10000) && loaded.isEmpty())
        return false;
    return loaded.at(0).at(0).toBool();
}

// The file-service client, the sign-in library and the upload engine wired to
// one service for the user "alice", as the start-up sequence sets them up; the
// upload queue goes to queuePrefix.
inline bool wireClientToService(const QUrl &base, const QString &token, const QString &queuePrefix)
{
    Yftp::HostTable hosts;
    hosts["default"]["default"] = base.toString();
    Yftp::initialize("Desktop_Yelvo_Test/1.0", "PC", hosts,
                     [token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
    ServiceHosts serviceHosts = ServiceHosts::defaults();
    serviceHosts.api = base.toString();
    serviceHosts.upload = base.toString();
    serviceHosts.tasks = base.toString();
    setServiceHosts(serviceHosts);
    Yftp::stub::initialize();
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, base.toString());
    if (!startSignInWithToken(token))
        return false;
    if (yupl::initialize(queuePrefix, ClientRequestContext::allocateUrl()).isError())
        return false;
    yupl::config cfg;
    cfg.devicename = QStringLiteral("PC");
    cfg.useragent = QStringLiteral("yelvo-backup-test");
    yupl::update_config(cfg);
    return true;
}
