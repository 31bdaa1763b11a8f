/*
 * Checks how an Errorhub counts reports by code and tells the first one from repeats. report()
 * counts at once and then emits new_error or repeat_error; the tests follow this from one thread,
 * from several together and from within a slot. The log function stands apart and touches no
 * count. Hubs are built locally where counts matter, so that nothing carries over from the shared
 * instance.
 */
#include "errorhub.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

class TestErrorhub : public QObject
{
    Q_OBJECT

private slots:
    void firstAndRepeats_data();
    void firstAndRepeats();
    void singleInstance();
    void reportsFromOtherThreads();
    void slotMayReportAgain();
    void logCountsNothing();
};

void TestErrorhub::firstAndRepeats_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QList<bool>>("isNew");
    QTest::newRow("first new, then repeats, other code new again")
        << QList<int>{7, 7, 7, 8} << QList<bool>{true, false, false, true};
    // 0 is Error's success code, but the hub gives it no special treatment.
    QTest::newRow("code 0 counts like any other") << QList<int>{0, 0} << QList<bool>{true, false};
    QTest::newRow("interleaved codes") << QList<int>{1, 2, 1, 2, 3} << QList<bool>{true, true, false, false, true};
}

void TestErrorhub::firstAndRepeats()
{
    QFETCH(QList<int>, codes);
    QFETCH(QList<bool>, isNew);
    Errorhub hub;
    QSignalSpy fresh(&hub, &Errorhub::new_error);
    QSignalSpy repeat(&hub, &Errorhub::repeat_error);
    for (int i = 0; i < codes.size(); ++i) {
        const int freshBefore = fresh.count();
        const QString text = QStringLiteral("text %1").arg(i);
        // The result is false for new errors and repeats alike, so callers cannot tell them apart
        // by it.
        QVERIFY(!hub.report(Error(codes[i], text), QStringLiteral("ctx")));
        // Picks the signal expected for this row; the count taken before the report shows whether
        // new_error really fired this time.
        QSignalSpy &fired = isNew[i] ? fresh : repeat;
        QCOMPARE(fresh.count() - freshBefore, isNew[i] ? 1 : 0);
        // Each signal carries the error as reported this time, text included.
        const Error carried = fired.last().at(0).value<Error>();
        QCOMPARE(carried.code(), codes[i]);
        QCOMPARE(carried.text, text);
        QCOMPARE(fired.last().at(1).toString(), QStringLiteral("ctx"));
    }
    // One signal per report: none was lost and none sent as both kinds.
    QCOMPARE(fresh.count() + repeat.count(), codes.size());
    QCOMPARE(hub.count(codes.first()), int(codes.count(codes.first())));
}

void TestErrorhub::singleInstance()
{
    const std::shared_ptr<Errorhub> a = Errorhub::instance();
    QVERIFY(a);
    QCOMPARE(Errorhub::instance().get(), a.get());
    // The shared pointer owns the hub. A QObject parent would delete it a second time.
    QVERIFY(!a->parent());
}

void TestErrorhub::reportsFromOtherThreads()
{
    Errorhub hub;
    // QSignalSpy records in the thread that emits, so no event loop is needed and the counts are
    // complete once the workers have ended.
    QSignalSpy fresh(&hub, &Errorhub::new_error);
    QSignalSpy repeat(&hub, &Errorhub::repeat_error);
    constexpr int threads = 4;
    constexpr int perThread = 250;
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers.append(QThread::create([&hub]() {
            for (int i = 0; i < perThread; ++i)
                hub.report(Error(Error::Timeout, QString()), QString());
        }));
        workers.last()->start();
    }
    for (QThread *worker : workers) {
        // A QThread must not be deleted while it runs, so the wait comes first.
        QVERIFY(worker->wait(10000));
        delete worker;
    }
    QCOMPARE(hub.count(Error::Timeout), threads * perThread);
    QCOMPARE(fresh.count(), 1);
    // 4 x 250 gives 1000 reports: one is new and 999 are repeats, however the threads interleave.
    QCOMPARE(repeat.count(), threads * perThread - 1);
}

// A directly connected slot runs while the hub delivers; its own report is
// delivered after the current one, in numbering order, without a deadlock.
void TestErrorhub::slotMayReportAgain()
{
    Errorhub hub;
    QStringList delivered;
    // Takes kind by value, as the returned lambda outlives this call, but delivered by reference,
    // so both recorders write to one list.
    auto record = [&](const char *kind) {
        return [&delivered, kind](const Error &e, const QString &context) {
            delivered << QStringLiteral("%1 %2 %3").arg(QLatin1String(kind)).arg(e.code()).arg(context);
        };
    };
    // This object lives in the main thread. An automatic connection would queue calls from the
    // worker, and the slots would not run during delivery.
    connect(&hub, &Errorhub::new_error, this, record("new"), Qt::DirectConnection);
    connect(&hub, &Errorhub::repeat_error, this, record("repeat"), Qt::DirectConnection);
    connect(&hub, &Errorhub::new_error, this, [&hub](const Error &e, const QString &) {
        // Code 8 is new as well and comes back to this slot; the test for 7 keeps it from
        // reporting for ever.
        if (e.code() == 7) {
            hub.report(Error(7, QString()), QStringLiteral("from slot"));
            hub.report(Error(8, QString()), QStringLiteral("from slot"));
            // Counted at once, delivered later.
            QCOMPARE(hub.count(7), 2);
        }
    }, Qt::DirectConnection);

    // Reporting from a worker turns a deadlock into a failed wait after 5 s instead of a test that
    // hangs.
    QThread *worker = QThread::create([&hub] { hub.report(Error(7, QString()), QStringLiteral("worker")); });
    worker->start();
    QVERIFY(worker->wait(5000));
    delete worker;
    // The worker's 7 is new; from inside its slot come a second 7, now a repeat, and a new 8. Both
    // wait until the first delivery is over, in the order they were reported.
    QCOMPARE(delivered, QStringList({QStringLiteral("new 7 worker"), QStringLiteral("repeat 7 from slot"),
                                     QStringLiteral("new 8 from slot")}));
    QCOMPARE(hub.count(8), 1);
}

void TestErrorhub::logCountsNothing()
{
    Errorhub hub;
    QSignalSpy fresh(&hub, &Errorhub::new_error);
    // The payload holds code 7, but logging does not read it as a report: no signal, no count. The
    // function is static, so it works with or without a hub object.
    hub.errorhub_log(QStringLiteral("sync-upload"), QByteArray(R"({"code":7})"));
    Errorhub::errorhub_log(QStringLiteral("again"), QByteArray());
    QCOMPARE(fresh.count(), 0);
    QCOMPARE(hub.count(7), 0);
}

QTEST_GUILESS_MAIN(TestErrorhub)
#include "tst_errorhub.moc"
