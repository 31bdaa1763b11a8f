/*
 * Pins down the outward face of Error: its numeric codes, the texts it falls back on, the lock
 * groups and its JSON form. Many codes are written as plain numbers, so an entry inserted into the
 * enum or moved within it shows up as a failing row. Message text and code name are tested apart
 * because the first falls back on the second.
 */
#include "error.h"

#include <QJsonDocument>
#include <QtTest>

class TestError : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    void message_data();
    void message();
    void codeName_data();
    void codeName();
    void lockTests_data();
    void lockTests();
    void jsonRoundTrip_data();
    void jsonRoundTrip();
    void crossesThreads();
};

void TestError::construction()
{
    QCOMPARE(Error().code(), 0);
    QVERIFY(Error().text.isEmpty());
    // Text without a code is still an error, so it gets UnkownError and not 0.
    QCOMPARE(Error(QStringLiteral("boom")).code(), int(Error::UnkownError));
    Error e(Error::Timeout, QStringLiteral("slow"));
    QCOMPARE(e.code(), 32);
    // Both code and text are reset, which makes the object equal to a default one.
    e.clear();
    QCOMPARE(e, Error());
}

void TestError::message_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // The rows follow the order of choice: a text of its own comes first, then a fixed wording for
    // some codes, then the name of the code.
    QTest::newRow("success") << 0 << QString() << "Great success?";
    QTest::newRow("exists") << 9 << QString() << "Already exists";
    QTest::newRow("missing") << 10 << QString() << "Does not exist";
    QTest::newRow("cancelled") << 15 << QString() << "Cancelled";
    QTest::newRow("not available") << 31 << QString() << "NotAvailiable";
    QTest::newRow("name fallback") << 7 << QString() << "Error::PermissionDenied";
    // The same code as the row above, so the text alone makes the difference.
    QTest::newRow("own text wins") << 7 << "no access" << "no access";
    QTest::newRow("winking name") << 42 << QString() << "Error::NotReallyAnError ;)";
    QTest::newRow("out of range") << 99 << QString() << "Unknown error 99";
}

void TestError::message()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(Error(code, text).message(), expected);
}

void TestError::codeName_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first") << 0 << "Error::NoError";
    // 53 is the last code with a name and 54 the first without. Together with -1 below, the rows
    // check both ends of the range.
    QTest::newRow("last") << 53 << "Error::Locked";
    QTest::newRow("lock") << 50 << "Error::ReadBrechLock";
    QTest::newRow("one past") << 54 << "Unknown error 54";
    QTest::newRow("negative") << -1 << "Unknown error -1";
}

void TestError::codeName()
{
    QFETCH(int, code);
    QFETCH(QString, expected);
    QCOMPARE(Error::codeName(code), expected);
}

void TestError::lockTests_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("account");
    QTest::addColumn<bool>("write");
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("breach");
    QTest::newRow("42 not a lock") << 42 << false << false << false << false;
    QTest::newRow("43 write payment") << 43 << true << true << false << false;
    QTest::newRow("46 write breach") << 46 << true << true << false << true;
    QTest::newRow("47 read payment") << 47 << true << false << true << false;
    QTest::newRow("50 read breach") << 50 << true << false << true << true;
    // Codes 51 and 52 block reading and writing alike, yet do not count as breach locks.
    QTest::newRow("51 termination") << 51 << true << true << true << false;
    QTest::newRow("52 termination") << 52 << true << true << true << false;
    // Despite its name this code, right after the last account lock, belongs to none of the
    // groups.
    QTest::newRow("53 locked is no account lock") << 53 << false << false << false << false;
}

void TestError::lockTests()
{
    QFETCH(int, code);
    const Error e(code, QString());
    // QTEST compares with the named column of the current row, so the four flags need no QFETCH.
    QTEST(e.isAccountLock(), "account");
    QTEST(e.isWriteLock(), "write");
    QTEST(e.isReadLock(), "read");
    QTEST(e.isBreachLock(), "breach");
}

void TestError::jsonRoundTrip_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("json");
    // The JSON carries message(), not the bare text, so an empty text is written as its fallback.
    // QJsonObject keeps its keys sorted, which makes the compact bytes comparable.
    QTest::newRow("default") << 0 << QString() << QByteArray(R"({"message":"Great success?","type":0})");
    QTest::newRow("with text") << 12 << "denied" << QByteArray(R"({"message":"denied","type":12})");
}

void TestError::jsonRoundTrip()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QByteArray, json);
    const Error e(code, text);
    QCOMPARE(QJsonDocument(e.toJson()).toJson(QJsonDocument::Compact), json);
    const Error back = Error::from_json(e.toJson());
    QCOMPARE(back.code(), code);
    // Compares message() and not text, because an error without text was written with its fallback
    // wording.
    QCOMPARE(back.message(), e.message());
    // An object without the expected keys gives a default Error, code 0, and not a failure.
    QCOMPARE(Error::from_json(QJsonObject()), Error());
}

void TestError::crossesThreads()
{
    // Queued signals look up their argument types by name, so Error must be registered under
    // exactly this one to pass between threads.
    QVERIFY(QMetaType::type("Error") != QMetaType::UnknownType);
}

QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"
