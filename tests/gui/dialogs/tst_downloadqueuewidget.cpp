// The download queues window over the download queue model: one button per
// row that follows the row's state, Abort, Clear and the paused text.

#include "downloadqueuemodel.h"
#include "downloadqueuewidget.h"
#include "downloadqueueform.h"

#include <QAbstractItemModelTester>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

namespace {

// The view holds one cell widget per row in the buttons column, with the button inside it. Ask
// again after each change of the model, because rows move up when one is cleared and a kept
// pointer may belong to another row or be gone. Gives null when the row has no cell widget.
QPushButton *buttonOf(DownloadQueueWidget &window, int row)
{
    QTableView *table = window.form()->tableView;
    QWidget *cell = table->indexWidget(table->model()->index(row, DownloadQueueModel::ButtonsColumn));
    return cell ? cell->findChild<QPushButton *>() : nullptr;
}

DownloadJobDescription job(const QString &uri)
{
    DownloadJobDescription d;
    d.uri = uri;
    d.path = QStringLiteral("/home/alice/Restored");
    return d;
}

} // namespace

class TestDownloadQueueWidget : public QObject
{
    Q_OBJECT

private slots:
    void buttonsFollowTheRows();
    void pausedQueuesCannotBeAborted();
    void closingTellsTheOwnerAndGoes();
};

void TestDownloadQueueWidget::buttonsFollowTheRows()
{
    DownloadQueueModel model;
    // Checks the model's signals and indexes during every change below and reports a broken one as
    // a failure of this test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    DownloadQueueWidget window(&model);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Download queues"));
    // The first Count is what has been done, the second the whole: 0 of 3 files and 0 of 300
    // bytes. The leading number is the queue's id, which need not match its row.
    model.queue_started(1, job("/alice/PC/Docs"), CountPair(Count(0, 0), Count(3, 300)));
    model.queue_started(2, job("/alice/PC/Music"), CountPair(Count(0, 0), Count(2, 200)));
    model.queue_started(3, job("/alice/PC/Empty"), CountPair(Count(0, 0), Count(0, 0)));
    QVERIFY(buttonOf(window, 0));
    QCOMPARE(buttonOf(window, 0)->text(), QStringLiteral("Abort"));
    QCOMPARE(buttonOf(window, 1)->text(), QStringLiteral("Abort"));
    // Nothing to download counts as complete.
    QCOMPARE(buttonOf(window, 2)->text(), QStringLiteral("Clear"));

    // Abort asks the job manager through the model.
    QSignalSpy abort(&model, &DownloadQueueModel::abort_please);
    QTest::mouseClick(buttonOf(window, 1), Qt::LeftButton);
    QCOMPARE(abort.size(), 1);
    // Row 1 holds queue 2, and the signal has to carry the id, not the row.
    QCOMPARE(abort.value(0).value(0).toInt(), 2);

    // A completed queue offers Clear; Clear takes its row away.
    model.queue_updated(1, CountPair(Count(3, 300), Count(3, 300)));
    // All 3 of 3 files are done, but the button waits for queue_completed.
    QCOMPARE(buttonOf(window, 0)->text(), QStringLiteral("Abort")); // counts alone change no button
    model.queue_completed(1);
    QCOMPARE(buttonOf(window, 0)->text(), QStringLiteral("Clear"));
    QTest::mouseClick(buttonOf(window, 0), Qt::LeftButton);
    // Row 0 is gone and the others move up, so the Music queue is now row 0 and keeps its Abort,
    // and the empty queue is row 1 with its Clear.
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.index(0, DownloadQueueModel::FromColumn).data().toString(), QStringLiteral("/alice/PC/Music"));
    QCOMPARE(buttonOf(window, 0)->text(), QStringLiteral("Abort"));
    QCOMPARE(buttonOf(window, 1)->text(), QStringLiteral("Clear"));
    // Counts the buttons the table would show. One left over from the cleared row would make it
    // three for two rows.
    int shown = 0;
    for (QPushButton *b : window.form()->tableView->findChildren<QPushButton *>())
        shown += b->isVisibleTo(window.form()->tableView) ? 1 : 0;
    QCOMPARE(shown, 2);
}

void TestDownloadQueueWidget::pausedQueuesCannotBeAborted()
{
    DownloadQueueModel model;
    DownloadQueueWidget window(&model);
    window.show();
    model.queue_started(7, job("/alice/PC/Docs"), CountPair(Count(1, 10), Count(3, 300)));
    model.setPaused(true);
    QCOMPARE(buttonOf(window, 0)->text(), QStringLiteral("Cannot abort download queue when paused"));
    QSignalSpy abort(&model, &DownloadQueueModel::abort_please);
    QTest::mouseClick(buttonOf(window, 0), Qt::LeftButton);
    // While paused the button carries an explanation in place of Abort, and a click on it must not
    // reach the job manager. Resuming brings Abort back without any other change to the queue.
    QCOMPARE(abort.size(), 0);
    model.setPaused(false);
    QCOMPARE(buttonOf(window, 0)->text(), QStringLiteral("Abort"));
}

void TestDownloadQueueWidget::closingTellsTheOwnerAndGoes()
{
    DownloadQueueModel model;
    // Created on the heap because the window deletes itself after closing. The model is declared
    // first and outlives it.
    QPointer<DownloadQueueWidget> window = new DownloadQueueWidget(&model);
    window->show();
    QSignalSpy closed(window.data(), &DownloadQueueWidget::closed);
    window->close();
    QCOMPARE(closed.size(), 1);
    // closed is sent during close(), but the deletion needs the event loop, hence the wait.
    QTRY_VERIFY(!window);
}

QTEST_MAIN(TestDownloadQueueWidget)
#include "tst_downloadqueuewidget.moc"
