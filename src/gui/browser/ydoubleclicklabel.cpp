/*
 * Turns a double click into the doubleClicked signal and accepts the event itself.
 */
#include "ydoubleclicklabel.h"

#include <QMouseEvent>

YDoubleClickLabel::YDoubleClickLabel(QWidget *parent) : QLabel(parent) {}

void YDoubleClickLabel::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
    emit doubleClicked();
}
