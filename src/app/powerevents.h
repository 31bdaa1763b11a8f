#pragma once

#include <QObject>

// The code of a power event as the power broadcasts number them (suspend 4,
// resume 7 and 18, power status change 10, ...). Registered as a meta type
// of its own name so that windows_other() can be invoked across threads.
typedef unsigned int WPARAM;

// Follows the system's suspend and resume and the restart of the desktop's
// tray host, and turns them into Qt signals on the GUI thread.
//
// The broadcasts are watched on a thread of its own ("power-events"): the
// login manager's sleep announcements on the system bus (before sleeping:
// suspended(); after waking: resumed()) and the tray host appearing on the
// session bus (YWindowsEventCatcher::TaskBarCreated()). That thread touches
// the objects here only through queued invocations by name, which run on the
// GUI thread. It starts with the first instance() call and runs until the
// process ends (the thread policy's stopAll() ends it at shutdown). A missing
// bus or login manager is logged once; nothing is followed then.
//
// One per process, never destroyed.
class YWinPowerManager : public QObject
{
    Q_OBJECT

public:
    static YWinPowerManager *instance();

signals:
    void resumed();
    void suspended();

public slots:
    void windows_suspended();
    void windows_resumed();
    // Writes one debug line naming any other power event.
    void windows_other(WPARAM event_type);

private:
    YWinPowerManager();

    struct ThreadRecord;
    ThreadRecord *m_record = nullptr;

    friend class sleepmanager;
};

// Carries the tray host's restart to the tray, which must show its icon again.
// One per process, never destroyed; creating it starts nothing.
class YWindowsEventCatcher : public QObject
{
    Q_OBJECT

public:
    static YWindowsEventCatcher *instance();

signals:
    void TaskBarCreated();

private:
    YWindowsEventCatcher();
};

// The sleep guard: keeps the system awake while files are transferred, by a
// sleep inhibitor of the login manager, and passes suspend and resume on.
// Whether it acts at all is the setting sleepManagerEnabled, read once when
// the guard is made. The first instance() call starts YWinPowerManager.
// One per process, never destroyed.
class sleepmanager : public QObject
{
    Q_OBJECT

public:
    static sleepmanager *instance();

    // allow true lets the system sleep, false keeps it awake. Only a change
    // acts; the inhibitor is taken and released on the power-events thread,
    // so the call never waits for the bus. Thread-safe.
    void preventSleep(bool allow);

signals:
    void windowsResumed();
    void windowsSuspended();

public slots:
    void pwr_suspended();
    void pwr_resumed();

private:
    sleepmanager();

    bool m_allowed = true;
    bool m_enabled = true;
};
