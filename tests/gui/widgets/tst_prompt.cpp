/*
 * Checks the prompt functions against two ways of answering. With no prompter installed, questions
 * appear as real message boxes, which a timer clicks or closes from inside the dialog's event
 * loop. With the scripted prompter, answers are queued beforehand, used up in order, and the
 * questions are recorded for inspection. Both the blocking calls and askLater(), which delivers
 * its answer through a callback, are covered.
 */
#include "clock.h"
#include "prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

// The programs answer questions with Qt's dialogs, tests with a script.
class tst_Prompt : public QObject
{
    Q_OBJECT

private:
    // Clicks the button with the caption in the message box that is about
    // to show, or closes it when the caption is empty.
    static void answerBoxLater(const QString &caption)
    {
        // Must be called before the question is asked: ask() blocks, and the timer fires in the
        // event loop that runs while the box is open.
        QTimer::singleShot(0, [caption]() {
            QMessageBox *box = nullptr;
            // The box may not be up yet when the timer fires, so this keeps processing events
            // until one is the active modal widget.
            QTRY_VERIFY((box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) != nullptr);
            if (caption.isEmpty()) {
                box->reject();
                return;
            }
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == caption) {
                    QTest::mouseClick(button, Qt::LeftButton);
                    return;
                }
            }
            QFAIL("no such button");
        });
    }

private slots:
    void dialogsAnswerWithTheButtonIndex_data()
    {
        QTest::addColumn<QString>("click");
        QTest::addColumn<int>("answer");
        QTest::newRow("first") << "Restart setup" << 0;
        QTest::newRow("second") << "Quit" << 1;
        // 7 is no valid index for two buttons, so this answer can only come from escapeButton.
        QTest::newRow("closed") << "" << 7;
    }

    void dialogsAnswerWithTheButtonIndex()
    {
        QFETCH(QString, click);
        QFETCH(int, answer);
        // With nullptr installed ask() shows a real QMessageBox, which is what answerBoxLater()
        // searches for.
        prompt::install(nullptr);
        prompt::Message message;
        message.icon = prompt::Icon::Application;
        message.text = QStringLiteral("The setup wizard crashed");
        message.buttons = QStringList{QStringLiteral("Restart setup"), QStringLiteral("Quit")};
        message.escapeButton = 7;
        answerBoxLater(click);
        QCOMPARE(prompt::ask(message), answer);

        // The same without waiting.
        int later = -100;
        QObject ctx;
        // Each timer answers one box, so the second question needs its own.
        answerBoxLater(click);
        prompt::askLater(message, &ctx, [&later](int a) { later = a; });
        QTRY_COMPARE(later, answer);
    }

    void noticeAnswersItselfAfterItsTime()
    {
        // Ten nominal seconds pass in a tenth of one.
        yclock::ScopedClock clock(100.0);
        prompt::install(nullptr);
        prompt::Message message;
        message.text = QStringLiteral("Error setting schedules");
        message.buttons = QStringList{QStringLiteral("OK")};
        // The escape value differs from the index of the only button, which shows that running out
        // of time answers 0, the OK button, and not the escape value 3.
        message.escapeButton = 3;
        message.answerAfterMs = 10000;
        QCOMPARE(prompt::ask(message), 0);
        int later = -100;
        QObject ctx;
        prompt::askLater(message, &ctx, [&later](int a) { later = a; });
        QTRY_COMPARE(later, 0);
        // The box must also be gone from the screen, not just answered.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void scriptAnswersAndRecords()
    {
        prompt::ScopedScriptedPrompter script;
        QVERIFY(prompt::current().get() == &*script);
        // An answer may be a caption or an index: "No" is looked up in the buttons and gives 1,
        // the same as the plain 1 queued next.
        script->answer(QStringLiteral("No"));
        script->answer(1);
        script->answer(QStringLiteral("/home/me/Pictures"));
        script->answer(QStringLiteral("new name"));
        // An invalid QVariant stands for a cancelled question. For askText() that is an empty
        // optional, which differs from an entered empty string.
        script->answer(QVariant());

        prompt::Message m;
        m.buttons = QStringList{QStringLiteral("Yes"), QStringLiteral("No")};
        m.escapeButton = 0;
        QCOMPARE(prompt::ask(m), 1);
        QCOMPARE(prompt::ask(m), 1);
        QCOMPARE(prompt::askFolder({QStringLiteral("Choose"), QString()}), QStringLiteral("/home/me/Pictures"));
        QCOMPARE(prompt::askText({QString(), QStringLiteral("Name"), QString(), false}), std::optional<QString>(QStringLiteral("new name")));
        QCOMPARE(prompt::askText({}), std::optional<QString>());
        // With nothing left every question is cancelled.
        QCOMPARE(prompt::ask(m), 0);
        QCOMPARE(prompt::askFile({}), QString());
        // Three ask(), one askFolder(), two askText() and one askFile() make 7. Questions that
        // found no queued answer are recorded too.
        QCOMPARE(script->count(), 7);
        QCOMPARE(script->asked().at(2).kind, prompt::Asked::Folder);
        QCOMPARE(script->asked().at(2).folder.title, QStringLiteral("Choose"));

        // A question asked for later is answered from the event loop, and
        // not at all once its receiver is gone.
        script->answer(QStringLiteral("Yes"));
        int answer = -1;
        {
            QObject ctx;
            prompt::askLater(m, &ctx, [&answer](int a) { answer = a; });
            // Still -1 right after the call: the callback must not run before control returns to
            // the event loop.
            QCOMPARE(answer, -1);
            QTRY_COMPARE(answer, 0);
        }
        answer = -1;
        auto *gone = new QObject;
        prompt::askLater(m, gone, [&answer](int a) { answer = a; });
        // The receiver goes before the event loop has run, while the answer is still pending.
        delete gone;
        // Two passes give a pending delivery the chance to run, even if it is posted in more than
        // one step.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(answer, -1);
    }
};

QTEST_MAIN(tst_Prompt)
#include "tst_prompt.moc"
