/*
 * Checks how an HTTP status and an optional lock cause are turned into an Error under two rule
 * sets, one for requests and one for uploads. table_data() lists the inputs with the expected
 * outcome, and Qt calls table() once per row. Rows valid under both rule sets come from a loop,
 * and the rows after it pin down where the sets part. No server or network is involved.
 */
#include "statusrules.h"

#include <QtTest>

using Yftp::StatusRules;

// The status and lock-cause table that the request base and the upload
// transfer share, under each one's rules.
class TestStatusRules : public QObject
{
    Q_OBJECT

private slots:
    void table_data();
    void table();
};

void TestStatusRules::table_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("cause");
    // False means that the table has no verdict and leaves the status to its caller; such rows
    // expect code 0.
    QTest::addColumn<bool>("decided");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // Nine rows run under both rule sets, giving 18, with the prefix keeping their names apart.
    // For locks, 480 gives the Write codes and 481 the Read codes.
    for (bool upload : {false, true}) {
        const char *who = upload ? "upload" : "request";
        // Returns a pointer because QTestData cannot be copied; the rows are then filled through
        // *row.
        auto row = [&](const char *name) {
            return &QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(who), QLatin1String(name))));
        };
        *row("401") << upload << 401 << QString() << true << int(Error::AuthenticationError) << QString();
        *row("460") << upload << 460 << QString() << true << int(Error::CapacityError) << QString();
        *row("507") << upload << 507 << QString() << true << int(Error::CapacityError) << QString();
        *row("480 payment") << upload << 480 << "PAYMENT_LOCK" << true << int(Error::WritePaymentLock) << QString();
        *row("481 breach") << upload << 481 << "BREACH_LOCK" << true << int(Error::ReadBrechLock) << QString();
        *row("481 expire") << upload << 481 << "EXPIRE_LOCK" << true << int(Error::ReadExpireLock) << QString();
        *row("480 business") << upload << 480 << "BUSINESS_LOCK" << true << int(Error::WriteBusinessLock) << QString();
        *row("500") << upload << 500 << QString() << false << 0 << QString();
        *row("0") << upload << 0 << QString() << false << 0 << QString();
    }
    // Where the two differ.
    QTest::newRow("request: lower-case cause is an unknown lock") << false << 481 << "payment_lock" << true
                                                                 << int(Error::Locked) << "payment_lock";
    QTest::newRow("upload: lower-case cause matches") << true << 480 << "payment_lock" << true
                                                      << int(Error::WritePaymentLock) << QString();
    // With a cause it does not know, the request side still reports Locked, and the text tells 480
    // ("writing") from 481 ("reading"). The upload side gives no verdict.
    QTest::newRow("request: unknown cause is a lock") << false << 480 << "OTHER" << true << int(Error::Locked)
                                                      << "writing";
    QTest::newRow("upload: unknown cause falls through") << true << 480 << "OTHER" << false << 0 << QString();
    QTest::newRow("request: no cause is a lock") << false << 481 << QString() << true << int(Error::Locked) << "reading";
    QTest::newRow("request: 404") << false << 404 << QString() << true << int(Error::DoesNotExist) << QString();
    QTest::newRow("upload: 404 falls through") << true << 404 << QString() << false << 0 << QString();
    QTest::newRow("request: 409") << false << 409 << QString() << true << int(Error::UnkownError)
                                  << "Constraint violation";
    QTest::newRow("upload: 409") << true << 409 << QString() << true << int(Error::ConflictError)
                                 << "Constraint violation";
    QTest::newRow("request: 420 falls through") << false << 420 << QString() << false << 0 << QString();
    QTest::newRow("upload: 420") << true << 420 << QString() << true << int(Error::DataChanged)
                                 << "Incomplete upload. Assume data changed";
}

void TestStatusRules::table()
{
    QFETCH(bool, upload);
    QFETCH(int, status);
    QFETCH(QString, cause);
    QFETCH(bool, decided);
    QFETCH(int, code);
    QFETCH(QString, text);
    const StatusRules rules = upload ? StatusRules::uploadTransfer() : StatusRules::requestBase();
    // Fresh for each row, so an undecided status must leave its code at 0.
    Error error;
    QCOMPARE(Yftp::classifyStatus(status, cause, rules, &error), decided);
    QCOMPARE(error.code(), code);
    // A substring match, so a row needs to give only the telling part of the message. Rows with a
    // null QString accept any text.
    QVERIFY2(error.text.contains(text), qPrintable(error.text));
}

QTEST_GUILESS_MAIN(TestStatusRules)
#include "tst_statusrules.moc"
