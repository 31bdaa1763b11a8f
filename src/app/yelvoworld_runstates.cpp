// The run states of the application object: the start gates, the first
// start-up, the user check, the start loop, connection, pause and resume,
// the disabled client and update offers.

#include "yelvoworld.h"

#include "trayholder.h"
#include "ywsystemtray.h"

#include "accountinfo.h"
#include "accountpoller.h"
#include "applicationstate.h"
#include "backupmanager.h"
#include "downloadqueuemodel.h"
#include "errorstation.h"
#include "clientupdater.h"
#include "filesystem.h"
#include "generictasks.h"
#include "logging.h"
#include "login.h"
#include "migration.h"
#include "notificationcenter.h"
#include "prompt.h"
#include "requestcontext.h"
#include "requestfactories.h"
#include "setupprompts.h"
#include "updatereadydialog.h"
#include "whitelabel.h"
#include "yauth.h"
#include "yftpxml.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCoreApplication>

namespace {

log4cxx::LoggerPtr logger()
{
    // The function-local static is set up on the first call; later calls return the same pointer.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

// Runs the queued functions after swapping them into a local list. A function may therefore push
// onto the same queue while it runs, as a restarted start loop can do with on_connect: the new
// entry lands in the emptied original and waits for the next run, and the iteration here is not
// disturbed.
template <typename List>
void runQueue(List &queue)
{
    List taken;
    taken.swap(queue);
    for (auto &fn : taken)
        fn();
}

} // namespace

// Start gates.

void YelvoWorld::application_update_check_completed(bool newversion, ClientVersion version)
{
    YLOG_TRACE(logger(), "void YelvoWorld::application_update_check_completed(bool, ClientVersion)");
    // A second result must not pass the start gate again, so the flag is set before anything else
    // happens.
    if (update_check_seen)
        return;
    update_check_seen = true;
    // The first result belongs to the start-up. From here on the same signal goes to
    // UpdateAvailiable, which makes offers without touching the start gates.
    if (m_updater) {
        disconnect(m_updater, &ClientUpdater::updateAvailiable, this, &YelvoWorld::application_update_check_completed);
        connect(m_updater, &ClientUpdater::updateAvailiable, this, &YelvoWorld::UpdateAvailiable);
    }

    YWSettings *settings = YWSettings::instance();
    if (newversion && settings->updatesAllowed()) {
        // A forced update returns with update_check_done still false, so the start-up stays held
        // while the updater installs.
        if (version.forced) {
            YLOG_INFO(logger(), "forcing update as per update configuration");
            if (m_updater)
                m_updater->install();
            return;
        }
        if (!UpdateReadyDialog::visible)
            offerUpdate(version, true);
        return;
    }

    // A completed setup that still has a stored password must get a session first. The password is
    // cleared after success and before the start goes on; on an error it stays in the settings and
    // the client shuts down through shutdownStart.
    if (settings->isSetupCompleted() && !settings->passwd().isEmpty()) {
        YLOG_WARN(logger(), "pre yauth client detected. needs reauth");
        QPointer<YelvoWorld> self(this);
        setup_session()->start(WhiteLabel::instance()->brandCode(), [self](Error err) {
            if (!self)
                return;
            if (err.code() != 0) {
                self->shutdownStart(true);
                return;
            }
            YLOG_DEBUG(logger(), "successfully authenticated after pre yauth client");
            YWSettings::instance()->clearPasswd();
            self->update_check_done = true;
            if (self->token_loaded)
                self->application_first_startup();
        });
        return;
    }
    // The start needs both update_check_done and token_loaded, which may come in either order.
    // Whichever side finishes second calls application_first_startup: if the token was loaded
    // first, that happens here, otherwise in initial_token_loaded.
    if (settings->isSetupCompleted()) {
        update_check_done = true;
        if (token_loaded)
            application_first_startup();
        return;
    }

    // The setup runs on while this object may be destroyed, so the callbacks hold a QPointer and
    // test it before they touch a member.
    QPointer<YelvoWorld> self(this);
    auto callback = [self](Error err) {
        if (!self)
            return;
        // This covers a cancelled setup as well as a failed one, since setupCompletion passes both
        // on as an error: without a setup the application ends.
        if (err.code() != 0) {
            QCoreApplication::quit();
            return;
        }
        // A finished setup overrides an earlier token load that failed, so that
        // application_first_startup goes on to request the user record.
        self->token_ok = true;
        self->update_check_done = true;
        if (self->token_loaded)
            self->application_first_startup();
    };
    startSetup([self, callback](Error err) {
        if (self)
            self->setupCompletion(err, callback);
    });
}

// Turns the outcome of the setup into one call of the callback. A cancel is passed on at once,
// another error after the user has answered the message box, and a success as an empty Error.
void YelvoWorld::setupCompletion(const Error &err, std::function<void(Error)> callback)
{
    if (err.code() == Error::Cancelled) {
        YLOG_DEBUG(logger(), "setup was cancelled");
        callback(err);
        return;
    }
    if (err.code() != 0) {
        YLOG_ERROR(logger(), "unhandled error from setup wizard: %1", err.message());
        prompt::Message box;
        box.icon = prompt::Icon::Application;
        box.text = QStringLiteral("%1 application error").arg(WhiteLabel::instance()->productName());
        box.informativeText = err.message();
        // The error and the callback are captured by value, because the box is answered later,
        // when the references passed to this method may be gone.
        prompt::askLater(box, this, [err, callback](int) { callback(err); });
        return;
    }
    YLOG_TRACE(logger(), "setup completed");
    YWSettings *settings = YWSettings::instance();
    // The settings are written before the callback, which may lead straight into
    // application_first_startup and from there to code that reads them.
    settings->setRunAtStartUp(true);
    settings->setupCompleted();
    callback(Error());
}

// The token's half of the start gate. A failed load opens the gate too: token_ok does not hold the
// start back, it selects the path taken in application_first_startup.
void YelvoWorld::initial_token_loaded(bool ok)
{
    YLOG_TRACE(logger(), "void YelvoWorld::initial_token_loaded(bool) %1", ok);
    token_loaded = true;
    token_ok = ok;
    if (update_check_done)
        application_first_startup();
}

// Shows the update dialog and acts on the answer. With first set, the start-up is waiting for it:
// declining opens the update gate and, if the token is loaded, starts the application. Without it
// the application is already past that gate, and declining just records the deferral.
void YelvoWorld::offerUpdate(const ClientVersion &version, bool first)
{
    QPointer<YelvoWorld> self(this);
    auto choice = [self, first](bool install) {
        if (!self)
            return;
        if (install) {
            if (self->m_tray)
                hideTray();
            if (self->m_updater)
                self->m_updater->install();
            return;
        }
        // Recorded for both kinds of offer; UpdateAvailiable hands it to offerFor, which can then
        // hold back a later dialog.
        self->update_deferred = true;
        if (first) {
            self->update_check_done = true;
            if (self->token_loaded)
                self->application_first_startup();
        } else {
            YLOG_TRACE(logger(), "Defering update... ");
        }
    };
    auto *dialog = new UpdateReadyDialog(version, WhiteLabel::instance()->productName(), choice);
    // No pointer to the dialog is kept, so it has to delete itself when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    if (first)
        YLOG_INFO(logger(), "%1 %2 version was availliable. presenting update option",
                  QStringLiteral("void YelvoWorld::application_update_check_completed(bool, ClientVersion)"),
                  version.toString());
    dialog->show();
}

// Takes the update results that follow the first one. Without a new version, or with updates not
// allowed, it does nothing; a forced version is installed without asking, and another is offered
// unless offerFor says otherwise.
void YelvoWorld::UpdateAvailiable(bool newversion, ClientVersion version)
{
    if (!newversion || !YWSettings::instance()->updatesAllowed())
        return;
    if (version.forced) {
        YLOG_INFO(logger(), "Forcing update as requested");
        if (m_updater)
            m_updater->install();
        return;
    }
    // The version is handed to the window manager before the offer is weighed, so this happens
    // even when the dialog is deferred or already open.
    if (m_windowManager)
        m_windowManager->setAboutVersion(version);
    switch (UpdateReadyDialog::offerFor(update_deferred, yclock::nowSecs())) {
    case UpdateReadyDialog::Deferred:
        return;
    case UpdateReadyDialog::AlreadyVisible:
        YLOG_TRACE(logger(), "Already visible");
        return;
    case UpdateReadyDialog::Show:
        break;
    }
    if (m_updater)
        m_updater->stop();
    YLOG_TRACE(logger(), "New version on interval. %1", version.toString());
    offerUpdate(version, false);
}

// First start-up and the migration step.

void YelvoWorld::application_first_startup()
{
    YLOG_TRACE(logger(), "void YelvoWorld::application_first_startup()");
    ++m_firstStartups;
    m_patch = std::make_shared<Patch>();
    // Connected before the patch is started, so that a patch which finishes inside start() is
    // still noticed. A failed patch is logged and does not stop the start-up.
    connect(m_patch.get(), &Patch::finished, this, [this](Error err) {
        if (err.code() != 0)
            YLOG_WARN(logger(), "Patch failed: %1", err.message());
        if (token_ok) {
            requestUserRecord();
            return;
        }
        YLOG_TRACE(logger(), "Started with token fail");
        start_ynote();
        // Passing an error makes the start loop park the start in a queue instead of starting the
        // components. It comes before handle_auth_error, so the waiting entry is in place by then.
        application_start_loop(Error(Error::AuthenticationError, QString()));
        handle_auth_error();
    });
    m_patch->start();
}

// Asks the server for the user's record; userRecordReply continues the start-up with the answer.
// The network manager is created on first use and kept for later requests.
void YelvoWorld::requestUserRecord()
{
    if (!m_network)
        m_network = new YNetworkAccessManager;
    Yftp::GetTask *task = Yftp::makeGetTask(YWSettings::instance()->uname(), m_network);
    connect(task, &Yftp::NetworkRequest::finished, this, [this, task](int) { userRecordReply(task); });
}

// Decides how the start goes on. A request or parse error enters the start loop as an error and
// waits there, a missing device ends the start here, and a good record is published before the
// loop begins.
void YelvoWorld::userRecordReply(QObject *object)
{
    auto *task = static_cast<Yftp::GetTask *>(object);
    // deleteLater frees the task from the event loop, after this method has returned, so its
    // error, status and data can still be read below.
    task->deleteLater();
    const Error err = task->error();
    if (err.code() != 0) {
        // A 401 needs more than waiting for a connection: the start is parked as for other errors,
        // and the authentication error is then handled as well.
        if (task->httpStatus() == 401) {
            YLOG_WARN(logger(), "Authentication error during startup");
            start_ynote();
            application_start_loop(err);
            handle_auth_error();
            return;
        }
        start_ynote();
        application_start_loop(err);
        return;
    }
    setClientIdentityFlag(1);
    Error parseError;
    const Yftp::User user = Yftp::readUser(task->data(), &parseError);
    if (parseError.code() != 0) {
        YLOG_WARN(logger(), "Unreadable user record: %1", parseError.message());
        start_ynote();
        application_start_loop(parseError);
        return;
    }
    const QString device = YWSettings::instance()->devName();
    QStringList names;
    for (const Yftp::Device &d : user.devices)
        names << d.name;
    // The comparison is exact and case sensitive. If this device is \"laptop\" and the record
    // lists \"desktop\" and \"phone\", the error station is told and neither start_ynote nor the
    // start loop runs.
    if (!names.contains(device)) {
        YLOG_WARN(logger(), "Device was deleted! [%1] not in [%2]", device, names.join(QStringLiteral(", ")));
        if (m_errorstation)
            m_errorstation->handle_device_deleted();
        return;
    }
    // The record is merged into the current account information and published before the start
    // loop, because the loop's lock branch reads it back for the error station.
    Yelvo::AccountInfo info = Yelvo::ApplicationState::accountInfo();
    Yftp::updateAccountInfo(info, user);
    info.filled = true;
    info.received = true;
    Yelvo::ApplicationState::publishAccountInfo(info);
    start_ynote();
    // A read lock is passed on as the error and holds the start. With another kind of lock error
    // the loop gets an empty Error and the start proceeds.
    application_start_loop(info.lockError.isReadLock() ? info.lockError : Error());
}

// The start loop.

void YelvoWorld::application_start_loop(Error err)
{
    YLOG_TRACE(logger(), "%1 - %2", QStringLiteral("void YelvoWorld::application_start_loop(Error)"), err.message());
    // runConnectQueue reads this later: after a failed start it stays false, so a reconnect with
    // nothing queued does not bring the components up.
    is_connected = err.code() == 0;
    YWSettings *settings = YWSettings::instance();
    if (err.code() != 0) {
        if (m_tray)
            m_tray->setBusyMode(YWSystemTray::Running);
        set_is_connected(false);
        // A failed start waits in one of two queues. An account lock waits in on_unlock, because a
        // new connection would not lift it; other errors, such as a failed request, wait in
        // on_connect. Unless the client is paused by then, the queued entry runs this loop again
        // with an empty Error.
        if (err.isAccountLock()) {
            request_links();
            YLOG_WARN(logger(), "starting locked. Waiting on unlock...");
            // The warning station holds the lock; it asks for the start once
            // the account information shows it lifted. With no push service
            // to tell of the unlock, the account poller looks for it.
            if (m_errorstation)
                m_errorstation->report_lock_error(err, Yftp::accountUser(Yelvo::ApplicationState::accountInfo()));
            if (m_accountManager)
                QMetaObject::invokeMethod(m_accountManager, "start", Qt::QueuedConnection);
            on_unlock.push_back([this] {
                // The state was set to disconnected when this start failed, so it has to be turned
                // back before the loop runs again.
                set_is_connected(true);
                if (YWSettings::instance()->isPaused())
                    startPaused();
                else
                    application_start_loop(Error());
            });
        } else {
            YLOG_WARN(logger(), "starting disconnected. Waiting on connect...");
            on_connect.push_back([this] {
                if (m_accountManager)
                    QMetaObject::invokeMethod(m_accountManager, "force_poke", Qt::QueuedConnection);
                if (YWSettings::instance()->isPaused())
                    startPaused();
                else
                    application_start_loop(Error());
            });
        }
        return;
    }
    // Tested after the error branch, so a start that was parked and comes round again is stopped
    // here too.
    if (group_mismatch) {
        YLOG_WARN(logger(), "Aborting startup due to user group mismatch");
        return;
    }
    request_links();
    setup_intercom();
    if (m_accountManager)
        QMetaObject::invokeMethod(m_accountManager, "start", Qt::QueuedConnection);
    if (m_tray)
        m_tray->setBusyMode(YWSystemTray::Running);
    // If the client is paused, startPaused below replaces this mode with Paused.
    settings->setStartupMode(StartupMode::Done);
    // The session is renamed once. The marker is stored only after the rename succeeded, so a
    // failed attempt is repeated on the next pass through here.
    if (settings->userValue(QStringLiteral("session_renamed")).isEmpty() && settings->isSetupCompleted() && m_auth) {
        m_auth->rename_session(settings->devName(), [](Error e) {
            if (e.code() == 0)
                YWSettings::instance()->setUserValue(QStringLiteral("session_renamed"), "true");
        });
    }
    if (settings->isPaused())
        startPaused();
    else
        startAndPoke();
}

// Starting the components.

void YelvoWorld::startAndPoke()
{
    // The pause setting is cleared in the completion, not before. If backup or a required sync
    // does not come up, a client that was being resumed therefore stays paused in its settings.
    start_components([] {
        YWSettings *settings = YWSettings::instance();
        if (settings->isPaused())
            settings->setPaused(false);
    });
    if (m_tray)
        m_tray->setBusyMode(YWSystemTray::Running);
    if (m_accountManager)
        QMetaObject::invokeMethod(m_accountManager, "poke", Qt::QueuedConnection);
}

// Starts neither backup nor sync; it sets the mode, tells the user and updates the tray. The pause
// setting is left alone, so the next pause_toggled sees a paused client and resumes it.
void YelvoWorld::startPaused()
{
    YWSettings::instance()->setStartupMode(StartupMode::Paused);
    const QString product = WhiteLabel::instance()->productName();
    Yelvo::TrayMessage message;
    message.title = QStringLiteral("%1 was started as paused").arg(product);
    message.text = QStringLiteral("Synchronization will not continue until you resume %1").arg(product);
    Yelvo::ApplicationState::postTrayMessage(message);
    if (m_tray)
        m_tray->setBusyMode(YWSystemTray::PausedStart);
}

// Brings up backup and, if enabled, sync, then calls after. When the start is refused or one side
// fails, after may not be called, so callers must not put work there that has to happen in every
// case.
void YelvoWorld::start_components(std::function<void()> after)
{
    if (client_disabled) {
        YLOG_WARN(logger(), "will not start if disabled");
        return;
    }
    // The first start passes this test even under a breach lock; from the second call on, the lock
    // blocks it.
    if (m_startedComponentsOnce && Yelvo::ApplicationState::currentError().isBreachLock()) {
        YLOG_WARN(logger(), "will not start if breach locked");
        return;
    }
    m_startedComponentsOnce = true;
    YLOG_TRACE(logger(), "void YelvoWorld::start_components(std::function<void()>)");
    if (!m_backup)
        return;

    YWSettings *settings = YWSettings::instance();
    const bool syncEnabled = settings->isSyncEnabled() && m_sync;

    // The completion runs once, when the last side that had to start is up.
    struct Progress
    {
        bool backupUp = false;
        bool syncUp = false;
        bool done = false;
        std::function<void()> after;
    };
    // Shared, because the start callbacks of backup and sync may run after this method has
    // returned.
    auto progress = std::make_shared<Progress>();
    progress->after = std::move(after);
    // A side that need not start counts as up from the beginning. With sync off, syncUp is already
    // true and the completion waits for backup alone.
    progress->syncUp = !syncEnabled;
    auto complete = [progress] {
        if (progress->done || !progress->backupUp || !progress->syncUp)
            return;
        // Set before the call, so that a completion reached again from within after does not run
        // it twice.
        progress->done = true;
        if (progress->after)
            progress->after();
    };

    if (!m_backup->is_running()) {
        auto startBackup = [this, progress, complete] {
            YLOG_INFO(logger(), "starting backup");
            m_backup->start([progress, complete](Error err) {
                // With backupUp left false the completion stays closed, even if sync comes up.
                if (err.code() != 0) {
                    YLOG_WARN(logger(), "backup start error: %1", err.message());
                    return;
                }
                YLOG_INFO(logger(), "backup started");
                progress->backupUp = true;
                complete();
            });
        };
        if (m_backupStopping) {
            YLOG_TRACE(logger(), "backup is stopping... queue restart after stop");
            QPointer<YelvoWorld> self(this);
            // The restart happens after the stop, when things may have changed: the object must
            // still exist, which startBackup relies on, and the notification client must still be
            // connected.
            after_backup_stopped.push_back([self, startBackup] {
                if (self && self->m_ynote && self->m_ynote->is_connected())
                    startBackup();
            });
        } else {
            startBackup();
        }
    } else {
        progress->backupUp = true;
    }

    if (syncEnabled) {
        if (m_sync->isBusy()) {
            YLOG_TRACE(logger(), "sync already started");
            progress->syncUp = true;
        } else {
            const QString local = settings->syncLocalLocation();
            // The engine runs on the client's own settings. The sync-state
            // file in the folder is its marker, checked (and written for a
            // new sync) by the engine: never written here, where the folder
            // may be the empty mount point of a volume that is away.
            if (!m_sync->useSettings(syncStateFromSettings())) {
                // Returning here skips the completion and leaves syncUp false, so after does not
                // run. A backup start already requested above goes on regardless.
                YLOG_WARN(logger(), "Sync still not setup. Aborting");
                return;
            }
            YLOG_DEBUG(logger(), "(re)setup sync in %1", local);
            m_backup->set_sync_root(local);
            YLOG_INFO(logger(), "starting sync");
            QPointer<YelvoWorld> self(this);
            m_sync->start([self, progress, complete](Error err) {
                if (err.code() != 0) {
                    // An error that arrives once the completion has run is not treated as a failed
                    // start. The completion is handed over so that a restart after a reset can
                    // still finish the original request.
                    if (self && !progress->done)
                        self->sync_start_failed(err, progress->after);
                    return;
                }
                YLOG_INFO(logger(), "sync started");
                progress->syncUp = true;
                complete();
            });
        }
    } else {
        Yelvo::ApplicationState::setSynching(true);
        Yelvo::ApplicationState::setSynching(false);
        YLOG_INFO(logger(), "sync is not setup.");
    }
    // Needed when nothing had to be started, for example with backup running and sync already
    // busy: no start callback would come to finish the job. Otherwise a flag is still false, or
    // the completion has already run, and this call does nothing.
    complete();
}

// Handles a sync that did not start. For a database error it deletes the database, sets sync up
// anew and runs start_components again with the caller's completion, at most once in the life of
// this object.
void YelvoWorld::sync_start_failed(const Error &err, std::function<void()> after)
{
    YLOG_WARN(logger(), "sync start error: %1", err.message());
    // Only a broken database is cured by a new one. Anything else (the folder
    // being moved, the network, a folder that is away) leaves the database
    // as it is, and the next start tries again.
    if (err.code() != Error::DatabaseError) {
        YLOG_INFO(logger(), "sync start left to the next try: %1", Error::codeName(err.code()));
        return;
    }
    m_sync->markNeedsSetup();
    if (m_syncResetOnce) {
        // A sync that fails again right after its reset would only go round:
        // it stays off until the client starts again.
        YLOG_WARN(logger(), "sync failed to start again after its reset; it stays off until the client restarts");
        return;
    }
    // Set before the reset begins, so a reset that fails halfway counts as the one attempt.
    m_syncResetOnce = true;
    const QString product = WhiteLabel::instance()->productName();
    if (m_windowManager)
        m_windowManager->setNotice(QStringLiteral("Sync has encountered a critical error"),
                                   QStringLiteral("%1 needs to be reset").arg(product));
    const appservices::SyncState state = syncStateFromSettings();
    // A database file that is already absent is fine. One that cannot be removed ends the reset,
    // because setup would otherwise run on top of the old file.
    if (FileSystem::Exists(state.databasepath) && !FileSystem::RemoveEntry(state.databasepath)) {
        YLOG_WARN(logger(), "Unable to remove previous sync");
        return;
    }
    const Error setupErr = m_sync->setup(state);
    if (setupErr.code() != 0) {
        YLOG_WARN(logger(), "unable to setup sync after error: %1", setupErr.message());
        return;
    }
    YLOG_INFO(logger(), "resetup sync after critical error. Restarting shortly");
    // A backup that is running by now simply counts as up in this second pass, so just sync is
    // started again.
    start_components(std::move(after));
}

// Connection.

void YelvoWorld::set_is_connected(bool value)
{
    YLOG_TRACE(logger(), "void YelvoWorld::set_is_connected(bool) %1", value);
    if (!value) {
        // The state is cleared before the stop begins, so further disconnect signals during the
        // stop find it already cleared and do not stop the components again.
        if (Yelvo::ApplicationState::isNetConnected()) {
            Yelvo::ApplicationState::setNetConnected(false);
            QPointer<YelvoWorld> self(this);
            stopComponents([self] {
                if (!self)
                    return;
                // The connection may have returned while the components were stopping, so it is
                // checked again at the end; otherwise they would stay down although the client is
                // online.
                if (self->m_ynote && self->m_ynote->is_connected()) {
                    YLOG_TRACE(logger(), "ynote connected while we were stopping. restarting now");
                    self->set_is_connected(true);
                } else {
                    YLOG_INFO(logger(), "app disconnected. waiting for connect...");
                }
            });
        } else {
            YLOG_TRACE(logger(), "app already disconnected");
        }
        return;
    }
    if (Yelvo::ApplicationState::isNetConnected()) {
        YLOG_TRACE(logger(), "app already connected");
        return;
    }
    Yelvo::ApplicationState::setNetConnected(true);
    // The connection is recorded even while paused, but the components wait for the user to
    // resume.
    if (YWSettings::instance()->isPaused())
        return;
    QPointer<YelvoWorld> self(this);
    start_components([self] {
        YLOG_INFO(logger(), "app connected");
        // The reverse check: a connection lost during the start must stop what has just come up.
        if (self && self->m_ynote && !self->m_ynote->is_connected()) {
            YLOG_INFO(logger(), "disconnected while starting application. Stopping");
            self->set_is_connected(false);
        }
    });
}

void YelvoWorld::start_ynote()
{
    YLOG_TRACE(logger(), "void YelvoWorld::start_ynote()");
    if (!m_ynote)
        return;
    m_ynote->setup_ok();
    // start_ynote may run more than once. Qt::UniqueConnection does not work with lambdas, so the
    // earlier handlers are removed first; otherwise one signal would run several of them.
    disconnect(m_ynote.get(), &appservices::NotificationClient::disconnected_from_host, this, nullptr);
    disconnect(m_ynote.get(), &appservices::NotificationClient::reconnected_to_host, this, nullptr);
    connect(m_ynote.get(), &appservices::NotificationClient::disconnected_from_host, this, [this] {
        YLOG_TRACE(logger(), "ynote disconnected");
        set_is_connected(false);
    });
    connect(m_ynote.get(), &appservices::NotificationClient::reconnected_to_host, this, [this] {
        YLOG_TRACE(logger(), "ynote (re)connected");
        runConnectQueue();
    });
    QPointer<YelvoWorld> self(this);
    m_ynote->subscribe([self] {
        YLOG_TRACE(logger(), "ynote subscribed");
        if (self)
            self->runConnectQueue();
    });
}

// Reacts to a connection or a subscription. A parked start comes first, since its entry enters the
// start loop itself. After an offline start, the first connect empties the queue and the loop sets
// is_connected; a later reconnect finds the queue empty and turns the components on through
// set_is_connected.
void YelvoWorld::runConnectQueue()
{
    if (!on_connect.empty()) {
        runQueue(on_connect);
        return;
    }
    if (is_connected)
        set_is_connected(true);
}

// Pause and resume.

void YelvoWorld::pause_toggled()
{
    YWSettings *settings = YWSettings::instance();
    // Under a breach lock the components are not to be restarted, so the toggle changes the
    // setting alone.
    if (Yelvo::ApplicationState::currentError().isBreachLock()) {
        settings->setPaused(!settings->isPaused());
        return;
    }
    if (settings->isPaused()) {
        if (m_windowManager)
            m_windowManager->setUpdateButton(false, QStringLiteral("Resuming..."));
        settings->setStartupMode(StartupMode::Done);
        const Error stationError = m_errorstation ? m_errorstation->currentError() : Error();
        // A read lock keeps the components down, and since startAndPoke is skipped, the pause
        // setting is not cleared either.
        if (stationError.isReadLock())
            YLOG_WARN(logger(), "not starting after resume due to error: %1", stationError.message());
        else
            startAndPoke();
        if (m_downloadQueueModel)
            m_downloadQueueModel->setPaused(false);
        return;
    }
    pauseApplication();
    if (m_windowManager)
        m_windowManager->setUpdateButton(false, QStringLiteral("Pausing..."));
}

void YelvoWorld::pauseApplication()
{
    YLOG_INFO(logger(), "Pausing application");
    // Cleared first, so that a disconnect arriving during the pause does not start a second stop.
    Yelvo::ApplicationState::setNetConnected(false);
    if (m_tray)
        m_tray->setBusyMode(YWSystemTray::Pausing);
    QPointer<DownloadQueueModel> queues(m_downloadQueueModel);
    // The pause is written once the components have stopped. The queue model may be gone by then,
    // hence the QPointer.
    stopComponents([queues] {
        YWSettings::instance()->setPaused(true);
        if (queues)
            queues->setPaused(true);
    });
}

// The disabled client.

void YelvoWorld::on_client_disabled()
{
    if (client_disabled)
        return;
    // Set before the stop, because start_components tests it: a reconnect or resume from now on
    // cannot bring the components back.
    client_disabled = true;
    YLOG_WARN(logger(), "client has been disabled. Update required");
    if (m_tray)
        m_tray->setException(true, QStringLiteral("Client requires update"));
    if (m_windowManager) {
        connect(m_windowManager.get(), &appservices::WindowManager::update_button_clicked, this,
                &YelvoWorld::updateNow, Qt::UniqueConnection);
        m_windowManager->setNotice(QStringLiteral("Client requires update"),
                                   QStringLiteral("This client version has been disabled. Please update."));
    }
    stopComponents([] {});
    m_disabledReminder = new QTimer;
    m_disabledReminder->setSingleShot(false);
    connect(m_disabledReminder, &QTimer::timeout, this, &YelvoWorld::disabledReminder);
    yclock::start(m_disabledReminder, DisabledReminderMs);
    // The timer first fires after a full interval, so the first reminder is given directly.
    disabledReminder();
    if (m_updater)
        m_updater->check();
}

// Runs at once and then on each timer tick, asking the updater again and repeating the tray
// message while the client stays disabled.
void YelvoWorld::disabledReminder()
{
    if (m_updater)
        m_updater->check();
    Yelvo::TrayMessage message;
    message.title = QStringLiteral("Client requires update");
    message.text = QStringLiteral("This client version has been disabled. Please update.");
    Yelvo::ApplicationState::postTrayMessage(message);
}

// Installs only an update that is already downloaded; before that, a click on the update button is
// just logged.
void YelvoWorld::updateNow()
{
    if (m_updater && m_updater->isDownloaded()) {
        YLOG_INFO(logger(), "Updating from disabled client version:%1 to version:%2",
                  QCoreApplication::applicationVersion(), m_updater->version().toString());
        m_updater->install();
        return;
    }
    YLOG_WARN(logger(), "No update availiable for disabled client.");
}

// Entry points of the reactions that come with the user interface; for now
// they record what reached them. The error routing is in yelvoworld_errors.cpp.

void YelvoWorld::message_received(QString message)
{
    YLOG_INFO(logger(), "Message from other: %1", message);
    // "confirm-deletions <what>", from "yelvo --confirm-deletions <what>".
    if (message.startsWith(QLatin1String(kConfirmDeletionsMessage) + QLatin1Char(' '))) {
        // Takes everything after the first space. \"confirm-deletions sync\" gives \"sync\", while
        // \"confirm-deletions sync now\" gives \"sync now\", which matches neither name and ends
        // in the warning, as does a name whose component does not exist.
        const QString what = message.section(QLatin1Char(' '), 1);
        if (what == QLatin1String("sync") && m_sync)
            m_sync->confirm_deletions();
        else if (what == QLatin1String("backup") && m_backupManager)
            m_backupManager->confirm_deletions();
        else
            YLOG_WARN(logger(), "Nothing to confirm deletions of for \"%1\"", what);
        return;
    }
    if (login::isBusy())
        login::raiseWizard();
    else if (m_windowManager)
        m_windowManager->showMainWindow();
}

namespace {

void postBackupResult(const Count &count)
{
    notifications::post(std::make_shared<notifications::notification>(
        0, notifications::notification::BackupUploads, count,
        [](std::shared_ptr<notifications::notification>) { YLOG_TRACE(logger(), "Clicked on notification"); }));
}

} // namespace

void YelvoWorld::UploadFinishedReport(Count completed, Count errors)
{
    YLOG_TRACE(logger(), "uploads finished: %1 files, %2 errors", completed.files, errors.files);
    // A notification needs more completed files than errors: 5 completed with 2 errors is
    // reported, 5 with 5 is not. The count shown is the completed one, without the errors taken
    // off.
    if (completed.files > errors.files)
        postBackupResult(completed);
}

// Unlike UploadFinishedReport, this posts the result whatever the count, so a backup of zero files
// is reported too.
void YelvoWorld::backup_finished(QString mountpointname, Count count)
{
    YLOG_TRACE(logger(), "backup finished: %1 (%2 files)", mountpointname, count.files);
    postBackupResult(count);
}

// Power events.

void YelvoWorld::systemSuspended()
{
    // A repeated suspend event must be ignored: by then the components may have stopped, and
    // working out m_resumeAfterSuspend again would give false and lose the resume.
    if (m_suspended)
        return;
    m_suspended = true;
    // Remembers whether this suspend is what stops the work. With backup running and no pause it
    // is true; a client that was paused, disabled or idle gives false and is left alone on
    // wake-up.
    m_resumeAfterSuspend = !client_disabled && !YWSettings::instance()->isPaused()
                           && ((m_backup && m_backup->is_running()) || (m_sync && m_sync->isBusy()));
    YLOG_INFO(logger(), "The system suspends: %1", QString::fromLatin1(m_resumeAfterSuspend ? "pausing backup and sync" : "nothing runs"));
    if (m_resumeAfterSuspend)
        stopComponents([] { YLOG_INFO(logger(), "Paused for the suspend"); });
}

void YelvoWorld::systemResumed()
{
    if (!m_suspended)
        return;
    m_suspended = false;
    const bool resume = m_resumeAfterSuspend;
    m_resumeAfterSuspend = false;
    YLOG_INFO(logger(), "The system resumed%1", QString::fromLatin1(resume ? ": resuming backup and sync" : ""));
    // The wish to resume dates from before the suspend, so the conditions are tested again: the
    // client may since have been paused or disabled, or be shutting down.
    if (!resume || client_disabled || YWSettings::instance()->isPaused() || isShutdownRunning())
        return;
    auto go = [this] { start_components([] { YLOG_INFO(logger(), "Resumed after the suspend"); }); };
    // A stop still under way finishes first.
    if (m_backupStopping)
        after_backup_stopped.push_back(go);
    else
        go();
}
