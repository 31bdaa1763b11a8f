/*
 * Builds navigation buttons, each an icon above a caption, and keeps one of a group selected.
 * Hover signals from both parts and clicks on either end in updateForState, which sets the images
 * and colours for the plain, "over" or "selected" look. A new selection emits mouseClicked, on
 * which the manager returns the other buttons to plain. The m_selected flag ties this together:
 * while it is set, hovering and further clicks change nothing.
 */
#include "ywmainwbutton.h"

#include "whitelabel.h"
#include "widgetresources.h"

#include <QGridLayout>
#include <QIcon>
#include <QStyle>
#include <QStyleFactory>

YWMainToolButton::YWMainToolButton(QWidget *parent)
    : QToolButton(parent)
{
}

void YWMainToolButton::enterEvent(QEvent *event)
{
    QToolButton::enterEvent(event);
    emit mouseEnter();
}

void YWMainToolButton::leaveEvent(QEvent *event)
{
    QToolButton::leaveEvent(event);
    emit mouseLeave();
}

YWMainLabel::YWMainLabel(QWidget *parent)
    : QLabel(parent)
{
}

void YWMainLabel::enterEvent(QEvent *event)
{
    QLabel::enterEvent(event);
    emit mouseEnter();
}

void YWMainLabel::leaveEvent(QEvent *event)
{
    QLabel::leaveEvent(event);
    emit mouseLeave();
}

YWMainWButton::YWMainWButton(const QString &key, QWidget *parent)
    : QWidget(parent)
    , m_key(key)
{
    init_widget_resources();
    setMaximumSize(86, 70);
    // Both parts must exist before they are put in the layout. They are created without a parent,
    // and setLayout makes this widget their parent.
    prepareLabel();
    prepareButton();
    m_layout = new QGridLayout;
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(m_button, 0, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    m_layout->addWidget(m_label, 1, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    setLayout(m_layout);
    connect(m_button, &QToolButton::clicked, this, &YWMainWButton::clickedEvent);
    connect(m_button, &YWMainToolButton::mouseEnter, this, &YWMainWButton::mouseEnter);
    connect(m_button, &YWMainToolButton::mouseLeave, this, &YWMainWButton::mouseLeave);
    // The caption reports hovering as the icon does, so moving from one to the other ends in the
    // "over" look again.
    connect(m_label, &YWMainLabel::mouseEnter, this, &YWMainWButton::mouseEnter);
    connect(m_label, &YWMainLabel::mouseLeave, this, &YWMainWButton::mouseLeave);
}

// The parts belong to the layout's widget and go with it.
YWMainWButton::~YWMainWButton() = default;

// Maps a button's key to its image folder, which is also the stem of the file names. The
// comparison is case-sensitive, and a key not listed is just lowercased.
QString YWMainWButton::folderOf(const QString &key)
{
    if (key == QLatin1String("General"))
        return QStringLiteral("general");
    if (key == QLatin1String("settings"))
        return QStringLiteral("settings");
    if (key == QLatin1String("Downloads"))
        return QStringLiteral("status");
    if (key == QLatin1String("Browse"))
        return QStringLiteral("folders");
    return key.toLower();
}

// Both image sets are addressed with the same folders and file names below the prefix, so an image
// added to one is needed in the other too.
QString YWMainWButton::setPrefix() const
{
    return WhiteLabel::instance()->hasBrandImages() ? QStringLiteral(":/images/images/buttons")
                                                    : QStringLiteral(":/images/non-wl-images/guibuttons");
}

// For the key "Downloads" without brand images, "over" gives
// ":/images/non-wl-images/guibuttons/status/status-over.png", and an empty status gives
// "status/status.png" under the same prefix.
QString YWMainWButton::getIconForStatus(const QString &status) const
{
    const QString folder = folderOf(m_key);
    if (status.isEmpty())
        return QStringLiteral("%1/%2/%3.png").arg(setPrefix(), folder, folder);
    return QStringLiteral("%1/%2/%3-%4.png").arg(setPrefix(), folder, folder, status);
}

void YWMainWButton::prepareLabel()
{
    m_label = new YWMainLabel;
    m_label->setMinimumSize(86, 26);
    m_label->setMaximumSize(86, 26);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setStyleSheet(QStringLiteral("background-image: url(%1/txtbg.png);padding:0px;color:").arg(setPrefix())
                           + WhiteLabel::instance()->borderColor()
                           + QStringLiteral(";font-size:11px;font-weight:normal;"));
}

void YWMainWButton::prepareButton()
{
    m_button = new YWMainToolButton;
    m_button->setFixedSize(86, 46);
    m_button->setAutoRaise(false);
    m_button->setFocusPolicy(Qt::NoFocus);
    // create returns null when the style isn't available, and the button then keeps the default
    // one. setStyle takes no ownership, so the button is made the style's parent to have it
    // deleted along with it.
    if (QStyle *style = QStyleFactory::create(QStringLiteral("fusion"))) {
        style->setParent(m_button);
        m_button->setStyle(style);
    }
    m_button->setIconSize(QSize(86, 46));
    m_button->setIcon(QIcon(getIconForStatus(QString())));
    m_button->setStyleSheet(QStringLiteral("QToolButton { border:none; }color:") + WhiteLabel::instance()->borderColor()
                            + QStringLiteral(";QToolButton:pressed { border:0px; }"));
}

// Any state other than "selected" and "over" means the plain look. "selected" is applied even when
// already set.
void YWMainWButton::updateForState(const QString &state)
{
    const WhiteLabel *brand = WhiteLabel::instance();
    const QString prefix = setPrefix();
    if (state == QLatin1String("selected")) {
        m_selected = true;
        m_button->setIcon(QIcon(getIconForStatus(state)));
        m_label->setStyleSheet(QStringLiteral("background-image: url(%1/txtbg-selected.png);color:").arg(prefix)
                               + brand->baseColor() + QStringLiteral(";font-size:11px;font-weight:normal;"));
        return;
    }
    // A selected button ignores hover and plain states, so it keeps its look when the mouse
    // leaves. m_selected has to be cleared before it can change back.
    if (m_selected)
        return;
    if (state == QLatin1String("over")) {
        m_button->setIcon(QIcon(getIconForStatus(state)));
        m_label->setStyleSheet(QStringLiteral("background-image: url(%1/txtbg-over.png);color:").arg(prefix)
                               + brand->baseColorAlt() + QStringLiteral(";font-size:11px;font-weight:normal;"));
        return;
    }
    m_button->setIcon(QIcon(getIconForStatus(QString())));
    m_label->setStyleSheet(QStringLiteral("background-image: url(%1/txtbg.png);color:").arg(prefix)
                           + brand->borderColor() + QStringLiteral(";font-size:11px;font-weight:normal;"));
}

void YWMainWButton::forceMouseLeave()
{
    if (!m_selected)
        mouseLeave();
}

void YWMainWButton::forceClickEvent()
{
    if (!m_selected)
        clickedEvent();
}

// Selects first and emits afterwards, so receivers of mouseClicked already find this button
// selected. Since a selected button returns early, one press and release emits the signal once.
void YWMainWButton::clickedEvent()
{
    if (m_selected)
        return;
    updateForState(QStringLiteral("selected"));
    emit mouseClicked();
}

void YWMainWButton::mouseLeave()
{
    updateForState(QString());
}

void YWMainWButton::mouseEnter()
{
    if (!m_selected)
        updateForState(QStringLiteral("over"));
}

// Reached by presses on the caption, which a plain QLabel passes on to its parent; the icon button
// handles its own and reports them through clicked. Selection thus happens on press for the
// caption but on release for the icon.
void YWMainWButton::mousePressEvent(QMouseEvent *event)
{
    Q_UNUSED(event);
    clickedEvent();
}

void YWMainWButton::mouseReleaseEvent(QMouseEvent *event)
{
    Q_UNUSED(event);
    clickedEvent();
}

YWMainWButtonManager::YWMainWButtonManager(QObject *parent)
    : QObject(parent)
{
}

void YWMainWButtonManager::addButton(YWMainWButton *button)
{
    m_buttons.append(button);
    connect(button, &YWMainWButton::mouseClicked, this, &YWMainWButtonManager::mouseClicked);
    // Drops a deleted button from the list so that mouseClicked never touches it. The pointer is
    // only compared here, since by the time destroyed is emitted the YWMainWButton part is already
    // gone.
    connect(button, &QObject::destroyed, this, [this, button]() { m_buttons.removeAll(button); });
}

void YWMainWButtonManager::mouseClicked()
{
    // sender() is only meaningful when a signal invoked this slot. In a direct call it is null, no
    // button would match, and all of them would be deselected.
    QObject *from = sender();
    for (YWMainWButton *button : qAsConst(m_buttons)) {
        if (button == from)
            continue;
        // The flag must be cleared first, because updateForState refuses the plain look while a
        // button is selected.
        button->setSelected(false);
        button->mouseLeave();
    }
}
