#include "ylabelbutton.h"

#include <QSignalSpy>
#include <QtTest>

class tst_SmallWidgets : public QObject
{
    Q_OBJECT

private slots:
    void labelButtonReportsClicks()
    {
        YLabelButton label;
        label.setText(QStringLiteral("you@example.com"));
        label.resize(200, 30);
        QSignalSpy clicked(&label, &YLabelButton::clicked);
        QSignalSpy doubleClicked(&label, &YLabelButton::doubleClicked);
        QSignalSpy menu(&label, &QWidget::customContextMenuRequested);

        QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(clicked.count(), 1);
        QTest::mouseClick(&label, Qt::MiddleButton, {}, QPoint(10, 10));
        QCOMPARE(clicked.count(), 2);
        QTest::mouseDClick(&label, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(doubleClicked.count(), 1);
        QCOMPARE(menu.count(), 0);

        clicked.clear();
        QTest::mouseClick(&label, Qt::RightButton, {}, QPoint(12, 7));
        QCOMPARE(clicked.count(), 0);
        QCOMPARE(menu.count(), 1);
        QCOMPARE(menu.first().first().toPoint(), label.mapToGlobal(QPoint(12, 7)));
    }
};

QTEST_MAIN(tst_SmallWidgets)
#include "tst_smallwidgets.moc"
