// The Linux desktop shell: GTK 3 with WebKitGTK. One window per configured
// window, the page served from the program's own URI scheme, the page's
// calls carried by a script message handler with reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "lib/commands.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/single_instance.hpp"

namespace qsp::gtk {

// The program's scheme and origin: one fixed origin, so local storage
// persists between runs.
inline constexpr const char* kScheme = "qsp";
inline constexpr const char* kOrigin = "qsp://localhost";

class GtkShell;

// Configures the shell before it is built, add-on by add-on.
class ShellBuilder {
public:
    using SecondStartCallback = std::function<void(DesktopShell&, std::vector<std::string>, std::string)>;
    using SetupHook = std::function<void(DesktopShell&)>;
    using InvokeHandler = std::function<bool(CommandCall)>;
    using ThemeApplier = std::function<void(DesktopShell&, Theme)>;

    // Add-on 1: the single-instance guard keyed on the identifier.
    ShellBuilder& single_instance(SecondStartCallback on_second_start);
    // Add-on 2: the URL opener with its link-click script.
    ShellBuilder& url_opener();
    // Add-on 3: the application updater. Its state is made when the shell
    // is built: the context's product name, version and update-signing key,
    // with `feed_url`, the release feed that the self-update asks.
    ShellBuilder& updater(std::string feed_url);
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& invoke_handler(InvokeHandler handler);
    // How Shell::apply_window_theme carries a theme to the window.
    ShellBuilder& theme_applier(ThemeApplier applier);

    // Builds the shell: initialises the add-ons in order, then GTK and the
    // web context. Returns nullptr when this is a second start (its
    // arguments have been handed over). Throws Error when it cannot build.
    std::shared_ptr<GtkShell> build(AppContext context, const ForwardedStart& start);

private:
    friend class GtkShell;
    SecondStartCallback on_second_start_;
    bool guard_ = false;
    bool opener_ = false;
    bool updater_ = false;
    std::string update_feed_;
    SetupHook setup_;
    InvokeHandler invoke_;
    ThemeApplier theme_;
};

class GtkShell final : public DesktopShell, public std::enable_shared_from_this<GtkShell> {
public:
    struct Impl;
    explicit GtkShell(std::unique_ptr<Impl> impl);
    ~GtkShell() override;

    // Runs the event loop: when it is ready the windows are created and the
    // setup hook runs. Returns the exit code: 0 when the loop ended after
    // the last window closed; the code given to exit_process; 101 (after
    // "Failed to setup app: ...") when a window cannot be created.
    int run();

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

// The page-side transport (window.__QSP_IPC__) and the opener's link-click
// script, injected at document start.
extern const char* const kTransportScript;
extern const char* const kLinkClickScript;

}  // namespace qsp::gtk
