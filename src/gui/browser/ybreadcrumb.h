#pragma once

#include <QLabel>

// One element of the path line above the browser's list: plain text, or a
// link whose activation emits linkClicked(). The element's text is always
// shown as text, never read as markup.
class YBreadCrumb : public QLabel
{
    Q_OBJECT

public:
    YBreadCrumb(bool isFirst, const QString &text, QWidget *parent = nullptr);

    void setPath(bool linked);
    void setActive(bool active);
    // Shows "/ <text>" in bold and makes the element active.
    void setPlainPath(const QString &text);
    // Stores the text and shows it as it is (plain text).
    void setText(const QString &text);
    void setSearchMode(bool searchMode) { m_searchMode = searchMode; }
    bool isSearchMode() const { return m_searchMode; }

    QString pathText() const { return m_text; }
    bool isFirst() const { return m_isFirst; }
    bool isLinked() const { return m_linked; }
    bool isActive() const { return m_active; }

signals:
    void linkClicked();

private slots:
    void linkActivatedSlot(QString link);

private:
    void applyStyle();

    QString m_text;
    bool m_isFirst;
    bool m_linked = false;
    bool m_active = false;
    bool m_searchMode = false;
};
