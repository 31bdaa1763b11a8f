/*
 * Computes line breaks and positions in doLayout(), which heightForWidth() runs as a test that
 * moves nothing and setGeometry() runs to place the items. Since both take the same path, the
 * height reported for a width matches the lines placed in it. The layout owns its items and
 * deletes them at the end. A negative spacing is looked up through smartSpacing(), and in
 * doLayout() through a style if that gives -1.
 */
#include "flowlayout.h"

#include <QWidget>

FlowLayout::FlowLayout(int margin, int hSpacing, int vSpacing)
    : m_hSpace(hSpacing)
    , m_vSpace(vSpacing)
{
    if (margin >= 0)
        setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    itemList.append(item);
}

int FlowLayout::horizontalSpacing() const
{
    if (m_hSpace >= 0)
        return m_hSpace;
    return smartSpacing(QStyle::PM_LayoutHorizontalSpacing);
}

int FlowLayout::verticalSpacing() const
{
    if (m_vSpace >= 0)
        return m_vSpace;
    return smartSpacing(QStyle::PM_LayoutVerticalSpacing);
}

int FlowLayout::count() const
{
    return itemList.size();
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    // value() gives null past either end, which is how QLayout's callers find the end of the
    // items.
    return itemList.value(index);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    if (index >= 0 && index < itemList.size())
        return itemList.takeAt(index);
    return nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return doLayout(QRect(0, 0, width, 0), true);
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    doLayout(rect, false);
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize FlowLayout::minimumSize() const
{
    // Wide enough for the widest item alone; the height for several lines comes from
    // heightForWidth().
    QSize size(0, 0);
    for (const QLayoutItem *item : itemList)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    size += QSize(m.left() + m.right(), m.top() + m.bottom());
    return size;
}

int FlowLayout::doLayout(const QRect &rect, bool testOnly) const
{
    const QMargins m = contentsMargins();
    const QRect effective = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = effective.x();
    int y = effective.y();
    int lineHeight = 0;

    for (QLayoutItem *item : itemList) {
        const QWidget *widget = item->widget();
        int spaceX = horizontalSpacing();
        int spaceY = verticalSpacing();
        // Items without a widget (spacers, nested layouts) use the
        // application style's spacing between push buttons.
        const QStyle *style = widget ? widget->style() : (parentWidget() ? parentWidget()->style() : nullptr);
        if (spaceX == -1 && style)
            spaceX = style->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
        if (spaceY == -1 && style)
            spaceY = style->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Vertical);
        // A style may answer -1 too, which would pull the items over each other.
        spaceX = qMax(spaceX, 0);
        spaceY = qMax(spaceY, 0);

        const QSize hint = item->sizeHint();
        int nextX = x + hint.width() + spaceX;
        // QRect::right() is the last column inside, hence the + 1: at width 100 and spacing 4, two
        // items of 48 end at 100 and share a line. The height check keeps an item that is too wide
        // from leaving an empty line before it.
        if (nextX - spaceX > effective.right() + 1 && lineHeight > 0) {
            x = effective.x();
            y = y + lineHeight + spaceY;
            nextX = x + hint.width() + spaceX;
            lineHeight = 0;
        }
        if (!testOnly)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x = nextX;
        lineHeight = qMax(lineHeight, hint.height());
    }
    // y already holds the top margin: two lines of 20 with spacing 5 and margins of 10 give 35 +
    // 20 + 10 = 65.
    return y + lineHeight - rect.y() + m.bottom();
}

int FlowLayout::smartSpacing(QStyle::PixelMetric pm) const
{
    QObject *parent = this->parent();
    if (!parent)
        return -1;
    if (parent->isWidgetType()) {
        auto *pw = static_cast<QWidget *>(parent);
        return pw->style()->pixelMetric(pm, nullptr, pw);
    }
    return static_cast<QLayout *>(parent)->spacing();
}
