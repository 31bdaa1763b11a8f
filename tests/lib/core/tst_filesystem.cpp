/*
 * Tests the FileSystem helpers and the free functions around them, on a temporary tree made anew
 * for each test. Text helpers are checked as plain input and output; the others act on disk, and
 * the tests then look at content, names and leftovers. The deletion switch, the sync root and the
 * backend are process-wide, so a test that changes one has to put it back; ScopedBackend does so
 * by itself and lets FaultyFileSystem make operations fail. Removed files may land in the trash
 * below platform::homeTrashPath(), outside the temporary tree.
 */
#include "filesystem.h"
#include "filesystem_p.h"
#include "fileio.h"
#include "folderlisting.h"
#include "pathpresence.h"

#include "trash.h"

#include "filefixtures.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Byte i is 'a' + i % 26. Since 1048576 % 26 is 22, the second MiB starts with 'w' and not 'a', so
// blocks that are swapped, repeated or dropped change the content.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    return data;
}


// Lets this process write at most `limit` bytes into any one file, the way a
// full disk stops a copy halfway.
class FileSizeLimit
{
public:
    // SIGXFSZ would by default end the process at the first write past the limit; ignored, it lets
    // that write fail with EFBIG, which the code under test can handle.
    explicit FileSizeLimit(rlim_t limit)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Starts from the saved values so that the hard limit stays as it was; lowering just the
        // soft limit lets the destructor raise it again without privileges.
        struct rlimit small = saved;
        small.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit holds for every file this process writes, so an object of this class should live
    // for the calls under test and no longer.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }

private:
    struct rlimit saved;
};

// A device that takes only `capacity` bytes and then writes short.
// How a copy or move is asked for in the fault table.
enum ChangeKind { CopyChange, MoveChange };

} // namespace

class TestFileSystem : public QObject
{
    Q_OBJECT

private:
    // Owned: made in init(), deleted with its whole content in cleanup(), and null between tests.
    QTemporaryDir *tmp = nullptr;
    QString root;
    // Plain joining keeps blanks at the end of names, which several tests depend on; the name is
    // not cleaned or checked.
    QString path(const QString &name) const { return root + QLatin1Char('/') + name; }

private slots:
    void init()
    {
        tmp = new QTemporaryDir;
        QVERIFY(tmp->isValid());
        root = tmp->path();
        // If deletionSwitch fails halfway, deletion stays off, so it is turned on again before
        // each test.
        FileSystem::SetDeletionEnabled(true);
    }
    void cleanup()
    {
        delete tmp;
        tmp = nullptr;
    }

    // --- text forms --------------------------------------------------------------

    void longPath_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // A path starting with two slashes names a server, so it gets the UNC form of the prefix
        // in place of its own leading slashes.
        QTest::newRow("unc") << "//server/share/a b/x" << "\\\\?\\UNC\\server\\share\\a b\\x";
        // Two blanks ahead of a separator shrink to one, and the tab in the next row becomes a
        // blank too; the blank inside "a b" above stays.
        QTest::newRow("blanks before separator") << "C:/dir  /x" << "\\\\?\\C:\\dir \\x";
        QTest::newRow("tab before separator") << "C:/dir\t/x" << "\\\\?\\C:\\dir \\x";
        QTest::newRow("plain") << "C:/a/b.txt" << "\\\\?\\C:\\a\\b.txt";
        QTest::newRow("prefixed keeps one prefix") << "\\\\?\\C:\\a" << "\\\\?\\C:\\a";
    }
    void longPath()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(FileSystem::LongPath(input), expected);
    }

    void textHelpers()
    {
        QCOMPARE(FileSystem::DriveLetter(QStringLiteral("c:/x")), QStringLiteral("c:/"));
        QCOMPARE(FileSystem::DriveLetter(QStringLiteral("Z:")), QStringLiteral("Z:"));
        QCOMPARE(FileSystem::DriveLetter(QStringLiteral("dir/x")), QStringLiteral("/"));
        QCOMPARE(FileSystem::DriveLetter(QStringLiteral("1:/x")), QStringLiteral("/"));

        QString text = QStringLiteral("a  /b\t/c/d /");
        // Works in place and drops the blanks completely, unlike LongPath, which leaves one.
        collapse_space_before_slash(text);
        QCOMPARE(text, QStringLiteral("a/b/c/d/"));

        // The text goes before the last dot. In .bashrc that dot is the first character, so the
        // whole name counts as extension and the text comes first.
        QCOMPARE(insert_before_extension(QStringLiteral("a.tar.gz"), QStringLiteral("X")), QStringLiteral("a.tarX.gz"));
        QCOMPARE(insert_before_extension(QStringLiteral(".bashrc"), QStringLiteral("X")), QStringLiteral("X.bashrc"));
        QCOMPARE(shared_icon_path(QStringLiteral("/a/b")), QStringLiteral("\\a\\b\\iconshared.ico"));
        // The first part is itself "%2": filling placeholders one after another would put the
        // second part into it and give the wrong text.
        QCOMPARE(join_backslash_pair(qMakePair(QStringLiteral("%2"), QStringLiteral("b"))), QStringLiteral("%2 \\ b"));

        QCOMPARE(FileSystem::LongPathName(QStringLiteral("/a/b")), QStringLiteral("/a/b"));
        QCOMPARE(FileSystem::ShortPathName(QStringLiteral("/a/b")), QStringLiteral("/a/b"));
    }

    void pathTypeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("parsed");
        QTest::newRow("local") << 1 << "Local" << 1;
        QTest::newRow("external") << 2 << "External" << 2;
        QTest::newRow("remote") << 3 << "Remote" << 3;
        QTest::newRow("invalid") << 0 << "Invalid" << 0;
        // An unknown number is named Invalid, and that name parses to 0, so 7 does not survive the
        // round trip.
        QTest::newRow("other") << 7 << "Invalid" << 0;
    }
    void pathTypeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QFETCH(int, parsed);
        QCOMPARE(FileSystem::PathTypeName(type), name);
        QCOMPARE(FileSystem::PathTypeFromName(name), parsed);
        QCOMPARE(FileSystem::PathTypeFromName(name.toLower()), 0); // case-sensitive
    }

    void isSubPath_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("below");
        QTest::newRow("equal") << "C:/a" << "C:/a" << false;
        // The parent's text is a prefix here, but what follows it is "b" and not a separator, so
        // the path is a sibling.
        QTest::newRow("sibling with same start") << "C:/a" << "C:/ab" << false;
        QTest::newRow("differs in case only") << "C:/a" << "c:/A/b" << false;
        QTest::newRow("child differs in case") << "/home/u/Sync" << "/home/u/sync/x" << false;
        QTest::newRow("same case") << "/home/u/Sync" << "/home/u/Sync/x" << true;
        QTest::newRow("parent with slash") << "C:/a/" << "C:/a/b" << true;
        // A folder is not below itself, whether or not it is written with a slash at the end.
        QTest::newRow("parent with slash, path equal") << "C:/a/" << "C:/a/" << false;
        QTest::newRow("above") << "/a/b" << "/a" << false;
    }
    void isSubPath()
    {
        QFETCH(QString, parent);
        // This local hides the member function path() for the rest of the slot.
        QFETCH(QString, path);
        QFETCH(bool, below);
        QCOMPARE(FileSystem::IsSubPath(parent, path), below);
    }

    void conflictNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("next");
        // The first conflict carries no number; counting starts at 1 with the next one.
        QTest::newRow("no extension") << "notes" << "notes(Conflicted)";
        QTest::newRow("extension") << "notes.txt" << "notes(Conflicted).txt";
        QTest::newRow("two extensions") << "a.tar.gz" << "a.tar(Conflicted).gz";
        QTest::newRow("first number") << "notes(Conflicted).txt" << "notes(Conflicted 1).txt";
        QTest::newRow("counting on") << "notes(Conflicted 9).txt" << "notes(Conflicted 10).txt";
        // A marker in another case or spacing is neither counted on nor given a second one. The
        // name comes back as it was, so a caller looking for a free name has to notice that
        // nothing changed.
        QTest::newRow("other case unchanged") << "notes(conflicted).txt" << "notes(conflicted).txt";
        QTest::newRow("odd spacing unchanged") << "notes(Conflicted  3 ).txt" << "notes(Conflicted  3 ).txt";
        // Twenty nines exceed the largest 64-bit number, about 1.8e19, so there is no next number
        // and the name stays.
        QTest::newRow("too large to count") << "n(Conflicted 99999999999999999999).txt"
                                            << "n(Conflicted 99999999999999999999).txt";
        QTest::newRow("trailing blank") << "name .txt" << "name (Conflicted).txt";
    }
    void conflictNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, next);
        QCOMPARE(next_conflict_name(name), next);
    }

    void conflictSequenceAndPaths()
    {
        QString name = QStringLiteral("report.txt");
        QStringList seen;
        for (int i = 0; i < 4; ++i) {
            name = next_conflict_name(name);
            seen << name;
        }
        QCOMPARE(seen, (QStringList{"report(Conflicted).txt", "report(Conflicted 1).txt",
                                    "report(Conflicted 2).txt", "report(Conflicted 3).txt"}));
        // The dot in the folder "a.b" is no extension: the change is made in the last path
        // component.
        QCOMPARE(next_conflict_path(QStringLiteral("a.b/c/d.txt")), QStringLiteral("a.b/c/d(Conflicted).txt"));
        QCOMPARE(next_conflict_path(QStringLiteral("d.txt")), QStringLiteral("d(Conflicted).txt"));
    }

    // --- tests on a temporary tree ------------------------------------------------------

    void entryTests()
    {
        // The tree holds folders, a plain and a hidden file, a link to a folder, a link to nothing
        // and a FIFO. Blanks at the end of names belong to them, so trimming anywhere would lead
        // to other, missing paths.
        QVERIFY(QDir().mkpath(path(QStringLiteral("dir /sub "))));
        QVERIFY(writeFile(path(QStringLiteral("dir /file ")), "x"));
        QVERIFY(writeFile(path(QStringLiteral(".hidden")), "x"));
        QVERIFY(QFile::link(path(QStringLiteral("dir ")), path(QStringLiteral("dirlink"))));
        QVERIFY(QFile::link(path(QStringLiteral("missing")), path(QStringLiteral("dangling"))));
        QVERIFY(::mkfifo(QFile::encodeName(path(QStringLiteral("fifo"))).constData(), 0600) == 0);

        QVERIFY(FileSystem::Exists(path(QStringLiteral("dir /file "))));
        QVERIFY(!FileSystem::Exists(path(QStringLiteral("dir/file")))); // blanks are part of the name
        QVERIFY(FileSystem::Exists(path(QStringLiteral("dangling"))));
        QVERIFY(!FileSystem::Exists(QString()));

        QVERIFY(FileSystem::IsDir(path(QStringLiteral("dir /sub "))));
        // IsDir follows the link and IsDirectory does not, so code that must stay inside a tree
        // needs the second.
        QVERIFY(FileSystem::IsDir(path(QStringLiteral("dirlink"))));
        QVERIFY(!FileSystem::IsDirectory(path(QStringLiteral("dirlink"))));
        QVERIFY(FileSystem::IsDirectory(path(QStringLiteral("dir "))));
        QVERIFY(!FileSystem::IsDir(path(QStringLiteral("missing"))));

        QVERIFY(FileSystem::IsHidden(path(QStringLiteral(".hidden"))));
        QVERIFY(!FileSystem::IsHidden(path(QStringLiteral("dir "))));
        QVERIFY(FileSystem::IsHidden(path(QStringLiteral("missing")))); // unreadable counts as hidden
        // The hidden and system checks have to understand the same path with backslashes, although
        // on this platform a backslash is an ordinary character in a name.
        const QString backslashed = QString(path(QStringLiteral("dir "))).replace(QLatin1Char('/'), QLatin1Char('\\'));
        QVERIFY(!FileSystem::IsHidden(backslashed));
        QVERIFY(FileSystem::IsHidden(QString(path(QStringLiteral(".hidden"))).replace(QLatin1Char('/'), QLatin1Char('\\'))));
        QVERIFY(FileSystem::IsSystem(QString(path(QStringLiteral("fifo"))).replace(QLatin1Char('/'), QLatin1Char('\\'))));
        // Hiding goes by the leading dot: a name that has one succeeds, and one without fails
        // instead of being renamed, as the listing below still shows "dir ".
        QVERIFY(FileSystem::SetHidden(path(QStringLiteral(".hidden"))));
        QVERIFY(!FileSystem::SetHidden(path(QStringLiteral("dir "))));

        QVERIFY(FileSystem::IsSystem(path(QStringLiteral("fifo"))));
        QVERIFY(!FileSystem::IsSystem(path(QStringLiteral(".hidden"))));
        QVERIFY(!FileSystem::IsSystem(path(QStringLiteral("missing"))));

        // The names include the hidden file, the dangling link and the FIFO, but not "." and "..";
        // they are sorted because the order within a folder is not fixed.
        QStringList names = FileSystem::ListDir(root);
        names.sort();
        QCOMPARE(names, (QStringList{".hidden", "dangling", "dir ", "dirlink", "fifo"}));
        QVERIFY(FileSystem::ListDir(path(QStringLiteral("missing"))).isEmpty());
    }

    void emptyDir()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("empty"))));
        QVERIFY(FileSystem::IsEmptyDir(path(QStringLiteral("empty"))));
        QVERIFY(writeFile(path(QStringLiteral("empty/.h")), ""));
        QVERIFY(!FileSystem::IsEmptyDir(path(QStringLiteral("empty"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("linkonly"))));
        QVERIFY(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("linkonly/l"))));
        QVERIFY(FileSystem::IsEmptyDir(path(QStringLiteral("linkonly")))); // links are not counted
        // False does not prove that a folder has content; it may not exist at all.
        QVERIFY(!FileSystem::IsEmptyDir(path(QStringLiteral("missing"))));
    }

    void sizesAndSpace()
    {
        QVERIFY(writeFile(path(QStringLiteral("f")), pattern(5000)));
        QVERIFY(QFile::link(path(QStringLiteral("f")), path(QStringLiteral("l"))));
        QCOMPARE(FileSystem::FileSize(QFileInfo(path(QStringLiteral("f")))), qint64(5000));
        QCOMPARE(FileSystem::FileSize(QFileInfo(path(QStringLiteral("l")))), qint64(5000)); // followed
        // An e followed by the combining accent U+0301 is the decomposed form; the composed form
        // is a single character, so the two names differ as bytes on disk.
        const QString nfd = QString::fromUtf8("e\xCC\x81.txt");
        QVERIFY(writeFile(path(nfd), pattern(7)));
        // FileSize and ExistsAnyNormalization find the decomposed file from the composed name,
        // while Exists takes the name exactly as given.
        QCOMPARE(FileSystem::FileSize(QFileInfo(path(nfd.normalized(QString::NormalizationForm_C)))), qint64(7));
        QVERIFY(FileSystem::ExistsAnyNormalization(path(nfd.normalized(QString::NormalizationForm_C))));
        QVERIFY(!FileSystem::Exists(path(nfd.normalized(QString::NormalizationForm_C))));

        // Modification times to the millisecond, as QFileInfo reads them,
        // whatever the zone; through a link, the target's.
        const QString f = path(QStringLiteral("f"));
        // Ends in 234 milliseconds, so a time cut to whole seconds would not compare equal.
        const qint64 whenMs = 1606235381234LL;
        {
            QFile file(f);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::fromMSecsSinceEpoch(whenMs, Qt::UTC), QFileDevice::FileModificationTime));
        }
        QCOMPARE(FileSystem::ModifiedMs(QFileInfo(f)), whenMs);
        QCOMPARE(FileSystem::ModifiedMs(QFileInfo(path(QStringLiteral("l")))), whenMs);
        QCOMPARE(FileSystem::ModifiedMs(QFileInfo(f)), QFileInfo(f).lastModified().toMSecsSinceEpoch());
        // A missing file gives 0, the same number as a file dated at the very start of 1970, so
        // callers have to check existence separately.
        QCOMPARE(FileSystem::ModifiedMs(QFileInfo(path(QStringLiteral("missing")))), qint64(0));

        QVERIFY(FileSystem::FreeSpace(root) > 0);
        QVERIFY(FileSystem::FreeSpace(path(QStringLiteral("not/yet/made"))) > 0); // its volume
        QCOMPARE(FileSystem::FreeSpace(QString()), qint64(-1));
    }

    void openFallsBackToNfd()
    {
        const QString nfd = QString::fromUtf8("cafe\xCC\x81");
        QVERIFY(writeFile(path(nfd), "x"));
        QFile file(path(nfd.normalized(QString::NormalizationForm_C)));
        QVERIFY(FileSystem::Open(&file, QIODevice::ReadOnly));
        // Open() changes the caller's QFile to the name it found, so fileName() afterwards gives
        // the form on disk.
        QCOMPARE(file.fileName(), path(nfd));
        QFile missing(path(QStringLiteral("nothing")));
        QVERIFY(!FileSystem::Open(&missing, QIODevice::ReadOnly));
    }

    void makePathWithTrailingBlanks()
    {
        const QString folder = path(QStringLiteral("a /b  /c "));
        QVERIFY(FileSystem::MakePath(folder));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("a/b/c"))));
        QVERIFY(FileSystem::MakePath(folder)); // already there
        QVERIFY(!FileSystem::MakePath(QString()));
    }

    // --- copying and moving ----------------------------------------------------------------

    void copyFile()
    {
        const QByteArray data = pattern(100000);
        QVERIFY(writeFile(path(QStringLiteral("src")), data));
        // The target's missing parents are made along the way, with the blank in "dir " kept.
        QVERIFY(FileSystem::CopyFile(path(QStringLiteral("src")), path(QStringLiteral("new/dir /copy "))));
        QCOMPARE(readFile(path(QStringLiteral("new/dir /copy "))), data);
        // An existing target is replaced through the block copy.
        QVERIFY(writeFile(path(QStringLiteral("old")), "old"));
        QVERIFY(FileSystem::CopyFile(path(QStringLiteral("src")), path(QStringLiteral("old"))));
        QCOMPARE(readFile(path(QStringLiteral("old"))), data);
        // Permission bits go with the copy.
        QVERIFY(QFile::setPermissions(path(QStringLiteral("src")), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QVERIFY(FileSystem::CopyFile(path(QStringLiteral("src")), path(QStringLiteral("exe"))));
        // 0x7000 covers the owner's read, write and execute bits; read plus execute is 0x5000, so
        // a copy that stayed writable for its owner would differ.
        QCOMPARE(QFile::permissions(path(QStringLiteral("exe"))) & 0x7000, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QVERIFY(!FileSystem::CopyFile(path(QStringLiteral("missing")), path(QStringLiteral("x"))));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("x"))));
    }

    // Copies 64 KiB under a limit of 10 KiB, so writing stops partway with a real error from the
    // system. New targets must not appear, the old one must keep its content, and the source must
    // survive the failed move.
    void copyOnFullDiskFailsAndKeepsEverything()
    {
        const QByteArray data = pattern(64 * 1024);
        QVERIFY(writeFile(path(QStringLiteral("src")), data));
        QVERIFY(writeFile(path(QStringLiteral("existing")), "keep me"));
        {
            FileSizeLimit full(10 * 1024);
            QVERIFY(!FileSystem::CopyFile(path(QStringLiteral("src")), path(QStringLiteral("target"))));
            QVERIFY(!FileSystem::CopyFile(path(QStringLiteral("src")), path(QStringLiteral("existing"))));
            // Called directly because a Move within one volume could finish by renaming, without
            // writing a byte for the limit to stop.
            QVERIFY(FileSystem::detail::moveByCopy(*yfs::real(), path(QStringLiteral("src")), path(QStringLiteral("moved"))).isError());
        }
        QCOMPARE(readFile(path(QStringLiteral("src"))), data);
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("target"))));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("moved"))));
        QCOMPARE(readFile(path(QStringLiteral("existing"))), QByteArray("keep me"));
        // Hidden entries are included, since partial copies have names that start with a dot.
        QStringList names = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.sort();
        QCOMPARE(names, (QStringList{"existing", "src"})); // no stray partial copies
    }

    // The copy and move helpers under a file system that fails: whatever
    // fails, the source stays as it was, an existing target is untouched, no
    // partial copy is left beside it, and the failure says why.
    void changesUnderFaults_data()
    {
        using FS = yfs::FaultyFileSystem;
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("on"); // the path below the test folder that the rule applies to
        QTest::addColumn<int>("err");
        QTest::addColumn<qint64>("afterBytes");
        QTest::addColumn<qint64>("shortWrite");
        QTest::addColumn<int>("code");
        // Matches the start of the partial copy's name beside the target; what follows "part-"
        // need not be known, as rules look for the text anywhere in the path.
        const QString part = QStringLiteral("/.existing.part-");
        const QString src = QStringLiteral("/src");
        const qint64 mid = 1500000; // inside the second block
        // Twelve faults for each of the two kinds give 24 rows, since a move that falls back to
        // copying meets the same failures.
        for (int kind : {int(CopyChange), int(MoveChange)}) {
            const char *k = kind == CopyChange ? "copy" : "move";
            // Returns a pointer because a lambda with a deduced return type would copy the row,
            // which QTestData does not allow; the values are streamed into the dereferenced
            // result.
            auto row = [&](const char *name) {
                return &QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(k), QLatin1String(name))));
            };
            *row("no space at once") << kind << int(FS::OpWrite) << part << ENOSPC << qint64(0) << qint64(0) << int(Error::NoSpaceOnDevice);
            *row("no space mid-file") << kind << int(FS::OpWrite) << part << ENOSPC << mid << qint64(0) << int(Error::NoSpaceOnDevice);
            *row("quota mid-file") << kind << int(FS::OpWrite) << part << EDQUOT << mid << qint64(0) << int(Error::NoSpaceOnDevice);
            *row("i/o error writing") << kind << int(FS::OpWrite) << part << EIO << mid << qint64(0) << int(Error::UnkownError);
            *row("short write") << kind << int(FS::OpWrite) << part << 0 << qint64(0) << qint64(1000) << int(Error::NoSpaceOnDevice);
            *row("closed handle") << kind << int(FS::OpWrite) << part << EBADF << qint64(0) << qint64(0) << int(Error::NotOpen);
            *row("i/o error reading") << kind << int(FS::OpRead) << src << EIO << mid << qint64(0) << int(Error::UnkownError);
            *row("no space on flush") << kind << int(FS::OpFlush) << part << ENOSPC << qint64(0) << qint64(0) << int(Error::NoSpaceOnDevice);
            *row("target not writable") << kind << int(FS::OpOpen) << part << EACCES << qint64(0) << qint64(0) << int(Error::PermissionDenied);
            *row("name too long") << kind << int(FS::OpOpen) << part << ENAMETOOLONG << qint64(0) << qint64(0) << int(Error::CannotCreate);
            *row("source unreadable") << kind << int(FS::OpOpen) << src << EACCES << qint64(0) << qint64(0) << int(Error::PermissionDenied);
            *row("final rename fails") << kind << int(FS::OpRename) << part << EIO << qint64(0) << qint64(0) << int(Error::UnkownError);
        }
    }

    // Runs the change twice against the same faults, once for its Error and once through the bool
    // helpers, then compares the tree with its start. A last run without faults shows that the
    // failures left nothing behind that blocks a retry.
    void changesUnderFaults()
    {
        QFETCH(int, kind);
        QFETCH(int, op);
        QFETCH(QString, on);
        QFETCH(int, err);
        QFETCH(qint64, afterBytes);
        QFETCH(qint64, shortWrite);
        QFETCH(int, code);

        // Three MiB and 17 bytes, so the copy also has to handle a last part shorter than a MiB.
        const QByteArray data = pattern(3 * 1048576 + 17);
        const QString source = path(QStringLiteral("src"));
        const QString existing = path(QStringLiteral("existing"));
        QVERIFY(writeFile(source, data));
        QVERIFY(writeFile(existing, "keep me"));

        auto faulty = std::make_shared<yfs::FaultyFileSystem>();
        if (kind == MoveChange) {
            // The move cannot rename across volumes and falls back to copying.
            yfs::FaultyFileSystem::Rule crossDevice;
            crossDevice.op = yfs::FaultyFileSystem::OpRename;
            // Bound to the source's path, so the later rename of the partial copy to its target is
            // not hit by this rule.
            crossDevice.pathContains = source;
            crossDevice.err = EXDEV;
            faulty->addRule(crossDevice);
        }
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::Op(op);
        rule.pathContains = root + on;
        rule.err = err;
        rule.afterBytes = afterBytes;
        // The "short write" row sets this with err 0: writing comes up short without an errno, and
        // the change must report that as a full disk.
        rule.shortWrite = shortWrite;
        faulty->addRule(rule);

        const Error error = kind == CopyChange ? FileSystem::CopyFile(*faulty, source, existing)
                                               : FileSystem::Move(*faulty, source, existing);
        QCOMPARE(error.code(), code);
        QVERIFY(!error.message().isEmpty());
        QVERIFY(faulty->fired() >= 1);

        // The bool helpers reach the same file system through the backend.
        {
            // The rules are still in force, so the second attempt has to fail too; leaving the
            // scope puts the former backend back.
            FileSystem::ScopedBackend backend(faulty);
            QVERIFY(kind == CopyChange ? !FileSystem::CopyFile(source, existing) : !FileSystem::Move(source, existing));
        }
        QCOMPARE(readFile(source), data);
        QCOMPARE(readFile(existing), QByteArray("keep me"));
        QStringList names = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.sort();
        QCOMPARE(names, (QStringList{"existing", "src"}));

        // Once the faulty file system is out of place, the same change goes through.
        QVERIFY(kind == CopyChange ? FileSystem::CopyFile(source, existing) : FileSystem::Move(source, existing));
        QCOMPARE(readFile(existing), data);
        QCOMPARE(QFileInfo::exists(source), kind == CopyChange);
    }

    void changeErrorsWithoutFaults()
    {
        yfs::FileSystem &fs = *yfs::real();
        QCOMPARE(FileSystem::CopyFile(fs, path(QStringLiteral("missing")), path(QStringLiteral("x"))).code(),
                 int(Error::DoesNotExist));
        QCOMPARE(FileSystem::Move(fs, path(QStringLiteral("missing")), path(QStringLiteral("x"))).code(),
                 int(Error::DoesNotExist));
        QVERIFY(writeFile(path(QStringLiteral("a")), "a"));
        QVERIFY(writeFile(path(QStringLiteral("b")), "b"));
        // Rename refuses an existing target, whereas Move and CopyFile replace it.
        QCOMPARE(FileSystem::Rename(fs, path(QStringLiteral("a")), path(QStringLiteral("b"))).code(),
                 int(Error::AlreadyExists));
        QCOMPARE(FileSystem::RemoveEntry(fs, path(QStringLiteral("missing"))).code(), int(Error::DoesNotExist));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("x"))));
    }

    void moveByCopyKeepsTimeAndTrashesSource()
    {
        const QByteArray data = pattern(3 * 1048576 + 17);
        QVERIFY(writeFile(path(QStringLiteral("big")), data));
        // A date far in the past, so a copy that got the current time would be noticed.
        QVERIFY(FileSystem::SetModified(path(QStringLiteral("big")), 1000000000));
        QVERIFY(!FileSystem::detail::moveByCopy(*yfs::real(), path(QStringLiteral("big")), path(QStringLiteral("there"))).isError());
        QCOMPARE(readFile(path(QStringLiteral("there"))), data);
        QCOMPARE(QFileInfo(path(QStringLiteral("there"))).lastModified().toSecsSinceEpoch(), qint64(1000000000));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("big"))));
        // The source goes to the trash instead of being deleted, so even a move that falls back to
        // copying leaves a way back.
        QVERIFY(QFileInfo::exists(platform::homeTrashPath() + QStringLiteral("/files/big")));
    }

    void moveAndRename()
    {
        QVERIFY(writeFile(path(QStringLiteral("a")), "a"));
        QVERIFY(writeFile(path(QStringLiteral("b")), "b"));
        // Moving a file onto itself has to succeed without losing it; the next line still needs
        // it.
        QVERIFY(FileSystem::Move(path(QStringLiteral("a")), path(QStringLiteral("a"))));
        QVERIFY(FileSystem::Move(path(QStringLiteral("a")), path(QStringLiteral("b")))); // replaces
        QCOMPARE(readFile(path(QStringLiteral("b"))), QByteArray("a"));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("a"))));

        QVERIFY(writeFile(path(QStringLiteral("c")), "c"));
        QVERIFY(!FileSystem::Rename(path(QStringLiteral("c")), path(QStringLiteral("b")))); // never replaces
        QCOMPARE(readFile(path(QStringLiteral("b"))), QByteArray("a"));
        QVERIFY(FileSystem::Rename(path(QStringLiteral("c")), path(QStringLiteral("c "))));
        QVERIFY(FileSystem::RenamePath(path(QStringLiteral("c ")), path(QStringLiteral("d"))));
        QVERIFY(FileSystem::RenameFile(path(QStringLiteral("d")), path(QStringLiteral("d"))));
        QCOMPARE(readFile(path(QStringLiteral("d"))), QByteArray("c"));
        QVERIFY(!FileSystem::Rename(path(QStringLiteral("missing")), path(QStringLiteral("e"))));
    }

    // --- deleting --------------------------------------------------------------------------

    void removeSendsToTrash()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("my folder"))));
        // The blank and the percent sign both need encoding in the info file, while the stored
        // file keeps its name as it is.
        QVERIFY(writeFile(path(QStringLiteral("my folder/100% sure.txt")), "precious"));
        QVERIFY(FileSystem::Remove(path(QStringLiteral("my folder/100% sure.txt")), false));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("my folder/100% sure.txt"))));

        const QString trash = platform::homeTrashPath();
        QCOMPARE(readFile(trash + QStringLiteral("/files/100% sure.txt")), QByteArray("precious"));
        const QByteArray info = readFile(trash + QStringLiteral("/info/100% sure.txt.trashinfo"));
        const QList<QByteArray> lines = info.split('\n');
        QCOMPARE(lines.value(0), QByteArray("[Trash Info]"));
        // Slashes are left as they are; "100% sure.txt" becomes "100%25%20sure.txt".
        const QByteArray encoded = QUrl::toPercentEncoding(path(QStringLiteral("my folder/100% sure.txt")), "/");
        QCOMPARE(lines.value(1), "Path=" + encoded);
        QVERIFY(encoded.contains("my%20folder/100%25%20sure.txt"));
        QVERIFY(lines.value(2).startsWith("DeletionDate="));
        // "DeletionDate=" is 13 characters long. The rest is read as local time and compared with
        // the local clock, allowing for just under a minute.
        const QDateTime when = QDateTime::fromString(QString::fromLatin1(lines.value(2).mid(13)), Qt::ISODate);
        QVERIFY(when.isValid());
        QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) < 60);
    }

    void removeRoutes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("trashed");
        QTest::newRow("short path to trash") << "plain" << false << true;
        QTest::newRow("trailing blank deleted") << "blank " << false << false;
        QTest::newRow("forced deleted") << "forced" << true << false;
        // 301 characters below the root, in two parts of 200 and 100, since a single name that
        // long could not be created.
        QTest::newRow("long path deleted") << QString(200, QLatin1Char('n')) + QStringLiteral("/") + QString(100, QLatin1Char('m'))
                                           << false << false;
    }
    void removeRoutes()
    {
        QFETCH(QString, name);
        QFETCH(bool, force);
        QFETCH(bool, trashed);
        const QString target = path(name);
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        QVERIFY(writeFile(target, "x"));
        QVERIFY(FileSystem::Remove(target, force));
        QVERIFY(!FileSystem::Exists(target));
        // The target is gone on both routes; what sets them apart is whether its name turns up in
        // the trash.
        const QString inTrash = platform::homeTrashPath() + QStringLiteral("/files/") + QFileInfo(target).fileName();
        QCOMPARE(QFileInfo::exists(inTrash), trashed);
    }

    void removeFolderWithTrailingBlankRemovesTree()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("tree /sub"))));
        QVERIFY(writeFile(path(QStringLiteral("tree /sub/f")), "x"));
        // Without force, the trailing blank still leads to the deleting route, and for a folder
        // that has to take in what the folder holds.
        QVERIFY(FileSystem::Remove(path(QStringLiteral("tree ")), false));
        QVERIFY(!FileSystem::Exists(path(QStringLiteral("tree "))));
    }

    void deletionSwitch()
    {
        QVERIFY(writeFile(path(QStringLiteral("f")), "x"));
        FileSystem::SetDeletionEnabled(false);
        // The switch outranks force: the call reports failure and the file stays.
        QVERIFY(!FileSystem::Remove(path(QStringLiteral("f")), true));
        QVERIFY(QFileInfo::exists(path(QStringLiteral("f"))));
        FileSystem::SetDeletionEnabled(true);
        QVERIFY(FileSystem::Remove(path(QStringLiteral("f")), true));
    }

    void removeRecursively()
    {
        // Nothing to remove counts as success, unlike in RemoveEntry, which fails on a missing
        // path.
        QVERIFY(FileSystem::RemoveRecursively(path(QStringLiteral("missing"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("outside"))));
        QVERIFY(writeFile(path(QStringLiteral("outside/keep")), "keep"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("t/a /b"))));
        QVERIFY(writeFile(path(QStringLiteral("t/a /b/.h")), "x"));
        QVERIFY(writeFile(path(QStringLiteral("t/f")), "x"));
        // The walk must remove this link as an entry; going through it would delete outside/keep.
        QVERIFY(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("t/link"))));
        QVERIFY(FileSystem::RemoveRecursively(path(QStringLiteral("t"))));
        QVERIFY(!FileSystem::Exists(path(QStringLiteral("t"))));
        // The link went, not what it pointed to.
        QCOMPARE(readFile(path(QStringLiteral("outside/keep"))), QByteArray("keep"));
        // Really called with the root folder, so the refusal has to come before anything is
        // removed.
        QVERIFY(!FileSystem::RemoveRecursively(QStringLiteral("/")));
    }

    void removeEntry()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("d/e"))));
        QVERIFY(!FileSystem::RemoveEntry(path(QStringLiteral("d")))); // not empty
        QVERIFY(FileSystem::RemoveEntry(path(QStringLiteral("d/e"))));
        QVERIFY(writeFile(path(QStringLiteral("d/f")), "x"));
        QVERIFY(FileSystem::RemoveEntry(path(QStringLiteral("d/f"))));
        QVERIFY(FileSystem::RemoveEntry(path(QStringLiteral("d"))));
        QVERIFY(!FileSystem::RemoveEntry(path(QStringLiteral("d"))));
    }

    // The first call fails but makes the parent folder writable, so calling once more succeeds; a
    // caller that tries just once leaves the file in place.
    void writeProtectedFolderClearsOnSecondCall()
    {
        if (::geteuid() == 0)
            QSKIP("permissions do not bind the superuser");
        QVERIFY(QDir().mkpath(path(QStringLiteral("ro"))));
        QVERIFY(writeFile(path(QStringLiteral("ro/f")), "x"));
        // 0500 takes away the folder's write bit; removing an entry needs that bit on the folder,
        // not on the file.
        QVERIFY(::chmod(QFile::encodeName(path(QStringLiteral("ro"))).constData(), 0500) == 0);
        QVERIFY(!FileSystem::RemoveRecursively(path(QStringLiteral("ro/f"))));
        QVERIFY(QFileInfo(path(QStringLiteral("ro"))).isWritable());
        QVERIFY(FileSystem::RemoveRecursively(path(QStringLiteral("ro/f"))));
    }

    // --- times, kinds, addresses ---------------------------------------------------------------

    void modifiedTimes()
    {
        QVERIFY(writeFile(path(QStringLiteral("f")), "x"));
        QVERIFY(FileSystem::SetModified(path(QStringLiteral("f")), 1234567890));
        QCOMPARE(QFileInfo(path(QStringLiteral("f"))).lastModified().toSecsSinceEpoch(), qint64(1234567890));
        QVERIFY(!FileSystem::SetModified(path(QStringLiteral("missing")), 1));

        QFile file(path(QStringLiteral("g")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Still buffered in QFile when the time is set. If it reached the disk later, at close(),
        // the system would stamp the file anew, so the buffer has to be written first.
        file.write("pending in the buffer");
        QVERIFY(FileSystem::SetDeviceModified(&file, 1500000000));
        file.close();
        QCOMPARE(QFileInfo(path(QStringLiteral("g"))).lastModified().toSecsSinceEpoch(), qint64(1500000000));
        QFile closed(path(QStringLiteral("g")));
        QVERIFY(!FileSystem::SetDeviceModified(&closed, 1));
        QVERIFY(!FileSystem::SetDeviceModified(nullptr, 1));
    }

    void kindsAndAddresses()
    {
        // 3 and 1 are the numbers that PathTypeName calls Remote and Local; slashes and
        // backslashes both mark a server path.
        QCOMPARE(FileSystem::PathType(QStringLiteral("//server/share")), 3);
        QCOMPARE(FileSystem::PathType(QStringLiteral("\\\\server\\share")), 3);
        QCOMPARE(FileSystem::PathType(root), 1);
        QVERIFY(Yelvo::get_drive_type(root) != Yelvo::DriveRemote);
        QCOMPARE(Yelvo::get_drive_type(QStringLiteral("/proc")), Yelvo::DriveOther);

        QCOMPARE(FileSystem::GetIpForPath(root), Network::IPAddress::local());
        QCOMPARE(FileSystem::GetIpForPath(root).toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(!FileSystem::GetIpForPath(path(QStringLiteral("missing"))).isValid());
        QCOMPARE(QString(FileSystem::GetIpForPath(path(QStringLiteral("missing")))), QString());
    }

    // A folder's listing, and whether a path is there, tell "gone" from
    // "cannot be looked at": only a whole listing stands for what the folder
    // holds, and only a missing entry (or folder above it) is Absent.
    void listingAndPresence_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("err");   // of the listing; 0: none
        QTest::addColumn<int>("after"); // entries read before it fails
        QTest::addColumn<int>("listing");
        QTest::addColumn<QStringList>("names");
        using P = FileSystem::Presence;
        QTest::newRow("whole") << "d" << 0 << 0 << int(P::Present) << QStringList{"a.txt", "b", "c.txt"};
        QTest::newRow("missing") << "nope" << 0 << 0 << int(P::Absent) << QStringList{};
        // The parent a.txt is a file, so nothing can be there: this counts as gone and not as
        // unreadable.
        QTest::newRow("below a file") << "d/a.txt/x" << 0 << 0 << int(P::Absent) << QStringList{};
        QTest::newRow("no permission") << "d" << int(EACCES) << 0 << int(P::Unknown) << QStringList{};
        // Two entries were read before the failure, yet none are reported; a partial list could
        // make the third one look deleted.
        QTest::newRow("I/O error part-way") << "d" << int(EIO) << 2 << int(P::Unknown) << QStringList{};
        // A link in a folder's place is no folder: no listing follows it.
        QTest::newRow("a link") << "link" << 0 << 0 << int(P::Absent) << QStringList{};
    }

    void listingAndPresence()
    {
        QFETCH(QString, folder);
        QFETCH(int, err);
        QFETCH(int, after);
        QFETCH(int, listing);
        QFETCH(QStringList, names);
        QVERIFY(QDir().mkpath(path(QStringLiteral("d/b"))));
        QVERIFY(testsupport::writeFile(path(QStringLiteral("d/c.txt")), "c"));
        QVERIFY(testsupport::writeFile(path(QStringLiteral("d/a.txt")), "a"));
        QVERIFY(QFile::link(path(QStringLiteral("d")), path(QStringLiteral("link"))));
        auto faulty = std::make_shared<yfs::FaultyFileSystem>();
        if (err) {
            yfs::FaultyFileSystem::Rule rule;
            rule.op = yfs::FaultyFileSystem::OpList;
            rule.err = err;
            // For listings the limit counts entries and not bytes.
            rule.afterBytes = after;
            faulty->addRule(rule);
            // What lies below a folder that cannot be read cannot be looked at either.
            yfs::FaultyFileSystem::Rule stat;
            stat.op = yfs::FaultyFileSystem::OpStat;
            // The slash at the end limits the rule to what lies below the folder; the folder
            // itself can still be looked at.
            stat.pathContains = path(folder) + QLatin1Char('/');
            stat.err = err;
            faulty->addRule(stat);
        }
        FileSystem::ScopedBackend backend(faulty);
        const FileSystem::FolderListing listed = FileSystem::ListFolder(path(folder));
        QCOMPARE(int(listed.presence), listing);
        QCOMPARE(listed.complete(), listing == int(FileSystem::Presence::Present));
        QCOMPARE(listed.error.isError(), !listed.complete());
        QStringList got;
        for (const yfs::DirEntry &e : listed.entries) {
            got << e.name;
            QCOMPARE(FileSystem::EntryPresence(e), FileSystem::Presence::Present);
        }
        QCOMPARE(got, names);
        // The presence of an entry in it, through the same seam.
        const FileSystem::Presence inside = FileSystem::PathPresence(path(folder + QStringLiteral("/a.txt")));
        // For "link" the entry is Present although the listing was Absent: a link on the way to a
        // path is followed, one in the place of the listed folder is not.
        if (err)
            QCOMPARE(inside, FileSystem::Presence::Unknown);
        else if (folder == QLatin1String("d") || folder == QLatin1String("link"))
            QCOMPARE(inside, FileSystem::Presence::Present);
        else
            QCOMPARE(inside, FileSystem::Presence::Absent);
        // An empty path names nothing that could be looked at, so it is Unknown and not Absent.
        QCOMPARE(FileSystem::PathPresence(QString()), FileSystem::Presence::Unknown);
    }

    // A walk lists one folder after another into the same listing: each
    // reading stands alone, sorted, with no entry, error or presence of the
    // one before.
    void listingIntoAUsedListing()
    {
        QStringList many;
        // 7919 and 300 have no common factor, so i * 7919 % 300 gives each number from 0 to 299
        // once, in mixed order: 0, 119, 238, 57. Padding to three digits makes text order equal
        // number order.
        for (int i = 0; i < 300; ++i)
            many << QStringLiteral("f%1").arg((i * 7919) % 300, 3, 10, QLatin1Char('0'));
        QVERIFY(QDir().mkpath(path(QStringLiteral("many"))));
        // The content is the name itself, so the sizes are known: 4 bytes for "f119".
        for (const QString &name : qAsConst(many))
            QVERIFY(testsupport::writeFile(path(QStringLiteral("many/") + name), name.toUtf8()));
        QVERIFY(QDir().mkpath(path(QStringLiteral("few/z"))));
        QVERIFY(testsupport::writeFile(path(QStringLiteral("few/b")), "b"));
        QVERIFY(testsupport::writeFile(path(QStringLiteral("few/a")), "aa"));
        std::sort(many.begin(), many.end());
        const auto names = [](const FileSystem::FolderListing &listing) {
            QStringList out;
            for (const yfs::DirEntry &e : listing.entries)
                out << e.name;
            return out;
        };

        // One object serves the calls below, going from 300 entries to 3, then to none, then to 3
        // again, so leftovers would show.
        FileSystem::FolderListing listing;
        FileSystem::ListFolder(path(QStringLiteral("many")), &listing);
        QVERIFY(listing.complete());
        QCOMPARE(names(listing), many);
        for (const yfs::DirEntry &e : listing.entries)
            QCOMPARE(e.stat.size, qint64(e.name.size()));
        FileSystem::ListFolder(path(QStringLiteral("few")), &listing);
        QVERIFY(listing.complete());
        QCOMPARE(names(listing), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("z")}));
        QCOMPARE(listing.entries[0].stat.size, qint64(2));
        QVERIFY(listing.entries[2].stat.isDir);
        FileSystem::ListFolder(path(QStringLiteral("missing")), &listing);
        QCOMPARE(listing.presence, FileSystem::Presence::Absent);
        QVERIFY(listing.error.isError());
        QVERIFY(listing.entries.empty());
        FileSystem::ListFolder(path(QStringLiteral("few")), &listing);
        QVERIFY(listing.complete());
        QVERIFY(!listing.error.isError());
        QCOMPARE(names(listing).size(), 3);
    }

    void shellStandIns()
    {
        QCOMPARE(links_folder_path(), QString());
        // icon.ico does not exist, so success rests on writing desktop.ini into the folder and not
        // on the icon.
        QVERIFY(set_folder_custom_icon(root, path(QStringLiteral("icon.ico"))));
        QVERIFY(QFileInfo::exists(path(QStringLiteral("desktop.ini"))));
        QVERIFY(!set_folder_custom_icon(path(QStringLiteral("missing")), path(QStringLiteral("icon.ico"))));
        FileSystem::SetSyncRoot(root);
        QCOMPARE(FileSystem::SyncRoot(), root);
        // Emptied again so that later code in this process does not work with a folder that
        // cleanup() deletes.
        FileSystem::SetSyncRoot(QString());
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
