/*
 * Runs the platform file functions against the real file system: renames, file times, drive kind
 * and free space, IPv4 lookup and whole-folder moves. Qt Test calls the private slots one after
 * another on a single object, and a slot ending in _data supplies the rows for its namesake. The
 * early slots share one temporary folder and leave their files in it, so names there must not
 * clash, while the folder move tests each make their own. A failed check returns from the slot at
 * once, so any state that outlives a slot has to be put back before the checks.
 */
#include "drives.h"
#include "filetimes.h"
#include "foldermove.h"
#include "hostlookup.h"
#include "renaming.h"

#include "filefixtures.h"

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::writeFile;

class TestPlatformFiles : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so it is shared by the slots and removed with its contents
    // at the end of the run.
    QTemporaryDir tmp;
    QString path(const QString &name) const { return tmp.path() + QLatin1Char('/') + name; }

private slots:
    void renaming()
    {
        QVERIFY(writeFile(path(QStringLiteral("a")), "a"));
        QVERIFY(writeFile(path(QStringLiteral("b")), "b"));
        // The two files differ in content, so the read at the end can tell which one survived.
        QVERIFY(!platform::renameNoReplace(path(QStringLiteral("a")), path(QStringLiteral("b"))));
        QCOMPARE(errno, EEXIST);
        // The new name ends in a space, which a rename must not trim away.
        QVERIFY(platform::renameNoReplace(path(QStringLiteral("a")), path(QStringLiteral("c "))));
        QVERIFY(platform::renameReplace(path(QStringLiteral("c ")), path(QStringLiteral("b"))));
        // The content "a" went from a to "c " and then over b, so b must now hold "a" instead of
        // its own "b".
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
        // Times are whole seconds since the epoch.
        QVERIFY(platform::setModifiedTime(file, 1000000000));
        platform::FileTimes after;
        QVERIFY(platform::readFileTimes(file, &after));
        QCOMPARE(after.modified, qint64(1000000000));
        QCOMPARE(after.accessed, before.accessed); // kept
        platform::FileTimes again;
        QVERIFY(platform::readFileTimes(file, &again));
        QCOMPARE(again.created, after.created); // stable from one read to the next
        // Only a real birth time must survive the change of the modified time. Without one, the
        // test asks no more than that two reads in a row agree.
        if (after.createdIsBirthTime)
            QCOMPARE(after.created, before.created);

        // The overload for an open descriptor gets a different time, so a call that did nothing
        // would still show 1000000000.
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        QVERIFY(platform::setModifiedTime(fd, 1100000000));
        ::close(fd);
        QVERIFY(platform::readFileTimes(file, &after));
        QCOMPARE(after.modified, qint64(1100000000));

        // A missing file and a bad descriptor must be reported as false.
        QVERIFY(!platform::readFileTimes(path(QStringLiteral("missing")), &after));
        QVERIFY(!platform::setModifiedTime(path(QStringLiteral("missing")), 1));
        QVERIFY(!platform::setModifiedTime(-1, 1));
    }

    void drives()
    {
        // The exact kind depends on the machine, so the test only rules out a remote one. The
        // temporary folder therefore has to be on a local volume.
        QVERIFY(platform::driveKind(tmp.path()) != platform::DriveKind::Remote);
        // A path that does not exist yet must get the answer of the folder it would be made in.
        QCOMPARE(platform::driveKind(path(QStringLiteral("not/made/yet"))), platform::driveKind(tmp.path()));
        QCOMPARE(platform::driveKind(QStringLiteral("/proc/self")), platform::DriveKind::Other);
        QVERIFY(!platform::isRemoteFileSystem(tmp.path()));
        QVERIFY(platform::freeBytes(tmp.path()) > 0);
        // -1 means unknown and is distinct from 0, which means a full volume.
        QCOMPARE(platform::freeBytes(QString()), qint64(-1));
        QCOMPARE(platform::remoteHostOfPath(tmp.path()), QString());
    }

    void freeBytesSource()
    {
        const qint64 real = platform::freeBytes(tmp.path());
        {
            // Declared before the override that captures it by reference, so it outlives it.
            QStringList asked;
            platform::ScopedFreeBytes full([&asked](const QString &p) {
                asked << p;
                return qint64(0);
            });
            QCOMPARE(platform::freeBytes(tmp.path()), qint64(0));
            {
                // Overrides nest: the inner one answers alone until its scope ends, then the outer
                // one is back.
                platform::ScopedFreeBytes some([](const QString &) { return qint64(4096); });
                QCOMPARE(platform::freeBytes(tmp.path()), qint64(4096));
            }
            QCOMPARE(platform::freeBytes(tmp.path()), qint64(0));
            // Three queries were made but only the first and third reached the outer override,
            // hence two entries.
            QCOMPARE(asked, QStringList({tmp.path(), tmp.path()}));
        }
        QVERIFY(platform::freeBytes(tmp.path()) > 0);
        // Other programs may use the disk meanwhile, so the two real readings may differ by
        // anything under 1 GiB (1073741824 bytes).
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

    void folderMove_data()
    {
        // The mode travels as an int, which QTest can store without registering the enum as a
        // metatype. folderMove() casts it back.
        QTest::addColumn<int>("mode");
        QTest::newRow("rename") << int(platform::FolderMoveMode::Auto);
        QTest::newRow("copy and delete") << int(platform::FolderMoveMode::CopyAndDelete);
    }

    void folderMove()
    {
        QFETCH(int, mode);
        const auto how = platform::FolderMoveMode(mode);
        // Each row moves its source away, so each needs a fresh folder.
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("Sync"));
        QVERIFY(QDir().mkpath(source + QStringLiteral("/a/b")));
        QVERIFY(writeFile(source + QStringLiteral("/top.txt"), "top"));
        QVERIFY(writeFile(source + QStringLiteral("/a/b/deep.bin"), QByteArray(200000, 'd')));
        QVERIFY(writeFile(source + QStringLiteral("/.hidden"), "h"));
        // The target is relative to the link's own folder, so it leads to top.txt wherever the
        // whole tree goes.
        QVERIFY(QFile::link(QStringLiteral("../top.txt"), source + QStringLiteral("/a/link")));
        QVERIFY(platform::setModifiedTime(source + QStringLiteral("/top.txt"), 1000000000));
        // Opening a pipe for reading blocks until a writer comes, so a copy that treated it as a
        // plain file would hang here.
        QVERIFY(::mkfifo(QFile::encodeName(source + QStringLiteral("/pipe")).constData(), 0600) == 0);
        // 0750 gives the group read access and others none; both halves are checked after the
        // move.
        QVERIFY(::chmod(QFile::encodeName(source + QStringLiteral("/a")).constData(), 0750) == 0);

        // A name taken in the destination is never replaced, and a folder
        // never goes into itself.
        const QString taken = dir.filePath(QStringLiteral("taken"));
        QVERIFY(QDir().mkpath(taken + QStringLiteral("/Sync")));
        QVERIFY(writeFile(taken + QStringLiteral("/Sync/mine"), "mine"));
        QVERIFY(!platform::moveFolder(source, taken, how));
        QCOMPARE(errno, EEXIST);
        QCOMPARE(QDir(taken + QStringLiteral("/Sync")).entryList(QDir::Files), QStringList{QStringLiteral("mine")});
        QVERIFY(!platform::moveFolder(source, source + QStringLiteral("/a"), how));
        QVERIFY(!platform::moveFolder(source, source, how));
        // The three refusals must have left the source in place, since the real move below starts
        // from it.
        QVERIFY(QFileInfo::exists(source + QStringLiteral("/top.txt")));

        const QString parent = dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(parent));
        // Trailing slashes on both sides must not change the result: the folder still arrives as
        // elsewhere/Sync.
        QVERIFY(platform::moveFolder(source + QLatin1Char('/'), parent + QLatin1Char('/'), how));
        const QString moved = parent + QStringLiteral("/Sync");
        // This holds for the copy too, so the pipe that is not carried over must not keep the old
        // folder alive.
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(testsupport::readFile(moved + QStringLiteral("/top.txt")), QByteArray("top"));
        QCOMPARE(testsupport::readFile(moved + QStringLiteral("/a/b/deep.bin")), QByteArray(200000, 'd'));
        QCOMPARE(testsupport::readFile(moved + QStringLiteral("/.hidden")), QByteArray("h"));
        const QFileInfo link(moved + QStringLiteral("/a/link"));
        QVERIFY(link.isSymLink());
        // A link rewritten to point at the old place would give a path under source here.
        QCOMPARE(link.symLinkTarget(), moved + QStringLiteral("/top.txt"));
        QCOMPARE(QFileInfo(moved + QStringLiteral("/top.txt")).lastModified().toSecsSinceEpoch(), qint64(1000000000));
        QCOMPARE(QFileInfo(moved + QStringLiteral("/a")).permissions() & QFileDevice::ReadGroup, QFileDevice::ReadGroup);
        QCOMPARE(QFileInfo(moved + QStringLiteral("/a")).permissions() & QFileDevice::ReadOther, QFileDevice::Permissions());
        if (how == platform::FolderMoveMode::CopyAndDelete)
            QVERIFY(!QFileInfo::exists(moved + QStringLiteral("/pipe"))); // not carried over
    }

    // A copy across volumes: the user edits one file right after it was
    // copied and adds another meanwhile. Both stay at the old place with
    // their folder; everything that was copied unchanged leaves it.
    void folderMoveKeepsWhatChangesDuringTheCopy()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("Sync"));
        QVERIFY(QDir().mkpath(source + QStringLiteral("/a")));
        QVERIFY(QDir().mkpath(source + QStringLiteral("/b")));
        QVERIFY(writeFile(source + QStringLiteral("/a/edited.txt"), "before"));
        QVERIFY(writeFile(source + QStringLiteral("/b/other.txt"), "other"));
        QVERIFY(writeFile(source + QStringLiteral("/top.txt"), "top"));
        int edits = 0;
        platform::setFolderCopyHook([&](const QString &file) {
            // The counter only rises for edited.txt, because && stops at other names. The edit
            // happens on the first call, and a final count of 1 shows the file was not copied
            // again.
            if (file.endsWith(QStringLiteral("/edited.txt")) && edits++ == 0) {
                testsupport::appendTo(file, " and after");
                writeFile(source + QStringLiteral("/a/added.txt"), "added");
            }
        });
        const QString parent = dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(parent));
        const bool moved = platform::moveFolder(source, parent, platform::FolderMoveMode::CopyAndDelete);
        // Taken out before any check can return early, because the hook refers to local variables
        // of this slot.
        platform::setFolderCopyHook(nullptr);
        // The move counts as done even though some files stay behind.
        QVERIFY(moved);
        QCOMPARE(edits, 1);
        // The copy keeps the content from before the edit, while the source below has both parts.
        QCOMPARE(testsupport::readFile(parent + QStringLiteral("/Sync/a/edited.txt")), QByteArray("before"));
        QCOMPARE(testsupport::readFile(parent + QStringLiteral("/Sync/b/other.txt")), QByteArray("other"));
        QCOMPARE(testsupport::readFile(parent + QStringLiteral("/Sync/top.txt")), QByteArray("top"));
        QCOMPARE(testsupport::readFile(source + QStringLiteral("/a/edited.txt")), QByteArray("before and after"));
        QCOMPARE(testsupport::readFile(source + QStringLiteral("/a/added.txt")), QByteArray("added"));
        QVERIFY(!QFileInfo::exists(source + QStringLiteral("/top.txt")));
        QVERIFY(!QFileInfo::exists(source + QStringLiteral("/b")));
    }
};

// Needs no display, as it runs the slots under a QCoreApplication.
QTEST_GUILESS_MAIN(TestPlatformFiles)
#include "tst_platformfiles.moc"
