#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace YTray {

// A pop-up notice of the tray (none are made: tray notices are balloons).
class TrayNotificationWidget : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
};

// Stacks the tray's pop-up notices. Held by the tray; stays empty.
class TrayNotificationManager : public QObject
{
    Q_OBJECT
public:
    TrayNotificationManager();

    int count() const { return m_widgets.size(); }

private:
    QList<QPointer<TrayNotificationWidget>> m_widgets;
};

} // namespace YTray

Q_DECLARE_METATYPE(YTray::TrayNotificationWidget *)
