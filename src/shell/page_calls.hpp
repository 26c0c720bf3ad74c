// The road of one page call inside the shell, the same for every window
// backend: the backend hands over the text that the page posted, with
// whether that page was served from the program's own origin, and the call's
// one answer goes back through its responder. Reading the text, the
// permission check and the choice of handler happen here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_permissions.hpp"
#include "shell/event_listeners.hpp"
#include "shell/page_call.hpp"
#include "shell/page_message.hpp"

namespace qsp {

// The name under which the page's transport says that it is in place.
inline constexpr const char* PAGE_READY_CALL = "__qsp.ready";

// Where the calls of one shell's pages go.
struct PageCallRoutes {
    const PermissionTable& permissions;
    EventListeners& listeners;
    const CommandHandler& invoke;
    const ShellCommandHandler& shell_commands;
    // The application handle that the program's commands receive.
    std::shared_ptr<Shell> app;
};

// Reads the text of one call. False, with the rejection text in `refused`,
// for a text that read_page_message refuses, and for a call from a page that
// was not served from the program's own files (command_not_allowed_text of
// its command): no other page reaches the program.
bool read_page_call(std::string_view text, bool own_origin, PageMessage& msg, std::string& refused);

// Takes a call that was read, from the page of window `window`:
// PAGE_READY_CALL marks the page ready for events and is answered with null;
// a shell command goes to the shell-command handler when the page's
// permissions grant it to the window, and is refused otherwise; any other
// name goes to the command handler. A name that no handler takes is refused
// with command_not_found_text. Called on the event-loop thread.
void route_page_call(const PageCallRoutes& routes, const std::string& window, PageMessage msg,
                     const Responder& responder);

}  // namespace qsp
