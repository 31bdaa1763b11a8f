#include "powerevents.h"

#include "brand.h"
#include "logging.h"
#include "logind.h"
#include "servicethread.h"
#include "trayhost.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace {

log4cxx::LoggerPtr powerLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("powerevents");
    return l;
}

log4cxx::LoggerPtr sleepLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("preventsleep");
    return l;
}

// Hands an object made on any thread over to the GUI thread, where the queued
// calls and the connections to it are meant to run.
void toGuiThread(QObject *object)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        object->moveToThread(app->thread());
}

QMutex powerManagerMutex;
YWinPowerManager *powerManager = nullptr;
QMutex eventCatcherMutex;
YWindowsEventCatcher *eventCatcher = nullptr;
// Guards the sleep guard's creation and its state.
QMutex sleepMutex;
sleepmanager *sleepGuard = nullptr;

} // namespace

// What the power-events thread works with. Made by instance(); the fields
// below the thread are touched only on that thread.
struct YWinPowerManager::ThreadRecord
{
    ServiceThread *thread = nullptr;
    // Lives on the thread: the context of everything queued to it and the
    // parent of the watchers.
    QObject *context = nullptr;
    platform::SleepWatcher *sleepWatcher = nullptr;
    platform::TrayHostWatcher *trayWatcher = nullptr;
    std::unique_ptr<platform::SleepInhibitor> inhibitor;
    QString lastInhibitError;

    // On the thread: subscribe to the broadcasts (the tray host first, so
    // that once suspend and resume are followed, so is the tray host).
    void run(YWinPowerManager *manager)
    {
        QString error;
        trayWatcher = new platform::TrayHostWatcher(context);
        QObject::connect(trayWatcher, &platform::TrayHostWatcher::hostAppeared, context, [] {
            QMetaObject::invokeMethod(YWindowsEventCatcher::instance(), "TaskBarCreated", Qt::QueuedConnection);
        });
        if (!trayWatcher->start(&error))
            YLOG_INFO(powerLogger(), "Restarts of the tray host are not followed: %1", error);

        sleepWatcher = new platform::SleepWatcher(context);
        QObject::connect(sleepWatcher, &platform::SleepWatcher::sleepAnnounced, context, [manager](bool sleeping) {
            QMetaObject::invokeMethod(manager, sleeping ? "windows_suspended" : "windows_resumed",
                                      Qt::QueuedConnection);
        });
        // Many machines (containers, minimal systems) have no login manager:
        // a note then, a warning only when it is there and fails.
        if (!sleepWatcher->start(&error)) {
            if (sleepWatcher->loginManagerAbsent())
                YLOG_INFO(powerLogger(), "Suspend and resume are not followed: %1", error);
            else
                YLOG_WARN(powerLogger(), "Suspend and resume are not followed: %1", error);
        }
    }

    // On the thread: take or release the sleep inhibitor.
    void keepAwake(bool awake)
    {
        if (!awake) {
            if (inhibitor)
                inhibitor->release();
            return;
        }
        if (!inhibitor)
            inhibitor = std::make_unique<platform::SleepInhibitor>();
        QString error;
        if (inhibitor->take(QLatin1String(Brand::ProductName), QStringLiteral("Files are being transferred"), &error)) {
            lastInhibitError.clear();
            return;
        }
        // Said once (a note when there is no login manager to ask); the same
        // failure at every busy spell after that is only a debug line.
        if (error != lastInhibitError && inhibitor->loginManagerAbsent())
            YLOG_INFO(sleepLogger(), "Cannot keep the system awake: %1", error);
        else if (error != lastInhibitError)
            YLOG_WARN(sleepLogger(), "Cannot keep the system awake: %1", error);
        else
            YLOG_DEBUG(sleepLogger(), "Cannot keep the system awake: %1", error);
        lastInhibitError = error;
    }

    // On the thread, as it ends (shutdown): let go of the bus and the inhibitor.
    void finish()
    {
        inhibitor.reset();
        delete sleepWatcher;
        sleepWatcher = nullptr;
        delete trayWatcher;
        trayWatcher = nullptr;
    }
};

YWinPowerManager::YWinPowerManager()
    : QObject(nullptr)
{
}

YWinPowerManager *YWinPowerManager::instance()
{
    QMutexLocker lock(&powerManagerMutex);
    if (powerManager)
        return powerManager;
    auto *manager = new YWinPowerManager;
    toGuiThread(manager);
    // Registered before the thread can queue anything that carries one.
    qRegisterMetaType<WPARAM>("WPARAM");

    auto *record = new ThreadRecord;
    record->thread = new ServiceThread(QStringLiteral("power-events"));
    record->context = new QObject;
    record->context->moveToThread(record->thread);
    QObject::connect(record->thread, &QThread::finished, record->context, [record] { record->finish(); },
                     Qt::DirectConnection);
    record->thread->start();
    QMetaObject::invokeMethod(record->context, [record, manager] { record->run(manager); }, Qt::QueuedConnection);
    manager->m_record = record;
    powerManager = manager;
    return powerManager;
}

void YWinPowerManager::windows_suspended()
{
    emit suspended();
}

void YWinPowerManager::windows_resumed()
{
    emit resumed();
}

void YWinPowerManager::windows_other(WPARAM event_type)
{
    switch (event_type) {
    case 0:
        qDebug() << "PBT_APMQUERYSUSPEND";
        break;
    case 2:
        qDebug() << "PBT_APMQUERYSUSPENDFAILED";
        break;
    case 4:
        qDebug() << "PBT_APMSUSPEND";
        break;
    case 6:
        qDebug() << "PBT_APMRESUMECRITICAL";
        break;
    case 7:
        qDebug() << "PBT_APMRESUMESUSPEND";
        break;
    case 9:
        qDebug() << "PBT_APMBATTERYLOW";
        break;
    case 10:
        qDebug() << "PBT_APMPOWERSTATUSCHANGE";
        break;
    case 11:
        qDebug() << "PBT_APMOEMEVENT";
        break;
    case 18:
        qDebug() << "PBT_APMRESUMEAUTOMATIC";
        break;
    default:
        qDebug() << "INVALID MESSAGE FROM POWER WATCHER" << event_type;
        break;
    }
}

YWindowsEventCatcher::YWindowsEventCatcher()
    : QObject(nullptr)
{
}

YWindowsEventCatcher *YWindowsEventCatcher::instance()
{
    QMutexLocker lock(&eventCatcherMutex);
    if (!eventCatcher) {
        eventCatcher = new YWindowsEventCatcher;
        toGuiThread(eventCatcher);
    }
    return eventCatcher;
}

sleepmanager::sleepmanager()
    : QObject(nullptr)
{
    toGuiThread(this);
    connect(YWinPowerManager::instance(), SIGNAL(resumed()), this, SLOT(pwr_resumed()));
    connect(YWinPowerManager::instance(), SIGNAL(suspended()), this, SLOT(pwr_suspended()));
    m_enabled = YWSettings::instance()->sleepManagerEnabled();
}

sleepmanager *sleepmanager::instance()
{
    QMutexLocker lock(&sleepMutex);
    if (!sleepGuard)
        sleepGuard = new sleepmanager;
    return sleepGuard;
}

void sleepmanager::preventSleep(bool allow)
{
    QMutexLocker lock(&sleepMutex);
    if (!m_enabled) {
        YLOG_WARN(sleepLogger(), "Disregarding sleep toggle request because the sleepmanager is disabled");
        return;
    }
    if (allow == m_allowed)
        return;
    m_allowed = allow;
    // Queued in call order, so the thread takes and releases in that order.
    YWinPowerManager::ThreadRecord *record = YWinPowerManager::instance()->m_record;
    const bool awake = !allow;
    QMetaObject::invokeMethod(record->context, [record, awake] { record->keepAwake(awake); }, Qt::QueuedConnection);
    YLOG_TRACE(sleepLogger(), allow ? "disabled" : "enabled");
}

void sleepmanager::pwr_suspended()
{
    emit windowsSuspended();
}

void sleepmanager::pwr_resumed()
{
    emit windowsResumed();
}
