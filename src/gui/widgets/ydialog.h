#pragma once

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>

class QPushButton;

namespace Ui {
class YDialog;
}

// A small message window: the application icon, a bold title and a text,
// and a row of buttons that each run their own action. Application modal;
// deletes itself once closed.
class YDialog : public QWidget
{
    Q_OBJECT

public:
    // Flags of a button.
    enum ButtonFlag {
        CloseAfterAction = 2, // close the dialog once the action has run
        InitialFocus = 4,     // the button has the keyboard focus at first
    };

    YDialog(const QString &title, const QString &text, QWidget *parent = nullptr);
    ~YDialog() override;

    // Adds a button; nothing is shown before createButtons().
    void addButton(const QString &text, std::function<void()> action, int flags);
    // Makes the buttons, sizes the dialog to its text and shows it. Once.
    void createButtons();

    QList<QPushButton *> buttons() const { return m_made; }

signals:
    // The dialog closed, by a button or by its window's close button.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct Button
    {
        QString text;
        std::function<void()> action;
        int flags = 0;
    };

    std::unique_ptr<Ui::YDialog> ui;
    QList<Button> m_buttons;
    QList<QPushButton *> m_made;
    bool m_closed = false;
};
