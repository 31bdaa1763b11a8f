/*
 * Turns a reported account lock into a halt of work plus a warning window, and ends both once code
 * 0 is reported. report_lock_error() keeps the current lock in m_error and emits a stop signal
 * carrying a step; the window can open only when a receiver runs that step. onWarningClosed()
 * reads m_error to tell a dismissal, which starts a quiet period, from a resolved lock, which
 * clears the history. A deleted device takes its own path: stop everything, then ask once whether
 * to reset or quit.
 */
#include "errorstation.h"

#include "clock.h"
#include "logging.h"
#include "notificationwidget.h"
#include "prompt.h"
#include "whitelabel.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ES");
    return l;
}

log4cxx::LoggerPtr historyLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ESWH");
    return l;
}

QString rectText(const QRect &r)
{
    return QStringLiteral("rect { x:%1 y:%2 - w:%3 h:%4 }").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

// WarningHistory.

void errorstation::WarningHistory::addDismissal(const Error &error)
{
    // Filed by code alone, so errors with the same code share one count whatever their message.
    // Appending keeps the latest dismissal last, as isDismissed() expects.
    const qint64 now = yclock::nowSecs();
    auto it = m_history.find(error.code());
    if (it == m_history.end()) {
        YLOG_TRACE(historyLogger(), "adding new dismissal for warning: %1", error.message());
        m_history.insert(error.code(), QList<qint64>{now});
        return;
    }
    YLOG_TRACE(historyLogger(), "adding to existing dismissal for warning: %1", error.message());
    it->append(now);
}

void errorstation::WarningHistory::clear()
{
    YLOG_TRACE(historyLogger(), "clearing warnings");
    m_history.clear();
}

qint64 errorstation::WarningHistory::quietHours(int dismissals)
{
    if (dismissals <= 1)
        return 24;
    if (dismissals == 2)
        return 48;
    return 72;
}

bool errorstation::WarningHistory::isDismissed(const Error &error) const
{
    const auto it = m_history.constFind(error.code());
    if (it == m_history.constEnd()) {
        YLOG_TRACE(historyLogger(), "no history for warning: %1", error.message());
        return false;
    }
    if (it->isEmpty()) {
        YLOG_TRACE(historyLogger(), "no dismissals for warning: %1", error.message());
        return false;
    }
    // A clock set back before the latest dismissal gives a negative count,
    // which is still within the quiet period.
    const qint64 hours = (yclock::nowSecs() - it->last()) / 3600;
    // Whole hours are compared: after two dismissals, 47 h 59 min give 47, below 48, and the
    // warning stays quiet; at 48 h it may show again.
    return hours < quietHours(it->size());
}

// The station.

errorstation::errorstation(warnings::Services services)
    : m_services(std::move(services)), m_history(std::make_shared<WarningHistory>())
{
}

// The widget is freed through deleteLater() and can outlive the station, whose pointer its closed
// handler holds; a late signal must not reach that handler.
errorstation::~errorstation()
{
    for (const auto &c : m_connections)
        disconnect(c);
}

void errorstation::setServices(warnings::Services services)
{
    m_services = std::move(services);
}

// An installed notify service replaces the pusher; with neither, the event is dropped.
void errorstation::notify(const QString &event)
{
    const intercom::data data = m_services.clientInfo ? m_services.clientInfo() : intercom::data();
    if (m_services.notify) {
        m_services.notify(event, data);
        return;
    }
    if (const auto pusher = intercom::pusher::instance())
        pusher->notify(event, data);
}

void errorstation::report_lock_error(Error err, Yftp::User user)
{
    if (err.code() != 0) {
        YLOG_TRACE(logger(), "%4 next: %1 current: %2 (%3)", err.code(), m_error.code(),
                   QString::fromLatin1(m_widget ? "active" : "inactive"),
                   QStringLiteral("void errorstation::report_lock_error(Error, Yftp::User)"));
        // The receiver may run the step after the station is gone, so the step holds a guarded
        // pointer instead of a plain one.
        QPointer<errorstation> self(this);
        after_func step = [self, err, user] {
            if (self)
                self->showWarning(err, user);
        };
        if (err.isReadLock())
            emit stop_everything(step);
        else
            emit stop_only_sync(step);
        // showWarning() gets the error as an argument, so the step may run before or after this
        // line.
        m_error = err;
        return;
    }
    // Repeated reports of no error end here, so start_everything goes out once per cleared lock.
    if (m_error.code() == 0)
        return;
    YLOG_TRACE(logger(), "clearing warning");
    // Has to precede the close below, or onWarningClosed() would count it as a dismissal by the
    // user.
    m_error = Error(0, QString());
    if (m_widget) {
        // Closed as its own close button does: the closed handler clears the
        // history, since no lock is current any more.
        m_widget->on_closeButton_clicked();
        notify(QStringLiteral("warningwidget.resolved"));
    } else {
        m_history->clear();
    }
    emit start_everything([] {});
}

void errorstation::showWarning(const Error &err, const Yftp::User &user)
{
    YLOG_TRACE(logger(), "stopped everything after => %1", err.message());
    // One window at a time: a further error does not replace the one on screen.
    if (m_widget) {
        YLOG_TRACE(logger(), "already a warning displayed");
        return;
    }
    if (m_history->isDismissed(err)) {
        YLOG_TRACE(logger(), "delaying warning: %1", err.message());
        return;
    }
    notify(QStringLiteral("warningwidget.presented"));
    m_widget = std::shared_ptr<notificationwidget>(new notificationwidget(err, user, m_services),
                                                   [](notificationwidget *w) { w->deleteLater(); });
    m_widget->show();
    m_widget->raise();
    YLOG_WARN(logger(), "presenting warning widget for %1 @ %2", err.message(), rectText(m_widget->geometry()));
    // The error is copied into the handler, so a dismissal is filed under the code the window
    // showed even if m_error has changed since.
    m_connections.push_back(connect(m_widget.get(), &notificationwidget::closed, m_widget.get(),
                                    [this, err] { onWarningClosed(err); }));
}

void errorstation::onWarningClosed(const Error &error)
{
    YLOG_WARN(logger(), "warning widget dismissed");
    notify(QStringLiteral("warningwidget.dismissed"));
    if (m_error.code() != 0)
        m_history->addDismissal(error);
    else
        m_history->clear();
    // Destroyed later (the deleter), once the closed emission has returned.
    m_widget.reset();
    for (const auto &c : m_connections)
        disconnect(c);
    m_connections.clear();
}

void errorstation::handle_device_deleted()
{
    QPointer<errorstation> self(this);
    emit stop_everything([self] {
        if (self)
            self->showDeviceBox();
    });
}

void errorstation::showDeviceBox()
{
    if (m_deviceBoxShown)
        return;
    // Stays set after the answer, so a deletion reported again does not bring up a second box.
    m_deviceBoxShown = true;
    if (m_services.showDeviceDeleted)
        m_services.showDeviceDeleted();
    prompt::Message box;
    box.icon = prompt::Icon::Application;
    box.title = WhiteLabel::instance()->productName();
    box.text = tr("%1 application error").arg(WhiteLabel::instance()->productName());
    box.informativeText = tr("The device has been deleted on the server.\n\nIn order to continue operation the "
                             "application configuration needs to be reset.");
    box.buttons = QStringList{tr("Reset"), tr("Close")};
    box.defaultButton = 0;
    // The button numbers index the list above: Escape counts as Close, which leads to
    // kill_application.
    box.escapeButton = 1;
    // Answered later, from the event loop: the box is not run inside the
    // handler of the account information that found the device gone.
    prompt::askLater(box, this, [this](int answer) {
        if (answer == 0) {
            YLOG_WARN(logger(), "Starting reset after everything closed");
            if (m_services.resetApplication)
                m_services.resetApplication();
            return;
        }
        YLOG_WARN(logger(), "Stopping application after everything closed");
        emit kill_application();
    });
}
