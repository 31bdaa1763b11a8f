#pragma once

// The arrow on one side of the account-warning pop-up: a small triangle
// whose tip points away from the pop-up's box, at the anchor offset along
// that side (the tray icon, or the screen's corner when the tray's place is
// unknown).

#include <QWidget>

class trianglewidget : public QWidget
{
    Q_OBJECT

public:
    enum Direction { Top = 0, Bottom = 1, Left = 2, Right = 3 };
    static constexpr int ArrowWidth = 24;
    static constexpr int ArrowHeight = 12;

    explicit trianglewidget(QWidget *parent = nullptr);

    static QString directionName(int direction);
    void setAnchor(int direction, int offset);
    int direction() const { return m_direction; }
    int offset() const { return m_offset; }
    // The tip of the arrow in widget coordinates: the offset kept inside the
    // widget so that the whole arrow shows.
    QPoint tip() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_direction = Bottom;
    int m_offset = 0;
};
