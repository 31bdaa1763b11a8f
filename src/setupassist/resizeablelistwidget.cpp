#include "resizeablelistwidget.h"

ResizeableListWidget::ResizeableListWidget(QWidget *parent) : QListWidget(parent) {}

QSize ResizeableListWidget::sizeHint() const
{
    if (count() == 0)
        return QAbstractScrollArea::sizeHint();
    // Every row is taken to be as high as the first. The list puts its
    // spacing around each row, and its frame and padding around them all.
    const QMargins frame = contentsMargins() + viewportMargins();
    const int gap = spacing();
    return QSize(sizeHintForColumn(0) + 2 * gap + frame.left() + frame.right(),
                 count() * (sizeHintForRow(0) + gap) + gap + frame.top() + frame.bottom());
}
