// The warning station and its pop-up: the texts and pages of each lock code,
// the placement beside the tray, dragging and closing, the stop and start
// requests, the quiet periods after dismissals on the process clock, the
// customer-messaging events and the deleted-device question.

#include "clock.h"
#include "errorstation.h"
#include "notificationwidget.h"
#include "prompt.h"
#include "trianglewidget.h"
#include "whitelabel.h"

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

namespace {

// In milliseconds, the unit in which the tests advance the process clock: 100 * Hour is
// 360,000,000.
constexpr qint64 Hour = 3600 * 1000;

// Plays the application behind warnings::Services and keeps what the pop-up and the station ask of
// it. The callbacks capture this object, so it must outlive whatever was given its services and
// must not be moved; the tests therefore declare it first, so that it is destroyed last.
struct Recorder
{
    QStringList events;
    QList<QUrl> opened;
    int resets = 0;
    int trayDeleted = 0;
    // The greeting pieces in the data table spell out this same address, so both have to change
    // together.
    QString email = QStringLiteral("ann@example.com");
    // Read when the callback runs, not when services() is called. Left unset it is empty, which
    // leads the pop-up to the billing page.
    warnings::Links links;

    warnings::Services services()
    {
        warnings::Services s;
        s.email = [this] { return email; };
        s.clientInfo = [] {
            intercom::data d;
            d.userId = QStringLiteral("ann");
            return d;
        };
        s.links = [this] { return links; };
        s.openUrl = [this](const QUrl &url) { opened << url; };
        s.showDeviceDeleted = [this] { ++trayDeleted; };
        s.resetApplication = [this] { ++resets; };
        // Keeps the name alone and drops the customer data, so the tests can compare the order and
        // number of events as a plain list.
        s.notify = [this](const QString &name, const intercom::data &) { events << name; };
        return s;
    }
};

// Finds a child by type and object name. The names come from the widget's own setup, so renaming a
// child there trips the assert here in a debug build.
template <typename T>
T *part(const QWidget *w, const char *name)
{
    T *child = w ? w->findChild<T *>(QLatin1String(name)) : nullptr;
    Q_ASSERT(child);
    return child;
}
QLabel *title(const QWidget *w) { return part<QLabel>(w, "title"); }
QLabel *body(const QWidget *w) { return part<QLabel>(w, "bodyRichText"); }
QPushButton *actionButton(const QWidget *w) { return part<QPushButton>(w, "updateButton"); }
QPushButton *closeButton(const QWidget *w) { return part<QPushButton>(w, "closeButton"); }
// Takes the name as an argument because the pop-up has two arrows, topTriangle and bottomTriangle,
// and the tests check which one is shown.
trianglewidget *arrow(const QWidget *w, const char *name) { return part<trianglewidget>(w, name); }

// Fills in the usage only; the other fields keep their defaults. The usage is what the body
// prints, so 5 * 1024^3 bytes must read "5.00 GB".
Yftp::User userStoring(qint64 bytes)
{
    Yftp::User u;
    u.usage = bytes;
    return u;
}

// Runs the step of every stop or start request at once, as the application does.
struct Answering
{
    // The station is also the context object of the connections, so they end with it. The lambda
    // writes through this, so the Answering object must still exist whenever the station sends a
    // request.
    explicit Answering(errorstation *s)
    {
        // The three signals share one signature, so their member pointers have one type. That lets
        // them stand in one list and lets the lambda compare sig to tell which of them was sent.
        for (auto sig : {&errorstation::stop_everything, &errorstation::stop_only_sync, &errorstation::start_everything})
            QObject::connect(s, sig, s, [this, sig](errorstation::after_func fn) {
                requests << (sig == &errorstation::stop_everything   ? QStringLiteral("stop everything")
                             : sig == &errorstation::stop_only_sync ? QStringLiteral("stop sync")
                                                                     : QStringLiteral("start"));
                // The step runs inside the signal, before report_lock_error returns, so the tests
                // can check the pop-up right after a report without running the event loop. A
                // request that carries no step is only recorded.
                if (fn)
                    fn();
            });
    }
    QStringList requests;
};

} // namespace

class TestWarningStation : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void textsAndPageOfEachCode_data();
    void textsAndPageOfEachCode();
    void greetingWithoutAddress();
    void placementBesideTheTray();
    void arrowPointsAtTheCornerWithoutTrayGeometry();
    void dragOnlyUntilPlaced();
    void everyWayOfClosingReportsOnce();

    void readLockStopsEverythingAndShows();
    void writeLockStopsOnlySync_data();
    void writeLockStopsOnlySync();
    void quietPeriodsGrowWithDismissals();
    void codesHaveSeparateHistories();
    void liftedLockClosesAndStarts();
    void liftedLockWithoutPopupClearsHistory();
    void clockSetBackStaysQuiet();
    void deletedDeviceAsksOnce_data();
    void deletedDeviceAsksOnce();

private:
    // Must be in place before a test builds a station or advances the time. clockSetBackStaysQuiet
    // replaces it halfway through.
    std::unique_ptr<yclock::ScopedClock> m_clock;
    // Answers questions from a script, so that no message box waits for a user.
    std::unique_ptr<prompt::ScopedScriptedPrompter> m_prompter;
};

// QtTest calls this before each test function and again before each data row, so neither time
// advanced nor answers queued in one row reach the next.
void TestWarningStation::init()
{
    m_clock = std::make_unique<yclock::ScopedClock>(1.0);
    m_prompter = std::make_unique<prompt::ScopedScriptedPrompter>();
}

void TestWarningStation::cleanup()
{
    m_prompter.reset();
    m_clock.reset();
    // Widgets passed to deleteLater go only when their deferred-delete event is delivered. Sending
    // these events here keeps a closed pop-up from lasting into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestWarningStation::textsAndPageOfEachCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("bodyHolds");
    QTest::addColumn<warnings::Links>("links");
    QTest::addColumn<QString>("opens");

    const QString product = WhiteLabel::instance()->productName();
    // The rows show which key serves which codes: 8 for the payment codes 43, 47 and 52, 11 for
    // the expired codes 48 and 51, and 12 as a mail address for locked accounts, with 1 as the
    // page to use when there is no address.
    const warnings::Links full{{1, "https://example.com/support"},
                               {8, "https://example.com/card"},
                               {11, "https://example.com/renew"},
                               {12, "help@example.com"}};
    const warnings::Links noMail{{1, "https://example.com/support"}, {8, "https://example.com/card"}};
    const warnings::Links emptyMail{{1, "https://example.com/support"}, {12, ""}};
    // Pieces of the body, not the full text. The product name is read from WhiteLabel, so the rows
    // hold for whatever name is configured.
    const QStringList payment{"Hi ann@example.com!", "5.00 GB", "your " + product + " subscription",
                              "store 5.00 GB in " + product + "."};
    const QStringList soon{"Hi ann@example.com!", "store 5.00 GB in " + product + "."};
    const QStringList locked{"contact support"};

    QTest::newRow("43 write payment") << 43 << "Payment problem" << "Update Credit Card" << payment << full
                                      << "https://example.com/card";
    QTest::newRow("47 read payment") << 47 << "Payment problem" << "Update Credit Card" << payment << full
                                     << "https://example.com/card";
    // The two blanks before "Please" are part of the match, so the spacing between the sentences
    // is checked as well.
    QTest::newRow("48 read expired") << 48 << "Backup has stopped" << "Renew subscription"
                                     << QStringList{"has expired, and backup has stopped", "  Please"} << full
                                     << "https://example.com/renew";
    QTest::newRow("50 breach, mail") << 50 << "Your account is locked" << "Contact support"
                                     << QStringList{"violation of terms"} << full << "mailto:help@example.com";
    // Key 12 is absent from these links, so the button must open the support page under key 1 and
    // not a mailto address.
    QTest::newRow("46 breach, no mail") << 46 << "Your account is locked" << "Contact support"
                                        << QStringList{"violation of terms"} << noMail
                                        << "https://example.com/support";
    QTest::newRow("50 breach, empty mail") << 50 << "Your account is locked" << "Contact support"
                                           << QStringList{"violation of terms"} << emptyMail
                                           << "https://example.com/support";
    // Codes 51 and 52 share heading, caption and body; only the page differs, key 11 here and key
    // 8 in the next row.
    QTest::newRow("51 soon deleted, expired") << 51 << "Your backup will soon be deleted" << "Update Credit Card"
                                              << soon << full << "https://example.com/renew";
    QTest::newRow("52 soon deleted, payment") << 52 << "Your backup will soon be deleted" << "Update Credit Card"
                                              << soon << full << "https://example.com/card";
    QTest::newRow("45 business") << 45 << "Your account is locked" << "Contact support" << locked << full
                                 << "mailto:help@example.com";
    QTest::newRow("49 business") << 49 << "Your account is locked" << "Contact support" << locked << noMail
                                 << "https://example.com/support";
    QTest::newRow("53 other cause") << 53 << "Your account is locked" << "Contact support" << locked << full
                                    << "mailto:help@example.com";
    // With no links at all, code 47 finds nothing under key 8 and must fall back to the billing
    // page of WhiteLabel.
    QTest::newRow("no link set: billing page") << 47 << "Payment problem" << "Update Credit Card" << payment
                                               << warnings::Links() << WhiteLabel::instance()->billingUrl();
}

void TestWarningStation::textsAndPageOfEachCode()
{
    QFETCH(int, code);
    QFETCH(QString, heading);
    QFETCH(QString, caption);
    QFETCH(QStringList, bodyHolds);
    QFETCH(warnings::Links, links);
    QFETCH(QString, opens);

    Recorder r;
    r.links = links;
    // The LL suffix is needed: the product is 5,368,709,120, which does not fit in a 32-bit int.
    notificationwidget w(Error(code, QString()), userStoring(5LL * 1024 * 1024 * 1024), r.services());
    QSignalSpy closed(&w, &notificationwidget::closed);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Runs the event loop until the window has been placed, which may come after it is first
    // exposed. The arrow and height checks below need the final layout.
    QTRY_VERIFY(w.isPlaced());
    QCOMPARE(title(&w)->text(), heading);
    QCOMPARE(actionButton(&w)->text(), caption);
    const QString text = body(&w)->text();
    for (const QString &piece : bodyHolds)
        QVERIFY2(text.contains(piece), qPrintable(text));
    // A percent sign left in the body would mean a placeholder such as %1 that was never filled
    // in.
    QVERIFY(!text.contains(QLatin1Char('%')));
    // The pop-up sits above the tray, so the arrow on its lower edge is the one to show.
    QVERIFY(arrow(&w, "bottomTriangle")->isVisible());
    QVERIFY(!arrow(&w, "topTriangle")->isVisible());
    // The whole text fits: no label is cut.
    QVERIFY(body(&w)->height() >= body(&w)->heightForWidth(body(&w)->width()));

    QTest::mouseClick(actionButton(&w), Qt::LeftButton);
    // Comparing the full list also proves that one click opens one page. The same click must close
    // the pop-up and report that once.
    QCOMPARE(r.opened, QList<QUrl>{QUrl(opens)});
    QCOMPARE(closed.count(), 1);
    QVERIFY(!w.isVisible());
}

// textsFor is static, so the texts can be checked without a window. The codes stand for three
// kinds of body: payment, expired and soon deleted. With an empty address the greeting must be
// "Hi!" with no blank before the mark.
void TestWarningStation::greetingWithoutAddress()
{
    // Before the first customer reply the address is unknown.
    for (int code : {43, 48, 51})
        QVERIFY(notificationwidget::textsFor(Error(code, QString()), QString(), 0).body.startsWith(QLatin1String("Hi!\n\n")));
}

void TestWarningStation::placementBesideTheTray()
{
    int offset = 0;
    // The right edge stays 30 pixels inside the available area and the bottom edge goes 6 pixels
    // past it: x = 1920 - 30 - 400 = 1490 and y = 1040 + 6 - 500 = 546.
    const QPoint at = notificationwidget::placement(QRect(0, 0, 1920, 1040), QSize(400, 500), QPoint(1890, 1060), &offset);
    QCOMPARE(at, QPoint(1490, 546));
    // The offset counts from 12 pixels left of the window, and 1490 - 12 = 1478, so the arrow is
    // anchored at 1890 - 1478 = 412.
    QCOMPARE(offset, 1890 - 1478);

    // The window itself: placed from the screen's available area, the arrow
    // anchored at the tray icon's centre.
    Recorder r;
    auto services = r.services();
    // Set on a copy of the services before the widget is built, since the Recorder supplies no
    // tray geometry of its own.
    services.trayGeometry = [] { return QRect(900, 1050, 20, 20); };
    notificationwidget w(Error(Error::ReadPaymentLock, QString()), userStoring(0), services);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY(w.isPlaced());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The same sums as in the fixed example, now with the real screen and the size the window took
    // after layout.
    const QPoint expected(available.width() - 30 - w.width(), available.height() + 6 - w.height());
    QCOMPARE(w.pos(), expected);
    trianglewidget *bottom = arrow(&w, "bottomTriangle");
    QCOMPARE(bottom->direction(), int(trianglewidget::Bottom));
    // QRect::center() rounds down, here to x = 909 for the pixels 900 to 919, so the expected
    // value has to use the same call and not 900 + 10.
    QCOMPARE(bottom->offset(), QRect(900, 1050, 20, 20).center().x() - expected.x() + 12);
}

// With no tray geometry the arrow is anchored at the right edge of the available area. On a screen
// 1920 wide with a window 400 wide at x = 1490 the offset would be 1920 - 1490 + 12 = 442, beyond
// the window's own width, so the tip has to be held back.
void TestWarningStation::arrowPointsAtTheCornerWithoutTrayGeometry()
{
    Recorder r;
    notificationwidget w(Error(Error::ReadPaymentLock, QString()), userStoring(0), r.services());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    trianglewidget *bottom = arrow(&w, "bottomTriangle");
    // QRect::right() is left + width - 1, hence the + 1 to reach the true edge.
    QCOMPARE(bottom->offset(), available.right() + 1 - w.pos().x() + 12);
    // The tip stays on the arrow's strip, at its right end.
    QVERIFY(bottom->tip().x() <= bottom->width());
    QVERIFY(bottom->tip().x() > bottom->width() / 2);
}

// Once placed, a press still sets the dragging state, but moving the mouse must leave the window
// where it is; the release ends the state.
void TestWarningStation::dragOnlyUntilPlaced()
{
    Recorder r;
    notificationwidget w(Error(Error::ReadPaymentLock, QString()), userStoring(0), r.services());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY(w.isPlaced());
    QVERIFY(!w.isDragging());
    const QPoint placed = w.pos();
    // The events are built by hand to fix the global position. The press grabs the window 5 pixels
    // in from its corner, so a drag that took effect would put it at (95, 95) after the move to
    // (100, 100).
    QMouseEvent press(QEvent::MouseButtonPress, QPoint(5, 5), QPoint(5, 5), placed + QPoint(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &press);
    QVERIFY(w.isDragging());
    QMouseEvent move(QEvent::MouseMove, QPoint(5, 5), QPoint(5, 5), QPoint(100, 100), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &move);
    QCOMPARE(w.pos(), placed);
    QMouseEvent release(QEvent::MouseButtonRelease, QPoint(5, 5), QPoint(5, 5), QPoint(100, 100), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &release);
    QVERIFY(!w.isDragging());
}

// Covers close() and the close button; the action button is covered by textsAndPageOfEachCode.
// Each path must send closed() exactly once, even where the click leads on to closing the window.
void TestWarningStation::everyWayOfClosingReportsOnce()
{
    Recorder r;
    {
        notificationwidget w(Error(Error::ReadPaymentLock, QString()), userStoring(0), r.services());
        QSignalSpy closed(&w, &notificationwidget::closed);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.close());
        QCOMPARE(closed.count(), 1);
    }
    {
        notificationwidget w(Error(Error::ReadPaymentLock, QString()), userStoring(0), r.services());
        QSignalSpy closed(&w, &notificationwidget::closed);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(closeButton(&w), Qt::LeftButton);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!w.isVisible());
        // The close button only dismisses: no page may be opened.
        QVERIFY(r.opened.isEmpty());
    }
}

void TestWarningStation::readLockStopsEverythingAndShows()
{
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    station.report_lock_error(Error(Error::ReadPaymentLock, QStringLiteral("read locked")), userStoring(1024));
    QCOMPARE(app.requests, QStringList{"stop everything"});
    QCOMPARE(r.events, QStringList{"warningwidget.presented"});
    QVERIFY(station.warningWidget());
    QVERIFY(station.warningWidget()->isVisible());
    QCOMPARE(station.currentError().code(), int(Error::ReadPaymentLock));

    // Reported again while on screen: asked to stop again, no second pop-up.
    notificationwidget *first = station.warningWidget();
    // The pop-up is compared by address and the events are counted, so replacing it with a new one
    // would fail as well.
    station.report_lock_error(Error(Error::ReadPaymentLock, QStringLiteral("read locked")), userStoring(1024));
    QCOMPARE(app.requests.size(), 2);
    QCOMPARE(station.warningWidget(), first);
    QCOMPARE(r.events.size(), 1);
}

// Code 44 has no row in the texts table, so the title check in this test is the only one it gets.
void TestWarningStation::writeLockStopsOnlySync_data()
{
    QTest::addColumn<int>("code");
    for (int code : {43, 44, 45, 46, 53})
        QTest::newRow(qPrintable(QString::number(code))) << code;
}

void TestWarningStation::writeLockStopsOnlySync()
{
    QFETCH(int, code);
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    station.report_lock_error(Error(code, QString()), userStoring(0));
    QCOMPARE(app.requests, QStringList{"stop sync"});
    QVERIFY(station.warningWidget());
    QVERIFY(!title(station.warningWidget())->text().isEmpty());
}

void TestWarningStation::quietPeriodsGrowWithDismissals()
{
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    const Error lock(Error::ReadExpireLock, QStringLiteral("expired"));
    // Hours of silence after the first, second, third and fourth dismissal. The repeated 72 shows
    // that the period stops growing there.
    const qint64 quiet[] = {24, 48, 72, 72};
    for (qint64 hours : quiet) {
        // From the second round on, this report is also the proof that the previous quiet period
        // has ended.
        station.report_lock_error(lock, userStoring(0));
        QVERIFY(station.warningWidget());
        QTest::mouseClick(closeButton(station.warningWidget()), Qt::LeftButton);
        QVERIFY(!station.warningWidget());
        // Within the quiet period: nothing shows.
        m_clock->clock().advance((hours - 1) * Hour + 59 * 60 * 1000);
        station.report_lock_error(lock, userStoring(0));
        QVERIFY2(!station.warningWidget(), qPrintable(QString::number(hours)));
        // Once it has passed, the warning comes back.
        m_clock->clock().advance(60 * 1000);
    }
    // Dismissals whose quiet period is over stay in the history, since their number sets the
    // length of the next one. The silent reports add no events, so both counts stay at four.
    QCOMPARE(station.history().dismissals(Error::ReadExpireLock).size(), 4);
    QCOMPARE(r.events.count("warningwidget.presented"), 4);
    QCOMPARE(r.events.count("warningwidget.dismissed"), 4);
}

void TestWarningStation::codesHaveSeparateHistories()
{
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    station.report_lock_error(Error(Error::ReadPaymentLock, QString()), userStoring(0));
    QTest::mouseClick(actionButton(station.warningWidget()), Qt::LeftButton);
    QVERIFY(!station.warningWidget());
    QCOMPARE(r.opened.size(), 1);
    // The clock has not moved since the first pop-up was closed, so a history shared between the
    // codes would keep this one silent.
    station.report_lock_error(Error(Error::ReadExpireLock, QString()), userStoring(0));
    QVERIFY(station.warningWidget());
    QCOMPARE(title(station.warningWidget())->text(), QStringLiteral("Backup has stopped"));
}

void TestWarningStation::liftedLockClosesAndStarts()
{
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    station.report_lock_error(Error(Error::ReadPaymentLock, QString()), userStoring(0));
    // The pop-up is deleted later by the event loop. A QPointer turns null at that moment, whereas
    // a plain pointer would dangle.
    QPointer<notificationwidget> popup = station.warningWidget();
    QVERIFY(popup);
    station.report_lock_error(Error(), Yftp::User());
    // The lift closes the pop-up first and then reports the lock as resolved. The extra
    // parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(r.events,
             (QStringList{"warningwidget.presented", "warningwidget.dismissed", "warningwidget.resolved"}));
    QVERIFY(!station.warningWidget());
    // Closing by a lift must leave no dismissal behind, or the next lock would start with a quiet
    // period.
    QVERIFY(station.history().isEmpty());
    QCOMPARE(app.requests.last(), QStringLiteral("start"));
    QCOMPARE(station.currentError().code(), 0);
    // Gone once the event loop has run.
    QTRY_VERIFY(!popup);
    // A report without a lock while none is current asks for nothing.
    station.report_lock_error(Error(), Yftp::User());
    QCOMPARE(app.requests.size(), 2);
}

void TestWarningStation::liftedLockWithoutPopupClearsHistory()
{
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    station.report_lock_error(Error(Error::ReadPaymentLock, QString()), userStoring(0));
    QTest::mouseClick(closeButton(station.warningWidget()), Qt::LeftButton);
    QVERIFY(!station.history().isEmpty());
    // Drops the presented and dismissed events, so that the check below sees only what the lift
    // itself sends. With no pop-up on screen that must be nothing.
    r.events.clear();
    station.report_lock_error(Error(), Yftp::User());
    QVERIFY(station.history().isEmpty());
    QVERIFY(r.events.isEmpty());
    QCOMPARE(app.requests.last(), QStringLiteral("start"));
    // The same lock again shows at once.
    station.report_lock_error(Error(Error::ReadPaymentLock, QString()), userStoring(0));
    // No time has passed since the dismissal, so only the cleared history lets the pop-up show.
    QVERIFY(station.warningWidget());
}

void TestWarningStation::clockSetBackStaysQuiet()
{
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    const Error lock(Error::ReadPaymentLock, QString());
    // The dismissal lies in the future of the clock used afterwards.
    m_clock->clock().advance(100 * Hour);
    station.report_lock_error(lock, userStoring(0));
    QTest::mouseClick(closeButton(station.warningWidget()), Qt::LeftButton);
    // The old clock has to go before the new one is made. A plain assignment would build the new
    // one first and destroy the old one after it, leaving the two overlapping.
    m_clock.reset();
    m_clock = std::make_unique<yclock::ScopedClock>(1.0);
    // The time since the dismissal is now about minus 100 hours. A negative span must count as
    // still quiet, not as expired.
    QVERIFY(station.history().isDismissed(lock));
    station.report_lock_error(lock, userStoring(0));
    QVERIFY(!station.warningWidget());
}

void TestWarningStation::deletedDeviceAsksOnce_data()
{
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<int>("resets");
    QTest::addColumn<int>("kills");
    QTest::newRow("reset") << QVariant(QStringLiteral("Reset")) << 1 << 0;
    QTest::newRow("close") << QVariant(QStringLiteral("Close")) << 0 << 1;
    // An invalid QVariant stands for a box closed without a button, which must end the application
    // just as "Close" does.
    QTest::newRow("box closed") << QVariant() << 0 << 1;
}

void TestWarningStation::deletedDeviceAsksOnce()
{
    QFETCH(QVariant, answer);
    QFETCH(int, resets);
    QFETCH(int, kills);
    Recorder r;
    errorstation station(r.services());
    Answering app(&station);
    QSignalSpy killed(&station, &errorstation::kill_application);
    (*m_prompter)->answer(answer);
    station.handle_device_deleted();
    // A second notice asks to stop everything again but must not bring up a second question or a
    // second tray message.
    station.handle_device_deleted();
    QCOMPARE(app.requests, (QStringList{"stop everything", "stop everything"}));
    QTRY_COMPARE((*m_prompter)->count(), 1);
    // Waits for either outcome, as the rows differ in which one comes; the two comparisons that
    // follow tell them apart.
    QTRY_COMPARE(r.resets + killed.count(), 1);
    QCOMPARE(r.resets, resets);
    QCOMPARE(killed.count(), kills);
    QCOMPARE(r.trayDeleted, 1);
    const prompt::Message asked = (*m_prompter)->asked().first().message;
    QCOMPARE(asked.text, QStringLiteral("%1 application error").arg(WhiteLabel::instance()->productName()));
    QVERIFY(asked.informativeText.startsWith(QLatin1String("The device has been deleted on the server.")));
    QCOMPARE(asked.buttons, (QStringList{"Reset", "Close"}));
    QCOMPARE(asked.icon, prompt::Icon::Application);
    // Gives a late second question the chance to appear before the count is checked again.
    QCoreApplication::processEvents();
    QCOMPARE((*m_prompter)->count(), 1);
}

// The Q_OBJECT class is defined in this .cpp file, so the moc output has to be included after it.
QTEST_MAIN(TestWarningStation)
#include "tst_warningstation.moc"
