/*
 * Overrides wheelEvent() in both controls without calling the base class, so the wheel leaves
 * their values alone.
 */
#include "nowheel.h"

#include <QWheelEvent>

namespace {

void passOn(QWheelEvent *event)
{
    // An ignored wheel event goes on to the parent widget.
    event->ignore();
}

} // namespace

yComboBox::yComboBox(QWidget *parent)
    : QComboBox(parent)
{
}

void yComboBox::wheelEvent(QWheelEvent *event)
{
    passOn(event);
}

ySlider::ySlider(QWidget *parent)
    : QSlider(parent)
{
}

ySlider::ySlider(Qt::Orientation orientation, QWidget *parent)
    : QSlider(orientation, parent)
{
}

void ySlider::wheelEvent(QWheelEvent *event)
{
    passOn(event);
}
