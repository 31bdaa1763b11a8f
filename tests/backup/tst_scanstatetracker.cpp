#include "scanstatetracker.h"

#include "capturedlog.h"

#include <QtTest>

namespace {
constexpr int Removed = ScanStateTracker::RemovedAction;
constexpr int Persisted = ScanStateTracker::PersistedAction;
} // namespace

// Folder ids of the fixture: root 1 (parent -1) > a 2 > b 3; root > c 4.
class TestScanStateTracker : public QObject
{
    Q_OBJECT

private:
    static void tree(ScanStateTracker &t)
    {
        QVERIFY(t.registerFolder(1, -1));
        QVERIFY(t.registerFolder(2, 1));
        QVERIFY(t.registerFolder(3, 2));
        QVERIFY(t.registerFolder(4, 1));
    }

private slots:
    void registerAndAddRefuseRepeats()
    {
        ScanStateTracker t;
        QVERIFY(t.registerFolder(2, 1));
        QVERIFY(!t.registerFolder(2, 5));
        QVERIFY(t.fileAdded(10, 2));
        QVERIFY(!t.fileAdded(10, 2));
        QVERIFY(t.isFileActive(10));
        QVERIFY(t.isFolderActive(2));
        QVERIFY(t.isFolderActive(1));
        QVERIFY(!t.folderAdded(99)); // unknown folder
    }

    void deferredFileDeleteIsReadyAtCompletion()
    {
        ScanStateTracker t;
        tree(t);
        CapturedLog log;
        QVERIFY(!t.queueFileAction(10, Removed));
        QVERIFY(log.contains(QStringLiteral("File is not active 10")));

        QVERIFY(t.fileAdded(10, 3));
        QVERIFY(t.queueFileAction(10, Removed));
        QVERIFY(!t.hasReadyFileActions());
        QVERIFY(t.fileActionDone(10));
        QVERIFY(t.hasReadyFileActions());
        QCOMPARE(t.takeReadyFileActions(), (QHash<int, int>{{10, Removed}}));
        QVERIFY(!t.hasReadyFileActions());
        QVERIFY(!t.fileActionDone(10));
    }

    // Quiet travels upwards: a folder is ready only when its files and its
    // active subfolders are all done.
    void persistedBecomesReadyWhenWholeFolderIsQuiet()
    {
        ScanStateTracker t;
        tree(t);
        QVERIFY(t.fileAdded(10, 2));
        QVERIFY(t.fileAdded(20, 3));
        QVERIFY(t.fileAdded(30, 4));

        QVERIFY(t.fileActionDone(10)); // 2 still has active 3
        QVERIFY(!t.hasReadyFolderActions());
        QVERIFY(t.isFolderActive(2));

        QVERIFY(t.fileActionDone(20));
        QCOMPARE(t.takeReadyFolderActions(), (QHash<int, int>{{3, Persisted}, {2, Persisted}}));
        QVERIFY(t.isFolderActive(1)); // 4 is still busy

        QVERIFY(t.fileActionDone(30));
        // The pseudo folder above the root is handed out too; the scanner skips it.
        QCOMPARE(t.takeReadyFolderActions(), (QHash<int, int>{{4, Persisted}, {1, Persisted}, {-1, Persisted}}));
        QVERIFY(!t.isFolderActive(1));
        QCOMPARE(t.dump(), QStringLiteral("all is quiet"));
    }

    void deferredFolderDeleteWaitsForItsOwnDelete()
    {
        ScanStateTracker t;
        tree(t);
        CapturedLog log;
        QVERIFY(!t.queueFolderAction(3, Removed));
        QVERIFY(log.contains(QStringLiteral("3 has no queue to add action to")));

        QVERIFY(t.folderAdded(3)); // server delete of 3 in flight
        QVERIFY(t.isFolderActive(2));
        QVERIFY(t.queueFolderAction(2, Removed)); // a delete of 2 found meanwhile
        QVERIFY(!t.folderCleared(4));
        QVERIFY(log.contains(QStringLiteral("Folder was not active 4")));

        QVERIFY(t.folderCleared(3));
        const QHash<int, int> ready = t.takeReadyFolderActions();
        QCOMPARE(ready.value(2), Removed);
        QVERIFY(!t.isFolderActive(2));
        QVERIFY(!t.isFolderActive(1));
    }

    void dump()
    {
        ScanStateTracker t;
        QCOMPARE(t.dump(), QStringLiteral("all is quiet"));
        QVERIFY(t.registerFolder(5, -1));
        QVERIFY(t.fileAdded(7, 5));
        QCOMPARE(t.dump(), QStringLiteral("state\nActive >> children\n  5 >>  7\n\nActive >> folders\n-1 >>  5\n"));
        QVERIFY(t.registerFolder(6, 5));
        QVERIFY(t.folderAdded(6));
        QVERIFY(t.dump().endsWith(QStringLiteral("\nActive >> folder(alone)\n6, ")));
    }

    // Unloading the last folder forgets every folder, the active ones too;
    // a completion that comes late still drains the per-file tables.
    void resetForgetsFoldersAndKeepsFiles()
    {
        ScanStateTracker t;
        tree(t);
        QVERIFY(t.fileAdded(10, 3));
        QVERIFY(t.queueFileAction(10, Removed));
        QVERIFY(t.folderAdded(4));

        t.reset();
        QVERIFY(!t.isFolderActive(3));
        QVERIFY(!t.isFolderActive(1));
        QVERIFY(!t.isFolderActive(4));
        QCOMPARE(t.dump(), QStringLiteral("all is quiet"));
        QVERIFY(t.isFileActive(10));

        QVERIFY(!t.fileActionDone(10));
        QVERIFY(!t.isFileActive(10));
        QCOMPARE(t.takeReadyFileActions(), (QHash<int, int>{{10, Removed}}));
        QVERIFY(!t.hasReadyFolderActions());

        // The folders can be loaded again from scratch.
        QVERIFY(t.registerFolder(3, 2));
        QVERIFY(t.fileAdded(11, 3));
        QVERIFY(t.fileActionDone(11));
        QCOMPARE(t.takeReadyFolderActions().value(3), Persisted);
    }
};

QTEST_GUILESS_MAIN(TestScanStateTracker)
#include "tst_scanstatetracker.moc"
