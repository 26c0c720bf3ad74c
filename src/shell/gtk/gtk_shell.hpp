// The Linux window backend: GTK 3 with WebKitGTK. One window per configured
// window, the page served from the program's own URI scheme, the page's
// calls carried by a script message handler with reply. It is the window
// module (window_module.hpp); the commands themselves come from run_app.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/desktop_backend.hpp"

namespace qsp::gtk {

// The program's scheme and origin: one fixed origin, so local storage
// persists between runs.
inline constexpr const char* SCHEME = "qsp";
inline constexpr const char* ORIGIN = "qsp://localhost";

class GtkShell final : public DesktopBackend, public std::enable_shared_from_this<GtkShell> {
public:
    struct Impl;
    explicit GtkShell(std::unique_ptr<Impl> impl);
    ~GtkShell() override;

    int run() override;

    void emit(std::string_view event, std::string payload_json) override;
    void apply_window_theme(Theme theme) override;
    void open_url(const std::string& url) override;
    std::optional<UpdaterSettings> updater() const override;
    // Closes the windows on the event-loop thread, which ends the loop; run()
    // then returns `code`. The calling thread is held until the process ends.
    [[noreturn]] void exit_process(int code) override;

    bool has_window(std::string_view label) override;
    bool set_window_theme(std::string_view label, Theme theme) override;
    bool unminimize_window(std::string_view label) override;
    bool show_window(std::string_view label) override;
    bool focus_window(std::string_view label) override;

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Runs fn on the event-loop thread (later, never inline).
void post_to_main(std::function<void()> fn);

// The backend's message channel of the page-side transport (see
// transport_script), injected at document start with the opener's
// link-click script.
extern const char* const TRANSPORT_CHANNEL;

}  // namespace qsp::gtk
