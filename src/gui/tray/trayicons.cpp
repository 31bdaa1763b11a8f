// The tray's pictures, drawn here: a round badge in the state's colour with
// a white sign (a cloud at work or at rest, a tick when all is done, an
// exclamation mark when the user is needed), and a turning arc for the
// animation.

#include "ywsystemtray.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace {

// Every icon carries a picture of each size, so that Qt can take the one nearest to what the tray
// asks for.
const int Sizes[] = {16, 22, 32, 48};

// The resting and the animated icon share one blue, so the badge keeps its colour when the arc
// takes the cloud's place. The grey at the end is reached only by a value outside the enumeration.
QColor badgeColour(YWSystemTray::IconKind kind)
{
    switch (kind) {
    case YWSystemTray::NormalIcon:
    case YWSystemTray::AnimatedIcon:
        return QColor(0x2f, 0x80, 0xed);
    case YWSystemTray::ErrorIcon:
        return QColor(0x8a, 0x8f, 0x98);
    case YWSystemTray::CompleteIcon:
        return QColor(0x27, 0xae, 0x60);
    case YWSystemTray::AttentionIcon:
        return QColor(0xf2, 0x8c, 0x28);
    }
    return Qt::gray;
}

// Has to run before the sign is drawn, because it covers the middle and turns on antialiasing for
// the painter. At size 32 the outline is 2 wide and the circle runs from 2 to 30, so the outline's
// outer edge is at 1 and 31, inside the picture.
void drawBadge(QPainter &p, int size, const QColor &colour)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour.darker(130), qMax(1.0, size / 16.0)));
    p.setBrush(colour);
    const qreal m = size / 16.0;
    p.drawEllipse(QRectF(m, m, size - 2 * m, size - 2 * m));
}

void drawCloud(QPainter &p, int size)
{
    // The signs are laid out on a 32 x 32 grid and scaled by s, which is 0.5 at size 16.
    const qreal s = size / 32.0;
    QPainterPath cloud;
    // The shapes overlap; with the default odd-even rule the overlaps would be left as holes.
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QRectF(7 * s, 14 * s, 9 * s, 8 * s));
    cloud.addEllipse(QRectF(11 * s, 9 * s, 11 * s, 11 * s));
    cloud.addEllipse(QRectF(17 * s, 13 * s, 8 * s, 9 * s));
    cloud.addRect(QRectF(11 * s, 17 * s, 10 * s, 5 * s));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(cloud.simplified());
}

void drawTick(QPainter &p, int size)
{
    const qreal s = size / 32.0;
    QPen pen(Qt::white, 3.6 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // drawBadge leaves its brush set, and drawPath would fill the open tick with it.
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(9 * s, 16.5 * s);
    tick.lineTo(14 * s, 21.5 * s);
    tick.lineTo(23 * s, 11 * s);
    p.drawPath(tick);
}

void drawExclamation(QPainter &p, int size)
{
    const qreal s = size / 32.0;
    p.setPen(QPen(Qt::white, 3.8 * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16 * s, 8.5 * s), QPointF(16 * s, 17.5 * s));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(16 * s, 23 * s), 2.2 * s, 2.2 * s);
}

void drawArc(QPainter &p, int size, int step)
{
    const qreal s = size / 32.0;
    QPen pen(Qt::white, 3.2 * s, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF ring(8 * s, 8 * s, 16 * s, 16 * s);
    // Qt counts angles in 1/16 degree, counter-clockwise; turn clockwise.
    const int start = (90 - step * 20) * 16;
    p.drawArc(ring, start, -270 * 16);
    // The arrow head at the arc's end.
    const qreal endDeg = (90 - step * 20 - 270) * 3.14159265358979 / 180.0;
    const QPointF c = ring.center();
    // At step 0 the end angle is -180 degrees, which at size 32 gives the point (8, 16), the
    // ring's left edge. The sine is subtracted because y grows downwards, and the 8 must stay the
    // ring's radius.
    const QPointF end(c.x() + 8 * s * std::cos(endDeg), c.y() - 8 * s * std::sin(endDeg));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(end, 2.4 * s, 2.4 * s);
}

QPixmap picture(YWSystemTray::IconKind kind, int size, int step)
{
    QPixmap pm(size, size);
    // A new pixmap's contents are undefined, so it is cleared before painting.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawBadge(p, size, badgeColour(kind));
    switch (kind) {
    case YWSystemTray::NormalIcon:
    case YWSystemTray::ErrorIcon:
        drawCloud(p, size);
        break;
    case YWSystemTray::CompleteIcon:
        drawTick(p, size);
        break;
    case YWSystemTray::AttentionIcon:
        drawExclamation(p, size);
        break;
    case YWSystemTray::AnimatedIcon:
        drawArc(p, size, step);
        break;
    }
    return pm;
}

} // namespace

QIcon YWSystemTray::stillIcon(IconKind kind)
{
    QIcon icon;
    for (int size : Sizes)
        icon.addPixmap(picture(kind, size, 0));
    return icon;
}

QList<QIcon> YWSystemTray::animationFrames()
{
    // Eighteen pictures; the last is shown twice, so a turn has nineteen.
    QList<QIcon> frames;
    // Eighteen steps of 20 degrees make a full turn, so the next round joins on without a jump. A
    // change to FrameCount needs a matching step angle in drawArc.
    for (int step = 0; step < FrameCount - 1; ++step) {
        QIcon icon;
        for (int size : Sizes)
            icon.addPixmap(picture(AnimatedIcon, size, step));
        frames.append(icon);
    }
    frames.append(frames.last());
    return frames;
}
