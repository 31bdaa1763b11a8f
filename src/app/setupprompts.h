#pragma once

// The questions the set-up session asks the user, through the prompt
// interface: whether to restart a crashed setup helper, and the notice that
// a re-authorisation signed in to another account. Installed on the
// process-wide session.
void install_setup_prompts();
