/*
 * Runs one set-up at a time: begin() makes a SetupConfig current, launch() looks up the brand's
 * OpenID configuration, and listen() opens a loopback server and starts the helper process.
 * acceptPending() then waits for the connection that shows the secret, newConnection() sends it
 * the settings, and dispatch() turns later frames into set-up steps and answers. The member config
 * is the shared state: asynchronous steps carry their own run pointer and give up when config no
 * longer equals it. A run ends in complete(), which takes down process, server and sockets before
 * it calls the run's callback.
 */
#include "login.h"

#include "logging.h"
#include "openidcconfig.h"
#include "openidcconfigmaintainer.h"
#include "setupfolders.h"
#include "whitelabel.h"
#include "yauth.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("LOGIN");

// Handing out the holder by reference lets instance() fill it on first use, while isBusy() and
// raiseWizard() can look into it without creating the object.
std::shared_ptr<login> &theInstance()
{
    static std::shared_ptr<login> object;
    return object;
}

QJsonObject errorJson(const Error &error)
{
    return error.toJson();
}

QByteArray jsonBytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Compares without an early exit, so that timing tells nothing of the secret.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    // An empty value matches nothing, not even another empty one. complete() clears the secret, so
    // after a run no hello frame can match it.
    if (a.size() != b.size() || a.isEmpty())
        return false;
    // Differing bits of each byte pair are gathered in diff and never cleared again: 'a' (0x61)
    // against 'b' (0x62) leaves 0x03, and later equal bytes keep it there.
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

QByteArray makeSecret()
{
    // The 32 bytes are filled as 8 words of 32 bits from the system generator, so the size must
    // stay a multiple of 4. As hex they become 64 ASCII characters, which pass unchanged through
    // the environment and a JSON string.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes.toHex();
}

} // namespace

const char *const login::SecretVariable = "YELVO_SETUP_SECRET";

std::shared_ptr<login> login::instance()
{
    std::shared_ptr<login> &object = theInstance();
    if (!object)
        object = std::make_shared<login>();
    return object;
}

// True from begin() until complete() resets config, which includes the configuration look-up and
// the wait for an answer to the crash prompt.
bool login::isBusy()
{
    const std::shared_ptr<login> &object = theInstance();
    return object && object->config;
}

// Does nothing until a helper has proven itself, because the writer is made only in
// newConnection().
void login::raiseWizard()
{
    const std::shared_ptr<login> &object = theInstance();
    if (object && object->writer)
        object->writer->write(login_ipc::raise_window, QByteArrayLiteral("{}"));
}

login::login() : network(std::make_shared<YNetworkAccessManager>()) {}

// The signals are cut before the kill, so the process ending during the wait of at most 100 ms
// cannot call helperFinished() on an object that is being destroyed.
login::~login()
{
    qDebug("login::~login");
    if (process) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(100);
        delete process;
    }
    stopServer();
}

void login::setHelperProgram(const QString &path)
{
    helperPath = path;
}

QString login::helperProgram() const
{
    if (!helperPath.isEmpty())
        return helperPath;
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + WhiteLabel::instance()->setupHelperExeName();
}

void login::setPrompt(prompt_func p)
{
    prompt = std::move(p);
}

// Falls back to 0 as soon as a helper is accepted, since acceptPending() closes the server then,
// although the run goes on.
quint16 login::listeningPort() const
{
    return server && server->isListening() ? server->serverPort() : 0;
}

// When a run is active the error is only returned and the callback is dropped uncalled. Otherwise
// the returned value just says that the run began, and its outcome comes through the callback.
Error login::start(const QString &brand, std::function<void(Error)> callback)
{
    if (config) {
        YLOG_WARN(logger, "double login ?");
        return Error(Error::AlreadyStarted, QString());
    }
    begin(brand, std::move(callback), false);
    return Error();
}

// The old run is completed first, so its callback has already been called when the new run becomes
// current.
Error login::start_setup(const QString &brand, std::function<void(Error)> callback)
{
    if (config)
        complete(config, Error(Error::AlreadyStarted, QStringLiteral("The set-up was replaced by a new one")));
    begin(brand, std::move(callback), true);
    return Error();
}

// The new SetupConfig also serves as the run's identity: later steps compare pointers, not brands,
// so two runs for the same brand are still told apart. Both flags are reset because
// helperFinished() judges the helper's exit by them.
void login::begin(const QString &brand, std::function<void(Error)> callback, bool initialsetup)
{
    auto run = std::make_shared<SetupConfig>();
    run->brand = brand;
    run->done = std::move(callback);
    run->initialsetup = initialsetup;
    config = run;
    ended = false;
    cancelled = false;
    launch(run);
}

// Also called by helperFinished() to restart after a crash, with the same run, so the
// configuration is looked up afresh while brand and callback stay.
void login::launch(std::shared_ptr<SetupConfig> run)
{
    QPointer<login> self(this);
    yauth::openidcconfigmaintainer::instance()->get(
        network, run->brand,
        yauth::openidcconfigmaintainer::result_func(
            [self, run](std::shared_ptr<yauth::openidcconfig> cfg, bool ok, Error why) {
                // The configuration is turned into bytes here, so the queued step below carries a
                // plain copy and does not touch the object.
                const QByteArray data = cfg ? cfg->to_json() : QByteArray();
                // A brand without a provider never loads; a provider that did
                // not answer this time may the next: the window then starts
                // with the configuration unloaded and asks again until it loads.
                const bool hopeless = why.code() == Error::DoesNotExist || why.code() == Error::InvalidRequest;
                // Queuing on qApp moves the result to the application's thread and out of the
                // look-up's own call, so config is compared and changed in one thread only.
                QMetaObject::invokeMethod(
                    qApp,
                    [self, run, ok, hopeless, data] {
                        // The run may have been completed or replaced while the look-up was under
                        // way or the step was queued. Its callback has been dealt with by then, so
                        // nothing is left to do.
                        if (!self || self->config != run)
                            return;
                        // A failed look-up ends the run when it is hopeless or gave no bytes.
                        // DoesNotExist ends it even if data is filled, while another error with
                        // data goes on to listen() with the configuration as it is.
                        if (!ok && (hopeless || data.isEmpty())) {
                            YLOG_WARN(logger, "Fail load config");
                            self->complete(run, Error(QCoreApplication::translate(
                                                    "login", "Unable to load config for setup wizard")));
                            return;
                        }
                        if (ok)
                            YLOG_INFO(logger, "Loaded config. Launching setup wizard");
                        else
                            YLOG_WARN(logger, "config not loaded yet. Launching setup wizard, which asks again");
                        self->listen(run, data);
                    },
                    Qt::QueuedConnection);
            }),
        0);
}

// Opens the link first and starts the helper second, because the helper needs the port number as
// its argument. Each failure goes through complete(), so the caller learns of it by the run's
// callback.
void login::listen(std::shared_ptr<SetupConfig> run, QByteArray openidconfigdata)
{
    stopServer();
    server = new QTcpServer();
    // Port 0 lets the system choose a free port, and binding to the loopback address keeps the
    // server unreachable from other machines.
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        YLOG_WARN(logger, "Could not start tcpserver");
        stopServer();
        complete(run, Error(QCoreApplication::translate("login", "Unable to launch ipc server for setup wizard")));
        return;
    }
    YLOG_INFO(logger, "Started ipc server");
    // Made anew for each helper start, so after a crash and restart the secret of the former
    // helper no longer counts.
    secret = makeSecret();
    lastConfigData = openidconfigdata;
    connect(server, &QTcpServer::newConnection, this,
            [this, run, openidconfigdata] { acceptPending(run, openidconfigdata); });

    const QString program = helperProgram();
    // A missing program is only logged here. The failed start further down is what completes the
    // run.
    if (!QFileInfo::exists(program))
        YLOG_WARN(logger, "Unable to locate setup helper @ %1", program);
    process = new QProcess();
    // The handlers keep the pointer of the process they were connected for, so a late signal from
    // a process that is no longer the current one can be recognised and ignored.
    QProcess *started = process;
    connect(started, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, started](int code, QProcess::ExitStatus status) { helperFinished(started, code, status); });
    connect(started, &QProcess::readyReadStandardError, this, [this, started] {
        if (started == process)
            readyReadStdError();
    });
    connect(started, &QProcess::readyReadStandardOutput, this, [this, started] {
        if (started == process)
            readyReadStdOut();
    });
    // The secret goes through the environment, never the command line.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(SecretVariable), QString::fromLatin1(secret));
    started->setProcessEnvironment(environment);
    started->setProgram(program);
    started->setArguments({QString::number(server->serverPort())});
    started->start(QIODevice::ReadWrite);
    // Blocks for up to 2 seconds. Success only means that the process runs; whether it connects
    // shows later in acceptPending().
    if (started->waitForStarted(2000)) {
        YLOG_INFO(logger, "Started setup wizard %1", program);
        return;
    }
    YLOG_WARN(logger, "Failed to start setup wizard %1", started->errorString());
    // The error text is put together before complete() lets go of the process it comes from.
    complete(run, Error(Error::NotAvailiable,
                        QCoreApplication::translate("login", "Unable to start the setup wizard: %1")
                            .arg(started->errorString())));
}

// Takes in all waiting connections and gives each its own reader, a proven flag and a slot for its
// writer, shared by the handlers below. A connection stays in unproven until its first frame shows
// the secret, it is refused, or it closes.
void login::acceptPending(std::shared_ptr<SetupConfig> run, QByteArray openidconfigdata)
{
    while (server && server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        if (!socket)
            break;
        // Once a helper is accepted, or the run is no longer current, further connections are
        // closed unread. The log throttle lets some of these messages through and counts the ones
        // it held back.
        if (helperSocket || config != run) {
            if (int heldBack = 0; refusalLog.pass(&heldBack))
                YLOG_WARN(logger, "refusing a further connection to the set-up link (%1 more not logged)", heldBack);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Full: the connection that has waited longest without the secret
        // makes room, so that idle connections never keep the helper out.
        while (unproven.size() >= MaxUnproven) {
            // Taken out of the list before the abort, whose disconnected signal also edits the
            // list. With 8 waiting, a ninth connection drops the first, leaving 7, and is then
            // appended as the eighth.
            const QPointer<QObject> oldest = unproven.takeFirst();
            if (auto *s = qobject_cast<QTcpSocket *>(oldest.data())) {
                if (int heldBack = 0; refusalLog.pass(&heldBack))
                    YLOG_WARN(logger, "closing a connection to the set-up link: %1 (%2 more not logged)",
                              "dropped for a newer connection", heldBack);
                s->abort();
                s->deleteLater();
            }
        }
        const QPointer<QObject> entry(socket);
        unproven.append(entry);
        auto reader = std::make_shared<login_ipc::reader>();
        auto proven = std::make_shared<bool>(false);
        auto out = std::make_shared<std::shared_ptr<login_ipc::writer>>();
        QPointer<QTcpSocket> guard(socket);
        // The socket can outlive this object (the server hands it over for
        // deferred deletion), and with it its timer and its signals.
        const QPointer<login> self(this);
        // The one way out for a late hello, a wrong first frame and a malformed frame. The object
        // and the socket are checked separately because either may be gone before the other.
        const auto refuse = [self, guard, entry](const char *why) {
            if (self) {
                if (int heldBack = 0; self->refusalLog.pass(&heldBack))
                    YLOG_WARN(logger, "closing a connection to the set-up link: %1 (%2 more not logged)", why,
                              heldBack);
                self->unproven.removeAll(entry);
            }
            if (guard) {
                guard->abort();
                guard->deleteLater();
            }
        };
        // With the socket as its context the timer ends with the socket. The flag is shared with
        // the read handler, so a helper that proved itself in time is left alone.
        QTimer::singleShot(HelloTimeoutMs, socket, [proven, refuse] {
            if (!*proven)
                refuse("no secret in time");
        });
        // Also emitted while a socket is being destroyed: only its QObject part is used here.
        connect(socket, &QTcpSocket::disconnected, socket, [self, entry] {
            if (self)
                self->unproven.removeAll(entry);
            if (entry)
                entry->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this,
                [this, guard, entry, reader, proven, out, refuse, run, openidconfigdata] {
                    if (!guard)
                        return;
                    const QByteArray bytes = guard->readAll();
                    // One read can complete several frames. If the hello and a request arrive
                    // together, the first call accepts the connection and the second one already
                    // goes to dispatch().
                    const bool ok = reader->read(bytes, [&](qint64 type, QByteArray payload) {
                        if (!guard)
                            return;
                        if (!*proven) {
                            const QByteArray given =
                                QJsonDocument::fromJson(payload).object().value(QStringLiteral("secret")).toString().toLatin1();
                            // The first frame must be a hello with the right secret, no other
                            // helper may have been accepted, and the run must still be current. A
                            // payload that is no JSON object yields an empty string, which
                            // sameSecret() rejects.
                            if (type != login_ipc::helper_hello || helperSocket || config != run
                                || !sameSecret(given, secret)) {
                                refuse("the helper's secret is missing or wrong");
                                return;
                            }
                            *proven = true;
                            // The accepted connection has to leave the list before the rest is
                            // closed, or it would be closed with them.
                            unproven.removeAll(entry);
                            // Closing a socket can change the list: work on a copy.
                            const QList<QPointer<QObject>> others = unproven;
                            unproven.clear();
                            for (const QPointer<QObject> &other : others) {
                                if (auto *s = qobject_cast<QTcpSocket *>(other.data())) {
                                    s->abort();
                                    s->deleteLater();
                                }
                            }
                            helperSocket = guard;
                            // One helper, one connection: no one else gets in.
                            if (server)
                                server->close();
                            YLOG_INFO(logger, "Setupwizard connected");
                            // newConnection() sets the member writer, so it has to run before that
                            // writer is remembered in out as belonging to this connection.
                            newConnection(guard, openidconfigdata, run->initialsetup);
                            *out = writer;
                            return;
                        }
                        // Handling a frame can end the run. When a quit frame and another one come
                        // in the same read, complete() has reset writer after the first, the
                        // comparison fails and the second is ignored.
                        if (*out && writer == *out)
                            dispatch(*out, type, payload, openidconfigdata);
                    });
                    // A broken reader stays broken, so the connection is given up. The run itself
                    // is not completed here; it stays current until the helper exits or something
                    // else ends it.
                    if (!ok && guard) {
                        YLOG_WARN(logger, "malformed frame on the set-up link; closing it");
                        if (*proven && helperSocket == guard)
                            writer.reset();
                        refuse("malformed frame");
                    }
                });
    }
}

// Read at the moment of the connection, so a restarted helper gets the settings as they are then.
// Only the initialsetup value comes from the run.
QJsonObject login::appSettings(bool initialsetup) const
{
    const WhiteLabel *brand = WhiteLabel::instance();
    YWSettings *settings = YWSettings::instance();
    return QJsonObject{
        {QStringLiteral("whitelabel_shortname"), brand->productName()},
        {QStringLiteral("whitelabel_syncfolder_clsid"), brand->shellFolderGuid().toString(QUuid::WithBraces)},
        {QStringLiteral("whitelabel_syncfolder_name"), brand->syncFolderName()},
        {QStringLiteral("whitelabel_link_color"), brand->accentColor()},
        {QStringLiteral("settings_cid"), settings->clientId()},
        {QStringLiteral("settings_language"), settings->language()},
        {QStringLiteral("settings_sync_folder_location"), settings->syncLocalLocation()},
        {QStringLiteral("settings_sync_database_path"), settings->syncDbPath()},
        {QStringLiteral("settings_local_device_name"), getComputerName()},
        {QStringLiteral("upgradeurl"), brand->billingUrl()},
        {QStringLiteral("appdatadir"), settings->appDir()},
        {QStringLiteral("settings_syncfolder_should_check_capabilities"), settings->loginFlag()},
        {QStringLiteral("settings_initialsetup"), initialsetup},
    };
}

// Replaces the run's writer. Both frames go through it in order, so the settings are ahead of the
// configuration even if the socket takes them only in part.
void login::newConnection(QTcpSocket *socket, QByteArray openidconfigdata, bool initialsetup)
{
    writer = std::make_shared<login_ipc::writer>(socket);
    writer->write(login_ipc::app_config, jsonBytes(appSettings(initialsetup)));
    writer->write(login_ipc::openid_config, openidconfigdata);
}

// Maps a request to a set-up step and sends the step's result back as the matching response.
// Missing or wrongly typed JSON fields become empty strings or lists, so the steps have to cope
// with those.
void login::dispatch(const std::shared_ptr<login_ipc::writer> &out, qint64 type,
                     const QByteArray &payload, const QByteArray &openidconfigdata)
{
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    // Held weakly because a step may finish after the run has ended or the helper was restarted.
    // The writer is gone then and the answer is dropped instead of reaching another helper.
    const std::weak_ptr<login_ipc::writer> answer = out;
    const auto send = [answer](login_ipc::message_type kind, const QJsonObject &body) {
        if (const auto w = answer.lock())
            w->write(kind, jsonBytes(body));
    };
    switch (type) {
    case login_ipc::login_request: {
        LoginRequest request;
        request.cfg = std::make_shared<yauth::openidcconfig>(object.value(QStringLiteral("cfg")).toObject());
        request.code = object.value(QStringLiteral("code")).toString();
        createLoginContext(request, [send](Error error, QString url, QStringList devices) {
            send(login_ipc::login_response, {{QStringLiteral("error"), errorJson(error)},
                                             {QStringLiteral("url"), url},
                                             {QStringLiteral("devices"), QJsonArray::fromStringList(devices)}});
        });
        break;
    }
    case login_ipc::create_device_request:
        createDevice(object.value(QStringLiteral("devicename")).toString(),
                     object.value(QStringLiteral("displayname")).toString(), [send](Error error) {
                         send(login_ipc::create_device_response, {{QStringLiteral("error"), errorJson(error)}});
                     });
        break;
    // A list element that is no JSON object still produces an entry, with empty name and path.
    case login_ipc::add_backup_folders_request: {
        QList<FolderEntry> folders;
        for (const QJsonValue &value : object.value(QStringLiteral("folders")).toArray()) {
            const QJsonObject entry = value.toObject();
            folders << FolderEntry{entry.value(QStringLiteral("name")).toString(),
                                   entry.value(QStringLiteral("path")).toString()};
        }
        addBackupFolders(folders, [send](Error error) {
            send(login_ipc::add_backup_folders_response, {{QStringLiteral("error"), errorJson(error)}});
        });
        break;
    }
    case login_ipc::setup_sync_request: {
        setup_sync_request request;
        request.remote = object.value(QStringLiteral("remote")).toString();
        request.local = object.value(QStringLiteral("local")).toString();
        request.appdata = object.value(QStringLiteral("appdata")).toString();
        request.username = object.value(QStringLiteral("username")).toString();
        request.databasepath = object.value(QStringLiteral("databasepath")).toString();
        setupSync(request, [send](Error error) {
            send(login_ipc::setup_sync_response, {{QStringLiteral("error"), errorJson(error)}});
        });
        break;
    }
    // Installing by code takes two rounds: this request is answered with the name and email found
    // for the code, and the later confirm message starts runAutoSetup(), whose result goes out as
    // install_by_code_response.
    case login_ipc::install_by_code_request: {
        const QString code = object.value(QStringLiteral("code")).toString();
        YLOG_TRACE(logger, "STARTING AUTO INSTALL WITH CODE");
        installByCode(code, [send](QString name, QString email, Error error) {
            if (error.code() == Error::NoError)
                YLOG_INFO(logger, "AUTOSETUP OK");
            send(login_ipc::install_by_code_user, {{QStringLiteral("email"), email},
                                                   {QStringLiteral("name"), name},
                                                   {QStringLiteral("error"), errorJson(error)}});
        });
        break;
    }
    case login_ipc::install_by_code_confirm:
        runAutoSetup([send](Error error) {
            if (error.code() == Error::NoError)
                YLOG_INFO(logger, "AUTOSETUP OK");
            send(login_ipc::install_by_code_response, {{QStringLiteral("error"), errorJson(error)}});
        });
        break;
    case login_ipc::wizard_completed:
    case login_ipc::wizard_autosetup_completed: {
        // From here on helperFinished() treats an exit of the helper as regular, neither as a
        // crash nor as a cancelled run.
        ended = true;
        YLOG_DEBUG(logger, "setup completed received from setupwizard");
        const QString device = YWSettings::instance()->devName();
        // The rename runs beside the completion: the run is reported as successful without waiting
        // for it, and a failure only leaves session_renamed unset.
        renameSession(device, [device](Error error) {
            if (error.code() == Error::NoError) {
                YWSettings::instance()->setUserValue(QStringLiteral("session_renamed"), QByteArrayLiteral("true"));
                YLOG_TRACE(logger, "Session renamed to %1", device);
            }
        });
        if (config)
            complete(config, Error());
        break;
    }
    case login_ipc::quitplease:
        ended = true;
        YLOG_DEBUG(logger, "Close received from setupwizard");
        // A killed process can report a crash exit. Because ended is already set, helperFinished()
        // does not ask whether to restart it.
        if (process) {
            process->kill();
            process->waitForFinished(2);
        }
        // Checked only now, because the wait above can deliver the finished signal, and
        // helperFinished() completes the run itself when cancelled is set.
        if (config)
            complete(config, Error(Error::Cancelled, QString()));
        break;
    case login_ipc::need_new_config: {
        YLOG_WARN(logger, "setupwizard requested new config");
        // A fresh look-up: the helper asks because the one it has is not
        // loaded, and the same bytes again would not help it.
        if (!config) {
            if (const auto w = answer.lock())
                w->write(login_ipc::openid_config, openidconfigdata);
            break;
        }
        const std::shared_ptr<SetupConfig> run = config;
        QPointer<login> self(this);
        // The flag saying whether the configuration loaded is not looked at: the result is sent
        // either way, and the helper can ask again.
        yauth::openidcconfigmaintainer::instance()->get(
            network, run->brand,
            yauth::openidcconfigmaintainer::done_func([self, run, answer](std::shared_ptr<yauth::openidcconfig> cfg, bool) {
                const QByteArray data = cfg ? cfg->to_json() : QByteArray();
                QMetaObject::invokeMethod(
                    qApp,
                    [self, run, answer, data] {
                        // After a crash and restart the run is still the same, so this check
                        // passes, but the old writer has gone and the weak pointer below keeps the
                        // late answer from being sent.
                        if (!self || self->config != run)
                            return;
                        self->lastConfigData = data;
                        if (const auto w = answer.lock())
                            w->write(login_ipc::openid_config, data);
                    },
                    Qt::QueuedConnection);
            }),
            0);
        break;
    }
    // Unknown kinds, and a second hello on an accepted connection, are ignored and leave the
    // connection open.
    default:
        YLOG_TRACE(logger, "invalid message?");
        break;
    }
}

// When the library is not running, done is called before this method returns; otherwise it is
// called from the store's own callback.
void login::renameSession(const QString &name, std::function<void(Error)> done)
{
    if (!yauth::is_running()) {
        done(Error(Error::NotAvailiable, QStringLiteral("The sign-in library is not running")));
        return;
    }
    auto renamer = yauth::make_store();
    renamer->rename_session(name, [renamer, done](Error error) mutable {
        done(error);
        // The timer holds one more reference, so the store outlives its own callback and can be
        // released only from the event loop.
        QTimer::singleShot(0, renamer.get(), [renamer]() mutable { renamer.reset(); });
    });
}

void login::readyReadStdOut()
{
    if (!process)
        return;
    QByteArray bytes = process->readAllStandardOutput();
    bytes.chop(1);
    for (const QString &line : QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        YLOG_TRACE(logger, "login::remote> %1", line);
}

// Besides logging, this reads the helper's error output for the sign that the user cancelled. One
// quote is stripped from each end of a line first, so a quoted message is logged bare.
void login::readyReadStdError()
{
    if (!process)
        return;
    QByteArray bytes = process->readAllStandardError();
    bytes.chop(1);
    for (QString line : QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1Char('"')))
            line.remove(0, 1);
        if (line.endsWith(QLatin1Char('"')))
            line.chop(1);
        // This text is matched literally, so the helper's wording must not change. With the flag
        // set, even a crash exit ends the run as cancelled, without a prompt.
        if (line.contains(QLatin1String("setup wizard was cancelled")))
            cancelled = true;
        YLOG_TRACE(logger, "login::remote> %1", line);
    }
}

// Decides what the helper's exit means: a crash without a finished or cancelled wizard leads to
// the restart question, an exit without a closing message counts as cancelled, and one after a
// closing message needs nothing more.
void login::helperFinished(QProcess *which, int code, QProcess::ExitStatus status)
{
    if (which != process)
        return;
    // Output that arrived with the exit is read first: it may say the wizard was cancelled.
    readyReadStdError();
    readyReadStdOut();
    const std::shared_ptr<SetupConfig> run = config;
    if (!cancelled && !ended && status == QProcess::CrashExit) {
        // The dead process is let go before the question is asked, so neither a restart nor
        // complete() meets it again.
        process->deleteLater();
        process = nullptr;
        YLOG_WARN(logger, "Setup wizard crashed with code: %1", code);
        if (!run)
            return;
        QPointer<login> self(this);
        // The prompt may answer much later. Until then the run stays current, so start() refuses a
        // second one, and the check here covers a run that start_setup() has replaced meanwhile.
        const auto answer = [self, run](bool restart) {
            if (!self || self->config != run)
                return;
            if (restart) {
                YLOG_DEBUG(logger, "Restarting setup");
                // Both must be cleared before the relaunch: acceptPending() turns away all
                // connections while helperSocket is set, which would include the new helper's.
                self->writer.reset();
                self->helperSocket.clear();
                self->launch(run);
            } else {
                YLOG_DEBUG(logger, "Stopping application after setup wizard crash");
                self->complete(run, Error(Error::Cancelled, QString()));
            }
        };
        // Without an installed prompt the answer is no, and the run ends as cancelled at once.
        if (prompt)
            prompt(Prompt::HelperCrashed, answer);
        else
            answer(false);
        return;
    }
    YLOG_TRACE(logger, "Setup wizard exit %1", ended ? QStringLiteral(":)") : QStringLiteral(":("));
    if (!run)
        return;
    if (!ended || cancelled)
        complete(run, Error(Error::Cancelled, QString()));
}

// Clearing the pointer at once ends the loop in acceptPending(), while the deferred deletion lets
// a signal handler of the server or its sockets finish first.
void login::stopServer()
{
    if (server) {
        server->close();
        server->deleteLater();
        server = nullptr;
    }
}

// The run is taken by value because callers pass config itself, which is reset below. Clean-up
// comes first and the callback last.
void login::complete(std::shared_ptr<SetupConfig> run, const Error &error)
{
    // A second call for the same run, or one for a replaced run, ends here, which keeps the
    // callback from being called twice.
    if (!run || config != run)
        return;
    if (process) {
        QProcess *old = process;
        // Pointer and signals are cut before the kill, so the short wait cannot re-enter
        // helperFinished() for this process.
        process = nullptr;
        old->disconnect(this);
        if (old->state() != QProcess::NotRunning) {
            old->kill();
            old->waitForFinished(5);
        }
        old->deleteLater();
    }
    config.reset();
    writer.reset();
    stopServer();
    if (helperSocket) {
        helperSocket->disconnectFromHost();
        helperSocket->deleteLater();
    }
    helperSocket.clear();
    // Aborting a socket emits disconnected, whose handler edits unproven, so the loop goes over a
    // copy.
    const QList<QPointer<QObject>> others = unproven;
    unproven.clear();
    for (const QPointer<QObject> &other : others) {
        if (auto *s = qobject_cast<QTcpSocket *>(other.data())) {
            s->abort();
            s->deleteLater();
        }
    }
    secret.clear();
    // The callback is taken out of the run and called when all state is cleared, so it finds no
    // active run and may start the next one.
    const std::function<void(Error)> done = run->done;
    run->done = nullptr;
    if (done)
        done(error);
}

// Ends whatever run is current, for callers that hold no run pointer; without a run it does
// nothing.
void login::completeWhole(const Error &error)
{
    if (config)
        complete(config, error);
}
