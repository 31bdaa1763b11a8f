// The sync engine's local file copy, the folder tree listing, the names it
// recognises, folder icons and the decoration of the sync root.

#include "bookmarks.h"
#include "capturedlog.h"
#include "filefixtures.h"
#include "fileio.h"
#include "filesystem.h"
#include "foldericon.h"
#include "syncrootdecoration.h"
#include "yfilecopy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace YSync;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Gives lower-case hex, because toHex() writes a to f in lower case; the upper-case row in
// copies() depends on that.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Makes repeatable content without storing any. The i / 7 term breaks the 256-byte cycle of i *
// 131: bytes 65536 apart differ by 146 or 147 modulo 256, so a block copied twice or out of place
// changes the content. A size of 0 gives an empty array.
QByteArray bytes(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + i / 7) & 0xff);
    return b;
}

} // namespace

// Each test builds real files in a temporary folder, calls one part of the engine and then checks
// both the returned result and what is on disk. The copy tests fill a CopyFileInstance, hand its
// address to YFileCopy and look at source, temporary and destination afterwards. Slots ending in
// _data supply the rows for the slot of the same name, which QtTest runs once per row.
class TestFileCopy : public QObject
{
    Q_OBJECT

private slots:
    void copies_data();
    void copies();
    void neverReplacesWhatIsThere();
    void stopsOnAFailedWrite();
    void listsTheWholeTree();
    void recognisesNames_data();
    void recognisesNames();
    void sharedFolderIcon();
    void decoratesAndUndecoratesTheRoot();

private:
    // Shared by the three copy tests and all their rows, so every job needs file names of its own.
    // Tests that look at a whole folder make their own directory instead.
    QTemporaryDir m_dir;
};

void TestFileCopy::copies_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("checksum"); // "" = the content's own, lower case
    QTest::addColumn<qint64>("declaredSize"); // -1 = the content's own
    QTest::addColumn<bool>("ok");

    // The checksum is written out here rather than computed by md5(), so this row also holds if
    // the helper changes. The declared size becomes 0.
    QTest::newRow("empty") << 0 << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e") << qint64(-1) << true;
    QTest::newRow("several chunks and a tail") << 3 * 65536 + 17 << QString() << qint64(-1) << true;
    // UPPER is a marker that copies() turns into the content's checksum in capitals; the copy must
    // accept either case.
    QTest::newRow("upper-case checksum") << 1000 << QStringLiteral("UPPER") << qint64(-1) << true;
    // Well formed, but not the checksum of the content, so the copy has to be refused after
    // comparing.
    QTest::newRow("another checksum") << 1000 << QStringLiteral("0123456789abcdef0123456789abcdef") << qint64(-1)
                                      << false;
    // The checksum is right and only the size is one byte short of the 1000 written, so the size
    // alone must cause the refusal.
    QTest::newRow("another size") << 1000 << QString() << qint64(999) << false;
}

void TestFileCopy::copies()
{
    QFETCH(int, size);
    QFETCH(QString, checksum);
    QFETCH(qint64, declaredSize);
    QFETCH(bool, ok);

    const QByteArray content = bytes(size);
    CopyFileInstance job;
    // The row's name goes into both paths, so a destination left by one row cannot block the next.
    job.source = m_dir.filePath(QStringLiteral("src-%1").arg(QTest::currentDataTag()));
    job.destination = m_dir.filePath(QStringLiteral("dst-%1").arg(QTest::currentDataTag()));
    job.temporary = job.destination + QStringLiteral(".yelvoclouddownload");
    job.size = declaredSize < 0 ? content.size() : declaredSize;
    job.checksum = checksum.isEmpty() ? md5(content) : checksum == QLatin1String("UPPER") ? md5(content).toUpper() : checksum;
    // A fixed time in the past: a copy that merely kept the time of writing would fail the
    // comparison below.
    job.modified = 1500000000;
    QVERIFY(writeFile(job.source, content));

    const CopyResult result = YFileCopy(&job).copy();
    QCOMPARE(result.ok, ok);
    QVERIFY(result.first.isEmpty() && result.newPath.isEmpty());
    // Nothing is left half-way: either the copy is in place, or nothing is.
    QVERIFY(!QFileInfo::exists(job.temporary));
    QCOMPARE(QFileInfo::exists(job.destination), ok);
    if (ok) {
        QCOMPARE(readFile(job.destination), content);
        QCOMPARE(QFileInfo(job.destination).lastModified().toSecsSinceEpoch(), qint64(1500000000));
    }
    QCOMPARE(readFile(job.source), content);
}

void TestFileCopy::neverReplacesWhatIsThere()
{
    const QByteArray content("the content the download needs");
    CopyFileInstance job;
    job.source = m_dir.filePath(QStringLiteral("same-src"));
    job.destination = m_dir.filePath(QStringLiteral("users-file"));
    job.temporary = job.destination + QStringLiteral(".yelvoclouddownload");
    job.size = content.size();
    job.checksum = md5(content);
    QVERIFY(writeFile(job.source, content));
    // The user's file came to the destination meanwhile.
    QVERIFY(writeFile(job.destination, "the user's own"));
    // Size and checksum both fit, which leaves the occupied destination as the reason for the
    // refusal.
    QVERIFY(!YFileCopy(&job).copy().ok);
    QCOMPARE(readFile(job.destination), QByteArray("the user's own"));
    QVERIFY(!QFileInfo::exists(job.temporary));

    // Without a job there is nothing to do.
    QVERIFY(!YFileCopy(nullptr).copy().ok);
    // A source that is gone.
    job.source = m_dir.filePath(QStringLiteral("gone"));
    // A free destination, so that the missing source is what fails and not the file already
    // standing at the old one.
    job.destination = m_dir.filePath(QStringLiteral("free"));
    QVERIFY(!YFileCopy(&job).copy().ok);
    QVERIFY(!QFileInfo::exists(job.destination));
}

void TestFileCopy::stopsOnAFailedWrite()
{
    const QByteArray content = bytes(200000);
    CopyFileInstance job;
    job.source = m_dir.filePath(QStringLiteral("big-src"));
    job.destination = m_dir.filePath(QStringLiteral("big-dst"));
    job.temporary = job.destination + QStringLiteral(".yelvoclouddownload");
    job.size = content.size();
    job.checksum = md5(content);
    // Written before the faulty backend is installed, so the fault can only meet the copy itself.
    QVERIFY(writeFile(job.source, content));
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule full;
    full.op = yfs::FaultyFileSystem::OpWrite;
    // Matches the temporary file as well, since its name is the destination's plus a suffix, but
    // not big-src.
    full.pathContains = QStringLiteral("big-dst");
    full.err = ENOSPC;
    // Well below the 200000 bytes of the source, so the write fails partway and there is a partial
    // file to clear away.
    full.afterBytes = 70000;
    faulty->addRule(full);
    FileSystem::ScopedBackend backend(faulty);
    QVERIFY(!YFileCopy(&job).copy().ok);
    // Shows that the copy failed because of the injected fault and not for some other reason.
    QVERIFY(faulty->fired() > 0);
    QVERIFY(!QFileInfo::exists(job.destination));
    QVERIFY(!QFileInfo::exists(job.temporary));
}

void TestFileCopy::listsTheWholeTree()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    QStringList folders;
    QStringList files;
    QVERIFY(listRecursive(QDir(root), folders, files));
    QVERIFY(folders.isEmpty() && files.isEmpty());

    QVERIFY(QDir().mkpath(root + QStringLiteral("/a/b/.hidden")));
    QVERIFY(writeFile(root + QStringLiteral("/top.txt"), "1"));
    QVERIFY(writeFile(root + QStringLiteral("/a/b/.hidden/.yelvocloud"), "2"));
    QVERIFY(writeFile(root + QStringLiteral("/a/x.txt"), "3"));
    // Following this link would list the content of a second time under link-to-a.
    QVERIFY(QFile::link(root + QStringLiteral("/a"), root + QStringLiteral("/link-to-a")));
    QVERIFY(QFile::link(root + QStringLiteral("/top.txt"), root + QStringLiteral("/a/link-to-top")));
    QVERIFY(listRecursive(QDir(root), folders, files));
    // Links are left out; a folder comes before what it holds.
    QStringList sortedFolders = folders;
    // Sorts a copy, because the order check below needs the list as it was returned.
    sortedFolders.sort();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(sortedFolders, (QStringList{root + QStringLiteral("/a"), root + QStringLiteral("/a/b"),
                                         root + QStringLiteral("/a/b/.hidden")}));
    QVERIFY(folders.indexOf(root + QStringLiteral("/a")) < folders.indexOf(root + QStringLiteral("/a/b")));
    files.sort();
    QCOMPARE(files, (QStringList{root + QStringLiteral("/a/b/.hidden/.yelvocloud"), root + QStringLiteral("/a/x.txt"),
                                 root + QStringLiteral("/top.txt")}));
}

// Names are matched with their case: the same name in other capitals is not recognised. The paths
// are never created, and each row asks both functions, so a name of one kind must not pass for the
// other.
void TestFileCopy::recognisesNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("dotfile");
    QTest::addColumn<bool>("desktopIni");
    QTest::newRow("dotfile") << "/s/Shared/.yelvocloud" << true << false;
    QTest::newRow("dotfile in capitals") << "/s/Shared/.YelvoCloud" << false << false;
    QTest::newRow("icon record") << "/s/Shared/desktop.ini" << false << true;
    QTest::newRow("icon record in capitals") << "/s/Shared/Desktop.ini" << false << false;
    QTest::newRow("plain") << "/s/Shared/a.txt" << false << false;
}

void TestFileCopy::recognisesNames()
{
    QFETCH(QString, path);
    QFETCH(bool, dotfile);
    QFETCH(bool, desktopIni);
    QCOMPARE(isShareDotfile(path), dotfile);
    QCOMPARE(isDesktopIni(path), desktopIni);
}

void TestFileCopy::sharedFolderIcon()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Shared"));
    QVERIFY(QDir().mkpath(folder));
    // Nothing to take away.
    QVERIFY(!unsetCustomIcon(folder));

    // A record that came along (another icon) is replaced by the shared-folder icon.
    QVERIFY(writeFile(folder + QStringLiteral("/desktop.ini"), "[.ShellClassInfo]\r\nIconFile=C:\\other.ico\r\n"));
    // Reads like a query, but it is the only step between the foreign record and the shared icon
    // found below: the replacement happens in this call.
    QVERIFY(hasDesktopIni(folder));
    QString icon;
    QVERIFY(platform::hasFolderIcon(folder, &icon));
    QCOMPARE(icon, sharedIconPath());

    QVERIFY(setCustomIcon(folder, QStringLiteral("/opt/icons/x.ico")));
    QVERIFY(platform::hasFolderIcon(folder, &icon));
    QCOMPARE(icon, QStringLiteral("/opt/icons/x.ico"));
    QVERIFY(!setCustomIcon(dir.filePath(QStringLiteral("missing")), QStringLiteral("/opt/icons/x.ico")));

    // Returns true only now that there is an icon to remove; the same call on the bare folder
    // above returned false. The desktop.ini goes with it.
    QVERIFY(unsetCustomIcon(folder));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/desktop.ini")));
    QVERIFY(!platform::hasFolderIcon(folder));
}

void TestFileCopy::decoratesAndUndecoratesTheRoot()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Yelvocloud"));
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(QFileInfo(platform::Bookmarks::filePath()).path()));
    // One foreign entry, compared byte for byte after the root's own entry has been added and
    // removed.
    QVERIFY(writeFile(platform::Bookmarks::filePath(), "file:///home/someone/Music Music\n"));

    {
        // The capture ends with this block, so the later calls cannot add to the count of icon
        // lines.
        CapturedLog log;
        QVERIFY(decorateSyncRoot(root));
        // One line names the icon; nothing is amiss.
        QCOMPARE(log.count(productIconPath()), 1);
        QVERIFY2(!log.contains(QStringLiteral("WARN")), qPrintable(log.lines().join('\n')));
    }
    QVERIFY(platform::Bookmarks::contains(root));
    QCOMPARE(platform::Bookmarks::displayName(root), syncRootDisplayName());
    QString icon;
    QVERIFY(platform::hasFolderIcon(root, &icon));
    QCOMPARE(icon, productIconPath());
    // The record points at the icon the client installed in the user's data.
    QVERIFY(icon.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + '/'));
    QVERIFY(readFile(icon).contains("<svg"));
    // Again at the next start: still one entry, and an icon that differs
    // (an older client's) is replaced.
    const QByteArray installed = readFile(icon);
    QVERIFY(writeFile(icon, "<svg/>"));
    QVERIFY(decorateSyncRoot(root));
    // Counts the root's path in the raw file: a second entry for the same folder would give 2.
    QCOMPARE(readFile(platform::Bookmarks::filePath()).count(QFile::encodeName(root)), 1);
    QCOMPARE(readFile(icon), installed);

    QVERIFY(undecorateSyncRoot(root));
    QVERIFY(!platform::Bookmarks::contains(root));
    QVERIFY(!platform::hasFolderIcon(root));
    // The user's other places stay.
    QCOMPARE(readFile(platform::Bookmarks::filePath()), QByteArray("file:///home/someone/Music Music\n"));

    // A record the user made with another icon is not ours to take away.
    QVERIFY(platform::setFolderIcon(root, QStringLiteral("/usr/share/icons/mine.png")));
    // Succeeds although the bookmark is already gone and the icon stays: finding nothing of its
    // own to remove is no failure.
    QVERIFY(undecorateSyncRoot(root));
    QVERIFY(platform::hasFolderIcon(root));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFileCopy)
#include "tst_filecopy.moc"
