// The application object's reactions to its components: the tray, the
// window manager's sync switch and folder move, a file shared from the file
// manager, the account poller's records, and the warning station's request
// to stop only the sync.

#include "yelvoworld.h"

#include "errorstation.h"

#include "accountinfo.h"
#include "applicationstate.h"
#include "backupmanager.h"
#include "clientupdater.h"
#include "downloadmodel.h"
#include "filesystem.h"
#include "linktasks.h"
#include "logging.h"
#include "login.h"
#include "mountpointmodel.h"
#include "powerevents.h"
#include "prompt.h"
#include "setupservices.h"
#include "trayholder.h"
#include "traylinks.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "utils.h"
#include "whitelabel.h"
#include "windowmanager.h"
#include "yftpstub.h"
#include "yftptypes.h"
#include "ynetworkaccessmanager.h"
#include "ywlisting.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QApplication>
#include <QClipboard>
#include <QXmlStreamReader>

namespace {

log4cxx::LoggerPtr logger()
{
    // log4cxx returns the same logger for the same name, so these lines and those of the error
    // routing share one logger and its level.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

// A negative capacity means no limit, and the free value is then ignored, as capacity minus usage
// has no meaning there.
QString freeText(qint64 capacity, qint64 free)
{
    return capacity < 0 ? QStringLiteral("Unlimited") : format_size(free);
}

} // namespace

void YelvoWorld::wire_tray()
{
    // The tray is made first and then read back through trayInstance. Without one, nothing below
    // is wired. Models, facades, updater and window manager that are null at this point are
    // skipped or not found, so they must be set up before this runs.
    createTray();
    m_tray = trayInstance();
    YWSystemTray *tray = m_tray;
    if (!tray)
        return;
    // The tray was made once for the process; the state hub it follows may
    // be a newer one (each application object makes its own when none exists).
    if (m_state) {
        // The tray outlives application objects, so the same pair of state hub and tray can come
        // by here again. The unique connections keep each signal from being delivered twice.
        connect(m_state, &Yelvo::ApplicationState::StartedSynching, tray, &YWSystemTray::StartedSynching,
                Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::StoppedSynching, tray, &YWSystemTray::StoppedSynching,
                Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::MountpointCountChanged, tray,
                &YWSystemTray::MountpointCountChanged, Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::NetConnected, tray, &YWSystemTray::NetConnected,
                Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::NetDisconnected, tray, &YWSystemTray::NetDisconnected,
                Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::ApplicationPaused, tray, &YWSystemTray::ApplicationPaused,
                Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::ApplicationResumed, tray, &YWSystemTray::ApplicationResumed,
                Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::AccountInfoChanged, tray, &YWSystemTray::AccountInfoChanged,
                Qt::UniqueConnection);
        connect(m_state, &Yelvo::ApplicationState::NewTrayMessage, tray, &YWSystemTray::NewTrayMessage,
                Qt::UniqueConnection);
    }
    // The lock notices name the pages of the tray's links.
    Yelvo::ApplicationState::setLinkSource([] {
        // The tray is looked up at each call instead of being captured, so the links are those it
        // holds at that moment; without a tray they are empty.
        YWSystemTray *t = trayInstance();
        return t ? t->links().links : Yelvo::ApplicationState::Links();
    });

    tray->setErrorModel(m_uploadErrorModel);
    tray->setTransformModel(m_transformModel);
    if (m_uploadModel)
        connect(m_uploadModel, &UploadModel::uploadProgress, tray, &YWSystemTray::uploadProgress);
    if (m_downloadModel)
        connect(m_downloadModel, &DownloadModel::downloadProgress, tray, &YWSystemTray::downloadProgress);
    if (m_mountpointModel)
        connect(m_mountpointModel, &MountpointModel::idle, tray, &YWSystemTray::setIdle);

    // The one sleep inhibitor keeps the system awake while files move, and the
    // icon registers again with a tray host that restarted.
    connect(tray, &YWSystemTray::transferringChanged, this,
            [](bool transferring) { sleepmanager::instance()->preventSleep(!transferring); });
    connect(YWindowsEventCatcher::instance(), &YWindowsEventCatcher::TaskBarCreated, tray,
            &YWSystemTray::TaskBarCreated, Qt::UniqueConnection);

    if (m_backupManager) {
        // These connections go by name and are matched at run time. Renaming the signal or the
        // slot still compiles, and just a Qt warning tells that the link is gone. The backup
        // manager lives on a worker thread, so the calls reach the tray queued on the GUI thread.
        connect(m_backupManager, SIGNAL(RequestOpenViewOnline(QString)), tray, SLOT(openUrl(QString)));
        // Signal to signal: the sync facade emits startShare as if the request were its own, the
        // same way as for the tray's share command below.
        if (m_sync)
            connect(m_backupManager, SIGNAL(RequestShareFolder(QString)), m_sync.get(), SIGNAL(startShare(QString)));
    }
    if (m_sync) {
        connect(tray, &YWSystemTray::GotShareCommand, m_sync.get(), &appservices::SyncFacade::startShare);
        // The counts of blocked sync operations behind the tray's state.
        connect(m_sync.get(), &appservices::SyncFacade::errors, tray, &YWSystemTray::BlockStateUpdated,
                Qt::UniqueConnection);
    }
    // The wrapper reports a file path, for which share_file_path asks the file service for a
    // public link; folders go through startShare instead.
    if (m_backupWrapper)
        connect(m_backupWrapper.get(), &backupwrapper::share_file_path, this, &YelvoWorld::share_file_path);

    connect(tray, &YWSystemTray::showMainGui, this, [this] {
        // While a sign-in wizard is open it is brought to the front, and the main window is not
        // shown beside it.
        if (login::isBusy())
            login::raiseWizard();
        else if (m_windowManager)
            m_windowManager->showMainWindow();
    });
    connect(tray, &YWSystemTray::showAbout, this, [this] {
        // The about window is not part of the interface, so the concrete class is needed. With
        // another implementation from the factory the cast gives null and the request is dropped.
        auto *windows = qobject_cast<::WindowManager *>(m_windowManager.get());
        if (!windows)
            return;
        QPointer<YelvoWorld> self(this);
        // The version known so far, or an empty one without an updater. The check asked for below
        // comes after the window has opened, so its result cannot be in this value.
        const ClientVersion announced = m_updater ? m_updater->version() : ClientVersion();
        // Runs when the user asks for the update. The tray is hidden before the installation
        // starts, and the updater is read again at that time, not captured.
        windows->showAbout(announced, [self] {
            if (!self)
                return;
            hideTray();
            if (self->m_updater)
                self->m_updater->install();
        });
        if (m_updater)
            m_updater->check();
    });
    // Updates are looked for only while backup is idle.
    connect(tray, &YWSystemTray::idle, this, [this](bool idle) {
        if (!m_updater)
            return;
        if (idle)
            m_updater->start();
        else
            m_updater->stop();
    });
    connect(tray, &YWSystemTray::requestLinks, this, &YelvoWorld::request_links);
    // Connected by name like the backup manager's signals above, so a changed signature shows up
    // at run time, not when compiling.
    connect(tray, SIGNAL(quit()), this, SLOT(start_shutdown()));
    connect(tray, SIGNAL(paused()), this, SLOT(pause_toggled()));

    // The window manager's sync switch and folder move.
    if (auto *windows = qobject_cast<::WindowManager *>(m_windowManager.get())) {
        // The results go back through sync_toggle_result and move_sync_result of the same window
        // manager, so another implementation gets neither the requests nor the answers.
        connect(windows, &::WindowManager::sync_toggled, this, &YelvoWorld::sync_toggled);
        connect(windows, &::WindowManager::move_sync_to, this, &YelvoWorld::move_sync_to);
    }
    // The icon appears last, when its signals have their receivers; a click on it earlier could go
    // unheard.
    showTray();
}

void YelvoWorld::request_links()
{
    // One lookup at a time: requests made while one is under way are dropped, and deliver clears
    // the flag for the next.
    if (links_requested)
        return;
    links_requested = true;
    // Made on first need and kept for later lookups.
    if (!m_network)
        m_network = new YNetworkAccessManager;
    YWSettings *settings = YWSettings::instance();
    QPointer<YelvoWorld> self(this);
    // Shared end of both lookups. The task is still emitting its finished signal here, so it is
    // released with deleteLater and not deleted on the spot. The links go to the tray by a queued
    // call by name, for which YelvoLinks must be known to Qt's meta-type system.
    auto deliver = [self](Yftp::NetworkRequest *task, YelvoLinks links) {
        task->deleteLater();
        if (!self)
            return;
        self->links_requested = false;
        if (self->m_tray)
            QMetaObject::invokeMethod(self->m_tray, "receiveLinks", Qt::QueuedConnection, Q_ARG(YelvoLinks, links));
    };
    // Children of the application object: a lookup still under way when it
    // goes is deleted with it.
    if (settings->isSetupCompleted()) {
        // A set-up client asks by user name. Before that there is no user, and the other branch
        // asks by the build's brand code.
        auto *task = new Yftp::GetLinksByUsernameTask(settings->uname(), m_network, this);
        connect(task, &Yftp::NetworkRequest::finished, this, [task, deliver](int) { deliver(task, task->links()); });
        // Started after the connection is made, so that even a lookup that finishes at once
        // reaches deliver.
        task->startAndReport();
    } else {
        auto *task = new Yftp::GetLinksByCustomerGroupTask(WhiteLabel::instance()->brandCode(), m_network, this);
        connect(task, &Yftp::NetworkRequest::finished, this, [task, deliver](int) { deliver(task, task->links()); });
        task->startAndReport();
    }
}

bool YelvoWorld::ensureSyncState(const QString &local)
{
    const QString stateFile = syncStateFilePath(local);
    // The usual case: the file can be read and nothing is written.
    if (appservices::loadSyncState(stateFile))
        return true;
    YLOG_WARN(logger(), "sync is suddenly not setup @ %1", local);
    // A file that exists but could not be loaded is removed, so that the new one does not meet the
    // old content.
    if (FileSystem::Exists(stateFile)) {
        YLOG_WARN(logger(), "recreating sync config file");
        FileSystem::RemoveEntry(stateFile);
    } else {
        YLOG_WARN(logger(), "sync config file does not exist. recreating");
    }
    // A failed save is just logged; the answer depends on loading the file once more, which also
    // catches a file that was written but cannot be read.
    if (!appservices::saveSyncState(syncStateFromSettings(), stateFile))
        YLOG_WARN(logger(), "Unable to save syncdata");
    return appservices::loadSyncState(stateFile).has_value();
}

void YelvoWorld::sync_toggled(bool on)
{
    auto *windows = qobject_cast<::WindowManager *>(m_windowManager.get());
    // Every way out of this method that has a result goes through here, so the window's switch can
    // follow what really happened.
    auto report = [windows](const Error &err) {
        if (windows)
            windows->sync_toggle_result(err);
    };
    // A lock keeps the sync from being switched on, but switching it off stays possible. The lock
    // itself is reported as the reason.
    if (on && m_errorstation && m_errorstation->currentError().isError()) {
        YLOG_WARN(logger(), "cannot start sync when locked");
        report(m_errorstation->currentError());
        return;
    }
    if (!m_sync) {
        report(Error(Error::NotSetup, QString()));
        return;
    }
    YWSettings *settings = YWSettings::instance();
    const QString local = settings->syncLocalLocation();
    // The state file must be in order before the start, as the sync works from it. Switching off
    // needs neither the file nor the shell folder.
    if (on && settings->isSyncSetup()) {
        if (!ensureSyncState(local)) {
            report(Error(Error::NotSetup, QString()));
            return;
        }
        // Adding the folder to the file manager is an extra: a missing function or a failure is
        // logged and the sync is started all the same.
        const auto &shell = setupservices::current().shellFolder;
        if (!shell || !shell(WhiteLabel::instance()->shellFolderGuid(), wl_yelvocloud::iconLocation(), local,
                             WhiteLabel::instance()->syncFolderName()))
            YLOG_WARN(logger(), "Unable to add sync folder to quick access");
    }
    QPointer<YelvoWorld> self(this);
    if (on) {
        YLOG_DEBUG(logger(), "Toggling sync ON %1", local);
        // The facade gets the settings as they are now, before each start; if it refuses them,
        // start is not called.
        if (!m_sync->useSettings(syncStateFromSettings())) {
            YLOG_WARN(logger(), "Sync not toggled ON : %1", QStringLiteral("no sync settings"));
            report(Error(Error::NotSetup, QString()));
            return;
        }
        m_sync->start([self, report, local](Error err) {
            if (err.isError()) {
                YLOG_WARN(logger(), "Sync not toggled ON : %1", err.message());
            } else {
                // The choice is stored once the start has succeeded, so a failed attempt leaves
                // the stored one unchanged.
                YWSettings::instance()->setSyncEnabled(true);
                YLOG_DEBUG(logger(), "Toggled sync ON");
            }
            report(err);
            // The backup learns the sync folder after a successful start. An empty root tells it
            // that there is no active sync folder, as in the branch for switching off.
            if (self && self->m_backup && !err.isError())
                self->m_backup->set_sync_root(local);
        });
        return;
    }
    YLOG_DEBUG(logger(), "Toggling sync OFF %1", local);
    m_sync->stop([self, report](Error err) {
        if (self && self->m_backup)
            self->m_backup->set_sync_root(QString());
        if (err.isError()) {
            YLOG_WARN(logger(), "Sync not toggled OFF : %1", err.message());
        } else {
            // Stored as off just when the stop succeeded, in the same way as for switching on.
            YWSettings::instance()->setSyncEnabled(false);
            YLOG_DEBUG(logger(), "Toggled sync OFF");
        }
        report(err);
    });
}

void YelvoWorld::move_sync_to(QString target)
{
    auto *windows = qobject_cast<::WindowManager *>(m_windowManager.get());
    // The move can take long and its answer may come after the window manager is gone, so the
    // pointer is guarded.
    auto report = [windows = QPointer<::WindowManager>(windows)](const Error &err) {
        if (windows)
            windows->move_sync_result(err);
    };
    YWSettings *settings = YWSettings::instance();
    const QString current = settings->syncLocalLocation();
    YLOG_DEBUG(logger(), "Moving sync [%1] => [%2]", current, target);
    // The test of m_sync comes first, so without a sync no state file is written. The file is
    // checked at the current folder, not at the target.
    if (!m_sync || !ensureSyncState(current)) {
        report(Error(Error::InvalidState,
                     tr("Sync configuration error.\n\nSetup was probably not completed successfully.")));
        return;
    }
    // The backup is told that there is no sync folder before the files start moving. After a sync
    // that was running has moved, it gets the new folder below.
    if (m_backup)
        m_backup->set_sync_root(QString());
    QPointer<YelvoWorld> self(this);
    // An empty field in the result means there is nothing new to store, so the old setting is kept
    // and not overwritten with nothing.
    auto storeMoved = [](const appservices::SyncState &moved) {
        YWSettings *s = YWSettings::instance();
        if (!moved.databasepath.isEmpty())
            s->setSyncDbPath(moved.databasepath);
        if (!moved.local.isEmpty())
            s->setSyncLocalLocation(moved.local);
    };
    // The move itself, shared by both roads below: called directly when the sync is idle, or from
    // the stop callback when it was busy. wasRunning decides whether the sync is started again
    // afterwards.
    auto move = [self, target, report, storeMoved](bool wasRunning) {
        if (!self || !self->m_sync)
            return;
        self->m_sync->useSettings(self->syncStateFromSettings());
        self->m_sync->move(target, [self, report, storeMoved, wasRunning](Error err, appservices::SyncState moved) {
            if (err.isError()) {
                YLOG_WARN(logger(), "Could not move sync: %1", err.message());
                report(err);
                return;
            }
            // Has to come before the settings are read again below: both the restart and the
            // backup's new root take the folder from there, and would otherwise get the old one.
            storeMoved(moved);
            if (!wasRunning) {
                YLOG_DEBUG(logger(), "Moved sync while not started");
                // err holds no error at this point, so this reports success. An idle sync stays
                // idle after its move.
                report(err);
                return;
            }
            YLOG_DEBUG(logger(), "Moved sync");
            if (!self)
                return;
            const QString local = YWSettings::instance()->syncLocalLocation();
            // Without a connected notification client the sync is not started here, and the
            // finished move is reported as a success by itself.
            if (self->m_ynote && self->m_ynote->is_connected() && self->m_sync) {
                self->m_sync->useSettings(self->syncStateFromSettings());
                // With a restart, the window gets the result of the start, so a move that worked
                // can still be reported as failed when the sync does not come up again.
                self->m_sync->start([report](Error startErr) { report(startErr); });
            } else {
                report(Error());
            }
            if (self->m_backup)
                self->m_backup->set_sync_root(local);
        });
    };
    if (m_sync->isBusy()) {
        YLOG_TRACE(logger(), "Stopping sync before move");
        // The files must not move under a running sync. If it cannot be stopped, the move is given
        // up and the stop's error is reported.
        m_sync->stop([move, report](Error err) {
            if (err.isError()) {
                YLOG_WARN(logger(), "Could not stop sync before move: %1", err.message());
                report(err);
                return;
            }
            YLOG_TRACE(logger(), "Stopped sync");
            move(true);
        });
        return;
    }
    move(false);
}

void YelvoWorld::share_file_path(QString path)
{
    // The stub is made on the first share, once the file service runs, and kept for later ones. A
    // service not yet up is looked for again at the next request.
    if (!m_stub && Yftp::stub::isRunning())
        m_stub = Yftp::stub::create();
    if (!m_stub) {
        YLOG_WARN(logger(), "Cannot share %1: the file service is not running", path);
        return;
    }
    QPointer<YelvoWorld> self(this);
    // The callback holds its own reference, so the stub stays alive until the answer is handled,
    // even if this object goes first.
    std::shared_ptr<Yftp::stub> keep = m_stub;
    Yftp::QStringHash params;
    // This parameter turns the plain request for the path into one that switches its public link
    // on.
    params.insert(QStringLiteral("mode"), QStringLiteral("enableShare"));
    m_stub->get_and_process(
        path,
        [self, keep, path](QByteArray body, Error err) {
            if (!self)
                return;
            QString address;
            if (!err.isError()) {
                QXmlStreamReader xml(body);
                // Skips what stands before the root element, such as the XML declaration. A broken
                // or empty body ends the loop as well, because atEnd is also true after a parse
                // error.
                while (!xml.atEnd() && !xml.isStartElement())
                    xml.readNext();
                // Any other root element gives an empty record, with no public path from the
                // server in it.
                const YWFile file = xml.name() == QLatin1String("file") ? YWFile::fromFileElement(xml) : YWFile();
                address = traylinks::publicShareAddress(file.publicSharePath,
                                                        self->m_tray ? self->m_tray->links() : YelvoLinks());
            }
            // One test for two failures: a request that failed and an answer without a usable
            // link. The user sees the same prompt for both, while the log line tells them apart.
            if (address.isEmpty()) {
                YLOG_WARN(logger(), "Unable to share %1: %2", path,
                          err.isError() ? err.message() : QStringLiteral("no public link in the answer"));
                prompt::Message box;
                box.icon = prompt::Icon::Warning;
                box.title = WhiteLabel::instance()->productName();
                box.text = tr("Unable to share file");
                box.informativeText = tr("The file could not be found on the server");
                // There is nothing to decide, so the answer is ignored.
                prompt::askLater(box, self, [](int) {});
                return;
            }
            QApplication::clipboard()->setText(address);
            YLOG_INFO(logger(), "Shared %1 as %2", path, address);
            Yelvo::ApplicationState::postTrayMessage(Yelvo::TrayMessage(
                tr("File shared!"), tr("The link to the shared file was copied to your clipboard")));
        },
        params);
}

void YelvoWorld::account_updated(const Yftp::User &user)
{
    YLOG_TRACE(logger(), "account updated: %1", user.userName);
    // Starts from the published record, so that fields the user record does not set keep their
    // values.
    Yelvo::AccountInfo info = Yelvo::ApplicationState::accountInfo();
    Yftp::updateAccountInfo(info, user);
    // Marks the record as usable; reportLockError ignores one without this flag.
    info.filled = true;
    info.received = true;

    // More room than before: what failed for the lack of it is tried again.
    if (m_previousAccount) {
        // On the first poll there is nothing to compare with, so no retry is made.
        const qint64 oldCapacity = m_previousAccount->capacity;
        const qint64 oldFree = oldCapacity - m_previousAccount->usage;
        const qint64 newFree = info.capacity - info.usage;
        // True when a limit was lifted, or when both records have a limit and the free space grew.
        // Capacity 100 with usage 100, then usage 80: free goes from 0 to 20, so it counts. Going
        // from unlimited to 100 does not.
        const bool increased = (info.capacity < 0 && oldCapacity >= 0) || (info.capacity >= 0 && oldCapacity >= 0 && newFree > oldFree);
        // An old capacity of 0 is no real limit to compare with. Going from 0 to 100 satisfies the
        // test above but is not retried here, while going from 0 to unlimited is.
        if (increased && (oldCapacity != 0 || info.capacity <= 0)) {
            YLOG_TRACE(logger(), "Capacity increased. %1 => %2 retry sync errors", freeText(oldCapacity, oldFree),
                       freeText(info.capacity, newFree));
            // Just a running sync or backup is told to retry.
            if (m_sync && m_sync->isBusy())
                m_sync->retry_errors();
            if (m_backupWrapper && m_backup && m_backup->is_running())
                m_backupWrapper->retry_errors();
        }
    }
    // Stored before the device check, so the next poll compares with this record even when it was
    // not published.
    m_previousAccount = std::make_unique<Yelvo::AccountInfo>(info);

    const QString device = YWSettings::instance()->devName();
    QStringList names;
    for (const Yftp::Device &d : user.devices)
        names << d.name;
    // The server's list no longer names this device. The station takes over and the record is not
    // published, so followers of the account state do not see it.
    if (!names.contains(device)) {
        YLOG_WARN(logger(), "Device was deleted! [%1] not in [%2]", device, names.join(QStringLiteral(", ")));
        if (m_errorstation)
            m_errorstation->handle_device_deleted();
        return;
    }
    Yelvo::ApplicationState::publishAccountInfo(info);
}

void YelvoWorld::stop_only_sync(std::function<void()> after)
{
    YLOG_TRACE(logger(), "stop_only_sync called by errorstation");
    // The caller's after must run on either road, since the station goes on from there. A stop
    // that ends in an error counts as done: its result is ignored.
    if (!m_sync || !m_sync->isBusy()) {
        // Nothing runs: the caller goes on at once.
        if (after)
            after();
        return;
    }
    m_sync->stop([after](Error) {
        if (after)
            after();
    });
}
