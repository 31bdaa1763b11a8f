#pragma once

#include <memory>

// The questions the set-up session asks the user, through the prompt
// interface: whether to restart a crashed setup helper, and the notice that
// a re-authorisation signed in to another account. Installed on the
// process-wide session.
void install_setup_prompts();

class login;

// The process-wide set-up session with these questions installed, for each
// road of the client that starts it.
std::shared_ptr<login> setup_session();
