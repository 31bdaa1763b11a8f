/*
 * Checks the dialog that offers a restart into a downloaded update: its texts and fixed size, the
 * single answer it gives its callback, and the rule for offering again. The dialog and the rule
 * share two static values, visible and changedAt. Constructing a dialog sets visible, and its
 * destruction clears it and stamps changedAt. offerFor weighs both against the time it is given,
 * so the last test sets them by hand and needs no dialog.
 */
#include "clock.h"
#include "updatereadydialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

class TestUpdateReadyDialog : public QObject
{
    Q_OBJECT

private slots:
    void form_data();
    void form();
    void choices_data();
    void choices();
    void reofferRule_data();
    void reofferRule();
};

void TestUpdateReadyDialog::form_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("shown");
    QTest::newRow("set") << "3.2.99.1100" << "3.2.99.1100";
    // One part that is not a number makes the whole version show as Unknown, not just that part.
    QTest::newRow("unset number") << "3.x.99.1100" << "Unknown";
}

void TestUpdateReadyDialog::form()
{
    QFETCH(QString, version);
    QFETCH(QString, shown);
    auto *dialog = new UpdateReadyDialog(ClientVersion::fromString(version), QStringLiteral("Yelvocloud"), [](bool) {});
    QPointer<UpdateReadyDialog> guard(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Yelvocloud - New version"));
    auto *label = dialog->findChild<QLabel *>(QStringLiteral("superlabel"));
    QVERIFY(label);
    QVERIFY(label->text().startsWith(QStringLiteral("<b>Yelvocloud version %1 is available</b><br/>").arg(shown)));
    QVERIFY(label->text().contains(QStringLiteral("The new version is downloaded and ready to install")));
    auto *restart = dialog->findChild<QPushButton *>(QStringLiteral("updateButton"));
    auto *later = dialog->findChild<QPushButton *>(QStringLiteral("cancelButton"));
    QCOMPARE(restart->text(), QStringLiteral("Restart Yelvocloud"));
    QVERIFY(restart->isDefault());
    QCOMPARE(later->text(), QStringLiteral("Not now"));
    dialog->show();
    // Checked after show(), because a child of a hidden window is not visible in any case and the
    // check would prove nothing.
    QVERIFY(!dialog->findChild<QLabel *>(QStringLiteral("countdownLabel"))->isVisible());
    QCOMPARE(dialog->size(), QSize(442, 155));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    // Deleted directly, so it is gone before the next row without waiting for the event loop.
    delete dialog;
}

void TestUpdateReadyDialog::choices_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("install");
    QTest::newRow("restart") << "updateButton" << true;
    QTest::newRow("not now") << "cancelButton" << false;
    // Closing the window counts as "Not now".
    QTest::newRow("window closed") << "close" << false;
}

void TestUpdateReadyDialog::choices()
{
    QFETCH(QString, how);
    QFETCH(bool, install);
    yclock::ScopedClock clock(1.0);
    // A list and not a single bool, so that a second call of the callback would show.
    QList<bool> calls;
    auto *dialog = new UpdateReadyDialog(ClientVersion::fromString("3.2.99.1100"), QStringLiteral("Yelvocloud"),
                                         [&calls](bool choice) { calls.append(choice); });
    // The dialog deletes itself after the choice; the guard turns null when that has happened.
    QPointer<UpdateReadyDialog> guard(dialog);
    // It counts as visible from construction on, before show() is called.
    QVERIFY(UpdateReadyDialog::visible);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    if (how == QLatin1String("close")) {
        dialog->close();
        dialog->close(); // a second close after the choice adds nothing
    } else {
        QTest::mouseClick(dialog->findChild<QPushButton *>(how), Qt::LeftButton);
    }
    QCOMPARE(calls, QList<bool>{install});
    QVERIFY(!dialog->isVisible());
    // Until the deferred deletion runs, the dialog still counts as there.
    QVERIFY(UpdateReadyDialog::visible);
    // Time moves 50 s between the choice and the deletion. Had changedAt been stamped at the
    // choice, it would lie about 50 s before deletedAt and fail the check below.
    clock.clock().advance(50000);
    const qint64 deletedAt = yclock::nowSecs();
    // Waiting runs the event loop, which carries out the deferred deletion.
    QTRY_VERIFY(guard.isNull());
    QVERIFY(!UpdateReadyDialog::visible);
    QVERIFY(UpdateReadyDialog::changedAt >= deletedAt);
    // The deletion itself must not report a choice again.
    QCOMPARE(calls.size(), 1);
}

void TestUpdateReadyDialog::reofferRule_data()
{
    QTest::addColumn<bool>("deferred");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<qint64>("sinceChange");
    QTest::addColumn<int>("offer");
    // Without an earlier deferral the time since the change does not matter, even at 5 s.
    QTest::newRow("never deferred") << false << false << qint64(5) << int(UpdateReadyDialog::Show);
    // The limit is inclusive: 360 s is still deferred, 361 s is offered again.
    QTest::newRow("deferred 360 s ago") << true << false << qint64(360) << int(UpdateReadyDialog::Deferred);
    QTest::newRow("deferred 361 s ago") << true << false << qint64(361) << int(UpdateReadyDialog::Show);
    // A negative span, here a now of 996000 against 1000000, keeps the offer deferred.
    QTest::newRow("clock went back") << true << false << qint64(-4000) << int(UpdateReadyDialog::Deferred);
    QTest::newRow("one is up") << false << true << qint64(1000) << int(UpdateReadyDialog::AlreadyVisible);
}

void TestUpdateReadyDialog::reofferRule()
{
    QFETCH(bool, deferred);
    QFETCH(bool, visible);
    QFETCH(qint64, sinceChange);
    QFETCH(int, offer);
    UpdateReadyDialog::visible = visible;
    // A fixed base for the rows: 361 s since the change becomes a now of 1000361.
    UpdateReadyDialog::changedAt = 1000000;
    QCOMPARE(int(UpdateReadyDialog::offerFor(deferred, 1000000 + sinceChange)), offer);
    // The last row sets the flag with no dialog behind it, so it is cleared again.
    UpdateReadyDialog::visible = false;
}

QTEST_MAIN(TestUpdateReadyDialog)
#include "tst_updatereadydialog.moc"
