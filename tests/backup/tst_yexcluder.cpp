/*
 * Checks which paths a YExcluder reports as excluded and which state number it gives for them. A
 * table of pattern and path pairs drives one test, and the others cover rejected patterns, removal
 * and the lookup of the pattern behind a match. Each case builds its own YExcluder, so no pattern
 * leaks from one into the next. The expected numbers tell apart the ways a path can match, and 0
 * stands for not excluded.
 */
#include "yexcluder.h"

#include <QtTest>

class TestYExcluder : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs this with state() by the _data suffix, so the two must be renamed together.
    void state_data();
    void state();
    void invalidPatternsAreNotStored();
    void removeAndPathPatterns();
    void matchingPattern();
};

void TestYExcluder::state_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("state");

    // Drive paths: the exact path from the drive-path set, below by parts in order.
    QTest::newRow("drive path itself") << "C:/Users/a/AppData" << "C:/Users/a/AppData" << 1;
    QTest::newRow("drive path below") << "C:/Users/a/AppData" << "C:/Users/a/AppData/Local/x" << 3;
    // The pattern parts C:, Users, a and AppData all occur in this order; the extra part Other is
    // skipped.
    QTest::newRow("parts in order with a gap") << "C:/Users/a/AppData" << "C:/Users/a/Other/AppData" << 3;
    // AppDataX contains the literal AppData without being equal to it, which ends the search, so
    // the exact AppData after it no longer counts.
    QTest::newRow("part containing literal stops") << "C:/Users/a/AppData" << "C:/Users/a/AppDataX/AppData" << 0;
    QTest::newRow("drive path elsewhere") << "C:/Users/a/AppData" << "D:/Users/a/AppData" << 0;
    // Single-star suffix patterns.
    QTest::newRow("suffix") << "*.tmp" << "C:/a/b.tmp" << 2;
    // With nothing in front of the suffix the path is still excluded, but as 3 and not as 2.
    QTest::newRow("suffix is whole name") << "*.tmp" << "C:/a/.tmp" << 3;
    QTest::newRow("suffix not at end") << "*.tmp" << "C:/a/b.tmp.bak" << 0;
    QTest::newRow("suffix folder") << "*.tmp" << "C:/a/x.tmp/file" << 2;
    // Anchored patterns.
    QTest::newRow("anchored exact") << "/Music" << "/Music" << 1;
    QTest::newRow("anchored below") << "/Music" << "/Music/a.mp3" << 2;
    QTest::newRow("anchored sibling") << "/Music" << "/Musicals" << 0;
    QTest::newRow("anchored case") << "/Music" << "/music" << 0;
    // Unanchored literals and wildcards.
    QTest::newRow("literal part anywhere") << "node_modules" << "/src/app/node_modules/x/y.js" << 3;
    QTest::newRow("literal is not a substring match") << "node_modules" << "/src/node_modules2/y" << 0;
    QTest::newRow("prefix wildcard") << "cache*" << "/home/u/cache-old/f" << 3;
    QTest::newRow("two stars") << "*ab*cd" << "/x/zabqcd" << 3;
    QTest::newRow("two stars missing piece") << "*ab*cd" << "/x/zabq" << 0;
    QTest::newRow("stars stand for one part") << "build/*" << "/p/build/out" << 3;
    // The star has to take up a part of its own, and nothing follows build here.
    QTest::newRow("stars need a part") << "build/*" << "/p/build" << 0;
    QTest::newRow("only stars") << "*/*" << "/a" << 3;
    QTest::newRow("more components than parts") << "a/b/c/d" << "a/b" << 0;
    // Fixed ignored names win over everything.
    QTest::newRow("ignored name") << "/nothing" << "/a/b/.DS_Store" << 4;
    QTest::newRow("ignored thumbs") << "/nothing" << "/a/thumbs.db" << 4;
    QTest::newRow("not excluded") << "/nothing" << "/a/b.txt" << 0;
}

void TestYExcluder::state()
{
    // Runs once per row; the fetched names and types must equal the columns added in state_data().
    QFETCH(QString, pattern);
    QFETCH(QString, path);
    QFETCH(int, state);
    YExcluder excluder;
    excluder.add(pattern);
    QCOMPARE(excluder.excludeState(path), state);
    QCOMPARE(excluder.isExcluded(path), state != 0);
}

void TestYExcluder::invalidPatternsAreNotStored()
{
    YExcluder excluder;
    excluder.add("a/");
    excluder.add("a//b");
    excluder.add("");
    // Stored parts a and b would match this path, so 0 shows that neither pattern was kept.
    QCOMPARE(excluder.excludeState("x/a/b"), 0);
    QCOMPARE(excluder.excludeState("a"), 0);
    QVERIFY(excluder.pathPatterns().isEmpty());
    // A drive path still enters the drive-path set although its pattern is invalid.
    excluder.add("C:/x/");
    // Only the exact string is known, so the path below it stays at 0.
    QCOMPARE(excluder.excludeState("C:/x/"), 1);
    QCOMPARE(excluder.excludeState("C:/x/y"), 0);
}

void TestYExcluder::removeAndPathPatterns()
{
    YExcluder excluder;
    excluder.add("/Music");
    excluder.add("*.tmp");
    excluder.add("C:/Temp");
    QStringList paths = excluder.pathPatterns();
    // Sorting keeps the comparison independent of the order in which the patterns come back.
    paths.sort();
    QCOMPARE(paths, QStringList({"/Music", "C:/Temp"}));
    QCOMPARE(excluder.excludeState("C:/Temp"), 1);
    excluder.remove("C:/Temp");
    QCOMPARE(excluder.excludeState("C:/Temp"), 0);
    // Removal has to undo both the exact match and the match by parts below it.
    QCOMPARE(excluder.excludeState("C:/Temp/x"), 0);
    excluder.remove("*.tmp");
    QCOMPARE(excluder.excludeState("/a/b.tmp"), 0);
}

void TestYExcluder::matchingPattern()
{
    YExcluder excluder;
    excluder.add("*.tmp");
    QCOMPARE(excluder.matchingPattern("/a/b.tmp"), QString("*.tmp"));
    QCOMPARE(excluder.matchingPattern("/a/b.txt"), QString());
    // An ignored name is excluded without an added pattern, so there is none to return.
    QCOMPARE(excluder.matchingPattern("/a/.DS_Store"), QString());
}

QTEST_GUILESS_MAIN(TestYExcluder)
#include "tst_yexcluder.moc"
