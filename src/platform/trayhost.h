#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace platform {

// Notices when the desktop's tray host starts: the StatusNotifierWatcher on
// the session bus coming onto the bus (its name going from no owner to one).
// Tray icons must then register again, as when a task bar is re-created.
// A host that is already running when start() is called is not reported.
// Lives on one thread (the one that calls start()); the signal comes there.
class TrayHostWatcher : public QObject
{
    Q_OBJECT

public:
    // Watches the session bus.
    explicit TrayHostWatcher(QObject *parent = nullptr);
    TrayHostWatcher(const QDBusConnection &bus, QObject *parent = nullptr);

    // The bus name of the tray host.
    static QString serviceName();

    // Starts watching. False, with the reason, when there is no session bus;
    // nothing is ever reported then.
    bool start(QString *error);

signals:
    void hostAppeared();

private:
    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
};

} // namespace platform
