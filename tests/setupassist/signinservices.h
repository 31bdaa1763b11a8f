/*
 * Runs the client's sign-in side and the service it talks to in one test process. The emulator
 * comes first because its port supplies the settings and hosts; the sign-in library follows, then
 * the file service that draws its tokens from it, and the token store last. A second pair of
 * functions catches the client's set-up link: a script writes its port and secret to a file in the
 * test's folder, and the test connects from there. Both functions of that pair must be given the
 * same folder.
 */
#pragma once

// The client's sign-in services of a test process against the service
// emulator: settings and hosts from the emulator, the sign-in library, the
// file service's stub and the token store, and the account "alice" with the
// password "alice-password".

#include "accountuser.h"
#include "clientstate.h"
#include "emulator.h"
#include "endpoints.h"
#include "openidcconfigmaintainer.h"
#include "requestcontext.h"
#include "servicehosts.h"
#include "tokenstore.h"
#include "yauth.h"
#include "yftpstub.h"
#include "ywsettings.h"

#include "login.h"
#include "rpc.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QTest>

#include <memory>

// On false, no library has been started, though `*emulator` is already set. On true the caller
// keeps the emulator alive while the services run, and ends them with stop_signin_services.
inline bool start_signin_services(const QString &dir, std::unique_ptr<yemu::Emulator> *emulator)
{
    struct Memory
    {
        QMutex lock;
        QHash<QString, QByteArray> values;
    };
    yemu::Options options;
    options.dataDir = dir + QStringLiteral("/emulator");
    options.https = false;
    *emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    if (!(*emulator)->start(&why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    if (!(*emulator)->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password")))
        return false;
    // The line is space-separated key=value pairs. The value is everything after the first '=', so
    // "a/b=x=y" gives key "a/b" and value "x=y". Keys that the client does not declare are passed
    // over.
    for (const QString &pair : (*emulator)->settingsLine(false).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        const QString value = pair.section(QLatin1Char('='), 1);
        for (const SettingKey &declared : YWSettings::declaredKeys()) {
            if (declared.key() == key)
                YWSettings::instance()->setValue(declared, value);
        }
    }
    const QString host = QStringLiteral("127.0.0.1:%1").arg((*emulator)->httpUrl().port());
    ServiceHosts hosts;
    hosts.web = hosts.fileService = hosts.download = hosts.upload = hosts.tasks = hosts.api = hosts.development =
        host;
    setServiceHosts(hosts);
    yauth::endpoints::set_value(yauth::endpoints::ApiHostKey, (*emulator)->httpUrl().toString());
    yauth::openidcconfigmaintainer::instance()->reset();

    // Both callbacks hold the store by shared pointer, so it outlives this function for as long as
    // the library keeps either of them. The mutex lets them be called from different threads; an
    // unknown key reads as an empty array. Each start begins with an empty store.
    auto store = std::make_shared<Memory>();
    yauth::yauthconfig config;
    config.user_agent = "yelvo-setupprogram-test";
    config.brand_code = QStringLiteral("CUST");
    yauth::start(yauth::startconfig{
        [store](const QString &key) {
            QMutexLocker guard(&store->lock);
            return store->values.value(key);
        },
        [store](const QString &key, const QByteArray &value) {
            QMutexLocker guard(&store->lock);
            store->values.insert(key, value);
        },
        [] { return std::make_shared<yauth::credentials>(); }, config});
    yauth::initialize();
    // The token request is answered later through the callback, which therefore carries its own
    // copy of `answer`. It relies on the sign-in library started above.
    Yftp::initialize("yelvo-setupprogram-test", "Test PC", ClientRequestContext::endpoints(),
                     [](Yftp::TokenAnswer answer) {
                         yauth::request_access_token(
                             [answer](const QString &token, const Error &error) { answer(token, error); });
                     });
    Yftp::setUserNameSource([] { return clientstate::instance()->uname(); });
    Yftp::stub::initialize();
    TokenStore::create([] { return clientstate::instance()->uname(); });
    return true;
}

// Takes the stub down before the sign-in library it gets tokens from. The emulator is not touched;
// it stays with the caller.
inline void stop_signin_services()
{
    Yftp::stub::shutdown();
    yauth::shutdown();
}

// Makes the client's set-up link start a stand-in that hands the port and
// the secret to the test, which then runs the helper's link and window in
// process. Call before login::start_setup; take_link() after it.
inline QString stand_in_helper(const QString &dir)
{
    const QString script = dir + QStringLiteral("/helper.sh");
    const QString handed = dir + QStringLiteral("/handed");
    // A file left from an earlier call would let take_link read an old port and secret at once.
    QFile::remove(handed);
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    // The script writes to a .tmp file and renames it, so once the file exists it is complete.
    // `exec sleep` then keeps the process the client started running for up to 120 seconds.
    file.write(QStringLiteral("#!/bin/sh\nprintf '%s %s' \"$1\" \"$YELVO_SETUP_SECRET\" > '%1.tmp' && mv '%1.tmp' "
                              "'%1'\nexec sleep 120\n")
                   .arg(handed)
                   .toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

// Gives null when nothing was handed over within 20 seconds, when the content is malformed or when
// the connection fails.
inline std::unique_ptr<rpc> take_link(const QString &dir)
{
    const QString handed = dir + QStringLiteral("/handed");
    QElapsedTimer waited;
    waited.start();
    // qWait keeps the event loop turning, so the client's side in this same process can go on
    // working.
    while (!QFile::exists(handed) && waited.elapsed() < 20000)
        QTest::qWait(20);
    QFile h(handed);
    if (!h.open(QIODevice::ReadOnly))
        return nullptr;
    const QList<QByteArray> given = h.readAll().split(' ');
    // Exactly a port and a secret, as in "40001 abc"; a secret with a space in it would give three
    // parts and be refused.
    if (given.size() != 2)
        return nullptr;
    // Set before rpc::take_secret runs, in the variable the client gave the script, since this
    // process was not started by the client.
    qputenv("YELVO_SETUP_SECRET", given.at(1));
    auto link = std::make_unique<rpc>(quint16(given.at(0).toInt()), rpc::take_secret());
    if (!link->connect_to_server())
        return nullptr;
    return link;
}
