/*
 * Keeps the process's single YWSystemTray behind a pointer that createTray sets once and nothing
 * here clears. Until then the other functions return false, null or empty links, or do nothing.
 */
#include "trayholder.h"

#include "logging.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex trayMutex;
YWSystemTray *theTray = nullptr;

} // namespace

bool createTray()
{
    QMutexLocker lock(&trayMutex);
    if (theTray)
        return false;
    theTray = new YWSystemTray();
    QObject::connect(YWSettings::instance(), &YWSettings::languageChanged, theTray, &YWSystemTray::changeLanguage);
    return true;
}

YWSystemTray *trayInstance()
{
    return theTray;
}

YelvoLinks trayLinks()
{
    YWSystemTray *tray = trayInstance();
    return tray ? tray->links() : YelvoLinks();
}

bool showTray()
{
    QMutexLocker lock(&trayMutex);
    if (!theTray)
        return false;
    theTray->setVisible(true);
    theTray->hide();
    theTray->setVisible(true);
    return true;
}

bool hideTray()
{
    QMutexLocker lock(&trayMutex);
    if (!theTray)
        return false;
    // The signal goes out before the icon is hidden and with trayMutex held; the mutex is not
    // recursive, so a directly connected slot must not call functions here that lock it.
    emit theTray->stop();
    theTray->hide();
    return true;
}

void trayOpenUrl(const QUrl &url)
{
    QMutexLocker lock(&trayMutex);
    if (theTray)
        theTray->StartTrayRequest(url);
}
