#pragma once

// The client's one place for account warnings that need the user. The
// application object reports the account's lock state each time the account
// information changes, and that this computer's device has gone from the
// account; the station asks the application (through its four signals) to
// stop or start the components, shows the account-warning pop-up at the
// right moment, remembers dismissals so that a warning is not pushed again
// too soon, and asks the user what to do about a deleted device. GUI thread
// only.

#include "error.h"
#include "warningservices.h"
#include "yftptypes.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class notificationwidget;

class errorstation : public QObject
{
    Q_OBJECT

public:
    // What the receiver of a stop or start signal calls when it is done.
    using after_func = std::function<void()>;

    // When the user dismissed each warning (by Error code), in memory only.
    class WarningHistory
    {
    public:
        void addDismissal(const Error &error);
        void clear();
        bool isDismissed(const Error &error) const;
        // The quiet period, in hours, after n dismissals.
        static qint64 quietHours(int dismissals);
        QList<qint64> dismissals(int code) const { return m_history.value(code); }
        bool isEmpty() const { return m_history.isEmpty(); }

    private:
        QHash<int, QList<qint64>> m_history;
    };

    explicit errorstation(warnings::Services services = warnings::Services());
    ~errorstation() override;

    void setServices(warnings::Services services);
    const warnings::Services &services() const { return m_services; }

    // The account's lock state as of the latest account information: err is
    // its lock error (code 0 when unlocked), user the record it came with.
    void report_lock_error(Error err, Yftp::User user);
    void handle_device_deleted();

    Error currentError() const { return m_error; }
    // The pop-up on screen, or null.
    notificationwidget *warningWidget() const { return m_widget.get(); }
    const WarningHistory &history() const { return *m_history; }
    bool deviceBoxShown() const { return m_deviceBoxShown; }

signals:
    void stop_everything(errorstation::after_func fn);
    void stop_only_sync(errorstation::after_func fn);
    void start_everything(errorstation::after_func fn);
    void kill_application();

public slots:
    void onWarningClosed(const Error &error);

private:
    void showWarning(const Error &err, const Yftp::User &user);
    void showDeviceBox();
    void notify(const QString &event);

    warnings::Services m_services;
    Error m_error;
    bool m_deviceBoxShown = false;
    std::shared_ptr<notificationwidget> m_widget;
    std::vector<QMetaObject::Connection> m_connections;
    std::shared_ptr<WarningHistory> m_history;
};
