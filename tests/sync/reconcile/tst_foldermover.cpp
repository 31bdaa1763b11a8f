// The folder mover and the copy event: a folder moved file by file loses
// nothing, and a copy event ends once, an abort included.

#include "filefixtures.h"
#include "fileio.h"
#include "filesystem.h"
#include "foldericon.h"
#include "foldermover.h"
#include "ignorelist.h"
#include "ycopyevent.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

using namespace YSync;
using testsupport::readFile;

namespace {

QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Every file below folder, relative, with its content.
QMap<QString, QByteArray> files(const QString &folder)
{
    // QMap keeps its keys sorted, so two trees compare equal whatever order the directories are
    // read in, and keys() can be held against a sorted list.
    QMap<QString, QByteArray> out;
    // Hidden is needed for names such as Two/.hidden, which would otherwise drop out of every
    // comparison unnoticed. Folders are not listed, so an empty folder has to be checked
    // separately.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        // The + 1 takes off the slash after folder: with folder "/t/From", the path
        // "/t/From/One/b.txt" becomes "One/b.txt". That lets source and destination be compared
        // although their roots differ. It also means folder must come without a slash at its end.
        out.insert(p.mid(folder.size() + 1), readFile(p));
    }
    return out;
}

// Writes a file, making its folders first.
bool writeFile(const QString &path, const QByteArray &data)
{
    // mkpath succeeds on a folder that is already there, so several files can go into one folder.
    // If it fails, nothing is written and the caller's QVERIFY sees false.
    return QDir().mkpath(QFileInfo(path).path()) && testsupport::writeFile(path, data);
}

} // namespace

// The moves run on real files in a temporary directory. Faults and edits by the user are brought
// in by exchanging the file system backend for the length of one test.
class TestFolderMover : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void movesEveryFileAndRemovesTheSource();
    void aFileThatCannotMoveStaysWithItsSource();
    void rewritesOnlyTheLeadingPrefix();
    void ontoItselfAndUncreatableDestination();
    void sharedFolderArrivesWithItsIcon();
    void neverMovesOverWhatIsThere();
    void keepsWhatTheUserAddsMeanwhile();
    void acrossVolumesKeepsAFileEditedDuringItsCopy_data();
    void acrossVolumesKeepsAFileEditedDuringItsCopy();
    void copyEventCompletesOnce();
    void abortedCopyEventCompletesOnce();

private:
    // Assigning a new directory in init() destroys the one before together with its content, so no
    // test sees files left by another.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_source;
    QString m_destination;
};

void TestFolderMover::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_source = m_dir->filePath(QStringLiteral("sync/From"));
    // The parent folder Else is not made here, so the mover has to create it on the way to the
    // destination.
    m_destination = m_dir->filePath(QStringLiteral("sync/Else/To"));
    QVERIFY(QDir().mkpath(m_source));
}

void TestFolderMover::movesEveryFileAndRemovesTheSource()
{
    QVERIFY(writeFile(m_source + QStringLiteral("/a.txt"), "a"));
    QVERIFY(QDir().mkpath(m_source + QStringLiteral("/One/Empty")));
    QVERIFY(writeFile(m_source + QStringLiteral("/One/b.txt"), QByteArray(100000, 'b')));
    QVERIFY(writeFile(m_source + QStringLiteral("/Two/.hidden"), "h"));
    // Taken before the move, because the source is gone afterwards.
    const auto before = files(m_source);
    auto ignore = std::make_shared<YIgnoreList>();

    FolderMover mover(m_source, m_destination, ignore);
    const FolderMoveResult r = mover.move();
    QCOMPARE(r.files, qint64(3));
    // One, One/Empty and Two; the source folder itself is not counted.
    QCOMPARE(r.folders, qint64(3));
    QCOMPARE(r.failedFiles, qint64(0));
    // 1 byte of a.txt, 100000 of One/b.txt and 1 of Two/.hidden.
    QCOMPARE(r.bytes, qint64(100002));
    QCOMPARE(files(m_destination), before);
    // files() shows no folders, so the comparison above would pass even if the empty one had been
    // lost.
    QVERIFY(QFileInfo(m_destination + QStringLiteral("/One/Empty")).isDir());
    QVERIFY(!QFileInfo::exists(m_source));
    // The echoes of the move are the engine's own.
    QVERIFY(ignore->isBusyRename(m_source + QStringLiteral("/a.txt"), m_destination + QStringLiteral("/a.txt")));
    // The ignore list answers for the move in three forms: as a rename pair, as a write at the new
    // path and as a delete of the old folder.
    QVERIFY(ignore->isBusy(m_destination + QStringLiteral("/a.txt"), BusyLocalWrite));
    QVERIFY(ignore->isBusy(m_source, BusyLocalDelete));
}

void TestFolderMover::aFileThatCannotMoveStaysWithItsSource()
{
    // Two folders; the one file of the second can be neither renamed nor read.
    QVERIFY(writeFile(m_source + QStringLiteral("/First/a.txt"), "first a"));
    QVERIFY(writeFile(m_source + QStringLiteral("/First/b.txt"), "first b"));
    QVERIFY(writeFile(m_source + QStringLiteral("/Second/locked.txt"), "locked"));
    QVERIFY(writeFile(m_source + QStringLiteral("/Second/free.txt"), "free"));
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    // The open is refused along with the rename, so that falling back on a copy of the file fails
    // as well.
    for (auto op : {yfs::FaultyFileSystem::OpRename, yfs::FaultyFileSystem::OpOpen}) {
        yfs::FaultyFileSystem::Rule rule;
        rule.op = op;
        rule.pathContains = QStringLiteral("locked.txt");
        rule.err = EACCES;
        faulty->addRule(rule);
    }
    // The replacement lasts as long as this object, so it has to be alive while the mover runs.
    FileSystem::ScopedBackend backend(faulty);

    const FolderMoveResult r = FolderMover(m_source, m_destination, std::make_shared<YIgnoreList>()).move();
    // files counts the failed file too: four were met, and three of them arrived.
    QCOMPARE(r.files, qint64(4));
    QCOMPARE(r.failedFiles, qint64(1));
    QCOMPARE(r.unreadableFiles, qint64(1));
    // Nothing is lost: what moved is at the destination, the rest where it was.
    QCOMPARE(files(m_destination), (QMap<QString, QByteArray>{{QStringLiteral("First/a.txt"), "first a"},
                                                               {QStringLiteral("First/b.txt"), "first b"},
                                                               {QStringLiteral("Second/free.txt"), "free"}}));
    QCOMPARE(files(m_source), (QMap<QString, QByteArray>{{QStringLiteral("Second/locked.txt"), "locked"}}));
}

void TestFolderMover::rewritesOnlyTheLeadingPrefix()
{
    // The source's own path appears again inside the tree.
    const QString inner = m_source.mid(1); // e.g. tmp/x/sync/From
    // With the source /t/From the file is /t/From/t/From/y.txt. Replacing every occurrence of the
    // source path, and not just the first, would send it to a wrong place.
    const QString deep = m_source + QLatin1Char('/') + inner + QStringLiteral("/y.txt");
    QVERIFY(writeFile(deep, "deep"));
    // A null ignore list is allowed; the move then goes on without noting its echoes.
    const FolderMoveResult r = FolderMover(m_source, m_destination, nullptr).move();
    QCOMPARE(r.failedFiles, qint64(0));
    QCOMPARE(readFile(m_destination + QLatin1Char('/') + inner + QStringLiteral("/y.txt")), QByteArray("deep"));
    QCOMPARE(FolderMover::rebase(QStringLiteral("/s/a/x/s/a/y"), QStringLiteral("/s/a"), QStringLiteral("/d")),
             QStringLiteral("/d/x/s/a/y"));
    // /s/ab begins with the same letters as /s/a but is its neighbour, not something inside it, so
    // the prefix has to end at a slash. An empty string stands for a path that is not below the
    // prefix.
    QCOMPARE(FolderMover::rebase(QStringLiteral("/s/ab/x"), QStringLiteral("/s/a"), QStringLiteral("/d")), QString());
}

void TestFolderMover::ontoItselfAndUncreatableDestination()
{
    QVERIFY(writeFile(m_source + QStringLiteral("/a.txt"), "a"));
    // Source and destination are the same folder. The move must end before the step that removes
    // the source, or the file would go with it.
    FolderMoveResult r = FolderMover(m_source, m_source, nullptr).move();
    QCOMPARE(r.files, qint64(0));
    QCOMPARE(r.failedFiles, qint64(0));
    QVERIFY(QFileInfo::exists(m_source + QStringLiteral("/a.txt")));

    // The destination's parent is a file: nothing moves.
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("sync/File")), "x"));
    // No folder can be made below a plain file. The failure has its own flag, destinationFailed,
    // and a.txt has to be untouched when it is set.
    r = FolderMover(m_source, m_dir->filePath(QStringLiteral("sync/File/To")), nullptr).move();
    QVERIFY(r.destinationFailed);
    QVERIFY(QFileInfo::exists(m_source + QStringLiteral("/a.txt")));

    // An empty source: the destination is made and the source goes.
    const QString empty = m_dir->filePath(QStringLiteral("sync/Empty"));
    QVERIFY(QDir().mkpath(empty));
    r = FolderMover(empty, m_dir->filePath(QStringLiteral("sync/Else/Empty")), nullptr).move();
    // The source folder is not counted here either, so all three counts stay at zero although a
    // folder was made and another removed.
    QCOMPARE(r.files + r.folders + r.failedFiles, qint64(0));
    QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("sync/Else/Empty"))).isDir());
    QVERIFY(!QFileInfo::exists(empty));
}

void TestFolderMover::sharedFolderArrivesWithItsIcon()
{
    QVERIFY(writeFile(m_source + QStringLiteral("/Shared/.yelvocloud"), "share record"));
    // The desktop.ini names an old icon on purpose: a file merely carried along would fail the
    // check below, which wants the path from sharedIconPath().
    QVERIFY(writeFile(m_source + QStringLiteral("/Shared/desktop.ini"), "[.ShellClassInfo]\r\nIconFile=C:\\old.ico\r\n"));
    const FolderMoveResult r = FolderMover(m_source, m_destination, nullptr).move();
    QCOMPARE(r.failedFiles, qint64(0));
    QCOMPARE(readFile(m_destination + QStringLiteral("/Shared/.yelvocloud")), QByteArray("share record"));
    QString icon;
    QVERIFY(platform::hasFolderIcon(m_destination + QStringLiteral("/Shared"), &icon));
    QCOMPARE(icon, sharedIconPath());
}

void TestFolderMover::neverMovesOverWhatIsThere()
{
    QVERIFY(writeFile(m_source + QStringLiteral("/a.txt"), "moved"));
    QVERIFY(writeFile(m_source + QStringLiteral("/b.txt"), "moved too"));
    // This also creates the destination, so the mover has to merge into a folder that already
    // exists.
    QVERIFY(writeFile(m_destination + QStringLiteral("/a.txt"), "the user's"));
    const FolderMoveResult r = FolderMover(m_source, m_destination, nullptr).move();
    // Only a.txt collides. It counts as failed and keeps its place in the source, and it does not
    // keep b.txt from moving.
    QCOMPARE(r.failedFiles, qint64(1));
    QCOMPARE(readFile(m_destination + QStringLiteral("/a.txt")), QByteArray("the user's"));
    QCOMPARE(readFile(m_destination + QStringLiteral("/b.txt")), QByteArray("moved too"));
    QCOMPARE(readFile(m_source + QStringLiteral("/a.txt")), QByteArray("moved"));
}

namespace {

// A file system on which the user adds a file to a folder just before the
// first rename of a name.
class AddsMeanwhile : public yfs::FaultyFileSystem
{
public:
    // The name is compared with the end of the path, so it should be given with its slash: "a.txt"
    // alone would also match "data.txt".
    AddsMeanwhile(QString name, QString added) : m_name(std::move(name)), m_added(std::move(added)) {}
    // The file is written before the call is passed on, so it appears in the source folder while
    // the mover is already at work there. The rename itself then goes ahead as usual.
    Error rename(const QString &from, const QString &to, bool replace) override
    {
        if (!m_done && from.endsWith(m_name)) {
            // Set before the write, so that nothing done by the write can set it off again.
            m_done = true;
            // A failed write is not reported here; the test notices it when it reads the file back
            // at the end.
            writeFile(m_added, "added by the user");
        }
        return FaultyFileSystem::rename(from, to, replace);
    }

private:
    QString m_name;
    QString m_added;
    bool m_done = false;
};

} // namespace

void TestFolderMover::keepsWhatTheUserAddsMeanwhile()
{
    QVERIFY(writeFile(m_source + QStringLiteral("/Sub/a.txt"), "a"));
    QVERIFY(writeFile(m_source + QStringLiteral("/b.txt"), "b"));
    const QString added = m_source + QStringLiteral("/Sub/late.txt");
    // No rule is added to this backend, so it refuses nothing; the added file is the only
    // disturbance.
    FileSystem::ScopedBackend backend(std::make_shared<AddsMeanwhile>(QStringLiteral("/a.txt"), added));
    const FolderMoveResult r = FolderMover(m_source, m_destination, nullptr).move();
    // The late file was not there to be moved, so leaving it behind is no failure.
    QCOMPARE(r.failedFiles, qint64(0));
    QCOMPARE(readFile(m_destination + QStringLiteral("/Sub/a.txt")), QByteArray("a"));
    QCOMPARE(readFile(m_destination + QStringLiteral("/b.txt")), QByteArray("b"));
    // The folder the user wrote into stays with the new file.
    QCOMPARE(readFile(added), QByteArray("added by the user"));
}

// Another volume (every rename below the source refused as across devices):
// each file is copied and only then trashed. The user edits one file while
// it is copied: that file stays at its old place with the edit, no torn or
// old copy of it is left at the destination, and the source folder stays.
void TestFolderMover::acrossVolumesKeepsAFileEditedDuringItsCopy_data()
{
    // An empty value stands for the run without an edit, and the test branches on that.
    QTest::addColumn<QString>("how");
    QTest::newRow("unchanged") << QString();
    QTest::newRow("appended to") << QStringLiteral("append");
    QTest::newRow("saved over by a rename") << QStringLiteral("replace");
}

void TestFolderMover::acrossVolumesKeepsAFileEditedDuringItsCopy()
{
    QFETCH(QString, how);
    // Well above the 65536 given to onceWhenRead, so the edit falls in the middle of the copy,
    // with part of the old content already read.
    const QByteArray big(300000, 'e');
    const QString edited = m_source + QStringLiteral("/Docs/edited.bin");
    QVERIFY(writeFile(edited, big));
    QVERIFY(writeFile(m_source + QStringLiteral("/Docs/other.txt"), "other"));
    QVERIFY(writeFile(m_source + QStringLiteral("/top.txt"), "top"));
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule otherVolume;
    otherVolume.op = yfs::FaultyFileSystem::OpRename;
    // The slash at the end keeps the rule to paths inside the source; without it the source
    // folder's own path would match too.
    otherVolume.pathContains = m_source + QLatin1Char('/');
    // EXDEV is the error rename gives between two volumes, where only a copy can move the file.
    otherVolume.err = EXDEV;
    faulty->addRule(otherVolume);
    QByteArray expected = big;
    if (!how.isEmpty()) {
        faulty->addRule(testsupport::onceWhenRead(QStringLiteral("edited.bin"), 65536, [&](const QString &path) {
            // The two edits show up differently. Appending makes the file being read longer, while
            // the rename puts another file under the name and leaves the one being read as it was,
            // so its size alone tells nothing.
            if (how == QLatin1String("append")) {
                testsupport::appendTo(path, "the user's edit");
            } else {
                // An editor's save: a new file renamed over the old one.
                QVERIFY(testsupport::writeFile(path + QStringLiteral(".tmp"), "saved by the editor"));
                // The system call goes past the faulty backend, whose rule would refuse a rename
                // below the source. It also replaces an existing target, which QFile::rename does
                // not do.
                QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".tmp")).constData(),
                                 QFile::encodeName(path).constData())
                        == 0);
            }
        }));
        // Worked out in advance, because the hook has not run yet; it runs inside the move below.
        expected = how == QLatin1String("append") ? big + "the user's edit" : QByteArray("saved by the editor");
    }
    FileSystem::ScopedBackend backend(faulty);

    const FolderMoveResult r = FolderMover(m_source, m_destination, std::make_shared<YIgnoreList>()).move();
    QCOMPARE(r.files, qint64(3));
    QCOMPARE(readFile(m_destination + QStringLiteral("/Docs/other.txt")), QByteArray("other"));
    QCOMPARE(readFile(m_destination + QStringLiteral("/top.txt")), QByteArray("top"));
    if (how.isEmpty()) {
        QCOMPARE(r.failedFiles, qint64(0));
        QCOMPARE(readFile(m_destination + QStringLiteral("/Docs/edited.bin")), big);
        QVERIFY(!QFileInfo::exists(m_source));
        // The paths are joined so that one search covers them all: no file with yelvocloudmove in
        // its name may stay behind.
        QVERIFY(!files(m_destination).keys().join(QLatin1Char(' ')).contains(QStringLiteral("yelvocloudmove")));
        return;
    }
    QCOMPARE(r.failedFiles, qint64(1));
    // An edited file counts as failed but not as unreadable, unlike the locked file in
    // aFileThatCannotMoveStaysWithItsSource, which counts as both.
    QCOMPARE(r.unreadableFiles, qint64(0));
    QCOMPARE(files(m_source), (QMap<QString, QByteArray>{{QStringLiteral("Docs/edited.bin"), expected}}));
    // The list has to match exactly, so a part copy left under some other name would be found as
    // well.
    QCOMPARE(files(m_destination).keys(), (QStringList{QStringLiteral("Docs/other.txt"), QStringLiteral("top.txt")}));
}

void TestFolderMover::copyEventCompletesOnce()
{
    const QByteArray content(300000, 'c');
    const QString source = m_source + QStringLiteral("/same.bin");
    QVERIFY(writeFile(source, content));
    SyncManagerMessage::SyncFile file;
    file.size = content.size();
    // md5() gives lower-case digits. Upper case here makes sure that the event compares checksums
    // without regard to case.
    file.checksum = md5(content).toUpper();
    file.modified = 1600000000;
    file.remotePath = QStringLiteral("/alice/Yelvo/Sync/copy.bin");
    file.localPath = m_source + QStringLiteral("/copy.bin");

    YCopyEvent copy(file, source, file.localPath);
    QVERIFY(copy.verify());
    QCOMPARE(copy.type(), 15);
    QVERIFY(copy.containsPath(file.localPath));
    // The ending comes from remotePath, where Sync is the folder holding copy.bin; the local path
    // has sync in lower case.
    QVERIFY(copy.description().endsWith(QStringLiteral("--- Sync")));
    // Connected before start(), so that no completion can be missed.
    QSignalSpy completed(&copy, &YAbstractEvent::eventCompleted);
    QVERIFY(copy.start());
    // An event that is already started refuses a second start, so there are never two copies
    // writing to one destination.
    QVERIFY(!copy.start());
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 60000);
    QVERIFY(copy.succeeded());
    QCOMPARE(readFile(file.localPath), content);
    // An abort after the end signals nothing more.
    QVERIFY(copy.abortEvent());
    // Runs the event loop for a moment, so that a second signal still waiting there would be
    // counted.
    QTest::qWait(50);
    QCOMPARE(completed.count(), 1);

    // A destination that is taken meanwhile stays as it is.
    QVERIFY(writeFile(m_source + QStringLiteral("/taken.bin"), "the user's"));
    file.localPath = m_source + QStringLiteral("/taken.bin");
    // Size, checksum and source are those of the copy that succeeded, so the file already at the
    // destination is all that can make this one fail.
    YCopyEvent taken(file, source, file.localPath);
    QSignalSpy takenCompleted(&taken, &YAbstractEvent::eventCompleted);
    QVERIFY(taken.start());
    QTRY_COMPARE_WITH_TIMEOUT(takenCompleted.count(), 1, 60000);
    // A failed copy ends with the same single signal as a good one; succeeded() tells them apart.
    QVERIFY(!taken.succeeded());
    QCOMPARE(readFile(file.localPath), QByteArray("the user's"));

    // The source went before the event's turn.
    YCopyEvent gone(file, m_source + QStringLiteral("/gone.bin"), m_source + QStringLiteral("/x.bin"));
    // gone.bin was never written, which to the event is the same as a source deleted while it
    // waited.
    QVERIFY(!gone.verify());
}

void TestFolderMover::abortedCopyEventCompletesOnce()
{
    const QByteArray content(200000, 'd');
    const QString source = m_source + QStringLiteral("/slow.bin");
    QVERIFY(writeFile(source, content));
    SyncManagerMessage::SyncFile file;
    file.size = content.size();
    file.checksum = md5(content);
    // The name slow-copy.bin does not contain slow.bin, so the hook below fires for the source and
    // not for the destination.
    file.localPath = m_source + QStringLiteral("/slow-copy.bin");

    // The copy is held part-way until the abort has begun.
    std::atomic<bool> reading{false};
    // Both flags pass between threads: the hook sets reading and waits for release, while the
    // test's threads do the opposite.
    std::atomic<bool> release{false};
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    faulty->addRule(testsupport::onceWhenRead(QStringLiteral("slow.bin"), 65536, [&](const QString &) {
        reading = true;
        // At most 6000 waits of 5 ms, about 30 seconds, so the copy does not hang for good if
        // release is never set.
        for (int i = 0; i < 6000 && !release; ++i)
            QThread::msleep(5);
    }));
    FileSystem::ScopedBackend backend(faulty);

    auto *copy = new YCopyEvent(file, source, file.localPath);
    QSignalSpy completed(copy, &YAbstractEvent::eventCompleted);
    QVERIFY(copy->start());
    // Without this wait the abort could come before the copy has read anything, and the test would
    // not show an abort part-way.
    QTRY_VERIFY_WITH_TIMEOUT(reading.load(), 60000);
    // Let go of the copy from another thread while the abort waits for it.
    std::thread releaser([&] {
        // abortEvent() blocks the test's own thread, so the delay gives it time to begin before
        // the copy is let go.
        QThread::msleep(100);
        release = true;
    });
    QVERIFY(copy->abortEvent());
    releaser.join();
    // The copy had ended before the abort returned; its completion follows once.
    QVERIFY(copy->isAborted());
    // The event loop has not run since the abort, so a signal sent directly from it would already
    // be counted here.
    QCOMPARE(completed.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 60000);
    QTest::qWait(50);
    QCOMPARE(completed.count(), 1);
    // The abort waited for the running copy instead of cutting it off, so the whole content is
    // there.
    QCOMPARE(readFile(file.localPath), content);
    delete copy;
}

// The guiless main still creates a QCoreApplication, whose event loop the waits above need.
QTEST_GUILESS_MAIN(TestFolderMover)
#include "tst_foldermover.moc"
