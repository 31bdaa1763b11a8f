/*
 * Checks how watcher events are thinned, held, reordered and expanded before they are delivered,
 * first on eventcompactor alone and then through the whole EventFilter. An event's releaseCount
 * decides its path: a fresh one is held by a compactor and comes out through the second callback
 * with a count of 1, and offered again it may be taken by a folder expansion or a name repair,
 * whose results come out through the first callback. Time is an argument of release() and tick(),
 * so the tests add to yclock::nowMs() instead of sleeping. Events are written as short texts and
 * turned back into texts for comparing, while Collected gathers what both callbacks receive.
 */
#include "clock.h"
#include "eventfilter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// An e followed by a combining acute: five UTF-16 units against four in Composed, so QString
// compares the two as different names though they look alike. The rows that put both on disk need
// a file system that keeps them apart.
const QString Decomposed = QStringLiteral("Cafe\u0301");
const QString Composed = QStringLiteral("Caf\u00e9");

// "A:a" added, "U:a" updated, "D:a" deleted, "M:a>b" moved; paths below root.
std::shared_ptr<Event> parse(const QString &text, const QString &root = QStringLiteral("/r"))
{
    // A text must begin with one of these four letters: value() answers 0 for any other without
    // failing.
    static const QHash<QChar, int> types{{'A', Event::Added}, {'U', Event::Updated}, {'D', Event::Deleted}, {'M', Event::Moved}};
    // "M:a>b" loses its first two characters and splits into "a" and "b", giving /r/a and /r/b;
    // "U:a" yields one part and leaves newPath null. A name in a row can therefore not contain
    // ">".
    const QStringList paths = text.mid(2).split(QLatin1Char('>'));
    // The false marks the event as a file's; tests that need a folder event call make_event
    // themselves.
    return make_event(types.value(text.at(0)), root + QLatin1Char('/') + paths.at(0), false,
                      paths.size() > 1 ? root + QLatin1Char('/') + paths.at(1) : QString());
}

// The reverse of parse(), for comparing and for readable failures. It cuts root.size() + 1
// characters unchecked, so it needs the root the event was made with: "/r/a" with "/r" gives "a".
// Neither isDir nor releaseCount shows in the text.
QString format(const Event &e, const QString &root = QStringLiteral("/r"))
{
    static const QHash<int, QChar> letters{{Event::Added, 'A'}, {Event::Updated, 'U'}, {Event::Deleted, 'D'}, {Event::Moved, 'M'}};
    QString text = QString(letters.value(e.type)) + QLatin1Char(':') + e.path.mid(root.size() + 1);
    if (e.type == Event::Moved)
        text += QLatin1Char('>') + e.newPath.mid(root.size() + 1);
    return text;
}

// Every entry below folder, relative, folders ending in "/", sorted.
QStringList tree(const QString &folder)
{
    QStringList out;
    // Without QDir::Hidden, entries whose names begin with a dot would be left out.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Steps onto the entry first: filePath() and fileInfo() describe the one next() last
        // returned.
        it.next();
        out << it.filePath().mid(folder.size() + 1) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    // The iterator promises no order, so callers sort what they compare with this.
    out.sort();
    return out;
}

// Builds a layout on disk: an entry ending in "/" becomes a folder, another a file, with the
// folders above it made as needed. A failing QVERIFY returns from this helper only; the test is
// marked as failed but its body runs on.
void makeTree(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = root + QLatin1Char('/') + entry;
        if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            // Closed and flushed at the end of each pass, so the content is on disk before the
            // filter looks.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(entry.toUtf8());
        }
    }
}

// Records both outputs of a filter. The callbacks made by filterBelow() hold a pointer to this
// object, so it must stay in place and outlive the filter; the tests declare it first, which
// destroys it last.
struct Collected
{
    // Events that are through with the filter, in the order they came out.
    std::vector<std::shared_ptr<Event>> released;
    // Events whose compactor hold is over and which are due for a second offer.
    std::vector<std::shared_ptr<Event>> handedBack;

    // Keeps the order of release, so a caller can check it; one that only cares about the set
    // sorts the result. Folders get a trailing "/" by the event's own isDir, not by a look at the
    // disk.
    QStringList releasedBelow(const QString &root) const
    {
        QStringList out;
        for (const auto &e : released)
            out << e->path.mid(root.size() + 1) + (e->isDir ? QStringLiteral("/") : QString());
        return out;
    }

    // A filter chain whose released and handed-back events land here.
    EventFilter filterBelow(const QString &root)
    {
        // The order of the two callbacks matters: final events first, events for a second pass
        // second. eventcompactor::release() takes them the same way round.
        EventFilter filter([this](std::shared_ptr<Event> e) { released.push_back(e); },
                           [this](std::shared_ptr<Event> e) { handedBack.push_back(e); });
        filter.setRoot(root);
        return filter;
    }
};

} // namespace

// QtTest runs the private slots and calls a slot named with "_data" to fill the table for its
// namesake, which then runs once per row. Each test builds its own objects and folders, so none
// depends on another having run.
class TestEventFilter : public QObject
{
    Q_OBJECT

private slots:
    void compactor_data();
    void compactor();
    void compactorHoldsForASecond();
    void freshEventsPassTheCompactorFirst();
    void writeWaitsForARenameAwayFromItsPath_data();
    void writeWaitsForARenameAwayFromItsPath();
    void folderWithContentIsExpanded();
    void movesAndDeletesBelowAnAddedFolderPassOn_data();
    void movesAndDeletesBelowAnAddedFolderPassOn();
    void normalizer_data();
    void normalizer();
    void normalizerWidensToAFolderAbove();
};

// The rule behind the rows: an update is folded into an earlier add or update of the same path,
// unless a delete or a move away from that path lies between them. What remains keeps its order.
void TestEventFilter::compactor_data()
{
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("released");

    QTest::newRow("two updates") << QStringList{"U:a", "U:a"} << QStringList{"U:a"};
    QTest::newRow("added then updated") << QStringList{"A:a", "U:a"} << QStringList{"A:a"};
    // The pair does not cancel out: both events survive the hold.
    QTest::newRow("added then deleted") << QStringList{"A:a", "D:a"} << QStringList{"A:a", "D:a"};
    QTest::newRow("added, deleted, added") << QStringList{"A:a", "D:a", "A:a"} << QStringList{"A:a", "D:a", "A:a"};
    // The last update folds into the second add, the one after the delete.
    QTest::newRow("re-created then updated") << QStringList{"A:a", "D:a", "A:a", "U:a"} << QStringList{"A:a", "D:a", "A:a"};
    QTest::newRow("updated, deleted, updated") << QStringList{"U:a", "D:a", "U:a"} << QStringList{"U:a", "D:a", "U:a"};
    // Events of another path in between do not stop the folding.
    QTest::newRow("updates of two files") << QStringList{"U:a", "U:b", "U:a", "U:b"} << QStringList{"U:a", "U:b"};
    QTest::newRow("same rename twice") << QStringList{"M:a>b", "M:a>b"} << QStringList{"M:a>b"};
    QTest::newRow("one name renamed to two targets") << QStringList{"M:a>b", "M:a>c"} << QStringList{"M:a>b", "M:a>c"};
    // The third rename equals the first, yet the way back between them makes it a change of its
    // own, unlike the plain repeat above.
    QTest::newRow("renamed there and back and there")
        << QStringList{"M:a>b", "M:b>a", "M:a>b"} << QStringList{"M:a>b", "M:b>a", "M:a>b"};
    // The move does not stand for a write to its target, so the update stays.
    QTest::newRow("moved in then updated") << QStringList{"M:a>b", "U:b"} << QStringList{"M:a>b", "U:b"};
    // The second update concerns a new file at "a", as the first one's content has gone to "b";
    // folding them would lose the new file's write.
    QTest::newRow("updated, moved away, new file updated")
        << QStringList{"U:a", "M:a>b", "U:a"} << QStringList{"U:a", "M:a>b", "U:a"};
}

void TestEventFilter::compactor()
{
    QFETCH(QStringList, offered);
    QFETCH(QStringList, released);

    // The constructor takes the first event and the others go through accepts() and take(), so a
    // row needs at least one.
    eventcompactor c(parse(offered.first()));
    for (const QString &text : offered.mid(1)) {
        QVERIFY(c.accepts(parse(text)));
        // True means the event is dealt with, not that it is kept: the second "U:a" of the first
        // row is taken as well, yet only one comes out.
        QVERIFY(c.take(parse(text)));
    }
    QStringList out;
    // Two seconds ahead is past the hold, so this one call must empty the compactor. QFAIL leaves
    // only the lambda, but still fails the test.
    const int result = c.release(yclock::nowMs() + 2000, [](std::shared_ptr<Event>) { QFAIL("released directly"); },
                                 [&out](std::shared_ptr<Event> e) {
                                     QCOMPARE(e->releaseCount, 1);
                                     out << format(*e);
                                 });
    QCOMPARE(result, int(AbstractFilteredEvent::Finished));
    QCOMPARE(out, released);
}

void TestEventFilter::compactorHoldsForASecond()
{
    // The compactor's start time cannot be read, so it is bracketed by a clock reading on either
    // side of the constructor.
    const qint64 before = yclock::nowMs();
    eventcompactor c(parse("U:a"));
    const qint64 after = yclock::nowMs();
    int handedBack = 0;
    auto count = [&handedBack](std::shared_ptr<Event>) { ++handedBack; };
    // The start is no earlier than before, so at most HoldMs has passed here; the exact limit
    // still counts as held.
    QCOMPARE(c.release(before + eventcompactor::HoldMs, count, count), int(AbstractFilteredEvent::Keep));
    QCOMPARE(handedBack, 0);
    // The start is no later than after, so at least HoldMs + 1 has passed and the event must come
    // out.
    QCOMPARE(c.release(after + eventcompactor::HoldMs + 1, count, count), int(AbstractFilteredEvent::Finished));
    QCOMPARE(handedBack, 1);
    // A released event is no longer fresh: the compactor does not take it again.
    auto again = parse("U:a");
    again->releaseCount = 1;
    QVERIFY(!c.accepts(again));
}

// Through the chain: a fresh event is always held by a compactor first, and
// comes back for a second pass, where nothing holds a plain file event.
void TestEventFilter::freshEventsPassTheCompactorFirst()
{
    Collected got;
    EventFilter filter = got.filterBelow(QStringLiteral("/r"));
    filter.tick(yclock::nowMs()); // no filters: nothing happens
    QVERIFY(filter.offer(parse("A:x")));
    QVERIFY(filter.offer(parse("U:x")));
    QVERIFY(filter.offer(parse("D:x")));
    // Three events of one path share a single compactor.
    QCOMPARE(filter.activeCount(), 1);
    filter.tick(yclock::nowMs() + 2000);
    QCOMPARE(filter.activeCount(), 0);
    QVERIFY(got.released.empty());
    // The add and the delete; the update between them was folded into the add.
    QCOMPARE(int(got.handedBack.size()), 2);
    // False from offer() means that no filter took the event and the caller still has it to
    // deliver.
    for (const auto &e : got.handedBack)
        QVERIFY(!filter.offer(e));
}

void TestEventFilter::writeWaitsForARenameAwayFromItsPath_data()
{
    QTest::addColumn<QStringList>("held");      // fresh, held by the compactor
    QTest::addColumn<QStringList>("ready");     // about to be delivered
    QTest::addColumn<QStringList>("delivered"); // in this order
    QTest::addColumn<QStringList>("later");     // handed back after the hold

    // Names rotated as backup scripts do, right after the engine wrote "a":
    // the report of that write must not go up as the new "a" before the
    // rename has moved the old content to "b".
    QTest::newRow("rotation in the same list")
        << QStringList{} << QStringList{"U:a", "D:c", "M:b>c", "M:a>b", "A:a"}
        << QStringList{"D:c", "M:b>c", "M:a>b", "U:a", "A:a"} << QStringList{};
    // The rename is still in the compactor, so the write leaves the ready list and joins the hold,
    // coming back behind the rename. "U:x" has no rename to wait for and goes out at once.
    QTest::newRow("rename still held")
        << QStringList{"D:c", "M:b>c", "M:a>b"} << QStringList{"U:a", "U:x"} << QStringList{"U:x"}
        << QStringList{"D:c", "M:b>c", "M:a>b", "U:a"};
    // The new file's own report stands for the held write too.
    QTest::newRow("rename and the new file held")
        << QStringList{"M:a>b", "A:a"} << QStringList{"U:a"} << QStringList{} << QStringList{"M:a>b", "A:a"};
    // Both adds move behind the second rename. They stay two events, since reordering the ready
    // list does not fold them.
    QTest::newRow("renamed away twice: after the last")
        << QStringList{} << QStringList{"A:a", "M:a>b", "A:a", "M:a>c"} << QStringList{"M:a>b", "M:a>c", "A:a", "A:a"}
        << QStringList{};
    // Only a rename whose source is the written path counts: "M:x>a" and "M:e>b" arrive at the
    // path, and "M:c>d" leaves one that nobody wrote.
    QTest::newRow("renamed to the path, or another path away: as they came")
        << QStringList{"M:x>a"} << QStringList{"U:a", "U:b", "M:c>d", "M:e>b"}
        << QStringList{"U:a", "U:b", "M:c>d", "M:e>b"} << QStringList{"M:x>a"};
    // Nothing is at the path any more: the write reads nothing wrong, and a
    // name repair still sees the creation before the rename.
    QTest::newRow("made and renamed away, nothing there now: as they came")
        << QStringList{"M:gone>z"} << QStringList{"A:gone", "U:gone", "M:gone>y"}
        << QStringList{"A:gone", "U:gone", "M:gone>y"} << QStringList{"M:gone>z"};
}

void TestEventFilter::writeWaitsForARenameAwayFromItsPath()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, ready);
    QFETCH(QStringList, delivered);
    QFETCH(QStringList, later);

    // Every path named holds a file, "gone" aside.
    QTemporaryDir dir;
    const QString root = dir.path();
    for (const char *name : {"a", "b", "c", "d", "x", "y", "z"})
        makeTree(root, {name});
    Collected got;
    EventFilter filter = got.filterBelow(root);
    // Offered fresh, so these wait in the compactor while the ready list is ordered.
    for (const QString &text : held)
        QVERIFY(filter.offer(parse(text, root)));
    std::vector<std::shared_ptr<Event>> list;
    for (const QString &text : ready) {
        list.push_back(parse(text, root));
        // Marks the event as already through its compactor hold, as one about to be delivered is.
        list.back()->releaseCount = 1;
    }
    // Changes the list in place: events may move back in it, or leave it to wait with the held
    // ones.
    filter.orderBehindMoves(list);
    QStringList out;
    for (const auto &e : list)
        out << format(*e, root);
    QCOMPARE(out, delivered);

    // Ends the hold, which shows where a write that left the ready list has gone.
    filter.tick(yclock::nowMs() + 2000);
    QCOMPARE(filter.activeCount(), 0);
    QStringList back;
    for (const auto &e : got.handedBack)
        back << format(*e, root);
    QCOMPARE(back, later);
    QVERIFY(got.released.empty());
}

void TestEventFilter::folderWithContentIsExpanded()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    makeTree(root, {"New/a", "New/sub/b", "New/sub/deeper/c", "New/.hidden", "New/empty/", "Other/d"});
    // Neither the link nor its target is in the expected list below: links are not reported or
    // followed.
    QVERIFY(QFile::link(root + "/Other/d", root + "/New/link"));

    Collected got;
    EventFilter filter = got.filterBelow(root);
    auto folder = make_event(Event::Added, root + "/New", true);
    // Past the compactor already, so the offer reaches the folder expansion.
    folder->releaseCount = 1;
    QVERIFY(filter.offer(folder));
    // Events below the folder are swallowed meanwhile; others are not.
    auto inner = make_event(Event::Added, root + "/New/a", false);
    inner->releaseCount = 1;
    // Taken, but not replayed: "New/a" is expected once below, from the listing.
    QVERIFY(filter.offer(inner));
    auto outside = make_event(Event::Added, root + "/Other/d", false);
    outside->releaseCount = 1;
    QVERIFY(!filter.offer(outside));

    filter.tick(yclock::nowMs() - 1000); // not due yet
    QVERIFY(got.released.empty());
    filter.tick(yclock::nowMs() + 2000);
    QCOMPARE(filter.activeCount(), 0);

    const QStringList released = got.releasedBelow(root);
    QCOMPARE(released.first(), QStringLiteral("New/"));
    QStringList sorted = released;
    sorted.sort();
    QCOMPARE(sorted, (QStringList{"New/", "New/.hidden", "New/a", "New/empty/", "New/sub/", "New/sub/b",
                                  "New/sub/deeper/", "New/sub/deeper/c"}));
    // Depth first: every entry comes after the folder it is in.
    for (int i = 0; i < released.size(); ++i) {
        // "New/sub/b" gives "New/sub/". Skipping empty sections makes "New/sub/" give "New/", and
        // the top "New/" give "/", which has no parent to check. A parent not in the list would
        // pass with index -1, but the comparison above already proves that each is there.
        const QString parent = released[i].section(QLatin1Char('/'), 0, -2, QString::SectionSkipEmpty) + "/";
        if (parent != QLatin1String("/"))
            QVERIFY2(released.indexOf(parent) < i, qPrintable(released[i]));
    }
    for (const auto &e : got.released)
        QCOMPARE(e->type, int(Event::Added));
}

void TestEventFilter::movesAndDeletesBelowAnAddedFolderPassOn_data()
{
    QTest::addColumn<QStringList>("disk");  // as it is when the folder is listed
    QTest::addColumn<QStringList>("events"); // "M:from>to" or "D:path", below the root
    QTest::addColumn<QStringList>("listed"); // what the listing reports, sorted

    // A synced folder renamed while its parent is being reported: it must
    // stay a move, else the old folder stays on the service for ever.
    QTest::newRow("folder renamed inside")
        << QStringList{"New/a", "New/moved/"} << QStringList{"M:New/sub>New/moved"}
        << QStringList{"New/", "New/a", "New/moved/"};
    QTest::newRow("renamed, then written to")
        << QStringList{"New/a", "New/moved/fresh.txt"} << QStringList{"M:New/sub>New/moved"}
        << QStringList{"New/", "New/a", "New/moved/", "New/moved/fresh.txt"};
    // Gone from the folder by the time it is listed, so only the move tells of it.
    QTest::newRow("file moved out") << QStringList{"New/a", "Other/b"} << QStringList{"M:New/b>Other/b"}
                                    << QStringList{"New/", "New/a"};
    // Reported twice over, by its move and by the listing.
    QTest::newRow("file moved in") << QStringList{"New/a", "New/b"} << QStringList{"M:Other/b>New/b"}
                                   << QStringList{"New/", "New/a", "New/b"};
    // The two renames undo each other, but both are still passed on.
    QTest::newRow("deleted, renamed back and forth")
        << QStringList{"New/a", "New/x/"} << QStringList{"D:New/gone", "M:New/x>New/y", "M:New/y>New/x"}
        << QStringList{"New/", "New/a", "New/x/"};
}

void TestEventFilter::movesAndDeletesBelowAnAddedFolderPassOn()
{
    QFETCH(QStringList, disk);
    QFETCH(QStringList, events);
    QFETCH(QStringList, listed);

    QTemporaryDir dir;
    const QString root = dir.path();
    makeTree(root, disk);
    Collected got;
    EventFilter filter = got.filterBelow(root);
    auto folder = make_event(Event::Added, root + "/New", true);
    folder->releaseCount = 1;
    QVERIFY(filter.offer(folder));
    // Fresh from the watcher or back from the compactor: either way held.
    int fresh = 0;
    for (const QString &text : events) {
        const QStringList paths = text.mid(2).split(QLatin1Char('>'));
        auto e = make_event(text.startsWith(QLatin1Char('M')) ? Event::Moved : Event::Deleted, root + '/' + paths.at(0),
                            true, paths.size() > 1 ? root + '/' + paths.at(1) : QString());
        // Alternates 0, 1, 0, so the row with three events mixes fresh and returned ones.
        e->releaseCount = fresh++ % 2;
        QVERIFY(filter.offer(e));
    }
    // The folder's filter holds them all; a fresh event below it opens no compactor of its own.
    QCOMPARE(filter.activeCount(), 1);
    filter.tick(yclock::nowMs() + 2000);
    QCOMPARE(filter.activeCount(), 0);
    QVERIFY(got.handedBack.empty());

    // The folder's own event, then the held changes as they came, then the
    // content: a moved folder's new name comes after its move.
    QCOMPARE(int(got.released.size()), 1 + events.size() + listed.size() - 1);
    QCOMPARE(got.released[0]->path, root + "/New");
    for (int i = 0; i < events.size(); ++i) {
        const Event &e = *got.released[size_t(i) + 1];
        const QStringList paths = events[i].mid(2).split(QLatin1Char('>'));
        QCOMPARE(e.type, int(events[i].startsWith(QLatin1Char('M')) ? Event::Moved : Event::Deleted));
        QCOMPARE(e.path, root + '/' + paths.at(0));
        QCOMPARE(e.newPath, paths.size() > 1 ? root + '/' + paths.at(1) : QString());
    }
    QStringList content;
    for (size_t i = size_t(events.size()) + 1; i < got.released.size(); ++i) {
        QCOMPARE(got.released[i]->type, int(Event::Added));
        content << got.released[i]->path.mid(root.size() + 1) + (got.released[i]->isDir ? QStringLiteral("/") : QString());
    }
    // The folder's own event was checked at index 0 and skipped by the loop, so it is put back to
    // match listed.
    content.prepend(QStringLiteral("New/"));
    content.sort();
    QCOMPARE(content, listed);
}

void TestEventFilter::normalizer_data()
{
    QTest::addColumn<QString>("rootName");
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("added");
    QTest::addColumn<QStringList>("onDisk");
    QTest::addColumn<QStringList>("released");
    // How many due ticks it takes until the filter is done: one when the rename works, MaxTries
    // when it is given up.
    QTest::addColumn<int>("tries");

    const QString root = QStringLiteral("Sync");
    // After a successful repair the content is reported under the new names, but the added folder
    // itself is not.
    QTest::newRow("decomposed folder with content")
        << root << QStringList{Decomposed + "/x"} << Decomposed
        << QStringList{Composed + "/", Composed + "/x"} << QStringList{Composed + "/x"} << 1;
    QTest::newRow("decomposed names inside the folder too")
        << root << QStringList{Decomposed + "/Re\u0301/y", Decomposed + "/ok/z\u0301"} << Decomposed
        << QStringList{Composed + "/", Composed + "/R\u00e9/", Composed + "/R\u00e9/y", Composed + "/ok/", Composed + "/ok/\u017a"}
        << QStringList{Composed + "/R\u00e9/", Composed + "/R\u00e9/y", Composed + "/ok/", Composed + "/ok/\u017a"} << 1;
    // A file, unlike a folder, is reported itself, under its composed name.
    QTest::newRow("decomposed file")
        << root << QStringList{Decomposed + ".txt"} << Decomposed + ".txt" << QStringList{Composed + ".txt"}
        << QStringList{Composed + ".txt"} << 1;
    // With no content there is nothing to report, though the rename still happens.
    QTest::newRow("empty decomposed folder")
        << root << QStringList{Decomposed + "/"} << Decomposed << QStringList{Composed + "/"} << QStringList{} << 1;
    // The section above the added folder is renamed too, yet only what lies below the added folder
    // is reported.
    QTest::newRow("nested decomposed sections")
        << root << QStringList{"A\u0301/E\u0301/f"} << "A\u0301/E\u0301"
        << QStringList{"\u00c1/", "\u00c1/\u00c9/", "\u00c1/\u00c9/f"} << QStringList{"\u00c1/\u00c9/f"} << 1;
    QTest::newRow("already renamed: source gone, target there")
        << root << QStringList{Composed + "/x"} << Decomposed
        << QStringList{Composed + "/", Composed + "/x"} << QStringList{Composed + "/x"} << 1;
    QTest::newRow("the sync root's own name is left alone")
        << QStringLiteral("Ro\u0301ot") << QStringList{Decomposed + "/x"} << Decomposed
        << QStringList{Composed + "/", Composed + "/x"} << QStringList{Composed + "/x"} << 1;
    // Nothing is merged: "mine" stays alone in its folder. Having kept its name, the added folder
    // is now reported itself along with its content.
    QTest::newRow("target taken: nothing replaced, given up, reported as it is")
        << root << QStringList{Decomposed + "/x", Composed + "/mine"} << Decomposed
        << QStringList{Composed + "/", Composed + "/mine", Decomposed + "/", Decomposed + "/x"}
        << QStringList{Decomposed + "/", Decomposed + "/x"} << win_unicode_normalizer::MaxTries;
    QTest::newRow("file whose composed name is taken: given up, reported as the file it is")
        << root << QStringList{Decomposed + ".txt", Composed + ".txt"} << Decomposed + ".txt"
        << QStringList{Composed + ".txt", Decomposed + ".txt"} << QStringList{Decomposed + ".txt"}
        << win_unicode_normalizer::MaxTries;
}

void TestEventFilter::normalizer()
{
    QFETCH(QString, rootName);
    QFETCH(QStringList, layout);
    QFETCH(QString, added);
    QFETCH(QStringList, onDisk);
    QFETCH(QStringList, released);
    QFETCH(int, tries);

    QTemporaryDir dir;
    // One level below the temporary folder, so that a row can choose the root's own name.
    const QString root = dir.path() + QLatin1Char('/') + rootName;
    QVERIFY(QDir().mkpath(root));
    makeTree(root, layout);

    Collected got;
    EventFilter filter = got.filterBelow(root);
    // Says folder in every row, the file rows included; those expect no trailing "/", so the
    // released event must carry what is really on disk.
    auto event = make_event(Event::Added, root + QLatin1Char('/') + added, true);
    event->releaseCount = 1;
    QVERIFY(filter.offer(event));
    // Events below it wait with it.
    auto inner = make_event(Event::Added, root + QLatin1Char('/') + added + QStringLiteral("/late\u0301"), false);
    inner->releaseCount = 1;
    // This file is never made, and no row expects it: what comes out is read from the disk, not
    // replayed from the waiting events.
    QVERIFY(filter.offer(inner));

    filter.tick(yclock::nowMs() - 5000);
    QCOMPARE(filter.activeCount(), 1);
    QVERIFY(got.released.empty());
    // Each due tick is one attempt, and the filter must stay active until the last.
    for (int i = 0; i < tries; ++i) {
        QCOMPARE(filter.activeCount(), 1);
        filter.tick(yclock::nowMs() + 2000);
    }
    QCOMPARE(filter.activeCount(), 0);
    QVERIFY(got.handedBack.empty());

    QStringList expected = onDisk;
    expected.sort();
    QCOMPARE(tree(root), expected);
    QVERIFY(QFileInfo::exists(root)); // the root keeps its name
    QStringList out = got.releasedBelow(root);
    out.sort();
    released.sort();
    QCOMPARE(out, released);
}

void TestEventFilter::normalizerWidensToAFolderAbove()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    makeTree(root, {"O\u0301/I\u0301/f"});
    Collected got;
    EventFilter filter = got.filterBelow(root);
    auto lower = make_event(Event::Added, root + "/O\u0301/I\u0301", true);
    lower->releaseCount = 1;
    // The lower folder comes first, so the filter starts out with the narrower path.
    QVERIFY(filter.offer(lower));
    auto upper = make_event(Event::Added, root + "/O\u0301", true);
    upper->releaseCount = 1;
    QVERIFY(filter.offer(upper));
    // The upper folder widens the waiting filter instead of starting a second one, which would
    // rename the same path again.
    QCOMPARE(filter.activeCount(), 1);
    filter.tick(yclock::nowMs() + 2000);
    QCOMPARE(filter.activeCount(), 0);
    QCOMPARE(tree(root), (QStringList{"\u00d3/", "\u00d3/\u00cd/", "\u00d3/\u00cd/f"}));
    QStringList out = got.releasedBelow(root);
    // The inner folder is reported as content of the wider one; in the nested row of
    // normalizer_data, where only the lower folder is offered, just the file is. The list is not
    // sorted here, so folder before file is part of the check.
    QCOMPARE(out, (QStringList{"\u00d3/\u00cd/", "\u00d3/\u00cd/f"}));
}

// A QCoreApplication is enough, as nothing here needs a display. The .moc include after it is
// needed because a class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(TestEventFilter)
#include "tst_eventfilter.moc"
