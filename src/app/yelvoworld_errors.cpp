// Where failures end in the application object: errors counted by the error
// hub, a sign-in that must be renewed, account locks and a deleted device
// (through the warning station), a full account, and a signed-in user of
// another brand.

#include "yelvoworld.h"

#include "accountinfo.h"
#include "accountpoller.h"
#include "applicationstate.h"
#include "errorstation.h"
#include "intercom.h"
#include "logging.h"
#include "login.h"
#include "mountpointmodel.h"
#include "prompt.h"
#include "setupprompts.h"
#include "trayholder.h"
#include "uploaderrormodel.h"
#include "whitelabel.h"
#include "yreset.h"
#include "ywsystemtray.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

namespace {

log4cxx::LoggerPtr logger()
{
    // The logger is fetched on the first call and kept; later calls return the same pointer.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

// One row of the brand table. A null page marks a brand whose download page is worked out in
// customerGroupDownloadPage, so page must be tested before it is used.
struct GroupBrand
{
    const char *code;
    const char *product;
    const char *page; // host and path of the download page
};

// The brands a signed-in user may belong to, with their download pages.
const GroupBrand kGroups[] = {
    {"PELTO", "Pelto Sky", "https://www.pelto.com/#LastNed"},
    {"CUST", "Yelvocloud", nullptr}, // this brand's own web host
    {"NORVALT", "Norvalt Cloud", "https://www.norvalt.com/download?bC=NORVALT"},
    {"SVELTURA", "Sveltura Cloud", nullptr}, // by language, below
    {"FENNIXA", "Fennixa Cloud", "https://www.fennixa.com/download?bC=FENNIXA"},
    {"KALDOR", "KALDOR Cloud", "https://www.kaldor.com/download?bC=KALDOR"},
    {"DREVIK", "Drevik Space", "https://www.drevik.com/download?bC=DREVIK_SPACE"},
    {"BRISHOLM", "Brisholm Cloud", "https://www.brisholm.com/download?bC=BRISHOLM"},
    {"ORDANA_NO", "ORDANA Sky", "https://www.ordana.no/download?bC=ORDANA_NO"},
    {"TRAMVIKSPACE", "Tramvik Space", "https://www.tramvik.com/download?bC=TRAMVIK_RS_BUS"},
};

// Exact, case-sensitive search through kGroups. The pointer leads into the static table and stays
// valid for the life of the process; an unknown or empty code gives nullptr, which the callers
// must test for.
const GroupBrand *groupBrand(const QString &code)
{
    for (const GroupBrand &g : kGroups)
        if (code == QLatin1String(g.code))
            return &g;
    return nullptr;
}

// A snapshot of the client information at the moment of the call. Both the warning station's
// clientInfo service and the intercom push build their data here, so a field added here reaches
// both.
intercom::data clientData()
{
    const accountinfo::ClientInfo info = accountinfo::clientInfo();
    intercom::data d;
    d.userId = info.userName;
    d.clientVersion = info.version;
    d.os = info.system;
    d.updateChannel = info.channel;
    return d;
}

} // namespace

// An unknown group gives an empty string, and the incompatibility prompt then shows nothing where
// the account's product name would stand.
QString YelvoWorld::customerGroupProduct(const QString &group)
{
    const GroupBrand *g = groupBrand(group);
    return g ? QLatin1String(g->product) : QString();
}

QString YelvoWorld::customerGroupDownloadPage(const QString &group, const QString &language)
{
    // The two brands with a null page in the table are answered before the lookup; left to the
    // lookup, they would come out as an empty page.
    if (group == QLatin1String("CUST"))
        return QStringLiteral("https://") + WhiteLabel::instance()->webHost() + QStringLiteral("/nb/download/all.html");
    // Just the exact text "se" picks the first page. Every other language, an empty one included,
    // gets the second.
    if (group == QLatin1String("SVELTURA"))
        return language == QLatin1String("se") ? QStringLiteral("https://www.sveltura.se/download?bC=SVELTURA")
                                                : QStringLiteral("https://www.sveltura.dk/download?bC=SVELTURA_DK");
    const GroupBrand *g = groupBrand(group);
    // Empty both for a group outside the table and for a row without a page; the prompt's handler
    // then quits without opening a browser.
    return g && g->page ? QLatin1String(g->page) : QString();
}

// The warning station.

void YelvoWorld::setup_warning_station()
{
    // The factory may give no station. Then no service is set and no signal connected, and for
    // that reason the other methods test m_errorstation before they use it.
    m_errorstation = m_factory->warningStation();
    errorstation *station = m_errorstation.get();
    if (!station)
        return;
    // The services are built in two steps: defaults working through the tray and the account
    // information, then the functions the station already carried laid over them. The merged set
    // is handed back in one go by setServices.
    warnings::Services services;
    services.email = [] { return accountinfo::email(); };
    services.clientInfo = [] { return clientData(); };
    QPointer<YelvoWorld> self(this);
    // Through the tray: its link set, its opener (with its rules about
    // schemes and hosts) and its deleted-device state.
    services.links = [] { return trayInstance() ? trayInstance()->links().links : warnings::Links(); };
    // The process's tray comes first and this object's own pointer second. The QPointer is needed
    // because the station may hold the function longer than this object lives.
    services.openUrl = [self](const QUrl &url) {
        if (YWSystemTray *tray = trayInstance())
            tray->openUrl(url);
        else if (self && self->m_tray)
            self->m_tray->openUrl(url.toString());
    };
    services.showDeviceDeleted = [] {
        if (YWSystemTray *tray = trayInstance())
            tray->setComputerDeleted();
    };
    services.resetApplication = [] { resetYelvoEvent::doReset(); };
    // The pop-up's arrow points at the icon wherever the tray tells its place.
    services.trayGeometry = [] {
        // An empty rectangle stands for an unknown place when there is no tray.
        YWSystemTray *tray = trayInstance();
        return tray ? tray->iconGeometry() : QRect();
    };
    // Kept when a test handed its own in.
    const warnings::Services given = station->services();
    // A function already set in the station wins over the default built above. These tests have to
    // come before setServices, as they decide what it receives.
    if (given.links)
        services.links = given.links;
    if (given.trayGeometry)
        services.trayGeometry = given.trayGeometry;
    if (given.showDeviceDeleted)
        services.showDeviceDeleted = given.showDeviceDeleted;
    if (given.notify)
        services.notify = given.notify;
    if (given.openUrl)
        services.openUrl = given.openUrl;
    if (given.resetApplication)
        services.resetApplication = given.resetApplication;
    station->setServices(services);

    // Direct connections run the handler inside the emit, so the work has been set going by the
    // time the station's emit returns.
    connect(station, &errorstation::start_everything, this,
            [this](errorstation::after_func after) {
                YLOG_TRACE(logger(), "start_everything called by errorstation. %1 callbacks", int(on_unlock.size()));
                if (m_tray)
                    m_tray->setException(false, QString());
                // With nothing queued for the unlock, this handler starts the components itself
                // when the network is up, and otherwise goes through set_is_connected. With queued
                // functions, starting is left to them and neither of the two calls is made here.
                if (on_unlock.empty()) {
                    if (Yelvo::ApplicationState::isNetConnected())
                        start_components([] { YLOG_INFO(logger(), "Started after lock resolve"); });
                    else
                        set_is_connected(true);
                } else {
                    // The list is emptied before its functions run. One that queues itself again
                    // lands in the fresh on_unlock and waits for the next unlock, instead of
                    // changing the vector during the loop.
                    std::vector<std::function<void()>> queued;
                    queued.swap(on_unlock);
                    for (auto &fn : queued)
                        fn();
                }
                // Called as soon as the start has been asked for, without waiting for the callback
                // given to start_components, which just logs.
                if (after)
                    after();
            },
            Qt::DirectConnection);
    connect(station, &errorstation::stop_everything, this,
            [this](errorstation::after_func after) {
                YLOG_TRACE(logger(), "stop_everything called by errorstation");
                if (m_tray)
                    m_tray->setException(true, QString());
                // The stop gets an empty callback, so the station's own callback below does not
                // wait for the components to have stopped. With stop_only_sync, by contrast, it
                // runs from the callback of the sync's stop.
                stopComponents([] {});
                if (after)
                    after();
            },
            Qt::DirectConnection);
    connect(station, &errorstation::stop_only_sync, this, &YelvoWorld::stop_only_sync, Qt::DirectConnection);
    connect(station, &errorstation::kill_application, this,
            [this] {
                YLOG_TRACE(logger(), "kill_application called by errorstation");
                // Passes true for markBackup, unlike the shutdown after a failed sign-in renewal,
                // which passes false.
                shutdownStart(true);
            },
            Qt::DirectConnection);
}

void YelvoWorld::reportLockError(const Yelvo::AccountInfo &info)
{
    // A record that was not filled says nothing about locks, so it must neither set nor clear one.
    if (!info.filled)
        return;
    if (info.lockError.code() != 0)
        YLOG_WARN(logger(), "processing lock error %1", info.lockError.message());
    // The error is handed on even when its code is 0; that is how the model hears that a lock has
    // gone.
    if (m_mountpointModel)
        m_mountpointModel->setLockError(info.lockError);
    // Before the set-up is completed the station is not told of locks, though the mountpoint model
    // is.
    if (m_errorstation && YWSettings::instance()->isSetupCompleted())
        m_errorstation->report_lock_error(info.lockError, Yftp::accountUser(info));
}

// The error hub's reports.

void YelvoWorld::new_error(Error err, QString context)
{
    YLOG_WARN(logger(), "NEW ERR: %1 (%2)", err.message(), context);
    // Full-account and lock errors go on to the account fetch; other errors end here with their
    // log line. The fetch is queued because the account manager lives on a worker thread and must
    // run force_poke there.
    if (err.code() == Error::CapacityError)
        YLOG_WARN(logger(), "Checking if account is full");
    else if (err.isAccountLock())
        YLOG_WARN(logger(), err.isReadLock() ? "Checking if read locked" : "Checking if write locked");
    else
        return;
    // The account information is fetched at once; a lock it carries reaches
    // the warning station from there.
    if (m_accountManager)
        QMetaObject::invokeMethod(m_accountManager, "force_poke", Qt::QueuedConnection);
}

// A repeated error is just logged. It does not ask for the account again, as the first report of a
// full account or a lock does.
void YelvoWorld::repeat_error(Error err, QString context)
{
    YLOG_WARN(logger(), "REP ERR: %1 (%2)", err.message(), context);
}

// Authentication errors: the sign-in is renewed through the set-up helper.

void YelvoWorld::handle_auth_error()
{
    // Without a completed set-up there is no sign-in to renew, so nothing is stopped and the tray
    // stays as it is.
    if (!YWSettings::instance()->isSetupCompleted()) {
        YLOG_TRACE(logger(), "%1 when not setup", QStringLiteral("void YelvoWorld::handle_auth_error()"));
        return;
    }
    // The tray shows the exception state for as long as the renewal lasts; authRenewed clears it
    // on success.
    if (m_tray)
        m_tray->setException(true, QString());
    QPointer<YelvoWorld> self(this);
    // The sign-in starts from the stop callback, so that the components are down before the
    // credentials change. Each of the two callbacks tests self again, because the object may go
    // during either wait.
    stopComponents([self] {
        if (!self)
            return;
        const Error started = setup_session()->start(WhiteLabel::instance()->brandCode(), [self](Error err) {
            if (self)
                self->authRenewed(err);
        });
        if (started.code() != 0)
            YLOG_WARN(logger(), "sign-in renewal not started: %1", started.message());
    });
}

void YelvoWorld::authRenewed(const Error &err)
{
    if (err.code() != 0) {
        // A cancelled sign-in ends the application like any other failure, but without the
        // warnings in the log.
        if (err.code() != Error::Cancelled) {
            YLOG_WARN(logger(), "could not get new credentials : %1", err.message());
            YLOG_WARN(logger(), "stopping application");
        }
        shutdownStart(false);
        return;
    }
    // The flag tells how far the start had come before the sign-in failed. If the client had been
    // connected, its components are started again; if not, the first start-up is run.
    if (is_connected) {
        YLOG_DEBUG(logger(), "resolved auth. going back to normal");
        startAndPoke();
    } else {
        YLOG_TRACE(logger(), "resolved auth. rerunning startup");
        application_first_startup();
    }
    // Must stay below the test of is_connected. Set earlier, the flag would send each renewal down
    // the restart branch and the first start-up would not be run.
    set_is_connected(true);
    if (m_tray)
        m_tray->setException(false, QString());
}

// The capacity reminder.

void YelvoWorld::upload_error_model_updated(int count)
{
    YLOG_TRACE(logger(), "upload errors: %1", count);
    // The argument counts upload errors of every kind, so the model is asked for the capacity
    // errors among them. An active reminder is left alone; restarting it at each model update
    // would keep pushing its next tick away.
    if (count <= 0 || !m_uploadErrorModel || m_uploadErrorModel->errorCount(Error::CapacityError) == 0
        || m_capacityReminder.isActive())
        return;
    m_capacityReminder.setSingleShot(false);
    // 86400000 ms is 24 hours, repeated until the capacity errors are gone.
    yclock::start(&m_capacityReminder, CapacityReminderMs);
    // The slot takes the connection down again when the errors are gone. The unique connection
    // keeps a second one from being added and the slot from running twice per tick.
    connect(&m_capacityReminder, &QTimer::timeout, this, &YelvoWorld::show_capacity_error_dialog,
            Qt::UniqueConnection);
    // The first notice comes at once, as the timer's first tick is a whole interval away.
    show_capacity_error_dialog();
}

void YelvoWorld::show_capacity_error_dialog()
{
    const int count = m_uploadErrorModel ? m_uploadErrorModel->errorCount(Error::CapacityError) : 0;
    // No capacity error is left, so the reminder ends. Setting the time of the last notice back to
    // 0 lets the next full account be announced at once, even within the same day.
    if (count == 0) {
        m_lastCapacityNotice = 0;
        m_capacityReminder.stop();
        disconnect(&m_capacityReminder, &QTimer::timeout, this, &YelvoWorld::show_capacity_error_dialog);
        return;
    }
    const qint64 now = yclock::nowSecs();
    // The quiet time is 86340 s, one minute less than the reminder's day, so a tick that comes
    // slightly early still shows its notice. After a notice at 100000, a call at 186340 is still
    // quiet (100000 >= 100000), while one at 186400 passes (100000 < 100060).
    if (m_lastCapacityNotice >= now - CapacityNoticeQuietSecs)
        return;
    m_lastCapacityNotice = now;
    // The message carries this guarded pointer because its action may run long after this call.
    QPointer<YelvoWorld> self(this);
    Yelvo::ApplicationState::postTrayMessage(Yelvo::TrayMessage(
        QStringLiteral("Your account is full"),
        QStringLiteral("%1 files could not be uploaded.\n\nUpgrade your account to complete backup.").arg(count),
        [self] {
            if (self && self->m_windowManager)
                self->m_windowManager->showMainWindow();
        }));
}

// In-app messaging and the customer-group check.

void YelvoWorld::push_intercom()
{
    YLOG_TRACE(logger(), "void YelvoWorld::push_intercom()");
    // The information may arrive after this object is gone, hence the guarded pointer.
    QPointer<YelvoWorld> self(this);
    // Runs once a customer reply is at hand; a reply that names no brand is
    // no reply, so it cannot set the check off.
    accountinfo::onInfo([self] {
        if (self)
            self->checkCustomerGroup();
    });
}

void YelvoWorld::checkCustomerGroup()
{
    const QString user = accountinfo::brandCode();
    const QString build = WhiteLabel::instance()->brandCode();
    YLOG_TRACE(logger(), "Checking brand: %1 vs %2", user, build);
    if (user == build) {
        // The brands match, but the push is made just for codes listed in m_brandCodes; for others
        // the check ends here without a word.
        if (!m_brandCodes.contains(user))
            return;
        const intercom::data data = clientData();
        YLOG_TRACE(logger(), "Pushing intercom: %1", QString::fromUtf8(data.body()));
        // The pusher has to be initialized before instance is asked for it, and the answer may
        // still be null.
        intercom::pusher::initialize();
        if (const auto pusher = intercom::pusher::instance())
            pusher->push(data);
        return;
    }
    YLOG_WARN(logger(), "Invalid account[%1] for client build[%2]", user, build);
    // The build's code goes first and the user's second, the reverse of the log line above.
    invalid_customer_group_for_client(build, user);
}

void YelvoWorld::invalid_customer_group_for_client(QString application_group, QString user_group)
{
    const QString language = YWSettings::instance()->language();
    const QString userProduct = customerGroupProduct(user_group);
    const QString page = customerGroupDownloadPage(user_group, language);
    // Set before the components are stopped, so the mismatch is already on record when
    // stopComponents runs.
    group_mismatch = true;
    YLOG_ERROR(logger(), "Critical error. User group logged in [%1] is not compatibel with client [%2]", user_group,
               application_group);
    if (m_tray)
        m_tray->setException(true, QString());
    // Nothing waits for the stop; the prompt is queued right after it.
    stopComponents([] {});

    const QString product = WhiteLabel::instance()->productName();
    prompt::Message box;
    box.icon = prompt::Icon::Application;
    box.title = product;
    box.text = QStringLiteral("The %1 app is no longer compatible with your %2 account").arg(product, userProduct);
    box.informativeText = QStringLiteral("You are using a %1 app to backup and synchronize your files, but your %2 "
                                         "account is no longer compatible with this app\n\nPlease download a new "
                                         "app to continue")
                              .arg(product, userProduct);
    // The answer is the index in this list: 0 opens the download page and quits, 1 resets.
    box.buttons = QStringList{QStringLiteral("Close application and download correct app"),
                              QStringLiteral("Reset %1 and log in with a different user").arg(product)};
    box.defaultButton = 0;
    // Escape counts as the first button, so dismissing the prompt ends the application too. The
    // user cannot carry on with the wrong brand.
    box.escapeButton = 0;
    QPointer<YelvoWorld> self(this);
    prompt::askLater(box, this, [self, page](int answer) {
        // Just this answer keeps the process from quitting here; any other value falls through to
        // the download page and the quit.
        if (answer == 1) {
            YLOG_WARN(logger(), "Resetting to sign in with another account");
            // The reset hook can be unset, so it is tested before the call.
            if (resetYelvoEvent::reset)
                resetYelvoEvent::reset();
            return;
        }
        // An unknown brand has no page to open, but the application quits all the same.
        if (page.isEmpty())
            YLOG_WARN(logger(), "No download page for the account's brand; quitting");
        else if (YWSystemTray *tray = trayInstance())
            tray->openUrl(QUrl(page, QUrl::TolerantMode));
        else if (self && self->m_tray)
            self->m_tray->openUrl(page);
        YLOG_WARN(logger(), "Quitting for an account of another brand");
        QCoreApplication::quit();
    });
}
