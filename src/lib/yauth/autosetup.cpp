/*
 * Carries an unattended installation through a chain of steps, most of them asynchronous. start()
 * does the synchronous part: it checks the configuration, resets settings and data folder, brings
 * up logging, TLS, transfer and sign-in services, then queues the first step. From there each step
 * starts the next only on success: token, customer record, device, backup folders, sync folder,
 * finish(). A failing step goes to fail() instead, which ends the event loop with that step's
 * status. The steps share the configuration, the network manager and the ended flag, and their
 * callbacks hold a QPointer so that a late answer finds a deleted object as null.
 */
#include "autosetup.h"

#include "accountuser.h"
#include "credentialstore.h"
#include "logging.h"
#include "openidcconfigmaintainer.h"
#include "requestcontext.h"
#include "requestfactories.h"
#include "serverpath.h"
#include "servertasks.h"
#include "tlssetup.h"
#include "utils.h"
#include "setupfolders.h"
#include "setupservices.h"
#include "whitelabel.h"
#include "yauth.h"
#include "yftpstub.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>
#include <QUrl>

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("autosetup");

} // namespace

autosetup::autosetup()
{
    network = std::make_shared<YNetworkAccessManager>();
    const WhiteLabel *brand = WhiteLabel::instance();
    // Qt derives its default settings and data locations from the organisation and application
    // names, so they are set in the constructor, before start() opens the settings or resolves the
    // data folder.
    QCoreApplication::setOrganizationDomain(brand->organizationDomain());
    QCoreApplication::setOrganizationName(brand->organizationName());
    QCoreApplication::setApplicationName(brand->applicationName());
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.98.1071"));
    // Registration lets Error values be copied into queued signal and slot calls.
    qRegisterMetaType<Error>("Error");
}

// The object's own handles go first, while the services behind them still run. Each service is
// asked whether it runs, because start() can return early, before either of them was started.
autosetup::~autosetup()
{
    files.reset();
    auth.reset();
    if (yauth::is_running())
        yauth::shutdown();
    if (Yftp::stub::isRunning())
        Yftp::stub::shutdown();
}

const SettingKey &autosetup::customerApiKeySetting()
{
    return settingkeys::CustomerApiKey;
}

QString autosetup::customerApiKey()
{
    return YWSettings::instance()->stringValue(settingkeys::CustomerApiKey);
}

void autosetup::wipe_settings()
{
    QStringList keep;
    // The deployment's keys (service hosts, key material, sign-in endpoints).
    for (const SettingKey &key : settingkeys::all())
        keep << key.key();
    std::unique_ptr<QSettings> settings = YWSettings::openBackingStore();
    const QStringList all = settings->allKeys();
    // The loop walks a copy of the key list, so removing entries does not disturb it.
    for (const QString &key : all) {
        // The list in keep matches whole names only; keys below this prefix are kept whatever
        // follows it.
        if (keep.contains(key) || key.startsWith(QLatin1String("yauth/identityhost/")))
            continue;
        settings->remove(key);
    }
    // Writes the removals out now instead of leaving them to a later automatic sync.
    settings->sync();
}

// Stops at the first problem and returns false with the reason in *why, which may be null. The
// checks on the path all come before the removal, so a refused path is left as it was.
bool autosetup::reset_app_data(const QString &path, QString *why)
{
    const auto failed = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (path.isEmpty())
        return failed(QStringLiteral("empty appdatadir: APPDIR not set?"));
    const WhiteLabel *brand = WhiteLabel::instance();
    // Cleaning comes before the comparison so that ".." cannot hide the real target:
    // "/data/Org/App/../Other" becomes "/data/Org/Other" and no longer has the expected ending.
    const QString clean = QDir::cleanPath(path);
    // The leading slash makes the match start at a whole folder name. With organisation "Org" and
    // application "App", "/data/Org/App/" is cleaned to "/data/Org/App" and passes, while
    // "/data/MyOrg/App" is refused.
    const QString ownTail = QLatin1Char('/') + brand->organizationName() + QLatin1Char('/') + brand->applicationName();
    // Only the client's own folder is ever removed: named after the brand,
    // not the home folder, and a real folder rather than a link to another one.
    if (!QDir::isAbsolutePath(clean) || !clean.endsWith(ownTail) || clean == QDir::cleanPath(QDir::homePath()))
        return failed(QStringLiteral("not the client's application-data folder: %1").arg(path));
    const QFileInfo info(clean);
    // The link test stands on its own because exists() follows a link: one whose target is gone
    // would otherwise pass as a missing folder.
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        return failed(QStringLiteral("not a folder of the client: %1").arg(path));
    // A missing folder is fine, as on a first installation. removeRecursively() carries on past
    // entries it cannot delete and then returns false, so a failure here can leave the folder
    // partly emptied.
    if (info.exists() && !QDir(clean).removeRecursively())
        return failed(QStringLiteral("unable to remove appdatadir: %1").arg(path));
    QDir dir;
    if (!dir.mkpath(clean))
        return failed(QStringLiteral("unable to mkpath: %1").arg(path));
    if (!dir.mkpath(clean + QStringLiteral("/log")))
        return failed(QStringLiteral("unable to create log dir: %1").arg(path));
    if (!dir.mkpath(clean + QStringLiteral("/db")))
        return failed(QStringLiteral("unable to create db dir: %1").arg(path));
    // On Unix this is mode 0700: other users cannot enter the folder, and so cannot reach "log"
    // and "db" below it.
    QFile::setPermissions(clean, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

int autosetup::start(const QByteArray &configuration)
{
    // The configuration is checked before anything is reset, so that a
    // malformed one leaves the installation as it is.
    QString why;
    const auto parsed = autosetupconfig::from_base64(configuration, &why);
    if (!parsed) {
        qWarning("autosetup: configuration refused: %s", qPrintable(why));
        return BadConfiguration;
    }
    // Set once here and dereferenced without a check by the later steps, which run only after
    // start() has got past this point.
    config = *parsed;

    wipe_settings();
    const QString appdata = autosetup_app_data_path();
    // The settings are already wiped by now, so AppDataFailed, unlike BadConfiguration, is
    // returned from an installation that has been changed.
    if (!reset_app_data(appdata, &why)) {
        qWarning("autosetup: %s", qPrintable(why));
        return AppDataFailed;
    }
    qDebug("reset appdatadir: %s", qPrintable(appdata));

    // The install log lives in the client's private temporary folder.
    const QString temp = YWSettings::instance()->tempDir();
    // Logging starts only after the folder reset, which is why the messages above go through
    // qWarning and qDebug.
    if (!temp.isEmpty())
        init_logging(1, 10485760, temp + QStringLiteral("/yelvoinstalllog.log"), LogLevel::Debug,
                     LogToConsole | LogToFile);

    YLOG_DEBUG(logger, "Starting setup");
    // The set-up talks to the service: the same TLS set-up as the client's
    // own start runs first (the root bundle of the settings, pinned).
    Yftp::setup_tls();
    // The lambda asks for a token only when it is called, so it can be handed over before
    // yauth::start() runs further down.
    Yftp::initialize(clientRequestContext().userAgent(), YWSettings::instance()->devName().toUtf8(),
                     ClientRequestContext::endpoints(), [](Yftp::TokenAnswer answer) {
                         yauth::request_access_token(
                             [answer](const QString &token, const Error &error) { answer(token, error); });
                     });
    // The name is looked up at each call, not captured: setupaccount() stores it only later, once
    // the service has reported it.
    Yftp::setUserNameSource([] { return YWSettings::instance()->uname(); });
    Yftp::stub::initialize();
    YLOG_DEBUG(logger, "initialization complete");
    // to_string() puts "***" in place of the one-time token, which keeps the secret out of the
    // log.
    YLOG_DEBUG(logger, "starting auto setup: %1", config->to_string());

    // Must follow reset_app_data(), which would otherwise delete what the store writes below this
    // folder.
    credentials = yauth::make_authstore(appdata);
    yauth::startconfig start;
    // The read and write functions capture this local pointer rather than the member, so they keep
    // the store alive by themselves and do not depend on this object's lifetime.
    const std::shared_ptr<yauth::authstore> storage = credentials;
    start.read = [storage](const QString &key) { return storage->get(key); };
    start.write = [storage](const QString &key, const QByteArray &value) { storage->set(key, value); };
    // Builds a new record at each call, so it carries the user name the settings hold at that
    // moment.
    start.credentials = [] {
        auto c = std::make_shared<yauth::credentials>();
        c->username = YWSettings::instance()->uname();
        return c;
    };
    start.config.flag = true;
    start.config.user_agent = clientRequestContext().userAgent();
    start.config.api_host = ClientRequestContext::apiHost();
    // Taken from the configuration because the settings receive the device name only after the
    // device has been created, in startsetupbackup().
    start.config.device_name = config->device_name_or_default();
    start.config.db_folder = appdata + QStringLiteral("/db");
    start.config.brand_code = WhiteLabel::instance()->brandCode();
    yauth::start(start);
    yauth::initialize();

    YWSettings::instance()->setRunAtStartUp(true);
    // Queued, so the chain begins once the event loop runs and start() has returned 0. The call
    // finds its target by name, so startcreatetoken must remain a slot under that name.
    QMetaObject::invokeMethod(this, "startcreatetoken", Qt::QueuedConnection);
    return 0;
}

void autosetup::startcreatetoken()
{
    YLOG_TRACE(logger, "evenloop started!");
    const QString brand = WhiteLabel::instance()->brandCode();
    YLOG_TRACE(logger, "loading openid config for %1", brand);
    QPointer<autosetup> self(this);
    yauth::openidcconfigmaintainer::instance()->get(
        network, brand,
        yauth::openidcconfigmaintainer::done_func([self](std::shared_ptr<yauth::openidcconfig> cfg, bool ok) {
            // Moves the result to the application's thread: it runs directly if the callback is
            // already there and is queued otherwise. The object is looked at only after that move.
            QMetaObject::invokeMethod(qApp, [self, cfg, ok] {
                if (!self)
                    return;
                if (!ok) {
                    YLOG_ERROR(logger, "error loading config :(");
                    self->fail(QStringLiteral("unable to get openidtoken"), OpenIdConfigFailed);
                    return;
                }
                YLOG_DEBUG(logger, "loaded openid config");
                YLOG_DEBUG(logger, "creating token");
                // Held as a member so that the store outlives this callback while the token
                // request is under way.
                self->auth = yauth::make_store();
                self->auth->auto_setup_create_token(self->config->username, self->config->one_time_token, cfg);
                self->auth->get([self](std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error) {
                    if (!self)
                        return;
                    // An error object with code 0 counts as success, but only together with a
                    // complete token. With neither token nor error the step fails and the message
                    // ends in an empty reason.
                    if (token && token->is_complete() && (!error || error->code() == 0)) {
                        YLOG_DEBUG(logger, "token created");
                        self->setupaccount();
                        return;
                    }
                    self->fail(QStringLiteral("could not create token: %1").arg(error ? error->message() : QString()),
                               TokenFailed);
                });
            });
        }),
        0);
}

// Asks the service whose account the new token belongs to. The name in the reply, not the
// configuration's username, is what gets stored and later used in paths.
void autosetup::setupaccount()
{
    files = Yftp::stub::create();
    QPointer<autosetup> self(this);
    Yftp::QStringHash query;
    query.insert(QStringLiteral("APIKEY"), customerApiKey());
    files->get_and_process(
        ClientRequestContext::apiHost() + QStringLiteral("/session/v1/customer"),
        [self](QByteArray body, Error err) {
            if (!self)
                return;
            if (err.code() != Error::NoError) {
                self->fail(QStringLiteral("could not get customer info: %1").arg(err.message()), CustomerFailed);
                return;
            }
            // Needs no separate parse check: invalid JSON, a missing member or a value that is not
            // a string all give an empty name, which is reported below as "no user name".
            const QString name = QJsonDocument::fromJson(body).object().value(QStringLiteral("username")).toString();
            // The name becomes a segment of the account's paths.
            if (!is_plain_path_segment_name(name)) {
                self->fail(QStringLiteral("could not get customer info: %1")
                               .arg(name.isEmpty() ? QStringLiteral("no user name") : QStringLiteral("unusable user name")),
                           CustomerFailed);
                return;
            }
            // Stored before the next step is queued, since startsetupsync() reads the name back
            // from the settings to build the remote path.
            YWSettings::instance()->setUname(name);
            yauth::setUsername(name);
            YLOG_TRACE(logger, "got customer information ok");
            // Queued so that this reply handler returns before the next request is set up.
            QMetaObject::invokeMethod(self, "startsetupbackup", Qt::QueuedConnection);
        },
        query);
}

void autosetup::startsetupbackup()
{
    const QString device = config->device_name_or_default();
    YLOG_TRACE(logger, "connecting device %1", device);
    ServerPath root{QString(), QString(), QString()};
    root.device = device;
    root.display_name = device;
    root.device_type = QStringLiteral("LAPTOP");
    root.client_id = YWSettings::instance()->clientId();
    Yftp::CreateDeviceTask *task = Yftp::makeCreateDeviceTask(root, network.get());
    QPointer<autosetup> self(this);
    // With this object as context, the connection ends when the object is destroyed. The task is
    // released with deleteLater() because it is still emitting the signal at this point.
    connect(task, &Yftp::NetworkRequest::finished, this, [self, task, device](int) {
        task->deleteLater();
        if (!self)
            return;
        if (task->error().code() != Error::NoError) {
            self->fail(QStringLiteral("could not connect device: %1 => %2").arg(device, task->error().message()),
                       DeviceFailed);
            return;
        }
        // The name becomes the stored one and the default for requests only after the service has
        // accepted the device, so a failed attempt leaves neither behind.
        YWSettings::instance()->setDevName(device);
        Yftp::NetworkRequest::setDefaultDeviceName(device.toUtf8());
        YLOG_TRACE(logger, "pretending to setup %1 default folders", self->config->default_folders.size());
        self->startaddbackupfolders();
    });
}

// Hands the default folders to the backup service in one call. Without any folders the step is
// skipped and counts as passed, so the sync folder is still set up.
void autosetup::startaddbackupfolders()
{
    const QStringList paths = default_backup_folder_paths(*config);
    if (paths.isEmpty()) {
        YLOG_TRACE(logger, "no backupfolders to add. skipping step");
        startsetupsync();
        return;
    }
    QList<backup_folder> folders;
    for (const QString &path : paths) {
        backup_folder folder;
        folder.id = 0;
        folder.name = folder_display_name(path);
        folder.path = path;
        folders << folder;
    }
    QPointer<autosetup> self(this);
    const QString appdata = autosetup_app_data_path();
    // The database folder is the same "db" that reset_app_data() made and that start() gave to the
    // sign-in service.
    setupservices::current().backup(config->device_name_or_default(), appdata + QStringLiteral("/db"), folders,
                                    defaultExcludes(), [self](Error err) {
                                        if (!self)
                                            return;
                                        if (err.code() != Error::NoError) {
                                            YLOG_DEBUG(logger, "backupfolder add fail: %1", err.message());
                                            self->fail(err.message(), BackupFoldersFailed);
                                            return;
                                        }
                                        YLOG_TRACE(logger, "added backup folders ok");
                                        self->startsetupsync();
                                    });
}

// Last step of the chain, and synchronous from start to end. The settings that mark sync as set up
// are written only after the folder check, the sync set-up and the saving of its state have all
// succeeded.
void autosetup::startsetupsync()
{
    YWSettings *settings = YWSettings::instance();
    const QString user = settings->uname();
    // The name comes back from the settings, so it is tested again before it goes into a path. A
    // name "user1" gives "/user1/Yelvo/Sync"; one holding a slash would point to a different
    // folder.
    if (!is_plain_path_segment_name(user)) {
        fail(QStringLiteral("The user name cannot be part of a path"), SyncFailed);
        return;
    }
    const QString remote = QLatin1Char('/') + user + QStringLiteral("/Yelvo/Sync");
    const QString local = settings->syncLocalLocation();
    const QString appdata = autosetup_app_data_path();
    const Error checked = check_setup_folder(local, appdata, false);
    if (checked.code() != Error::NoError) {
        YLOG_WARN(logger, "unable to setup stuff: %1", checked.message());
        fail(checked.message(), SyncFailed);
        return;
    }
    auto data = std::make_shared<YSync::syncdata>(remote, local, user, appdata + QStringLiteral("/db"),
                                                  settings->syncDbPath());
    const Error err = setupservices::current().sync(data);
    if (err.code() != Error::NoError) {
        YLOG_WARN(logger, "unable to setup stuff: %1", err.message());
        fail(err.message(), SyncFailed);
        return;
    }
    // Has a status of its own, because here the sync set-up itself has worked and only its state
    // file is lacking.
    if (!data->save(setupservices::syncStateFilePath(local))) {
        fail(QStringLiteral("unable to save syncdata :("), SyncStateNotSaved);
        return;
    }
    settings->setSyncSetup(true);
    settings->setSyncEnabled(true);
    settings->setSyncLocalLocation(local);
    // The shell folder is optional: a failure is logged and the set-up still completes.
    if (!setupservices::current().shellFolder(WhiteLabel::instance()->shellFolderGuid(), wl_yelvocloud::iconLocation(),
                                              local, WhiteLabel::instance()->syncFolderName()))
        YLOG_TRACE(logger, "unable to setup windows shell folder");
    YLOG_TRACE(logger, "i think thats it!");
    // Comes after the sync settings, so completion is not marked while one of them is still to be
    // stored.
    settings->setupCompleted();
    YLOG_TRACE(logger, "finishing up!");
    finish();
}

// Shares the ended flag with fail(): the first outcome decides the exit code and later calls do
// nothing. The short timer lets the calling code return before the loop is told to stop.
void autosetup::finish()
{
    if (ended)
        return;
    ended = true;
    YLOG_INFO(logger, "finished autosetup ok");
    YLOG_TRACE(logger, "exit in 10ms");
    YNetworkAccessManager::disable_network();
    QTimer::singleShot(10, qApp, [] { QCoreApplication::exit(0); });
}

void autosetup::fail(const QString &message, int code)
{
    if (ended)
        return;
    ended = true;
    YLOG_DEBUG(logger, "Ops: something went wrong: %1", message);
    YLOG_DEBUG(logger, "exit in 10ms");
    YNetworkAccessManager::disable_network();
    // The timer hangs on the application, not on this object, so the exit code is delivered even
    // if the object is deleted in the meantime.
    QTimer::singleShot(10, qApp, [code] { QCoreApplication::exit(code); });
}
