#pragma once

// Every question that waits for a person goes through one prompter: message
// boxes, folder and file choosers and text questions. The programs answer
// them with Qt's dialogs (the default); tests and unattended runs install a
// ScriptedPrompter, which answers at once from a list and records what was
// asked.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QWidget;

namespace prompt {

enum class Icon { None, Information, Question, Warning, Critical, Application };

// A message box. Buttons are given by their captions, in the order they are
// shown; without any the box has one "OK". The answer is the index of the
// button chosen, or escapeButton when the box is closed without one.
struct Message
{
    Icon icon = Icon::None;
    QString title;           // window title
    QString text;            // the main line
    QString informativeText; // the explanation below it
    QStringList buttons;
    int defaultButton = 0;   // the button Enter picks
    int escapeButton = -1;   // the answer to Escape or closing the box
    // A notice that answers itself: after this many milliseconds (on the
    // process clock) the default button is chosen. 0: it waits for the person.
    int answerAfterMs = 0;
};

struct FolderQuestion
{
    QString title;
    QString startFolder;
};

struct FileQuestion
{
    QString title;
    QString startFolder;
    QString filter; // "Images (*.png *.jpg)"-style; empty for every file
    bool save = false;
};

struct TextQuestion
{
    QString title;
    QString label;
    QString text; // the text the field starts with
    bool password = false;
};

class Prompter : public std::enable_shared_from_this<Prompter>
{
public:
    virtual ~Prompter() = default;
    // The index of the chosen button (see Message).
    virtual int message(const Message &message, QWidget *parent) = 0;
    // The same question without waiting: `done` runs later on ctx's thread
    // with the answer, unless ctx is gone by then.
    virtual void messageLater(const Message &message, QWidget *parent, const QObject *ctx,
                              std::function<void(int)> done);
    // The folder or file chosen; empty when the person cancelled.
    virtual QString folder(const FolderQuestion &question, QWidget *parent) = 0;
    virtual QString file(const FileQuestion &question, QWidget *parent) = 0;
    // The text given; no value when the person cancelled.
    virtual std::optional<QString> text(const TextQuestion &question, QWidget *parent) = 0;
};

// Qt's dialogs.
class DialogPrompter : public Prompter
{
public:
    int message(const Message &message, QWidget *parent) override;
    void messageLater(const Message &message, QWidget *parent, const QObject *ctx,
                      std::function<void(int)> done) override;
    QString folder(const FolderQuestion &question, QWidget *parent) override;
    QString file(const FileQuestion &question, QWidget *parent) override;
    std::optional<QString> text(const TextQuestion &question, QWidget *parent) override;
};

// Installs the prompter of the process (GUI thread); nullptr puts Qt's
// dialogs back.
void install(std::shared_ptr<Prompter> prompter);
std::shared_ptr<Prompter> current();

int ask(const Message &message, QWidget *parent = nullptr);
void askLater(const Message &message, const QObject *ctx, std::function<void(int)> done,
              QWidget *parent = nullptr);
QString askFolder(const FolderQuestion &question, QWidget *parent = nullptr);
QString askFile(const FileQuestion &question, QWidget *parent = nullptr);
std::optional<QString> askText(const TextQuestion &question, QWidget *parent = nullptr);

// One question as a ScriptedPrompter saw it.
struct Asked
{
    enum Kind { MessageBox, Folder, File, Text };
    Kind kind = MessageBox;
    Message message;
    FolderQuestion folder;
    FileQuestion file;
    TextQuestion text;
    QWidget *parent = nullptr;
};

// Answers without a person. Each question takes the next queued answer:
// for a message box the button's index (int) or its caption (QString); for a
// folder, a file or a text the QString given. A null QVariant, or an empty
// queue, cancels: the escape answer of a message box, an empty folder or
// file, no text. A responder, when set, answers in place of the queue.
class ScriptedPrompter : public Prompter
{
public:
    void answer(const QVariant &answer) { m_answers.append(answer); }
    void setResponder(std::function<QVariant(const Asked &)> responder) { m_responder = std::move(responder); }

    const QList<Asked> &asked() const { return m_asked; }
    int count() const { return m_asked.size(); }
    void clear() { m_asked.clear(); }

    int message(const Message &message, QWidget *parent) override;
    QString folder(const FolderQuestion &question, QWidget *parent) override;
    QString file(const FileQuestion &question, QWidget *parent) override;
    std::optional<QString> text(const TextQuestion &question, QWidget *parent) override;

private:
    QVariant next(const Asked &asked);

    QList<QVariant> m_answers;
    QList<Asked> m_asked;
    std::function<QVariant(const Asked &)> m_responder;
};

// Installs a ScriptedPrompter for the life of the object and puts the
// previous prompter back afterwards.
class ScopedScriptedPrompter
{
public:
    ScopedScriptedPrompter();
    ~ScopedScriptedPrompter();
    ScopedScriptedPrompter(const ScopedScriptedPrompter &) = delete;
    ScopedScriptedPrompter &operator=(const ScopedScriptedPrompter &) = delete;

    ScriptedPrompter &operator*() { return *m_prompter; }
    ScriptedPrompter *operator->() { return m_prompter.get(); }

private:
    std::shared_ptr<ScriptedPrompter> m_prompter;
    std::shared_ptr<Prompter> m_previous;
};

} // namespace prompt
