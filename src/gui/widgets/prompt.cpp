/*
 * Sends each question to one installed Prompter, so callers need not know whether a dialog or a
 * script answers. The ask functions forward to current(), which falls back to a DialogPrompter. A
 * message is answered with the index of a button, or escapeButton when none was clicked; a
 * cancelled path question gives an empty string, a cancelled text question no value.
 * ScriptedPrompter takes its answers from a responder or a list, and ScopedScriptedPrompter
 * installs one for its own lifetime.
 */
#include "prompt.h"

#include "clock.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace prompt {

namespace {

std::shared_ptr<Prompter> &installed()
{
    static std::shared_ptr<Prompter> prompter;
    return prompter;
}

const char *const ApplicationIcon = ":/images/appicons/images/appicons/app-icon-80.png";

// A message box built from the description; the buttons carry their index
// as the property "index".
QMessageBox *makeBox(const Message &message, QWidget *parent)
{
    auto *box = new QMessageBox(parent);
    switch (message.icon) {
    case Icon::None:
        break;
    case Icon::Information:
        box->setIcon(QMessageBox::Information);
        break;
    case Icon::Question:
        box->setIcon(QMessageBox::Question);
        break;
    case Icon::Warning:
        box->setIcon(QMessageBox::Warning);
        break;
    case Icon::Critical:
        box->setIcon(QMessageBox::Critical);
        break;
    case Icon::Application:
        box->setIconPixmap(QPixmap(QString::fromLatin1(ApplicationIcon)));
        break;
    }
    box->setWindowTitle(message.title);
    box->setText(message.text);
    box->setInformativeText(message.informativeText);
    QStringList captions = message.buttons;
    if (captions.isEmpty())
        captions << QMessageBox::tr("OK");
    for (int i = 0; i < captions.size(); ++i) {
        QPushButton *button = box->addButton(captions.at(i), QMessageBox::ActionRole);
        // The platform may show the buttons in another order, so the answer is the place in the
        // list, not on the screen.
        button->setProperty("index", i);
        // A defaultButton outside the list leaves the box without one, and answerLater() then
        // clicks nothing.
        if (i == message.defaultButton)
            box->setDefaultButton(button);
    }
    return box;
}

// A box with answerAfterMs clicks its default button by itself.
void answerLater(QMessageBox *box, const Message &message)
{
    if (message.answerAfterMs <= 0)
        return;
    yclock::singleShot(message.answerAfterMs, box, [box] {
        // A click rather than a plain close, so that answerOf() finds a clicked button.
        if (QAbstractButton *button = box->defaultButton())
            button->click();
    });
}

int answerOf(const QMessageBox *box, const Message &message)
{
    const QAbstractButton *clicked = box->clickedButton();
    if (!clicked)
        return message.escapeButton;
    return clicked->property("index").toInt();
}

} // namespace

void Prompter::messageLater(const Message &message, QWidget *parent, const QObject *ctx,
                            std::function<void(int)> done)
{
    // Asked from the event loop, so that the caller's own work ends first.
    QPointer<const QObject> guard(ctx);
    QPointer<QWidget> owner(parent);
    // Tells a question asked without a parent from one whose parent has gone since; the latter is
    // dropped.
    const bool hadParent = parent != nullptr;
    // A weak pointer, so that a waiting question does not keep a replaced prompter alive. The
    // prompter has to be owned by a shared_ptr for this.
    std::weak_ptr<Prompter> self = weak_from_this();
    QTimer::singleShot(0, QCoreApplication::instance(), [self, message, guard, owner, hadParent, done]() {
        const std::shared_ptr<Prompter> prompter = self.lock();
        // A null ctx looks like a destroyed one: the question is dropped and done is not called.
        if (!prompter || !guard || (hadParent && !owner))
            return;
        const int answer = prompter->message(message, owner);
        // message() may run an event loop in which ctx is destroyed, so it is checked again.
        if (guard)
            done(answer);
    });
}

int DialogPrompter::message(const Message &message, QWidget *parent)
{
    std::unique_ptr<QMessageBox> box(makeBox(message, parent));
    answerLater(box.get(), message);
    box->exec();
    return answerOf(box.get(), message);
}

void DialogPrompter::messageLater(const Message &message, QWidget *parent, const QObject *ctx,
                                  std::function<void(int)> done)
{
    QMessageBox *box = makeBox(message, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<const QObject> guard(ctx);
    // Copies the message, since the caller's may be gone when the box finishes. The box itself
    // still exists then, because closing deletes it through deleteLater().
    QObject::connect(box, &QMessageBox::finished, box, [box, message, guard, done](int) {
        if (guard)
            done(answerOf(box, message));
    });
    answerLater(box, message);
    box->open();
}

QString DialogPrompter::folder(const FolderQuestion &question, QWidget *parent)
{
    return QFileDialog::getExistingDirectory(parent, question.title, question.startFolder);
}

QString DialogPrompter::file(const FileQuestion &question, QWidget *parent)
{
    if (question.save)
        return QFileDialog::getSaveFileName(parent, question.title, question.startFolder, question.filter);
    return QFileDialog::getOpenFileName(parent, question.title, question.startFolder, question.filter);
}

std::optional<QString> DialogPrompter::text(const TextQuestion &question, QWidget *parent)
{
    bool ok = false;
    const QString answer = QInputDialog::getText(parent, question.title, question.label,
                                                 question.password ? QLineEdit::Password : QLineEdit::Normal,
                                                 question.text, &ok);
    // Keeps a cancelled dialog apart from an empty text that was confirmed.
    if (!ok)
        return std::nullopt;
    return answer;
}

void install(std::shared_ptr<Prompter> prompter)
{
    installed() = std::move(prompter);
}

std::shared_ptr<Prompter> current()
{
    // Also the way back to dialogs after install() with null.
    if (!installed())
        installed() = std::make_shared<DialogPrompter>();
    return installed();
}

int ask(const Message &message, QWidget *parent)
{
    // The shared_ptr from current() lives to the end of the call, so the prompter survives being
    // replaced meanwhile.
    return current()->message(message, parent);
}

void askLater(const Message &message, const QObject *ctx, std::function<void(int)> done, QWidget *parent)
{
    current()->messageLater(message, parent, ctx, std::move(done));
}

QString askFolder(const FolderQuestion &question, QWidget *parent)
{
    return current()->folder(question, parent);
}

QString askFile(const FileQuestion &question, QWidget *parent)
{
    return current()->file(question, parent);
}

std::optional<QString> askText(const TextQuestion &question, QWidget *parent)
{
    return current()->text(question, parent);
}

QVariant ScriptedPrompter::next(const Asked &asked)
{
    // Recorded before answering, so unanswered questions are listed too. A responder takes
    // precedence and leaves the list of answers untouched.
    m_asked.append(asked);
    if (m_responder)
        return m_responder(asked);
    if (m_answers.isEmpty())
        return QVariant();
    return m_answers.takeFirst();
}

int ScriptedPrompter::message(const Message &message, QWidget *parent)
{
    Asked asked;
    asked.kind = Asked::MessageBox;
    asked.message = message;
    asked.parent = parent;
    const QVariant answer = next(asked);
    if (!answer.isValid())
        return message.escapeButton;
    // A string answer names the caption: "Cancel" among "Save" and "Cancel" gives 1, an unknown
    // caption escapeButton. Other answers are taken as the index.
    if (answer.type() == QVariant::String) {
        const QStringList captions = message.buttons.isEmpty() ? QStringList{QMessageBox::tr("OK")} : message.buttons;
        return captions.indexOf(answer.toString()) >= 0 ? captions.indexOf(answer.toString()) : message.escapeButton;
    }
    return answer.toInt();
}

QString ScriptedPrompter::folder(const FolderQuestion &question, QWidget *parent)
{
    Asked asked;
    asked.kind = Asked::Folder;
    asked.folder = question;
    asked.parent = parent;
    // An invalid answer becomes an empty string, as from a cancelled dialog.
    return next(asked).toString();
}

QString ScriptedPrompter::file(const FileQuestion &question, QWidget *parent)
{
    Asked asked;
    asked.kind = Asked::File;
    asked.file = question;
    asked.parent = parent;
    return next(asked).toString();
}

std::optional<QString> ScriptedPrompter::text(const TextQuestion &question, QWidget *parent)
{
    Asked asked;
    asked.kind = Asked::Text;
    asked.text = question;
    asked.parent = parent;
    const QVariant answer = next(asked);
    if (!answer.isValid())
        return std::nullopt;
    return answer.toString();
}

// Keeps the pointer as it was, possibly null, rather than current(), which would create a dialog
// prompter.
ScopedScriptedPrompter::ScopedScriptedPrompter()
    : m_prompter(std::make_shared<ScriptedPrompter>())
    , m_previous(installed())
{
    install(m_prompter);
}

// Nested scopes have to end in reverse order, or the prompter of an ended scope is put back.
ScopedScriptedPrompter::~ScopedScriptedPrompter()
{
    install(m_previous);
}

} // namespace prompt
