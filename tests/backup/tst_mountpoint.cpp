/*
 * Checks the folder record on its own, without a store or a manager: its status values and their
 * names, its change callback, its debug text, its counters and the lookup from a file path to the
 * folder that owns it. Functions ending in _data fill a table, and Qt Test then runs the function
 * of the same name once per row, where QFETCH reads the columns.
 */
#include "mountpoint.h"

#include <QtTest>

class TestMountpoint : public QObject
{
    Q_OBJECT

private slots:
    void statusTexts();
    void statusFromNameIsStrict_data();
    void statusFromNameIsStrict();
    void observerStaysWithItsOwner();
    void debugText();
    void countTable();
    void idForPath_data();
    void idForPath();
};

void TestMountpoint::statusTexts()
{
    QCOMPARE(Mountpoint::statusName(Mountpoint::InvalidStatus), QString("InvalidStatus"));
    QCOMPARE(Mountpoint::statusName(Mountpoint::ScheduleRunning), QString("ScheduleRunning"));
    // Numbers outside the enum give "Invalid", which differs from "InvalidStatus", the name of a
    // real value.
    QCOMPARE(Mountpoint::statusName(20), QString("Invalid"));
    QCOMPARE(Mountpoint::statusName(-1), QString("Invalid"));
}

void TestMountpoint::statusFromNameIsStrict_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");
    QTest::newRow("Added") << "Added" << int(Mountpoint::Added);
    QTest::newRow("ExcludedAboveRoot") << "ExcludedAboveRoot" << int(Mountpoint::ExcludedAboveRoot);
    QTest::newRow("ScheduleWaiting") << "ScheduleWaiting" << int(Mountpoint::ScheduleWaiting);
    QTest::newRow("lower case") << "added" << int(Mountpoint::InvalidStatus);
    QTest::newRow("empty") << "" << int(Mountpoint::InvalidStatus);
    // Some statuses have a name but are refused when read: "Paused" comes back as InvalidStatus.
    QTest::newRow("Paused is never read back") << "Paused" << int(Mountpoint::InvalidStatus);
    QTest::newRow("Stopping") << "Stopping" << int(Mountpoint::InvalidStatus);
    QTest::newRow("DeletingRemotely") << "DeletingRemotely" << int(Mountpoint::InvalidStatus);
    QTest::newRow("InvalidStatus") << "InvalidStatus" << int(Mountpoint::InvalidStatus);
}

void TestMountpoint::statusFromNameIsStrict()
{
    QFETCH(QString, text);
    QFETCH(int, status);
    QCOMPARE(int(Mountpoint::statusFromName(text)), status);
}

void TestMountpoint::observerStaysWithItsOwner()
{
    QList<QList<int>> calls;
    Mountpoint m("Photos", "/nowhere/Photos", Mountpoint::BackupFolder);
    m.id = 4;
    QCOMPARE(m.status, Mountpoint::Added);
    QVERIFY(m.noSchedule);
    QVERIFY(!m.exists);
    // The callback holds calls by reference, so the list is declared before m and outlives it.
    m.statusObserver = [&](int id, Mountpoint::StatusName o, Mountpoint::StatusName n) {
        calls.append({id, int(o), int(n)});
    };
    m.setStatus(Mountpoint::Ready);
    m.setStatus(Mountpoint::Ready);
    // Setting the same status again still notifies: the second call reports Ready to Ready.
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(1), (QList<int>{4, int(Mountpoint::Ready), int(Mountpoint::Ready)}));

    // Copy construction and assignment take over data such as path and id but not the observer, so
    // status changes on a copy leave the count at 2.
    Mountpoint copy = m;
    copy.setStatus(Mountpoint::Scanning);
    Mountpoint assigned;
    assigned = m;
    assigned.setStatus(Mountpoint::Uploading);
    QCOMPARE(calls.size(), 2);
    QCOMPARE(copy.path, m.path);
    QCOMPARE(copy.id, 4);
}

void TestMountpoint::debugText()
{
    Mountpoint invalid;
    invalid.name = "named";
    QCOMPARE(invalid.toString(), QString("Invalid mountpoint"));
    Mountpoint m("Docs", "/home/u/Docs", Mountpoint::BackupFolder);
    m.id = 7;
    QCOMPARE(m.toString(), QString("7 - Docs - /home/u/Docs - 'Added'"));
    QCOMPARE(m.locationName(), QString("Local"));
}

void TestMountpoint::countTable()
{
    Mountpoint m;
    // Uploads are pending while total and done differ: 0 against 0 is no, 3 against 0 is yes, 3
    // against 3 is no.
    QVERIFY(!m.hasPendingUploads());
    m.setCount(Mountpoint::UploadTotalCount, Count(3, 300));
    QVERIFY(m.hasPendingUploads());
    m.setCount(Mountpoint::UploadDoneCount, Count(3, 300));
    QVERIFY(!m.hasPendingUploads());
    // The result tells whether a count changed: 0 to 2 does, 2 to 2 does not, 2 to 0 does.
    QVERIFY(m.mergeUploadErrors({{Mountpoint::UploadErrorCount, Count(2, 0)}}));
    QVERIFY(!m.mergeUploadErrors({{Mountpoint::UploadErrorCount, Count(2, 0)}}));
    QVERIFY(m.mergeUploadErrors({{Mountpoint::UploadErrorCount, Count(0, 0)}}));
}

void TestMountpoint::idForPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("owner");
    // Folders: 1 /data, 2 /data/deep, 3 sync /sync, 4 /sync/photos, 5 "D:/"
    QTest::newRow("root itself") << "/data" << 1;
    QTest::newRow("file below") << "/data/a.txt" << 1;
    // A shared prefix is not enough; the match must end at a path separator.
    QTest::newRow("sibling with the same prefix") << "/data2/file" << -1;
    QTest::newRow("longest backup root wins") << "/data/deep/x" << 2;
    // Folder 4 has the longer root, but the sync folder (type 1) goes before backup roots.
    QTest::newRow("sync folder preferred") << "/sync/photos/a.jpg" << 3;
    QTest::newRow("sync sibling") << "/sync2/a" << -1;
    QTest::newRow("drive root") << "D:/x/y" << 5;
    QTest::newRow("case differs") << "/Data/a" << -1;
    QTest::newRow("outside") << "/elsewhere" << -1;
}

void TestMountpoint::idForPath()
{
    QFETCH(QString, path);
    QFETCH(int, owner);
    QList<Mountpoint> values = {
        Mountpoint("a", "/data", 0), Mountpoint("b", "/data/deep", 0), Mountpoint("Sync", "/sync", 1),
        Mountpoint("c", "/sync/photos", 0), Mountpoint("D", "D:/", 0),
    };
    // The table points into values, so the list must not grow or be reordered while it is in use.
    QHash<int, Mountpoint *> table;
    for (int i = 0; i < values.size(); ++i) {
        values[i].id = i + 1;
        table.insert(i + 1, &values[i]);
    }
    QCOMPARE(Mountpoint::idForPath(table, path), owner);
    QCOMPARE(Mountpoint::idForPath({}, path), -1);
}

QTEST_GUILESS_MAIN(TestMountpoint)
#include "tst_mountpoint.moc"
