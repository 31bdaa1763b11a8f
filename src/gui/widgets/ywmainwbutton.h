#pragma once

#include <QLabel>
#include <QList>
#include <QObject>
#include <QToolButton>
#include <QWidget>

class QGridLayout;

// The icon part of a navigation button; reports the mouse entering and leaving.
class YWMainToolButton : public QToolButton
{
    Q_OBJECT

public:
    explicit YWMainToolButton(QWidget *parent = nullptr);

signals:
    void mouseEnter();
    void mouseLeave();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
};

// The caption of a navigation button; reports the mouse entering and leaving.
class YWMainLabel : public QLabel
{
    Q_OBJECT

public:
    explicit YWMainLabel(QWidget *parent = nullptr);

signals:
    void mouseEnter();
    void mouseLeave();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
};

// One of the main window's large navigation buttons: an icon above a
// caption, with a normal, a hover ("over") and a selected look.
class YWMainWButton : public QWidget
{
    Q_OBJECT

public:
    explicit YWMainWButton(const QString &key, QWidget *parent = nullptr);
    ~YWMainWButton() override;

    QString key() const { return m_key; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected) { m_selected = selected; }
    YWMainToolButton *iconPart() const { return m_button; }
    YWMainLabel *caption() const { return m_label; }

    // The image folder of a key ("Downloads" gives "status").
    static QString folderOf(const QString &key);

signals:
    void clickedOn(QString name);
    void mouseOut();
    void mouseIn();
    // The user selected the button.
    void mouseClicked();

public slots:
    void forceMouseLeave();
    void forceClickEvent();
    QString getIconForStatus(const QString &status) const;
    void updateForState(const QString &state);
    void clickedEvent();
    void mouseLeave();
    void mouseEnter();
    void prepareButton();
    void prepareLabel();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString setPrefix() const;

    QString m_key;
    bool m_selected = false;
    QGridLayout *m_layout = nullptr;
    YWMainToolButton *m_button = nullptr;
    YWMainLabel *m_label = nullptr;
};

// Keeps exactly the last clicked navigation button selected.
class YWMainWButtonManager : public QObject
{
    Q_OBJECT

public:
    explicit YWMainWButtonManager(QObject *parent = nullptr);

    const QList<YWMainWButton *> &buttons() const { return m_buttons; }

public slots:
    void addButton(YWMainWButton *button);
    void mouseClicked();

private:
    QList<YWMainWButton *> m_buttons;
};
