// The checks of paths that reach the emulator from outside.

#include "paths.h"

#include <QRandomGenerator>
#include <QtTest>

// Checks the path functions of yemu: two splitters, one for percent-encoded and one for plain
// paths, and the builder of blob paths. Qt Test pairs a slot with its _data slot by name and runs
// it once per row, so renaming one without the other loses its rows.
class TestPaths : public QObject
{
    Q_OBJECT

private slots:
    void encodedPaths_data();
    void encodedPaths();
    void plainPaths_data();
    void plainPaths();
    void blobPaths_data();
    void blobPaths();
    void randomBytesNeverGiveUnsafeNames();
};

void TestPaths::encodedPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("root") << QByteArray("/") << true << QStringList();
    // A drive name such as C: is allowed as a name, and %20 becomes a space after splitting.
    QTest::newRow("names") << QByteArray("/yfs/alice/C:/a%20b") << true << QStringList({"yfs", "alice", "C:", "a b"});
    QTest::newRow("trailing slash") << QByteArray("/yfs/alice/") << true << QStringList({"yfs", "alice"});
    // The letter a followed by U+0308 must come back as the single character U+00E4, so two
    // spellings of one name give the same result.
    QTest::newRow("unicode, composed") << QByteArray("/a%CC%88") << true << QStringList({QString::fromUtf8("\xc3\xa4")});
    QTest::newRow("empty name") << QByteArray("/yfs//alice") << false << QStringList();
    QTest::newRow("dot") << QByteArray("/yfs/./alice") << false << QStringList();
    QTest::newRow("dot-dot") << QByteArray("/yfs/../etc") << false << QStringList();
    // The dot-dot check has to look at decoded text; checked before decoding, %2e%2e would pass.
    QTest::newRow("encoded dot-dot") << QByteArray("/yfs/%2e%2e/etc") << false << QStringList();
    // An escaped slash is refused rather than taken as a separator, so yfs/a%2Fb never turns into
    // three names.
    QTest::newRow("encoded slash") << QByteArray("/yfs/a%2Fb") << false << QStringList();
    QTest::newRow("backslash") << QByteArray("/yfs/a%5Cb") << false << QStringList();
    QTest::newRow("nul") << QByteArray("/yfs/a%00b") << false << QStringList();
    QTest::newRow("line separator") << QByteArray("/yfs/a%E2%80%A8b") << false << QStringList();
    // C3 opens a two-byte UTF-8 sequence that has no second byte here.
    QTest::newRow("bad utf-8") << QByteArray("/yfs/%C3") << false << QStringList();
    QTest::newRow("relative") << QByteArray("yfs/a") << false << QStringList();
}

void TestPaths::encodedPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, ok);
    QFETCH(QStringList, names);
    QStringList got;
    QString why;
    QCOMPARE(yemu::splitEncodedPath(path, &got, &why), ok);
    // The names count only on success; a refusal must instead give a reason.
    if (ok)
        QCOMPARE(got, names);
    else
        QVERIFY(!why.isEmpty());
}

void TestPaths::plainPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ok");
    QTest::newRow("full") << "/alice/Laptop/C:/x" << true;
    QTest::newRow("relative") << "alice/x" << false;
    QTest::newRow("dot-dot") << "/alice/../bob" << false;
    QTest::newRow("tab") << "/alice/a\tb" << false;
    QTest::newRow("double slash") << "/alice//b" << false;
}

void TestPaths::plainPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, ok);
    QStringList names;
    QCOMPARE(yemu::splitPlainPath(path, &names), ok);
    // Joining has to rebuild the very same text, leading slash included.
    if (ok)
        QCOMPARE(yemu::joinPath(names), path);
}

void TestPaths::blobPaths_data()
{
    QTest::addColumn<QString>("md5");
    QTest::addColumn<QString>("path");
    QTest::newRow("checksum") << "0cc175b9c0f1b6a831c399e269772661" << "blobs/0c/0cc175b9c0f1b6a831c399e269772661";
    // Refusal is an empty path, and a checksum in upper case is refused, not lowered.
    QTest::newRow("upper case") << "0CC175B9C0F1B6A831C399E269772661" << "";
    QTest::newRow("too short") << "0cc175b9" << "";
    QTest::newRow("path in it") << "../../../../etc/passwd/0123456789" << "";
}

void TestPaths::blobPaths()
{
    QFETCH(QString, md5);
    QFETCH(QString, path);
    QCOMPARE(yemu::blobRelativePath(md5), path);
}

void TestPaths::randomBytesNeverGiveUnsafeNames()
{
    // Whatever arrives, what is accepted is made of safe names only.
    QRandomGenerator gen(11);
    // The explicit size 5 keeps the bytes after the leading NUL, which would otherwise end the
    // string. C3 and A4 are valid only side by side, so both good and bad UTF-8 turn up.
    const QByteArray alphabet = QByteArray("/%.\\aZ09:") + QByteArray("\x00\x09\xc3\xa4\xff", 5);
    for (int round = 0; round < 5000; ++round) {
        QByteArray path = "/";
        const int length = int(gen.bounded(24));
        for (int i = 0; i < length; ++i) {
            // About one step in four adds an escape, padded to two digits: 9 becomes %09.
            if (gen.bounded(4) == 0)
                path += '%' + QByteArray::number(gen.bounded(256), 16).rightJustified(2, '0');
            else
                path += alphabet.at(int(gen.bounded(alphabet.size())));
        }
        QStringList names;
        // Refused input proves nothing here and is skipped. A length of 0 leaves "/", which is
        // accepted with no names.
        if (!yemu::splitEncodedPath(path, &names))
            continue;
        for (const QString &name : names)
            QVERIFY2(yemu::isSafeName(name), path.toPercentEncoding().constData());
        QStringList again;
        // Accepted names must survive a join and a plain split unchanged, which a name holding a
        // slash would not. This covers the empty list too.
        QVERIFY(yemu::splitPlainPath(yemu::joinPath(names), &again));
        QCOMPARE(again, names);
    }
}

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
