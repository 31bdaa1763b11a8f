/*
 * Makes a text label clickable: releasing a mouse button over it emits clicked, whichever button
 * it was, and a double click emits doubleClicked.
 */
#pragma once
// Temporary stand-in until the widgets library offers it.
#include <QLabel>
#include <QMouseEvent>
class YLabelButton : public QLabel
{
    Q_OBJECT
public:
    explicit YLabelButton(QWidget *parent = nullptr) : QLabel(parent) {}
signals:
    void clicked();
    void doubleClicked();
protected:
    void mouseReleaseEvent(QMouseEvent *) override { emit clicked(); }
    void mouseDoubleClickEvent(QMouseEvent *) override { emit doubleClicked(); }
};
