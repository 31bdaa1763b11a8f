// The set-up steps that the session runs for the setup helper.

#include "accountinfo.h"
#include "applicationstate.h"
#include "autosetup.h"
#include "clientstate.h"
#include "linktasks.h"
#include "logging.h"
#include "login.h"
#include "openidcconfig.h"
#include "requestcontext.h"
#include "requestfactories.h"
#include "serverpath.h"
#include "servertasks.h"
#include "utils.h"
#include "setupservices.h"
#include "tokenstore.h"
#include "whitelabel.h"
#include "yauth.h"
#include "yftpstub.h"
#include "yftpxml.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("LOGIN");

// The host is taken from the "default" entry of the "default" service in the endpoint table.
// Nothing is checked here: if that entry is missing, whatever value() returns for an absent key
// goes on to the caller. createLoginContext puts the result in front of the account record's path.
QString fileServiceHost()
{
    const auto table = ClientRequestContext::endpoints();
    const auto service = table.value(QStringLiteral("default"));
    return service.value(QStringLiteral("default"));
}

} // namespace

// The manual steps and the automatic set-up all pass this folder on, so backup and sync are set up
// over the same database directory.
QString login::databaseFolder() const
{
    return YWSettings::instance()->appDir() + QStringLiteral("/db");
}

// Works as a chain of callbacks: a new token, the customer record, the account record, the links,
// and for a read-locked account one more token for the address. A first set-up reports through
// done, with an error, an upgrade address and the device names. A re-authorisation that gets past
// the customer record ends through complete() instead and leaves done uncalled. Once the login
// object is gone, the self checks end the chain without a report.
void login::createLoginContext(LoginRequest request, std::function<void(Error, QString, QStringList)> done)
{
    // This check comes before store, stub and the request are touched, so the context of an
    // earlier sign-in stays as it was. Here done runs inside the call, not later.
    if (!yauth::is_running()) {
        done(Error(Error::NotAvailiable, QStringLiteral("The sign-in library is not running")), QString(), {});
        return;
    }
    store = yauth::make_store();
    stub = Yftp::stub::create();
    // The configuration object doubles as the identity of the request: the waiter below compares
    // its pointer with the one on the reported token. With a null pointer, a token that carries no
    // configuration would match as well.
    if (!request.cfg)
        request.cfg = std::make_shared<yauth::openidcconfig>();
    YLOG_DEBUG(logger, "creating login context");
    QPointer<login> self(this);
    // The run's configuration is captured now, so complete() later gets the one this sign-in began
    // with, even if the member has been replaced meanwhile. Without a configuration the run counts
    // as a first set-up.
    const std::shared_ptr<SetupConfig> run = config;
    const bool initialsetup = run ? run->initialsetup : true;
    // The answer is the report of the token this sign-in produces (it carries
    // the request's configuration), or a failure; a token the library already
    // held is not it: a re-authorisation would otherwise go on with the old account.
    auto waiter = new QObject(this);
    const std::shared_ptr<yauth::openidcconfig> cfg = request.cfg;
    const auto answered = [self, done, run, initialsetup](std::shared_ptr<yauth::token> token,
                                                          std::shared_ptr<yauth::error> error) {
        if (!self)
            return;
        // A missing error object counts as success, but a missing or incomplete token counts as
        // failure. So an error with code 0 beside an empty token still ends here, and the message
        // is then whatever that error object holds.
        const bool failed = (error && error->code() != 0) || !token || !token->is_complete();
        if (failed) {
            const QString message = error ? error->message() : QStringLiteral("No token");
            YLOG_WARN(logger, "create initial token error: %1", message);
            done(Error(Error::UnkownError, message), QString(), {});
            return;
        }
        YLOG_DEBUG(logger, "getting user config");
        Yftp::QStringHash query;
        query.insert(QStringLiteral("APIKEY"), autosetup::customerApiKey());
        self->stub->get_and_process(
            ClientRequestContext::apiHost() + QStringLiteral("/session/v1/customer"),
            [self, done, run, initialsetup](QByteArray body, Error err) {
                if (!self)
                    return;
                if (err.code() != Error::NoError) {
                    YLOG_WARN(logger, "getting customer info error: %1", err.message());
                    done(Error(tr("Could not get valid userdata from session token")), QString(), {});
                    return;
                }
                YLOG_DEBUG(logger, "got user config");
                const std::shared_ptr<clientstate> state = clientstate::instance();
                // The old name has to be read before setUname overwrites it, because the
                // re-authorisation below compares the two.
                const QString previous = state->uname();
                // A body that is not a JSON object parses to an empty object and so to an empty
                // name, which goes through the same name check as a real one.
                const QJsonObject customer = QJsonDocument::fromJson(body).object();
                const QString name = customer.value(QStringLiteral("username")).toString();
                // The name becomes a segment of the account's paths.
                if (!is_plain_path_segment_name(name)) {
                    done(Error(tr("Could not get valid userdata from session token")), QString(), {});
                    return;
                }
                state->setUname(name);
                state->setEmail(customer.value(QStringLiteral("email")).toString());
                // A re-authorisation ends in this block and does not load the account record
                // again. The same name as before ends the run without an error, a different one
                // ends it with ResetTriggered.
                if (!initialsetup) {
                    if (name == previous) {
                        self->ended = true;
                        // Nothing waits for the rename: complete() below runs without its result,
                        // and a failed rename does not turn the re-authorisation into a failure.
                        // It is logged and empties the session_renamed value in the user settings.
                        self->renameSession(YWSettings::instance()->devName(), [](Error e) {
                            if (e.code() == Error::NoError) {
                                YLOG_TRACE(logger, "reset session name after reauth");
                            } else {
                                YWSettings::instance()->setUserValue(QStringLiteral("session_renamed"), QByteArray());
                                YLOG_TRACE(logger, "could not reset session after reauth: %1", e.message());
                            }
                        });
                        self->complete(run, Error());
                        return;
                    }
                    YLOG_WARN(logger, "Error resetting internal state. Full reset needed");
                    // The answer of the prompt is ignored, so the run ends with ResetTriggered
                    // whatever is passed in. The prompt decides just when that happens; without a
                    // prompt it happens at once.
                    const auto finish = [self, run](bool) {
                        if (self)
                            self->complete(run, Error(Error::ResetTriggered, QString()));
                    };
                    if (self->prompt)
                        self->prompt(Prompt::DifferentAccount, finish);
                    else
                        finish(true);
                    return;
                }
                yauth::setUsername(name);
                // Percent-encoding keeps the name a single path segment: "a b" becomes "a%20b",
                // and "/" or "?" are escaped too. The encoded form is plain ASCII, so fromLatin1
                // loses nothing.
                self->stub->get_and_process(
                    fileServiceHost() + QStringLiteral("/yfs/") + QString::fromLatin1(QUrl::toPercentEncoding(name)),
                    [self, done, name](QByteArray userBody, Error userErr) {
                        if (!self)
                            return;
                        Yftp::User user;
                        if (userErr.isReadLock()) {
                            // The service refuses even the account record of a
                            // read-locked account: the lock is the answer, and the
                            // helper still gets the upgrade address.
                            user.userName = name;
                            user.readLocked = true;
                            user.lockError = userErr;
                        } else if (userErr.code() != Error::NoError) {
                            // Other failures of the account record end the set-up, in contrast to
                            // the read lock above, which carries on with a record built from the
                            // name alone.
                            YLOG_WARN(logger, "Invalid token for user data");
                            done(Error(tr("Could not get valid userdata from invalid session token")), QString(), {});
                            return;
                        } else {
                            user = Yftp::readUser(userBody);
                        }
                        // The body is not validated separately: an empty user name is the sign
                        // that no usable record came out of it. The read-lock branch has filled in
                        // the name itself.
                        if (user.userName.isEmpty()) {
                            YLOG_WARN(logger, "Could not get valid userdata from session token");
                            done(Error(tr("Could not get valid userdata from session token")), QString(), {});
                            return;
                        }
                        clientstate::instance()->setUser(user);
                        // The account information is taken, updated from the record and published
                        // again, so fields that updateAccountInfo leaves alone keep their values.
                        Yelvo::AccountInfo info = Yelvo::ApplicationState::accountInfo();
                        Yftp::updateAccountInfo(info, user);
                        Yelvo::ApplicationState::publishAccountInfo(info);
                        QStringList devices;
                        for (const Yftp::Device &device : user.devices)
                            devices << device.name;
                        YLOG_TRACE(logger, "getting upgrade url after setup warning");
                        // The links are requested whether or not the account is locked, but the
                        // address reaches done only in the read-lock branch. A failed request does
                        // not end the set-up; it is logged and the chain goes on.
                        Yftp::GetLinksByUsernameTask *links =
                            Yftp::makeGetLinksByUsernameTask(user.userName, self->network.get());
                        QObject::connect(links, &Yftp::NetworkRequest::finished, self,
                                         [self, links, user, devices, done, info](int) {
                                             // Deletion is deferred to the event loop, so error()
                                             // and links() can still be read from the task in the
                                             // lines below.
                                             links->deleteLater();
                                             YLOG_TRACE(logger, "got error upgrade url? %1", links->error().message());
                                             QString upgrade = links->links().links.value(2);
                                             // A failed request or an answer without this link
                                             // ends up here with an empty string, and the brand's
                                             // billing address takes its place.
                                             if (upgrade.isEmpty())
                                                 upgrade = WhiteLabel::instance()->billingUrl();
                                             Yelvo::ApplicationState::publishAccountInfo(info);
                                             const Error account = user.error();
                                             // A read lock is reported as an error, yet done still
                                             // receives the address and the device names with it.
                                             if (account.isReadLock()) {
                                                 YLOG_WARN(logger, "encountered critical error. account is readlocked");
                                                 if (!TokenStore::instance()) {
                                                     done(account, upgrade, devices);
                                                     return;
                                                 }
                                                 // The lock error is reported either way; the token
                                                 // request decides only the form of the address. With
                                                 // address U and token T, done gets U?token=T, and if
                                                 // no token can be had it gets plain U.
                                                 TokenStore::instance()->getToken(
                                                     self, [upgrade, devices, done, account](YToken token, Error err) {
                                                         YLOG_TRACE(logger, "got token for error upgrade url %1",
                                                                    err.message());
                                                         if (err.code() == Error::NoError)
                                                             done(account, upgrade + QStringLiteral("?token=") + token.token,
                                                                  devices);
                                                         else
                                                             done(account, upgrade, devices);
                                                     });
                                                 return;
                                             }
                                             if (self && self->store) {
                                                 // The session is named for the set-up; nothing waits for it.
                                                 self->renameSession(QStringLiteral("setup wizard session"), [](Error) {});
                                             }
                                             // On success the address found above is dropped and
                                             // done gets an empty one, so a non-empty address goes
                                             // together with a read lock.
                                             done(Error(), QString(), devices);
                                         });
                    });
            },
            query);
    };
    // The connection is made before the token is requested below, so a quick answer is not missed.
    // It is queued, so the handler runs later from the event loop of the waiter's thread and not
    // inside the emit. The waiter is a child of this login, so the connection goes when the login
    // is destroyed.
    connect(store->manager_handle().get(), &yauth::manager::token_created, waiter,
            [waiter, cfg, answered](std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error) {
                const bool failed = error && !error->ok();
                // A success counts only if its token carries this request's configuration object,
                // compared by pointer. manager::get(), for instance, emits token_created for a
                // token that is already held, and such a report is passed over. A failure is
                // accepted without the comparison, since it can come with an empty token, as
                // manager's Uninitialized report does.
                if (!failed && (!token || token->openidconfig() != cfg))
                    return;
                waiter->disconnect();
                waiter->deleteLater();
                answered(token, error);
            },
            Qt::QueuedConnection);
    // Both calls hand over the very object the waiter compares with, so request.cfg must not be
    // replaced between the connection and this point. The user name goes along only in the
    // automatic form.
    if (request.automatic)
        store->auto_setup_create_token(request.username, request.code, request.cfg);
    else
        store->create_new_token(request.cfg, request.code);
}

// The device name enters the client state only after the service has accepted the device. The
// backup step reads it from there, so addBackupFolders belongs after a successful call of this
// method.
void login::createDevice(const QString &devicename, const QString &displayname, std::function<void(Error)> done)
{
    // The three constructor arguments stay empty; the request is described by the fields filled in
    // below.
    ServerPath root{QString(), QString(), QString()};
    root.device = devicename;
    root.display_name = displayname;
    root.device_type = QStringLiteral("LAPTOP");
    root.client_id = YWSettings::instance()->clientId();
    YLOG_DEBUG(logger, "connecting device");
    Yftp::CreateDeviceTask *task = Yftp::makeCreateDeviceTask(root, network.get());
    connect(task, &Yftp::NetworkRequest::finished, this, [task, devicename, done](int) {
        task->deleteLater();
        if (task->error().code() != Error::NoError) {
            YLOG_WARN(logger, "device connect error: %1", task->error().message());
            done(task->error());
            return;
        }
        YLOG_DEBUG(logger, "device connected: %1", devicename);
        clientstate::instance()->setDeviceName(devicename);
        // The default name is read back from the client state, so setDeviceName has to come first.
        // Otherwise later requests would go out under the old name.
        Yftp::NetworkRequest::setDefaultDeviceName(clientstate::instance()->deviceName().toUtf8());
        done(Error());
    });
}

// The list is accepted or refused as a whole: each entry is normalised and checked before the
// backup service sees any of them, and the first bad folder ends the call with its error. An empty
// list passes the loop and is still handed to the service.
void login::addBackupFolders(const QList<FolderEntry> &entries, std::function<void(Error)> done)
{
    const QString appdata = YWSettings::instance()->appDir();
    QList<backup_folder> folders;
    for (int i = 0; i < entries.size(); ++i) {
        backup_folder folder;
        // The ids follow the position in the list, so three entries get 0, 1 and 2.
        folder.id = i;
        folder.name = entries.at(i).name;
        // The separators are unified before the check, so "C:\Data" is both checked and handed on
        // as "C:/Data".
        folder.path = QString(entries.at(i).path).replace(QLatin1Char('\\'), QLatin1Char('/'));
        const Error checked = check_setup_folder(folder.path, appdata, true);
        if (checked.code() != Error::NoError) {
            YLOG_WARN(logger, "error adding backup folders: %1", checked.message());
            done(checked);
            return;
        }
        folders << folder;
    }
    YLOG_DEBUG(logger, "adding %1 backup folders", folders.size());
    const int count = folders.size();
    setupservices::current().backup(clientstate::instance()->deviceName(), databaseFolder(), folders,
                                    defaultExcludes(), [done, count](Error error) {
                                        if (error.code() != Error::NoError)
                                            YLOG_WARN(logger, "error adding backup folders: %1", error.message());
                                        else
                                            YLOG_DEBUG(logger, "added %1 backup folders", count);
                                        done(error);
                                    });
}

// The work is finished before the method returns, and done is called from inside it. The order is
// service, state file, settings: a failure leaves the later stages untouched, so the settings do
// not announce a sync whose state was not saved. Stages that already succeeded are not undone.
void login::setupSync(const setup_sync_request &request, std::function<void(Error)> done)
{
    // The name comes from the client state, where createLoginContext puts it, so the sign-in has
    // to come first. It becomes the first segment of the remote path: "user1" gives
    // "/user1/Yelvo/Sync".
    const QString user = clientstate::instance()->uname();
    if (!is_plain_path_segment_name(user)) {
        done(Error(Error::InvalidRequest, QStringLiteral("The user name cannot be part of a path")));
        return;
    }
    const QString remote = QLatin1Char('/') + user + QStringLiteral("/Yelvo/Sync");
    const QString local = QString(request.local).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const Error checked = check_setup_folder(local, YWSettings::instance()->appDir(), false);
    if (checked.code() != Error::NoError) {
        YLOG_WARN(logger, "sync setup error: %1", checked.message());
        done(checked);
        return;
    }
    auto data = std::make_shared<YSync::syncdata>(remote, local, user, databaseFolder(),
                                                  YWSettings::instance()->syncDbPath());
    YLOG_DEBUG(logger, "setting up sync in %1", local);
    const Error error = setupservices::current().sync(data);
    if (error.code() != Error::NoError) {
        YLOG_WARN(logger, "sync setup error: %1", error.message());
        done(error);
        return;
    }
    const QString stateFile = setupservices::syncStateFilePath(local);
    if (!data->save(stateFile)) {
        YLOG_WARN(logger, "sync setup save error %1", stateFile);
        done(Error(tr("Unable to persist syncdata.")));
        return;
    }
    YWSettings *settings = YWSettings::instance();
    settings->setSyncSetup(true);
    settings->setSyncEnabled(true);
    settings->setSyncLocalLocation(local);
    YLOG_TRACE(logger, "sync setup completed! %1", QString::fromUtf8(data->toJsonBytes()));
    // A failure to add the shell folder is only logged; the settings stay as written and done
    // still reports success.
    if (!setupservices::current().shellFolder(WhiteLabel::instance()->shellFolderGuid(), wl_yelvocloud::iconLocation(),
                                              local, WhiteLabel::instance()->syncFolderName()))
        YLOG_WARN(logger, "Unable to add sync folder to quick access");
    YLOG_DEBUG(logger, "sync setup in %1", local);
    done(Error());
}

// A found configuration is kept for runAutoSetup once it has been parsed and its brand matches. A
// failed request or an unreadable answer leaves the result of an earlier lookup in place, while a
// code of another brand clears it, so that runAutoSetup then refuses to start.
void login::installByCode(const QString &code, std::function<void(QString, QString, Error)> done)
{
    QPointer<login> self(this);
    autosetup_config_lookup(network, code, [self, code, done](QByteArray body, Error err) {
        if (!self)
            return;
        if (err.code() != Error::NoError) {
            YLOG_WARN(logger, "unable to lookup config during autosetup: %1", err.message());
            done(QString(), QString(), err);
            return;
        }
        auto parsed = autosetupconfig::from_bytes(body);
        if (!parsed) {
            YLOG_WARN(logger, "unable to lookup config during autosetup: %1", QStringLiteral("not a JSON object"));
            done(QString(), QString(), Error(Error::UnkownError, QStringLiteral("Invalid response from server")));
            return;
        }
        const std::shared_ptr<autosetupconfig> found = *parsed;
        if (found->brand_name != WhiteLabel::instance()->brandCode()) {
            YLOG_WARN(logger, "invalid code for brand. code belongs to: %1 while client is configured for: %2",
                      found->brand_name, WhiteLabel::instance()->brandCode());
            self->autosetup_config.reset();
            self->install_code.clear();
            done(QString(), QString(), Error(Error::UnkownError, QStringLiteral("Invalid brand for code")));
            return;
        }
        self->autosetup_config = found;
        self->install_code = code;
        YLOG_TRACE(logger, "LOOKUP OK => %1 & %2", found->username, found->email);
        done(found->name, found->email, Error());
    });
}

// Runs sign-in, device, backup and sync in that order, starting each step from the success of the
// one before. The order matters: the sign-in stores the user name that setupSync needs, and
// createDevice stores the device name that the backup needs. The first failure goes to done and
// ends the run, and earlier steps are not undone.
void login::runAutoSetup(std::function<void(Error)> done)
{
    const std::shared_ptr<autosetupconfig> cfg = autosetup_config;
    // The one-time token and the user name come from a successful installByCode and are both
    // needed for the sign-in, so the check runs before the first request.
    if (!cfg || cfg->one_time_token.isEmpty() || cfg->username.isEmpty()) {
        YLOG_WARN(logger, "unable to login during autosetup: %1", QStringLiteral("no installation code was looked up"));
        done(Error(Error::InvalidState, QStringLiteral("No installation code has been looked up")));
        return;
    }
    LoginRequest request;
    // Should this give a null pointer, createLoginContext puts a fresh configuration in its place.
    request.cfg = yauth::openidcconfig::from_json(lastConfigData);
    request.code = cfg->one_time_token;
    request.username = cfg->username;
    request.automatic = true;
    QPointer<login> self(this);
    // The upgrade address and the device names are dropped here. A read-locked account arrives as
    // an error and ends the run like other failures.
    createLoginContext(request, [self, cfg, done](Error error, QString, QStringList) {
        if (!self)
            return;
        if (error.code() != Error::NoError) {
            YLOG_WARN(logger, "unable to login during autosetup: %1", error.message());
            done(error);
            return;
        }
        const QString device = getComputerName();
        self->createDevice(device, device, [self, cfg, done](Error deviceError) {
            if (!self)
                return;
            if (deviceError.code() != Error::NoError) {
                YLOG_WARN(logger, "unable to create device during autosetup: %1", deviceError.message());
                done(deviceError);
                return;
            }
            QList<FolderEntry> folders;
            for (const QString &path : default_backup_folder_paths(*cfg))
                folders << FolderEntry{folder_display_name(path), path};
            // Both ways out of the backup step lead here: the service calls it with its result,
            // and an empty folder list calls it directly without an error. Sync is set up in
            // either case.
            const auto afterBackup = [self, done](Error backupError) {
                if (!self)
                    return;
                if (backupError.code() != Error::NoError) {
                    YLOG_WARN(logger, "unable to add backupfolders during autosetup: %1", backupError.message());
                    done(backupError);
                    return;
                }
                setup_sync_request sync;
                sync.local = YWSettings::instance()->defaultSyncFolder();
                self->setupSync(sync, [done](Error syncError) {
                    if (syncError.code() != Error::NoError)
                        YLOG_WARN(logger, "unable to setup sync during autosetup: %1", syncError.message());
                    done(syncError);
                });
            };
            // With nothing to back up the service is not called at all, unlike in
            // addBackupFolders, which hands on an empty list too.
            if (folders.isEmpty()) {
                afterBackup(Error());
                return;
            }
            // Every folder of the automatic set-up has the id 0.
            QList<backup_folder> entries;
            for (const FolderEntry &f : folders) {
                backup_folder b;
                b.name = f.name;
                b.path = f.path;
                entries << b;
            }
            YLOG_DEBUG(logger, "adding %1 backup folders", entries.size());
            // The device name is read from the client state, where the successful createDevice has
            // just stored it.
            setupservices::current().backup(clientstate::instance()->deviceName(), self->databaseFolder(), entries,
                                            defaultExcludes(), afterBackup);
        });
    });
}
