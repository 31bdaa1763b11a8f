#pragma once

#include <QLabel>

// A label that reports clicks: the account line and the upgrade link of the
// main window, and the links of the setup window. A release of the right
// button asks for the context menu instead.
class YLabelButton : public QLabel
{
    Q_OBJECT

public:
    explicit YLabelButton(QWidget *parent = nullptr);

signals:
    void clicked();
    void doubleClicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};
