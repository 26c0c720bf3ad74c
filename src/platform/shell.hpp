// What the core needs from the desktop shell. The GTK/WebKit backend and the
// headless backend (tests, command-line driver) implement it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/theme.hpp"

namespace qsp {

// The state of the shell's updater add-on, set up when the shell is built:
// what the self-update reads of the application.
struct UpdaterSettings {
    std::string app_name;         // the product name; names the installer file
    std::string current_version;  // the running version (APP_VERSION)
    std::string public_key;       // base64 of the whole minisign public-key file
    std::string feed_url;         // the release feed that the self-update asks
};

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

    // The updater add-on's state, or none when the shell was built without
    // the add-on.
    virtual std::optional<UpdaterSettings> updater() const { return std::nullopt; }

    // Ends the program with the exit code through the shell's normal exit
    // path (the event loop ends and the shell cleans up after itself). Used
    // once a self-update installer has been started. May be called from any
    // thread; the calling thread never comes back, so its command sends no
    // reply.
    [[noreturn]] virtual void exit_process(int code) = 0;
};

}  // namespace qsp
