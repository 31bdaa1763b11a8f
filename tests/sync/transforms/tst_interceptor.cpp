// The name-repair filter in front of an intake of changes: which changes it
// takes over, what it renames on disk and what it releases in their place,
// on a real temporary folder and the process-wide index of pending repairs.

#include "filefixtures.h"
#include "interceptor.h"
#include "transformindex.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace transforms;

namespace {

// The change record of the tests: kind, folder flag, path and new path.
struct Change
{
    int kind = OtherEvent;
    bool folder = false;
    QString path;
    QString newPath;
};
using ChangePtr = std::shared_ptr<Change>;

ChangePtr change(int kind, const QString &path, const QString &newPath = QString())
{
    auto c = std::make_shared<Change>();
    c->kind = kind;
    c->path = path;
    c->newPath = newPath;
    return c;
}

// "add:<path>", "del:<path>", "look:<path>" for released changes, relative to root.
QStringList describe(const std::vector<ChangePtr> &changes, const QString &root)
{
    QStringList out;
    for (const ChangePtr &c : changes) {
        const QString rel = c->path.mid(root.size());
        out << (c->kind == ChangeEvent ? "add:" : c->kind == DeleteEvent ? "del:" : "look:") + rel;
    }
    return out;
}

} // namespace

class TestInterceptor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void rules_data();
    void rules();
    void echoOfARepairUnderAConflictNameIsTaken();
    void delayedRepairAsksForAttention();
    void pendingRepairsExplainChanges();
    void folderRenamedToABadNameIsReleasedAsAMove();
    void moveUnderAFolderRepairedMeanwhileIsFollowed();

private:
    QString path(const QString &rest) const { return m_root + rest; }
    std::shared_ptr<interceptor<ChangePtr>> make();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    QList<QPair<QString, QString>> m_busy;
};

void TestInterceptor::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_root = m_dir->filePath("Sync");
    QVERIFY(QDir().mkpath(m_root));
    set_root_prefix(m_root);
    index::instance()->remove("/");
    m_busy.clear();
}

void TestInterceptor::cleanup()
{
    index::instance()->remove("/");
    set_root_prefix(QString());
}

std::shared_ptr<interceptor<ChangePtr>> TestInterceptor::make()
{
    auto i = std::make_shared<interceptor<ChangePtr>>(
        [](const ChangePtr &c) { return std::make_pair(c->path, c->newPath); },
        [](ChangePtr c) { return EventType(c->kind); },
        [](ChangePtr c) { return change(DeleteEvent, c->path); },
        [](ChangePtr c, QString p) {
            auto a = change(ChangeEvent, p);
            a->folder = c->folder;
            return a;
        },
        [](QString p) { return change(OtherEvent, p); });
    i->setBusyPaths([this](QString from, QString to) { m_busy.append(qMakePair(from, to)); });
    return i;
}

void TestInterceptor::rules_data()
{
    QTest::addColumn<QStringList>("onDisk");    // files made before the change
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");            // new path of a move
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QStringList>("released");
    QTest::addColumn<QStringList>("afterwards"); // files on disk afterwards
    QTest::addColumn<int>("busy");               // renames marked busy

    QTest::newRow("good name passes") << QStringList{"/ok.txt"} << int(ChangeEvent) << "/ok.txt" << ""
                                      << false << QStringList{} << QStringList{"/ok.txt"} << 0;
    QTest::newRow("trailing blank repaired") << QStringList{"/a.txt "} << int(ChangeEvent) << "/a.txt " << ""
                                             << true << QStringList{"add:/a.txt"} << QStringList{"/a.txt"} << 1;
    QTest::newRow("forbidden character repaired") << QStringList{"/a:b.txt"} << int(ChangeEvent) << "/a:b.txt" << ""
                                                  << true << QStringList{"add:/a_b.txt"} << QStringList{"/a_b.txt"} << 1;
    QTest::newRow("repaired name taken: conflict name")
        << QStringList{"/c.txt ", "/c.txt"} << int(ChangeEvent) << "/c.txt " << "" << true
        << QStringList{"add:/c(Conflicted).txt"} << QStringList{"/c(Conflicted).txt", "/c.txt"} << 1;
    QTest::newRow("renamed from good to bad") << QStringList{"/bad?.txt"} << int(MoveEvent) << "/good.txt" << "/bad?.txt"
                                              << true << QStringList{"del:/good.txt", "add:/bad_.txt"}
                                              << QStringList{"/bad_.txt"} << 0;
    QTest::newRow("echo of a repair rename") << QStringList{"/e.txt"} << int(MoveEvent) << "/e.txt " << "/e.txt"
                                             << true << QStringList{} << QStringList{"/e.txt"} << 0;
    QTest::newRow("bad name renamed to a good one before its repair")
        << QStringList{"/ef.txt"} << int(MoveEvent) << "/e:f.txt" << "/ef.txt" << true << QStringList{"add:/ef.txt"}
        << QStringList{"/ef.txt"} << 0;
    QTest::newRow("renamed from one bad name to another")
        << QStringList{"/b?.txt"} << int(MoveEvent) << "/a?.txt" << "/b?.txt" << true << QStringList{"add:/b_.txt"}
        << QStringList{"/b_.txt"} << 0;
    QTest::newRow("good rename passes") << QStringList{"/n.txt"} << int(MoveEvent) << "/o.txt" << "/n.txt" << false
                                        << QStringList{} << QStringList{"/n.txt"} << 0;
    QTest::newRow("deletion of a bad name") << QStringList{} << int(DeleteEvent) << "/gone.txt " << "" << true
                                            << QStringList{} << QStringList{} << 0;
}

void TestInterceptor::rules()
{
    QFETCH(QStringList, onDisk);
    QFETCH(int, kind);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, taken);
    QFETCH(QStringList, released);
    QFETCH(QStringList, afterwards);
    QFETCH(int, busy);
    for (const QString &f : onDisk)
        QVERIFY(testsupport::writeFile(path(f), "x"));
    auto i = make();
    QCOMPARE(i->intercept(change(kind, path(from), to.isEmpty() ? QString() : path(to))), taken);
    QCOMPARE(describe(i->takeReleased(), m_root), released);
    QVERIFY(i->takeReleased().empty());
    QStringList files = QDir(m_root).entryList(QDir::Files | QDir::Hidden);
    for (QString &f : files)
        f.prepend('/');
    QCOMPARE(files, afterwards);
    QVERIFY(index::instance()->entries().empty());
    QCOMPARE(m_busy.size(), busy);
    if (busy > 0) {
        QCOMPARE(m_busy.first().first, path(from));
        QCOMPARE(m_busy.first().second, path(afterwards.first()));
    }
}

void TestInterceptor::echoOfARepairUnderAConflictNameIsTaken()
{
    QVERIFY(testsupport::writeFile(path("/c.txt "), "new"));
    QVERIFY(testsupport::writeFile(path("/c.txt"), "there"));
    auto i = make();
    QVERIFY(i->intercept(change(ChangeEvent, path("/c.txt "))));
    QCOMPARE(describe(i->takeReleased(), m_root), QStringList{"add:/c(Conflicted).txt"});
    // The watcher's report of that rename is the repair's own.
    QVERIFY(i->intercept(change(MoveEvent, path("/c.txt "), path("/c(Conflicted).txt"))));
    QVERIFY(i->takeReleased().empty());
    // A folder the user renamed from a bad name is looked at whole.
    QVERIFY(QDir().mkpath(path("/named")));
    QVERIFY(i->intercept(change(MoveEvent, path("/na:med"), path("/named"))));
    QCOMPARE(describe(i->takeReleased(), m_root), QStringList{"look:/named"});
}

void TestInterceptor::folderRenamedToABadNameIsReleasedAsAMove()
{
    auto i = make();
    i->setMoveFor([](ChangePtr, QString from, QString to) { return change(MoveEvent, from, to); });
    // Renamed on disk to its repaired name, and released as a move there.
    QVERIFY(QDir().mkpath(path("/x:y/in")));
    QVERIFY(i->intercept(change(MoveEvent, path("/d1"), path("/x:y"))));
    const std::vector<ChangePtr> released = i->takeReleased();
    QCOMPARE(released.size(), size_t(1));
    QCOMPARE(released.front()->kind, int(MoveEvent));
    QCOMPARE(released.front()->path, path("/d1"));
    QCOMPARE(released.front()->newPath, path("/x_y"));
    QVERIFY(QFileInfo(path("/x_y/in")).isDir());
    // Its echo is the repair's own.
    QVERIFY(i->intercept(change(MoveEvent, path("/x:y"), path("/x_y"))));
    QVERIFY(i->takeReleased().empty());

    // A file keeps leaving under its old name and coming back repaired.
    QVERIFY(testsupport::writeFile(path("/b?.txt"), "x"));
    QVERIFY(i->intercept(change(MoveEvent, path("/g.txt"), path("/b?.txt"))));
    QCOMPARE(describe(i->takeReleased(), m_root), (QStringList{"del:/g.txt", "add:/b_.txt"}));
}

// A move reported under the bad name of a folder that its repair renamed
// since: taken as the move between the names of now, it waits for nothing.
void TestInterceptor::moveUnderAFolderRepairedMeanwhileIsFollowed()
{
    auto i = make();
    i->setMoveFor([](ChangePtr, QString from, QString to) { return change(MoveEvent, from, to); });
    QVERIFY(QDir().mkpath(path("/x_y/B")));
    QVERIFY(i->intercept(change(MoveEvent, path("/x:y/A"), path("/x:y/B"))));
    const std::vector<ChangePtr> released = i->takeReleased();
    QCOMPARE(released.size(), size_t(1));
    QCOMPARE(released.front()->kind, int(MoveEvent));
    QCOMPARE(released.front()->path, path("/x_y/A"));
    QCOMPARE(released.front()->newPath, path("/x_y/B"));
    QVERIFY(index::instance()->entries().empty());

    // What is left to repair in the move is repaired as in any move: here a
    // bad name given a good one before its repair.
    QVERIFY(testsupport::writeFile(path("/x_y/d.txt"), "x"));
    QVERIFY(i->intercept(change(MoveEvent, path("/x:y/c?.txt"), path("/x:y/d.txt"))));
    QCOMPARE(describe(i->takeReleased(), m_root), QStringList{"add:/x_y/d.txt"});
    QVERIFY(index::instance()->entries().empty());

    // A folder that still has its bad name is not followed: the move is one
    // between bad names, and the repair renames it now. Nothing of the
    // folder went up, so it is looked at whole.
    QVERIFY(QDir().mkpath(path("/p:q/F")));
    QVERIFY(i->intercept(change(MoveEvent, path("/p:q/E"), path("/p:q/F"))));
    QCOMPARE(describe(i->takeReleased(), m_root), QStringList{"look:/p_q/F"});
    QVERIFY(QFileInfo(path("/p_q/F")).isDir());
    QVERIFY(index::instance()->entries().empty());
}

void TestInterceptor::delayedRepairAsksForAttention()
{
    // The bad name is not on disk (yet): the repair waits in the index.
    auto i = make();
    QVERIFY(i->intercept(change(ChangeEvent, path("/late.txt "))));
    QVERIFY(i->takeReleased().empty());
    QCOMPARE(index::instance()->entries().size(), size_t(1));

    // Once the retry manages the rename, the completion releases a request
    // to look at the repair again.
    QVERIFY(testsupport::writeFile(path("/late.txt "), "x"));
    index::instance()->retry();
    QVERIFY(QFileInfo::exists(path("/late.txt")));
    QCOMPARE(describe(i->takeReleased(), m_root), QStringList{"look:/late.txt "});

    // An interceptor that is gone is not called.
    auto gone = make();
    QVERIFY(gone->intercept(change(ChangeEvent, path("/later.txt "))));
    gone.reset();
    QVERIFY(testsupport::writeFile(path("/later.txt "), "x"));
    index::instance()->retry();
    QVERIFY(QFileInfo::exists(path("/later.txt")));
}

void TestInterceptor::pendingRepairsExplainChanges()
{
    // A folder whose repair waits: changes inside it are the repair's.
    auto i = make();
    QVERIFY(i->intercept(change(ChangeEvent, path("/dir "))));
    QCOMPARE(index::instance()->entries().size(), size_t(1));
    QVERIFY(i->intercept(change(ChangeEvent, path("/dir /inner.txt"))));
    QVERIFY(i->intercept(change(DeleteEvent, path("/dir /inner.txt"))));
    // Changes of the repaired name itself pass.
    QVERIFY(!i->intercept(change(ChangeEvent, path("/dir"))));
    QVERIFY(!i->intercept(change(DeleteEvent, path("/dir"))));
    // A file moved out of the bad folder to a good name is the user's: it
    // goes up, while the folder's repair still waits.
    QVERIFY(i->intercept(change(MoveEvent, path("/dir /inner.txt"), path("/out.txt"))));
    QCOMPARE(describe(i->takeReleased(), m_root), QStringList{"add:/out.txt"});
    QCOMPARE(index::instance()->entries().size(), size_t(1));
    // The bad folder itself deleted: the pending repair goes.
    QVERIFY(!i->intercept(change(DeleteEvent, path("/dir "))));
    QVERIFY(index::instance()->entries().empty());

    // A pending repair below a folder moves with the folder.
    QVERIFY(QDir().mkpath(path("/top")));
    QVERIFY(i->intercept(change(ChangeEvent, path("/top/x.txt "))));
    QVERIFY(!i->intercept(change(MoveEvent, path("/top"), path("/moved"))));
    QCOMPARE(index::instance()->entries().size(), size_t(1));
    QCOMPARE(index::instance()->entries().front()->source(), path("/moved/x.txt "));
}

QTEST_GUILESS_MAIN(TestInterceptor)
#include "tst_interceptor.moc"
