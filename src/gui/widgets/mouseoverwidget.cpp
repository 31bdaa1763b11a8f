/*
 * Switches the cursor on enter and leave, and emits mouseClicked() for the release of any mouse
 * button, without looking at the position.
 */
#include "mouseoverwidget.h"

#include <QMouseEvent>

mouseoverWidget::mouseoverWidget(QWidget *parent)
    : QWidget(parent)
{
}

void mouseoverWidget::enterEvent(QEvent *event)
{
    setCursor(Qt::PointingHandCursor);
    QWidget::enterEvent(event);
}

void mouseoverWidget::leaveEvent(QEvent *event)
{
    setCursor(Qt::ArrowCursor);
    QWidget::leaveEvent(event);
}

void mouseoverWidget::mouseReleaseEvent(QMouseEvent *event)
{
    Q_UNUSED(event);
    emit mouseClicked();
}
