// The upload-errors and sync-errors windows on the real models: Retry asks
// the upload error manager for every folder, a name repair's Retry runs a
// retry pass of the name-repair index, and a details window closes itself
// when its row goes.

#include "blockerror.h"
#include "transform.h"
#include "transformerrorwidget.h"
#include "transformindex.h"
#include "transformmodel.h"
#include "uploaderrormodel.h"
#include "uploaderrorwidget.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

class TestProblemWindows : public QObject
{
    Q_OBJECT

private slots:
    void retryAsksForEveryFolderOnce();
    void nameRepairRetriedFromItsDetails();
    void blockedOperationHasNoRetry();
};

void TestProblemWindows::retryAsksForEveryFolderOnce()
{
    UploadErrorModel model;
    QAbstractItemModelTester tester(&model);
    // Opened for folder 3, it lists the errors of every folder.
    UploadErrorWidget window(3, &model);
    for (int id : {1, 2}) {
        UploadErrorManager::UploadError e;
        e.id = id;
        e.mountpoint = id;
        e.path = QStringLiteral("/home/alice/Docs/file%1.txt").arg(id);
        e.error = Error(Error::YfsError, QStringLiteral("refused"));
        model.addErrorUpload(e);
    }
    auto *table = window.findChild<QTableView *>(QStringLiteral("tableView"));
    QVERIFY(table);
    QCOMPARE(table->model()->rowCount(), 2);
    QVERIFY(table->model()->flags(table->model()->index(0, 1)) & Qt::ItemIsEnabled);
    QCOMPARE(window.windowTitle(), QStringLiteral("Upload errors"));

    auto *retry = window.findChild<QPushButton *>(QStringLiteral("retry"));
    QSignalSpy asked(&model, &UploadErrorModel::retryPlease);
    retry->click();
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0).at(0).toInt(), -1);
    QVERIFY(!retry->isEnabled());
    retry->click(); // disabled: no second request
    QCOMPARE(asked.count(), 1);
    QTRY_VERIFY(retry->isEnabled());

    QSignalSpy closed(&window, &UploadErrorWidget::closed);
    window.show();
    window.close();
    QCOMPARE(closed.count(), 1);
}

void TestProblemWindows::nameRepairRetriedFromItsDetails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A name with a trailing blank whose file is not there yet: the repair
    // cannot be made and waits.
    const QString source = dir.filePath(QStringLiteral("notes.txt "));
    const QString target = dir.filePath(QStringLiteral("notes.txt"));
    transformmodel model;
    QAbstractItemModelTester tester(&model);
    model.productName = QStringLiteral("Yelvocloud");
    const std::shared_ptr<transforms::index> index = transforms::index::instance();
    model.connectIndex(index);
    auto repair = std::make_shared<transforms::transform>(source, target, transforms::RemoveWhiteSpace);
    index->check(repair);
    QTRY_COMPARE(model.rowCount(), 1);

    transformerrorwidget list(&model);
    list.show();
    QTRY_COMPARE(list.rowButtons().size(), 1);
    QSignalSpy details(list.delegate(), &transformmodelwidgetdelegate::detailsShown);
    QTest::mouseClick(list.rowButtons().at(0), Qt::LeftButton);
    QCOMPARE(details.count(), 1);
    QPointer<QWidget> window = details.at(0).at(0).value<QWidget *>();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Error details"));
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("path_value"))->text(),
             QLatin1Char('"') + model.index(0, transformmodel::PathColumn).data().toString() + QLatin1Char('"'));
    auto *retry = window->findChild<QPushButton *>(QStringLiteral("pushButton"));
    QVERIFY(retry && !retry->isHidden());

    // The file is there now: Retry runs a pass, the repair is made, the row
    // goes and its window closes itself.
    {
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("x") == 1);
    }
    retry->click();
    QTRY_COMPARE(model.rowCount(), 0);
    QTRY_VERIFY(!window);
    QVERIFY(QFile::exists(target));
    QVERIFY(!QFile::exists(source));
    QTRY_COMPARE(list.rowButtons().size(), 0);
}

void TestProblemWindows::blockedOperationHasNoRetry()
{
    transformmodel model;
    QAbstractItemModelTester tester(&model);
    model.setBlockTexts([](blockitem::block_action) { return QStringLiteral("Failed to delete file."); },
                        [](blockitem::block_action) { return QStringLiteral("Close the program."); });
    const auto first = transforms::make_blockerror(blockitem::DeleteFile, 1, 0, QStringLiteral("/s/a.txt"), QString());
    const auto second = transforms::make_blockerror(blockitem::DeleteFile, 2, 0, QStringLiteral("/s/b.txt"), QString());
    model.added_block(first);
    model.added_block(second);
    transformerrorwidget list(&model);
    list.show();
    QTRY_COMPARE(list.rowButtons().size(), 2);
    QSignalSpy details(list.delegate(), &transformmodelwidgetdelegate::detailsShown);
    // Two windows at once, each for its own row.
    QTest::mouseClick(list.rowButtons().at(0), Qt::LeftButton);
    QTest::mouseClick(list.rowButtons().at(1), Qt::LeftButton);
    QCOMPARE(details.count(), 2);
    QPointer<QWidget> a = details.at(0).at(0).value<QWidget *>();
    QPointer<QWidget> b = details.at(1).at(0).value<QWidget *>();
    QVERIFY(a->findChild<QPushButton *>(QStringLiteral("pushButton"))->isHidden());
    QCOMPARE(a->findChild<QLabel *>(QStringLiteral("suggestion_value"))->text(), QStringLiteral("Close the program."));
    model.removed_block(second->id);
    QTRY_VERIFY(!b);
    QVERIFY(a);
    QTRY_COMPARE(list.rowButtons().size(), 1);
    a->close();
    QTRY_VERIFY(!a);
}

QTEST_MAIN(TestProblemWindows)
#include "tst_problemwindows.moc"
