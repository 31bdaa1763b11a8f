/*
 * Supplies the wording and the buttons of the set-up session's questions and turns the user's
 * choice into a yes or no for the session. setup_session() installs ask() before it hands the
 * session out, so a caller that starts set-up through it has the questions in place.
 */
#include "setupprompts.h"

#include "login.h"
#include "prompt.h"
#include "whitelabel.h"

#include <QCoreApplication>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("login", text);
}

void ask(login::Prompt question, std::function<void(bool)> answer)
{
    const QString product = WhiteLabel::instance()->productName();
    prompt::Message box;
    if (question == login::Prompt::HelperCrashed) {
        box.icon = prompt::Icon::Application;
        box.text = tr("The setup wizard crashed");
        box.informativeText = tr("Do you want to restart it?");
        // The order matters: askLater() reports the chosen button by its index here, 0 for restart
        // and 1 for quit.
        box.buttons = QStringList{tr("Restart setup"), tr("Quit %1").arg(product)};
        // Closing the box otherwise leaves the run as it is.
        prompt::askLater(box, login::instance().get(), [answer](int chosen) {
            if (chosen == 0)
                answer(true);
            else if (chosen == 1)
                answer(false);
        });
        return;
    }
    box.icon = prompt::Icon::Warning;
    box.text = tr("Error during authorization");
    box.informativeText =
        tr("You have logged into a different account and %1 was unable to reconfigure client. Setup will now restart")
            .arg(product);
    // This box is only a notice, so however it ends the answer is true.
    prompt::askLater(box, login::instance().get(), [answer](int) { answer(true); });
}

} // namespace

void install_setup_prompts()
{
    login::instance()->setPrompt(&ask);
}

std::shared_ptr<login> setup_session()
{
    install_setup_prompts();
    return login::instance();
}
