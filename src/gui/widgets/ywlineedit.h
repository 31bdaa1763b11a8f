#pragma once

#include <QLineEdit>

// A line edit that reports losing the keyboard focus (not to its own
// completion list).
class ywLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit ywLineEdit(QWidget *parent = nullptr);

signals:
    void lostFocus();

protected:
    void focusOutEvent(QFocusEvent *event) override;
};
