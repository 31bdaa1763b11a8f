/*
 * Reads the service's two kinds of links answer and maps them to one YelvoLinks value. Each reader
 * walks the XML once and matches element names at any depth against a table whose entries point
 * into the result struct. They differ on repeats: the user reader lets the last element win, the
 * customer group reader the first non-empty text. toYelvoLinks() then files the texts by kind,
 * with the shared kinds handled in one template.
 */
#include "yelvolinks.h"

#include "yftpxml.h"
#include "yftpxmlnodes.h"

#include <QXmlStreamReader>

namespace Yftp {

Error readLinksByUsername(LinksByUsernameResult &result, const QByteArray &body)
{
    QString *const fields[] = {
        &result.displayName, &result.country, &result.host, &result.facebookLink,
        &result.faqLink, &result.supportLink, &result.supportEmail, &result.homePageLink,
        &result.upgradeLink, &result.changeCreditCardLink, &result.photosHost, &result.renewSubscriptionLink,
    };
    // Paired with fields by position: a new link needs an entry at the same index in both arrays,
    // and the loop bound of 12 raised with them.
    static const char *const names[] = {
        "displayName", "country", "host", "facebookLink", "faqLink", "supportLink", "supportEmail",
        "homePageLink", "upgradeLink", "changeCreditCardLink", "photosHost", "renewSubscriptionLink",
    };
    QXmlStreamReader reader(body);
    xml::TextCapture text;
    // Field numbers are one-based here: "displayName" is index 0, is expected as 1, and is stored
    // through fields[0].
    auto assign = [&](int field, const QStringRef &value) { *fields[field - 1] = value.toString(); };
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            return Error(Error::XmlError, reader.errorString());
        // take() stands first so that it sees every token, end tags included; the start-element
        // test alone would hide them from it.
        if (text.take(reader, assign) || !reader.isStartElement())
            continue;
        // An empty element gives an empty text; a later element of the same name wins.
        for (int i = 0; i < 12; ++i) {
            if (reader.name() == QLatin1String(names[i])) {
                text.expect(i + 1, true);
                break;
            }
        }
    }
    return Error();
}

Error readLinksByCustomerGroup(LinksByCustomerGroupResult &result, const QByteArray &body)
{
    QString *const fields[] = {
        &result.country, &result.displayName, &result.host, &result.facebookLink, &result.faqLink,
        &result.supportLink, &result.homePageLink, &result.upgradeLink, &result.forgotPasswordUrl,
        &result.changeCreditCardLink,
    };
    static const char *const names[] = {
        "country", "displayName", "host", "facebookLink", "faqLink", "supportLink", "homePageLink",
        "upgradeLink", "forgotPasswordURL", "changeCreditCardLink",
    };
    QXmlStreamReader reader(body);
    int current = -1; // the field of the element last opened
    QString text;     // its character data so far
    // Stores the text gathered for the open element. It is collected first because the reader can
    // deliver one text in several tokens, for instance around a CDATA section.
    auto commit = [&] {
        if (current >= 0 && !text.isEmpty())
            setIfEmpty(*fields[current], text);
        text.clear();
    };
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            return Error(Error::XmlError, reader.errorString());
        if (reader.isCharacters()) {
            if (current >= 0)
                text += reader.text();
            continue;
        }
        // Must run before current changes below, or the text would go to the next element's field
        // or be lost.
        commit();
        if (reader.isStartElement()) {
            current = -1;
            for (int i = 0; i < 10; ++i) {
                // The comparison is case-sensitive, so "forgotPasswordURL" has to keep its
                // capitals.
                if (reader.name() == QLatin1String(names[i])) {
                    current = i;
                    break;
                }
            }
        } else if (reader.isEndElement()) {
            // Text after an end tag (the layout between elements) belongs to no link.
            current = -1;
        }
    }
    return Error();
}

namespace {

// The kinds both answers carry.
template<class Result>
YelvoLinks commonLinks(const Result &r, const Error &outcome)
{
    YelvoLinks links;
    links.links.insert(YelvoLinks::Facebook, r.facebookLink);
    links.links.insert(YelvoLinks::Support, r.supportLink);
    links.links.insert(YelvoLinks::Upgrade, r.upgradeLink);
    links.links.insert(YelvoLinks::Faq, r.faqLink);
    links.links.insert(YelvoLinks::HomePage, r.homePageLink);
    links.links.insert(YelvoLinks::ChangeCreditCard, r.changeCreditCardLink);
    // Kind 9 is the service's web host: signed-in pages and share addresses
    // are built on it.
    links.links.insert(YelvoLinks::WebHost, r.host);
    // The links are filled in even after a failed lookup, with whatever was read before the error,
    // so callers tell the two apart by ok.
    links.ok = !outcome.isError();
    return links;
}

} // namespace

YelvoLinks toYelvoLinks(const LinksByUsernameResult &r, const Error &outcome)
{
    YelvoLinks links = commonLinks(r, outcome);
    // Only the user answer has these three; for a customer group link() returns an empty string
    // for them.
    links.links.insert(YelvoLinks::PhotosHost, r.photosHost);
    links.links.insert(YelvoLinks::RenewSubscription, r.renewSubscriptionLink);
    links.links.insert(YelvoLinks::SupportEmail, r.supportEmail);
    return links;
}

YelvoLinks toYelvoLinks(const LinksByCustomerGroupResult &r, const Error &outcome)
{
    return commonLinks(r, outcome);
}

void registerLinksMetaType()
{
    // Queued signal connections need the type registered at run time before they can carry a
    // YelvoLinks between threads.
    qRegisterMetaType<YelvoLinks>("YelvoLinks");
}

} // namespace Yftp
