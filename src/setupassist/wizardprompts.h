#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// The questions the setup window asks the user.
namespace setup_prompts {

// An existing folder, or empty when the user cancels.
QString choose_folder(QWidget *parent, const QString &caption, const QString &start);
// The typed text, or nothing when the user cancels.
std::optional<QString> ask_text(QWidget *parent, const QString &title, const QString &label);
void critical(QWidget *parent, const QString &text, const QString &informative);
void information(QWidget *parent, const QString &text, const QString &informative);
// True when the user answers Ok.
bool confirm(QWidget *parent, const QString &text, const QString &informative);

// Answers the questions in place of the user (tests): the text typed or the
// folder chosen, "ok" to accept, nothing to cancel.
struct Question
{
    enum Kind { Folder, Text, Critical, Information, Confirm } kind;
    QString text;
    QString informative;
};
void set_responder(std::function<std::optional<QString>(const Question &)> responder);

} // namespace setup_prompts
