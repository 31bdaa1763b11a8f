#include "ywlineedit.h"

#include <QFocusEvent>

ywLineEdit::ywLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void ywLineEdit::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    // The completion list opening takes the focus only for show.
    if (event->reason() != Qt::PopupFocusReason)
        emit lostFocus();
}
