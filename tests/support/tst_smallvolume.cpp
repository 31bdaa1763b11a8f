// The small volume the full-disk tests fill: fill() must leave it full while
// a program beside it writes a database on it, as the client does with its
// own stores during those tests.

#include "smallvolume.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtTest>

#include <atomic>
#include <thread>

class TestSmallVolume : public QObject
{
    Q_OBJECT

private slots:
    void fillLeavesNoSpaceAndReleaseGivesItBack();
    void fillHoldsWhileADatabaseBesideItRollsBack();
};

void TestSmallVolume::fillLeavesNoSpaceAndReleaseGivesItBack()
{
    testsupport::SmallVolume volume(QDir::tempPath() + QStringLiteral("/small"), 1024 * 1024);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    QVERIFY(volume.freeBytes() > 0);
    QVERIFY(volume.fill());
    QCOMPARE(volume.freeBytes(), qint64(0));
    volume.release();
    QVERIFY(volume.freeBytes() > 512 * 1024);
}

// A transaction the full disk breaks rolls back: the database shrinks again
// and its journal goes, so space comes back just after the filler's last
// refused write.
void TestSmallVolume::fillHoldsWhileADatabaseBesideItRollsBack()
{
    testsupport::SmallVolume volume(QDir::tempPath() + QStringLiteral("/small"), 1024 * 1024);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<int> commits{0};
    QString openError;
    std::thread neighbour([&] {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("neighbour"));
            db.setDatabaseName(volume.folder() + QStringLiteral("/neighbour.db"));
            if (!db.open())
                openError = db.lastError().text();
            else if (QSqlQuery create(db); !create.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)")))
                openError = create.lastError().text();
            ready = true;
            const QByteArray blob(32 * 1024, 'b');
            for (int i = 0; openError.isEmpty() && !stop && i < 10000000; ++i) {
                db.transaction();
                QSqlQuery insert(db);
                insert.prepare(QStringLiteral("INSERT OR REPLACE INTO t (id, b) VALUES (?, ?)"));
                insert.addBindValue(i % 8);
                insert.addBindValue(blob);
                if (insert.exec() && db.commit())
                    ++commits;
                else
                    db.rollback();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("neighbour"));
    });
    const auto join = qScopeGuard([&] {
        stop = true;
        neighbour.join();
    });
    QTRY_VERIFY(ready);
    QVERIFY2(openError.isEmpty(), qPrintable(openError));
    int notFull = 0;
    for (int round = 0; round < 2000; ++round) {
        if (!volume.fill())
            ++notFull;
        volume.release();
    }
    QVERIFY(commits > 0);
    QCOMPARE(notFull, 0);
}

QTEST_GUILESS_MAIN(TestSmallVolume)
#include "tst_smallvolume.moc"
