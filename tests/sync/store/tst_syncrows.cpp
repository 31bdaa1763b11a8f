/*
 * Checks the values that stand for synced files, folders and shares: how they are read from
 * database records, disk and bytes, how moves and renames change them, and how paths are cut and
 * rebased. record() builds database rows in memory, so no database is opened, and be32() and
 * streamed() spell out the expected bytes without the code under test. Paths such as /l/a need not
 * exist, because those rows take only the text; tests that depend on the disk make their own
 * temporary directory. No state is shared between tests.
 */
#include "block.h"
#include "folderentry.h"
#include "sharedfolder.h"
#include "syncdata.h"
#include "syncfile.h"
#include "ysyncfile.h"

#include <QDateTime>
#include <QFile>
#include <QSqlField>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

class TestSyncRows : public QObject
{
    Q_OBJECT

private slots:
    void stateNames();
    void revisionStates();
    void fileRowFromRecord();
    void fileRowFromSyncFile();
    void fileMoves();
    void modifiedOnDisk();
    void folderRowFromRecord_data();
    void folderRowFromRecord();
    void folderRename();
    void folderEmptyOnDisk();
    void shareBytes();
    void shareBytesDamaged();
    void shareMembersAndEquality();
    void filesAndFoldersByPath();
    void nearestExistingParent();
    void rebasePath_data();
    void rebasePath();
};

namespace {

// Each field takes its type from the variant, so QVariant(QVariant::LongLong) becomes a NULL of
// that type, like an empty column in a query's result.
QSqlRecord record(const QList<QPair<QString, QVariant>> &columns)
{
    QSqlRecord r;
    for (const auto &c : columns) {
        QSqlField f(c.first, c.second.type());
        f.setValue(c.second);
        r.append(f);
    }
    return r;
}

QByteArray be32(quint32 n)
{
    QByteArray b(4, 0);
    qToBigEndian(n, b.data());
    return b;
}

// Qt's data-stream form of a string, written out by hand.
QByteArray streamed(const QString &s)
{
    // A null string is the length 0xFFFFFFFF with no data, which keeps it apart from an empty one,
    // whose length is 0.
    if (s.isNull())
        return be32(0xFFFFFFFF);
    // The length counts bytes, not characters: "S1" gives 00 00 00 04 00 53 00 31.
    QByteArray b = be32(quint32(s.size() * 2));
    for (const QChar c : s) {
        b.append(char(c.unicode() >> 8));
        b.append(char(c.unicode() & 0xFF));
    }
    return b;
}

} // namespace

void TestSyncRows::stateNames()
{
    QCOMPARE(YSync::fileStateToString(1), QString("UpdatedFileState"));
    QCOMPARE(YSync::fileStateToString(7), QString("MovingFileState"));
    QCOMPARE(YSync::fileStateToString(9), QString("InvalidFileState"));
    QCOMPARE(YSync::fileStateToString(-1), QString("InvalidFileState"));
    for (int s = 0; s <= 7; ++s)
        QCOMPARE(YSync::fileStateFromString(YSync::fileStateToString(s)), s);
    // File state names are matched by exact case; a miss gives 0, where UpdatedFileState would
    // give 1.
    QCOMPARE(YSync::fileStateFromString("updatedfilestate"), 0);
    // Folder states are numbered apart from file states: Updated is 0 here and 1 there. A number
    // such as 5 falls back to NotUpdated, not to an invalid state.
    QCOMPARE(YSync::folderStateName(0), QString("Updated"));
    QCOMPARE(YSync::folderStateName(5), QString("NotUpdated"));
    for (int t = 0; t <= 10; ++t)
        QCOMPARE(YSync::blockTypeFromString(YSync::blockTypeToString(t)), t);
    QCOMPARE(YSync::blockTypeToString(11), QString("InvalidBat"));
    QCOMPARE(YSync::blockTypeFromString("blockeddownload"), 0);
}

void TestSyncRows::revisionStates()
{
    using SyncManagerMessage::SyncFile;
    QCOMPARE(SyncFile::parseState("completed"), 3);
    QCOMPARE(SyncFile::parseState("CORRUPT"), 4);
    QCOMPARE(SyncFile::parseState("Added"), 1);
    QCOMPARE(SyncFile::parseState("incomplete"), 2);
    QCOMPARE(SyncFile::parseState(""), 0);
    // Case is ignored here, but the whole word has to match: COMPLETE is not a short form of
    // completed.
    QCOMPARE(SyncFile::parseState("COMPLETE"), 0);
    QCOMPARE(SyncFile::stateName(2), QString("SyncFile::Incomplete"));
    QCOMPARE(SyncFile::stateName(0), QString("SyncFile::Invalid"));
    const SyncFile fresh;
    QCOMPARE(fresh.size, qint64(-1));
    QCOMPARE(fresh.id, qint64(-1));
}

void TestSyncRows::fileRowFromRecord()
{
    const QUuid uuid = QUuid::createUuid();
    const YSyncFile row(record({{"ywc_id", qint64(5000000001)},
                                {"ywc_remotepath", "/r/a"},
                                {"ywc_remotesize", qint64(1) << 40},
                                {"ywc_localpath", "/l/a"},
                                {"ywc_localsize", QVariant(QVariant::LongLong)},
                                {"ywc_state", "MovingFileState"},
                                {"ywc_uuid", uuid.toString()},
                                {"ywc_folderid", qint64(7)},
                                {"ywc_newpath", "/l/b"}}));
    QVERIFY(row.isValid());
    QCOMPARE(row.id(), qint64(5000000001));
    QCOMPARE(row.remoteSize(), qint64(1) << 40);
    QCOMPARE(row.localSize(), qint64(0)); // NULL
    QCOMPARE(row.state(), int(YSyncFile::MovingFileState));
    QCOMPARE(row.uuid(), uuid);
    QCOMPARE(row.newPath(), QString("/l/b"));
    QCOMPARE(row.parentPath(), QString("/l"));
    QCOMPARE(row.fileName(), QString("a"));

    // A text that is no state or no UUID reads as invalid and null.
    const YSyncFile odd(record({{"ywc_state", "Updated"}, {"ywc_uuid", "not a uuid"}}));
    // "Updated" is a folder's state name; a file's is UpdatedFileState, so this reads as 0. The
    // other columns are absent altogether, and the row is still built.
    QCOMPARE(odd.state(), 0);
    QVERIFY(odd.uuid().isNull());
    QVERIFY(!YSyncFile().isValid());
}

void TestSyncRows::fileRowFromSyncFile()
{
    SyncManagerMessage::SyncFile f;
    f.size = 42;
    f.checksum = "0123456789abcdef0123456789abcdef";
    f.modified = 1700000000;
    f.created = 1600000000;
    f.id = 9;
    f.revision = 3;
    f.localPath = "/l/x";
    f.remotePath = "/r/x";
    f.changeId = QUuid::createUuid().toString();
    const YSyncFile row(f);
    QVERIFY(row.isValid());
    QCOMPARE(row.remoteSize(), qint64(42));
    QCOMPARE(row.localSize(), qint64(42));
    QCOMPARE(row.state(), int(YSyncFile::DiscoveredFileState));
    QCOMPARE(row.uuid(), QUuid(f.changeId));
    QCOMPARE(row.id(), qint64(9));
    QCOMPARE(row.revision(), 3);
    QVERIFY(row.newPath().isNull());
}

void TestSyncRows::fileMoves()
{
    YSyncFile row = YSyncFile::fromFileInfo(QFileInfo("/l/a/x.txt"));
    row.setRemotePath("/r/a/x.txt");
    // Despite its name the call takes the destination: the argument becomes newPath, and
    // completeMove() later turns it into the local path.
    row.setMovingFrom(QFileInfo("/l/b/y.txt"));
    QCOMPARE(row.state(), int(YSyncFile::MovingFileState));
    QCOMPARE(row.newPath(), QString("/l/b/y.txt"));
    // The empty QFileInfo names no target, so the local path comes from the stored newPath. The
    // remote path is taken from the argument.
    QVERIFY(row.completeMove(QFileInfo(), "/r/b/y.txt"));
    QCOMPARE(row.localPath(), QString("/l/b/y.txt"));
    QCOMPARE(row.remotePath(), QString("/r/b/y.txt"));
    QVERIFY(row.newPath().isNull());
    QCOMPARE(row.state(), int(YSyncFile::UpdatedFileState));
    row.moveIntoFolder("/l/c", "/r/c");
    QCOMPARE(row.localPath(), QString("/l/c/y.txt"));
    QCOMPARE(row.remotePath(), QString("/r/c/y.txt"));
}

void TestSyncRows::modifiedOnDisk()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/f";
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("12345");
    f.close();
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1700000000789);
    // The time is set in a second opening, after close() has written the data out; a later write
    // would replace it with the current time.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    f.close();

    YSyncFile row = YSyncFile::fromFileInfo(QFileInfo(path));
    // The row counts whole seconds and the file has 1700000000.789, so the two agree only if the
    // fraction is dropped; rounding would give 1700000001.
    row.setModified(1700000000);
    row.setLocalSize(5);
    // A fraction of a second is no change.
    QVERIFY(!row.isModifiedOnDisk(QFileInfo(path)));
    row.setModified(1700000001);
    QVERIFY(row.isModifiedOnDisk(QFileInfo(path)));
    row.setModified(1700000000);
    // The time agrees again, so the size alone (6 against the 5 bytes written) has to reveal the
    // change.
    row.setLocalSize(6);
    QVERIFY(row.isModifiedOnDisk(QFileInfo(path)));
}

void TestSyncRows::folderRowFromRecord_data()
{
    QTest::addColumn<QVariant>("state");
    QTest::addColumn<int>("expected");
    // A folder without a stored state reads as NotUpdated. Unlike file states, folder state names
    // match in either case.
    QTest::newRow("NULL") << QVariant(QVariant::String) << 1;
    QTest::newRow("Updated") << QVariant("Updated") << 0;
    QTest::newRow("capitals") << QVariant("UPDATED") << 0;
    QTest::newRow("NotUpdated") << QVariant("NotUpdated") << 1;
}

void TestSyncRows::folderRowFromRecord()
{
    QFETCH(QVariant, state);
    QFETCH(int, expected);
    const YSync::FolderEntry row(record({{"ywc_id", qint64(3)},
                                         {"ywc_localpath", "/l/a"},
                                         {"ywc_parent", QVariant(QVariant::LongLong)},
                                         {"ywc_state", state}}));
    QCOMPARE(row.state(), expected);
    QCOMPARE(row.parentId(), qint64(0));
    QVERIFY(row.isValid());
    QVERIFY(!YSync::FolderEntry().isValid());
    QCOMPARE(YSync::FolderEntry().id(), qint64(-1));
}

void TestSyncRows::folderRename()
{
    auto data = std::make_shared<YSync::syncdata>("/r", "/l", "u", "", "");
    YSync::FolderEntry row(QFileInfo("/l/a/"), data, "/r/a");
    QCOMPARE(row.localPath(), QString("/l/a"));
    QCOMPARE(row.basePath(), QString("/l"));
    QVERIFY(row.hasBasePath("/L"));
    QCOMPARE(row.state(), 1);
    row.setNewPath(QFileInfo("/l/b/c"));
    // The rename completes only for the path announced by setNewPath(); another one is refused and
    // leaves the local path as it was.
    QVERIFY(!row.completeRename(QFileInfo("/l/x"), data));
    QCOMPARE(row.localPath(), QString("/l/a"));
    // The comparison ignores case, but the announced spelling wins. The remote path follows from
    // the two roots: /l/b/c under /l becomes /r/b/c under /r.
    QVERIFY(row.completeRename(QFileInfo("/l/B/C"), data));
    QCOMPARE(row.localPath(), QString("/l/b/c"));
    QCOMPARE(row.remotePath(), QString("/r/b/c"));
    QVERIFY(row.newPath().isNull());
}

void TestSyncRows::folderEmptyOnDisk()
{
    QTemporaryDir dir;
    const YSync::FolderEntry row(QFileInfo(dir.path()), QString("/"), QString("/r"));
    QVERIFY(row.isEmptyOnDisk());
    QVERIFY(QFile::link("/nonexistent", dir.path() + "/link"));
    QVERIFY(row.isEmptyOnDisk());
    QFile hidden(dir.path() + "/.hidden");
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    QVERIFY(!row.isEmptyOnDisk());
}

void TestSyncRows::shareBytes()
{
    const YSync::SharedFolder share("S1", "/l/Team", "/r/Team", QString(), {"m1", "m2"});
    // The fields are written as id, remote, local, owner, though the constructor takes the local
    // path before the remote one. The members follow their count.
    const QByteArray expected = streamed("S1") + streamed("/r/Team") + streamed("/l/Team") + be32(0xFFFFFFFF)
                                + be32(2) + streamed("m1") + streamed("m2");
    QCOMPARE(share.toBytes(), expected);
    // The owner starts at 8 + 18 + 18 = 44: each string costs four bytes of length plus two for
    // each character.
    const int owner = streamed("S1").size() + streamed("/r/Team").size() + streamed("/l/Team").size();
    QCOMPARE(share.toBytes().mid(owner, 4), QByteArray("\xff\xff\xff\xff", 4)); // the null owner

    const YSync::SharedFolder read = YSync::SharedFolder::fromBytes(expected);
    QVERIFY(read.isValid());
    QCOMPARE(read.shareId(), QString("S1"));
    QCOMPARE(read.remotePath(), QString("/r/Team"));
    QCOMPARE(read.localPath(), QString("/l/Team"));
    QVERIFY(read.owner().isEmpty());
    QCOMPARE(read.members(), QStringList({"m1", "m2"}));

    // isValid() holds even when there was nothing to read, so it does not tell whether the bytes
    // were complete.
    const YSync::SharedFolder empty = YSync::SharedFolder::fromBytes(QByteArray());
    QVERIFY(empty.isValid());
    QVERIFY(empty.shareId().isEmpty() && empty.localPath().isEmpty() && empty.members().isEmpty());
}

void TestSyncRows::shareBytesDamaged()
{
    const QByteArray whole = YSync::SharedFolder("S1", "/l/T", "/r/T", "o", {"m1", "m2"}).toBytes();
    // Cut anywhere: whatever the bytes reach is read, the rest stays empty.
    for (int n = 0; n < whole.size(); ++n) {
        const YSync::SharedFolder part = YSync::SharedFolder::fromBytes(whole.left(n));
        QVERIFY(part.isValid());
        QVERIFY(part.members().size() <= 2);
        // The id takes 8 bytes (4 of length, 4 for two characters), so a cut at 8 or later must
        // deliver it whole.
        if (n >= 8)
            QCOMPARE(part.shareId(), QString("S1"));
    }
    // A member count far beyond the data, and a string length far beyond it.
    const QByteArray header = streamed("S1") + streamed("/r/T") + streamed("/l/T") + streamed("o");
    QElapsedTimer timer;
    timer.start();
    // The count promises over four billion members and the data holds one, so reading has to end
    // with the bytes and not with the count.
    const YSync::SharedFolder huge = YSync::SharedFolder::fromBytes(header + be32(0xFFFFFFFF) + streamed("m1"));
    QCOMPARE(huge.members(), QStringList({"m1"}));
    // One member with a claimed length of about 2 GB and two bytes behind it: the member is
    // dropped, and the owner read before it stays.
    const YSync::SharedFolder longName = YSync::SharedFolder::fromBytes(header + be32(1) + be32(0x7FFFFFFE) + "ab");
    QVERIFY(longName.members().isEmpty());
    QCOMPARE(longName.owner(), QString("o"));
    QVERIFY(timer.elapsed() < 60000);
}

void TestSyncRows::shareMembersAndEquality()
{
    YSync::SharedFolder share("S1", "/l/T", "/r/T", "alice", {"m1", "m2"});
    QCOMPARE(share.membersText(), QString(";m1;m2"));
    QCOMPARE(share.toString(), QString("/l/T - /r/T - alice - ;m1;m2 - S1"));
    QVERIFY(share.addMember("M1"));
    QVERIFY(!share.addMember("m1"));
    share = YSync::SharedFolder("S1", "/l/T", "/r/T", "alice", {"m1", "m2", "m1"});
    QVERIFY(share.removeMember("m1"));
    QCOMPARE(share.members(), QStringList({"m2"}));
    QVERIFY(!share.removeMember("m1"));
    QVERIFY(share.isOwner("alice"));
    QVERIFY(!share.isOwner("Alice"));
    QCOMPARE(share.name(), QString("T"));

    // One element per local and remote path; != sees the share id, not the owner.
    const YSync::SharedFolder a("S1", "/l/T", "/r/T", "alice", {"m"});
    const YSync::SharedFolder b("S2", "/l/T", "/r/T", "bob", {"m"});
    const YSync::SharedFolder c("S1", "/l/T", "/r/T", "carol", {"m"});
    // == and != are not opposites: a and b have the same paths and different ids, so both hold.
    // Code must not replace one with the negation of the other.
    QVERIFY(a == b);
    QVERIFY(a != b);
    QVERIFY(!(a != c));
    const SharedFolderSet set{a, b, YSync::SharedFolder("S3", "/l/U", "/r/T", "", {})};
    // a and b fall together because the set goes by the paths; the third has another local path
    // and stays.
    QCOMPARE(set.size(), 2);

    YSync::SharedFolder kept("S0", "/l/x", "/r/x", "owner", {});
    kept.updateFrom(b);
    QCOMPARE(kept.owner(), QString("owner"));
    QCOMPARE(kept.shareId(), QString("S2"));
}

void TestSyncRows::filesAndFoldersByPath()
{
    QCOMPARE(YSync::filesByPath("/s/a/b/c", "/s"), QSet<QString>({"/s/a/b/c", "/s/a/b", "/s/a"}));
    QVERIFY(YSync::filesByPath("/s", "/s").isEmpty());
    QVERIFY(YSync::filesByPath("x", "/s/long/root").isEmpty());
    QCOMPARE(YSync::filesByPath("abc", "a"), QSet<QString>({"abc"})); // no separator: no endless walk
    // Only the topmost entries are kept: /s/a/b falls under /s/a, and /s/c/d/e under /s/c/d.
    QCOMPARE(YSync::foldersByPath({"/s/a/b", "/s/a", "/s/c/d", "/s/c/d/e", "/s/f"}, "/s"),
             QSet<QString>({"/s/a", "/s/c/d", "/s/f"}));
}

void TestSyncRows::nearestExistingParent()
{
    QTemporaryDir dir;
    // What comes back is the first missing step below an existing folder, not that folder: for
    // a/b/c with nothing there it is a.
    QCOMPARE(YSync::nearestExistingParent(dir.path() + "/a"), dir.path() + "/a");
    QCOMPARE(YSync::nearestExistingParent(dir.path() + "/a/b/c"), dir.path() + "/a");
    QCOMPARE(YSync::nearestExistingParent("/nonexistent-yelvo-top/b"), QString("/nonexistent-yelvo-top"));
    QVERIFY(YSync::nearestExistingParent("no-separator").isNull());
}

void TestSyncRows::rebasePath_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "/a" << "/b" << "/a/x" << "/b/x";
    QTest::newRow("to ends in a separator") << "/a" << "/b/" << "/a/x/y" << "/b/x/y";
    // The root leaves no remainder, yet the separator is still added, so the result is /b/ and not
    // /b.
    QTest::newRow("the root itself") << "/a" << "/b" << "/a" << "/b/";
}

void TestSyncRows::rebasePath()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(YSync::rebasePath(from, to, path), expected);
}

QTEST_GUILESS_MAIN(TestSyncRows)
#include "tst_syncrows.moc"
