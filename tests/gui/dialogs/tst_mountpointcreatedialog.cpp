/*
 * Drives a real name dialog with simulated keys and clicks and records what it hands back through
 * its callback. A usable name must reach the callback exactly once, after which the dialog deletes
 * itself; a refused name leaves it open with nothing recorded, and cancelling deletes it with
 * nothing recorded. The tests watch the dialog through a QPointer, which turns null on deletion,
 * and find its child widgets by object name.
 */
#include "mountpointcreatedialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

class tst_MountpointCreateDialog : public QObject
{
    Q_OBJECT

private:
    struct Answers
    {
        // One (path, name) pair per callback run, so the size shows a missing answer as well as a
        // repeated one.
        QList<QPair<QString, QString>> calls;
    };

    // The callback keeps a reference to answers, so answers must outlive the dialog.
    static MountpointCreateDialog *make(Answers &answers)
    {
        auto *dialog = new MountpointCreateDialog(
            QStringLiteral("/home/me/Photos"), QStringLiteral("Photos"),
            QStringLiteral("The name we attempted to use was 'Photos', but this name was already taken"),
            [&answers](QString path, QString name) { answers.calls.append({path, name}); });
        dialog->show();
        return dialog;
    }

    static QLineEdit *input(QWidget *d) { return d->findChild<QLineEdit *>(QStringLiteral("input")); }
    static QPushButton *submit(QWidget *d) { return d->findChild<QPushButton *>(QStringLiteral("submitButton")); }

private slots:
    void passesAUsableName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name"); // empty: refused
        QTest::newRow("plain") << "Photos 2" << "Photos 2";
        QTest::newRow("blanks and slash") << " Photos 2/ " << "Photos 2";
        // Only the ends are trimmed, and before the slash goes: "Photos /" has no outer blank,
        // loses its slash and keeps the blank that stood before it.
        QTest::newRow("blank before slash") << "Photos /" << "Photos ";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("blanks only") << "   " << "";
        QTest::newRow("slashes only") << "// " << "";
        QTest::newRow("inner slash") << "a/b" << "";
    }

    void passesAUsableName()
    {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        Answers answers;
        QPointer<MountpointCreateDialog> dialog = make(answers);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("questionLabel"))->text(),
                 QStringLiteral("The name we attempted to use was 'Photos', but this name was already taken"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(),
                 QStringLiteral("You need to chose a different name for the backupfolder"));
        QCOMPARE(submit(dialog)->text(), QStringLiteral("Create"));
        QVERIFY(!submit(dialog)->isEnabled());
        QCOMPARE(input(dialog)->maxLength(), 250);

        QTest::keyClicks(input(dialog), typed);
        if (name.isEmpty()) {
            QVERIFY(!submit(dialog)->isEnabled());
            // Neither the button nor Return passes it on.
            submit(dialog)->click();
            QTest::keyClick(input(dialog), Qt::Key_Return);
            QVERIFY(answers.calls.isEmpty());
            QVERIFY(dialog->isVisible());
            // With nothing typed no key event is sent, so a hint is required only for rows that
            // typed something.
            if (!typed.isEmpty())
                QVERIFY(!dialog->findChild<QLabel *>(QStringLiteral("hintLabel"))->text().isEmpty());
            // A refused dialog stays open and would not delete itself, so the test does it while
            // answers still exists.
            delete dialog;
            return;
        }
        QVERIFY(submit(dialog)->isEnabled());
        QTest::mouseClick(submit(dialog), Qt::LeftButton);
        QCOMPARE(answers.calls.size(), 1);
        QCOMPARE(answers.calls.first().first, QStringLiteral("/home/me/Photos"));
        QCOMPARE(answers.calls.first().second, name);
        // Deletion may need the event loop, which QTRY_VERIFY keeps running. The count is compared
        // again afterwards to catch a second answer given while closing.
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(answers.calls.size(), 1);
    }

    void cancellingNeverAnswers_data()
    {
        QTest::addColumn<int>("way");
        QTest::newRow("cancel button") << 0;
        QTest::newRow("ctrl+w") << 1;
        QTest::newRow("window closed") << 2;
    }

    void cancellingNeverAnswers()
    {
        QFETCH(int, way);
        Answers answers;
        QPointer<MountpointCreateDialog> dialog = make(answers);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // A usable name is in the field first, so an empty list at the end is due to the
        // cancelling and not to a refused name.
        QTest::keyClicks(input(dialog), QStringLiteral("Photos 2"));
        switch (way) {
        case 0:
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
            break;
        case 1:
            // Qt delivers a shortcut only in the active window, so the dialog is activated before
            // Ctrl+W is sent.
            QApplication::setActiveWindow(dialog);
            QTest::keyClick(input(dialog), Qt::Key_W, Qt::ControlModifier);
            break;
        default:
            dialog->close();
            break;
        }
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(answers.calls.isEmpty());
    }
};

QTEST_MAIN(tst_MountpointCreateDialog)
#include "tst_mountpointcreatedialog.moc"
