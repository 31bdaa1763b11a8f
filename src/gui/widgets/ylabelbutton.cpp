/*
 * Turns mouse events on a label into signals, with a right-button release requesting the context
 * menu and a release of another button counting as a click.
 */
#include "ylabelbutton.h"

#include <QMouseEvent>

YLabelButton::YLabelButton(QWidget *parent)
    : QLabel(parent)
{
}

void YLabelButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        // Carries the global position, so receivers must not map it from widget coordinates again.
        emit customContextMenuRequested(event->globalPos());
        return;
    }
    emit clicked();
}

// Qt delivers a release before and after this event, so a double click also emits clicked() twice.
void YLabelButton::mouseDoubleClickEvent(QMouseEvent *event)
{
    Q_UNUSED(event);
    emit doubleClicked();
}
