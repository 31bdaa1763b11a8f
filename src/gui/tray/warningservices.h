#pragma once

// What the warning station and its pop-up need of the rest of the client:
// the account module's e-mail address and client information, the tray's
// link set, opener and icon geometry, the tray's deleted-device state, the
// reset of the installation and the customer-messaging pusher. The
// application object fills these in; a part left empty does nothing (or, for
// the readers, answers empty).

#include "intercom.h"

#include <QHash>
#include <QRect>
#include <QString>
#include <QUrl>

#include <functional>

namespace warnings {

// Link kinds of the tray's link set.
enum LinkKind { SupportLink = 1, ChangeCreditCardLink = 8, RenewSubscriptionLink = 11, SupportEmail = 12 };
using Links = QHash<int, QString>;

struct Services
{
    std::function<QString()> email;
    std::function<intercom::data()> clientInfo;
    std::function<Links()> links;
    // Opens an address through the tray's opener (which keeps its own rules
    // about schemes and hosts).
    std::function<void(const QUrl &)> openUrl;
    // The tray icon's geometry in device pixels; empty when the tray does
    // not know it (a StatusNotifierItem, or no tray).
    std::function<QRect()> trayGeometry;
    std::function<void()> showDeviceDeleted;
    std::function<void()> resetApplication;
    // Sends a customer-messaging event; by default through the process-wide
    // pusher, which refuses data without a user name.
    std::function<void(const QString &, const intercom::data &)> notify;
};

} // namespace warnings
