/*
 * Checks that encodeFormBody and decodeFormBody undo each other and that the encoded text has a
 * fixed form. Table rows send single values through both directions; the other tests cover several
 * pairs, empty input and the overload that takes a QHash. QTEST_GUILESS_MAIN runs the slots
 * without needing a display.
 */
#include "formbody.h"

#include <QtTest>

class TestFormBody : public QObject
{
    Q_OBJECT

private slots:
    void encoding_data();
    void encoding();
    void valuesCannotAddParameters();
    void hashIsSortedByName();
};

void TestFormBody::encoding_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("plain") << "abc-._~09" << QByteArray("abc-._~09");
    QTest::newRow("delimiters") << "a&b=c" << QByteArray("a%26b%3Dc");
    QTest::newRow("plus and percent") << "1+2%3" << QByteArray("1%2B2%253");
    QTest::newRow("blank and query mark") << "a b?c#d" << QByteArray("a%20b%3Fc%23d");
    QTest::newRow("path characters stay") << "https://x/y" << QByteArray("https://x/y");
    QTest::newRow("utf-8") << QString::fromUtf8("n\xc3\xa4") << QByteArray("n%C3%A4");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestFormBody::encoding()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);
    const QByteArray body = encodeFormBody(FormItems{{QStringLiteral("k"), value}});
    QCOMPARE(body, "k=" + encoded);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(decodeFormBody(body), (FormItems{{QStringLiteral("k"), value}}));
}

void TestFormBody::valuesCannotAddParameters()
{
    const FormItems items{{QStringLiteral("grant_type"), QStringLiteral("password&grant_type=admin")},
                          {QStringLiteral("a=b"), QStringLiteral("x")},
                          {QStringLiteral("empty"), QString()}};
    const QByteArray body = encodeFormBody(items);
    // Three pairs need two '&' and three '='. A raw delimiter from "password&grant_type=admin" or
    // from the name "a=b" would raise these counts.
    QCOMPARE(body.count('&'), 2);
    QCOMPARE(body.count('='), 3);
    QCOMPARE(decodeFormBody(body), items);
    QCOMPARE(encodeFormBody(FormItems()), QByteArray());
    QCOMPARE(decodeFormBody(QByteArray()), FormItems());
}

void TestFormBody::hashIsSortedByName()
{
    const QHash<QString, QString> items{{QStringLiteral("b"), QStringLiteral("2")},
                                        {QStringLiteral("a"), QStringLiteral("1")},
                                        {QStringLiteral("c"), QStringLiteral("3")}};
    // QHash iterates in no fixed order, so the encoder has to sort by name to give the same body
    // each time.
    QCOMPARE(encodeFormBody(items), QByteArray("a=1&b=2&c=3"));
}

QTEST_GUILESS_MAIN(TestFormBody)
#include "tst_formbody.moc"
