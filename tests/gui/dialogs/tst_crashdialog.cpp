// The diagnostics report's window and its container: the pages, the count of
// files left, the close five seconds after the last file, and what reaches the
// task when the user sends, hides, closes or aborts.

#include "clock.h"
#include "crashuploadwidget.h"
#include "filecounttext.h"
#include "crashuploadwidgetform.h"
#include "whitelabel.h"

#include <QSignalSpy>
#include <QtTest>

using Crashreporter::FullReport;
using Crashreporter::ReportFile;

namespace {

// Builds a report with one file per size, the first a crash dump and the others logs. Nothing is
// written to disk: the dialog gets only paths, sizes and the valid flag. The paths differ by index
// because uploads are matched to files by path.
FullReport report(const QList<qint64> &sizes)
{
    FullReport r;
    for (int i = 0; i < sizes.size(); ++i) {
        ReportFile f;
        f.type = i == 0 ? Crashreporter::CrashDump : Crashreporter::LogFile;
        f.path = QStringLiteral("/app/log/file%1").arg(i);
        f.size = sizes.at(i);
        f.valid = true;
        r.files << f;
    }
    return r;
}

} // namespace

// The tests play the reporter and the task around the container. They call started_upload, which
// ties an upload's number to a file by its path, then progress_upload and completed_upload, which
// carry the number alone, and they watch the container's signals for what the user's clicks set
// off.
class TestCrashDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pagesFromTheQuestionToDone();
    void progressCountsWhatIsLeft();
    void fileThatNeverStartsKeepsTheDialogOpen();
    void doneClosesItselfOrOnTheButtonOnce_data();
    void doneClosesItselfOrOnTheButtonOnce();
    void cancelOnTheQuestionAsksForAnAbort();
    void afterAnAbortTheWindowIsLeftAlone();
    void hiddenWhileUploadingStillEnds();

private:
    // Runs the clock 50 times as fast for all tests, so the five seconds before the dialog closes
    // pass in about 100 ms.
    std::unique_ptr<yclock::ScopedClock> m_clock;
};

void TestCrashDialog::initTestCase()
{
    // FullReport and Error travel as signal arguments; the spies can store them, and queued
    // connections can copy them, only once their types are registered.
    Crashreporter::registerMetaTypes();
    m_clock = std::make_unique<yclock::ScopedClock>(50.0);
}

// Walks through every page in order. The one button changes its meaning with the page: Send leads
// from the question to the upload page, Upload starts the upload, Hide follows while it runs, and
// Close is left at the end.
void TestCrashDialog::pagesFromTheQuestionToDone()
{
    const FullReport r = report({100, 200});
    // With true the dialog opens on the crash question. With false, as in other tests here, it
    // opens on the upload page and the first click already starts the upload.
    CrashWidgetContainer container(r, true);
    QSignalSpy uploads(&container, &CrashWidgetContainer::do_upload);
    container.start();
    CrashUploadWidget *w = container.window();
    QVERIFY(w);
    QVERIFY(w->isVisible());
    Ui::CrashUploadWidget *ui = w->form();
    const QString product = WhiteLabel::instance()->productName();
    QCOMPARE(w->size(), QSize(500, 200));
    QCOMPARE(w->windowModality(), Qt::ApplicationModal);
    QCOMPARE(w->windowTitle(), QStringLiteral("Send application logs"));
    QVERIFY(ui->progressBar->isHidden());

    // The crash question names the brand's product.
    QCOMPARE(ui->title_label->text(),
             QStringLiteral("%1 has detected a crash. Do you want to send a crash report to the developers?").arg(product));
    QCOMPARE(ui->dobutton->text(), QStringLiteral("Send"));
    QVERIFY(ui->progress_widget_inner->isHidden());

    ui->dobutton->click();
    QCOMPARE(ui->dobutton->text(), QStringLiteral("Upload"));
    QCOMPARE(ui->title_label->text(),
             QStringLiteral("Send application logs and debug information to %1\n\nPress 'Upload' to send").arg(product));
    QVERIFY(!ui->progress_widget_inner->isHidden());
    // Two files of 100 and 200 bytes, so 300 bytes are left.
    QCOMPARE(ui->progresLabel->text(), file_count_text(Count(2, 300)));
    // Agreeing to the question only turns the page; nothing may be sent before the second click.
    QCOMPARE(uploads.count(), 0);

    ui->dobutton->click();
    QCOMPARE(uploads.count(), 1);
    QCOMPARE(uploads.at(0).at(0).value<FullReport>().files.size(), 2);
    QCOMPARE(ui->dobutton->text(), QStringLiteral("Hide"));
    QCOMPARE(ui->cancelbutton->text(), QStringLiteral("Abort"));

    // The reporter's progress: the session description is not a file of the dialog.
    container.started_upload(1, 50, QStringLiteral("session_data"));
    container.started_upload(2, 100, r.files.at(0).path);
    container.started_upload(3, 200, r.files.at(1).path);
    // Upload 1 belongs to no file of the report, so its end takes nothing off the count. After
    // upload 2 one file is still open, and only upload 3 makes the dialog done.
    container.completed_upload(1);
    container.completed_upload(2);
    QVERIFY(!w->isDone());
    container.completed_upload(3);
    QVERIFY(w->isDone());
    QCOMPARE(ui->progresLabel->text(), QStringLiteral("All done"));
    QCOMPARE(ui->dobutton->text(), QStringLiteral("Close"));
    QVERIFY(!ui->cancelbutton->isEnabled());
}

void TestCrashDialog::progressCountsWhatIsLeft()
{
    const FullReport r = report({1000, 3000});
    CrashWidgetContainer container(r, false);
    container.start();
    CrashUploadWidget *w = container.window();
    w->form()->dobutton->click();
    container.started_upload(7, 1000, r.files.at(0).path);
    // 400 of the first 1000 bytes are gone: 4000 - 400 = 3600 are left. The file itself counts as
    // left until it is completed, so the number stays at 2.
    container.progress_upload(7, 400, 1000);
    QCOMPARE(w->form()->progresLabel->text(), file_count_text(Count(2, 3600)));
    // Progress that goes back is ignored.
    container.progress_upload(7, 100, 1000);
    // Had the lower value been taken over, 3900 bytes would be left and the count would run
    // backwards.
    QCOMPARE(w->form()->progresLabel->text(), file_count_text(Count(2, 3600)));
    // An unknown upload changes nothing.
    container.progress_upload(99, 900, 1000);
    QCOMPARE(w->form()->progresLabel->text(), file_count_text(Count(2, 3600)));
    // Completion takes off the whole file, although progress had stopped at 400: only the second
    // file with its 3000 bytes is left.
    container.completed_upload(7);
    QCOMPARE(w->form()->progresLabel->text(), file_count_text(Count(1, 3000)));
}

void TestCrashDialog::fileThatNeverStartsKeepsTheDialogOpen()
{
    const FullReport r = report({10, 20});
    CrashWidgetContainer container(r, false);
    QSignalSpy completed(&container, &CrashWidgetContainer::completed);
    container.start();
    container.window()->form()->dobutton->click();
    container.started_upload(1, 10, r.files.at(0).path);
    container.completed_upload(1);
    // The reporter is finished, but the second file was never started. The dialog is done when
    // every file has been completed, not when the report ends, so neither the done page nor the
    // closing timer may come.
    container.report_finished(Error(Error::UnkownError, QStringLiteral("unreadable")));
    QVERIFY(!container.window()->isDone());
    QVERIFY(!container.window()->isClosing());
    QCOMPARE(completed.count(), 0);
    // Only the user ends it.
    container.window()->close();
    // completed is sent from within close(), so no event loop is needed before the count is read.
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0).at(0).value<Error>().code(), 0);
}

void TestCrashDialog::doneClosesItselfOrOnTheButtonOnce_data()
{
    QTest::addColumn<bool>("press");
    QTest::newRow("the timer") << false;
    QTest::newRow("Close before the timer") << true;
}

// The dialog can end by its timer or by the Close button, and the two must not both report.
// completed has to come exactly once, and abort_please not at all.
void TestCrashDialog::doneClosesItselfOrOnTheButtonOnce()
{
    QFETCH(bool, press);
    const FullReport r = report({10});
    CrashWidgetContainer container(r, false);
    QSignalSpy completed(&container, &CrashWidgetContainer::completed);
    QSignalSpy aborts(&container, &CrashWidgetContainer::abort_please);
    container.start();
    CrashUploadWidget *w = container.window();
    w->form()->dobutton->click();
    container.started_upload(1, 10, r.files.at(0).path);
    container.completed_upload(1);
    QVERIFY(w->isClosing());
    // The button ends the dialog at once and also calls off the timer, which isClosing() shows.
    if (press) {
        w->form()->dobutton->click();
        QVERIFY(!w->isClosing());
        QVERIFY(!w->isVisible());
        QCOMPARE(completed.count(), 1);
    }
    // The nominal five seconds pass (the clock runs fast).
    QTRY_COMPARE(completed.count(), 1);
    QTRY_VERIFY(!w->isVisible());
    // Waits out the full closing time once more, scaled to the fast clock, plus 50 ms. A timer
    // still running after the button was pressed would send its second completed within that time.
    QTest::qWait(yclock::realMs(CrashUploadWidget::CloseAfterMs) + 50);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(aborts.count(), 0);
}

void TestCrashDialog::cancelOnTheQuestionAsksForAnAbort()
{
    CrashWidgetContainer container(report({10}), true);
    QSignalSpy aborts(&container, &CrashWidgetContainer::abort_please);
    QSignalSpy completed(&container, &CrashWidgetContainer::completed);
    QSignalSpy uploads(&container, &CrashWidgetContainer::do_upload);
    container.start();
    container.window()->form()->cancelbutton->click();
    QVERIFY(!container.window()->isVisible());
    // The window is hidden within the click, but the abort goes through the event loop, so a
    // caller sees it only after the click has returned.
    QCOMPARE(aborts.count(), 0); // queued
    QTRY_COMPARE(aborts.count(), 1);
    // Declining is an abort and not a completion; the owner hears of it through abort_please
    // alone.
    QCOMPARE(completed.count(), 0);
    QCOMPARE(uploads.count(), 0);
}

void TestCrashDialog::afterAnAbortTheWindowIsLeftAlone()
{
    const FullReport r = report({10, 20});
    CrashWidgetContainer container(r, false);
    container.start();
    CrashUploadWidget *w = container.window();
    w->form()->dobutton->click();
    container.started_upload(1, 10, r.files.at(0).path);
    w->form()->cancelbutton->click();
    // Read after the abort, since that click may change the text itself. What is compared is the
    // effect of the late upload calls.
    const QString before = w->form()->progresLabel->text();
    container.started_upload(2, 20, r.files.at(1).path);
    container.completed_upload(1);
    container.completed_upload(2);
    QCOMPARE(w->form()->progresLabel->text(), before);
    // Both files have been completed by now, which would make a dialog that was not aborted done.
    QVERIFY(!w->isDone());
}

void TestCrashDialog::hiddenWhileUploadingStillEnds()
{
    const FullReport r = report({10});
    CrashWidgetContainer container(r, false);
    QSignalSpy completed(&container, &CrashWidgetContainer::completed);
    container.start();
    CrashUploadWidget *w = container.window();
    w->form()->dobutton->click();
    // The second click hides the window but does not end the dialog: completed stays silent and
    // the container goes on counting uploads.
    w->form()->dobutton->click(); // Hide
    QVERIFY(!w->isVisible());
    QCOMPARE(completed.count(), 0);
    container.started_upload(1, 10, r.files.at(0).path);
    container.completed_upload(1);
    QVERIFY(w->isDone());
    // The closing timer runs for a hidden window too. Without it the owner would wait for ever for
    // completed, since there is no window left to close.
    QTRY_COMPARE(completed.count(), 1);
}

QTEST_MAIN(TestCrashDialog)
#include "tst_crashdialog.moc"
