/*
 * Checks how a flow layout breaks its items into lines, how it measures itself and how it hands
 * items out. The wrapping test runs once per data row: it fills a layout with three equal blocks,
 * asks for the height at a given width, and then performs a real layout pass and compares
 * positions. The second test covers the border cases: an empty layout, indexes out of range,
 * spacing taken from the style, and taking an item back.
 */
#include "flowlayout.h"

#include <QPushButton>
#include <QtTest>

// A widget with a fixed size hint.
class Block : public QWidget
{
public:
    // The minimum equals the size hint, so the layout has no smaller size to shrink a block to.
    explicit Block(QSize size) : m_size(size) { setMinimumSize(size); }
    QSize sizeHint() const override { return m_size; }

private:
    QSize m_size;
};

class tst_FlowLayout : public QObject
{
    Q_OBJECT

private slots:
    void wrapsByWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<QPoint>>("places");
        QTest::addColumn<int>("height");
        // Three blocks of 50 x 20, spacing 10, margins 5.
        QTest::newRow("one line") << 200 << QList<QPoint>{{5, 5}, {65, 5}, {125, 5}} << 30;
        // The second block ends at 5 + 50 + 10 + 50 = 115, within the right limit of 125. The
        // third would end at 175, so it starts a line at y = 5 + 20 + 10 = 35.
        QTest::newRow("two on the first line") << 130 << QList<QPoint>{{5, 5}, {65, 5}, {5, 35}} << 60;
        // 5 + 50 + 10 + 50 + 10 + 50 + 5 = 180: a block that ends precisely at the right margin
        // must not wrap.
        QTest::newRow("exact fit") << 180 << QList<QPoint>{{5, 5}, {65, 5}, {125, 5}} << 30;
        QTest::newRow("one per line") << 70 << QList<QPoint>{{5, 5}, {5, 35}, {5, 65}} << 90;
        // The first block of a line stays even when it is too wide.
        QTest::newRow("narrower than a block") << 30 << QList<QPoint>{{5, 5}, {5, 35}, {5, 65}} << 90;
    }

    void wrapsByWidth()
    {
        QFETCH(int, width);
        QFETCH(QList<QPoint>, places);
        QFETCH(int, height);
        QWidget host;
        auto *layout = new FlowLayout(5, 10, 10);
        QList<Block *> blocks;
        for (int i = 0; i < 3; ++i) {
            blocks << new Block(QSize(50, 20));
            layout->addWidget(blocks.last());
        }
        // From here the host owns the layout and is the parent of the blocks, so nothing is
        // deleted by hand.
        host.setLayout(layout);
        QVERIFY(layout->hasHeightForWidth());
        QCOMPARE(layout->heightForWidth(width), height);
        // Measuring moves nothing; a layout pass places the blocks.
        layout->setGeometry(QRect(0, 0, width, height));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(blocks.at(i)->geometry(), QRect(places.at(i), QSize(50, 20)));
        // The minimum is one block plus the margins, 50 + 2 * 5 by 20 + 2 * 5, however many blocks
        // there are.
        QCOMPARE(layout->minimumSize(), QSize(60, 30));
        QCOMPARE(layout->sizeHint(), layout->minimumSize());
    }

    void itemsAndEmptyLayout()
    {
        FlowLayout layout(7, 0, 0);
        // Without items only the top and bottom margins count: 7 + 7 = 14.
        QCOMPARE(layout.heightForWidth(100), 14);
        QCOMPARE(layout.minimumSize(), QSize(14, 14));
        QCOMPARE(layout.expandingDirections(), Qt::Orientations());
        // Indexes on both sides of the valid range must give null, because Qt walks a layout's
        // items until it gets null.
        QVERIFY(layout.itemAt(-1) == nullptr);
        QVERIFY(layout.takeAt(layout.count()) == nullptr);

        QWidget host;
        auto *owned = new FlowLayout(0, -1, -1);
        host.setLayout(owned);
        auto *a = new QPushButton(QStringLiteral("a"));
        owned->addWidget(a);
        QCOMPARE(owned->count(), 1);
        QVERIFY(owned->itemAt(0)->widget() == a);
        // Spacing from the surroundings: the style of the widget it belongs to.
        QCOMPARE(owned->horizontalSpacing(), host.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, &host));
        // takeAt() passes ownership of the layout item to the caller. Deleting the item leaves the
        // button alive as a child of the host.
        delete owned->takeAt(0);
        QCOMPARE(owned->count(), 0);
    }
};

QTEST_MAIN(tst_FlowLayout)
#include "tst_flowlayout.moc"
