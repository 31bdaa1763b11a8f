/*
 * Makes pointers to pop-up notices usable as queued signal arguments once a manager exists.
 */
#include "traynotificationmanager.h"

namespace YTray {

TrayNotificationManager::TrayNotificationManager()
{
    qRegisterMetaType<TrayNotificationWidget *>("YTray::TrayNotificationWidget*");
}

} // namespace YTray
