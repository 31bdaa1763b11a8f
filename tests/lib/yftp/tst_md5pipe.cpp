/*
 * Cuts a pseudo-random buffer into random pieces, feeds them to an MD5 pipe and compares the
 * digest with a one-shot hash of the whole buffer. The data rows choose the inline or threaded
 * mode, the total size and the largest piece.
 */
#include "md5pipe.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

// The threaded MD5 of a download gives the digest of the bytes in order,
// however they are cut, across resets and with more than the queue holds.
class TestMd5Pipe : public QObject
{
    Q_OBJECT

private slots:
    void digestOfPieces_data()
    {
        QTest::addColumn<bool>("threaded");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("maxPiece");
        QTest::newRow("inline, small pieces") << false << 300000 << 100;
        QTest::newRow("threaded, small pieces") << true << 3000000 << 5000;
        QTest::newRow("threaded, pieces above a batch") << true << 9000000 << 3000000;
        QTest::newRow("threaded, more than the queue holds") << true << int(Yftp::Md5Pipe::MaxPending + 5000000) << 4000000;
        QTest::newRow("threaded, nothing") << true << 0 << 1;
    }

    void digestOfPieces()
    {
        QFETCH(bool, threaded);
        QFETCH(int, total);
        QFETCH(int, maxPiece);
        QByteArray all(total, Qt::Uninitialized);
        // The fixed seed gives the same bytes and cuts on each run, so a failing row can be
        // repeated.
        QRandomGenerator random(7);
        for (int i = 0; i < total; ++i)
            all[i] = char(random.generate());
        Yftp::Md5Pipe pipe(threaded);
        pipe.add(QByteArray("thrown away"));
        pipe.reset();
        for (int at = 0; at < total;) {
            // bounded() stays below its argument, so a piece has 1 to maxPiece bytes and the loop
            // always advances. With a total of 0 nothing is added after the reset.
            const int n = qMin(total - at, 1 + int(random.bounded(maxPiece)));
            pipe.add(all.mid(at, n));
            at += n;
        }
        const QByteArray expected = QCryptographicHash::hash(all, QCryptographicHash::Md5);
        QCOMPARE(pipe.result().toHex(), expected.toHex());
        QCOMPARE(pipe.result().toHex(), expected.toHex()); // asking twice changes nothing
    }
};

QTEST_MAIN(TestMd5Pipe)
#include "tst_md5pipe.moc"
