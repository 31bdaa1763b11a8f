/*
 * Draws one path element as a label, either as rich text with an optional link or as plain text.
 * setPath rebuilds the markup from the stored raw text, while setPlainPath and setText replace
 * that text and switch the format, so they need no escaping.
 */
#include "ybreadcrumb.h"

#include "whitelabel.h"

YBreadCrumb::YBreadCrumb(bool isFirst, const QString &text, QWidget *parent)
    : QLabel(parent), m_text(text), m_isFirst(isFirst)
{
    setMargin(0);
    setIndent(0);
    setTextFormat(Qt::RichText);
    connect(this, &QLabel::linkActivated, this, &YBreadCrumb::linkActivatedSlot);
    setPath(false);
}

void YBreadCrumb::setPath(bool linked)
{
    m_linked = linked;
    // The element's text is a folder name: escaped, so that "<" or "&" in
    // it stays text; the only link is "#".
    const QString text = m_text.toHtmlEscaped();
    setTextFormat(Qt::RichText);
    if (linked) {
        const QString accent = WhiteLabel::instance()->accentColor().toHtmlEscaped();
        // Both values are filled in by one arg call, so a folder named "%2" is not replaced in
        // turn.
        const QString link = QStringLiteral("<a href=\"#\" style=\"color:%2;\">%1</a> ").arg(text, accent);
        // QLabel::setText is named explicitly, as the class's own setText would store the markup
        // in m_text.
        QLabel::setText(m_isFirst ? link : QStringLiteral("<span style=\"color:black\">/</span>") + link);
    } else {
        QLabel::setText(m_isFirst ? QStringLiteral("%1 ").arg(text) : QStringLiteral("/ %1 ").arg(text));
    }
    applyStyle();
}

void YBreadCrumb::setActive(bool active)
{
    m_active = active;
    applyStyle();
}

void YBreadCrumb::applyStyle()
{
    // The first element is bold even when inactive.
    setStyleSheet(m_active || m_isFirst ? QStringLiteral("font-weight:bold;padding:0px;")
                                        : QStringLiteral("padding:0px;"));
}

void YBreadCrumb::setPlainPath(const QString &text)
{
    m_text = text;
    m_linked = false;
    setTextFormat(Qt::PlainText);
    QLabel::setText(QStringLiteral("/ %1").arg(text));
    setActive(true);
}

void YBreadCrumb::setText(const QString &text)
{
    m_text = text;
    m_linked = false;
    setTextFormat(Qt::PlainText);
    QLabel::setText(text);
}

void YBreadCrumb::linkActivatedSlot(QString)
{
    emit linkClicked();
}
