/*
 * Reads a posted call and routes it: the ready call is answered here, a shell command goes through
 * the permission table to the shell-command handler, and any other name goes to the command
 * handler; a name that no handler takes is refused here with command_not_found_text.
 */
#include "shell/page_calls.hpp"

#include <utility>

namespace qsp {

bool read_page_call(std::string_view text, bool own_origin, PageMessage& msg, std::string& refused) {
    if (!read_page_message(text, msg, refused)) return false;
    // The origin is checked only after parsing so that the refusal can name the command; a text
    // that cannot be read is refused with read_page_message's text, whatever its origin.
    if (!own_origin) {
        refused = command_not_allowed_text(msg.cmd);
        return false;
    }
    return true;
}

void route_page_call(const PageCallRoutes& routes, const std::string& window, PageMessage msg,
                     const Responder& responder) {
    // Matched before the permission check, so the ready call is answered for any window.
    if (msg.cmd == PAGE_READY_CALL) {
        routes.listeners.page_ready(window);
        send_answer(responder.resolve, JSON_NULL);
        return;
    }
    bool taken = false;
    switch (route_call(routes.permissions, msg.cmd, window, true)) {
        case CallRoute::NotAllowed: send_answer(responder.reject, command_not_allowed_text(msg.cmd)); return;
        case CallRoute::Allowed: {
            const ShellCommandCall call{msg.cmd,          std::move(msg.args), window,
                                        routes.listeners, routes.permissions,  responder};
            // An unset handler leaves `taken` false, so the call falls through to the not-found
            // rejection below instead of going unanswered.
            taken = routes.shell_commands && routes.shell_commands(call);
            break;
        }
        case CallRoute::Dispatch:
            taken = routes.invoke && routes.invoke(CommandCall{msg.cmd, std::move(msg.args), routes.app, responder});
            break;
    }
    if (!taken) send_answer(responder.reject, command_not_found_text(msg.cmd));
}

}  // namespace qsp
