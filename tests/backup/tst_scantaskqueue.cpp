// The scanner's task queue: duplicates, coalesced mount point scans, the
// order of picks with the fifth-pick turn of mount point scans, and tasks
// whose path went away.

#include "scanmanagerworker.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using Task = ScanManagerWorker::ScanTask;

namespace {

// "m:1:a" mount point scan of mount point 1 at <root>/a; "f:" folder scan;
// "o:" other task (an unload); "u:" urgent watch task. A trailing "!" marks
// a path that does not exist.
Task *makeTask(const QString &root, const QString &entry)
{
    // value() yields an empty string for a part that is not there, so "m:1:" is mount point 1 with
    // an empty relative path.
    const QStringList parts = entry.split(QLatin1Char(':'));
    auto *t = new Task;
    const QString kind = parts.value(0);
    t->mountpointId = parts.value(1).toInt();
    QString rel = parts.value(2);
    const bool missing = rel.endsWith(QLatin1Char('!'));
    // The mark is cut off before the path is built: "m:1:x!" becomes <root>/x-missing, and mkpath
    // is skipped for it.
    if (missing)
        rel.chop(1);
    // An empty relative path gives the root without a trailing slash, so "m:1:a" lies below "m:1:"
    // by plain prefix. describe() also counts on this form.
    t->path = rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
    if (missing)
        t->path += QStringLiteral("-missing");
    else
        QDir().mkpath(t->path);
    if (kind == QLatin1String("m")) {
        t->type = ScanManagerWorker::ScanMountpoint;
        t->scanType = Scan::MountpointScan;
    } else if (kind == QLatin1String("f")) {
        t->type = ScanManagerWorker::ScanFolder;
        t->scanType = Scan::FolderScan;
    } else if (kind == QLatin1String("o")) {
        // scanType stays as the constructor left it, here and for the watch task, because neither
        // is a scan.
        t->type = ScanManagerWorker::UnloadMountpoint;
    } else {
        // Any kind other than m, f and o ends up here, so a mistyped letter in a row turns into an
        // urgent task.
        t->type = ScanManagerWorker::WatchMountpoint;
        t->urgent = true;
    }
    return t;
}

// Turns a task back into the notation of makeTask(), so that the rows can be compared as text. A
// path that was marked with "!" comes back as its real name, such as "o:1:z-missing".
QString describe(const QString &root, const Task *t)
{
    // urgent is asked before the type, since it decides the order of picks whatever the type is.
    QString kind = t->urgent ? "u" : t->type == ScanManagerWorker::ScanMountpoint ? "m"
                                 : t->type == ScanManagerWorker::ScanFolder        ? "f"
                                                                                   : "o";
    // The extra 1 skips the slash. For the root itself the position lies past the end and mid()
    // returns an empty string, which gives "m:1:" again.
    QString rel = t->path.mid(root.size() + 1);
    return QStringLiteral("%1:%2:%3").arg(kind).arg(t->mountpointId).arg(rel);
}

} // namespace

// Each test fills a queue of its own with tasks from makeTask(). The queue owns a task from
// append() until take() hands it out; from then on the test has to delete it.
class TestScanTaskQueue : public QObject
{
    Q_OBJECT

private slots:
    void picks_data();
    void picks();
    void fifthPickAcrossTakes();
    void newTasksAfterATakeAreSortedAgain();
    void deletesWhatItHolds();
};

void TestScanTaskQueue::picks_data()
{
    QTest::addColumn<QStringList>("queued");
    QTest::addColumn<int>("counterBefore");
    QTest::addColumn<QStringList>("picked");

    QTest::newRow("urgent before everything, others before folder scans before mount point scans")
        << QStringList{"m:1:", "f:1:a", "o:1:", "u:1:"} << 0 << QStringList{"u:1:", "o:1:", "f:1:a", "m:1:"};
    // Five tasks go in and three come out: the three of f:1:a become one, while f:2:a has the same
    // path but another mount point and stays.
    QTest::newRow("a burst of events in one folder leaves one scan per mount point and path")
        << QStringList{"f:1:a", "f:1:a", "f:1:a", "f:2:a", "f:1:b"} << 0
        << QStringList{"f:1:a", "f:1:b", "f:2:a"};
    QTest::newRow("scans below a pending scan of the mount point are covered by it")
        << QStringList{"m:1:a", "m:1:a/b", "m:1:b"} << 0 << QStringList{"m:1:a", "m:1:b"};
    QTest::newRow("the cover is a plain prefix: ab goes with a")
        << QStringList{"m:1:a", "m:1:ab"} << 0 << QStringList{"m:1:a"};
    QTest::newRow("coalescing stays within one mount point")
        << QStringList{"m:1:a", "m:2:a/b"} << 0 << QStringList{"m:1:a", "m:2:a/b"};
    // Five folder scans raise the counter from 0 to 5, so the sixth pick is m:1: although f:1:6
    // still waits; f:1:6 then comes last.
    QTest::newRow("the sixth pick is the waiting mount point scan")
        << QStringList{"f:1:1", "f:1:2", "f:1:3", "f:1:4", "f:1:5", "f:1:6", "m:1:"} << 0
        << QStringList{"f:1:1", "f:1:2", "f:1:3", "f:1:4", "f:1:5", "m:1:", "f:1:6"};
    QTest::newRow("with no folder scan waiting the mount point scan runs at once")
        << QStringList{"m:1:"} << 0 << QStringList{"m:1:"};
    // The counter starts at 5, as if five tasks had been taken since the last mount point scan.
    QTest::newRow("after five picks the mount point scan even goes before other tasks")
        << QStringList{"o:1:", "m:1:"} << 5 << QStringList{"m:1:", "o:1:"};
    QTest::newRow("urgent tasks still go first after five picks")
        << QStringList{"u:1:", "m:1:"} << 5 << QStringList{"u:1:", "m:1:"};
    QTest::newRow("scans of paths that do not exist are dropped, other tasks are not")
        << QStringList{"m:1:x!", "f:1:y!", "o:1:z!", "f:1:a"} << 0 << QStringList{"o:1:z-missing", "f:1:a"};
    QTest::newRow("urgent tasks are never merged")
        << QStringList{"u:1:", "u:1:"} << 0 << QStringList{"u:1:", "u:1:"};
}

void TestScanTaskQueue::picks()
{
    QFETCH(QStringList, queued);
    QFETCH(int, counterBefore);
    QFETCH(QStringList, picked);
    QTemporaryDir dir;
    const QString root = dir.path();
    ScanManagerWorker::TaskQueue queue;
    // Set before the first take(), so a row can begin in the middle of a turn without queuing five
    // tasks first.
    queue.picksSinceMountpointScan = counterBefore;
    for (const QString &entry : queued)
        queue.append(makeTask(root, entry));
    QStringList got;
    while (Task *t = queue.take()) {
        got << describe(root, t);
        delete t;
        // Ends the test if more tasks come out than went in, where the loop might otherwise not
        // end.
        QVERIFY(got.size() <= queued.size());
    }
    // Within one mount point the order of kept tasks is not fixed; between
    // kinds it is.
    QCOMPARE(got.size(), picked.size());
    // The first letter is the kind, and it must match at each position. The sizes are equal here,
    // so picked.at(i) stays in range.
    for (int i = 0; i < got.size(); ++i) {
        const QString want = picked.at(i);
        QVERIFY2(got.at(i).left(1) == want.left(1), qPrintable(got.join(' ')));
    }
    // Sorting both lists removes the order inside a kind, which is left open, and still finds a
    // lost, doubled or wrong task.
    got.sort();
    picked.sort();
    QCOMPARE(got, picked);
}

void TestScanTaskQueue::fifthPickAcrossTakes()
{
    // The counter carries over between takes: folder scans that trickle in
    // one at a time still let a waiting mount point scan through.
    QTemporaryDir dir;
    ScanManagerWorker::TaskQueue queue;
    queue.append(makeTask(dir.path(), "m:1:"));
    queue.append(makeTask(dir.path(), "f:1:a"));
    QStringList got;
    // Rounds 0 to 4 take folder scans and round 5 takes the mount point scan. The seventh round
    // leaves room for a late pick to show up in the size check.
    for (int i = 0; i < 7; ++i) {
        Task *t = queue.take();
        QVERIFY(t);
        got << describe(dir.path(), t);
        if (t->type == ScanManagerWorker::ScanMountpoint) {
            delete t;
            break;
        }
        delete t;
        // Puts one new folder scan in for the one just taken, so the mount point scan is picked
        // because of the counter and not because nothing else waits.
        queue.append(makeTask(dir.path(), QStringLiteral("f:1:n%1").arg(i)));
    }
    QCOMPARE(got.size(), 6);
    QCOMPARE(got.last(), QStringLiteral("m:1:"));
    // Taking the mount point scan starts the count again from 0.
    QCOMPARE(queue.picksSinceMountpointScan, 0);
}

void TestScanTaskQueue::newTasksAfterATakeAreSortedAgain()
{
    QTemporaryDir dir;
    ScanManagerWorker::TaskQueue queue;
    queue.append(makeTask(dir.path(), "f:1:a"));
    queue.append(makeTask(dir.path(), "f:1:b"));
    // The first take() sorts both folder scans. The urgent task is appended after that and must
    // still overtake the one that is left.
    delete queue.take();
    queue.append(makeTask(dir.path(), "u:1:"));
    Task *t = queue.take();
    QVERIFY(t && t->urgent);
    delete t;
    t = queue.take();
    QVERIFY(t && t->type == ScanManagerWorker::ScanFolder);
    delete t;
    QVERIFY(!queue.take());
}

void TestScanTaskQueue::deletesWhatItHolds()
{
    QTemporaryDir dir;
    // Made with new so that the destructor runs inside the test, at a point where the queue still
    // holds tasks.
    auto *queue = new ScanManagerWorker::TaskQueue;
    for (const char *s : {"m:1:", "f:1:a", "o:1:", "u:1:"})
        queue->append(makeTask(dir.path(), s));
    delete queue->take(); // sorted into the lists
    queue->append(makeTask(dir.path(), "f:1:b"));
    // Four went in, one was taken and one came later. The last one was appended after the sorting,
    // so the destructor meets sorted and unsorted tasks together.
    QCOMPARE(queue->size(), 4);
    delete queue; // checked by the sanitizer builds and valgrind
}

QTEST_GUILESS_MAIN(TestScanTaskQueue)
#include "tst_scantaskqueue.moc"
