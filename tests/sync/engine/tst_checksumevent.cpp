// The checksum event: the MD5 of a local file against an expected one.

#include "filefixtures.h"
#include "ychecksumevent.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

using namespace YSync;
using testsupport::writeFile;

namespace {

QString md5(const QByteArray &bytes)
{
    // toHex() gives lower-case digits, so upper-casing this value yields a different string for
    // the same digest.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

class TestChecksumEvent : public QObject
{
    Q_OBJECT

private slots:
    void comparesTheWholeFile_data();
    void comparesTheWholeFile();
    void fileGrowingWhileReadFails();
};

void TestChecksumEvent::comparesTheWholeFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("ok");
    // 307217 bytes: the odd 17 at the end leaves a short last block for any even block size.
    const QByteArray big(300 * 1024 + 17, 'x');
    QTest::newRow("empty file") << QByteArray() << md5(QByteArray()) << true << true;
    QTest::newRow("several blocks") << big << md5(big) << true << true;
    QTest::newRow("expected in capitals") << big << md5(big).toUpper() << true << true;
    QTest::newRow("other content") << big << md5("other") << true << false;
    // The expected value is the digest of zero bytes, so taking a missing file for an empty one
    // would wrongly succeed.
    QTest::newRow("no file") << QByteArray() << md5(QByteArray()) << false << false;
}

void TestChecksumEvent::comparesTheWholeFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QFETCH(bool, exists);
    QFETCH(bool, ok);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    if (exists)
        QVERIFY(writeFile(path, content));
    YChecksumEvent event{QFileInfo(path), expected};
    int completions = 0;
    connect(&event, &YAbstractEvent::eventCompleted, this, [&completions] { ++completions; });
    QVERIFY(event.start());
    // A second start is refused while the first run is pending, and must not add a completion.
    QVERIFY(!event.start());
    QCOMPARE(completions, 0); // never inside start
    QTRY_COMPARE_WITH_TIMEOUT(completions, 1, 30000);
    QCOMPARE(event.succeeded(), ok);
    // Holds for the mismatch row too: a failed comparison still reports the digest of what was
    // read.
    if (exists)
        QCOMPARE(event.checksum(), md5(content));
    // Keeps the event loop turning, so that a late second completion would be counted.
    QTest::qWait(50);
    QCOMPARE(completions, 1);
}

void TestChecksumEvent::fileGrowingWhileReadFails()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing.bin"));
    const QByteArray first(200 * 1024, 'a');
    QVERIFY(writeFile(path, first));
    // The expected digest fits the first 204800 bytes, so hashing only those and ignoring the
    // growth would pass as a match.
    YChecksumEvent event{QFileInfo(path), md5(first)};
    bool completed = false;
    connect(&event, &YAbstractEvent::eventCompleted, this, [&completed] { completed = true; });
    QVERIFY(event.start());
    // The size was taken when the event started; the file grows before its first block is read.
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    QVERIFY(f.write(QByteArray(1000, 'b')) == 1000);
    // QFile buffers writes; closing puts the 1000 bytes in the file before the event loop runs
    // again.
    f.close();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
    QVERIFY(!event.succeeded());
}

// The completions waited for above need an event loop, which the QCoreApplication made here
// provides without a GUI.
QTEST_GUILESS_MAIN(TestChecksumEvent)
#include "tst_checksumevent.moc"
