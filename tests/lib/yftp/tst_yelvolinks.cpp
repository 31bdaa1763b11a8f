/*
 * Tests the two XML readers for service links, one for an answer by user name and one for an
 * answer by customer group, and the step that turns either result into a YelvoLinks. A reader
 * fills a result struct and returns an Error; toYelvoLinks() then takes the struct together with
 * an Error that decides ok. The readers treat repeated elements differently, which the first two
 * tests pin down.
 */
#include "yelvolinks.h"

#include <QtTest>

class TestYelvoLinks : public QObject
{
    Q_OBJECT

private slots:
    void byUsername();
    void byCustomerGroup();
    void kinds_data();
    void kinds();
    void brokenAnswer();
};

void TestYelvoLinks::byUsername()
{
    Yftp::LinksByUsernameResult result;
    const Error error = Yftp::readLinksByUsername(result, R"(<links>
        <displayName>Yelvo</displayName><host>https://web.yelvo.invalid</host><supportLink>https://one</supportLink>
        <faqLink/><supportLink>https://two</supportLink><supportEmail>help@x</supportEmail>
        <upgradeLink>https://up?a=1&amp;b=2</upgradeLink><renewSubscriptionLink>r</renewSubscriptionLink>
        </links>)");
    QVERIFY(!error.isError());
    QCOMPARE(result.supportLink, QStringLiteral("https://two")); // the last one wins
    QVERIFY(result.faqLink.isEmpty());
    // The ampersand is escaped in the XML and arrives decoded.
    QCOMPARE(result.upgradeLink, QStringLiteral("https://up?a=1&b=2"));
    QCOMPARE(result.supportEmail, QStringLiteral("help@x"));

    const YelvoLinks links = Yftp::toYelvoLinks(result, Error());
    QVERIFY(links.ok);
    QCOMPARE(links.link(YelvoLinks::Support), QStringLiteral("https://two"));
    // Kind 9 is the service's web host, not the brand's display name.
    QCOMPARE(links.link(YelvoLinks::WebHost), QStringLiteral("https://web.yelvo.invalid"));
    QCOMPARE(links.link(YelvoLinks::RenewSubscription), QStringLiteral("r"));
    QVERIFY(links.text.isEmpty());
}

void TestYelvoLinks::byCustomerGroup()
{
    Yftp::LinksByCustomerGroupResult result;
    const Error error = Yftp::readLinksByCustomerGroup(result, R"(<links>
        <faqLink/>
        <supportLink>https://one</supportLink><supportLink>https://two</supportLink>
        <forgotPasswordURL>f</forgotPasswordURL><homePageLink>https://home</homePageLink>
        </links>)");
    QVERIFY(!error.isError());
    QCOMPARE(result.supportLink, QStringLiteral("https://one")); // the first non-empty one wins
    QVERIFY2(result.faqLink.isEmpty(), "the layout after an empty element is no link");
    QCOMPARE(result.forgotPasswordUrl, QStringLiteral("f"));
    // The error passed in makes ok false, yet the links already read stay available.
    const YelvoLinks links = Yftp::toYelvoLinks(result, Error(Error::ConnectionError, "down"));
    QVERIFY(!links.ok);
    QCOMPARE(links.link(YelvoLinks::HomePage), QStringLiteral("https://home"));
}

void TestYelvoLinks::kinds_data()
{
    QTest::addColumn<bool>("user");
    QTest::addColumn<QList<int>>("keys");
    // The numbers are link kinds as they are stored. A user's links have three more than a
    // customer group's: 10, 11 and 12.
    QTest::newRow("user") << true << QList<int>({0, 1, 2, 3, 6, 8, 9, 10, 11, 12});
    QTest::newRow("customer group") << false << QList<int>({0, 1, 2, 3, 6, 8, 9});
}

void TestYelvoLinks::kinds()
{
    QFETCH(bool, user);
    QFETCH(QList<int>, keys);
    // Built from results that were never filled, to show that the keys exist even when the service
    // gave no links.
    const YelvoLinks links = user ? Yftp::toYelvoLinks(Yftp::LinksByUsernameResult(), Error())
                                  : Yftp::toYelvoLinks(Yftp::LinksByCustomerGroupResult(), Error());
    QList<int> present = links.links.keys();
    // Sorted because the order of keys() is not part of what is tested.
    std::sort(present.begin(), present.end());
    QCOMPARE(present, keys);
    for (int key : keys)
        QVERIFY(links.links.value(key).isEmpty());
}

void TestYelvoLinks::brokenAnswer()
{
    Yftp::LinksByUsernameResult user;
    // Ends inside supportLink. The complete faqLink before it is kept, so a result can hold links
    // although its reader reports an error.
    const Error error = Yftp::readLinksByUsername(user, "<links><faqLink>https://faq</faqLink><supportLink>x");
    QCOMPARE(error.code(), int(Error::XmlError));
    QCOMPARE(user.faqLink, QStringLiteral("https://faq"));

    Yftp::LinksByCustomerGroupResult group;
    // Malformed by tags closed in the wrong order, not by a missing end.
    QCOMPARE(Yftp::readLinksByCustomerGroup(group, "<a><b></a>").code(), int(Error::XmlError));

    Yftp::registerLinksMetaType();
    // The way through a QVariant checks that the type can be carried in one and that ok survives
    // the copy.
    const QVariant v = QVariant::fromValue(Yftp::toYelvoLinks(user, error));
    QVERIFY(!v.value<YelvoLinks>().ok);
}

QTEST_GUILESS_MAIN(TestYelvoLinks)
#include "tst_yelvolinks.moc"
