#pragma once

#include <QLabel>

// A label that reports double clicks anywhere on it.
class YDoubleClickLabel : public QLabel
{
    Q_OBJECT

public:
    explicit YDoubleClickLabel(QWidget *parent = nullptr);

signals:
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};
