// The completion rules of the link's path queries, on a link object whose
// queries go to a recorder: one query per path for the four overlays, which
// overlay an answer shows, the answer of the moment, the last Working state
// kept when questions end without an answer, and answers nobody waits for.

#include "ventilator.h"

#include <QtTest>

using namespace shellext;

namespace {

struct Recorder
{
    QStringList sent;
    std::unique_ptr<YVentilator> link = YVentilator::detached([this](const QString &path, net::QueryType type) {
        sent << QStringLiteral("%1 %2").arg(type == net::SyncQuery ? "sync" : "backup", path);
        return net::Error();
    });

    // One question per overlay for the path; returns them in overlay order.
    QList<RequestPtr> askAll(const QString &path, bool sync = false)
    {
        QList<RequestPtr> out;
        for (int type = UpdatedOverlay; type <= ExcludedOverlay; ++type) {
            auto r = std::make_shared<YTcpRequest>();
            r->connectorType = type;
            r->sync = sync;
            r->path = path;
            link->submit(r);
            out << r;
        }
        return out;
    }
    void answer(const QString &path, net::PathState state)
    {
        net::Error err;
        link->dispatch(net::Message::decode(net::Writer::encodePathQueryResponse(path, state), &err));
    }
};

QString flags(const QList<RequestPtr> &requests)
{
    QString out;
    for (const RequestPtr &r : requests)
        out += !r->done ? QLatin1Char('-') : r->member ? QLatin1Char('1') : QLatin1Char('0');
    return out;
}

} // namespace

class TestPathQueries : public QObject
{
    Q_OBJECT

private slots:
    void answerShowsOneOverlay_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("expected"); // Updated Working Error Excluded
        QTest::newRow("Updated") << int(net::Updated) << "1000";
        QTest::newRow("Working") << int(net::Working) << "0100";
        QTest::newRow("Excluded") << int(net::Excluded) << "0001";
        QTest::newRow("Error") << int(net::ErrorState) << "0010";
    }

    void answerShowsOneOverlay()
    {
        QFETCH(int, state);
        QFETCH(QString, expected);
        Recorder r;
        const QList<RequestPtr> asked = r.askAll(QStringLiteral("/h/u/Sync/a.txt"), true);
        // The four questions share one query.
        QCOMPARE(r.sent, QStringList{QStringLiteral("sync /h/u/Sync/a.txt")});
        QCOMPARE(flags(asked), QStringLiteral("----"));
        r.answer(QStringLiteral("/h/u/Sync/a.txt"), net::PathState(state));
        QCOMPARE(flags(asked), expected);
        QCOMPARE(r.link->pendingCount(), 0);
        // The answer of the moment serves the next questions without a query.
        QCOMPARE(flags(r.askAll(QStringLiteral("/h/u/Sync/a.txt"), true)), expected);
        QCOMPARE(r.sent.size(), 1);
    }

    void answersOnlyForTheirPath()
    {
        Recorder r;
        const QList<RequestPtr> asked = r.askAll(QStringLiteral("/h/u/Docs/A"));
        // Nobody asked for these: dropped.
        r.answer(QStringLiteral("/h/u/Docs/a"), net::Updated);
        r.answer(QStringLiteral("/h/u/Docs/A/"), net::Updated);
        QCOMPARE(flags(asked), QStringLiteral("----"));
        QCOMPARE(r.link->pendingCount(), 1);
        r.answer(QStringLiteral("/h/u/Docs/A"), net::Updated);
        QCOMPARE(flags(asked), QStringLiteral("1000"));
        QCOMPARE(r.sent, QStringList{QStringLiteral("backup /h/u/Docs/A")});
    }

    void unansweredQuestionsKeepTheLastWorking()
    {
        Recorder r;
        const QString path = QStringLiteral("/h/u/Docs/big.bin");
        r.askAll(path);
        r.answer(path, net::Working);
        // Once the answer of the moment is gone, a new question waits for the
        // client; when no answer ends it (the client goes), only the Working
        // overlay holds, as last answered.
        OverlayState cached = NoOverlay;
        QTRY_VERIFY_WITH_TIMEOUT(!r.link->cachedAnswer(path, &cached), 5000);
        const QList<RequestPtr> waiting = r.askAll(path);
        QCOMPARE(r.sent.size(), 2);
        r.link->process_remaining_requests();
        QCOMPARE(flags(waiting), QStringLiteral("0100"));
        // A path never answered ends without any overlay.
        QCOMPARE(flags(r.askAll(QStringLiteral("/h/u/Docs/new"))), QStringLiteral("----"));
        r.link->process_remaining_requests();
        QCOMPARE(r.link->pendingCount(), 0);
    }

    void questionGivenUpBeforeTheAnswer()
    {
        Recorder r;
        auto req = std::make_shared<YTcpRequest>();
        req->connectorType = UpdatedOverlay;
        req->path = QStringLiteral("/h/u/Docs/x");
        r.link->submit(req);
        {
            // The asker stops waiting.
            QMutexLocker lock(&req->mutex);
            req->done = true;
            req->abandoned = true;
        }
        const int redraws = r.link->stats().redraws;
        r.answer(req->path, net::Updated);
        QVERIFY(!req->member);
        // The item was shown without its state: it is drawn again.
        QCOMPARE(r.link->stats().redraws, redraws + 1);
    }
};

QTEST_GUILESS_MAIN(TestPathQueries)
#include "tst_pathqueries.moc"
