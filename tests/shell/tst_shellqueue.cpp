// The request queue of the file-manager link against a test extension on a
// real local socket: duplicate queries, the 200 ms Working rule (on the
// process clock, moved by hand), answers that come too late, a steady stream
// of queries, commands, and connection failures.
#include "capturedlog.h"
#include "clock.h"
#include "filesocket.h"
#include "shellqueue.h"
#include "testextension.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace shellext;
using testsupport::TestExtension;

namespace {

QString socketName(const QString &dir)
{
    return dir + QStringLiteral("/yshxt-0956579513.p");
}

} // namespace

class TestShellQueue : public QObject
{
    Q_OBJECT

private slots:
    void duplicatesOverdueAndLateAnswers()
    {
        // Time stands still unless moved: the 25 ms tick never fires by itself.
        yclock::ScopedClock clock(0.0001);
        QTemporaryDir dir;
        TestExtension ext(dir.path());
        shell s;
        QVERIFY(s.connect(socketName(dir.path()), dir.path()));
        QTRY_VERIFY(ext.isConnected());
        QList<QString> asked;
        connect(&s, &shell::pathRequest, this, [&](request *r) { asked << r->path + QString::number(r->sync); });

        CapturedLog log;
        QVERIFY(ext.query(QStringLiteral("/a"), net::SyncQuery));
        QTRY_COMPARE(asked.size(), 1);
        QVERIFY(ext.query(QStringLiteral("/a"), net::SyncQuery));
        QTRY_VERIFY(log.contains(QStringLiteral("Ignoring duplicate request /a")));
        QCOMPARE(asked, QList<QString>{QStringLiteral("/a1")});

        clock.clock().advance(199);
        QVERIFY(ext.query(QStringLiteral("/b"), net::BackupQuery));
        QTRY_COMPARE(asked.size(), 2);
        QCOMPARE(asked.last(), QStringLiteral("/b0"));
        s.timeout();
        QTest::qWait(50);
        QVERIFY(ext.answers.isEmpty());

        // /a is overdue, /b is not: the check stops at /b.
        clock.clock().advance(2);
        s.timeout();
        QTRY_COMPARE(ext.answers.size(), 1);
        QCOMPARE(ext.answers[0].path, QStringLiteral("/a"));
        QCOMPARE(ext.answers[0].state, net::Working);
        QCOMPARE(s.pendingCount(), 1);

        // The owner's answer for /a comes too late and is dropped; /b's goes out.
        s.pathResponse(QStringLiteral("/a"), net::Updated);
        s.pathResponse(QStringLiteral("/b"), net::Excluded);
        QTRY_COMPARE(ext.answers.size(), 2);
        QCOMPARE(ext.answers[1].path, QStringLiteral("/b"));
        QCOMPARE(ext.answers[1].state, net::Excluded);
        QTest::qWait(50);
        QCOMPARE(ext.answers.size(), 2);
        QCOMPARE(s.pendingCount(), 0);

        // No state goes out as Working.
        QVERIFY(ext.query(QStringLiteral("/c"), net::BackupQuery));
        QTRY_COMPARE(asked.size(), 3);
        s.pathResponse(QStringLiteral("/c"), net::NoState);
        QTRY_COMPARE(ext.answers.size(), 3);
        QCOMPARE(ext.answers[2].state, net::Working);
    }

    void aSteadyStreamOfQueriesStillGetsWorking()
    {
        // Queries 10 ms apart for far longer than 200 ms, none answered by
        // the owner: the oldest get Working while the stream goes on.
        QTemporaryDir dir;
        TestExtension ext(dir.path());
        shell s;
        QVERIFY(s.connect(socketName(dir.path()), dir.path()));
        QTRY_VERIFY(ext.isConnected());
        QElapsedTimer t;
        t.start();
        int n = 0;
        while (t.elapsed() < 1000) {
            QVERIFY(ext.query(QStringLiteral("/stream/%1").arg(n++), net::BackupQuery));
            QTest::qWait(10);
        }
        QVERIFY2(!ext.answers.isEmpty(), "no query was answered while queries kept coming");
        const TestExtension::Answer first = ext.answersFor(QStringLiteral("/stream/0")).value(0);
        QCOMPARE(first.state, net::Working);
        QVERIFY2(first.afterMs >= 200, qPrintable(QString::number(first.afterMs)));
    }

    void aFloodThatReadsNothingStaysBounded()
    {
        // An extension of the same user sends distinct queries without end
        // and reads no answer. The owner answers none: at most MaxPending
        // wait, the rest get Working at once, and once the answers pile up
        // the link stops reading, so that what waits to go out stays bounded.
        // Time stands still: no query becomes overdue.
        yclock::ScopedClock clock(0.0001);
        QTemporaryDir dir;
        QLocalServer server;
        QVERIFY(server.listen(socketName(dir.path())));
        shell s;
        QVERIFY(s.connect(socketName(dir.path()), dir.path()));
        QTRY_VERIFY(server.hasPendingConnections());
        QLocalSocket *peer = server.nextPendingConnection();
        peer->setReadBufferSize(1024); // what is not read stays in the system's buffer
        int asked = 0;
        connect(&s, &shell::pathRequest, this, [&](request *) { ++asked; });
        const int queries = 20000;
        const QString padding(300, QLatin1Char('p'));
        for (int i = 0; i < queries; ++i)
            peer->write(Filesocket::packet(net::Writer::encodePathQuery(QStringLiteral("/flood/%1/").arg(i) + padding,
                                                                        net::BackupQuery)));
        QTRY_VERIFY2_WITH_TIMEOUT(s.readingPaused(), qPrintable(QStringLiteral("%1 asked, %2 unsent").arg(asked).arg(s.unsentBytes())),
                                  20000);
        QCOMPARE(s.pendingCount(), shell::MaxPending);
        QCOMPARE(asked, shell::MaxPending);
        // Nothing more is read while the answers wait: the bound holds.
        for (int i = 0; i < 200; ++i) {
            QCoreApplication::processEvents();
            QVERIFY(s.readingPaused());
            QVERIFY2(s.unsentBytes() <= Filesocket::MaxUnsent + 2 * Filesocket::ReadChunk,
                     qPrintable(QString::number(s.unsentBytes())));
        }
        QVERIFY(peer->bytesToWrite() > 0);

        // The extension reads again: every query beyond the pending ones is answered.
        peer->setReadBufferSize(0);
        Filesocket::PacketCutter cutter;
        int answers = 0;
        auto drain = [&] {
            cutter.feed(peer->readAll(), [&](QByteArray &) { ++answers; });
            return answers == queries - shell::MaxPending;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(drain(), qPrintable(QString::number(answers)), 30000);
        QCOMPARE(s.pendingCount(), shell::MaxPending);
        QVERIFY(!s.readingPaused());
    }

    void commandsPassAndOtherMessagesChangeNothing()
    {
        QTemporaryDir dir;
        TestExtension ext(dir.path());
        shell s;
        QVERIFY(s.connect(socketName(dir.path()), dir.path()));
        QTRY_VERIFY(ext.isConnected());
        QSignalSpy commands(&s, &shell::command);
        QSignalSpy requests(&s, &shell::pathRequest);
        QVERIFY(ext.sendRaw(net::Writer::encodePing()));
        QVERIFY(ext.sendRaw(net::Writer::encodePong()));
        QVERIFY(ext.sendRaw(net::Writer::encodePathQueryResponse(QStringLiteral("/x"), net::Updated)));
        QVERIFY(ext.sendRaw(net::Writer::encodeRootList(QStringLiteral("en"), QStringLiteral("u"), {})));
        QVERIFY(ext.sendRaw("\x01\x02garbage"));
        QVERIFY(ext.command(QStringLiteral("view"), QStringLiteral("/home/u/Docs/a.txt")));
        QTRY_COMPARE(commands.count(), 1);
        QCOMPARE(commands.at(0).at(0).toString(), QStringLiteral("/home/u/Docs/a.txt"));
        QCOMPARE(commands.at(0).at(1).toString(), QStringLiteral("view"));
        QCOMPARE(requests.count(), 0);
        QVERIFY(s.isConnected());
    }

    void extensionLeavingIsReported()
    {
        QTemporaryDir dir;
        auto ext = std::make_unique<TestExtension>(dir.path());
        shell s;
        QVERIFY(s.connect(socketName(dir.path()), dir.path()));
        QTRY_VERIFY(ext->isConnected());
        QSignalSpy gone(&s, &shell::disconected);
        ext.reset();
        QTRY_COMPARE(gone.count(), 1);
        QVERIFY(!s.isConnected());
        CapturedLog log;
        s.rootList(net::RootList());
        QVERIFY(log.contains(QStringLiteral("SEND not connected")));
    }

    void failedConnectsLogOnceUntilOneSucceeds()
    {
        QTemporaryDir dir;
        CapturedLog log;
        for (int i = 0; i < 3; ++i) {
            shell s;
            QVERIFY(!s.connect(socketName(dir.path()), dir.path()));
        }
        QCOMPARE(log.count(QStringLiteral("Unable to connect to shell")), 1);
        {
            TestExtension ext(dir.path());
            shell s;
            QVERIFY(s.connect(socketName(dir.path()), dir.path()));
            QVERIFY(!s.connect(socketName(dir.path()), dir.path()));
            s.disconnect();
        }
        QTest::qWait(20);
        shell again;
        QVERIFY(!again.connect(socketName(dir.path()), dir.path()));
        QCOMPARE(log.count(QStringLiteral("Unable to connect to shell")), 2);
    }
};

QTEST_GUILESS_MAIN(TestShellQueue)
#include "tst_shellqueue.moc"
