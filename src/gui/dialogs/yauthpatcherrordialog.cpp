/*
 * Displays a patch error with a countdown to the next attempt, redrawn once a second by tick().
 * showError() either replaces the message and restarts the countdown, or, given no error or one
 * that is ok, stops the timer, emits patch_over() and closes. The hide button only hides the
 * window, so the timer goes on behind it.
 */
#include "yauthpatcherrordialog.h"

#include "clock.h"
#include "dialogtexts.h"
#include "patcher.h"
#include "ui_yauthpatcherrordialog.h"
#include "yautherror.h"

#include <QEvent>
#include <QTimer>

namespace {

const char *const Context = "YAuthPatchErrorDialog";

} // namespace

YAuthPatchErrorDialog::YAuthPatchErrorDialog(std::shared_ptr<yauth::error> error, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::YAuthPatchErrorDialog>())
{
    ui->setupUi(this);
    applyTexts();
    if (error)
        ui->error_message_label->setText(error->message());
    // The countdown is measured from this moment, so it must be set anew with each error.
    m_shownSince = yclock::nowSecs();
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::CoarseTimer);
    connect(m_timer, &QTimer::timeout, this, &YAuthPatchErrorDialog::tick);
    yclock::start(m_timer, 1000);
    connect(ui->hide_button, &QPushButton::clicked, this, &QWidget::hide);
}

YAuthPatchErrorDialog::~YAuthPatchErrorDialog() = default;

void YAuthPatchErrorDialog::applyTexts()
{
    ui->hide_button->setText(dialog_text(Context, "yauth.hidebutton.text"));
    ui->error_title_label->setText(dialog_text(Context, "yauth.patch.error.title"));
}

void YAuthPatchErrorDialog::showError(std::shared_ptr<yauth::error> error)
{
    if (!error || error->ok()) {
        m_timer->stop();
        emit patch_over();
        close();
        return;
    }
    m_shownSince = yclock::nowSecs();
    ui->error_message_label->setText(error->message());
}

void YAuthPatchErrorDialog::tick()
{
    // The delay of the retry the library has scheduled, not the doubled one
    // it keeps for the retry after that.
    const qint64 left = qint64(yauth::pending_patch_retry_delay_s()) - (yclock::nowSecs() - m_shownSince);
    if (left > 0)
        ui->error_countdown_label->setText(dialog_text(Context, "yauth.patch.retrying.in.%1").arg(left));
    else
        ui->error_countdown_label->setText(dialog_text(Context, "yauth.patch.retrying"));
}

void YAuthPatchErrorDialog::changeEvent(QEvent *event)
{
    // The countdown text is not set here; the next tick() fetches it anew.
    if (event->type() == QEvent::LanguageChange)
        applyTexts();
    QWidget::changeEvent(event);
}
