/*
 * The builder's setters only record each add-on or hook in settings_ and return the builder, so
 * calls chain. The theme and opener helpers act at run time.
 */
#include "shell/desktop_backend.hpp"

#include <utility>

#include "base/error.hpp"
#include "platform/url_opener.hpp"

namespace qsp {

ShellBuilder& ShellBuilder::single_instance(SecondStartCallback on_second_start) {
    settings_.guard = true;
    settings_.on_second_start = std::move(on_second_start);
    return *this;
}

ShellBuilder& ShellBuilder::url_opener() {
    settings_.opener = true;
    return *this;
}

ShellBuilder& ShellBuilder::updater(std::string feed_url) {
    settings_.updater = true;
    settings_.update_feed = std::move(feed_url);
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    settings_.setup = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
    settings_.invoke = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::shell_command_handler(ShellCommandHandler handler) {
    settings_.shell_commands = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::theme_applier(ThemeApplier applier) {
    settings_.theme = std::move(applier);
    return *this;
}

void ShellBuilder::Settings::apply_theme(DesktopShell& shell, Theme t) const {
    // Without an applier, the window's own set_window_theme result is discarded.
    if (theme) {
        theme(shell, t);
    } else {
        (void)shell.set_window_theme(MAIN_WINDOW_LABEL, t);
    }
}

void open_url_in_opener_scope(const PermissionTable& permissions, const std::string& url) {
    // The scope is checked before the handler, so an address outside it never reaches the shell.
    if (!opener_scope_allows(permissions, url)) throw Error(url_not_allowed_text(url));
    open_with_default_handler(url);
}

}  // namespace qsp
