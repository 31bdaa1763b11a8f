/*
 * Follows the mouse and the keyboard for a button and for a container. Key events go to the widget
 * with the focus, so both classes set the focus when the mouse enters and clear it when it leaves.
 * OnHoverButton does this in its own event handlers. OnHoverWidget uses an event filter on the
 * widgets in its watched set, which childEvent() and eventFilter() fill as children arrive, and
 * passes key changes on through key_toggle.
 */
#include "onhover.h"

#include <QApplication>
#include <QChildEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>

OnHoverButton::OnHoverButton(QWidget *parent)
    : QPushButton(parent)
{
    setAttribute(Qt::WA_MacShowFocusRect, false);
    updateText();
}

QString OnHoverButton::crashReporterMenu(bool ctrlDown)
{
    return ctrlDown ? QCoreApplication::translate("QObject", "Show crash reporter")
                    : QCoreApplication::translate("QObject", "Open logfile location");
}

void OnHoverButton::updateText()
{
    setText(crashReporterMenu(ctrlDown));
}

void OnHoverButton::enterEvent(QEvent *event)
{
    hovered = true;
    QPushButton::enterEvent(event);
    setFocus(Qt::OtherFocusReason);
    updateText();
}

void OnHoverButton::leaveEvent(QEvent *event)
{
    hovered = false;
    // The release of Ctrl goes elsewhere once the focus is gone, so the flag is dropped here.
    ctrlDown = false;
    clearFocus();
    QPushButton::leaveEvent(event);
    updateText();
}

void OnHoverButton::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Control)
        ctrlDown = true;
    QPushButton::keyPressEvent(event);
    updateText();
}

void OnHoverButton::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Control)
        ctrlDown = false;
    QPushButton::keyReleaseEvent(event);
    updateText();
}

void OnHoverButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (ctrlDown && hovered) {
        // Sent before the base class handles the release and emits clicked(), so a receiver of
        // both hears of Ctrl first.
        emit ctrl_clicked(false);
        QPushButton::mouseReleaseEvent(event);
        ctrlDown = false;
        hovered = true;
    } else {
        QPushButton::mouseReleaseEvent(event);
    }
    updateText();
}

OnHoverWidget::OnHoverWidget(QWidget *parent)
    : QWidget(parent)
{
    // Needed for key_toggle to travel over a queued connection.
    qRegisterMetaType<Qt::Key>("Qt::Key");
}

OnHoverWidget::~OnHoverWidget()
{
    // The children go after this object's own members: they must not reach
    // back into the set while they are destroyed.
    for (QObject *child : qAsConst(watched))
        QObject::disconnect(child, nullptr, this, nullptr);
}

void OnHoverWidget::watch(QWidget *widget)
{
    // A second call for a watched widget would connect destroyed() once more.
    if (watched.contains(widget))
        return;
    watched.insert(widget);
    widget->installEventFilter(this);
    // A destroyed child is no longer watched, whichever way it went.
    connect(widget, &QObject::destroyed, this, [this](QObject *gone) { watched.remove(gone); });
}

void OnHoverWidget::unwatch(QObject *object)
{
    // Removed children that are not in the set, such as plain objects, end here.
    if (!watched.remove(object))
        return;
    object->removeEventFilter(this);
}

void OnHoverWidget::childEvent(QChildEvent *event)
{
    // The child may be only partly built, or partly destroyed on removal, so nothing beyond its
    // QObject side and the widget flag is used.
    if (event->added() && event->child()->isWidgetType())
        watch(static_cast<QWidget *>(event->child()));
    else if (event->removed())
        unwatch(event->child());
    QWidget::childEvent(event);
}

bool OnHoverWidget::eventFilter(QObject *object, QEvent *event)
{
    if (!object->isWidgetType())
        return QWidget::eventFilter(object, event);
    auto *widget = static_cast<QWidget *>(object);
    // Children added further down are watched as well, so that a button
    // inside a row of the container reports like the row itself.
    if (event->type() == QEvent::ChildAdded) {
        QObject *child = static_cast<QChildEvent *>(event)->child();
        if (child->isWidgetType())
            watch(static_cast<QWidget *>(child));
    }
    if (!watched.contains(object))
        return QWidget::eventFilter(object, event);
    // A key the focused child leaves goes on to its parents: reported once.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        QWidget *focus = QApplication::focusWidget();
        if (focus && focus != widget && watched.contains(focus))
            return QWidget::eventFilter(object, event);
    }
    switch (event->type()) {
    case QEvent::KeyPress:
        keySeen = true;
        if (hovered)
            emit key_toggle(Qt::Key(static_cast<QKeyEvent *>(event)->key()), true);
        break;
    case QEvent::KeyRelease:
        // Leaves out the release of a key that was already down before the first press seen here.
        if (hovered && keySeen)
            emit key_toggle(Qt::Key(static_cast<QKeyEvent *>(event)->key()), false);
        break;
    case QEvent::Enter:
        widget->setFocus(Qt::OtherFocusReason);
        hovered = true;
        break;
    case QEvent::Leave:
        widget->clearFocus();
        hovered = false;
        break;
    default:
        break;
    }
    // The base class returns false, so the child still handles the event itself.
    return QWidget::eventFilter(object, event);
}
