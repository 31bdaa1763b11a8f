#pragma once

#include "yelvolinks.h"

#include <QUrl>

class YWSystemTray;

// The one tray icon of the process: made once by the application object,
// never destroyed, reached from anywhere on the GUI thread.

// Makes the tray (hidden) and follows language changes; false when one
// exists already (the first stays).
bool createTray();
// The tray; null before createTray.
YWSystemTray *trayInstance();
// Shows the icon; false without a tray.
bool showTray();
// Hides the icon (the tray stays); false without a tray.
bool hideTray();
// Opens a page of the service with the user's login token (see traylinks.h).
void trayOpenUrl(const QUrl &url);
// The service's links as the tray holds them; empty links (the brand's
// hosts) without a tray.
YelvoLinks trayLinks();
