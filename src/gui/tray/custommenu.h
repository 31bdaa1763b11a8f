#pragma once

#include <QMenu>

// The tray's context menu: says when it closes.
class custommenu : public QMenu
{
    Q_OBJECT
public:
    explicit custommenu(QWidget *parent = nullptr);

signals:
    void hidden();

protected:
    void hideEvent(QHideEvent *event) override;
};
