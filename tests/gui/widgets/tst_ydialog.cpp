/*
 * Checks a dialog that is built in two steps: buttons are first added with a caption, an action
 * and flags, then createButtons() creates them and shows the window. The data rows go through flag
 * values and tell whether a click should close the dialog or the button should have the focus. The
 * other test compares the height for short and long texts. The dialog deletes itself after
 * closing, so the first test holds it through a guarded pointer.
 */
#include "ydialog.h"

#include <QPointer>
#include <QPushButton>
#include <QtTest>

class tst_YDialog : public QObject
{
    Q_OBJECT

private slots:
    void buttonsRunTheirActions_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("focused");
        QTest::newRow("plain") << 0 << false << false;
        // Bit 2 closes the dialog after the action and bit 4 gives the button the focus. 6 = 2 + 4
        // does both, while 9 = 8 + 1 sets neither bit and acts like 0.
        QTest::newRow("close") << 2 << true << false;
        QTest::newRow("focus") << 4 << false << true;
        QTest::newRow("close and focus") << 6 << true << true;
        QTest::newRow("other bits") << 9 << false << false;
    }

    void buttonsRunTheirActions()
    {
        QFETCH(int, flags);
        QFETCH(bool, closes);
        QFETCH(bool, focused);
        // Created on the heap because the dialog deletes itself once closed. The QPointer then
        // turns null, which makes the deletion visible to the test.
        QPointer<YDialog> dialog = new YDialog(QStringLiteral("Your account is full"),
                                               QStringLiteral("3 files could not be uploaded."));
        int runs = 0;
        // Counts the runs of the first button's action, to show that a click does not run the
        // action of its neighbour.
        int other = 0;
        dialog->addButton(QStringLiteral("Close"), [&other]() { ++other; }, 0);
        dialog->addButton(QStringLiteral("Upgrade account"), [&runs]() { ++runs; }, flags);
        // addButton() only stores the request; no button exists before createButtons().
        QCOMPARE(dialog->buttons().size(), 0);
        QSignalSpy closed(dialog.data(), &YDialog::closed);
        dialog->createButtons();
        QVERIFY(dialog->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->width(), 600);
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog->buttons().size(), 2);
        QPushButton *button = dialog->buttons().at(1);
        QCOMPARE(button->text(), QStringLiteral("Upgrade account"));
        // The buttons sit at the right, in the order added.
        QVERIFY(dialog->buttons().at(0)->x() < button->x());
        if (focused) {
            // A widget has the keyboard focus only while its window is active, and the window
            // system may not activate the dialog unasked.
            QApplication::setActiveWindow(dialog);
            QTRY_VERIFY(button->hasFocus());
        }

        QTest::mouseClick(button, Qt::LeftButton);
        // The action must run for a closing button too, not only the closing.
        QCOMPARE(runs, 1);
        QCOMPARE(other, 0);
        if (closes) {
            QCOMPARE(closed.count(), 1);
            // The deletion comes later, from the event loop, so the pointer is polled instead of
            // checked at once.
            QTRY_VERIFY(dialog.isNull());
            // The rest clicks the button again, which is possible only while the dialog exists.
            return;
        }
        QVERIFY(dialog->isVisible());
        // A button that does not close stays usable, and its action runs once per click.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(runs, 2);
        QCOMPARE(closed.count(), 0);
        // The window's own close button closes it once.
        dialog->close();
        QCOMPARE(closed.count(), 1);
        QTRY_VERIFY(dialog.isNull());
    }

    void longTextMakesItTaller()
    {
        auto *shortOne = new YDialog(QStringLiteral("Title"), QStringLiteral("Short."));
        // 24 characters repeated 60 times give 1440, far more than fits on one line of a dialog
        // 600 wide.
        auto *longOne = new YDialog(QStringLiteral("Title"), QString(QStringLiteral("A rather long sentence. ")).repeated(60));
        shortOne->createButtons();
        longOne->createButtons();
        // The margin of 40 makes sure the text added whole lines and not just a few pixels. The
        // width stays fixed, so the text can only grow downwards.
        QVERIFY(longOne->height() > shortOne->height() + 40);
        QCOMPARE(longOne->width(), 600);
        // Without buttons it shows all the same, and closes through its window.
        QSignalSpy closed(shortOne, &YDialog::closed);
        QVERIFY(shortOne->isVisible());
        shortOne->close();
        longOne->close();
        QCOMPARE(closed.count(), 1);
    }
};

QTEST_MAIN(tst_YDialog)
#include "tst_ydialog.moc"
