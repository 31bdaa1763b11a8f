#pragma once

#include <QPushButton>
#include <QSet>
#include <QWidget>

// The log-folder button of the settings page: held Ctrl turns it into the
// crash reporter's button while the mouse is over it.
class OnHoverButton : public QPushButton
{
    Q_OBJECT

public:
    explicit OnHoverButton(QWidget *parent = nullptr);

    bool isHovered() const { return hovered; }
    bool isCtrlDown() const { return ctrlDown; }

    // The button's text for the state of the Ctrl key (shared with the
    // settings page's own Ctrl handling).
    static QString crashReporterMenu(bool ctrlDown);

signals:
    void ctrl_clicked(bool force);

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void updateText();

    bool hovered = false;
    bool ctrlDown = false;
};

// A container that reports keys pressed and released over its children
// while the mouse is over one of them.
class OnHoverWidget : public QWidget
{
    Q_OBJECT

public:
    explicit OnHoverWidget(QWidget *parent = nullptr);
    ~OnHoverWidget() override;

    bool isHovered() const { return hovered; }

signals:
    void key_toggle(Qt::Key key, bool down);

protected:
    void childEvent(QChildEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch(QWidget *widget);
    void unwatch(QObject *object);

    QSet<QObject *> watched;
    bool hovered = false;
    bool keySeen = false;
};
