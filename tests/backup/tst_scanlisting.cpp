// The scanner's listing look-ahead: listings handed over as if listed in
// place, skipped folders dropped, a bounded number held, and a cancel that
// ends the helper promptly.

#include "scanlisting.h"

#include "servicethread.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Name, kind and size of each entry, in listing order.
QStringList summary(const std::vector<ScanEntry> &entries)
{
    QStringList out;
    for (const ScanEntry &e : entries)
        out << QStringLiteral("%1:%2:%3:%4").arg(e.name).arg(e.kind).arg(e.size).arg(e.modifiedMs);
    return out;
}

bool helperRunning()
{
    return ServiceThread::running().contains(QStringLiteral("ScanLookAhead"));
}

} // namespace

class TestScanListing : public QObject
{
    Q_OBJECT

private slots:
    void lookAheadHandsOverWhatAListingInPlaceGives();
    void givenBackListingsHoldOnlyTheNextFolder();
    void cancelDuringALongListingEndsPromptly();
    void listingStreamWritesWhatADataStreamWrites();
};

void TestScanListing::lookAheadHandsOverWhatAListingInPlaceGives()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QStringList folders;
    for (int i = 0; i < 5; ++i) {
        const QString folder = tmp.filePath(QStringLiteral("d%1").arg(i));
        QVERIFY(QDir().mkpath(folder + "/sub"));
        for (int f = 0; f <= i; ++f)
            writeFile(folder + QStringLiteral("/f%1").arg(f), QByteArray(f + 1, 'x'));
        writeFile(folder + "/.hidden", "h");
        folders << folder;
    }
    std::vector<ScanEntry> expected;
    {
        ScanLookAhead ahead(false, 3);
        QVERIFY(ahead.request(folders[0]));
        QVERIFY(ahead.request(folders[1]));
        QVERIFY(ahead.request(folders[2]));
        // Full: the fourth is listed in place when taken.
        QVERIFY(!ahead.request(folders[3]));

        // d0 is skipped by the walk: taking d1 drops it and frees its place.
        std::vector<ScanEntry> got;
        QVERIFY(ahead.take(folders[1], &got));
        QVERIFY(list_scan_folder(folders[1], false, &expected));
        QCOMPARE(summary(got), summary(expected));
        QCOMPARE(got.size(), size_t(3)); // f0, f1, sub; never the hidden file
        QVERIFY(ahead.request(folders[3]));
        QVERIFY(ahead.request(folders[4]));

        for (int i : {0, 2, 3, 4}) {
            QVERIFY(ahead.take(folders[i], &got));
            QVERIFY(list_scan_folder(folders[i], false, &expected));
            QCOMPARE(summary(got), summary(expected));
        }
        // A folder that is gone reads as one that cannot be listed.
        QVERIFY(ahead.request(tmp.filePath("missing")));
        QVERIFY(!ahead.take(tmp.filePath("missing"), &got));
        QVERIFY(got.empty());
    }
    QVERIFY(!helperRunning());
}

// A walk gives each listing back once read: the helper lists a later folder
// into it, which then holds that folder's entries and nothing else.
void TestScanListing::givenBackListingsHoldOnlyTheNextFolder()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QStringList folders;
    for (int i = 0; i < 6; ++i) {
        const QString folder = tmp.filePath(QStringLiteral("d%1").arg(i));
        QVERIFY(QDir().mkpath(folder));
        // Fewer entries each time: anything left of the listing before shows.
        for (int f = 0; f < 40 - 6 * i; ++f)
            writeFile(folder + QStringLiteral("/f%1").arg(f), QByteArray(f % 7, 'x'));
        folders << folder;
    }
    QVERIFY(QDir().mkpath(folders[3] + "/sub"));
    {
        ScanLookAhead ahead(false, 2);
        QVERIFY(ahead.request(folders[0]));
        for (int i = 0; i < folders.size(); ++i) {
            if (i + 1 < folders.size())
                QVERIFY(ahead.request(folders[i + 1]));
            std::vector<ScanEntry> got, expected;
            QVERIFY(ahead.take(folders[i], &got));
            QVERIFY(list_scan_folder(folders[i], false, &expected));
            QCOMPARE(summary(got), summary(expected));
            QCOMPARE(got.size(), size_t(40 - 6 * i + (i == 3 ? 1 : 0)));
            ahead.giveBack(std::move(got));
        }
        // One that cannot be listed leaves nothing behind in the room it got.
        std::vector<ScanEntry> got;
        QVERIFY(ahead.request(tmp.filePath("missing")));
        QVERIFY(!ahead.take(tmp.filePath("missing"), &got));
        QVERIFY(got.empty());
    }
    QVERIFY(!helperRunning());
}

// The bytes of a listing, whose checksum every folder row keeps, are the
// bytes a QDataStream writes for the same values.
void TestScanListing::listingStreamWritesWhatADataStreamWrites()
{
    const QList<QString> texts{QString(), QStringLiteral(""), QStringLiteral("plain.txt"), QStringLiteral("caf\u00e9"),
                               QString::fromUtf8("\xf0\x9f\x98\x80 smile"), QStringLiteral("a") + QChar(0xdc00),
                               QStringLiteral("x").repeated(70000)};
    const QList<qint64> numbers{0, 1, -1, 0x7fffffffLL, -0x80000000LL, 0x123456789abcdefLL, -5000000000LL};
    QByteArray expected;
    QByteArray written;
    {
        QDataStream data(&expected, QIODevice::WriteOnly);
        ListingStream stream(&written);
        for (const QString &text : texts) {
            data << text;
            stream << text;
            for (qint64 n : numbers) {
                data << qint32(n) << n;
                stream << qint32(n) << n;
            }
        }
    }
    QCOMPARE(written.toHex(), expected.toHex());
}

void TestScanListing::cancelDuringALongListingEndsPromptly()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString big = tmp.filePath("big");
    QVERIFY(QDir().mkpath(big));
    for (int i = 0; i < 20000; ++i)
        writeFile(big + QStringLiteral("/file%1").arg(i), "");
    std::vector<ScanEntry> full;
    QVERIFY(list_scan_folder(big, false, &full));
    QCOMPARE(full.size(), size_t(20000));

    ScanLookAhead ahead(false, 4);
    QVERIFY(ahead.request(big));
    QTRY_VERIFY_WITH_TIMEOUT(helperRunning(), 5000);
    QElapsedTimer timer;
    timer.start();
    ahead.cancel();
    QVERIFY(!helperRunning());
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    // Nothing half listed is handed over afterwards: the walk lists in place.
    std::vector<ScanEntry> got;
    QVERIFY(ahead.take(big, &got));
    QCOMPARE(summary(got), summary(full));
    QVERIFY(!ahead.request(big));
}

QTEST_GUILESS_MAIN(TestScanListing)
#include "tst_scanlisting.moc"
