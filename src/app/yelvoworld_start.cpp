// The application object's constructor and start-up sequence.

#include "yelvoworld.h"

#include "trayholder.h"
#include "ywsystemtray.h"

#include "enginesync.h"

#include "accountinfo.h"
#include "accountuser.h"
#include "accountpoller.h"
#include "applicationstate.h"
#include "backupmanager.h"
#include "backupsetup.h"
#include "blockedtexts.h"
#include "downloadmodel.h"
#include "downloadqueuemodel.h"
#include "mountpointmodel.h"
#include "transformmodel.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "clientupdater.h"
#include "crashreporter.h"
#include "downloadjobdatabase.h"
#include "downloadtypes.h"
#include "enginesync.h"
#include "errorhub.h"
#include "errorstation.h"
#include "exceptionhandlers.h"
#include "filesystem.h"
#include "housekeeping.h"
#include "intercom.h"
#include "logging.h"
#include "login.h"
#include "mountpoint.h"
#include "mountpointdatabase.h"
#include "notificationcenter.h"
#include "powerevents.h"
#include "programentry.h"
#include "ratecontroller.h"
#include "requestcontext.h"
#include "servicehosts.h"
#include "servicethread.h"
#include "sessionsignals.h"
#include "setupprompts.h"
#include "setupservices.h"
#include "signinstorage.h"
#include "tlssetup.h"
#include "tokensource.h"
#include "tokenstore.h"
#include "uplr.h"
#include "utils.h"
#include "vssincludes.h"
#include "vsserrorhandler.h"
#include "whitelabel.h"
#include "windowmanager.h"
#include "yauth.h"
#include "yftpstub.h"
#include "ynetworkaccessmanager.h"
#include "uploadobserver.h"
#include "yupl.h"
#include "yreset.h"
#include "ywsettings.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslError>
#include <QTranslator>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

// The code of the sync's own notices in the notification centre.
constexpr int SyncErrorNotice = 900;

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

// Deployment values.
const char *const kApiFallbackHost = "https://api.yelvo.com";
// Used only to ask the system which proxy it would pick for an HTTPS address; setup_proxy sends no
// request to it.
const char *const kProxyQueryAddress = "https://www.yelvo.com";
const char *const kOldRegistrationFile = "3f2a9c1d7e5b4a6f8c0d2e4b6a8c1f3e5d7b9a0c";

// Lasts for the whole process and merely picks the log text: the first catalogue loaded for the
// chosen key is "set", later ones are "changed".
bool g_languageSetOnce = false;

} // namespace

// Prepares what must exist before start(): the two threads are created but not yet running, the
// watchdog is set up but not started, and the metatypes are registered. The destructor relies on
// both thread objects being there even if start() was not called.
YelvoWorld::YelvoWorld(QObject *parent, std::shared_ptr<appservices::Factory> factory)
    : QObject(parent), m_factory(std::move(factory))
{
    m_thread1 = new ServiceThread(QStringLiteral("worker-1"));
    m_thread2 = new ServiceThread(QStringLiteral("worker-2"));
    // A repeating timer would fire again after each interval, which is why both shutdown_timeout
    // and do_shutdown_sooner stop it.
    m_watchdog.setSingleShot(false);
    yclock::setInterval(&m_watchdog, ShutdownWatchdogMs);
    connect(&m_watchdog, &QTimer::timeout, this, &YelvoWorld::shutdown_timeout);
    m_capacityReminder.setSingleShot(true);
    std::srand(static_cast<unsigned>(yclock::nowSecs()));

    // Queued calls between threads copy their arguments, and Qt can do so only for types it knows.
    // The string-based connections look a type up by the name written in the signal, so each name
    // here has to match that spelling exactly, namespace included.
    qRegisterMetaType<ExceptionHandler::ExceptionOutcome>("ExceptionHandler::ExceptionOutcome");
    qRegisterMetaType<YWSettings *>("YWSettings*");
    qRegisterMetaType<DownloadJobDatabase::File>("DownloadJobDatabase::File");
    qRegisterMetaType<QList<DownloadJobDatabase::File>>("QList<DownloadJobDatabase::File>");
    qRegisterMetaType<DownloadJobDescription>("DownloadJobDescription");
    qRegisterMetaType<CountPair>("CountPair");
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<Count>("Count");
    qRegisterMetaType<ClientVersion>("ClientVersion");
    // Qt's network stack registers its list types (the header list, with
    // the pair inside, and the TLS error list) on the first request of each
    // thread, and two threads doing that at once both register their
    // converters: register them here, before the network threads start.
    qRegisterMetaType<QPair<QByteArray, QByteArray>>();
    qRegisterMetaType<QList<QPair<QByteArray, QByteArray>>>();
    qRegisterMetaType<QList<QSslError>>();
}

YelvoWorld::~YelvoWorld()
{
    delete m_disabledReminder;
    delete m_updater;
    // The sync engine stops first, while the download manager, the upload
    // engine and the push client it uses are still there (the session-end
    // road comes here with the engine running).
    if (m_sync)
        m_sync->shutdown();
    // The objects on the worker threads go only with their threads: a thread
    // that did not end keeps what runs on it (stopAll at the end of main
    // reports it).
    const bool thread1Ended = m_thread1->stop(100, ServiceThread::Leak);
    const bool thread2Ended = m_thread2->stop(100, ServiceThread::Leak);
    // A thread that ran deleted its objects as it finished; one that never
    // ran leaves them here.
    if (thread1Ended) {
        // Released in the reverse order of setup_backup: the control was built on the wrapper, and
        // the wrapper on the manager, so the manager goes last.
        m_backup.reset();
        m_backupWrapper.reset();
        // If the thread ran, the manager was deleted on it and the tracked pointer is null by now,
        // which makes this delete do nothing. The same holds for the account manager and the
        // second thread.
        delete m_backupManager.data();
        delete m_thread1;
    }
    if (thread2Ended) {
        delete m_accountManager.data();
        delete m_thread2;
    }
    delete m_network;
    // The session-end road skips the staged shutdown: its end is logged
    // here, so that a clean stop can be told from a crash in the log.
    if (m_sessionEnded && !m_shutdownLogged) {
        YLOG_INFO(logger(), "Shutdown completed in %1ms",
                  m_shutdownStartedMs >= 0 ? yclock::steadyMs() - m_shutdownStartedMs : qint64(0));
    }
    // The session-end signals stay caught until here, and once a session
    // end started the stop, the process leaves without heeding another: a
    // second one (Ctrl-C reaches the whole process group, and a script
    // around the client sends its own SIGTERM) must not kill it mid-stop.
    delete m_sessionSignals;
    if (m_sessionEnded) {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
    }
}

// Null until setup_backup has run, and again once the first worker thread has finished and deleted
// the manager. The object lives on that thread, so callers reach it through queued calls or
// signals rather than by touching its state directly.
BackupManager *YelvoWorld::backupManager() const
{
    return m_backupManager.data();
}

// Null until setup_account_manager has run and after the second worker thread has ended; the
// object belongs to that thread.
AccountManager *YelvoWorld::accountManager() const
{
    return m_accountManager.data();
}

// Looks up the entry "api" inside the service "api". A missing service, a missing entry and an
// empty value all end at the fallback host, so the result is not empty.
QString YelvoWorld::apiHost(const QHash<QString, QHash<QString, QString>> &endpoints)
{
    const auto service = endpoints.constFind(QStringLiteral("api"));
    if (service != endpoints.constEnd()) {
        const QString host = service->value(QStringLiteral("api"));
        if (!host.isEmpty())
            return host;
    }
    return QLatin1String(kApiFallbackHost);
}

QString YelvoWorld::syncStateFilePath(const QString &folder)
{
    return setupservices::syncStateFilePath(folder);
}

int YelvoWorld::logLevelFor(const QString &text)
{
    return log_level_from_text(text);
}

// Returns the dumps to delete so that the newest ones fit within the limit. With a limit of 100
// and sizes 60, 30, 20 and 5 from newest to oldest, the running totals are 60, 90, 110 and 115, so
// the last two are returned. The total keeps counting dumps already picked, so after the first one
// over the limit every older one goes too, even a small one that would have fitted.
QStringList YelvoWorld::dumpsToPrune(const QStringList &dumps, qint64 limit)
{
    QStringList sorted = dumps;
    // The highest dump number comes first. The stable sort keeps dumps with equal numbers in the
    // order they were given, so the choice between them does not vary from run to run.
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
        return housekeeping::crashDumpNumber(QFileInfo(a).fileName())
               > housekeeping::crashDumpNumber(QFileInfo(b).fileName());
    });
    QStringList out;
    qint64 total = 0;
    for (const QString &dump : sorted) {
        // QFileInfo gives size 0 for a file that no longer exists, so a dump that vanished
        // meanwhile takes up no room in the total.
        total += QFileInfo(dump).size();
        if (total > limit)
            out << dump;
    }
    return out;
}

// The order of the steps matters. The application directory comes before the log file inside it,
// and sign-in is set up before the transfer library that fetches its tokens from it. The models
// come before the backup manager, which is given them; the backup wrapper comes before the sync,
// which is wired to it; and the window manager comes after both the models and the backup manager,
// because it connects to them.
void YelvoWorld::start()
{
    YLOG_TRACE(logger(), "void YelvoWorld::start()");
    WhiteLabel *brand = WhiteLabel::instance();
    QCoreApplication::setOrganizationDomain(brand->organizationDomain());
    QCoreApplication::setOrganizationName(brand->organizationName());
    QCoreApplication::setApplicationName(brand->applicationName());
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.98.1071"));
    // The client lives on in the tray, so closing its last window must not end the program. Under
    // a plain QCoreApplication the cast gives null and there is nothing to set.
    if (auto *gui = qobject_cast<QApplication *>(QCoreApplication::instance()))
        gui->setQuitOnLastWindowClosed(false);

    installSessionEndFilter();
    installShellFolderService();

    // A failure does not end the start. It goes to qDebug because the log file is not opened until
    // setup_logging.
    if (!setup_appdir())
        qDebug("Unable to setup appdir properly");
    setup_errorhub();
    setup_logging();
    setup_tls();
    setup_language();
    setup_yauth();
    setup_ynote();

    YWSettings *settings = YWSettings::instance();
    setup_rates();

    const ClientRequestContext context = clientRequestContext();
    uplr::initialize(ensureScheme(serviceHosts().stats), context.userAgent());
    yupl::initialize(settings->appDir() + QStringLiteral("/db/reque_"), ClientRequestContext::allocateUrl());
    yupl::update_config(yupl::config{settings->devName(), QString::fromUtf8(context.userAgent())});
    m_vssHandler = install_vss_error_handler();
    TokenStore::create([] { return signinstorage::userName(); });
    setup_power();

    // The threads run before anything is moved to them; setup_backup and setup_account_manager
    // then hand their objects over to event loops that are already there to serve queued calls.
    startWorkerThreads();
    setup_models();

    // The published account is read, changed and published again, so fields other than the two set
    // here keep their values. The user name is put in lower case.
    Yelvo::AccountInfo account = Yelvo::ApplicationState::accountInfo();
    account.userName = settings->uname().toLower();
    account.deviceName = settings->devName();
    Yelvo::ApplicationState::publishAccountInfo(account);

    // The transfer library holds no token of its own from here: when it wants one it calls this
    // function, which passes the request on to the sign-in library and hands back either the token
    // or the error. That is why setup_yauth has to come earlier.
    Yftp::initialize(context.userAgent(), settings->devName().toUtf8(), ClientRequestContext::endpoints(),
                     [](Yftp::TokenAnswer answer) {
                         yauth::request_access_token(
                             [answer](const QString &token, const Error &error) { answer(token, error); });
                     });
    Yftp::setUserNameSource([] { return YWSettings::instance()->uname(); });
    Yftp::stub::initialize();
    m_stub = Yftp::stub::create();
    // A direct connection runs the slot on whichever thread emits the signal, not necessarily on
    // the thread of this object. on_client_disabled has to cope with that; setup_ynote connects to
    // it in the same way.
    connect(m_stub.get(), &Yftp::stub::client_disabled, this, &YelvoWorld::on_client_disabled, Qt::DirectConnection);

    setup_backup();
    setup_sync();
    setup_account_manager();
    setup_window_manager();
    setup_handlers();
    setup_tray();

    // Later changes run the same step as the direct call further down; setup_proxy tells the two
    // apart by sender().
    connect(settings, SIGNAL(proxyChanged()), this, SLOT(setup_proxy()));
    // Both transfer models follow the speed units of the settings.
    connect(settings, &YWSettings::settingsChanged, this,
            [this](YWSettings *changed) {
                YLOG_TRACE(logger(), "settings changed");
                if (m_uploadModel)
                    m_uploadModel->setUseKiloBits(changed->useKiloBits());
                if (m_downloadModel)
                    m_downloadModel->setUseKiloBits(changed->useKiloBits());
            },
            Qt::DirectConnection);

    // Done before the client identity is set, so the identity is read from the settings as this
    // reset leaves them.
    settings->resetSetupIfNoUser();
    setClientIdentityHost(settings->baseUrl());
    setClientIdentity(settings->clientId(), settings->sid(), settings->devName());

    setup_first_day_of_week();
    setup_proxy();
    YLOG_INFO(logger(), "Starting %1", brand->productName());
    // Creates m_updater, which the next line but one uses without a test.
    checkUpdateChannel();
    m_updater->check();
}

void YelvoWorld::installSessionEndFilter()
{
    // Repeated calls keep the first catcher; a second one would connect sessionEnded twice.
    if (m_sessionSignals)
        return;
    m_sessionSignals = new platform::SessionSignals;
    connect(m_sessionSignals, &platform::SessionSignals::sessionEnding, this, &YelvoWorld::sessionEnded);
}

void YelvoWorld::setup_power()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_power()");
    // The sleep guard starts following the system's suspend and resume.
    sleepmanager *guard = sleepmanager::instance();
    // The unique connection keeps a repeated call from delivering each suspend or resume twice. Qt
    // can check this for member functions but not for lambdas.
    connect(guard, &sleepmanager::windowsSuspended, this, &YelvoWorld::systemSuspended, Qt::UniqueConnection);
    connect(guard, &sleepmanager::windowsResumed, this, &YelvoWorld::systemResumed, Qt::UniqueConnection);
    // While files move the system stays awake: the tray tells the guard when
    // transfers start and end (wire_tray).
}

void YelvoWorld::startWorkerThreads()
{
    if (!m_thread1->isRunning())
        m_thread1->start();
    if (!m_thread2->isRunning())
        m_thread2->start();
}

// Returns false only when the database folder cannot be created, and then skips all the
// housekeeping below. Errors in the later steps do not change the result.
bool YelvoWorld::setup_appdir()
{
    YLOG_TRACE(logger(), "bool YelvoWorld::setup_appdir()");
    YWSettings *settings = YWSettings::instance();
    const QString appDir = settings->appDir();
    const QString dbDir = appDir + QStringLiteral("/db");
    if (QFileInfo(dbDir).isDir()) {
        if (!FileSystem::Exists(dbDir + QStringLiteral("/dlsq.db"))) {
            YLOG_TRACE(logger(), "No sync db. Do a sync reset and upgrade");
            // Clearing the flag also affects this same start: setup_sync patches the sync settings
            // only while isSyncSetupCompleted() holds, so that patch is skipped when the database
            // is missing here.
            settings->setSyncSetupCompleted(false);
        }
    } else {
        qDebug() << "No app dir" << dbDir;
        if (!QDir().mkpath(dbDir))
            return false;
        // A set-up marked as complete whose database folder is gone has lost the data it depends
        // on, so a reset is run. The folder has already been created again at this point.
        if (settings->isSetupCompleted())
            resetYelvoEvent::doReset();
    }

    const QString logDir = appDir + QStringLiteral("/log");
    vss_load_includes(logDir + QStringLiteral("/vss_includes"));

    {
        // The crash dumps beyond the room kept for them go, oldest first.
        Crashreporter::Reporter reporter(nullptr, QString(), appDir, QString());
        QStringList dumps;
        for (const Crashreporter::ReportFile &file : reporter.collect(Crashreporter::CollectCrashDumps).files)
            dumps << file.path;
        for (const QString &dump : dumpsToPrune(dumps, MaxCrashDumpBytes)) {
            const qint64 size = QFileInfo(dump).size();
            // A dump that cannot be removed is only reported; the next start collects it again and
            // gets another try.
            if (!FileSystem::RemoveEntry(dump))
                qDebug() << "Unable to remove crashdump" << dump << size;
        }
    }

    housekeeping::resetDatabaseFile(dbDir, QStringLiteral("dl.db"));
    housekeeping::resetDatabaseFile(dbDir, QStringLiteral("um.db"));
    housekeeping::clearProgramDataLog(QStringLiteral("YShellExt.log"), 10000000);
    housekeeping::clearProgramDataLog(QStringLiteral("VssRequester.log"), 5000000);
    return true;
}

void YelvoWorld::setup_errorhub()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_errorhub()");
    m_errorhub = Errorhub::instance();
    connect(m_errorhub.get(), SIGNAL(new_error(Error,QString)), this, SLOT(new_error(Error,QString)));
    connect(m_errorhub.get(), SIGNAL(repeat_error(Error,QString)), this, SLOT(repeat_error(Error,QString)));

    setup_warning_station();

    // The application state is in place before setup_models reads the current error from it and
    // setup_sync reports busy changes to it. An existing instance is reused; otherwise a new one
    // is made with this object as its parent.
    m_state = Yelvo::ApplicationState::instance();
    if (!m_state)
        m_state = new Yelvo::ApplicationState(this);
    // The warning station follows the account's lock: it asks for the start
    // once a lock is lifted.
    connect(m_state, &Yelvo::ApplicationState::AccountInfoChanged, this,
            [this](Yelvo::AccountInfo info) { reportLockError(info); }, Qt::DirectConnection);
}

void YelvoWorld::setup_logging()
{
    YWSettings *settings = YWSettings::instance();
    const int level = logLevelFor(settings->logLevel());
    const QString file = settings->appDir() + QStringLiteral("/log/") + WhiteLabel::instance()->logFileName();
    // Without a log the failure can be told only on the standard error stream, and the start goes
    // on.
    if (!init_logging(5, 10485760, file, level, LogToConsole | LogToFile))
        std::fputs("Error starting logging\n", stderr);
    // Unlike in the other steps the trace comes last, since the log is not set up before
    // init_logging has returned.
    YLOG_TRACE(logger(), "void YelvoWorld::setup_logging()");
}

bool YelvoWorld::setup_tls()
{
    YLOG_TRACE(logger(), "bool YelvoWorld::setup_tls()");
    return Yftp::setup_tls();
}

// Tries the catalogue of the chosen language, then the English one, and otherwise keeps the
// built-in texts. It is also the slot for languageChanged, so it has to stand being run many
// times.
void YelvoWorld::setup_language()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_language()");
    YWSettings *settings = YWSettings::instance();
    const QString key = settings->language();
    if (!m_translator) {
        m_translator = new QTranslator(this);
    }
    // The connected slot is this very method. Without the flag each run would add one more
    // connection: the first change would run it once, the second twice and the third four times.
    if (!m_languageConnected) {
        m_languageConnected = true;
        connect(settings, SIGNAL(languageChanged(QString)), this, SLOT(setup_language()));
    }
    if (m_translator->load(QStringLiteral(":lang/client_%1.qm").arg(key))) {
        QCoreApplication::installTranslator(m_translator);
        if (!g_languageSetOnce) {
            g_languageSetOnce = true;
            YLOG_INFO(logger(), "Set language to [%1]", key);
        } else {
            YLOG_INFO(logger(), "Language changed to [%1]", key);
        }
        return;
    }
    // If the key already is "en", this asks for the file that has just failed to load, so
    // setLanguage below does not keep announcing "en" in a loop.
    if (m_translator->load(QStringLiteral(":lang/client_en.qm"))) {
        YLOG_WARN(logger(), "Unable to load language files for key '%1'", key);
        QCoreApplication::installTranslator(m_translator);
        // The store announces the change, which runs this step once more with "en".
        settings->setLanguage(QStringLiteral("en"));
    } else if (!m_builtInTextsLogged) {
        // This build ships no catalogues: its texts are the built-in English
        // ones, which is expected, not a fault; said once.
        m_builtInTextsLogged = true;
        YLOG_INFO(logger(), "No language files for '%1': using the built-in English texts", key);
    }
}

void YelvoWorld::setup_yauth()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_yauth()");
    YWSettings *settings = YWSettings::instance();
    m_credentials = std::make_shared<signinstorage::Store>();
    const QString dbDir = settings->appDir() + QStringLiteral("/db");
    // With set-up unfinished, what an earlier registration left behind is cleared first, so that
    // the values put into the configuration below do not come from it.
    if (!settings->isSetupCompleted()) {
        const QString old = dbDir + QLatin1Char('/') + QLatin1String(kOldRegistrationFile);
        if (FileSystem::Exists(old)) {
            if (FileSystem::RemoveEntry(old))
                YLOG_TRACE(logger(), "removed %1", old);
            else
                YLOG_TRACE(logger(), "Failed to remove old registration shizzle : %1", old);
        }
        settings->clearUserValues();
    }
    yauth::yauthconfig config;
    config.flag = true;
    config.user_agent = clientRequestContext().userAgent();
    config.api_host = apiHost(ClientRequestContext::endpoints());
    config.device_name = settings->devName();
    config.db_folder = dbDir;
    config.brand_code = WhiteLabel::instance()->brandCode();
    const std::shared_ptr<signinstorage::Store> credentials = m_credentials;
    // The user name is read when the library asks for it, not when it starts, so a sign-in made
    // later is seen without a restart.
    m_auth = yauth::start(config, credentials->reader(), credentials->writer(), [] {
        auto c = std::make_shared<yauth::credentials>();
        c->username = YWSettings::instance()->uname();
        return c;
    });
    if (!m_auth) {
        // Without the library no token ever loads: the start goes on as
        // with a failed token load rather than wait for it.
        YLOG_ERROR(logger(), "Unable to start the sign-in library");
        new_error(Error(Error::UnkownError, QStringLiteral("Unable to start the sign-in library")),
                  QStringLiteral("setup_yauth"));
        // The zero timer puts this off until the event loop runs, when the rest of start() has
        // created the models, the backup and the tray. A direct call would reach the slot halfway
        // through the start.
        QTimer::singleShot(0, this, [this] { initial_token_loaded(false); });
        return;
    }
    connect(m_auth, SIGNAL(initial_token_loaded(bool)), this, SLOT(initial_token_loaded(bool)));
    connect(m_auth, SIGNAL(authentication_error()), this, SLOT(handle_auth_error()));
    connect(m_auth, SIGNAL(customer_group_mismatch(QString,QString)), this,
            SLOT(invalid_customer_group_for_client(QString,QString)));
    // The migration of an older installation's sign-in: its failures and its
    // end reach the person through the sign-in repair window.
    connect(m_auth, &yauth::store::patch_result, this, [this](std::shared_ptr<yauth::error> error) {
        // The window manager is created later in start(), and the factory may supply another kind
        // of it. In both cases the cast gives null and the error is not shown.
        if (auto *windows = qobject_cast<::WindowManager *>(m_windowManager.get()))
            windows->yauth_patch_error(std::move(error));
    });
    // Called after all the connections are made, so a result that comes at once still finds its
    // slots.
    m_auth->initialize();
}

void YelvoWorld::setup_rates()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_rates()");
    YWSettings *settings = YWSettings::instance();
    // The controller is created with the current values; the connections below carry later
    // changes. They are unique, so running this step again does not apply a change twice.
    RateController::create(settings->maxUploads(), settings->uploadRate());
    if (RateController *rates = RateController::instance()) {
        connect(settings, SIGNAL(uploadRateChanged(qint64)), rates, SLOT(changeRate(qint64)), Qt::UniqueConnection);
        connect(settings, SIGNAL(maxUploadsChanged(int)), rates, SLOT(changeMaxUploads(int)), Qt::UniqueConnection);
    }
}

void YelvoWorld::setup_ynote()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_ynote()");
    const ServiceHosts hosts = serviceHosts();
    QString address = hosts.notifications;
    // A host without a scheme gets the encrypted WebSocket one. An address that already names a
    // scheme is kept as it is, whatever the scheme.
    if (!address.contains(QLatin1String("://")))
        address.prepend(QStringLiteral("wss://"));
    m_ynote = m_factory->notificationClient(QString::fromUtf8(clientRequestContext().userAgent()), address,
                                            YWSettings::instance()->isSetupCompleted());
    // The account manager does not exist yet at this point. The lambda looks at the member when a
    // notice arrives, drops the notice while there is none, and otherwise queues the call so that
    // it runs on the manager's own thread. forcePoke works the same way.
    auto poke = [this](int) {
        if (m_accountManager)
            QMetaObject::invokeMethod(m_accountManager, "poke", Qt::QueuedConnection);
    };
    auto forcePoke = [this](int) {
        if (m_accountManager)
            QMetaObject::invokeMethod(m_accountManager, "force_poke", Qt::QueuedConnection);
    };
    m_ynote->listen(2, poke);
    m_ynote->listen(2, poke);
    for (int kind : {12, 20, 21, 22, 23, 25, 26, 26, 27})
        m_ynote->listen(kind, forcePoke);
    m_ynote->listen(24, [](int) {});
    m_ynote->listen(20, [](int) {});
    connect(m_ynote.get(), &appservices::NotificationClient::client_disabled, this, &YelvoWorld::on_client_disabled,
            Qt::DirectConnection);
}

void YelvoWorld::setup_models()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_models()");
    YWSettings *settings = YWSettings::instance();
    // Models are asked for by name, and the cast gives null when the factory supplies none or one
    // of another type. That is why each model is tested before it is used, both here and in the
    // steps that come later.
    auto make = [this](const char *name) { return m_factory->model(QLatin1String(name), this); };
    m_transformModel = qobject_cast<transformmodel *>(make("transformmodel"));
    m_mountpointModel = qobject_cast<MountpointModel *>(make("MountpointModel"));
    m_uploadModel = qobject_cast<UploadModel *>(make("UploadModel"));
    m_downloadModel = qobject_cast<DownloadModel *>(make("DownloadModel"));
    m_downloadQueueModel = qobject_cast<DownloadQueueModel *>(make("DownloadQueueModel"));
    m_uploadErrorModel = qobject_cast<UploadErrorModel *>(make("UploadErrorModel"));
    if (m_mountpointModel) {
        connect(settings, &YWSettings::pausedChanged, m_mountpointModel, &MountpointModel::pause_toggled);
        // The signal reports only changes, so the present pause state has to be passed on once by
        // hand. The queue model below gets its starting value in the same way.
        m_mountpointModel->pause_toggled(settings->isPaused());
        m_mountpointModel->setLockError(Yelvo::ApplicationState::currentError());
    }
    if (m_uploadErrorModel)
        connect(m_uploadErrorModel, &UploadErrorModel::errors_updated, this, &YelvoWorld::upload_error_model_updated);
    if (m_downloadQueueModel)
        m_downloadQueueModel->setPaused(settings->isPaused());
    // Later changes of the rate units reach them through settingsChanged.
    if (m_uploadModel)
        m_uploadModel->setUseKiloBits(settings->useKiloBits());
    if (m_downloadModel)
        m_downloadModel->setUseKiloBits(settings->useKiloBits());
}

void YelvoWorld::setup_backup()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_backup()");
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. After the move it must be reached through signals or queued calls.
    m_backupManager = new BackupManager(m_mountpointModel, m_uploadModel, m_downloadModel, m_downloadQueueModel,
                                        m_uploadErrorModel);
    m_backupManager->moveToThread(m_thread1);
    // QThread emits finished from the ending thread and carries out pending deletions before it is
    // done, so the manager is destroyed on its own thread and does not depend on the main event
    // loop still running.
    connect(m_thread1, &QThread::finished, m_backupManager, &QObject::deleteLater, Qt::DirectConnection);
    connect(m_backupManager, SIGNAL(uploadFinishedReport(Count,Count)), this, SLOT(UploadFinishedReport(Count,Count)));
    connect(m_backupManager, SIGNAL(backup_finished(QString,Count)), this, SLOT(backup_finished(QString,Count)));
    // Queued by name, so it runs on the worker thread and this step returns without waiting for
    // it.
    QMetaObject::invokeMethod(m_backupManager, "prepare", Qt::QueuedConnection);

    m_backupWrapper = std::make_shared<backupwrapper>(m_backupManager);
    m_backup = m_factory->backupControl(m_backupWrapper);
    connect(m_backupWrapper.get(), &backupwrapper::share_file_path, this,
            [](QString path) { YLOG_TRACE(logger(), "share requested for %1", path); });
    // Each query gets an answer, or the asker would wait for nothing: with no sync, or when the
    // sync returns an error, the answer is NoState. The connection is direct, so this runs on the
    // thread that emits the query. m_sync is empty until setup_sync has run.
    connect(m_backupWrapper.get(), &backupwrapper::sync_path_query, this,
            [this](QString path) {
                if (!m_sync) {
                    YLOG_TRACE(logger(), "Cannot query sync paths when sync does not exist: %1", path);
                    m_backupWrapper->sync_path_query_response(path, shellext::net::NoState);
                    return;
                }
                m_sync->query(path, [this, path](Error err, shellext::net::PathState state) {
                    // The sync may answer later, so the wrapper is tested again before the reply
                    // goes out.
                    if (m_backupWrapper)
                        m_backupWrapper->sync_path_query_response(path, err.isError() ? shellext::net::NoState : state);
                });
            },
            Qt::DirectConnection);
}

appservices::SyncState YelvoWorld::syncStateFromSettings() const
{
    YWSettings *settings = YWSettings::instance();
    appservices::SyncState state;
    state.username = settings->uname();
    // For the user name "user1" this gives "/user1/Yelvo/Sync".
    state.remote = QStringLiteral("/") + state.username + QStringLiteral("/Yelvo/Sync");
    state.local = settings->syncLocalLocation();
    state.appdata = settings->appDir() + QStringLiteral("/db");
    state.databasepath = settings->syncDbPath();
    return state;
}

// Works on the files first and on the objects afterwards: it brings the database back to its
// default place, patches incomplete settings and fills in the state file. Only then is the sync
// facade created and wired to the tray, the backup and the models, so it is not yet there while
// its database is being moved.
void YelvoWorld::setup_sync()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_sync()");
    YWSettings *settings = YWSettings::instance();
    const QString current = settings->syncDbPath();
    const QString defaultPath = settings->appDir() + QStringLiteral("/db/dlsq.db");

    // A database left at another path by an earlier move goes back to the
    // default place. Only then: moving a database onto itself would set the
    // default aside and lose it.
    if (!current.isEmpty() && QDir::cleanPath(current) != QDir::cleanPath(defaultPath)) {
        YLOG_DEBUG(logger(), "sync db not in default location: %1 != %2", current, defaultPath);
        const QString saved = defaultPath + QStringLiteral(".save");
        // Also decides whether there is anything to put back. If the default place is taken, that
        // file becomes "dlsq.db.save", the current database moves in, and the saved file is
        // deleted. If the second move fails, the saved file returns to its place.
        const bool defaultFree = !FileSystem::Exists(defaultPath);
        if (defaultFree || FileSystem::Move(defaultPath, saved)) {
            if (FileSystem::Exists(current) && FileSystem::Move(current, defaultPath)) {
                const QString stateFile = syncStateFilePath(settings->syncLocalLocation());
                // The state file holds its own copy of the database path, so it is changed
                // together with the setting. If it cannot be loaded, the setting alone is updated.
                if (auto state = appservices::loadSyncState(stateFile)) {
                    state->databasepath = defaultPath;
                    if (!appservices::saveSyncState(*state, stateFile))
                        YLOG_WARN(logger(), "Unable to persist syncstate data");
                }
                // Written only after the move has worked. After a failure the setting still names
                // the old place, so the next start tries again.
                settings->setSyncDbPath(defaultPath);
                FileSystem::RemoveEntry(saved);
                YLOG_DEBUG(logger(), "successfully moved sync database back to default position after a possible move problem");
            } else if (!defaultFree) {
                // The move failed: the database set aside goes back where it was.
                FileSystem::Move(saved, defaultPath);
                YLOG_WARN(logger(), "Unable to move sync database from %1 back to %2", current, defaultPath);
            }
        } else {
            YLOG_TRACE(logger(), "Could not move old db");
        }
    }

    // Runs once: it ends with isSyncSetup on and isSyncSetupCompleted off, so the condition no
    // longer holds at the next start.
    if (!settings->isSyncSetup() && settings->isSyncSetupCompleted()) {
        YLOG_DEBUG(logger(), "Patching sync settings");
        {
            MountpointDatabase db(settings->appDir() + QStringLiteral("/db/mm.db"),
                                  QStringLiteral("sync-patch-databaseconn"));
            if (db.open().code() == 0) {
                const Mountpoint m = db.byPath(settings->syncLocalLocation());
                // A negative id means that the folder has no entry. One that exists is removed,
                // because the sync folder is handled by the sync and not as a mount point.
                if (m.id >= 0 && db.remove(m).code() != 0)
                    YLOG_WARN(logger(), "Unable to clear redundant sync reference in mountpointdb");
            }
        }
        const QString stateFile = syncStateFilePath(settings->syncLocalLocation());
        if (appservices::saveSyncState(syncStateFromSettings(), stateFile))
            YLOG_DEBUG(logger(), "Saved patch data to %1", stateFile);
        else
            YLOG_WARN(logger(), "Unable to save patched syncdata");
        settings->setSyncSetup(true);
        settings->setSyncEnabled(true);
        settings->setSyncSetupCompleted(false);
        const auto &shell = setupservices::current().shellFolder;
        // A missing shell function and a failed call end in the same warning; neither stops the
        // sync from being set up.
        if (!shell || !shell(WhiteLabel::instance()->shellFolderGuid(), wl_yelvocloud::iconLocation(),
                             settings->syncLocalLocation(), WhiteLabel::instance()->syncFolderName()))
            YLOG_WARN(logger(), "Unable to add sync folder to quick access");
    }

    if (settings->isSyncSetup()) {
        const QString stateFile = syncStateFilePath(settings->syncLocalLocation());
        if (auto state = appservices::loadSyncState(stateFile)) {
            // A state file without a database path gets the one from the settings, which the move
            // above may just have corrected. A path that is already there is left alone, even if
            // it differs.
            if (state->databasepath.isEmpty()) {
                state->databasepath = settings->syncDbPath();
                if (!appservices::saveSyncState(*state, stateFile))
                    YLOG_WARN(logger(), "Unable to set updated database path");
            }
        } else {
            YLOG_WARN(logger(), "Unable to load syncdata for review: %1", stateFile);
        }
    }

    m_sync = m_factory->syncFacade();
    // Direct, so the busy state is updated on the emitting thread before the signal returns.
    connect(m_sync.get(), &appservices::SyncFacade::working, this,
            [](bool busy) { Yelvo::ApplicationState::setSynching(busy); }, Qt::DirectConnection);
    // What the sync cannot do reaches the user through the notification
    // centre (as a tray message until the windows show it).
    connect(m_sync.get(), &appservices::SyncFacade::sync_error, this, [](QString title, QString message) {
        notifications::post(notifications::notification::message(SyncErrorNotice, title, message));
    });
    connect(m_sync.get(), &appservices::SyncFacade::root_state, this, [](bool available, QString) {
        if (available)
            notifications::post(notifications::notification::message(
                SyncErrorNotice, QStringLiteral("The sync folder is back"), QStringLiteral("Sync has resumed.")));
    });
    // The tray is set up after the sync, so the member is tested when an address arrives, not when
    // the connection is made.
    connect(m_sync.get(), &appservices::SyncFacade::openUrl, this, [this](QString url) {
        if (m_tray)
            m_tray->openUrl(url);
    });
    if (m_backupWrapper) {
        // The sync does not download by itself here: it asks through the wrapper, and the backup
        // side reports finished downloads and files to be uploaded again. This needs setup_backup
        // to have run first.
        backupwrapper *backup = m_backupWrapper.get();
        connect(m_sync.get(), SIGNAL(abort_sync_downloads()), backup, SIGNAL(abort_sync_downloads()));
        connect(m_sync.get(), &appservices::SyncFacade::download_please, backup, &backupwrapper::download_please);
        connect(backup, &backupwrapper::download_completed, m_sync.get(), &appservices::SyncFacade::download_complete);
        connect(backup, &backupwrapper::please_reupload, m_sync.get(), &appservices::SyncFacade::reupload_please);
    }
    // The file-manager link asks the engine for paths in the sync folder.
    if (m_backupManager)
        m_backupManager->setSyncPathStates(std::make_shared<appservices::EngineSyncPathStates>(m_sync));
    if (m_transformModel) {
        m_transformModel->productName = WhiteLabel::instance()->productName();
        m_transformModel->setBlockTexts(blockedShortText, blockedLongText);
        m_sync->connectBlockIndex(m_transformModel);
    }
}

void YelvoWorld::setup_account_manager()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_account_manager()");
    m_accountManager = new AccountManager;
    // The same pattern as the backup manager, on the second thread: no parent, moved at once and
    // deleted by its own thread when that ends.
    m_accountManager->moveToThread(m_thread2);
    connect(m_thread2, &QThread::finished, m_accountManager, &QObject::deleteLater, Qt::DirectConnection);
    // The signal comes from the worker thread. The queued connection takes it to the thread of
    // this object, so account_updated does not run beside the other code there.
    connect(m_accountManager, &AccountManager::updated, this, [this](Yftp::User user) { account_updated(user); },
            Qt::QueuedConnection);
}

void YelvoWorld::setup_window_manager()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_window_manager()");
    appservices::WindowModels models;
    models.uploads = m_uploadModel;
    models.uploadErrors = m_uploadErrorModel;
    models.mountpoints = m_mountpointModel;
    models.downloads = m_downloadModel;
    models.downloadQueues = m_downloadQueueModel;
    models.transforms = m_transformModel;
    m_windowManager = m_factory->windowManager(models);
    appservices::WindowManager *wm = m_windowManager.get();
    connect(wm, SIGNAL(please_push_intercom()), this, SLOT(push_intercom()));
    connect(wm, SIGNAL(paused_toggled()), this, SLOT(pause_toggled()));
    connect(wm, SIGNAL(userRequestedClose()), this, SLOT(do_shutdown_sooner()));
    if (m_backupManager) {
        // The backup manager and the windows live on different threads. Qt's automatic connections
        // queue the calls between them, so each side runs its slots on its own thread.
        connect(m_backupManager, &BackupManager::openWindowRequested, wm, &appservices::WindowManager::showMainWindow);
        connect(wm, &appservices::WindowManager::download_job_started, m_backupManager,
                &BackupManager::download_job_started);
        // A folder whose name is taken on the service: the person names it.
        if (wm->metaObject()->indexOfSlot("mountpoint_new_name(QString,QString,QString,std::function<void(QString,QString)>)") >= 0)
            connect(m_backupManager, SIGNAL(new_name_please(QString,QString,QString,std::function<void(QString,QString)>)), wm,
                    SLOT(mountpoint_new_name(QString,QString,QString,std::function<void(QString,QString)>)));
    }
}

void YelvoWorld::setup_handlers()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_handlers()");
    if (!m_handlers) {
        m_handlers = new ExceptionHandlerRegistry(this);
        m_handlers->createStandardHandlers(this);
    }
}

void YelvoWorld::setup_tray()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_tray()");
    // Made once and without a parent; the destructor deletes it. It is there before wire_tray
    // runs.
    if (!m_network)
        m_network = new YNetworkAccessManager;
    wire_tray();
    // Every delivered user notification becomes a tray message.
    notifications::subscribe(notifications::notificationcenter::instance(),
                             [](std::shared_ptr<notifications::notification> n) {
                                 // This closes the path for notices: what setup_sync posts to the
                                 // notification centre arrives here and goes on to the tray as a
                                 // title and a text.
                                 Yelvo::ApplicationState::postTrayMessage(Yelvo::TrayMessage(n->title(), n->text()));
                             });
}

void YelvoWorld::setup_first_day_of_week()
{
    // The schedule arithmetic counts weeks from Monday whatever the locale
    // says; the locale's first day is only recorded.
    YLOG_TRACE(logger(), "void YelvoWorld::setup_first_day_of_week() %1", first_day_of_week());
}

// Applies the chosen mode to the whole application: 0 follows the system, 1 uses no proxy and 2
// takes the host and port from the settings. Any other value leaves the present proxy in force.
void YelvoWorld::setup_proxy()
{
    YLOG_TRACE(logger(), "void YelvoWorld::setup_proxy()");
    YWSettings *settings = YWSettings::instance();
    const int mode = settings->useProxy();
    // sender() is null for the direct call in start() and set when proxyChanged runs this as a
    // slot, so the trace appears only for real changes.
    if (sender())
        YLOG_TRACE(logger(), "Proxy settings changed %1", mode);
    switch (mode) {
    case 0: {
        // Clears the proxy of an earlier mode first; otherwise it would stay in force when the
        // system names none.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        const QList<QNetworkProxy> proxies =
            QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QLatin1String(kProxyQueryAddress))));
        const bool none = proxies.isEmpty()
                          || (proxies.size() == 1 && proxies.first().type() == QNetworkProxy::NoProxy);
        if (!none) {
            // The first entry that is a real proxy wins. For the list "none, A, B" the proxy A is
            // set and B is not tried.
            for (const QNetworkProxy &proxy : proxies) {
                if (proxy.type() == QNetworkProxy::NoProxy)
                    continue;
                YLOG_DEBUG(logger(), "Using proxy %1", proxy.hostName());
                QNetworkProxy::setApplicationProxy(proxy);
                return;
            }
        }
        YLOG_TRACE(logger(), "No system proxy set");
        return;
    }
    case 1:
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    case 2: {
        QUrl url;
        // Decoded mode takes the host as typed, so a percent sign stands for itself.
        url.setHost(settings->proxyHost(), QUrl::DecodedMode);
        url.setPort(settings->proxyPort());
        if (!url.isValid()) {
            YLOG_WARN(logger(), "Invalid proxy: %1", url.toString());
            // Leaves without touching the application proxy, so the one set before stays in use.
            return;
        }
        QNetworkProxy proxy(QNetworkProxy::HttpProxy, url.host(), static_cast<quint16>(url.port()));
        // Name and password are passed on only when the setting asks for it; stored values are
        // otherwise ignored.
        if (settings->useProxyAuth()) {
            proxy.setUser(settings->proxyUname());
            proxy.setPassword(settings->proxyPass());
        }
        QNetworkProxy::setApplicationProxy(proxy);
        return;
    }
    default:
        return;
    }
}

void YelvoWorld::checkUpdateChannel()
{
    YLOG_TRACE(logger(), "void YelvoWorld::checkUpdateChannel()");
    YWSettings *settings = YWSettings::instance();
    // Reads back the version that start() gave the application, so this must run after that.
    const ClientVersion running = ClientVersion::fromString(QCoreApplication::applicationVersion());
    const QString key = WhiteLabel::instance()->updateChannelKey();
    YLOG_INFO(logger(), "checking update channel %1/%2", key.toLower(), settings->updateChannel().toLower());
    // Has no parent: the destructor deletes it, and the staged shutdown stops it first.
    m_updater = new ClientUpdater(running, key, settings->updateChannel(), settings->tempDir(),
                                  clientRequestContext().userAgent());
    // Handles the error on the thread that emits it, and tells the user through a tray message as
    // well as the log, since the user may have to install the update by hand.
    connect(m_updater, &ClientUpdater::updateError, this,
            [](Error err) {
                YLOG_WARN(logger(), "update error: %1", err.message());
                Yelvo::ApplicationState::postTrayMessage(Yelvo::TrayMessage(
                    tr("An error occured"), tr("The update could not be applied properly : %1\nPlease try downloading "
                                               "and installing the latest version manually")
                                                .arg(err.message())));
            },
            Qt::DirectConnection);
    connect(m_updater, &ClientUpdater::updateAvailiable, this, &YelvoWorld::application_update_check_completed);
    m_updater->setCallback([](bool newer, ClientVersion) {
        YWSettings *s = YWSettings::instance();
        // A newer version changes the startup mode only while that is not Done; once it is Done,
        // the callback leaves it alone.
        if (newer && s->startupMode() != StartupMode::Done) {
            YLOG_TRACE(logger(), "newversion startup mode");
            s->setStartupMode(static_cast<StartupMode>(5));
        }
    });
}

// Clears the values of the previous user first, then installs both set-up services before the
// session starts. `done` is handed to the session: if the start itself fails, this method logs the
// error and does not call `done`.
void YelvoWorld::startSetup(std::function<void(Error)> done)
{
    YWSettings::instance()->clearUserValues();
    YLOG_INFO(logger(), "starting setup");
    installBackupSetupService();
    appservices::installSyncSetupService();
    const Error err = setup_session()->start_setup(WhiteLabel::instance()->brandCode(), std::move(done));
    if (err.code() != 0)
        YLOG_WARN(logger(), "set-up helper did not start: %1", err.message());
}

void YelvoWorld::setup_intercom()
{
    // The filled list doubles as the mark that this step has run, so a second call neither
    // initializes the pusher again nor refreshes the account.
    if (!m_brandCodes.isEmpty())
        return;
    YLOG_TRACE(logger(), "void YelvoWorld::setup_intercom()");
    intercom::pusher::initialize();
    m_brandCodes = {QStringLiteral("KVISTEL"), QStringLiteral("CUST"),        QStringLiteral("PELTO"),
                    QStringLiteral("NORVALT"), QStringLiteral("SANDVOLLCOM"), QStringLiteral("FENNIXA"),
                    QStringLiteral("SVELTURA"), QStringLiteral("SVELTURA_DK"), QStringLiteral("BRISHOLM"),
                    QStringLiteral("MARVONA_CLOUD")};
    accountinfo::refresh();
    // Comes last, after the pusher is initialized and the list is filled. The window manager can
    // ask for the same push later through its signal.
    push_intercom();
}
