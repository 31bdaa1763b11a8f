#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

// The login manager (systemd-logind) on the system bus: its announcements
// before and after the system sleeps, and its sleep inhibitors, which keep
// the system awake while they are held.
//
// Every call to the bus is bounded in time, and a missing bus or a missing
// login manager is an error the caller can log, never a hang.
namespace platform {

// How long a call to the bus or the login manager may take.
constexpr int LogindCallTimeoutMs = 3000;

// Follows the login manager's PrepareForSleep announcements: true before the
// system sleeps, false once it has woken up again. Only the login manager's
// own announcements count; another peer sending the same signal is ignored.
// Lives on one thread (the one that calls start()); the signal comes there.
class SleepWatcher : public QObject
{
    Q_OBJECT

public:
    // Watches the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    explicit SleepWatcher(QObject *parent = nullptr);
    SleepWatcher(const QDBusConnection &bus, QObject *parent = nullptr);

    // Subscribes to the announcements. False, with the reason, when there is
    // no system bus, or when the login manager is not on it (the subscription
    // then still stands: announcements arrive once the login manager appears).
    bool start(QString *error);
    // Whether the last start failed only because the login manager is not
    // there (no system bus, or nothing owns its name), as in containers and
    // on minimal systems: something to note, not a fault.
    bool loginManagerAbsent() const { return m_absent; }

signals:
    void sleepAnnounced(bool sleeping);

private slots:
    void onPrepareForSleep(bool sleeping);

private:
    QDBusConnection m_bus;
    bool m_subscribed = false;
    bool m_absent = false;
};

// One "sleep" inhibitor of the login manager, in "block" mode. The login
// manager hands out a file descriptor that holds the inhibitor while it is
// open; release() closes it. Not thread-safe: one thread calls everything.
class SleepInhibitor
{
public:
    explicit SleepInhibitor(const QDBusConnection &bus = QDBusConnection::systemBus());
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor &) = delete;
    SleepInhibitor &operator=(const SleepInhibitor &) = delete;

    // Takes the inhibitor, naming who holds it and why. True when it is held
    // (also when it already was); false, with the reason, when there is no
    // system bus, no login manager, or the login manager refused or answered
    // with something else than a file descriptor.
    bool take(const QString &who, const QString &why, QString *error);
    // Lets the system sleep again. Nothing when no inhibitor is held.
    void release();
    bool isHeld() const { return m_fd >= 0; }
    // Whether the last take failed only because the login manager is not
    // there (as for SleepWatcher).
    bool loginManagerAbsent() const { return m_absent; }

private:
    QDBusConnection m_bus;
    int m_fd = -1;
    bool m_absent = false;
};

} // namespace platform
