// The registry of repairs still to do: how paths relate to its entries, the
// roads of a registration, removal and moves of entries, and the retries on
// the process clock.

#include "capturedlog.h"
#include "clock.h"
#include "filefixtures.h"
#include "filesystem.h"
#include "transformindex.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace transforms;
using Index = transforms::index;

class TestTransformIndex : public QObject
{
    Q_OBJECT

private slots:
    // The slots run in this order, and the first test after the set-up relies on it: once an entry
    // has been registered, the retry timer may be running.
    void initTestCase();
    void init();
    void registrationOnAnotherThreadArmsTheTimerOnTheIndexThread();
    void lookupStates_data();
    void lookupStates();
    void registrationRoads();
    void removeDropsWhatLiesBelow();
    void moveFollowsTheFolder();
    void failedRepairsAreRetriedOnTheClock();
    void retryOfAnEmptyIndexLogsNothing();

private:
    std::shared_ptr<Index> m_index;
};

void TestTransformIndex::initTestCase()
{
    qRegisterMetaType<transform_ptr>("transforms::transform_ptr");
    // Fetched on the test's own thread, which the first test expects to be the thread of the
    // index.
    m_index = Index::instance();
    QCOMPARE(Index::instance(), m_index);
}

void TestTransformIndex::init()
{
    // The root prefix is shared by the whole process. Empty, it exempts no leading names, so paths
    // such as "/r/d /x" are examined from their first name on.
    set_root_prefix(QString());
    m_index->remove("/");
    QVERIFY(m_index->entries().empty());
}

void TestTransformIndex::registrationOnAnotherThreadArmsTheTimerOnTheIndexThread()
{
    // Runs first: no timer has run yet.
    QVERIFY(!m_index->isRetryTimerActive());
    QSignalSpy added(m_index.get(), &Index::added);
    std::unique_ptr<QThread> worker(QThread::create([this] { m_index->check(detect("/w/x ")); }));
    worker->start();
    QVERIFY(worker->wait(20000));
    // A signal spy records in the thread that emits, so the entry is there once the worker has
    // ended, with no event loop needed.
    QCOMPARE(added.count(), 1);
    // A Qt timer can be started only from its own thread. The request therefore has to reach this
    // thread through the event loop, which the waiting macro keeps running.
    QTRY_VERIFY_WITH_TIMEOUT(m_index->isRetryTimerActive(), 20000);
    QCOMPARE(m_index->thread(), QThread::currentThread());
}

void TestTransformIndex::lookupStates_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("state");
    // The entry: source "/r/d /x", target "/r/d/x".
    QTest::newRow("the target") << "/r/d/x" << 6;
    QTest::newRow("the source") << "/r/d /x" << 5;
    QTest::newRow("below the target") << "/r/d/x/y" << 4;
    QTest::newRow("below the source") << "/r/d /x/y" << 2;
    QTest::newRow("above the target only") << "/r/d" << 3;
    QTest::newRow("above the source only") << "/r/d " << 1;
    // "/r" lies above the source (1) and above the target (3); 3 wins.
    QTest::newRow("above both: the target decides") << "/r" << 3;
    QTest::newRow("unrelated") << "/q/d/x" << 0;
    // Shares its leading text with the target "/r/d/x", but the next character is not a slash.
    QTest::newRow("a longer name is not below") << "/r/d/xy" << 0;
    QTest::newRow("letter case counts") << "/R/d/x" << 0;
}

void TestTransformIndex::lookupStates()
{
    QFETCH(QString, path);
    QFETCH(int, state);
    const transform_ptr t = detect("/r/d /x");
    m_index->check(t);
    const auto found = m_index->lookup(path);
    QCOMPARE(found.first, state);
    // State 0 comes with a null transform, so callers must look at the state before they use the
    // second value.
    QCOMPARE(found.second, state ? t : transform_ptr());
}

void TestTransformIndex::registrationRoads()
{
    QSignalSpy added(m_index.get(), &Index::added);
    QSignalSpy removed(m_index.get(), &Index::removed);

    // Both files lie in "/r/f ", whose own name needs repair as well; the folder is registered
    // after them.
    const transform_ptr fileA = detect("/r/f /a ");
    const transform_ptr fileB = detect("/r/f /b ");
    m_index->check(fileA);
    m_index->check(fileB);
    QCOMPARE(added.count(), 2);
    QVERIFY(m_index->isRetryTimerActive());

    // The folder above them takes their place, announced like any registration.
    const transform_ptr folder = detect("/r/f ");
    m_index->check(folder);
    // The entries below the folder leave in the order they came, each with its own signal, and
    // then the folder is the one entry left.
    QCOMPARE(removed.count(), 2);
    QCOMPARE(removed.at(0).at(0).value<transform_ptr>(), fileA);
    QCOMPARE(removed.at(1).at(0).value<transform_ptr>(), fileB);
    QCOMPARE(added.count(), 3);
    QCOMPARE(added.last().at(0).value<transform_ptr>(), folder);
    QCOMPARE(m_index->entries(), std::vector<transform_ptr>{folder});

    // Covered already: a file inside the folder, the same source again.
    m_index->check(detect("/r/f /c "));
    m_index->check(folder);
    m_index->check(detect("/r/f "));
    // Three ways to be covered: a file below the entry, the very same object, and a new object
    // with the same source. None of them is announced, so the count stays at 3.
    QCOMPARE(added.count(), 3);
    QCOMPARE(m_index->entries().size(), size_t(1));

    // Nothing to repair is nothing to register.
    m_index->check(detect("/r/good"));
    QCOMPARE(m_index->entries().size(), size_t(1));
}

void TestTransformIndex::removeDropsWhatLiesBelow()
{
    const transform_ptr folder = detect("/r/g ");
    const transform_ptr inner = detect("/r/h/x ");
    const transform_ptr other = detect("/s/y ");
    for (const auto &t : {folder, inner, other})
        m_index->check(t);
    QSignalSpy removed(m_index.get(), &Index::removed);
    // The entry's source is exactly this path. Removal takes what lies below a path, so this
    // returns 0 and the entry stays for the next call.
    QCOMPARE(m_index->remove("/r/g "), 0); // equal is not below
    QCOMPARE(m_index->remove("/r"), 2);
    QCOMPARE(removed.count(), 2);
    QCOMPARE(m_index->entries(), std::vector<transform_ptr>{other});
}

void TestTransformIndex::moveFollowsTheFolder()
{
    // "/s/a" occurs twice in this path, and in the other entry it stands in the middle. Replacing
    // text instead of a leading path would damage both.
    const transform_ptr t = detect("/s/a/x/s/a/y /z");
    const transform_ptr elsewhere = detect("/q/s/a/w ");
    m_index->check(t);
    m_index->check(elsewhere);
    // Moves the registered entries from the first path to the second and returns how many it
    // changed.
    QCOMPARE(count_matches("/s/a", "/t"), 1);
    QCOMPARE(t->source(), QStringLiteral("/t/x/s/a/y /z"));
    QCOMPARE(t->target(), QStringLiteral("/t/x/s/a/y/z"));
    // The single fixes move too; with the old path in them, a later repair would look for the
    // entry in the wrong place.
    QCOMPARE(t->fixes().front()->from, QStringLiteral("/t/x/s/a/y "));
    QCOMPARE(elsewhere->source(), QStringLiteral("/q/s/a/w "));
    QCOMPARE(m_index->lookup("/t/x/s/a/y /z").first, int(Index::SourceEquals));
}

void TestTransformIndex::failedRepairsAreRetriedOnTheClock()
{
    yclock::ScopedClock clock(1000.0); // 30 s pass in 30 ms
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // apply() renames only inside the root, so without this prefix the repair would fail even
    // after the folder becomes writable.
    set_root_prefix(dir.path());
    const QString folder = dir.path() + "/ro";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(testsupport::writeFile(folder + "/x ", "x"));
    // A read-only folder; root may rename in it all the same, so the file
    // system refuses the rename there as well.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
    // Has no rules unless the test runs as root; then the mode bits alone do the refusing.
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    if (::geteuid() == 0) {
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpRename;
        rule.pathContains = "/ro/";
        rule.err = EACCES;
        faulty->addRule(rule);
    }
    FileSystem::ScopedBackend backend(faulty);

    const transform_ptr t = detect(folder + "/x ");
    // The first attempt fails here, outside the index. What is registered below is thus a repair
    // already known to have failed.
    QCOMPARE(apply(t)->code, 1);
    int resolved = 0;
    t->onResolved([&] { ++resolved; });
    QSignalSpy removed(m_index.get(), &Index::removed);
    CapturedLog log;
    m_index->check(t);

    // Passes come and go while the folder stays read-only.
    QTRY_VERIFY_WITH_TIMEOUT(log.count("Resolved : 0 / 1 transforms") >= 2, 20000);
    // At least two passes have ended without success by now, which shows that a failed pass
    // arranges for the next one. Neither the entry nor its callback was touched.
    QCOMPARE(removed.count(), 0);
    QCOMPARE(resolved, 0);

    // Both obstacles have to go: the mode bits that stop an ordinary user and the rule that stops
    // root.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
    faulty->clearRules();
    // Nothing calls the index here; the next pass on the clock finds the rename possible, drops
    // the entry and runs its callback once.
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 20000);
    QCOMPARE(removed.at(0).at(0).value<transform_ptr>(), t);
    QCOMPARE(resolved, 1);
    QVERIFY(QFileInfo::exists(folder + "/x"));
    QVERIFY(m_index->entries().empty());
    QVERIFY(log.contains("Resolved : 1 / 1 transforms"));
}

void TestTransformIndex::retryOfAnEmptyIndexLogsNothing()
{
    CapturedLog log;
    // Called by name with a null transform. Caller and index share a thread, so the call is direct
    // and the log can be checked right after it.
    QVERIFY(QMetaObject::invokeMethod(m_index.get(), "retry", Q_ARG(transforms::transform_ptr, transform_ptr())));
    QVERIFY(!log.contains("Resolved"));
}

QTEST_GUILESS_MAIN(TestTransformIndex)
#include "tst_transformindex.moc"
