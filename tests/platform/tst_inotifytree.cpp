/*
 * Feeds hand-built inotify buffers to the parser, then runs a live tree over a temporary folder.
 * The buffers come from record(), which lays out bytes as the kernel does, so single bytes can be
 * spoiled at known offsets. The live test starts the tree, has it watch the subtree, changes the
 * disk and then polls. Changes made between two polls wait in the kernel's queue, and describe()
 * turns what a poll yields into short text lines to compare.
 */
#include "inotifytree.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using platform::InotifyRecord;
using platform::InotifyTree;
using platform::parseInotifyRecords;
using platform::TreeChange;

namespace {

// Builds a 16-byte header of four 4-byte fields, followed by the name padded with zeros. For
// "a.txt" the name takes 5 bytes plus a zero, is padded to 16, and the record is 32 bytes long. An
// empty name adds nothing, so its length field is 0 and the header stands alone.
QByteArray record(int wd, quint32 mask, quint32 cookie, const QByteArray &name, int padTo = 16)
{
    QByteArray padded = name;
    if (!name.isEmpty()) {
        padded.append('\0');
        while (padded.size() % padTo)
            padded.append('\0');
    }
    QByteArray out(16, '\0');
    const quint32 len = quint32(padded.size());
    // The fields are copied in the machine's own byte order, which is how the kernel writes them.
    std::memcpy(out.data(), &wd, 4);
    std::memcpy(out.data() + 4, &mask, 4);
    std::memcpy(out.data() + 8, &cookie, 4);
    std::memcpy(out.data() + 12, &len, 4);
    return out + padded;
}

// "added dir /a", "moved file /a -> /b", ... relative to root.
QStringList describe(const QVector<TreeChange> &changes, const QString &root)
{
    QStringList out;
    for (const TreeChange &c : changes) {
        const char *kind = c.kind == TreeChange::Added     ? "added"
                           : c.kind == TreeChange::Deleted ? "deleted"
                           : c.kind == TreeChange::Moved   ? "moved"
                           : c.kind == TreeChange::Updated ? "updated"
                                                           : "changed";
        // Cutting off root.size() characters relies on each path starting with root. The three
        // parts go in with one arg() call, so a "%1" inside a file name is not taken for a place
        // to fill.
        QString line = QStringLiteral("%1 %2 %3").arg(QLatin1String(kind), c.isDir ? "dir" : "file", c.path.mid(root.size()));
        if (c.kind == TreeChange::Moved)
            line += QStringLiteral(" -> ") + c.newPath.mid(root.size());
        out << line;
    }
    return out;
}

} // namespace

// What the kernel hands over is read as records; anything that does not add
// up stops the parse without reading past the data. A real tree on a
// temporary folder shows what the records become.
class TestInotifyTree : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("records");
        QTest::addColumn<bool>("malformed");
        QTest::addColumn<QByteArray>("lastName");

        const QByteArray a = record(1, 0x100, 0, "a.txt");
        const QByteArray b = record(2, 0x40, 7, "folder name");
        QTest::newRow("two records") << a + b << 2 << false << QByteArray("folder name");
        QTest::newRow("no name") << record(3, 0x400, 0, QByteArray()) << 1 << false << QByteArray();
        QTest::newRow("empty") << QByteArray() << 0 << false << QByteArray();
        // Ten bytes are too few for a 16-byte header. The record before them is kept and the rest
        // is reported as malformed.
        QTest::newRow("short header") << a + QByteArray(10, '\1') << 1 << true << QByteArray("a.txt");
        // Byte 12 is the low byte of the length on a little-endian machine. It goes from 16 to 255
        // while 16 bytes follow.
        QByteArray longer = b;
        longer[12] = char(0xff); // length beyond the data
        QTest::newRow("length past the end") << a + longer << 1 << true << QByteArray("a.txt");
        // Setting the top byte turns the length 16 into 0x80000010. Read as a signed number that
        // is negative and would slip under a plain upper limit check.
        QByteArray huge = a;
        huge[15] = char(0x80); // a negative-looking length
        QTest::newRow("huge length") << huge << 0 << true << QByteArray();
        QByteArray unterminated = record(4, 0x100, 0, "abc");
        // The 16 name bytes lose their closing zero. The length field then ends the name, and the
        // parser must not read on in search of a zero.
        unterminated.replace(16, 16, QByteArray(16, 'z'));
        QTest::newRow("name without zero") << unterminated << 1 << false << QByteArray(16, 'z');
    }

    void parse()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, records);
        QFETCH(bool, malformed);
        QFETCH(QByteArray, lastName);
        // The flag starts as the opposite of what is expected, so the parse has to write it for
        // good input as well as bad.
        bool bad = !malformed;
        const QVector<InotifyRecord> parsed = parseInotifyRecords(data.constData(), data.size(), &bad);
        QCOMPARE(parsed.size(), records);
        QCOMPARE(bad, malformed);
        if (records > 0)
            QCOMPARE(parsed.last().name, lastName);
    }

    void fieldsAreRead()
    {
        const QByteArray data = record(5, 0x40000100, 42, "x");
        const auto parsed = parseInotifyRecords(data.constData(), data.size());
        QCOMPARE(parsed.size(), 1);
        QCOMPARE(parsed.at(0).wd, 5);
        QCOMPARE(parsed.at(0).mask, 0x40000100u);
        QCOMPARE(parsed.at(0).cookie, 42u);
        QCOMPARE(parsed.at(0).name, QByteArray("x"));
    }

    // A folder made, and the folder holding it renamed, before either was
    // read: the new folder was not there to be watched when its creation was
    // read. It is found at its new place, reported with what it holds, and
    // watched from then on.
    void folderMadeJustBeforeItsFolderMovedIsWatched()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        // The folder has to exist before the tree starts, so that it is watched when its subfolder
        // is made and when it is renamed.
        QVERIFY(QDir().mkpath(root + "/P"));
        InotifyTree tree(root);
        QString error;
        QVERIFY2(tree.start(&error), qPrintable(error));
        tree.watchSubtree();
        QVERIFY(QDir().mkpath(root + "/P/new/inner"));
        QVERIFY(QDir().rename(root + "/P", root + "/Q"));
        QVector<TreeChange> changes;
        // Both changes are read in this one poll. The checks look for single entries because
        // neither their order nor further reports are fixed here.
        QVERIFY(tree.poll(&changes));
        const QStringList seen = describe(changes, root);
        QVERIFY2(seen.contains("moved dir /P -> /Q"), qPrintable(seen.join(", ")));
        QVERIFY2(seen.contains("added dir /Q/new"), qPrintable(seen.join(", ")));
        QVERIFY2(seen.contains("added dir /Q/new/inner"), qPrintable(seen.join(", ")));

        // Emptied so that the file can be found only in what the second poll reports.
        changes.clear();
        // The file is made in the innermost folder, so the report proves that the watch reaches
        // below the folder that was found late.
        QFile file(root + "/Q/new/inner/f.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(tree.poll(&changes));
        QVERIFY2(describe(changes, root).contains("added file /Q/new/inner/f.txt"),
                 qPrintable(describe(changes, root).join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestInotifyTree)
#include "tst_inotifytree.moc"
