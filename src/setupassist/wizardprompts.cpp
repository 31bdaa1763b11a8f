#include "wizardprompts.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace setup_prompts {

static std::function<std::optional<QString>(const Question &)> &responder()
{
    // Created on first use and handed out by reference, so set_responder can replace it in place.
    // An empty function means that dialogs are shown.
    static std::function<std::optional<QString>(const Question &)> r;
    return r;
}

void set_responder(std::function<std::optional<QString>(const Question &)> r)
{
    responder() = std::move(r);
}

QString choose_folder(QWidget *parent, const QString &caption, const QString &start)
{
    if (responder())
        return responder()(Question{Question::Folder, caption, start}).value_or(QString());
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

std::optional<QString> ask_text(QWidget *parent, const QString &title, const QString &label)
{
    if (responder())
        return responder()(Question{Question::Text, title, label});
    bool ok = false;
    // An accepted empty field and a cancelled dialog both give an empty string; only ok tells them
    // apart.
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return std::nullopt;
    return text;
}

static int box(QMessageBox::Icon icon, QWidget *parent, const QString &text, const QString &informative,
               QMessageBox::StandardButtons buttons)
{
    QMessageBox message(icon, QString(), text, buttons, parent);
    message.setInformativeText(informative);
    return message.exec();
}

void critical(QWidget *parent, const QString &text, const QString &informative)
{
    if (responder()) {
        responder()(Question{Question::Critical, text, informative});
        return;
    }
    box(QMessageBox::Critical, parent, text, informative, QMessageBox::Ok);
}

void information(QWidget *parent, const QString &text, const QString &informative)
{
    if (responder()) {
        responder()(Question{Question::Information, text, informative});
        return;
    }
    box(QMessageBox::NoIcon, parent, text, informative, QMessageBox::Ok);
}

bool confirm(QWidget *parent, const QString &text, const QString &informative)
{
    // Having a value is what counts, not its text: even an empty string means Ok.
    if (responder())
        return responder()(Question{Question::Confirm, text, informative}).has_value();
    return box(QMessageBox::Question, parent, text, informative, QMessageBox::Ok | QMessageBox::Cancel)
           == QMessageBox::Ok;
}

} // namespace setup_prompts
