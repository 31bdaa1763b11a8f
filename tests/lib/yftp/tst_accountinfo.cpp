/*
 * Checks that updateAccountInfo() copies a file-service user into the flat fields of AccountInfo
 * and also keeps the whole record, which accountUser() and accountDevices() read back.
 */
#include "accountinfo.h"

#include <QtTest>

using Yelvo::AccountInfo;

// The account information of the state hub as the file-service client fills it.
class TestAccountInfo : public QObject
{
    Q_OBJECT

private slots:
    void updateFromUser();
    void emptyInfoHasNoRecord();
};

void TestAccountInfo::updateFromUser()
{
    Yftp::User user;
    user.userName = QStringLiteral("kari");
    user.capacity = 5000;
    user.usage = 4000;
    user.maxDevices = 3;
    user.readLocked = true;
    user.writeLocked = true;
    user.lockError = Error(Error::ReadExpireLock, QString());
    user.quotaWriteLocked = true;
    user.businessRole = Yftp::User::Admin;
    user.businessName = QStringLiteral("Firma");
    Yftp::Device device;
    device.name = QStringLiteral("laptop");
    user.devices.push_back(device);

    AccountInfo info;
    // Both are set beforehand to show what the update does to them: received stays true, while
    // counter goes from 7 back to 0.
    info.received = true;
    info.counter = 7;
    Yftp::updateAccountInfo(info, user);
    QCOMPARE(Yftp::accountUser(info).userName, QStringLiteral("kari"));
    QCOMPARE(info.userName, QStringLiteral("kari"));
    QCOMPARE(info.capacity, 5000);
    QCOMPARE(info.usage, 4000);
    QCOMPARE(info.maxDevices, 3);
    // One value of the user fills two fields here, so both must be 3.
    QCOMPARE(info.maxDevicesAgain, 3);
    QVERIFY(info.readLocked && info.writeLocked && info.quotaWriteLocked);
    QCOMPARE(info.lockError.code(), int(Error::ReadExpireLock));
    // The role arrives as a plain number; Admin becomes 1.
    QCOMPARE(info.businessRole, 1);
    QCOMPARE(info.businessName, QStringLiteral("Firma"));
    QCOMPARE(int(Yftp::accountDevices(info).size()), 1);
    QCOMPARE(Yftp::accountDevices(info).front().name, QStringLiteral("laptop"));

    // The record survives the state hub's queued hand-over.
    const AccountInfo copy = QVariant::fromValue(info).value<AccountInfo>();
    // Read from the copy that went through a QVariant, so a record lost on the way would show as
    // an empty name.
    QCOMPARE(Yftp::accountUser(copy).businessName, QStringLiteral("Firma"));
    QCOMPARE(info.counter, 0);
    QVERIFY(info.received);
}

void TestAccountInfo::emptyInfoHasNoRecord()
{
    // An info that was never updated gives an empty user and an empty device list, so callers need
    // no check beforehand.
    const AccountInfo info;
    QVERIFY(Yftp::accountUser(info).userName.isEmpty());
    QVERIFY(Yftp::accountDevices(info).empty());
}

QTEST_GUILESS_MAIN(TestAccountInfo)
#include "tst_accountinfo.moc"
