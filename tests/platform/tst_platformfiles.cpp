#include "drives.h"
#include "filetimes.h"
#include "hostlookup.h"
#include "renaming.h"

#include "filefixtures.h"

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using testsupport::writeFile;

class TestPlatformFiles : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    QString path(const QString &name) const { return tmp.path() + QLatin1Char('/') + name; }

private slots:
    void renaming()
    {
        QVERIFY(writeFile(path(QStringLiteral("a")), "a"));
        QVERIFY(writeFile(path(QStringLiteral("b")), "b"));
        QVERIFY(!platform::renameNoReplace(path(QStringLiteral("a")), path(QStringLiteral("b"))));
        QCOMPARE(errno, EEXIST);
        QVERIFY(platform::renameNoReplace(path(QStringLiteral("a")), path(QStringLiteral("c "))));
        QVERIFY(platform::renameReplace(path(QStringLiteral("c ")), path(QStringLiteral("b"))));
        QFile b(path(QStringLiteral("b")));
        QVERIFY(b.open(QIODevice::ReadOnly));
        QCOMPARE(b.readAll(), QByteArray("a"));
    }

    void fileTimes()
    {
        const QString file = path(QStringLiteral("t"));
        QVERIFY(writeFile(file, "x"));
        platform::FileTimes before;
        QVERIFY(platform::readFileTimes(file, &before));
        QVERIFY(platform::setModifiedTime(file, 1000000000));
        platform::FileTimes after;
        QVERIFY(platform::readFileTimes(file, &after));
        QCOMPARE(after.modified, qint64(1000000000));
        QCOMPARE(after.accessed, before.accessed); // kept
        platform::FileTimes again;
        QVERIFY(platform::readFileTimes(file, &again));
        QCOMPARE(again.created, after.created); // stable from one read to the next
        if (after.createdIsBirthTime)
            QCOMPARE(after.created, before.created);

        const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        QVERIFY(platform::setModifiedTime(fd, 1100000000));
        ::close(fd);
        QVERIFY(platform::readFileTimes(file, &after));
        QCOMPARE(after.modified, qint64(1100000000));

        QVERIFY(!platform::readFileTimes(path(QStringLiteral("missing")), &after));
        QVERIFY(!platform::setModifiedTime(path(QStringLiteral("missing")), 1));
        QVERIFY(!platform::setModifiedTime(-1, 1));
    }

    void drives()
    {
        QVERIFY(platform::driveKind(tmp.path()) != platform::DriveKind::Remote);
        QCOMPARE(platform::driveKind(path(QStringLiteral("not/made/yet"))), platform::driveKind(tmp.path()));
        QCOMPARE(platform::driveKind(QStringLiteral("/proc/self")), platform::DriveKind::Other);
        QVERIFY(!platform::isRemoteFileSystem(tmp.path()));
        QVERIFY(platform::freeBytes(tmp.path()) > 0);
        QCOMPARE(platform::freeBytes(QString()), qint64(-1));
        QCOMPARE(platform::remoteHostOfPath(tmp.path()), QString());
    }

    void freeBytesSource()
    {
        const qint64 real = platform::freeBytes(tmp.path());
        {
            QStringList asked;
            platform::ScopedFreeBytes full([&asked](const QString &p) {
                asked << p;
                return qint64(0);
            });
            QCOMPARE(platform::freeBytes(tmp.path()), qint64(0));
            {
                platform::ScopedFreeBytes some([](const QString &) { return qint64(4096); });
                QCOMPARE(platform::freeBytes(tmp.path()), qint64(4096));
            }
            QCOMPARE(platform::freeBytes(tmp.path()), qint64(0));
            QCOMPARE(asked, QStringList({tmp.path(), tmp.path()}));
        }
        QVERIFY(platform::freeBytes(tmp.path()) > 0);
        QVERIFY(qAbs(platform::freeBytes(tmp.path()) - real) < qint64(1) << 30);
    }

    void hostLookup_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("address");
        QTest::newRow("numeric") << "127.0.0.1" << "127.0.0.1";
        QTest::newRow("localhost") << "localhost" << "127.0.0.1";
        QTest::newRow("empty") << "" << "";
    }
    void hostLookup()
    {
        QFETCH(QString, host);
        QFETCH(QString, address);
        QCOMPARE(platform::lastIPv4AddressOf(host), address);
    }
};

QTEST_GUILESS_MAIN(TestPlatformFiles)
#include "tst_platformfiles.moc"
