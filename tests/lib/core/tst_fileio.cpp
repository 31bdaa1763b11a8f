/*
 * Exercises the yfs file layer twice: through real() on a temporary folder, and through
 * FaultyFileSystem, whose rules make a chosen operation fail, stop after some bytes, write short
 * or run a callback. File tests work below m_dir, call the layer, then compare the reported Error
 * and what is on disk, so a right code with damaged data fails. Functions ending in _data supply
 * rows to the function of the same name without the ending, which fetches columns by name. QtTest
 * calls init() before each test and each row, so no test may count on files left by another.
 */
#include "fileio.h"
#include "filefixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using namespace yfs;

namespace {

// Byte i is 'a' + i % 26, so misplaced data shows: offset 100 holds 'w' (100 % 26 = 22), and
// neither 1000 nor 4096, the cut points used below, divides by 26.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    return data;
}

} // namespace

class TestFileIo : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void errnoBecomesErrorCodes_data();
    void errnoBecomesErrorCodes();
    void realFileReadWriteSeek();
    void realOpenFlags();
    void realRenameRemoveAndMakePath();
    void realListStatAndFreeSpace();
    void realFailuresSayWhy();
    void belowARootNothingFollowsALink_data();
    void belowARootNothingFollowsALink();

    void injectedFailures_data();
    void injectedFailures();
    void failAfterBytesKeepsWhatWentBefore();
    void shortWritesStillWriteEverything();
    void rulesCountAndFilter();
    void fileChangesUnderItsReader();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Owns the folder: replacing the pointer, or destroying the test object, deletes the folder
    // with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestFileIo::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestFileIo::errnoBecomesErrorCodes_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("code");
    QTest::newRow("ENOSPC") << ENOSPC << int(Error::NoSpaceOnDevice);
    // A used-up quota is reported like a full disk: to the writer both mean that no more bytes
    // fit.
    QTest::newRow("EDQUOT") << EDQUOT << int(Error::NoSpaceOnDevice);
    QTest::newRow("EACCES") << EACCES << int(Error::PermissionDenied);
    QTest::newRow("EPERM") << EPERM << int(Error::PermissionDenied);
    QTest::newRow("EROFS") << EROFS << int(Error::PermissionDenied);
    QTest::newRow("EEXIST") << EEXIST << int(Error::AlreadyExists);
    QTest::newRow("ENOENT") << ENOENT << int(Error::DoesNotExist);
    // ENOTDIR means that a parent in the path is a file, so nothing can exist below it; it shares
    // the code of a missing entry.
    QTest::newRow("ENOTDIR") << ENOTDIR << int(Error::DoesNotExist);
    QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << int(Error::CannotCreate);
    QTest::newRow("EBADF") << EBADF << int(Error::NotOpen);
    QTest::newRow("EIO") << EIO << int(Error::UnkownError);
}

void TestFileIo::errnoBecomesErrorCodes()
{
    QFETCH(int, err);
    QFETCH(int, code);
    const Error e = errorFromErrno(err, QStringLiteral("write /x/y"));
    QCOMPARE(e.code(), code);
    QVERIFY(e.isError());
    QVERIFY2(e.message().startsWith(QLatin1String("write /x/y: ")), qPrintable(e.message()));
    // "write /x/y: " is 12 characters long, so a longer message has at least one character after
    // the prefix.
    QVERIFY(e.message().size() > 12); // the system's text follows
}

// Takes one handle through its life: write 10000 bytes, read 50 from offset 100, cut the file to
// 4000, read across the new end, then close. The position carries over from step to step, so the
// expected numbers depend on this order.
void TestFileIo::realFileReadWriteSeek()
{
    auto fs = real();
    Error error;
    auto file = fs->open(path("a.bin"), Read | Write | Create | Truncate, &error);
    QVERIFY2(file, qPrintable(error.message()));
    const QByteArray data = pattern(10000);
    QVERIFY(!file->writeAll(data.constData(), data.size()).isError());
    QCOMPARE(file->pos(), qint64(10000));
    QCOMPARE(file->stat().size, qint64(10000));
    QVERIFY(!file->flush().isError());

    QVERIFY(!file->seek(100).isError());
    QCOMPARE(file->pos(), qint64(100));
    char buffer[50];
    QCOMPARE(file->read(buffer, sizeof buffer), qint64(50));
    QCOMPARE(QByteArray(buffer, 50), data.mid(100, 50));
    QCOMPARE(file->pos(), qint64(150));

    QVERIFY(!file->resize(4000).isError());
    QCOMPARE(file->stat().size, qint64(4000));
    QVERIFY(!file->seek(3990).isError());
    QCOMPARE(file->read(buffer, sizeof buffer), qint64(10)); // up to the new end
    // At the end of the file a read gives 0, which callers can tell from the -1 of a failure.
    QCOMPARE(file->read(buffer, sizeof buffer), qint64(0));
    QCOMPARE(file->path(), path("a.bin"));

    // A closed file says so, and closing twice is no failure.
    QVERIFY(!file->close().isError());
    QVERIFY(!file->close().isError());
    Error closed;
    QCOMPARE(file->read(buffer, 1, &closed), qint64(-1));
    QCOMPARE(closed.code(), int(Error::NotOpen));
    QCOMPARE(file->write("x", 1, &closed), qint64(-1));
    QCOMPARE(closed.code(), int(Error::NotOpen));
    QCOMPARE(file->seek(0).code(), int(Error::NotOpen));
    QCOMPARE(file->flush().code(), int(Error::NotOpen));
    QCOMPARE(file->resize(0).code(), int(Error::NotOpen));
    // a.bin is still on disk, but a closed handle has no file to describe, so its details say that
    // nothing exists.
    QVERIFY(!file->stat().exists);
}

// log.txt carries through the blocks: it grows from 5 to 8 bytes, then serves as the existing file
// that Exclusive must refuse, and last as the file opened for reading.
void TestFileIo::realOpenFlags()
{
    auto fs = real();
    QVERIFY(testsupport::writeFile(path("log.txt"), "12345"));

    // Appending starts, and reports its position, at the end.
    auto append = fs->open(path("log.txt"), Write | Append);
    QVERIFY(append);
    QCOMPARE(append->pos(), qint64(5));
    QVERIFY(!append->writeAll("678", 3).isError());
    QCOMPARE(append->pos(), qint64(8));
    append.reset();
    QCOMPARE(testsupport::readFile(path("log.txt")), QByteArray("12345678"));

    Error error;
    QVERIFY(!fs->open(path("log.txt"), Write | Create | Exclusive, &error));
    QCOMPARE(error.code(), int(Error::AlreadyExists));
    QVERIFY(!fs->open(path("missing.txt"), Read, &error));
    QCOMPARE(error.code(), int(Error::DoesNotExist));

    auto secret = fs->open(path("secret.txt"), Write | Create | Exclusive | Private);
    QVERIFY(secret);
    // The mask drops the file type and leaves the permission bits: read and write for the owner,
    // nothing for others. Exclusive ensures that the mode is that of a newly made file.
    QCOMPARE(secret->stat().mode & 0777, uint(0600));

    // Reading only: writing fails, reading works.
    auto reader = fs->open(path("log.txt"), Read);
    QVERIFY(reader);
    // The handle is open, yet the code is NotOpen: writing to a descriptor opened for reading
    // gives EBADF, which maps to that code.
    QCOMPARE(reader->write("x", 1, &error), qint64(-1));
    QCOMPARE(error.code(), int(Error::NotOpen));
}

// The last argument of rename() says whether an existing target may be replaced. The content
// travels from "from" over "to" to "moved", which then stands in the way of makePath() and is
// removed at the end.
void TestFileIo::realRenameRemoveAndMakePath()
{
    auto fs = real();
    QVERIFY(testsupport::writeFile(path("from"), "new"));
    QVERIFY(testsupport::writeFile(path("to"), "old"));
    QCOMPARE(fs->rename(path("from"), path("to"), false).code(), int(Error::AlreadyExists));
    QCOMPARE(testsupport::readFile(path("to")), QByteArray("old"));
    QVERIFY(!fs->rename(path("from"), path("to"), true).isError());
    QCOMPARE(testsupport::readFile(path("to")), QByteArray("new"));
    QVERIFY(!QFile::exists(path("from")));
    QVERIFY(!fs->rename(path("to"), path("moved"), false).isError());
    QCOMPARE(fs->rename(path("gone"), path("x"), false).code(), int(Error::DoesNotExist));

    QVERIFY(!fs->makePath(path("a/b/c")).isError());
    QVERIFY(QFileInfo(path("a/b/c")).isDir());
    QVERIFY(!fs->makePath(path("a/b/c")).isError()); // there already
    QVERIFY(fs->makePath(path("moved/sub")).isError()); // a file stands in the way

    // a/b still holds c. The code is the same as for a refused rename, so from remove() it means a
    // folder with content.
    QCOMPARE(fs->remove(path("a/b")).code(), int(Error::AlreadyExists)); // not empty
    QVERIFY(!fs->remove(path("a/b/c")).isError());
    QVERIFY(!fs->remove(path("moved")).isError());
    QCOMPARE(fs->remove(path("moved")).code(), int(Error::DoesNotExist));
}

void TestFileIo::realListStatAndFreeSpace()
{
    auto fs = real();
    QVERIFY(testsupport::writeFile(path("one"), "1"));
    QVERIFY(fs->makePath(path("sub")).isError() == false);
    QVERIFY(QFile::link(path("one"), path("link")));
    QStringList names = fs->list(m_dir->path());
    names.sort();
    QCOMPARE(names, QStringList({"link", "one", "sub"}));

    Error error;
    // An empty list alone could also mean an empty folder; the error is what tells a missing
    // folder apart.
    QVERIFY(fs->list(path("nothing"), &error).isEmpty());
    QCOMPARE(error.code(), int(Error::DoesNotExist));

    const FileStat file = fs->stat(path("one"));
    QVERIFY(file.exists && file.isFile && !file.isDir && !file.isLink);
    QCOMPARE(file.size, qint64(1));
    QVERIFY(file.modifiedMs > 0);
    QVERIFY(file.inode != 0);
    QVERIFY(fs->stat(path("sub")).isDir);
    QVERIFY(fs->stat(path("link")).isLink); // the link itself, not its target

    Error none;
    // A missing path, even below a missing folder, is an answer and not a failure: exists is false
    // and the error stays unset.
    const FileStat missing = fs->stat(path("none/deeper"), &none);
    QVERIFY(!missing.exists);
    QVERIFY(!none.isError());

    // Free space of a path still to be made is that of its volume.
    const qint64 free = fs->freeSpace(path("not/yet/made"));
    QVERIFY(free > 0);
    // Other processes may use the disk between the two calls, so a difference below 64 MiB is
    // accepted.
    QVERIFY(qAbs(free - fs->freeSpace(m_dir->path())) < 64 * 1024 * 1024);
}

void TestFileIo::belowARootNothingFollowsALink_data()
{
    QTest::addColumn<QString>("op");
    QTest::newRow("open through a linked folder") << "open";
    QTest::newRow("open a linked file") << "open-file";
    QTest::newRow("make folders through a link") << "make";
    QTest::newRow("rename into a linked folder") << "rename";
    QTest::newRow("remove through a linked folder") << "remove";
    QTest::newRow("a path outside the root") << "outside";
}

// Tries to reach a folder outside the root through links and through "..", one way per row, then
// checks that the file there is untouched. The second half repeats the operations on plain
// folders, so a layer that refused everything would fail too.
void TestFileIo::belowARootNothingFollowsALink()
{
    QFETCH(QString, op);
    // root/sub is a real folder; root/link leads to a folder outside the root.
    const QString root = path(QStringLiteral("root"));
    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(testsupport::writeFile(outside + QStringLiteral("/victim"), "outside"));
    QVERIFY(QFile::link(outside, root + QStringLiteral("/link")));
    QVERIFY(QFile::link(outside + QStringLiteral("/victim"), root + QStringLiteral("/sub/file")));
    QVERIFY(testsupport::writeFile(root + QStringLiteral("/sub/plain"), "plain"));
    std::shared_ptr<FileSystem> fs = real();

    Error refused;
    if (op == QLatin1String("open")) {
        QVERIFY(!fs->openBelow(root, root + QStringLiteral("/link/victim"), Read | Write | Create, &refused));
    } else if (op == QLatin1String("open-file")) {
        // Here the folders are real and the last name itself is the link, so checking the parents
        // alone is not enough.
        QVERIFY(!fs->openBelow(root, root + QStringLiteral("/sub/file"), Read | Write | Create, &refused));
    } else if (op == QLatin1String("make")) {
        refused = fs->makePathBelow(root, root + QStringLiteral("/link/new/deeper"));
    } else if (op == QLatin1String("rename")) {
        // Replacing is allowed, so the existing victim is no reason to fail and the code must come
        // from the link in the target's path.
        refused = fs->renameBelow(root, root + QStringLiteral("/sub/plain"), root + QStringLiteral("/link/victim"), true);
    } else if (op == QLatin1String("remove")) {
        refused = fs->removeBelow(root, root + QStringLiteral("/link/victim"));
    } else {
        // The text starts with the root, but ".." climbs out of it, so comparing prefixes would
        // let this path through.
        QVERIFY(!fs->openBelow(root, root + QStringLiteral("/../outside/victim"), Read | Write, &refused));
    }
    QCOMPARE(refused.code(), int(Error::PermissionDenied));
    // Finding exactly one entry also catches a folder made through the link in the "make" row.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("victim")});
    QFile victim(outside + QStringLiteral("/victim"));
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("outside"));

    // The same operations on plain folders below the root work.
    QVERIFY(!fs->makePathBelow(root, root + QStringLiteral("/sub/new/deeper")).isError());
    auto file = fs->openBelow(root, root + QStringLiteral("/sub/new/deeper/f"), Write | Create, &refused);
    QVERIFY(file);
    QVERIFY(!file->writeAll("x", 1).isError());
    QVERIFY(!file->setModified(1500000000).isError());
    file->close();
    QCOMPARE(QFileInfo(root + QStringLiteral("/sub/new/deeper/f")).lastModified().toSecsSinceEpoch(), qint64(1500000000));
    QVERIFY(!fs->renameBelow(root, root + QStringLiteral("/sub/new/deeper/f"), root + QStringLiteral("/sub/g"), false).isError());
    QVERIFY(!fs->removeBelow(root, root + QStringLiteral("/sub/g")).isError());
    QVERIFY(!QFile::exists(root + QStringLiteral("/sub/g")));
}

void TestFileIo::realFailuresSayWhy()
{
    auto fs = real();
    Error error;
    // 300 characters exceed the 255 bytes that common file systems allow for one name, so the
    // system answers ENAMETOOLONG.
    const QString tooLong = path(QString(300, QLatin1Char('n')));
    QVERIFY(!fs->open(tooLong, Write | Create, &error));
    QCOMPARE(error.code(), int(Error::CannotCreate));
    QVERIFY(error.message().contains(QLatin1String("open ")));
    QCOMPARE(fs->makePath(tooLong).code(), int(Error::CannotCreate));
}

// Every operation of the faulty file system fails with the scripted errno,
// reported as the matching Error, and leaves the disk as it was.
void TestFileIo::injectedFailures_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("code");
    const struct
    {
        const char *name;
        int err;
        int code;
    } errors[] = {{"ENOSPC", ENOSPC, Error::NoSpaceOnDevice},
                  {"EIO", EIO, Error::UnkownError},
                  {"EACCES", EACCES, Error::PermissionDenied},
                  {"ENAMETOOLONG", ENAMETOOLONG, Error::CannotCreate}};
    const struct
    {
        const char *name;
        FaultyFileSystem::Op op;
    } ops[] = {{"open", FaultyFileSystem::OpOpen},       {"read", FaultyFileSystem::OpRead},
               {"write", FaultyFileSystem::OpWrite},     {"stat", FaultyFileSystem::OpStat},
               {"rename", FaultyFileSystem::OpRename},   {"remove", FaultyFileSystem::OpRemove},
               {"makePath", FaultyFileSystem::OpMakePath}, {"list", FaultyFileSystem::OpList},
               {"freeSpace", FaultyFileSystem::OpFreeSpace}, {"flush", FaultyFileSystem::OpFlush},
               {"resize", FaultyFileSystem::OpResize}};
    // Builds the cross product: 11 operations times 4 errors gives 44 rows, named like "open
    // ENOSPC".
    for (const auto &o : ops) {
        for (const auto &e : errors)
            QTest::addRow("%s %s", o.name, e.name) << int(o.op) << e.err << e.code;
    }
}

// Installs one rule, runs the operation it names, and checks the code, the rule count and the
// file's content. Preparing steps, such as opening the file before a failing read, must succeed,
// since the rule applies to its own operation alone.
void TestFileIo::injectedFailures()
{
    QFETCH(int, op);
    QFETCH(int, err);
    QFETCH(int, code);
    QVERIFY(testsupport::writeFile(path("file"), "content"));
    FaultyFileSystem fs;
    FaultyFileSystem::Rule rule;
    rule.op = FaultyFileSystem::Op(op);
    rule.err = err;
    fs.addRule(rule);

    Error error;
    char buffer[16];
    switch (FaultyFileSystem::Op(op)) {
    case FaultyFileSystem::OpOpen:
        QVERIFY(!fs.open(path("file"), Read, &error));
        break;
    case FaultyFileSystem::OpRead: {
        auto file = fs.open(path("file"), Read);
        QVERIFY(file);
        QCOMPARE(file->read(buffer, sizeof buffer, &error), qint64(-1));
        break;
    }
    case FaultyFileSystem::OpWrite: {
        // Opened without Truncate: otherwise opening would empty the file and the content check at
        // the end would fail.
        auto file = fs.open(path("file"), Write);
        QVERIFY(file);
        QCOMPARE(file->write("xx", 2, &error), qint64(-1));
        // The rule sets no limit on how often it fires, so a second call fails as well, this time
        // with the code in the returned Error.
        QCOMPARE(file->writeAll("xx", 2).code(), code);
        break;
    }
    case FaultyFileSystem::OpStat:
        QVERIFY(!fs.stat(path("file"), &error).exists);
        break;
    case FaultyFileSystem::OpRename:
        error = fs.rename(path("file"), path("other"), true);
        QVERIFY(!QFile::exists(path("other")));
        break;
    case FaultyFileSystem::OpRemove:
        error = fs.remove(path("file"));
        break;
    case FaultyFileSystem::OpMakePath:
        error = fs.makePath(path("dir/sub"));
        QVERIFY(!QFile::exists(path("dir")));
        break;
    case FaultyFileSystem::OpList:
        QVERIFY(fs.list(m_dir->path(), &error).isEmpty());
        break;
    case FaultyFileSystem::OpFreeSpace:
        QCOMPARE(fs.freeSpace(m_dir->path(), &error), qint64(-1));
        break;
    case FaultyFileSystem::OpFlush: {
        auto file = fs.open(path("file"), Write);
        QVERIFY(file);
        error = file->flush();
        break;
    }
    case FaultyFileSystem::OpResize: {
        auto file = fs.open(path("file"), Write);
        QVERIFY(file);
        error = file->resize(0);
        break;
    }
    }
    QCOMPARE(error.code(), code);
    QVERIFY(fs.fired() >= 1);
    QCOMPARE(testsupport::readFile(path("file")), QByteArray("content"));
}

// Installs two rules at once, each bound to its own operation: writing fails with ENOSPC after
// 4096 bytes and reading with EIO after 1000. Bytes before the limit must get through unchanged.
void TestFileIo::failAfterBytesKeepsWhatWentBefore()
{
    FaultyFileSystem fs;
    FaultyFileSystem::Rule full;
    full.op = FaultyFileSystem::OpWrite;
    full.err = ENOSPC;
    full.afterBytes = 4096;
    fs.addRule(full);
    FaultyFileSystem::Rule broken;
    broken.op = FaultyFileSystem::OpRead;
    broken.err = EIO;
    broken.afterBytes = 1000;
    fs.addRule(broken);

    const QByteArray data = pattern(10000);
    auto out = fs.open(path("out"), Write | Create | Truncate);
    QVERIFY(out);
    const Error error = out->writeAll(data.constData(), data.size());
    QCOMPARE(error.code(), int(Error::NoSpaceOnDevice));
    out.reset();
    QCOMPARE(testsupport::readFile(path("out")), data.left(4096));

    auto in = fs.open(path("out"), Read);
    QVERIFY(in);
    char buffer[4096];
    QCOMPARE(in->read(buffer, sizeof buffer), qint64(1000)); // cut at the failing byte
    QCOMPARE(QByteArray(buffer, 1000), data.left(1000));
    Error readError;
    // The error comes with the next call: the bytes before the limit are handed over first, so the
    // reader loses none of them.
    QCOMPARE(in->read(buffer, sizeof buffer, &readError), qint64(-1));
    QCOMPARE(readError.code(), int(Error::UnkownError));
}

// A write takes at most 100 bytes and reports no error, so writeAll() has to go on from where the
// last write stopped.
void TestFileIo::shortWritesStillWriteEverything()
{
    FaultyFileSystem fs;
    FaultyFileSystem::Rule shortWrite;
    shortWrite.op = FaultyFileSystem::OpWrite;
    shortWrite.shortWrite = 100;
    fs.addRule(shortWrite);
    const QByteArray data = pattern(1050);
    auto out = fs.open(path("short"), Write | Create | Truncate);
    QVERIFY(out);
    QCOMPARE(out->write(data.constData(), data.size()), qint64(100));
    QVERIFY(!out->writeAll(data.constData() + 100, data.size() - 100).isError());
    // One write() plus ten calls inside writeAll(): the remaining 950 bytes go as nine times 100
    // and once 50, and that last call counts as well.
    QCOMPARE(fs.fired(), 11);
    out.reset();
    QCOMPARE(testsupport::readFile(path("short")), data);
}

void TestFileIo::rulesCountAndFilter()
{
    FaultyFileSystem fs;
    FaultyFileSystem::Rule once;
    once.op = FaultyFileSystem::OpStat;
    once.err = EIO;
    once.times = 1;
    once.pathContains = QStringLiteral("target");
    fs.addRule(once);
    // This rule sets no err, so the call does not fail; it returns the number given here instead.
    FaultyFileSystem::Rule space;
    space.op = FaultyFileSystem::OpFreeSpace;
    space.freeSpace = 12345;
    fs.addRule(space);
    QVERIFY(testsupport::writeFile(path("target"), "t"));
    QVERIFY(testsupport::writeFile(path("other"), "o"));

    Error error;
    QVERIFY(fs.stat(path("other"), &error).exists); // filtered out by path
    QVERIFY(!error.isError());
    QVERIFY(!fs.stat(path("target"), &error).exists);
    QCOMPARE(error.code(), int(Error::UnkownError));
    Error again;
    QVERIFY(fs.stat(path("target"), &again).exists); // fired its one time
    QVERIFY(!again.isError());
    QCOMPARE(fs.freeSpace(m_dir->path()), qint64(12345));
    // One hit on stat and one on freeSpace; calls that the rules let pass are not counted.
    QCOMPARE(fs.fired(), 2);

    fs.clearRules();
    QVERIFY(fs.freeSpace(m_dir->path()) != 12345);
    QCOMPARE(fs.fired(), 2);
}

// A file that changes under its reader: once the reader has 4096 bytes, the
// file is rewritten; the reader then reads the new content on, and its
// file's details show the change.
void TestFileIo::fileChangesUnderItsReader()
{
    // The lengths differ, 8192 against 12000, so the size alone proves the change even if time
    // stamp and inode stay equal. 'Z' does not occur in the old content, so the two cannot be
    // confused.
    const QByteArray before = pattern(8192);
    const QByteArray after(12000, 'Z');
    QVERIFY(testsupport::writeFile(path("live"), before));
    FaultyFileSystem fs;
    int reached = 0;
    FaultyFileSystem::Rule change;
    change.op = FaultyFileSystem::OpRead;
    // With no err set, reaching 4096 bytes runs onReach instead of failing the read.
    change.afterBytes = 4096;
    change.times = 1;
    // QVERIFY and QCOMPARE return from the lambda alone, so a failure here is recorded while the
    // reading loop goes on.
    change.onReach = [&](const QString &p) {
        ++reached;
        QFile rewrite(p); // in place: the reader's handle sees it
        QVERIFY(rewrite.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(rewrite.write(after), qint64(after.size()));
    };
    fs.addRule(change);

    auto in = fs.open(path("live"), Read);
    QVERIFY(in);
    const FileStat opened = in->stat();
    QByteArray got;
    // 3000 does not divide 4096, so the second read would run across the point of change; it has
    // to stop after 1096 bytes for the first 4096 to be old content.
    char buffer[3000];
    for (int guard = 0; guard < 100; ++guard) {
        const qint64 n = in->read(buffer, sizeof buffer);
        QVERIFY(n >= 0);
        if (n == 0)
            break;
        got.append(buffer, int(n));
    }
    QCOMPARE(reached, 1);
    QCOMPARE(got.left(4096), before.left(4096));
    // The reader keeps its position, so it continues at offset 4096 of the new content and gets
    // the last 7904 bytes.
    QCOMPARE(got.mid(4096), after.mid(4096)); // read on in the new content
    const FileStat now = fs.stat(path("live"));
    QVERIFY(now.size != opened.size || now.inode != opened.inode || now.modifiedMs != opened.modifiedMs);
}

QTEST_GUILESS_MAIN(TestFileIo)
#include "tst_fileio.moc"
