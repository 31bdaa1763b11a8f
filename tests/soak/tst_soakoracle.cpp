// The soak's own checks: a check that lets a fault through would make every
// soak pass, so each is shown to catch what it is for.

#include "emulator.h"
#include "filefixtures.h"
#include "service.h"
#include "soakdriver.h"
#include "soakmodel.h"
#include "store.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using soak::Oracle;
using soak::Tree;

// QTest runs the private slots as tests, and a slot ending in _data fills the table for the one it
// is named after. The two table tests feed the Oracle by hand with no sync behind it, the next two
// check trees and the local reader, and the last two run the emulator and the driver.
class TestSoakOracle : public QObject
{
    Q_OBJECT

private slots:
    void lost_data();
    void lost();
    void writeRacingARename_data();
    void writeRacingARename();
    void treesCompareContentsAndFolders();
    void readerSeesRewritesAndSkipsClientFiles();
    void serviceTreeLeavesOutDeletedFolders();
    void sameSeedSameOperations();
};

// In each row one content starts at d/report.txt, written by A in op 7. The row gives what
// happened to it afterwards and where it is found, and lost() must either keep quiet or report it
// once.
void TestSoakOracle::lost_data()
{
    QTest::addColumn<QString>("finalPath"); // where the content ends up; empty: nowhere
    QTest::addColumn<bool>("removed");      // a side deleted or replaced it knowingly
    // Renames after the write, in order, "from > to": "read" by a side that
    // read the content there, "path" by a side that held another version.
    QTest::addColumn<QStringList>("renames");
    QTest::addColumn<QString>("expected"); // "" kept, else the start of the report

    const QStringList none;
    QTest::newRow("at its path") << "d/report.txt" << false << none << QString();
    // No rename is recorded here: lost() compares the last part of the path, so the folder e makes
    // no difference.
    QTest::newRow("in a folder renamed elsewhere") << "e/report.txt" << false << none << QString();
    QTest::newRow("conflict name") << "d/report(Conflicted).txt" << false << none << QString();
    QTest::newRow("second conflict name") << "d/report(Conflicted 2).txt" << false << none << QString();
    // The recorded paths become d/report.txt and d/new.txt, and either name would do.
    QTest::newRow("renamed by a side") << "d/new.txt" << false << QStringList{"read d/report.txt > d/new.txt"}
                                       << QString();
    // The side held another version: the content written meanwhile follows the move.
    QTest::newRow("path renamed by a side that held another version")
        << "d/new.txt" << false << QStringList{"path d/report.txt > d/new.txt"} << QString();
    // The name recorded holds a colon, the one found an underscore; both are repaired before they
    // are compared.
    QTest::newRow("repaired name") << "d/a_b.txt" << false << QStringList{"read d/report.txt > d/a:b.txt"}
                                   << QString();
    // Renamed to a name that never syncs and back: a move of the path made
    // afterwards on another side takes it along, one of the name it left does not.
    const QStringList andBack{"read d/report.txt > d/report.txt.tmp", "read d/report.txt.tmp > d/report.txt"};
    // The paths end in d/report.txt again after the way back, so the move of that path adds
    // e/moved.txt, and the conflict mark is taken out of the name found.
    QTest::newRow("renamed away and back, then its path moved by another side")
        << "e/moved(Conflicted).txt" << false << (andBack + QStringList{"path d/report.txt > e/moved.txt"})
        << QString();
    // The content has already left d/report.txt.tmp when that path moves, so pathRenamed() adds
    // nothing and moved.txt stays a name it never had.
    QTest::newRow("renamed away and back, then the name it left moved by another side")
        << "e/moved.txt" << false << (andBack + QStringList{"path d/report.txt.tmp > e/moved.txt"})
        << "under another name: ";
    QTest::newRow("gone") << QString() << false << none << "lost: ";
    // "Trash" isn't a path in the tree: lost() below hands it over as a place outside the tree.
    // The content still counts as lost, but the report says where it lies.
    QTest::newRow("gone, in a Trash") << "Trash" << false << none << "lost: ";
    // Absent from the tree just as in the row "gone", but the recorded removal makes that the
    // expected end.
    QTest::newRow("gone, deleted knowingly") << QString() << true << none << QString();
    QTest::newRow("under a name it never had") << "d/other.txt" << false << none << "under another name: ";
}

void TestSoakOracle::lost()
{
    QFETCH(QString, finalPath);
    QFETCH(bool, removed);
    QFETCH(QStringList, renames);
    QFETCH(QString, expected);

    Oracle oracle;
    const QByteArray md5("0123456789abcdef0123456789abcdef");
    oracle.written(md5, QStringLiteral("d/report.txt"), QStringLiteral("A"), 7);
    for (const QString &rename : renames) {
        // Cuts off the leading word first, then takes what stands before the arrow: "read
        // d/report.txt > d/new.txt" gives "d/report.txt" here and "d/new.txt" below.
        const QString from = rename.section(QLatin1Char(' '), 1).section(QStringLiteral(" > "), 0, 0);
        const QString to = rename.section(QStringLiteral(" > "), 1);
        // As the driver records a rename: the content the side read takes the
        // new name, and so does every content last seen at the old one.
        if (rename.startsWith(QLatin1String("read ")))
            oracle.renamed(md5, to, QStringLiteral("B"));
        // After a "read" the content's last path is already the new one, so this call leaves it
        // alone; after a "path" this call alone moves it.
        oracle.pathRenamed(from, to, QStringLiteral("B"));
    }
    if (removed)
        oracle.removed(md5, 9);
    // Another content, deleted knowingly, never counts.
    oracle.written("ffffffffffffffffffffffffffffffff", QStringLiteral("x.txt"), QStringLiteral("B"), 8);
    // Without this removal the second content would be reported as lost too, and the live count at
    // the end would be one higher.
    oracle.removed("ffffffffffffffffffffffffffffffff", 10);

    Tree tree;
    // A file the Oracle has no record of must not be reported: lost() starts from the contents
    // written, not from the tree.
    tree.files.insert(QStringLiteral("unrelated.txt"), "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    QHash<QByteArray, QString> elsewhere;
    if (finalPath == QLatin1String("Trash"))
        elsewhere.insert(md5, QStringLiteral("the Trash of A"));
    else if (!finalPath.isEmpty())
        tree.files.insert(finalPath, md5);
    const QStringList lost = oracle.lost(tree, elsewhere);
    if (expected.isEmpty()) {
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QLatin1Char('\n'))));
    } else {
        // Exactly one line, so a row can't pass because some other content was reported along with
        // the right one.
        QCOMPARE(lost.size(), 1);
        QVERIFY2(lost.first().startsWith(expected), qPrintable(lost.first()));
        QVERIFY(lost.first().contains(QLatin1String("op 7")));
        // The place is named if and only if it was handed over, so the plain "gone" row must end
        // without it.
        QCOMPARE(lost.first().endsWith(QLatin1String(" (in the Trash of A)")), !elsewhere.isEmpty());
    }
    // A content that is lost still counts as live; just a recorded removal takes it out of the
    // count.
    QCOMPARE(oracle.liveCount(), removed ? 0 : 1);
}

// Each row replays a short log rotation and then gives the tree that sync left. The rows differ in
// whether the writer knew of the rename when it overwrote the old content, for that decides
// whether the new content may turn up under the rename's target.
void TestSoakOracle::writeRacingARename_data()
{
    // What the sides did, in order, as the driver records it; a content is a
    // digit. "S rename 1 a > b": S renamed a to b and read content 1 there.
    // "B write 3 a over 1": B overwrote content 1 at a with content 3.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("tree"); // path=content
    QTest::addColumn<QString>("expected"); // "" nothing lost, else the start of the one report

    // The phone rotates the logs while B, which has not seen that yet, edits
    // the old r.a.log: the edit follows its file to r.b.log.
    const QStringList rotated{"A write 1 r.a.log", "S rename 1 r.a.log > r.b.log", "S write 2 r.a.log"};
    // B names content 1 as what it overwrote, although S has moved that to r.b.log and put content
    // 2 at r.a.log. So content 3 has r.a.log as its own path and r.b.log as followed.
    const QStringList raced = rotated + QStringList{"B write 3 r.a.log over 1"};
    QTest::newRow("edit racing a rename, at its target") << raced << QStringList{"r.a.log=2", "r.b.log=3"}
                                                         << QString();
    // Content 1 is already removed when B overwrites it, yet its paths are still on record, so
    // content 3 still gets r.b.log as followed.
    QTest::newRow("edit racing a rename, under a conflict name of its target")
        << (rotated + QStringList{"S write 4 r.b.log over 1", "B write 3 r.a.log over 1"})
        << QStringList{"r.a.log=2", "r.b.log=4", "r.b(Conflicted 1).log=3"} << QString();
    // Both rotations come before B's write, so followed takes the two later names of content 1 at
    // once, r.b.log and r.c.log.
    QTest::newRow("edit racing two rotations")
        << (rotated
            + QStringList{"S rename 1 r.b.log > r.c.log", "S rename 2 r.a.log > r.b.log", "S write 4 r.a.log",
                          "B write 3 r.a.log over 1"})
        << QStringList{"r.a.log=4", "r.b.log=2", "r.c(Conflicted).log=3"} << QString();
    // Here B writes between the rotations. Content 3 has r.b.log as followed at first, and the
    // later move of that path adds r.c.log. Its own path moves on as well, from r.a.log to
    // r.b.log.
    QTest::newRow("edit racing a rename, then the target rotated on")
        << (raced + QStringList{"S rename 1 r.b.log > r.c.log", "S rename 2 r.a.log > r.b.log", "S write 4 r.a.log"})
        << QStringList{"r.a.log=4", "r.b.log=2", "r.c.log=3"} << QString();

    // B overwrote content 2, so it had seen the rotation. Content 2 has not left r.a.log, so
    // nothing is followed and content 3 may not lie under the name of r.b.log.
    QTest::newRow("edit after the writer had the rename") << (rotated + QStringList{"B write 3 r.a.log over 2"})
                                                          << QStringList{"r.b.log=1", "r.b(Conflicted).log=3"}
                                                          << "under another name: 3333";
    // B moved content 1 itself, so its write to r.a.log raced nothing and r.b.log is no name for
    // content 3.
    QTest::newRow("edit after the writer's own rename")
        << QStringList{"A write 1 r.a.log", "B rename 1 r.a.log > r.b.log", "B write 3 r.a.log over 1"}
        << QStringList{"r.b(Conflicted).log=3"} << "under another name: 3333";
    // A race widens the names a content may have, but doesn't excuse its absence.
    QTest::newRow("edit racing a rename, gone") << raced << QStringList{"r.a.log=2"} << "lost: 3333";
    // The names allowed are r.a.log and r.b.log; no recorded move leads to r.c.log.
    QTest::newRow("edit racing a rename, under a name neither had") << raced
                                                                   << QStringList{"r.a.log=2", "r.c.log=3"}
                                                                   << "under another name: 3333";
}

void TestSoakOracle::writeRacingARename()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, tree);
    QFETCH(QString, expected);

    // Repeating the digit gives a text as long as an MD5 in hex, and lets the reports be matched
    // by "3333".
    auto md5 = [](const QString &digit) { return digit.repeated(32).toLatin1(); };
    Oracle oracle;
    int op = 0;
    for (const QString &step : steps) {
        // Counts from 1, because removed() with op 0 would leave the content live.
        ++op;
        const QStringList w = step.split(QLatin1Char(' '));
        if (w.at(1) == QLatin1String("write")) {
            // "B write 3 r.a.log over 1" splits into six words with the overwritten content as the
            // last; a write without "over" has four.
            const QByteArray replaced = w.size() > 5 ? md5(w.at(5)) : QByteArray();
            // An overwrite is two records: the old content is knowingly gone, and the new one
            // takes the path. Without the first, the old content would be reported as lost as
            // well.
            if (!replaced.isEmpty())
                oracle.removed(replaced, op);
            oracle.written(md5(w.at(2)), w.at(3), w.at(0), op, replaced);
        } else {
            // Stops the test at a mistyped step instead of replaying it as a rename.
            QCOMPARE(w.at(1), QStringLiteral("rename"));
            oracle.renamed(md5(w.at(2)), w.at(5), w.at(0));
            oracle.pathRenamed(w.at(3), w.at(5), w.at(0));
        }
    }
    Tree held;
    // Split at the equals sign alone, since a name such as "r.b(Conflicted 1).log" holds a blank.
    for (const QString &entry : tree)
        held.files.insert(entry.section(QLatin1Char('='), 0, 0), md5(entry.section(QLatin1Char('='), 1)));
    const QStringList lost = oracle.lost(held);
    if (expected.isEmpty()) {
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QLatin1Char('\n'))));
    } else {
        QCOMPARE(lost.size(), 1);
        QVERIFY2(lost.first().startsWith(expected), qPrintable(lost.first()));
    }
}

void TestSoakOracle::treesCompareContentsAndFolders()
{
    Tree a;
    a.files.insert(QStringLiteral("x.txt"), "11111111111111111111111111111111");
    a.folders.insert(QStringLiteral("d"));
    // A copy to start from, so the differences found further down come from the changes made here
    // and nothing else.
    Tree b = a;
    QVERIFY(a == b);
    QVERIFY(soak::treeDifferences(a, QStringLiteral("A"), b, QStringLiteral("B")).isEmpty());

    // One change of each kind: a file with another content, a folder just in b and a file just in
    // a. That must give three lines, so a difference reported from both sides would show in the
    // count.
    b.files[QStringLiteral("x.txt")] = "22222222222222222222222222222222";
    b.folders.insert(QStringLiteral("e"));
    a.files.insert(QStringLiteral("only-a.txt"), "33333333333333333333333333333333");
    QVERIFY(a != b);
    const QStringList diff = soak::treeDifferences(a, QStringLiteral("A"), b, QStringLiteral("B"));
    QCOMPARE(diff.size(), 3);
    QVERIFY(diff.contains(QStringLiteral("file only on A: only-a.txt (33333333333333333333333333333333)")));
    QVERIFY(diff.contains(QStringLiteral("folder only on B: e")));
    QVERIFY(diff.filter(QStringLiteral("file differs: x.txt")).size() == 1);
}

// One reader does both reads, because the second is there to test the cache the first one filled.
void TestSoakOracle::readerSeesRewritesAndSkipsClientFiles()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    QVERIFY(QDir().mkpath(root + QStringLiteral("/d/e")));
    QVERIFY(testsupport::writeFile(root + QStringLiteral("/d/a.txt"), "first"));
    QVERIFY(testsupport::writeFile(root + QStringLiteral("/.yelvocloudsyncstate"), "{}"));
    // The client's own files are put both at the root and in a subfolder, since one is matched by
    // its path and the other by its ending.
    QVERIFY(testsupport::writeFile(root + QStringLiteral("/d/b.txt.yelvoclouddownload"), "partial"));
    QVERIFY(testsupport::writeFile(root + QStringLiteral("/d/.hidden"), "user's own"));

    soak::TreeReader reader;
    Tree tree = reader.read(root);
    // A leading dot doesn't make a file the client's, so the user's hidden file must be there. The
    // keys come sorted, and "." sorts before "a".
    QCOMPARE(tree.files.keys(), (QStringList{QStringLiteral("d/.hidden"), QStringLiteral("d/a.txt")}));
    // d/e holds no file, and is in the tree because folders are recorded on their own.
    QCOMPARE(tree.folders, (QSet<QString>{QStringLiteral("d"), QStringLiteral("d/e")}));
    QCOMPARE(tree.files.value(QStringLiteral("d/a.txt")), QByteArray("8b04d5e3775d298e78455efc5ca404d5"));

    // The same size, at once: the cache must not keep the old MD5.
    QVERIFY(testsupport::writeFile(root + QStringLiteral("/d/a.txt"), "again"));
    // "first" and "again" both have five bytes, so the size can't give the rewrite away; the inode
    // or the change time has to.
    tree = reader.read(root);
    QCOMPARE(tree.files.value(QStringLiteral("d/a.txt")), QCryptographicHash::hash("again", QCryptographicHash::Md5).toHex());
}

void TestSoakOracle::serviceTreeLeavesOutDeletedFolders()
{
    // Declared before the emulator, so the folder is removed after the emulator that keeps its
    // data there is gone.
    QTemporaryDir dir;
    yemu::Options options;
    options.dataDir = dir.path();
    yemu::Emulator emulator(options);
    QString why;
    QVERIFY2(emulator.start(&why), qPrintable(why));
    QVERIFY(emulator.addAccount(QStringLiteral("u"), QStringLiteral("pw")));
    const QString root = QStringLiteral("/u/Yelvo/Sync");
    // Returns an empty string on success and the error otherwise, so a failing QCOMPARE below
    // prints the reason.
    auto change = [&](const char *op, const QString &path, const QByteArray &content = QByteArray()) {
        yemu::DeviceChange c;
        c.user = QStringLiteral("u");
        c.device = QStringLiteral("Phone");
        c.op = QString::fromLatin1(op);
        c.path = root + QLatin1Char('/') + path;
        c.content = content;
        QString failed;
        const bool ok = emulator.changeAsDevice(c, &failed);
        return ok ? QString() : failed;
    };
    QCOMPARE(change("mkdir", QStringLiteral("keep")), QString());
    QCOMPARE(change("put", QStringLiteral("keep/a.txt"), "a"), QString());
    QCOMPARE(change("mkdir", QStringLiteral("gone/inner")), QString());
    QCOMPARE(change("put", QStringLiteral("gone/inner/b.txt"), "b"), QString());
    QCOMPARE(change("put", QStringLiteral("keep/c.txt"), "c"), QString());
    // Names the top folder alone. The folder inside it and the file in that one must be missing
    // from the tree too, which is what the walk over the parents in serviceTree() is for.
    QCOMPARE(change("rm", QStringLiteral("gone")), QString());
    // A deleted file in a folder that stays: the file must go from the tree without taking keep
    // along.
    QCOMPARE(change("rm", QStringLiteral("keep/c.txt")), QString());

    Tree tree;
    // The tree is filled inside the callback and holds its own copies, so it can be checked once
    // the callback has returned.
    emulator.withStore([&](yemu::Store &store) { tree = soak::serviceTree(store, root); });
    QCOMPARE(tree.files.keys(), QStringList{QStringLiteral("keep/a.txt")});
    QCOMPARE(tree.files.value(QStringLiteral("keep/a.txt")), QCryptographicHash::hash("a", QCryptographicHash::Md5).toHex());
    QCOMPARE(tree.folders, QSet<QString>{QStringLiteral("keep")});
    emulator.stop();
}

// A failing soak can be repeated from its seed only if the seed settles the operations. Three full
// runs check this: two with one seed must agree, and a third with another must not.
void TestSoakOracle::sameSeedSameOperations()
{
    // The operations without what became of them (that depends on timing).
    auto operations = [](quint32 seed) {
        // A fresh folder for each run, so nothing left by one can steer the next.
        QTemporaryDir work;
        soak::Options options;
        options.seed = seed;
        options.ops = 30;
        options.clients = 0;
        options.settleSeconds = 20;
        options.workDir = work.path();
        soak::Driver driver(options);
        const int status = driver.run();
        QStringList log;
        // Cuts the line at the first "  [", where the outcome begins, and keeps the operation
        // before it.
        for (const QString &line : driver.opLog())
            log << line.section(QStringLiteral("  ["), 0, 0);
        return qMakePair(status, log);
    };
    const auto first = operations(4711);
    const auto again = operations(4711);
    const auto other = operations(4712);
    QCOMPARE(first.first, 0);
    QCOMPARE(again.first, 0);
    // Guards the comparison below, which two empty logs would also pass.
    QVERIFY(first.second.size() > 30);
    QCOMPARE(again.second, first.second);
    // Without this, a driver that ignored its seed would pass as well.
    QVERIFY(other.second != first.second);
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestSoakOracle)
#include "tst_soakoracle.moc"
