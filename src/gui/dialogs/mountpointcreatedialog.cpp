/*
 * Takes a new folder name from an input field and passes it, with the path given at construction,
 * to a callback. Each edit runs through trimmedName() and problemWith(), which decide whether the
 * submit button is enabled and which hint shows; submitting repeats the same check on the same
 * trimmed text. Submit, cancel and any other way of hiding all end in deleteLater(), so the object
 * must live on the heap. The callback runs at most once, and not at all after a cancel.
 */
#include "mountpointcreatedialog.h"

#include "dialogtexts.h"
#include "logging.h"
#include "ui_mountpointcreatedialog.h"
#include "widgetresources.h"

#include <QAction>
#include <QHideEvent>

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MountpointCreateDialog");
    return l;
}

const char *const Context = "MountpointCreateDialog";

} // namespace

MountpointCreateDialog::MountpointCreateDialog(const QString &path, const QString &defaultname, const QString &reason,
                                               std::function<void(QString, QString)> fn, QWidget *parent)
    : QWidget(parent)
    , m_answer(std::move(fn))
    , m_path(path)
    , m_defaultName(defaultname)
{
    init_widget_resources();
    ui = std::make_unique<Ui::MountpointCreateDialog>();
    ui->setupUi(this);
    ui->titleLabel->setText(dialog_text(Context, "You need to chose another name for the backupfolder"));
    ui->questionLabel->setText(reason);
    ui->cancelButton->setText(dialog_text(Context, "Cancel"));
    ui->submitButton->setText(dialog_text(Context, "Try name"));
    ui->submitButton->setDefault(true);

    auto *cancelAction = new QAction(this);
    cancelAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(cancelAction, &QAction::triggered, this, &MountpointCreateDialog::on_cancelButton_clicked);
    addAction(cancelAction);

    connect(ui->input, &QLineEdit::textChanged, this, &MountpointCreateDialog::checkName);
    // Outside a QDialog the default button does not react to Return, so the key is wired here and
    // respects the disabled state.
    connect(ui->input, &QLineEdit::returnPressed, this, [this]() {
        if (ui->submitButton->isEnabled())
            on_submitButton_clicked();
    });
    checkName();
}

MountpointCreateDialog::~MountpointCreateDialog() = default;

QString MountpointCreateDialog::trimmedName(const QString &text)
{
    // The order matters: "photos/ " loses its blank first, which exposes the slash to the second
    // loop and leaves "photos". A lone "/" ends up empty.
    QString name = text;
    while (name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    while (name.startsWith(QLatin1Char(' ')))
        name.remove(0, 1);
    return name;
}

QString MountpointCreateDialog::problemWith(const QString &name)
{
    // Expects a trimmed name, so a slash found below is a leading or inner one, as in "a/b".
    if (name.isEmpty())
        return tr("Type a name for the backup folder.");
    if (name.contains(QLatin1Char('/')))
        return tr("The name cannot contain \"/\".");
    return QString();
}

void MountpointCreateDialog::checkName()
{
    const QString text = ui->input->text();
    const QString problem = problemWith(trimmedName(text));
    ui->submitButton->setEnabled(problem.isEmpty());
    // Nothing typed yet needs no hint, only the disabled button.
    ui->hintLabel->setText(text.isEmpty() ? QString() : problem);
    ui->hintLabel->setVisible(!ui->hintLabel->text().isEmpty());
    fitTexts();
}

void MountpointCreateDialog::fitTexts()
{
    // Wrapped texts need more height as they get more lines; a window does
    // not grow for them by itself.
    const int needed = heightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}

void MountpointCreateDialog::on_submitButton_clicked()
{
    if (m_answered)
        return;
    const QString name = trimmedName(ui->input->text());
    if (!problemWith(name).isEmpty()) {
        checkName();
        return;
    }
    YLOG_DEBUG(logger(), "Attempting to use [%1] as a name for [%2]", name, m_path);
    m_answered = true;
    hide();
    if (m_answer)
        m_answer(m_path, name);
    deleteLater();
}

void MountpointCreateDialog::on_cancelButton_clicked()
{
    // Blocks a submit that arrives before the deferred deletion.
    m_answered = true;
    if (isVisible())
        hide();
    // Needed for a dialog that was not visible, since it gets no hide event.
    deleteLater();
}

// Spontaneous hide events come from the window system, for example on minimising, and must not
// destroy a dialog that can still come back.
void MountpointCreateDialog::hideEvent(QHideEvent *event)
{
    // However the dialog goes away, it goes for good.
    if (!event->spontaneous())
        deleteLater();
    QWidget::hideEvent(event);
}
