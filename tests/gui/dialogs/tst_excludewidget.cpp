// The exclusions window over a folder tree of the test's own: what it opens
// on, double clicks, climbing to the top, and closing with ticks pending.

#include "mountpointmodel.h"
#include "yexcludewidget.h"
#include "yexcludewidgetform.h"
#include "yfilesystemmodel.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Each test opens its own window on the same folder, Docs, and reads it through the sort model
// that the view shows. Indexes from the view belong to that model and must be mapped before the
// tree model can use them.
class TestExcludeWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void opensOnTheFolderWithoutABar();
    void doubleClickLoadsFoldersOnly();
    void upOneLevelClimbsToTheTop();
    void closingDropsPendingTicks();

private:
    // Removes the whole tree from disk when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_root;
};

// Docs gets exactly two entries, the folder sub and the file a.txt, and sub gets one, deeper. The
// row counts and row numbers in the tests rest on this.
void TestExcludeWidget::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_root = m_dir.filePath(QStringLiteral("Docs"));
    QVERIFY(QDir().mkpath(m_root + QStringLiteral("/sub/deeper")));
    QFile file(m_root + QStringLiteral("/a.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("alpha");
}

void TestExcludeWidget::opensOnTheFolderWithoutABar()
{
    MountpointModel folders;
    YExcludeWidget window(m_root, &folders);
    QAbstractItemModelTester tester(window.sortModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    Ui::YExcludeWidget *ui = window.form();
    QCOMPARE(ui->locationLabel->text(), m_root);
    QVERIFY(ui->bottomButtonBar->isHidden());
    QVERIFY(window.windowTitle().endsWith(QStringLiteral(" - Exclusions")));
    const QModelIndex root = ui->treeView->rootIndex();
    QCOMPARE(window.treeModel()->pathOf(window.sortModel()->mapToSource(root)), m_root);
    QVERIFY(ui->treeView->isExpanded(root));
    // Folders before files.
    QCOMPARE(window.sortModel()->rowCount(root), 2);
    QCOMPARE(window.sortModel()->index(0, 0, root).data().toString(), QStringLiteral("sub"));
    QCOMPARE(window.sortModel()->index(1, 0, root).data().toString(), QStringLiteral("a.txt"));

    // A tick shows the bar; taking it back hides it again.
    const QPersistentModelIndex sub = window.sortModel()->index(0, 0, root);
    // The index is a persistent one, so it still points to sub if the tick makes the model move
    // its rows.
    QVERIFY(window.sortModel()->setData(sub, Qt::Checked, Qt::CheckStateRole));
    QVERIFY(!ui->bottomButtonBar->isHidden());
    QVERIFY(window.sortModel()->setData(sub, Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(ui->bottomButtonBar->isHidden());
}

void TestExcludeWidget::doubleClickLoadsFoldersOnly()
{
    MountpointModel folders;
    YExcludeWidget window(m_root, &folders);
    const QModelIndex root = window.form()->treeView->rootIndex();
    const QModelIndex file = window.sortModel()->index(1, 0, root);
    // A file has nothing to load, so the root path stays as it was. The slot is called directly,
    // without a mouse.
    window.doubleClicked(file);
    QCOMPARE(window.treeModel()->rootPath(), m_root);
    const QModelIndex sub = window.sortModel()->index(0, 0, root);
    window.doubleClicked(sub);
    QCOMPARE(window.treeModel()->rootPath(), m_root + QStringLiteral("/sub"));
    // The single row is deeper, which was read when sub was loaded.
    QCOMPARE(window.sortModel()->rowCount(window.sortModel()->index(0, 0, root)), 1);
    // An invalid index, as from a click on empty space, is ignored in the same way.
    window.doubleClicked(QModelIndex());
    QCOMPARE(window.treeModel()->rootPath(), m_root + QStringLiteral("/sub"));
}

void TestExcludeWidget::upOneLevelClimbsToTheTop()
{
    MountpointModel folders;
    YExcludeWidget window(m_root, &folders);
    window.show();
    Ui::YExcludeWidget *ui = window.form();
    ui->levelUpButton->click();
    QCOMPARE(ui->locationLabel->text(), m_dir.path());
    // isVisible() is true only inside a window that is shown, which is why this test calls show()
    // first.
    QVERIFY(ui->levelUpBar->isVisible());
    // Every level up to the list of top folders, which hides the button.
    const int depth = m_dir.path().count(QLatin1Char('/'));
    // The first click went to the temporary folder itself. From /tmp/x, with two slashes, it takes
    // three more: to /tmp, to / and to the list, which is depth + 1. The bound also ends the loop
    // if the bar never goes away.
    for (int i = 0; i < depth + 1 && ui->levelUpBar->isVisible(); ++i)
        ui->levelUpButton->click();
    // The list of top folders has no parent folder, so the view shows the model from its invalid
    // root index.
    QVERIFY(!ui->treeView->rootIndex().isValid());
    QVERIFY(ui->levelUpBar->isHidden());
}

void TestExcludeWidget::closingDropsPendingTicks()
{
    MountpointModel folders;
    QSignalSpy requests(&folders, &MountpointModel::excludesAdded);
    auto *window = new YExcludeWidget(m_root, &folders);
    QPointer<YExcludeWidget> guard(window);
    window->show();
    const QModelIndex root = window->form()->treeView->rootIndex();
    QVERIFY(window->sortModel()->setData(window->sortModel()->index(0, 0, root), Qt::Checked, Qt::CheckStateRole));
    window->close();
    // The window deletes itself after closing. Waiting for that first means that a request sent
    // while it is being destroyed would be counted as well.
    QTRY_VERIFY(!guard);
    QCOMPARE(requests.count(), 0);
}

QTEST_MAIN(TestExcludeWidget)
#include "tst_excludewidget.moc"
