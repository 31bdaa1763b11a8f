/*
 * Draws a small arrow on a translucent widget. setAnchor stores side and offset, tip turns them
 * into a point inside the widget, and paintEvent builds the triangle around that point. An unknown
 * direction is drawn like Bottom.
 */
#include "trianglewidget.h"

#include <QPainter>
#include <QPainterPath>

trianglewidget::trianglewidget(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

QString trianglewidget::directionName(int direction)
{
    switch (direction) {
    case Top: return QStringLiteral("Top");
    case Bottom: return QStringLiteral("Bottom");
    case Left: return QStringLiteral("Left");
    case Right: return QStringLiteral("Right");
    default: return QString();
    }
}

void trianglewidget::setAnchor(int direction, int offset)
{
    // The offset is stored as given; tip limits it at paint time, so a later resize is taken into
    // account.
    m_direction = direction;
    m_offset = offset;
    update();
}

QSize trianglewidget::sizeHint() const
{
    return (m_direction == Left || m_direction == Right) ? QSize(ArrowHeight, ArrowWidth)
                                                         : QSize(ArrowWidth, ArrowHeight);
}

QPoint trianglewidget::tip() const
{
    const bool horizontal = m_direction == Top || m_direction == Bottom;
    const int length = horizontal ? width() : height();
    const int half = ArrowWidth / 2;
    // With a width of 200 the tip stays between 12 and 188: offset 5 gives 12 and offset 195 gives
    // 188. A side shorter than the arrow, say 20, would turn the limits round (12 and 8), so the
    // middle, 10, is taken instead.
    const int along = length < ArrowWidth ? length / 2 : qBound(half, m_offset, length - half);
    switch (m_direction) {
    case Top: return QPoint(along, 0);
    case Left: return QPoint(0, along);
    case Right: return QPoint(width(), along);
    default: return QPoint(along, height());
    }
}

void trianglewidget::paintEvent(QPaintEvent *)
{
    const QPoint t = tip();
    const int half = ArrowWidth / 2;
    QPainterPath path;
    switch (m_direction) {
    case Top:
        path.moveTo(t.x() - half, height());
        path.lineTo(t);
        path.lineTo(t.x() + half, height());
        break;
    case Left:
        path.moveTo(width(), t.y() - half);
        path.lineTo(t);
        path.lineTo(width(), t.y() + half);
        break;
    case Right:
        path.moveTo(0, t.y() - half);
        path.lineTo(t);
        path.lineTo(0, t.y() + half);
        break;
    default:
        path.moveTo(t.x() - half, 0);
        path.lineTo(t);
        path.lineTo(t.x() + half, 0);
        break;
    }
    path.closeSubpath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The colour of the card's footer, so that the arrow grows out of it.
    painter.fillPath(path, QColor(0xf8, 0xf8, 0xf8));
    painter.setPen(QPen(QColor(226, 226, 226), 1));
    // Only the two slanted edges get a line: element 0 to the tip and the tip to element 2. The
    // base stays open where the arrow meets the box.
    painter.drawLine(QLineF(path.elementAt(0).x, path.elementAt(0).y, t.x(), t.y()));
    painter.drawLine(QLineF(t.x(), t.y(), path.elementAt(2).x, path.elementAt(2).y));
}
