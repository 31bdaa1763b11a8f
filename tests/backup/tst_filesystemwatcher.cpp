/*
 * Drives a real folder watcher against a temporary tree and checks which change events come out,
 * in what order and under which paths. Each test gets a fresh clock, tree and watcher;
 * startWatching() adds a watch and an EventLog that collects its events while the test waits in
 * Qt's event loop. Tests wait for an expected event first, and let settle() pass before claiming
 * that something did not come. Reads are held back or made to fail through named calls into the
 * platform watcher. The last tests feed events to the delayer and build single events by hand.
 */
#include "filesystemwatcher.h"
#include "filesystemwatcher_p.h"

#include "capturedlog.h"
#include "clock.h"
#include "filefixtures.h"
#include "watchercall.h"
#include "inotifytree.h"
#include "servicethread.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

using testsupport::callWatcher;

namespace {

// Every event a watch (or a delayer) emitted, with the nominal time it came.
class EventLog : public QObject
{
    Q_OBJECT

public:
    // The source is a plain QObject and the connection is made by signature text, so a watch and a
    // delayer fit alike. The signature is matched at run time: if changed(Event) is altered on
    // either class, this still compiles but nothing is logged.
    explicit EventLog(QObject *source)
    {
        connect(source, SIGNAL(changed(Event)), this, SLOT(take(Event)));
    }

    // Two lists with one index: times.at(i) belongs to events.at(i). take() is the only place that
    // appends, and it must go on filling both.
    QList<Event> events;
    QList<qint64> times;

    // Gives the first match at or after `from`, or -1. Order checks rely on the -1: in `a < b`
    // with a known to be 0 or more, a missing b fails the check too.
    int indexOf(int type, const QString &path, int from = 0) const
    {
        for (int i = from; i < events.size(); ++i)
            if (events.at(i).type == type && events.at(i).path == path)
                return i;
        return -1;
    }
    bool has(int type, const QString &path) const { return indexOf(type, path) >= 0; }
    // Used where a repeated report would be wrong, since has() is content with one or many.
    int count(int type, const QString &path) const
    {
        int n = 0;
        for (const Event &e : events)
            n += e.type == type && e.path == path;
        return n;
    }
    QString describe() const
    {
        QStringList lines;
        for (const Event &e : events)
            lines << QStringLiteral("%1 %2 %3 %4").arg(e.type).arg(e.isDir).arg(e.path, e.newPath);
        return lines.join(QLatin1Char('\n'));
    }

public slots:
    // The connection is automatic, so this runs in the log's own thread, which is why the lists
    // need no lock. The time noted is that of delivery, not the moment the file changed.
    void take(Event e)
    {
        events.append(e);
        times.append(yclock::nowMs());
    }
};

// The longest wait for an event, in real milliseconds and not in the scoped clock's time. A wait
// ends as soon as its condition holds, so a large value costs time only when a test fails.
constexpr int WaitMs = 5000;

} // namespace

class TestFilesystemWatcher : public QObject
{
    Q_OBJECT

private:
    // Declared first and reset last, so the scoped clock is in force for the whole life of the
    // watcher.
    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FilesystemWatcher> m_watcher;
    QString m_root;    // watched
    QString m_outside; // beside it, not watched
    // Not owned here. It dangles once the watch is removed or the watcher goes, so it is set to
    // null at those points.
    Watch *m_watch = nullptr;
    // Empty until startWatching() has run; a test that calls m_watcher->watch() itself has to make
    // its own log.
    std::unique_ptr<EventLog> m_log;

    QString in(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    // Mode 1 reports the single changes below the root; otherModeReportsOnlyTheRoot() passes 0.
    // The tree a test wants to have without events must be built before this call.
    void startWatching(int mode = 1)
    {
        auto result = m_watcher->watch(m_root, mode);
        QCOMPARE(result.error.code(), 0);
        QVERIFY(result.watch);
        m_watch = result.watch;
        m_log = std::make_unique<EventLog>(m_watch);
        // A watch is answered before the folders below its root are watched,
        // so that a large tree does not hold up the start (the first scan
        // covers that gap). A call queued behind the start returns once the
        // walk is done; only then do changes deep in the tree surely show.
        int watches = 0;
        QVERIFY(callWatcher(m_watcher->platformWatcher(), "watchCount", Q_RETURN_ARG(int, watches)));
        QVERIFY(watches >= 1);
    }

    // Lets a few polls of the watcher pass.
    static void settle() { QTest::qWait(yclock::realMs(1500)); }

private slots:
    // Qt Test runs this before every test function and again for each data row, so rows cannot see
    // each other's files or events.
    void init()
    {
        // Nominal time runs at ten times real speed, so the 1500 ms of settle() take about 150 ms
        // and a delay of ten seconds about one second.
        m_clock = std::make_unique<yclock::ScopedClock>(10.0);
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_root = m_dir->path() + QStringLiteral("/root");
        m_outside = m_dir->path() + QStringLiteral("/outside");
        // Makes the root and one folder in it. Tests that expect a watch count of 2 count on
        // exactly these two, so another folder added here would break them.
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("/sub")));
        // A sibling within the same temporary directory, so that moving things in and out of the
        // root is a plain rename and not a copy.
        QVERIFY(QDir().mkpath(m_outside));
        m_watcher = std::make_unique<FilesystemWatcher>();
    }

    // Runs after failed tests as well, so each pointer may already be null. The log goes before
    // the watch it listens to, and the watcher before the directory, so that deleting the tree is
    // not watched.
    void cleanup()
    {
        m_log.reset();
        m_watcher.reset();
        m_watch = nullptr;
        m_dir.reset();
        m_clock.reset();
    }

    // The platform watcher is parked on a semaphore while the caller unwatches and its thread
    // ends, so the removal is handled only when that thread is gone. The watch must be destroyed
    // all the same.
    void removedWatchGoesAfterItsCallersThreadEnded()
    {
        // Watched and unwatched from a thread of the caller's that ends
        // before the platform watcher gets to the removal.
        ServiceThread caller(QStringLiteral("watch-caller"));
        caller.start();
        QObject runner;
        // The runner lives in the caller's thread from here on, so what is queued to it below runs
        // there and not on the test thread.
        runner.moveToThread(&caller);
        QSemaphore hold, done;
        std::atomic<bool> watched{false}, destroyed{false};
        QMetaObject::invokeMethod(&runner, [&] {
            const auto result = m_watcher->watch(m_root, 1);
            if (result.watch) {
                watched = true;
                // There is no receiver object, so the lambda runs directly in whichever thread
                // destroys the watch. That is why the flag is atomic.
                connect(result.watch, &QObject::destroyed, [&destroyed] { destroyed = true; });
                // Queued before unwatch(), so the removal has to line up behind it. The wait is
                // limited to ten seconds, so a test that stops early cannot block the platform
                // watcher for good.
                QMetaObject::invokeMethod(m_watcher->platformWatcher(), [&hold] { hold.tryAcquire(1, 10000); },
                                          Qt::QueuedConnection);
                m_watcher->unwatch(m_root);
            }
            // Released even when the watch failed, so that the test thread gets on to its checks
            // instead of waiting out the ten seconds.
            done.release();
        }, Qt::QueuedConnection);
        QVERIFY(done.tryAcquire(1, 10000));
        caller.quit();
        QVERIFY(caller.wait(10000));
        // Only now may the platform watcher reach the removal; released before wait(), it could
        // run while the caller's thread was still alive.
        hold.release();
        // Taking the watcher down has to complete the pending removal, so the flag is checked
        // right after it without waiting.
        m_watcher.reset();
        QVERIFY(watched);
        QVERIFY(destroyed);
    }

    void createModifyDelete()
    {
        startWatching();
        const QString file = in(QStringLiteral("sub/a.txt"));
        QVERIFY(testsupport::writeFile(file, "one"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, file), WaitMs);
        // A copy, since the log's list may grow and move its elements during the waits that
        // follow.
        const Event added = m_log->events.at(m_log->indexOf(Event::Added, file));
        QCOMPARE(added.isDir, false);
        QCOMPARE(added.watchId, m_watch->id());
        QCOMPARE(added.releaseCount, 0);
        QVERIFY(added.newPath.isEmpty());

        QFile f(file);
        QVERIFY(f.open(QIODevice::Append));
        f.write("two");
        f.close();
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Updated, file), WaitMs);

        QVERIFY(QFile::remove(file));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Deleted, file), WaitMs);

        // The same for a folder. isDir must hold for the deletion too, when the folder is no
        // longer there to be asked.
        const QString folder = in(QStringLiteral("empty"));
        QVERIFY(QDir().mkdir(folder));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, folder), WaitMs);
        QVERIFY(m_log->events.at(m_log->indexOf(Event::Added, folder)).isDir);
        QVERIFY(QDir().rmdir(folder));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Deleted, folder), WaitMs);
        QVERIFY(m_log->events.at(m_log->indexOf(Event::Deleted, folder)).isDir);
    }

    // The last row moves the folder that init() made, so the same test also shows whether its
    // existing watch follows the new name.
    void renames_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("isDir");
        QTest::newRow("file in one folder") << "x.txt" << "y.txt" << false;
        QTest::newRow("file across folders") << "x.txt" << "sub/y.txt" << false;
        QTest::newRow("folder") << "sub" << "renamed" << true;
    }

    // One move event with both paths; nothing separate for the new name.
    void renames()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, isDir);
        // Written before watching starts, so its creation is not reported and an Added event for
        // either name can only come from the rename.
        QVERIFY(testsupport::writeFile(in(QStringLiteral("x.txt")), "x"));
        startWatching();
        QVERIFY(QFile::rename(in(from), in(to)));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Moved, in(from)), WaitMs);
        const Event e = m_log->events.at(m_log->indexOf(Event::Moved, in(from)));
        QCOMPARE(e.newPath, in(to));
        QCOMPARE(e.isDir, isDir);
        // The checks below are for events that must not come, so late ones get time to arrive
        // first.
        settle();
        QVERIFY2(!m_log->has(Event::Added, in(to)), qPrintable(m_log->describe()));
        QVERIFY2(!m_log->has(Event::Deleted, in(from)), qPrintable(m_log->describe()));

        if (isDir) {
            // The moved folder's watch now reports its new path.
            const QString inside = in(to) + QStringLiteral("/later.txt");
            QVERIFY(testsupport::writeFile(inside, "l"));
            QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, inside), WaitMs);
        }
    }

    // A rename gives the kernel only the top folder to report; what lies below has to be found by
    // walking the tree. Each folder must be announced before its content, so that a user of the
    // events knows the parent first.
    void treeMovedInIsAnnouncedWhole()
    {
        startWatching();
        const QString source = m_outside + QStringLiteral("/tree");
        QVERIFY(QDir().mkpath(source + QStringLiteral("/d1/d2")));
        QVERIFY(testsupport::writeFile(source + QStringLiteral("/f0"), "0"));
        QVERIFY(testsupport::writeFile(source + QStringLiteral("/d1/f1"), "1"));
        QVERIFY(testsupport::writeFile(source + QStringLiteral("/d1/d2/f2"), "2"));
        QVERIFY(testsupport::writeFile(source + QStringLiteral("/.hidden"), "h"));

        const QString target = in(QStringLiteral("tree"));
        QVERIFY(QFile::rename(source, target));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, target + QStringLiteral("/d1/d2/f2")), WaitMs);
        const int folder = m_log->indexOf(Event::Added, target);
        const int d1 = m_log->indexOf(Event::Added, target + QStringLiteral("/d1"));
        const int d2 = m_log->indexOf(Event::Added, target + QStringLiteral("/d1/d2"));
        // This anchors the chain below. With `folder` at 0 or more, a missing d1 is -1 and fails
        // `folder < d1`, so the comparisons prove presence as well as order.
        QVERIFY(folder >= 0);
        QVERIFY(folder < d1);
        QVERIFY(d1 < m_log->indexOf(Event::Added, target + QStringLiteral("/d1/f1")));
        QVERIFY(d1 < d2);
        QVERIFY(d2 < m_log->indexOf(Event::Added, target + QStringLiteral("/d1/d2/f2")));
        QVERIFY(m_log->has(Event::Added, target + QStringLiteral("/f0")));
        QVERIFY(m_log->has(Event::Added, target + QStringLiteral("/.hidden")));
        QVERIFY(m_log->events.at(d2).isDir);

        // The tree is watched: a change deep inside is reported.
        QVERIFY(testsupport::writeFile(target + QStringLiteral("/d1/d2/new"), "n"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, target + QStringLiteral("/d1/d2/new")), WaitMs);
    }

    // A tree copied in piece by piece: every entry is reported, whether it
    // landed before or after the new folder's watch existed.
    void treeCopiedInIsReportedWhole()
    {
        // Makes 31 entries: the base, 5 folders and 25 files. Depending on timing, a file is seen
        // by the new folder's watch or by the look into that folder, and both ways must lead to an
        // Added event.
        startWatching();
        QStringList expected;
        const QString base = in(QStringLiteral("copy"));
        QVERIFY(QDir().mkdir(base));
        expected << base;
        for (int i = 0; i < 5; ++i) {
            const QString dir = base + QStringLiteral("/d%1").arg(i);
            QVERIFY(QDir().mkdir(dir));
            expected << dir;
            for (int j = 0; j < 5; ++j) {
                const QString file = dir + QStringLiteral("/f%1").arg(j);
                QVERIFY(testsupport::writeFile(file, "data"));
                expected << file;
            }
        }
        // Asks only that each path was reported. A path reported twice passes, since this test
        // does not count.
        for (const QString &path : qAsConst(expected))
            QTRY_VERIFY2_WITH_TIMEOUT(m_log->has(Event::Added, path), qPrintable(path), WaitMs);
    }

    void contentThatLandedBeforeTheWatch()
    {
        startWatching();
        // Nothing is read meanwhile, so the folder's watch is added only
        // after its content is there.
        QVERIFY(callWatcher(m_watcher->platformWatcher(), "holdReading", Q_ARG(int, m_watch->id()),
                            Q_ARG(bool, true)));
        const QString dir = in(QStringLiteral("fresh"));
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/deep")));
        QVERIFY(testsupport::writeFile(dir + QStringLiteral("/early.txt"), "e"));
        QVERIFY(testsupport::writeFile(dir + QStringLiteral("/deep/early2.txt"), "e"));
        // Shows that the hold works: if an event came through here, the content would not surely
        // be older than the folder's watch.
        settle();
        QVERIFY(m_log->events.isEmpty());
        QVERIFY(callWatcher(m_watcher->platformWatcher(), "holdReading", Q_ARG(int, m_watch->id()),
                            Q_ARG(bool, false)));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, dir + QStringLiteral("/deep/early2.txt")), WaitMs);
        QVERIFY(m_log->has(Event::Added, dir + QStringLiteral("/early.txt")));
        QVERIFY(m_log->indexOf(Event::Added, dir) < m_log->indexOf(Event::Added, dir + QStringLiteral("/early.txt")));
    }

    // Seen from the root, a tree that moves out is one deleted folder. The watches inside it must
    // go too, or changes at the new place would be reported under the old path.
    void treeMovedOutIsDeletedAndSilent()
    {
        QVERIFY(QDir().mkpath(in(QStringLiteral("leaving/inner"))));
        startWatching();
        const QString gone = m_outside + QStringLiteral("/left");
        QVERIFY(QFile::rename(in(QStringLiteral("leaving")), gone));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Deleted, in(QStringLiteral("leaving"))), WaitMs);
        QVERIFY(m_log->events.at(m_log->indexOf(Event::Deleted, in(QStringLiteral("leaving")))).isDir);
        // The size is noted after the deletion has arrived; the write into the moved tree must
        // leave it unchanged.
        const int before = m_log->events.size();
        QVERIFY(testsupport::writeFile(gone + QStringLiteral("/inner/x"), "x"));
        settle();
        QCOMPARE(m_log->events.size(), before);
    }

    // A file moved out of the tree and at once replaced by another one at its
    // name: the departure is reported before the arrival, as it happened, so
    // that the report of the new file is the last word on the path.
    void fileMovedOutAndReplacedIsGoneFirst_data()
    {
        QTest::addColumn<bool>("byRename");
        QTest::newRow("renamed into its place") << true;
        QTest::newRow("made at its place") << false;
    }

    void fileMovedOutAndReplacedIsGoneFirst()
    {
        QFETCH(bool, byRename);
        const QString file = in(QStringLiteral("r.txt"));
        const QString staged = in(QStringLiteral("r.txt.part"));
        QVERIFY(testsupport::writeFile(file, "old"));
        // Staged before watching starts, so that in this row the file's arrival shows as a move
        // and not as a creation.
        if (byRename)
            QVERIFY(testsupport::writeFile(staged, "new"));
        startWatching();
        QVERIFY(QFile::rename(file, m_outside + QStringLiteral("/old.txt")));
        if (byRename)
            QVERIFY(QFile::rename(staged, file));
        else
            QVERIFY(testsupport::writeFile(file, "new"));
        // The arrival looks different in each row: a rename within the root gives Moved with the
        // file as newPath, a new file gives Added with it as path.
        const int arrived = byRename ? Event::Moved : Event::Added;
        // Searches the log anew on each call, so the wait below can poll it. indexOf() would not
        // do, as it compares path and not newPath.
        auto arrival = [&] {
            for (int i = 0; i < m_log->events.size(); ++i) {
                const Event &e = m_log->events.at(i);
                if (e.type == arrived && (byRename ? e.newPath : e.path) == file)
                    return i;
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Deleted, file) && arrival() >= 0, WaitMs);
        QVERIFY2(m_log->indexOf(Event::Deleted, file) < arrival(), qPrintable(m_log->describe()));
        // Exactly one deletion, for the old file. A second one after the arrival would make the
        // new file look gone.
        QCOMPARE(m_log->count(Event::Deleted, file), 1);
    }

    // Lost changes are never silent: the root is reported for a rescan and
    // the tree keeps being watched.
    void lostChangesReportTheRoot_data()
    {
        QTest::addColumn<bool>("overflow"); // else a failed read
        QTest::newRow("kernel queue overflow") << true;
        QTest::newRow("read failure") << false;
    }

    void lostChangesReportTheRoot()
    {
        QFETCH(bool, overflow);
        startWatching();
        CapturedLog log;
        if (overflow) {
            // The queue's size belongs to the machine, so the test adapts to it, and is skipped
            // when the size is not positive or would take more than 200000 files to fill.
            const int limit = platform::InotifyTree::maxQueuedEvents();
            if (limit <= 0 || limit > 200000)
                QSKIP("the kernel's queue is too large to fill here");
            QVERIFY(callWatcher(m_watcher->platformWatcher(), "holdReading", Q_ARG(int, m_watch->id()),
                                Q_ARG(bool, true)));
            const QString dir = in(QStringLiteral("sub"));
            // Makes limit + 11 files, for example 16395 for a limit of 16384. Each gives at least
            // one event, so the queue overflows while reading is held.
            for (int i = 0; i <= limit + 10; ++i) {
                // Declared inside the loop, so each file is closed before the next and the open
                // handles do not pile up.
                QFile f(dir + QStringLiteral("/f%1").arg(i));
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
            QVERIFY(callWatcher(m_watcher->platformWatcher(), "holdReading", Q_ARG(int, m_watch->id()),
                                Q_ARG(bool, false)));
        } else {
            // No file is changed in this row; the failed read alone has to bring the report of the
            // root.
            QVERIFY(callWatcher(m_watcher->platformWatcher(), "failNextRead", Q_ARG(int, m_watch->id()),
                                Q_ARG(int, EIO)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Changed, m_root), WaitMs);
        const Event e = m_log->events.at(m_log->indexOf(Event::Changed, m_root));
        QVERIFY(e.isDir);
        QCOMPARE(e.watchId, m_watch->id());
        // Waits before counting: a single loss must give a single report, however many changes
        // were lost in it.
        settle();
        QCOMPARE(m_log->count(Event::Changed, m_root), 1);
        QVERIFY(log.contains(QStringLiteral("watching it anew")));

        // Still watching, in existing folders too.
        const QString after = in(QStringLiteral("sub/after.txt"));
        QVERIFY(testsupport::writeFile(after, "a"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, after), WaitMs);
    }

    // A name no path can carry (not valid UTF-8) is named in the log once,
    // escaped, however often it changes.
    void unnamableNameIsLoggedOnce()
    {
        startWatching();
        CapturedLog log;
        // Built as bytes, because a QString could not carry this name to the file system. The byte
        // 0xff never occurs in UTF-8, and the line break shows whether control characters are
        // escaped in the log.
        const QByteArray raw = QFile::encodeName(m_root) + "/bad\xff\n.txt";
        // The first turn creates the file and the second appends to it, so the name comes up in
        // separate changes but may be logged only once.
        for (int i = 0; i < 2; ++i) {
            const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY | O_APPEND, 0600);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "x", 1), ssize_t(1));
            ::close(fd);
        }
        // A marker: once this later file is reported, the changes to the bad name have been dealt
        // with and the log count can be checked.
        const QString after = in(QStringLiteral("after.txt"));
        QVERIFY(testsupport::writeFile(after, "a"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, after), WaitMs);
        QCOMPARE(log.count(QStringLiteral("Left out: ")), 1);
        // The doubled backslashes stand for single ones, so the log must hold the escapes as
        // readable text and not the raw bytes.
        QVERIFY(log.contains(QStringLiteral("/bad\\xff\\n.txt: its name is not valid UTF-8")));
        ::unlink(raw.constData());
    }

    void rootRemovedIsReported()
    {
        startWatching();
        QVERIFY(QDir(m_root).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Changed, m_root), WaitMs);
        // Once it is back, it is watched again and looked at as a whole.
        QVERIFY(QDir().mkpath(m_root));
        // One report for the loss and one for the return. The count must be exactly 2, so a
        // further report of the root would fail the test.
        QTRY_VERIFY_WITH_TIMEOUT(m_log->count(Event::Changed, m_root) == 2, WaitMs);
        const QString file = in(QStringLiteral("back.txt"));
        QVERIFY(testsupport::writeFile(file, "b"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, file), WaitMs);
    }

    void watchAndUnwatchErrors()
    {
        startWatching();
        QCOMPARE(m_watcher->watch(m_root, 1).error.code(), int(Error::AlreadyExists));
        // A trailing slash does not make it another folder, so this must count as watched already.
        QCOMPARE(m_watcher->watch(m_root + QStringLiteral("/"), 1).error.code(), int(Error::AlreadyExists));
        QCOMPARE(m_watcher->unwatch(m_outside).code(), int(Error::DoesNotExist));

        const auto missing = m_watcher->watch(m_dir->path() + QStringLiteral("/missing"), 1);
        QVERIFY(!missing.watch);
        QCOMPARE(missing.error.code(), int(Error::UnkownError));
        // The wording is compared as well as the code, so a change to the message must be made
        // here too.
        QCOMPARE(missing.error.text, QStringLiteral("Unable to create handle for watch"));

        QCOMPARE(m_watcher->unwatch(m_root).code(), 0);
        // The watch may be destroyed from now on. The log stays usable, because Qt drops the
        // connection together with its sender.
        m_watch = nullptr;
        QVERIFY(testsupport::writeFile(in(QStringLiteral("after-unwatch")), "x"));
        settle();
        // Nothing had changed before the unwatch either, so the whole log must be empty and no
        // earlier size is needed.
        QVERIFY(m_log->events.isEmpty());
        QCOMPARE(m_watcher->unwatch(m_root).code(), int(Error::DoesNotExist));

        // Watched again under a new id.
        auto again = m_watcher->watch(m_root, 1);
        QVERIFY(again.watch);
        // The old watch can no longer be asked for its id, so the new one is compared with a fixed
        // number.
        QVERIFY(again.watch->id() > 1);
    }

    // A root given through a link is watched with everything below it.
    void rootThroughLink()
    {
        const QString link = m_dir->path() + QStringLiteral("/link");
        QVERIFY(QFile::link(m_root, link));
        QVERIFY(QFile::link(m_outside, m_root + QStringLiteral("/sub/inner-link"))); // never followed
        auto result = m_watcher->watch(link, 1);
        QVERIFY(result.watch);
        // A log of its own, since startWatching() would have watched m_root and not the link.
        EventLog log(result.watch);
        int watches = 0;
        QVERIFY(callWatcher(m_watcher->platformWatcher(), "watchCount", Q_RETURN_ARG(int, watches)));
        // The root and sub. A third watch would mean that inner-link had been followed out of the
        // tree.
        QCOMPARE(watches, 2);
        QVERIFY(testsupport::writeFile(m_root + QStringLiteral("/sub/x"), "x"));
        // Events carry the path as it was given to watch(), through the link, and not the folder
        // it leads to.
        QTRY_VERIFY_WITH_TIMEOUT(log.has(Event::Added, link + QStringLiteral("/sub/x")), WaitMs);
        QVERIFY(testsupport::writeFile(m_outside + QStringLiteral("/y"), "y"));
        settle();
        QVERIFY2(!log.has(Event::Added, link + QStringLiteral("/sub/inner-link/y")), qPrintable(log.describe()));
    }

    // A platform watcher that does not answer in time fails the watch; its
    // late answer does not leave a watch behind.
    void watchThatDoesNotStartFails()
    {
        // The time-out under test runs at the clock's speed here.
        m_clock->clock().setLimitsScaled(true);
        QSemaphore release;
        QSemaphore blocked;
        // Occupies the platform watcher, so that the coming request stays unanswered until
        // `release` is given.
        QMetaObject::invokeMethod(m_watcher->platformWatcher(), [&] {
            blocked.release();
            release.acquire();
        }, Qt::QueuedConnection);
        // Goes on only when the platform watcher is surely stuck, so that the time-out is all
        // watch() can run into.
        blocked.acquire();
        const auto result = m_watcher->watch(m_root, 1);
        // Set back at once, so that the retry below has its full time.
        m_clock->clock().setLimitsScaled(false);
        QVERIFY(!result.watch);
        QCOMPARE(result.error.code(), int(Error::Timeout));
        release.release();

        // The first request was queued earlier and is answered late, before this one. It must be
        // undone by then, or this would end in AlreadyExists or in 4 watches instead of 2.
        auto retry = m_watcher->watch(m_root, 1);
        QCOMPARE(retry.error.code(), 0);
        QVERIFY(retry.watch);
        int watches = 0;
        QVERIFY(callWatcher(m_watcher->platformWatcher(), "watchCount", Q_RETURN_ARG(int, watches)));
        QCOMPARE(watches, 2); // root and sub, once
    }

    void otherModeReportsOnlyTheRoot()
    {
        startWatching(0);
        QVERIFY(testsupport::writeFile(in(QStringLiteral("ignored.txt")), "x"));
        // In this mode the lost read still has to be reported. The root's Changed event also gives
        // the test something to wait for, as the ignored file gives none.
        QVERIFY(callWatcher(m_watcher->platformWatcher(), "failNextRead", Q_ARG(int, m_watch->id()),
                            Q_ARG(int, EIO)));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Changed, m_root), WaitMs);
        QVERIFY2(!m_log->has(Event::Added, in(QStringLiteral("ignored.txt"))), qPrintable(m_log->describe()));
    }

    void delayerHoldsTenSeconds()
    {
        // Drops the tenfold clock and puts one at normal speed in its place, so that time moves in
        // effect only by the advance() calls.
        m_clock.reset();
        yclock::ScopedClock clock(1.0);
        // A bare watch with no watcher behind it. Events are handed to the delayer directly, so no
        // file system and no thread are involved.
        Watch source(1, QStringLiteral("/"), 1);
        FilesystemWatcherDelayer delayer(&source);
        EventLog out(&delayer);

        Event e;
        e.type = Event::Added;
        e.path = QStringLiteral("/a");
        delayer.changedInternal(e);
        // The same object is used again for the second event, so the delayer has to keep copies;
        // otherwise /a would come out as /b.
        e.path = QStringLiteral("/b");
        clock.clock().advance(100);
        delayer.changedInternal(e);

        clock.clock().advance(9800); // 9.9 s and 9.8 s
        delayer.releaseDue();
        QVERIFY(out.events.isEmpty());
        clock.clock().advance(200); // 10.1 s and 10.0 s
        delayer.releaseDue();
        QCOMPARE(out.events.size(), 1);
        QCOMPARE(out.events.at(0).path, QStringLiteral("/a"));
        // Brings /b to 10.1 s, the age at which /a was let go. Each event is timed from its own
        // arrival, not from that of the first.
        clock.clock().advance(100);
        delayer.releaseDue();
        QCOMPARE(out.events.size(), 2);
        QCOMPARE(out.events.at(1).path, QStringLiteral("/b"));
        QCOMPARE(delayer.heldCount(), 0);
    }

    // Behind a delayer, a change reaches its user 10 to 11 seconds later, in order.
    void delayedEventsArriveAfterTenSeconds()
    {
        startWatching();
        FilesystemWatcherDelayer delayer(m_watch);
        EventLog delayed(&delayer);
        const QString a = in(QStringLiteral("a.txt"));
        const QString b = in(QStringLiteral("b.txt"));
        QVERIFY(testsupport::writeFile(a, "a"));
        QVERIFY(testsupport::writeFile(b, "b"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->has(Event::Added, b), WaitMs);
        // The hold of ten nominal seconds passes in about one real second at this clock's speed,
        // well within WaitMs.
        QTRY_VERIFY_WITH_TIMEOUT(delayed.has(Event::Added, b), WaitMs);
        const int direct = m_log->indexOf(Event::Added, a);
        const int late = delayed.indexOf(Event::Added, a);
        // Both logs stamp with the same nominal clock, so the difference is the time the delayer
        // added.
        const qint64 held = delayed.times.at(late) - m_log->times.at(direct);
        // The upper bound leaves 1.5 s above the expected 11 for slow delivery, which is only
        // about 150 ms of real time at tenfold speed.
        QVERIFY2(held > 10000 && held < 12500, qPrintable(QString::number(held)));
        QVERIFY(late < delayed.indexOf(Event::Added, b));
    }

    // Covers both argument orders of make_event(), path first and isDir first. A fresh event
    // belongs to no watch, hence the id -1, and the new path is kept for a move but dropped for
    // Added.
    void makeEvent()
    {
        auto moved = make_event(Event::Moved, QStringLiteral("/a"), true, QStringLiteral("/b"));
        QCOMPARE(moved->watchId, -1);
        // Compared with the bare number on purpose of the check: renumbering the event types fails
        // here, where a comparison with Event::Moved would still pass.
        QCOMPARE(moved->type, 8);
        QCOMPARE(moved->isDir, true);
        QCOMPARE(moved->newPath, QStringLiteral("/b"));
        QCOMPARE(moved->releaseCount, 0);
        auto added = make_event(Event::Added, false, QStringLiteral("/a"), QStringLiteral("/ignored"));
        QCOMPARE(added->path, QStringLiteral("/a"));
        QVERIFY(added->newPath.isEmpty());
        QCOMPARE(added->watchId, -1);
    }
};

// The classes with Q_OBJECT are defined in a source file and not a header, so moc's output has to
// be included below, after their definitions.
QTEST_MAIN(TestFilesystemWatcher)
#include "tst_filesystemwatcher.moc"
