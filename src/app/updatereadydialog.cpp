/*
 * Shows the offer to restart into a downloaded version and decides whether a later offer may be
 * shown. The buttons and the window's close all end in choose(), which reports one answer. The
 * static fields outlive each dialog, which is how offerFor() knows when the last one came or went.
 */
#include "updatereadydialog.h"

#include "clock.h"
#include "ui_updatereadydialog.h"

#include <QApplication>
#include <QCloseEvent>

bool UpdateReadyDialog::visible = false;
qint64 UpdateReadyDialog::changedAt = 0;

UpdateReadyDialog::UpdateReadyDialog(const ClientVersion &version, const QString &productName,
                                     std::function<void(bool)> callback, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::UpdateReadyDialog>())
    , m_callback(std::move(callback))
{
    visible = true;
    changedAt = yclock::nowSecs();
    ui->setupUi(this);
    setWindowIcon(QApplication::windowIcon());
    setWindowTitle(tr("%1 - New version").arg(productName));
    ui->superlabel->setTextFormat(Qt::RichText);
    ui->superlabel->setText(QStringLiteral("<b>") + tr("%1 version %2 is available").arg(productName, version.toString())
                            + QStringLiteral("</b><br/>") + tr("The new version is downloaded and ready to install")
                            + QStringLiteral("<br/>"));
    ui->updateButton->setText(tr("Restart %1").arg(productName));
    ui->updateButton->setDefault(true);
    ui->cancelButton->setText(tr("Not now"));
    ui->countdownLabel->hide();
    setFixedSize(size());
    setWindowFlags(Qt::Dialog);
}

UpdateReadyDialog::~UpdateReadyDialog()
{
    // Stamping the time again makes the waiting period run from the dialog's end, not from its
    // opening.
    visible = false;
    changedAt = yclock::nowSecs();
}

// If changedAt is 1000, a deferred offer at 1360 is still held back (360 < 361) and one at 1361 is
// not.
UpdateReadyDialog::Offer UpdateReadyDialog::offerFor(bool deferred, qint64 now)
{
    // A clock that went back counts as "just now".
    if (deferred && now - changedAt < ReofferAfterSecs)
        return Deferred;
    if (visible)
        return AlreadyVisible;
    return Show;
}

void UpdateReadyDialog::choose(bool install)
{
    if (m_chosen)
        return;
    // Set before the callback runs, so a callback that closes this window cannot cause a second
    // answer.
    m_chosen = true;
    hide();
    if (m_callback)
        m_callback(install);
    // The call comes from one of the dialog's own event handlers, so deletion waits for the event
    // loop.
    deleteLater();
}

// setupUi() connects this slot by its name, so it must follow the button's object name.
void UpdateReadyDialog::on_updateButton_clicked() { choose(true); }

void UpdateReadyDialog::on_cancelButton_clicked() { choose(false); }

void UpdateReadyDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
    choose(false);
}
