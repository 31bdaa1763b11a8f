/*
 * Checks how a YToken is filled from an XML answer and how long it may be used again. Both tests
 * are driven by tables: a _data slot supplies the rows for the slot it is named after. The flag
 * `valid` tells that the answer could be read to its end, not that it held a token, and the reuse
 * test combines it with the token's age.
 */
#include "clock.h"
#include "tokenstore.h"

#include <QXmlStreamReader>
#include <QtTest>

// The web token record: reading an answer and the reuse test.
class TestYToken : public QObject
{
    Q_OBJECT

private slots:
    void fromReply_data();
    void fromReply();
    void reuse_data();
    void reuse();
};

void TestYToken::fromReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("token");
    QTest::newRow("complete") << QByteArray("<token><username>alice</username><authToken>t-1</authToken></token>")
                              << true << "alice" << "t-1";
    QTest::newRow("no authToken") << QByteArray("<token><username>alice</username></token>") << true << "alice" << "";
    QTest::newRow("empty elements") << QByteArray("<token><username/><authToken></authToken></token>") << true << ""
                                    << "";
    // What was read before the error stays in the record, here "a" and "t-2", so the flag has to
    // be checked before the fields are used.
    QTest::newRow("malformed after token") << QByteArray("<token><authToken>t-2</authToken><username>a</x></token>")
                                           << false << "a" << "t-2";
    QTest::newRow("truncated") << QByteArray("<token><authToken>t-3</authToken>") << false << "" << "t-3";
    QTest::newRow("empty body") << QByteArray() << false << "" << "";
}

void TestYToken::fromReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(QString, user);
    QFETCH(QString, token);
    QXmlStreamReader reader(body);
    YToken t;
    // An old value must not survive: the rows without a user name expect an empty one afterwards.
    t.username = QStringLiteral("stale");
    t.fromReply(reader);
    QCOMPARE(t.valid, valid);
    QCOMPARE(t.username, user);
    QCOMPARE(t.token, token);
    // The store hands out only a readable answer that holds a token.
    QCOMPARE(YToken::fromXml(body).valid, valid && !token.isEmpty());

    const YToken copy(t);
    QCOMPARE(copy.valid, t.valid);
    QCOMPARE(copy.token, t.token);
    QCOMPARE(copy.username, t.username);
}

void TestYToken::reuse_data()
{
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("age");
    QTest::addColumn<bool>("mustRenew");
    QTest::newRow("fresh") << true << qint64(0) << false;
    QTest::newRow("exactly 300000 ms") << true << qint64(300000) << false;
    QTest::newRow("300001 ms") << true << qint64(300001) << true;
    // A negative age, as after the clock was set back, counts as fresh.
    QTest::newRow("obtained in the future") << true << qint64(-5000) << false;
    QTest::newRow("not valid") << false << qint64(0) << true;
}

void TestYToken::reuse()
{
    QFETCH(bool, valid);
    QFETCH(qint64, age);
    QFETCH(bool, mustRenew);
    // A clock that all but stands still, so the boundary rows are exact.
    yclock::ScopedClock clock(1e-9);
    YToken t;
    t.valid = valid;
    const qint64 now = yclock::nowMs();
    // Despite its name, isValid() returns true when the token must be renewed: at 300000 ms it
    // gives false, at 300001 ms true, and for a record that is not valid true at any age.
    QCOMPARE(YToken::isValid(t, now - age), mustRenew);
    QVERIFY(YToken().valid == false && YToken().token.isEmpty() && YToken().username.isEmpty());
}

QTEST_MAIN(TestYToken)
#include "tst_ytoken.moc"
