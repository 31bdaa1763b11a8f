#include "trayhost.h"

#include <QDBusError>
#include <QDBusServiceWatcher>

namespace platform {

TrayHostWatcher::TrayHostWatcher(QObject *parent)
    : TrayHostWatcher(QDBusConnection::sessionBus(), parent)
{
}

TrayHostWatcher::TrayHostWatcher(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_bus(bus)
{
}

QString TrayHostWatcher::serviceName()
{
    return QStringLiteral("org.kde.StatusNotifierWatcher");
}

bool TrayHostWatcher::start(QString *error)
{
    if (!m_bus.isConnected()) {
        const QDBusError last = m_bus.lastError();
        *error = QStringLiteral("no session bus: %1").arg(last.isValid() ? last.message() : QStringLiteral("not connected"));
        return false;
    }
    if (m_watcher)
        return true;
    // Only the step from no owner to an owner counts: a host handing its name
    // over to another is not a new tray.
    m_watcher = new QDBusServiceWatcher(serviceName(), m_bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatcher::hostAppeared);
    return true;
}

} // namespace platform
