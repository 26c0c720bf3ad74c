// The window backend as run_app sees it: a builder that configures the
// shell add-on by add-on and builds it, and the built shell with its event
// loop. The build links one backend (src/shell/gtk on Linux,
// src/shell/windows on Windows); this file and the builder's settings are
// the same for all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/single_instance.hpp"
#include "shell/page_call.hpp"

namespace qsp {

// The built shell.
class DesktopBackend : public DesktopShell {
public:
    // Runs the event loop: when it is ready the windows are created and the
    // setup hook runs. Returns the exit code: 0 when the loop ended after
    // the last window closed; the code given to exit_process; 101 (after
    // "Failed to setup app: ...") when a window cannot be created.
    virtual int run() = 0;
};

// Configures the shell before it is built, add-on by add-on.
class ShellBuilder {
public:
    using SecondStartCallback = std::function<void(DesktopShell&, std::vector<std::string>, std::string)>;
    using SetupHook = std::function<void(DesktopShell&)>;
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
    // Takes every page call that is not one of the shell's own commands.
    ShellBuilder& invoke_handler(CommandHandler handler);
    // Runs the shell's own commands that the page's permissions grant.
    ShellBuilder& shell_command_handler(ShellCommandHandler handler);
    // How Shell::apply_window_theme carries a theme to the window.
    ShellBuilder& theme_applier(ThemeApplier applier);

    // Builds the shell of this build's backend: initialises the add-ons in
    // order, then the window system. Returns nullptr when this is a second
    // start (its arguments have been handed over). Throws Error when it
    // cannot build.
    std::shared_ptr<DesktopBackend> build(AppContext context, const ForwardedStart& start) const;

    // What the add-ons and hooks were set to; the backend keeps a copy.
    struct Settings {
        SecondStartCallback on_second_start;
        bool guard = false;
        bool opener = false;
        bool updater = false;
        std::string update_feed;
        SetupHook setup;
        CommandHandler invoke;
        ShellCommandHandler shell_commands;
        ThemeApplier theme;

        // Gives the window "main" of `shell` a theme: through the theme
        // applier when one is set, else directly. On the event-loop thread.
        void apply_theme(DesktopShell& shell, Theme theme) const;
    };

private:
    Settings settings_;
};

// Hands an address that a command asks to open to the system's default
// handler. Such addresses come from the catalog, so the URL opener's scope
// applies to them as it does to the page's: no catalog can make the desktop
// run a local file or program. Throws Error (url_not_allowed_text) outside
// the scope, or when the handler cannot be started.
void open_url_in_opener_scope(const PermissionTable& permissions, const std::string& url);

}  // namespace qsp
