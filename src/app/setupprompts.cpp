#include "setupprompts.h"

#include "login.h"
#include "whitelabel.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("login", text);
}

void ask(login::Prompt prompt, std::function<void(bool)> answer)
{
    const QString product = WhiteLabel::instance()->productName();
    if (prompt == login::Prompt::HelperCrashed) {
        QMessageBox box;
        box.setIconPixmap(QPixmap(QStringLiteral(":/images/appicons/images/appicons/app-icon-80.png")));
        box.setText(tr("The setup wizard crashed"));
        box.setInformativeText(tr("Do you want to restart it?"));
        QPushButton *restart = box.addButton(tr("Restart setup"), QMessageBox::AcceptRole);
        QPushButton *quit = box.addButton(tr("Quit %1").arg(product), QMessageBox::RejectRole);
        box.exec();
        // Closing the box otherwise leaves the run as it is.
        if (box.clickedButton() == restart)
            answer(true);
        else if (box.clickedButton() == quit)
            answer(false);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QString(), tr("Error during authorization"));
    box.setInformativeText(
        tr("You have logged into a different account and %1 was unable to reconfigure client. Setup will now restart")
            .arg(product));
    box.exec();
    answer(true);
}

} // namespace

void install_setup_prompts()
{
    login::instance()->setPrompt(&ask);
}
