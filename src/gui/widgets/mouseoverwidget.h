#pragma once

#include <QWidget>

// A clickable area (the main window's footer): the pointing hand while the
// mouse is over it, and a signal on release.
class mouseoverWidget : public QWidget
{
    Q_OBJECT

public:
    explicit mouseoverWidget(QWidget *parent = nullptr);

signals:
    void mouseClicked();
    void mouseOverIn();
    void mouseOverOut();
    void toggled();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};
