// What the core needs from the desktop shell. The GTK/WebKit backend and the
// headless backend (tests, command-line driver) implement it.
#pragma once

#include <string>
#include <string_view>

#include "state/records.hpp"

namespace qsp {

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event with a compact JSON payload to every page of the app.
    // May be called from any thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Gives the window "main" a theme ("system" follows the desktop). Posted
    // to the event-loop thread; a missing window or a refusal is ignored.
    virtual void apply_window_theme(Theme theme) = 0;

    // Hands an address to the system's default handler; throws Error when
    // the handler cannot be started.
    virtual void open_url(const std::string& url) = 0;

    // Ends the process with the exit code (used after a self-update launch).
    [[noreturn]] virtual void exit_process(int code) = 0;
};

}  // namespace qsp
