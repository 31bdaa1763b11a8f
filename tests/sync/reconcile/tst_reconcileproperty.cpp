#include "reconcilemodel.h"

#include <QtTest>

// Random sync folders changed on both sides since they were last in step:
// the reconciliation's queued work, run round after round, must bring disk,
// service and database together, keep every file the other side did not
// delete, and never queue work that contradicts itself, nor anything that
// touches what the client cannot see. Each seed replays
// exactly (RECONCILE_SEED=<n> runs one seed alone).
class tst_ReconcileProperty : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qSetGlobalQHashSeed(0); }

    void randomTrees_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("changes");
        QTest::addColumn<int>("seeds");
        QTest::addColumn<bool>("unseen");
        QTest::addColumn<bool>("rowStates");
        QTest::newRow("small trees, few changes") << 6 << 3 << 2000 << false << false;
        QTest::newRow("larger trees, many changes") << 25 << 8 << 1500 << false << false;
        QTest::newRow("large trees, heavy changes") << 60 << 20 << 300 << false << false;
        // Folders that cannot be listed, a sync folder that reads empty, for
        // the first rounds: nothing there is deleted, on either side.
        QTest::newRow("unreadable folders, emptied root") << 12 << 4 << 1500 << true << false;
        QTest::newRow("unreadable folders, larger trees") << 40 << 10 << 300 << true << false;
        // Rows the engine left part-way, in every state.
        QTest::newRow("rows in every state") << 12 << 4 << 1500 << false << true;
        QTest::newRow("all of it") << 25 << 8 << 500 << true << true;
    }

    void randomTrees()
    {
        QFETCH(int, files);
        QFETCH(int, changes);
        QFETCH(int, seeds);
        QFETCH(bool, unseen);
        QFETCH(bool, rowStates);
        recmodel::Extras extras;
        extras.unreadable = unseen;
        extras.emptiedRoot = unseen;
        extras.rowStates = rowStates;
        const QByteArray only = qgetenv("RECONCILE_SEED");
        const quint32 first = only.isEmpty() ? 1 : only.toUInt();
        const quint32 last = only.isEmpty() ? quint32(seeds) : first;
        int maxRounds = 0;
        for (quint32 seed = first; seed <= last; ++seed) {
            const recmodel::Outcome outcome = recmodel::runSeed(seed, files, changes, 6, extras);
            if (!outcome.fault.isEmpty())
                QFAIL(qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(outcome.fault)));
            maxRounds = qMax(maxRounds, outcome.rounds);
        }
        qInfo("most rounds needed: %d", maxRounds);
    }
};

QTEST_GUILESS_MAIN(tst_ReconcileProperty)
#include "tst_reconcileproperty.moc"
