#include "smallvolume.h"
#include "capturedlog.h"
#include "clock.h"
#include "mountpointworker.h"
#include "queuedsignalspy.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

Mountpoint folder(int id, const QString &path, int location = 1)
{
    Mountpoint m(QString("mp%1").arg(id), path, Mountpoint::BackupFolder);
    m.id = id;
    m.location = location;
    return m;
}

// A watching worker on a clock ten times as fast, ticking every 10 ms, with
// its reports of folders that went and came back recorded.
struct Watching
{
    yclock::ScopedClock clock{10.0};
    QTemporaryDir dir;
    MountpointWorker worker;
    QueuedSignalSpy gone{&worker, &MountpointWorker::disappeared};
    QueuedSignalSpy back{&worker, &MountpointWorker::reappeared};

    Watching() { worker.setTickInterval(10); }
};

} // namespace

class TestMountpointWorker : public QObject
{
    Q_OBJECT

private slots:
    void folderGoesAndComesBack();
    void removableVolume();
    void volumeChangeMakesTheFolderGoAndComeAgain();
    void stopReplacedByStartAndUnknownStop();
    void statusChangesReachListeners();
    void plannerTimetable();
};

void TestMountpointWorker::folderGoesAndComesBack()
{
    Watching w;
    const QString path = w.dir.path() + "/Photos";
    QVERIFY(QDir().mkpath(path));
    const Mountpoint m = folder(3, path);
    w.worker.requestStart(&m);
    w.worker.start();

    QVERIFY(QDir(path).removeRecursively());
    QTRY_COMPARE_WITH_TIMEOUT(w.gone.size(), 1, 3000);
    QCOMPARE(w.gone.first().first().toInt(), 3);
    QVERIFY(QDir().mkpath(path));
    QTRY_COMPARE_WITH_TIMEOUT(w.back.size(), 1, 3000);
    QCOMPARE(w.gone.size(), 1);

    // A stopped folder is no longer watched.
    w.worker.requestStop(&m);
    QTest::qWait(100);
    QVERIFY(QDir(path).removeRecursively());
    QTest::qWait(200);
    QCOMPARE(w.gone.size(), 1);
    w.worker.stop(true);
}

void TestMountpointWorker::removableVolume()
{
    // A volume stand-in: a mount root with two backed-up folders on it that
    // goes away as a whole (unplugged) and comes back (plugged in again).
    Watching w;
    const QString volume = w.dir.path() + "/media/STICK";
    QVERIFY(QDir().mkpath(volume + "/Photos"));
    QVERIFY(QDir().mkpath(volume + "/Music"));
    QVERIFY(QDir().mkpath(w.dir.path() + "/unplugged"));
    const Mountpoint a = folder(1, volume + "/Photos");
    const Mountpoint b = folder(2, volume + "/Music");
    // A third folder that is absent when it is started reports once it shows up.
    const Mountpoint c = folder(4, w.dir.path() + "/media/LATER");
    w.worker.requestStart(&a);
    w.worker.requestStart(&b);
    w.worker.requestStart(&c);
    w.worker.start();
    QTest::qWait(100);
    QCOMPARE(w.gone.size(), 0);

    QVERIFY(QDir().rename(volume, w.dir.path() + "/unplugged/STICK"));
    QTRY_COMPARE_WITH_TIMEOUT(w.gone.size(), 2, 1000);
    QSet<int> ids{w.gone.at(0).first().toInt(), w.gone.at(1).first().toInt()};
    QCOMPARE(ids, QSet<int>({1, 2}));

    QVERIFY(QDir().rename(w.dir.path() + "/unplugged/STICK", volume));
    QVERIFY(QDir().mkpath(w.dir.path() + "/media/LATER"));
    QTRY_COMPARE_WITH_TIMEOUT(w.back.size(), 3, 1000);
    QCOMPARE(w.gone.size(), 2);
    w.worker.stop(true);
}

void TestMountpointWorker::volumeChangeMakesTheFolderGoAndComeAgain()
{
    // The backed-up folder is itself where a volume is mounted: unmounted,
    // an empty folder of the volume below stays in its place.
    Watching w;
    const QString drive = w.dir.path() + "/drive";
    const QString path = w.dir.path() + "/Photos";
    QVERIFY(QDir().mkpath(drive));
    QVERIFY(QDir().mkpath(path));
    testsupport::SmallVolume volume(drive, 1 << 20);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why() + QStringLiteral("; run as root to test unmounted volumes")));
    QVERIFY(volume.bindTo(path));
    const Mountpoint m = folder(8, path);
    CapturedLog log;
    w.worker.requestStart(&m);
    w.worker.start();
    QTest::qWait(100);
    QCOMPARE(w.gone.size(), 0);

    // Unmounted, it goes and comes again on the folder left behind (whose
    // scans the scanner holds back, as that is not its volume).
    QVERIFY(volume.unbind());
    QVERIFY(QDir(path).exists());
    QTRY_COMPARE_WITH_TIMEOUT(w.gone.size(), 1, 3000);
    QCOMPARE(w.gone.first().first().toInt(), 8);
    QTRY_COMPARE_WITH_TIMEOUT(w.back.size(), 1, 3000);
    QTest::qWait(200);
    QCOMPARE(w.gone.size(), 1);
    QCOMPARE(log.count(QStringLiteral("is on another volume now")), 1);

    // Mounted again, it goes and comes once more: its watch and scans start
    // over on the volume.
    QVERIFY(volume.bindTo(path));
    QTRY_COMPARE_WITH_TIMEOUT(w.back.size(), 2, 3000);
    QCOMPARE(w.gone.size(), 2);
    QCOMPARE(log.count(QStringLiteral("is on another volume now")), 2);
    w.worker.stop(true);
}

void TestMountpointWorker::stopReplacedByStartAndUnknownStop()
{
    Watching w;
    const QString path = w.dir.path() + "/Docs";
    QVERIFY(QDir().mkpath(path));
    const Mountpoint m = folder(5, path);
    const Mountpoint unknown = folder(6, w.dir.path() + "/never");
    w.worker.requestStop(&m);
    w.worker.requestStop(&unknown);
    w.worker.requestStart(&m); // drops the stop queued before it
    w.worker.start();
    QTest::qWait(100);
    QVERIFY(QDir(path).removeRecursively());
    QTRY_COMPARE_WITH_TIMEOUT(w.gone.size(), 1, 3000);
    w.worker.stop(true);
}

void TestMountpointWorker::statusChangesReachListeners()
{
    MountpointWorker worker;
    worker.setTickInterval(10);
    QList<int> seen;
    QMutex mutex;
    worker.addStatusListener([&](const MountpointStateChange &c) {
        QMutexLocker lock(&mutex);
        seen.append(c.id);
    });
    worker.postStateChange({1, Mountpoint::InvalidStatus, Mountpoint::Ready});
    worker.postStateChange({2, Mountpoint::Ready, Mountpoint::Ready});
    worker.postStateChange({3, Mountpoint::Ready, Mountpoint::Scanning});
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(([&] { QMutexLocker lock(&mutex); return !seen.isEmpty(); }()), 2000);
    worker.stop(true);
    QCOMPARE(seen, QList<int>({3}));
}

void TestMountpointWorker::plannerTimetable()
{
    yclock::ScopedClock clock(1.0);
    MountpointScanPlanner planner;
    const qint64 t0 = yclock::nowSecs();
    planner.queue(7);
    QCOMPARE(planner.nextDue, t0 + 14400);
    QVERIFY(!planner.isDue(t0 + 14399));
    QVERIFY(planner.isDue(t0 + 14400));
    clock.clock().advance(14400 * 1000LL);
    QCOMPARE(planner.ready(), QList<int>({7}));
    QCOMPARE(planner.nextDue, qint64(0));
    QVERIFY(planner.ready().isEmpty());

    // The scan starts and ends five minutes later: the next hand-out is four
    // hours after the end.
    clock.clock().advance(60 * 1000LL);
    planner.setScanState(7, false);
    QCOMPARE(planner.entry(7).state, 2);
    clock.clock().advance(300 * 1000LL);
    planner.setScanState(7, true);
    QCOMPARE(planner.nextDue, yclock::nowSecs() + 14400);
    planner.setScanState(99, true); // unknown ids are ignored
    QVERIFY(!planner.contains(99));
    planner.remove(7);
    QCOMPARE(planner.nextDue, qint64(0));

    // The worker queues network folders only.
    QTemporaryDir dir;
    MountpointWorker worker;
    worker.setTickInterval(10);
    const Mountpoint local = folder(1, dir.path());
    const Mountpoint remote = folder(2, dir.path(), 3);
    worker.requestStart(&local);
    worker.requestStart(&remote);
    worker.start();
    QTest::qWait(100);
    worker.stop(true);
    QVERIFY(!worker.planner().contains(1));
    QVERIFY(worker.planner().contains(2));
}

QTEST_GUILESS_MAIN(TestMountpointWorker)
#include "tst_mountpointworker.moc"
