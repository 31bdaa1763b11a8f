// The roads into shutdown, the stop of the components and the staged stop
// under its watchdog.

#include "yelvoworld.h"

#include "trayholder.h"
#include "ywsystemtray.h"

#include "accountpoller.h"
#include "backupmanager.h"
#include "clientupdater.h"
#include "intercom.h"
#include "logging.h"
#include "servicethread.h"
#include "uplr.h"
#include "yauth.h"
#include "yftpstub.h"
#include "yupl.h"
#include "ywsettings.h"

#include <QCoreApplication>

#include <csignal>

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

} // namespace

void YelvoWorld::start_shutdown()
{
    YLOG_TRACE(logger(), "void YelvoWorld::start_shutdown()");
    shutdownStart(true);
}

void YelvoWorld::external_quit_called()
{
    YLOG_INFO(logger(), "External close intercepted. Starting normal shutdown");
    shutdownStart(true);
}

void YelvoWorld::sessionEnded(int signalNumber)
{
    // SIGTERM and SIGHUP are the end of the session with the application
    // asked to close, and Ctrl-C (SIGINT) takes the same road: the event loop
    // ends at once; the threads stop as the application object goes, which
    // logs the end of the stop.
    const char *name = signalNumber == SIGTERM ? "SIGTERM"
                       : signalNumber == SIGHUP ? "SIGHUP"
                       : signalNumber == SIGINT ? "SIGINT"
                                                : "?";
    YLOG_INFO(logger(), "Session end signal %1 (%2): stopping", signalNumber, QString::fromLatin1(name));
    YLOG_TRACE(logger(), "msg.lParam & ENDSESSION_CLOSEAPP : %1", true);
    YLOG_TRACE(logger(), "msg.wParam : %1", true);
    // A negative m_shutdownStartedMs means that no stop has begun. A second signal, or one that
    // comes during a staged stop, keeps the earlier start time, so the logged duration covers the
    // whole stop.
    if (m_shutdownStartedMs < 0)
        m_shutdownStartedMs = yclock::steadyMs();
    m_sessionEnded = true;
    QCoreApplication::quit();
}

void YelvoWorld::shutdownStart(bool markBackup)
{
    // The active watchdog doubles as the mark of a staged stop in progress, so a second request is
    // dropped.
    if (m_watchdog.isActive()) {
        YLOG_WARN(logger(), "Stop already running");
        return;
    }
    if (markBackup && m_backupManager) {
        // The flag belongs to the backup manager's thread.
        BackupManager *backup = m_backupManager;
        QMetaObject::invokeMethod(backup, [backup] { backup->shutdown = true; }, Qt::QueuedConnection);
    }
    if (m_tray)
        m_tray->setBusyMode(YWSystemTray::Quitting);
    if (YWSettings::instance()->isSetupCompleted()) {
        YLOG_TRACE(logger(), "This is where we stop an already started app: TODO( ensure only once )");
        // The components may report back after this object has gone; the guarded pointer is then
        // null and nothing is scheduled.
        QPointer<YelvoWorld> self(this);
        stopComponents([self] {
            YLOG_TRACE(logger(), "components stopped. stopping application");
            if (self)
                self->do_shutdown_soon(500);
        });
    } else {
        do_shutdown_soon(100);
    }
    // Set after stopComponents although that can finish at once: do_shutdown_soon leaves the last
    // step to a timer, so the start time and the watchdog are in place before do_shutdown_sooner
    // uses them.
    m_shutdownStartedMs = yclock::steadyMs();
    yclock::start(&m_watchdog, ShutdownWatchdogMs);
}

void YelvoWorld::shutdown_timeout()
{
    // The timer repeats, so it is stopped before the stop goes on without waiting for sync or
    // backup.
    m_watchdog.stop();
    YLOG_TRACE(logger(), "Forced shutdown");
    do_shutdown_soon(10);
}

// Waits up to 100 ms for each running thread, 200 ms at worst, before the services stop; a thread
// still running then is left to the destructor. After a timeout, a late component callback can
// bring a second call here, so the calls below have to bear repeating.
void YelvoWorld::do_shutdown_soon(int ms)
{
    YLOG_TRACE(logger(), "void YelvoWorld::do_shutdown_soon(int) %1", ms);
    for (ServiceThread *thread : {m_thread1, m_thread2}) {
        if (thread && thread->isRunning()) {
            thread->quit();
            thread->wait(100);
        }
    }
    if (m_windowManager)
        m_windowManager->stop();
    yauth::shutdown();
    intercom::shutdown();
    yupl::shutdown();
    Yftp::stub::shutdown();
    if (m_sync)
        m_sync->shutdown();
    if (m_updater)
        m_updater->shutdown();
    uplr::shutdown();
    if (m_ynote)
        m_ynote->shutdown();
    yclock::singleShot(ms, this, [this] { do_shutdown_sooner(); });
}

// Last step of the staged stop, and also the slot for a close asked for in the windows, which
// comes straight here. With no start time recorded the elapsed time is logged as 0.
void YelvoWorld::do_shutdown_sooner()
{
    if (m_tray)
        hideTray();
    m_watchdog.stop();
    const qint64 elapsed = m_shutdownStartedMs >= 0 ? yclock::steadyMs() - m_shutdownStartedMs : 0;
    YLOG_INFO(logger(), "Shutdown completed in %1ms", elapsed);
    m_shutdownLogged = true;
    QTimer::singleShot(0, this, &YelvoWorld::do_shutdown);
}

void YelvoWorld::do_shutdown()
{
    // quit() just tells the event loop to end, so the signal still goes out before the loop
    // returns.
    QCoreApplication::quit();
    emit shutdownCompleted();
}

// Both stops run side by side, and each callback finishes only if the other side is idle. With a
// backup that needs 5 s and a sync that needs 1 s, the sync callback sees m_backupStopping set and
// leaves the end to the backup, whose callback finds the sync idle and runs `after`.
void YelvoWorld::stopComponents(std::function<void()> after)
{
    // `after` runs once: by whichever side finishes last, or at once when
    // neither was running.
    struct Once
    {
        std::function<void()> fn;
        bool called = false;
        void operator()()
        {
            if (called)
                return;
            called = true;
            if (fn)
                fn();
        }
    };
    // Shared, because each copy of a plain Once inside the callbacks would carry its own `called`
    // flag.
    auto shared = std::make_shared<Once>();
    shared->fn = std::move(after);
    QPointer<YelvoWorld> self(this);
    // A backup that is stopping no longer counts as running, yet it has not
    // stopped: the sync, which stops much sooner, must not finish for both.
    auto backupRunning = [self] {
        return self && ((self->m_backup && self->m_backup->is_running()) || self->m_backupStopping);
    };
    auto syncBusy = [self] { return self && self->m_sync && self->m_sync->isBusy(); };

    if (m_backup && m_backup->is_running()) {
        YLOG_INFO(logger(), "stopping backup");
        // Set before stop(), so that a callback arriving from inside that call can clear it for
        // good.
        m_backupStopping = true;
        m_backup->stop([self, shared, syncBusy](Error err) {
            if (!self)
                return;
            self->m_backupStopping = false;
            if (err.code() == 0)
                YLOG_INFO(logger(), "backup stopped");
            else if (err.code() != Error::InvalidState)
                YLOG_WARN(logger(), "backup stop error: %1", err.message());
            if (!syncBusy()) {
                if (self->m_tray)
                    self->m_tray->setIdle(true);
                (*shared)();
            }
            std::vector<std::function<void()>> queued;
            // The list is emptied before its functions run, so one that queues another request
            // adds to a fresh list and does not disturb this loop.
            queued.swap(self->after_backup_stopped);
            for (auto &fn : queued)
                fn();
        });
    } else if (m_backupStopping) {
        // An earlier request is stopping it: this one ends with that stop.
        after_backup_stopped.push_back([self, shared, syncBusy] {
            if (self && !syncBusy()) {
                if (self->m_tray)
                    self->m_tray->setIdle(true);
                (*shared)();
            }
        });
    }
    if (m_sync && m_sync->isBusy()) {
        YLOG_INFO(logger(), "stopping sync");
        m_sync->stop([self, shared, backupRunning](Error err) {
            if (!self)
                return;
            if (err.code() == 0)
                YLOG_INFO(logger(), "sync stopped");
            else if (err.code() != Error::InvalidState)
                YLOG_WARN(logger(), "sync stop error: %1", err.message());
            if (!backupRunning()) {
                if (self->m_tray)
                    self->m_tray->setIdle(true);
                (*shared)();
            }
        });
    } else {
        YLOG_TRACE(logger(), "sync already stopped");
    }
    // Reached with nothing left to wait for. If a callback above already ran inside its stop()
    // call, Once swallows this second call.
    if (!syncBusy() && !backupRunning() && !m_backupStopping) {
        YLOG_INFO(logger(), "neither sync nor backup was started");
        if (m_tray)
            m_tray->setIdle(true);
        (*shared)();
    }
}
