// The start-up veil: its texts per state, how long each state stays before
// the next one or the end replaces it (on a scaled process clock), the
// upload percentage and the resume link.

#include "clock.h"
#include "startupwindow.h"
#include "whitelabel.h"

#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Runs the clock five times faster than real time: the waits of the veil
// take a fifth, and a state applied too early by more than a few nominal
// milliseconds is still seen.
constexpr double kFactor = 5;
// What the rounding of a wait to real milliseconds and the polling may
// take off a wait, in nominal milliseconds.
constexpr qint64 kSlack = qint64(2 * kFactor) + 2;

const int kFinish = -1;

QLabel *label(QWidget *w, const char *name)
{
    return w->findChild<QLabel *>(QLatin1String(name));
}

} // namespace

class tst_StartupWindow : public QObject
{
    Q_OBJECT

private slots:
    void firstStateShowsAtOnce_data();
    void firstStateShowsAtOnce();
    void laterStatesWaitTheirTurn_data();
    void laterStatesWaitTheirTurn();
    void panelIsCentredOverTheWindow();
    void uploadProgressShowsPercentAndAppliesAWaitingState();
    void resumeLinkOnlyWhilePaused();
};

void tst_StartupWindow::firstStateShowsAtOnce_data()
{
    const QString product = WhiteLabel::instance()->productName();
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("connecting") << 0 << QStringLiteral("Launching %1").arg(product) << QString();
    QTest::newRow("upgrading") << 1 << QStringLiteral("Upgrading application...")
                               << QStringLiteral("This may take some time depending on the size of your backup");
    QTest::newRow("maintenance") << 2 << QStringLiteral("Performing maintenance...")
                                 << QStringLiteral("This may take a long time depending on the size of your backup");
    QTest::newRow("confirm") << 3 << QStringLiteral("Confirming backup...")
                             << QStringLiteral("This may take a long time depending on the size of your backup");
    QTest::newRow("paused") << 4 << QStringLiteral("%1 was started in paused mode").arg(product)
                            << QStringLiteral("Backup will not continue until you <a href=\"#\"> resume </a>");
    QTest::newRow("new version") << 5
                                 << QStringLiteral("Downloading the latest version of %1. Please wait...").arg(product)
                                 << QString();
}

void tst_StartupWindow::firstStateShowsAtOnce()
{
    QFETCH(int, mode);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    yclock::ScopedClock clock(kFactor);
    QWidget main;
    main.resize(800, 600);
    auto *veil = new StartupWindow(main.size(), &main);
    main.show();
    QVERIFY(veil->isHidden());
    veil->showStatus(StartupMode(mode));
    QVERIFY(veil->isVisible());
    QCOMPARE(veil->shownMode(), mode);
    QCOMPARE(label(veil, "label")->text(), status);
    QCOMPARE(label(veil, "label_2")->text(), detail);
    QVERIFY(label(veil, "percent_label")->text().isEmpty());
    QCOMPARE(label(veil, "label")->font().pointSize(), 11);
    // Asking for the connecting state never changes the texts.
    veil->showStatus(StartupMode::Connecting);
    QCOMPARE(label(veil, "label")->text(), status);
    QCOMPARE(veil->shownMode(), mode);
}

void tst_StartupWindow::laterStatesWaitTheirTurn_data()
{
    QTest::addColumn<qint64>("after");   // how long the first state was on screen before the request
    QTest::addColumn<QList<int>>("asks"); // the requests, in order (kFinish: finish())
    QTest::addColumn<int>("result");     // the state reached (6: the veil is gone)
    QTest::addColumn<qint64>("wait");    // how long after the requests; 0: at once
    QTest::newRow("next state waits out 1500 ms") << qint64(200) << QList<int>{3} << 3 << qint64(1300);
    QTest::newRow("next state after 1500 ms at once") << qint64(1600) << QList<int>{3} << 3 << qint64(0);
    QTest::newRow("done replaces a waiting state") << qint64(100) << QList<int>{3, 6} << 6 << qint64(400);
    QTest::newRow("done after 500 ms at once") << qint64(600) << QList<int>{3, 6} << 6 << qint64(0);
    QTest::newRow("finish within a second") << qint64(300) << QList<int>{kFinish} << 6 << qint64(700);
    QTest::newRow("finish after a second at once") << qint64(1000) << QList<int>{kFinish} << 6 << qint64(0);
    QTest::newRow("a later request restarts the wait") << qint64(200) << QList<int>{3, 1} << 1 << qint64(1300);
}

void tst_StartupWindow::laterStatesWaitTheirTurn()
{
    QFETCH(qint64, after);
    QFETCH(QList<int>, asks);
    QFETCH(int, result);
    QFETCH(qint64, wait);
    yclock::ScopedClock clock(kFactor);
    QWidget main;
    main.resize(800, 600);
    QPointer<StartupWindow> veil = new StartupWindow(main.size(), &main);
    main.show();
    const qint64 shown = yclock::steadyMs();
    veil->showStatus(StartupMode::Maintenance);
    QCOMPARE(veil->shownMode(), 2);
    clock.clock().advance(after);
    for (int ask : asks) {
        if (ask == kFinish)
            veil->finish();
        else
            veil->showStatus(StartupMode(ask));
    }
    // A state replaced while it waited is never shown.
    bool otherShown = false;
    auto reached = [&] {
        if (veil && veil->shownMode() != 2 && veil->shownMode() != result)
            otherShown = true;
        return result == 6 ? !veil || veil->isHidden() : veil->shownMode() == result;
    };
    if (wait == 0) {
        QVERIFY(reached());
    } else {
        QVERIFY(!reached());
        QVERIFY(veil->isVisible());
        QCOMPARE(veil->shownMode(), 2);
        QVERIFY(QTest::qWaitFor(reached, 10000));
        // Measured from when the first state was shown: the waits count from there.
        const qint64 took = yclock::steadyMs() - shown;
        QVERIFY2(took >= after + wait - kSlack, qPrintable(QStringLiteral("after %1 ms").arg(took)));
    }
    QVERIFY(!otherShown);
    // A veil that ended is deleted.
    if (result == 6)
        QTRY_VERIFY(!veil);
}

void tst_StartupWindow::panelIsCentredOverTheWindow()
{
    QWidget main;
    main.resize(1000, 700);
    auto *veil = new StartupWindow(main.size(), &main);
    main.show();
    veil->showStatus(StartupMode::Maintenance);
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    QCOMPARE(veil->geometry(), QRect(QPoint(0, 0), main.size()));
    QWidget *panel = veil->findChild<QWidget *>(QStringLiteral("mainFrame"));
    QVERIFY(panel);
    QTRY_COMPARE(panel->size(), QSize(640, 400));
    QCOMPARE(panel->mapTo(veil, QPoint(0, 0)), QPoint(180, 150));
    // The texts take the panel's width: a state reads as one line.
    for (const char *name : {"label", "label_2", "percent_label"})
        QVERIFY2(label(veil, name)->width() >= 560, name);
    // A window smaller than the panel is covered all the same.
    QWidget small;
    small.resize(500, 300);
    auto *smallVeil = new StartupWindow(small.size(), &small);
    QCOMPARE(smallVeil->size(), QSize(500, 300));
    QCOMPARE(smallVeil->findChild<QWidget *>(QStringLiteral("failframe"))->contentsMargins(), QMargins());
}

void tst_StartupWindow::uploadProgressShowsPercentAndAppliesAWaitingState()
{
    yclock::ScopedClock clock(kFactor);
    QWidget main;
    main.resize(800, 600);
    auto *veil = new StartupWindow(main.size(), &main);
    main.show();
    veil->showStatus(StartupMode::Maintenance);
    QLabel *percent = label(veil, "percent_label");
    QVERIFY(!veil->forceMode(Count(0, 0), Count(0, 0)));
    QVERIFY(percent->text().isEmpty());
    QVERIFY(veil->forceMode(Count(1, 1), Count(2, 8)));
    QCOMPARE(percent->text(), QStringLiteral("12.50%"));
    // A state waiting its turn is applied by the first progress with bytes.
    veil->showStatus(StartupMode::Confirm);
    QCOMPARE(veil->shownMode(), 2);
    QVERIFY(!veil->forceMode(Count(0, 0), Count(3, 0)));
    QCOMPARE(veil->shownMode(), 2);
    QVERIFY(veil->forceMode(Count(2, 8), Count(2, 8)));
    QCOMPARE(veil->shownMode(), 3);
    QCOMPARE(label(veil, "label")->text(), QStringLiteral("Confirming backup..."));
    QCOMPARE(percent->text(), QStringLiteral("100.00%"));
    // The end, waiting its turn, is applied the same way.
    QPointer<StartupWindow> watch = veil;
    veil->showStatus(StartupMode::Done);
    QVERIFY(veil->isVisible());
    QVERIFY(veil->forceMode(Count(2, 8), Count(2, 8)));
    QVERIFY(veil->isHidden());
    QTRY_VERIFY(!watch);
}

void tst_StartupWindow::resumeLinkOnlyWhilePaused()
{
    yclock::ScopedClock clock(kFactor);
    QWidget main;
    main.resize(800, 600);
    auto *veil = new StartupWindow(main.size(), &main);
    main.show();
    QSignalSpy resumed(veil, &StartupWindow::resumed);
    QLabel *detail = label(veil, "label_2");
    veil->showStatus(StartupMode::Maintenance);
    emit detail->linkActivated(QStringLiteral("#"));
    QCOMPARE(resumed.count(), 0);
    clock.clock().advance(1600);
    veil->showStatus(StartupMode::Paused);
    QCOMPARE(veil->shownMode(), 4);
    emit detail->linkActivated(QStringLiteral("#"));
    QCOMPARE(resumed.count(), 1);
}

QTEST_MAIN(tst_StartupWindow)
#include "tst_startupwindow.moc"
