#include "clock.h"
#include "ignorelist.h"

#include <QtTest>

using YSync::BusyType;
using YSync::YIgnoreList;

namespace {

// A time-based UUID of the given milliseconds since 1970.
QUuid uuidAtMs(qint64 ms)
{
    const quint64 count = quint64(ms) * 10000 + 0x01b21dd213814000ULL;
    return QUuid(QStringLiteral("{%1-%2-%3-8000-00112233aabb}")
                     .arg(quint32(count & 0xFFFFFFFF), 8, 16, QLatin1Char('0'))
                     .arg(quint16((count >> 32) & 0xFFFF), 4, 16, QLatin1Char('0'))
                     .arg(quint16(((count >> 48) & 0x0FFF) | 0x1000), 4, 16, QLatin1Char('0')));
}

} // namespace

class TestIgnoreList : public QObject
{
    Q_OBJECT

private slots:
    void releasesOnlyItsOwnEcho_data();
    void releasesOnlyItsOwnEcho();
    void uploadEchoNamesItsContent();
    void echoOfAnEarlierUploadLeavesTheMark();
    void localWriteEchoNamesTheFileAsItWasLeft();
    void renames();
    void oneMarkPerKey();
    void newestUuid();
    void finishedMarkLapses();
    void uploadEchoAwaitedAtOrBelowAPath_data();
    void uploadEchoAwaitedAtOrBelowAPath();
    void reachableThroughMetaObject();
};

void TestIgnoreList::releasesOnlyItsOwnEcho_data()
{
    QTest::addColumn<QString>("marked");
    QTest::addColumn<int>("markedKind");
    QTest::addColumn<QString>("echo");
    QTest::addColumn<int>("echoKind");
    QTest::addColumn<bool>("released");

    const QString dir = QStringLiteral("/home/u/Yelvocloud/");
    QTest::newRow("same path and kind") << dir + "a.txt" << 5 << dir + "a.txt" << 5 << true;
    QTest::newRow("other kind") << dir + "a.txt" << 5 << dir + "a.txt" << 1 << false;
    QTest::newRow("letter case") << dir + "a.txt" << 5 << dir + "A.txt" << 5 << false;
    // Both names are "??" in Latin-1: the echo of one must not take the
    // mark of the other.
    QTest::newRow("non-Latin-1 names") << dir + QString::fromUtf8("日本.txt") << 5 << dir + QString::fromUtf8("中国.txt")
                                       << 5 << false;
    QTest::newRow("non-Latin-1 same name") << dir + QString::fromUtf8("日本.txt") << 6
                                           << dir + QString::fromUtf8("日本.txt") << 6 << true;
    QTest::newRow("emoji vs other emoji") << dir + QString::fromUtf8("\U0001F600.png") << 1
                                          << dir + QString::fromUtf8("\U0001F601.png") << 1 << false;
}

void TestIgnoreList::releasesOnlyItsOwnEcho()
{
    QFETCH(QString, marked);
    QFETCH(int, markedKind);
    QFETCH(QString, echo);
    QFETCH(int, echoKind);
    QFETCH(bool, released);

    YIgnoreList list;
    list.addBusyPath(marked, BusyType(markedKind));
    QCOMPARE(list.releasePath(echo, QUuid(), BusyType(echoKind)), released);
    // A mark that was not released still waits for its own echo.
    QCOMPARE(list.isBusy(marked, BusyType(markedKind)), !released);
    QCOMPARE(list.releasePath(marked, QUuid(), BusyType(markedKind)), !released);
    QCOMPARE(list.busyCount(), 0);
}

void TestIgnoreList::uploadEchoNamesItsContent()
{
    const QString path = QStringLiteral("/u/Yelvo/Sync/a.txt");
    const QString sent = QStringLiteral("0123456789abcdef0123456789abcdef");
    YIgnoreList list;
    list.addBusyPath(path, YSync::BusyUpload);
    list.finishPath(path, YSync::BusyUpload, sent);
    // Another device's upload of the path (its echo of ours got lost): not ours.
    QVERIFY(!list.releasePath(path, QUuid(), YSync::BusyUpload, QStringLiteral("ffffffffffffffffffffffffffffffff")));
    QVERIFY(list.isBusy(path, YSync::BusyUpload));
    // Our echo, in any letter case, or a report without a content, takes it.
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload, sent.toUpper()));
    list.addBusyPath(path, YSync::BusyUpload);
    list.finishPath(path, YSync::BusyUpload, sent);
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload));
    // A new upload of the path awaits whatever content it sends.
    list.addBusyPath(path, YSync::BusyUpload);
    list.finishPath(path, YSync::BusyUpload, sent);
    list.addBusyPath(path, YSync::BusyUpload);
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload, QStringLiteral("ffffffffffffffffffffffffffffffff")));
    QCOMPARE(list.busyCount(), 0);
}

void TestIgnoreList::echoOfAnEarlierUploadLeavesTheMark()
{
    const QString path = QStringLiteral("/u/Yelvo/Sync/a.txt");
    const QString first = QStringLiteral("11111111111111111111111111111111");
    const QString second = QStringLiteral("22222222222222222222222222222222");
    const QString third = QStringLiteral("33333333333333333333333333333333");
    const QString other = QStringLiteral("ffffffffffffffffffffffffffffffff");
    YIgnoreList list;
    // The next upload starts before the first one's echo came: that echo
    // is ours and the mark waits on for the next one's.
    list.addBusyPath(path, YSync::BusyUpload);
    list.finishPath(path, YSync::BusyUpload, first);
    list.addBusyPath(path, YSync::BusyUpload);
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload, first.toUpper()));
    QVERIFY(list.isBusy(path, YSync::BusyUpload));
    list.finishPath(path, YSync::BusyUpload, second);
    QVERIFY(!list.releasePath(path, QUuid(), YSync::BusyUpload, first));
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload, second));
    QCOMPARE(list.busyCount(), 0);

    // Three in a row: an echo tells that those before it have come too,
    // and the newest one's ends the memory.
    for (const QString &sent : {first, second, third}) {
        list.addBusyPath(path, YSync::BusyUpload);
        list.finishPath(path, YSync::BusyUpload, sent);
    }
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload, second));
    QVERIFY(!list.releasePath(path, QUuid(), YSync::BusyUpload, first));
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload, third));
    QCOMPARE(list.busyCount(), 0);

    // An upload the service held already has no echo: the mark waits for
    // the earlier one's again, or goes when there is none.
    list.addBusyPath(path, YSync::BusyUpload);
    list.finishPath(path, YSync::BusyUpload, first);
    list.addBusyPath(path, YSync::BusyUpload);
    list.withdrawPath(path, YSync::BusyUpload);
    QVERIFY(list.awaitsOwnEcho(path, YSync::BusyUpload, other));
    QVERIFY(!list.releasePath(path, QUuid(), YSync::BusyUpload, other));
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyUpload, first));
    list.addBusyPath(path, YSync::BusyUpload);
    list.withdrawPath(path, YSync::BusyUpload);
    QCOMPARE(list.busyCount(), 0);
}

void TestIgnoreList::localWriteEchoNamesTheFileAsItWasLeft()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("downloaded") == 10);
    file.close();
    const QDateTime second = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 60);
    QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(second, QFileDevice::FileModificationTime));
    file.close();
    QVERIFY(YSync::localFileStamp(dir.filePath(QStringLiteral("none"))).isEmpty());

    YIgnoreList list;
    list.addBusyPath(path, YSync::BusyLocalWrite);
    list.finishPath(path, YSync::BusyLocalWrite, YSync::localFileStamp(path));
    // Untouched since: the echo is ours, and no change of the user's.
    QVERIFY(!list.releaseChanged(path, YSync::BusyLocalWrite, YSync::localFileStamp(path)));
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyLocalWrite, YSync::localFileStamp(path)));

    // Written again to the same size within the same second: not our echo.
    list.addBusyPath(path, YSync::BusyLocalWrite);
    list.finishPath(path, YSync::BusyLocalWrite, YSync::localFileStamp(path));
    QVERIFY(file.open(QIODevice::ReadWrite) && file.write("DOWNLOADED") == 10);
    QVERIFY(file.setFileTime(second.addMSecs(500), QFileDevice::FileModificationTime));
    file.close();
    QVERIFY(!list.releasePath(path, QUuid(), YSync::BusyLocalWrite, YSync::localFileStamp(path)));
    QVERIFY(list.releaseChanged(path, YSync::BusyLocalWrite, YSync::localFileStamp(path)));
    QCOMPARE(list.busyCount(), 0);
}

void TestIgnoreList::renames()
{
    YIgnoreList list;
    list.addBusyPaths("/s/a", "/s/b");
    QVERIFY(!list.releaseRename("/s/b", "/s/a", QUuid()));
    // Two renames whose paths run together alike have different keys.
    list.addBusyPaths("/s/a", "/s/s/b");
    QVERIFY(!list.releaseRename("/s/a/s", "/s/b", QUuid()));
    QVERIFY(!list.releasePath("/s/a", QUuid(), YSync::BusyLocalDelete));
    QVERIFY(list.releaseRename("/s/a", "/s/b", QUuid()));
    QVERIFY(!list.releaseRename("/s/a", "/s/b", QUuid()));
    QVERIFY(list.releaseRename("/s/a", "/s/s/b", QUuid()));
}

void TestIgnoreList::oneMarkPerKey()
{
    YIgnoreList list;
    list.addBusyPath("/s/a", YSync::BusyLocalWrite);
    list.addBusyPath("/s/a", YSync::BusyLocalWrite);
    QCOMPARE(list.busyCount(), 1);
    QVERIFY(list.releasePath("/s/a", QUuid(), YSync::BusyLocalWrite));
    QVERIFY(!list.releasePath("/s/a", QUuid(), YSync::BusyLocalWrite));
    list.clearPending();
    QCOMPARE(list.busyCount(), 0);
}

void TestIgnoreList::newestUuid()
{
    const QUuid older = uuidAtMs(1700000000000);
    const QUuid newer = uuidAtMs(1700000005000);
    YIgnoreList list;
    QVERIFY(list.newestUuid().isNull());
    for (int i = 0; i < 4; ++i)
        list.addBusyPath(QStringLiteral("/s/%1").arg(i), YSync::BusyUpload);

    QVERIFY(list.releasePath("/s/0", QUuid(), YSync::BusyUpload));
    QVERIFY(list.newestUuid().isNull());
    QVERIFY(list.releasePath("/s/1", newer, YSync::BusyUpload));
    QCOMPARE(list.newestUuid(), newer);
    QVERIFY(list.releasePath("/s/2", older, YSync::BusyUpload));
    QCOMPARE(list.newestUuid(), newer);
    // A failed release records nothing, however new its id.
    QVERIFY(!list.releasePath("/s/none", uuidAtMs(1800000000000), YSync::BusyUpload));
    QCOMPARE(list.newestUuid(), newer);
    // A random (not time-based) id is never newer.
    QVERIFY(list.releasePath("/s/3", QUuid::createUuid(), YSync::BusyUpload));
    QCOMPARE(list.newestUuid(), newer);
}

void TestIgnoreList::finishedMarkLapses()
{
    yclock::ScopedClock clock(1.0, yclock::Limits::Scaled);
    YIgnoreList list;
    const QString path = QStringLiteral("/home/u/Yelvocloud/report.txt");

    // While the engine's own change runs, its mark stays however long it takes.
    list.addBusyPath(path, YSync::BusyLocalWrite);
    clock.clock().advance(10 * 60 * 1000);
    QVERIFY(list.isBusy(path, YSync::BusyLocalWrite));

    // Once it ended, the echo has a minute to come.
    list.finishPath(path, YSync::BusyLocalWrite);
    clock.clock().advance(YIgnoreList::BusyLapseMs - 1000);
    QVERIFY(list.isBusy(path, YSync::BusyLocalWrite));
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyLocalWrite));

    // An echo that never comes: the user's change a minute later is not swallowed.
    list.addBusyPath(path, YSync::BusyLocalWrite);
    list.addBusyPaths(path, path + ".old");
    list.finishPath(path, YSync::BusyLocalWrite);
    list.finishRename(path, path + ".old");
    clock.clock().advance(YIgnoreList::BusyLapseMs);
    QCOMPARE(list.busyCount(), 0);
    QVERIFY(!list.releasePath(path, QUuid(), YSync::BusyLocalWrite));
    QVERIFY(!list.releaseRename(path, path + ".old", QUuid()));

    // Marking a path again awaits a new echo, whatever lapsed before.
    list.addBusyPath(path, YSync::BusyLocalWrite);
    list.finishPath(path, YSync::BusyLocalWrite);
    list.addBusyPath(path, YSync::BusyLocalWrite);
    clock.clock().advance(2 * YIgnoreList::BusyLapseMs);
    QVERIFY(list.isBusy(path, YSync::BusyLocalWrite));
    list.finishPath(path, YSync::BusyLocalWrite);
    clock.clock().advance(YIgnoreList::BusyLapseMs);
    list.timeoutSlot();
    QCOMPARE(list.busyCount(), 0);

    // The echo's minute is real time: a fast process clock, as tests run,
    // does not shorten it for a slow machine.
    yclock::ScopedClock fast(1000.0);
    list.addBusyPath(path, YSync::BusyLocalWrite);
    list.finishPath(path, YSync::BusyLocalWrite);
    fast.clock().advance(10 * YIgnoreList::BusyLapseMs);
    QTest::qWait(100);
    QVERIFY(list.isBusy(path, YSync::BusyLocalWrite));
    QVERIFY(list.releasePath(path, QUuid(), YSync::BusyLocalWrite));
}

void TestIgnoreList::uploadEchoAwaitedAtOrBelowAPath_data()
{
    QTest::addColumn<QString>("uploaded");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<qint64>("laterMs");
    QTest::addColumn<bool>("awaited");
    const QString file = QStringLiteral("/u/Sync/Folder/new.txt");
    const int upload = YSync::BusyUpload;
    QTest::newRow("the path itself, ended") << QStringLiteral("/u/Sync/Folder") << upload << true << qint64(0) << true;
    QTest::newRow("below it, ended") << file << upload << true << qint64(0) << true;
    QTest::newRow("below it, still running") << file << upload << false << qint64(0) << false;
    QTest::newRow("below it, echo's time over")
        << file << upload << true << qint64(YIgnoreList::BusyLapseMs) << false;
    QTest::newRow("a neighbour sharing the name's start")
        << QStringLiteral("/u/Sync/Folder 2/new.txt") << upload << true << qint64(0) << false;
    QTest::newRow("above it") << QStringLiteral("/u/Sync/top.txt") << upload << true << qint64(0) << false;
    QTest::newRow("below it, a deletion of ours") << file << int(YSync::BusyRemoteDelete) << true << qint64(0) << false;
}

void TestIgnoreList::uploadEchoAwaitedAtOrBelowAPath()
{
    QFETCH(QString, uploaded);
    QFETCH(int, kind);
    QFETCH(bool, ended);
    QFETCH(qint64, laterMs);
    QFETCH(bool, awaited);
    yclock::ScopedClock clock(1.0, yclock::Limits::Scaled);
    YIgnoreList list;
    list.addBusyPath(uploaded, BusyType(kind));
    if (ended)
        list.finishPath(uploaded, BusyType(kind), QStringLiteral("0cc175b9c0f1b6a831c399e269772661"));
    clock.clock().advance(laterMs);
    QCOMPARE(list.awaitsUploadEchoAtOrBelow(QStringLiteral("/u/Sync/Folder")), awaited);

    // A second upload of the path, started before the first one's echo came:
    // that echo is still awaited.
    list.addBusyPath(uploaded, BusyType(kind));
    QCOMPARE(list.awaitsUploadEchoAtOrBelow(QStringLiteral("/u/Sync/Folder")), awaited);
}

void TestIgnoreList::reachableThroughMetaObject()
{
    YIgnoreList list;
    QVERIFY(QMetaObject::invokeMethod(&list, "addBusyPath", Qt::QueuedConnection, Q_ARG(QString, "/s/x"),
                                      Q_ARG(YSync::BusyType, YSync::BusyLocalFolder)));
    QVERIFY(QMetaObject::invokeMethod(&list, "addBusyPaths", Qt::QueuedConnection, Q_ARG(QString, "/s/x"),
                                      Q_ARG(QString, "/s/y")));
    QVERIFY(!list.isBusy("/s/x", YSync::BusyLocalFolder));
    QCoreApplication::processEvents();
    QVERIFY(list.isBusy("/s/x", YSync::BusyLocalFolder));
    QVERIFY(list.isBusyRename("/s/x", "/s/y"));
}

QTEST_GUILESS_MAIN(TestIgnoreList)
#include "tst_ignorelist.moc"
