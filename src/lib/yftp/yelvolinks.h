#pragma once

// The web links the service names for a user or a customer group (support,
// FAQ, upgrade, home page, ...), their readers, and the YelvoLinks value the
// tray builds its help and account menu entries from.

#include "error.h"

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QString>

// Web links by link kind.
struct YelvoLinks
{
    enum Kind {
        Facebook = 0,
        Support = 1,
        Upgrade = 2,
        Faq = 3,
        Forum = 5,
        HomePage = 6,
        ChangeCreditCard = 8,
        WebHost = 9, // the service's web host, base of its signed-in pages
        DisplayName = WebHost,
        PhotosHost = 10,
        RenewSubscription = 11,
        SupportEmail = 12,
    };

    bool ok = false; // the lookup ended without error
    QString text;
    QHash<int, QString> links;

    QString link(int kind) const { return links.value(kind); }
};

Q_DECLARE_METATYPE(YelvoLinks)

namespace Yftp {

// The links answer for a user ("/rest/info/linksByUsername/<user>").
struct LinksByUsernameResult
{
    QString displayName;
    QString country;
    QString host;
    QString facebookLink;
    QString faqLink;
    QString supportLink;
    QString supportEmail;
    QString homePageLink;
    QString upgradeLink;
    QString changeCreditCardLink;
    QString photosHost;
    QString renewSubscriptionLink;
};

// The links answer for a customer group ("/rest/info/linksByBrand/<group>").
struct LinksByCustomerGroupResult
{
    QString displayName;
    QString country;
    QString host;
    QString facebookLink;
    QString faqLink;
    QString supportLink;
    QString homePageLink;
    QString upgradeLink;
    QString forgotPasswordUrl;
    QString changeCreditCardLink;
};

// Fills the result from a whole answer; a repeated element overwrites the
// earlier one. Reading stops at an XML error, keeping what was read; the
// result is then Error::XmlError.
Error readLinksByUsername(LinksByUsernameResult &result, const QByteArray &body);
// Fills the result from a whole answer; the first non-empty text of each
// element wins.
Error readLinksByCustomerGroup(LinksByCustomerGroupResult &result, const QByteArray &body);

// The links of a finished lookup; ok exactly when outcome is success. Every
// kind the answer type carries is present, empty texts included.
YelvoLinks toYelvoLinks(const LinksByUsernameResult &result, const Error &outcome);
YelvoLinks toYelvoLinks(const LinksByCustomerGroupResult &result, const Error &outcome);

void registerLinksMetaType();

} // namespace Yftp
