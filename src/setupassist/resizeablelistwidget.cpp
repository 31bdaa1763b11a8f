#include "resizeablelistwidget.h"

ResizeableListWidget::ResizeableListWidget(QWidget *parent) : QListWidget(parent) {}

QSize ResizeableListWidget::sizeHint() const
{
    if (count() == 0)
        return QAbstractScrollArea::sizeHint();
    return QSize(sizeHintForColumn(0), sizeHintForRow(0) * count());
}
