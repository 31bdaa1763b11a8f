#include "clock.h"
#include "patcher.h"
#include "yauthpatcherrordialog.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTranslator>
#include <QRegularExpression>
#include <QtTest>

// The repair dialog beside a real patcher whose steps fail or succeed as
// the test says.
// A language that knows only the repair dialog's title and button.
class GermanTexts : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (qstrcmp(context, "YAuthPatchErrorDialog") != 0)
            return QString();
        if (qstrcmp(source, "yauth.patch.error.title") == 0)
            return QStringLiteral("Fehler beim Reparieren");
        if (qstrcmp(source, "yauth.hidebutton.text") == 0)
            return QStringLiteral("Ausblenden");
        return QString();
    }
};

class tst_PatchErrorDialog : public QObject
{
    Q_OBJECT

private:
    static QString text(QWidget *w, const char *name) { return w->findChild<QLabel *>(QLatin1String(name))->text(); }
    // The seconds of "Retrying in N seconds", or -1. The clock runs faster
    // than real time, so a loaded machine may read it a few seconds late.
    static int secondsLeft(QWidget *w)
    {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^Retrying in (\\d+) seconds$"))
                                              .match(text(w, "error_countdown_label"));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }

private slots:
    void init()
    {
        yauth::reset_patch_retry_delay();
    }

    void countsDownThePendingRetry()
    {
        // Five times real time: the 10 s and 20 s waits take 6 s, and a
        // loaded machine still reads each countdown before it runs out.
        yclock::ScopedClock clock(5);
        bool fail = true;
        int registerRuns = 0;
        auto registerDevice = [&](yauth::patcher::step_done done) {
            ++registerRuns;
            if (fail)
                done(std::make_shared<yauth::error>(QStringLiteral("Device registration failed (%1)").arg(registerRuns)));
            else
                done(std::make_shared<yauth::error>(int(yauth::error::Success)));
        };
        auto createToken = [](yauth::patcher::step_done done) {
            done(std::make_shared<yauth::error>(int(yauth::error::Success)));
        };
        yauth::patcher patcher(registerDevice, createToken);

        // The owner's part: a dialog at the first failure, later results to it.
        QPointer<YAuthPatchErrorDialog> dialog;
        int overs = 0;
        connect(&patcher, &yauth::patcher::patch_error, this, [&](std::shared_ptr<yauth::error> error) {
            if (!dialog) {
                if (error->ok())
                    return;
                dialog = new YAuthPatchErrorDialog(error);
                connect(dialog.data(), &YAuthPatchErrorDialog::patch_over, dialog.data(), [&]() {
                    ++overs;
                    dialog->deleteLater();
                });
                dialog->show();
                return;
            }
            dialog->showError(error);
        });

        patcher.start();
        QVERIFY(dialog);
        QCOMPARE(text(dialog, "error_message_label"), QStringLiteral("Device registration failed (1)"));
        QCOMPARE(text(dialog, "error_title_label"), QStringLiteral("Error patching client"));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("hide_button"))->text(), QStringLiteral("Hide"));
        QCOMPARE(text(dialog, "error_countdown_label"), QString());
        // The first tick shows the wait of the pending retry, 10 s, not the
        // 20 s the library keeps for the one after it.
        QTRY_VERIFY(!text(dialog, "error_countdown_label").isEmpty());
        const int first = secondsLeft(dialog);
        QVERIFY2(first > 0 && first <= 10, qPrintable(text(dialog, "error_countdown_label")));

        // Hidden, it still takes the next failure, with the doubled wait.
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("hide_button")), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(text(dialog, "error_message_label"), QStringLiteral("Device registration failed (2)"), 5000);
        QVERIFY(!dialog->isVisible());
        QTRY_VERIFY(secondsLeft(dialog) > 10);
        QVERIFY2(secondsLeft(dialog) <= 20, qPrintable(text(dialog, "error_countdown_label")));

        // The repair succeeds: the dialog closes and goes.
        fail = false;
        QTRY_COMPARE_WITH_TIMEOUT(overs, 1, 5000);
        QTRY_VERIFY(dialog.isNull());
    }

    // A language change reaches the shown texts; what the language lacks
    // still reads in English, not as a key.
    void followsTheLanguage()
    {
        yclock::ScopedClock clock(20);
        YAuthPatchErrorDialog dialog(std::make_shared<yauth::error>(QStringLiteral("x")));
        QCOMPARE(text(&dialog, "error_title_label"), QStringLiteral("Error patching client"));
        GermanTexts german;
        QCoreApplication::installTranslator(&german);
        QTRY_COMPARE(text(&dialog, "error_title_label"), QStringLiteral("Fehler beim Reparieren"));
        QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("hide_button"))->text(), QStringLiteral("Ausblenden"));
        QTRY_COMPARE(text(&dialog, "error_countdown_label"), QStringLiteral("Retrying..."));
        QCoreApplication::removeTranslator(&german);
        QTRY_COMPARE(text(&dialog, "error_title_label"), QStringLiteral("Error patching client"));
    }

    void countdownEndsInRetrying()
    {
        yclock::ScopedClock clock(50);
        auto failing = [](yauth::patcher::step_done done) {
            done(std::make_shared<yauth::error>(QStringLiteral("No connection")));
        };
        yauth::patcher patcher(failing, failing);
        std::unique_ptr<YAuthPatchErrorDialog> dialog;
        connect(&patcher, &yauth::patcher::patch_error, this, [&](std::shared_ptr<yauth::error> error) {
            if (!dialog)
                dialog = std::make_unique<YAuthPatchErrorDialog>(error);
        });
        patcher.start();
        QVERIFY(dialog);
        // Nobody hands the dialog the later failures: the countdown runs out.
        QTRY_COMPARE_WITH_TIMEOUT(text(dialog.get(), "error_countdown_label"), QStringLiteral("Retrying..."), 5000);
    }
};

QTEST_MAIN(tst_PatchErrorDialog)
#include "tst_patcherrordialog.moc"
