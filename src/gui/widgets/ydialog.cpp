/*
 * Shows an application-modal message window whose buttons run callbacks. addButton only stores
 * descriptions; createButtons later turns them into widgets, fits the height to the text and shows
 * the window. A click runs its action and may then close the window, and closing emits closed()
 * once and schedules deletion.
 */
#include "ydialog.h"

#include "ui_ydialog.h"
#include "widgetresources.h"

#include <QCloseEvent>
#include <QPushButton>

// The comma expression registers the images before the form is created and set up.
YDialog::YDialog(const QString &title, const QString &text, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , ui((init_widget_resources(), std::make_unique<Ui::YDialog>()))
{
    ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(QString());
    ui->label->setText(title);
    ui->label_2->setText(text);
}

// Defined here because unique_ptr needs the complete Ui::YDialog to delete it.
YDialog::~YDialog() = default;

void YDialog::addButton(const QString &text, std::function<void()> action, int flags)
{
    m_buttons.append(Button{text, std::move(action), flags});
}

void YDialog::createButtons()
{
    QPushButton *focus = nullptr;
    for (const Button &b : qAsConst(m_buttons)) {
        auto *button = new QPushButton(b.text, ui->buttonWidget);
        ui->buttonWidget->layout()->addWidget(button);
        m_made.append(button);
        // Copied into the handler, which then doesn't depend on the entry in m_buttons. Flags
        // combine as bits: 6 both closes the dialog and takes the focus.
        const std::function<void()> action = b.action;
        const bool closeAfter = b.flags & CloseAfterAction;
        connect(button, &QPushButton::clicked, this, [this, action, closeAfter]() {
            if (action)
                action();
            if (closeAfter)
                close();
        });
        if (b.flags & InitialFocus)
            focus = button;
    }
    // The height follows the text; the width stays.
    const int textWidth = width() - ui->label_3->maximumWidth() - 24;
    const int textHeight = ui->label_2->heightForWidth(textWidth);
    ui->label_2->setMinimumHeight(textHeight);
    resize(width(), ui->label->minimumHeight() + textHeight + ui->buttonWidget->sizeHint().height()
                        + ui->rightBox->layout()->contentsMargins().top()
                        + ui->rightBox->layout()->contentsMargins().bottom());
    show();
    if (focus)
        focus->setFocus(Qt::OtherFocusReason);
}

void YDialog::closeEvent(QCloseEvent *event)
{
    // Another close event can arrive before the deferred deletion happens; the flag keeps closed()
    // to one emission. Deletion is deferred because this handler, and perhaps a button's click
    // handler, is still running on the object.
    if (!m_closed) {
        m_closed = true;
        emit closed();
        deleteLater();
    }
    QWidget::closeEvent(event);
}
