// The walk of the sync root that repairs names on the way, and the record
// of a blocked operation shown next to the repairs.

#include "blockerror.h"
#include "capturedlog.h"
#include "clock.h"
#include "filefixtures.h"
#include "fileio.h"
#include "filesystem.h"
#include "transformindex.h"
#include "walker.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transforms;
using Index = transforms::index;

namespace {

bool makeFile(const QString &path, const QByteArray &content = "x")
{
    return QDir().mkpath(QFileInfo(path).path()) && testsupport::writeFile(path, content);
}

} // namespace

class TestWalker : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void goodTreeIsVisitedOnce();
    void wideAndDeepTreeIsVisitedOnceInWalkOrder();
    void badNamesAreRepairedAndWalkedUnderTheirNewNames();
    void takenTargetGetsTheConflictNameAndIsWalkedThere();
    void failedRepairIsLeftOutRegisteredAndRetried();
    void unnamableEntriesAreLeftOutAndNamedOnce();
    void folderNotListedWholeIsUnseen_data();
    void folderNotListedWholeIsUnseen();
    void blockErrorRecord_data();
    void blockErrorRecord();

private:
    QStringList walk(std::vector<transform_ptr> *failed = nullptr);
    QString rel(const QString &path) const { return path.mid(m_dir->path().size() + 1); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

void TestWalker::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path();
    set_root_prefix(m_root);
    Index::instance()->remove("/");
}

void TestWalker::cleanup()
{
    set_root_prefix(QString());
    Index::instance()->remove("/");
    if (m_dir)
        ::chmod(QFile::encodeName(m_root + "/ro").constData(), 0755);
    m_dir.reset();
}

QStringList TestWalker::walk(std::vector<transform_ptr> *failed)
{
    QStringList seen;
    filesystem::walker w(m_root);
    const auto result = w.walk([&](const QFileInfo &info) { seen << rel(info.absoluteFilePath()); });
    if (failed)
        *failed = result;
    seen.sort();
    return seen;
}

void TestWalker::goodTreeIsVisitedOnce()
{
    QVERIFY(makeFile(m_root + "/a/b/c.txt"));
    QVERIFY(makeFile(m_root + "/a/.hidden"));
    QVERIFY(makeFile(m_root + "/top.txt"));
    QVERIFY(QDir().mkpath(m_root + "/empty"));
    QVERIFY(QFile::link(m_root + "/a", m_root + "/link-to-a"));
    QVERIFY(QFile::link(m_root + "/top.txt", m_root + "/link-to-top"));
    QStringList progress;
    filesystem::walker w(m_root);
    w.setProgress([&](QString a, QString, QString) { progress << a; });
    QStringList seen;
    const auto failed = w.walk([&](const QFileInfo &info) { seen << rel(info.absoluteFilePath()); });
    QVERIFY(failed.empty());
    seen.sort();
    QCOMPARE(seen, (QStringList{"a", "a/.hidden", "a/b", "a/b/c.txt", "empty", "top.txt"}));
    QCOMPARE(progress.count("Walk dir"), 4);
    QCOMPARE(progress.count("List"), 6);
}

// Folders are read ahead of the walk on other threads: in a tree wider and
// deeper than what is read ahead, each entry still comes once, each folder
// after the folder that holds it, and a repaired folder is read under its
// new name.
void TestWalker::wideAndDeepTreeIsVisitedOnceInWalkOrder()
{
    QStringList expected;
    for (int i = 0; i < 40; ++i) {
        const QString top = QStringLiteral("t%1").arg(i);
        expected << top;
        for (int j = 0; j < 3; ++j) {
            const QString mid = top + QStringLiteral("/m%1").arg(j);
            // Every fifth middle folder has a name to repair.
            const bool bad = (i + j) % 5 == 0;
            QVERIFY(makeFile(m_root + "/" + mid + (bad ? " " : "") + "/deep/f.txt"));
            expected << mid << mid + "/deep" << mid + "/deep/f.txt";
        }
    }
    QStringList seen;
    filesystem::walker w(m_root);
    const auto failed = w.walk([&](const QFileInfo &info) { seen << rel(info.absoluteFilePath()); });
    QVERIFY(failed.empty());
    for (int i = 0; i < seen.size(); ++i) {
        const QString parent = QFileInfo(seen.at(i)).path();
        QVERIFY2(parent == "." || (seen.indexOf(parent) >= 0 && seen.indexOf(parent) < i), qPrintable(seen.at(i)));
    }
    seen.sort();
    expected.sort();
    QCOMPARE(seen, expected);
}

// A folder that cannot be listed, or whose listing breaks off part-way, is
// neither there nor empty: nothing below it is visited (not even what was
// read before the break) and the walk names it unseen; so is one gone
// between its parent's listing and its own, and the root however it fails.
void TestWalker::folderNotListedWholeIsUnseen_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("after");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QStringList>("unseen");
    const QStringList outside{"Keep", "top.txt"};
    QTest::newRow("no permission") << "/Keep" << int(EACCES) << 0 << outside << QStringList{"Keep"};
    QTest::newRow("I/O error part-way") << "/Keep" << int(EIO) << 1 << outside << QStringList{"Keep"};
    QTest::newRow("deeper folder") << "/Keep/Deeper" << int(EACCES) << 0
                                   << QStringList{"Keep", "Keep/Deeper", "Keep/a.txt", "Keep/z.txt", "top.txt"}
                                   << QStringList{"Keep/Deeper"};
    QTest::newRow("gone meanwhile") << "/Keep/Deeper" << int(ENOENT) << 0
                                    << QStringList{"Keep", "Keep/Deeper", "Keep/a.txt", "Keep/z.txt", "top.txt"}
                                    << QStringList{"Keep/Deeper"};
    QTest::newRow("root") << "" << int(EACCES) << 0 << QStringList{} << QStringList{"."};
    QTest::newRow("root gone") << "" << int(ENOENT) << 0 << QStringList{} << QStringList{"."};
}

void TestWalker::folderNotListedWholeIsUnseen()
{
    QFETCH(QString, failing);
    QFETCH(int, err);
    QFETCH(int, after);
    QFETCH(QStringList, seen);
    QFETCH(QStringList, unseen);
    QVERIFY(makeFile(m_root + "/Keep/a.txt"));
    QVERIFY(makeFile(m_root + "/Keep/z.txt"));
    QVERIFY(makeFile(m_root + "/Keep/Deeper/b.txt"));
    QVERIFY(makeFile(m_root + "/top.txt"));
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    // Only the folder itself fails, not the ones below it (the first rule
    // that matches decides, and one without an error lets the listing be).
    yfs::FaultyFileSystem::Rule below;
    below.op = yfs::FaultyFileSystem::OpList;
    below.pathContains = m_root + failing + "/";
    if (!failing.isEmpty())
        faulty->addRule(below);
    yfs::FaultyFileSystem::Rule rule;
    rule.op = yfs::FaultyFileSystem::OpList;
    rule.pathContains = m_root + failing;
    rule.err = err;
    rule.afterBytes = after;
    faulty->addRule(rule);
    FileSystem::ScopedBackend backend(faulty);
    filesystem::walker w(m_root);
    QStringList visited;
    w.walk([&](const QFileInfo &info) { visited << rel(info.absoluteFilePath()); });
    visited.sort();
    QCOMPARE(visited, seen);
    QStringList named;
    for (const auto &u : w.unseen()) {
        named << (u.path == m_root ? QStringLiteral(".") : rel(u.path));
        QVERIFY(u.error.isError());
    }
    QCOMPARE(named, unseen);
}

void TestWalker::badNamesAreRepairedAndWalkedUnderTheirNewNames()
{
    const QString decomposed = QString("Cafe") + QChar(0x301);
    QVERIFY(makeFile(m_root + "/dir /inner.txt", "inner"));
    QVERIFY(makeFile(m_root + "/tab\there.txt"));
    QVERIFY(makeFile(m_root + "/line\nfeed.txt"));
    QVERIFY(makeFile(m_root + "/" + decomposed + "/q?.txt"));
    QVERIFY(makeFile(m_root + "/both? "));
    const QStringList seen = walk();
    const QString composed = QString("Caf") + QChar(0xe9);
    QCOMPARE(seen, (QStringList{composed, composed + "/q_.txt", "both_", "dir", "dir/inner.txt", "line\nfeed.txt",
                                "tab_here.txt"}));
    QCOMPARE(testsupport::readFile(m_root + "/dir/inner.txt"), QByteArray("inner"));
    QStringList onDisk = QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    onDisk.sort();
    QCOMPARE(onDisk, (QStringList{composed, "both_", "dir", "line\nfeed.txt", "tab_here.txt"}));
    QVERIFY(Index::instance()->entries().empty());
}

void TestWalker::takenTargetGetsTheConflictNameAndIsWalkedThere()
{
    QVERIFY(makeFile(m_root + "/d/kept.txt", "mine"));
    QVERIFY(makeFile(m_root + "/d /sub/x.txt", "theirs"));
    const QStringList seen = walk();
    QCOMPARE(seen, (QStringList{"d", "d(Conflicted)", "d(Conflicted)/sub", "d(Conflicted)/sub/x.txt", "d/kept.txt"}));
    QCOMPARE(testsupport::readFile(m_root + "/d/kept.txt"), QByteArray("mine"));
    QVERIFY(!QFileInfo::exists(m_root + "/d "));
}

void TestWalker::failedRepairIsLeftOutRegisteredAndRetried()
{
    yclock::ScopedClock clock(1000.0);
    QVERIFY(makeFile(m_root + "/ro/bad /deep.txt"));
    QVERIFY(makeFile(m_root + "/ok.txt"));
    QVERIFY(::chmod(QFile::encodeName(m_root + "/ro").constData(), 0555) == 0);
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    if (::geteuid() == 0) {
        // Root renames in a read-only folder all the same.
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpRename;
        rule.pathContains = "/ro/";
        rule.err = EACCES;
        faulty->addRule(rule);
    }
    FileSystem::ScopedBackend backend(faulty);

    QSignalSpy added(Index::instance().get(), &Index::added);
    QSignalSpy removed(Index::instance().get(), &Index::removed);
    std::vector<transform_ptr> failed;
    const QStringList seen = walk(&failed);
    // The folder that could not be repaired is neither visited nor walked.
    QCOMPARE(seen, (QStringList{"ok.txt", "ro"}));
    QCOMPARE(failed.size(), size_t(1));
    QCOMPARE(failed.front()->source(), m_root + "/ro/bad ");
    QVERIFY(failed.front()->isFolder());
    QCOMPARE(Index::instance()->entries(), failed);
    QCOMPARE(added.count(), 1);

    // Once the folder may be written, the index's retry repairs it.
    QVERIFY(::chmod(QFile::encodeName(m_root + "/ro").constData(), 0755) == 0);
    faulty->clearRules();
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 20000);
    QVERIFY(QFileInfo::exists(m_root + "/ro/bad/deep.txt"));
    QCOMPARE(walk(), (QStringList{"ok.txt", "ro", "ro/bad", "ro/bad/deep.txt"}));
}

// An entry no path can name (not valid UTF-8, or longer than the system
// takes) is left out of the walk, and the log says so once, its name escaped.
void TestWalker::unnamableEntriesAreLeftOutAndNamedOnce()
{
    QVERIFY(makeFile(m_root + "/good.txt"));
    const QByteArray root = QFile::encodeName(m_root);
    const int badFile = ::open((root + "/bad\xff" "name.txt").constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(badFile >= 0);
    ::close(badFile);
    // Folders one below the other, made through descriptors, until one more
    // name takes the path past the limit.
    const QByteArray part(200, 'd');
    std::vector<int> levels{::open(root.constData(), O_RDONLY | O_DIRECTORY)};
    QVERIFY(levels.back() >= 0);
    qint64 length = root.size();
    QStringList expected{"good.txt"};
    QString relative;
    while (length + 1 + part.size() < 4000) {
        QCOMPARE(::mkdirat(levels.back(), part.constData(), 0700), 0);
        levels.push_back(::openat(levels.back(), part.constData(), O_RDONLY | O_DIRECTORY));
        QVERIFY(levels.back() >= 0);
        length += 1 + part.size();
        relative += (relative.isEmpty() ? "" : "/") + QString::fromLatin1(part);
        expected << relative;
    }
    // Exactly 4 096 bytes, one more than the system takes with its end mark.
    const QByteArray tooLong(int(4095 - length), 'f');
    // The deep tree goes the way it was made, whatever the test finds.
    struct Remover
    {
        std::vector<int> &levels;
        const QByteArray &part;
        const QByteArray &file;
        ~Remover()
        {
            ::unlinkat(levels.back(), file.constData(), 0);
            while (levels.size() > 1) {
                ::close(levels.back());
                levels.pop_back();
                ::unlinkat(levels.back(), part.constData(), AT_REMOVEDIR);
            }
            ::close(levels.back());
        }
    } remover{levels, part, tooLong};
    const int longFile = ::openat(levels.back(), tooLong.constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(longFile >= 0);
    ::close(longFile);

    CapturedLog log;
    QStringList seen;
    for (int walks = 0; walks < 2; ++walks) {
        seen.clear();
        filesystem::walker w(m_root);
        w.walk([&](const QFileInfo &info) { seen << rel(info.absoluteFilePath()); });
    }
    seen.sort();
    expected.sort();
    QCOMPARE(seen, expected);
    QCOMPARE(log.count(QStringLiteral("WARN WALK Not synced: ")), 2);
    QCOMPARE(log.count(QStringLiteral("/bad\\xffname.txt: its name is not valid UTF-8")), 2);
    QCOMPARE(log.count(QStringLiteral("its path is longer than the system allows (4096 bytes)")), 2);
}

void TestWalker::blockErrorRecord_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<qint64>("blockId");
    QTest::addColumn<int>("expectedType");
    QTest::addColumn<int>("expectedId");
    QTest::newRow("upload") << 3 << qint64(42) << 3 << 42;
    QTest::newRow("no space") << 10 << qint64(7) << 10 << 7;
    QTest::newRow("unknown type") << 11 << qint64(1) << 0 << 1;
    QTest::newRow("negative type") << -1 << qint64(1) << 0 << 1;
    QTest::newRow("id above 32 bits") << 1 << ((qint64(5) << 32) | 9) << 1 << 9;
    QTest::newRow("unsaved block") << 5 << qint64(-1) << 5 << -1;
}

void TestWalker::blockErrorRecord()
{
    QFETCH(int, type);
    QFETCH(qint64, blockId);
    QFETCH(int, expectedType);
    QFETCH(int, expectedId);
    const blockerror_ptr first = make_blockerror(type, blockId, 1700000000, "/s/x", "No space");
    const blockerror_ptr second = make_blockerror(type, blockId, 0, "/s/y", QString());
    QCOMPARE(first->type, expectedType);
    QCOMPARE(first->blockId, expectedId);
    QCOMPARE(first->path, QStringLiteral("/s/x"));
    QCOMPARE(first->lastAttempt, qint64(1700000000));
    QCOMPARE(first->message, QStringLiteral("No space"));
    QVERIFY(second->id > first->id);
    QVERIFY(detect("/a ")->id() > second->id); // one counter with the transforms
    QVERIFY(QVariant::fromValue(first).value<blockerror_ptr>() == first);
}

QTEST_GUILESS_MAIN(TestWalker)
#include "tst_walker.moc"
