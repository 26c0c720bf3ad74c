// The shell's own commands: the page's event listeners (event.listen,
// event.unlisten, event.emit, event.emit_to) and the URL opener
// (opener.open_url, opener.reveal_item_in_dir). The window backend routes
// the granted calls here; run_app hands it run_shell_command.
#pragma once

#include "shell/page_call.hpp"

namespace qsp {

// Runs the call on the calling thread (the event-loop thread) and answers it
// once. A missing or unreadable argument is rejected with
// invalid_args_text; a failure of the opener with its error's text; an
// address outside the opener's scope, or a call that names a program to open
// it with, with "Not allowed to open url {url}". Returns false, without
// answering, for a name that has no body here.
bool run_shell_command(const ShellCommandCall& call);

}  // namespace qsp
